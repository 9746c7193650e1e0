/*
 * Log lines of a C test program, recorded through liblog's own logger hook: install record_line
 * with __android_log_set_logger, then compare g_lines[0 .. g_line_count). A program may define
 * MAX_LINES and MAX_TEXT before including this header.
 */
#ifndef TESSRA_TESTS_ABI_C_TEST_SUPPORT_H
#define TESSRA_TESTS_ABI_C_TEST_SUPPORT_H

#include <android/log.h>
#include <stdio.h>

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

#endif /* TESSRA_TESTS_ABI_C_TEST_SUPPORT_H */
