/*
 * Tests how a draw's coarse depth bits are decided, and two related steps: dropping depth work for
 * a framebuffer with colour alone, and settling sample shading. The fixture carves a descriptor
 * with its pipeline and dynamic blocks from an arena, a test adjusts fields in them, and the
 * function under test rewrites them in place. The draw record carries frame-wide flags from one
 * decision to the next, so the order of draws within a test matters.
 */
#include <gtest/gtest.h>

#include <GLES3/gl32.h>
#include <string.h>

#include <initializer_list>
#include <memory>

#include "gles/cobj/gles_format.h"
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/tests/cstate_desc_arena_fixture.h"

namespace {

// Descriptor pointer fields take the low 32 bits of an address. The full pointer comes back
// through cstate_desc_follow, which is given the referring block as well.
uint32_t Low(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// GoogleTest builds a new fixture for each test, so the frame flags in `record` start from zero
// and build up across the Decide calls of one test.
class CstateCoarseZ : public cstate_test::DescArena {
protected:
    void SetUp() override
    {
        DescArena::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be checked here before the arenas are used.
        ASSERT_FALSE(HasFatalFailure());
        state = std::make_unique<cstate_draw_state>();
        state->desc_arenas = &arenas;
        state->target_count = 1;
        const gles_format reference = gles_format_reference(gles_format_row_for_sized(GL_RGBA8));
        format_word = uint64_t{cobj_format_id(gles_format_to_pixel_format(&reference))} << 12;
        state->targets[0].format = &format_word;
        record.frame_value = CSTATE_CZ_NO_DIRECTION;
    }
    // A fresh draw's Dcd with its Pso and Dyd; `op` the depth compare op.
    cstate_dcd* Draw(uint32_t op, bool write, uint32_t colour_mask = 0xF)
    {
        // One carve of 928 bytes holds three blocks: the Dcd at 0, the Pso at 64 and the Dyd at 64
        // + 704 = 768.
        auto* bytes = static_cast<uint8_t*>(cstate_desc_carve(&primary, 64 + 704 + 160, 8));
        EXPECT_NE(nullptr, bytes);
        if (bytes == nullptr) {
            return nullptr;
        }
        memset(bytes, 0, 64 + 704 + 160);
        auto* dcd = reinterpret_cast<cstate_dcd*>(bytes);
        pso = reinterpret_cast<cstate_pso*>(bytes + 64);
        gles_block_store(*dcd, CSTATE_DCD_PSO_PTR, Low(pso));
        gles_block_store(*dcd, CSTATE_DCD_DYD_PTR, Low(bytes + 64 + 704));
        // `pso` and `dsd` follow the latest draw, so a test that edits them has to do so before it
        // calls Draw again.
        dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, write ? 1 : 0);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_CMPR_OP, op);
        gles_block_store(*pso, cstate_pso_bsd(0).color_write_mask, colour_mask);
        return dcd;
    }
    static uint32_t Bits(const cstate_dcd* dcd)
    {
        return gles_block_load(*dcd, CSTATE_DCD_COARSE_Z_BITS);
    }
    void Decide(cstate_dcd* dcd)
    {
        cstate_decide_coarse_z(state.get(), &record, dcd, nullptr);
    }
    std::unique_ptr<cstate_draw_state> state;
    uint64_t format_word = 0;
    cstate_draw_record record{};
    cstate_pso* pso = nullptr;
    cstate_dsd* dsd = nullptr;
};

enum : uint32_t {
    kCz = 1,
    kRcz = 2,
    kBcz = 4,
    kBczUpdate = 8,
};

// A flip of the depth direction with writes turns coarse depth off for
// the rest of the frame.
TEST_F(CstateCoarseZ, DirectionFlipWithWrites)
{
    cstate_dcd* first = Draw(3, true);  // less-or-equal
    Decide(first);
    EXPECT_EQ(kCz | kRcz | kBcz | kBczUpdate, Bits(first));
    EXPECT_EQ(1u, gles_block_load(*first, CSTATE_DCD_DRAW_DISCARD_ENABLE));
    EXPECT_EQ(3u, record.frame_value);
    EXPECT_EQ(1, record.frame_bytes[CSTATE_CZ_FRAME_CULLED]);
    EXPECT_EQ(1, record.frame_bytes[CSTATE_CZ_FRAME_UPDATED]);

    cstate_dcd* flip = Draw(4, true);  // greater
    Decide(flip);
    EXPECT_EQ(0u, Bits(flip));
    EXPECT_EQ(1, record.frame_bytes[CSTATE_CZ_FRAME_OFF]);

    // This draw has the first one's compare op again and still gets no bits, because the frame
    // flag now decides and not the op.
    cstate_dcd* later = Draw(3, true);
    Decide(later);
    EXPECT_EQ(0u, Bits(later));
    EXPECT_EQ(1, record.frame_bytes[CSTATE_CZ_FRAME_OFF]);
}

