// The copy engine against a model of where texel (x, y) lives in each
// layout, on real memory: every texel of the region where the model puts
// it, and no other byte touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/tests/cobj_cpu_model.h"

namespace {

using CobjCpuModel::BlockIndex;
using CobjCpuModel::ImageOf;
using CobjCpuModel::ModelOffset;
using CobjCpuModel::TexelValue;

cobj_format Word(uint32_t id, uint32_t layout, std::initializer_list<uint32_t> selectors = {0, 1, 2, 3})
{
    return CobjCpuModel::WordOf(id, layout, selectors);
}

TEST(CobjCpuCopy, UploadAndReadBackOfTiledAndBlockImages)
{
    const struct {
        uint32_t w, h;
        uint64_t pitch;  // bytes between rows of blocks or tiles
        cobj_copy_region region;
        uint32_t at[2];
    } cases[] = {
        // Tile mode: 4 tiles per row of 64 x 64.
        {256, 256, 4ull * 16 * 1024, {0, 0, 0, 40, 40, 1}, {10, 7}},
        {256, 256, 4ull * 16 * 1024, {0, 0, 0, 100, 70, 1}, {3, 60}},
        // 48 wide: block mode, 4 blocks per row (a power of two).
        {48, 48, 4ull * 1024, {0, 0, 0, 40, 40, 1}, {5, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " region " << c.region.width << "x"
                                        << c.region.height << " at " << c.at[0] << "," << c.at[1]);
        const uint64_t rows = (c.h + (c.w < 64 ? 15 : 63)) / (c.w < 64 ? 16 : 64);
        std::vector<uint8_t> surface(rows * c.pitch, 0xEE);
        std::vector<uint32_t> client(c.region.width * c.region.height);
        for (uint32_t y = 0; y < c.region.height; ++y) {
            for (uint32_t x = 0; x < c.region.width; ++x) {
                client[y * c.region.width + x] = TexelValue(x, y);
            }
        }
        const int32_t unit_bits = c.w < 64 ? 16 * 16 * 32 : 64 * 64 * 32;
        const cobj_cpu_image tiled = ImageOf(surface.data(), Word(37, COBJ_LAYOUT_ADAPTIVE_64), unit_bits,
                                             static_cast<int32_t>(c.pitch * 8), c.w, c.h);
        const cobj_cpu_image linear = ImageOf(client.data(), Word(37, COBJ_LAYOUT_LINEAR), 32,
                                              static_cast<int32_t>(c.region.width * 32), c.region.width,
                                              c.region.height);
        const uint32_t at[3] = {c.at[0], c.at[1], 0};
        ASSERT_EQ(0, cobj_cpu_copy(&tiled, at, &linear, &c.region));
        std::vector<uint8_t> want(surface.size(), 0xEE);
        for (uint32_t y = 0; y < c.region.height; ++y) {
            for (uint32_t x = 0; x < c.region.width; ++x) {
                const uint32_t v = TexelValue(x, y);
                memcpy(&want[ModelOffset(c.w, c.h, c.pitch, c.at[0] + x, c.at[1] + y)], &v, 4);
            }
        }
        ASSERT_EQ(want, surface);

        std::vector<uint32_t> back(client.size(), 0);
        const cobj_cpu_image out = ImageOf(back.data(), Word(37, COBJ_LAYOUT_LINEAR), 32,
                                           static_cast<int32_t>(c.region.width * 32), c.region.width,
                                           c.region.height);
        const cobj_copy_region from{c.at[0], c.at[1], 0, c.region.width, c.region.height, 1};
        const uint32_t zero[3] = {0, 0, 0};
        ASSERT_EQ(0, cobj_cpu_copy(&out, zero, &tiled, &from));
        EXPECT_EQ(client, back);
    }
}

// Where byte 0 of texel (x, y) of a block-side image lies: 16 x 16 blocks
// of k-byte slots in rows `pitch` bytes apart (8-bit planes keep their
// 32 x 16 blocks as two 16 x 16 halves, which is the same thing), or, in
// tile mode, 64 x 64 tiles of Morton-ordered blocks.
uint64_t SlotOffset(bool tiles, uint64_t pitch, uint32_t k, uint32_t x, uint32_t y)
{
    const uint64_t block = 256ull * k;
    const uint64_t texel = uint64_t{BlockIndex(x % 16, y % 16)} * k;
    if (!tiles) {
        return (y / 16) * pitch + (x / 16) * block + texel;
    }
    const uint32_t bx = (x % 64) / 16;
    const uint32_t by = (y % 64) / 16;
    const uint32_t morton = (bx & 1) + 2 * (by & 1) + 4 * (bx >> 1) + 8 * (by >> 1);
    return (y / 64) * pitch + (x / 64) * 16 * block + morton * block + texel;
}

struct IdAndSelectors {
    uint32_t id;
    uint32_t selectors[4];
};

uint32_t RoundPow2(uint32_t v)
{
    uint32_t p = 1;
    while (p < v) {
        p *= 2;
    }
    return p;
}

// Every texel size, uploaded from tightly packed client memory into each
// block-side layout at an origin inside a block, then read back.  Surface
// slots are powers of two: a 3-, 6- or 12-byte texel fills the rest of its
// slot with the format's one (0xFF, half 1.0, float 1.0).  Layout code 2
// runs the fast paths (tile and block mode), layout code 1 the walker copy.
TEST(CobjCpuCopy, EveryTexelSizeIntoAndOutOfEachBlockLayout)
{
    const struct {
        const char* name;
        IdAndSelectors format;
        uint32_t bytes;
        std::vector<uint8_t> pad;  // the slot's bytes past the texel
    } sizes[] = {
        {"R8", {9, {0, 4, 4, 5}}, 1, {}},
        {"RG8", {16, {0, 1, 4, 5}}, 2, {}},
        {"RGB8", {23, {0, 1, 2, 5}}, 3, {0xFF}},
        {"RGBA8", {37, {0, 1, 2, 3}}, 4, {}},
        {"RGB16F", {90, {0, 1, 2, 5}}, 6, {0x00, 0x3C}},
        {"RGBA16F", {97, {0, 1, 2, 3}}, 8, {}},
        {"RGB32F", {106, {0, 1, 2, 5}}, 12, {0x00, 0x00, 0x80, 0x3F}},
        {"RGBA32F", {109, {0, 1, 2, 3}}, 16, {}},
    };
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t w, h;
        cobj_copy_region region;  // source region in the client image
        uint32_t at[2];
    } layouts[] = {
        {"tile mode", COBJ_LAYOUT_ADAPTIVE_64, 128, 128, {0, 0, 0, 70, 37, 1}, {10, 7}},
        {"block mode", COBJ_LAYOUT_ADAPTIVE_64, 48, 40, {0, 0, 0, 37, 30, 1}, {5, 9}},
        {"16 x 16 tiles", COBJ_LAYOUT_TILED_16, 40, 40, {0, 0, 0, 29, 33, 1}, {3, 2}},
    };
    for (const auto& size : sizes) {
        for (const auto& layout : layouts) {
            SCOPED_TRACE(testing::Message() << size.name << ", " << layout.name);
            const uint32_t k = RoundPow2(size.bytes);
            const bool tiles = layout.layout == COBJ_LAYOUT_ADAPTIVE_64 && layout.w >= 64 && layout.h >= 64;
            const uint32_t edge = tiles ? 64 : 16;
            // Units across as the tiled addressing counts them: whole tiles,
            // or a power-of-two count of 16 x 16 blocks.
            const uint32_t across = tiles ? (layout.w + 63) / 64 : RoundPow2((layout.w + 15) / 16);
            const uint32_t down = tiles ? (layout.h + 63) / 64 : RoundPow2((layout.h + 15) / 16);
            const uint64_t unit_bytes = uint64_t{edge} * edge * k;
            const uint64_t pitch = across * unit_bytes;
            std::vector<uint8_t> surface(pitch * down, 0xEE);
            // 8-bit planes come in 32 x 16 blocks: the layout unit is two
            // 16 x 16 halves.
            const uint64_t unit_bits = (k == 1 && !tiles ? 2 : 1) * unit_bytes * 8;
            const cobj_format surface_word =
                cobj_format_make(size.format.id, size.format.selectors, 16, layout.layout);
            const cobj_format client_word = cobj_format_make(size.format.id, size.format.selectors, 16, 0);
            const cobj_cpu_image block_side = ImageOf(surface.data(), surface_word, static_cast<int32_t>(unit_bits),
                                                      static_cast<int32_t>(pitch * 8), layout.w, layout.h);
            const uint32_t cw = layout.region.width;
            const uint32_t ch = layout.region.height;
            std::vector<uint8_t> client(uint64_t{cw} * ch * size.bytes);
            for (size_t i = 0; i < client.size(); ++i) {
                client[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
            }
            const cobj_cpu_image linear = ImageOf(client.data(), client_word, static_cast<int32_t>(size.bytes * 8),
                                                  static_cast<int32_t>(cw * size.bytes * 8), cw, ch);
            const uint32_t at[3] = {layout.at[0], layout.at[1], 0};
            ASSERT_EQ(0, cobj_cpu_copy(&block_side, at, &linear, &layout.region));
            std::vector<uint8_t> want(surface.size(), 0xEE);
            for (uint32_t y = 0; y < ch; ++y) {
                for (uint32_t x = 0; x < cw; ++x) {
                    const uint64_t slot = SlotOffset(tiles, pitch, k, layout.at[0] + x, layout.at[1] + y);
                    memcpy(&want[slot], &client[(uint64_t{y} * cw + x) * size.bytes], size.bytes);
                    std::copy(size.pad.begin(), size.pad.end(),
                              want.begin() + static_cast<ptrdiff_t>(slot + size.bytes));
                }
            }
            ASSERT_TRUE(want == surface)
                << "first difference at byte "
                << std::mismatch(want.begin(), want.end(), surface.begin()).first - want.begin();

            std::vector<uint8_t> back(client.size(), 0xEE);
            const cobj_cpu_image out = ImageOf(back.data(), client_word, static_cast<int32_t>(size.bytes * 8),
                                               static_cast<int32_t>(cw * size.bytes * 8), cw, ch);
            const cobj_copy_region from{layout.at[0], layout.at[1], 0, cw, ch, 1};
            const uint32_t zero[3] = {0, 0, 0};
            ASSERT_EQ(0, cobj_cpu_copy(&out, zero, &block_side, &from));
            EXPECT_TRUE(client == back);
        }
    }
}

// The converting ops between 8-bit RGB(A/X) and BGR(A/X) shapes, uploaded
// into and read out of each block-side layout, checked per texel against
// the model: bytes in the order the destination stores them, alpha 0xFF
// where the source has none.
TEST(CobjCpuCopy, ConvertingOpsIntoAndOutOfEachBlockLayout)
{
    const IdAndSelectors rgba8{37, {0, 1, 2, 3}};
    const IdAndSelectors rgbx8{37, {0, 1, 2, 5}};
    const IdAndSelectors bgra8{44, {2, 1, 0, 3}};
    const IdAndSelectors bgrx8{37, {2, 1, 0, 5}};
    const IdAndSelectors rgb8{23, {0, 1, 2, 5}};
    // Destination bytes from the source texel's bytes: an index, -1 for an
    // alpha of one, or -2 for the spare byte of an X destination, which no
    // channel reads (a fast path copies the texel whole, the per-channel
    // conversion writes 0) and is not compared.
    const struct {
        const char* name;
        bool to_block;
        IdAndSelectors source;
        uint32_t source_bytes;
        IdAndSelectors destination;
        std::vector<int> take;
    } cases[] = {
        {"op 0 up", true, rgba8, 4, bgra8, {2, 1, 0, 3}},
        {"op 1 up", true, rgbx8, 4, rgba8, {0, 1, 2, -1}},
        {"op 2 up", true, rgb8, 3, rgba8, {0, 1, 2, -1}},
        {"op 4 up", true, rgba8, 4, rgbx8, {0, 1, 2, -2}},
        {"op 0 down", false, bgra8, 4, rgba8, {2, 1, 0, 3}},
        {"op 0 down, no alpha", false, bgrx8, 4, rgbx8, {2, 1, 0, -2}},
        {"op 1 down", false, rgbx8, 4, rgba8, {0, 1, 2, -1}},
        {"op 3 down", false, rgba8, 4, rgb8, {0, 1, 2}},
    };
    const struct {
        const char* name;
        uint32_t layout;
        uint32_t w, h;
        uint32_t block_at[2];
        uint32_t cw, ch;
    } layouts[] = {
        {"tile mode", COBJ_LAYOUT_ADAPTIVE_64, 128, 128, {10, 7}, 70, 37},
        {"block mode", COBJ_LAYOUT_ADAPTIVE_64, 48, 40, {5, 9}, 37, 30},
        {"16 x 16 tiles", COBJ_LAYOUT_TILED_16, 40, 40, {3, 2}, 29, 33},
    };
    for (const auto& c : cases) {
        for (const auto& layout : layouts) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << layout.name);
            const bool tiles = layout.layout == COBJ_LAYOUT_ADAPTIVE_64 && layout.w >= 64 && layout.h >= 64;
            const uint32_t edge = tiles ? 64 : 16;
            const uint32_t across = tiles ? (layout.w + 63) / 64 : RoundPow2((layout.w + 15) / 16);
            const uint32_t down = tiles ? (layout.h + 63) / 64 : RoundPow2((layout.h + 15) / 16);
            const uint64_t pitch = uint64_t{across} * edge * edge * 4;
            const IdAndSelectors& block_format = c.to_block ? c.destination : c.source;
            const IdAndSelectors& linear_format = c.to_block ? c.source : c.destination;
            const uint32_t linear_bytes = c.to_block ? c.source_bytes : static_cast<uint32_t>(c.take.size());
            std::vector<uint8_t> surface(pitch * down, 0xEE);
            std::vector<uint8_t> client(uint64_t{layout.cw} * layout.ch * linear_bytes, 0xEE);
            std::vector<uint8_t>& source = c.to_block ? client : surface;
            for (size_t i = 0; i < source.size(); ++i) {
                source[i] = static_cast<uint8_t>(i * 13 + i / 241 + 1);
            }
            const cobj_cpu_image block_side =
                ImageOf(surface.data(), cobj_format_make(block_format.id, block_format.selectors, 16, layout.layout),
                        static_cast<int32_t>(edge * edge * 32), static_cast<int32_t>(pitch * 8), layout.w, layout.h);
            const cobj_cpu_image linear =
                ImageOf(client.data(), cobj_format_make(linear_format.id, linear_format.selectors, 16, 0),
                        static_cast<int32_t>(linear_bytes * 8), static_cast<int32_t>(layout.cw * linear_bytes * 8),
                        layout.cw, layout.ch);
            const std::vector<uint8_t> before = c.to_block ? surface : client;
            const uint32_t zero[3] = {0, 0, 0};
            const uint32_t at[3] = {layout.block_at[0], layout.block_at[1], 0};
            if (c.to_block) {
                const cobj_copy_region region{0, 0, 0, layout.cw, layout.ch, 1};
                ASSERT_EQ(0, cobj_cpu_copy(&block_side, at, &linear, &region));
            } else {
                const cobj_copy_region region{at[0], at[1], 0, layout.cw, layout.ch, 1};
                ASSERT_EQ(0, cobj_cpu_copy(&linear, zero, &block_side, &region));
            }
            const std::vector<uint8_t>& got = c.to_block ? surface : client;
            std::vector<uint8_t> want = before;
            for (uint32_t y = 0; y < layout.ch; ++y) {
                for (uint32_t x = 0; x < layout.cw; ++x) {
                    const uint64_t slot = SlotOffset(tiles, pitch, 4, at[0] + x, at[1] + y);
                    const uint64_t texel = (uint64_t{y} * layout.cw + x) * linear_bytes;
                    const uint8_t* from = c.to_block ? &client[texel] : &surface[slot];
                    uint8_t* to = c.to_block ? &want[slot] : &want[texel];
                    for (size_t b = 0; b < c.take.size(); ++b) {
                        const int k = c.take[b];
                        to[b] = k == -2 ? got[static_cast<size_t>(to - want.data()) + b] : k == -1 ? 0xFF : from[k];
                    }
                }
            }
            ASSERT_TRUE(want == got) << "first difference at byte "
                                     << std::mismatch(want.begin(), want.end(), got.begin()).first - want.begin();
        }
    }
}

