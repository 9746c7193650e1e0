// SPDX-License-Identifier: Apache-2.0
// Cipher ids, OpenSSL cipher strings, cipher-suite numbers and algorithm codes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl_config.h"

namespace {

using tessra::ssl::Owned;
using tessra::test::LogCapture;

// Checks the adapter's cipher handling from its plain conversions up to calls on a context and a
// connection. Table-driven tests feed ids, suite numbers, version names and description texts to
// the tessra::ssl helpers. A fixture then applies id lists to a fresh client context and reads the
// resulting ciphers back from OpenSSL. Last, the query calls are made on null handles, zeroed
// records and a connection that has not shaken hands. A refused list returns 0 whatever the cause,
// so the tests tell the causes apart by the text LogCapture finds under the tag below.
constexpr char kLibTag[] = "AGPS_LIB_TRC";

TEST(CipherTable, EveryIdHasItsOpenSslName) {
  // The position in this vector is the id, so the order is what is being tested: 0 is NULL-MD5, 18
  // is AES128-SHA and 24 the last name. The id lists in the tests further down rely on the same
  // numbering.
  const std::vector<const char*> names = {"NULL-MD5",
                                          "EXP-RC4-MD5",
                                          "RC4-MD5",
                                          "RC4-SHA",
                                          "EXP-DES-CBC-SHA",
                                          "DES-CBC-SHA",
                                          "DES-CBC3-SHA",
                                          "EXP-EDH-DSS-DES-CBC-SHA",
                                          "EDH-DSS-DES-CBC-SHA",
                                          "EDH-DSS-DES-CBC3-SHA",
                                          "EXP-EDH-RSA-DES-CBC-SHA",
                                          "EDH-RSA-DES-CBC-SHA",
                                          "EDH-RSA-DES-CBC3-SHA",
                                          "EXP-ADH-RC4-MD5",
                                          "ADH-RC4-MD5",
                                          "EXP-ADH-DES-CBC-SHA",
                                          "ADH-DES-CBC-SHA",
                                          "ADH-DES-CBC3-SHA",
                                          "AES128-SHA",
                                          "AES256-SHA",
                                          "EXP1024-DES-CBC-SHA",
                                          "EXP1024-RC4-SHA",
                                          "DHE-DSS-RC4-SHA",
                                          "ECDH-ECDSA-RC4-SHA",
                                          "ECDH-ECDSA-NULL-SHA"};
  for (std::uint32_t id = 0; id < names.size(); ++id) {
    SCOPED_TRACE(id);
    ASSERT_NE(tessra::ssl::cipher_name_by_id(id), nullptr);
    EXPECT_STREQ(tessra::ssl::cipher_name_by_id(id), names[id]);
  }
  // 25 is the first id past the table. 0xFFFFFFFF would be -1 if it were read as signed, so a
  // bounds check made on a signed value would let it through.
  for (std::uint32_t id : {25u, 26u, 27u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tessra::ssl::cipher_name_by_id(id), nullptr);
  }
}

TEST(CipherString, NamesJoinedOnceInFirstOrder) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::string expected;
  };
  // In the first case 2 gives RC4-MD5 and 18 gives AES128-SHA, the second 2 is dropped as a
  // repeat, and 25 has no name and is skipped without an error. Order follows the first appearance
  // in the list, not the id, as 19 before 18 shows. A list with no named id gives an empty string.
  const std::vector<Case> cases = {
      {{2, 18, 2, 25}, "RC4-MD5:AES128-SHA"},
      {{18}, "AES128-SHA"},
      {{19, 18, 19, 18}, "AES256-SHA:AES128-SHA"},
      {{25, 26}, ""},
      {{26, 0, 25, 24}, "NULL-MD5:ECDH-ECDSA-NULL-SHA"},
      {{7, 7, 7}, "EXP-EDH-DSS-DES-CBC-SHA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const int count = static_cast<int>(c.ids.size());
    // cipher_str_len has to skip and deduplicate exactly as the conversion does, because its
    // result sizes the buffer. For the first case it is 7 + 1 for RC4-MD5 and 10 + 1 for
    // AES128-SHA, 19 in all.
    const int length = tessra::ssl::cipher_str_len(c.ids.data(), count);
    // The length counts each name with its separator, the last separator being the terminator.
    EXPECT_EQ(length, c.expected.empty() ? 0 : static_cast<int>(c.expected.size()) + 1);
    // The buffer has no spare room beyond the reported length. A length of 0 still needs one byte,
    // since the conversion must terminate the empty string. The 'x' fill keeps a missing
    // terminator from being hidden by zeroed memory.
    std::vector<char> out(static_cast<std::size_t>(length > 0 ? length : 1), 'x');
    tessra::ssl::cvrt_cipher_sec2ossl(c.ids.data(), count, out.data());
    EXPECT_EQ(std::string(out.data()), c.expected);
  }
}

