// The shared op sizes and one-texel rules, byte for byte, and the
// little-endian units.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "umd/pixel/le_units.h"
#include "umd/pixel/texel_ops.h"

namespace {

using namespace Gpu::Pixel;

TEST(TexelOpsTest, SizesOfEveryOp)
{
    // Source texel, destination texel, slot, by op.
    const TexelOpSizes expected[] = {{4, 4, 4}, {4, 4, 4}, {3, 4, 4},    {4, 3, 4},    {4, 4, 4}, {1, 1, 1},
                                     {2, 2, 2}, {3, 3, 4}, {6, 6, 8},    {8, 8, 8},    {12, 12, 16}, {16, 16, 16}};
    for (uint32_t op = 0; op < TEXEL_OP_COUNT; ++op) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        EXPECT_EQ(SizesOf(op).src, expected[op].src);
        EXPECT_EQ(SizesOf(op).dst, expected[op].dst);
        EXPECT_EQ(SizesOf(op).slot, expected[op].slot);
    }
    for (uint32_t op : {12u, 13u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(SizesOf(op).src, 1) << op;
        EXPECT_EQ(SizesOf(op).dst, 1) << op;
        EXPECT_EQ(SizesOf(op).slot, 1) << op;
    }
}

template <uint32_t OP>
void Converted(const uint8_t (&in)[16], uint8_t (&out)[16])
{
    memset(out, 0xEE, sizeof(out));
    Convert<OP>(out, in);
}

TEST(TexelOpsTest, ConvertRules)
{
    const uint8_t in[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                            0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0xF1};
    uint8_t out[16];
    Converted<OP_SWAP_RB>(in, out);
    EXPECT_EQ(0, memcmp(out, "\x33\x22\x11\x44\xEE", 5));
    Converted<OP_RGBX_TO_RGBA>(in, out);
    EXPECT_EQ(0, memcmp(out, "\x11\x22\x33\xFF\xEE", 5));
    Converted<OP_RGB_TO_RGBA>(in, out);
    EXPECT_EQ(0, memcmp(out, "\x11\x22\x33\xFF\xEE", 5));
    // Ops 3 and 7 write three bytes; the slot's fourth keeps its value.
    Converted<OP_RGBX_TO_RGB>(in, out);
    EXPECT_EQ(0, memcmp(out, "\x11\x22\x33\xEE", 4));
    Converted<OP_COPY_24>(in, out);
    EXPECT_EQ(0, memcmp(out, "\x11\x22\x33\xEE", 4));
    Converted<OP_COPY_48>(in, out);
    EXPECT_EQ(0, memcmp(out, in, 6));
    EXPECT_EQ(out[6], 0xEE);
    Converted<OP_COPY_128>(in, out);
    EXPECT_EQ(0, memcmp(out, in, 16));
    // Swapping twice gives the texel back.
    uint8_t twice[16];
    Converted<OP_SWAP_RB>(in, out);
    memcpy(twice, out, sizeof(twice));
    Convert<OP_SWAP_RB>(twice, out);
    EXPECT_EQ(0, memcmp(twice, in, 4));
}

TEST(TexelOpsTest, PaddedRules)
{
    const uint8_t in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t out[16];
    memset(out, 0xEE, sizeof(out));
    ConvertPadded<OP_COPY_24>(out, in, 0x1FF);
    EXPECT_EQ(0, memcmp(out, "\x01\x02\x03\xFF\xEE", 5));
    memset(out, 0xEE, sizeof(out));
    ConvertPadded<OP_COPY_48>(out, in, 0x3C00);
    EXPECT_EQ(0, memcmp(out, "\x01\x02\x03\x04\x05\x06\x00\x3C\xEE", 9));
    memset(out, 0xEE, sizeof(out));
    ConvertPadded<OP_COPY_96>(out, in, 0x11223344);
    EXPECT_EQ(0, memcmp(out, in, 12));
    EXPECT_EQ(0, memcmp(out + 12, "\x44\x33\x22\x11", 4));
}

TEST(TexelOpsTest, LittleEndianUnits)
{
    const uint8_t bytes[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(LoadLe(bytes, 0), 0u);
    EXPECT_EQ(LoadLe(bytes, 1), 0x11u);
    EXPECT_EQ(LoadLe(bytes, 2), 0x2211u);
    EXPECT_EQ(LoadLe(bytes, 3), 0x332211u);
    EXPECT_EQ(LoadLe(bytes, 4), 0x44332211u);
    uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    StoreLe(out, 2, 0xAABBCCDD);
    EXPECT_EQ(0, memcmp(out, "\xDD\xCC\xEE\xEE\xEE", 5));
    StoreLe(out, 4, 0xAABBCCDD);
    EXPECT_EQ(0, memcmp(out, "\xDD\xCC\xBB\xAA\xEE", 5));
}

// The filler after a three-component texel in a four-component slot: the
// GPU's memory order (lowest byte first) whatever the host's, only the
// widths 8, 16 and 32, and never past the slot.
TEST(TexelOpsTest, PadAfterTexel)
{
    struct Case {
        uint64_t room;
        uint64_t texel;
        uint32_t bits;
        const char* expected;  // 8 bytes
    };
    const Case cases[] = {
        {4, 3, 8, "\xEE\xEE\xEE\x44\xEE\xEE\xEE\xEE"},
        {8, 6, 16, "\xEE\xEE\xEE\xEE\xEE\xEE\x44\x33"},
        {8, 4, 32, "\xEE\xEE\xEE\xEE\x44\x33\x22\x11"},
        // A width the walkers never pass writes nothing.
        {8, 3, 24, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {8, 3, 0, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        // A filler that would cross the slot's end writes nothing.
        {7, 6, 16, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {3, 4, 8, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room << " texel " << c.texel << " bits " << c.bits);
        uint8_t slot[8];
        memset(slot, 0xEE, sizeof(slot));
        StorePadAfterTexel(slot, c.room, c.texel, c.bits, 0x11223344);
        EXPECT_EQ(0, memcmp(slot, c.expected, sizeof(slot)));
    }
}

}  // namespace
