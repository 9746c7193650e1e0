// SPDX-License-Identifier: Apache-2.0
// Allocation failures inside OpenSSL's allocator, which the adapter shares: every allocation of
// making a context and a connection, and of a full handshake with its session stored, is made to
// fail in turn. Each outcome must be a clean failure (or a success) that leaks nothing.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

std::atomic<long> g_live{0};       // blocks handed out and not yet released
std::atomic<long> g_countdown{0};  // > 0: the allocation that brings it to 0 fails
std::atomic<bool> g_failed{false};
std::atomic<long> g_allocations{0};  // every allocation and growth asked for
// Sites of the blocks made during a run and not released yet.
std::map<void*, std::string>* g_sites = new std::map<void*, std::string>;
bool g_track = false;
std::string g_fail_site;

bool should_fail() {
  if (g_countdown.load() <= 0) return false;
  if (--g_countdown == 0) {
    g_failed = true;
    return true;
  }
  return false;
}

void* counting_malloc(size_t n, const char* f, int l) {
  ++g_allocations;
  if (should_fail()) {
    g_fail_site = std::string(f != nullptr ? f : "?") + ":" + std::to_string(l);
    return nullptr;
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) ++g_live;
  if (p != nullptr && g_track)
    (*g_sites)[p] = std::string(f != nullptr ? f : "?") + ":" + std::to_string(l);
  return p;
}

void* counting_realloc(void* p, size_t n, const char*, int) {
  if (p == nullptr) return counting_malloc(n, nullptr, 0);
  if (n == 0) {
    std::free(p);
    --g_live;
    return nullptr;
  }
  ++g_allocations;
  if (should_fail()) return nullptr;
  return std::realloc(p, n);
}

void counting_free(void* p, const char*, int) {
  if (p == nullptr) return;
  if (g_track) g_sites->erase(p);
  std::free(p);
  --g_live;
}

// OpenSSL takes the functions only before its first allocation: at load, before main.
const bool g_installed =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

// settle drops the calling thread's OpenSSL state (its error queue and the buffers kept for it),
// which OpenSSL makes again on demand, so that only blocks that outlive an operation are counted.
void settle() {
  ERR_clear_error();
  OPENSSL_thread_stop();
}

// run_failing runs `scenario` with its n-th allocation failing; returns the sites of the blocks it
// left over (empty for none) and sets *failed when the failure was reached.
template <class Scenario>
std::string run_failing(Scenario& scenario, int n, bool* failed) {
  settle();
  const long before = g_live.load();
  g_failed = false;
  g_sites->clear();
  g_track = true;
  g_countdown = n;
  scenario();
  g_countdown = 0;
  settle();
  g_track = false;
  *failed = g_failed;
  if (g_live.load() == before) return "";
  std::string left = std::to_string(g_live.load() - before) + " blocks:";
  for (const auto& [p, site] : *g_sites) left += " " + site;
  return left;
}

// fail_each runs `scenario` with the n-th allocation failing, for n = 1, 2, ... until a run
// passes without reaching its failure; returns how many allocations that run made. A block left
// over by a run fails the test with the allocation sites of what is left, unless the same run
// made again leaves nothing: OpenSSL 3.5 fills a global cache of fetched algorithms late when a
// fetch failed for want of memory, once for the life of the process, while a leak recurs.
template <class Scenario>
int fail_each(Scenario scenario) {
  scenario();  // warm-up: OpenSSL's lazily made tables exist from here on
  for (int n = 1; n < 20000; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " at " + g_fail_site);
    bool failed = false;
    std::string left = run_failing(scenario, n, &failed);
    for (int again = 0; !left.empty() && again < 2; ++again) {
      bool failed_again = false;
      left = run_failing(scenario, n, &failed_again);
    }
    EXPECT_EQ(left, "");
    if (!failed) return n - 1;
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "too many allocations";
  return 0;
}

void expect_registry_empty() {
  for (sec_ssl_conn_rec* slot : tessra::ssl::g_sec_ssl_conn) EXPECT_EQ(nullptr, slot);
}

