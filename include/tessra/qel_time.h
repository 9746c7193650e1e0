/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Time and calendar of the platform service layer.
 *
 * Calendar values are UTC, except the two formatted stamps of kal_get_date_time and
 * kal_get_date_time_str, which give the time of the zone eight hours ahead of UTC (GMT+8).
 */
#ifndef QEL_TIME_H
#define QEL_TIME_H

#include <stddef.h>
#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* A broken-down date, written by applib_dt_utc_sec_2_mytime. */
typedef struct {
  uint16_t year;  /* full year, from 1970 */
  uint8_t month;  /* 1 to 12 */
  uint8_t day;    /* day of the month, from 1 */
  uint8_t hour;   /* 0 to 23 */
  uint8_t minute; /* 0 to 59 */
  uint8_t second; /* 0 to 59 */
} applib_dt_time_rec;

/* A real-time-clock reading in UTC, written by RTC_GetTime. */
typedef struct {
  uint8_t second;           /* 0 to 60 */
  uint8_t minute;           /* 0 to 59 */
  uint8_t hour;             /* 0 to 23 */
  uint8_t day;              /* day of the month, from 1 */
  uint8_t month;            /* 1 to 12 */
  uint8_t weekday;          /* 1 to 7, Sunday is 1 */
  uint8_t years_since_1900; /* calendar year minus 1900 */
} rtc_time_rec;

/* g_dt_day_per_mon: the days of each month of a common year, January first. */
TESSRA_API extern const uint8_t g_dt_day_per_mon[12];

/* applib_dt_is_leap_year returns 1 when `year` is a Gregorian leap year, else 0. */
TESSRA_API uint8_t applib_dt_is_leap_year(uint16_t year);

/* applib_dt_last_day_of_mon returns the number of days of `month` (1 to 12) of `year`, or 0 for a
 * month outside 1 to 12. */
TESSRA_API uint8_t applib_dt_last_day_of_mon(uint8_t month, uint16_t year);

/* applib_dt_utc_sec_2_mytime writes the UTC date of `utc_seconds` (seconds since 1970-01-01, plus
 * one hour when `daylight_saving` is non-zero, the sum wrapping at 32 bits) into the caller's
 * record and returns 1; returns 0 and writes nothing when `result` is null. */
TESSRA_API uint8_t applib_dt_utc_sec_2_mytime(uint32_t utc_seconds, applib_dt_time_rec* result,
                                              int32_t daylight_saving);

/* _kal_get_time returns the milliseconds of the elapsed-time tick counter (times), wrapping at 32
 * bits; 0 when the tick rate is unknown. */
TESSRA_API uint32_t _kal_get_time(void);

/* kal_get_time stores _kal_get_time() through `out` (when not null) and logs the value. */
TESSRA_API void kal_get_time(uint32_t* out);

/* kal_secs_to_ticks returns `seconds` in clock ticks of sysconf(_SC_CLK_TCK), wrapping at 32 bits.
 */
TESSRA_API int32_t kal_secs_to_ticks(int32_t seconds);

/* kal_get_date_time writes the GMT+8 time now as "YYYYMMDD_hhmmss" into the caller's buffer of
 * `size` bytes (cut and terminated as snprintf does) and returns snprintf's result. A null
 * buffer counts as size 0. */
TESSRA_API int kal_get_date_time(char* buffer, size_t size);

/* kal_get_date_time_str writes the GMT+8 time now as "YYYY/MM/DD h:mm:ss (GMT+8)" (the hour not
 * zero-padded) into the caller's buffer of `size` bytes and returns snprintf's result, as
 * kal_get_date_time does. */
TESSRA_API int kal_get_date_time_str(char* buffer, size_t size);

/* RTC_GetTime stores the UTC time now into the caller's record (when not null) and logs it. */
TESSRA_API void RTC_GetTime(rtc_time_rec* out);

/* app_getcurrtime returns the seconds since 1970-01-01 00:00 UTC, as 32 bits. */
TESSRA_API int32_t app_getcurrtime(void);

TESSRA_END_DECLS

#endif /* QEL_TIME_H */
