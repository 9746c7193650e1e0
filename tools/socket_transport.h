/* SPDX-License-Identifier: Apache-2.0 */
// A TCP connection carried by the TLS adapter's transport callbacks.
//
// The socket is non-blocking: the callbacks never wait, they answer -4 when the kernel has no
// bytes or no room, and the caller waits with wait() before it repeats the adapter call. This is
// how a client with an event loop uses the adapter, and it keeps every wait bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessra::tools {

class SocketTransport {
 public:
  // connect resolves `host` and connects to `port` within `timeout_ms`. Returns the transport, or
  // NULL with a sentence in *error ("cannot connect to 127.0.0.1:1: Connection refused").
  static std::unique_ptr<SocketTransport> connect(const std::string& host, const std::string& port,
                                                  int timeout_ms, std::string* error);

  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;
  ~SocketTransport();

  // The transport callbacks of the adapter; `io_arg` is the SocketTransport.
  static int32_t read_callback(void* buffer, int32_t length, int32_t flags, void* io_arg);
  static int32_t write_callback(const void* buffer, int32_t length, int32_t flags, void* io_arg);

  // wait returns true once the socket is readable (want_read) or writable (want_write), or has
  // failed or closed (the next callback then reports it); false after `timeout_ms`.
  [[nodiscard]] bool wait(bool want_read, bool want_write, int timeout_ms);

  // address is the numeric address that was reached ("127.0.0.1:4433", "[::1]:4433").
  const std::string& address() const { return address_; }
  // last_error is the errno of the last failed send or receive, 0 when none failed.
  int last_error() const { return last_error_; }
  // Counts of callback calls that moved bytes and of those that answered would-block.
  uint32_t reads() const { return reads_; }
  uint32_t writes() const { return writes_; }
  uint32_t would_blocks() const { return would_blocks_; }
  // peer_closed is true once a read saw the end of the stream.
  bool peer_closed() const { return peer_closed_; }

 private:
  SocketTransport(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

  int fd_;
  std::string address_;
  int last_error_ = 0;
  uint32_t reads_ = 0;
  uint32_t writes_ = 0;
  uint32_t would_blocks_ = 0;
  bool peer_closed_ = false;
};

}  // namespace tessra::tools
