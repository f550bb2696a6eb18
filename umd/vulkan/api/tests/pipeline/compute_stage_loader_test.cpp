// The compute stage through the system loader with the Khronos validation
// layer on, on the emulated device: a pipeline of local size 8 x 8 x 1 that
// reads a uniform buffer and writes a storage buffer is dispatched directly
// and with a base group; each compute job carries the stage descriptor the
// stage pre-encoded and the dimensions word of its counts, and the device
// followed its stage descriptor, thread storage and resource table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_model.h"
#include "umd/desc/cjd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/tsd.h"
#include "umd/vulkan/api/tests/validated_loader.h"

namespace {

// Twenty seconds in nanoseconds, given by both tests to SubmitAndWait as the limit of the wait.
constexpr uint64_t kFenceNs = 20'000'000'000ULL;

// The expected values below depend on this local size: 8 x 8 x 1 gives 7 | 7 << 3 = 0x3F in the
// low six bits of a dimensions word and as the end invocation id. A change here means working out
// the first test's table again.
const char* const kStorageAndUniform =
    "#version 450\n"
    "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n"
    "layout(set = 0, binding = 0) buffer Out { uint v[]; } outBuffer;\n"
    "layout(set = 0, binding = 1) uniform Params { uint k; } params;\n"
    "void main() { outBuffer.v[gl_LocalInvocationIndex] = params.k; }\n";

// Adds a descriptor set and its uniform buffer to the pipeline objects the base fixture owns. Only
// the test that calls PipelineAndSet fills these members; in the other test they stay null through
// teardown.
class ComputeStageLoaderTest : public ValidatedLoader::Fixture {
protected:
    // A fatal assertion inside a helper returns from that helper alone, so the wrapper is what
    // makes a failed device setup count as a failed SetUp, and googletest then skips the test
    // body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpDevice()); }

    void TearDown() override
    {
        // With no device there is nothing to destroy and no device to look the entry points up
        // for.
        if (m_device != VK_NULL_HANDLE) {
            // Vulkan forbids destroying a buffer or a pool that submitted work still uses. A test
            // that left early through an assertion may have work pending, so the wait comes before
            // the first destroy.
            Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device);
            // Vulkan ignores null handles in destroy and free calls, so these lines also serve a
            // test that created none of the objects. The set needs no call of its own, since it
            // goes with its pool.
            Fn<PFN_vkDestroyDescriptorPool>("vkDestroyDescriptorPool")(m_device, m_descriptorPool, nullptr);
            Fn<PFN_vkDestroyDescriptorSetLayout>("vkDestroyDescriptorSetLayout")(m_device, m_setLayout, nullptr);
            Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(m_device, m_uniform, nullptr);
            Fn<PFN_vkFreeMemory>("vkFreeMemory")(m_device, m_uniformMemory, nullptr);
        }
        // The base teardown runs last because the calls above still need a live m_device.
        Fixture::TearDown();
    }

    // The pipeline over one set of a storage buffer (binding 0) and a
    // uniform buffer (binding 1), the set written with both, and a pool.
    void PipelineAndSet()
    {
        // The SPIR-V binary is allocated from this allocator and is given back to it below, so the
        // allocator has to outlive the binary.
        Core::HostMemAllocator host;
        Core::ShaderGenerator::SpvBinary* binary =
            Core::ShaderGenerator::ConvertGlslToSpv(kStorageAndUniform, GLSLANG_STAGE_COMPUTE, host);
        ASSERT_NE(binary, nullptr);
        const VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                                  binary->GetSize(), binary->GetCode()};
        const VkResult made =
            Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(m_device, &moduleInfo, nullptr, &m_module);
        // The binary is deleted before the result is checked, because a failing ASSERT_EQ would
        // return and leak it. Vulkan does not need the code once vkCreateShaderModule has
        // returned.
        host.DeleteObject(binary);
        ASSERT_EQ(made, VK_SUCCESS);
        const VkDescriptorSetLayoutBinding bindings[] = {
            {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
        const VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                      2, bindings};
        ASSERT_EQ(Fn<PFN_vkCreateDescriptorSetLayout>("vkCreateDescriptorSetLayout")(m_device, &setInfo, nullptr,
                                                                                      &m_setLayout),
                  VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &m_setLayout;
        ASSERT_EQ(Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout")(m_device, &layoutInfo, nullptr, &m_layout),
                  VK_SUCCESS);
        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        // Vulkan requires this flag on a pipeline used by vkCmdDispatchBase with a nonzero base,
        // as the first test does with base (1, 2, 0).
        pipelineInfo.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT;
        pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                              VK_SHADER_STAGE_COMPUTE_BIT, m_module, "main", nullptr};
        pipelineInfo.layout = m_layout;
        ASSERT_EQ(Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(m_device, VK_NULL_HANDLE, 1,
                                                                              &pipelineInfo, nullptr, &m_pipeline),
                  VK_SUCCESS);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(m_device, &poolInfo, nullptr, &m_pool),
                  VK_SUCCESS);

