/* QORVIX vendor extensions of the Vulkan API: names, structure types,
 * structures and commands that the standard headers do not carry. */
#ifndef UMD_VULKAN_COMMON_VULKAN_QORVIX_H
#define UMD_VULKAN_COMMON_VULKAN_QORVIX_H

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_QORVIX_subpass_shading 1
#define VK_QORVIX_SUBPASS_SHADING_SPEC_VERSION 2
#define VK_QORVIX_SUBPASS_SHADING_EXTENSION_NAME "VK_QORVIX_subpass_shading"

#define VK_QORVIX_cluster_culling_shader 1
#define VK_QORVIX_CLUSTER_CULLING_SHADER_EXTENSION_NAME "VK_QORVIX_cluster_culling_shader"

#define VK_QORVIX_partial_update 1
#define VK_QORVIX_PARTIAL_UPDATE_SPEC_VERSION 1
#define VK_QORVIX_PARTIAL_UPDATE_EXTENSION_NAME "VK_QORVIX_partial_update"

#define VK_STRUCTURE_TYPE_SUBPASS_SHADING_PIPELINE_CREATE_INFO_QORVIX ((VkStructureType)1000369000)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_FEATURES_QORVIX ((VkStructureType)1000369001)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBPASS_SHADING_PROPERTIES_QORVIX ((VkStructureType)1000369002)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INVOCATION_MASK_FEATURES_QORVIX ((VkStructureType)1000370000)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_FEATURES_QORVIX ((VkStructureType)1000404000)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_PROPERTIES_QORVIX ((VkStructureType)1000404001)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CLUSTER_CULLING_SHADER_VRS_FEATURES_QORVIX ((VkStructureType)1000404002)

#define VK_STRUCTURE_TYPE_RENDER_PASS_DAMAGE_REGION_BEGIN_INFO ((VkStructureType)0x7FFFFFF8)
/* A driver-private structure an outside component may chain to
 * VkImageCreateInfo: a system-cache policy id after the structure header.
 * Nothing in the driver makes one. */
#define VK_STRUCTURE_TYPE_SYSTEM_CACHE_POLICY_QORVIX ((VkStructureType)0x7FFFFFF5)

/* Chained to VkRenderPassBeginInfo: only these rectangles of the frame
 * buffer need rendering. */
typedef struct VkRenderPassDamageRegionBeginInfo {
    VkStructureType sType;
    const void* pNext;
    uint32_t regionCount;
    const VkRect2D* pRegions;
} VkRenderPassDamageRegionBeginInfo;

/* An indexed list of descriptor sets for the render-node-tree renderer. */
typedef struct VkDescriptorSetTableCreateInfoQORVIX {
    VkStructureType sType;
    const void* pNext;
    uint32_t descriptorSetCount;
} VkDescriptorSetTableCreateInfoQORVIX;

/* A tree of nodeCount render nodes, whose array the application fills
 * through the tree's mapping. */
typedef struct VkRenderNodeTreeCreateInfoQORVIX {
    VkStructureType sType;
    const void* pNext;
    uint32_t nodeCount;
} VkRenderNodeTreeCreateInfoQORVIX;

/* One render node: 280 bytes that belong to the application and the tree
 * renderer; the driver only sizes and places the array. */
typedef struct VkRenderNodeQORVIX {
    uint64_t data[35];
} VkRenderNodeQORVIX;

/* A fixed number of graphics-pipeline slots for the render-node-tree
 * renderer. */
typedef struct VkGraphicsPipelineTableCreateInfoQORVIX {
    VkStructureType sType;
    const void* pNext;
    uint32_t pipelineCount;
} VkGraphicsPipelineTableCreateInfoQORVIX;

#define VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX ((VkPipelineBindPoint)1000369003)
#define VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX ((VkShaderStageFlagBits)0x00004000)

typedef struct VkPhysicalDeviceSubpassShadingFeaturesQORVIX {
    VkStructureType sType;
    void* pNext;
    VkBool32 subpassShading;
} VkPhysicalDeviceSubpassShadingFeaturesQORVIX;

/* Chained to the VkComputePipelineCreateInfo of a subpass-shading
 * pipeline (stage VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX): the render
 * pass and subpass whose frame the shader runs over. */
