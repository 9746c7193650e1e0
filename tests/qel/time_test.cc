// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qel_internal.h"
#include "qel_time.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::LogLine;

// 2024-01-31 20:30:00 UTC, a Wednesday: 2024-02-01 04:30:00 in GMT+8.
constexpr std::time_t kMoment = 1706733000;

// The six fields of the first record end at byte 7, and its 16-bit year makes the compiler add one
// byte to reach 8. A later test uses that spare byte to detect writes past the last field.
TEST(Calendar, RecordLayouts) {
  EXPECT_EQ(sizeof(applib_dt_time_rec), 8u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, year), 0u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, month), 2u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, day), 3u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, hour), 4u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, minute), 5u);
  EXPECT_EQ(offsetof(applib_dt_time_rec, second), 6u);
  // Seven one-byte fields without padding, which is why the tests below may compare whole records
  // with memcmp.
  EXPECT_EQ(sizeof(rtc_time_rec), 7u);
  EXPECT_EQ(offsetof(rtc_time_rec, second), 0u);
  EXPECT_EQ(offsetof(rtc_time_rec, minute), 1u);
  EXPECT_EQ(offsetof(rtc_time_rec, hour), 2u);
  EXPECT_EQ(offsetof(rtc_time_rec, day), 3u);
  EXPECT_EQ(offsetof(rtc_time_rec, month), 4u);
  EXPECT_EQ(offsetof(rtc_time_rec, weekday), 5u);
  EXPECT_EQ(offsetof(rtc_time_rec, years_since_1900), 6u);
}

// February stays at 28 in the table, so code that reads it directly has to add the leap day
// itself.
TEST(Calendar, DaysPerMonthOfACommonYear) {
  constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  EXPECT_EQ(std::memcmp(g_dt_day_per_mon, kDays, sizeof kDays), 0);
}

// A year divisible by 100 is leap only if 400 divides it too, hence 2000 and 2400 but not 1900 and
// 2100. Year 0 passes as a multiple of 400.
TEST(Calendar, LeapYearsFollowTheGregorianRule) {
  struct Case {
    uint16_t year;
    uint8_t leap;
  };
  constexpr Case kCases[] = {{2000, 1}, {1900, 0}, {2024, 1}, {2023, 0}, {2100, 0},
                             {2400, 1}, {1970, 0}, {1972, 1}, {1600, 1}, {0, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(applib_dt_is_leap_year(c.year), c.leap);
  }
}

// Months count from 1, while the table of days starts at index 0. Months outside 1 to 12 give 0
// days instead of reading beyond the table, so a caller has to treat 0 as an invalid month.
TEST(Calendar, LastDayOfMonth) {
  struct Case {
    uint8_t month;
    uint16_t year;
    uint8_t days;
  };
  constexpr Case kCases[] = {{2, 2024, 29},  {2, 2023, 28},  {2, 1900, 28}, {2, 2000, 29},
                             {12, 2023, 31}, {12, 2024, 31}, {1, 2023, 31}, {4, 2024, 30},
                             {9, 1999, 30},  {0, 2024, 0},   {13, 2024, 0}, {255, 2024, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.year));
    EXPECT_EQ(applib_dt_last_day_of_mon(c.month, c.year), c.days);
  }
}

