// SPDX-License-Identifier: Apache-2.0
// Certificate objects on certificates made by the openssl CLI from the fixture keys.

#include <android/log.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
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

// Goes through the shared factory under params.name. Code that later reads factory().pem(name), or
// names a certificate as an issuer, has to call this first with the same name.
Bytes make(CertParams params) { return factory().make(params); }

// Extension lines in openssl config syntax, one per line. Passing them yields a version 3
// certificate, while a certificate made without extensions comes out as version 1; the Versions
// test below relies on both.
const char kCaExtensions[] = "basicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\n";

// ---- Decoding ----

TEST(X509New, DecodesTheFirstCertificateAndKeepsAllBytes) {
  Bytes der = make({.name = "plain"});
  const std::size_t cert_len = der.size();
  // Four bytes past the end of the certificate. The decoder stops where the outer DER structure
  // ends, so they don't disturb decoding, yet the object has to hand them back: the expected
  // length is cert_len + 4.
  der.insert(der.end(), {0xde, 0xad, 0xbe, 0xef});
  X509Ptr cert = decode(der);
  ASSERT_TRUE(cert);
  // 1 means a usable object. The same call returns 0 for a record whose DER pointer is null, as
  // the invalid object test below shows.
  EXPECT_EQ(pki_x509_check_context(cert.get()), 1u);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pki_x509_get_der(cert.get(), &data, &len), PKI_SUCCESS);
  EXPECT_EQ(len, der.size());
  EXPECT_NE(data, der.data());  // the object's own copy
  EXPECT_EQ(Bytes(data, data + len), der);
  // Both outputs may be null here and the call still succeeds, unlike the signature and serial
  // getters, which then give PKI_ERROR_INVALID_ARG.
  EXPECT_EQ(pki_x509_get_der(cert.get(), nullptr, nullptr), PKI_SUCCESS);
  // Shows that len still counts the appended bytes, not just the certificate that was parsed.
  EXPECT_GT(len, cert_len);
}

TEST(X509New, NullOutputOnlyTestsTheBytes) {
  const Bytes der = make({.name = "plain"});
  // With no place for the object, the call becomes a pure decoding check: success means the bytes
  // parse, and the caller has nothing to release.
  EXPECT_EQ(pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), nullptr),
            PKI_SUCCESS);
}

