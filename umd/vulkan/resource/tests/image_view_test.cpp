// Image views and the texture and storage descriptors they prebuild: view
// formats of depth-stencil aspects, single-subresource views of compressed
// images, cube arrays, planes of Y'CbCr images, chroma siting, extra
// records, null views, the format-list substitution and rebuilding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/vulkan/resource/buffer_view.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/tests/image_info.h"

namespace viewtest {

using Core::ImageView;
using Core::ImageViewCreateInfo;
using Core::TextureDescriptor;

// Images are bound here without a real allocation, because the descriptors only store the address.
// Tests compare it with the address fields they read back.
constexpr uint64_t IMAGE_ADDRESS = 0x0000004000000000ULL;

// The tests fill this by position, so the order of the members matters. A new member belongs at
// the end, with a default, or the existing tables would silently change their meaning.
struct ImageShape {
    uint32_t type = VK_IMAGE_TYPE_2D;
    Core::Format format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 64;
    uint32_t height = 64;
    uint32_t depth = 1;
    uint32_t levels = 1;
    uint32_t layers = 1;
    uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    uint32_t flags = 0;
    uint32_t tiling = VK_IMAGE_TILING_OPTIMAL;
    const void* formatList = nullptr;
};

// An image made as the API makes it and bound at IMAGE_ADDRESS.
void MakeImage(Core::Image& image, const ImageShape& shape)
{
    Core::ImageCreateInfo info =
        ImageInfo(shape.type, shape.format, shape.width, shape.height, shape.depth, shape.levels, shape.layers);
    // These fields are not parameters of ImageInfo, so they are set before Init reads the create
    // info. A null format list leaves its slot empty.
    info.flags = shape.flags;
    info.tiling = shape.tiling;
    info.usage = shape.usage;
    info.extensions[Core::IMAGE_SLOT_FORMAT_LIST] = shape.formatList;
    // A failed ASSERT leaves only this helper, which is why it returns void, and the calling test
    // goes on with an image that is not set up. The first failure in the output is then the one to
    // look at.
    ASSERT_EQ(image.Init(info, Core::HostMemAllocator(), nullptr), EC_SUCCESS);
    ASSERT_EQ(image.BindMemory(nullptr, IMAGE_ADDRESS, nullptr, nullptr), EC_SUCCESS);
}

// Starts from a zeroed info, so the extension slots are empty and crop, null view and similar
// switches are off. Tests that need them set them on the returned copy. The defaults select level
// 0 and layer 0 alone.
ImageViewCreateInfo ViewOf(Core::Image& image, uint32_t type, Core::Format format, uint32_t aspect,
                           uint32_t baseLevel = 0, uint32_t levels = 1, uint32_t baseLayer = 0, uint32_t layers = 1)
{
    ImageViewCreateInfo info = {};
    info.image = &image;
    info.viewType = type;
    info.format = format;
    info.subresourceRange = {aspect, baseLevel, levels, baseLayer, layers};
    return info;
}

// Reads the texture descriptor from the slot of a plane. Depth and stencil use the same slots as
// Y'CbCr planes: 0 for depth and 1 for a separate stencil.
const GpuTsharp* Slot(const ImageView& view, uint32_t plane)
{
    return TextureDescriptor::Tsharp(*view.GetAddressByPlaneIndex(plane));
}

// Gives the getters an index, so tests can compare the four channels with a table. Any index other
// than 0, 1 or 2 reads alpha.
uint32_t Swizzle(const GpuTsharp* t, int c)
{
    switch (c) {
        case 0:
            return GpuTsharpGetCompSwzlR(t);
        case 1:
            return GpuTsharpGetCompSwzlG(t);
        case 2:
            return GpuTsharpGetCompSwzlB(t);
        default:
            return GpuTsharpGetCompSwzlA(t);
    }
}

TEST(TextureDescriptorTest, DepthStencilAspectsTakeTheirPartsFormat)
{
    Core::Image d24s8;
    MakeImage(d24s8, {VK_IMAGE_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT});
    ImageView stencil(Core::ApiMode::VULKAN);
    ASSERT_EQ(stencil.InitInternal(ViewOf(d24s8, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT,
                                          VK_IMAGE_ASPECT_STENCIL_BIT),
                                   nullptr),
              EC_SUCCESS);
    EXPECT_EQ(GpuTsharpGetViewFormat(Slot(stencil, 0)), 251u);
    // Stencil of D24S8 is read from the same slot that depth uses, so the view needs a format and
    // a swizzle of its own to select it. The middle two channels share one code, and the first and
    // last have their own.
    const uint32_t expected[4] = {3, 4, 4, 5};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(Swizzle(Slot(stencil, 0), c), expected[c]) << c;
    }
    ImageView depth(Core::ApiMode::VULKAN);
    ASSERT_EQ(depth.InitInternal(ViewOf(d24s8, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT,
                                        VK_IMAGE_ASPECT_DEPTH_BIT),
                                 nullptr),
              EC_SUCCESS);
    // The depth aspect is viewed as X8_D24, which ignores the stencil bits. The descriptor thus
    // differs from that of the stencil view, although the image is the same.
    EXPECT_EQ(GpuTsharpGetViewFormat(Slot(depth, 0)), uint32_t{VK_FORMAT_X8_D24_UNORM_PACK32});
    EXPECT_EQ(depth.GetStencilTextureDescAddress(), depth.GetTextureDescAddress()) << "one slot for D24S8";

    // D32S8: depth in slot 0, stencil in slot 1, each with its own record.
    Core::Image d32s8;
    MakeImage(d32s8, {VK_IMAGE_TYPE_2D, VK_FORMAT_D32_SFLOAT_S8_UINT});
    ImageView both(Core::ApiMode::VULKAN);
    // Both aspects in one view fill two slots, because D32S8 keeps depth and stencil in two
    // surfaces. GetStencilTextureDescAddress then returns slot 1 instead of slot 0 as for D24S8.
    ASSERT_EQ(both.InitInternal(ViewOf(d32s8, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT_S8_UINT,
                                       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT),
                                nullptr),
              EC_SUCCESS);
    EXPECT_EQ(GpuTsharpGetViewFormat(Slot(both, 0)), uint32_t{VK_FORMAT_D32_SFLOAT});
    EXPECT_EQ(GpuTsharpGetViewFormat(Slot(both, 1)), uint32_t{VK_FORMAT_S8_UINT});
    ASSERT_NE(both.GetAddressByPlaneIndex(0)->extra, nullptr);
    ASSERT_NE(both.GetAddressByPlaneIndex(1)->extra, nullptr);
    // The two slots must not share one extra record. The sizes and formats are written for each
    // slot, and each record is freed on its own.
    EXPECT_NE(both.GetAddressByPlaneIndex(0)->extra, both.GetAddressByPlaneIndex(1)->extra);
    EXPECT_EQ(both.GetStencilTextureDescAddress(), both.GetAddressByPlaneIndex(1));
    EXPECT_EQ(GpuTsharpGetSurfaceAddress(Slot(both, 1)),
              d32s8.GetAddress(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 0));
    EXPECT_NE(GpuTsharpGetSurfaceAddress(Slot(both, 1)), GpuTsharpGetSurfaceAddress(Slot(both, 0)));
}

