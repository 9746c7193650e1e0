// SPDX-License-Identifier: Apache-2.0
// TLS 1.3 on request (sec_ssl_ctx_set_tls13) against the in-process OpenSSL server: the versions
// it adds to each policy, the one-use tickets of the session cache (stored when they arrive,
// taken out when offered, bounded, dropped when past their lifetime), the designed queries on a
// TLS 1.3 connection, a certificate request, a KeyUpdate, close-notify both ways, and the slow
// transports. The server records the ticket identity every ClientHello offers.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

using tessra::ssl::Owned;

constexpr char kIdentity[] = "localhost:443";

const uint8_t* id_bytes(const char* id) { return reinterpret_cast<const uint8_t*>(id); }
uint32_t id_len(const char* id) { return static_cast<uint32_t>(std::strlen(id)); }

uint32_t tickets(const char* id = kIdentity) {
  return tessra::ssl::ticket_count(ssl_global_session_db, id_bytes(id), id_len(id));
}

// The cache's clock, moved by the tests.
std::atomic<int32_t> g_clock_offset{0};
int32_t offset_clock() { return static_cast<int32_t>(std::time(nullptr)) + g_clock_offset.load(); }

// PskRecorder collects, per ClientHello the server reads, the ticket identities of its
// pre_shared_key extension (RFC 8446 4.2.11), as the server sees them.
struct PskRecorder {
  std::vector<std::vector<std::string>> hellos;

  static int on_hello(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<PskRecorder*>(arg);
    std::vector<std::string> identities;
    const unsigned char* ext = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1 && len >= 2) {
      const size_t list = (static_cast<size_t>(ext[0]) << 8) | ext[1];
      size_t at = 2;
      while (at + 2 <= 2 + list && at + 2 <= len) {
        const size_t n = (static_cast<size_t>(ext[at]) << 8) | ext[at + 1];
        if (at + 2 + n + 4 > len) break;
        identities.emplace_back(reinterpret_cast<const char*>(ext + at + 2), n);
        at += 2 + n + 4;  // the identity and its obfuscated age
      }
    }
    self->hellos.push_back(identities);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  void attach(InProcessServer& server) {
    SSL_CTX_set_client_hello_cb(server.ctx(), on_hello, this);
  }
};

// The library sets OpenSSL up before the test's server is made: OpenSSL left to start itself
// would read the machine's configuration file, whose settings (groups among them) every context
// of the process would then have. The library reads none.
struct LibraryFirst {
  LibraryFirst() { EXPECT_TRUE(tessra::ssl::ensure_global_init()); }
};

class Tls13 : public ::testing::Test, private LibraryFirst {
 protected:
  void SetUp() override {
    previous_clock_ = tessra::ssl::set_session_clock(offset_clock);
    g_clock_offset = 0;
    server_.set_versions(TLS1_VERSION, TLS1_3_VERSION);
    ctx_.reset(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_.get(), TestPki::get().ca_cert);
    server_.attach(ctx_.get(), kIdentity);
    ASSERT_EQ(0, sec_ssl_ctx_set_tls13(ctx_.get(), 1));
  }
  void TearDown() override {
    conns_.clear();
    ctx_.reset();
    plain_.reset();
    ssl_session_db* db = ssl_global_session_db;
    while (db != nullptr && db->first != nullptr) {
      ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
    }
    if (db != nullptr) (void)tessra::ssl::drop_all_tickets(db);
    tessra::ssl::set_session_clock(previous_clock_);
  }

  // open makes a connection of the context and a new server connection.
  sec_ssl_conn_rec* open(InProcessServer& server) {
    conns_.emplace_back(sec_ssl_new(ctx_.get()));
    EXPECT_NE(conns_.back(), nullptr);
    EXPECT_TRUE(server.begin());
    return conns_.back().get();
  }
  sec_ssl_conn_rec* open() { return open(server_); }

