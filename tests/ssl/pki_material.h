// CA material of the trust-anchor, credential, query and interop tests, made by the openssl CLI
// at test time in a temporary directory: CA chains with fixed validity (through `openssl ca`),
// hashed directories named by the old subject hash, DER files, encrypted PKCS#8 keys and CRLs.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::pki {

// Validity of every certificate: wide enough that handshakes at the wall clock and verification
// of the store at any time of the test succeed, and fixed so that reruns make the same fields.
inline constexpr char kValidFrom[] = "20200101000000Z";
inline constexpr char kValidUntil[] = "20400101000000Z";

inline constexpr char kCaExtensions[] =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
inline constexpr char kRootExtensions[] =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\n";
inline constexpr char kServerExtensions[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:supl.test.example,DNS:localhost,"
    "IP:127.0.0.1\nauthorityKeyIdentifier=keyid\n";
inline constexpr char kClientExtensions[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=clientAuth\nauthorityKeyIdentifier=keyid\n";

// Makes RSA keys and certificates with `openssl req` and `openssl ca` in its own directory.
class Factory {
 public:
  Factory() {
    dir_.mkdir("newcerts");
    dir_.write("index.txt", "");
    dir_.write("crlnumber", "01\n");
    dir_.write("ca.cnf",
               "[ ca ]\ndefault_ca = ca_default\n"
               "[ ca_default ]\ndatabase = " +
                   dir_.file("index.txt") + "\nnew_certs_dir = " + dir_.file("newcerts") +
                   "\nserial = " + dir_.file("serial") + "\ncrlnumber = " + dir_.file("crlnumber") +
                   "\nrand_serial = yes\ndefault_md = sha256\npolicy = policy_any\n"
                   "unique_subject = no\nemail_in_dn = no\ndefault_crl_days = 3650\n"
                   "[ policy_any ]\ncommonName = optional\norganizationName = optional\n"
                   "[ req ]\ndistinguished_name = req_dn\nprompt = no\n[ req_dn ]\nCN = unused\n");
  }

  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string pem(const std::string& stem) const { return dir_.file(stem + ".pem"); }
  std::string key(const std::string& stem) const { return dir_.file(stem + ".key"); }

  // issue makes the RSA key "<stem>.key" and the certificate "<stem>.pem" with `subject`, signed
  // by `issuer` (a stem; empty: self-signed), and returns the certificate's path.
  std::string issue(const std::string& stem, const std::string& subject, const std::string& issuer,
                    const std::string& extensions) {
    const std::string ext = dir_.write(stem + ".ext", "[ ext ]\n" + extensions);
    run_ok("openssl req -new -config " + q("ca.cnf") + " -newkey rsa:2048 -nodes -keyout " +
           q(stem + ".key") + " -subj " + shell_quote(subject) + " -out " + q(stem + ".csr") +
           " 2>&1");
    const std::string signer =
        issuer.empty() ? " -selfsign -keyfile " + q(stem + ".key")
                       : " -cert " + q(issuer + ".pem") + " -keyfile " + q(issuer + ".key");
    run_ok("openssl ca -batch -notext -preserveDN -config " + q("ca.cnf") + signer + " -in " +
           q(stem + ".csr") + " -out " + q(stem + ".pem") + " -startdate " + kValidFrom +
           " -enddate " + kValidUntil + " -extfile " + shell_quote(ext) + " -extensions ext 2>&1");
    return pem(stem);
  }

  // revoke marks the certificate "<stem>.pem" revoked in the CA database.
  void revoke(const std::string& stem, const std::string& issuer) {
    run_ok("openssl ca -batch -config " + q("ca.cnf") + " -cert " + q(issuer + ".pem") +
           " -keyfile " + q(issuer + ".key") + " -revoke " + q(stem + ".pem") + " 2>&1");
  }

  // crl writes the CRL of `issuer` (PEM) to "<out>" and returns its path.
  std::string crl(const std::string& issuer, const std::string& out) {
    run_ok("openssl ca -batch -gencrl -config " + q("ca.cnf") + " -cert " + q(issuer + ".pem") +
           " -keyfile " + q(issuer + ".key") + " -out " + q(out) + " 2>&1");
    return file(out);
  }

  // der writes the DER form of the certificate "<stem>.pem" to "<stem>.der" and returns its path.
  std::string der(const std::string& stem) {
    run_ok("openssl x509 -in " + q(stem + ".pem") + " -outform DER -out " + q(stem + ".der"));
    return file(stem + ".der");
  }

  // pkcs8 writes the key "<stem>.key" as an encrypted PKCS#8 DER file with `cipher_args` (e.g.
  // "-v1 PBE-SHA1-3DES" or "-v2 aes-256-cbc") and `password`, and returns its path.
  std::string pkcs8(const std::string& stem, const std::string& out, const std::string& cipher_args,
                    const std::string& password) {
    run_ok("openssl pkcs8 -topk8 -in " + q(stem + ".key") + " -outform DER " + cipher_args +
           " -passout " + shell_quote("pass:" + password) + " -out " + q(out));
    return file(out);
  }

  // concat writes the concatenation of `parts` (paths) to `out` and returns its path.
  std::string concat(const std::vector<std::string>& parts, const std::string& out) {
    std::string content;
    for (const std::string& part : parts) content += read_file(part);
    return dir_.write(out, content);
  }

 private:
  std::string q(const std::string& name) const { return shell_quote(dir_.file(name)); }

  TempDir dir_;
};

// subject_hash_old returns the old (MD5-based) subject hash of the certificate at `pem`, as the
// 8 hexadecimal digits that name its file in a hashed directory.
inline std::string subject_hash_old(const std::string& pem) {
  std::string out = run_ok("openssl x509 -noout -subject_hash_old -in " + shell_quote(pem));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// subject_hash returns the current (SHA-1-based) subject hash of the certificate at `pem`.
inline std::string subject_hash(const std::string& pem) {
  std::string out = run_ok("openssl x509 -noout -subject_hash -in " + shell_quote(pem));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// crl_hash_old returns the old hash of a CRL's issuer name.
inline std::string crl_hash_old(const std::string& crl) {
  std::string out = run_ok("openssl crl -noout -hash_old -in " + shell_quote(crl));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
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
// and a second root of the same subject name with another key.
struct Material {
  Factory factory;
  std::string root, inter1, inter2, server, client, root_twin;
  std::string server_chain;  // server, inter2, inter1 (PEM)
  std::string server_key, client_key;

  Material() {
    root = factory.issue("root", "/O=Tessra Test/CN=Tessra Test Root", "", kRootExtensions);
    inter1 = factory.issue("inter1", "/O=Tessra Test/CN=Tessra Test Intermediate 1", "root",
                           kCaExtensions);
    inter2 = factory.issue("inter2", "/O=Tessra Test/CN=Tessra Test Intermediate 2", "inter1",
                           kCaExtensions);
    server =
        factory.issue("server", "/O=Tessra Test/CN=supl.test.example", "inter2", kServerExtensions);
    client =
        factory.issue("client", "/O=Tessra Test/CN=Tessra Test Client", "root", kClientExtensions);
    root_twin =
        factory.issue("root_twin", "/O=Tessra Test/CN=Tessra Test Root", "", kRootExtensions);
    server_chain = factory.concat({server, inter2, inter1}, "server_chain.pem");
    server_key = factory.key("server");
    client_key = factory.key("client");
  }
};

// material returns the common material, made once per test program.
inline Material& material() {
  static Material made;
  return made;
}

}  // namespace tessra::test::pki
