// SPDX-License-Identifier: Apache-2.0
#include "tool_text.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "pki_pem.h"

namespace tessra::tools {

// Builds printable text from raw values such as bit words, UTF-16 units, bytes and times, and
// tests PEM labels. No state is kept between calls; utf16le_to_utf8 decodes units to code points
// and hands each one to append_utf8. In describe_bits, a bit named "unknown" stays out of `known`,
// so such bits appear together after the names.
std::string describe_bits(uint32_t word, const char* (*name_of)(uint32_t bit)) {
  if (word == 0) return "none";
  std::string out;
  uint32_t known = 0;
  for (int i = 0; i < 32; ++i) {
    const uint32_t bit = uint32_t{1} << i;
    if ((word & bit) == 0) continue;
    const std::string_view name = name_of(bit);
    if (name == "unknown") continue;
    known |= bit;
    if (!out.empty()) out += ", ";
    out += name;
  }
  if ((word & ~known) != 0) {
    char rest[32];
    // At most 13 characters of prefix, 8 digits and the terminator, 22 bytes in all, go into the
    // 32.
    std::snprintf(rest, sizeof rest, "other bits 0x%08" PRIx32, word & ~known);
    if (!out.empty()) out += ", ";
    out += rest;
  }
  return out;
}

// The value picks a length of one to four bytes: U+20AC takes three, E2 82 AC. Surrogates are not
// filtered here; utf16le_to_utf8 replaces them beforehand.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16le_to_utf8(const char* units) {
  const auto* p = reinterpret_cast<const uint8_t*>(units);
  // Reading through uint8_t keeps bytes of 0x80 and above from being sign-extended.
  const auto unit_at = [p](std::size_t i) -> uint32_t { return p[2 * i] | (p[2 * i + 1] << 8); };
  std::string out;
  for (std::size_t i = 0;; ++i) {
    uint32_t unit = unit_at(i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00) {
      // A high surrogate counts only with a low one after it; the unit after a lone one (the
      // terminator included) is read on its own.
      const uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        unit = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      unit = 0xFFFD;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::string hex(const uint8_t* data, std::size_t len, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reserves room for one separator more than is written, which avoids a special case for zero
  // length.
  out.reserve(len * (2 + separator.size()));
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) out += separator;
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string utc_text(const pki_time_rec& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return text;
}

bool is_certificate_label(std::string_view label) {
  // The match is exact, including letter case.
  return label == PKI_PEM_LABEL_CERTIFICATE || label == PKI_PEM_LABEL_X509_CERTIFICATE ||
         label == PKI_PEM_LABEL_TRUSTED_CERTIFICATE;
}

}  // namespace tessra::tools