        uint8_t* storage = nullptr;
        uint8_t* uniform = nullptr;
        ASSERT_NO_FATAL_FAILURE(HostVisibleBuffer(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, storage));
        // The storage buffer above lands in the inherited m_buffer, while this overload is told
        // where to put the handles, so that the two buffers do not share members and TearDown here
        // can release the second one.
        ASSERT_NO_FATAL_FAILURE(
            HostVisibleBuffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, m_uniform, m_uniformMemory, uniform));
        // The shader copies params.k from this block, so clearing it gives the dispatches a
        // defined value to read.
        memset(uniform, 0, 256);
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                              {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
        // The pool holds exactly one set with one descriptor of each type, which is all this
        // fixture allocates. A test that wants a second set has to raise both maxSets and the
        // sizes.
        const VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0,
                                                            1, 2, sizes};
        ASSERT_EQ(Fn<PFN_vkCreateDescriptorPool>("vkCreateDescriptorPool")(m_device, &descriptorPoolInfo, nullptr,
                                                                            &m_descriptorPool),
                  VK_SUCCESS);
        const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                                   m_descriptorPool, 1, &m_setLayout};
        ASSERT_EQ(Fn<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets")(m_device, &allocate, &m_set),
                  VK_SUCCESS);
        const VkDescriptorBufferInfo storageInfo{m_buffer, 0, VK_WHOLE_SIZE};
        // Sixteen bytes cover the block's single uint. The range is given outright here, while the
        // storage descriptor takes its whole buffer of 4096 bytes.
        const VkDescriptorBufferInfo uniformInfo{m_uniform, 0, 16};
        const VkWriteDescriptorSet writes[] = {
            {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, m_set, 0, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
             nullptr, &storageInfo, nullptr},
            {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, m_set, 1, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
             nullptr, &uniformInfo, nullptr}};
        // The set is written before a command buffer binds it. Updating it after the bind would
        // invalidate the recording, as the layout has no update-after-bind flag.
        Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets")(m_device, 2, writes, 0, nullptr);
    }

    VkDescriptorSetLayout m_setLayout = VK_NULL_HANDLE;
    VkDescriptorPool m_descriptorPool = VK_NULL_HANDLE;
    VkDescriptorSet m_set = VK_NULL_HANDLE;
    VkBuffer m_uniform = VK_NULL_HANDLE;
    VkDeviceMemory m_uniformMemory = VK_NULL_HANDLE;
};

// The pointers that a compute job is expected to make the device follow. The first test looks each
// of them up in the job's log entry.
const Kmd::CpPointer kFollowedByCompute[] = {Kmd::CP_POINTER_CSD, Kmd::CP_POINTER_TSD, Kmd::CP_POINTER_RMU};

// Returns the address of the first followed record of the given kind. Zero means that the device
// followed none, so callers compare with zero before they turn the result into a pointer.
uint64_t Followed(const KmdModelJob& job, Kmd::CpPointer what)
{
    for (uint32_t k = 0; k < job.followedCount; ++k) {
        if (job.followed[k].what == what) {
            return job.followed[k].address;
        }
    }
    return 0;
}

}  // namespace

