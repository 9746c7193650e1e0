/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The file-system shim, the time and calendar functions and the text functions, used from C
 * through the public headers only. Every check prints one line; any failure makes the exit status
 * non-zero. Log lines are recorded with liblog's own logger hook. Files are made only inside a
 * temporary directory that the program removes.
 */
#define _XOPEN_SOURCE 700
/* 64-bit directory offsets, inode numbers and sizes on the 32-bit target too: without them
 * readdir, stat and nftw fail with EOVERFLOW where a file system hands out values above 32 bits. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <android/log.h>
#include <errno.h>
#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "qel_fs.h"
#include "qel_text.h"
#include "qel_time.h"

#define C_TEST_LOG_LINES
/* Defined ahead of the include below, because a header sees only the macros set before it. */
#define MAX_TEXT 1100
#include "c_test_support.h"

/* ---- recorded log lines ---- */

static void clear_log(void) { g_line_count = 0; }

/* logged is 1 when a "QelAgps" line has exactly this priority and text. */
static int logged(int priority, const char* text) {
  /* The search covers every line recorded since the last clear_log and ignores order and extra
     lines. Callers therefore clear the record just before the call under test, or an older
     identical line would satisfy the check. */
  int i;
  for (i = 0; i < g_line_count; ++i) {
    if (g_lines[i].priority == priority && strcmp(g_lines[i].tag, "QelAgps") == 0 &&
        strcmp(g_lines[i].text, text) == 0) {
      return 1;
    }
  }
  return 0;
}

/* logged_prefix is 1 when a "QelAgps" line has this priority and starts with `prefix`. */
static int logged_prefix(int priority, const char* prefix) {
  /* Used where a line ends in a value that differs from run to run, such as the stream address
     after "opendir fd(0x", so only the fixed start can be compared. */
  int i;
  for (i = 0; i < g_line_count; ++i) {
    if (g_lines[i].priority == priority && strcmp(g_lines[i].tag, "QelAgps") == 0 &&
        strncmp(g_lines[i].text, prefix, strlen(prefix)) == 0) {
      return 1;
    }
  }
  return 0;
}

/* A failed check is printed and counted but does not stop the program. Later checks still run, and
   main turns g_failures into the exit status. */
static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++g_failures;
}

/* ---- files ---- */

static char g_root[256];

/* Needs g_root, which main fills through mkdtemp before the first test. The tests reuse one path
   buffer, so each call replaces the path the checks before it used. */
static const char* in_root(char* buffer, size_t size, const char* name) {
  snprintf(buffer, size, "%s/%s", g_root, name);
  return buffer;
}

/* Callback for the nftw call in main. remove() takes both files and empty directories, so one call
   serves every entry, and a non-zero result ends the walk early. */
static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)type;
  (void)ftw;
  return remove(path);
}

/* Any stat failure counts as "not there", not just a missing entry. */
static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Masking with 07777 drops the file type bits and keeps the permission bits. The failure value
   (mode_t)-1 has bits outside that mask, so it can never equal an expected mode such as 0660. */
static mode_t mode_of(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return (mode_t)-1;
  return st.st_mode & 07777;
}

/* A failed open is not reported here. It shows up in the caller, whose check that the file still
   exists then fails. */
static void write_file(const char* path, const char* content) {
  FILE* out = fopen(path, "wb");
  if (out == NULL) return;
  fputs(content, out);
  fclose(out);
}

/* The steps build on each other: made.bin is created, emptied, filled with ten bytes and then read
   back through a read-only handle. Moving a block changes the sizes and positions that the later
   checks expect. */
