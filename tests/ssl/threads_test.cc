// SPDX-License-Identifier: Apache-2.0
// Connections made and driven from several threads at once. Each thread has its own context (or,
// in one case, a context shared under the caller's lock) and its own connection at a time,
// against an in-process server of its own; what they share is the library's process-wide state: the
// first-context initialisation, the connection registry that the verification and info callbacks
// search, and the session cache, through which each thread resumes sessions that other threads
// stored. The servers share their ticket keys, so a session one of them issued resumes at any
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "platform.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 100;
// Three identities taken in turn, two rounds each, by four threads from a cache that holds two:
// sessions are stored, offered by other threads, and evicted all the time. Taking each identity
// twice keeps resumption from depending on how the threads are scheduled: one identity after
// another in a cache of two would evict just the session a lone thread needs next.
constexpr std::string_view kIdentities[] = {"supl-a.test:7275", "supl-b.test:7275",
                                            "supl-c.test:7275"};

// Ticket name, HMAC and AES keys, the same for every server.
constexpr unsigned char kTicketKeys[80] = {
    't', 'e', 's', 's', 'r', 'a', '-', 't', 'h', 'r', 'e', 'a', 'd', 's', '-', '1', 1,  2,  3,  4,
    5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21, 22, 23, 24,
    25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41, 42, 43, 44,
    45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 62, 63, 64};

int32_t ignore_alert(sec_ssl_conn_rec*, int32_t, int32_t, void*) { return 0; }

// What one thread saw; read after it has been joined.
struct Tally {
  int connected = 0;
  int resumed = 0;
  std::vector<std::string> failures;
};

// run_rounds runs `rounds`(thread index, start barrier, tally) on kThreads threads that start
// together, reports every failure they recorded and returns their counts added up.
template <class Rounds>
Tally run_rounds(Rounds rounds) {
  std::barrier<> start(kThreads);
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(rounds, t, &start, &tallies[static_cast<std::size_t>(t)]);
  }
  for (std::thread& thread : threads) thread.join();
  Tally total;
  for (const Tally& tally : tallies) {
    for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
    total.connected += tally.connected;
    total.resumed += tally.resumed;
  }
  return total;
}

// A server of the thread's own with the shared ticket keys.
void prepare_server(InProcessServer* server) {
  server->use_certificate(fixture_path("peers/server.pem"), fixture_path("peers/server.key"));
  server->set_versions(TLS1_2_VERSION, TLS1_2_VERSION);
  SSL_CTX_set_tlsext_ticket_keys(server->ctx(), const_cast<unsigned char*>(kTicketKeys),
                                 sizeof kTicketKeys);
}

// exchange runs one connection made for `server`: the handshake, resuming from the cache when it
// can, a line each way and the shutdown. Counts it in `tally`, or says what failed.
void exchange(sec_ssl_conn_rec* c, InProcessServer& server, int index, int round, Tally* tally) {
  auto fail = [&](const std::string& what) {
    tally->failures.push_back("thread " + std::to_string(index) + " round " +
                              std::to_string(round) + ": " + what);
  };
  if (sec_ssl_check_peer_cert_cname(c, "localhost") != 0) {
    fail("sec_ssl_check_peer_cert_cname() failed");
    return;
  }
  server.begin();
  const int32_t r = drive(c, server, [&] { return sec_ssl_connect(c, 1); });
  if (r != 1) {
    fail("connect " + std::to_string(r) + ", code " + std::to_string(sec_ssl_get_error(c, r)));
    return;
  }
  const bool reused = sec_ssl_session_reused(c) == 1;
  if (c->resume != (reused ? SEC_SSL_RESUME_OFFERED : SEC_SSL_RESUME_STORED)) {
    fail("resume " + std::to_string(c->resume) + " after a " + (reused ? "resumed" : "full") +
         " handshake");
  }
  if (c->cert_warnings[0] != 0) fail("warnings at depth 0");
  const std::string line = "ping " + std::to_string(index) + "." + std::to_string(round);
  if (drive(c, server, [&] {
        return sec_ssl_write(c, line.data(), static_cast<int32_t>(line.size()));
      }) != static_cast<int32_t>(line.size())) {
    fail("write failed");
    return;
  }
  server.step();
  if (server.received() != line) fail("the server received \"" + server.received() + "\"");
  server.send("pong");
  char reply[8] = {};
  if (drive(c, server, [&] { return sec_ssl_read(c, reply, sizeof reply); }) != 4 ||
      std::string_view(reply, 4) != "pong") {
    fail("no reply");
    return;
  }
  (void)sec_ssl_shutdown(c);
  ++tally->connected;
  if (reused) ++tally->resumed;
}

