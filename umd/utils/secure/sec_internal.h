// Inline small copies and fills shared by the bounds-checked functions.
// Fixed-size moves compile to plain register loads and stores, so blocks up
// to these sizes never reach the system library.  Two moves that overlap in
// the middle cover every count of a size class, and both write exactly the
// bytes of the range.
#ifndef UMD_UTILS_SECURE_SEC_INTERNAL_H
#define UMD_UTILS_SECURE_SEC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace Secure::Internal {

constexpr size_t kInlineCopyMax = 64;
constexpr size_t kInlineFillMax = 32;

template <size_t N>
inline void MoveBlock(unsigned char* dest, const unsigned char* src)
{
    __builtin_memcpy(dest, src, N);
}

// count from 1 to 64; the ranges must not overlap.
inline void CopySmall(unsigned char* dest, const unsigned char* src, size_t count)
{
    if (count >= 32) {
        MoveBlock<32>(dest, src);
        MoveBlock<32>(dest + count - 32, src + count - 32);
    } else if (count >= 16) {
        MoveBlock<16>(dest, src);
        MoveBlock<16>(dest + count - 16, src + count - 16);
    } else if (count >= 8) {
        MoveBlock<8>(dest, src);
        MoveBlock<8>(dest + count - 8, src + count - 8);
    } else if (count >= 4) {
        MoveBlock<4>(dest, src);
        MoveBlock<4>(dest + count - 4, src + count - 4);
    } else if (count >= 2) {
        MoveBlock<2>(dest, src);
        MoveBlock<2>(dest + count - 2, src + count - 2);
    } else if (count == 1) {
        *dest = *src;
    }
}

template <size_t N>
inline void StoreBlock(unsigned char* dest, uint64_t pattern)
{
    uint64_t words[(N + 7) / 8];
    for (size_t i = 0; i < (N + 7) / 8; ++i) {
        words[i] = pattern;
    }
    __builtin_memcpy(dest, words, N);
}

// count from 1 to 32.
inline void FillSmall(unsigned char* dest, unsigned char value, size_t count)
{
    const uint64_t pattern = 0x0101010101010101ULL * value;
    if (count >= 16) {
        StoreBlock<16>(dest, pattern);
        StoreBlock<16>(dest + count - 16, pattern);
    } else if (count >= 8) {
        StoreBlock<8>(dest, pattern);
        StoreBlock<8>(dest + count - 8, pattern);
    } else if (count >= 4) {
        StoreBlock<4>(dest, pattern);
        StoreBlock<4>(dest + count - 4, pattern);
    } else if (count >= 2) {
        StoreBlock<2>(dest, pattern);
        StoreBlock<2>(dest + count - 2, pattern);
    } else if (count == 1) {
        *dest = value;
    }
}

}  // namespace Secure::Internal

#endif
