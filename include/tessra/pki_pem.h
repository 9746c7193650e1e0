/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The PEM codec of the PKI toolkit: one block of a PEM text (RFC 7468) to its label and DER
 * bytes, chosen by position, and DER bytes to one PEM block under any label.
 *
 * Blocks are counted from 0 in text order whatever their label; only blocks of the labels below
 * are handed out. Every buffer handed out belongs to the caller and is released with
 * pki_pem_data_release (or any other name of pki_lib_data_release).
 */
#ifndef PKI_PEM_H
#define PKI_PEM_H

#include <stdint.h>

#include "pki.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* The labels pki_pem_decode_by_index hands out, compared exactly (case-sensitive). */
#define PKI_PEM_LABEL_CERTIFICATE "CERTIFICATE"
#define PKI_PEM_LABEL_X509_CERTIFICATE "X509 CERTIFICATE"
#define PKI_PEM_LABEL_PKCS7 "PKCS7"
#define PKI_PEM_LABEL_TRUSTED_CERTIFICATE "TRUSTED CERTIFICATE"
#define PKI_PEM_LABEL_ANY_PRIVATE_KEY "ANY PRIVATE KEY"
#define PKI_PEM_LABEL_RSA_PRIVATE_KEY "RSA PRIVATE KEY"
#define PKI_PEM_LABEL_DSA_PRIVATE_KEY "DSA PRIVATE KEY"
#define PKI_PEM_LABEL_ENCRYPTED_PRIVATE_KEY "ENCRYPTED PRIVATE KEY"
#define PKI_PEM_LABEL_PRIVATE_KEY "PRIVATE KEY"

/* pki_pem_decode_by_index reads the block at `index` (0 = first) of the `len` bytes of PEM text
 * at `pem` and, for an accepted label, stores its NUL-terminated label in *label, its decoded
 * bytes in *data and their count in *data_len, each when its address is given (what is not asked
 * for is released). Header lines (Proc-Type, DEK-Info) are dropped: the bytes of an encrypted
 * traditional key stay encrypted. The caller releases *label and *data with
 * pki_pem_data_release. Nothing is stored on failure.
 * Returns PKI_SUCCESS; PKI_ERROR_INVALID_ARG (no text); PKI_ERROR_NOT_FOUND (the text has no block
 * at `index`); PKI_ERROR_DECODE (a block up to `index` cannot be read: bad base64, no end line);
 * PKI_ERROR_PEM_TYPE (the block's label is not accepted; "name=<label>" is added to OpenSSL's
 * error queue); PKI_ERROR_NO_MEMORY. `context` is ignored. */
TESSRA_API uint32_t pki_pem_decode_by_index(pki_context context, const uint8_t* pem, uint32_t len,
                                            uint32_t index, char** label, uint8_t** data,
                                            uint32_t* data_len);

/* pki_pem_decode is pki_pem_decode_by_index with index 0. */
TESSRA_API uint32_t pki_pem_decode(pki_context context, const uint8_t* pem, uint32_t len,
                                   char** label, uint8_t** data, uint32_t* data_len);

/* pki_pem_encode writes the `len` bytes at `der` as one PEM block under `label` (any label,
 * NUL-terminated): the begin line, base64 in lines of 64 characters, the end line, each ended by
 * a line feed. Stores the text (not NUL-terminated; the caller's, released with
 * pki_pem_data_release) in *pem and its length in *pem_len, each when its address is given.
 * Returns PKI_SUCCESS; PKI_ERROR_INVALID_ARG (no bytes, no label); PKI_ERROR_FAILURE (the block
 * cannot be written); PKI_ERROR_NO_MEMORY (no buffer for the text; nothing stored). `context` is
 * ignored. */
TESSRA_API uint32_t pki_pem_encode(pki_context context, const char* label, const uint8_t* der,
                                   uint32_t len, uint8_t** pem, uint32_t* pem_len);

TESSRA_END_DECLS

#endif /* PKI_PEM_H */
