// PEM codec: one block of a PEM text by position, and DER bytes to one PEM block.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "pki_internal.h"
#include "pki_pem.h"
#include "qel_debug.h"

namespace tessra::pki::pem {
namespace {

// The labels handed out by the decoder, in the order they are compared.
constexpr std::array<std::string_view, 9> kAcceptedLabels = {
    PKI_PEM_LABEL_CERTIFICATE,     PKI_PEM_LABEL_X509_CERTIFICATE,
    PKI_PEM_LABEL_PKCS7,           PKI_PEM_LABEL_TRUSTED_CERTIFICATE,
    PKI_PEM_LABEL_ANY_PRIVATE_KEY, PKI_PEM_LABEL_RSA_PRIVATE_KEY,
    PKI_PEM_LABEL_DSA_PRIVATE_KEY, PKI_PEM_LABEL_ENCRYPTED_PRIVATE_KEY,
    PKI_PEM_LABEL_PRIVATE_KEY,
};
static_assert(kAcceptedLabels.size() == 9);

bool is_accepted_label(std::string_view label) {
  for (std::string_view accepted : kAcceptedLabels) {
    if (label == accepted) return true;
  }
  return false;
}

// One block as the reader hands it over; the header lines are not kept.
struct Block {
  CryptoText label;
  CryptoBytes data;
  long len = 0;
};

enum class ReadResult { kBlock, kNoBlock, kUnreadable };

// A copy of one queued OpenSSL error, so that it can be queued again once the entries around it
// have been dropped; `code` is 0 for none. The texts are copied because the queue frees an
// entry's texts with the entry.
struct QueuedError {
  unsigned long code = 0;
  std::string file;
  int line = 0;
  std::string func;
  std::string data;
  bool has_data = false;

  void queue_again() const {
    if (code == 0) return;
    ERR_new();
    ERR_set_debug(file.c_str(), line, func.c_str());
    if (has_data) {
      ERR_set_error(ERR_GET_LIB(code), ERR_GET_REASON(code), "%s", data.c_str());
    } else {
      ERR_set_error(ERR_GET_LIB(code), ERR_GET_REASON(code), nullptr);
    }
  }
};

// ReaderErrors keeps the caller's queued OpenSSL errors out of the reader's way for its lifetime:
// a mark is set above them, and whatever was queued after it is dropped when the scope ends. A
// probe entry of its own lies right above the mark, so that the newest error can be told to be
// the reader's or none at all (the reader fails on an empty body without queuing anything).
class ReaderErrors {
 public:
  ReaderErrors() {
    // Fails only on an empty queue; the pop below then empties the queue, which keeps it as it was.
    ERR_set_mark();
    ERR_raise(ERR_LIB_USER, kProbeReason);
  }
  ~ReaderErrors() { ERR_pop_to_mark(); }
  ReaderErrors(const ReaderErrors&) = delete;
  ReaderErrors& operator=(const ReaderErrors&) = delete;

  // newest returns the newest error queued since the scope began (code 0 when there is none).
  QueuedError newest() const {
    QueuedError error;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int flags = 0;
    error.code = ERR_peek_last_error_all(&file, &error.line, &func, &data, &flags);
    if (ERR_GET_LIB(error.code) == ERR_LIB_USER && ERR_GET_REASON(error.code) == kProbeReason) {
      return QueuedError{};
    }
    if (file != nullptr) error.file = file;
    if (func != nullptr) error.func = func;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
      error.data = data;
      error.has_data = true;
    }
    return error;
  }

 private:
  static constexpr int kProbeReason = 1;
};

// read_block reads the next block of `bio` into `block` (its previous content released first).
// kNoBlock when the text holds no further begin line, kUnreadable for a block that cannot be
// decoded (bad base64, bad or missing end line, empty body); then *failure is the reader's error.
ReadResult read_block(BIO* bio, const ReaderErrors& errors, Block& block, QueuedError* failure) {
  block = Block{};
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &label, &header, &data, &len) != 1) {
    *failure = errors.newest();
    const unsigned long error = failure->code;
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      return ReadResult::kNoBlock;
    }
    return ReadResult::kUnreadable;
  }
  OPENSSL_free(header);
  block.label.reset(label);
  block.data.reset(data);
  block.len = len;
  return ReadResult::kBlock;
}

