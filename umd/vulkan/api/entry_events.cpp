// Event entry points and the recording of barriers, event commands and
// timestamps: argument checks, handle casts and the conversion of the
// Vulkan barrier structures into the record the command buffer takes.
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/barrier_conversion.h"
#include "umd/vulkan/cmdbuf/barrier_info.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/event.h"
#include "umd/vulkan/draw/draw_commands.h"

namespace {

using Core::DependencyArraysMissing;

// Events, like fences and semaphores, refuse callbacks given with a missing
// function instead of falling back to the device's.
bool IncompleteCallbacks(const VkAllocationCallbacks* callbacks)
{
    // A null pointer counts as complete and selects the device's own allocation; testing it first
    // also keeps the member reads off null. The reallocation function is not looked at, so a table
    // holding only pfnAllocation and pfnFree is accepted.
    return callbacks != nullptr && (callbacks->pfnAllocation == nullptr || callbacks->pfnFree == nullptr);
}

// A null array is fine as long as its count is 0, since nothing will be read from it: count 0 with
// null gives false, count 3 with null gives true.
bool ArrayMissing(uint32_t count, const void* array)
{
    return count != 0 && array == nullptr;
}

// Only a cast. Callers that dereference the result test the handle against VK_NULL_HANDLE first.
Core::Event* EventOf(VkEvent event)
{
    return Core::ApiObjectCast<Core::Event*>(event);
}

Core::CommandBuffer* BufferOf(VkCommandBuffer commandBuffer)
{
    return Core::ApiObjectCast<Core::CommandBuffer*>(commandBuffer);
}

// The Vulkan 1.0 barrier and event wait: the memory barriers widened into
// the command buffer's record, the buffer and image barriers as given.
template <typename Record>
void RecordBarrier10(VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
                     VkPipelineStageFlags dstStageMask, uint32_t memoryBarrierCount,
                     const VkMemoryBarrier* pMemoryBarriers, uint32_t bufferMemoryBarrierCount,
                     const VkBufferMemoryBarrier* pBufferMemoryBarriers, uint32_t imageMemoryBarrierCount,
                     const VkImageMemoryBarrier* pImageMemoryBarriers, Record record)
{
    Core::CommandBuffer* buffer = BufferOf(commandBuffer);
    // Value-initialised, so that with no memory barriers the memory fields stay null and 0 rather
    // than holding stack garbage.
    Core::PipelineBarrierInfo info{};
    info.srcStageMask = srcStageMask;
    info.dstStageMask = dstStageMask;
    // Image and buffer barriers are borrowed, not copied: the arrays belong to the application and
    // are promised only for the length of this call, so info must not outlive it.
    info.imageBarriers = pImageMemoryBarriers;
    info.imageBarrierCount = imageMemoryBarrierCount;
    info.bufferBarriers = pBufferMemoryBarriers;
    info.bufferBarrierCount = bufferMemoryBarrierCount;
    const Core::HostMemAllocator allocator = buffer->GetHostMemAllocator();
    // Stays null when there are no memory barriers, and so also tells the end of the function
    // whether there is an array to free.
    Core::MemoryBarrier* memory = nullptr;
    if (memoryBarrierCount != 0) {
        memory = allocator.NewArray<Core::MemoryBarrier>(memoryBarrierCount);
        // The return comes before record runs, so the buffer and image barriers are not recorded
        // either: the barrier goes in whole or not at all.
        if (memory == nullptr) {
            // A barrier left out would go unnoticed: the buffer reports it.
            buffer->SetErrorState(EC_OUT_OF_HOST_MEMORY);
            return;
        }
        // Only the two access masks are carried over; the sType and pNext of the Vulkan structure
        // have no place in the record.
        for (uint32_t i = 0; i < memoryBarrierCount; ++i) {
            memory[i].srcAccessMask = pMemoryBarriers[i].srcAccessMask;
            memory[i].dstAccessMask = pMemoryBarriers[i].dstAccessMask;
        }
        info.memoryBarriers = memory;
        info.memoryBarrierCount = memoryBarrierCount;
    }
    // Runs at once, inside this call, while the widened array is still alive. The array is freed
    // just below, so the command buffer must be finished with info when record returns.
    record(*buffer, info);
    if (memory != nullptr) {
        // The array goes back to the allocator that made it, with the same count it was made with.
        allocator.DeleteArray(memory, memoryBarrierCount);
    }
}

}  // namespace

