// X11 swapchains through the system's loader on a Xvfb of the test's own:
// the create-info checks, whole frames (acquire, clear, present) with the
// Present completions a second client sees, FIFO and mailbox targets, a
// resized and a destroyed window, the DRI3 path against a scripted server,
// and vkcube on the same server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/wsi/present/tests/x11_script.h"
#include "umd/wsi/present/tests/x11_swapchain_fixture.h"

namespace X11SwapchainTests {

using X11Test::kImages;
using X11Test::X11SwapchainTest;

TEST_F(X11SwapchainTest, CreateInfoChecksRefuseWithTheirMessages)
{
    const std::string noFormat = "[X11 swapchain] Check create info failed, format is not supported.";
    const struct {
        const char* name;
        void (*edit)(VkSwapchainCreateInfoKHR&);
        std::vector<std::string> messages;
    } cases[] = {
        {"one image", [](VkSwapchainCreateInfoKHR& i) { i.minImageCount = 1; },
         {"[X11 swapchain] Check create info failed, image count is less than 2."}},
        {"display-P3 colour space",
         [](VkSwapchainCreateInfoKHR& i) { i.imageColorSpace = VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT; },
         {"[X11 swapchain] color space is 1000104001, not srgb nonlinerar.", noFormat}},
        {"a format of another depth", [](VkSwapchainCreateInfoKHR& i) { i.imageFormat = VK_FORMAT_R5G6B5_UNORM_PACK16; },
         {noFormat}},
        {"immediate mode", [](VkSwapchainCreateInfoKHR& i) { i.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR; },
         {"[X11 swapchain] Check create info failed, present mode 0 is not supported."}},
        {"two layers", [](VkSwapchainCreateInfoKHR& i) { i.imageArrayLayers = 2; },
         {"[X11 swapchain] Check create info failed, image array layrers must be 1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkSwapchainCreateInfoKHR info = Info();
        c.edit(info);
        TestSupport::LogLines log;
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain),
                  VK_ERROR_INITIALIZATION_FAILED);
        EXPECT_EQ(swapchain, VK_NULL_HANDLE);
        for (const std::string& message : c.messages) {
            EXPECT_EQ(log.Count("WSI", "ERROR", message), 1) << message << "\n" << log.Text();
        }
        EXPECT_EQ(log.Count("WSI", "ERROR", "[swapchain] Check swapchain create info failed."), 1);
    }
}

// The first pixel of the window as the server holds it.
uint32_t FirstPixel(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, 1, 1, ~0u), nullptr);
    if (reply == nullptr) {
        return 0xDEADBEEF;
    }
    uint32_t pixel = 0;
    memcpy(&pixel, xcb_get_image_data(reply), std::min<size_t>(4, xcb_get_image_data_length(reply)));
    free(reply);
    return pixel;
}

struct FramesCase {
    const char* name;
    bool sharedMemory;
    uint8_t depth;
    VkFormat format;
    uint32_t serverStride;  // bytes of one row of a 64-pixel-wide pixmap
};

// Copies through shared memory and PutImage, R5G6B5 images (16 bits a pixel
// in their buffers) into 16-bit pixmaps and A2R10G10B10 images into depth-30
// ones; under the validation layer.
class X11FramesTest : public X11SwapchainTest, public testing::WithParamInterface<FramesCase> {
protected:
    void SetUp() override
    {
        m_validation = true;
        m_depth = GetParam().depth;
        m_format = GetParam().format;
        m_serverArguments = {"-screen", "0", "320x240x" + std::to_string(GetParam().depth)};
        if (!GetParam().sharedMemory) {
            m_serverArguments.insert(m_serverArguments.end(), {"-extension", "MIT-SHM"});
        }
        X11SwapchainTest::SetUp();
    }
};

