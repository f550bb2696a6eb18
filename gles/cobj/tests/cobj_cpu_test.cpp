// Texel order, element addressing, texel access and the plain kernels,
// checked against an independent model of where texel (x, y) lives.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/tests/cobj_cpu_model.h"

namespace {

using CobjCpuModel::BlockIndex;
using CobjCpuModel::WordOf;

// Pins the table in two independent ways: literal values worked out by hand, and BlockIndex for
// the whole block. The literals guard against the model and the table sharing one mistake.
TEST(CobjBlockOrder, MatchesTheSubBlockWalk)
{
    // Texels (0..15, 0). Column 0 lies in sub-block (0, 0), third in the walk, so it starts at 2 *
    // 16 = 32; columns 4, 8 and 12 enter the fourth, fifth and sixth sub-blocks at 48, 64 and 80.
    const uint8_t row0[16] = {32, 33, 36, 37, 48, 49, 52, 53, 64, 65, 68, 69, 80, 81, 84, 85};
    const uint8_t row4[16] = {16, 17, 20, 21, 0, 1, 4, 5, 112, 113, 116, 117, 96, 97, 100, 101};
    for (uint32_t c = 0; c < 16; ++c) {
        EXPECT_EQ(row0[c], cobj_block_texel_order[c]) << c;
        EXPECT_EQ(row4[c], cobj_block_texel_order[64 + c]) << c;
    }
    EXPECT_EQ(32, cobj_block_texel_order[0]);
    EXPECT_EQ(33, cobj_block_texel_order[1]);
    EXPECT_EQ(34, cobj_block_texel_order[16]);
    // Texel (15, 15) lies in sub-block (3, 3), at position 10 of the walk, and is the last of its
    // Morton order: 10 * 16 + 15 = 175.
    EXPECT_EQ(175, cobj_block_texel_order[255]);
    // Together with the comparison against the model, 256 distinct values show that the order is a
    // permutation, so no two texels share a slot.
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(BlockIndex(i % 16, i / 16), cobj_block_texel_order[i]) << i;
        seen.insert(cobj_block_texel_order[i]);
    }
    EXPECT_EQ(256u, seen.size());
}

// Takes z_step ahead of the extent, while ImageOf wants it after; the integer arguments convert
// silently, so a call with them swapped would still compile.
cobj_cpu_image Image(uint8_t* base, cobj_format word, int32_t x_step_bits, int32_t y_step_bits, uint64_t z_step,
                     uint32_t w, uint32_t h, uint32_t d = 1)
{
    return CobjCpuModel::ImageOf(base, word, x_step_bits, y_step_bits, w, h, z_step, d);
}

// Where texel (x, y, z) of a tiled plane lives, per layout: 16 x 16 blocks
// in rows of a power-of-two count, or 64 x 64 tiles of Morton-ordered blocks.
uint64_t ModelOffset(uint32_t layout_unit, uint32_t w, uint32_t h, uint32_t e, uint32_t x, uint32_t y, uint32_t z)
{
    const uint64_t block = 256ull * e;
    if (layout_unit == 16) {
        // Counts are rounded up to whole blocks and then to a power of two: 100 x 40 texels need 7
        // x 3 blocks and get 8 x 4.
        uint32_t r = 1;
        while (r < (w + 15) / 16) {
            r <<= 1;
        }
        uint32_t rows = 1;
        while (rows < (h + 15) / 16) {
            rows <<= 1;
        }
        // Layers start on 4096-byte boundaries. 8 x 4 blocks of 1024 bytes make 32768, already a
        // multiple, while a single such block would still take 4096.
        const uint64_t layer = (r * rows * block + 4095) / 4096 * 4096;
        return z * layer + ((y / 16) * r + x / 16) * block + BlockIndex(x % 16, y % 16) * e;
    }
    // Tiles per row are rounded up to whole tiles but not to a power of two. This branch does not
    // use z, so it models single-layer images only.
    const uint32_t r = (w + 63) / 64;
    const uint32_t bx = (x % 64) / 16;
    const uint32_t by = (y % 64) / 16;
    // Interleaves the block's column and row bits within the tile. Texel (40, 20) is in block
    // column 2, row 1, which gives 0 + 2 + 4 + 0 = 6, so its block starts 6 * 1024 bytes into the
    // tile for 4-byte texels.
    const uint32_t morton = (bx & 1) + 2 * (by & 1) + 4 * (bx >> 1) + 8 * (by >> 1);
    return ((y / 64) * r + x / 64) * 16 * block + morton * block + BlockIndex(x % 16, y % 16) * e;
}

