// Wayland swapchains through the system's loader on the emulated device
// and the test compositor: images, acquire and its time-outs, presents as
// the compositor sees them, refusals, hand-over and multi-swapchain
// presents, and a device loss a present meets.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/device/semaphore.h"
#include "umd/wsi/present/swapchain_dispatch.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

using Message = TestSupport::WaylandTestCompositor::Message;
using State = TestSupport::WaylandTestCompositor::State;


struct SwapchainOptions {
    uint32_t images = 3;
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkExtent2D extent = {64, 48};
    VkSwapchainKHR old = VK_NULL_HANDLE;
};

class SwapchainTest : public WsiTest::WsiSwapchainTest {
protected:
    void SetUp() override { SetUpOn(nullptr); }

    // With a node, the compositor's EGL display is on that node.
    void SetUpOn(const char* node)
    {
        if (node != nullptr) {
            m_compositorNode = node;
        }
        WsiSwapchainTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Dev(m_create, "vkCreateSwapchainKHR");
        Dev(m_destroy, "vkDestroySwapchainKHR");
        Dev(m_images, "vkGetSwapchainImagesKHR");
        Dev(m_acquire, "vkAcquireNextImageKHR");
        Dev(m_present, "vkQueuePresentKHR");
        Dev(m_createSemaphore, "vkCreateSemaphore");
        Dev(m_destroySemaphore, "vkDestroySemaphore");
        Dev(m_signalSemaphore, "vkSignalSemaphore");
        Dev(m_submit, "vkQueueSubmit");
        Dev(m_waitIdle, "vkQueueWaitIdle");
    }

    void TearDown() override
    {
        for (VkSwapchainKHR swapchain : m_swapchains) {
            if (swapchain != VK_NULL_HANDLE) {
                m_destroy(m_device, swapchain, nullptr);
            }
        }
        if (m_otherSurface != VK_NULL_HANDLE) {
            DestroySurface(m_otherSurface);
        }
        m_second.Disconnect();
        WsiSwapchainTest::TearDown();
    }

    template <typename F>
    void Dev(F& slot, const char* name)
    {
        slot = reinterpret_cast<F>(m_gdpa(m_device, name));
        ASSERT_NE(slot, nullptr) << name;
    }

    // A second application's surface on the same compositor, kept until
    // TearDown, and a swapchain on each surface.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void TwoSwapchains(VkSwapchainKHR& first, VkSwapchainKHR& other)
    {
        ASSERT_NO_FATAL_FAILURE(CreateOtherSurface(m_second, m_otherSurface));
        ASSERT_EQ(Create(SwapchainOptions{}, first), VK_SUCCESS);
        ASSERT_EQ(Create(SwapchainOptions{}, other, m_otherSurface), VK_SUCCESS);
    }

    // A batch of no work that signals `semaphore`, as rendering would.
    VkResult SubmitSignal(VkSemaphore semaphore)
    {
        VkSubmitInfo signal{};
        signal.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        signal.signalSemaphoreCount = 1;
        signal.pSignalSemaphores = &semaphore;
        return m_submit(m_queue, 1, &signal, VK_NULL_HANDLE);
    }