TEST(TextureDescriptorTest, UncompressedViewOfACompressedImageIsOneSubresource)
{
    Core::Image bc1;
    MakeImage(bc1, {VK_IMAGE_TYPE_2D, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 100, 60, 1, 3, 1, VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
                        VK_IMAGE_CREATE_EXTENDED_USAGE_BIT});
    ImageView view(Core::ApiMode::VULKAN);
    // A BC1 block is 64 bits, so R32G32 can view each block as one texel. Level 1 of 100 x 60 is
    // 50 x 30 texels, which is 12.5 x 7.5 blocks and rounds up to 13 x 8.
    ASSERT_EQ(view.InitInternal(ViewOf(bc1, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 1),
                                nullptr),
              EC_SUCCESS);
    const GpuTsharp* t = Slot(view, 0);
    EXPECT_EQ(GpuTsharpGetWidth(t), 13u);
    EXPECT_EQ(GpuTsharpGetHeight(t), 8u);
    EXPECT_EQ(GpuTsharpGetMipLevels(t), 1u);
    // The descriptor presents level 1 as a texture with a single level 0. The address already
    // points at level 1, so a base level of 1 would apply the step twice.
    EXPECT_EQ(GpuTsharpGetBaseMipLevel(t), 0u);
    EXPECT_EQ(GpuTsharpGetSurfaceAddress(t), bc1.GetAddress(VK_FORMAT_R32G32_UINT, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 0));
    EXPECT_EQ(view.GetAddressByPlaneIndex(0)->singleLevel, 1u);
    const Core::TextureExtraInfo* extra = view.GetAddressByPlaneIndex(0)->extra;
    ASSERT_NE(extra, nullptr);
    // The record stores size minus one: 13 - 1 = 12 and 8 - 1 = 7. The singleLevel mark tells that
    // the size is final, because otherwise it would be shifted down by the base level.
    EXPECT_EQ(extra->words[0], 12u) << "not shifted by the base level";
    EXPECT_EQ(extra->words[1], 7u);
}

TEST(TextureDescriptorTest, ViewShapes)
{
    struct Case {
        const char* name;
        ImageShape image;
        uint32_t viewType;
        uint32_t baseLayer, layers, baseLevel, levels;
        // Columns expected in the descriptor and the record. Cube arrays count in cubes: base
        // layer 6 / 6 = 1, 12 / 6 = 2 cubes, and a depth of 24 / 6 = 4 for the whole image. The
        // depth column covers the whole image, while extraArray covers the view and is stored
        // minus one, so 5 layers give 4.
        uint32_t tsViewType, tsBaseLayer, tsLayers, tsDepth, extraArray;
    };
    const Case cases[] = {
        {"cube array of 12 from 6", {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 1, 24,
                                     VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
         VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6, 12, 0, 1, 3, 1, 2, 4, 1},
        {"2D array", {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 1, 8},
         VK_IMAGE_VIEW_TYPE_2D_ARRAY, 2, 5, 0, 1, 1, 2, 5, 8, 4},
        {"1D array is a 2D texture", {VK_IMAGE_TYPE_1D, VK_FORMAT_R8G8B8A8_UNORM, 32, 1, 1, 1, 4},
         VK_IMAGE_VIEW_TYPE_1D_ARRAY, 0, 4, 0, 1, 1, 0, 4, 4, 3},
        {"3D at level 1", {VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 8, 2, 1},
         VK_IMAGE_VIEW_TYPE_3D, 0, 1, 1, 1, 2, 0, 1, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, c.image);
        ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.InitInternal(ViewOf(image, c.viewType, c.image.format, VK_IMAGE_ASPECT_COLOR_BIT, c.baseLevel,
                                           c.levels, c.baseLayer, c.layers),
                                    nullptr),
                  EC_SUCCESS);
        const GpuTsharp* t = Slot(view, 0);
        EXPECT_EQ(GpuTsharpGetViewType(t), c.tsViewType);
        EXPECT_EQ(GpuTsharpGetBaseArrayLayer(t), c.tsBaseLayer);
        EXPECT_EQ(GpuTsharpGetLayerCount(t), c.tsLayers);
        EXPECT_EQ(GpuTsharpGetDepth(t), c.tsDepth);
        ASSERT_NE(view.GetAddressByPlaneIndex(0)->extra, nullptr);
        // For the 3D case the word follows the viewed level: depth 8 becomes 4 at level 1 and is
        // stored as 3. The descriptor itself keeps 8 as its depth.
        EXPECT_EQ(view.GetAddressByPlaneIndex(0)->extra->words[2], c.extraArray);
        EXPECT_EQ(view.GetAddressByPlaneIndex(0)->extra->words[5], 1u) << "one sample";
    }
}

TEST(TextureDescriptorTest, MipLevelsArePatchedToTheExtent)
{
    GpuTsharp t = {};
    GpuTsharpSetWidth(&t, 16);
    GpuTsharpSetHeight(&t, 16);
    GpuTsharpSetDepth(&t, 1);
    // A 16 x 16 texture has levels of 16, 8, 4, 2 and 1, five in all. Ten levels do not exist, so
    // the patch cuts the count to 5 and moves the base level from 9 to the last valid one, 4. One
    // level stays viewed.
    GpuTsharpSetMipLevels(&t, 10);
    GpuTsharpSetBaseMipLevel(&t, 9);
    GpuTsharpSetLevelCount(&t, 1);
    Core::DescriptorInfo slot = {};
    std::memcpy(slot.descriptor, &t, sizeof(t));
    TextureDescriptor::PatchTextureInfo(slot);
    EXPECT_EQ(GpuTsharpGetMipLevels(TextureDescriptor::Tsharp(slot)), 5u);
    EXPECT_EQ(GpuTsharpGetBaseMipLevel(TextureDescriptor::Tsharp(slot)), 4u);
    EXPECT_EQ(GpuTsharpGetLevelCount(TextureDescriptor::Tsharp(slot)), 1u);
}

