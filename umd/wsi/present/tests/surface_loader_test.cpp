// Wayland surfaces and their queries through the system's loader, on the
// test compositor: what every query reports, the two-call protocol, the
// allocation-callback rules and the name table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace {

using WsiTest::WsiLoaderTest;

// Checks what Wayland surface queries and surface creation answer, by two routes. Commands fetched
// with Inst go through the loader, while those found in s_driver, by dlsym or by the driver's own
// lookup, reach the driver directly, for input or block counts that the loader would get in the
// way of. SurfaceLoaderTest gives each test a surface on the fixture's connection and destroys it
// before the base fixture is torn down. SurfaceCallbacksTest creates none, so its tests make and
// destroy their own and can count the blocks involved.
class SurfaceLoaderTest : public WsiLoaderTest {
protected:
    void SetUp() override
    {
        WsiLoaderTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this one has to
        // look for the failure itself before it asks for a surface.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(CreateSurface(m_surface), VK_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the handle is still null. The surface has
        // to go first, because Vulkan wants it destroyed before the instance it belongs to.
        if (m_surface != VK_NULL_HANDLE) {
            DestroySurface(m_surface);
        }
        WsiLoaderTest::TearDown();
    }

    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
};

TEST_F(SurfaceLoaderTest, CapabilitiesAreTheDefaultsOnWayland)
{
    VkSurfaceCapabilitiesKHR caps;
    // A member the driver forgets to fill reads 0xABABABAB instead of a plausible zero. That
    // matters most for maxImageCount, whose expected value is 0.
    memset(&caps, 0xAB, sizeof(caps));
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, m_surface, &caps),
              VK_SUCCESS);
    // A maxImageCount of 0 means no upper limit, and a current extent of 0xFFFFFFFF means that the
    // swapchain's extent decides the surface's size. Composite alpha 0x9 is opaque (0x1) with
    // inherit (0x8). Usage 0x9F is transfer source and destination, sampled, storage and colour
    // attachment (0x1F together) plus input attachment (0x80).
    const struct {
        const char* member;
        uint32_t value;
        uint32_t expected;
    } cases[] = {
        {"minImageCount", caps.minImageCount, 2},
        {"maxImageCount", caps.maxImageCount, 0},
        {"currentExtent.width", caps.currentExtent.width, 0xFFFFFFFFu},
        {"currentExtent.height", caps.currentExtent.height, 0xFFFFFFFFu},
        {"minImageExtent.width", caps.minImageExtent.width, 1},
        {"minImageExtent.height", caps.minImageExtent.height, 1},
        {"maxImageExtent.width", caps.maxImageExtent.width, 8192},
        {"maxImageExtent.height", caps.maxImageExtent.height, 8192},
        {"maxImageArrayLayers", caps.maxImageArrayLayers, 1},
        {"supportedTransforms", caps.supportedTransforms, 0x1},
        {"currentTransform", static_cast<uint32_t>(caps.currentTransform), 0x1},
        {"supportedCompositeAlpha", caps.supportedCompositeAlpha, 0x9},
        {"supportedUsageFlags", caps.supportedUsageFlags, 0x9F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(c.value, c.expected);
    }
}

