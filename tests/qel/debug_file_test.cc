// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qel_debug.h"
#include "qel_debug_file.h"
#include "qel_internal.h"
#include "qel_mem.h"
#include "qel_time.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessra::qel::g_dbg_file;
using tessra::qel::mem_rec_cnt;
using tessra::qel::mem_rec_list;
using tessra::test::DeviceRoot;
using tessra::test::EnvOverride;
using tessra::test::LogCapture;
using tessra::test::LogLine;
using tessra::test::read_file;

constexpr int D = ANDROID_LOG_DEBUG;
constexpr int E = ANDROID_LOG_ERROR;

// The one-second stamp as text. The tests compare it with the stamp cut out of a log file's name,
// so both must have the same fixed-width form.
std::string stamp_now() {
  char stamp[32] = {};
  kal_get_date_time(stamp, sizeof stamp);
  return stamp;
}

// The name stamp of the GMT+8 second `t`, as the log file's name carries it.
std::string stamp_at(std::time_t t) {
  // Adding eight hours and then reading the sum as UTC gives GMT+8 whatever time zone the process
  // runs in: t = 0 becomes 28800 and prints as 19700101_080000.
  const std::time_t local = t + 8 * 3600;
  std::tm tm{};
  gmtime_r(&local, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return stamp;
}

// The log files in `dir`, sorted by name (and so by stamp).
std::vector<std::string> log_files(const std::string& dir) {
  std::vector<std::string> names;
  // Iterating over a directory that does not exist would throw; a missing one counts as holding no
  // log files.
  if (!fs::exists(dir)) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The prefix keeps the marker dbg_log, which lies in the same directory, out of the result.
    if (name.starts_with("AgpsSuplDbg_")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// open_files_below counts this process's open descriptors of files below `dir`.
int open_files_below(const std::string& dir) {
  // Each entry of /proc/self/fd is a symlink to what the descriptor refers to, and its target is
  // matched against `dir` as plain text. The descriptor the iteration itself opens is listed too,
  // but it points into /proc and so does not count.
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The overload with an error code does not throw when a link cannot be read, for instance
    // because its descriptor has been closed since it was listed.
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(dir)) ++count;
  }
  return count;
}

// wait_for_next_second sleeps until the name stamp changes (at most a little over a second).
void wait_for_next_second() {
  const std::string start = stamp_now();
  while (stamp_now() == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The log file and the allocation list are process-wide globals, so each test has to start with
// both absent and leave both absent. `root_` is destroyed only after TearDown, so the uninit there
// still runs with the device root in place.
class DebugFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_dbg_file, nullptr);
    ASSERT_EQ(mem_rec_list, nullptr);
    // Set rather than checked: several tests expect the first tracked allocation to be number 1,
    // whatever count an earlier test left.
    mem_rec_cnt = 0;
  }
  void TearDown() override {
    // Cleans up after a test that ended early on a failed ASSERT; otherwise the asserts in the
    // next SetUp would fail as well. Tests that reach their own uninit skip this.
    if (g_dbg_file != nullptr || mem_rec_list != nullptr) qel_agps_debug_uninit();
  }

  std::string agps_dir() const { return root_.path("/data/agps_supl"); }
  void make_marker() const { root_.dir().write("data/agps_supl/dbg_log", ""); }

  DeviceRoot root_;
};

