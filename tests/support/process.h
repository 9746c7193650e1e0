/* SPDX-License-Identifier: Apache-2.0 */
// Child processes for tests: real servers and clients (openssl s_server, gnutls-serv, ...).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessra::test {

// ChildProcess runs `argv` (found on PATH) with `env` added to this process's environment, its
// standard input from /dev/null and its output (stdout and stderr) in the file `log_path`
// ("/dev/null" to drop it), until it is destroyed: then it is sent SIGTERM and reaped.
// posix_spawn rather than fork, so that it also works where the test runs under user-mode
// emulation.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // started is false when the program could not be started.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// wait_listening returns true once 127.0.0.1:`port` accepts TCP connections (up to 10 s).
bool wait_listening(int port);

}  // namespace tessra::test
