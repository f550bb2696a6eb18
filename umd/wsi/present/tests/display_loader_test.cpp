// Direct display through the system's loader on the emulated device's card
// node: the displays, modes and planes an instance reads when it is made,
// display-plane surfaces, and swapchains that scan out by one mode set and
// then page flips, with the card's record of what it was asked to do.
#include <gtest/gtest.h>

#include <errno.h>
#include <libdrm/drm.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "platform/kmd/kmd_drm.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/utils/testsupport/vulkan_setup.h"
#include "umd/wsi/present/tests/wsi_fixture.h"

namespace display_test {

constexpr uint32_t kImages = 3;
constexpr uint32_t kFrames = 10;

std::vector<KmdKmsRecord> KmsRecords(uint32_t kind)
{
    std::vector<KmdKmsRecord> out;
    KmdKmsRecord record;
    for (size_t i = 0; KmdDrmKmsRecordAt(i, &record) != 0; ++i) {
        if (record.kind == kind) {
            out.push_back(record);
        }
    }
    return out;
}

// Destroying a swapchain drops the frames still queued: a test that counts
// what was shown first waits, up to a bound, for the card to complete
// that many flips.
bool WaitForCompletedFlips(size_t flips)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(WsiTest::kWaitBound);
    while (KmsRecords(KMD_KMS_FLIP_DONE).size() < flips) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class DisplayTest : public WsiTest::SurfaceInstanceTest {
protected:
    void SetUp() override
    {
        VulkanLoaderTest::SetUp();
        KmdDrmKmsReset();
    }
    void TearDown() override
    {
        DestroyDevice();
        DestroyInstance();
        KmdDrmKmsReset();
        KmdDrmResetLog();
    }

    // An instance with the display extensions, made after the test has set
    // up the card node it reads; with validation, the layer's findings are
    // kept.
    void CreateDisplayInstance(bool validation = false)
    {
        m_validation = validation;
        m_instanceExtensions = {"VK_KHR_surface", "VK_KHR_display", "VK_KHR_get_display_properties2",
                                "VK_EXT_display_surface_counter"};
        ASSERT_NO_FATAL_FAILURE(CreateSurfaceInstance());
    }
    void DestroyInstance() { DestroySurfaceInstance(); }
    void DestroyDevice()
    {
        if (m_surface != VK_NULL_HANDLE) {
            Inst<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(m_instance, m_surface, nullptr);
            m_surface = VK_NULL_HANDLE;
        }
        DestroySwapchainDevice();
    }

    std::vector<VkDisplayPropertiesKHR> Displays()
    {
        auto query = Inst<PFN_vkGetPhysicalDeviceDisplayPropertiesKHR>("vkGetPhysicalDeviceDisplayPropertiesKHR");
        uint32_t count = 0;
        EXPECT_EQ(query(m_gpu, &count, nullptr), VK_SUCCESS);
        std::vector<VkDisplayPropertiesKHR> displays(count);
        EXPECT_EQ(query(m_gpu, &count, displays.data()), VK_SUCCESS);
        return displays;
    }
    std::vector<VkDisplayModePropertiesKHR> Modes(VkDisplayKHR display)
    {
        auto query = Inst<PFN_vkGetDisplayModePropertiesKHR>("vkGetDisplayModePropertiesKHR");
        uint32_t count = 0;
        EXPECT_EQ(query(m_gpu, display, &count, nullptr), VK_SUCCESS);
        std::vector<VkDisplayModePropertiesKHR> modes(count);
        EXPECT_EQ(query(m_gpu, display, &count, modes.data()), VK_SUCCESS);
        return modes;
    }
    // A surface on the plane of the first display, showing its first mode.
    void CreatePlaneSurface()
    {
        const auto displays = Displays();
        ASSERT_EQ(displays.size(), 1u);
        const auto modes = Modes(displays[0].display);
        ASSERT_FALSE(modes.empty());
        m_mode = modes[0];
        VkDisplaySurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_DISPLAY_SURFACE_CREATE_INFO_KHR;
        info.displayMode = m_mode.displayMode;
        info.planeIndex = 0;
        info.transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.globalAlpha = 1.0f;
        info.alphaMode = VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR;
        info.imageExtent = m_mode.parameters.visibleRegion;
        ASSERT_EQ(Inst<PFN_vkCreateDisplayPlaneSurfaceKHR>("vkCreateDisplayPlaneSurfaceKHR")(m_instance, &info,
                                                                                             nullptr, &m_surface),
                  VK_SUCCESS);
    }
    // The display instance, the plane surface and the swapchain device.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void OpenPlaneDevice(bool validation = false)
    {
        ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance(validation));
        ASSERT_NO_FATAL_FAILURE(CreatePlaneSurface());
        ASSERT_NO_FATAL_FAILURE(CreateSwapchainDevice());
    }
    // A swapchain of SwapchainInfo's; the test destroys it.
    VkResult CreateSwapchain(VkSwapchainKHR& swapchain)
    {
        const VkSwapchainCreateInfoKHR info = SwapchainInfo();
        swapchain = VK_NULL_HANDLE;
        return Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain);
    }
    // A swapchain of the first mode's size on the plane surface.
    VkSwapchainCreateInfoKHR SwapchainInfo() const
    {
        return SurfaceInstanceTest::SwapchainInfo(m_surface, VK_FORMAT_B8G8R8A8_UNORM, m_mode.parameters.visibleRegion,
                                                  kImages, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    }
    // Acquires and presents `frames` frames (with a cleared render pass
    // when `clear`), recording every image index acquired.
    void PresentFrames(VkSwapchainKHR swapchain, uint32_t frames, std::vector<uint32_t>& acquired);

    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkDisplayModePropertiesKHR m_mode{};
};

