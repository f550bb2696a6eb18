// The upscaler's reusable Vulkan pieces: the driver commands it calls, a
// framebuffer cache per destination view, descriptor sets per combination
// of bound resources, a host-visible uniform buffer and a sampler.  None
// locks: each belongs to one upscaler, used by one thread at a time.
#ifndef UMD_UPSCALE_VULKAN_BASE_H
#define UMD_UPSCALE_VULKAN_BASE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Nimbrel::VulkanBase {

// The driver's own commands the upscaler records and creates through.
struct VulkanEntries {
    PFN_vkCreateShaderModule createShaderModule;
    PFN_vkDestroyShaderModule destroyShaderModule;
    PFN_vkCreateSampler createSampler;
    PFN_vkDestroySampler destroySampler;
    PFN_vkCreateDescriptorPool createDescriptorPool;
    PFN_vkDestroyDescriptorPool destroyDescriptorPool;
    PFN_vkCreateDescriptorSetLayout createDescriptorSetLayout;
    PFN_vkDestroyDescriptorSetLayout destroyDescriptorSetLayout;
    PFN_vkCreatePipelineLayout createPipelineLayout;
    PFN_vkDestroyPipelineLayout destroyPipelineLayout;
    PFN_vkCreateGraphicsPipelines createGraphicsPipelines;
    PFN_vkDestroyPipeline destroyPipeline;
    PFN_vkCreateRenderPass createRenderPass;
    PFN_vkDestroyRenderPass destroyRenderPass;
    PFN_vkCreateFramebuffer createFramebuffer;
    PFN_vkDestroyFramebuffer destroyFramebuffer;
    PFN_vkAllocateDescriptorSets allocateDescriptorSets;
    PFN_vkUpdateDescriptorSets updateDescriptorSets;
    PFN_vkCreateBuffer createBuffer;
    PFN_vkDestroyBuffer destroyBuffer;
    PFN_vkGetBufferMemoryRequirements getBufferMemoryRequirements;
    PFN_vkAllocateMemory allocateMemory;
    PFN_vkFreeMemory freeMemory;
    PFN_vkBindBufferMemory bindBufferMemory;
    PFN_vkMapMemory mapMemory;
    PFN_vkUnmapMemory unmapMemory;
    PFN_vkGetPhysicalDeviceMemoryProperties getPhysicalDeviceMemoryProperties;
    PFN_vkGetPhysicalDeviceProperties getPhysicalDeviceProperties;
    PFN_vkCmdBeginRenderPass cmdBeginRenderPass;
    PFN_vkCmdEndRenderPass cmdEndRenderPass;
    PFN_vkCmdSetViewport cmdSetViewport;
    PFN_vkCmdSetScissor cmdSetScissor;
    PFN_vkCmdBindDescriptorSets cmdBindDescriptorSets;
    PFN_vkCmdBindPipeline cmdBindPipeline;
    PFN_vkCmdPushConstants cmdPushConstants;
    PFN_vkCmdDraw cmdDraw;
};

enum ResourceType : uint32_t {
    RESOURCE_TYPE_NONE = 0,
    RESOURCE_TYPE_IMAGE = 1,
    RESOURCE_TYPE_BUFFER = 2,
};

// seed ^= hash(value) + 0x9E3779B9 + (seed << 6) + (seed >> 2); a handle
// or size hashes to itself, an enumeration to its 32-bit value.
void HashCombine(uint64_t& seed, uint64_t value);
void HashCombine(uint64_t& seed, VkDescriptorType value);
void HashCombine(uint64_t& seed, VkImageLayout value);
void HashCombine(uint64_t& seed, ResourceType value);

struct ImageInfo {
    VkImageView view;
    VkDescriptorType type;
    VkImageLayout layout;
    VkSampler sampler;

    // The sampler counts: a set written with another sampler is another
    // set.
    bool operator==(const ImageInfo& other) const
    {
        return view == other.view && type == other.type && layout == other.layout && sampler == other.sampler;
    }
    bool operator!=(const ImageInfo& other) const { return !(*this == other); }
    void HashCalc(uint64_t& seed) const;
};

struct BufferInfo {
    VkBuffer buffer;
    VkDescriptorType type;
    VkDeviceSize offset;
    VkDeviceSize range;

    bool operator==(const BufferInfo& other) const
    {
        return buffer == other.buffer && type == other.type && offset == other.offset && range == other.range;
    }
    bool operator!=(const BufferInfo& other) const { return !(*this == other); }
    void HashCalc(uint64_t& seed) const;
};

struct ResourceInfo {
    ResourceType type = RESOURCE_TYPE_NONE;
    union {
        ImageInfo image;
        BufferInfo buffer;
    };
    ResourceInfo() : buffer{} {}
};

// The lowest memory type allowed by `typeBits` with every one of
// `properties`; all ones for none.
uint32_t FindMemoryType(const VulkanEntries& vk, VkPhysicalDevice gpu, uint32_t typeBits,
                        VkMemoryPropertyFlags properties);

// One framebuffer per destination view, the least recently used one
// destroyed when a new view finds the cache full.  A view's framebuffer
// keeps the size it was made with.
class FramebufferCache {
public:
    static constexpr uint32_t MAX_CAPACITY = 20;

