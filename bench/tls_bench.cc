// SPDX-License-Identifier: Apache-2.0
// The TLS adapter against raw OpenSSL 3 over the same in-memory transport: full handshakes with
// server chains of 1, 3, 6 and 9 certificates, a resumed handshake, a full and a resumed TLS 1.3
// handshake, 16 KiB application-data
// transfers each way, and a connection's heap (its peak, what an idle connection holds, alone
// and five at once, and what stays after it is freed). Both clients talk to the same in-process
// OpenSSL server, which runs in a thread of its own (server_thread.h), through the same two byte
// queues (support/memory_link.h); the adapter's client reaches them through its transport
// callbacks, the raw client through a minimal BIO of its own. Only the client's work is timed and
// counted.
//
// Rows are made per protocol (tls_client.h): a row of another protocol version is one more line
// in kRows with its Protocol.
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"
#include "rows.h"
#include "sec_ssl.h"
#include "tls_client.h"
#include "tls_ops.h"

namespace tessra::bench {
namespace {

using tessra::support::MemoryLink;

// ---- The adapter's client ----

// The identity under which the adapter caches a connection's session. The cache is the
// process's, so operations that must not resume each other's sessions use identities of their own.
inline constexpr const char* kFullIdentity = "localhost:7275";
inline constexpr const char* kResumedIdentity = "localhost:7276";

struct AdapterClient {
  sec_ssl_ctx_rec* ctx;
  const char* identity;
  explicit AdapterClient(MemoryLink* link, const char* identity_ = kFullIdentity)
      : identity(identity_) {
    ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), ca);
    X509_free(ca);
    sec_ssl_ctx_set_io_funcs(ctx, MemoryLink::transport_read, MemoryLink::transport_write);
    use_link(link);
  }
  ~AdapterClient() { sec_ssl_ctx_free(ctx); }
  AdapterClient(const AdapterClient&) = delete;
  AdapterClient& operator=(const AdapterClient&) = delete;

