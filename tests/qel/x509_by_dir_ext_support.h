// Test material for the old-hash directory lookup: CA chains and CRLs made with the openssl tool,
// hashed directories named by the tool's own subject hashes, and verification helpers.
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

#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::x509dir {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
using OwnedX509 = std::unique_ptr<X509, Freer<X509, X509_free>>;
using OwnedCrl = std::unique_ptr<X509_CRL, Freer<X509_CRL, X509_CRL_free>>;
using OwnedStore = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using OwnedStoreCtx = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using OwnedObject = std::unique_ptr<X509_OBJECT, Freer<X509_OBJECT, X509_OBJECT_free>>;

// Every certificate is valid from 2020 to 2040 and every CRL from 2025 to 2039; verification runs
// at this fixed moment (2030-01-01T00:00:00Z) inside both.
constexpr std::time_t kVerifyTime = 1893456000;

// Three CAs of one subject name ("twin", different keys, so one subject hash), one CA of a name
// of its own ("solo"), a good leaf of each, a revoked leaf of twin1 and twin2, their CRLs, and a
// later CRL of twin1. Each CA directory X holds X/cert.pem, X/cert.der, X/crl.pem, X/crl.der.
inline constexpr char kMakeMaterial[] = R"sh(
set -eu
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = tessra_ca
[ tessra_ca ]
dir = $ENV::CADIR
database = $dir/index.txt
serial = $dir/serial
crlnumber = $dir/crlnumber
new_certs_dir = $dir/issued
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
organizationName = optional
commonName = supplied
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_leaf ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ crl_ext ]
authorityKeyIdentifier = keyid:always
CNF
printf '[ req ]\ndistinguished_name = req_dn\nprompt = no\n[ req_dn ]\nCN = unused\n' > req.cnf
dates="-startdate 20200101000000Z -enddate 20400101000000Z"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
mkca() {  # directory first-serial subject
  mkdir -p "$1/issued"; : > "$1/index.txt"; echo "$2" > "$1/serial"; echo 01 > "$1/crlnumber"
  key "$1/key.pem"
  openssl req -new -config req.cnf -key "$1/key.pem" -subj "$3" -out "$1/req.pem"
  CADIR=$1 openssl ca -batch -notext -config ca.cnf -selfsign -keyfile "$1/key.pem" \
    -in "$1/req.pem" -out "$1/cert.pem" -extensions v3_ca $dates
  openssl x509 -in "$1/cert.pem" -outform DER -out "$1/cert.der"
}
mkleaf() {  # ca name
  key "$2.key"
  openssl req -new -config req.cnf -key "$2.key" -subj "/CN=$2.example" -out "$2.csr"
  CADIR=$1 openssl ca -batch -notext -config ca.cnf -cert "$1/cert.pem" -keyfile "$1/key.pem" \
    -in "$2.csr" -out "$2.pem" -extensions v3_leaf $dates
}
mkcrl() {  # ca output last-update
  CADIR=$1 openssl ca -batch -config ca.cnf -cert "$1/cert.pem" -keyfile "$1/key.pem" -gencrl \
    -crlexts crl_ext -crl_lastupdate "$3" -crl_nextupdate 20390101000000Z -out "$2"
}
twin="/O=Tessra Test/CN=Tessra Twin CA"
mkca twin1 1000 "$twin"
mkca twin2 2000 "$twin"
mkca twin3 3000 "$twin"
mkca solo 4000 "/O=Tessra Test/CN=Tessra Solo CA"
for ca in twin1 twin2 twin3 solo; do mkleaf $ca ${ca}_good; done
for ca in twin1 twin2; do
  mkleaf $ca ${ca}_revoked
  CADIR=$ca openssl ca -batch -config ca.cnf -cert $ca/cert.pem -keyfile $ca/key.pem \
    -revoke ${ca}_revoked.pem -crl_reason keyCompromise
  mkcrl $ca $ca/crl.pem 20250101000000Z
  openssl crl -in $ca/crl.pem -outform DER -out $ca/crl.der
done
mkcrl twin1 twin1/crl2.pem 20260101000000Z
)sh";

// Material is made once per test program in a directory of its own.
class Material {
 public:
  Material() {
    run_ok("cd " + shell_quote(dir_.path()) + " && sh -c " + shell_quote(kMakeMaterial));
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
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

// Which subject hash names a file, as the openssl tool prints it.
enum class Naming { kOldHash, kNewHash };
enum class Kind { kCert, kCrl };

// tool_hash returns the 8 hex digits `openssl x509|crl` prints for the subject (certificate) or
// issuer (CRL) of the PEM file `pem`.
inline std::string tool_hash(const std::string& pem, Kind kind, Naming naming) {
  const std::string command =
      std::string(kind == Kind::kCert ? "openssl x509 -noout " : "openssl crl -noout ") +
      (kind == Kind::kCert ? (naming == Naming::kOldHash ? "-subject_hash_old" : "-subject_hash")
                           : (naming == Naming::kOldHash ? "-hash_old" : "-hash")) +
      " -in " + shell_quote(pem);
  std::string hash = run_ok(command);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  EXPECT_EQ(hash.size(), 8u) << hash;
  return hash;
}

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
