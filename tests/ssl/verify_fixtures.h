// Certificate material of the verification tests, made by the openssl CLI at test time in a
// temporary directory. Certificates get fixed validity dates (through `openssl ca`) and the
// tests verify at a fixed reference time, so nothing depends on the wall clock.
#pragma once

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ossl_ssl_internal.h"
#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::verify {

using tessra::ssl::Owned;

// Validity of ordinary certificates, and the time at which the tests verify:
// 2025-06-01T00:00:00Z.
inline constexpr char kValidFrom[] = "20200101000000Z";
inline constexpr char kValidUntil[] = "20400101000000Z";
inline constexpr std::time_t kReferenceTime = 1748736000;

// Extension lines of a CA and of an end-entity certificate.
inline constexpr char kCaExtensions[] =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\n";
inline constexpr char kLeafExtensions[] = "basicConstraints=CA:FALSE\n";

struct CertRequest {
  std::string name;        // file stem of the key and the certificate
  std::string subject;     // e.g. "/CN=www.example.com"
  std::string issuer;      // stem of the issuing certificate; empty: self-signed
  std::string extensions;  // lines of the certificate's extension section
  std::string not_before = kValidFrom;
  std::string not_after = kValidUntil;
};

// Makes P-256 keys and certificates with `openssl req` and `openssl ca` in its own directory.
class CertFactory {
 public:
  CertFactory() {
    dir_.mkdir("newcerts");
    dir_.write("index.txt", "");
    dir_.write("ca.cnf",
               "[ ca ]\ndefault_ca = ca_default\n"
               "[ ca_default ]\ndatabase = " +
                   dir_.file("index.txt") + "\nnew_certs_dir = " + dir_.file("newcerts") +
                   "\nserial = " + dir_.file("serial") +
                   "\nrand_serial = yes\ndefault_md = sha256\npolicy = policy_any\n"
                   "unique_subject = no\nemail_in_dn = no\n"
                   "[ policy_any ]\ncommonName = optional\norganizationName = optional\n"
                   "[ req ]\ndistinguished_name = req_dn\nprompt = no\n[ req_dn ]\nCN = unused\n");
  }

  // issue makes the key and the certificate of `want` and returns the certificate's PEM path.
  std::string issue(const CertRequest& want) {
    const std::string ext = dir_.write(want.name + ".ext", "[ ext ]\n" + want.extensions);
    run_ok("openssl req -new -config " + q("ca.cnf") +
           " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q(want.name + ".key") +
           " -subj " + shell_quote(want.subject) + " -out " + q(want.name + ".csr"));
    std::string signer = want.issuer.empty() ? " -selfsign -keyfile " + q(want.name + ".key")
                                             : " -cert " + q(want.issuer + ".pem") + " -keyfile " +
                                                   q(want.issuer + ".key");
    run_ok("openssl ca -batch -notext -preserveDN -config " + q("ca.cnf") + signer + " -in " +
           q(want.name + ".csr") + " -out " + q(want.name + ".pem") + " -startdate " +
           want.not_before + " -enddate " + want.not_after + " -extfile " + shell_quote(ext) +
           " -extensions ext");
    return cert_path(want.name);
  }

  // issue_chain makes a root CA "<prefix>0" and below it CAs "<prefix>1" ... and a leaf
  // "<prefix><count - 1>" (a chain of `count` certificates, leaf with `leaf_extensions`).
  // `expired` lists indices (0 = root) whose certificate expired before the reference time.
  // Returns the stems, leaf first.
  std::vector<std::string> issue_chain(const std::string& prefix, int count,
                                       const std::string& leaf_extensions,
                                       const std::vector<int>& expired = {}) {
    std::vector<std::string> stems;
    for (int i = 0; i < count; ++i) {
      CertRequest want;
      want.name = prefix + std::to_string(i);
      want.subject = "/CN=" + want.name;
      want.issuer = i == 0 ? "" : prefix + std::to_string(i - 1);
      want.extensions = i + 1 == count ? leaf_extensions : kCaExtensions;
      for (int e : expired) {
        if (e == i) want.not_after = "20210101000000Z";
      }
      issue(want);
      stems.insert(stems.begin(), want.name);
    }
    return stems;
  }

  std::string cert_path(std::string_view name) const {
    return dir_.file(std::string(name) + ".pem");
  }
  std::string key_path(std::string_view name) const {
    return dir_.file(std::string(name) + ".key");
  }
  const TempDir& dir() const { return dir_; }

  // load returns the certificate `name`, owned (empty when it cannot be read).
  Owned<X509> load(std::string_view name) const {
    FILE* file = std::fopen(cert_path(name).c_str(), "r");
    if (file == nullptr) return nullptr;
    Owned<X509> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
  }

  // load_key returns the private key `name`, owned.
  Owned<EVP_PKEY> load_key(std::string_view name) const {
    FILE* file = std::fopen(key_path(name).c_str(), "r");
    if (file == nullptr) return nullptr;
    Owned<EVP_PKEY> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
  }

  // der returns the DER encoding of the certificate `name`.
  std::string der(std::string_view name) const {
    Owned<X509> cert = load(name);
    unsigned char* out = nullptr;
    const int length = cert == nullptr ? -1 : i2d_X509(cert.get(), &out);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
  }

 private:
  std::string q(const std::string& name) const { return shell_quote(dir_.file(name)); }

  TempDir dir_;
};

// The hexadecimal DER of a subjectAltName holding one dNSName of `name` (bytes of any value,
// NUL included), for the arbitrary-extension form "subjectAltName=DER:<hex>".
inline std::string dns_alt_name_der_hex(std::string_view name) {
  auto hex = [](std::size_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value & 0xFF));
    return std::string(text);
  };
  std::string body = "82" + hex(name.size());
  for (char c : name) body += hex(static_cast<unsigned char>(c));
  return "30" + hex(name.size() + 2) + body;
}

}  // namespace tessra::test::verify
