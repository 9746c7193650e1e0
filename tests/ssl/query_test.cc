// SPDX-License-Identifier: Apache-2.0
// Connection and peer queries against a real in-process OpenSSL server: key material, host name
// and server-name indication, the peer certificate, the certificate request; and the negotiated
// cipher suite.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl_config.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// The tests find the adapter's log lines by tag and level: level 2 under this tag, levels 3 and 6
// under kDebugTag.
constexpr char kLibTag[] = "AGPS_LIB_TRC";
constexpr char kDebugTag[] = "QelAgps";

// Makes a vector of a raw buffer, so that one EXPECT_EQ compares both length and content and
// prints the bytes that differ.
std::vector<uint8_t> bytes(const uint8_t* data, std::size_t n) {
  return std::vector<uint8_t>(data, data + n);
}

// Encodes in two passes: i2d_X509 with a null output gives the length, then the second call fills
// the buffer. That call advances the pointer it is given, hence the separate `write`. The
// certificate must not be null and must encode, since the first result is used as the size.
std::vector<uint8_t> der_of(X509* cert) {
  std::vector<uint8_t> out(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  uint8_t* write = out.data();
  i2d_X509(cert, &write);
  return out;
}

// Holds one client context, one client connection made from it and the server it talks to. A test
// sets the server's versions and ciphers and the client's expected name first, then calls
// connect(), then queries conn_ and compares the answers with what OpenSSL reports on the server's
// side.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { make_context(sec_sslv23_client_method(), 2); }
  // The connection goes before the context it was made from. It is still null when make_context
  // stopped before creating it.
  void TearDown() override {
    if (conn_ != nullptr) sec_ssl_free(conn_);
    sec_ssl_ctx_free(ctx_);
  }

  // Replaces context and connection together, so a test can start afresh inside a loop. Pointers
  // into the old conn_ are dead afterwards. The trust anchor and the server are attached to the
  // context before the connection is made from it.
  void make_context(const SSL_METHOD* method, int32_t tls_version) {
    if (conn_ != nullptr) sec_ssl_free(conn_);
    // Cleared at once, because a failed assertion below would otherwise leave TearDown a freed
    // pointer to free again.
    conn_ = nullptr;
    if (ctx_ != nullptr) sec_ssl_ctx_free(ctx_);
    ctx_ = sec_ssl_ctx_new(method, tls_version, 0);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx_, TestPki::get().ca_cert.c_str(), nullptr), 0);
    server_.attach(ctx_, "");
    conn_ = sec_ssl_new(ctx_);
    ASSERT_NE(conn_, nullptr);
  }

  // connect starts the server's connection with what its context holds now, and drives the
  // client's handshake against it.
  int32_t connect() {
    server_.begin();
    // A completed handshake gives 1; the tests pass other results to sec_ssl_get_error to learn
    // the reason.
    return drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 0); });
  }

  // Outlives the context and the connection, since TearDown frees those two before the members are
  // destroyed.
  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  sec_ssl_conn_rec* conn_ = nullptr;
};

