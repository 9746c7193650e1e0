// Runs the real tools (openssl, certtool, ...) that make test material.
#pragma once

#include <string>

namespace tessra::test {

struct CommandResult {
  int exit_code;       // the command's exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// run executes `command` with /bin/sh and returns its status and output.
CommandResult run(const std::string& command);

// run_ok executes `command` and fails the current test (with the output) unless it exits 0.
// Returns the output.
std::string run_ok(const std::string& command);

// shell_quote quotes `text` for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace tessra::test
