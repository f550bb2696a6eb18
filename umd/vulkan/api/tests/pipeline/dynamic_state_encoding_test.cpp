// The dynamic states a command buffer encodes at once, through the entry
// points on the emulated device: depth bias, blend constants of the target
// being rendered, line width, stencil values, line stipple, sample
// locations, shading-rate combiners, and the scissor and viewport of a
// prerotated render target.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/recording_fixture.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/cq_format.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/cmdbuf/dynamic_state.h"
#include "umd/vulkan/renderpass/prerotation_manager.h"

namespace {

// These positions are in bits, as the recorded descriptor writes give them; dividing by 8 gives
// the byte in the command area. ENC_DRD, for example, is 4096 + 512 = 4608 bits, or byte 576. The
// constants written as a product with 8 start from a byte position.
constexpr uint32_t ENC_DYD = 4096;
constexpr uint32_t ENC_DRD = ENC_DYD + 512;
constexpr uint32_t ENC_DDD = ENC_DYD + 640;
constexpr uint32_t ENC_DBD = ENC_DYD + 704;
constexpr uint32_t ENC_MISC = 1920 * 8;
constexpr uint32_t ENC_SAMPLE_WORD = 2496 * 8;
// The two scissor words are adjacent, 32 bits apart, so a single 8-byte read from the minimum
// returns both corners.
constexpr uint32_t ENC_SCISSOR_MIN = ENC_DYD + 288;
constexpr uint32_t ENC_SCISSOR_MAX = ENC_DYD + 320;

class DynamicStateEncodingTest : public RecordingTest {
protected:
    // The instructions recorded by one call.

    // The render target of a render pass being recorded, as the
    // render-pass commands leave it.
    Core::RenderTargetState& Target(std::initializer_list<VkFormat> colours, VkFormat depth = VK_FORMAT_UNDEFINED)
    {
        // This is the command buffer's own state, not a copy, so changes through the returned
        // reference reach the next recorded call. The prerotation fields are left alone here;
        // tests that need them set them after this call.
        Core::RenderTargetState& state = Impl().GetRenderTargetState();
        state.valid = true;
        state.colorAttachmentCount = static_cast<uint32_t>(colours.size());
        uint32_t i = 0;
        // An undefined format still takes up its index, which lets a test leave a hole between
        // attachments.
        for (VkFormat format : colours) {
            state.colorFormats[i++] = format;
        }
        state.depthFormat = depth;
        return state;
    }
};

uint64_t Pair(uint32_t low, uint32_t high)
{
    // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined. The
    // low argument is the word at the lower bit position of a 64-bit descriptor write.
    return low | static_cast<uint64_t>(high) << 32;
}

}  // namespace