    // Rendering the test holds back: a batch that signals the binary
    // `rendered` once the timeline `gate` reaches 1, which the test signals
    // from the host with OpenGate.  Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE and destroy both semaphores.
    void HeldBackRendering(VkSemaphore& gate, VkSemaphore& rendered)
    {
        VkSemaphoreTypeCreateInfo timelineType{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                               VK_SEMAPHORE_TYPE_TIMELINE, 0};
        VkSemaphoreCreateInfo timelineInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &timelineType, 0};
        ASSERT_EQ(m_createSemaphore(m_device, &timelineInfo, nullptr, &gate), VK_SUCCESS);
        rendered = BinarySemaphore();
        ASSERT_NE(rendered, VK_NULL_HANDLE);
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1,
                                             &kGateValue, 0, nullptr};
        VkSubmitInfo held{};
        held.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        held.pNext = &values;
        held.waitSemaphoreCount = 1;
        held.pWaitSemaphores = &gate;
        held.pWaitDstStageMask = &stage;
        held.signalSemaphoreCount = 1;
        held.pSignalSemaphores = &rendered;
        ASSERT_EQ(m_submit(m_queue, 1, &held, VK_NULL_HANDLE), VK_SUCCESS);
    }
    VkResult OpenGate(VkSemaphore gate)
    {
        const VkSemaphoreSignalInfo open{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, kGateValue};
        return m_signalSemaphore(m_device, &open);
    }
    static constexpr uint64_t kGateValue = 1;

    // One present of image indices[i] of swapchains[i] each, after `wait`
    // when one is given, with each swapchain's result in results.
    VkResult PresentAll(const std::vector<VkSwapchainKHR>& swapchains, const uint32_t* indices, VkSemaphore wait,
                        VkResult* results)
    {
        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = wait != VK_NULL_HANDLE ? 1 : 0;
        present.pWaitSemaphores = &wait;
        present.swapchainCount = static_cast<uint32_t>(swapchains.size());
        present.pSwapchains = swapchains.data();
        present.pImageIndices = indices;
        present.pResults = results;
        return m_present(m_queue, &present);
    }

    VkResult Create(const SwapchainOptions& o, VkSwapchainKHR& swapchain, VkSurfaceKHR surface = VK_NULL_HANDLE)
    {
        VkSwapchainCreateInfoKHR info =
            SwapchainInfo(surface != VK_NULL_HANDLE ? surface : m_surface, o.format, o.extent, o.images,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, o.mode);
        info.compositeAlpha = o.alpha;
        info.oldSwapchain = o.old;
        swapchain = VK_NULL_HANDLE;
        const VkResult result = m_create(m_device, &info, nullptr, &swapchain);
        if (result == VK_SUCCESS) {
            m_swapchains.push_back(swapchain);
        }
        return result;
    }

    // The next image of `swapchain` into `index`, waiting at most
    // `timeout` nanoseconds, with no semaphore or fence to signal.
    VkResult Acquire(VkSwapchainKHR swapchain, uint32_t& index, uint64_t timeout = 0)
    {
        return m_acquire(m_device, swapchain, timeout, VK_NULL_HANDLE, VK_NULL_HANDLE, &index);
    }

    // A swapchain of the default options on the test's surface that
    // retires `old`.
    VkResult Replace(VkSwapchainKHR old, VkSwapchainKHR& replacement)
    {
        SwapchainOptions options;
        options.old = old;
        return Create(options, replacement);
    }

    void Destroy(VkSwapchainKHR swapchain)
    {
        for (VkSwapchainKHR& kept : m_swapchains) {
            if (kept == swapchain) {
                kept = VK_NULL_HANDLE;
            }
        }
        m_destroy(m_device, swapchain, nullptr);
    }

    VkResult Present(VkSwapchainKHR swapchain, uint32_t index, const std::vector<VkSemaphore>& waits = {})
    {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
        info.pWaitSemaphores = waits.data();
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &index;
        return m_present(m_queue, &info);
    }

    size_t Commits()
    {
        size_t commits = 0;
        m_compositor.Run([&](State& state) {
            for (const auto& commit : state.commits) {
                commits += commit.attached ? 1 : 0;
            }
        });
        return commits;
    }

    bool WaitForAttachedCommits(size_t count)
    {
        return m_compositor.WaitFor([count](State& state) {
            size_t attached = 0;
            for (const auto& commit : state.commits) {
                attached += commit.attached ? 1 : 0;
            }
            return attached >= count;
        });
    }

    // Whether the driver holds a signal of the swapchain's own present
    // semaphore not yet waited for, and the payload word the device writes
    // for it.  Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    static void PresentSemaphoreState(VkSwapchainKHR swapchain, bool& pending, uint64_t& payload)
    {
        VkSemaphore handle = VK_NULL_HANDLE;
        ASSERT_EQ(Wsi::WithSwapchain(Wsi::HandleOf(swapchain),
                                     [&](auto& object) {
                                         handle = object.GetPresentSemaphore();
                                         return EC_SUCCESS;
                                     }),
                  EC_SUCCESS);
        ASSERT_NE(handle, VK_NULL_HANDLE);
        auto* semaphore = reinterpret_cast<Core::Semaphore*>(handle);
        pending = semaphore->GetInternal().IsSignalPending();
        ASSERT_EQ(KmdModelReadGpu(semaphore->GetMsync()->GetSemAddress(), &payload, sizeof(payload)), 1);
    }

    // Raises a GPU fault on the queue, as the emulated device's kernel
    // reports it: the next submission on it meets the loss.
    bool FaultTheQueue() const
    {
        return KmdModelSetQueueFault(QueueId(), 1) == 1;
    }

    // The call that met the loss reset the queue, or this wait for idle
    // meets it first and does: the second wait finds the queue working.
    VkResult WaitIdleAfterTheLoss() const
    {
        VkResult idle = m_waitIdle(m_queue);
        if (idle == VK_ERROR_DEVICE_LOST) {
            idle = m_waitIdle(m_queue);
        }
        return idle;
    }

    PFN_vkCreateSwapchainKHR m_create = nullptr;
    PFN_vkDestroySwapchainKHR m_destroy = nullptr;
    PFN_vkGetSwapchainImagesKHR m_images = nullptr;
    PFN_vkAcquireNextImageKHR m_acquire = nullptr;
    PFN_vkQueuePresentKHR m_present = nullptr;
    PFN_vkCreateSemaphore m_createSemaphore = nullptr;
    PFN_vkDestroySemaphore m_destroySemaphore = nullptr;
    PFN_vkSignalSemaphore m_signalSemaphore = nullptr;
    PFN_vkQueueSubmit m_submit = nullptr;
    PFN_vkQueueWaitIdle m_waitIdle = nullptr;
    std::vector<VkSwapchainKHR> m_swapchains;
    WsiTest::WaylandApp m_second;
    VkSurfaceKHR m_otherSurface = VK_NULL_HANDLE;
};

TEST_F(SwapchainTest, MinImageCountIsTheImageCount)
{
    SwapchainOptions options;
    options.images = 3;
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(options, swapchain), VK_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(m_images(m_device, swapchain, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 3u);
    VkImage images[3] = {};
    count = 2;
    EXPECT_EQ(m_images(m_device, swapchain, &count, images), VK_INCOMPLETE);
    EXPECT_EQ(count, 2u);
    EXPECT_NE(images[0], VK_NULL_HANDLE);
    EXPECT_NE(images[1], VK_NULL_HANDLE);
    EXPECT_EQ(images[2], VK_NULL_HANDLE);
    count = 3;
    ASSERT_EQ(m_images(m_device, swapchain, &count, images), VK_SUCCESS);
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[1], images[2]);
}

