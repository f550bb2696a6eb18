// Query results as an application reads them: through the system's loader
// with the Khronos validation layer, on the emulated device.  Occlusion
// queries in a render pass with draws and timestamps at the top and bottom
// of the pipe are unavailable before their work runs, available with the
// device's values once it has, and unavailable again after a host reset.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "umd/vulkan/api/tests/pass_pipeline_info.h"
#include "platform/kmd/kmd_model.h"
#include "umd/base/tri_queue.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/shader/compile/spv_binary.h"

namespace {

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

class QueryResultsLoaderTest : public LoaderDevice {
protected:
    QueryResultsLoaderTest() { m_validation = true; }

    void SetUp() override
    {
        LoaderDevice::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(CreateEmptyPass({64, 64}, 1, m_pass));
        ASSERT_NO_FATAL_FAILURE(CreatePipeline());
        const VkQueryPoolCreateInfo occlusion{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                              VK_QUERY_TYPE_OCCLUSION, 4, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateQueryPool)(m_device, &occlusion, nullptr, &m_occlusion), VK_SUCCESS);
        const VkQueryPoolCreateInfo timestamps{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                               VK_QUERY_TYPE_TIMESTAMP, 2, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateQueryPool)(m_device, &timestamps, nullptr, &m_timestamps), VK_SUCCESS);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
        ASSERT_EQ(KREL_LOADER_FN(vkCreateCommandPool)(m_device, &poolInfo, nullptr, &m_commandPool), VK_SUCCESS);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            IdleAndDestroy();
            KREL_LOADER_FN(vkDestroyCommandPool)(m_device, m_commandPool, nullptr);
            KREL_LOADER_FN(vkDestroyQueryPool)(m_device, m_timestamps, nullptr);
            KREL_LOADER_FN(vkDestroyQueryPool)(m_device, m_occlusion, nullptr);
            KREL_LOADER_FN(vkDestroyPipeline)(m_device, m_pipeline, nullptr);
            KREL_LOADER_FN(vkDestroyPipelineLayout)(m_device, m_layout, nullptr);
            for (VkShaderModule module : m_modules) {
                KREL_LOADER_FN(vkDestroyShaderModule)(m_device, module, nullptr);
            }
            KREL_LOADER_FN(vkDestroyFramebuffer)(m_device, m_pass.framebuffer, nullptr);
            KREL_LOADER_FN(vkDestroyRenderPass)(m_device, m_pass.pass, nullptr);
        }
        LoaderDevice::TearDown();
    }

    // A host buffer of `size` bytes the device copies results into, mapped,
    // every byte 0xAB.  Callers wrap it in ASSERT_NO_FATAL_FAILURE and end
    // with DestroyCopyTarget.
    void CopyTarget(VkDeviceSize size, VkBuffer& buffer, VkDeviceMemory& memory, void*& mapped)
    {
        ASSERT_NO_FATAL_FAILURE(BoundHostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, memory));
        mapped = nullptr;
        ASSERT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        memset(mapped, 0xAB, size);
    }

    // Unmaps the copy target and destroys it once the device is idle and
    // the test's other objects are gone.
    void DestroyCopyTarget(VkBuffer buffer, VkDeviceMemory memory)
    {
        KREL_LOADER_FN(vkUnmapMemory)(m_device, memory);
        IdleAndDestroy();
        KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, nullptr);
        KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
    }

    // Every message of the validation layer fails the test.
    void ExpectNoValidationMessages() const
    {
        for (const std::string& message : m_validationMessages) {
            ADD_FAILURE() << message;
        }
    }

    // A vertex stage that places one point and a fragment stage that
    // writes nothing, for the pass without attachments.
    void CreatePipeline()
    {
        const char* const sources[] = {"#version 450\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n",
                                       "#version 450\nvoid main() {}\n"};
        const glslang_stage_t kinds[] = {GLSLANG_STAGE_VERTEX, GLSLANG_STAGE_FRAGMENT};
        Core::HostMemAllocator host;
        for (int i = 0; i < 2; ++i) {
            Core::ShaderGenerator::SpvBinary* spirv = Core::ShaderGenerator::ConvertGlslToSpv(sources[i], kinds[i], host);
            ASSERT_NE(spirv, nullptr);
            m_modules[i] = ShaderModule(spirv->GetCode(), spirv->GetSize(), nullptr);
            host.DeleteObject(spirv);
            ASSERT_NE(m_modules[i], VK_NULL_HANDLE);
        }
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ASSERT_EQ(KREL_LOADER_FN(vkCreatePipelineLayout)(m_device, &layoutInfo, nullptr, &m_layout), VK_SUCCESS);
        PassPipelineInfo pipeline(m_pass.extent);
        pipeline.Stages(m_modules[0], m_modules[1]);
        pipeline.info.layout = m_layout;
        pipeline.info.renderPass = m_pass.pass;
        const VkGraphicsPipelineCreateInfo& info = pipeline.info;
        ASSERT_EQ(KREL_LOADER_FN(vkCreateGraphicsPipelines)(m_device, VK_NULL_HANDLE, 1, &info, nullptr, &m_pipeline),
                  VK_SUCCESS);
    }

    // Resets both pools, writes a timestamp at the top of the pipe, runs
    // the pass (queries 0 and 2 around a draw, 1 and 3 around none) and
    // writes one at the bottom of the pipe.
    void Record(VkCommandBuffer& cb)
    {
        ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_commandPool, cb));
        KREL_LOADER_FN(vkCmdResetQueryPool)(cb, m_occlusion, 0, 4);
        KREL_LOADER_FN(vkCmdResetQueryPool)(cb, m_timestamps, 0, 2);
        KREL_LOADER_FN(vkCmdWriteTimestamp)(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, m_timestamps, 0);
        const VkRenderPassBeginInfo begin = m_pass.Begin();
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
        KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        for (uint32_t query = 0; query < 4; ++query) {
            KREL_LOADER_FN(vkCmdBeginQuery)(cb, m_occlusion, query, 0);
            if (query % 2 == 0) {
                KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
            }
            KREL_LOADER_FN(vkCmdEndQuery)(cb, m_occlusion, query);
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        KREL_LOADER_FN(vkCmdWriteTimestamp)(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, m_timestamps, 1);
        ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    }

    VkResult Results(VkQueryPool pool, uint32_t count, std::vector<uint8_t>& data, VkDeviceSize stride,
                     VkQueryResultFlags flags)
    {
        data.assign(count * stride, 0xAB);
        return KREL_LOADER_FN(vkGetQueryPoolResults)(m_device, pool, 0, count, data.size(), data.data(), stride,
                                                     flags);
    }

    EmptyPass m_pass;
    VkShaderModule m_modules[2] = {};
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
    VkQueryPool m_occlusion = VK_NULL_HANDLE;
    VkQueryPool m_timestamps = VK_NULL_HANDLE;
    VkCommandPool m_commandPool = VK_NULL_HANDLE;
};

