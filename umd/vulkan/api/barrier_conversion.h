// The conversion of the synchronisation-2 barrier structures into the
// record the command buffer's barrier and event-wait members take.
#ifndef UMD_VULKAN_API_BARRIER_CONVERSION_H
#define UMD_VULKAN_API_BARRIER_CONVERSION_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"

namespace Core {

inline bool DependencyArraysMissing(const VkDependencyInfo& info)
{
    return (info.memoryBarrierCount != 0 && info.pMemoryBarriers == nullptr) ||
           (info.bufferMemoryBarrierCount != 0 && info.pBufferMemoryBarriers == nullptr) ||
           (info.imageMemoryBarrierCount != 0 && info.pImageMemoryBarriers == nullptr);
}

// The synchronisation-2 image barrier in the form the recording reads:
// image, layouts and queue family indices (an ownership transfer to or from
// a foreign or external family needs them), and the subresources the
// layouts apply to.  Access masks live in the barrier record instead.
inline VkImageMemoryBarrier ImageBarrierOf(const VkImageMemoryBarrier2& from)
{
    VkImageMemoryBarrier to{};
    to.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to.oldLayout = from.oldLayout;
    to.newLayout = from.newLayout;
    to.srcQueueFamilyIndex = from.srcQueueFamilyIndex;
    to.dstQueueFamilyIndex = from.dstQueueFamilyIndex;
    to.image = from.image;
    to.subresourceRange = from.subresourceRange;
    return to;
}

// The stages after which vkCmdSetEvent2 sets its event: those of every
// barrier of the dependency.
inline uint64_t SetEventStageMask(const VkDependencyInfo& dependency)
{
    uint64_t mask = 0;
    for (uint32_t i = 0; i < dependency.memoryBarrierCount; ++i) {
        mask |= dependency.pMemoryBarriers[i].srcStageMask;
    }
    for (uint32_t i = 0; i < dependency.bufferMemoryBarrierCount; ++i) {
        mask |= dependency.pBufferMemoryBarriers[i].srcStageMask;
    }
    for (uint32_t i = 0; i < dependency.imageMemoryBarrierCount; ++i) {
        mask |= dependency.pImageMemoryBarriers[i].srcStageMask;
    }
    return mask;
}

// The record of a memory or buffer barrier: both carry only stages and
// access masks, in fields of the same names.
template <typename Barrier2>
PipelineBarrierInfo MaskedBarrierInfo(const Barrier2& barrier)
{
    PipelineBarrierInfo info{};
    info.srcStageMask = barrier.srcStageMask;
    info.dstStageMask = barrier.dstStageMask;
    info.srcAccessMask = barrier.srcAccessMask;
    info.dstAccessMask = barrier.dstAccessMask;
    return info;
}

// vkCmdPipelineBarrier2: one record per barrier, handed to record in
// order, memory barriers first, then buffer, then image barriers.
template <typename Record>
void ForEachBarrier(const VkDependencyInfo& dependency, Record&& record)
{
    for (uint32_t i = 0; i < dependency.memoryBarrierCount; ++i) {
        PipelineBarrierInfo info = MaskedBarrierInfo(dependency.pMemoryBarriers[i]);
        record(info);
    }
    for (uint32_t i = 0; i < dependency.bufferMemoryBarrierCount; ++i) {
        PipelineBarrierInfo info = MaskedBarrierInfo(dependency.pBufferMemoryBarriers[i]);
        record(info);
    }
    for (uint32_t i = 0; i < dependency.imageMemoryBarrierCount; ++i) {
        const VkImageMemoryBarrier2& barrier = dependency.pImageMemoryBarriers[i];
        const VkImageMemoryBarrier image = ImageBarrierOf(barrier);
        PipelineBarrierInfo info{};
        info.srcStageMask = barrier.srcStageMask;
        info.dstStageMask = barrier.dstStageMask;
        info.imageBarriers = &image;
        info.imageBarrierCount = 1;
        record(info);
    }
}

// The wait record of one event of vkCmdWaitEvents2.  Memory and buffer
// barriers add their destination stages and access masks; image barriers
// add their source and destination stages, and every one of them keeps its
// own transition in an array taken from allocator (null when there is
// none), which the caller gives back with DeleteArray.  False when that
// array cannot be had.
inline bool BuildEventWait(const VkDependencyInfo& dependency, const HostMemAllocator& allocator,
                           PipelineBarrierInfo& info, VkImageMemoryBarrier*& images)
{
    info = PipelineBarrierInfo{};
    images = nullptr;
    for (uint32_t i = 0; i < dependency.memoryBarrierCount; ++i) {
        const VkMemoryBarrier2& barrier = dependency.pMemoryBarriers[i];
        info.dstStageMask |= barrier.dstStageMask;
        info.srcAccessMask |= barrier.srcAccessMask;
        info.dstAccessMask |= barrier.dstAccessMask;
    }
    for (uint32_t i = 0; i < dependency.bufferMemoryBarrierCount; ++i) {
        const VkBufferMemoryBarrier2& barrier = dependency.pBufferMemoryBarriers[i];
        info.dstStageMask |= barrier.dstStageMask;
        info.srcAccessMask |= barrier.srcAccessMask;
        info.dstAccessMask |= barrier.dstAccessMask;
    }
    const uint32_t count = dependency.imageMemoryBarrierCount;
    if (count == 0) {
        return true;
    }
    images = allocator.NewArray<VkImageMemoryBarrier>(count);
    if (images == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageMemoryBarrier2& barrier = dependency.pImageMemoryBarriers[i];
        info.srcStageMask |= barrier.srcStageMask;
        info.dstStageMask |= barrier.dstStageMask;
        images[i] = ImageBarrierOf(barrier);
    }
    info.imageBarriers = images;
    info.imageBarrierCount = count;
    return true;
}

}  // namespace Core

#endif
