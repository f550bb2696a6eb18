#include "umd/vulkan/pipeline/gles_state_flush.h"

#include <cmath>

namespace Core {

namespace {
constexpr float IMMEDIATE_SCALE = 64.0f;
constexpr int IMMEDIATE_MIN = -1024;
constexpr int IMMEDIATE_MAX = 1023;
}  // namespace

int ProcUniformImms(unsigned int bits)
{
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    const float scaled = value * IMMEDIATE_SCALE;
    // Saturate before converting: a float out of int's range (or NaN) has
    // no defined conversion.
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled <= static_cast<float>(IMMEDIATE_MIN - 1)) {
        return IMMEDIATE_MIN;
    }
    if (scaled >= static_cast<float>(IMMEDIATE_MAX + 1)) {
        return IMMEDIATE_MAX;
    }
    const int truncated = static_cast<int>(scaled);
    if (truncated < IMMEDIATE_MIN + 1) {
        return IMMEDIATE_MIN;
    }
    return truncated > IMMEDIATE_MAX ? IMMEDIATE_MAX : truncated;
}

void RefreshShadingRateNonTrivial(PipelineInfo& info, uint32_t& dirtyFlags)
{
    const bool trivial = info.fragmentSize.width == 1 && info.fragmentSize.height == 1 && info.combinerOps[0] == 0 &&
                         info.combinerOps[1] == 0;
    info.shadingRateNonTrivial = trivial ? 0 : 1;
    dirtyFlags |= GLES_DIRTY_SHADING_RATE;
}

}  // namespace Core