// The stored constant depends on the depth format of the current render target, so the target is
// set before each call. With D16, 1.5 is stored as 1.5 * 256 = 384; with D32 it stays 1.5. The
// clamp and the slope are stored unscaled in both cases.
TEST_F(DynamicStateEncodingTest, DepthBiasScalesTheConstantForASixteenBitDepthTarget)
{
    struct Case {
        const char* what;
        VkFormat depth;
        float constant;
        uint32_t stored;
    } cases[] = {
        {"D16: 256 times the constant", VK_FORMAT_D16_UNORM, 1.5f, F32ToU32(384.0f)},
        {"D32: the constant", VK_FORMAT_D32_SFLOAT, 1.5f, F32ToU32(1.5f)},
        {"a denormal constant is stored as 0", VK_FORMAT_D32_SFLOAT, std::numeric_limits<float>::denorm_min(), 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Target({}, c.depth);
        // Cleared on each pass, since a bit left by the previous case would satisfy the check at
        // the end of the loop even if this call marked nothing.
        Impl().CommandAreaDirtyMask() = 0;
        // The call takes constant, clamp and slope in that order: -2.0 is the clamp and 0.25 the
        // slope.
        const std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetDepthBias(m_cb, c.constant, -2.0f, 0.25f); });
        ASSERT_EQ(recorded.size(), 1u);
        const std::vector<DescWrite> w = DescWrites(recorded);
        ASSERT_EQ(w.size(), 2u);
        // Constant and clamp as one 64-bit write, then the slope.
        EXPECT_EQ(w[0].bit, ENC_DRD);
        EXPECT_EQ(w[0].width, 64u);
        EXPECT_EQ(w[0].value, Pair(c.stored, F32ToU32(-2.0f)));
        EXPECT_EQ(w[1].bit, ENC_DRD + 64);
        EXPECT_EQ(w[1].width, 32u);
        EXPECT_EQ(w[1].value, F32ToU32(0.25f));
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::DYNAMIC_STATE);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The constants go to every colour attachment with a format of the target
// being rendered, converted to it, in the group of the shaders' copy.
TEST_F(DynamicStateEncodingTest, BlendConstantsFollowTheColourAttachmentsOfTheCurrentTarget)
{
    const float constants[4] = {0.5f, 1.0f, 0.0f, 1.0f};
    const uint64_t misc = Pair(F32ToU32(0.5f), F32ToU32(1.0f));

    // Outside a render pass: the shaders' copy alone.
    std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetBlendConstants(m_cb, constants); });
    ASSERT_EQ(recorded.size(), 1u);
    std::vector<DescWrite> w = DescWrites(recorded);
    ASSERT_EQ(w.size(), 2u);
    // The shaders' copy takes 16 bytes from command-area byte 1952, as two 64-bit writes: red and
    // green, then blue and alpha.
    EXPECT_EQ(w[0].bit, ENC_MISC + 32 * 8);
    EXPECT_EQ(w[0].value, misc);
    EXPECT_EQ(w[1].bit, ENC_MISC + 40 * 8);
    EXPECT_EQ(w[1].value, Pair(F32ToU32(0.0f), F32ToU32(1.0f)));
    // Only this bit is tested, because the mask may hold bits from other changes.
    EXPECT_EQ(Impl().GetGraphicsResourceChangeMask() & 0x8000u, 0x8000u);

    // A pipeline bound for another subpass does not decide the attachments.
    Core::Pipeline& pipeline = GraphicsPipeline();
    // The pipeline names one BGRA8 attachment, while the target set below has three entries with
    // other formats. Using the pipeline's list would give a different number of writes.
    pipeline.GetInfo().dynamicStateMask = 1u << 6;
    pipeline.GetInfo().subpass.colorAttachmentCount = 1;
    pipeline.GetInfo().subpass.colorFormats = {VK_FORMAT_B8G8R8A8_UNORM};
    vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));

    Target({VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_FORMAT_R16G16B16A16_SFLOAT});
    Impl().CommandAreaDirtyMask() = 0;
    recorded = RecordedBy([&] { vkCmdSetBlendConstants(m_cb, constants); });
    ASSERT_EQ(recorded.size(), 1u);
    // One header covers all four writes: two for the shaders' copy and one for each of the two
    // attachments that have a format.
    EXPECT_EQ(recorded[0].words[0], Core::CQ::GetSetDescHeader(4));
    w = DescWrites(recorded);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[2].bit, ENC_DBD);
    // An 8-bit normalised target takes each constant in 16 bits, scaled so that 1.0 is 0xFF00. 0.5
    // gives 0x7F80, half of that. Red is in the lowest 16 bits and alpha in the highest.
    EXPECT_EQ(w[2].value, 0x7F80ULL | 0xFF00ULL << 16 | 0ULL << 32 | 0xFF00ULL << 48);
    EXPECT_EQ(w[3].bit, ENC_DBD + 128);   // element 2: attachment 1 has no format
    // The float target takes half floats: 0.5 is 0x3800 and 1.0 is 0x3C00. Each attachment has 64
    // bits, so element 2 starts 128 bits in, and the hole at element 1 is skipped rather than
    // closed up.
    EXPECT_EQ(w[3].value, 0x3800ULL | 0x3C00ULL << 16 | 0ULL << 32 | 0x3C00ULL << 48);
    EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::VIEWPORT);
    // Once the command has set the constants, they no longer count as taken from the pipeline.
    EXPECT_FALSE(Impl().GetDynamicValues().blendConstantsFromPipeline);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);

    // A missing array fails the recording.
    ASSERT_EQ(Begin(), VK_SUCCESS);
    // The command returns nothing, so the error is kept in the command buffer and
    // vkEndCommandBuffer reports it.
    vkCmdSetBlendConstants(m_cb, nullptr);
    EXPECT_EQ(Impl().GetErrorState(), EC_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_ERROR_OUT_OF_HOST_MEMORY);
}

