// SPDX-License-Identifier: Apache-2.0
// Distinguished names of certificates made by the openssl CLI from the fixture keys.

#include <android/log.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pki.h"
#include "pki_fixtures.h"
#include "pki_internal.h"

// Parameters name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace tessra::test::pki;
using tessra::test::LogCapture;
using tessra::test::run_ok;
using tessra::test::shell_quote;
using tessra::test::subject_hash_old;

// A certificate whose subject is the genconf section [subject] built from `attributes`.
Bytes with_subject(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& attributes) {
  // The subject value refers to a genconf section by name, so `name_sections` has to be given that
  // same name, "subject"; with another one the reference would have no section to resolve to.
  return factory().assemble(name,
                            tbs_sections({.subject = "SEQUENCE:subject",
                                          .extra_sections = name_sections("subject", attributes)}));
}

// wide reads a slot of 16-bit little-endian units up to its 0x0000 terminator.
std::u16string wide(const char* slot) {
  std::u16string out;
  const auto* p = reinterpret_cast<const uint8_t*>(slot);
  // Both bytes of a unit must be zero to stop, so the 00 half of an ASCII unit such as 5a 00 ('Z')
  // does not cut the text short. Nothing bounds the loop: the slot must be non-null and end in a
  // zero unit at an even offset.
  for (;; p += 2) {
    // The low byte comes first: a9 03 gives 0x03a9. Building the unit from single bytes keeps the
    // result independent of the host's byte order and of the slot's alignment.
    const char16_t unit = static_cast<char16_t>(p[0] | (p[1] << 8));
    if (unit == 0) return out;
    out += unit;
  }
}

// Slot contents: nullptr for an empty slot, else the ASCII text or (wide) the UTF-16 text.
struct Slot {
  // Set at most one of the two. `expect_slots` looks at `ascii` first, so a `utf16` given beside
  // it would go unchecked.
  const char* ascii = nullptr;
  const char16_t* utf16 = nullptr;
};

// Compares by position, so `slots` must follow the PKI_NAME_ATTR order. A missing text ends the
// function with a fatal failure that leaves the later slots unchecked, while the calling test goes
// on.
void expect_slots(const pki_name_rec& name, const std::array<Slot, PKI_NAME_ATTR_COUNT>& slots) {
  for (int i = 0; i < PKI_NAME_ATTR_COUNT; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const Slot& want = slots[i];
    // For a slot expected to be empty the pointer alone is compared; its wide flag is not looked
    // at.
    if (want.ascii == nullptr && want.utf16 == nullptr) {
      EXPECT_EQ(name.attr_value[i], nullptr);
      continue;
    }
    // Fatal because the comparisons below read through the pointer.
    ASSERT_NE(name.attr_value[i], nullptr);
    if (want.ascii != nullptr) {
      EXPECT_EQ(name.attr_wide[i], 0u);
      EXPECT_STREQ(name.attr_value[i], want.ascii);
    } else {
      EXPECT_EQ(name.attr_wide[i], 1u);
      EXPECT_EQ(wide(name.attr_value[i]), want.utf16);
    }
  }
}

// Looks at pointers, not at texts: a slot holding "" would count as filled.
bool all_empty(const pki_name_rec& name) {
  for (const char* slot : name.attr_value) {
    if (slot != nullptr) return false;
  }
  return true;
}

TEST(NameSlots, TableRows) {
  // NIDs in slot order, which is not numeric order: state (16) comes before locality (15). The
  // expected lists in the parse tests rely on the same order, so moving a row here means moving it
  // there.
  constexpr int kRows[PKI_NAME_ATTR_COUNT] = {13,  105, 14, 16,  15,  17, 18,
                                              106, 100, 99, 101, 391, 48};
  for (int i = 0; i < PKI_NAME_ATTR_COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tessra::pki::kNameSlotNids[i], kRows[i]);
  }
}

