/* SPDX-License-Identifier: Apache-2.0 */
// The tools' one way of reading inputs and writing outputs. Every file a tool reads comes through
// read_input: "-" is standard input, and a directory, a missing or unreadable file or an empty
// one is refused with one line that names it. Every output that holds a key goes through
// write_output with kPrivate: a new file of mode 0600 beside the target, renamed over it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::tools {

// The program's name, the first word of every message ("tessra-pki"); set once by main.
void set_program_name(const char* name);
const char* program_name();

// say prints "<program>: <text>" as one line on stderr.
void say(std::string_view text);

// Bytes that may be secret (a key, a password, a PKCS#12 file): cleared before they are released.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // clear wipes and empties the bytes.
  void clear();

 private:
  std::vector<uint8_t> bytes_;
};

// The most a tool reads from one input: far above any certificate bundle, below what would
// exhaust a device.
inline constexpr std::size_t kMaxInputBytes = 64u * 1024u * 1024u;

// input_name is how messages name an input: "standard input" for "-", else the path.
std::string input_name(const std::string& path);

// read_input reads the whole of `path` ("-": standard input, which can be read once) into `out`,
// replacing what it held; every buffer it outgrows is wiped. Returns true, or false with the
// reason in *why: "it is a directory", "the file is empty", the system's words for a missing or
// unreadable file, or a size above kMaxInputBytes.
[[nodiscard]] bool read_input(const std::string& path, std::vector<uint8_t>& out, std::string* why);

// read_input_or_say is read_input that prints "<program>: cannot read <name>: <why>" on failure.
[[nodiscard]] bool read_input_or_say(const std::string& path, std::vector<uint8_t>& out);

// Who may read an output.
enum class Access : mode_t {
  kPrivate = 0600,  // keys and password-protected files: the owner only, from the first byte on
  kPublic = 0644,   // certificates (less what the umask takes away)
};

// write_output writes `len` bytes to `path` ("-": standard output) as a new file of the given
// access in the target's directory, then renames it over the target. A symbolic link at `path`
// is replaced, never followed, and an existing file ends up with the new file's mode. Returns
// true, or false with the reason in *why (nothing is left behind).
[[nodiscard]] bool write_output(const std::string& path, const uint8_t* data, std::size_t len,
                                Access access, std::string* why);

}  // namespace tessra::tools