// The encoded width depends on the pipeline bound at the time of the call, while the stored
// dynamic value stays the requested 4.0. A point pipeline, or one whose own width is 0, encodes
// 1.0; a line pipeline, or none at all, encodes the request.
TEST_F(DynamicStateEncodingTest, APointPipelineDrawsOnePixelLinesButKeepsTheWidth)
{
    struct Case {
        const char* what;
        bool bind;
        uint32_t primitiveClass;
        float pipelineWidth;
        float encoded;
    } cases[] = {
        {"no pipeline: the width", false, 0, 1.0f, 4.0f},
        {"a line pipeline: the width", true, 1, 1.0f, 4.0f},
        {"a point pipeline: one pixel", true, 0, 1.0f, 1.0f},
        {"a pipeline without a width: one pixel", true, 2, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recording for each case drops the pipeline bound by the previous one.
        ASSERT_EQ(Begin(), VK_SUCCESS);
        if (c.bind) {
            Core::Pipeline& pipeline = GraphicsPipeline();
            pipeline.GetInfo().primitiveType = c.primitiveClass;
            pipeline.GetInfo().lineWidth = c.pipelineWidth;
            vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(pipeline));
        }
        Impl().CommandAreaDirtyMask() = 0;
        const std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetLineWidth(m_cb, 4.0f); });
        const std::vector<DescWrite> w = DescWrites(recorded);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bit, ENC_DYD + 416);
        EXPECT_EQ(w[0].value, F32ToU32(c.encoded));
        // Checked apart from the encoded value: the point cases write 1.0 to the descriptor but
        // must still remember 4.0.
        EXPECT_EQ(Impl().GetDynamicValues().lineWidth, 4.0f);
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::DYNAMIC_STATE);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
}

