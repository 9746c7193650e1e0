// SPDX-License-Identifier: Apache-2.0
// PKCS#12 decoding: the MAC check of a file, and a forward walk over its safes and bags that hands
// keys out as PKCS#8 key objects and certificates as certificate objects.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common_internal.h"
#include "pki.h"
#include "pki_internal.h"
#include "pki_pkcs12.h"
#include "pki_pkcs8.h"

// The record as the client on the target sees it.
static_assert(offsetof(pki_pkcs12dec_rec, safe_index) == 0);
static_assert(offsetof(pki_pkcs12dec_rec, bag_index) == 4);
static_assert(offsetof(pki_pkcs12dec_rec, authsafes) == 8);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(pki_pkcs12dec_rec, bags) == 12);
static_assert(sizeof(pki_pkcs12dec_rec) == 16);
#endif

TESSRA_MAKE_RECORD_DELETER(pki_pkcs12dec_rec, pki_pkcs12dec_release);

namespace tessra::pki {
namespace pkcs12 {
namespace {

bool check_context(const pki_pkcs12dec_rec* decoder) {
  return decoder != nullptr && decoder->authsafes != nullptr && decoder->bags != nullptr;
}

// ---- Passwords ----

// A password as OpenSSL's decryptions take it: `len` bytes at `text`, -1 for all up to the NUL.
struct Password {
  const char* text;
  int len;