  // open_without_tls13 makes plain_, a context of the same peer without TLS 1.3, and a connection
  // of it with a new server connection.
  sec_ssl_conn_rec* open_without_tls13() {
    plain_.reset(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    EXPECT_NE(plain_, nullptr);
    trust_ca(plain_.get(), TestPki::get().ca_cert);
    server_.attach(plain_.get(), kIdentity);
    conns_.emplace_back(sec_ssl_new(plain_.get()));
    EXPECT_NE(conns_.back(), nullptr);
    EXPECT_TRUE(server_.begin());
    return conns_.back().get();
  }

  int32_t connect(sec_ssl_conn_rec* c, InProcessServer& server, int32_t is_reuse = 1) {
    return drive(c, server, [&] { return sec_ssl_connect(c, is_reuse); });
  }
  int32_t connect(sec_ssl_conn_rec* c, int32_t is_reuse = 1) {
    return connect(c, server_, is_reuse);
  }

  // exchange: the client sends "ping", the server answers `answer`; the client reads it whole,
  // and so the tickets the server sent after its handshake. Returns what the client read.
  std::string exchange(sec_ssl_conn_rec* c, InProcessServer& server,
                       const std::string& answer = "pong") {
    EXPECT_EQ(4, drive(c, server, [&] { return sec_ssl_write(c, "ping", 4); }));
    server.step();
    EXPECT_EQ("ping", server.received());
    server.clear_received();
    server.send(answer);
    std::string got;
    char buffer[256];
    while (got.size() < answer.size()) {
      const int32_t n = drive(c, server, [&] { return sec_ssl_read(c, buffer, sizeof buffer); });
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string exchange(sec_ssl_conn_rec* c) { return exchange(c, server_); }

  // full_then_tickets makes one full TLS 1.3 handshake (no reuse: the peer's tickets go) and
  // reads its tickets.
  sec_ssl_conn_rec* full_then_tickets() {
    sec_ssl_conn_rec* c = open();
    EXPECT_EQ(1, connect(c, 0));
    EXPECT_EQ(0, sec_ssl_session_reused(c));
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
    EXPECT_EQ("pong", exchange(c));
    return c;
  }

  InProcessServer server_;
  Ctx ctx_;
  Ctx plain_;
  std::vector<Conn> conns_;
  tessra::ssl::SessionClock previous_clock_ = nullptr;
};

// ---- The switch ----

TEST(Tls13Switch, EntryChecksAndResults) {
  LogCapture log;
  EXPECT_EQ(SEC_ERROR_NULL_PTR, sec_ssl_ctx_set_tls13(nullptr, 1));
  EXPECT_TRUE(log.contains_text("AGPS_LIB_TRC", "NULL pointer to sec_ssl_ctx_set_tls13()"))
      << log.dump();
  sec_ssl_ctx_rec empty{};
  EXPECT_EQ(SEC_SSL_ERR_NO_OBJECT, sec_ssl_ctx_set_tls13(&empty, 1));
  EXPECT_TRUE(log.contains_text("AGPS_LIB_TRC", "NULL ctx->ctx in sec_ssl_ctx_set_tls13()"))
      << log.dump();

  // A method of TLS 1.0 alone cannot take TLS 1.3; turning it off changes nothing either.
  Ctx tls10(sec_ssl_ctx_new(sec_tlsv1_client_method(), 2, 0));
  ASSERT_NE(tls10, nullptr);
  EXPECT_EQ(SEC_SSL_ERR_INVALID_PARAM, sec_ssl_ctx_set_tls13(tls10.get(), 1));
  EXPECT_EQ(SEC_SSL_OK, sec_ssl_ctx_set_tls13(tls10.get(), 0));
  EXPECT_NE(TLS1_3_VERSION, SSL_CTX_get_max_proto_version(tls10->ctx));

  for (const int32_t policy : {0, 1, 2, 3, -1}) {
    SCOPED_TRACE(policy);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), policy, 0));
    ASSERT_NE(ctx, nullptr);
    const long min = SSL_CTX_get_min_proto_version(ctx->ctx);
    const long max = SSL_CTX_get_max_proto_version(ctx->ctx);
    const uint64_t options = SSL_CTX_get_options(ctx->ctx);
    EXPECT_EQ(SEC_SSL_OK, sec_ssl_ctx_set_tls13(ctx.get(), 7));
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_max_proto_version(ctx->ctx));
    EXPECT_EQ(min, SSL_CTX_get_min_proto_version(ctx->ctx));
    EXPECT_EQ(0u, SSL_CTX_get_options(ctx->ctx) & SSL_OP_NO_TLSv1_3);
    // Off again: the policy as sec_ssl_ctx_new made it.
    EXPECT_EQ(SEC_SSL_OK, sec_ssl_ctx_set_tls13(ctx.get(), 0));
    EXPECT_EQ(max, SSL_CTX_get_max_proto_version(ctx->ctx));
    EXPECT_EQ(options, SSL_CTX_get_options(ctx->ctx));
  }
}

