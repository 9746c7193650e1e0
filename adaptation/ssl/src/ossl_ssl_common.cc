// SPDX-License-Identifier: Apache-2.0
// The connection registry, the connection operations and their state queries, the mapping of
// OpenSSL's error kinds to result codes, and the logging of application data into messages.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_mem.h"
#include "qel_msg.h"
#include "qel_sync.h"
#include "sec_ssl.h"

namespace tessra::ssl {

sec_ssl_conn_rec* g_sec_ssl_conn[kMaxConnections] = {};
std::atomic<uint32_t> g_log_plaintext{0};

namespace {

// The checks of both families: `object` is the handle's OpenSSL object, `missing` the family's
// name for it in the trace.
Stop check_handle(const void* handle, const void* object, const EntryCheck& check, bool arguments,
                  const char* missing) {
  if (check.trace_entry) kal_lib_trace(TRACE_FUNC, "%s()", check.name);
  if (handle == nullptr || !arguments) {
    if (check.debug_null != nullptr) qel_agps_debug_printf(QEL_DBG_ERROR, "%s", check.debug_null);
    kal_lib_trace(TRACE_ERROR, "NULL pointer to %s()", check.name);
    return check.null_code;
  }
  if (object == nullptr) {
    if (check.debug_no_object != nullptr) {
      qel_agps_debug_printf(QEL_DBG_ERROR, "%s", check.debug_no_object);
    }
    kal_lib_trace(TRACE_ERROR, "NULL %s in %s()",
                  check.missing != nullptr ? check.missing : missing, check.name);
    return check.no_object_code;
  }
  return std::nullopt;
}

}  // namespace

std::int32_t openssl_result(int ret, const char* call, std::int32_t ok, std::int32_t failed) {
  if (ret == 1) return ok;
  kal_lib_trace(TRACE_ERROR, "%s() error: 0x%x", call, ret);
  return failed;
}

Stop check_entry(const sec_ssl_conn_rec* ssl, const EntryCheck& check, bool arguments) {
  return check_handle(ssl, ssl != nullptr ? ssl->conn : nullptr, check, arguments, "ssl->conn");
}

Stop check_entry(const sec_ssl_ctx_rec* ctx, const EntryCheck& check, bool arguments) {
  return check_handle(ctx, ctx != nullptr ? ctx->ctx : nullptr, check, arguments, "ctx->ctx");
}

namespace {

std::atomic<kal_mutexid> ssl_lib_mutex_id{nullptr};
std::atomic<PlaintextSink> g_plaintext_sink{nullptr};

// Guards changes of g_sec_ssl_conn. Never held while OpenSSL runs, so no callback can wait for it.
std::mutex g_registry_mutex;

// The OpenSSL object of each slot's record, as it was registered, for the lookups of the
// transport and the callbacks (several on every handshake step): they compare these without the
// lock and never read another connection's record, which its thread may be freeing. A slot's key
// is set after its record and cleared before it, so a key that matches belongs to a registered
// record whose slot only its own connection changes.
std::atomic<const SSL*> g_registered_ssl[kMaxConnections] = {};

std::atomic_ref<sec_ssl_conn_rec*> slot_of(int slot) {
  return std::atomic_ref<sec_ssl_conn_rec*>(g_sec_ssl_conn[slot]);
}

// The records as the 32-bit target lays them out.
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(sec_ssl_cert) == 8 && sizeof(sec_ssl_auth_name) == 8);
static_assert(sizeof(sec_ssl_ctx_rec) == 92);
static_assert(offsetof(sec_ssl_ctx_rec, peer_buf) == 20);
static_assert(offsetof(sec_ssl_ctx_rec, sdcard_cert) == 88);
static_assert(sizeof(sec_ssl_conn_rec) == 428);
static_assert(offsetof(sec_ssl_conn_rec, auth_names) == 80);
static_assert(offsetof(sec_ssl_conn_rec, resume) == 336);
static_assert(offsetof(sec_ssl_conn_rec, peer_cname) == 424);
static_assert(sizeof(sec_ssl_cert_verify_info) == 52);
static_assert(sizeof(ssl_session_entry) == 20 && sizeof(ssl_session_db) == 8);
#endif

// Addresses print as "%#x" on the 32-bit target and in full on wider platforms.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool has_transport(const sec_ssl_conn_rec* ssl) {
  return ssl->ctx != nullptr && ssl->ctx->read_callback != nullptr &&
         ssl->ctx->write_callback != nullptr;
}

