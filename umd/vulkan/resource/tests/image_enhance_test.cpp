// The enhancement state of images: which surfaces are VRLC-compressed, the
// header memory and block geometry, and the per-mip tile-CRC planes,
// checked on images bound over the emulated device's memory.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace enhancetest {

// Binds images over an emulated device and checks which ones get compression headers and CRC
// planes, where that memory lies and what it holds at first. Colour builds the create info, and
// the fixture's Bind runs Init and then BindMemory with the same device info. Init settles whether
// an image can be compressed, while the bind allocates the extra memory. The two kinds fail
// differently: missing header memory fails the bind, missing CRC memory only leaves the addresses
// at 0. Block geometry is checked without a device.
constexpr uint32_t kColourSampled = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
// Stands for the image's own memory. The tests read header and CRC memory but never this address,
// so nothing needs to be mapped there.
constexpr uint64_t kPayloadAddress = 0x10000000;

// Replaces the sampled-only usage of ImageInfo, because an image that is not a colour attachment
// gets no CRC planes.
Core::ImageCreateInfo Colour(uint32_t format, uint32_t width, uint32_t height, uint32_t levels = 1,
                             uint32_t samples = 1)
{
    Core::ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, width, height, 1, levels);
    info.usage = kColourSampled;
    info.samples = samples;
    return info;
}

class ImageEnhanceTest : public DevMemFixture {
protected:
    Core::ImageDeviceInfo Device() { return {nullptr, &allocator, Core::ApiMode::VULKAN}; }
    ::testing::AssertionResult Bind(Core::Image& image, const Core::ImageCreateInfo& info)
    {
        // This struct is local while the image lives on in the caller, so the pointer to it is
        // good only during the two calls below.
        const Core::ImageDeviceInfo device = Device();
        if (image.Init(info, Core::HostMemAllocator(), &device) != EC_SUCCESS) {
            return ::testing::AssertionFailure() << "init";
        }
        const ErrorCode bound = image.BindMemory(&device, kPayloadAddress, nullptr, nullptr);
        if (bound != EC_SUCCESS) {
            return ::testing::AssertionFailure() << "bind " << bound;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(ImageEnhanceTest, OnlyEligibleImagesAndLargeMipsAreCompressed)
{
    // Takes the create info by value and returns the changed copy, so a case can alter one
    // property inside the table's initialiser.
    auto with = [](Core::ImageCreateInfo info, auto change) {
        change(info);
        return info;
    };
    // The first three cases pin the size limit: 32 x 32 is compressed and 31 x 64 is not, so both
    // sides must reach 32. It holds per mip, which is why 40 x 40 loses compression at its 20 and
    // 10 levels. For R16_SFLOAT the sample count decides, with 2 accepted and 4 refused.
    const struct {
        const char* name;
        Core::ImageCreateInfo info;
        std::vector<bool> mips;
    } cases[] = {
        {"40x40 RGBA8, mips 40, 20, 10", Colour(VK_FORMAT_R8G8B8A8_UNORM, 40, 40, 3), {true, false, false}},
        {"31x64", Colour(VK_FORMAT_R8G8B8A8_UNORM, 31, 64), {false}},
        {"32x32", Colour(VK_FORMAT_R8G8B8A8_UNORM, 32, 32), {true}},
        {"storage usage",
         with(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64), [](auto& i) { i.usage |= VK_IMAGE_USAGE_STORAGE_BIT; }),
         {false}},
        {"transient usage",
         with(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64),
              [](auto& i) { i.usage |= VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT; }),
         {false}},
        {"4-sample R8", Colour(VK_FORMAT_R8_UNORM, 64, 64, 1, 4), {false}},
        {"4-sample R16_SFLOAT", Colour(VK_FORMAT_R16_SFLOAT, 64, 64, 1, 4), {false}},
        {"2-sample R16_SFLOAT", Colour(VK_FORMAT_R16_SFLOAT, 64, 64, 1, 2), {true}},
        {"4-sample D32S8",
         with(Colour(VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, 1, 4),
              [](auto& i) { i.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT; }),
         {false}},
        {"R16_UNORM has no VRLC form", Colour(VK_FORMAT_R16_UNORM, 64, 64), {false}},
        {"mutable format",
         with(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64),
              [](auto& i) { i.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT; }),
         {false}},
        {"alias", with(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64), [](auto& i) { i.flags = VK_IMAGE_CREATE_ALIAS_BIT; }),
         {false}},
        {"linear tiling",
         with(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64), [](auto& i) { i.tiling = VK_IMAGE_TILING_LINEAR; }),
         {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        ASSERT_TRUE(Bind(image, c.info));
        for (uint32_t m = 0; m < c.mips.size(); ++m) {
            EXPECT_EQ((image.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_VRLC_ENABLE, m, 0)), c.mips[m]) << "mip " << m;
            // A header address is read only where the surface is compressed.
            EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, m, 0)) != 0, c.mips[m]);
        }
    }
}

