/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The PKI toolkit: result codes, the PKI context, owned buffers, the list and file utilities,
 * certificate objects and distinguished names.
 *
 * Conventions of every pki_* family:
 * - Operations return one of the unsigned PKI_* result codes below; constructors write the new
 *   object through their last argument.
 * - Every object has a check function (1 valid, 0 not); an operation on an invalid object returns
 *   PKI_ERROR_INVALID_OBJECT before it looks at its other arguments.
 * - A release function takes the address of the caller's object pointer, frees the object and
 *   sets the pointer to NULL; a NULL address or a NULL object does nothing.
 * - A buffer handed to the caller belongs to the caller and is released with
 *   pki_lib_data_release (or one of its other names). Pointers called "borrowed" point into an
 *   object and stay valid until that object is released.
 * - The errors on OpenSSL's error queue of the calling thread before a pki_* call are there after
 *   it, in their order, with their texts and the caller's marks, however many errors OpenSSL met
 *   on the way. What OpenSSL queued during the call is dropped (the result code says what went
 *   wrong), except the reason the PEM decoder leaves after them for a block it cannot read or
 *   does not accept (pki_pem.h).
 */
#ifndef PKI_H
#define PKI_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's certificate and name types (X509, X509_NAME), named without OpenSSL's headers. */
struct x509_st;
struct X509_name_st;

/* ---- Result codes of the pki_* API (7 and 14 are never returned). ---- */
#define PKI_SUCCESS 0u
#define PKI_ERROR_FAILURE 1u         /* an OpenSSL operation failed, or not supported */
#define PKI_ERROR_NO_MEMORY 2u       /* out of memory */
#define PKI_ERROR_INVALID_OBJECT 3u  /* the object's check function failed */
#define PKI_ERROR_NOT_FOUND 4u       /* no (further) PEM block or PKCS#12 bag */
#define PKI_ERROR_WRONG_PASSWORD 5u  /* PKCS#12 integrity check or PKCS#8 decryption failed */
#define PKI_ERROR_LINK_FILE 6u       /* a hash-link file cannot be written */
#define PKI_ERROR_INVALID_ARG 8u     /* a required pointer is NULL or a length is 0 */
#define PKI_ERROR_NO_EXTENSION 9u    /* no basic constraints, extended key usage or OCSP URL */
#define PKI_ERROR_NO_ISSUER_UID 10u  /* no issuer unique identifier */
#define PKI_ERROR_NO_SUBJECT_UID 11u /* no subject unique identifier */
#define PKI_ERROR_DECODE 12u         /* the data cannot be decoded or is not supported */
#define PKI_ERROR_PEM_TYPE 13u       /* a PEM block of a type that is not accepted */
#define PKI_ERROR_TOO_LARGE 15u      /* the input is larger than PKI_MAX_CONTAINER_LEN */

/* The largest PKCS#7 or PKCS#12 input accepted, in bytes. */
#define PKI_MAX_CONTAINER_LEN 10240u

/* pki_result_name returns the macro name of a result code ("PKI_SUCCESS", "PKI_ERROR_DECODE",
 * ...), and "unknown" for any other value (7 and 14 included). A static string, never NULL. */
TESSRA_API const char* pki_result_name(uint32_t code);

/* pki_result_text returns what a result code means, in a few words, and "unknown" for any other
 * value. A static string, never NULL. */
TESSRA_API const char* pki_result_text(uint32_t code);

/* ---- Frame ---- */

/* The PKI context handle. The toolkit keeps no per-context state: it is always NULL and every
 * function that takes one ignores it. */
typedef void* pki_context;

/* An owned copy of caller bytes; `data` comes from OpenSSL's allocator. */
typedef struct pki_data_rec {
  uint8_t* data;
  uint32_t len;
} pki_data_rec;

/* Any record the list utilities link: its first field points to the following element (NULL at
 * the end). A list is a head variable, pointer to the first element, NULL when empty. */
typedef struct pki_list_elem {
  struct pki_list_elem* next;
} pki_list_elem;

/* The handle of the PKI library mutex, set by pki_lib_init and taken by pki_context_new. */
TESSRA_API extern void* pki_lib_mutex_id;

