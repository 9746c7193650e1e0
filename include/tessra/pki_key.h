/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Public and private keys in the PKI toolkit: a certificate's public key with its type and
 * encoded value, RSA PKCS#1 v1.5 signature checks over a digest the caller computed, private keys
 * from PKCS#8 key objects, and a test whether a private key belongs to a public key.
 */
#ifndef PKI_KEY_H
#define PKI_KEY_H

#include <stdint.h>

#include "pki.h"
#include "pki_pkcs8.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's key type (EVP_PKEY), named without OpenSSL's headers. */
struct evp_pkey_st;

/* The key type code of a key outside the PKI_KEY_TYPE_* table (Ed25519, Ed448, RSA-PSS, ...). */
#define PKI_KEY_TYPE_OTHER 255u

/* Digest selectors of pki_pubkey_signature_verify, and the digest lengths they take. */
#define PKI_DIGEST_MD5 0u
#define PKI_DIGEST_SHA1 1u
#define PKI_DIGEST_MD5_LEN 16u
#define PKI_DIGEST_SHA1_LEN 20u

/* A public key. `key_type` is a PKI_KEY_TYPE_* code or PKI_KEY_TYPE_OTHER; `pkey` the object's own
 * reference to OpenSSL's key; `key_data` the encoded key value, made on the first request of
 * pki_pubkey_get_keydata (NULL until then) and owned by the object, `key_data_len` its length.
 * Valid when `pkey` is non-NULL. */
typedef struct pki_pubkey_rec {
  uint32_t key_type;
  struct evp_pkey_st* pkey;
  uint8_t* key_data;
  uint32_t key_data_len;
} pki_pubkey_rec;

/* A private key: OpenSSL's key, owned by the object. */
typedef struct pki_privkey_rec {
  struct evp_pkey_st* pkey;
} pki_privkey_rec;

/* pki_pubkey_new_by_x509 makes a key object from the subject key of the certificate into *out
 * (released with pki_pubkey_release); it is independent of the certificate. A NULL `out` makes
 * and drops it. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, PKI_ERROR_NO_MEMORY, or
 * PKI_ERROR_DECODE when OpenSSL cannot decode the key; *out is written only on success. */
TESSRA_API uint32_t pki_pubkey_new_by_x509(pki_x509_rec* x509, pki_pubkey_rec** out);

/* pki_pubkey_release frees *key, its key value and its key reference and sets *key to NULL; a
 * NULL address or object does nothing. */
TESSRA_API void pki_pubkey_release(pki_pubkey_rec** key);

/* pki_pubkey_check_context returns 1 when `key` is a valid public key object, else 0. */
TESSRA_API uint32_t pki_pubkey_check_context(const pki_pubkey_rec* key);

/* pki_pubkey_get_keytype stores the key's type code in *type when `type` is given. Returns
 * PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_pubkey_get_keytype(pki_pubkey_rec* key, uint32_t* type);

/* pki_pubkey_get_keydata stores the encoded key value (borrowed: valid until pki_pubkey_release)
 * in *data and its length in *len, each when its address is given: the contents of the
 * subjectPublicKey bit string (for RSA the DER RSAPublicKey, for DSA and DH the DER integer of the
 * public value, for EC the encoded point). The value is made once, on the first call with an
 * address; a call without addresses makes nothing. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT,
 * PKI_ERROR_FAILURE (the value cannot be encoded) or PKI_ERROR_NO_MEMORY; nothing is stored or
 * kept on failure. */
TESSRA_API uint32_t pki_pubkey_get_keydata(pki_pubkey_rec* key, const uint8_t** data,
                                           uint32_t* len);

/* pki_pubkey_signature_verify checks an RSA PKCS#1 v1.5 signature of `signature_len` bytes over
 * the digest of `digest_len` bytes the caller computed: SHA-1 (20 bytes) when `digest_sha1` is
 * non-zero, MD5 (16 bytes) when it is 0. It stores 1 in *result when the signature is valid and
 * returns PKI_SUCCESS; otherwise it stores 0 and returns PKI_ERROR_FAILURE, also for a digest of
 * another length than the algorithm's and a signature longer than the modulus.
 * Returns PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (a NULL pointer or a zero length; nothing
 * stored) or PKI_ERROR_DECODE (not an RSA key; nothing stored) before any check. */
TESSRA_API uint32_t pki_pubkey_signature_verify(pki_pubkey_rec* key, const uint8_t* digest,
                                                uint32_t digest_len, uint32_t digest_sha1,
                                                const uint8_t* signature, uint32_t signature_len,
                                                uint8_t* result);

/* pki_privkey_new_by_pkcs8key decodes the PKCS#8 key object's key into a new private key object
 * stored in *out (released with pki_privkey_release); it is independent of the PKCS#8 object. A
 * NULL `out` decodes and drops it. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT,
 * PKI_ERROR_FAILURE (the key does not decode) or PKI_ERROR_NO_MEMORY. */
TESSRA_API uint32_t pki_privkey_new_by_pkcs8key(pki_pkcs8key_rec* p8key, pki_privkey_rec** out);

/* pki_privkey_release frees *key and its key and sets *key to NULL; a NULL address or object does
 * nothing. */
TESSRA_API void pki_privkey_release(pki_privkey_rec** key);

/* pki_pubkey_privkey_is_pair signs a fixed 20-byte message with the private key and verifies the
 * signature with the public key (SHA-1 where the key type signs digests, the one-shot form for
 * Ed25519 and Ed448). It stores 1 in *result (when given) when they belong together, 0 when they
 * do not (other algorithms included), and returns PKI_SUCCESS. Returns PKI_ERROR_INVALID_OBJECT
 * (an invalid public or private key object), PKI_ERROR_FAILURE (the private key cannot sign) or
 * PKI_ERROR_NO_MEMORY, with nothing stored. */
TESSRA_API uint32_t pki_pubkey_privkey_is_pair(pki_pubkey_rec* pubkey, pki_privkey_rec* privkey,
                                               uint8_t* result);

/* pki_x509_verify_by_pubkey verifies nothing: it returns PKI_ERROR_INVALID_OBJECT for an invalid
 * certificate or key object, else PKI_ERROR_FAILURE (not supported). */
TESSRA_API uint32_t pki_x509_verify_by_pubkey(pki_x509_rec* x509, pki_pubkey_rec* key);

TESSRA_END_DECLS

#endif /* PKI_KEY_H */