TEST_F(DebugFile, WithoutMarkerOnlyTheAllocatorStarts) {
  root_.dir().mkdir("data/agps_supl");
  LogCapture log;
  // A missing marker is no error: init reports success and leaves the file pointer null.
  EXPECT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  EXPECT_EQ(g_dbg_file, nullptr);
  EXPECT_NE(mem_rec_list, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{D, "QelAgps", "qel_agps_debug_mem_init()"}}));
  EXPECT_TRUE(log_files(agps_dir()).empty());

  // Left allocated on purpose, so that uninit has one record to report.
  void* block = sys_mem_alloc(6, "nomark.c", 5);
  EXPECT_EQ(mem_rec_cnt, 1);
  log.clear();
  qel_agps_debug_uninit();
  char leak[128];
  std::snprintf(leak, sizeof leak, "0x%08" PRIxPTR "\t6\tnomark.c(5)\n",
                reinterpret_cast<uintptr_t>(block));
  // No file was open, so no closing line: the leak report and the stop only.
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{D, "QelAgps", "!!=========================="},
                                               {E, "QelAgps", leak},
                                               {D, "QelAgps", "!!== mem_rec_tbl dump end =="},
                                               {D, "QelAgps", "qel_agps_debug_mem_deinit()"}}));
  EXPECT_EQ(mem_rec_list, nullptr);
  EXPECT_EQ(mem_rec_cnt, 0);
  // Uninit reports the block and drops its record but does not release it, so the test still owns
  // it and frees it here, with no list left.
  sys_mem_free(block, "nomark.c", 6);
}

// Device paths are held in a fixed buffer: a root that leaves no room for the path gives no path,
// and the debug log then finds no marker and opens nothing.
TEST_F(DebugFile, DevicePathThatDoesNotFitIsNoPath) {
  // With the marker in place, the path that does not fit is the only reason left for init to open
  // nothing.
  make_marker();
  const std::string fitting = root_.path("/data/agps_supl/dbg_log");
  EXPECT_EQ(std::string(tessra::DevicePath("/data/agps_supl/dbg_log").c_str()), fitting);

  EnvOverride root("TESSRA_DEVICE_ROOT");
  // Five bytes short of the buffer: "/abc" brings the text to one byte below the size, which
  // leaves just the terminator's place, while "/abcd" needs one byte more. The result is then
  // null, not a shortened path that could name another file.
  const std::string long_root(tessra::kDevicePathSize - 5, 'r');
  ASSERT_TRUE(root.set(long_root));
  EXPECT_NE(tessra::DevicePath("/abc").c_str(), nullptr);  // 4095 bytes and the terminator
  EXPECT_EQ(tessra::DevicePath("/abcd").c_str(), nullptr);
  EXPECT_EQ(tessra::DevicePath("/data/agps_supl/dbg_log").c_str(), nullptr);
  EXPECT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  EXPECT_EQ(g_dbg_file, nullptr);
  ASSERT_TRUE(root.restore());
  EXPECT_TRUE(log_files(agps_dir()).empty());
}

TEST_F(DebugFile, WithoutTheDeviceDirectoryNothingIsCreated) {
  EXPECT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  EXPECT_EQ(g_dbg_file, nullptr);
  // Init must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(agps_dir()));
}

