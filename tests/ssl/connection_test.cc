// SPDX-License-Identifier: Apache-2.0
// Connections against a real in-process OpenSSL server: handshakes at every pace and version,
// resumption through the adapter's cache, data, shutdown, error mapping and plaintext logging.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "qel_internal.h"
#include "qel_mem.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// Runs the adapter's client connections against one in-process server, with the test thread moving
// both sides: drive() repeats a client call and lets the server act in between. The fixture owns a
// client context and the connections made on it, and shares the adapter's global session cache,
// which make_context() and TearDown() empty. Most tests call connected() for a finished handshake,
// or connection() when the server, transport or pace must be set before the handshake starts.
// Later parts check the plaintext log through a sink that fills a global list, and the adapter's
// own server role over a pipe between two adapter contexts.
class ConnectionTest : public ::testing::Test {
 public:
  void SetUp() override { make_context(2); }
  void TearDown() override {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
    clear_cache();
  }
  // Can be called again in the middle of a test, as the case loops do. Connections go before the
  // context they were made from, and conns_ is emptied so that TearDown() does not free them
  // twice. The cache is cleared last, so the next handshake on the new context has no session to
  // offer.
  void make_context(int32_t tls_version, std::string_view identity = "localhost:443") {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    conns_.clear();
    sec_ssl_ctx_free(ctx_);
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), tls_version, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    server_.attach(ctx_, identity);
    ASSERT_NE(tessra::ssl::ssl_global_session_db, nullptr);
    clear_cache();
  }
  // Removes the head entry until none is left. The ASSERT also ends the loop: if a removal failed,
  // the same head would come up again without end. Without a database there is nothing to do.
  static void clear_cache() {
    ssl_session_db* db = tessra::ssl::ssl_global_session_db;
    while (db != nullptr && db->first != nullptr) {
      ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
    }
  }
  static ssl_session_db* cache() { return tessra::ssl::ssl_global_session_db; }

  // Starts no handshake, so a caller can still change the pace or the callbacks first. The fixture
  // frees what is returned; a test that frees it itself must take it out of conns_ beforehand. A
  // null result is passed on but not kept.
  sec_ssl_conn_rec* connection() {
    sec_ssl_conn_rec* c = sec_ssl_new(ctx_);
    if (c != nullptr) conns_.push_back(c);
    server_.begin();
    return c;
  }
  int32_t connect(sec_ssl_conn_rec* c, int32_t is_reuse = 1) {
    return drive(c, server_, [&] { return sec_ssl_connect(c, is_reuse); });
  }
  // connected returns a connection whose handshake finished.
  sec_ssl_conn_rec* connected() {
    sec_ssl_conn_rec* c = connection();
    EXPECT_EQ(1, connect(c));
    return c;
  }
  // read_all reads until `n` bytes arrived (or a failure).
  std::string read_all(sec_ssl_conn_rec* c, std::size_t n) {
    std::string out;
    // The buffer has room for 100 bytes more than asked, so surplus data from the server ends up
    // in the result and fails the caller's comparison instead of staying unnoticed. After a
    // failure the caller gets what had arrived until then.
    std::vector<char> buffer(n + 100);
    while (out.size() < n) {
      const int32_t r = drive(c, server_, [&] {
        return sec_ssl_read(c, buffer.data(), static_cast<int32_t>(buffer.size()));
      });
      if (r <= 0) break;
      out.append(buffer.data(), static_cast<std::size_t>(r));
    }
    return out;
  }

  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  std::vector<sec_ssl_conn_rec*> conns_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 and 26 have no common factor, so the letters run a, h, o, v, c and so on through the whole
  // alphabet before repeating. The period of 26 does not divide the sizes used for writes and log
  // chunks (10000 and 2040), so swapped or repeated pieces change the text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// ---- Handshakes and data at every pace and version ----

struct PaceCase {
  Pace pace;
  int version;
};

