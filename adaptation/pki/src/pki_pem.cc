// SPDX-License-Identifier: Apache-2.0
// PEM codec: one block of a PEM text by position, and DER bytes to one PEM block.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

enum class ReadResult { kBlock, kNoBlock, kUnreadable, kNoMemory };

// copy_text copies `text` (nullptr for none) into `out`, cut to fit and always terminated.
template <std::size_t N>
void copy_text(char (&out)[N], const char* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    for (; n + 1 < N && text[n] != '\0'; ++n) out[n] = text[n];
  }
  out[n] = '\0';
}

// A copy of one queued OpenSSL error, so that it can be queued again once the entries around it
// have been dropped; `code` is 0 for none. The texts are copied because the queue frees an
// entry's texts with the entry. They live in fixed buffers, so that keeping an error needs no
// memory: OpenSSL's file and function names are short, and the reader's errors carry no note in
// this OpenSSL (a longer text would be cut).
struct QueuedError {
  unsigned long code = 0;
  int line = 0;
  bool has_data = false;
  char file[256] = "";
  char func[128] = "";
  char data[256] = "";

  void queue_again() const {
    if (code == 0) return;
    ERR_new();
    ERR_set_debug(file, line, func);
    if (has_data) {
      ERR_set_error(ERR_GET_LIB(code), ERR_GET_REASON(code), "%s", data);
    } else {
      ERR_set_error(ERR_GET_LIB(code), ERR_GET_REASON(code), nullptr);
    }
  }
};

// ReaderErrors keeps the caller's queued OpenSSL errors out of the reader's way for its lifetime
// (KeepCallerErrors): meanwhile the queue holds only what the reader queued, which is dropped when
// the scope ends, and the caller's errors come back as they were.
class ReaderErrors {
 public:
  ReaderErrors() = default;
  ReaderErrors(const ReaderErrors&) = delete;
  ReaderErrors& operator=(const ReaderErrors&) = delete;

  // none_queued is true while the reader has queued nothing.
  bool none_queued() const { return ERR_peek_last_error() == 0; }

  // out_of_memory is true when one of the reader's errors says that an allocation failed, and
  // drops them. OpenSSL 3.0 reports that as the newest error; later versions raise it where the
  // allocation failed and the callers above add their own on top ("BIO lib"). A failure path only.
  bool out_of_memory() const {
    bool failed = false;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
      failed = failed || ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
    }
    return failed;
  }

  // newest copies the reader's newest error into *error (code 0 for none).
  void newest(QueuedError* error) const {
    *error = QueuedError{};
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_peek_last_error_all(&file, &error->line, &func, &data, &flags);
    if (code == 0) {
      error->line = 0;
      return;
    }
    error->code = code;
    copy_text(error->file, file);
    copy_text(error->func, func);
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
      copy_text(error->data, data);
      error->has_data = true;
    }
  }

 private:
  KeepCallerErrors keep_;
};

// read_block reads the next block of `bio` into `block` (its previous content released first).
// kNoBlock when the text holds no further begin line, kUnreadable for a block that cannot be
// decoded (bad base64, bad or missing end line, empty body), kNoMemory when the reader found no
// memory for it; for the last two *failure is the reader's error.
ReadResult read_block(BIO* bio, const ReaderErrors& errors, Block& block, QueuedError* failure) {
  block = Block{};
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &label, &header, &data, &len) != 1) {
    errors.newest(failure);
    const unsigned long error = failure->code;
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      return ReadResult::kNoBlock;
    }
    if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE || errors.out_of_memory()) {
      return ReadResult::kNoMemory;
    }
    return ReadResult::kUnreadable;
  }
  OPENSSL_free(header);
  block.label.reset(label);
  block.data.reset(data);
  block.len = len;
  return ReadResult::kBlock;
}

// ---- Walking a text by index ----
//
// A client walks a bundle with index 0, 1, 2, ... on the same text. Read as designed, every call
// reads the blocks before its own again, and the walk costs the square of the bundle's length.
// Each thread therefore remembers where its last call on a text ended, and a call on the same
// text (same pointer, same length) asking for the block after the last one reads on from there.
//
// What is remembered: the text's address and length, the index the next block would have, the
// offsets where the last call's final read began and ended, a digest of the bytes between the
// two (every byte that read consumed) and a digest of fixed samples of the bytes before them.
// Nothing is held (no buffer, no OpenSSL object) and the text is read only through the pointer
// of the call being made, so a text the caller freed in between is never touched.
//
// Why it gives the designed answer: a memory BIO holds nothing but the bytes it has not yet
// handed out, and the reader keeps nothing from one block to the next, so reading on at the end
// offset is what the designed re-read does once it has read the earlier blocks again, provided
// the earlier bytes are those that were read. A walk is kept only while every block before the
// next one was readable and no read left an error queued; then the earlier blocks can only lead
// the re-read to the same offset, and the designed re-read's result, error and note come from
// the read of the asked block alone.
//
// Why a changed text is not served a stale position: the bytes the last read consumed are
// compared in full (by digest), the bytes before them at 128 places spread over them; any
// difference, another length or another index makes the call read from the start as designed.
// A caller who rewrites its buffer with another text therefore always gets a fresh read. An edit
// confined to unsampled bytes of earlier blocks is not seen: seeing it would mean reading every
// earlier byte again on every call, the square this walk exists to avoid.
//
// Threads: the memory is per thread, so calls on several threads never see each other's walk.

struct Walk {
  const uint8_t* text = nullptr;
  uint32_t len = 0;
  uint32_t next = 0;   // the index the next block has
  uint32_t start = 0;  // where the last call's final read began
  uint32_t end = 0;    // where it ended: the next block is looked for from here
  uint64_t consumed = 0;
  uint64_t sampled = 0;
};

