// Regions, extents and formats of transfers restated in the GPU's terms:
// the VRLC readback decisions, the range and extent arithmetic, the raw
// and three-channel format substitutes and the depth/stencil rewrite of an
// image copy, each against its table.
#include <gtest/gtest.h>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/memory_map_handle.h"
#include "umd/mmngr/tests/mmngr_test_devmem.h"
#include "umd/vulkan/resource/buffer.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/tests/image_info.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace {

// Checks the helpers that restate a transfer's regions, extents and formats for the GPU, comparing
// their results with expected values written out by hand. Most tests walk a table: a row fills a
// plain record, a helper rewrites it in place or fills an output, and the fields are compared
// under a trace naming the row. The arithmetic and format tests need no device; the record test
// adds an image bound at a bare address, and the last mapping test binds real device memory
// through a fixture. The function here packs a rectangle with inclusive corners and the size of
// its surface, the input of the readback checks.
Core::TransferRegion Region(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t width, uint32_t height)
{
    Core::TransferRegion r{};
    r.range.x0 = x0;
    r.range.y0 = y0;
    r.range.x1 = x1;
    r.range.y1 = y1;
    r.width = width;
    r.height = height;
    return r;
}

// A readback is needed when an edge of the region cuts through a block, because the rest of that
// block has to survive the write. Corners are inclusive, so x 0-31 fills a 32-wide block exactly.
// A far edge that cuts a block is still fine at the surface's edge: x1 = 30 on a width of 31
// leaves no texel of the surface outside the region.
TEST(TransferFormat, VrlcReadbackOfPartlyCoveredBlocks)
{
    // Blocks are 32 texels wide and 4 rows high; the expected corners below are multiples of
    // these, less one at the far end.
    const Gpu::Dimensions block{32, 4, 1};
    struct Case {
        const char* name;
        Core::TransferRegion region;
        bool readback;
        // Inclusive corners, grown outwards to whole blocks and then clipped to the surface. For x
        // 30-33 on a width of 40, 30 goes down to 0 and 33 up to 63, which the clip lowers to 39.
        // Rows without a readback hold zeros here that are not compared.
        uint32_t x0, y0, x1, y1;  // the readback region, when one is needed
    } cases[] = {
        {"whole blocks", Region(0, 0, 31, 3, 64, 8), false, 0, 0, 0, 0},
        {"x from 1", Region(1, 0, 31, 3, 64, 8), true, 0, 0, 31, 3},
        {"up to the surface's edge", Region(0, 0, 30, 3, 31, 4), false, 0, 0, 0, 0},
        {"x 30-33 of 40: 63 lowered to 39", Region(30, 0, 33, 3, 40, 8), true, 0, 0, 39, 3},
        {"rows 1-2", Region(0, 1, 31, 2, 64, 8), true, 0, 0, 31, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Core::IsVrlcNeedReadBack(c.region, block), c.readback);
        if (!c.readback) {
            continue;
        }
        Core::TransferRegion out{};
        Core::SetVrlcReadbackRegion(c.region, block, out);
        EXPECT_EQ(out.range.x0, c.x0);
        EXPECT_EQ(out.range.y0, c.y0);
        EXPECT_EQ(out.range.x1, c.x1);
        EXPECT_EQ(out.range.y1, c.y1);
        // Only the range grows; the surface size is carried over, as it is what the far corner is
        // clipped against.
        EXPECT_EQ(out.width, c.region.width);
        EXPECT_EQ(out.height, c.region.height);
    }
    // A zero block dimension passes only a zero coordinate.
    EXPECT_FALSE(Core::IsVrlcNeedReadBack(Region(0, 0, 9, 9, 10, 10), {0, 0, 1}));
    // Both regions end on the surface's last texel (9 + 1 = 10), so the far corner cannot ask for
    // the readback and the start alone decides.
    EXPECT_TRUE(Core::IsVrlcNeedReadBack(Region(1, 0, 9, 9, 10, 10), {0, 0, 1}));
}