// Bit 0 of the face mask writes the front field, bit 1 the back field,
// both in one group; no face writes nothing but still marks the areas.
TEST_F(DynamicStateEncodingTest, StencilValuesFollowTheFaceMask)
{
    using Call = void (*)(VkCommandBuffer, VkStencilFaceFlags, uint32_t);
    // The descriptor is six 8-bit fields: compare mask, write mask and reference for the front
    // face at bits 0, 8 and 16, then the same for the back face from bit 24.
    struct Kind {
        const char* what;
        Call call;
        uint32_t front;   // field offset in the stencil descriptor
        uint32_t back;
    } kinds[] = {
        {"compare mask", vkCmdSetStencilCompareMask, 0, 24},
        {"write mask", vkCmdSetStencilWriteMask, 8, 32},
        {"reference", vkCmdSetStencilReference, 16, 40},
    };
    for (const Kind& k : kinds) {
        // The values 0 to 3 cover neither face, front only, back only and both.
        for (uint32_t faces = 0; faces < 4; ++faces) {
            SCOPED_TRACE(std::string(k.what) + " faces " + std::to_string(faces));
            Impl().CommandAreaDirtyMask() = 0;
            // 0x1A5 needs nine bits, so the test also shows that the top bit is cut off and does
            // not spill into the neighbouring field.
            const std::vector<Instruction> recorded = RecordedBy([&] { k.call(m_cb, faces, 0x1A5); });
            const std::vector<DescWrite> w = DescWrites(recorded);
            std::vector<uint32_t> expected;
            if ((faces & 1u) != 0) {
                expected.push_back(ENC_DDD + k.front);
            }
            if ((faces & 2u) != 0) {
                expected.push_back(ENC_DDD + k.back);
            }
            // Writes for both faces share one instruction, front before back. With no face there
            // is no instruction at all, not an empty one.
            ASSERT_EQ(recorded.size(), expected.empty() ? 0u : 1u);
            ASSERT_EQ(w.size(), expected.size());
            for (size_t i = 0; i < w.size(); ++i) {
                EXPECT_EQ(w[i].bit, expected[i]);
                EXPECT_EQ(w[i].width, 8u);
                EXPECT_EQ(w[i].value, 0xA5u);   // the field is 8 bits wide
            }
            EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::DYNAMIC_STATE);
        }
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The call must leave the recording usable: no instruction, no area marked, and the command buffer
// still ends with success.
TEST_F(DynamicStateEncodingTest, LineStippleIsAcceptedAndRecordsNothing)
{
    Impl().CommandAreaDirtyMask() = 0;
    EXPECT_TRUE(RecordedBy([&] { vkCmdSetLineStippleEXT(m_cb, 4, 0xF0F0); }).empty());
    EXPECT_EQ(Impl().CommandAreaDirtyMask(), 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// One word at command-area byte 2496, a byte per location: x in the low
// nibble, y in the high one, in sixteenths clamped to 0..15.
TEST_F(DynamicStateEncodingTest, SampleLocationsStageOneWordWithoutMarkingAreas)
{
    // Location 0 is in the lowest byte. For (1.0, 0.5), x is 16 clamped to 15 and y is 8, giving
    // 0x8F; the negative x of the next location clamps to 0. In the second case (0.5, 0.25) is the
    // fourth location, so 0x48 lands in the top byte. A fifth location is dropped.
    struct Case {
        const char* what;
        std::vector<VkSampleLocationEXT> locations;
        uint32_t word;
    } cases[] = {
        {"(1.0, 0.5) and (-0.2, 0.0)", {{1.0f, 0.5f}, {-0.2f, 0.0f}}, 0x008Fu},
        {"four corners", {{0.0f, 0.0f}, {0.9375f, 0.0f}, {0.0f, 0.9375f}, {0.5f, 0.25f}}, 0x48F00F00u},
        {"only four fit", {{0.0625f, 0}, {0.0625f, 0}, {0.0625f, 0}, {0.0625f, 0}, {0.9f, 0.9f}}, 0x01010101u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sample count stays at four while the arrays hold two, four and five locations. With
        // two, the upper bytes of the word are zero.
        const VkSampleLocationsInfoEXT info{VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT,
                                            nullptr,
                                            VK_SAMPLE_COUNT_4_BIT,
                                            {1, 1},
                                            static_cast<uint32_t>(c.locations.size()),
                                            c.locations.data()};
        Impl().CommandAreaDirtyMask() = 0;
        const std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetSampleLocationsEXT(m_cb, &info); });
        ASSERT_EQ(recorded.size(), 1u);
        const std::vector<DescWrite> w = DescWrites(recorded);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bit, ENC_SAMPLE_WORD);
        EXPECT_EQ(w[0].width, 32u);
        EXPECT_EQ(w[0].value, c.word);
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), 0u);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// 7 lies past the last combiner Vulkan defines, which is multiply at 4. It becomes 0, the keep
// operation, both in the stored values and in the descriptor field, so the two cannot disagree.
TEST_F(DynamicStateEncodingTest, ACombinerPastTheLastIsStoredAndEncodedAsKeep)
{
    const VkExtent2D size{2, 2};
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {static_cast<VkFragmentShadingRateCombinerOpKHR>(7),
                                                       static_cast<VkFragmentShadingRateCombinerOpKHR>(7)};
    const std::vector<DescWrite> w = DescWrites(RecordedBy([&] { vkCmdSetFragmentShadingRateKHR(m_cb, &size, ops); }));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].bit, ENC_DYD + 629);
    EXPECT_EQ(w[1].value, 0u);
    EXPECT_EQ(Impl().GetDynamicValues().combinerOps[0], 0u);
    EXPECT_EQ(Impl().GetDynamicValues().combinerOps[1], 0u);
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// A rotated render target stores the scissor in its own orientation; the
// stored maxima are exclusive ends minus one.
TEST_F(DynamicStateEncodingTest, APrerotatedTargetRotatesTheScissor)
{
    // The target is 1080 by 1920. At 90 degrees x comes from y: the start is 1080 - 0 - 200 = 880
    // and the end 1080, while y runs from 0 to 100. At 180 degrees x starts at 1080 - 10 - 100 =
    // 970 and y at 1920 - 20 - 200 = 1700. At 270 degrees y starts at 1920 - 10 - 100 = 1810 and x
    // runs from 20 to 220.
    struct Case {
        const char* what;
        uint32_t transform;
        VkRect2D scissor;
        uint32_t x0, y0, x1, y1;   // encoded, ends exclusive
    } cases[] = {
        {"90 degrees", VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, {{0, 0}, {100, 200}}, 880, 0, 1080, 100},
        {"180 degrees mirrors both axes", VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR, {{10, 20}, {100, 200}}, 970, 1700,
         1070, 1900},
        {"270 degrees", VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR, {{10, 20}, {100, 200}}, 20, 1810, 220, 1910},
        {"identity", VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {{10, 20}, {100, 200}}, 10, 20, 110, 220},
        {"a mirrored transform is not a rotation", VK_SURFACE_TRANSFORM_HORIZONTAL_MIRROR_BIT_KHR,
         {{10, 20}, {100, 200}}, 10, 20, 110, 220},
        // 1080 - 1000 - 200 wraps below zero: the scissor is empty.
        {"past the target wraps to empty", VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, {{0, 1000}, {100, 200}}, 1, 1, 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core::RenderTargetState& state = Target({VK_FORMAT_R8G8B8A8_UNORM});
        // Set after Target, which does not touch them, and before the scissor call, which reads
        // them as it encodes.
        state.prerotationWidth = 1080;
        state.prerotationHeight = 1920;
        state.prerotationMode = c.transform;
        Impl().CommandAreaDirtyMask() = 0;
        const std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetScissor(m_cb, 0, 1, &c.scissor); });
        ASSERT_EQ(recorded.size(), 1u);
        const std::vector<DescWrite> w = DescWrites(recorded);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].bit, ENC_SCISSOR_MIN);
        // Each corner is one 32-bit word with x in the low half and y in the high half.
        EXPECT_EQ(w[0].value, c.x0 | c.y0 << 16);
        EXPECT_EQ(w[1].bit, ENC_SCISSOR_MAX);
        // For the 90-degree case this is 1079 and 99. For the empty case the maximum is (0, 0)
        // below a minimum of (1, 1), so no pixel lies inside.
        EXPECT_EQ(w[1].value, (c.x1 - 1) | (c.y1 - 1) << 16);
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), Core::CommandAreaDirty::DYNAMIC_STATE);
    }
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// On a rotated target a viewport call records no instruction and marks no area, but it still flags
// the resource change and clears the depth bypass. The upright call at the start of each pass sets
// the bypass, which makes its clearing visible.
TEST_F(DynamicStateEncodingTest, APrerotatedTargetLeavesTheViewportAsItWas)
{
    const VkViewport viewport = {0.0f, 0.0f, 64.0f, 32.0f, 0.5f, 0.5f};
    for (uint32_t transform : {VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR,
                               VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR}) {
        SCOPED_TRACE(transform);
        Core::RenderTargetState& state = Target({VK_FORMAT_R8G8B8A8_UNORM});
        state.prerotationWidth = 1080;
        state.prerotationHeight = 1920;
        // Upright, the collapsed range is reported.
        state.prerotationMode = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        vkCmdSetViewport(m_cb, 0, 1, &viewport);
        ASSERT_TRUE(Impl().GetConstraint().IsZScaleBypass());
        // The reference is to the live state, so changing the mode between two otherwise equal
        // calls is enough to send the second down the rotated path.
        state.prerotationMode = transform;
        Impl().CommandAreaDirtyMask() = 0;
        EXPECT_TRUE(RecordedBy([&] { vkCmdSetViewport(m_cb, 0, 1, &viewport); }).empty());
        EXPECT_EQ(Impl().CommandAreaDirtyMask(), 0u);
        // The resource tables still see a new viewport; the empty depth
        // range is not reported on this path.
        EXPECT_EQ(Impl().GetGraphicsResourceChangeMask() & 0x20000u, 0x20000u);
        EXPECT_FALSE(Impl().GetConstraint().IsZScaleBypass());
    }
    // Back to an upright target: the viewport is written again.
    Impl().GetRenderTargetState().prerotationMode = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    // The same viewport as before is encoded in full, so the calls skipped on the rotated target
    // did not make it look already written.
    const std::vector<Instruction> recorded = RecordedBy([&] { vkCmdSetViewport(m_cb, 0, 1, &viewport); });
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(DescWrites(recorded).size(), 8u);
    EXPECT_TRUE(Impl().GetConstraint().IsZScaleBypass());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// The constraint state takes the flag of every upright viewport, with or
// without a bound program, and the check leaves the recording sound.
TEST_F(DynamicStateEncodingTest, TheViewportHandsItsDepthBypassToTheConstraintCheck)
{
    // Bypass means that the minimum and maximum depth are equal. The last case has 0.8 before 0.2,
    // which is reversed but not collapsed, so it does not count.
    struct Case {
        const char* what;
        bool bind;
        float minDepth;
        float maxDepth;
        bool bypass;
    } cases[] = {
        {"no pipeline, equal depths", false, 0.5f, 0.5f, true},
        {"no pipeline, a depth range", false, 0.0f, 1.0f, false},
        {"a pipeline, equal depths", true, 0.25f, 0.25f, true},
        {"a pipeline, a reversed range", true, 0.8f, 0.2f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Begin(), VK_SUCCESS);
        if (c.bind) {
            vkCmdBindPipeline(m_cb, VK_PIPELINE_BIND_POINT_GRAPHICS, Handle(GraphicsPipeline()));
        }
        const VkViewport viewport = {0.0f, 0.0f, 64.0f, 32.0f, c.minDepth, c.maxDepth};
        vkCmdSetViewport(m_cb, 0, 1, &viewport);
        EXPECT_EQ(Impl().GetConstraint().IsZScaleBypass(), c.bypass);
        // A viewport set with no pipeline bound must not put the recording into an error state
        // either.
        EXPECT_EQ(Impl().GetErrorState(), EC_SUCCESS);
        EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    }
    // A collapsed range of one recording is not carried into the next.
    ASSERT_EQ(Begin(), VK_SUCCESS);
    const VkViewport flat = {0.0f, 0.0f, 64.0f, 32.0f, 0.5f, 0.5f};
    vkCmdSetViewport(m_cb, 0, 1, &flat);
    ASSERT_TRUE(Impl().GetConstraint().IsZScaleBypass());
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    // The check comes after a reset and a new begin with no viewport call in between, so a bypass
    // seen there could only be left over from the earlier recording.
    ASSERT_EQ(vkResetCommandBuffer(m_cb, 0), VK_SUCCESS);
    ASSERT_EQ(Begin(), VK_SUCCESS);
    EXPECT_FALSE(Impl().GetConstraint().IsZScaleBypass());
    EXPECT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
}

// These functions accept null pointers here and leave the state and the rectangle as passed. The
// mask for a null framebuffer is 1, the same value as Vulkan's identity transform bit.
TEST(PrerotationManagerHooks, TheEmptyHooksChangeNothing)
{
    Core::RenderTargetState state{};
    state.prerotationMode = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    Core::PrerotationManager::SetRenderTargetPrerotationMask(nullptr, state);
    EXPECT_EQ(state.prerotationMode, static_cast<uint32_t>(VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR));
    VkRect2D area{{3, 4}, {5, 6}};
    Core::PrerotationManager::SetPrerotationRenderArea(area, nullptr);
    EXPECT_EQ(area.offset.x, 3);
    EXPECT_EQ(area.extent.height, 6u);
    EXPECT_EQ(Core::PrerotationManager::GetFramebufferPrerotationMask(nullptr), 1u);
}

// The recorded values land in the command processor's command area where
// the hardware reads them: the stencil descriptor, the depth-bias
// descriptor, the rotated scissor and the staged sample-location word.
TEST_F(DynamicStateEncodingTest, TheCommandProcessorWritesTheValuesIntoItsCommandArea)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));

    // One target serves several checks at once: D16 scales the depth bias, and the 90-degree
    // rotation moves the scissor.
    Core::RenderTargetState& state = Target({VK_FORMAT_R8G8B8A8_UNORM}, VK_FORMAT_D16_UNORM);
    state.prerotationWidth = 1080;
    state.prerotationHeight = 1920;
    state.prerotationMode = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    vkCmdSetStencilReference(m_cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0x42);
    // The high bits of the compare mask are set on purpose: only the low byte, 0x0F, may reach the
    // descriptor. The compare mask goes to the front face alone and the write mask to the back
    // face alone.
    vkCmdSetStencilCompareMask(m_cb, VK_STENCIL_FACE_FRONT_BIT, 0xFFFFFF0F);
    vkCmdSetStencilWriteMask(m_cb, VK_STENCIL_FACE_BACK_BIT, 0xF0);
    vkCmdSetDepthBias(m_cb, 2.0f, 0.5f, -1.0f);
    const VkRect2D scissor{{0, 0}, {100, 200}};
    vkCmdSetScissor(m_cb, 0, 1, &scissor);
    const VkSampleLocationEXT locations[2] = {{1.0f, 0.5f}, {-0.2f, 0.0f}};
    const VkSampleLocationsInfoEXT info{
        VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT, nullptr, VK_SAMPLE_COUNT_2_BIT, {1, 1}, 2, locations};
    vkCmdSetSampleLocationsEXT(m_cb, &info);
    ASSERT_EQ(vkEndCommandBuffer(m_cb), VK_SUCCESS);
    // The recording has to be ended before it is submitted. The fault check that follows comes
    // before the reads, since values read after a fault would say nothing about the encoding.
    SubmitToRing(*Impl().GetCommandListPool(), *triple);
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);

    uint8_t ddd[6] = {};
    // The model is addressed in bytes, hence the division by 8. Bytes 1 and 3, the front write
    // mask and the back compare mask, are not checked because no call above sets them.
    ASSERT_TRUE(KmdModelQueueTcm(queueId, ENC_DDD / 8, ddd, sizeof(ddd)));
    EXPECT_EQ(ddd[0], 0x0Fu);   // front compare mask
    EXPECT_EQ(ddd[2], 0x42u);   // front reference
    EXPECT_EQ(ddd[4], 0xF0u);   // back write mask
    EXPECT_EQ(ddd[5], 0x42u);   // back reference

    uint32_t drd[3] = {};
    ASSERT_TRUE(KmdModelQueueTcm(queueId, ENC_DRD / 8, drd, sizeof(drd)));
    // The constant 2.0 times 256 for the D16 target; clamp and slope follow unscaled.
    EXPECT_EQ(drd[0], F32ToU32(512.0f));
    EXPECT_EQ(drd[1], F32ToU32(0.5f));
    EXPECT_EQ(drd[2], F32ToU32(-1.0f));

    uint16_t box[4] = {};
    // Reads both scissor words as 16-bit halves: minimum x and y, then maximum x and y. The 100 by
    // 200 scissor covers x 880 to 1079 and y 0 to 99 after the rotation.
    ASSERT_TRUE(KmdModelQueueTcm(queueId, ENC_SCISSOR_MIN / 8, box, sizeof(box)));
    EXPECT_EQ(box[0], 880u);
    EXPECT_EQ(box[1], 0u);
    EXPECT_EQ(box[2], 1079u);
    EXPECT_EQ(box[3], 99u);

    uint32_t word = 0;
    ASSERT_TRUE(KmdModelQueueTcm(queueId, ENC_SAMPLE_WORD / 8, &word, sizeof(word)));
    // The first location gives 0x8F and the second 0, and the two bytes without a location are
    // zero as well.
    EXPECT_EQ(word, 0x8Fu);
}
