/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Platform strings, 2-byte text and GSM 7-bit unpacking of the platform service layer.
 *
 * The platform's wide-string type is carried as 8-bit characters in this library: names of files
 * and directories are NUL-terminated strings of kal_wchar, which are plain bytes, so the
 * app_ucs2_str* functions are the C library's 8-bit string functions under the platform's names
 * and a name passes through them unchanged.
 *
 * Only the explicit converters read or write real 2-byte text: 16-bit units stored as byte pairs
 * and ended by the unit 0x0000. The writers store each unit little-endian (low byte first). A
 * byte becomes the unit of the same value (0xE9 becomes E9 00); a unit becomes its low-order byte.
 * One conversion writes at most 32768 bytes; longer text is cut there. A converter given a null
 * source or destination writes nothing and returns 0.
 */
#ifndef QEL_TEXT_H
#define QEL_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* One character of the platform's wide-string type, carried as one byte. */
typedef char kal_wchar;

/* The most bytes one conversion writes. */
#define APP_UCS2_MAX_OUTPUT_BYTES 32768u

/* app_ucs2_strlen returns the length of `s` in bytes (strlen). */
TESSRA_API size_t app_ucs2_strlen(const kal_wchar* s);

/* app_ucs2_strcmp returns strcmp(a, b). */
TESSRA_API int app_ucs2_strcmp(const kal_wchar* a, const kal_wchar* b);

/* app_ucs2_strncmp returns strncmp(a, b, n). */
TESSRA_API int app_ucs2_strncmp(const kal_wchar* a, const kal_wchar* b, size_t n);

/* app_ucs2_strcpy copies `src` with its NUL into the caller's `dst` (strcpy) and returns dst. */
TESSRA_API kal_wchar* app_ucs2_strcpy(kal_wchar* dst, const kal_wchar* src);

/* app_ucs2_strncpy copies at most `n` bytes of `src` into `dst` (strncpy: padded with NUL when
 * src is shorter, not terminated when it is not) and returns dst. */
TESSRA_API kal_wchar* app_ucs2_strncpy(kal_wchar* dst, const kal_wchar* src, size_t n);

/* app_ucs2_strcat appends `src` to the string in `dst` (strcat) and returns dst. */
TESSRA_API kal_wchar* app_ucs2_strcat(kal_wchar* dst, const kal_wchar* src);

/* app_ucs2_wcs_n_to_asc_str copies at most `n` bytes of the name `src` into `dst` as strncpy
 * does (padded with NUL when src is shorter, not terminated when src has n bytes or more: the
 * caller terminates) and returns 0. */
TESSRA_API int32_t app_ucs2_wcs_n_to_asc_str(char* dst, const kal_wchar* src, size_t n);

/* app_ucs2_wcs_to_asc_str converts nothing and writes nothing: it logs a warning and returns 0. */
TESSRA_API int32_t app_ucs2_wcs_to_asc_str(char* dst, const kal_wchar* src);

/* app_unicode_to_ucs2encoding writes the low 8 bits of `code` and a 0 byte to out[0] and out[1],
 * sets *length to 2 (when `length` is not null) and returns 1. With a null `out` it writes
 * nothing and returns 0. */
TESSRA_API uint8_t app_unicode_to_ucs2encoding(uint16_t code, uint8_t* length, uint8_t* out);

/* app_asc_str_to_ucs2_str writes the 8-bit string `src` into `dst` as 2-byte text, one unit per
 * byte, followed by the unit 00 00, and returns the bytes written: 2 * (strlen(src) + 1). */
TESSRA_API uint16_t app_asc_str_to_ucs2_str(char* dst, const char* src);

/* app_asc_str_n_to_ucs2_str converts at most `n` bytes of `src` into `dst`, one unit per byte; a
 * NUL byte becomes the terminating unit 00 00 and ends the conversion, and no terminator is
 * written when n bytes come before a NUL. Returns the bytes written (0 when n is 0). */
TESSRA_API uint16_t app_asc_str_n_to_ucs2_str(char* dst, const char* src, uint16_t n);

/* app_ucs2_str_to_asc_str reads 2-byte text that starts with a byte-order mark (FE FF big-endian,
 * FF FE little-endian), writes the low-order byte of each unit up to the unit 00 00 into `dst`,
 * then a NUL, and returns the characters written (NUL not counted). Without a mark it writes
 * nothing, not even a NUL, and returns 0. */
TESSRA_API uint16_t app_ucs2_str_to_asc_str(char* dst, const char* src);

/* app_ucs2_str_n_to_asc_str writes the first byte of each whole 2-byte unit within the first `n`
 * bytes of `src` (no byte-order mark; an odd last byte is not read), up to a unit 00 00, into
 * `dst`. No terminator is written. Returns the characters written. */
TESSRA_API uint16_t app_ucs2_str_n_to_asc_str(char* dst, const char* src, uint16_t n);

/* smsal_bit_mask: entry k (1 to 6) is the mask of the k low bits; entries 0 and 7 are 0x7F. */
TESSRA_API extern const uint8_t smsal_bit_mask[8];

/* smsal_gsm7_unpack writes `count` septets (only its low 16 bits are used) of the GSM 7-bit
 * packed text `src` to dst[0] .. dst[count - 1] as bytes 0 to 127, no terminator. Septet i is read
 * from stream bits bit_offset + 7i to bit_offset + 7i + 6, bit j of the stream being bit j % 8 of
 * src[j / 8]; only the bytes holding those bits are read. */
TESSRA_API void smsal_gsm7_unpack(const uint8_t* src, uint8_t* dst, uint32_t count,
                                  uint32_t bit_offset);

TESSRA_END_DECLS

#endif /* QEL_TEXT_H */