class PacedConnectionTest : public ConnectionTest,
                            public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PacedConnectionTest, HandshakeAndDataBothWays) {
  server_.pace = GetParam().pace;
  // Lowest and highest version are the same, so the handshake can end in just one version, which
  // the test then compares with SSL_version().
  server_.set_versions(GetParam().version, GetParam().version);
  sec_ssl_conn_rec* c = connection();
  int blocked = 0;
  ASSERT_EQ(1, drive(
                   c, server_, [&] { return sec_ssl_connect(c, 1); }, &blocked));
  EXPECT_EQ(GetParam().version, SSL_version(c->conn));
  EXPECT_EQ(1, sec_ssl_session_established(c));
  // Even at the free pace the client has to wait for the server's answer to its first message, so
  // a count of zero would mean that the would-block path was not taken.
  EXPECT_GT(blocked, 0);
  if (GetParam().pace != Pace::kFree) {
    // At the slower paces about every other transport read has to block. The 1 is slack for the
    // start and end of the sequence: with 21 reads, 21 / 2 - 1 asks for at least 9 would-blocks.
    EXPECT_GE(server_.would_blocks, server_.reads / 2 - 1);
  }

  // 40000 bytes go out as four writes of 10000, while the trickle's 3000 fit in one; the smaller
  // size keeps the number of tiny transport steps low. Each write must report its full length, so
  // a partial write fails the test.
  const std::string up = pattern(GetParam().pace == Pace::kTrickle ? 3000 : 40000);
  std::size_t sent = 0;
  while (sent < up.size()) {
    const auto n = static_cast<int32_t>(std::min<std::size_t>(up.size() - sent, 10000));
    const int32_t r = drive(c, server_, [&] { return sec_ssl_write(c, up.data() + sent, n); });
    ASSERT_EQ(n, r);
    sent += static_cast<std::size_t>(r);
  }
  // drive() returns as soon as the write succeeds, so the server may not have read the last bytes
  // yet. It needs this step before received() can be complete.
  server_.step();
  EXPECT_EQ(up, server_.received());

  const std::string down = pattern(GetParam().pace == Pace::kTrickle ? 2000 : 30000);
  server_.send(down);
  EXPECT_EQ(down, read_all(c, down.size()));
}

