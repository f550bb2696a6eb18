/*
 * Turns application create infos into the driver's internal records. A constant table pairs a
 * record kind and a structure type with a slot number, and the chain walker looks up each chained
 * structure there and stores its address. The image conversion copies the plain fields, clamps the
 * extent, runs the walker, and then reads the swapchain slot the walker may have filled. That
 * order matters, because the slot is empty before the walk.
 */
#include "umd/vulkan/api/ext_structs.h"

#include <algorithm>

#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/wsi/wsi_buffer.h"

namespace Core {
namespace {

// The key is kind and type together, because one structure type can extend several records: the
// YCbCr conversion info has a row for image views and another for samplers.
struct SlotRow {
    ExtensionStructType kind;
    VkStructureType type;
    uint32_t slot;
};

// Slots are stored without a bounds check, so a row's slot must lie below the slot count of its
// kind, and two rows of one kind must not share a slot.
constexpr SlotRow SLOT_ROWS[] = {
    {EXT_STRUCT_IMAGE_CREATE, VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO, IMAGE_SLOT_STENCIL_USAGE},
    {EXT_STRUCT_IMAGE_CREATE, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, IMAGE_SLOT_FORMAT_LIST},
    {EXT_STRUCT_IMAGE_CREATE, VK_STRUCTURE_TYPE_SYSTEM_CACHE_POLICY_QORVIX, IMAGE_SLOT_SYSTEM_CACHE_POLICY},
    {EXT_STRUCT_IMAGE_CREATE, VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, IMAGE_SLOT_SWAPCHAIN},
    {EXT_STRUCT_BIND_IMAGE, VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO, 0},
    {EXT_STRUCT_BIND_IMAGE, VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_SWAPCHAIN_INFO_KHR, 1},
    {EXT_STRUCT_IMAGE_VIEW_CREATE, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, 0},
    {EXT_STRUCT_IMAGE_VIEW_CREATE, VK_STRUCTURE_TYPE_IMAGE_VIEW_ASTC_DECODE_MODE_EXT, 1},
    {EXT_STRUCT_IMAGE_VIEW_CREATE, VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, 2},
    {EXT_STRUCT_IMAGE_VIEW_CREATE, VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT, 3},
    {EXT_STRUCT_SAMPLER_CREATE, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, 0},
    {EXT_STRUCT_SAMPLER_CREATE, VK_STRUCTURE_TYPE_SAMPLER_BORDER_COLOR_COMPONENT_MAPPING_CREATE_INFO_EXT, 1},
    {EXT_STRUCT_SAMPLER_CREATE, VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT, 2},
    {EXT_STRUCT_SAMPLER_CREATE, VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO, 3},
    {EXT_STRUCT_YCBCR_CONVERSION, VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID, 0},
    {EXT_STRUCT_MEMORY_REQUIREMENTS, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS, 0},
};

constexpr uint32_t MAX_IMAGE_EXTENT = 8192;
constexpr uint32_t MAX_IMAGE_DEPTH = 2048;

}  // namespace

void CollectExtStructs(const void* chain, const void** slots, ExtensionStructType kind)
{
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s != nullptr; s = s->pNext) {
        for (const SlotRow& row : SLOT_ROWS) {
            if (row.kind == kind && row.type == s->sType) {
                slots[row.slot] = s;
                // A pair of kind and type has one row at most, so the search can stop at the first
                // match.
                break;
            }
        }
    }
}

void ConvertVkImageInfoToCoreImageInfo(const VkImageCreateInfo* vkInfo, ImageCreateInfo& info)
{
    info.flags = vkInfo->flags;
    info.imageType = vkInfo->imageType;
    info.format = vkInfo->format;
    // Larger extents are reduced without an error: 10000 x 4000 x 1 becomes 8192 x 4000 x 1.
    info.width = std::min(vkInfo->extent.width, MAX_IMAGE_EXTENT);
    info.height = std::min(vkInfo->extent.height, MAX_IMAGE_EXTENT);
    info.depth = std::min(vkInfo->extent.depth, MAX_IMAGE_DEPTH);
    info.mipLevels = vkInfo->mipLevels;
    info.arrayLayers = vkInfo->arrayLayers;
    info.samples = vkInfo->samples;
    info.tiling = vkInfo->tiling;
    info.usage = vkInfo->usage;
    info.sharingMode = vkInfo->sharingMode;
    info.queueFamilyIndexCount = vkInfo->queueFamilyIndexCount;
    info.pQueueFamilyIndices = vkInfo->pQueueFamilyIndices;
    info.initialLayout = vkInfo->initialLayout;
    info.apiCreated = 1;
    // The walk writes only the slots it finds structures for, so a slot reads as null afterwards
    // only if the caller zeroed the record first.
    CollectExtStructs(vkInfo->pNext, info.extensions, EXT_STRUCT_IMAGE_CREATE);
    // An image made for a swapchain is laid out from the buffer of the
    // swapchain's image 0; its memory comes when it is bound to one of them.
    const auto* swapchain = static_cast<const VkImageSwapchainCreateInfoKHR*>(info.extensions[IMAGE_SLOT_SWAPCHAIN]);
    if (swapchain != nullptr) {
        Wsi::GetSwapchainImageMemoryHandle(reinterpret_cast<uint64_t>(swapchain->swapchain), info.presentBuffer, 0);
    }
}

}  // namespace Core