TEST(X509New, BadInputs) {
  const Bytes der = make({.name = "plain"});
  const Bytes pem = read_bytes(factory().pem("plain"));
  struct Case {
    const char* what;
    const uint8_t* data;
    uint32_t len;
    uint32_t result;
  };
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // The first two rows pair a null pointer with a nonzero length and a real pointer with length 0;
  // either alone is an argument error. The remaining rows have usable arguments and fail in
  // decoding. The truncated row drops a single byte, so the length in the outer header runs past
  // the end of the buffer.
  const Case kCases[] = {
      {"null bytes", nullptr, 10, PKI_ERROR_INVALID_ARG},
      {"zero length", der.data(), 0, PKI_ERROR_INVALID_ARG},
      {"truncated", der.data(), static_cast<uint32_t>(der.size() - 1), PKI_ERROR_DECODE},
      {"one byte", der.data(), 1, PKI_ERROR_DECODE},
      {"not a certificate", junk, sizeof junk, PKI_ERROR_DECODE},
      {"PEM text", pem.data(), static_cast<uint32_t>(pem.size()), PKI_ERROR_DECODE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new null pointer for each case, so an object stored by a failing call would show up in the
    // check below.
    pki_x509_rec* out = nullptr;
    EXPECT_EQ(pki_x509_new(nullptr, c.data, c.len, &out), c.result);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(X509Release, ClearsThePointerAndToleratesNull) {
  X509Ptr cert = decode(make({.name = "plain"}));
  // X509Ptr has to give up ownership before the direct release. Otherwise its destructor would
  // free the same object a second time at the end of the test.
  pki_x509_rec* raw = cert.release();
  pki_x509_release(&raw);
  EXPECT_EQ(raw, nullptr);
  // The pointer is null by now, so this is a repeated release through the same variable. The next
  // call passes no variable at all.
  pki_x509_release(&raw);
  pki_x509_release(nullptr);
}

TEST(X509Getters, InvalidObjectGivesInvalidObjectFirst) {
  pki_x509_rec empty{};  // no X509, no DER
  X509Ptr good = decode(make({.name = "plain"}));
  // A member-wise copy of a good record, so apart from the DER pointer cleared below it matches a
  // valid object. It shares the X509 with good, which stays the owner; no_der must not be passed
  // to pki_x509_release.
  pki_x509_rec no_der = *good;  // an X509 but no DER copy
  no_der.der.data = nullptr;
  uint8_t* data = nullptr;
  uint32_t u = 0;
  pki_time_rec time{};
  uint8_t digest[20];
  char* url = nullptr;
  const uint8_t* der = nullptr;
  pki_name_rec* name = nullptr;
  // The lambdas bring getters with different parameter lists under one signature. They pass real
  // output addresses throughout, so the object is the one bad argument and the error can't come
  // from a missing output.
  const std::vector<std::function<uint32_t(pki_x509_rec*)>> getters = {
      [&](pki_x509_rec* x) { return pki_x509_get_der(x, &der, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_signature_algorithm(x, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_signature(x, &data, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_version(x, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_serial(x, &data, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_validity(x, &time, &time); },
      [&](pki_x509_rec* x) { return pki_x509_get_fingerprint_sha1(x, digest); },
      [&](pki_x509_rec* x) { return pki_x509_get_pubkey_type(x, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_issueruid(x, &data, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_subjectuid(x, &data, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_basic_constraints(x, &u, &u, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_ext_key_usage(x, &u, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_ocsp_url(x, &url, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_cert_group(x, 0, &u); },
      [&](pki_x509_rec* x) { return pki_x509_get_issuer(x, &name); },
      [&](pki_x509_rec* x) { return pki_x509_get_subject(x, &name); },
  };
  for (std::size_t i = 0; i < getters.size(); ++i) {
    // The trace shows the position in the list above, counted from 0: 0 is pki_x509_get_der and 15
    // is pki_x509_get_subject.
    SCOPED_TRACE(i);
    // Three kinds of invalid object: no record, a record with nothing in it, and a record with an
    // X509 but no DER. The getters must refuse the last one even where the value they return comes
    // from the X509.
    EXPECT_EQ(getters[i](nullptr), PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(getters[i](&empty), PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(getters[i](&no_der), PKI_ERROR_INVALID_OBJECT);
  }
  EXPECT_EQ(pki_x509_check_context(&no_der), 0u);
  // These pointers were shared by the getters in the loop. Still being null afterwards means that
  // no refused call stored a buffer, text or name that would need releasing.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(url, nullptr);
  EXPECT_EQ(name, nullptr);
}

TEST(X509Getters, BufferGettersNeedAnOutput) {
  // The certificate carries both unique ids on purpose. Without them the two uid getters could
  // answer that the id is absent, and the test could not tell that from the complaint about
  // missing outputs. The context tags 1 and 2 are the ones X.509 gives to the issuer and subject
  // unique ids.
  X509Ptr cert = decode(factory().assemble(
      "uids", tbs_sections({.more = "issuer_uid=IMPLICIT:1C,FORMAT:HEX,BITSTRING:A1B2C3\n"
                                    "subject_uid=IMPLICIT:2C,FORMAT:HEX,BITSTRING:D4E5\n"})));
  ASSERT_TRUE(cert);
  pki_x509_rec* x = cert.get();
  // These calls pass null for every output. For the signature a single null is allowed, as
  // ValueIsTheSignedBytes shows, so the error stands for having nowhere to write at all.
  EXPECT_EQ(pki_x509_get_signature(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_serial(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_issueruid(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_subjectuid(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_validity(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_fingerprint_sha1(x, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_pubkey_type(x, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_signature_algorithm(x, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_basic_constraints(x, nullptr, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_x509_get_ext_key_usage(x, nullptr, nullptr), PKI_ERROR_INVALID_ARG);
  // Optional outputs: nothing asked, nothing done.
  EXPECT_EQ(pki_x509_get_version(x, nullptr), PKI_SUCCESS);
  EXPECT_EQ(pki_x509_get_cert_group(x, 0, nullptr), PKI_SUCCESS);
}

// ---- Fields ----

TEST(X509Signature, AlgorithmCodes) {
  struct Case {
    const char* what;
    // A function rather than the bytes, so that the certificate is made inside the loop, under the
    // trace of its own case.
    std::function<Bytes()> cert;
    uint32_t code;
    uint32_t result;
  };
  // Builds a certificate from sections that name the signature algorithm directly, instead of
  // asking for a digest at signing time. The inner lambda captures by value because it outlives
  // this call; the captured pointers refer to string literals, which stay valid.
  auto genconf = [](const char* name, const char* oid) {
    return [=] { return factory().assemble(name, tbs_sections({.signature_oid = oid})); };
  };
  // Five algorithms have a code of their own. The SHA-256 and Ed25519 rows expect an error and
  // PKI_SIG_ALG_OTHER together, so the getter writes its output even when it fails. A caller
  // therefore has to look at the result as well as the code.
  const Case kCases[] = {
      {"RSA SHA-1", [] { return make({.name = "rsa_sha1", .digest = "-sha1"}); },
       PKI_SIG_ALG_RSA_SHA1, PKI_SUCCESS},
      {"RSA MD5", [] { return make({.name = "rsa_md5", .digest = "-md5"}); }, PKI_SIG_ALG_RSA_MD5,
       PKI_SUCCESS},
      {"DSA SHA-1", [] { return make({.name = "dsa_sha1", .key = "dsa", .digest = "-sha1"}); },
       PKI_SIG_ALG_DSA_SHA1, PKI_SUCCESS},
      {"RSA MD4", genconf("rsa_md4", "md4WithRSAEncryption"), PKI_SIG_ALG_RSA_MD4, PKI_SUCCESS},
      {"RSA MD2", genconf("rsa_md2", "md2WithRSAEncryption"), PKI_SIG_ALG_RSA_MD2, PKI_SUCCESS},
      {"RSA SHA-256", [] { return make({.name = "rsa_sha256"}); }, PKI_SIG_ALG_OTHER,
       PKI_ERROR_DECODE},
      {"ECDSA SHA-256", [] { return make({.name = "ec_sha256", .key = "ec"}); }, PKI_SIG_ALG_OTHER,
       PKI_ERROR_DECODE},
      {"Ed25519", [] { return make({.name = "ed25519", .key = "ed25519", .digest = ""}); },
       PKI_SIG_ALG_OTHER, PKI_ERROR_DECODE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(c.cert());
    ASSERT_TRUE(cert);
    uint32_t code = 0;
    EXPECT_EQ(pki_x509_get_signature_algorithm(cert.get(), &code), c.result);
    EXPECT_EQ(code, c.code);
  }
}

TEST(X509Signature, ValueIsTheSignedBytes) {
  X509Ptr cert = decode(factory().assemble("signed", tbs_sections({})));
  ASSERT_TRUE(cert);
  // assemble leaves the raw signature in the factory's directory as <name>.sig, so this read has
  // to come after the call above. It gives the test the expected bytes without parsing the
  // certificate itself.
  const Bytes expected = read_bytes(factory().dir().file("signed.sig"));
  // 256 bytes is the size of a signature by a 2048-bit RSA key. The check also keeps an empty or
  // missing file from passing as the expected value.
  ASSERT_EQ(expected.size(), 256u);
  uint8_t* raw = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pki_x509_get_signature(cert.get(), &raw, &len), PKI_SUCCESS);
  // The getter hands its buffer to the caller, and DataPtr releases it at the end of the test. The
  // variable raw is reused below, so the buffer needs its own owner first.
  DataPtr copy(raw);
  EXPECT_EQ(Bytes(raw, raw + len), expected);
  // One output at a time.
  len = 0;
  EXPECT_EQ(pki_x509_get_signature(cert.get(), nullptr, &len), PKI_SUCCESS);
  EXPECT_EQ(len, expected.size());
  ASSERT_EQ(pki_x509_get_signature(cert.get(), &raw, nullptr), PKI_SUCCESS);
  DataPtr second(raw);
  // copy still holds the first buffer, so its address can't have been reused. Different addresses
  // therefore show that each call allocates a buffer of its own.
  EXPECT_NE(raw, copy.get());
  EXPECT_EQ(std::memcmp(raw, expected.data(), expected.size()), 0);
}

TEST(X509Version, Versions) {
  struct Case {
    const char* what;
    std::function<Bytes()> cert;
    uint32_t version;
  };
  // The getter returns the number as encoded, which is one less than the usual name: v1 is 0, v2
  // is 1 and v3 is 2. Version 2 is assembled from sections, with the encoded value 1 given
  // directly.
  const Case kCases[] = {
      {"v1", [] { return make({.name = "v1"}); }, 0},
      {"v2", [] { return factory().assemble("v2", tbs_sections({.version = "1"})); }, 1},
      {"v3", [] { return make({.name = "v3", .extensions = kCaExtensions}); }, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(c.cert());
    ASSERT_TRUE(cert);
    // Starts outside the valid range, so a getter that succeeds without writing fails the
    // comparison, even for v1 with its expected value of 0.
    uint32_t version = 99;
    EXPECT_EQ(pki_x509_get_version(cert.get(), &version), PKI_SUCCESS);
    EXPECT_EQ(version, c.version);
  }
}

// OpenSSL decodes any integer as the version field; the version getter may only hand out 0 to 2,
// so a certificate claiming another version is not decoded (found by the x509 fuzz target: a
// version of -111 came out of the getter as 4294967185).
TEST(X509Version, VersionOutsideX509IsNotDecoded) {
  // 3 is the first value above the valid range and -1 the first below it. The version text is part
  // of the factory name, so the four certificates have separate names.
  for (const char* version : {"3", "5", "-1", "-111"}) {
    SCOPED_TRACE(version);
    const Bytes der = factory().assemble(std::string("bad_version") + version,
                                         tbs_sections({.version = version}));
    pki_x509_rec* out = nullptr;
    EXPECT_EQ(pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &out),
              PKI_ERROR_DECODE);
    EXPECT_EQ(out, nullptr);
    uint32_t hash = 0;
    // The subject hash works from raw bytes, without an object from pki_x509_new, so the version
    // rule has to hold on this path too.
    EXPECT_EQ(pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash),
              PKI_ERROR_DECODE);
  }
}

TEST(X509Serial, BigEndianMagnitude) {
  struct Case {
    const char* serial;
    const char* hex;
  };
  // The serial is compared as lowercase hex of the returned bytes, most significant byte first.
  // The last row is 16 bytes long, too wide for any built-in integer conversion to carry it
  // through by accident.
  const Case kCases[] = {
      {"1", "01"},
      {"0x1001", "1001"},
      {"0x00ff", "ff"},  // DER keeps a leading 00 for the sign; the magnitude has none
      {"0x0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.serial);
    X509Ptr cert = decode(make({.name = "serial", .serial = c.serial}));
    ASSERT_TRUE(cert);
    uint8_t* raw = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_x509_get_serial(cert.get(), &raw, &len), PKI_SUCCESS);
    DataPtr copy(raw);
    EXPECT_EQ(hex(raw, len), c.hex);
  }
}

// ---- Validity ----

bool same(const pki_time_rec& a, const pki_time_rec& b) { return std::memcmp(&a, &b, 8) == 0; }

// The time texts are read as sscanf's "%2d%2d%2d%2d%2d%2dZ" (UTCTime) and "%4d%2d%2d%2d%2d%2dZ"
// (GeneralizedTime) read them, white space, signs and short fields included: OpenSSL 3.0 decodes
// any text in a certificate's time, so any text reaches the conversion.
TEST(X509Validity, TimeTextsReadAsScanfReadsThem) {
  // Some texts are malformed and still convert. As UTCTime, "240101000000" has no Z but already
  // fills six fields. " 4 1 1 1 1 1Z" reads as 4, 1, 1, 1, 1, 1, since white space doesn't count
  // toward the field width. "2401011200Z" fails: after 24, 1, 1, 12 and 0 the sixth field meets
  // the Z.
  const char* const kTexts[] = {
      "240101000000Z",
      "491231235959Z",
      "500101000000Z",
      "2401011200Z",
      "240101000000",
      "2401010000001",
      " 4 1 1 1 1 1Z",
      "\t24\n01\v01\f00\r00 00Z",
      "+40101000000Z",
      "-1-1-1-1-1-1Z",
      "+-0101000000Z",
      "24 01 01 00 00 0",
      "240101+0000-0Z",
      "abcdefghijklZ",
      "",
      "   ",
      "2",
      "24-",
      "20240101120000.5Z",
      "20500101000000Z",
      "99991231235959Z",
      "19491231235959Z",
      "203401010000Z",
      "2024010112000+Z",
      "+024010100000Z",
      "20240101000000+0100",
  };
  // Each text is tried as both types, so a text meant for one is odd input for the other.
  // "20240101120000.5Z" read as UTCTime gives 20, 24, 1, 1, 12, 0: the year 2020 and month 24. It
  // is expected to convert, because the conversion checks no ranges.
  for (const int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
    const char* format = type == V_ASN1_UTCTIME ? "%2d%2d%2d%2d%2d%2dZ" : "%4d%2d%2d%2d%2d%2dZ";
    for (const char* text : kTexts) {
      SCOPED_TRACE(std::string(type == V_ASN1_UTCTIME ? "UTCTime " : "GeneralizedTime ") + "\"" +
                   text + "\"");
      ASN1_STRING* time = ASN1_STRING_type_new(type);
      ASSERT_NE(time, nullptr);
      ASSERT_EQ(ASN1_STRING_set(time, text, static_cast<int>(std::strlen(text))), 1);
      pki_time_rec got{};
      const uint32_t result = tessra::pki::time_from_asn1(time, &got);
      ASN1_STRING_free(time);
      int f[6] = {};
      // sscanf serves as the reference. It returns the number of fields stored, and the closing Z
      // is not a field, so a missing or different last character still gives 6.
      const int read = std::sscanf(text, format, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
      // This also covers empty and blank texts, for which sscanf returns EOF, a negative number,
      // rather than 0.
      if (read < 6) {
        EXPECT_EQ(result, PKI_ERROR_FAILURE);
        continue;
      }
      ASSERT_EQ(result, PKI_SUCCESS);
      // Two-digit years turn over between 49 and 50: 49 becomes 2049 and 50 becomes 1950. A signed
      // field takes the same path, so -1 becomes 1999.
      if (type == V_ASN1_UTCTIME) f[0] += f[0] > 49 ? 1900 : 2000;
      // The casts repeat the narrowing into the record's fields. Values out of range wrap instead
      // of failing: a month read as -1 is expected as 255.
      EXPECT_EQ(got.year, static_cast<uint16_t>(f[0]));
      EXPECT_EQ(got.month, static_cast<uint8_t>(f[1]));
      EXPECT_EQ(got.day, static_cast<uint8_t>(f[2]));
      EXPECT_EQ(got.hour, static_cast<uint8_t>(f[3]));
      EXPECT_EQ(got.minute, static_cast<uint8_t>(f[4]));
      EXPECT_EQ(got.second, static_cast<uint8_t>(f[5]));
    }
  }
}

TEST(X509Validity, TimeConversions) {
  // A value that no conversion in the table produces. In an expected record it means that this
  // side must be left as the caller had it.
  constexpr pki_time_rec kUntouched{7777, 77, 77, 77, 77, 77, 77};
  // The result covers both sides together, so one side that does not convert makes it
  // PKI_ERROR_FAILURE, while the other record is still filled.
  struct Case {
    const char* not_before;
    const char* not_after;
    uint32_t result;
    pki_time_rec before;  // expected records
    pki_time_rec after;
  };
  const Case kCases[] = {
      {"UTCTIME:491231235959Z",
       "UTCTIME:500101000000Z",
       PKI_SUCCESS,
       {2049, 12, 31, 23, 59, 59, 0},
       {1950, 1, 1, 0, 0, 0, 0}},
      {"UTCTIME:000229060708Z",
       "UTCTIME:991231235959Z",
       PKI_SUCCESS,
       {2000, 2, 29, 6, 7, 8, 0},
       {1999, 12, 31, 23, 59, 59, 0}},
      {"GENTIME:20500101000000Z",
       "GENTIME:99991231235959Z",
       PKI_SUCCESS,
       {2050, 1, 1, 0, 0, 0, 0},
       {9999, 12, 31, 23, 59, 59, 0}},
      {"GENTIME:19491231235959Z",
       "GENTIME:20240101120000.5Z",
       PKI_SUCCESS,
       {1949, 12, 31, 23, 59, 59, 0},
       {2024, 1, 1, 12, 0, 0, 0}},
      // A UTCTime without seconds does not convert; the other side still does.
      {"RAWUTC:2401011200Z",
       "UTCTIME:340101000000Z",
       PKI_ERROR_FAILURE,
       kUntouched,
       {2034, 1, 1, 0, 0, 0, 0}},
      {"UTCTIME:240101000000Z",
       "RAWGEN:203401010000Z",
       PKI_ERROR_FAILURE,
       {2024, 1, 1, 0, 0, 0, 0},
       kUntouched},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.not_before) + " " + c.not_after);
    const Bytes der =
        factory().assemble("times" + std::to_string(n++),
                           tbs_sections({.not_before = c.not_before, .not_after = c.not_after}));
    // OpenSSL 3.2 and later decode no time that is not DER: such a certificate is no object.
    const unsigned char* in = der.data();
    // Asks the linked OpenSSL directly whether it accepts this certificate. d2i_X509 moves the
    // pointer it is given, which is why it gets the separate variable in. The object itself is not
    // needed, and X509_free accepts null.
    X509* openssl_reads = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    X509_free(openssl_reads);
    if (openssl_reads == nullptr) {
      // A refusal by OpenSSL is acceptable just for the rows whose times should not convert. If it
      // refused one with valid times, the test stops here.
      ASSERT_EQ(c.result, PKI_ERROR_FAILURE);
      pki_x509_rec* none = nullptr;
      EXPECT_EQ(pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &none),
                PKI_ERROR_DECODE);
      EXPECT_EQ(none, nullptr);
      continue;
    }
    X509Ptr cert = decode(der);
    ASSERT_TRUE(cert);
    pki_time_rec before = kUntouched;
    pki_time_rec after = kUntouched;
    EXPECT_EQ(pki_x509_get_validity(cert.get(), &before, &after), c.result);
    // The unary plus turns the one-byte month into an int, so a failure message shows a number
    // instead of a character.
    EXPECT_TRUE(same(before, c.before)) << before.year << "-" << +before.month;
    EXPECT_TRUE(same(after, c.after)) << after.year << "-" << +after.month;

    // Each side alone gives its own result.
    pki_time_rec one = kUntouched;
    const uint32_t before_alone = pki_x509_get_validity(cert.get(), &one, nullptr);
    // The expected result of a single side follows from the table: it succeeds exactly when its
    // record is expected to change. In the RAWUTC row, not_before alone fails and not_after alone
    // succeeds, although asking for both gives an error.
    EXPECT_EQ(before_alone == PKI_SUCCESS, !same(c.before, kUntouched));
    // The call above may have filled the record, so it is reset before it is used to judge the
    // other side.
    one = kUntouched;
    const uint32_t after_alone = pki_x509_get_validity(cert.get(), nullptr, &one);
    EXPECT_EQ(after_alone == PKI_SUCCESS, !same(c.after, kUntouched));
    EXPECT_TRUE(same(one, c.after));
  }
}

// ---- Digests and keys ----

TEST(X509Fingerprint, AgreesWithOpenssl) {
  X509Ptr cert = decode(make({.name = "fingerprint", .extensions = kCaExtensions}));
  ASSERT_TRUE(cert);
  std::string printed = run_ok("openssl x509 -noout -fingerprint -sha1 -in " +
                               shell_quote(factory().pem("fingerprint")));
  std::string expected;
  // openssl prints a label, an equals sign and uppercase pairs separated by colons. Keeping the
  // hex digits after the sign drops the colons and the newline, and lowercase matches what hex()
  // returns.
  for (char ch : printed.substr(printed.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      expected += static_cast<char>(std::tolower(ch));
  }
  uint8_t digest[20] = {};
  ASSERT_EQ(pki_x509_get_fingerprint_sha1(cert.get(), digest), PKI_SUCCESS);
  EXPECT_EQ(hex(digest, 20), expected);
}

TEST(X509PubkeyType, KeyTypes) {
  struct Case {
    const char* what;
    CertParams params;
    uint32_t result;
    uint32_t type;
  };
  // A DH key cannot sign, so that row passes it as the certificate's public key and leaves the
  // signing key at its default. For Ed25519 the expected 99 is the starting value below: on
  // failure this getter leaves its output alone, unlike the signature algorithm getter, which
  // writes PKI_SIG_ALG_OTHER.
  const Case kCases[] = {
      {"RSA", {.name = "k_rsa"}, PKI_SUCCESS, PKI_KEY_TYPE_RSA},
      {"EC", {.name = "k_ec", .key = "ec"}, PKI_SUCCESS, PKI_KEY_TYPE_EC},
      {"DSA", {.name = "k_dsa", .key = "dsa"}, PKI_SUCCESS, PKI_KEY_TYPE_DSA},
      {"DH", {.name = "k_dh", .public_key = "dh"}, PKI_SUCCESS, PKI_KEY_TYPE_DH},
      {"Ed25519 is outside the table",
       {.name = "k_ed", .key = "ed25519", .digest = ""},
       PKI_ERROR_FAILURE,
       99},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(make(c.params));
    ASSERT_TRUE(cert);
    uint32_t type = 99;
    EXPECT_EQ(pki_x509_get_pubkey_type(cert.get(), &type), c.result);
    EXPECT_EQ(type, c.type);
  }
}

TEST(X509UniqueIds, PresentAndAbsent) {
  X509Ptr both = decode(factory().assemble(
      "uids", tbs_sections({.more = "issuer_uid=IMPLICIT:1C,FORMAT:HEX,BITSTRING:A1B2C3\n"
                                    "subject_uid=IMPLICIT:2C,FORMAT:HEX,BITSTRING:D4E5\n"})));
  // The subject id without an issuer id shows that the two are looked up independently and that
  // each absence has its own error code.
  X509Ptr subject_only = decode(factory().assemble(
      "suid", tbs_sections({.more = "subject_uid=IMPLICIT:2C,FORMAT:HEX,BITSTRING:0F\n"})));
  X509Ptr none = decode(make({.name = "v3", .extensions = kCaExtensions}));
  ASSERT_TRUE(both && subject_only && none);

  struct Case {
    const char* what;
    pki_x509_rec* cert;
    bool issuer;
    uint32_t result;
    const char* hex;
  };
  const Case kCases[] = {
      {"issuer uid", both.get(), true, PKI_SUCCESS, "a1b2c3"},
      {"subject uid", both.get(), false, PKI_SUCCESS, "d4e5"},
      {"no issuer uid", subject_only.get(), true, PKI_ERROR_NO_ISSUER_UID, ""},
      {"subject uid alone", subject_only.get(), false, PKI_SUCCESS, "0f"},
      {"none: issuer", none.get(), true, PKI_ERROR_NO_ISSUER_UID, ""},
      {"none: subject", none.get(), false, PKI_ERROR_NO_SUBJECT_UID, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint8_t* raw = nullptr;
    uint32_t len = 0;
    const uint32_t result = c.issuer ? pki_x509_get_issueruid(c.cert, &raw, &len)
                                     : pki_x509_get_subjectuid(c.cert, &raw, &len);
    DataPtr copy(raw);
    EXPECT_EQ(result, c.result);
    // An absent id leaves raw null, which is treated as an empty text so that both outcomes go
    // through one comparison.
    EXPECT_EQ(raw == nullptr ? std::string() : hex(raw, len), c.hex);
  }
}

// ---- Extensions ----

TEST(X509BasicConstraints, Flags) {
  struct Case {
    const char* what;
    std::string extensions;  // empty: version 1
    uint32_t result;
    uint32_t critical, ca, pathlen;
  };
  // The pathlen output is a flag, not the length: a path length of 3 gives 1. A path length of 0
  // gives 0, the same as no path length, so a caller can't tell those two apart. The 7s are the
  // starting values and mean that nothing is written when the extension is absent.
  const Case kCases[] = {
      {"version 1", "", PKI_ERROR_NO_EXTENSION, 7, 7, 7},
      {"version 3 without", "subjectKeyIdentifier=hash", PKI_ERROR_NO_EXTENSION, 7, 7, 7},
      {"critical CA", "basicConstraints=critical,CA:TRUE", PKI_SUCCESS, 1, 1, 0},
      {"CA with path length 3", "basicConstraints=CA:TRUE,pathlen:3", PKI_SUCCESS, 0, 1, 1},
      {"CA with path length 0", "basicConstraints=CA:TRUE,pathlen:0", PKI_SUCCESS, 0, 1, 0},
      {"not a CA", "basicConstraints=CA:FALSE", PKI_SUCCESS, 0, 0, 0},
      {"critical, not a CA", "basicConstraints=critical,CA:FALSE", PKI_SUCCESS, 1, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(make({.name = "bc", .extensions = c.extensions}));
    ASSERT_TRUE(cert);
    uint32_t critical = 7, ca = 7, pathlen = 7;
    EXPECT_EQ(pki_x509_get_basic_constraints(cert.get(), &critical, &ca, &pathlen), c.result);
    EXPECT_EQ(critical, c.critical);
    EXPECT_EQ(ca, c.ca);
    EXPECT_EQ(pathlen, c.pathlen);
    // Any single output alone.
    uint32_t only = 7;
    // With the other two outputs null, the result and the CA flag must match those of the full
    // call.
    EXPECT_EQ(pki_x509_get_basic_constraints(cert.get(), nullptr, &only, nullptr), c.result);
    EXPECT_EQ(only, c.ca);
  }
}

TEST(X509ExtKeyUsage, Bits) {
  struct Case {
    const char* what;
    std::string extensions;
    uint32_t result;
    uint32_t critical, usage;
  };
  // A missing extension is an error and leaves both outputs at 7. An extension with unknown
  // purposes alone is a success with no bits set, so a usage of 0 does not mean that the extension
  // is absent.
  const Case kCases[] = {
      {"none", "basicConstraints=CA:FALSE", PKI_ERROR_NO_EXTENSION, 7, 7},
      {"TLS server and client", "extendedKeyUsage=serverAuth,clientAuth", PKI_SUCCESS, 0,
       PKI_EKU_SERVER_AUTH | PKI_EKU_CLIENT_AUTH},
      {"the others, critical",
       "extendedKeyUsage=critical,codeSigning,emailProtection,timeStamping,OCSPSigning",
       PKI_SUCCESS, 1,
       PKI_EKU_CODE_SIGNING | PKI_EKU_EMAIL_PROTECTION | PKI_EKU_TIME_STAMPING |
           PKI_EKU_OCSP_SIGNING},
      {"purposes outside the table", "extendedKeyUsage=msSGC,anyExtendedKeyUsage,1.2.3.4",
       PKI_SUCCESS, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(make({.name = "eku", .extensions = c.extensions}));
    ASSERT_TRUE(cert);
    uint32_t critical = 7, usage = 7;
    EXPECT_EQ(pki_x509_get_ext_key_usage(cert.get(), &critical, &usage), c.result);
    EXPECT_EQ(critical, c.critical);
    EXPECT_EQ(usage, c.usage);
  }
}

TEST(X509Ocsp, LastUrlWithWarning) {
  struct Case {
    const char* what;
    std::string extensions;
    uint32_t result;
    std::string url;
    std::vector<std::string> traces;
  };
  // With several OCSP entries the last one wins, and a warning gives their number. The caIssuers
  // entry is not counted: the first row has three entries and the trace says 2. A certificate with
  // issuer entries alone gets the same answer as one without the extension.
  const Case kCases[] = {
      {"two OCSP URLs",
       "authorityInfoAccess=OCSP;URI:http://ocsp.one.test/,OCSP;URI:http://ocsp.two.test/q,"
       "caIssuers;URI:http://ca.test/ca.crt",
       PKI_SUCCESS,
       "http://ocsp.two.test/q",
       {"Warning: 2 OCSP url in cert"}},
      {"one OCSP URL",
       "authorityInfoAccess=OCSP;URI:http://ocsp.one.test/",
       PKI_SUCCESS,
       "http://ocsp.one.test/",
       {}},
      {"CA issuers only",
       "authorityInfoAccess=caIssuers;URI:http://ca.test/ca.crt",
       PKI_ERROR_NO_EXTENSION,
       "",
       {}},
      {"no AIA", "basicConstraints=CA:FALSE", PKI_ERROR_NO_EXTENSION, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(make({.name = "ocsp", .extensions = c.extensions}));
    ASSERT_TRUE(cert);
    LogCapture log;
    // Deliberately a non-null address that was never allocated as text. The getter has to replace
    // it even when it fails, because TextPtr below takes over whatever raw holds and would
    // otherwise try to release the log object.
    char* raw = reinterpret_cast<char*>(&log);  // overwritten in every case
    uint32_t len = 77;
    EXPECT_EQ(pki_x509_get_ocsp_url(cert.get(), &raw, &len), c.result);
    TextPtr url(raw);
    if (c.url.empty()) {
      EXPECT_EQ(raw, nullptr);
      EXPECT_EQ(len, 0u);
    } else {
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(std::string(raw), c.url);
      EXPECT_EQ(len, c.url.size() + 1);  // the terminator counts
    }
    // Compared before the calls further down, which read the same certificate while the capture is
    // still running and could add the warning again.
    EXPECT_EQ(log.texts("AGPS_KAL_TRC"), c.traces);
    for (const auto& line : log.with_tag("AGPS_KAL_TRC")) {
      EXPECT_EQ(line.priority, ANDROID_LOG_DEBUG);
    }
    // Without a text address the text is released; the length is still given.
    uint32_t len_only = 77;
    EXPECT_EQ(pki_x509_get_ocsp_url(cert.get(), nullptr, &len_only), c.result);
    // When there is no URL the length is set to 0 rather than left at 77, so this getter writes
    // its output on failure too.
    EXPECT_EQ(len_only, c.url.empty() ? 0u : c.url.size() + 1);
    EXPECT_EQ(pki_x509_get_ocsp_url(cert.get(), nullptr, nullptr), c.result);
  }
}

TEST(X509CertGroup, Groups) {
  // The rows with .issuer = "root" are signed by this certificate, so it has to exist before the
  // loop makes them. Its bytes are not needed here.
  make({.name = "root", .extensions = kCaExtensions});
  struct Case {
    const char* what;
    CertParams params;
    uint32_t flag;
    uint32_t group;
  };
  // A nonzero flag decides first: g7 is self-signed like g1 but ends up flagged, and a flag with
  // just the top bit set counts as well. Next come self-issued certificates, whatever their
  // version. Among issued ones, version 1 is an end entity, while version 3 follows the CA flag
  // and counts as a CA when basic constraints are missing (g4).
  const Case kCases[] = {
      {"v1 self-signed", {.name = "g1"}, 0, PKI_CERT_GROUP_SELF_ISSUED},
      {"v3 self-signed CA",
       {.name = "g2", .extensions = kCaExtensions},
       0,
       PKI_CERT_GROUP_SELF_ISSUED},
      {"v1 issued",
       {.name = "g3", .subject = "/CN=Leaf", .issuer = "root"},
       0,
       PKI_CERT_GROUP_END_ENTITY},
      {"v3 issued without basic constraints",
       {.name = "g4",
        .subject = "/CN=Leaf",
        .extensions = "subjectKeyIdentifier=hash",
        .issuer = "root"},
       0,
       PKI_CERT_GROUP_CA},
      {"v3 issued CA",
       {.name = "g5",
        .subject = "/CN=Sub CA",
        .extensions = "basicConstraints=CA:TRUE",
        .issuer = "root"},
       0,
       PKI_CERT_GROUP_CA},
      {"v3 issued end entity",
       {.name = "g6",
        .subject = "/CN=Leaf",
        .extensions = "basicConstraints=CA:FALSE",
        .issuer = "root"},
       0,
       PKI_CERT_GROUP_END_ENTITY},
      {"flagged by the caller", {.name = "g7"}, 1, PKI_CERT_GROUP_FLAGGED},
      {"any flag",
       {.name = "g8", .subject = "/CN=Leaf", .issuer = "root"},
       0x80000000u,
       PKI_CERT_GROUP_FLAGGED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    X509Ptr cert = decode(make(c.params));
    ASSERT_TRUE(cert);
    uint32_t group = 99;
    EXPECT_EQ(pki_x509_get_cert_group(cert.get(), c.flag, &group), PKI_SUCCESS);
    EXPECT_EQ(group, c.group);
  }
}

// ---- Every CA certificate of Debian's ca-certificates ----

// What `openssl x509` prints about one certificate file.
struct Printed {
  // The texts are kept as openssl prints them, and a field stays empty if its line was not found.
  // The hash is the one from -subject_hash_old, the form that pki_x509_get_subject_hash is
  // compared with.
  std::string serial, not_before, not_after, sha1, hash, version, key_algorithm, signature;
};

// printed_bundle runs openssl once over every certificate of `dir` and returns its findings.
std::map<std::string, Printed> printed_bundle(const std::string& dir) {
  // One shell loop handles the whole directory. The "FILE" line echoed before each certificate is
  // what lets the parser below split the combined output again.
  const std::string output =
      run_ok("for f in " + shell_quote(dir) +
             "/*.crt; do echo \"FILE $f\"; openssl x509 -in \"$f\" "
             "-noout -serial -dates -fingerprint -sha1 -subject_hash_old -text; done");
  std::map<std::string, Printed> found;
  Printed* current = nullptr;
  std::istringstream lines(output);
  // Returns what follows the first occurrence of key. The key must be in the line, because a
  // failed find would give a meaningless offset; the branches below check for it before calling.
  auto after = [](const std::string& line, const std::string& key) {
    return line.substr(line.find(key) + key.size());
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FILE ", 0) == 0) {
      // Later findings go into this entry until the next FILE line. The pointer stays valid while
      // the map grows, since std::map does not move its elements.
      current = &found[line.substr(5)];
    } else if (current == nullptr) {
      continue;
    } else if (line.rfind("serial=", 0) == 0) {
      current->serial = after(line, "=");
    } else if (line.rfind("notBefore=", 0) == 0) {
      current->not_before = after(line, "=");
    } else if (line.rfind("notAfter=", 0) == 0) {
      current->not_after = after(line, "=");
    } else if (line.find("Fingerprint=") != std::string::npos) {
      current->sha1 = after(line, "=");
    } else if (line.size() == 8 &&
               line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      // The hash is printed without a label, so it is recognised by its shape: a line of exactly
      // eight lowercase hex digits.
      current->hash = line;
    } else if (line.find("Version: ") != std::string::npos && current->version.empty()) {
      current->version = after(line, "Version: ");
    } else if (line.find("Public Key Algorithm: ") != std::string::npos) {
      current->key_algorithm = after(line, "Public Key Algorithm: ");
    } else if (line.find("Signature Algorithm: ") != std::string::npos &&
               current->signature.empty()) {
      // The -text output names the signature algorithm twice, once inside the signed part and once
      // before the signature value. The check for an empty field keeps the first.
      current->signature = after(line, "Signature Algorithm: ");
    }
  }
  return found;
}

// printed_time renders a time as openssl prints it ("May  5 09:37:37 2011 GMT").
std::string printed_time(const pki_time_rec& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Keeps the index into kMonths in range. The returned text can't equal a date from openssl, so a
  // wrong month shows up as a failed comparison.
  if (t.month < 1 || t.month > 12) return "bad month";
  char text[40];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d GMT", kMonths[t.month - 1], t.day,
                t.hour, t.minute, t.second, t.year);
  return text;
}

// der_of_pem returns the DER bytes of the first PEM block of `path`, as written in the file.
Bytes der_of_pem(const std::string& path) {
  const std::string text = tessra::test::read_file(path);
  // The memory BIO reads straight from text without copying it, so text has to stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  Bytes der;
  // If no PEM block can be read, der stays empty, and the caller asserts against that. The three
  // pointers start as null, so freeing them below is fine in that case too.
  if (PEM_read_bio(bio, &label, &header, &data, &len) == 1) der.assign(data, data + len);
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

TEST(X509CaBundle, EveryCertificateAgreesWithOpenssl) {
  const std::string dir = "/usr/share/ca-certificates/mozilla";
  const std::map<std::string, Printed> bundle = printed_bundle(dir);
  // Without this check an absent or empty directory would leave nothing to loop over, and the
  // comparisons would pass without having run.
  ASSERT_GT(bundle.size(), 100u);
  const std::map<std::string, uint32_t> kKeyTypes = {{"rsaEncryption", PKI_KEY_TYPE_RSA},
                                                     {"id-ecPublicKey", PKI_KEY_TYPE_EC},
                                                     {"dsaEncryption", PKI_KEY_TYPE_DSA}};
  // Names missing from this table, such as sha256WithRSAEncryption, are expected to give
  // PKI_ERROR_DECODE together with PKI_SIG_ALG_OTHER, as in the AlgorithmCodes test.
  const std::map<std::string, uint32_t> kSignatures = {
      {"sha1WithRSAEncryption", PKI_SIG_ALG_RSA_SHA1},
      {"md5WithRSAEncryption", PKI_SIG_ALG_RSA_MD5},
      {"md2WithRSAEncryption", PKI_SIG_ALG_RSA_MD2},
      {"dsaWithSHA1", PKI_SIG_ALG_DSA_SHA1}};
  std::size_t rsa = 0, ec = 0;
  for (const auto& [path, printed] : bundle) {
    SCOPED_TRACE(path);
    const Bytes der = der_of_pem(path);
    ASSERT_FALSE(der.empty());
    X509Ptr cert = decode(der);
    ASSERT_TRUE(cert);
    pki_x509_rec* x = cert.get();

    uint8_t* raw = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_x509_get_serial(x, &raw, &len), PKI_SUCCESS);
    DataPtr serial(raw);
    std::string serial_hex = hex(raw, len);
    for (char& ch : serial_hex) ch = static_cast<char>(std::toupper(ch));
    std::string printed_serial = printed.serial;
    // openssl marks a negative serial with a minus sign, while the getter returns the magnitude
    // alone, so the sign is dropped before comparing.
    if (!printed_serial.empty() && printed_serial[0] == '-') printed_serial.erase(0, 1);
    EXPECT_EQ(serial_hex, printed_serial);

    pki_time_rec before{}, after{};
    ASSERT_EQ(pki_x509_get_validity(x, &before, &after), PKI_SUCCESS);
    EXPECT_EQ(printed_time(before), printed.not_before);
    EXPECT_EQ(printed_time(after), printed.not_after);

    uint8_t digest[20];
    ASSERT_EQ(pki_x509_get_fingerprint_sha1(x, digest), PKI_SUCCESS);
    std::string fingerprint;
    for (int i = 0; i < 20; ++i) {
      // Room for a colon, two hex digits and the terminator. The first byte gets no colon, which
      // gives the AA:BB:CC form that openssl prints.
      char two[4];
      std::snprintf(two, sizeof two, i == 0 ? "%02X" : ":%02X", digest[i]);
      fingerprint += two;
    }
    EXPECT_EQ(fingerprint, printed.sha1);

    uint32_t version = 0;
    ASSERT_EQ(pki_x509_get_version(x, &version), PKI_SUCCESS);
    // openssl prints the usual version number followed by the encoded one, so an encoded 2 must
    // match "3 (0x2)".
    EXPECT_EQ(printed.version,
              std::to_string(version + 1) + " (0x" + std::to_string(version) + ")");

    uint32_t type = 0;
    // Stops with the algorithm's name in the message if the bundle holds a key type the table
    // lacks. The at() call below would throw in that case.
    ASSERT_EQ(kKeyTypes.count(printed.key_algorithm), 1u) << printed.key_algorithm;
    EXPECT_EQ(pki_x509_get_pubkey_type(x, &type), PKI_SUCCESS);
    EXPECT_EQ(type, kKeyTypes.at(printed.key_algorithm));
    // The comparison adds 1 or 0. The totals are checked after the loop.
    rsa += type == PKI_KEY_TYPE_RSA;
    ec += type == PKI_KEY_TYPE_EC;

    uint32_t code = 0;
    const auto known = kSignatures.find(printed.signature);
    EXPECT_EQ(pki_x509_get_signature_algorithm(x, &code),
              known == kSignatures.end() ? PKI_ERROR_DECODE : PKI_SUCCESS);
    EXPECT_EQ(code, known == kSignatures.end() ? PKI_SIG_ALG_OTHER : known->second);

    uint32_t hash = 0;
    // Takes the DER bytes rather than the object x, so it decodes the certificate on its own.
    ASSERT_EQ(pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash),
              PKI_SUCCESS);
    char hash_text[9];
    // Padding with zeros keeps the text at eight digits, as openssl prints it; a hash of 0x1a2b
    // has to read "00001a2b". The buffer holds those eight and the terminator.
    std::snprintf(hash_text, sizeof hash_text, "%08x", hash);
    EXPECT_EQ(hash_text, printed.hash);

    // Every subject splits into its slots.
    NamePtr subject = subject_of(x);
    ASSERT_TRUE(subject);
    EXPECT_EQ(pki_name_parse(subject.get()), PKI_SUCCESS);
  }
  // The bundle holds both kinds of keys, so both mappings were exercised.
  EXPECT_GT(rsa, 0u);
  EXPECT_GT(ec, 0u);
}

}  // namespace