std::string pace_name(const ::testing::TestParamInfo<PaceCase>& p) {
  const char* pace = p.param.pace == Pace::kFree        ? "Free"
                     : p.param.pace == Pace::kAlternate ? "Alternate"
                                                        : "Trickle";
  // The low byte tells the versions apart: TLS1_VERSION is 0x0301 and gives 1, TLS1_2_VERSION is
  // 0x0303 and gives 3, so "Free_3" is TLS 1.2 at the free pace. gtest needs unique names made of
  // letters, digits and underscores.
  return std::string(pace) + "_" + std::to_string(p.param.version & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Paces, PacedConnectionTest,
                         ::testing::Values(PaceCase{Pace::kFree, TLS1_VERSION},
                                           PaceCase{Pace::kFree, TLS1_1_VERSION},
                                           PaceCase{Pace::kFree, TLS1_2_VERSION},
                                           PaceCase{Pace::kAlternate, TLS1_VERSION},
                                           PaceCase{Pace::kAlternate, TLS1_2_VERSION},
                                           PaceCase{Pace::kTrickle, TLS1_1_VERSION},
                                           PaceCase{Pace::kTrickle, TLS1_2_VERSION}),
                         pace_name);

// ---- Resumption through the adapter's cache ----

TEST_F(ConnectionTest, FullHandshakeStoresTheSessionUnderTheIdentity) {
  LogCapture log;
  sec_ssl_conn_rec* c = connected();
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  ASSERT_EQ(1u, cache()->count);
  EXPECT_EQ(std::string("localhost:443"),
            std::string(reinterpret_cast<char*>(cache()->first->key), cache()->first->key_len));
  EXPECT_TRUE(log.contains("QelAgps", 3, "-> ssl_add_session_entry(): ssl->resume = 2"));
  // "Cache new session: " and 16 lower-case hexadecimal byte pairs separated by ':'.
  auto is_session_trace = [](std::string_view t) {
    constexpr std::string_view kPrefix = "Cache new session: ";
    // The length is fixed: 16 pairs of digits with 15 colons between them make 16 * 3 - 1 = 47
    // characters after the prefix. In the loop below, indexes 2, 5, 8 and so on must hold the
    // colon.
    if (!t.starts_with(kPrefix) || t.size() != kPrefix.size() + 16 * 3 - 1) return false;
    t.remove_prefix(kPrefix.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char ch = t[i];
      const bool ok = i % 3 == 2 ? ch == ':' : (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
      if (!ok) return false;
    }
    return true;
  };
  bool found = false;
  for (const std::string& t : log.texts("AGPS_LIB_TRC")) found |= is_session_trace(t);
  EXPECT_TRUE(found) << log.dump();
}

TEST_F(ConnectionTest, SecondConnectionResumesAndLeavesTheCacheAlone) {
  sec_ssl_conn_rec* first = connected();
  (void)first;
  // Kept for comparing addresses: a resumed handshake must leave the very same session object in
  // the cache, not an equal copy or a newer one.
  SSL_SESSION* cached = cache()->first->session;
  LogCapture log;
  sec_ssl_conn_rec* second = connected();
  EXPECT_EQ(1, sec_ssl_session_reused(second));
  EXPECT_EQ(SEC_SSL_RESUME_OFFERED, second->resume);
  EXPECT_EQ(1u, cache()->count);
  EXPECT_EQ(cached, cache()->first->session);
  EXPECT_TRUE(log.contains("QelAgps", 3, "    -> sess != NULL: ssl->resume = 1"));
}

TEST_F(ConnectionTest, ConnectAgainAfterTheHandshakeStoresNothingMore) {
  sec_ssl_conn_rec* c = connected();
  ASSERT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  LogCapture log;
  // The handshake is already done, so this call succeeds at once. The resume state is still
  // "stored" from the first time, and must not lead to a second store or a second trace line.
  EXPECT_EQ(1, connect(c));
  EXPECT_EQ(1u, cache()->count);
  EXPECT_FALSE(log.contains("QelAgps", 3, "-> ssl_add_session_entry(): ssl->resume = 2"));
  // One entry only: the first invalidation finds it, the second finds nothing.
  EXPECT_EQ(0, sec_ssl_invalidate_session_entry(c));
  EXPECT_EQ(4115, sec_ssl_invalidate_session_entry(c));
}

// How the first connection ended decides whether its cached session still resumes: freeing a
// finished connection without a shutdown must not spoil it; a fatal alert must.
TEST_F(ConnectionTest, HowTheFirstConnectionEndedDecidesResumption) {
  struct Case {
    const char* name;
    // Gets the fixture as a ConnectionTest&, which works because its members are public; protected
    // ones could not be reached through a reference to the base class.
    std::function<void(ConnectionTest&, sec_ssl_conn_rec*)> end;
    int32_t reused;
  };
  const Case cases[] = {
      {"freed without shutdown", [](ConnectionTest&, sec_ssl_conn_rec*) {}, 1},
      {"only the server's close-notify read",
       [](ConnectionTest& t, sec_ssl_conn_rec* c) {
         t.server_.close();
         char b[8];
         EXPECT_EQ(0, sec_ssl_read(c, b, 8));
       },
       1},
      {"closed both ways",
       [](ConnectionTest& t, sec_ssl_conn_rec* c) {
         EXPECT_EQ(0, sec_ssl_shutdown(c));
         t.server_.step();
         t.server_.close();
         EXPECT_EQ(1, sec_ssl_shutdown(c));
       },
       1},
      {"ended by the server's fatal alert",
       [](ConnectionTest& t, sec_ssl_conn_rec* c) {
         // A record the server cannot decrypt: it answers with a fatal alert.
         const unsigned char junk[] = {23, 3,  3,  0,  32, 1,  2,  3,  4,  5,  6,  7,  8,
                                       9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
         // Calls the transport's write function directly, past the client's own record layer. The
         // client's OpenSSL state therefore knows nothing of these bytes, and the failure starts
         // on the server's side.
         ASSERT_EQ(static_cast<int32_t>(sizeof junk),
                   InProcessServer::client_write(junk, sizeof junk, 0, &t.server_));
         t.server_.step();
         char b[8];
         // The client learns of the alert when it reads, and it is this read that lets OpenSSL
         // mark the session as not resumable. Without it the connection would look like one that
         // was just freed.
         EXPECT_LE(sec_ssl_read(c, b, 8), 0);
         EXPECT_NE(0, SSL_get_shutdown(c->conn) & SSL_RECEIVED_SHUTDOWN);  // the alert came
       },
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new context with an empty cache for each case; otherwise a session stored by the case
    // before would be resumed and the first connection would store nothing.
    make_context(2);
    sec_ssl_conn_rec* first = connected();
    ASSERT_EQ(1u, cache()->count);
    k.end(*this, first);
    // The list holds just `first` here. It is emptied because the test frees that connection
    // itself, before the second one starts; left in the list, it would be freed again by the next
    // make_context().
    conns_.clear();
    sec_ssl_free(first);
    sec_ssl_conn_rec* second = connected();
    EXPECT_EQ(k.reused, sec_ssl_session_reused(second));
    // Either way one entry remains: a resumed session stays where it is, and after the fatal alert
    // the full handshake stores a new one.
    EXPECT_EQ(k.reused != 0 ? SEC_SSL_RESUME_OFFERED : SEC_SSL_RESUME_STORED, second->resume);
    EXPECT_EQ(1u, cache()->count);
  }
}

TEST_F(ConnectionTest, RefusedSessionIsReplacedByTheNewOne) {
  connected();
  SSL_SESSION* old_session = cache()->first->session;
  SSL_SESSION_up_ref(old_session);  // keep it alive to compare
  // The client still offers its cached session, but the server no longer accepts it and makes a
  // full handshake. The adapter has to notice that the offer failed and exchange the entry.
  server_.set_resumption(false);
  LogCapture log;
  sec_ssl_conn_rec* second = connected();
  EXPECT_EQ(0, sec_ssl_session_reused(second));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, second->resume);
  EXPECT_TRUE(log.contains("QelAgps", 3, "  -> ssl_rm_session_entry()"));
  ASSERT_EQ(1u, cache()->count);
  EXPECT_NE(old_session, cache()->first->session);
  SSL_SESSION_free(old_session);
}

TEST_F(ConnectionTest, NoReuseDropsTheEntryBeforeAFullHandshake) {
  connected();
  SSL_SESSION* old_session = cache()->first->session;
  // With this extra reference the old session's memory cannot be given to the new one. Without it
  // the new session might land at the same address, and the EXPECT_NE below would fail by chance.
  SSL_SESSION_up_ref(old_session);
  sec_ssl_conn_rec* c = connection();
  ASSERT_EQ(1, connect(c, 0));
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  ASSERT_EQ(1u, cache()->count);
  EXPECT_NE(old_session, cache()->first->session);
  SSL_SESSION_free(old_session);
}

TEST_F(ConnectionTest, WithoutIdentityTheCacheIsNeitherReadNorWritten) {
  make_context(2, "");
  LogCapture log;
  sec_ssl_conn_rec* c = connected();
  EXPECT_EQ(SEC_SSL_RESUME_NONE, c->resume);
  EXPECT_EQ(0u, cache()->count);
  // The lookup leaves this trace line when it runs, so its absence shows that the cache was not
  // read, while the count of 0 shows that nothing was written.
  EXPECT_FALSE(log.contains("QelAgps", 3, "  -> ssl_get_session_entry()"));
}

TEST_F(ConnectionTest, ConnectAfterWouldBlockDoesNotLookIntoTheCacheAgain) {
  connected();
  // Set after the first connection has filled the cache, so the slow pace applies to the resuming
  // handshake.
  server_.pace = Pace::kAlternate;
  LogCapture log;
  int blocked = 0;
  sec_ssl_conn_rec* c = connection();
  ASSERT_EQ(1, drive(
                   c, server_, [&] { return sec_ssl_connect(c, 1); }, &blocked));
  // More than one would-block means that sec_ssl_connect() was entered at least three times for
  // this handshake, yet the lookup below may appear once.
  EXPECT_GT(blocked, 1);
  EXPECT_EQ(1u, log.count("QelAgps", 3, "  -> ssl_get_session_entry()"));
  EXPECT_EQ(1, sec_ssl_session_reused(c));
}

TEST_F(ConnectionTest, ExpiredSessionGivesAFullHandshake) {
  connected();
  // Ages the entry by moving its time of storing back, instead of waiting. The stale session must
  // not be offered, and the new one takes its place, so the count stays at 1.
  cache()->first->stored_at -= 86401;
  sec_ssl_conn_rec* c = connected();
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  EXPECT_EQ(1u, cache()->count);
}

// ---- Results of sec_ssl_get_error in real situations ----

TEST_F(ConnectionTest, GetErrorMapsWhatHappened) {
  struct Case {
    const char* name;
    // The connection comes back through the reference, since some cases need a finished one and
    // others must change the server before connection() is called.
    std::function<int32_t(ConnectionTest&, sec_ssl_conn_rec*&)> run;  // returns the failed result
    int32_t code;
  };
  const Case cases[] = {
      {"success",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connected();
         return 1;
       },
       0},
      {"would block on read",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connected();
         char b[8];
         return sec_ssl_read(c, b, 8);
       },
       -4},
      {"would block on write",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connected();
         // Makes the transport refuse one write. The record stays pending in OpenSSL, which then
         // reports that it wants to write.
         t.server_.blocked_writes = 1;
         return sec_ssl_write(c, "x", 1);
       },
       -4},
      {"peer closed",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connected();
         t.server_.close();
         char b[8];
         return sec_ssl_read(c, b, 8);
       },
       4110},
      {"end of the stream",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connected();
         t.server_.end_of_stream = true;
         // This case and the next end the stream with a different transport result, 0 here and -9
         // there. Both must give 4095, and not the 4110 of an orderly close.
         t.server_.read_failure = 0;
         char b[8];
         return sec_ssl_read(c, b, 8);
       },
       4095},
      {"transport failure",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         c = t.connection();
         t.server_.end_of_stream = true;
         t.server_.read_failure = -9;
         return t.connect(c);
       },
       4095},
      {"protocol failure",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         t.server_.set_versions(TLS1_3_VERSION, TLS1_3_VERSION);
         c = t.connection();
         return t.connect(c);
       },
       4095},
      {"expired peer certificate",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         // Changed before connection() begins the server's side, because an OpenSSL connection
         // takes its certificate from the context when it is made.
         t.server_.use_certificate(TestPki::get().expired_cert, TestPki::get().server_key);
         c = t.connection();
         const int32_t r = t.connect(c);
         EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, SSL_get_verify_result(c->conn));
         return r;
       },
       4128},
      {"certificate request",
       [](ConnectionTest& t, sec_ssl_conn_rec*& c) {
         SSL_CTX_set_verify(t.server_.ctx(), SSL_VERIFY_PEER,
                            [](int, X509_STORE_CTX*) { return 1; });
         c = t.connection();
         return t.connect(c);
       },
       -256},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectionTest& t = *this;
    t.server_.end_of_stream = false;
    // Undoes what the two end-of-stream cases set; otherwise the handshakes of the cases after
    // them would fail in the transport.
    t.server_.read_failure = SEC_SSL_ERR_WOULD_BLOCK;
    sec_ssl_conn_rec* c = nullptr;
    const int32_t r = k.run(t, c);
    ASSERT_NE(c, nullptr);
    // Starts after the case has run, because drive() may ask for errors too. The lines found below
    // therefore come from the one call under test.
    LogCapture log;
    EXPECT_EQ(k.code, sec_ssl_get_error(c, r));
    EXPECT_TRUE(
        log.contains("AGPS_LIB_TRC", 2, "sec_ssl_get_error(ret=" + std::to_string(r) + ")"));
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2,
                             "SSL: sec_ssl_get_error(), return=" + std::to_string(k.code)));
    // Back to a plain server for the next case.
    SSL_CTX_set_verify(server_.ctx(), SSL_VERIFY_NONE, nullptr);
    server_.set_versions(TLS1_VERSION, TLS1_2_VERSION);
    server_.use_certificate(TestPki::get().server_cert, TestPki::get().server_key);
    // Also empties the cache, so the next case makes a full handshake. The expired certificate
    // needs that: a resumed TLS 1.2 handshake sends no certificate to check.
    make_context(2);
  }
}