extern "C" {

// Builds the event in two steps, construction from the device's base context and then Init, which
// can fail on its own. The handle given out is the object's address, so the object must stay where
// it is until vkDestroyEvent.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateEvent(VkDevice device, const VkEventCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkEvent* pEvent)
{
    if (device == VK_NULL_HANDLE || pCreateInfo == nullptr || pEvent == nullptr || IncompleteCallbacks(pAllocator)) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    const Core::HostMemAllocator allocator =
        dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    Core::Event* event = allocator.NewObject<Core::Event>(dev->GetBaseCtx());
    if (event == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The event answers in VkResult values of its own.
    const int32_t result = event->Init(*pCreateInfo);
    // A failed Init leaves a constructed object behind, which has to be destroyed here because the
    // application gets a null handle and could not release it.
    if (result != VK_SUCCESS) {
        allocator.DeleteObject(event);
        *pEvent = VK_NULL_HANDLE;
        return static_cast<VkResult>(result);
    }
    *pEvent = reinterpret_cast<VkEvent>(event);
    return VK_SUCCESS;
}

// Destroying a null event does nothing, as Vulkan allows. The allocator is built anew from
// pAllocator and not remembered from creation, so the application has to pass callbacks compatible
// with those given to vkCreateEvent.
VKAPI_ATTR void VKAPI_CALL vkDestroyEvent(VkDevice device, VkEvent event, const VkAllocationCallbacks* pAllocator)
{
    if (device == VK_NULL_HANDLE || event == VK_NULL_HANDLE || IncompleteCallbacks(pAllocator)) {
        return;
    }
    const Core::Device* dev = Core::ApiObjectCast<Core::Device*>(device);
    dev->ConstructHostMemoryAllocator(pAllocator, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT).DeleteObject(EventOf(event));
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetEventStatus(VkDevice device, VkEvent event)
{
    if (device == VK_NULL_HANDLE || event == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The cast changes the type and not the number, so GetStatus must already answer in VkResult
    // values. VK_EVENT_SET and VK_EVENT_RESET are both success codes, and a caller has to tell
    // them apart rather than test for VK_SUCCESS.
    return static_cast<VkResult>(EventOf(event)->GetStatus());
}

// The device is not read: a host set or reset touches the event alone.
VKAPI_ATTR VkResult VKAPI_CALL vkSetEvent(VkDevice /*device*/, VkEvent event)
{
    if (event == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return static_cast<VkResult>(EventOf(event)->HostSet(true));
}

// The counterpart of vkSetEvent, through the same HostSet with false. It takes effect from the
// host at once, unlike vkCmdResetEvent, which only records a command.
VKAPI_ATTR VkResult VKAPI_CALL vkResetEvent(VkDevice /*device*/, VkEvent event)
{
    if (event == VK_NULL_HANDLE) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return static_cast<VkResult>(EventOf(event)->HostSet(false));
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                         VkPipelineStageFlags stageMask)
{
    if (commandBuffer == VK_NULL_HANDLE || event == VK_NULL_HANDLE) {
        return;
    }
    // The last argument separates the forms: 1 for this Vulkan 1.0 set, 2 for vkCmdSetEvent2, 0
    // for both resets. The waits pass the same 1 and 2 to WaitEvents, so set and wait of one form
    // must keep matching numbers.
    BufferOf(commandBuffer)->SetEvent(*EventOf(event), stageMask, true, 1);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                           VkPipelineStageFlags stageMask)
{
    if (commandBuffer == VK_NULL_HANDLE || event == VK_NULL_HANDLE) {
        return;
    }
    BufferOf(commandBuffer)->SetEvent(*EventOf(event), stageMask, false, 0);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetEvent2(VkCommandBuffer commandBuffer, VkEvent event,
                                          const VkDependencyInfo* pDependencyInfo)
{
    // The null test of pDependencyInfo has to precede DependencyArraysMissing, which is handed the
    // dereferenced structure.
    if (commandBuffer == VK_NULL_HANDLE || event == VK_NULL_HANDLE || pDependencyInfo == nullptr ||
        DependencyArraysMissing(*pDependencyInfo)) {
        return;
    }
    // The set needs only the stages, gathered from the dependency into one 64-bit mask. The
    // barriers themselves are not passed on here; the application supplies them again in
    // vkCmdWaitEvents2.
    const uint64_t stageMask = Core::SetEventStageMask(*pDependencyInfo);
    BufferOf(commandBuffer)->SetEvent(*EventOf(event), stageMask, true, 2);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResetEvent2(VkCommandBuffer commandBuffer, VkEvent event,
                                            VkPipelineStageFlags2 stageMask)
{
    if (commandBuffer == VK_NULL_HANDLE || event == VK_NULL_HANDLE) {
        return;
    }
    // The same call as in vkCmdResetEvent, with a mask that is already 64 bits wide.
    BufferOf(commandBuffer)->SetEvent(*EventOf(event), stageMask, false, 0);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
                                                VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
                                                uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
                                                uint32_t bufferMemoryBarrierCount,
                                                const VkBufferMemoryBarrier* pBufferMemoryBarriers,
                                                uint32_t imageMemoryBarrierCount,
                                                const VkImageMemoryBarrier* pImageMemoryBarriers)
{
    // An empty stage mask on either side drops the command, as does a non-zero count without its
    // array. Three counts of 0 pass, since a barrier with stages alone is still an execution
    // dependency.
    if (commandBuffer == VK_NULL_HANDLE || srcStageMask == 0 || dstStageMask == 0 ||
        ArrayMissing(memoryBarrierCount, pMemoryBarriers) ||
        ArrayMissing(bufferMemoryBarrierCount, pBufferMemoryBarriers) ||
        ArrayMissing(imageMemoryBarrierCount, pImageMemoryBarriers)) {
        return;
    }
    RecordBarrier10(commandBuffer, srcStageMask, dstStageMask, memoryBarrierCount, pMemoryBarriers,
                    bufferMemoryBarrierCount, pBufferMemoryBarriers, imageMemoryBarrierCount, pImageMemoryBarriers,
                    [dependencyFlags](Core::CommandBuffer& buffer, Core::PipelineBarrierInfo& info) {
                        // The dependency flags travel beside the record, not in it, which is why
                        // the lambda captures them.
                        buffer.PipelineBarrier(dependencyFlags, info);
                    });
}

VKAPI_ATTR void VKAPI_CALL vkCmdWaitEvents(VkCommandBuffer commandBuffer, uint32_t eventCount, const VkEvent* pEvents,
                                           VkPipelineStageFlags srcStageMask, VkPipelineStageFlags dstStageMask,
                                           uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
                                           uint32_t bufferMemoryBarrierCount,
                                           const VkBufferMemoryBarrier* pBufferMemoryBarriers,
                                           uint32_t imageMemoryBarrierCount,
                                           const VkImageMemoryBarrier* pImageMemoryBarriers)
{
    if (commandBuffer == VK_NULL_HANDLE || eventCount == 0 || pEvents == nullptr || srcStageMask == 0 ||
        dstStageMask == 0 || ArrayMissing(memoryBarrierCount, pMemoryBarriers) ||
        ArrayMissing(bufferMemoryBarrierCount, pBufferMemoryBarriers) ||
        ArrayMissing(imageMemoryBarrierCount, pImageMemoryBarriers)) {
        return;
    }
    RecordBarrier10(commandBuffer, srcStageMask, dstStageMask, memoryBarrierCount, pMemoryBarriers,
                    bufferMemoryBarrierCount, pBufferMemoryBarriers, imageMemoryBarrierCount, pImageMemoryBarriers,
                    [eventCount, pEvents](Core::CommandBuffer& buffer, Core::PipelineBarrierInfo& info) {
                        // All events go into a single wait that shares one set of barriers,
                        // whereas vkCmdWaitEvents2 records a wait for each event.
                        buffer.WaitEvents(pEvents, eventCount, info, 1);
                    });
}

// One barrier call per barrier: memory, then buffer, then image barriers.
VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2(VkCommandBuffer commandBuffer, const VkDependencyInfo* pDependencyInfo)
{
    if (commandBuffer == VK_NULL_HANDLE || pDependencyInfo == nullptr || DependencyArraysMissing(*pDependencyInfo)) {
        return;
    }
    Core::CommandBuffer* buffer = BufferOf(commandBuffer);
    const uint32_t flags = pDependencyInfo->dependencyFlags;
    // The flags belong to the whole dependency, so the same value accompanies each barrier it is
    // split into.
    Core::ForEachBarrier(*pDependencyInfo,
                         [buffer, flags](Core::PipelineBarrierInfo& info) { buffer->PipelineBarrier(flags, info); });
}

// One wait per event, with the barriers of that event's dependency info.
VKAPI_ATTR void VKAPI_CALL vkCmdWaitEvents2(VkCommandBuffer commandBuffer, uint32_t eventCount,
                                            const VkEvent* pEvents, const VkDependencyInfo* pDependencyInfos)
{
    if (commandBuffer == VK_NULL_HANDLE || eventCount == 0 || pEvents == nullptr || pDependencyInfos == nullptr) {
        return;
    }
    Core::CommandBuffer* buffer = BufferOf(commandBuffer);
    const Core::HostMemAllocator allocator = buffer->GetHostMemAllocator();
    for (uint32_t e = 0; e < eventCount; ++e) {
        const VkDependencyInfo& dependency = pDependencyInfos[e];
        // Only this event is passed over. With three events and an array missing in the second
        // dependency, the first and third are still waited on.
        if (DependencyArraysMissing(dependency)) {
            continue;
        }
        Core::PipelineBarrierInfo info{};
        // Receives an image barrier array when BuildEventWait allocates one; this loop then owns
        // it and must free it before the next pass.
        VkImageMemoryBarrier* images = nullptr;
        if (!Core::BuildEventWait(dependency, allocator, info, images)) {
            // A wait left out would go unnoticed: the buffer reports it.
            buffer->SetErrorState(EC_OUT_OF_HOST_MEMORY);
            // Waits recorded in earlier passes stay in the command buffer; the events after this
            // one are not reached.
            return;
        }
        // With no destination stage nothing would wait, so no command is recorded, but control
        // still falls through to free the image array.
        if (info.dstStageMask != 0) {
            buffer->WaitEvents(&pEvents[e], 1, info, 2);
        }
        if (images != nullptr) {
            // Freed only after WaitEvents has taken info, which may point into the array. The
            // length comes from the dependency, so it must equal the one BuildEventWait allocated.
            allocator.DeleteArray(images, dependency.imageMemoryBarrierCount);
        }
    }
}

// The timestamp of the synchronisation-2 form: its stage is 64 bits wide
// already; no query type or range is tested here.
VKAPI_ATTR void VKAPI_CALL vkCmdWriteTimestamp2(VkCommandBuffer commandBuffer, VkPipelineStageFlags2 stage,
                                                VkQueryPool queryPool, uint32_t query)
{
    if (commandBuffer == VK_NULL_HANDLE || queryPool == VK_NULL_HANDLE) {
        return;
    }
    // The pool is dereferenced here, hence the null test above; the query index goes on as given.
    Core::WriteTimestamp(*BufferOf(commandBuffer), stage, *Core::ApiObjectCast<Core::QueryPool*>(queryPool), query);
}

}  // extern "C"
