// Fences, semaphores and queue submission as an application sees them:
// through the Vulkan loader, on the emulated GPU.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/renderpass/tests/colour_pass_info.h"
#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/thread_names.h"
#include "umd/vulkan/common/dispatchable.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/api/tests/test_allocator.h"

namespace {

// A sparse bind that waits for the host's value 1 of `gate` and binds the
// buffer and image ranges given; it points into itself, so it stays where
// it is made.
struct GatedBind {
    GatedBind(VkSemaphore gate, const VkSparseBufferMemoryBindInfo* buffer, const VkSparseImageMemoryBindInfo* image)
        : wait(gate)
    {
        values = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &waitValue, 0, nullptr};
        info = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO,
                &values,
                1,
                &wait,
                buffer != nullptr ? 1U : 0U,
                buffer,
                0,
                nullptr,
                image != nullptr ? 1U : 0U,
                image,
                0,
                nullptr};
    }
    GatedBind(const GatedBind&) = delete;
    GatedBind& operator=(const GatedBind&) = delete;

    const uint64_t waitValue = 1;
    VkSemaphore wait;
    VkTimelineSemaphoreSubmitInfo values{};
    VkBindSparseInfo info{};
};

class SyncEntryTest : public LoaderDevice {
protected:
    // The host's signal of value 1 that the gated work waits for.
    VkResult OpenGate(VkSemaphore gate)
    {
        const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
        return KREL_LOADER_FN(vkSignalSemaphore)(m_device, &signal);
    }

    // A buffer of sparse binding, its pages bound by the test; the caller
    // destroys it.
    VkBuffer SparseBuffer(VkDeviceSize size, VkBufferUsageFlags usage)
    {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT;
        info.size = size;
        info.usage = usage;
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateBuffer)(m_device, &info, nullptr, &buffer), VK_SUCCESS);
        return buffer;
    }

    // A sampled RGBA8 2D image of sparse residency; the caller destroys it.
    VkImage SparseImage(VkExtent2D extent)
    {
        VkImageCreateInfo info = ImageInfo2D(VK_FORMAT_R8G8B8A8_UNORM, extent, VK_IMAGE_USAGE_SAMPLED_BIT);
        info.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateImage)(m_device, &info, nullptr, &image), VK_SUCCESS);
        return image;
    }

    VkResult Status(VkFence fence) { return KREL_LOADER_FN(vkGetFenceStatus)(m_device, fence); }
    VkResult WaitFence(VkFence fence, uint64_t timeout = kBound)
    {
        return KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fence, VK_TRUE, timeout);
    }
    uint64_t Counter(VkSemaphore semaphore)
    {
        uint64_t value = ~0ull;
        EXPECT_EQ(KREL_LOADER_FN(vkGetSemaphoreCounterValue)(m_device, semaphore, &value), VK_SUCCESS);
        return value;
    }
    VkResult WaitCounter(VkSemaphore semaphore, uint64_t value, uint64_t timeout = kBound)
    {
        VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore, &value};
        return KREL_LOADER_FN(vkWaitSemaphores)(m_device, &info, timeout);
    }

    // A fence and a binary semaphore made to export their payloads as sync
    // files (with no callbacks of the application's), kept for
    // IdleAndDestroy.
    VkFence SyncFileFence()
    {
        VkExportFenceCreateInfo exported{VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                         VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, &exported, 0};
        VkFence fence = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &info, nullptr, &fence), VK_SUCCESS);
        m_fences.push_back(fence);
        return fence;
    }
    VkSemaphore SyncFileSemaphore()
    {
        VkExportSemaphoreCreateInfo exported{VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                                             VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &exported, 0};
        VkSemaphore semaphore = VK_NULL_HANDLE;
        EXPECT_EQ(KREL_LOADER_FN(vkCreateSemaphore)(m_device, &info, nullptr, &semaphore), VK_SUCCESS);
        m_semaphores.push_back(semaphore);
        return semaphore;
    }

    // count submissions on queue 0 that wait for the host's value 1 of
    // gate, which the test gives only once they are all submitted, so that
    // the queue keeps them.  Submission i signals progress with i (when there
    // is one); the last one also signals lastBinary and lastFence (when
    // given).  Stops at the first refused submission.
    ::testing::AssertionResult SubmitBehindGate(VkSemaphore gate, uint64_t count, VkSemaphore progress,
                                                VkSemaphore lastBinary = VK_NULL_HANDLE,
                                                VkFence lastFence = VK_NULL_HANDLE)
    {
        auto submit = KREL_LOADER_FN(vkQueueSubmit);
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        const uint64_t waitValue = 1;
        for (uint64_t i = 1; i <= count; ++i) {
            const bool last = i == count;
            VkSemaphore signals[2] = {};
            uint64_t signalValues[2] = {};
            uint32_t signalCount = 0;
            if (progress != VK_NULL_HANDLE) {
                signals[signalCount] = progress;
                signalValues[signalCount++] = i;
            }
            if (last && lastBinary != VK_NULL_HANDLE) {
                signals[signalCount++] = lastBinary;
            }
            // Values only where a timeline semaphore is signalled.
            const uint32_t valueCount = progress != VK_NULL_HANDLE ? signalCount : 0;
            VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1,
                                                 &waitValue, valueCount, valueCount != 0 ? signalValues : nullptr};
            VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 1, &gate, &stage, 0, nullptr, signalCount,
                               signals};
            const VkResult result = submit(m_queues[0], 1, &batch, last ? lastFence : VK_NULL_HANDLE);
            if (result != VK_SUCCESS) {
                return ::testing::AssertionFailure() << "submission " << i << " returned " << result;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Binds on a thread of its own, so that a bind that waits for the host
    // signal of gate (to 1) ends with that signal rather than hanging the
    // test: holds when the bind returned VK_SUCCESS within 10 s without
    // it.  The gate is signalled here only when it did not return.
    ::testing::AssertionResult BindsBeforeTheGate(const VkBindSparseInfo& info, VkFence fence, VkSemaphore gate)
    {
        auto bindSparse = KREL_LOADER_FN(vkQueueBindSparse);
        std::mutex resultMutex;
        std::condition_variable resultSet;
        VkResult bindResult = VK_INCOMPLETE;
        std::thread binder([&] {
            const VkResult returned = bindSparse(m_queues[0], 1, &info, fence);
            std::lock_guard<std::mutex> guard(resultMutex);
            bindResult = returned;
            resultSet.notify_all();
        });
        bool returned = false;
        {
            std::unique_lock<std::mutex> guard(resultMutex);
            returned =
                resultSet.wait_for(guard, std::chrono::seconds(10), [&] { return bindResult != VK_INCOMPLETE; });
        }
        if (!returned) {
            EXPECT_EQ(OpenGate(gate), VK_SUCCESS);
        }
        binder.join();
        if (!returned) {
            return ::testing::AssertionFailure() << "the bind did not return before the host signal";
        }
        if (bindResult != VK_SUCCESS) {
            return ::testing::AssertionFailure() << "the bind returned " << bindResult;
        }
        return ::testing::AssertionSuccess();
    }

    // Host-visible memory of `size` bytes, mapped; the caller frees it.
    // Null after a failure (the test has failed then).
    uint8_t* MappedMemory(VkDeviceSize size, VkDeviceMemory& memory)
    {
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, 0};
        memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        EXPECT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
        if (memory == VK_NULL_HANDLE) {
            return nullptr;
        }
        EXPECT_EQ(KREL_LOADER_FN(vkMapMemory)(m_device, memory, 0, size, 0, &mapped), VK_SUCCESS);
        return static_cast<uint8_t*>(mapped);
    }

    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            IdleAndDestroy();
        }
        LoaderDevice::TearDown();
    }
};

