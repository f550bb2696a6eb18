// The shared kernel set against a per-texel reference written from the
// rules (not from the kernels): every op, every kernel, on random texels,
// ragged pieces and pitches of either sign, checking every byte of the
// destination, written or left alone; then the round trips and the worked
// examples of the hardware description.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "umd/pixel/texel_kernels.h"

namespace {

using namespace Gpu::Pixel;

// Checks the kernel set by computing the expected destination one texel at a time and comparing it
// with what a kernel leaves behind. Reference gives the bytes of a texel and SlotOf its place in a
// block, while RandomArea supplies buffers with spare bytes around the working range. The expected
// buffer is copied from the random destination before the kernel runs, so a byte the kernel should
// not touch must still match. The round trips, worked examples and shuffled turn do without the
// reference and compare kernels with their input, with fixed numbers or with one another.
// Generators have fixed seeds, so a failure repeats.
struct Sizes {
    uint32_t src;
    uint32_t dst;
    uint32_t slot;
};

// Source, destination and slot bytes by op, typed from the op table.
constexpr Sizes SIZES[TEXEL_OP_COUNT] = {{4, 4, 4}, {4, 4, 4}, {3, 4, 4},    {4, 3, 4},    {4, 4, 4},  {1, 1, 1},
                                         {2, 2, 2}, {3, 3, 4}, {6, 6, 8},    {8, 8, 8},    {12, 12, 16}, {16, 16, 16}};

bool Widened(uint32_t op)
{
    // Op 3 also has a 3-byte texel in a 4-byte slot but is not listed: its fourth slot byte keeps
    // its old value even in the padded kernels.
    return op == 7 || op == 8 || op == 10;
}

// One texel by the rules; `padded` widens ops 7, 8 and 10 with the pad.
void Reference(uint32_t op, uint8_t* d, const uint8_t* s, uint32_t pad, bool padded)
{
    switch (op) {
        case 0:
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
            return;
        case 1:
        // Reads three source bytes only, which lets op 2, whose source texel has no fourth byte,
        // share the rule with op 1.
        case 2:
            d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0xFF;
            return;
        default:
            break;
    }
    // The length is the destination size, so op 3 drops the fourth byte of its source texel.
    memcpy(d, s, SIZES[op].dst);
    if (padded && Widened(op)) {
        const uint32_t at = SIZES[op].dst;
        for (uint32_t b = at; b < SIZES[op].slot; ++b) {
            // The pad goes in lowest byte first, for as many bytes as the slot has left: one for
            // op 7, two for op 8, four for op 10. With pad 0x11223344, op 8 gets 0x44 at byte 6
            // and 0x33 at byte 7.
            d[b] = static_cast<uint8_t>(pad >> (8 * (b - at)));
        }
    }
}

// Slot of texel (x, y) of a block, typed from the block table's rule: the
// quads in the order of the quad table, texels of a quad interleaved.
uint32_t SlotOf(uint32_t x, uint32_t y)
{
    static const uint32_t quads[4][4] = {{2, 3, 4, 5}, {1, 0, 7, 6}, {14, 15, 8, 9}, {13, 12, 11, 10}};
    const uint32_t u = x % 4;
    const uint32_t v = y % 4;
    // A quad is 4x4 texels and takes 16 slots in a row; the low bits of u and v pick a texel in a
    // 2x2 group, the high bits pick the group. Texel (10, 7) is in quad 7 with u = 2 and v = 3, so
    // its slot is 112 + 0 + 2 + 4 + 8 = 126.
    return 16 * quads[y / 4][x / 4] + (u & 1) + 2 * (v & 1) + 4 * (u >> 1) + 8 * (v >> 1);
}

// A buffer of random bytes with room on both sides of `at`.
struct Area {
    std::vector<uint8_t> bytes;
    // An offset rather than a pointer, so that a copied Area, such as the expected buffer,
    // addresses its own bytes and not those of the one it was copied from.
    int64_t origin = 0;
    uint8_t* at() { return bytes.data() + origin; }
};

// Leaves 32 guard bytes below the `before` range and 32 above the `after` range. Tests compare the
// whole vector, so a write that strays into the guards shows up as a mismatch.
Area RandomArea(std::mt19937& rng, int64_t before, int64_t after)
{
    Area a;
    a.bytes.resize(static_cast<size_t>(before + after + 64));
    for (uint8_t& b : a.bytes) {
        b = static_cast<uint8_t>(rng());
    }
    a.origin = before + 32;
    return a;
}

// Bytes that `rows` rows cover whatever the pitch's sign, used to size the room on either side of
// an origin: a pitch of -69 over 16 rows needs 1104 bytes.
int64_t Reach(int64_t pitch, uint32_t rows)
{
    return (pitch < 0 ? -pitch : pitch) * rows;
}

// In the block test x0 + width and y0 + height must not pass 16, since the kernels index the block
// order from them. The turn test uses only the width and height.
struct Piece {
    uint32_t x0, y0, width, height;
};

TEST(TexelKernelsTest, BlockKernelsEqualTheReference)
{
    std::mt19937 rng(185);
    // The first piece takes the whole-block kernels, the others the piece kernels. The second
    // touches both far edges of the block (10 + 6 and 7 + 9 are 16), and the last has no rows, so
    // nothing may be written.
    const Piece pieces[] = {{0, 0, 16, 16}, {10, 7, 6, 9}, {0, 0, 1, 1}, {15, 15, 1, 1}, {3, 0, 13, 16}, {0, 5, 16, 0}};
    for (uint32_t op = 0; op < TEXEL_OP_COUNT; ++op) {
        const TexelKernels& k = TEXEL_KERNELS[op];
        const Sizes z = SIZES[op];
        // 0 packs the rows tightly, 7 leaves a gap that puts rows at odd addresses, and -1 only
        // marks the case of a negative pitch.
        for (int64_t extra : {0, 7, -1}) {
            for (const Piece& p : pieces) {
                SCOPED_TRACE(testing::Message() << "op " << op << " extra " << extra << " piece " << p.x0 << ","
                                                << p.y0 << " " << p.width << "x" << p.height);
                const bool whole = p.width == 16 && p.height == 16;
                const uint32_t pad = static_cast<uint32_t>(rng());
                const int64_t inRow = int64_t(p.width) * z.src;
                // A negative pitch still has to be longer than a row, or rows would overlap. For
                // op 2 and 16 texels a row is 48 bytes and the pitch -53, so row 15 starts 795
                // bytes below the origin, inside the room made for it.
                const int64_t inPitch = extra < 0 ? -inRow - 5 : inRow + extra;
                Area linear = RandomArea(rng, inPitch < 0 ? Reach(inPitch, 16) : 0, Reach(inPitch, 16) + inRow);
                const std::vector<uint8_t> linearBefore = linear.bytes;
                for (bool padded : {true, false}) {
                    Area block = RandomArea(rng, 0, 256 * z.slot);
                    // Copied before either side writes: slots outside the piece, and pad bytes in
                    // the unpadded case, are then expected to keep their random values.
                    Area want = block;
                    for (uint32_t j = 0; j < p.height; ++j) {
                        for (uint32_t i = 0; i < p.width; ++i) {
                            Reference(op, want.at() + SlotOf(p.x0 + i, p.y0 + j) * z.slot,
                                      linear.at() + j * inPitch + i * z.src, pad, padded);
                        }
                    }
                    if (whole) {
                        (padded ? k.toBlock : k.toBlockUnpadded)(block.at(), linear.at(), inPitch, pad);
                    } else {
                        (padded ? k.toBlockPiece : k.toBlockPieceUnpadded)(block.at(), linear.at(), inPitch, p.x0,
                                                                            p.y0, p.width, p.height, pad);
                    }
                    EXPECT_EQ(want.bytes, block.bytes) << (padded ? "padded" : "unpadded");
                    EXPECT_EQ(linearBefore, linear.bytes);
                }

                const int64_t outRow = int64_t(p.width) * z.dst;
                const int64_t outPitch = extra < 0 ? -outRow - 3 : outRow + extra;
                // The slots are random in full, pad bytes included, so a kernel that let the pad
                // through to the linear rows would fail.
                Area block = RandomArea(rng, 0, 256 * z.slot);
                Area out = RandomArea(rng, outPitch < 0 ? Reach(outPitch, 16) : 0, Reach(outPitch, 16) + outRow);
                Area want = out;
                for (uint32_t j = 0; j < p.height; ++j) {
                    for (uint32_t i = 0; i < p.width; ++i) {
                        // Reading out steps by slot in the block and by destination texel in the
                        // rows, and no pad is ever written there.
                        Reference(op, want.at() + j * outPitch + i * z.dst,
                                  block.at() + SlotOf(p.x0 + i, p.y0 + j) * z.slot, 0, false);
                    }
                }
                if (whole) {
                    k.fromBlock(out.at(), block.at(), outPitch);
                } else {
                    k.fromBlockPiece(out.at(), block.at(), outPitch, p.x0, p.y0, p.width, p.height);
                }
                EXPECT_EQ(want.bytes, out.bytes);
            }
        }
    }
}

TEST(TexelKernelsTest, RunsEqualTheReference)
{
    std::mt19937 rng(7);
    for (uint32_t op = 0; op < TEXEL_OP_COUNT; ++op) {
        const TexelKernels& k = TEXEL_KERNELS[op];
        const Sizes z = SIZES[op];
        // The counts lie around multiples of 16 because a run may be split into a vector part and
        // a texel-by-texel rest: 15 is all rest, 48 all vector, 17 is 16 + 1 and 100 is 96 + 4.
        for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 48u, 100u}) {
            SCOPED_TRACE(testing::Message() << "op " << op << " count " << count);
            const uint32_t pad = static_cast<uint32_t>(rng());
            Area source = RandomArea(rng, 0, int64_t(count) * z.src);
            const std::vector<uint8_t> sourceBefore = source.bytes;

            Area out = RandomArea(rng, 0, int64_t(count) * z.slot);
            Area want = out;
            for (uint32_t j = 0; j < count; ++j) {
                // Always padded, as the forward run has no unpadded form.
                Reference(op, want.at() + j * z.slot, source.at() + j * z.src, pad, true);
            }
            // Plain copies return the result of the bounded copy and the other ops return 0; a
            // count of 0 must also give 0.
            EXPECT_EQ(0, k.row(out.at(), source.at(), count, pad));
            EXPECT_EQ(want.bytes, out.bytes);

            // Reversed: slot j below the slot of texel 0, never padded.
            Area back = RandomArea(rng, int64_t(count) * z.slot, z.slot);
            Area backWant = back;
            for (uint32_t j = 0; j < count; ++j) {
                // Only the order of the slots is reversed; the bytes inside a slot keep their
                // order.
                Reference(op, backWant.at() - int64_t(j) * z.slot, source.at() + j * z.src, pad, false);
            }
            k.reverse(back.at(), source.at(), count);
            EXPECT_EQ(backWant.bytes, back.bytes);
            EXPECT_EQ(sourceBefore, source.bytes);
        }
    }
}

