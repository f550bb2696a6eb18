// Images over window-system buffers: laid out with the buffer's strides,
// the buffer imported and bound (its VRLC header too), and swapchain images
// bound only when the swapchain's image is.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/resource/image.h"
#include "umd/wsi/wsi_buffer.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace presenttest {

// Large enough for everything the tests place in it: the linear image needs 256 * 64 = 16384
// bytes, and the VRLC payload ends at 0x4000 + 0x10000 = 0x14000.
constexpr uint64_t BUFFER_BYTES = 1 << 20;

// Two memory files act as the window system's buffers. Info hands one to an image through
// presentBuffer, and Init either imports it at once or, with a swapchain chained, leaves that to
// BindSwapchainMemory. The fixture keeps the files' descriptors and closes them itself.
class PresentImageTest : public DevMemFixture {
protected:
    void SetUp() override
    {
        DevMemFixture::SetUp();
        for (Core::DrmBuffer& buffer : buffers) {
            // Clears every field first, the VRLC ones included, so that a test sets only what it
            // needs.
            buffer = {};
            buffer.bufferFd = memfd_create("window buffer", MFD_CLOEXEC);
            ASSERT_GE(buffer.bufferFd, 0);
            ASSERT_EQ(ftruncate(buffer.bufferFd, BUFFER_BYTES), 0);
            buffer.memorySize = BUFFER_BYTES;
            buffer.imageLayout = 0;
            // 64 pixels of 4 bytes each, so rows follow one another without padding.
            buffer.linearStride = 256;
        }
    }
    void TearDown() override
    {
        for (Core::DrmBuffer& buffer : buffers) {
            close(buffer.bufferFd);
        }
        DevMemFixture::TearDown();
    }
    Core::ImageCreateInfo Info(const Core::DrmBuffer* buffer) const
    {
        Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // The buffer travels as an integer holding its address, so it has to outlive the creation
        // call. A null pointer becomes 0, meaning no buffer.
        info.presentBuffer = reinterpret_cast<uint64_t>(buffer);
        return info;
    }
    Core::ImageDeviceInfo Device() { return {nullptr, &allocator, Core::ApiMode::VULKAN}; }

    Core::DrmBuffer buffers[2];
};

TEST_F(PresentImageTest, WithoutABufferTheImageIsLaidOutAsEver)
{
    Core::Image image;
    const Core::ImageCreateInfo info = Info(nullptr);
    // This result says that there is no buffer to take over, not that something failed; Init on
    // the same create info then succeeds.
    EXPECT_EQ(image.InitPlatformExtension(info), EC_EXTENSION_NOT_PRESENT);
    const Core::ImageDeviceInfo device = Device();
    ASSERT_EQ(image.Init(info, Core::HostMemAllocator(), &device), EC_SUCCESS);
    EXPECT_FALSE(image.IsExternalBuffer());
    EXPECT_EQ(image.GetDeviceMemory(), nullptr);
}

TEST_F(PresentImageTest, LinearBufferIsImportedAndBound)
{
    const Core::ImageDeviceInfo device = Device();
    {
        // The inner scope destroys the image before the live host allocations are compared with
        // the fixture's starting count.
        Core::Image image;
        ASSERT_EQ(image.Init(Info(&buffers[0]), Core::HostMemAllocator(), &device), EC_SUCCESS);
        EXPECT_TRUE(image.IsExternalBuffer());
        ASSERT_NE(image.GetDeviceMemory(), nullptr);
        const uint64_t address = image.GetDeviceMemory()->GetGpuAddr();
        // Without a VRLC header in front, the pixels start at the very beginning of the imported
        // memory.
        EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneAddr(0), address);
        EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneRowStride(0), 256u) << "the buffer's stride";
        EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, 0, 0)), 0u);
        EXPECT_FALSE(image.IsVrlcCompress());
    }
    EXPECT_EQ(host.Live(), base) << "the import goes with the image";
}