// ---- Record buffers of client connections ----
//
// OpenSSL keeps a read and a write buffer of a record each (about 17 KB apiece) from a
// connection's first record to SSL_free. A client's connection spends most of its life waiting
// for its server, so it gives both back whenever it waits with nothing in them: once its handshake
// is done, and whenever a read finds nothing to read. While data flows (a handshake, a run of
// writes, a read that gets what it asked for) the buffers stay: giving them back after each record,
// as OpenSSL's release-buffers mode does, costs a tenth of a 16 KiB transfer on OpenSSL 3.5 and
// more than the adapter's own work in a handshake. The handshake's records are small, and it
// writes them through a buffer sized for handshake records, so that its peak stays below OpenSSL's
// default; application data goes in records of the full size once that buffer is gone.

// The largest record a client writes during its handshake: its hello, key exchange and
// Finished, and a client certificate chain of a few certificates, fit in one.
constexpr long kHandshakeFragment = 4096;

// handshake_buffers makes the write buffer of a handshake about to start the handshake's size.
void handshake_buffers(SSL* ssl) { (void)SSL_set_max_send_fragment(ssl, kHandshakeFragment); }

// SSL_free_buffers of OpenSSL 3.0.13, 3.1.5, 3.2.1, 3.3.0 and older frees a read buffer that still
// holds part of a record and then reads the freed memory (CVE-2024-4741): built on such a version,
// connections keep their buffers.
constexpr bool free_buffers_is_sound() {
  constexpr unsigned long version = OPENSSL_VERSION_NUMBER;
  constexpr unsigned minor = (version >> 20) & 0xff;
  constexpr unsigned patch = (version >> 4) & 0xff;
  switch (minor) {
    case 0:
      return patch >= 14;
    case 1:
      return patch >= 6;
    case 2:
      return patch >= 2;
    case 3:
      return patch >= 1;
    default:
      return true;
  }
}

// idle_buffers gives back the buffers of a client connection that waits, when both are empty;
// the first time, the records go back to their full size with them. (A connection whose buffers
// still hold data keeps them, and its handshake-sized records, until it waits with them empty.)
void idle_buffers(SSL* ssl) {
  if (!free_buffers_is_sound() || SSL_free_buffers(ssl) != 1) return;
  // Lowering the largest record lowered the split of long writes with it; both go back.
  (void)SSL_set_max_send_fragment(ssl, SSL3_RT_MAX_PLAIN_LENGTH);
  (void)SSL_set_split_send_fragment(ssl, SSL3_RT_MAX_PLAIN_LENGTH);
}

// read_waits gives back the buffers of an established client connection whose read found nothing
// to read.
void read_waits(SSL* ssl) {
  if (SSL_want_read(ssl) && SSL_is_server(ssl) == 0 && SSL_is_init_finished(ssl) != 0) {
    idle_buffers(ssl);
  }
}

// The server-side handshakes: no transport gives 4130, unread data 4149 (neither traced).
template <int (*Step)(SSL*)>
[[nodiscard]] int32_t server_handshake(sec_ssl_conn_rec* ssl, const char* name,
                                       const char* failure) {
  if (const Stop stop = check_entry(ssl, conn_operation(name))) return *stop;
  if (!has_transport(ssl)) return SEC_ERROR_SSL_NULL_CB;
  if (SSL_pending(ssl->conn) != 0) return SEC_ERROR_SSL_READ_REQUIRED;
  const int r = Step(ssl->conn);
  if (r != 1) kal_lib_trace(TRACE_ERROR, failure, r);
  return r;
}