TEST(TexelKernelsTest, TurnsEqualTheReference)
{
    std::mt19937 rng(90);
    const Piece pieces[] = {{0, 0, 8, 8}, {0, 0, 3, 8}, {0, 0, 8, 5}, {0, 0, 1, 1}, {0, 0, 0, 4}};
    for (uint32_t op = 0; op < TEXEL_OP_COUNT; ++op) {
        const TexelKernels& k = TEXEL_KERNELS[op];
        const Sizes z = SIZES[op];
        // The sign applies to both pitches together, so source and destination rows run the same
        // way in memory.
        for (int64_t sign : {1, -1}) {
            for (int64_t extra : {0, 12}) {
                for (const Piece& p : pieces) {
                    SCOPED_TRACE(testing::Message() << "op " << op << " sign " << sign << " extra " << extra << " "
                                                    << p.width << "x" << p.height);
                    const bool whole = p.width == 8 && p.height == 8;
                    const int64_t sPitch = sign * (8 * z.src + extra);
                    // Turned texels are written a slot apart, so the destination pitch counts
                    // slots where the source pitch counts source texels.
                    const int64_t dPitch = sign * (8 * z.slot + extra);
                    Area source = RandomArea(rng, Reach(sPitch, 8), Reach(sPitch, 8) + 8 * z.src);
                    for (int degrees : {90, 270}) {
                        SCOPED_TRACE(degrees);
                        // Room for 8 rows either way of the texel that takes
                        // source (0, 0), and 8 slots either side of it.
                        Area out = RandomArea(rng, Reach(dPitch, 8) + 8 * z.slot, Reach(dPitch, 8) + 8 * z.slot);
                        Area want = out;
                        const int64_t turn = degrees == 90 ? 1 : -1;
                        for (uint32_t j = 0; j < p.height; ++j) {
                            for (uint32_t i = 0; i < p.width; ++i) {
                                // A source row becomes a destination column, and 270 degrees
                                // negates the 90 degree offset. With 4-byte slots and a
                                // destination pitch of 32, the texel at column 1, row 2 goes to 32
                                // - 8 = 24 bytes above the address, or 24 below it.
                                Reference(op, want.at() + turn * (int64_t(i) * dPitch - int64_t(j) * z.slot),
                                          source.at() + j * sPitch + i * z.src, 0, false);
                            }
                        }
                        if (whole) {
                            (degrees == 90 ? k.turn90 : k.turn270)(out.at(), dPitch, source.at(), sPitch);
                        } else {
                            (degrees == 90 ? k.turn90Piece : k.turn270Piece)(out.at(), dPitch, source.at(), sPitch,
                                                                             p.width, p.height);
                        }
                        EXPECT_EQ(want.bytes, out.bytes);
                    }
                }
            }
        }
    }
}

