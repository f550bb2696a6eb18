// Bounds-checked string copy and append.  A refused string leaves the empty
// string behind (first byte 0); the rest of the destination is not touched.
#include <stdint.h>
#include <string.h>

#include "umd/utils/secure/sec_internal.h"
#include "umd/utils/secure/securec.h"

namespace {

// Largest copy, terminator included, that strcpy_s hands to MoveSmall instead of memcpy.
constexpr size_t kInlineStringMax = 32;

// Addresses are compared as integers because ordering pointers into different objects is not
// defined by the language.
inline uintptr_t Addr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

inline bool SizeUsable(size_t destMax)
{
    return destMax != 0 && destMax <= SECUREC_STRING_MAX_LEN;
}

}  // namespace

extern "C" {

// Works out which error a refused copy gets. The order matters: the size and the destination are
// checked first, since the later cases write to strDest[0]. The codes ending in AND_RESET tell the
// caller that this write happened.
errno_t strcpy_error(char* strDest, size_t destMax, const char* strSrc)
{
    if (!SizeUsable(destMax)) {
        return SECUREC_ERANGE;
    }
    if (strDest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return SECUREC_EINVAL_AND_RESET;
    }
    // No terminator within destMax bytes means the string needs at least one byte more than there
    // is.
    if (strnlen(strSrc, destMax) == destMax) {
        strDest[0] = '\0';
        return SECUREC_ERANGE_AND_RESET;
    }
    // The string fits; reached from strcpy_s only when it is copied onto itself.
    return SECUREC_EOK;
}

errno_t strcpy_s(char* strDest, size_t destMax, const char* strSrc)
{
    if (!SizeUsable(destMax) || strDest == nullptr || strSrc == nullptr || strDest == strSrc) {
        return strcpy_error(strDest, destMax, strSrc);
    }
    const size_t length = strnlen(strSrc, destMax);
    if (length + 1 > destMax) {
        return strcpy_error(strDest, destMax, strSrc);
    }
    const size_t total = length + 1;
    // The ranges are disjoint if one ends at or before the start of the other, terminator
    // included. "abc" takes 4 bytes, so a source at 100 and a destination at 104 are fine, but a
    // destination at 103 is refused.
    if (Addr(strSrc) + total <= Addr(strDest) || Addr(strDest) + total <= Addr(strSrc)) {
        if (total <= kInlineStringMax) {
            Secure::Internal::MoveSmall(reinterpret_cast<unsigned char*>(strDest),
                                        reinterpret_cast<const unsigned char*>(strSrc), total);
        } else {
            memcpy(strDest, strSrc, total);
        }
        return SECUREC_EOK;
    }
    strDest[0] = '\0';
    return SECUREC_EOVERLAP_AND_RESET;
}

errno_t strncpy_error(char* strDest, size_t destMax, const char* strSrc, size_t count)
{
    if (!SizeUsable(destMax)) {
        return SECUREC_ERANGE;
    }
    if (strDest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return SECUREC_EINVAL_AND_RESET;
    }
    if (count > SECUREC_STRING_MAX_LEN) {
        strDest[0] = '\0';
        return SECUREC_ERANGE_AND_RESET;
    }
    // Copying nothing is a success and still leaves a terminated, empty string.
    if (count == 0) {
        strDest[0] = '\0';
        return SECUREC_EOK;
    }
    size_t roomLeft = destMax;
    size_t countLeft = count;
    const char* p = strSrc;
    while (*p != '\0' && roomLeft > 0 && countLeft > 0) {
        ++p;
        --roomLeft;
        --countLeft;
    }
    // The room is used up only if both the text and the count reach destMax, which leaves no byte
    // for the terminator. With destMax 4 and "abcd", count 4 is refused, while count 3 stops with
    // one byte left.
    if (roomLeft == 0) {
        strDest[0] = '\0';
        return SECUREC_ERANGE_AND_RESET;
    }
    return SECUREC_EOK;
}

errno_t strncpy_s(char* strDest, size_t destMax, const char* strSrc, size_t count)
{
    if (!SizeUsable(destMax) || strDest == nullptr || strSrc == nullptr || count == 0 ||
        count > SECUREC_STRING_MAX_LEN) {
        return strncpy_error(strDest, destMax, strSrc, count);
    }
    size_t length;
    // A count below destMax may cut the string, since the count plus a terminator fits. Otherwise
    // the whole string has to fit: with destMax 4, "abcdef" and count 3 give "abc", and count 4 is
    // refused.
    if (count < destMax) {
        length = strnlen(strSrc, count);
    } else {
        length = strnlen(strSrc, destMax);
        if (length == destMax) {
            // Too long to hold; a string is never cut to the destination size.
            strDest[0] = '\0';
            return SECUREC_ERANGE_AND_RESET;
        }
    }
    // Copying onto itself needs no move, but the count may still shorten the string in place.
    if (strDest == strSrc) {
        strDest[length] = '\0';
        return SECUREC_EOK;
    }
    // The strict comparison accounts for the terminator, which lands at strDest + length and must
    // not fall on the source.
    if (Addr(strSrc) + length < Addr(strDest) || Addr(strDest) + length < Addr(strSrc)) {
        memcpy(strDest, strSrc, length);
        // Written separately because the source has no terminator at this place when the count cut
        // it.
        strDest[length] = '\0';
        return SECUREC_EOK;
    }
    strDest[0] = '\0';
    return SECUREC_EOVERLAP_AND_RESET;
}

errno_t strcat_s(char* strDest, size_t destMax, const char* strSrc)
{
    if (!SizeUsable(destMax)) {
        return SECUREC_ERANGE;
    }
    if (strDest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return SECUREC_EINVAL_AND_RESET;
    }
    // Equals destMax if the destination holds no terminator. The room is then 0, and the tests
    // below report that case as an invalid argument.
    const size_t destLen = strnlen(strDest, destMax);
    const size_t room = destMax - destLen;
    size_t srcLen = 0;
    // With at least 9 bytes of room the loop stays within the limit and room - 9 cannot wrap below
    // zero. On either path srcLen is at most room, and reaching room means the source does not
    // fit.
    if (room > 8) {
        // Short sources, the common case, are measured without a library call.
        while (srcLen < 9 && strSrc[srcLen] != '\0') {
            ++srcLen;
        }
        if (srcLen == 9) {
            srcLen += strnlen(strSrc + 9, room - 9);
        }
    } else {
        srcLen = strnlen(strSrc, room);
    }

    const uintptr_t d = Addr(strDest);
    const uintptr_t s = Addr(strSrc);
    // The result ends with its terminator at d + destLen + srcLen and the source with its own at s
    // + srcLen, so touching either address already counts as overlap.
    if ((d < s && d + destLen + srcLen >= s) || (s < d && s + srcLen >= d)) {
        strDest[0] = '\0';
        // The source starts right behind a destination without a terminator. It does not lie
        // inside the buffer, so the missing terminator is reported and not an overlap.
        if (destLen == destMax && s >= d + destLen) {
            return SECUREC_EINVAL_AND_RESET;
        }
        return SECUREC_EOVERLAP_AND_RESET;
    }
    // Equal pointers pass the overlap test, which only compares unequal addresses, and are caught
    // here. For the size, "abc" in 8 bytes takes "defg", as 3 + 4 = 7 leaves one for the
    // terminator, but not "defgh".
    if (destLen + srcLen >= destMax || strDest == strSrc) {
        strDest[0] = '\0';
        return destLen == destMax ? SECUREC_EINVAL_AND_RESET : SECUREC_ERANGE_AND_RESET;
    }
    // The extra byte is the source's terminator, which is known to be there because srcLen is less
    // than the room.
    memcpy(strDest + destLen, strSrc, srcLen + 1);
    return SECUREC_EOK;
}

}  // extern "C"