TEST_F(ImageEnhanceTest, HeadersAreOneBytePer128PayloadBytesFilledWith0x60)
{
    // 128x128 and 64x64 RGBA8: planes of 65,536 and 16,384 bytes.
    Core::Image image;
    // At one header byte per 128 payload bytes, 65,536 / 128 is 512 for mip 0 and 16,384 / 128 is
    // 128 for mip 1, together 640.
    ASSERT_TRUE(Bind(image, Colour(VK_FORMAT_R8G8B8A8_UNORM, 128, 128, 2)));
    const Core::Surface* surfaces = image.GetSeparateSuface(0);
    ASSERT_EQ(surfaces[0].GetPlaneSize(0), 65536u);
    ASSERT_EQ(surfaces[1].GetPlaneSize(0), 16384u);
    const uint64_t first = image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, 0, 0);
    const uint64_t second = image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, 1, 0);
    const Core::DeviceMemory* memory = image.GetEnhance().GetBlockCompress().GetVrlcHeaderMemory();
    ASSERT_NE(memory, nullptr);
    // On the emulated device the header's GPU address equals its CPU address, which is what allows
    // the bytes to be read through a plain pointer below.
    EXPECT_EQ(first, memory->GetCpuAddr());
    EXPECT_EQ(first % Core::VRLC_HEADER_ALIGNMENT, 0u);
    // Mip 1's headers follow the 512 bytes of mip 0 directly, with no padding in between.
    EXPECT_EQ(second, first + 512);
    const auto* bytes = reinterpret_cast<const uint8_t*>(first);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 640), std::vector<uint8_t>(640, 0x60));
}

TEST_F(ImageEnhanceTest, AFailedHeaderAllocationFailsTheBindAndLeavesTheImagePlain)
{
    Core::Image image;
    const Core::ImageDeviceInfo device = Device();
    ASSERT_EQ(image.Init(Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64), Core::HostMemAllocator(), &device), EC_SUCCESS);
    // Init alone already marks the image as compressed, before any header memory exists, so a
    // failed bind has to take the mark back.
    ASSERT_TRUE(image.IsVrlcCompress());
    // Armed after Init, so that the failure is met inside BindMemory.
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    // EXPECT and not ASSERT: a fatal assertion would leave the test before the next line disarms
    // the failure, and later allocations could then fail too.
    EXPECT_EQ(image.BindMemory(&device, kPayloadAddress, nullptr, nullptr), EC_OUT_OF_DEVICE_MEMORY);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    // No descriptor may then say "compressed" with header address 0.
    EXPECT_FALSE(image.IsVrlcCompress());
    EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_VRLC_HEADER_ADDRESS, 0, 0)), 0u);
}