// Error kinds of SSL_get_error and the codes they map to; kinds beyond the table are unknown.
constexpr std::array<int32_t, 9> kErrorCodes = {
    SEC_SSL_OK,                    // SSL_ERROR_NONE
    SEC_SSL_ERR_OPENSSL,           // SSL_ERROR_SSL
    SEC_SSL_ERR_WOULD_BLOCK,       // SSL_ERROR_WANT_READ
    SEC_SSL_ERR_WOULD_BLOCK,       // SSL_ERROR_WANT_WRITE
    SEC_SSL_ERR_WANT_CLIENT_CERT,  // SSL_ERROR_WANT_X509_LOOKUP
    SEC_SSL_ERR_OPENSSL,           // SSL_ERROR_SYSCALL
    SEC_SSL_ERR_CLOSED,            // SSL_ERROR_ZERO_RETURN
    SEC_SSL_ERR_WOULD_BLOCK,       // SSL_ERROR_WANT_CONNECT
    SEC_SSL_ERR_WOULD_BLOCK,       // SSL_ERROR_WANT_ACCEPT
};
static_assert(SSL_ERROR_WANT_ACCEPT + 1 == kErrorCodes.size());

// Stores the new session of a finished full handshake under the connection's identity.
void cache_new_session(sec_ssl_conn_rec* ssl) {
  qel_agps_debug_printf(QEL_DBG_DEBUG,
                        "ret == 1 && ssl->peer.length && SSL_is_init_finished(ssl->conn) && "
                        "!SSL_session_reused(ssl->conn)");
  // The stale entry goes and the new one comes in one step for the other threads.
  const CacheLock lock(session_cache_mutex());
  if (ssl->resume == SEC_SSL_RESUME_OFFERED) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "  -> ssl_rm_session_entry()");
    (void)ssl_rm_session_entry(ssl->peer.data, ssl->peer.length, ssl_global_session_db);
  }
  Owned<SSL_SESSION> session(SSL_get1_session(ssl->conn));
  std::array<unsigned char, 16> id{};
  if (session) {
    unsigned int id_len = 0;
    const unsigned char* id_bytes = SSL_SESSION_get_id(session.get(), &id_len);
    std::memcpy(id.data(), id_bytes, std::min<std::size_t>(id_len, id.size()));
  }
  kal_lib_trace(TRACE_INFO,
                "Cache new session: "
                "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10],
                id[11], id[12], id[13], id[14], id[15]);
  // A session the cache cannot take does not fail the connect; the reference is dropped then.
  if (session && ssl_add_session_entry(ssl->peer.data, ssl->peer.length, session.get(),
                                       ssl_global_session_db) == SEC_SSL_OK) {
    (void)session.release();
  }
  ssl->resume = SEC_SSL_RESUME_STORED;
  qel_agps_debug_printf(QEL_DBG_DEBUG, "-> ssl_add_session_entry(): ssl->resume = 2");
}

}  // namespace

PlaintextSink set_plaintext_sink(PlaintextSink sink) { return g_plaintext_sink.exchange(sink); }

namespace {

// The lookup of find_conn, also made in place by sec_ssl_find_by_ssl (every transport call).
[[gnu::always_inline]] inline sec_ssl_conn_rec* registered(const SSL* ssl) {
  for (int slot = 0; slot < kMaxConnections; ++slot) {
    if (g_registered_ssl[slot].load(std::memory_order_acquire) != ssl) continue;
    sec_ssl_conn_rec* rec = slot_of(slot).load(std::memory_order_relaxed);
    if (rec != nullptr && rec->conn == ssl) return rec;
  }
  return nullptr;
}

}  // namespace

sec_ssl_conn_rec* find_conn(const SSL* ssl) { return registered(ssl); }

