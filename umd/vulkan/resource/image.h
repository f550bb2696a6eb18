// PLACEHOLDER image object.  Images proper (surfaces and their layouts,
// binding, sparse backing, views and descriptors) are not built yet; until
// they are, an image only records what it was created with and answers its
// memory requirements from a packed layout of its levels, layers, samples
// and planes, so that applications can create, size and destroy images.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_H
#define UMD_VULKAN_RESOURCE_IMAGE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Core {

class Image {
public:
    // The extent is clamped to the largest image the device makes.
    // The memory types come from the create flags and usage.
    void Init(const VkImageCreateInfo& info);
    void GetMemoryRequirements(VkMemoryRequirements& requirements) const;
    // Protected images take the protected type, transient attachments the
    // lazily-allocated one, every other image the two host-visible kinds.
    static uint32_t GetMemoryTypeBits(VkImageCreateFlags flags, VkImageUsageFlags usage);

    VkFormat GetFormat() const { return m_format; }
    // PLACEHOLDER (images): the real format of an image whose format maps
    // to another view format comes with images proper; until then it is
    // the created format.
    uint32_t GetRealFormat() const { return static_cast<uint32_t>(m_format); }
    VkExtent3D GetExtent() const { return m_extent; }
    // PLACEHOLDER (sparse images): the start of the image's reserved sparse
    // range; without surfaces an image answers no per-surface address, so
    // only opaque binds reach it.
    void SetSparseAddr(uint64_t address) { m_sparseAddr = address; }
    uint64_t GetSparseAddr() const { return m_sparseAddr; }

private:
    VkImageType m_type = VK_IMAGE_TYPE_2D;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkExtent3D m_extent = {};
    uint32_t m_mipLevels = 0;
    uint32_t m_arrayLayers = 0;
    uint32_t m_samples = 0;
    uint32_t m_memoryTypeBits = 0;
    uint64_t m_sparseAddr = 0;
};

}  // namespace Core

#endif
