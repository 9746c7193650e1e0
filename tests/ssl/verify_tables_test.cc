// SPDX-License-Identifier: Apache-2.0
// The constant tables of the verification and info callbacks, and the host-name comparison.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"

namespace {

using tessra::ssl::cert_warning_bit;
using tessra::ssl::Owned;

// certificate_named returns a certificate whose only name is the subjectAltName DNS entry
// `pattern` (no name at all for NULL): all the host-name check reads of it.
Owned<X509> certificate_named(const char* pattern) {
  Owned<X509> cert(X509_new());
  if (cert == nullptr || pattern == nullptr) return cert;
  const Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (names == nullptr || name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, pattern, static_cast<int>(std::strlen(pattern))) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    ADD_FAILURE() << "no certificate for " << pattern;
    return cert;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) GENERAL_NAME_free(name);
  EXPECT_EQ(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0), 1) << pattern;
  return cert;
}

// host_matches is the verification callback's host-name check of `host` against a
// certificate named `pattern`: 1 when they match, else 0.
int host_matches(const char* host, const char* pattern) {
  const Owned<X509> cert = certificate_named(pattern);
  char name[tessra::ssl::kNameBufferSize];
  return tessra::ssl::match_host_with_cert(cert.get(), host, name) ? 1 : 0;
}

// Pins the lookups and name comparisons behind the callbacks, calling the functions directly with
// no context, connection or certificate. Each test walks a constant table, calls one function per
// row and names the row in the failure trace; the tests share no state and can run in any order.
// Inputs outside the tables count as much as those inside: unknown codes give 0 or "UNKNOWN", and
// null or empty names give no match. The handshake results build on these values, for instance
// error 10 giving warning 0x10 for an expired certificate.
TEST(VerifyTables, WarningBitPerVerificationError) {
  // Several errors may share a bit, so a warning word does not identify the error: 8 to 11 and 23
  // all give 0x10. A bit of 0 means that the error leaves no warning.
  struct Row {
    int error;
    uint32_t bit;
  };
  // Codes 2 to 43 as the warning words define them; 24 is NO_ISSUER_PUBLIC_KEY in OpenSSL 3 and
  // keeps the bit of the issuer-key problem, INVALID_CA moved to 79 with its own bit.
  constexpr Row kRows[] = {
      {2, 0x00000200},
      {3, 0},
      {4, 0x00200000},
      {5, 0x00200000},
      {6, 0x00200000},
      {7, 0x00000400},
      {8, 0x00000010},
      {9, 0x00000010},
      {10, 0x00000010},
      {11, 0x00000010},
      {12, 0x00800000},
      {13, 0x00200000},
      {14, 0x00200000},
      {15, 0x00400000},
      {16, 0x00400000},
      {17, 0},
      {18, 0x00000200},
      {19, 0x00000200},
      {20, 0},
      {21, 0},
      {22, 0},
      {23, 0x00000010},
      {24, 0x00200000},
      {25, 0x00000100},
      {26, 0x01000000},
      {27, 0x01000000},
      {28, 0x01000000},
      {29, 0},
      {30, 0},
      {31, 0},
      {32, 0x00000020},
      {33, 0},
      {34, 0x00000008},
      {35, 0x02000000},
      {36, 0x04000000},
      {37, 0},
      {38, 0x08000000},
      {39, 0x08000000},
      {40, 0x08000000},
      {41, 0x10000000},
      {42, 0x20000000},
      {43, 0x20000000},
      {79, 0x00000020},
      // No bit: success, the unspecified error, codes past the table, negative codes.
      {0, 0},
      {1, 0},
      {44, 0},
      {50, 0},
      {54, 0},
      {69, 0},
      {-1, 0},
      {-2147483647 - 1, 0},
      {2147483647, 0},
  };
  // The lowest int is written as -2147483647 - 1 in the table because the literal 2147483648 does
  // not fit an int. Both extremes are there to show that the lookup checks its range before
  // indexing.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(cert_warning_bit(row.error), row.bit);
  }
  // Only the host-name check sets the bad-domain flag.
  for (int error = -5; error < 200; ++error) {
    EXPECT_EQ(cert_warning_bit(error) & SEC_SSL_WARN_BAD_DOMAIN, 0u) << error;
  }
}