TEST_F(SyncEntryTest, FenceResultCodes)
{
    VkFence unsignalled = Fence();
    VkFence signalled = Fence(true);
    auto resetFences = KREL_LOADER_FN(vkResetFences);
    auto waitForFences = KREL_LOADER_FN(vkWaitForFences);

    EXPECT_EQ(resetFences(m_device, 0, &unsignalled), VK_ERROR_OUT_OF_DEVICE_MEMORY);

    const VkFence pair[2] = {unsignalled, signalled};
    EXPECT_EQ(waitForFences(m_device, 2, pair, VK_FALSE, 0), VK_SUCCESS);
    EXPECT_EQ(waitForFences(m_device, 2, pair, VK_TRUE, 0), VK_TIMEOUT);
    EXPECT_EQ(waitForFences(m_device, 1, &unsignalled, VK_FALSE, 0), VK_TIMEOUT);
    EXPECT_EQ(waitForFences(m_device, 1, &signalled, VK_TRUE, 0), VK_SUCCESS);
    // A wait with time that nothing will signal runs out of it.
    EXPECT_EQ(waitForFences(m_device, 2, pair, VK_TRUE, 1000 * 1000), VK_TIMEOUT);
    EXPECT_EQ(waitForFences(m_device, 2, pair, VK_FALSE, kBound), VK_SUCCESS);

    // A null handle stops the resets there; the fences before it are reset.
    const VkFence withNull[2] = {signalled, VK_NULL_HANDLE};
    EXPECT_EQ(resetFences(m_device, 2, withNull), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(Status(signalled), VK_NOT_READY);

    VkImportFenceFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, unsignalled,
                                  VK_FENCE_IMPORT_TEMPORARY_BIT,
                                  VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT, -1};
    EXPECT_EQ(KREL_LOADER_FN(vkImportFenceFdKHR)(m_device, &import), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(Status(unsignalled), VK_NOT_READY);
    // A sync file of -1 has signalled already.
    import.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
    EXPECT_EQ(KREL_LOADER_FN(vkImportFenceFdKHR)(m_device, &import), VK_SUCCESS);
    EXPECT_EQ(Status(unsignalled), VK_SUCCESS);

    // Callbacks missing their free function are refused, not replaced.
    VkAllocationCallbacks partial{};
    partial.pfnAllocation = [](void*, size_t, size_t, VkSystemAllocationScope) -> void* { return nullptr; };
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence refused = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &info, &partial, &refused), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(refused, VK_NULL_HANDLE);
}

// Fences and semaphores alike: a descriptor that is not a sync file is the
// application's wrong handle, never a host shortage.
TEST_F(SyncEntryTest, FenceAndSemaphoreImportsRefuseWhatIsNotASyncFile)
{
    VkFence fence = Fence();
    VkSemaphore semaphore = Semaphore();
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int file = memfd_create("not-a-sync-file", MFD_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, 4096), 0);
    // Far above the descriptors the import itself may open.
    const int closed = fcntl(file, F_DUPFD_CLOEXEC, 900);
    ASSERT_GE(closed, 900);
    close(closed);
    struct Case {
        const char* what;
        int fd;
    } cases[] = {{"/dev/null", null}, {"a memfd", file}, {"a pipe", pipeFds[0]}, {"a closed descriptor", closed},
                 {"descriptor 0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VkImportFenceFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, fence,
                                      VK_FENCE_IMPORT_TEMPORARY_BIT, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, c.fd};
        EXPECT_EQ(KREL_LOADER_FN(vkImportFenceFdKHR)(m_device, &import), VK_ERROR_INVALID_EXTERNAL_HANDLE);
        EXPECT_EQ(Status(fence), VK_NOT_READY) << "a refused import leaves no payload";
        const VkImportSemaphoreFdInfoKHR semaphoreImport{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr,
                                                         semaphore, VK_SEMAPHORE_IMPORT_TEMPORARY_BIT,
                                                         VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, c.fd};
        EXPECT_EQ(KREL_LOADER_FN(vkImportSemaphoreFdKHR)(m_device, &semaphoreImport),
                  VK_ERROR_INVALID_EXTERNAL_HANDLE);
    }
    for (int fd : {null, file, pipeFds[0]}) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a refused descriptor stays the application's";
        close(fd);
    }
    close(pipeFds[1]);
}

// With nothing queued to signal it, a fence still costs the wait its whole
// time-out; only the lower bound is checked.
TEST_F(SyncEntryTest, WaitForAnUnsubmittedFenceLastsItsTimeOut)
{
    constexpr uint64_t kTimeoutNs = 50ull * 1000 * 1000;
    VkFence never = Fence();
    VkFence done = Fence(true);
    const VkFence pair[2] = {done, never};
    struct Case {
        const char* what;
        uint32_t count;
        const VkFence* fences;
        VkBool32 waitAll;
    } cases[] = {{"one fence, all", 1, &never, VK_TRUE},
                 {"one fence, any", 1, &never, VK_FALSE},
                 {"after a signalled one, all", 2, pair, VK_TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, c.count, c.fences, c.waitAll, kTimeoutNs), VK_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(kTimeoutNs));
    }
}

// True once the thread sleeps in ppoll: what a fence wait blocks in.
bool SyncEntryThreadInPoll(pid_t tid)
{
    return TestSupport::ThreadSyscall(tid) == SYS_ppoll;
}

TEST_F(SyncEntryTest, AnImportOrASubmitEndsAWaitThatFoundTheFenceUnsubmitted)
{
    struct Case {
        const char* what;
        bool secondUnsubmitted;   // else the second fence has signalled
        uint32_t count;
        VkBool32 waitAll;
        bool submit;   // else a sync file that has signalled is imported
    } cases[] = {{"import, one fence, all", false, 1, VK_TRUE, false},
                 {"import, one fence, any", false, 1, VK_FALSE, false},
                 {"import beside a signalled one, all", false, 2, VK_TRUE, false},
                 {"import beside another unsubmitted one, any", true, 2, VK_FALSE, false},
                 {"submit, one fence, all", false, 1, VK_TRUE, true},
                 {"submit beside another unsubmitted one, any", true, 2, VK_FALSE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VkFence fences[2] = {Fence(), Fence(!c.secondUnsubmitted)};
        std::atomic<pid_t> waiterTid{0};
        VkResult waited = VK_NOT_READY;
        std::chrono::steady_clock::duration took{};
        std::thread waiter([&] {
            waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
            const auto start = std::chrono::steady_clock::now();
            waited = KREL_LOADER_FN(vkWaitForFences)(m_device, c.count, fences, c.waitAll, kBound);
            took = std::chrono::steady_clock::now() - start;
        });
        // Imports only once the wait sleeps: the import must end that sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kBound);
        while (waiterTid == 0 || !SyncEntryThreadInPoll(waiterTid)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the wait never went to sleep";
            std::this_thread::yield();
        }
        if (c.submit) {
            EXPECT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 0, nullptr, fences[0]), VK_SUCCESS);
        } else {
            VkImportFenceFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, fences[0],
                                          VK_FENCE_IMPORT_TEMPORARY_BIT, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT,
                                          -1};
            EXPECT_EQ(KREL_LOADER_FN(vkImportFenceFdKHR)(m_device, &import), VK_SUCCESS);
        }
        waiter.join();
        EXPECT_EQ(waited, VK_SUCCESS);
        EXPECT_LT(took, std::chrono::nanoseconds(kBound)) << "the wait slept out its time-out";
    }
}