TEST(CobjTileIterator, TiledWalksVisitTheModelAddresses)
{
    // The boxes start off a block boundary and span several blocks, so the walk must cross block
    // edges midway. The 48 x 48 case uses the adaptive layout but unit 16, because an extent below
    // 64 falls back to 16 x 16 blocks.
    const struct {
        uint32_t layout;
        uint32_t w, h, d;
        uint32_t unit;
        cobj_box box;
    } cases[] = {
        {COBJ_LAYOUT_TILED_16, 100, 40, 2, 16, {3, 5, 0, 40, 30, 2}},
        {COBJ_LAYOUT_ADAPTIVE_64, 48, 48, 1, 16, {10, 7, 0, 30, 40, 1}},
        {COBJ_LAYOUT_ADAPTIVE_64, 256, 128, 1, 64, {10, 7, 0, 120, 100, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << " " << c.w << "x" << c.h);
        const cobj_format word = WordOf(37, c.layout);
        // No memory is set up at this address; the test only compares pointers and relies on the
        // iterator computing them without loading texels.
        uint8_t* base = reinterpret_cast<uint8_t*>(0x10000000);
        const int32_t tile_bits = c.unit == 64 ? 64 * 64 * 32 : 16 * 16 * 32;
        // The row and layer steps are passed as 0, yet the expected addresses move by rows and
        // layers, so for tiled images the iterator has to derive both from the extent and layout.
        const cobj_cpu_image image = Image(base, word, tile_bits, 0, 0, c.w, c.h, c.d);
        cobj_tile_iterator it;
        ASSERT_EQ(0, cobj_tile_iterator_init(&it, &image, &c.box));
        EXPECT_EQ(1, it.tiled);
        for (uint32_t z = 0; z < c.box.depth; ++z) {
            for (uint32_t y = c.box.y; y < c.box.y + c.box.height; ++y) {
                for (uint32_t x = c.box.x; x < c.box.x + c.box.width; ++x) {
                    // The address is checked before the advance, so the first comparison covers
                    // what init produced and the later ones cover cobj_tile_iterator_next. The
                    // loops fix the visiting order: x fastest, then y, then z.
                    ASSERT_EQ(base + ModelOffset(c.unit, c.w, c.h, 4, x, y, z), it.address)
                        << x << "," << y << "," << z;
                    cobj_tile_iterator_next(&it);
                }
            }
        }
        EXPECT_EQ(nullptr, it.address);
    }
    // A 100 x 40 layer of 4-byte texels in 16 x 16 tiles: 8 x 4 tiles, 32 KiB.
    const cobj_format word = WordOf(37, COBJ_LAYOUT_TILED_16);
    // With a null base the address is the bare offset. It cannot be mistaken for the null that
    // ends a walk, because the box starts in layer 1.
    const cobj_cpu_image image = Image(nullptr, word, 16 * 16 * 32, 0, 0, 100, 40, 2);
    const cobj_box box{0, 0, 1, 1, 1, 1};
    cobj_tile_iterator it;
    ASSERT_EQ(0, cobj_tile_iterator_init(&it, &image, &box));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(32768 + 32 * 4), it.address);
}