void log_plaintext(const void* buffer, int32_t /*length*/, int32_t count) {
  if (g_log_plaintext.load(std::memory_order_relaxed) == 0 || buffer == nullptr || count <= 0) {
    return;
  }
  const uint32_t module_id = stack_get_active_module_id();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const auto total = static_cast<uint32_t>(count);
  for (uint32_t done = 0; done < total;) {
    const uint32_t chunk = std::min(kPlaintextChunk, total - done);
    const uint32_t more = done + chunk < total ? 1 : 0;
    ilm_rec* message = _qel_allocate_ilm(module_id, __FILE__, 289);
    local_para_hdr* para = _qel_construct_local_para(16, QEL_LOCAL_PARA_CLEAR, __FILE__, 292);
    peer_buff_hdr* peer =
        _qel_construct_peer_buff(static_cast<uint16_t>(chunk), 0, 0, 0, __FILE__, 300);
    if (para != nullptr) {
      const uint32_t fields[3] = {total, chunk, more};
      std::memcpy(reinterpret_cast<uint8_t*>(para) + sizeof(local_para_hdr), fields, sizeof fields);
    }
    if (peer != nullptr) std::memcpy(qel_get_pdu_ptr(peer, nullptr), bytes + done, chunk);
    // The messages are released as soon as they are built (and seen by the sink, if any), so
    // that nothing accumulates.
    if (message != nullptr) {
      message->para = para;
      message->buff = peer;
      if (const PlaintextSink sink = g_plaintext_sink.load(); sink != nullptr) sink(message);
      _qel_free_ilm(message, __FILE__, __LINE__);
      sys_mem_free(message, __FILE__, __LINE__);
    } else {
      if (para != nullptr) _qel_free_local_para(para, __FILE__, __LINE__);
      if (peer != nullptr) _qel_free_peer_buff(peer, __FILE__, __LINE__);
    }
    done += chunk;
  }
}

sec_ssl_conn_rec* new_connection(sec_ssl_ctx_rec* ctx) {
  Owned<SSL> conn(SSL_new(ctx->ctx));
  if (!conn) {
    kal_lib_trace(TRACE_ERROR, "SSL_new() error");
    return nullptr;
  }
  // Both BIOs are made before the record is registered, so that a failure leaves nothing behind.
  const BIO_METHOD* method = BIO_s_custom_mem();
  if (method == nullptr) {
    kal_lib_trace(TRACE_ERROR, "BIO_meth_new() error");
    return nullptr;
  }
  Owned<BIO> rbio(BIO_new(method));
  Owned<BIO> wbio(BIO_new(method));
  if (!rbio || !wbio) {
    kal_lib_trace(TRACE_ERROR, "BIO_new() error");
    return nullptr;
  }
  auto rec = sec_alloc<sec_ssl_conn_rec>();
  if (!rec) return nullptr;
  std::memset(rec.get(), 0, sizeof(sec_ssl_conn_rec));
  rec->conn = conn.get();
  if (sec_ssl_register(rec.get()) < 0) return nullptr;
  keep_security_level(conn.get());

  rec->ctx = ctx;
  if (ctx->peer.length != 0 && ctx->peer.data != nullptr) {
    const uint32_t length = std::min<uint32_t>(ctx->peer.length, SEC_SSL_PEER_ID_MAX);
    std::memcpy(rec->peer_buf, ctx->peer.data, length);
    rec->peer.data = rec->peer_buf;
    rec->peer.length = length;
  }
  // Installed on the shared context by every new connection; written only when it is not there
  // yet, so that connections of one context made in several threads do not write it at once.
  if (SSL_CTX_get_client_cert_cb(ctx->ctx) != sec_ssl_client_cert_cb) {
    SSL_CTX_set_client_cert_cb(ctx->ctx, sec_ssl_client_cert_cb);
  }
  rec->io_arg = ctx->io_arg;
  rec->alert_arg = ctx->alert_arg;

  BIO_ctrl(rbio.get(), BIO_C_SET_SSL, 0, conn.get());
  BIO_ctrl(wbio.get(), BIO_C_SET_SSL, 0, conn.get());
  SSL_set_bio(conn.get(), rbio.release(), wbio.release());
  (void)conn.release();
  return rec.release();
}

void release_buffers(sec_ssl_conn_rec* ssl) {
  sec_ssl_mfree(ssl->peer_cname);
  ssl->peer_cname = nullptr;
  ssl->peer_cert.len = 0;
  sec_ssl_mfree(ssl->peer_cert.data);
  ssl->peer_cert.data = nullptr;
  // Names are stored from the first entry on and counted in auth_name_num (a new request frees
  // the old ones first), so no entry past the count holds a buffer.
  const std::size_t stored = std::min<std::size_t>(ssl->auth_name_num, kMaxAuthNames);
  for (std::size_t i = 0; i < stored; ++i) {
    sec_ssl_auth_name& name = ssl->auth_names[i];
    if (name.data == nullptr) continue;
    sec_ssl_mfree(name.data);
    name.data = nullptr;
  }
}