TEST_F(SurfaceLoaderTest, CapabilitiesTwoFormsMatchTheFirstAndMarkProtectedSupport)
{
    VkSurfaceCapabilitiesKHR plain{};
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, m_surface, &plain),
              VK_SUCCESS);
    // Starts as VK_FALSE, so the VK_TRUE expected below can only come from the query having found
    // this structure through the pNext chain.
    VkSurfaceProtectedCapabilitiesKHR protectedCaps{VK_STRUCTURE_TYPE_SURFACE_PROTECTED_CAPABILITIES_KHR, nullptr,
                                                    VK_FALSE};
    VkSurfaceCapabilities2KHR caps2{VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_2_KHR, &protectedCaps, {}};
    VkPhysicalDeviceSurfaceInfo2KHR info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR, nullptr, m_surface};
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilities2KHR>("vkGetPhysicalDeviceSurfaceCapabilities2KHR")(
                  m_gpu, &info, &caps2),
              VK_SUCCESS);
    // A byte comparison is enough here: the structure consists of 32-bit members only, so there is
    // no padding that could differ between the two copies.
    EXPECT_EQ(memcmp(&caps2.surfaceCapabilities, &plain, sizeof(plain)), 0);
    EXPECT_EQ(protectedCaps.supportsProtected, VK_TRUE);
    // The query fills the chained structure but must leave the application's link to it as it was.
    EXPECT_EQ(caps2.pNext, &protectedCaps);

    // Its extension is not offered yet; the driver's lookup finds the
    // command all the same.
    auto icdGipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s_driver, "vk_icdGetInstanceProcAddr"));
    ASSERT_NE(icdGipa, nullptr);
    // The exported symbol and the driver's lookup have to lead to the same function. Only the
    // addresses are compared; the command is not called.
    void* ext = dlsym(s_driver, "vkGetPhysicalDeviceSurfaceCapabilities2EXT");
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(icdGipa(m_instance, "vkGetPhysicalDeviceSurfaceCapabilities2EXT")), ext);
}

TEST_F(SurfaceLoaderTest, FormatsFollowTheTwoCallProtocol)
{
    auto getFormats =
        Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR");
    uint32_t count = 0;
    // With a null array the call only reports how many formats there are; the calls below pass an
    // array and use count as its capacity.
    ASSERT_EQ(getFormats(m_gpu, m_surface, &count, nullptr), VK_SUCCESS);
    ASSERT_EQ(count, 6u);

    // Ten slots for six formats: count has to come down from 10 to 6, and the seventh slot must
    // keep its MAX_ENUM filler, which shows that nothing was written past the reported count.
    std::vector<VkSurfaceFormatKHR> formats(10, VkSurfaceFormatKHR{VK_FORMAT_MAX_ENUM, VK_COLOR_SPACE_MAX_ENUM_KHR});
    count = 10;
    ASSERT_EQ(getFormats(m_gpu, m_surface, &count, formats.data()), VK_SUCCESS);
    EXPECT_EQ(count, 6u);
    const VkFormat expected[] = {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
                                 VK_FORMAT_B8G8R8A8_SRGB,       VK_FORMAT_R8G8B8A8_SRGB,  VK_FORMAT_A2B10G10R10_UNORM_PACK32};
    // The order is checked as well as the set, so adding or moving a format in the driver means
    // changing this table, the count of 6 and the index used in the FormatsTwo test.
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(formats[i].format, expected[i]);
        EXPECT_EQ(formats[i].colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }
    EXPECT_EQ(formats[6].format, VK_FORMAT_MAX_ENUM);

    // The array has one slot more than the count of 2 handed in. A driver that ignored the count
    // would change the third element, which is still memory the test owns, and the last check
    // would show it.
    std::vector<VkSurfaceFormatKHR> two(3, VkSurfaceFormatKHR{VK_FORMAT_MAX_ENUM, VK_COLOR_SPACE_MAX_ENUM_KHR});
    count = 2;
    EXPECT_EQ(getFormats(m_gpu, m_surface, &count, two.data()), VK_INCOMPLETE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[0].format, expected[0]);
    EXPECT_EQ(two[1].format, expected[1]);
    EXPECT_EQ(two[2].format, VK_FORMAT_MAX_ENUM);
}

TEST_F(SurfaceLoaderTest, FormatsTwoLeaveEachElementsHeader)
{
    auto getFormats2 =
        Inst<PFN_vkGetPhysicalDeviceSurfaceFormats2KHR>("vkGetPhysicalDeviceSurfaceFormats2KHR");
    VkPhysicalDeviceSurfaceInfo2KHR info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR, nullptr, m_surface};
    // Only the address of this int is used, as a recognisable non-null pNext. It is no Vulkan
    // structure, so the query must not follow it; if the driver ever has to walk each element's
    // chain, the test needs a real structure here.
    int marker = 0;
    std::vector<VkSurfaceFormat2KHR> formats(6);
    for (VkSurfaceFormat2KHR& f : formats) {
        f.sType = VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR;
        f.pNext = &marker;
    }
    uint32_t count = 6;
    ASSERT_EQ(getFormats2(m_gpu, &info, &count, formats.data()), VK_SUCCESS);
    EXPECT_EQ(count, 6u);
    // The sType and pNext of each element belong to the caller, so a driver that assigns whole
    // elements instead of just surfaceFormat would fail here.
    for (const VkSurfaceFormat2KHR& f : formats) {
        EXPECT_EQ(f.sType, VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR);
        EXPECT_EQ(f.pNext, &marker);
        EXPECT_EQ(f.surfaceFormat.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }
    // Index 2 is the same format as in the table of the first form's test: both forms list the
    // formats in one order.
    EXPECT_EQ(formats[2].surfaceFormat.format, VK_FORMAT_B8G8R8A8_UNORM);
}