TEST_F(PresentImageTest, VrlcHeaderAndPayloadLieAtTheirOffsets)
{
    Core::DrmBuffer& vrlc = buffers[0];
    vrlc.vrlcFlag = true;
    vrlc.imageLayout = 0;
    // Header and payload share one import and are told apart by offset: the header address must
    // come out 0x1000 past the start of the memory, and the plane address 0x4000 past it, where
    // the pixels now lie.
    vrlc.vrlcHeaderStride = 64;
    vrlc.vrlcHeaderOffset = 0x1000;
    vrlc.vrlcPayloadStride = 512;
    vrlc.vrlcPayloadOffset = 0x4000;
    vrlc.vrlcPayloadSize = 0x10000;
    const Core::ImageDeviceInfo device = Device();
    Core::Image image;
    ASSERT_EQ(image.Init(Info(&vrlc), Core::HostMemAllocator(), &device), EC_SUCCESS);
    ASSERT_NE(image.GetDeviceMemory(), nullptr);
    const uint64_t address = image.GetDeviceMemory()->GetGpuAddr();
    EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, 0, 0)), address + 0x1000);
    EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneAddr(0), address + 0x4000);
    EXPECT_TRUE(image.IsVrlcCompress());

    // A header the descriptors cannot name fails the creation, where its
    // refusal used to be dropped and the image reported made.
    vrlc.vrlcHeaderOffset = 0x1080;
    // The offset 0x1080 is a multiple of 128 but not of 256, unlike the 0x1000 accepted above. The
    // first image is still alive and keeps its own binding.
    Core::Image unaligned;
    testing::internal::CaptureStderr();
    EXPECT_EQ(unaligned.Init(Info(&vrlc), Core::HostMemAllocator(), &device), EC_OUT_OF_HOST_MEMORY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("bind present memory failed!"), std::string::npos) << log;
}

// A swapchain as the image code sees it: the buffer of each of its images,
// found through the lookup the swapchain code registers.
struct SwapchainImages {
    uint32_t count;
    const Core::DrmBuffer* const* buffers;

    // The handle is the address of a SwapchainImages turned into an integer, so that object must
    // live as long as lookups can happen. An index at or past the count gives null, which the bind
    // reports as a failure.
    static const Core::DrmBuffer* Lookup(uint64_t handle, uint32_t index)
    {
        const auto* images = reinterpret_cast<const SwapchainImages*>(handle);
        return index < images->count ? images->buffers[index] : nullptr;
    }
};

