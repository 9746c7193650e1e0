// SPDX-License-Identifier: Apache-2.0
#include "tool_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessra::tools {
namespace {

const char* g_program = "tessra";
bool g_stdin_taken = false;

// wipe clears the bytes a vector holds (its whole capacity's worth that was ever written is its
// size: the reader keeps the size at what it filled).
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// grow moves the `used` bytes of `buffer` into a buffer of `capacity` bytes and wipes the old one,
// so that no copy of a secret stays behind in freed memory.
void grow(std::vector<uint8_t>& buffer, std::size_t used, std::size_t capacity) {
  std::vector<uint8_t> bigger(capacity);
  std::copy_n(buffer.begin(), used, bigger.begin());
  wipe(buffer);
  buffer.swap(bigger);
}

// read_all reads `fd` to its end into `out`; `hint` is the expected size (0: unknown).
bool read_all(int fd, std::size_t hint, std::vector<uint8_t>& out, std::string* why) {
  std::size_t used = 0;
  out.assign(std::min(std::max<std::size_t>(hint + 1, 4096), kMaxInputBytes + 1), 0);
  for (;;) {
    if (used == out.size()) {
      if (out.size() > kMaxInputBytes) {
        wipe(out);
        *why = "it is larger than " + std::to_string(kMaxInputBytes / (1024 * 1024)) + " MiB";
        return false;
      }
      grow(out, used, std::min(out.size() * 2, kMaxInputBytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      wipe(out);
      *why = error == EISDIR ? "it is a directory" : std::strerror(error);
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // What lies past `used` was never written: shrinking drops zeros only.
  out.resize(used);
  if (out.empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

}  // namespace

void set_program_name(const char* name) { g_program = name; }
const char* program_name() { return g_program; }

void say(std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", g_program, static_cast<int>(text.size()), text.data());
}

void SecretBytes::clear() { wipe(bytes_); }

std::string input_name(const std::string& path) { return path == "-" ? "standard input" : path; }

bool read_input(const std::string& path, std::vector<uint8_t>& out, std::string* why) {
  wipe(out);
  if (path.empty()) {
    *why = "an empty name names no file";
    return false;
  }
  const bool standard_input = path == "-";
  if (standard_input && g_stdin_taken) {
    *why = "standard input was read already (give \"-\" to one option only)";
    return false;
  }
  const int fd =
      standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (standard_input) g_stdin_taken = true;
  struct stat info;
  bool ok = false;
  if (::fstat(fd, &info) != 0) {
    *why = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    *why = "it is a directory";
  } else {
    const std::size_t hint =
        S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    ok = read_all(fd, hint, out, why);
  }
  if (!standard_input) ::close(fd);
  return ok;
}

bool read_input_or_say(const std::string& path, std::vector<uint8_t>& out) {
  std::string why;
  if (read_input(path, out, &why)) return true;
  say("cannot read " + input_name(path) + ": " + why);
  return false;
}

namespace {

// write_all writes the bytes to `fd`; false with errno set on failure.
bool write_all(int fd, const uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The directory of `path` ("." for a bare name) and its last component.
void split_path(const std::string& path, std::string* dir, std::string* base) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

mode_t file_mode(Access access) {
  if (access == Access::kPrivate) return 0600;
  // The umask is read by setting it; the tools are single-threaded.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return static_cast<mode_t>(Access::kPublic) & ~mask;
}

}  // namespace

bool write_output(const std::string& path, const uint8_t* data, std::size_t len, Access access,
                  std::string* why) {
  if (path == "-") {
    if (write_all(STDOUT_FILENO, data, len) && std::fflush(stdout) == 0) return true;
    *why = std::strerror(errno);
    return false;
  }
  std::string dir;
  std::string base;
  split_path(path, &dir, &base);
  struct stat info;
  if (base.empty() || base == "." || base == "..") {
    *why = "it names a directory";
    return false;
  }
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *why = "it is a directory";
    return false;
  }
  // mkstemp makes the file with mode 0600 and O_EXCL: nobody else can open it in between, and a
  // link planted under the temporary name makes it fail instead of being followed.
  std::string temp = (dir == "/" ? "/" : dir + "/") + "." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, file_mode(access)) == 0 && write_all(fd, data, len) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // rename replaces what stands at the target's name, a symbolic link included, without
  // following it.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *why = std::strerror(error);
  }
  return ok;
}

}  // namespace tessra::tools
