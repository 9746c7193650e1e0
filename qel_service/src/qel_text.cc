// SPDX-License-Identifier: Apache-2.0
// Platform strings, 2-byte text converters and GSM 7-bit unpacking.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qel_debug.h"
#include "qel_internal.h"
#include "qel_text.h"

namespace tessra::qel {
namespace {

// One conversion writes at most this many bytes: the platform computes output positions in signed
// 16-bit arithmetic, so anything past it would land before the buffer. Conversions stop here.
constexpr std::size_t kMaxOutputBytes = APP_UCS2_MAX_OUTPUT_BYTES;
constexpr std::size_t kMaxOutputUnits = kMaxOutputBytes / 2;

void put_unit(char* dst, std::size_t unit, char low) {
  dst[2 * unit] = low;
  dst[2 * unit + 1] = 0;
}

bool is_end_unit(const char* unit) { return unit[0] == 0 && unit[1] == 0; }

// A septet's seven bits start at stream bit `bit`; they span one byte, or two when they start
// above bit 1 of a byte. Only the bytes holding them are read.
uint8_t septet_at(const uint8_t* src, uint64_t bit) {
  const uint64_t byte = bit / 8;
  const unsigned shift = static_cast<unsigned>(bit % 8);
  unsigned value = static_cast<unsigned>(src[byte]) >> shift;
  if (shift > 1) value |= static_cast<unsigned>(src[byte + 1]) << (8 - shift);
  return static_cast<uint8_t>(value & 0x7F);
}

}  // namespace

uint16_t ucs2_to_ascii(char* dst, const char* src) {
  const auto b0 = static_cast<uint8_t>(src[0]);
  const auto b1 = static_cast<uint8_t>(src[1]);
  std::size_t low_byte;  // where the kept byte sits in each unit
  if (b0 == 0xFE && b1 == 0xFF) {
    low_byte = 1;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    low_byte = 0;
  } else {
    return 0;
  }
  // The last output byte that fits is kept for the terminator.
  std::size_t count = 0;
  for (const char* unit = src + 2; !is_end_unit(unit) && count + 1 < kMaxOutputBytes; unit += 2) {
    dst[count++] = unit[low_byte];
  }
  dst[count] = 0;
  return static_cast<uint16_t>(count);
}

}  // namespace tessra::qel

using namespace tessra::qel;

extern "C" {

const uint8_t smsal_bit_mask[8] = {0x7F, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

size_t app_ucs2_strlen(const kal_wchar* s) { return std::strlen(s); }

int app_ucs2_strcmp(const kal_wchar* a, const kal_wchar* b) { return std::strcmp(a, b); }

int app_ucs2_strncmp(const kal_wchar* a, const kal_wchar* b, size_t n) {
  return std::strncmp(a, b, n);
}

kal_wchar* app_ucs2_strcpy(kal_wchar* dst, const kal_wchar* src) { return std::strcpy(dst, src); }

kal_wchar* app_ucs2_strncpy(kal_wchar* dst, const kal_wchar* src, size_t n) {
  return std::strncpy(dst, src, n);
}

kal_wchar* app_ucs2_strcat(kal_wchar* dst, const kal_wchar* src) { return std::strcat(dst, src); }

int32_t app_ucs2_wcs_n_to_asc_str(char* dst, const kal_wchar* src, size_t n) {
  std::strncpy(dst, src, n);
  return 0;
}

int32_t app_ucs2_wcs_to_asc_str(char*, const kal_wchar*) {
  qel_agps_debug_printf(QEL_DBG_WARNING, "!!!! empty app_ucs2_wcs_to_asc_str()");
  return 0;
}

uint8_t app_unicode_to_ucs2encoding(uint16_t code, uint8_t* length, uint8_t* out) {
  if (out == nullptr) return 0;
  out[0] = static_cast<uint8_t>(code & 0xFF);
  out[1] = 0;
  if (length != nullptr) *length = 2;
  return 1;
}

uint16_t app_asc_str_to_ucs2_str(char* dst, const char* src) {
  if (dst == nullptr || src == nullptr) return 0;
  // The last unit that fits is kept for the terminator.
  std::size_t units = 0;
  while (units + 1 < kMaxOutputUnits && src[units] != 0) {
    put_unit(dst, units, src[units]);
    ++units;
  }
  put_unit(dst, units, 0);
  return static_cast<uint16_t>(2 * (units + 1));
}

uint16_t app_asc_str_n_to_ucs2_str(char* dst, const char* src, uint16_t n) {
  if (dst == nullptr || src == nullptr) return 0;
  std::size_t units = 0;
  const std::size_t limit = n < kMaxOutputUnits ? n : kMaxOutputUnits;
  while (units < limit) {
    const char c = src[units];
    put_unit(dst, units, c);
    ++units;
    if (c == 0) break;
  }
  return static_cast<uint16_t>(2 * units);
}

uint16_t app_ucs2_str_to_asc_str(char* dst, const char* src) {
  if (dst == nullptr || src == nullptr) return 0;
  return tessra::qel::ucs2_to_ascii(dst, src);
}

uint16_t app_ucs2_str_n_to_asc_str(char* dst, const char* src, uint16_t n) {
  if (dst == nullptr || src == nullptr) return 0;
  // Whole units only: an odd count leaves its last byte unread rather than walking past it.
  const std::size_t units = n / 2;
  std::size_t count = 0;
  while (count < units && !is_end_unit(src + 2 * count)) {
    dst[count] = src[2 * count];
    ++count;
  }
  return static_cast<uint16_t>(count);
}

void smsal_gsm7_unpack(const uint8_t* src, uint8_t* dst, uint32_t count, uint32_t bit_offset) {
  if (src == nullptr || dst == nullptr) return;
  const uint32_t septets = count & 0xFFFF;
  for (uint32_t i = 0; i < septets; ++i) {
    dst[i] = septet_at(src, static_cast<uint64_t>(bit_offset) + 7u * static_cast<uint64_t>(i));
  }
}

}  // extern "C"
