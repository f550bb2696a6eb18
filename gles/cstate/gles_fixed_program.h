// The generated programs of the OpenGL ES 1.1 fixed function: the key
// hashes their caches are looked up by, and the small vertex program the
// draw-texture commands run, which the driver writes itself.
#ifndef GLES_CSTATE_GLES_FIXED_PROGRAM_H
#define GLES_CSTATE_GLES_FIXED_PROGRAM_H

#include <stdint.h>

#include "gles/cstate/gles_fixed.h"

// FNV-1 over 32-bit words, least significant byte first.  The basis is
// 0x811C9DC5; the first multiply is folded into the start.
inline constexpr uint32_t kGlesFixedHashStart = 0x050C5D1Fu;
inline constexpr uint32_t kGlesFixedHashPrime = 0x01000193u;

// The fragment hash: words 0 and 1, then the two combiner words of each
// unit whose two-bit group in word 0 bits 0-15 is non-zero, so stale words
// of units not in use never split the cache.
uint32_t gles_fixed_key_hash(const gles_fixed_fragment_key* key);
uint32_t gles_fixed_vertex_hash(const gles_fixed_vertex_key* key);
// The hash of the key bits the vertex-output layout depends on (word 0
// bits 8, 13, 14, 15 and word 1 bits 0-7).
uint32_t gles_fixed_layout_hash(const gles_fixed_vertex_key* key);
inline constexpr uint32_t kGlesFixedLayoutWord0Bits = 0xE100u;
inline constexpr uint32_t kGlesFixedLayoutWord1Bits = 0xFFu;
// 1 when the two hashes are equal, else their exclusive-or.
uint32_t gles_fixed_pipeline_key(uint32_t vertex_hash, uint32_t fragment_hash);

// A bounded text: appends that do not fit truncate it and leave the length
// at kGlesFixedTextSize, so a truncated text is never taken for whole.
inline constexpr uint32_t kGlesFixedTextSize = 2048;
struct gles_fixed_text {
    char text[kGlesFixedTextSize];
    uint32_t length;
};
void gles_fixed_text_append(gles_fixed_text* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The vertex program of the draw-texture commands for a vertex key with
// bit 16 set: the position at location 0, then a two-component coordinate
// per texture unit of key word 1 in unit order, and a fog distance of 0
// when key word 0 bit 14 is set.  Returns a heap block (free()) holding
// the compiled stage binary with its size and the attributes it reads in
// the fixed-function slot numbering (position 4, unit n 1 << (6 + n)), or
// null when it cannot be built.
void* gles_fixed_vertex_source(const gles_fixed_vertex_key* key, uint32_t* size, uint32_t* attribute_mask);
// The compiler option the fixed-function compile sets to 1.
inline constexpr uint32_t kGlesFixedCompileOption = 33;

#endif
