/* SPDX-License-Identifier: Apache-2.0 */
// The demo's TLS server: raw OpenSSL on 127.0.0.1 and a free port, in a thread of its own. It
// serves connections one after the other, echoes what each client sends, and notes what it
// negotiated so that the demo can compare both sides.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_pki.h"

namespace tessra::tools {

class DemoServer {
 public:
  struct Seen {
    std::string protocol;
    std::string cipher;
    bool reused = false;
    size_t echoed = 0;
    std::string error;  // empty: the connection went well
  };

  DemoServer() = default;
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  ~DemoServer();

  // start listens on 127.0.0.1 (a port the kernel picks) and starts the thread; false with
  // *error when it cannot.
  [[nodiscard]] bool start(const DemoPki& pki, std::string* error);
  uint16_t port() const { return port_; }
  // stop ends the thread (after the connection in progress) and returns what it saw.
  std::vector<Seen> stop();

 private:
  void serve();
  void serve_one(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace tessra::tools