// Both ends of a handshake hold the same master secret and the same two randoms, so the server's
// values, read through OpenSSL, serve as the expected ones. TLS 1.0 is needed because the adapter
// gives no randoms for 1.1 and 1.2.
TEST_F(QueryTest, KeyMaterialOfATls10HandshakeEqualsTheServers) {
  server_.set_versions(TLS1_VERSION, TLS1_VERSION);
  ASSERT_EQ(connect(), 1);

  uint8_t secret[64];
  uint16_t length = 0;
  ASSERT_EQ(sec_ssl_get_master_secret(conn_, sizeof(secret), secret, &length), 0);
  uint8_t expected[64];
  const std::size_t expected_length =
      SSL_SESSION_get_master_key(SSL_get_session(server_.ssl()), expected, sizeof(expected));
  // Fatal on a mismatch, so that the comparison below does not read `length` bytes from a buffer
  // that was not filled as expected.
  ASSERT_EQ(length, 48);
  EXPECT_EQ(bytes(secret, length), bytes(expected, expected_length));

  uint8_t random[32];
  length = 0;
  ASSERT_EQ(sec_ssl_get_client_random(conn_, sizeof(random), random, &length), 0);
  EXPECT_EQ(length, 32);
  // `expected` is reused for the randoms; just its first 32 bytes count from here on.
  SSL_get_client_random(server_.ssl(), expected, 32);
  EXPECT_EQ(bytes(random, 32), bytes(expected, 32));
  ASSERT_EQ(sec_ssl_get_server_random(conn_, sizeof(random), random, &length), 0);
  SSL_get_server_random(server_.ssl(), expected, 32);
  EXPECT_EQ(bytes(random, 32), bytes(expected, 32));

  // Rooms below the secret's or the random's size.
  length = 7;
  // One byte too few, 47 for 48 and 31 for 32, gives 6 and leaves the length alone, which the
  // preset 7 shows. The exact room of 48 then succeeds.
  EXPECT_EQ(sec_ssl_get_master_secret(conn_, 47, secret, &length), 6);
  EXPECT_EQ(sec_ssl_get_client_random(conn_, 31, random, &length), 6);
  EXPECT_EQ(sec_ssl_get_server_random(conn_, 31, random, &length), 6);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(sec_ssl_get_master_secret(conn_, 48, secret, &length), 0);
  EXPECT_EQ(length, 48);

  // The adapter's number for TLS 1.0 is 3; TLS 1.1 and 1.2 both give 0 in the test below.
  EXPECT_EQ(sec_ssl_cipher_get_version(conn_), 3);
}

// Tells two refusals apart: 4144 when the handshake has not taken place, 4121 when the negotiated
// version is not TLS 1.0. In both the length becomes 0, unlike the case of too little room, which
// leaves it unchanged.
TEST_F(QueryTest, RandomsOnlyForTls10AndAfterTheHandshake) {
  uint8_t buffer[64];
  uint16_t length = 9;
  // Before the handshake of a TLS 1.0 connection.
  make_context(sec_tlsv1_client_method(), 2);
  // The TLS 1.0 method rules out the version as the cause, so the code returned is that of the
  // missing handshake.
  EXPECT_EQ(sec_ssl_get_client_random(conn_, sizeof(buffer), buffer, &length), 4144);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(sec_ssl_get_server_random(conn_, sizeof(buffer), buffer, &length), 4144);
  EXPECT_EQ(sec_ssl_get_master_secret(conn_, sizeof(buffer), buffer, &length), 4144);

  // TLS 1.1 and 1.2 connections have no randoms to give, but a master secret.
  for (int version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    make_context(sec_sslv23_client_method(), 2);
    server_.set_versions(version, version);
    ASSERT_EQ(connect(), 1);
    // Set to a value no query here returns, so that the 0 checked below must have been written by
    // the call.
    length = 9;
    EXPECT_EQ(sec_ssl_get_client_random(conn_, sizeof(buffer), buffer, &length), 4121);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(sec_ssl_get_server_random(conn_, sizeof(buffer), buffer, &length), 4121);
    EXPECT_EQ(sec_ssl_get_master_secret(conn_, sizeof(buffer), buffer, &length), 0);
    EXPECT_EQ(length, 48);
    EXPECT_EQ(sec_ssl_cipher_get_version(conn_), 0);
  }
}

