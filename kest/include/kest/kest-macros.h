/* Linkage and visibility markers shared by every public header. */
#ifndef KEST_MACROS_H
#define KEST_MACROS_H

#ifdef __cplusplus
#define KEST_BEGIN_DECLS extern "C" {
#define KEST_END_DECLS }
#else
#define KEST_BEGIN_DECLS
#define KEST_END_DECLS
#endif

/* Marks a function as part of the shared library's interface; everything
 * else is compiled with hidden visibility. */
#define KEST_EXPORT __attribute__((visibility("default")))

#if defined(__GNUC__)
#define KEST_GNUC_PRINTF(format_idx, arg_idx) \
  __attribute__((__format__(__printf__, format_idx, arg_idx)))
#define KEST_GNUC_NORETURN __attribute__((__noreturn__))
#define KEST_GNUC_DEPRECATED __attribute__((__deprecated__))
#else
#define KEST_GNUC_PRINTF(format_idx, arg_idx)
#define KEST_GNUC_NORETURN
#define KEST_GNUC_DEPRECATED
#endif

#endif