std::int32_t client_handshake(sec_ssl_conn_rec* ssl, std::int32_t is_reuse) {
  if (!has_transport(ssl)) {
    qel_agps_debug_printf(QEL_DBG_ERROR,
                          "sec_ssl_connect(): SEC_ERROR_SSL_NULL_CB(ssl->ctx->read_callback == "
                          "NULL || ssl->ctx->write_callback == NULL)");
    return SEC_ERROR_SSL_NULL_CB;
  }
  if (SSL_pending(ssl->conn) != 0) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "sec_ssl_connect(): SEC_ERROR_SSL_READ_REQUIRED");
    return SEC_ERROR_SSL_READ_REQUIRED;
  }
  // Only the first call of a handshake looks into the cache, not one repeated after would-block.
  const bool first_call = SSL_in_before(ssl->conn) && SSL_in_connect_init(ssl->conn);
  if (first_call) handshake_buffers(ssl->conn);
  if (ssl->peer.length != 0 && first_call) {
    qel_agps_debug_printf(
        QEL_DBG_DEBUG,
        "ssl->peer.length && SSL_in_before(ssl->conn) && SSL_in_connect_init(ssl->conn)");
    // The session found stays the cache's: the lock keeps another thread from removing it
    // before OpenSSL has taken its own reference, or a removal from racing the lookup.
    const CacheLock lock(session_cache_mutex());
    SSL_SESSION* session =
        ssl_get_session_entry(ssl->peer.data, ssl->peer.length, ssl_global_session_db);
    // With TLS 1.3 the peer's newest ticket comes first, out of the cache for good: a ticket is
    // offered once.
    Owned<SSL_SESSION> ticket;
    if (ssl_global_session_db != nullptr && tls13_enabled(ssl->ctx->ctx)) {
      if (is_reuse != 0) {
        ticket = take_ticket(ssl_global_session_db, ssl->peer.data, ssl->peer.length);
        if (ticket) session = ticket.get();
      } else if (session == nullptr &&
                 ticket_count(ssl_global_session_db, ssl->peer.data, ssl->peer.length) != 0) {
        (void)drop_tickets(ssl_global_session_db, ssl->peer.data, ssl->peer.length);
      }
    }
    qel_agps_debug_printf(QEL_DBG_DEBUG, "[agps] WARNING: session re-use  sess=%p  is_reuse=%d\n",
                          static_cast<void*>(session), is_reuse);
    qel_agps_debug_printf(QEL_DBG_DEBUG, "  -> ssl_get_session_entry()");
    // A session of a version that the policy refuses would be resumed without the check of the
    // full handshake: it is dropped like one the caller does not want.
    const bool usable =
        session != nullptr && version_allowed(ssl->conn, SSL_SESSION_get_protocol_version(session));
    if (ticket) {
      qel_agps_debug_printf(QEL_DBG_DEBUG, "    -> sess != NULL: ssl->resume = 1");
      if (SSL_set_session(ssl->conn, ticket.get()) == 1) ssl->resume = SEC_SSL_RESUME_OFFERED;
    } else if (session != nullptr) {
      if (is_reuse != 0 && usable) {
        qel_agps_debug_printf(QEL_DBG_DEBUG, "    -> sess != NULL: ssl->resume = 1");
        if (SSL_set_session(ssl->conn, session) == 1) ssl->resume = SEC_SSL_RESUME_OFFERED;
      } else {
        (void)ssl_rm_session_entry(ssl->peer.data, ssl->peer.length, ssl_global_session_db);
      }
    }
  }
  const int r = SSL_connect(ssl->conn);
  qel_agps_debug_printf(QEL_DBG_DEBUG, "SSL_connect() ret:%d", r);
  if (r != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_connect() error: 0x%x", static_cast<unsigned>(r));
    return r;
  }
  idle_buffers(ssl->conn);
  // A connect called again on a finished handshake must not store its session a second time:
  // the duplicate would evict another peer's entry. The cheap tests come first: every resumed
  // handshake ends here.
  if (ssl->peer.length == 0 || ssl->resume == SEC_SSL_RESUME_STORED ||
      SSL_session_reused(ssl->conn) != 0 || !SSL_is_init_finished(ssl->conn)) {
    return r;
  }
  // A TLS 1.3 session is resumable only from the tickets that come after the handshake; they
  // are stored as they arrive (store_ticket). An offered ticket is out of the cache already.
  // A TLS 1.2 session offered to a server that now speaks TLS 1.3 was refused: it goes, its
  // peer's tickets (of other connections) stay.
  if (SSL_version(ssl->conn) == TLS1_3_VERSION) {
    if (ssl->resume == SEC_SSL_RESUME_OFFERED) {
      (void)rm_listed_session_entry(ssl->peer.data, ssl->peer.length, ssl_global_session_db);
    }
    return r;
  }
  cache_new_session(ssl);
  return r;
}

