/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The service layer's diagnostics, tracked allocator, message blocks, debug log file and
 * synchronisation services, driven from C through the public headers. Every line the library
 * writes to the Android log is recorded here and compared by tag, priority and text. One line is
 * printed per check; the exit status is non-zero when any check fails.
 */
#define _POSIX_C_SOURCE 200809L
/* 64-bit directory offsets, inode numbers and sizes on the 32-bit target too: without them
 * readdir, stat and nftw fail with EOVERFLOW where a file system hands out values above 32 bits. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <android/log.h>
#include <dirent.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* pki.h declares pki_x509_is_expired again, with the same prototype as qel_sync.h: the two must
 * stay identical for this file to compile. */
#include "pki.h"
#include "qel_debug.h"
#include "qel_debug_file.h"
#include "qel_mem.h"
#include "qel_msg.h"
#include "qel_sync.h"
#include "qel_time.h"

#define C_TEST_LOG_LINES
#include "c_test_support.h"

/* ---- recorded log lines ---- */

static void clear_lines(void) {
  g_line_count = 0;
  /* Without this reset, one overflow would make every later check_lines fail, since that function
     refuses a record marked as overflowed. */
  g_overflow = 0;
}

/* Counts a failure and carries on, so one run reports all failing checks. Code after a check must
   not assume that it passed. */
static void check(const char* name, int ok) {
  printf("%s - %s\n", ok ? "ok" : "FAIL", name);
  if (!ok) ++g_failures;
}

/* One wanted log line. The strings are only pointed to, so buffers filled by leak_text have to
   stay unchanged until check_lines has returned. */
struct expected {
  int priority;
  const char* tag;
  const char* text;
};

static void print_lines(void) {
  for (int i = 0; i < g_line_count; ++i) {
    printf("    got %d %s: %s\n", g_lines[i].priority, g_lines[i].tag, g_lines[i].text);
  }
}

/* check_lines: the recorded lines are exactly `want`, in order. */
static void check_lines(const char* name, const struct expected* want, int count) {
  /* The count is compared first, which also keeps the loop within the recorded lines. Any extra,
     missing or reordered line fails the check, unlike has_line, which accepts other lines around
     the match. */
  int ok = !g_overflow && g_line_count == count;
  for (int i = 0; ok && i < count; ++i) {
    ok = g_lines[i].priority == want[i].priority && strcmp(g_lines[i].tag, want[i].tag) == 0 &&
         strcmp(g_lines[i].text, want[i].text) == 0;
  }
  check(name, ok);
  /* On a mismatch both lists are printed, since the check line alone does not say which entry
     differs. */
  if (!ok) {
    for (int i = 0; i < count; ++i) {
      printf("    want %d %s: %s\n", want[i].priority, want[i].tag, want[i].text);
    }
    print_lines();
  }
}

/* has_line: some recorded line equals (priority, tag, text). */
static int has_line(int priority, const char* tag, const char* text) {
  for (int i = 0; i < g_line_count; ++i) {
    if (g_lines[i].priority == priority && strcmp(g_lines[i].tag, tag) == 0 &&
        strcmp(g_lines[i].text, text) == 0) {
      return 1;
    }
  }
  return 0;
}

/* leak_text formats the dump line of a block as the leak report prints it. */
static void leak_text(char* out, size_t size, const void* block, int bytes, const char* file,
                      int line) {
  snprintf(out, size, "0x%08" PRIxPTR "\t%d\t%s(%d)\n", (uintptr_t)block, bytes, file, line);
}

#define Q "QelAgps"
/* These macros are brace initialisers for struct expected, so they work only inside an array
   initialiser. A report is the head, then one error line per live block or the "no leak" line,
   then the end line. */
#define DUMP_HEAD \
  { ANDROID_LOG_DEBUG, Q, "!!==========================" }
#define DUMP_NONE \
  { ANDROID_LOG_DEBUG, Q, "!!  NO MEMORY LEAK" }
#define DUMP_END \
  { ANDROID_LOG_DEBUG, Q, "!!== mem_rec_tbl dump end ==" }

/* ---- diagnostic log and traces ---- */