  // The link that connections made from now on talk through (their io_arg).
  void use_link(MemoryLink* link) {
    sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, static_cast<uint32_t>(std::strlen(identity)),
                                   reinterpret_cast<const uint8_t*>(identity), link, nullptr);
  }
  // Drops the session cached under the identity.
  void forget() const {
    (void)ssl_rm_session_entry(reinterpret_cast<const uint8_t*>(identity),
                               static_cast<uint32_t>(std::strlen(identity)), ssl_global_session_db);
  }

  template <class Op>
  static int32_t drive(sec_ssl_conn_rec* conn, ServerThread& server, Op op) {
    for (;;) {
      const int32_t r = op();
      if (r > 0) return r;
      if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
      server.step();
    }
  }
  static bool connect(sec_ssl_conn_rec* conn, ServerThread& server, int32_t is_reuse) {
    return drive(conn, server, [&] { return sec_ssl_connect(conn, is_reuse); }) == 1;
  }

  // handshake_once makes a connection over the server's next connection, runs `handshake`
  // (connect, or a protocol's own) with `is_reuse` and closes the connection with close-notify,
  // as a client does: OpenSSL resumes no session of a connection freed without one. True when the
  // handshake was done and resumed exactly when `is_reuse` asked (is_reuse 0 drops the cached
  // session: the handshake is a full one). Both sides check that with the same OpenSSL call,
  // which is no work of the client's.
  template <class Handshake>
  bool handshake_once(ServerThread& server, int32_t is_reuse, Handshake handshake) const {
    server.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
    const bool ok = handshake(conn, server, is_reuse) && SSL_session_reused(conn->conn) == is_reuse;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

// ---- The measured operations, each on state of its own that lives across iterations ----

template <const Protocol& P, int Depth>
struct AdapterFull {
  Peer peer{P, Depth};
  AdapterClient client{&peer.server.link()};
  [[gnu::noinline]] bool once() {
    return client.handshake_once(peer.server, 0, AdapterClient::connect);
  }
};

template <const Protocol& P>
struct AdapterResumed {
  Peer peer{P};
  AdapterClient client{&peer.server.link(), kResumedIdentity};
  AdapterResumed() { (void)client.handshake_once(peer.server, 0, AdapterClient::connect); }
  [[gnu::noinline]] bool once() {
    return client.handshake_once(peer.server, 1, AdapterClient::connect);
  }
};

// ---- TLS 1.3: a full handshake and one resumed from a ticket ----
//
// Each side reads once after its handshake, as a client does before it closes: the tickets reach
// its store (the adapter's cache, the raw client's new-session callback). A ticket is used once
// on both sides: each resumption takes the newest ticket and keeps the one that comes with it.

inline constexpr const char* kTls13FullIdentity = "localhost:7277";
inline constexpr const char* kTls13ResumedIdentity = "localhost:7278";

struct AdapterClient13 : AdapterClient {
  AdapterClient13(MemoryLink* link, const char* peer_identity)
      : AdapterClient(link, peer_identity) {
    sec_ssl_ctx_set_tls13(ctx, 1);
  }
  // handshake: the handshake, then one read that meets the tickets (and would block).
  static bool handshake(sec_ssl_conn_rec* conn, ServerThread& server, int32_t is_reuse) {
    if (!connect(conn, server, is_reuse) || SSL_version(conn->conn) != TLS1_3_VERSION) {
      return false;
    }
    server.step();
    char buffer[16];
    const int32_t r = sec_ssl_read(conn, buffer, sizeof buffer);
    return r < 0 && sec_ssl_get_error(conn, r) == SEC_SSL_ERR_WOULD_BLOCK;
  }
};

struct RawClient13 : RawClient {
  SSL_SESSION* newest = nullptr;  // the last ticket that came
  RawClient13() : RawClient(kTls13) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
      auto* self = static_cast<RawClient13*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      SSL_SESSION_free(self->newest);
      self->newest = session;
      return 1;
    });
  }
  ~RawClient13() { SSL_SESSION_free(newest); }
  RawClient13(const RawClient13&) = delete;
  RawClient13& operator=(const RawClient13&) = delete;

  // handshake: as the adapter's, offering the newest ticket when `resume`.
  bool handshake(SSL* ssl, ServerThread& server, bool resume) {
    if (resume) {
      SSL_SESSION* ticket = newest;
      newest = nullptr;
      SSL_set_session(ssl, ticket);
      SSL_SESSION_free(ticket);
    }
    if (!connect(ssl, server) || SSL_version(ssl) != TLS1_3_VERSION) return false;
    server.step();
    char buffer[16];
    return SSL_read(ssl, buffer, sizeof buffer) < 0 &&
           SSL_get_error(ssl, -1) == SSL_ERROR_WANT_READ;
  }
};

struct AdapterFull13 {
  Peer peer{kTls13};
  AdapterClient13 client{&peer.server.link(), kTls13FullIdentity};
  // is_reuse 0: the tickets of the last one are dropped, the handshake is a full one.
  [[gnu::noinline]] bool once() {
    return client.handshake_once(peer.server, 0, AdapterClient13::handshake);
  }
};