TEST_F(QueryTest, BadHandles) {
  uint8_t buffer[64];
  uint16_t length = 0;
  // Zeroed, so its inner OpenSSL connection is null: a handle that exists but has nothing behind
  // it. The queries answer this with 1 instead of SEC_ERROR_NULL_PTR.
  sec_ssl_conn_rec empty{};
  struct Case {
    const char* name;
    int32_t (*query)(sec_ssl_conn_rec*, uint32_t, uint8_t*, uint16_t*);
  };
  // The master secret query takes its room as a signed number, the other two as unsigned. This
  // wrapper gives it their signature, and as it captures nothing it converts to the plain function
  // pointer in Case.
  auto master = [](sec_ssl_conn_rec* c, uint32_t n, uint8_t* b, uint16_t* l) {
    return sec_ssl_get_master_secret(c, static_cast<int32_t>(n), b, l);
  };
  const std::vector<Case> cases = {
      {"sec_ssl_get_master_secret", master},
      {"sec_ssl_get_client_random", sec_ssl_get_client_random},
      {"sec_ssl_get_server_random", sec_ssl_get_server_random},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each query, so the counts below start at zero.
    LogCapture log;
    EXPECT_EQ(c.query(nullptr, 64, buffer, &length), SEC_ERROR_NULL_PTR);
    EXPECT_EQ(c.query(conn_, 64, nullptr, &length), SEC_ERROR_NULL_PTR);
    EXPECT_EQ(c.query(conn_, 64, buffer, nullptr), SEC_ERROR_NULL_PTR);
    EXPECT_EQ(c.query(&empty, 64, buffer, &length), 1);
    const std::string name = c.name;
    // Four bad calls give four lines with the function's name: three for the null arguments and
    // one for the empty handle.
    EXPECT_EQ(log.count(kLibTag, 2, name + "()"), 4u) << log.dump();
    EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to " + name + "()"), 3u);
    EXPECT_EQ(log.count(kLibTag, 2, "NULL ssl->conn in " + name + "()"), 1u);
  }
  sec_ssl_cert cert{};
  LogCapture log;
  EXPECT_EQ(sec_ssl_get_peer_certificate(nullptr, &cert), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_peer_certificate(conn_, nullptr), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_peer_certificate(&empty, &cert), 1);
  EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to sec_ssl_get_peer_certificate()"), 2u);
  EXPECT_TRUE(log.contains(kLibTag, 2, "NULL ssl->conn in sec_ssl_get_peer_certificate()"));
  // A null connection is an error, whereas a null name on a valid connection is a request to
  // remove the name and returns 0.
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(nullptr, "localhost"), SEC_ERROR_NULL_PTR);
}

// Also shows that an early query does no harm: it succeeds with length 0, and the same query after
// the handshake still finds the certificate.
TEST_F(QueryTest, PeerCertificateIsTheServersAndCached) {
  sec_ssl_cert cert{};
  // Before the handshake the peer has sent nothing.
  ASSERT_EQ(sec_ssl_get_peer_certificate(conn_, &cert), 0);
  EXPECT_EQ(cert.len, 0u);
  ASSERT_EQ(connect(), 1);
  ASSERT_EQ(sec_ssl_get_peer_certificate(conn_, &cert), 0);
  X509* server_cert = SSL_get_certificate(server_.ssl());
  ASSERT_NE(server_cert, nullptr);
  EXPECT_EQ(bytes(cert.data, cert.len), der_of(server_cert));
  sec_ssl_cert again{};
  ASSERT_EQ(sec_ssl_get_peer_certificate(conn_, &again), 0);
  // Equal pointers, not just equal bytes: the second query hands out the same buffer instead of
  // encoding the certificate again.
  EXPECT_EQ(again.data, cert.data);
  EXPECT_EQ(again.len, cert.len);

  // Copied out with the room the length gives.
  std::vector<uint8_t> out(cert.len);
  // Goes in as the capacity of `out`; the call writes the certificate's length back through it.
  uint32_t room = cert.len;
  EXPECT_EQ(sec_ssl_extract_cert(&cert, out.data(), &room), 0);
  EXPECT_EQ(out, der_of(server_cert));
}