void DisplayTest::PresentFrames(VkSwapchainKHR swapchain, uint32_t frames, std::vector<uint32_t>& acquired)
{
    const std::vector<VkImage> images = SwapchainImages(swapchain);
    const uint32_t count = static_cast<uint32_t>(images.size());
    const VkExtent2D extent = m_mode.parameters.visibleRegion;
    WsiTest::PresentTargets targets;
    ASSERT_NO_FATAL_FAILURE(targets.Create(m_device, m_gdpa, VK_FORMAT_B8G8R8A8_UNORM, extent, images));
    const VkSemaphore acquiredSemaphore = BinarySemaphore();
    ASSERT_NE(acquiredSemaphore, VK_NULL_HANDLE);
    auto acquire = Fn<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
    auto present = Fn<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    for (uint32_t frame = 0; frame < frames; ++frame) {
        SCOPED_TRACE(frame);
        uint32_t index = 0;
        ASSERT_EQ(acquire(m_device, swapchain, WsiTest::kWaitBound, acquiredSemaphore, VK_NULL_HANDLE, &index),
                  VK_SUCCESS);
        ASSERT_LT(index, count);
        acquired.push_back(index);
        ASSERT_EQ(targets.Draw(m_device, m_gdpa, m_queue, index, frame, acquiredSemaphore), VK_SUCCESS);
        // The page-flip thread drops a frame whose release fence it does not
        // see signalled within its window, as it must.  A present that waits
        // on a semaphore has that fence signalled by a submission of its own,
        // which a loaded machine's device can run too late even when the
        // rendering is long done.  The tests count what the card shows, so
        // each frame is rendered, and waited for, before it is presented
        // without a semaphore: nothing is left for the page-flip thread to
        // wait on.
        ASSERT_EQ(targets.WaitDrawn(m_device, m_gdpa, WsiTest::kWaitBound), VK_SUCCESS);
        VkPresentInfoKHR presentInfo{};
        presentInfo.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        presentInfo.swapchainCount = 1;
        presentInfo.pSwapchains = &swapchain;
        presentInfo.pImageIndices = &index;
        ASSERT_EQ(present(m_queue, &presentInfo), VK_SUCCESS);
    }
    ASSERT_EQ(Fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(m_device), VK_SUCCESS);
    Fn<PFN_vkDestroySemaphore>("vkDestroySemaphore")(m_device, acquiredSemaphore, nullptr);
    targets.Destroy(m_device, m_gdpa);
}