TEST_F(SwapchainTest, AcquireTakesTheLowestFreeImageAndTimesOutWhenNoneIsFree)
{
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    for (uint32_t expected = 0; expected < 3; ++expected) {
        uint32_t index = 77;
        ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
        EXPECT_EQ(index, expected);
    }
    const struct {
        const char* name;
        uint64_t timeout;
        VkResult result;
    } cases[] = {
        {"no wait", 0, VK_NOT_READY},
        {"a wait that expires", 2 * 1000 * 1000, VK_TIMEOUT},
        {"below a microsecond", 999, VK_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t index = 5;
        EXPECT_EQ(Acquire(swapchain, index, c.timeout), c.result);
        EXPECT_EQ(index, 0xFFFFFFFFu);
    }
}

TEST_F(SwapchainTest, APresentedImageComesBackForTheNextAcquire)
{
    VkSwapchainKHR swapchain;
    SwapchainOptions options;
    options.images = 2;
    ASSERT_EQ(Create(options, swapchain), VK_SUCCESS);
    uint32_t first = 9;
    uint32_t second = 9;
    ASSERT_EQ(Acquire(swapchain, first), VK_SUCCESS);
    ASSERT_EQ(Acquire(swapchain, second), VK_SUCCESS);
    ASSERT_EQ(Present(swapchain, first), VK_SUCCESS);
    ASSERT_EQ(Present(swapchain, second), VK_SUCCESS);
    // The second commit releases the first buffer; the acquire waits for
    // that release, with a time-out far beyond 2^31 microseconds.
    ASSERT_TRUE(WaitForAttachedCommits(2));
    uint32_t again = 9;
    ASSERT_EQ(Acquire(swapchain, again, 1ULL << 52), VK_SUCCESS);
    EXPECT_EQ(again, first);
}

TEST_F(SwapchainTest, ARetiredSwapchainIsOutOfDateAndStillPresentsWhatItHadAcquired)
{
    VkSwapchainKHR old;
    ASSERT_EQ(Create(SwapchainOptions{}, old), VK_SUCCESS);
    uint32_t held = 9;
    ASSERT_EQ(Acquire(old, held), VK_SUCCESS);
    VkSwapchainKHR replacement;
    ASSERT_EQ(Replace(old, replacement), VK_SUCCESS);
    uint32_t index = 9;
    EXPECT_EQ(Acquire(old, index), VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_EQ(Acquire(replacement, index), VK_SUCCESS);
    EXPECT_EQ(Present(old, held), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(1));
    EXPECT_EQ(Present(replacement, index), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(2));
    // Old before new: the replacement forgets the old one and goes on.
    Destroy(old);
    ASSERT_EQ(Acquire(replacement, index, WsiTest::kWaitBound), VK_SUCCESS);
    EXPECT_EQ(Present(replacement, index), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(3));
}

TEST_F(SwapchainTest, TheReplacementDestroyedFirstLeavesTheOldOneDestroyable)
{
    VkSwapchainKHR old;
    ASSERT_EQ(Create(SwapchainOptions{}, old), VK_SUCCESS);
    uint32_t held = 9;
    ASSERT_EQ(Acquire(old, held), VK_SUCCESS);
    VkSwapchainKHR replacement;
    ASSERT_EQ(Replace(old, replacement), VK_SUCCESS);
    uint32_t index = 9;
    ASSERT_EQ(Acquire(replacement, index), VK_SUCCESS);
    ASSERT_EQ(Present(replacement, index), VK_SUCCESS);
    Destroy(replacement);
    EXPECT_EQ(Present(old, held), VK_SUCCESS);
    Destroy(old);
}

TEST_F(SwapchainTest, TheOldSwapchainDestroyedWhileTheReplacementPresentsOnAnotherThread)
{
    VkSwapchainKHR old;
    ASSERT_EQ(Create(SwapchainOptions{}, old), VK_SUCCESS);
    uint32_t held = 9;
    ASSERT_EQ(Acquire(old, held), VK_SUCCESS);
    ASSERT_EQ(Present(old, held), VK_SUCCESS);
    VkSwapchainKHR replacement;
    ASSERT_EQ(Replace(old, replacement), VK_SUCCESS);
    // The presenting thread reports its results; the test thread checks them.
    std::mutex lock;
    std::condition_variable changed;
    int presented = 0;
    std::vector<VkResult> results;
    std::thread presenter([&] {
        for (int frame = 0; frame < 20; ++frame) {
            uint32_t index = 9;
            VkResult result = Acquire(replacement, index, WsiTest::kWaitBound);
            if (result == VK_SUCCESS) {
                result = Present(replacement, index);
            }
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(result);
            ++presented;
            changed.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return presented >= 2; });
    }
    Destroy(old);
    presenter.join();
    ASSERT_EQ(results.size(), 20u);
    for (VkResult result : results) {
        EXPECT_EQ(result, VK_SUCCESS);
    }
}

TEST_F(SwapchainTest, TheOldSwapchainDestroyedJustAsTheReplacementTakesOver)
{
    // The old swapchain still has frames on screen and in the queue when
    // its replacement's first present and its own destruction meet; the
    // replacement's page-flip thread then reaches the old one's images.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        VkSwapchainKHR old;
        ASSERT_EQ(Create(SwapchainOptions{}, old), VK_SUCCESS);
        for (int frame = 0; frame < 3; ++frame) {
            uint32_t index = 9;
            ASSERT_EQ(Acquire(old, index), VK_SUCCESS);
            ASSERT_EQ(Present(old, index), VK_SUCCESS);
        }
        VkSwapchainKHR replacement;
        ASSERT_EQ(Replace(old, replacement), VK_SUCCESS);
        uint32_t index = 9;
        ASSERT_EQ(Acquire(replacement, index), VK_SUCCESS);
        std::mutex lock;
        std::condition_variable changed;
        bool ready = false;
        bool go = false;
        VkResult presented = VK_RESULT_MAX_ENUM;
        std::thread presenter([&] {
            {
                std::unique_lock<std::mutex> guard(lock);
                ready = true;
                changed.notify_all();
                changed.wait(guard, [&] { return go; });
            }
            presented = Present(replacement, index);
        });
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return ready; });
            go = true;
            changed.notify_all();
        }
        Destroy(old);
        presenter.join();
        EXPECT_EQ(presented, VK_SUCCESS);
        // The replacement goes on alone.
        ASSERT_EQ(Acquire(replacement, index, WsiTest::kWaitBound),
                  VK_SUCCESS);
        EXPECT_EQ(Present(replacement, index), VK_SUCCESS);
        Destroy(replacement);
    }
}