TEST(TextureDescriptorTest, BufferViewSpreadsItsTexelCountAndHasExactBytes)
{
    Core::DescriptorInfo slot = {};
    Core::TextureExtraInfo extra = {};
    // The extra record must be attached before BuildExtraInfo runs, since that call writes through
    // this pointer.
    slot.extra = &extra;
    const Core::BufferViewInfo info{VK_FORMAT_R32_UINT, nullptr};
    // 80000 bytes of R32 are 20000 texels, stored as 19999. That does not fit into the 14-bit
    // width field, so the rest goes into the height field.
    TextureDescriptor::BuildBufferView(0x0000004000123400ULL, 80000, info, slot, Core::ApiMode::VULKAN);
    TextureDescriptor::BuildExtraInfo(slot, 80000);
    const GpuTsharp* t = TextureDescriptor::Tsharp(slot);
    // The stored minus-one words.
    EXPECT_EQ(DescLayout::GetBits(t->bytes, 80, 14), 0xE1Fu);
    // 19999 is 1 x 16384 + 3615, so the width field holds 3615 = 0xE1F and the height field 1. The
    // fields are neighbours, which is why the count also appears whole as the bytes 0x1F 0x4E in
    // the table below.
    EXPECT_EQ(DescLayout::GetBits(t->bytes, 94, 14), 1u);
    EXPECT_EQ(DescLayout::GetBits(t->bytes, 108, 11), 0u);
    // The record keeps the count undivided, so a reader of the record gets 19999 in one word and
    // need not join the two fields.
    EXPECT_EQ(extra.words[0], 19999u);
    EXPECT_EQ(extra.words[1], 0u);
    EXPECT_EQ(extra.words[4], 1u);
    EXPECT_EQ(extra.words[5], 1u);
    // Address; view type 4, format 98 (R32_UINT), round mode 1; identity
    // swizzle with its default flag.
    const uint8_t expected[32] = {0x00, 0x34, 0x12, 0x00, 0x40, 0x00, 0x00, 0x00,  //
                                  0x14, 0x03, 0x1F, 0x4E, 0x00, 0x00, 0x00, 0x80,  //
                                  0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,  //
                                  0x00, 0x00, 0x00, 0x80, 0x68, 0x00, 0x00, 0x00};
    // Compares all bytes and not just the fields with getters, so a stray bit in an unused
    // position is also found.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(t->bytes[i], expected[i]) << "byte " << i;
    }
}

TEST(TextureDescriptorTest, PlanesOfYcbcrViews)
{
    struct Case {
        const char* name;
        Core::Format format;
        uint32_t planes;
        // Tells the hardware which plane a slot holds. The second slot has value 1 when chroma is
        // interleaved in two planes, but 2 when it is split, with 3 for the third slot.
        uint32_t yuvPlane[3];
        uint32_t width[3];
        uint32_t height[3];
    };
    const Case cases[] = {
        {"two-plane 4:2:0", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 2, {0, 1, 0}, {99, 49, 0}, {63, 31, 0}},
        {"three-plane 4:2:0", VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 3, {0, 2, 3}, {99, 49, 49}, {63, 31, 31}},
        {"three-plane 4:2:2", VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, 3, {0, 2, 3}, {99, 49, 49}, {63, 63, 63}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        // Odd sizes show the rounding: 99 becomes 49 and 63 becomes 31, rounded down. For 4:2:2
        // only the width is halved, and the height stays 63.
        MakeImage(image, {VK_IMAGE_TYPE_2D, c.format, 99, 63});
        ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.InitInternal(ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, c.format, VK_IMAGE_ASPECT_COLOR_BIT), nullptr),
                  EC_SUCCESS);
        const uint32_t aspects[3] = {VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT,
                                     VK_IMAGE_ASPECT_PLANE_2_BIT};
        for (uint32_t p = 0; p < c.planes; ++p) {
            SCOPED_TRACE(p);
            const GpuTsharp* t = Slot(view, p);
            EXPECT_EQ(GpuTsharpGetYuvPlane(t), c.yuvPlane[p]);
            EXPECT_EQ(GpuTsharpGetWidth(t), c.width[p]);
            EXPECT_EQ(GpuTsharpGetHeight(t), c.height[p]);
            // Each slot takes the address of its own plane. The image is asked with the plane
            // aspects, although the view itself was made with the colour aspect.
            EXPECT_EQ(GpuTsharpGetSurfaceAddress(t), image.GetAddress(c.format, aspects[p], 0, 0, 0));
            EXPECT_EQ(GpuTsharpGetChromaSittingOption(t), 2u) << "a Y'CbCr view without a conversion";
        }
        // Only the slot of the view's aspect has an extra record.
        EXPECT_NE(view.GetAddressByPlaneIndex(0)->extra, nullptr);
        EXPECT_EQ(view.GetAddressByPlaneIndex(1)->extra, nullptr);
    }
}

