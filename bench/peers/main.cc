// SPDX-License-Identifier: Apache-2.0
// tessra-bench-peers: the work of tessra-bench's TLS rows done by the clients of other TLS
// libraries from Debian's packages (mbedTLS, wolfSSL, GnuTLS), each against raw OpenSSL in the
// same way: client only, the same in-process OpenSSL server in a thread of its own, the same
// suite (TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256 over X25519). The figures are shown beside the
// adapter's in README.md; they have no targets.
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_material.h"
#include "harness.h"
#include "peer.h"
#include "tls_client.h"
#include "tls_ops.h"

namespace tessra::bench {
namespace {

using peers::Connection;
using peers::Context;
using tessra::support::MemoryLink;

// Builds the benchmark table for the peer libraries that are compiled in and runs it. A library
// tag L supplies a name and a context, and add_rows turns it into six rows, each pairing an
// operation of that library with its raw OpenSSL counterpart. Client and server meet in one
// MemoryLink: the client reads and writes it through the Transport made here, and when it would
// block, ServerThread::step lets the server go on. The fixtures that own a Peer call
// server.begin() before they open a connection, and setup that fails aborts.
peers::Transport transport_of(MemoryLink& link) {
  return {&link,
          [](void* l, void* buffer, int length) {
            return static_cast<MemoryLink*>(l)->read(buffer, length);
          },
          [](void* l, const void* buffer, int length) {
            return static_cast<MemoryLink*>(l)->write(buffer, length);
          }};
}

// The handshake of `connection`, the server stepping whenever the client waits for it.
bool handshake(Connection& connection, ServerThread& server) {
  // The bound turns a handshake that stops making progress into a failure instead of an endless
  // loop. Only kWouldBlock earns another round; any other result but 1 ends it at once.
  for (int round = 0; round < 1000; ++round) {
    const int r = connection.handshake();
    if (r == 1) return true;
    if (r != peers::kWouldBlock) return false;
    server.step();
  }
  return false;
}

bool resumed_on_server(ServerThread& server) {
  // The answer comes from the server's OpenSSL object, so it is obtained in the same way whichever
  // client library is under test.
  return SSL_session_reused(server.link().server()) == 1;
}

// Each library by a tag: L::make(ca_file).
#ifdef TESSRA_PEER_MBEDTLS
struct MbedTls {
  // kName starts the row labels and, in lower case, the row names. Each tag's make() loads the
  // same ca.pem, so the libraries all check the server against the same CA.
  static constexpr const char* kName = "mbedTLS";
  static std::unique_ptr<Context> make() { return peers::make_mbedtls(material("ca.pem")); }
};
#endif
#ifdef TESSRA_PEER_WOLFSSL
struct WolfSsl {
  static constexpr const char* kName = "wolfSSL";
  static std::unique_ptr<Context> make() { return peers::make_wolfssl(material("ca.pem")); }
};
#endif
#ifdef TESSRA_PEER_GNUTLS
struct GnuTls {
  static constexpr const char* kName = "GnuTLS";
  static std::unique_ptr<Context> make() { return peers::make_gnutls(material("ca.pem")); }
};
#endif

template <class L>
struct PeerFull {
  Peer peer{kTls12};
  std::unique_ptr<Context> context = L::make();
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    std::unique_ptr<Connection> c = context->open(transport_of(peer.server.link()), false);
    // A resumed handshake counts as a failure here, since it skips the certificate and key
    // exchange work that makes a full handshake expensive.
    const bool ok = handshake(*c, peer.server) && !resumed_on_server(peer.server);
    c->shutdown();
    return ok;
  }
};

template <class L>
struct PeerResumed {
  Peer peer{kTls12};
  std::unique_ptr<Context> context = L::make();
  // One full handshake runs here, outside once(), only to obtain the session that every later
  // round offers.
  PeerResumed() {
    peer.server.begin();
    std::unique_ptr<Connection> c = context->open(transport_of(peer.server.link()), false);
    if (!handshake(*c, peer.server)) std::abort();
    // Tickets and session ids arrive with the handshake's last flight.
    context->keep(*c);
    c->shutdown();
  }
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    std::unique_ptr<Connection> c = context->open(transport_of(peer.server.link()), true);
    // once() does not call keep, so the session from the constructor is reused throughout. Asking
    // the server catches a quiet fallback to a full handshake, which would otherwise be timed as a
    // resumption.
    const bool ok = handshake(*c, peer.server) && resumed_on_server(peer.server);
    c->shutdown();
    return ok;
  }
};

template <class L>
struct PeerConnection {
  Peer peer{kTls12};
  // Declared before c, so it is destroyed after it: the connection still uses the context's
  // configuration until it is freed.
  std::unique_ptr<Context> context = L::make();
  std::unique_ptr<Connection> c;
  PeerConnection() {
    peer.server.begin();
    c = context->open(transport_of(peer.server.link()), false);
    if (!handshake(*c, peer.server)) std::abort();
  }
  // Everything is written (a library may take a long write in parts).
  int write(const void* b, int n) {
    // With n = 100 and a library that takes 60 bytes, put becomes 60 and the next call offers the
    // remaining 40. A result of 0 or less, kWouldBlock included, is returned at once, so the
    // caller sees either n or that result and no partial count.
    for (int put = 0; put < n;) {
      const int r = c->write(static_cast<const char*>(b) + put, n - put);
      if (r <= 0) return r;
      put += r;
    }
    return n;
  }
  int read(void* b, int n) {
    // A wait steps the server and tries again without a limit, so the server must have data to
    // send or this does not return. The end of the stream and errors go back to the caller.
    for (;;) {
      const int r = c->read(b, n);
      if (r != peers::kWouldBlock) return r;
      peer.server.step();
    }
  }
};

