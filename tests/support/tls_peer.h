/* SPDX-License-Identifier: Apache-2.0 */
// Real TLS peers for tests of the TLS adapter (header-only).
//
// What is here:
// - TestPki::get(): the certificates of the fixture set "tls" (tests/fixtures/recipes/tls.sh):
//   a CA ("Tessra Test CA"), a server certificate for "localhost" (subjectAltName DNS:localhost)
//   signed by it, an expired one with the same key, a self-signed one, and a weak (RSA 1024) key
//   with localhost certificates signed over SHA-256 and SHA-1.
//   trust_ca(ctx, path) puts a PEM certificate into the context's X509_STORE directly.
// - InProcessServer: the one in-memory peer (support/memory_link.h: an OpenSSL server behind two
//   byte queues, with its paces, failure knobs and counters) on a server context of its own,
//   which the client under test reaches through its transport callbacks,
//   InProcessServer::client_read and client_write with the server as io_arg. The server speaks
//   TLS 1.0 to 1.2 (set_versions), resumes sessions or refuses them (set_resumption), keeps what
//   it reads (received()) and what the client writes (client_wire()), and exposes ctx()/ssl() so
//   a test can add certificate requests, alerts and so on. step() lets the server process what
//   arrived; drive() repeats a client operation, calling step() after each would-block, until it
//   finishes.
// - AdapterPipe and handshake_pair: an adapter client context and an adapter server context
//   back to back (sec_ssl_connect against sec_ssl_accept).
// - Ctx and Conn: owners of an adapter context and connection (support/handles.h).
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
#include <openssl/x509v3.h>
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
#include "memory_link.h"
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
  // Its extension cache filled as the library's loader fills it, so that connections of several
  // threads may verify against it at once (OpenSSL 3.0 races on a certificate's first use).
  (void)X509_check_purpose(cert, -1, 0);
  EXPECT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), cert));
  X509_free(cert);
}

// use_cert_and_key makes `cert`/`key` the certificate of the OpenSSL context.
inline void use_cert_and_key(SSL_CTX* ctx, const std::string& cert, const std::string& key) {
  ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM)) << cert;
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM)) << key;
}

// ---- The in-process server ----

using support::Conn;
using support::Ctx;
using support::LinkQueue;
using support::MemoryLink;
using support::Pace;

namespace detail {

// The server context an InProcessServer owns, made before the link that borrows it.
struct OwnedServerContext {
  OwnedServerContext() : server_ctx(SSL_CTX_new(TLS_server_method())) {}
  ~OwnedServerContext() { SSL_CTX_free(server_ctx); }
  OwnedServerContext(const OwnedServerContext&) = delete;
  OwnedServerContext& operator=(const OwnedServerContext&) = delete;
  SSL_CTX* server_ctx;
};

}  // namespace detail

// InProcessServer is the in-memory peer (support/memory_link.h) on a server context of its own
// with the localhost certificate of TestPki, keeping what it reads and what the client writes.
class InProcessServer : private detail::OwnedServerContext, public MemoryLink {
 public:
  // A server speaking TLS 1.0 to 1.2 at security level 0 (so that TLS 1.0 and 1.1 work),
  // resuming sessions.
  InProcessServer() : MemoryLink(server_ctx) {
    keep_traffic = true;
    SSL_CTX_set_security_level(server_ctx, 0);
    set_versions(TLS1_VERSION, TLS1_2_VERSION);
    const TestPki& pki = TestPki::get();
    use_cert_and_key(server_ctx, pki.server_cert, pki.server_key);
    SSL_CTX_set_session_id_context(server_ctx, reinterpret_cast<const unsigned char*>("tessra"), 6);
  }

  SSL_CTX* ctx() const { return server_ctx; }
  SSL* ssl() const { return server(); }

