/* SPDX-License-Identifier: Apache-2.0 */
/*
 * callback_client: the smallest complete client of libtessra's TLS adapter, meant to be copied.
 * Plain C99 and POSIX (it compiles with -std=c99 -pedantic).
 *
 *   callback_client HOST PORT CA_FILE [NAME]
 *
 * The library owns no socket: the program opens a non-blocking TCP socket and hands its bytes to
 * the library through two transport callbacks, which answer SEC_SSL_ERR_WOULD_BLOCK whenever the
 * socket has no bytes or no room. The program then waits with poll() for what
 * sec_ssl_want_read/sec_ssl_want_write ask for and calls the library again.
 *
 * It makes one context (TLS 1.0 to 1.2, trust anchors from CA_FILE), connects twice to HOST:PORT
 * checking that the server's certificate carries NAME (default HOST; sent as the server name,
 * never looked up), sends one request line and prints the reply, and shuts down cleanly. Both
 * connections key the library's session cache with the peer identity that
 * sec_ssl_make_peer_identity makes of HOST, PORT and NAME, so the second one offers the session
 * cached from the first and reports whether the server resumed it. Exit status 0 when both
 * connections completed their handshake, their exchange and their shutdown.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sec_ssl.h"
#include "sec_ssl_config.h"

#define WAIT_MS 10000 /* the longest wait for the socket, per step */

/* ---- the transport: a non-blocking socket behind the library's callbacks ---- */

struct transport {
  int fd;
  int would_blocks; /* how often a callback answered "would block" */
};