TEST(CipherSuiteNumber, LowSixteenBitsUpTo58) {
  struct Case {
    std::uint32_t ossl_id;
    std::uint32_t expected;
  };
  // 0x0300002F has the low bits 0x2F and gives 47, while 0x0300C002 has 0xC002, far above 58, and
  // gives 65535. That value stands for "not reported"; 0 cannot, because it is itself a valid
  // result for 0x03000000.
  const std::vector<Case> cases = {
      {0x03000004, 4},                                                // RC4-MD5
      {0x0300002F, 47},                                               // AES128-SHA
      {0x03000035, 53},                                               // AES256-SHA
      {0x03000001, 1},                                                // NULL-MD5
      {0x03000000, 0},     {0x0300001B, 27},    {0x0300001C, 65535},  // 28 and 29 are not reported
      {0x0300001D, 65535}, {0x0300001E, 30},    {0x0300002B, 43},
      {0x0300002C, 65535},  // 44, 45 and 46 neither
      {0x0300002D, 65535}, {0x0300002E, 65535}, {0x0300003A, 58},
      {0x0300003B, 65535},  // above 58
      {0x0300003C, 65535},  // AES128-SHA256
      {0x0300C002, 65535},  // ECDH-ECDSA-RC4-SHA
      {0x0301002F, 47},     // only the low 16 bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ossl_id);
    EXPECT_EQ(tessra::ssl::cvrt_ciphersuite_ossl2sec(c.ossl_id), c.expected);
  }
}

TEST(CipherVersion, ExactNamesOnly) {
  struct Case {
    const char* name;
    std::uint32_t expected;
  };
  // "TLSv1.1" and its successors begin with "TLSv1" yet must give 0, so a prefix comparison would
  // fail here. Case matters too, and an unmatched name gives 0 rather than an error.
  const std::vector<Case> cases = {{"TLSv1", 3},   {"SSLv3", 2},   {"SSLv2", 1},
                                   {"TLSv1.1", 0}, {"TLSv1.2", 0}, {"TLSv1.3", 0},
                                   {"tlsv1", 0},   {"unknown", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tessra::ssl::map_ssl_version(c.name), c.expected);
  }
}

// Holds the four algorithm codes so that one comparison checks them together. The braces in the
// tables below follow this member order, so reordering the members would silently change what
// every row means.
struct Codes {
  std::uint32_t enc, kx, au, mac;
  bool operator==(const Codes&) const = default;
};

Codes codes_of(const sec_ssl_cipher_info& info) { return {info.enc, info.kx, info.au, info.mac}; }

// GoogleTest finds this operator through the namespace of Codes and uses it to print both sides of
// a failed comparison; without it the values would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const Codes& c) {
  return out << "{enc " << c.enc << ", kx " << c.kx << ", au " << c.au << ", mac " << c.mac << "}";
}

