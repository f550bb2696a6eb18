#include "umd/vulkan/api/device_data_slots.h"

#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/tree_renderer.h"
#include "umd/vulkan/device/physical_device.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/transfer_device_data.h"

namespace Core {

namespace {

// Every device creation writes the one process-wide header again, with the
// same values; without a physical device the copied fields stay zero.
ErrorCode InitPipelineCacheHeader(const Device& device, DevMemAllocator&, HostMemAllocator&, unsigned, void*&)
{
    const PhysicalDevice* gpu = device.GetPhysicalDev();
    if (gpu == nullptr) {
        return EC_SUCCESS;
    }
    VkPhysicalDeviceProperties properties{};
    gpu->GetProperties(properties, nullptr);
    PipelineCacheCommon::SetPipelineCacheHeader(properties.vendorID, properties.deviceID,
                                                properties.pipelineCacheUUID);
    return EC_SUCCESS;
}

}  // namespace

const DeviceDataCallbacks g_deviceDataCallbacks[DEVICE_DATA_SLOT_COUNT] = {
    {InitInternalPipelineCache, nullptr, DeInitInternalPipelineCache},  // 0 internal pipeline cache
    {CommandBufferInternal::InitDeviceData<0>, CommandBufferInternal::InitDeferredDeviceData<0>,
     CommandBufferInternal::DeInitDeviceData<0>},  // 1 command buffers, variant 0
    {CommandBufferInternal::InitDeviceData<1>, CommandBufferInternal::InitDeferredDeviceData<1>,
     CommandBufferInternal::DeInitDeviceData<1>},  // 2 command buffers, variant 1
    {SamplerInternal::InitDeviceData, nullptr, SamplerInternal::DeInitDeviceData},  // 3 samplers
    {ProgramInternal::InitDeviceData, ProgramInternal::InitDeferredDeviceData,
     ProgramInternal::DeInitDeviceData},  // 4 programs
    {TransferInternal::InitDeviceData<0>, TransferInternal::InitDeferredDeviceData<0>,
     TransferInternal::DeInitDeviceData<0>},  // 5 transfers, variant 0
    {TransferInternal::InitDeviceData<1>, TransferInternal::InitDeferredDeviceData<1>,
     TransferInternal::DeInitDeviceData<1>},  // 6 transfers, variant 1
    {InitPipelineCacheHeader, nullptr, nullptr},  // 7 pipeline-cache header
    {TreeRenderer::InitDeviceData, TreeRenderer::InitDeferredDeviceData,
     TreeRenderer::DeInitDeviceData},  // 8 tree renderer
};

}  // namespace Core
