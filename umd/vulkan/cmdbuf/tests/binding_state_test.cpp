// What binding leaves in the command buffer's state, recorded on the
// driver's own command buffer: a begin forgets the bound pipeline's draw
// judgement, push constants outside the store are refused without wrap,
// and the thread storage a compute pipeline needs is written once per
// storage word, completed at End or before secondaries run, and sized on
// request.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "umd/desc/tsd.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/vulkan/cmdbuf/tests/recorded_instructions.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/pipeline.h"
#include "umd/vulkan/shader/program.h"

namespace {

using BindingStateTest = DeviceRecordingTest;

}  // namespace

// A begin forgets the draw judgement of the pipeline the last recording
// bound: the draw optimisations start again from the defaults (depth
// compare less or equal, nothing judged) until a pipeline is bound.
TEST_F(BindingStateTest, BeginForgetsTheBoundPipelinesDrawJudgement)
{
    Core::Pipeline& pipeline = GraphicsPipeline();
    pipeline.GetInfo().preJudged.zsOpMode = 2;
    pipeline.GetInfo().preJudged.czDepthCompareOp = 7;
    pipeline.GetInfo().preJudged.colorWriteAttachmentMask = 0xF;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, &pipeline);
    ASSERT_EQ(Impl().GetPreJudgedDrawInfo().czDepthCompareOp, 7u);
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const Core::PreJudgedDrawInfo& judged = Impl().GetPreJudgedDrawInfo();
        EXPECT_EQ(judged.czDepthCompareOp, 3u);
        EXPECT_EQ(judged.zsOpMode, 0u);
        EXPECT_EQ(judged.colorWriteAttachmentMask, 0u);
        ASSERT_EQ(Front().End(), EC_SUCCESS);
    }
}

TEST_F(BindingStateTest, PushConstantsOutsideTheStoreAreRefusedWithoutWrap)
{
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t size;
        ErrorCode error;
        uint32_t clearedFrom;   // 256: nothing cleared
    };
    const Case cases[] = {
        {"whole store", 0, 256, EC_SUCCESS, 256},
        {"last word", 252, 4, EC_SUCCESS, 256},
        {"past the end", 250, 8, EC_RESERVED_4, 250},
        {"offset at the end", 256, 4, EC_RESERVED_4, 256},
        {"offset far out", 0x10000, 4, EC_RESERVED_4, 256},
        {"end wraps 32 bits", 16, 0xFFFFFFF8u, EC_RESERVED_4, 16},
    };
    std::vector<uint8_t> values(256, 0xC3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        Core::CommandBufferInternal& impl = Impl();
        std::vector<uint8_t> filler(256, 0x11);
        impl.PushConstants(0, 256, filler.data());
        impl.PushConstants(c.offset, c.size, values.data());
        EXPECT_EQ(impl.GetErrorState(), c.error);
        const uint8_t* store = impl.GetPushConstants();
        for (uint32_t i = 0; i < 256; ++i) {
            uint8_t expect = 0x11;
            if (c.error == EC_SUCCESS && i >= c.offset && i < c.offset + c.size) {
                expect = 0xC3;
            } else if (i >= c.clearedFrom) {
                expect = 0;
            }
            ASSERT_EQ(store[i], expect) << i;
        }
        EXPECT_TRUE(impl.GetPushConstantDirty());
        EXPECT_NE(impl.GetGraphicsResourceChangeMask() & (1u << 14), 0u);
        EXPECT_EQ(Front().End(), c.error);
    }
}

