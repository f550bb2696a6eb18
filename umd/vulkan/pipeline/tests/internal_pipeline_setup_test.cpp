// The fixed-function set-up of driver-internal pipelines, as a table of
// internal create infos, each written over its own Pso image that starts
// all zero or all ones, so both the fields written and those left alone
// show.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/desc/bsd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/vulkan/pipeline/internal_pipeline_setup.h"
#include "umd/vulkan/renderpass/subpass_info.h"

namespace InternalPipelineSetupTest {

// Runs the fixed-function set-up on a bare Pso image and reads single fields back. Image supplies
// the filled bytes and the field reader, RunSetup wraps those bytes in an encoder and passes on
// the error code, and Subpass builds the render-target description that some modes consult. Over
// ones a cleared field shows, over zeros a set one does, so several tests run both. Bit positions
// here are absolute state bits, and the readers subtract PSO to reach a byte of the image.
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
constexpr unsigned DSD = PSO + DescLayout::Pso::Dsd::offset;
constexpr unsigned FSD = PSO + DescLayout::Pso::Fsd::offset;
constexpr unsigned ISD = PSO + DescLayout::Pso::Isd::offset;
constexpr unsigned RSD = PSO + DescLayout::Pso::Rsd::offset;
constexpr unsigned PFD0 = ISD + DescLayout::Isd::PfdArray::offset;
// Ties the computed positions to fixed numbers, so a descriptor that moves stops the build here.
// The first Pfd lies 64 bits into the Isd: 22880 + 64 = 22944.
static_assert(ISD == 22880 && PFD0 == 22944 && FSD == 22784, "the state bits the set-up addresses");

struct Image {
    // The whole image gets the fill, so each field has a known value before the set-up runs.
    explicit Image(uint8_t fill) { std::memset(pso.bytes, fill, sizeof(pso.bytes)); }

    // A field of the descriptor whose absolute first bit is `base`.
    template <typename F>
    uint64_t Get(unsigned base) const
    {
        // Byte 0 of the image is state bit PSO, hence the subtraction. For FrameShader, at bit 1
        // of the Fsd, this reads image bit 22784 - PSO + 1.
        return DescLayout::GetBits(pso.bytes, base - PSO + F::offset, F::width);
    }
    // The division drops the remainder, so a position inside a byte yields that whole byte. The
    // position must be at least PSO, because the subtraction is unsigned.
    uint8_t Byte(unsigned absoluteBit) const { return pso.bytes[(absoluteBit - PSO) / 8]; }
    // Passing PSO as the base makes the result absolute, so it can go to Get like the other
    // descriptor positions.
    unsigned Bsd(uint32_t i) const { return GpuPsoGetBsdArrayElemOffset(i, PSO); }

    GpuPso pso;
};

ErrorCode RunSetup(Image& image, const Core::InternalPipelineCreateInfo& info, uint32_t samples)
{
    // The encoder is told that the first byte holds state bit PSO and writes straight into the
    // image. Nothing is cleared beforehand, so a field the set-up skips keeps its fill.
    Core::PsoImageEncoder encoder(nullptr, image.pso.bytes, sizeof(image.pso.bytes), PSO);
    return Core::InternalFixedFunctionSetup(info, samples, encoder);
}

Core::SubpassInfo Subpass(std::vector<VkFormat> colors, VkFormat depthStencil = VK_FORMAT_UNDEFINED)
{
    // Value-initialised, so slots past the given colours stay 0. The list of colours must not be
    // longer than colorFormats.
    Core::SubpassInfo subpass{};
    subpass.colorAttachmentCount = static_cast<uint32_t>(colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
        subpass.colorFormats[i] = colors[i];
    }
    subpass.depthStencilFormat = depthStencil;
    return subpass;
}

TEST(InternalPipelineSetup, Fp16SuppressionIsClearedInEveryBlendElementUnlessNeeded)
{
    for (bool needed : {false, true}) {
        SCOPED_TRACE(needed);
        // Starts from ones because the expected action is a clear; over zeros a missing write
        // would look the same.
        Image image(0xFF);
        Core::InternalPipelineCreateInfo info;
        info.fp16Suppress = needed;
        info.readbackDraw = true;
        ASSERT_EQ(RunSetup(image, info, 1), EC_SUCCESS);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(image.Get<DescLayout::Bsd::Fp16SuppressEnable>(image.Bsd(i)), needed ? 1u : 0u) << i;
            // Another field of the same element must survive, so the clear has to be limited to
            // the suppression field rather than rewrite the element.
            EXPECT_EQ(image.Get<DescLayout::Bsd::ConstEnable>(image.Bsd(i)), 1u) << "untouched";
        }
    }
}