TEST_F(SurfaceLoaderTest, PresentModesAreMailboxThenFifo)
{
    auto getModes =
        Inst<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>("vkGetPhysicalDeviceSurfacePresentModesKHR");
    uint32_t count = 0;
    ASSERT_EQ(getModes(m_gpu, m_surface, &count, nullptr), VK_SUCCESS);
    ASSERT_EQ(count, 2u);
    VkPresentModeKHR modes[2] = {VK_PRESENT_MODE_MAX_ENUM_KHR, VK_PRESENT_MODE_MAX_ENUM_KHR};
    // Room for one of the two modes: the answer is VK_INCOMPLETE, count stays 1 and the second
    // slot keeps its filler.
    count = 1;
    EXPECT_EQ(getModes(m_gpu, m_surface, &count, modes), VK_INCOMPLETE);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(modes[1], VK_PRESENT_MODE_MAX_ENUM_KHR);
    // The short call left count at 1, so it must be raised again or the next call would be cut
    // short as well.
    count = 2;
    ASSERT_EQ(getModes(m_gpu, m_surface, &count, modes), VK_SUCCESS);
    EXPECT_EQ(modes[0], VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(modes[1], VK_PRESENT_MODE_FIFO_KHR);
}

TEST_F(SurfaceLoaderTest, PresentRectangles)
{
    auto rects = Inst<PFN_vkGetPhysicalDevicePresentRectanglesKHR>("vkGetPhysicalDevicePresentRectanglesKHR");
    // Neither the negative offset nor the extent of 7 can be mistaken for the expected rectangle
    // at 0,0 with extent 0xFFFFFFFF, so a written element and an untouched one are easy to tell
    // apart.
    const VkRect2D untouched{{-5, -5}, {7, 7}};
    // There is one rectangle to report. Without an array the incoming 9 is ignored and becomes 1;
    // with an array, 0 stays 0 and gives VK_INCOMPLETE, while 3 is lowered to 1.
    const struct {
        const char* name;
        bool array;
        uint32_t count;
        VkResult result;
        uint32_t countAfter;
        bool written;
    } cases[] = {
        {"no array", false, 9, VK_SUCCESS, 1, false},
        {"an array and count 0", true, 0, VK_INCOMPLETE, 0, false},
        {"an array of one", true, 1, VK_SUCCESS, 1, true},
        {"an array of three", true, 3, VK_SUCCESS, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VkRect2D out[3] = {untouched, untouched, untouched};
        uint32_t count = c.count;
        EXPECT_EQ(rects(m_gpu, m_surface, &count, c.array ? out : nullptr), c.result);
        EXPECT_EQ(count, c.countAfter);
        if (c.written) {
            EXPECT_EQ(out[0].offset.x, 0);
            EXPECT_EQ(out[0].offset.y, 0);
            EXPECT_EQ(out[0].extent.width, 0xFFFFFFFFu);
            EXPECT_EQ(out[0].extent.height, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(out[0].offset.x, -5);
            EXPECT_EQ(out[0].extent.width, 7u);
        }
        // Holds in all four cases, since even an array of three receives a single rectangle.
        EXPECT_EQ(out[1].offset.x, -5);
    }
}

// Both questions are put for queue family 0, and the second one for the display of the fixture's
// own connection.
TEST_F(SurfaceLoaderTest, SupportIsEveryQueueFamilyAndEveryDisplay)
{
    VkBool32 supported = VK_FALSE;
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR")(m_gpu, 0, m_surface,
                                                                                                     &supported),
              VK_SUCCESS);
    EXPECT_EQ(supported, VK_TRUE);
    auto wayland = Inst<PFN_vkGetPhysicalDeviceWaylandPresentationSupportKHR>(
        "vkGetPhysicalDeviceWaylandPresentationSupportKHR");
    EXPECT_EQ(wayland(m_gpu, 0, m_app.display), VK_TRUE);
}

// The driver's own commands, called directly with a handle of a kind no
// surface class serves: the answer is VK_ERROR_UNKNOWN (an invalid handle,
// not a shortage of memory) and the flag reads false.
TEST_F(SurfaceLoaderTest, AHandleOfAnotherKindIsRefused)
{
    // Takes the place of a surface handle: a kind number followed by an object pointer. The object
    // is null, so the refusal has to come from the kind alone. The loader would take the handle
    // for a record of its own, which is why the commands are called in the driver directly.
    struct {
        uint32_t platform;
        void* object;
    } handle{7, nullptr};
    const VkSurfaceKHR surface = reinterpret_cast<VkSurfaceKHR>(&handle);
    auto support = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(
        dlsym(s_driver, "vkGetPhysicalDeviceSurfaceSupportKHR"));
    auto formats = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(
        dlsym(s_driver, "vkGetPhysicalDeviceSurfaceFormatsKHR"));
    ASSERT_NE(support, nullptr);
    ASSERT_NE(formats, nullptr);
    // Any non-null physical device: the kind is refused before it is read.
    VkPhysicalDevice gpu = reinterpret_cast<VkPhysicalDevice>(&handle);
    // Starts as the opposite of the expected answer, so the test sees that the driver writes the
    // flag even when it returns an error.
    VkBool32 supported = VK_TRUE;
    EXPECT_EQ(support(gpu, 0, surface, &supported), VK_ERROR_UNKNOWN);
    EXPECT_EQ(supported, VK_FALSE);
    // Unlike the flag above, the count is left alone on refusal, so the 77 must survive.
    uint32_t count = 77;
    EXPECT_EQ(formats(gpu, surface, &count, nullptr), VK_ERROR_UNKNOWN);
    EXPECT_EQ(count, 77u);
}

// The driver's own create and destroy commands, called directly: the
// loader allocates a surface record of its own with the same callbacks.
// The surface and display queries called directly with a null output
// pointer (the loader stops a process that passes one to the surface
// queries before the driver sees it): each
// answers VK_ERROR_UNKNOWN, the code any command may return for invalid
// input, not out-of-memory, and says once which command it was.  The
// pointer is refused before the handles are read.
TEST_F(SurfaceLoaderTest, NullOutputPointersAreInvalidInputNotOutOfMemory)
{
    // One dummy address serves as surface, physical device, display and display mode. The handles
    // only have to be non-null; a driver that read them before checking the output pointer would
    // be reading this small structure as something it is not.
    struct {
        uint32_t platform;
        void* object;
    } handle{7, nullptr};
    const VkSurfaceKHR surface = reinterpret_cast<VkSurfaceKHR>(&handle);
    const VkPhysicalDevice gpu = reinterpret_cast<VkPhysicalDevice>(&handle);
    const VkDisplayKHR display = reinterpret_cast<VkDisplayKHR>(&handle);
    const VkDisplayModeKHR mode = reinterpret_cast<VkDisplayModeKHR>(&handle);
    // The driver's own lookup: the display commands are not exported.
    auto icdGipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s_driver, "vk_icdGetInstanceProcAddr"));
    ASSERT_NE(icdGipa, nullptr);
    const auto driver = [&](const char* name) { return reinterpret_cast<void*>(icdGipa(m_instance, name)); };
    const VkPhysicalDeviceSurfaceInfo2KHR info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR, nullptr,
                                               surface};
    // The commands differ in signature, so each case receives an untyped pointer and casts it back
    // to its own type. The command string is used twice, to look the function up and to build the
    // expected log line, and so must be the exact name.
    const struct {
        const char* command;
        std::function<VkResult(void*)> call;
    } cases[] = {
        {"vkGetPhysicalDeviceSurfaceSupportKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(fn)(gpu, 0, surface, nullptr);
         }},
        {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(fn)(gpu, surface, nullptr);
         }},
        {"vkGetPhysicalDeviceSurfaceCapabilities2KHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceCapabilities2KHR>(fn)(gpu, &info, nullptr);
         }},
        {"vkGetPhysicalDeviceSurfaceFormatsKHR",
         [&](void* fn) {
             // Here and in the other list queries the count pointer is the one that must not be
             // null. A null array on its own is the ordinary request for the number of elements.
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(fn)(gpu, surface, nullptr, nullptr);
         }},
        {"vkGetPhysicalDeviceSurfaceFormats2KHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceFormats2KHR>(fn)(gpu, &info, nullptr, nullptr);
         }},
        {"vkGetPhysicalDeviceSurfacePresentModesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(fn)(gpu, surface, nullptr,
                                                                                       nullptr);
         }},
        {"vkGetPhysicalDevicePresentRectanglesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDevicePresentRectanglesKHR>(fn)(gpu, surface, nullptr, nullptr);
         }},
        {"vkGetPhysicalDeviceDisplayPropertiesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceDisplayPropertiesKHR>(fn)(gpu, nullptr, nullptr);
         }},
        {"vkGetPhysicalDeviceDisplayPlaneProperties2KHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetPhysicalDeviceDisplayPlaneProperties2KHR>(fn)(gpu, nullptr, nullptr);
         }},
        {"vkGetDisplayModePropertiesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetDisplayModePropertiesKHR>(fn)(gpu, display, nullptr, nullptr);
         }},
        {"vkGetDisplayPlaneSupportedDisplaysKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetDisplayPlaneSupportedDisplaysKHR>(fn)(gpu, 0, nullptr, nullptr);
         }},
        {"vkGetDisplayPlaneCapabilitiesKHR",
         [&](void* fn) {
             return reinterpret_cast<PFN_vkGetDisplayPlaneCapabilitiesKHR>(fn)(gpu, mode, 0, nullptr);
         }},
        {"vkCreateDisplayModeKHR",
         [&](void* fn) {
             // In this case the output is valid and the create info is what is missing; the same
             // error and log line are expected.
             VkDisplayModeKHR made = VK_NULL_HANDLE;
             return reinterpret_cast<PFN_vkCreateDisplayModeKHR>(fn)(gpu, display, nullptr, nullptr, &made);
         }},
        {"vkCreateWaylandSurfaceKHR",
         [&](void* fn) {
             // The create info is null here too, and so is the instance, while the output pointer
             // is valid.
             VkSurfaceKHR made = VK_NULL_HANDLE;
             return reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(fn)(VK_NULL_HANDLE, nullptr, nullptr, &made);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        void* fn = driver(c.command);
        // Stops the test, since calling a null function pointer would end the whole process.
        ASSERT_NE(fn, nullptr);
        // Made anew for each case just before the call, so that the count below concerns this
        // command and not the ones before it.
        TestSupport::LogLines log;
        EXPECT_EQ(c.call(fn), VK_ERROR_UNKNOWN);
        // Exactly one line is wanted: a silent refusal fails the check, and so does one that is
        // reported at two levels.
        EXPECT_EQ(log.Count("WSI", "ERROR", std::string(c.command) + ": invalid argument (a null pointer or handle)"),
                  1)
            << log.Text();
    }
}

