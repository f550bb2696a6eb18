// Bounds-checked formatted print.  The formatting itself is the engine's;
// these only check the arguments and decide what a result that did not fit
// leaves behind.
#include <stdarg.h>

#include "umd/utils/secure/securec.h"

namespace {

// The two failures that SecVsnprintfImpl tells apart. The public functions differ mainly in what
// they do with the second one.
constexpr int kEngineError = -1;
constexpr int kEngineCut = -2;
// One below the largest int, so that count + 1 for the terminator still fits in an int.
constexpr size_t kMaxPrintCount = 0x7FFFFFFEUL;

inline bool DestUsable(const char* strDest, size_t destMax)
{
    return strDest != nullptr && destMax != 0 && destMax <= SECUREC_STRING_MAX_LEN;
}

inline int RefuseArguments(char* strDest, size_t destMax)
{
    // The destination is tested again because the refusal may be about the format or the count
    // alone. Then the buffer is good and is emptied; with a null pointer or a bad size nothing is
    // written.
    if (DestUsable(strDest, destMax)) {
        strDest[0] = '\0';
    }
    return -1;
}

}  // namespace

extern "C" {

int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList)
{
    if (format == nullptr || !DestUsable(strDest, destMax)) {
        return RefuseArguments(strDest, destMax);
    }
    const int ret = SecVsnprintfImpl(strDest, destMax, format, argList);
    // A cut counts as a failure here: the partial text the engine left is discarded.
    if (ret < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return ret;
}

int vsnprintf_s(char* strDest, size_t destMax, size_t count, const char* format, va_list argList)
{
    if (format == nullptr || !DestUsable(strDest, destMax) || count > kMaxPrintCount) {
        return RefuseArguments(strDest, destMax);
    }
    int ret;
    // The count leaves room for a terminator, so the engine gets count + 1 bytes and the count
    // becomes the limit. With destMax 8 and count 3, "abcdef" leaves "abc" and returns -1. With
    // destMax 4 and count 10 the destination is the limit, and a cut empties it.
    if (count < destMax) {
        ret = SecVsnprintfImpl(strDest, count + 1, format, argList);
        if (ret == kEngineCut) {
            // The text cut to count characters stays for the caller.
            return -1;
        }
    } else {
        ret = SecVsnprintfImpl(strDest, destMax, format, argList);
    }
    if (ret < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return ret;
}

int vsnprintf_truncated_s(char* strDest, size_t destMax, const char* format, va_list argList)
{
    if (format == nullptr || !DestUsable(strDest, destMax)) {
        return RefuseArguments(strDest, destMax);
    }
    const int ret = SecVsnprintfImpl(strDest, destMax, format, argList);
    // A cut is a success here. The engine fills the buffer before it reports one, so the length is
    // destMax - 1.
    if (ret == kEngineCut) {
        return static_cast<int>(destMax - 1);
    }
    if (ret == kEngineError || ret < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return ret;
}

int sprintf_s(char* strDest, size_t destMax, const char* format, ...)
{
    va_list ap;
    // The list is started and ended in this function, and the engine reads its arguments from its
    // own copy.
    va_start(ap, format);
    const int ret = vsprintf_s(strDest, destMax, format, ap);
    va_end(ap);
    return ret;
}

int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_s(strDest, destMax, count, format, ap);
    va_end(ap);
    return ret;
}

int snprintf_truncated_s(char* strDest, size_t destMax, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_truncated_s(strDest, destMax, format, ap);
    va_end(ap);
    return ret;
}

}  // extern "C"
