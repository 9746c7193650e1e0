// SPDX-License-Identifier: Apache-2.0
// PKCS#7 messages: pki_pkcs7dec_new, the content type, the certificate count and every
// certificate by index, checked against OpenSSL's reading of the same message.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_pkcs7.h"

using namespace tessra::fuzz;

namespace {

// The documented code of a content type, or -1 for one outside the table.
long type_code(const PKCS7* p7) {
  // OBJ_obj2nid gives NID_undef for an OID it does not know, so an unknown type falls to the
  // default like any known one that is not listed.
  switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_data:
      return PKI_PKCS7_DATA;
    case NID_pkcs7_signed:
      return PKI_PKCS7_SIGNED;
    case NID_pkcs7_encrypted:
      return PKI_PKCS7_ENCRYPTED;
    case NID_pkcs7_enveloped:
      return PKI_PKCS7_ENVELOPED;
    case NID_pkcs7_signedAndEnveloped:
      return PKI_PKCS7_SIGNED_AND_ENVELOPED;
    case NID_pkcs7_digest:
      return PKI_PKCS7_DIGESTED;
    default:
      return -1;
  }
}

// Requires that both readings succeeded and that code came from type_code(p7). The certificates
// are borrowed from p7, so p7 must outlive the call.
void check_certificates(pki_pkcs7dec_rec* decoder, const PKCS7* p7, long code) {
  // 0xFFFF is a marker: a refused call must leave it in place, which shows that the output is not
  // written on failure.
  uint32_t count = 0xFFFF;
  const uint32_t counted = pki_pkcs7dec_signed_get_cert_count(decoder, &count);
  pki_x509_rec* x = nullptr;
  if (code != PKI_PKCS7_SIGNED) {
    FUZZ_CHECK(counted == PKI_ERROR_INVALID_OBJECT && count == 0xFFFF);
    FUZZ_CHECK(pki_pkcs7dec_signed_get_cert_by_index(decoder, 0, &x) == PKI_ERROR_INVALID_OBJECT);
    return;
  }
  // d is a union, so d.sign may be read only because every type but signed has returned above.
  const PKCS7_SIGNED* sign = p7->d.sign;
  const STACK_OF(X509)* certs = sign != nullptr ? sign->cert : nullptr;
  const int want = certs != nullptr ? sk_X509_num(certs) : 0;
  FUZZ_CHECK(counted == PKI_SUCCESS && count == static_cast<uint32_t>(want));
  FUZZ_CHECK(pki_pkcs7dec_signed_get_cert_count(decoder, nullptr) == PKI_SUCCESS);
  // An absent certificate field and an index past the end fail differently: here index 0 gives
  // PKI_ERROR_INVALID_OBJECT, while index == count below gives PKI_ERROR_INVALID_ARG.
  if (certs == nullptr) {
    FUZZ_CHECK(pki_pkcs7dec_signed_get_cert_by_index(decoder, 0, &x) == PKI_ERROR_INVALID_OBJECT);
    return;
  }
  // The cap bounds the work per input. With 20 certificates, indexes 0 to 15 are compared and the
  // check after the loop still asks for index 20.
  for (uint32_t i = 0; i < count && i < 16; ++i) {
    x = nullptr;
    const uint32_t r = pki_pkcs7dec_signed_get_cert_by_index(decoder, i, &x);
    if (r == PKI_ERROR_NO_MEMORY) continue;
    // The object is made from the certificate's own DER, so it holds exactly those bytes.
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free at the end of
    // each pass.
    const int der_len = i2d_X509(sk_X509_value(certs, static_cast<int>(i)), &der);
    if (der_len <= 0) {
      FUZZ_CHECK(r != PKI_SUCCESS);
    } else if (r == PKI_SUCCESS) {
      const uint8_t* got = nullptr;
      uint32_t got_len = 0;
      FUZZ_CHECK(x != nullptr && pki_x509_get_der(x, &got, &got_len) == PKI_SUCCESS);
      // The lengths are compared first, so memcmp never reads past der.
      FUZZ_CHECK(got_len == static_cast<uint32_t>(der_len) && std::memcmp(got, der, got_len) == 0);
      FUZZ_CHECK(pki_pkcs7dec_signed_get_cert_by_index(decoder, i, nullptr) == PKI_SUCCESS);
    } else {
      FUZZ_CHECK(r == PKI_ERROR_DECODE && x == nullptr);
    }
    OPENSSL_free(der);
    pki_x509_release(&x);
  }
  FUZZ_CHECK(pki_pkcs7dec_signed_get_cert_by_index(decoder, count, &x) == PKI_ERROR_INVALID_ARG);
  FUZZ_CHECK(x == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  // Sizes between the limit and twice the limit are let through so that the PKI_ERROR_TOO_LARGE
  // check below is reached.
  if (size > 2 * PKI_MAX_CONTAINER_LEN) return 0;
  const auto len = static_cast<uint32_t>(size);
  pki_pkcs7dec_rec* decoder = nullptr;
  const uint32_t made = pki_pkcs7dec_new(nullptr, data, len, &decoder);
  if (size == 0) {
    FUZZ_CHECK(made == PKI_ERROR_INVALID_ARG && decoder == nullptr);
    return 0;
  }
  if (size > PKI_MAX_CONTAINER_LEN) {
    FUZZ_CHECK(made == PKI_ERROR_TOO_LARGE && decoder == nullptr);
    return 0;
  }
  // The BIO reads data in place, and the parsed PKCS7 keeps its own copies, so the BIO can go
  // before reference is used.
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  PKCS7* reference = d2i_PKCS7_bio(bio, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  FUZZ_CHECK(pki_pkcs7dec_new(nullptr, data, len, nullptr) == made);
  if (made == PKI_ERROR_NO_MEMORY) {
    PKCS7_free(reference);
    return 0;
  }
  // Both parsers must agree, so on the failure path below reference is null and there is nothing
  // to free.
  FUZZ_CHECK((made == PKI_SUCCESS) == (reference != nullptr));
  if (made != PKI_SUCCESS) {
    FUZZ_CHECK(made == PKI_ERROR_DECODE && decoder == nullptr);
    return 0;
  }
  FUZZ_CHECK(decoder != nullptr && decoder->p7 != nullptr);
  const long code = type_code(reference);
  uint32_t type = 0xFFFF;
  const uint32_t typed = pki_pkcs7dec_get_content_type(decoder, &type);
  if (code < 0) {
    FUZZ_CHECK(typed == PKI_ERROR_DECODE && type == 0xFFFF);
  } else {
    FUZZ_CHECK(typed == PKI_SUCCESS && type == static_cast<uint32_t>(code));
  }
  FUZZ_CHECK(pki_pkcs7dec_get_content_type(decoder, nullptr) == PKI_SUCCESS);
  check_certificates(decoder, reference, code);
  // Freed only now because check_certificates reads the certificates inside it.
  PKCS7_free(reference);
  pki_pkcs7dec_release(&decoder);
  FUZZ_CHECK(decoder == nullptr);
  ERR_clear_error();
  return 0;
}