TEST(CobjCpuCopy, ConvertingOpsOnLinearImages)
{
    const uint8_t rgba[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t rgb[6] = {0x11, 0x22, 0x33, 0x55, 0x66, 0x77};
    const uint32_t zero[3] = {0, 0, 0};
    const cobj_copy_region two{0, 0, 0, 2, 1, 1};
    const cobj_format rgba8 = Word(37, 0);
    const cobj_format bgra8 = Word(44, 0, {2, 1, 0, 3});
    const cobj_format rgb8 = Word(23, 0, {0, 1, 2, 5});
    const struct {
        const char* name;
        cobj_format source;
        const uint8_t* bytes;
        int32_t source_step;
        cobj_format destination;
        uint32_t read_back;
        std::vector<uint8_t> want;
    } cases[] = {
        {"op 0", rgba8, rgba, 32, bgra8, 0, {0x33, 0x22, 0x11, 0x44, 0x77, 0x66, 0x55, 0x88}},
        {"op 2", rgb8, rgb, 24, rgba8, 0, {0x11, 0x22, 0x33, 0xFF, 0x55, 0x66, 0x77, 0xFF}},
        // Read-back of an R8G8B8 surface stored in four-byte texels.
        {"op 1", rgb8, rgba, 32, rgba8, 1, {0x11, 0x22, 0x33, 0xFF, 0x55, 0x66, 0x77, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[8];
        memset(out, 0xEE, sizeof(out));
        const cobj_cpu_image s = ImageOf(const_cast<uint8_t*>(c.bytes), c.source, c.source_step, 2 * c.source_step,
                                         2, 1);
        cobj_cpu_image d = ImageOf(out, c.destination, 32, 64, 2, 1);
        d.read_back = c.read_back;
        ASSERT_EQ(0, cobj_cpu_copy(&d, zero, &s, &two));
        EXPECT_EQ(c.want, std::vector<uint8_t>(out, out + 8));
    }

    // Op 7: three-byte client texels into an R8G8B8 surface take four-byte
    // slots whose fourth byte is the format's alpha one.
    std::vector<uint8_t> block(256 * 4, 0xEE);
    const cobj_cpu_image surface = ImageOf(block.data(), Word(23, COBJ_LAYOUT_ADAPTIVE_64, {0, 1, 2, 5}),
                                           16 * 16 * 32, 16 * 16 * 32, 16, 16);
    const cobj_cpu_image client = ImageOf(const_cast<uint8_t*>(rgb), rgb8, 24, 48, 2, 1);
    ASSERT_EQ(0, cobj_cpu_copy(&surface, zero, &client, &two));
    const uint32_t slot0 = BlockIndex(0, 0) * 4;
    const uint32_t slot1 = BlockIndex(1, 0) * 4;
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF}), std::vector<uint8_t>(&block[slot0], &block[slot0 + 4]));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x66, 0x77, 0xFF}), std::vector<uint8_t>(&block[slot1], &block[slot1 + 4]));

    // Two client images of the same 24-bit format: the walker copy.
    uint8_t copy24[6];
    memset(copy24, 0xEE, sizeof(copy24));
    const cobj_cpu_image d24 = ImageOf(copy24, rgb8, 24, 48, 2, 1);
    ASSERT_EQ(0, cobj_cpu_copy(&d24, zero, &client, &two));
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 6), std::vector<uint8_t>(copy24, copy24 + 6));
}