TEST(ImageBlockCompressTest, BlockSizesAlignmentAndEnlargement)
{
    const Gpu::ViewFormat rgba8 = Core::FormatQuery::GetViewFormat(VK_FORMAT_R8G8B8A8_UNORM);
    // The layout changes the block's shape but not its texel count for RGBA8: 32 x 4 and 16 x 8
    // are both 128. Formats 256 and 200 answer 1 x 1 x 1, while 255 answers zeros, so a caller
    // that divides by the block size must rule that one out first.
    const struct {
        uint32_t viewFormat;
        uint32_t layout;
        Core::VrlcBlockSize block;
    } sizes[] = {
        {256, 3, {1, 1, 1}},  {rgba8, 3, {32, 4, 1}}, {rgba8, 4, {16, 8, 1}},
        {rgba8, 0, {16, 8, 1}}, {9, 0, {32, 16, 1}},  {255, 0, {0, 0, 0}},
        {200, 0, {1, 1, 1}},
    };
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.viewFormat) + " layout " + std::to_string(s.layout));
        const Core::VrlcBlockSize got =
            Core::ImageBlockCompress::GetVrlcBlockSize(static_cast<Gpu::ViewFormat>(s.viewFormat), s.layout);
        EXPECT_EQ(got.width, s.block.width);
        EXPECT_EQ(got.height, s.block.height);
        EXPECT_EQ(got.depth, s.block.depth);
    }

    // Starts round down and ends round up to multiples of 32, in the order x0, y0, x1, y1: 10 and
    // 40 become 0 and 32, 50 and 70 become 64 and 96. The second range has no width, both x being
    // 64, and grows backwards to 32..64.
    const struct {
        Core::Range2D in;
        Core::Range2D out;
    } enlargements[] = {
        {{10, 40, 50, 70}, {0, 32, 64, 96}},
        {{64, 0, 64, 1}, {32, 0, 64, 32}},
    };
    for (const auto& e : enlargements) {
        const Core::Range2D got = Core::ImageBlockCompress::EnlargeToVrlcBlockBoundary(e.in);
        EXPECT_EQ(std::vector<uint32_t>({got.x0, got.y0, got.x1, got.y1}),
                  std::vector<uint32_t>({e.out.x0, e.out.y0, e.out.x1, e.out.y1}));
    }

    // A 40x40 RGBA8 image on 16x8 blocks: an end at the image's edge counts
    // as aligned.
    Core::ImageBlockCompress compress{Core::HostMemAllocator()};
    ASSERT_EQ(compress.Init(Colour(VK_FORMAT_R8G8B8A8_UNORM, 40, 40), 1), EC_SUCCESS);
    EXPECT_TRUE(compress.AlignedToVrlcBlockSize(0, {0, 0, 40, 40}));
    // Exactly one 16 x 8 block wide and high, away from the image's edges.
    EXPECT_TRUE(compress.AlignedToVrlcBlockSize(0, {16, 8, 32, 16}));
    EXPECT_FALSE(compress.AlignedToVrlcBlockSize(0, {10, 10, 40, 40}));
    // The end at x = 20 is neither a multiple of 16 nor the image's width of 40.
    EXPECT_FALSE(compress.AlignedToVrlcBlockSize(0, {0, 0, 20, 40}));
    // The first argument is the layout. With layout 3 the start at x = 16 is no multiple of 32,
    // though it would be aligned on the 16-wide blocks used above.
    EXPECT_FALSE(compress.AlignedToVrlcBlockSize(3, {16, 8, 40, 40})) << "32x4 blocks";
}

