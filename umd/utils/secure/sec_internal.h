// Inline small copies and fills shared by the bounds-checked functions.
// Small blocks never reach the system library: a call into it would cost as
// much as the copy itself.  Fixed-size moves compile
// to plain register loads and stores; a run of chunks from the start and
// the same number from the end, overlapping in the middle, covers every
// count of a size class and writes exactly the bytes of the range.
#ifndef UMD_UTILS_SECURE_SEC_INTERNAL_H
#define UMD_UTILS_SECURE_SEC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace Secure::Internal {

constexpr size_t kInlineCopyMax = 64;
constexpr size_t kInlineFillMax = 32;

// count from K * C to 2 * K * C.  Every byte is loaded before any is
// stored, so overlapping ranges are moved correctly too.
template <size_t C, size_t K>
inline void MoveChunks(unsigned char* dest, const unsigned char* src, size_t count)
{
    unsigned char head[K][C];
    unsigned char tail[K][C];
    for (size_t k = 0; k < K; ++k) {
        __builtin_memcpy(head[k], src + k * C, C);
        __builtin_memcpy(tail[k], src + count - (K - k) * C, C);
    }
    for (size_t k = 0; k < K; ++k) {
        __builtin_memcpy(dest + k * C, head[k], C);
        __builtin_memcpy(dest + count - (K - k) * C, tail[k], C);
    }
}

// count from 0 to kInlineCopyMax; the ranges may overlap.
inline void MoveSmall(unsigned char* dest, const unsigned char* src, size_t count)
{
    if (count > 16) {
        if (count > 32) {
            MoveChunks<16, 2>(dest, src, count);
        } else {
            MoveChunks<16, 1>(dest, src, count);
        }
    } else if (count >= 8) {
        MoveChunks<8, 1>(dest, src, count);
    } else if (count >= 4) {
        MoveChunks<4, 1>(dest, src, count);
    } else if (count >= 2) {
        MoveChunks<2, 1>(dest, src, count);
    } else if (count == 1) {
        *dest = *src;
    }
}

// count from K * C to 2 * K * C.
template <size_t C, size_t K>
inline void FillChunks(unsigned char* dest, uint64_t pattern, size_t count)
{
    uint64_t words[(C + 7) / 8];
    for (size_t i = 0; i < (C + 7) / 8; ++i) {
        words[i] = pattern;
    }
    for (size_t k = 0; k < K; ++k) {
        __builtin_memcpy(dest + k * C, words, C);
        __builtin_memcpy(dest + count - (K - k) * C, words, C);
    }
}

// count from 0 to kInlineFillMax.
inline void FillSmall(unsigned char* dest, unsigned char value, size_t count)
{
    const uint64_t pattern = 0x0101010101010101ULL * value;
    if (count > 16) {
        FillChunks<16, 1>(dest, pattern, count);
    } else if (count >= 8) {
        FillChunks<8, 1>(dest, pattern, count);
    } else if (count >= 4) {
        FillChunks<4, 1>(dest, pattern, count);
    } else if (count >= 2) {
        FillChunks<2, 1>(dest, pattern, count);
    } else if (count == 1) {
        *dest = value;
    }
}

}  // namespace Secure::Internal

#endif