static void test_files(void) {
  char path[512];
  char line[700];
  char buffer[64];
  int32_t fd;
  int32_t count;
  int32_t size;
  /* The mode checks need the permissions exactly as requested. Under a mask of 022, 0660 would
     come out as 0640 and 0770 as 0750. The mask belongs to the whole process, so the old one is
     kept and put back at the end. */
  mode_t saved_mask = umask(0);

  /* A missing file opened read-only: -1, one error line naming the path, nothing created. */
  in_root(path, sizeof path, "missing.pem");
  clear_log();
  fd = FS_Open(path, FS_FLAG_READ_ONLY);
  check(fd == -1, "FS_Open of a missing file read-only gives -1");
  snprintf(line, sizeof line, "FS_Open[FILE]: %s flg(0x100)", path);
  check(logged(ANDROID_LOG_DEBUG, line), "  and logs the open with its flags");
  /* Error 2 is ENOENT. */
  snprintf(line, sizeof line, "  -> file[%s] open err(2)", path);
  check(logged(ANDROID_LOG_ERROR, line), "  and logs one error line naming the path");
  check(!exists(path), "  and creates no file");

  /* Create: an empty file, mode 0660; an existing file is emptied. */
  in_root(path, sizeof path, "made.bin");
  fd = FS_Open(path, FS_FLAG_CREATE);
  check(fd >= 0, "FS_Open with FS_FLAG_CREATE creates a missing file");
  check(mode_of(path) == 0660, "  with permissions 0660 (umask 0)");
  FS_Write(fd, "hello world", 11, &count);
  check(count == 11, "FS_Write stores the count written");
  FS_Close(fd);
  /* The file holds 11 bytes at this point, so a size of 0 proves that opening with FS_FLAG_CREATE
     truncates it. The added FS_FLAG_READ_ONLY must not win: the write below has to succeed on this
     same handle. */
  fd = FS_Open(path, FS_FLAG_CREATE | FS_FLAG_READ_ONLY);
  FS_GetFileSize(fd, &size);
  check(size == 0, "FS_FLAG_CREATE empties an existing file");
  clear_log();
  /* These ten bytes are the content that the size and position checks further down rely on. */
  FS_Write(fd, "abcdefghij", 10, &count);
  check(count == 10 && logged(ANDROID_LOG_DEBUG, "FS_Write: len(10)"),
        "FS_FLAG_CREATE with FS_FLAG_READ_ONLY opens read-write");
  FS_Close(fd);

  /* Read-only: writes fail with a logged errno. */
  fd = FS_Open(path, FS_FLAG_READ_ONLY);
  clear_log();
  /* Error 9 is EBADF, which write gives for a descriptor not open for writing. The failure reaches
     the caller through the stored count of -1. */
  FS_Write(fd, "x", 1, &count);
  check(count == -1 && logged(ANDROID_LOG_ERROR, "write err: 9"),
        "FS_Write on a read-only file stores -1 and logs the errno");

  /* Size in the middle keeps the position; reads at the end store 0. */
  FS_Read(fd, buffer, 4, &count);
  clear_log();
  FS_GetFileSize(fd, &size);
  snprintf(line, sizeof line, " ->  FS_GetFileSize(): fd(%d) sz(10)", fd);
  check(size == 10 && logged(ANDROID_LOG_DEBUG, line),
        "FS_GetFileSize in the middle gives the full size");
  /* Wipes the "abcd" left by the first read, so the comparison below can only succeed on bytes the
     next read delivers. */
  memset(buffer, 0, sizeof buffer);
  FS_Read(fd, buffer, sizeof buffer, &count);
  /* Four of the ten bytes were consumed before the size call. A read of up to 64 must therefore
     give the remaining six, "efghij"; a size call that left the position at the start or the end
     would give 10 or 0. */
  check(count == 6 && memcmp(buffer, "efghij", 6) == 0, "  and leaves the position where it was");
  clear_log();
  check(FS_Read(fd, buffer, sizeof buffer, &count) == FS_NO_ERROR && count == 0,
        "FS_Read at the end of the file stores 0 and returns 0");
  /* pRead is the address of count, not its value. The cast to unsigned keeps the low 32 bits, so
     on a 64-bit target an address 0x7ffd12345678 is expected as 0x12345678. */
  snprintf(line, sizeof line, " -> FS_Read(): fd(%d) Length(64), pRead(0x%x), nRead(0)", fd,
           (unsigned)(uintptr_t)&count);
  check(logged(ANDROID_LOG_DEBUG, line), "  and logs the handle, length, pointer and count");
  clear_log();
  FS_Close(fd);
  snprintf(line, sizeof line, "FS_Close(%d)", fd);
  check(logged(ANDROID_LOG_DEBUG, line), "FS_Close logs the handle");
  /* The return value stays FS_NO_ERROR even though the read fails, so a caller can detect the
     failure only through the count. No file is opened between the close and this read, which keeps
     the descriptor number from being reused. */
  check(FS_Read(fd, buffer, 4, &count) == FS_NO_ERROR && count == -1,
        "FS_Read on a closed handle stores -1 and returns 0");

  /* Directories. */
  in_root(path, sizeof path, "certs");
  clear_log();
  /* Directories report failure as 0, while the missing file above gave -1. Callers have to know
     which kind of open they asked for before they test the handle. */
  fd = FS_Open(path, FS_FLAG_DIRECTORY);
  check(fd == 0 && !exists(path), "FS_Open of a missing directory alone gives 0, makes nothing");
  snprintf(line, sizeof line, "FS_Open[DIR]: %s flg(0x800)", path);
  check(logged(ANDROID_LOG_WARN, line) && logged(ANDROID_LOG_DEBUG, "    -> opendir err(2)"),
        "  and logs the open and the errno");
  clear_log();
  /* Success is tested as "not 0" and not by sign, since 0 is the failure value for a directory
     open. */
  fd = FS_Open(path, FS_FLAG_DIRECTORY | FS_FLAG_CREATE);
  check(fd != 0 && mode_of(path) == 0770,
        "FS_Open with FS_FLAG_DIRECTORY | FS_FLAG_CREATE makes the directory (0770) and opens it");
  snprintf(line, sizeof line, "FS_CreateDir: %s", path);
  /* The stream address cannot be predicted, so the second line is matched by its start only. */
  check(
      logged(ANDROID_LOG_WARN, line) && logged_prefix(ANDROID_LOG_DEBUG, "      -> opendir fd(0x"),
      "  and logs the creation and the stream");
  /* The same FS_Close takes both file and directory handles. */
  check(FS_Close(fd) == FS_NO_ERROR, "FS_Close releases the directory handle");
  clear_log();
  check(FS_CreateDir(path) == FS_NO_ERROR &&
            logged(ANDROID_LOG_WARN, "EEXIST --> dir already exists"),
        "FS_CreateDir on an existing directory returns 0 and says so");
  in_root(path, sizeof path, "no/parent");
  clear_log();
  /* The parent "no" does not exist, so mkdir fails with ENOENT (2). The result is FS_NO_ERROR all
     the same, which leaves the log line and the absent path as the only evidence of the failure. */
  check(FS_CreateDir(path) == FS_NO_ERROR && logged(ANDROID_LOG_ERROR, "mkdir err: 2") &&
            !exists(path),
        "FS_CreateDir without the parent returns 0 and logs the errno");

  /* Operations without effect. */
  in_root(path, sizeof path, "keep.pem");
  write_file(path, "keep");
  clear_log();
  /* Success is returned although nothing is removed, so a caller cannot take FS_NO_ERROR as proof
     that the file is gone. */
  check(FS_Delete(path) == FS_NO_ERROR && FS_XDelete(path) == FS_NO_ERROR && exists(path),
        "FS_Delete and FS_XDelete return 0 and the file is still there");
  /* The line count covers both calls; the text is compared for FS_Delete. */
  check(
      g_line_count == 2 && logged(ANDROID_LOG_WARN, "empty FS_Delete(): always return FS_NO_ERROR"),
      "  each logging one warning");
  clear_log();
  in_root(path, sizeof path, "nothing-here");
  check(FS_GetAttributes(path) == FS_NO_ERROR &&
            logged(ANDROID_LOG_WARN, "empty FS_GetAttributes(): always return FS_NO_ERROR"),
        "FS_GetAttributes never reports a missing path");
  clear_log();
  check(FS_SetCurrentDir(path) == FS_NO_ERROR && logged(ANDROID_LOG_WARN, "FS_SetCurrentDir"),
        "FS_SetCurrentDir does nothing but log");

  umask(saved_mask);
}

