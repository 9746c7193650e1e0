// SPDX-License-Identifier: Apache-2.0
// A context's own certificate and private key from files, encrypted PKCS#8 keys included.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <utility>

#include "common_internal.h"
#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_fs.h"
#include "qel_text.h"
#include "sec_ssl_config.h"

namespace tessra::ssl {

namespace {

// zeroed_buffer gives `size` zero Ts from sec_ssl_malloc that are cleared again when they are
// released (file contents, passwords and keys pass through it); empty when there is no memory.
template <class T>
CryptoBuffer<T> zeroed_buffer(std::size_t size) {
  auto* bytes = static_cast<T*>(sec_ssl_malloc(size * sizeof(T)));
  if (bytes != nullptr) std::memset(bytes, 0, size * sizeof(T));
  return CryptoBuffer<T>(bytes, size, Wipe::kYes);
}

}  // namespace

// ---- Files through the file-system shim ----

FileRead read_whole_file(const kal_wchar* path, CryptoBuffer<unsigned char>* out,
                         std::int32_t* detail) {
  const std::int32_t handle = FS_Open(path, FS_FLAG_READ_ONLY);
  *detail = handle;
  if (handle < 0) return FileRead::kOpenFailed;
  std::int32_t size = -1;
  const std::int32_t sized = FS_GetFileSize(handle, &size);
  // The shim reports a failed size query as -1; a negative size must not size a buffer.
  if (sized != FS_NO_ERROR || size < 0) {
    *detail = sized != FS_NO_ERROR ? sized : size;
    FS_Close(handle);
    return FileRead::kSizeFailed;
  }
  *detail = size;
  *out = zeroed_buffer<unsigned char>(static_cast<std::size_t>(size) + 1);
  if (!*out) {
    FS_Close(handle);
    return FileRead::kNoMemory;
  }
  if (size == 0) {
    FS_Close(handle);
    return FileRead::kEmpty;
  }
  std::int32_t count = -1;
  const std::int32_t read = FS_Read(handle, out->get(), size, &count);
  FS_Close(handle);
  // One read of a regular file delivers it whole; anything less is a failure, not a shorter file.
  if (read != FS_NO_ERROR || count != size) {
    *detail = read != FS_NO_ERROR ? read : count;
    return FileRead::kReadFailed;
  }
  return FileRead::kOk;
}

CryptoText narrow_name(const kal_wchar* name) {
  const std::size_t length = app_ucs2_strlen(name);
  CryptoText copy(static_cast<char*>(sec_ssl_malloc(length + 1)));
  if (copy == nullptr) return copy;
  app_ucs2_wcs_n_to_asc_str(copy.get(), name, length);
  copy.get()[length] = '\0';
  return copy;
}

// ---- Encrypted private keys ----

namespace {

// The password buffer handed to the context's password callback.
constexpr int kPasswordSize = 64;

// decrypt_with_callback asks the context's password callback for the password and decrypts
// `sig`: the decrypted key info, or none with SEC_SSL_ERR_NO_MEMORY or SEC_SSL_ERR_BAD_KEY.
[[nodiscard]] Made<PKCS8_PRIV_KEY_INFO, std::int32_t> decrypt_with_callback(sec_ssl_ctx_rec* ctx,
                                                                            const X509_SIG* sig) {
  // The password is cleared before the callback fills it and again before it is released.
  const CryptoBuffer<char> password = zeroed_buffer<char>(kPasswordSize);
  if (!password) return {nullptr, SEC_SSL_ERR_NO_MEMORY};
  const int length =
      ctx->default_passwd_cb(password.get(), kPasswordSize, 0, ctx->default_passwd_cb_userdata);
  // A length outside the buffer would make the decryption read past it.
  if (length < 0 || length > kPasswordSize) return {nullptr, SEC_SSL_ERR_BAD_KEY};
  // The result decides, not the error queue: errors queued before this call (even by another
  // load) say nothing about it. Old schemes get the legacy provider for this decryption only.
  Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome> decrypted = decrypt_pkcs8(sig, password.get(), length);
  if (!decrypted) return {nullptr, SEC_SSL_ERR_BAD_KEY};
  return {std::move(decrypted.object), SEC_SSL_OK};
}

}  // namespace

std::int32_t cvrt_pkcs8_privkey(sec_ssl_ctx_rec* ctx, int* key_type, const unsigned char* der,
                                std::uint32_t der_len, unsigned char* out, std::uint32_t* out_len) {
  sys_assert(
      ctx != nullptr && key_type != nullptr && der != nullptr && der_len != 0 && out_len != nullptr,
      __FILE__, __LINE__);
  // The assertion only logs; a missing argument must still not be followed.
  if (ctx == nullptr || key_type == nullptr || der == nullptr || out_len == nullptr ||
      ctx->default_passwd_cb == nullptr) {
    return SEC_SSL_ERR_BAD_FILE;
  }
  // The result code says what went wrong; what OpenSSL queued on the way is dropped.
  const KeepCallerErrors errors;
  const unsigned char* cursor = der;
  Owned<X509_SIG> sig(d2i_X509_SIG(nullptr, &cursor, der_len));
  if (sig == nullptr) return SEC_SSL_ERR_BAD_FILE;

  Made<PKCS8_PRIV_KEY_INFO, std::int32_t> decrypted = decrypt_with_callback(ctx, sig.get());
  sig.reset();
  if (!decrypted) return decrypted.code;
  Owned<PKCS8_PRIV_KEY_INFO> info = std::move(decrypted.object);

  Owned<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  info.reset();
  if (key == nullptr) return SEC_SSL_ERR_BAD_KEY;
  *key_type = EVP_PKEY_get_base_id(key.get());

  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) return SEC_SSL_ERR_BAD_KEY;
  std::int32_t result = SEC_SSL_ERR_BUFFER_TOO_SMALL;
  if (out != nullptr && static_cast<std::uint32_t>(length) <= *out_len) {
    unsigned char* write = out;
    if (i2d_PrivateKey(key.get(), &write) != length) return SEC_SSL_ERR_BAD_KEY;
    result = SEC_SSL_OK;
  }
  *out_len = static_cast<std::uint32_t>(length);
  return result;
}