TEST_F(SyncEntryTest, SemaphoreCreationAndTimelineHostOperations)
{
    VkExportSemaphoreCreateInfo exported{VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                                         VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &exported, 0};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    auto create = KREL_LOADER_FN(vkCreateSemaphore);
    EXPECT_EQ(create(m_device, &info, nullptr, &semaphore), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(semaphore, VK_NULL_HANDLE);
    exported.handleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT;
    ASSERT_EQ(create(m_device, &info, nullptr, &semaphore), VK_SUCCESS);
    m_semaphores.push_back(semaphore);

    VkSemaphore a = Timeline(5);
    VkSemaphore b = Timeline(0);
    EXPECT_EQ(Counter(a), 5u);
    const VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, a, 7};
    EXPECT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &signal), VK_SUCCESS);
    EXPECT_EQ(Counter(a), 7u);

    auto wait = KREL_LOADER_FN(vkWaitSemaphores);
    const VkSemaphore both[2] = {a, b};
    struct Case {
        VkSemaphoreWaitFlags flags;
        uint64_t values[2];
        uint64_t timeout;
        VkResult result;
    };
    const Case cases[] = {
        {0, {7, 0}, 0, VK_SUCCESS},                           // counters equal to the values
        {0, {8, 0}, 0, VK_TIMEOUT},
        {VK_SEMAPHORE_WAIT_ANY_BIT, {8, 0}, 0, VK_SUCCESS},
        {VK_SEMAPHORE_WAIT_ANY_BIT, {8, 1}, 0, VK_TIMEOUT},
        {0, {7, 0}, kBound, VK_SUCCESS},
        {VK_SEMAPHORE_WAIT_ANY_BIT, {8, 0}, kBound, VK_SUCCESS},
        {0, {8, 0}, 1000 * 1000, VK_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " values " << c.values[0] << "," << c.values[1]
                                        << " timeout " << c.timeout);
        VkSemaphoreWaitInfo waitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, c.flags, 2, both, c.values};
        EXPECT_EQ(wait(m_device, &waitInfo, c.timeout), c.result);
    }
    VkSemaphoreWaitInfo empty{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 0, both, nullptr};
    EXPECT_EQ(wait(m_device, &empty, kBound), VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST_F(SyncEntryTest, SubmissionsAcrossBothQueuesSignalFencesAndSemaphores)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    VkSemaphore timelineIn = Timeline(0);
    VkSemaphore timelineOut = Timeline(0);
    VkSemaphore binary = Semaphore();
    VkFence done = Fence();

    // Queue 0 waits for the host's value 1, then signals the binary
    // semaphore and value 2; queue 1 waits for the binary semaphore and
    // signals the fence.
    const uint64_t waitValue = 1;
    const uint64_t signalValues[2] = {0, 2};
    const VkSemaphore signals[2] = {binary, timelineOut};
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &waitValue,
                                         2, signalValues};
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo first{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 1, &timelineIn, &stage, 0, nullptr, 2, signals};
    ASSERT_EQ(submit(m_queues[0], 1, &first, VK_NULL_HANDLE), VK_SUCCESS);
    VkSubmitInfo second{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &binary, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(submit(m_queues[1], 1, &second, done), VK_SUCCESS);

    const VkSemaphoreSignalInfo hostSignal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, timelineIn, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &hostSignal), VK_SUCCESS);
    EXPECT_EQ(WaitCounter(timelineOut, 2), VK_SUCCESS);
    EXPECT_EQ(WaitFence(done), VK_SUCCESS);
    EXPECT_EQ(Status(done), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
}

// A timeline wait holds its batch whatever its stage mask, also one that
// names no channel the GPU runs (bottom of pipe, none): the batch's fence
// and signals wait for the value.
TEST_F(SyncEntryTest, TimelineWaitHoldsTheBatchWhateverItsStageMask)
{
    struct Case {
        const char* name;
        VkPipelineStageFlags2 stage;
    } cases[] = {
        {"top of pipe", VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT},
        {"bottom of pipe", VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT},
        {"none", VK_PIPELINE_STAGE_2_NONE},
        {"all commands", VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT},
        {"compute", VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT},
        {"transfer", VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT},
        {"copy", VK_PIPELINE_STAGE_2_COPY_BIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkSemaphore gate = Timeline(0);
        VkSemaphore out = Timeline(0);
        VkFence fence = Fence();
        const VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, gate, 1, c.stage, 0};
        const VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, out, 1,
                                           VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        VkSubmitInfo2 batch{};
        batch.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        batch.waitSemaphoreInfoCount = 1;
        batch.pWaitSemaphoreInfos = &wait;
        batch.signalSemaphoreInfoCount = 1;
        batch.pSignalSemaphoreInfos = &signal;
        ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit2)(m_queues[0], 1, &batch, fence), VK_SUCCESS);
        KmdModelPump();   // the queue has run as far as it can
        EXPECT_EQ(Status(fence), VK_NOT_READY);
        EXPECT_EQ(Counter(out), 0u);

        const VkSemaphoreSignalInfo host{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
        ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &host), VK_SUCCESS);
        EXPECT_EQ(WaitFence(fence), VK_SUCCESS);
        EXPECT_EQ(WaitCounter(out, 1), VK_SUCCESS);
    }
}

TEST_F(SyncEntryTest, TimelineValuesCountOnlyWhenTheirCountMatchesTheWaits)
{
    // Two waits with one value: both wait for 0, which they have, where
    // reading the one value for both would wait for ever.
    VkSemaphore a = Timeline(0);
    VkSemaphore b = Timeline(0);
    VkFence done = Fence();
    const VkSemaphore waits[2] = {a, b};
    const uint64_t value = 5;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &value, 0,
                                         nullptr};
    const VkPipelineStageFlags stages[2] = {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 2, waits, stages, 0, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &batch, done), VK_SUCCESS);
    EXPECT_EQ(WaitFence(done), VK_SUCCESS);
}