TEST_F(DisplayTest, WithoutACardNodeTheInstanceIsMadeAndTheDisplayCommandsFail)
{
    KmdDrmKmsSetPresent(0);
    ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance());
    uint32_t count = 7;
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceDisplayPropertiesKHR>("vkGetPhysicalDeviceDisplayPropertiesKHR")(
                  m_gpu, &count, nullptr),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceDisplayPlanePropertiesKHR>(
                  "vkGetPhysicalDeviceDisplayPlanePropertiesKHR")(m_gpu, &count, nullptr),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(Inst<PFN_vkGetDisplayPlaneSupportedDisplaysKHR>("vkGetDisplayPlaneSupportedDisplaysKHR")(m_gpu, 0,
                                                                                                       &count, nullptr),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    // The two-structure plane query answers a count query without the
    // display instance.
    count = 7;
    EXPECT_EQ(Inst<PFN_vkGetPhysicalDeviceDisplayPlaneProperties2KHR>(
                  "vkGetPhysicalDeviceDisplayPlaneProperties2KHR")(m_gpu, &count, nullptr),
              VK_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(DisplayTest, AConnectorWithoutModesIsNoDisplay)
{
    KmdDrmKmsSetModes(nullptr, 0);
    ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance());
    EXPECT_TRUE(Displays().empty());
    uint32_t count = 5;
    EXPECT_EQ(Inst<PFN_vkGetDisplayPlaneSupportedDisplaysKHR>("vkGetDisplayPlaneSupportedDisplaysKHR")(m_gpu, 0,
                                                                                                       &count, nullptr),
              VK_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(DisplayTest, ADisconnectedConnectorIsADisplayWithoutModesOrSize)
{
    KmdDrmKmsSetConnection(2);
    ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance());
    const auto displays = Displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].physicalDimensions.width, 0u);
    EXPECT_EQ(displays[0].physicalDimensions.height, 0u);
    EXPECT_EQ(displays[0].physicalResolution.width, 0u);
    EXPECT_EQ(displays[0].physicalResolution.height, 0u);
    EXPECT_TRUE(Modes(displays[0].display).empty());
}