template <typename T>
std::vector<T> As(const std::vector<uint8_t>& data)
{
    std::vector<T> out(data.size() / sizeof(T));
    memcpy(out.data(), data.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

TEST_F(QueryResultsLoaderTest, ResultsAreReadyOnceTheirWorkHasRunAndNotAfterAHostReset)
{
    KREL_LOADER_FN(vkResetQueryPool)(m_device, m_occlusion, 0, 4);
    KREL_LOADER_FN(vkResetQueryPool)(m_device, m_timestamps, 0, 2);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Record(cb));
    const VkQueryResultFlags wait64 = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT;
    std::vector<uint8_t> data;

    // Before submission: nothing is available and no value is written.
    EXPECT_EQ(Results(m_occlusion, 4, data, 8, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT), VK_NOT_READY);
    EXPECT_EQ(As<uint32_t>(data), std::vector<uint32_t>({0xABABABABU, 0, 0xABABABABU, 0, 0xABABABABU, 0,
                                                         0xABABABABU, 0}));
    EXPECT_EQ(Results(m_timestamps, 2, data, 8, VK_QUERY_RESULT_64_BIT), VK_NOT_READY);

    const uint64_t before = MonotonicNs();
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
    const uint64_t after = MonotonicNs();

    // The device draws no pixels: every count is 0, and available.
    EXPECT_EQ(Results(m_occlusion, 4, data, 16, wait64 | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT), VK_SUCCESS);
    EXPECT_EQ(As<uint64_t>(data), std::vector<uint64_t>({0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(Results(m_occlusion, 4, data, 8, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT), VK_SUCCESS);
    EXPECT_EQ(As<uint32_t>(data), std::vector<uint32_t>({0, 1, 0, 1, 0, 1, 0, 1}));
    // Both times come from the device's clock while the work ran; it
    // counts ticks of the period the device reports (a tick either way
    // for its rounding).
    EXPECT_EQ(Results(m_timestamps, 2, data, 8, wait64), VK_SUCCESS);
    const std::vector<uint64_t> times = As<uint64_t>(data);
    VkPhysicalDeviceProperties properties{};
    InstanceFn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(m_gpu, &properties);
    const double period = properties.limits.timestampPeriod;
    EXPECT_LE(static_cast<double>(before) / period - 1.0, static_cast<double>(times[0]));
    EXPECT_LE(times[0], times[1]);
    EXPECT_LE(static_cast<double>(times[1]), static_cast<double>(after) / period + 1.0);

    // A host reset makes them unavailable again.
    KREL_LOADER_FN(vkResetQueryPool)(m_device, m_occlusion, 0, 4);
    KREL_LOADER_FN(vkResetQueryPool)(m_device, m_timestamps, 0, 2);
    EXPECT_EQ(Results(m_occlusion, 4, data, 16, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_NOT_READY);
    EXPECT_EQ(As<uint64_t>(data)[1], 0u);
    EXPECT_EQ(Results(m_timestamps, 2, data, 16, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_NOT_READY);
    EXPECT_EQ(As<uint64_t>(data)[1], 0u);
    ExpectNoValidationMessages();
}

// A read with WAIT right after the submission blocks until the queries'
// work has run, without the application waiting for the fence first.
TEST_F(QueryResultsLoaderTest, WaitBlocksUntilTheSubmittedWorkHasRun)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Record(cb));
    const VkFence fence = Fence();
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, fence), VK_SUCCESS);
    std::vector<uint8_t> data;
    const VkQueryResultFlags flags =
        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    EXPECT_EQ(Results(m_timestamps, 2, data, 16, flags), VK_SUCCESS);
    const std::vector<uint64_t> times = As<uint64_t>(data);
    EXPECT_NE(times[0], 0u);
    EXPECT_EQ(times[1], 1u);
    EXPECT_LE(times[0], times[2]);
    EXPECT_EQ(times[3], 1u);
    EXPECT_EQ(Results(m_occlusion, 4, data, 16, flags), VK_SUCCESS);
    EXPECT_EQ(As<uint64_t>(data), std::vector<uint64_t>({0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, kBound), VK_SUCCESS);
    ExpectNoValidationMessages();
}

// A read with WAIT whose work the device lost answers the loss instead of
// waiting for ever.
TEST_F(QueryResultsLoaderTest, WaitAnswersDeviceLostWhenTheWorkIsLost)
{
    uint32_t queueId = 0;
    uint64_t page = 0;
    Core::ApiObjectCast<Core::Queue*>(m_queues[0])->GetTriQueue()->GetSWCtx(queueId, page);
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Record(cb));
    ASSERT_EQ(KmdModelPauseQueue(queueId, 1), 1);
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &submit, Fence()), VK_SUCCESS);
    ASSERT_EQ(KmdModelSetQueueFault(queueId, 1), 1);
    ASSERT_EQ(KmdModelPauseQueue(queueId, 0), 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(Results(m_timestamps, 2, data, 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
              VK_ERROR_DEVICE_LOST);
    // The first wait for idle after a loss answers it and resets the queue.
    VkResult idle = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
    if (idle == VK_ERROR_DEVICE_LOST) {
        idle = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
    }
    EXPECT_EQ(idle, VK_SUCCESS);
    ExpectNoValidationMessages();
}

// The device copies the results the host reads, in either width, with
// their availability, at the stride and offset asked.
TEST_F(QueryResultsLoaderTest, ACopyWritesWhatTheHostReads)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Record(cb));
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    ASSERT_NO_FATAL_FAILURE(CopyTarget(1024, buffer, memory, mapped));

    struct Copy {
        VkQueryPool pool;
        uint32_t count;
        VkDeviceSize offset;
        VkDeviceSize stride;
        VkQueryResultFlags flags;
    };
    const VkQueryResultFlags avail = VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    const Copy copies[] = {
        {m_occlusion, 4, 0, 16, VK_QUERY_RESULT_64_BIT | avail},
        {m_occlusion, 4, 128, 8, avail},
        {m_occlusion, 4, 192, 12, avail},   // not packed: a job per query
        {m_timestamps, 2, 256, 16, VK_QUERY_RESULT_64_BIT | avail},
        {m_timestamps, 2, 320, 4, 0},
    };
    VkCommandBuffer copier = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_commandPool, copier));
    for (const Copy& c : copies) {
        KREL_LOADER_FN(vkCmdCopyQueryPoolResults)(copier, c.pool, 0, c.count, buffer, c.offset, c.stride,
                                                  c.flags | VK_QUERY_RESULT_WAIT_BIT);
    }
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(copier), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(copier, Fence(), kBound), VK_SUCCESS);

    for (const Copy& c : copies) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> read;
        EXPECT_EQ(Results(c.pool, c.count, read, c.stride, c.flags), VK_SUCCESS);
        const size_t width = (c.flags & VK_QUERY_RESULT_64_BIT) != 0 ? 8 : 4;
        const size_t written = width * ((c.flags & avail) != 0 ? 2 : 1);
        for (uint32_t q = 0; q < c.count; ++q) {
            SCOPED_TRACE(q);
            const uint8_t* copied = static_cast<const uint8_t*>(mapped) + c.offset + q * c.stride;
            EXPECT_EQ(std::vector<uint8_t>(copied, copied + written),
                      std::vector<uint8_t>(read.begin() + q * c.stride, read.begin() + q * c.stride + written));
            // Bytes between outputs stay as they were.
            EXPECT_EQ(std::vector<uint8_t>(copied + written, copied + c.stride),
                      std::vector<uint8_t>(c.stride - written, 0xAB));
        }
    }
    DestroyCopyTarget(buffer, memory);
    ExpectNoValidationMessages();
}