TEST_F(ConnectionTest, DeclinedCertificateRequestCompletesTheHandshake) {
  // SSL_VERIFY_PEER alone asks for a client certificate but does not insist on one, which lets a
  // client that declines still finish. The callback accepts whatever is sent.
  SSL_CTX_set_verify(server_.ctx(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  sec_ssl_conn_rec* c = connection();
  const int32_t r = connect(c);
  ASSERT_EQ(-256, sec_ssl_get_error(c, r));
  EXPECT_EQ(1, sec_ssl_disable_client_auth(c));
  EXPECT_EQ(1u, c->client_auth_disabled);
  // Continues the same handshake on the same connection: the certificate request paused it and did
  // not break it.
  ASSERT_EQ(1, connect(c));
  server_.step();
  EXPECT_TRUE(server_.handshake_done());
  EXPECT_EQ(nullptr, SSL_get0_peer_certificate(server_.ssl()));
}

TEST_F(ConnectionTest, UnreadDataMustBeReadBeforeAnotherHandshakeStep) {
  sec_ssl_conn_rec* c = connected();
  server_.send("hello, unread world");
  char b[5];
  // Takes 5 of the 19 bytes, so 14 decrypted bytes stay waiting inside the connection. While they
  // do, the three handshake calls below must refuse instead of going on.
  ASSERT_EQ(5, drive(c, server_, [&] { return sec_ssl_read(c, b, 5); }));
  LogCapture log;
  EXPECT_EQ(SEC_ERROR_SSL_READ_REQUIRED, sec_ssl_connect(c, 1));
  EXPECT_TRUE(log.contains("QelAgps", 6, "sec_ssl_connect(): SEC_ERROR_SSL_READ_REQUIRED"));
  EXPECT_EQ(SEC_ERROR_SSL_READ_REQUIRED, sec_ssl_do_handshake(c));
  EXPECT_EQ(SEC_ERROR_SSL_READ_REQUIRED, sec_ssl_accept(c));
}

TEST_F(ConnectionTest, MissingTransportIsRefusedBeforeAnyHandshake) {
  sec_ssl_conn_rec* c = connection();
  // The read function stays in place and the write function alone is removed, which shows that one
  // missing function is enough for the refusal.
  ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx_, InProcessServer::client_read, nullptr));
  LogCapture log;
  EXPECT_EQ(SEC_ERROR_SSL_NULL_CB, sec_ssl_connect(c, 1));
  EXPECT_TRUE(log.contains("QelAgps", 6,
                           "sec_ssl_connect(): SEC_ERROR_SSL_NULL_CB(ssl->ctx->read_callback == "
                           "NULL || ssl->ctx->write_callback == NULL)"));
  EXPECT_EQ(SEC_ERROR_SSL_NULL_CB, sec_ssl_accept(c));
  EXPECT_EQ(SEC_ERROR_SSL_NULL_CB, sec_ssl_do_handshake(c));
  // Neither transport function ran during the refused calls, so the connection is untouched and
  // can still make its handshake below.
  EXPECT_EQ(0, server_.writes + server_.reads);
  // The transport is looked up at each call, so restoring it reaches this connection.
  server_.attach(ctx_);
  EXPECT_EQ(1, connect(c));
}