    void Create(const VulkanEntries& vk, VkDevice device, uint64_t capacity);
    // VK_SUCCESS with the view's framebuffer; a failed creation is
    // returned, logged and not cached.
    VkResult GetFramebuffer(VkImageView view, VkRenderPass renderPass, uint32_t width, uint32_t height,
                            VkFramebuffer& out);
    VkResult CreateFramebuffer(VkImageView view, VkRenderPass renderPass, uint32_t width, uint32_t height,
                               VkFramebuffer& out);
    void AddToCache(VkImageView view, VkFramebuffer framebuffer);
    // Every cached framebuffer destroyed.
    void Destroy();

    uint32_t GetCount() const { return m_count; }
    // The cached views, most recently used first.
    VkImageView GetView(uint32_t position) const { return m_entries[position].view; }

private:
    struct Entry {
        VkImageView view;
        VkFramebuffer framebuffer;
    };
    const VulkanEntries* m_vk = nullptr;
    VkDevice m_device = VK_NULL_HANDLE;
    uint64_t m_capacity = 0;
    // Most recently used first.
    Entry m_entries[MAX_CAPACITY] = {};
    uint32_t m_count = 0;
};

// The resources bound to each binding, and one descriptor set per distinct
// combination of them, allocated once and written once.
class DescriptorSetContainer {
public:
    static constexpr uint32_t MAX_BINDINGS = 2;
    static constexpr uint32_t MAX_SETS = 20;

    struct DescriptorSetCreateInfo {
        VkDevice device;
        VkDescriptorSetLayout layout;
        VkDescriptorPool pool;
        const ResourceInfo* bindings;
        uint32_t bindingCount;
    };
    struct DescriptorSetHasher {
        static uint64_t Hash(const DescriptorSetCreateInfo& info);
    };
    struct DescriptorSetCreator {
        // Null when the pool has no set left.
        static VkDescriptorSet Create(const VulkanEntries& vk, const DescriptorSetCreateInfo& info);
        static void UpdateDescriptorSets(const VulkanEntries& vk, const DescriptorSetCreateInfo& info,
                                         VkDescriptorSet set);
    };

    explicit DescriptorSetContainer(uint32_t bindingCount);
    void Initialize(const VulkanEntries& vk, VkDevice device, VkDescriptorSetLayout layout, VkDescriptorPool pool);
    void BindImage(uint32_t binding, const ImageInfo& info);
    void BindBuffer(uint32_t binding, const BufferInfo& info);
    // The set of the bound combination; null when none could be allocated
    // (nothing is cached then, and the next call tries again).
    VkDescriptorSet GetDescriptorSet();

    uint32_t GetSetCount() const { return m_setCount; }
    bool IsDirty() const { return m_dirty; }

private:
    const VulkanEntries* m_vk = nullptr;
    VkDescriptorSet m_current = VK_NULL_HANDLE;
    bool m_dirty = true;
    uint32_t m_bindingCount;
    ResourceInfo m_bindings[MAX_BINDINGS];
    struct Slot {
        uint64_t hash;
        VkDescriptorSet set;
    };
    Slot m_sets[MAX_SETS] = {};
    uint32_t m_setCount = 0;
    VkDevice m_device = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_layout = VK_NULL_HANDLE;
    VkDescriptorPool m_pool = VK_NULL_HANDLE;
};

// A host-visible, coherent uniform buffer of `count` elements, each padded
// to the device's uniform offset alignment.
class UniformBuffer {
public:
    UniformBuffer() = default;
    ~UniformBuffer() { Destroy(); }
    UniformBuffer(const UniformBuffer&) = delete;
    UniformBuffer& operator=(const UniformBuffer&) = delete;

    // False as soon as a step fails; what was made is freed by Destroy.
    bool Create(const VulkanEntries& vk, VkPhysicalDevice gpu, VkDevice device, uint64_t elementSize,
                uint32_t count);
    // False only when the memory cannot be mapped.
    bool WriteData(const void* data, uint64_t offset, uint64_t size);
    void Destroy();

    VkBuffer GetBuffer() const { return m_buffer; }
    VkDeviceMemory GetMemory() const { return m_memory; }
    uint64_t GetPaddedSize() const { return m_paddedSize; }

private:
    const VulkanEntries* m_vk = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    uint64_t m_paddedSize = 0;
    uint64_t m_totalSize = 0;
};

struct SamplerCreateInfo {
    VkFilter magFilter;
    VkFilter minFilter;
    VkSamplerMipmapMode mipmapMode;
    VkSamplerAddressMode addressMode;  // for U, V and W
    VkCompareOp compareOp;
    uint32_t maxAnisotropy;
    float maxLod;
    bool anisotropyEnable;
    bool compareEnable;
};

class VulkanSampler {
public:
    VkResult Create(const VulkanEntries& vk, VkDevice device, const SamplerCreateInfo& info);
    void Destroy();
    VkSampler Get() const { return m_sampler; }

private:
    const VulkanEntries* m_vk = nullptr;
    VkSampler m_sampler = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
};

}  // namespace Nimbrel::VulkanBase

#endif
