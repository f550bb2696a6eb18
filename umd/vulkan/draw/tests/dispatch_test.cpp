// Pipeline binding and dispatch recording of a command buffer on the
// emulated device: the compute job's fields, the stores of the compute
// area, the Emit on the compute channel, indirect dispatches and the
// errors End reports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/desc/cjd.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/svd_cfd.h"
#include "umd/mmngr/device_memory.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"

namespace {

constexpr uint32_t CJD = 5632;

using DispatchTest = DeviceRecordingTest;

}  // namespace

TEST_F(DispatchTest, DispatchWritesTheComputeJobStoresTheAreaAndEmitsOnChannelTwo)
{
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const size_t before = Recorded().size();
    Front().Dispatch(0, 0, 0, 100, 50, 1);
    const std::vector<Instruction> all = Recorded();
    const std::vector<Instruction> list(all.begin() + static_cast<long>(before), all.end());
    const std::vector<DescWrite> writes = DescWrites(list);

    // The fields of the compute job at bit 5632, as the compute job layout
    // gives them for 100 x 50 x 1 groups of 8 x 8 x 1.
    EXPECT_EQ(Value(writes, CJD + DescLayout::Jdh::JobIndex::offset), 10u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::JobDimensions::offset), 0x31C603Fu);
    EXPECT_EQ(LastWrite(writes, CJD + DescLayout::Cjd::JobDimensions::offset)->width, 64u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::Splits::offset), 0x069434C3u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::InvocationIds::offset), 0x3407E000u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::WorkgroupOffset::offset), 0u);
    EXPECT_EQ(LastWrite(writes, CJD + DescLayout::Cjd::WorkgroupOffset::offset)->width, 64u);
    EXPECT_FALSE(LastWrite(writes, CJD + DescLayout::Jdh::JobDependencyIndex2::offset).has_value());

    // The first job stores the whole compute area (every sub-area starts
    // dirty) in one block, linking the shader and bindless copies in it.
    std::vector<const Instruction*> stores;
    const Instruction* emit = nullptr;
    size_t barrierAfterStores = 0;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_LDST) {
            stores.push_back(&inst);
        } else if (inst.opCode == OP_BARRIER && !stores.empty() && emit == nullptr) {
            barrierAfterStores = inst.words[0];
        } else if (inst.opCode == OP_EMIT) {
            emit = &inst;
        }
    }
    ASSERT_EQ(stores.size(), 1u);
    const uint64_t block = stores[0]->words[1] | static_cast<uint64_t>(stores[0]->words[2] & 0xFFFFU) << 32;
    EXPECT_EQ(stores[0]->words[2] >> 16, 192u);        // 704 .. 896
    EXPECT_EQ(stores[0]->words[3] & 0xFFFFU, 704u);    // the compute job's TCM byte
    EXPECT_EQ(stores[0]->words[3] >> 16, 0u);          // a store
    EXPECT_EQ(block % 64, 0u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::CsdPtr::offset), (block + 96) & 0xFFFFFFFFu);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::BindlessPtr::offset), (block + 128) & 0xFFFFFFFFu);
    EXPECT_EQ(barrierAfterStores, Core::CQ::BarrierWord(2));
    ASSERT_NE(emit, nullptr);
    EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(emit->words[0]), 2u);
    EXPECT_EQ(EmitAddress(*emit), block);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE), 11u);

    // A second dispatch stores only the job; its resource table starts as a
    // copy of the first's.
    Core::GpuRmu* first = Impl().GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).currentRmu;
    ASSERT_NE(first, nullptr);
    first->bytes[5] = 0xA5;
    Front().Dispatch(1, 2, 3, 4, 5, 6);
    const std::vector<Instruction> again = Recorded();
    const std::vector<Instruction> second(again.begin() + static_cast<long>(all.size()), again.end());
    const std::vector<DescWrite> secondWrites = DescWrites(second);
    EXPECT_EQ(Value(secondWrites, CJD + DescLayout::Jdh::JobIndex::offset), 11u);
    EXPECT_EQ(Value(secondWrites, CJD + DescLayout::Cjd::WorkgroupOffset::offset), 1u | 2u << 16 | 3ULL << 32);
    EXPECT_EQ(CountOp(second, OP_LDST), 1u);
    Core::GpuRmu* next = Impl().GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).currentRmu;
    ASSERT_NE(next, first);
    EXPECT_EQ(memcmp(next, first, sizeof(Core::GpuRmu)), 0);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(DispatchTest, ZeroGroupsRecordNothing)
{
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const size_t before = Recorded().size();
    const uint32_t counts[][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
    for (const auto& c : counts) {
        SCOPED_TRACE(std::to_string(c[0]) + "x" + std::to_string(c[1]) + "x" + std::to_string(c[2]));
        testing::internal::CaptureStderr();
        Front().Dispatch(0, 0, 0, c[0], c[1], c[2]);
        const std::string out = testing::internal::GetCapturedStderr();
        // Valid usage: nothing above INFO reaches the log.
        EXPECT_EQ(out.find("dispatch input group count is less than 1."), std::string::npos) << out;
        EXPECT_EQ(Recorded().size(), before);
    }
    // The same check guards the cluster draw, which records nothing anyway.
    testing::internal::CaptureStderr();
    Front().DrawCluster(0, 1, 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dispatch input group count is less than 1."),
              std::string::npos);
    // Without a bound compute program a dispatch is silently dropped.
    Core::CommandBuffer* other = nullptr;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(*m_pool, other));
    Core::CommandBufferInternal& impl = other->GetImpl();
    const size_t empty = Instructions(*impl.GetCommandListPool()).size();
    other->Dispatch(0, 0, 0, 4, 4, 4);
    EXPECT_EQ(Instructions(*impl.GetCommandListPool()).size(), empty);
    EXPECT_EQ(other->End(), EC_SUCCESS);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(DispatchTest, IndirectDispatchWaitsForThePatchJobNumberedNextAfterIt)
{
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    Front().Dispatch(0, 0, 0, 2, 2, 2);   // takes job index 10
    const size_t before = Recorded().size();
    Core::Buffer args;
    args.address = 0x0000004000123400ULL;
    args.size = 64;
    Front().DispatchIndirect(args, 16);
    const std::vector<Instruction> all = Recorded();
    const std::vector<Instruction> list(all.begin() + static_cast<long>(before), all.end());
    const std::vector<DescWrite> writes = DescWrites(list);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Jdh::JobIndex::offset), 11u);
    EXPECT_EQ(Value(writes, CJD + DescLayout::Jdh::JobDependencyIndex2::offset), 12u);
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE), 13u);
    // The indirect parameters run as one group per dimension until patched.
    EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::JobDimensions::offset), 7u | 7u << 3);

    std::vector<uint64_t> emits;
    uint64_t stored = 0;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            EXPECT_EQ(Core::CQ::GetField<Core::CQ::Cmd::Header::SubChannelType>(inst.words[0]), 2u);
            emits.push_back(EmitAddress(inst));
        } else if (inst.opCode == OP_LDST) {
            stored = inst.words[1] | static_cast<uint64_t>(inst.words[2] & 0xFFFFU) << 32;
        }
    }
    // The patch job first, then the compute job it patches.
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[1], stored);
    const GpuJdh* patch = reinterpret_cast<const GpuJdh*>(emits[0]);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobIndex>(patch), 12u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobDependencyIndex1>(patch), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(patch), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::SuppressPrefetch>(patch), 1u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobBarrier>(patch), 0u);
    EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::_Fcp::FcpType>(patch), static_cast<uint64_t>(GPU_FCP_TYPE_DISPATCH_INDIRECT));
    EXPECT_EQ(DescLayout::Load<DescLayout::Fcp::_Fcp::FcpCmdEnable>(patch), 1u);
    // Its output lands on the stored job's dimension words.
    const uint64_t command = DescLayout::Load<DescLayout::Fcp::_Fcp::FcpCmdAddr>(patch) | (stored & ~0xFFFFFFFFULL);
    const uint64_t output = DescLayout::Load<DescLayout::FcpCmd::OutputCmdAddr>(reinterpret_cast<const void*>(command)) |
                            (stored & ~0xFFFFFFFFULL);
    EXPECT_EQ(DescLayout::Load<DescLayout::FcpOutCmd::DmaOutAddr>(reinterpret_cast<const void*>(output)),
              (stored + 16) / 16);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(DispatchTest, BindingTheSamePipelineTwiceAppendsItsWordsOnce)
{
    Core::Pipeline& pipeline = ComputePipeline();
    const auto words = Core::CQ::SetDescWords(CJD + DescLayout::Cjd::CsdPtr::offset, 32, 0x12345640U);
    ASSERT_TRUE(pipeline.Payloads().PushBack(Core::CQ::GetSetDescHeader(1)));
    for (uint32_t w : words) {
        ASSERT_TRUE(pipeline.Payloads().PushBack(w));
    }
    OpenFirstList();
    const size_t before = Recorded().size();
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &pipeline);
    const std::vector<Instruction> once = Recorded();
    ASSERT_GT(once.size(), before);
    EXPECT_EQ(once[before].words, (std::vector<uint32_t>{Core::CQ::GetSetDescHeader(1), words[0], words[1], words[2]}));
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &pipeline);
    EXPECT_EQ(Recorded().size(), once.size());
    EXPECT_EQ(Impl().GetPipelineInfo(Core::PIPELINE_KIND_COMPUTE).changeCount, 1u);

    // Another pipeline object of the same program and variant is skipped
    // too, though it becomes the bound pipeline.
    Core::Pipeline twin(m_host);
    twin.SetProgram(&ComputeProgram());
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &twin);
    EXPECT_EQ(Recorded().size(), once.size());
    EXPECT_EQ(Impl().GetPipeline(Core::PIPELINE_KIND_COMPUTE), &twin);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

