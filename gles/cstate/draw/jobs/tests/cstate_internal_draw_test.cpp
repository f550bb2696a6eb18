/*
 * Checks the helpers behind internally generated draws: the index list for a quad, the
 * depth-stencil descriptor built from a few switches, and the packing of a constant colour into
 * four 16-bit words. The tests are independent of one another. Only the index list needs the
 * descriptor arenas; the other two helpers write into memory the caller passes in.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <array>

#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

class CstateInternalDraw : public cstate_test::DescArena {};

TEST_F(CstateInternalDraw, QuadIndexList)
{
    const uint16_t* list = cstate_alloc_internal_index_list(&alternate);
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(Inside(&alternate, list));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(list) % 4);
    // Little-endian 16-bit indices 0, 1, 2 and 1, 2, 3: two triangles that share the edge between
    // vertices 1 and 2.
    uint8_t expected[CSTATE_INTERNAL_INDEX_LIST_BYTES] = {0, 0, 1, 0, 2, 0, 1, 0, 2, 0, 3, 0};
    EXPECT_EQ(0, memcmp(expected, list, sizeof(expected)));
    // A missing list yields null, not a crash, so callers have to check the result.
    EXPECT_EQ(nullptr, cstate_alloc_internal_index_list(nullptr));
}

// The fixed stencil part: bytes 1-3 0x49 0x97 0xF4 whatever the switches.
TEST_F(CstateInternalDraw, DepthStencilDescriptor)
{
    struct Case {
        cstate_internal_ds_switches switches;
        uint8_t byte0;  // depth test and write, compare op 7
        uint8_t byte4;  // ZsOpMode in bits 4-5
        uint8_t byte5;  // ODepth, PrefetchAttr, NormalAttr, DepthDataSource, EzEndPipe
        uint8_t byte6;  // OStencil
    };
    // In byte 0, compare op 7 shifted left by 2 gives the constant 0x1C. Depth test and write add
    // the low two bits for 0x1F, and a stencil write adds 0x40 for 0x5C.
    const Case cases[] = {
        {{0, 0, 0, 2, 0}, 0x1C, 0x00, 0x14, 0x00},
        {{1, 0, 0, 2, 0}, 0x1F, 0x10, 0x14, 0x00},
        {{0, 1, 0, 2, 0}, 0x5C, 0x10, 0x34, 0x00},
        {{0, 1, 1, 2, 0}, 0x5C, 0x10, 0x14, 0x00},
        {{0, 0, 0, 1, 3}, 0x1F, 0x20, 0x1D, 0x01},
        {{0, 0, 0, 0, 0}, 0x1C, 0x00, 0x14, 0x01},
        {{0, 0, 0, 0, 3}, 0x1E, 0x00, 0x14, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << int{c.switches.depth_write} << " stencil "
                                        << int{c.switches.stencil_write} << " free "
                                        << int{c.switches.stencil_test_free} << " load "
                                        << int{c.switches.load_mode} << " kind " << c.switches.depth_stencil_kind);
        cstate_dsd dsd{};  // the draw block is zeroed when carved
        cstate_internal_dsd(&dsd, &c.switches);
        // The masks limit each comparison to the bits the table describes; the bits masked out are
        // not checked.
        EXPECT_EQ(c.byte0, dsd.bytes[0] & 0x5F);
        EXPECT_EQ(0x49, dsd.bytes[1]);
        EXPECT_EQ(0x97, dsd.bytes[2]);
        EXPECT_EQ(0xF4, dsd.bytes[3]);
        EXPECT_EQ(c.byte4, dsd.bytes[4] & 0x30);
        EXPECT_EQ(c.byte5, dsd.bytes[5] & 0x3F);
        EXPECT_EQ(c.byte6, dsd.bytes[6] & 0x01);
    }
    // What the GL state may have left is cleared.
    cstate_dsd dirty;
    // Starting from all ones shows that the function clears fields itself instead of relying on a
    // zeroed block.
    memset(&dirty, 0xFF, sizeof(dirty));
    const cstate_internal_ds_switches none{};
    cstate_internal_dsd(&dirty, &none);
    EXPECT_EQ(0u, gles_block_load(dirty, CSTATE_DSD_DEPTH_CLAMP_ENABLE));
    EXPECT_EQ(0u, gles_block_load(dirty, CSTATE_DSD_O_BYPASS_MODE_ENABLE));
    EXPECT_EQ(0u, gles_block_load(dirty, CSTATE_DSD_LOAD_DEPTH_ENABLE));
    EXPECT_EQ(0u, gles_block_load(dirty, CSTATE_DSD_FRAME_SHADER_ENABLE));
    EXPECT_EQ(0u, gles_block_load(dirty, CSTATE_DSD_PREFETCH_ATTR_ENABLE));
    // 0x49 out of 0xFF proves the fixed bytes are overwritten, not merged in.
    EXPECT_EQ(0x49, dirty.bytes[1]);
}

TEST_F(CstateInternalDraw, ConstantColourPacking)
{
    const float colour[4] = {1.0f, 0.5f, -0.25f, 2.0f};
    uint16_t out[4] = {};
    ASSERT_EQ(1, cstate_pack_color16(out, colour, 1));
    // Class 1 packs half floats: 1.0 becomes 0x3C00, and 2.0 is kept without clamping.
    EXPECT_EQ((std::array<uint16_t, 4>{0x3C00, 0x3800, 0xB400, 0x4000}), (std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}));
    ASSERT_EQ(1, cstate_pack_color16(out, colour, 6));
    // Class 6 clamps to 0..1 and scales by 65535: 0.5 gives 32767.5, rounded up to 0x8000, while
    // -0.25 becomes 0 and 2.0 becomes 0xFFFF.
    EXPECT_EQ((std::array<uint16_t, 4>{0xFFFF, 0x8000, 0, 0xFFFF}), (std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}));

    // Integer classes carry the value in the float's bits.
    float bits[4];
    // Signed values saturate to 16 bits: -40000 stops at -32768 (0x8000) and 40000 at 32767
    // (0x7FFF).
    const int32_t values[4] = {-40000, -5, 1234, 40000};
    memcpy(bits, values, sizeof(bits));
    ASSERT_EQ(1, cstate_pack_color16(out, bits, 4));
    EXPECT_EQ((std::array<uint16_t, 4>{0x8000, 0xFFFB, 1234, 0x7FFF}), (std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}));
    // 65535 and 65536 sit on either side of the unsigned limit; plain truncation would turn the
    // second into 0.
    const int32_t unsigned_values[4] = {0, 65535, 65536, 7};
    memcpy(bits, unsigned_values, sizeof(bits));
    ASSERT_EQ(1, cstate_pack_color16(out, bits, 5));
    EXPECT_EQ((std::array<uint16_t, 4>{0, 0xFFFF, 0xFFFF, 7}), (std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}));

    // Here 0 means refused and 1 means packed, the reverse of the status codes the job builders
    // return.
    EXPECT_EQ(0, cstate_pack_color16(out, colour, 2));
    EXPECT_EQ(0, cstate_pack_color16(out, colour, 7));
}

}  // namespace
