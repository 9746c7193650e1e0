/* SPDX-License-Identifier: Apache-2.0 */
// Owners of what the library holds: OpenSSL objects and stacks of them, what making an object
// gives, the callers' errors on its queue and memory from OpenSSL's allocator (CRYPTO_malloc and
// sec_ssl_malloc, which hands out the same memory). Shared by every subsystem (and their tests);
// it names OpenSSL types only, so that no subsystem depends on another through it.
#pragma once

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tessra {

// ---- OpenSSL objects ----

// Deleter<T> releases one T; it is specialised once per type below (and for the library's own
// records where they are declared), so that a type without a line does not compile.
template <class T>
struct Deleter;

// TESSRA_MAKE_DELETER(type, release): `release(p)` frees a `type`. Use it in the global namespace
// or in namespace tessra.
#define TESSRA_MAKE_DELETER(type, release)                  \
  template <>                                               \
  struct tessra::Deleter<type> {                            \
    void operator()(type* p) const noexcept { release(p); } \
  }

// TESSRA_MAKE_RECORD_DELETER(type, release): `release(&p)` frees a `type`, for the public records
// whose release function takes the handle's address and clears it.
#define TESSRA_MAKE_RECORD_DELETER(type, release)            \
  template <>                                                \
  struct tessra::Deleter<type> {                             \
    void operator()(type* p) const noexcept { release(&p); } \
  }

}  // namespace tessra

TESSRA_MAKE_DELETER(BIO, BIO_free);
TESSRA_MAKE_DELETER(BUF_MEM, BUF_MEM_free);
TESSRA_MAKE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
TESSRA_MAKE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TESSRA_MAKE_DELETER(EVP_PKEY, EVP_PKEY_free);
TESSRA_MAKE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
TESSRA_MAKE_DELETER(GENERAL_NAMES, GENERAL_NAMES_free);
TESSRA_MAKE_DELETER(PKCS12, PKCS12_free);
TESSRA_MAKE_DELETER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
TESSRA_MAKE_DELETER(SSL, SSL_free);
TESSRA_MAKE_DELETER(SSL_CTX, SSL_CTX_free);
TESSRA_MAKE_DELETER(SSL_SESSION, SSL_SESSION_free);
TESSRA_MAKE_DELETER(X509, X509_free);
TESSRA_MAKE_DELETER(X509_CRL, X509_CRL_free);
TESSRA_MAKE_DELETER(X509_EXTENSION, X509_EXTENSION_free);
TESSRA_MAKE_DELETER(X509_NAME, X509_NAME_free);
TESSRA_MAKE_DELETER(X509_OBJECT, X509_OBJECT_free);
TESSRA_MAKE_DELETER(X509_PUBKEY, X509_PUBKEY_free);
TESSRA_MAKE_DELETER(X509_SIG, X509_SIG_free);
TESSRA_MAKE_DELETER(X509_STORE, X509_STORE_free);
TESSRA_MAKE_DELETER(X509_STORE_CTX, X509_STORE_CTX_free);

// ---- Stacks that own what they hold ----

namespace tessra {

inline void free_x509_stack(STACK_OF(X509) * stack) noexcept { sk_X509_pop_free(stack, X509_free); }
inline void free_pkcs7_stack(STACK_OF(PKCS7) * stack) noexcept {
  sk_PKCS7_pop_free(stack, PKCS7_free);
}
inline void free_safebag_stack(STACK_OF(PKCS12_SAFEBAG) * stack) noexcept {
  sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
}

}  // namespace tessra

TESSRA_MAKE_DELETER(STACK_OF(X509), tessra::free_x509_stack);
TESSRA_MAKE_DELETER(STACK_OF(PKCS7), tessra::free_pkcs7_stack);
TESSRA_MAKE_DELETER(STACK_OF(PKCS12_SAFEBAG), tessra::free_safebag_stack);

namespace tessra {

// Owned<T> owns one object; build it in its owner and release() it only on the success path.
template <class T>
using Owned = std::unique_ptr<T, Deleter<T>>;

// Made<T, Code> is what making a T gives, the one shape of every maker: the object (empty when
// it was not made) and the code that says why. A maker's result cannot be dropped unseen.
template <class T, class Code>
struct [[nodiscard]] Made {
  Owned<T> object;
  Code code;

