// SPDX-License-Identifier: Apache-2.0
// Against `openssl s_server` on loopback, through transport callbacks over a real socket: a full
// handshake with a declined certificate request, data both ways, and a second connection resumed
// from the adapter's cache.
#include <openssl/ssl.h>

#include <string>

#include <gtest/gtest.h>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

class SServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki& pki = TestPki::get();
    // -rev sends every line back reversed; -verify 1 asks every client for a certificate.
    server_ = std::make_unique<SServer>(std::vector<std::string>{
        "-cert", pki.server_cert, "-key", pki.server_key, "-rev", "-verify", "1", "-tls1_2"});
    ASSERT_TRUE(server_->ready());
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, pki.ca_cert);
    ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx_, SocketTransport::read, SocketTransport::write));
    const std::string identity = "127.0.0.1:" + std::to_string(server_->port());
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(
                     ctx_, 0, 0, 0, static_cast<uint32_t>(identity.size()),
                     reinterpret_cast<const uint8_t*>(identity.data()), &transport_, nullptr));
  }
  void TearDown() override {
    sec_ssl_ctx_free(ctx_);
    server_.reset();
  }

  // exchange sends one line and returns what comes back up to its newline.
  std::string exchange(sec_ssl_conn_rec* c, const std::string& line) {
    return echo_line(c, transport_, line);
  }

  std::unique_ptr<SServer> server_;
  SocketTransport transport_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
};

TEST_F(SServerTest, FullHandshakeThenResumedFromTheCache) {
  ssl_session_db* db = tessra::ssl::ssl_global_session_db;
  ASSERT_NE(db, nullptr);

  transport_.fd = connect_loopback(server_->port());
  ASSERT_GE(transport_.fd, 0);
  sec_ssl_conn_rec* first = sec_ssl_new(ctx_);
  ASSERT_NE(first, nullptr);
  int32_t r = drive_socket(first, transport_, [&] { return sec_ssl_connect(first, 1); });
  ASSERT_EQ(-256, sec_ssl_get_error(first, r));  // the certificate request suspended it
  ASSERT_EQ(1, sec_ssl_disable_client_auth(first));
  ASSERT_EQ(1, drive_socket(first, transport_, [&] { return sec_ssl_connect(first, 1); }));
  EXPECT_EQ(0, sec_ssl_session_reused(first));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, first->resume);
  EXPECT_EQ(TLS1_2_VERSION, SSL_version(first->conn));
  EXPECT_EQ(1u, db->count);
  EXPECT_EQ("assert olleh\n", exchange(first, "hello tressa\n"));
  EXPECT_EQ(0, sec_ssl_shutdown(first));
  sec_ssl_free(first);
  close(transport_.fd);

  transport_.fd = connect_loopback(server_->port());
  ASSERT_GE(transport_.fd, 0);
  sec_ssl_conn_rec* second = sec_ssl_new(ctx_);
  r = drive_socket(second, transport_, [&] { return sec_ssl_connect(second, 1); });
  ASSERT_EQ(1, r) << sec_ssl_get_error(second, r);  // no request in a resumed handshake
  EXPECT_EQ(1, sec_ssl_session_reused(second));
  EXPECT_EQ(SEC_SSL_RESUME_OFFERED, second->resume);
  EXPECT_EQ(1u, db->count);
  const std::string long_line = std::string(3000, 'x') + "yz\n";
  EXPECT_EQ("zy" + std::string(3000, 'x') + "\n", exchange(second, long_line));
  sec_ssl_free(second);
}

}  // namespace
}  // namespace tessra::test
