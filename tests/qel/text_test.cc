// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qel_text.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::LogLine;
using Bytes = std::vector<uint8_t>;

// None of the expected outputs contains this value. Unpacked septets can't produce it either,
// since they stay below 0x80.
constexpr uint8_t kGuard = 0xCC;

// A destination buffer filled with guard bytes; written() is what a conversion changed up to the
// last non-guard byte, checked against the expected bytes plus an untouched guard after them.
struct Output {
  // The default of 64 bytes exceeds the short tables' longest output, so some guard is left behind
  // the result. Tests with longer output pass their own size.
  explicit Output(std::size_t size = 64) : bytes(size, kGuard) {}
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  // starts_with_then_guard is true when the buffer begins with `expected` and every byte after it
  // is still the guard.
  bool starts_with_then_guard(const Bytes& expected) const {
    // A buffer shorter than the expected text counts as a mismatch. An empty `expected` is the
    // strictest check: the whole buffer must still be guard.
    if (bytes.size() < expected.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const uint8_t want = i < expected.size() ? expected[i] : kGuard;
      if (bytes[i] != want) return false;
    }
    return true;
  }
  Bytes bytes;
};

// Meant for failure messages, so it stops after 16 bytes by default. Each byte prints as two
// digits and a space, which with the terminator fills the 4-byte scratch array exactly.
std::string hex(const Bytes& bytes, std::size_t limit = 16) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", bytes[i]);
    out += byte;
  }
  return out;
}

// An exact-size heap copy of `bytes`, so that a read past the end is caught by the sanitizers.
std::unique_ptr<uint8_t[]> exact_copy(const Bytes& bytes) {
  // A vector may own more memory than its size, which could hide a read past the end, whereas this
  // block ends at the last byte. The caller owns the copy and must keep it until the conversion
  // has returned.
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

TEST(PlatformStrings, AreTheCLibrarysByteFunctions) {
  // kal_wchar is a plain char here, as the narrow literal shows. Despite the ucs2 in their names,
  // these functions count and compare single bytes.
  const kal_wchar* path = "/a/b/c.pem";
  EXPECT_EQ(app_ucs2_strlen(path), 10u);
  EXPECT_EQ(app_ucs2_strlen(""), 0u);
  EXPECT_EQ(app_ucs2_strlen("caf\xC3\xA9"), 5u);  // bytes, not characters

  EXPECT_EQ(app_ucs2_strcmp("abc", "abc"), 0);
  EXPECT_LT(app_ucs2_strcmp("abc", "abd"), 0);
  EXPECT_GT(app_ucs2_strcmp("abd", "abc"), 0);
  EXPECT_EQ(app_ucs2_strncmp("abcX", "abcY", 3), 0);
  EXPECT_NE(app_ucs2_strncmp("abcX", "abcY", 4), 0);

  char buffer[32];
  EXPECT_EQ(app_ucs2_strcpy(buffer, "/data"), buffer);
  EXPECT_EQ(app_ucs2_strcat(buffer, "/agps"), buffer);
  EXPECT_STREQ(buffer, "/data/agps");
  // The copy has to pad "ab" to the full count of 4 with zeros and stop there, so the fifth byte
  // must still be 'z'.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(app_ucs2_strncpy(buffer, "ab", 4), buffer);
  EXPECT_EQ(std::memcmp(buffer, "ab\0\0z", 5), 0);
}

// Behaves like strncpy with a status: n bytes are written, padded with zeros when the source is
// shorter. A source of n bytes or more is cut and gets no terminator, so "abcdef" with 3 leaves
// just "abc" and the caller must end the string itself. The result is 0 in every row and doesn't
// report the cut.
TEST(PlatformStrings, WideToAsciiCopyPadsButDoesNotTerminate) {
  struct Case {
    const char* src;
    std::size_t n;
    std::string written;
  };
  // The padded row states its length of 4, because a string built from the bare literal would end
  // at the first zero.
  const Case kCases[] = {
      {"ab", 4, std::string("ab\0\0", 4)},
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.n));
    Output out;
    EXPECT_EQ(app_ucs2_wcs_n_to_asc_str(out.data(), c.src, c.n), 0);
    EXPECT_TRUE(out.starts_with_then_guard(Bytes(c.written.begin(), c.written.end())))
        << hex(out.bytes);
  }
}

