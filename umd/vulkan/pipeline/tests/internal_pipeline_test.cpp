// Driver-internal pipelines through their Init: what a table of internal
// create infos leaves in variant 0's state image, and that a pipeline whose
// creation stopped at any step still gives back the pipeline layout and set
// layouts it was handed.
#include <gtest/gtest.h>

#include <vector>

#include "umd/desc/bsd.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/dsd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace InternalPipelineInitTest {

// Takes internal pipelines through the full Init, with real shaders converted from GLSL, and reads
// the state image that comes out. DrawStages owns the SPIR-V, DrawInfo points a create info at it
// and at the fixture's subpass, and each test then changes the fields it is about before calling
// Init. The counting allocator backs pipelines and layouts, so a test can note the live count, let
// a scope destroy the pipeline and compare. Descriptor positions are relative to the start of the
// image, as Field expects.
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
constexpr unsigned DSD = DescLayout::Pso::Dsd::offset;
constexpr unsigned FSD = DescLayout::Pso::Fsd::offset;
constexpr unsigned RSD = DescLayout::Pso::Rsd::offset;
// PSO is added just for this comparison with absolute state bits; the image a program returns
// starts at the Pso itself.
static_assert(PSO + FSD == 22784 && PSO + DSD == 22688, "the state bits the set-up addresses");

const char* const kVertexGlsl =
    "#version 320 es\nlayout(location = 0) in vec4 position;\nvoid main()\n{\n   gl_Position = position;\n}\n";
const char* const kFragmentGlsl =
    "#version 320 es\nprecision mediump float;\nlayout(location = 0) out vec4 color;\n"
    "void main()\n{\n   color = vec4(1.0);\n}\n";

// The SPIR-V of an internal draw's two stages, as the builders hand them
// over.
struct DrawStages {
    DrawStages()
        : vertex(Core::ShaderGenerator::ConvertGlslToSpv(kVertexGlsl, GLSLANG_STAGE_VERTEX, host)),
          fragment(Core::ShaderGenerator::ConvertGlslToSpv(kFragmentGlsl, GLSLANG_STAGE_FRAGMENT, host))
    {
        // If either conversion gave null, both stages stay empty, so Init never gets half a draw.
        if (vertex != nullptr && fragment != nullptr) {
            draw[0] = {VK_SHADER_STAGE_VERTEX_BIT, vertex->GetCode(), vertex->GetSize()};
            draw[1] = {VK_SHADER_STAGE_FRAGMENT_BIT, fragment->GetCode(), fragment->GetSize()};
        }
    }
    // Both binaries go back through the allocator that made them. A copy of this struct would
    // delete them a second time, so keep it in one place and hand out pointers.
    ~DrawStages()
    {
        host.DeleteObject(vertex);
        host.DeleteObject(fragment);
    }

    // Declared first because the initialisers of vertex and fragment use it, and members are built
    // in declaration order. It is separate from the fixture's counting allocator, so the SPIR-V
    // does not enter the live counts.
    Core::HostMemAllocator host;
    Core::ShaderGenerator::SpvBinary* vertex;
    Core::ShaderGenerator::SpvBinary* fragment;
    // Holds the pointers that GetCode returned, so the stages can be used only while this object
    // lives.
    Core::InternalPipelineStage draw[2] = {};
};

// Stages whose code is no SPIR-V: the compile fails.
const uint32_t kNotSpirv[4] = {1, 2, 3, 4};
// Pointers and sizes are filled in, 16 bytes for each stage, so unlike absent stages this input
// looks present. The first word is 1, where SPIR-V requires its magic number.
const Core::InternalPipelineStage kUncompilable[] = {
    {VK_SHADER_STAGE_VERTEX_BIT, kNotSpirv, sizeof(kNotSpirv)},
    {VK_SHADER_STAGE_FRAGMENT_BIT, kNotSpirv, sizeof(kNotSpirv)},
};

class InternalPipelineInit : public testing::Test {
protected:
    InternalPipelineInit() : m_host(m_counter.Allocator()) {}

    template <typename F>
    static uint64_t Field(const uint8_t* pso, unsigned descriptorOffset)
    {
        return DescLayout::GetBits(pso, descriptorOffset + F::offset, F::width);
    }

    // The result keeps pointers to graphics, to the converted stages and to m_subpass, so graphics
    // has to outlive it and must not be a temporary. Mask 1 selects colour target 0 alone.
    Core::InternalPipelineCreateInfo DrawInfo(const Core::GraphicsPipelineCreateInfo& graphics) const
    {
        Core::InternalPipelineCreateInfo info;
        info.createInfo = &graphics;
        info.stageCount = 2;
        info.stages = m_stages.draw;
        info.activeMask = 1;
        info.subpassInfo = &m_subpass;
        return info;
    }