TEST_P(X11FramesTest, TenFifoFramesCompleteWithSerialsOneToTen)
{
    const FramesCase& c = GetParam();
    X11Test::PresentWatcher watcher;
    ASSERT_TRUE(watcher.Watch(m_server.Display(), m_window));
    const uint32_t background = FirstPixel(m_connection, m_window);
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    constexpr uint32_t kFrames = 10;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(Frame(), VK_SUCCESS) << "frame " << frame;
    }
    ASSERT_TRUE(watcher.WaitForSerial(kFrames));
    std::vector<uint32_t> expected;
    for (uint32_t serial = 1; serial <= kFrames; ++serial) {
        expected.push_back(serial);
    }
    EXPECT_EQ(watcher.serials, expected);
    const X11Script::Record record = X11Script::Snapshot();
    ASSERT_EQ(record.presents.size(), kFrames);
    // The copy path has no idle fence; FIFO aims one frame past the last
    // completion, the first at 1.
    EXPECT_EQ(record.presents[0].targetMsc, 1u);
    for (const X11Script::PresentRequest& p : record.presents) {
        EXPECT_EQ(p.window, m_window);
        EXPECT_EQ(p.options, 0u);
        EXPECT_EQ(p.idleFence, 0u);
        EXPECT_NE(p.targetMsc, 0u);
    }
    // Before each present, the whole image went into the presented pixmap
    // in the server's format: one shared-memory put, or bands of rows.
    size_t put = 0;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        uint32_t rows = 0;
        while (put < record.puts.size() && record.puts[put].drawable == record.presents[frame].pixmap &&
               rows < m_extent.height) {
            const X11Script::PutImage& p = record.puts[put++];
            EXPECT_EQ(p.format, XCB_IMAGE_FORMAT_Z_PIXMAP);
            EXPECT_EQ(p.depth, c.depth);
            EXPECT_EQ(p.width, m_extent.width);
            EXPECT_EQ(p.segment != 0, c.sharedMemory);
            EXPECT_EQ(p.y, static_cast<int16_t>(rows));
            if (!c.sharedMemory) {
                EXPECT_EQ(p.bytes, p.height * c.serverStride);
            }
            rows += p.height;
        }
        EXPECT_EQ(rows, m_extent.height);
    }
    EXPECT_EQ(put, record.puts.size());
    // The window shows the images, not its background.
    EXPECT_NE(FirstPixel(m_connection, m_window), background);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

INSTANTIATE_TEST_SUITE_P(Copies, X11FramesTest,
                         testing::Values(FramesCase{"SharedMemory", true, 24, VK_FORMAT_B8G8R8A8_UNORM, 256},
                                         FramesCase{"PutImage", false, 24, VK_FORMAT_B8G8R8A8_UNORM, 256},
                                         FramesCase{"PutImageDepth16", false, 16, VK_FORMAT_R5G6B5_UNORM_PACK16,
                                                    128},
                                         FramesCase{"SharedMemoryDepth30", true, 30,
                                                    VK_FORMAT_A2R10G10B10_UNORM_PACK32, 256}),
                         [](const testing::TestParamInfo<FramesCase>& info) { return info.param.name; });

// The process's open descriptors.
std::vector<int> OpenDescriptors()
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.push_back(atoi(entry->d_name));
        }
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// What a swapchain opens (the render node, its buffers, the copies' shared
// memory) must not leak into the application's children.
TEST_F(X11SwapchainTest, EveryDescriptorTheSwapchainOpensIsCloseOnExec)
{
    const std::vector<int> before = OpenDescriptors();
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    ASSERT_EQ(Frame(), VK_SUCCESS);
    int added = 0;
    for (int fd : OpenDescriptors()) {
        if (std::binary_search(before.begin(), before.end(), fd)) {
            continue;
        }
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) {
            continue;  // the listing's own descriptor
        }
        ++added;
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        (void)readlink(link.c_str(), target, sizeof(target) - 1);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " (" << target << ")";
    }
    EXPECT_GT(added, 0);
}

TEST_F(X11SwapchainTest, MailboxPresentsTargetNoFrame)
{
    X11Test::PresentWatcher watcher;
    ASSERT_TRUE(watcher.Watch(m_server.Display(), m_window));
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain(VK_PRESENT_MODE_MAILBOX_KHR));
    for (uint32_t frame = 0; frame < 4; ++frame) {
        ASSERT_EQ(Frame(), VK_SUCCESS) << "frame " << frame;
    }
    ASSERT_TRUE(watcher.WaitForSerial(4));
    const X11Script::Record record = X11Script::Snapshot();
    ASSERT_EQ(record.presents.size(), 4u);
    for (const X11Script::PresentRequest& p : record.presents) {
        EXPECT_EQ(p.targetMsc, 0u);
        EXPECT_EQ(p.options, 0u);
        EXPECT_EQ(p.divisor, 0u);
        EXPECT_EQ(p.remainder, 0u);
    }
}

