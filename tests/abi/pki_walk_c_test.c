/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Walks Debian's CA bundle by index with pki_pem_decode_by_index, as a client does (0, 1, 2, ...
 * on the same text), through the public headers, and checks two things:
 * - every call gives what the designed re-read from the start gives: the decoder called on a copy
 *   of the text at another address, which never continues a walk (same result, label and bytes,
 *   and the same code from pki_x509_new on them), up to and past the end;
 * - the walk takes linear time: on the bundle written out twice it allocates exactly twice as
 *   often through OpenSSL's allocator (each block read allocates the same), and takes twice the
 *   processor time within 10 % (the least of several runs, measured up to five times, since
 *   other work on the machine only ever adds time).
 * One line is printed per failed check and one summary line; the exit status is non-zero when any
 * check fails.
 */
#define _POSIX_C_SOURCE 200809L

#include <openssl/crypto.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pki.h"
#include "pki_pem.h"

#include "c_test_support.h"

#define CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

/* ---- OpenSSL's allocations, counted ---- */

static long g_allocations;

static void* count_malloc(size_t size, const char* file, int line) {
  (void)file;
  (void)line;
  ++g_allocations;
  return malloc(size);
}
static void* count_realloc(void* p, size_t size, const char* file, int line) {
  (void)file;
  (void)line;
  return realloc(p, size);
}
static void count_free(void* p, const char* file, int line) {
  (void)file;
  (void)line;
  free(p);
}

/* ---- one answer ---- */

struct answer {
  uint32_t result;
  char* label;
  uint8_t* data;
  uint32_t len;
  uint32_t cert_result; /* pki_x509_new on the bytes, 0xFFFFFFFF when there are none */
};

static struct answer decode(const char* text, size_t len, uint32_t index) {
  struct answer a = {0, NULL, NULL, 0, 0xFFFFFFFFu};
  a.result = pki_pem_decode_by_index(NULL, (const uint8_t*)text, (uint32_t)len, index, &a.label,
                                     &a.data, &a.len);
  if (a.result == PKI_SUCCESS) {
    pki_x509_rec* cert = NULL;
    a.cert_result = pki_x509_new(NULL, a.data, a.len, &cert);
    pki_x509_release(&cert);
  }
  return a;
}

static void release(struct answer* a) {
  pki_pem_data_release(a->label);
  pki_pem_data_release(a->data);
  a->label = NULL;
  a->data = NULL;
}

static int same_answer(const struct answer* a, const struct answer* b) {
  if (a->result != b->result || a->len != b->len || a->cert_result != b->cert_result) return 0;
  if ((a->label == NULL) != (b->label == NULL)) return 0;
  if (a->label != NULL && strcmp(a->label, b->label) != 0) return 0;
  return a->len == 0 || memcmp(a->data, b->data, a->len) == 0;
}

/* walk decodes blocks 0, 1, 2, ... of the text until the end and returns how many it found. */
static long walk(const char* text, size_t len) {
  long blocks = 0;
  for (;; ++blocks) {
    char* label = NULL;
    uint8_t* data = NULL;
    uint32_t data_len = 0;
    const uint32_t result = pki_pem_decode_by_index(NULL, (const uint8_t*)text, (uint32_t)len,
                                                    (uint32_t)blocks, &label, &data, &data_len);
    pki_pem_data_release(label);
    pki_pem_data_release(data);
    if (result != PKI_SUCCESS) return result == PKI_ERROR_NOT_FOUND ? blocks : -1;
  }
}

static double cpu_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* least_time returns the least processor time of `runs` walks of the text. */
static double least_time(const char* text, size_t len, int runs) {
  double least = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_seconds();
    walk(text, len);
    const double spent = cpu_seconds() - start;
    if (spent < least) least = spent;
  }
  return least;
}

/* ---- main ---- */

int main(void) {
  if (CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) != 1) {
    printf("FAIL - the allocation counter cannot be installed\n");
    return 1;
  }
  size_t len = 0;
  char* bundle = (char*)read_whole_file(CA_BUNDLE, &len);
  if (bundle == NULL || len == 0) {
    printf("FAIL - cannot read %s\n", CA_BUNDLE);
    free(bundle);
    return 1;
  }
  /* Two copies at other addresses for the designed re-read, used in turn. */
  char* copies[2] = {malloc(len), malloc(len)};
  char* twice = malloc(2 * len);
  if (copies[0] == NULL || copies[1] == NULL || twice == NULL) {
    printf("FAIL - no memory\n");
    return 1;
  }
  memcpy(copies[0], bundle, len);
  memcpy(copies[1], bundle, len);
  memcpy(twice, bundle, len);
  memcpy(twice + len, bundle, len);

  /* The walk first, then the designed answer for each index. */
  enum { kMax = 4096 };
  static struct answer walked[kMax];
  long n = 0;
  for (; n < kMax; ++n) {
    walked[n] = decode(bundle, len, (uint32_t)n);
    if (walked[n].result != PKI_SUCCESS) break;
  }
  check_block(n > 100 && n < kMax, "the bundle holds more than 100 blocks", n);
  check_block(walked[n].result == PKI_ERROR_NOT_FOUND, "the walk ends in not found", n);
  walked[n + 1] = decode(bundle, len, (uint32_t)(n + 1));
  for (long i = 0; i <= n + 1; ++i) {
    struct answer designed = decode(copies[i % 2], len, (uint32_t)i);
    check_block(same_answer(&walked[i], &designed), "the walk gives the designed answer", i);
    if (walked[i].result == PKI_SUCCESS) {
      check_block(strcmp(walked[i].label, "CERTIFICATE") == 0, "label", i);
      check_block(walked[i].cert_result == PKI_SUCCESS, "the block is a certificate", i);
    }
    release(&designed);
    release(&walked[i]);
  }

  /* Allocations: every block read allocates alike, so a linear walk of twice the text makes
   * exactly twice the allocations (the designed re-read makes about four times as many). */
  long before = g_allocations;
  const long once_blocks = walk(bundle, len);
  const long once = g_allocations - before;
  before = g_allocations;
  const long twice_blocks = walk(twice, 2 * len);
  const long twice_count = g_allocations - before;
  check_block(once_blocks == n && twice_blocks == 2 * n, "both walks read every block",
              twice_blocks);
  const double allocation_ratio = (double)twice_count / (double)once;
  check_block(allocation_ratio > 1.9 && allocation_ratio < 2.1,
              "twice the text, twice the allocations", twice_count);

  /* Time: the least of five walks of each, up to three rounds. Under valgrind the allocations
   * above are the measure: its slowdown varies too much for a 10 % bound. */
  double time_ratio = 0;
  const int timed = getenv("TESSRA_UNDER_VALGRIND") == NULL;
  int linear = !timed;
  for (int round = 0; timed && round < 5 && !linear; ++round) {
    const double t1 = least_time(bundle, len, 5);
    const double t2 = least_time(twice, 2 * len, 5);
    time_ratio = t2 / t1;
    linear = time_ratio >= 1.8 && time_ratio <= 2.2;
  }
  check_block(linear, "twice the text, twice the time within 10 %", -1);
  printf("blocks %ld; allocations %ld and %ld (ratio %.3f); time ratio %.3f\n", n, once,
         twice_count, allocation_ratio, time_ratio);

  free(bundle);
  free(copies[0]);
  free(copies[1]);
  free(twice);
  return check_summary();
}
