// Rectangles of an attachment clear and their validity tests.  This is the
// one definition of Offset2D, Extent2D, Rect2D and ClearRect (laid out like
// VkOffset2D, VkExtent2D, VkRect2D and VkClearRect, so the application's
// arrays pass through unchanged) and of the range tests on them.
#ifndef UMD_UTILS_CORE_CLEAR_RECT_H
#define UMD_UTILS_CORE_CLEAR_RECT_H

#include <cstdint>

struct Offset2D {
    int32_t x;
    int32_t y;
};

struct Extent2D {
    uint32_t width;
    uint32_t height;
};

struct Rect2D {
    Offset2D offset;
    Extent2D extent;
};

struct ClearRect {
    Rect2D rect;
    uint32_t baseArrayLayer;
    uint32_t layerCount;
};

static_assert(sizeof(ClearRect) == 24, "ClearRect must keep the layout of VkClearRect");

namespace Core {

// The largest framebuffer the hardware addresses is 8192 x 8192.
inline constexpr int32_t kMaxClearCoordinate = 8191;
inline constexpr uint32_t kMaxClearExtent = 8192;
inline constexpr uint32_t kMaxClearLayers = 256;

template <typename T>
bool CheckOffsetValidUsage(T offset);

template <>
inline bool CheckOffsetValidUsage<Offset2D>(Offset2D offset)
{
    return offset.x >= 0 && offset.x <= kMaxClearCoordinate && offset.y >= 0 && offset.y <= kMaxClearCoordinate;
}

template <typename T>
bool CheckExtentValidUsage(T extent);

template <>
inline bool CheckExtentValidUsage<Extent2D>(Extent2D extent)
{
    return extent.width >= 1 && extent.width <= kMaxClearExtent && extent.height >= 1 &&
           extent.height <= kMaxClearExtent;
}

}  // namespace Core

// Whether vkCmdClearAttachments may clear this rectangle.  The sum of base
// layer and layer count is deliberately not tested.
inline bool IsClearRectValid(const ClearRect& rect)
{
    return Core::CheckOffsetValidUsage(rect.rect.offset) && Core::CheckExtentValidUsage(rect.rect.extent) &&
           rect.layerCount != 0 && rect.layerCount <= Core::kMaxClearLayers &&
           rect.baseArrayLayer <= Core::kMaxClearLayers - 1;
}

#endif
