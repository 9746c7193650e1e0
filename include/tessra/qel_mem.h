/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Memory services of the platform service layer: the tracked allocator and the byte functions.
 *
 * Blocks from sys_mem_alloc / qel_agps_debug_malloc come from the C library's heap. While the
 * tracker runs (from qel_agps_debug_mem_init to qel_agps_debug_mem_deinit, normally started and
 * stopped by qel_agps_debug_init / qel_agps_debug_uninit) every block is recorded with its size
 * and the caller's source file and line, so that the blocks still held can be reported as leaks.
 */
#ifndef QEL_MEM_H
#define QEL_MEM_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* sys_mem_alloc returns a block of `size` bytes (not cleared), recorded under `file` and `line`
 * while the tracker runs, or NULL when the heap is exhausted. The caller releases it with
 * sys_mem_free. */
TESSRA_API void* sys_mem_alloc(uint32_t size, const char* file, int32_t line);

/* sys_mem_free releases a block from sys_mem_alloc and drops its record. NULL is logged as a
 * warning with `file` and `line` and otherwise ignored. */
TESSRA_API void sys_mem_free(void* block, const char* file, int32_t line);

/* sys_mem_cpy copies `count` bytes from `source` to `destination` (which must not overlap) and
 * returns `destination`. */
TESSRA_API void* sys_mem_cpy(void* destination, const void* source, uint32_t count);

/* sys_mem_set fills `count` bytes at `destination` with the low byte of `value` and returns
 * `destination`. */
TESSRA_API void* sys_mem_set(void* destination, int32_t value, uint32_t count);

/* sys_mem_cmp compares `count` bytes as memcmp does: below, equal to or above 0. */
TESSRA_API int32_t sys_mem_cmp(const void* a, const void* b, uint32_t count);

/* qel_agps_debug_malloc is sys_mem_alloc: a block of `size` bytes or NULL (logged as an error with
 * the size, `file` and `line`). */
TESSRA_API void* qel_agps_debug_malloc(uint32_t size, const char* file, int32_t line);

/* qel_agps_debug_free is sys_mem_free: releases `block` whether or not it is tracked. */
TESSRA_API void qel_agps_debug_free(void* block, const char* file, int32_t line);

/* qel_agps_debug_mem_init starts the tracker. A tracker already running keeps its records. */
TESSRA_API void qel_agps_debug_mem_init(void);

/* qel_agps_debug_mem_record_dump logs every tracked block (address, size, file and line, newest
 * first) between a header and an end line, or that there is no leak. */
TESSRA_API void qel_agps_debug_mem_record_dump(void);

/* qel_agps_debug_mem_deinit stops the tracker and forgets its records; the blocks they described
 * stay allocated and can still be released with sys_mem_free. */
TESSRA_API void qel_agps_debug_mem_deinit(void);

TESSRA_END_DECLS

#endif /* QEL_MEM_H */