/* pki_lib_init creates the PKI library mutex ("PKI LIB MUTEX") into pki_lib_mutex_id. Call it
 * once, before the first pki_context_new. */
TESSRA_API void pki_lib_init(void);

/* pki_context_new loads OpenSSL's algorithm tables on its first call, seeds the C library's
 * random generator, stores NULL in *context and returns PKI_SUCCESS. `context` must be valid. */
TESSRA_API uint32_t pki_context_new(pki_context* context);

/* pki_context_release does nothing: a context owns nothing. */
TESSRA_API void pki_context_release(pki_context context);

/* pki_err_convert returns PKI_ERROR_FAILURE whatever `error` is. */
TESSRA_API uint32_t pki_err_convert(uint32_t error);

/* pki_init_data stores `len` in *out_len (when given) and, when `out_data` is given, a new copy of
 * the `len` bytes at `src` in *out_data (the caller owns it). Returns 1, or 0 when no copy was made
 * (*out_data is then NULL): no memory, or a NULL `src` or zero `len`, which is also logged as a
 * failed assertion. */
TESSRA_API uint32_t pki_init_data(const uint8_t* src, uint32_t len, uint8_t** out_data,
                                  uint32_t* out_len);

/* pki_lib_data_release releases a buffer that a pki_* operation handed out; NULL does nothing.
 * The other four names are the same function. */
TESSRA_API void pki_lib_data_release(void* buffer);
TESSRA_API void pki_x509_data_release(void* buffer);
TESSRA_API void pki_pem_data_release(void* buffer);
TESSRA_API void pki_pkcs8key_data_release(void* buffer);
TESSRA_API void pki_validate_data_release(void* buffer);

/* ---- Utilities ---- */

/* pki_util_utf8_is_ascii_string returns 1 when no byte of the NUL-terminated `text` is 0x80 or
 * above (the empty string included), else 0. NULL gives 0. */
TESSRA_API uint32_t pki_util_utf8_is_ascii_string(const char* text);

/* pki_util_list_attach_elem_to_end appends `elem` (a record starting with a pki_list_elem) to the
 * list whose head variable is at `head`. The element's own `next` is not changed: set it to NULL
 * before attaching. NULL arguments are logged as failed assertions and change nothing. */
TESSRA_API void pki_util_list_attach_elem_to_end(void* head, void* elem);

/* pki_util_list_detach_elem_from_list unlinks `elem` (compared by address) from the list whose
 * head variable is at `head`. Returns 1 when detached (its own `next` is left as it was), 0 when
 * it is not in the list or an argument is NULL. */
TESSRA_API uint32_t pki_util_list_detach_elem_from_list(void* head, void* elem);

/* pki_util_file_exist returns 1 when `path` (8-bit, NUL-terminated) opens read-only, else 0. */
TESSRA_API uint32_t pki_util_file_exist(const char* path);

/* The size of a hash-link path buffer: 260 characters and a terminator. */
#define PKI_FILEIO_PATH_SIZE 261u

/* The length of a hash-link file name appended after the folder ("%08lx.%d": eight hexadecimal
 * digits, a dot and a one-digit suffix). */
#define PKI_FILEIO_LINK_NAME_LEN 10u

/* pki_fileio_setup_output_folder copies the 8-bit `folder` text into `out` (a buffer of at least
 * PKI_FILEIO_PATH_SIZE bytes), followed by a '/' unless the folder already ends in '/'; a folder
 * that ends in '\\' has that backslash replaced by '/'. It returns the length of the text
 * written, the position at which the caller appends a file name. No terminator is written (the
 * caller clears the buffer first). The result leaves room for a link name and the terminator:
 * it is at most PKI_FILEIO_PATH_SIZE - 1 - PKI_FILEIO_LINK_NAME_LEN (250). Returns 0 and writes
 * nothing for a NULL or empty folder, a NULL `out`, or a folder that with its separator does not
 * leave that room. */
TESSRA_API uint32_t pki_fileio_setup_output_folder(const char* folder, char* out);

/* ---- Certificate objects ---- */

/* One decoded certificate: its own copy of the DER bytes and the OpenSSL X509 decoded from it.
 * Valid when `x509` and `der.data` are non-NULL and `der.len` is not 0. */