TEST(CobjCpuCopy, RotationsBetweenLinearImages)
{
    constexpr uint32_t w = 19;
    constexpr uint32_t h = 21;
    std::vector<uint8_t> source(w * h);
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            source[r * w + c] = static_cast<uint8_t>(8 * r + c);
        }
    }
    const cobj_format r8 = Word(9, 0, {0, 4, 4, 5});
    const cobj_cpu_image s = ImageOf(source.data(), r8, 8, w * 8, w, h);
    const cobj_copy_region region{0, 0, 0, w, h, 1};
    const uint32_t zero[3] = {0, 0, 0};
    // 90 degrees: memory of h columns by w rows; view (X, Y) at row X,
    // column h - 1 - Y.
    {
        std::vector<uint8_t> m(w * h, 0xEE);
        const cobj_cpu_image d = ImageOf(m.data() + (h - 1), r8, h * 8, -8, w, h);
        ASSERT_EQ(0, cobj_cpu_copy(&d, zero, &s, &region));
        for (uint32_t r = 0; r < w; ++r) {
            for (uint32_t c = 0; c < h; ++c) {
                ASSERT_EQ(8 * (h - 1 - c) + r, m[r * h + c]) << r << "," << c;
            }
        }
    }
    // 180 degrees: each row mirrored.
    {
        std::vector<uint8_t> m(w * h, 0xEE);
        const cobj_cpu_image d = ImageOf(m.data() + (w - 1), r8, -8, w * 8, w, h);
        ASSERT_EQ(0, cobj_cpu_copy(&d, zero, &s, &region));
        for (uint32_t r = 0; r < h; ++r) {
            for (uint32_t c = 0; c < w; ++c) {
                ASSERT_EQ(8 * r + (w - 1 - c), m[r * w + c]) << r << "," << c;
            }
        }
    }
    // 270 degrees: view (X, Y) at row w - 1 - X, column Y.
    {
        std::vector<uint8_t> m(w * h, 0xEE);
        const cobj_cpu_image d = ImageOf(m.data() + (w - 1) * h, r8, -static_cast<int32_t>(h * 8), 8, w, h);
        ASSERT_EQ(0, cobj_cpu_copy(&d, zero, &s, &region));
        for (uint32_t r = 0; r < w; ++r) {
            for (uint32_t c = 0; c < h; ++c) {
                ASSERT_EQ(8 * c + (w - 1 - r), m[r * h + c]) << r << "," << c;
            }
        }
    }
}

