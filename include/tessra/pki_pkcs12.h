/* SPDX-License-Identifier: Apache-2.0 */
/*
 * PKCS#12 decoding in the PKI toolkit: a password-protected PKCS#12 file (at most
 * PKI_MAX_CONTAINER_LEN bytes of DER), its integrity checked with the password, and its bags one
 * at a time: private keys as PKCS#8 key objects (pki_pkcs8.h), certificates as certificate
 * objects (pki.h).
 *
 * The password always comes from the caller and is never stored or logged: every call that may
 * decrypt takes it again. The integrity check takes it as a NUL-terminated text, the decryptions
 * with its given length (-1: up to its NUL). An empty password opens files whose MAC and
 * encryption were keyed with an empty password or with none at all; producers write both forms.
 * Errors that the caller had queued on OpenSSL's error queue are left there.
 *
 * Use: pki_pkcs12dec_begin, then pki_pkcs12dec_get_bag until it reports PKI_PKCS12_BAG_END, then
 * pki_pkcs12dec_release. Bags come in the order of the file: its safes in sequence, the bags of
 * each safe in order.
 */
#ifndef PKI_PKCS12_H
#define PKI_PKCS12_H

#include <stdint.h>

#include "pki.h"
#include "pki_pkcs8.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's stacks of PKCS7 and of PKCS12_SAFEBAG (STACK_OF(PKCS7), STACK_OF(PKCS12_SAFEBAG)),
 * named without OpenSSL's headers. */
struct stack_st_PKCS7;
struct stack_st_PKCS12_SAFEBAG;

/* The decoder. `safe_index` is the current authenticated safe (from 0), `bag_index` the next bag
 * of that safe to hand out; `authsafes` holds the file's authenticated safes and `bags` the bags
 * of the current safe, both owned. Valid when `authsafes` and `bags` are non-NULL. */
typedef struct pki_pkcs12dec_rec {
  uint32_t safe_index;
  uint32_t bag_index;
  struct stack_st_PKCS7* authsafes;
  struct stack_st_PKCS12_SAFEBAG* bags;
} pki_pkcs12dec_rec;

/* Bag types of pki_pkcs12dec_get_bag (5 is never given). */
#define PKI_PKCS12_BAG_KEY 0u          /* key bag: a PKCS#8 key object */
#define PKI_PKCS12_BAG_SHROUDED_KEY 1u /* PKCS#8 shrouded key bag: a PKCS#8 key object */
#define PKI_PKCS12_BAG_CERT 2u         /* certificate bag with an X.509 certificate: pki_x509_rec */
#define PKI_PKCS12_BAG_CRL 3u          /* CRL bag: no object */
#define PKI_PKCS12_BAG_SAFE_CONTENTS 4u /* safe-contents bag: no object (not walked into) */
#define PKI_PKCS12_BAG_END 6u           /* no further bag: the walk is complete; no object */

/* pki_pkcs12dec_is_passenc stores in *passenc 1 when the `len` DER bytes at `der` are a PKCS#12
 * file with a MAC (password integrity), 0 when they are one without. A NULL `passenc` returns
 * PKI_SUCCESS without decoding. Returns PKI_SUCCESS, PKI_ERROR_INVALID_ARG (no bytes),
 * PKI_ERROR_TOO_LARGE (more than PKI_MAX_CONTAINER_LEN bytes, refused before decoding) or
 * PKI_ERROR_DECODE (not PKCS#12). `context` is ignored. */
TESSRA_API uint32_t pki_pkcs12dec_is_passenc(pki_context context, const uint8_t* der, uint32_t len,
                                             uint32_t* passenc);

/* pki_pkcs12dec_begin decodes the `len` DER bytes at `der`, checks the file's MAC with the
 * NUL-terminated `password`, opens its first safe (decrypting it with `password_len` bytes of
 * the password, -1 for all up to the NUL) and stores a new decoder in *out (released with
 * pki_pkcs12dec_release). A NULL `out` returns PKI_SUCCESS without decoding.
 * Returns PKI_SUCCESS; PKI_ERROR_INVALID_ARG (no bytes, a NULL password or a `password_len` below
 * -1); PKI_ERROR_TOO_LARGE (more than PKI_MAX_CONTAINER_LEN bytes, refused before decoding);
 * PKI_ERROR_NO_MEMORY; PKI_ERROR_FAILURE (not PKCS#12); PKI_ERROR_WRONG_PASSWORD (the MAC does
 * not match the password); PKI_ERROR_DECODE (no MAC, no safes, or the first safe cannot be
 * opened). On failure nothing is kept and *out is untouched. `context` is ignored. */
TESSRA_API uint32_t pki_pkcs12dec_begin(pki_context context, const uint8_t* der, uint32_t len,
                                        const char* password, int32_t password_len,
                                        pki_pkcs12dec_rec** out);

/* pki_pkcs12dec_get_bag hands out the next bag: its PKI_PKCS12_BAG_* type in *type and its object
 * in *object (the caller's: a pki_pkcs8key_rec released with pki_pkcs8key_release for the key
 * types, a pki_x509_rec released with pki_x509_release for PKI_PKCS12_BAG_CERT, NULL for the
 * others). When the current safe is done it opens the next one, decrypting it with the
 * `password_len` bytes of `password` (-1: up to its NUL; a NULL password counts as empty); a
 * shrouded key bag is decrypted the same way. After the last bag every call gives
 * PKI_PKCS12_BAG_END with NULL.
 * Returns PKI_SUCCESS; PKI_ERROR_INVALID_OBJECT (an invalid decoder, such as one whose next safe
 * could not be opened); PKI_ERROR_INVALID_ARG (`type` or `object` NULL, a `password_len` below
 * -1); PKI_ERROR_FAILURE once for a safe without bags that follows another safe (the next call
 * goes on with the safe after it; an empty first safe is passed at once); PKI_ERROR_NOT_FOUND for
 * a decoder whose safe index lies past its safes; PKI_ERROR_DECODE (a secret bag or any other
 * unsupported bag, a certificate that is not X.509, a key or certificate that does not decode, a
 * shrouded key that does not decrypt, or a next safe that cannot be opened, after which the
 * decoder is invalid); or the failure of pki_pkcs8key_new or pki_x509_new (PKI_ERROR_NO_MEMORY
 * among them). A failed call stores nothing and does not move on within its safe: the next call
 * tries the same bag. */
TESSRA_API uint32_t pki_pkcs12dec_get_bag(pki_pkcs12dec_rec* decoder, const char* password,
                                          int32_t password_len, uint32_t* type, void** object);

/* pki_pkcs12dec_release frees *decoder, its safes and bags and sets *decoder to NULL; a NULL
 * address or decoder does nothing. */
TESSRA_API void pki_pkcs12dec_release(pki_pkcs12dec_rec** decoder);

TESSRA_END_DECLS

#endif /* PKI_PKCS12_H */