TEST_F(ConnectionTest, NullBufferSetsLastErrorThatAFailedShutdownShows) {
  sec_ssl_conn_rec* c = connection();
  EXPECT_EQ(-127, sec_ssl_read(c, nullptr, 10));
  EXPECT_EQ(1u, c->last_error);
  // Cleared so that the next check proves that the write sets the value itself and does not just
  // show what the read left.
  c->last_error = 0;
  EXPECT_EQ(-127, sec_ssl_write(c, nullptr, 10));
  EXPECT_EQ(1u, c->last_error);
  LogCapture log;
  EXPECT_EQ(-1, sec_ssl_shutdown(c));  // still before the handshake
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "SSL_shutdown() error: 0x1")) << log.dump();
}

TEST_F(ConnectionTest, ShutdownBothWays) {
  sec_ssl_conn_rec* c = connected();
  // 0 means that our close-notify went out but the server's has not come. The second call returns
  // 1 after the server has closed as well.
  EXPECT_EQ(0, sec_ssl_shutdown(c));
  server_.step();
  EXPECT_TRUE(server_.peer_closed());
  server_.close();
  EXPECT_EQ(1, sec_ssl_shutdown(c));
}

TEST_F(ConnectionTest, WantReadAndWantWrite) {
  sec_ssl_conn_rec* c = connected();
  char b[4];
  EXPECT_EQ(-4, sec_ssl_get_error(c, sec_ssl_read(c, b, 4)));
  EXPECT_EQ(1, sec_ssl_want_read(c));
  EXPECT_EQ(0, sec_ssl_want_write(c));
  server_.blocked_writes = 1;
  EXPECT_EQ(-4, sec_ssl_get_error(c, sec_ssl_write(c, "abcd", 4)));
  EXPECT_EQ(0, sec_ssl_want_read(c));
  EXPECT_EQ(1, sec_ssl_want_write(c));
  // The refusal was for a single write, so the retry goes through. It passes the same bytes and
  // length, as OpenSSL requires of a repeated write.
  EXPECT_EQ(4, sec_ssl_write(c, "abcd", 4));
}

