// The shape a render pass must have to render into a two-plane YUV image.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "model_fixture.h"
#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

using namespace RenderPassTest;

constexpr uint32_t NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
constexpr uint32_t THREE_PLANE = VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;

// One render pass shape together with the format and sample count of the view at attachment 0. The
// subpasses are descriptions, built afresh into a model for every row.
struct Case {
    const char* name;
    uint32_t viewFormat;
    uint32_t viewSamples;
    std::vector<SubpassRefs> subpasses;
    bool fulfilled;
};

TEST(YuvOutputRequirements, EveryRuleOfTheShapeIsChecked)
{
    // Each failing shape breaks one rule before the plane layouts would be
    // read; views stand in for images.
    const std::vector<Case> cases = {
        {"no YUV view, any shape", RGBA8, 4, {{{0, 1}, {}, {0}}, {{1}}}, true},
        {"two subpasses", NV12, 1, {{{0}}, {{0}}}, false},
        {"two colour attachments", NV12, 1, {{{0, 1}}}, false},
        {"four samples", NV12, 4, {{{0}}}, false},
        {"also read as an input", NV12, 1, {{{0}, {}, {0}}}, false},
        {"a three-plane format", THREE_PLANE, 1, {{{0}}}, false},
        {"no colour attachment at all", NV12, 1, {{{}, {}, {}, UNUSED}}, false},
        {"an unused first location", NV12, 1, {{{UNUSED}}}, false},
        {"a view without planes to check", NV12, 1, {{{0}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        // Two attachments, so that the rows which name attachment 1 still initialise and the
        // answer comes from the check under test.
        model.AddAttachment({});
        model.AddAttachment({});
        for (const SubpassRefs& s : c.subpasses) {
            ASSERT_EQ(model.AddSubpass(s), EC_SUCCESS);
        }
        Core::ImageView yuv(c.viewFormat, c.viewSamples, 64, 64);
        Core::ImageView plain(RGBA8, c.viewSamples, 64, 64);
        Core::ImageViewVector views(model.allocator);
        // Views are looked up by attachment index, so the order matters: the rows expect the
        // varied view at 0 and the RGBA8 one at 1.
        ASSERT_TRUE(views.PushBack(&yuv));
        ASSERT_TRUE(views.PushBack(&plain));
        // The last row passes the count, format and sample rules and is refused because its view
        // has no image.
        EXPECT_EQ(Core::Yuv::FulfillOutputRequirements(&model.subpasses, views), c.fulfilled);
    }
}

TEST(YuvOutputRequirements, NoViewsOrNoSubpassesNeedNothing)
{
    Model model;
    Core::ImageViewVector views(model.allocator);
    // Without a YUV view the answer comes before the subpasses are looked at, so a null vector is
    // accepted. A null view does not count as YUV either.
    EXPECT_TRUE(Core::Yuv::FulfillOutputRequirements(nullptr, views));
    ASSERT_TRUE(views.PushBack(nullptr));
    EXPECT_TRUE(Core::Yuv::FulfillOutputRequirements(&model.subpasses, views));
    Core::ImageView yuv(NV12, 1, 64, 64);
    // Swapping in an NV12 view is the only change. Now exactly one subpass is required, so the
    // null vector and the empty one are both refused.
    views[0] = &yuv;
    EXPECT_FALSE(Core::Yuv::FulfillOutputRequirements(nullptr, views));
    EXPECT_FALSE(Core::Yuv::FulfillOutputRequirements(&model.subpasses, views));
}

}  // namespace