// read_block_at reads blocks of `bio` up to the one at `index` (counted from 0) into `block`.
// Every error the reads queue is dropped again; for kUnreadable *failure is the reader's.
ReadResult read_block_at(BIO* bio, uint32_t index, Block& block, QueuedError* failure) {
  const ReaderErrors errors;
  for (uint32_t position = 0;; ++position) {
    const ReadResult result = read_block(bio, errors, block, failure);
    if (result != ReadResult::kBlock || position == index) return result;
  }
}

uint32_t decode_by_index(const uint8_t* pem, uint32_t len, uint32_t index, char** label,
                         uint8_t** data, uint32_t* data_len) {
  if (pem == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  Owned<BIO> bio = mem_bio(pem, len);
  if (!bio) return PKI_ERROR_NO_MEMORY;

  Block block;
  QueuedError failure;
  switch (read_block_at(bio.get(), index, block, &failure)) {
    case ReadResult::kBlock:
      break;
    case ReadResult::kNoBlock:
      // The end of the blocks is an ordinary answer: nothing is left queued for it.
      return PKI_ERROR_NOT_FOUND;
    case ReadResult::kUnreadable:
      // The reader's reason stays queued, after the caller's own errors.
      failure.queue_again();
      return PKI_ERROR_DECODE;
  }

  if (!is_accepted_label(block.label.get())) {
    kal_lib_trace(TRACE_WARNING, "pki_pem_decode_by_index() -- can't find cert");
    // The label note needs an error to hang on: the successful read queued none.
    ERR_raise(ERR_LIB_PEM, ERR_R_UNSUPPORTED);
    ERR_add_error_data(2, "name=", block.label.get());
    return PKI_ERROR_PEM_TYPE;
  }
  // The text is at most 4 GiB - 1 bytes, so its decoded bytes fit the length type.
  if (label != nullptr) *label = block.label.release();
  if (data != nullptr) *data = block.data.release();
  if (data_len != nullptr) *data_len = static_cast<uint32_t>(block.len);
  return PKI_SUCCESS;
}

uint32_t encode(const char* label, const uint8_t* der, uint32_t len, uint8_t** pem,
                uint32_t* pem_len) {
  if (der == nullptr || len == 0 || label == nullptr) return PKI_ERROR_INVALID_ARG;
  // The writer takes a long, which is 32 bits on the target.
  if (!std::in_range<long>(len)) return PKI_ERROR_INVALID_ARG;
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return PKI_ERROR_NO_MEMORY;
  if (PEM_write_bio(bio.get(), label, "", der, static_cast<long>(len)) <= 0) {
    kal_lib_trace(TRACE_FUNC, "pki_pem_encode() -- PEM write bio failed");
    return PKI_ERROR_FAILURE;
  }
  char* held = nullptr;
  const long held_len = BIO_get_mem_data(bio.get(), &held);
  if (held_len <= 0 || !std::in_range<uint32_t>(held_len)) {
    kal_lib_trace(TRACE_FUNC, "pki_pem_encode() -- PEM write bio failed");
    return PKI_ERROR_FAILURE;
  }
  const auto text_len = static_cast<size_t>(held_len);
  if (pem != nullptr) {
    auto* text = static_cast<uint8_t*>(alloc(text_len, kSrcPem));
    if (text == nullptr) return PKI_ERROR_NO_MEMORY;
    std::memcpy(text, held, text_len);
    *pem = text;
  }
  if (pem_len != nullptr) *pem_len = static_cast<uint32_t>(text_len);
  return PKI_SUCCESS;
}

}  // namespace
}  // namespace tessra::pki::pem

extern "C" {

uint32_t pki_pem_decode_by_index(pki_context, const uint8_t* pem, uint32_t len, uint32_t index,
                                 char** label, uint8_t** data, uint32_t* data_len) {
  kal_lib_trace(TRACE_FUNC, "pki_pem_decode_by_index(), index : %d", static_cast<int>(index));
  return tessra::pki::pem::decode_by_index(pem, len, index, label, data, data_len);
}

uint32_t pki_pem_decode(pki_context context, const uint8_t* pem, uint32_t len, char** label,
                        uint8_t** data, uint32_t* data_len) {
  return pki_pem_decode_by_index(context, pem, len, 0, label, data, data_len);
}

uint32_t pki_pem_encode(pki_context, const char* label, const uint8_t* der, uint32_t len,
                        uint8_t** pem, uint32_t* pem_len) {
  kal_lib_trace(TRACE_FUNC, "pki_pem_encode()");
  return tessra::pki::pem::encode(label, der, len, pem, pem_len);
}

}  // extern "C"