TEST(CobjTileIterator, LinearWalksRowsAndLayers)
{
    std::vector<uint8_t> memory(4 * 10 * 6 * 2);
    const cobj_format word = WordOf(37, COBJ_LAYOUT_LINEAR);
    // Steps of 32 and 320 bits are 4-byte texels and 40-byte rows; the layer step is given in
    // bytes, 6 * 40 = 240.
    const cobj_cpu_image image = Image(memory.data(), word, 32, 10 * 32, 240, 10, 6, 2);
    const cobj_box box{2, 1, 0, 3, 2, 2};
    cobj_tile_iterator it;
    ASSERT_EQ(0, cobj_tile_iterator_init(&it, &image, &box));
    std::vector<size_t> offsets;
    // A null address ends the walk, so this loop relies on the iterator reaching it. The 3 x 2 x 2
    // box yields 12 offsets, from 40 + 8 = 48 to 240 + 80 + 16 = 336.
    while (it.address != nullptr) {
        offsets.push_back(static_cast<size_t>(it.address - memory.data()));
        cobj_tile_iterator_step(&it);
    }
    std::vector<size_t> want;
    for (uint32_t z = 0; z < 2; ++z) {
        for (uint32_t y = 1; y < 3; ++y) {
            for (uint32_t x = 2; x < 5; ++x) {
                want.push_back(z * 240 + y * 40 + x * 4);
            }
        }
    }
    EXPECT_EQ(want, offsets);

    // Bit sizes the walker cannot address.
    const cobj_cpu_image rgba4 = Image(memory.data(), WordOf(1, COBJ_LAYOUT_LINEAR, {0, 1, 4, 5}), 8, 80, 0, 10, 6);
    // Id 1 packs two channels into one 8-bit element, and its steps of 8 and 80 bits are whole
    // bytes, so init accepts it with status 0.
    EXPECT_EQ(0, cobj_tile_iterator_init(&it, &rgba4, &box));
    const cobj_cpu_image tiled64 = Image(memory.data(), WordOf(37, COBJ_LAYOUT_TILED_64), 32, 80, 0, 10, 6);
    // The TILED_64 layout is refused with status 3, although the same id is walked in the three
    // other layouts above.
    EXPECT_EQ(3, cobj_tile_iterator_init(&it, &tiled64, &box));

    // A step that is not a whole number of bytes names only the first unit
    // of its axis.
    const struct {
        int32_t x_step, y_step;
        cobj_box box;
        int status;
    } steps[] = {
        {4, 80, {0, 1, 0, 1, 2, 1}, 0}, {4, 80, {1, 0, 0, 1, 1, 1}, 3}, {4, 80, {0, 0, 0, 2, 1, 1}, 3},
        {8, 12, {1, 0, 0, 3, 1, 1}, 0}, {8, 12, {0, 1, 0, 1, 1, 1}, 3}, {8, 12, {0, 0, 0, 1, 2, 1}, 3},
    };
    // With a 4-bit x step, column 1 would begin at bit 4, so a box that starts there or is two
    // columns wide gets status 3, while two rows of 80 bits are fine. The 12-bit y step mirrors
    // this: three columns of row 0 pass, but row 1 does not.
    for (const auto& c : steps) {
        SCOPED_TRACE(testing::Message() << c.x_step << " " << c.y_step << " at " << c.box.x << "," << c.box.y);
        const cobj_cpu_image odd = Image(memory.data(), WordOf(9, COBJ_LAYOUT_LINEAR, {0, 4, 4, 5}), c.x_step,
                                         c.y_step, 0, 10, 6);
        EXPECT_EQ(c.status, cobj_tile_iterator_init(&it, &odd, &c.box));
    }
}

