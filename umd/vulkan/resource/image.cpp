#include "umd/vulkan/resource/image.h"

#include <algorithm>

#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

constexpr VkExtent3D MAX_EXTENT = {8192, 8192, 2048};
constexpr uint64_t IMAGE_ALIGNMENT = 4096;
constexpr uint32_t MAX_PLANES = 3;
constexpr uint32_t MAX_ARRAY_LAYERS = 2048;
constexpr uint32_t MAX_SAMPLES = 64;

uint64_t RoundUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

uint32_t Image::GetMemoryTypeBits(VkImageCreateFlags flags, VkImageUsageFlags usage)
{
    if ((flags & VK_IMAGE_CREATE_PROTECTED_BIT) != 0) {
        return 0x10;
    }
    if ((usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0) {
        return 0x8;
    }
    return 0x3;
}

void Image::Init(const VkImageCreateInfo& info)
{
    m_type = info.imageType;
    m_format = info.format;
    m_extent = {std::min(info.extent.width, MAX_EXTENT.width), std::min(info.extent.height, MAX_EXTENT.height),
                std::min(info.extent.depth, MAX_EXTENT.depth)};
    m_mipLevels = std::max(info.mipLevels, 1u);
    m_arrayLayers = std::clamp(info.arrayLayers, 1u, MAX_ARRAY_LAYERS);
    m_samples = std::clamp(static_cast<uint32_t>(info.samples), 1u, MAX_SAMPLES);
    m_memoryTypeBits = GetMemoryTypeBits(info.flags, info.usage);
}

void Image::GetMemoryRequirements(VkMemoryRequirements& requirements) const
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(m_format);
    uint64_t size = 0;
    for (unsigned char plane = 0; plane < MAX_PLANES; ++plane) {
        const uint64_t bits = FormatQuery::GetBits(view, plane);
        if (bits == 0) {
            break;
        }
        const Gpu::Dimensions clump = FormatQuery::GetClumpDimensions(view, plane);
        for (uint32_t level = 0; level < m_mipLevels && level < 32; ++level) {
            const uint64_t w = DivideRoundingUp(std::max(m_extent.width >> level, 1u), clump.width);
            const uint64_t h = DivideRoundingUp(std::max(m_extent.height >> level, 1u), clump.height);
            const uint64_t d = DivideRoundingUp(std::max(m_extent.depth >> level, 1u), clump.depth);
            size += (w * h * d * bits + 7) / 8;
        }
    }
    // At most 8192 x 8192 x 2048 texels of 128 bits in the levels: times
    // 2048 layers and 64 samples this stays inside 64 bits.
    size *= static_cast<uint64_t>(m_arrayLayers) * m_samples;
    requirements.size = RoundUp(std::max<uint64_t>(size, 1), IMAGE_ALIGNMENT);
    requirements.alignment = IMAGE_ALIGNMENT;
    requirements.memoryTypeBits = m_memoryTypeBits;
}

}  // namespace Core
