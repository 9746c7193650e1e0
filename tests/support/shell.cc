// SPDX-License-Identifier: Apache-2.0
#include "shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace tessra::test {

// Runs shell commands through a pipe and uses that to ask the openssl tool for name hashes. run
// collects the output and exit status; run_ok turns a nonzero status into a test failure yet still
// returns the output. tool_hash goes through run_ok, with shell_quote protecting the file path.
CommandResult run(const std::string& command) {
  CommandResult result{-1, {}};
  // The parentheses make the redirection cover a whole list such as "a; b", not just its last
  // command.
  const std::string full = "(" + command + ") 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    result.output.append(chunk.data(), got);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string run_ok(const std::string& command) {
  CommandResult result = run(command);
  EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.output;
  return result.output;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string tool_hash(const std::string& pem, HashKind kind, HashNaming naming) {
  const bool old = naming == HashNaming::kOldHash;
  const std::string command =
      kind == HashKind::kCert
          ? std::string("openssl x509 -noout ") + (old ? "-subject_hash_old" : "-subject_hash")
          : std::string("openssl crl -noout ") + (old ? "-hash_old" : "-hash");
  std::string hash = run_ok(command + " -in " + shell_quote(pem));
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  EXPECT_EQ(hash.size(), 8u) << pem << ": " << hash;
  return hash;
}

}  // namespace tessra::test