TEST(AllocFailureTest, ContextAndConnection) {
  ASSERT_TRUE(g_installed);
  int connections = 0;
  const int allocations = fail_each([&] {
    sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    if (ctx == nullptr) return;
    const uint8_t id[] = {'i', 'd'};
    EXPECT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, 2, id, nullptr, nullptr));
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
    if (conn != nullptr) {
      ++connections;
      EXPECT_NE(nullptr, SSL_get_rbio(conn->conn));
      EXPECT_NE(nullptr, SSL_get_wbio(conn->conn));
      EXPECT_EQ(conn, sec_ssl_find_by_ssl(conn->conn));
      sec_ssl_free(conn);
    }
    expect_registry_empty();
    sec_ssl_ctx_free(ctx);
  });
  EXPECT_GT(allocations, 5);
  EXPECT_GT(connections, 0);
}

TEST(AllocFailureTest, HandshakeWithItsSessionStored) {
  ASSERT_TRUE(g_installed);
  InProcessServer server;
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(ctx, nullptr);
  trust_ca(ctx, TestPki::get().ca_cert);
  server.attach(ctx);
  server.set_resumption(false);  // a server-side cache would grow from run to run
  int stored = 0, failed = 0;
  fail_each([&] {
    const long countdown = g_countdown.exchange(0);  // the server's start is not under test
    const bool begun = server.begin();
    g_countdown = countdown;
    ASSERT_TRUE(begun);
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
    if (conn == nullptr) {
      server.end();
      return;
    }
    const int32_t r = drive(conn, server, [&] { return sec_ssl_connect(conn, 0); });
    if (r == 1) {
      ssl_session_db* db = tessra::ssl::ssl_global_session_db;
      stored += db->count;
      EXPECT_LE(db->count, 1u);
      EXPECT_EQ(SEC_SSL_RESUME_STORED, conn->resume);
      if (db->count == 1) {
        EXPECT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
      }
    } else {
      ++failed;
    }
    sec_ssl_free(conn);
    server.end();
    expect_registry_empty();
  });
  EXPECT_GT(stored, 0);
  EXPECT_GT(failed, 0);
  sec_ssl_ctx_free(ctx);
}

// allocations_per_transfer returns how many allocations 20 exchanges of 16 KiB each way make,
// after a first one made the buffers that all later records use.
template <class Write, class Read>
long allocations_per_transfer(InProcessServer& server, Write write, Read read) {
  const std::string data(16 * 1024, 'a');
  std::vector<char> in(data.size());
  auto transfer = [&] {
    EXPECT_EQ(16384, write(data.data(), 16384));
    server.step();
    server.send(data);
    EXPECT_EQ(16384, read(in.data(), 16384));
  };
  transfer();
  const long before = g_allocations.load();
  for (int i = 0; i < 20; ++i) transfer();
  return (g_allocations.load() - before) / 20;
}

// Application data moves through the adapter without a heap allocation of its own: per record
// it makes exactly the allocations that OpenSSL's record layer makes for a raw client.
TEST(AllocFailureTest, NoAllocationPerRecord) {
  ASSERT_TRUE(g_installed);
  InProcessServer server;
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(ctx, nullptr);
  trust_ca(ctx, TestPki::get().ca_cert);
  server.attach(ctx);
  ASSERT_TRUE(server.begin());
  sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
  ASSERT_EQ(1, drive(conn, server, [&] { return sec_ssl_connect(conn, 1); }));
  const long adapter = allocations_per_transfer(
      server, [&](const void* b, int n) { return sec_ssl_write(conn, b, n); },
      [&](void* b, int n) { return sec_ssl_read(conn, b, n); });
  sec_ssl_free(conn);

  // A raw OpenSSL client on the same transport functions, for comparison.
  const RawClientBio raw_bio;
  SSL_CTX* raw_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(raw_ctx, TLS1_2_VERSION);
  SSL* raw = SSL_new(raw_ctx);
  raw_bio.attach(raw, server);
  ASSERT_TRUE(server.begin());
  int r = 0;
  for (int i = 0; i < 1000 && (r = SSL_connect(raw)) != 1; ++i) server.step();
  ASSERT_EQ(1, r);
  const long openssl = allocations_per_transfer(
      server, [&](const void* b, int n) { return SSL_write(raw, b, n); },
      [&](void* b, int n) { return SSL_read(raw, b, n); });
  SSL_free(raw);
  SSL_CTX_free(raw_ctx);
  sec_ssl_ctx_free(ctx);

  EXPECT_EQ(openssl, adapter);
}

}  // namespace
}  // namespace tessra::test