// The identity of a thread's round.
std::string_view identity_of(int index, int round) {
  return kIdentities[static_cast<std::size_t>(index + round / 2) % 3];
}

// client_rounds makes `rounds` connections one after another from a context of its own: each
// resumes from the cache when it can, exchanges a line with the server and shuts down.
void client_rounds(int index, int rounds, std::barrier<>* start, Tally* tally) {
  InProcessServer server;
  prepare_server(&server);
  // Every thread makes its first context at the same moment.
  start->arrive_and_wait();
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  if (!ctx) {
    tally->failures.push_back("thread " + std::to_string(index) + ": sec_ssl_ctx_new() gave NULL");
    return;
  }
  trust_ca(ctx.get(), fixture_path("peers/ca.pem"));
  sec_ssl_ctx_set_alert_func(ctx.get(), ignore_alert);

  for (int round = 0; round < rounds; ++round) {
    server.attach(ctx.get(), identity_of(index, round));
    Conn conn(sec_ssl_new(ctx.get()));
    if (!conn) {
      tally->failures.push_back("thread " + std::to_string(index) + " round " +
                                std::to_string(round) + ": sec_ssl_new() gave NULL");
      continue;
    }
    exchange(conn.get(), server, index, round, tally);
  }
}

// One context that several threads make their connections from. Its identity, io_arg and
// alert_arg reach a connection through the context, so the threads hold `lock` around setting
// them and making the connection, as sec_ssl.h asks; the handshakes then run at the same time.
struct SharedContext {
  sec_ssl_ctx_rec* ctx;
  std::mutex lock;
};

void shared_context_rounds(int index, int rounds, SharedContext* shared, std::barrier<>* start,
                           Tally* tally) {
  InProcessServer server;
  prepare_server(&server);
  start->arrive_and_wait();
  for (int round = 0; round < rounds; ++round) {
    const std::string_view identity = identity_of(index, round);
    Conn conn;
    {
      const std::lock_guard<std::mutex> hold(shared->lock);
      if (sec_ssl_ctx_set_new_ssl_option(
              shared->ctx, 0, 0, 0, static_cast<uint32_t>(identity.size()),
              reinterpret_cast<const uint8_t*>(identity.data()), &server, tally) == 0) {
        conn.reset(sec_ssl_new(shared->ctx));
      }
    }
    if (!conn || conn->io_arg != &server || conn->alert_arg != tally ||
        std::string_view(reinterpret_cast<const char*>(conn->peer.data), conn->peer.length) !=
            identity) {
      tally->failures.push_back("thread " + std::to_string(index) + " round " +
                                std::to_string(round) + ": not the connection it set up");
      continue;
    }
    exchange(conn.get(), server, index, round, tally);
  }
}

// The entries of the cache, walked; -1 when the list is longer than the count says.
int cache_length(const ssl_session_db* db) {
  int n = 0;
  for (const ssl_session_entry* e = db->first; e != nullptr; e = e->next) {
    if (++n > static_cast<int>(db->count)) return -1;
  }
  return n;
}

void drop_cache() {
  if (ssl_global_session_db != nullptr) {
    ASSERT_EQ(0, ssl_destroy_session_db(&ssl_global_session_db));
  }
}

