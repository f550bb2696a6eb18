// The whole-unit kernels of the fast-path table against the plain kernels
// of the partial slots, which are the reference: same bytes written, same
// bytes left alone, on random texels, pads and pitches of either sign.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_kernels_simd.h"

namespace {

constexpr uint32_t kMargin = 64;

// A buffer of random bytes with a margin on each side; `at` points into
// it far enough that a negative pitch stays inside.
struct Area {
    std::vector<uint8_t> bytes;
    int64_t origin;
    uint8_t* at() { return bytes.data() + origin; }
};

Area RandomArea(std::mt19937& rng, uint64_t span, int64_t pitch, uint32_t rows)
{
    Area a;
    const uint64_t reach = static_cast<uint64_t>(pitch < 0 ? -pitch : pitch) * rows;
    a.bytes.resize(span + reach + 2 * kMargin);
    for (auto& b : a.bytes) {
        b = static_cast<uint8_t>(rng());
    }
    a.origin = kMargin + (pitch < 0 ? static_cast<int64_t>(reach) : 0);
    return a;
}

const uint32_t kOps[] = {COBJ_FASTPATH_SWAP_RB,  COBJ_FASTPATH_RGBX_TO_RGBA, COBJ_FASTPATH_RGB_TO_RGBA,
                         COBJ_FASTPATH_RGBX_TO_RGB, COBJ_FASTPATH_COPY_32,   COBJ_FASTPATH_COPY_8,
                         COBJ_FASTPATH_COPY_16,  COBJ_FASTPATH_COPY_24,     COBJ_FASTPATH_COPY_48,
                         COBJ_FASTPATH_COPY_64,  COBJ_FASTPATH_COPY_96,     COBJ_FASTPATH_COPY_128};

TEST(CobjVectorKernels, BlocksEqualThePlainKernels)
{
    std::mt19937 rng(124);
    for (uint32_t op : kOps) {
        const uint32_t linear_texel = cobj_fastpath_src_clump(op);
        const uint32_t out_texel = cobj_fastpath_dst_clump(op);
        const uint32_t block_texel = cobj_fastpath_block_clump(op);
        for (int64_t extra : {0, 5, -1}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(testing::Message() << "op " << op << " extra " << extra << " round " << round);
                const uint32_t pad = static_cast<uint32_t>(rng());
                // Linear to block: the linear rows are read only.
                const int64_t in_row = 16 * linear_texel;
                const int64_t in_pitch = extra < 0 ? -in_row : in_row + extra;
                Area linear = RandomArea(rng, in_row, in_pitch, 16);
                const std::vector<uint8_t> linear_before = linear.bytes;
                Area block = RandomArea(rng, 256 * block_texel, 0, 0);
                Area block_ref = block;
                const auto& to = cobj_fastpath_kernels.to_block[op];
                EXPECT_EQ(0, to.full(block.at(), linear.at(), in_pitch, pad));
                EXPECT_EQ(0, to.partial(block_ref.at(), linear.at(), in_pitch, 0, 0, 16, 16, pad));
                EXPECT_EQ(block_ref.bytes, block.bytes);
                EXPECT_EQ(linear_before, linear.bytes);

                // Block to linear: only 16 texels of each row are written.
                const int64_t out_row = 16 * out_texel;
                const int64_t out_pitch = extra < 0 ? -out_row : out_row + extra;
                Area out = RandomArea(rng, out_row, out_pitch, 16);
                Area out_ref = out;
                const auto& from = cobj_fastpath_kernels.from_block[op];
                EXPECT_EQ(0, from.full(out.at(), block.at(), out_pitch));
                EXPECT_EQ(0, from.partial(out_ref.at(), block.at(), out_pitch, 0, 0, 16, 16));
                EXPECT_EQ(out_ref.bytes, out.bytes);
            }
        }
    }
}