namespace {

// The entry checks and texts of one loader.
struct LoaderTexts {
  EntryCheck check;
  const char* invalid_type;
  const char* not_exist;
  const char* empty;
};

constexpr LoaderTexts kCertTexts = {
    {.name = "sec_ssl_ctx_use_certificate_file"},
    "Invalid param: sec_ssl_ctx_use_certificate_file(type=%d)",
    "File not exist in loading cert",
    "Empty file in loading cert",
};

constexpr LoaderTexts kKeyTexts = {
    {.name = "sec_ssl_ctx_use_privatekey_file"},
    "Invalid param: sec_ssl_ctx_use_privatekey_file(type=%d)",
    "File not exist in loading privkey",
    "Empty file in loading privkey",
};

// open_checks runs the checks common to both loaders: arguments, file type, and a file that
// exists and is not empty. Nothing when the loader may go on, else its result code.
[[nodiscard]] Stop open_checks(sec_ssl_ctx_rec* ctx, const kal_wchar* name, std::uint32_t type,
                               const LoaderTexts& texts) {
  if (Stop stop = check_entry(ctx, texts.check, name != nullptr)) return stop;
  if (type > SEC_SSL_FILETYPE_DER) {
    kal_lib_trace(TRACE_ERROR, texts.invalid_type, static_cast<int>(type));
    return SEC_SSL_ERR_INVALID_PARAM;
  }
  const std::int32_t handle = FS_Open(name, FS_FLAG_READ_ONLY);
  if (handle < 0) {
    kal_lib_trace(TRACE_ERROR, "%s", texts.not_exist);
    return SEC_SSL_ERR_NO_FILE;
  }
  std::int32_t size = -1;
  const std::int32_t sized = FS_GetFileSize(handle, &size);
  if (size == 0) kal_lib_trace(TRACE_WARNING, "%s", texts.empty);
  FS_Close(handle);
  if (sized != FS_NO_ERROR || size <= 0) return SEC_SSL_ERR_NO_FILE;
  return std::nullopt;
}

// use_encrypted_der_key loads an encrypted PKCS#8 DER key file into the context.
[[nodiscard]] std::int32_t use_encrypted_der_key(sec_ssl_ctx_rec* ctx, const kal_wchar* name) {
  CryptoBuffer<unsigned char> file(Wipe::kYes);
  std::int32_t detail = 0;
  switch (read_whole_file(name, &file, &detail)) {
    case FileRead::kOk:
      break;
    case FileRead::kOpenFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Open() error: 0x%x", detail);
      return SEC_SSL_ERR_NO_FILE;
    case FileRead::kEmpty:
      kal_lib_trace(TRACE_WARNING, "Empty file in loading privkey");
      return SEC_SSL_ERR_NO_FILE;
    case FileRead::kSizeFailed:
      return SEC_SSL_ERR_NO_FILE;
    case FileRead::kNoMemory:
      return SEC_SSL_ERR_NO_MEMORY;
    case FileRead::kReadFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Read() error: 0x%x", detail);
      return SEC_SSL_ERR_NO_FILE;
  }

  const auto file_length = static_cast<std::uint32_t>(file.size() - 1);
  std::uint32_t room = file_length;
  CryptoBuffer<unsigned char> key(Wipe::kYes);
  int key_type = 0;
  std::int32_t result = SEC_SSL_ERR_BUFFER_TOO_SMALL;
  // The key's traditional form may be longer than the container: then a second call gets the
  // length the first one wrote back.
  for (int attempt = 0; attempt < 2 && result == SEC_SSL_ERR_BUFFER_TOO_SMALL; ++attempt) {
    key = zeroed_buffer<unsigned char>(static_cast<std::size_t>(room) + 1);
    if (!key) return SEC_SSL_ERR_NO_MEMORY;
    result = cvrt_pkcs8_privkey(ctx, &key_type, file.get(), file_length, key.get(), &room);
  }
  if (result != SEC_SSL_OK)
    return result == SEC_SSL_ERR_BUFFER_TOO_SMALL ? SEC_SSL_ERR_BAD_KEY : result;
  const int used = SSL_CTX_use_PrivateKey_ASN1(key_type, ctx->ctx, key.get(), room);
  return used == 1 ? SEC_SSL_OK : SEC_SSL_ERR_OPENSSL;
}

// use_certificate_file loads the checked certificate file: a PEM chain or one DER certificate.
[[nodiscard]] std::int32_t use_certificate_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                                std::uint32_t type) {
  const CryptoText name = narrow_name(file);
  if (name == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  const int ret = type == SEC_SSL_FILETYPE_DER
                      ? SSL_CTX_use_certificate_file(ctx->ctx, name.get(), SSL_FILETYPE_ASN1)
                      : SSL_CTX_use_certificate_chain_file(ctx->ctx, name.get());
  return openssl_result(ret, "SSL_CTX_use_certificate_file");
}

// use_privatekey_file loads the checked key file; a DER file of a context with a password
// callback is an encrypted PKCS#8 container.
[[nodiscard]] std::int32_t use_privatekey_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                               std::uint32_t type) {
  if (type == SEC_SSL_FILETYPE_DER && ctx->default_passwd_cb != nullptr) {
    return use_encrypted_der_key(ctx, file);
  }
  const CryptoText name = narrow_name(file);
  if (name == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  const int ret = SSL_CTX_use_PrivateKey_file(
      ctx->ctx, name.get(), type == SEC_SSL_FILETYPE_DER ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM);
  return openssl_result(ret, "SSL_CTX_use_PrivateKey_file");
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_ctx_use_certificate_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                         uint32_t type) {
  if (const Stop stop = open_checks(ctx, file, type, kCertTexts)) return *stop;
  return use_certificate_file(ctx, file, type);
}

int32_t sec_ssl_ctx_use_privatekey_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                        uint32_t type) {
  if (const Stop stop = open_checks(ctx, file, type, kKeyTexts)) return *stop;
  return use_privatekey_file(ctx, file, type);
}

}  // extern "C"
