// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Ties a spawned program's life to an object: the constructor starts it, the destructor terminates
// and reaps it. wait_listening covers the gap after a server is spawned, when its port may not be
// open yet.
extern "C" char** environ;

namespace tessra::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& log_path) {
  std::vector<std::string> args(argv);
  std::vector<char*> raw_args;
  // These pointers lead into args, which must not change or go away before the spawn.
  for (std::string& a : args) raw_args.push_back(a.data());
  raw_args.push_back(nullptr);
  std::vector<std::string> environment(env);
  // Appended after the caller's entries, so a lookup that takes the first match finds the caller's
  // value.
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> raw_env;
  for (std::string& e : environment) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in order, so standard output is already the log file when standard error is
  // duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (posix_spawnp(&pid_, raw_args[0], &actions, nullptr, raw_args.data(), raw_env.data()) != 0) {
    // Makes started() false and keeps the destructor from calling kill, where -1 would address
    // every process it may signal.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool wait_listening(int port) {
  for (int i = 0; i < 400; ++i) {
    // Each try needs a fresh socket, as one whose connect failed cannot portably be reused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace tessra::test
