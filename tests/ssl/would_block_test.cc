// SPDX-License-Identifier: Apache-2.0
// Every operation that reads or writes keeps its contract while the transport would block: on
// every other call (Pace::kAlternate) or passing one byte per call between would-blocks in both
// directions (Pace::kTrickle), against the in-process server. The bytes on the wire are checked:
// sec_ssl_shutdown says 0 (its close-notify sent) only once the whole alert went to the write
// callback, and 1 once the peer's came too.
#include <android/log.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// One TLS record as it crossed the wire: content type, its length and whether all of it did.
struct Record {
  int type;
  std::size_t length;
  bool complete;
};

constexpr int kAlertRecord = 21;

std::vector<Record> records(std::string_view wire) {
  std::vector<Record> out;
  for (std::size_t at = 0; at < wire.size();) {
    if (wire.size() - at < 5) {
      out.push_back({static_cast<unsigned char>(wire[at]), 0, false});
      break;
    }
    const std::size_t length =
        (static_cast<unsigned char>(wire[at + 3]) << 8) | static_cast<unsigned char>(wire[at + 4]);
    const bool complete = wire.size() - at - 5 >= length;
    out.push_back({static_cast<unsigned char>(wire[at]), length, complete});
    at += 5 + length;
  }
  return out;
}

// The client's own close-notify on the wire since `from`: exactly one record, a whole alert.
::testing::AssertionResult one_whole_alert(const InProcessServer& server, std::size_t from) {
  const std::vector<Record> sent = records(std::string_view(server.client_wire()).substr(from));
  if (sent.size() == 1 && sent[0].type == kAlertRecord && sent[0].complete) {
    return ::testing::AssertionSuccess();
  }
  std::string text = std::to_string(sent.size()) + " records:";
  for (const Record& r : sent) {
    text += " type " + std::to_string(r.type) + (r.complete ? " whole" : " cut");
  }
  return ::testing::AssertionFailure() << text;
}

// Drops the library's log lines while it lives: a megabyte one byte at a time makes a million
// would-block results, each traced.
class QuietLog {
 public:
  QuietLog() {
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
  }
  ~QuietLog() { __android_log_set_logger(__android_log_stderr_logger); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

class WouldBlock : public ::testing::TestWithParam<Pace> {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    server_.attach(ctx_);
    server_.pace = GetParam();
    conn_ = open();
  }
  void TearDown() override {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
    ssl_session_db* db = ssl::ssl_global_session_db;
    while (db != nullptr && db->first != nullptr) {
      ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
    }
  }

  sec_ssl_conn_rec* open() {
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    EXPECT_NE(conn, nullptr);
    conns_.push_back(conn);
    server_.begin();
    return conn;
  }

  // A failed result under this transport may only be a would-block.
  void expect_would_block(sec_ssl_conn_rec* conn, int32_t r) {
    ASSERT_EQ(r, -1);
    ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WOULD_BLOCK);
  }

  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  sec_ssl_conn_rec* conn_ = nullptr;
  std::vector<sec_ssl_conn_rec*> conns_;
};

TEST_P(WouldBlock, ShutdownStartedByTheClient) {
  ASSERT_EQ(drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 0); }), 1);
  const std::size_t from = server_.client_wire().size();
  int blocked = 0;
  int32_t r = -1;
  while ((r = sec_ssl_shutdown(conn_)) != 0) {
    ASSERT_NE(r, 1);
    expect_would_block(conn_, r);
    ASSERT_FALSE(one_whole_alert(server_, from)) << "the alert went out, and -1 was returned";
    ASSERT_LT(++blocked, 1000);
    server_.step();
  }
  EXPECT_GT(blocked, 0);
  EXPECT_TRUE(one_whole_alert(server_, from));
  server_.step();
  EXPECT_TRUE(server_.peer_closed());

  // Then the server's close-notify, one byte at a time: -1 until it is all there, then 1.
  server_.close();
  blocked = 0;
  while ((r = sec_ssl_shutdown(conn_)) != 1) {
    expect_would_block(conn_, r);
    ASSERT_LT(++blocked, 1000);
    server_.step();
  }
  EXPECT_EQ(SSL_get_shutdown(conn_->conn), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  EXPECT_TRUE(one_whole_alert(server_, from));  // nothing more was sent
  EXPECT_EQ(sec_ssl_shutdown(conn_), 1);
}