TEST(InternalPipelineSetup, FrameShaderModesAndTheReadBackDraw)
{
    // Slot 0 is FP16 and slot 1 is not, so mask 1 selects FP16 only and mask 3 a mix. That choice
    // decides between resolving in the tile and loading the tile.
    const Core::SubpassInfo fp16 = Subpass({VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM});
    struct Case {
        const char* name;
        uint32_t mode;
        bool readback;
        bool resolve;
        // Mask 3 over the mixed pair expects a tile load with sample shading on. The same mask
        // without a subpass expects the FP16 outcome instead: resolve enabled, tile load and
        // sample shading cleared.
        uint32_t outputMask;
        const Core::SubpassInfo* subpass;
        // Expected: -1 stands for "left as the image was" (the image starts
        // all ones).
        int readBackDraw;
        int frameShader;
        // Also the expected value of the two LodHelpPixelMode fields, which a resolving frame
        // shader turns on together with this one.
        int inputDstClr;
        int loadCmd;
        int ezEndPipe;
        int resolveEnable;
        int loadTile;
        int sampleShading;  // in Isd, Dsd and Fsd alike
    };
    const Case cases[] = {
        {"draw", 0, false, false, 1, nullptr, 0, -1, -1, -1, -1, -1, -1, -1},
        {"read-back draw", 0, true, false, 1, nullptr, 1, -1, -1, -1, -1, -1, -1, -1},
        {"mode 1", 1, false, false, 1, nullptr, 1, 1, -1, -1, -1, -1, -1, -1},
        {"mode 2 without resolve", 2, false, false, 1, &fp16, -1, 1, -1, -1, -1, -1, -1, -1},
        {"mode 2 resolving FP16", 2, false, true, 1, &fp16, -1, 1, 1, 1, 0, 1, 0, 0},
        {"mode 2 resolving UNORM", 2, false, true, 3, &fp16, -1, 1, 1, 1, 0, -1, 1, 1},
        {"mode 2 without a subpass", 2, false, true, 3, nullptr, -1, 1, 1, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each case, as the writes of an earlier case would otherwise remain and
        // pass for untouched fields.
        Image image(0xFF);
        Core::InternalPipelineCreateInfo info;
        info.frameShaderMode = c.mode;
        info.readbackDraw = c.readback;
        info.resolvePostFrame = c.resolve;
        info.activeMask = c.outputMask;
        info.subpassInfo = c.subpass;
        info.fp16Suppress = true;
        ASSERT_EQ(RunSetup(image, info, 1), EC_SUCCESS);
        // Over ones, a wanted 1 and an untouched field compare alike, so this loop proves the
        // clears. The zero-filled image after it proves that the Fsd flags are really set.
        const auto expect = [](uint64_t got, int want, const char* what) {
            EXPECT_EQ(got, want < 0 ? 1u : static_cast<uint64_t>(want)) << what;
        };
        expect(image.Get<DescLayout::Rsd::ReadBackDraw>(RSD), c.readBackDraw, "ReadBackDraw");
        expect(image.Get<DescLayout::Dsd::FrameShaderEnable>(DSD), c.frameShader, "FrameShaderEnable");
        expect(image.Get<DescLayout::Fsd::FrameShader>(FSD), c.frameShader, "FrameShader");
        expect(image.Get<DescLayout::Fsd::InputDstClr>(FSD), c.inputDstClr, "InputDstClr");
        expect(image.Get<DescLayout::Fsd::LodHelpPixelModeEnable>(FSD), c.inputDstClr, "LodHelpPixelModeEnable");
        expect(image.Get<DescLayout::Fsd::LodHelpPixelMode>(FSD), c.inputDstClr, "LodHelpPixelMode");
        expect(image.Get<DescLayout::Dsd::LoadCmdEnable>(DSD), c.loadCmd, "LoadCmdEnable");
        expect(image.Get<DescLayout::Dsd::EzEndPipe>(DSD), c.ezEndPipe, "EzEndPipe");
        expect(image.Get<DescLayout::Isd::ResolveEnable>(ISD), c.resolveEnable, "ResolveEnable");
        expect(image.Get<DescLayout::Isd::LoadTileEnable>(ISD), c.loadTile, "LoadTileEnable");
        expect(image.Get<DescLayout::Isd::SampleShading>(ISD), c.sampleShading, "Isd SampleShading");
        expect(image.Get<DescLayout::Dsd::SampleShading>(DSD), c.sampleShading, "Dsd SampleShading");
        expect(image.Get<DescLayout::Fsd::SampleShading>(FSD), c.sampleShading, "Fsd SampleShading");
        // A frame shader gets neither prefetch nor constant colours.
        EXPECT_EQ(image.Get<DescLayout::Pso::FsEnable>(PSO), 1u);
    }
    // The resolving frame shader's Fsd flags, at their hardware bits:
    // FrameShader 1, InputDstClr 3, LodHelpPixelModeEnable 17 and
    // LodHelpPixelMode 18 of the Fsd at state bit 22784.
    Image image(0x00);
    Core::InternalPipelineCreateInfo info;
    info.frameShaderMode = 2;
    info.resolvePostFrame = true;
    info.activeMask = 1;
    info.subpassInfo = &fp16;
    info.fp16Suppress = true;
    ASSERT_EQ(RunSetup(image, info, 1), EC_SUCCESS);
    // Bits 1 and 3 give 0x02 + 0x08 = 0x0A. Comparing the whole byte also shows that its other six
    // bits stayed zero.
    EXPECT_EQ(image.Byte(22784), 0x0A);
    // Bits 17 and 18 of the Fsd are bits 1 and 2 of its third byte: 0x02 + 0x04 = 0x06.
    EXPECT_EQ(image.Byte(22784 + 16), 0x06);
}

TEST(InternalPipelineSetup, PrefetchFetchesOneTexelBeforeTheFragmentStage)
{
    const Core::SubpassInfo d24s8 = Subpass({}, VK_FORMAT_D24_UNORM_S8_UINT);
    const Core::SubpassInfo d32s8 = Subpass({}, VK_FORMAT_D32_SFLOAT_S8_UINT);
    struct Case {
        const char* name;
        uint32_t mode;
        // Passed to RunSetup apart from the create info. Four samples turn on sample shading in
        // Isd, Fsd and Dsd alike; the second Pfd byte changes with them in position mode only,
        // from 0x13 to 0x94.
        uint32_t samples;
        uint32_t outputMask;
        const Core::SubpassInfo* subpass;
        uint8_t pfdByte0;  // AttrIndex and its reserved bit
        uint8_t pfdByte1;  // SampleOp, InterpolationMode, InterpolationLocation
        // Depth output alone expects 2 and stencil output alone 3. The D24S8 case expects 2
        // although its mask of 0x1 selects no depth output, while the D32S8 case selects both
        // outputs and expects the field left alone.
        uint32_t bypassDestination;  // 3 on an all-ones image: left alone
        // Set in attribute mode, 0 in position mode.
        uint32_t wInPeb;
        uint32_t sampleShading;
        // Follows bit 8 of the mask, as oStencil follows bit 9, and not the subpass format: the
        // D24S8 case expects 0 for both.
        uint32_t oDepth;
        uint32_t oStencil;
    };
    const Case cases[] = {
        {"attribute", 1, 1, 1, nullptr, 0x01, 0x20, 0, 1, 0, 0, 0},
        {"attribute, 4 samples", 1, 4, 1, nullptr, 0x01, 0x20, 0, 1, 1, 0, 0},
        {"position", 2, 1, 1, nullptr, 0x7F, 0x13, 0, 0, 0, 0, 0},
        {"position, 4 samples", 2, 4, 1, nullptr, 0x7F, 0x94, 0, 0, 1, 0, 0},
        {"depth output", 2, 1, 0x100, nullptr, 0x7F, 0x13, 2, 0, 0, 1, 0},
        {"stencil output", 2, 1, 0x200, nullptr, 0x7F, 0x13, 3, 0, 0, 0, 1},
        {"depth and stencil output", 2, 1, 0x300, &d32s8, 0x7F, 0x13, 0, 0, 0, 1, 1},
        {"D24S8 subpass", 1, 1, 0x1, &d24s8, 0x01, 0x20, 2, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::InternalPipelineCreateInfo info;
        info.prefetchMode = c.mode;
        info.activeMask = c.outputMask;
        info.subpassInfo = c.subpass;
        info.fp16Suppress = true;
        Image image(0x00);
        ASSERT_EQ(RunSetup(image, info, c.samples), EC_SUCCESS);
        EXPECT_EQ(image.Byte(PFD0), c.pfdByte0);
        // Positions count bits, so adding 8 moves on by one byte.
        EXPECT_EQ(image.Byte(PFD0 + 8), c.pfdByte1);
        EXPECT_EQ(image.Get<DescLayout::Pfd::Tsharp>(PFD0), 0u);
        EXPECT_EQ(image.Get<DescLayout::Pfd::Ssharp>(PFD0), 0u);
        EXPECT_EQ(image.Get<DescLayout::Pfd::BypassDestination>(PFD0), c.bypassDestination);
        EXPECT_EQ(image.Get<DescLayout::Pfd::WriteMask>(PFD0), 1u);
        EXPECT_EQ(image.Get<DescLayout::Pso::FsEnable>(PSO), 1u);
        EXPECT_EQ(image.Get<DescLayout::Isd::NumPrefetchAttr>(ISD), 1u);
        EXPECT_EQ(image.Get<DescLayout::Isd::WInPeb>(ISD), c.wInPeb);
        EXPECT_EQ(image.Get<DescLayout::Isd::BypassEnable>(ISD), 1u);
        EXPECT_EQ(image.Get<DescLayout::Isd::SampleShading>(ISD), c.sampleShading);
        EXPECT_EQ(image.Get<DescLayout::Fsd::SimdMode>(FSD), 1u);
        EXPECT_EQ(image.Get<DescLayout::Fsd::OutputSize>(FSD), 2u);
        EXPECT_EQ(image.Get<DescLayout::Fsd::SampleShading>(FSD), c.sampleShading);
        EXPECT_EQ(image.Get<DescLayout::Dsd::PrefetchAttrEnable>(DSD), 1u);
        EXPECT_EQ(image.Get<DescLayout::Dsd::OBypassModeEnable>(DSD), 1u);
        EXPECT_EQ(image.Get<DescLayout::Dsd::ODepthEnable>(DSD), c.oDepth);
        EXPECT_EQ(image.Get<DescLayout::Dsd::OStencilEnable>(DSD), c.oStencil);
        EXPECT_EQ(image.Get<DescLayout::Dsd::FsOutputSize>(DSD), 2u);
        EXPECT_EQ(image.Get<DescLayout::Dsd::SampleShading>(DSD), c.sampleShading);

        // Over an all-ones image the disabling writes show, and an unset
        // bypass destination stays as it was.
        Image ones(0xFF);
        // The create info is the same as in the first run, so any difference in the result comes
        // from the fill alone.
        ASSERT_EQ(RunSetup(ones, info, c.samples), EC_SUCCESS);
        EXPECT_EQ(ones.Get<DescLayout::Isd::NumNormalAttr>(ISD), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Fsd::FsOn>(FSD), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Dsd::NormalAttrEnable>(DSD), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Dsd::EzEndPipe>(DSD), 0u);
        // An untouched field reads 3 here, which is also the stencil destination; the zero-filled
        // run above tells those two apart.
        EXPECT_EQ(ones.Get<DescLayout::Pfd::BypassDestination>(PFD0), c.bypassDestination == 0 ? 3u
                                                                                           : c.bypassDestination);
    }

    // The sampling follows the multisample state; without one there is
    // nothing to follow.
    Core::InternalPipelineCreateInfo info;
    info.prefetchMode = 1;
    Image image(0x00);
    // The third argument is the sample count, and 0 means that there is no multisample state.
    EXPECT_EQ(RunSetup(image, info, 0), EC_FAILURE);
    // The failure comes before the attribute count is written: the field still holds its zero
    // fill, where a successful run leaves 1.
    EXPECT_EQ(image.Get<DescLayout::Isd::NumPrefetchAttr>(ISD), 0u);
}

TEST(InternalPipelineSetup, ConstantColoursAreEnabledExactlyInTheSelectedTargets)
{
    // Bits 8 and 9 are not colour targets, so 0x105 enables targets 0 and 2, and 0x380 enables
    // target 7 alone. Mask 0 enables none, yet the Dsd flag checked after the loop is still
    // expected to be set.
    for (uint32_t mask : {0x000u, 0x001u, 0x105u, 0x0FFu, 0x380u}) {
        SCOPED_TRACE(mask);
        Core::InternalPipelineCreateInfo info;
        info.constOutput = true;
        info.activeMask = mask;
        info.fp16Suppress = true;
        Image image(0x00);
        ASSERT_EQ(RunSetup(image, info, 1), EC_SUCCESS);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(image.Get<DescLayout::Bsd::ConstEnable>(image.Bsd(i)), (mask >> i) & 1u) << i;
        }
        EXPECT_EQ(image.Get<DescLayout::Dsd::ConstEnable>(DSD), 1u);

        // The fragment stage's fields are expected to be cleared, which a zero-filled image could
        // not show.
        Image ones(0xFF);
        ASSERT_EQ(RunSetup(ones, info, 1), EC_SUCCESS);
        EXPECT_EQ(ones.Get<DescLayout::Pso::FsEnable>(PSO), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Dsd::FsOutputSize>(DSD), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Fsd::FsOn>(FSD), 0u);
        EXPECT_EQ(ones.Get<DescLayout::Fsd::OutputSize>(FSD), 0u);
    }
    // Prefetch and constant colour together: the constant colour set-up
    // comes last, so the fragment stage ends up off.
    Core::InternalPipelineCreateInfo both;
    both.prefetchMode = 2;
    both.constOutput = true;
    both.activeMask = 0x2;
    both.fp16Suppress = true;
    Image image(0x00);
    ASSERT_EQ(RunSetup(image, both, 1), EC_SUCCESS);
    // Prefetch alone leaves FsEnable at 1 and the output size at 2, as its own test expects. With
    // the two steps swapped, those values would remain here and the fragment stage would stay on.
    EXPECT_EQ(image.Get<DescLayout::Pso::FsEnable>(PSO), 0u);
    EXPECT_EQ(image.Get<DescLayout::Dsd::FsOutputSize>(DSD), 0u);
    // What prefetch wrote outside the fields both steps share is kept, so the constant colour step
    // must not reset the whole descriptor.
    EXPECT_EQ(image.Get<DescLayout::Dsd::PrefetchAttrEnable>(DSD), 1u);
    EXPECT_EQ(image.Get<DescLayout::Bsd::ConstEnable>(image.Bsd(1)), 1u);
}

}  // namespace InternalPipelineSetupTest