// Descriptions in the layout SSL_CIPHER_description writes, for suites this OpenSSL no longer
// builds as well as for ones it does.
TEST(CipherDescription, CodesFromEveryField) {
  struct Case {
    const char* description;
    Codes expected;
  };
  // Each field is decoded on its own, and one that is not recognised gives 0 without spoiling the
  // rest: AES128-SHA256 keeps 7, 1 and 2 and only its mac is 0. A size after Kx=DH turns kx 5 into
  // 6. With Kx=DH/RSA or DH/DSS the Au text is DH both times, so au 2 or 3 has to come from the Kx
  // field. The two DH-DSS rows share their Kx text but expect 3 and 4, so there the export form
  // must be recognised from another part of the line.
  const std::vector<Case> cases = {
      {"AES256-SHA              SSLv3 Kx=RSA      Au=RSA  Enc=AES(256)  Mac=SHA1\n", {9, 1, 2, 4}},
      {"EXP-EDH-RSA-DES-CBC-SHA SSLv3 Kx=DH(512)  Au=RSA  Enc=DES(40)   Mac=SHA1 export\n",
       {2, 6, 2, 4}},
      {"EXP-RC4-MD5             SSLv3 Kx=RSA(512) Au=RSA  Enc=RC4(40)   Mac=MD5  export\n",
       {10, 2, 2, 3}},
      {"EXP1024-RC4-SHA         SSLv3 Kx=RSA(1024) Au=RSA Enc=RC4(56)   Mac=SHA1 export\n",
       {11, 2, 2, 4}},
      {"RC4-MD5                 SSLv3 Kx=RSA      Au=RSA  Enc=RC4(128)  Mac=MD5\n", {13, 1, 2, 3}},
      {"DES-CBC3-SHA            SSLv3 Kx=RSA      Au=RSA  Enc=3DES(168) Mac=SHA1\n", {4, 1, 2, 4}},
      {"EDH-DSS-DES-CBC-SHA     SSLv3 Kx=DH       Au=DSS  Enc=DES(56)   Mac=SHA1\n", {3, 5, 3, 4}},
      {"EXP-EDH-DSS-DES-CBC-SHA SSLv3 Kx=DH(1024) Au=DSS  Enc=DES(40)   Mac=SHA1 export\n",
       {2, 6, 3, 4}},
      {"ADH-RC4-MD5             SSLv3 Kx=DH       Au=None Enc=RC4(128)  Mac=MD5\n", {13, 5, 1, 3}},
      {"DH-RSA-DES-CBC3-SHA     SSLv3 Kx=DH/RSA   Au=DH   Enc=3DES(168) Mac=SHA1\n", {4, 3, 2, 4}},
      {"DH-DSS-DES-CBC3-SHA     SSLv3 Kx=DH/DSS   Au=DH   Enc=3DES(168) Mac=SHA1\n", {4, 3, 3, 4}},
      {"EXP-DH-DSS-DES-CBC-SHA  SSLv3 Kx=DH/DSS   Au=DH   Enc=DES(40)   Mac=SHA1 export\n",
       {2, 4, 3, 4}},
      {"ECDH-ECDSA-RC4-SHA      SSLv3 Kx=ECDH/ECDSA Au=ECDH Enc=RC4(128) Mac=SHA1\n",
       {13, 7, 0, 4}},
      {"ECDHE-ECDSA-NULL-SHA    SSLv3 Kx=ECDH     Au=ECDSA Enc=None     Mac=SHA1\n", {1, 7, 4, 4}},
      {"EXP-RC2-CBC-MD5         SSLv3 Kx=RSA(512) Au=RSA  Enc=RC2(40)   Mac=MD5  export\n",
       {14, 2, 2, 3}},
      {"RC2-CBC-MD5             SSLv2 Kx=RSA      Au=RSA  Enc=RC2(128)  Mac=MD5\n", {17, 1, 2, 3}},
      {"RC2-56                  SSLv3 Kx=RSA      Au=RSA  Enc=RC2(56)   Mac=MD5\n", {15, 1, 2, 3}},
      {"RC4-64-MD5              SSLv2 Kx=RSA      Au=RSA  Enc=RC4(64)   Mac=MD5\n", {12, 1, 2, 3}},
      {"AES192                  SSLv3 Kx=RSA      Au=RSA  Enc=AES(192)  Mac=SHA1\n", {8, 1, 2, 4}},
      // Texts that begin like a known one but are none of them.
      {"DHE-PSK-AES256-CCM      TLSv1.2 Kx=DHEPSK Au=PSK  Enc=AESCCM(256) Mac=AEAD\n",
       {0, 0, 0, 0}},
      {"AES128-SHA256           TLSv1.2 Kx=RSA    Au=RSA  Enc=AES(128)  Mac=SHA256\n",
       {7, 1, 2, 0}},
      {"DH-weird                SSLv3 Kx=DH(2048) Au=DH   Enc=AESGCM(128) Mac=AEAD\n",
       {0, 0, 0, 0}},
      {"nothing at all", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    sec_ssl_cipher_info info;
    // The fill proves that the parser writes all four codes, zeros included. A field it left
    // untouched would show the pattern instead of the expected 0.
    std::memset(&info, 0xAB, sizeof(info));
    tessra::ssl::parse_cipher_description(c.description, &info);
    EXPECT_EQ(codes_of(info), c.expected);
  }
}

// The suites this OpenSSL builds, taken apart from its own descriptions.
TEST(CipherDescription, RealSuitesOfThisOpenSsl) {
  struct Case {
    const char* name;
    Codes expected;
  };
  // In the last row OpenSSL describes the encryption as AESGCM(128) and the mac as AEAD. Neither
  // has a code, so both are 0, although the text begins with AES.
  const std::vector<Case> cases = {
      {"AES128-SHA", {7, 1, 2, 4}},
      {"AES256-SHA", {9, 1, 2, 4}},
      {"NULL-MD5", {1, 1, 2, 3}},
      {"DHE-RSA-AES128-SHA", {7, 5, 2, 4}},
      {"DHE-DSS-AES256-SHA", {9, 5, 3, 4}},
      {"ECDHE-RSA-AES128-SHA", {7, 7, 2, 4}},
      {"ECDHE-ECDSA-AES256-SHA", {9, 7, 4, 4}},
      {"ADH-AES128-SHA", {7, 5, 1, 4}},
      {"AES128-GCM-SHA256", {0, 1, 2, 0}},
  };
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  ASSERT_NE(ctx, nullptr);
  // ALL leaves out the suites without encryption, so eNULL is needed for NULL-MD5. Security level
  // 0 keeps OpenSSL from dropping the weak and anonymous suites the table names.
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ALL:eNULL:@SECLEVEL=0"), 1);
  Owned<SSL> ssl(SSL_new(ctx.get()));
  ASSERT_NE(ssl, nullptr);
  // The stack belongs to the SSL object, so it is not freed here and the cipher pointers taken
  // from it are good only while ssl lives.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SSL_CIPHER* found = nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      if (std::strcmp(SSL_CIPHER_get_name(cipher), c.name) == 0) found = cipher;
    }
    // Stops the test if this OpenSSL does not offer the suite, before the null pointer could reach
    // the conversion.
    ASSERT_NE(found, nullptr);
    sec_ssl_cipher_info info{};
    tessra::ssl::cvrt_ssl_algorithms(found, &info);
    EXPECT_EQ(codes_of(info), c.expected);
  }
}