TEST_P(WouldBlock, ShutdownStartedByTheServer) {
  ASSERT_EQ(drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 0); }), 1);
  server_.send("last words");
  server_.close();
  std::string got;
  char buffer[64];
  int32_t r = 0;
  for (int round = 0; round < 10000; ++round) {
    r = sec_ssl_read(conn_, buffer, sizeof buffer);
    if (r > 0) {
      got.append(buffer, static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) break;
    expect_would_block(conn_, r);
    server_.step();
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(sec_ssl_get_error(conn_, r), SEC_SSL_ERR_CLOSED);
  EXPECT_EQ(got, "last words");

  // The peer's alert came first: the answer goes from -1 straight to 1 once ours is out, never 0.
  const std::size_t from = server_.client_wire().size();
  int blocked = 0;
  while ((r = sec_ssl_shutdown(conn_)) != 1) {
    ASSERT_NE(r, 0) << "0 without the peer's alert";
    expect_would_block(conn_, r);
    ASSERT_FALSE(one_whole_alert(server_, from));
    ASSERT_LT(++blocked, 1000);
    server_.step();
  }
  EXPECT_GT(blocked, 0);
  EXPECT_TRUE(one_whole_alert(server_, from));
  server_.step();
  EXPECT_TRUE(server_.peer_closed());
}

TEST_P(WouldBlock, AMegabyteWrittenWholeAndReadBack) {
  ASSERT_EQ(drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 0); }), 1);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  for (const int32_t limit : {0, 1000}) {
    SCOPED_TRACE(limit);
    server_.write_limit = limit;  // the transport takes at most this much per call
    server_.clear_received();
    int32_t r = 0;
    {
      const QuietLog quiet;
      for (int round = 0; round < 4000000; ++round) {
        r = sec_ssl_write(conn_, data.data(), static_cast<int32_t>(data.size()));
        if (r > 0) break;
        expect_would_block(conn_, r);
        server_.step();
      }
    }
    // All of it in one answer: no partial write without OpenSSL's partial-write mode.
    EXPECT_EQ(r, static_cast<int32_t>(data.size()));
    server_.step();
    EXPECT_EQ(server_.received().size(), data.size());
    EXPECT_TRUE(server_.received() == data);
  }

  // And a megabyte the other way, in reads of 1000 bytes.
  server_.write_limit = 0;
  for (std::size_t at = 0; at < data.size(); at += 16384) {
    server_.send(std::string_view(data).substr(at, 16384));
  }
  std::string got;
  char buffer[1000];
  {
    const QuietLog quiet;
    for (int round = 0; round < 4000000 && got.size() < data.size(); ++round) {
      const int32_t r = sec_ssl_read(conn_, buffer, sizeof buffer);
      if (r > 0) {
        got.append(buffer, static_cast<std::size_t>(r));
        continue;
      }
      expect_would_block(conn_, r);
      server_.step();
    }
  }
  EXPECT_TRUE(got == data);
}

TEST_P(WouldBlock, HandshakesWithResumptionAndRenegotiation) {
  ASSERT_EQ(drive(conn_, server_, [&] { return sec_ssl_connect(conn_, 1); }), 1);
  EXPECT_EQ(conn_->resume, SEC_SSL_RESUME_STORED);
  EXPECT_GT(server_.would_blocks, 0);

  // A renegotiation the client asks for (OpenSSL 3 servers refuse it unless told otherwise) runs
  // through the same would-blocks.
  SSL_set_options(server_.ssl(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  ASSERT_EQ(sec_ssl_renegotiate(conn_), 1);
  ASSERT_EQ(drive(conn_, server_, [&] { return sec_ssl_do_handshake(conn_); }), 1);
  server_.step();
  EXPECT_EQ(SSL_num_renegotiations(conn_->conn), 1);
  EXPECT_EQ(drive(conn_, server_, [&] { return sec_ssl_write(conn_, "after", 5); }), 5);
  server_.step();
  EXPECT_EQ(server_.received(), "after");
  int32_t r = 0;
  while ((r = sec_ssl_shutdown(conn_)) == -1) {
    expect_would_block(conn_, r);
    server_.step();
  }
  EXPECT_EQ(r, 0);

  // The next connection to the same peer resumes the cached session.
  sec_ssl_conn_rec* again = open();
  ASSERT_EQ(drive(again, server_, [&] { return sec_ssl_connect(again, 1); }), 1);
  EXPECT_EQ(sec_ssl_session_reused(again), 1);
  EXPECT_EQ(again->resume, SEC_SSL_RESUME_OFFERED);
  EXPECT_EQ(drive(again, server_, [&] { return sec_ssl_write(again, "resumed", 7); }), 7);
  server_.step();
  EXPECT_EQ(server_.received(), "resumed");
}

INSTANTIATE_TEST_SUITE_P(Paces, WouldBlock, ::testing::Values(Pace::kAlternate, Pace::kTrickle),
                         [](const ::testing::TestParamInfo<Pace>& param) {
                           return std::string(param.param == Pace::kTrickle ? "trickle"
                                                                            : "alternate");
                         });

}  // namespace
}  // namespace tessra::test
