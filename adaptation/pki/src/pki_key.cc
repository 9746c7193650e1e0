// SPDX-License-Identifier: Apache-2.0
// Public keys from certificates, RSA signature checks over a caller's digest, private keys from
// PKCS#8 key objects and the test whether a private key belongs to a public key.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pki.h"
#include "pki_internal.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

// The records as the client on the target sees them.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(pki_pubkey_rec) == 16);
static_assert(offsetof(pki_pubkey_rec, key_type) == 0);
static_assert(offsetof(pki_pubkey_rec, pkey) == 4);
static_assert(offsetof(pki_pubkey_rec, key_data) == 8);
static_assert(offsetof(pki_pubkey_rec, key_data_len) == 12);
static_assert(sizeof(pki_privkey_rec) == 4);
#else
static_assert(sizeof(pki_pubkey_rec) == 32);
static_assert(offsetof(pki_pubkey_rec, key_type) == 0);
static_assert(offsetof(pki_pubkey_rec, pkey) == 8);
static_assert(offsetof(pki_pubkey_rec, key_data) == 16);
static_assert(offsetof(pki_pubkey_rec, key_data_len) == 24);
static_assert(sizeof(pki_privkey_rec) == 8);
#endif
static_assert(offsetof(pki_privkey_rec, pkey) == 0);