// The job dimensions word holds the group counts' bits from bit 13 on:
// x and y counts needing more than 48 bits between them would push the z
// field past bit 61, and the dispatch fails with 3 and one line.
TEST_F(DispatchTest, GroupCountsBeyondTheDimensionBitsFailTheDispatchWithThree)
{
    struct Case {
        uint32_t x;
        uint32_t y;
        bool fits;
    };
    const Case cases[] = {
        {1U << 24, 1U << 24, true},
        {1U << 25, 1U << 24, false},
        {(1U << 24) + 1, 1U << 24, false},
    };
    const std::string line = "Job deminsion exceeds maximum dimension bits which is 61.";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y));
        ASSERT_EQ(Begin(), EC_SUCCESS);
        Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
        testing::internal::CaptureStderr();
        Front().Dispatch(0, 0, 0, c.x, c.y, 1);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find(line) != std::string::npos, !c.fits) << out;
        EXPECT_EQ(Front().End(), c.fits ? EC_SUCCESS : EC_FAILURE);
    }
}

TEST_F(DispatchTest, BadBindPointsAndMismatchedKindsEndWithTheConvertedError)
{
    struct Case {
        VkPipelineBindPoint bindPoint;
        bool logs;
    };
    const Case cases[] = {
        {static_cast<VkPipelineBindPoint>(7), true},
        {VK_PIPELINE_BIND_POINT_GRAPHICS, false},   // a compute pipeline at the graphics point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bindPoint);
        ASSERT_EQ(Begin(), EC_SUCCESS);
        const size_t before = Recorded().size();
        testing::internal::CaptureStderr();
        Front().BindPipeline(c.bindPoint, &ComputePipeline());
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Get invalid pipeline bind point when called BindPipeline.") != std::string::npos, c.logs)
            << out;
        EXPECT_EQ(Recorded().size(), before);
        EXPECT_EQ(Impl().GetPipeline(Core::PIPELINE_KIND_GRAPHICS), nullptr);
        // Later commands record nothing; End reports the first error.
        Front().Dispatch(0, 0, 0, 1, 1, 1);
        EXPECT_EQ(Recorded().size(), before);
        EXPECT_EQ(Front().End(), EC_FAILURE);
    }
    // The subpass-shading bind point binds its own kind.
    ASSERT_EQ(Begin(), EC_SUCCESS);
    Core::Program shading(m_host);
    shading.kind = Core::PIPELINE_KIND_SUBPASS_SHADING;
    Core::Pipeline pipeline(m_host);
    pipeline.SetProgram(&shading);
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_SUBPASS_SHADING_QORVIX, &pipeline);
    EXPECT_EQ(Impl().GetPipeline(Core::PIPELINE_KIND_SUBPASS_SHADING), &pipeline);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(DispatchTest, ComputeApiDispatchRoundsGroupsUp)
{
    struct Case {
        uint32_t global;
        uint32_t local;
        uint32_t groups;
    };
    const Case cases[] = {{100, 32, 4}, {96, 32, 3}, {1, 1, 1}};
    Impl().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.global);
        const size_t before = Recorded().size();
        const uint32_t offset[3] = {0, 0, 0};
        const uint32_t global[3] = {c.global, 1, 1};
        const uint32_t local[3] = {c.local, 1, 1};
        Front().Dispatch(offset, global, local, Core::ClProfilingParam{});
        const std::vector<Instruction> all = Recorded();
        const std::vector<DescWrite> writes =
            DescWrites(std::vector<Instruction>(all.begin() + static_cast<long>(before), all.end()));
        const uint32_t ysplit = Utils::Pow2U32CeilLog2(c.local);
        const uint64_t expect = (c.local - 1) | static_cast<uint64_t>(c.groups - 1) << 13;
        EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::JobDimensions::offset), expect);
        EXPECT_EQ(Value(writes, CJD + DescLayout::Cjd::Splits::offset) & 0x1Fu, ysplit);
    }
    EXPECT_EQ(Front().End(), EC_SUCCESS);
}

