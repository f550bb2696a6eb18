// What an idle swapchain costs the processor: an application that made a
// FIFO swapchain on a Wayland surface of the test compositor (the one the
// tests use, run by the benchmark itself) or on an X11 window of an Xvfb of
// the benchmark's own, cleared and presented one frame and then waits.
// While it waits the driver's threads should sleep: each process measures
// the processor time its driver threads take over a bounded idle window,
// per second, from the threads' own run-time counters
// (/proc/self/task/*/schedstat, in nanoseconds; /proc/self/task/*/stat's
// clock ticks where that is missing), and how often they were scheduled.
// The application's own thread is not counted, nor the emulated device's
// threads (named "kmd-"), which stand in for the kernel and the GPU.  Ours
// on the emulated device runs against Mesa's lavapipe through the same
// loader, each in fresh processes, the two alternating round by round.
// Goal: at most 2 ms per second.
//
//   bench_swapchain [--rounds N] [--idle SECONDS]
//   bench_swapchain --child wayland|x11 SECONDS   (one measuring process)
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <wayland-client.h>
#include <xcb/xcb.h>
#include <vulkan/vulkan_core.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xcb.h>

#include "bench_child.h"
#include "umd/utils/testsupport/thread_scan.h"
#include "umd/utils/testsupport/wayland_app.h"
#include "umd/utils/testsupport/wayland_compositor.h"
#include "umd/utils/testsupport/xvfb_server.h"

namespace {

// It only fills the goal column of the final table: no result is compared with it, and a run above
// it still exits with 0.
constexpr double kGoalMsPerSecond = 2.0;
// The presented frame reaches the server and its completion comes back
// well within this; what runs after it is the idle cost.
constexpr double kSettleSeconds = 0.5;
// Ten seconds in nanoseconds, the limit for both the image acquire and the fence wait, so a stuck
// frame ends the child with a message instead of blocking the round. The ull suffix keeps the
// product in 64 bits: 10,000,000,000 does not fit in 32.
constexpr uint64_t kWaitNs = 10ull * 1000 * 1000 * 1000;
// Side of the X11 window in pixels, and also the swapchain's extent when the surface leaves the
// size to the application.
constexpr uint32_t kWindowSize = 256;

// One thread's counters: processor time in nanoseconds and the number of
// times it was given a processor.
struct ThreadTimes {
    std::string name;
    double ns = 0;
    // Stays 0 when the numbers come from ReadStat, which has no such counter.
    double runs = 0;
};

// Fills t only when all three numbers were read, so on failure ReadStat can start from an
// untouched t. The middle number, the time spent waiting for a processor, is read just to reach
// the third.
bool ReadSchedstat(int tid, ThreadTimes& t)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long run = 0, wait = 0, slices = 0;
    const bool read = std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3;
    std::fclose(f);
    if (read) {
        t.ns = static_cast<double>(run);
        t.runs = static_cast<double>(slices);
    }
    return read;
}

// The coarser fallback: it sees whole clock ticks, so a thread that ran for less than a tick may
// show no time at all. It leaves t's numbers alone unless it succeeds.
bool ReadStat(int tid, ThreadTimes& t)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    // The name may hold spaces: fields count from the last ')'.
    const char* p = read ? std::strrchr(line, ')') : nullptr;
    // Covers both a failed read and a line without a closing parenthesis.
    if (p == nullptr) {
        return false;
    }
    // p stands on the ')', so p + 2 steps over it and the space to field 3, the state letter.
    // Skipped fields do not count in sscanf's result, which is why two conversions mean success.
    unsigned long utime = 0, stime = 0;
    // Fields 3..13 skipped, 14 utime, 15 stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return false;
    }
    // Ticks to nanoseconds: at 100 ticks per second, 2 user and 1 system tick give 3 * 1e9 / 100 =
    // 30,000,000 ns.
    t.ns = static_cast<double>(utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    t.runs = 0;
    return true;
}

