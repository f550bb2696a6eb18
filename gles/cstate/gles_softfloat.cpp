/*
 * Both helpers work on raw IEEE-754 single-precision bits, without any floating-point compare.
 */
#include "gles/cstate/gles_softfloat.h"

#include "umd/utils/core/bits.h"

uint32_t orvanta_float_to_sf32(float value)
{
    return F32ToU32(value);
}

int orvanta_isnan_sf32(uint32_t value)
{
    return (value & 0x7F800000u) == 0x7F800000u && (value & 0x007FFFFFu) != 0 ? 1 : 0;
}
