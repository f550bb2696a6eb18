// Bounds-checked memory, string and print functions.  Both drivers make
// every copy, fill and formatted print through these; libkrel exports them
// unmangled, libzentgl links them statically in place of libc_secshared.
#ifndef UMD_UTILS_SECURE_SECUREC_H
#define UMD_UTILS_SECURE_SECUREC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// Optimised call sites make the success test of the three common memory
// functions themselves and copy, move or fill directly, so a checked copy
// costs no more than the plain one; anything the test refuses goes to the
// exported function, which analyses it.  Results are the same either way.
// The library's own definitions are built with SECUREC_OUT_OF_LINE_ONLY.
#if defined(__GNUC__) && defined(__OPTIMIZE__) && !defined(SECUREC_OUT_OF_LINE_ONLY)
#define SECUREC_INLINE_FAST_PATH 1
errno_t SecMemcpyOutOfLine(void* dest, size_t destMax, const void* src, size_t count) __asm__("memcpy_s");
errno_t SecMemmoveOutOfLine(void* dest, size_t destMax, const void* src, size_t count) __asm__("memmove_s");
errno_t SecMemsetOutOfLine(void* dest, size_t destMax, int c, size_t count) __asm__("memset_s");

extern __inline __attribute__((__gnu_inline__, __always_inline__)) errno_t
memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    const uintptr_t d = (uintptr_t)dest;
    const uintptr_t s = (uintptr_t)src;
    /* disjoint ranges: each start at least count bytes past the other one */
    if (count - 1 < destMax && destMax <= SECUREC_MEM_MAX_LEN && d != 0 && s != 0 && d - s >= count &&
        s - d >= count) {
        memcpy(dest, src, count);
        return SECUREC_EOK;
    }
    return SecMemcpyOutOfLine(dest, destMax, src, count);
}

extern __inline __attribute__((__gnu_inline__, __always_inline__)) errno_t
memmove_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (destMax - 1 < SECUREC_MEM_MAX_LEN && dest != 0 && src != 0 && count <= destMax) {
        memmove(dest, src, count);
        return SECUREC_EOK;
    }
    return SecMemmoveOutOfLine(dest, destMax, src, count);
}

extern __inline __attribute__((__gnu_inline__, __always_inline__)) errno_t
memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (destMax <= SECUREC_MEM_MAX_LEN && dest != 0 && count <= destMax) {
        memset(dest, c, count);
        /* the fill stays even when the destination is never read again */
        __asm__ __volatile__("" : : "r"(dest) : "memory");
        return SECUREC_EOK;
    }
    return SecMemsetOutOfLine(dest, destMax, c, count);
}
#endif

#ifdef __cplusplus
}
#endif

#endif
