/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Chain validation and hash-link files in the PKI toolkit.
 *
 * A validation object checks one DER certificate against certificates the caller adds and a
 * hashed CA directory (named by the old subject hash, see x509_by_dir_ext.h), then hands back the
 * path that was built, index 0 being the certificate checked, with a word of PKI_VALIDATE_WARN_*
 * bits per certificate. Order of use: pki_validate_new; pki_validate_add_cert any number of
 * times; pki_validate_set_verify_path (required); pki_validate_execute; the getters;
 * pki_validate_release. An object may be executed again: each execution starts with clear warning
 * words and replaces the path, and reuses the object's certificate store (directories already
 * attached stay attached, each with the file format it was first given).
 *
 * pki_validate_save_link_files needs no object: it writes a hash-link file, named after a
 * certificate's subject hash, that holds the path of the certificate file.
 */
#ifndef PKI_VALIDATE_H
#define PKI_VALIDATE_H

#include <stdint.h>

#include "pki.h"
#include "qel_text.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* OpenSSL's certificate store, certificate stack and verification context, named without
 * OpenSSL's headers. */
struct x509_store_st;
struct stack_st_X509;
struct x509_store_ctx_st;

/* ---- Modes ---- */

#define PKI_VALIDATE_MODE_PATH_ONLY 1u /* build the path by issuer names, verify nothing */
#define PKI_VALIDATE_MODE_VALIDATE 0u  /* any value but 1: OpenSSL's chain verification */

/* File formats of the hashed directory. */
#define PKI_VALIDATE_FORMAT_DER 1u
#define PKI_VALIDATE_FORMAT_PEM 2u

/* The depths that have a warning word of their own (0 = the certificate checked). */
#define PKI_VALIDATE_MAX_DEPTH 10u

/* The longest hashed-directory path, in characters, and the size of its buffer. */
#define PKI_VALIDATE_MAX_PATH_LEN 260u
#define PKI_VALIDATE_PATH_SIZE 261u

/* Path building only stops at a self-issued certificate, at an issuer not found, at an issuer
 * already in the path (certificates that issue each other), and at this many certificates. */
#define PKI_VALIDATE_PATH_ONLY_MAX_LEN 32u

/* ---- Warning bits (the PKI toolkit's own; the TLS adapter's words use other values) ----
 * Each verification problem OpenSSL reports is recorded as one bit, chosen by the problem's
 * X509_V_ERR_* name; problems that OpenSSL 3 reports under newer, finer names carry the bit of
 * the problem they refine. */
#define PKI_VALIDATE_WARN_PATH_LENGTH 0x00000004u        /* PATH_LENGTH_EXCEEDED */
#define PKI_VALIDATE_WARN_CRITICAL_EXTENSION 0x00000008u /* UNHANDLED_CRITICAL_EXTENSION */
#define PKI_VALIDATE_WARN_VALIDITY 0x00000010u           /* CERT_NOT_YET_VALID, CERT_HAS_EXPIRED */
#define PKI_VALIDATE_WARN_NO_CERT_SIGN 0x00000040u       /* KEYUSAGE_NO_CERTSIGN */
#define PKI_VALIDATE_WARN_SELF_SIGNED 0x00000200u        /* DEPTH_ZERO_SELF_SIGNED_CERT, ... */
#define PKI_VALIDATE_WARN_SIGNATURE 0x00000400u          /* CERT_SIGNATURE_FAILURE */
#define PKI_VALIDATE_WARN_REVOKED 0x00002000u            /* CERT_REVOKED */
#define PKI_VALIDATE_WARN_CRL_SIGNATURE 0x00004000u      /* CRL_SIGNATURE_FAILURE */
#define PKI_VALIDATE_WARN_CRL_VALIDITY 0x00008000u       /* CRL_NOT_YET_VALID, CRL_HAS_EXPIRED */
#define PKI_VALIDATE_WARN_NO_ISSUER 0x00020000u          /* UNABLE_TO_GET_ISSUER_CERT, ... */
#define PKI_VALIDATE_WARN_UNREADABLE 0x00040000u     /* undecodable signature, key or time field */
#define PKI_VALIDATE_WARN_CRL_TIME_FIELD 0x00080000u /* ERROR_IN_CRL_*_UPDATE_FIELD */
#define PKI_VALIDATE_WARN_INVALID_CA 0x00100000u     /* INVALID_CA */
#define PKI_VALIDATE_WARN_REJECTED 0x00200000u       /* INVALID_PURPOSE, CERT_UNTRUSTED, ... */
#define PKI_VALIDATE_WARN_NO_CRL_SIGN 0x00400000u    /* KEYUSAGE_NO_CRL_SIGN */
#define PKI_VALIDATE_WARN_CRL_CRITICAL_EXTENSION 0x00800000u /* UNHANDLED_CRITICAL_CRL_EXT... */
#define PKI_VALIDATE_WARN_PROXY 0x01000000u                  /* proxy certificate problems */
#define PKI_VALIDATE_WARN_INVALID_EXTENSION 0x02000000u      /* INVALID_EXTENSION */
#define PKI_VALIDATE_WARN_POLICY 0x04000000u                 /* INVALID_POLICY_EXTENSION, ... */