// Gives each test its own client context, so a list set by one test cannot affect the next.
class CipherList : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use ctx_
    // without checking it again.
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { sec_ssl_ctx_free(ctx_); }

  // names returns the cipher names of the context, TLS 1.3 suites left out.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx_->ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      // SSL_CTX_set_cipher_list does not govern TLS 1.3 suites, which stay in the context whatever
      // ids were given. Their names begin with "TLS_", and dropping them leaves just what the id
      // list selected.
      if (std::strncmp(SSL_CIPHER_get_name(cipher), "TLS_", 4) == 0) continue;
      out.emplace_back(SSL_CIPHER_get_name(cipher));
    }
    return out;
  }

  sec_ssl_ctx_rec* ctx_ = nullptr;
};

TEST_F(CipherList, AcceptedListBecomesTheContextsCiphers) {
  LogCapture log;
  const std::uint32_t ids[] = {19, 25, 18, 19, 2};
  // Success is 1 and refusal 0 for this call. The nameless 25 and the repeated 19 do no harm, and
  // OpenSSL passes over RC4-MD5 as long as another name in the string can be used.
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, ids, 5), 1);
  // RC4 is not built here; the two AES suites remain, in the given order.
  EXPECT_EQ(names(), (std::vector<std::string>{"AES256-SHA", "AES128-SHA"}));
  EXPECT_TRUE(log.contains_text("QelAgps", "SSL_CTX_set_cipher_list() ret:1")) << log.dump();
  EXPECT_TRUE(log.contains_text(kLibTag, "sec_ssl_ctx_set_cipher_list()"));
}

TEST_F(CipherList, ThirtyOneIdsAreTheLimit) {
  // All 32 entries are the same id and would shrink to one name, yet 32 are refused. The limit
  // therefore applies to the count passed in, before repeats are removed.
  std::vector<std::uint32_t> ids(32, 18);
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, ids.data(), 31), 1);
  LogCapture log;
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, ids.data(), 32), 0);
  EXPECT_TRUE(log.contains_text(kLibTag, "Too many ciphers, given 32 (must be less than 32)"))
      << log.dump();
}

