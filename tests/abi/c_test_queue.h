/*
 * A byte queue between a client's transport callbacks and an OpenSSL server in the same program.
 * Each direction says would-block on every other call, so the client goes through its
 * would-block paths throughout a handshake. A program may define QUEUE_SIZE before including
 * this header.
 */
#ifndef TESSRA_TESTS_ABI_C_TEST_QUEUE_H
#define TESSRA_TESTS_ABI_C_TEST_QUEUE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sec_ssl.h"

#ifndef QUEUE_SIZE
#define QUEUE_SIZE (1 << 16)
#endif

struct queue {
  unsigned char bytes[QUEUE_SIZE];
  size_t head, tail;
  int blocked; /* the last call said would-block */
};

/* queue_read hands out up to `length` queued bytes; would-block on every other call and when
 * nothing is queued. */
static inline int32_t queue_read(struct queue* q, void* buffer, int32_t length) {
  size_t n;
  q->blocked = !q->blocked;
  if (q->blocked || q->head == q->tail) return SEC_SSL_ERR_WOULD_BLOCK;
  n = q->tail - q->head;
  if (n > (size_t)length) n = (size_t)length;
  memcpy(buffer, q->bytes + q->head, n);
  q->head += n;
  return (int32_t)n;
}

/* queue_write queues all `length` bytes; would-block on every other call, -1 when they do not
 * fit. */
static inline int32_t queue_write(struct queue* q, const void* buffer, int32_t length) {
  q->blocked = !q->blocked;
  if (q->blocked) return SEC_SSL_ERR_WOULD_BLOCK;
  if (q->tail + (size_t)length > QUEUE_SIZE) return -1;
  memcpy(q->bytes + q->tail, buffer, (size_t)length);
  q->tail += (size_t)length;
  return length;
}

#endif /* TESSRA_TESTS_ABI_C_TEST_QUEUE_H */