// The position in the list is the error code, so a name inserted or removed in the middle shifts
// every later one.
TEST(VerifyTables, ErrorNames) {
  const char* const kNames[] = {
      "OK",
      "UNKNOWN",
      "UNABLE_TO_GET_ISSUER_CERT",
      "UNABLE_TO_GET_CRL",
      "UNABLE_TO_DECRYPT_CERT_SIGNATURE",
      "UNABLE_TO_DECRYPT_CRL_SIGNATURE",
      "UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY",
      "CERT_SIGNATURE_FAILURE",
      "CRL_SIGNATURE_FAILURE",
      "CERT_NOT_YET_VALID",
      "CERT_HAS_EXPIRED",
      "CRL_NOT_YET_VALID",
      "CRL_HAS_EXPIRED",
      "ERROR_IN_CERT_NOT_BEFORE_FIELD",
      "ERROR_IN_CERT_NOT_AFTER_FIELD",
      "ERROR_IN_CRL_LAST_UPDATE_FIELD",
      "ERROR_IN_CRL_NEXT_UPDATE_FIELD",
      "OUT_OF_MEM",
      "DEPTH_ZERO_SELF_SIGNED_CERT",
      "SELF_SIGNED_CERT_IN_CHAIN",
      "UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
      "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
      "CERT_CHAIN_TOO_LONG",
      "CERT_REVOKED",
      "NO_ISSUER_PUBLIC_KEY",  // 24 in OpenSSL 3
      "PATH_LENGTH_EXCEEDED",
      "INVALID_PURPOSE",
      "CERT_UNTRUSTED",
      "CERT_REJECTED",
      "SUBJECT_ISSUER_MISMATCH",
      "AKID_SKID_MISMATCH",
      "AKID_ISSUER_SERIAL_MISMATCH",
      "KEYUSAGE_NO_CERTSIGN",
      "UNABLE_TO_GET_CRL_ISSUER",
      "UNHANDLED_CRITICAL_EXTENSION",
      "KEYUSAGE_NO_CRL_SIGN",
      "UNHANDLED_CRITICAL_CRL_EXTENSION",
      "INVALID_NON_CA",
      "PROXY_PATH_LENGTH_EXCEEDED",
      "KEYUSAGE_NO_DIGITAL_SIGNATURE",
      "PROXY_CERTIFICATES_NOT_ALLOWED",
      "INVALID_EXTENSION",
      "INVALID_POLICY_EXTENSION",
      "NO_EXPLICIT_POLICY",
      "DIFFERENT_CRL_SCOPE",
      "UNSUPPORTED_EXTENSION_FEATURE",
      "UNNESTED_RESOURCE",
      "PERMITTED_VIOLATION",
      "EXCLUDED_VIOLATION",
      "SUBTREE_MINMAX",
      "APPLICATION_VERIFICATION",
      "UNSUPPORTED_CONSTRAINT_TYPE",
      "UNSUPPORTED_CONSTRAINT_SYNTAX",
      "UNSUPPORTED_NAME_SYNTAX",
      "CRL_PATH_VALIDATION_ERROR",
  };
  // Codes 0 to 54. A forgotten comma would join two names into one string and still compile; the
  // count catches that.
  static_assert(std::size(kNames) == 55);
  for (int code = 0; code < 55; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(get_x509_err_string(code), kNames[code]);
  }
  struct Other {
    int code;
    const char* name;
  };
  // Just past the list, inside a gap, negative and very large codes all return a string, never
  // null. 79 lies outside the list but has its own name.
  constexpr Other kOthers[] = {{55, "UNKNOWN"}, {62, "UNKNOWN"},    {69, "UNKNOWN"},
                               {-1, "UNKNOWN"}, {79, "INVALID_CA"}, {100000, "UNKNOWN"}};
  for (const Other& other : kOthers) {
    SCOPED_TRACE(other.code);
    EXPECT_STREQ(get_x509_err_string(other.code), other.name);
  }
}