// The variant without a count leaves the destination as it was, without even a terminator, and
// returns the same 0 as the counted one. Only the logged warning tells them apart, so a caller
// must not read the destination as a string unless it was set beforehand.
TEST(PlatformStrings, WideToAsciiWithoutCountConvertsNothing) {
  LogCapture log;
  Output out;
  EXPECT_EQ(app_ucs2_wcs_to_asc_str(out.data(), "name"), 0);
  EXPECT_TRUE(out.starts_with_then_guard({}));
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_WARN, "QelAgps",
                                                "!!!! empty app_ucs2_wcs_to_asc_str()"}}));
}

// Only the low byte survives and the second byte is 0, so 0x0141 and 0x0041 both become 41 00 and
// can't be told apart afterwards. The length is 2 for each code, even for 0.
TEST(Ucs2, UnicodeCodeToEncodingKeepsTheLowByte) {
  struct Case {
    uint16_t code;
    Bytes out;
  };
  const Case kCases[] = {{0x0041, {0x41, 0x00}},
                         {0x0141, {0x41, 0x00}},
                         {0x00E9, {0xE9, 0x00}},
                         {0xFFFF, {0xFF, 0x00}},
                         {0x0000, {0x00, 0x00}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Output out;
    uint8_t length = 0;
    EXPECT_EQ(app_unicode_to_ucs2encoding(c.code, &length, reinterpret_cast<uint8_t*>(out.data())),
              1);
    EXPECT_EQ(length, 2);
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }

  // Without an output buffer the call returns 0 and leaves the length at its preset 77, so a
  // caller must look at the result before it uses the length. A null length pointer is accepted,
  // and the code is still written.
  uint8_t length = 77;
  EXPECT_EQ(app_unicode_to_ucs2encoding(0x41, &length, nullptr), 0);
  EXPECT_EQ(length, 77);
  Output out;
  EXPECT_EQ(app_unicode_to_ucs2encoding(0x42, nullptr, reinterpret_cast<uint8_t*>(out.data())), 1);
  EXPECT_TRUE(out.starts_with_then_guard({0x42, 0x00}));
}

// The return value counts bytes, not characters, and includes the two-byte terminator: "AB" gives
// 6 and the empty string 2. Bytes from 0x80 up must be widened as unsigned values; with sign
// extension E9 would become E9 FF instead of E9 00.
TEST(Ucs2, AsciiToUcs2WritesLittleEndianUnitsAndATerminator) {
  struct Case {
    std::string src;
    Bytes out;
  };
  const Case kCases[] = {
      {"AB", {0x41, 0x00, 0x42, 0x00, 0x00, 0x00}},
      {"", {0x00, 0x00}},
      {"\xE9", {0xE9, 0x00, 0x00, 0x00}},
      {"\x7F\x80\xFF", {0x7F, 0x00, 0x80, 0x00, 0xFF, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex(Bytes(c.src.begin(), c.src.end())));
    Output out;
    EXPECT_EQ(app_asc_str_to_ucs2_str(out.data(), c.src.c_str()), c.out.size());
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }
}

// Here n counts source bytes. If it runs out before a NUL, no terminator is written: n = 2 on
// "ABC" gives just 41 00 42 00. A NUL within the count is converted too and ends the work, so "A"
// with n = 5 gives 4 bytes. The result is again the number of bytes written, which is how a caller
// learns where unterminated output ends.
TEST(Ucs2, BoundedAsciiToUcs2StopsAtTheCountOrAfterTheNul) {
  struct Case {
    Bytes src;
    uint16_t n;
    Bytes out;
  };
  const Case kCases[] = {
      {{0x41, 0x42, 0x43, 0x00}, 2, {0x41, 0x00, 0x42, 0x00}},  // no terminator
      {{0x41, 0x00}, 5, {0x41, 0x00, 0x00, 0x00}},              // the NUL ends it
      {{0x41, 0x42, 0x00}, 3, {0x41, 0x00, 0x42, 0x00, 0x00, 0x00}},
      {{0x41, 0x42, 0x00}, 0, {}},
      {{0x00}, 1, {0x00, 0x00}},
      {{0xE9, 0x20}, 2, {0xE9, 0x00, 0x20, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex(c.src) + "n=" + std::to_string(c.n));
    const auto src = exact_copy(c.src);  // nothing past n or the NUL may be read
    Output out;
    EXPECT_EQ(app_asc_str_n_to_ucs2_str(out.data(), reinterpret_cast<const char*>(src.get()), c.n),
              c.out.size());
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }
}

// The first two bytes must be a byte-order mark, which decides whether the first or the second
// byte of each unit is kept. The result counts characters without the terminator. It is 0 both for
// empty text, where a terminator is written, and for a missing mark, where nothing is, so a 0
// doesn't promise a terminated string. In the "zero low byte" row the count is 2 although the
// output starts with a zero, so strlen would not agree with it.
TEST(Ucs2, MarkedUcs2ToAsciiFollowsTheByteOrder) {
  struct Case {
    const char* name;
    Bytes src;
    uint16_t count;
    Bytes out;  // empty: nothing written at all
  };
  const Case kCases[] = {
      {"little-endian", {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, 2, {0x41, 0x42, 0x00}},
      {"big-endian", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00}, 2, {0x41, 0x42, 0x00}},
      {"high byte dropped", {0xFF, 0xFE, 0x41, 0x01, 0x00, 0x00}, 1, {0x41, 0x00}},
      {"big-endian high byte dropped", {0xFE, 0xFF, 0x01, 0x41, 0x00, 0x00}, 1, {0x41, 0x00}},
      {"empty text", {0xFF, 0xFE, 0x00, 0x00}, 0, {0x00}},
      // Only a unit with both bytes 0 ends the text; a unit with a zero low byte is a character.
      {"zero low byte", {0xFF, 0xFE, 0x00, 0x41, 0x42, 0x00, 0x00, 0x00}, 2, {0x00, 0x42, 0x00}},
      {"no mark", {0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, 0, {}},
      {"half a mark", {0xFF, 0xFF, 0x41, 0x00, 0x00, 0x00}, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto src = exact_copy(c.src);
    Output out;
    EXPECT_EQ(app_ucs2_str_to_asc_str(out.data(), reinterpret_cast<const char*>(src.get())),
              c.count);
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }
}

// Here n counts bytes, no mark is expected and no terminator is written. Only whole units are
// converted: n = 5 covers two units and leaves the fifth byte alone, and n = 1 converts nothing.
// Each unit gives its first byte, as in little-endian text.
TEST(Ucs2, BoundedUcs2ToAsciiReadsWholeUnitsWithinTheCount) {
  struct Case {
    Bytes src;
    uint16_t n;
    uint16_t count;
    Bytes out;
  };
  const Case kCases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x43, 0x00}, 4, 2, {0x41, 0x42}},
      {{0x41, 0x00, 0x42, 0x00, 0x43, 0x00}, 6, 3, {0x41, 0x42, 0x43}},
      {{0x41, 0x00, 0x00, 0x00, 0x43, 0x00}, 6, 1, {0x41}},  // stops at 00 00
      {{0x41, 0x01, 0x42, 0x00}, 4, 2, {0x41, 0x42}},        // first byte of each unit
      {{0x41, 0x00, 0x42, 0x00, 0x43}, 5, 2, {0x41, 0x42}},  // odd count: the last byte is unread
      {{0x41, 0x00, 0x42}, 3, 1, {0x41}},
      {{0x41}, 1, 0, {}},
      {{0x41, 0x00}, 0, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex(c.src) + "n=" + std::to_string(c.n));
    const auto src = exact_copy(c.src);
    Output out;
    EXPECT_EQ(app_ucs2_str_n_to_asc_str(out.data(), reinterpret_cast<const char*>(src.get()), c.n),
              c.count);
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }
}

TEST(Ucs2, NullBuffersConvertNothing) {
  // One buffer serves all the calls. None of them may write, so the single check at the end covers
  // them together, including the unpack calls, which return nothing.
  Output out;
  const char* text = "AB";
  EXPECT_EQ(app_asc_str_to_ucs2_str(nullptr, text), 0);
  EXPECT_EQ(app_asc_str_to_ucs2_str(out.data(), nullptr), 0);
  EXPECT_EQ(app_asc_str_n_to_ucs2_str(nullptr, text, 2), 0);
  EXPECT_EQ(app_asc_str_n_to_ucs2_str(out.data(), nullptr, 2), 0);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the A would become part of the second escape.
  EXPECT_EQ(app_ucs2_str_to_asc_str(nullptr,
                                    "\xFF\xFE"
                                    "A"),
            0);
  EXPECT_EQ(app_ucs2_str_to_asc_str(out.data(), nullptr), 0);
  EXPECT_EQ(app_ucs2_str_n_to_asc_str(nullptr, "A", 2), 0);
  EXPECT_EQ(app_ucs2_str_n_to_asc_str(out.data(), nullptr, 2), 0);
  smsal_gsm7_unpack(nullptr, reinterpret_cast<uint8_t*>(out.data()), 5, 0);
  smsal_gsm7_unpack(reinterpret_cast<const uint8_t*>(text), nullptr, 5, 0);
  EXPECT_TRUE(out.starts_with_then_guard({}));
}

TEST(Ucs2, LongTextIsCutAtTheOutputLimit) {
  // The texts must be long enough to hit this limit. 20000 characters make 40000 bytes of units,
  // so a limit raised above that would need longer inputs here. The buffers are 16 bytes larger
  // than the limit, so that a write past it changes a guard.
  constexpr std::size_t kLimit = APP_UCS2_MAX_OUTPUT_BYTES;
  const std::string long_text(20000, 'q');

  Output wide(kLimit + 16);
  EXPECT_EQ(app_asc_str_to_ucs2_str(wide.data(), long_text.c_str()), kLimit);
  Bytes expected;
  // The terminator counts towards the limit, so this adds one unit fewer than fit, kLimit / 2 - 1,
  // and the zero unit follows.
  for (std::size_t i = 0; i + 1 < kLimit / 2; ++i) expected.insert(expected.end(), {'q', 0});
  expected.insert(expected.end(), {0, 0});
  EXPECT_TRUE(wide.starts_with_then_guard(expected));

  Output bounded(kLimit + 16);
  EXPECT_EQ(app_asc_str_n_to_ucs2_str(bounded.data(), long_text.c_str(), 20000), kLimit);
  // The counted variant adds no terminator when it is cut, so the zero unit at the end is replaced
  // by one more character. Both results have the same length, kLimit.
  expected.resize(kLimit - 2);
  expected.insert(expected.end(), {'q', 0});
  EXPECT_TRUE(bounded.starts_with_then_guard(expected));

  Bytes marked = {0xFF, 0xFE};
  for (int i = 0; i < 40000; ++i) marked.insert(marked.end(), {'r', 0});
  marked.insert(marked.end(), {0, 0});
  Output narrow(kLimit + 16);
  EXPECT_EQ(app_ucs2_str_to_asc_str(narrow.data(), reinterpret_cast<const char*>(marked.data())),
            kLimit - 1);
  // Single-byte output: kLimit - 1 characters and one terminating zero fill the limit. The
  // terminator isn't in the returned count.
  Bytes narrow_expected(kLimit - 1, 'r');
  narrow_expected.push_back(0);
  EXPECT_TRUE(narrow.starts_with_then_guard(narrow_expected));
}

// Packs septets as the GSM 7-bit definition states: bit j of the stream is bit j % 8 of byte
// j / 8; septet i occupies bits offset + 7i to offset + 7i + 6, lowest first.
Bytes pack_gsm7(const Bytes& septets, unsigned offset) {
  // The bit count is rounded up to whole bytes: ten septets at offset 0 are 70 bits, and (70 + 7)
  // / 8 gives 9 bytes. The bits before the offset and after the last septet stay 0.
  Bytes packed((offset + 7 * septets.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < septets.size(); ++i) {
    for (unsigned b = 0; b < 7; ++b) {
      if ((septets[i] >> b) & 1) {
        // For "he", 'h' is 0x68 and fills bits 0 to 6. The lowest bit of 'e' (0x65) lands on
        // stream bit 7, the top of byte 0, which makes it 0xE8, the first byte of the reference
        // text.
        const std::size_t j = offset + 7 * i + b;
        packed[j / 8] = static_cast<uint8_t>(packed[j / 8] | (1u << (j % 8)));
      }
    }
  }
  return packed;
}

TEST(Gsm7, BitMaskTable) {
  constexpr uint8_t kMasks[8] = {0x7F, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};
  EXPECT_EQ(std::memcmp(smsal_bit_mask, kMasks, sizeof kMasks), 0);
}

TEST(Gsm7, UnpacksTheReferenceText) {
  const Bytes packed = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
  const Bytes hello = {'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(pack_gsm7(hello, 0), packed);  // the packer agrees with the reference
  const auto src = exact_copy(packed);
  Output out;
  // The count is in septets and the offset in bits. Ten septets leave two bits of the ninth byte
  // unused, and these must not turn into an eleventh character.
  smsal_gsm7_unpack(src.get(), reinterpret_cast<uint8_t*>(out.data()), 10, 0);
  EXPECT_TRUE(out.starts_with_then_guard(hello)) << hex(out.bytes);
}

// Offsets up to 19 cover every position within a byte and also starts one or two whole bytes
// further in. Eight septets fill exactly seven bytes, after which the pattern of shifts repeats,
// so the counts 7 and 8 lie on either side of that point.
TEST(Gsm7, EveryBitOffsetAndSeptetValue) {
  Bytes all_values;
  for (unsigned v = 0; v < 128; ++v) all_values.push_back(static_cast<uint8_t>(v));
  const Bytes hello = {'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o'};
  const Bytes& all = all_values;
  for (const Bytes* text : {&hello, &all}) {
    for (unsigned offset = 0; offset < 20; ++offset) {
      for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{8}, text->size()}) {
        // Keeps the slice below inside the text if a shorter one is ever added; the two present
        // texts have 10 and 128 septets.
        if (count > text->size()) continue;
        SCOPED_TRACE("offset " + std::to_string(offset) + " count " + std::to_string(count));
        const Bytes septets(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(count));
        const Bytes packed = pack_gsm7(septets, offset);
        // With offset 1 and count 1 the septet fills bits 1 to 7 of a single byte, so an unpacker
        // that always fetched the next byte would read past this block.
        const auto src = exact_copy(packed);  // exactly the bytes that hold the septets
        // The longest text has 128 septets, one output byte each, so at least 72 guard bytes
        // remain.
        Output out(200);
        smsal_gsm7_unpack(src.get(), reinterpret_cast<uint8_t*>(out.data()),
                          static_cast<uint32_t>(count), offset);
        EXPECT_TRUE(out.starts_with_then_guard(septets)) << hex(out.bytes);
      }
    }
  }
}

// The 32-bit count is cut to its low half before use: 65537 unpacks one septet, 0x10003 three, and
// 65536 none at all. A caller with 65536 or more septets gets a short result without any error.
TEST(Gsm7, OnlyTheLow16BitsOfTheCountAreUsed) {
  const Bytes packed = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
  struct Case {
    uint32_t count;
    Bytes out;
  };
  const Case kCases[] = {{0, {}}, {65536, {}}, {65537, {'h'}}, {0x10003, {'h', 'e', 'l'}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    Output out;
    smsal_gsm7_unpack(packed.data(), reinterpret_cast<uint8_t*>(out.data()), c.count, 0);
    EXPECT_TRUE(out.starts_with_then_guard(c.out)) << hex(out.bytes);
  }
}

}  // namespace