// What each policy negotiates against servers of several ranges, with and without TLS 1.3. A
// refused version fails with 4095 and a verify result of X509_V_OK.
TEST(Tls13Switch, VersionsOnTopOfEachPolicy) {
  struct Case {
    int32_t policy;
    bool tls13;
    int server_min, server_max;
    int expected;  // the negotiated version, 0: refused
  };
  const Case cases[] = {
      {0, false, TLS1_3_VERSION, TLS1_3_VERSION, 0},
      {1, false, TLS1_3_VERSION, TLS1_3_VERSION, 0},
      {2, false, TLS1_3_VERSION, TLS1_3_VERSION, 0},
      {3, false, TLS1_3_VERSION, TLS1_3_VERSION, 0},
      {2, false, TLS1_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
      {2, true, TLS1_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {2, true, TLS1_VERSION, TLS1_1_VERSION, TLS1_1_VERSION},
      {0, true, TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {0, true, TLS1_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {0, true, TLS1_1_VERSION, TLS1_1_VERSION, 0},
      {0, true, TLS1_VERSION, TLS1_VERSION, TLS1_VERSION},
      {1, true, TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
      {1, true, TLS1_VERSION, TLS1_2_VERSION, 0},
      {1, true, TLS1_VERSION, TLS1_1_VERSION, TLS1_1_VERSION},
      {-1, true, TLS1_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "policy " << c.policy << (c.tls13 ? " +1.3" : "") << " server " << std::hex
                 << c.server_min << "-" << c.server_max);
    InProcessServer server;
    server.set_versions(c.server_min, c.server_max);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), c.policy, 0));
    ASSERT_NE(ctx, nullptr);
    trust_ca(ctx.get(), TestPki::get().ca_cert);
    server.attach(ctx.get(), "");
    if (c.tls13) {
      ASSERT_EQ(0, sec_ssl_ctx_set_tls13(ctx.get(), 1));
    }
    Conn conn(sec_ssl_new(ctx.get()));
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(server.begin());
    sec_ssl_conn_rec* cn = conn.get();
    const int32_t r = drive(cn, server, [&] { return sec_ssl_connect(cn, 0); });
    if (c.expected != 0) {
      ASSERT_EQ(1, r) << sec_ssl_get_error(cn, r);
      EXPECT_EQ(c.expected, SSL_version(cn->conn));
    } else {
      EXPECT_NE(1, r);
      EXPECT_EQ(SEC_SSL_ERR_OPENSSL, sec_ssl_get_error(cn, r));
      EXPECT_EQ(X509_V_OK, SSL_get_verify_result(cn->conn));
    }
  }
}

// A server context with TLS 1.3 on top of the TLS 1.0 and 1.1 policy answers a client whose
// highest version is the refused TLS 1.2 with TLS 1.1, and a TLS 1.3 client with TLS 1.3.
TEST(Tls13Switch, ServerContextRefusesTheVersionInTheMiddle) {
  for (const int client_max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(client_max);
    Ctx client(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    Ctx server(sec_ssl_ctx_new(sec_sslv23_server_method(), 1, 0));
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    if (client_max == TLS1_3_VERSION) {
      ASSERT_EQ(0, sec_ssl_ctx_set_tls13(client.get(), 1));
    }
    ASSERT_EQ(0, sec_ssl_ctx_set_tls13(server.get(), 1));
    const TestPki& pki = TestPki::get();
    use_cert_and_key(server->ctx, pki.server_cert, pki.server_key);
    trust_ca(client.get(), pki.ca_cert);
    AdapterPipe pipe;
    pipe.attach(client.get(), server.get());
    Conn c(sec_ssl_new(client.get()));
    Conn s(sec_ssl_new(server.get()));
    ASSERT_TRUE(handshake_pair(c.get(), s.get()));
    EXPECT_EQ(client_max == TLS1_3_VERSION ? TLS1_3_VERSION : TLS1_1_VERSION, SSL_version(c->conn));
  }
}

// ---- Tickets in the cache ----

TEST_F(Tls13, TicketsAreStoredWhenTheyArriveBesideTheDesignedEntries) {
  LogCapture log;
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
  // Nothing at connect time: a TLS 1.3 session is resumable only from its tickets.
  EXPECT_EQ(0u, tickets());
  EXPECT_EQ(SEC_SSL_RESUME_NONE, c->resume);
  EXPECT_EQ("pong", exchange(c));
  EXPECT_EQ(2u, tickets());  // OpenSSL's server sends two after a full handshake
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  EXPECT_TRUE(
      log.contains("QelAgps", 3, "-> TLS 1.3 ticket stored: ssl->resume = 2, 2 kept for the peer"))
      << log.dump();
  EXPECT_FALSE(log.contains("QelAgps", 3, "-> ssl_add_session_entry(): ssl->resume = 2"));
  // The designed list and its functions do not show them.
  ASSERT_NE(ssl_global_session_db, nullptr);
  EXPECT_EQ(0u, ssl_global_session_db->count);
  EXPECT_EQ(nullptr, ssl_global_session_db->first);
  EXPECT_EQ(nullptr,
            ssl_get_session_entry(id_bytes(kIdentity), id_len(kIdentity), ssl_global_session_db));
}

TEST_F(Tls13, ResumptionTakesItsTicketOutAndStoresTheNewOnes) {
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ(1, sec_ssl_session_reused(c));
  EXPECT_EQ(1, SSL_session_reused(server_.ssl()));
  EXPECT_EQ(SEC_SSL_RESUME_OFFERED, c->resume);
  EXPECT_EQ(1u, tickets());  // the offered one is out
  EXPECT_EQ("pong", exchange(c));
  EXPECT_EQ(2u, tickets());  // the resumed handshake's ticket came in
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  EXPECT_EQ(0u, ssl_global_session_db->count);
}

// Ten connections in a row to one server: every ClientHello after the first offers exactly one
// ticket, none that an earlier ClientHello offered, and the server resumes each of them.
TEST_F(Tls13, TenConnectionsNeverOfferATicketTwice) {
  PskRecorder recorder;
  recorder.attach(server_);
  int resumed = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    sec_ssl_conn_rec* c = open();
    ASSERT_EQ(1, connect(c));
    resumed += SSL_session_reused(server_.ssl());
    EXPECT_EQ(sec_ssl_session_reused(c), SSL_session_reused(server_.ssl()));
    EXPECT_EQ("pong", exchange(c));
    EXPECT_LE(tickets(), tessra::ssl::kTicketsPerPeer);
    conns_.clear();
  }
  ASSERT_EQ(10u, recorder.hellos.size());
  EXPECT_TRUE(recorder.hellos[0].empty());
  std::set<std::string> seen;
  for (std::size_t i = 1; i < recorder.hellos.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(1u, recorder.hellos[i].size());
    EXPECT_TRUE(seen.insert(recorder.hellos[i][0]).second) << "a ticket offered twice";
  }
  EXPECT_EQ(9, resumed);
}

TEST_F(Tls13, TicketsPerPeerAndPeersAreBounded) {
  SSL_CTX_set_num_tickets(server_.ctx(), 6);
  full_then_tickets();
  EXPECT_EQ(tessra::ssl::kTicketsPerPeer, tickets());

  // Tickets of two more peers: the peer whose tickets came first loses them.
  for (const char* id : {"second:443", "third:443"}) {
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx_.get(), 0, 0, 0, id_len(id), id_bytes(id),
                                                &server_, nullptr));
    full_then_tickets();
    EXPECT_EQ(tessra::ssl::kTicketsPerPeer, tickets(id));
  }
  EXPECT_EQ(0u, tickets(kIdentity));
  EXPECT_EQ(tessra::ssl::kTicketsPerPeer, tickets("second:443"));
}

