// SPDX-License-Identifier: Apache-2.0
// Diagnostic log and the kal_* traces on the Android log.

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qel_debug.h"
#include "qel_internal.h"

namespace tessra::qel {

std::atomic<std::FILE*> g_dbg_file{nullptr};

namespace {

constexpr std::size_t kLineBufferSize = 1024;

// The line buffer of qel_agps_debug_printf, shared by all callers under debug_log_mutex().
char g_dbg_buf[kLineBufferSize];

struct LevelFormat {
  int32_t level;
  int priority;
  const char* file_format;
};

constexpr LevelFormat kLevelFormats[] = {
    {2, ANDROID_LOG_VERBOSE, "[V] %s\r\n"}, {3, ANDROID_LOG_DEBUG, "[D] %s\r\n"},
    {4, ANDROID_LOG_INFO, "[V] %s\r\n"},    {5, ANDROID_LOG_WARN, "[W] %s\r\n"},
    {6, ANDROID_LOG_ERROR, "[E] %s\r\n"},
};
static_assert(std::size(kLevelFormats) == 5);

constexpr LevelFormat kOtherLevel = {0, ANDROID_LOG_VERBOSE, "[ ] %s\r\n"};

// The table is indexed by level - 2 (every debug line asks, so no search).
constexpr bool levels_in_order() {
  for (std::size_t i = 0; i < std::size(kLevelFormats); ++i) {
    if (kLevelFormats[i].level != static_cast<int32_t>(i) + 2) return false;
  }
  return true;
}
static_assert(levels_in_order());

const LevelFormat& level_format(int32_t level) {
  const auto index = static_cast<uint32_t>(level) - 2u;
  return index < std::size(kLevelFormats) ? kLevelFormats[index] : kOtherLevel;
}

// Priority of the class-selected traces: 0 and 1 debug, 2 info, 3 warning, 4 error, any other
// (negative ones included, as they compare unsigned) verbose.
int class_priority(int32_t trace_class) {
  constexpr int kByClass[] = {ANDROID_LOG_DEBUG, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO,
                              ANDROID_LOG_WARN, ANDROID_LOG_ERROR};
  const auto index = static_cast<uint32_t>(trace_class);
  return index < std::size(kByClass) ? kByClass[index] : ANDROID_LOG_VERBOSE;
}

// True when liblog would write a line of `priority` under `tag`. liblog asks its filter exactly so
// (verbose as the default) before it writes anything; asking first spares the formatting of a
// line that it would drop.
bool loggable(int priority, const char* tag) {
  return __android_log_is_loggable(priority, tag, ANDROID_LOG_VERBOSE) != 0;
}

// Formats into a buffer of the caller's and writes it under `tag`; a long message is cut to
// 1023 characters by vsnprintf's bound.
void write_trace(const char* tag, int priority, const char* format, va_list args) {
  if (!loggable(priority, tag)) return;
  char buffer[kLineBufferSize];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  __android_log_write(priority, tag, buffer);
}

}  // namespace

std::mutex& debug_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool debug_line_wanted(int32_t level) {
  return g_dbg_file.load(std::memory_order_acquire) != nullptr ||
         loggable(level_format(level).priority, "QelAgps");
}

}  // namespace tessra::qel

using tessra::qel::debug_log_mutex;

extern "C" {

void qel_agps_debug_printf(int32_t level, const char* format, ...) {
  using namespace tessra::qel;
  const LevelFormat& entry = level_format(level);
  // A line that neither the log nor a debug file takes is not formatted.
  if (!debug_line_wanted(level)) return;
  std::lock_guard<std::mutex> lock(debug_log_mutex());
  std::FILE* const file = g_dbg_file.load(std::memory_order_relaxed);
  if (file == nullptr && !loggable(entry.priority, "QelAgps")) return;
  std::memset(g_dbg_buf, 0, sizeof g_dbg_buf);
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_dbg_buf, sizeof g_dbg_buf, format, args);
  va_end(args);

  __android_log_print(entry.priority, "QelAgps", "%s", g_dbg_buf);
  if (file != nullptr) std::fprintf(file, entry.file_format, g_dbg_buf);
}

void kal_prompt_trace(int32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tessra::qel::write_trace("AGPS_PROMPT_TRC", ANDROID_LOG_DEBUG, format, args);
  va_end(args);
}

void kal_trace(int32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tessra::qel::write_trace("AGPS_KAL_TRC", ANDROID_LOG_DEBUG, format, args);
  va_end(args);
}

void kal_lib_trace(int32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tessra::qel::write_trace("AGPS_LIB_TRC", ANDROID_LOG_VERBOSE, format, args);
  va_end(args);
}

void kal_wap_trace(uint32_t module_id, int32_t trace_class, const char* format, ...) {
  qel_agps_debug_printf(QEL_DBG_DEBUG, "kal_wap_trace: mod_id(%d), cls(%d)",
                        static_cast<int>(module_id), trace_class);
  va_list args;
  va_start(args, format);
  tessra::qel::write_trace("AGPS_WAP_TRC", tessra::qel::class_priority(trace_class), format, args);
  va_end(args);
}

void kal_print_string_trace(uint32_t module_id, int32_t trace_class, const char* format, ...) {
  qel_agps_debug_printf(QEL_DBG_DEBUG, "kal_print_string_trace: mod_id(%d), cls(%d)",
                        static_cast<int>(module_id), trace_class);
  va_list args;
  va_start(args, format);
  tessra::qel::write_trace("AGPS_STR_TRC", tessra::qel::class_priority(trace_class), format, args);
  va_end(args);
}

void kal_wsprintf(void*, ...) { qel_agps_debug_printf(QEL_DBG_DEBUG, "kal_wsprintf"); }

void sys_assert(int32_t condition, const char* file, int32_t line) {
  if (condition == 0) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "sys assert!!!! %s (%d)",
                          file != nullptr ? file : "(null)", line);
  }
}

void sys_ext_assert(void*, ...) {}

uint32_t stack_get_active_module_id(void) {
  qel_agps_debug_printf(QEL_DBG_WARNING,
                        "empty stack_get_active_module_id(): always return MOD_NIL");
  return MOD_NIL;
}

}  // extern "C"
