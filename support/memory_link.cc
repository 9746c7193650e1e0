// SPDX-License-Identifier: Apache-2.0
// The in-memory TLS peer (memory_link.h).
#include "memory_link.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace tessra::support {

// Carries TLS bytes between a client and an OpenSSL server through two queues, driven by the
// caller's own calls. Client writes go into to_server_; step() moves them into the server's read
// BIO, advances the handshake or drains application data, and flush() moves the server's output
// into to_client_, where read() finds it. begin() has to make a connection before the server can
// answer. gone_ carries the server's loss of the link over to read(), and the Phase guard brackets
// server work for the caller's hook.
void LinkQueue::push(const void* data, std::size_t n) {
  if (head == tail) head = tail = 0;
  if (tail + n > bytes.size()) bytes.resize(tail + n);
  std::memcpy(bytes.data() + tail, data, n);
  tail += n;
}

std::size_t LinkQueue::pop(void* out, std::size_t n) {
  n = std::min(n, size());
  std::memcpy(out, bytes.data() + head, n);
  head += n;
  return n;
}

MemoryLink::Phase::Phase(const MemoryLink& link) : link_(link) {
  if (link_.server_phase != nullptr) link_.server_phase(true);
}

MemoryLink::Phase::~Phase() {
  if (link_.server_phase != nullptr) link_.server_phase(false);
}

MemoryLink::MemoryLink(SSL_CTX* server_ctx) : server_ctx_(server_ctx) {}

MemoryLink::~MemoryLink() { SSL_free(server_); }

bool MemoryLink::begin() {
  const Phase phase(*this);
  SSL_free(server_);
  server_ = SSL_new(server_ctx_);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  const bool made = server_ != nullptr && in != nullptr && out != nullptr;
  if (made) {
    // An empty input BIO then asks for a retry instead of reporting end of file, so a handshake
    // short of bytes gives SSL_ERROR_WANT_READ, which step() takes as waiting. SSL_set_bio below
    // hands both BIOs to the server, so SSL_free releases them too.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(server_, in, out);
    SSL_set_accept_state(server_);
  } else {
    BIO_free(in);
    BIO_free(out);
    SSL_free(server_);
    server_ = nullptr;
  }
  to_server_.clear();
  to_client_.clear();
  received_.clear();
  client_wire_.clear();
  last_error_ = 0;
  peer_closed_ = false;
  gone_ = false;
  return made;
}

void MemoryLink::end() {
  SSL_free(server_);
  server_ = nullptr;
}

void MemoryLink::step() {
  const Phase phase(*this);
  if (server_ == nullptr) return;
  if (to_server_.size() != 0) {
    // A server that cannot take the bytes drops the link, as a real one would.
    if (BIO_write(SSL_get_rbio(server_), to_server_.bytes.data() + to_server_.head,
                  static_cast<int>(to_server_.size())) <= 0) {
      gone_ = true;
    }
    // Emptying by moving head keeps gate_closed as it is; clear() would also close the gate and
    // upset the pace of the client's next write.
    to_server_.head = to_server_.tail;
  }
  if (!SSL_is_init_finished(server_)) {
    const int result = SSL_do_handshake(server_);
    if (result != 1) {
      last_error_ = SSL_get_error(server_, result);
      // After a fatal failure the server sends its alert, if any, and closes the link.
      if (last_error_ != SSL_ERROR_WANT_READ && last_error_ != SSL_ERROR_WANT_WRITE) gone_ = true;
    }
  }
  // A second test and not an else: the handshake may have finished just above, and data that came
  // with the client's last flight is then read in the same step.
  if (SSL_is_init_finished(server_)) {
    for (;;) {
      const int n = SSL_read(server_, scratch_.data(), static_cast<int>(scratch_.size()));
      if (n <= 0) {
        if (SSL_get_error(server_, n) == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
        break;
      }
      if (keep_traffic) received_.append(scratch_.data(), static_cast<std::size_t>(n));
    }
  }
  // OpenSSL's error queue belongs to the thread, so entries left by the server could mislead a
  // client's SSL_get_error on the same thread.
  ERR_clear_error();
  flush();
}

int MemoryLink::server_write(const void* data, int n) {
  const Phase phase(*this);
  const int written = SSL_write(server_, data, n);
  flush();
  return written;
}

void MemoryLink::server_send(const void* data, int n) {
  server_write(data, n);
  step();
}

void MemoryLink::server_close() {
  SSL_shutdown(server_);
  flush();
}

int MemoryLink::read(void* buffer, int length) {
  ++reads;
  if (gated(to_client_)) return kLinkWouldBlock;
  // Queued bytes go out before the end of the stream, so a client can still read the alert of a
  // server that dropped the link.
  if (to_client_.size() == 0) {
    if (gone_) return 0;
    if (end_of_stream) return read_failure;
    ++would_blocks;
    return kLinkWouldBlock;
  }
  std::size_t n = pace == Pace::kTrickle ? 1 : static_cast<std::size_t>(length);
  n = to_client_.pop(buffer, n);
  bytes_to_client += n;
  return static_cast<int>(n);
}

int MemoryLink::write(const void* buffer, int length) {
  ++writes;
  if (blocked_writes > 0) {
    --blocked_writes;
    ++would_blocks;
    return kLinkWouldBlock;
  }
  if (gated(to_server_)) return kLinkWouldBlock;
  std::size_t n = pace == Pace::kTrickle ? 1 : static_cast<std::size_t>(length);
  if (write_limit > 0) n = std::min(n, static_cast<std::size_t>(write_limit));
  to_server_.push(buffer, n);
  if (keep_traffic) client_wire_.append(static_cast<const char*>(buffer), n);
  bytes_to_server += n;
  return static_cast<int>(n);
}

int32_t MemoryLink::transport_read(void* buffer, int32_t length, int32_t, void* link) {
  return static_cast<MemoryLink*>(link)->read(buffer, length);
}

int32_t MemoryLink::transport_write(const void* buffer, int32_t length, int32_t, void* link) {
  return static_cast<MemoryLink*>(link)->write(buffer, length);
}

bool MemoryLink::gated(LinkQueue& q) {
  if (pace == Pace::kFree) return false;
  // gate_closed starts true, so the first call flips it to false and says would-block; the second
  // flips it back and goes through.
  q.gate_closed = !q.gate_closed;
  if (!q.gate_closed) {
    ++would_blocks;
    return true;
  }
  return false;
}

void MemoryLink::flush() {
  if (server_ == nullptr) return;
  BIO* out = SSL_get_wbio(server_);
  int n;
  while ((n = BIO_read(out, scratch_.data(), static_cast<int>(scratch_.size()))) > 0) {
    to_client_.push(scratch_.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace tessra::support