// The counters of every thread but the calling one and the emulated
// device's, by thread id.
std::map<int, ThreadTimes> DriverThreads()
{
    std::map<int, ThreadTimes> threads;
    // The kernel's thread id, the same number that names the folders under /proc/self/task, so the
    // calling thread can be recognised by it.
    const int self = static_cast<int>(gettid());
    TestSupport::VisitThreads([&](int id, const char* comm) {
        if (id == self || std::strncmp(comm, "kmd-", 4) == 0) {
            return true;
        }
        ThreadTimes t;
        t.name = comm;
        // The tick counters are read only if schedstat failed. A thread that neither source can
        // describe, for instance one that ended after it was listed, is left out of the map.
        if (ReadSchedstat(id, t) || ReadStat(id, t)) {
            threads[id] = t;
        }
        return true;
    });
    return threads;
}

PFN_vkGetInstanceProcAddr g_gipa = nullptr;
VkInstance g_instance = VK_NULL_HANDLE;
VkDevice g_device = VK_NULL_HANDLE;

// Looks the function up by name on each call. With g_instance still null it can find only the
// global commands, such as vkCreateInstance; all the others need the instance to exist.
template <typename F>
F I(const char* name)
{
    return reinterpret_cast<F>(g_gipa(g_instance, name));
}

// Device-level lookup. The static belongs to one instantiation, so each function type F fetches
// vkGetDeviceProcAddr once, on its first use, and keeps it. That holds because a process makes a
// single instance; with a second one the kept pointer would still come from the first.
template <typename F>
F D(const char* name)
{
    static PFN_vkGetDeviceProcAddr gdpa = I<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    return reinterpret_cast<F>(gdpa(g_device, name));
}

// Returns 1 so that Child can write "return Fail(...)"; main passes that on as the exit status.
// These early exits destroy nothing and leave the window and the Vulkan objects to the end of the
// process.
int Fail(const char* what)
{
    std::fprintf(stderr, "bench_swapchain: %s\n", what);
    return 1;
}

// The window the swapchain shows on: a wl_surface of the compositor named
// by WAYLAND_DISPLAY, or an X11 window of the server named by DISPLAY.
struct Window {
    // Must be set before Open: it selects the branch there and in SurfaceExtension and
    // CreateSurface, and the three have to agree.
    bool wayland = true;
    TestSupport::WaylandApp app;
    // Stays null on Wayland, which is how Close knows that there is no X11 window to destroy.
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;

    // Returns null on success, otherwise the reason as text for Fail. On Wayland that is whatever
    // the helper's own Open returned.
    const char* Open()
    {
        if (wayland) {
            return app.Open(nullptr);
        }
        // The null name makes xcb use DISPLAY, which Measure sets for the child. xcb reports a
        // failed connection through the error query on the object it returns, so a null check
        // alone would miss it.
        connection = xcb_connect(nullptr, nullptr);
        if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
            return "no X server (DISPLAY)";
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWindowSize, kWindowSize, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, window);
        // xcb queues requests in the client; the flush sends the create and map requests to the
        // server before Vulkan is given the window.
        xcb_flush(connection);
        return nullptr;
    }

    // Has to be enabled when the instance is created, before the surface exists, so Child asks for
    // it ahead of CreateSurface.
    const char* SurfaceExtension() const
    {
        return wayland ? VK_KHR_WAYLAND_SURFACE_EXTENSION_NAME : VK_KHR_XCB_SURFACE_EXTENSION_NAME;
    }

    // Needs an open window and a live g_instance. The surface refers to the display connection
    // held here, so this Window has to outlive it.
    VkResult CreateSurface(VkSurfaceKHR& out) const
    {
        if (wayland) {
            VkWaylandSurfaceCreateInfoKHR info{};
            info.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
            info.display = app.display;
            info.surface = app.surface;
            return I<PFN_vkCreateWaylandSurfaceKHR>("vkCreateWaylandSurfaceKHR")(g_instance, &info, nullptr, &out);
        }
        VkXcbSurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
        info.connection = connection;
        info.window = window;
        return I<PFN_vkCreateXcbSurfaceKHR>("vkCreateXcbSurfaceKHR")(g_instance, &info, nullptr, &out);
    }

    // Comes last in Child, after the surface and the instance are destroyed, because a surface
    // must not outlive its native window.
    void Close()
    {
        app.Disconnect();
        if (connection != nullptr) {
            xcb_destroy_window(connection, window);
            xcb_disconnect(connection);
        }
    }
};