TEST_F(SwapchainTest, AFrameWhoseRenderingTakesLongIsStillPresented)
{
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    uint32_t indices[3] = {9, 9, 9};
    for (uint32_t& index : indices) {
        ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
    }
    // The binary semaphore the present waits for is signalled by a batch
    // that itself waits for a timeline the test holds back.
    VkSemaphore gate = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(HeldBackRendering(gate, rendered));
    TestSupport::LogLines log;
    ASSERT_EQ(Present(swapchain, indices[1], {rendered}), VK_SUCCESS);
    // Every other image is the application's: only a dropped frame could
    // make one free.  The acquire waits out three times the frame time the
    // page-flip thread once gave a fence; the frame is still queued.
    uint32_t again = 9;
    EXPECT_EQ(Acquire(swapchain, again, 100 * 1000 * 1000), VK_TIMEOUT);
    EXPECT_EQ(Commits(), 0u);
    // Once the gate opens the late frame is shown, then the next one.
    ASSERT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(1));
    EXPECT_EQ(Present(swapchain, indices[0]), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(2));
    EXPECT_EQ(log.Count("WSI", "ERROR", "Image " + std::to_string(indices[1]) +
                                            " release fence timeout, errorCode-14."),
              0)
        << log.Text();
    Destroy(swapchain);
    m_destroySemaphore(m_device, rendered, nullptr);
    m_destroySemaphore(m_device, gate, nullptr);
}

TEST_F(SwapchainTest, TheOldSwapchainIsDestroyableOnceTheReplacementsLateFirstFrameIsShown)
{
    VkSwapchainKHR old;
    ASSERT_EQ(Create(SwapchainOptions{}, old), VK_SUCCESS);
    uint32_t shown = 9;
    ASSERT_EQ(Acquire(old, shown), VK_SUCCESS);
    ASSERT_EQ(Present(old, shown), VK_SUCCESS);
    ASSERT_TRUE(WaitForAttachedCommits(1));
    VkSwapchainKHR replacement;
    ASSERT_EQ(Replace(old, replacement), VK_SUCCESS);
    uint32_t index = 9;
    ASSERT_EQ(Acquire(replacement, index), VK_SUCCESS);
    VkSemaphore gate = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;
    ASSERT_NO_FATAL_FAILURE(HeldBackRendering(gate, rendered));
    TestSupport::LogLines log;
    ASSERT_EQ(Present(replacement, index, {rendered}), VK_SUCCESS);
    // The destruction runs aside so that a hang shows as a failure: the
    // hand-over it waits for comes with the late frame once the gate opens.
    std::mutex lock;
    std::condition_variable changed;
    bool destroyed = false;
    std::thread destroyer([&] {
        Destroy(old);
        std::lock_guard<std::mutex> guard(lock);
        destroyed = true;
        changed.notify_all();
    });
    EXPECT_EQ(OpenGate(gate), VK_SUCCESS);
    EXPECT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    bool inTime = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        inTime = changed.wait_for(guard, std::chrono::seconds(20), [&] { return destroyed; });
    }
    if (!inTime) {
        Destroy(replacement);
    }
    destroyer.join();
    EXPECT_TRUE(inTime) << "the old swapchain waited for a hand-over that never came";
    if (inTime) {
        // The late frame was shown, not dropped; the replacement goes on.
        EXPECT_TRUE(WaitForAttachedCommits(2));
        EXPECT_EQ(log.Count("WSI", "ERROR", "Image " + std::to_string(index) + " release fence timeout, errorCode-14."),
                  0)
            << log.Text();
        uint32_t again = 9;
        ASSERT_EQ(Acquire(replacement, again, WsiTest::kWaitBound),
                  VK_SUCCESS);
        EXPECT_EQ(Present(replacement, again), VK_SUCCESS);
        EXPECT_TRUE(WaitForAttachedCommits(3));
        Destroy(replacement);
    }
    m_destroySemaphore(m_device, rendered, nullptr);
    m_destroySemaphore(m_device, gate, nullptr);
}

size_t Attached(const State& state)
{
    size_t attached = 0;
    for (const auto& commit : state.commits) {
        attached += commit.attached ? 1 : 0;
    }
    return attached;
}

