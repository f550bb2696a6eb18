// Input-assembly, rasterization and multisample translation: the PSO
// fields of a variant's image, the words of the payload lists as the
// command processor leaves them, and the state record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "umd/desc/command_area_dirty.h"
#include "umd/vulkan/pipeline/raster_state.h"
#include "umd/vulkan/pipeline/tests/state_translation_support.h"

namespace RasterStateTest {

using namespace StateTranslationSupport;

// Calls the input-assembly, rasterization and multisample translators with hand-filled create
// infos and compares what they produce. Results are read in three places: the PSO image by
// absolute bit number, the descriptor bytes left after a payload list has run, and the
// PipelineInfo record. Later translators depend on record fields that earlier ones fill, such as
// the primitive class, so a test either calls them in order or sets those fields by hand. A list
// must be closed before it is run. Tests that loop over cases with a PSO image build a new image
// and record each time.
constexpr unsigned RSD = 22560;
constexpr unsigned DSD = 22688;
constexpr unsigned ISD = 22880;
// Bit numbers are absolute in the command area, and PsoImage::Bits takes PSO_BASE off again: 20992
// + 1507 = 22499 is bit 1507 of the image. The primitive-restart bit, 1506, lies between this
// field and the rendering-disable bit.
constexpr unsigned TOPOLOGY_BIT = PSO_BASE + 1507;
constexpr unsigned RENDERING_DISABLE_BIT = PSO_BASE + 1505;
constexpr unsigned UNIFORM_BYTE = 1920;
constexpr uint32_t VS_FS = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;

// Wires one set of translator inputs together: cfg points at info and at the image's encoder,
// facts points at fragment. A test that changes info or fragment therefore changes what the
// translators see through cfg and facts.
class RasterState : public ::testing::Test {
protected:
    RasterState() : pso(host)
    {
        cfg.pipelineInfo = &info;
        cfg.psoEncoder = &pso.encoder;
        facts.stageMask = VS_FS;
        facts.fragment = &fragment;
    }
    // Has to stay before pso: members are constructed in declaration order, and pso passes host to
    // its word vector.
    Core::HostMemAllocator host;
    Core::PipelineInfo info;
    Core::PsoBuildCfgInfo cfg;
    Core::FragmentStageFacts fragment;
    Core::StateTranslationFacts facts;
    PsoImage pso;
};

// A null input-assembly state is accepted and counts as a triangle list: topology 3, which belongs
// to primitive class 2.
TEST_F(RasterState, WithoutInputAssemblyStateATriangleList)
{
    Core::TranslateInputAssemblyState(pso.encoder, VS_FS, nullptr, info);
    EXPECT_EQ(info.topology, 3U);
    EXPECT_EQ(info.primitiveType, 2U);
    EXPECT_EQ(pso.Bits(TOPOLOGY_BIT, 4), 3U);
    EXPECT_EQ(pso.Bits(RSD + 10, 2), 2U);
}

TEST_F(RasterState, InputAssemblyStateIsTranslatedAndRecorded)
{
    const Core::PipelineInputAssemblyStateCreateInfo state{1, 1};
    Core::TranslateInputAssemblyState(pso.encoder, VS_FS, &state, info);
    EXPECT_EQ(info.topology, 1U);
    EXPECT_EQ(info.primitiveType, 1U);
    EXPECT_EQ(info.dynState.primitiveType, 1U);
    EXPECT_EQ(info.iaTopology, 1U);
    EXPECT_EQ(info.iaPrimitiveRestart, 1);
    EXPECT_EQ(pso.Bits(TOPOLOGY_BIT, 4), 1U);
    EXPECT_EQ(pso.Bits(PSO_BASE + 1506, 1), 1U);
}

// Topologies 0 and 10 give class 0, the line topologies class 1 and the triangle topologies class
// 2. With a tessellation-control or geometry stage the record keeps its earlier class. A geometry
// stage also keeps the topology out of the PSO image unless pre-binning is on.
TEST_F(RasterState, TopologyClassAndWhereTheTopologyIsWritten)
{
    struct Case {
        uint32_t topology;
        uint32_t stageMask;
        bool preBinning;
        uint32_t primitiveType;  // the class, or the record's earlier value 7
        bool psoTopologyWritten;
    } cases[] = {
        {0, VS_FS, false, 0, true},   {10, VS_FS, false, 0, true},  {1, VS_FS, false, 1, true},
        {2, VS_FS, false, 1, true},   {6, VS_FS, false, 1, true},   {7, VS_FS, false, 1, true},
        {11, VS_FS, false, 1, true},  {3, VS_FS, false, 2, true},   {4, VS_FS, false, 2, true},
        {5, VS_FS, false, 2, true},   {8, VS_FS, false, 2, true},   {9, VS_FS, false, 2, true},
        {12, VS_FS, false, 2, true},
        // A tessellation-control or geometry stage decides the class itself.
        {1, VS_FS | Core::PROGRAM_STAGE_TESS_CONTROL, false, 7, true},
        {1, VS_FS | Core::PROGRAM_STAGE_GEOMETRY, false, 7, false},
        {1, VS_FS | Core::PROGRAM_STAGE_GEOMETRY, true, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "topology " << c.topology << " stages " << c.stageMask);
        PsoImage image(host);
        Core::PipelineInfo record;
        // 7 & 3 is 3, a class that no topology in the table produces, so a record left alone can
        // be told from a written one.
        record.primitiveType = 7 & 3;
        Core::TranslateTopology(image.encoder, c.stageMask, c.topology, record, c.preBinning);
        EXPECT_EQ(record.primitiveType, c.primitiveType & 3);
        EXPECT_EQ(record.topology, c.topology);
        EXPECT_EQ(image.Bits(TOPOLOGY_BIT, 4), c.psoTopologyWritten ? (c.topology & 0xF) : 0U);
        // The primitive class always reaches the raster state.
        EXPECT_EQ(image.Bits(RSD + 10, 2), c.primitiveType & 3);
    }
}

// Cull mode 3 means front and back. Triangles then have nothing left to draw, while points and
// lines have no faces to cull. The two-bit cull field holds 0 in the rows with mode 3; modes 1 and
// 2 are stored as they are.
TEST_F(RasterState, CullingBothFacesDisablesRenderingOfTrianglesOnly)
{
    struct Case {
        uint32_t topology;
        uint32_t cullMode;
        uint32_t sampleMask;
        uint64_t renderingDisable;
        uint64_t cullField;
    } cases[] = {
        {3, 3, 0xFFFF, 1, 0},  // front and back on triangles
        {1, 3, 0xFFFF, 0, 0},  // lines keep drawing
        {0, 3, 0xFFFF, 0, 0},  // points too
        {3, 2, 0xFFFF, 0, 2},
        {3, 1, 0xFFFF, 0, 1},
        {3, 0, 0, 1, 0},  // an empty sample mask draws nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "topology " << c.topology << " cull " << c.cullMode);
        PsoImage image(host);
        Core::PipelineInfo record;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        // Stays open and is not run: the translator needs an encoder to write to, but the checks
        // read the image, the record and the build config.
        List list(host);
        Core::PipelineRasterizationStateCreateInfo raster;
        raster.cullMode = c.cullMode;
        // Must come first: the later calls are not given the topology, yet disabling depends on
        // the class this puts in the record.
        Core::TranslateTopology(image.encoder, VS_FS, c.topology, record, false);
        Core::TranslateRasterizationState(image.encoder, list.encoder, build, &raster, facts);
        // Set by hand because the multisample translation is not run here. The last row culls
        // nothing, so its disabled rendering comes from the zero mask.
        record.sampleMask = c.sampleMask;
        Core::TranslateRenderingDisable(image.encoder, build, &raster, facts);
        EXPECT_EQ(image.Bits(RENDERING_DISABLE_BIT, 1), c.renderingDisable);
        EXPECT_EQ(record.renderingDisabled, c.renderingDisable);
        EXPECT_EQ(image.Bits(RSD + 2, 2), c.cullField);
        EXPECT_EQ(record.cullMode, c.cullMode);
        EXPECT_EQ(build.cullMode, c.cullMode);
    }
}

TEST_F(RasterState, NoRasterizationStateDisablesRendering)
{
    // A full sample mask rules out the empty mask as the cause, so the result comes from the null
    // rasterization state.
    info.sampleMask = 0xFFFF;
    Core::TranslateRenderingDisable(pso.encoder, cfg, nullptr, facts);
    EXPECT_EQ(pso.Bits(RENDERING_DISABLE_BIT, 1), 1U);
    EXPECT_EQ(info.rasterizerDiscard, 1);
}

// Without a depth-clip extension the clamp enable decides clipping: 1 gives clamp 1 and clipping
// 0, and 0 the reverse. Depth bias needs more than its enable: with constant and slope at 0 a
// clamp of 2.0 leaves the bit 0, while a slope of 0.5 sets it. The provoking and line bits are 1
// by default, and 0 for last vertex and Bresenham.
TEST_F(RasterState, RasterizationWordAndDerivedFlags)
{
    Core::PipelineRasterizationExtInfo ext;
    ext.hasProvokingVertex = 1;
    ext.provokingVertexLast = 1;
    ext.hasLineMode = 1;
    ext.lineRasterizationMode = Core::LINE_RASTERIZATION_MODE_BRESENHAM;
    struct Case {
        const char* what;
        Core::PipelineRasterizationStateCreateInfo raster;
        // Bit 2 stands for dynamic depth bias. The factors can then change after creation, so the
        // bias bit is on although the static ones are 0.
        uint32_t dynamicMask;
        uint64_t depthClipping;
        uint64_t depthBias;
        uint64_t clamp;
        uint64_t provoking;
        uint64_t aaLine;
    } cases[] = {
        // No depth-clip extension: a clamp turns clipping off and clamps.
        {"clamp without depth clip", {1, 0, 0, 0, 0, 0, 0.f, 0.f, 0.f, 1.f, nullptr}, 0, 0, 0, 1, 1, 1},
        {"defaults clip", {0, 0, 0, 0, 0, 0, 0.f, 0.f, 0.f, 1.f, nullptr}, 0, 1, 0, 0, 1, 1},
        // A clamp alone does not turn depth bias on, unless bias is dynamic.
        {"bias clamp only", {0, 0, 0, 0, 0, 1, 0.f, 2.f, 0.f, 1.f, nullptr}, 0, 1, 0, 0, 1, 1},
        {"bias clamp dynamic", {0, 0, 0, 0, 0, 1, 0.f, 2.f, 0.f, 1.f, nullptr}, 1U << 2, 1, 1, 0, 1, 1},
        {"bias slope", {0, 0, 0, 0, 0, 1, 0.f, 0.f, 0.5f, 1.f, nullptr}, 0, 1, 1, 0, 1, 1},
        {"last vertex, Bresenham", {0, 0, 0, 0, 0, 0, 0.f, 0.f, 0.f, 1.f, &ext}, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsoImage image(host);
        Core::PipelineInfo record;
        record.dynamicStateMask = c.dynamicMask;
        record.primitiveType = 2;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        List list(host);
        Core::TranslateRasterizationState(image.encoder, list.encoder, build, &c.raster, facts);
        EXPECT_EQ(image.Bits(RSD + 5, 1), c.depthClipping);
        // Clipping and depth bias are each stored twice, at RSD and at DSD, and the copies have to
        // agree. At DSD they are bits 31 and 32, on either side of a word boundary.
        EXPECT_EQ(image.Bits(DSD + 31, 1), c.depthClipping);
        EXPECT_EQ(image.Bits(RSD + 6, 1), c.depthBias);
        EXPECT_EQ(image.Bits(DSD + 32, 1), c.depthBias);
        EXPECT_EQ(image.Bits(DSD + 33, 1), c.clamp);
        EXPECT_EQ(record.depthClampEnabled, c.clamp);
        EXPECT_EQ(image.Bits(RSD + 15, 1), c.provoking);
        EXPECT_EQ(image.Bits(RSD + 13, 1), c.aaLine);
        EXPECT_EQ(image.Bits(RSD + 32, 16), 1U) << "small-triangle size";
    }
}

// Points of a Vulkan pipeline are drawn one pixel wide whatever the line
// width; the GLES flavour keeps the width it was given.
TEST_F(RasterState, PointsLineWidthByFlavour)
{
    // 4096 + 416 = 4512 lies below PSO_BASE, outside the PSO image, so the width is read from the
    // Tcm after the list has run.
    constexpr unsigned LINE_WIDTH_BIT = 4096 + 416;
    for (Core::ApiMode apiMode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES}) {
        SCOPED_TRACE(static_cast<uint32_t>(apiMode));
        Core::PipelineInfo record;
        record.primitiveType = 0;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        build.apiMode = apiMode;
        PsoImage image(host);
        List list(host);
        Core::PipelineRasterizationStateCreateInfo raster;
        raster.lineWidth = 4.0f;
        Core::TranslatePolygonCullPointLine(image.encoder, list.encoder, build, raster, facts, false);
        list.Close();
        const Tcm tcm = RunList(list.words);
        const float want = apiMode == Core::ApiMode::VULKAN ? 1.0f : 4.0f;
        EXPECT_EQ(tcm.Bits(LINE_WIDTH_BIT, 32), F32ToU32(want));
        // The one-pixel override goes to the list alone: the record keeps the requested 4.0 in
        // both flavours, and dynState holds it as raw float bits.
        EXPECT_EQ(record.lineWidth, 4.0f);
        EXPECT_EQ(record.dynState.lineWidth, F32ToU32(4.0f));
    }
}

// One record goes through all four calls, so each step starts from what the one before left. MUL
// is 4, the highest combiner operation; 5 and 0x7FFFFFFF lie above it and become 0, KEEP, while
// the fragment size is still taken.
TEST_F(RasterState, CombinerOperationsPastMulKeep)
{
    VkPipelineFragmentShadingRateStateCreateInfoKHR state{};
    state.sType = VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR;
    state.fragmentSize = {2, 4};
    state.combinerOps[0] = static_cast<VkFragmentShadingRateCombinerOpKHR>(5);
    state.combinerOps[1] = static_cast<VkFragmentShadingRateCombinerOpKHR>(0x7FFFFFFF);
    Core::TranslateFragmentShadingRateState(&state, info);
    EXPECT_EQ(info.combinerOps[0], 0U);
    EXPECT_EQ(info.combinerOps[1], 0U);
    EXPECT_EQ(info.shadingRateNonTrivial, 1);
    EXPECT_EQ(info.fragmentSize.width, 2U);
    EXPECT_EQ(info.fragmentSize.height, 4U);

    // Valid operations are kept; a present state is non-trivial even at
    // 1x1 with KEEP.
    state.fragmentSize = {1, 1};
    state.combinerOps[0] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
    state.combinerOps[1] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR;
    Core::TranslateFragmentShadingRateState(&state, info);
    EXPECT_EQ(info.combinerOps[1], 4U);
    EXPECT_EQ(info.shadingRateNonTrivial, 1);

    // No state in the chain: the trivial rate.
    VkPipelineRasterizationStateCreateInfo other{};
    // The state is recognised by its structure type, so this chain counts as having none. The MUL
    // left by the previous call must be reset to 0.
    other.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    Core::TranslateFragmentShadingRateState(&other, info);
    EXPECT_EQ(info.combinerOps[1], 0U);
    EXPECT_EQ(info.shadingRateNonTrivial, 0);
    EXPECT_EQ(info.fragmentSize.width, 1U);

    // A dynamic rate leaves the record to the command buffer.
    info.dynamicStateMask = 1U << 10;
    // 3 differs from the 4 that state asks for and from the 0 of the trivial rate, so its survival
    // shows that the call wrote neither.
    info.combinerOps[1] = 3;
    Core::TranslateFragmentShadingRateState(&state, info);
    EXPECT_EQ(info.combinerOps[1], 3U);
}

// Sample positions: four 64-bit pairs at bytes 152-180 of the internal
// uniform block, the unused pairs zero; an unsupported count takes the
// one-sample row, as do its MSAA modes.
TEST_F(RasterState, SamplePositionBytes)
{
    struct Case {
        uint32_t samples;
        float xy[8];
        // Log2 of the sample count: 1, 2 and 4 give 0, 1 and 2, and the unsupported 8 falls back
        // to 0.
        uint64_t msaaMode;
    } cases[] = {
        {1, {0.5f, 0.5f, 0, 0, 0, 0, 0, 0}, 0},
        {2, {0.75f, 0.75f, 0.25f, 0.25f, 0, 0, 0, 0}, 1},
        {4, {0.375f, 0.125f, 0.875f, 0.375f, 0.125f, 0.625f, 0.625f, 0.875f}, 2},
        {8, {0.5f, 0.5f, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Core::PipelineInfo record;
        record.sampleCount = c.samples;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        PsoImage image(host);
        List list(host);
        List pso1(host);
        Core::PipelineMultisampleStateCreateInfo ms;
        ms.rasterizationSamples = c.samples;
        Core::TranslateMultisampleState(image.encoder, list.encoder, pso1.encoder, build, &ms, false, facts);
        list.Close();
        pso1.Close();
        const Tcm tcm = RunList(list.words);
        uint8_t want[32];
        std::memcpy(want, c.xy, sizeof(want));
        // Starts at byte 1920 + 152 = 2072. All 32 bytes are compared, so stale data in an unused
        // pair fails too.
        EXPECT_EQ(0, std::memcmp(tcm.bytes.data() + UNIFORM_BYTE + 152, want, sizeof(want)));
        EXPECT_NE(record.descriptorDirtyMask & Core::CommandAreaDirty::INTERNAL_UNIFORM, 0U);
        EXPECT_EQ(image.Bits(RSD + 7, 3), c.msaaMode);
        EXPECT_EQ(image.Bits(ISD + 45, 3), c.msaaMode);
        EXPECT_EQ(image.Bits(RSD + 16, 16), 0xFFFFU) << "no mask given: all samples";
        EXPECT_EQ(image.Bits(ISD + 48, 16), 0xFFFFU);
        // The default sample-location word of the count.
        const uint64_t location = c.samples == 2 ? 0x44CC : c.samples == 4 ? 0xEAA26E26 : 0x88;
        // Each sample takes one byte, sample 0 lowest, with x in the low and y in the high four
        // bits, in sixteenths of a pixel. For two samples, (0.75, 0.75) is 0xCC and (0.25, 0.25)
        // is 0x44, giving 0x44CC.
        EXPECT_EQ(tcm.Bits(4096 + 384, 32), location);
    }
}

// Custom locations: the pipeline's sample count of them in the command
// area's sample-location word, unless the locations are dynamic.
TEST_F(RasterState, CustomSampleLocations)
{
    // With two samples just the first two locations are packed: (0.5, 0.25) is 0x48 and (0.125,
    // 0.75) is 0xC2, giving 0xC248. The fourth would put 0xFF in the top byte if the count were
    // taken from the location array.
    const VkSampleLocationEXT locations[4] = {{0.5f, 0.25f}, {0.125f, 0.75f}, {0.0f, 0.0f}, {0.9375f, 0.9375f}};
    Core::PipelineSampleLocationsInfo custom;
    custom.sampleLocationsCount = 4;
    custom.pSampleLocations = locations;
    const Core::PipelineSampleLocationsState state{&custom};
    Core::PipelineMultisampleStateCreateInfo ms;
    ms.rasterizationSamples = 2;
    ms.sampleLocations = &state;
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic);
        Core::PipelineInfo record;
        record.sampleCount = 2;
        // Bit 9 stands for dynamic sample locations. The list then leaves the word at 0, yet the
        // record still notes the locations as enabled.
        record.dynamicStateMask = dynamic ? 1U << 9 : 0U;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        PsoImage image(host);
        List list(host);
        Core::TranslateSampleMaskAndMsaa(image.encoder, list.encoder, build, &ms, false);
        list.Close();
        const Tcm tcm = RunList(list.words);
        EXPECT_EQ(tcm.Bits(2496 * 8, 32), dynamic ? 0U : 0xC248U);
        EXPECT_EQ(tcm.Bits(4096 + 384, 32), 0U) << "no default locations";
        EXPECT_EQ(record.sampleLocationsEnabled, 1);
    }
}

TEST_F(RasterState, SampleShadingReachesBothListsAndTheInterpolationLocations)
{
    const uint32_t nad[] = {0, 1, 2};
    const uint32_t pfd[] = {1};
    // The fragment facts only point at these local arrays, so the arrays must stay alive until the
    // translator has run.
    fragment.nadLocations = nad;
    fragment.nadCount = 3;
    fragment.pfdLocations = pfd;
    fragment.pfdCount = 1;
    info.sampleCount = 4;
    List list(host);
    List pso1(host);
    Core::PipelineMultisampleStateCreateInfo ms;
    ms.rasterizationSamples = 4;
    ms.sampleShadingEnable = 1;
    Core::TranslateMultisampleState(pso.encoder, list.encoder, pso1.encoder, cfg, &ms, false, facts);
    pso1.Close();
    // Sample shading of four samples interpolates every varying at the samples.
    for (unsigned i = 0; i < 3; ++i) {
        // Entries are 32 bits apart, with the location in bits 14 and 15. Inputs 0, 1 and 2 all
        // become 2, as in the four-sample rows of InterpolationLocationUnderSampleShading.
        EXPECT_EQ(pso.Bits(ISD + 576 + 32 * i + 14, 2), 2U) << "nad " << i;
    }
    EXPECT_EQ(pso.Bits(ISD + 64 + 14, 2), 2U);
    EXPECT_EQ(pso.Bits(DSD + 51, 1), 1U);
    EXPECT_EQ(pso.Bits(22784 + 2, 1), 1U);
    EXPECT_EQ(pso.Bits(ISD + 44, 1), 1U);
    EXPECT_EQ(info.sampleShadingForced, 1);
    // Three writes, one for each flag read below. They carry the same absolute bit numbers as the
    // image, so the Tcm is read with the same constants.
    EXPECT_EQ(pso1.Writes(), 3U);
    const Tcm tcm = RunList(pso1.words);
    EXPECT_EQ(tcm.Bits(DSD + 51, 1), 1U);
    EXPECT_EQ(tcm.Bits(22784 + 2, 1), 1U);
    EXPECT_EQ(tcm.Bits(ISD + 44, 1), 1U);
}

TEST_F(RasterState, AlphaToCoverageAndAlphaToOneByColourFormat)
{
    // Output 0 is written with all four components, alpha included, so the colour format alone
    // decides between the rows.
    fragment.outputMask = 1;
    fragment.output0ComponentMask = 0xF;
    struct Case {
        VkFormat format;
        uint64_t alphaToCoverage;
        uint64_t alphaToOne;  // 2: left as it was
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 1, 1},
        {VK_FORMAT_R8G8B8A8_UINT, 0, 2},
        {VK_FORMAT_UNDEFINED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Core::PipelineInfo record;
        record.sampleCount = 4;
        record.subpass.colorAttachmentCount = 1;
        record.subpass.colorFormats[0] = c.format;
        Core::PsoBuildCfgInfo build;
        build.pipelineInfo = &record;
        PsoImage image(host);
        const unsigned alphaToOneBit = PSO_BASE + 3616 + 34;
        if (c.alphaToOne == 2) {
            // Presets the bit to 1: left alone it stays 1, while a write of 0 would clear it.
            // PutBits counts from the start of the image, hence the subtraction.
            DescLayout::PutBits(image.bytes, alphaToOneBit - PSO_BASE, 1, 1);
        }
        List list(host);
        List pso1(host);
        Core::PipelineMultisampleStateCreateInfo ms;
        ms.rasterizationSamples = 4;
        ms.alphaToCoverageEnable = 1;
        ms.alphaToOneEnable = 1;
        Core::TranslateMultisampleState(image.encoder, list.encoder, pso1.encoder, build, &ms, false, facts);
        EXPECT_EQ(image.Bits(DSD + 62, 1), c.alphaToCoverage);
        EXPECT_EQ(record.alphaToCoverage, c.alphaToCoverage);
        EXPECT_EQ(image.Bits(alphaToOneBit, 1), c.alphaToOne == 2 ? 1U : c.alphaToOne);
    }
}

// With sample shading the input location does not matter: one sample gives 0 and four give 2.
// Without it, input 2 becomes 1 at one sample and 0 at four, while the inputs 0 and 1 in the table
// pass through unchanged.
TEST(PipelineConstraintTest, InterpolationLocationUnderSampleShading)
{
    struct Case {
        bool shading;
        uint32_t samples;
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {true, 1, 0, 0}, {true, 1, 1, 0}, {true, 1, 2, 0}, {true, 4, 0, 2}, {true, 4, 1, 2}, {true, 4, 2, 2},
        {false, 1, 2, 1}, {false, 4, 2, 0}, {false, 4, 1, 1}, {false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Core::PipelineConstraint::PatchNadForInterpolationLocation(c.shading, c.samples, c.in), c.out)
            << c.shading << " " << c.samples << " " << c.in;
    }
}

}  // namespace RasterStateTest
