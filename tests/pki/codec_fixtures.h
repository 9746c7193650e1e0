/* SPDX-License-Identifier: Apache-2.0 */
// Helpers of the PEM and PKCS#7 tests over their material (the fixture set "codec", copied into
// a temporary directory), run with the real openssl tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::codec {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// read_bytes returns the whole content of `path` (empty when it cannot be read).
inline Bytes read_bytes(const std::string& path) { return to_bytes(read_file(path)); }

// in_dir runs `command` with /bin/sh inside `dir`, failing the test unless it exits 0; returns
// its output.
inline std::string in_dir(const TempDir& dir, const std::string& command) {
  return run_ok("cd " + shell_quote(dir.path()) + " && " + command);
}

// der_of_cert returns the DER encoding of the PEM certificate `pem_file` in `dir`, as openssl x509
// writes it.
inline Bytes der_of_cert(const TempDir& dir, const std::string& pem_file) {
  const std::string out = pem_file + ".cert.der";
  in_dir(dir, "openssl x509 -in " + pem_file + " -outform DER -out " + out);
  return read_bytes(dir.file(out));
}

// pem_body returns the base64 body of the single PEM block in `pem_file` in `dir`, decoded by
// openssl base64 with the begin, end and header lines (Proc-Type, DEK-Info, the blank line)
// left out.
inline Bytes pem_body(const TempDir& dir, const std::string& pem_file) {
  const std::string out = pem_file + ".body";
  in_dir(dir, "sed -e '/^-----/d' -e '/^Proc-Type:/d' -e '/^DEK-Info:/d' -e '/^$/d' " + pem_file +
                  " | openssl base64 -d -out " + out);
  return read_bytes(dir.file(out));
}

}  // namespace tessra::test::codec
