/* SPDX-License-Identifier: Apache-2.0 */
// Records every line the library writes to the real Android log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::test {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;

  bool operator==(const LogLine&) const = default;
};

// While a LogCapture lives, liblog hands every line (all priorities) to it instead of stderr.
// Only one may live at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // lines returns every line recorded so far, oldest first.
  std::vector<LogLine> lines() const;
  // with_tag returns the lines recorded under `tag`, oldest first.
  std::vector<LogLine> with_tag(std::string_view tag) const;
  // texts returns the texts of the lines under `tag`, oldest first.
  std::vector<std::string> texts(std::string_view tag) const;
  // count returns how many lines equal (tag, priority, text).
  std::size_t count(std::string_view tag, int priority, std::string_view text) const;
  // contains is true when a line equals (tag, priority, text).
  bool contains(std::string_view tag, int priority, std::string_view text) const {
    return count(tag, priority, text) != 0;
  }
  // contains_text is true when a line under `tag` has exactly `text`, whatever its priority.
  bool contains_text(std::string_view tag, std::string_view text) const;
  // dump renders the recorded lines, one per row, for failure messages.
  std::string dump() const;
  // clear forgets the lines recorded so far.
  void clear();
};

}  // namespace tessra::test