TEST_F(SyncEntryTest, RefusedSubmissionsQueueNothing)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    auto submit2 = KREL_LOADER_FN(vkQueueSubmit2KHR);
    VkSemaphore timeline = Timeline(0);
    VkFence fence = Fence();
    const uint64_t signalValue = 1;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1,
                                         &signalValue};
    const VkSubmitInfo good{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 0, nullptr, nullptr, 0, nullptr, 1, &timeline};

    VkSemaphore binary = Semaphore();
    // Waits without their stage masks; a later batch naming a command
    // buffer it does not give.
    VkSubmitInfo noStages{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &binary, nullptr, 0, nullptr, 0, nullptr};
    VkSubmitInfo noBuffers{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, nullptr, 0, nullptr};
    for (const VkSubmitInfo& bad : {noStages, noBuffers}) {
        const VkSubmitInfo batches[2] = {good, bad};
        EXPECT_EQ(submit(m_queues[0], 2, batches, fence), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
    EXPECT_EQ(submit(VK_NULL_HANDLE, 1, &good, fence), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(submit(m_queues[0], 1, nullptr, fence), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, timeline, 1, 0, 0};
    VkSubmitInfo2 good2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 0, nullptr, 1, &signal};
    VkSubmitInfo2 bad2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 1, nullptr, 0, nullptr, 0, nullptr};
    const VkSubmitInfo2 batches2[2] = {good2, bad2};
    EXPECT_EQ(submit2(m_queues[0], 2, batches2, fence), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(submit2(VK_NULL_HANDLE, 0, nullptr, VK_NULL_HANDLE), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(VK_NULL_HANDLE), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueBindSparse)(VK_NULL_HANDLE, 0, nullptr, fence), VK_ERROR_OUT_OF_HOST_MEMORY);

    ASSERT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(Status(fence), VK_NOT_READY);
    EXPECT_EQ(Counter(timeline), 0u);

    // Nothing to submit and no fence: nothing happens.
    EXPECT_EQ(submit(m_queues[0], 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(submit2(m_queues[0], 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueBindSparse)(m_queues[0], 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    // The good batch alone runs.
    EXPECT_EQ(submit2(m_queues[0], 1, &good2, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(WaitCounter(timeline, 1), VK_SUCCESS);
}

TEST_F(SyncEntryTest, FenceOnlySubmissionsAndBindsSignalTheFence)
{
    VkFence submitted = Fence();
    VkFence bound = Fence();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[1], 0, nullptr, submitted), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkQueueBindSparse)(m_queues[0], 0, nullptr, bound), VK_SUCCESS);
    const VkFence both[2] = {submitted, bound};
    EXPECT_EQ(KREL_LOADER_FN(vkWaitForFences)(m_device, 2, both, VK_TRUE, kBound), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkResetFences)(m_device, 2, both), VK_SUCCESS);
    EXPECT_EQ(Status(submitted), VK_NOT_READY);

    // The same fence again, exported as a sync file once the queue has it.
    VkFence shared = SyncFileFence();
    ASSERT_NE(shared, VK_NULL_HANDLE);
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 0, nullptr, shared), VK_SUCCESS);
    ASSERT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    VkFenceGetFdInfoKHR get{VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR, nullptr, shared,
                            VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
    int fd = -2;
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceFdKHR)(m_device, &get, &fd), VK_SUCCESS);
    EXPECT_EQ(fd, -1) << "a fence that has signalled exports -1";
    get.fence = VK_NULL_HANDLE;
    EXPECT_EQ(KREL_LOADER_FN(vkGetFenceFdKHR)(m_device, &get, &fd), VK_ERROR_OUT_OF_HOST_MEMORY);
}

TEST_F(SyncEntryTest, SemaphoreSyncFileImportAndExport)
{
    VkSemaphore semaphore = Semaphore();
    VkImportSemaphoreFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr, semaphore,
                                      VK_SEMAPHORE_IMPORT_TEMPORARY_BIT,
                                      VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT, -1};
    auto importFd = KREL_LOADER_FN(vkImportSemaphoreFdKHR);
    EXPECT_EQ(importFd(m_device, &import), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    import.semaphore = VK_NULL_HANDLE;
    EXPECT_EQ(importFd(m_device, &import), VK_ERROR_OUT_OF_HOST_MEMORY);

    // A semaphore made to export hands its signalled payload out as a
    // sync file.
    VkSemaphore shared = SyncFileSemaphore();
    ASSERT_NE(shared, VK_NULL_HANDLE);
    VkFence done = Fence();
    VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 0, nullptr, 1, &shared};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &batch, done), VK_SUCCESS);
    ASSERT_EQ(WaitFence(done), VK_SUCCESS);
    VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, shared,
                                VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
    int fd = -2;
    EXPECT_EQ(KREL_LOADER_FN(vkGetSemaphoreFdKHR)(m_device, &get, &fd), VK_SUCCESS);
    EXPECT_EQ(fd, -1) << "a payload that has signalled exports -1";

    // An imported sync file of -1 has signalled: a queue waiting on the
    // semaphore goes on.
    import.semaphore = semaphore;
    import.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT;
    ASSERT_EQ(importFd(m_device, &import), VK_SUCCESS);
    VkFence after = Fence();
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo wait{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &semaphore, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[1], 1, &wait, after), VK_SUCCESS);
    EXPECT_EQ(WaitFence(after), VK_SUCCESS);
}

}  // namespace

