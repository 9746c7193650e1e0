// SPDX-License-Identifier: Apache-2.0
// The adapter's allocator and its session cache.
//
// Client connections resume sessions through this cache, not OpenSSL's: it maps a peer identity
// (at most 32 opaque bytes) to one counted session reference, keeps the two sessions stored last
// and gives a session out for one day after it was stored. One lock guards it for every thread.
// TLS 1.3 tickets live beside the entries (ossl_ssl_utils_tickets.cc).
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_time.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// The allocation site that OpenSSL's allocator records for the adapter's memory.
constexpr int kAllocLine = 135;

int32_t system_clock() { return app_getcurrtime(); }

std::atomic<SessionClock> g_clock{system_clock};

std::recursive_mutex g_cache_mutex;

bool key_matches(const ssl_session_entry* entry, const uint8_t* key, uint32_t key_len) {
  return entry->key_len == key_len && (key_len == 0 || std::memcmp(entry->key, key, key_len) == 0);
}

void free_entry(ssl_session_entry* entry) {
  sec_ssl_mfree(entry->key);
  if (entry->session != nullptr) SSL_SESSION_free(entry->session);
  sec_ssl_mfree(entry);
}

void evict_oldest(ssl_session_db* db) {
  ssl_session_entry** link = &db->first;
  while (*link != nullptr && (*link)->next != nullptr) link = &(*link)->next;
  if (*link == nullptr) return;
  ssl_session_entry* oldest = *link;
  *link = nullptr;
  --db->count;
  free_entry(oldest);
}

}  // namespace

SessionClock session_clock() { return g_clock.load(); }

SessionClock set_session_clock(SessionClock clock) {
  return g_clock.exchange(clock != nullptr ? clock : system_clock);
}

std::recursive_mutex& session_cache_mutex() { return g_cache_mutex; }

int32_t create_session_db(ssl_session_db** db) {
  const CacheLock lock(session_cache_mutex());
  auto* cache = static_cast<ssl_session_db*>(sec_ssl_malloc(sizeof(ssl_session_db)));
  *db = cache;
  if (cache == nullptr) return SEC_SSL_ERR_CACHE_NO_MEMORY;
  cache->first = nullptr;
  cache->count = 0;
  return SEC_SSL_OK;
}

int32_t destroy_session_db(ssl_session_db** db) {
  const CacheLock lock(session_cache_mutex());
  if (*db == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  (void)drop_all_tickets(*db);
  ssl_session_entry* entry = (*db)->first;
  while (entry != nullptr) {
    ssl_session_entry* next = entry->next;
    free_entry(entry);
    entry = next;
  }
  sec_ssl_mfree(*db);
  *db = nullptr;
  return SEC_SSL_OK;
}

int32_t add_session_entry(const uint8_t* key, uint32_t key_len, SSL_SESSION* session,
                          ssl_session_db* db) {
  const CacheLock lock(session_cache_mutex());
  if (db->count >= SSL_SESSION_DB_CAPACITY) evict_oldest(db);

  auto entry = sec_alloc<ssl_session_entry>();
  if (!entry) return SEC_SSL_ERR_CACHE_NO_MEMORY;
  // A zero-length key still gets its own (one-byte) block, so that every entry owns a copy.
  CryptoOwned<uint8_t> copy(static_cast<uint8_t*>(sec_ssl_malloc(key_len != 0 ? key_len : 1)));
  if (!copy) return SEC_SSL_ERR_CACHE_NO_MEMORY;
  if (key_len != 0) std::memcpy(copy.get(), key, key_len);

  entry->key_len = key_len;
  entry->key = copy.release();
  entry->session = session;
  entry->stored_at = static_cast<uint32_t>(session_clock()());
  entry->next = db->first;
  db->first = entry.release();
  ++db->count;
  return SEC_SSL_OK;
}

namespace {

// Removes the newest listed entry of the key: true when there was one.
bool remove_listed_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  for (ssl_session_entry** link = &db->first; *link != nullptr; link = &(*link)->next) {
    ssl_session_entry* entry = *link;
    if (!key_matches(entry, key, key_len)) continue;
    *link = entry->next;
    --db->count;
    free_entry(entry);
    return true;
  }
  return false;
}

}  // namespace

