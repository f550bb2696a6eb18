// A loss during concurrent submission: eight threads on the two queues,
// in pairs that relay through a binary semaphore from one queue to the
// other, each batch also signalling the thread's timeline and fence; both
// queues are faulted at once, at a time that varies from run to run.
// Every wait answers success or the loss within a second (never a time-out:
// the work a wait is for either ran or was dropped by the loss), and the
// wait for idle after the loss ends, in every run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/api/tests/loader_device.h"
#include "platform/kmd/kmd_model.h"
#include "umd/vulkan/api/tests/kernel_queue_id.h"

namespace device_loss_stress_loader_test {

constexpr uint64_t kWaitNs = 1000ull * 1000 * 1000;  // a wait for dropped work answers within this
constexpr auto kIdleBound = std::chrono::seconds(60);

class DeviceLossStressLoaderTest : public LoaderDevice {
protected:
    VkResult Submit(VkQueue queue, VkSemaphore wait, VkSemaphore binarySignal, VkSemaphore timeline,
                    uint64_t value, VkFence fence)
    {
        VkSemaphoreSubmitInfo waitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, wait, 0,
                                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        VkSemaphoreSubmitInfo signals[2] = {
            {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, timeline, value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
             0},
            {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, binarySignal, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
             0}};
        VkSubmitInfo2 batch{};
        batch.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        batch.waitSemaphoreInfoCount = wait != VK_NULL_HANDLE ? 1 : 0;
        batch.pWaitSemaphoreInfos = &waitInfo;
        batch.signalSemaphoreInfoCount = binarySignal != VK_NULL_HANDLE ? 2 : 1;
        batch.pSignalSemaphoreInfos = signals;
        return KREL_LOADER_FN(vkQueueSubmit2)(queue, 1, &batch, fence);
    }
};

// One pair's relay: the signalling thread says whether its batch (and so
// the binary semaphore's signal) went in, and the waiting thread takes it.
// A binary semaphore must be unsignalled when a signal of it runs on the
// device, so the next signal goes in only once the batch that waited for
// the last one has finished (or was answered with the loss).
struct Relay {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;  // a signal submitted and not yet taken by a wait
    bool waiting = false;    // a wait taken whose batch has not yet finished
    bool stop = false;
};

TEST_F(DeviceLossStressLoaderTest, EveryWaitAnswersAndTheDeviceGoesIdleAfterBothQueuesFaultAtAnyTime)
{
    constexpr int kThreads = 8;
    constexpr int kRuns = 20;
    const uint32_t queueIds[2] = {KernelQueueId(m_queues[0]), KernelQueueId(m_queues[1])};
    std::mt19937 random(188);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<VkSemaphore> timelines(kThreads);
        std::vector<VkFence> fences(kThreads);
        std::vector<VkSemaphore> binaries(kThreads / 2);
        for (int t = 0; t < kThreads; ++t) {
            timelines[t] = Timeline();
            fences[t] = Fence();
        }
        for (VkSemaphore& b : binaries) {
            b = Semaphore();
        }
        std::vector<Relay> relays(kThreads / 2);
        std::mutex queueLocks[2];
        std::atomic<bool> faulted{false};
        std::atomic<int> timeouts{0};
        std::atomic<int> unexpected{0};
        std::atomic<long> rounds{0};
        auto note = [&](VkResult r) {
            if (r == VK_TIMEOUT) {
                ++timeouts;
            } else if (r != VK_SUCCESS && r != VK_ERROR_DEVICE_LOST) {
                ++unexpected;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const int q = t % 2;
                Relay& relay = relays[t / 2];
                const bool signals = (t % 2) == 0;
                uint64_t value = 0;
                // Rounds go on until a while after the fault.
                for (int after = 0; after < 8;) {
                    if (faulted.load()) {
                        ++after;
                    }
                    ++value;
                    VkSemaphore wait = VK_NULL_HANDLE;
                    VkSemaphore signal = VK_NULL_HANDLE;
                    {
                        std::unique_lock<std::mutex> lock(relay.mutex);
                        if (!signals) {
                            relay.changed.wait_for(lock, std::chrono::milliseconds(20),
                                                   [&] { return relay.signalled || relay.stop; });
                            if (relay.signalled) {
                                relay.signalled = false;
                                relay.waiting = true;
                                wait = binaries[t / 2];
                            }
                        } else if (!relay.signalled && !relay.waiting) {
                            signal = binaries[t / 2];
                        }
                    }
                    VkResult submitted = VK_SUCCESS;
                    {
                        std::lock_guard<std::mutex> guard(queueLocks[q]);
                        submitted = Submit(m_queues[q], wait, signal, timelines[t], value, fences[t]);
                    }
                    note(submitted);
                    if (signal != VK_NULL_HANDLE && submitted == VK_SUCCESS) {
                        std::lock_guard<std::mutex> lock(relay.mutex);
                        relay.signalled = true;
                        relay.changed.notify_all();
                    }
                    if (submitted == VK_SUCCESS) {
                        const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1,
                                                       &timelines[t], &value};
                        note(KREL_LOADER_FN(vkWaitSemaphores)(m_device, &info, kWaitNs));
                        note(KREL_LOADER_FN(vkWaitForFences)(m_device, 1, &fences[t], VK_TRUE, kWaitNs));
                    }
                    if (wait != VK_NULL_HANDLE) {
                        std::lock_guard<std::mutex> lock(relay.mutex);
                        relay.waiting = false;
                    }
                    note(KREL_LOADER_FN(vkResetFences)(m_device, 1, &fences[t]));
                    ++rounds;
                }
                if (signals) {
                    std::lock_guard<std::mutex> lock(relay.mutex);
                    relay.stop = true;
                    relay.changed.notify_all();
                }
            });
        }
        // The fault, at a time that varies: after 20 to 400 rounds of work.
        const long faultAfter = 20 + static_cast<long>(random() % 380);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rounds.load() < faultAfter && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        (void)KmdModelSetQueueFault(queueIds[0], 1);
        (void)KmdModelSetQueueFault(queueIds[1], 1);
        faulted = true;
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(timeouts.load(), 0) << "waits for dropped work timed out";
        EXPECT_EQ(unexpected.load(), 0);
        // The wait for idle ends (twice: the first may answer the loss).
        auto idle = std::async(std::launch::async, [&] {
            VkResult r = KREL_LOADER_FN(vkDeviceWaitIdle)(m_device);
            return r == VK_ERROR_DEVICE_LOST ? KREL_LOADER_FN(vkDeviceWaitIdle)(m_device) : r;
        });
        if (idle.wait_for(kIdleBound) != std::future_status::ready) {
            ADD_FAILURE() << "vkDeviceWaitIdle still waits after " << kIdleBound.count() << " s";
            std::fflush(nullptr);
            std::_Exit(1);  // the waiting thread can neither end nor be abandoned
        }
        EXPECT_EQ(idle.get(), VK_SUCCESS);
        IdleAndDestroy();
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace device_loss_stress_loader_test
