// SPDX-License-Identifier: Apache-2.0
#include "demo_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>

namespace tessra::tools {
namespace {

// Runs a small TLS echo server on the loopback address. start builds the TLS context and the
// listening socket, then starts a thread that accepts one client at a time and gives it to
// serve_one for handshake, echo and record. The records gather in seen_ under mutex_; stop joins
// the thread, closes the socket and returns a copy of them. The thread uses the context, so the
// destructor stops it before freeing the context.
const unsigned char kSessionContext[] = "tessra-demo";

std::string last_openssl_error() {
  // Takes the earliest queued error and drops the rest, so that they cannot turn up in the message
  // of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

DemoServer::~DemoServer() {
  (void)stop();
  SSL_CTX_free(ctx_);
}

bool DemoServer::start(const DemoPki& pki, std::string* error) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, pki.server_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, pki.server_key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1 ||
      SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1) != 1) {
    *error = "cannot set up the demo server: " + last_openssl_error();
    return false;
  }
  // The adapter caps its clients at TLS 1.2; the server takes what they offer from TLS 1.0 up.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

std::vector<DemoServer::Seen> DemoServer::stop() {
  stopping_ = true;
  // The join comes before the close: until it sees stopping_, the thread still polls and accepts
  // on listen_fd_.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void DemoServer::serve() {
  while (!stopping_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle server takes to notice stopping_.
    int n = poll(&p, 1, 100);
    if (n <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops talking must not hold the demo forever.
    timeval timeout = {10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    serve_one(fd);
    close(fd);
  }
}

void DemoServer::serve_one(int fd) {
  Seen seen;
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    seen.error = "cannot make a server connection: " + last_openssl_error();
  } else if (SSL_accept(ssl) != 1) {
    seen.error = "handshake failed: " + last_openssl_error();
  } else {
    seen.protocol = SSL_get_version(ssl);
    seen.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    seen.reused = SSL_session_reused(ssl) == 1;
    char buffer[4096];
    for (;;) {
      int r = SSL_read(ssl, buffer, sizeof buffer);
      if (r <= 0) {
        int kind = SSL_get_error(ssl, r);
        // ZERO_RETURN is the client's orderly TLS close. Other ends, a receive timeout among them,
        // are recorded as errors.
        if (kind != SSL_ERROR_ZERO_RETURN) seen.error = "read failed: " + last_openssl_error();
        break;
      }
      if (SSL_write(ssl, buffer, r) != r) {
        seen.error = "echo failed: " + last_openssl_error();
        break;
      }
      seen.echoed += static_cast<size_t>(r);
    }
    // OpenSSL forbids SSL_shutdown after a fatal error on the connection, hence the test.
    if (seen.error.empty()) (void)SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(std::move(seen));
}

}  // namespace tessra::tools
