/*
 * Checks how a fragment executable's interpolation descriptor (Isd) is adapted to a draw. Filled()
 * makes the source descriptor, and the tests run it through the point-coordinate drop, the Pso
 * build and the internal build, then read single fields back. Removing the point coordinate frees
 * two components, so the attribute entries behind it have to move down. The sample count and the
 * topology select the remaining fields, and a last check covers the tile load being dropped when
 * the depth descriptor ends the pipe early.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>

#include "gles/cstate/cstate_draw_record.h"
#include "gles/cstate/cstate_draw_state.h"
#include "gles/cstate/cstate_pso_fragment.h"
#include "gles/cstate/cstate_pso_stages.h"

namespace {

// An executable's filled descriptor: W and Z in the attribute buffer with
// the point coordinate, so attributes start at component 4; three normal
// entries and two prefetch entries.
cstate_isd Filled()
{
    // Attributes start at 4 because W and Z take one component each and the point coordinate two.
    cstate_isd isd{};
    gles_block_store(isd, CSTATE_ISD_W_IN_PEB, 1);
    gles_block_store(isd, CSTATE_ISD_Z_IN_PEB, 1);
    gles_block_store(isd, CSTATE_ISD_POINT_COORD_IN_PEB, 1);
    // The count covers indices 0 to 3, so nad[4], which is 20, must come through unchanged.
    gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 4);
    gles_block_store(isd, CSTATE_ISD_NUM_PREFETCH_ATTR, 2);
    // The low byte is left clear so that the builders' effect on it shows: they are expected to
    // give 0x5AFF, keeping the high byte.
    gles_block_store(isd, CSTATE_ISD_SAMPLE_MASK, 0x5A00);
    const uint32_t nad[] = {3, 4, 9, 0x85, 20};  // the fifth is past the count
    for (uint32_t i = 0; i < 5; ++i) {
        gles_block_store(isd, cstate_isd_nad_attr(i), nad[i]);
    }
    gles_block_store(isd, cstate_isd_pfd_attr(0), 0x86);  // bit 7 is kept
    gles_block_store(isd, cstate_isd_pfd_attr(1), 2);
    gles_block_store(isd, cstate_isd_pfd_attr(2), 30);  // past the count
    return isd;
}

TEST(CstatePsoFragment, DroppingThePointCoordinate)
{
    cstate_isd isd = Filled();
    // The 9 names the special outputs' component. The entry equal to it becomes 0x80, while 4
    // moves to 2 and 3 stays, being below the first attribute.
    cstate_isd_drop_point_coord(&isd, 9);
    EXPECT_EQ(0u, gles_block_load(isd, CSTATE_ISD_POINT_COORD_IN_PEB));
    // Below the first attribute stays; from it on drops by 2; the special
    // outputs' entry reads nothing; entries reading nothing stay.
    const uint32_t nad[] = {3, 2, 0x80, 0x85, 20};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(nad[i], gles_block_load(isd, cstate_isd_nad_attr(i))) << i;
    }
    // In a prefetch entry bit 7 does not stop the move: 0x86 is component 6 with the bit set, and
    // becomes 4 with the bit set. The normal entry 0x85 stays as it was.
    EXPECT_EQ(0x84u, gles_block_load(isd, cstate_isd_pfd_attr(0)));
    EXPECT_EQ(2u, gles_block_load(isd, cstate_isd_pfd_attr(1)));
    EXPECT_EQ(30u, gles_block_load(isd, cstate_isd_pfd_attr(2)));

    // Without W, Z and the primitive id the attributes start at 2.
    cstate_isd bare{};
    // The point-coordinate bit is never set here, yet the entry is still expected to move from 2
    // to 0.
    gles_block_store(bare, CSTATE_ISD_NUM_NORMAL_ATTR, 1);
    gles_block_store(bare, cstate_isd_nad_attr(0), 2);
    cstate_isd_drop_point_coord(&bare, 7);
    EXPECT_EQ(0u, gles_block_load(bare, cstate_isd_nad_attr(0)));
}

TEST(CstatePsoFragment, PsoInterpolationSetupBySamplesAndPrimitive)
{
    auto state = std::make_unique<cstate_draw_state>();
    state->target_count = 2;
    state->target_mask = 3;
    const uint64_t format = 1;
    struct Case {
        const char* name;
        uint32_t draw_samples;
        int32_t target_samples[2];
        uint32_t topology;
        uint32_t flags;
        uint32_t msaa;
        uint32_t point_coord;
        uint32_t nad1;
        uint32_t single_warp;
    };
    // The larger of the draw's and the enabled targets' sample counts picks the mode: 2 gives 1, 4
    // gives 2, and 1 or 8 gives 0. nad1 shows whether the point coordinate was dropped, since
    // entry 1 is 4 when it is kept and 2 when it is not.
    const Case cases[] = {
        {"single sampled triangles", 1, {1, 1}, 4, 0, 0, 0, 2, 0},
        {"points keep the coordinate", 1, {1, 1}, 1, 0, 0, 1, 4, 0},
        {"a 4-sample target raises the mode", 2, {1, 4}, 1, 0, 2, 1, 4, 0},
        {"two samples", 2, {1, 1}, 1, 1u << 28, 1, 1, 4, 1},
        {"eight samples have no mode", 8, {1, 1}, 1, 0, 0, 1, 4, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 2; ++i) {
            state->targets[i] = {&format, c.target_samples[i]};
        }
        const cstate_isd filled = Filled();
        const cstate_isd_source source{&filled, c.flags, 9};
        cstate_job_request request{};
        request.topology = c.topology;
        auto pso = std::make_unique<cstate_pso>();
        // A non-zero fill makes a write beyond the Isd visible in the check on the Vsd's first
        // byte below.
        memset(pso->bytes, 0xEE, sizeof(pso->bytes));
        cstate_pso_build_isd(pso.get(), state.get(), c.draw_samples, &request, &source);
        const auto* isd = cstate_pso_part<cstate_isd>(pso.get(), CSTATE_PSO_ISD_BYTE);
        EXPECT_EQ(c.msaa, gles_block_load(*isd, CSTATE_ISD_MSAA_MODE)) << c.name;
        EXPECT_EQ(0x5AFFu, gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK)) << c.name;
        EXPECT_EQ(c.point_coord, gles_block_load(*isd, CSTATE_ISD_POINT_COORD_IN_PEB)) << c.name;
        EXPECT_EQ(c.nad1, gles_block_load(*isd, cstate_isd_nad_attr(1))) << c.name;
        EXPECT_EQ(c.single_warp, gles_block_load(*isd, CSTATE_ISD_SINGLE_INST_WARP_ENABLE)) << c.name;
        // The descriptor after the Isd is untouched.
        EXPECT_EQ(0xEE, pso->bytes[CSTATE_PSO_VSD_BYTE]) << c.name;
    }
    // A target that is not enabled does not count.
    state->targets[1].samples = 4;
    // Target 0 still has one sample from the last case, so the 4 on target 1 counts only once the
    // mask selects it.
    state->target_mask = 1;
    EXPECT_EQ(1u, cstate_draw_sample_count(state.get(), 1));
    state->target_mask = 2;
    EXPECT_EQ(4u, cstate_draw_sample_count(state.get(), 1));
}

TEST(CstatePsoFragment, InternalSetupAndEarlyEndDropsTheTileLoad)
{
    const cstate_isd filled = Filled();
    const cstate_isd_source source{&filled, 0, 9};
    cstate_isd isd{};
    // The sample count is passed directly and there is no request, so no topology can cause the
    // point coordinate to be dropped.
    cstate_isd_build_internal(&isd, &source, 4);
    EXPECT_EQ(2u, gles_block_load(isd, CSTATE_ISD_MSAA_MODE));
    EXPECT_EQ(0x5AFFu, gles_block_load(isd, CSTATE_ISD_SAMPLE_MASK));
    EXPECT_EQ(1u, gles_block_load(isd, CSTATE_ISD_POINT_COORD_IN_PEB));  // internal draws keep it

    for (uint32_t early : {0u, 1u}) {
        cstate_dsd dsd{};
        gles_block_store(dsd, CSTATE_DSD_EZ_END_PIPE, early);
        gles_block_store(dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
        // Both load bits are set again on each pass, because isd is shared between passes and the
        // call may clear them.
        gles_block_store(isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
        cstate_dsd_drop_load_tile(&dsd, &isd);
        // With early 0 both bits stay 1; with early 1 both become 0.
        EXPECT_EQ(1 - early, gles_block_load(dsd, CSTATE_DSD_LOAD_CMD_ENABLE)) << early;
        EXPECT_EQ(1 - early, gles_block_load(isd, CSTATE_ISD_LOAD_TILE_ENABLE)) << early;
    }
}

}  // namespace
