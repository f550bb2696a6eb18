// Value conversion between the representations a GL query or an
// array-valued setter deals in: one converter per (source, destination)
// pair of value types, following the OpenGL ES rules for booleans,
// rounding, normalised values, clamping and 16.16 fixed point.
#ifndef GLES_CSTATE_STATE_GLES_CONVERT_H
#define GLES_CSTATE_STATE_GLES_CONVERT_H

#include <stdint.h>

#include <array>

enum gles_value_type : uint32_t {
    GLES_VALUE_FLOAT = 0,
    GLES_VALUE_INT = 1,
    GLES_VALUE_NORM_INT = 2,
    GLES_VALUE_UINT = 3,  // also enums, names, masks and counts
    GLES_VALUE_NORM_UINT = 4,
    GLES_VALUE_BOOLEAN = 5,  // one byte
    GLES_VALUE_FIXED = 6,    // signed 16.16
    GLES_VALUE_INT64 = 7,
    GLES_VALUE_NORM_INT64 = 8,
    GLES_VALUE_UINT64 = 9,
    GLES_VALUE_NORM_UINT64 = 10,
};
#define GLES_VALUE_TYPE_COUNT 11u

typedef void (*gles_value_converter)(void* destination, const void* source, uint32_t count);
// Entry source * 11 + destination.
extern const std::array<gles_value_converter, GLES_VALUE_TYPE_COUNT * GLES_VALUE_TYPE_COUNT> gles_value_converters;

// Converts count values; both types are 0..10 and the areas never overlap.
void gles_convert_value(void* destination, uint32_t destination_type, const void* source, uint32_t count,
                        uint32_t source_type);

// Bytes one value of the type occupies: 1 for booleans, 8 for the 64-bit
// types, 4 for every other code.
uint32_t gles_value_type_size(uint32_t type);

// x / 65536 with at most 24 significant bits, truncated toward zero, by
// integer operations only.
float gles_fixed_to_float(int32_t x);

// v rounded to the nearest integer, ties to even, whatever rounding mode
// the application has set (the arithmetic used is exact in every mode).
float gles_round_half_even(float v);

#endif