// One name serves two purposes: it is sent to the server as the server-name indication and
// compared with the certificate. The comparison ignores case, yet the name is sent as written, so
// the server sees "LOCALHOST" in capitals.
TEST_F(QueryTest, HostNameIsSentAndChecked) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"localhost", true}, {"LOCALHOST", true}, {"wrong.example", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_context(sec_sslv23_client_method(), 2);
    // Must precede connect(), because the name travels in the client's first message.
    ASSERT_EQ(sec_ssl_check_peer_cert_cname(conn_, c.name), 0);
    ASSERT_NE(conn_->peer_cname, nullptr);
    EXPECT_STREQ(conn_->peer_cname, c.name);
    const int32_t r = connect();
    // Holds for the refused name too: the server has read the client's first message before the
    // client gets a certificate to reject.
    const char* seen = SSL_get_servername(server_.ssl(), TLSEXT_NAMETYPE_host_name);
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, c.name);
    if (c.accepted) {
      EXPECT_EQ(r, 1);
    } else {
      EXPECT_NE(r, 1);
      // 4128 is the adapter's error for a failed certificate check, here caused by the name alone,
      // as the same server is accepted under "localhost".
      EXPECT_EQ(sec_ssl_get_error(conn_, r), 4128);
    }
  }
}

TEST_F(QueryTest, ExpectedNameReplacedKeptOrRemoved) {
  LogCapture log;
  ASSERT_EQ(sec_ssl_check_peer_cert_cname(conn_, "a.example"), 0);
  // Kept to prove by pointer comparison that setting the same name again does not replace the
  // stored copy.
  char* first = conn_->peer_cname;
  ASSERT_NE(first, nullptr);
  // The same name again changes nothing; an empty name neither.
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn_, "a.example"), 0);
  EXPECT_TRUE(log.contains(kDebugTag, 3, "sec_ssl_check_peer_cert_cname!")) << log.dump();
  EXPECT_EQ(conn_->peer_cname, first);
  // An empty name and a null one differ: the empty one leaves "a.example" in force, the null one
  // below clears it.
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn_, ""), 0);
  EXPECT_STREQ(conn_->peer_cname, "a.example");
  // A new name replaces the copy and the server-name indication.
  std::string caller = "b.example";
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn_, caller.c_str()), 0);
  EXPECT_TRUE(log.contains(
      kDebugTag, 3, "sec_ssl_check_peer_cert_cname: old_name(a.example), new_name(b.example)"));
  caller[0] = 'x';  // the connection keeps a copy of its own
  EXPECT_STREQ(conn_->peer_cname, "b.example");
  // Asked of the client's own OpenSSL connection before any handshake, this returns the name that
  // is going to be sent.
  EXPECT_STREQ(SSL_get_servername(conn_->conn, TLSEXT_NAMETYPE_host_name), "b.example");
  // NULL removes the name: no host-name check, the handshake with localhost succeeds.
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn_, nullptr), 0);
  EXPECT_EQ(conn_->peer_cname, nullptr);
  EXPECT_EQ(connect(), 1);
}

TEST_F(QueryTest, OverlongHostNameKeptWithoutServerName) {
  // OpenSSL refuses a server name above 255 bytes; the name still serves the host-name check.
  const std::string name(300, 'a');
  LogCapture log;
  // The call reports success although OpenSSL refused the extension; the refusal shows up in the
  // log alone.
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn_, name.c_str()), 0);
  EXPECT_TRUE(log.contains(kDebugTag, 6, "Unable to set TLS servername extension")) << log.dump();
  ASSERT_NE(conn_->peer_cname, nullptr);
  EXPECT_EQ(std::string(conn_->peer_cname), name);
  const int32_t r = connect();
  // The handshake fails because the certificate does not carry the 300-letter name, which proves
  // the check stayed active without the extension.
  EXPECT_NE(r, 1);
  EXPECT_EQ(sec_ssl_get_error(conn_, r), 4128);
}