namespace tessra::pki {
namespace key {
namespace {

// OpenSSL's key types and their codes; every other type is PKI_KEY_TYPE_OTHER. X9.42 keys (the
// form RFC 3279 gives Diffie-Hellman certificates) are Diffie-Hellman keys too.
struct KeyType {
  int id;
  uint32_t code;
};
constexpr std::array<KeyType, 5> kKeyTypes = {{
    {EVP_PKEY_RSA, PKI_KEY_TYPE_RSA},
    {EVP_PKEY_DSA, PKI_KEY_TYPE_DSA},
    {EVP_PKEY_DH, PKI_KEY_TYPE_DH},
    {EVP_PKEY_DHX, PKI_KEY_TYPE_DH},
    {EVP_PKEY_EC, PKI_KEY_TYPE_EC},
}};
static_assert(kKeyTypes.size() == 5);

uint32_t type_code(const EVP_PKEY* pkey) {
  const int id = EVP_PKEY_get_id(pkey);
  for (const KeyType& entry : kKeyTypes) {
    if (entry.id == id) return entry.code;
  }
  return PKI_KEY_TYPE_OTHER;
}

// The fixed message of the pair test: 20 ASCII characters.
constexpr char kPairMessage[] = "tessra key pair test";
static_assert(sizeof(kPairMessage) == 21);
constexpr std::size_t kPairMessageLen = sizeof(kPairMessage) - 1;

bool check(const pki_pubkey_rec* key) { return key != nullptr && key->pkey != nullptr; }

[[nodiscard]] uint32_t new_by_x509(const pki_x509_rec* x509, pki_pubkey_rec** out) {
  if (pki_x509_check_context(x509) == 0) return PKI_ERROR_INVALID_OBJECT;
  Owned<pki_pubkey_rec> key(static_cast<pki_pubkey_rec*>(zalloc(sizeof(pki_pubkey_rec), kSrcKey)));
  if (!key) return PKI_ERROR_NO_MEMORY;
  const KeepCallerErrors errors;
  key->pkey = X509_get_pubkey(x509->x509);
  // A key OpenSSL cannot decode (an unknown algorithm, a broken encoding) gives no object.
  if (key->pkey == nullptr) return PKI_ERROR_DECODE;
  key->key_type = type_code(key->pkey);
  if (out != nullptr) *out = key.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_keydata(pki_pubkey_rec* key, const uint8_t** data, uint32_t* len) {
  if (!check(key)) return PKI_ERROR_INVALID_OBJECT;
  if (data == nullptr && len == nullptr) return PKI_SUCCESS;
  if (key->key_data == nullptr) {
    const KeepCallerErrors errors;
    X509_PUBKEY* made = nullptr;
    if (X509_PUBKEY_set(&made, key->pkey) != 1) return PKI_ERROR_FAILURE;
    const Owned<X509_PUBKEY> pub(made);
    const unsigned char* value = nullptr;
    int value_len = 0;
    if (X509_PUBKEY_get0_param(nullptr, &value, &value_len, nullptr, pub.get()) != 1 ||
        value == nullptr || value_len <= 0) {
      return PKI_ERROR_FAILURE;
    }
    const uint32_t copied = copy_out(value, static_cast<std::size_t>(value_len), &key->key_data,
                                     &key->key_data_len, kSrcKey);
    if (copied != PKI_SUCCESS) return copied;
  }
  if (data != nullptr) *data = key->key_data;
  if (len != nullptr) *len = key->key_data_len;
  return PKI_SUCCESS;
}

// rsa_verify checks a PKCS#1 v1.5 signature over `digest`, a value of `md`'s exact length.
bool rsa_verify(EVP_PKEY* pkey, const EVP_MD* md, const uint8_t* digest, uint32_t digest_len,
                const uint8_t* signature, uint32_t signature_len) {
  if (md == nullptr || digest_len != static_cast<uint32_t>(EVP_MD_get_size(md))) return false;
  // A signature is exactly as long as the modulus; anything longer is not one.
  const int modulus_len = EVP_PKEY_get_size(pkey);
  if (modulus_len <= 0 || signature_len > static_cast<uint32_t>(modulus_len)) return false;
  const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature, signature_len, digest, digest_len) == 1;
}

[[nodiscard]] uint32_t signature_verify(const pki_pubkey_rec* key, const uint8_t* digest,
                                        uint32_t digest_len, uint32_t digest_sha1,
                                        const uint8_t* signature, uint32_t signature_len,
                                        uint8_t* result) {
  if (!check(key)) return PKI_ERROR_INVALID_OBJECT;
  if (digest == nullptr || digest_len == 0 || signature == nullptr || signature_len == 0 ||
      result == nullptr) {
    return PKI_ERROR_INVALID_ARG;
  }
  if (key->key_type != PKI_KEY_TYPE_RSA) return PKI_ERROR_DECODE;
  const KeepCallerErrors errors;
  const bool valid = rsa_verify(key->pkey, digest_sha1 != 0 ? EVP_sha1() : EVP_md5(), digest,
                                digest_len, signature, signature_len);
  *result = valid ? 1 : 0;
  return valid ? PKI_SUCCESS : PKI_ERROR_FAILURE;
}

[[nodiscard]] uint32_t privkey_new(const pki_pkcs8key_rec* p8key, pki_privkey_rec** out) {
  if (pki_pkcs8key_check_context(p8key) == 0) return PKI_ERROR_INVALID_OBJECT;
  const KeepCallerErrors errors;
  Owned<EVP_PKEY> pkey(EVP_PKCS82PKEY(p8key->p8_info));
  if (!pkey) return PKI_ERROR_FAILURE;
  if (out == nullptr) return PKI_SUCCESS;
  auto* key = static_cast<pki_privkey_rec*>(zalloc(sizeof(pki_privkey_rec), kSrcKey));
  if (key == nullptr) return PKI_ERROR_NO_MEMORY;
  key->pkey = pkey.release();
  *out = key;
  return PKI_SUCCESS;
}

// pair_digest picks the digest the pair test signs with: none for keys that sign only whole
// messages (Ed25519, Ed448), else SHA-1, or the key's default digest when SHA-1 is refused (a
// restricted RSA-PSS key, for example). Returns false when the key cannot sign at all.
bool pair_digest(EVP_PKEY* pkey, const EVP_MD** md) {
  char name[80] = {};
  if (EVP_PKEY_get_default_digest_name(pkey, name, sizeof(name)) > 0 &&
      std::strcmp(name, "UNDEF") == 0) {
    *md = nullptr;
    return true;
  }
  for (const EVP_MD* candidate : {EVP_sha1(), EVP_get_digestbyname(name)}) {
    if (candidate == nullptr) continue;
    const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, candidate, nullptr, pkey) == 1) {
      *md = candidate;
      return true;
    }
  }
  return false;
}

[[nodiscard]] uint32_t is_pair(const pki_pubkey_rec* pubkey, const pki_privkey_rec* privkey,
                               uint8_t* result) {
  if (!check(pubkey) || privkey == nullptr || privkey->pkey == nullptr) {
    return PKI_ERROR_INVALID_OBJECT;
  }
  const KeepCallerErrors errors;
  const auto* message = reinterpret_cast<const unsigned char*>(kPairMessage);
  const EVP_MD* md = nullptr;
  if (!pair_digest(privkey->pkey, &md)) return PKI_ERROR_FAILURE;

  const int size = EVP_PKEY_get_size(privkey->pkey);
  if (size <= 0) return PKI_ERROR_FAILURE;
  const CryptoBytes signature(
      static_cast<uint8_t*>(alloc(static_cast<std::size_t>(size), kSrcKey)));
  if (!signature) return PKI_ERROR_NO_MEMORY;
  std::size_t signature_len = static_cast<std::size_t>(size);
  {
    const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return PKI_ERROR_NO_MEMORY;
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, privkey->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), signature.get(), &signature_len, message, kPairMessageLen) != 1) {
      return PKI_ERROR_FAILURE;
    }
  }
  // A public key of another algorithm, or one that cannot take this digest, simply does not
  // verify: that is a "no", not a failure.
  const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return PKI_ERROR_NO_MEMORY;
  const bool verified =
      EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pubkey->pkey) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.get(), signature_len, message, kPairMessageLen) == 1;
  if (result != nullptr) *result = verified ? 1 : 0;
  return PKI_SUCCESS;
}

}  // namespace
}  // namespace key
}  // namespace tessra::pki