// Keeps the driver's own create and destroy commands, so that the block counts in these tests
// contain no record of the loader's. Nothing is cleaned up in a TearDown here: a test that creates
// a surface must destroy it with matching callbacks.
class SurfaceCallbacksTest : public WsiLoaderTest {
protected:
    void SetUp() override
    {
        WsiLoaderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(dlsym(s_driver, "vkCreateWaylandSurfaceKHR"));
        m_destroy = reinterpret_cast<PFN_vkDestroySurfaceKHR>(dlsym(s_driver, "vkDestroySurfaceKHR"));
        ASSERT_NE(m_create, nullptr);
        ASSERT_NE(m_destroy, nullptr);
    }
    VkResult DriverCreate(VkSurfaceKHR& surface, const VkAllocationCallbacks* callbacks)
    {
        VkWaylandSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                           m_app.display, m_app.surface};
        // No instance is passed, so the callbacks given here are the only ones the driver receives
        // with the call. The result is handed back unchecked, because some tests expect a refusal.
        return m_create(VK_NULL_HANDLE, &info, callbacks, &surface);
    }

    PFN_vkCreateWaylandSurfaceKHR m_create = nullptr;
    PFN_vkDestroySurfaceKHR m_destroy = nullptr;
};

TEST_F(SurfaceCallbacksTest, ApplicationCallbacksMustComeWhole)
{
    // The two incomplete sets are copies of the host allocator's callbacks with one function
    // removed. An allocation made through either would still be counted by host, so zero
    // allocations shows that the set is refused before anything is requested.
    TestSupport::HostAllocator host;
    VkAllocationCallbacks noFree = host.callbacks;
    noFree.pfnFree = nullptr;
    VkAllocationCallbacks noAlloc = host.callbacks;
    noAlloc.pfnAllocation = nullptr;
    for (const VkAllocationCallbacks* callbacks : {&noFree, &noAlloc}) {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        EXPECT_EQ(DriverCreate(surface, callbacks), VK_ERROR_UNKNOWN);
        EXPECT_EQ(surface, VK_NULL_HANDLE);
        EXPECT_EQ(host.Allocations(), 0u);
    }

    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(DriverCreate(surface, &host.callbacks), VK_SUCCESS);
    EXPECT_EQ(host.Live(), 2);  // the handle record and the surface object
    // Both blocks must be requested with object scope, as they live just as long as the surface
    // does.
    for (const TestSupport::HostAllocator::Request& request : host.Requests()) {
        EXPECT_EQ(request.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    }
    // Destroyed with a missing free callback, the surface stays alive.
    m_destroy(VK_NULL_HANDLE, surface, &noFree);
    // Still two blocks: the refused destroy freed neither of them, so the handle remains valid for
    // the complete destroy that follows.
    EXPECT_EQ(host.Live(), 2);
    m_destroy(VK_NULL_HANDLE, surface, &host.callbacks);
    EXPECT_EQ(host.Live(), 0);
}

TEST_F(SurfaceCallbacksTest, WithoutCallbacksTheDriversDefaultsServeEvenUnderAnInstanceWithCallbacks)
{
    TestSupport::HostAllocator host;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    TestSupport::InstanceCreateInfo info(VK_API_VERSION_1_2);
    info.Extensions(m_instanceExtensions);
    ASSERT_NO_FATAL_FAILURE(CreateInstance(instance, gpu, &info.info, &host.callbacks));
    // How many blocks an instance takes is not fixed by the test, so the number is measured here
    // and used as the baseline for the surface.
    const int instanceBlocks = host.Live();
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(DriverCreate(surface, nullptr), VK_SUCCESS);
    // Had the driver drawn on the instance's callbacks for the surface, the count of live blocks
    // would now be above the baseline.
    EXPECT_EQ(host.Live(), instanceBlocks);
    m_destroy(VK_NULL_HANDLE, surface, nullptr);
    EXPECT_EQ(host.Live(), instanceBlocks);
    // Get is used with the local instance because Inst would look the command up on the fixture's
    // m_instance. The callbacks must be the ones the instance was created with, otherwise its
    // blocks would not return to host and the final count would not be 0.
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, &host.callbacks);
    EXPECT_EQ(host.Live(), 0);
}

TEST_F(SurfaceCallbacksTest, CreateRefusesAMissingCreateInfo)
{
    // Starts null and must still be null afterwards: a refused creation hands out no handle that a
    // caller might later try to destroy.
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    EXPECT_EQ(m_create(VK_NULL_HANDLE, nullptr, nullptr, &surface), VK_ERROR_UNKNOWN);
    EXPECT_EQ(surface, VK_NULL_HANDLE);
}

}  // namespace
