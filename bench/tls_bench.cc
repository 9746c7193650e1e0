// The TLS adapter against raw OpenSSL 3 over the same in-memory transport: full TLS 1.2
// handshakes with server chains of 1, 3, 6 and 9 certificates, a resumed handshake, a full and a
// resumed TLS 1.3 handshake, 16 KiB
// application-data transfers each way, and one connection's heap. Both clients talk to the same
// in-process OpenSSL server through the same two byte queues (support/memory_link.h); the
// adapter's client reaches them through its transport callbacks, the raw client through a
// minimal BIO of its own.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_material.h"
#include "harness.h"
#include "memory_link.h"
#include "rows.h"
#include "sec_ssl.h"

namespace tessra::bench {
namespace {

using tessra::support::MemoryLink;

X509* load_ca() {
  BIO* bio = BIO_new_file(material("ca.pem").c_str(), "r");
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca == nullptr) std::abort();
  return ca;
}

// The server's context: TLS 1.2 at most, the server certificate and `depth` - 1 intermediates.
struct Server {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  explicit Server(int depth) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    const std::string chain = material(("chain" + std::to_string(depth) + ".pem").c_str());
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, material("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  ~Server() { SSL_CTX_free(ctx); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

// A server and the link to it.
struct Peer {
  Server server;
  MemoryLink link{server.ctx};
  explicit Peer(int depth = 1) : server(depth) {}
};

// ---- The adapter's client ----

// The identity under which the adapter caches a connection's session. The cache is the
// process's, so operations that must not resume each other's sessions use identities of their own.
inline constexpr const char* kFullIdentity = "localhost:7275";
inline constexpr const char* kResumedIdentity = "localhost:7276";

struct AdapterClient {
  sec_ssl_ctx_rec* ctx;
  explicit AdapterClient(MemoryLink* link, const char* identity = kFullIdentity) {
    ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), ca);
    X509_free(ca);
    sec_ssl_ctx_set_io_funcs(ctx, MemoryLink::transport_read, MemoryLink::transport_write);
    sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, static_cast<uint32_t>(std::strlen(identity)),
                                   reinterpret_cast<const uint8_t*>(identity), link, nullptr);
  }
  ~AdapterClient() { sec_ssl_ctx_free(ctx); }
  AdapterClient(const AdapterClient&) = delete;
  AdapterClient& operator=(const AdapterClient&) = delete;

  template <class Op>
  static int32_t drive(sec_ssl_conn_rec* conn, MemoryLink& link, Op op) {
    for (;;) {
      const int32_t r = op();
      if (r > 0) return r;
      if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
      link.step();
    }
  }
  static bool connect(sec_ssl_conn_rec* conn, MemoryLink& link, int32_t is_reuse) {
    return drive(conn, link, [&] { return sec_ssl_connect(conn, is_reuse); }) == 1;
  }
};

// ---- The raw OpenSSL client, on a minimal BIO over the same queues ----

int raw_bio_read(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const int r = static_cast<MemoryLink*>(BIO_get_data(bio))->read(buffer, length);
  if (r == tessra::support::kLinkWouldBlock) BIO_set_retry_read(bio);
  return r;
}
int raw_bio_write(BIO* bio, const char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  return static_cast<MemoryLink*>(BIO_get_data(bio))->write(buffer, length);
}
long raw_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
int raw_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* raw_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench queues");
    BIO_meth_set_read(m, raw_bio_read);
    BIO_meth_set_write(m, raw_bio_write);
    BIO_meth_set_ctrl(m, raw_bio_ctrl);
    BIO_meth_set_create(m, raw_bio_create);
    return m;
  }();
  return method;
}