  explicit operator bool() const noexcept { return object != nullptr; }
};

// ---- Memory from OpenSSL's allocator ----

// CryptoFree releases memory of OpenSSL's allocator: CRYPTO_malloc, OPENSSL_strdup,
// ASN1_STRING_to_UTF8, sec_ssl_malloc, ...
struct CryptoFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

// CryptoOwned<T> owns such memory holding a T (or the first of several).
template <class T>
using CryptoOwned = std::unique_ptr<T, CryptoFree>;
using CryptoBytes = CryptoOwned<std::uint8_t>;
using CryptoText = CryptoOwned<char>;

// ---- OpenSSL's error queue ----

// KeepCallerErrors keeps the errors that callers had queued on OpenSSL's error queue of this
// thread and drops, when it goes out of scope, every error queued while it lived: a result code
// says what went wrong. The callers' errors are taken off the queue when it is made and put back
// when it goes, in their order, with their files, lines, functions and texts, so that no number of
// errors queued meanwhile can push them out of OpenSSL's ring of 16 entries (a mark could not
// keep them: OpenSSL 3.0's key decoders alone queue more than that for one damaged key). The
// marks callers had set on them come back on the newest of them, so that a caller's
// ERR_pop_to_mark after the call still keeps every one of them.
class KeepCallerErrors {
 public:
  KeepCallerErrors() noexcept;
  ~KeepCallerErrors();
  KeepCallerErrors(const KeepCallerErrors&) = delete;
  KeepCallerErrors& operator=(const KeepCallerErrors&) = delete;

  // succeeded says the call succeeded on a path that queues no errors. When the caller's queue
  // was empty, there is then nothing to drop and the queue is not looked at again: each look
  // costs a certificate decode on OpenSSL 3.5 most of a percent.
  void succeeded() noexcept { succeeded_ = true; }

 private:
  // Copies (OpenSSL's allocator, nullptr for none) of what the queue owns of one error: the queue
  // frees its file and function names and its text with the entry.
  struct Entry {
    unsigned long code;
    char* file;
    int line;
    char* function;
    char* data;
  };
  // OpenSSL's ring holds at most 15 errors.
  static constexpr std::size_t kMaxEntries = 16;
  Entry entries_[kMaxEntries];  // [0, count_) are set; the rest is never read
  std::size_t count_ = 0;
  int marks_ = 0;
  bool succeeded_ = false;
};

// Whether a CryptoBuffer clears its bytes before releasing them (keys, passwords, key files).
enum class Wipe : bool { kNo = false, kYes = true };

// CryptoBuffer<T> owns `size` Ts from OpenSSL's allocator and, when made with Wipe::kYes, clears
// them (OPENSSL_cleanse) before releasing them, on every path.
template <class T>
class CryptoBuffer {
 public:
  explicit CryptoBuffer(Wipe wipe = Wipe::kNo) noexcept : wipe_(wipe) {}
  // Takes ownership of `size` Ts at `data` (nullptr: none).
  CryptoBuffer(T* data, std::size_t size, Wipe wipe) noexcept
      : data_(data), size_(data != nullptr ? size : 0), wipe_(wipe) {}
  ~CryptoBuffer() { reset(); }
  CryptoBuffer(CryptoBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        wipe_(other.wipe_) {}
  CryptoBuffer& operator=(CryptoBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      wipe_ = other.wipe_;
    }
    return *this;
  }
  CryptoBuffer(const CryptoBuffer&) = delete;
  CryptoBuffer& operator=(const CryptoBuffer&) = delete;

  T* get() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // release hands the Ts over to the caller, who clears and frees them from now on.
  [[nodiscard]] T* release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

  // reset releases what the buffer holds (cleared first when it wipes) and takes `size` Ts at
  // `data` instead.
  void reset(T* data = nullptr, std::size_t size = 0) noexcept {
    if (data_ != nullptr) {
      if (wipe_ == Wipe::kYes) OPENSSL_cleanse(data_, size_ * sizeof(T));
      OPENSSL_free(data_);
    }
    data_ = data;
    size_ = data != nullptr ? size : 0;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  Wipe wipe_;
};

}  // namespace tessra
