// A kernel dispatch of more work groups than one compute job holds, recorded
// by a command buffer of the emulated device and run through its queue's
// ring: one job per piece on the compute channel, each with its own copy of
// the resource table carrying its implicit arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/cmdbuf/tests/device_recording_fixture.h"
#include "umd/desc/cjd.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"

namespace {

// Byte offsets into the resource table. Each argument is three 32-bit words, so they cover bytes
// 16 to 27 and 40 to 51, apart from each other and inside the 64-byte table.
constexpr uint32_t GLOBAL_OFFSET_ARG = 16;
constexpr uint32_t GROUP_ID_ARG = 40;
constexpr uint32_t TABLE_BYTES = 64;

// The tests share one order: open the queue, record, End, Submit, check for a command processor
// fault, and only then read back what ran through Jobs.
class DispatchSplitModelTest : public DeviceRecordingTest {
protected:
    void Submit(Base::TriQueue& triple) { SubmitToRing(*Impl().GetCommandListPool(), triple); }

    // The vector is cut to the count the model returns, so its size can be compared directly with
    // an expected number of jobs.
    std::vector<KmdModelJob> Jobs(uint32_t queueId)
    {
        std::vector<KmdModelJob> jobs(64);
        jobs.resize(KmdModelQueueJobs(queueId, jobs.data(), jobs.size()));
        return jobs;
    }
};

// Device addresses of the emulated device are readable as host pointers here; memcpy puts no
// alignment demand on the address.
uint32_t Word(uint64_t address, uint32_t byte)
{
    uint32_t value = 0;
    memcpy(&value, reinterpret_cast<const void*>(address + byte), sizeof(value));
    return value;
}

}  // namespace

TEST_F(DispatchSplitModelTest, AKernelOfSeventyThousandSquaredGroupsRunsAsFourJobs)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    const uint32_t offset[3] = {0, 0, 0};
    // This overload takes sizes in work items: 140000 / 2 gives 70000 groups in x and y. Each axis
    // splits into 65536 + 4464, and 2 x 2 x 1 pieces make the four jobs.
    const uint32_t global[3] = {70000 * 2, 70000 * 2, 1};
    const uint32_t local[3] = {2, 2, 1};
    Front().Dispatch(offset, global, local, Core::ClProfilingParam{});
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    Submit(*triple);
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);

    std::vector<KmdModelJob> compute;
    for (const KmdModelJob& job : Jobs(queueId)) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            compute.push_back(job);
        }
    }
    ASSERT_EQ(compute.size(), 4u);
    // x varies fastest; a base beyond 16 bits is not stored in the job.
    const uint32_t x[4] = {65536, 70000 - 65536, 65536, 70000 - 65536};
    const uint32_t y[4] = {65536, 65536, 70000 - 65536, 70000 - 65536};
    const uint64_t offsets[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(compute[i].channel, 2u);
        EXPECT_EQ(compute[i].index, 10u + i);
        const void* cjd = reinterpret_cast<const void*>(compute[i].address);
        // The dimensions pack each count minus one into adjacent bit fields. The x count lies from
        // xSplit up to ySplit and the y count from ySplit up to zSplit, so 4464 groups read back
        // as 4463 before the + 1.
        const uint64_t dims = DescLayout::Load<DescLayout::Cjd::JobDimensions>(cjd);
        const uint32_t xSplit = DescLayout::Load<DescLayout::Cjd::JobXsplit>(cjd);
        const uint32_t ySplit = DescLayout::Load<DescLayout::Cjd::JobYsplit>(cjd);
        const uint32_t zSplit = DescLayout::Load<DescLayout::Cjd::JobZsplit>(cjd);
        EXPECT_EQ(Core::GetSplitValue(dims, xSplit, ySplit - xSplit) + 1, x[i]);
        EXPECT_EQ(Core::GetSplitValue(dims, ySplit, zSplit - ySplit) + 1, y[i]);
        EXPECT_EQ(DescLayout::Load<DescLayout::Cjd::WorkgroupOffset>(cjd), offsets[i]);
    }
}

