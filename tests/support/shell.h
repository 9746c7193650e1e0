/* SPDX-License-Identifier: Apache-2.0 */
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

// ---- Name hashes, as the openssl tool prints them ----

// What is hashed: a certificate's subject name, or a CRL's issuer name.
enum class HashKind { kCert, kCrl };
// Which hash: the old (MD5-based) one that names the files of the device's hashed directories, or
// the newer (SHA-1-based) one of `openssl rehash`.
enum class HashNaming { kOldHash, kNewHash };

// tool_hash returns the 8 hexadecimal digits `openssl x509` (kCert) or `openssl crl` (kCrl)
// prints as the name hash of the PEM file `pem`; a tool that fails or prints anything else fails
// the current test.
std::string tool_hash(const std::string& pem, HashKind kind, HashNaming naming);

// subject_hash_old returns the old subject hash of the certificate at `pem`: the name of its file
// in a hashed directory of the device, less the suffix.
inline std::string subject_hash_old(const std::string& pem) {
  return tool_hash(pem, HashKind::kCert, HashNaming::kOldHash);
}

}  // namespace tessra::test
