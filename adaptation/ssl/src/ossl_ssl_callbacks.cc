// SPDX-License-Identifier: Apache-2.0
// The transport callbacks: every read and write of the adapter's BIOs becomes a call of the
// client's transport function of the connection's context.
#include <openssl/ssl.h>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl.h"

namespace {

// A BIO whose SSL has no registered connection, or whose context has no function, fails without
// retry marks: there is nobody to call.
constexpr int32_t kNoTransport = -1;

}  // namespace

extern "C" {

int32_t sec_ssl_generic_read_bio_callback(SSL* ssl, void* buffer, int32_t length) {
  const sec_ssl_conn_rec* rec = sec_ssl_find_by_ssl(ssl);
  if (rec == nullptr || rec->ctx == nullptr || rec->ctx->read_callback == nullptr) {
    return kNoTransport;
  }
  return rec->ctx->read_callback(buffer, length, 0, rec->io_arg);
}

int32_t sec_ssl_generic_write_bio_callback(SSL* ssl, const void* buffer, int32_t length) {
  const sec_ssl_conn_rec* rec = sec_ssl_find_by_ssl(ssl);
  if (rec == nullptr || rec->ctx == nullptr || rec->ctx->write_callback == nullptr) {
    return kNoTransport;
  }
  return rec->ctx->write_callback(buffer, length, 0, rec->io_arg);
}

}  // extern "C"
