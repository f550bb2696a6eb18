// What vkCmdPipelineBarrier[2] and vkCmdWaitEvents[2] hand the command
// buffer: the stage masks, the global access masks and the three barrier
// arrays as the application gave them.  The record starts zeroed.
#ifndef UMD_VULKAN_CMDBUF_BARRIER_INFO_H
#define UMD_VULKAN_CMDBUF_BARRIER_INFO_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

// One global memory barrier, its access masks widened to 64 bits.
struct MemoryBarrier {
    uint64_t srcAccessMask;
    uint64_t dstAccessMask;
};

struct PipelineBarrierInfo {
    uint64_t srcStageMask;
    uint64_t dstStageMask;
    uint64_t reserved;   // left 0
    uint64_t srcAccessMask;
    uint64_t dstAccessMask;
    const VkImageMemoryBarrier* imageBarriers;
    uint32_t imageBarrierCount;
    const MemoryBarrier* memoryBarriers;
    uint32_t memoryBarrierCount;
    const VkBufferMemoryBarrier* bufferBarriers;
    uint32_t bufferBarrierCount;
};

// Access groups a barrier is judged by.
constexpr uint64_t BARRIER_WRITE_ACCESS = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                          VK_ACCESS_MEMORY_WRITE_BIT;   // 0x11040
constexpr uint64_t BARRIER_READ_ACCESS = VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT;   // 0x28
constexpr uint64_t BARRIER_ATTACHMENT_ACCESS =
    VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;   // 0x790
static_assert(BARRIER_WRITE_ACCESS == 0x11040 && BARRIER_READ_ACCESS == 0x28 && BARRIER_ATTACHMENT_ACCESS == 0x790);

// Whether the barrier orders a write before a read that fragment-shader
// constant folding may have moved: a write in the global source mask or in
// a memory or buffer barrier, and a read in a destination mask examined on
// the way.  Image barriers are not examined.
bool IsWriteThenRead(const PipelineBarrierInfo& info);

}  // namespace Core

#endif
