/*
 * Turns argv into a stream of options and operands, one per call, matching words against the
 * caller's option table. A caller loops on next() until it returns false, then looks at error() to
 * tell the end from a usage error. Results hold views into argv and pointers into the table, so
 * both must outlive them.
 */
#include "cli_args.h"

#include <charconv>
#include <cstdio>

namespace tessra::tools {

ArgParser::ArgParser(std::string_view program, std::span<const OptionSpec> options, int argc,
                     char** argv)
    : program_(program), options_(options), argc_(argc), argv_(argv) {}

const OptionSpec* ArgParser::find(std::string_view name) const {
  for (const OptionSpec& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string ArgParser::option_names() const {
  std::string names;
  for (const OptionSpec& option : options_) {
    if (!names.empty()) names += ", ";
    names += option.name;
  }
  return names;
}

bool ArgParser::next(ParsedArg* arg) {
  while (index_ < argc_) {
    std::string_view word = argv_[index_++];
    // A lone "-" is shorter than two characters, so it comes out as an operand.
    if (options_ended_ || word.size() < 2 || word[0] != '-') {
      *arg = ParsedArg{nullptr, word};
      return true;
    }
    if (word == "--") {
      options_ended_ = true;
      continue;
    }
    std::string_view name = word;
    std::string_view inline_value;
    bool has_inline = false;
    // Only words with two dashes are split, and at the first '=': "--name=a=b" gives the value
    // "a=b", while "-x=1" is looked up whole.
    if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
      has_inline = true;
    }
    const OptionSpec* option = find(name);
    if (option == nullptr) {
      error_ = "unknown option " + std::string(name) + " (options: " + option_names() + ")";
      return false;
    }
    if (!option->takes_value) {
      if (has_inline) {
        error_ = std::string(name) + " takes no value";
        return false;
      }
      *arg = ParsedArg{option, {}};
      return true;
    }
    // "--name=" counts as a given, empty value and does not consume the next word.
    if (has_inline) {
      *arg = ParsedArg{option, inline_value};
      return true;
    }
    // A separate value is taken as it stands, even if it begins with '-' or is "--".
    if (index_ >= argc_) {
      error_ = std::string(name) + " needs a value";
      if (!option->allowed.empty()) error_ += " (" + std::string(option->allowed) + ")";
      return false;
    }
    *arg = ParsedArg{option, argv_[index_++]};
    return true;
  }
  return false;
}

int ArgParser::usage_error(std::string_view text) const {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program_.size()), program_.data(),
               static_cast<int>(text.size()), text.data());
  return 2;
}

std::string ArgParser::bad_value(const OptionSpec& option, std::string_view value) const {
  std::string text = "bad value \"" + std::string(value) + "\" for " + std::string(option.name);
  if (!option.allowed.empty()) text += " (allowed: " + std::string(option.allowed) + ")";
  return text;
}

bool parse_long(std::string_view text, long low, long high, long* value) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects trailing text such as "12x", and ec reports a number too big for long.
  // *value is written only on success.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low ||
      v > high) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace tessra::tools