TEST(CobjCpuCopy, EmptyOpaqueCompressedAndSrgbCases)
{
    std::vector<uint32_t> src(64, 0x11223344);
    std::vector<uint32_t> dst(64, 0xEEEEEEEE);
    const uint32_t zero[3] = {0, 0, 0};
    const cobj_cpu_image s = ImageOf(src.data(), Word(37, 0), 32, 8 * 32, 8, 8);
    const cobj_cpu_image d = ImageOf(dst.data(), Word(37, 0), 32, 8 * 32, 8, 8);
    const cobj_copy_region empties[] = {{0, 0, 0, 0, 4, 1}, {0, 0, 0, 4, 0, 1}};
    for (const auto& r : empties) {
        EXPECT_EQ(0, cobj_cpu_copy(&d, zero, &s, &r));
    }
    const cobj_cpu_image d24 = ImageOf(dst.data(), Word(23, 0, {0, 1, 2, 5}), 24, 8 * 24, 8, 8);
    EXPECT_EQ(0, cobj_cpu_copy(&d24, zero, &s, &empties[1]));
    EXPECT_EQ(std::vector<uint32_t>(64, 0xEEEEEEEE), dst);

    const cobj_copy_region four{0, 0, 0, 4, 4, 1};
    for (uint32_t id : {256u, 257u}) {
        const cobj_cpu_image opaque = ImageOf(dst.data(), Word(id, 0, {4, 4, 4, 5}), 32, 8 * 32, 8, 8);
        EXPECT_EQ(0, cobj_cpu_copy(&opaque, zero, &s, &four)) << id;
        EXPECT_EQ(std::vector<uint32_t>(64, 0xEEEEEEEE), dst) << id;
    }
    // BC1 (4 x 4 blocks): a region not made of whole blocks.
    const cobj_cpu_image bc1 = ImageOf(src.data(), Word(131, 0, {0, 1, 2, 5}), 64, 2 * 64, 8, 8);
    const cobj_cpu_image bc1_out = ImageOf(dst.data(), Word(131, 0, {0, 1, 2, 5}), 64, 2 * 64, 8, 8);
    const cobj_copy_region ragged{0, 0, 0, 6, 4, 1};
    EXPECT_EQ(7, cobj_cpu_copy(&bc1_out, zero, &bc1, &ragged));
    const uint32_t off_block[3] = {2, 0, 0};
    EXPECT_EQ(7, cobj_cpu_copy(&bc1_out, off_block, &bc1, &four));
    // Whole blocks copy unit by unit.
    EXPECT_EQ(0, cobj_cpu_copy(&bc1_out, zero, &bc1, &four));
    EXPECT_EQ(src[0], dst[0]);
    EXPECT_EQ(src[1], dst[1]);
    const cobj_cpu_image srgb = ImageOf(dst.data(), Word(43, 0), 32, 8 * 32, 8, 8);
    EXPECT_EQ(6, cobj_cpu_copy(&srgb, zero, &s, &four));
}