// The server asks for a client certificate; the client reads the request, then declines.
TEST_F(QueryTest, CertificateRequestReadThenDeclined) {
  // SSL_VERIFY_PEER makes the server send a certificate request. Without
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT it goes on when the client sends no certificate, which the
  // last step of this test relies on.
  SSL_CTX_set_verify(server_.ctx(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  const uint8_t types[] = {64, 1, 2};
  ASSERT_EQ(SSL_CTX_set1_client_certificate_types(server_.ctx(), types, sizeof(types)), 1);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  std::vector<std::vector<uint8_t>> expected_names;
  for (const char* cn : {"/CN=Tessra CA One", "/O=Tessra/CN=Tessra CA Two", "/CN=Three"}) {
    X509_NAME* name = X509_NAME_new();
    std::string text = cn;
    // Skips the leading slash. For "/O=Tessra/CN=Tessra CA Two" the first round finds the next
    // slash at 9 and takes "O=Tessra"; the second starts at 10, finds none and takes the rest,
    // which ends the loop.
    std::size_t start = 1;
    while (start < text.size()) {
      const std::size_t end = text.find('/', start);
      const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
      const std::size_t eq = part.find('=');
      // The value's length of -1 means up to the terminating zero; the position -1 with set 0
      // appends a new component, so the encoded order follows the text.
      X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1,
                                 -1, 0);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<uint8_t> der(static_cast<std::size_t>(i2d_X509_NAME(name, nullptr)));
    uint8_t* write = der.data();
    i2d_X509_NAME(name, &write);
    expected_names.push_back(der);
    // The stack now owns the name, and the server's context takes over the stack below, so the
    // test frees neither.
    sk_X509_NAME_push(names, name);
  }
  SSL_CTX_set_client_CA_list(server_.ctx(), names);
  // Fixed to TLS 1.2 because the TLS 1.3 request has no list of certificate types.
  server_.set_versions(TLS1_2_VERSION, TLS1_2_VERSION);

  const int32_t r = connect();
  ASSERT_NE(r, 1);
  // The handshake has paused, not failed: it can be resumed on this connection once the client has
  // decided.
  ASSERT_EQ(sec_ssl_get_error(conn_, r), SEC_SSL_ERR_WANT_CLIENT_CERT);

  uint8_t cert_types[8];
  // Filled with a value that is not expected back, so the zeros after the last type must come from
  // the call.
  std::memset(cert_types, 0xEE, sizeof(cert_types));
  sec_ssl_auth_name got[8];
  uint8_t count = 8;
  ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn_, cert_types, &count, got), 0);
  // The first byte counts the types that were kept; the others follow at the position they had in
  // the request. From {64, 1, 2} the 64 becomes 0 while 1 and 2 stay, which gives the count 2 and
  // then 0, 1, 2.
  EXPECT_EQ(bytes(cert_types, 8), (std::vector<uint8_t>{2, 0, 1, 2, 0, 0, 0, 0}));
  ASSERT_EQ(count, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes(got[i].data, got[i].len), expected_names[i]);
  }

  EXPECT_EQ(sec_ssl_disable_client_auth(conn_), 1);
  // Drives the paused handshake on directly. connect() would begin a new server connection and
  // lose the one that is waiting.
  EXPECT_EQ(drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 0); }), 1);
  // The handshake completed without a client certificate reaching the server.
  EXPECT_EQ(SSL_get0_peer_certificate(server_.ssl()), nullptr);
}

