/* Layout checks of the shared records, made where their headers are read,
 * by C and C++ programs alike. */
#ifndef YLIBC_LAYOUT_H
#define YLIBC_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
#define YLIBC_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define YLIBC_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