// The heap rows' client of a library: its context, and the connections it has open.
template <class L>
struct PeerHeapClient {
  using Connection = peers::Connection*;
  std::unique_ptr<Context> context = L::make();
  std::vector<std::unique_ptr<peers::Connection>> open_connections;
  // Room for eight connections up front keeps the vector itself from reallocating while a
  // measurement opens up to that many.
  explicit PeerHeapClient(MemoryLink*) { open_connections.reserve(8); }
  Connection open(ServerThread& server) {
    open_connections.push_back(context->open(transport_of(server.link()), false));
    if (!handshake(*open_connections.back(), server)) std::abort();
    return open_connections.back().get();
  }
  static int write(Connection c, const void* data, int n) { return c->write(data, n); }
  static int read(Connection c, void* data, int n) { return c->read(data, n); }
  void close(Connection c) {
    c->shutdown();
    // The handle is a plain pointer to an object owned by the vector, so it is dead after the
    // reset. The emptied slot is then erased, leaving only open connections in the list.
    for (auto& owned : open_connections) {
      if (owned.get() == c) owned.reset();
    }
    std::erase(open_connections, nullptr);
  }
  void forget() { context->forget(); }
};

// The member pointer picks which figure of Heap to compare, both sides being measured with the
// same number of connections. A peer at 60000 bytes against raw at 40000 gives {1.5, 60000,
// 40000}; above 1 the peer uses more.
template <class Client>
Measure heap_measure(long Heap::*figure, int connections) {
  const Heap peer = heap_of<Client>(connections);
  const Heap raw = heap_of<RawHeapClient>(connections);
  const auto p = static_cast<double>(peer.*figure);
  const auto r = static_cast<double>(raw.*figure);
  return {p / r, p, r};
}

// The rows of one library; the labels are made once and kept.
template <class L>
void add_rows(std::vector<Row>& rows) {
  auto label = [](const char* what) {
    return (new std::string(std::string(L::kName) + ": " + what))->c_str();
  };
  // Joins the parts and lowers only A to Z, so GnuTLS and write_16k give gnutls_write_16k. The
  // string is left allocated because the Row keeps just the character pointer.
  auto name = [](const char* what) {
    std::string n = std::string(L::kName) + "_" + what;
    for (char& ch : n) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    return (new std::string(n))->c_str();
  };
  rows.push_back({.label = label("full TLS 1.2 handshake"),
                  .name = name("full"),
                  .kind = Kind::kTime,
                  .target = 0,
                  .measure = [] { return paired_time<PeerFull<L>, RawFull<kTls12, 1>>(3, 2.0); },
                  .run_side = run_side<PeerFull<L>, RawFull<kTls12, 1>>,
                  .instruction_iterations = 10,
                  .shown_only = true});
  rows.push_back(
      {.label = label("resumed handshake"),
       .name = name("resumed"),
       .kind = Kind::kTime,
       .target = 0,
       .measure = [] { return paired_time<PeerResumed<L>, RawResumed<kTls12>>(20, 2.0); },
       .run_side = run_side<PeerResumed<L>, RawResumed<kTls12>>,
       .instruction_iterations = 40,
       .shown_only = true});
  using W = Write16K<PeerConnection<L>>;
  using RW = Write16K<RawConnection<kTls12>>;
  // Both sides run the same Write16K operation and differ only in the connection type beneath it,
  // as Read16K does below.
  rows.push_back({.label = label("16 KiB write"),
                  .name = name("write_16k"),
                  .kind = Kind::kThroughput,
                  .target = 0,
                  .measure = [] { return paired_throughput<W, RW>(50, 2.0); },
                  .run_side = run_side<W, RW>,
                  .instruction_iterations = 200,
                  .shown_only = true});
  using R = Read16K<PeerConnection<L>>;
  using RR = Read16K<RawConnection<kTls12>>;
  rows.push_back({.label = label("16 KiB read"),
                  .name = name("read_16k"),
                  .kind = Kind::kThroughput,
                  .target = 0,
                  .measure = [] { return paired_throughput<R, RR>(50, 2.0); },
                  .run_side = run_side<R, RR>,
                  .instruction_iterations = 200,
                  .shown_only = true});
  // The heap rows set counts_heap and give no run_side or instruction count, unlike the four timed
  // rows above.
  rows.push_back({.label = label("connection heap, peak"),
                  .name = name("heap_peak"),
                  .kind = Kind::kBytesRatio,
                  .target = 0,
                  .measure = [] { return heap_measure<PeerHeapClient<L>>(&Heap::peak, 1); },
                  .counts_heap = true,
                  .shown_only = true});
  rows.push_back({.label = label("idle connection heap"),
                  .name = name("heap_idle"),
                  .kind = Kind::kBytesRatio,
                  .target = 0,
                  .measure = [] { return heap_measure<PeerHeapClient<L>>(&Heap::idle, 1); },
                  .counts_heap = true,
                  .shown_only = true});
}

}  // namespace
}  // namespace tessra::bench

int main(int argc, char** argv) {
  using namespace tessra::bench;
  static std::vector<Row> rows;
#ifdef TESSRA_PEER_MBEDTLS
  add_rows<MbedTls>(rows);
#endif
#ifdef TESSRA_PEER_WOLFSSL
  add_rows<WolfSsl>(rows);
#endif
#ifdef TESSRA_PEER_GNUTLS
  add_rows<GnuTls>(rows);
#endif
  // Pointers are taken only once every library has added its rows, since a later push_back could
  // reallocate the vector and leave them dangling.
  std::vector<const Row*> pointers;
  for (const Row& row : rows) pointers.push_back(&row);
  return tessra::bench::main(argc, argv, pointers, {.adapter = "peer", .raw = "raw"});
}
