// SPDX-License-Identifier: Apache-2.0
// PKCS#8 keys: private keys in the clear from PKCS#8 or traditional DER, their encryption into an
// EncryptedPrivateKeyInfo, and the decryption of encrypted keys back to PKCS#8 DER.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "common_internal.h"
#include "pki.h"
#include "pki_internal.h"
#include "pki_pkcs8.h"
#include "qel_debug.h"

// The records as the client on the target sees them.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(pki_pkcs8key_rec) == 12);
static_assert(offsetof(pki_pkcs8key_rec, p8_info) == 0);
static_assert(offsetof(pki_pkcs8key_rec, data) == 4);
static_assert(offsetof(pki_pkcs8key_rec, len) == 8);
#else
static_assert(sizeof(pki_pkcs8key_rec) == 24);
static_assert(offsetof(pki_pkcs8key_rec, p8_info) == 0);
static_assert(offsetof(pki_pkcs8key_rec, data) == 8);
static_assert(offsetof(pki_pkcs8key_rec, len) == 16);
#endif

// A whole pki_data_rec is an encrypted key object (in a certificate object it is only the head).
TESSRA_MAKE_RECORD_DELETER(pki_data_rec, pki_pkcs8enckey_release);

namespace tessra::pki {

namespace pkcs8 {
namespace {

// The scheme every device reads: PKCS#12 PBE with SHA-1 and three-key triple DES in CBC mode.
// A salt length and iteration count of 0 make OpenSSL pick a random salt of PKCS5_SALT_LEN (8)
// bytes and PKCS5_DEFAULT_ITER (2048) rounds.
constexpr int kEncryptNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
static_assert(kEncryptNid == 146);
static_assert(PKCS5_SALT_LEN == 8 && PKCS5_DEFAULT_ITER == 2048);

// The line the encoder check reports, whatever line it sits on here.
constexpr int32_t kEncodeAssertLine = 293;

bool enckey_check(const pki_data_rec* enckey) {
  return enckey != nullptr && enckey->data != nullptr && enckey->len != 0;
}

// password_length gives the length to use for a caller's password: `len` itself, or the text's
// length for -1 (OpenSSL's convention). 0 for no password, an empty one or a length below -1.
std::size_t password_length(const char* password, int32_t len) {
  if (password == nullptr) return 0;
  if (len == -1) return std::strlen(password);
  return len > 0 ? static_cast<std::size_t>(len) : 0;
}

[[nodiscard]] uint32_t key_new(const uint8_t* der, uint32_t len, pki_pkcs8key_rec** out) {
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  const KeepCallerErrors errors;
  const unsigned char* cursor = der;
  Owned<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(len)));
  if (!key) return PKI_ERROR_DECODE;
  if (out == nullptr) return PKI_SUCCESS;

  Owned<pki_pkcs8key_rec> object(
      static_cast<pki_pkcs8key_rec*>(zalloc(sizeof(pki_pkcs8key_rec), kSrcPkcs8)));
  if (!object) return PKI_ERROR_NO_MEMORY;
  object->p8_info = EVP_PKEY2PKCS8(key.get());
  if (object->p8_info == nullptr) return PKI_ERROR_FAILURE;
  const uint32_t copied = copy_out(der, len, &object->data, &object->len, kSrcPkcs8);
  if (copied != PKI_SUCCESS) return copied;
  *out = object.release();
  return PKI_SUCCESS;
}

// ---- Key objects of decoded keys ----
//
// A key object holds the key's traditional DER and its PKCS#8 form, both as OpenSSL encodes the
// key. An RSA key's traditional form, RSAPrivateKey, is also what its PKCS#8 form wraps, so one
// encoding serves both; where the key was just decoded from a PKCS#8 form whose RSAPrivateKey is
// already in exactly the bytes OpenSSL would write, even that encoding is spared (most of its cost
// is in finding the encoder, not in the encoding).

// DerReader walks DER elements and accepts only their shortest forms.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> bytes) : rest_(bytes) {}
  [[nodiscard]] bool empty() const { return rest_.empty(); }

  // element reads one element of `tag` with a definite length in its shortest form, and gives
  // its contents.
  [[nodiscard]] bool element(uint8_t tag, std::span<const uint8_t>* contents) {
    if (rest_.size() < 2 || rest_[0] != tag) return false;
    std::size_t len = rest_[1];
    std::size_t header = 2;
    if ((len & 0x80) != 0) {
      const std::size_t octets = len & 0x7F;
      if (octets == 0 || octets > 3 || rest_.size() < 2 + octets || rest_[2] == 0) return false;
      len = 0;
      for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | rest_[2 + i];
      if (len < 0x80) return false;
      header += octets;
    }
    if (rest_.size() - header < len) return false;
    *contents = rest_.subspan(header, len);
    rest_ = rest_.subspan(header + len);
    return true;
  }

