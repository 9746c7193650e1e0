// Test material for the PEM and PKCS#7 tests, made by the real openssl tool in a temporary
// directory.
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

// make_self_signed writes `stem`.key (PKCS#8 PEM, key made by `genpkey_args`) and `stem`.pem, a
// self-signed certificate of `subject`, into `dir`; `req_args` are added to openssl req.
inline void make_self_signed(const TempDir& dir, const std::string& stem,
                             const std::string& genpkey_args, const std::string& subject,
                             const std::string& req_args = "") {
  in_dir(dir, "openssl genpkey " + genpkey_args + " -out " + stem + ".key");
  in_dir(dir, "openssl req -x509 -new -key " + stem + ".key -subj " + shell_quote(subject) +
                  " -days 30 -sha256 " + req_args + " -out " + stem + ".pem");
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
