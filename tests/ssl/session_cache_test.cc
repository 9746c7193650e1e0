// SPDX-License-Identifier: Apache-2.0
// The session cache: capacity and eviction, lifetime on a controlled clock, key comparison.
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"

namespace tessra::test {
namespace {

// Exercises the session cache by storing, looking up, removing and destroying entries and checking
// returned pointers, the count and the list head. The fixture gives each of its tests a fresh
// cache and replaces the library's clock with one that reads g_now, so expiry is tested by
// assigning a time instead of waiting. The last two tests use the process-wide cache, which comes
// into being when a context is made. A successful add hands the session to the cache, so tests
// free a session themselves only after a refused add.
int32_t g_now = 1'700'000'000;
int32_t test_clock() { return g_now; }

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = tessra::ssl::set_session_clock(test_clock);
    ASSERT_EQ(0, ssl_create_session_db(&db_));
    ASSERT_NE(db_, nullptr);
  }
  // A test may destroy the cache itself, which leaves db_ null. A second destroy would then return
  // 1, so it is skipped. The clock is put back last because it outlives the fixture.
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(0, ssl_destroy_session_db(&db_));
    }
    EXPECT_EQ(nullptr, db_);
    tessra::ssl::set_session_clock(previous_);
  }
  // add stores a new session under `key` and returns it (owned by the cache on success).
  SSL_SESSION* add(std::string_view key) {
    SSL_SESSION* session = SSL_SESSION_new();
    EXPECT_EQ(0, ssl_add_session_entry(reinterpret_cast<const uint8_t*>(key.data()),
                                       static_cast<uint32_t>(key.size()), session, db_));
    return session;
  }
  // The result is borrowed from the cache: callers compare it by address and must not free it.
  SSL_SESSION* get(std::string_view key) {
    return ssl_get_session_entry(reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()), db_);
  }
  int32_t rm(std::string_view key) {
    return ssl_rm_session_entry(reinterpret_cast<const uint8_t*>(key.data()),
                                static_cast<uint32_t>(key.size()), db_);
  }

  ssl_session_db* db_ = nullptr;
  tessra::ssl::SessionClock previous_ = nullptr;
};

TEST_F(SessionCacheTest, AThirdEntryEvictsTheOldest) {
  SSL_SESSION* a = add("A");
  SSL_SESSION* b = add("B");
  SSL_SESSION* c = add("C");
  // The cache holds two entries, so adding C drops A and the count stays at 2.
  EXPECT_EQ(2u, db_->count);
  EXPECT_EQ(nullptr, get("A"));
  EXPECT_EQ(b, get("B"));
  EXPECT_EQ(c, get("C"));
  EXPECT_EQ(c, db_->first->session);  // newest first
  (void)a;                            // released by the eviction (the leak checkers watch)
}

TEST_F(SessionCacheTest, AnEntryLivesExactlyOneDay) {
  const int32_t stored = g_now;
  SSL_SESSION* s = add("peer");
  EXPECT_EQ(static_cast<uint32_t>(stored), db_->first->stored_at);
  // The limit is inclusive: at an age of 86400 seconds the entry is found, at 86401 it is not.
  // That failed lookup also unlinks the entry, which is why the count falls to 0 without a removal
  // call.
  g_now = stored + 86400;
  EXPECT_EQ(s, get("peer"));
  EXPECT_EQ(1u, db_->count);
  g_now = stored + 86401;
  EXPECT_EQ(nullptr, get("peer"));
  EXPECT_EQ(0u, db_->count);
  EXPECT_EQ(nullptr, db_->first);
  g_now = stored;
}

TEST_F(SessionCacheTest, KeysMatchByLengthAndEveryByte) {
  struct Case {
    std::string_view stored, looked_up;
    bool found;
  };
  // The keys with an embedded NUL need their explicit length of 3. Built from the bare literal,
  // both would end at "a", and the last row would match.
  const Case cases[] = {
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "abc", true},
      {std::string_view("a\0c", 3), std::string_view("a\0c", 3), true},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.looked_up));
    SSL_SESSION* s = add(c.stored);
    EXPECT_EQ(c.found ? s : nullptr, get(c.looked_up));
    // Removal must agree with lookup. After a miss the stored entry is still there, so it is
    // removed by its own key and the next case starts empty.
    EXPECT_EQ(c.found ? 0 : SEC_SSL_ERR_NO_SESSION_ENTRY, rm(c.looked_up));
    if (!c.found) {
      EXPECT_EQ(0, rm(c.stored));
    }
    EXPECT_EQ(0u, db_->count);
  }
}

