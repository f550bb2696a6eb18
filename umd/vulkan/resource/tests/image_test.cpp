// Images: surface entries and their order, separate depth and stencil
// surfaces, planes of Y'CbCr images, requirements, binding (deferred
// memory, disjoint planes), and the sparse layout and per-surface binding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/uapi/kmd_abi.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace {

using Core::Image;
using Core::ImageCreateInfo;

constexpr Core::Format RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;
// Plane 0 stores one 8-bit sample per texel, plane 1 one 16-bit pair per 2 x 2 texels. A 128 x 128
// image thus has a 64 x 64 chroma plane of 8192 bytes, the figure the requirements table relies
// on.
constexpr Core::Format NV12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

// Fixes the image to 2D with depth 1 and leaves the rest as ImageInfo sets it. Flags are written
// afterwards because ImageInfo takes none. Tests that need another tiling, usage, depth or sample
// count change the returned copy before they use it.
ImageCreateInfo Info2D(Core::Format format, uint32_t width, uint32_t height, uint32_t levels = 1,
                       uint32_t layers = 1, uint32_t flags = 0)
{
    ImageCreateInfo info = ImageInfo(VK_IMAGE_TYPE_2D, format, width, height, 1, levels, layers);
    info.flags = flags;
    return info;
}

TEST(ImageSurfaceTest, EntriesAreLevelMajorThenLayer)
{
    Image image;
    ASSERT_EQ(image.InitInternal(Info2D(RGBA8, 64, 64, 7, 6), Core::HostMemAllocator()), EC_SUCCESS);
    // 7 levels x 6 layers. This is an ASSERT because the loops below index the surface array up to
    // entry 41, and a shorter array would be read past its end.
    ASSERT_EQ(image.GetSurfaceEntryCount(), 42u);
    EXPECT_EQ(image.GetSeparateSurfaceCount(), 1);
    // Level 0 is one 64 x 64 tile; from level 1 on the image is laid out in
    // 16 x 16 blocks, every layer one 4 KiB page.
    const uint64_t levelStart[7] = {0, 98304, 122880, 147456, 172032, 196608, 221184};
    // A level 0 layer takes 64 x 64 x 4 = 16384 bytes, so level 1 starts at 6 x 16384 = 98304. A
    // level 1 layer is 32 x 32 x 4 = 4096 bytes, and smaller levels still take a whole page. Each
    // later level therefore starts 6 x 4096 = 24576 bytes after the one before it.
    const uint64_t layerStride[7] = {16384, 4096, 4096, 4096, 4096, 4096, 4096};
    const uint32_t layout[7] = {2, 1, 1, 1, 1, 1, 1};
    const Core::Surface* surfaces = image.GetSeparateSuface(0);
    for (uint32_t level = 0; level < 7; ++level) {
        for (uint32_t layer = 0; layer < 6; ++layer) {
            SCOPED_TRACE(testing::Message() << "level " << level << " layer " << layer);
            // The entry index is layer + layerCount * level, so the layers of one level are
            // neighbours. Code that walks the array with the two factors swapped would read the
            // wrong subresource without any failure, as both stay in range.
            const Core::Surface& entry = surfaces[layer + 6 * level];
            EXPECT_EQ(entry.GetPlaneCount(), 1);
            EXPECT_EQ(entry.GetPlaneMemOffset(0), levelStart[level] + layer * layerStride[level]);
            EXPECT_EQ(entry.GetPlaneAddr(0), entry.GetPlaneMemOffset(0)) << "provisional address";
            EXPECT_EQ(entry.GetSurfaceLayout(0), layout[level]);
        }
    }
    // The last level starts at 221184 and adds six pages: 221184 + 24576 = 245760. There is no
    // padding after it, because the alignment is a single page.
    EXPECT_EQ(image.GetMemSize(Core::IMAGE_PLANE_WHOLE), 245760u);
    EXPECT_EQ(image.GetMemAlignment(), 4096u);
}

// A combined depth-stencil format is laid out as two separate surface arrays, index 0 for depth
// and index 1 for stencil. Both live in one allocation, so stencil offsets count from the start of
// the image and not from the start of the stencil part.
TEST(ImageSurfaceTest, DepthStencilHasTwoSurfacesStencilAfterDepth)
{
    Image image;
    ASSERT_EQ(image.InitInternal(Info2D(VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, 1, 2), Core::HostMemAllocator()),
              EC_SUCCESS);
    ASSERT_EQ(image.GetSeparateSurfaceCount(), 2);
    // Depth: two layers of one 64 x 64 tile of 32 bits; stencil: 8 bits.
    EXPECT_EQ(image.GetSeparateSuface(0)[1].GetPlaneMemOffset(0), 16384u);
    // Depth fills 2 layers x 64 x 64 x 4 bytes = 32768, and stencil begins right there. A stencil
    // layer is 64 x 64 x 1 = 4096 bytes, which gives the total of 32768 + 2 x 4096 = 40960.
    EXPECT_EQ(image.GetSeparateSuface(1)[0].GetPlaneMemOffset(0), 32768u);
    EXPECT_EQ(image.GetSeparateSuface(1)[1].GetPlaneMemOffset(0), 32768u + 4096);
    EXPECT_EQ(image.GetMemSize(Core::IMAGE_PLANE_WHOLE), 40960u);
    const Core::Format ds = VK_FORMAT_D32_SFLOAT_S8_UINT;
    // GetAddress selects the surface array by the aspect, then the entry by level and layer. No
    // memory is bound yet, so the address it returns is the plain offset from the start of the
    // image.
    EXPECT_EQ(image.GetAddress(ds, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0), 32768u + 4096);
    EXPECT_EQ(image.GetAddress(ds, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0), 16384u);
    // The result is in bits: one 64 x 64 tile of 8-bit stencil texels is 32768 bits, or 4096
    // bytes. That it equals the stencil's byte offset above is a coincidence of this image size.
    EXPECT_EQ(image.GetSurfaceBlockSizeInBits(ds, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0), 8u * 64 * 64);
    EXPECT_EQ(image.GetAspect(), uint32_t{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT});
    // Outside the image nothing is answered.
    EXPECT_EQ(image.GetAddress(ds, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 0, 0), 0u);
}

