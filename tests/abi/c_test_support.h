/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the C test programs share.
 * - Counted checks: check_that/check_at/check_block and CHECK (a condition named by its text and
 *   line) count a check and print one line for a failed one; check_summary prints the closing
 *   line and gives the exit status. The counters are not shared between threads: a program's
 *   threads count their own checks and report them after they are joined.
 * - Files: read_whole_file, and make_temp_dir for a new temporary directory.
 * - Log lines, recorded through liblog's own logger hook: a program that wants them defines
 *   C_TEST_LOG_LINES (and may define MAX_LINES and MAX_TEXT) before including this header,
 *   installs record_line with __android_log_set_logger, then compares g_lines[0 .. g_line_count).
 */
#ifndef TESSRA_TESTS_ABI_C_TEST_SUPPORT_H
#define TESSRA_TESTS_ABI_C_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* ---- counted checks ---- */

static int g_checks;
static int g_failures;

/* check_at counts a check; a failed one prints "FAIL - <what>", followed by " (<where>)" when
 * where is not NULL. */
static inline void check_at(int ok, const char* what, const char* where) {
  ++g_checks;
  if (ok) return;
  ++g_failures;
  if (where != NULL) {
    printf("FAIL - %s (%s)\n", what, where);
  } else {
    printf("FAIL - %s\n", what);
  }
}

/* check_that is check_at without a place. */
static inline void check_that(int ok, const char* what) { check_at(ok, what, NULL); }

/* check_block is check_at for the block of a PEM text at `index`. */
static inline void check_block(int ok, const char* what, long index) {
  char where[32];
  snprintf(where, sizeof where, "block %ld", index);
  check_at(ok, what, where);
}

/* CHECK counts the check `cond`, named by its text and its line: "FAIL - <cond> (line <n>)". */
#define CHECK(cond) check_line((cond) != 0, #cond, __LINE__)

static inline void check_line(int ok, const char* what, int line) {
  char where[24];
  snprintf(where, sizeof where, "line %d", line);
  check_at(ok, what, where);
}

/* check_summary prints "<passed> passed, <failed> failed" and returns the exit status. */
static inline int check_summary(void) {
  printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
  return g_failures == 0 ? 0 : 1;
}

/* ---- files ---- */

/* read_whole_file returns the whole file (caller frees), NUL-terminated, and its length, or NULL.
 */
static inline uint8_t* read_whole_file(const char* path, size_t* len) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t size = 0;
  size_t cap = 65536;
  uint8_t* buffer = malloc(cap);
  while (buffer != NULL) {
    size += fread(buffer + size, 1, cap - 1 - size, file);
    if (size < cap - 1) {
      buffer[size] = 0;
      break;
    }
    uint8_t* bigger = realloc(buffer, cap * 2);
    if (bigger == NULL) {
      free(buffer);
      buffer = NULL;
      break;
    }
    buffer = bigger;
    cap *= 2;
  }
  fclose(file);
  *len = size;
  return buffer;
}

#if defined(_POSIX_C_SOURCE) && _POSIX_C_SOURCE >= 200809L
/* make_temp_dir makes a new directory "<TMPDIR or /tmp>/<prefix>XXXXXX" into dir and returns
 * dir, or NULL. */
static inline char* make_temp_dir(char* dir, size_t size, const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, size, "%s/%sXXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp", prefix);
  return mkdtemp(dir);
}
#endif

/* ---- recorded log lines ---- */

#ifdef C_TEST_LOG_LINES

#include <android/log.h>

#ifndef MAX_LINES
#define MAX_LINES 64
#endif
#ifndef MAX_TEXT
#define MAX_TEXT 1200
#endif

struct line {
  int priority;
  char tag[32];
  char text[MAX_TEXT];
};

static struct line g_lines[MAX_LINES];
static int g_line_count;
static int g_overflow; /* 1 when a line came after the buffer was full, and was dropped */

static void record_line(const struct __android_logger_data* data, const char* message) {
  struct line* out;
  if (g_line_count == MAX_LINES) {
    g_overflow = 1;
    return;
  }
  out = &g_lines[g_line_count++];
  out->priority = data->priority;
  snprintf(out->tag, sizeof out->tag, "%s", data->tag != NULL ? data->tag : "");
  snprintf(out->text, sizeof out->text, "%s", message != NULL ? message : "");
}

#endif /* C_TEST_LOG_LINES */

#endif /* TESSRA_TESTS_ABI_C_TEST_SUPPORT_H */