TEST(CobjTexelAccess, ReadsAndWritesChannelsInPlace)
{
    // RGB5_A1 (id 6): one 16-bit unit; writing one channel of width 1
    // stores only bit 0 of its value.
    uint8_t texel[2] = {0, 0};
    const cobj_cpu_image image = Image(texel, WordOf(6, COBJ_LAYOUT_LINEAR, {3, 2, 1, 0}), 16, 16, 0, 1, 1);
    const cobj_box box{0, 0, 0, 1, 1, 1};
    cobj_texel_access access;
    ASSERT_EQ(0, cobj_texel_access_init(&access, &image, &box));
    // The zero between two non-zero channels would show bits spilling over from a neighbour. 0xFE
    // has bit 0 clear, so the one-bit channel must come back 0; clamping or a non-zero test would
    // give 1.
    uint32_t value[4] = {0x1F, 0x00, 0x15, 0xFE};
    cobj_texel_write(&access, value);
    uint32_t back[4];
    cobj_texel_read(&access, back);
    EXPECT_EQ(0x1Fu, back[0]);
    EXPECT_EQ(0x00u, back[1]);
    EXPECT_EQ(0x15u, back[2]);
    EXPECT_EQ(0u, back[3]) << "only bit 0 of 0xFE is stored";
    // The bit offsets come from the description that init filled in, so the raw check follows the
    // placement in use instead of assuming one.
    const uint32_t a = access.desc.channel[3].bit_offset;
    const uint16_t stored = static_cast<uint16_t>(texel[0] | texel[1] << 8);
    EXPECT_EQ(0u, (stored >> a) & 1u);
    EXPECT_EQ(0x1Fu, (stored >> access.desc.channel[0].bit_offset) & 0x1F);

    const struct {
        cobj_format word;
        int status;
    } refused[] = {
        {WordOf(123, COBJ_LAYOUT_LINEAR, {0, 1, 2, 5}), 3},  // shared exponent
        {WordOf(203, COBJ_LAYOUT_LINEAR), 3},                // YUV
        {WordOf(131, COBJ_LAYOUT_LINEAR, {0, 1, 2, 5}), 7},  // BC1
    };
    for (const auto& r : refused) {
        const cobj_cpu_image other = Image(texel, r.word, 16, 16, 0, 1, 1);
        EXPECT_EQ(r.status, cobj_texel_access_init(&access, &other, &box)) << cobj_format_id(r.word);
    }
    // Opaque formats read zeros and write nothing.
    const cobj_cpu_image opaque = Image(texel, WordOf(256, COBJ_LAYOUT_LINEAR, {4, 4, 4, 5}), 32, 32, 0, 1, 1);
    // Init succeeds and flags the access through null_format. The texel array has only 2 bytes
    // while id 256 is a 32-bit element, so the test stops at the flag.
    ASSERT_EQ(0, cobj_texel_access_init(&access, &opaque, &box));
    EXPECT_EQ(1, access.null_format);
}

TEST(CobjTexelConvert, OpsAndPads)
{
    const uint8_t src[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
    const struct {
        uint32_t op;
        std::vector<uint8_t> want;  // of an 0xEE-filled 16-byte destination
    } cases[] = {
        {COBJ_FASTPATH_SWAP_RB, {0x33, 0x22, 0x11, 0x44, 0xEE}},
        {COBJ_FASTPATH_RGBX_TO_RGBA, {0x11, 0x22, 0x33, 0xFF, 0xEE}},
        {COBJ_FASTPATH_RGB_TO_RGBA, {0x11, 0x22, 0x33, 0xFF, 0xEE}},
        {COBJ_FASTPATH_RGBX_TO_RGB, {0x11, 0x22, 0x33, 0xEE}},
        {COBJ_FASTPATH_COPY_24, {0x11, 0x22, 0x33, 0xEE}},
        {COBJ_FASTPATH_COPY_8, {0x11, 0xEE}},
        {COBJ_FASTPATH_COPY_48, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE}},
        {12, {0xEE}},
    };
    for (const auto& c : cases) {
        uint8_t dst[16];
        // The fill value makes stray writes visible: most expected lists end in 0xEE, one byte
        // past what the op may store. Op 12 expects the first byte untouched.
        memset(dst, 0xEE, sizeof(dst));
        cobj_texel_convert(dst, src, c.op);
        EXPECT_EQ(c.want, std::vector<uint8_t>(dst, dst + c.want.size())) << "op " << c.op;
    }
    const struct {
        uint32_t op;
        uint32_t pad;
        std::vector<uint8_t> want;
    } padded[] = {
        {COBJ_FASTPATH_COPY_24, 0x1FF, {0x11, 0x22, 0x33, 0xFF, 0xEE}},
        {COBJ_FASTPATH_COPY_48, 0x3C00, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x3C, 0xEE}},
        {COBJ_FASTPATH_COPY_96, 0x3F800000,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x80, 0x3F}},
        {COBJ_FASTPATH_COPY_32, 7, {0xEE}},
    };
    // The pad is cut to the channel width and stored low byte first: 0x1FF becomes the byte FF,
    // and 0x3C00 becomes 00 3C. COPY_32 has no padded form here and leaves the destination alone.
    for (const auto& c : padded) {
        uint8_t dst[16];
        memset(dst, 0xEE, sizeof(dst));
        cobj_texel_convert_padded(dst, src, c.op, c.pad);
        EXPECT_EQ(c.want, std::vector<uint8_t>(dst, dst + c.want.size())) << "op " << c.op;
    }
    EXPECT_EQ(0, cobj_texel_convert(nullptr, src, COBJ_FASTPATH_COPY_32));
}

