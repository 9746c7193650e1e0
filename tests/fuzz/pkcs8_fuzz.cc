// SPDX-License-Identifier: Apache-2.0
// PKCS#8 keys, plain and encrypted. Byte 0 of the input chooses: even, the rest is an
// unencrypted PrivateKeyInfo or a traditional key (pki_pkcs8key_new, the private key made from
// it, and an encryption with a password that decrypts back to the same key); odd, the rest is an
// EncryptedPrivateKeyInfo decrypted with the fixed password "fuzz" (the seeds' password), checked
// against OpenSSL's own decryption of the same bytes.

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

using namespace tessra::fuzz;

namespace {

constexpr char kPassword[] = "fuzz";

// What OpenSSL's PBE decryption makes of the same bytes: the decrypted PrivateKeyInfo's DER, or
// nothing.
bool reference_decrypt(const uint8_t* der, std::size_t len, unsigned char** out, int* out_len,
                       bool* too_costly, bool* key_decodes) {
  const unsigned char* p = der;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(len));
  *too_costly = false;
  if (sig == nullptr) return false;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* ciphertext = nullptr;
  X509_SIG_get0(sig, &alg, &ciphertext);
  const long rounds = iterations_of(alg);
  if (rounds < 0 || rounds > kMaxIterations) {
    *too_costly = true;
    X509_SIG_free(sig);
    return false;
  }
  // The plaintext must begin with a PrivateKeyInfo, which is the key whatever follows it (as
  // OpenSSL's PKCS8_decrypt reads it): bytes that merely unpad are what a wrong password gives.
  unsigned char* plain = nullptr;
  int plain_len = 0;
  for (int attempt = 0; attempt < 2 && plain == nullptr; ++attempt) {
    const LegacyProvider legacy(attempt != 0);
    PKCS12_pbe_crypt_ex(alg, kPassword, sizeof kPassword - 1, ASN1_STRING_get0_data(ciphertext),
                        ASN1_STRING_length(ciphertext), &plain, &plain_len, 0, nullptr, nullptr);
  }
  X509_SIG_free(sig);
  const unsigned char* cursor = plain;
  PKCS8_PRIV_KEY_INFO* p8 =
      plain == nullptr ? nullptr : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, plain_len);
  OPENSSL_clear_free(plain, static_cast<std::size_t>(plain_len));
  if (p8 == nullptr) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return false;
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  *key_decodes = key != nullptr;
  EVP_PKEY_free(key);
  *out_len = i2d_PKCS8_PRIV_KEY_INFO(p8, out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return *out_len > 0;
}