// The streamed form of the 4-byte block copy writes the bytes the rule
// gives, for pitches of either sign, and nothing around the block.
TEST(TexelKernelsTest, StreamedBlockCopyEqualsTheReference)
{
    std::mt19937 rng(32);
    for (int64_t extra : {0, 12, -1}) {
        SCOPED_TRACE(testing::Message() << "extra " << extra);
        const int64_t inRow = 16 * 4;
        const int64_t inPitch = extra < 0 ? -inRow - 4 : inRow + extra;
        Area linear = RandomArea(rng, inPitch < 0 ? Reach(inPitch, 16) : 0, Reach(inPitch, 16) + inRow);
        Area block = RandomArea(rng, 0, 256 * 4);
        // Streamed vector stores need a 16-byte aligned destination. The origin lies 32 bytes into
        // the buffer and so keeps the allocation's alignment; the assertion ends the test before a
        // misaligned store could fault.
        ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(block.at()) % 16);
        Area want = block;
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t i = 0; i < 16; ++i) {
                Reference(OP_COPY_32, want.at() + SlotOf(i, j) * 4, linear.at() + j * inPitch + i * 4, 0, true);
            }
        }
        TO_BLOCK_COPY_32_STREAMED(block.at(), linear.at(), inPitch, 0);
        // Streamed stores are weakly ordered, so the fence comes after the last of them and before
        // the block is used. Without the vector kernels it does nothing.
        StreamedStoresFence();
        EXPECT_EQ(want.bytes, block.bytes);
    }
}

