/* The spatial-upscaler interface libkrel exports: an application records
 * a one-pass upscale of one image view into another inside its own
 * command buffer. */
#ifndef UMD_UPSCALE_NBR_SPATIAL_UPSCALE_H
#define UMD_UPSCALE_NBR_SPATIAL_UPSCALE_H

#include <stdint.h>

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The upscaler object; its handle is its address. */
typedef struct NBRSpatialUpscale_T NBRSpatialUpscale_T;

typedef struct NBRSpatialUpscaleCreateInfo {
    int32_t textureRegion[4]; /* x, y, width, height of the source region, in texels */
    uint32_t outputWidth;
    uint32_t outputHeight;
    int32_t viewportX;
    int32_t viewportY;
    uint32_t viewportWidth;
    uint32_t viewportHeight;
    int32_t colorFormat; /* VkFormat of the destination */
    float sharpness;     /* > 0 switches sharpening on */
} NBRSpatialUpscaleCreateInfo;

typedef struct NBRSpatialUpscaleRenderInfo {
    VkImageView source; /* in VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL */
    VkImageView destination;
} NBRSpatialUpscaleRenderInfo;

VKAPI_ATTR VkResult VKAPI_CALL nbrCreateSpatialUpscale(VkDevice device, const NBRSpatialUpscaleCreateInfo* info,
                                                       NBRSpatialUpscale_T** upscale);
/* Records one upscale pass; the command buffer must be recording, outside
 * a render pass.  Nothing is recorded when the pass's framebuffer or
 * descriptor set cannot be had, and the failure is returned. */
VKAPI_ATTR VkResult VKAPI_CALL nbrCmdRenderSpatialUpscale(VkCommandBuffer commandBuffer,
                                                          const NBRSpatialUpscaleRenderInfo* info,
                                                          NBRSpatialUpscale_T* upscale);
VKAPI_ATTR void VKAPI_CALL nbrDestroySpatialUpscale(NBRSpatialUpscale_T* upscale);

#ifdef __cplusplus
}
#endif

#endif
