// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <android/log.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace tessra::test {
namespace {

// Collects log lines in process-wide state, because liblog's logger callback has no argument for a
// user pointer. The LogCapture constructor claims that state and installs record_line, which
// appends to g_lines; the destructor reinstalls the stderr logger and then empties the list.
// lines() copies the list under g_mutex, and the filters and searches work on such copies with the
// mutex released.
std::mutex g_mutex;
std::vector<LogLine> g_lines;
bool g_active = false;

void record_line(const struct __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The strings are copied here, and a null tag or message is stored as an empty string.
  g_lines.push_back(LogLine{data->priority, data->tag != nullptr ? data->tag : "",
                            message != nullptr ? message : ""});
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A second live capture would clear the first one's lines and, when destroyed, uninstall its
    // logger.
    if (g_active) std::abort();
    g_active = true;
    g_lines.clear();
  }
  // Outside our lock: liblog calls record_line under its own lock, which it also takes here.
  __android_log_set_logger(record_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCapture::~LogCapture() {
  // Uninstalled before g_mutex is taken, which keeps the constructor's lock order and stops later
  // lines from landing in the emptied list.
  __android_log_set_logger(__android_log_stderr_logger);
  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
  g_active = false;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<LogLine> LogCapture::with_tag(std::string_view tag) const {
  std::vector<LogLine> out;
  for (const LogLine& line : lines()) {
    if (line.tag == tag) out.push_back(line);
  }
  return out;
}

std::vector<std::string> LogCapture::texts(std::string_view tag) const {
  std::vector<std::string> out;
  for (const LogLine& line : with_tag(tag)) out.push_back(line.text);
  return out;
}

std::size_t LogCapture::count(std::string_view tag, int priority, std::string_view text) const {
  const std::vector<LogLine> all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
    return l.tag == tag && l.priority == priority && l.text == text;
  }));
}

bool LogCapture::contains_text(std::string_view tag, std::string_view text) const {
  const std::vector<LogLine> all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const LogLine& l) { return l.tag == tag && l.text == text; });
}

std::string LogCapture::dump() const {
  std::string out;
  for (const LogLine& line : lines()) {
    out += std::to_string(line.priority) + " " + line.tag + ": " + line.text + "\n";
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace tessra::test