    // A layout of two sets that share one set layout, a third, and a set
    // layout without bindings, which the layout keeps no record of.
    Core::PipelineLayout* MakeLayout()
    {
        auto* shared = m_host.NewObject<Core::DescriptorSetLayout>();
        auto* own = m_host.NewObject<Core::DescriptorSetLayout>();
        auto* empty = m_host.NewObject<Core::DescriptorSetLayout>();
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns
        // void.
        EXPECT_NE(shared, nullptr);
        EXPECT_NE(own, nullptr);
        EXPECT_NE(empty, nullptr);
        EXPECT_EQ(shared->InitInternal(Core::DESCRIPTOR_INDEX_SAMPLER, 2, m_host), EC_SUCCESS);
        EXPECT_EQ(own->InitInternal(Core::DESCRIPTOR_INDEX_SAMPLER, 1, m_host), EC_SUCCESS);
        // Sets 0 and 3 name the same object, so a release that walks the sets has to delete it
        // once, not once for each mention.
        const Core::DescriptorSetLayout* sets[] = {shared, own, empty, shared};
        auto* layout = Core::PipelineLayout::New(m_host, m_host);
        EXPECT_NE(layout, nullptr);
        const Core::PipelineLayoutCreateInfo createInfo = {0, 4, sets, 0, nullptr};
        EXPECT_EQ(layout->Init(&createInfo), EC_SUCCESS);
        EXPECT_EQ(layout->GetDescriptorSetLayout(3), shared);
        // Set 2 keeps its index although nothing is recorded for it, so the last set is still
        // found at 3 and does not move down.
        EXPECT_EQ(layout->GetDescriptorSetLayout(2), nullptr);
        return layout;
    }

    // Comes before m_host, which the constructor makes from it, and so is also destroyed after it.
    TestSupport::HostAllocator m_counter;
    Core::HostMemAllocator m_host;
    Core::SubpassInfo m_subpass{};
    DrawStages m_stages;
};

TEST_F(InternalPipelineInit, StateImageOfEachKindOfInternalPipeline)
{
    struct Case {
        const char* name;
        uint32_t mode;
        bool readback;
        bool resolve;
        // Expected; -1 stands for "not written" (the image starts zero).
        int readBackDraw;
        int frameShader;
        // One value for four fields, since load with resolve switches them on together; mode 2
        // without resolve leaves all of them at 0.
        int resolveFlags;  // InputDstClr, LodHelpPixelModeEnable, LodHelpPixelMode, LoadCmdEnable
    };
    const Case cases[] = {
        {"mode 0 read-back draw", 0, true, false, 1, -1, -1},
        {"mode 0 plain draw", 0, false, false, 0, -1, -1},
        {"mode 2 load and resolve", 2, false, true, -1, 1, 1},
        {"mode 2 without resolve", 2, false, false, -1, 1, -1},
    };
    m_subpass.colorAttachmentCount = 1;
    m_subpass.colorFormats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    const Core::GraphicsPipelineCreateInfo graphics;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the pipeline exists. The inner scope destroys the pipeline before the
        // comparison, so whatever Init allocated must have come back by then.
        const int live = m_counter.Live();
        {
            Core::Pipeline pipeline(m_host);
            Core::InternalPipelineCreateInfo info = DrawInfo(graphics);
            info.frameShaderMode = c.mode;
            info.readbackDraw = c.readback;
            info.resolvePostFrame = c.resolve;
            ASSERT_EQ(pipeline.Init(info), EC_SUCCESS);
            const Core::Program* program = pipeline.GetProgram();
            ASSERT_NE(program, nullptr);
            EXPECT_NE(pipeline.GetBlend(), nullptr);
            const uint8_t* pso = program->GetVariantPso(0);
            ASSERT_NE(pso, nullptr);
            // Over an image that starts zero, an unwritten field and a written 0 read the same, so
            // this table proves the bits that get set.
            const auto expect = [](uint64_t got, int want, const char* what) {
                EXPECT_EQ(got, want < 0 ? 0u : static_cast<uint64_t>(want)) << what;
            };
            expect(Field<DescLayout::Rsd::ReadBackDraw>(pso, RSD), c.readBackDraw, "ReadBackDraw");
            expect(Field<DescLayout::Dsd::FrameShaderEnable>(pso, DSD), c.frameShader, "FrameShaderEnable");
            expect(Field<DescLayout::Fsd::FrameShader>(pso, FSD), c.frameShader, "FrameShader");
            expect(Field<DescLayout::Fsd::InputDstClr>(pso, FSD), c.resolveFlags, "InputDstClr");
            expect(Field<DescLayout::Fsd::LodHelpPixelModeEnable>(pso, FSD), c.resolveFlags,
                   "LodHelpPixelModeEnable");
            expect(Field<DescLayout::Fsd::LodHelpPixelMode>(pso, FSD), c.resolveFlags, "LodHelpPixelMode");
            expect(Field<DescLayout::Dsd::LoadCmdEnable>(pso, DSD), c.resolveFlags, "LoadCmdEnable");
            EXPECT_EQ(Field<DescLayout::Dsd::EzEndPipe>(pso, DSD), 0u);
            // The ordinary per-variant build ran before the set-up.
            EXPECT_EQ(GpuPsoGetNumVp(reinterpret_cast<const GpuPso*>(pso)), 1u);
        }
        EXPECT_EQ(m_counter.Live(), live);
    }
}