struct RawFull13 {
  Peer peer{kTls13};
  RawClient13 client;
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    SSL* ssl = client.make(&peer.server.link());
    const bool ok = client.handshake(ssl, peer.server, false) && SSL_session_reused(ssl) == 0;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

struct AdapterResumed13 {
  Peer peer{kTls13};
  AdapterClient13 client{&peer.server.link(), kTls13ResumedIdentity};
  AdapterResumed13() { (void)client.handshake_once(peer.server, 0, AdapterClient13::handshake); }
  [[gnu::noinline]] bool once() {
    return client.handshake_once(peer.server, 1, AdapterClient13::handshake);
  }
};

struct RawResumed13 {
  Peer peer{kTls13};
  RawClient13 client;
  RawResumed13() {
    peer.server.begin();
    SSL* first = client.make(&peer.server.link());
    client.handshake(first, peer.server, false);
    SSL_shutdown(first);
    SSL_free(first);
  }
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    SSL* ssl = client.make(&peer.server.link());
    const bool ok = client.handshake(ssl, peer.server, true) && SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

// An established connection for the transfers.
template <const Protocol& P>
struct AdapterConnection {
  Peer peer{P};
  AdapterClient client{&peer.server.link()};
  sec_ssl_conn_rec* conn = nullptr;
  AdapterConnection() {
    peer.server.begin();
    conn = sec_ssl_new(client.ctx);
    AdapterClient::connect(conn, peer.server, 0);
  }
  ~AdapterConnection() { sec_ssl_free(conn); }
  AdapterConnection(const AdapterConnection&) = delete;
  AdapterConnection& operator=(const AdapterConnection&) = delete;
  int write(const void* b, int n) { return sec_ssl_write(conn, b, n); }
  int read(void* b, int n) { return sec_ssl_read(conn, b, n); }
};

// The two clients of the heap rows: open makes and connects a connection over a server,
// close shuts it down and frees it.
struct AdapterHeapClient {
  using Connection = sec_ssl_conn_rec*;
  AdapterClient client;
  explicit AdapterHeapClient(MemoryLink* link) : client(link) {}
  Connection open(ServerThread& server) {
    client.use_link(&server.link());
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    if (!AdapterClient::connect(conn, server, 0)) std::abort();
    return conn;
  }
  static int write(Connection c, const void* data, int n) { return sec_ssl_write(c, data, n); }
  static int read(Connection c, void* data, int n) { return sec_ssl_read(c, data, n); }
  void close(Connection c) {
    sec_ssl_shutdown(c);
    sec_ssl_free(c);
  }
  void forget() { client.forget(); }
};

// heap_row compares one figure of the two clients' heaps, as a difference or a ratio.
Measure heap_row(long Heap::*figure, int connections, Kind kind) {
  const Heap adapter = heap_of<AdapterHeapClient>(connections);
  const Heap raw = heap_of<RawHeapClient>(connections);
  const auto a = static_cast<double>(adapter.*figure);
  const auto r = static_cast<double>(raw.*figure);
  return {kind == Kind::kBytesRatio ? a / r : a - r, a, r};
}

// ---- The rows ----

constexpr double kFullTarget = 1.03;
constexpr double kResumedTarget = 1.04;
constexpr double kTransferTarget = 0.96;
constexpr double kResumedOverFullTarget = 0.15;
// Instructions of the client per handshake, adapter over raw.
constexpr double kFullInstructionTarget = 1.0005;
constexpr double kResumedInstructionTarget = 1.002;
// An idle connection holds at most this share of a raw connection's bytes (OpenSSL's default
// buffers); the peak is at most raw's; what stays after free is the cached session and the
// cache's entry for it.
constexpr double kIdleTarget = 0.40;
constexpr double kPeakTarget = 0;
constexpr double kRetainedTarget = 256;
constexpr const char* kDepthGroup = "full handshake by chain length";
constexpr double kDepthSpread = 0.03;

template <const Protocol& P, int Depth>
Row full_row(const char* label, const char* name, double instruction_target) {
  return {.label = label,
          .name = name,
          .kind = Kind::kTime,
          .target = kFullTarget,
          .measure = [] { return paired_time<AdapterFull<P, Depth>, RawFull<P, Depth>>(3, 2.0); },
          .run_side = run_side<AdapterFull<P, Depth>, RawFull<P, Depth>>,
          .instruction_iterations = 10,
          .instruction_target = instruction_target,
          .group = kDepthGroup,
          .group_spread = kDepthSpread};
}

template <const Protocol& P>
Row resumed_row(const char* label, const char* name) {
  return {.label = label,
          .name = name,
          .kind = Kind::kTime,
          .target = kResumedTarget,
          .measure = [] { return paired_time<AdapterResumed<P>, RawResumed<P>>(20, 3.0); },
          .run_side = run_side<AdapterResumed<P>, RawResumed<P>>,
          .instruction_iterations = 40,
          .instruction_target = kResumedInstructionTarget};
}

template <const Protocol& P>
Row write_row(const char* label, const char* name) {
  using A = Write16K<AdapterConnection<P>>;
  using R = Write16K<RawConnection<P>>;
  return {.label = label,
          .name = name,
          .kind = Kind::kThroughput,
          .target = kTransferTarget,
          .measure = [] { return paired_throughput<A, R>(50, 2.0); },
          .run_side = run_side<A, R>,
          .instruction_iterations = 200};
}

template <const Protocol& P>
Row read_row(const char* label, const char* name) {
  using A = Read16K<AdapterConnection<P>>;
  using R = Read16K<RawConnection<P>>;
  return {.label = label,
          .name = name,
          .kind = Kind::kThroughput,
          .target = kTransferTarget,
          .measure = [] { return paired_throughput<A, R>(50, 2.0); },
          .run_side = run_side<A, R>,
          .instruction_iterations = 200};
}

const Row kRows[] = {
    full_row<kTls12, 1>("full TLS 1.2 handshake, 1 certificate", "full_handshake",
                        kFullInstructionTarget),
    full_row<kTls12, 3>("full handshake, chain of 3", "full_handshake_chain3", 0),
    full_row<kTls12, 6>("full handshake, chain of 6", "full_handshake_chain6", 0),
    full_row<kTls12, 9>("full handshake, chain of 9", "full_handshake_chain9", 0),
    resumed_row<kTls12>("resumed TLS 1.2 handshake", "resumed_handshake"),
    {.label = "full TLS 1.3 handshake",
     .name = "full_handshake_tls13",
     .kind = Kind::kTime,
     .target = kFullTarget,
     .measure = [] { return paired_time<AdapterFull13, RawFull13>(3, 2.0); },
     .run_side = run_side<AdapterFull13, RawFull13>,
     .instruction_iterations = 10},
    {.label = "resumed TLS 1.3 handshake, from a ticket",
     .name = "resumed_handshake_tls13",
     .kind = Kind::kTime,
     .target = kResumedTarget,
     .measure = [] { return paired_time<AdapterResumed13, RawResumed13>(20, 3.0); },
     .run_side = run_side<AdapterResumed13, RawResumed13>,
     .instruction_iterations = 40},
    // The adapter against itself: a resumed handshake against a full one.
    {.label = "adapter: resumed / full handshake",
     .name = "resumed_over_full",
     .kind = Kind::kTime,
     .target = kResumedOverFullTarget,
     .measure = [] { return paired_time<AdapterResumed<kTls12>, AdapterFull<kTls12, 1>>(10, 2.0); },
     .run_side = run_side<AdapterResumed<kTls12>, AdapterFull<kTls12, 1>>,
     .instruction_iterations = 10},
    write_row<kTls12>("16 KiB write", "write_16k"),
    read_row<kTls12>("16 KiB read", "read_16k"),
    {.label = "connection heap, peak (handshake + 16 KiB each way)",
     .name = "heap_peak",
     .kind = Kind::kBytes,
     .target = kPeakTarget,
     .measure = [] { return heap_row(&Heap::peak, 1, Kind::kBytes); },
     .counts_heap = true},
    {.label = "idle connection heap, after the handshake",
     .name = "heap_idle",
     .kind = Kind::kBytesRatio,
     .target = kIdleTarget,
     .measure = [] { return heap_row(&Heap::idle, 1, Kind::kBytesRatio); },
     .counts_heap = true},
    {.label = "idle connections heap, 5 at once",
     .name = "heap_idle_5",
     .kind = Kind::kBytesRatio,
     .target = kIdleTarget,
     .measure = [] { return heap_row(&Heap::idle, SEC_SSL_MAX_CONNECTIONS, Kind::kBytesRatio); },
     .counts_heap = true},
    {.label = "heap retained after free (the cached session)",
     .name = "heap_retained",
     .kind = Kind::kBytes,
     .target = kRetainedTarget,
     .measure = [] { return heap_row(&Heap::retained, 1, Kind::kBytes); },
     .counts_heap = true},
};

}  // namespace

std::span<const Row> tls_rows() { return kRows; }

}  // namespace tessra::bench