TEST_F(Tls13, NoTicketsMeansNoResumption) {
  SSL_CTX_set_num_tickets(server_.ctx(), 0);
  full_then_tickets();
  EXPECT_EQ(0u, tickets());
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(SEC_SSL_RESUME_NONE, c->resume);
}

// A ticket that the server sends later, after application data, is stored by the read that
// meets it, and the next connection resumes with it.
TEST_F(Tls13, TicketSentAfterApplicationData) {
  SSL_CTX_set_num_tickets(server_.ctx(), 0);
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ("pong", exchange(c));
  EXPECT_EQ(0u, tickets());
  ASSERT_EQ(1, SSL_new_session_ticket(server_.ssl()));
  server_.send("later");  // the ticket goes out before these bytes
  char buffer[16];
  ASSERT_EQ(5, drive(c, server_, [&] { return sec_ssl_read(c, buffer, sizeof buffer); }));
  EXPECT_EQ(1u, tickets());

  sec_ssl_conn_rec* again = open();
  ASSERT_EQ(1, connect(again));
  EXPECT_EQ(1, sec_ssl_session_reused(again));
  EXPECT_EQ(0u, tickets());
}

// A ticket is offered only while it is younger than the lifetime the server gave it and than the
// cache's day; an older one is dropped and the handshake is a full one.
TEST_F(Tls13, TicketsPastTheirLifetimeAreNeverOffered) {
  struct Case {
    long server_lifetime;
    int32_t age;
    bool offered;
  };
  const Case cases[] = {
      {10, 9, true},
      {10, 10, false},
      {7 * 86400, 86400, true},
      {7 * 86400, 86401, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.server_lifetime << " s, age " << k.age);
    PskRecorder recorder;
    recorder.attach(server_);
    SSL_CTX_set_timeout(server_.ctx(), k.server_lifetime);
    g_clock_offset = 0;
    full_then_tickets();
    ASSERT_EQ(2u, tickets());
    g_clock_offset = k.age;
    sec_ssl_conn_rec* c = open();
    ASSERT_EQ(1, connect(c));
    ASSERT_EQ(2u, recorder.hellos.size());
    EXPECT_EQ(k.offered ? 1u : 0u, recorder.hellos[1].size());
    EXPECT_EQ(k.offered ? 1 : 0, sec_ssl_session_reused(c));
    // An expired ticket takes its peer's other expired one with it.
    EXPECT_EQ(k.offered ? 1u : 0u, tickets());
    conns_.clear();
    (void)tessra::ssl::drop_all_tickets(ssl_global_session_db);
  }
}