static void test_diagnostics(void) {
  clear_lines();
  /* The level is mapped and not passed on as an Android priority. Level 4 happens to agree with
     ANDROID_LOG_INFO, but 7 would be ANDROID_LOG_FATAL and is logged as verbose instead. */
  qel_agps_debug_printf(4, "info %d", 4);
  qel_agps_debug_printf(7, "level %d", 7);
  {
    const struct expected want[] = {{ANDROID_LOG_INFO, Q, "info 4"},
                                    {ANDROID_LOG_VERBOSE, Q, "level 7"}};
    check_lines("debug_printf level 4 is info, level 7 verbose", want, 2);
  }

  clear_lines();
  /* Each call writes two lines: a debug line with the module and class, then the text under its
     own tag. The class decides the priority of the second line only. */
  kal_wap_trace(3, 5, "five");
  kal_wap_trace(3, -1, "minus");
  kal_wap_trace(3, 4, "four");
  {
    const struct expected want[] = {
        {ANDROID_LOG_DEBUG, Q, "kal_wap_trace: mod_id(3), cls(5)"},
        {ANDROID_LOG_VERBOSE, "AGPS_WAP_TRC", "five"},
        {ANDROID_LOG_DEBUG, Q, "kal_wap_trace: mod_id(3), cls(-1)"},
        {ANDROID_LOG_VERBOSE, "AGPS_WAP_TRC", "minus"},
        {ANDROID_LOG_DEBUG, Q, "kal_wap_trace: mod_id(3), cls(4)"},
        {ANDROID_LOG_ERROR, "AGPS_WAP_TRC", "four"},
    };
    check_lines("kal_wap_trace classes 5 and -1 verbose, 4 error", want, 6);
  }

  clear_lines();
  /* Class 4, which kal_wap_trace turns into an error, is used to show that the class makes no
     difference here. */
  kal_lib_trace(4, "lib %s", "trace");
  {
    const struct expected want[] = {{ANDROID_LOG_VERBOSE, "AGPS_LIB_TRC", "lib trace"}};
    check_lines("kal_lib_trace ignores its class", want, 1);
  }

  clear_lines();
  /* The failed assertion must return, or nothing after it would run. The second call has a true
     condition and must log nothing. */
  sys_assert(0, "f.c", 12);
  sys_assert(1, "g.c", 13);
  {
    const struct expected want[] = {{ANDROID_LOG_ERROR, Q, "sys assert!!!! f.c (12)"}};
    check_lines("sys_assert logs a failed condition once and returns", want, 1);
  }

  {
    /* A 3000-character text through each writer: the written line is its first 1023 characters. */
    static const struct {
      const char* name;
      const char* tag; /* the tag of the cut line, the last one written */
      int lines;
    } writers[] = {
        {"debug_printf", Q, 1},
        {"kal_lib_trace", "AGPS_LIB_TRC", 1},
        {"kal_wap_trace", "AGPS_WAP_TRC", 2}, /* after its mod_id line */
    };
    char long_text[3000];
    /* The repeating alphabet makes the content depend on the position, so a cut that kept the
       wrong part would be noticed. The last array element is left for the NUL. */
    for (size_t i = 0; i + 1 < sizeof long_text; ++i) long_text[i] = (char)('a' + i % 26);
    long_text[sizeof long_text - 1] = '\0';
    /* The index picks both the table row and the switch case, so the two have to stay in the same
       order. */
    for (size_t w = 0; w < sizeof writers / sizeof writers[0]; ++w) {
      clear_lines();
      switch (w) {
        case 0:
          qel_agps_debug_printf(3, "%s", long_text);
          break;
        case 1:
          kal_lib_trace(0, "%s", long_text);
          break;
        default:
          kal_wap_trace(3, 4, "%s", long_text);
          break;
      }
      /* The cut text is in the last line written, because kal_wap_trace puts its module line
         first. The pointer stays NULL when nothing was recorded, and the check below tests it
         before using it. */
      const struct line* cut = g_line_count > 0 ? &g_lines[g_line_count - 1] : NULL;
      char name[96];
      snprintf(name, sizeof name, "%s cuts a 3000-character line to 1023 characters",
               writers[w].name);
      check(name, !g_overflow && g_line_count == writers[w].lines && cut != NULL &&
                      strcmp(cut->tag, writers[w].tag) == 0 && strlen(cut->text) == 1023 &&
                      memcmp(cut->text, long_text, 1023) == 0);
      if (g_line_count != writers[w].lines) print_lines();
    }
  }
}

/* ---- tracked allocator ---- */