TEST(NameParse, EverySlotFromTheCli) {
  // The subject literal is broken before "code" because a hex escape takes every hex digit that
  // follows; written in one piece, the c would become part of \xaf. The pieces are joined again by
  // the compiler, giving the single word "Ünïcode".
  const Bytes der = factory().make(
      {.name = "full",
       .subject = "/CN=Zo\xc3\xab \xc3\x9cn\xc3\xaf"
                  "code/serialNumber=SN-42/C=DE/ST=Bayern/"
                  "L=M\xc3\xbcnchen/O=Example Org/OU=First/OU=Second/title=Dr/SN=Doe/GN=Jane/"
                  "initials=JD/DC=example/emailAddress=jane@example.test"});
  X509Ptr cert = decode(der);
  ASSERT_TRUE(cert);
  NamePtr name = subject_of(cert.get());
  ASSERT_TRUE(name);
  ASSERT_EQ(pki_name_parse(name.get()), PKI_SUCCESS);
  // Slots are filled by attribute and not by position in the subject: DC comes before emailAddress
  // and title before SN here, but C, third in the subject, would reach slot 2 from anywhere. The
  // common name and the locality hold characters outside ASCII, so these two are expected wide and
  // the other eleven narrow.
  expect_slots(*name, {{
                          {nullptr, u"Zo\u00eb \u00dcn\u00efcode"},
                          {"SN-42"},
                          {"DE"},
                          {"Bayern"},
                          {nullptr, u"M\u00fcnchen"},
                          {"Example Org"},
                          {"First"},  // the first of two units
                          {"Dr"},
                          {"Doe"},
                          {"Jane"},
                          {"JD"},
                          {"example"},
                          {"jane@example.test"},
                      }});

  // Parsing again frees the first texts and gives the same result.
  ASSERT_EQ(pki_name_parse(name.get()), PKI_SUCCESS);
  EXPECT_STREQ(name->attr_value[PKI_NAME_ATTR_ORGANIZATIONAL_UNIT], "First");
  EXPECT_EQ(wide(name->attr_value[PKI_NAME_ATTR_LOCALITY]), u"M\u00fcnchen");

  // Clearing has to reset the pointers as well as free the texts. `NamePtr` still releases the
  // record afterwards, and a stale pointer left in a slot would then be freed a second time.
  pki_name_clear_parsed_names(name.get());
  EXPECT_TRUE(all_empty(*name));
}

// Whether a slot is narrow or wide follows from the characters and not from the ASN.1 string type:
// a BMPString of ASCII text gives a narrow slot, while a T61String holding é gives a wide one.
TEST(NameParse, StringTypes) {
  struct Case {
    const char* what;
    std::string value;  // genconf value of the common name
    Slot slot;
  };
  // FORMAT:UTF8 makes openssl read the value as UTF-8. Without it the bytes ce a9 would be taken
  // as two characters instead of the one U+03A9. The character beyond the BMP must arrive as a
  // surrogate pair, so that row expects four units: a, two for U+1F600, and U+03A9.
  const Case kCases[] = {
      {"PrintableString", "PRINTABLESTRING:Plain Name", {"Plain Name"}},
      {"IA5String", "IA5STRING:ia5@example.test", {"ia5@example.test"}},
      {"BMPString of ASCII", "BMPSTRING:Wide but ASCII", {"Wide but ASCII"}},
      {"T61String of ASCII", "T61STRING:Teletex", {"Teletex"}},
      {"UTF8String of ASCII", "UTF8:utf8 ascii", {"utf8 ascii"}},
      {"BMPString outside ASCII", "FORMAT:UTF8,BMPSTRING:Z\xce\xa9", {nullptr, u"Z\u03a9"}},
      {"UTF8String outside the BMP",
       "FORMAT:UTF8,UTF8String:a\xf0\x9f\x98\x80\xce\xa9",
       {nullptr, u"a\U0001F600\u03a9"}},
      {"Latin-1 in a T61String", "FORMAT:UTF8,T61STRING:L\xc3\xa9", {nullptr, u"L\u00e9"}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The counter gives each certificate its own fixture name, "types0" for the first case and
    // "types7" for the last.
    X509Ptr cert = decode(with_subject("types" + std::to_string(n++), {{"commonName", c.value}}));
    ASSERT_TRUE(cert);
    NamePtr name = subject_of(cert.get());
    ASSERT_TRUE(name);
    ASSERT_EQ(pki_name_parse(name.get()), PKI_SUCCESS);
    // The braces make every slot an empty expectation, so the comparison also proves that a lone
    // common name fills no other slot.
    std::array<Slot, PKI_NAME_ATTR_COUNT> slots{};
    slots[PKI_NAME_ATTR_COMMON_NAME] = c.slot;
    expect_slots(*name, slots);
  }
}

TEST(NameParse, WideSlotHoldsTheWholeBufferItWasGiven) {
  // The slot of a non-ASCII attribute of n UTF-8 bytes is 2 * (n + 1) bytes, every one written.
  const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // 1 + 3 + 4 + 1 bytes
  // The fill value 0xAA makes a byte the conversion left alone stand out from a written zero. For
  // these 9 bytes of UTF-8 the buffer is 2 * (9 + 1) = 20 bytes.
  std::vector<uint8_t> out(2 * (utf8.size() + 1), 0xAA);
  const std::size_t units = tessra::pki::utf8_to_utf16le(
      reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), out.data());
  // The count leaves out the terminator, which is why the next check reads 12 bytes: five units
  // and one zero unit. U+1F600 appears as 3dd8 00de, the pair d83d de00 with the low byte first.
  EXPECT_EQ(units, 5u);  // é, €, a surrogate pair, z
  EXPECT_EQ(hex(out.data(), 12), "e900ac203dd800de7a000000");
  // Malformed sequences become U+FFFD, one per byte, and still fit.
  const std::string bad = "\xc3(\xe2\x82\xf5\x80";
  // The tightest case for the buffer. Six input bytes give six units, five replacements and the
  // bracket, and with the terminator they fill all 2 * (6 + 1) = 14 bytes. Well-formed text needs
  // no more than one unit per byte either: two or three bytes give one unit, four bytes give two.
  std::vector<uint8_t> out2(2 * (bad.size() + 1), 0xAA);
  EXPECT_EQ(tessra::pki::utf8_to_utf16le(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(),
                                         out2.data()),
            6u);
  EXPECT_EQ(hex(out2), "fdff2800fdfffdfffdfffdff0000");
}