// The chroma planes of planar formats are smaller than the image: by the
// format's subsampling, and only planes 1 and 2 that the format has.
TEST(TextureDescriptorTest, ChromaPlanesHalveTheirSizeAndCropByTheSubsampling)
{
    // A row means that the width is halved; the flag says whether the height is halved too, which
    // holds for 4:2:0 and not for 4:2:2. Formats and planes without a row must keep their size.
    struct Halved {
        Core::Format format;
        uint32_t plane;
        bool height;
    };
    const Halved halved[] = {
        {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 1, true},
        {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 2, true},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 1, true},
        {VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_420_UNORM_3PACK16, 1, true},
        {VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_420_UNORM_3PACK16, 2, true},
        {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, 1, true},
        {VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, 1, false},
        {VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, 2, false},
        {VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, 1, false},
        {VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_422_UNORM_3PACK16, 1, false},
        {VK_FORMAT_G10X6_B10X6_R10X6_3PLANE_422_UNORM_3PACK16, 2, false},
        {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_422_UNORM_3PACK16, 1, false},
    };
    std::vector<Core::Format> formats = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_G8_B8R8_2PLANE_444_UNORM};
    // Relies on the Y'CbCr formats having consecutive values. The two-plane 4:4:4 format lies
    // outside that range and is added by hand above, next to an ordinary RGBA format.
    for (Core::Format f = VK_FORMAT_G8B8G8R8_422_UNORM; f <= VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM; ++f) {
        formats.push_back(f);
    }
    for (Core::Format format : formats) {
        // Goes up to plane 3, one more than the formats have, to show that an index past the last
        // plane changes nothing.
        for (uint32_t plane = 0; plane < 4; ++plane) {
            SCOPED_TRACE(testing::Message() << "format " << format << " plane " << plane);
            bool width = false;
            bool height = false;
            for (const Halved& h : halved) {
                if (h.format == format && h.plane == plane) {
                    width = true;
                    height = h.height;
                }
            }
            for (const uint32_t size : {99u, 1u}) {
                GpuTsharp t{};
                GpuTsharpSetWidth(&t, size);
                GpuTsharpSetHeight(&t, size);
                Core::ResourcesConstraint::ConvertTsharpsWidthHeightForMultiPlane(format, t,
                                                                                 static_cast<unsigned char>(plane));
                // 99 / 2 rounds down to 49. A size of 1 stays 1, because a plane of size 0 has no
                // texels and could not be stored as size minus one.
                const uint32_t half = size == 1 ? 1 : size / 2;
                EXPECT_EQ(GpuTsharpGetWidth(&t), width ? half : size);
                EXPECT_EQ(GpuTsharpGetHeight(&t), height ? half : size);
            }
        }
    }

    // Crop rectangles of GLES crop views: across for 4:2:2 view formats,
    // across and down for 4:2:0 ones, on planes after the first only.
    const uint32_t across[] = {200, 201, 204, 205, 210, 211, 214, 215};
    const uint32_t both[] = {202, 203, 212, 213};
    // Runs through all values from 0 to 255, so codes missing from both lists are checked to leave
    // the rectangle alone. Codes in the second list are halved in both directions and therefore
    // count for s and t.
    for (uint32_t code = 0; code < 256; ++code) {
        const bool s = std::find(std::begin(across), std::end(across), code) != std::end(across) ||
                       std::find(std::begin(both), std::end(both), code) != std::end(both);
        const bool t = std::find(std::begin(both), std::end(both), code) != std::end(both);
        struct Call {
            GpuTsharpViewType viewType;
            unsigned char plane, planes;
            bool applies;
        };
        // The change needs a crop view, a plane after the first and more than one plane. The last
        // three rows break one of these conditions each and must leave the rectangle as it was.
        const Call calls[] = {
            {GPU_TSHARP_VIEW_TYPE_2D_CROP, 1, 2, true},
            {GPU_TSHARP_VIEW_TYPE_2D_CROP, 2, 3, true},
            {GPU_TSHARP_VIEW_TYPE_2D_CROP, 0, 2, false},
            {GPU_TSHARP_VIEW_TYPE_2D_CROP, 1, 1, false},
            {GPU_TSHARP_VIEW_TYPE_2D, 1, 2, false},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(testing::Message() << "view format " << code << " plane " << int(call.plane) << " of "
                                            << int(call.planes) << " view type " << call.viewType);
            GpuTsharp tsharp{};
            GpuTsharpSetViewType(&tsharp, call.viewType);
            GpuTsharpSetViewFormat(&tsharp, Gpu::ViewFormat{code});
            GpuTsharpExt ext{};
            GpuTsharpExtSetCropRectSorigin(&ext, 5);
            GpuTsharpExtSetCropRectTorigin(&ext, 7);
            GpuTsharpExtSetCropRectSsize(&ext, 21);
            GpuTsharpExtSetCropRectTsize(&ext, 13);
            Core::ResourcesConstraint::ConvertTsharpsCropRectForMultiPlane(tsharp, ext, call.plane, call.planes);
            const bool halveS = call.applies && s;
            const bool halveT = call.applies && t;
            // Origins round down and sizes round up, so the smaller rectangle still covers the
            // last odd texel. Across, origin 5 gives 2 and size 21 gives 11; down, 7 gives 3 and
            // 13 gives 7.
            EXPECT_EQ(GpuTsharpExtGetCropRectSorigin(&ext), halveS ? 2u : 5u);
            EXPECT_EQ(GpuTsharpExtGetCropRectSsize(&ext), halveS ? 11u : 21u);
            EXPECT_EQ(GpuTsharpExtGetCropRectTorigin(&ext), halveT ? 3u : 7u);
            EXPECT_EQ(GpuTsharpExtGetCropRectTsize(&ext), halveT ? 7u : 13u);
        }
    }
}

TEST(TextureDescriptorTest, ChromaSitingFollowsTheConversion)
{
    struct Case {
        const char* name;
        Core::Format format;
        uint32_t filter, x, y;
        uint32_t siting;
    };
    // With linear filtering the two offsets select the value. Nearest gives 4, the same as both
    // midpoint, although its offsets differ. 4:2:2 has full vertical resolution, so it behaves as
    // if y were midpoint: its cosited row gives 2 like \"y midpoint\", and its x midpoint row
    // gives 4.
    const Case cases[] = {
        {"linear, both midpoint", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FILTER_LINEAR, 1, 1, 4},
        {"linear, both cosited", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FILTER_LINEAR, 0, 0, 0},
        {"linear, y midpoint", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FILTER_LINEAR, 0, 1, 2},
        {"linear, x midpoint", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FILTER_LINEAR, 1, 0, 5},
        {"nearest, any offsets", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FILTER_NEAREST, 0, 1, 4},
        {"4:2:2 cosited-even", VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, VK_FILTER_LINEAR, 0, 0, 2},
        {"4:2:2 x midpoint", VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, VK_FILTER_LINEAR, 1, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, {VK_IMAGE_TYPE_2D, c.format, 64, 64});
        Core::SamplerYcbcrConversionCreateInfo convInfo = {};
        convInfo.format = c.format;
        convInfo.chromaFilter = c.filter;
        convInfo.xChromaOffset = c.x;
        convInfo.yChromaOffset = c.y;
        Core::SamplerYcbcrConversion conversion;
        conversion.Init(convInfo);
        // The Vulkan handle is the address of the conversion object. The view returns this same
        // pointer later, so the object has to live at least as long as the view.
        const VkSamplerYcbcrConversionInfo chained{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                   reinterpret_cast<VkSamplerYcbcrConversion>(&conversion)};
        ImageViewCreateInfo info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, c.format, VK_IMAGE_ASPECT_COLOR_BIT);
        info.extensions[Core::IMAGE_VIEW_SLOT_YCBCR_CONVERSION] = &chained;
        ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.InitInternal(info, nullptr), EC_SUCCESS);
        EXPECT_EQ(GpuTsharpGetChromaSittingOption(Slot(view, 0)), c.siting);
        EXPECT_EQ(view.GetSamplerYcbcrConversion(), &conversion);
    }
}

