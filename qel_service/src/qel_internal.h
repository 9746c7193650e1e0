/* SPDX-License-Identifier: Apache-2.0 */
// Internal declarations of the service layer shared between its files (and by its tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "qel_text.h"
#include "qel_time.h"

namespace tessra {

// ---- Device paths ----

// Room for a device path as it is opened: PATH_MAX bytes, the terminator included.
inline constexpr std::size_t kDevicePathSize = 4096;

// DevicePath is the path under which the library opens the device file `path` (an absolute
// device path such as "/data/agps_supl/dbg_log"), held in a buffer of its own. The shipped
// library keeps `path` unchanged; the library built for tests puts it below the directory named
// by $TESSRA_DEVICE_ROOT.
class DevicePath {
 public:
  explicit DevicePath(std::string_view path);
  DevicePath(const DevicePath&) = delete;
  DevicePath& operator=(const DevicePath&) = delete;

  // c_str returns the path, or nullptr when it does not fit kDevicePathSize bytes (a file that
  // cannot be opened then).
  const char* c_str() const { return fits_ ? path_ : nullptr; }

 private:
  char path_[kDevicePathSize];
  bool fits_ = false;
};

}  // namespace tessra

namespace tessra::qel {

// ---- Debug log ----

// The open debug log file, nullptr while none is open. Opened and closed by the debug-file
// functions and written by qel_agps_debug_printf, all under debug_log_mutex(); atomic so that a
// line nobody takes can be dropped without taking the lock.
extern std::atomic<std::FILE*> g_dbg_file;

// debug_log_mutex returns the lock that serialises the shared line buffer and the debug file.
std::mutex& debug_log_mutex();

// debug_line_wanted says whether a qel_agps_debug_printf line of `level` would be written now (to
// the log or the debug file), so that a caller can skip gathering what only such a line shows.
[[nodiscard]] bool debug_line_wanted(int32_t level);

// ---- File-system shim ----

// The most directory streams FS_Open keeps open at a time; one more open fails (handle 0).
inline constexpr std::size_t kMaxOpenDirectories = 128;

// is_directory_handle is true while `handle` names a directory stream opened by FS_Open and not
// yet released by FS_Close.
bool is_directory_handle(int32_t handle);

// create_dir makes the directory `path` (FS_CreateDir; a NULL path fails as EFAULT) and logs
// the attempt and any failure; it returns FS_NO_ERROR whatever mkdir answered.
[[nodiscard]] int32_t create_dir(const kal_wchar* path);

// ---- Tracked allocator ----
//
// State of the tracked allocator, shared with the message blocks and the tests.

// Room for the caller's source file name in a record: 127 characters and a NUL.
constexpr std::size_t kMemRecFileSize = 128;

// One tracked block. The list head is a record with every field zero that is never handed out.
struct mem_rec {
  mem_rec* next;               // next record, newest first; nullptr at the end
  void* addr;                  // the caller's block; nullptr only in the head
  int32_t size;                // the requested size in bytes
  char file[kMemRecFileSize];  // the caller's file name, cut to 127 characters, NUL-terminated
  int32_t line;                // the caller's line
};

static_assert(offsetof(mem_rec, file) == 2 * sizeof(void*) + 4);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(mem_rec) == 144);
static_assert(offsetof(mem_rec, line) == 140);
#endif

// The list head, nullptr while the tracker is stopped. Guarded by mem_rec_mtx.
extern mem_rec* mem_rec_list;
// The number of records after the head. Guarded by mem_rec_mtx.
extern int32_t mem_rec_cnt;
// The lock of the list and the counter.
extern std::mutex mem_rec_mtx;

// debug_malloc returns a block of `size` bytes from malloc, recorded while the tracker runs, or
// nullptr (logged) when malloc fails.
[[nodiscard]] void* debug_malloc(uint32_t size, const char* file, int32_t line);
// debug_free drops the record of `block`, if any, and frees it; nullptr is logged and ignored.
void debug_free(void* block, const char* file, int32_t line);
// mem_init starts the tracker; a running tracker keeps its list.
void mem_init();
// mem_record_dump logs the tracked blocks, newest first, or that there is no leak.
void mem_record_dump();
// mem_deinit frees every record and the head (not the blocks) and stops the tracker.
void mem_deinit();

// ---- Time ----
//
// The conversions behind the "now" entry points, at a time the caller gives.

// ticks_to_milliseconds returns ticks * 1000 / rate modulo 2^32 (the product in 64 bits); 0 when
// rate is 0 or below.
uint32_t ticks_to_milliseconds(uint64_t ticks, long rate);

// format_date_time writes the GMT+8 time of `now` as kal_get_date_time does and returns
// snprintf's result.
[[nodiscard]] int format_date_time(std::time_t now, char* buffer, std::size_t size);

// format_date_time_str writes the GMT+8 time of `now` as kal_get_date_time_str does and returns
// snprintf's result.
[[nodiscard]] int format_date_time_str(std::time_t now, char* buffer, std::size_t size);

// read_rtc stores the UTC time of `now` into `out` (when not null) and logs it as RTC_GetTime does.
void read_rtc(std::time_t now, rtc_time_rec* out);

// utc_seconds_to_time fills `result` (not null) with the calendar time of `utc_seconds` after
// 1970, one hour later when `daylight_saving` is set, and returns 1.
[[nodiscard]] uint8_t utc_seconds_to_time(uint32_t utc_seconds, applib_dt_time_rec* result,
                                          int32_t daylight_saving);

// ---- Text ----

// ucs2_to_ascii writes the low bytes of the 2-byte text `src` (not null; it starts with a byte
// order mark, FE FF or FF FE) into `dst` (not null), cut to the output limit and terminated,
// and returns their count; 0 with `dst` untouched when `src` has no byte order mark.
[[nodiscard]] uint16_t ucs2_to_ascii(char* dst, const char* src);

}  // namespace tessra::qel