// Without depth writes the flip only costs that draw its culling.
TEST_F(CstateCoarseZ, DirectionFlipWithoutWrites)
{
    Decide(Draw(1, true));  // less
    cstate_dcd* flip = Draw(6, false);  // greater-or-equal
    Decide(flip);
    EXPECT_EQ(0u, Bits(flip) & (kRcz | kBcz | kBczUpdate));
    EXPECT_EQ(0, record.frame_bytes[CSTATE_CZ_FRAME_OFF]);
    // Back in the first direction the culling bits return, since a flip without writes left
    // CSTATE_CZ_FRAME_OFF at 0.
    cstate_dcd* later = Draw(1, false);
    Decide(later);
    EXPECT_EQ(kCz | kRcz | kBcz, Bits(later) & (kCz | kRcz | kBcz));
}

TEST_F(CstateCoarseZ, OcclusionQueryClearsCoarseDepth)
{
    cstate_dcd* dcd = Draw(1, true);
    gles_block_store(*dcd, CSTATE_DCD_OCCLUSION_QUERY_MODE, 1);
    Decide(dcd);
    EXPECT_EQ(0u, Bits(dcd));
    // The query's effect is limited to its own draw: the frame flag that stops later updates stays
    // 0.
    EXPECT_EQ(0, record.frame_bytes[CSTATE_CZ_FRAME_UPDATE_OFF]);
}

// A draw writing only red to an RGBA target after one that wrote all four
// channels must not update the coarse buffer.
TEST_F(CstateCoarseZ, PartialColourWritesStopUpdates)
{
    cstate_dcd* all = Draw(1, true, 0xF);
    Decide(all);
    EXPECT_EQ(kBczUpdate, Bits(all) & kBczUpdate);
    cstate_dcd* red = Draw(1, true, 0x1);
    Decide(red);
    EXPECT_EQ(0u, Bits(red) & kBczUpdate);
    // With depth writes the failure holds for the rest of the frame.
    EXPECT_EQ(1, record.frame_bytes[CSTATE_CZ_FRAME_UPDATE_OFF]);
    cstate_dcd* again = Draw(1, true, 0xF);
    Decide(again);
    EXPECT_EQ(0u, Bits(again) & kBczUpdate);
    EXPECT_NE(0u, Bits(again) & kBcz);
}

TEST_F(CstateCoarseZ, NotEqualAndLockedDraws)
{
    // Not-equal gives no depth direction to cull by, so the draw gets no bits even though it
    // writes depth.
    cstate_dcd* ne = Draw(5, true);
    Decide(ne);
    EXPECT_EQ(0u, Bits(ne));
    EXPECT_EQ(0u, gles_block_load(*ne, CSTATE_DCD_DRAW_DISCARD_ENABLE));

    state->coarse_z_locked = 1;
    cstate_dcd* locked = Draw(1, true);
    Decide(locked);
    EXPECT_EQ(0u, Bits(locked));
}

// A flat depth range with Dsd bit 31 keeps nothing coarse.
TEST_F(CstateCoarseZ, DegenerateDepthRange)
{
    cstate_dcd* dcd = Draw(1, true);
    gles_block_store(*dsd, CSTATE_DSD_BIT31, 1);
    // The Dyd is reached through the pointer field that Draw stored. Both ends of the range then
    // get the same word, which leaves it no width.
    auto* dyd = static_cast<uint8_t*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DYD_PTR)));
    cstate_field_store(dyd, CSTATE_DYD_MIN_Z, 0x3F000000);
    cstate_field_store(dyd, CSTATE_DYD_MAX_Z, 0x3F000000);
    Decide(dcd);
    EXPECT_EQ(0u, Bits(dcd));
    EXPECT_EQ(0, record.frame_bytes[CSTATE_CZ_FRAME_CULLED]);
}