// Y'CbCr planes share one surface entry, unlike depth and stencil, which get an array each. The
// layout is held per plane, so one entry can mix a tiled luma plane with a chroma plane in blocks.
TEST(ImageSurfaceTest, ChromaPlaneFollowsLumaAndRecordsItsOwnLayout)
{
    Image image;
    ASSERT_EQ(image.InitInternal(Info2D(NV12, 100, 100, 1, 2), Core::HostMemAllocator()), EC_SUCCESS);
    const Core::Surface* s = image.GetSeparateSuface(0);
    ASSERT_EQ(s[0].GetPlaneCount(), 2);
    EXPECT_EQ(s[0].GetSurfaceLayout(0), 2u);
    EXPECT_EQ(s[0].GetSurfaceLayout(1), 1u) << "50 chroma clumps are too few for tiles";
    // Per level, plane 0 of all layers precedes plane 1: luma 100 x 100 R8
    // in 2 x 2 tiles of 4 KiB; chroma 50 x 50 R8G8 in 4 x 4 blocks of 16 x 16.
    EXPECT_EQ(s[1].GetPlaneMemOffset(0), 16384u);
    // A luma layer is 4 tiles x 4096 = 16384 bytes, so the luma of both layers ends at 32768 and
    // the chroma of layer 0 starts there. The chroma of layer 1 then follows one chroma plane size
    // later.
    EXPECT_EQ(s[0].GetPlaneMemOffset(1), 32768u);
    EXPECT_EQ(s[1].GetPlaneMemOffset(1), 32768u + s[0].GetPlaneSize(1));
    EXPECT_EQ(s[0].GetPlaneAddr(1), 32768u);

    Core::MemoryRequirements requirements = {};
    image.GetMemoryRequirements(requirements, 1, nullptr);
    EXPECT_EQ(requirements.size, s[0].GetPlaneSize(1));
}

TEST(ImageSurfaceTest, DisjointPlanesBindOneAtATime)
{
    Image image;
    ASSERT_EQ(image.InitInternal(Info2D(NV12, 128, 128, 1, 1, VK_IMAGE_CREATE_DISJOINT_BIT), Core::HostMemAllocator()),
              EC_SUCCESS);
    // Entry is a reference into the image's own array, so the checks after each bind see the
    // addresses that bind wrote. With the disjoint flag each plane is placed in memory of its own,
    // which is why both offsets are 0 instead of chroma following luma.
    const Core::Surface& entry = image.GetSeparateSuface(0)[0];
    EXPECT_EQ(entry.GetPlaneMemOffset(0), 0u);
    EXPECT_EQ(entry.GetPlaneMemOffset(1), 0u);

    VkBindImagePlaneMemoryInfo plane1 = {VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO, nullptr,
                                         VK_IMAGE_ASPECT_PLANE_1_BIT};
    Core::BindImageExtension ext = {&plane1, nullptr};
    // Only the address matters here: device and memory are null, and the plane structure in the
    // extension selects which plane takes the address. Plane 1 is bound first on purpose, to show
    // that the order of the planes is free.
    ASSERT_EQ(image.BindMemory(nullptr, 0x200000, nullptr, &ext), EC_SUCCESS);
    EXPECT_EQ(entry.GetPlaneAddr(1), 0x200000u);
    EXPECT_EQ(entry.GetPlaneAddr(0), 0u) << "plane 0 is not bound by a PLANE_1 bind";
    VkBindImagePlaneMemoryInfo plane0 = {VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO, nullptr,
                                         VK_IMAGE_ASPECT_PLANE_0_BIT};
    // The same extension is reused with another plane structure. The second bind must touch plane
    // 0 alone; if it rewrote the whole entry, plane 1 would lose its 0x200000 from the first bind.
    ext.plane = &plane0;
    ASSERT_EQ(image.BindMemory(nullptr, 0x100000, nullptr, &ext), EC_SUCCESS);
    EXPECT_EQ(entry.GetPlaneAddr(0), 0x100000u);
    EXPECT_EQ(entry.GetPlaneAddr(1), 0x200000u);
}