TEST(NameParse, MissingAttributesStayEmpty) {
  X509Ptr cert = decode(factory().make({.name = "no_cn", .subject = "/O=Only Org/C=FR"}));
  ASSERT_TRUE(cert);
  NamePtr name = subject_of(cert.get());
  ASSERT_TRUE(name);
  EXPECT_TRUE(all_empty(*name));  // nothing before the parse
  ASSERT_EQ(pki_name_parse(name.get()), PKI_SUCCESS);
  // The subject names the organisation before the country, the reverse of their slot order; the
  // expectation is set by index, so this makes no difference.
  std::array<Slot, PKI_NAME_ATTR_COUNT> slots{};
  slots[PKI_NAME_ATTR_ORGANIZATION] = {"Only Org"};
  slots[PKI_NAME_ATTR_COUNTRY] = {"FR"};
  expect_slots(*name, slots);
}

TEST(NameParse, EmptyValueFailsTheWholeParse) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attributes;
    uint32_t result;
  };
  // In the first case two good attributes come before the empty one, so a parser that stopped
  // without undoing its work would leave "Good" and "DE" behind. In the last case the empty value
  // belongs to an attribute that has no slot, and it does not disturb the parse.
  const Case kCases[] = {
      {"empty organisation after good slots",
       {{"commonName", "UTF8:Good"},
        {"countryName", "PRINTABLESTRING:DE"},
        {"organizationName", "UTF8:"}},
       PKI_ERROR_FAILURE},
      {"empty common name",
       {{"commonName", "UTF8:"}, {"organizationName", "UTF8:Org"}},
       PKI_ERROR_FAILURE},
      {"empty attribute outside the slots",
       {{"commonName", "UTF8:Good"}, {"pseudonym", "UTF8:"}},
       PKI_SUCCESS},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(with_subject("empty" + std::to_string(n++), c.attributes));
    ASSERT_TRUE(cert);
    NamePtr name = subject_of(cert.get());
    ASSERT_TRUE(name);
    EXPECT_EQ(pki_name_parse(name.get()), c.result);
    if (c.result == PKI_SUCCESS) {
      EXPECT_STREQ(name->attr_value[PKI_NAME_ATTR_COMMON_NAME], "Good");
    } else {
      // A failed parse leaves no partial result: slots filled before the empty value was met must
      // be null again.
      EXPECT_TRUE(all_empty(*name));
    }
  }
}

