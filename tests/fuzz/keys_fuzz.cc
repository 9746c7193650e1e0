// SPDX-License-Identifier: Apache-2.0
// Public keys and signature verification: the key of a certificate (pki_pubkey_new_by_x509, its
// type and encoded value), an RSA PKCS#1 v1.5 signature check over a digest, and the pair test
// against the fuzz fixture set's server key, each against OpenSSL's own answer.
//
// Input: byte 0 bit 0 chooses SHA-1 (1) or MD5 (0), bits 1-2 cut the digest one byte short (1) or
// give one byte more (2), bit 3 runs the pair test (a signature with the private key: slow); a
// 16-bit big-endian length and the certificate's DER; the digest (20 or 16 bytes, or as cut); the
// rest is the signature.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

using namespace tessra::fuzz;

namespace {

uint32_t expected_type(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return PKI_KEY_TYPE_RSA;
    case EVP_PKEY_DSA:
      return PKI_KEY_TYPE_DSA;
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return PKI_KEY_TYPE_DH;
    case EVP_PKEY_EC:
      return PKI_KEY_TYPE_EC;
    default:
      return PKI_KEY_TYPE_OTHER;
  }
}

// OpenSSL's verdict on an RSA PKCS#1 v1.5 signature over `digest`.
bool reference_verify(EVP_PKEY* key, bool sha1, const uint8_t* digest, std::size_t digest_len,
                      const uint8_t* sig, std::size_t sig_len) {
  if (digest_len != (sha1 ? 20u : 16u)) return false;
  if (sig_len > static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, sha1 ? EVP_sha1() : EVP_md5()) == 1 &&
            EVP_PKEY_verify(ctx, sig, sig_len, digest, digest_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// The fixture set's server key, as the toolkit's private key object.
pki_privkey_rec* server_key() {
  static pki_privkey_rec* key = [] {
    BIO* bio = BIO_new_file(fixture("server.key").c_str(), "r");
    EVP_PKEY* pkey =
        bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    PKCS8_PRIV_KEY_INFO* p8 = pkey == nullptr ? nullptr : EVP_PKEY2PKCS8(pkey);
    unsigned char* der = nullptr;
    const int len = p8 == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    FUZZ_CHECK(len > 0);
    pki_pkcs8key_rec* p8key = nullptr;
    FUZZ_CHECK(pki_pkcs8key_new(nullptr, der, static_cast<uint32_t>(len), &p8key) == PKI_SUCCESS);
    pki_privkey_rec* priv = nullptr;
    FUZZ_CHECK(pki_privkey_new_by_pkcs8key(p8key, &priv) == PKI_SUCCESS);
    pki_pkcs8key_release(&p8key);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(pkey);
    return priv;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size > 64 * 1024) return 0;
  Input in(data, size);
  const uint8_t options = in.byte();
  const bool sha1 = (options & 1) != 0;
  std::size_t cert_len = 0;
  const uint8_t* cert = in.take(in.u16(), &cert_len);
  std::size_t digest_len = sha1 ? 20 : 16;
  if ((options >> 1 & 3) == 1) --digest_len;
  if ((options >> 1 & 3) == 2) ++digest_len;
  const uint8_t* digest = in.take(digest_len, &digest_len);
  std::size_t sig_len = 0;
  const uint8_t* sig = in.rest(&sig_len);

  pki_x509_rec* x = nullptr;
  if (pki_x509_new(nullptr, cert, static_cast<uint32_t>(cert_len), &x) != PKI_SUCCESS) return 0;
  pki_pubkey_rec* key = nullptr;
  const uint32_t made = pki_pubkey_new_by_x509(x, &key);
  EVP_PKEY* reference = X509_get_pubkey(x->x509);
  ERR_clear_error();
  if (made == PKI_ERROR_NO_MEMORY) {
    EVP_PKEY_free(reference);
    pki_x509_release(&x);
    return 0;
  }
  FUZZ_CHECK((made == PKI_SUCCESS) == (reference != nullptr));
  FUZZ_CHECK(pki_pubkey_new_by_x509(x, nullptr) == made);
  if (made != PKI_SUCCESS) {
    FUZZ_CHECK(made == PKI_ERROR_DECODE && key == nullptr);
    pki_x509_release(&x);
    return 0;
  }
  // The key object is independent of the certificate.
  pki_x509_release(&x);
  FUZZ_CHECK(pki_pubkey_check_context(key) == 1);
  FUZZ_CHECK(EVP_PKEY_eq(key->pkey, reference) == 1);

  uint32_t type = 0;
  FUZZ_CHECK(pki_pubkey_get_keytype(key, &type) == PKI_SUCCESS && type == expected_type(reference));
  FUZZ_CHECK(key->key_type == type);

  FUZZ_CHECK(pki_pubkey_get_keydata(key, nullptr, nullptr) == PKI_SUCCESS);
  const uint8_t* value = nullptr;
  uint32_t value_len = 0;
  const uint32_t got = pki_pubkey_get_keydata(key, &value, &value_len);
  if (got == PKI_SUCCESS) {
    // The subjectPublicKey bits of the key encoded afresh (a certificate may carry a lax
    // encoding that OpenSSL still reads).
    X509_PUBKEY* pub = nullptr;
    FUZZ_CHECK(X509_PUBKEY_set(&pub, reference) == 1);
    const unsigned char* bits = nullptr;
    int bits_len = 0;
    FUZZ_CHECK(X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, pub) == 1);
    FUZZ_CHECK(value != nullptr && value_len == static_cast<uint32_t>(bits_len) &&
               std::memcmp(value, bits, value_len) == 0);
    X509_PUBKEY_free(pub);
    const uint8_t* again = nullptr;
    FUZZ_CHECK(pki_pubkey_get_keydata(key, &again, nullptr) == PKI_SUCCESS && again == value);
  } else {
    FUZZ_CHECK(got == PKI_ERROR_FAILURE || got == PKI_ERROR_NO_MEMORY);
  }

  uint8_t result = 7;
  const uint32_t verified =
      pki_pubkey_signature_verify(key, digest, static_cast<uint32_t>(digest_len), sha1 ? 1 : 0, sig,
                                  static_cast<uint32_t>(sig_len), &result);
  if (digest_len == 0 || sig_len == 0) {
    FUZZ_CHECK(verified == PKI_ERROR_INVALID_ARG && result == 7);
  } else if (type != PKI_KEY_TYPE_RSA) {
    FUZZ_CHECK(verified == PKI_ERROR_DECODE && result == 7);
  } else if (reference_verify(reference, sha1, digest, digest_len, sig, sig_len)) {
    FUZZ_CHECK(verified == PKI_SUCCESS && result == 1);
  } else {
    FUZZ_CHECK(verified == PKI_ERROR_FAILURE && result == 0);
  }

  if (options & 8) {
    result = 7;
    const uint32_t paired = pki_pubkey_privkey_is_pair(key, server_key(), &result);
    FUZZ_CHECK(paired == PKI_SUCCESS || paired == PKI_ERROR_NO_MEMORY);
    if (paired == PKI_SUCCESS) {
      FUZZ_CHECK(result == (EVP_PKEY_eq(reference, server_key()->pkey) == 1 ? 1 : 0));
    }
  }
  FUZZ_CHECK(pki_x509_verify_by_pubkey(nullptr, key) == PKI_ERROR_INVALID_OBJECT);

  EVP_PKEY_free(reference);
  pki_pubkey_release(&key);
  FUZZ_CHECK(key == nullptr);
  ERR_clear_error();
  return 0;
}