static void test_allocator(void) {
  char leak_c[256], leak_a[256];

  clear_lines();
  /* Allocated before the tracker starts, so it gets no record. It stays alive through the next
     steps to show that the dump leaves it out and that freeing it later is silent. */
  void* early = sys_mem_alloc(24, "early.c", 1);
  memset(early, 0x42, 24);
  check("allocation before init is usable and silent", early != NULL && g_line_count == 0);

  qel_agps_debug_mem_init();
  void* a = sys_mem_alloc(10, "a.c", 1);
  void* b = sys_mem_alloc(20, "b.c", 2);
  void* c = sys_mem_alloc(30, "c.c", 3);
  /* Releasing the middle one of three blocks tests removal from inside the set of records: the
     first and the last must both survive, as the dump below confirms. */
  sys_mem_free(b, "b.c", 4);
  {
    const struct expected want[] = {
        {ANDROID_LOG_DEBUG, Q, "qel_agps_debug_mem_init()"},
        {ANDROID_LOG_VERBOSE, Q, "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 1"},
        {ANDROID_LOG_VERBOSE, Q, "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 2"},
        {ANDROID_LOG_VERBOSE, Q, "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 3"},
        {ANDROID_LOG_VERBOSE, Q, "    --> qel_agps_debug_free() -> mem_rec_cnt: 2"},
    };
    check_lines("three allocations and a release count 1, 2, 3, 2", want, 5);
  }

  clear_lines();
  qel_agps_debug_mem_record_dump();
  /* A dump line names the file and line of the allocation. The texts are built from the live
     pointers, since the addresses change with each run. */
  leak_text(leak_c, sizeof leak_c, c, 30, "c.c", 3);
  leak_text(leak_a, sizeof leak_a, a, 10, "a.c", 1);
  {
    const struct expected want[] = {
        DUMP_HEAD, {ANDROID_LOG_ERROR, Q, leak_c}, {ANDROID_LOG_ERROR, Q, leak_a}, DUMP_END};
    check_lines("dump shows the two live blocks newest first, not the early one", want, 4);
  }

  clear_lines();
  sys_mem_free(early, "early.c", 2);
  check("a block from before init is freed without a record", g_line_count == 0);

  clear_lines();
  /* Nothing is freed, and the warning carries the file and line of the release call, which is the
     only hint at the caller. */
  sys_mem_free(NULL, "null.c", 99);
  {
    const struct expected want[] = {
        {ANDROID_LOG_WARN, Q, "    --> qel_agps_debug_free() fail: null.c(99)"}};
    check_lines("releasing NULL logs the caller's file and line", want, 1);
  }

  {
    char name[201], stored[128], leak_long[512];
    memset(name, 'n', 200);
    name[200] = '\0';
    /* A stored name takes 128 bytes with its NUL, so 127 of the 200 letters remain. The expected
       text is made from this shortened copy. */
    memcpy(stored, name, 127);
    stored[127] = '\0';
    void* named = sys_mem_alloc(7, name, 5);
    /* Drops the line that the allocation itself logged, so that only the dump is searched. */
    clear_lines();
    qel_agps_debug_mem_record_dump();
    leak_text(leak_long, sizeof leak_long, named, 7, stored, 5);
    check("a 200-character file name is kept as its first 127",
          has_line(ANDROID_LOG_ERROR, Q, leak_long));
    sys_mem_free(named, "x.c", 6);
  }

  clear_lines();
  /* Blocks a and c are still allocated here. Stopping the tracker drops its records without
     freeing the blocks, so both pointers remain valid and are released further down. */
  qel_agps_debug_mem_deinit();
  {
    const struct expected want[] = {{ANDROID_LOG_DEBUG, Q, "qel_agps_debug_mem_deinit()"}};
    check_lines("deinit with two live blocks leaves no count to report", want, 1);
  }

  clear_lines();
  qel_agps_debug_mem_record_dump();
  {
    const struct expected want[] = {DUMP_HEAD, DUMP_NONE, DUMP_END};
    check_lines("a stopped tracker reports no leak", want, 3);
  }

  clear_lines();
  /* Without a tracker these releases log neither a count nor a warning, yet the memory still has
     to be given back. */
  sys_mem_free(a, "a.c", 7);
  sys_mem_free(c, "c.c", 8);
  check("blocks outliving the tracker are freed silently", g_line_count == 0);

  {
    unsigned char x[4] = {1, 2, 3, 4}, y[4];
    /* The array is zeroed first and then three bytes are copied, leaving 1, 2, 3, 0. Comparing
       three bytes gives equality; the fourth pair, 4 against 0, decides the sign of the longer
       comparisons. */
    sys_mem_set(y, 0, sizeof y);
    sys_mem_cpy(y, x, 3);
    check("sys_mem_cpy, sys_mem_set and sys_mem_cmp",
          y[0] == 1 && y[2] == 3 && y[3] == 0 && sys_mem_cmp(x, y, 3) == 0 &&
              sys_mem_cmp(x, y, 4) > 0 && sys_mem_cmp(y, x, 4) < 0);
  }
}

