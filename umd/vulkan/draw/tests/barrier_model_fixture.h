// The barrier model tests' fixture over any recording fixture (below the
// entry points or through them): the device's first queue with a compute
// pipeline bound, the held compute channel released at the end, and the
// jobs that did work.  The fixture above records the barrier and submits.
#ifndef UMD_VULKAN_DRAW_TESTS_BARRIER_MODEL_FIXTURE_H
#define UMD_VULKAN_DRAW_TESTS_BARRIER_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_model.h"
#include "umd/base/tri_queue.h"
#include "umd/desc/jdh.h"
#include "umd/utils/testsupport/workers.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/device/queue.h"

template <typename Base>
class BarrierModelRecording : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure()) {
            return;
        }
        ::Base::TriQueue* triple = nullptr;
        ASSERT_NO_FATAL_FAILURE(this->OpenFirstQueue(m_queueHandle, triple, m_queueId));
        this->Front().BindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, &this->ComputePipeline());
    }
    void TearDown() override
    {
        if (m_queueHandle != VK_NULL_HANDLE) {
            KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 0);
            EXPECT_EQ(Core::ApiObjectCast<Core::Queue*>(m_queueHandle)->WaitIdle(), EC_SUCCESS);
        }
        Base::TearDown();
    }

    // A barrier of two stage masks alone, as the version-1 command gives
    // them.
    virtual void Barrier(uint64_t src, uint64_t dst) = 0;
    // Ends the buffer and submits it without a fence.
    virtual void Submit() = 0;

    // The jobs that did work, in completion order: compute jobs, cache
    // flushes and FCP jobs; the null jobs closing the lists are left out.
    std::vector<KmdModelJob> WorkDone()
    {
        std::vector<KmdModelJob> jobs(64);
        jobs.resize(KmdModelQueueJobs(m_queueId, jobs.data(), jobs.size()));
        std::vector<KmdModelJob> work;
        for (const KmdModelJob& job : jobs) {
            if (job.type != GPU_JDH_JOB_TYPE_NULL || job.fcpCommand != UINT32_MAX) {
                work.push_back(job);
            }
        }
        return work;
    }
    // Releases the held compute channel and lets the queue run the rest.
    void Release()
    {
        ASSERT_EQ(KmdModelHoldChannel(m_queueId, Gpu::EMIT_CHANNEL_COMPUTE, 0), 1);
        uint32_t read = 0, write = 0;
        ASSERT_TRUE(TestSupport::WaitUntil([&] {
            KmdModelPump();
            return KmdModelQueueIndices(m_queueId, &read, &write) == 1 && read == write;
        }));
        ASSERT_EQ(KmdModelQueueCpFault(m_queueId), 0u);
    }

    VkQueue m_queueHandle = VK_NULL_HANDLE;
    uint32_t m_queueId = 0;
};

#endif