// One process: a window, a swapchain, one cleared and presented frame,
// then `idle` seconds of waiting, measured.
int Child(bool wayland, double idle)
{
    Window win;
    win.wayland = wayland;
    if (const char* failed = win.Open()) {
        return Fail(failed);
    }

    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        return Fail("no Vulkan loader");
    }
    g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    const char* instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, win.SurfaceExtension()};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledExtensionCount = 2;
    instanceInfo.ppEnabledExtensionNames = instanceExtensions;
    // g_instance is still null while this lookup runs, as the loader requires for
    // vkCreateInstance; the call itself then fills it.
    if (I<PFN_vkCreateInstance>("vkCreateInstance")(&instanceInfo, nullptr, &g_instance) != VK_SUCCESS) {
        return Fail("vkCreateInstance failed");
    }
    // Room for one device, so the first one listed is taken. With two present the call writes one
    // handle and returns VK_INCOMPLETE, which is therefore accepted; a count of 0 means there is
    // none.
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    const VkResult listed = I<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(g_instance, &count, &gpu);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        return Fail("no physical device");
    }
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (win.CreateSurface(surface) != VK_SUCCESS) {
        return Fail("the surface could not be made");
    }
    // Starts false and the query's result is not looked at, so a query that fails without writing
    // the answer ends in the same message as a family that cannot present.
    VkBool32 presentable = VK_FALSE;
    I<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR")(gpu, 0, surface,
                                                                                        &presentable);
    if (presentable != VK_TRUE) {
        return Fail("queue family 0 cannot present");
    }
    const float priority = 1.0f;
    // queueFamilyIndex keeps its zero from the braces: family 0, the one just tested for
    // presenting. The vkGetDeviceQueue call and the command pool below rely on the same index.
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    const char* deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = deviceExtensions;
    if (I<PFN_vkCreateDevice>("vkCreateDevice")(gpu, &deviceInfo, nullptr, &g_device) != VK_SUCCESS) {
        return Fail("vkCreateDevice failed");
    }
    VkQueue queue = VK_NULL_HANDLE;
    D<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(g_device, 0, 0, &queue);

    VkSurfaceCapabilitiesKHR caps{};
    I<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(gpu, surface,
                                                                                                  &caps);
    uint32_t formatCount = 0;
    const auto formats = I<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR");
    // The first call only counts; the second fills a list of that size. The test after it must
    // come before formatList[0] is read, since the list may be empty.
    formats(gpu, surface, &formatCount, nullptr);
    std::vector<VkSurfaceFormatKHR> formatList(formatCount);
    formats(gpu, surface, &formatCount, formatList.data());
    if (formatCount == 0 || (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0) {
        return Fail("the surface offers no format or no transfer destination");
    }
    VkSwapchainCreateInfoKHR swapInfo{};
    swapInfo.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    swapInfo.surface = surface;
    // Asks for two images or the surface's minimum, whichever is larger, then yields to the
    // maximum, where 0 means no limit. A minimum of 1 with a maximum of 1 goes to 2 and back to 1;
    // a minimum of 3 with a maximum of 0 stays 3.
    swapInfo.minImageCount = caps.minImageCount < 2 ? 2 : caps.minImageCount;
    if (caps.maxImageCount != 0 && swapInfo.minImageCount > caps.maxImageCount) {
        swapInfo.minImageCount = caps.maxImageCount;
    }
    swapInfo.imageFormat = formatList[0].format;
    swapInfo.imageColorSpace = formatList[0].colorSpace;
    // A width of UINT32_MAX means that the swapchain decides the surface's size, as on Wayland;
    // the extent is then 256 by 256. Otherwise the surface's current size is used.
    swapInfo.imageExtent = caps.currentExtent.width == UINT32_MAX ? VkExtent2D{kWindowSize, kWindowSize}
                                                                   : caps.currentExtent;
    swapInfo.imageArrayLayers = 1;
    swapInfo.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    swapInfo.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    swapInfo.preTransform = caps.currentTransform;
    swapInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Takes the lowest supported bit, trying opaque first. If only pre-multiplied (2) and inherit
    // (8) are offered, bit 1 fails the test and 2 is chosen.
    for (uint32_t bit = 1; bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1) {
        if ((caps.supportedCompositeAlpha & bit) != 0) {
            swapInfo.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(bit);
            break;
        }
    }
    // FIFO is the one mode that every implementation with swapchains must offer, so the list of
    // modes is not queried.
    swapInfo.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    swapInfo.clipped = VK_TRUE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    if (D<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(g_device, &swapInfo, nullptr, &swapchain) !=
        VK_SUCCESS) {
        return Fail("vkCreateSwapchainKHR failed");
    }
    // The driver may make more images than minImageCount, so the list is sized from its answer;
    // the acquired index points into this list.
    uint32_t imageCount = 0;
    D<PFN_vkGetSwapchainImagesKHR>("vkGetSwapchainImagesKHR")(g_device, swapchain, &imageCount, nullptr);
    std::vector<VkImage> images(imageCount);
    D<PFN_vkGetSwapchainImagesKHR>("vkGetSwapchainImagesKHR")(g_device, swapchain, &imageCount, images.data());

    VkSemaphoreCreateInfo semaphoreInfo{};

    semaphoreInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // acquired orders the clear after the acquire, and rendered orders the present after the
    // clear. These handles, the fence and the pool start as null and are tested together further
    // down.
    VkSemaphore acquired = VK_NULL_HANDLE, rendered = VK_NULL_HANDLE;
    D<PFN_vkCreateSemaphore>("vkCreateSemaphore")(g_device, &semaphoreInfo, nullptr, &acquired);
    D<PFN_vkCreateSemaphore>("vkCreateSemaphore")(g_device, &semaphoreInfo, nullptr, &rendered);
    // No flags, so the fence starts unsignalled and the later wait really waits for this
    // submission.
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence done = VK_NULL_HANDLE;
    D<PFN_vkCreateFence>("vkCreateFence")(g_device, &fenceInfo, nullptr, &done);
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    D<PFN_vkCreateCommandPool>("vkCreateCommandPool")(g_device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocInfo.commandPool = pool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (acquired == VK_NULL_HANDLE || rendered == VK_NULL_HANDLE || done == VK_NULL_HANDLE ||
        pool == VK_NULL_HANDLE ||
        D<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(g_device, &allocInfo, &commands) != VK_SUCCESS) {
        return Fail("no semaphores, fence or command buffer");
    }

    // The one frame: acquire, clear, present, and wait until the GPU work
    // is done.
    uint32_t index = 0;
    // Anything but VK_SUCCESS ends the run, including a timeout or a suboptimal swapchain. Success
    // means the index is known, not that the image is ready: the GPU work still has to wait for
    // the semaphore.
    if (D<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR")(g_device, swapchain, kWaitNs, acquired,
                                                               VK_NULL_HANDLE, &index) != VK_SUCCESS) {
        return Fail("vkAcquireNextImageKHR failed");
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    D<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(commands, &begin);
    // The undefined old layout lets the image's previous contents be dropped, which costs nothing
    // here because the clear overwrites the whole image.
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images[index];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The first barrier's source stage is the transfer stage, the same as waitStage in the submit.
    // That match places the layout change after the acquire semaphore; with an earlier source
    // stage it could start while the image is still being shown.
    const auto pipelineBarrier = D<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
    pipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                    nullptr, 1, &barrier);
    const VkClearColorValue colour{{0.2f, 0.4f, 0.6f, 1.0f}};
    D<PFN_vkCmdClearColorImage>("vkCmdClearColorImage")(commands, images[index],
                                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                                                        &barrier.subresourceRange);
    // The same barrier is reused for the way back: it makes the clear's write available and moves
    // the image to the layout that presenting requires. No destination access is named, since no
    // later command in this buffer reads the image.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = 0;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    pipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                    0, nullptr, 1, &barrier);
    D<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(commands);
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &waitStage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &rendered;
    if (D<PFN_vkQueueSubmit>("vkQueueSubmit")(queue, 1, &submit, done) != VK_SUCCESS) {
        return Fail("vkQueueSubmit failed");
    }
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &index;
    if (D<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue, &present) != VK_SUCCESS) {
        return Fail("vkQueuePresentKHR failed");
    }
    // This shows that the clear has finished, not that the server has shown the frame; the settle
    // time below covers that part.
    if (D<PFN_vkWaitForFences>("vkWaitForFences")(g_device, 1, &done, VK_TRUE, kWaitNs) != VK_SUCCESS) {
        return Fail("the frame's fence did not signal");
    }
    // Load-time work (our driver's compiler warm-up) has ended before the
    // window opens, so that only the idle cost is measured.
    if (!BenchChild::WaitForThreadToEnd("glsl-warm", 20.0)) {
        return Fail("the compiler warm-up did not end");
    }
    // The whole settle time goes into the nanosecond field, 0.5 s as 500,000,000. nanosleep
    // rejects a value of 1e9 or more there, so kSettleSeconds must stay below 1 unless the seconds
    // are split off, as is done for the idle wait.
    const timespec settle{0, static_cast<long>(kSettleSeconds * 1e9)};
    nanosleep(&settle, nullptr);

    // The idle window.
    const std::map<int, ThreadTimes> before = DriverThreads();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Splits the time into whole seconds and the rest: 2.5 becomes 2 s and 500,000,000 ns.
    const timespec wait{static_cast<time_t>(idle), static_cast<long>((idle - static_cast<double>(
                                                                               static_cast<time_t>(idle))) * 1e9)};
    timespec left = wait;
    // A signal cuts nanosleep short and leaves the remaining time in left, so the loop sleeps for
    // the rest and the window keeps its length.
    while (nanosleep(&left, &left) != 0) {
    }
    const std::map<int, ThreadTimes> after = DriverThreads();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Rates are divided by the time that really passed, not by the idle time asked for, so a late
    // wake-up does not raise them.
    const double seconds =
        static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    double ns = 0, runs = 0;
    // A thread that started inside the window has no earlier entry and counts from zero; one that
    // ended inside it is missing from after and adds nothing. A thread going from 5 ms to 9 ms
    // over 2 s adds 4 ms, which is 2 ms per second.
    for (const auto& [id, a] : after) {
        const auto b = before.find(id);
        const double threadNs = a.ns - (b != before.end() ? b->second.ns : 0);
        const double threadRuns = a.runs - (b != before.end() ? b->second.runs : 0);
        ns += threadNs;
        runs += threadRuns;
        if (threadNs > 0) {
            std::fprintf(stderr, "  thread %d %-16s %10.3f ms/s %8.1f runs/s\n", id, a.name.c_str(),
                         threadNs / 1e6 / seconds, threadRuns / seconds);
        }
    }
    // Measure looks for the "idle " prefix and reads the first two numbers; the thread count at
    // the end is for a person running the child by hand. The per-thread lines go to stderr and
    // stay out of this output.
    std::printf("idle %.4f %.1f %zu\n", ns / 1e6 / seconds, runs / seconds, after.size());
    // Sends the result out before the teardown, so a hang or crash while destroying cannot keep it
    // in the buffer.
    std::fflush(stdout);

    // Nothing may be destroyed while the GPU or a present still uses it, hence the wait. Then
    // children go before parents: the swapchain before its device and surface, the surface before
    // the instance. Destroying the pool also frees its command buffer.
    D<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(g_device);
    D<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(g_device, pool, nullptr);
    D<PFN_vkDestroyFence>("vkDestroyFence")(g_device, done, nullptr);
    D<PFN_vkDestroySemaphore>("vkDestroySemaphore")(g_device, rendered, nullptr);
    D<PFN_vkDestroySemaphore>("vkDestroySemaphore")(g_device, acquired, nullptr);
    D<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(g_device, swapchain, nullptr);
    D<PFN_vkDestroyDevice>("vkDestroyDevice")(g_device, nullptr);
    I<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(g_instance, surface, nullptr);
    I<PFN_vkDestroyInstance>("vkDestroyInstance")(g_instance, nullptr);
    win.Close();
    return 0;
}

