/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A client of the library's public C interface that a server asks for a certificate, against an
 * OpenSSL server in this same program behind byte queues that say would-block on every other
 * call. The context holds no credentials when the request comes (-256); the client then loads a
 * certificate with its chain and, through the password callback, its encrypted key, and the same
 * connection completes: in the first handshake and in a renegotiation that the server starts and
 * sec_ssl_read runs. A key that does not belong to the certificate answers
 * SEC_SSL_ERR_BAD_KEY every time instead of another -256. The server checks the certificate and
 * chain it received and the client's close-notify. Certificates: the fixture sets "tls" (the
 * server) and "chain" (the client's, under the second of two intermediates). One line is printed
 * per failed check and a closing count; the exit status is non-zero on any failure.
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

#include "c_test_support.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"

#define QUEUE_SIZE (1 << 16)
#include "c_test_queue.h"

static int32_t client_read(void* buffer, int32_t length, int32_t flags, void* arg) {
  (void)flags;
  return queue_read(&((struct link*)arg)->to_client, buffer, length);
}

static int32_t client_write(const void* buffer, int32_t length, int32_t flags, void* arg) {
  (void)flags;
  return queue_write(&((struct link*)arg)->to_server, buffer, length);
}

static const char g_tls[] = TESSRA_FIXTURE_DIR "/tls";
static const char g_chain[] = TESSRA_FIXTURE_DIR "/chain";

static const char* path_of(const char* dir, const char* name, char* out, size_t size) {
  snprintf(out, size, "%s/%s", dir, name);
  return out;
}

static X509* read_cert(const char* dir, const char* name) {
  char path[1024];
  BIO* bio = BIO_new_file(path_of(dir, name, path, sizeof path), "r");
  X509* cert = bio != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
  BIO_free(bio);
  CHECK(cert != NULL);
  return cert;
}

static int password(char* buffer, int size, int rwflag, void* userdata) {
  static const char text[] = "chain password";
  (void)rwflag;
  (void)userdata;
  if (size < (int)sizeof text - 1) return -1;
  memcpy(buffer, text, sizeof text - 1);
  return (int)sizeof text - 1;
}

/* The server: localhost of the set "tls", verifying clients up to the root of the set "chain". */
static SSL_CTX* server_context(int verify) {
  char path[1024];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* root = read_cert(g_chain, "root.pem");
  CHECK(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1);
  CHECK(SSL_CTX_use_certificate_file(ctx, path_of(g_tls, "server.pem", path, sizeof path),
                                     SSL_FILETYPE_PEM) == 1);
  CHECK(SSL_CTX_use_PrivateKey_file(ctx, path_of(g_tls, "server.key", path, sizeof path),
                                    SSL_FILETYPE_PEM) == 1);
  CHECK(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root) == 1);
  CHECK(SSL_CTX_add_client_CA(ctx, root) == 1);
  SSL_CTX_set_verify(ctx, verify, NULL);
  SSL_CTX_set_options(ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  X509_free(root);
  return ctx;
}

static sec_ssl_ctx_rec* client_context(struct link* l) {
  char path[1024];
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  CHECK(ctx != NULL);
  CHECK(sec_ssl_ctx_load_verify_locations(ctx, path_of(g_tls, "ca.pem", path, sizeof path), NULL) ==
        0);
  CHECK(sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write) == 0);
  CHECK(sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, 0, NULL, l, NULL) == 0);
  sec_ssl_ctx_set_default_passwd_cb(ctx, password);
  return ctx;
}

/* drive repeats a connect (read == 0) or a read of `buffer` while it would block. */
static int32_t drive(sec_ssl_conn_rec* conn, struct link* l, char* buffer, int32_t* code) {
  int32_t r = 0;
  int round;
  *code = 0;
  for (round = 0; round < 20000; ++round) {
    r = buffer == NULL ? sec_ssl_connect(conn, 0) : sec_ssl_read(conn, buffer, 16);
    if (r > 0) return r;
    *code = sec_ssl_get_error(conn, r);
    if (*code != SEC_SSL_ERR_WOULD_BLOCK) return r;
    server_step(l);
  }
  return r;
}

static void load_chain(sec_ssl_ctx_rec* ctx, const char* key, uint32_t type, int32_t expected) {
  char path[1024];
  CHECK(sec_ssl_ctx_use_certificate_file(
            ctx, path_of(g_chain, "client_chain.pem", path, sizeof path), 0) == 0);
  CHECK(sec_ssl_ctx_use_privatekey_file(ctx, path_of(g_chain, key, path, sizeof path), type) ==
        expected);
}

