// SPDX-License-Identifier: Apache-2.0
#include "tool_password.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tool_file.h"

namespace tessra::tools {
namespace {

// Holds a password from at most one option, loads it in a separate read() step and overwrites the
// stored argument and text on destruction. OPENSSL_cleanse has to run before clear(), since
// clear() only resets the length and leaves the characters in memory.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

Password::~Password() {
  wipe(where_);
  wipe(text_);
}

bool Password::take_option(std::string_view name, std::string_view argument) {
  if (given()) return false;
  source_ = name;
  if (name == "--pass") {
    text_ = argument;
  } else {
    where_ = argument;
  }
  return true;
}

bool take_password_option(Password& password, std::string_view name, std::string_view value,
                          std::string* error) {
  if (password.take_option(name, value)) return true;
  *error = kOnePasswordOption;
  return false;
}

bool Password::read() {
  if (source_ == "--pass") return true;
  if (source_ == "--pass-env") {
    const char* text = std::getenv(where_.c_str());
    // An unset variable is a failure, but one set to an empty value is accepted as an empty
    // password.
    if (text == nullptr) {
      say("the environment has no variable " + where_);
      return false;
    }
    text_ = text;
    return true;
  }
  SecretBytes bytes;
  if (!read_input_or_say(where_, bytes.bytes())) return false;
  std::string_view text(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
  // Without a newline, find gives npos and the whole input is kept. The input "abc\r\nx" becomes
  // "abc\r" here and "abc" after the next step.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  text_.assign(text);
  return true;
}

}  // namespace tessra::tools
