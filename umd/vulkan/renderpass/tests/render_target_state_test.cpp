// The render-target state from each of its four sources.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model_fixture.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/framebuffer.h"
#include "umd/vulkan/resource/image_view.h"

namespace {

using namespace RenderPassTest;

// A state whose every byte says "not written".
Core::RenderTargetState Stale()
{
    // Each 32-bit field then reads 0xABABABAB, so a field that is 0 or false after the call must
    // have been written by it.
    Core::RenderTargetState state;
    std::memset(&state, 0xAB, sizeof(state));
    return state;
}

// Takes all eight slots rather than just the counted ones, so the tests also see whether the slots
// past the count were cleared.
std::vector<uint32_t> Formats(const Core::RenderTargetState& state)
{
    return std::vector<uint32_t>(state.colorFormats, state.colorFormats + 8);
}

// Builds one model for each depth format and takes the state by both routes, through a rendering
// info and through a render pass. One loop then checks both results, as they must agree in
// everything but the layer count.
TEST(RenderTargetStateTest, FromARenderPassOrARenderingInfo)
{
    struct Case {
        const char* name;
        uint32_t depthFormat;
        uint32_t expectDepth, expectStencil;
    };
    const Case cases[] = {
        {"D16: depth only", D16, D16, 0},
        {"S8: stencil only", S8, 0, S8},
        {"D24S8: both", D24S8, D24S8, D24S8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The subpass below has a view mask, so its attachments get a use slot for each possible
        // view.
        Model model(Core::MAX_VIEWS);
        model.AddAttachment({RGBA8, 2});
        model.AddAttachment({c.depthFormat, 2});
        model.AddAttachment({RGBA16F, 2});
        SubpassRefs refs;
        // Slot order, not attachment order: slot 0 takes attachment 2 (RGBA16F), slot 1 is unused
        // and reads as format 0, and slot 2 takes attachment 0 (RGBA8). The count is 3, as the gap
        // is included.
        refs.colors = {2, UNUSED, 0};
        refs.depthStencil = 1;
        refs.bindPoint = VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX;
        ASSERT_EQ(model.AddSubpass(refs, {0x3}), EC_SUCCESS);
        // A dependency of subpass 0 on itself, which is what hasSelfDependency reports.
        model.Depend(0, 0);

        // Through a rendering info: its own layer count, suspendResume
        // cleared whatever the flag says.
        Core::RenderingInfo info;
        info.SetAttachments(model.attachments);
        info.SetSubpasses(model.subpasses);
        info.SetFrameBuffer(64, 64, 5);
        Core::RenderTargetState fromInfo = Stale();
        Core::SetRenderTargetState(info, 0, fromInfo, true);

        // The vectors are moved out of the model here, so the state through the rendering info,
        // which was given those vectors, has to be taken before this line.
        Core::RenderPass renderPass(model.allocator, std::move(model.attachments), std::move(model.subpasses));
        ASSERT_EQ(renderPass.Init(model.allocator, false), EC_SUCCESS);
        Core::RenderTargetState fromPass = Stale();
        // A recognisable value in place of the stale bytes, to show that it survives a call
        // without a framebuffer.
        fromPass.layerCount = 7;
        Core::SetRenderTargetState(&renderPass, nullptr, 0, fromPass);
        EXPECT_EQ(fromPass.layerCount, 7u) << "no framebuffer: the layer count is left as it was";
        // The state reads nothing of the framebuffer's device.
        alignas(64) static const unsigned char deviceStandIn[64] = {};
        Core::Framebuffer framebuffer(*reinterpret_cast<const Core::Device*>(deviceStandIn), 64, 64, 3,
                                      Core::Framebuffer::ImageViewVector(model.allocator));
        Core::RenderTargetState withFramebuffer = Stale();
        Core::SetRenderTargetState(&renderPass, &framebuffer, 0, withFramebuffer);
        EXPECT_EQ(withFramebuffer.layerCount, 3u);
        EXPECT_EQ(fromInfo.layerCount, 5u);

        for (const Core::RenderTargetState* state : {&fromPass, &fromInfo}) {
            EXPECT_EQ(state->viewMask, 0x3u);
            EXPECT_EQ(state->sampleCount, 2u);
            EXPECT_EQ(state->colorAttachmentCount, 3u);
            EXPECT_EQ(Formats(*state), (std::vector<uint32_t>{RGBA16F, 0, RGBA8, 0, 0, 0, 0, 0}));
            EXPECT_EQ(state->depthFormat, c.expectDepth);
            EXPECT_EQ(state->stencilFormat, c.expectStencil);
            EXPECT_TRUE(state->hasSelfDependency);
            EXPECT_TRUE(state->hasSubpassShading);
            EXPECT_FALSE(state->hasRayTracing);
            EXPECT_TRUE(state->valid);
            EXPECT_TRUE(state->changed);
            EXPECT_FALSE(state->suspendResume);
            EXPECT_EQ(state->prerotationWidth, 0xABABABABu) << "prerotation fields are not touched";
        }
    }

    // A subpass that does not exist leaves the state alone.
    Model model;
    // One subpass with no references at all, so index 0 is the only valid one and the index 1 used
    // below is the first past the end.
    ASSERT_EQ(model.AddSubpass({}), EC_SUCCESS);
    Core::RenderingInfo info;
    info.SetAttachments(model.attachments);
    info.SetSubpasses(model.subpasses);
    Core::RenderTargetState state = Stale();
    LogLines log;
    Core::SetRenderTargetState(info, 1, state, false);
    EXPECT_EQ(state.viewMask, 0xABABABABu);
    EXPECT_EQ(log.Count("ERROR", "No subpass(1) to take the render target state from."), 1) << log.Text();
}

TEST(RenderTargetStateTest, FromADynamicRendering)
{
    // Each view is given a format and a sample count; only the depth view has more than one
    // sample.
    Core::ImageView color1(RGBA8, 1), color2(VK_FORMAT_B8G8R8A8_SRGB, 1), depth4(D24S8, 4);
    // Entry 1 never gets a view, so its slot is expected to read as format 0 while still being
    // counted.
    std::vector<Core::RenderingAttachmentInfo> colors(10);
    colors[0].imageView = &color1;
    colors[2].imageView = &color2;
    // With a count of 3 none of these entries matters. The count of 10 further down does reach
    // entries 3 to 7, which is why slot 7 then holds D24S8.
    for (size_t i = 3; i < colors.size(); ++i) {
        colors[i].imageView = &depth4;  // past the eighth: never read
    }
    Core::RenderingAttachmentInfo depth{};
    depth.imageView = &depth4;
    Core::SinglePassRenderingInfo info{};
    // Resuming alone is enough to set suspendResume; the inheritance test does the same with
    // suspending.
    info.flags = VK_RENDERING_RESUMING_BIT;
    info.layerCount = 4;
    info.viewMask = 0x5;
    info.colorAttachmentCount = 3;
    info.pColorAttachments = colors.data();
    info.pDepthAttachment = &depth;

    Core::RenderTargetState state = Stale();
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.viewMask, 0x5u);
    EXPECT_EQ(state.colorAttachmentCount, 3u);
    EXPECT_EQ(Formats(state), (std::vector<uint32_t>{RGBA8, 0, VK_FORMAT_B8G8R8A8_SRGB, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state.depthFormat, D24S8);
    EXPECT_EQ(state.stencilFormat, 0u) << "no stencil attachment given";
    EXPECT_EQ(state.sampleCount, 4u) << "the largest of the views";
    EXPECT_EQ(state.layerCount, 4u);
    EXPECT_TRUE(state.suspendResume);
    EXPECT_TRUE(state.valid);
    EXPECT_TRUE(state.changed);
    EXPECT_FALSE(state.hasSelfDependency || state.hasSubpassShading || state.hasRayTracing);

    // The GLES flavour takes the rasterisation sample count, 1 for none.
    info.apiMode = Core::ApiMode::GLES;
    // The state is reused on purpose: its sample count of 4 came from the depth view and now has
    // to drop to 1, as info.sampleCount is still 0 and the views no longer count.
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.sampleCount, 1u);
    info.sampleCount = 2;
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.sampleCount, 2u);

    // More than eight colour attachments fill the eight slots only; no
    // colour array means no colours.
    info.apiMode = Core::ApiMode::VULKAN;
    // suspendResume is still true from the calls before, so the false expected below has to be
    // written.
    info.flags = 0;
    info.colorAttachmentCount = 10;
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.colorAttachmentCount, 8u);
    EXPECT_EQ(state.colorFormats[7], D24S8);
    EXPECT_FALSE(state.suspendResume);
    // The count stays at 10, so the null array alone brings the count to 0 and clears the slots
    // filled by the previous call.
    info.pColorAttachments = nullptr;
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.colorAttachmentCount, 0u);
    EXPECT_EQ(Formats(state), std::vector<uint32_t>(8, 0));
}

