/* SPDX-License-Identifier: Apache-2.0 */
// Verification of real certificate chains through the adapter's callbacks, without a handshake:
// a client context and a registered connection of the adapter, and an X509_STORE_CTX set up as
// OpenSSL's handshake sets it up for the connection (its SSL object as ex-data, the verify
// callback the context installed, the server purpose, a fixed verification time).
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "handles.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "verify_fixtures.h"

namespace tessra::test::verify {

// What the client's certificate-verify callback received, copied during the call.
struct VerifyCall {
  int calls = 0;
  sec_ssl_conn_rec* ssl = nullptr;
  std::vector<std::string> chain;  // DER of each entry, peer first
  std::vector<uint32_t> warnings;
  uint32_t status = 0;
  int verdict = 1;  // what the callback answers
};

inline int record_verify_call(sec_ssl_cert_verify_info* info, void* arg) {
  auto* call = static_cast<VerifyCall*>(arg);
  ++call->calls;
  call->ssl = info->ssl;
  call->chain.clear();
  for (sec_ssl_cert** entry = info->chain; entry != nullptr && *entry != nullptr; ++entry) {
    call->chain.emplace_back(reinterpret_cast<const char*>((*entry)->data), (*entry)->len);
  }
  call->warnings.assign(info->warnings, info->warnings + SEC_SSL_MAX_VERIFY_DEPTH);
  call->status = info->status;
  return call->verdict;
}

// The outcome of one chain verification.
struct ChainResult {
  int ret = 0;    // sec_ssl_generic_cert_verify
  int error = 0;  // the store's error afterwards: the connection's verify result
};

// A client context with one registered connection whose chains are verified at kReferenceTime.
class ClientVerifier {
 public:
  ClientVerifier() : ctx_(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0)) {
    EXPECT_NE(ctx_, nullptr);
    if (ctx_ != nullptr) conn_.reset(sec_ssl_new(ctx_.get()));
    EXPECT_NE(conn_, nullptr);
  }

  sec_ssl_ctx_rec* ctx() const { return ctx_.get(); }
  sec_ssl_conn_rec* conn() const { return conn_.get(); }

  // use_callback makes the client's certificate-verify callback record into `call`.
  void use_callback(VerifyCall* call) {
    sec_ssl_ctx_set_cert_verify_callback(ctx_.get(), record_verify_call, call);
  }

  // verify runs the chain verification of the connection's SSL object (or of `ssl`) over the
  // peer certificates `peer` (stems, leaf first; may be empty) against the roots `trusted`.
  ChainResult verify(const CertFactory& certs, const std::vector<std::string>& peer,
                     const std::vector<std::string>& trusted, SSL* ssl = nullptr) const {
    ChainResult result;
    Owned<X509_STORE> store(X509_STORE_new());
    for (const std::string& stem : trusted) {
      Owned<X509> cert = certs.load(stem);
      EXPECT_NE(cert, nullptr) << stem;
      if (cert != nullptr) X509_STORE_add_cert(store.get(), cert.get());
    }
    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    for (const std::string& stem : peer) {
      Owned<X509> cert = certs.load(stem);
      EXPECT_NE(cert, nullptr) << stem;
      if (cert != nullptr) sk_X509_push(untrusted.get(), cert.release());
    }
    Owned<X509_STORE_CTX> store_ctx(X509_STORE_CTX_new());
    X509* leaf = peer.empty() ? nullptr : sk_X509_value(untrusted.get(), 0);
    EXPECT_EQ(X509_STORE_CTX_init(store_ctx.get(), store.get(), leaf, untrusted.get()), 1);
    SSL* owner = ssl != nullptr ? ssl : conn_->conn;
    X509_STORE_CTX_set_ex_data(store_ctx.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), owner);
    X509_STORE_CTX_set_default(store_ctx.get(), "ssl_server");
    X509_STORE_CTX_set_verify_cb(store_ctx.get(), SSL_CTX_get_verify_callback(ctx_->ctx));
    X509_STORE_CTX_set_time(store_ctx.get(), 0, kReferenceTime);
    result.ret = sec_ssl_generic_cert_verify(store_ctx.get(), ctx_.get());
    result.error = X509_STORE_CTX_get_error(store_ctx.get());
    return result;
  }

  std::vector<uint32_t> warnings() const {
    return {conn_->cert_warnings, conn_->cert_warnings + SEC_SSL_MAX_VERIFY_DEPTH};
  }
  std::vector<int32_t> errors() const {
    return {conn_->cert_errors, conn_->cert_errors + SEC_SSL_MAX_VERIFY_DEPTH};
  }

 private:
  support::Ctx ctx_;
  support::Conn conn_;  // after the context: released before it
};

// expect_host makes `host` the name the connection's peer must carry.
inline void expect_host(sec_ssl_conn_rec* conn, const char* host) {
  EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn, host), 0) << host;
}

// words returns ten per-depth words with `value` at `depth` (0 elsewhere).
template <class T>
std::vector<T> words(std::initializer_list<std::pair<int, T>> set = {}) {
  std::vector<T> out(SEC_SSL_MAX_VERIFY_DEPTH, T{});
  for (const auto& [depth, value] : set) out[static_cast<std::size_t>(depth)] = value;
  return out;
}

// down_from returns ten per-depth words with `value` at `depth` and at every depth below it: the
// certificates checked after a problem still find it in the store, and record it too.
template <class T>
std::vector<T> down_from(int depth, T value) {
  std::vector<T> out(SEC_SSL_MAX_VERIFY_DEPTH, T{});
  for (int d = 0; d <= depth && d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    out[static_cast<std::size_t>(d)] = value;
  }
  return out;
}

}  // namespace tessra::test::verify