// The stored request as the client-certificate callback leaves it, read with various rooms.
TEST_F(QueryTest, CertificateRequestRooms) {
  // Local storage that the connection's name entries point to, so those entries must be cleared
  // before the test ends.
  uint8_t der[7][4];
  conn_->certreq_ctype_num = 7;
  // Seven types plus the count byte fill the eight-byte result exactly. Here 2, 1 and the second 1
  // are kept, so the result starts with 3 and has zeros at the places of 64, 65, 66 and 20.
  const uint8_t stored_types[7] = {2, 64, 1, 65, 66, 1, 20};
  std::memcpy(conn_->certreq_ctypes, stored_types, 7);
  conn_->auth_name_num = 7;
  for (int i = 0; i < 7; ++i) {
    der[i][0] = 0x30;
    der[i][1] = 2;
    der[i][2] = 0x31;
    // The last byte differs from entry to entry.
    der[i][3] = static_cast<uint8_t>(i);
    conn_->auth_names[i].len = 4;
    conn_->auth_names[i].data = der[i];
  }
  struct Case {
    uint8_t room;
    uint8_t filled;
    bool no_space_line;
  };
  // `room` goes in as the capacity and comes back as the number of names filled in. Room 5 for 7
  // stored names cuts the list silently, room 32 gives the 7 there are, and room 0 gives none and
  // logs a line. The call returns 0 in all four cases.
  for (const Case& c :
       std::vector<Case>{{5, 5, false}, {7, 7, false}, {32, 7, false}, {0, 0, true}}) {
    SCOPED_TRACE(static_cast<int>(c.room));
    uint8_t types[8];
    sec_ssl_auth_name names[32] = {};
    uint8_t count = c.room;
    LogCapture log;
    ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn_, types, &count, names), 0);
    // The types do not depend on the room for names, so they are complete even with room 0.
    EXPECT_EQ(bytes(types, 8), (std::vector<uint8_t>{3, 2, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(count, c.filled);
    for (int i = 0; i < c.filled; ++i) {
      // Same pointer: the caller receives references to the stored names, not copies, and may use
      // them just as long as the connection keeps them.
      EXPECT_EQ(names[i].data, der[i]);
      EXPECT_EQ(names[i].len, 4);
    }
    // The array started zeroed, so a null here shows that nothing was written past the reported
    // count.
    EXPECT_EQ(names[c.filled].data, nullptr);
    EXPECT_EQ(log.contains(kLibTag, 2, "No space for auth_name provided by app"), c.no_space_line);
    EXPECT_FALSE(log.contains_text(kLibTag, "No auth_name in received cert_req"));
  }
  // No request stored: nothing to give.
  conn_->certreq_ctype_num = 0;
  // Just the two counts are reset; the entries still hold their pointers, so the empty result
  // shows that the counts decide.
  conn_->auth_name_num = 0;
  uint8_t types[8];
  sec_ssl_auth_name names[4];
  uint8_t count = 4;
  LogCapture log;
  ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn_, types, &count, names), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bytes(types, 8), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(log.contains(kLibTag, 2, "No auth_name in received cert_req")) << log.dump();
  // Otherwise the connection would still point at the local array when TearDown frees it.
  for (int i = 0; i < 7; ++i) conn_->auth_names[i] = {0, nullptr};  // not the connection's
  // Bad arguments.
  EXPECT_EQ(sec_ssl_get_certreq_auth_names(nullptr, types, &count, names), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_certreq_auth_names(conn_, nullptr, &count, names), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_certreq_auth_names(conn_, types, nullptr, names), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_get_certreq_auth_names(conn_, types, &count, nullptr), SEC_ERROR_NULL_PTR);
  sec_ssl_conn_rec empty{};
  EXPECT_EQ(sec_ssl_get_certreq_auth_names(&empty, types, &count, names), 1);
}