typedef struct VkSubpassShadingPipelineCreateInfoQORVIX {
    VkStructureType sType;
    void* pNext;
    VkRenderPass renderPass;
    uint32_t subpass;
} VkSubpassShadingPipelineCreateInfoQORVIX;

typedef struct VkPhysicalDeviceSubpassShadingPropertiesQORVIX {
    VkStructureType sType;
    void* pNext;
    uint32_t maxSubpassShadingWorkgroupSizeAspectRatio;
} VkPhysicalDeviceSubpassShadingPropertiesQORVIX;

typedef struct VkPhysicalDeviceInvocationMaskFeaturesQORVIX {
    VkStructureType sType;
    void* pNext;
    VkBool32 invocationMask;
} VkPhysicalDeviceInvocationMaskFeaturesQORVIX;

typedef struct VkPhysicalDeviceClusterCullingShaderFeaturesQORVIX {
    VkStructureType sType;
    void* pNext;
    VkBool32 clustercullingShader;
    VkBool32 multiviewClusterCullingShader;
} VkPhysicalDeviceClusterCullingShaderFeaturesQORVIX;

typedef struct VkPhysicalDeviceClusterCullingShaderPropertiesQORVIX {
    VkStructureType sType;
    void* pNext;
    uint32_t maxWorkGroupCount[3];
    uint32_t maxWorkGroupSize[3];
    uint32_t maxOutputClusterCount;
    VkDeviceSize indirectBufferOffsetAlignment;
} VkPhysicalDeviceClusterCullingShaderPropertiesQORVIX;

typedef struct VkPhysicalDeviceClusterCullingShaderVrsFeaturesQORVIX {
    VkStructureType sType;
    void* pNext;
    VkBool32 clusterShadingRate;
} VkPhysicalDeviceClusterCullingShaderVrsFeaturesQORVIX;

typedef void (VKAPI_PTR *PFN_vkCmdDrawClusterQORVIX)(VkCommandBuffer commandBuffer, uint32_t groupCountX, uint32_t groupCountY, uint32_t groupCountZ);
typedef void (VKAPI_PTR *PFN_vkCmdDrawClusterIndirectQORVIX)(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset);
typedef void (VKAPI_PTR *PFN_vkCmdSetOpaqueRegionQORVIX)(VkCommandBuffer commandBuffer, uint32_t rectCount, const VkRect2D* pRects);
typedef void (VKAPI_PTR *PFN_vkCmdSubpassShadingQORVIX)(VkCommandBuffer commandBuffer);
typedef VkResult (VKAPI_PTR *PFN_vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX)(VkDevice device, VkRenderPass renderpass, VkExtent2D* pMaxWorkgroupSize);
typedef void (VKAPI_PTR *PFN_vkSetDeviceCacheDirQORVIX)(VkDevice device, const char* path);
typedef void (VKAPI_PTR *PFN_vkSetDevicePackageDirQORVIX)(VkDevice device, const char* path);

VKAPI_ATTR void VKAPI_CALL vkCmdDrawClusterQORVIX(VkCommandBuffer commandBuffer, uint32_t groupCountX, uint32_t groupCountY, uint32_t groupCountZ);
VKAPI_ATTR void VKAPI_CALL vkCmdDrawClusterIndirectQORVIX(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset);
VKAPI_ATTR void VKAPI_CALL vkCmdSetOpaqueRegionQORVIX(VkCommandBuffer commandBuffer, uint32_t rectCount, const VkRect2D* pRects);
VKAPI_ATTR void VKAPI_CALL vkCmdSubpassShadingQORVIX(VkCommandBuffer commandBuffer);
VKAPI_ATTR VkResult VKAPI_CALL vkGetDeviceSubpassShadingMaxWorkgroupSizeQORVIX(VkDevice device, VkRenderPass renderpass, VkExtent2D* pMaxWorkgroupSize);
VKAPI_ATTR void VKAPI_CALL vkSetDeviceCacheDirQORVIX(VkDevice device, const char* path);
VKAPI_ATTR void VKAPI_CALL vkSetDevicePackageDirQORVIX(VkDevice device, const char* path);

#ifdef __cplusplus
}
#endif

#endif
