// SPDX-License-Identifier: Apache-2.0
// Trust anchors of a context: CA files and hashed CA directories, with the device's own CA
// directories after the caller's.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_fs.h"
#include "qel_internal.h"
#include "sec_ssl_config.h"
#include "x509_by_dir_ext.h"

namespace tessra::ssl {
namespace {

// The device's CA directories, hashed by the old subject-name hash, holding PEM files.
constexpr const char* kSystemCaDir = "/system/etc/security/cacerts_supl";
constexpr const char* kSdcardCaDir = "/sdcard/agps/cacerts";

// Marks a part (file or directory) the caller did not give.
constexpr std::int32_t kNotGiven = 65535;

enum class CaFileType { kPem, kDer, kUnknown };

// sniff_ca_file reads the CA file and tells PEM from DER by its text (searched as a C string, so
// a DER file's first zero byte ends the search). Sets *empty when the file has no byte.
CaFileType sniff_ca_file(const kal_wchar* file, bool* empty) {
  CryptoBuffer<unsigned char> content(Wipe::kYes);
  std::int32_t detail = 0;
  switch (read_whole_file(file, &content, &detail)) {
    case FileRead::kOk:
    case FileRead::kEmpty:
      break;
    case FileRead::kOpenFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Open() error: 0x%x", detail);
      return CaFileType::kUnknown;
    case FileRead::kSizeFailed:
      kal_lib_trace(TRACE_ERROR, "FS_GetFileSize() error: 0x%x", detail);
      return CaFileType::kUnknown;
    case FileRead::kNoMemory:
      kal_lib_trace(TRACE_ERROR, "sec_ssl_malloc() failed in TLS");
      return CaFileType::kUnknown;
    case FileRead::kReadFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Read() error: 0x%x", detail);
      return CaFileType::kUnknown;
  }
  *empty = content.size() == 1;
  const char* text = reinterpret_cast<const char*>(content.get());
  if (std::strstr(text, "-----BEGIN CERTIFICATE-----") != nullptr ||
      std::strstr(text, "-----BEGIN TRUSTED CERTIFICATE-----") != nullptr) {
    return CaFileType::kPem;
  }
  if (std::strstr(text, "-----BEGIN ") != nullptr) return CaFileType::kUnknown;
  return CaFileType::kDer;
}

// combine gives the call's result from the file part F and the directory part D.
[[nodiscard]] std::int32_t combine(bool has_file, std::int32_t file_result, bool has_dir,
                                   std::int32_t dir_result) {
  if ((has_file && file_result == SEC_SSL_OK) || (has_dir && dir_result == SEC_SSL_OK)) {
    return SEC_SSL_OK;
  }
  return has_file ? file_result : dir_result;
}

// ---- Client contexts: the context's certificate store ----

[[nodiscard]] std::int32_t client_file_part(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                            CaFileType type, bool empty, bool* no_memory) {
  if (file == nullptr) return kNotGiven;
  if (empty) {
    kal_lib_trace(TRACE_WARNING, "Empty file in loading CA");
    return SEC_SSL_ERR_EMPTY_CA_FILE;
  }
  const CryptoText name = narrow_name(file);
  if (name.get() == nullptr) {
    *no_memory = true;
    return SEC_SSL_ERR_NO_MEMORY;
  }
  const int ret = X509_STORE_load_locations_Ext(
      SSL_CTX_get_cert_store(ctx->ctx), name.get(), nullptr,
      type == CaFileType::kPem ? X509_FILETYPE_PEM : X509_FILETYPE_ASN1);
  return openssl_result(ret, "SSL_CTX_load_verify_locations");
}

[[nodiscard]] std::int32_t client_dir_part(sec_ssl_ctx_rec* ctx, const kal_wchar* path) {
  if (path == nullptr) return kNotGiven;
  const CryptoText name = narrow_name(path);
  if (name.get() == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  // A directory named with a trailing backslash loses it.
  if (const std::size_t length = std::strlen(name.get());
      length > 0 && name.get()[length - 1] == '\\') {
    name.get()[length - 1] = '\0';
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->ctx);
  const int ret = X509_STORE_load_locations_Ext(store, nullptr, name.get(), X509_FILETYPE_PEM);
  // The device directories follow the caller's; their results do not count (nor does a device
  // directory whose path does not fit its buffer).
  const tessra::DevicePath system_dir(kSystemCaDir);
  if (system_dir.c_str() != nullptr) {
    (void)X509_STORE_load_locations_Ext(store, nullptr, system_dir.c_str(), X509_FILETYPE_PEM);
  }
  if (ctx->sdcard_cert != 0) {
    const tessra::DevicePath sdcard_dir(kSdcardCaDir);
    if (sdcard_dir.c_str() != nullptr) {
      (void)X509_STORE_load_locations_Ext(store, nullptr, sdcard_dir.c_str(), X509_FILETYPE_PEM);
      (void)X509_STORE_load_locations_Ext(store, nullptr, sdcard_dir.c_str(), X509_FILETYPE_ASN1);
    }
  }
  return openssl_result(ret, "SSL_CTX_load_verify_locations");
}

[[nodiscard]] std::int32_t client_load(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                       const kal_wchar* path, CaFileType type, bool empty) {
  bool no_memory = false;
  const std::int32_t file_result = client_file_part(ctx, file, type, empty, &no_memory);
  if (no_memory) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_client_ctx_load_verify_locations() rets (%d,%d)",
                          SEC_SSL_ERR_NO_MEMORY, kNotGiven);
    return SEC_SSL_ERR_NO_MEMORY;
  }
  const std::int32_t dir_result = client_dir_part(ctx, path);
  qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_client_ctx_load_verify_locations() rets (%d,%d)",
                        file_result, dir_result);
  return combine(file != nullptr, file_result, path != nullptr, dir_result);
}