  // empty is true for a password of no characters: such a file may have been keyed with an empty
  // password or with none at all, and both are tried.
  bool empty() const { return text == nullptr || len == 0 || (len == -1 && text[0] == '\0'); }
};

// with_password calls `decrypt(text, len)` with the password; for an empty one first with the
// empty text and, when that gives nothing, with no password. Returns what the last call gave.
template <class Decrypt>
auto with_password(const Password& password, Decrypt decrypt) -> decltype(decrypt("", 0)) {
  if (!password.empty()) return decrypt(password.text, password.len);
  if (auto result = decrypt("", 0)) return result;
  return decrypt(nullptr, 0);
}

// mac_matches checks the file's MAC with the NUL-terminated password; an empty one matches a MAC
// keyed with an empty password or with none.
bool mac_matches(PKCS12* p12, const char* password) {
  if (password[0] != '\0') return PKCS12_verify_mac(p12, password, -1) == 1;
  return PKCS12_verify_mac(p12, "", -1) == 1 || PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// ---- Decoding ----

// decode reads one PKCS#12 file from `len` bytes at `der`; nullptr when they are not one.
[[nodiscard]] Owned<PKCS12> decode(const uint8_t* der, uint32_t len) {
  Owned<BIO> bio = mem_bio(der, len);
  if (!bio) return nullptr;
  return Owned<PKCS12>(d2i_PKCS12_bio(bio.get(), nullptr));
}

using Bags = Owned<STACK_OF(PKCS12_SAFEBAG)>;

// open_safe returns the bags of `safe`, decrypting an encrypted one with `password`; nothing for
// a safe of another content type or one that cannot be decoded or decrypted.
[[nodiscard]] Bags open_safe(PKCS7* safe, const Password& password) {
  if (safe == nullptr) return nullptr;
  switch (OBJ_obj2nid(safe->type)) {
    case NID_pkcs7_data:
      return Bags(PKCS12_unpack_p7data(safe));
    case NID_pkcs7_encrypted: {
      // Safes of older tools (RC2, RC4) need the legacy provider, for this decryption only.
      // PKCS12_unpack_p7encdata does not say why it failed, so any failure with the default
      // provider is taken for a scheme it cannot set up: a wrong password fails both attempts.
      return with_legacy_fallback(
          [safe, &password] {
            return with_password(password, [safe](const char* text, int len) {
              return Bags(PKCS12_unpack_p7encdata(safe, text, len));
            });
          },
          [](const Bags& bags) { return bags == nullptr; });
    }
    default:
      return nullptr;
  }
}

// ---- Handing out objects ----

// A key bag hands out a PKCS#8 key object of its key, whose DER is the key's traditional form
// (for an RSA key the RSAPrivateKey structure).
[[nodiscard]] MadeRecord<pki_pkcs8key_rec> key_bag(const PKCS12_SAFEBAG* bag) {
  const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
  if (info == nullptr) return {nullptr, PKI_ERROR_DECODE};
  return make_pkcs8key(info);
}

// The key is decrypted as the PKCS#8 family decrypts its keys (the legacy provider only for an
// old scheme; the plaintext wiped). Any failure, a wrong password included, is undecodable.
[[nodiscard]] MadeRecord<pki_pkcs8key_rec> shrouded_key_bag(const PKCS12_SAFEBAG* bag,
                                                            const Password& password) {
  const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (sig == nullptr) return {nullptr, PKI_ERROR_DECODE};
  const Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome> info = with_password(
      password, [sig](const char* text, int len) { return decrypt_pkcs8(sig, text, len); });
  if (!info) {
    return {nullptr, info.code == Pkcs8Outcome::kNoMemory ? PKI_ERROR_NO_MEMORY : PKI_ERROR_DECODE};
  }
  return make_pkcs8key(info.object.get());
}

[[nodiscard]] MadeRecord<pki_x509_rec> cert_bag(const PKCS12_SAFEBAG* bag) {
  if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return {nullptr, PKI_ERROR_DECODE};
  Owned<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
  if (!cert) return {nullptr, PKI_ERROR_DECODE};
  CryptoBytes der;
  uint32_t der_len = 0;
  if (const uint32_t encoded = encode_x509(cert.get(), kSrcPkcs12, &der, &der_len);
      encoded != PKI_SUCCESS) {
    return {nullptr, encoded == PKI_ERROR_NO_MEMORY ? PKI_ERROR_NO_MEMORY : PKI_ERROR_DECODE};
  }
  // The certificate decoded from the bag is the object's: no second decoding of its DER.
  return adopt_x509(std::move(cert), der.get(), der_len);
}

// hand_out gives the caller the object of `made` (PKI_SUCCESS) or says why there is none.
template <class T>
[[nodiscard]] uint32_t hand_out(MadeRecord<T> made, void** object) {
  if (!made) return made.code;
  *object = made.object.release();
  return PKI_SUCCESS;
}

// ---- The interface ----

[[nodiscard]] uint32_t is_passenc(const uint8_t* der, uint32_t len, uint32_t* passenc) {
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  if (len > PKI_MAX_CONTAINER_LEN) return PKI_ERROR_TOO_LARGE;
  if (passenc == nullptr) return PKI_SUCCESS;
  const Owned<PKCS12> p12 = decode(der, len);
  if (!p12) return PKI_ERROR_DECODE;
  *passenc = PKCS12_mac_present(p12.get()) == 1 ? 1 : 0;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t begin(const uint8_t* der, uint32_t len, const char* password,
                             int32_t password_len, pki_pkcs12dec_rec** out) {
  if (der == nullptr || len == 0 || password == nullptr || password_len < -1) {
    return PKI_ERROR_INVALID_ARG;
  }
  if (len > PKI_MAX_CONTAINER_LEN) return PKI_ERROR_TOO_LARGE;
  if (out == nullptr) return PKI_SUCCESS;
  Owned<pki_pkcs12dec_rec> decoder(
      static_cast<pki_pkcs12dec_rec*>(zalloc(sizeof(pki_pkcs12dec_rec), kSrcPkcs12)));
  if (!decoder) return PKI_ERROR_NO_MEMORY;
  const Owned<PKCS12> p12 = decode(der, len);
  if (!p12) return PKI_ERROR_FAILURE;
  // Files without password integrity are not accepted.
  if (PKCS12_mac_present(p12.get()) != 1) return PKI_ERROR_DECODE;
  if (!mac_matches(p12.get(), password)) return PKI_ERROR_WRONG_PASSWORD;
  decoder->authsafes = PKCS12_unpack_authsafes(p12.get());
  if (decoder->authsafes == nullptr || sk_PKCS7_num(decoder->authsafes) <= 0) {
    return PKI_ERROR_DECODE;
  }
  decoder->bags =
      open_safe(sk_PKCS7_value(decoder->authsafes, 0), Password{password, password_len}).release();
  if (decoder->bags == nullptr) return PKI_ERROR_DECODE;
  *out = decoder.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_bag(pki_pkcs12dec_rec* decoder, const char* password,
                               int32_t password_len, uint32_t* type, void** object) {
  if (!check_context(decoder)) return PKI_ERROR_INVALID_OBJECT;
  if (type == nullptr || object == nullptr || password_len < -1) return PKI_ERROR_INVALID_ARG;
  const Password pass{password, password_len};
  const auto safes = static_cast<uint32_t>(sk_PKCS7_num(decoder->authsafes));
  if (decoder->safe_index >= safes) return PKI_ERROR_NOT_FOUND;

  if (decoder->bag_index == static_cast<uint32_t>(sk_PKCS12_SAFEBAG_num(decoder->bags))) {
    if (decoder->safe_index + 1 >= safes) {
      *object = nullptr;
      *type = PKI_PKCS12_BAG_END;
      return PKI_SUCCESS;
    }
    ++decoder->safe_index;
    // One safe's bags at a time: those of the safe done with go before the next safe is opened.
    Bags done(std::exchange(decoder->bags, nullptr));
    done.reset();
    decoder->bags =
        open_safe(sk_PKCS7_value(decoder->authsafes, static_cast<int>(decoder->safe_index)), pass)
            .release();
    decoder->bag_index = 0;
    if (decoder->bags == nullptr) return PKI_ERROR_DECODE;
  }
  // A safe without bags: said once, and the next call moves on.
  if (decoder->bag_index >= static_cast<uint32_t>(sk_PKCS12_SAFEBAG_num(decoder->bags))) {
    return PKI_ERROR_FAILURE;
  }

  const PKCS12_SAFEBAG* bag =
      sk_PKCS12_SAFEBAG_value(decoder->bags, static_cast<int>(decoder->bag_index));
  if (bag == nullptr) return PKI_ERROR_DECODE;
  void* made = nullptr;
  uint32_t bag_type = 0;
  uint32_t result = PKI_SUCCESS;
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
      bag_type = PKI_PKCS12_BAG_KEY;
      result = hand_out(key_bag(bag), &made);
      break;
    case NID_pkcs8ShroudedKeyBag:
      bag_type = PKI_PKCS12_BAG_SHROUDED_KEY;
      result = hand_out(shrouded_key_bag(bag, pass), &made);
      break;
    case NID_certBag:
      bag_type = PKI_PKCS12_BAG_CERT;
      result = hand_out(cert_bag(bag), &made);
      break;
    case NID_crlBag:
      bag_type = PKI_PKCS12_BAG_CRL;
      break;
    case NID_safeContentsBag:
      bag_type = PKI_PKCS12_BAG_SAFE_CONTENTS;
      break;
    default:  // secret bags and anything else
      return PKI_ERROR_DECODE;
  }
  if (result != PKI_SUCCESS) return result;
  *object = made;
  *type = bag_type;
  ++decoder->bag_index;
  return PKI_SUCCESS;
}

}  // namespace
}  // namespace pkcs12
}  // namespace tessra::pki

extern "C" {

uint32_t pki_pkcs12dec_is_passenc(pki_context, const uint8_t* der, uint32_t len,
                                  uint32_t* passenc) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs12::is_passenc(der, len, passenc);
}

uint32_t pki_pkcs12dec_begin(pki_context, const uint8_t* der, uint32_t len, const char* password,
                             int32_t password_len, pki_pkcs12dec_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs12::begin(der, len, password, password_len, out);
}

uint32_t pki_pkcs12dec_get_bag(pki_pkcs12dec_rec* decoder, const char* password,
                               int32_t password_len, uint32_t* type, void** object) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs12::get_bag(decoder, password, password_len, type, object);
}

void pki_pkcs12dec_release(pki_pkcs12dec_rec** decoder) {
  if (decoder == nullptr || *decoder == nullptr) return;
  // The record's stacks, owned here for their release.
  const tessra::Owned<STACK_OF(PKCS7)> authsafes((*decoder)->authsafes);
  const tessra::Owned<STACK_OF(PKCS12_SAFEBAG)> bags((*decoder)->bags);
  CRYPTO_free(*decoder, tessra::pki::kSrcPkcs12, __LINE__);
  *decoder = nullptr;
}

}  // extern "C"