static int32_t transport_read(void* buffer, int32_t length, int32_t flags, void* io_arg) {
  struct transport* t = io_arg;
  ssize_t n;
  (void)flags;
  do {
    n = recv(t->fd, buffer, (size_t)length, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return (int32_t)n; /* 0: the server closed the connection */
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ++t->would_blocks;
    return SEC_SSL_ERR_WOULD_BLOCK;
  }
  return -1;
}

static int32_t transport_write(const void* buffer, int32_t length, int32_t flags, void* io_arg) {
  struct transport* t = io_arg;
  ssize_t n;
  (void)flags;
  do {
    n = send(t->fd, buffer, (size_t)length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return (int32_t)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ++t->would_blocks;
    return SEC_SSL_ERR_WOULD_BLOCK;
  }
  return -1;
}

/* open_socket connects a non-blocking TCP socket to host:port; -1 on failure. */
static int open_socket(const char* host, const char* port) {
  struct addrinfo hints, *list = NULL, *ai;
  int fd = -1;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
  for (ai = list; ai != NULL && fd < 0; ai = ai->ai_next) {
    struct pollfd p;
    int err = 0;
    socklen_t len = sizeof err;
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      err = errno;
    } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = errno;
    }
    p.fd = fd;
    p.events = POLLOUT;
    if (err == 0 &&
        (poll(&p, 1, WAIT_MS) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)) {
      err = ETIMEDOUT;
    }
    if (err != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

/* wait_for_socket waits until the socket can do what the connection asks for. Returns 0 when the
 * call should be repeated, -1 when `code` is no would-block or the wait timed out. */
static int wait_for_socket(sec_ssl_conn_rec* conn, struct transport* t, int32_t code) {
  struct pollfd p;
  if (code != SEC_SSL_ERR_WOULD_BLOCK) return -1;
  p.fd = t->fd;
  p.events = 0;
  if (sec_ssl_want_read(conn)) p.events |= POLLIN;
  if (sec_ssl_want_write(conn)) p.events |= POLLOUT;
  if (p.events == 0) p.events = POLLIN;
  return poll(&p, 1, WAIT_MS) == 1 ? 0 : -1;
}

/* print_failure explains a failed handshake: the result code by name and meaning, then each
 * warning bit of each chain depth by name. */
static void print_failure(const sec_ssl_conn_rec* conn, int32_t code) {
  int depth, bit;
  fprintf(stderr, "  %s: %s\n", sec_ssl_result_name(code), sec_ssl_result_text(code));
  for (depth = 0; depth < SEC_SSL_MAX_VERIFY_DEPTH; ++depth) {
    for (bit = 0; bit < 32; ++bit) {
      const uint32_t mask = (uint32_t)1 << bit;
      if ((conn->cert_warnings[depth] & mask) != 0) {
        fprintf(stderr, "  depth %d: %s\n", depth, sec_ssl_warning_name(mask));
      }
    }
  }
}

/* ---- one connection ---- */

/* run_connection makes one connection over a fresh socket, exchanges one request and its reply
 * and shuts down. Returns 0 when everything held. */
static int run_connection(sec_ssl_ctx_rec* ctx, const char* host, const char* port,
                          const char* name, const uint8_t identity[SEC_SSL_PEER_ID_MAX],
                          int index) {
  struct transport t = {-1, 0};
  sec_ssl_conn_rec* conn = NULL;
  char request[256];
  char reply[1024];
  int32_t r, code = 0, sent = 0, received = 0, request_len;
  int ok = -1;

  t.fd = open_socket(host, port);
  if (t.fd < 0) {
    fprintf(stderr, "connection %d: cannot connect to %s:%s\n", index, host, port);
    return -1;
  }
  /* What the next connection copies from its context: this socket's transport and the peer
   * identity, which keys the library's session cache (so the second connection finds the first
   * one's session). A program that makes connections of one context from several threads holds
   * a lock of its own around these two calls. */
  sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, SEC_SSL_PEER_ID_MAX, identity, &t, NULL);
  conn = sec_ssl_new(ctx);
  if (conn == NULL || sec_ssl_check_peer_cert_cname(conn, name) != SEC_SSL_OK) {
    fprintf(stderr, "connection %d: cannot make the connection\n", index);
    goto done;
  }

  /* The handshake: offer the cached session of this peer (is_reuse 1), repeat on would-block. */
  while ((r = sec_ssl_connect(conn, 1)) != 1) {
    code = sec_ssl_get_error(conn, r);
    if (wait_for_socket(conn, &t, code) != 0) {
      fprintf(stderr, "connection %d: handshake failed (code %d, warnings 0x%08x)\n", index,
              (int)code, (unsigned)conn->cert_warnings[0]);
      print_failure(conn, code);
      goto done;
    }
  }
  printf("connection %d: handshake %s\n", index,
         sec_ssl_session_reused(conn) ? "resumed from the library's cache" : "full");

  /* One request... */
  request_len = snprintf(request, sizeof request, "GET / HTTP/1.0\r\nHost: %s\r\n\r\n", name);
  while (sent < request_len) {
    r = sec_ssl_write(conn, request + sent, request_len - sent);
    if (r > 0) {
      sent += r;
    } else if (wait_for_socket(conn, &t, sec_ssl_get_error(conn, r)) != 0) {
      fprintf(stderr, "connection %d: write failed\n", index);
      goto done;
    }
  }
  /* ...and its reply: an HTTP/1.0 server answers and closes the connection. */
  for (;;) {
    r = sec_ssl_read(conn, reply + received, (int32_t)sizeof reply - 1 - received);
    if (r > 0) {
      received += r;
      if (received == (int32_t)sizeof reply - 1) break;
      continue;
    }
    code = sec_ssl_get_error(conn, r);
    if (code == SEC_SSL_ERR_CLOSED || wait_for_socket(conn, &t, code) != 0) break;
  }
  reply[received] = '\0';
  printf("connection %d: sent %d bytes, received %d bytes\n%s%s", index, (int)sent, (int)received,
         reply, received > 0 && reply[received - 1] != '\n' ? "\n" : "");

  /* A clean end: send close-notify (1 once the server's came back too, 0 when only ours went). */
  while ((r = sec_ssl_shutdown(conn)) < 0) {
    if (wait_for_socket(conn, &t, sec_ssl_get_error(conn, r)) != 0) break;
  }
  ok = (received > 0 && r >= 0) ? 0 : -1;
  printf("connection %d: shutdown %s, %d would-block answers\n", index, r >= 0 ? "clean" : "failed",
         t.would_blocks);

done:
  if (conn != NULL) sec_ssl_free(conn);
  close(t.fd);
  return ok;
}

int main(int argc, char** argv) {
  sec_ssl_ctx_rec* ctx;
  const char* name;
  char* end = NULL;
  unsigned long port;
  uint8_t identity[SEC_SSL_PEER_ID_MAX];
  int failures = 0;
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: callback_client HOST PORT CA_FILE [NAME]\n");
    return 2;
  }
  name = argc == 5 ? argv[4] : argv[1];
  port = strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port == 0 || port > 65535) {
    fprintf(stderr, "bad PORT %s (allowed: 1 to 65535)\n", argv[2]);
    return 2;
  }
  /* The session-cache key of this server: host, port and expected name, of any length. */
  if (sec_ssl_make_peer_identity(argv[1], (uint16_t)port, name, identity) != SEC_SSL_OK) {
    fprintf(stderr, "cannot make the peer identity\n");
    return 1;
  }

  /* A client context for TLS 1.0 to 1.2 (version policy 2), trusting the certificates of CA_FILE
   * (and the device's own CA directory, where it exists). */
  ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  if (ctx == NULL) {
    fprintf(stderr, "cannot make a TLS context\n");
    return 1;
  }
  if (sec_ssl_ctx_load_verify_locations(ctx, (const kal_wchar*)argv[3], NULL) != SEC_SSL_OK) {
    fprintf(stderr, "cannot load the trust anchors of %s\n", argv[3]);
    sec_ssl_ctx_free(ctx);
    return 1;
  }
  if (sec_ssl_ctx_set_io_funcs(ctx, transport_read, transport_write) != SEC_SSL_OK) {
    sec_ssl_ctx_free(ctx);
    return 1;
  }

  if (run_connection(ctx, argv[1], argv[2], name, identity, 1) != 0) ++failures;
  if (run_connection(ctx, argv[1], argv[2], name, identity, 2) != 0) ++failures;

  sec_ssl_ctx_free(ctx);
  return failures == 0 ? 0 : 1;
}