// Each row asks the static query, which needs no image object. Tiled RGBA8 at 100 x 100 takes 2 x
// 2 tiles of 16384 bytes = 65536. The linear form has no tiles to fill and takes 13 pages = 53248.
// Plane 255 in the rows asks for the whole image, plane 1 for the chroma of NV12 alone.
TEST(ImageSurfaceTest, RequirementsOfACreateInfo)
{
    struct Case {
        const char* name;
        ImageCreateInfo info;
        uint8_t plane;
        uint32_t handleTypes;
        uint64_t size;
        uint32_t bits;
        VkBool32 dedicated;
    };
    ImageCreateInfo linear = Info2D(RGBA8, 100, 100);
    linear.tiling = VK_IMAGE_TILING_LINEAR;
    ImageCreateInfo transient = Info2D(VK_FORMAT_R8_UNORM, 40, 40);
    // The transient usage moves the image to memory type mask 0x8, while ordinary images report
    // 0x3. The protected row below gets a mask of its own in the same way, 0x10.
    transient.usage = VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    const Case cases[] = {
        {"RGBA8 optimal", Info2D(RGBA8, 100, 100), 255, 0, 65536, 0x3, VK_FALSE},
        {"RGBA8 linear", linear, 255, 0, 53248, 0x3, VK_FALSE},
        {"transient", transient, 255, 0, 4096, 0x8, VK_FALSE},
        {"protected", Info2D(RGBA8, 16, 16, 1, 1, VK_IMAGE_CREATE_PROTECTED_BIT), 255, 0, 4096, 0x10, VK_FALSE},
        {"handle type 0x2000", Info2D(RGBA8, 16, 16), 255, 0x2000, 4096, 0x3, VK_TRUE},
        {"handle type 0x400", Info2D(RGBA8, 16, 16), 255, 0x400 | 0x1, 4096, 0x3, VK_TRUE},
        {"dma-buf handle", Info2D(RGBA8, 16, 16), 255, 0x200, 4096, 0x3, VK_FALSE},
        {"opaque fd handle", Info2D(RGBA8, 16, 16), 255, 0x1, 4096, 0x3, VK_FALSE},
        // 64 x 64 chroma clumps of 16 bits: one tile.
        {"chroma plane of NV12", Info2D(NV12, 128, 128), 1, 0, 8192, 0x3, VK_FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkMemoryDedicatedRequirements dedicated = {};
        // Both fields start at 7, which is neither VK_TRUE nor VK_FALSE. The query has to write
        // them in every row, also where the answer is false, or the comparison below fails.
        dedicated.prefersDedicatedAllocation = dedicated.requiresDedicatedAllocation = 7;
        const Core::MemoryRequirementsExtension ext = {&dedicated};
        Core::MemoryRequirements requirements = {};
        Image::GetImageMemoryRequirements(c.info, c.handleTypes, c.plane,
                                          requirements, &ext);
        EXPECT_EQ(requirements.size, c.size);
        EXPECT_EQ(requirements.alignment, 4096u);
        EXPECT_EQ(requirements.memoryTypeBits, c.bits);
        EXPECT_EQ(dedicated.prefersDedicatedAllocation, c.dedicated);
        EXPECT_EQ(dedicated.requiresDedicatedAllocation, c.dedicated);
    }
}

TEST(ImageSurfaceTest, CreateFormatZeroTakesTheExternalFormat)
{
    struct {
        VkStructureType sType;
        const void* pNext;
        uint32_t externalFormat;
    } external = {VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID, nullptr, RGBA8};
    ImageCreateInfo info = Info2D(VK_FORMAT_UNDEFINED, 100, 100);
    // Extension structures are looked up by slot and not by walking pNext, so the test puts the
    // pointer straight into the external format's slot.
    info.extensions[Core::IMAGE_SLOT_EXTERNAL_FORMAT] = &external;
    Image image;
    ASSERT_EQ(image.Init(info, Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    EXPECT_EQ(image.GetRealFormat(), RGBA8);
    EXPECT_EQ(image.GetExternalFormat(), RGBA8);
    // 65536 is the size of a tiled RGBA8 image of 100 x 100. It shows that the layout used the
    // format from the slot; an undefined format by itself is refused, as a later test shows.
    EXPECT_EQ(image.GetMemSize(Core::IMAGE_PLANE_WHOLE), 65536u);
}

TEST(ImageSurfaceTest, RebuildKeepsTheShape)
{
    Image image;
    ASSERT_EQ(image.Init(Info2D(RGBA8, 300, 20, 2, 3), Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    // The size is taken before the rebuild, so the rebuilt image is compared with what it was and
    // not with a constant. The shape has 2 levels x 3 layers, hence the 6 entries at the end.
    const uint64_t size = image.GetMemSize(Core::IMAGE_PLANE_WHOLE);
    ImageCreateInfo rebuilt = {};
    // Fills a create info from the state the image holds, here into a zeroed structure. The
    // apiCreated mark must come back as 1 after Init, so that a rebuild from this record treats
    // the image the same way.
    image.RebuildImageCreateInfo(rebuilt);
    EXPECT_EQ(rebuilt.width, 300u);
    EXPECT_EQ(rebuilt.height, 20u);
    EXPECT_EQ(rebuilt.apiCreated, 1u);
    ASSERT_EQ(image.RebuildImage(), EC_SUCCESS);
    EXPECT_EQ(image.GetMemSize(Core::IMAGE_PLANE_WHOLE), size);
    EXPECT_EQ(image.GetSurfaceEntryCount(), 6u);
}

TEST(ImageSurfaceTest, FromBufferNeedsARowPitch)
{
    ImageCreateInfo info = Info2D(RGBA8, 16, 16);
    info.fromBuffer = 1;
    Image image;
    // An image over a buffer takes its row pitch from the create info, and here none is given. The
    // refusal has an error code of its own, apart from the EC_FAILURE for infos that cannot be
    // laid out, and it comes before any surface is recorded.
    EXPECT_EQ(image.InitInternal(info, Core::HostMemAllocator()), EC_RESERVED_5);
    EXPECT_EQ(image.GetSurfaceEntryCount(), 0u) << "nothing recorded";
}

// A create info without levels, layers, texels or samples, or of a format
// the tables do not know, is refused with a log line: laid out, it would
// give an image of no memory at alignment 0.
TEST(ImageSurfaceTest, CreateInfosThatCannotBeLaidOutAreRefused)
{
    struct Case {
        const char* name;
        ImageCreateInfo info;
    };
    // The last row multiplies 0x10000 levels by 0x10000 layers. The product is 2^32, which wraps
    // to 0 in 32 bits, so a count kept in that width would look like an empty image instead of a
    // huge one.
    Case cases[] = {
        {"no levels", Info2D(RGBA8, 64, 64, 0, 1)},   {"no layers", Info2D(RGBA8, 64, 64, 1, 0)},
        {"no width", Info2D(RGBA8, 0, 64)},           {"no height", Info2D(RGBA8, 64, 0)},
        {"no depth", Info2D(RGBA8, 64, 64)},          {"no samples", Info2D(RGBA8, 64, 64)},
        {"undefined format", Info2D(0, 64, 64)},      {"unknown format", Info2D(0x7FFF0000, 64, 64)},
        {"more entries than an image counts", Info2D(RGBA8, 16, 16, 0x10000, 0x10000)},
    };
    // Info2D has no parameter for depth or samples, so the rows \"no depth\" and \"no samples\"
    // are completed here by index. Rows added or moved above them must keep positions 4 and 5, or
    // the wrong row is changed.
    cases[4].info.depth = 0;
    cases[5].info.samples = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        Image image;
        EXPECT_EQ(image.Init(c.info, Core::HostMemAllocator(), nullptr), EC_FAILURE);
        EXPECT_EQ(image.GetSurfaceEntryCount(), 0u) << "nothing recorded";
        EXPECT_EQ(image.GetSeparateSuface(0), nullptr);
        Core::MemoryRequirements requirements;
        // The pattern 0xAB makes stale fields visible. After a failed query the three fields must
        // read 0, so that a caller who ignores the failure does not go on to allocate from garbage
        // values.
        std::memset(&requirements, 0xAB, sizeof(requirements));
        Image::GetImageMemoryRequirements(c.info, 0, Core::IMAGE_PLANE_WHOLE, requirements, nullptr);
        EXPECT_EQ(requirements.size, 0u);
        EXPECT_EQ(requirements.alignment, 0u);
        EXPECT_EQ(requirements.memoryTypeBits, 0u);
        // One capture covers both the Init call and the static query. The log is added to the
        // failure message, because captured output is no longer printed by itself.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("image create info cannot be laid out"), std::string::npos) << log;
        EXPECT_NE(log.find("Create surface failed."), std::string::npos) << log;
    }
}

// --- Sparse layout ---------------------------------------------------------

TEST(ImageSparseTest, RequirementsOfACreateInfo)
{
    const uint32_t residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        const char* name;
        ImageCreateInfo info;
        uint32_t tailLod;
        uint64_t tailSize, tailOffset, size;
        uint32_t alignment;
    };
    // The full chain of 1024 has 11 levels. Level 3 is 128 x 128 and still fills a block, level 4
    // is 64 x 64 and does not, so the mip tail starts at level 4.
    ImageCreateInfo big = Info2D(RGBA8, 1024, 1024, 11, 1, residency);
    const Case cases[] = {
        // Level 0 is below one 128 x 128 block: the whole image is tail.
        {"small image", Info2D(RGBA8, 64, 64, 1, 1, residency), 0, 65536, 0, 65536, 65536},
        {"1024 x 1024, 11 levels", big, 4, 0, 0, 0, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = 0;
        // The first call passes no array and only returns the number of records; the second passes
        // that number and one record to fill. This is the usual Vulkan pair of calls, and the
        // count is both input and output.
        Image::GetImageSparseMemoryRequirements(c.info, count, nullptr);
        EXPECT_EQ(count, 1u);
        Core::SparseImageMemoryRequirements record = {};
        Image::GetImageSparseMemoryRequirements(c.info, count, &record);
        EXPECT_EQ(record.formatProperties.aspectMask, uint32_t{VK_IMAGE_ASPECT_COLOR_BIT});
        EXPECT_EQ(record.formatProperties.flags, uint32_t{VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT});
        // A sparse block is 65536 bytes. For 4-byte texels that is 128 x 128 x 4 = 65536, which is
        // also the alignment the requirements report for residency images.
        EXPECT_EQ(record.formatProperties.imageGranularity.width, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.height, 128u);
        EXPECT_EQ(record.formatProperties.imageGranularity.depth, 1u);
        EXPECT_EQ(record.imageMipTailFirstLod, c.tailLod);
        // With the single mip tail flag all layers share one tail, so there is no distance between
        // tails to report and the stride is 0.
        EXPECT_EQ(record.imageMipTailStride, 0u);
        Core::MemoryRequirements requirements = {};
        Image::GetImageMemoryRequirements(c.info, 0, Core::IMAGE_PLANE_WHOLE, requirements, nullptr);
        EXPECT_EQ(requirements.alignment, c.alignment);
        EXPECT_EQ(requirements.size % c.alignment, 0u);
        // The zeros in the second row's size columns are not compared; they are skipped here
        // because its tail starts at level 4. The sizes of that same image are worked out in
        // MipTailStartsAtTheFirstLevelBelowABlock.
        if (c.tailLod == 0) {
            EXPECT_EQ(record.imageMipTailSize, c.tailSize);
            EXPECT_EQ(record.imageMipTailOffset, 0u);
            EXPECT_EQ(requirements.size, c.size);
        }
    }
    // The count starts at 5 and not 0, so the query has to write the 0 itself for an image without
    // residency.
    uint32_t count = 5;
    Image::GetImageSparseMemoryRequirements(Info2D(RGBA8, 64, 64), count, nullptr);
    EXPECT_EQ(count, 0u) << "not sparse";
    // Bound as a whole, page-aligned, with no residency to report.
    const ImageCreateInfo bindingOnly = Info2D(RGBA8, 100, 100, 1, 1, VK_IMAGE_CREATE_SPARSE_BINDING_BIT);
    count = 5;
    Image::GetImageSparseMemoryRequirements(bindingOnly, count, nullptr);
    EXPECT_EQ(count, 0u) << "binding only";
    Core::MemoryRequirements bound = {};
    Image::GetImageMemoryRequirements(bindingOnly, 0, Core::IMAGE_PLANE_WHOLE, bound, nullptr);
    EXPECT_EQ(bound.alignment, 4096u);
    EXPECT_EQ(bound.size, 65536u);
    ImageCreateInfo volume =
        Info2D(RGBA8, 64, 64, 1, 1, VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT);
    // Info2D can only make 2D infos, so the type and depth are changed afterwards. The flags come
    // back as 5, the single mip tail bit of value 1 that the 2D images report plus a bit of value
    // 4.
    volume.imageType = VK_IMAGE_TYPE_3D;
    volume.depth = 4;
    count = 1;
    Core::SparseImageMemoryRequirements record = {};
    Image::GetImageSparseMemoryRequirements(volume, count, &record);
    EXPECT_EQ(record.formatProperties.flags, 5u);
}

// An image keeps its create format and lays itself out in the faked one:
// a sparse R16G16B16 image has the 128 x 64 granules of its 64-bit
// four-channel variant, not the 256 x 256 of an unlisted clump size.
TEST(ImageSparseTest, ThreeChannelImagesUseTheirFakedFormat)
{
    ImageCreateInfo info = Info2D(VK_FORMAT_R16G16B16_UNORM, 512, 512, 1, 1,
                                  VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT);
    Image image;
    ASSERT_EQ(image.InitInternal(info, Core::HostMemAllocator()), EC_SUCCESS);
    EXPECT_EQ(image.GetOriginFormat(), uint32_t{VK_FORMAT_R16G16B16_UNORM});
    Image api;
    ASSERT_EQ(api.Init(Info2D(VK_FORMAT_R16G16B16_UNORM, 64, 64), Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    EXPECT_EQ(api.GetOriginFormat(), uint32_t{VK_FORMAT_R16G16B16_UNORM});
    EXPECT_EQ(api.GetRealFormat(), uint32_t{VK_FORMAT_R16G16B16A16_UNORM});

    uint32_t count = 1;
    Core::SparseImageMemoryRequirements record = {};
    Image::GetImageSparseMemoryRequirements(info, count, &record);
    // Four 16-bit channels are 8 bytes, and 128 x 64 x 8 = 65536 fills one sparse block exactly.
    // The query must swap the format before it looks up the granule, as info still names the
    // three-channel one.
    EXPECT_EQ(record.formatProperties.imageGranularity.width, 128u);
    EXPECT_EQ(record.formatProperties.imageGranularity.height, 64u);
}

TEST(ImageSparseTest, MipTailStartsAtTheFirstLevelBelowABlock)
{
    // 1024 x 1024 RGBA8: levels 0-3 are 1024 x 1024 down to 128 x 128 in
    // 64 x 64 tiles, 4 MiB + 1 MiB + 256 KiB + 64 KiB; the tail starts at
    // level 4 (64 x 64) right after them.
    Image image;
    ImageCreateInfo info =
        Info2D(RGBA8, 1024, 1024, 11, 1, VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT);
    ASSERT_EQ(image.InitInternal(info, Core::HostMemAllocator()), EC_SUCCESS);
    // Size goes into ComputeSparseLayout as the plain layout size and comes back as the sparse
    // one. InitInternal must run first, because the function works on surfaces that are already
    // laid out.
    uint64_t size = image.GetMemSize(Core::IMAGE_PLANE_WHOLE);
    uint32_t alignment = 0;
    Core::SparseRequirements sparse = {};
    // One pointer for each separate surface, with room for depth and stencil. A colour image has
    // one, so the count passed below is 1 and the second pointer stays null.
    Core::Surface* laidOut[2] = {image.GetSeparateSuface(0), nullptr};
    ASSERT_EQ(Image::ComputeSparseLayout(info, 1, laidOut, size, alignment, sparse), EC_SUCCESS);
    ASSERT_EQ(sparse.count, 1u);
    const Core::SparseImageMemoryRequirements& record = sparse.records[0];
    EXPECT_EQ(record.imageMipTailFirstLod, 4u);
    EXPECT_EQ(record.imageMipTailOffset, 0x550000u);
    // Level 4 is still one tile (16 KiB), levels 5-10 are a page each.
    EXPECT_EQ(record.imageMipTailSize, 65536u);
    // The tail holds 16 KiB for level 4 and 6 x 4 KiB for levels 5 to 10, 40 KiB in all. It is
    // rounded up to one 64 KiB block, so the image ends at 0x550000 + 0x10000 = 0x560000.
    EXPECT_EQ(size, 0x550000u + 65536);
    EXPECT_EQ(alignment, 65536u);
}

// The layout is computed in 64 bits: a layout past what one reservation can
// hold is refused, never reserved short.
TEST(ImageSparseTest, LayoutBeyondTheReservationIsRefused)
{
    const uint32_t residency = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    struct Case {
        uint32_t layers;
        ErrorCode result;
        uint64_t size;
    };
    // 4096 x 4096 RGBA32F: 256 MiB a layer.
    const Case cases[] = {{15, EC_SUCCESS, 15ull << 28}, {16, EC_OUT_OF_DEVICE_MEMORY, 0},
                          {17, EC_OUT_OF_DEVICE_MEMORY, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layers);
        const ImageCreateInfo info = Info2D(VK_FORMAT_R32G32B32A32_SFLOAT, 4096, 4096, 1, c.layers, residency);
        Image image;
        // The ordinary layout succeeds even at 17 layers, since its size is held in 64 bits. Only
        // the sparse step refuses: 16 layers x 2^28 bytes is 2^32, which would read as 0 in 32
        // bits, and 17 layers would read as a single one.
        ASSERT_EQ(image.InitInternal(info, Core::HostMemAllocator()), EC_SUCCESS);
        uint64_t size = image.GetMemSize(Core::IMAGE_PLANE_WHOLE);
        EXPECT_EQ(size, uint64_t{c.layers} << 28);
        uint32_t alignment = 0;
        Core::SparseRequirements sparse = {};
        Core::Surface* laidOut[2] = {image.GetSeparateSuface(0), nullptr};
        EXPECT_EQ(Image::ComputeSparseLayout(info, 1, laidOut, size, alignment, sparse), c.result);
        Core::MemoryRequirements requirements;
        std::memset(&requirements, 0xAB, sizeof(requirements));
        Image::GetImageMemoryRequirements(info, 0, Core::IMAGE_PLANE_WHOLE, requirements, nullptr);
        EXPECT_EQ(requirements.size, c.size);
        if (c.result != EC_SUCCESS) {
            // A failed query reports zeros, not the application's garbage.
            EXPECT_EQ(requirements.alignment, 0u);
            EXPECT_EQ(requirements.memoryTypeBits, 0u);
        }
    }
}

// Sparse binding and protected memory cannot be combined. Init reports this with EC_RESERVED_4, so
// a caller can tell it from an info that cannot be laid out.
TEST(ImageSparseTest, ProtectedImagesHaveNoSparseLayout)
{
    const ImageCreateInfo info = Info2D(RGBA8, 64, 64, 1, 1,
                                        VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_PROTECTED_BIT);
    Image image;
    EXPECT_EQ(image.Init(info, Core::HostMemAllocator(), nullptr), EC_RESERVED_4);
}

// --- Binding on the emulated device ----------------------------------------

class ImageBindTest : public DevMemFixture {
protected:
    // Adds up the buckets of one usage, so a test need not know in which bucket an allocation is
    // counted. The tests compare differences between two calls, because other allocations may
    // already be counted under the same usage.
    uint64_t HistogramBytes(uint32_t usage)
    {
        Mmngr::ContextMemoryHistogram* h = Mmngr::GetContextMemoryHistogram();
        const Mmngr::HistogramBucket* b = h->GetCell(0, usage).GetHistogramRecord();
        uint64_t total = 0;
        for (uint32_t i = 0; i < Mmngr::HISTOGRAM_BUCKETS; ++i) {
            total += b[i].bytes.load();
        }
        return total;
    }

    // Passed to Init and BindMemory by these tests. It keeps the address of the fixture's
    // allocator, which lives in the base class and is therefore constructed before this member.
    const Core::ImageDeviceInfo device = {nullptr, &allocator, Core::ApiMode::VULKAN};
};

TEST_F(ImageBindTest, PendingMemoryIsBackedAtFirstBindAsImageMemory)
{
    Image image;
    ASSERT_EQ(image.Init(Info2D(RGBA8, 100, 100), Core::HostMemAllocator(), &device), EC_SUCCESS);
    Core::DeviceMemory* memory = nullptr;
    // 131072 bytes are two halves of 65536: the image needs 65536 and is bound at offset 65536, so
    // it ends exactly at the end of the memory. This memory type gets no backing from Alloc, which
    // the next check makes sure of.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED, 131072, 4096, memory), 0u);
    ASSERT_TRUE(memory->isPending());
    const uint64_t before = HistogramBytes(Mmngr::MEM_USAGE_IMAGE);
    // The entry point passes the memory's address (0 while pending) plus
    // the offset.
    ASSERT_EQ(image.BindMemory(&device, 65536, memory, nullptr), EC_SUCCESS);
    EXPECT_FALSE(memory->isPending());
    EXPECT_EQ(memory->GetMemoryUsageType(), uint32_t{Mmngr::MEM_USAGE_IMAGE});
    // The whole allocation is counted as image memory, not just the half the image covers.
    EXPECT_EQ(HistogramBytes(Mmngr::MEM_USAGE_IMAGE) - before, 131072u);
    EXPECT_FALSE(memory->GetFirstBind());
    EXPECT_EQ(image.GetDeviceMemory(), memory);
    EXPECT_EQ(image.GetSeparateSuface(0)[0].GetPlaneAddr(0), memory->GetGpuAddr() + 65536);

    Core::DevMemAllocInfo info = {};
    // The usage given to Free must be the memory's present one, as the bind changed it. The check
    // after Free shows the bytes leaving the image row again.
    info.usageType = memory->GetMemoryUsageType();
    allocator.Free(*memory, &info);
    EXPECT_EQ(HistogramBytes(Mmngr::MEM_USAGE_IMAGE), before);
}

TEST_F(ImageBindTest, BackedMemoryMovesToImageUsageAtItsFirstBind)
{
    Image image;
    ASSERT_EQ(image.Init(Info2D(RGBA8, 16, 16), Core::HostMemAllocator(), &device), EC_SUCCESS);
    Core::DeviceMemory* memory = nullptr;
    // Unlike the pending type above, this one is backed by Alloc at once and is counted under the
    // default usage. 8192 bytes leave room for two 16 x 16 images of one page each.
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 4096, memory), 0u);
    ASSERT_FALSE(memory->isPending());
    const uint64_t defaultBefore = HistogramBytes(Mmngr::MEM_USAGE_DEFAULT);
    const uint64_t imageBefore = HistogramBytes(Mmngr::MEM_USAGE_IMAGE);
    ASSERT_EQ(image.BindMemory(&device, memory->GetGpuAddr(), memory, nullptr), EC_SUCCESS);
    // The bind moves the bytes between two rows: default falls by the amount that image rises. If
    // the first step were missing, the same memory would be counted twice.
    EXPECT_EQ(defaultBefore - HistogramBytes(Mmngr::MEM_USAGE_DEFAULT), memory->GetSize());
    EXPECT_EQ(HistogramBytes(Mmngr::MEM_USAGE_IMAGE) - imageBefore, memory->GetSize());
    // A second image on the same memory moves nothing again.
    Image second;
    ASSERT_EQ(second.Init(Info2D(RGBA8, 16, 16), Core::HostMemAllocator(), &device), EC_SUCCESS);
    ASSERT_EQ(second.BindMemory(&device, memory->GetGpuAddr() + 4096, memory, nullptr), EC_SUCCESS);
    // The difference is still one memory size after the second bind. The move belongs to the first
    // bind of the memory and not to each image bound to it.
    EXPECT_EQ(HistogramBytes(Mmngr::MEM_USAGE_IMAGE) - imageBefore, memory->GetSize());
    Core::DevMemAllocInfo info = {};
    info.usageType = memory->GetMemoryUsageType();
    allocator.Free(*memory, &info);
}

// The application's chain is gone once the create call returned: binding
// must not read the system-cache policy structure through its slot again
// (the sanitizer build reports such a read).
TEST_F(ImageBindTest, BindingDoesNotReadTheCreateChainAgain)
{
    struct PolicyInfo {
        VkStructureType sType;
        const void* pNext;
        uint32_t policyId;
    };
    auto* policy = new PolicyInfo{VK_STRUCTURE_TYPE_SYSTEM_CACHE_POLICY_QORVIX, nullptr, 7};
    ImageCreateInfo info = Info2D(RGBA8, 16, 16);
    info.extensions[Core::IMAGE_SLOT_SYSTEM_CACHE_POLICY] = policy;
    Image image;
    ASSERT_EQ(image.Init(info, Core::HostMemAllocator(), &device), EC_SUCCESS);
    // The structure is freed between Init and BindMemory, so whatever the bind needs from it must
    // have been copied during Init. It is on the heap because a read of freed heap memory is what
    // the sanitizer detects.
    delete policy;
    Core::DeviceMemory* memory = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 8192, 4096, memory), 0u);
    EXPECT_EQ(image.BindMemory(&device, memory->GetGpuAddr(), memory, nullptr), EC_SUCCESS);
    Core::DevMemAllocInfo free = {};
    free.usageType = memory->GetMemoryUsageType();
    allocator.Free(*memory, &free);
}

// Adds an image with sparse binding and one backing memory large enough for its four entries. Init
// reserves the address range, so entries already have addresses before any memory is bound, and
// each test binds entries as it needs.
class ImageSurfaceBindTest : public ImageBindTest {
protected:
    void SetUp() override
    {
        ImageBindTest::SetUp();
        // Four layers of one 64 KiB tile each.
        ASSERT_EQ(image.Init(Info2D(RGBA8, 128, 128, 1, 4, VK_IMAGE_CREATE_SPARSE_BINDING_BIT),
                             Core::HostMemAllocator(), &device),
                  EC_SUCCESS);
        ASSERT_NE(image.GetSparseAddr(), 0u);
        // One 128 x 128 layer of RGBA8 is 4 tiles x 16384 = 65536 bytes. The backing holds four of
        // them and is aligned to the same size, so entry n can use offset n x 65536.
        ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED_ALT, 4 * 65536, 65536, backing), 0u);
    }
    void TearDown() override
    {
        const uint32_t all[4] = {0, 1, 2, 3};
        // Entries are unbound before the backing is freed, so no mapping outlives its memory.
        // Naming all four is fine, since unbound ones are skipped. The image is reset here because
        // the member is destroyed only after the base TearDown has run.
        image.UnBindSurfaceMem(&device, 4, all);
        allocator.Free(*backing);
        image.ResetImageCommon();
        ImageBindTest::TearDown();
    }

    Image image;
    Core::DeviceMemory* backing = nullptr;
};

