// Which way the contents of a subpass's attachments come back into the
// tile: the counts of colour and depth-stencil fetches decide between the
// bypass frame shader and a binning-job readback, and a YUV output always
// takes its own pre-frame shader.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/renderpass/jobs/readback_instance.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

// These bits sit directly above the eight colour bits 0 to 7, so one mask can carry colours, depth
// and stencil together.
constexpr uint32_t DEPTH = 0x100;
constexpr uint32_t STENCIL = 0x200;

// Each row pins one side of a limit of eight fetches in the frame shader. Every colour costs one,
// and depth-stencil costs one unless both planes of D32S8 are wanted, which costs two. Seven
// colours and D24S8 make 7 + 1 = 8 and stay in the bypass; seven colours and both planes of D32S8
// make 7 + 2 = 9, so the colours move to the binning job and only the two depth-stencil fetches
// remain.
TEST(ReadbackInstance, TheTargetCountsChooseTheMode)
{
    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator = host.Allocator();
    struct Case {
        const char* name;
        uint32_t colors;
        uint32_t depthStencilFormat;
        uint32_t depthStencilMask;
        bool yuv;
        uint32_t bypassMask;
        uint32_t bypassTextures;
        uint32_t binningMask;
        uint32_t binningCount;
        uint32_t nonBypassMask;
    };
    const Case cases[] = {
        {"eight colours", 8, 0, 0, false, 0xFF, 8, 0, 0, 0},
        {"eight colours and depth", 8, VK_FORMAT_D24_UNORM_S8_UINT, DEPTH, false, DEPTH, 1, 0xFF, 8, 0},
        {"seven colours and both planes of D32S8", 7, VK_FORMAT_D32_SFLOAT_S8_UINT, DEPTH | STENCIL, false,
         DEPTH | STENCIL, 2, 0x7F, 7, 0},
        {"seven colours and D24S8, one plane", 7, VK_FORMAT_D24_UNORM_S8_UINT, DEPTH | STENCIL, false,
         0x7F | DEPTH | STENCIL, 8, 0, 0, 0},
        {"seven colours and the stencil of D32S8 alone", 7, VK_FORMAT_D32_SFLOAT_S8_UINT, STENCIL, false,
         0x7F | STENCIL, 8, 0, 0, 0},
        {"a YUV output, whatever the counts", 8, VK_FORMAT_D24_UNORM_S8_UINT, DEPTH, true, 0, 0, 0, 0, 0xFF | DEPTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view vector holds plain pointers, so this owner is declared first and outlives both
        // it and the readback.
        std::vector<std::unique_ptr<Core::ImageView>> owned;
        Core::ImageViewVector views(allocator);
        uint32_t colorAttachments[8] = {};
        // Built up as bit i for colour i plus the case's depth and stencil bits; eight colours and
        // depth give 0xFF | 0x100 = 0x1FF.
        uint32_t mask = 0;
        for (uint32_t i = 0; i < c.colors; ++i) {
            owned.push_back(std::make_unique<Core::ImageView>(VK_FORMAT_R8G8B8A8_UNORM, 1, 64, 64));
            ASSERT_TRUE(views.PushBack(owned.back().get()));
            colorAttachments[i] = i;
            mask |= 1U << i;
        }
        uint32_t depthStencil = Core::ATTACHMENT_UNUSED;
        if (c.depthStencilFormat != 0) {
            owned.push_back(std::make_unique<Core::ImageView>(c.depthStencilFormat, 1, 64, 64));
            // The size is read before the push, so it is the index the depth-stencil view is about
            // to take: 8 after eight colours.
            depthStencil = static_cast<uint32_t>(views.Size());
            ASSERT_TRUE(views.PushBack(owned.back().get()));
            mask |= c.depthStencilMask;
        }
        // The YUV view is appended last and named by neither the mask nor an attachment index. Its
        // presence in the vector is all that differs from the second case, yet the whole mask,
        // 0x1FF, moves to the non-bypass side.
        if (c.yuv) {
            owned.push_back(std::make_unique<Core::ImageView>(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, 64, 64));
            ASSERT_TRUE(views.PushBack(owned.back().get()));
        }
        Core::ReadbackInstanceInternal readback(allocator, mask, &views, colorAttachments, c.colors, depthStencil, 1,
                                                0);
        readback.Analyze(true, true);
        EXPECT_EQ(readback.GetBypassMask(), c.bypassMask);
        EXPECT_EQ(readback.GetBypassTextureCount(), c.bypassTextures);
        EXPECT_EQ(readback.GetBinningJobMask(), c.binningMask);
        EXPECT_EQ(readback.GetBinningJobCount(), c.binningCount);
        // The predicate has to agree with the mask, so it is derived from the expected mask and
        // has no column of its own.
        EXPECT_EQ(readback.NeedBinningJobReadback(), c.binningMask != 0);
        EXPECT_EQ(readback.GetNonBypassMask(), c.nonBypassMask);
        EXPECT_FALSE(readback.NeedDMAReadback()) << "no case reads back by DMA";
        EXPECT_EQ(readback.GetColorAttachmentSampleCount(), 1u);
    }
}

// A YUV output loads its planes through the YUV pre-frame draw.  When that
// draw cannot be set up the tile would start empty and be written back over
// the image, so the recording fails instead of going on without it.
TEST(ReadbackInstance, AYuvReadbackThatCannotBeSetUpFailsTheRecording)
{
    TestSupport::HostAllocator host;
    Core::HostMemAllocator allocator = host.Allocator();
    Core::ImageView yuv(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, 64, 64);
    Core::ImageViewVector views(allocator);
    ASSERT_TRUE(views.PushBack(&yuv));
    const uint32_t color = 0;
    Core::ReadbackInstanceInternal readback(allocator, 0x1, &views, &color, 1, Core::ATTACHMENT_UNUSED, 1, 0);
    readback.SetRenderArea({0, 0, 64, 64});
    readback.Analyze(true, true);
    // Checked first, because the failure expected below only means something if the colour was
    // really assigned to the YUV path.
    ASSERT_EQ(readback.GetNonBypassMask(), 0x1u);
    std::vector<uint8_t> area(Core::GetCommandAreaFrameShaderSize(0), 0);
    int context = 0;
    Core::CommandMemAllocator memory(reinterpret_cast<uint64_t>(&context), Core::ApiMode::VULKAN);
    // Any code other than success passes: the test fixes that the failure is reported, not which
    // error it is.
    EXPECT_NE(readback.Initiate(reinterpret_cast<Core::CommandAreaFrameShader*>(area.data()), nullptr, 0, memory,
                                nullptr),
              EC_SUCCESS);
}

}  // namespace
