// SPDX-License-Identifier: Apache-2.0
// GnuTLS (Debian's libgnutls28-dev, 3.7) as a client of the peers' program.
#include <errno.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

#include "peer.h"

namespace tessra::bench::peers {
namespace {

// Adapts GnuTLS to the Connection and Context interfaces, so the benchmark can drive it without a
// socket. The context holds the trusted CA, the version priorities and at most one saved session;
// its connections keep using its credentials, so it has to outlive them. Records pass through the
// push and pull callbacks to the Transport, and a wait travels back as EAGAIN, then
// GNUTLS_E_AGAIN, then kWouldBlock. Setup failures abort the program, while handshake and transfer
// failures are returned to the caller.
struct Link {
  Transport transport;
  gnutls_session_t session;
};

ssize_t push_cb(gnutls_transport_ptr_t ptr, const void* data, size_t length) {
  auto* link = static_cast<Link*>(ptr);
  const int r = link->transport.write(link->transport.link, data, static_cast<int>(length));
  if (r == kWouldBlock) {
    // GnuTLS reads the reason for a -1 from the errno set on the session, which is why Link
    // carries the session beside the transport.
    gnutls_transport_set_errno(link->session, EAGAIN);
    return -1;
  }
  return r;
}

ssize_t pull_cb(gnutls_transport_ptr_t ptr, void* data, size_t length) {
  auto* link = static_cast<Link*>(ptr);
  const int r = link->transport.read(link->transport.link, data, static_cast<int>(length));
  if (r == kWouldBlock) {
    gnutls_transport_set_errno(link->session, EAGAIN);
    return -1;
  }
  // A 0 from the link passes through, and GnuTLS takes it as the end of the stream.
  return r;
}

// Byte counts and 0 pass unchanged, the two retry codes become kWouldBlock, and other negative
// codes stay as failures.
int answer(ssize_t r) {
  if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) return kWouldBlock;
  return static_cast<int>(r);
}

class GnutlsConnection : public Connection {
 public:
  GnutlsConnection(gnutls_certificate_credentials_t credentials, gnutls_priority_t priority,
                   const Transport& transport, const gnutls_datum_t* session) {
    if (gnutls_init(&link_.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS ||
        gnutls_priority_set(link_.session, priority) != GNUTLS_E_SUCCESS ||
        gnutls_credentials_set(link_.session, GNUTLS_CRD_CERTIFICATE, credentials) !=
            GNUTLS_E_SUCCESS) {
      std::abort();
    }
    // The chain is verified during the handshake (no host name, as the other clients).
    gnutls_session_set_verify_cert(link_.session, nullptr, 0);
    if (session != nullptr &&
        gnutls_session_set_data(link_.session, session->data, session->size) != GNUTLS_E_SUCCESS) {
      std::abort();
    }
    link_.transport = transport;
    // GnuTLS stores this address and hands it to both callbacks, so link_ must not move while the
    // session lives; the deleted copy operations see to that.
    gnutls_transport_set_ptr(link_.session, &link_);
    gnutls_transport_set_push_function(link_.session, push_cb);
    gnutls_transport_set_pull_function(link_.session, pull_cb);
  }
  ~GnutlsConnection() override { gnutls_deinit(link_.session); }
  GnutlsConnection(const GnutlsConnection&) = delete;
  GnutlsConnection& operator=(const GnutlsConnection&) = delete;

  int handshake() override {
    const int r = gnutls_handshake(link_.session);
    // GnuTLS reports success as 0, which the interface would count as failure, hence the 1.
    return r == GNUTLS_E_SUCCESS ? 1 : answer(r);
  }
  int write(const void* data, int length) override {
    return answer(gnutls_record_send(link_.session, data, static_cast<size_t>(length)));
  }
  int read(void* data, int length) override {
    return answer(gnutls_record_recv(link_.session, data, static_cast<size_t>(length)));
  }
  void shutdown() override { (void)gnutls_bye(link_.session, GNUTLS_SHUT_WR); }
  gnutls_session_t session() const { return link_.session; }

 private:
  Link link_{};
};

class GnutlsContext : public Context {
 public:
  explicit GnutlsContext(const std::string& ca_file) {
    // The trust file call returns how many certificates it loaded, so the file has to hold exactly
    // one.
    if (gnutls_certificate_allocate_credentials(&credentials_) != GNUTLS_E_SUCCESS ||
        gnutls_certificate_set_x509_trust_file(credentials_, ca_file.c_str(),
                                               GNUTLS_X509_FMT_PEM) != 1 ||
        gnutls_priority_init(&priority_, "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0",
                             nullptr) != GNUTLS_E_SUCCESS) {
      std::abort();
    }
  }
  ~GnutlsContext() override {
    forget();
    gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(credentials_);
  }
  GnutlsContext(const GnutlsContext&) = delete;
  GnutlsContext& operator=(const GnutlsContext&) = delete;

  std::unique_ptr<Connection> open(const Transport& transport, bool resume) override {
    // session_.data is null until keep has run and again after forget; asking to resume then opens
    // an ordinary full handshake.
    return std::make_unique<GnutlsConnection>(
        credentials_, priority_, transport,
        resume && session_.data != nullptr ? &session_ : nullptr);
  }
  void keep(Connection& connection) override {
    // The old buffer is freed first, because the next call overwrites the datum with a new one
    // that this object owns.
    forget();
    if (gnutls_session_get_data2(static_cast<GnutlsConnection&>(connection).session(), &session_) !=
        GNUTLS_E_SUCCESS) {
      std::abort();
    }
  }
  void forget() override {
    gnutls_free(session_.data);
    session_ = {};
  }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  gnutls_datum_t session_{};
};

}  // namespace

std::unique_ptr<Context> make_gnutls(const std::string& ca_file) {
  return std::make_unique<GnutlsContext>(ca_file);
}

}  // namespace tessra::bench::peers
