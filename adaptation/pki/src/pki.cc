// SPDX-License-Identifier: Apache-2.0
// The PKI frame: library start-up, contexts, owned buffers and their release.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>

#include "pki.h"
#include "pki_internal.h"
#include "qel_debug.h"
#include "qel_sync.h"

void* pki_lib_mutex_id = nullptr;

namespace tessra::pki {
namespace {

// Set once by the first pki_context_new, after the tables are loaded, and never reset. The
// platform mutex around the loading excludes nothing, so a once flag keeps it to one call and
// makes every other caller wait until it is done.
std::atomic<uint8_t> pki_lib_algs_added{0};
std::once_flag g_algorithms_once;

// The result codes with their macro names (spelled by the macros themselves) and meanings, the
// one source of pki_result_name and pki_result_text.
#define TESSRA_PKI_RESULT(code, text) \
  ResultText { code, #code, text }

constexpr ResultText kResults[] = {
    TESSRA_PKI_RESULT(PKI_SUCCESS, "success"),
    TESSRA_PKI_RESULT(PKI_ERROR_FAILURE,
                      "general failure: an OpenSSL operation failed, or the operation is not "
                      "supported; a failed signature check; pki_err_convert always gives it"),
    TESSRA_PKI_RESULT(PKI_ERROR_NO_MEMORY, "out of memory"),
    TESSRA_PKI_RESULT(PKI_ERROR_INVALID_OBJECT,
                      "invalid object: the object's check function failed"),
    TESSRA_PKI_RESULT(PKI_ERROR_NOT_FOUND,
                      "nothing (more) found: no further PEM block, no further PKCS#12 bag"),
    TESSRA_PKI_RESULT(PKI_ERROR_WRONG_PASSWORD,
                      "wrong password: a PKCS#12 integrity check or a PKCS#8 decryption failed"),
    TESSRA_PKI_RESULT(PKI_ERROR_LINK_FILE, "a hash-link file cannot be written"),
    TESSRA_PKI_RESULT(PKI_ERROR_INVALID_ARG,
                      "invalid argument: a required pointer is null or a length is 0"),
    TESSRA_PKI_RESULT(PKI_ERROR_NO_EXTENSION,
                      "the certificate has no such extension (basic constraints, extended key "
                      "usage, OCSP access)"),
    TESSRA_PKI_RESULT(PKI_ERROR_NO_ISSUER_UID, "the certificate has no issuer unique identifier"),
    TESSRA_PKI_RESULT(PKI_ERROR_NO_SUBJECT_UID, "the certificate has no subject unique identifier"),
    TESSRA_PKI_RESULT(PKI_ERROR_DECODE,
                      "the data cannot be decoded or is not supported: DER or PEM decoding failed, "
                      "a signature algorithm outside the supported set, a key of the wrong type, "
                      "unexpected content"),
    TESSRA_PKI_RESULT(PKI_ERROR_PEM_TYPE, "a PEM block of a type that is not accepted"),
    TESSRA_PKI_RESULT(PKI_ERROR_TOO_LARGE, "the input is larger than 10240 bytes"),
};
#undef TESSRA_PKI_RESULT
static_assert(std::size(kResults) == 14);
static_assert(PKI_MAX_CONTAINER_LEN == 10240, "the text of PKI_ERROR_TOO_LARGE");

constexpr bool codes_rising() {
  for (std::size_t i = 1; i < std::size(kResults); ++i) {
    if (kResults[i].code <= kResults[i - 1].code) return false;
  }
  return true;
}
static_assert(codes_rising(), "one row per code, in code order");

const ResultText* find_result(uint32_t code) {
  for (const ResultText& row : kResults) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const ResultText> result_texts() { return kResults; }

bool algorithms_loaded() { return pki_lib_algs_added.load() != 0; }

bool assert_that(bool condition, const char* file, SourceLocation where) {
  sys_assert(condition ? 1 : 0, file, static_cast<int32_t>(where.line()));
  return condition;
}

bool fill_data(pki_data_rec& rec, const uint8_t* src, uint32_t len) {
  rec.len = len;
  rec.data = static_cast<uint8_t*>(alloc(len, kSrcPki));
  if (rec.data == nullptr) return false;
  std::memcpy(rec.data, src, len);
  return true;
}

void release_data(pki_data_rec& rec) {
  OPENSSL_free(rec.data);
  rec.data = nullptr;
  rec.len = 0;
}

uint32_t copy_out(const uint8_t* src, std::size_t len, uint8_t** out_data, uint32_t* out_len,
                  const char* file, SourceLocation where) {
  if (out_data == nullptr && out_len == nullptr) return PKI_ERROR_INVALID_ARG;
  if (len > UINT32_MAX) return PKI_ERROR_FAILURE;
  if (out_data != nullptr) {
    auto* copy = static_cast<uint8_t*>(alloc(len, file, where));
    if (copy == nullptr) return PKI_ERROR_NO_MEMORY;
    if (len != 0) std::memcpy(copy, src, len);
    *out_data = copy;
  }
  if (out_len != nullptr) *out_len = static_cast<uint32_t>(len);
  return PKI_SUCCESS;
}

Owned<BIO> mem_bio(const uint8_t* data, uint32_t len) {
  if (len > static_cast<uint32_t>(INT_MAX)) return nullptr;
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return nullptr;
  if (BIO_write(bio.get(), data, static_cast<int>(len)) != static_cast<int>(len)) return nullptr;
  return bio;
}

}  // namespace tessra::pki

using namespace tessra::pki;

extern "C" {

// The exported handle is a plain C variable; the library reads and writes it atomically, so that
// threads that start the toolkit at the same moment do not race on it.
void pki_lib_init(void) {
  std::atomic_ref<void*>(pki_lib_mutex_id).store(kal_create_mutex("PKI LIB MUTEX"));
}

uint32_t pki_context_new(pki_context* context) {
  const KeepCallerErrors errors;
  kal_mutexid const mutex = std::atomic_ref<void*>(pki_lib_mutex_id).load();
  kal_take_mutex(mutex);
  std::call_once(g_algorithms_once, [] {
    // All ciphers and digests, without reading OpenSSL's configuration file.
    OPENSSL_init_crypto(
        OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
        nullptr);
    pki_lib_algs_added.store(1);
  });
  kal_give_mutex(mutex);
  ossl_adp_RAND_seed();
  if (context != nullptr) *context = nullptr;
  return PKI_SUCCESS;
}

void pki_context_release(pki_context /*context*/) {}

uint32_t pki_err_convert(uint32_t /*error*/) { return PKI_ERROR_FAILURE; }

uint32_t pki_init_data(const uint8_t* src, uint32_t len, uint8_t** out_data, uint32_t* out_len) {
  const bool usable = assert_that(src != nullptr && len != 0, kSrcPki);
  if (out_len != nullptr) *out_len = len;
  if (out_data == nullptr) return 1;
  *out_data = nullptr;
  if (!usable) return 0;  // nothing to copy from: report no copy rather than read through null
  pki_data_rec rec{};
  if (!fill_data(rec, src, len)) return 0;
  *out_data = rec.data;
  return 1;
}

const char* pki_result_name(uint32_t code) {
  const ResultText* row = find_result(code);
  return row != nullptr ? row->name : "unknown";
}

const char* pki_result_text(uint32_t code) {
  const ResultText* row = find_result(code);
  return row != nullptr ? row->text : "unknown";
}

void pki_lib_data_release(void* buffer) {
  if (buffer != nullptr) OPENSSL_free(buffer);
}

// One entry under the five names of the families that hand out buffers.
void pki_x509_data_release(void* buffer) __attribute__((alias("pki_lib_data_release")));
void pki_pem_data_release(void* buffer) __attribute__((alias("pki_lib_data_release")));
void pki_pkcs8key_data_release(void* buffer) __attribute__((alias("pki_lib_data_release")));
void pki_validate_data_release(void* buffer) __attribute__((alias("pki_lib_data_release")));

}  // extern "C"

// Record layouts on the 32-bit Arm target.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(pki_data_rec) == 8 && offsetof(pki_data_rec, len) == 4);
static_assert(sizeof(pki_x509_rec) == 12 && offsetof(pki_x509_rec, x509) == 8);
static_assert(sizeof(pki_list_elem) == 4);
static_assert(sizeof(pki_name_rec) == 112 && offsetof(pki_name_rec, len) == 4 &&
              offsetof(pki_name_rec, attr_value) == 8 && offsetof(pki_name_rec, attr_wide) == 60);
#endif
static_assert(sizeof(pki_time_rec) == 8 && offsetof(pki_time_rec, month) == 2 &&
              offsetof(pki_time_rec, reserved) == 7);
