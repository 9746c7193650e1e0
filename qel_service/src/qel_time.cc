// SPDX-License-Identifier: Apache-2.0
// Time and calendar on time, times and sysconf; dates are broken down with the proleptic
// Gregorian calendar of <chrono> (what gmtime_r gives, without time_t's 32-bit range).

#include <sys/times.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "qel_debug.h"
#include "qel_internal.h"
#include "qel_time.h"

// The records are all bytes and 16-bit fields: the same layout on every target.
static_assert(sizeof(applib_dt_time_rec) == 8);
static_assert(offsetof(applib_dt_time_rec, month) == 2);
static_assert(offsetof(applib_dt_time_rec, second) == 6);
static_assert(sizeof(rtc_time_rec) == 7);
static_assert(offsetof(rtc_time_rec, years_since_1900) == 6);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(applib_dt_time_rec) == 8 && alignof(applib_dt_time_rec) == 2);
static_assert(sizeof(rtc_time_rec) == 7 && alignof(rtc_time_rec) == 1);
#endif

namespace tessra::qel {
namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr int64_t kGmtPlus8 = 8 * 3600;

// The first and the last second of the years 1 to 9999, the years a stamp can show.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;

// utc_time returns the broken-down UTC time of `t` (seconds since 1970, in 64 bits); all fields
// zero outside the years 1 to 9999. It does not go through time_t: on the 32-bit target, a
// time_t cannot hold the GMT+8 time of the platform's last eight hours before 2038, and gmtime_r
// of a wrapped value would silently give a date of 1901.
std::tm utc_time(int64_t t) {
  std::tm broken{};
  if (t < kFirstSecond || t > kLastSecond) return broken;
  using namespace std::chrono;
  const sys_seconds moment{seconds{t}};
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const int64_t second_of_day = (moment - day).count();
  broken.tm_year = static_cast<int>(date.year()) - 1900;
  broken.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  broken.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  broken.tm_hour = static_cast<int>(second_of_day / 3600);
  broken.tm_min = static_cast<int>(second_of_day % 3600 / 60);
  broken.tm_sec = static_cast<int>(second_of_day % 60);
  broken.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  return broken;
}

}  // namespace

uint32_t ticks_to_milliseconds(uint64_t ticks, long rate) {
  if (rate <= 0) return 0;
  return static_cast<uint32_t>(ticks * 1000u / static_cast<uint64_t>(rate));
}

int format_date_time(std::time_t now, char* buffer, std::size_t size) {
  if (buffer == nullptr) size = 0;  // nothing to write into: only the length
  const std::tm t = utc_time(static_cast<int64_t>(now) + kGmtPlus8);
  return std::snprintf(buffer, size, "%d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int format_date_time_str(std::time_t now, char* buffer, std::size_t size) {
  if (buffer == nullptr) size = 0;
  const std::tm t = utc_time(static_cast<int64_t>(now) + kGmtPlus8);
  return std::snprintf(buffer, size, "%d/%02d/%02d %d:%02d:%02d (GMT+8)", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void read_rtc(std::time_t now, rtc_time_rec* out) {
  const std::tm t = utc_time(static_cast<int64_t>(now));
  rtc_time_rec rtc;
  rtc.second = static_cast<uint8_t>(t.tm_sec);
  rtc.minute = static_cast<uint8_t>(t.tm_min);
  rtc.hour = static_cast<uint8_t>(t.tm_hour);
  rtc.day = static_cast<uint8_t>(t.tm_mday);
  rtc.month = static_cast<uint8_t>(t.tm_mon + 1);
  rtc.weekday = static_cast<uint8_t>(t.tm_wday + 1);
  rtc.years_since_1900 = static_cast<uint8_t>(t.tm_year);
  if (out != nullptr) *out = rtc;
  qel_agps_debug_printf(QEL_DBG_DEBUG, "RTC_GetTime: %d/%d/%d %d:%d:%d",
                        rtc.years_since_1900 + 1900, rtc.month, rtc.day, rtc.hour, rtc.minute,
                        rtc.second);
}

uint8_t utc_seconds_to_time(uint32_t utc_seconds, applib_dt_time_rec* result,
                            int32_t daylight_saving) {
  uint32_t seconds = utc_seconds;
  if (daylight_saving != 0) seconds += 3600;  // unsigned: wraps at 2^32
  uint32_t days = seconds / kSecondsPerDay;
  const uint32_t rest = seconds % kSecondsPerDay;
  result->hour = static_cast<uint8_t>(rest / 3600);
  result->minute = static_cast<uint8_t>(rest % 3600 / 60);
  result->second = static_cast<uint8_t>(rest % 3600 % 60);

  uint16_t year = 1970;
  for (uint32_t length = 365u + ::applib_dt_is_leap_year(year); days > 0 && days >= length;
       length = 365u + ::applib_dt_is_leap_year(year)) {
    days -= length;
    ++year;
  }
  result->year = year;

  uint8_t month = 1;
  while (month < 12 && days >= ::applib_dt_last_day_of_mon(month, year)) {
    days -= ::applib_dt_last_day_of_mon(month, year);
    ++month;
  }
  result->month = month;
  result->day = static_cast<uint8_t>(days + 1);
  return 1;
}

}  // namespace tessra::qel

using namespace tessra::qel;

extern "C" {

const uint8_t g_dt_day_per_mon[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

uint8_t applib_dt_is_leap_year(uint16_t year) {
  if (year % 400 == 0) return 1;
  if (year % 100 == 0) return 0;
  return year % 4 == 0 ? 1 : 0;
}

uint8_t applib_dt_last_day_of_mon(uint8_t month, uint16_t year) {
  if (month < 1 || month > 12) return 0;
  if (month == 2) return static_cast<uint8_t>(28 + applib_dt_is_leap_year(year));
  return g_dt_day_per_mon[month - 1];
}

uint8_t applib_dt_utc_sec_2_mytime(uint32_t utc_seconds, applib_dt_time_rec* result,
                                   int32_t daylight_saving) {
  if (result == nullptr) return 0;
  return tessra::qel::utc_seconds_to_time(utc_seconds, result, daylight_saving);
}

uint32_t _kal_get_time(void) {
  struct tms process_times;
  // times() counts from a fixed point in the past; on a 32-bit clock_t the count wraps, so it is
  // taken as unsigned.
  const clock_t ticks = ::times(&process_times);
  return ticks_to_milliseconds(static_cast<unsigned long>(ticks), ::sysconf(_SC_CLK_TCK));
}

void kal_get_time(uint32_t* out) {
  const uint32_t now = _kal_get_time();
  if (out != nullptr) *out = now;
  qel_agps_debug_printf(QEL_DBG_DEBUG, "kal_get_time: %d", static_cast<int>(now));
}

int32_t kal_secs_to_ticks(int32_t seconds) {
  return static_cast<int32_t>(static_cast<int64_t>(seconds) * ::sysconf(_SC_CLK_TCK));
}

int kal_get_date_time(char* buffer, size_t size) {
  return format_date_time(std::time(nullptr), buffer, size);
}

int kal_get_date_time_str(char* buffer, size_t size) {
  return format_date_time_str(std::time(nullptr), buffer, size);
}

void RTC_GetTime(rtc_time_rec* out) { read_rtc(std::time(nullptr), out); }

int32_t app_getcurrtime(void) { return static_cast<int32_t>(std::time(nullptr)); }

}  // extern "C"
