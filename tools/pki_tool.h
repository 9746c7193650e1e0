// tessra-pki: the integrator's look into the certificate, key and PKCS#12 files a device carries,
// built on the library's public API only. Each subcommand lives in a file of its own
// (pki_cmd_<name>.cc) and is one entry of the table in tessra_pki.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::tools::pki {

// The program's name, first word of every message. The subcommands read their options with
// ArgParser (cli_args.h) under this name, so a usage error is one line in the tools' one form.
inline constexpr char kProgram[] = "tessra-pki";

// Exit codes of tessra-pki.
enum ExitCode : int {
  kExitDone = 0,     // the command did what it was asked; for verify: the chain is valid
  kExitRefused = 1,  // the file says no: wrong password, invalid chain, undecodable content
  kExitUsage = 2,    // a usage error, or an input that cannot be read
};

// A subcommand: `argv[0]` is the subcommand's name, the options and operands follow. Returns an
// ExitCode.
using Command = int (*)(int argc, char** argv);

struct CommandEntry {
  const char* name;
  Command run;
  const char* synopsis;  // one line for the usage text, after "tessra-pki "
};

// usage_error prints "tessra-pki: <text>" and the one-line usage of `command` (NULL: the
// program's) to stderr and returns kExitUsage.
int usage_error(const char* command, const std::string& text);

// read_file reads the whole of `path` into `out`. Returns false (with a message on stderr naming
// the file) when it cannot be read.
[[nodiscard]] bool read_file(const std::string& path, std::vector<uint8_t>& out);

// A command's password: where it is, `--pass-file F` or `--pass-env VAR` (one of them at most),
// and once read_password has read it, its text, wiped when the object goes. The option tables
// stay the commands' own, since each says what its password is for.
class Password {
 public:
  Password() = default;
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  // take_option notes the option `name` ("--pass-file" or "--pass-env") and its argument, which
  // names where the password is (it is not the password). False when one was taken already: a
  // usage error, kOnePasswordOption.
  [[nodiscard]] bool take_option(std::string_view name, std::string_view argument);
  // given tells whether a password option was taken.
  bool given() const { return !source_.empty(); }
  const std::string& text() const { return text_; }

 private:
  friend bool read_password(Password& password);
  std::string source_;
  std::string value_;
  std::string text_;
};

// The usage error of a second password option.
inline constexpr char kOnePasswordOption[] = "give one of --pass-file, --pass-env only";

// read_password reads the password from where its option says: the first line of the file
// (without the newline) or the value of the variable. Returns false (with a message) when the
// file or variable cannot be read. The password is never printed.
[[nodiscard]] bool read_password(Password& password);

}  // namespace tessra::tools::pki