TEST(CobjCpuCopy, GeneralConversionRescalesChannels)
{
    // R5G6B5 with row 5's selectors into RGBA8.
    const cobj_format rgb565 = Word(4, 0, {2, 1, 0, 5});
    uint16_t texels[3] = {};
    const cobj_cpu_image s = ImageOf(texels, rgb565, 16, 48, 3, 1);
    const cobj_box all{0, 0, 0, 3, 1, 1};
    cobj_texel_access writer;
    ASSERT_EQ(0, cobj_texel_access_init(&writer, &s, &all));
    const uint32_t values[3][4] = {{31, 63, 16, 0}, {16, 32, 0, 0}, {0, 0, 31, 0}};
    for (const auto& v : values) {
        cobj_texel_write(&writer, v);
        cobj_tile_iterator_step(&writer.it);
    }
    uint8_t out[12];
    memset(out, 0xEE, sizeof(out));
    const cobj_cpu_image d = ImageOf(out, Word(37, 0), 32, 96, 3, 1);
    const uint32_t zero[3] = {0, 0, 0};
    const cobj_copy_region region{0, 0, 0, 3, 1, 1};
    ASSERT_EQ(0, cobj_cpu_copy(&d, zero, &s, &region));
    EXPECT_EQ((std::vector<uint8_t>{255, 255, 131, 255, 131, 129, 0, 255, 0, 0, 255, 255}),
              std::vector<uint8_t>(out, out + 12));

    // SNORM into UNORM has no plan: nothing is written.
    memset(out, 0xEE, sizeof(out));
    const cobj_cpu_image snorm = ImageOf(texels, Word(38, 0), 32, 96, 1, 1);
    const cobj_copy_region one{0, 0, 0, 1, 1, 1};
    EXPECT_EQ(3, cobj_cpu_copy(&d, zero, &snorm, &one));
    EXPECT_EQ(std::vector<uint8_t>(12, 0xEE), std::vector<uint8_t>(out, out + 12));
}

