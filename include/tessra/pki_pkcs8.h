/* SPDX-License-Identifier: Apache-2.0 */
/*
 * PKCS#8 keys in the PKI toolkit: a private key in the clear (a PKCS#8 key object made from
 * unencrypted PKCS#8 or traditional RSA, DSA or EC private-key DER) and a password-encrypted key
 * (an encrypted PKCS#8 key object holding the DER of an EncryptedPrivateKeyInfo).
 *
 * Keys are encrypted with the PKCS#12 password-based scheme over SHA-1 and three-key triple DES
 * (a random 8-byte salt, 2048 iterations), which other devices read. Decryption takes PKCS#5 v2
 * (PBKDF2 with AES or triple DES) and every PKCS#12 scheme, the old RC2 and RC4 ones included.
 * Buffers handed out by pki_pkcs8key_encrypt and pki_pkcs8enckey_decrypt belong to the caller and
 * are released with pki_pkcs8key_data_release (a name of pki_lib_data_release); decrypted key
 * bytes are secret, so callers should clear them before releasing them.
 */
#ifndef PKI_PKCS8_H
#define PKI_PKCS8_H

#include <stdint.h>

#include "pki.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's PKCS#8 key type (PKCS8_PRIV_KEY_INFO), named without OpenSSL's headers. */
struct pkcs8_priv_key_info_st;

/* A private key in the clear. `p8_info` is the key as OpenSSL's PKCS8_PRIV_KEY_INFO, `data` a copy
 * of the DER bytes the object was made from, unchanged, and `len` their count; the object owns
 * both. Valid when `p8_info` and `data` are non-NULL and `len` is not 0. */
typedef struct pki_pkcs8key_rec {
  struct pkcs8_priv_key_info_st* p8_info;
  uint8_t* data;
  uint32_t len;
} pki_pkcs8key_rec;

/* The encrypted PKCS#8 key object is a pki_data_rec: `data` holds the object's own copy of the
 * encrypted key's DER and `len` its length. Valid when `data` is non-NULL and `len` is not 0. The
 * bytes are examined only when they are decrypted. */

/* pki_pkcs8key_new decodes the `len` bytes at `der`, an unencrypted PKCS#8 PrivateKeyInfo or a
 * traditional RSA, DSA or EC private key, into a new key object stored in *out (released with
 * pki_pkcs8key_release). A NULL `out` only tests that the bytes decode.
 * Returns PKI_SUCCESS, PKI_ERROR_INVALID_ARG (no bytes), PKI_ERROR_DECODE (not a private key),
 * PKI_ERROR_FAILURE (the key has no PKCS#8 form) or PKI_ERROR_NO_MEMORY; *out is written only on
 * success. `context` is ignored. */
TESSRA_API uint32_t pki_pkcs8key_new(pki_context context, const uint8_t* der, uint32_t len,
                                     pki_pkcs8key_rec** out);

/* pki_pkcs8key_check_context returns 1 when `key` is a valid key object, else 0. */
TESSRA_API uint32_t pki_pkcs8key_check_context(const pki_pkcs8key_rec* key);

/* pki_pkcs8key_get_der stores the bytes the object was made from (borrowed; for a traditional key
 * they are not PKCS#8) in *der and their count in *len, each when its address is given. Returns
 * PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_pkcs8key_get_der(pki_pkcs8key_rec* key, const uint8_t** der, uint32_t* len);

/* pki_pkcs8key_encrypt encrypts the key with the `password_len` bytes at `password` (PKCS#12 PBE,
 * SHA-1 and three-key triple DES in CBC mode, a random 8-byte salt, 2048 iterations) and stores
 * the DER of the EncryptedPrivateKeyInfo (the caller's, released with pki_pkcs8key_data_release)
 * in *der and its length in *der_len, each when its address is given; with neither, the key is
 * encrypted and the result dropped. Nothing is stored on failure.
 * A `password_len` of -1 takes `password` as a NUL-terminated text, as OpenSSL does.
 * Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (no password, an empty one,
 * or a length below -1), PKI_ERROR_DECODE (the encryption failed), PKI_ERROR_FAILURE (the result
 * cannot be encoded) or PKI_ERROR_NO_MEMORY. */
TESSRA_API uint32_t pki_pkcs8key_encrypt(pki_pkcs8key_rec* key, const char* password,
                                         int32_t password_len, uint8_t** der, uint32_t* der_len);

/* pki_pkcs8key_release frees *key and what it owns (the key bytes are cleared first) and sets
 * *key to NULL; a NULL address or object does nothing. */
TESSRA_API void pki_pkcs8key_release(pki_pkcs8key_rec** key);

/* pki_pkcs8enckey_new copies the `len` bytes at `der` into a new encrypted key object stored in
 * *out (released with pki_pkcs8enckey_release); the bytes are not examined. A NULL `out` does
 * nothing and returns PKI_SUCCESS. Returns PKI_SUCCESS, PKI_ERROR_INVALID_ARG (no bytes) or
 * PKI_ERROR_NO_MEMORY. `context` is ignored. */
TESSRA_API uint32_t pki_pkcs8enckey_new(pki_context context, const uint8_t* der, uint32_t len,
                                        pki_data_rec** out);

/* pki_pkcs8enckey_get_der stores the object's bytes (borrowed) in *der and their count in *len,
 * each when its address is given. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_pkcs8enckey_get_der(pki_data_rec* enckey, const uint8_t** der,
                                            uint32_t* len);

/* pki_pkcs8enckey_decrypt decrypts the object with the `password_len` bytes at `password` and
 * stores the DER of the unencrypted PKCS#8 PrivateKeyInfo (the caller's, released with
 * pki_pkcs8key_data_release; secret) in *der and its length in *der_len, each when its address is
 * given. With neither address nothing is decrypted. Nothing is stored on failure; errors that
 * the caller had queued on OpenSSL's error queue are left there. A `password_len` of -1 takes
 * `password` as a NUL-terminated text.
 * Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (no password, an empty one,
 * or a length below -1), PKI_ERROR_WRONG_PASSWORD (the decryption failed: wrong password),
 * PKI_ERROR_DECODE (not an EncryptedPrivateKeyInfo, a scheme that is not supported, or no key
 * inside) or PKI_ERROR_NO_MEMORY. */
TESSRA_API uint32_t pki_pkcs8enckey_decrypt(pki_data_rec* enckey, const char* password,
                                            int32_t password_len, uint8_t** der, uint32_t* der_len);

/* pki_pkcs8enckey_release frees *enckey and its bytes and sets *enckey to NULL; a NULL address or
 * object does nothing. */
TESSRA_API void pki_pkcs8enckey_release(pki_data_rec** enckey);

TESSRA_END_DECLS

#endif /* PKI_PKCS8_H */
