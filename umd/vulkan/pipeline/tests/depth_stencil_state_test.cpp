// Depth-stencil translation: the test words, the ZS operation mode with the
// end-of-pipe choice and the fragment-shader enable, the stencil masks and
// references, and the draw-time decision from dynamic values.
#include <gtest/gtest.h>

#include <vector>

#include "umd/desc/command_area_dirty.h"
#include "umd/vulkan/pipeline/depth_stencil_state.h"
#include "umd/vulkan/pipeline/tests/state_translation_support.h"

namespace DepthStencilStateTest {

using namespace StateTranslationSupport;

// These are absolute bit positions, which is what Bits() takes. Writing straight into an image's
// bytes needs PSO_BASE subtracted first, as the PutBits calls below do.
constexpr unsigned DSD = 22688;
constexpr unsigned FS_ENABLE_BIT = PSO_BASE + 1761;
constexpr unsigned FS_ON_BIT = 22784;
constexpr unsigned DDD = 4736;
constexpr uint32_t VS_FS = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;

// The default is a vertex and fragment draw with depth LESS, both attachments present and no
// colour writes. Tests change single inputs from there. The configuration and the facts hold
// pointers to sibling members, so an edit to info or fragment in a test body reaches the next
// translation without rewiring.
class DepthStencilState : public ::testing::Test {
protected:
    DepthStencilState() : pso(host)
    {
        cfg.pipelineInfo = &info;
        cfg.psoEncoder = &pso.encoder;
        facts.stageMask = VS_FS;
        facts.fragment = &fragment;
        info.subpass.hasDepth = true;
        info.subpass.hasStencil = true;
        ds.depthTestEnable = 1;
        ds.depthCompareOp = 1;  // LESS
    }
    void Translate()
    {
        Core::TranslateDepthStencilTest(pso.encoder, cfg, ds);
        // The judged record passed as output is part of the same info that cfg points to, so tests
        // can read results from either the image or info.
        Core::TranslateZsOperationMode(pso.encoder, cfg, ds, facts, info.preJudged);
    }
    uint64_t ZsMode() const { return pso.Bits(DSD + 36, 2); }
    uint64_t Ez() const { return pso.Bits(DSD + 45, 1); }
    uint64_t Lz() const { return pso.Bits(DSD + 46, 1); }

    // The host allocator must stay declared before pso: members are constructed in declaration
    // order, and pso is built from it and destroyed before it.
    Core::HostMemAllocator host;
    Core::PipelineInfo info;
    Core::PsoBuildCfgInfo cfg;
    Core::FragmentStageFacts fragment;
    Core::StateTranslationFacts facts;
    Core::PipelineDepthStencilStateCreateInfo ds;
    PsoImage pso;
};

// Depth test on, nothing kills and nothing writes depth: early; with no
// colour writes and no tile loads the pipe ends after the early stage and
// the fragment shader never runs.
TEST_F(DepthStencilState, EarlyDepthThatEndsThePipeTurnsTheShaderOff)
{
    for (Core::ApiMode apiMode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES}) {
        SCOPED_TRACE(static_cast<uint32_t>(apiMode));
        // Translation writes its findings into the pipeline record, so each pass works on a copy
        // with its own build configuration. Using cfg here would send the results to the shared
        // info.
        Core::PipelineInfo record = info;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        build.apiMode = apiMode;
        PsoImage image(host);
        // The switch is set beforehand so that both outcomes are visible: GLES must clear it and
        // Vulkan must leave it alone. Starting from zero, the two would look the same.
        DescLayout::PutBits(image.bytes, FS_ON_BIT - PSO_BASE, 1, 1);
        Core::TranslateDepthStencilTest(image.encoder, build, ds);
        Core::TranslateZsOperationMode(image.encoder, build, ds, facts, record.preJudged);
        EXPECT_EQ(image.Bits(DSD + 36, 2), 1U);
        EXPECT_EQ(image.Bits(DSD + 45, 1), 1U);
        EXPECT_EQ(image.Bits(DSD + 46, 1), 0U);
        EXPECT_EQ(image.Bits(FS_ENABLE_BIT, 1), 0U);
        // The fragment stage's own switch is the GLES flavour's.
        EXPECT_EQ(image.Bits(FS_ON_BIT, 1), apiMode == Core::ApiMode::GLES ? 0U : 1U);
        EXPECT_EQ(record.earlyZEndPipe, 1);
        EXPECT_EQ(record.preJudged.zsOpMode, 1U);
        EXPECT_EQ(record.preJudged.lzEndPipe, 0);
        EXPECT_EQ(image.Bits(DSD + 0, 1), 1U) << "depth test";
        EXPECT_EQ(image.Bits(DSD + 2, 3), 1U) << "compare LESS";
    }
}

