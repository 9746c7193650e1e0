// Connections against a real in-process OpenSSL server: handshakes, resumption through the
// adapter's cache, data, shutdown, error mapping and plaintext logging.
#include <openssl/ssl.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    server_.attach(ctx_);
    ASSERT_NE(tessra::ssl::ssl_global_session_db, nullptr);
    clear_cache();
  }
  void TearDown() override {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
    clear_cache();
  }
  static void clear_cache() {
    ssl_session_db* db = tessra::ssl::ssl_global_session_db;
    while (db != nullptr && db->first != nullptr) {
      ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
    }
  }
  sec_ssl_conn_rec* connection() {
    sec_ssl_conn_rec* c = sec_ssl_new(ctx_);
    if (c != nullptr) conns_.push_back(c);
    server_.begin();
    return c;
  }
  void release(sec_ssl_conn_rec* c) {
    std::erase(conns_, c);
    sec_ssl_free(c);
  }
  int32_t connect(sec_ssl_conn_rec* c, int32_t is_reuse = 1) {
    return drive(c, server_, [&] { return sec_ssl_connect(c, is_reuse); });
  }

  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  std::vector<sec_ssl_conn_rec*> conns_;
};

TEST_F(ConnectionTest, FullHandshakeStoresTheSessionUnderTheIdentity) {
  LogCapture log;
  sec_ssl_conn_rec* c = connection();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ(1, sec_ssl_session_established(c));
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  ssl_session_db* db = tessra::ssl::ssl_global_session_db;
  ASSERT_EQ(1u, db->count);
  EXPECT_EQ(std::string("localhost:443"),
            std::string(reinterpret_cast<char*>(db->first->key), db->first->key_len));
  EXPECT_TRUE(log.contains("QelAgps", 3, "-> ssl_add_session_entry(): ssl->resume = 2"));
}

}  // namespace
}  // namespace tessra::test