TEST(CobjKernels, PartialPiecesTouchOnlyTheirSlots)
{
    // A linear-to-block piece at (10, 7), 6 x 9: exactly 54 slots change.
    std::vector<uint8_t> block(256 * 4, 0xEE);
    std::vector<uint8_t> linear(6 * 9 * 4);
    for (size_t i = 0; i < linear.size(); ++i) {
        linear[i] = static_cast<uint8_t>(i);
    }
    cobj_fastpath_kernels.to_block[COBJ_FASTPATH_COPY_32].partial(block.data(), linear.data(), 6 * 4, 10, 7, 6, 9,
                                                                  0);
    std::vector<uint8_t> want(256 * 4, 0xEE);
    for (uint32_t j = 0; j < 9; ++j) {
        for (uint32_t i = 0; i < 6; ++i) {
            // The first texel, (10, 7), is in sub-block (2, 1), at position 7 of the walk, with
            // local index 14: slot 7 * 16 + 14 = 126, byte 504.
            const uint32_t slot = BlockIndex(10 + i, 7 + j);
            memcpy(&want[slot * 4], &linear[(j * 6 + i) * 4], 4);
        }
    }
    EXPECT_EQ(want, block);

    // Rotations: width 0 writes nothing; an 8 x 8 square turned by 90
    // degrees puts source (i, j) at destination row i, column 7 - j.
    std::vector<uint8_t> square(64);
    for (uint32_t i = 0; i < 64; ++i) {
        square[i] = static_cast<uint8_t>(8 * (i / 8) + i % 8);
    }
    std::vector<uint8_t> turned(64, 0xEE);
    // The destination pointer names the last column of the first row, because source row 0 ends up
    // running down the right-hand edge.
    cobj_fastpath_kernels.rotate90[COBJ_FASTPATH_COPY_8].partial(turned.data() + 7, 8, square.data(), 8, 0, 8);
    EXPECT_EQ(std::vector<uint8_t>(64, 0xEE), turned);
    cobj_fastpath_kernels.rotate90[COBJ_FASTPATH_COPY_8].full(turned.data() + 7, 8, square.data(), 8);
    for (uint32_t r = 0; r < 8; ++r) {
        for (uint32_t c = 0; c < 8; ++c) {
            // Each source byte equals its own index, so the top-left corner must hold 56, the
            // start of the last source row, and the top-right corner 0.
            EXPECT_EQ(8 * (7 - c) + r, turned[r * 8 + c]) << r << "," << c;
        }
    }
    // Op 7 runs widen into 4-byte slots with the pad; op 3 leaves byte 3.
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    uint8_t slots[8];
    memset(slots, 0xEE, sizeof(slots));
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_COPY_24].partial(slots, rgb, 2, 0x1FF);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 0xFF, 4, 5, 6, 0xFF}), std::vector<uint8_t>(slots, slots + 8));
    memset(slots, 0xEE, sizeof(slots));
    const uint8_t rgbx[8] = {1, 2, 3, 9, 4, 5, 6, 9};
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_RGBX_TO_RGB].partial(slots, rgbx, 2, 0);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 0xEE, 4, 5, 6, 0xEE}), std::vector<uint8_t>(slots, slots + 8));
    // A zero-texel row copy writes nothing and succeeds.
    EXPECT_EQ(0, cobj_fastpath_kernels.rows[COBJ_FASTPATH_COPY_32].full(slots, rgbx, 0, 0));
    // An overlapping row copy is refused and reported.
    uint8_t overlap[64] = {};
    // Fifteen texels are 60 bytes, so source bytes 0..59 and destination bytes 4..63 stay inside
    // the array but share 56 bytes. The result is 1 where a successful copy gives 0.
    EXPECT_EQ(1, cobj_fastpath_kernels.rows[COBJ_FASTPATH_COPY_32].full(overlap + 4, overlap, 15, 0));
}

}  // namespace