typedef struct pki_x509_rec {
  pki_data_rec der;
  struct x509_st* x509;
} pki_x509_rec;

/* A date and time in UTC as the certificate states it (no range test). */
typedef struct pki_time_rec {
  uint16_t year; /* four digits */
  uint8_t month; /* 1 to 12 */
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t reserved; /* always 0 */
} pki_time_rec;

/* Signature algorithm codes. */
#define PKI_SIG_ALG_DSA_SHA1 5u
#define PKI_SIG_ALG_RSA_SHA1 6u
#define PKI_SIG_ALG_RSA_MD4 7u
#define PKI_SIG_ALG_RSA_MD5 8u
#define PKI_SIG_ALG_RSA_MD2 9u
#define PKI_SIG_ALG_OTHER 18u

/* Key type codes. */
#define PKI_KEY_TYPE_RSA 1u
#define PKI_KEY_TYPE_DSA 2u
#define PKI_KEY_TYPE_DH 4u
#define PKI_KEY_TYPE_EC 16u

/* Extended key usage bits: 2^(n-1) for id-kp-n of RFC 5280. */
#define PKI_EKU_SERVER_AUTH 0x001u
#define PKI_EKU_CLIENT_AUTH 0x002u
#define PKI_EKU_CODE_SIGNING 0x004u
#define PKI_EKU_EMAIL_PROTECTION 0x008u
#define PKI_EKU_TIME_STAMPING 0x080u
#define PKI_EKU_OCSP_SIGNING 0x100u

/* Certificate group codes. */
#define PKI_CERT_GROUP_SELF_ISSUED 1u
#define PKI_CERT_GROUP_CA 2u
#define PKI_CERT_GROUP_END_ENTITY 4u
#define PKI_CERT_GROUP_FLAGGED 8u

/* pki_x509_new decodes the first certificate of the `len` DER bytes at `der` into a new object
 * stored in *out (released with pki_x509_release). A NULL `out` only tests that the bytes decode.
 * Returns PKI_SUCCESS, PKI_ERROR_INVALID_ARG (no bytes), PKI_ERROR_NO_MEMORY or PKI_ERROR_DECODE.
 * `context` is ignored. */
TESSRA_API uint32_t pki_x509_new(pki_context context, const uint8_t* der, uint32_t len,
                                 pki_x509_rec** out);

/* pki_x509_release frees *x509 and what it owns and sets *x509 to NULL. */
TESSRA_API void pki_x509_release(pki_x509_rec** x509);

/* pki_x509_check_context returns 1 when `x509` is a valid certificate object, else 0. */
TESSRA_API uint32_t pki_x509_check_context(const pki_x509_rec* x509);

/* pki_x509_is_expired reads nothing and returns 0 whatever `x509` is: no certificate is ever
 * reported expired. It is the service layer's return-0 entry under this name, also declared, with
 * the same prototype, in qel_sync.h. */
TESSRA_API uint32_t pki_x509_is_expired(const void* x509);

/* pki_x509_get_der stores the object's DER bytes (borrowed, all bytes given to pki_x509_new) and
 * their length, each when its address is given. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_x509_get_der(pki_x509_rec* x509, const uint8_t** data, uint32_t* len);

/* pki_x509_get_signature_algorithm stores the PKI_SIG_ALG_* code of the outer signature algorithm
 * in *code (required) and returns PKI_SUCCESS, or PKI_ERROR_DECODE with PKI_SIG_ALG_OTHER stored
 * for an algorithm outside the table. */
TESSRA_API uint32_t pki_x509_get_signature_algorithm(pki_x509_rec* x509, uint32_t* code);

/* pki_x509_get_signature stores a copy of the signature value (caller's, released with
 * pki_lib_data_release) and/or its length. At least one address is required
 * (PKI_ERROR_INVALID_ARG). PKI_ERROR_NO_MEMORY leaves both unwritten. */
TESSRA_API uint32_t pki_x509_get_signature(pki_x509_rec* x509, uint8_t** data, uint32_t* len);

/* pki_x509_get_version stores 0 (version 1), 1 (version 2) or 2 (version 3) when `version` is
 * given. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_x509_get_version(pki_x509_rec* x509, uint32_t* version);

/* pki_x509_get_serial stores a copy of the serial number's big-endian magnitude (caller's) and/or
 * its length; as pki_x509_get_signature. */