namespace {

TEST_F(SyncEntryTest, EventHostOperations)
{
    auto create = KREL_LOADER_FN(vkCreateEvent);
    auto destroy = KREL_LOADER_FN(vkDestroyEvent);
    auto status = KREL_LOADER_FN(vkGetEventStatus);
    auto set = KREL_LOADER_FN(vkSetEvent);
    auto reset = KREL_LOADER_FN(vkResetEvent);
    VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
    VkEvent event = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, nullptr, &event), VK_SUCCESS);
    EXPECT_EQ(status(m_device, event), VK_EVENT_RESET);
    EXPECT_EQ(set(m_device, event), VK_SUCCESS);
    EXPECT_EQ(status(m_device, event), VK_EVENT_SET);
    EXPECT_EQ(reset(m_device, event), VK_SUCCESS);
    EXPECT_EQ(status(m_device, event), VK_EVENT_RESET);
    EXPECT_EQ(set(m_device, VK_NULL_HANDLE), VK_ERROR_OUT_OF_HOST_MEMORY);
    destroy(m_device, event, nullptr);

    // The host neither reads nor changes an event kept for the device.
    info.flags = VK_EVENT_CREATE_DEVICE_ONLY_BIT;
    ASSERT_EQ(create(m_device, &info, nullptr, &event), VK_SUCCESS);
    EXPECT_EQ(status(m_device, event), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(set(m_device, event), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(reset(m_device, event), VK_ERROR_OUT_OF_HOST_MEMORY);
    destroy(m_device, event, nullptr);

    VkAllocationCallbacks partial{};
    partial.pfnAllocation = [](void*, size_t, size_t, VkSystemAllocationScope) -> void* { return nullptr; };
    event = VK_NULL_HANDLE;
    EXPECT_EQ(create(m_device, &info, &partial, &event), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(event, VK_NULL_HANDLE);
}

TEST_F(SyncEntryTest, PendingPayloadsTravelAsSyncFiles)
{
    // Queue 0 waits for the host, then signals an exportable fence and an
    // exportable semaphore; both payloads leave as sync files before they
    // signal and are imported into a fence and a semaphore of their own,
    // which queue 1 waits for.
    VkSemaphore gate = Timeline(0);
    VkFence source = SyncFileFence();
    ASSERT_NE(source, VK_NULL_HANDLE);
    VkSemaphore shared = SyncFileSemaphore();
    ASSERT_NE(shared, VK_NULL_HANDLE);

    const uint64_t one = 1;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &one, 0,
                                         nullptr};
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo first{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 1, &gate, &stage, 0, nullptr, 1, &shared};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &first, source), VK_SUCCESS);

    int fenceFd = -1;
    VkFenceGetFdInfoKHR getFence{VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR, nullptr, source,
                                 VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
    ASSERT_EQ(KREL_LOADER_FN(vkGetFenceFdKHR)(m_device, &getFence, &fenceFd), VK_SUCCESS);
    int semaphoreFd = -1;
    VkSemaphoreGetFdInfoKHR getSemaphore{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, shared,
                                         VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
    ASSERT_EQ(KREL_LOADER_FN(vkGetSemaphoreFdKHR)(m_device, &getSemaphore, &semaphoreFd), VK_SUCCESS);
    EXPECT_GE(fenceFd, 0) << "a payload still to signal is a real sync file";
    EXPECT_GE(semaphoreFd, 0);

    VkFence imported = Fence();
    VkImportFenceFdInfoKHR importFence{VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, imported,
                                       VK_FENCE_IMPORT_TEMPORARY_BIT, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT,
                                       fenceFd};
    ASSERT_EQ(KREL_LOADER_FN(vkImportFenceFdKHR)(m_device, &importFence), VK_SUCCESS);
    VkSemaphore waited = Semaphore();
    VkImportSemaphoreFdInfoKHR importSemaphore{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr, waited,
                                               VK_SEMAPHORE_IMPORT_TEMPORARY_BIT,
                                               VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, semaphoreFd};
    ASSERT_EQ(KREL_LOADER_FN(vkImportSemaphoreFdKHR)(m_device, &importSemaphore), VK_SUCCESS);
    VkFence after = Fence();
    VkSubmitInfo second{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &waited, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[1], 1, &second, after), VK_SUCCESS);

    EXPECT_EQ(Status(imported), VK_NOT_READY);
    const VkSemaphoreSignalInfo open{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
    ASSERT_EQ(KREL_LOADER_FN(vkSignalSemaphore)(m_device, &open), VK_SUCCESS);
    EXPECT_EQ(WaitFence(imported), VK_SUCCESS);
    EXPECT_EQ(WaitFence(after), VK_SUCCESS);
}

TEST_F(SyncEntryTest, ApplicationCallbacksHoldEachObjectUntilItIsDestroyed)
{
    CountingAllocator app;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateFence)(m_device, &fenceInfo, &app.callbacks, &fence), VK_SUCCESS);
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
                                   0};
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateSemaphore)(m_device, &semaphoreInfo, &app.callbacks, &semaphore), VK_SUCCESS);
    VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
    VkEvent event = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkCreateEvent)(m_device, &eventInfo, &app.callbacks, &event), VK_SUCCESS);
    EXPECT_EQ(app.LiveCount(), 3u);

    // Used on the queue and waited for, so that each holds what it takes.
    const uint64_t value = 1;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1,
                                         &value};
    VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 0, nullptr, nullptr, 0, nullptr, 1, &semaphore};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &batch, fence), VK_SUCCESS);
    EXPECT_EQ(WaitFence(fence), VK_SUCCESS);
    EXPECT_EQ(WaitCounter(semaphore, 1), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkDeviceWaitIdle)(m_device), VK_SUCCESS);

    KREL_LOADER_FN(vkDestroyFence)(m_device, fence, &app.callbacks);
    KREL_LOADER_FN(vkDestroySemaphore)(m_device, semaphore, &app.callbacks);
    KREL_LOADER_FN(vkDestroyEvent)(m_device, event, &app.callbacks);
    EXPECT_EQ(app.LiveCount(), 0u);
    EXPECT_EQ(app.UnknownFrees(), 0u);
}

}  // namespace

