/* SPDX-License-Identifier: Apache-2.0 */
// CA material of the trust-anchor, credential, query and interop tests: CA chains, DER files,
// encrypted PKCS#8 keys and a CRL of the fixture set "chain" (made once per build), and hashed
// directories named by the old subject hash, made from them by the tests.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::pki {

// The fixture set "chain" (tests/fixtures/recipes/chain.sh) and a directory of this test
// program for files derived from it.
class Factory {
 public:
  // file returns the path of `name` in the set; pem, key and der that of a certificate's files.
  std::string file(const std::string& name) const { return fixture_path("chain/" + name); }
  std::string pem(const std::string& stem) const { return file(stem + ".pem"); }
  std::string key(const std::string& stem) const { return file(stem + ".key"); }
  std::string der(const std::string& stem) const { return file(stem + ".der"); }

  // concat writes the concatenation of `parts` (paths) to `out` in this program's directory and
  // returns its path.
  std::string concat(const std::vector<std::string>& parts, const std::string& out) {
    std::string content;
    for (const std::string& part : parts) content += read_file(part);
    return dir_.write(out, content);
  }

 private:
  TempDir dir_;
};

// The names of files in hashed directories, as the openssl tool prints them (shell.h).
using test::subject_hash_old;

// subject_hash returns the current (SHA-1-based) subject hash of the certificate at `pem`.
inline std::string subject_hash(const std::string& pem) {
  return tool_hash(pem, HashKind::kCert, HashNaming::kNewHash);
}

// crl_hash_old returns the old hash of a CRL's issuer name.
inline std::string crl_hash_old(const std::string& crl) {
  return tool_hash(crl, HashKind::kCrl, HashNaming::kOldHash);
}

// place copies the file at `from` into the directory `dir` as `name` and returns the new path.
inline std::string place(const std::string& from, const std::string& dir, const std::string& name) {
  run_ok("mkdir -p " + shell_quote(dir) + " && cp " + shell_quote(from) + " " +
         shell_quote(dir + "/" + name));
  return dir + "/" + name;
}

// load_cert reads the first PEM certificate of `path`; the caller frees it.
inline X509* load_cert(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return nullptr;
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  return cert;
}

// der_of returns the DER bytes of the first PEM certificate of `path`.
inline std::vector<unsigned char> der_of(const std::string& path) {
  std::vector<unsigned char> out;
  X509* cert = load_cert(path);
  if (cert == nullptr) return out;
  const int length = i2d_X509(cert, nullptr);
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length));
    unsigned char* write = out.data();
    i2d_X509(cert, &write);
  }
  X509_free(cert);
  return out;
}

// The common material: a root, two intermediates, a server certificate for "supl.test.example",
// "localhost" and 127.0.0.1 under the second intermediate, a client certificate under the root,
// and a second root of the same subject name with another key. Valid 2020 to 2040.
struct Material {
  Factory factory;
  std::string root = factory.pem("root");
  std::string inter1 = factory.pem("inter1");
  std::string inter2 = factory.pem("inter2");
  std::string server = factory.pem("server");
  std::string client = factory.pem("client");
  std::string root_twin = factory.pem("root_twin");
  std::string server_chain = factory.file("server_chain.pem");  // server, inter2, inter1 (PEM)
  std::string server_key = factory.key("server");
  std::string client_key = factory.key("client");
};

// The password of the set's encrypted keys, and a password callback that gives it.
inline constexpr char kChainPassword[] = "chain password";
inline int chain_password(char* buffer, int size, int /*rwflag*/, void* /*arg*/) {
  const int length = static_cast<int>(sizeof kChainPassword - 1);
  if (length > size) return -1;
  std::memcpy(buffer, kChainPassword, sizeof kChainPassword - 1);
  return length;
}

// material returns the common material of this test program.
inline Material& material() {
  static Material made;
  return made;
}

}  // namespace tessra::test::pki
