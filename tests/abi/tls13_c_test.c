/* SPDX-License-Identifier: Apache-2.0 */
/*
 * TLS 1.3 through the library's public C interface, on the shipped library, against an OpenSSL
 * server in this same program behind two byte queues that say would-block on every other call:
 * sec_ssl_ctx_set_tls13's results, a TLS 1.3-only server refused (4095) by a context that did not
 * ask for TLS 1.3, a full TLS 1.3 handshake whose tickets come with the reply, a second
 * connection resumed from a ticket the cache gave out once, and the designed entries untouched.
 * The certificates are the fixture set "tls". One line is printed per failed check and a closing
 * count; the exit status is non-zero on any failure.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_test_support.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"

#define QUEUE_SIZE (1 << 16)
#include "c_test_queue.h"

static int32_t client_read(void* buffer, int32_t length, int32_t flags, void* arg) {
  struct link* l = arg;
  (void)flags;
  return queue_read(&l->to_client, buffer, length);
}

static int32_t client_write(const void* buffer, int32_t length, int32_t flags, void* arg) {
  struct link* l = arg;
  (void)flags;
  return queue_write(&l->to_server, buffer, length);
}

/* drive repeats a connect (0), write (1) or read (2) while it would block, letting the server
 * work in between; returns the last result and stores the code of a failure. */
static int32_t drive(sec_ssl_conn_rec* conn, struct link* l, int what, char* buffer,
                     int32_t* code) {
  int32_t r = 0;
  int round;
  *code = 0;
  for (round = 0; round < 10000; ++round) {
    if (what == 0) r = sec_ssl_connect(conn, 1);
    if (what == 1) r = sec_ssl_write(conn, "ping", 4);
    if (what == 2) r = sec_ssl_read(conn, buffer, 4);
    if (r > 0) return r;
    *code = sec_ssl_get_error(conn, r);
    if (*code != SEC_SSL_ERR_WOULD_BLOCK) return r;
    server_step(l);
  }
  return r;
}

static const char g_dir[] = TESSRA_FIXTURE_DIR "/tls";

static SSL_CTX* tls13_server(void) {
  char path[1024], key[1024];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  snprintf(path, sizeof path, "%s/server.pem", g_dir);
  snprintf(key, sizeof key, "%s/server.key", g_dir);
  CHECK(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1);
  CHECK(SSL_CTX_use_certificate_file(ctx, path, SSL_FILETYPE_PEM) == 1);
  CHECK(SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1);
  return ctx;
}

static sec_ssl_ctx_rec* client_context(struct link* l, const uint8_t* identity, uint32_t length) {
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  CHECK(ctx != NULL);
  link_trust_ca(ctx, g_dir);
  CHECK(sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write) == 0);
  CHECK(sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, length, identity, l, NULL) == 0);
  return ctx;
}

int main(void) {
  static struct link l;
  static const uint8_t identity[] = "localhost:7275";
  sec_ssl_ctx_rec* plain;
  sec_ssl_ctx_rec* ctx;
  sec_ssl_ctx_rec none;
  sec_ssl_conn_rec* conn;
  SSL_CTX* server = tls13_server();
  int32_t code;
  char reply[8];
  int i;

  /* The switch's results. */
  memset(&none, 0, sizeof none);
  CHECK(sec_ssl_ctx_set_tls13(NULL, 1) == SEC_ERROR_NULL_PTR);
  CHECK(sec_ssl_ctx_set_tls13(&none, 1) == SEC_SSL_ERR_NO_OBJECT);

  /* Without it a TLS 1.3-only server is refused. */
  plain = client_context(&l, identity, sizeof identity - 1);
  link_begin(&l, server);
  conn = sec_ssl_new(plain);
  CHECK(drive(conn, &l, 0, reply, &code) != 1);
  CHECK(code == SEC_SSL_ERR_OPENSSL);
  sec_ssl_free(conn);
  link_end(&l);
  sec_ssl_ctx_free(plain);

  /* With it: a full handshake, the tickets with the reply, then a resumed one. */
  ctx = client_context(&l, identity, sizeof identity - 1);
  CHECK(sec_ssl_ctx_set_tls13(ctx, 1) == SEC_SSL_OK);
  for (i = 0; i < 3; ++i) {
    link_begin(&l, server);
    conn = sec_ssl_new(ctx);
    CHECK(drive(conn, &l, 0, reply, &code) == 1);
    CHECK(SSL_version(conn->conn) == TLS1_3_VERSION);
    CHECK(sec_ssl_session_reused(conn) == (i == 0 ? 0 : 1));
    CHECK(conn->resume == (i == 0 ? SEC_SSL_RESUME_NONE : SEC_SSL_RESUME_OFFERED));
    CHECK(sec_ssl_cipher_get_version(conn) == 0);
    CHECK(drive(conn, &l, 1, reply, &code) == 4);
    CHECK(drive(conn, &l, 2, reply, &code) == 4 && memcmp(reply, "ping", 4) == 0);
    CHECK(conn->resume == SEC_SSL_RESUME_STORED);
    /* The designed entries hold no TLS 1.3 session. */
    CHECK(ssl_global_session_db != NULL && ssl_global_session_db->count == 0);
    CHECK(ssl_get_session_entry(identity, sizeof identity - 1, ssl_global_session_db) == NULL);
    sec_ssl_free(conn);
    link_end(&l);
  }
  /* Dropping the peer drops its tickets: the next handshake is a full one. */
  CHECK(ssl_rm_session_entry(identity, sizeof identity - 1, ssl_global_session_db) == SEC_SSL_OK);
  CHECK(ssl_rm_session_entry(identity, sizeof identity - 1, ssl_global_session_db) ==
        SEC_SSL_ERR_NO_SESSION_ENTRY);
  link_begin(&l, server);
  conn = sec_ssl_new(ctx);
  CHECK(drive(conn, &l, 0, reply, &code) == 1);
  CHECK(sec_ssl_session_reused(conn) == 0);
  sec_ssl_free(conn);
  link_end(&l);

  sec_ssl_ctx_free(ctx);
  CHECK(ssl_destroy_session_db(&ssl_global_session_db) == SEC_SSL_OK);
  SSL_CTX_free(server);
  return check_summary();
}