TESSRA_API uint32_t pki_x509_get_serial(pki_x509_rec* x509, uint8_t** data, uint32_t* len);

/* pki_x509_get_validity converts notBefore and/or notAfter (at least one address, else
 * PKI_ERROR_INVALID_ARG). Each requested record whose time converts is filled; a time that does
 * not convert leaves its record untouched and gives PKI_ERROR_FAILURE, a time without text
 * PKI_ERROR_INVALID_ARG (notBefore's result wins). */
TESSRA_API uint32_t pki_x509_get_validity(pki_x509_rec* x509, pki_time_rec* not_before,
                                          pki_time_rec* not_after);

/* pki_x509_get_fingerprint_sha1 stores the 20-byte SHA-1 digest of the certificate's DER in
 * `digest`. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (a NULL
 * `digest`) or PKI_ERROR_FAILURE (OpenSSL could not compute it). */
TESSRA_API uint32_t pki_x509_get_fingerprint_sha1(pki_x509_rec* x509, uint8_t* digest);

/* pki_x509_get_pubkey_type stores the PKI_KEY_TYPE_* code of the subject key in *type. A key type
 * outside the table (Ed25519, RSA-PSS, ...) gives PKI_ERROR_FAILURE and stores nothing; a NULL
 * `type` gives PKI_ERROR_INVALID_ARG. */
TESSRA_API uint32_t pki_x509_get_pubkey_type(pki_x509_rec* x509, uint32_t* type);

/* pki_x509_get_issueruid and pki_x509_get_subjectuid store a copy of the unique identifier's bytes
 * (caller's) and/or its length; PKI_ERROR_NO_ISSUER_UID / PKI_ERROR_NO_SUBJECT_UID when the
 * certificate has none. */
TESSRA_API uint32_t pki_x509_get_issueruid(pki_x509_rec* x509, uint8_t** data, uint32_t* len);
TESSRA_API uint32_t pki_x509_get_subjectuid(pki_x509_rec* x509, uint8_t** data, uint32_t* len);

/* pki_x509_get_basic_constraints stores, each as 0 or 1 and each when its address is given (at
 * least one): whether the extension is critical, whether it says CA, whether it sets a path
 * length above 0. PKI_ERROR_NO_EXTENSION without a basic constraints extension. */
TESSRA_API uint32_t pki_x509_get_basic_constraints(pki_x509_rec* x509, uint32_t* critical,
                                                   uint32_t* ca, uint32_t* pathlen);

/* pki_x509_get_ext_key_usage stores the critical flag (0 or 1) and the PKI_EKU_* bits, each when
 * its address is given (at least one). PKI_ERROR_NO_EXTENSION without the extension. */
TESSRA_API uint32_t pki_x509_get_ext_key_usage(pki_x509_rec* x509, uint32_t* critical,
                                               uint32_t* usage);

/* pki_x509_get_ocsp_url stores the last OCSP responder URL of the authority information access
 * extension as a NUL-terminated text (caller's, released with pki_lib_data_release) and its
 * length counting the terminator, each when its address is given. Without one it stores NULL and
 * 0 and returns PKI_ERROR_NO_EXTENSION. More than one URL is traced as a warning. */
TESSRA_API uint32_t pki_x509_get_ocsp_url(pki_x509_rec* x509, char** url, uint32_t* len);

/* pki_x509_get_cert_group stores a PKI_CERT_GROUP_* code in *group: PKI_CERT_GROUP_FLAGGED when
 * `flag` is non-zero, else self-issued, CA or end entity. A NULL `group` stores nothing. Returns
 * PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_x509_get_cert_group(pki_x509_rec* x509, uint32_t flag, uint32_t* group);

/* ---- Distinguished names ---- */

