// Real TLS peers for tests of the TLS adapter (header-only).
//
// What is here:
// - TestPki::get(): the certificates of the fixture set "tls" (tests/fixtures/recipes/tls.sh):
//   a CA ("Tessra Test CA"), a server certificate for "localhost" (subjectAltName DNS:localhost)
//   signed by it, an expired one with the same key, a self-signed one, and a weak (RSA 1024) key
//   with localhost certificates signed over SHA-256 and SHA-1.
//   trust_ca(ctx, path) puts a PEM certificate into the context's X509_STORE directly.
// - InProcessServer: an OpenSSL server (its own SSL_CTX and one SSL per connection) that the
//   client under test reaches through its transport callbacks, InProcessServer::client_read and
//   client_write with the server as io_arg. Two byte queues sit between them; a Pace makes the
//   client's side say would-block (-4): kFree only when a queue is empty, kAlternate on every
//   other call, kTrickle moves one byte per call with a would-block between calls, in both
//   directions. The server speaks TLS 1.0 to 1.2 (set_versions), resumes sessions or refuses
//   them (set_resumption), and exposes ctx()/ssl() so a test can add certificate requests,
//   alerts and so on. step() lets the server process what arrived; drive() repeats a client
//   operation, calling step() after each would-block, until it finishes. A server that fails
//   fatally, or cannot take bytes, drops the link: the client then reads the end of the stream.
//   Knobs for failures: end_of_stream/read_failure (what the read callback returns once the
//   queue is empty), write_limit (partial writes), blocked_writes (the next writes would block).
//   client_wire() is every byte the client's write callback took since begin(), in order.
// - AdapterPipe and handshake_pair: an adapter client context and an adapter server context
//   back to back (sec_ssl_connect against sec_ssl_accept).
// - Ctx and Conn: owners of an adapter context and connection.
// - SServer: `openssl s_server` on 127.0.0.1 and a free port, started by the test and killed by
//   the destructor, and SocketTransport: transport callbacks over a non-blocking loopback socket.
//
// Typical use:
//   InProcessServer server;                         // TLS 1.0 - 1.2, localhost certificate
//   sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
//   trust_ca(ctx, TestPki::get().ca_cert);
//   server.attach(ctx);                             // io funcs and io_arg on the context
//   sec_ssl_conn_rec* conn = sec_ssl_new(ctx);
//   server.begin();                                 // a new server connection
//   EXPECT_EQ(1, drive(conn, server, [&] { return sec_ssl_connect(conn, 1); }));
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "handles.h"
#include "process.h"
#include "sec_ssl.h"

namespace tessra::test {

// ---- Certificates ----

struct TestPki {
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;            // CN=localhost, DNS:localhost, signed by the CA
  std::string expired_cert;                       // the same, expired in 2021 (same key)
  std::string self_signed_cert, self_signed_key;  // CN=localhost, self-signed
  std::string weak_key;                           // RSA 1024
  std::string weak_cert, weak_sha1_cert;          // its localhost certificates: SHA-256, SHA-1

  // get returns the certificates of the fixture set "tls".
  static const TestPki& get() {
    static const TestPki pki;
    return pki;
  }

 private:
  TestPki()
      : ca_cert(fixture_path("tls/ca.pem")),
        ca_key(fixture_path("tls/ca.key")),
        server_cert(fixture_path("tls/server.pem")),
        server_key(fixture_path("tls/server.key")),
        expired_cert(fixture_path("tls/expired.pem")),
        self_signed_cert(fixture_path("tls/self.pem")),
        self_signed_key(fixture_path("tls/self.key")),
        weak_key(fixture_path("tls/weak.key")),
        weak_cert(fixture_path("tls/weak.pem")),
        weak_sha1_cert(fixture_path("tls/weak-sha1.pem")) {}
};

inline X509* load_cert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

inline EVP_PKEY* load_key(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// trust_ca adds the PEM certificate at `path` to the trust store of the context.
inline void trust_ca(sec_ssl_ctx_rec* ctx, const std::string& path) {
  X509* cert = load_cert(path);
  ASSERT_NE(cert, nullptr) << path;
  EXPECT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), cert));
  X509_free(cert);
}

// use_cert_and_key makes `cert`/`key` the certificate of the OpenSSL context.
inline void use_cert_and_key(SSL_CTX* ctx, const std::string& cert, const std::string& key) {
  ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM)) << cert;
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM)) << key;
}

