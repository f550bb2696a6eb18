// The GLES-flavour preparation of a pipeline on the emulated device: the
// exact command area and pre-binning image it starts with, its fixed state,
// the error of each failing step, and that destruction after any step gives
// back every host block and every device allocation.  Then the flush through
// the pipeline object: a GLES-flavour pipeline re-encodes only its dirty
// states and hands its program's PSO words over once per variant change; a
// Vulkan-flavour pipeline has nothing to flush and binds its main list.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/desc_field.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/pipeline/tests/state_translation_support.h"

namespace GlesPipelinePrepareTest {

constexpr unsigned PSO_BIT = 20992;
constexpr unsigned AREA_BYTES = 3328;
constexpr unsigned PSO_BYTES = 660;
// Pso fields, from the Pso's first bit.
constexpr unsigned RENDERING_DISABLE = 1505;
constexpr unsigned NUM_VP = 1513;
constexpr unsigned NUM_VP_WIDTH = 5;
// Blend element i's colour write mask, from the Pso's first bit.
constexpr unsigned BsdWriteMask(unsigned i)
{
    return 3616 + 64 * i + 26;
}

class GlesPipelinePrepare : public DevMemFixture {
protected:
    void SetUp() override
    {
        DevMemFixture::SetUp();
        m_device.devMemAllocator = &allocator;
        m_blendDevice.devMemAllocator = &allocator;
        m_hostBase = m_counter.Live();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_counter.Live(), m_hostBase) << "every host block of the pipeline came back";
        EXPECT_EQ(host.Live(), base) << "every device allocation came back";
        DevMemFixture::TearDown();
    }

    Core::Pipeline* NewPipeline()
    {
        return m_host.NewObject<Core::Pipeline>(m_device, m_blendDevice, m_host, nullptr, Core::ApiMode::GLES);
    }

    TestSupport::HostAllocator m_counter;
    Core::HostMemAllocator m_host{m_counter.Allocator()};
    Core::CompileDeviceFacts m_device{};
    Core::BlendDeviceFacts m_blendDevice{};
    int m_hostBase = 0;
};

TEST_F(GlesPipelinePrepare, StartsWithTheExactAreaImageAndFixedState)
{
    Core::Pipeline* pipeline = NewPipeline();
    ASSERT_NE(pipeline, nullptr);
    pipeline->GetInfo().subpass.depthStencilFormat = VK_FORMAT_D24_UNORM_S8_UINT;
    ASSERT_EQ(pipeline->Init(), EC_SUCCESS);

    // The command area lies in the device's memory: all zero but the blend
    // elements writing every channel and one viewport.
    const uint8_t* area = pipeline->GetCa();
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(m_counter.IsLive(area)) << "the area is device memory, not a host block";
    std::vector<uint8_t> expected(AREA_BYTES, 0);
    for (unsigned i = 0; i < 8; ++i) {
        DescLayout::PutBits(expected.data(), PSO_BIT + BsdWriteMask(i), 4, 0xF);
    }
    DescLayout::PutBits(expected.data(), PSO_BIT + NUM_VP, NUM_VP_WIDTH, 1);
    EXPECT_EQ(std::vector<uint8_t>(area, area + AREA_BYTES), expected);

    // The pre-binning image: one viewport, rendering off, nothing else.
    const auto* preBinning = static_cast<const uint8_t*>(pipeline->GetPreBinningPso());
    ASSERT_NE(preBinning, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(preBinning) % 64, 0u);
    std::vector<uint8_t> image(PSO_BYTES, 0);
    DescLayout::PutBits(image.data(), NUM_VP, NUM_VP_WIDTH, 1);
    DescLayout::PutBits(image.data(), RENDERING_DISABLE, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(preBinning, preBinning + PSO_BYTES), image);

    // The first bind encodes rasterization and multisample state; patches
    // start at three points; no program is attached yet.
    const Core::PipelineInternal::PipelineFixedState* fixed = pipeline->GetFixedState();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dirtyFlags, 0x90u);
    EXPECT_EQ(fixed->patchControlPoints, 3u);
    EXPECT_EQ(fixed->topology, 0);
    EXPECT_EQ(fixed->separateProgram, 0u);
    EXPECT_EQ(fixed->linkStageMask, 0u);
    for (const Core::Program* slot : fixed->stagePrograms) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(pipeline->GetInfo().subpass.depthStencilFormat, 0u);
    ASSERT_NE(pipeline->GetBlend(), nullptr);
    EXPECT_FALSE(pipeline->HasBlendShader());
    EXPECT_EQ(pipeline->GetProgram(), nullptr);
    EXPECT_GT(host.Live(), base) << "the area holds device memory";

    m_host.DeleteObject(pipeline);
}

