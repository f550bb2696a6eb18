// The jobs VRLC-compressed attachments need around a render pass: those a
// pass had to write raw are decompressed before it and compressed again
// after it.
#ifndef UMD_VULKAN_CMDBUF_ENHANCE_JOB_BUILDER_H
#define UMD_VULKAN_CMDBUF_ENHANCE_JOB_BUILDER_H

#include <cstdint>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class Device;
class ImageView;
class RenderingInfo;

class EnhanceJobBuilder {
public:
    EnhanceJobBuilder(const Device& device, CommandListPool& pool, CommandMemAllocator& memory,
                      HostMemAllocator& host, const Utils::Vector<ImageView*>& views)
        : m_device(device), m_pool(pool), m_memory(memory), m_host(host), m_views(views)
    {
    }
    // One decompression per image whose reverse flag asks for it, between
    // two synchronisations; nothing at all when no image asks.
    ErrorCode BuildDecompress(const RenderingInfo& info, uint32_t subpass);
    // The same for the recompression after the pass.
    ErrorCode BuildRecompress(const RenderingInfo& info, uint32_t subpass);

private:
    struct Walk {
        bool anyJob;
        bool synchronised;
    };
    ErrorCode BuildReverse(const RenderingInfo& info, uint32_t subpass, uint8_t flag);
    ErrorCode Visit(uint32_t attachment, uint8_t flag, Walk& walk);

    const Device& m_device;
    CommandListPool& m_pool;
    CommandMemAllocator& m_memory;
    HostMemAllocator& m_host;
    const Utils::Vector<ImageView*>& m_views;
};

}  // namespace Core

#endif