  // unsigned_integer reads an INTEGER that is not negative and has no redundant leading octet.
  [[nodiscard]] bool unsigned_integer(std::span<const uint8_t>* value) {
    if (!element(0x02, value) || value->empty() || ((*value)[0] & 0x80) != 0) return false;
    return value->size() == 1 || (*value)[0] != 0 || ((*value)[1] & 0x80) != 0;
  }

 private:
  std::span<const uint8_t> rest_;
};

// canonical_rsa_key tells whether `der` is a two-prime RSAPrivateKey in DER (version 0, then the
// modulus, both exponents, both primes, both prime exponents and the coefficient, none negative),
// with nothing after it: the bytes OpenSSL's encoder writes for the key those numbers make.
bool canonical_rsa_key(std::span<const uint8_t> der) {
  constexpr uint8_t kSequence = 0x30;
  constexpr int kNumbers = 8;
  DerReader outer(der);
  std::span<const uint8_t> body;
  if (!outer.element(kSequence, &body) || !outer.empty()) return false;
  DerReader fields(body);
  std::span<const uint8_t> value;
  if (!fields.unsigned_integer(&value) || value.size() != 1 || value[0] != 0) return false;
  for (int i = 0; i < kNumbers; ++i) {
    if (!fields.unsigned_integer(&value)) return false;
  }
  return fields.empty();
}

// wrapped_key gives the key structure `info` wraps, and the nid of its algorithm; empty if none.
std::span<const uint8_t> wrapped_key(const PKCS8_PRIV_KEY_INFO* info, int* algorithm_nid) {
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bytes = nullptr;
  int len = 0;
  if (PKCS8_pkey_get0(&algorithm, &bytes, &len, nullptr, info) != 1 || bytes == nullptr ||
      len <= 0) {
    return {};
  }
  *algorithm_nid = OBJ_obj2nid(algorithm);
  return {bytes, static_cast<std::size_t>(len)};
}

// rsa_info makes the PKCS#8 form OpenSSL's encoder makes of an RSA key whose RSAPrivateKey is
// `der`: version 0, rsaEncryption with NULL parameters, no attributes.
[[nodiscard]] MadeRecord<PKCS8_PRIV_KEY_INFO> rsa_info(std::span<const uint8_t> der) {
  Owned<PKCS8_PRIV_KEY_INFO> info(PKCS8_PRIV_KEY_INFO_new());
  if (!info) return {nullptr, PKI_ERROR_NO_MEMORY};
  uint8_t* copy = nullptr;
  const uint32_t copied = copy_out(der.data(), der.size(), &copy, nullptr, kSrcPkcs8);
  if (copied != PKI_SUCCESS) return {nullptr, copied};
  if (PKCS8_pkey_set0(info.get(), OBJ_nid2obj(NID_rsaEncryption), 0, V_ASN1_NULL, nullptr, copy,
                      static_cast<int>(der.size())) != 1) {
    OPENSSL_clear_free(copy, der.size());
    return {nullptr, PKI_ERROR_NO_MEMORY};
  }
  return {std::move(info), PKI_SUCCESS};
}

// traditional_der gives `key` in its traditional form in a new buffer (the caller wipes it);
// `info` is the key's PKCS#8 form as OpenSSL encodes it.
[[nodiscard]] uint32_t traditional_der(const EVP_PKEY* key, const PKCS8_PRIV_KEY_INFO* info,
                                       uint8_t** der, uint32_t* der_len) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    int nid = NID_undef;
    const std::span<const uint8_t> wrapped = wrapped_key(info, &nid);
    if (wrapped.empty()) return PKI_ERROR_DECODE;
    return copy_out(wrapped.data(), wrapped.size(), der, der_len, kSrcPkcs8);
  }
  // Other types differ between the two forms (an EC key's PKCS#8 form leaves out its curve).
  unsigned char* encoded = nullptr;  // one pass: the length query alone costs as much
  const int len = i2d_PrivateKey(key, &encoded);
  if (len <= 0 || encoded == nullptr) {
    OPENSSL_free(encoded);
    return PKI_ERROR_DECODE;
  }
  *der = encoded;
  *der_len = static_cast<uint32_t>(len);
  return PKI_SUCCESS;
}

