// PLACEHOLDER (transfers and internal shaders): the transfer builders that
// record image operations as transfer jobs.  Each builder is made on the
// stack for one operation with the command buffer's device, host
// allocator, command memory and main pool, as the transfer work will make them; until that
// work replaces this header every Build records nothing and fails the
// recording (logged once per builder).
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_BUILDERS_PLACEHOLDER_H
#define UMD_VULKAN_TRANSFER_TRANSFER_BUILDERS_PLACEHOLDER_H

#include <atomic>
#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/transfer/transfer_build_info.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;

namespace TransferType {

class Builder {
public:
    Builder(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory, CommandListPool& pool)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }

protected:
    // Nothing is recorded yet: the recording fails, so an application never
    // sees a success for work that was dropped.
    template <typename Kind>
    static ErrorCode NotBuilt(const char* name)
    {
        static std::atomic_flag warned = ATOMIC_FLAG_INIT;
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            KREL_LOG_WARN(LOG_MODULE_VK, "%s is not implemented yet.", name);
        }
        return EC_OUT_OF_HOST_MEMORY;
    }

    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
};

class ConvertImage : public Builder {
public:
    using Builder::Builder;
    ErrorCode BuildWithGpu(const Image&, const Image&, const ImageCopyInfo&, const float (&)[16],
                           const float (&)[12], const SamplerYcbcrConversion*, bool)
    {
        return NotBuilt<ConvertImage>("ConvertImage");
    }
};

}  // namespace TransferType

}  // namespace Core

#endif