TEST_F(DisplayTest, PhysicalResolutionIsTheModeOfTypeEightOrEachDimensionsLargest)
{
    struct Case {
        const char* name;
        std::vector<KmdKmsMode> modes;
        VkExtent2D resolution;
    } cases[] = {
        {"driver and preferred together are not type 8",
         {{1920, 1080, 60, 0x48}, {1280, 1440, 60, 0x48}},
         {1920, 1440}},
        {"the mode of type exactly 8", {{1920, 1080, 60, 0x48}, {1280, 720, 60, 8}}, {1280, 720}},
        {"the emulated card's own modes", {{1920, 1080, 60, 0x48}, {1280, 720, 60, 0x40}}, {1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KmdDrmKmsSetModes(c.modes.data(), c.modes.size());
        ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance());
        const auto displays = Displays();
        ASSERT_EQ(displays.size(), 1u);
        EXPECT_STREQ(displays[0].displayName, "QX DRM display");
        EXPECT_EQ(displays[0].physicalDimensions.width, 527u);
        EXPECT_EQ(displays[0].physicalDimensions.height, 296u);
        EXPECT_EQ(displays[0].physicalResolution.width, c.resolution.width);
        EXPECT_EQ(displays[0].physicalResolution.height, c.resolution.height);
        EXPECT_EQ(displays[0].supportedTransforms, static_cast<VkSurfaceTransformFlagsKHR>(0x1));
        DestroyInstance();
    }
}

TEST_F(DisplayTest, ModesPlanesAndCapabilitiesOfTheCard)
{
    ASSERT_NO_FATAL_FAILURE(CreateDisplayInstance());
    const auto displays = Displays();
    ASSERT_EQ(displays.size(), 1u);
    const VkDisplayKHR display = displays[0].display;
    const auto modes = Modes(display);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].parameters.visibleRegion.width, 1920u);
    EXPECT_EQ(modes[0].parameters.visibleRegion.height, 1080u);
    // Vulkan counts refresh in millihertz.
    EXPECT_EQ(modes[0].parameters.refreshRate, 60000u);
    EXPECT_EQ(modes[1].parameters.visibleRegion.width, 1280u);

    auto createMode = Inst<PFN_vkCreateDisplayModeKHR>("vkCreateDisplayModeKHR");
    struct Case {
        const char* name;
        VkDisplayModeParametersKHR parameters;
        VkResult result;
        VkDisplayModeKHR mode;
    } cases[] = {
        {"a mode the display has", {{1920, 1080}, 60000}, VK_SUCCESS, modes[0].displayMode},
        {"refresh given in hertz", {{1920, 1080}, 60}, VK_ERROR_INITIALIZATION_FAILED, VK_NULL_HANDLE},
        {"a size the display lacks", {{1024, 768}, 60000}, VK_ERROR_INITIALIZATION_FAILED, VK_NULL_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkDisplayModeCreateInfoKHR info{VK_STRUCTURE_TYPE_DISPLAY_MODE_CREATE_INFO_KHR, nullptr, 0, c.parameters};
        VkDisplayModeKHR made = VK_NULL_HANDLE;
        EXPECT_EQ(createMode(m_gpu, display, &info, nullptr, &made), c.result);
        EXPECT_EQ(made, c.mode);
    }

    VkDisplayPlaneCapabilitiesKHR caps{};
    ASSERT_EQ(Inst<PFN_vkGetDisplayPlaneCapabilitiesKHR>("vkGetDisplayPlaneCapabilitiesKHR")(
                  m_gpu, modes[0].displayMode, 0, &caps),
              VK_SUCCESS);
    EXPECT_EQ(caps.supportedAlpha, static_cast<VkDisplayPlaneAlphaFlagsKHR>(VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR));
    EXPECT_EQ(caps.minSrcExtent.width, 0u);
    EXPECT_EQ(caps.maxSrcExtent.width, 1920u);
    EXPECT_EQ(caps.maxSrcExtent.height, 1080u);
    EXPECT_EQ(caps.minDstExtent.width, 1920u);
    EXPECT_EQ(caps.minDstExtent.height, 1080u);
    EXPECT_EQ(caps.maxDstExtent.width, 1920u);
    EXPECT_EQ(caps.maxDstExtent.height, 1080u);

    // One plane, on the one display; the two-structure forms leave each
    // element's sType and pNext alone.
    uint32_t count = 0;
    auto planes2 =
        Inst<PFN_vkGetPhysicalDeviceDisplayPlaneProperties2KHR>("vkGetPhysicalDeviceDisplayPlaneProperties2KHR");
    ASSERT_EQ(planes2(m_gpu, &count, nullptr), VK_SUCCESS);
    ASSERT_EQ(count, 1u);
    VkDisplayPlaneProperties2KHR plane{};
    plane.sType = VK_STRUCTURE_TYPE_DISPLAY_PLANE_PROPERTIES_2_KHR;
    ASSERT_EQ(planes2(m_gpu, &count, &plane), VK_SUCCESS);
    EXPECT_EQ(plane.sType, VK_STRUCTURE_TYPE_DISPLAY_PLANE_PROPERTIES_2_KHR);
    EXPECT_EQ(plane.displayPlaneProperties.currentDisplay, display);
    VkDisplayKHR supported = VK_NULL_HANDLE;
    count = 1;
    ASSERT_EQ(Inst<PFN_vkGetDisplayPlaneSupportedDisplaysKHR>("vkGetDisplayPlaneSupportedDisplaysKHR")(
                  m_gpu, 0, &count, &supported),
              VK_SUCCESS);
    EXPECT_EQ(supported, display);
    VkDisplayProperties2KHR properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_DISPLAY_PROPERTIES_2_KHR;
    count = 1;
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceDisplayProperties2KHR>("vkGetPhysicalDeviceDisplayProperties2KHR")(
                  m_gpu, &count, &properties2),
              VK_SUCCESS);
    EXPECT_EQ(properties2.sType, VK_STRUCTURE_TYPE_DISPLAY_PROPERTIES_2_KHR);
    EXPECT_EQ(properties2.displayProperties.display, display);
}