TEST_F(GlesPipelinePrepare, WithoutDeviceMemoryNothingIsPrepared)
{
    struct Case {
        const char* name;
        bool noDeviceMemoryAllocator;
        ErrorCode want;
    };
    // A fresh fixture's allocator holds no memory yet, so the command area
    // needs the kernel's.
    const Case cases[] = {
        {"the kernel refuses the command area", false, EC_OUT_OF_DEVICE_MEMORY},
        {"no device-memory allocator to bind", true, EC_OUT_OF_HOST_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device.devMemAllocator = c.noDeviceMemoryAllocator ? nullptr : &allocator;
        Core::Pipeline* pipeline = NewPipeline();
        ASSERT_NE(pipeline, nullptr);
        KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
        EXPECT_EQ(pipeline->Init(), c.want);
        KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
        EXPECT_EQ(pipeline->GetCa(), nullptr);
        EXPECT_EQ(pipeline->GetFixedState(), nullptr);
        m_host.DeleteObject(pipeline);
        EXPECT_EQ(m_counter.Live(), m_hostBase);
        EXPECT_EQ(host.Live(), base);
    }
}

TEST_F(GlesPipelinePrepare, AFailingHostRequestFailsInitAndDestructionFreesWhatWasMade)
{
    // Every host request Init() makes (the memory allocator's lists, the
    // pre-binning block, the blend object with its slots and blend-shader
    // holder, the fixed state) fails in turn.
    uint64_t requests = 0;
    {
        Core::Pipeline* probe = NewPipeline();
        ASSERT_NE(probe, nullptr);
        const uint64_t before = m_counter.Allocations();
        ASSERT_EQ(probe->Init(), EC_SUCCESS);
        requests = m_counter.Allocations() - before;
        m_host.DeleteObject(probe);
    }
    ASSERT_GE(requests, 3u) << "pre-binning block, blend object, fixed state at the least";
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE("host request " + std::to_string(n) + " fails");
        Core::Pipeline* pipeline = NewPipeline();
        ASSERT_NE(pipeline, nullptr);
        m_counter.FailOnly(n);
        const ErrorCode result = pipeline->Init();
        m_counter.FailNone();
        // Whichever block it was for (a memory-allocator list the command
        // area needs included), a host request that fails is host memory.
        EXPECT_EQ(result, EC_OUT_OF_HOST_MEMORY);
        m_host.DeleteObject(pipeline);
        EXPECT_EQ(m_counter.Live(), m_hostBase);
        EXPECT_EQ(host.Live(), base);
    }
}

TEST_F(GlesPipelinePrepare, AttachedProgramsAreNotOwnedButTheLinkedOneIs)
{
    Core::Pipeline* pipeline = NewPipeline();
    ASSERT_NE(pipeline, nullptr);
    // Before the preparation there is no fixed state to attach to.
    Core::Program whole(m_host);
    pipeline->UpdateProgram(&whole, Core::SHADER_KIND_WHOLE_PROGRAM);
    EXPECT_EQ(pipeline->GetProgram(), nullptr);
    EXPECT_FALSE(pipeline->IsUpdatedAfterBind());
    ASSERT_EQ(pipeline->Init(), EC_SUCCESS);
    Core::PipelineInternal::PipelineFixedState& fixed = *pipeline->GetFixedState();

    struct Step {
        const char* name;
        Core::Program* program;
        Core::ShaderKind kind;
        uint8_t separate;
        uint32_t linkMask;
        const Core::Program* bound;
    };
    Core::Program vertex(m_host);
    Core::Program fragment(m_host);
    whole.selectedVariant = 2;
    const Step steps[] = {
        {"vertex stage", &vertex, Core::SHADER_KIND_VERTEX, 1, 0x1, nullptr},
        {"fragment stage", &fragment, Core::SHADER_KIND_FRAGMENT, 1, 0x11, nullptr},
        {"whole program", &whole, Core::SHADER_KIND_WHOLE_PROGRAM, 0, 0x11, &whole},
        {"no whole program keeps the bound one", nullptr, Core::SHADER_KIND_WHOLE_PROGRAM, 0, 0x11, &whole},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        fixed.dirtyFlags = 0;
        fixed.variantProgramKey = 0x1234;
        fixed.variantProgramDirty = 1;
        pipeline->UpdateProgram(s.program, s.kind);
        EXPECT_EQ(fixed.separateProgram, s.separate);
        EXPECT_EQ(fixed.linkStageMask, s.linkMask);
        EXPECT_EQ(fixed.dirtyFlags, 0x8u);
        EXPECT_EQ(fixed.variantProgramKey, 0u);
        EXPECT_EQ(fixed.variantProgramDirty, 0u);
        EXPECT_TRUE(pipeline->IsUpdatedAfterBind());
        EXPECT_EQ(pipeline->GetProgram(), s.bound);
    }
    EXPECT_EQ(fixed.stagePrograms[Core::SHADER_KIND_VERTEX], &vertex);
    EXPECT_EQ(fixed.stagePrograms[Core::SHADER_KIND_FRAGMENT], &fragment);
    EXPECT_EQ(pipeline->GetInfo().variant, 2u);

    // The program separate stages link into is the pipeline's own.
    fixed.stagePrograms[Core::LINKED_PROGRAM_SLOT] = m_host.NewObject<Core::Program>(m_host);
    ASSERT_NE(fixed.stagePrograms[Core::LINKED_PROGRAM_SLOT], nullptr);
    m_host.DeleteObject(pipeline);
    // TearDown counts the linked program back; the attached ones live on.
    EXPECT_EQ(whole.selectedVariant, 2u);
}