TEST_F(DebugFile, LinesGoToTheStampedFileWithPrefixesAndCrLf) {
  make_marker();
  LogCapture log;
  // The clock may move to the next second while init runs, so the file's stamp is held between two
  // readings instead of being compared with one. Text order equals time order because the digits
  // are fixed in width, largest unit first.
  const std::string before = stamp_now();
  ASSERT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  const std::string after = stamp_now();
  ASSERT_NE(g_dbg_file, nullptr);

  const std::vector<std::string> files = log_files(agps_dir());
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0];
  ASSERT_EQ(name.size(), std::string("AgpsSuplDbg_20240131_235959.log").size()) << name;
  ASSERT_TRUE(name.ends_with(".log")) << name;
  // The prefix "AgpsSuplDbg_" has 12 characters and the stamp 15: eight date digits, an underscore
  // and six time digits.
  const std::string stamp = name.substr(12, 15);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The logged path is the device path without the test's root. The allocator's line comes before
  // the file is opened, which is why it is missing from the file's content below.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{D, "QelAgps", "qel_agps_debug_mem_init()"},
                                  {D, "QelAgps", "dbg_log_file: /data/agps_supl/" + name}}));

  qel_agps_debug_printf(2, "verbose %d", 2);
  qel_agps_debug_printf(3, "debug");
  // Level 4 gets the same [V] as level 2, and level 7, which has no letter, gets a blank between
  // the brackets.
  qel_agps_debug_printf(4, "info");
  qel_agps_debug_printf(5, "warning");
  qel_agps_debug_printf(6, "error");
  qel_agps_debug_printf(7, "other");
  kal_lib_trace(4, "traces never reach the file");
  // While the file is open, an allocation writes its own trace line there, with the count after
  // it: 1 for this block.
  void* block = sys_mem_alloc(9, "leak.c", 77);
  // Drops the lines so far, so that the list below is exactly what uninit logs.
  log.clear();
  qel_agps_debug_uninit();
  EXPECT_EQ(g_dbg_file, nullptr);

  EXPECT_EQ(read_file(agps_dir() + "/" + name),
            "[V] verbose 2\r\n"
            "[D] debug\r\n"
            "[V] info\r\n"
            "[W] warning\r\n"
            "[E] error\r\n"
            "[ ] other\r\n"
            "[V]     --> qel_agps_debug_malloc() -> mem_rec_cnt: 1\r\n"
            "[D] qel_agps_debug_uninit()\r\n");
  // The leak report reaches the Android log only.
  char leak[128];
  std::snprintf(leak, sizeof leak, "0x%08" PRIxPTR "\t9\tleak.c(77)\n",
                reinterpret_cast<uintptr_t>(block));
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{D, "QelAgps", "qel_agps_debug_uninit()"},
                                               {D, "QelAgps", "!!=========================="},
                                               {E, "QelAgps", leak},
                                               {D, "QelAgps", "!!== mem_rec_tbl dump end =="},
                                               {D, "QelAgps", "qel_agps_debug_mem_deinit()"}}));

  // Closed: later lines stay out of the file.
  qel_agps_debug_printf(6, "after uninit");
  EXPECT_EQ(read_file(agps_dir() + "/" + name).find("after uninit"), std::string::npos);
  sys_mem_free(block, "leak.c", 78);
}

TEST_F(DebugFile, ExistingFileOfTheSameStampIsTruncated) {
  make_marker();
  // Files for the next seconds, so that whichever second init runs in, its name is taken.
  const std::time_t now = std::time(nullptr);
  // Covers five names, from the current second to four seconds later; init has to run within that
  // span for its name to be taken.
  for (std::time_t t = now; t < now + 5; ++t) {
    root_.dir().write("data/agps_supl/AgpsSuplDbg_" + stamp_at(t) + ".log", "old content\n");
  }
  ASSERT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  qel_agps_debug_printf(3, "new");
  qel_agps_debug_uninit();
  int fresh = 0;
  for (const std::string& name : log_files(agps_dir())) {
    const std::string content = read_file(agps_dir() + "/" + name);
    if (content == "old content\n") continue;
    // Opening for append would leave "old content" in front of the new lines and fail this
    // comparison.
    EXPECT_EQ(content, "[D] new\r\n[D] qel_agps_debug_uninit()\r\n") << name;
    ++fresh;
  }
  // Only the file init picked has changed; the other four still hold the old text and were
  // skipped.
  EXPECT_EQ(fresh, 1);
}

TEST_F(DebugFile, UncreatableFileGives2AndErrno) {
  make_marker();
  // A directory in the way of every name init may pick: fopen fails with EISDIR, even as root.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 5; ++t) {
    root_.dir().mkdir("data/agps_supl/AgpsSuplDbg_" + stamp_at(t) + ".log");
  }
  LogCapture log;
  EXPECT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_FILE_FAILED);
  EXPECT_EQ(g_dbg_file, nullptr);
  EXPECT_NE(mem_rec_list, nullptr) << "the allocator runs all the same";
  const std::vector<LogLine> lines = log.lines();
  // The indexing below needs three lines: the allocator's start, the chosen path, then the
  // failure.
  ASSERT_EQ(lines.size(), 3u) << log.dump();
  EXPECT_TRUE(lines[1].text.starts_with("dbg_log_file: /data/agps_supl/AgpsSuplDbg_"));
  // The number in brackets is errno, and 21 is EISDIR on Linux.
  EXPECT_EQ(lines[2], (LogLine{E, "QelAgps", "qel_agps_debug_init() fail(21)!!"}));
}