TEST_F(DisplayTest, TenFramesAreOneModeSetThenNineFlipsAndEveryImageComesBack)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice(true));
    auto formats = Inst<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR");
    uint32_t count = 0;
    ASSERT_EQ(formats(m_gpu, m_surface, &count, nullptr), VK_SUCCESS);
    EXPECT_GE(count, 1u);
    VkSurfaceCapabilitiesKHR caps{};
    ASSERT_EQ(Inst<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
                  m_gpu, m_surface, &caps),
              VK_SUCCESS);
    EXPECT_EQ(caps.currentExtent.width, 1920u);
    EXPECT_EQ(caps.currentExtent.height, 1080u);
    const size_t fbsBefore = KmdDrmKmsFbCount();

    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(CreateSwapchain(swapchain), VK_SUCCESS);
    EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore + kImages);
    std::vector<uint32_t> acquired;
    ASSERT_NO_FATAL_FAILURE(PresentFrames(swapchain, kFrames, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(kFrames - 1));
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);

    const auto sets = KmsRecords(KMD_KMS_SET_CRTC);
    const auto flips = KmsRecords(KMD_KMS_PAGE_FLIP);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].connectorId, KMD_KMS_CONNECTOR_ID);
    EXPECT_EQ(sets[0].crtcId, KMD_KMS_CRTC_ID);
    EXPECT_EQ(sets[0].width, 1920u);
    EXPECT_EQ(sets[0].height, 1080u);
    ASSERT_EQ(flips.size(), kFrames - 1);
    // Each image became one frame buffer of the mode's size; every flip
    // shows one of them, never the one already on screen.
    const auto made = KmsRecords(KMD_KMS_ADD_FB);
    ASSERT_EQ(made.size(), kImages);
    std::set<uint32_t> frameBuffers;
    for (const KmdKmsRecord& fb : made) {
        EXPECT_EQ(fb.width, 1920u);
        EXPECT_EQ(fb.height, 1080u);
        EXPECT_EQ(fb.pixelFormat, 0x34325241u);  // ARGB8888
        EXPECT_GE(fb.pitch, 1920u * 4);
        frameBuffers.insert(fb.fbId);
    }
    ASSERT_EQ(frameBuffers.size(), kImages);
    EXPECT_EQ(frameBuffers.count(sets[0].fbId), 1u);
    uint32_t previous = sets[0].fbId;
    for (const KmdKmsRecord& flip : flips) {
        EXPECT_EQ(frameBuffers.count(flip.fbId), 1u);
        EXPECT_NE(flip.fbId, previous);
        previous = flip.fbId;
    }
    // Ten acquisitions from three images: each image scanned out came back
    // once the next flip replaced it.
    EXPECT_EQ(acquired.size(), kFrames);
    // Every frame buffer is removed with its swapchain; the instance's
    // card node stays open for the next one.
    EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore);
    EXPECT_EQ(Displays().size(), 1u);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

// An application that recreates its swapchain: the replacement's frame
// buffers take over the CRTC with a mode set of their own, and the old
// swapchain's frame buffers go with it.
TEST_F(DisplayTest, AReplacementSwapchainSetsTheModeWithItsOwnFrameBuffers)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice(true));
    const size_t fbsBefore = KmdDrmKmsFbCount();
    auto create = Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
    auto destroy = Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR");
    VkSwapchainCreateInfoKHR info = SwapchainInfo();
    VkSwapchainKHR first = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, nullptr, &first), VK_SUCCESS);
    std::vector<uint32_t> acquired;
    ASSERT_NO_FATAL_FAILURE(PresentFrames(first, 3, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(2));
    info.oldSwapchain = first;
    VkSwapchainKHR second = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, nullptr, &second), VK_SUCCESS);
    destroy(m_device, first, nullptr);
    EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore + kImages);
    ASSERT_NO_FATAL_FAILURE(PresentFrames(second, 3, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(4));
    destroy(m_device, second, nullptr);

    const auto made = KmsRecords(KMD_KMS_ADD_FB);
    ASSERT_EQ(made.size(), 2 * kImages);
    std::set<uint32_t> firstFbs;
    std::set<uint32_t> secondFbs;
    for (size_t i = 0; i < made.size(); ++i) {
        (i < kImages ? firstFbs : secondFbs).insert(made[i].fbId);
    }
    const auto sets = KmsRecords(KMD_KMS_SET_CRTC);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(firstFbs.count(sets[0].fbId), 1u);
    EXPECT_EQ(secondFbs.count(sets[1].fbId), 1u);
    const auto flips = KmsRecords(KMD_KMS_PAGE_FLIP);
    ASSERT_EQ(flips.size(), 4u);
    for (size_t i = 0; i < flips.size(); ++i) {
        EXPECT_EQ((i < 2 ? firstFbs : secondFbs).count(flips[i].fbId), 1u) << "flip " << i;
    }
    const auto removed = KmsRecords(KMD_KMS_REMOVE_FB);
    ASSERT_EQ(removed.size(), 2 * kImages);
    for (size_t i = 0; i < removed.size(); ++i) {
        EXPECT_EQ((i < kImages ? firstFbs : secondFbs).count(removed[i].fbId), 1u) << "removal " << i;
    }
    EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore);
    EXPECT_EQ(acquired.size(), 6u);
    EXPECT_TRUE(m_validationMessages.empty()) << m_validationMessages.front();
}

