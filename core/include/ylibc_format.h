/* Arguments for the long formats, so that a line prints the same text on
 * the device, where long has 32 bits, and on a 64-bit build machine.
 * "%ld", "%lu", "%lx" and "%lX" take their argument through YLIBC_FMT_LONG
 * or YLIBC_FMT_ULONG, which keep the device's 32 bits of the value;
 * "%lld" and "%llu" take YLIBC_FMT_LLONG or YLIBC_FMT_ULLONG, since int64_t
 * and off_t are long on one target and long long on the other. The
 * compiler's format check then holds on both targets. */
#ifndef YLIBC_FORMAT_H
#define YLIBC_FORMAT_H

#include <stdint.h>

#define YLIBC_FMT_LONG(v)   ((long)(int32_t)(v))
#define YLIBC_FMT_ULONG(v)  ((unsigned long)(uint32_t)(v))
#define YLIBC_FMT_LLONG(v)  ((long long)(int64_t)(v))
#define YLIBC_FMT_ULLONG(v) ((unsigned long long)(uint64_t)(v))

#endif