// Colour writes leave the mode at 1, so the depth test still runs early. Only the end of the pipe
// is given up, since the shader's output is now needed.
TEST_F(DepthStencilState, ColourWritesKeepTheShaderRunning)
{
    info.subpass.colorAttachmentCount = 1;
    facts.finalColorWriteMask[0] = 0xF;
    Translate();
    EXPECT_EQ(ZsMode(), 1U);
    EXPECT_EQ(Ez(), 0U);
    EXPECT_EQ(Lz(), 0U);
    EXPECT_EQ(pso.Bits(FS_ENABLE_BIT, 1), 1U);
    EXPECT_EQ(info.earlyZEndPipe, 0);
}

TEST_F(DepthStencilState, KillingShadersByCompareAndStencilWrites)
{
    constexpr uint32_t REPLACE = 2;
    struct Case {
        const char* what;
        uint32_t compareOp;
        uint32_t cullMode;
        bool stencil;
        uint64_t mode;
    } cases[] = {
        {"discard with EQUAL", 2, 0, true, 2},
        {"discard with NOT_EQUAL", 5, 0, false, 2},
        {"front writes stencil on failure, back culled", 1, 2, true, 2},
        {"front writes stencil on failure, front culled", 1, 1, true, 3},
        {"no stencil", 1, 0, false, 3},
    };
    fragment.usesDiscard = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core::PipelineInfo record = info;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        build.cullMode = c.cullMode;
        Core::PipelineDepthStencilStateCreateInfo state = ds;
        state.depthCompareOp = c.compareOp;
        state.depthWriteEnable = 1;
        state.stencilTestEnable = c.stencil ? 1 : 0;
        // Every row has this failing write on the front face, so the stencil switch and the cull
        // mode alone decide whether it counts.
        state.front.failOp = REPLACE;
        state.front.writeMask = 0xFF;
        // The back face gets a write mask but keeps its default operations. The front-culled row
        // still expects 3, so a mask alone does not make a face a stencil writer.
        state.back.writeMask = 0xFF;
        PsoImage image(host);
        Core::TranslateDepthStencilTest(image.encoder, build, state);
        Core::TranslateZsOperationMode(image.encoder, build, state, facts, record.preJudged);
        EXPECT_EQ(image.Bits(DSD + 36, 2), c.mode);
        // The decision function is also asked directly and must agree with the encoded field, with
        // the cull mode passed as an argument instead of through the build configuration.
        EXPECT_EQ(Core::GetZsOpByDepthCompare(state, record, c.cullMode), c.mode);
    }
}

TEST_F(DepthStencilState, DepthOutputAndEarlyFragmentTests)
{
    fragment.writesDepth = true;
    Translate();
    EXPECT_EQ(ZsMode(), 2U);
    EXPECT_EQ(pso.Bits(DSD + 40, 1), 1U) << "ODepthEnable";
    EXPECT_EQ(pso.Bits(DSD + 61, 1), 0U) << "OqInEzStage";

    // The shader still writes depth, but early fragment tests take precedence: the mode goes back
    // to 1 and the depth output is switched off. A second image keeps bits from the first
    // translation out of the check.
    fragment.flags = Core::FS_FLAG_EARLY_FRAGMENT_TESTS;
    PsoImage image(host);
    Core::TranslateDepthStencilTest(image.encoder, cfg, ds);
    Core::TranslateZsOperationMode(image.encoder, cfg, ds, facts, info.preJudged);
    EXPECT_EQ(image.Bits(DSD + 36, 2), 1U);
    EXPECT_EQ(image.Bits(DSD + 40, 1), 0U);
    EXPECT_EQ(image.Bits(DSD + 61, 1), 1U);
}