TEST_F(DispatchTest, ProfiledComputeApiDispatchIsBracketedByTimestampJobs)
{
    Impl().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const uint32_t offset[3] = {0, 0, 0};
    const uint32_t size[3] = {64, 1, 1};
    const uint32_t local[3] = {8, 1, 1};
    // Without both time pointers nothing is profiled.
    uint64_t start = 0;
    uint64_t end = 0;
    Front().Dispatch(offset, size, local, Core::ClProfilingParam{true, &start, nullptr});
    EXPECT_FALSE(Impl().NeedClProfiling());

    const size_t before = Recorded().size();
    Front().Dispatch(offset, size, local, Core::ClProfilingParam{true, &start, &end});
    ASSERT_TRUE(Impl().NeedClProfiling());
    const Core::ClProfilingInfo info = Impl().GetProfilingInfo();
    EXPECT_EQ(info.startTime, &start);
    EXPECT_EQ(info.endTime, &end);
    ASSERT_NE(info.counters, nullptr);
    const uint64_t counter = info.counters->GetGpuAddr();
    const std::vector<Instruction> all = Recorded();
    std::vector<uint64_t> emits;
    for (size_t i = before; i < all.size(); ++i) {
        if (all[i].opCode == OP_EMIT) {
            emits.push_back(EmitAddress(all[i]));
        }
    }
    // Set-value job, compute job, set-value job, all on the compute channel.
    ASSERT_EQ(emits.size(), 3u);
    for (size_t k : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(k);
        const void* svd = reinterpret_cast<const void*>(emits[k]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobType>(svd), static_cast<uint64_t>(GPU_JDH_JOB_TYPE_SET_VALUE));
        EXPECT_EQ(DescLayout::Load<DescLayout::Jdh::JobBarrier>(svd), 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Svd::ValueDescriptor>(svd), static_cast<uint64_t>(GPU_SVD_VALUE_TIMESTAMP));
        EXPECT_EQ(DescLayout::Load<DescLayout::Svd::WritePointer>(svd), counter + (k == 0 ? 0 : 8));
    }
    // Every later dispatch is bracketed the same way until the reset,
    // which gives the counter memory back.
    const size_t again = Recorded().size();
    Front().Dispatch(0, 0, 0, 1, 1, 1);
    const std::vector<Instruction> later = Recorded();
    EXPECT_EQ(CountOp(std::vector<Instruction>(later.begin() + static_cast<long>(again), later.end()), OP_EMIT), 3u);
    EXPECT_EQ(Front().End(), EC_SUCCESS);
    Front().Reset(0);
    EXPECT_FALSE(Impl().NeedClProfiling());
}