// A prepared pipeline with a vertex + fragment program attached and the
// states its first bind encodes.
class GlesPipelineFlush : public GlesPipelinePrepare {
protected:
    static constexpr uint32_t VARIANT_WORD = 0xC0FFEE01;
    static constexpr unsigned RSD = PSO_BIT + 1568;

    void SetUp() override
    {
        // The program's own block is the test's, not the pipeline's.
        ASSERT_TRUE(program.VariantPayloads(0).PushBack(VARIANT_WORD));
        GlesPipelinePrepare::SetUp();
        program.info.stageMask = Core::PROGRAM_STAGE_VERTEX | Core::PROGRAM_STAGE_FRAGMENT;
        program.graphicStages.fragment = &fragment;
        pipeline = NewPipeline();
        ASSERT_NE(pipeline, nullptr);
        ASSERT_EQ(pipeline->Init(), EC_SUCCESS);
        pipeline->UpdateProgram(&program, Core::SHADER_KIND_WHOLE_PROGRAM);
        Core::PipelineInternal::PipelineFixedState& fixed = *pipeline->GetFixedState();
        fixed.rasterizationState = &raster;
        fixed.multisampleState = &multisample;
        fixed.depthStencilState = &depthStencil;
        fixed.viewport = &viewport;
        fixed.topology = 3;
    }
    void TearDown() override
    {
        m_host.DeleteObject(pipeline);
        GlesPipelinePrepare::TearDown();
    }

    // The bits the PSO list's SetDesc instructions write.
    std::set<uint32_t> PsoListBits() const
    {
        const Utils::Vector<unsigned int>& list = pipeline->GetPsoPayloads();
        std::set<uint32_t> bits;
        if (list.Size() > 1) {
            for (const auto& i : StateTranslationSupport::Decode(
                     std::vector<uint32_t>(list.Data() + 1, list.Data() + list.Size()))) {
                bits.insert(i.bit);
            }
        }
        return bits;
    }
    // The words FlushPayloads appends.
    std::vector<uint32_t> BindWords()
    {
        Utils::Vector<unsigned int> words(m_host);
        Core::CommandPayloads payloads(words);
        Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&payloads);
        pipeline->FlushPayloads(encoder);
        return std::vector<uint32_t>(words.Data(), words.Data() + words.Size());
    }

    Core::Program program{m_host};
    Core::FragmentShader fragment;
    Core::PipelineRasterizationStateCreateInfo raster;
    Core::PipelineMultisampleStateCreateInfo multisample;
    Core::PipelineDepthStencilStateCreateInfo depthStencil;
    Core::Viewport viewport{0.0f, 0.0f, 64.0f, 64.0f, 0.0f, 1.0f};
    Core::Pipeline* pipeline = nullptr;
};

