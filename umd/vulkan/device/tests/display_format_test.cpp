// The memory manager sits below the format tables and takes a display
// buffer's pixel size from the shared DRM rows; it must be what one texel
// of the format takes in memory by the format tables (not the tile
// buffer's size: R5G6B5 is 16 bits in a linear buffer).
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/graphic_buffer_allocator.h"
#include "umd/vulkan/resource/format_query.h"

namespace {

TEST(DisplayFormats, LinearBufferPixelSizeFollowsTheFormatTables)
{
    int displayFormats = 0;
    for (int format = VK_FORMAT_UNDEFINED; format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; ++format) {
        SCOPED_TRACE(format);
        const uint32_t bits = Core::GetLinearBitsPerPixel(static_cast<uint32_t>(format));
        if (Core::ConvertVkToDrmFormat(static_cast<uint32_t>(format)) == 0) {
            EXPECT_EQ(bits, 0u) << "a format the display cannot take has no linear layout";
            continue;
        }
        ++displayFormats;
        EXPECT_EQ(bits, Core::FormatQuery::GetBitsPerClump(static_cast<VkFormat>(format), 0, false));
    }
    EXPECT_EQ(displayFormats, 7);
}

}  // namespace
