/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A TLS 1.2 client of the library's public C interface against an OpenSSL server in this same
 * program, joined by two byte queues behind the client's transport callbacks, which say
 * would-block on every other call. Checks a full handshake with its session cached, a second
 * connection resumed from the cache, 4128 for an expired server certificate and -256 for a
 * certificate request (then declined), and the process-wide cache freed by the client and made
 * again by the next context. The certificates are the fixture set "tls", made once per build by
 * the openssl tool. One line is printed per failed check and a closing count; the exit status
 * is non-zero on any failure.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_test_support.h"
#include "sec_ssl.h"

/* ---- the link: two queues, would-block on every other call, and the server ---- */

#define QUEUE_SIZE (1 << 16)
#include "c_test_queue.h"

static int32_t client_read(void* buffer, int32_t length, int32_t flags, void* arg) {
  struct link* l = arg;
  const int32_t r = queue_read(&l->to_client, buffer, length);
  (void)flags;
  if (r == SEC_SSL_ERR_WOULD_BLOCK) ++l->would_blocks;
  return r;
}

static int32_t client_write(const void* buffer, int32_t length, int32_t flags, void* arg) {
  struct link* l = arg;
  const int32_t r = queue_write(&l->to_server, buffer, length);
  (void)flags;
  if (r == SEC_SSL_ERR_WOULD_BLOCK) ++l->would_blocks;
  return r;
}

/* connect_through drives sec_ssl_connect until it finishes; returns the last result and stores
 * the code of sec_ssl_get_error for a failure. */
static int32_t connect_through(sec_ssl_conn_rec* conn, struct link* l, int32_t* code) {
  int32_t r = 0;
  int round;
  *code = 0;
  for (round = 0; round < 10000; ++round) {
    r = sec_ssl_connect(conn, 1);
    if (r == 1) return r;
    *code = sec_ssl_get_error(conn, r);
    if (*code != SEC_SSL_ERR_WOULD_BLOCK) return r;
    server_step(l);
  }
  return r;
}

/* ---- certificates ---- */

/* The fixture set "tls", made once per build: ca.pem, server.pem and server.key, and expired.pem
 * (the same key, expired in 2021). */
static const char g_dir[] = TESSRA_FIXTURE_DIR "/tls";

static SSL_CTX* server_context(const char* cert) {
  char path[1024], key[1024];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  snprintf(path, sizeof path, "%s/%s", g_dir, cert);
  snprintf(key, sizeof key, "%s/server.key", g_dir);
  CHECK(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1);
  CHECK(SSL_CTX_use_certificate_file(ctx, path, SSL_FILETYPE_PEM) == 1);
  CHECK(SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1);
  return ctx;
}

static int always_accept(int ok, X509_STORE_CTX* store) {
  (void)ok;
  (void)store;
  return 1;
}

int main(void) {
  static struct link l; /* large: off the stack */
  static const uint8_t identity[] = "localhost:7275";
  sec_ssl_ctx_rec* ctx;
  sec_ssl_conn_rec* conn;
  SSL_CTX* good;
  SSL_CTX* expired;
  int32_t code;
  char reply[8];

  good = server_context("server.pem");
  expired = server_context("expired.pem");

  ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  CHECK(ctx != NULL);
  link_trust_ca(ctx, g_dir);
  CHECK(sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write) == 0);
  CHECK(sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, sizeof identity - 1, identity, &l, NULL) == 0);

  /* A full TLS 1.2 handshake, its session cached; then data both ways. */
  link_begin(&l, good);
  conn = sec_ssl_new(ctx);
  CHECK(connect_through(conn, &l, &code) == 1);
  CHECK(l.would_blocks > 10);
  CHECK(SSL_version(conn->conn) == TLS1_2_VERSION);
  CHECK(sec_ssl_session_reused(conn) == 0);
  CHECK(conn->resume == SEC_SSL_RESUME_STORED);
  CHECK(ssl_global_session_db != NULL && ssl_global_session_db->count == 1);
  {
    int32_t r = -1;
    int round;
    for (round = 0; round < 100 && r < 0; ++round) {
      r = sec_ssl_write(conn, "ping", 4);
      if (r < 0) CHECK(sec_ssl_get_error(conn, r) == SEC_SSL_ERR_WOULD_BLOCK);
    }
    CHECK(r == 4);
    r = -1;
    for (round = 0; round < 100 && r < 0; ++round) {
      server_step(&l);
      r = sec_ssl_read(conn, reply, sizeof reply);
    }
    CHECK(r == 4 && memcmp(reply, "ping", 4) == 0);
    /* Closed with our close-notify; the server's is not awaited. */
    r = -1;
    for (round = 0; round < 100 && r < 0; ++round) r = sec_ssl_shutdown(conn);
    CHECK(r == 0);
  }
  sec_ssl_free(conn);
  link_end(&l);

  /* The second connection resumes the cached session; the cache keeps its one entry. */
  link_begin(&l, good);
  conn = sec_ssl_new(ctx);
  CHECK(connect_through(conn, &l, &code) == 1);
  CHECK(sec_ssl_session_reused(conn) == 1);
  CHECK(conn->resume == SEC_SSL_RESUME_OFFERED);
  CHECK(ssl_global_session_db != NULL && ssl_global_session_db->count == 1);
  CHECK(sec_ssl_invalidate_session_entry(conn) == 0);
  CHECK(sec_ssl_invalidate_session_entry(conn) == SEC_SSL_ERR_NO_SESSION_ENTRY);
  sec_ssl_free(conn);
  link_end(&l);

  /* An expired server certificate. */
  link_begin(&l, expired);
  conn = sec_ssl_new(ctx);
  CHECK(connect_through(conn, &l, &code) != 1);
  CHECK(code == SEC_SSL_ERR_CERT_VERIFY);
  sec_ssl_free(conn);
  link_end(&l);

  /* A certificate request suspends the handshake; declined, the handshake completes. */
  SSL_CTX_set_verify(good, SSL_VERIFY_PEER, always_accept);
  link_begin(&l, good);
  conn = sec_ssl_new(ctx);
  CHECK(connect_through(conn, &l, &code) != 1);
  CHECK(code == SEC_SSL_ERR_WANT_CLIENT_CERT);
  CHECK(sec_ssl_disable_client_auth(conn) == 1);
  CHECK(connect_through(conn, &l, &code) == 1);
  sec_ssl_free(conn);
  link_end(&l);

  sec_ssl_ctx_free(ctx);

  /* The client may free the process-wide cache; the next context makes a new one. */
  CHECK(ssl_destroy_session_db(&ssl_global_session_db) == 0);
  CHECK(ssl_global_session_db == NULL);
  ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  CHECK(ctx != NULL && ssl_global_session_db != NULL && ssl_global_session_db->count == 0);
  sec_ssl_ctx_free(ctx);
  CHECK(ssl_destroy_session_db(&ssl_global_session_db) == 0);

  SSL_CTX_free(good);
  SSL_CTX_free(expired);
  return check_summary();
}
