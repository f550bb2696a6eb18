// Mesa's lavapipe as a host for the harnesses that run the drivers' own
// programs: the system loader with lavapipe's manifest as its only driver,
// one instance, device and queue, and the objects of one draw, made in a
// line and destroyed together.  Only a child process of a test (see
// reference_process.h) opens it, so the test process never loads Mesa.
#ifndef UMD_UTILS_TESTSUPPORT_LAVAPIPE_HOST_H
#define UMD_UTILS_TESTSUPPORT_LAVAPIPE_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace TestSupport {

class Lavapipe {
public:
    // Empty, or why lavapipe cannot be used.
    std::string Open();
    void Close();

    template <typename F>
    F Fn(const char* name) const
    {
        return reinterpret_cast<F>(m_gipa(m_instance, name));
    }

    bool Renders(VkFormat format) const;
    VkDeviceMemory Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags);
    // A host-visible buffer holding bytes, mapped.
    VkBuffer Buffer(const std::vector<uint8_t>& bytes, VkBufferUsageFlags usage, VkDeviceMemory& memory,
                    void*& mapped);
    // A module of SPIR-V words; null (and a test failure) when refused.
    VkShaderModule Module(const uint32_t* words, size_t bytes);
    // One command buffer recorded by `record`, submitted and waited for:
    // false when the queue refused it or failed.
    bool Submit(const std::function<void(VkCommandBuffer)>& record);

    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_gpu = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkCommandPool m_pool = VK_NULL_HANDLE;

private:
    void* m_loader = nullptr;
    PFN_vkGetInstanceProcAddr m_gipa = nullptr;
};

// The fixed-function state of a harness pipeline: a strip of four corners
// over a target of width x height, no culling, depth written as it comes
// for a depth target (no colour attachment then), else one colour
// attachment with its write mask.
struct LavapipePipeline {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 1;
    bool perSample = false;  // one fragment per sample
    bool depth = false;
    VkColorComponentFlags writeMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                      VK_COLOR_COMPONENT_A_BIT;
    // Null: no vertex input.
    const VkPipelineVertexInputStateCreateInfo* input = nullptr;
};

// The objects of one draw; each is destroyed (its memory freed) when the
// set goes, the last made first.
class LavapipeObjects {
public:
    explicit LavapipeObjects(Lavapipe& lvp) : m_lvp(lvp) {}
    ~LavapipeObjects();
    LavapipeObjects(const LavapipeObjects&) = delete;
    LavapipeObjects& operator=(const LavapipeObjects&) = delete;

    // An image with memory of its own.
    VkImage Image(const VkImageCreateInfo& info);
    VkImageView View(const VkImageViewCreateInfo& info);
    VkBuffer Buffer(const std::vector<uint8_t>& bytes, VkBufferUsageFlags usage, void** mapped = nullptr);
    VkBufferView BufferView(VkBuffer buffer, VkFormat format);
    VkSampler Sampler(const VkSamplerCreateInfo& info);
    VkShaderModule Module(const uint32_t* words, size_t bytes);
    // A module made elsewhere, destroyed with the set.
    VkShaderModule Adopt(VkShaderModule module);
    // A set of one descriptor at binding 0, from a pool of its own.
    VkDescriptorSet Set(VkDescriptorType type, VkShaderStageFlags stages, VkDescriptorSetLayout& layout);
    VkDescriptorSetLayout SetLayout(const VkDescriptorSetLayoutCreateInfo& info);
    VkDescriptorPool Pool(const VkDescriptorPoolCreateInfo& info);
    VkPipelineLayout Layout(const std::vector<VkDescriptorSetLayout>& sets, VkShaderStageFlags pushStages,
                            uint32_t pushBytes);
    VkRenderPass Pass(const VkRenderPassCreateInfo& info);
    VkFramebuffer Framebuffer(VkRenderPass pass, VkImageView view, uint32_t width, uint32_t height);
    // Null (and a test failure) when lavapipe refuses it.
    VkPipeline Pipeline(const LavapipePipeline& shape);
    VkPipeline ComputePipeline(VkShaderModule module, VkPipelineLayout layout);

private:
    // An object made by `create` from its info, destroyed by `destroy`.
    template <typename Handle, typename Create, typename Destroy, typename Info>
    Handle Make(const char* create, const char* destroy, const Info& info)
    {
        const VkDevice dev = m_lvp.m_device;
        Handle handle = VK_NULL_HANDLE;
        if (m_lvp.Fn<Create>(create)(dev, &info, nullptr, &handle) != VK_SUCCESS) {
            Refused(create);
            return VK_NULL_HANDLE;
        }
        m_undo.emplace_back([this, dev, handle, destroy] { m_lvp.Fn<Destroy>(destroy)(dev, handle, nullptr); });
        return handle;
    }
    void Refused(const char* create);
    // The pipeline when it was made, kept for destruction (read after the
    // call that made it).
    VkPipeline Kept(VkResult made, const VkPipeline& pipeline);

    Lavapipe& m_lvp;
    std::vector<std::function<void()>> m_undo;
};

// A render pass of one attachment, colour or depth, in one subpass;
// `viewMask` non-zero makes it a multiview pass.  Its writes reach every
// later reader.
VkRenderPass OneAttachmentPass(LavapipeObjects& objects, VkFormat format, uint32_t samples, bool depth,
                               VkAttachmentLoadOp load, VkImageLayout initial, VkImageLayout final,
                               uint32_t viewMask);

// A layout change of the whole of an image (every mip and layer), after
// every earlier command.
void LayoutBarrier(const Lavapipe& lvp, VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout from, VkImageLayout to);

// A barrier that makes the earlier writes of `written` at `stage` visible
// to the host.
void HostReadBarrier(const Lavapipe& lvp, VkCommandBuffer cb, VkAccessFlags written, VkPipelineStageFlags stage);

}  // namespace TestSupport

#endif
