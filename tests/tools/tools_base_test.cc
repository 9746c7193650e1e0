// SPDX-License-Identifier: Apache-2.0
// The tools' shared pieces on their own: the one UTF-16 decoder (lone surrogates become U+FFFD)
// and the option parser that reads a command's options from its table.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// units makes the toolkit's wide text: 16-bit little-endian units and the 0x0000 terminator.
std::string units(std::initializer_list<uint16_t> list) {
  std::string out;
  for (uint16_t u : list) {
    // Low byte first whatever the host's byte order: 0x20AC is stored as AC 20.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  // Even an empty list yields these two bytes; the decoder gets only a pointer, so the terminator
  // is its only sign of the end.
  out.append(2, '\0');
  return out;
}

TEST(Utf16Decoder, Cases) {
  struct Case {
    const char* name;
    std::string wide;
    std::string utf8;
  };
  // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, or F0 9F 98 80 in UTF-8. A
  // lone surrogate costs only itself: after D800, the units D801 DC00 still pair up as U+10400.
  // The literals are split before "a" and "b" because a hex escape would take those letters as
  // further digits.
  const Case cases[] = {
      {"ASCII", units({'T', 'e', 's', 't'}), "Test"},
      {"two and three bytes", units({0x00EB, 0x20AC}), "\xC3\xAB\xE2\x82\xAC"},
      {"a surrogate pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"a lone high surrogate before a letter", units({0xD800, 'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {"a lone high surrogate at the end", units({'a', 0xDBFF}), "a\xEF\xBF\xBD"},
      {"two high surrogates, then a low one", units({0xD800, 0xD801, 0xDC00}),
       "\xEF\xBF\xBD\xF0\x90\x90\x80"},
      {"a lone low surrogate", units({0xDC00, 'b'}),
       "\xEF\xBF\xBD"
       "b"},
      {"a low surrogate before a high one", units({0xDFFF, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", units({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16le_to_utf8(c.wide.data()), c.utf8);
  }
}

// One member for each way an option in the table stores its value: a flag, a text, a list that
// grows, and a number filled by a setter.
struct Record {
  bool flag = false;
  std::string text;
  std::vector<std::string> list;
  int number = 0;
};

// Each entry names its target, either as a pointer to a member of Record or as a setter function,
// so the parser needs no code per option.
constexpr Option<Record> kOptions[] = {
    {.name = "--flag", .help = "a flag", .flag = &Record::flag},
    {.name = "--text",
     .value_name = "T",
     .help = "a text",
     .allowed = "a word",
     .text = &Record::text},
    {.name = "--each", .value_name = "E", .help = "a list", .list = &Record::list},
    {.name = "--number",
     .value_name = "N",
     .help = "1 to 9",
     .allowed = "1 to 9",
     .set =
         [](Record& r, std::string_view v, std::string*) {
           long n = 0;
           // For "10" the setter returns false before touching the record, and the parser turns
           // that into a usage error.
           if (!parse_long(v, 1, 9, &n)) return false;
           r.number = static_cast<int>(n);
           return true;
         }},
};

constexpr CommandText kText{"prog", "prog [options] ARG...", "", "", ""};

// parse runs the parser over the words (the program's name first).
std::optional<int> parse(std::vector<std::string> words, Record& record,
                         std::vector<std::string>& operands) {
  // Inserted before the pointers are taken, since growing the vector could move the strings that
  // argv points into.
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return parse_command_line(kText, kOptions, static_cast<int>(argv.size()), argv.data(), record,
                            operands);
}

TEST(OptionParser, FillsTheRecordByTheTable) {
  Record record;
  std::vector<std::string> operands;
  // No exit code means the command should go on. The words cover both "--each 1" and "--each=2",
  // whose values are kept in order, and an operand placed before the options. The first "--" is
  // dropped, so the second "--flag" is an operand.
  EXPECT_FALSE(parse({"a", "--flag", "--text=x", "--each", "1", "--each=2", "--number", "7", "--",
                      "--flag", "-"},
                     record, operands)
                   .has_value());
  EXPECT_TRUE(record.flag);
  EXPECT_EQ(record.text, "x");
  EXPECT_EQ(record.list, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(record.number, 7);
  // "-" is an operand (standard input), and so is everything after "--".
  EXPECT_EQ(operands, (std::vector<std::string>{"a", "--flag", "-"}));
}

TEST(OptionParser, UsageErrorsAndHelp) {
  // In the "--help" case the unknown option after it is not reported: help ends the parse with 0
  // first.
  const struct {
    const char* name;
    std::vector<std::string> words;
    int exit;
  } cases[] = {
      {"unknown option", {"--bogus"}, kUsageExit},
      {"a value for a flag", {"--flag=yes"}, kUsageExit},
      {"a missing value", {"--text"}, kUsageExit},
      {"a value the setter refuses", {"--number", "10"}, kUsageExit},
      {"--help", {"--help", "--bogus"}, 0},
      {"-h", {"-h"}, 0},
      {"no --version without a version", {"--version"}, kUsageExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    std::vector<std::string> operands;
    // Both captures are ended before the first assertion, because a failed ASSERT returns from the
    // test and would leave them running.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<int> exit = parse(c.words, record, operands);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Must stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, c.exit);
    if (c.exit == 0) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(out.rfind("usage: prog [options] ARG...\n", 0), 0u) << out;
      EXPECT_NE(out.find("  --text T    a text\n"), std::string::npos) << out;
      EXPECT_TRUE(err.empty());
    } else {
      // One line that names the program.
      EXPECT_EQ(err.rfind("prog: ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

}  // namespace
}  // namespace tessra::tools