TEST(ConcurrentConnections, OwnContextsSharedCacheEveryConnectionSucceeds) {
  SKIP_UNDER_EMULATION();
  (void)TestPki::get();  // made once, before the threads
  LogCapture log;
  drop_cache();  // the threads race for the first initialisation

  const Tally total = run_rounds(
      [](int t, std::barrier<>* start, Tally* tally) { client_rounds(t, kRounds, start, tally); });
  const int connected = total.connected, resumed = total.resumed;
  EXPECT_EQ(connected, kThreads * kRounds);
  // Many connections find a session of their identity in the cache.
  EXPECT_GT(resumed, kRounds / 2) << resumed << " of " << connected << " resumed";
  ASSERT_NE(ssl_global_session_db, nullptr);
  EXPECT_LE(ssl_global_session_db->count, 2u);
  EXPECT_EQ(cache_length(ssl_global_session_db), static_cast<int>(ssl_global_session_db->count));
  // Every callback found its connection in the registry, which never ran full.
  for (const LogLine& line : log.with_tag("QelAgps")) {
    EXPECT_EQ(line.text.find("no found"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("out of space"), std::string::npos) << line.text;
  }
  drop_cache();
}

// ---- TLS 1.3 tickets across threads ----

// Every ticket identity that any of the servers was offered, in the order they came.
struct OfferedTickets {
  std::mutex lock;
  std::vector<std::string> identities;
  int hellos = 0;

  // The servers' ClientHello callback: the identities of the pre_shared_key extension.
  static int on_hello(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<OfferedTickets*>(arg);
    const unsigned char* ext = nullptr;
    size_t len = 0;
    std::vector<std::string> found;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1 && len >= 2) {
      const size_t end = std::min(len, 2 + ((static_cast<size_t>(ext[0]) << 8) | ext[1]));
      for (size_t at = 2; at + 2 <= end;) {
        const size_t n = (static_cast<size_t>(ext[at]) << 8) | ext[at + 1];
        if (at + 2 + n + 4 > end) break;
        found.emplace_back(reinterpret_cast<const char*>(ext + at + 2), n);
        at += 2 + n + 4;
      }
    }
    const std::lock_guard<std::mutex> hold(self->lock);
    ++self->hellos;
    self->identities.insert(self->identities.end(), found.begin(), found.end());
    return SSL_CLIENT_HELLO_SUCCESS;
  }
};

// tls13_rounds: connections of a TLS 1.3 context of the thread's own to the thread's own server,
// all under one identity, so that each thread resumes from tickets that other threads' servers
// issued and other threads' reads stored.
void tls13_rounds(int index, int rounds, OfferedTickets* offered, std::barrier<>* start,
                  Tally* tally) {
  InProcessServer server;
  prepare_server(&server);
  server.set_versions(TLS1_3_VERSION, TLS1_3_VERSION);
  SSL_CTX_set_client_hello_cb(server.ctx(), OfferedTickets::on_hello, offered);
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  if (!ctx || sec_ssl_ctx_set_tls13(ctx.get(), 1) != 0) {
    tally->failures.push_back("thread " + std::to_string(index) + ": no TLS 1.3 context");
    return;
  }
  trust_ca(ctx.get(), fixture_path("peers/ca.pem"));
  server.attach(ctx.get(), "supl-tls13.test:7275");
  start->arrive_and_wait();
  for (int round = 0; round < rounds; ++round) {
    Conn conn(sec_ssl_new(ctx.get()));
    if (!conn) {
      tally->failures.push_back("thread " + std::to_string(index) + ": sec_ssl_new() gave NULL");
      continue;
    }
    sec_ssl_conn_rec* c = conn.get();
    server.begin();
    const int32_t r = drive(c, server, [&] { return sec_ssl_connect(c, 1); });
    if (r != 1 || SSL_version(c->conn) != TLS1_3_VERSION) {
      tally->failures.push_back("thread " + std::to_string(index) + " round " +
                                std::to_string(round) + ": connect " + std::to_string(r));
      continue;
    }
    const bool reused = sec_ssl_session_reused(c) == 1;
    if (reused != (SSL_session_reused(server.ssl()) == 1)) {
      tally->failures.push_back("client and server disagree on the resumption");
    }
    // The tickets come with the reply.
    server.step();
    server.send("pong");
    char reply[8] = {};
    if (drive(c, server, [&] { return sec_ssl_read(c, reply, sizeof reply); }) != 4) {
      tally->failures.push_back("no reply");
      continue;
    }
    (void)sec_ssl_shutdown(c);
    ++tally->connected;
    if (reused) ++tally->resumed;
  }
}