namespace {

// error_code maps the failed result `ret` of an operation on `ssl` to the adapter's code.
std::int32_t error_code(const sec_ssl_conn_rec* ssl, std::int32_t ret) {
  int32_t code = SEC_SSL_OK;
  if (SSL_get_verify_result(ssl->conn) != X509_V_OK) {
    code = SEC_SSL_ERR_CERT_VERIFY;
  } else {
    const int kind = SSL_get_error(ssl->conn, ret);
    if (kind == SSL_ERROR_WANT_X509_LOOKUP) {
      // The context's credentials were handed over and could not be used: asking the client
      // again for what it already gave would have it supply them over and over.
      code = client_credentials_unusable(ssl->conn) ? SEC_SSL_ERR_BAD_KEY
                                                    : SEC_SSL_ERR_WANT_CLIENT_CERT;
    } else {
      kal_lib_trace(TRACE_INFO, "SSL: SSL_get_error(), return=%d", kind);
      if (kind >= 0 && static_cast<std::size_t>(kind) < kErrorCodes.size()) {
        code = kErrorCodes[static_cast<std::size_t>(kind)];
      } else {
        code = ret < 0 ? SEC_SSL_ERR_UNKNOWN_KIND : SEC_SSL_ERR_OPENSSL;
      }
    }
  }
  kal_lib_trace(TRACE_INFO, "SSL: sec_ssl_get_error(), return=%d", code);
  return code;
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

kal_mutexid ssl_lib_init(void) {
  tessra::ssl::ssl_lib_mutex_id = kal_create_mutex("ssl_lib_mutex");
  return tessra::ssl::ssl_lib_mutex_id.load();
}

int32_t sec_ssl_register(sec_ssl_conn_rec* rec) {
  if (rec == nullptr) return SEC_SSL_ERR_REGISTRY;  // an empty slot would stay empty
  const std::lock_guard<std::mutex> lock(tessra::ssl::g_registry_mutex);
  for (int slot = 0; slot < tessra::ssl::kMaxConnections; ++slot) {
    if (g_sec_ssl_conn[slot] != nullptr) continue;
    tessra::ssl::slot_of(slot).store(rec, std::memory_order_relaxed);
    tessra::ssl::g_registered_ssl[slot].store(rec->conn, std::memory_order_release);
    qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_register(): %d, %#" PRIxPTR ", %#" PRIxPTR, slot,
                          addr(rec), addr(rec != nullptr ? rec->conn : nullptr));
    return slot;
  }
  qel_agps_debug_printf(QEL_DBG_ERROR, "sec_ssl_register(): out of space");
  return SEC_SSL_ERR_REGISTRY;
}

int32_t sec_ssl_unregister(sec_ssl_conn_rec* rec) {
  const std::lock_guard<std::mutex> lock(tessra::ssl::g_registry_mutex);
  for (int slot = 0; slot < tessra::ssl::kMaxConnections; ++slot) {
    if (rec == nullptr || g_sec_ssl_conn[slot] != rec) continue;
    qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_unregister(): %d, %#" PRIxPTR ", %#" PRIxPTR,
                          slot, addr(rec), addr(rec->conn));
    tessra::ssl::g_registered_ssl[slot].store(nullptr, std::memory_order_release);
    tessra::ssl::slot_of(slot).store(nullptr, std::memory_order_relaxed);
    return slot;
  }
  qel_agps_debug_printf(QEL_DBG_ERROR, "sec_ssl_unregister(): %#" PRIxPTR " no found", addr(rec));
  return SEC_SSL_ERR_REGISTRY;
}