TEST_F(X11SwapchainTest, AResizedWindowMakesEveryLaterAcquireOutOfDate)
{
    X11Test::PresentWatcher watcher;
    ASSERT_TRUE(watcher.Watch(m_server.Display(), m_window));
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    ASSERT_EQ(Frame(), VK_SUCCESS);
    const uint32_t size[] = {100, 70};
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    // The configure event is in the application's connection before the
    // next present reads its events.
    Sync();
    // The page-flip thread may still be waiting for the first completion
    // and read the event then: the next acquire already fails.
    const VkResult next = Frame();
    if (next == VK_SUCCESS) {
        // Its completion is seen only once the page-flip thread, which read
        // the configure event before sending it, has.
        ASSERT_TRUE(watcher.WaitForSerial(2));
    } else {
        ASSERT_EQ(next, VK_ERROR_OUT_OF_DATE_KHR);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t index = 0;
        // No wait: a time-out without limit would hang here.
        EXPECT_EQ(Acquire(UINT64_MAX, index), VK_ERROR_OUT_OF_DATE_KHR);
        EXPECT_EQ(index, UINT32_MAX);
    }
}

// What an application does on the out-of-date result: a swapchain of the
// window's new size replaces the old one and its frames reach the window.
TEST_F(X11SwapchainTest, AReplacementOfTheResizedWindowsSizePresents)
{
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    ASSERT_EQ(Frame(), VK_SUCCESS);
    const uint32_t size[] = {100, 70};
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    Sync();
    // The page-flip thread reads the resize at its next present at the
    // latest; from then on every acquire reports it.
    VkResult result = VK_SUCCESS;
    for (uint32_t frame = 0; frame < 2 * kImages && result == VK_SUCCESS; ++frame) {
        result = Frame();
    }
    ASSERT_EQ(result, VK_ERROR_OUT_OF_DATE_KHR);
    VkSurfaceCapabilitiesKHR caps{};
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, m_surface, &caps),
              VK_SUCCESS);
    EXPECT_EQ(caps.currentExtent.width, 100u);
    EXPECT_EQ(caps.currentExtent.height, 70u);

    m_extent = caps.currentExtent;
    VkSwapchainCreateInfoKHR info = Info();
    info.oldSwapchain = m_swapchain;
    VkSwapchainKHR replacement = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &replacement),
              VK_SUCCESS);
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, m_swapchain, nullptr);
    m_swapchain = replacement;
    // Frames the old swapchain had queued may still be presented until its
    // page-flip thread has ended, which its destruction waits for.
    const size_t presentsBefore = X11Script::Snapshot().presents.size();
    uint32_t count = kImages;
    ASSERT_EQ(Fn<PFN_vkGetSwapchainImagesKHR>("vkGetSwapchainImagesKHR")(m_device, m_swapchain, &count,
                                                                         m_images.data()),
              VK_SUCCESS);
    constexpr uint32_t kFrames = 4;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(Frame(), VK_SUCCESS) << "frame " << frame;
    }
    // The replacement's own serials, from 1.
    ASSERT_TRUE(X11Test::WaitUntil([&] { return X11Script::Snapshot().presents.size() == presentsBefore + kFrames; }));
    const X11Script::Record record = X11Script::Snapshot();
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        EXPECT_EQ(record.presents[presentsBefore + frame].serial, frame + 1);
        EXPECT_EQ(record.presents[presentsBefore + frame].window, m_window);
    }
    // Four frames on three images: the server let go of the earlier ones.
    uint32_t index = 0;
    EXPECT_EQ(Acquire(X11Test::kAcquireBound, index), VK_SUCCESS);
}

TEST_F(X11SwapchainTest, ADestroyedWindowLosesTheSurfaceWhilePresenting)
{
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    ASSERT_EQ(Frame(), VK_SUCCESS);
    // The page-flip thread may find the window gone as soon as it is
    // destroyed, so the log is read from before.
    TestSupport::LogLines log;
    xcb_destroy_window(m_connection, m_window);
    Sync();
    // Presenting itself still succeeds; the page-flip thread finds the
    // window gone while it waits for the completion.
    ASSERT_EQ(Frame(), VK_SUCCESS);
    VkResult result = VK_SUCCESS;
    const auto deadline = std::chrono::steady_clock::now() + X11Test::kWaitBound;
    while (result != VK_ERROR_SURFACE_LOST_KHR && std::chrono::steady_clock::now() < deadline) {
        uint32_t index = 0;
        // Each try waits up to a millisecond for an image to come back.
        result = Acquire(1000 * 1000, index);
    }
    EXPECT_EQ(result, VK_ERROR_SURFACE_LOST_KHR);
    // Each frame the page-flip thread still holds may find it.
    EXPECT_GE(log.Count("WSI", "ERROR", "[X11] Window status is abnormal, error code is 3."), 1) << log.Text();
    uint32_t index = 0;
    EXPECT_EQ(Acquire(UINT64_MAX, index), VK_ERROR_SURFACE_LOST_KHR);
}

