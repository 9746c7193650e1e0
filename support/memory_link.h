/* SPDX-License-Identifier: Apache-2.0 */
// The one in-memory TLS peer, shared by the tests and the benchmark (no test framework): an
// OpenSSL server (an SSL object of the caller's SSL_CTX on memory BIOs) and two byte queues
// between it and the client under test, one per direction. The client's side reads and writes
// the queues with read()/write(), or through the adapter's transport callbacks with the link as
// their argument (transport_read/transport_write), or through a BIO of a raw OpenSSL client's
// own; read() says would-block (-4) when nothing has arrived. step() lets the server take what
// arrived, run its handshake or read data, and queue its answer.
//
//   tessra::support::MemoryLink link(server_ctx);  // an SSL_CTX with the server's credentials
//   link.begin();                                  // a fresh server connection, empty queues
//   ... client operation; on would-block: link.step(); ...
//
// Knobs for tests, all off by default: a Pace makes the client's side say would-block (kFree
// only when a queue is empty, kAlternate on every other call, kTrickle moves one byte per call
// with a would-block between calls, in both directions); end_of_stream/read_failure (what the
// read side returns once the queue is empty), write_limit (partial writes), blocked_writes (the
// next writes would block); keep_traffic keeps what the server read (received()) and every byte
// the client wrote (client_wire()). A server that fails fatally, or cannot take bytes, drops the
// link: the client then reads the end of the stream.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessra::support {

// The transport callbacks' answer when there is nothing to read or no room
// (SEC_SSL_ERR_WOULD_BLOCK).
inline constexpr int kLinkWouldBlock = -4;

enum class Pace { kFree, kAlternate, kTrickle };

// One direction of the link: bytes between `head` and `tail`, and the would-block gate of the
// paced modes. Room for a handshake flight is there from the start, so that the queues do not
// grow while a client is measured.
struct LinkQueue {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(1 << 18);
  std::size_t head = 0, tail = 0;
  bool gate_closed = true;  // kAlternate / kTrickle: the next call says would-block

  std::size_t size() const { return tail - head; }
  void clear() {
    head = tail = 0;
    gate_closed = true;
  }
  void push(const void* data, std::size_t n);
  std::size_t pop(void* out, std::size_t n);
};

class MemoryLink {
 public:
  // The server's context stays the caller's; it must outlive the link.
  explicit MemoryLink(SSL_CTX* server_ctx);
  ~MemoryLink();
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  // While set, `phase(true)` is called before the server works and `phase(false)` after, so that
  // a caller can tell the server's work (allocations, time) from the client's.
  void (*server_phase)(bool entering) = nullptr;

  SSL_CTX* server_context() const { return server_ctx_; }
  SSL* server() const { return server_; }

  // begin starts a new server connection with empty queues and no traffic kept; false when
  // OpenSSL cannot make it (the server then stays silent).
  bool begin();
  // end frees the server connection.
  void end();

  // step: the server takes what arrived, runs its handshake or reads data (kept only with
  // keep_traffic), and queues what it wrote for the client.
  void step();
  // server_write: the server writes `n` bytes of application data for the client (the handshake
  // must be finished); returns SSL_write's result. server_send also lets the server step.
  int server_write(const void* data, int n);
  void server_send(const void* data, int n);
  // server_close sends the server's close-notify.
  void server_close();

  // The client's side, under the knobs below.
  int read(void* buffer, int length);
  int write(const void* buffer, int length);

  // The adapter's transport callbacks (sec_ssl_ctx_set_io_funcs) over the link given as their
  // argument.
  static int32_t transport_read(void* buffer, int32_t length, int32_t flags, void* link);
  static int32_t transport_write(const void* buffer, int32_t length, int32_t flags, void* link);

  // What the server saw: the error of its last unfinished handshake step, the client's
  // close-notify, and with keep_traffic the application data it read and every byte the client
  // wrote since begin().
  bool handshake_done() const { return server_ != nullptr && SSL_is_init_finished(server_); }
  int last_error() const { return last_error_; }
  bool peer_closed() const { return peer_closed_; }
  const std::string& received() const { return received_; }
  const std::string& client_wire() const { return client_wire_; }
  void clear_received() { received_.clear(); }

  Pace pace = Pace::kFree;
  // When set, read() returns `read_failure` (0 end of stream, or a failure) once the queue to the
  // client is empty, instead of would-block.
  bool end_of_stream = false;
  int32_t read_failure = kLinkWouldBlock;
  // When set, write() takes at most this many bytes per call.
  int32_t write_limit = 0;
  // The next this many calls of write() say would-block.
  int blocked_writes = 0;
  bool keep_traffic = false;
  // Calls of the client's side and their would-block answers, and the bytes moved.
  int reads = 0, writes = 0, would_blocks = 0;
  std::size_t bytes_to_server = 0, bytes_to_client = 0;

 private:
  struct Phase {
    explicit Phase(const MemoryLink& link);
    ~Phase();
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
    const MemoryLink& link_;
  };

  // gated is true when this call must say would-block under the pace; it flips the gate.
  bool gated(LinkQueue& q);
  void flush();

  SSL_CTX* server_ctx_;
  SSL* server_ = nullptr;
  LinkQueue to_server_, to_client_;
  std::string received_, client_wire_;
  int last_error_ = 0;
  bool peer_closed_ = false;
  bool gone_ = false;  // the server dropped the link: the client reads the end of the stream
  std::vector<char> scratch_ = std::vector<char>(1 << 15);
};

}  // namespace tessra::support
