// SPDX-License-Identifier: Apache-2.0
// mbedTLS (Debian's libmbedtls-dev, 2.28) as a client of the peers' program.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>

#include "peer.h"

namespace tessra::bench::peers {
namespace {

// Adapts mbedTLS to the Connection and Context interfaces over the benchmark's Transport.
// MbedContext owns the configuration, CA, random generator and one saved session; connections
// refer to that configuration, so the context must outlive them. The callbacks turn kWouldBlock
// into mbedTLS's want-read and want-write codes, and answer turns those back on the way out. Setup
// errors abort, while errors in a handshake or transfer are returned.
int send_cb(void* transport, const unsigned char* data, size_t length) {
  const auto* t = static_cast<const Transport*>(transport);
  const int r = t->write(t->link, data, static_cast<int>(length));
  return r == kWouldBlock ? MBEDTLS_ERR_SSL_WANT_WRITE : r;
}

int recv_cb(void* transport, unsigned char* data, size_t length) {
  const auto* t = static_cast<const Transport*>(transport);
  const int r = t->read(t->link, data, static_cast<int>(length));
  return r == kWouldBlock ? MBEDTLS_ERR_SSL_WANT_READ : r;
}

// Byte counts, 0 and real mbedTLS errors pass unchanged; only the two want codes are folded into
// kWouldBlock.
int answer(int r) {
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return kWouldBlock;
  return r;
}

class MbedConnection : public Connection {
 public:
  MbedConnection(const mbedtls_ssl_config* config, const Transport& transport,
                 const mbedtls_ssl_session* session)
      : transport_(transport) {
    mbedtls_ssl_init(&ssl_);
    if (mbedtls_ssl_setup(&ssl_, config) != 0) std::abort();
    // The session has to be offered after setup, which prepares the handshake state it goes into,
    // and before the first handshake call.
    if (session != nullptr && mbedtls_ssl_set_session(&ssl_, session) != 0) std::abort();
    // mbedTLS keeps the pointer, so it is given the member copy and not the constructor's
    // argument, which may be gone by the first read. The null is the optional receive with
    // timeout.
    mbedtls_ssl_set_bio(&ssl_, &transport_, send_cb, recv_cb, nullptr);
  }
  ~MbedConnection() override { mbedtls_ssl_free(&ssl_); }
  MbedConnection(const MbedConnection&) = delete;
  MbedConnection& operator=(const MbedConnection&) = delete;

  int handshake() override {
    const int r = mbedtls_ssl_handshake(&ssl_);
    // mbedTLS signals a finished handshake with 0, while the interface wants a value above 0.
    return r == 0 ? 1 : answer(r);
  }
  // mbedTLS may accept less than length, so callers have to loop. After a would-block it expects
  // the same data and length again.
  int write(const void* data, int length) override {
    return answer(mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(data),
                                    static_cast<size_t>(length)));
  }
  int read(void* data, int length) override {
    return answer(
        mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(data), static_cast<size_t>(length)));
  }
  void shutdown() override { (void)mbedtls_ssl_close_notify(&ssl_); }
  mbedtls_ssl_context* ssl() { return &ssl_; }

 private:
  Transport transport_;
  mbedtls_ssl_context ssl_;
};

class MbedContext : public Context {
 public:
  explicit MbedContext(const std::string& ca_file) {
    // Every structure is initialised before anything can fail, as mbedTLS requires before its
    // other calls and its free functions.
    mbedtls_ssl_config_init(&config_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_session_init(&session_);
    // The parse call returns a negative error or the number of certificates it could not read, so
    // testing for 0 rejects a partly readable file too. The defaults are loaded before the
    // settings below, which they would otherwise overwrite.
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&ca_, ca_file.c_str()) != 0 ||
        mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      std::abort();
    }
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&config_, &ca_, nullptr);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
    // mbedTLS numbers versions as on the wire: 3.1 is TLS 1.0 and 3.3 is TLS 1.2.
    mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_max_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
  }
  ~MbedContext() override {
    mbedtls_ssl_session_free(&session_);
    // The generator draws on the entropy context, so it is freed first.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_ssl_config_free(&config_);
  }
  MbedContext(const MbedContext&) = delete;
  MbedContext& operator=(const MbedContext&) = delete;

  std::unique_ptr<Connection> open(const Transport& transport, bool resume) override {
    // session_ is a plain structure with no null state, so kept_ tells whether it holds anything
    // to offer.
    return std::make_unique<MbedConnection>(&config_, transport,
                                            resume && kept_ ? &session_ : nullptr);
  }
  void keep(Connection& connection) override {
    // Clearing first releases what the earlier session owned; kept_ turns true only after the copy
    // has succeeded.
    forget();
    if (mbedtls_ssl_get_session(static_cast<MbedConnection&>(connection).ssl(), &session_) != 0) {
      std::abort();
    }
    kept_ = true;
  }
  void forget() override {
    mbedtls_ssl_session_free(&session_);
    // Initialised again after the free, so the structure is ready for the next keep or for the
    // destructor.
    mbedtls_ssl_session_init(&session_);
    kept_ = false;
  }

 private:
  mbedtls_ssl_config config_;
  mbedtls_x509_crt ca_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_session session_;
  bool kept_ = false;
};

}  // namespace

std::unique_ptr<Context> make_mbedtls(const std::string& ca_file) {
  return std::make_unique<MbedContext>(ca_file);
}

}  // namespace tessra::bench::peers
