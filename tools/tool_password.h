/* SPDX-License-Identifier: Apache-2.0 */
// A tool's password: where it comes from (--pass-file F, --pass-env VAR, or tessra-connect's
// older --pass P), one of them at most, and once read, its text, wiped when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace tessra::tools {

// The usage error of a second password option.
inline constexpr char kOnePasswordOption[] = "give one of --pass-file, --pass-env only";

class Password {
 public:
  Password() = default;
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  // take_option notes the option `name` ("--pass-file", "--pass-env" or "--pass") and its
  // argument: where the password is, or for "--pass" the password itself. False when a password
  // option was taken already (a usage error, kOnePasswordOption).
  [[nodiscard]] bool take_option(std::string_view name, std::string_view argument);
  // given tells whether a password option was taken.
  [[nodiscard]] bool given() const { return !source_.empty(); }
  // source is the option that was taken ("--pass-file", ...), empty when none was.
  [[nodiscard]] const std::string& source() const { return source_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  // read reads the password from where its option says: the first line of the file (without its
  // line end; "-" is standard input) or the value of the variable. Returns false, after a
  // one-line message naming the file or variable, when it cannot be read. The password itself is
  // never printed.
  [[nodiscard]] bool read();

 private:
  std::string source_;
  std::string where_;
  std::string text_;
};

// take_password_option is the setter of a password option (cli_args.h) of the name `name`: false,
// with the usage error in *error, when a password option was given already.
[[nodiscard]] bool take_password_option(Password& password, std::string_view name,
                                        std::string_view value, std::string* error);

// The setters of --pass-file and --pass-env for an options record with a `password` member.
template <class T>
bool set_pass_file(T& into, std::string_view value, std::string* error) {
  return take_password_option(into.password, "--pass-file", value, error);
}
template <class T>
bool set_pass_env(T& into, std::string_view value, std::string* error) {
  return take_password_option(into.password, "--pass-env", value, error);
}

}  // namespace tessra::tools