// A protected command buffer keeps protected work off the device's shared
// unprotected storage, patches an indirect dispatch on the protected
// geometry channel, and makes the compute job wait for that patch.
TEST_F(DispatchTest, ProtectedIndirectDispatchPatchesOnChannelTenAndSyncsCompute)
{
    std::unique_ptr<Core::CommandPool> pool;
    ASSERT_NO_FATAL_FAILURE(NewPool(VK_COMMAND_POOL_CREATE_PROTECTED_BIT, pool));
    Core::CommandBuffer* cb = nullptr;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(*pool, cb));
    Core::CommandBufferInternal& impl = cb->GetImpl();
    ASSERT_TRUE(impl.IsProtected());

    ComputeProgram().variants[0].tlsSize = 2;
    ComputeProgram().variants[0].wlsSize = 3;
    cb->BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    Core::Buffer args;
    args.address = 0x0000004000123400ULL;
    args.size = 64;
    cb->DispatchIndirect(args, 0);
    // Storage of its own from protected memory, never the device's shared
    // buffers (whether the device can give protected memory decides what
    // End reports, so it is not asserted here).
    (void)cb->End();
    const Core::StorageBufferEntry* tls = impl.GetPreAllocatedTlsBuffer();
    const Core::StorageBufferEntry* wls = impl.GetPreAllocatedWlsBuffer();
    ASSERT_NE(tls, nullptr);
    ASSERT_NE(wls, nullptr);
    EXPECT_NE(impl.GetTlsBuffer().address, tls->address);
    EXPECT_NE(impl.GetWlsBuffer().address, wls->address);

    // The patch job's Emit names channel 10; the compute job's, channel 2.
    const std::vector<Instruction> list = Instructions(*impl.GetCommandListPool());
    std::vector<const Instruction*> emits;
    for (const Instruction& inst : list) {
        if (inst.opCode == OP_EMIT) {
            emits.push_back(&inst);
        }
    }
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[0]->words[0], Core::CQ::EmitWords(Gpu::EMIT_CHANNEL_GEOMETRY_COMPUTE, 0, false)[0]);
    EXPECT_EQ(emits[1]->words[0], Core::CQ::EmitWords(Gpu::EMIT_CHANNEL_COMPUTE, 0, false)[0]);

    // A compute-to-compute stage sync follows the patch.
    std::vector<Core::SyncParam> syncs;
    for (auto it = impl.GetCommandListPool()->Begin(); it != impl.GetCommandListPool()->End(); ++it) {
        if ((*it).GetType() == Core::CommandListBase::TYPE_SYNC) {
            syncs.push_back(*(*it).GetImpl<Core::SyncCommandListImpl>()->GetSyncParam());
        }
    }
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].srcMask, 0x4u);
    EXPECT_EQ(syncs[0].dstMask, 0x4u);
    pool.reset();
}