TEST_F(ConnectionTest, RenegotiationRunsInTheNextHandshakeCall) {
  // OpenSSL 3 servers refuse client-initiated renegotiation unless allowed.
  SSL_CTX_set_options(server_.ctx(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  sec_ssl_conn_rec* c = connected();
  EXPECT_EQ(1, sec_ssl_renegotiate(c));
  // The request alone sends nothing: it stays pending until the handshake call below starts it.
  EXPECT_EQ(1, SSL_renegotiate_pending(c->conn));
  const int32_t r = drive(c, server_, [&] { return sec_ssl_do_handshake(c); });
  EXPECT_EQ(1, r) << sec_ssl_get_error(c, r) << " server " << server_.last_error() << " "
                  << ERR_error_string(ERR_peek_error(), nullptr);
  // The server takes part in the new handshake while it reads; our side completes it on read.
  server_.send("after");
  EXPECT_EQ("after", read_all(c, 5));
  EXPECT_EQ(0, SSL_renegotiate_pending(c->conn));
  EXPECT_EQ(1, sec_ssl_session_established(c));
}

// A write repeated after would-block may come from another buffer with the same bytes.
TEST_F(ConnectionTest, WriteRetriedFromAMovedBuffer) {
  const std::string data = pattern(3000);
  for (const bool moving_allowed : {true, false}) {
    SCOPED_TRACE(moving_allowed ? "adapter's mode" : "mode cleared");
    sec_ssl_conn_rec* c = connected();
    // The counter-check: without this mode OpenSSL compares the buffer's address with that of the
    // first attempt and rejects the retry. This shows that the success in the other round comes
    // from the mode.
    if (!moving_allowed) SSL_clear_mode(c->conn, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto first = std::make_unique<std::string>(data);
    server_.blocked_writes = 1;
    const int32_t r = sec_ssl_write(c, first->data(), static_cast<int32_t>(first->size()));
    ASSERT_LT(r, 0);
    ASSERT_EQ(-4, sec_ssl_get_error(c, r));
    // Allocated while the first buffer still exists, so the two addresses must differ. Releasing
    // the first one earlier could give the copy the same address, and the buffer would not have
    // moved.
    const auto second = std::make_unique<std::string>(*first);
    first.reset();
    const int32_t again = sec_ssl_write(c, second->data(), static_cast<int32_t>(second->size()));
    if (moving_allowed) {
      EXPECT_EQ(3000, again);
      server_.step();
      EXPECT_EQ(data, server_.received());
    } else {
      EXPECT_LT(again, 0);
      EXPECT_EQ(4095, sec_ssl_get_error(c, again));
    }
  }
}

// ---- Plaintext logging ----

struct Chunk {
  // The number fields of one logged message with a copy of its payload, so that the test can look
  // at them after the message has been released.
  uint32_t total, length, more;
  std::string bytes;
};
std::vector<Chunk> g_chunks;

void record_chunk(const ilm_rec* message) {
  Chunk chunk{};
  // The fields are copied out of the parameter block at byte offsets 4, 8 and 12, which agrees
  // with the length of 16 checked below. memcpy avoids any demand on alignment or type.
  std::memcpy(&chunk.total, reinterpret_cast<const uint8_t*>(message->para) + 4, 4);
  std::memcpy(&chunk.length, reinterpret_cast<const uint8_t*>(message->para) + 8, 4);
  std::memcpy(&chunk.more, reinterpret_cast<const uint8_t*>(message->para) + 12, 4);
  uint16_t pdu = 0;
  const void* payload = qel_get_pdu_ptr(message->buff, &pdu);
  chunk.bytes.assign(static_cast<const char*>(payload), pdu);
  EXPECT_EQ(16, message->para->para_length);
  EXPECT_EQ(0u, message->msg_id);
  g_chunks.push_back(chunk);
}

TEST_F(ConnectionTest, PlaintextIsLoggedInChunksAndReleased) {
  sec_ssl_conn_rec* c = connected();
  qel_agps_debug_mem_init();
  // The baseline is taken before any message exists; the comparison at the end finds a message or
  // buffer that was not released.
  const int32_t blocks_before = tessra::qel::mem_rec_cnt;
  tessra::ssl::set_plaintext_sink(record_chunk);
  g_chunks.clear();

  // Off: nothing is built.
  server_.send("quiet");
  EXPECT_EQ("quiet", read_all(c, 5));
  EXPECT_TRUE(g_chunks.empty());

  sec_ssl_log_plaintext(1);
  const std::string down = pattern(5000);
  server_.send(down);
  // Larger than the 5000 bytes sent, which also fit in one TLS record, so a single read returns
  // them together and is logged as one transfer.
  std::vector<char> buffer(8000);
  ASSERT_EQ(5000, drive(c, server_, [&] {
              return sec_ssl_read(c, buffer.data(), static_cast<int32_t>(buffer.size()));
            }));
  ASSERT_EQ(3u, g_chunks.size());
  // 5000 bytes split into 2040 + 2040 + 920. Every chunk carries the total of 5000, and `more` is
  // 1 until the last one.
  const uint32_t lengths[] = {2040, 2040, 920};
  const uint32_t more[] = {1, 1, 0};
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(5000u, g_chunks[i].total);
    EXPECT_EQ(lengths[i], g_chunks[i].length);
    EXPECT_EQ(more[i], g_chunks[i].more);
    EXPECT_EQ(lengths[i], g_chunks[i].bytes.size());
    joined += g_chunks[i].bytes;
  }
  EXPECT_EQ(down, joined);

  g_chunks.clear();
  // One byte over a full chunk, the smallest size that needs a second one: 2040 bytes with `more`
  // set, then 1 byte with `more` at 0.
  const std::string up = pattern(2041);
  ASSERT_EQ(2041, drive(c, server_, [&] { return sec_ssl_write(c, up.data(), 2041); }));
  ASSERT_EQ(2u, g_chunks.size());
  EXPECT_EQ(2040u, g_chunks[0].length);
  EXPECT_EQ(1u, g_chunks[1].length);
  EXPECT_EQ(0u, g_chunks[1].more);

  // The switch and the sink are global to the adapter and would outlast this test, so both are put
  // back.
  sec_ssl_log_plaintext(0);
  tessra::ssl::set_plaintext_sink(nullptr);
  // Every message went back to the allocator.
  EXPECT_EQ(blocks_before, tessra::qel::mem_rec_cnt);
  qel_agps_debug_mem_deinit();
}

}  // namespace
}  // namespace tessra::test