/* ---- message blocks ---- */

/* dump_size returns the size the leak report gives for `block` under file "m.c" and `line`, or
 * -1 when it does not list it. */
static int dump_size(const void* block, int line) {
  /* Runs a fresh dump and so discards the lines recorded before it; the tracker must be running.
     The tab at the end of the prefix stops an address from matching a longer one that begins with
     the same digits. */
  char prefix[64];
  snprintf(prefix, sizeof prefix, "0x%08" PRIxPTR "\t", (uintptr_t)block);
  clear_lines();
  qel_agps_debug_mem_record_dump();
  for (int i = 0; i < g_line_count; ++i) {
    int size = 0, at = 0;
    char file[16];
    if (strncmp(g_lines[i].text, prefix, strlen(prefix)) != 0) continue;
    /* All three fields must be read for a match. The width 15 leaves room for the NUL in file.
       Comparing the name and line as well tells the block from a later one placed at the same
       address. */
    if (sscanf(g_lines[i].text + strlen(prefix), "%d\t%15[^(](%d)", &size, file, &at) == 3 &&
        strcmp(file, "m.c") == 0 && at == line) {
      return size;
    }
  }
  return -1;
}

/* Returns 1 for a count of 0, as there is no byte to contradict it. */
static int all_zero(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

static void test_message_blocks(void) {
  qel_agps_debug_mem_init();

  /* The size includes the header: the whole block is 16 bytes, of which the 12 after the 4-byte
     header must be zero. */
  local_para_hdr* para = _qel_construct_local_para(16, QEL_LOCAL_PARA_CLEAR, "m.c", 1);
  check("local para (16, clear): refs 1, length 16, zeroed, 16 bytes",
        para != NULL && para->refs == 1 && para->para_length == 16 &&
            all_zero((const unsigned char*)para + 4, 12) && dump_size(para, 1) == 16);
  _qel_free_local_para(para, "m.c", 2);

  /* A request smaller than the header is raised to the header's 4 bytes, but para_length keeps the
     requested 0. The two values differ in this case. */
  para = _qel_construct_local_para(0, QEL_LOCAL_PARA_CLEAR, "m.c", 3);
  check("local para (0, clear): 4 bytes, length 0",
        para != NULL && para->refs == 1 && para->para_length == 0 && dump_size(para, 3) == 4);
  _qel_free_local_para(para, "m.c", 4);

  /* The block holds an 8-byte header, 4 bytes of head room, 100 of payload and 2 of tail room, 114
     in all. The payload therefore starts at 8 + 4 = 12. */
  peer_buff_hdr* buff = _qel_construct_peer_buff(100, 4, 2, 0, "m.c", 5);
  uint16_t length = 0;
  unsigned char* pdu = buff != NULL ? qel_get_pdu_ptr(buff, &length) : NULL;
  check("peer buffer (100, 4, 2): 114 bytes, payload at +12, length 100",
        buff != NULL && dump_size(buff, 5) == 114 && pdu == (unsigned char*)buff + 12 &&
            length == 100 && buff->refs == 1 && buff->spare == 0 && buff->head_room == 4 &&
            buff->tail_room == 2);

  /* The reference count is one byte, so one more hold turns 255 into 0 and still reports success.
     Callers get no sign that the count has wrapped. */
  buff->refs = 255;
  const int32_t held = qel_hold_peer_buff(buff);
  check("hold at 255 wraps to 0 and returns 1", held == 1 && buff->refs == 0);
  check("hold of NULL returns 0", qel_hold_peer_buff(NULL) == 0);
  /* The count is 0 at this point, and the release must still free the block, or the closing "no
     leak" check would list it. */
  _qel_free_peer_buff(buff, "m.c", 6);

  /* Only the header is allocated, although pdu_length says 300. There is no payload behind it, so
     nothing may be read or written past the first 8 bytes. */
  buff = _construct_peer_buff_ext(0, 300, "m.c", 7);
  check("header-only peer buffer: 8 bytes, length 300",
        buff != NULL && dump_size(buff, 7) == 8 && buff->pdu_length == 300 &&
            buff->head_room == 0 && buff->tail_room == 0);
  _qel_free_peer_buff(buff, "m.c", 8);

  ilm_rec* message = _qel_allocate_ilm(0, "m.c", 9);
  check("message record is zeroed, sizeof(ilm_rec) bytes",
        message != NULL && all_zero((const unsigned char*)message, sizeof *message) &&
            dump_size(message, 9) == (int)sizeof(ilm_rec));
  message->para = _qel_construct_local_para(16, QEL_LOCAL_PARA_CLEAR, "m.c", 10);
  /* Keeps the address, because _qel_free_ilm sets message->para to NULL. Afterwards it serves only
     to look the block up in the dump and is not dereferenced. */
  local_para_hdr* carried = message->para;
  _qel_free_ilm(message, "m.c", 11);
  check("free_ilm without buff frees only para and keeps the record",
        message->para == NULL && message->buff == NULL && dump_size(carried, 10) == -1 &&
            dump_size(message, 9) == (int)sizeof(ilm_rec));
  /* The record outlives _qel_free_ilm here, so it needs this separate release. */
  _qel_free_ctrl_buffer(message, "m.c", 12);

  void* ctrl = _qel_get_int_ctrl_buffer(50, "m.c", 13);
  check("control buffer of 50 bytes", ctrl != NULL && dump_size(ctrl, 13) == 50);
  _qel_free_ctrl_buffer(ctrl, "m.c", 14);

  /* Looks at all the blocks of this test together: a single one left over would put an error line
     in place of the "no leak" line. */
  clear_lines();
  qel_agps_debug_mem_record_dump();
  {
    const struct expected want[] = {DUMP_HEAD, DUMP_NONE, DUMP_END};
    check_lines("every message block was released", want, 3);
  }
  /* Leaves the tracker stopped for the next test, which starts it through qel_agps_debug_init. */
  qel_agps_debug_mem_deinit();
}

/* ---- debug log file ---- */

static char g_root[256];

static void path_in_root(char* out, size_t size, const char* device_path) {
  /* No separator is added, so device_path has to begin with a slash. With "/data" the result is
     the temporary root followed by /data. */
  snprintf(out, size, "%s%s", g_root, device_path);
}

/* only_log_file finds the one AgpsSuplDbg_*.log below the root's /data/agps_supl. */
static int only_log_file(char* name, size_t size) {
  char dir_path[512];
  path_in_root(dir_path, sizeof dir_path, "/data/agps_supl");
  DIR* dir = opendir(dir_path);
  if (dir == NULL) return 0;
  /* Counts the matches instead of stopping at the first, so two log files are a failure just like
     none. A name too long for the buffer is not counted, as it would be cut. */
  int found = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strncmp(entry->d_name, "AgpsSuplDbg_", 12) == 0) {
      if ((size_t)snprintf(name, size, "%s", entry->d_name) < size) ++found;
    }
  }
  closedir(dir);
  return found == 1;
}