// Works on a certificate record alone and so needs neither a connection nor the fixture.
TEST(ExtractCert, RoomAndBuffer) {
  uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  const sec_ssl_cert cert = {sizeof(der), der};
  struct Case {
    const char* name;
    uint32_t room;
    bool with_buffer;
    int32_t expected;
    uint32_t length_after;
    bool copied;
  };
  // A null buffer is an error in both cases, but with room 0 the length is still set to the 5
  // bytes needed, so a caller can ask for the size; with room 64 it stays 64. Too small a room
  // gives 3, copies nothing and also reports 5. Success reduces the length from 64 to the 5 bytes
  // written.
  const std::vector<Case> cases = {
      {"no room, no buffer", 0, false, SEC_ERROR_NULL_PTR, 5, false},
      {"room, no buffer", 64, false, SEC_ERROR_NULL_PTR, 64, false},
      {"exact room", 5, true, 0, 5, true},
      {"large room", 64, true, 0, 5, true},
      {"small room", 4, true, 3, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler shows both whether the certificate was copied and, at index 5, that no byte was
    // written behind it.
    std::vector<uint8_t> out(64, 0xEE);
    uint32_t length = c.room;
    LogCapture log;
    EXPECT_EQ(sec_ssl_extract_cert(&cert, c.with_buffer ? out.data() : nullptr, &length),
              c.expected);
    EXPECT_EQ(length, c.length_after);
    EXPECT_EQ(bytes(out.data(), 5) == bytes(der, 5), c.copied);
    if (c.with_buffer) {
      EXPECT_EQ(out[5], 0xEE);
      // The logged buflen is the caller's room, except when that is too small: the length has then
      // already been replaced, so room 4 logs buflen(5).
      EXPECT_TRUE(log.contains(
          kDebugTag, 3, "cert_len(5) buflen(" + std::to_string(c.expected == 3 ? 5 : c.room) + ")"))
          << log.dump();
      EXPECT_TRUE(
          log.contains(kDebugTag, 3, "sec_ssl_extract_cert() ret:" + std::to_string(c.expected)));
    }
  }
  uint32_t length = 5;
  EXPECT_EQ(sec_ssl_extract_cert(nullptr, der, &length), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_extract_cert(&cert, der, nullptr), SEC_ERROR_NULL_PTR);
}

// The negotiated suite, by protocol version.
TEST_F(QueryTest, NegotiatedCipherSuite) {
  struct Case {
    int version;
    std::vector<uint32_t> ids;
    uint32_t suite;
    sec_ssl_cipher_info info;
  };
  // `ids` are the adapter's own suite numbers, `suite` the number reported for the one negotiated:
  // 18 gives 47, 19 gives 53, 0 gives 1. Under TLS 1.0 and TLS 1.2 suite 53 has the same
  // description but for its first number, 3 against 0. Offering 18 and 19 together yields 47.
  const std::vector<Case> cases = {
      {TLS1_VERSION, {18}, 47, {3, 7, 1, 2, 4}},   {TLS1_VERSION, {19}, 53, {3, 9, 1, 2, 4}},
      {TLS1_2_VERSION, {19}, 53, {0, 9, 1, 2, 4}}, {TLS1_1_VERSION, {18, 19}, 47, {0, 7, 1, 2, 4}},
      {TLS1_VERSION, {0}, 1, {3, 1, 1, 2, 3}},  // NULL-MD5 at security level 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    make_context(sec_sslv23_client_method(), 2);
    ASSERT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, c.ids.data(), static_cast<int>(c.ids.size())), 1);
    sec_ssl_free(conn_);
    conn_ = sec_ssl_new(ctx_);  // takes the context's new cipher list
    ASSERT_NE(conn_, nullptr);
    server_.set_versions(c.version, c.version);
    // The server accepts nearly everything, so the client's list determines the suite. eNULL is
    // named separately because ALL leaves it out, and security level 0 is needed for TLS 1.0 and
    // the NULL suite.
    ASSERT_EQ(SSL_CTX_set_cipher_list(server_.ctx(), "ALL:eNULL:@SECLEVEL=0"), 1);
    ASSERT_EQ(connect(), 1);
    uint32_t suite = 0;
    ASSERT_EQ(sec_ssl_get_ciphersuite(conn_, &suite), 0);
    EXPECT_EQ(suite, c.suite);
    sec_ssl_cipher_info info{};
    ASSERT_EQ(sec_ssl_get_curr_cipher_info(conn_, &info), 0);
    EXPECT_EQ(info.version, c.info.version);
    EXPECT_EQ(info.enc, c.info.enc);
    EXPECT_EQ(info.kx, c.info.kx);
    EXPECT_EQ(info.au, c.info.au);
    EXPECT_EQ(info.mac, c.info.mac);
    // The separate version query must agree with the version in the cipher description.
    EXPECT_EQ(sec_ssl_cipher_get_version(conn_), static_cast<int32_t>(c.info.version));
  }
}

