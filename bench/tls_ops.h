/* SPDX-License-Identifier: Apache-2.0 */
// The measured operations that every TLS client of the benchmark shares: raw OpenSSL's side of
// each row (full and resumed handshakes, an established connection), the 16 KiB transfers over
// any connection, and the heap of a client's connections. Used by tessra-bench and by the
// peers' program (peers/).
#pragma once

#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "harness.h"
#include "tls_client.h"

namespace tessra::bench {

// ---- The measured operations, each on state of its own that lives across iterations ----

constexpr int kBulk = 16 * 1024;

// A raw client that resumes keeps the session of each full handshake, as the adapter's cache does
// for a connection with a peer identity: the session kept before goes when the next handshake
// starts (the adapter drops its cached entry then, as is_reuse 0 asks), the new one is kept.
template <const Protocol& P, int Depth>
struct RawFull {
  Peer peer{P, Depth};
  RawClient client{P};
  SSL_SESSION* kept = nullptr;
  RawFull() = default;
  ~RawFull() { SSL_SESSION_free(kept); }
  RawFull(const RawFull&) = delete;
  RawFull& operator=(const RawFull&) = delete;
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    SSL_SESSION_free(kept);
    SSL* ssl = client.make(&peer.server.link());
    const bool ok = RawClient::connect(ssl, peer.server) && SSL_session_reused(ssl) == 0;
    kept = SSL_get1_session(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

template <const Protocol& P>
struct RawResumed {
  Peer peer{P};
  RawClient client{P};
  SSL_SESSION* session = nullptr;
  RawResumed() {
    peer.server.begin();
    SSL* first = client.make(&peer.server.link());
    RawClient::connect(first, peer.server);
    SSL_shutdown(first);
    session = SSL_get1_session(first);
    SSL_free(first);
  }
  ~RawResumed() { SSL_SESSION_free(session); }
  RawResumed(const RawResumed&) = delete;
  RawResumed& operator=(const RawResumed&) = delete;
  [[gnu::noinline]] bool once() {
    peer.server.begin();
    SSL* ssl = client.make(&peer.server.link());
    SSL_set_session(ssl, session);
    const bool ok = RawClient::connect(ssl, peer.server) && SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ok;
  }
};

// An established connection for the transfers.
template <const Protocol& P>
struct RawConnection {
  Peer peer{P};
  RawClient client{P};
  SSL* ssl = nullptr;
  RawConnection() {
    peer.server.begin();
    ssl = client.make(&peer.server.link());
    RawClient::connect(ssl, peer.server);
  }
  ~RawConnection() { SSL_free(ssl); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  int write(const void* b, int n) { return SSL_write(ssl, b, n); }
  int read(void* b, int n) { return SSL_read(ssl, b, n); }
};

// 16 KiB from the client to the server; the server decrypts a block's records before the next
// block.
template <class Connection>
struct Write16K : Connection {
  std::vector<char> out = std::vector<char>(kBulk, 'd');
  void prepare(int) { this->peer.server.step(); }
  [[gnu::noinline]] bool once() { return this->write(out.data(), kBulk) == kBulk; }
};

// 16 KiB from the server to the client; the server encrypts a block's records before the block.
template <class Connection>
struct Read16K : Connection {
  std::vector<char> out = std::vector<char>(kBulk, 'd'), in = std::vector<char>(kBulk);
  void prepare(int iterations) { this->peer.server.send(out.data(), kBulk, iterations); }
  [[gnu::noinline]] bool once() {
    for (int got = 0; got < kBulk;) {
      const int n = this->read(in.data() + got, kBulk - got);
      if (n <= 0) return false;
      got += n;
    }
    return true;
  }
};

// ---- A connection's heap ----
//
// Bytes taken from OpenSSL's allocator (which the adapter allocates through as well) by the
// client's thread for the measured connections only: blocks allocated before them are not
// counted, not even when they are freed meanwhile. Two connections before the counted ones
// settle what is made once per process or context; the session that the last of them left (in
// the adapter's cache, or kept by the raw client) is dropped before counting starts. The figures:
// - peak: the most held at once over a full handshake and 16 KiB each way;
// - idle: what the connections hold once their handshakes are done, with no data in flight;
// - retained: what stays after the connection is shut down and freed, which is the session kept
//   for resumption (the adapter's cache entry; the raw client keeps SSL_get1_session as a client
//   that resumes does).

struct Heap {
  long peak = 0;
  long idle = 0;
  long retained = 0;
};

// The heap rows' clients have `Connection`, open(server), write, read, close(connection) and
// forget() (drops the session kept from the last connection).

struct RawHeapClient {
  using Connection = SSL*;
  RawClient client{kTls12};
  SSL_SESSION* kept = nullptr;
  explicit RawHeapClient(tessra::support::MemoryLink*) {}
  ~RawHeapClient() { SSL_SESSION_free(kept); }
  RawHeapClient(const RawHeapClient&) = delete;
  RawHeapClient& operator=(const RawHeapClient&) = delete;
  Connection open(ServerThread& server) {
    SSL* ssl = client.make(&server.link());
    if (!RawClient::connect(ssl, server)) std::abort();
    return ssl;
  }
  static int write(Connection c, const void* data, int n) { return SSL_write(c, data, n); }
  static int read(Connection c, void* data, int n) { return SSL_read(c, data, n); }
  void close(Connection c) {
    SSL_shutdown(c);
    SSL_SESSION_free(kept);
    kept = SSL_get1_session(c);
    SSL_free(c);
  }
  void forget() {
    SSL_SESSION_free(kept);
    kept = nullptr;
  }
};

// 16 KiB each way over one connection. Its buffers are made on the first call (the heap rows
// make it before they count), so that only the client's own blocks are counted.
template <class Client>
void exchange(typename Client::Connection c, ServerThread& server) {
  static std::vector<char>* const out = new std::vector<char>(kBulk, 'd');
  static std::vector<char>* const in = new std::vector<char>(kBulk);
  for (int put = 0; put < kBulk;) {
    const int n = Client::write(c, out->data() + put, kBulk - put);
    if (n <= 0) std::abort();
    put += n;
  }
  server.step();
  server.send(out->data(), kBulk);
  for (int got = 0; got < kBulk;) {
    const int n = Client::read(c, in->data() + got, kBulk - got);
    if (n <= 0) std::abort();
    got += n;
  }
}

// The heap of `connections` connections at once (each with a server of its own) from one
// context; the exchange and the peak are the first connection's.
template <class Client>
Heap heap_of(int connections) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < connections; ++i) peers.push_back(std::make_unique<Peer>(kTls12));
  Client client(&peers[0]->server.link());
  for (int warm = 0; warm < 2; ++warm) {
    peers[0]->server.begin();
    auto c = client.open(peers[0]->server);
    exchange<Client>(c, peers[0]->server);
    client.close(c);
  }
  client.forget();
  for (auto& peer : peers) peer->server.begin();
  Heap figures;
  std::vector<typename Client::Connection> open;
  open.reserve(peers.size());
  const heap::Count count;
  for (auto& peer : peers) open.push_back(client.open(peer->server));
  figures.idle = count.live();
  exchange<Client>(open[0], peers[0]->server);
  for (auto c : open) client.close(c);
  figures.peak = count.peak();
  figures.retained = count.live();
  return figures;
}

}  // namespace tessra::bench
