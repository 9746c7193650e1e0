// A context's own certificate and private key from files, encrypted PKCS#8 keys included.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "ossl_pkcs8_decrypt.h"
#include "ossl_ssl_config_internal.h"
#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_fs.h"
#include "qel_text.h"
#include "sec_ssl_config.h"

namespace tessra::ssl {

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
  auto* bytes = static_cast<unsigned char*>(sec_ssl_malloc(static_cast<std::size_t>(size) + 1));
  if (bytes == nullptr) {
    FS_Close(handle);
    return FileRead::kNoMemory;
  }
  std::memset(bytes, 0, static_cast<std::size_t>(size) + 1);
  out->reset(bytes, static_cast<std::size_t>(size) + 1);
  if (size == 0) {
    FS_Close(handle);
    return FileRead::kEmpty;
  }
  std::int32_t count = -1;
  const std::int32_t read = FS_Read(handle, bytes, size, &count);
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

// ErrorMark drops, when it goes out of scope, every error queued since it was made.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// decrypt_pkcs8 asks the context's password callback for the password and decrypts `sig`.
// Returns the decrypted key info, or nullptr with *code set (11 or 4102).
PKCS8_PRIV_KEY_INFO* decrypt_pkcs8(sec_ssl_ctx_rec* ctx, const X509_SIG* sig, std::int32_t* code) {
  // The password is cleared before the callback fills it and again before it is released.
  CryptoBuffer<char> password(static_cast<char*>(sec_ssl_malloc(kPasswordSize)), kPasswordSize,
                              Wipe::kYes);
  if (password) OPENSSL_cleanse(password.get(), kPasswordSize);
  if (!password) {
    *code = 11;
    return nullptr;
  }
  const int length =
      ctx->default_passwd_cb(password.get(), kPasswordSize, 0, ctx->default_passwd_cb_userdata);
  // A length outside the buffer would make the decryption read past it.
  if (length < 0 || length > kPasswordSize) {
    *code = 4102;
    return nullptr;
  }
  const ErrorMark mark;
  // The result decides, not the error queue: errors queued before this call (even by another
  // load) say nothing about it. Old schemes get the legacy provider for this decryption only.
  qel::Pkcs8Outcome outcome = qel::Pkcs8Outcome::kOk;
  PKCS8_PRIV_KEY_INFO* info = qel::decrypt_pkcs8(sig, password.get(), length, &outcome);
  if (info == nullptr) *code = 4102;
  return info;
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
    return 545;
  }
  // The result code says what went wrong; what OpenSSL queued on the way is dropped.
  const ErrorMark mark;
  const unsigned char* cursor = der;
  Owned<X509_SIG> sig(d2i_X509_SIG(nullptr, &cursor, der_len));
  if (sig == nullptr) return 545;

  std::int32_t code = 0;
  Owned<PKCS8_PRIV_KEY_INFO> info(decrypt_pkcs8(ctx, sig.get(), &code));
  sig.reset();
  if (info == nullptr) return code;

  Owned<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  info.reset();
  if (key == nullptr) return 4102;
  *key_type = EVP_PKEY_get_base_id(key.get());

  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) return 4102;
  std::int32_t result = 3;
  if (out != nullptr && static_cast<std::uint32_t>(length) <= *out_len) {
    unsigned char* write = out;
    if (i2d_PrivateKey(key.get(), &write) != length) return 4102;
    result = 0;
  }
  *out_len = static_cast<std::uint32_t>(length);
  return result;
}

