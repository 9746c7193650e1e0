/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A byte queue between a client's transport callbacks and an OpenSSL server in the same program.
 * Each direction says would-block on every other call, so the client goes through its
 * would-block paths throughout a handshake. A program may define QUEUE_SIZE before including
 * this header. A link is the two queues and the server behind them. Include c_test_support.h
 * first: its checks are used here.
 */
#ifndef TESSRA_TESTS_ABI_C_TEST_QUEUE_H
#define TESSRA_TESTS_ABI_C_TEST_QUEUE_H

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sec_ssl.h"

#ifndef QUEUE_SIZE
#define QUEUE_SIZE (1 << 16)
#endif

struct queue {
  unsigned char bytes[QUEUE_SIZE];
  size_t head, tail;
  int blocked; /* the last call said would-block */
};

/* queue_read hands out up to `length` queued bytes; would-block on every other call and when
 * nothing is queued. */
static inline int32_t queue_read(struct queue* q, void* buffer, int32_t length) {
  size_t n;
  q->blocked = !q->blocked;
  if (q->blocked || q->head == q->tail) return SEC_SSL_ERR_WOULD_BLOCK;
  n = q->tail - q->head;
  if (n > (size_t)length) n = (size_t)length;
  memcpy(buffer, q->bytes + q->head, n);
  q->head += n;
  return (int32_t)n;
}

/* queue_write queues all `length` bytes; would-block on every other call, -1 when they do not
 * fit. */
static inline int32_t queue_write(struct queue* q, const void* buffer, int32_t length) {
  q->blocked = !q->blocked;
  if (q->blocked) return SEC_SSL_ERR_WOULD_BLOCK;
  if (q->tail + (size_t)length > QUEUE_SIZE) return -1;
  memcpy(q->bytes + q->tail, buffer, (size_t)length);
  q->tail += (size_t)length;
  return length;
}

/* ---- the link: two queues and an OpenSSL server ---- */

struct link {
  struct queue to_server, to_client;
  SSL* server;
  BIO* rbio;
  BIO* wbio;
  int would_blocks; /* counted by the client's transport callbacks, if they want it */
};

/* link_trust_ca adds the certificate of the PEM file `<dir>/ca.pem` to the store of the client
 * context `ctx`, the way a client that trusts a certificate it holds does. */
static inline void link_trust_ca(sec_ssl_ctx_rec* ctx, const char* dir) {
  char path[1024];
  BIO* bio;
  X509* ca;
  snprintf(path, sizeof path, "%s/ca.pem", dir);
  bio = BIO_new_file(path, "r");
  ca = bio != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
  CHECK(ca != NULL);
  CHECK(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), ca) == 1);
  X509_free(ca);
  BIO_free(bio);
}

/* link_begin empties both queues and puts a new server of server_ctx behind them. */
static inline void link_begin(struct link* l, SSL_CTX* server_ctx) {
  memset(l, 0, sizeof *l);
  l->server = SSL_new(server_ctx);
  l->rbio = BIO_new(BIO_s_mem());
  l->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(l->rbio, -1);
  SSL_set_bio(l->server, l->rbio, l->wbio);
  SSL_set_accept_state(l->server);
}

/* link_end frees the server and its memory BIOs. */
static inline void link_end(struct link* l) {
  SSL_free(l->server);
  l->server = NULL;
}

/* server_step hands the server what arrived, lets it run (echoing data once the handshake is
 * done), and queues what it wrote. */
static inline void server_step(struct link* l) {
  unsigned char buffer[4096];
  int n;
  if (l->to_server.tail > l->to_server.head) {
    BIO_write(l->rbio, l->to_server.bytes + l->to_server.head,
              (int)(l->to_server.tail - l->to_server.head));
    l->to_server.head = l->to_server.tail = 0;
  }
  if (!SSL_is_init_finished(l->server)) {
    SSL_do_handshake(l->server);
  } else {
    while ((n = SSL_read(l->server, buffer, sizeof buffer)) > 0) {
      SSL_write(l->server, buffer, n); /* echo */
    }
  }
  ERR_clear_error();
  if (l->to_client.head == l->to_client.tail) l->to_client.head = l->to_client.tail = 0;
  while ((n = BIO_read(l->wbio, buffer, sizeof buffer)) > 0) {
    if (l->to_client.tail + (size_t)n > QUEUE_SIZE) break;
    memcpy(l->to_client.bytes + l->to_client.tail, buffer, (size_t)n);
    l->to_client.tail += (size_t)n;
  }
}

#endif /* TESSRA_TESTS_ABI_C_TEST_QUEUE_H */
