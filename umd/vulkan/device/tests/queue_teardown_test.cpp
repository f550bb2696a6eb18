// A queue's tear-down drains its work queue before it frees the backup JIT
// memory the work queue writes; a work queue that does not drain in time
// keeps that memory.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/device/tests/emulated_context.h"
#include "umd/base/base_context.h"
#include "umd/base/dev_mem_allocator.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/queue.h"
#include "umd/vulkan/device/tests/device_memory_rig.h"

namespace {

constexpr uint64_t kShortWaitNs = 20000000ULL;
constexpr uint64_t kLongWaitNs = 10000000000ULL;

class QueueTeardownTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpenEmulatedContext(context), 0u);
        ASSERT_EQ(OpenDeviceMemory(context, host, devMem), 0u);
    }
    void TearDown() override
    {
        CloseDeviceMemory(context, devMem);
        KmdModelReset();
    }
    Base::BaseContext context;
    Core::HostMemAllocator host;
    std::optional<Core::DevMemAllocator> devMem;
};

TEST_F(QueueTeardownTest, BackupJitMemoryIsFreedOnlyOnceTheWorkQueueStopped)
{
    enum Stall { NONE, PAUSED, FAULTED };
    struct Case {
        const char* name;
        Stall stall;
        bool kept;
        uint64_t waitNs;
    } cases[] = {
        // Queues that do stop get a long bound, so a loaded machine's slow
        // executor is not taken for one that never drains.
        {"drained", NONE, false, kLongWaitNs},
        {"never drains", PAUSED, true, kShortWaitNs},
        {"faulted queue runs nothing more", FAULTED, false, kLongWaitNs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::QueueInternal queue(&context, reinterpret_cast<uint64_t>(devMem->GetDevMemCtx()), &host, &*devMem,
                                  Core::ApiMode::VULKAN);
        const Core::QueueCreateInfo record = {0, 0, 0, Core::QUEUE_GLOBAL_PRIORITY_MEDIUM, 1.0f};
        ASSERT_EQ(queue.Init(Core::QueueInitInfo{1, &record, 0, false, nullptr}), 0u);
        Core::DeviceMemory* backup = queue.GetBackupJitMem();
        ASSERT_NE(backup, nullptr);
        uint32_t id = 0;
        uint64_t page = 0;
        queue.GetTriQueue()->GetSWCtx(id, page);
        if (c.stall == PAUSED) {
            ASSERT_EQ(KmdModelPauseQueue(id, 1), 1);
        } else if (c.stall == FAULTED) {
            ASSERT_EQ(KmdModelSetQueueFault(id, 1), 1);
        }

        testing::internal::CaptureStderr();
        queue.Destroy(c.waitNs);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(queue.GetTriQueue(), nullptr);
        EXPECT_EQ(queue.GetBackupJitMem(), nullptr);
        EXPECT_EQ(log.find("WaitWqIdle timeout.") != std::string::npos, c.kept) << log;
        EXPECT_EQ(log.find("Backup jit memory kept, the work queue may still use it.") != std::string::npos, c.kept)
            << log;
        queue.Destroy(kShortWaitNs);   // nothing left to do
        if (c.kept) {
            // The queue let go of it without freeing it: ours to free now
            // that the kernel queue is gone (a second free would be caught).
            devMem->Free(*backup);
        }
    }
}

}  // namespace