TEST(CobjCpuCopy, FloatRecodeClampsAndNarrows)
{
    EXPECT_EQ(0x3C00u, cobj_float_recode(0x3F800000, 32, 16, 0));
    EXPECT_EQ(0x3F800000u, cobj_float_recode(0x40000000, 32, 32, 1)) << "2.0 clamps to 1.0";
    EXPECT_EQ(0u, cobj_float_recode(0xBF800000, 32, 32, 1)) << "negative clamps to 0";
    EXPECT_EQ(0x7FC00000u, cobj_float_recode(0x7FC00000, 32, 32, 1)) << "NaN passes";
    EXPECT_EQ(0x3F000000u, cobj_float_recode(0x3800, 16, 32, 0));
    EXPECT_EQ(0x1234u, cobj_float_recode(0x1234, 16, 12, 0)) << "unknown destination keeps the input";
    EXPECT_EQ(0u, cobj_float_recode(0x40000000, 12, 32, 1)) << "unknown source gives 0";
}

// A float depth is clamped to [0, 1] whatever float width it comes from,
// not only when source and destination widths agree.
TEST(CobjCpuCopy, FloatDepthIsClampedFromAnyWidth)
{
    const uint16_t halves[4] = {0x4000, 0xBC00, 0x3400, 0x7E00};  // 2.0, -1.0, 0.25, NaN
    const cobj_cpu_image s = ImageOf(const_cast<uint16_t*>(halves), Word(76, 0, {0, 4, 4, 5}), 16, 64, 4, 1);
    uint32_t out[4] = {};
    const cobj_format depth = Word(100, 0, {0, 4, 4, 5}) | COBJ_FORMAT_PADDED_BIT;
    const cobj_cpu_image d = ImageOf(out, depth, 32, 128, 4, 1);
    const uint32_t zero[3] = {0, 0, 0};
    const cobj_copy_region region{0, 0, 0, 4, 1, 1};
    ASSERT_EQ(0, cobj_convert_general(&d, zero, &s, &region));
    EXPECT_EQ(0x3F800000u, out[0]) << "2.0 clamps to 1.0";
    EXPECT_EQ(0u, out[1]) << "-1.0 clamps to 0";
    EXPECT_EQ(0x3E800000u, out[2]) << "0.25 stays";
    EXPECT_EQ(0x7FC00000u, out[3]) << "a NaN passes";
    // Without the padded flag the value is only widened.
    const cobj_cpu_image plain = ImageOf(out, Word(100, 0, {0, 4, 4, 5}), 32, 128, 4, 1);
    ASSERT_EQ(0, cobj_convert_general(&plain, zero, &s, &region));
    EXPECT_EQ(0x40000000u, out[0]);
    EXPECT_EQ(0xBF800000u, out[1]);
}