// A non-zero flag, whatever its sign, adds 3600 seconds before the split into fields, which can
// carry into the next year: 946684799 is the last second of 1999 and becomes 00:59:59 on 1 January
// 2000. The addition is done in 32 bits, so 4294967295 + 3600 wraps to 3599 and lands in 1970.
TEST(Calendar, SecondsToDateAtKnownMoments) {
  struct Case {
    uint32_t seconds;
    int32_t dst;
    applib_dt_time_rec expected;
  };
  constexpr Case kCases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0}},
      {0, 1, {1970, 1, 1, 1, 0, 0}},
      {0, -5, {1970, 1, 1, 1, 0, 0}},  // any non-zero flag
      {951782400, 0, {2000, 2, 29, 0, 0, 0}},
      {951868800, 0, {2000, 3, 1, 0, 0, 0}},
      {946684799, 0, {1999, 12, 31, 23, 59, 59}},
      {946684799, 1, {2000, 1, 1, 0, 59, 59}},
      {1706733000, 0, {2024, 1, 31, 20, 30, 0}},
      {1735689599, 0, {2024, 12, 31, 23, 59, 59}},
      {4294967295u, 0, {2106, 2, 7, 6, 28, 15}},
      {4294967295u, 1, {1970, 1, 1, 0, 59, 59}},  // the sum wraps at 32 bits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " dst " + std::to_string(c.dst));
    applib_dt_time_rec out;
    // Filled with a pattern so that a field the function forgets to set can't pass as a zero.
    std::memset(&out, 0xAA, sizeof out);
    EXPECT_EQ(applib_dt_utc_sec_2_mytime(c.seconds, &out, c.dst), 1);
    EXPECT_EQ(out.year, c.expected.year);
    EXPECT_EQ(out.month, c.expected.month);
    EXPECT_EQ(out.day, c.expected.day);
    EXPECT_EQ(out.hour, c.expected.hour);
    EXPECT_EQ(out.minute, c.expected.minute);
    EXPECT_EQ(out.second, c.expected.second);
    // Nothing after the six fields is written.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out)[7], 0xAA);
  }
}

// The reference is <chrono>'s civil calendar, not gmtime_r: a 32-bit time_t (the target's) holds
// only the first half of the unsigned 32-bit range, and a wrapped value would give 1901.
TEST(Calendar, SecondsToDateAgreesWithTheStandardCalendarOverTheWholeRange) {
  // Every day boundary of the leap-year cycle and a sweep over the 32-bit range, with its ends.
  std::vector<uint64_t> moments;
  // The loop covers 1524 days, a little more than the 1461 of one four-year cycle, so it takes in
  // 29 February 1972. Each day adds its first and last second, where an error of one second would
  // change the date.
  for (uint64_t day = 0; day < 4 * 366 + 60; ++day) {
    moments.push_back(day * 86400);
    moments.push_back(day * 86400 + 86399);
  }
  // The counter is 64 bits wide because a 32-bit one could never exceed UINT32_MAX and the loop
  // wouldn't end. The step is about 114 days and not a whole number of them, so the time of day
  // varies as well.
  for (uint64_t s = 0; s <= UINT32_MAX; s += 9876543) moments.push_back(s);
  for (uint64_t s : {uint64_t{INT32_MAX}, uint64_t{INT32_MAX} + 1, uint64_t{UINT32_MAX}}) {
    moments.push_back(s);
  }
  for (uint64_t s : moments) {
    const auto seconds = static_cast<uint32_t>(s);
    applib_dt_time_rec out{};
    ASSERT_EQ(applib_dt_utc_sec_2_mytime(seconds, &out, 0), 1);
    using namespace std::chrono;
    // The 64-bit value goes in here, not the 32-bit copy. Rounding down to days gives the date,
    // and what is left over is the second of the day.
    const sys_seconds moment{std::chrono::seconds{s}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const auto second_of_day = static_cast<uint32_t>((moment - day).count());
    // ASSERT stops at the first wrong moment, so one error doesn't produce thousands of failures.
    ASSERT_EQ(out.year, static_cast<int>(date.year())) << seconds;
    ASSERT_EQ(out.month, static_cast<unsigned>(date.month())) << seconds;
    ASSERT_EQ(out.day, static_cast<unsigned>(date.day())) << seconds;
    ASSERT_EQ(out.hour, second_of_day / 3600) << seconds;
    ASSERT_EQ(out.minute, second_of_day % 3600 / 60) << seconds;
    ASSERT_EQ(out.second, second_of_day % 60) << seconds;
  }
  // The last second of the range: 2106-02-07 06:28:15.
  applib_dt_time_rec last{};
  ASSERT_EQ(applib_dt_utc_sec_2_mytime(UINT32_MAX, &last, 0), 1);
  EXPECT_EQ(last.year, 2106);
  EXPECT_EQ(last.month, 2);
  EXPECT_EQ(last.day, 7);
  EXPECT_EQ(last.hour, 6);
  EXPECT_EQ(last.minute, 28);
  EXPECT_EQ(last.second, 15);
}

TEST(Calendar, NullRecordIsRefused) { EXPECT_EQ(applib_dt_utc_sec_2_mytime(0, nullptr, 0), 0); }

// The result is ticks * 1000 / rate, rounded down and cut to 32 bits. Multiplying first matters: 1
// tick at a rate of 3 gives 333, while dividing first would give 0. 429496730 ticks at 100 make
// 4294967300 ms, which is 4 more than 2^32 and so returns 4. A rate of zero or below returns 0,
// which avoids the division; sysconf reports failure as -1.
TEST(Clock, TicksToMilliseconds) {
  struct Case {
    uint64_t ticks;
    long rate;
    uint32_t ms;
  };
  constexpr Case kCases[] = {
      {0, 100, 0},
      {1, 100, 10},
      {123, 100, 1230},
      {7, 1000, 7},
      {1, 3, 333},
      {10000000, 100, 100000000},         // the product needs more than 32 bits
      {429496730, 100, 4},                // the result wraps at 2^32
      {5000000000ull, 100, 2755359744u},  // a 64-bit tick count
      {123, 0, 0},
      {123, -1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ticks) + " at " + std::to_string(c.rate));
    EXPECT_EQ(tessra::qel::ticks_to_milliseconds(c.ticks, c.rate), c.ms);
  }
}