TEST_F(ImageEnhanceTest, CrcPlanesAreSizedPerMip)
{
    // One set of numbers serves all mips of a case, so the 50 x 30 mip 1 takes as much room as the
    // 100 x 60 mip 0. In both cases the surface stride is 64 times the row stride: 16 x 64 is 1024
    // and 12 x 64 is 768.
    const struct {
        const char* name;
        Core::ImageCreateInfo info;
        uint32_t rowStride;
        uint32_t surfaceStride;
        uint32_t size;
    } cases[] = {
        {"100x60 RGBA8, mips 0 and 1", Colour(VK_FORMAT_R8G8B8A8_UNORM, 100, 60, 2), 16, 1024, 1536},
        {"300x10 R8", Colour(VK_FORMAT_R8_UNORM, 300, 10), 12, 768, 1536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        ASSERT_TRUE(Bind(image, c.info));
        ASSERT_TRUE((image.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CRC_ENABLE, 0, 0)));
        const Core::ImageCrc& crc = image.GetEnhance().GetCrc();
        ASSERT_EQ(crc.GetPlaneCount(), c.info.mipLevels);
        // Mip 0 gives the start, and each later address is predicted by adding plane sizes. The
        // step is the size and not the surface stride: mip 1 of the first case lies 1536 bytes on,
        // not 1024.
        uint64_t expected = crc.GetAddress(0);
        for (uint32_t m = 0; m < c.info.mipLevels; ++m) {
            EXPECT_EQ((image.GetEnhanceInfo<uint32_t>(Core::ENHANCE_FLAG_CRC_BUFFER_ROW_STRIDE, m, 0)), c.rowStride);
            EXPECT_EQ((image.GetEnhanceInfo<uint32_t>(Core::ENHANCE_FLAG_CRC_BUFFER_SURFACE_STRIDE, m, 0)),
                      c.surfaceStride);
            EXPECT_EQ(crc.GetPlaneSize(m), c.size);
            // Planes lie back to back, each starting with a cleared flag.
            const uint64_t address = image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_CRC_BUFFER_ADDRESS, m, 0);
            EXPECT_EQ(address, expected);
            // Fatal, because the next line reads through this address.
            ASSERT_NE(address, 0u);
            EXPECT_EQ(*reinterpret_cast<const uint64_t*>(address), 0u);
            expected += c.size;
        }
    }
}

TEST_F(ImageEnhanceTest, ImagesThatCannotKeepCrcsHaveNone)
{
    auto with = [](Core::ImageCreateInfo info, auto change) {
        change(info);
        return info;
    };
    // Each case below changes one property of this image, so a refusal can be traced to that
    // property.
    const Core::ImageCreateInfo base = Colour(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    const struct {
        const char* name;
        Core::ImageCreateInfo info;
    } cases[] = {
        {"two layers", with(base, [](auto& i) { i.arrayLayers = 2; })},
        {"four samples", with(base, [](auto& i) { i.samples = 4; })},
        {"transient", with(base, [](auto& i) { i.usage |= VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT; })},
        {"no colour attachment", with(base, [](auto& i) { i.usage = VK_IMAGE_USAGE_SAMPLED_BIT; })},
        {"linear", with(base, [](auto& i) { i.tiling = VK_IMAGE_TILING_LINEAR; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        ASSERT_TRUE(Bind(image, c.info));
        // Going without CRCs is no error: the bind above succeeds, the flag reads false and the
        // address reads 0.
        EXPECT_FALSE((image.GetEnhanceInfo<bool>(Core::ENHANCE_FLAG_CRC_ENABLE, 0, 0)));
        EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_CRC_BUFFER_ADDRESS, 0, 0)), 0u);
    }
    // An imported window-system image whose record gives depth 0.
    Core::ImageCreateInfo imported = base;
    imported.depth = 0;
    // PreferCrc is asked about the create info directly, so no image of depth 0 has to be laid
    // out.
    EXPECT_FALSE(Core::ImageCrc::PreferCrc(imported));
}

TEST_F(ImageEnhanceTest, WithoutCrcMemoryEveryAddressReadsZero)
{
    Core::Image image;
    const Core::ImageDeviceInfo device = Device();
    // 16 x 16 is below the 32-texel limit for compression, so the bind needs no header memory and
    // the CRC planes are what the failed allocation hits. A larger image would fail the bind
    // instead.
    ASSERT_EQ(image.Init(Colour(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 2), Core::HostMemAllocator(), &device),
              EC_SUCCESS);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, -1, ENOMEM);
    EXPECT_EQ(image.BindMemory(&device, kPayloadAddress, nullptr, nullptr), EC_SUCCESS);
    KmdModelFailCommand(Kmd::CMD_MEM_ALLOC, 0, 0);
    // Mip 1 matters here: its offset added to a missing base of 0 would give a small nonzero
    // address that looks valid.
    for (uint32_t m = 0; m < 2; ++m) {
        EXPECT_EQ((image.GetEnhanceInfo<uint64_t>(Core::ENHANCE_FLAG_CRC_BUFFER_ADDRESS, m, 0)), 0u);
    }
}

}  // namespace enhancetest