// A server that cannot take the ticket (another server's keys) makes a full handshake, whose own
// tickets are stored beside the peer's others.
TEST_F(Tls13, RefusedTicketEndsAsAFullHandshakeWithNewTickets) {
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  InProcessServer other;
  other.set_versions(TLS1_VERSION, TLS1_3_VERSION);
  PskRecorder recorder;
  recorder.attach(other);
  ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx_.get(), 0, 0, 0, id_len(kIdentity),
                                              id_bytes(kIdentity), &other, nullptr));
  sec_ssl_conn_rec* c = open(other);
  ASSERT_EQ(1, connect(c, other));
  ASSERT_EQ(1u, recorder.hellos.size());
  EXPECT_EQ(1u, recorder.hellos[0].size());  // offered, and refused
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(1u, tickets());
  EXPECT_EQ("pong", exchange(c, other));
  EXPECT_EQ(3u, tickets());
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
}

TEST_F(Tls13, DroppingAPeerDropsItsTickets) {
  // sec_ssl_connect without reuse.
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c, 0));
  EXPECT_EQ(0, sec_ssl_session_reused(c));
  EXPECT_EQ(0u, tickets());
  EXPECT_EQ("pong", exchange(c));
  ASSERT_EQ(2u, tickets());

  // sec_ssl_invalidate_session_entry and ssl_rm_session_entry.
  EXPECT_EQ(SEC_SSL_OK, sec_ssl_invalidate_session_entry(c));
  EXPECT_EQ(0u, tickets());
  EXPECT_EQ(SEC_SSL_ERR_NO_SESSION_ENTRY, sec_ssl_invalidate_session_entry(c));

  // ssl_destroy_session_db; the next context makes a new, empty cache.
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  conns_.clear();
  ASSERT_EQ(SEC_SSL_OK, ssl_destroy_session_db(&ssl_global_session_db));
  Ctx next(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  ASSERT_NE(ssl_global_session_db, nullptr);
  EXPECT_EQ(0u, tickets());
}