/* The server holds the chained client certificate with both intermediates, verified. */
static void check_client_received(SSL* server) {
  X509* expected = read_cert(g_chain, "client_inter.pem");
  X509* seen = SSL_get0_peer_certificate(server);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(server);
  CHECK(seen != NULL && X509_cmp(seen, expected) == 0);
  CHECK(chain != NULL && sk_X509_num(chain) == 2);
  CHECK(SSL_get_verify_result(server) == X509_V_OK);
  X509_free(expected);
}

/* shutdown_through closes with the client's close-notify, which the server must have read. */
static void shutdown_through(sec_ssl_conn_rec* conn, struct link* l) {
  int32_t r = -1;
  int round;
  for (round = 0; round < 100 && r < 0; ++round) {
    r = sec_ssl_shutdown(conn);
    if (r < 0) CHECK(sec_ssl_get_error(conn, r) == SEC_SSL_ERR_WOULD_BLOCK);
  }
  CHECK(r == 0);
  server_step(l);
  CHECK((SSL_get_shutdown(l->server) & SSL_RECEIVED_SHUTDOWN) != 0);
}

int main(void) {
  static struct link l; /* large: off the stack */
  SSL_CTX* requiring = server_context(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  SSL_CTX* plain = server_context(SSL_VERIFY_NONE);
  sec_ssl_ctx_rec* ctx;
  sec_ssl_conn_rec* conn;
  int32_t code;
  int32_t r;
  int attempt;
  char buffer[16];

  /* The first handshake: suspended, then a mismatched key, then the right one. */
  ctx = client_context(&l);
  link_begin(&l, requiring);
  conn = sec_ssl_new(ctx);
  CHECK(drive(conn, &l, NULL, &code) == -1 && code == SEC_SSL_ERR_WANT_CLIENT_CERT);
  CHECK(conn->auth_name_num == 1);
  load_chain(ctx, "server.key", SEC_SSL_FILETYPE_PEM, SEC_SSL_ERR_OPENSSL);
  for (attempt = 0; attempt < 2; ++attempt) {
    CHECK(drive(conn, &l, NULL, &code) == -1 && code == SEC_SSL_ERR_BAD_KEY);
  }
  load_chain(ctx, "client_inter.p8", SEC_SSL_FILETYPE_DER, 0);
  CHECK(drive(conn, &l, NULL, &code) == 1);
  server_step(&l);
  check_client_received(l.server);
  r = -1;
  for (attempt = 0; attempt < 100 && r < 0; ++attempt) r = sec_ssl_write(conn, "ping", 4);
  CHECK(r == 4);
  CHECK(drive(conn, &l, buffer, &code) == 4 && memcmp(buffer, "ping", 4) == 0);
  shutdown_through(conn, &l);
  sec_ssl_free(conn);
  link_end(&l);
  sec_ssl_ctx_free(ctx);

  /* A renegotiation the server starts asks for the certificate inside sec_ssl_read. */
  ctx = client_context(&l);
  link_begin(&l, plain);
  conn = sec_ssl_new(ctx);
  CHECK(drive(conn, &l, NULL, &code) == 1);
  SSL_set_verify(l.server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
  SSL_set_options(l.server, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  CHECK(SSL_renegotiate(l.server) == 1);
  SSL_do_handshake(l.server);
  server_step(&l);
  CHECK(drive(conn, &l, buffer, &code) == -1 && code == SEC_SSL_ERR_WANT_CLIENT_CERT);
  load_chain(ctx, "client_inter.p8", SEC_SSL_FILETYPE_DER, 0);
  /* The write finishes the renegotiation first. */
  r = -1;
  for (attempt = 0; attempt < 20000 && r < 0; ++attempt) {
    r = sec_ssl_write(conn, "pong", 4);
    if (r < 0) {
      CHECK(sec_ssl_get_error(conn, r) == SEC_SSL_ERR_WOULD_BLOCK);
      server_step(&l);
    }
  }
  CHECK(r == 4);
  CHECK(drive(conn, &l, buffer, &code) == 4 && memcmp(buffer, "pong", 4) == 0);
  CHECK(SSL_num_renegotiations(l.server) == 1);
  check_client_received(l.server);
  shutdown_through(conn, &l);
  sec_ssl_free(conn);
  link_end(&l);
  sec_ssl_ctx_free(ctx);

  CHECK(ssl_destroy_session_db(&ssl_global_session_db) == 0);
  SSL_CTX_free(requiring);
  SSL_CTX_free(plain);
  return check_summary();
}
