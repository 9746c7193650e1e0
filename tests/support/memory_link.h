// An in-memory link between a TLS client and an in-process OpenSSL server (header-only, no test
// framework): two byte queues, one per direction, and the server's SSL object on memory BIOs.
// The client's side reads and writes the queues through read()/write() (the adapter's transport
// callbacks, or a BIO of the client's own), and says would-block (-4) when there is nothing to
// read; step() lets the server take what arrived, run its handshake or read data, and queue its
// answer. Used by the benchmark and by tests that need a peer without sockets.
//
//   tessra::test::MemoryLink link(server_ctx);   // an SSL_CTX with the server's credentials
//   link.begin();                                // a fresh server connection, empty queues
//   ... client operation; on would-block: link.step(); ...
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessra::test {

// The transport callbacks' answer when there is nothing to read (SEC_SSL_ERR_WOULD_BLOCK).
inline constexpr int kLinkWouldBlock = -4;

// One direction of the link.
struct LinkQueue {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(1 << 18);
  std::size_t head = 0, tail = 0;

  std::size_t size() const { return tail - head; }
  void clear() { head = tail = 0; }
  void push(const void* data, std::size_t n) {
    if (head == tail) head = tail = 0;
    if (tail + n > bytes.size()) bytes.resize(tail + n);
    std::memcpy(bytes.data() + tail, data, n);
    tail += n;
  }
  std::size_t pop(void* out, std::size_t n) {
    if (n > size()) n = size();
    std::memcpy(out, bytes.data() + head, n);
    head += n;
    return n;
  }
};

class MemoryLink {
 public:
  // The server's context stays the caller's; it must outlive the link.
  explicit MemoryLink(SSL_CTX* server_ctx) : server_ctx_(server_ctx) {}
  ~MemoryLink() { SSL_free(server_); }
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  // While set, `phase(true)` is called before the server works and `phase(false)` after, so that
  // a caller can tell the server's work (allocations, time) from the client's.
  void (*server_phase)(bool entering) = nullptr;

  SSL* server() const { return server_; }

  // begin starts a new server connection with empty queues; false when OpenSSL cannot make it.
  bool begin() {
    const Phase phase(*this);
    SSL_free(server_);
    to_server_.clear();
    to_client_.clear();
    server_ = SSL_new(server_ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (server_ == nullptr || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      SSL_free(server_);
      server_ = nullptr;
      return false;
    }
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(server_, in, out);
    SSL_set_accept_state(server_);
    return true;
  }

  // step: the server takes what arrived, runs its handshake or reads (and drops) data, and
  // queues what it wrote for the client.
  void step() {
    const Phase phase(*this);
    if (server_ == nullptr) return;
    BIO* in = SSL_get_rbio(server_);
    if (to_server_.size() != 0) {
      BIO_write(in, to_server_.bytes.data() + to_server_.head, static_cast<int>(to_server_.size()));
      to_server_.head = to_server_.tail;
    }
    if (!SSL_is_init_finished(server_)) {
      SSL_do_handshake(server_);
    } else {
      while (SSL_read(server_, scratch_.data(), static_cast<int>(scratch_.size())) > 0) {
      }
    }
    ERR_clear_error();
    flush();
  }

  // server_send: the server writes `n` bytes of application data to the client.
  void server_send(const void* data, int n) {
    {
      const Phase phase(*this);
      SSL_write(server_, data, n);
    }
    step();
  }

  // The client's side: read says would-block when nothing has arrived; write always takes all.
  int read(void* buffer, int length) {
    if (to_client_.size() == 0) return kLinkWouldBlock;
    return static_cast<int>(to_client_.pop(buffer, static_cast<std::size_t>(length)));
  }
  int write(const void* buffer, int length) {
    to_server_.push(buffer, static_cast<std::size_t>(length));
    return length;
  }

  // The adapter's transport callbacks (sec_ssl_ctx_set_io_funcs) over the link given as their
  // argument.
  static int32_t transport_read(void* buffer, int32_t length, int32_t, void* link) {
    return static_cast<MemoryLink*>(link)->read(buffer, length);
  }
  static int32_t transport_write(const void* buffer, int32_t length, int32_t, void* link) {
    return static_cast<MemoryLink*>(link)->write(buffer, length);
  }

 private:
  struct Phase {
    explicit Phase(const MemoryLink& link) : link_(link) {
      if (link_.server_phase != nullptr) link_.server_phase(true);
    }
    ~Phase() {
      if (link_.server_phase != nullptr) link_.server_phase(false);
    }
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;
    const MemoryLink& link_;
  };

  void flush() {
    BIO* out = SSL_get_wbio(server_);
    int n;
    while ((n = BIO_read(out, scratch_.data(), static_cast<int>(scratch_.size()))) > 0) {
      to_client_.push(scratch_.data(), static_cast<std::size_t>(n));
    }
  }

  SSL_CTX* server_ctx_;
  SSL* server_ = nullptr;
  LinkQueue to_server_, to_client_;
  std::vector<char> scratch_ = std::vector<char>(1 << 15);
};

}  // namespace tessra::test