TEST(TextureDescriptorTest, YcbcrMatricesOfTheExtraRecord)
{
    struct Case {
        const char* name;
        Core::Format format;
        uint32_t model, range;
        // Three rows of four: factors for Cr, Y and Cb, then a constant. The constant removes the
        // chroma midpoint. For 10-bit BT.601 at full range it is -1.402 x 512 / 1023 = -0.70169 in
        // the first row. Narrow range also subtracts the black level of Y.
        float rows[12];
    };
    const Case cases[] = {
        {"8-bit BT.709 narrow", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709, 1,
         {1.793f, 1.1641f, 0, -0.9731f, -0.5327f, 1.1641f, -0.2133f, 0.3015f, 0, 1.1641f, 2.1133f, -1.1338f}},
        {"10-bit BT.601 full", VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16,
         VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601, 0,
         {1.402f, 1, 0, -0.70169f, -0.71414f, 1, -0.34414f, 0.52965f, 0, 1, 1.772f, -0.88687f}},
        {"RGB identity", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_SAMPLER_YCBCR_MODEL_CONVERSION_RGB_IDENTITY, 1,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
        {"invalid range reads identity", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
         VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_2020, 5, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, {VK_IMAGE_TYPE_2D, c.format, 64, 64});
        Core::SamplerYcbcrConversionCreateInfo convInfo = {};
        convInfo.format = c.format;
        convInfo.ycbcrModel = c.model;
        convInfo.ycbcrRange = c.range;
        Core::SamplerYcbcrConversion conversion;
        conversion.Init(convInfo);
        const VkSamplerYcbcrConversionInfo chained{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                   reinterpret_cast<VkSamplerYcbcrConversion>(&conversion)};
        ImageViewCreateInfo info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, c.format, VK_IMAGE_ASPECT_COLOR_BIT);
        info.extensions[Core::IMAGE_VIEW_SLOT_YCBCR_CONVERSION] = &chained;
        ImageView view(Core::ApiMode::VULKAN);
        testing::internal::CaptureStderr();
        ASSERT_EQ(view.InitInternal(info, nullptr), EC_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        const Core::TextureExtraInfo* extra = view.GetAddressByPlaneIndex(0)->extra;
        ASSERT_NE(extra, nullptr);
        float matrix[12];
        // The matrix lies in the record's words as raw float bits. memcpy reads it without a
        // pointer cast between unrelated types.
        std::memcpy(matrix, &extra->words[Core::EXTRA_YCBCR_MATRIX_WORD], sizeof(matrix));
        for (int i = 0; i < 12; ++i) {
            // The 8-bit rows are stored to four decimals, exactly; the 10-bit
            // ones follow the rule.
            EXPECT_NEAR(matrix[i], c.rows[i], 1e-5) << i;
        }
        // A range past the two valid values does not make the view fail. It is logged, and the
        // record gets the identity matrix, so InitInternal above still has to return success.
        if (c.range > 1) {
            EXPECT_NE(log.find("Not a valid ycbcr_conversion_mode."), std::string::npos) << log;
        }
    }
}

// The bit-depth class of every Y'CbCr format and of the packed RGB formats
// with classes of their own: 4-bit 0, 5-bit 1, 5/6-bit 2, 8-bit 3, 10-bit 4;
// the 12- and 16-bit formats warn and read the 8-bit matrices.  The
// two-plane 4:4:4 formats take the 8-bit class at every depth, unwarned.
TEST(TextureDescriptorTest, YcbcrBitClassOfEveryFormat)
{
    struct Run {
        // Both ends of a run are included, and the loop relies on the format values in between
        // being consecutive. The packed 10-bit formats need several runs, because only their UNORM
        // form has the 10-bit class.
        uint32_t first, last, bitClass;
        bool warns;
    };
    const Run runs[] = {
        {VK_FORMAT_R4G4_UNORM_PACK8, VK_FORMAT_B4G4R4A4_UNORM_PACK16, 0, false},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_B5G6R5_UNORM_PACK16, 2, false},
        {VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, false},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 3, false},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32, 4, false},
        {VK_FORMAT_A2R10G10B10_SNORM_PACK32, VK_FORMAT_A2R10G10B10_SINT_PACK32, 3, false},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
        {VK_FORMAT_A2B10G10R10_SNORM_PACK32, VK_FORMAT_A2B10G10R10_SINT_PACK32, 3, false},
        {1000156000, 1000156006, 3, false},
        {1000156007, 1000156016, 4, false},
        {1000156017, 1000156033, 3, true},
        {1000330000, 1000330003, 3, false},
    };
    for (const Run& run : runs) {
        for (uint32_t format = run.first; format <= run.last; ++format) {
            SCOPED_TRACE(format);
            testing::internal::CaptureStderr();
            const uint32_t bitClass = Core::TextureDescriptor::GetYcbcrBitClass(static_cast<Core::Format>(format));
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(bitClass, run.bitClass);
            // Compares the presence of the warning in both directions, so a format that should be
            // silent fails the test when it warns.
            EXPECT_EQ(log.find("Not support for bit depth 12 or 16 now.") != std::string::npos, run.warns) << log;
        }
    }
}

TEST(TextureDescriptorTest, AstcDecodeModes)
{
    struct Case {
        const char* name;
        Core::Format format;
        // Separate from the decode format, so a row can test an empty slot as opposed to a
        // structure with some format in it.
        bool chained;
        VkFormat decode;
        uint32_t mode;
    };
    const Case cases[] = {
        {"none chained", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, false, VK_FORMAT_UNDEFINED, 0},
        {"unorm8", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, true, VK_FORMAT_R8G8B8A8_UNORM, 1},
        {"shared exponent", VK_FORMAT_ASTC_4x4_UNORM_BLOCK, true, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 2},
        {"sRGB ignores the chained mode", VK_FORMAT_ASTC_4x4_SRGB_BLOCK, true, VK_FORMAT_R8G8B8A8_UNORM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, {VK_IMAGE_TYPE_2D, c.format, 64, 64});
        const VkImageViewASTCDecodeModeEXT decode{VK_STRUCTURE_TYPE_IMAGE_VIEW_ASTC_DECODE_MODE_EXT, nullptr, c.decode};
        ImageViewCreateInfo info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, c.format, VK_IMAGE_ASPECT_COLOR_BIT);
        info.extensions[Core::IMAGE_VIEW_SLOT_ASTC_DECODE_MODE] = c.chained ? &decode : nullptr;
        ImageView view(Core::ApiMode::VULKAN);
        // An sRGB format keeps mode 0 even with a structure in the slot, so the view's format is
        // weighed before the chained mode.
        ASSERT_EQ(view.Init(info, nullptr), EC_SUCCESS);
        EXPECT_EQ(GpuTsharpGetAstcDecodeMode(Slot(view, 0)), c.mode);
    }
}

// ---- views ---------------------------------------------------------------------