TEST_F(SyncEntryTest, ThousandsOfSubmissionsAheadOfAHostSignalNeverBlockTheSubmitter)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    VkSemaphore gate = Timeline(0);
    VkSemaphore progress = Timeline(0);
    VkSemaphore handOver = Semaphore();
    VkFence last = Fence();
    VkFence other = Fence();
    constexpr uint64_t kSubmissions = 2000;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    // Submitted from a thread of its own: a submitter that blocked until the
    // host signal would otherwise hang the test instead of failing it.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    ::testing::AssertionResult submitted = ::testing::AssertionSuccess();
    std::thread submitter([&] {
        // The last one also hands a binary semaphore to the other queue.
        submitted = SubmitBehindGate(gate, kSubmissions, progress, handOver, last);
        std::lock_guard<std::mutex> guard(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    bool returned = false;
    {
        std::unique_lock<std::mutex> guard(doneMutex);
        returned = doneChanged.wait_for(guard, std::chrono::seconds(20), [&] { return done; });
    }
    if (!returned) {
        // Frees the blocked submitter, so that the failure below is reported.
        EXPECT_EQ(OpenGate(gate), VK_SUCCESS);
    }
    submitter.join();
    ASSERT_TRUE(returned) << "the submitter blocked until the host signal";
    ASSERT_TRUE(submitted);
    // The other queue's wait for the binary semaphore must hold although the
    // submission that signals it may not have reached the ring yet.
    VkSubmitInfo waiting{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &handOver, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(submit(m_queues[1], 1, &waiting, other), VK_SUCCESS);
    EXPECT_EQ(Counter(progress), 0u) << "ran before the host signal";
    // Can only pass early, never fail spuriously: the wait may not end at all.
    EXPECT_EQ(WaitFence(other, 50ull * 1000 * 1000), VK_TIMEOUT) << "the binary wait was skipped";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(other), VK_SUCCESS);
    EXPECT_EQ(Counter(progress), kSubmissions);
    EXPECT_EQ(WaitFence(last), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
}

// A sparse bind behind thousands of submissions that wait for a host signal
// this very thread gives later joins them rather than waiting for them, so
// the call returns; the arrays it was given are the caller's again at once
// (freed here: a later read is a use after free), and it runs after the
// kept submissions, once the host signals, with the binds, the timeline
// values and the semaphores it was given.
TEST_F(SyncEntryTest, ABindBehindSubmissionsKeptForAHostSignalJoinsThemInOrder)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    VkSemaphore gate = Timeline(0);
    VkSemaphore progress = Timeline(0);
    VkSemaphore ready = Timeline(5);
    VkSemaphore handOver = Semaphore();
    VkFence bound = Fence();
    VkFence other = Fence();
    constexpr uint64_t kSubmissions = 2000;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    ASSERT_TRUE(SubmitBehindGate(gate, kSubmissions, progress));

    const VkBuffer buffer =
        SparseBuffer(2 * 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
    ASSERT_NE(buffer, VK_NULL_HANDLE);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* const bytes = MappedMemory(4096, memory);
    ASSERT_NE(bytes, nullptr);
    for (uint32_t i = 0; i < 4096; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    const VkDeviceAddress address = KREL_LOADER_FN(vkGetBufferDeviceAddress)(m_device, &addressInfo);
    ASSERT_NE(address, 0u);

    // Waits for a value the timeline already holds, binds the buffer's
    // second page, signals the value after the kept submissions' last and
    // hands the binary semaphore to the other queue.
    struct BindArrays {
        uint64_t waitValue = 5;
        uint64_t signalValues[2] = {kSubmissions + 1, 0};
        VkSemaphore waits[1];
        VkSemaphore signals[2];
        VkTimelineSemaphoreSubmitInfo values{};
        VkSparseMemoryBind bind{};
        VkSparseBufferMemoryBindInfo bufferBind{};
        VkBindSparseInfo info{};
    };
    auto arrays = std::make_unique<BindArrays>();
    arrays->waits[0] = ready;
    arrays->signals[0] = progress;
    arrays->signals[1] = handOver;
    arrays->values = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &arrays->waitValue, 2,
                      arrays->signalValues};
    arrays->bind = {4096, 4096, memory, 0, 0};
    arrays->bufferBind = {buffer, 1, &arrays->bind};
    arrays->info = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &arrays->values, 1, arrays->waits, 1, &arrays->bufferBind,
                    0, nullptr, 0, nullptr, 2, arrays->signals};
    ASSERT_TRUE(BindsBeforeTheGate(arrays->info, bound, gate))
        << "the bind waited for the kept submissions";
    arrays.reset();

    EXPECT_EQ(Status(bound), VK_NOT_READY) << "the bind ran before the host signal";
    EXPECT_EQ(Counter(progress), 0u) << "the bind overtook the kept submissions";
    // The other queue's wait for the binary semaphore holds until the kept
    // bind that signals it has run.
    VkSubmitInfo waiting{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &handOver, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(submit(m_queues[1], 1, &waiting, other), VK_SUCCESS);
    // Can only pass early, never fail spuriously: the wait may not end at all.
    EXPECT_EQ(WaitFence(other, 50ull * 1000 * 1000), VK_TIMEOUT) << "the binary wait was skipped";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(bound), VK_SUCCESS);
    EXPECT_EQ(Counter(progress), kSubmissions + 1);
    EXPECT_EQ(WaitFence(other), VK_SUCCESS);
    // The sparse range's CPU view is its device address on this device.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address + 4096), bytes, 4096), 0)
        << "the kept bind lost its page";
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

// Every memory bind of a sparse bind takes a ring entry of its own: one
// bind of more pages than the ring holds that waits, as the submission
// before it does, for a host signal this thread gives later is kept instead
// of filling the ring and blocking its caller, and runs once the host
// signals.
TEST_F(SyncEntryTest, ABindOfManyPagesBehindHostWaitedWorkIsKept)
{
    VkSemaphore gate = Timeline(0);
    VkFence waited = Fence();
    VkFence bound = Fence();
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    const uint64_t waitValue = 1;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &waitValue, 0,
                                         nullptr};
    VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, 1, &gate, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(KREL_LOADER_FN(vkQueueSubmit)(m_queues[0], 1, &batch, waited), VK_SUCCESS);

    constexpr uint32_t kPages = 6000;   // more than the ring's entries
    const VkDeviceSize size = uint64_t{kPages} * 4096;
    const VkBuffer buffer = SparseBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ASSERT_NE(buffer, VK_NULL_HANDLE);
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, 0};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(KREL_LOADER_FN(vkAllocateMemory)(m_device, &allocate, nullptr, &memory), VK_SUCCESS);
    std::vector<VkSparseMemoryBind> pages(kPages);
    for (uint32_t i = 0; i < kPages; ++i) {
        pages[i] = {uint64_t{i} * 4096, 4096, memory, uint64_t{i} * 4096, 0};
    }
    const VkSparseBufferMemoryBindInfo bufferBind{buffer, kPages, pages.data()};
    const GatedBind bind(gate, &bufferBind, nullptr);
    ASSERT_TRUE(BindsBeforeTheGate(bind.info, bound, gate))
        << "the bind filled the ring and waited for the host signal";
    EXPECT_EQ(Status(bound), VK_NOT_READY) << "the bind overtook the work before it";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(waited), VK_SUCCESS);
    EXPECT_EQ(WaitFence(bound), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

// A sparse image bind kept behind submissions that wait for a host signal
// runs once the host signals, as a buffer bind does: each row of tiles of
// the bound region is backed by the next part of the memory, read back
// through the image's own surface address (its CPU view on this device).
TEST_F(SyncEntryTest, AnImageBindKeptBehindHostWaitedWorkBindsItsTiles)
{
    VkSemaphore gate = Timeline(0);
    VkFence bound = Fence();
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, kSubmissions, VK_NULL_HANDLE));

    const VkImage image = SparseImage({256, 256});
    ASSERT_NE(image, VK_NULL_HANDLE);
    // One 128 x 128 granule: two rows of two 64 x 64 tiles of 16 KiB each.
    constexpr uint64_t kRowBytes = 2 * 64 * 64 * 4;
    constexpr uint64_t kBytes = 2 * kRowBytes;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* const bytes = MappedMemory(kBytes, memory);
    ASSERT_NE(bytes, nullptr);
    for (uint64_t i = 0; i < kBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 4096 + 1);
    }
    VkSparseImageMemoryBind region{};
    region.subresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    region.offset = {0, 0, 0};
    region.extent = {128, 128, 1};
    region.memory = memory;
    const VkSparseImageMemoryBindInfo imageBind{image, 1, &region};
    const GatedBind bind(gate, nullptr, &imageBind);
    ASSERT_EQ(KREL_LOADER_FN(vkQueueBindSparse)(m_queues[0], 1, &bind.info, bound), VK_SUCCESS);
    EXPECT_EQ(Status(bound), VK_NOT_READY) << "the bind overtook the kept submissions";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    ASSERT_EQ(WaitFence(bound), VK_SUCCESS);

    const auto& driverImage = *Core::ApiObjectCast<Core::Image*>(image);
    const Core::Format format = driverImage.GetRealFormat();
    const uint64_t base = driverImage.GetAddress(format, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0);
    const uint64_t rowStride = driverImage.GetPlaneRowStride(format, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0);
    ASSERT_NE(base, 0u);
    ASSERT_NE(rowStride, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base), bytes, kRowBytes), 0) << "first row of tiles";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(base + rowStride), bytes + kRowBytes, kRowBytes), 0)
        << "second row of tiles";
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

