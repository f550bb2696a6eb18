/*
 * Checks how the shader stage descriptors are copied into a Pso and adjusted for the draw, and how
 * the fields derived from them are computed: topology, tessellator setup, rendering disable, slot
 * kinds, fragment output size and raster state. Most tests walk a table of cases, build a zeroed
 * Pso or descriptor for each row, call one setter and read the fields back. Several setters take
 * part of their input from the Pso itself, so the tests store the topology, control descriptor or
 * Isd first; calling them in another order would give different results.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"

namespace {

// Gives a typed view of the descriptor at a byte offset inside the Pso. The pointer refers to the
// Pso's own storage, so stores through it change the Pso and later setter calls show through it.
template <typename B>
B* Part(cstate_pso& pso, uint32_t byte)
{
    return cstate_pso_part<B>(&pso, byte);
}

TEST(CstatePsoStages, TopologyByPrimitiveCodeAndTessellation)
{
    static cstate_draw_state state;
    state = cstate_draw_state{};
    cstate_job_request request{};
    // Indexed by primitive code. The value 3 appears just for codes 0, 7, 8, 13 and 14, the ones
    // without a topology of their own.
    const uint32_t expected[] = {3, 0, 1, 6, 2, 7, 11, 3, 3, 8, 4, 9, 5, 3, 3};
    for (uint32_t code = 0; code < sizeof(expected) / sizeof(expected[0]); ++code) {
        SCOPED_TRACE(code);
        request.topology = code;
        EXPECT_EQ(expected[code], cstate_topology_for_draw(&state, &request));
    }
    // A code far past the table must give the same fallback of 3 and not index out of range.
    request.topology = 0xFFFFFFFFu;
    EXPECT_EQ(3u, cstate_topology_for_draw(&state, &request));

    request.topology = 4;
    state.stage_mask = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_TESS_EVALUATION;
    state.mode = 1;
    EXPECT_EQ(10u, cstate_topology_for_draw(&state, &request));
    // In the geometry rendering mode the evaluation stage no longer decides the topology: code 4
    // gives 2 again, as in the table above, instead of the patch value 10.
    state.mode = CSTATE_MODE_GEOMETRY_RENDERING;
    EXPECT_EQ(2u, cstate_topology_for_draw(&state, &request));
}

TEST(CstatePsoStages, TessellatorFromLayoutAndControlPoints)
{
    struct Case {
        uint32_t outputs;  // NumOcps + 1
        cstate_tess_layout layout;
        uint32_t topology, order, point, spacing, patches;
    };
    // The patch numbers fit 32 / outputs - 1 in whole numbers: 3 outputs give 10 - 1 = 9, 4 give
    // 7, 1 gives 31 and 32 give 0. The layout's own codes are translated, not copied: 2, 1 and 3
    // in its first field become topology 0, 2 and 1, and spacing 1, 2 and 3 become 0, 1 and 2. For
    // order and point mode just the value 1 sets the bit; a 2 leaves it 0.
    const Case cases[] = {
        {3, {2, 0, 0, 1}, 0, 0, 0, 0, 9},
        {4, {1, 1, 1, 2}, 2, 1, 1, 1, 7},
        {1, {3, 2, 0, 3}, 1, 0, 0, 2, 31},
        {32, {3, 0, 2, 0}, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs);
        cstate_pso pso{};
        cstate_tcsd tcsd{};
        gles_block_store(tcsd, CSTATE_TCSD_TCS_ON, 1);
        gles_block_store(tcsd, CSTATE_TCSD_NUM_OCPS, c.outputs - 1);
        // This must come before cstate_pso_set_tess, which is given no control point count and has
        // to find NumOcps in the descriptor already placed in the Pso.
        cstate_pso_set_tcsd(&pso, &tcsd, 3);
        cstate_pso_set_tess(&pso, &c.layout);
        const cstate_tess& tess = *Part<cstate_tess>(pso, CSTATE_PSO_TESS_BYTE);
        EXPECT_EQ(1u, gles_block_load(tess, CSTATE_TESS_TESS_ON));
        EXPECT_EQ(c.topology, gles_block_load(tess, CSTATE_TESS_PATCH_TOPOLOGY));
        EXPECT_EQ(c.order, gles_block_load(tess, CSTATE_TESS_VERTEX_ORDER));
        EXPECT_EQ(c.point, gles_block_load(tess, CSTATE_TESS_POINT_MODE));
        EXPECT_EQ(c.spacing, gles_block_load(tess, CSTATE_TESS_SPACING));
        EXPECT_EQ(c.patches, gles_block_load(tess, CSTATE_TESS_PATCH_NUM));
        // The 3 input control points passed above are stored as 3 - 1 = 2, the same minus-one form
        // as NumOcps.
        EXPECT_EQ(2u, gles_block_load(*Part<cstate_tcsd>(pso, CSTATE_PSO_TCSD_BYTE), CSTATE_TCSD_NUM_ICPS));
        EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_TCS_ENABLE));
    }
    // PatchNum sits at bits 7-11 of the Pso's tessellator word (byte 192).
    cstate_pso pso{};
    cstate_tcsd tcsd{};
    gles_block_store(tcsd, CSTATE_TCSD_NUM_OCPS, 2);
    cstate_pso_set_tcsd(&pso, &tcsd, 3);
    const cstate_tess_layout triangles{2, 0, 0, 0};
    cstate_pso_set_tess(&pso, &triangles);
    // PatchNum 9 is binary 01001. Its lowest bit lands in bit 7 of this byte, 0x80, and joins
    // TessOn in bit 0; the remaining 0100 falls into the low bits of the next byte as 0x04.
    EXPECT_EQ(0x81, pso.bytes[192]);  // TessOn, PatchNum 9 low bit
    EXPECT_EQ(0x04, pso.bytes[193]);  // PatchNum 9 high bits
    cstate_pso_set_tess(&pso, nullptr);
    // A null layout turns TessOn off but does not clear the rest of the word, so the low bit of
    // the old PatchNum is still there.
    EXPECT_EQ(0x80, pso.bytes[192]);

    // Without a control stage the descriptor is zeroed and the stage off.
    memset(Part<cstate_tcsd>(pso, CSTATE_PSO_TCSD_BYTE), 0xFF, sizeof(cstate_tcsd));
    // Both the descriptor and the enable bit start out set, so the zeros checked below can only
    // come from the call with a null descriptor.
    gles_block_store(pso, CSTATE_PSO_TCS_ENABLE, 1);
    cstate_pso_set_tcsd(&pso, nullptr, 3);
    const cstate_tcsd zero{};
    EXPECT_EQ(0, memcmp(&zero, Part<cstate_tcsd>(pso, CSTATE_PSO_TCSD_BYTE), sizeof(zero)));
    EXPECT_EQ(0u, gles_block_load(pso, CSTATE_PSO_TCS_ENABLE));
}

TEST(CstatePsoStages, BinningDescriptorViewsAndPointSize)
{
    struct Case {
        uint32_t topology;
        uint32_t views;
        uint32_t output_size, mask, array_index, point_size;
    };
    // The executable's OutputSize field holds 4, with a point size output.
    const Case cases[] = {
        {0, 0, 4, 0, 0, 1},
        {3, 0, 4, 0, 0, 0},
        {0, 2, 11, 3, 1, 1},
        {3, 6, 3, 0x3F, 1, 0},  // 6 * 6 - 1 = 35 keeps its low five bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "topology " << c.topology << " views " << c.views);
        cstate_pso pso{};
        // The topology has to be in the Pso before cstate_pso_set_bvsd runs, as that is where the
        // setter learns whether points are drawn. With topology 3 the point size output is removed
        // although the executable writes one.
        gles_block_store(pso, CSTATE_PSO_TOPOLOGY, c.topology);
        cstate_bvsd bvsd{};
        gles_block_store(bvsd, CSTATE_BVSD_VS_ON, 1);
        gles_block_store(bvsd, CSTATE_BVSD_OUTPUT_SIZE, 4);
        gles_block_store(bvsd, CSTATE_BVSD_OUTPUT_POINT_SIZE, 1);
        // With views, each one takes 6, two more than the 4 in the field, and the total is stored
        // minus one: 2 views give 6 * 2 - 1 = 11. The mask has one bit per view, so 2 views give 3
        // and 6 give 0x3F. With 0 views the size is left at 4 and the array index output stays
        // off.
        cstate_pso_set_bvsd(&pso, &bvsd, c.views);
        const cstate_bvsd& out = *Part<cstate_bvsd>(pso, CSTATE_PSO_BVSD_BYTE);
        EXPECT_EQ(1u, gles_block_load(out, CSTATE_BVSD_VS_ON));
        EXPECT_EQ(c.output_size, gles_block_load(out, CSTATE_BVSD_OUTPUT_SIZE));
        EXPECT_EQ(c.mask, gles_block_load(out, CSTATE_BVSD_MULTI_VIEW_MASK));
        EXPECT_EQ(c.array_index, gles_block_load(out, CSTATE_BVSD_OUTPUT_ARRAY_INDEX));
        EXPECT_EQ(c.point_size, gles_block_load(out, CSTATE_BVSD_OUTPUT_POINT_SIZE));
    }
}

TEST(CstatePsoStages, StageDescriptorCopiesAndEnables)
{
    cstate_pso pso{};
    cstate_vsd vsd{};
    gles_block_store(vsd, CSTATE_VSD_VS_ON, 1);
    gles_block_store(vsd, CSTATE_VSD_OUTPUT_SIZE, 7);
    cstate_pso_set_vsd(&pso, &vsd);
    EXPECT_EQ(0, memcmp(&vsd, Part<cstate_vsd>(pso, CSTATE_PSO_VSD_BYTE), sizeof(vsd)));
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_VS_ENABLE));
    // No executable: nothing written.
    cstate_pso_set_vsd(&pso, nullptr);
    // The enable bit set by the first call must survive, since a null descriptor makes the setter
    // return without touching the Pso.
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_VS_ENABLE));

    cstate_tesd tesd{};
    gles_block_store(tesd, CSTATE_TESD_TES_ON, 1);
    gles_block_store(tesd, CSTATE_TESD_OUTPUT_SIZE, 9);
    gles_block_store(tesd, CSTATE_TESD_OUTPUT_CULL_DISTANCE, 1);
    gles_block_store(tesd, CSTATE_TESD_OUTPUT_POINT_SIZE, 1);
    cstate_pso_set_tesd(&pso, &tesd, 0);
    // This reference points into the Pso, so the checks after the second call read the new
    // contents without fetching the part again.
    const cstate_tesd& out = *Part<cstate_tesd>(pso, CSTATE_PSO_TESD_BYTE);
    EXPECT_EQ(0, memcmp(&tesd, &out, sizeof(tesd)));
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_TES_ENABLE));
    // With a geometry stage the evaluation outputs feed that stage only.
    cstate_pso_set_tesd(&pso, &tesd, 1);
    // The stage itself stays on; just its size, cull distance and point size outputs are cleared.
    EXPECT_EQ(1u, gles_block_load(out, CSTATE_TESD_TES_ON));
    EXPECT_EQ(0u, gles_block_load(out, CSTATE_TESD_OUTPUT_SIZE));
    EXPECT_EQ(0u, gles_block_load(out, CSTATE_TESD_OUTPUT_CULL_DISTANCE));
    EXPECT_EQ(0u, gles_block_load(out, CSTATE_TESD_OUTPUT_POINT_SIZE));

    cstate_fsd fsd{};
    gles_block_store(fsd, CSTATE_FSD_FS_ON, 1);
    gles_block_store(fsd, CSTATE_FSD_FRAME_SHADER, 1);
    cstate_pso_set_fsd(&pso, &fsd);
    EXPECT_EQ(1u, gles_block_load(pso, CSTATE_PSO_FS_ENABLE));
    // The frame shader bit comes from the fragment descriptor but has to be mirrored into the Dsd,
    // which the test never writes itself.
    EXPECT_EQ(1u, gles_block_load(*Part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE), CSTATE_DSD_FRAME_SHADER_ENABLE));

    // The mask is stored one bit higher: 5 << 1 = 0x0A, and bit 31 of the input is shifted out.
    // The byte check pins the field to offset 656 of the Pso.
    cstate_pso_set_persp_protect_mask(&pso, 0x80000005u);
    EXPECT_EQ(0x0Au, gles_block_load(pso, CSTATE_PSO_RVS_PERSP_PROTECT_MASK));
    EXPECT_EQ(0x0A, pso.bytes[656]);
}

TEST(CstatePsoStages, RenderingRule)
{
    // The base rule renders, so each row changes just what it names and any disable can be traced
    // to that change.
    cstate_render_rule base{};
    base.has_fragment = 1;
    base.viewport_and_scissor_nonempty = 1;
    base.last_stage_writes_position = 1;
    struct Case {
        const char* name;
        void (*change)(cstate_render_rule&);
        uint32_t disable;
    };
    // An empty viewport disables rendering just while a capture or query is active, and a missing
    // position is forgiven when without_context_or_es1 is set. Geometry needs its own rendering
    // pass, otherwise the draw is disabled.
    const Case cases[] = {
        {"renders", [](cstate_render_rule&) {}, 0},
        {"no fragment stage", [](cstate_render_rule& r) { r.has_fragment = 0; }, 1},
        {"discard", [](cstate_render_rule& r) { r.discard = 1; }, 1},
        {"both faces culled",
         [](cstate_render_rule& r) {
             r.cull_front = 1;
             r.cull_back = 1;
         },
         1},
        {"one face culled", [](cstate_render_rule& r) { r.cull_back = 1; }, 0},
        {"geometry outside its pass", [](cstate_render_rule& r) { r.has_geometry = 1; }, 1},
        {"geometry rendering pass",
         [](cstate_render_rule& r) {
             r.has_geometry = 1;
             r.geometry_rendering = 1;
         },
         0},
        {"empty viewport, nothing captured", [](cstate_render_rule& r) { r.viewport_and_scissor_nonempty = 0; }, 0},
        {"empty viewport while capturing",
         [](cstate_render_rule& r) {
             r.viewport_and_scissor_nonempty = 0;
             r.capture_or_query_active = 1;
         },
         1},
        {"no position written", [](cstate_render_rule& r) { r.last_stage_writes_position = 0; }, 1},
        {"no position written on ES 1.1",
         [](cstate_render_rule& r) {
             r.last_stage_writes_position = 0;
             r.without_context_or_es1 = 1;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_render_rule rule = base;
        c.change(rule);
        cstate_pso pso{};
        // The bit starts as the opposite of the expected value, so the setter has to write both
        // outcomes; one that could only set the bit would fail the rows expecting 0.
        gles_block_store(pso, CSTATE_PSO_RENDERING_DISABLE, 1 - c.disable);
        cstate_pso_set_rendering_disable(&pso, &rule);
        EXPECT_EQ(c.disable, gles_block_load(pso, CSTATE_PSO_RENDERING_DISABLE));
    }
}

TEST(CstatePsoFragment, SlotKindsBySampleMode)
{
    // Location 3 comes through unchanged in every row. Of the others, a single sampled setup turns
    // all into 0, multisampling keeps 1 but turns 2 into 0, and per-sample shading turns all into
    // 2. Sample shading has no effect while the MSAA mode is 0.
    struct Case {
        const char* name;
        uint32_t msaa, sample_shading;
        uint8_t nad[4];
        uint8_t pfd[4];
    };
    // Entries hold old locations 0, 1, 2, 3 in that order.
    const Case cases[] = {
        {"single sampled", 0, 0, {0, 0, 0, 3}, {0, 0, 0, 3}},
        {"multisampled", 1, 0, {0, 1, 0, 3}, {0, 1, 0, 3}},
        {"per-sample shading", 2, 1, {2, 2, 2, 3}, {2, 2, 2, 3}},
        {"single sampled with sample shading", 0, 1, {0, 0, 0, 3}, {0, 0, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_isd isd{};
        gles_block_store(isd, CSTATE_ISD_MSAA_MODE, c.msaa);
        gles_block_store(isd, CSTATE_ISD_SAMPLE_SHADING, c.sample_shading);
        gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 4);
        gles_block_store(isd, CSTATE_ISD_NUM_PREFETCH_ATTR, 4);
        // Five entries are stored while the counts say 4. The fifth holds location 4 % 4 = 0, so
        // the per-sample row is the one that would expose a loop running too far, as it would turn
        // that 0 into 2.
        for (uint32_t i = 0; i < 5; ++i) {
            gles_block_store(isd, cstate_isd_nad_location(i), i % 4);
            gles_block_store(isd, cstate_isd_pfd_location(i), i % 4);
            gles_block_store(isd, cstate_isd_nad_attr(i), 0x80 | i);
        }
        cstate_update_slot_kinds(&isd);
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.nad[i], gles_block_load(isd, cstate_isd_nad_location(i)));
            EXPECT_EQ(c.pfd[i], gles_block_load(isd, cstate_isd_pfd_location(i)));
            // The attribute number shares the entry with the location, and its bit 7 must survive
            // the rewrite too.
            EXPECT_EQ(0x80 | i, gles_block_load(isd, cstate_isd_nad_attr(i)));
        }
        // Entries past the counts are not touched.
        EXPECT_EQ(0u, gles_block_load(isd, cstate_isd_nad_location(4)));
        EXPECT_EQ(0u, gles_block_load(isd, cstate_isd_pfd_location(4)));
    }
}

TEST(CstatePsoFragment, SlotKindsWithShadingRate)
{
    struct Case {
        uint32_t per_sample, image, value;
        uint32_t centroid_becomes, sample_becomes;
    };
    // Centroid and sample are the old locations 1 and 2. Both become 1 just when per-sample
    // shading meets a rate image; an image or a value otherwise keeps centroid and lowers sample
    // to 0. With neither, the ordinary rule applies, and the MSAA mode of 0 in this descriptor
    // sends both to 0.
    const Case cases[] = {
        {1, 1, 0, 1, 1},  // row 1: everything centroid
        {0, 1, 0, 1, 0},  // row 3
        {1, 0, 1, 1, 0},  // row 3: the value alone never takes row 1
        {1, 0, 0, 0, 0},  // as without rate: single sampled, row 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.per_sample << c.image << c.value);
        cstate_isd isd{};
        gles_block_store(isd, CSTATE_ISD_NUM_NORMAL_ATTR, 2);
        gles_block_store(isd, cstate_isd_nad_location(0), 1);
        gles_block_store(isd, cstate_isd_nad_location(1), 2);
        cstate_update_slot_kinds_vrs(&isd, c.per_sample, c.image, c.value);
        EXPECT_EQ(c.centroid_becomes, gles_block_load(isd, cstate_isd_nad_location(0)));
        EXPECT_EQ(c.sample_becomes, gles_block_load(isd, cstate_isd_nad_location(1)));
    }
}

TEST(CstatePsoFragment, FragmentOutputSize)
{
    struct Case {
        const char* name;
        uint32_t rt_mask;
        uint32_t wide_mask;
        uint32_t class_of_target1;
        uint32_t output_type;
        uint32_t o_depth;
        uint32_t simd;
        uint8_t bypass;
        uint32_t size;
    };
    // Each target counts 2, a wide one 4, and output type and depth 1 each, so one target with
    // both gives 2 + 1 + 1 = 4. A target is wide just when its mask bit is set and its class is a
    // wide one: class 27 stays at 2 despite the bit. The SIMD row would add up to 2 + 4 + 1 + 1 =
    // 8 at these rates and expects twice that, 16. Bypass gives 4 whatever the masks say.
    const Case cases[] = {
        {"one target", 0x1, 0, 0, 0, 0, 0, 0, 2},
        {"two targets, one wide", 0x3, 0x2, 25, 0, 0, 0, 0, 6},
        {"wide mask without a wide class", 0x3, 0x2, 27, 0, 0, 0, 0, 4},
        {"wide class 36", 0x3, 0x2, 36, 0, 0, 0, 0, 6},
        {"output type and depth", 0x1, 0, 0, 1, 1, 0, 0, 4},
        {"output type alone", 0x1, 0, 0, 1, 0, 0, 0, 3},
        {"SIMD mode keeps the sum", 0x3, 0x2, 31, 1, 1, 1, 0, 16},
        {"bypass", 0xFF, 0xFF, 25, 1, 1, 0, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_dsd dsd{};
        cstate_fsd fsd{};
        gles_block_store(fsd, CSTATE_FSD_RT_MASK, c.rt_mask);
        gles_block_store(fsd, CSTATE_FSD_SIMD_MODE, c.simd);
        gles_block_store(dsd, CSTATE_DSD_O_DEPTH_ENABLE, c.o_depth);
        // Starting with a bit that no unbypassed row uses shows that the target mask is merged in
        // with OR and does not replace what earlier draws left.
        uint32_t accumulated = 0x80;
        cstate_fs_output in{};
        in.job_kind = CSTATE_JOB_APPLICATION_DRAW;
        in.bypass = c.bypass;
        in.output_type = c.output_type;
        in.wide_target_mask = c.wide_mask;
        in.target_class[1] = c.class_of_target1;
        in.accumulated_rt_mask = &accumulated;
        cstate_set_fs_output_size(&in, &dsd, &fsd);
        EXPECT_EQ(c.size, gles_block_load(dsd, CSTATE_DSD_FS_OUTPUT_SIZE));
        EXPECT_EQ(c.size, gles_block_load(fsd, CSTATE_FSD_OUTPUT_SIZE));
        // Bypass clears the shader's target mask and must also leave the accumulated mask at 0x80,
        // so nothing is recorded as written.
        EXPECT_EQ(c.bypass != 0 ? 0u : c.rt_mask, gles_block_load(fsd, CSTATE_FSD_RT_MASK));
        EXPECT_EQ(c.bypass != 0 ? 0x80u : (0x80u | c.rt_mask), accumulated);
    }
    // Internal draws leave the accumulated mask alone.
    cstate_dsd dsd{};
    cstate_fsd fsd{};
    gles_block_store(fsd, CSTATE_FSD_RT_MASK, 0x3);
    uint32_t accumulated = 0;
    cstate_fs_output in{};
    in.job_kind = CSTATE_JOB_INTERNAL_DRAW;
    in.accumulated_rt_mask = &accumulated;
    cstate_set_fs_output_size(&in, &dsd, &fsd);
    // The output size is still computed for such a draw, 2 targets at 2 each; just the
    // accumulation depends on the job kind.
    EXPECT_EQ(0u, accumulated);
    EXPECT_EQ(4u, gles_block_load(dsd, CSTATE_DSD_FS_OUTPUT_SIZE));
}

TEST(CstatePsoFragment, RasterDescriptorFollowsFacesSamplesAndPrimitive)
{
    // Face flag 0x40 culls the front, 0x80 the back, and 0x20 sets the front face bit. Both cull
    // flags together give cull mode 0, not a third mode; the RenderingRule test covers that case
    // through the disable bit. Primitive 1 gives type 0, 2 and 6 give type 1, and 8 gives type 2.
    // Bit 13 is expected for lines with two samples but not for single sampled ones.
    struct Case {
        const char* name;
        uint8_t faces;
        uint32_t samples;
        uint32_t primitive;
        uint32_t cull, front, msaa, type, bit13;
    };
    // The template's PrimitiveType is 3 so that kept values show.
    const Case cases[] = {
        {"cull front", 0x40, 1, 7, 1, 0, 0, 3, 0},
        {"cull back, front face", 0x80 | 0x20, 1, 7, 2, 1, 0, 3, 0},
        {"cull both", 0xC0, 1, 7, 0, 0, 0, 3, 0},
        {"points", 0, 1, 1, 0, 0, 0, 0, 0},
        {"lines", 0, 2, 2, 0, 0, 1, 1, 1},
        {"line code 6 single sampled", 0, 1, 6, 0, 0, 0, 1, 0},
        {"code 7 keeps the template", 0, 4, 7, 0, 0, 2, 3, 0},
        {"code 8", 0, 8, 8, 0, 0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_pso pso{};
        // The raster descriptor takes its component count from the Isd in the same Pso, so the Isd
        // has to be complete before cstate_pso_build_rsd runs.
        gles_block_store(*Part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE), CSTATE_ISD_NUM_PEB_COMP, 13);
        cstate_rsd templ{};
        gles_block_store(templ, CSTATE_RSD_PRIMITIVE_TYPE, 3);
        gles_block_store(templ, CSTATE_RSD_SAMPLE_MASK, 0xFFFF);
        cstate_raster_inputs in{};
        in.raster_template = &templ;
        in.face_flags = c.faces;
        in.sample_count = c.samples;
        in.primitive = c.primitive;
        // Both attribute masks are stored one bit higher, as with the perspective mask of the Pso:
        // 0x3 becomes 0x6 and 0x4 becomes 0x8.
        in.flat_mask = 0x3;
        in.perspective_mask = 0x4;
        cstate_pso_build_rsd(&pso, &in);
        const cstate_rsd& rsd = *Part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
        EXPECT_EQ(c.cull, gles_block_load(rsd, CSTATE_RSD_CULL_MODE));
        EXPECT_EQ(c.front, gles_block_load(rsd, CSTATE_RSD_FRONT_FACE));
        EXPECT_EQ(c.msaa, gles_block_load(rsd, CSTATE_RSD_MSAA_MODE));
        EXPECT_EQ(c.type, gles_block_load(rsd, CSTATE_RSD_PRIMITIVE_TYPE));
        EXPECT_EQ(c.bit13, gles_block_load(rsd, CSTATE_RSD_BIT13));
        EXPECT_EQ(0xFFFFu, gles_block_load(rsd, CSTATE_RSD_SAMPLE_MASK));
        EXPECT_EQ(13u, gles_block_load(rsd, CSTATE_RSD_NUM_PEB_COMP));
        EXPECT_EQ(0x6u, gles_block_load(rsd, CSTATE_RSD_RVS_FLAT_ATTR_MASK));
        EXPECT_EQ(0x8u, gles_block_load(rsd, CSTATE_RSD_RVS_PERSP_ATTR_MASK));
    }
}

TEST(CstatePsoFragment, InputPointSizeOnlyForPointsFromTheLastVertexStage)
{
    struct Case {
        const char* name;
        uint8_t through_evaluation;
        uint32_t topology;
        uint32_t primitive;
        uint32_t vsd_point, tesd_point;
        uint32_t expected;
    };
    // through_evaluation selects whose point size output counts. The third row sets it in the
    // evaluation descriptor alone and still expects 0, because the vertex stage comes last there.
    // Both evaluation rows have topology 10, so the primitive has to tell points from triangles.
    const Case cases[] = {
        {"vertex stage, points", 0, 0, 1, 1, 0, 1},
        {"vertex stage, triangles", 0, 3, 4, 1, 0, 0},
        {"vertex stage without point size", 0, 0, 1, 0, 1, 0},
        {"evaluation stage, points", 1, 10, 1, 0, 1, 1},
        {"evaluation stage, triangles", 1, 10, 4, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cstate_pso pso{};
        gles_block_store(pso, CSTATE_PSO_TOPOLOGY, c.topology);
        gles_block_store(*Part<cstate_vsd>(pso, CSTATE_PSO_VSD_BYTE), CSTATE_VSD_OUTPUT_POINT_SIZE, c.vsd_point);
        gles_block_store(*Part<cstate_tesd>(pso, CSTATE_PSO_TESD_BYTE), CSTATE_TESD_OUTPUT_POINT_SIZE, c.tesd_point);
        cstate_rsd templ{};
        // The template carries the opposite of the expected value, so a builder that merely copied
        // the template would fail every row.
        gles_block_store(templ, CSTATE_RSD_INPUT_POINT_SIZE, 1 - c.expected);
        cstate_raster_inputs in{};
        in.raster_template = &templ;
        in.primitive = c.primitive;
        in.through_evaluation = c.through_evaluation;
        cstate_pso_build_rsd(&pso, &in);
        EXPECT_EQ(c.expected, gles_block_load(*Part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE), CSTATE_RSD_INPUT_POINT_SIZE));
    }
}

}  // namespace
