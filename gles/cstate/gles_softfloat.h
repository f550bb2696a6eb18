// The outside compiler library's two soft-float helpers, as the depth-range
// commands use them.  Until the stand-in compiler library carries them
// (and the layering lets this layer reach it) this is the driver's one
// copy, under the same names.
#ifndef GLES_CSTATE_GLES_SOFTFLOAT_H
#define GLES_CSTATE_GLES_SOFTFLOAT_H

#include <stdint.h>

extern "C" {
// The soft-float form of a float (its IEEE-754 single-precision bits).
uint32_t orvanta_float_to_sf32(float value) __attribute__((visibility("hidden")));
// Nonzero when the soft-float value is a NaN.
int orvanta_isnan_sf32(uint32_t value) __attribute__((visibility("hidden")));
}

#endif
