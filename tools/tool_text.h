/* SPDX-License-Identifier: Apache-2.0 */
// Texts that every tool prints the same way: names of the bits of a word, UTF-8 (from the
// toolkit's UTF-16 texts too), hexadecimal, UTC times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pki.h"

namespace tessra::tools {

// describe_bits names the bits of `word`, lowest first, by `name_of` (one of the library's
// warning_name functions, which answer "unknown" for a bit without a name), separated by ", ",
// then "other bits 0x........" for the bits without one; "none" for 0.
std::string describe_bits(uint32_t word, const char* (*name_of)(uint32_t bit));

// append_utf8 writes one code point as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// utf16le_to_utf8 converts the toolkit's wide texts (16-bit little-endian UTF-16 units, ended by
// a 0x0000 unit, as pki_name_parse leaves a value that is not ASCII) to UTF-8. A surrogate pair
// becomes its code point; a lone surrogate, high or low, becomes U+FFFD and the text goes on with
// the unit after it.
std::string utf16le_to_utf8(const char* units);

// hex writes `len` bytes as upper-case hexadecimal pairs with `separator` between them.
std::string hex(const uint8_t* data, std::size_t len, std::string_view separator);

// utc_text renders a toolkit time as "YYYY-MM-DD hh:mm:ss UTC".
std::string utc_text(const pki_time_rec& t);

// is_certificate_label tells whether a PEM label is one of the three the PKI toolkit reads a
// certificate under.
bool is_certificate_label(std::string_view label);

}  // namespace tessra::tools