// A suite without encryption is offered (TLS 1.0 and 1.1 need security level 0) but runs only
// under those versions: under TLS 1.2 it is refused, by the adapter as client and as server.
TEST_F(QueryTest, NullCipherRunsOnlyBelowTls12) {
  struct Case {
    int version;
    bool connects;
  };
  const Case cases[] = {{TLS1_VERSION, true}, {TLS1_1_VERSION, true}, {TLS1_2_VERSION, false}};
  // Number 0 is the adapter's identifier for NULL-MD5, as the name check below confirms.
  const uint32_t null_md5[] = {0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Against an OpenSSL server that picks NULL-MD5 at any version.
    make_context(sec_sslv23_client_method(), 2);
    ASSERT_EQ(sec_ssl_ctx_set_cipher_list(ctx_, null_md5, 1), 1);
    sec_ssl_free(conn_);
    conn_ = sec_ssl_new(ctx_);
    ASSERT_NE(conn_, nullptr);
    server_.set_versions(c.version, c.version);
    // The server has nothing but suites without encryption, so under TLS 1.2 there is no other
    // suite to fall back on and the handshake must fail.
    ASSERT_EQ(SSL_CTX_set_cipher_list(server_.ctx(), "eNULL:@SECLEVEL=0"), 1);
    const int32_t r = connect();
    EXPECT_EQ(c.connects, r == 1);
    if (r == 1) {
      EXPECT_STREQ("NULL-MD5", SSL_CIPHER_get_name(SSL_get_current_cipher(conn_->conn)));
    }

    // Adapter client and adapter server, both naming NULL-MD5 alone.
    Ctx client(sec_ssl_ctx_new(
        c.version == TLS1_VERSION ? sec_tlsv1_client_method() : sec_sslv23_client_method(),
        c.version == TLS1_1_VERSION ? 1 : 2, 0));
    // The same in each round; the client's method and version argument above select the protocol:
    // the TLS 1.0 method for 1.0, the general method with 1 for TLS 1.1 and with 2 for TLS 1.2.
    Ctx server(sec_ssl_ctx_new(sec_sslv23_server_method(), 2, 0));
    ASSERT_NE(client.get(), nullptr);
    ASSERT_NE(server.get(), nullptr);
    trust_ca(client.get(), TestPki::get().ca_cert);
    use_cert_and_key(server->ctx, TestPki::get().server_cert, TestPki::get().server_key);
    // Both lists are set before the connections are made, since a connection takes the cipher list
    // its context has at that moment.
    ASSERT_EQ(sec_ssl_ctx_set_cipher_list(client.get(), null_md5, 1), 1);
    ASSERT_EQ(sec_ssl_ctx_set_cipher_list(server.get(), null_md5, 1), 1);
    AdapterPipe pipe;
    pipe.attach(client.get(), server.get());
    // Declared after the contexts and the pipe, so the connections are destroyed before them.
    Conn cc(sec_ssl_new(client.get()));
    Conn sc(sec_ssl_new(server.get()));
    EXPECT_EQ(c.connects, handshake_pair(cc.get(), sc.get()));
    if (c.connects) {
      // Confirms that the client's settings led to the intended version, so the result belongs to
      // the case being tested.
      EXPECT_EQ(c.version, SSL_version(sc->conn));
    }
  }
}

}  // namespace
}  // namespace tessra::test
