#include "umd/vulkan/resource/sampler.h"

#include <cstdint>

namespace Core {
namespace {

// The samplers' static per-device data slot; -1 until registered.
int32_t g_samplerDeviceDataIndex = -1;

}  // namespace

const Sampler* Sampler::GetDefaultYuvSampler(const Device&, Format)
{
    if (g_samplerDeviceDataIndex == -1) {
        return nullptr;
    }
    // PLACEHOLDER (samplers): the per-device default Y'CbCr samplers come
    // with samplers, which also register the slot; nothing reaches here.
    return nullptr;
}

}  // namespace Core