static size_t read_whole(const char* path, char* out, size_t size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  /* One byte is held back for the NUL, so at most size - 1 bytes are read and the result can be
     compared as a string. */
  const size_t n = fread(out, 1, size - 1, file);
  fclose(file);
  out[n] = '\0';
  return n;
}

static void test_debug_file(void) {
  char path[512], name[128], content[2048], leak[256], dbg_line[256];

  const char* base = getenv("TMPDIR");
  const int root_len = snprintf(g_root, sizeof g_root, "%s/qel_runtime_XXXXXX",
                                base != NULL && *base != '\0' ? base : "/tmp");
  /* A cut template would lose its X characters, so the length is tested before mkdtemp. Without a
     root the test stops here, since the following steps would work on wrong paths. */
  if (root_len < 0 || (size_t)root_len >= sizeof g_root || mkdtemp(g_root) == NULL) {
    check("make a temporary device root", 0);
    return;
  }
  /* Has to be set before the first init, so that the library's /data/agps_supl paths lead into the
     temporary root. */
  setenv("TESSRA_DEVICE_ROOT", g_root, 1);
  path_in_root(path, sizeof path, "/data");
  /* The two levels are made one by one, because mkdir does not create missing parents. */
  mkdir(path, 0700);
  path_in_root(path, sizeof path, "/data/agps_supl");
  mkdir(path, 0700);

  clear_lines();
  /* The first pass runs without the dbg_log file, whose presence decides whether a log file is
     written. The second pass repeats the cycle with it. */
  check("init without the marker returns 0", qel_agps_debug_init() == QEL_DBG_INIT_OK);
  check("init without the marker creates no file", !only_log_file(name, sizeof name));
  /* Left allocated on purpose, to show that qel_agps_debug_init starts the tracker even when it
     opens no log file. */
  void* block = sys_mem_alloc(11, "nomarker.c", 21);
  clear_lines();
  qel_agps_debug_uninit();
  leak_text(leak, sizeof leak, block, 11, "nomarker.c", 21);
  {
    /* The line naming qel_agps_debug_uninit is absent here; it is expected only in the pass with a
       log file. */
    const struct expected want[] = {DUMP_HEAD,
                                    {ANDROID_LOG_ERROR, Q, leak},
                                    DUMP_END,
                                    {ANDROID_LOG_DEBUG, Q, "qel_agps_debug_mem_deinit()"}};
    check_lines("without the marker the allocator still runs and reports", want, 4);
  }
  sys_mem_free(block, "nomarker.c", 22);

  path_in_root(path, sizeof path, "/data/agps_supl/dbg_log");
  /* An empty file is enough, as only its existence counts. */
  FILE* marker = fopen(path, "w");
  if (marker != NULL) fclose(marker);

  char before[32], after[32];
  /* The stamps taken before and after init enclose the one in the file name. They consist of
     fixed-width digits from year to second, so comparing them as text compares the times, even
     across a second boundary. */
  kal_get_date_time(before, sizeof before);
  clear_lines();
  const int32_t result = qel_agps_debug_init();
  kal_get_date_time(after, sizeof after);
  check("init with the marker returns 0", result == QEL_DBG_INIT_OK);
  const int one_file = only_log_file(name, sizeof name);
  /* The name is a 12-character prefix, a 15-character stamp and the 4-character extension, 31 in
     all, so the extension starts at index 27. */
  check("init with the marker creates AgpsSuplDbg_<stamp>.log",
        one_file && strlen(name) == 12 + 15 + 4 && strcmp(name + 27, ".log") == 0 &&
            strncmp(name + 12, before, 15) >= 0 && strncmp(name + 12, after, 15) <= 0);
  /* The logged path is the one on the device, without the temporary root in front. */
  snprintf(dbg_line, sizeof dbg_line, "dbg_log_file: /data/agps_supl/%s", name);
  check("init logs the file name", has_line(ANDROID_LOG_DEBUG, Q, dbg_line));

  /* One line for each level from 2 to 7 shows the prefix each gets in the file. Level 4 is marked
     [V] there, although the Android log shows it as info, and level 7 gets a blank. */
  qel_agps_debug_printf(2, "two");
  qel_agps_debug_printf(3, "three");
  qel_agps_debug_printf(4, "four");
  qel_agps_debug_printf(5, "five");
  qel_agps_debug_printf(6, "six");
  qel_agps_debug_printf(7, "seven");
  block = sys_mem_alloc(13, "leak.c", 31);
  /* Only the lines from uninit are to be compared, so those of the prints and the allocation are
     dropped. */
  clear_lines();
  qel_agps_debug_uninit();
  leak_text(leak, sizeof leak, block, 13, "leak.c", 31);
  {
    const struct expected want[] = {{ANDROID_LOG_DEBUG, Q, "qel_agps_debug_uninit()"},
                                    DUMP_HEAD,
                                    {ANDROID_LOG_ERROR, Q, leak},
                                    DUMP_END,
                                    {ANDROID_LOG_DEBUG, Q, "qel_agps_debug_mem_deinit()"}};
    check_lines("uninit logs its name, the leak report and the stop", want, 5);
  }
  /* Sent after the file was closed. It must not appear in the content compared below. */
  qel_agps_debug_printf(3, "after");

  snprintf(path, sizeof path, "%s/data/agps_supl/%s", g_root, name);
  read_whole(path, content, sizeof content);
  /* The count starts again at 1, so the second init began with an empty record. The leak report is
     not in the file: its lines come after the uninit line, which is the last one written. */
  const int file_ok = one_file && strcmp(content,
                                         "[V] two\r\n"
                                         "[D] three\r\n"
                                         "[V] four\r\n"
                                         "[W] five\r\n"
                                         "[E] six\r\n"
                                         "[ ] seven\r\n"
                                         "[V]     --> qel_agps_debug_malloc() -> mem_rec_cnt: 1\r\n"
                                         "[D] qel_agps_debug_uninit()\r\n") == 0;
  check("file lines carry their prefixes and CR LF; the last is the uninit line", file_ok);
  if (!file_ok) printf("    file: %s\n", content);
  sys_mem_free(block, "leak.c", 32);

  /* Remove the temporary device root. */
  if (one_file) unlink(path);
  /* Entries are removed from the inside out, because rmdir accepts only empty directories. The
     final rmdir also fails if the library left any other file behind. */
  path_in_root(path, sizeof path, "/data/agps_supl/dbg_log");
  unlink(path);
  path_in_root(path, sizeof path, "/data/agps_supl");
  rmdir(path);
  path_in_root(path, sizeof path, "/data");
  rmdir(path);
  check("temporary device root removed", rmdir(g_root) == 0);
  /* Keeps later code from being directed to a root that no longer exists. */
  unsetenv("TESSRA_DEVICE_ROOT");
}