// ---- Server contexts: the CA names announced in certificate requests ----

[[nodiscard]] std::int32_t server_der_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file) {
  CryptoBuffer<unsigned char> content(Wipe::kYes);
  std::int32_t detail = 0;
  switch (read_whole_file(file, &content, &detail)) {
    case FileRead::kOk:
      break;
    case FileRead::kEmpty:
      kal_lib_trace(TRACE_WARNING, "Empty file in loading cert");
      return SEC_SSL_ERR_NO_FILE;
    case FileRead::kNoMemory:
      return SEC_SSL_ERR_NO_MEMORY;
    case FileRead::kOpenFailed:
    case FileRead::kSizeFailed:
    case FileRead::kReadFailed:
      return SEC_SSL_ERR_NO_FILE;
  }
  const unsigned char* cursor = content.get();
  Owned<X509> cert(d2i_X509(nullptr, &cursor, static_cast<long>(content.size() - 1)));
  if (cert == nullptr) return SEC_SSL_ERR_OPENSSL;
  return SSL_CTX_add_client_CA(ctx->ctx, cert.get()) == 1 ? SEC_SSL_OK : SEC_SSL_ERR_OPENSSL;
}

[[nodiscard]] std::int32_t server_file_part(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                            CaFileType type) {
  if (file == nullptr) return kNotGiven;
  if (type == CaFileType::kDer) return server_der_file(ctx, file);
  const CryptoText name = narrow_name(file);
  if (name.get() == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(name.get());
  if (names == nullptr) return SEC_SSL_ERR_NO_CA_NAMES;
  SSL_CTX_set_client_CA_list(ctx->ctx, names);
  return SEC_SSL_OK;
}

[[nodiscard]] std::int32_t server_dir_part(sec_ssl_ctx_rec* ctx, const kal_wchar* path) {
  if (path == nullptr) return kNotGiven;
  const CryptoText name = narrow_name(path);
  if (name.get() == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx->ctx);
  if (names == nullptr) {
    // A context without a list yet gets an empty one to add to.
    names = sk_X509_NAME_new_null();
    if (names == nullptr) return SEC_SSL_ERR_NO_MEMORY;
    SSL_CTX_set_client_CA_list(ctx->ctx, names);
  }
  return SSL_add_dir_cert_subjects_to_stack(names, name.get()) == 1 ? SEC_SSL_OK
                                                                    : SEC_SSL_ERR_OPENSSL;
}

[[nodiscard]] std::int32_t server_load(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                       const kal_wchar* path, CaFileType type) {
  const std::int32_t file_result = server_file_part(ctx, file, type);
  const std::int32_t dir_result = server_dir_part(ctx, path);
  return combine(file != nullptr, file_result, path != nullptr, dir_result);
}

// load_verify_locations loads the trust anchors of a checked context
// (sec_ssl_ctx_load_verify_locations): both parts must exist, the CA file is sniffed for its
// type, and the context's side decides where the anchors go.
[[nodiscard]] std::int32_t load_verify_locations(sec_ssl_ctx_rec* ctx, const kal_wchar* ca_file,
                                                 const kal_wchar* ca_path) {
  bool missing = false;
  if (ca_file != nullptr && FS_GetAttributes(ca_file) < 0) {
    kal_lib_trace(TRACE_WARNING, "File not exist in loading CA");
    missing = true;
  }
  if (ca_path != nullptr && FS_GetAttributes(ca_path) < 0) {
    kal_lib_trace(TRACE_WARNING, "Path not exist in loading CA");
    missing = true;
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "FS_GetAttributes(%d)", missing ? 1 : 0);
  if (missing) return SEC_SSL_ERR_NO_FILE;

  CaFileType type = CaFileType::kDer;
  bool empty = false;
  if (ca_file != nullptr) {
    type = sniff_ca_file(ca_file, &empty);
    if (type == CaFileType::kUnknown) {
      kal_lib_trace(TRACE_WARNING, "Unknown file type in loading CA");
      return SEC_SSL_ERR_BAD_FILE;
    }
    if (empty && ca_path == nullptr) {
      kal_lib_trace(TRACE_WARNING, "Empty file and path in loading cert");
      return SEC_SSL_OK;
    }
  }
  if (ctx->side == SEC_SSL_SIDE_CLIENT) return client_load(ctx, ca_file, ca_path, type, empty);
  return server_load(ctx, ca_file, ca_path, type);
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_ctx_load_verify_locations(sec_ssl_ctx_rec* ctx, const kal_wchar* ca_file,
                                          const kal_wchar* ca_path) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_ctx_load_verify_locations()");
  qel_agps_debug_printf(QEL_DBG_DEBUG, "ca_file:%s ca_path:%s",
                        ca_file != nullptr ? ca_file : "(null)",
                        ca_path != nullptr ? ca_path : "(null)");
  constexpr EntryCheck kCheck{.name = "sec_ssl_ctx_load_verify_locations", .trace_entry = false};
  if (const Stop stop = check_entry(ctx, kCheck, ca_file != nullptr || ca_path != nullptr)) {
    return *stop;
  }
  return load_verify_locations(ctx, ca_file, ca_path);
}

}  // extern "C"