// What the other API flavours change: 1D views are 1D textures only in
// flavour 2; flavour 1 builds crop views, takes its own chroma siting and
// swapped chroma, reads three 32-bit components one at a time, and builds
// only the storage form when asked for it.
TEST(TextureDescriptorTest, FlavoursOneAndTwo)
{
    Core::Image line;
    MakeImage(line, {VK_IMAGE_TYPE_1D, VK_FORMAT_R8G8B8A8_UNORM, 64, 1, 1, 1, 4});
    for (Core::ApiMode mode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES, Core::ApiMode::COMPUTE}) {
        SCOPED_TRACE(static_cast<uint32_t>(mode));
        ImageView view(mode);
        ASSERT_EQ(view.InitInternal(ViewOf(line, VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM,
                                           VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 4),
                                    nullptr),
                  EC_SUCCESS);
        // COMPUTE is the flavour that keeps 1D views as 1D textures. The other two turn them into
        // 2D textures, as the 1D array row of ViewShapes also shows.
        EXPECT_EQ(GpuTsharpGetViewType(Slot(view, 0)),
                  mode == Core::ApiMode::COMPUTE ? GPU_TSHARP_VIEW_TYPE_1D : GPU_TSHARP_VIEW_TYPE_2D);
        EXPECT_EQ(GpuTsharpGetRoundMode(Slot(view, 0)), mode == Core::ApiMode::GLES ? 0u : 1u);
    }

    Core::Image image;
    MakeImage(image, {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT});
    ImageViewCreateInfo info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
    // The crop fields are origin and then size, in the order x, y, width, height. The same info is
    // used for the GLES view and then for the Vulkan view, so any difference between them comes
    // from the flavour.
    info.cropEnable = 1;
    info.cropRect[0] = 4;
    info.cropRect[1] = 6;
    info.cropRect[2] = 20;
    info.cropRect[3] = 10;
    info.chromaSiting = 5;
    info.yuvConversionSwap = 1;
    ImageView crop(Core::ApiMode::GLES);
    ASSERT_EQ(crop.InitInternal(info, nullptr), EC_SUCCESS);
    EXPECT_TRUE(crop.Is2DImageCropViewType());
    const GpuTsharp* t = Slot(crop, 0);
    // The crop rectangle lies in the 32 bytes right after the texture descriptor in the slot.
    // Those bytes count only in the expanded form, which is why GetExpandedForm is checked as
    // well.
    const auto* ext = reinterpret_cast<const GpuTsharpExt*>(crop.GetAddressByPlaneIndex(0)->descriptor + 32);
    EXPECT_EQ(GpuTsharpGetViewType(t), GPU_TSHARP_VIEW_TYPE_2D_CROP);
    EXPECT_EQ(GpuTsharpGetExpandedForm(t), 1u);
    EXPECT_EQ(GpuTsharpExtGetCropRectSorigin(ext), 4u);
    EXPECT_EQ(GpuTsharpExtGetCropRectTorigin(ext), 6u);
    EXPECT_EQ(GpuTsharpExtGetCropRectSsize(ext), 20u);
    EXPECT_EQ(GpuTsharpExtGetCropRectTsize(ext), 10u);
    EXPECT_EQ(GpuTsharpGetChromaSittingOption(t), 5u);
    // With the swap, the codes of the first and third channels change places, while green stays
    // where it is.
    const uint32_t swapped[4] = {2, 1, 0, 5};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(Swizzle(t, c), swapped[c]) << c;
    }
    // The Vulkan flavour reads none of those fields.
    ImageView vulkan(Core::ApiMode::VULKAN);
    // The crop rectangle, siting and swap in this info are ignored: the view is a plain 2D one,
    // not expanded, with siting 0 and the default swizzle.
    ASSERT_EQ(vulkan.InitInternal(info, nullptr), EC_SUCCESS);
    EXPECT_FALSE(vulkan.Is2DImageCropViewType());
    EXPECT_EQ(GpuTsharpGetViewType(Slot(vulkan, 0)), GPU_TSHARP_VIEW_TYPE_2D);
    EXPECT_EQ(GpuTsharpGetExpandedForm(Slot(vulkan, 0)), 0u);
    EXPECT_EQ(GpuTsharpGetChromaSittingOption(Slot(vulkan, 0)), 0u);
    EXPECT_EQ(GpuTsharpGetDefaultCompSwiz(Slot(vulkan, 0)), 1u);

    // Flavour 1 asked for the storage form builds only that.
    info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
    // In this flavour the switch replaces the texture descriptor instead of adding to it. The slot
    // must stay all zero, and no extra record is allocated.
    info.needImageDescriptor = 1;
    ImageView storage(Core::ApiMode::GLES);
    ASSERT_EQ(storage.InitInternal(info, nullptr), EC_SUCCESS);
    EXPECT_EQ(GpuUsharpGetWidthC(storage.GetImageDescAddress()), 64u);
    const Core::DescriptorInfo& slot = *storage.GetAddressByPlaneIndex(0);
    EXPECT_EQ(slot.extra, nullptr);
    for (uint8_t byte : slot.descriptor) {
        ASSERT_EQ(byte, 0) << "no texture descriptor";
    }

    // Three 32-bit components are read one at a time in flavour 1 only.
    for (Core::ApiMode mode : {Core::ApiMode::VULKAN, Core::ApiMode::GLES}) {
        SCOPED_TRACE(static_cast<uint32_t>(mode));
        Core::DescriptorInfo buffer = {};
        const Core::BufferViewInfo viewInfo{VK_FORMAT_R32G32B32_UINT, nullptr};
        // The buffer has 1200 bytes. Read as R32G32B32 that is 1200 / 12 = 100 texels; read one
        // component at a time it is 1200 / 4 = 300, so the shader has to scale its index by three.
        TextureDescriptor::BuildBufferView(0x1000, 1200, viewInfo, buffer, mode);
        const Core::Format read =
            mode == Core::ApiMode::GLES ? Core::Format{VK_FORMAT_R32_UINT} : Core::Format{VK_FORMAT_R32G32B32_UINT};
        EXPECT_EQ(GpuTsharpGetViewFormat(TextureDescriptor::Tsharp(buffer)),
                  uint32_t{Core::FormatQuery::GetViewFormat(read)});
        EXPECT_EQ(GpuTsharpGetWidth(TextureDescriptor::Tsharp(buffer)), mode == Core::ApiMode::GLES ? 300u : 100u);
    }
}

