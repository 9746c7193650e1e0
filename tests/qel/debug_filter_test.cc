// SPDX-License-Identifier: Apache-2.0
// The diagnostic log under liblog's priority filter: a line the filter refuses reaches no logger,
// yet the debug file, which knows no filter, still gets every line of qel_agps_debug_printf.
#include <android/log.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qel_debug.h"
#include "qel_debug_file.h"
#include "qel_internal.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessra::test::DeviceRoot;
using tessra::test::LogCapture;
using tessra::test::LogLine;
using tessra::test::read_file;

constexpr int V = ANDROID_LOG_VERBOSE;
constexpr int W = ANDROID_LOG_WARN;
constexpr int E = ANDROID_LOG_ERROR;

// Raises liblog's minimum priority while it lives (LogCapture records from verbose up).
class MinimumPriority {
 public:
  // The minimum is one setting for the whole process, so it also applies to calls made deep inside
  // the code under test.
  explicit MinimumPriority(int priority) { __android_log_set_minimum_priority(priority); }
  // Goes back to verbose, not to the value found before, so two of these must not be nested: the
  // end of the inner one would lift the outer one's limit.
  ~MinimumPriority() { __android_log_set_minimum_priority(V); }
  // A copy would reset the priority when it died, while the original was still in scope.
  MinimumPriority(const MinimumPriority&) = delete;
  MinimumPriority& operator=(const MinimumPriority&) = delete;
};

TEST(DebugFilter, RefusedLinesReachNoLoggerAndTheOthersKeepTheirText) {
  LogCapture log;
  {
    MinimumPriority minimum(W);
    // The long refused line comes first, so the exact short texts expected after it also show that
    // nothing of it carries over.
    qel_agps_debug_printf(QEL_DBG_DEBUG, "%s", std::string(3000, 'a').c_str());
    qel_agps_debug_printf(QEL_DBG_WARNING, "kept %d", 1);
    // Neither this line nor the next is expected below: a level called TRACE_ERROR does not get
    // past a warning minimum here.
    kal_lib_trace(TRACE_ERROR, "lib %d", 2);
    kal_trace(TRACE_ERROR, "kal %d", 3);
    // The second argument decides: 4 is logged as an error and passes, 2 is refused.
    kal_wap_trace(7, 4, "wap %s", "error");
    kal_wap_trace(7, 2, "wap %s", "info");
    qel_agps_debug_printf(QEL_DBG_ERROR, "x");
  }
  // The scope has ended, so verbose lines pass again.
  qel_agps_debug_printf(QEL_DBG_VERBOSE, "verbose again");
  kal_lib_trace(TRACE_FUNC, "lib again");
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{W, "QelAgps", "kept 1"},
                                               {E, "AGPS_WAP_TRC", "wap error"},
                                               {E, "QelAgps", "x"},
                                               {V, "QelAgps", "verbose again"},
                                               {V, "AGPS_LIB_TRC", "lib again"}}))
      << log.dump();
}

TEST(DebugFilter, TheDebugFileGetsTheLinesTheLogRefuses) {
  DeviceRoot root;
  root.dir().write("data/agps_supl/dbg_log", "");
  LogCapture log;
  ASSERT_EQ(qel_agps_debug_init(), QEL_DBG_INIT_OK);
  ASSERT_NE(tessra::qel::g_dbg_file, nullptr);
  {
    MinimumPriority minimum(E);
    // Removes the lines init logged before the minimum was raised.
    log.clear();
    qel_agps_debug_printf(QEL_DBG_DEBUG, "debug %d", 1);
    qel_agps_debug_printf(QEL_DBG_ERROR, "error %d", 2);
    qel_agps_debug_printf(QEL_DBG_WARNING, "w");
    // Called while the minimum is still E, so its closing line and the leak report are refused by
    // the log, yet the closing line still reaches the file.
    qel_agps_debug_uninit();
  }
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{E, "QelAgps", "error 2"}})) << log.dump();

  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(root.path("/data/agps_supl"))) {
    // The marker lies in the same directory and must not be counted.
    if (entry.path().filename().string().starts_with("AgpsSuplDbg_")) {
      files.push_back(entry.path());
    }
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]),
            "[D] debug 1\r\n[E] error 2\r\n[W] w\r\n[D] qel_agps_debug_uninit()\r\n");
}

}  // namespace
