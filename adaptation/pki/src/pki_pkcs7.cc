// SPDX-License-Identifier: Apache-2.0
// PKCS#7 decoding: the content type of a DER message and the certificates of signed data.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "pki.h"
#include "pki_internal.h"
#include "pki_pkcs7.h"

// The record as the client on the target sees it.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(pki_pkcs7dec_rec) == 4);
static_assert(offsetof(pki_pkcs7dec_rec, p7) == 0);
#endif

// The decoder's owner, for the constructor's early returns.
TESSRA_MAKE_RECORD_DELETER(pki_pkcs7dec_rec, pki_pkcs7dec_release);

namespace tessra::pki {

namespace pkcs7 {
namespace {

struct ContentType {
  int nid;
  uint32_t code;
};

constexpr std::array<ContentType, 6> kContentTypes = {{
    {NID_pkcs7_data, PKI_PKCS7_DATA},
    {NID_pkcs7_signed, PKI_PKCS7_SIGNED},
    {NID_pkcs7_encrypted, PKI_PKCS7_ENCRYPTED},
    {NID_pkcs7_enveloped, PKI_PKCS7_ENVELOPED},
    {NID_pkcs7_signedAndEnveloped, PKI_PKCS7_SIGNED_AND_ENVELOPED},
    {NID_pkcs7_digest, PKI_PKCS7_DIGESTED},
}};
static_assert(kContentTypes.size() == 6);

bool check_context(const pki_pkcs7dec_rec* decoder) {
  return decoder != nullptr && decoder->p7 != nullptr;
}

// content_type stores the code of the message's content type; false for a type outside the
// table.
[[nodiscard]] bool content_type(const PKCS7* p7, uint32_t& code) {
  const int nid = OBJ_obj2nid(p7->type);
  for (const ContentType& entry : kContentTypes) {
    if (entry.nid == nid) {
      code = entry.code;
      return true;
    }
  }
  return false;
}

// signed_certs checks that the decoder holds signed data and stores its certificate set, nullptr
// when the message carries none. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT.
[[nodiscard]] uint32_t signed_certs(const pki_pkcs7dec_rec* decoder, STACK_OF(X509) * &certs) {
  uint32_t code = 0;
  if (!check_context(decoder) || !content_type(decoder->p7, code) || code != PKI_PKCS7_SIGNED) {
    return PKI_ERROR_INVALID_OBJECT;
  }
  // The signed content is optional in the encoding: a bare signed-data type decodes without it.
  const PKCS7_SIGNED* sign = decoder->p7->d.sign;
  certs = sign != nullptr ? sign->cert : nullptr;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t decoder_new(const uint8_t* der, uint32_t len, pki_pkcs7dec_rec** out) {
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  if (len > PKI_MAX_CONTAINER_LEN) return PKI_ERROR_TOO_LARGE;
  Owned<pki_pkcs7dec_rec> decoder(
      static_cast<pki_pkcs7dec_rec*>(zalloc(sizeof(pki_pkcs7dec_rec), kSrcPkcs7)));
  if (!decoder) return PKI_ERROR_NO_MEMORY;
  Owned<BIO> bio = mem_bio(der, len);
  if (!bio) return PKI_ERROR_NO_MEMORY;
  decoder->p7 = d2i_PKCS7_bio(bio.get(), nullptr);
  if (decoder->p7 == nullptr) return PKI_ERROR_DECODE;
  if (out != nullptr) *out = decoder.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_content_type(const pki_pkcs7dec_rec* decoder, uint32_t* type) {
  if (!check_context(decoder)) return PKI_ERROR_INVALID_OBJECT;
  if (type == nullptr) return PKI_SUCCESS;
  uint32_t code = 0;
  if (!content_type(decoder->p7, code)) return PKI_ERROR_DECODE;
  *type = code;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_cert_count(const pki_pkcs7dec_rec* decoder, uint32_t* count) {
  STACK_OF(X509)* certs = nullptr;
  if (const uint32_t result = signed_certs(decoder, certs); result != PKI_SUCCESS) return result;
  if (count != nullptr) *count = certs != nullptr ? static_cast<uint32_t>(sk_X509_num(certs)) : 0;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_cert_by_index(const pki_pkcs7dec_rec* decoder, uint32_t index,
                                         pki_x509_rec** out) {
  STACK_OF(X509)* certs = nullptr;
  if (const uint32_t result = signed_certs(decoder, certs); result != PKI_SUCCESS) return result;
  if (certs == nullptr) return PKI_ERROR_INVALID_OBJECT;
  if (index >= static_cast<uint32_t>(sk_X509_num(certs))) return PKI_ERROR_INVALID_ARG;

  // The object gets its own DER so that it outlives the decoder.
  CryptoBytes der;
  uint32_t der_len = 0;
  const uint32_t encoded =
      encode_x509(sk_X509_value(certs, static_cast<int>(index)), kSrcPkcs7, &der, &der_len);
  if (encoded != PKI_SUCCESS) return encoded;
  return pki_x509_new(nullptr, der.get(), der_len, out);
}

}  // namespace
}  // namespace pkcs7
}  // namespace tessra::pki

extern "C" {

uint32_t pki_pkcs7dec_new(pki_context, const uint8_t* der, uint32_t len, pki_pkcs7dec_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs7::decoder_new(der, len, out);
}

uint32_t pki_pkcs7dec_get_content_type(pki_pkcs7dec_rec* decoder, uint32_t* type) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs7::get_content_type(decoder, type);
}

uint32_t pki_pkcs7dec_signed_get_cert_count(pki_pkcs7dec_rec* decoder, uint32_t* count) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs7::get_cert_count(decoder, count);
}

uint32_t pki_pkcs7dec_signed_get_cert_by_index(pki_pkcs7dec_rec* decoder, uint32_t index,
                                               pki_x509_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::pkcs7::get_cert_by_index(decoder, index, out);
}

void pki_pkcs7dec_release(pki_pkcs7dec_rec** decoder) {
  if (decoder == nullptr || *decoder == nullptr) return;
  PKCS7_free((*decoder)->p7);
  CRYPTO_free(*decoder, tessra::pki::kSrcPkcs7, __LINE__);
  *decoder = nullptr;
}

}  // extern "C"
