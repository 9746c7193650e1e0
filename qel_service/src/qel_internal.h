// Internal state of the service layer shared between its files.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tessra::qel {

// The open debug log file, nullptr while none is open. Opened and closed by the debug-file
// functions and written by qel_agps_debug_printf, all under debug_log_mutex(); atomic so that a
// line nobody takes can be dropped without taking the lock.
extern std::atomic<std::FILE*> g_dbg_file;

// debug_log_mutex returns the lock that serialises the shared line buffer and the debug file.
std::mutex& debug_log_mutex();

}  // namespace tessra::qel