// key_from_info makes the key object of `key`, just decoded from `source`.
[[nodiscard]] MadeRecord<pki_pkcs8key_rec> key_from_info(const EVP_PKEY* key,
                                                         const PKCS8_PRIV_KEY_INFO* source) {
  Owned<pki_pkcs8key_rec> object(
      static_cast<pki_pkcs8key_rec*>(zalloc(sizeof(pki_pkcs8key_rec), kSrcPkcs8)));
  if (!object) return {nullptr, PKI_ERROR_NO_MEMORY};
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    int nid = NID_undef;
    const std::span<const uint8_t> wrapped = wrapped_key(source, &nid);
    if (nid == NID_rsaEncryption && canonical_rsa_key(wrapped)) {
      MadeRecord<PKCS8_PRIV_KEY_INFO> info = rsa_info(wrapped);
      if (!info) return {nullptr, info.code};
      object->p8_info = info.object.release();
    }
  }
  if (object->p8_info == nullptr) {
    object->p8_info = EVP_PKEY2PKCS8(key);
    if (object->p8_info == nullptr) return {nullptr, PKI_ERROR_FAILURE};
  }
  const uint32_t result = traditional_der(key, object->p8_info, &object->data, &object->len);
  if (result != PKI_SUCCESS) return {nullptr, result};
  return {std::move(object), PKI_SUCCESS};
}

[[nodiscard]] uint32_t get_der(const pki_pkcs8key_rec* key, const uint8_t** der, uint32_t* len) {
  if (pki_pkcs8key_check_context(key) == 0) return PKI_ERROR_INVALID_OBJECT;
  if (len != nullptr) *len = key->len;
  if (der != nullptr) *der = key->data;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t encrypt(const pki_pkcs8key_rec* key, const char* password,
                               int32_t password_len, uint8_t** der, uint32_t* der_len) {
  if (pki_pkcs8key_check_context(key) == 0) return PKI_ERROR_INVALID_OBJECT;
  const std::size_t pass_len = password_length(password, password_len);
  if (pass_len == 0 || pass_len > INT32_MAX) return PKI_ERROR_INVALID_ARG;

  const KeepCallerErrors errors;
  Owned<X509_SIG> sig(PKCS8_encrypt(kEncryptNid, nullptr, password, static_cast<int>(pass_len),
                                    nullptr, 0, 0, key->p8_info));
  if (!sig) return PKI_ERROR_DECODE;
  if (der == nullptr && der_len == nullptr) return PKI_SUCCESS;

  const int n = i2d_X509_SIG(sig.get(), nullptr);
  if (n <= 0) return PKI_ERROR_FAILURE;
  CryptoBytes buffer(static_cast<uint8_t*>(zalloc(static_cast<std::size_t>(n), kSrcPkcs8)));
  if (!buffer) return PKI_ERROR_NO_MEMORY;
  unsigned char* cursor = buffer.get();
  const int written = i2d_X509_SIG(sig.get(), &cursor);
  sys_assert(written == n ? 1 : 0, kSrcPkcs8, kEncodeAssertLine);
  // A second encoding that came out different is not handed out as if it were the key.
  if (written != n) return PKI_ERROR_FAILURE;
  if (der_len != nullptr) *der_len = static_cast<uint32_t>(n);
  if (der != nullptr) *der = buffer.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t enckey_new(const uint8_t* der, uint32_t len, pki_data_rec** out) {
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  if (out == nullptr) return PKI_SUCCESS;
  Owned<pki_data_rec> object(static_cast<pki_data_rec*>(zalloc(sizeof(pki_data_rec), kSrcPkcs8)));
  if (!object) return PKI_ERROR_NO_MEMORY;
  if (!fill_data(*object, der, len)) return PKI_ERROR_NO_MEMORY;
  *out = object.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t enckey_get_der(const pki_data_rec* enckey, const uint8_t** der,
                                      uint32_t* len) {
  if (!enckey_check(enckey)) return PKI_ERROR_INVALID_OBJECT;
  if (len != nullptr) *len = enckey->len;
  if (der != nullptr) *der = enckey->data;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t decrypt(const pki_data_rec* enckey, const char* password,
                               int32_t password_len, uint8_t** der, uint32_t* der_len) {
  if (!enckey_check(enckey)) return PKI_ERROR_INVALID_OBJECT;
  const std::size_t pass_len = password_length(password, password_len);
  if (pass_len == 0 || pass_len > INT32_MAX) return PKI_ERROR_INVALID_ARG;
  if (der == nullptr && der_len == nullptr) return PKI_SUCCESS;

  const KeepCallerErrors errors;
  const unsigned char* cursor = enckey->data;
  Owned<X509_SIG> sig(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(enckey->len)));
  if (!sig) return PKI_ERROR_DECODE;

  Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome> decrypted =
      decrypt_pkcs8(sig.get(), password, static_cast<int>(pass_len));
  sig.reset();
  switch (decrypted.code) {
    case Pkcs8Outcome::kOk:
      break;
    case Pkcs8Outcome::kWrongPassword:
      return PKI_ERROR_WRONG_PASSWORD;
    case Pkcs8Outcome::kNoMemory:
      return PKI_ERROR_NO_MEMORY;
    case Pkcs8Outcome::kUnsupported:
      return PKI_ERROR_DECODE;
  }
  const Owned<PKCS8_PRIV_KEY_INFO> info = std::move(decrypted.object);
  if (!info) return PKI_ERROR_DECODE;

  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return PKI_ERROR_DECODE;
  const std::size_t size = static_cast<std::size_t>(n);
  CryptoBuffer<uint8_t> buffer(static_cast<uint8_t*>(zalloc(size, kSrcPkcs8)), size, Wipe::kYes);
  if (!buffer) return PKI_ERROR_NO_MEMORY;
  unsigned char* write = buffer.get();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &write) != n) return PKI_ERROR_DECODE;
  if (der_len != nullptr) *der_len = static_cast<uint32_t>(n);
  if (der != nullptr) *der = buffer.release();
  return PKI_SUCCESS;
}

}  // namespace
}  // namespace pkcs8

