/* SPDX-License-Identifier: Apache-2.0 */
// Owners of the OpenSSL objects the tools handle themselves (what they read beside the library's
// view: names, extensions, PKCS#12 layouts, stores for a second look at a chain, the demo's
// throwaway PKI), one line per type. The library's own owners are internal to it; the owners of
// its public handles are in the support library (handles.h).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tessra::tools {

template <class T>
struct OsslFree;

#define TESSRA_TOOL_OWNER(type, release)                    \
  template <>                                               \
  struct OsslFree<type> {                                   \
    void operator()(type* p) const noexcept { release(p); } \
  }

TESSRA_TOOL_OWNER(BIO, BIO_free);
TESSRA_TOOL_OWNER(EVP_PKEY, EVP_PKEY_free);
TESSRA_TOOL_OWNER(PKCS12, PKCS12_free);
TESSRA_TOOL_OWNER(PBEPARAM, PBEPARAM_free);
TESSRA_TOOL_OWNER(PBE2PARAM, PBE2PARAM_free);
TESSRA_TOOL_OWNER(PBKDF2PARAM, PBKDF2PARAM_free);
TESSRA_TOOL_OWNER(SCRYPT_PARAMS, SCRYPT_PARAMS_free);
TESSRA_TOOL_OWNER(X509, X509_free);
TESSRA_TOOL_OWNER(X509_CRL, X509_CRL_free);
TESSRA_TOOL_OWNER(X509_EXTENSION, X509_EXTENSION_free);
TESSRA_TOOL_OWNER(X509_STORE_CTX, X509_STORE_CTX_free);
TESSRA_TOOL_OWNER(SSL_CTX, SSL_CTX_free);

#undef TESSRA_TOOL_OWNER

// Ossl<T> owns one OpenSSL object.
template <class T>
using Ossl = std::unique_ptr<T, OsslFree<T>>;

}  // namespace tessra::tools
