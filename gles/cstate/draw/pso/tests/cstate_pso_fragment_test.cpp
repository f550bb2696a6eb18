/*
 * Exercises the code that fills the fragment side of a Pso: the interpolation descriptor (Isd),
 * the depth descriptor (Dsd) and the final step that ties them to the raster, vertex and fragment
 * descriptors. The tests write bitfields with gles_block_store, call one builder and read single
 * fields back, so each expectation names the field that went wrong. Filled() supplies the
 * executable's descriptor to the first three tests, and its attribute numbers are chosen so that
 * every way of renumbering an entry shows. The last test starts from a cleared Pso instead and
 * stores the fields the finishing step reads.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>

#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_fragment.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"

namespace {

// An executable's filled descriptor: W and Z in the attribute buffer with
// the point coordinate, so attributes start at component 4; three normal
// entries and two prefetch entries.
cstate_isd Filled()
{
    cstate_isd isd{};
    gles_block_store(isd, CSTATE_ISD_W_IN_PEB, 1);
    gles_block_store(isd, CSTATE_ISD_Z_IN_PEB, 1);
    gles_block_store(isd, CSTATE_ISD_POINT_COORD_IN_PEB, 1);
    // The count of 4 covers nad[0] to nad[3], so the 20 in the fifth entry must come through every
    // call unchanged.
    gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 4);
    gles_block_store(isd, CSTATE_ISD_NUM_PREFETCH_ATTR, 2);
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
    // With W, Z and the two point coordinate components the attributes begin at 1 + 1 + 2 = 4.
    // Entry 4 therefore becomes 2 and entry 3 stays, while the entry equal to the argument 9
    // becomes 0x80, the mark for reading nothing, instead of 7.
    cstate_isd_drop_point_coord(&isd, 9);
    EXPECT_EQ(0u, gles_block_load(isd, CSTATE_ISD_POINT_COORD_IN_PEB));
    // Below the first attribute stays; from it on drops by 2; the special
    // outputs' entry reads nothing; entries reading nothing stay.
    const uint32_t nad[] = {3, 2, 0x80, 0x85, 20};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(nad[i], gles_block_load(isd, cstate_isd_nad_attr(i))) << i;
    }
    EXPECT_EQ(0x84u, gles_block_load(isd, cstate_isd_pfd_attr(0)));
    EXPECT_EQ(2u, gles_block_load(isd, cstate_isd_pfd_attr(1)));
    EXPECT_EQ(30u, gles_block_load(isd, cstate_isd_pfd_attr(2)));

    // Without W, Z and the primitive id the attributes start at 2.
    cstate_isd bare{};
    gles_block_store(bare, CSTATE_ISD_NUM_NORMAL_ATTR, 1);
    gles_block_store(bare, cstate_isd_nad_attr(0), 2);
    // No entry equals 7 here, so just the shift shows: 2 - 2 = 0, the lowest component an
    // attribute can reach.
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
    // The expected mode is 0, 1 and 2 for 1, 2 and 4 samples, taken from the largest count among
    // the draw and its enabled targets: 2 for the draw and 4 for the second target give mode 2.
    // Just the triangle row loses the point coordinate, which moves its nad1 from 4 to 2. Bit 28
    // of the flags is what turns the single warp field on.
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
        // A non-zero fill makes a stray write visible: the check on the first Vsd byte below would
        // no longer read 0xEE if the builder ran past the Isd.
        memset(pso->bytes, 0xEE, sizeof(pso->bytes));
        cstate_pso_build_isd(pso.get(), state.get(), c.draw_samples, &request, &source);
        const auto* isd = cstate_pso_part<cstate_isd>(pso.get(), CSTATE_PSO_ISD_BYTE);
        EXPECT_EQ(c.msaa, gles_block_load(*isd, CSTATE_ISD_MSAA_MODE)) << c.name;
        // Filled() stores 0x5A00, so the builder must set the low eight bits and keep the high
        // byte.
        EXPECT_EQ(0x5AFFu, gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK)) << c.name;
        EXPECT_EQ(c.point_coord, gles_block_load(*isd, CSTATE_ISD_POINT_COORD_IN_PEB)) << c.name;
        EXPECT_EQ(c.nad1, gles_block_load(*isd, cstate_isd_nad_attr(1))) << c.name;
        EXPECT_EQ(c.single_warp, gles_block_load(*isd, CSTATE_ISD_SINGLE_INST_WARP_ENABLE)) << c.name;
        // The descriptor after the Isd is untouched.
        EXPECT_EQ(0xEE, pso->bytes[CSTATE_PSO_VSD_BYTE]) << c.name;
    }
    // A target that is not enabled does not count.
    state->targets[1].samples = 4;
    state->target_mask = 1;
    EXPECT_EQ(1u, cstate_draw_sample_count(state.get(), 1));
    // Now the second target alone is enabled, and its 4 samples win over the 1 passed for the
    // draw.
    state->target_mask = 2;
    EXPECT_EQ(4u, cstate_draw_sample_count(state.get(), 1));
}

TEST(CstatePsoFragment, InternalSetupAndEarlyEndDropsTheTileLoad)
{
    const cstate_isd filled = Filled();
    const cstate_isd_source source{&filled, 0, 9};
    cstate_isd isd{};
    // The internal path takes its sample count directly, without a draw state or a request, so
    // there is no topology from which to decide on dropping the point coordinate.
    cstate_isd_build_internal(&isd, &source, 4);
    EXPECT_EQ(2u, gles_block_load(isd, CSTATE_ISD_MSAA_MODE));
    EXPECT_EQ(0x5AFFu, gles_block_load(isd, CSTATE_ISD_SAMPLE_MASK));
    EXPECT_EQ(1u, gles_block_load(isd, CSTATE_ISD_POINT_COORD_IN_PEB));  // internal draws keep it

    for (uint32_t early : {0u, 1u}) {
        cstate_dsd dsd{};
        gles_block_store(dsd, CSTATE_DSD_EZ_END_PIPE, early);
        gles_block_store(dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
        // The isd is shared by both rounds, so its bit has to be set again each time; the dsd is
        // new in each round. When the early end bit is 1 both load bits must go to 0 together,
        // otherwise both stay.
        gles_block_store(isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
        cstate_dsd_drop_load_tile(&dsd, &isd);
        EXPECT_EQ(1 - early, gles_block_load(dsd, CSTATE_DSD_LOAD_CMD_ENABLE)) << early;
        EXPECT_EQ(1 - early, gles_block_load(isd, CSTATE_ISD_LOAD_TILE_ENABLE)) << early;
    }
}

TEST(CstatePsoFragment, FinishingTheFragmentDescriptors)
{
    struct Case {
        const char* name;
        uint32_t tess_on, restart_flag, restart_mode;
        uint32_t fs_ib, vs_ib;
        uint8_t has_fragment;
        uint32_t fs_on, bypass, load_tile, load_attachment, resolve;
        uint8_t reads_framebuffer;
        // Expected.
        uint32_t restart, vs_ib_after, ez_end, load_cmd, load_depth, load_tile_after;
        uint8_t load, loads_depth;
    };
    // The first two rows sit on either side of a sum of 256 for the two IB counts: 100 + 156 = 256
    // keeps the vertex count, 100 + 157 = 257 leaves it at 0. In the row with the fragment shader
    // off, the reported load is still 1 although both load bits end up cleared, so the report
    // follows what was asked for and not what is left after the drop.
    const Case cases[] = {
        {"restart follows the request", 0, 1, 1, 100, 156, 1, 1, 0, 0, 0, 0, 0, 1, 156, 0, 0, 0, 0, 0, 0},
        {"tessellation turns restart off", 1, 1, 1, 100, 157, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"without the flag restart stays", 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"fragment off ends the pipe and drops the tile load", 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1,
         0},
        {"bypass keeps the pipe", 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0},
        {"attachment loads colour and depth", 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1},
        {"resolve loads", 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0},
        {"frame buffer read loads depth", 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1},
        {"no fragment stage", 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        auto pso = std::make_unique<cstate_pso>();
        memset(pso->bytes, 0, sizeof(pso->bytes));
        auto* tess = cstate_pso_part<cstate_tess>(pso.get(), CSTATE_PSO_TESS_BYTE);
        auto* vsd = cstate_pso_part<cstate_vsd>(pso.get(), CSTATE_PSO_VSD_BYTE);
        auto* fsd = cstate_pso_part<cstate_fsd>(pso.get(), CSTATE_PSO_FSD_BYTE);
        auto* dsd = cstate_pso_part<cstate_dsd>(pso.get(), CSTATE_PSO_DSD_BYTE);
        auto* isd = cstate_pso_part<cstate_isd>(pso.get(), CSTATE_PSO_ISD_BYTE);
        auto* rsd = cstate_pso_part<cstate_rsd>(pso.get(), CSTATE_PSO_RSD_BYTE);
        // Starting from 1 lets the rows tell a cleared bit from one left alone: without the
        // restart flag the old 1 must survive, and with tessellation it must become 0.
        gles_block_store(*pso, CSTATE_PSO_PRIM_RESTART_ENABLE, 1);
        gles_block_store(*tess, CSTATE_TESS_TESS_ON, c.tess_on);
        gles_block_store(*fsd, CSTATE_FSD_IB_COUNT, c.fs_ib);
        gles_block_store(*vsd, CSTATE_VSD_IB_COUNT, c.vs_ib);
        // Three outputs make the component count checked below: 2 + 1 + 1 + 4 * 3 = 16.
        gles_block_store(*vsd, CSTATE_VSD_OUTPUT_SIZE, 3);
        gles_block_store(*fsd, CSTATE_FSD_FS_ON, c.fs_on);
        gles_block_store(*isd, CSTATE_ISD_BYPASS_ENABLE, c.bypass);
        gles_block_store(*isd, CSTATE_ISD_LOAD_TILE_ENABLE, c.load_tile);
        gles_block_store(*isd, CSTATE_ISD_LOAD_ATTACHMENT_ENABLE, c.load_attachment);
        gles_block_store(*isd, CSTATE_ISD_RESOLVE_ENABLE, c.resolve);
        gles_block_store(*isd, CSTATE_ISD_POINT_COORD_IN_PEB, 1);
        gles_block_store(*isd, CSTATE_ISD_W_IN_PEB, 1);
        gles_block_store(*isd, CSTATE_ISD_PID_IN_PEB, 1);
        // The raster descriptor is the source of the sample mask here; the Isd's own mask starts
        // at 0 and must end up as 0xF3.
        gles_block_store(*rsd, CSTATE_RSD_SAMPLE_MASK, 0x00F3);
        cstate_job_request request{};
        request.restart_mode = c.restart_mode;
        // Static storage lets the lambda below count its calls without a capture, which keeps it
        // convertible to a plain function pointer. It outlives each round, hence the reset.
        static int marked;
        marked = 0;
        const cstate_fragment_program program{c.has_fragment, c.reads_framebuffer, [](cstate_isd*) { ++marked; }};
        // The 9s are neither 0 nor 1, so a result that is not written fails the check. Both fields
        // must be written even when there is no fragment stage.
        cstate_fragment_loads loads{9, 9};
        cstate_pso_finish_fragment(&loads, pso.get(), &request, c.restart_flag, &program);
        EXPECT_EQ(c.restart, gles_block_load(*pso, CSTATE_PSO_PRIM_RESTART_ENABLE)) << c.name;
        EXPECT_EQ(c.vs_ib_after, gles_block_load(*vsd, CSTATE_VSD_IB_COUNT)) << c.name;
        EXPECT_EQ(c.ez_end, gles_block_load(*dsd, CSTATE_DSD_EZ_END_PIPE)) << c.name;
        EXPECT_EQ(c.load_cmd, gles_block_load(*dsd, CSTATE_DSD_LOAD_CMD_ENABLE)) << c.name;
        EXPECT_EQ(c.load_depth, gles_block_load(*dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE)) << c.name;
        EXPECT_EQ(c.load_tile_after, gles_block_load(*isd, CSTATE_ISD_LOAD_TILE_ENABLE)) << c.name;
        EXPECT_EQ(c.load, loads.load) << c.name;
        EXPECT_EQ(c.loads_depth, loads.load_depth) << c.name;
        if (c.has_fragment != 0) {
            // 2 for the point coordinate, W, the primitive id, 4 per output.
            EXPECT_EQ(16u, gles_block_load(*isd, CSTATE_ISD_NUM_PEB_COMP)) << c.name;
            EXPECT_EQ(16u, gles_block_load(*rsd, CSTATE_RSD_NUM_PEB_COMP)) << c.name;
            EXPECT_EQ(0xF3u, gles_block_load(*isd, CSTATE_ISD_SAMPLE_MASK)) << c.name;
            EXPECT_EQ(1, marked) << c.name;
        } else {
            // Without a fragment stage the call returns the loads as 0 but leaves the Isd alone:
            // the count keeps its cleared value, the tile load bit stays set and the program's
            // callback is not run.
            EXPECT_EQ(0u, gles_block_load(*isd, CSTATE_ISD_NUM_PEB_COMP)) << c.name;
            EXPECT_EQ(0, marked) << c.name;
        }
    }
}

}  // namespace