/* PKI_VALIDATE_WARN_REJECTED also records every problem that has no bit of its own (for
 * instance CERT_CHAIN_TOO_LONG, a name-constraint violation, or an error only OpenSSL 3 knows),
 * so that a caller reading the words sees why such a chain failed. A problem at depth
 * PKI_VALIDATE_MAX_DEPTH or deeper has no word of its own: its bit goes into the execution's
 * warnings only, with PKI_VALIDATE_WARN_REJECTED added when its bit alone would not fail the
 * execution (a warning-only CRL problem), since nobody could read it at its depth. */
#define PKI_VALIDATE_WARN_UNLISTED PKI_VALIDATE_WARN_REJECTED

/* pki_validate_warning_name returns the macro name of one warning bit
 * ("PKI_VALIDATE_WARN_VALIDITY", ...; PKI_VALIDATE_WARN_UNLISTED is named
 * "PKI_VALIDATE_WARN_REJECTED"), and "unknown" for any other value: 0, a word of several bits, a
 * bit without a name. A static string, never NULL. */
TESSRA_API const char* pki_validate_warning_name(uint32_t bit);

/* The error mask. The bits outside it are warnings only: the CRL problems (0x4000, 0x8000,
 * 0x80000, 0x400000, 0x800000), which arise only when CRLs are checked, and PKI_VALIDATE_WARN_PROXY
 * (but see PKI_VALIDATE_FAIL_MASK). */
#define PKI_VALIDATE_ERROR_MASK 0x0636265Cu

/* Proxy certificates are refused: PKI_VALIDATE_WARN_PROXY is outside the error mask, yet it fails
 * an execution too. An execution fails when its warnings touch this mask. */
#define PKI_VALIDATE_FAIL_MASK (PKI_VALIDATE_ERROR_MASK | PKI_VALIDATE_WARN_PROXY)

/* ---- The validation object ----
 * Allocated zero-filled by pki_validate_new, released with pki_validate_release; the object owns
 * every OpenSSL object it points to. Valid when `store` and `store_ctx` are non-NULL.
 * OpenSSL 3 keeps its verification context opaque, so the object holds it by pointer (made with
 * the object) where older releases embedded it. */
typedef struct pki_validate_rec {
  struct x509_store_st* store;             /* trusted certificates and the hashed directory */
  struct stack_st_X509* untrusted;         /* untrusted certificates; NULL until one is added */
  struct stack_st_X509* path_chain;        /* the last execution's path; NULL before */
  struct x509_store_ctx_st* store_ctx;     /* the verification context of an execution */
  char verify_dir[PKI_VALIDATE_PATH_SIZE]; /* the hashed directory, 8-bit, NUL-terminated */
  uint32_t all_warnings;                   /* OR of every bit recorded by the last execution */
  uint32_t depth_warnings[PKI_VALIDATE_MAX_DEPTH]; /* bits per depth 0 .. 9 */
  uint32_t dir_format;                             /* PKI_VALIDATE_FORMAT_*; 0 until set */
  uint32_t mode;                                   /* PKI_VALIDATE_MODE_PATH_ONLY, or validate */
} pki_validate_rec;

/* pki_validate_new makes an object of `mode` into *out. Returns PKI_SUCCESS, PKI_ERROR_NO_MEMORY
 * (nothing stored) or PKI_ERROR_INVALID_ARG (NULL `out`). `context` is ignored. */
TESSRA_API uint32_t pki_validate_new(pki_context context, uint32_t mode, pki_validate_rec** out);

/* pki_validate_add_cert decodes the `len` DER bytes at `der` and adds the certificate: to the
 * trusted store when `trusted` is non-zero or the object builds paths only, else to the untrusted
 * certificates. A certificate already in the store counts as added. Returns PKI_SUCCESS,
 * PKI_ERROR_FAILURE (not a certificate, or the store refused it), PKI_ERROR_NO_MEMORY,
 * PKI_ERROR_INVALID_OBJECT or PKI_ERROR_INVALID_ARG (no bytes). */
TESSRA_API uint32_t pki_validate_add_cert(pki_validate_rec* validate, uint32_t trusted,
                                          const uint8_t* der, uint32_t len);

