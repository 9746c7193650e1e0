// Command-line options of the tools, one way for all of them: "--name value", "--name=value",
// flags without a value, and "--" ending the options (what follows are operands, even if they
// begin with '-'). A usage error is one line that names the bad option and what it allows.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessra::tools {

struct OptionSpec {
  std::string_view name;     // "--ca-file"
  bool takes_value = false;  // "--name value" / "--name=value"; false: a flag
  std::string_view allowed;  // what the value may be, for messages ("1 to 3600 seconds")
};

// One parsed word: an option with its value, or an operand.
struct ParsedArg {
  const OptionSpec* option = nullptr;  // null: an operand
  std::string_view value;              // the option's value, or the operand itself
};

class ArgParser {
 public:
  // `program` prefixes messages ("tessra-connect"); argv[0] is skipped.
  ArgParser(std::string_view program, std::span<const OptionSpec> options, int argc, char** argv);

  // next stores the next word in *arg and returns true; false at the end or on a usage error
  // (then error() is set).
  [[nodiscard]] bool next(ParsedArg* arg);
  [[nodiscard]] const std::string& error() const { return error_; }

  // usage_error prints "<program>: <text>" as one line on stderr and returns 2.
  int usage_error(std::string_view text) const;
  // bad_value is the message for a value outside what `option` allows.
  [[nodiscard]] std::string bad_value(const OptionSpec& option, std::string_view value) const;

 private:
  [[nodiscard]] const OptionSpec* find(std::string_view name) const;
  [[nodiscard]] std::string option_names() const;

  std::string_view program_;
  std::span<const OptionSpec> options_;
  int argc_;
  char** argv_;
  int index_ = 1;
  bool options_ended_ = false;
  std::string error_;
};

// parse_long reads a whole decimal number within [low, high].
[[nodiscard]] bool parse_long(std::string_view text, long low, long high, long* value);

}  // namespace tessra::tools