sec_ssl_conn_rec* sec_ssl_find_by_ssl(const SSL* ssl) {
  sec_ssl_conn_rec* rec = ssl != nullptr ? tessra::ssl::registered(ssl) : nullptr;
  if (rec == nullptr) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "sec_ssl_find_by_ssl(): %#" PRIxPTR " no found",
                          addr(ssl));
  }
  return rec;
}

sec_ssl_conn_rec* sec_ssl_new(sec_ssl_ctx_rec* ctx) {
  constexpr EntryCheck kCheck{.name = "sec_ssl_new", .missing = "ssl->conn"};
  if (check_entry(ctx, kCheck)) return nullptr;
  return tessra::ssl::new_connection(ctx);
}

void sec_ssl_free(sec_ssl_conn_rec* ssl) {
  if (check_entry(ssl, conn_operation("sec_ssl_free"))) return;
  // OpenSSL takes a connection freed without its own close-notify for a broken one and makes
  // its session unresumable, which would silently spoil the entry in our cache. A finished
  // handshake that no fatal error ended (that sets it back in init) keeps its session usable.
  // After sec_ssl_shutdown the mark is there already.
  const int shutdown = SSL_get_shutdown(ssl->conn);
  if ((shutdown & SSL_SENT_SHUTDOWN) == 0 && SSL_is_init_finished(ssl->conn)) {
    SSL_set_shutdown(ssl->conn, shutdown | SSL_SENT_SHUTDOWN);
  }
  // Out of the registry before the SSL object goes: another thread's new SSL object may get its
  // address at once, and a lookup for it must not find this record.
  (void)sec_ssl_unregister(ssl);
  SSL_free(ssl->conn);
  tessra::ssl::release_buffers(ssl);
  sec_ssl_mfree(ssl);
}

int32_t sec_ssl_connect(sec_ssl_conn_rec* ssl, int32_t is_reuse) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_connect()");
  qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_connect()");
  constexpr EntryCheck kCheck{
      .name = "sec_ssl_connect",
      .no_object_code = SEC_ERROR_NULL_PTR,
      .trace_entry = false,
      .debug_null = "sec_ssl_connect(): SEC_ERROR_NULL_PTR(ssl)",
      .debug_no_object = "sec_ssl_connect(): SEC_ERROR_NULL_PTR(ssl->conn)",
  };
  if (const Stop stop = check_entry(ssl, kCheck)) return *stop;
  return tessra::ssl::client_handshake(ssl, is_reuse);
}

int32_t sec_ssl_accept(sec_ssl_conn_rec* ssl) {
  return tessra::ssl::server_handshake<SSL_accept>(ssl, "sec_ssl_accept",
                                                   "SSL_accept() error: 0x%x");
}

int32_t sec_ssl_do_handshake(sec_ssl_conn_rec* ssl) {
  return tessra::ssl::server_handshake<SSL_do_handshake>(ssl, "sec_ssl_do_handshake",
                                                         "SSL_do_handshake() error: 0x%x");
}

int32_t sec_ssl_renegotiate(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_renegotiate"))) return *stop;
  // TLS 1.3 has no renegotiation (its KeyUpdate needs no call). Answered here, so that OpenSSL
  // leaves no error on the queue for a later operation to trip over.
  if (SSL_version(ssl->conn) == TLS1_3_VERSION) {
    kal_lib_trace(TRACE_ERROR, "sec_ssl_renegotiate(): no renegotiation in TLSv1.3");
    return SEC_SSL_ERR_INVALID_PARAM;
  }
  const int r = SSL_renegotiate(ssl->conn);
  if (r != 1) kal_lib_trace(TRACE_ERROR, "SSL_renegotiate() error: 0x%x", static_cast<unsigned>(r));
  return r;
}

