/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The TLS adapter's configuration and queries: cipher lists and the negotiated suite, key
 * material and peer facts of a connection, the context's own certificate and key from files, and
 * its trust anchors from CA files and hashed CA directories.
 *
 * File and directory names are NUL-terminated platform strings (kal_wchar, carried as 8-bit
 * characters, see qel_text.h) used as paths as they stand.
 */
#ifndef SEC_SSL_CONFIG_H
#define SEC_SSL_CONFIG_H

#include <stdint.h>

#include "qel_text.h"
#include "sec_ssl.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* File types of the credential loaders. */
#define SEC_SSL_FILETYPE_PEM 0u
#define SEC_SSL_FILETYPE_DER 1u

/* The interface's cipher ids (OpenSSL names in parentheses). 25 and 26 are valid ids without a
 * name; a list holds at most 31 ids. */
#define SEC_SSL_CIPHER_NULL_MD5 0u                 /* NULL-MD5 */
#define SEC_SSL_CIPHER_EXP_RC4_MD5 1u              /* EXP-RC4-MD5 */
#define SEC_SSL_CIPHER_RC4_MD5 2u                  /* RC4-MD5 */
#define SEC_SSL_CIPHER_RC4_SHA 3u                  /* RC4-SHA */
#define SEC_SSL_CIPHER_EXP_DES_CBC_SHA 4u          /* EXP-DES-CBC-SHA */
#define SEC_SSL_CIPHER_DES_CBC_SHA 5u              /* DES-CBC-SHA */
#define SEC_SSL_CIPHER_DES_CBC3_SHA 6u             /* DES-CBC3-SHA */
#define SEC_SSL_CIPHER_EXP_EDH_DSS_DES_CBC_SHA 7u  /* EXP-EDH-DSS-DES-CBC-SHA */
#define SEC_SSL_CIPHER_EDH_DSS_DES_CBC_SHA 8u      /* EDH-DSS-DES-CBC-SHA */
#define SEC_SSL_CIPHER_EDH_DSS_DES_CBC3_SHA 9u     /* EDH-DSS-DES-CBC3-SHA */
#define SEC_SSL_CIPHER_EXP_EDH_RSA_DES_CBC_SHA 10u /* EXP-EDH-RSA-DES-CBC-SHA */
#define SEC_SSL_CIPHER_EDH_RSA_DES_CBC_SHA 11u     /* EDH-RSA-DES-CBC-SHA */
#define SEC_SSL_CIPHER_EDH_RSA_DES_CBC3_SHA 12u    /* EDH-RSA-DES-CBC3-SHA */
#define SEC_SSL_CIPHER_EXP_ADH_RC4_MD5 13u         /* EXP-ADH-RC4-MD5 */
#define SEC_SSL_CIPHER_ADH_RC4_MD5 14u             /* ADH-RC4-MD5 */
#define SEC_SSL_CIPHER_EXP_ADH_DES_CBC_SHA 15u     /* EXP-ADH-DES-CBC-SHA */
#define SEC_SSL_CIPHER_ADH_DES_CBC_SHA 16u         /* ADH-DES-CBC-SHA */
#define SEC_SSL_CIPHER_ADH_DES_CBC3_SHA 17u        /* ADH-DES-CBC3-SHA */
#define SEC_SSL_CIPHER_AES128_SHA 18u              /* AES128-SHA */
#define SEC_SSL_CIPHER_AES256_SHA 19u              /* AES256-SHA */
#define SEC_SSL_CIPHER_EXP1024_DES_CBC_SHA 20u     /* EXP1024-DES-CBC-SHA */
#define SEC_SSL_CIPHER_EXP1024_RC4_SHA 21u         /* EXP1024-RC4-SHA */
#define SEC_SSL_CIPHER_DHE_DSS_RC4_SHA 22u         /* DHE-DSS-RC4-SHA */
#define SEC_SSL_CIPHER_ECDH_ECDSA_RC4_SHA 23u      /* ECDH-ECDSA-RC4-SHA */
#define SEC_SSL_CIPHER_ECDH_ECDSA_NULL_SHA 24u     /* ECDH-ECDSA-NULL-SHA */
#define SEC_SSL_MAX_CIPHER_ID 26u
#define SEC_SSL_MAX_CIPHERS 31