TEST(NameObjects, IssuerAndSubjectOfAnIssuedCertificate) {
  // The result is not needed, but the call is: the leaf below names "root" as its issuer, so that
  // certificate has to be made first.
  factory().make({.name = "root",
                  .subject = "/CN=Example Root/O=Example",
                  .extensions = "basicConstraints=critical,CA:TRUE"});
  X509Ptr leaf = decode(factory().make(
      {.name = "leaf", .subject = "/CN=leaf.example.test/O=Example", .issuer = "root"}));
  ASSERT_TRUE(leaf);
  // The getter hands out a new record through a raw pointer, and `NamePtr` takes it over once the
  // call is known to have succeeded.
  pki_name_rec* issuer_raw = nullptr;
  ASSERT_EQ(pki_x509_get_issuer(leaf.get(), &issuer_raw), PKI_SUCCESS);
  NamePtr issuer(issuer_raw);
  NamePtr subject = subject_of(leaf.get());
  ASSERT_TRUE(issuer && subject);
  EXPECT_EQ(issuer->len, 0u);
  EXPECT_EQ(pki_name_check_context(issuer.get()), 1u);
  ASSERT_EQ(pki_name_parse(issuer.get()), PKI_SUCCESS);
  ASSERT_EQ(pki_name_parse(subject.get()), PKI_SUCCESS);
  EXPECT_STREQ(issuer->attr_value[PKI_NAME_ATTR_COMMON_NAME], "Example Root");
  EXPECT_STREQ(subject->attr_value[PKI_NAME_ATTR_COMMON_NAME], "leaf.example.test");

  EXPECT_EQ(pki_x509_get_issuer(leaf.get(), nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_subject(leaf.get(), nullptr), PKI_ERROR_INVALID_ARG);
}

TEST(NameObjects, NewRelease) {
  X509Ptr cert = decode(factory().make({.name = "plain"}));
  ASSERT_TRUE(cert);
  pki_name_rec* name = nullptr;
  // The length is an arbitrary number, stored as given and not compared with the real encoding.
  // The record keeps the caller's X509_NAME pointer itself, as the next checks show, so `cert` has
  // to outlive `name`.
  ASSERT_EQ(pki_name_new_by_der(X509_get_subject_name(cert->x509), 1234, &name), PKI_SUCCESS);
  EXPECT_EQ(name->len, 1234u);
  EXPECT_EQ(name->x509_name, X509_get_subject_name(cert->x509));
  EXPECT_TRUE(all_empty(*name));
  for (uint32_t flag : name->attr_wide) EXPECT_EQ(flag, 0u);
  ASSERT_EQ(pki_name_parse(name), PKI_SUCCESS);
  pki_name_release(&name);  // frees the parsed texts too
  EXPECT_EQ(name, nullptr);
  // The first release set the pointer to null, so a second one finds nothing to free; a null
  // address is accepted too.
  pki_name_release(&name);
  pki_name_release(nullptr);

  // Capturing starts after the valid calls, so the count below covers the two refused ones.
  LogCapture log;
  pki_name_rec* out = nullptr;
  EXPECT_EQ(pki_name_new_by_der(nullptr, 0, &out), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pki_name_new_by_der(X509_get_subject_name(cert->x509), 0, nullptr),
            PKI_ERROR_INVALID_ARG);
  std::size_t asserts = 0;
  // The text is matched as a prefix up to the opening bracket; what follows it is not compared.
  for (const auto& line : log.with_tag("QelAgps")) {
    if (line.priority == ANDROID_LOG_ERROR &&
        line.text.rfind("sys assert!!!! adaptation/pki/src/pki_x509 (", 0) == 0) {
      ++asserts;
    }
  }
  EXPECT_EQ(asserts, 2u) << log.dump();
}

TEST(NameObjects, InvalidObjects) {
  pki_name_rec empty{};
  // The cast gives both list elements one type; a bare nullptr beside `&empty` would leave the
  // loop's list type undeducible.
  for (pki_name_rec* name : {static_cast<pki_name_rec*>(nullptr), &empty}) {
    SCOPED_TRACE(name == nullptr ? "null" : "no OpenSSL name");
    EXPECT_EQ(pki_name_check_context(name), 0u);
    EXPECT_EQ(pki_name_parse(name), PKI_ERROR_INVALID_OBJECT);
    uint32_t len = 0;
    EXPECT_EQ(pki_name_get_der(name, nullptr, &len), PKI_ERROR_INVALID_OBJECT);
    // Returns nothing to check: the test passes if the call copes with a null record and with one
    // that has no name.
    pki_name_clear_parsed_names(name);
  }
}

TEST(NameDer, IsTheEncodingOfTheName) {
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"countryName", "PRINTABLESTRING:DE"},
      {"organizationName", "FORMAT:UTF8,UTF8String:M\xc3\xbcller"},
      {"commonName", "BMPSTRING:Name"}};
  X509Ptr cert = decode(with_subject("named", attributes));
  ASSERT_TRUE(cert);
  // The name on its own, by the same tool.
  const std::string config = factory().dir().write(
      "name_only.cnf", "asn1=SEQUENCE:subject\n" + name_sections("subject", attributes));
  // The expected bytes come from the same attribute list, encoded without a certificate around it.
  // Three different string types are used so that a name re-encoded in another type would no
  // longer match.
  const std::string expected_path = factory().dir().file("name_only.der");
  run_ok("openssl asn1parse -noout -genconf " + shell_quote(config) + " -out " +
         shell_quote(expected_path));
  const Bytes expected = read_bytes(expected_path);
  // Guards the comparisons below, which an empty file could satisfy without proving anything.
  ASSERT_FALSE(expected.empty());

  NamePtr name = subject_of(cert.get());
  ASSERT_TRUE(name);
  uint32_t len = 0;
  // A null buffer address asks for the length alone.
  EXPECT_EQ(pki_name_get_der(name.get(), nullptr, &len), PKI_SUCCESS);
  EXPECT_EQ(len, expected.size());
  uint8_t* raw = nullptr;
  len = 0;
  ASSERT_EQ(pki_name_get_der(name.get(), &raw, &len), PKI_SUCCESS);
  // Takes ownership at once, because `raw` is overwritten by the next call, which returns a second
  // buffer.
  DataPtr der(raw);
  EXPECT_EQ(Bytes(raw, raw + len), expected);
  ASSERT_EQ(pki_name_get_der(name.get(), &raw, nullptr), PKI_SUCCESS);
  DataPtr second(raw);
  EXPECT_EQ(std::memcmp(raw, expected.data(), expected.size()), 0);
  // Either output may be left out, but not both.
  EXPECT_EQ(pki_name_get_der(name.get(), nullptr, nullptr), PKI_ERROR_INVALID_ARG);
}