namespace {

// Trace texts of one loader.
struct LoaderTexts {
  const char* entry;
  const char* null_pointer;
  const char* null_ctx;
  const char* invalid_type;
  const char* not_exist;
  const char* empty;
};

constexpr LoaderTexts kCertTexts = {
    "sec_ssl_ctx_use_certificate_file()",
    "NULL pointer to sec_ssl_ctx_use_certificate_file()",
    "NULL ctx->ctx in sec_ssl_ctx_use_certificate_file()",
    "Invalid param: sec_ssl_ctx_use_certificate_file(type=%d)",
    "File not exist in loading cert",
    "Empty file in loading cert",
};

constexpr LoaderTexts kKeyTexts = {
    "sec_ssl_ctx_use_privatekey_file()",
    "NULL pointer to sec_ssl_ctx_use_privatekey_file()",
    "NULL ctx->ctx in sec_ssl_ctx_use_privatekey_file()",
    "Invalid param: sec_ssl_ctx_use_privatekey_file(type=%d)",
    "File not exist in loading privkey",
    "Empty file in loading privkey",
};

// open_checks runs the checks common to both loaders: arguments, file type, and a file that
// exists and is not empty. Returns -1 when the loader may go on, else its result code.
std::int32_t open_checks(sec_ssl_ctx_rec* ctx, const kal_wchar* name, std::uint32_t type,
                         const LoaderTexts& texts) {
  kal_lib_trace(TRACE_FUNC, "%s", texts.entry);
  if (ctx == nullptr || name == nullptr) {
    kal_lib_trace(TRACE_ERROR, "%s", texts.null_pointer);
    return SEC_ERROR_NULL_PTR;
  }
  if (ctx->ctx == nullptr) {
    kal_lib_trace(TRACE_ERROR, "%s", texts.null_ctx);
    return 1;
  }
  if (type > 1) {
    kal_lib_trace(TRACE_ERROR, texts.invalid_type, static_cast<int>(type));
    return 2;
  }
  const std::int32_t handle = FS_Open(name, FS_FLAG_READ_ONLY);
  if (handle < 0) {
    kal_lib_trace(TRACE_ERROR, "%s", texts.not_exist);
    return -128;
  }
  std::int32_t size = -1;
  const std::int32_t sized = FS_GetFileSize(handle, &size);
  if (size == 0) kal_lib_trace(TRACE_WARNING, "%s", texts.empty);
  FS_Close(handle);
  if (sized != FS_NO_ERROR || size <= 0) return -128;
  return -1;
}

// use_encrypted_der_key loads an encrypted PKCS#8 DER key file into the context.
std::int32_t use_encrypted_der_key(sec_ssl_ctx_rec* ctx, const kal_wchar* name) {
  CryptoBuffer<unsigned char> file(Wipe::kYes);
  std::int32_t detail = 0;
  switch (read_whole_file(name, &file, &detail)) {
    case FileRead::kOk:
      break;
    case FileRead::kOpenFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Open() error: 0x%x", detail);
      return -128;
    case FileRead::kEmpty:
      kal_lib_trace(TRACE_WARNING, "Empty file in loading privkey");
      return -128;
    case FileRead::kSizeFailed:
      return -128;
    case FileRead::kNoMemory:
      return 11;
    case FileRead::kReadFailed:
      kal_lib_trace(TRACE_ERROR, "FS_Read() error: 0x%x", detail);
      return -128;
  }

  const auto file_length = static_cast<std::uint32_t>(file.size() - 1);
  std::uint32_t room = file_length;
  CryptoBuffer<unsigned char> key(Wipe::kYes);
  int key_type = 0;
  std::int32_t result = 3;
  // The key's traditional form may be longer than the container: then a second call gets the
  // length the first one wrote back.
  for (int attempt = 0; attempt < 2 && result == 3; ++attempt) {
    auto* bytes = static_cast<unsigned char*>(sec_ssl_malloc(static_cast<std::size_t>(room) + 1));
    if (bytes == nullptr) return 11;
    std::memset(bytes, 0, static_cast<std::size_t>(room) + 1);
    key.reset(bytes, static_cast<std::size_t>(room) + 1);
    result = cvrt_pkcs8_privkey(ctx, &key_type, file.get(), file_length, key.get(), &room);
  }
  if (result != 0) return result == 3 ? 4102 : result;
  const int used = SSL_CTX_use_PrivateKey_ASN1(key_type, ctx->ctx, key.get(), room);
  return used == 1 ? 0 : 4095;
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_ctx_use_certificate_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                         uint32_t type) {
  if (const std::int32_t checked = open_checks(ctx, file, type, kCertTexts); checked != -1) {
    return checked;
  }
  const CryptoText name = narrow_name(file);
  if (name.get() == nullptr) return 11;
  const int ret = type == 1 ? SSL_CTX_use_certificate_file(ctx->ctx, name.get(), SSL_FILETYPE_ASN1)
                            : SSL_CTX_use_certificate_chain_file(ctx->ctx, name.get());
  if (ret != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_use_certificate_file() error: 0x%x", ret);
    return 4095;
  }
  return 0;
}

int32_t sec_ssl_ctx_use_privatekey_file(sec_ssl_ctx_rec* ctx, const kal_wchar* file,
                                        uint32_t type) {
  if (const std::int32_t checked = open_checks(ctx, file, type, kKeyTexts); checked != -1) {
    return checked;
  }
  if (type == 1 && ctx->default_passwd_cb != nullptr) return use_encrypted_der_key(ctx, file);
  const CryptoText name = narrow_name(file);
  if (name.get() == nullptr) return 11;
  const int ret = SSL_CTX_use_PrivateKey_file(ctx->ctx, name.get(),
                                              type == 1 ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM);
  if (ret != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_use_PrivateKey_file() error: 0x%x", ret);
    return 4095;
  }
  return 0;
}

}  // extern "C"
