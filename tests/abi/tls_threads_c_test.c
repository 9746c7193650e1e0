/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A client of the library's public C interface with four threads. Each thread has its own
 * context, one connection at a time and its own OpenSSL server in this program (joined by two
 * byte queues behind the transport callbacks, which say would-block on every other call); the
 * threads share the process-wide session cache. Three peer identities are taken in turn (each for
 * two rounds), so the cache (two entries) stores, hands out and evicts sessions that other threads
 * made; the servers share their ticket keys, so any of them resumes any session. Every connection
 * must complete its handshake, verify the server, exchange a line and shut down; the process's
 * first context is made by all threads at the same moment. One line is printed per failed check;
 * the exit status is non-zero on any failure. Run under ThreadSanitizer too.
 */
#define _POSIX_C_SOURCE 200809L

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_test_support.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"

#define THREADS 4
#define ROUNDS 40
#define QUEUE_SIZE (1 << 15)
#include "c_test_queue.h"

static const char* const g_identities[3] = {"supl-a.test:7275", "supl-b.test:7275",
                                            "supl-c.test:7275"};
static unsigned char g_ticket_keys[80];
static pthread_barrier_t g_start;

/* What one thread owns: its server, the link to it and its counts. */
struct client {
  int index;
  SSL_CTX* server_ctx;
  struct link link;
  int connected, resumed, failures;
};

static struct client g_clients[THREADS];

#define CLIENT_CHECK(c, cond)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++(c)->failures;                                                         \
      printf("FAIL - thread %d: %s (line %d)\n", (c)->index, #cond, __LINE__); \
    }                                                                          \
  } while (0)

static int32_t client_read(void* buffer, int32_t length, int32_t flags, void* arg) {
  struct client* c = arg;
  (void)flags;
  return queue_read(&c->link.to_client, buffer, length);
}

static int32_t client_write(const void* buffer, int32_t length, int32_t flags, void* arg) {
  struct client* c = arg;
  (void)flags;
  return queue_write(&c->link.to_server, buffer, length);
}

/* drive_connect repeats sec_ssl_connect while it would block; returns its last result. */
static int32_t drive_connect(struct client* c, sec_ssl_conn_rec* conn) {
  int32_t r = 0;
  int round;
  for (round = 0; round < 10000; ++round) {
    r = sec_ssl_connect(conn, 1);
    if (r == 1 || sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
    server_step(&c->link);
  }
  return r;
}

static void one_connection(struct client* c, sec_ssl_ctx_rec* ctx, int round) {
  /* Each identity for two rounds in a row: when the threads happen to run one after another (as
   * valgrind runs them), three identities in turn over a cache of two would evict exactly the
   * session each next round needs. */
  const char* identity = g_identities[(c->index + round / 2) % 3];
  sec_ssl_conn_rec* conn;
  char reply[16];
  int32_t r = -1;
  int i, reused;

  CLIENT_CHECK(c, sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, (uint32_t)strlen(identity),
                                                 (const uint8_t*)identity, c, NULL) == 0);
  conn = sec_ssl_new(ctx);
  CLIENT_CHECK(c, conn != NULL);
  if (conn == NULL) return;
  CLIENT_CHECK(c, sec_ssl_check_peer_cert_cname(conn, "localhost") == 0);
  link_begin(&c->link, c->server_ctx);
  r = drive_connect(c, conn);
  CLIENT_CHECK(c, r == 1);
  if (r == 1) {
    reused = sec_ssl_session_reused(conn) == 1;
    CLIENT_CHECK(c, conn->resume == (reused ? SEC_SSL_RESUME_OFFERED : SEC_SSL_RESUME_STORED));
    CLIENT_CHECK(c, conn->cert_warnings[0] == 0);
    r = -1;
    for (i = 0; i < 100 && r < 0; ++i) r = sec_ssl_write(conn, "ping", 4);
    CLIENT_CHECK(c, r == 4);
    r = -1;
    for (i = 0; i < 100 && r < 0; ++i) {
      server_step(&c->link);
      r = sec_ssl_read(conn, reply, sizeof reply);
    }
    CLIENT_CHECK(c, r == 4 && memcmp(reply, "ping", 4) == 0);
    r = -1;
    for (i = 0; i < 100 && r < 0; ++i) r = sec_ssl_shutdown(conn);
    CLIENT_CHECK(c, r == 0);
    ++c->connected;
    c->resumed += reused;
  }
  sec_ssl_free(conn);
  link_end(&c->link);
}