namespace tessra::test {
namespace {

// ---- Server-side handshakes of the adapter, against the adapter's client ----

class ServerSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    server_ = sec_ssl_ctx_new(sec_sslv23_server_method(), 2, 0);
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(server_, nullptr);
    trust_ca(client_, TestPki::get().ca_cert);
    use_cert_and_key(server_->ctx, TestPki::get().server_cert, TestPki::get().server_key);
    // The pipe is attached to the contexts before the connections are made, and joins the two
    // sides without the in-process server.
    pipe_.attach(client_, server_);
    cc_ = sec_ssl_new(client_);
    sc_ = sec_ssl_new(server_);
  }
  void TearDown() override {
    sec_ssl_free(cc_);
    sec_ssl_free(sc_);
    sec_ssl_ctx_free(client_);
    sec_ssl_ctx_free(server_);
  }
  AdapterPipe pipe_;
  sec_ssl_ctx_rec* client_ = nullptr;
  sec_ssl_ctx_rec* server_ = nullptr;
  sec_ssl_conn_rec* cc_ = nullptr;
  sec_ssl_conn_rec* sc_ = nullptr;
};

TEST_F(ServerSideTest, AcceptThenDataBothWays) {
  LogCapture log;
  ASSERT_TRUE(handshake_pair(cc_, sc_));
  // The server is called before the client's first message is complete, so SSL_accept() returns -1
  // at least once. The trace prints that as an unsigned 32-bit value, 0xffffffff.
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "SSL_accept() error: 0xffffffff")) << log.dump();
  EXPECT_EQ(1, sec_ssl_session_established(sc_));
  EXPECT_EQ(1, sec_ssl_do_handshake(sc_));
  EXPECT_EQ(5, sec_ssl_write(cc_, "hello", 5));
  char buffer[16];
  EXPECT_EQ(5, sec_ssl_read(sc_, buffer, sizeof buffer));
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
  EXPECT_EQ(2, sec_ssl_write(sc_, "ok", 2));
  EXPECT_EQ(2, sec_ssl_read(cc_, buffer, sizeof buffer));
}

