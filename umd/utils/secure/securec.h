// Bounds-checked memory, string and print functions.  Both drivers make
// every copy, fill and formatted print through these; libkrel exports them
// unmangled, libzentgl links them statically in place of libc_secshared.
#ifndef UMD_UTILS_SECURE_SECUREC_H
#define UMD_UTILS_SECURE_SECUREC_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

// Result codes shared by the memory and string families.  Bit 7 set means
// the destination was reset.
enum {
    SECUREC_EOK = 0,
    SECUREC_EINVAL = 22,
    SECUREC_ERANGE = 34,
    SECUREC_EOVERLAP = 54,
    SECUREC_EINVAL_AND_RESET = 22 + 128,
    SECUREC_ERANGE_AND_RESET = 34 + 128,
    SECUREC_EOVERLAP_AND_RESET = 54 + 128,
};

#define SECUREC_MEM_MAX_LEN 0x7FFFFFFFUL
#define SECUREC_STRING_MAX_LEN 0x7FFFFFFFUL

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
errno_t memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
errno_t memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
errno_t memmove_s(void* dest, size_t destMax, const void* src, size_t count);
errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
errno_t memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
errno_t memset_sOptTc(void* dest, size_t destMax, int c, size_t count);

errno_t strcpy_s(char* strDest, size_t destMax, const char* strSrc);
errno_t strncpy_s(char* strDest, size_t destMax, const char* strSrc, size_t count);
errno_t strcat_s(char* strDest, size_t destMax, const char* strSrc);
errno_t strcpy_error(char* strDest, size_t destMax, const char* strSrc);
errno_t strncpy_error(char* strDest, size_t destMax, const char* strSrc, size_t count);

int sprintf_s(char* strDest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int snprintf_truncated_s(char* strDest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList)
    __attribute__((format(printf, 3, 0)));
int vsnprintf_s(char* strDest, size_t destMax, size_t count, const char* format, va_list argList)
    __attribute__((format(printf, 4, 0)));
int vsnprintf_truncated_s(char* strDest, size_t destMax, const char* format, va_list argList)
    __attribute__((format(printf, 3, 0)));

// The formatting engine under the print functions: the character count,
// -1 for a format or conversion error, -2 when the output was cut.
int SecVsnprintfImpl(char* string, size_t count, const char* format, va_list argList);

#ifdef __cplusplus
}
#endif

#endif
