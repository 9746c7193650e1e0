// SPDX-License-Identifier: Apache-2.0
// wolfSSL (Debian's libwolfssl-dev, 5.5) as a client of the peers' program.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include <cstdlib>

#include "peer.h"

namespace tessra::bench::peers {
namespace {

// Adapts wolfSSL to the Connection and Context interfaces over the benchmark's Transport.
// WolfContext sets the CA, version range, ticket use and I/O callbacks once on a WOLFSSL_CTX, and
// each connection made from it adds its own Transport as the callbacks' argument. A wait becomes a
// wolfSSL callback code on the way in and kWouldBlock again in answer. The context owns at most
// one saved session, and setup errors abort.
int send_cb(WOLFSSL*, char* data, int length, void* transport) {
  const auto* t = static_cast<const Transport*>(transport);
  const int r = t->write(t->link, data, length);
  return r == kWouldBlock ? WOLFSSL_CBIO_ERR_WANT_WRITE : r;
}

int recv_cb(WOLFSSL*, char* data, int length, void* transport) {
  const auto* t = static_cast<const Transport*>(transport);
  const int r = t->read(t->link, data, length);
  return r == kWouldBlock ? WOLFSSL_CBIO_ERR_WANT_READ : r;
}

class WolfConnection : public Connection {
 public:
  WolfConnection(WOLFSSL_CTX* ctx, const Transport& transport, WOLFSSL_SESSION* session)
      : transport_(transport), ssl_(wolfSSL_new(ctx)) {
    if (ssl_ == nullptr) std::abort();
    // wolfSSL stores these pointers for the callbacks, so they name the member copy, which lives
    // as long as the connection; copying is deleted, so it cannot move.
    wolfSSL_SetIOReadCtx(ssl_, &transport_);
    wolfSSL_SetIOWriteCtx(ssl_, &transport_);
    if (session != nullptr && wolfSSL_set_session(ssl_, session) != WOLFSSL_SUCCESS) std::abort();
  }
  ~WolfConnection() override { wolfSSL_free(ssl_); }
  WolfConnection(const WolfConnection&) = delete;
  WolfConnection& operator=(const WolfConnection&) = delete;

  int handshake() override { return answer(wolfSSL_connect(ssl_)); }
  int write(const void* data, int length) override {
    return answer(wolfSSL_write(ssl_, data, length));
  }
  int read(void* data, int length) override { return answer(wolfSSL_read(ssl_, data, length)); }
  void shutdown() override { (void)wolfSSL_shutdown(ssl_); }
  WOLFSSL* ssl() { return ssl_; }

 private:
  // wolfSSL gives only a general failure value, so the reason is asked for right after the call,
  // with that same result. Everything that is neither progress nor a wait becomes -1, a closed
  // stream included, so 0 is not returned. A finished wolfSSL_connect gives 1, which already fits
  // the interface.
  int answer(int r) {
    if (r > 0) return r;
    const int e = wolfSSL_get_error(ssl_, r);
    return e == WOLFSSL_ERROR_WANT_READ || e == WOLFSSL_ERROR_WANT_WRITE ? kWouldBlock : -1;
  }

  Transport transport_;
  WOLFSSL* ssl_;
};

class WolfContext : public Context {
 public:
  explicit WolfContext(const std::string& ca_file) {
    wolfSSL_Init();
    // This method negotiates the version, so the range is narrowed by the minimum and maximum set
    // below.
    ctx_ = wolfSSL_CTX_new(wolfSSLv23_client_method());
    if (ctx_ == nullptr ||
        wolfSSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != WOLFSSL_SUCCESS) {
      std::abort();
    }
    // TLS 1.0 where this build allows it (wolfSSL refuses it unless built to allow it), up to
    // TLS 1.2.
    (void)wolfSSL_CTX_SetMinVersion(ctx_, WOLFSSL_TLSV1);
    if (wolfSSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != WOLFSSL_SUCCESS) std::abort();
    wolfSSL_CTX_set_verify(ctx_, WOLFSSL_VERIFY_PEER, nullptr);
    // Resumption by ticket, as the OpenSSL clients (and the server) do by default.
    if (wolfSSL_CTX_UseSessionTicket(ctx_) != WOLFSSL_SUCCESS) std::abort();
    wolfSSL_CTX_SetIORecv(ctx_, recv_cb);
    wolfSSL_CTX_SetIOSend(ctx_, send_cb);
  }
  ~WolfContext() override {
    forget();
    wolfSSL_CTX_free(ctx_);
  }
  WolfContext(const WolfContext&) = delete;
  WolfContext& operator=(const WolfContext&) = delete;

  std::unique_ptr<Connection> open(const Transport& transport, bool resume) override {
    // session_ is null when nothing is kept, so a resume request then leads to a full handshake.
    return std::make_unique<WolfConnection>(ctx_, transport, resume ? session_ : nullptr);
  }
  void keep(Connection& connection) override {
    forget();
    // The get1 call returns a reference that belongs to the caller, which forget later releases.
    session_ = wolfSSL_get1_session(static_cast<WolfConnection&>(connection).ssl());
    if (session_ == nullptr) std::abort();
  }
  void forget() override {
    if (session_ != nullptr) wolfSSL_SESSION_free(session_);
    // Reset to null so that a second forget, such as the destructor's, does not free the session
    // twice.
    session_ = nullptr;
  }

 private:
  WOLFSSL_CTX* ctx_ = nullptr;
  WOLFSSL_SESSION* session_ = nullptr;
};

}  // namespace

std::unique_ptr<Context> make_wolfssl(const std::string& ca_file) {
  return std::make_unique<WolfContext>(ca_file);
}

}  // namespace tessra::bench::peers