// A swapchain destroyed while its flip is still pending stops waiting; the
// flip's event arrives later and is read by the next swapchain on the same
// card node, which must neither reach the destroyed swapchain nor take the
// event for its own flip.
TEST_F(DisplayTest, AFlipCompletingAfterItsSwapchainWentReachesNoOne)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice());
    auto create = Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
    auto destroy = Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR");
    VkSwapchainCreateInfoKHR info = SwapchainInfo();
    VkSwapchainKHR first = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, nullptr, &first), VK_SUCCESS);
    KmdDrmKmsHoldFlips(1);
    std::vector<uint32_t> acquired;
    // The mode set, then a flip whose event the card holds back.
    ASSERT_NO_FATAL_FAILURE(PresentFrames(first, 2, acquired));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(WsiTest::kWaitBound);
    while (KmsRecords(KMD_KMS_PAGE_FLIP).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(KmsRecords(KMD_KMS_PAGE_FLIP).size(), 1u);
    destroy(m_device, first, nullptr);
    EXPECT_TRUE(KmsRecords(KMD_KMS_FLIP_DONE).empty());
    // The event goes onto the node now, ahead of anything the next
    // swapchain asks for.
    KmdDrmKmsHoldFlips(0);
    ASSERT_EQ(KmsRecords(KMD_KMS_FLIP_DONE).size(), 1u);

    VkSwapchainKHR second = VK_NULL_HANDLE;
    ASSERT_EQ(create(m_device, &info, nullptr, &second), VK_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(PresentFrames(second, 3, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(3));
    destroy(m_device, second, nullptr);

    const auto flips = KmsRecords(KMD_KMS_PAGE_FLIP);
    ASSERT_EQ(flips.size(), 3u);
    const auto done = KmsRecords(KMD_KMS_FLIP_DONE);
    ASSERT_EQ(done.size(), 3u);
    // Each flip carries a number of its own, never a swapchain's address
    // that could be reused.
    std::set<uint64_t> numbers;
    for (size_t i = 0; i < flips.size(); ++i) {
        EXPECT_EQ(done[i].userData, flips[i].userData) << "flip " << i;
        numbers.insert(flips[i].userData);
    }
    EXPECT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers.count(0), 0u);
    EXPECT_EQ(acquired.size(), 5u);
}

TEST_F(DisplayTest, AFlipEventLateByOneAndAHalfSecondsIsStillAwaited)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice());
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(CreateSwapchain(swapchain), VK_SUCCESS);
    KmdDrmKmsSetFlipDelay(1500, 1);
    std::vector<uint32_t> acquired;
    ASSERT_NO_FATAL_FAILURE(PresentFrames(swapchain, 3, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(2));
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);
    EXPECT_EQ(KmsRecords(KMD_KMS_PAGE_FLIP).size(), 2u);
    EXPECT_EQ(KmsRecords(KMD_KMS_FLIP_DONE).size(), 2u);
    // The late flip: one select of a second times out, the next one sees
    // the event; the prompt flip's select sees it at once.
    std::vector<KmdKmsSelect> selects;
    KmdKmsSelect select;
    for (size_t i = 0; KmdDrmKmsSelectAt(i, &select) != 0; ++i) {
        selects.push_back(select);
    }
    ASSERT_EQ(selects.size(), 3u);
    EXPECT_EQ(selects[0].timeoutUs, 1000000);
    EXPECT_EQ(selects[0].timedOut, 1);
    EXPECT_EQ(selects[1].timeoutUs, 1000000);
    EXPECT_EQ(selects[1].timedOut, 0);
    EXPECT_EQ(selects[2].timedOut, 0);
}