TEST_F(DispatchSplitModelTest, EveryLaterJobReadsItsOwnTableWithItsImplicitArguments)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    // These offsets select the words that are replaced in each piece's copy of the table.
    ComputeProgram().compute.MutableInfo(0).globalOffsetArg = GLOBAL_OFFSET_ARG;
    ComputeProgram().compute.MutableInfo(0).groupIdArg = GROUP_ID_ARG;
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());

    // The table the first job's resource build made.
    Core::CommandMemAllocator& memory = *Impl().GetCommandMemAllocator();
    const uint64_t table = memory.AllocSameVa(TABLE_BYTES, 32, Core::DEV_MEM_TYPE_CMD_SAME_VA, nullptr);
    ASSERT_NE(table, 0u);
    // Every byte gets a different value, 0xA0 to 0xDF, so a shifted or incomplete copy shows up in
    // the comparison below.
    for (uint32_t i = 0; i < TABLE_BYTES; ++i) {
        reinterpret_cast<uint8_t*>(table)[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Core::ClDispatchInfo info;
    for (uint32_t d = 0; d < 3; ++d) {
        info.localSize[d] = 4;
        info.lastGroupSize[d] = 4;
    }
    info.globalOffset[0] = 12;
    info.globalOffset[1] = 34;
    info.globalOffset[2] = 56;
    Core::DispatchParam param;
    // 131073 groups split in x alone into 65536 + 65536 + 1, three pieces.
    param.groupCount[0] = 65536 * 2 + 1;
    param.groupCount[1] = 1;
    param.groupCount[2] = 1;
    param.clInfo = &info;
    Core::CjdSpliter spliter(param, m_host);
    ASSERT_NE(spliter.Split(), nullptr);
    ASSERT_EQ(spliter.GetCount(), 3u);
    Core::ResourceInfo resources;
    resources.tableAddress = table;
    resources.tableSize = TABLE_BYTES;
    Core::HostMemAllocator host;
    Utils::Vector<uint64_t> jobs(host);
    // Read before BuildRestCjds, which advances the channel's job index.
    const uint32_t firstIndex = Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE);
    // Only the pieces after the first are built, hence two addresses for three pieces; jobs[i]
    // belongs to piece i + 1.
    ASSERT_EQ(spliter.BuildRestCjds(Impl(), resources, jobs), EC_SUCCESS);
    ASSERT_EQ(jobs.Size(), 2u);
    for (uint64_t i = 0; i < jobs.Size(); ++i) {
        Impl().GetMainEncoder().Emit(Gpu::EMIT_CHANNEL_COMPUTE, jobs[i], false, "dispatch");
    }
    // Two jobs, then the table copies and the argument copies.
    EXPECT_EQ(Impl().JobIndex(Gpu::EMIT_CHANNEL_COMPUTE), firstIndex + 4);
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    Submit(*triple);
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);

    std::vector<KmdModelJob> ran = Jobs(queueId);
    ASSERT_EQ(ran.size(), 4u);
    // The copies precede the jobs that read their results.
    EXPECT_NE(ran[0].fcpCommand, 0xFFFFFFFFu);
    EXPECT_NE(ran[1].fcpCommand, 0xFFFFFFFFu);
    // The copies have the higher indices yet run first, so the order of execution can't be read
    // from the indices.
    EXPECT_EQ(ran[0].index, firstIndex + 2);
    EXPECT_EQ(ran[1].index, firstIndex + 3);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint32_t piece = i + 1;
        EXPECT_EQ(ran[2 + i].address, jobs[i]);
        EXPECT_EQ(ran[2 + i].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
        EXPECT_EQ(ran[2 + i].index, firstIndex + i);
        const void* cjd = reinterpret_cast<const void*>(jobs[i]);
        // The job holds only the low 32 bits of the record's address; the high half is taken from
        // the job's own address, so both must lie in the same 4 GiB range.
        const uint64_t rmu = (jobs[i] & ~0xFFFFFFFFULL) | DescLayout::Load<DescLayout::Cjd::RmuPtr>(cjd);
        // 28 bits of address / 16; the high half is the record's.
        const uint64_t own = (rmu & ~0xFFFFFFFFULL) | static_cast<uint64_t>(Word(rmu, 8) & 0x0FFFFFFFU) << 4;
        // A table shared between pieces could hold only one set of offsets and group ids, so each
        // piece needs its own.
        ASSERT_NE(own, table);
        // The copy of the table, its implicit arguments replaced.
        for (uint32_t b = 0; b < TABLE_BYTES; ++b) {
            const bool global = b >= GLOBAL_OFFSET_ARG && b < GLOBAL_OFFSET_ARG + 12;
            const bool group = b >= GROUP_ID_ARG && b < GROUP_ID_ARG + 12;
            if (!global && !group) {
                ASSERT_EQ(reinterpret_cast<const uint8_t*>(own)[b], 0xA0 + b) << b;
            }
        }
        // The global offset counts work items: with a local size of 4, piece 1 starts at 12 +
        // 262144 = 262156 and piece 2 at 524300. The split is in x only, so y and z keep 34 and
        // 56.
        EXPECT_EQ(Word(own, GLOBAL_OFFSET_ARG), 12u + 4u * 65536u * piece);
        EXPECT_EQ(Word(own, GLOBAL_OFFSET_ARG + 4), 34u);
        EXPECT_EQ(Word(own, GLOBAL_OFFSET_ARG + 8), 56u);
        // The group id base counts groups, not work items: 65536 for piece 1 and 131072 for piece
        // 2.
        EXPECT_EQ(Word(own, GROUP_ID_ARG), 65536u * piece);
        EXPECT_EQ(Word(own, GROUP_ID_ARG + 4), 0u);
        EXPECT_EQ(Word(own, GROUP_ID_ARG + 8), 0u);
    }
    // The source table is left as it was.
    EXPECT_EQ(Word(table, GLOBAL_OFFSET_ARG), 0xB3B2B1B0u);
}

TEST_F(DispatchSplitModelTest, AVulkanDispatchIsOneJobWhateverItsCounts)
{
    VkQueue queue = VK_NULL_HANDLE;
    Base::TriQueue* triple = nullptr;
    uint32_t queueId = 0;
    ASSERT_NO_FATAL_FAILURE(OpenFirstQueue(queue, triple, queueId));
    Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &ComputePipeline());
    // This overload takes group counts directly. 70000 exceeds the 65536 at which the other path
    // splits, yet the dispatch stays whole.
    Front().Dispatch(0, 0, 0, 70000, 70000, 1);
    ASSERT_EQ(Front().End(), EC_SUCCESS);
    Submit(*triple);
    ASSERT_EQ(KmdModelQueueCpFault(queueId), 0u);
    std::vector<KmdModelJob> ran = Jobs(queueId);
    // The list is not filtered by type, so a size of one also rules out any table or argument copy
    // jobs.
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
}
