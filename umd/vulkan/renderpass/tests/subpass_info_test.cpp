// The subpass information a pipeline is built for, from each of its four
// sources: slot maps, output indices, the depth/stencil split and the
// zero record for sources that cannot be described.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/vulkan/renderpass/subpass_info.h"
#include "umd/vulkan/renderpass/tests/model_fixture.h"

namespace SubpassInfoTest {

using namespace RenderPassTest;

constexpr uint32_t NONE = VK_FORMAT_UNDEFINED;

// The map has eight entries, one per colour slot, and 255 marks a slot without an attachment. The
// vector copy lets a test compare and print them together.
std::vector<uint32_t> ColorMap(const Core::SubpassInfo& info)
{
    return std::vector<uint32_t>(info.attachmentMap.colorOutputMap, info.attachmentMap.colorOutputMap + 8);
}

std::vector<uint32_t> Vec(const std::array<uint32_t, 8>& a) { return std::vector<uint32_t>(a.begin(), a.end()); }

// The reference is a default-constructed record, not zeroed memory, so members with other defaults
// still compare equal. A field added to the record is checked only once it is listed here.
bool IsZero(const Core::SubpassInfo& info)
{
    const Core::SubpassInfo zero;
    return info.colorAttachmentCount == 0 && info.colorFormats == zero.colorFormats && info.depthStencilFormat == 0 &&
           !info.hasDepth && !info.hasStencil && info.viewMask == 0 &&
           std::memcmp(&info.attachmentMap, &zero.attachmentMap, sizeof(zero.attachmentMap)) == 0 &&
           info.outputAttachmentIndices == zero.outputAttachmentIndices;
}

Core::RenderTargetState State(std::vector<uint32_t> colors, uint32_t depth, uint32_t stencil, bool valid = true)
{
    Core::RenderTargetState state{};
    state.viewMask = 0x5;
    // The count is the full size of the list, while the copy below stops at the eight entries the
    // format array has room for.
    state.colorAttachmentCount = static_cast<uint32_t>(colors.size());
    for (size_t i = 0; i < colors.size() && i < 8; ++i) {
        state.colorFormats[i] = colors[i];
    }
    state.depthFormat = depth;
    state.stencilFormat = stencil;
    state.valid = valid;
    return state;
}

TEST(SubpassInfoTest, RenderingCreateInfoMapsSlotsAndOutputs)
{
    const VkFormat colors[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM};
    VkPipelineRenderingCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    create.viewMask = 0x3;
    create.colorAttachmentCount = 3;
    create.pColorAttachmentFormats = colors;
    const Core::SubpassInfo info = Core::GetSubpassInfo(create);
    EXPECT_EQ(info.colorAttachmentCount, 3u);
    EXPECT_EQ(Vec(info.colorFormats), (std::vector<uint32_t>{RGBA8, 0, RGBA8, 0, 0, 0, 0, 0}));
    // A used slot maps to its own index. The undefined format in slot 1 gives 255, and so do slots
    // 3 to 7 past the attachment count.
    EXPECT_EQ(ColorMap(info), (std::vector<uint32_t>{0, 255, 2, 255, 255, 255, 255, 255}));
    // The output indices cover the slots up to the count, so the unused slot 1 keeps index 1
    // although its map entry is 255. The rest stay zero.
    EXPECT_EQ(Vec(info.outputAttachmentIndices), (std::vector<uint32_t>{0, 1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(info.viewMask, 0x3u);
    EXPECT_EQ(info.shadingRateInfo, nullptr);

    // The same formats as inheritance formats.
    const uint32_t inherited[] = {RGBA8, NONE, RGBA8};
    Core::RenderTargetInfo target{};
    target.viewMask = 0x3;
    target.colorAttachmentCount = 3;
    target.pColorAttachmentFormats = inherited;
    const Core::SubpassInfo fromTarget = Core::GetSubpassInfo(target);
    EXPECT_EQ(ColorMap(fromTarget), ColorMap(info));
    EXPECT_EQ(Vec(fromTarget.outputAttachmentIndices), Vec(info.outputAttachmentIndices));

    // A command-buffer state gives the same map, but no output indices.
    const Core::SubpassInfo fromState = Core::GetSubpassInfo(State({RGBA8, NONE, RGBA8}, NONE, NONE));
    EXPECT_EQ(ColorMap(fromState), ColorMap(info));
    EXPECT_EQ(Vec(fromState.outputAttachmentIndices), (std::vector<uint32_t>(8, 0)));
    // This mask is the fixed one the State helper fills in, not the 0x3 used for the other two
    // sources.
    EXPECT_EQ(fromState.viewMask, 0x5u);
}

// The create info and the inheritance formats tell depth and stencil by
// their own formats; a command-buffer state tells both by the one format
// it keeps.
TEST(SubpassInfoTest, DepthStencilSplitPerSource)
{
    struct Case {
        uint32_t depth, stencil;
        uint32_t format;
        bool createDepth, createStencil;  // create info and inheritance formats
        bool stateDepth, stateStencil;    // command-buffer state
    };
    // The first row tells the sources apart: D24S8 is given for depth only, so the create info
    // reports no stencil, while the state sees a format with a stencil aspect and reports both. In
    // the second row depth is undefined, so the record takes its format from stencil.
    const Case cases[] = {
        {D24S8, NONE, D24S8, true, false, true, true},
        {NONE, S8, S8, false, true, false, true},
        {D16, NONE, D16, true, false, true, false},
        {D32S8, D32S8, D32S8, true, true, true, true},
        {NONE, NONE, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " stencil " << c.stencil);
        VkPipelineRenderingCreateInfo create{};
        create.depthAttachmentFormat = static_cast<VkFormat>(c.depth);
        create.stencilAttachmentFormat = static_cast<VkFormat>(c.stencil);
        Core::RenderTargetInfo target{};
        target.depthAttachmentFormat = c.depth;
        target.stencilAttachmentFormat = c.stencil;
        // The create info and the inheritance formats share their expected values, so one loop
        // checks both. With no colours given, all eight slots have to read 255.
        for (const Core::SubpassInfo& info : {Core::GetSubpassInfo(create), Core::GetSubpassInfo(target)}) {
            EXPECT_EQ(info.depthStencilFormat, c.format);
            EXPECT_EQ(info.hasDepth, c.createDepth);
            EXPECT_EQ(info.hasStencil, c.createStencil);
            EXPECT_EQ(ColorMap(info), std::vector<uint32_t>(8, 255));
        }
        const Core::SubpassInfo fromState = Core::GetSubpassInfo(State({}, c.depth, c.stencil));
        EXPECT_EQ(fromState.depthStencilFormat, c.format);
        EXPECT_EQ(fromState.hasDepth, c.stateDepth);
        EXPECT_EQ(fromState.hasStencil, c.stateStencil);
    }
}

TEST(SubpassInfoTest, UndescribableSourcesGiveTheZeroRecord)
{
    const VkFormat nine[9] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    VkPipelineRenderingCreateInfo create{};
    // The view mask and the depth format are set as well, so a record that was partly filled
    // before the ninth colour was refused would not pass as zero.
    create.viewMask = 1;
    create.colorAttachmentCount = 9;
    create.pColorAttachmentFormats = nine;
    create.depthAttachmentFormat = VK_FORMAT_D16_UNORM;
    EXPECT_TRUE(IsZero(Core::GetSubpassInfo(create)));

    const uint32_t nineInherited[9] = {RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8};
    Core::RenderTargetInfo target{};
    target.colorAttachmentCount = 9;
    target.pColorAttachmentFormats = nineInherited;
    EXPECT_TRUE(IsZero(Core::GetSubpassInfo(target)));

    // The colour and depth formats are filled in, so only the valid flag can be the reason for the
    // zero record.
    EXPECT_TRUE(IsZero(Core::GetSubpassInfo(State({RGBA8}, D16, NONE, false)))) << "a state never set";
    Core::RenderTargetState overfull = State({RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8, RGBA8}, D16, NONE);
    overfull.colorAttachmentCount = 9;  // the next member would be read as a ninth format
    EXPECT_TRUE(IsZero(Core::GetSubpassInfo(overfull)));

    EXPECT_TRUE(IsZero(Core::GetSubpassInfo(nullptr, 0)));
}

TEST(SubpassInfoTest, RenderPassSubpass)
{
    Model model;
    model.AddAttachment({RGBA8, 4, LOAD, DONT_STORE});      // 0
    model.AddAttachment({RGBA16F, 4, LOAD, STORE});         // 1
    model.AddAttachment({D24S8, 4, LOAD, STORE});           // 2
    // The fourth member is the depth-stencil reference. The colours are deliberately out of order,
    // with attachment 1 in slot 0 and attachment 0 in slot 2, so that slot numbers and attachment
    // indices can't be mixed up unnoticed.
    ASSERT_EQ(model.AddSubpass({{1, UNUSED, 0}, {}, {}, 2}), EC_SUCCESS);
    ASSERT_EQ(model.AddSubpass({{0}}), EC_SUCCESS);
    // The vectors are moved into the render pass, so from here on only the allocator of the model
    // is used.
    Core::RenderPass renderPass(model.allocator, std::move(model.attachments), std::move(model.subpasses));
    ASSERT_EQ(renderPass.Init(model.allocator, false), EC_SUCCESS);

    const Core::SubpassInfo info = Core::GetSubpassInfo(&renderPass, 0);
    EXPECT_EQ(info.colorAttachmentCount, 3u);
    EXPECT_EQ(Vec(info.colorFormats), (std::vector<uint32_t>{RGBA16F, 0, RGBA8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Vec(info.outputAttachmentIndices), (std::vector<uint32_t>{0, 1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(info.depthStencilFormat, D24S8);
    EXPECT_TRUE(info.hasDepth);
    EXPECT_TRUE(info.hasStencil);
    // One stored colour is enough: attachment 1 is stored and attachment 0 is not. Subpass 1 uses
    // only attachment 0 and so reports false below.
    EXPECT_TRUE(info.hasStoreOpForColor);
    EXPECT_TRUE(info.hasStoreOpForDepth);
    EXPECT_EQ(info.subpassCount, 2u);
    EXPECT_EQ(info.sampleCount, 4u);
    // The record points into the render pass here, so it must not be used after the render pass is
    // gone.
    EXPECT_EQ(info.shadingRateInfo, &renderPass.GetShadingRateInfoInSubpass(0));
    EXPECT_EQ(std::memcmp(&info.attachmentMap, &renderPass.GetSubpassAttachmentMapInSubpass(0),
                          sizeof(info.attachmentMap)),
              0);
    // The map holds slot numbers, not attachment indices: slot 0 references attachment 1 but maps
    // to 0, and slot 2 references attachment 0 but maps to 2.
    EXPECT_EQ(ColorMap(info), (std::vector<uint32_t>{0, 255, 2, 255, 255, 255, 255, 255}));

    const Core::SubpassInfo second = Core::GetSubpassInfo(&renderPass, 1);
    EXPECT_EQ(second.colorAttachmentCount, 1u);
    EXPECT_FALSE(second.hasDepth);
    EXPECT_FALSE(second.hasStoreOpForColor);
    EXPECT_EQ(second.depthStencilFormat, 0u);
}

}  // namespace SubpassInfoTest
