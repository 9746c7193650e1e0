// SPDX-License-Identifier: Apache-2.0
// Chain validation: the validation object, its executions (OpenSSL's chain verification with
// every problem recorded per depth, or path building by issuer names), and the getters of the
// path. The warning table is in pki_validate_table.cc.

#include "pki_validate.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "pki.h"
#include "pki_internal.h"
#include "qel_text.h"
#include "x509_by_dir_ext.h"

// The record as the client on the target sees it.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(pki_validate_rec, untrusted) == 4);
static_assert(offsetof(pki_validate_rec, path_chain) == 8);
static_assert(offsetof(pki_validate_rec, store_ctx) == 12);
static_assert(offsetof(pki_validate_rec, verify_dir) == 16);
static_assert(offsetof(pki_validate_rec, all_warnings) == 280);
static_assert(offsetof(pki_validate_rec, depth_warnings) == 284);
static_assert(offsetof(pki_validate_rec, dir_format) == 324);
static_assert(offsetof(pki_validate_rec, mode) == 328);
static_assert(sizeof(pki_validate_rec) == 332);
#endif
static_assert(offsetof(pki_validate_rec, store) == 0);
static_assert(sizeof(pki_validate_rec::verify_dir) == PKI_VALIDATE_PATH_SIZE);
static_assert(std::size(pki_validate_rec{}.depth_warnings) == PKI_VALIDATE_MAX_DEPTH);

TESSRA_MAKE_RECORD_DELETER(pki_validate_rec, pki_validate_release);

namespace tessra::pki::validate {
namespace {

bool check_context(const pki_validate_rec* v) {
  return v != nullptr && v->store != nullptr && v->store_ctx != nullptr;
}

// decode reads the first DER certificate of the bytes, as d2i_X509_bio reads it from a memory BIO
// holding them, but in place: buffering a copy of them first cost OpenSSL 3.5's much faster
// decoder a few percent of a validation. Bytes after the certificate are not looked at.
[[nodiscard]] Owned<X509> decode(const uint8_t* der, uint32_t len) {
  const unsigned char* cursor = der;
  const long available = std::in_range<long>(len) ? static_cast<long>(len) : LONG_MAX;
  return Owned<X509>(d2i_X509(nullptr, &cursor, available));
}

// The context is set up for one execution and cleaned when it ends, whatever the way out.
class ContextUse {
 public:
  explicit ContextUse(X509_STORE_CTX* ctx) : ctx_(ctx) {}
  ~ContextUse() { X509_STORE_CTX_cleanup(ctx_); }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;