void check_encrypted(const uint8_t* der, std::size_t size) {
  const auto len = static_cast<uint32_t>(size);
  pki_data_rec* enc = nullptr;
  const uint32_t made = pki_pkcs8enckey_new(nullptr, der, len, &enc);
  if (size == 0) {
    FUZZ_CHECK(made == PKI_ERROR_INVALID_ARG && enc == nullptr);
    return;
  }
  if (made == PKI_ERROR_NO_MEMORY) return;
  FUZZ_CHECK(made == PKI_SUCCESS && enc != nullptr);
  const uint8_t* kept = nullptr;
  uint32_t kept_len = 0;
  FUZZ_CHECK(pki_pkcs8enckey_get_der(enc, &kept, &kept_len) == PKI_SUCCESS);
  FUZZ_CHECK(kept_len == len && kept != der && std::memcmp(kept, der, len) == 0);

  unsigned char* want = nullptr;
  int want_len = 0;
  bool too_costly = false, key_decodes = false;
  const bool decrypts = reference_decrypt(der, size, &want, &want_len, &too_costly, &key_decodes);
  ERR_clear_error();
  if (!too_costly) {
    FUZZ_CHECK(pki_pkcs8enckey_decrypt(enc, kPassword, -1, nullptr, nullptr) == PKI_SUCCESS);
    FUZZ_CHECK(pki_pkcs8enckey_decrypt(enc, nullptr, 4, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    const uint32_t r =
        pki_pkcs8enckey_decrypt(enc, kPassword, sizeof kPassword - 1, &plain, &plain_len);
    if (r != PKI_ERROR_NO_MEMORY) {
      // A PrivateKeyInfo whose key does not decode counts as no key inside.
      if (decrypts && !key_decodes && r == PKI_ERROR_DECODE) {
        FUZZ_CHECK(plain == nullptr && plain_len == 0);
      } else if (decrypts) {
        FUZZ_CHECK(r == PKI_SUCCESS && plain != nullptr);
        FUZZ_CHECK(plain_len == static_cast<uint32_t>(want_len) &&
                   std::memcmp(plain, want, plain_len) == 0);
        // A PrivateKeyInfo, whose key may still not decode (a garbled ciphertext can decrypt to
        // one whose point is not on its curve).
        pki_pkcs8key_rec* key = nullptr;
        const uint32_t made_key = pki_pkcs8key_new(nullptr, plain, plain_len, &key);
        FUZZ_CHECK(made_key == PKI_SUCCESS || made_key == PKI_ERROR_DECODE ||
                   made_key == PKI_ERROR_FAILURE || made_key == PKI_ERROR_NO_MEMORY);
        pki_pkcs8key_release(&key);
        OPENSSL_cleanse(plain, plain_len);
        pki_pkcs8key_data_release(plain);
      } else {
        FUZZ_CHECK(r == PKI_ERROR_WRONG_PASSWORD || r == PKI_ERROR_DECODE);
        FUZZ_CHECK(plain == nullptr && plain_len == 0);
      }
    }
  }
  OPENSSL_free(want);
  pki_pkcs8enckey_release(&enc);
  FUZZ_CHECK(enc == nullptr);
  ERR_clear_error();
}

void check_plain(const uint8_t* der, std::size_t size) {
  const auto len = static_cast<uint32_t>(size);
  pki_pkcs8key_rec* key = nullptr;
  const uint32_t made = pki_pkcs8key_new(nullptr, der, len, &key);
  FUZZ_CHECK(pki_pkcs8key_new(nullptr, der, len, nullptr) == made || made == PKI_ERROR_NO_MEMORY);
  if (size == 0) {
    FUZZ_CHECK(made == PKI_ERROR_INVALID_ARG && key == nullptr);
    return;
  }
  if (made != PKI_SUCCESS) {
    FUZZ_CHECK(
        (made == PKI_ERROR_DECODE || made == PKI_ERROR_FAILURE || made == PKI_ERROR_NO_MEMORY) &&
        key == nullptr);
    ERR_clear_error();
    return;
  }
  FUZZ_CHECK(pki_pkcs8key_check_context(key) == 1);
  const uint8_t* kept = nullptr;
  uint32_t kept_len = 0;
  FUZZ_CHECK(pki_pkcs8key_get_der(key, &kept, &kept_len) == PKI_SUCCESS);
  FUZZ_CHECK(kept_len == len && std::memcmp(kept, der, len) == 0);

  pki_privkey_rec* priv = nullptr;
  const uint32_t decoded = pki_privkey_new_by_pkcs8key(key, &priv);
  FUZZ_CHECK(decoded == PKI_SUCCESS || decoded == PKI_ERROR_FAILURE ||
             decoded == PKI_ERROR_NO_MEMORY);
  FUZZ_CHECK((decoded == PKI_SUCCESS) == (priv != nullptr));
  if (priv != nullptr) {
    // Encrypted and decrypted again, the key is the same key.
    uint8_t* enc_der = nullptr;
    uint32_t enc_len = 0;
    const uint32_t enc = pki_pkcs8key_encrypt(key, kPassword, -1, &enc_der, &enc_len);
    if (enc == PKI_SUCCESS) {
      pki_data_rec* enc_key = nullptr;
      FUZZ_CHECK(pki_pkcs8enckey_new(nullptr, enc_der, enc_len, &enc_key) == PKI_SUCCESS);
      uint8_t* back = nullptr;
      uint32_t back_len = 0;
      FUZZ_CHECK(pki_pkcs8enckey_decrypt(enc_key, "wrong", -1, &back, &back_len) ==
                 PKI_ERROR_WRONG_PASSWORD);
      FUZZ_CHECK(pki_pkcs8enckey_decrypt(enc_key, kPassword, -1, &back, &back_len) == PKI_SUCCESS);
      pki_pkcs8key_rec* again = nullptr;
      FUZZ_CHECK(pki_pkcs8key_new(nullptr, back, back_len, &again) == PKI_SUCCESS);
      pki_privkey_rec* priv_again = nullptr;
      FUZZ_CHECK(pki_privkey_new_by_pkcs8key(again, &priv_again) == PKI_SUCCESS);
      FUZZ_CHECK(EVP_PKEY_eq(priv->pkey, priv_again->pkey) == 1);
      pki_privkey_release(&priv_again);
      pki_pkcs8key_release(&again);
      pki_pkcs8key_data_release(back);
      pki_pkcs8enckey_release(&enc_key);
      pki_pkcs8key_data_release(enc_der);
    } else {
      FUZZ_CHECK(enc == PKI_ERROR_DECODE || enc == PKI_ERROR_FAILURE || enc == PKI_ERROR_NO_MEMORY);
    }
    pki_privkey_release(&priv);
    FUZZ_CHECK(priv == nullptr);
  }
  pki_pkcs8key_release(&key);
  FUZZ_CHECK(key == nullptr);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size == 0 || size > 64 * 1024) return 0;
  if (data[0] & 1) {
    check_encrypted(data + 1, size - 1);
  } else {
    check_plain(data + 1, size - 1);
  }
  return 0;
}
