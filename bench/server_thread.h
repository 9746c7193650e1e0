/* SPDX-License-Identifier: Apache-2.0 */
// The in-process TLS server of the benchmark in a thread of its own. The client's side reads and
// writes the link's two byte queues on its own thread (the adapter's transport callbacks, or a
// BIO of the raw client's); begin(), step() and send() hand the server's work to the server
// thread and wait until it is done, with the client's clock paused (harness.h), so that a row
// times the client alone. The two threads never run at once: each hand-over is a release of the
// queues by one thread and an acquire by the other.
#pragma once

#include <atomic>
#include <thread>

#include "harness.h"
#include "memory_link.h"

namespace tessra::bench {

class ServerThread {
 public:
  // The server's context stays the caller's; it must outlive this object.
  explicit ServerThread(SSL_CTX* server_ctx) : link_(server_ctx), thread_([this] { serve(); }) {}
  ~ServerThread() {
    post(kStop);
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // The client's side of the link (MemoryLink::read/write and the transport callbacks).
  tessra::support::MemoryLink& link() { return link_; }

  // A fresh server connection with empty queues.
  void begin() { post(kBegin); }
  // The server takes what arrived, runs its handshake or reads the data, and queues its answer.
  void step() { post(kStep); }
  // The server writes `n` bytes of application data to the client, `times` times.
  void send(const void* data, int n, int times = 1) {
    data_ = data;
    length_ = n;
    times_ = times;
    post(kSend);
  }

 private:
  enum Command : int { kIdle, kBegin, kStep, kSend, kStop };

  void post(Command command) {
    const cpu_clock::Pause pause;
    command_.store(command, std::memory_order_release);
    command_.notify_one();
    for (int now; (now = command_.load(std::memory_order_acquire)) != kIdle;) {
      command_.wait(now, std::memory_order_acquire);
    }
  }

  void serve() {
    placement::pin_server_thread();
    for (;;) {
      command_.wait(kIdle, std::memory_order_acquire);
      const int command = command_.load(std::memory_order_acquire);
      switch (command) {
        case kBegin:
          link_.begin();
          break;
        case kStep:
          link_.step();
          break;
        case kSend:
          for (int i = 0; i < times_; ++i) link_.server_send(data_, length_);
          break;
        default:
          break;
      }
      command_.store(kIdle, std::memory_order_release);
      command_.notify_one();
      if (command == kStop) return;
    }
  }

  tessra::support::MemoryLink link_;
  std::atomic<int> command_{kIdle};
  const void* data_ = nullptr;
  int length_ = 0;
  int times_ = 0;
  std::thread thread_;  // last: it starts serving once the members above exist
};

}  // namespace tessra::bench
