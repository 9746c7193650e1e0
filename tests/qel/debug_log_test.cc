// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform.h"
#include "qel_debug.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::LogLine;

// Checks the text, tag and priority of the log lines that the debug printer, the trace functions
// and the diagnostic helpers write. A LogCapture is built before the calls under test, and its
// collected lines are then compared with expected ones. Comparing log.lines() with a full vector
// also catches an extra, missing or reordered line. The table tests build a new LogCapture per
// case, so that lines of one case do not reach the next comparison.
TEST(DebugLog, LevelsPickTheAndroidPriority) {
  struct Case {
    int32_t level;
    int priority;
  };
  // Levels 2 to 6 equal the numeric values of the Android priorities. 7, which Android defines as
  // fatal, and the values 0 and -3 must come out as verbose.
  constexpr Case kCases[] = {{2, ANDROID_LOG_VERBOSE}, {3, ANDROID_LOG_DEBUG},
                             {4, ANDROID_LOG_INFO},    {5, ANDROID_LOG_WARN},
                             {6, ANDROID_LOG_ERROR},   {7, ANDROID_LOG_VERBOSE},
                             {0, ANDROID_LOG_VERBOSE}, {-3, ANDROID_LOG_VERBOSE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    qel_agps_debug_printf(c.level, "value %d of %s", 42, "x");
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{c.priority, "QelAgps", "value 42 of x"}}));
  }
}

TEST(DebugLog, LongMessageIsCutTo1023Characters) {
  LogCapture log;
  const std::string long_text(3000, 'a');
  qel_agps_debug_printf(3, "%s", long_text.c_str());
  const auto texts = log.texts("QelAgps");
  // The rest of the text is dropped, not carried over to a second line. The 1023 characters kept
  // and a terminating null make 1024 bytes.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(1023, 'a'));
}

TEST(Traces, FixedTagsAndPrioritiesIgnoreTheClass) {
  LogCapture log;
  // Class 4 would mean error in kal_wap_trace, so a class taken into account here would show as a
  // wrong priority.
  kal_lib_trace(4, "lib %d", 1);
  kal_trace(0, "kal %d", 2);
  kal_prompt_trace(4, "prompt %d", 3);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{ANDROID_LOG_VERBOSE, "AGPS_LIB_TRC", "lib 1"},
                                  {ANDROID_LOG_DEBUG, "AGPS_KAL_TRC", "kal 2"},
                                  {ANDROID_LOG_DEBUG, "AGPS_PROMPT_TRC", "prompt 3"}}));
}

TEST(Traces, ClassSelectsThePriorityOfWapAndStringTraces) {
  struct Case {
    int32_t trace_class;
    int priority;
  };
  // This scale differs from the levels of qel_agps_debug_printf: 3 is a warning here but debug
  // there. Values outside 0 to 4, here 5 and -1, give verbose.
  constexpr Case kCases[] = {{0, ANDROID_LOG_DEBUG},   {1, ANDROID_LOG_DEBUG},
                             {2, ANDROID_LOG_INFO},    {3, ANDROID_LOG_WARN},
                             {4, ANDROID_LOG_ERROR},   {5, ANDROID_LOG_VERBOSE},
                             {-1, ANDROID_LOG_VERBOSE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trace_class);
    LogCapture log;
    kal_wap_trace(7, c.trace_class, "wap %s", "msg");
    kal_print_string_trace(9, c.trace_class, "str %s", "msg");
    // Each call first logs a note with its module and class. The note stays at debug under QelAgps
    // whatever the class, and only the message line after it follows the class.
    const std::string wap_note =
        "kal_wap_trace: mod_id(7), cls(" + std::to_string(c.trace_class) + ")";
    const std::string str_note =
        "kal_print_string_trace: mod_id(9), cls(" + std::to_string(c.trace_class) + ")";
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "QelAgps", wap_note},
                                                 {c.priority, "AGPS_WAP_TRC", "wap msg"},
                                                 {ANDROID_LOG_DEBUG, "QelAgps", str_note},
                                                 {c.priority, "AGPS_STR_TRC", "str msg"}}));
  }
}

TEST(Traces, LongTraceIsCutInsideItsBuffer) {
  LogCapture log;
  const std::string long_text(5000, 'b');
  kal_lib_trace(0, "%s", long_text.c_str());
  kal_wap_trace(1, 2, "%s", long_text.c_str());
  EXPECT_EQ(log.texts("AGPS_LIB_TRC"), std::vector<std::string>{std::string(1023, 'b')});
  EXPECT_EQ(log.texts("AGPS_WAP_TRC"), std::vector<std::string>{std::string(1023, 'b')});
}

TEST(Diagnostics, AssertLogsOnlyFailedConditionsAndReturns) {
  LogCapture log;
  sys_assert(1, "kept.c", 10);
  sys_assert(0, "file.c", 42);
  // A null file name must still give a complete line, with "(null)" in place of the name.
  sys_assert(0, nullptr, 7);
  // The expected list has no line for this call, nor for the condition of 1 above.
  sys_ext_assert(nullptr, 1, 2);
  kal_wsprintf(nullptr, "%s", "ignored");
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{ANDROID_LOG_ERROR, "QelAgps", "sys assert!!!! file.c (42)"},
                                  {ANDROID_LOG_ERROR, "QelAgps", "sys assert!!!! (null) (7)"},
                                  {ANDROID_LOG_DEBUG, "QelAgps", "kal_wsprintf"}}));
}

TEST(Diagnostics, ActiveModuleIsAlwaysNil) {
  LogCapture log;
  EXPECT_EQ(stack_get_active_module_id(), MOD_NIL);
  EXPECT_TRUE(log.contains("QelAgps", ANDROID_LOG_WARN,
                           "empty stack_get_active_module_id(): always return MOD_NIL"));
}

TEST(DebugLog, ConcurrentCallersNeverMixTheirLines) {
  SKIP_UNDER_EMULATION();  // starts threads, which user-mode emulation cannot run
  LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both follow from the thread number: thread 3 writes 103 times 'd'. The
      // check below can thus rebuild the whole line from its first letter, and a line mixed from
      // two threads does not match.
      const std::string text(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) qel_agps_debug_printf(3, "%s", text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto texts = log.texts("QelAgps");
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(100 + (text[0] - 'a'), text[0]));
  }
}

}  // namespace