/* The attribute slots of a parsed name. */
#define PKI_NAME_ATTR_COMMON_NAME 0
#define PKI_NAME_ATTR_SERIAL_NUMBER 1
#define PKI_NAME_ATTR_COUNTRY 2
#define PKI_NAME_ATTR_STATE 3
#define PKI_NAME_ATTR_LOCALITY 4
#define PKI_NAME_ATTR_ORGANIZATION 5
#define PKI_NAME_ATTR_ORGANIZATIONAL_UNIT 6
#define PKI_NAME_ATTR_TITLE 7
#define PKI_NAME_ATTR_SURNAME 8
#define PKI_NAME_ATTR_GIVEN_NAME 9
#define PKI_NAME_ATTR_INITIALS 10
#define PKI_NAME_ATTR_DOMAIN_COMPONENT 11
#define PKI_NAME_ATTR_EMAIL 12
#define PKI_NAME_ATTR_COUNT 13

/* One distinguished name. `x509_name` is borrowed (a name made from a certificate belongs to that
 * certificate: release the name first). After pki_name_parse, `attr_value[slot]` is NULL when the
 * name has no such attribute, else a text owned by the object: NUL-terminated ASCII when
 * `attr_wide[slot]` is 0, or 16-bit little-endian UTF-16 units ended by a 0x0000 unit when it is
 * 1 (the attribute is not pure ASCII). Valid when `x509_name` is non-NULL. */
typedef struct pki_name_rec {
  struct X509_name_st* x509_name;
  uint32_t len;
  char* attr_value[PKI_NAME_ATTR_COUNT];
  uint32_t attr_wide[PKI_NAME_ATTR_COUNT];
} pki_name_rec;

/* pki_name_new_by_der wraps the OpenSSL name `name` (borrowed; not DER bytes) in a new, unparsed
 * name object stored in *out (released with pki_name_release); `len` is kept and never read.
 * Returns PKI_SUCCESS, PKI_ERROR_NO_MEMORY, or PKI_ERROR_INVALID_ARG for a NULL argument. */
TESSRA_API uint32_t pki_name_new_by_der(struct X509_name_st* name, uint32_t len,
                                        pki_name_rec** out);

/* pki_x509_get_issuer and pki_x509_get_subject make a name object on the certificate's issuer or
 * subject (borrowed from the certificate) into *out. Returns PKI_SUCCESS, PKI_ERROR_NO_MEMORY,
 * PKI_ERROR_INVALID_OBJECT or PKI_ERROR_INVALID_ARG. */
TESSRA_API uint32_t pki_x509_get_issuer(pki_x509_rec* x509, pki_name_rec** out);
TESSRA_API uint32_t pki_x509_get_subject(pki_x509_rec* x509, pki_name_rec** out);

/* pki_name_parse fills the attribute slots from the first entry of each attribute, all or
 * nothing: PKI_ERROR_FAILURE (an empty or unconvertible value) or PKI_ERROR_NO_MEMORY leave every
 * slot NULL. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT otherwise. */
TESSRA_API uint32_t pki_name_parse(pki_name_rec* name);

/* pki_name_clear_parsed_names frees the slot texts and sets the slots to NULL. */
TESSRA_API void pki_name_clear_parsed_names(pki_name_rec* name);

/* pki_name_check_context returns 1 when `name` is a valid name object, else 0. */
TESSRA_API uint32_t pki_name_check_context(const pki_name_rec* name);

/* pki_name_release frees the slot texts and the object (not the borrowed OpenSSL name) and sets
 * *name to NULL. */
TESSRA_API void pki_name_release(pki_name_rec** name);

/* pki_name_get_der stores the name's DER encoding (caller's, released with pki_lib_data_release)
 * and/or its length (at least one address). The length is stored even when the buffer cannot be
 * allocated (PKI_ERROR_NO_MEMORY). */
TESSRA_API uint32_t pki_name_get_der(pki_name_rec* name, uint8_t** data, uint32_t* len);

/* pki_x509_get_subject_hash decodes the DER certificate and stores the old (MD5-based) OpenSSL
 * hash of its subject name, the name hash of the device's hashed CA directories, in *hash.
 * Returns PKI_SUCCESS, the failure of pki_x509_new (PKI_ERROR_INVALID_ARG, PKI_ERROR_NO_MEMORY,
 * PKI_ERROR_DECODE), or PKI_ERROR_INVALID_OBJECT for a NULL `hash`. */
TESSRA_API uint32_t pki_x509_get_subject_hash(const uint8_t* der, uint32_t len, uint32_t* hash);

TESSRA_END_DECLS

#endif /* PKI_H */
