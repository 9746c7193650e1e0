// SPDX-License-Identifier: Apache-2.0
#include "socket_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sec_ssl.h"

namespace tessra::tools {
namespace {

// Opens a non-blocking TCP connection and moves bytes between it and the TLS adapter through two
// static callbacks. connect tries the resolved addresses in order and wraps the first socket that
// connects in a transport object, which owns it and closes it on destruction. The callbacks do not
// wait: when the kernel has no bytes or no room they answer would-block, and the caller uses wait
// before it repeats the adapter call. They also keep the counts, the last errno and the
// end-of-stream flag that the accessors return.
std::string numeric_address(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

// connect_one tries one address; returns the connected non-blocking socket or -1 with errno set.
int connect_one(const addrinfo* ai, int timeout_ms) {
  // Non-blocking from the start, so that connect returns at once and poll can bound the wait.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, which the caller reads for its message.
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    // A pending connect makes the socket writable when it ends, whether it succeeded or failed;
    // SO_ERROR below tells which.
    pollfd p = {fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    int err = 0;
    socklen_t err_len = sizeof err;
    if (n == 0) {
      // A poll that ran out sets no errno, so the timeout is given one to be reported like other
      // failures.
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      err = errno;
    }
    if (err != 0) {
      close(fd);
      errno = err;
      return -1;
    }
  }
  int one = 1;
  // Handshake flights are small; without this the second flight waits for a delayed ACK.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<SocketTransport> SocketTransport::connect(const std::string& host,
                                                          const std::string& port, int timeout_ms,
                                                          std::string* error) {
  addrinfo hints = {};
  // Both IPv4 and IPv6 addresses are wanted; AI_ADDRCONFIG leaves out a family for which this host
  // has no address configured.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve " + host + " port " + port + ": " + gai_strerror(rc);
    return nullptr;
  }
  // The owner frees the list on each way out, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::string reasons;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Formatted before the attempt, so that the errno read below comes from connect_one and not
    // from the name lookup.
    std::string address = numeric_address(ai->ai_addr, ai->ai_addrlen);
    int fd = connect_one(ai, timeout_ms);
    // The constructor is private, which rules out std::make_unique.
    if (fd >= 0) return std::unique_ptr<SocketTransport>(new SocketTransport(fd, address));
    if (!reasons.empty()) reasons += "; ";
    reasons += address + ": " + std::strerror(errno);
  }
  *error = "cannot connect to " + host + " port " + port + " (" + reasons + ")";
  return nullptr;
}

SocketTransport::~SocketTransport() { close(fd_); }

int32_t SocketTransport::read_callback(void* buffer, int32_t length, int32_t, void* io_arg) {
  auto* self = static_cast<SocketTransport*>(io_arg);
  // A length of 0 would make recv return 0 and pass for the end of the stream; a negative one
  // would become huge in the cast.
  if (self == nullptr || buffer == nullptr || length <= 0) return -1;
  for (;;) {
    ssize_t n = recv(self->fd_, buffer, static_cast<size_t>(length), 0);
    // This may be fewer bytes than asked for; the adapter gets the actual count.
    if (n > 0) {
      ++self->reads_;
      return static_cast<int32_t>(n);
    }
    if (n == 0) {
      self->peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    // Would-block is counted but is no failure, so last_error_ stays as it was.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++self->would_blocks_;
      return SEC_SSL_ERR_WOULD_BLOCK;
    }
    self->last_error_ = errno;
    return -1;
  }
}

int32_t SocketTransport::write_callback(const void* buffer, int32_t length, int32_t, void* io_arg) {
  auto* self = static_cast<SocketTransport*>(io_arg);
  if (self == nullptr || buffer == nullptr || length <= 0) return -1;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error result, not a SIGPIPE for the process.
    ssize_t n = send(self->fd_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n > 0) {
      ++self->writes_;
      return static_cast<int32_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++self->would_blocks_;
      return SEC_SSL_ERR_WOULD_BLOCK;
    }
    // A send that returns 0 sets no errno, so EPIPE is recorded in its place.
    self->last_error_ = n < 0 ? errno : EPIPE;
    return -1;
  }
}

bool SocketTransport::wait(bool want_read, bool want_write, int timeout_ms) {
  short events = 0;
  if (want_read) events |= POLLIN;
  if (want_write) events |= POLLOUT;
  // With no direction named both are watched, as poll with no events would report only errors and
  // hang-ups.
  if (events == 0) events = POLLIN | POLLOUT;
  pollfd p = {fd_, events, 0};
  // The deadline is fixed once, so signals do not lengthen the wait: with 500 ms and a signal
  // after 200, the next poll gets about 300.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A negative timeout would make poll wait without limit.
    if (left < 0) left = 0;
    int n = poll(&p, 1, static_cast<int>(left));
    // Errors and hang-ups also count as ready, and the next callback then meets them.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next callback reports what went wrong
  }
}

}  // namespace tessra::tools