  void set_versions(int min_version, int max_version) {
    SSL_CTX_set_min_proto_version(server_ctx, min_version);
    SSL_CTX_set_max_proto_version(server_ctx, max_version);
  }
  // set_resumption(false) makes the server refuse every offered session (no cache, no tickets).
  void set_resumption(bool on) {
    SSL_CTX_set_session_cache_mode(server_ctx, on ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (on) {
      SSL_CTX_clear_options(server_ctx, SSL_OP_NO_TICKET);
    } else {
      SSL_CTX_set_options(server_ctx, SSL_OP_NO_TICKET);
    }
  }
  // use_certificate replaces the server's certificate and key.
  void use_certificate(const std::string& cert, const std::string& key) {
    use_cert_and_key(server_ctx, cert, key);
  }

  // attach sets this server's transport functions and io_arg on a client context.
  void attach(sec_ssl_ctx_rec* ctx, std::string_view identity = "localhost:443") {
    ASSERT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write));
    ASSERT_EQ(0, sec_ssl_ctx_set_new_ssl_option(
                     ctx, 0, 0, 0, static_cast<uint32_t>(identity.size()),
                     reinterpret_cast<const uint8_t*>(identity.data()), this, nullptr));
  }

  // send writes application data to the client (the handshake must be finished).
  void send(std::string_view data) {
    ASSERT_EQ(static_cast<int>(data.size()),
              server_write(data.data(), static_cast<int>(data.size())));
  }
  // close sends the server's close-notify.
  void close() { server_close(); }

  // The client's transport callbacks, with the server as their argument.
  static int32_t client_read(void* buffer, int32_t length, int32_t /*flags*/, void* server) {
    return static_cast<InProcessServer*>(server)->read(buffer, length);
  }
  static int32_t client_write(const void* buffer, int32_t length, int32_t /*flags*/, void* server) {
    return static_cast<InProcessServer*>(server)->write(buffer, length);
  }
};

// RawClientBio is a BIO method over an InProcessServer's client side, for a plain OpenSSL client
// of the in-process server: a would-block of the queues sets the BIO's retry flag.
class RawClientBio {
 public:
  RawClientBio() {
    method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test queues");
    BIO_meth_set_read(method_, [](BIO* bio, char* buffer, int length) {
      BIO_clear_retry_flags(bio);
      const int r = InProcessServer::client_read(buffer, length, 0, BIO_get_data(bio));
      if (r == SEC_SSL_ERR_WOULD_BLOCK) BIO_set_retry_read(bio);
      return r;
    });
    BIO_meth_set_write(method_, [](BIO* bio, const char* buffer, int length) {
      BIO_clear_retry_flags(bio);
      const int r = InProcessServer::client_write(buffer, length, 0, BIO_get_data(bio));
      if (r == SEC_SSL_ERR_WOULD_BLOCK) BIO_set_retry_write(bio);
      return r;
    });
    BIO_meth_set_ctrl(method_, [](BIO*, int command, long, void*) -> long {
      return command == BIO_CTRL_FLUSH ? 1 : 0;
    });
    BIO_meth_set_create(method_, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
  }
  ~RawClientBio() { BIO_meth_free(method_); }
  RawClientBio(const RawClientBio&) = delete;
  RawClientBio& operator=(const RawClientBio&) = delete;

  // attach gives `ssl` a read and a write BIO of this method over `server`.
  void attach(SSL* ssl, InProcessServer& server) const {
    BIO* rbio = BIO_new(method_);
    BIO* wbio = BIO_new(method_);
    BIO_set_data(rbio, &server);
    BIO_set_data(wbio, &server);
    SSL_set_bio(ssl, rbio, wbio);
  }

 private:
  BIO_METHOD* method_ = nullptr;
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
  LinkQueue* in;
  LinkQueue* out;

  static int32_t read(void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
    LinkQueue* q = static_cast<PipeEnd*>(arg)->in;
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
  LinkQueue to_server, to_client;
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

// echo_line sends `line` over the connection and returns what comes back up to its newline.
inline std::string echo_line(sec_ssl_conn_rec* conn, const SocketTransport& transport,
                             const std::string& line) {
  EXPECT_EQ(static_cast<int32_t>(line.size()), drive_socket(conn, transport, [&] {
              return sec_ssl_write(conn, line.data(), static_cast<int32_t>(line.size()));
            }));
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    const int32_t r =
        drive_socket(conn, transport, [&] { return sec_ssl_read(conn, buffer, sizeof buffer); });
    if (r <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(r));
  }
  return reply;
}

}  // namespace tessra::test
