// Extension names of promoted commands, each forwarding to the core command
// with its arguments unchanged, and the vendor's cache-directory entry.
#include <vulkan/vulkan_core.h>

#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/shader/cache/super_cache.h"

extern "C" {

VKAPI_ATTR void VKAPI_CALL vkCmdDispatchBaseKHR(VkCommandBuffer commandBuffer, uint32_t baseGroupX, uint32_t baseGroupY,
                                                uint32_t baseGroupZ, uint32_t groupCountX, uint32_t groupCountY,
                                                uint32_t groupCountZ)
{
    // No handle is tested under the extension name; any check is left to the core command, so the
    // two names cannot come to differ in behaviour.
    vkCmdDispatchBase(commandBuffer, baseGroupX, baseGroupY, baseGroupZ, groupCountX, groupCountY, groupCountZ);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBindBufferMemory2KHR(VkDevice device, uint32_t bindInfoCount,
                                                      const VkBindBufferMemoryInfo* pBindInfos)
{
    // The result is returned as it comes, so a failure reads the same under either name.
    return vkBindBufferMemory2(device, bindInfoCount, pBindInfos);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBindImageMemory2KHR(VkDevice device, uint32_t bindInfoCount,
                                                     const VkBindImageMemoryInfo* pBindInfos)
{
    // Leads to the loop in entry_image.cpp: an empty list is an error there, and the first failing
    // element ends the call with the earlier ones already bound.
    return vkBindImageMemory2(device, bindInfoCount, pBindInfos);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderPass2KHR(VkCommandBuffer commandBuffer,
                                                    const VkRenderPassBeginInfo* pRenderPassBegin,
                                                    const VkSubpassBeginInfo* pSubpassBeginInfo)
{
    // Since both names record through one function, a pass begun here may be continued or ended by
    // the core names, and the other way round.
    vkCmdBeginRenderPass2(commandBuffer, pRenderPassBegin, pSubpassBeginInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRenderPass2KHR(VkCommandBuffer commandBuffer,
                                                  const VkSubpassEndInfo* pSubpassEndInfo)
{
    vkCmdEndRenderPass2(commandBuffer, pSubpassEndInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdNextSubpass2KHR(VkCommandBuffer commandBuffer,
                                                const VkSubpassBeginInfo* pSubpassBeginInfo,
                                                const VkSubpassEndInfo* pSubpassEndInfo)
{
    // The begin information of the coming subpass stands before the end information of the
    // finished one. Their types differ, so a swap would not compile.
    vkCmdNextSubpass2(commandBuffer, pSubpassBeginInfo, pSubpassEndInfo);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateRenderPass2KHR(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                                                      const VkAllocationCallbacks* pAllocator,
                                                      VkRenderPass* pRenderPass)
{
    // The render pass is an ordinary one, released with vkDestroyRenderPass; there is no KHR name
    // for that.
    return vkCreateRenderPass2(device, pCreateInfo, pAllocator, pRenderPass);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRenderingKHR(VkCommandBuffer commandBuffer, const VkRenderingInfo* pRenderingInfo)
{
    // Leaves the command buffer in the same state as the core name, so either spelling of the end
    // command can close it.
    vkCmdBeginRendering(commandBuffer, pRenderingInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdEndRenderingKHR(VkCommandBuffer commandBuffer)
{
    vkCmdEndRendering(commandBuffer);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirectCountAMD(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                            VkDeviceSize offset, VkBuffer countBuffer,
                                                            VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                            uint32_t stride)
{
    // The number of draws is read from countBuffer when the command executes, bounded by
    // maxDrawCount: a stored 10 with a maximum of 4 draws 4 times.
    vkCmdDrawIndexedIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirectCountAMD(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                     VkDeviceSize offset, VkBuffer countBuffer,
                                                     VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                     uint32_t stride)
{
    // maxDrawCount and stride are both uint32_t, so the compiler would not notice if they were
    // swapped; their order has to be kept by hand.
    vkCmdDrawIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexedIndirectCountKHR(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                            VkDeviceSize offset, VkBuffer countBuffer,
                                                            VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                            uint32_t stride)
{
    // The AMD and KHR names share one parameter list and one target, so a change in the core
    // command reaches both.
    vkCmdDrawIndexedIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndirectCountKHR(VkCommandBuffer commandBuffer, VkBuffer buffer,
                                                     VkDeviceSize offset, VkBuffer countBuffer,
                                                     VkDeviceSize countBufferOffset, uint32_t maxDrawCount,
                                                     uint32_t stride)
{
    // As with the AMD name, buffer and countBuffer have the same type and so do the two offsets;
    // each offset must stay with its own buffer.
    vkCmdDrawIndirectCount(commandBuffer, buffer, offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorUpdateTemplateKHR(
    VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate)
{
    // The template handle is the core one and can be used or destroyed under either set of names.
    return vkCreateDescriptorUpdateTemplate(device, pCreateInfo, pAllocator, pDescriptorUpdateTemplate);
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDescriptorUpdateTemplateKHR(VkDevice device,
                                                                VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                                const VkAllocationCallbacks* pAllocator)
{
    // pAllocator has to be passed on: Vulkan wants destruction callbacks compatible with those
    // used at creation.
    vkDestroyDescriptorUpdateTemplate(device, descriptorUpdateTemplate, pAllocator);
}

VKAPI_ATTR void VKAPI_CALL vkUpdateDescriptorSetWithTemplateKHR(VkDevice device, VkDescriptorSet descriptorSet,
                                                                VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                                const void* pData)
{
    // pData is untyped, and its layout is described only by the template's entries; nothing at
    // this level could check it.
    vkUpdateDescriptorSetWithTemplate(device, descriptorSet, descriptorUpdateTemplate, pData);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSamplerYcbcrConversionKHR(VkDevice device,
                                                                 const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
                                                                 const VkAllocationCallbacks* pAllocator,
                                                                 VkSamplerYcbcrConversion* pYcbcrConversion)
{
    // The callbacks go along with the create info, so the conversion is allocated as it would be
    // under the core name.
    return vkCreateSamplerYcbcrConversion(device, pCreateInfo, pAllocator, pYcbcrConversion);
}

VKAPI_ATTR void VKAPI_CALL vkDestroySamplerYcbcrConversionKHR(VkDevice device, VkSamplerYcbcrConversion ycbcrConversion,
                                                              const VkAllocationCallbacks* pAllocator)
{
    // Ends a conversion made under either name, provided that the callbacks fit those of its
    // creation.
    vkDestroySamplerYcbcrConversion(device, ycbcrConversion, pAllocator);
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL vkGetBufferDeviceAddressKHR(VkDevice device,
                                                                  const VkBufferDeviceAddressInfo* pInfo)
{
    // The address itself is the return value, so there is no VkResult to report a failure with.
    return vkGetBufferDeviceAddress(device, pInfo);
}

VKAPI_ATTR uint64_t VKAPI_CALL vkGetBufferOpaqueCaptureAddressKHR(VkDevice device,
                                                                  const VkBufferDeviceAddressInfo* pInfo)
{
    // Gives the opaque value a capture tool stores for replay, not an address to use in shaders.
    return vkGetBufferOpaqueCaptureAddress(device, pInfo);
}

VKAPI_ATTR uint64_t VKAPI_CALL
vkGetDeviceMemoryOpaqueCaptureAddressKHR(VkDevice device, const VkDeviceMemoryOpaqueCaptureAddressInfo* pInfo)
{
    // Asks about the memory object, where the function before it asks about a buffer.
    return vkGetDeviceMemoryOpaqueCaptureAddress(device, pInfo);
}

VKAPI_ATTR void VKAPI_CALL vkGetBufferMemoryRequirements2KHR(VkDevice device,
                                                             const VkBufferMemoryRequirementsInfo2* pInfo,
                                                             VkMemoryRequirements2* pMemoryRequirements)
{
    // The output keeps its pNext chain on the way through, so structures chained by the
    // application are within the core command's reach.
    vkGetBufferMemoryRequirements2(device, pInfo, pMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetImageMemoryRequirements2KHR(VkDevice device,
                                                            const VkImageMemoryRequirementsInfo2* pInfo,
                                                            VkMemoryRequirements2* pMemoryRequirements)
{
    // The core command in entry_image.cpp reads both chains: the plane from pInfo and the
    // dedicated requirements from the output. A null image leaves the output untouched.
    vkGetImageMemoryRequirements2(device, pInfo, pMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetDescriptorSetLayoutSupportKHR(VkDevice device,
                                                              const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                                              VkDescriptorSetLayoutSupport* pSupport)
{
    // The answer lands in pSupport; as the function returns void, the caller has to read it there.
    vkGetDescriptorSetLayoutSupport(device, pCreateInfo, pSupport);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceBufferMemoryRequirementsKHR(VkDevice device,
                                                                  const VkDeviceBufferMemoryRequirements* pInfo,
                                                                  VkMemoryRequirements2* pMemoryRequirements)
{
    // Works from a create info instead of a buffer, so the application needs no object to ask.
    vkGetDeviceBufferMemoryRequirements(device, pInfo, pMemoryRequirements);
}

VKAPI_ATTR void VKAPI_CALL vkGetDeviceImageMemoryRequirementsKHR(VkDevice device,
                                                                 const VkDeviceImageMemoryRequirements* pInfo,
                                                                 VkMemoryRequirements2* pMemoryRequirements)
{
    // Reaches the same calculation as the query on an existing image, with the plane taken from
    // the planeAspect field of pInfo.
    vkGetDeviceImageMemoryRequirements(device, pInfo, pMemoryRequirements);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetSemaphoreCounterValueKHR(VkDevice device, VkSemaphore semaphore, uint64_t* pValue)
{
    // The counter goes to pValue while the return value carries only success or failure.
    return vkGetSemaphoreCounterValue(device, semaphore, pValue);
}

VKAPI_ATTR VkResult VKAPI_CALL vkSignalSemaphoreKHR(VkDevice device, const VkSemaphoreSignalInfo* pSignalInfo)
{
    // A signal made by the host at once, not one queued with a submission.
    return vkSignalSemaphore(device, pSignalInfo);
}

VKAPI_ATTR VkResult VKAPI_CALL vkWaitSemaphoresKHR(VkDevice device, const VkSemaphoreWaitInfo* pWaitInfo,
                                                   uint64_t timeout)
{
    // The timeout is in nanoseconds. VK_TIMEOUT is a success code, not an error, and must come
    // back unaltered for the caller to notice it.
    return vkWaitSemaphores(device, pWaitInfo, timeout);
}

VKAPI_ATTR void VKAPI_CALL vkResetQueryPoolEXT(VkDevice device, VkQueryPool queryPool, uint32_t firstQuery,
                                               uint32_t queryCount)
{
    // Resets from the host without a command buffer, unlike vkCmdResetQueryPool.
    vkResetQueryPool(device, queryPool, firstQuery, queryCount);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2KHR(VkCommandBuffer commandBuffer,
                                                    const VkDependencyInfo* pDependencyInfo)
{
    // Inherits the rule of entry_events.cpp that a dependency with a missing array is dropped
    // without a barrier.
    vkCmdPipelineBarrier2(commandBuffer, pDependencyInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdResetEvent2KHR(VkCommandBuffer commandBuffer, VkEvent event,
                                               VkPipelineStageFlags2 stageMask)
{
    // The stage mask is the 64-bit type on both sides, so no upper stage bit is lost on the way.
    vkCmdResetEvent2(commandBuffer, event, stageMask);
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetEvent2KHR(VkCommandBuffer commandBuffer, VkEvent event,
                                             const VkDependencyInfo* pDependencyInfo)
{
    // Has to reach the synchronisation-2 set and not the 1.0 one, because the two mark the event
    // with different numbers for the later wait.
    vkCmdSetEvent2(commandBuffer, event, pDependencyInfo);
}

VKAPI_ATTR void VKAPI_CALL vkCmdWaitEvents2KHR(VkCommandBuffer commandBuffer, uint32_t eventCount,
                                               const VkEvent* pEvents, const VkDependencyInfo* pDependencyInfos)
{
    // pEvents and pDependencyInfos run in parallel, one dependency per event, and eventCount
    // covers both.
    vkCmdWaitEvents2(commandBuffer, eventCount, pEvents, pDependencyInfos);
}

VKAPI_ATTR void VKAPI_CALL vkCmdWriteTimestamp2KHR(VkCommandBuffer commandBuffer, VkPipelineStageFlags2 stage,
                                                   VkQueryPool queryPool, uint32_t query)
{
    // Takes the 64-bit stage and so must not be sent to the 1.0 timestamp command, whose stage is
    // a 32-bit value.
    vkCmdWriteTimestamp2(commandBuffer, stage, queryPool, query);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2KHR(VkQueue queue, uint32_t submitCount, const VkSubmitInfo2* pSubmits,
                                                 VkFence fence)
{
    // The fence may be VK_NULL_HANDLE, which Vulkan allows here, so it is passed on without a
    // test.
    return vkQueueSubmit2(queue, submitCount, pSubmits, fence);
}

// The directory takes effect only while none is set; a cache the compiler
// uses is started once per process.
VKAPI_ATTR void VKAPI_CALL vkSetDeviceCacheDirQORVIX(VkDevice device, const char* path)
{
    // The device is tested but not used further: neither cache call takes it, so the setting is
    // not tied to one device.
    if (device == VK_NULL_HANDLE || path == nullptr) {
        return;
    }
    // The directory has to be set before the start, so that a cache started by this call already
    // finds it.
    SuperCacheSetDir(path);
    SuperCacheStartIfUsed();
}

}  // extern "C"