thread_local Walk t_walk;

constexpr std::size_t kSamples = 128;
constexpr std::size_t kSampleBytes = 8;

// mix folds one 64-bit word into a digest (the multiply-rotate step of common fast hashes).
constexpr uint64_t mix(uint64_t digest, uint64_t word) {
  digest ^= word * 0x9E3779B97F4A7C15ull;
  digest = (digest << 31) | (digest >> 33);
  return digest * 0xC2B2AE3D27D4EB4Full;
}

uint64_t load_word(const uint8_t* p, std::size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n < 8 ? n : 8);
  return word;
}

// digest_of covers every byte of the `n` bytes at `p`.
uint64_t digest_of(const uint8_t* p, std::size_t n) {
  uint64_t digest = mix(0x243F6A8885A308D3ull, n);
  for (; n >= 8; p += 8, n -= 8) digest = mix(digest, load_word(p, 8));
  return n == 0 ? digest : mix(digest, load_word(p, n));
}

// samples_of covers the `n` bytes at `p` in full when they are few, else kSamples words spread
// evenly over them, the first and the last included.
uint64_t samples_of(const uint8_t* p, std::size_t n) {
  if (n <= kSamples * kSampleBytes) return digest_of(p, n);
  uint64_t digest = mix(0x13198A2E03707344ull, n);
  const std::size_t span = n - kSampleBytes;
  for (std::size_t k = 0; k < kSamples; ++k) {
    digest = mix(digest, load_word(p + span * k / (kSamples - 1), kSampleBytes));
  }
  return digest;
}

// continues is true when this call asks for the block after the last one of this thread's walk
// on the same, unchanged text.
bool continues(const Walk& walk, const uint8_t* pem, uint32_t len, uint32_t index) {
  return walk.text == pem && walk.len == len && walk.next == index &&
         digest_of(pem + walk.start, walk.end - walk.start) == walk.consumed &&
         samples_of(pem, walk.start) == walk.sampled;
}

Walk remember(const uint8_t* pem, uint32_t len, uint32_t index, uint32_t start, uint32_t end) {
  return Walk{
      pem, len, index + 1, start, end, digest_of(pem + start, end - start), samples_of(pem, start)};
}

// offset_of returns the offset in the text of `len` bytes at which `bio`, which reads its last
// bytes, stands.
uint32_t offset_of(BIO* bio, uint32_t len) {
  char* rest = nullptr;
  const long remaining = BIO_get_mem_data(bio, &rest);
  return len - static_cast<uint32_t>(remaining);
}

[[nodiscard]] uint32_t decode_by_index(const uint8_t* pem, uint32_t len, uint32_t index,
                                       char** label, uint8_t** data, uint32_t* data_len) {
  if (pem == nullptr || len == 0) return PKI_ERROR_INVALID_ARG;
  // A memory BIO holds at most INT_MAX bytes.
  if (len > static_cast<uint32_t>(INT_MAX)) return PKI_ERROR_NO_MEMORY;

  // The walk is forgotten until this call ends in a readable block.
  const bool walking_on = continues(t_walk, pem, len, index);
  const uint32_t from = walking_on ? t_walk.end : 0;
  uint32_t position = walking_on ? index : 0;
  t_walk = Walk{};

  // The reader reads the caller's bytes in place: the BIO is read-only and copies nothing.
  Owned<BIO> bio(BIO_new_mem_buf(pem + from, static_cast<int>(len - from)));
  if (!bio) return PKI_ERROR_NO_MEMORY;

  Block block;
  QueuedError failure;
  uint32_t start = from;
  bool clean = true;  // no read so far left an error queued
  ReadResult result;
  {
    const ReaderErrors errors;
    for (;; ++position) {
      start = offset_of(bio.get(), len);
      result = read_block(bio.get(), errors, block, &failure);
      if (result != ReadResult::kBlock) break;
      clean = clean && errors.none_queued();
      if (position == index) break;
    }
  }
  switch (result) {
    case ReadResult::kBlock:
      break;
    case ReadResult::kNoBlock:
      // The end of the blocks is an ordinary answer: nothing is left queued for it.
      return PKI_ERROR_NOT_FOUND;
    case ReadResult::kUnreadable:
      // The reader's reason stays queued, after the caller's own errors.
      failure.queue_again();
      return PKI_ERROR_DECODE;
    case ReadResult::kNoMemory:
      // A block the reader had no room for is not a damaged one.
      failure.queue_again();
      return PKI_ERROR_NO_MEMORY;
  }
  if (clean && index != UINT32_MAX) {
    t_walk = remember(pem, len, index, start, offset_of(bio.get(), len));
  }

  if (!is_accepted_label(block.label.get())) {
    kal_lib_trace(TRACE_WARNING, "pki_pem_decode_by_index() -- can't find cert");
    // The label note needs an error to hang on: the successful read queued none.
    ERR_raise(ERR_LIB_PEM, ERR_R_UNSUPPORTED);
    ERR_add_error_data(2, "name=", block.label.get());
    return PKI_ERROR_PEM_TYPE;
  }
  // The text is at most 2 GiB - 1 bytes, so its decoded bytes fit the length type.
  if (label != nullptr) *label = block.label.release();
  if (data != nullptr) *data = block.data.release();
  if (data_len != nullptr) *data_len = static_cast<uint32_t>(block.len);
  return PKI_SUCCESS;
}

[[nodiscard]] uint32_t encode(const char* label, const uint8_t* der, uint32_t len, uint8_t** pem,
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