TEST(ImageViewTest, RemainingLevelsAndLayersResolveAgainstTheImage)
{
    Core::Image image;
    MakeImage(image, {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 5, 4});
    struct Case {
        uint32_t baseLevel, baseLayer;
        // With 5 levels and 4 layers, base 2 and base 1 leave 3 of each. A base past the count
        // would make the unsigned subtraction wrap to a huge number, so the bounds have to be
        // checked before subtracting.
        uint32_t result, levels, layers;
    };
    const Case cases[] = {
        {2, 1, EC_SUCCESS, 3, 3}, {4, 3, EC_SUCCESS, 1, 1},
        // At the count nothing is left to view; past it neither.
        {5, 0, EC_OUT_OF_DEVICE_MEMORY, 0, 0}, {6, 0, EC_OUT_OF_DEVICE_MEMORY, 0, 0},
        {0, 4, EC_OUT_OF_DEVICE_MEMORY, 0, 0}, {0, 9, EC_OUT_OF_DEVICE_MEMORY, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base level " << c.baseLevel << " base layer " << c.baseLayer);
        ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.Init(ViewOf(image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_ASPECT_COLOR_BIT, c.baseLevel, Core::ALL_REMAINING, c.baseLayer,
                                   Core::ALL_REMAINING),
                            nullptr),
                  c.result);
        // The descriptor is read only on success. A refused view has none to look at.
        if (c.result == EC_SUCCESS) {
            EXPECT_EQ(view.GetMipLevelCount(), c.levels);
            EXPECT_EQ(view.GetLayerCount(), c.layers);
            EXPECT_EQ(GpuTsharpGetLevelCount(Slot(view, 0)), c.levels);
        }
    }
}

TEST(ImageViewTest, AFormatOutsideTheListTakesTheFirstCompatibleEntry)
{
    // With extended usage an entry is accepted when it is view-compatible
    // with the requested format and serves the image's usage: the 64-bit
    // first entry never is for a 32-bit request, the second is.
    const VkFormat list[3] = {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT};
    const VkImageFormatListCreateInfo formatList{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr, 3, list};
    ImageShape shape{VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_IMAGE_USAGE_STORAGE_BIT};
    // Extended usage is what makes the image's usage part of the test for an entry. Here that is
    // storage, so an entry has to be compatible and also usable as a storage image.
    shape.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    shape.formatList = &formatList;
    Core::Image image;
    MakeImage(image, shape);

    struct Case {
        Core::Format requested;
        Core::Format resolved;
        bool logged;
    };
    // R32_UINT is in the list and is kept. B8G8R8A8 is not, and R8G8B8A8 is the first entry with
    // the same texel size, so it is taken and logged. R8 has 8 bits and matches no entry, so the
    // view falls back to the 64-bit first one.
    const Case cases[] = {
        {VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, false},
        {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, true},
        // No entry accepted: the first, silently.
        {VK_FORMAT_R8_UNORM, VK_FORMAT_R16G16B16A16_UNORM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ImageView view(Core::ApiMode::VULKAN);
        testing::internal::CaptureStderr();
        ASSERT_EQ(view.Init(ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, c.requested, VK_IMAGE_ASPECT_COLOR_BIT), nullptr),
                  EC_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(view.GetFormat(), c.resolved);
        // The text must match the log letter for letter. 37 is the value of
        // VK_FORMAT_R8G8B8A8_UNORM, so the check also covers which entry was chosen.
        EXPECT_EQ(log.find("use the compatiable format 37 repalce original format!") != std::string::npos, c.logged)
            << log;
    }
}

TEST(ImageViewTest, DescriptorsByUsage)
{
    struct Case {
        const char* name;
        uint32_t usage;
        bool texture;
        bool extra;
        bool storage;
    };
    // The texture descriptor is built for each of these usages. The extra record comes only with
    // sampled or input attachment usage, the storage descriptor only with storage usage, so
    // changes to one rule must not move the others.
    const Case cases[] = {
        {"sampled", VK_IMAGE_USAGE_SAMPLED_BIT, true, true, false},
        {"storage only", VK_IMAGE_USAGE_STORAGE_BIT, true, false, true},
        {"sampled and storage", VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, true, true, true},
        {"input attachment", VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT, true, true, false},
        {"colour attachment", VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, c.usage});
        ImageView view(Core::ApiMode::VULKAN);
        ASSERT_EQ(view.Init(ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT),
                            nullptr),
                  EC_SUCCESS);
        EXPECT_EQ(GpuTsharpGetWidth(Slot(view, 0)) == 64, c.texture);
        EXPECT_EQ(view.GetAddressByPlaneIndex(0)->extra != nullptr, c.extra);
        // The image starts at IMAGE_ADDRESS, so a storage descriptor that was built has this
        // address, and one that was not built differs from it.
        EXPECT_EQ(GpuUsharpGetAddress(view.GetImageDescAddress()) == IMAGE_ADDRESS, c.storage);
    }
    // A chained usage replaces the image's.
    Core::Image image;
    MakeImage(image, {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT});
    // The image allows sampling, but the view asks for storage alone. The missing extra record
    // shows that the narrower usage decides what is built.
    const VkImageViewUsageCreateInfo usage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, nullptr,
                                           VK_IMAGE_USAGE_STORAGE_BIT};
    ImageViewCreateInfo info = ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
    info.extensions[Core::IMAGE_VIEW_SLOT_USAGE] = &usage;
    ImageView view(Core::ApiMode::VULKAN);
    ASSERT_EQ(view.Init(info, nullptr), EC_SUCCESS);
    EXPECT_EQ(view.GetUsage(), uint32_t{VK_IMAGE_USAGE_STORAGE_BIT});
    EXPECT_EQ(view.GetAddressByPlaneIndex(0)->extra, nullptr);
}