TEST_F(ImageSurfaceBindTest, EntriesBindInTurnAndUnbindOnlyWhatIsBound)
{
    Core::MemoryRequirements requirements = {};
    // This overload answers for one surface entry, so the size is one layer of 65536 bytes and not
    // the whole image of 262144.
    image.GetMemoryRequirements(requirements, uint32_t{1});
    EXPECT_EQ(requirements.size, 65536u);
    EXPECT_EQ(requirements.memoryTypeBits, 0u);
    EXPECT_EQ(image.GetSeparateSuface(0)[2].GetPlaneAddr(0), image.GetSparseAddr() + 2 * 65536)
        << "the planes lie in the image's own reservation";

    // Each bind names the entry, the memory and the offset in that memory. Entries 1 and 3 are
    // chosen to leave gaps, and entry 3 takes offset 65536 to show that the entry number and the
    // memory offset are independent.
    const Core::SurfaceMemBindInfo binds[2] = {{1, backing, 0}, {3, backing, 65536}};
    ASSERT_EQ(image.BindSurfaceMem(&device, 2, binds), EC_SUCCESS);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_BIND), 2u);
    EXPECT_TRUE(image.GetSurfaceBindStatus(1));
    EXPECT_TRUE(image.GetSurfaceBindStatus(3));
    EXPECT_FALSE(image.GetSurfaceBindStatus(0));
    EXPECT_EQ(image.GetDeviceMemory(3), backing);
    // Entry 3 is the useful one to ask: its offset is not 0, whereas an unbound entry also answers
    // 0. Use GetSurfaceBindStatus to tell an unbound entry from one bound at offset 0.
    EXPECT_EQ(image.GetSurfaceOffsetInDevMem(RGBA8, 3, VK_IMAGE_ASPECT_COLOR_BIT), 65536u);

    // Entries 0 and 2 were never bound: only 1 and 3 are unbound.
    const uint32_t all[4] = {0, 1, 2, 3};
    EXPECT_EQ(image.UnBindSurfaceMem(&device, 4, all), EC_SUCCESS);
    // Two commands for four names in the list: the bind status decides which entries reach the
    // kernel driver.
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_UNBIND), 2u);
    for (uint32_t e = 0; e < 4; ++e) {
        EXPECT_FALSE(image.GetSurfaceBindStatus(e)) << e;
        EXPECT_EQ(image.GetSurfaceOffsetInDevMem(RGBA8, e, VK_IMAGE_ASPECT_COLOR_BIT), 0u) << e;
    }
}