TEST_F(DisplayTest, ARefusedModeSetOrFlipIsLoggedAndItsImageComesBack)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice());
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(CreateSwapchain(swapchain), VK_SUCCESS);
    TestSupport::LogLines log;
    // The first frame's mode set and the third frame's flip are refused:
    // the second frame sets the mode instead, the fourth flips.
    KmdDrmFailCommand(DRM_IOCTL_MODE_SETCRTC, 1, EINVAL);
    KmdDrmFailCommand(DRM_IOCTL_MODE_PAGE_FLIP, 1, EINVAL);
    std::vector<uint32_t> acquired;
    ASSERT_NO_FATAL_FAILURE(PresentFrames(swapchain, 5, acquired));
    ASSERT_TRUE(WaitForCompletedFlips(2));
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);
    EXPECT_EQ(log.Count("WSI", "ERROR", "[display_wsi] drmModeSetCrtc present image failed."), 1) << log.Text();
    EXPECT_EQ(log.Count("WSI", "ERROR", "[display_wsi] drmModePageFlip failed the errno = 22"), 1);
    EXPECT_EQ(KmsRecords(KMD_KMS_SET_CRTC).size(), 1u);
    EXPECT_EQ(KmsRecords(KMD_KMS_PAGE_FLIP).size(), 2u);
    EXPECT_EQ(acquired.size(), 5u);
}

TEST_F(DisplayTest, SwapchainsTheDisplayCannotServeAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(OpenPlaneDevice());
    struct Case {
        const char* name;
        void (*change)(VkSwapchainCreateInfoKHR&);
        VkResult result;
    } cases[] = {
        {"mailbox", [](VkSwapchainCreateInfoKHR& i) { i.presentMode = VK_PRESENT_MODE_MAILBOX_KHR; },
         VK_ERROR_OUT_OF_HOST_MEMORY},
        {"immediate", [](VkSwapchainCreateInfoKHR& i) { i.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR; },
         VK_ERROR_OUT_OF_HOST_MEMORY},
        {"not the mode's size", [](VkSwapchainCreateInfoKHR& i) { i.imageExtent = {1280, 720}; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"not a plane format", [](VkSwapchainCreateInfoKHR& i) { i.imageFormat = VK_FORMAT_R5G6B5_UNORM_PACK16; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"not the surface's colour space",
         [](VkSwapchainCreateInfoKHR& i) { i.imageColorSpace = VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"one image", [](VkSwapchainCreateInfoKHR& i) { i.minImageCount = 1; }, VK_ERROR_INITIALIZATION_FAILED},
        {"blended alpha",
         [](VkSwapchainCreateInfoKHR& i) { i.compositeAlpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR; },
         VK_ERROR_INITIALIZATION_FAILED},
    };
    const size_t fbsBefore = KmdDrmKmsFbCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkSwapchainCreateInfoKHR info = SwapchainInfo();
        c.change(info);
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        EXPECT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain),
                  c.result);
        EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore);
    }
    // An import interrupted twice is repeated; a refused one fails the
    // creation.
    KmdDrmFailCommand(DRM_IOCTL_PRIME_FD_TO_HANDLE, 2, EINTR);
    VkSwapchainCreateInfoKHR info = SwapchainInfo();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain), VK_SUCCESS);
    Fn<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(m_device, swapchain, nullptr);
    KmdDrmFailCommand(DRM_IOCTL_PRIME_FD_TO_HANDLE, 1, EINVAL);
    EXPECT_EQ(Fn<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(m_device, &info, nullptr, &swapchain),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(KmdDrmKmsFbCount(), fbsBefore);
}

}  // namespace display_test