/* The cipher-suite number reported for a suite the interface has no number for. */
#define SEC_SSL_NO_CIPHERSUITE 65535u

/* ---- Cipher suites ---- */

/* sec_ssl_ctx_set_cipher_list sets the context's cipher list from `count` (1 to 31) cipher ids;
 * repeated ids count once, ids 25 and 26 add nothing. Returns SEC_SSL_TRUE when OpenSSL accepted
 * the list, SEC_SSL_FALSE otherwise (bad arguments, an id above 26, or no suite of the list is
 * available). */
TESSRA_API int32_t sec_ssl_ctx_set_cipher_list(sec_ssl_ctx_rec* ctx, const uint32_t* ids,
                                               int count);

/* sec_ssl_get_curr_cipher_info fills the caller's `info` with the codes of the negotiated suite
 * (version 3 TLSv1, 2 SSLv3, 1 SSLv2, 0 any other version). A TLS 1.3 connection gives version 0
 * and enc, kx, au and mac 0: its suites ("Kx=any Au=any Enc=AESGCM(256) Mac=AEAD" and the like)
 * have no code of the interface. Returns SEC_SSL_OK,
 * SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT (no OpenSSL object) or SEC_SSL_ERR_NOT_READY (no
 * cipher negotiated yet). */
TESSRA_API int32_t sec_ssl_get_curr_cipher_info(sec_ssl_conn_rec* ssl, sec_ssl_cipher_info* info);

/* sec_ssl_cipher_get_version returns the version code of the connection (as above; 0 for TLS 1.1,
 * 1.2 and 1.3), 0 for a bad handle. */
TESSRA_API int32_t sec_ssl_cipher_get_version(sec_ssl_conn_rec* ssl);

/* sec_ssl_get_ciphersuite stores the TLS cipher-suite number of the negotiated suite (65535 when
 * the interface has none for it, as for every TLS 1.3 suite) through `suite`. Returns SEC_SSL_OK,
 * SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT or SEC_SSL_ERR_NOT_READY. */
TESSRA_API int32_t sec_ssl_get_ciphersuite(sec_ssl_conn_rec* ssl, uint32_t* suite);

/* ---- Connection and peer queries ---- */

/* sec_ssl_get_master_secret copies the session's master secret into the caller's `buffer` (room
 * `size`, at least 48) and stores its length. Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR,
 * SEC_SSL_ERR_NO_OBJECT, SEC_SSL_ERR_OUTPUT_TOO_SMALL (buffer too small),
 * SEC_SSL_ERR_NOT_TLSV1 with length 0 on a TLS 1.3 connection (which has no master secret; the
 * secret OpenSSL keeps in its place is that of the resumption tickets, not handed out) or
 * SEC_SSL_ERR_NOT_READY (handshake not finished). */
TESSRA_API int32_t sec_ssl_get_master_secret(sec_ssl_conn_rec* ssl, int32_t size, uint8_t* buffer,
                                             uint16_t* length);

/* sec_ssl_get_client_random and sec_ssl_get_server_random copy the 32-byte handshake random into
 * the caller's `buffer` (room `size`) and store 32 as its length. TLS 1.0 connections only (TLS
 * 1.1, 1.2 and 1.3 give SEC_SSL_ERR_NOT_TLSV1).
 * Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT, SEC_SSL_ERR_OUTPUT_TOO_SMALL
 * (room below 32), SEC_SSL_ERR_NOT_TLSV1 (not TLS 1.0) or SEC_SSL_ERR_NOT_READY (handshake not
 * finished). */