// A TLS 1.2 server gives the designed entry; when the peer later speaks TLS 1.3 the offered
// TLS 1.2 session is refused, removed, and the new tickets come instead.
TEST_F(Tls13, DesignedEntryForTls12ThenTicketsForTls13) {
  server_.set_versions(TLS1_VERSION, TLS1_2_VERSION);
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ(TLS1_2_VERSION, SSL_version(c->conn));
  EXPECT_EQ(SEC_SSL_RESUME_STORED, c->resume);
  EXPECT_EQ("pong", exchange(c));
  EXPECT_EQ(1u, ssl_global_session_db->count);
  EXPECT_EQ(0u, tickets());

  sec_ssl_conn_rec* resumed = open();
  ASSERT_EQ(1, connect(resumed));
  EXPECT_EQ(1, sec_ssl_session_reused(resumed));

  server_.set_versions(TLS1_VERSION, TLS1_3_VERSION);
  sec_ssl_conn_rec* upgraded = open();
  ASSERT_EQ(1, connect(upgraded));
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(upgraded->conn));
  EXPECT_EQ(0, sec_ssl_session_reused(upgraded));
  EXPECT_EQ(0u, ssl_global_session_db->count);
  EXPECT_EQ("pong", exchange(upgraded));
  EXPECT_EQ(2u, tickets());
}