TEST_F(DepthStencilState, DepthTestWithoutDepthAttachment)
{
    info.subpass.hasDepth = false;
    info.subpass.hasStencil = false;
    ds.depthWriteEnable = 1;
    Translate();
    EXPECT_EQ(ZsMode(), 0U);
    // 7 << 2 is 0x1C: bits 0 and 1 are clear, the three-bit compare field from bit 2 holds 7, and
    // bits 5 and 6 are zero as well.
    EXPECT_EQ(pso.Bits(DSD + 0, 7), 7U << 2) << "test and write off, compare ALWAYS";
    EXPECT_EQ(info.depthWriteEffective, 0);
    // The dynamic-state paths keep what the application asked for.
    EXPECT_EQ(info.dsState.depthTestEnable, 1);
    // The request stays 1 here while depthWriteEffective is 0, so the two must not be merged: one
    // holds what was asked for, the other what this subpass can do.
    EXPECT_EQ(info.dsState.depthWriteEnable, 1);
    EXPECT_EQ(info.dsState.stencilOps.faceMask, 3U);
}

// No colour is written, yet neither end-of-pipe bit is set and the shader stays enabled. The same
// EQUAL compare with discard under Vulkan does end the pipe late, as the draw-time test below
// expects.
TEST_F(DepthStencilState, GlesDiscardEndsNoPipe)
{
    fragment.usesDiscard = true;
    cfg.apiMode = Core::ApiMode::GLES;
    ds.depthCompareOp = 2;
    Translate();
    EXPECT_EQ(ZsMode(), 2U);
    EXPECT_EQ(Ez(), 0U);
    EXPECT_EQ(Lz(), 0U);
    EXPECT_EQ(pso.Bits(FS_ENABLE_BIT, 1), 1U);
}

TEST_F(DepthStencilState, WithoutStateOnlyTheEndOfPipe)
{
    // A nonzero mode is planted so that a write of 0 by the stateless path would be noticed.
    DescLayout::PutBits(pso.bytes, DSD + 36 - PSO_BASE, 2, 3);
    Core::TranslateNoDepthStencil(pso.encoder, cfg, facts);
    EXPECT_EQ(ZsMode(), 3U) << "the mode is not written";
    // The two-bit read covers bits 43 and 44; the value 2 means bit 43 is clear and bit 44 set.
    EXPECT_EQ(pso.Bits(DSD + 43, 2), 2U);
    EXPECT_EQ(Ez(), 1U);
    EXPECT_EQ(pso.Bits(FS_ENABLE_BIT, 1), 0U);
}

TEST_F(DepthStencilState, StencilMasksByWhatIsDynamic)
{
    // The last three values are compare mask, write mask and reference. All six differ, so a
    // swapped face or field shows up in the expected words.
    ds.front = {0, 0, 0, 0, 0x11, 0x22, 0x33};
    ds.back = {0, 0, 0, 0, 0x44, 0x55, 0x66};
    ds.minDepthBounds = 0.0f;
    ds.maxDepthBounds = 1.0f;
    constexpr uint32_t REFERENCE_DYNAMIC = 1U << 5;
    constexpr uint32_t BOUNDS_DYNAMIC = 1U << 8;

    // Reference dynamic, masks static: compare masks then write masks, one
    // instruction per face, and no reference.
    info.dynamicStateMask = REFERENCE_DYNAMIC | BOUNDS_DYNAMIC;
    List some(host);
    Core::TranslateStencilMasksAndBounds(some.encoder, info, ds);
    const std::vector<Instruction> got = Decode(some.Instructions());
    // This has to be an ASSERT: it leaves the test before the loop can index past the end of a
    // shorter list.
    ASSERT_EQ(got.size(), 4U);
    // Each face takes three bytes, front from offset 0 and back from 24. The references would sit
    // at offsets 16 and 40, and neither is written.
    const Instruction want[] = {{DDD + 0, 8, 0x11}, {DDD + 24, 8, 0x44}, {DDD + 8, 8, 0x22}, {DDD + 32, 8, 0x55}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].bit, want[i].bit) << i;
        EXPECT_EQ(got[i].width, want[i].width) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
    }
    EXPECT_EQ(info.descriptorDirtyMask, Core::CommandAreaDirty::DYNAMIC_STATE);

    // All static: one 64-bit word of all six, then the depth bounds.
    info.dynamicStateMask = 0;
    List all(host);
    Core::TranslateStencilMasksAndBounds(all.encoder, info, ds);
    all.Close();
    const std::vector<Instruction> whole = Decode(all.Instructions());
    ASSERT_EQ(whole.size(), 2U);
    EXPECT_EQ(whole[0].bit, DDD);
    EXPECT_EQ(whole[0].width, 64U);
    // The lowest byte is the front compare mask 0x11, then 0x22 and 0x33; the back face follows
    // from bit 24 with 0x44, 0x55 and 0x66. The top 16 bits of the 64-bit field stay zero.
    EXPECT_EQ(whole[0].value, 0x665544332211ULL);
    // Running the list checks where the bytes finally land, not just how the instruction was
    // encoded.
    const Tcm tcm = RunList(all.words);
    EXPECT_EQ(tcm.Bits(DDD, 48), 0x665544332211ULL);
}

