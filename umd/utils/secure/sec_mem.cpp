// Bounds-checked copy, move and fill.  The success path is one combined
// test and one copy; the analysis of a refusal lives in out-of-line error
// routines so that the common path stays short.
// The exported definitions themselves, not the call-site fast path.
#define SECUREC_OUT_OF_LINE_ONLY 1

#include <stdint.h>
#include <string.h>

#include "umd/utils/secure/sec_internal.h"
#include "umd/utils/secure/securec.h"

namespace {

using Secure::Internal::FillSmall;
using Secure::Internal::kInlineCopyMax;
using Secure::Internal::kInlineFillMax;
using Secure::Internal::MoveSmall;

// Touching ranges count as disjoint: with dest 100 and src 108, a count of 8 passes (108 <= 108)
// and 9 does not. Equal pointers satisfy neither half, so a copy onto itself takes the slow path,
// where MemcpyError answers SECUREC_EOK.
inline bool RangesDisjoint(const void* dest, const void* src, size_t count)
{
    const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return (s < d && s + count <= d) || (d < s && d + count <= s);
}

// Keeps a fill alive even when the destination is never read again.
inline void KeepStore(void* dest)
{
    // The empty assembly takes the pointer and claims to touch memory, so the compiler must assume
    // the filled bytes are read and cannot drop the fill as a dead store.
    __asm__ __volatile__("" : : "r"(dest) : "memory");
}

__attribute__((noinline, cold)) errno_t MemcpyError(void* dest, size_t destMax, const void* src,
                                                    size_t count)
{
    // The size is judged first because the resets below write destMax bytes; an unusable size or a
    // null destination returns with nothing written.
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    // A null source is refused even when count is 0, and the whole destination is cleared.
    if (src == nullptr) {
        memset(dest, 0, destMax);
        return SECUREC_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return SECUREC_ERANGE_AND_RESET;
    }
    const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    // With dest 100, src 104 and count 8, 104 < 108 means overlap. The reset then also clears any
    // part of the source lying within destMax bytes of dest.
    if ((s < d && d < s + count) || (d < s && s < d + count)) {
        memset(dest, 0, destMax);
        return SECUREC_EOVERLAP_AND_RESET;
    }
    // Nothing to copy: count 0, or the source is the destination.
    return SECUREC_EOK;
}

__attribute__((noinline, cold)) errno_t MemsetError(void* dest, size_t destMax, int c)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    // Only count > destMax gets this far. The buffer is filled to its end with c, not zeroed:
    // destMax 8 and count 12 write 8 bytes and still report the error.
    memset(dest, c, destMax);
    KeepStore(dest);
    return SECUREC_ERANGE_AND_RESET;
}

inline bool CopyFastTest(void* dest, size_t destMax, const void* src, size_t count, bool checkLimit)
{
    // A destMax of 0 needs no test of its own, since 1 <= count <= destMax excludes it. A false
    // result is not yet a refusal: MemcpyError sorts out the harmless cases.
    return count >= 1 && count <= destMax && (!checkLimit || destMax <= SECUREC_MEM_MAX_LEN) &&
           dest != nullptr && src != nullptr && RangesDisjoint(dest, src, count);
}

inline void CopyWithInlineSmall(void* dest, const void* src, size_t count)
{
    if (count <= kInlineCopyMax) {
        MoveSmall(static_cast<unsigned char*>(dest), static_cast<const unsigned char*>(src), count);
    } else {
        // memcpy requires disjoint ranges, which CopyFastTest has established before either caller
        // gets here.
        memcpy(dest, src, count);
    }
}

inline void FillWithInlineSmall(void* dest, int c, size_t count)
{
    if (count <= kInlineFillMax) {
        FillSmall(static_cast<unsigned char*>(dest), static_cast<unsigned char>(c), count);
    } else {
        memset(dest, c, count);
    }
    KeepStore(dest);
}

}  // namespace

extern "C" {

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (__builtin_expect(CopyFastTest(dest, destMax, src, count, true), 1)) {
        memcpy(dest, src, count);
        return SECUREC_EOK;
    }
    return MemcpyError(dest, destMax, src, count);
}

errno_t memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count)
{
    if (__builtin_expect(CopyFastTest(dest, destMax, src, count, true), 1)) {
        CopyWithInlineSmall(dest, src, count);
        return SECUREC_EOK;
    }
    return MemcpyError(dest, destMax, src, count);
}

errno_t memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count)
{
    // The upper limit is skipped only on this path. A call failing another test, even just with
    // count 0, still gets SECUREC_ERANGE from MemcpyError if destMax exceeds the limit.
    if (__builtin_expect(CopyFastTest(dest, destMax, src, count, false), 1)) {
        CopyWithInlineSmall(dest, src, count);
        return SECUREC_EOK;
    }
    return MemcpyError(dest, destMax, src, count);
}

errno_t memmove_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (destMax == 0 || destMax > SECUREC_MEM_MAX_LEN) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (src == nullptr) {
        memset(dest, 0, destMax);
        return SECUREC_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return SECUREC_ERANGE_AND_RESET;
    }
    // Overlap is allowed here, so unlike in memcpy_s it causes no reset.
    if (dest != src && count != 0) {
        memmove(dest, src, count);
    }
    return SECUREC_EOK;
}

errno_t memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (__builtin_expect(destMax <= SECUREC_MEM_MAX_LEN && dest != nullptr && count <= destMax, 1)) {
        memset(dest, c, count);
        KeepStore(dest);
        return SECUREC_EOK;
    }
    return MemsetError(dest, destMax, c);
}

errno_t memset_sOptAsm(void* dest, size_t destMax, int c, size_t count)
{
    if (__builtin_expect(destMax <= SECUREC_MEM_MAX_LEN && dest != nullptr && count <= destMax, 1)) {
        FillWithInlineSmall(dest, c, count);
        return SECUREC_EOK;
    }
    return MemsetError(dest, destMax, c);
}

errno_t memset_sOptTc(void* dest, size_t destMax, int c, size_t count)
{
    // An oversized destMax passes as long as count fits; otherwise MemsetError rejects it without
    // writing.
    if (__builtin_expect(dest != nullptr && count <= destMax, 1)) {
        FillWithInlineSmall(dest, c, count);
        return SECUREC_EOK;
    }
    return MemsetError(dest, destMax, c);
}

}  // extern "C"
