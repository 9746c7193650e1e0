/* SPDX-License-Identifier: Apache-2.0 */
// Command-line options of the tools, one way for all of them: "--name value", "--name=value",
// flags without a value, and "--" ending the options (what follows are operands, even if they
// begin with '-'). A command declares its options as data (Option<T>: name, help and the member
// of its options record the value goes to) and parse_command_line runs the loop: it answers
// --help and -h (and --version where the command has one) itself, from the same table. A usage
// error is one line that names the bad option and what it allows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::tools {

// The exit code of a usage error, the same in every tool.
inline constexpr int kUsageExit = 2;

// The words of one command's help and usage errors.
struct CommandText {
  std::string_view program;   // the first word of every message: "tessra-pki"
  std::string_view synopsis;  // the usage line after "usage: ": "tessra-pki link CERTFILE OUTDIR"
  std::string_view about;     // what the command does, lines each ending in '\n'
  std::string_view notes;     // printed after the options: defaults, exit codes; lines as above
  std::string_view version;   // non-empty: the command answers --version (print_version)
};

// print_version prints "<program> <version> (<the OpenSSL this process runs on>)": the OpenSSL
// is the one the loaded libtessra uses, which need not be the one the tool was built with.
void print_version(std::string_view program, std::string_view version);

// usage_error prints "<program>: <message> (usage: <synopsis>)" as one line on stderr and returns
// kUsageExit.
int usage_error(const CommandText& text, std::string_view message);

// One option of a command whose options are gathered in a record of type T. Exactly one of
// flag, text, list and set says where the option goes.
template <class T>
struct Option {
  // A setter takes the value ("" for a flag) and stores it; false for a value it refuses, with
  // *error saying why (empty: the option's `allowed` text is named), which is a usage error.
  using Setter = bool (*)(T& into, std::string_view value, std::string* error);

  std::string_view name = {};        // "--ca-file"
  std::string_view value_name = {};  // the value in the help ("F"); empty: the option is a flag
  std::string_view help = {};        // what the option does; '\n' begins a continuation line
  std::string_view allowed = {};     // what the value may be, for usage errors
  bool T::*flag = nullptr;           // a flag that sets this member
  std::string T::*text = nullptr;    // the value (given twice: the last one counts)
  std::vector<std::string> T::*list = nullptr;  // every value, in order
  Setter set = nullptr;                         // anything else
};

// What parse_command_line's loop knows of an option, whatever record it fills.
struct OptionInfo {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string_view allowed;
};

namespace detail {

using ApplyOption = bool (*)(void* context, std::size_t index, std::string_view value,
                             std::string* error);

[[nodiscard]] std::optional<int> parse_words(const CommandText& text,
                                             std::span<const OptionInfo> options, int argc,
                                             char** argv, std::vector<std::string>& operands,
                                             ApplyOption apply, void* context);

template <class T>
bool apply_option(const Option<T>& option, T& into, std::string_view value, std::string* error) {
  if (option.set != nullptr) return option.set(into, value, error);
  if (option.flag != nullptr) into.*option.flag = true;
  if (option.text != nullptr) into.*option.text = std::string(value);
  if (option.list != nullptr) (into.*option.list).emplace_back(value);
  return true;
}

}  // namespace detail

// parse_command_line reads argv (argv[0] is skipped) by the options' table into `into`, and the
// operands, in order, into `operands`. It returns nothing when the command is to run, or the exit
// code when it is done: 0 after printing the help (--help, -h) or the version, kUsageExit after
// printing a usage error.
template <class T, std::size_t N>
[[nodiscard]] std::optional<int> parse_command_line(const CommandText& text,
                                                    const Option<T> (&options)[N], int argc,
                                                    char** argv, T& into,
                                                    std::vector<std::string>& operands) {
  OptionInfo infos[N];
  for (std::size_t i = 0; i < N; ++i) {
    infos[i] = {options[i].name, options[i].value_name, options[i].help, options[i].allowed};
  }
  struct Context {
    const Option<T>* options;
    T* into;
  } context{options, &into};
  return detail::parse_words(
      text, infos, argc, argv, operands,
      [](void* c, std::size_t index, std::string_view value, std::string* error) {
        auto* ctx = static_cast<Context*>(c);
        return detail::apply_option(ctx->options[index], *ctx->into, value, error);
      },
      &context);
}

// parse_command_line of a command without options of its own (it still answers --help and -h).
[[nodiscard]] std::optional<int> parse_command_line(const CommandText& text, int argc, char** argv,
                                                    std::vector<std::string>& operands);

// parse_long reads a whole decimal number within [low, high].
[[nodiscard]] bool parse_long(std::string_view text, long low, long high, long* value);

}  // namespace tessra::tools
