/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Diagnostic log and traces of the platform service layer.
 *
 * qel_agps_debug_printf writes one line to the Android log under the tag "QelAgps" (and to the
 * debug log file while one is open); the kal_*_trace functions write to the Android log under
 * tags of their own. None of them returns a value.
 */
#ifndef QEL_DEBUG_H
#define QEL_DEBUG_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* Debug log levels: Android log priorities. */
#define QEL_DBG_VERBOSE 2
#define QEL_DBG_DEBUG 3
#define QEL_DBG_INFO 4
#define QEL_DBG_WARNING 5
#define QEL_DBG_ERROR 6

/* Trace classes used by the callers of the kal_*_trace functions. */
#define TRACE_FUNC 0
#define TRACE_INFO 2
#define TRACE_WARNING 3
#define TRACE_ERROR 4

/* The module id of an empty stack. */
#define MOD_NIL 0u

/* qel_agps_debug_printf formats one line (cut to 1023 characters) and writes it to the Android log
 * under "QelAgps" at the priority `level` selects (QEL_DBG_*; any other value writes at verbose
 * priority), and to the open debug log file, if any. */
TESSRA_API void qel_agps_debug_printf(int32_t level, const char* format, ...) TESSRA_PRINTF(2, 3);

/* kal_prompt_trace, kal_trace and kal_lib_trace write one message under "AGPS_PROMPT_TRC"
 * (debug), "AGPS_KAL_TRC" (debug) and "AGPS_LIB_TRC" (verbose); `trace_class` is not used. */
TESSRA_API void kal_prompt_trace(int32_t trace_class, const char* format, ...) TESSRA_PRINTF(2, 3);
TESSRA_API void kal_trace(int32_t trace_class, const char* format, ...) TESSRA_PRINTF(2, 3);
TESSRA_API void kal_lib_trace(int32_t trace_class, const char* format, ...) TESSRA_PRINTF(2, 3);

/* kal_wap_trace and kal_print_string_trace log the module and class through
 * qel_agps_debug_printf, then write the message under "AGPS_WAP_TRC" / "AGPS_STR_TRC" at the
 * priority `trace_class` selects: 0 and 1 debug, 2 info, 3 warning, 4 error, any other verbose. */
TESSRA_API void kal_wap_trace(uint32_t module_id, int32_t trace_class, const char* format, ...)
    TESSRA_PRINTF(3, 4);
TESSRA_API void kal_print_string_trace(uint32_t module_id, int32_t trace_class, const char* format,
                                       ...) TESSRA_PRINTF(3, 4);

/* kal_wsprintf reads none of its arguments and produces nothing; it only logs its name. */
TESSRA_API void kal_wsprintf(void* dest, ...);

/* sys_assert logs "sys assert!!!! file (line)" when `condition` is zero and returns. */
TESSRA_API void sys_assert(int32_t condition, const char* file, int32_t line);

/* sys_ext_assert does nothing. */
TESSRA_API void sys_ext_assert(void* arg, ...);

/* stack_get_active_module_id logs that the stack is empty and returns MOD_NIL. */
TESSRA_API uint32_t stack_get_active_module_id(void);

TESSRA_END_DECLS

#endif /* QEL_DEBUG_H */