TEST_F(PresentImageTest, SwapchainImagesBindWhenTheSwapchainsImageIsBound)
{
    Wsi::RegisterSwapchainBufferLookup(&SwapchainImages::Lookup);
    // The lookup is registered globally. A guard removes it even when an ASSERT leaves the test
    // early, so later tests do not run with it.
    struct Unregister {
        ~Unregister() { Wsi::RegisterSwapchainBufferLookup(nullptr); }
    } unregister;
    const Core::DrmBuffer* images[2] = {&buffers[0], &buffers[1]};
    const SwapchainImages swapchain{2, images};
    // The const_cast is needed because a reinterpret_cast cannot drop const. Lookup casts straight
    // back to a const pointer, so the object is never written.
    const VkImageSwapchainCreateInfoKHR chained{VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR, nullptr,
                                                reinterpret_cast<VkSwapchainKHR>(const_cast<SwapchainImages*>(
                                                    &swapchain))};
    Core::ImageCreateInfo info = Info(&buffers[0]);
    // The chained swapchain is what postpones the import; the same create info without it imports
    // the buffer during Init.
    info.extensions[Core::IMAGE_SLOT_SWAPCHAIN] = &chained;
    const Core::ImageDeviceInfo device = Device();
    Core::Image image;
    ASSERT_EQ(image.Init(info, Core::HostMemAllocator(), &device), EC_SUCCESS);
    EXPECT_EQ(image.GetDeviceMemory(), nullptr) << "nothing imported at creation";
    EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneRowStride(0), 256u) << "laid out from the buffer";

    EXPECT_EQ(image.BindSwapchainMemory(reinterpret_cast<uint64_t>(&swapchain), 2), EC_OUT_OF_HOST_MEMORY)
        << "no image 2";
    EXPECT_EQ(image.GetDeviceMemory(), nullptr);
    // Binds image 1, which is buffers[1], although the layout was taken from buffers[0]. The
    // refused bind before it left the image unbound, so this one may still succeed.
    ASSERT_EQ(image.BindSwapchainMemory(reinterpret_cast<uint64_t>(&swapchain), 1), EC_SUCCESS);
    ASSERT_NE(image.GetDeviceMemory(), nullptr);
    EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneAddr(0), image.GetDeviceMemory()->GetGpuAddr());
    // Writes through the buffer's descriptor are what the image's memory holds.
    void* cpu = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, buffers[1].bufferFd, 0);
    ASSERT_NE(cpu, MAP_FAILED);
    static_cast<char*>(cpu)[0] = 'w';
    Core::DeviceMemory* memory = image.GetDeviceMemory();
    void* seen = nullptr;
    // The byte was written through the descriptor of buffers[1] in a shared mapping. Seeing it
    // here proves that the image holds that very buffer, not a copy and not buffers[0].
    ASSERT_EQ(allocator.Map(memory, 0, 4096, &seen), 0u);
    EXPECT_EQ(static_cast<char*>(seen)[0], 'w');
    allocator.UnMap(memory);
    munmap(cpu, 4096);
    EXPECT_EQ(image.BindSwapchainMemory(reinterpret_cast<uint64_t>(&swapchain), 0), EC_FAILURE)
        << "a second bind would lose the first import";
}

}  // namespace presenttest

namespace presenttest {

TEST_F(PresentImageTest, ImportFlagsAndRefusedImports)
{
    const Core::ImageDeviceInfo device = Device();
    struct Case {
        const char* name;
        uint32_t flags;
        bool kernelRefuses;
        ErrorCode result;
        uint64_t attrFlags;
    };
    // The flags recorded with the import differ between an ordinary and a protected image. The 0
    // in the refused case is never compared, as only successful cases read the record.
    const Case cases[] = {
        {"ordinary", 0, false, EC_SUCCESS, 0x33},
        {"protected", VK_IMAGE_CREATE_PROTECTED_BIT, false, EC_SUCCESS, 0x2B0},
        {"kernel refuses", 0, true, EC_OUT_OF_HOST_MEMORY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the image so that it is already recording when Init sends the import.
        KmdCommandLog log;
        if (c.kernelRefuses) {
            KmdModelFailCommand(Kmd::CMD_MEM_IMPORT, 1, ENOMEM);
        }
        Core::ImageCreateInfo info = Info(&buffers[0]);
        info.flags = c.flags;
        {
            Core::Image image;
            testing::internal::CaptureStderr();
            EXPECT_EQ(image.Init(info, Core::HostMemAllocator(), &device), c.result);
            // The capture ends here in every case, even though only the refused one looks at the
            // text; a capture left open would clash with the next round's.
            const std::string text = testing::internal::GetCapturedStderr();
            if (c.result == EC_SUCCESS) {
                Kmd::MemImport record = {};
                ASSERT_TRUE(log.LastRecord(Kmd::CMD_MEM_IMPORT, &record, sizeof(record)));
                EXPECT_EQ(record.attrFlags, c.attrFlags);
                EXPECT_EQ(record.dmaBufFd, buffers[0].bufferFd);
            } else {
                EXPECT_EQ(image.GetDeviceMemory(), nullptr);
                EXPECT_NE(text.find("bind present memory failed!"), std::string::npos) << text;
            }
        }
        // Holds for both outcomes: a finished image gives its import back when destroyed, and a
        // refused one must not leave anything allocated.
        EXPECT_EQ(host.Live(), base);
    }
}

}  // namespace presenttest