// ---- The in-process server ----

enum class Pace { kFree, kAlternate, kTrickle };

// One direction between the client's callbacks and the server: bytes and a would-block gate.
struct ByteQueue {
  std::string bytes;
  std::size_t head = 0;
  bool gate_closed = true;  // kAlternate / kTrickle: the next call says would-block

  std::size_t size() const { return bytes.size() - head; }
  void push(const void* data, std::size_t n) {
    if (head != 0 && head == bytes.size()) {
      bytes.clear();
      head = 0;
    }
    bytes.append(static_cast<const char*>(data), n);
  }
  std::size_t pop(void* out, std::size_t n) {
    n = std::min(n, size());
    std::memcpy(out, bytes.data() + head, n);
    head += n;
    return n;
  }
  void clear() {
    bytes.clear();
    head = 0;
    gate_closed = true;
  }
};

class InProcessServer {
 public:
  // A server with the localhost certificate of TestPki, speaking TLS 1.0 to 1.2 at security
  // level 0 (so that TLS 1.0 and 1.1 work), resuming sessions.
  InProcessServer() : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_security_level(ctx_, 0);
    set_versions(TLS1_VERSION, TLS1_2_VERSION);
    const TestPki& pki = TestPki::get();
    use_cert_and_key(ctx_, pki.server_cert, pki.server_key);
    SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>("tessra"), 6);
  }
  ~InProcessServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  SSL* ssl() const { return ssl_; }

  void set_versions(int min_version, int max_version) {
    SSL_CTX_set_min_proto_version(ctx_, min_version);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
  }
  // set_resumption(false) makes the server refuse every offered session (no cache, no tickets).
  void set_resumption(bool on) {
    SSL_CTX_set_session_cache_mode(ctx_, on ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (on) {
      SSL_CTX_clear_options(ctx_, SSL_OP_NO_TICKET);
    } else {
      SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    }
  }
  // use_certificate replaces the server's certificate and key.
  void use_certificate(const std::string& cert, const std::string& key) {
    use_cert_and_key(ctx_, cert, key);
  }

  // attach sets this server's transport functions and io_arg on a client context.
  void attach(sec_ssl_ctx_rec* ctx, std::string_view identity = "localhost:443") {
    ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write));
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(
                     ctx, 0, 0, 0, static_cast<uint32_t>(identity.size()),
                     reinterpret_cast<const uint8_t*>(identity.data()), this, nullptr));
  }

  // begin starts a new server connection with empty queues; false when OpenSSL cannot make it
  // (the server then stays silent).
  bool begin() {
    SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    const bool made = ssl_ != nullptr && rbio_ != nullptr && wbio_ != nullptr;
    if (made) {
      BIO_set_mem_eof_return(rbio_, -1);
      SSL_set_bio(ssl_, rbio_, wbio_);
      SSL_set_accept_state(ssl_);
    } else {
      BIO_free(rbio_);
      BIO_free(wbio_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      rbio_ = wbio_ = nullptr;
    }
    to_server_.clear();
    to_client_.clear();
    received_.clear();
    client_wire_.clear();
    handshake_result_ = 0;
    peer_closed_ = false;
    gone_ = false;
    return made;
  }

  // end frees the server connection.
  void end() {
    SSL_free(ssl_);
    ssl_ = nullptr;
    rbio_ = wbio_ = nullptr;
  }

  // step lets the server consume what the client sent: it advances the handshake, then reads
  // application data (kept for received()); its output goes to the client's queue.
  void step() {
    if (ssl_ == nullptr) return;
    if (to_server_.size() != 0) {
      // A server that cannot take the bytes drops the link, as a real one would.
      if (BIO_write(rbio_, to_server_.bytes.data() + to_server_.head,
                    static_cast<int>(to_server_.size())) <= 0) {
        gone_ = true;
      }
      to_server_.head = to_server_.bytes.size();
    }
    if (!SSL_is_init_finished(ssl_)) {
      handshake_result_ = SSL_do_handshake(ssl_);
      if (handshake_result_ != 1) {
        last_error_ = SSL_get_error(ssl_, handshake_result_);
        // After a fatal failure the server sends its alert, if any, and closes the link.
        if (last_error_ != SSL_ERROR_WANT_READ && last_error_ != SSL_ERROR_WANT_WRITE) {
          gone_ = true;
        }
      }
    }
    if (SSL_is_init_finished(ssl_)) {
      char buffer[16384];
      for (;;) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
          if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
          break;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ERR_clear_error();
    flush();
  }

  // send writes application data to the client (the handshake must be finished).
  void send(std::string_view data) {
    ASSERT_EQ(static_cast<int>(data.size()),
              SSL_write(ssl_, data.data(), static_cast<int>(data.size())));
    flush();
  }
  // close sends the server's close-notify.
  void close() {
    SSL_shutdown(ssl_);
    flush();
  }

  const std::string& received() const { return received_; }
  const std::string& client_wire() const { return client_wire_; }
  void clear_received() { received_.clear(); }
  bool handshake_done() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }
  bool peer_closed() const { return peer_closed_; }
  int last_error() const { return last_error_; }

  // The client side of the link.
  Pace pace = Pace::kFree;
  // When set, the client's read callback returns this (0 end of stream, or a failure) once the
  // queue to the client is empty, instead of would-block.
  bool end_of_stream = false;
  int32_t read_failure = SEC_SSL_ERR_WOULD_BLOCK;
  // When set, the client's write callback takes at most this many bytes per call.
  int32_t write_limit = 0;
  // The next this many calls of the client's write callback say would-block.
  int blocked_writes = 0;
  // Calls of the client's callbacks and their would-block answers.
  int reads = 0, writes = 0, would_blocks = 0;
  std::size_t bytes_to_server = 0, bytes_to_client = 0;

  static int32_t client_read(void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    auto* self = static_cast<InProcessServer*>(arg);
    ++self->reads;
    ByteQueue& q = self->to_client_;
    if (self->gated(q)) return SEC_SSL_ERR_WOULD_BLOCK;
    if (q.size() == 0) {
      if (self->gone_) return 0;
      if (self->end_of_stream) return self->read_failure;
      ++self->would_blocks;
      return SEC_SSL_ERR_WOULD_BLOCK;
    }
    std::size_t n = static_cast<std::size_t>(length);
    if (self->pace == Pace::kTrickle) n = 1;
    n = q.pop(buffer, n);
    self->bytes_to_client += n;
    return static_cast<int32_t>(n);
  }

  static int32_t client_write(const void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    auto* self = static_cast<InProcessServer*>(arg);
    ++self->writes;
    if (self->blocked_writes > 0) {
      --self->blocked_writes;
      ++self->would_blocks;
      return SEC_SSL_ERR_WOULD_BLOCK;
    }
    if (self->gated(self->to_server_)) return SEC_SSL_ERR_WOULD_BLOCK;
    std::size_t n = static_cast<std::size_t>(length);
    if (self->pace == Pace::kTrickle) n = 1;
    if (self->write_limit > 0) n = std::min(n, static_cast<std::size_t>(self->write_limit));
    self->to_server_.push(buffer, n);
    self->client_wire_.append(static_cast<const char*>(buffer), n);
    self->bytes_to_server += n;
    return static_cast<int32_t>(n);
  }

 private:
  // gated is true when this call must say would-block under the pace; it flips the gate.
  bool gated(ByteQueue& q) {
    if (pace == Pace::kFree) return false;
    q.gate_closed = !q.gate_closed;
    if (!q.gate_closed) {
      ++would_blocks;
      return true;
    }
    return false;
  }

  void flush() {
    if (wbio_ == nullptr) return;
    char buffer[16384];
    for (;;) {
      const int n = BIO_read(wbio_, buffer, sizeof buffer);
      if (n <= 0) break;
      to_client_.push(buffer, static_cast<std::size_t>(n));
    }
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  ByteQueue to_server_, to_client_;
  std::string received_;
  std::string client_wire_;
  int handshake_result_ = 0;
  int last_error_ = 0;
  bool peer_closed_ = false;
  bool gone_ = false;  // the server dropped the link: the client reads the end of the stream
};

// drive repeats `op` (a client operation of `conn`) while it would block, letting the server
// step after each try. Returns the last result of `op`: above 0 when it finished, otherwise the
// failure that is not a would-block. `would_block_rounds` counts the repeats.
template <class Op>
int32_t drive(sec_ssl_conn_rec* conn, InProcessServer& server, Op op,
              int* would_block_rounds = nullptr) {
  int32_t r = 0;
  for (int round = 0; round < 200000; ++round) {
    r = op();
    if (r > 0) return r;
    if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
    if (would_block_rounds != nullptr) ++*would_block_rounds;
    server.step();
  }
  ADD_FAILURE() << "the operation never finished";
  return r;
}

// ---- Two adapter connections back to back ----

// End of an AdapterPipe: the queue it reads and the queue it writes.
struct PipeEnd {
  ByteQueue* in;
  ByteQueue* out;

  static int32_t read(void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    ByteQueue* q = static_cast<PipeEnd*>(arg)->in;
    if (q->size() == 0) return SEC_SSL_ERR_WOULD_BLOCK;
    return static_cast<int32_t>(q->pop(buffer, static_cast<std::size_t>(length)));
  }
  static int32_t write(const void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    static_cast<PipeEnd*>(arg)->out->push(buffer, static_cast<std::size_t>(length));
    return length;
  }
};

// AdapterPipe links a client context and a server context of the adapter (attach both before
// making their connections).
struct AdapterPipe {
  ByteQueue to_server, to_client;
  PipeEnd client_end{&to_client, &to_server};
  PipeEnd server_end{&to_server, &to_client};

  void attach(sec_ssl_ctx_rec* client, sec_ssl_ctx_rec* server) {
    ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(client, PipeEnd::read, PipeEnd::write));
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(client, 0, 0, 0, 0, nullptr, &client_end, nullptr));
    ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(server, PipeEnd::read, PipeEnd::write));
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(server, 0, 0, 0, 0, nullptr, &server_end, nullptr));
  }
};

