// SPDX-License-Identifier: Apache-2.0
// The debug log file: opened where the marker file exists, closed with the leak report.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "qel_debug.h"
#include "qel_debug_file.h"
#include "qel_internal.h"
#include "qel_mem.h"
#include "qel_time.h"

namespace tessra::qel {
namespace {

constexpr const char* kMarkerPath = "/data/agps_supl/dbg_log";
constexpr const char* kLogFileFormat = "/data/agps_supl/AgpsSuplDbg_%s.log";
constexpr std::size_t kStampSize = 32;
constexpr std::size_t kFileNameSize = 64;

// close_debug_file closes the open debug log file, if any, under the log lock.
void close_debug_file() {
  std::lock_guard<std::mutex> lock(debug_log_mutex());
  if (g_dbg_file == nullptr) return;
  std::fclose(g_dbg_file);
  g_dbg_file = nullptr;
}

// open_debug_file replaces the open debug log file, if any, by a new one at `path` (truncated).
// Returns 0, or the errno of a failed fopen (then no file is open); a path that did not fit its
// buffer (nullptr) fails as a name too long.
[[nodiscard]] int open_debug_file(const char* path) {
  std::lock_guard<std::mutex> lock(debug_log_mutex());
  // The old stream goes first: the new name may be the old one (same second), and its pending
  // lines must not land in the truncated file.
  if (g_dbg_file != nullptr) {
    std::fclose(g_dbg_file);
    g_dbg_file = nullptr;
  }
  if (path == nullptr) return ENAMETOOLONG;
  g_dbg_file = std::fopen(path, "w+");
  return g_dbg_file != nullptr ? 0 : errno;
}

[[nodiscard]] int32_t debug_init() {
  qel_agps_debug_mem_init();

  char stamp[kStampSize] = {};
  kal_get_date_time(stamp, sizeof stamp);
  char file_name[kFileNameSize] = {};
  std::snprintf(file_name, sizeof file_name, kLogFileFormat, stamp);

  // A marker path that does not fit is a marker that is not there.
  const DevicePath marker_path(kMarkerPath);
  const int marker =
      marker_path.c_str() != nullptr ? ::open(marker_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (marker < 0) return QEL_DBG_INIT_OK;

  qel_agps_debug_printf(QEL_DBG_DEBUG, "dbg_log_file: %s", file_name);
  const int error = open_debug_file(DevicePath(file_name).c_str());
  if (error != 0) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "qel_agps_debug_init() fail(%d)!!", error);
    ::close(marker);
    return QEL_DBG_INIT_FILE_FAILED;
  }
  ::close(marker);
  return QEL_DBG_INIT_OK;
}

void debug_uninit() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(debug_log_mutex());
    open = g_dbg_file != nullptr;
  }
  if (open) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "qel_agps_debug_uninit()");
    close_debug_file();
  }
  qel_agps_debug_mem_record_dump();
  qel_agps_debug_mem_deinit();
}

}  // namespace
}  // namespace tessra::qel

extern "C" {

int32_t qel_agps_debug_init(void) { return tessra::qel::debug_init(); }

void qel_agps_debug_uninit(void) { tessra::qel::debug_uninit(); }

}  // extern "C"