// At draw time the masks are unknown (0): only the compare op and depth
// writes choose between late and early test with late update.
TEST_F(DepthStencilState, DrawTimeDecisionFromDynamicValues)
{
    fragment.usesDiscard = true;
    Core::DynamicDepthStencilValues dyn;
    dyn.depthTestEnable = 1;
    dyn.depthWriteEnable = 1;
    dyn.stencilTestEnable = 1;
    dyn.depthCompareOp = 1;
    // Replace on failure with the stencil test on would give mode 2 in the static table above,
    // where the write mask is 0xFF. With the mask unknown it does not count, so LESS still gives
    // 3.
    dyn.front.failOp = 2;
    Core::PreJudgedDrawInfo drawInfo;
    Core::SetDsdByDynState(pso.encoder, Core::ApiMode::VULKAN, info, 0, dyn, facts, drawInfo);
    EXPECT_EQ(ZsMode(), 3U);
    EXPECT_EQ(drawInfo.zsOpMode, 3U);
    dyn.depthCompareOp = 2;
    // The same image and draw record are reused on purpose: going from 3 to 2 only works if the
    // old mode is replaced, not ORed into.
    Core::SetDsdByDynState(pso.encoder, Core::ApiMode::VULKAN, info, 0, dyn, facts, drawInfo);
    EXPECT_EQ(ZsMode(), 2U);
    EXPECT_EQ(drawInfo.lzEndPipe, 1);
}

TEST_F(DepthStencilState, PreJudgedDrawInformation)
{
    info.subpass.colorAttachmentCount = 2;
    info.subpass.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    info.subpass.colorFormats[1] = VK_FORMAT_R8G8B8A8_UNORM;
    facts.finalColorWriteMask[0] = 0xF;
    // Attachment 1 has a format but an empty write mask, so it is missing from the attachment mask
    // (only bit 0 is set) and makes the draw a partial colour write.
    facts.finalColorWriteMask[1] = 0;
    // The stage is ORed in so that the vertex and fragment stages set by the fixture remain.
    facts.stageMask |= Core::PROGRAM_STAGE_TESS_EVALUATION;
    fragment.usesDiscard = true;
    fragment.flags = Core::FS_FLAG_LATE_DEPTH;
    // This step fills the record from info and the facts alone; no depth-stencil translation has
    // run before it.
    Core::FillPreJudgedDrawInfo(info, facts, Core::ApiMode::GLES);
    EXPECT_EQ(info.preJudged.colorWriteAttachmentMask, 1U);
    EXPECT_EQ(info.preJudged.partialColorWrite, 1) << "attachment 1 writes none of its four channels";
    EXPECT_EQ(info.preJudged.fsUsesDiscard, 1);
    EXPECT_EQ(info.preJudged.fsLateDepth, 1);
    EXPECT_EQ(info.preJudged.hasTessellation, 1);
    EXPECT_EQ(info.preJudged.isGles, 1);
}

}  // namespace DepthStencilStateTest