// The product keeps its low 32 bits. At a rate of 100, INT32_MAX seconds come out as -100 and
// INT32_MIN as 0, so large inputs give wrong tick counts without an error. The expected value is
// computed in 64 bits and cut through an unsigned type, because overflow in signed arithmetic
// would be undefined.
TEST(Clock, SecondsToTicksUsesTheClockTickRate) {
  const long rate = sysconf(_SC_CLK_TCK);
  ASSERT_GT(rate, 0);
  for (int32_t seconds : {0, 1, 10, -2, 86400, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(kal_secs_to_ticks(seconds),
              static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(seconds) * rate)));
  }
  EXPECT_EQ(kal_secs_to_ticks(1), rate);
}

TEST(Clock, MillisecondsAdvanceAtAboutAThousandPerSecond) {
  const uint32_t start = _kal_get_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  LogCapture log;
  uint32_t later = 0;
  kal_get_time(&later);
  // Unsigned subtraction gives the right distance even if the 32-bit millisecond count wraps
  // between the two readings.
  const uint32_t elapsed = later - start;
  // The bounds are loose on purpose: a coarse clock may show slightly less than the 300 ms slept,
  // and a busy machine may sleep much longer.
  EXPECT_GE(elapsed, 280u);
  EXPECT_LE(elapsed, 2000u);
  // The message prints the value as signed, so the expected text uses the same cast. Counts from
  // 2^31 up appear as negative numbers.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "QelAgps",
                                   "kal_get_time: " + std::to_string(static_cast<int>(later))}}));
  kal_get_time(nullptr);  // only logs
}