TEST_F(X11SwapchainTest, DestructionEndsWhileTheServerNeverCompletes)
{
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    X11Script::SwallowPresents(true);
    // The page-flip thread now waits for a completion that never comes,
    // on a healthy window.
    ASSERT_EQ(Frame(), VK_SUCCESS);
    ASSERT_TRUE(X11Test::WaitUntil([] { return X11Script::Snapshot().presents.size() == 1; }));
    std::mutex lock;
    std::condition_variable changed;
    bool destroyed = false;
    std::thread destroyer([&] {
        Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, m_swapchain, nullptr);
        std::lock_guard<std::mutex> guard(lock);
        destroyed = true;
        changed.notify_one();
    });
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        ended = changed.wait_for(guard, X11Test::kWaitBound, [&] { return destroyed; });
    }
    if (!ended) {
        // A lost window ends the wait in any case, so the thread can be
        // joined and the failure shown.
        xcb_destroy_window(m_connection, m_window);
        Sync();
    }
    destroyer.join();
    m_swapchain = VK_NULL_HANDLE;
    EXPECT_TRUE(ended) << "the destruction waited on the server";
}

TEST_F(X11SwapchainTest, Dri3ImportsEachBufferOnceWithItsOwnDescriptorAndFence)
{
    X11Script::Reset(true);
    X11Test::PresentWatcher watcher;
    ASSERT_TRUE(watcher.Watch(m_server.Display(), m_window));
    ASSERT_NO_FATAL_FAILURE(MakeSwapchain());
    constexpr uint32_t kFrames = 6;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(Frame(), VK_SUCCESS) << "frame " << frame;
    }
    ASSERT_TRUE(watcher.WaitForSerial(kFrames));
    const X11Script::Record record = X11Script::Snapshot();
    ASSERT_EQ(record.pixmaps.size(), kImages);
    ASSERT_EQ(record.fences.size(), kImages);
    for (uint32_t i = 0; i < kImages; ++i) {
        SCOPED_TRACE(i);
        const X11Script::PixmapFromBuffer& p = record.pixmaps[i];
        EXPECT_EQ(p.window, m_window);
        EXPECT_EQ(p.width, m_extent.width);
        EXPECT_EQ(p.height, m_extent.height);
        EXPECT_EQ(p.depth, 24);
        EXPECT_EQ(p.bitsPerPixel, 32);
        // The linear layout's rows, padded as the allocator pads them.
        EXPECT_GE(p.stride, m_extent.width * 4u);
        EXPECT_LE(static_cast<uint64_t>(p.stride) * p.height, static_cast<uint64_t>(p.size));
        // A descriptor of the image's own buffer, whole.
        EXPECT_NE(p.inode, 0u);
        EXPECT_GE(static_cast<uint64_t>(p.fileSize), static_cast<uint64_t>(p.stride) * p.height);
        EXPECT_EQ(static_cast<uint64_t>(p.size), static_cast<uint64_t>(p.fileSize));
        for (uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(record.pixmaps[j].inode, p.inode) << "one buffer per image";
        }
        // Each image's fence is made on its pixmap, untriggered, from an
        // open shared-memory descriptor.
        EXPECT_EQ(record.fences[i].drawable, p.pixmap);
        EXPECT_EQ(record.fences[i].triggered, 0);
        EXPECT_TRUE(record.fences[i].fdOpen);
    }
    ASSERT_EQ(record.presents.size(), kFrames);
    for (uint32_t f = 0; f < kFrames; ++f) {
        const X11Script::PresentRequest& present = record.presents[f];
        EXPECT_EQ(present.serial, f + 1);
        // The idle fence is the one made for the presented pixmap.
        bool matched = false;
        for (uint32_t i = 0; i < kImages; ++i) {
            matched = matched || (record.pixmaps[i].pixmap == present.pixmap && record.fences[i].fence ==
                                                                                      present.idleFence);
        }
        EXPECT_TRUE(matched) << "frame " << f;
    }
    // Six frames on three images: at least three came back through their
    // fences.
    EXPECT_GE(record.fenceAwaits, kFrames - kImages);
}

TEST_F(X11SwapchainTest, VkcubeRunsAHundredFramesAndExits)
{
    const char* program = "/usr/bin/vkcube";
    if (access(program, X_OK) != 0) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs vulkan-tools)";
    }
    std::vector<std::string> env;
    ASSERT_NO_FATAL_FAILURE(TestSupport::DriverClientEnvironment("DISPLAY=" + m_server.Display(), env));
    std::string output;
    const int status = TestSupport::RunProgram(program, {"--c", "100"}, env, 600, output);
    EXPECT_EQ(status, 0) << output;
}

}  // namespace X11SwapchainTests