// Sizes round up and offsets round down when texels become blocks, and range ends are inclusive.
// An error of one in any of these would make a copy miss its last texels or touch a neighbour's.
TEST(TransferFormat, RangesAndExtents)
{
    Core::Range2D range{};
    // The factor scales x alone: x0 = 2 * 3 = 6 and x1 = (2 + 4) * 3 - 1 = 17, while y runs from 5
    // to 5 + 3 - 1 = 7.
    Core::AdjustRange(range, {2, 5, 0}, {4, 3, 1}, 3);
    EXPECT_EQ(range.x0, 6u);
    EXPECT_EQ(range.x1, 17u);
    EXPECT_EQ(range.y0, 5u);
    EXPECT_EQ(range.y1, 7u);

    // A zero row length means tightly packed, so the width stays 64; a row length of 128 replaces
    // it. The image height only matters for stepping from one slice to the next: 100 is ignored at
    // depth 1, where the height stays 64, and used at depth 2.
    struct BufferCase {
        uint32_t rowLength, imageHeight;
        Core::Extent3D extent, expected;
    } buffers[] = {
        {0, 100, {64, 64, 1}, {64, 64, 1}},
        {0, 100, {64, 64, 2}, {64, 100, 2}},
        {128, 0, {64, 64, 1}, {128, 64, 1}},
    };
    for (const BufferCase& c : buffers) {
        Core::Extent3D out{};
        Core::AdjustExtentForBuffer(c.extent, c.rowLength, c.imageHeight, out);
        EXPECT_EQ(out.width, c.expected.width);
        EXPECT_EQ(out.height, c.expected.height);
        EXPECT_EQ(out.depth, c.expected.depth);
    }

    Core::Extent3D image{};
    // With a 1D image in the pair the extent shrinks to one row and one slice, whatever was asked
    // for. The 2D and 3D pair below keeps the height of 8 and the depth of 4, since the slices of
    // one side match the layers of the other.
    Core::AdjustExtentForImage({16, 8, 4}, VK_IMAGE_TYPE_1D, VK_IMAGE_TYPE_2D, image);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.depth, 1u);
    Core::AdjustExtentForImage({16, 8, 4}, VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_3D, image);
    EXPECT_EQ(image.height, 8u);
    EXPECT_EQ(image.depth, 4u);

    // 4 x 4 blocks: 10 texels are 3 blocks, a zero clump counts 1.
    Core::Extent3D blocks{10, 4, 1};
    Core::AdjustExtentWithDimension({4, 4, 0}, blocks);
    EXPECT_EQ(blocks.width, 3u);
    EXPECT_EQ(blocks.height, 1u);
    EXPECT_EQ(blocks.depth, 1u);
    Core::Offset3D offset{9, 7, 3};
    // Offsets divide downwards, unlike the extent above: 9 / 4 = 2 and 7 / 4 = 1, the block that
    // holds the texel. The z of 3 stays, as a block is one slice deep.
    Core::AdjustOffsetWithDimension({4, 4, 1}, offset);
    EXPECT_EQ(offset.x, 2);
    EXPECT_EQ(offset.y, 1);
    EXPECT_EQ(offset.z, 3);

    VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The slices of a 3D image are addressed as layers: the z offset of 2 becomes the base layer
    // and the depth of 5 the layer count, replacing the 0 and 1 set above.
    Core::AdjustLayerByDepthFor3DImageType({8, 8, 5}, {0, 0, 2}, layers);
    EXPECT_EQ(layers.baseArrayLayer, 2u);
    EXPECT_EQ(layers.layerCount, 5u);
}