// Eight hours are added, which can change the date: kMoment is still 31 January in UTC and already
// 1 February here. The compact stamp always has 15 characters. The text form doesn't pad the hour,
// so its length is 25 or 26 and has to be taken from the return value. INT32_MAX - 8 * 3600 + 1 is
// the smallest moment whose shifted value no longer fits in a signed 32-bit number.
TEST(DateStamps, FormatTheGmtPlus8Time) {
  struct Case {
    std::time_t t;
    std::string stamp;
    std::string text;
  };
  const Case kCases[] = {
      {kMoment, "20240201_043000", "2024/02/01 4:30:00 (GMT+8)"},
      {0, "19700101_080000", "1970/01/01 8:00:00 (GMT+8)"},
      {951753599, "20000228_235959", "2000/02/28 23:59:59 (GMT+8)"},
      {1704038405, "20240101_000005", "2024/01/01 0:00:05 (GMT+8)"},
      // The ends of a 32-bit time_t: their GMT+8 times lie outside it.
      {INT32_MAX, "20380119_111407", "2038/01/19 11:14:07 (GMT+8)"},
      {INT32_MAX - 8 * 3600 + 1, "20380119_031408", "2038/01/19 3:14:08 (GMT+8)"},
      {INT32_MIN, "19011214_044552", "1901/12/14 4:45:52 (GMT+8)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    char buffer[64];
    EXPECT_EQ(tessra::qel::format_date_time(c.t, buffer, sizeof buffer), 15);
    EXPECT_EQ(std::string(buffer), c.stamp);
    EXPECT_EQ(tessra::qel::format_date_time_str(c.t, buffer, sizeof buffer),
              static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(buffer), c.text);
  }
}

// As with snprintf, the return value is the full length even when the text is cut: with a size of
// 8, seven characters and a terminator are stored and 15 is returned. A caller detects a cut by a
// result that is not below the size it gave. With a null buffer only the length is computed.
TEST(DateStamps, ShortBufferIsCutAndTerminated) {
  char buffer[16];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(tessra::qel::format_date_time(kMoment, buffer, 8), 15);
  EXPECT_EQ(std::string(buffer), "2024020");
  EXPECT_EQ(buffer[8], 'z');
  EXPECT_EQ(tessra::qel::format_date_time_str(kMoment, nullptr, 0), 26);
  EXPECT_EQ(tessra::qel::format_date_time(kMoment, nullptr, 64), 15);  // no buffer: length only
}

// The record uses the UTC time, so kMoment stays on 31 January, unlike in the stamps above. Months
// count from 1 and weekdays from Sunday as 1, which makes that Wednesday 4. The year is stored as
// an offset from 1900, so 2024 is 124 and 1901 is 1. The log line shows the full year and pads
// none of its numbers.
TEST(Rtc, ReadsTheUtcTimeAndLogsIt) {
  struct Case {
    std::time_t t;
    rtc_time_rec expected;
    std::string line;
  };
  const Case kCases[] = {
      {kMoment, {0, 30, 20, 31, 1, 4, 124}, "RTC_GetTime: 2024/1/31 20:30:0"},
      {1707004800, {0, 0, 0, 4, 2, 1, 124}, "RTC_GetTime: 2024/2/4 0:0:0"},  // a Sunday
      {1735689599, {59, 59, 23, 31, 12, 3, 124}, "RTC_GetTime: 2024/12/31 23:59:59"},
      {INT32_MAX, {7, 14, 3, 19, 1, 3, 138}, "RTC_GetTime: 2038/1/19 3:14:7"},      // a Tuesday
      {INT32_MIN, {52, 45, 20, 13, 12, 6, 1}, "RTC_GetTime: 1901/12/13 20:45:52"},  // a Friday
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    LogCapture log;
    rtc_time_rec out;
    std::memset(&out, 0xEE, sizeof out);
    tessra::qel::read_rtc(c.t, &out);
    // The fill above makes an unset field differ from the expected bytes.
    EXPECT_EQ(std::memcmp(&out, &c.expected, sizeof out), 0);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "QelAgps", c.line}}));
  }
}

// The "now" functions, checked against the window of time() around each call.
TEST(Now, EntryPointsReadTheCurrentTime) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    char stamp[32];
    char text[64];
    const int stamp_length = kal_get_date_time(stamp, sizeof stamp);
    const int text_length = kal_get_date_time_str(text, sizeof text);
    rtc_time_rec rtc{};
    RTC_GetTime(&rtc);
    const int32_t now = app_getcurrtime();
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;  // a second boundary fell in between: try again

    char expected[64];
    EXPECT_EQ(tessra::qel::format_date_time(before, expected, sizeof expected), stamp_length);
    EXPECT_STREQ(stamp, expected);
    EXPECT_EQ(stamp_length, 15);
    EXPECT_EQ(tessra::qel::format_date_time_str(before, expected, sizeof expected), text_length);
    EXPECT_STREQ(text, expected);
    rtc_time_rec expected_rtc{};
    tessra::qel::read_rtc(before, &expected_rtc);
    EXPECT_EQ(std::memcmp(&rtc, &expected_rtc, sizeof rtc), 0);
    EXPECT_EQ(now, static_cast<int32_t>(before));
    return;
  }
  FAIL() << "no call sequence fitted within one second";
}

TEST(Now, RtcWithoutARecordOnlyLogs) {
  LogCapture log;
  RTC_GetTime(nullptr);
  const auto texts = log.texts("QelAgps");
  // Without a record the call still writes its single log line. The time in it isn't known in
  // advance, so only the fixed start of the text is compared.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("RTC_GetTime: ")) << texts[0];
}

}  // namespace