// Records two dispatches in one command buffer, then reads the job descriptors back from the
// device's log and compares them field by field with values worked out by hand.
TEST_F(ComputeStageLoaderTest, DispatchesCarryTheStageDescriptorAndTheirDimensions)
{
    ASSERT_NO_FATAL_FAILURE(PipelineAndSet());
    const VkCommandBuffer cb = BegunWithPipeline(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets")(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_layout, 0, 1,
                                                                &m_set, 0, nullptr);
    Fn<PFN_vkCmdDispatch>("vkCmdDispatch")(cb, 100, 10, 1);
    // The base comes before the counts: 4 x 4 x 1 groups starting at (1, 2, 0), so the group ids
    // run from 1 to 4 in x and from 2 to 5 in y.
    Fn<PFN_vkCmdDispatchBase>("vkCmdDispatchBase")(cb, 1, 2, 0, 4, 4, 1);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    // The log is reset just before the submission, so that the jobs read back below belong to this
    // command buffer.
    KmdModelResetLog();
    ASSERT_EQ(SubmitAndWait(cb, kFenceNs), VK_SUCCESS);
    EXPECT_EQ(KmdModelQueueCpFault(QueueId()), 0u);

    std::vector<KmdModelJob> compute;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type == GPU_JDH_JOB_TYPE_COMPUTE) {
            compute.push_back(job);
        }
    }
    // Jobs of other types may be in the log, hence the filter above. This check is fatal because
    // the loop below indexes the two-entry table by job number.
    ASSERT_EQ(compute.size(), 2u);
    // The word packs each size minus one, and a split is the bit where the next field starts. For
    // 100 x 10 x 1 groups, 99 sits at bit 13 and takes seven bits, 9 sits at bit 20 and takes
    // four, so z starts at 24: 0x3F | 99 << 13 | 9 << 20 = 0x9C603F. For 4 x 4 x 1 it is 0x3F | 3
    // << 13 | 3 << 15 = 0x1E03F, with the splits at 15 and 17.
    const struct {
        uint64_t dimensions;
        uint32_t splits[5];
        uint32_t groups[3];
        uint32_t base[3];
    } expected[] = {
        {0x9C603F, {3, 6, 13, 20, 24}, {100, 10, 1}, {0, 0, 0}},
        {0x1E03F, {3, 6, 13, 15, 17}, {4, 4, 1}, {1, 2, 0}},
    };
    using namespace DescLayout;
    uint64_t csdWord = 0;
    for (size_t d = 0; d < compute.size(); ++d) {
        SCOPED_TRACE(d);
        const KmdModelJob& job = compute[d];
        // On the emulated device a logged address can be read directly as a host pointer. The same
        // holds for the stage descriptor and thread storage records below.
        const void* cjd = reinterpret_cast<const void*>(job.address);
        EXPECT_EQ(Load<Cjd::JobDimensions>(cjd), expected[d].dimensions);
        const uint64_t splits[] = {Load<Cjd::WorkgroupYsplit>(cjd), Load<Cjd::WorkgroupZsplit>(cjd),
                                   Load<Cjd::JobXsplit>(cjd), Load<Cjd::JobYsplit>(cjd), Load<Cjd::JobZsplit>(cjd)};
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(splits[i], expected[d].splits[i]) << "split " << i;
        }
        // The base group appears only in these offsets; the dimensions word is built from the
        // counts alone.
        EXPECT_EQ(Load<Cjd::WorkgroupOffsetX>(cjd), expected[d].base[0]);
        EXPECT_EQ(Load<Cjd::WorkgroupOffsetY>(cjd), expected[d].base[1]);
        EXPECT_EQ(Load<Cjd::WorkgroupOffsetZ>(cjd), expected[d].base[2]);
        EXPECT_EQ(Load<Cjd::EndInvocationId>(cjd), 0x3Fu);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(job.groups[i], expected[d].groups[i]);
        }
        // The device read each record the job names, in mapped memory.
        for (Kmd::CpPointer what : kFollowedByCompute) {
            EXPECT_NE(Followed(job, what), 0u) << "record " << what;
        }
        const uint64_t csd = Followed(job, Kmd::CP_POINTER_CSD);
        // Fatal, unlike the check in the loop above, because the address is dereferenced next.
        ASSERT_NE(csd, 0u);
        uint64_t word = 0;
        memcpy(&word, reinterpret_cast<const void*>(csd), sizeof(word));
        // The first job's word becomes the reference for the second, so the comparison below says
        // something only from d = 1 on.
        if (d == 0) {
            csdWord = word;
        }
        // Both jobs run the same stage descriptor.
        EXPECT_EQ(word, csdWord);
    }
    // Only the first eight bytes of the descriptor were kept, so a field loaded from here must lie
    // within its first 64 bits.
    const void* csd = &csdWord;
    EXPECT_EQ(Load<Csd::CsOn>(csd), 1u);
    EXPECT_EQ(Load<Csd::IbPartition>(csd), Csd::IB_PARTITION);
    // No work-group-local storage: nothing is prefetched.
    EXPECT_EQ(Load<Csd::IbCount>(csd), 0u);
    EXPECT_NE(Load<Csd::Pc>(csd), 0u);
    // The shader's code address must be a multiple of 64 bytes. Zero would pass this check as
    // well, which is why it is excluded first.
    EXPECT_EQ(Load<Csd::Pc>(csd) % 64, 0u);
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}

// The thread storage a compute job names starts from the stage's template
// (line usage 1, one local-storage slot, no shared-memory flag for a shader
// without shared memory), not from an empty record.
TEST_F(ComputeStageLoaderTest, JobsCarryTheStagesThreadStorageTemplate)
{
    ASSERT_NO_FATAL_FAILURE(ComputePipelineAndPool("#version 450\n"
                                                   "layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;\n"
                                                   "void main() { }\n"));
    const VkCommandBuffer cb = BegunWithPipeline(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    Fn<PFN_vkCmdDispatch>("vkCmdDispatch")(cb, 2, 1, 1);
    ASSERT_EQ(Fn<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(cb), VK_SUCCESS);
    KmdModelResetLog();
    ASSERT_EQ(SubmitAndWait(cb, kFenceNs), VK_SUCCESS);
    // Counts the compute jobs examined. Without the final check on it, a log with no compute job
    // would skip the loop's checks and let the test pass.
    uint32_t seen = 0;
    for (const KmdModelJob& job : Jobs()) {
        if (job.type != GPU_JDH_JOB_TYPE_COMPUTE) {
            continue;
        }
        ++seen;
        const uint64_t tsd = Followed(job, Kmd::CP_POINTER_TSD);
        ASSERT_NE(tsd, 0u);
        const void* record = reinterpret_cast<const void*>(tsd);
        EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::MaxVtcgtcLineUsage>(record), 1u);
        // The field holds the slot count minus one, so a stored 0 reads as one slot.
        EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::WlsSlots>(record) + 1, 1u);
        EXPECT_EQ(DescLayout::Load<DescLayout::Tsd::MaxSmInLsc>(record), 0u);
    }
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(m_reports.errors, 0) << m_reports.first;
    EXPECT_EQ(m_reports.warnings, 0) << m_reports.first;
}
