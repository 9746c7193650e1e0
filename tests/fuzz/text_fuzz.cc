// SPDX-License-Identifier: Apache-2.0
// The text converters and GSM 7-bit unpacking on caller text, each given buffers exactly as large
// as its contract asks (heap copies, so that AddressSanitizer sees one byte too far), and each
// output checked against the documented mapping.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "qel_text.h"

using namespace tessra::fuzz;

namespace {

constexpr std::size_t kMaxBytes = APP_UCS2_MAX_OUTPUT_BYTES;

// 8-bit string to 2-byte text: one unit per byte, then 00 00; cut where the output is full.
void check_asc_to_ucs2(const uint8_t* data, std::size_t size) {
  std::vector<char> src(data, data + size);
  src.push_back(0);
  std::size_t n = std::strlen(src.data());
  if (2 * (n + 1) > kMaxBytes) n = kMaxBytes / 2 - 1;
  std::vector<char> dst(2 * (n + 1));
  const uint16_t written = app_asc_str_to_ucs2_str(dst.data(), src.data());
  FUZZ_CHECK(written == 2 * (n + 1));
  for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(dst[2 * i] == src[i] && dst[2 * i + 1] == 0);
  FUZZ_CHECK(dst[2 * n] == 0 && dst[2 * n + 1] == 0);
}

// At most n bytes: a NUL becomes the terminating unit and ends it; no terminator after n bytes.
void check_asc_n_to_ucs2(const uint8_t* data, std::size_t size, uint16_t n) {
  if (n > size) n = static_cast<uint16_t>(size);
  std::vector<char> src(data, data + n);  // exactly the n bytes the call may read
  std::size_t units = 0;
  while (units < n && units < kMaxBytes / 2) {
    if (src[units++] == 0) break;
  }
  std::vector<char> dst(2 * units);
  const uint16_t written = app_asc_str_n_to_ucs2_str(dst.data(), src.data(), n);
  FUZZ_CHECK(written == 2 * units);
  for (std::size_t i = 0; i < units; ++i) FUZZ_CHECK(dst[2 * i] == src[i] && dst[2 * i + 1] == 0);
}

// 2-byte text with a byte-order mark: the low-order byte of each unit up to 00 00, then a NUL.
void check_ucs2_to_asc(const uint8_t* data, std::size_t size) {
  std::vector<char> src(data, data + size);
  if (src.size() % 2 != 0) src.push_back(0);
  src.push_back(0);
  src.push_back(0);
  const bool big = src.size() >= 4 && static_cast<uint8_t>(src[0]) == 0xFE &&
                   static_cast<uint8_t>(src[1]) == 0xFF;
  const bool little = src.size() >= 4 && static_cast<uint8_t>(src[0]) == 0xFF &&
                      static_cast<uint8_t>(src[1]) == 0xFE;
  if (!big && !little) {
    char untouched = 0x5A;
    FUZZ_CHECK(app_ucs2_str_to_asc_str(&untouched, src.data()) == 0 && untouched == 0x5A);
    return;
  }
  std::size_t count = 0;
  for (std::size_t at = 2; !(src[at] == 0 && src[at + 1] == 0) && count + 1 < kMaxBytes; at += 2) {
    ++count;
  }
  std::vector<char> dst(count + 1);
  FUZZ_CHECK(app_ucs2_str_to_asc_str(dst.data(), src.data()) == count);
  for (std::size_t i = 0; i < count; ++i) FUZZ_CHECK(dst[i] == src[2 + 2 * i + (big ? 1 : 0)]);
  FUZZ_CHECK(dst[count] == 0);
}

// n source bytes, no mark: the first byte of each whole unit up to 00 00; no terminator.
void check_ucs2_n_to_asc(const uint8_t* data, std::size_t size, uint16_t n) {
  if (n > size) n = static_cast<uint16_t>(size);
  std::vector<char> src(data, data + n);
  std::size_t count = 0;
  while (count < n / 2u && !(src[2 * count] == 0 && src[2 * count + 1] == 0)) ++count;
  std::vector<char> dst(count == 0 ? 1 : count);
  const char sentinel = dst[0] = 0x5A;
  FUZZ_CHECK(app_ucs2_str_n_to_asc_str(dst.data(), src.data(), n) == count);
  for (std::size_t i = 0; i < count; ++i) FUZZ_CHECK(dst[i] == src[2 * i]);
  if (count == 0) FUZZ_CHECK(dst[0] == sentinel);
}

// Septet i is stream bits offset + 7i .. offset + 7i + 6, bit j being bit j % 8 of byte j / 8.
void check_gsm7(Input& in) {
  const uint32_t offset = in.byte();
  const uint32_t count_word = in.u32();
  std::size_t got = 0;
  const uint8_t* packed = in.rest(&got);
  const std::size_t bits = 8 * got;
  uint32_t septets = count_word & 0xFFFF;
  if (offset + 7ull * septets > bits) {
    septets = bits < offset ? 0 : static_cast<uint32_t>((bits - offset) / 7);
  }
  const uint32_t count = (count_word & 0xFFFF0000u) | septets;  // the high half must not count
  const std::size_t needed = septets == 0 ? 0 : (offset + 7ull * septets + 7) / 8;
  std::vector<uint8_t> src(packed, packed + needed);
  std::vector<uint8_t> dst(septets + 1);
  dst[septets] = 0xA5;
  smsal_gsm7_unpack(src.empty() ? packed : src.data(), dst.data(), count, offset);
  for (uint32_t i = 0; i < septets; ++i) {
    unsigned value = 0;
    for (unsigned b = 0; b < 7; ++b) {
      const std::size_t j = offset + 7ull * i + b;
      value |= ((src[j / 8] >> (j % 8)) & 1u) << b;
    }
    FUZZ_CHECK(dst[i] == value);
  }
  FUZZ_CHECK(dst[septets] == 0xA5);  // no terminator, nothing past the last septet
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size > 70000) return 0;
  Input in(data, size);
  const uint16_t n = in.u16();
  std::size_t got = 0;
  const uint8_t* text = in.rest(&got);
  check_asc_to_ucs2(text, got);
  check_asc_n_to_ucs2(text, got, n);
  check_ucs2_to_asc(text, got);
  check_ucs2_n_to_asc(text, got, n);

  uint8_t pair[2] = {0x11, 0x22};
  uint8_t length = 9;
  FUZZ_CHECK(app_unicode_to_ucs2encoding(n, &length, nullptr) == 0 && length == 9);
  FUZZ_CHECK(app_unicode_to_ucs2encoding(n, &length, pair) == 1);
  FUZZ_CHECK(length == 2 && pair[0] == (n & 0xFF) && pair[1] == 0);

  Input gsm(data, size);
  check_gsm7(gsm);
  return 0;
}
