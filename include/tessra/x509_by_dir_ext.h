/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Hashed certificate directories named by the old (MD5-based) subject-name hash.
 *
 * The device's trust anchors lie in directories whose files are named after
 * X509_NAME_hash_old of the certificate's subject (CRLs: of their issuer): "1a2b3c4d.0",
 * "1a2b3c4d.1", ... for certificates, "1a2b3c4d.r0", ... for CRLs. OpenSSL's own hashed-directory
 * method reads the newer SHA-1-based names; the method here reads the old ones, with one file type
 * (PEM or DER) per directory.
 */
#ifndef X509_BY_DIR_EXT_H
#define X509_BY_DIR_EXT_H

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* X509_LOOKUP_hash_dir_ext returns the process-wide lookup method for old-hash directories, built
 * on the first call (safe when several threads make it together); NULL only when OpenSSL has no
 * memory for it. The method belongs to the library and lives until the process ends: never free it.
 * Its control X509_L_ADD_DIR (X509_LOOKUP_add_dir) adds the ':'-separated directories of its
 * argument in order, with the file type given (X509_FILETYPE_PEM or X509_FILETYPE_ASN1;
 * X509_FILETYPE_DEFAULT adds OpenSSL's default certificate directory as PEM); a directory already
 * in the lookup's list is not added again and keeps its first file type. Like OpenSSL's own
 * methods, a successful X509_LOOKUP_by_subject leaves in its X509_OBJECT a pointer borrowed from
 * the store's cache: take a reference (X509_OBJECT_up_ref_count) before the object is freed. */
TESSRA_API X509_LOOKUP_METHOD* X509_LOOKUP_hash_dir_ext(void);

/* X509_STORE_load_locations_Ext attaches the CA file `file` and the hashed directories `path`
 * (':'-separated, either may be NULL) to `store`, both read with the OpenSSL file type `type`.
 * With type X509_FILETYPE_PEM (1) or X509_FILETYPE_ASN1 (2): the file's certificates (and, when
 * PEM, its CRLs) are loaded at once, and the directories are added to the store's one lookup of
 * X509_LOOKUP_hash_dir_ext(), to be read when a verification needs an issuer or CRLs; a file that
 * fails to load stops the call before the directories are added. Any other type hands the call to
 * X509_STORE_load_locations (a PEM file, OpenSSL's own hashed directories).
 * Returns 1 on success, 0 on failure (store NULL, neither name given, an empty directory list, or
 * OpenSSL refused the file or the directories; OpenSSL's error queue says why). A directory that
 * does not exist is added all the same: it just never yields a certificate. The store keeps what
 * it loaded. */
TESSRA_API int X509_STORE_load_locations_Ext(X509_STORE* store, const char* file, const char* path,
                                             int type);

TESSRA_END_DECLS

#endif /* X509_BY_DIR_EXT_H */