extern "C" {

uint32_t pki_pubkey_new_by_x509(pki_x509_rec* x509, pki_pubkey_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::key::new_by_x509(x509, out);
}

void pki_pubkey_release(pki_pubkey_rec** key) {
  if (key == nullptr || *key == nullptr) return;
  pki_pubkey_rec* object = *key;
  if (object->key_data != nullptr) CRYPTO_free(object->key_data, tessra::pki::kSrcKey, __LINE__);
  EVP_PKEY_free(object->pkey);
  CRYPTO_free(object, tessra::pki::kSrcKey, __LINE__);
  *key = nullptr;
}

uint32_t pki_pubkey_check_context(const pki_pubkey_rec* key) {
  return tessra::pki::key::check(key) ? 1 : 0;
}

uint32_t pki_pubkey_get_keytype(pki_pubkey_rec* key, uint32_t* type) {
  if (!tessra::pki::key::check(key)) return PKI_ERROR_INVALID_OBJECT;
  if (type != nullptr) *type = key->key_type;
  return PKI_SUCCESS;
}

uint32_t pki_pubkey_get_keydata(pki_pubkey_rec* key, const uint8_t** data, uint32_t* len) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::key::get_keydata(key, data, len);
}

uint32_t pki_pubkey_signature_verify(pki_pubkey_rec* key, const uint8_t* digest,
                                     uint32_t digest_len, uint32_t digest_sha1,
                                     const uint8_t* signature, uint32_t signature_len,
                                     uint8_t* result) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::key::signature_verify(key, digest, digest_len, digest_sha1, signature,
                                            signature_len, result);
}

uint32_t pki_privkey_new_by_pkcs8key(pki_pkcs8key_rec* p8key, pki_privkey_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::key::privkey_new(p8key, out);
}

void pki_privkey_release(pki_privkey_rec** key) {
  if (key == nullptr || *key == nullptr) return;
  // A record without its key is still the caller's record: freed all the same.
  EVP_PKEY_free((*key)->pkey);
  CRYPTO_free(*key, tessra::pki::kSrcKey, __LINE__);
  *key = nullptr;
}

uint32_t pki_pubkey_privkey_is_pair(pki_pubkey_rec* pubkey, pki_privkey_rec* privkey,
                                    uint8_t* result) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::key::is_pair(pubkey, privkey, result);
}

uint32_t pki_x509_verify_by_pubkey(pki_x509_rec* x509, pki_pubkey_rec* key) {
  if (pki_x509_check_context(x509) == 0 || !tessra::pki::key::check(key)) {
    return PKI_ERROR_INVALID_OBJECT;
  }
  return PKI_ERROR_FAILURE;
}

}  // extern "C"
