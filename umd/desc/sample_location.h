// The custom sample-location word: one raw 32-bit word at byte 2496 of the
// descriptor state, one byte per sample (x in the low nibble, y in the high
// nibble, sixteenths of a pixel from the top-left corner), written at base
// 0.  The default positions use the same format in the dynamic-state
// descriptor.
#ifndef UMD_DESC_SAMPLE_LOCATION_H
#define UMD_DESC_SAMPLE_LOCATION_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/internal_uniform.h"

namespace DescLayout::SampleLocations {
using Word = Core::MergeDesc<Core::InternalUniform::SampleLocationWord>;
constexpr unsigned STATE_BASE_BIT = 0;
// The word has room for four samples.
constexpr uint32_t MAX_LOCATIONS = 4;
}  // namespace DescLayout::SampleLocations

namespace Gpu {

// A coordinate in sixteenths: clamped to [0, 0.9375] (NaN counts as 0),
// then truncated.
inline uint32_t SampleLocationNibble(float c)
{
    if (!(c > 0.0F)) {
        return 0;
    }
    const float clamped = c < 0.9375F ? c : 0.9375F;
    return static_cast<uint32_t>(clamped * 16.0F);
}

inline uint32_t SampleLocationByte(float x, float y)
{
    return SampleLocationNibble(x) | SampleLocationNibble(y) << 4;
}

// The word for count locations (anything with float members x and y, such
// as VkSampleLocationEXT).  Only the first four fit; more are ignored
// instead of being shifted out of the word.
template <typename Location>
inline uint32_t PackSampleLocations(const Location* locations, uint32_t count)
{
    const uint32_t n = count < DescLayout::SampleLocations::MAX_LOCATIONS ? count
                                                                           : DescLayout::SampleLocations::MAX_LOCATIONS;
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        word |= SampleLocationByte(locations[i].x, locations[i].y) << (8 * i);
    }
    return word;
}

// A pipeline's word: its first min(samples, count) locations.
template <typename Location>
inline uint32_t PackPipelineSampleLocations(const Location* locations, uint32_t count, uint32_t samples)
{
    return PackSampleLocations(locations, samples < count ? samples : count);
}

}  // namespace Gpu

template <typename E>
inline void GpuSetSampleLocationWordEncode(E& encoder, uint32_t word)
{
    EncUtil::SetDesc<DescLayout::SampleLocations::Word, E, unsigned int>(encoder, word,
                                                                         DescLayout::SampleLocations::STATE_BASE_BIT);
}

// The dynamic command: a group header for exactly one instruction, then the
// word.
template <typename E, typename Location>
inline void GpuWriteDynamicSampleLocations(E& encoder, const Location* locations, uint32_t count)
{
    encoder.SetDescHeaderCount(1);
    GpuSetSampleLocationWordEncode(encoder, Gpu::PackSampleLocations(locations, count));
}

#endif
