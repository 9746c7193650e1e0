// SPDX-License-Identifier: Apache-2.0
// The client-certificate request: what the server asked for is stored for the client, and the
// credentials that the connection's context holds when OpenSSL asks are handed over; without any
// the handshake is suspended until the client supplies them or declines.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// ---- The stored request ----

void free_auth_names(sec_ssl_conn_rec* rec, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    sec_ssl_mfree(rec->auth_names[i].data);
    rec->auth_names[i].data = nullptr;
    rec->auth_names[i].len = 0;
  }
}

// Stores the CA names of the request; false (nothing stored) when memory runs out or a name
// does not fit the 16-bit length.
[[nodiscard]] bool store_auth_names(sec_ssl_conn_rec* rec, const STACK_OF(X509_NAME) * names) {
  const std::size_t count =
      std::min(static_cast<std::size_t>(std::max(0, sk_X509_NAME_num(names))), kMaxAuthNames);
  for (std::size_t i = 0; i < count; ++i) {
    const X509_NAME* name = sk_X509_NAME_value(names, static_cast<int>(i));
    const int length = i2d_X509_NAME(name, nullptr);
    auto* data = length > 0 && length <= 0xFFFF
                     ? static_cast<uint8_t*>(sec_ssl_malloc(static_cast<uint32_t>(length)))
                     : nullptr;
    if (data == nullptr) {
      free_auth_names(rec, i);
      return false;
    }
    unsigned char* out = data;
    i2d_X509_NAME(name, &out);
    rec->auth_names[i].len = static_cast<uint16_t>(length);
    rec->auth_names[i].data = data;
  }
  rec->auth_name_num = static_cast<uint8_t>(count);
  return true;
}

// Stores the certificate types and CA names of the server's request, replacing an earlier one.
void store_request(sec_ssl_conn_rec* rec, SSL* ssl) {
  const unsigned char* types = nullptr;
  const std::size_t type_count = SSL_get0_certificate_types(ssl, &types);
  const std::size_t stored_types = types == nullptr ? 0 : std::min(type_count, kMaxCertReqTypes);
  rec->certreq_ctype_num = static_cast<uint8_t>(stored_types);
  std::memset(rec->certreq_ctypes, 0, sizeof rec->certreq_ctypes);
  if (stored_types != 0) std::memcpy(rec->certreq_ctypes, types, stored_types);

  // Every slot of the earlier request is emptied, so that no stale pointer stays behind for
  // sec_ssl_free to release a second time.
  free_auth_names(rec, rec->auth_name_num);
  rec->auth_name_num = 0;
  if (!store_auth_names(rec, SSL_get_client_CA_list(ssl))) rec->auth_name_num = 0;
}

// ---- Unusable credentials ----

// Index of the ex-data slot of an SSL that marks a request the context's credentials could not
// answer (non-NULL) while the handshake waits at it.
int unusable_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Sets or clears the mark; false when it cannot be set (no index or no memory).
[[nodiscard]] bool mark_unusable(SSL* ssl, bool unusable) {
  const int index = unusable_index();
  if (index < 0) return !unusable;
  if (!unusable) {
    // Clearing a slot that was never set would allocate one.
    if (SSL_get_ex_data(ssl, index) != nullptr) (void)SSL_set_ex_data(ssl, index, nullptr);
    return true;
  }
  static int marker = 1;
  return SSL_set_ex_data(ssl, index, &marker) == 1;
}

int client_cert_cb(SSL* ssl, X509** cert, EVP_PKEY** key) {
  sec_ssl_conn_rec* rec = sec_ssl_find_by_ssl(ssl);
  // Without its connection the request cannot be stored for the client: go on without a
  // certificate instead of suspending a handshake nobody can resume.
  if (rec == nullptr) return kClientCertNone;
  (void)mark_unusable(ssl, false);
  if (rec->client_auth_disabled != 0) return kClientCertNone;

  store_request(rec, ssl);
  if (cert == nullptr || key == nullptr || rec->ctx == nullptr || rec->ctx->ctx == nullptr) {
    return kClientCertSuspend;
  }
  switch (supply_client_credentials(ssl, rec->ctx->ctx, cert, key)) {
    case ClientCredentials::kNone:
      return kClientCertSuspend;
    case ClientCredentials::kSupplied:
      qel_agps_debug_printf(QEL_DBG_DEBUG,
                            "sec_ssl_client_cert_cb(): the context's certificate supplied");
      return kClientCertSupplied;
    case ClientCredentials::kUnusable:
      break;
  }
  qel_agps_debug_printf(QEL_DBG_ERROR,
                        "sec_ssl_client_cert_cb(): the context's certificate and private key "
                        "cannot be used");
  // Suspended with the mark, so that sec_ssl_get_error says why instead of asking again; a
  // mark that cannot be set must not leave the client asked for what it already gave.
  return mark_unusable(ssl, true) ? kClientCertSuspend : kClientCertNone;
}

}  // namespace

// ---- The hand-over ----

ClientCredentials supply_client_credentials(SSL* ssl, SSL_CTX* ctx, X509** cert, EVP_PKEY** key) {
  X509* certificate = SSL_CTX_get0_certificate(ctx);
  EVP_PKEY* private_key = SSL_CTX_get0_privatekey(ctx);
  if (certificate == nullptr && private_key == nullptr) return ClientCredentials::kNone;
  // A failed check or hand-over queues errors; left there, they would turn the suspended
  // handshake's WANT_X509_LOOKUP into a failure of its own (SSL_get_error looks at the queue
  // first).
  const KeepCallerErrors errors;
  if (certificate == nullptr || private_key == nullptr ||
      X509_check_private_key(certificate, private_key) != 1) {
    return ClientCredentials::kUnusable;
  }
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) != 1 ||
      SSL_use_cert_and_key(ssl, certificate, private_key, chain, 1) != 1) {
    return ClientCredentials::kUnusable;
  }
  // OpenSSL takes the pair again from the callback's answer and releases these references.
  X509_up_ref(certificate);
  EVP_PKEY_up_ref(private_key);
  *cert = certificate;
  *key = private_key;
  return ClientCredentials::kSupplied;
}

bool client_credentials_unusable(const SSL* ssl) {
  const int index = unusable_index();
  return index >= 0 && SSL_get_ex_data(ssl, index) != nullptr;
}

}  // namespace tessra::ssl

extern "C" {

int sec_ssl_client_cert_cb(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  return tessra::ssl::client_cert_cb(ssl, x509, pkey);
}

}  // extern "C"