// The result of one measuring process. main uses it only after Measure has returned true, so the
// -1 does not reach the table.
struct Idle {
    double msPerSecond = -1;
    double runsPerSecond = 0;
};

// Where the children show their swapchains: the compositor's socket, or
// the X server's display name.
struct Host {
    // main fills a Host by position, flag first and name second, so the order of the fields
    // matters.
    bool wayland;
    std::string name;
};

// Runs this same program with --child under the given driver and display, then parses its output.
// False means that the process failed or printed no complete result line.
bool Measure(const std::string& manifest, bool emulated, const Host& host, double idle, Idle& out)
{
    std::string text;
    char seconds[32];
    // Milliseconds are the finest step that reaches the child: 2.0 is passed as "2.000" and read
    // back with atof.
    std::snprintf(seconds, sizeof(seconds), "%.3f", idle);
    if (!BenchChild::Run({"bench_swapchain", "--child", host.wayland ? "wayland" : "x11", seconds},
                         [&] {
                             BenchChild::ShowOnlyManifest(manifest, emulated);
                             // One display variable is set and the other removed, so that nothing
                             // in the child picks up the other display through its variable.
                             if (host.wayland) {
                                 setenv("WAYLAND_DISPLAY", host.name.c_str(), 1);
                                 unsetenv("DISPLAY");
                             } else {
                                 setenv("DISPLAY", host.name.c_str(), 1);
                                 unsetenv("WAYLAND_DISPLAY");
                             }
                         },
                         text)) {
        return false;
    }
    // Searching for the prefix allows other output ahead of the result line.
    const size_t at = text.find("idle ");
    return at != std::string::npos &&
           std::sscanf(text.c_str() + at, "idle %lf %lf", &out.msPerSecond, &out.runsPerSecond) == 2;
}