// ssl_rm_session_entry given the entry's own key (as a caller that empties the cache does) drops
// the peer's tickets and its entry, both.
TEST_F(Tls13, RemovingWithTheEntrysOwnKeyDropsTicketsToo) {
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  sec_ssl_conn_rec* cn = open_without_tls13();
  ASSERT_EQ(1, connect(cn));
  ssl_session_db* db = ssl_global_session_db;
  ASSERT_EQ(1u, db->count);
  EXPECT_EQ(SEC_SSL_OK, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
  EXPECT_EQ(0u, db->count);
  EXPECT_EQ(0u, tickets());
}

// A context without TLS 1.3 neither stores nor offers tickets that another context of the same
// peer stored.
TEST_F(Tls13, ContextWithoutTls13LeavesTicketsAlone) {
  full_then_tickets();
  ASSERT_EQ(2u, tickets());
  sec_ssl_conn_rec* cn = open_without_tls13();
  ASSERT_EQ(1, connect(cn));
  EXPECT_EQ(TLS1_2_VERSION, SSL_version(cn->conn));
  EXPECT_EQ(0, sec_ssl_session_reused(cn));
  EXPECT_EQ(2u, tickets());
  EXPECT_EQ(1u, ssl_global_session_db->count);
}

// ---- The designed queries on a TLS 1.3 connection ----

TEST_F(Tls13, QueriesAnswerOnATls13Connection) {
  sec_ssl_conn_rec* c = full_then_tickets();
  EXPECT_EQ(1, sec_ssl_session_established(c));
  EXPECT_EQ(0, sec_ssl_cipher_get_version(c));  // the interface's "other version"
  sec_ssl_cipher_info info{1, 1, 1, 1, 1};
  ASSERT_EQ(0, sec_ssl_get_curr_cipher_info(c, &info));
  EXPECT_EQ(0u, info.version);
  // "Kx=any Au=any Enc=AESGCM(256) Mac=AEAD": codes the interface has none of its own for.
  EXPECT_EQ(0u, info.enc);
  EXPECT_EQ(0u, info.kx);
  EXPECT_EQ(0u, info.au);
  EXPECT_EQ(0u, info.mac);
  uint32_t suite = 0;
  ASSERT_EQ(0, sec_ssl_get_ciphersuite(c, &suite));
  EXPECT_EQ(SEC_SSL_NO_CIPHERSUITE, suite);
  EXPECT_EQ(0x1302u, SSL_CIPHER_get_id(SSL_get_current_cipher(c->conn)) & 0xFFFFu);

  uint8_t buffer[64];
  uint16_t length = 7;
  EXPECT_EQ(SEC_SSL_ERR_NOT_TLSV1, sec_ssl_get_client_random(c, 32, buffer, &length));
  EXPECT_EQ(SEC_SSL_ERR_NOT_TLSV1, sec_ssl_get_server_random(c, 32, buffer, &length));
  EXPECT_EQ(SEC_SSL_ERR_OUTPUT_TOO_SMALL, sec_ssl_get_master_secret(c, 47, buffer, &length));
  length = 7;
  EXPECT_EQ(SEC_SSL_ERR_NOT_TLSV1, sec_ssl_get_master_secret(c, 48, buffer, &length));
  EXPECT_EQ(0u, length);

  sec_ssl_cert cert{};
  ASSERT_EQ(0, sec_ssl_get_peer_certificate(c, &cert));
  Owned<X509> expected(load_cert(TestPki::get().server_cert));
  const uint8_t* cursor = cert.data;
  Owned<X509> got(d2i_X509(nullptr, &cursor, cert.len));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(0, X509_cmp(got.get(), expected.get()));
  for (int depth = 0; depth < SEC_SSL_MAX_VERIFY_DEPTH; ++depth) {
    EXPECT_EQ(0u, c->cert_warnings[depth]) << depth;
    EXPECT_EQ(0, c->cert_errors[depth]) << depth;
  }

  // No renegotiation in TLS 1.3: a code of its own, and the connection goes on.
  LogCapture log;
  EXPECT_EQ(SEC_SSL_ERR_INVALID_PARAM, sec_ssl_renegotiate(c));
  EXPECT_TRUE(
      log.contains_text("AGPS_LIB_TRC", "sec_ssl_renegotiate(): no renegotiation in TLSv1.3"))
      << log.dump();
  EXPECT_EQ("after", exchange(c, server_, "after"));
}

TEST_F(Tls13, VerificationWordsAndHostNames) {
  struct Case {
    const char* what;
    std::string cert;
    const char* host;
    uint32_t warning0;
  };
  const TestPki& pki = TestPki::get();
  const Case cases[] = {
      {"good name", pki.server_cert, "localhost", 0},
      {"wrong name", pki.server_cert, "other.example", SEC_SSL_WARN_BAD_DOMAIN},
      {"expired", pki.expired_cert, "localhost", SEC_SSL_WARN_VALIDITY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    server_.use_certificate(k.cert, pki.server_key);
    sec_ssl_conn_rec* c = open();
    ASSERT_EQ(0, sec_ssl_check_peer_cert_cname(c, k.host));
    const int32_t r = connect(c, 0);
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
    EXPECT_EQ(k.warning0, c->cert_warnings[0]);
    if (k.warning0 == 0) {
      EXPECT_EQ(1, r);
    } else {
      EXPECT_NE(1, r);
      EXPECT_EQ(SEC_SSL_ERR_CERT_VERIFY, sec_ssl_get_error(c, r));
    }
  }
}

// A TLS 1.3 certificate request suspends the handshake (-256) with its CA names stored (TLS 1.3
// requests carry no certificate types); credentials loaded while it waits go out on the same
// connection.
TEST_F(Tls13, CertificateRequestSuspendsThenTakesTheCredentials) {
  pki::Material& m = pki::material();
  Owned<X509> root(pki::load_cert(m.root));
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_cert_store(server_.ctx()), root.get()));
  ASSERT_EQ(1, SSL_CTX_add_client_CA(server_.ctx(), root.get()));
  SSL_CTX_set_verify(server_.ctx(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  sec_ssl_conn_rec* c = open();
  const int32_t r = connect(c);
  ASSERT_NE(1, r);
  ASSERT_EQ(SEC_SSL_ERR_WANT_CLIENT_CERT, sec_ssl_get_error(c, r));
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
  uint8_t types[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  uint8_t count = 4;
  sec_ssl_auth_name names[4] = {};
  ASSERT_EQ(0, sec_ssl_get_certreq_auth_names(c, types, &count, names));
  EXPECT_EQ(0, types[0]);
  EXPECT_EQ(0, c->certreq_ctype_num);
  ASSERT_EQ(1, count);
  const uint8_t* cursor = names[0].data;
  Owned<X509_NAME> name(d2i_X509_NAME(nullptr, &cursor, names[0].len));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(0, X509_NAME_cmp(name.get(), X509_get_subject_name(root.get())));

  pki::Factory& files = m.factory;
  ASSERT_EQ(0, sec_ssl_ctx_use_certificate_file(ctx_.get(), files.file("client_chain.pem").c_str(),
                                                SEC_SSL_FILETYPE_PEM));
  ASSERT_EQ(0, sec_ssl_ctx_use_privatekey_file(ctx_.get(), files.key("client_inter").c_str(),
                                               SEC_SSL_FILETYPE_PEM));
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ("pong", exchange(c));
  X509* seen = SSL_get0_peer_certificate(server_.ssl());
  ASSERT_NE(seen, nullptr);
  Owned<X509> expected(pki::load_cert(files.pem("client_inter")));
  EXPECT_EQ(0, X509_cmp(seen, expected.get()));
  EXPECT_EQ(X509_V_OK, SSL_get_verify_result(server_.ssl()));
}

TEST_F(Tls13, DeclinedCertificateRequest) {
  SSL_CTX_set_verify(server_.ctx(), SSL_VERIFY_PEER, nullptr);
  sec_ssl_conn_rec* c = open();
  const int32_t r = connect(c);
  ASSERT_EQ(SEC_SSL_ERR_WANT_CLIENT_CERT, sec_ssl_get_error(c, r));
  ASSERT_EQ(1, sec_ssl_disable_client_auth(c));
  ASSERT_EQ(1, connect(c));
  EXPECT_EQ("pong", exchange(c));
  EXPECT_EQ(nullptr, SSL_get0_peer_certificate(server_.ssl()));
}

// A KeyUpdate from the server that asks for one back: the client reads under the new keys and
// its own next records use its new keys too, which the server reads.
TEST_F(Tls13, KeyUpdateFromTheServer) {
  sec_ssl_conn_rec* c = full_then_tickets();
  ASSERT_EQ(1, SSL_key_update(server_.ssl(), SSL_KEY_UPDATE_REQUESTED));
  EXPECT_EQ("updated", exchange(c, server_, "updated"));
  EXPECT_EQ("again", exchange(c, server_, "again"));
  EXPECT_EQ(SSL_KEY_UPDATE_NONE, SSL_get_key_update_type(server_.ssl()));
}

TEST_F(Tls13, CloseNotifyBothWays) {
  {
    sec_ssl_conn_rec* c = full_then_tickets();
    EXPECT_EQ(0, sec_ssl_shutdown(c));  // its close-notify went out
    server_.step();
    EXPECT_TRUE(server_.peer_closed());
    server_.close();
    EXPECT_EQ(1, sec_ssl_shutdown(c));
  }
  {
    sec_ssl_conn_rec* c = full_then_tickets();
    server_.close();
    char buffer[8];
    const int32_t r = sec_ssl_read(c, buffer, sizeof buffer);
    EXPECT_EQ(0, r);
    EXPECT_EQ(SEC_SSL_ERR_CLOSED, sec_ssl_get_error(c, r));
    EXPECT_EQ(1, sec_ssl_shutdown(c));
  }
}

// The one-byte trickle and the would-block gate, full and resumed.
TEST_F(Tls13, SlowTransportsFullAndResumed) {
  for (const Pace pace : {Pace::kTrickle, Pace::kAlternate}) {
    SCOPED_TRACE(pace == Pace::kTrickle ? "trickle" : "alternate");
    server_.pace = pace;
    for (const bool resumed : {false, true}) {
      sec_ssl_conn_rec* c = open();
      int waits = 0;
      ASSERT_EQ(1, drive(
                       c, server_, [&] { return sec_ssl_connect(c, 1); }, &waits));
      EXPECT_GT(waits, 0);
      EXPECT_EQ(resumed ? 1 : 0, sec_ssl_session_reused(c));
      EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
      EXPECT_EQ("pong", exchange(c));
      EXPECT_GE(tickets(), 1u);
    }
    conns_.clear();
    (void)tessra::ssl::drop_all_tickets(ssl_global_session_db);
  }
}

// The groups of the engine: 3.5 leads with the hybrid X25519MLKEM768, whose key share makes the
// ClientHello longer than 1 KiB; 3.0 settles on X25519.
TEST_F(Tls13, GroupsOfTheEngineAndTheLongClientHello) {
  sec_ssl_conn_rec* c = open();
  ASSERT_EQ(1, connect(c));
  const std::string& wire = server_.client_wire();
  ASSERT_GE(wire.size(), 5u);
  ASSERT_EQ(22, static_cast<unsigned char>(wire[0]));  // a handshake record
  const std::size_t record =
      (static_cast<unsigned char>(wire[3]) << 8) | static_cast<unsigned char>(wire[4]);
#if OPENSSL_VERSION_NUMBER >= 0x30500000L
  EXPECT_GT(record, 1024u);
  EXPECT_STREQ("X25519MLKEM768", SSL_get0_group_name(server_.ssl()));
#else
  EXPECT_LT(record, 1024u);
  EXPECT_EQ(NID_X25519, SSL_get_negotiated_group(server_.ssl()));
#endif
  EXPECT_EQ("pong", exchange(c));
}

}  // namespace
}  // namespace tessra::test