TEST_F(SwapchainTest, FifoWaitsForTheFrameDoneAndMailboxDoesNot)
{
    for (VkPresentModeKHR mode : {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}) {
        SCOPED_TRACE(mode);
        // Frame callbacks are answered only when the test says so; each
        // commit releases the buffer it replaces.
        m_compositor.Run([](State& state) {
            state.autoFrame = false;
            state.commits.clear();
            state.frameRequests = 0;
        });
        SwapchainOptions options;
        options.mode = mode;
        VkSwapchainKHR swapchain;
        ASSERT_EQ(Create(options, swapchain), VK_SUCCESS);
        for (int frame = 0; frame < 3; ++frame) {
            uint32_t index = 9;
            ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
            ASSERT_EQ(Present(swapchain, index), VK_SUCCESS);
        }
        uint32_t index = 9;
        if (mode == VK_PRESENT_MODE_MAILBOX_KHR) {
            ASSERT_TRUE(WaitForAttachedCommits(3));
            ASSERT_EQ(Acquire(swapchain, index, WsiTest::kWaitBound),
                      VK_SUCCESS);
            m_compositor.Run([](State& state) { EXPECT_EQ(state.frameRequests, 0u); });
        } else {
            ASSERT_TRUE(WaitForAttachedCommits(1));
            // Until the first frame is done nothing more is committed, so no
            // buffer comes back.
            EXPECT_EQ(Acquire(swapchain, index, 100 * 1000 * 1000),
                      VK_TIMEOUT);
            m_compositor.Run([this](State& state) {
                EXPECT_EQ(state.frameRequests, 1u);
                EXPECT_EQ(Attached(state), 1u);
                m_compositor.SendFrames(state);
            });
            ASSERT_TRUE(WaitForAttachedCommits(2));
            ASSERT_EQ(Acquire(swapchain, index, WsiTest::kWaitBound),
                      VK_SUCCESS);
            EXPECT_EQ(index, 0u);
            m_compositor.Run([this](State& state) {
                EXPECT_EQ(state.frameRequests, 2u);
                EXPECT_EQ(Attached(state), 2u);
                m_compositor.SendFrames(state);
            });
            ASSERT_TRUE(WaitForAttachedCommits(3));
        }
        m_compositor.Run([this](State& state) {
            state.autoFrame = true;
            m_compositor.SendFrames(state);
        });
        Destroy(swapchain);
    }
}