TEST(SubjectHash, AgreesWithOpensslOldHash) {
  const char* const kSubjects[] = {"/CN=Test", "/C=DE/O=Example/CN=Zo\xc3\xab",
                                   "/DC=test/DC=example/CN=Hashed"};
  int n = 0;
  for (const char* subject : kSubjects) {
    SCOPED_TRACE(subject);
    const std::string stem = "hash" + std::to_string(n++);
    const Bytes der = factory().make({.name = stem, .subject = subject});
    const std::string printed = subject_hash_old(factory().pem(stem));
    uint32_t hash = 0;
    ASSERT_EQ(pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash),
              PKI_SUCCESS);
    char text[9];
    // The padding matters: a hash of 0x00ab12cd must print as "00ab12cd" to match the tool's eight
    // digits. The array holds these and the terminator, and substr drops whatever the tool printed
    // after them.
    std::snprintf(text, sizeof text, "%08x", hash);
    EXPECT_EQ(std::string(text), printed.substr(0, 8));
  }
}

TEST(SubjectHash, BadInputs) {
  const Bytes der = factory().make({.name = "plain"});
  const uint8_t junk[] = {0x30, 0x00};
  struct Case {
    const char* what;
    const uint8_t* data;
    uint32_t len;
    bool hash_address;
    uint32_t result;
  };
  // Each row spoils one argument. A missing hash address gives the invalid object code, not the
  // invalid argument code that missing bytes give, even though the certificate itself is good.
  const Case kCases[] = {
      {"null bytes", nullptr, 5, true, PKI_ERROR_INVALID_ARG},
      {"zero length", der.data(), 0, true, PKI_ERROR_INVALID_ARG},
      {"not a certificate", junk, sizeof junk, true, PKI_ERROR_DECODE},
      {"no hash address", der.data(), static_cast<uint32_t>(der.size()), false,
       PKI_ERROR_INVALID_OBJECT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A recognisable start value shows that a failing call does not store a hash.
    uint32_t hash = 0x5a5a5a5a;
    EXPECT_EQ(pki_x509_get_subject_hash(c.data, c.len, c.hash_address ? &hash : nullptr), c.result);
    EXPECT_EQ(hash, 0x5a5a5a5au);
  }
}

}  // namespace