int32_t sec_ssl_session_reused(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_session_reused"))) return *stop;
  const int r = SSL_session_reused(ssl->conn);
  if (r == -1)
    kal_lib_trace(TRACE_ERROR, "SSL_session_reused() error: 0x%x", static_cast<unsigned>(r));
  return r;
}

int32_t sec_ssl_session_established(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_session_established")))
    return *stop;
  return SSL_is_init_finished(ssl->conn) ? SEC_SSL_TRUE : SEC_SSL_FALSE;
}

int32_t sec_ssl_read(sec_ssl_conn_rec* ssl, void* buffer, int32_t length) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_read"))) return *stop;
  if (buffer == nullptr) {
    ssl->last_error = 1;
    return SEC_ERROR_NULL_PTR;
  }
  const int r = SSL_read(ssl->conn, buffer, length);
  kal_lib_trace(TRACE_INFO, "SSL: SSL_read(buflen=%d), return=%d", length, r);
  if (r > 0) {
    tessra::ssl::log_plaintext(buffer, length, r);
  } else {
    tessra::ssl::read_waits(ssl->conn);
    kal_lib_trace(TRACE_ERROR, "SSL_read() error: 0x%x", static_cast<unsigned>(r));
  }
  return r;
}

int32_t sec_ssl_write(sec_ssl_conn_rec* ssl, const void* buffer, int32_t length) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_write"))) return *stop;
  if (buffer == nullptr) {
    ssl->last_error = 1;
    return SEC_ERROR_NULL_PTR;
  }
  const int r = SSL_write(ssl->conn, buffer, length);
  if (r > 0) {
    tessra::ssl::log_plaintext(buffer, length, r);
  } else {
    kal_lib_trace(TRACE_ERROR, "SSL_write() error: 0x%x", static_cast<unsigned>(r));
  }
  return r;
}

int32_t sec_ssl_want_read(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_want_read"))) return *stop;
  return SSL_want(ssl->conn) == SSL_READING ? SEC_SSL_TRUE : SEC_SSL_FALSE;
}

int32_t sec_ssl_want_write(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_want_write"))) return *stop;
  return SSL_want(ssl->conn) == SSL_WRITING ? SEC_SSL_TRUE : SEC_SSL_FALSE;
}

int32_t sec_ssl_shutdown(sec_ssl_conn_rec* ssl) {
  if (const Stop stop = check_entry(ssl, conn_operation("sec_ssl_shutdown"))) return *stop;
  const int r = SSL_shutdown(ssl->conn);
  if (r == -1) kal_lib_trace(TRACE_ERROR, "SSL_shutdown() error: 0x%x", ssl->last_error);
  return r;
}

int32_t sec_ssl_get_error(sec_ssl_conn_rec* ssl, int32_t ret) {
  kal_lib_trace(TRACE_INFO, "sec_ssl_get_error(ret=%d)", ret);
  constexpr EntryCheck kCheck{.name = "sec_ssl_get_error",
                              .null_code = SEC_SSL_OK,
                              .no_object_code = SEC_SSL_OK,
                              .trace_entry = false};
  if (const Stop stop = check_entry(ssl, kCheck)) return *stop;
  return tessra::ssl::error_code(ssl, ret);
}

void sec_ssl_clear_library_error(void) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_clear_library_error()");
  ERR_clear_error();
}

void sec_ssl_log_plaintext(uint32_t on) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_log_plaintext()");
  tessra::ssl::g_log_plaintext.store(on, std::memory_order_relaxed);
}

int32_t sec_ssl_disable_client_auth(sec_ssl_conn_rec* ssl) {
  constexpr EntryCheck kCheck{.name = "sec_ssl_disable_client_auth",
                              .null_code = SEC_SSL_FALSE,
                              .no_object_code = SEC_SSL_FALSE,
                              .trace_entry = false};
  if (const Stop stop = check_entry(ssl, kCheck)) return *stop;
  ssl->client_auth_disabled = 1;
  return SEC_SSL_TRUE;
}

}  // extern "C"