TESSRA_API int32_t sec_ssl_get_client_random(sec_ssl_conn_rec* ssl, uint32_t size, uint8_t* buffer,
                                             uint16_t* length);
TESSRA_API int32_t sec_ssl_get_server_random(sec_ssl_conn_rec* ssl, uint32_t size, uint8_t* buffer,
                                             uint16_t* length);

/* sec_ssl_check_peer_cert_cname sets the host name that the server's certificate must carry and
 * sends it as the server-name indication; call it before the handshake. The connection keeps its
 * own copy. NULL removes the name (no host-name check; a name set before is still sent as the
 * server name), "" changes nothing. Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR (a NULL connection;
 * nothing is traced), or SEC_SSL_ERR_NO_MEMORY (the connection then has no expected name).
 * The name is matched, case aside, against the certificate's subjectAltName DNS entries; the
 * subject's (first) common name counts only when the certificate has no DNS entry. A '*' matches
 * only as the whole left-most label of an entry, for exactly one label of letters, digits and
 * hyphens, with two labels or more after it ("*.example.com" matches "www.example.com", not
 * "example.com", "a.b.example.com" or "a_b.example.com"). An IPv4 or IPv6 address literal is
 * matched against the iPAddress entries only. A certificate name with an embedded NUL byte, and a
 * name that begins with '.', match nothing. */
TESSRA_API int32_t sec_ssl_check_peer_cert_cname(sec_ssl_conn_rec* ssl, const char* name);

/* sec_ssl_get_peer_certificate fills `cert` with the peer's DER certificate (len 0 when the peer
 * sent none; on a resumed connection, TLS 1.3 included, the certificate of the session). The bytes
 * belong to the connection and stay valid until it is freed; copy them with sec_ssl_extract_cert.
 * Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT, SEC_SSL_ERR_NO_MEMORY or
 * SEC_SSL_ERR_OPENSSL. */
TESSRA_API int32_t sec_ssl_get_peer_certificate(sec_ssl_conn_rec* ssl, sec_ssl_cert* cert);

/* sec_ssl_get_certreq_auth_names reads the last certificate request of the server:
 * `cert_types` (8 bytes) gets the count of RSA (1) and DSS (2) signing types in byte 0 and each
 * such type at 1 + its position in the request; `names` (room *count on entry) gets the CA names,
 * *count the number filled. A TLS 1.3 request has no certificate types (byte 0 is 0, and
 * certreq_ctype_num 0); its CA names are those of its certificate_authorities extension. The names
 * point into the connection's storage, valid until the next request or until the connection is
 * freed. Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR or SEC_SSL_ERR_NO_OBJECT. */
TESSRA_API int32_t sec_ssl_get_certreq_auth_names(sec_ssl_conn_rec* ssl, uint8_t* cert_types,
                                                  uint8_t* count, sec_ssl_auth_name* names);

/* sec_ssl_extract_cert copies the DER bytes of `cert` into the caller's `buffer` (room *length)
 * and stores their length. Returns SEC_SSL_OK; SEC_SSL_ERR_BUFFER_TOO_SMALL when the room is
 * too small (the needed length is stored, nothing copied); SEC_ERROR_NULL_PTR for a NULL `cert`
 * or `length`, or a NULL `buffer` (the needed length is
 * stored first when the room is too small). */
TESSRA_API int32_t sec_ssl_extract_cert(const sec_ssl_cert* cert, uint8_t* buffer,
                                        uint32_t* length);

/* ---- Credentials from files ---- */

/* sec_ssl_ctx_use_certificate_file loads the context's own certificate from `file`: PEM (type 0;
 * certificates after the first become the chain) or DER (type 1). Returns SEC_SSL_OK,
 * SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT, SEC_SSL_ERR_INVALID_PARAM (bad type),
 * SEC_SSL_ERR_NO_FILE (missing or empty file), SEC_SSL_ERR_NO_MEMORY or SEC_SSL_ERR_OPENSSL
 * (OpenSSL refused it). */