TEST_F(ImageSurfaceBindTest, ARefusedBindTakesBackWhatTheCallBound)
{
    // Bound by an earlier call: stays bound.
    const Core::SurfaceMemBindInfo earlier = {2, backing, 2 * 65536};
    ASSERT_EQ(image.BindSurfaceMem(&device, 1, &earlier), EC_SUCCESS);

    // Memory without a backing: the memory manager refuses the bind (3).
    Core::DeviceMemory unbacked;
    // The failing entry is in the middle on purpose. Entry 0 succeeds and must be undone, entry 1
    // is refused, and entry 3 would be valid but comes after the failure.
    const Core::SurfaceMemBindInfo binds[3] = {{0, backing, 0}, {1, &unbacked, 0}, {3, backing, 65536}};
    // Clears the count after the earlier bind, so the numbers below belong to the failing call
    // alone.
    kmdLog.Restart();
    EXPECT_EQ(image.BindSurfaceMem(&device, 3, binds), EC_FAILURE);
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_BIND), 1u) << "entry 3 is never reached";
    EXPECT_EQ(kmdLog.Count(Kmd::CMD_MEM_SPARSE_UNBIND), 1u) << "entry 0 is taken back";
    EXPECT_FALSE(image.GetSurfaceBindStatus(0));
    EXPECT_FALSE(image.GetSurfaceBindStatus(1));
    EXPECT_FALSE(image.GetSurfaceBindStatus(3));
    // The undo covers just the entries bound by the failing call. Entry 2 was bound by an earlier
    // call and must survive, or a failed call would unmap memory that is in use.
    EXPECT_TRUE(image.GetSurfaceBindStatus(2));
}

}  // namespace
