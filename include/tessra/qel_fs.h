/* SPDX-License-Identifier: Apache-2.0 */
/*
 * File-system shim of the platform service layer, on the POSIX calls of the C library.
 *
 * Paths are NUL-terminated platform strings (kal_wchar, carried as 8-bit characters, see
 * qel_text.h) handed to the C library unchanged: no drive letter, no separator translation.
 *
 * Every function but FS_Open returns FS_NO_ERROR. Failures of reads, writes and size queries show
 * only in the count or size stored through the out-parameter (-1). Every call logs through
 * qel_agps_debug_printf.
 */
#ifndef QEL_FS_H
#define QEL_FS_H

#include <stdint.h>

#include "qel_text.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* The only result code of the shim. */
#define FS_NO_ERROR 0

/* Open flags of FS_Open; all other bits are ignored. */
#define FS_FLAG_READ_ONLY 0x100u /* file opened without FS_FLAG_CREATE: read-only */
#define FS_FLAG_DIRECTORY 0x800u /* open a directory instead of a file */
#define FS_FLAG_CREATE 0x10000u  /* file: create or empty it; directory: create it if missing */

/* FS_Open opens the file or (with FS_FLAG_DIRECTORY) the directory `path`.
 * A file gives its descriptor (0 or more), or -1 when the open fails. With FS_FLAG_CREATE the file
 * is opened read-write, created with permissions 0660 (before the umask) or emptied; without it
 * it is opened read-only under FS_FLAG_READ_ONLY and read-write otherwise.
 * A directory gives a handle other than 0, or 0 when the open fails (also while 128 directories
 * are open, which is as many as the shim keeps apart from files): where pointers are 32 bits
 * it is the directory stream's address (negative when that lies above 2 GiB), elsewhere a
 * descriptor above 0. With FS_FLAG_CREATE a missing directory is made first (FS_CreateDir). The
 * caller releases either handle with FS_Close. */
TESSRA_API int32_t FS_Open(const kal_wchar* path, uint32_t flags);

/* FS_CreateDir makes the directory `path` (last component only, permissions 0770 before the
 * umask) and returns FS_NO_ERROR whether or not it succeeded; failures are logged. */
TESSRA_API int32_t FS_CreateDir(const kal_wchar* path);

/* FS_Read reads at most `length` bytes (one read, no loop over short reads) into the caller's
 * `buffer`, stores the bytes read (0 at the end of the file, -1 on error or for a negative
 * `length`) through `read_count` when that is not null, and returns FS_NO_ERROR. */
TESSRA_API int32_t FS_Read(int32_t handle, void* buffer, int32_t length, int32_t* read_count);

/* FS_Write writes `length` bytes of `buffer` (one write), stores the bytes written or -1 (an
 * error, or a negative `length`) through `written_count` when that is not null, and returns
 * FS_NO_ERROR. */
TESSRA_API int32_t FS_Write(int32_t handle, const void* buffer, int32_t length,
                            int32_t* written_count);

/* FS_GetFileSize stores the size of the open file through `size` (-1 when a seek fails or the size
 * does not fit), leaves the file position where it was and returns FS_NO_ERROR. */
TESSRA_API int32_t FS_GetFileSize(int32_t handle, int32_t* size);

/* FS_Close closes a handle from FS_Open (a file descriptor, or a directory handle, whose stream it
 * releases) and returns FS_NO_ERROR. */
TESSRA_API int32_t FS_Close(int32_t handle);

/* Operations without effect: each logs one line, changes nothing, writes nothing through its
 * arguments and returns FS_NO_ERROR. FS_GetAttributes therefore never reports a path missing, and
 * FS_Delete (also exported as FS_XDelete) removes nothing. */
TESSRA_API int32_t FS_SetCurrentDir(const kal_wchar* dir_name);
TESSRA_API int32_t FS_GetDrive(uint32_t type, uint32_t serial, uint32_t alt_mask);
TESSRA_API int32_t FS_Commit(int32_t handle);
TESSRA_API int32_t FS_GetAttributes(const kal_wchar* file_name);
TESSRA_API int32_t FS_SetAttributes(const kal_wchar* file_name, uint8_t attributes);
TESSRA_API int32_t FS_Delete(const kal_wchar* file_name);
TESSRA_API int32_t FS_XDelete(const kal_wchar* file_name);
TESSRA_API int32_t FS_Extend(int32_t handle, uint32_t length);
TESSRA_API int32_t FS_FindFirst(const kal_wchar* pattern, uint8_t attributes,
                                uint8_t attribute_mask, void* file_info, kal_wchar* file_name,
                                uint32_t max_length);
TESSRA_API int32_t FS_FindNext(int32_t handle, void* file_info, kal_wchar* file_name,
                               uint32_t max_length);
TESSRA_API int32_t FS_FindClose(int32_t handle);

TESSRA_END_DECLS

#endif /* QEL_FS_H */