// The value is looked up as a whole, not bit by bit. 0x4004 is the alert bit 0x4000 with the read
// bit 0x0004 and has its own entry, while 0x1003 combines loop and exit and has none, although
// each of its bits is known.
TEST(VerifyTables, InfoWhereNamesMatchTheWholeValue) {
  struct Row {
    int where;
    const char* name;
  };
  constexpr Row kRows[] = {
      {0x0001, "LOOP"},
      {0x0002, "EXIT"},
      {0x0004, "READ"},
      {0x0008, "WRITE"},
      {0x0010, "HANDSHAKE_START"},
      {0x0020, "HANDSHAKE_DONE"},
      {0x1001, "CONNECT_LOOP"},
      {0x1002, "CONNECT_EXIT"},
      {0x2001, "ACCEPT_LOOP"},
      {0x2002, "ACCEPT_EXIT"},
      {0x4000, "ALERT"},
      {0x4004, "READ_ALERT"},
      {0x4008, "WRITE_ALERT"},
      // Combinations and other values are not in the table.
      {0x1003, "UNKNOWN"},
      {0x0000, "UNKNOWN"},
      {0x4001, "UNKNOWN"},
      {0x1000, "UNKNOWN"},
      {0x000C, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  // SCOPED_TRACE prints the value in decimal, so a failure for 0x4004 shows as 16388.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.where);
    EXPECT_STREQ(get_ssl_info_where_string(row.where), row.name);
  }
}

TEST(HostNameMatching, WildcardOnlyAsWholeLeftMostLabel) {
  struct Case {
    const char* host;
    const char* pattern;
    int expected;
  };
  constexpr Case kCases[] = {
      // Exact names, case does not matter.
      {"www.example.com", "www.example.com", 1},
      {"WWW.Example.COM", "www.example.com", 1},
      {"www.example.com", "WWW.EXAMPLE.COM", 1},
      {"example.com", "example.com", 1},
      {"localhost", "localhost", 1},
      {"www.example.com", "www.example.org", 0},
      {"www.example.com", "www.example.co", 0},
      {"www.example.co", "www.example.com", 0},
      {"www.example.com", "example.com", 0},
      {"example.com", "www.example.com", 0},
      // A star is one whole label, with at least two labels after it.
      {"www.example.com", "*.example.com", 1},
      {"MAIL.example.com", "*.EXAMPLE.com", 1},
      {"a.b.example.com", "*.example.com", 0},
      {"example.com", "*.example.com", 0},
      {".example.com", "*.example.com", 0},
      {"www.example.com", "*.com", 0},
      {"com", "*.com", 0},
      {"www.example.com", "*", 0},
      {"www", "*", 0},
      {"a.b", "*.b", 0},
      {"www.example.com", "*.", 0},
      {"www.example.com", "*.*.com", 0},
      {"www.example.com", "*.example.*", 0},
      {"www.example.com", "*..example.com", 0},
      {"www.example.com", "*.example.com.", 0},
      // Partial-label and inner stars match nothing.
      {"www.example.com", "w*.example.com", 0},
      {"www.example.com", "*w.example.com", 0},
      {"www.example.com", "www.*.com", 0},
      {"www.example.com", "www.ex*.com", 0},
      {"www.example.com", "**.example.com", 0},
      // A star stands for a label of letters, digits and hyphens, in a pattern of such labels.
      {"www-1.example.com", "*.example.com", 1},
      {"my_host.example.com", "*.example.com", 0},
      {"www.ex_ample.com", "*.ex_ample.com", 0},
      // A host name that begins with a dot is no host: it matches no name below it either.
      {".example.com", "www.example.com", 0},
      // Address literals never match a name, not even one that spells them.
      {"192.168.1.1", "192.168.1.1", 0},
      {"192.168.1.1", "*.168.1.1", 0},
      {"::1", "::1", 0},
      {"2001:db8::1", "2001:db8::1", 0},
      // Empty input.
      {"", "", 0},
      {"", "*.example.com", 0},
      {"www.example.com", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " vs " + c.pattern);
    EXPECT_EQ(host_matches(c.host, c.pattern), c.expected);
  }
  EXPECT_EQ(host_matches(nullptr, "example.com"), 0);
  EXPECT_EQ(host_matches("example.com", nullptr), 0);
}

// An extension occurs once in a certificate (RFC 5280). Of a certificate with two
// subjectAltName extensions no entry of either counts, and neither does its common name; with
// the first of them alone the same names match.
TEST(HostNameMatching, TwoSubjectAltNameExtensionsMatchNothing) {
  auto make = [](bool second) {
    Owned<X509> cert(X509_new());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("www.example.com"), -1, -1,
                               0);
    for (const char* names : {"DNS:www.example.com,IP:127.0.0.1", "DNS:other.example.com"}) {
      const Owned<X509_EXTENSION> extension(
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, const_cast<char*>(names)));
      EXPECT_NE(extension, nullptr) << names;
      EXPECT_EQ(X509_add_ext(cert.get(), extension.get(), -1), 1) << names;
      if (!second) break;
    }
    return cert;
  };
  const Owned<X509> one = make(false);
  const Owned<X509> two = make(true);
  for (const char* host : {"www.example.com", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    char name[tessra::ssl::kNameBufferSize];
    EXPECT_TRUE(tessra::ssl::match_host_with_cert(one.get(), host, name));
    EXPECT_FALSE(tessra::ssl::match_host_with_cert(two.get(), host, name));
  }
  char name[tessra::ssl::kNameBufferSize];
  EXPECT_FALSE(tessra::ssl::match_host_with_cert(two.get(), "other.example.com", name));
}

TEST(HostNameMatching, AddressLiterals) {
  struct Case {
    const char* text;
    std::size_t length;
  };
  // Rows with 0 are near misses: too few or too many parts, a part above 255, or the brackets used
  // in URLs, which must be removed beforehand.
  constexpr Case kCases[] = {
      {"127.0.0.1", 4}, {"::1", 16},  {"2001:db8::1", 16}, {"::ffff:1.2.3.4", 16},
      {"localhost", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0},    {"256.1.1.1", 0},
      {"[::1]", 0},     {"", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tessra::ssl::parse_ip_literal(c.text).length, c.length);
  }
  // Null counts as no address, just like the empty string.
  EXPECT_EQ(tessra::ssl::parse_ip_literal(nullptr).length, 0u);
}

}  // namespace