// Adding an equal key does not replace the earlier entry. Both stay, the newer one hides the
// older, and each removal takes one, so the third finds nothing.
TEST_F(SessionCacheTest, RemovalTakesTheNewestOfTwoEqualKeys) {
  SSL_SESSION* older = add("k");
  SSL_SESSION* newer = add("k");
  EXPECT_EQ(newer, get("k"));
  EXPECT_EQ(0, rm("k"));
  EXPECT_EQ(older, get("k"));
  EXPECT_EQ(0, rm("k"));
  EXPECT_EQ(SEC_SSL_ERR_NO_SESSION_ENTRY, rm("k"));
}

TEST_F(SessionCacheTest, NullArgumentsAreRefusedAndOwnershipStaysWithTheCaller) {
  const uint8_t key[] = {1, 2};
  SSL_SESSION* s = SSL_SESSION_new();
  EXPECT_EQ(1, ssl_add_session_entry(nullptr, 2, s, db_));
  EXPECT_EQ(1, ssl_add_session_entry(key, 2, nullptr, db_));
  EXPECT_EQ(1, ssl_add_session_entry(key, 2, s, nullptr));
  SSL_SESSION_free(s);  // still ours
  EXPECT_EQ(1, ssl_rm_session_entry(nullptr, 2, db_));
  EXPECT_EQ(1, ssl_rm_session_entry(key, 2, nullptr));
  EXPECT_EQ(nullptr, ssl_get_session_entry(key, 2, nullptr));
  EXPECT_EQ(nullptr, ssl_get_session_entry(nullptr, 2, db_));
  EXPECT_EQ(1, ssl_create_session_db(nullptr));
  EXPECT_EQ(1, ssl_destroy_session_db(nullptr));
  // A pointer to a null cache is refused just like a null pointer.
  ssl_session_db* none = nullptr;
  EXPECT_EQ(1, ssl_destroy_session_db(&none));
}

TEST_F(SessionCacheTest, DestroyReleasesEveryEntry) {
  add("one");
  add("two");
  EXPECT_EQ(0, ssl_destroy_session_db(&db_));
  EXPECT_EQ(nullptr, db_);
}

TEST(GlobalSessionCacheTest, FirstContextCreatesItAndADestroyedOneComesBack) {
  sec_ssl_ctx_rec* first = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(first, nullptr);
  ssl_session_db* db = tessra::ssl::ssl_global_session_db;
  ASSERT_NE(db, nullptr);
  sec_ssl_ctx_rec* second = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  EXPECT_EQ(db, tessra::ssl::ssl_global_session_db);

  const uint8_t key[] = {'x'};
  ASSERT_EQ(0, ssl_add_session_entry(key, 1, SSL_SESSION_new(), db));
  EXPECT_EQ(0, ssl_destroy_session_db(&tessra::ssl::ssl_global_session_db));
  EXPECT_EQ(nullptr, tessra::ssl::ssl_global_session_db);
  sec_ssl_ctx_rec* third = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(tessra::ssl::ssl_global_session_db, nullptr);
  // Emptiness is checked rather than a changed address, since the allocator may reuse the old one.
  EXPECT_EQ(0u, tessra::ssl::ssl_global_session_db->count);
  EXPECT_EQ(nullptr, ssl_get_session_entry(key, 1, tessra::ssl::ssl_global_session_db));
  sec_ssl_ctx_free(first);
  sec_ssl_ctx_free(second);
  sec_ssl_ctx_free(third);
}

TEST(GlobalSessionCacheTest, InvalidateNeedsAnIdentity) {
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(ctx, nullptr);
  sec_ssl_conn_rec* anonymous = sec_ssl_new(ctx);
  EXPECT_EQ(1, sec_ssl_invalidate_session_entry(anonymous));
  const uint8_t id[] = {'s', 'u', 'p', 'l'};
  // The identity is set on the context before the second connection is made, because a connection
  // gets it from its context.
  ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, 4, id, nullptr, nullptr));
  sec_ssl_conn_rec* named = sec_ssl_new(ctx);
  EXPECT_EQ(SEC_SSL_ERR_NO_SESSION_ENTRY, sec_ssl_invalidate_session_entry(named));
  // The entry is stored under the same four bytes as the identity, so invalidation now finds it
  // and returns 0.
  ASSERT_EQ(0, ssl_add_session_entry(id, 4, SSL_SESSION_new(), tessra::ssl::ssl_global_session_db));
  EXPECT_EQ(0, sec_ssl_invalidate_session_entry(named));
  EXPECT_EQ(nullptr, ssl_get_session_entry(id, 4, tessra::ssl::ssl_global_session_db));
  sec_ssl_free(anonymous);
  sec_ssl_free(named);
  sec_ssl_ctx_free(ctx);
}

}  // namespace
}  // namespace tessra::test