/* ---- time ---- */

static void sleep_ms(long ms) {
  /* The time is split because tv_nsec must stay below one second: 250 ms becomes 0 s and 250000000
     ns. nanosleep writes the unslept rest back into the same struct, so after a signal the loop
     sleeps only what is left. */
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

/* Builds the expected strings without the process time zone, by adding eight hours and formatting
   the result as UTC. For t = 0 they are "19700101_080000" and "1970/01/01 8:00:00 (GMT+8)"; the
   hour is zero-padded in the first form only. */
static void gmt8_stamp(time_t t, char* stamp, size_t stamp_size, char* text, size_t text_size) {
  time_t shifted = t + 8 * 3600;
  struct tm tm;
  gmtime_r(&shifted, &tm);
  snprintf(stamp, stamp_size, "%d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  snprintf(text, text_size, "%d/%02d/%02d %d:%02d:%02d (GMT+8)", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static void test_calendar(void) {
  /* The rows cover the epoch, the epoch with the dst flag adding one hour, the leap day of a
     century year, the last second before 2000 and an ordinary evening time. */
  static const struct {
    uint32_t seconds;
    int32_t dst;
    uint16_t year;
    uint8_t month, day, hour, minute, second;
  } cases[] = {
      {0, 0, 1970, 1, 1, 0, 0, 0},
      {0, 1, 1970, 1, 1, 1, 0, 0},
      {951782400, 0, 2000, 2, 29, 0, 0, 0},
      {946684799, 0, 1999, 12, 31, 23, 59, 59},
      {1706733000, 0, 2024, 1, 31, 20, 30, 0},
  };
  size_t i;
  int all = 1;
  /* The fields take seven bytes, and the alignment of the u16 year rounds the size up to 8. The
     offsets show that no gap lies between the fields themselves. */
  check(sizeof(applib_dt_time_rec) == 8 && offsetof(applib_dt_time_rec, month) == 2 &&
            offsetof(applib_dt_time_rec, second) == 6,
        "applib_dt_time_rec: u16 year then five bytes");
  /* Seven one-byte fields need no padding, so the size equals the field count. */
  check(sizeof(rtc_time_rec) == 7 && offsetof(rtc_time_rec, weekday) == 5 &&
            offsetof(rtc_time_rec, years_since_1900) == 6,
        "rtc_time_rec: seven bytes");
  /* 1900 is divisible by 100 but not by 400 and so is a common year; 2000 is divisible by 400 and
     is a leap year. */
  check(applib_dt_is_leap_year(2000) == 1 && applib_dt_is_leap_year(1900) == 0 &&
            applib_dt_is_leap_year(2024) == 1 && applib_dt_is_leap_year(2023) == 0,
        "applib_dt_is_leap_year 2000, 1900, 2024, 2023");
  check(applib_dt_last_day_of_mon(2, 2024) == 29 && applib_dt_last_day_of_mon(2, 2023) == 28 &&
            applib_dt_last_day_of_mon(12, 2023) == 31 && applib_dt_last_day_of_mon(12, 2024) == 31,
        "applib_dt_last_day_of_mon of February and December");
  /* The table is indexed from 0, so index 10 is November. February stays at 28 here; the leap day
     comes from applib_dt_last_day_of_mon, which takes the month from 1 and also the year. */
  check(g_dt_day_per_mon[0] == 31 && g_dt_day_per_mon[1] == 28 && g_dt_day_per_mon[10] == 30 &&
            g_dt_day_per_mon[11] == 31,
        "g_dt_day_per_mon");
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    applib_dt_time_rec out;
    /* Zeroing gives every field a known value, so one that the conversion leaves unset shows up as
       a mismatch or prints as 0. */
    memset(&out, 0, sizeof out);
    /* The conversion reports success as 1. A wrong row prints its values and clears the shared
       flag, so the whole table yields a single check line. */
    if (applib_dt_utc_sec_2_mytime(cases[i].seconds, &out, cases[i].dst) != 1 ||
        out.year != cases[i].year || out.month != cases[i].month || out.day != cases[i].day ||
        out.hour != cases[i].hour || out.minute != cases[i].minute ||
        out.second != cases[i].second) {
      printf("  seconds %u dst %d: %u-%u-%u %u:%u:%u\n", (unsigned)cases[i].seconds,
             (int)cases[i].dst, out.year, out.month, out.day, out.hour, out.minute, out.second);
      all = 0;
    }
  }
  check(all, "applib_dt_utc_sec_2_mytime at 0 (with and without dst), 2000-02-29, 1999-12-31");
}

static void test_clock(void) {
  uint32_t start;
  uint32_t later = 0;
  char line[64];
  check(kal_secs_to_ticks(1) == (int32_t)sysconf(_SC_CLK_TCK),
        "kal_secs_to_ticks(1) is the clock tick rate");
  /* The start comes from the returning form and the end from the storing form, so the check also
     requires that both read the same clock. */
  start = _kal_get_time();
  sleep_ms(250);
  clear_log();
  kal_get_time(&later);
  /* The unsigned difference stays right when the counter wraps: from 0xFFFFFF9C to 150 it is still
     250. The lower bound allows for a coarse clock, the upper one for a busy machine. */
  check(later - start >= 230 && later - start <= 2000,
        "kal_get_time advances by about 1000 per second");
  /* The value is logged as a signed int, so a counter above 2147483647 is expected as a negative
     number. */
  snprintf(line, sizeof line, "kal_get_time: %d", (int)later);
  check(logged(ANDROID_LOG_DEBUG, line), "  and logs the value");
}

static void test_now(void) {
  int attempt;
  /* The readings can be compared only when they all fall in the same second. They are bracketed by
     two time() calls, and no check runs before that test, so a discarded attempt leaves no failure
     behind. */
  for (attempt = 0; attempt < 3; ++attempt) {
    char stamp[32], text[64], shortened[8], want_stamp[32], want_text[64], line[96];
    int stamp_length, text_length, short_length;
    rtc_time_rec rtc;
    int32_t now;
    struct tm tm;
    time_t before = time(NULL), after;
    stamp_length = kal_get_date_time(stamp, sizeof stamp);
    text_length = kal_get_date_time_str(text, sizeof text);
    short_length = kal_get_date_time(shortened, sizeof shortened);
    /* Cleared after the kal calls so that the record starts with the RTC_GetTime line. */
    clear_log();
    RTC_GetTime(&rtc);
    now = app_getcurrtime();
    after = time(NULL);
    if (before != after) continue; /* a second boundary fell in between: try again */

    gmt8_stamp(before, want_stamp, sizeof want_stamp, want_text, sizeof want_text);
    check(strcmp(stamp, want_stamp) == 0 && stamp_length == 15,
          "kal_get_date_time gives YYYYMMDD_hhmmss of GMT+8 and 15");
    check(strcmp(text, want_text) == 0 && text_length == (int)strlen(want_text),
          "kal_get_date_time_str gives the GMT+8 text");
    /* The result is the full length even when the buffer is too small, as with snprintf. On 31
       January 2024 the eight bytes would hold "2024013" and a NUL, and the return value would
       still be 15. */
    check(short_length == 15 && strlen(shortened) == 7 && strncmp(shortened, want_stamp, 7) == 0,
          "kal_get_date_time with 8 bytes stores 7 characters and a NUL and returns 15");
    gmtime_r(&before, &tm);
    /* This clock is UTC, unlike the two GMT+8 strings above. Weekday and month are one higher than
       in struct tm, while the year is stored as in tm_year, so 2024 is 124. */
    check(rtc.second == tm.tm_sec && rtc.minute == tm.tm_min && rtc.hour == tm.tm_hour &&
              rtc.day == tm.tm_mday && rtc.month == tm.tm_mon + 1 &&
              rtc.weekday == tm.tm_wday + 1 && rtc.years_since_1900 == tm.tm_year,
          "RTC_GetTime stores the UTC time, Sunday as 1");
    /* The logged year is the full one and no field is zero-padded. */
    snprintf(line, sizeof line, "RTC_GetTime: %d/%d/%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    check(logged(ANDROID_LOG_DEBUG, line), "  and logs it");
    check(now == (int32_t)before, "app_getcurrtime is time()");
    return;
  }
  /* Reached only when all three attempts crossed a second boundary. */
  check(0, "the time calls fitted within one second");
}

/* ---- text ---- */

static void test_text(void) {
  /* Ten 7-bit letters fill 70 bits, hence nine bytes, lowest bits first. The first byte is 'h'
     (0x68) with the lowest bit of 'e' (0x65) placed in bit 7, giving 0xE8; the second starts with
     the other six bits of 'e', giving 0x32. */
  static const uint8_t packed[9] = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
  static const uint8_t le[8] = {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
  static const uint8_t be[8] = {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00};
  static const uint8_t unmarked[6] = {0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
  /* One little-endian unit, 0x0141, whose high byte is not zero. */
  static const uint8_t high[6] = {0xFF, 0xFE, 0x41, 0x01, 0x00, 0x00};
  /* Has neither a byte order mark nor a terminator, so it suits only the function that takes a
     length. */
  static const uint8_t abc[6] = {0x41, 0x00, 0x42, 0x00, 0x43, 0x00};
  uint8_t out[32];
  uint8_t hello[16];
  uint8_t length;
  char dst[32];
  int offset;
  int all = 1;

  check(app_ucs2_strlen("/data/a.pem") == 11, "app_ucs2_strlen counts bytes");
  /* The 'z' fill marks untouched bytes. In this and the following checks, a 'z' just past the
     expected output proves that nothing more was written. */
  memset(dst, 'z', sizeof dst);
  check(app_ucs2_wcs_n_to_asc_str(dst, "ab", 4) == 0 && memcmp(dst, "ab\0\0z", 5) == 0,
        "app_ucs2_wcs_n_to_asc_str pads with NUL");
  clear_log();
  check(app_ucs2_wcs_to_asc_str(dst, "x") == 0 &&
            logged(ANDROID_LOG_WARN, "!!!! empty app_ucs2_wcs_to_asc_str()"),
        "app_ucs2_wcs_to_asc_str converts nothing and warns");

  memset(dst, 'z', sizeof dst);
  /* The return value counts bytes with the terminator: two letters and one NUL unit make 6. */
  check(app_asc_str_to_ucs2_str(dst, "AB") == 6 && memcmp(dst, "A\0B\0\0\0z", 7) == 0,
        "app_asc_str_to_ucs2_str of AB writes 41 00 42 00 00 00 and returns 6");
  check(app_asc_str_to_ucs2_str(dst, "") == 2 && dst[0] == 0 && dst[1] == 0,
        "app_asc_str_to_ucs2_str of an empty string writes 00 00 and returns 2");
  memset(dst, 'z', sizeof dst);
  /* Here n counts characters, so 2 gives four bytes. Without a terminator in the source range, the
     caller has to add one. */
  check(app_asc_str_n_to_ucs2_str(dst, "ABC", 2) == 4 && memcmp(dst, "A\0B\0z", 5) == 0,
        "app_asc_str_n_to_ucs2_str with n = 2 writes no terminator");
  memset(dst, 'z', sizeof dst);
  /* The NUL is converted like a character and ends the loop: one letter and one NUL unit make 4
     bytes, and the rest of the n = 5 range is not padded. */
  check(app_asc_str_n_to_ucs2_str(dst, "A", 5) == 4 && memcmp(dst, "A\0\0\0z", 5) == 0,
        "app_asc_str_n_to_ucs2_str stops after the NUL");
  /* The byte must be widened without its sign; a signed char would give E9 FF. The cast in the
     comparison is there for the same reason. */
  check(app_asc_str_to_ucs2_str(dst, "\xE9") == 4 && (uint8_t)dst[0] == 0xE9 && dst[1] == 0,
        "a byte 0xE9 becomes the unit E9 00");

  memset(dst, 'z', sizeof dst);
  /* This direction returns the number of characters without the NUL it writes, unlike
     app_asc_str_to_ucs2_str, which counts the terminator. */
  check(app_ucs2_str_to_asc_str(dst, (const char*)le) == 2 && memcmp(dst, "AB\0", 3) == 0,
        "app_ucs2_str_to_asc_str of little-endian text");
  memset(dst, 'z', sizeof dst);
  check(app_ucs2_str_to_asc_str(dst, (const char*)be) == 2 && memcmp(dst, "AB\0", 3) == 0,
        "app_ucs2_str_to_asc_str of big-endian text");
  memset(dst, 'z', sizeof dst);
  /* The byte order is taken from the mark alone. Text without one is refused, and the destination
     keeps its old content, so a caller has to look at the result before using it. */
  check(app_ucs2_str_to_asc_str(dst, (const char*)unmarked) == 0 && dst[0] == 'z',
        "app_ucs2_str_to_asc_str without a mark returns 0 and writes nothing");
  check(app_ucs2_str_to_asc_str(dst, (const char*)high) == 1 && memcmp(dst, "A\0", 2) == 0,
        "app_ucs2_str_to_asc_str drops the high byte");
  memset(dst, 'z', sizeof dst);
  /* In this function n counts source bytes, and no mark is needed. Four bytes give two characters. */
  check(app_ucs2_str_n_to_asc_str(dst, (const char*)abc, 4) == 2 && memcmp(dst, "ABz", 3) == 0,
        "app_ucs2_str_n_to_asc_str with n = 4 writes 41 42 without a terminator");
  memset(dst, 'z', sizeof dst);
  /* The fifth byte is only half of the unit for 'C', so it is dropped and the result equals that
     for n = 4. */
  check(app_ucs2_str_n_to_asc_str(dst, (const char*)abc, 5) == 2 && memcmp(dst, "ABz", 3) == 0,
        "app_ucs2_str_n_to_asc_str with an odd count stops within it");

  /* A value the function would not produce, so that any write to length becomes visible. */
  length = 9;
  check(app_unicode_to_ucs2encoding(0x41, &length, NULL) == 0 && length == 9,
        "app_unicode_to_ucs2encoding with a null output returns 0, length untouched");
  check(app_unicode_to_ucs2encoding(0x0141, &length, out) == 1 && length == 2 && out[0] == 0x41 &&
            out[1] == 0,
        "app_unicode_to_ucs2encoding of 0x0141 writes 41 00");

  check(smsal_bit_mask[0] == 0x7F && smsal_bit_mask[1] == 0x01 && smsal_bit_mask[6] == 0x3F &&
            smsal_bit_mask[7] == 0x7F,
        "smsal_bit_mask");
  /* 0xCC is not a 7-bit value, so a byte still holding it was not written. */
  memset(hello, 0xCC, sizeof hello);
  smsal_gsm7_unpack(packed, hello, 10, 0);
  check(memcmp(hello, "hellohello", 10) == 0 && hello[10] == 0xCC,
        "smsal_gsm7_unpack gives hellohello without a terminator");
  /* Offsets up to 19 move the text past two whole bytes and three more bits, which covers every
     position within a byte. The longest case needs 70 + 19 = 89 bits, or 12 bytes, and fits in
     shifted. */
  for (offset = 1; offset <= 19; ++offset) {
    /* The same septets after `offset` leading bits. */
    uint8_t shifted[16];
    int bit;
    memset(shifted, 0, sizeof shifted);
    for (bit = 0; bit < 70; ++bit) {
      if (packed[bit / 8] & (1u << (bit % 8))) {
        /* Both arrays number their bits from the lowest upward. Bit 3 of the packed text, which is
           set in 0xE8, lands at bit 22 for offset 19: byte 2, bit 6, so 0x40 is set there. */
        shifted[(bit + offset) / 8] |= (uint8_t)(1u << ((bit + offset) % 8));
      }
    }
    memset(hello, 0xCC, sizeof hello);
    smsal_gsm7_unpack(shifted, hello, 10, (uint32_t)offset);
    if (memcmp(hello, "hellohello", 10) != 0 || hello[10] != 0xCC) all = 0;
  }
  check(all, "smsal_gsm7_unpack after 1 to 19 leading bits");
  memset(hello, 0xCC, sizeof hello);
  smsal_gsm7_unpack(packed, hello, 0, 0);
  /* 65536 is 0x10000, whose low 16 bits are all zero, and it has to behave like a count of 0. Both
     calls share one check, since a write by either would replace the 0xCC in the first byte. */
  smsal_gsm7_unpack(packed, hello, 65536, 0);
  check(hello[0] == 0xCC, "smsal_gsm7_unpack with count 0 or 65536 writes nothing");
}

int main(void) {
  const char* base = getenv("TMPDIR");
  /* Must come before the tests, because logged() can only find lines that this hook has recorded.
     The minimum priority is lowered as well, so that debug lines are not filtered out before they
     reach it. */
  __android_log_set_logger(record_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

  /* An unset and an empty TMPDIR both fall back to /tmp. mkdtemp needs the six X characters at the
     very end and replaces them in g_root itself. */
  snprintf(g_root, sizeof g_root, "%s/qel-platform-XXXXXX",
           base != NULL && *base != '\0' ? base : "/tmp");
  if (mkdtemp(g_root) == NULL) {
    printf("FAIL: cannot make a temporary directory\n");
    return 1;
  }
  test_files();
  test_calendar();
  test_clock();
  test_now();
  test_text();
  /* FTW_DEPTH visits the content of a directory before the directory, which remove() needs because
     it refuses one that is not empty. FTW_PHYS keeps the walk from following symbolic links out of
     the tree. */
  nftw(g_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  check(!exists(g_root), "the temporary directory is removed");

  /* Puts liblog's stderr logger in place of the recording hook once the last check has run. */
  __android_log_set_logger(__android_log_stderr_logger);
  printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