TEST_F(ServerSideTest, DoHandshakeDrivesTheServerToo) {
  // sec_ssl_do_handshake() does not name a side, unlike connect and accept, so the role is set
  // here before the first call.
  SSL_set_accept_state(sc_->conn);
  bool client_done = false, server_done = false;
  // Both sides take turns in one thread, and the limit of 100 rounds turns a handshake that gets
  // stuck into a failure instead of a hang.
  for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
    if (!client_done) client_done = sec_ssl_connect(cc_, 1) == 1;
    if (!server_done) {
      const int32_t r = sec_ssl_do_handshake(sc_);
      server_done = r == 1;
      if (!server_done) {
        ASSERT_EQ(-4, sec_ssl_get_error(sc_, r));
      }
    }
  }
  EXPECT_TRUE(client_done && server_done);
}

// An error kind that the table does not know: -4105 for a negative result, 4095 otherwise.
TEST_F(ServerSideTest, UnknownErrorKind) {
  // The callback keeps asking to be called again, so the server stops at the client's first
  // message with SSL_ERROR_WANT_CLIENT_HELLO_CB, which has the value 11 seen in the trace below.
  SSL_CTX_set_client_hello_cb(
      server_->ctx, [](SSL*, int*, void*) { return SSL_CLIENT_HELLO_RETRY; }, nullptr);
  // The client goes first because the callback runs only once its hello is in the pipe.
  EXPECT_LT(sec_ssl_connect(cc_, 1), 0);
  const int32_t r = sec_ssl_accept(sc_);
  ASSERT_LT(r, 0);
  ASSERT_EQ(SSL_ERROR_WANT_CLIENT_HELLO_CB, SSL_get_error(sc_->conn, r));
  LogCapture log;
  EXPECT_EQ(SEC_SSL_ERR_UNKNOWN_KIND, sec_ssl_get_error(sc_, r));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "SSL: SSL_get_error(), return=11"));
  // The connection's state has not changed since the call above; just the result passed in
  // differs, and it alone selects the other code.
  EXPECT_EQ(SEC_SSL_ERR_OPENSSL, sec_ssl_get_error(sc_, 0));
}

}  // namespace
}  // namespace tessra::test