TEST(ImageViewTest, NullViewsHoldTheNullDescriptors)
{
    ImageViewCreateInfo info = {};
    info.isNullView = 1;
    info.needImageDescriptor = 1;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    // Nothing else is read: the image pointer is never followed, and the
    // view type stays 0.
    info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    info.image = reinterpret_cast<Core::Image*>(uintptr_t{0x10});
    // The range is far outside any image, and the pointer above is not a valid one. The view
    // succeeds only if the null check comes before the range is resolved and the image is read.
    info.subresourceRange = {1, 7, 9, 9, 9};
    ImageView view(Core::ApiMode::VULKAN);
    ASSERT_EQ(view.Init(info, nullptr), EC_SUCCESS);
    EXPECT_TRUE(view.IsNullView());
    const GpuTsharp* t = Slot(view, 0);
    EXPECT_EQ(GpuTsharpGetNullTexture(t), 1u);
    EXPECT_EQ(GpuTsharpGetViewType(t), GPU_TSHARP_VIEW_TYPE_2D);
    // The format is still taken from the info, for both descriptors. The rest is fixed: a 1-texel
    // texture at address 0 with the null mark set.
    EXPECT_EQ(GpuTsharpGetViewFormat(t), uint32_t{VK_FORMAT_R8G8B8A8_UNORM});
    EXPECT_EQ(GpuTsharpGetViewImageLayout(t), 2u);
    EXPECT_EQ(GpuTsharpGetWidth(t), 1u);
    EXPECT_EQ(GpuTsharpGetDefaultCompSwiz(t), 1u);
    EXPECT_EQ(GpuTsharpGetSurfaceAddress(t), 0u);
    EXPECT_EQ(view.GetAddressByPlaneIndex(0)->extra, nullptr);
    const GpuUsharp* u = view.GetImageDescAddress();
    EXPECT_EQ(GpuUsharpGetWidthC(u), 1u);
    EXPECT_EQ(GpuUsharpGetViewImageLayout(u), 1u);
    EXPECT_EQ(GpuUsharpGetViewFormat(u), uint32_t{VK_FORMAT_R8G8B8A8_UNORM});
    EXPECT_EQ(GpuUsharpGetViewType(u), GPU_USHARP_VIEW_TYPE_1D);
    // The info asked for a 2D array, yet the view reports 0, because Init returns for a null view
    // before it stores the type.
    EXPECT_EQ(view.GetViewType(), 0u);
}

TEST(ImageViewTest, ExtraRecordsAreTheViewAllocatorsAndRebuildingFreesEachOnce)
{
    TestSupport::HostAllocator host;
    Core::Image image;
    MakeImage(image, {VK_IMAGE_TYPE_2D, VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64});
    {
        ImageView view(Core::ApiMode::VULKAN);
        Core::HostMemAllocator allocator = host.Allocator();
        ASSERT_EQ(view.Init(ViewOf(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT_S8_UINT,
                                   VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT),
                            &allocator),
                  EC_SUCCESS);
        // Two live blocks are the extra records of depth and stencil, one for each slot. The count
        // is still 2 after the rebuild, so the old records were freed when the new ones were made.
        EXPECT_EQ(host.Live(), 2);
        const uint32_t format = GpuTsharpGetViewFormat(Slot(view, 1));
        EXPECT_EQ(view.RebuildImageView(), EC_SUCCESS);
        EXPECT_EQ(host.Live(), 2);
        EXPECT_EQ(GpuTsharpGetViewFormat(Slot(view, 1)), format);
        // A rebuild whose second record cannot be had fails and leaves no
        // pointer behind for destruction to free again.
        host.FailOnly(2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(view.RebuildImageView(), EC_FAILURE);
        const std::string log = testing::internal::GetCapturedStderr();
        host.FailNone();
        EXPECT_NE(log.find("rebuild imageview object failed."), std::string::npos) << log;
        EXPECT_EQ(host.Live(), 1);
    }
    // The view was destroyed at the end of the block above and freed the one record left. No
    // unknown frees means that the failed slot held no stale pointer, which would have been freed
    // a second time.
    EXPECT_EQ(host.Live(), 0);
    EXPECT_EQ(host.UnknownFrees(), 0u);
}

TEST(ImageViewTest, StorageDescriptorsOfViews)
{
    struct Case {
        const char* name;
        ImageShape image;
        uint32_t viewType, aspect, baseLevel, layers;
        // The descriptor's depth counts layers, also for cube arrays, so 6 faces give 6. The
        // record stores sizes minus one and counts cubes: 6 faces are one cube, which gives 0 in
        // the third word. For a 1D array the layer count goes into the second word, 8 - 1 = 7.
        uint32_t widthC, heightC, depthC, lineStride;
        uint32_t extra[3];
    };
    const Case cases[] = {
        {"2D array of 6 at level 1", {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 256, 128, 1, 2, 6,
                                      VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
         VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 1, 6, 128, 64, 6, 0, {127, 63, 5}},
        {"cube array of the same", {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 256, 128, 1, 2, 6,
                                    VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
         VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 1, 6, 128, 64, 6, 0, {127, 63, 0}},
        {"1D array of 8", {VK_IMAGE_TYPE_1D, VK_FORMAT_R8G8B8A8_UNORM, 64, 1, 1, 1, 8, VK_IMAGE_USAGE_STORAGE_BIT},
         VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 0, 8, 64, 1, 8, 0, {63, 7, 0}},
        {"plane 1 of three-plane 4:2:0", {VK_IMAGE_TYPE_2D, VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 640, 480, 1, 1, 1,
                                          VK_IMAGE_USAGE_STORAGE_BIT},
         VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 1, 320, 240, 1, 0, {319, 239, 0}},
        {"linear 2D", {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 256, 16, 1, 1, 1, VK_IMAGE_USAGE_STORAGE_BIT, 0,
                       VK_IMAGE_TILING_LINEAR},
         VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 256, 16, 1, 256, {255, 15, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Image image;
        MakeImage(image, c.image);
        ImageView view(Core::ApiMode::VULKAN);
        // A view of a single plane needs a format that matches that plane. Plane 1 of the
        // three-plane format has one 8-bit component, so it is viewed as R8, and its size is 640 /
        // 2 by 480 / 2.
        const Core::Format format = c.aspect == VK_IMAGE_ASPECT_PLANE_1_BIT ? Core::Format{VK_FORMAT_R8_UNORM}
                                                                            : c.image.format;
        ASSERT_EQ(view.InitInternal(ViewOf(image, c.viewType, format, c.aspect, c.baseLevel, 1, 0, c.layers), nullptr),
                  EC_SUCCESS);
        const GpuUsharp* u = view.GetImageDescAddress();
        EXPECT_EQ(GpuUsharpGetWidthC(u), c.widthC);
        EXPECT_EQ(GpuUsharpGetHeightC(u), c.heightC);
        EXPECT_EQ(GpuUsharpGetDepthC(u), c.depthC);
        // Only the linear image has a stride other than 0, as tiled rows are not stored one after
        // another. The value 256 counts texels, because a row of 256 RGBA8 texels has 1024 bytes.
        EXPECT_EQ(GpuUsharpGetLineStride(u), c.lineStride);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(view.GetImageDescExtraAddress()->words[i], c.extra[i]) << i;
        }
        // The address already includes the viewed level and plane. The layer is 0 in the
        // comparison, since each of these views starts at layer 0.
        EXPECT_EQ(GpuUsharpGetAddress(u), image.GetAddress(format, c.aspect, c.baseLevel, 0, 0));
    }
}

}  // namespace viewtest
