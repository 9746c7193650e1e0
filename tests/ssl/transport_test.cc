// SPDX-License-Identifier: Apache-2.0
// The callback transport: the adapter's BIO type, would-block and failures of the client's
// transport functions, and BIOs whose connection is not registered.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// Drives the adapter's callback transport from a client connection to an in-process server,
// checking both the adapter's return codes and the retry flags on OpenSSL's BIOs beneath it. Each
// test starts with a fresh context and connection, and the server is attached to the context
// before the connection is made from it. SetUp runs no handshake, so a test can first set the
// server's limits and failures and then shuttle the two sides with drive() or step(). The server's
// read and write counters show whether the client's functions were reached.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    server_.attach(ctx_, "");
    conn_ = sec_ssl_new(ctx_);
    ASSERT_NE(conn_, nullptr);
    server_.begin();
  }
  void TearDown() override {
    // The connection goes before the context it was made from. Googletest runs TearDown even after
    // a failed assertion in SetUp, so either pointer may still be null here.
    sec_ssl_free(conn_);
    sec_ssl_ctx_free(ctx_);
  }
  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  sec_ssl_conn_rec* conn_ = nullptr;
};

TEST_F(TransportTest, ConnectionHasTwoBiosOfTheAdaptersTypeBoundToItsSsl) {
  BIO* rbio = SSL_get_rbio(conn_->conn);
  BIO* wbio = SSL_get_wbio(conn_->conn);
  ASSERT_NE(rbio, nullptr);
  ASSERT_NE(wbio, nullptr);
  EXPECT_NE(rbio, wbio);
  for (BIO* bio : {rbio, wbio}) {
    // The type is the one OpenSSL's own memory BIO reports, so only the name tells the two apart.
    EXPECT_EQ(BIO_TYPE_MEM, BIO_method_type(bio));
    EXPECT_STREQ("custom memory buffer", BIO_method_name(bio));
    EXPECT_EQ(conn_->conn, BIO_get_data(bio));
  }
  // Repeated calls must return one shared method table, not a new one each time.
  EXPECT_EQ(tessra::ssl::BIO_s_custom_mem(), tessra::ssl::BIO_s_custom_mem());
}

TEST_F(TransportTest, ControlCommands) {
  BIO* bio = BIO_new(tessra::ssl::BIO_s_custom_mem());
  ASSERT_NE(bio, nullptr);
  struct Case {
    int command;
    long result;
  };
  const Case cases[] = {
      {BIO_C_GET_SSL, 1},     {BIO_CTRL_FLUSH, 1}, {BIO_CTRL_DUP, 1},   {BIO_CTRL_PENDING, 0},
      {BIO_CTRL_WPENDING, 0}, {BIO_CTRL_EOF, 0},   {BIO_CTRL_RESET, 0}, {BIO_CTRL_INFO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A sentinel: a command that wrote through its pointer argument, as BIO_C_GET_SSL does on
    // OpenSSL's SSL BIO, would replace this address and fail the check below.
    void* untouched = &bio;
    EXPECT_EQ(c.result, BIO_ctrl(bio, c.command, 0, &untouched));
    EXPECT_EQ(&bio, untouched);
  }
  int marker = 0;
  // The pointer is stored as it is, so the address of an int serves as well as an SSL.
  EXPECT_EQ(1, BIO_ctrl(bio, BIO_C_SET_SSL, 0, &marker));
  EXPECT_EQ(&marker, BIO_get_data(bio));
  EXPECT_EQ(0u, BIO_ctrl_pending(bio));
  BIO_free(bio);
}

TEST_F(TransportTest, WouldBlockMarksARetryAndTheHandshakeGoesOn) {
  const int32_t r = sec_ssl_connect(conn_, 1);  // the server has said nothing yet
  EXPECT_LT(r, 0);
  EXPECT_EQ(-4, sec_ssl_get_error(conn_, r));
  EXPECT_TRUE(BIO_should_read(SSL_get_rbio(conn_->conn)));
  EXPECT_TRUE(BIO_should_retry(SSL_get_rbio(conn_->conn)));
  server_.step();
  EXPECT_EQ(1, drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); }));
}

