// tessra-pki: the integrator's look into the certificate, key and PKCS#12 files a device carries,
// built on the library's public API only. Each subcommand lives in a file of its own
// (pki_cmd_<name>.cc) and is one entry of the table in tessra_pki.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessra::tools::pki {

// The program's name, first word of every message. The subcommands read their options with
// ArgParser (cli_args.h) under this name, so a usage error is one line in the tools' one form.
inline constexpr char kProgram[] = "tessra-pki";

// Exit codes of tessra-pki.
enum ExitCode : int {
  kExitDone = 0,     // the command did what it was asked; for verify: the chain is valid
  kExitRefused = 1,  // the file says no: wrong password, invalid chain, undecodable content
  kExitUsage = 2,    // a usage error, or an input that cannot be read
};

// A subcommand: `argv[0]` is the subcommand's name, the options and operands follow. Returns an
// ExitCode.
using Command = int (*)(int argc, char** argv);

struct CommandEntry {
  const char* name;
  Command run;
  const char* synopsis;  // one line for the usage text, after "tessra-pki "
};

// usage_error prints "tessra-pki: <text>" and the one-line usage of `command` (NULL: the
// program's) to stderr and returns kExitUsage.
int usage_error(const char* command, const std::string& text);

// read_file reads the whole of `path` into `out`. Returns false (with a message on stderr naming
// the file) when it cannot be read.
[[nodiscard]] bool read_file(const std::string& path, std::vector<uint8_t>& out);

// read_password takes the password from `--pass-file F` (its first line, without the newline) or
// `--pass-env VAR`; `source` is the option's name, `value` its argument. Returns false (with a
// message) when the file or variable cannot be read. The password is never printed.
[[nodiscard]] bool read_password(const std::string& source, const std::string& value,
                                 std::string& password);

}  // namespace tessra::tools::pki