// A bounds-checked copy the kernels or the walker are refused leaves the
// destination incomplete: the copy must not report success.
TEST(CobjCpuCopy, RefusedBoundedCopyIsReported)
{
    std::vector<uint32_t> memory(64, 0x01020304);
    const uint32_t one_right[3] = {1, 0, 0};
    const cobj_copy_region run{0, 0, 0, 16, 1, 1};
    // Overlapping source and destination of one row: the row kernel's
    // copy is refused.
    const cobj_cpu_image rgba = ImageOf(memory.data(), Word(37, 0), 32, 64 * 32, 64, 1);
    EXPECT_EQ(8, cobj_cpu_copy(&rgba, one_right, &rgba, &run));
    // Three-byte texels go through the walker copy; a destination one byte
    // past the source overlaps every texel.
    std::vector<uint8_t> bytes(64 * 3 + 1, 7);
    const cobj_cpu_image rgb = ImageOf(bytes.data(), Word(23, 0, {0, 1, 2, 5}), 24, 64 * 24, 64, 1);
    const cobj_cpu_image shifted = ImageOf(bytes.data() + 1, Word(23, 0, {0, 1, 2, 5}), 24, 64 * 24, 64, 1);
    const cobj_copy_region wide{0, 0, 0, 4, 1, 1};
    const uint32_t zero[3] = {0, 0, 0};
    EXPECT_EQ(8, cobj_cpu_copy(&shifted, zero, &rgb, &wide));
    // A channel whose selector names no component is no refused copy: the
    // general conversion's 8 is not passed on as one.
    std::vector<uint8_t> r8(16, 0);
    const cobj_cpu_image broken = ImageOf(r8.data(), Word(9, 0, {0, 1, 2, 3}), 8, 16 * 8, 16, 1);
    EXPECT_EQ(8, cobj_convert_general(&broken, zero, &rgba, &wide));
    EXPECT_EQ(3, cobj_cpu_copy(&broken, zero, &rgba, &wide));
}