// A bind that needs more ring room than the whole ring and itself waits
// for a host signal this thread gives later is kept, although no earlier
// work fills the ring: run at once, it would fill the ring behind its own
// wait and block its caller until the signal that caller has yet to give.
// Once the host signals, it runs whole.
TEST_F(SyncEntryTest, ABindLargerThanTheRingWaitingForTheHostIsKeptOnAnIdleQueue)
{
    VkSemaphore gate = Timeline(0);
    VkFence bound = Fence();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    constexpr uint32_t kPages = 6000;   // more than the ring's entries
    const VkDeviceSize size = uint64_t{kPages} * 4096;
    const VkBuffer buffer =
        SparseBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
    ASSERT_NE(buffer, VK_NULL_HANDLE);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* const bytes = MappedMemory(size, memory);
    ASSERT_NE(bytes, nullptr);
    // Pages bound in reverse: page i of the buffer is page kPages-1-i of the
    // memory, each marked with its memory page number.
    std::vector<VkSparseMemoryBind> pages(kPages);
    for (uint32_t i = 0; i < kPages; ++i) {
        std::memcpy(bytes + uint64_t{i} * 4096, &i, sizeof(i));
        pages[i] = {uint64_t{i} * 4096, 4096, memory, uint64_t{kPages - 1 - i} * 4096, 0};
    }
    const VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    const VkDeviceAddress address = KREL_LOADER_FN(vkGetBufferDeviceAddress)(m_device, &addressInfo);
    ASSERT_NE(address, 0u);
    const VkSparseBufferMemoryBindInfo bufferBind{buffer, kPages, pages.data()};
    const GatedBind bind(gate, &bufferBind, nullptr);
    ASSERT_TRUE(BindsBeforeTheGate(bind.info, bound, gate))
        << "the bind filled the ring behind its own wait and blocked its caller";
    EXPECT_EQ(Status(bound), VK_NOT_READY) << "the bind ran before the host signal";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(bound), VK_SUCCESS);
    // The sparse range's CPU view is its device address on this device.
    for (const uint32_t page : {0u, 1u, 4095u, 4096u, kPages - 1}) {
        uint32_t mark = ~0u;
        std::memcpy(&mark, reinterpret_cast<const void*>(address + uint64_t{page} * 4096), sizeof(mark));
        EXPECT_EQ(mark, kPages - 1 - page) << "buffer page " << page;
    }
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyBuffer)(m_device, buffer, nullptr);
    KREL_LOADER_FN(vkFreeMemory)(m_device, memory, nullptr);
}

// The same for image binds, whose room is counted by the rows of tiles
// they cover, not by the binds: a hundred binds that each clear a whole
// 4096 x 4096 image (64 rows of 64 x 64 tiles) need more than the ring.
TEST_F(SyncEntryTest, AnImageBindLargerThanTheRingWaitingForTheHostIsKeptOnAnIdleQueue)
{
    VkSemaphore gate = Timeline(0);
    VkFence bound = Fence();
    ASSERT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    const VkImage image = SparseImage({4096, 4096});
    ASSERT_NE(image, VK_NULL_HANDLE);
    constexpr uint32_t kBinds = 100;
    VkSparseImageMemoryBind region{};
    region.subresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    region.extent = {4096, 4096, 1};
    const std::vector<VkSparseImageMemoryBind> regions(kBinds, region);
    const VkSparseImageMemoryBindInfo imageBind{image, kBinds, regions.data()};
    const GatedBind bind(gate, nullptr, &imageBind);
    ASSERT_TRUE(BindsBeforeTheGate(bind.info, bound, gate))
        << "the bind filled the ring behind its own wait and blocked its caller";
    EXPECT_EQ(Status(bound), VK_NOT_READY) << "the bind ran before the host signal";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(bound), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    KREL_LOADER_FN(vkDestroyImage)(m_device, image, nullptr);
}

