/* SPDX-License-Identifier: Apache-2.0 */
/*
 * PKCS#7 decoding in the PKI toolkit: a DER-encoded PKCS#7 message, its content type, and the
 * certificates of a signed-data message one at a time as certificate objects. Signatures are not
 * verified.
 */
#ifndef PKI_PKCS7_H
#define PKI_PKCS7_H

#include <stdint.h>

#include "pki.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's PKCS#7 message type (PKCS7), named without OpenSSL's headers. */
struct pkcs7_st;

/* A decoded PKCS#7 message; it owns `p7`. Valid when `p7` is non-NULL. */
typedef struct pki_pkcs7dec_rec {
  struct pkcs7_st* p7;
} pki_pkcs7dec_rec;

/* Content-type codes of pki_pkcs7dec_get_content_type. */
#define PKI_PKCS7_DATA 0u
#define PKI_PKCS7_SIGNED 1u
#define PKI_PKCS7_ENCRYPTED 2u
#define PKI_PKCS7_ENVELOPED 3u
#define PKI_PKCS7_SIGNED_AND_ENVELOPED 4u
#define PKI_PKCS7_DIGESTED 5u

/* pki_pkcs7dec_new decodes the `len` DER bytes at `der` (at most PKI_MAX_CONTAINER_LEN) into a
 * new decoder stored in *out (released with pki_pkcs7dec_release). A NULL `out` only tests that
 * the bytes decode. Returns PKI_SUCCESS, PKI_ERROR_INVALID_ARG (no bytes), PKI_ERROR_TOO_LARGE
 * (more than PKI_MAX_CONTAINER_LEN bytes, refused before decoding), PKI_ERROR_NO_MEMORY or
 * PKI_ERROR_DECODE (not PKCS#7). `context` is ignored. */
TESSRA_API uint32_t pki_pkcs7dec_new(pki_context context, const uint8_t* der, uint32_t len,
                                     pki_pkcs7dec_rec** out);

/* pki_pkcs7dec_get_content_type stores the message's PKI_PKCS7_* code in *type when `type` is
 * given. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, or PKI_ERROR_DECODE for a content type
 * outside the table (nothing stored). */
TESSRA_API uint32_t pki_pkcs7dec_get_content_type(pki_pkcs7dec_rec* decoder, uint32_t* type);

/* pki_pkcs7dec_signed_get_cert_count stores the number of certificates of a signed-data message
 * (0 when it carries none) in *count when `count` is given. Returns PKI_SUCCESS, or
 * PKI_ERROR_INVALID_OBJECT for an invalid decoder or a message that is not signed data. */
TESSRA_API uint32_t pki_pkcs7dec_signed_get_cert_count(pki_pkcs7dec_rec* decoder, uint32_t* count);

/* pki_pkcs7dec_signed_get_cert_by_index makes a certificate object from the certificate at
 * `index` (in the order of the message's certificate set) into *out, as pki_x509_new does (a
 * NULL `out` only tests it). The object is independent of the decoder and released with
 * pki_x509_release. Returns PKI_SUCCESS; PKI_ERROR_INVALID_OBJECT for an invalid decoder, a
 * message that is not signed data or one without a certificate set; PKI_ERROR_INVALID_ARG for an
 * index not below the count; PKI_ERROR_NO_MEMORY; PKI_ERROR_FAILURE when the certificate cannot
 * be encoded; or the failure of pki_x509_new. */
TESSRA_API uint32_t pki_pkcs7dec_signed_get_cert_by_index(pki_pkcs7dec_rec* decoder, uint32_t index,
                                                          pki_x509_rec** out);

/* pki_pkcs7dec_release frees *decoder and its message and sets *decoder to NULL; a NULL address
 * or decoder does nothing. */
TESSRA_API void pki_pkcs7dec_release(pki_pkcs7dec_rec** decoder);

TESSRA_END_DECLS

#endif /* PKI_PKCS7_H */
