/* SPDX-License-Identifier: Apache-2.0 */
/* Export and linkage macros shared by the public headers of libtessra. */
#ifndef TESSRA_EXPORT_H
#define TESSRA_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TESSRA_API __attribute__((visibility("default")))
#define TESSRA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TESSRA_API
#define TESSRA_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define TESSRA_BEGIN_DECLS extern "C" {
#define TESSRA_END_DECLS }
#else
#define TESSRA_BEGIN_DECLS
#define TESSRA_END_DECLS
#endif

#endif /* TESSRA_EXPORT_H */
