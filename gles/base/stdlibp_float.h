// Bit-exact conversions between 32-bit floats and the small float formats
// of textures, vertex attributes and uniforms: IEEE half, the unsigned
// 11- and 10-bit floats of packed R11G11B10 data, 16-bit unit-range
// integers and clamping integer packs.  The scalar conversions use integer
// arithmetic only, so no floating-point environment changes their results.
#ifndef GLES_BASE_STDLIBP_FLOAT_H
#define GLES_BASE_STDLIBP_FLOAT_H

#include <stdint.h>

uint32_t base_float_is_nan(const uint32_t* bits);
uint32_t base_f16_is_nan(const uint16_t* bits);
uint32_t base_uf11_is_nan(const uint16_t* bits);
uint32_t base_uf10_is_nan(const uint16_t* bits);

uint32_t base_f16_to_f32(const uint16_t* bits);
uint32_t base_uf11_to_f32(const uint16_t* bits);
uint32_t base_uf10_to_f32(const uint16_t* bits);

// Rounds half up on the magnitude and saturates to the largest finite
// value instead of producing infinity.
uint32_t base_f32_to_f16(const uint32_t* bits);
uint32_t base_f32_to_uf11(const uint32_t* bits);
uint32_t base_f32_to_uf10(const uint32_t* bits);
uint32_t base_f32_to_unorm16(const float* value);

// The float's bit pattern is both the tested value and the packed result.
int32_t base_f32_bits_to_s16_sat(float value);
uint32_t base_f32_bits_to_u16_sat(float value);
uint32_t base_f32_bits_to_s32_sat(float value);
uint32_t base_f32_bits_to_u32_sat(float value);

// The vector narrowing conversions used for bulk uniform packing: round to
// nearest even, overflow to infinity, half denormals kept, NaNs quieted.
extern "C" {
uint32_t stdlibp_neon_hard_f32_to_f16(float value);
uint32_t stdlibp_neon_soft_f32_to_f16(float value);
void stdlibp_neon_f32x4_to_f16x4(uint16_t* destination, const float* source);
void stdlibp_neon_f32x16_to_f16x16(uint16_t* destination, const float* source);
}

#endif
