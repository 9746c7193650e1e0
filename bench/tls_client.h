/* SPDX-License-Identifier: Apache-2.0 */
// What every TLS row shares: the protocol a row runs, the in-process OpenSSL server in its
// thread, and the raw OpenSSL client on a minimal BIO over the server's byte queues. Used by
// tessra-bench and by the peers' program (peers/).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "bench_material.h"
#include "memory_link.h"
#include "server_thread.h"

namespace tessra::bench {

// The protocol of a row, as the server is set to it: its highest version, the one suite it
// accepts and the one key-exchange group.
struct Protocol {
  int version;
  const char* cipher_list;   // TLS 1.2 and below
  const char* ciphersuites;  // TLS 1.3
  const char* groups;
};

// TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256 over X25519.
inline constexpr Protocol kTls12{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
                                 "TLS_AES_128_GCM_SHA256", "X25519"};
// TLS 1.3 TLS_AES_128_GCM_SHA256 over X25519 (the server sends OpenSSL's default two tickets
// after a full handshake, one after a resumed one).
inline constexpr Protocol kTls13{TLS1_3_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
                                 "TLS_AES_128_GCM_SHA256", "X25519"};

inline X509* load_ca() {
  BIO* bio = BIO_new_file(material("ca.pem").c_str(), "r");
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca == nullptr) std::abort();
  return ca;
}

// The server's context: the protocol's version, suite and group, the server certificate and
// `depth` - 1 intermediates.
struct Server {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Server(const Protocol& protocol, int depth) {
    const std::string chain = material(("chain" + std::to_string(depth) + ".pem").c_str());
    if (SSL_CTX_set_max_proto_version(ctx, protocol.version) != 1 ||
        SSL_CTX_set_cipher_list(ctx, protocol.cipher_list) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, protocol.ciphersuites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, protocol.groups) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, material("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  ~Server() { SSL_CTX_free(ctx); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

// A server context and its thread with the link to it.
struct Peer {
  Server context;
  ServerThread server{context.ctx};
  explicit Peer(const Protocol& protocol, int depth = 1) : context(protocol, depth) {}
};

// ---- The raw OpenSSL client, on a minimal BIO over the link's queues ----

inline int raw_bio_read(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const int r = static_cast<tessra::support::MemoryLink*>(BIO_get_data(bio))->read(buffer, length);
  if (r == tessra::support::kLinkWouldBlock) BIO_set_retry_read(bio);
  return r;
}
inline int raw_bio_write(BIO* bio, const char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  return static_cast<tessra::support::MemoryLink*>(BIO_get_data(bio))->write(buffer, length);
}
inline long raw_bio_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}
inline int raw_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

inline const BIO_METHOD* raw_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench queues");
    BIO_meth_set_read(m, raw_bio_read);
    BIO_meth_set_write(m, raw_bio_write);
    BIO_meth_set_ctrl(m, raw_bio_ctrl);
    BIO_meth_set_create(m, raw_bio_create);
    return m;
  }();
  return method;
}

// OpenSSL's client with its defaults, TLS 1.0 up to the protocol's version.
struct RawClient {
  SSL_CTX* ctx;
  explicit RawClient(const Protocol& protocol) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, protocol.version);
    // OpenSSL's default security level, which the adapter holds TLS 1.2 to (it lowers the level
    // only for TLS 1.0 and 1.1). A raw client at level 0 would skip checks of key, signature and
    // group strength that the adapter's TLS 1.2 handshake makes, and the ratio would count them
    // as the adapter's overhead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509* ca = load_ca();
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
  }
  ~RawClient() { SSL_CTX_free(ctx); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  SSL* make(tessra::support::MemoryLink* link) const {
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(raw_bio_method());
    BIO* wbio = BIO_new(raw_bio_method());
    BIO_set_data(rbio, link);
    BIO_set_data(wbio, link);
    SSL_set_bio(ssl, rbio, wbio);
    return ssl;
  }
  // The handshake, with the server stepping whenever the client waits for it.
  static bool connect(SSL* ssl, ServerThread& server) {
    for (;;) {
      const int r = SSL_connect(ssl);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      server.step();
    }
  }
};

}  // namespace tessra::bench