// The samples of one driver on one display; both lists grow together, one entry per successful
// round.
struct Series {
    std::vector<double> ms, runs;
};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    double idle = 2.0;
    for (int i = 1; i < argc; ++i) {
        // Handled before any display server is started, so a measuring process does not launch its
        // own. It needs both values after it, and any platform word other than "wayland" selects
        // X11.
        if (std::strcmp(argv[i], "--child") == 0 && i + 2 < argc) {
            return Child(std::strcmp(argv[i + 1], "wayland") == 0, std::atof(argv[i + 2]));
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
            idle = std::atof(argv[++i]);
        }
    }
    // The compositor runs in this process on the emulated device, as the
    // tests run it; lavapipe presents through its wl_shm.
    TestSupport::WaylandTestCompositor compositor;
    compositor.OfferSharedMemory();
    std::vector<Host> hosts;
    if (compositor.Start()) {
        hosts.push_back({true, compositor.SocketName()});
    } else {
        std::printf("bench_swapchain: the test compositor did not start: no Wayland row\n");
    }
    TestSupport::XvfbServer server;
    if (server.Start({"-screen", "0", "640x480x24"})) {
        hosts.push_back({false, server.Display()});
    } else {
        std::printf("bench_swapchain: no X server (%s): no X11 row\n", server.Error().c_str());
    }
    // Without a display there is nothing to measure. The messages above have given the reasons,
    // and this does not count as a failure.
    if (hosts.empty()) {
        return 0;
    }
    char tmpl[] = "/tmp/bench_swapchain.XXXXXX";
    // May be null, so both ways out below check it before removing the folder.
    const char* work = BenchChild::EnterWorkFolder(tmpl);
    const std::string ours = BenchChild::OurManifest();
    std::string lavapipe = BenchChild::LavapipeManifest();
    // Taken before the first round and printed beside a second reading made after the last, so a
    // reader can tell whether the machine was busy.
    const std::string loadBefore = BenchChild::LoadAverage();
    std::vector<Series> our(hosts.size()), their(hosts.size());
    // One flag per display, because lavapipe may fail on one and still serve as the baseline on
    // the other.
    std::vector<bool> baseline(hosts.size(), !lavapipe.empty());
    for (int r = 0; r < rounds; ++r) {
        for (size_t h = 0; h < hosts.size(); ++h) {
            Idle a, b;
            // A failure of our driver ends the whole benchmark with status 1, while a failure of
            // lavapipe further down only drops the comparison for that display.
            if (!Measure(ours, true, hosts[h], idle, a)) {
                std::fprintf(stderr, "bench_swapchain: our driver's run failed (%s)\n", ours.c_str());
                if (work != nullptr) {
                    BenchChild::RemoveWorkFolder(work);
                }
                return 1;
            }
            our[h].ms.push_back(a.msPerSecond);
            our[h].runs.push_back(a.runsPerSecond);
            if (!baseline[h]) {
                continue;
            }
            if (!Measure(lavapipe, false, hosts[h], idle, b)) {
                std::fprintf(stderr, "bench_swapchain: lavapipe's run failed; no baseline on %s\n",
                             hosts[h].wayland ? "Wayland" : "X11");
                baseline[h] = false;
                continue;
            }
            their[h].ms.push_back(b.msPerSecond);
            their[h].runs.push_back(b.runsPerSecond);
        }
    }
    if (work != nullptr) {
        BenchChild::RemoveWorkFolder(work);
    }
    std::printf("idle swapchain (FIFO, one frame presented, %.1f s idle), %d rounds (median, [min, max]);\n"
                "load average %s at the start, %s at the end:\n",
                idle, rounds, loadBefore.c_str(), BenchChild::LoadAverage().c_str());
    std::printf("  %-44s %24s %24s %8s\n", "row", "ours", "lavapipe", "goal");
    char goal[32];
    std::snprintf(goal, sizeof(goal), "<= %.1f", kGoalMsPerSecond);
    for (size_t h = 0; h < hosts.size(); ++h) {
        const char* platform = hosts[h].wayland ? "Wayland" : "X11";
        // A baseline lost part-way is not shown at all: if lavapipe fails in round 3, its two
        // earlier samples stay in the list but the column says "not run".
        const bool shown = baseline[h] && !their[h].ms.empty();
        std::string row = std::string(platform) + ": driver threads' CPU ms per second";
        std::printf("  %-44s %24s %24s %8s\n", row.c_str(), BenchChild::Range(our[h].ms, 3).c_str(),
                    shown ? BenchChild::Range(their[h].ms, 3).c_str() : "not run", goal);
        row = std::string(platform) + ": driver threads' runs per second";
        // The goal concerns processor time, so the row of runs shows a dash in its place.
        std::printf("  %-44s %24s %24s %8s\n", row.c_str(), BenchChild::Range(our[h].runs, 1).c_str(),
                    shown ? BenchChild::Range(their[h].runs, 1).c_str() : "not run", "-");
    }
    // Tells a missing lavapipe apart from one that was found but failed, since both leave "not
    // run" in the table.
    if (lavapipe.empty()) {
        std::printf("  lavapipe not installed (scripts/bench.sh installs mesa-vulkan-drivers): no baseline\n");
    }
    // Stopped only now because the Wayland children of every round connect to this one compositor.
    compositor.Stop();
    return 0;
}