TEST_F(DebugFile, UnreadableMarkerMeansNoFile) {
  // A Unix-domain socket as the marker: it exists, yet open() refuses it (ENXIO), even as root.
  root_.dir().mkdir("data/agps_supl");
  const std::string marker = root_.path("/data/agps_supl/dbg_log");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, because the copy below includes the terminator.
  ASSERT_LT(marker.size(), sizeof address.sun_path) << "temporary directory path too long";
  std::memcpy(address.sun_path, marker.c_str(), marker.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, since close() may overwrite errno before the message is built.
  const int bind_error = errno;
  ::close(listener);  // the socket file stays
  ASSERT_EQ(bound, 0) << std::strerror(bind_error);
  ASSERT_TRUE(fs::is_socket(marker));
  // Proves the setup: the marker exists but cannot be opened, so the result below does not come
  // from a missing file.
  ASSERT_LT(::open(marker.c_str(), O_RDONLY), 0);
  ASSERT_EQ(errno, ENXIO);

  // A marker that cannot be opened is treated like an absent one, not as the failure code.
  EXPECT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  EXPECT_EQ(g_dbg_file, nullptr);
  EXPECT_TRUE(log_files(agps_dir()).empty());
}

TEST_F(DebugFile, SecondInitClosesTheFirstFile) {
  make_marker();
  ASSERT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  // Allocated under the first file and freed under the second, so the count of 0 in the second
  // file shows that the record outlived the second init.
  void* block = sys_mem_alloc(3, "kept.c", 1);
  qel_agps_debug_printf(3, "first");
  // Within the same second both inits would choose the same name, and the second would truncate
  // the first file instead of making another.
  wait_for_next_second();
  ASSERT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  qel_agps_debug_printf(3, "second");
  sys_mem_free(block, "kept.c", 2);
  EXPECT_EQ(open_files_below(agps_dir()), 1) << "the first stream is still open";
  qel_agps_debug_uninit();
  EXPECT_EQ(open_files_below(agps_dir()), 0);

  const std::vector<std::string> files = log_files(agps_dir());
  ASSERT_EQ(files.size(), 2u);
  // The first stream was flushed and closed, not left behind.
  EXPECT_EQ(read_file(agps_dir() + "/" + files[0]),
            "[V]     --> qel_agps_debug_malloc() -> mem_rec_cnt: 1\r\n"
            "[D] first\r\n"
            "[D] qel_agps_debug_mem_init()\r\n"
            "[D] dbg_log_file: /data/agps_supl/" +
                files[1] + "\r\n");
  // The allocator kept its record across the second start.
  EXPECT_EQ(read_file(agps_dir() + "/" + files[1]),
            "[D] second\r\n"
            "[V]     --> qel_agps_debug_free() -> mem_rec_cnt: 0\r\n"
            "[D] qel_agps_debug_uninit()\r\n");
}

TEST_F(DebugFile, UninitWithoutInitReportsNoLeak) {
  LogCapture log;
  // With no list and no file, uninit still prints the whole frame of the report, with the no-leak
  // line in place of records.
  qel_agps_debug_uninit();
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{D, "QelAgps", "!!=========================="},
                                               {D, "QelAgps", "!!  NO MEMORY LEAK"},
                                               {D, "QelAgps", "!!== mem_rec_tbl dump end =="},
                                               {D, "QelAgps", "qel_agps_debug_mem_deinit()"}}));
}

}  // namespace