// Four threads resume TLS 1.3 sessions through the one cache: no ticket is ever offered twice,
// whichever thread stored it and whichever took it, and many connections resume.
TEST(ConcurrentConnections, Tls13TicketsAcrossThreadsNeverOfferedTwice) {
  SKIP_UNDER_EMULATION();
  (void)TestPki::get();
  Ctx first(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));  // the cache, before the threads
  constexpr int kTls13Rounds = 40;
  OfferedTickets offered;
  const Tally total = run_rounds([&offered](int t, std::barrier<>* start, Tally* tally) {
    tls13_rounds(t, kTls13Rounds, &offered, start, tally);
  });
  const int connected = total.connected, resumed = total.resumed;
  EXPECT_EQ(connected, kThreads * kTls13Rounds);
  EXPECT_EQ(offered.hellos, kThreads * kTls13Rounds);
  EXPECT_GT(resumed, kTls13Rounds) << resumed << " of " << connected << " resumed";
  std::vector<std::string> sorted = offered.identities;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a ticket was offered twice";
  EXPECT_GE(offered.identities.size(), static_cast<std::size_t>(resumed));
  drop_cache();
}

TEST(ConcurrentConnections, OneContextManyThreadsUnderTheCallersLock) {
  SKIP_UNDER_EMULATION();
  (void)TestPki::get();
  LogCapture log;
  drop_cache();
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  ASSERT_TRUE(ctx);
  // Set up before any thread uses it: the transport functions are the same for every server.
  // The trust anchor comes through the library's loader, which readies it for threads that
  // verify against it at the same moment.
  ASSERT_EQ(
      sec_ssl_ctx_load_verify_locations(ctx.get(), fixture_path("peers/ca.pem").c_str(), nullptr),
      0);
  sec_ssl_ctx_set_alert_func(ctx.get(), ignore_alert);
  {
    InProcessServer any;
    any.attach(ctx.get());
  }
  SharedContext shared{ctx.get(), {}};

  constexpr int kSharedRounds = 40;
  const int connected = run_rounds([&shared](int t, std::barrier<>* start, Tally* tally) {
                          shared_context_rounds(t, kSharedRounds, &shared, start, tally);
                        }).connected;
  EXPECT_EQ(connected, kThreads * kSharedRounds);
  for (const LogLine& line : log.with_tag("QelAgps")) {
    EXPECT_EQ(line.text.find("no found"), std::string::npos) << line.text;
  }
  drop_cache();
}

// Threads that make the first contexts of the process at the same moment share one cache: the
// initialisation runs once (a second cache would be lost, its sessions with it).
TEST(ConcurrentConnections, FirstContextsFromManyThreadsMakeOneCache) {
  SKIP_UNDER_EMULATION();
  constexpr int kContexts = 8;
  LogCapture log;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    drop_cache();
    std::barrier<> start(kContexts);
    std::vector<Ctx> contexts(kContexts);
    std::vector<ssl_session_db*> seen(kContexts, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kContexts; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        contexts[static_cast<std::size_t>(t)].reset(
            sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
        seen[static_cast<std::size_t>(t)] = ssl_global_session_db;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(ssl_global_session_db, nullptr);
    for (int t = 0; t < kContexts; ++t) {
      EXPECT_NE(contexts[static_cast<std::size_t>(t)], nullptr);
      EXPECT_EQ(seen[static_cast<std::size_t>(t)], ssl_global_session_db);
    }
  }
  drop_cache();
}

}  // namespace
}  // namespace tessra::test