TEST_F(TransportTest, FailuresOfTheReadFunctionLeaveNoRetryMarks) {
  // Zero and three negative values must all end in 4095 with the retry flag clear, unlike the -4
  // of a would-block. Each round needs a new connection because the previous handshake failed.
  for (const int32_t failure : {0, -1, -9, -1000}) {
    SCOPED_TRACE(failure);
    sec_ssl_free(conn_);
    conn_ = sec_ssl_new(ctx_);
    server_.begin();
    server_.end_of_stream = true;
    server_.read_failure = failure;
    const int32_t r = drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); });
    EXPECT_LE(r, 0);
    EXPECT_FALSE(BIO_should_retry(SSL_get_rbio(conn_->conn)));
    EXPECT_EQ(4095, sec_ssl_get_error(conn_, r));
  }
}

TEST_F(TransportTest, AWriteFunctionTakingPartOfTheBytesIsCalledForTheRest) {
  // Set before the handshake, so its messages are split as well.
  server_.write_limit = 7;
  ASSERT_EQ(1, drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); }));
  const std::string data(5000, 'q');
  const int writes_before = server_.writes;
  EXPECT_EQ(5000, sec_ssl_write(conn_, data.data(), 5000));
  // 5000 / 7 is 714 in integer division. It is a lower bound, since TLS framing puts more than
  // 5000 bytes on the wire. The count starts after the handshake, which makes writes of its own.
  EXPECT_GE(server_.writes - writes_before, 5000 / 7);
  server_.step();
  EXPECT_EQ(data, server_.received());
}

TEST_F(TransportTest, ChangedFunctionsReachAnExistingConnection) {
  ASSERT_EQ(1, drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); }));
  // Static because a lambda that captures nothing, as conversion to a function pointer requires,
  // can still use it. It is reset below since it outlives a repeated run of the test.
  static int calls = 0;
  calls = 0;
  const sec_ssl_write_func counting = [](const void* b, int32_t n, int32_t f, void* arg) {
    ++calls;
    EXPECT_EQ(0, f);
    return InProcessServer::client_write(b, n, f, arg);
  };
  ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx_, InProcessServer::client_read, counting));
  EXPECT_EQ(3, sec_ssl_write(conn_, "abc", 3));
  EXPECT_GT(calls, 0);
}

TEST_F(TransportTest, UnregisteredConnectionFailsWithoutCallingThrough) {
  LogCapture log;
  EXPECT_EQ(-1, sec_ssl_generic_read_bio_callback(nullptr, nullptr, 0));
  // Made directly by OpenSSL from the same SSL_CTX, so the adapter has no connection registered
  // for it.
  SSL* stranger = SSL_new(ctx_->ctx);
  char buffer[4];
  EXPECT_EQ(-1, sec_ssl_generic_read_bio_callback(stranger, buffer, 4));
  EXPECT_EQ(-1, sec_ssl_generic_write_bio_callback(stranger, buffer, 4));
  SSL_free(stranger);

  ASSERT_EQ(0, sec_ssl_unregister(conn_));
  const int32_t r = sec_ssl_connect(conn_, 1);
  EXPECT_LE(r, 0);
  EXPECT_EQ(4095, sec_ssl_get_error(conn_, r));
  EXPECT_FALSE(BIO_should_retry(SSL_get_wbio(conn_->conn)));
  // No handshake ran earlier in this test, so zero proves the lookup failed before either client
  // function was called.
  EXPECT_EQ(0, server_.reads + server_.writes);
  bool logged = false;
  // Only the ends of the message are compared, leaving its middle free to vary.
  for (const std::string& t : log.texts("QelAgps")) {
    logged |= t.starts_with("sec_ssl_find_by_ssl(): ") && t.ends_with(" no found");
  }
  EXPECT_TRUE(logged) << log.dump();
  // Registered again so that TearDown frees the connection in its usual state.
  ASSERT_EQ(0, sec_ssl_register(conn_));
}

TEST_F(TransportTest, ContextWithoutFunctionsAfterTheConnectionWasMade) {
  ASSERT_EQ(1, drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); }));
  ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx_, nullptr, nullptr));
  const int32_t r = sec_ssl_write(conn_, "abc", 3);
  EXPECT_LE(r, 0);
  EXPECT_EQ(4095, sec_ssl_get_error(conn_, r));
  // The handshake is already complete, yet the call must report the absent functions by their own
  // code, where the write above gives only the general 4095.
  EXPECT_EQ(SEC_ERROR_SSL_NULL_CB, sec_ssl_do_handshake(conn_));
}

}  // namespace
}  // namespace tessra::test
