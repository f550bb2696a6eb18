// The spatial-upscaler interface: the upscaler creates and records
// everything through the driver's own Vulkan commands, handed to it here.
#include <vulkan/vulkan_core.h>

#include "umd/upscale/nbr_spatial_upscale.h"
#include "umd/upscale/spatial_upscale.h"

namespace {

// The initialiser matches commands to the members of VulkanEntries by position, so a command
// added, dropped or moved here needs the same change at the same place in that struct.
const Nimbrel::VulkanBase::VulkanEntries kUpscaleEntries = {
    vkCreateShaderModule,
    vkDestroyShaderModule,
    vkCreateSampler,
    vkDestroySampler,
    vkCreateDescriptorPool,
    vkDestroyDescriptorPool,
    vkCreateDescriptorSetLayout,
    vkDestroyDescriptorSetLayout,
    vkCreatePipelineLayout,
    vkDestroyPipelineLayout,
    vkCreateGraphicsPipelines,
    vkDestroyPipeline,
    vkCreateRenderPass,
    vkDestroyRenderPass,
    vkCreateFramebuffer,
    vkDestroyFramebuffer,
    vkAllocateDescriptorSets,
    vkUpdateDescriptorSets,
    vkCreateBuffer,
    vkDestroyBuffer,
    vkGetBufferMemoryRequirements,
    vkAllocateMemory,
    vkFreeMemory,
    vkBindBufferMemory,
    vkMapMemory,
    vkUnmapMemory,
    vkGetPhysicalDeviceMemoryProperties,
    vkGetPhysicalDeviceProperties,
    vkCmdBeginRenderPass,
    vkCmdEndRenderPass,
    vkCmdSetViewport,
    vkCmdSetScissor,
    vkCmdBindDescriptorSets,
    vkCmdBindPipeline,
    vkCmdPushConstants,
    vkCmdDraw,
};

}  // namespace

extern "C" {

// Creation is the one call that receives the command table and the device. Rendering and
// destruction get neither, so whatever they need must be reachable from the object returned here.
VKAPI_ATTR VkResult VKAPI_CALL nbrCreateSpatialUpscale(VkDevice device, const NBRSpatialUpscaleCreateInfo* info,
                                                       NBRSpatialUpscale_T** upscale)
{
    // The table has static storage, so a reference to it stays valid however long the upscaler
    // lives.
    return Nimbrel::UpScale::CreateSpatialUpscale(kUpscaleEntries, device, info, upscale);
}

// Works on the caller's command buffer, and passes a failure back as the return value, unlike
// Vulkan's own vkCmd calls, which return nothing.
VKAPI_ATTR VkResult VKAPI_CALL nbrCmdRenderSpatialUpscale(VkCommandBuffer commandBuffer,
                                                          const NBRSpatialUpscaleRenderInfo* info,
                                                          NBRSpatialUpscale_T* upscale)
{
    return Nimbrel::UpScale::CmdRenderSpatialUpscale(commandBuffer, info, upscale);
}

// Takes no device, unlike Vulkan's own destroy commands.
VKAPI_ATTR void VKAPI_CALL nbrDestroySpatialUpscale(NBRSpatialUpscale_T* upscale)
{
    Nimbrel::UpScale::DestroySpatialUpscale(upscale);
}

}  // extern "C"
