/* What the project's public headers declare between YLIBC_API_BEGIN and
 * YLIBC_API_END is the shared libraries' interface; the libraries are
 * built with hidden visibility, so nothing else leaves them. */
#ifndef YLIBC_EXPORT_H
#define YLIBC_EXPORT_H

#if defined(__GNUC__)
#define YLIBC_API_BEGIN _Pragma("GCC visibility push(default)")
#define YLIBC_API_END   _Pragma("GCC visibility pop")
#else
#define YLIBC_API_BEGIN
#define YLIBC_API_END
#endif

#endif
