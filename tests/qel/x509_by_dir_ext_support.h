/* SPDX-License-Identifier: Apache-2.0 */
// Test material for the old-hash directory lookup: CA chains and CRLs of the fixture set
// "x509dir", hashed directories named by the openssl tool's own subject hashes, and
// verification helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "shell.h"
#include "temp_dir.h"
#include "tessra_owned.h"

namespace tessra::test::x509dir {

// The shared owners (common/tessra_owned.h).
using OwnedX509 = Owned<X509>;
using OwnedCrl = Owned<X509_CRL>;
using OwnedStore = Owned<X509_STORE>;
using OwnedStoreCtx = Owned<X509_STORE_CTX>;
using OwnedObject = Owned<X509_OBJECT>;

// Every certificate is valid from 2020 to 2040 and every CRL from 2025 to 2039; verification runs
// at this fixed moment (2030-01-01T00:00:00Z) inside both.
constexpr std::time_t kVerifyTime = 1893456000;

// The fixture set "x509dir" (tests/fixtures/recipes/x509dir.sh): three CAs of one subject name
// ("twin", different keys, so one subject hash), one CA of a name of its own ("solo"), a good leaf
// of each, a revoked leaf of twin1 and twin2, their CRLs, and a later CRL of twin1. Each CA
// directory X holds X/cert.pem, X/cert.der, X/crl.pem, X/crl.der.
class Material {
 public:
  std::string path(const std::string& name) const { return fixture_path("x509dir/" + name); }
};

inline OwnedX509 read_cert(const std::string& path) {
  OwnedX509 cert;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    cert.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  EXPECT_NE(cert, nullptr) << path;
  return cert;
}

inline OwnedCrl read_crl(const std::string& path) {
  OwnedCrl crl;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    crl.reset(PEM_read_X509_CRL(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  EXPECT_NE(crl, nullptr) << path;
  return crl;
}

// Which subject hash names a file, as the openssl tool prints it (tool_hash of shell.h).
using Naming = HashNaming;
using Kind = HashKind;

// One file of a hashed directory: the PEM source, written as PEM or DER under the name
// <hash>.<suffix> (certificates) or <hash>.r<suffix> (CRLs).
struct HashedFile {
  std::string pem;
  Kind kind;
  int suffix;
};

// place writes `file` into `dir` and returns the path it got.
inline std::string place(const std::string& dir, const HashedFile& file, bool der,
                         Naming naming = Naming::kOldHash) {
  const std::string name = dir + "/" + tool_hash(file.pem, file.kind, naming) + "." +
                           (file.kind == Kind::kCrl ? "r" : "") + std::to_string(file.suffix);
  run_ok(std::string(file.kind == Kind::kCert ? "openssl x509" : "openssl crl") + " -in " +
         shell_quote(file.pem) + " -outform " + (der ? "DER" : "PEM") + " -out " +
         shell_quote(name));
  return name;
}

// make_dir makes the directory `name` in `root` holding `files` and returns its path.
inline std::string make_dir(const TempDir& root, const std::string& name,
                            const std::vector<HashedFile>& files, bool der = false,
                            Naming naming = Naming::kOldHash) {
  const std::string dir = root.mkdir(name);
  for (const HashedFile& file : files) place(dir, file, der, naming);
  return dir;
}

// verify runs X509_verify_cert on `leaf` against `store` with `flags`, at kVerifyTime unless the
// flags switch time checks off, and returns X509_V_OK or the verification error.
inline int verify(X509_STORE* store, X509* leaf, unsigned long flags = 0) {
  OwnedStoreCtx ctx(X509_STORE_CTX_new());
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return -1;
  // A fixed time would take precedence over X509_V_FLAG_NO_CHECK_TIME.
  if ((flags & X509_V_FLAG_NO_CHECK_TIME) == 0) X509_STORE_CTX_set_time(ctx.get(), 0, kVerifyTime);
  if (flags != 0) X509_STORE_CTX_set_flags(ctx.get(), flags);
  const int ok = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return ok == 1 ? X509_V_OK : (error == X509_V_OK ? -1 : error);
}

// verify_file is verify on the PEM certificate at `path`.
inline int verify_file(X509_STORE* store, const std::string& path, unsigned long flags = 0) {
  OwnedX509 leaf = read_cert(path);
  return leaf == nullptr ? -1 : verify(store, leaf.get(), flags);
}

// count_objects returns how many objects of `type` the store's cache holds.
inline int count_objects(X509_STORE* store, X509_LOOKUP_TYPE type) {
  int count = 0;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == type) ++count;
  }
  X509_STORE_unlock(store);
  return count;
}

// store_has_cert is true when the store's cache holds a certificate equal to `cert`.
inline bool store_has_cert(X509_STORE* store, X509* cert) {
  bool found = false;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cached = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cached != nullptr && X509_cmp(cached, cert) == 0) found = true;
  }
  X509_STORE_unlock(store);
  return found;
}

// ErrorEntry is one entry taken from OpenSSL's error queue.
struct ErrorEntry {
  unsigned long code;
  std::string file;
  int line;
  std::string function;
};

// drain_errors takes every entry off this thread's error queue, oldest first.
inline std::vector<ErrorEntry> drain_errors() {
  std::vector<ErrorEntry> entries;
  const char* file = nullptr;
  const char* function = nullptr;
  int line = 0;
  while (unsigned long code = ERR_get_error_all(&file, &line, &function, nullptr, nullptr)) {
    entries.push_back(
        {code, file != nullptr ? file : "", line, function != nullptr ? function : ""});
  }
  return entries;
}

}  // namespace tessra::test::x509dir
