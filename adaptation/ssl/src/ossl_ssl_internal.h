// Internal declarations of the TLS adapter shared between its files.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qel_msg.h"
#include "sec_ssl.h"
#include "tessra_owned.h"

namespace tessra::ssl {

// The shared owners, also for files that reach the adapter by `using namespace tessra::ssl`.
using ::tessra::CryptoBuffer;
using ::tessra::CryptoOwned;
using ::tessra::CryptoText;
using ::tessra::Owned;
using ::tessra::Wipe;

// ---- Memory of the adapter (sec_ssl_malloc / sec_ssl_mfree) ----
//
// Objects are owned by Owned<T>, memory from sec_ssl_malloc by CryptoOwned<T> (tessra_owned.h).

// sec_alloc returns sizeof(T) uncleared bytes from sec_ssl_malloc, owned, or an empty owner.
template <class T>
CryptoOwned<T> sec_alloc() {
  return CryptoOwned<T>(static_cast<T*>(sec_ssl_malloc(static_cast<uint32_t>(sizeof(T)))));
}

// ---- Connection registry ----

inline constexpr int kMaxConnections = SEC_SSL_MAX_CONNECTIONS;

// The registry: each slot is NULL or a live connection. Not guarded by any lock.
extern sec_ssl_conn_rec* g_sec_ssl_conn[kMaxConnections];

// find_conn returns the registered connection of `ssl` without logging, or nullptr. For callers
// that probe; OpenSSL callbacks use sec_ssl_find_by_ssl, which logs a miss.
sec_ssl_conn_rec* find_conn(const SSL* ssl);

// ---- Session cache ----

// The process-wide cache, NULL until the first sec_ssl_ctx_new creates it (exported, sec_ssl.h).
using ::ssl_global_session_db;

// The clock of the session cache: seconds since 1970. app_getcurrtime unless a test set another.
using SessionClock = int32_t (*)();
SessionClock session_clock();
// set_session_clock installs `clock` (nullptr restores app_getcurrtime) and returns the previous
// one.
SessionClock set_session_clock(SessionClock clock);

// ---- Connections ----

// check_conn runs the entry checks of a connection operation: the class-0 trace of `name`
// followed by "()", then "NULL pointer to <name>()" or "NULL ssl->conn in <name>()" (class 4)
// for a NULL handle or a handle without its OpenSSL object. True when the operation may go on.
bool check_conn(const sec_ssl_conn_rec* ssl, const char* name);

// check_query runs the same checks for a query that also fills out-parameters: `outputs` false
// (one of them NULL) counts as a NULL handle. On false `*result` holds the query's code: -127
// for a NULL handle or out-parameter, 1 for a handle without its OpenSSL object.
bool check_query(const sec_ssl_conn_rec* ssl, bool outputs, const char* name, int32_t* result);

// ---- Contexts ----

// ensure_global_init creates the session cache and initialises OpenSSL once; true when the cache
// exists afterwards.
[[nodiscard]] bool ensure_global_init();

// version_allowed is false for a protocol version that the version policy of the context of
// `ssl` refuses although OpenSSL would negotiate it (TLS 1.1 under the TLS 1.0 and 1.2 policy).
bool version_allowed(const SSL* ssl, int version);

// is_client_method is true for the client methods the adapter hands out.
bool is_client_method(const SSL_METHOD* method);

// ---- Callback transport ----

// BIO_s_custom_mem returns the adapter's BIO type, made once (thread-safely); NULL only when
// OpenSSL cannot make it.
const BIO_METHOD* BIO_s_custom_mem();

// ---- Plaintext logging ----

// The plaintext logging switch, 0 (off) at load.
extern uint32_t g_log_plaintext;

// log_plaintext packages the `count` transferred bytes of `buffer` into messages of at most 2040
// bytes each and releases them; does nothing while the switch is off.
void log_plaintext(const void* buffer, int32_t length, int32_t count);

inline constexpr uint32_t kPlaintextChunk = 2040;

// A consumer of the plaintext messages: it sees each message (borrowed) before it is released.
// None by default.
using PlaintextSink = void (*)(const ilm_rec* message);
// set_plaintext_sink installs `sink` (nullptr: none) and returns the previous one.
PlaintextSink set_plaintext_sink(PlaintextSink sink);

}  // namespace tessra::ssl