TEST_F(GlesPipelineFlush, DirtyStatesAreEncodedAgainAndCleanOnesAreNot)
{
    // The first bind: rasterization, multisample and the attached
    // program's variant.
    ASSERT_EQ(pipeline->FlushState(), EC_SUCCESS);
    EXPECT_EQ(pipeline->GetFixedState()->dirtyFlags, 0u);
    EXPECT_FALSE(pipeline->IsUpdatedAfterBind());
    EXPECT_EQ(pipeline->GetDirtyFlag() & Core::CommandAreaDirty::PIPELINE, Core::CommandAreaDirty::PIPELINE);
    EXPECT_EQ(PsoListBits().count(RSD), 1u) << "the rasterization word";
    EXPECT_GT(pipeline->GetPso1Payloads().Size(), 1u) << "the sample-shading copy";

    // Nothing dirty: both lists hold only their empty group, and the
    // pipeline raises nothing for the command buffer.
    pipeline->CleanDirtyFlag(~0u);
    ASSERT_EQ(pipeline->FlushState(), EC_SUCCESS);
    ASSERT_EQ(pipeline->GetPsoPayloads().Size(), 1u);
    EXPECT_EQ(pipeline->GetPsoPayloads()[0], 0u);
    ASSERT_EQ(pipeline->GetPso1Payloads().Size(), 1u);
    EXPECT_EQ(pipeline->GetDirtyFlag(), 0u);

    // Only the viewport changed: its words, and not the rasterization word.
    pipeline->GetFixedState()->dirtyFlags = Core::GLES_DIRTY_VIEWPORT;
    ASSERT_EQ(pipeline->FlushState(), EC_SUCCESS);
    const std::set<uint32_t> bits = PsoListBits();
    EXPECT_FALSE(bits.empty());
    EXPECT_EQ(bits.count(RSD), 0u);
    for (uint32_t bit : bits) {
        EXPECT_LT(bit, PSO_BIT) << "the viewport lives in the dynamic-state words, not the PSO";
    }
    EXPECT_NE(pipeline->GetDirtyFlag(), 0u);
}

TEST_F(GlesPipelineFlush, VariantWordsAreBoundOncePerVariantChange)
{
    const auto count = [](const std::vector<uint32_t>& words) {
        return std::count(words.begin(), words.end(), VARIANT_WORD);
    };
    ASSERT_EQ(pipeline->FlushState(), EC_SUCCESS);
    EXPECT_EQ(count(BindWords()), 1);
    EXPECT_EQ(count(BindWords()), 0) << "taken by the first bind";

    // A draw selects the variant again: the next flush hands it over anew.
    pipeline->UpdateVariant(0);
    EXPECT_EQ(pipeline->GetFixedState()->dirtyFlags, Core::GLES_DIRTY_VARIANT);
    ASSERT_EQ(pipeline->FlushState(), EC_SUCCESS);
    EXPECT_EQ(count(BindWords()), 1);
}

TEST_F(GlesPipelineFlush, AGlesPipelineWithoutProgramIsNotFlushed)
{
    Core::Pipeline* empty = NewPipeline();
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->Init(), EC_SUCCESS);
    EXPECT_EQ(empty->FlushState(), EC_FAILURE);
    EXPECT_EQ(empty->GetFixedState()->dirtyFlags, 0x90u) << "kept for a later bind";
    Utils::Vector<unsigned int> words(m_host);
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&payloads);
    empty->FlushPayloads(encoder);
    EXPECT_TRUE(words.Empty());
    m_host.DeleteObject(empty);
}

TEST(VulkanPipelineFlush, NothingIsFlushedAndBindingAppendsTheMainList)
{
    TestSupport::HostAllocator counter;
    Core::Pipeline pipeline(counter.Allocator());
    for (uint32_t word : {0x11u, 0x22u, 0x33u}) {
        ASSERT_TRUE(pipeline.Payloads().PushBack(word));
    }
    EXPECT_EQ(pipeline.FlushState(), EC_SUCCESS);
    EXPECT_TRUE(pipeline.GetPsoPayloads().Empty());
    EXPECT_EQ(pipeline.GetDirtyFlag(), 0u);
    pipeline.UpdateVariant(2);
    EXPECT_EQ(pipeline.GetInfo().variant, 2u);

    Utils::Vector<unsigned int> words(counter.Allocator());
    Core::CommandPayloads payloads(words);
    Core::PayloadEncoder<1, Core::CommandPayloads> encoder(&payloads);
    pipeline.FlushPayloads(encoder);
    EXPECT_EQ(std::vector<uint32_t>(words.Data(), words.Data() + words.Size()),
              (std::vector<uint32_t>{0x11, 0x22, 0x33}));
}

}  // namespace GlesPipelinePrepareTest