TESSRA_API int32_t sec_ssl_ctx_use_certificate_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                                    uint32_t type);

/* sec_ssl_ctx_use_privatekey_file loads the context's private key from `file`: PEM (type 0; an
 * encrypted one asks the password callback), or DER (type 1): with a password callback set, an
 * encrypted PKCS#8 container decrypted with the callback's password, else a plain DER key.
 * Returns SEC_SSL_OK, SEC_ERROR_NULL_PTR, SEC_SSL_ERR_NO_OBJECT, SEC_SSL_ERR_INVALID_PARAM,
 * SEC_SSL_ERR_NO_FILE, SEC_SSL_ERR_NO_MEMORY, SEC_SSL_ERR_BAD_FILE (not an encrypted container),
 * SEC_SSL_ERR_BAD_KEY (wrong password or undecodable key) or SEC_SSL_ERR_OPENSSL (OpenSSL refused
 * the key, e.g. one not matching the certificate). */
TESSRA_API int32_t sec_ssl_ctx_use_privatekey_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                                   uint32_t type);

/* ---- Trust anchors ---- */

/* sec_ssl_ctx_load_verify_locations gives the context its trust anchors, in addition to those of
 * earlier calls. `ca_file` and `ca_path` may each be NULL, not both. The file is told apart by
 * content: PEM when it holds "-----BEGIN CERTIFICATE-----" or "-----BEGIN TRUSTED
 * CERTIFICATE-----", refused when it holds another "-----BEGIN ", one DER certificate otherwise.
 * The directory holds PEM files named by the old subject hash (see x509_by_dir_ext.h).
 * On a client context the file's certificates and CRLs are trusted at once, and the directory is
 * searched when a chain needs an issuer, then "/system/etc/security/cacerts_supl" and, when the
 * context was made with sdcard_cert, "/sdcard/agps/cacerts" (these two only when a directory is
 * given; a trailing backslash of the directory's name is dropped). On a server context both name
 * the CAs sent in certificate requests. A call given both succeeds when either part is taken, and
 * otherwise returns the file's code. Results:
 * - SEC_SSL_OK: a part was taken; also an empty file without a directory (nothing is loaded;
 *   traced "Empty file and path in loading cert"), and on a client context a directory that does
 *   not exist, which is registered all the same and finds nothing.
 * - SEC_SSL_ERR_BAD_FILE: the file cannot be opened, sized or read, or holds another PEM block
 *   than a certificate; the directory is not added then either. A missing file gives this code,
 *   traced "FS_Open() error: 0xffffffff" and "Unknown file type in loading CA": the existence
 *   test that would give SEC_SSL_ERR_NO_FILE never fails, since FS_GetAttributes reports every
 *   path present (qel_fs.h).
 * - SEC_SSL_ERR_OPENSSL: OpenSSL refused the file (no certificate it can read), or the directory
 *   given alone (an empty name; on a server context also one that does not exist).
 * - SEC_SSL_ERR_EMPTY_CA_FILE (client) or SEC_SSL_ERR_NO_FILE (server): an empty file, with a
 *   directory that was not taken.
 * - SEC_SSL_ERR_NO_CA_NAMES (server): OpenSSL reads no name from the PEM file.
 * - SEC_SSL_ERR_NO_MEMORY, SEC_ERROR_NULL_PTR (a NULL context, or both names NULL),
 *   SEC_SSL_ERR_NO_OBJECT. */
TESSRA_API int32_t sec_ssl_ctx_load_verify_locations(sec_ssl_ctx_rec* ctx, const kal_wchar* ca_file,
                                                     const kal_wchar* ca_path);

TESSRA_END_DECLS

#endif /* SEC_SSL_CONFIG_H */
