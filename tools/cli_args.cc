// SPDX-License-Identifier: Apache-2.0
#include "cli_args.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tessra::tools {
namespace {

// The options every command answers itself.
constexpr OptionInfo kHelp{"--help", {}, "print this help and exit", {}};
// The empty help keeps this entry out of the option list, yet find still matches it and names()
// still lists it.
constexpr OptionInfo kShortHelp{"-h", {}, {}, {}};
// print_help and parse_words recognise built-in options by address, so the table must point at
// these objects and not at copies.
constexpr OptionInfo kVersion{"--version", {}, "print the version and exit", {}};

// The options of one command line: the command's own, then --help, -h and --version.
class Table {
 public:
  // The options are viewed, not copied, and must outlive the table. They come before the built-in
  // ones so that an index below options_.size() is also the index in the command's own array,
  // which apply relies on. Without a version text, --version is an unknown option.
  Table(const CommandText& text, std::span<const OptionInfo> options) : options_(options) {
    built_in_[built_ins_++] = &kHelp;
    built_in_[built_ins_++] = &kShortHelp;
    if (!text.version.empty()) built_in_[built_ins_++] = &kVersion;
  }
  [[nodiscard]] std::size_t size() const { return options_.size() + built_ins_; }
  [[nodiscard]] const OptionInfo& operator[](std::size_t i) const {
    // With four options of its own, index 5 is built_in_[1], which is -h. The index must be below
    // size().
    return i < options_.size() ? options_[i] : *built_in_[i - options_.size()];
  }
  [[nodiscard]] bool is_command_option(std::size_t i) const { return i < options_.size(); }
  // find returns the index of `name`, or size() when there is none.
  [[nodiscard]] std::size_t find(std::string_view name) const {
    // Names match only in full, with no abbreviations. The first match wins, so a command's own
    // entry would hide a built-in one of the same name.
    for (std::size_t i = 0; i < size(); ++i) {
      if ((*this)[i].name == name) return i;
    }
    return size();
  }
  [[nodiscard]] std::string names() const {
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
      if (!out.empty()) out += ", ";
      out += (*this)[i].name;
    }
    return out;
  }

 private:
  std::span<const OptionInfo> options_;
  // Room for the three built-in options above; a fourth needs a larger array.
  const OptionInfo* built_in_[3] = {};
  std::size_t built_ins_ = 0;
};

void print_line_error(const CommandText& text, std::string_view message) {
  // A string_view need not end in a zero, so each one is printed with its length as the precision.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(text.program.size()), text.program.data(),
               static_cast<int>(message.size()), message.data());
}

// print_help writes the synopsis, what the command does, one line per option (its continuation
// lines aligned under the first), the word on the forms of options, and the notes.
void print_help(const CommandText& text, const Table& table) {
  std::printf("usage: %.*s\n%.*s", static_cast<int>(text.synopsis.size()), text.synopsis.data(),
              static_cast<int>(text.about.size()), text.about.data());
  std::size_t width = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionInfo& o = table[i];
    width = std::max(width, o.name.size() + (o.value_name.empty() ? 0 : 1 + o.value_name.size()));
  }
  // The column fits the longest option, capped at 22, plus a gap of two: if "--ca-file F" (11) is
  // the longest, help starts 13 characters after the indent. The cap keeps one long option from
  // pushing all help to the right.
  width = std::min<std::size_t>(width, 22) + 2;
  const OptionInfo* example = nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionInfo& o = table[i];
    if (o.help.empty()) continue;  // -h: named beside --help
    std::string head(o.name);
    if (!o.value_name.empty()) head += " " + std::string(o.value_name);
    if (&o == &kHelp) head += ", -h";
    if (example == nullptr && !o.value_name.empty()) example = &o;
    std::string_view help = o.help;
    bool first = true;
    // Each pass prints one line of the help. A trailing '\n' adds no blank line, because the rest
    // is then empty and first is false.
    while (!help.empty() || first) {
      const std::size_t end = help.find('\n');
      const std::string_view line = help.substr(0, end);
      const std::string left = first ? head : "";
      // A head that fills the column would run into its help, so it gets a line of its own and the
      // help starts below, in the usual column.
      if (first && left.size() >= width) {
        std::printf("  %s\n  %*s%.*s\n", left.c_str(), static_cast<int>(width), "",
                    static_cast<int>(line.size()), line.data());
      } else {
        std::printf("  %-*s%.*s\n", static_cast<int>(width), left.c_str(),
                    static_cast<int>(line.size()), line.data());
      }
      first = false;
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
    }
  }
  if (example != nullptr) {
    std::printf(
        "Options take their value as the next word or after '=' (%.*s=%.*s); \"--\" ends them.\n",
        static_cast<int>(example->name.size()), example->name.data(),
        static_cast<int>(example->value_name.size()), example->value_name.data());
  } else {
    std::printf("\"--\" ends the options (for an operand that begins with '-').\n");
  }
  std::printf("%.*s", static_cast<int>(text.notes.size()), text.notes.data());
}

}  // namespace