TEST(CobjVectorKernels, RunsEqualThePlainKernels)
{
    std::mt19937 rng(7);
    // Counts that are not 16-multiples run the rest through the plain
    // kernel; 0 writes nothing.
    for (uint32_t op : kOps) {
        const uint32_t in_texel = cobj_fastpath_src_clump(op);
        const uint32_t slot = cobj_fastpath_block_clump(op);
        for (uint32_t count : {0u, 16u, 48u, 17u, 35u, 160u}) {
            SCOPED_TRACE(testing::Message() << "op " << op << " count " << count);
            const uint32_t pad = static_cast<uint32_t>(rng());
            Area source = RandomArea(rng, static_cast<uint64_t>(count) * in_texel, 0, 0);
            const std::vector<uint8_t> source_before = source.bytes;

            Area out = RandomArea(rng, static_cast<uint64_t>(count) * slot, 0, 0);
            Area out_ref = out;
            const auto& rows = cobj_fastpath_kernels.rows[op];
            EXPECT_EQ(0, rows.full(out.at(), source.at(), count, pad));
            EXPECT_EQ(0, rows.partial(out_ref.at(), source.at(), count, pad));
            EXPECT_EQ(out_ref.bytes, out.bytes);

            // Reversed: the run ends at the slot of source texel 0.
            Area back = RandomArea(rng, static_cast<uint64_t>(count) * slot, 0, 0);
            back.origin += static_cast<int64_t>(count == 0 ? 0 : count - 1) * slot;
            Area back_ref = back;
            const auto& reverse = cobj_fastpath_kernels.rotate180[op];
            EXPECT_EQ(0, reverse.full(back.at(), source.at(), count));
            EXPECT_EQ(0, reverse.partial(back_ref.at(), source.at(), count));
            EXPECT_EQ(back_ref.bytes, back.bytes);
            EXPECT_EQ(source_before, source.bytes);
        }
    }
}

TEST(CobjVectorKernels, SquaresEqualThePlainKernels)
{
    std::mt19937 rng(90);
    for (uint32_t op : kOps) {
        const uint32_t in_texel = cobj_fastpath_src_clump(op);
        const uint32_t slot = cobj_fastpath_block_clump(op);
        for (int64_t sign : {1, -1}) {
            for (int64_t extra : {0, 12}) {
                SCOPED_TRACE(testing::Message() << "op " << op << " sign " << sign << " extra " << extra);
                const int64_t s_pitch = sign * (8 * in_texel + extra);
                const int64_t d_pitch = sign * (8 * slot + extra);
                Area source = RandomArea(rng, 8 * in_texel, s_pitch, 8);
                for (int turn = 0; turn < 2; ++turn) {
                    // Both turns address the texel that takes source (0,0);
                    // keep 8 slots of room below it and 8 pitches each way.
                    const int64_t reach = d_pitch < 0 ? -d_pitch : d_pitch;
                    Area out = RandomArea(rng, 16 * slot, reach, 16);
                    out.origin += 8 * reach + 8 * slot;
                    Area out_ref = out;
                    const cobj_square_full full = turn == 0 ? cobj_fastpath_kernels.rotate90[op].full
                                                            : cobj_fastpath_kernels.rotate270[op].full;
                    const cobj_square_part partial = turn == 0 ? cobj_fastpath_kernels.rotate90[op].partial
                                                               : cobj_fastpath_kernels.rotate270[op].partial;
                    EXPECT_EQ(0, full(out.at(), d_pitch, source.at(), s_pitch));
                    EXPECT_EQ(0, partial(out_ref.at(), d_pitch, source.at(), s_pitch, 8, 8));
                    EXPECT_EQ(out_ref.bytes, out.bytes) << "turn " << turn;
                }
            }
        }
    }
}

TEST(CobjVectorKernels, DocumentedFootprints)
{
    // Texel (x, y) holds 16 y + x; these block bytes are fixed.
    uint8_t square[256];
    for (uint32_t i = 0; i < 256; ++i) {
        square[i] = static_cast<uint8_t>(i);
    }
    uint8_t block[256];
    cobj_fastpath_kernels.to_block[COBJ_FASTPATH_COPY_8].full(block, square, 16, 0);
    const struct {
        uint32_t at;
        uint8_t want;
    } bytes[] = {{0, 68},   {1, 69},    {2, 84},    {15, 119}, {16, 64},
                 {32, 0},   {128, 136}, {175, 255}, {255, 183}};
    for (const auto& b : bytes) {
        EXPECT_EQ(b.want, block[b.at]) << "byte " << b.at;
    }

    // 4-byte texel (c, r) holds 8 r + c: turned by 90 degrees, destination
    // row 0 reads 56, 48 .. 0 and row 7 reads 63, 55 .. 7; by 270 the row
    // at the destination address reads 0, 8 .. 56.
    uint32_t texels[64];
    for (uint32_t i = 0; i < 64; ++i) {
        texels[i] = i;
    }
    uint32_t turned[64];
    for (uint32_t op : {COBJ_FASTPATH_COPY_32, COBJ_FASTPATH_SWAP_RB}) {
        SCOPED_TRACE(op);
        memset(turned, 0, sizeof(turned));
        cobj_fastpath_kernels.rotate90[op].full(reinterpret_cast<uint8_t*>(turned + 7), 32,
                                                reinterpret_cast<const uint8_t*>(texels), 32);
        for (uint32_t k = 0; k < 8; ++k) {
            // The swap moves bytes 0 and 2; the values stay below 256.
            const uint32_t shift = op == COBJ_FASTPATH_SWAP_RB ? 16 : 0;
            EXPECT_EQ((56 - 8 * k) << shift, turned[k]) << k;
            EXPECT_EQ((63 - 8 * k) << shift, turned[56 + k]) << k;
        }
        memset(turned, 0, sizeof(turned));
        cobj_fastpath_kernels.rotate270[op].full(reinterpret_cast<uint8_t*>(turned + 56), 32,
                                                 reinterpret_cast<const uint8_t*>(texels), 32);
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t shift = op == COBJ_FASTPATH_SWAP_RB ? 16 : 0;
            EXPECT_EQ((8 * k) << shift, turned[56 + k]) << k;
            EXPECT_EQ((8 * k + 7) << shift, turned[k]) << k;
        }
    }
}