/* ---- synchronisation services and seed ---- */

static void test_sync(void) {
  clear_lines();
  const uint32_t write_result =
      kal_retrieve_eg_events(NULL, GPS_UART_WRITE_FINISH_EVENT, 0, NULL, 0);
  /* The value 3 has two bits set, 1 and 2. It is rejected as a whole, with a warning and a result
     of 1, and is not split into its events. */
  const uint32_t combined = kal_retrieve_eg_events(NULL, 3, 0, NULL, 0);
  {
    const struct expected want[] = {
        {ANDROID_LOG_DEBUG, Q, "kal_retrieve_eg_events(): GPS_UART_WRITE_FINISH_EVENT"},
        {ANDROID_LOG_WARN, Q, "kal_retrieve_eg_events(): invalid requested event 0003"}};
    check_lines("retrieve logs the write event and the invalid 0003", want, 2);
  }
  check("retrieve of 4 returns 0, of 3 returns 1", write_result == 0 && combined == 1);

  kal_mutexid first = kal_create_mutex("first");
  kal_mutexid second = kal_create_mutex("second");
  /* The same thread takes the mutex twice. If the second take blocked, the program would hang here
     instead of reporting a failure. */
  kal_take_mutex(first);
  kal_take_mutex(first);
  kal_give_mutex(first);
  check("two kal_create_mutex calls return the same handle", first != NULL && first == second);
  /* The handles are compared as plain addresses, hence the casts to void*. */
  check("the event group handle is another address",
        kal_create_event_group("g") != NULL && (void*)kal_create_event_group("g") != (void*)first);
  /* The result is 0 for a null and a non-null argument alike. The address of first merely serves
     as some non-null pointer; it is not a certificate. */
  check("the return-0 entry under its four names",
        kal_set_eg_events(NULL, 1, 0) == 0 && save_gps_logging_switch(1) == 0 &&
            load_gps_logging_switch() == 0 && pki_x509_is_expired(NULL) == 0 &&
            pki_x509_is_expired(&first) == 0);

  /* Three states: 0 while no attempt has counted, 1 for a match and -1 for a mismatch. The last
     two both end the loop, so a real mismatch is not retried. */
  int matched = 0;
  for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
    const time_t now = time(NULL);
    ossl_adp_RAND_seed();
    const int seeded = rand();
    /* When the second changed during the calls, the seed is uncertain and the attempt is dropped.
       Otherwise, seeding with the same second again must make rand give the same first number. */
    if (time(NULL) != now) continue;
    srand((unsigned)now);
    matched = rand() == seeded ? 1 : -1;
  }
  check("ossl_adp_RAND_seed seeds rand with the current second", matched == 1);
}

int main(void) {
  /* The hook and the lowered minimum priority must be in place before the first test, or lines
     would go unrecorded and the exact comparisons would fail. */
  __android_log_set_logger(record_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

  /* The allocator test expects the tracker to be off when it begins. Each test that starts the
     tracker also stops it, so the next one finds it off as well. */
  test_diagnostics();
  test_allocator();
  test_message_blocks();
  test_debug_file();
  test_sync();

  printf("%s: %d failed\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
  return g_failures == 0 ? 0 : 1;
}