struct RawClient {
  SSL_CTX* ctx;
  RawClient() {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // OpenSSL's default security level, which the adapter holds TLS 1.2 to (it lowers the level
    // only for TLS 1.0 and 1.1). A raw client at level 0 would skip checks of key, signature and
    // group strength that the adapter's TLS 1.2 handshake makes, and the ratio would count them
    // as the adapter's overhead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
  }
  ~RawClient() { SSL_CTX_free(ctx); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  SSL* make(MemoryLink* link) const {
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(raw_bio_method());
    BIO* wbio = BIO_new(raw_bio_method());
    BIO_set_data(rbio, link);
    BIO_set_data(wbio, link);
    SSL_set_bio(ssl, rbio, wbio);
    return ssl;
  }
  template <class Op>
  static int drive(SSL* ssl, MemoryLink& link, Op op) {
    for (;;) {
      const int r = op();
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
      link.step();
    }
  }
};

// ---- The measured operations, each on state of its own that lives across iterations ----

constexpr int kBulk = 16 * 1024;

template <int Depth>
struct AdapterFull {
  Peer peer{Depth};
  AdapterClient client{&peer.link};
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    // is_reuse 0 drops the cached session: every handshake is a full one.
    const bool ok = AdapterClient::connect(conn, peer.link, 0) && sec_ssl_session_reused(conn) == 0;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

template <int Depth>
struct RawFull {
  Peer peer{Depth};
  RawClient client;
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    SSL* ssl = client.make(&peer.link);
    const bool ok = RawClient::drive(ssl, peer.link, [&] { return SSL_connect(ssl); }) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

struct AdapterResumed {
  Peer peer;
  AdapterClient client{&peer.link, kResumedIdentity};
  AdapterResumed() {
    peer.link.begin();
    sec_ssl_conn_rec* first = sec_ssl_new(client.ctx);
    AdapterClient::connect(first, peer.link, 0);
    // Closed with close-notify, as a client does: OpenSSL resumes no session of a connection
    // freed without one.
    sec_ssl_shutdown(first);
    sec_ssl_free(first);
  }
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    const bool ok = AdapterClient::connect(conn, peer.link, 1) && sec_ssl_session_reused(conn) == 1;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

struct RawResumed {
  Peer peer;
  RawClient client;
  SSL_SESSION* session = nullptr;
  RawResumed() {
    peer.link.begin();
    SSL* first = client.make(&peer.link);
    RawClient::drive(first, peer.link, [&] { return SSL_connect(first); });
    SSL_shutdown(first);
    session = SSL_get1_session(first);
    SSL_free(first);
  }
  ~RawResumed() { SSL_SESSION_free(session); }
  RawResumed(const RawResumed&) = delete;
  RawResumed& operator=(const RawResumed&) = delete;
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    SSL* ssl = client.make(&peer.link);
    SSL_set_session(ssl, session);
    const bool ok = RawClient::drive(ssl, peer.link, [&] { return SSL_connect(ssl); }) == 1 &&
                    SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

// ---- TLS 1.3: a full handshake and one resumed from a ticket ----
//
// The server speaks TLS 1.3 and sends OpenSSL's default two tickets after a full handshake, one
// after a resumed one. Each side reads once after its handshake, as a client does before it
// closes: the tickets reach its store (the adapter's cache, the raw client's new-session
// callback). A ticket is used once on both sides: each resumption takes the newest ticket and
// keeps the one that comes with it.

struct Peer13 : Peer {
  Peer13() { SSL_CTX_set_max_proto_version(server.ctx, TLS1_3_VERSION); }
};

inline constexpr const char* kTls13FullIdentity = "localhost:7277";
inline constexpr const char* kTls13ResumedIdentity = "localhost:7278";

struct AdapterClient13 : AdapterClient {
  AdapterClient13(MemoryLink* link, const char* identity) : AdapterClient(link, identity) {
    sec_ssl_ctx_set_tls13(ctx, 1);
  }
  // handshake: the handshake, then one read that meets the tickets (and would block).
  static bool handshake(sec_ssl_conn_rec* conn, MemoryLink& link, int32_t is_reuse) {
    if (!connect(conn, link, is_reuse) || SSL_version(conn->conn) != TLS1_3_VERSION) return false;
    link.step();
    char buffer[16];
    const int32_t r = sec_ssl_read(conn, buffer, sizeof buffer);
    return r < 0 && sec_ssl_get_error(conn, r) == SEC_SSL_ERR_WOULD_BLOCK;
  }
};

struct RawClient13 : RawClient {
  SSL_SESSION* newest = nullptr;  // the last ticket that came
  RawClient13() {
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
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
  bool handshake(SSL* ssl, MemoryLink& link, bool resume) {
    if (resume) {
      SSL_SESSION* ticket = newest;
      newest = nullptr;
      SSL_set_session(ssl, ticket);
      SSL_SESSION_free(ticket);
    }
    if (drive(ssl, link, [&] { return SSL_connect(ssl); }) != 1 ||
        SSL_version(ssl) != TLS1_3_VERSION) {
      return false;
    }
    link.step();
    char buffer[16];
    return SSL_read(ssl, buffer, sizeof buffer) < 0 &&
           SSL_get_error(ssl, -1) == SSL_ERROR_WANT_READ;
  }
};

struct AdapterFull13 {
  Peer13 peer;
  AdapterClient13 client{&peer.link, kTls13FullIdentity};
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    // is_reuse 0: the tickets of the last one are dropped, the handshake is a full one.
    const bool ok =
        AdapterClient13::handshake(conn, peer.link, 0) && sec_ssl_session_reused(conn) == 0;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

struct RawFull13 {
  Peer13 peer;
  RawClient13 client;
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    SSL* ssl = client.make(&peer.link);
    const bool ok = client.handshake(ssl, peer.link, false) && SSL_session_reused(ssl) == 0;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

struct AdapterResumed13 {
  Peer13 peer;
  AdapterClient13 client{&peer.link, kTls13ResumedIdentity};
  AdapterResumed13() {
    peer.link.begin();
    sec_ssl_conn_rec* first = sec_ssl_new(client.ctx);
    AdapterClient13::handshake(first, peer.link, 0);
    sec_ssl_shutdown(first);
    sec_ssl_free(first);
  }
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx);
    const bool ok =
        AdapterClient13::handshake(conn, peer.link, 1) && sec_ssl_session_reused(conn) == 1;
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
    return ok;
  }
};

struct RawResumed13 {
  Peer13 peer;
  RawClient13 client;
  RawResumed13() {
    peer.link.begin();
    SSL* first = client.make(&peer.link);
    client.handshake(first, peer.link, false);
    SSL_shutdown(first);
    SSL_free(first);
  }
  [[gnu::noinline]] bool once() {
    peer.link.begin();
    SSL* ssl = client.make(&peer.link);
    const bool ok = client.handshake(ssl, peer.link, true) && SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

// An established connection of either kind for the transfers.
struct AdapterConnection {
  Peer peer;
  AdapterClient client{&peer.link};
  sec_ssl_conn_rec* conn = nullptr;
  std::vector<char> out = std::vector<char>(kBulk, 'd'), in = std::vector<char>(kBulk);
  AdapterConnection() {
    peer.link.begin();
    conn = sec_ssl_new(client.ctx);
    AdapterClient::connect(conn, peer.link, 0);
  }
  ~AdapterConnection() { sec_ssl_free(conn); }
  AdapterConnection(const AdapterConnection&) = delete;
  AdapterConnection& operator=(const AdapterConnection&) = delete;
  MemoryLink& link() { return peer.link; }
  int write(const void* b, int n) { return sec_ssl_write(conn, b, n); }
  int read(void* b, int n) { return sec_ssl_read(conn, b, n); }
};

struct RawConnection {
  Peer peer;
  RawClient client;
  SSL* ssl = nullptr;
  std::vector<char> out = std::vector<char>(kBulk, 'd'), in = std::vector<char>(kBulk);
  RawConnection() {
    peer.link.begin();
    ssl = client.make(&peer.link);
    RawClient::drive(ssl, peer.link, [&] { return SSL_connect(ssl); });
  }
  ~RawConnection() { SSL_free(ssl); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  MemoryLink& link() { return peer.link; }
  int write(const void* b, int n) { return SSL_write(ssl, b, n); }
  int read(void* b, int n) { return SSL_read(ssl, b, n); }
};

// 16 KiB from the client to the server, which decrypts it.
template <class Connection>
struct Write16K : Connection {
  [[gnu::noinline]] bool once() {
    const bool ok = this->write(this->out.data(), kBulk) == kBulk;
    this->link().step();
    return ok;
  }
};

// 16 KiB from the server, which encrypts it, to the client.
template <class Connection>
struct Read16K : Connection {
  [[gnu::noinline]] bool once() {
    this->link().server_send(this->out.data(), kBulk);
    return this->read(this->in.data(), kBulk) == kBulk;
  }
};

// ---- One connection's heap: a full handshake and 16 KiB each way ----
//
// Bytes taken from OpenSSL's allocator (which the adapter allocates through as well) by the
// client between making the connection and freeing it: the peak of what was held at once, and
// all that was taken. The server's allocations are not counted. Two connections before the
// counted one settle what is made once per process or context (the BIO method, the session
// cache's first entries).

struct Heap {
  long peak = 0;
  long total = 0;
};

// The two clients of the heap rows, one connection at a time: open makes and connects it,
// close shuts it down and frees it.
struct AdapterHeapClient {
  AdapterClient client;
  sec_ssl_conn_rec* conn = nullptr;
  explicit AdapterHeapClient(MemoryLink* link) : client(link) {}
  bool open(MemoryLink& link) {
    conn = sec_ssl_new(client.ctx);
    return AdapterClient::connect(conn, link, 0);
  }
  int write(const void* data, int n) { return sec_ssl_write(conn, data, n); }
  int read(void* data, int n) { return sec_ssl_read(conn, data, n); }
  void close() {
    sec_ssl_shutdown(conn);
    sec_ssl_free(conn);
  }
};

struct RawHeapClient {
  RawClient client;
  SSL* ssl = nullptr;
  explicit RawHeapClient(MemoryLink*) {}
  bool open(MemoryLink& link) {
    ssl = client.make(&link);
    return RawClient::drive(ssl, link, [&] { return SSL_connect(ssl); }) == 1;
  }
  int write(const void* data, int n) { return SSL_write(ssl, data, n); }
  int read(void* data, int n) { return SSL_read(ssl, data, n); }
  void close() {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
};

template <class Client>
Heap heap_of() {
  Peer peer;
  peer.link.server_phase = heap::server_phase;
  Client client(&peer.link);
  std::vector<char> out(kBulk, 'd'), in(kBulk);
  Heap figures;
  for (int round = 0; round < 3; ++round) {
    peer.link.begin();
    const heap::Count count;
    if (!client.open(peer.link) || client.write(out.data(), kBulk) != kBulk) std::abort();
    peer.link.step();
    peer.link.server_send(out.data(), kBulk);
    for (int got = 0; got < kBulk;) {
      const int n = client.read(in.data() + got, kBulk - got);
      if (n <= 0) std::abort();
      got += n;
    }
    client.close();
    figures = {count.peak(), count.total()};
  }
  return figures;
}

// heap_row compares one figure of the two clients' heaps.
Measure heap_row(long Heap::*figure) {
  const Heap adapter = heap_of<AdapterHeapClient>();
  const Heap raw = heap_of<RawHeapClient>();
  return {static_cast<double>(adapter.*figure - raw.*figure), static_cast<double>(adapter.*figure),
          static_cast<double>(raw.*figure)};
}

// ---- The rows ----

constexpr double kHandshakeTarget = 1.03;
constexpr double kTransferTarget = 0.97;
constexpr double kResumedOverFullTarget = 0.15;
constexpr double kHeapTarget = 4096;
constexpr const char* kDepthGroup = "full handshake by chain length";
constexpr double kDepthSpread = 0.03;

template <int Depth>
Row full_row(const char* label, const char* name) {
  return {label,
          name,
          Kind::kTime,
          kHandshakeTarget,
          [] { return paired_time<AdapterFull<Depth>, RawFull<Depth>>(3, 2.0); },
          run_side<AdapterFull<Depth>, RawFull<Depth>>,
          kDepthGroup,
          kDepthSpread};
}

const Row kRows[] = {
    full_row<1>("full TLS 1.2 handshake, 1 certificate", "full_handshake"),
    full_row<3>("full handshake, chain of 3", "full_handshake_chain3"),
    full_row<6>("full handshake, chain of 6", "full_handshake_chain6"),
    full_row<9>("full handshake, chain of 9", "full_handshake_chain9"),
    {"resumed handshake", "resumed_handshake", Kind::kTime, kHandshakeTarget,
     [] { return paired_time<AdapterResumed, RawResumed>(40, 3.0); },
     run_side<AdapterResumed, RawResumed>},
    {"full TLS 1.3 handshake", "full_handshake_tls13", Kind::kTime, kHandshakeTarget,
     [] { return paired_time<AdapterFull13, RawFull13>(3, 2.0); },
     run_side<AdapterFull13, RawFull13>},
    {"resumed TLS 1.3 handshake, from a ticket", "resumed_handshake_tls13", Kind::kTime,
     kHandshakeTarget, [] { return paired_time<AdapterResumed13, RawResumed13>(20, 3.0); },
     run_side<AdapterResumed13, RawResumed13>},
    // The adapter against itself: a resumed handshake against a full one.
    {"adapter: resumed / full handshake", "resumed_over_full", Kind::kTime, kResumedOverFullTarget,
     [] { return paired_time<AdapterResumed, AdapterFull<1>>(10, 2.0); }},
    {"16 KiB write", "write_16k", Kind::kThroughput, kTransferTarget,
     [] {
       return paired_throughput<Write16K<AdapterConnection>, Write16K<RawConnection>>(400, 2.0);
     },
     run_side<Write16K<AdapterConnection>, Write16K<RawConnection>>},
    {"16 KiB read", "read_16k", Kind::kThroughput, kTransferTarget,
     [] { return paired_throughput<Read16K<AdapterConnection>, Read16K<RawConnection>>(400, 2.0); },
     run_side<Read16K<AdapterConnection>, Read16K<RawConnection>>},
    {"connection heap, peak (handshake + 16 KiB each way)", "heap_peak", Kind::kBytes, kHeapTarget,
     [] { return heap_row(&Heap::peak); }, nullptr, nullptr, 0, true},
    {"connection heap, total (handshake + 16 KiB each way)", "heap_total", Kind::kBytes,
     kHeapTarget, [] { return heap_row(&Heap::total); }, nullptr, nullptr, 0, true},
};

}  // namespace

std::span<const Row> tls_rows() { return kRows; }

}  // namespace tessra::bench