static void* client_main(void* arg) {
  struct client* c = arg;
  sec_ssl_ctx_rec* ctx;
  int round;
  pthread_barrier_wait(&g_start); /* the first contexts of the process, all at once */
  ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  CLIENT_CHECK(c, ctx != NULL);
  if (ctx == NULL) return NULL;
  CLIENT_CHECK(
      c, sec_ssl_ctx_load_verify_locations(ctx, TESSRA_FIXTURE_DIR "/peers/ca.pem", NULL) == 0);
  CLIENT_CHECK(c, sec_ssl_ctx_set_io_funcs(ctx, client_read, client_write) == 0);
  for (round = 0; round < ROUNDS; ++round) one_connection(c, ctx, round);
  sec_ssl_ctx_free(ctx);
  return NULL;
}

static SSL_CTX* server_context(void) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == NULL) return NULL;
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_file(ctx, TESSRA_FIXTURE_DIR "/peers/server.pem", SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(ctx, TESSRA_FIXTURE_DIR "/peers/server.key", SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_set_tlsext_ticket_keys(ctx, g_ticket_keys, sizeof g_ticket_keys) != 1) {
    SSL_CTX_free(ctx);
    return NULL;
  }
  return ctx;
}

int main(void) {
  pthread_t threads[THREADS];
  int t, connected = 0, resumed = 0, failures = 0, started = 0;
  const ssl_session_entry* entry;
  uint32_t length = 0;

  /* User-mode emulation here cannot start threads: the test skips itself (exit status 77). */
  if (getenv("TESSRA_EMULATED") != NULL && strcmp(getenv("TESSRA_EMULATED"), "1") == 0) {
    printf("skipped: not run under emulation\n");
    return 77;
  }
  for (t = 0; t < (int)sizeof g_ticket_keys; ++t) g_ticket_keys[t] = (unsigned char)(t * 7 + 1);
  if (pthread_barrier_init(&g_start, NULL, THREADS) != 0) return 1;
  for (t = 0; t < THREADS; ++t) {
    g_clients[t].index = t;
    g_clients[t].server_ctx = server_context();
    if (g_clients[t].server_ctx == NULL) {
      printf("FAIL - set-up of server %d\n", t);
      return 1;
    }
  }
  for (t = 0; t < THREADS; ++t) {
    if (pthread_create(&threads[t], NULL, client_main, &g_clients[t]) != 0) {
      printf("FAIL - thread %d cannot start\n", t);
      ++failures;
      break;
    }
    ++started;
  }
  for (t = 0; t < started; ++t) pthread_join(threads[t], NULL);
  pthread_barrier_destroy(&g_start);

  /* The threads counted their own checks (the shared counters are for one thread); they are
   * joined now. */
  check_that(failures == 0, "every thread started");
  for (t = 0; t < THREADS; ++t) {
    char what[48];
    connected += g_clients[t].connected;
    resumed += g_clients[t].resumed;
    snprintf(what, sizeof what, "the checks of thread %d", t);
    check_that(g_clients[t].failures == 0, what);
    SSL_CTX_free(g_clients[t].server_ctx);
  }
  if (connected != THREADS * ROUNDS) {
    printf("%d of %d connections completed\n", connected, THREADS * ROUNDS);
  }
  check_that(connected == THREADS * ROUNDS, "every connection completed");
  check_that(resumed != 0, "a connection resumed a cached session");
  /* The cache holds at most its two entries, and its count says how many. */
  check_that(ssl_global_session_db != NULL, "a session cache");
  if (ssl_global_session_db != NULL) {
    for (entry = ssl_global_session_db->first; entry != NULL && length <= 2; entry = entry->next) {
      ++length;
    }
    if (length > 2 || length != ssl_global_session_db->count) {
      printf("the cache holds %u entries and counts %u\n", (unsigned)length,
             (unsigned)ssl_global_session_db->count);
    }
    check_that(length <= 2 && length == ssl_global_session_db->count,
               "the cache holds at most two entries and counts them");
    check_that(ssl_destroy_session_db(&ssl_global_session_db) == 0, "the cache destroyed");
  }
  printf("%d connections from %d threads, %d resumed from the cache\n", connected, THREADS,
         resumed);
  return check_summary();
}