TEST_F(InternalPipelineInit, LoadAndResolveOfFp16TargetsResolvesInTheTile)
{
    m_subpass.colorAttachmentCount = 1;
    // The mask from DrawInfo selects just this target, so its format alone decides how the resolve
    // is done.
    m_subpass.colorFormats[0] = VK_FORMAT_R16G16B16A16_SFLOAT;
    const Core::GraphicsPipelineCreateInfo graphics;
    Core::Pipeline pipeline(m_host);
    Core::InternalPipelineCreateInfo info = DrawInfo(graphics);
    info.frameShaderMode = 2;
    info.resolvePostFrame = true;
    ASSERT_EQ(pipeline.Init(info), EC_SUCCESS);
    const uint8_t* pso = pipeline.GetProgram()->GetVariantPso(0);
    ASSERT_NE(pso, nullptr);
    EXPECT_EQ(Field<DescLayout::Dsd::EzEndPipe>(pso, DSD), 0u);
    // Shows that the resolving path was taken, as mode 2 without resolve leaves this bit at 0.
    EXPECT_EQ(Field<DescLayout::Dsd::LoadCmdEnable>(pso, DSD), 1u);
    // All selected targets are FP16: resolved in the tile, no tile load.
    const unsigned isd = DescLayout::Pso::Isd::offset;
    EXPECT_EQ(Field<DescLayout::Isd::ResolveEnable>(pso, isd), 1u);
    EXPECT_EQ(Field<DescLayout::Isd::LoadTileEnable>(pso, isd), 0u);
}

TEST_F(InternalPipelineInit, FailedStepStillDeletesTheLayoutAndSetLayouts)
{
    struct Case {
        const char* name;
        // Applied once the layout and the rest of the create info are in place, so each failing
        // case breaks one thing in an otherwise complete input. The last case edits nothing and
        // puts the successful path through the same count.
        void (*edit)(Core::InternalPipelineCreateInfo& info);
        bool fails;
    };
    const Case cases[] = {
        {"no graphics create info", [](Core::InternalPipelineCreateInfo& info) { info.createInfo = nullptr; }, true},
        {"stages missing", [](Core::InternalPipelineCreateInfo& info) { info.stages = nullptr; }, true},
        {"stages that do not compile", [](Core::InternalPipelineCreateInfo& info) { info.stages = kUncompilable; },
         true},
        {"no fragment stage for the state build",
         // The vertex stage, first of the two, alone.
         [](Core::InternalPipelineCreateInfo& info) { info.stageCount = 1; },
         true},
        {"prefetch without a multisample state",
         [](Core::InternalPipelineCreateInfo& info) { info.prefetchMode = Core::INTERNAL_PREFETCH_ATTRIBUTE; }, true},
        {"created", [](Core::InternalPipelineCreateInfo&) {}, false},
    };
    // Carries no multisample state, which is what the prefetch case needs in order to fail.
    const Core::GraphicsPipelineCreateInfo graphics;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before MakeLayout, so the baseline excludes the layout and the final comparison
        // covers it.
        const int live = m_counter.Live();
        Core::PipelineLayout* layout = MakeLayout();
        // Makes sure that there is something to give back; otherwise the last check could pass
        // with nothing allocated.
        ASSERT_GE(m_counter.Live(), live + 5) << "the layout, three set layouts and the tables of two";
        {
            Core::Pipeline pipeline(m_host);
            Core::InternalPipelineCreateInfo info = DrawInfo(graphics);
            // The pipeline becomes the owner whatever Init returns: the test does not destroy the
            // layout itself, and even a null graphics create info must not keep it from being
            // released.
            info.layout = layout;
            c.edit(info);
            // Reduces the error code to success or failure, so the table does not fix which error
            // a case returns.
            EXPECT_EQ(pipeline.Init(info) != EC_SUCCESS, c.fails);
        }
        // Compared after the scope has destroyed the pipeline, so the release may happen in Init
        // or in the destructor.
        EXPECT_EQ(m_counter.Live(), live) << "every block of the layout and its set layouts came back";
    }
}

}  // namespace InternalPipelineInitTest