// A framebuffer without depth and stencil attachments drops the depth work
// even when the GL state enables the tests.
TEST_F(CstateCoarseZ, ColourOnlyFramebufferDropsDepthWork)
{
    auto gl = std::make_unique<gles_context>();
    auto fb = std::make_unique<gles_framebuffer>();
    gl->framebuffers.draw_framebuffer = fb.get();
    cstate_job_request request{};
    request.context = gl.get();
    for (uint32_t attached : {GLES_ATTACHMENT_COLOUR(0), GLES_ATTACHMENT_COLOUR(0) | GLES_ATTACHMENT_STENCIL}) {
        SCOPED_TRACE(attached);
        fb->attached_mask = attached;
        cstate_dcd* dcd = Draw(1, true);
        gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, 1);
        gles_block_store(*dsd, CSTATE_DSD_O_DEPTH_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, 3);
        // The decision is not run here; the bits are set by hand to show that the drop clears them
        // as well.
        gles_block_store(*dcd, CSTATE_DCD_COARSE_Z_BITS, 0xF);
        cstate_drop_depth_for_colour_only_fb(dcd, &request);
        // Stencil alone is enough to keep the depth fields too, because the mask tests for either
        // attachment. The first pass gives 0, the second 1.
        const uint32_t kept = (attached & GLES_ATTACHMENT_DEPTH_STENCIL) != 0 ? 1 : 0;
        EXPECT_EQ(kept, gles_block_load(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE));
        EXPECT_EQ(kept, gles_block_load(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE));
        EXPECT_EQ(kept, gles_block_load(*dsd, CSTATE_DSD_ZS_OP_MODE));
        EXPECT_EQ(kept, gles_block_load(*dsd, CSTATE_DSD_O_DEPTH_ENABLE));
        EXPECT_EQ(kept, gles_block_load(*dsd, CSTATE_DSD_O_STENCIL_ENABLE));
        // The depth source does not go to 0 like the fields above: 3 becomes 2.
        EXPECT_EQ(kept != 0 ? 3u : 2u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE));
        EXPECT_EQ(kept != 0 ? 0xFu : 0u, gles_block_load(*dcd, CSTATE_DCD_COARSE_Z_BITS));
        // Depth write enable stays 1 in both passes; the drop leaves it alone.
        EXPECT_EQ(1u, gles_block_load(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE));
    }
}

// Sample shading is stored in the Isd, Dsd and Fsd, and settling must leave the three equal. The
// Fsd field is both input and output: it starts as the executable's choice `s` and ends as the
// result. In mode 0 a forced draw with `s` = 1 settles to 0, while in mode 2 forcing lifts `s` = 0
// to 1.
TEST_F(CstateCoarseZ, SampleShadingSettlement)
{
    struct Case {
        uint32_t msaa;
        uint8_t forced;
        uint32_t load_tile;
        uint32_t s;
        uint8_t coverage;
        uint32_t isd, dsd, fsd, pre;
    };
    const Case cases[] = {
        {0, 1, 1, 1, 1, 0, 0, 0, 0},  // single-sampled: all off
        {2, 1, 0, 0, 0, 1, 1, 1, 0},  // forced per-sample
        {1, 0, 0, 1, 0, 1, 1, 1, 0},  // the executable's choice
        {1, 0, 0, 0, 1, 0, 0, 0, 1},  // coverage use needs pre-coverage
        {2, 0, 1, 0, 0, 1, 1, 1, 0},  // tile read on 2 or 4 samples
        {3, 0, 1, 0, 0, 0, 0, 0, 1},  // wider modes keep the executable's, and pre-coverage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "msaa " << c.msaa << " forced " << int{c.forced} << " tile "
                                        << c.load_tile << " s " << c.s);
        cstate_pso p{};
        auto* isd = cstate_pso_part<cstate_isd>(&p, CSTATE_PSO_ISD_BYTE);
        auto* d = cstate_pso_part<cstate_dsd>(&p, CSTATE_PSO_DSD_BYTE);
        auto* fsd = cstate_pso_part<cstate_fsd>(&p, CSTATE_PSO_FSD_BYTE);
        gles_block_store(*isd, CSTATE_ISD_MSAA_MODE, c.msaa);
        gles_block_store(*isd, CSTATE_ISD_LOAD_TILE_ENABLE, c.load_tile);
        gles_block_store(*fsd, CSTATE_FSD_SAMPLE_SHADING, c.s);
        // Pre-coverage starts at 1, so an expected 0 shows that the call cleared it. It survives
        // in the multisampled rows that read coverage or the tile without ending up per-sample.
        gles_block_store(*d, CSTATE_DSD_PRE_COVERAGE_NEEDED, 1);
        state->per_sample_shading = c.forced;
        state->fragment_reads_coverage = c.coverage;
        cstate_settle_sample_shading(state.get(), &p);
        EXPECT_EQ(c.isd, gles_block_load(*isd, CSTATE_ISD_SAMPLE_SHADING));
        EXPECT_EQ(c.dsd, gles_block_load(*d, CSTATE_DSD_SAMPLE_SHADING));
        EXPECT_EQ(c.fsd, gles_block_load(*fsd, CSTATE_FSD_SAMPLE_SHADING));
        EXPECT_EQ(c.pre, gles_block_load(*d, CSTATE_DSD_PRE_COVERAGE_NEEDED));
    }
}

}  // namespace
