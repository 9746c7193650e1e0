// SPDX-License-Identifier: Apache-2.0
#include "demo_pki.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>

namespace tessra::tools {
namespace {

// Builds a short-lived certificate chain in memory: a self-signed CA, then a server certificate
// for localhost signed with the CA's key. make_demo_pki creates both keys first and the server
// certificate last, because that one needs the CA's subject, key identifier and private key. A
// failed step leaves a null handle that stops the steps after it, and the reason is read from
// OpenSSL's error queue at the end. write_pem_certificate is a separate step that stores one
// certificate, without its key, in a new file.
constexpr long kValiditySeconds = 24 * 60 * 60;

Ossl<EVP_PKEY> make_key() { return Ossl<EVP_PKEY>(EVP_RSA_gen(2048)); }

[[nodiscard]] bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  const Ossl<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// make_cert builds a certificate for `key` named `cn`, signed by `issuer_key` (the issuer being
// `issuer`, or the certificate itself when NULL).
Ossl<X509> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Ossl<X509> cert(X509_new());
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // For example 0x9C becomes 0x1C, so the serial fits in 16 bytes without a leading zero byte.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return nullptr;
  // An hour back, so that a clock a little behind still accepts it.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr) {
    return nullptr;
  }
  // This points into the certificate, so the entries added here change it directly and nothing is
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Tessra Demo"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1) {
    return nullptr;
  }
  // A self-signed certificate copies its own subject as issuer, so the subject must be complete by
  // now.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // Order matters: "hash" digests the public key set above, and "keyid:always" needs the signer's
  // subject key identifier, which for the CA is the extension just added.
  ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
       add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage,
                       "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

bool make_demo_pki(DemoPki* pki, std::string* error) {
  pki->ca_key = make_key();
  pki->server_key = make_key();
  if (pki->ca_key && pki->server_key) {
    pki->ca_cert = make_cert(pki->ca_key.get(), "Tessra Demo CA", nullptr, pki->ca_key.get(), true);
  }
  if (pki->ca_cert) {
    pki->server_cert =
        make_cert(pki->server_key.get(), "localhost", pki->ca_cert.get(), pki->ca_key.get(), false);
  }
  if (pki->server_cert) return true;
  char text[256] = "no detail";
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  *error = std::string("cannot make the demo certificates: ") + text;
  return false;
}

bool write_pem_certificate(const X509* cert, const std::string& path) {
  // O_EXCL makes an existing path fail instead of being overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  bool ok = PEM_write_X509(file, cert) == 1;
  // fclose stands first so that it runs even after a failed write; its result counts because
  // buffered data may only reach the file here.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

}  // namespace tessra::tools