void print_version(std::string_view program, std::string_view version) {
  std::printf("%.*s %.*s (%s)\n", static_cast<int>(program.size()), program.data(),
              static_cast<int>(version.size()), version.data(), OpenSSL_version(OPENSSL_VERSION));
}

// Returning the exit code lets a caller report and leave in one statement.
int usage_error(const CommandText& text, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s (usage: %.*s)\n", static_cast<int>(text.program.size()),
               text.program.data(), static_cast<int>(message.size()), message.data(),
               static_cast<int>(text.synopsis.size()), text.synopsis.data());
  return kUsageExit;
}

namespace detail {

// One pass from left to right in which operands and options may be mixed. The first error, or the
// first built-in option, ends it; options before that have already been applied and operands
// already added.
std::optional<int> parse_words(const CommandText& text, std::span<const OptionInfo> options,
                               int argc, char** argv, std::vector<std::string>& operands,
                               ApplyOption apply, void* context) {
  const Table table(text, options);
  const auto fail = [&text](std::string_view message) {
    print_line_error(text, message);
    return std::optional<int>(kUsageExit);
  };
  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view word = argv[index];
    // A lone "-" and an empty word are operands, as is every word after "--". A second "--" is
    // therefore an operand too.
    if (options_ended || word.size() < 2 || word[0] != '-') {
      operands.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    std::string_view name = word;
    std::string_view value;
    bool has_inline = false;
    // Splits at the first '=', so "--name=a=b" has the value "a=b". Only names with two dashes are
    // split. "--name=" gives an empty value, and has_inline keeps it from taking the next word.
    if (const std::size_t eq = word.find('='); word.starts_with("--") && eq != word.npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      has_inline = true;
    }
    const std::size_t found = table.find(name);
    if (found == table.size()) {
      return fail("unknown option " + std::string(name) + " (options: " + table.names() + ")");
    }
    const OptionInfo& option = table[found];
    // A flag refuses any '=', even with nothing after it.
    if (option.value_name.empty()) {
      if (has_inline) return fail(std::string(name) + " takes no value");
    } else if (!has_inline) {
      if (index + 1 >= argc) {
        std::string message = std::string(name) + " needs a value";
        if (!option.allowed.empty()) message += " (" + std::string(option.allowed) + ")";
        return fail(message);
      }
      // The next word is taken whatever it looks like, even "--" or another option's name.
      // Advancing index keeps the loop from reading it again.
      value = argv[++index];
    }
    // Must come before apply, since the indexes of built-in options lie past the end of the
    // command's own array.
    if (!table.is_command_option(found)) {
      if (&option == &kVersion) {
        print_version(text.program, text.version);
      } else {
        print_help(text, table);
      }
      return 0;
    }
    std::string error;
    if (!apply(context, found, value, &error)) {
      // A setter may refuse without a reason; the message is then built from the value, the name
      // and the allowed text.
      if (error.empty()) {
        error = "bad value \"" + std::string(value) + "\" for " + std::string(name);
        if (!option.allowed.empty()) error += " (allowed: " + std::string(option.allowed) + ")";
      }
      return fail(error);
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<int> parse_command_line(const CommandText& text, int argc, char** argv,
                                      std::vector<std::string>& operands) {
  // With no options of its own, the table finds only built-in ones, which are answered before
  // apply, so the callback is just a placeholder.
  return detail::parse_words(
      text, {}, argc, argv, operands,
      [](void*, std::size_t, std::string_view, std::string*) { return true; }, nullptr);
}

// Both bounds are allowed. A leading '-' is accepted, but a '+' or a space is not. Parsing stops
// at the first character that is no digit, so comparing end refuses "12x"; a number too large for
// long is refused through ec. On failure *value keeps its old content.
bool parse_long(std::string_view text, long low, long high, long* value) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low ||
      v > high) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace tessra::tools
