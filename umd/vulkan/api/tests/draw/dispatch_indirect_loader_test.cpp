// Indirect dispatches through the system loader with the Khronos validation
// layer on, on the emulated device: the group counts the host writes into a
// buffer reach each compute job through the patch job that runs before it,
// a dispatch of zero groups completes without running, and a patch job
// whose command data is not mapped loses the device.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace {

constexpr uint64_t kIndirectFenceNs = 20'000'000'000ULL;

const char* const kEmptyCompute = "#version 450\nlayout(local_size_x = 8, local_size_y = 4) in;\nvoid main() {}\n";

class IndirectDispatchLoaderTest : public ValidatedLoader::Fixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpDevice()); }

    // A host-visible indirect buffer of 64 bytes holding `counts` at each
    // of `offsets`, mapped through the whole test.
    void IndirectBuffer(const std::vector<std::pair<VkDeviceSize, std::array<uint32_t, 3>>>& counts)
    {
        uint8_t* mapped = nullptr;
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(64, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, mapped));
        memset(mapped, 0xCD, 64);
        for (const auto& [offset, groups] : counts) {
            memcpy(mapped + offset, groups.data(), sizeof(groups));
        }
    }

    // A command buffer binding an empty compute shader of local size
    // 8 x 4 and dispatching from each offset of the indirect buffer.
    VkCommandBuffer Record(const std::vector<VkDeviceSize>& offsets)
    {
        ComputePipelineAndPool(kEmptyCompute);
        if (HasFatalFailure()) {
            return VK_NULL_HANDLE;
        }
        const VkCommandBuffer cb = BegunWithPipeline(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
        for (VkDeviceSize offset : offsets) {
            Fn<PFN_vkCmdDispatchIndirect>("vkCmdDispatchIndirect")(cb, m_buffer, offset);
        }
        EXPECT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
        return cb;
    }

    VkResult SubmitAndWait(VkCommandBuffer cb) { return Fixture::SubmitAndWait(cb, kIndirectFenceNs); }
};

// The compute job a patch job rewrote: where its output landed, less the
// 16 bytes of the job it skips.
uint64_t PatchedJob(const KmdModelJob& patch)
{
    for (uint32_t k = 0; k < patch.followedCount; ++k) {
        if (patch.followed[k].what == Kmd::CP_POINTER_FCP_DESTINATION) {
            return patch.followed[k].address - 16;
        }
    }
    return 0;
}

}  // namespace

TEST_F(IndirectDispatchLoaderTest, EachComputeJobRunsWithTheCountsTheHostWrote)
{
    // The second parameters start in the middle of a 16-byte line.
    ASSERT_NO_FATAL_FAILURE(IndirectBuffer({{0, {3, 5, 7}}, {24, {0, 9, 2}}}));
    VkCommandBuffer cb = Record({0, 24});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(SubmitAndWait(cb), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    const std::vector<KmdModelJob> jobs = Jobs();
    std::vector<size_t> patches;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].fcpProgram == GPU_FCP_TYPE_DISPATCH_INDIRECT) {
            patches.push_back(i);
        }
    }
    ASSERT_EQ(patches.size(), 2u);
    for (size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        const uint64_t compute = PatchedJob(jobs[patches[d]]);
        ASSERT_NE(compute, 0u);
        // The compute job completed after its patch.
        size_t found = jobs.size();
        for (size_t i = patches[d] + 1; i < jobs.size() && found == jobs.size(); ++i) {
            if (jobs[i].address == compute) {
                found = i;
            }
        }
        ASSERT_LT(found, jobs.size());
        const KmdModelJob& job = jobs[found];
        if (d == 0) {
            EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
            EXPECT_EQ(job.groups[0], 3u);
            EXPECT_EQ(job.groups[1], 5u);
            EXPECT_EQ(job.groups[2], 7u);
            EXPECT_NE(job.followedCount, 0u);
        } else {
            // Zero groups: the job completed as a null job, reading nothing.
            EXPECT_EQ(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_NULL));
            EXPECT_EQ(job.followedCount, 0u);
        }
    }
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

TEST_F(IndirectDispatchLoaderTest, APatchJobWhoseEntriesAreUnmappedLosesTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(IndirectBuffer({{0, {1, 1, 1}}}));
    VkCommandBuffer cb = Record({0});
    ASSERT_FALSE(HasFailure());
    struct Hook {
        bool done = false;
    } hook;
    ASSERT_EQ(KmdModelSetJobHook(
                  QueueId(),
                  [](void* user, uint32_t type, uint64_t address) {
                      Hook* h = static_cast<Hook*>(user);
                      uint8_t* job = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
                      if (h->done || type != GPU_JDH_JOB_TYPE_NULL ||
                          DescLayout::Load<DescLayout::Fcp::_Fcp::FcpType>(job) != GPU_FCP_TYPE_DISPATCH_INDIRECT) {
                          return;
                      }
                      // A 32-bit pointer below every allocation of the window.
                      DescLayout::Store<DescLayout::Fcp::_Fcp::CsharpAddr>(job, 0x10U);
                      h->done = true;
                  },
                  &hook),
              1);
    EXPECT_EQ(SubmitAndWait(cb), VK_ERROR_DEVICE_LOST);
    EXPECT_TRUE(hook.done);
    uint32_t pointer = 0;
    EXPECT_EQ(KmdModelQueueLastCpFault(QueueId(), &pointer), static_cast<uint32_t>(Kmd::CP_FAULT_BAD_POINTER));
    EXPECT_EQ(pointer, static_cast<uint32_t>(Kmd::CP_POINTER_FCP_CSHARP));
    // Neither the patch nor the job it patches completed.
    for (const KmdModelJob& job : Jobs()) {
        EXPECT_NE(job.fcpProgram, static_cast<uint32_t>(GPU_FCP_TYPE_DISPATCH_INDIRECT));
        EXPECT_NE(job.type, static_cast<uint32_t>(GPU_JDH_JOB_TYPE_COMPUTE));
    }
}