TEST_F(SwapchainTest, RefusedCreateInfos)
{
    const struct {
        const char* name;
        SwapchainOptions options;
        int formatLines;
    } cases[] = {
        {"extent 0 x 480", {3, VK_PRESENT_MODE_FIFO_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_FORMAT_R8G8B8A8_UNORM,
                            {0, 480}, VK_NULL_HANDLE}, 0},
        {"immediate", {3, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_FORMAT_R8G8B8A8_UNORM,
                       {64, 48}, VK_NULL_HANDLE}, 0},
        {"half-float RGBA", {3, VK_PRESENT_MODE_FIFO_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
                             VK_FORMAT_R16G16B16A16_SFLOAT, {64, 48}, VK_NULL_HANDLE}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogLines log;
        VkSwapchainKHR swapchain;
        EXPECT_EQ(Create(c.options, swapchain), VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(swapchain, VK_NULL_HANDLE);
        EXPECT_EQ(log.Count("WSI", "ERROR", "[wayland] Unsupported vkformat 97."), c.formatLines);
        EXPECT_EQ(log.Count("WSI", "ERROR", "[swapchain] Check swapchain create info failed."), 1) << log.Text();
    }
    // Nothing was said to the compositor.
    m_compositor.Run([](State& state) {
        for (const Message& request : state.allRequests) {
            EXPECT_NE(request.name, "create_buffer");
        }
    });
}

// Valid usage forbids a null output pointer, and Vulkan gives no code for
// one: each command answers VK_ERROR_UNKNOWN, which any command may return
// for invalid input, and says once which command it was.  Out-of-memory
// would send the application freeing memory that was never short.  (The
// loader itself stops a process that passes null to the surface queries;
// the driver's answer to those is checked beside the surface tests.)
TEST_F(SwapchainTest, NullArgumentsAreInvalidInputNotOutOfMemory)
{
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = m_surface;
    info.minImageCount = 3;
    info.imageFormat = VK_FORMAT_R8G8B8A8_UNORM;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = {64, 48};
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    const struct {
        const char* command;
        std::function<VkResult()> call;
    } cases[] = {
        {"vkCreateSwapchainKHR", [&] { return m_create(m_device, &info, nullptr, nullptr); }},
        {"vkGetSwapchainImagesKHR", [&] { return m_images(m_device, swapchain, nullptr, nullptr); }},
        {"vkAcquireNextImageKHR",
         [&] { return m_acquire(m_device, swapchain, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr); }},
        {"vkQueuePresentKHR", [&] { return m_present(m_queue, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TestSupport::LogLines log;
        EXPECT_EQ(c.call(), VK_ERROR_UNKNOWN);
        EXPECT_EQ(log.Count("WSI", "ERROR", std::string(c.command) + ": invalid argument (a null pointer or handle)"),
                  1)
            << log.Text();
    }
    // Nothing was made on the way: the swapchain made first is still the
    // one that presents.
    uint32_t index = 9;
    ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
    EXPECT_EQ(Present(swapchain, index), VK_SUCCESS);
}

// Which requests of a kind the compositor received, in order.
std::vector<Message> Requests(const State& state, const std::string& interface, const std::string& name)
{
    std::vector<Message> found;
    for (const Message& request : state.allRequests) {
        if (request.interface == interface && request.name == name) {
            found.push_back(request);
        }
    }
    return found;
}

size_t IndexOf(const State& state, const std::string& interface, const std::string& name, size_t from = 0)
{
    for (size_t i = from; i < state.allRequests.size(); ++i) {
        if (state.allRequests[i].interface == interface && state.allRequests[i].name == name) {
            return i;
        }
    }
    return SIZE_MAX;
}

TEST_F(SwapchainTest, RequestsOfCreationAndOfEachPresent)
{
    const struct {
        const char* name;
        VkPresentModeKHR mode;
        VkCompositeAlphaFlagBitsKHR alpha;
        VkFormat format;
        uint32_t modifierHigh;
        uint32_t modifierLow;
    } cases[] = {
        {"FIFO, opaque, linear", VK_PRESENT_MODE_FIFO_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_FORMAT_R8G8B8A8_UNORM, 0,
         0},
        {"mailbox, inherit, 16-bit", VK_PRESENT_MODE_MAILBOX_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
         VK_FORMAT_R5G6B5_UNORM_PACK16, 0, 0},
        // The compressed modifier 0x0900000000000002 travels as its two
        // halves.
        {"FIFO, opaque, compressed", VK_PRESENT_MODE_FIFO_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
         VK_FORMAT_B8G8R8A8_UNORM, 0x09000000u, 2},
        {"FIFO, opaque, compressed 10-bit", VK_PRESENT_MODE_FIFO_KHR, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
         VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0x09000000u, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_compositor.Run([](State& state) { state.allRequests.clear(); });
        SwapchainOptions options;
        options.mode = c.mode;
        options.alpha = c.alpha;
        options.format = c.format;
        VkSwapchainKHR swapchain;
        ASSERT_EQ(Create(options, swapchain), VK_SUCCESS);
        uint32_t index = 9;
        ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
        const size_t before = Commits();
        ASSERT_EQ(Present(swapchain, index), VK_SUCCESS);
        ASSERT_TRUE(WaitForAttachedCommits(before + 1)) << [this] {
            std::string seen;
            m_compositor.Run([&](State& state) {
                for (const Message& event : state.events) {
                    seen += event.interface + "." + event.name + (event.texts.empty() ? "" : " " + event.texts[0]) +
                            "\n";
                }
            });
            return seen;
        }();
        const bool opaque = c.alpha == VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        const bool fifo = c.mode == VK_PRESENT_MODE_FIFO_KHR;
        m_compositor.Run([&](State& state) {
            const std::vector<Message> buffers = Requests(state, "orvanta_buffer_sharing", "create_buffer");
            ASSERT_EQ(buffers.size(), 3u);
            for (const Message& buffer : buffers) {
                ASSERT_EQ(buffer.numbers.size(), 8u);
                EXPECT_EQ(buffer.numbers[1], 64);
                EXPECT_EQ(buffer.numbers[2], 48);
                EXPECT_EQ(buffer.numbers[5], static_cast<int64_t>(c.modifierHigh));
                EXPECT_EQ(buffer.numbers[6], static_cast<int64_t>(c.modifierLow));
            }
            const size_t firstBuffer = IndexOf(state, "orvanta_buffer_sharing", "create_buffer");
            const size_t region = IndexOf(state, "wl_compositor", "create_region");
            const std::vector<Message> adds = Requests(state, "wl_region", "add");
            if (opaque) {
                ASSERT_LT(region, firstBuffer);
                ASSERT_EQ(adds.size(), 1u);
                EXPECT_EQ(adds[0].numbers, (std::vector<int64_t>{0, 0, 64, 48}));
                const size_t set = IndexOf(state, "wl_surface", "set_opaque_region");
                EXPECT_LT(set, firstBuffer);
                EXPECT_LT(IndexOf(state, "wl_surface", "commit", set), firstBuffer);
            } else {
                EXPECT_EQ(region, SIZE_MAX);
                EXPECT_TRUE(adds.empty());
            }
            // One present: attach, damage of everything, a frame callback in
            // FIFO only, commit.
            const size_t attach = IndexOf(state, "wl_surface", "attach", firstBuffer);
            ASSERT_NE(attach, SIZE_MAX);
            const size_t damage = IndexOf(state, "wl_surface", "damage", attach);
            ASSERT_NE(damage, SIZE_MAX);
            EXPECT_EQ(state.allRequests[damage].numbers,
                      (std::vector<int64_t>{0, 0, INT32_MAX, INT32_MAX}));
            const size_t frame = IndexOf(state, "wl_surface", "frame", attach);
            const size_t commit = IndexOf(state, "wl_surface", "commit", attach);
            ASSERT_NE(commit, SIZE_MAX);
            if (fifo) {
                EXPECT_LT(frame, commit);
            } else {
                EXPECT_EQ(frame, SIZE_MAX);
            }
        });
        Destroy(swapchain);
    }
}

TEST_F(SwapchainTest, TwoSwapchainsWhenTheFirstPresentFails)
{
    VkSwapchainKHR first;
    VkSwapchainKHR other;
    ASSERT_NO_FATAL_FAILURE(TwoSwapchains(first, other));
    uint32_t index = 9;
    ASSERT_EQ(Acquire(other, index), VK_SUCCESS);
    // The first swapchain's image 1 was never acquired: its present fails.
    const uint32_t indices[2] = {1, index};
    VkResult results[2] = {VK_RESULT_MAX_ENUM, VK_RESULT_MAX_ENUM};
    EXPECT_EQ(PresentAll({first, other}, indices, VK_NULL_HANDLE, results), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(results[0], VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(results[1], VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(1));
    Destroy(other);
    Destroy(first);
}

TEST_F(SwapchainTest, OneBinarySemaphoreServesEverySwapchainOfAPresent)
{
    VkSwapchainKHR a;
    VkSwapchainKHR b;
    ASSERT_NO_FATAL_FAILURE(TwoSwapchains(a, b));
    const VkSemaphore rendered = BinarySemaphore();
    ASSERT_NE(rendered, VK_NULL_HANDLE);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        uint32_t indices[2] = {9, 9};
        ASSERT_EQ(Acquire(a, indices[0], WsiTest::kWaitBound), VK_SUCCESS);
        ASSERT_EQ(Acquire(b, indices[1], WsiTest::kWaitBound), VK_SUCCESS);
        ASSERT_EQ(SubmitSignal(rendered), VK_SUCCESS);
        ASSERT_EQ(PresentAll({a, b}, indices, rendered, nullptr), VK_SUCCESS);
        // Both frames are shown: none waits on a semaphore already consumed.
        ASSERT_TRUE(WaitForAttachedCommits(2 * (frame + 1)));
    }
    EXPECT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    Destroy(b);
    Destroy(a);
    m_destroySemaphore(m_device, rendered, nullptr);
}

// A swapchain whose share of a present fails still takes its share of the
// wait, so its semaphore is not left signalled for the next present: later
// frames of both are shown and the queue drains.
TEST_F(SwapchainTest, AFailedShareOfAPresentStillTakesItsWait)
{
    VkSwapchainKHR a;
    VkSwapchainKHR b;
    ASSERT_NO_FATAL_FAILURE(TwoSwapchains(a, b));
    const VkSemaphore rendered = BinarySemaphore();
    ASSERT_NE(rendered, VK_NULL_HANDLE);
    uint32_t shown = 0;
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        uint32_t indices[2] = {9, 9};
        ASSERT_EQ(Acquire(a, indices[0], WsiTest::kWaitBound), VK_SUCCESS);
        // The first frame names an image of the second swapchain that was
        // never acquired, so that share fails.
        const bool failing = frame == 0;
        if (!failing) {
            ASSERT_EQ(Acquire(b, indices[1], WsiTest::kWaitBound),
                      VK_SUCCESS);
        } else {
            indices[1] = 0;
        }
        ASSERT_EQ(SubmitSignal(rendered), VK_SUCCESS);
        // A frame whose work is not done within the page-flip thread's
        // fence wait is dropped; on a loaded machine the device may take
        // that long, and a dropped frame is not what this test is about.
        ASSERT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
        VkResult results[2] = {VK_ERROR_UNKNOWN, VK_ERROR_UNKNOWN};
        const VkResult result = PresentAll({a, b}, indices, rendered, results);
        EXPECT_EQ(results[0], VK_SUCCESS);
        if (failing) {
            EXPECT_NE(result, VK_SUCCESS);
            EXPECT_NE(results[1], VK_SUCCESS);
            // Once the queue is idle, the shared wait's signal of each
            // swapchain has been waited for, the failed one's too: no
            // signal is left pending and the payload is back to unsignalled.
            ASSERT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
            for (VkSwapchainKHR swapchain : {a, b}) {
                SCOPED_TRACE(swapchain == a ? "presented" : "failed");
                bool pending = true;
                uint64_t payload = ~0ULL;
                ASSERT_NO_FATAL_FAILURE(PresentSemaphoreState(swapchain, pending, payload));
                EXPECT_FALSE(pending);
                EXPECT_EQ(payload, 0u);
            }
            shown += 1;
        } else {
            EXPECT_EQ(result, VK_SUCCESS);
            EXPECT_EQ(results[1], VK_SUCCESS);
            shown += 2;
        }
        ASSERT_TRUE(WaitForAttachedCommits(shown));
    }
    EXPECT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    Destroy(b);
    Destroy(a);
    m_destroySemaphore(m_device, rendered, nullptr);
}

// The GPU faults on the queue a present waits on: the submission that
// takes the present's wait meets the loss, and the application hears
// VK_ERROR_DEVICE_LOST, not a generic failure; the image goes back free and,
// once the loss is answered, the swapchain presents again.
TEST_F(SwapchainTest, APresentThatMeetsADeviceLossAnswersTheLoss)
{
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    const VkSemaphore rendered = BinarySemaphore();
    ASSERT_NE(rendered, VK_NULL_HANDLE);

    uint32_t index = 9;
    ASSERT_EQ(Acquire(swapchain, index, WsiTest::kWaitBound),
              VK_SUCCESS);
    ASSERT_EQ(SubmitSignal(rendered), VK_SUCCESS);
    ASSERT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    ASSERT_TRUE(FaultTheQueue());
    EXPECT_EQ(Present(swapchain, index, {rendered}), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);

    // The failed present gave its image back.
    uint32_t again = 9;
    ASSERT_EQ(Acquire(swapchain, again, WsiTest::kWaitBound),
              VK_SUCCESS);
    EXPECT_EQ(again, index);
    ASSERT_EQ(SubmitSignal(rendered), VK_SUCCESS);
    EXPECT_EQ(Present(swapchain, again, {rendered}), VK_SUCCESS);
    EXPECT_TRUE(WaitForAttachedCommits(1));
    EXPECT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    Destroy(swapchain);
    m_destroySemaphore(m_device, rendered, nullptr);
}

// The same loss met by the batch that shares one present's wait among two
// swapchains: each swapchain's result and the present's own are the loss,
// and both images go back free.
TEST_F(SwapchainTest, ASharedPresentThatMeetsADeviceLossAnswersTheLossForEverySwapchain)
{
    VkSwapchainKHR a;
    VkSwapchainKHR b;
    ASSERT_NO_FATAL_FAILURE(TwoSwapchains(a, b));
    const VkSemaphore rendered = BinarySemaphore();
    ASSERT_NE(rendered, VK_NULL_HANDLE);
    uint32_t indices[2] = {9, 9};
    ASSERT_EQ(Acquire(a, indices[0], WsiTest::kWaitBound), VK_SUCCESS);
    ASSERT_EQ(Acquire(b, indices[1], WsiTest::kWaitBound), VK_SUCCESS);
    ASSERT_EQ(SubmitSignal(rendered), VK_SUCCESS);
    ASSERT_EQ(m_waitIdle(m_queue), VK_SUCCESS);
    ASSERT_TRUE(FaultTheQueue());

    VkResult results[2] = {VK_RESULT_MAX_ENUM, VK_RESULT_MAX_ENUM};
    EXPECT_EQ(PresentAll({a, b}, indices, rendered, results), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(results[0], VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(results[1], VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(WaitIdleAfterTheLoss(), VK_SUCCESS);

    // Neither image stays taken by the present that failed.
    uint32_t again[2] = {9, 9};
    EXPECT_EQ(Acquire(a, again[0], WsiTest::kWaitBound), VK_SUCCESS);
    EXPECT_EQ(Acquire(b, again[1], WsiTest::kWaitBound), VK_SUCCESS);
    EXPECT_EQ(again[0], indices[0]);
    EXPECT_EQ(again[1], indices[1]);
    Destroy(b);
    Destroy(a);
    m_destroySemaphore(m_device, rendered, nullptr);
}

TEST_F(SwapchainTest, ASecondDeviceAnnouncementReplacesTheFirstWithoutALeak)
{
    // Files of the emulated DRM device open in this process: the
    // compositor's, and whatever a first swapchain and its present leave
    // open for the process.
    VkSwapchainKHR first;
    ASSERT_EQ(Create(SwapchainOptions{}, first), VK_SUCCESS);
    uint32_t index = 9;
    ASSERT_EQ(Acquire(first, index), VK_SUCCESS);
    ASSERT_EQ(Present(first, index), VK_SUCCESS);
    ASSERT_TRUE(WaitForAttachedCommits(1));
    Destroy(first);
    const size_t before = KmdDrmOpenFileCount();
    m_compositor.Run([](State& state) {
        state.events.clear();
        state.repeatAllocDevice = 1;
    });
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    m_compositor.Run([](State& state) {
        size_t announcements = 0;
        for (const Message& event : state.events) {
            announcements += event.name == "alloc_device" ? 1 : 0;
        }
        EXPECT_EQ(announcements, 2u);
    });
    // The buffers live on the device the second announcement opened.
    ASSERT_EQ(Acquire(swapchain, index), VK_SUCCESS);
    ASSERT_EQ(Present(swapchain, index), VK_SUCCESS);
    ASSERT_TRUE(WaitForAttachedCommits(2));
    Destroy(swapchain);
    EXPECT_EQ(KmdDrmOpenFileCount(), before);
}

class ForeignCompositorTest : public WsiTest::OwnCompositorTest {};

TEST_F(ForeignCompositorTest, ABufferSharingGlobalOfAnotherVersionIsRefused)
{
    for (uint32_t version : {4u, 6u}) {
        SCOPED_TRACE(version);
        ASSERT_NO_FATAL_FAILURE(OpenSurface(version));
        TestSupport::DeviceCreateInfo deviceInfo;
        const std::vector<const char*> deviceExtensions = {"VK_KHR_swapchain"};
        deviceInfo.Extensions(deviceExtensions);
        VkDevice device = VK_NULL_HANDLE;
        ASSERT_EQ(Inst<PFN_vkCreateDevice>("vkCreateDevice")(m_gpu, &deviceInfo.info, nullptr, &device), VK_SUCCESS);
        auto gdpa = Inst<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
        auto createSwapchain = reinterpret_cast<PFN_vkCreateSwapchainKHR>(gdpa(device, "vkCreateSwapchainKHR"));
        ASSERT_NE(createSwapchain, nullptr);
        VkSwapchainCreateInfoKHR sc{};
        sc.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        sc.surface = m_surface;
        sc.minImageCount = 2;
        sc.imageFormat = VK_FORMAT_R8G8B8A8_UNORM;
        sc.imageExtent = {32, 32};
        sc.imageArrayLayers = 1;
        sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        TestSupport::LogLines log;
        EXPECT_EQ(createSwapchain(device, &sc, nullptr, &swapchain), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(swapchain, VK_NULL_HANDLE);
        EXPECT_EQ(log.Count("WSI", "ERROR", "[wayland] protocol version incompatibile[5][" +
                                                std::to_string(version) + "]."),
                  1)
            << log.Text();
        EXPECT_EQ(log.Count("WSI", "ERROR", "[wayland] register protocol failed."), 1);
        Inst<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
        CloseSurface();
    }
}

// On the primary node the device the compositor names is authenticated:
// the magic goes to the compositor after its device announcement.
class PrimaryNodeSwapchainTest : public SwapchainTest {
protected:
    void SetUp() override { SetUpOn("/dev/dri/card0"); }
};

TEST_F(PrimaryNodeSwapchainTest, AuthFollowsTheDeviceAnnouncement)
{
    VkSwapchainKHR swapchain;
    ASSERT_EQ(Create(SwapchainOptions{}, swapchain), VK_SUCCESS);
    m_compositor.Run([](State& state) {
        size_t announced = SIZE_MAX;
        for (size_t i = 0; i < state.events.size(); ++i) {
            if (state.events[i].name == "alloc_device") {
                announced = i;
            }
        }
        ASSERT_NE(announced, SIZE_MAX);
        const std::vector<Message> auths = Requests(state, "orvanta_buffer_sharing", "auth");
        ASSERT_EQ(auths.size(), 1u);
        // Requests and events are logged apart; the auth is the first
        // buffer-sharing request after the binding, before any buffer.
        EXPECT_LT(IndexOf(state, "orvanta_buffer_sharing", "auth"),
                  IndexOf(state, "orvanta_buffer_sharing", "create_buffer"));
    });
}

}  // namespace