// A reset recorded in a later command buffer makes the reset queries
// unavailable again: the host read and a device copy recorded after the
// reset agree that the reset queries have availability 0 and untouched
// values, and a partial read gives them the value the reset left, 0.
TEST_F(QueryResultsLoaderTest, ADeviceResetMakesItsRangeUnavailableToReadsAndCopies)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(Record(cb));
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    ASSERT_NO_FATAL_FAILURE(CopyTarget(256, buffer, memory, mapped));
    const VkQueryResultFlags avail64 = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    VkCommandBuffer reset = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_commandPool, reset));
    KREL_LOADER_FN(vkCmdResetQueryPool)(reset, m_occlusion, 1, 2);
    KREL_LOADER_FN(vkCmdResetQueryPool)(reset, m_timestamps, 1, 1);
    KREL_LOADER_FN(vkCmdCopyQueryPoolResults)(reset, m_occlusion, 0, 4, buffer, 0, 16, avail64);
    KREL_LOADER_FN(vkCmdCopyQueryPoolResults)(reset, m_timestamps, 0, 2, buffer, 64, 16, avail64);
    KREL_LOADER_FN(vkCmdCopyQueryPoolResults)(reset, m_occlusion, 0, 4, buffer, 96, 8,
                                              VK_QUERY_RESULT_WITH_AVAILABILITY_BIT | VK_QUERY_RESULT_PARTIAL_BIT);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(reset), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(reset, Fence(), kBound), VK_SUCCESS);

    const uint64_t untouched = 0xABABABABABABABABULL;
    std::vector<uint8_t> data;
    EXPECT_EQ(Results(m_occlusion, 4, data, 16, avail64), VK_NOT_READY);
    const std::vector<uint64_t> occlusion = {0, 1, untouched, 0, untouched, 0, 0, 1};
    EXPECT_EQ(As<uint64_t>(data), occlusion);
    std::vector<uint64_t> copied(12);
    memcpy(copied.data(), mapped, copied.size() * 8);
    EXPECT_EQ(std::vector<uint64_t>(copied.begin(), copied.begin() + 8), occlusion);
    // The timestamp written first keeps its time; the reset one does not.
    EXPECT_EQ(Results(m_timestamps, 2, data, 16, avail64), VK_NOT_READY);
    const std::vector<uint64_t> times = As<uint64_t>(data);
    EXPECT_NE(times[0], 0u);
    EXPECT_EQ(times[1], 1u);
    EXPECT_EQ(times[2], untouched);
    EXPECT_EQ(times[3], 0u);
    EXPECT_EQ(std::vector<uint64_t>(copied.begin() + 8, copied.begin() + 12), times);
    // Partial results: the reset queries read their zeros, still
    // unavailable; every query had values written.
    EXPECT_EQ(Results(m_occlusion, 4, data, 8, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT | VK_QUERY_RESULT_PARTIAL_BIT),
              VK_SUCCESS);
    EXPECT_EQ(As<uint32_t>(data), std::vector<uint32_t>({0, 1, 0, 0, 0, 0, 0, 1}));
    std::vector<uint32_t> partial(8);
    memcpy(partial.data(), static_cast<const uint8_t*>(mapped) + 96, 32);
    EXPECT_EQ(partial, As<uint32_t>(data));
    // A read of the available queries alone is ready.
    data.assign(16, 0xAB);
    EXPECT_EQ(KREL_LOADER_FN(vkGetQueryPoolResults)(m_device, m_occlusion, 3, 1, data.size(), data.data(), 16,
                                                    avail64),
              VK_SUCCESS);
    EXPECT_EQ(As<uint64_t>(data), std::vector<uint64_t>({0, 1}));
    DestroyCopyTarget(buffer, memory);
    ExpectNoValidationMessages();
}