TEST_F(BindingStateTest, ThreadStorageIsWrittenOncePerStorageWordAndCompletedAtEnd)
{
    Core::CommandBufferInternal& impl = Impl();
    Core::Program& program = ComputeProgram();
    program.variants[0].tsdWord = 0x1234000000ULL;
    program.variants[0].tlsSize = 2;
    program.variants[0].wlsSize = 3;
    size_t before = Recorded().size();
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const std::optional<DescWrite> pointer = LastWrite(WritesSince(impl, before), 5632 + 416);
    ASSERT_TRUE(pointer.has_value());
    const Core::BoundPipelineInfo& record = impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE);
    ASSERT_NE(record.tsd, nullptr);
    EXPECT_EQ(pointer->value, reinterpret_cast<uint64_t>(record.tsd) & 0xFFFFFFFFu);
    const GpuTsd* first = record.tsd;

    // A second program with the same storage word: no new descriptor, but
    // its larger TLS need is kept.
    Core::Program other(m_host);
    other.kind = Core::PIPELINE_KIND_COMPUTE;
    other.variants[0] = program.variants[0];
    other.variants[0].tlsSize = 4;
    other.compute.localSize[0] = 4;
    Core::Pipeline otherPipeline(m_host);
    otherPipeline.SetProgram(&other);
    before = Recorded().size();
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &otherPipeline);
    EXPECT_FALSE(LastWrite(WritesSince(impl, before), 5632 + 416).has_value());
    EXPECT_EQ(record.tsd, first);
    EXPECT_EQ(record.tlsSize, 4u);

    // A program with ray queries gets a fresh descriptor with its extension
    // at every bind.
    other.info.rayQuery = 1;
    other.info.anyHitInfoAddress = 0x0000004000001000ULL;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &otherPipeline);
    ASSERT_NE(record.tsd, first);
    ASSERT_NE(record.tsdExt, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(record.tsdExt), reinterpret_cast<const uint8_t*>(record.tsd) + 24);
    EXPECT_EQ(DescLayout::Load<DescLayout::TsdExt::AnyHitInfoMemAddr>(record.tsdExt), 0x0000004000001000ULL / 64);

    // The first descriptor was completed when it was replaced: with needs
    // below code 7 the device's shared 4 MiB TLS and 32 KiB WLS buffers,
    // which this command buffer allocates nothing for.
    const Core::StorageBufferEntry* tls = impl.GetPreAllocatedTlsBuffer();
    const Core::StorageBufferEntry* wls = impl.GetPreAllocatedWlsBuffer();
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(wls, nullptr);
    ASSERT_NE(tls->address, 0u);
    EXPECT_EQ(tls->sizeCode, 7u);
    EXPECT_EQ(impl.GetTlsBuffer().address, tls->address);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::TlsSize>(first), 7u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::TlsBasePtr>(first), tls->address);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsSizeScale>(first), 7u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsBasePtr>(first), wls->address);

    // A need of code 8 is more than the shared buffer: the command buffer
    // takes 8 MiB of its own, and later descriptors point at it.
    other.variants[0].tlsSize = 8;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &otherPipeline);
    EXPECT_EQ(impl.GetTlsBuffer().sizeCode, 8u);
    EXPECT_NE(impl.GetTlsBuffer().address, tls->address);
    // The storage word itself keeps the program's bits outside the sizes.
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::FirstWord>(first) & ~0x3E0001FULL, 0x1234000000ULL);

    const GpuTsd* last = record.tsd;
    EXPECT_EQ(Front().End(), EC_SUCCESS);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::TlsBasePtr>(last), impl.GetTlsBuffer().address);
}

TEST_F(BindingStateTest, ExecutingSecondariesCompletesTheOpenThreadStorageFirst)
{
    Core::CommandBufferInternal& impl = Impl();
    ComputeProgram().variants[0].tlsSize = 2;
    ComputeProgram().variants[0].wlsSize = 3;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const Core::BoundPipelineInfo& record = impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE);
    const GpuTsd* open = record.tsd;
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(DescLayout::Load<DescLayout::Tsd::TlsBasePtr>(open), 0u);

    Core::CommandBuffer* secondary = nullptr;
    ASSERT_NO_FATAL_FAILURE(AllocateSecondary(*m_pool, secondary));
    ASSERT_EQ(secondary->Begin(Core::CommandBufferBeginInfo{}), EC_SUCCESS);
    ASSERT_EQ(secondary->End(), EC_SUCCESS);
    Front().ExecuteCommands(1, &secondary);

    // The binding state is gone, and the descriptor the primary's earlier
    // work reads points at the storage buffers, which nothing would give it
    // later.
    EXPECT_EQ(record.tsd, nullptr);
    const Core::StorageBufferEntry* tls = impl.GetPreAllocatedTlsBuffer();
    const Core::StorageBufferEntry* wls = impl.GetPreAllocatedWlsBuffer();
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(wls, nullptr);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::TlsSize>(open), 7u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::TlsBasePtr>(open), tls->address);
    EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsBasePtr>(open), wls->address);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(BindingStateTest, LocalStorageOnRequestSizesWorkgroupMemoryByCode)
{
    Core::CommandBufferInternal& impl = Impl();
    uint64_t tls = 7;
    uint64_t wls = 7;
    impl.AllocateLocalStorageMemory(16, tls, wls);   // no compute program: nothing
    EXPECT_EQ(tls, 7u);
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    impl.AllocateLocalStorageMemory(32769, tls, wls);   // past code 15
    EXPECT_EQ(wls, 7u);
    impl.AllocateLocalStorageMemory(1, tls, wls);
    // 1 byte counts as 16: code 4, which the device's shared 32 KiB buffer
    // (code 7) covers.
    EXPECT_EQ(impl.GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).wlsSize, 4u);
    ASSERT_NE(impl.GetPreAllocatedWlsBuffer(), nullptr);
    EXPECT_EQ(impl.GetWlsBuffer().sizeCode, 7u);
    EXPECT_EQ(wls, impl.GetPreAllocatedWlsBuffer()->address);
    EXPECT_NE(wls, 0u);
    EXPECT_EQ(tls, impl.GetTlsBuffer().address);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}