// Substitutes let a copy move bits without converting them. The raw ones are unsigned integer
// formats of the same texel size, such as D16 as two 8-bit channels, except that three-channel
// formats widen to four. The trisection ones name a single channel, so that a three-channel texel
// can be handled as three; VK_FORMAT_UNDEFINED is the answer for a format the function has no
// substitute for.
TEST(TransferFormat, SubstituteFormats)
{
    struct Case {
        const char* function;
        // The functions share one signature, so a row can carry its own and a single loop drives
        // them all.
        Core::Format (*f)(Core::Format);
        VkFormat in;
        VkFormat out;
    } cases[] = {
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_S8_UINT, VK_FORMAT_R8_UINT},
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_D16_UNORM, VK_FORMAT_R8G8_UINT},
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_R8G8B8A8_UINT},
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UINT},
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UINT},
        {"raw", Core::FakeViewFormatForImage, VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT},
        {"trisection", Core::FakeTrisectionChannelFormat, VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_R8_UNORM},
        {"trisection", Core::FakeTrisectionChannelFormat, VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16_SFLOAT},
        {"trisection", Core::FakeTrisectionChannelFormat, VK_FORMAT_R32G32B32_SINT, VK_FORMAT_R32_SINT},
        {"trisection", Core::FakeTrisectionChannelFormat, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED},
        {"trisection buffer", Core::FakeTrisectionChannelFormatForBuffer, VK_FORMAT_R16G16B16_UNORM,
         VK_FORMAT_R16_UINT},
        {"trisection buffer", Core::FakeTrisectionChannelFormatForBuffer, VK_FORMAT_R32G32B32_SFLOAT,
         VK_FORMAT_R32_UINT},
        {"trisection buffer", Core::FakeTrisectionChannelFormatForBuffer, VK_FORMAT_R8G8_UNORM, VK_FORMAT_UNDEFINED},
        {"image/buffer VRLC", Core::FakeFormatForImageBufferWithVrlc, VK_FORMAT_B8G8R8_UINT, VK_FORMAT_R8G8B8_UINT},
        {"image/buffer VRLC", Core::FakeFormatForImageBufferWithVrlc, VK_FORMAT_R8G8B8A8_UNORM,
         VK_FORMAT_R8G8B8A8_UNORM},
        {"trisection image VRLC", Core::FakeTrisectionChannelFormatForImageWithVrlc, VK_FORMAT_B8G8R8_SRGB,
         VK_FORMAT_R8G8B8_UNORM},
        {"trisection buffer VRLC", Core::FakeTrisectionChannelFormatForBufferWithVrlc, VK_FORMAT_R16G16B16_SFLOAT,
         VK_FORMAT_R16_SFLOAT},
        {"trisection buffer VRLC", Core::FakeTrisectionChannelFormatForBufferWithVrlc, VK_FORMAT_R16G16B16_UNORM,
         VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        // Several rows share a function label, so the trace adds the input format, printed as its
        // enum number.
        SCOPED_TRACE(testing::Message() << c.function << " " << c.in);
        EXPECT_EQ(c.f(c.in), static_cast<Core::Format>(c.out));
    }
    // D32S8 splits into a format of its own for each aspect, D32 and S8. D24S8 keeps its combined
    // format even when only depth is asked for, so callers cannot assume a single-aspect result.
    EXPECT_EQ(Core::GetFormatForAspect(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT),
              static_cast<Core::Format>(VK_FORMAT_D32_SFLOAT));
    EXPECT_EQ(Core::GetFormatForAspect(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT),
              static_cast<Core::Format>(VK_FORMAT_S8_UINT));
    EXPECT_EQ(Core::GetFormatForAspect(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT),
              static_cast<Core::Format>(VK_FORMAT_D24_UNORM_S8_UINT));
    // Being blocked is not the same as being compressed: the 4:2:2 format counts because its
    // texels share chroma in pairs within one plane. The two-plane 4:2:0 format does not, as its
    // subsampling lies between planes.
    EXPECT_TRUE(Core::IsBlockedImage(VK_FORMAT_B16G16R16G16_422_UNORM));
    EXPECT_TRUE(Core::IsBlockedImage(VK_FORMAT_BC1_RGB_UNORM_BLOCK));
    EXPECT_FALSE(Core::IsBlockedImage(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
}

// D24S8 is copied as four 8-bit channels, so the aspect turns into a write mask: 8 for stencil in
// the last channel, 7 for depth in the first three. A partial mask comes with a readback, which
// keeps the channels that are not copied. With both aspects, or with S8 alone, the mask is 0 and
// no readback is needed. D32S8 stencil keeps its view and aspect and changes just the shader
// format.
TEST(TransferFormat, DepthStencilImageCopiesBecomeRawColourCopies)
{
    struct Case {
        const char* name;
        VkFormat format;
        // Vulkan aspect bits: 1 is colour, 2 depth, 4 stencil, and 6 depth with stencil.
        uint32_t aspect;
        bool dstVrlc, notWhole;
        VkFormat view, shader;
        uint32_t aspectAfter, writeMask;
        // In these rows the destination needs decompressing when it is VRLC and is written in
        // part, either through the mask (depth only) or because the copy covers part of the image.
        bool readback, fake, dstDecompress;
    } cases[] = {
        {"D24S8 stencil", VK_FORMAT_D24_UNORM_S8_UINT, 4, false, false, VK_FORMAT_R8G8B8A8_UINT,
         VK_FORMAT_R8G8B8A8_UINT, 1, 8, true, false, false},
        {"D24S8 depth into VRLC", VK_FORMAT_D24_UNORM_S8_UINT, 2, true, false, VK_FORMAT_R8G8B8A8_UINT,
         VK_FORMAT_R8G8B8A8_UINT, 1, 7, true, false, true},
        {"D24S8 both, part of a VRLC target", VK_FORMAT_D24_UNORM_S8_UINT, 6, true, true, VK_FORMAT_R8G8B8A8_UINT,
         VK_FORMAT_R8G8B8A8_UINT, 1, 0, false, false, true},
        {"S8", VK_FORMAT_S8_UINT, 4, false, false, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, 0, false, false, false},
        {"D32S8 stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, 4, false, false, VK_FORMAT_D32_SFLOAT_S8_UINT,
         VK_FORMAT_R8_UINT, 4, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ImageTransferFormatInfo info{};
        // The formats of a side start out equal, so a view or shader format that differs
        // afterwards comes from the call. The destination alone can be VRLC here.
        info.src = {c.aspect, c.format, c.format, c.format, false, false, false};
        info.dst = {c.aspect, c.format, c.format, c.format, c.dstVrlc, false, false};
        bool readback = false;
        Core::AdjustDepthStencilFormatBetweenImageAndImage(info, c.notWhole, readback);
        EXPECT_EQ(readback, c.readback);
        EXPECT_EQ(info.writeMask, c.writeMask);
        EXPECT_EQ(info.dst.needDecompress, c.dstDecompress);
        // Both sides must end with the same formats; if they differed, the copy would convert the
        // values instead of moving their bits.
        for (const Core::TransferFormat* side : {&info.src, &info.dst}) {
            EXPECT_EQ(side->viewFormat, static_cast<Core::Format>(c.view));
            EXPECT_EQ(side->shaderFormat, static_cast<Core::Format>(c.shader));
            EXPECT_EQ(side->aspect, c.aspectAfter);
            EXPECT_EQ(side->fakeFormat, c.fake);
        }
    }
}

// The image and the buffer each get a view format, which says how memory is addressed, and a
// shader format, which says what the program reads or writes. The two differ for RGB8: the buffer
// is viewed as single 8-bit texels, and the three-channel format moves to the shader format of the
// source side, the buffer's for a copy to the image and the image's for a copy out. The API mode
// picks the rules as well, since GLES may ask for a real conversion between two colour formats.
TEST(TransferFormat, BufferImageCopiesChooseTheirViewAndShaderFormats)
{
    constexpr Core::ApiMode VK = Core::ApiMode::VULKAN;
    constexpr Core::ApiMode GL = Core::ApiMode::GLES;
    struct Case {
        const char* name;
        Core::ApiMode mode;
        VkFormat image, buffer;
        uint32_t aspect;
        // The direction matters even with equal formats: D24S8 stencil gets mask 8 and a readback
        // on its way into the image, but mask 0 and no readback on its way out.
        bool toImage, vrlc;
        VkFormat imageView, imageShader, bufferView, bufferShader;
        uint32_t imageAspect, bufferAspect, writeMask;
        // In these rows a readback goes with a copy to the image that has a non-zero mask, and
        // decompression with such a copy when the image is VRLC. The last row shows that the mask
        // alone is not enough: it has mask 7 but writes the buffer, so nothing in the image needs
        // keeping.
        bool readback, packed, fake, decompress;
    } cases[] = {
        {"RGBA8", VK, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 1, true, false, VK_FORMAT_R8G8B8A8_UINT,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 1, 1, 0, false, false, false,
         false},
        {"RGB8 to the image: the shader reads the buffer's own format", VK, VK_FORMAT_R8G8B8_UNORM,
         VK_FORMAT_R8G8B8_UNORM, 1, true, false, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8_UINT,
         VK_FORMAT_R8G8B8_UNORM, 1, 1, 0, false, false, false, false},
        {"RGB8 to the buffer: the shader writes it", VK, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_UNORM, 1, false,
         false, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, 1, 0, false,
         false, false, false},
        {"BGR8 SRGB on VRLC", VK, VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_B8G8R8_SRGB, 1, true, true,
         VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_B8G8R8_SRGB, 1, 1, 0, false,
         false, false, false},
        {"GLES with two colour formats: the shader converts", GL, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16,
         1, true, false, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16,
         VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 1, 0, false, false, false, false},
        {"S8", VK, VK_FORMAT_S8_UINT, VK_FORMAT_S8_UINT, 4, true, false, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT,
         VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, 1, 0, false, false, false, false},
        {"D24S8 stencil into a VRLC image", VK, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_S8_UINT, 4, true, true,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, 1, 8, true, true,
         false, true},
        {"D24S8 stencil out of the image", VK, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_S8_UINT, 4, false, false,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 1, 1, 0, false, true,
         false, false},
        {"D24S8 depth", VK, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, 2, true, false,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 1, 1, 7,
         true, false, false, false},
        {"D32S8 stencil", VK, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_S8_UINT, 4, true, false,
         VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT, 4, 1, 0, false, false,
         true, false},
        {"D32 depth: nothing changes", VK, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, 2, true, false,
         VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, 2, 2, 0, false,
         false, false, false},
        {"GLES D32S8 stencil from a word buffer", GL, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, 4,
         true, false, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R8_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, 4, 1, 0,
         false, false, true, false},
        {"GLES X8D24 depth", GL, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_X8_D24_UNORM_PACK32, 2, true, true,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 1, 1, 7,
         true, true, false, true},
        {"GLES float depth buffer: nothing changes", GL, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT, 2, true,
         false, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT,
         2, 2, 0, false, false, false, false},
        {"GLES D24S8 read back to a buffer takes the Vulkan rules", GL, VK_FORMAT_D24_UNORM_S8_UINT,
         VK_FORMAT_D24_UNORM_S8_UINT, 2, false, false, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT,
         VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 1, 1, 7, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::BufferImageTransferFormatInfo info{};
        info.bufferAspect = c.aspect;
        // Each side starts with one format in all three fields, so the rows where nothing changes
        // are told apart from those that are rewritten.
        info.bufferFormat = info.bufferViewFormat = info.bufferShaderFormat = c.buffer;
        info.imageAspect = c.aspect;
        info.imageFormat = info.imageViewFormat = info.imageShaderFormat = c.image;
        info.vrlcEnabled = c.vrlc;
        info.toImage = c.toImage;
        bool readback = false;
        Core::AdjustFormatForBufferAndImage(info, readback, c.mode);
        EXPECT_EQ(info.imageViewFormat, static_cast<Core::Format>(c.imageView));
        EXPECT_EQ(info.imageShaderFormat, static_cast<Core::Format>(c.imageShader));
        EXPECT_EQ(info.bufferViewFormat, static_cast<Core::Format>(c.bufferView));
        EXPECT_EQ(info.bufferShaderFormat, static_cast<Core::Format>(c.bufferShader));
        EXPECT_EQ(info.imageAspect, c.imageAspect);
        EXPECT_EQ(info.bufferAspect, c.bufferAspect);
        EXPECT_EQ(info.writeMask, c.writeMask);
        EXPECT_EQ(readback, c.readback);
        EXPECT_EQ(info.packedDepthStencil, c.packed);
        EXPECT_EQ(info.fakeFormat, c.fake);
        EXPECT_EQ(info.needDecompress, c.decompress);
        // The VRLC input describes the image, so the buffer's own flags must stay clear in every
        // row, including those where the image needs decompressing or a substitute.
        EXPECT_FALSE(info.bufferVrlcEnabled || info.bufferFakeFormat || info.bufferNeedDecompress);
    }
}

// A plane of a multi-planar image keeps the image's format for the view, where the aspect selects
// the plane, and gives the shader a raw format for that plane's texels. The buffer follows the
// plane's raw format and changes to the colour aspect.
TEST(TransferFormat, YuvImagesCopyTheirPlaneAsRawTexels)
{
    Core::BufferImageTransferFormatInfo info{};
    info.imageAspect = VK_IMAGE_ASPECT_PLANE_1_BIT;
    info.imageFormat = info.imageViewFormat = info.imageShaderFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    // The buffer formats are left at zero, so the values expected below can only come from the
    // image's plane.
    info.bufferAspect = VK_IMAGE_ASPECT_PLANE_1_BIT;
    bool readback = false;
    Core::AdjustFormatForBufferAndImage(info, readback, Core::ApiMode::VULKAN);
    EXPECT_EQ(info.imageViewFormat, static_cast<Core::Format>(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
    // The chroma plane holds two 8-bit channels.
    EXPECT_EQ(info.imageShaderFormat, static_cast<Core::Format>(VK_FORMAT_R8G8_UINT));
    EXPECT_TRUE(info.fakeFormat);
    EXPECT_EQ(info.bufferViewFormat, info.imageShaderFormat);
    EXPECT_EQ(info.bufferShaderFormat, info.imageShaderFormat);
    EXPECT_EQ(info.bufferAspect, 1u);
    EXPECT_FALSE(readback);
}

// An image laid out, but bound at an address without device memory.
struct UnbackedImage {
    explicit UnbackedImage(const Core::ImageCreateInfo& info)
    {
        // Fatal gtest assertions cannot be used in a constructor, so a failure here is recorded
        // and the test carries on with the image as it is.
        EXPECT_EQ(image.Init(info, Core::HostMemAllocator(), nullptr), EC_SUCCESS);
        EXPECT_EQ(image.BindMemory(nullptr, 0x10000200, nullptr, nullptr), EC_SUCCESS);
    }
    Core::Image image;
};

// The records count in clumps on the image side and in texels of the buffer view on the buffer
// side. For BC1, the 16 x 8 extent is 4 x 2 blocks, the x offset of 8 is block 2 and the row of 32
// texels is 8 blocks. The image height of 16 plays no part at depth 1, so the buffer is 2 block
// rows high.
TEST(TransferFormat, BufferImageRecordsRestateTheRegionInClumps)
{
    struct Case {
        const char* name;
        VkFormat format;
        uint32_t aspect;
        Core::ApiMode mode;
        // Zero in the Vulkan rows: the buffer view then follows from the image's format and
        // aspect, S8 for the stencil of D32S8. The GLES rows name the format of the client's data,
        // which may differ from the image's.
        Core::Format bufferFormat;
        uint32_t rowLength, imageHeight;
        VkExtent3D extent;
        VkOffset3D offset;
        Core::Format bufferView;
        // Buffer view texels that make up one image texel. It scales widths counted in image
        // texels: 20 * 3 = 60 for the Vulkan RGB8 row, and 16 * 3 = 48 for GLES RGB8 without a row
        // length.
        uint32_t texelFactor;
        Core::Extent3D imageExtent, bufferExtent;
        int32_t offsetX;
        // The Vulkan row length is kept as given, in texels. For GLES it arrives in bytes and is
        // divided by the size of a buffer view texel: 128 / 4 = 32 for D32S8, already in view
        // texels, so the factor of 2 must not be applied to it again. Zero stays zero.
        uint32_t regionRowLength;
    } cases[] = {
        {"RGBA8", VK_FORMAT_R8G8B8A8_UNORM, 1, Core::ApiMode::VULKAN, 0, 0, 0, {16, 8, 1}, {4, 0, 0},
         VK_FORMAT_R8G8B8A8_UNORM, 1, {16, 8, 1}, {16, 8, 1}, 4, 0},
        {"RGB8: three buffer texels per texel", VK_FORMAT_R8G8B8_UNORM, 1, Core::ApiMode::VULKAN, 0, 20, 0,
         {16, 8, 1}, {0, 0, 0}, VK_FORMAT_R8G8B8_UNORM, 3, {16, 8, 1}, {60, 8, 1}, 0, 20},
        {"BC1 in 4x4 blocks", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 1, Core::ApiMode::VULKAN, 0, 32, 16, {16, 8, 1},
         {8, 4, 0}, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 1, {4, 2, 1}, {8, 2, 1}, 2, 32},
        {"D32S8 stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, 4, Core::ApiMode::VULKAN, 0, 0, 0, {16, 8, 1}, {0, 0, 0},
         VK_FORMAT_S8_UINT, 1, {16, 8, 1}, {16, 8, 1}, 0, 0},
        {"GLES RGB8: the row length in bytes becomes texels", VK_FORMAT_R8G8B8A8_UNORM, 1, Core::ApiMode::GLES,
         VK_FORMAT_R8G8B8_UNORM, 96, 0, {16, 8, 1}, {0, 0, 0}, VK_FORMAT_R8_UNORM, 3, {16, 8, 1}, {96, 8, 1}, 0, 96},
        {"GLES RGBA8 row of 128 bytes", VK_FORMAT_R8G8B8A8_UNORM, 1, Core::ApiMode::GLES, VK_FORMAT_R8G8B8A8_UNORM,
         128, 0, {16, 8, 1}, {0, 0, 0}, VK_FORMAT_R8G8B8A8_UNORM, 1, {16, 8, 1}, {32, 8, 1}, 0, 32},
        // Without a row length a row is the region's width in texels, each
        // of which the buffer view reads as several of its own texels.
        {"GLES D32S8 row of 128 bytes: two words per texel", VK_FORMAT_D32_SFLOAT_S8_UINT, 2, Core::ApiMode::GLES,
         VK_FORMAT_D32_SFLOAT_S8_UINT, 128, 0, {16, 8, 1}, {0, 0, 0}, VK_FORMAT_D32_SFLOAT, 2, {16, 8, 1},
         {32, 8, 1}, 0, 32},
        {"GLES D32S8 without a row length", VK_FORMAT_D32_SFLOAT_S8_UINT, 2, Core::ApiMode::GLES,
         VK_FORMAT_D32_SFLOAT_S8_UINT, 0, 0, {16, 8, 1}, {0, 0, 0}, VK_FORMAT_D32_SFLOAT, 2, {16, 8, 1},
         {32, 8, 1}, 0, 0},
        {"GLES RGB8 without a row length", VK_FORMAT_R8G8B8A8_UNORM, 1, Core::ApiMode::GLES, VK_FORMAT_R8G8B8_UNORM,
         0, 0, {16, 8, 1}, {0, 0, 0}, VK_FORMAT_R8_UNORM, 3, {16, 8, 1}, {48, 8, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnbackedImage image(ImageInfo(VK_IMAGE_TYPE_2D, c.format, 64, 64));
        Core::Buffer buffer;
        // The 0x60 puts the buffer off its alignment. The record keeps that remainder and counts
        // the buffer's end from the aligned base below it: 0x60 + 0x4000 = 0x4060.
        buffer.address = 0x20000000 + 0x60;
        buffer.size = 0x4000;
        // The buffer offset is zero, so the misalignment checked below comes from the buffer's
        // address alone.
        const VkBufferImageCopy region = {0, c.rowLength, c.imageHeight, {c.aspect, 0, 0, 1}, c.offset, c.extent};
        Core::BufferImageCopyTransferInfo info{};
        info.formatInfo.toImage = true;
        Core::InitImageInfo(info, image.image, region);
        Core::InitBufferInfo(info, buffer, region, c.bufferFormat, c.mode);
        EXPECT_EQ(info.formatInfo.bufferViewFormat, static_cast<Core::Format>(c.bufferView));
        EXPECT_EQ(info.texelFactor, c.texelFactor);
        EXPECT_EQ(info.imageExtent.width, c.imageExtent.width);
        EXPECT_EQ(info.imageExtent.height, c.imageExtent.height);
        EXPECT_EQ(info.bufferExtent.width, c.bufferExtent.width);
        EXPECT_EQ(info.bufferExtent.height, c.bufferExtent.height);
        EXPECT_EQ(info.region.imageOffset.x, c.offsetX);
        EXPECT_EQ(info.region.bufferRowLength, c.regionRowLength);
        EXPECT_EQ(info.baseMisalign, 0x60u);
        EXPECT_EQ(info.bufferEnd, 0x4060u);
        EXPECT_EQ(info.samples, 1u);
        EXPECT_FALSE(info.isProtected);
    }
}

// A GPU address is not enough for the CPU paths. The overload with a handle reports failure and
// leaves the memory pointer null; the other one signals the same with a null result.
TEST(TransferFormat, ImageMemoryOfTheCpuPathsNeedsBackingMemory)
{
    UnbackedImage image(ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16));
    Core::DeviceMemory* memory = nullptr;
    Mmngr::MemoryMapHandle handle;
    EXPECT_EQ(Core::MapImageMem(image.image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0}, memory, handle), EC_FAILURE);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(Core::MapImageMem(image.image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0}, nullptr), nullptr);
}

class ImageMemoryMapTest : public DevMemFixture {};

// A mapping must cover exactly one layer's surface and start at the address the image's layout
// gives for it. The GPU address is compared as well as the size, because neighbouring layers have
// the same size and a wrong layer would otherwise go unnoticed.
TEST_F(ImageMemoryMapTest, EachLayerMapsItsOwnSurfaceOfTheBoundMemory)
{
    Core::ImageCreateInfo create = ImageInfo(VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 1, 3);
    const Core::ImageDeviceInfo device = {nullptr, &allocator, Core::ApiMode::VULKAN};
    Core::Image image;
    ASSERT_EQ(image.Init(create, Core::HostMemAllocator(), &device), EC_SUCCESS);
    Core::DeviceMemory* bound = nullptr;
    ASSERT_EQ(allocator.Alloc(Core::DEV_MEM_TYPE_CACHED, 131072, 4096, bound), 0u);
    // The memory gets its backing before the image is bound to it and mapped, as the CPU address
    // checked below needs real pages.
    ASSERT_EQ(BackOnFirstUse(bound, Mmngr::MEM_USAGE_IMAGE), 0u);
    // A non-zero offset separates the image's start from the memory's; with zero, a mapping that
    // ignored the bind offset would still pass.
    constexpr uint64_t kBindOffset = 4096;
    ASSERT_EQ(image.BindMemory(&device, bound->GetGpuAddr() + kBindOffset, bound, nullptr), EC_SUCCESS);
    // The size expected of each mapping. It is asserted to be non-zero because an empty mapping
    // would otherwise match it.
    const uint32_t stride = image.GetSurfaceStride(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0);
    ASSERT_NE(stride, 0u);
    // Indices 0 and 1 on top of base layer 1 reach layers 1 and 2 of the three. The index travels
    // in the field Vulkan calls layerCount, so it is a position here and not a number of layers.
    for (uint32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        // Base layer 1 of the range, then the index within it.
        const VkImageSubresourceLayers layers = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, index};
        Core::DeviceMemory* memory = nullptr;
        Mmngr::MemoryMapHandle handle;
        ASSERT_EQ(Core::MapImageMem(image, layers, memory, handle), EC_SUCCESS);
        EXPECT_EQ(memory, bound);
        EXPECT_EQ(handle.GetGpuAddr(),
                  image.GetAddress(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1 + index, 0));
        EXPECT_EQ(handle.GetMapSize(), stride);
        ASSERT_NE(handle.GetCpuAddr(), nullptr);
        // Each pass releases its mapping through the memory object the call returned, so none is
        // left when the memory is freed at the end.
        memory->DeviceMemRangeUnmap(handle);
    }
    Core::DevMemAllocInfo info = {};
    info.usageType = bound->GetMemoryUsageType();
    allocator.Free(*bound, &info);
}

// A mask has one bit per quarter turn: 1, 2, 4 and 8 for none to three. The result is the turn
// from source to destination, counted modulo four: from 2 to 1 is one step back, which is three
// forward and gives 8; from 8 to 2 is two steps and gives 4.
TEST(TransferFormat, PrerotationMasks)
{
    struct Case {
        uint32_t src, dst, turn;
    } cases[] = {
        {1, 1, 1}, {2, 2, 1}, {1, 2, 2}, {1, 4, 4}, {1, 8, 8}, {2, 1, 8}, {8, 2, 4}, {4, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " to " << c.dst);
        EXPECT_EQ(Core::GetRotationMaskFromSrcAndDst(c.src, c.dst), c.turn);
    }
    // Going from turns to a mask and back must return the same count; this holds the two functions
    // to being inverses without fixing the mask in between.
    for (uint32_t turns = 0; turns < 4; ++turns) {
        EXPECT_EQ(Core::TransformRotationMaskToAngle(Core::TransformRotationAngleToMask(turns)), turns);
    }
}

}  // namespace
