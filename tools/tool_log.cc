// SPDX-License-Identifier: Apache-2.0
#include "tool_log.h"

#include <android/log.h>

#include <cstdio>
#include <string_view>

namespace tessra::tools {
namespace {

void drop_log_line(const struct __android_logger_data*, const char*) {}

char priority_letter(int priority) {
  switch (priority) {
    case ANDROID_LOG_VERBOSE:
      return 'V';
    case ANDROID_LOG_DEBUG:
      return 'D';
    case ANDROID_LOG_INFO:
      return 'I';
    case ANDROID_LOG_WARN:
      return 'W';
    case ANDROID_LOG_ERROR:
      return 'E';
    case ANDROID_LOG_FATAL:
      return 'F';
    default:
      return '?';
  }
}

// stderr_log_line writes one line per line of the message, "<tag> <priority>: <text>": many of
// the library's messages end in a line end of their own, which must not make an empty line.
void stderr_log_line(const struct __android_logger_data* data, const char* message) {
  const char* tag = data != nullptr && data->tag != nullptr ? data->tag : "";
  const char letter = priority_letter(data != nullptr ? data->priority : 0);
  std::string_view rest = message != nullptr ? message : "";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      std::fprintf(stderr, "%s %c: %.*s\n", tag, letter, static_cast<int>(line.size()),
                   line.data());
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

void route_library_log(bool verbose) {
  if (verbose) {
    __android_log_set_logger(stderr_log_line);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  } else {
    __android_log_set_logger(drop_log_line);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
  }
}

}  // namespace tessra::tools