/* pki_validate_set_verify_path sets the hashed directory (8-bit, at most
 * PKI_VALIDATE_MAX_PATH_LEN characters; a trailing backslash is dropped, a trailing '/' kept;
 * several directories may be given separated by ':'; an empty path names none) and the format of
 * its files (PKI_VALIDATE_FORMAT_DER or _PEM). The format is stored even when the path is refused.
 * Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT, or PKI_ERROR_INVALID_ARG (NULL path, format 0, or
 * a path too long, which leaves the directory empty). */
TESSRA_API uint32_t pki_validate_set_verify_path(pki_validate_rec* validate, const kal_wchar* path,
                                                 uint32_t format);

/* pki_validate_execute checks the `len` DER bytes at `der`.
 * Validation: OpenSSL's chain verification over the added certificates and the directory
 * (trust: self-signed anchors of the store; no purpose, flags or depth limit of the library's
 * own), every problem recorded per depth. Stores the execution's warnings in *warnings when given.
 * Returns PKI_SUCCESS only when OpenSSL found nothing wrong but warning-only CRL problems; else
 * PKI_ERROR_FAILURE, with the path built so far and its warning words still readable.
 * Path building only: the path from the certificate through issuers found by name in the store
 * and the directory (see PKI_VALIDATE_PATH_ONLY_MAX_LEN); nothing is verified, no warnings are
 * recorded and *warnings is not written. Returns PKI_SUCCESS.
 * Both: PKI_ERROR_FAILURE for bytes that are not a certificate, PKI_ERROR_NO_MEMORY,
 * PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (no bytes, or no directory format set). */
TESSRA_API uint32_t pki_validate_execute(pki_validate_rec* validate, const uint8_t* der,
                                         uint32_t len, uint32_t* warnings);

/* pki_validate_get_path_length stores the number of certificates of the last path (0 before any)
 * in *count when given. Returns PKI_SUCCESS or PKI_ERROR_INVALID_OBJECT. */
TESSRA_API uint32_t pki_validate_get_path_length(pki_validate_rec* validate, uint32_t* count);

/* pki_validate_get_path_warnings writes the warning word of each depth of the last path to
 * words[0 ..], as far as the capacity given in *count reaches (depths from
 * PKI_VALIDATE_MAX_DEPTH on have the word 0), and stores the path length in *count. Either may be
 * NULL, but words needs a count above 0. Returns PKI_SUCCESS, PKI_ERROR_INVALID_OBJECT,
 * PKI_ERROR_INVALID_ARG (words without a capacity, or an object that builds paths only) or
 * PKI_ERROR_FAILURE (no path yet). */
TESSRA_API uint32_t pki_validate_get_path_warnings(pki_validate_rec* validate, uint32_t* words,
                                                   uint32_t* count);

/* pki_validate_get_cert_in_path stores, each when its address is given, the DER encoding of the
 * path's certificate at `index` (the caller's, released with pki_validate_data_release), its
 * length, and its warning word (0 from depth PKI_VALIDATE_MAX_DEPTH on). Returns PKI_SUCCESS,
 * PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_ARG (no path or index not below its length) or
 * PKI_ERROR_NO_MEMORY. */
TESSRA_API uint32_t pki_validate_get_cert_in_path(pki_validate_rec* validate, uint32_t index,
                                                  uint8_t** der, uint32_t* len, uint32_t* warnings);

/* pki_validate_release frees *validate and everything it owns and sets *validate to NULL. */
TESSRA_API void pki_validate_release(pki_validate_rec** validate);

/* ---- Hash-link files ----
 * A hash-link file is named "<hash>.<n>": the subject hash (pki_x509_get_subject_hash) as eight
 * lower-case hexadecimal digits and n from 0 to 5. It holds the 8-bit path of a certificate file,
 * without terminator or line end. */
#define PKI_VALIDATE_MAX_LINKS 6u

/* pki_validate_save_link_files writes the link of `cert_name` for `hash` into `folder` (8-bit; a
 * NULL or empty folder is the current directory) under the first name H.0 .. H.5 that is absent
 * or stale (its file names a certificate file that does not exist). `cert_name` is 2-byte text
 * starting with a byte-order mark (see app_ucs2_str_to_asc_str); its 8-bit form is the content.
 * Refused: all six names taken by live links, a name without a byte-order mark or empty, a name
 * longer than PKI_VALIDATE_MAX_PATH_LEN characters, a folder and link name longer than that, a
 * hash wider than 32 bits, a file that cannot be written. A refusal returns PKI_ERROR_LINK_FILE
 * when `delete_on_failure` is non-zero (after FS_Delete(cert_name), which removes nothing in this
 * file system), else PKI_SUCCESS as a success does. */
TESSRA_API uint32_t pki_validate_save_link_files(unsigned long hash, const kal_wchar* folder,
                                                 const char* cert_name, uint32_t delete_on_failure);

TESSRA_END_DECLS

#endif /* PKI_VALIDATE_H */