TEST_F(CipherList, RefusedLists) {
  struct Case {
    std::vector<std::uint32_t> ids;
    const char* trace;
  };
  // One invalid id refuses the whole list, even beside the valid 18, and the trace prints it as a
  // signed number, hence -1 for 0xFFFFFFFF. 25 and 26 are not invalid in this sense: they merely
  // add no name, so a list of nothing else fails only at the OpenSSL step. 2, 3 and 6 do have
  // names but fail at that same step.
  const std::vector<Case> cases = {
      {{18, 27, 30}, "Invalid cipher 27 in cipher list"},
      {{0xFFFFFFFFu}, "Invalid cipher -1 in cipher list"},
      {{25, 26}, "SSL_CTX_set_cipher_list() error: 0x0"},
      {{2, 3, 6}, "SSL_CTX_set_cipher_list() error: 0x0"},  // none of them is built here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    LogCapture log;
    EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, c.ids.data(), static_cast<int>(c.ids.size())), 0);
    EXPECT_TRUE(log.contains_text(kLibTag, c.trace)) << log.dump();
  }
}

TEST_F(CipherList, BadArguments) {
  const std::uint32_t ids[] = {18};
  LogCapture log;
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(nullptr, ids, 1), 0);
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, nullptr, 1), 0);
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, ids, 0), 0);
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, ids, -3), 0);
  // The four calls share one message, so a zero or negative count is reported in the same words as
  // a null pointer.
  EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to sec_ssl_ctx_set_cipher_list()"), 4u)
      << log.dump();
  // A zeroed record separates a null handle from a handle whose inner OpenSSL context is null; the
  // second has its own message.
  sec_ssl_ctx_rec empty{};
  EXPECT_EQ(sec_ssl_ctx_set_cipher_list(&empty, ids, 1), 0);
  EXPECT_TRUE(log.contains_text(kLibTag, "NULL ctx->ctx in sec_ssl_ctx_set_cipher_list()"));
}

TEST(CipherQueries, BadHandlesAndNoHandshake) {
  sec_ssl_cipher_info info{};
  // The 7 is a marker. It is compared again after the failed queries to show that they leave the
  // caller's output alone.
  std::uint32_t suite = 7;
  LogCapture log;
  EXPECT_EQ(sec_ssl_get_curr_cipher_info(nullptr, &info), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_ciphersuite(nullptr, &suite), SEC_ERROR_NULL_PTR);
  // The version query returns its answer directly and has no separate error code, so 0 covers both
  // a null handle and a missing connection; only the log tells them apart.
  EXPECT_EQ(sec_ssl_cipher_get_version(nullptr), 0);
  sec_ssl_conn_rec empty{};
  // Here both the output pointer and the inner connection are null. SEC_ERROR_NULL_PTR rather than
  // 1 shows that the arguments are checked before ssl->conn.
  EXPECT_EQ(sec_ssl_get_curr_cipher_info(&empty, nullptr), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_ciphersuite(&empty, nullptr), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_curr_cipher_info(&empty, &info), 1);
  EXPECT_EQ(sec_ssl_get_ciphersuite(&empty, &suite), 1);
  EXPECT_EQ(sec_ssl_cipher_get_version(&empty), 0);
  for (const char* text :
       {"NULL pointer to sec_ssl_get_curr_cipher_info()",
        "NULL pointer to sec_ssl_get_ciphersuite()", "NULL pointer to sec_ssl_cipher_get_version()",
        "NULL ssl->conn in sec_ssl_get_curr_cipher_info()",
        "NULL ssl->conn in sec_ssl_get_ciphersuite()",
        "NULL ssl->conn in sec_ssl_cipher_get_version()"}) {
    EXPECT_TRUE(log.contains_text(kLibTag, text)) << text << "\n" << log.dump();
  }

  // A connection before its handshake has no current cipher.
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(ctx, nullptr);
  sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
  ASSERT_NE(conn, nullptr);
  // Drops the messages of the calls above, so that the count of 2 below belongs to the two queries
  // that follow.
  log.clear();
  // With a real connection behind the handle the failure is 4144, distinct from the 1 returned
  // when ssl->conn is null.
  EXPECT_EQ(sec_ssl_get_curr_cipher_info(conn, &info), 4144);
  EXPECT_EQ(sec_ssl_get_ciphersuite(conn, &suite), 4144);
  EXPECT_EQ(suite, 7u);
  EXPECT_EQ(log.count(kLibTag, 2, "SSL_get_current_cipher() error"), 2u) << log.dump();
  sec_ssl_free(conn);
  sec_ssl_ctx_free(ctx);
}

}  // namespace
