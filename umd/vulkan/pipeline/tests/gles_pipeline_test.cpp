// The GLES-flavour preparation of a pipeline on the emulated device: the
// exact command area and pre-binning image it starts with, its fixed state,
// the error of each failing step, and that destruction after any step gives
// back every host block and every device allocation.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/desc/desc_field.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/pipeline/gles_state_flush.h"
#include "umd/vulkan/pipeline/pipeline.h"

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
        return m_host.NewObject<Core::Pipeline>(m_device, m_blendDevice, m_host, nullptr, Core::ApiMode{1});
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
        // A memory-allocator list that cannot grow leaves no command area
        // (1); the blend-shader holder reports its own set-up failing as 3.
        EXPECT_TRUE(result == EC_OUT_OF_DEVICE_MEMORY || result == EC_OUT_OF_HOST_MEMORY || result == EC_FAILURE)
            << result;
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

}  // namespace GlesPipelinePrepareTest