MadeRecord<pki_pkcs8key_rec> make_pkcs8key(const PKCS8_PRIV_KEY_INFO* info) {
  const Owned<EVP_PKEY> key(EVP_PKCS82PKEY(info));
  if (!key) return {nullptr, PKI_ERROR_DECODE};
  return pkcs8::key_from_info(key.get(), info);
}

}  // namespace tessra::pki

extern "C" {

uint32_t pki_pkcs8key_new(pki_context, const uint8_t* der, uint32_t len, pki_pkcs8key_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs8::key_new(der, len, out);
}

uint32_t pki_pkcs8key_check_context(const pki_pkcs8key_rec* key) {
  return key != nullptr && key->p8_info != nullptr && key->data != nullptr && key->len != 0 ? 1 : 0;
}

uint32_t pki_pkcs8key_get_der(pki_pkcs8key_rec* key, const uint8_t** der, uint32_t* len) {
  return tessra::pki::pkcs8::get_der(key, der, len);
}

uint32_t pki_pkcs8key_encrypt(pki_pkcs8key_rec* key, const char* password, int32_t password_len,
                              uint8_t** der, uint32_t* der_len) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs8::encrypt(key, password, password_len, der, der_len);
}

void pki_pkcs8key_release(pki_pkcs8key_rec** key) {
  if (key == nullptr || *key == nullptr) return;
  pki_pkcs8key_rec* object = *key;
  PKCS8_PRIV_KEY_INFO_free(object->p8_info);
  // The bytes are the key in the clear (or a traditional key): wiped before they go back.
  if (object->data != nullptr) OPENSSL_clear_free(object->data, object->len);
  CRYPTO_free(object, tessra::pki::kSrcPkcs8, __LINE__);
  *key = nullptr;
}

uint32_t pki_pkcs8enckey_new(pki_context, const uint8_t* der, uint32_t len, pki_data_rec** out) {
  return tessra::pki::pkcs8::enckey_new(der, len, out);
}

uint32_t pki_pkcs8enckey_get_der(pki_data_rec* enckey, const uint8_t** der, uint32_t* len) {
  return tessra::pki::pkcs8::enckey_get_der(enckey, der, len);
}

uint32_t pki_pkcs8enckey_decrypt(pki_data_rec* enckey, const char* password, int32_t password_len,
                                 uint8_t** der, uint32_t* der_len) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs8::decrypt(enckey, password, password_len, der, der_len);
}

void pki_pkcs8enckey_release(pki_data_rec** enckey) {
  if (enckey == nullptr || *enckey == nullptr) return;
  tessra::pki::release_data(**enckey);
  CRYPTO_free(*enckey, tessra::pki::kSrcPkcs8, __LINE__);
  *enckey = nullptr;
}

}  // extern "C"
