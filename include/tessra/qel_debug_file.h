/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The debug log file and the start and stop of the library's diagnostics.
 *
 * On a device where the marker file "/data/agps_supl/dbg_log" exists, qel_agps_debug_init creates
 * "/data/agps_supl/AgpsSuplDbg_<YYYYMMDD_hhmmss>.log" (named by the GMT+8 time) and every line of
 * qel_agps_debug_printf is copied into it until qel_agps_debug_uninit. Both also start and stop
 * the tracked allocator, whose leak report is logged at the stop.
 */
#ifndef QEL_DEBUG_FILE_H
#define QEL_DEBUG_FILE_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* Results of qel_agps_debug_init. */
#define QEL_DBG_INIT_OK 0
#define QEL_DBG_INIT_FILE_FAILED 2

/* qel_agps_debug_init starts the tracked allocator and, when the marker file exists, opens a new
 * debug log file (closing one left open by an earlier call). Returns QEL_DBG_INIT_OK (file logging
 * on, or off because there is no marker) or QEL_DBG_INIT_FILE_FAILED (the file could not be
 * created; errno is logged and no file is open). */
TESSRA_API int32_t qel_agps_debug_init(void);

/* qel_agps_debug_uninit logs its name (the file's last line) and closes the debug log file when
 * one is open, then logs the leak report of the tracked allocator to the Android log and stops
 * the allocator's tracking. */
TESSRA_API void qel_agps_debug_uninit(void);

TESSRA_END_DECLS

#endif /* QEL_DEBUG_FILE_H */