// handshake_pair drives sec_ssl_connect and sec_ssl_accept in turn until both finish (true) or
// one fails with something other than would-block (false).
inline bool handshake_pair(sec_ssl_conn_rec* client, sec_ssl_conn_rec* server) {
  bool client_done = false, server_done = false;
  for (int round = 0; round < 1000 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int32_t r = sec_ssl_connect(client, 1);
      client_done = r == 1;
      if (!client_done && sec_ssl_get_error(client, r) != SEC_SSL_ERR_WOULD_BLOCK) return false;
    }
    if (!server_done) {
      const int32_t r = sec_ssl_accept(server);
      server_done = r == 1;
      if (!server_done && sec_ssl_get_error(server, r) != SEC_SSL_ERR_WOULD_BLOCK) return false;
    }
  }
  return client_done && server_done;
}

// ---- openssl s_server on loopback ----

// free_port returns a TCP port of 127.0.0.1 that nothing listens on right now.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// connect_loopback returns a connected non-blocking socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// SServer runs `openssl s_server -accept 127.0.0.1:<free port> <args>` until destroyed.
class SServer {
 public:
  explicit SServer(const std::vector<std::string>& args)
      : port_(free_port()), process_(argv(port_, args), {}, "/dev/null") {
    ready_ = process_.started() && wait_listening(port_);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  static std::vector<std::string> argv(int port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

// SocketTransport: transport callbacks over a non-blocking socket (io_arg is the transport).
struct SocketTransport {
  int fd = -1;
  ~SocketTransport() {
    if (fd >= 0) close(fd);
  }

  static int32_t read(void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    const int fd = static_cast<SocketTransport*>(arg)->fd;
    const ssize_t n = recv(fd, buffer, static_cast<std::size_t>(length), 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SEC_SSL_ERR_WOULD_BLOCK : -1;
    return static_cast<int32_t>(n);
  }
  static int32_t write(const void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    const int fd = static_cast<SocketTransport*>(arg)->fd;
    const ssize_t n = send(fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SEC_SSL_ERR_WOULD_BLOCK : -1;
    return static_cast<int32_t>(n);
  }

  // wait blocks (up to 5 s) until the socket is ready for what the connection wants.
  void wait(sec_ssl_conn_rec* conn) const {
    pollfd p{fd, static_cast<short>(sec_ssl_want_write(conn) == 1 ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 5000);
  }
};

// drive_socket repeats `op` while it would block, waiting for the socket in between.
template <class Op>
int32_t drive_socket(sec_ssl_conn_rec* conn, const SocketTransport& transport, Op op) {
  int32_t r = 0;
  for (int round = 0; round < 10000; ++round) {
    r = op();
    if (r > 0) return r;
    if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
    transport.wait(conn);
  }
  ADD_FAILURE() << "the operation never finished";
  return r;
}

}  // namespace tessra::test
