// SPDX-License-Identifier: Apache-2.0
// PEM texts: pki_pem_decode_by_index at several indexes with every combination of outputs, and
// pki_pem_decode, checked against OpenSSL's own PEM reader; the bytes of an accepted block are
// handed on to the decoder of their label, and encoding them again gives the same block.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_pem.h"
#include "pki_pkcs7.h"

using namespace tessra::fuzz;

namespace {

// An exact label from this table makes expected_block predict PKI_SUCCESS; a block that reads well
// under another label is predicted as PKI_ERROR_PEM_TYPE.
constexpr const char* kAccepted[] = {
    PKI_PEM_LABEL_CERTIFICATE,     PKI_PEM_LABEL_X509_CERTIFICATE,
    PKI_PEM_LABEL_PKCS7,           PKI_PEM_LABEL_TRUSTED_CERTIFICATE,
    PKI_PEM_LABEL_ANY_PRIVATE_KEY, PKI_PEM_LABEL_RSA_PRIVATE_KEY,
    PKI_PEM_LABEL_DSA_PRIVATE_KEY, PKI_PEM_LABEL_ENCRYPTED_PRIVATE_KEY,
    PKI_PEM_LABEL_PRIVATE_KEY,
};

bool accepted(const std::string& label) {
  for (const char* a : kAccepted) {
    if (label == a) return true;
  }
  return false;
}

// The label and data are filled as soon as the wanted block has been read, even when its label is
// refused; both stay empty when the reader stopped before or at that block.
struct Expected {
  uint32_t result = PKI_SUCCESS;
  std::string label;
  std::string data;
};

// The block at `index` as OpenSSL's reader gives it, and the result the toolkit documents.
Expected expected_block(const uint8_t* text, std::size_t size, uint32_t index) {
  Expected want;
  BIO* bio = BIO_new_mem_buf(text, static_cast<int>(size));
  ERR_set_mark();
  // Blocks are counted by reading from the start of the text, so index 2 reads positions 0, 1 and
  // 2, and a broken block at position 1 already decides the result for index 2.
  for (uint32_t position = 0;; ++position) {
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The queue is emptied before each read so that the error peeked at below comes from this read
    // and not from an earlier one.
    ERR_clear_error();
    if (PEM_read_bio(bio, &label, &header, &data, &len) != 1) {
      const unsigned long error = ERR_peek_last_error();
      // A missing start line means the text ran out of blocks; another error means a block began
      // but could not be read.
      want.result =
          ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE
              ? PKI_ERROR_NOT_FOUND
              : PKI_ERROR_DECODE;
      break;
    }
    if (position == index) {
      want.label = label;
      // The bytes are copied with their explicit length, so zero bytes inside them survive, and
      // before the reader's buffer is freed below.
      want.data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      want.result = accepted(want.label) ? PKI_SUCCESS : PKI_ERROR_PEM_TYPE;
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (position == index) break;
  }
  ERR_pop_to_mark();
  BIO_free(bio);
  return want;
}

// The decoded bytes go on to the decoder their label names; each must give one of its codes.
void hand_on(const std::string& label, const uint8_t* data, uint32_t len) {
  // Labels outside these two groups, the private key ones among them, get no further decoding
  // here.
  if (label == PKI_PEM_LABEL_CERTIFICATE || label == PKI_PEM_LABEL_X509_CERTIFICATE ||
      label == PKI_PEM_LABEL_TRUSTED_CERTIFICATE) {
    pki_x509_rec* x = nullptr;
    const uint32_t r = pki_x509_new(nullptr, data, len, &x);
    FUZZ_CHECK(r == PKI_SUCCESS || r == PKI_ERROR_DECODE || r == PKI_ERROR_INVALID_ARG);
    FUZZ_CHECK((r == PKI_SUCCESS) == (x != nullptr));
    if (x != nullptr) {
      pki_name_rec* subject = nullptr;
      FUZZ_CHECK(pki_x509_get_subject(x, &subject) == PKI_SUCCESS);
      // A certificate that decodes may still carry a subject that cannot be parsed, so both
      // results pass.
      const uint32_t parsed = pki_name_parse(subject);
      FUZZ_CHECK(parsed == PKI_SUCCESS || parsed == PKI_ERROR_FAILURE);
      pki_name_release(&subject);
    }
    pki_x509_release(&x);
  } else if (label == PKI_PEM_LABEL_PKCS7) {
    pki_pkcs7dec_rec* p7 = nullptr;
    const uint32_t r = pki_pkcs7dec_new(nullptr, data, len, &p7);
    FUZZ_CHECK(r == PKI_SUCCESS || r == PKI_ERROR_DECODE || r == PKI_ERROR_TOO_LARGE ||
               r == PKI_ERROR_INVALID_ARG);
    FUZZ_CHECK((r == PKI_SUCCESS) == (p7 != nullptr));
    uint32_t count = 0;
    // Content that gives no certificate count skips the loop; otherwise at most four are fetched,
    // so a count of 10 reads indexes 0 to 3.
    if (p7 != nullptr && pki_pkcs7dec_signed_get_cert_count(p7, &count) == PKI_SUCCESS) {
      for (uint32_t i = 0; i < count && i < 4; ++i) {
        pki_x509_rec* x = nullptr;
        if (pki_pkcs7dec_signed_get_cert_by_index(p7, i, &x) == PKI_SUCCESS) pki_x509_release(&x);
      }
    }
    pki_pkcs7dec_release(&p7);
  }
}

// The block at `index` with the outputs chosen by the three bits of `outputs`.
void check_index(const uint8_t* text, uint32_t size, uint32_t index, unsigned outputs,
                 const Expected& want) {
  // These addresses are only compared, never dereferenced: they show whether a call wrote to an
  // output, which a null start value could not tell from a stored null.
  char* const kUntouchedLabel = reinterpret_cast<char*>(0x10);
  uint8_t* const kUntouchedData = reinterpret_cast<uint8_t*>(0x20);
  char* label = kUntouchedLabel;
  uint8_t* data = kUntouchedData;
  uint32_t data_len = 0xDEADu;
  // Bit 0 asks for the label, bit 1 for the data and bit 2 for the length, so 5 passes the label
  // and length pointers and a null data pointer.
  const uint32_t r =
      pki_pem_decode_by_index(nullptr, text, size, index, (outputs & 1) ? &label : nullptr,
                              (outputs & 2) ? &data : nullptr, (outputs & 4) ? &data_len : nullptr);
  // Running out of memory says nothing about the text, so it is not compared with the prediction.
  if (r == PKI_ERROR_NO_MEMORY) return;
  FUZZ_CHECK(r == want.result);
  if (r != PKI_SUCCESS) {
    // Nothing is stored on failure.
    FUZZ_CHECK(label == kUntouchedLabel && data == kUntouchedData && data_len == 0xDEADu);
    return;
  }
  if (outputs & 1) {
    FUZZ_CHECK(label != kUntouchedLabel && label != nullptr && want.label == label);
    pki_pem_data_release(label);
  }
  if (outputs & 4) FUZZ_CHECK(data_len == want.data.size());
  if (outputs & 2) {
    FUZZ_CHECK(data != kUntouchedData && data != nullptr);
    FUZZ_CHECK(want.data.empty() || std::memcmp(data, want.data.data(), want.data.size()) == 0);
    // Four of the eight combinations return data (2, 3, 6 and 7); handing on only at 7 runs the
    // label's decoder once per block.
    if (outputs == 7) hand_on(want.label, data, static_cast<uint32_t>(want.data.size()));
    pki_pem_data_release(data);
  }
}

// Encoding the block's bytes under its label and decoding the text gives both back.
void check_round_trip(const Expected& want) {
  // An empty block is left out of the round trip, so the encoder is not called with zero bytes.
  if (want.data.empty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(want.data.data());
  const auto len = static_cast<uint32_t>(want.data.size());
  uint8_t* pem = nullptr;
  uint32_t pem_len = 0;
  const uint32_t r = pki_pem_encode(nullptr, want.label.c_str(), bytes, len, &pem, &pem_len);
  if (r == PKI_ERROR_NO_MEMORY) return;
  FUZZ_CHECK(r == PKI_SUCCESS && pem != nullptr && pem_len > 0);
  // The length must end at the final newline, which also means it counts no terminating zero.
  FUZZ_CHECK(pem[pem_len - 1] == '\n');
  char* label = nullptr;
  uint8_t* data = nullptr;
  uint32_t data_len = 0;
  FUZZ_CHECK(pki_pem_decode(nullptr, pem, pem_len, &label, &data, &data_len) == PKI_SUCCESS);
  // The lengths are compared first, so memcmp cannot read past the decoded data.
  FUZZ_CHECK(want.label == label && data_len == len && std::memcmp(data, bytes, len) == 0);
  pki_pem_data_release(label);
  pki_pem_data_release(data);
  pki_pem_data_release(pem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size > 64 * 1024) return 0;
  const auto len = static_cast<uint32_t>(size);
  // Empty input is settled here, before the reference reader is asked for anything.
  if (size == 0) {
    FUZZ_CHECK(pki_pem_decode_by_index(nullptr, data, 0, 0, nullptr, nullptr, nullptr) ==
               PKI_ERROR_INVALID_ARG);
    return 0;
  }
  for (uint32_t index = 0; index < 4; ++index) {
    const Expected want = expected_block(data, size, index);
    // Indexes 0 and 1 try all eight output combinations, 2 and 3 only the full one: at most 8 + 8
    // + 1 + 1 = 18 calls of check_index.
    const unsigned first = index < 2 ? 0u : 7u;
    for (unsigned outputs = first; outputs < 8; ++outputs)
      check_index(data, len, index, outputs, want);
    // The call without an index must agree with the prediction for the first block; the label is
    // still null at the release if the call stored none.
    if (index == 0) {
      char* label = nullptr;
      const uint32_t r = pki_pem_decode(nullptr, data, len, &label, nullptr, nullptr);
      FUZZ_CHECK(r == want.result || r == PKI_ERROR_NO_MEMORY);
      pki_pem_data_release(label);
    }
    if (want.result == PKI_SUCCESS) check_round_trip(want);
    // The reader would stop at the same place for each higher index, so more rounds would repeat
    // this result. A refused label does not end the loop, because a later block may be accepted.
    if (want.result == PKI_ERROR_NOT_FOUND || want.result == PKI_ERROR_DECODE) break;
  }
  ERR_clear_error();
  return 0;
}