#if defined(COBJ_KERNELS_SIMD)
TEST(CobjVectorKernels, TableShuffledTurnsMatchTheKernels)
{
    // The reversing tables reproduce the 90-degree copy and swap kernels;
    // the order-keeping swap table gives the swap of a turn's columns top
    // to bottom, which reversed is the swap kernel again.
    std::mt19937 rng(16);
    std::vector<uint8_t> source(8 * 40);
    for (auto& b : source) {
        b = static_cast<uint8_t>(rng());
    }
    const struct {
        const uint8_t* table;
        uint32_t op;
    } cases[] = {{cobj_neon_shuffle_reverse, COBJ_FASTPATH_COPY_32},
                 {cobj_neon_shuffle_reverse_swap, COBJ_FASTPATH_SWAP_RB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        std::vector<uint8_t> want(8 * 48, 0xEE), got(8 * 48, 0xEE);
        cobj_fastpath_kernels.rotate90[c.op].partial(want.data() + 28, 48, source.data(), 40, 8, 8);
        EXPECT_EQ(0, cobj_neon_rotate90_8x8_shuffled(got.data() + 28, 48, source.data(), 40, c.table));
        EXPECT_EQ(want, got);
    }
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(cobj_neon_shuffle_reverse_swap[k], cobj_neon_shuffle_swap[cobj_neon_shuffle_reverse[k]]) << k;
    }
}
#endif

TEST(CobjVectorKernels, ByteMappings)
{
    // Op 1 sets byte 3 whatever the source holds; a swap twice gives the
    // source back; op 3 leaves byte 3 of each destination slot.
    std::mt19937 rng(3);
    std::vector<uint8_t> source(64), once(64), twice(64), rgb(64, 0xEE);
    for (auto& b : source) {
        b = static_cast<uint8_t>(rng());
    }
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_RGBX_TO_RGBA].full(once.data(), source.data(), 16, 0);
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_RGBX_TO_RGB].full(rgb.data(), source.data(), 16, 0);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(0xFF, once[4 * i + 3]);
        EXPECT_EQ(0xEE, rgb[4 * i + 3]);
        EXPECT_EQ(source[4 * i + 2], rgb[4 * i + 2]);
    }
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_SWAP_RB].full(once.data(), source.data(), 16, 0);
    cobj_fastpath_kernels.rows[COBJ_FASTPATH_SWAP_RB].full(twice.data(), once.data(), 16, 0);
    EXPECT_EQ(source, twice);
    EXPECT_EQ(source[0], once[2]);

    // The padded copies write the pad's low bytes, lowest first.
    const uint32_t pad = 0x44332211;
    std::vector<uint8_t> linear(16 * 16 * 12, 0x55), block(256 * 16);
    const struct {
        uint32_t op;
        uint32_t texel;
        uint32_t slot;
    } padded[] = {{COBJ_FASTPATH_COPY_24, 3, 4}, {COBJ_FASTPATH_COPY_48, 6, 8}, {COBJ_FASTPATH_COPY_96, 12, 16}};
    for (const auto& p : padded) {
        SCOPED_TRACE(p.op);
        cobj_fastpath_kernels.to_block[p.op].full(block.data(), linear.data(), 16 * p.texel, pad);
        for (uint32_t i = 0; i < 256; ++i) {
            for (uint32_t b = p.texel; b < p.slot; ++b) {
                ASSERT_EQ(static_cast<uint8_t>(pad >> (8 * (b - p.texel))), block[i * p.slot + b]) << i;
            }
            ASSERT_EQ(0x55, block[i * p.slot]);
        }
    }
}

}  // namespace