TEST(CobjCopyPlan, PitchesSizesAndOffsets)
{
    const cobj_size extent{100, 40, 1};
    cobj_copy_plan plan;
    cobj_copy_plan_init_linear(&plan, Word(37, 0), &extent, 0, 0);
    int32_t pitch = 0;
    int64_t slice = 0;
    uint64_t size = 0;
    uint64_t offset = 99;
    cobj_copy_plan_build(&plan, &pitch, &slice, &size, &offset);
    EXPECT_EQ(512, pitch) << "400 bytes rounded to the 512-byte row alignment";
    EXPECT_EQ(0, slice);
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(20480u, size) << "39 rows of 512 and one of 400, to 4 KiB";

    // A bottom-up image: the origin lies after the rows above it.
    pitch = -1024;
    size = 0;
    cobj_copy_plan_build(&plan, &pitch, &slice, &size, &offset);
    EXPECT_EQ(-1024, pitch);
    EXPECT_EQ(40960u, offset);
    EXPECT_EQ(45056u, size);

    // 16 x 16 blocks: 8 x 4 blocks after power-of-two widening, 32 KiB.
    cobj_copy_plan_init_surface(&plan, Word(37, COBJ_LAYOUT_TILED_16), &extent, 0, 0);
    pitch = 0;
    size = 0;
    cobj_copy_plan_build(&plan, &pitch, nullptr, &size, &offset);
    EXPECT_EQ(8 * 1024, pitch);
    EXPECT_EQ(32768u, size);
    EXPECT_EQ(0u, offset);
}

}  // namespace