 private:
  X509_STORE_CTX* ctx_;
};

void clear_warnings(pki_validate_rec* v) {
  v->all_warnings = 0;
  std::memset(v->depth_warnings, 0, sizeof v->depth_warnings);
}

// record_problem adds the warning bits of `error` at `depth` to the chain's word and, for a depth
// the record has room for, to that depth's word.
void record_problem(pki_validate_rec* v, int error, int depth) {
  const uint32_t bits = validate_warning_bits(error, depth);
  v->all_warnings |= bits;
  if (depth >= 0 && depth < static_cast<int>(PKI_VALIDATE_MAX_DEPTH)) {
    v->depth_warnings[depth] |= bits;
  }
}

// verify_cb is called by OpenSSL for every problem found (ok 0) and every certificate that
// passed. It records the problem and lets OpenSSL go on, so that every problem of the chain is
// recorded; the outcome is decided from the recorded bits.
int verify_cb(int ok, X509_STORE_CTX* ctx) {
  auto* v = static_cast<pki_validate_rec*>(X509_STORE_CTX_get_ex_data(ctx, 0));
  if (v == nullptr) return ok;
  if (ok != 0) {
    if (X509_STORE_CTX_get_error(ctx) == X509_V_ERR_APPLICATION_VERIFICATION) clear_warnings(v);
    return 1;
  }
  record_problem(v, X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx));
  return 1;
}

[[nodiscard]] uint32_t run_verification(pki_validate_rec* v, uint32_t* warnings) {
  X509_STORE_CTX* ctx = v->store_ctx;
  X509_STORE_CTX_set_verify_cb(ctx, verify_cb);
  if (X509_STORE_CTX_set_ex_data(ctx, 0, v) < 1) return PKI_ERROR_FAILURE;
  // Self-signed certificates of the store are the anchors; no purpose, flags or depth are set.
  X509_STORE_CTX_set_trust(ctx, X509_TRUST_COMPAT);
  const int verified = X509_verify_cert(ctx);
  if (verified <= 0 && (v->all_warnings & PKI_VALIDATE_FAIL_MASK) == 0) {
    // OpenSSL can give up without reporting a problem to the callback (a certificate whose key
    // it cannot read stops the path building as an internal error); the words still say why.
    const int error = X509_STORE_CTX_get_error(ctx);
    record_problem(v, error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error,
                   std::max(0, X509_STORE_CTX_get_error_depth(ctx)));
  }
  if (warnings != nullptr) *warnings = v->all_warnings;
  v->path_chain = X509_STORE_CTX_get1_chain(ctx);
  X509_STORE_CTX_set_ex_data(ctx, 0, nullptr);
  if ((v->all_warnings & PKI_VALIDATE_FAIL_MASK) != 0 || verified <= 0) return PKI_ERROR_FAILURE;
  return PKI_SUCCESS;
}

bool in_path(STACK_OF(X509) * path, X509* cert) {
  for (int i = 0; i < sk_X509_num(path); ++i) {
    if (X509_cmp(sk_X509_value(path, i), cert) == 0) return true;
  }
  return false;
}

// build_path walks from `cert` through issuers found by name in the store and its directories.
[[nodiscard]] uint32_t build_path(pki_validate_rec* v, Owned<X509> cert) {
  Owned<STACK_OF(X509)> path(sk_X509_new_null());
  if (!path) return PKI_ERROR_NO_MEMORY;
  X509* current = cert.get();
  if (sk_X509_push(path.get(), current) == 0) return PKI_ERROR_NO_MEMORY;
  cert.release();
  while (static_cast<uint32_t>(sk_X509_num(path.get())) < PKI_VALIDATE_PATH_ONLY_MAX_LEN) {
    const X509_NAME* issuer_name = X509_get_issuer_name(current);
    if (X509_NAME_cmp(X509_get_subject_name(current), issuer_name) == 0) break;
    Owned<X509_OBJECT> found(X509_OBJECT_new());
    if (!found) return PKI_ERROR_NO_MEMORY;
    if (X509_STORE_CTX_get_by_subject(v->store_ctx, X509_LU_X509, issuer_name, found.get()) <= 0) {
      break;
    }
    X509* issuer = X509_OBJECT_get0_X509(found.get());
    // Certificates that issue each other would lead the walk round in a circle.
    if (issuer == nullptr || in_path(path.get(), issuer)) break;
    if (X509_up_ref(issuer) != 1) return PKI_ERROR_FAILURE;
    if (sk_X509_push(path.get(), issuer) == 0) {
      X509_free(issuer);
      return PKI_ERROR_NO_MEMORY;
    }
    current = issuer;
  }
  v->path_chain = path.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t validate_new(uint32_t mode, pki_validate_rec** out) {
  if (out == nullptr) return PKI_ERROR_INVALID_ARG;
  Owned<pki_validate_rec> v(
      static_cast<pki_validate_rec*>(zalloc(sizeof(pki_validate_rec), kSrcValidate)));
  if (!v) return PKI_ERROR_NO_MEMORY;
  v->store = X509_STORE_new();
  v->store_ctx = X509_STORE_CTX_new();
  if (v->store == nullptr || v->store_ctx == nullptr) return PKI_ERROR_NO_MEMORY;
  v->mode = mode;
  *out = v.release();
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t add_cert(pki_validate_rec* v, uint32_t trusted, const uint8_t* der,
                                uint32_t len) {
  if (!check_context(v)) return PKI_ERROR_INVALID_OBJECT;
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  Owned<X509> cert = decode(der, len);
  if (!cert) return PKI_ERROR_FAILURE;
  if (trusted == 0 && v->mode != PKI_VALIDATE_MODE_PATH_ONLY) {
    if (v->untrusted == nullptr) v->untrusted = sk_X509_new_null();
    if (v->untrusted == nullptr || sk_X509_push(v->untrusted, cert.get()) == 0) {
      return PKI_ERROR_NO_MEMORY;
    }
    cert.release();
    return PKI_SUCCESS;
  }
  // The store takes its own reference; OpenSSL 3 counts a certificate it holds already as added.
  return X509_STORE_add_cert(v->store, cert.get()) == 1 ? PKI_SUCCESS : PKI_ERROR_FAILURE;
}

[[nodiscard]] uint32_t set_verify_path(pki_validate_rec* v, const kal_wchar* path,
                                       uint32_t format) {
  if (!check_context(v)) return PKI_ERROR_INVALID_OBJECT;
  if (path == nullptr || format == 0) return PKI_ERROR_INVALID_ARG;
  v->dir_format = format;
  std::memset(v->verify_dir, 0, sizeof v->verify_dir);
  const std::size_t length = app_ucs2_strlen(path);
  if (length > PKI_VALIDATE_MAX_PATH_LEN) return PKI_ERROR_INVALID_ARG;
  app_ucs2_wcs_n_to_asc_str(v->verify_dir, path, length);
  if (length >= 1 && v->verify_dir[length - 1] == '\\') v->verify_dir[length - 1] = '\0';
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t execute(pki_validate_rec* v, const uint8_t* der, uint32_t len,
                               uint32_t* warnings) {
  if (!check_context(v)) return PKI_ERROR_INVALID_OBJECT;
  if (der == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  int type = 0;
  if (v->dir_format == PKI_VALIDATE_FORMAT_DER) {
    type = X509_FILETYPE_ASN1;
  } else if (v->dir_format == PKI_VALIDATE_FORMAT_PEM) {
    type = X509_FILETYPE_PEM;
  } else {
    return PKI_ERROR_INVALID_ARG;
  }
  // Attaching a directory the store has already is no change (the lookup keeps one entry per
  // directory); an empty or refused path leaves the store as it was. Neither is an error here.
  if (v->verify_dir[0] != '\0') {
    const KeepCallerErrors errors;
    (void)X509_STORE_load_locations_Ext(v->store, nullptr, v->verify_dir, type);
  }

  // Each execution stands on its own: its words and its path replace the last one's.
  clear_warnings(v);
  sk_X509_pop_free(v->path_chain, X509_free);
  v->path_chain = nullptr;

  Owned<X509> cert = decode(der, len);
  if (!cert) return PKI_ERROR_FAILURE;
  const ContextUse use(v->store_ctx);
  if (X509_STORE_CTX_init(v->store_ctx, v->store, cert.get(), v->untrusted) != 1) {
    return PKI_ERROR_FAILURE;
  }
  if (v->mode == PKI_VALIDATE_MODE_PATH_ONLY) return build_path(v, std::move(cert));
  // The path holds its own references; the decoded certificate is released on return.
  return run_verification(v, warnings);
}

uint32_t path_length(const pki_validate_rec* v) {
  return v->path_chain != nullptr ? static_cast<uint32_t>(sk_X509_num(v->path_chain)) : 0;
}

uint32_t word_at(const pki_validate_rec* v, uint32_t depth) {
  return depth < PKI_VALIDATE_MAX_DEPTH ? v->depth_warnings[depth] : 0;
}

[[nodiscard]] uint32_t get_path_warnings(const pki_validate_rec* v, uint32_t* words,
                                         uint32_t* count) {
  if (!check_context(v)) return PKI_ERROR_INVALID_OBJECT;
  if (words != nullptr && (count == nullptr || *count == 0)) return PKI_ERROR_INVALID_ARG;
  if (v->mode == PKI_VALIDATE_MODE_PATH_ONLY) return PKI_ERROR_INVALID_ARG;
  if (v->path_chain == nullptr) return PKI_ERROR_FAILURE;
  const uint32_t n = path_length(v);
  if (words != nullptr) {
    for (uint32_t i = 0; i < n && i < *count; ++i) words[i] = word_at(v, i);
  }
  if (count != nullptr) *count = n;
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t get_cert_in_path(const pki_validate_rec* v, uint32_t index, uint8_t** der,
                                        uint32_t* len, uint32_t* warnings) {
  if (!check_context(v)) return PKI_ERROR_INVALID_OBJECT;
  const uint32_t n = path_length(v);
  if (n == 0 || index >= n) return PKI_ERROR_INVALID_ARG;
  CryptoBytes copy;
  uint32_t der_len = 0;
  const uint32_t encoded = encode_x509(sk_X509_value(v->path_chain, static_cast<int>(index)),
                                       kSrcValidate, &copy, &der_len);
  if (encoded != PKI_SUCCESS) return encoded;
  if (der != nullptr) *der = copy.release();
  if (len != nullptr) *len = der_len;
  if (warnings != nullptr) *warnings = word_at(v, index);
  return PKI_SUCCESS;
}

void release(pki_validate_rec** address) {
  if (address == nullptr || *address == nullptr) return;
  pki_validate_rec* v = *address;
  X509_STORE_CTX_free(v->store_ctx);
  X509_STORE_free(v->store);
  sk_X509_pop_free(v->untrusted, X509_free);
  sk_X509_pop_free(v->path_chain, X509_free);
  OPENSSL_free(v);
  *address = nullptr;
}

}  // namespace
}  // namespace tessra::pki::validate

using namespace tessra::pki;

extern "C" {

uint32_t pki_validate_new(pki_context, uint32_t mode, pki_validate_rec** out) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::validate_new(mode, out);
}

uint32_t pki_validate_add_cert(pki_validate_rec* validate, uint32_t trusted, const uint8_t* der,
                               uint32_t len) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::add_cert(validate, trusted, der, len);
}

uint32_t pki_validate_set_verify_path(pki_validate_rec* validate, const kal_wchar* path,
                                      uint32_t format) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::set_verify_path(validate, path, format);
}

uint32_t pki_validate_execute(pki_validate_rec* validate, const uint8_t* der, uint32_t len,
                              uint32_t* warnings) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::execute(validate, der, len, warnings);
}

uint32_t pki_validate_get_path_length(pki_validate_rec* validate, uint32_t* count) {
  if (!validate::check_context(validate)) return PKI_ERROR_INVALID_OBJECT;
  if (count != nullptr) *count = validate::path_length(validate);
  return PKI_SUCCESS;
}

uint32_t pki_validate_get_path_warnings(pki_validate_rec* validate, uint32_t* words,
                                        uint32_t* count) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::get_path_warnings(validate, words, count);
}

uint32_t pki_validate_get_cert_in_path(pki_validate_rec* validate, uint32_t index, uint8_t** der,
                                       uint32_t* len, uint32_t* warnings) {
  const tessra::pki::KeepCallerErrors errors;
  return validate::get_cert_in_path(validate, index, der, len, warnings);
}

void pki_validate_release(pki_validate_rec** validate) { validate::release(validate); }

}  // extern "C"
