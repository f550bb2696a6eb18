// Which one-aspect clears of an interleaved depth/stencil attachment need a
// clear job of their own ahead of a pass.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/draw/enhance/enhance_job_builder.h"

namespace {

// Runs a table of depth/stencil attachment descriptions through NeedBinningforClear and compares
// the answers for the depth and the stencil slot with the pair expected in the row, while colour
// slot 0 must answer false for the same description. The rows vary the format, the two load
// operations and the absent flags, and a fresh description is built per row, so no setting carries
// over.
constexpr uint32_t CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr uint32_t LOAD = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr uint32_t DONT_CARE = VK_ATTACHMENT_LOAD_OP_DONT_CARE;

TEST(NeedBinningforClear, OnlyAClearedAspectOfD24S8BesideAKeptOneNeedsAJob)
{
    const struct {
        const char* name;
        uint32_t format;
        uint32_t depthLoad;
        uint32_t stencilLoad;
        // An absent aspect counts as one to keep, whatever its load operation says. With depth
        // cleared and stencil DONT_CARE, the table expects no job while stencil is present, but a
        // depth job once it is absent.
        bool depthAbsent;
        bool stencilAbsent;
        bool depthSlot;    // slot 8
        bool stencilSlot;  // slot 9
    } cases[] = {
        {"depth clear, stencil load", VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, LOAD, false, false, true, false},
        {"depth clear, stencil don't care", VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, DONT_CARE, false, false, false, false},
        {"both cleared", VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, CLEAR, false, false, false, false},
        {"depth clear, stencil aspect absent", VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, DONT_CARE, false, true, true, false},
        {"stencil clear, depth load", VK_FORMAT_D24_UNORM_S8_UINT, LOAD, CLEAR, false, false, false, true},
        {"stencil clear, depth aspect absent", VK_FORMAT_D24_UNORM_S8_UINT, CLEAR, CLEAR, true, false, false, true},
        {"separate planes", VK_FORMAT_D32_SFLOAT_S8_UINT, CLEAR, LOAD, false, false, false, false},
        {"depth only format", VK_FORMAT_D32_SFLOAT, CLEAR, LOAD, false, false, false, false},
    };
    Core::HostMemAllocator host;
    for (const auto& c : cases) {
        // The expectations do not stop the loop, so the row name is what ties a failure to its
        // case.
        SCOPED_TRACE(c.name);
        Core::AttachmentInfo description(host);
        description.format = c.format;
        description.loadOp = c.depthLoad;
        description.stencilLoadOp = c.stencilLoad;
        description.depthAspectAbsent = c.depthAbsent ? 1 : 0;
        description.stencilAspectAbsent = c.stencilAbsent ? 1 : 0;
        EXPECT_EQ(Core::NeedBinningforClear(description, Core::ENHANCE_DEPTH_SLOT), c.depthSlot);
        EXPECT_EQ(Core::NeedBinningforClear(description, Core::ENHANCE_STENCIL_SLOT), c.stencilSlot);
        // Colour slots never need one.
        EXPECT_FALSE(Core::NeedBinningforClear(description, 0));
    }
}

}  // namespace
