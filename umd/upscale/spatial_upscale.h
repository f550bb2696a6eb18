// The spatial upscaler: one pass of one triangle that samples a source
// view through a linear clamp-to-edge sampler and writes a destination
// view through a one-attachment render pass, recorded into the
// application's command buffer with the driver's own Vulkan commands.
#ifndef UMD_UPSCALE_SPATIAL_UPSCALE_H
#define UMD_UPSCALE_SPATIAL_UPSCALE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/upscale/nbr_spatial_upscale.h"
#include "umd/upscale/vulkan_base.h"

namespace Nimbrel::Math {

struct IVector4 {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t w;
};

}  // namespace Nimbrel::Math

namespace Nimbrel::UpScale {

// The fragment push constants: the source region, then whether to sharpen.
struct ContantsInfo {
    Math::IVector4 textureRegion;
    uint32_t sharpOn;
};
static_assert(sizeof(ContantsInfo) == 20, "the fragment push constants are 20 bytes");

struct NBRVulkanSpatialUpscaleCreateInfo {
    VkDevice device;
    int32_t textureRegion[4];
    VkViewport viewport;
    VkExtent2D outputExtent;
    VkFormat colorFormat;
    float sharpness;
};

struct NBRVulkanSpatialUpscaleRenderInfo {
    VkImageView source;
    VkImageView destination;
};

constexpr uint32_t FRAMEBUFFER_CACHE_ENTRIES = VulkanBase::FramebufferCache::MAX_CAPACITY;

class NBRVulkanSpatialUpscale {
public:
    explicit NBRVulkanSpatialUpscale(const VulkanBase::VulkanEntries& vk);
    ~NBRVulkanSpatialUpscale() { DestroyContext(); }
    NBRVulkanSpatialUpscale(const NBRVulkanSpatialUpscale&) = delete;
    NBRVulkanSpatialUpscale& operator=(const NBRVulkanSpatialUpscale&) = delete;

    // Every object of the pass; the first failure is returned (and logged),
    // with what was made before it left for DestroyContext.
    VkResult Init(const NBRVulkanSpatialUpscaleCreateInfo& info);
    // Records one pass; nothing when the framebuffer or the descriptor set
    // cannot be had, and that failure is returned.
    VkResult Draw(VkCommandBuffer commandBuffer, const NBRVulkanSpatialUpscaleRenderInfo& info);
    // Every object made, each once; safe to call twice.
    void DestroyContext();

    const ContantsInfo& GetConstants() const { return m_constants; }
    const VulkanBase::UniformBuffer& GetUniformBuffer() const { return m_uniformBuffer; }
    const VulkanBase::FramebufferCache& GetFramebufferCache() const { return m_framebufferCache; }
    VkFramebuffer GetCurrentFramebuffer() const { return m_currentFramebuffer; }
    VkPushConstantRange GetPushConstantRange() const { return m_pushConstantRange; }

private:
    VkResult CreateShaderMoudle();
    VkResult CreateTextureVkSampler();
    VkResult CreateDescriptorPool();
    VkResult CreateDescriptorSetLayout();
    VkResult CreateRenderPass();
    VkResult CreateGraphicPipeline();
    void DestroyShaderModules();

    const VulkanBase::VulkanEntries& m_vk;
    float m_sharpness = 0.0F;
    VkPushConstantRange m_pushConstantRange{};
    VkDevice m_device = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkPipelineLayout m_pipelineLayout = VK_NULL_HANDLE;
    VkDescriptorPool m_descriptorPool = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_descriptorSetLayout = VK_NULL_HANDLE;
    int32_t m_textureRegion[4] = {};
    VkExtent2D m_outputExtent{};
    VkViewport m_viewport{};
    VkFormat m_colorFormat = VK_FORMAT_UNDEFINED;
    VkShaderModule m_vertexModule = VK_NULL_HANDLE;
    VkShaderModule m_fragmentModule = VK_NULL_HANDLE;
    VkRenderPass m_renderPass = VK_NULL_HANDLE;
    VkFramebuffer m_currentFramebuffer = VK_NULL_HANDLE;
    VulkanBase::FramebufferCache m_framebufferCache;
    VulkanBase::DescriptorSetContainer m_descriptorSets{2};
    VulkanBase::UniformBuffer m_uniformBuffer;
    VulkanBase::VulkanSampler m_sampler;
    ContantsInfo m_constants{};
};

// The exported interface over the driver's commands `vk`.
VkResult CreateSpatialUpscale(const VulkanBase::VulkanEntries& vk, VkDevice device,
                              const NBRSpatialUpscaleCreateInfo* info, NBRSpatialUpscale_T** out);
VkResult CmdRenderSpatialUpscale(VkCommandBuffer commandBuffer, const NBRSpatialUpscaleRenderInfo* info,
                                 NBRSpatialUpscale_T* upscale);
void DestroySpatialUpscale(NBRSpatialUpscale_T* upscale);

}  // namespace Nimbrel::UpScale

#endif