// A binary signal kept on one queue and relayed by the other (a wait for
// it, then a signal of it again) still holds the relaying queue: the relay's
// own kept signal does not hide the first queue's.
TEST_F(SyncEntryTest, ARelayOnTheOtherQueueWaitsForTheSignalStillKept)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    VkSemaphore gate = Timeline(0);
    VkSemaphore relayed = Semaphore();
    VkFence relay = Fence();
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, kSubmissions, VK_NULL_HANDLE, relayed));
    VkSubmitInfo relaying{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &relayed, &stage, 0, nullptr, 1, &relayed};
    ASSERT_EQ(submit(m_queues[1], 1, &relaying, relay), VK_SUCCESS);
    // Can only pass early, never fail spuriously: the wait may not end at all.
    EXPECT_EQ(WaitFence(relay, 200ull * 1000 * 1000), VK_TIMEOUT) << "the relay's wait was skipped";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(WaitFence(relay), VK_SUCCESS);
    VkFence drained = Fence();
    VkSubmitInfo consume{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &relayed, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(submit(m_queues[0], 1, &consume, drained), VK_SUCCESS);
    EXPECT_EQ(WaitFence(drained), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
}

// True once the thread sleeps on a futex: what a wait on a condition
// blocks in.
bool SyncEntryThreadOnFutex(pid_t tid)
{
    return TestSupport::ThreadSyscall(tid) == SYS_futex;
}

// A binary signal kept on one queue and relayed by the other is exported as
// a sync file whether the export starts before or after the relay is kept:
// the export waits until every kept signal of the semaphore is queued,
// whichever queue holds it, and ends with the host signal, within seconds.
TEST_F(SyncEntryTest, ARelayOnTheOtherQueueIsExportedOnceBothSignalsAreQueued)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    auto getSemaphoreFd = KREL_LOADER_FN(vkGetSemaphoreFdKHR);
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    constexpr uint64_t kSubmissions = 2000;
    for (const bool exportFirst : {true, false}) {
        SCOPED_TRACE(exportFirst ? "export before the relay is kept" : "export after the relay is kept");
        VkSemaphore gate = Timeline(0);
        VkSemaphore relayed = SyncFileSemaphore();
        ASSERT_NE(relayed, VK_NULL_HANDLE);
        VkFence relay = Fence();
        ASSERT_TRUE(SubmitBehindGate(gate, kSubmissions, VK_NULL_HANDLE, relayed));
        std::mutex exportMutex;
        std::condition_variable exported;
        bool exportDone = false;
        VkResult exportResult = VK_INCOMPLETE;
        int fd = -2;
        auto startExport = [&] {
            return std::thread([&] {
                const VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, relayed,
                                                  VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
                const VkResult result = getSemaphoreFd(m_device, &get, &fd);
                std::lock_guard<std::mutex> guard(exportMutex);
                exportResult = result;
                exportDone = true;
                exported.notify_all();
            });
        };
        std::thread exporter;
        if (exportFirst) {
            exporter = startExport();
        }
        VkSubmitInfo relaying{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &relayed, &stage, 0, nullptr, 1, &relayed};
        ASSERT_EQ(submit(m_queues[1], 1, &relaying, relay), VK_SUCCESS);
        if (!exportFirst) {
            exporter = startExport();
        }
        {
            std::lock_guard<std::mutex> guard(exportMutex);
            EXPECT_FALSE(exportDone) << "exported before the kept signals were queued";
        }
        ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
        bool done = false;
        {
            std::unique_lock<std::mutex> guard(exportMutex);
            done = exported.wait_for(guard, std::chrono::seconds(20), [&] { return exportDone; });
        }
        if (!done) {
            // The export would wait out its own ten-minute bound, and the
            // thread names this test's objects: end the process now.
            ADD_FAILURE() << "the export did not end once both signals were queued";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        exporter.join();
        EXPECT_EQ(exportResult, VK_SUCCESS);
        EXPECT_GE(fd, -1);
        if (fd >= 0) {
            pollfd entry{fd, POLLIN, 0};
            EXPECT_EQ(poll(&entry, 1, 10000), 1) << "the sync file never signalled";
            close(fd);
        }
        EXPECT_EQ(WaitFence(relay), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
        EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
    }
}

// The fence and the binary semaphore of a submission kept behind thousands
// of others waiting for the host have a pending signal: exporting them as
// sync files waits until the submission is queued, and gives descriptors
// that signal with it.
TEST_F(SyncEntryTest, SyncFilesOfSignalsStillKeptAreExportedOnceQueued)
{
    VkSemaphore gate = Timeline(0);
    VkSemaphore progress = Timeline(0);
    VkFence fence = SyncFileFence();
    ASSERT_NE(fence, VK_NULL_HANDLE);
    VkSemaphore binary = SyncFileSemaphore();
    ASSERT_NE(binary, VK_NULL_HANDLE);
    constexpr uint64_t kSubmissions = 2000;
    ASSERT_TRUE(SubmitBehindGate(gate, kSubmissions, progress, binary, fence));

    auto getFenceFd = KREL_LOADER_FN(vkGetFenceFdKHR);
    auto getSemaphoreFd = KREL_LOADER_FN(vkGetSemaphoreFdKHR);
    struct Export {
        std::atomic<pid_t> tid{0};
        std::atomic<int> result{VK_INCOMPLETE};
        int fd = -2;
    };
    Export exports[2];
    std::thread fenceThread([&] {
        exports[0].tid = static_cast<pid_t>(syscall(SYS_gettid));
        const VkFenceGetFdInfoKHR get{VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR, nullptr, fence,
                                      VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
        exports[0].result = getFenceFd(m_device, &get, &exports[0].fd);
    });
    std::thread semaphoreThread([&] {
        exports[1].tid = static_cast<pid_t>(syscall(SYS_gettid));
        const VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, binary,
                                          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
        exports[1].result = getSemaphoreFd(m_device, &get, &exports[1].fd);
    });
    // Both wait for the kept submission (or, on a slow machine, have not
    // started yet: the test then passes without showing the wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto waiting = [&](const Export& e) {
        return e.result.load() != VK_INCOMPLETE || (e.tid.load() != 0 && SyncEntryThreadOnFutex(e.tid.load()));
    };
    while ((!waiting(exports[0]) || !waiting(exports[1])) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(exports[0].result.load(), VK_INCOMPLETE) << "the fence export did not wait";
    EXPECT_EQ(exports[1].result.load(), VK_INCOMPLETE) << "the semaphore export did not wait";
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    fenceThread.join();
    semaphoreThread.join();
    for (const Export& e : exports) {
        EXPECT_EQ(e.result.load(), VK_SUCCESS);
        EXPECT_GE(e.fd, -1);
        if (e.fd >= 0) {
            pollfd entry{e.fd, POLLIN, 0};
            EXPECT_EQ(poll(&entry, 1, 10000), 1) << "the sync file never signalled";
            close(e.fd);
        }
    }
    EXPECT_EQ(WaitCounter(progress, kSubmissions), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
}

// One queue keeps two signals of one binary semaphore with a wait for it
// between them; once the first signal and the wait have been queued, another
// queue's wait for the semaphore belongs to the second signal, still kept,
// and must hold until that one is queued and runs.
TEST_F(SyncEntryTest, AWaitOnAnotherQueueBelongsToTheSignalStillKept)
{
    auto submit = KREL_LOADER_FN(vkQueueSubmit);
    VkSemaphore gates[2] = {Timeline(0), Timeline(0)};
    VkSemaphore progress = Timeline(0);
    VkSemaphore reused = Semaphore();
    VkFence other = Fence();
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    uint64_t value = 0;
    // Waits for the host's value 1 on gate (if any), then signals the next
    // progress value and, if asked, the binary semaphore; waits for the
    // binary semaphore first if asked.
    auto queueOne = [&](VkSemaphore gate, bool waitReused, bool signalReused) {
        const uint64_t waitValues[2] = {1, 0};
        const uint64_t signalValues[2] = {++value, 0};
        const VkSemaphore waits[2] = {gate != VK_NULL_HANDLE ? gate : reused, reused};
        const VkPipelineStageFlags stages[2] = {stage, stage};
        const uint32_t waitCount = (gate != VK_NULL_HANDLE ? 1 : 0) + (waitReused ? 1 : 0);
        const VkSemaphore signals[2] = {progress, reused};
        const uint32_t signalCount = signalReused ? 2 : 1;
        VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, waitCount,
                                             waitValues, signalCount, signalValues};
        VkSubmitInfo batch{VK_STRUCTURE_TYPE_SUBMIT_INFO, &values, waitCount, waits, stages, 0, nullptr,
                           signalCount, signals};
        return submit(m_queues[0], 1, &batch, VK_NULL_HANDLE);
    };
    constexpr int kAhead = 2000;   // more than the ring holds
    for (int i = 0; i < kAhead; ++i) {
        ASSERT_EQ(queueOne(gates[0], false, false), VK_SUCCESS);
    }
    ASSERT_EQ(queueOne(VK_NULL_HANDLE, false, true), VK_SUCCESS);
    ASSERT_EQ(queueOne(VK_NULL_HANDLE, true, false), VK_SUCCESS);
    const uint64_t waitedFirst = value;
    for (int i = 0; i < kAhead; ++i) {
        ASSERT_EQ(queueOne(gates[1], false, false), VK_SUCCESS);
    }
    ASSERT_EQ(queueOne(VK_NULL_HANDLE, false, true), VK_SUCCESS);
    const uint64_t signalledSecond = value;
    // The first signal and its wait run; the second signal stays kept
    // behind the second gate.
    ASSERT_EQ(OpenGate(gates[0]), VK_SUCCESS);
    ASSERT_EQ(WaitCounter(progress, waitedFirst), VK_SUCCESS);

    VkSubmitInfo waiting{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &reused, &stage, 0, nullptr, 0, nullptr};
    ASSERT_EQ(submit(m_queues[1], 1, &waiting, other), VK_SUCCESS);
    // Can only pass early, never fail spuriously: the wait may not end at all.
    EXPECT_EQ(WaitFence(other, 50ull * 1000 * 1000), VK_TIMEOUT) << "the wait took no signal or an old one";
    ASSERT_EQ(OpenGate(gates[1]), VK_SUCCESS);
    EXPECT_EQ(WaitFence(other), VK_SUCCESS);
    EXPECT_EQ(WaitCounter(progress, signalledSecond), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[0]), VK_SUCCESS);
    EXPECT_EQ(KREL_LOADER_FN(vkQueueWaitIdle)(m_queues[1]), VK_SUCCESS);
}