// Into a block and back gives the texels back: whole for the plain copies
// and the swap, the texel bytes (the pad dropped) for the widened copies.
TEST(TexelKernelsTest, BlockRoundTrips)
{
    std::mt19937 rng(3);
    // Ops 1, 2 and 3 are left out because they lose data: the first two force the fourth byte to
    // 0xFF and the third drops it.
    for (uint32_t op : {0u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        const Sizes z = SIZES[op];
        std::vector<uint8_t> linear(256 * z.src);
        for (uint8_t& b : linear) {
            b = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> block(256 * z.slot), back(256 * z.dst, 0);
        TEXEL_KERNELS[op].toBlock(block.data(), linear.data(), 16 * z.src, 0x55667788);
        TEXEL_KERNELS[op].fromBlock(back.data(), block.data(), 16 * z.dst);
        EXPECT_EQ(linear, back);
    }
}

// The worked examples: a square of 1-byte texels holding 16 y + x laid
// into a block, and a square of 4-byte texels holding 8 r + c turned.
TEST(TexelKernelsTest, WorkedExamples)
{
    uint8_t square[256];
    for (uint32_t i = 0; i < 256; ++i) {
        square[i] = static_cast<uint8_t>(i);
    }
    uint8_t block[256];
    TEXEL_KERNELS[OP_COPY_8].toBlock(block, square, 16, 0);
    // Slot 0 holds 68 = 16 * 4 + 4, which is texel (4, 4), and slot 255 holds 183 = 16 * 11 + 7,
    // texel (7, 11).
    const uint32_t at[] = {0, 1, 2, 15, 16, 32, 128, 175, 255};
    const uint8_t value[] = {68, 69, 84, 119, 64, 0, 136, 255, 183};
    for (uint32_t n = 0; n < 9; ++n) {
        EXPECT_EQ(block[at[n]], value[n]) << "byte " << at[n];
    }

    uint32_t texels[64];
    for (uint32_t i = 0; i < 64; ++i) {
        texels[i] = i;
    }
    for (uint32_t op : {OP_COPY_32, OP_SWAP_RB}) {
        SCOPED_TRACE(op);
        // The values stay below 64 and fill only the lowest byte, which the swap moves to byte 2:
        // 56 becomes 56 << 16.
        const uint32_t shift = op == OP_SWAP_RB ? 16 : 0;
        uint32_t turned[64] = {};
        // 90 degrees: the destination address is the top right texel.
        TEXEL_KERNELS[op].turn90(reinterpret_cast<uint8_t*>(turned + 7), 32,
                                 reinterpret_cast<const uint8_t*>(texels), 32);
        for (uint32_t k = 0; k < 8; ++k) {
            // The top row is source column 0 read from the bottom up (56, 48, down to 0), and the
            // bottom row is column 7 (63, 55, down to 7).
            EXPECT_EQ(turned[k], (56 - 8 * k) << shift) << k;
            EXPECT_EQ(turned[56 + k], (63 - 8 * k) << shift) << k;
        }
        // 270 degrees: the destination address is the bottom left texel.
        memset(turned, 0, sizeof(turned));
        TEXEL_KERNELS[op].turn270(reinterpret_cast<uint8_t*>(turned + 56), 32,
                                  reinterpret_cast<const uint8_t*>(texels), 32);
        for (uint32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(turned[56 + k], (8 * k) << shift) << k;
            EXPECT_EQ(turned[k], (8 * k + 7) << shift) << k;
        }
    }
}

// The byte-table turn reproduces the copy's and the swap's turns.
TEST(TexelKernelsTest, ShuffledTurnMatchesTheTurns)
{
    std::mt19937 rng(16);
    std::vector<uint8_t> source(8 * 40);
    for (uint8_t& b : source) {
        b = static_cast<uint8_t>(rng());
    }
    const struct {
        const uint8_t* table;
        uint32_t op;
    } cases[] = {{SHUFFLE_REVERSE, OP_COPY_32}, {SHUFFLE_REVERSE_SWAP, OP_SWAP_RB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        std::vector<uint8_t> want(8 * 48, 0xEE), got(8 * 48, 0xEE);
        // Byte 28 is the eighth texel of the first row, the one that takes source (0, 0). The
        // piece kernel is used even for the full 8x8 square because it stays the plain per-texel
        // loop where turn90 may be a vector kernel.
        TEXEL_KERNELS[c.op].turn90Piece(want.data() + 28, 48, source.data(), 40, 8, 8);
        Turn90Shuffled(got.data() + 28, 48, source.data(), 40, c.table);
        EXPECT_EQ(want, got);
    }
    for (uint32_t k = 0; k < 16; ++k) {
        // The combined table must equal swapping within the texels first and then reversing their
        // order.
        EXPECT_EQ(SHUFFLE_REVERSE_SWAP[k], SHUFFLE_SWAP[SHUFFLE_REVERSE[k]]) << k;
    }
    EXPECT_EQ(KernelsOf(11), &TEXEL_KERNELS[11]);
    // 12 is the first op past the table; callers get null for it and must check before using a
    // kernel.
    EXPECT_EQ(KernelsOf(12), nullptr);
}

}  // namespace