TEST(RenderTargetStateTest, FromInheritanceFormats)
{
    // Entries 8 and 9 differ from D24S8, the depth format, so a ninth or tenth format written past
    // the slots would show up in the field behind them.
    const uint32_t formats[10] = {RGBA8, RGBA16F, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA16F, RGBA16F};
    Core::RenderTargetInfo info{VK_RENDERING_SUSPENDING_BIT, 0x1, 2, formats, D24S8, D24S8, 4};
    Core::RenderTargetState state = Stale();
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.viewMask, 0x1u);
    EXPECT_EQ(state.sampleCount, 4u);
    EXPECT_EQ(state.colorAttachmentCount, 2u);
    EXPECT_EQ(Formats(state), (std::vector<uint32_t>{RGBA8, RGBA16F, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state.depthFormat, D24S8);
    EXPECT_EQ(state.stencilFormat, D24S8);
    // Inheritance data has no layer count, so 0 is written over the stale value rather than
    // leaving it, as a render pass without a framebuffer does.
    EXPECT_EQ(state.layerCount, 0u);
    EXPECT_TRUE(state.suspendResume);
    EXPECT_TRUE(state.valid && state.changed);

    // Ten formats: eight slots are filled, nothing past them is written.
    info.colorAttachmentCount = 10;
    info.flags = 0;
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.colorAttachmentCount, 8u);
    EXPECT_EQ(Formats(state), std::vector<uint32_t>(formats, formats + 8));
    EXPECT_EQ(state.depthFormat, D24S8) << "the field after the slots is intact";
    EXPECT_FALSE(state.suspendResume);
    // As with a dynamic rendering, a missing array outweighs the count, which is still 10.
    info.pColorAttachmentFormats = nullptr;
    Core::SetRenderTargetState(info, state);
    EXPECT_EQ(state.colorAttachmentCount, 0u);
}

}  // namespace