int32_t rm_listed_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  const CacheLock lock(session_cache_mutex());
  if (db == nullptr || key == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  return remove_listed_entry(key, key_len, db) ? SEC_SSL_OK : SEC_SSL_ERR_NO_SESSION_ENTRY;
}

int32_t rm_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  const CacheLock lock(session_cache_mutex());
  // The peer's TLS 1.3 tickets go with its entry: whoever drops a peer's session (new trust
  // anchors, new credentials) must not find it resumed from a ticket.
  // Tickets first: the key may be the entry's own copy (a caller that empties the cache passes
  // db->first->key), which goes with the entry.
  const bool tickets = drop_tickets(db, key, key_len) != 0;
  const bool listed = remove_listed_entry(key, key_len, db);
  return listed || tickets ? SEC_SSL_OK : SEC_SSL_ERR_NO_SESSION_ENTRY;
}

SSL_SESSION* get_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  // The session stays the cache's: a caller that uses it while other threads may remove the
  // entry holds session_cache_mutex() around the lookup and the use.
  const CacheLock lock(session_cache_mutex());
  for (ssl_session_entry* entry = db->first; entry != nullptr; entry = entry->next) {
    if (!key_matches(entry, key, key_len)) continue;
    const uint32_t now = static_cast<uint32_t>(session_clock()());
    if (entry->stored_at + SSL_SESSION_LIFETIME >= now) return entry->session;
    (void)remove_listed_entry(key, key_len, db);
    return nullptr;
  }
  return nullptr;
}

int32_t invalidate_session_entry(const sec_ssl_conn_rec* ssl) {
  // The lock covers the read of ssl_global_session_db too, which another thread may destroy.
  const CacheLock lock(session_cache_mutex());
  // Through the entry point: a connection without a peer identity is refused there.
  return ::ssl_rm_session_entry(ssl->peer.data, ssl->peer.length, ssl_global_session_db);
}

}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

uint32_t ssl_sess_db_last_update = 0;
ssl_session_db* ssl_global_session_db = nullptr;

void* sec_ssl_malloc(uint32_t size) {
  return CRYPTO_malloc(size, __FILE__, tessra::ssl::kAllocLine);
}

// NULL is skipped here rather than passed to OpenSSL's allocator, which forwards it to any hooks.
void sec_ssl_mfree(void* ptr) {
  if (ptr != nullptr) CRYPTO_free(ptr, __FILE__, __LINE__);
}

int32_t ssl_create_session_db(ssl_session_db** db) {
  if (db == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  return tessra::ssl::create_session_db(db);
}

int32_t ssl_destroy_session_db(ssl_session_db** db) {
  if (db == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  return tessra::ssl::destroy_session_db(db);
}

int32_t ssl_add_session_entry(const uint8_t* key, uint32_t key_len, SSL_SESSION* session,
                              ssl_session_db* db) {
  if (db == nullptr || key == nullptr || session == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  return tessra::ssl::add_session_entry(key, key_len, session, db);
}

int32_t ssl_rm_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  if (db == nullptr || key == nullptr) return SEC_SSL_ERR_CACHE_NULL_ARG;
  return tessra::ssl::rm_session_entry(key, key_len, db);
}

SSL_SESSION* ssl_get_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db) {
  if (db == nullptr || key == nullptr) return nullptr;
  return tessra::ssl::get_session_entry(key, key_len, db);
}

int32_t sec_ssl_invalidate_session_entry(sec_ssl_conn_rec* ssl) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_invalidate_session_entry()");
  if (ssl == nullptr) {
    kal_lib_trace(TRACE_ERROR, "NULL pointer to sec_ssl_invalidate_session_entry()");
    return SEC_ERROR_NULL_PTR;
  }
  return tessra::ssl::invalidate_session_entry(ssl);
}

}  // extern "C"