// Occlusion queries begun and ended outside a pass, one around a pass
// with a draw and one around a pass without: both end available after
// the fence, and a copy recorded right after them in the same command
// buffer reads what the host reads.
TEST_F(QueryResultsLoaderTest, QueriesAroundWholePassesEndAvailableAndCopyInTheSameCommandBuffer)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    ASSERT_NO_FATAL_FAILURE(CopyTarget(64, buffer, memory, mapped));
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_commandPool, cb));
    KREL_LOADER_FN(vkCmdResetQueryPool)(cb, m_occlusion, 0, 4);
    const VkRenderPassBeginInfo begin = m_pass.Begin();
    for (uint32_t query = 0; query < 2; ++query) {
        KREL_LOADER_FN(vkCmdBeginQuery)(cb, m_occlusion, query, 0);
        KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        if (query == 0) {
            KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
            KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
        }
        KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
        KREL_LOADER_FN(vkCmdEndQuery)(cb, m_occlusion, query);
    }
    KREL_LOADER_FN(vkCmdCopyQueryPoolResults)(cb, m_occlusion, 0, 2, buffer, 0, 16,
                                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT |
                                                  VK_QUERY_RESULT_WAIT_BIT);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);

    std::vector<uint8_t> data;
    EXPECT_EQ(Results(m_occlusion, 2, data, 16, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_SUCCESS);
    EXPECT_EQ(As<uint64_t>(data), std::vector<uint64_t>({0, 1, 0, 1}));
    std::vector<uint64_t> copied(4);
    memcpy(copied.data(), mapped, 32);
    EXPECT_EQ(copied, As<uint64_t>(data));
    // The queries not begun stay unavailable.
    data.assign(32, 0xAB);
    EXPECT_EQ(KREL_LOADER_FN(vkGetQueryPoolResults)(m_device, m_occlusion, 2, 2, data.size(), data.data(), 16,
                                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_NOT_READY);
    EXPECT_EQ(As<uint64_t>(data)[1], 0u);
    EXPECT_EQ(As<uint64_t>(data)[3], 0u);
    DestroyCopyTarget(buffer, memory);
    ExpectNoValidationMessages();
}

// A timestamp written inside a pass is finished when the pass ends: after
// the fence it is available with a time of the device's clock no earlier
// than the one written before the pass.
TEST_F(QueryResultsLoaderTest, ATimestampWrittenInsideAPassIsAvailableAfterIt)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(BeginPrimary(m_commandPool, cb));
    KREL_LOADER_FN(vkCmdResetQueryPool)(cb, m_timestamps, 0, 2);
    KREL_LOADER_FN(vkCmdWriteTimestamp)(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, m_timestamps, 0);
    const VkRenderPassBeginInfo begin = m_pass.Begin();
    KREL_LOADER_FN(vkCmdBeginRenderPass)(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    KREL_LOADER_FN(vkCmdBindPipeline)(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline);
    KREL_LOADER_FN(vkCmdDraw)(cb, 3, 1, 0, 0);
    KREL_LOADER_FN(vkCmdWriteTimestamp)(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, m_timestamps, 1);
    KREL_LOADER_FN(vkCmdEndRenderPass)(cb);
    ASSERT_EQ(KREL_LOADER_FN(vkEndCommandBuffer)(cb), VK_SUCCESS);
    std::vector<uint8_t> data;
    const VkQueryResultFlags flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    EXPECT_EQ(Results(m_timestamps, 2, data, 16, flags), VK_NOT_READY);
    ASSERT_EQ(SubmitAndWait(cb, Fence(), kBound), VK_SUCCESS);
    EXPECT_EQ(Results(m_timestamps, 2, data, 16, flags | VK_QUERY_RESULT_WAIT_BIT), VK_SUCCESS);
    const std::vector<uint64_t> times = As<uint64_t>(data);
    EXPECT_NE(times[0], 0u);
    EXPECT_EQ(times[1], 1u);
    EXPECT_LE(times[0], times[2]);
    EXPECT_EQ(times[3], 1u);
    ExpectNoValidationMessages();
}
