/*
 * Builds Psos from hand-made stage descriptors and draw state, without going through GL calls, and
 * checks the fields that result. A test fills the Executable and Program records, binds the
 * program to the state, adjusts the state and the request, and calls Build(). Most tests are
 * tables of cases whose last columns are the expected field values. Build() does not clear the
 * Pso, so a test that builds repeatedly zeroes it in between. A return of 0 is a built Pso, even
 * one that renders nothing, and 3 is a refused draw.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "gles/cstate/draw/jobs/cstate_coarse_z.h"
#include "gles/cstate/draw/jobs/cstate_internal_draw.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/tests/cstate_draw_fixture.h"

namespace pso_build_test {

using cstate_test::Executable;
using cstate_test::Program;

constexpr uint32_t kTriangles = 7;  // primitive code of triangle lists
constexpr uint32_t kPoints = 1;

// Adds a program, a request and a depth-stencil template to the base fixture, which supplies the
// state, the descriptor and its Pso.
class CstatePsoBuild : public cstate_test::DrawState {
protected:
    // Passes no draw record; a test that needs the record's results calls cstate_build_pso itself.
    int Build()
    {
        return cstate_build_pso(nullptr, dcd, &state, &request);
    }
    const cstate_dsd& Dsd()
    {
        return *Part<cstate_dsd>(CSTATE_PSO_DSD_BYTE);
    }
    // A depth-stencil template: depth test with the function, depth
    // writes, stencil test.
    void SetTemplate(uint32_t depth_func, bool depth_test, bool depth_write, bool stencil)
    {
        // Cleared first, so that no bit of an earlier case survives. The function is GL's
        // comparison counted from GL_NEVER: 1 is less, 2 equal, 4 greater, 7 always.
        memset(dsd_template, 0, sizeof(dsd_template));
        auto* dsd = reinterpret_cast<cstate_dsd*>(dsd_template);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, depth_test ? 1 : 0);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, depth_write ? 1 : 0);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_CMPR_OP, depth_func);
        gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, stencil ? 1 : 0);
        // The state only points at the fixture's array, so calling this again changes the template
        // in place.
        state.dsd_template = dsd_template;
    }
    // Stages a test hands the program record: they outlive the record.
    Executable kept_geometry;
    Executable kept_control;
    Program program;
    cstate_job_request request{};
    uint8_t dsd_template[12] = {};
};

TEST_F(CstatePsoBuild, StagesOfAVertexAndFragmentDraw)
{
    // The point size survives only for points; a multiview draw repeats
    // the outputs per view behind the view header.
    struct Case {
        const char* name;
        uint32_t primitive;
        uint8_t views;
        uint32_t topology, point_size, output_size, view_mask, array_index;
    };
    // Primitive code 7 becomes topology 3 and code 1 becomes topology 0. Two views give view mask
    // 3, one bit for each view.
    const Case cases[] = {
        {"triangles", kTriangles, 0, 3, 0, 3, 0, 0},
        {"points", kPoints, 0, 0, 1, 3, 0, 0},
        {"two views", kTriangles, 2, 3, 0, 9, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(pso, 0, sizeof(*pso));
        // The program's stage descriptors last across the cases, so the binning descriptor is
        // refilled from zero for each one.
        program.vertex.bvsd = cstate_bvsd{};
        gles_block_store(program.vertex.bvsd, CSTATE_BVSD_OUTPUT_SIZE, 3);
        // The stage claims to write a point size in every case; for triangles the build has to
        // drop it from the Pso's copy.
        gles_block_store(program.vertex.bvsd, CSTATE_BVSD_OUTPUT_POINT_SIZE, 1);
        gles_block_store(program.vertex.bvsd, CSTATE_BVSD_INPUT_IID, 1);
        program.Bind(&state);
        // Cleared so that the 1 expected below comes from this build, which takes it from the
        // binning stage's instance index input.
        state.instance_input = 0;
        request.topology = c.primitive;
        request.view_count = c.views;
        ASSERT_EQ(0, Build());
        const auto& bvsd = *Part<cstate_bvsd>(CSTATE_PSO_BVSD_BYTE);
        EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_NUM_VP));
        EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_RENDERING_DISABLE));
        EXPECT_EQ(c.topology, gles_block_load(*pso, CSTATE_PSO_TOPOLOGY));
        EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_VS_ENABLE));
        EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
        EXPECT_EQ(c.point_size, gles_block_load(bvsd, CSTATE_BVSD_OUTPUT_POINT_SIZE));
        EXPECT_EQ(c.output_size, gles_block_load(bvsd, CSTATE_BVSD_OUTPUT_SIZE));
        EXPECT_EQ(c.view_mask, gles_block_load(bvsd, CSTATE_BVSD_MULTI_VIEW_MASK));
        EXPECT_EQ(c.array_index, gles_block_load(bvsd, CSTATE_BVSD_OUTPUT_ARRAY_INDEX));
        EXPECT_EQ(1u, state.instance_input);
        EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TCS_ENABLE));
        EXPECT_EQ(0u, gles_block_load(*Part<cstate_tess>(CSTATE_PSO_TESS_BYTE), CSTATE_TESS_TESS_ON));
    }
}

TEST_F(CstatePsoBuild, TessellatedDrawTakesPatchesAndTheControlVariantOfTheInstanceInput)
{
    // Two control variants: entry 0 of tess_control serves draws that do not read the instance
    // index, entry 1 those that do. Their differing control point counts tell the test which one
    // was taken.
    Executable control_plain;
    Executable control_instanced;
    Executable evaluation;
    for (Executable* e : {&control_plain, &control_instanced}) {
        gles_block_store(e->tcsd, CSTATE_TCSD_TCS_ON, 1);
        gles_block_store(e->tcsd, CSTATE_TCSD_NUM_OCPS, 2);  // three output control points
    }
    // The field holds the count less one, so this variant puts out four control points.
    gles_block_store(control_instanced.tcsd, CSTATE_TCSD_NUM_OCPS, 3);
    gles_block_store(evaluation.tesd, CSTATE_TESD_TES_ON, 1);
    gles_block_store(evaluation.tesd, CSTATE_TESD_OUTPUT_SIZE, 2);
    gles_block_store(evaluation.vsd, CSTATE_VSD_VS_ON, 1);
    // A value the vertex stage does not share, so that finding 6 in the Pso's Vsd shows it came
    // from the evaluation stage.
    gles_block_store(evaluation.vsd, CSTATE_VSD_OUTPUT_SIZE, 6);
    program.record.tess_control[0] = control_plain.get();
    program.record.tess_control[1] = control_instanced.get();
    state.tes_variants[0] = evaluation.get();
    program.record.has_tess_layout = 1;
    program.record.tess_layout = {2, 0, 0, 1};
    program.Bind(&state);
    state.stage_mask |= CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    request.topology = kTriangles;
    request.groups[0] = 3;  // patch vertices

    ASSERT_EQ(0, Build());
    const auto& tess = *Part<cstate_tess>(CSTATE_PSO_TESS_BYTE);
    const auto& tcsd = *Part<cstate_tcsd>(CSTATE_PSO_TCSD_BYTE);
    EXPECT_EQ(CSTATE_TOPOLOGY_PATCH_LIST, gles_block_load(*pso, CSTATE_PSO_TOPOLOGY));
    EXPECT_EQ(1u, gles_block_load(tess, CSTATE_TESS_TESS_ON));
    EXPECT_EQ(9u, gles_block_load(tess, CSTATE_TESS_PATCH_NUM));  // 32 / 3 - 1
    // Three patch vertices, stored as the count less one.
    EXPECT_EQ(2u, gles_block_load(tcsd, CSTATE_TCSD_NUM_ICPS));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_TCS_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_TES_ENABLE));
    // The rendering pass runs the evaluation stage's vertex descriptor.
    EXPECT_EQ(6u, gles_block_load(*Part<cstate_vsd>(CSTATE_PSO_VSD_BYTE), CSTATE_VSD_OUTPUT_SIZE));

    // A binning stage that reads the instance index takes the other
    // control variant.
    memset(pso, 0, sizeof(*pso));
    // Changing the binning descriptor alone switches the variant; the program is not bound again.
    gles_block_store(program.vertex.bvsd, CSTATE_BVSD_INPUT_IID, 1);
    ASSERT_EQ(0, Build());
    EXPECT_EQ(3u, gles_block_load(tcsd, CSTATE_TCSD_NUM_OCPS));
    // The patch still has three input vertices, so the divisor 4 comes from the output control
    // points of the instanced variant.
    EXPECT_EQ(7u, gles_block_load(tess, CSTATE_TESS_PATCH_NUM));  // 32 / 4 - 1

    // The rendering draw of a geometry pass runs no tessellation.
    memset(pso, 0, sizeof(*pso));
    // The tessellation bits are still in the stage mask. The mode alone turns the stages off and
    // brings the topology back from patches to triangles.
    state.mode = CSTATE_MODE_GEOMETRY_RENDERING;
    ASSERT_EQ(0, Build());
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TCS_ENABLE));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TES_ENABLE));
    EXPECT_EQ(0u, gles_block_load(tess, CSTATE_TESS_TESS_ON));
    EXPECT_EQ(3u, gles_block_load(*pso, CSTATE_PSO_TOPOLOGY));
}

// A control stage whose chosen variant has no code refuses the draw (3)
// rather than running a null control descriptor; the variant of the other
// instance input does not stand in.
TEST_F(CstatePsoBuild, ATessellatedDrawWithoutControlCodeIsRefused)
{
    Executable control;
    gles_block_store(control.tcsd, CSTATE_TCSD_TCS_ON, 1);
    program.Bind(&state);
    state.stage_mask |= CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    request.topology = kTriangles;
    request.groups[0] = 3;
    struct Case {
        const char* name;
        const cpom_variant_entry* plain;
        const cpom_variant_entry* instanced;
        uint32_t input_iid;
    };
    // In the second and third rows one variant exists, but the instance input asks for the other:
    // input 0 looks at entry 0, input 1 at entry 1.
    for (const Case& c : {Case{"no executable", nullptr, nullptr, 0},
                          Case{"only the instanced one", nullptr, control.get(), 0},
                          Case{"only the plain one", control.get(), nullptr, 1}}) {
        SCOPED_TRACE(c.name);
        program.record.tess_control[0] = c.plain;
        program.record.tess_control[1] = c.instanced;
        gles_block_store(program.vertex.bvsd, CSTATE_BVSD_INPUT_IID, c.input_iid);
        memset(pso, 0, sizeof(*pso));
        EXPECT_EQ(3, Build());
        // The refusal must also leave the control stage off in the Pso.
        EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_TCS_ENABLE));
    }
}

TEST_F(CstatePsoBuild, WithoutFragmentStageTheFragmentSideStaysZeroAndNothingRenders)
{
    program.Bind(&state);
    // Assigned rather than or-ed, so the fragment bit is really gone. The build still succeeds; a
    // draw without fragments is valid and merely has rendering disabled.
    state.stage_mask = CSTATE_STAGE_BIT_VERTEX;
    request.topology = kTriangles;
    ASSERT_EQ(0, Build());
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_RENDERING_DISABLE));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
    EXPECT_EQ(1u, gles_block_load(*pso, CSTATE_PSO_VS_ENABLE));
    // The Rsd and the Dsd word, then the Fsd and the Isd up to the Vsd
    // (the stage enables and vertex-input counts sit between them).
    for (uint32_t byte = CSTATE_PSO_RSD_BYTE; byte < CSTATE_PSO_DSD_BYTE + 8; ++byte) {
        // Byte by byte, since a check of single fields would miss stray bits between them. The
        // offset is printed on failure.
        ASSERT_EQ(0, pso->bytes[byte]) << byte;
    }
    for (uint32_t byte = CSTATE_PSO_FSD_BYTE; byte < CSTATE_PSO_VSD_BYTE; ++byte) {
        ASSERT_EQ(0, pso->bytes[byte]) << byte;
    }
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_RVS_PERSP_PROTECT_MASK));
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
        EXPECT_EQ(0u, gles_block_load(*pso, cstate_pso_bsd(t).blend_mode));
    }
}

// A draw without colour targets tells its frame it writes no colour.
TEST_F(CstatePsoBuild, ADrawWithoutTargetsRecordsNoColourOutput)
{
    program.Bind(&state);
    request.topology = kTriangles;
    state.target_count = 0;
    // The result lands in the draw record, so the build is called directly with one instead of
    // through Build().
    cstate_draw_record record{};
    ASSERT_EQ(0, cstate_build_pso(&record, dcd, &state, &request));
    EXPECT_EQ(1, record.no_color_output);
}

TEST_F(CstatePsoBuild, RenderingRuleOfTheDraw)
{
    struct Case {
        const char* name;
        uint8_t face;
        uint8_t discard;
        uint32_t mode;
        uint32_t stages;
        uint32_t disable;
    };
    const uint32_t plain = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_FRAGMENT;
    // The geometry rendering draw takes its vertex code from this executable, so it needs one that
    // is switched on.
    gles_block_store(kept_geometry.vsd, CSTATE_VSD_VS_ON, 1);
    program.record.geometry_rendering = kept_geometry.get();
    // The face byte has one bit per face: 0x40 alone leaves a face to draw, while 0xC0 sets both
    // and disables rendering. A geometry stage disables it in the plain mode, where the geometry
    // pass only produces primitives, and the separate rendering draw enables it again.
    const Case cases[] = {
        {"plain", 0, 0, 1, plain, 0},
        {"front culled", 0x40, 0, 1, plain, 0},
        {"both faces culled", 0xC0, 0, 1, plain, 1},
        {"rasteriser discard", 0, 1, 1, plain, 1},
        {"geometry pass", 0, 0, 1, plain | CSTATE_STAGE_BIT_GEOMETRY, 1},
        {"geometry rendering draw", 0, 0, CSTATE_MODE_GEOMETRY_RENDERING, plain | CSTATE_STAGE_BIT_GEOMETRY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(pso, 0, sizeof(*pso));
        program.Bind(&state);
        state.stage_mask = c.stages;
        state.mode = c.mode;
        state.front_face_byte = c.face;
        request.discard_only = c.discard;
        request.topology = kTriangles;
        ASSERT_EQ(0, Build());
        EXPECT_EQ(c.disable, gles_block_load(*pso, CSTATE_PSO_RENDERING_DISABLE));
    }
}

TEST_F(CstatePsoBuild, ExecutablesOfTheVertexPasses)
{
    Executable evaluation;
    Executable geometry_binning;
    Executable geometry_rendering;
    state.tes_variants[0] = evaluation.get();
    program.record.geometry_binning = geometry_binning.get();
    program.record.geometry_rendering = geometry_rendering.get();
    program.Bind(&state);
    // The expected entries are compared by address, so each stage needs an executable of its own.
    const cpom_variant_entry* vertex = program.vertex.get();
    struct Case {
        const char* name;
        uint32_t stages;
        uint32_t mode;
        const cpom_variant_entry* last;
        const cpom_variant_entry* binning;
    };
    const uint32_t geometry = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_GEOMETRY;
    const uint32_t tess = CSTATE_STAGE_BIT_VERTEX | CSTATE_STAGE_BIT_TESS_EVALUATION;
    // Without a geometry stage, binning stays with the vertex stage even when tessellation comes
    // after it. The geometry pass has no last vertex stage and yields null. In the rendering draw
    // the geometry executables win over the evaluation stage, as the last row shows.
    const Case cases[] = {
        {"vertex", CSTATE_STAGE_BIT_VERTEX, 1, vertex, vertex},
        {"tessellation", tess, 1, evaluation.get(), vertex},
        {"geometry pass", geometry, 1, nullptr, vertex},
        {"geometry rendering", geometry, CSTATE_MODE_GEOMETRY_RENDERING, geometry_rendering.get(),
         geometry_binning.get()},
        {"geometry over tessellation", geometry | tess, CSTATE_MODE_GEOMETRY_RENDERING, geometry_rendering.get(),
         geometry_binning.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.stage_mask = c.stages;
        state.mode = c.mode;
        // No Pso is built here; both functions answer from the state alone.
        EXPECT_EQ(c.last, cstate_last_vertex_stage_executable(&state));
        EXPECT_EQ(c.binning, cstate_binning_vertex_executable(&state));
    }
}

TEST_F(CstatePsoBuild, DrawWithoutProgramRecordIsRefused)
{
    program.Bind(&state);
    state.draw_program = nullptr;
    EXPECT_EQ(3, Build());
    // The viewport count is 1 in a built Pso, so zero shows that the refusal came before it was
    // filled in.
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_NUM_VP));
}

TEST_F(CstatePsoBuild, DepthStencilFollowsTheTemplateAndTheAttributes)
{
    program.Bind(&state);
    SetTemplate(4, true, true, false);  // GL_GREATER
    // One prefetched attribute is enough to set the prefetch bit. No normal attribute is given, so
    // that enable is expected to stay 0.
    gles_block_store(program.fragment.isd, CSTATE_ISD_NUM_PREFETCH_ATTR, 1);
    gles_block_store(program.fragment.isd, CSTATE_ISD_BYPASS_ENABLE, 1);
    // Carried into the depth data source field unchanged.
    program.record.depth_source = 2;
    request.topology = kTriangles;
    ASSERT_EQ(0, Build());
    EXPECT_EQ(1u, gles_block_load(Dsd(), CSTATE_DSD_DEPTH_TEST_ENABLE));
    EXPECT_EQ(4u, gles_block_load(Dsd(), CSTATE_DSD_DEPTH_CMPR_OP));
    EXPECT_EQ(1u, gles_block_load(Dsd(), CSTATE_DSD_PREFETCH_ATTR_ENABLE));
    EXPECT_EQ(0u, gles_block_load(Dsd(), CSTATE_DSD_NORMAL_ATTR_ENABLE));
    EXPECT_EQ(1u, gles_block_load(Dsd(), CSTATE_DSD_O_BYPASS_MODE_ENABLE));
    EXPECT_EQ(2u, gles_block_load(Dsd(), CSTATE_DSD_DEPTH_DATA_SOURCE));
    // One 4-byte target, halved without SIMD mode.
    EXPECT_EQ(2u, gles_block_load(Dsd(), CSTATE_DSD_FS_OUTPUT_SIZE));
    // The build also writes to the state: bit 0 stands for the single colour target.
    EXPECT_EQ(1u, state.accumulated_rt_mask);
    EXPECT_EQ(1u, gles_block_load(Dsd(), CSTATE_DSD_ZS_OP_MODE));
}

TEST_F(CstatePsoBuild, FragmentStageWithoutOutputsWhileDepthWritesIsSwitchedOff)
{
    // An empty target mask means the code writes no colour, which makes the output size 0 whatever
    // the SIMD mode.
    gles_block_store(program.fragment.fsd, CSTATE_FSD_RT_MASK, 0);
    gles_block_store(program.fragment.fsd, CSTATE_FSD_SIMD_MODE, 1);
    program.Bind(&state);
    SetTemplate(1, true, true, false);
    request.topology = kTriangles;
    ASSERT_EQ(0, Build());
    EXPECT_EQ(0u, gles_block_load(Dsd(), CSTATE_DSD_FS_OUTPUT_SIZE));
    // The depth writes of the template do not need the fragment stage, so the pipe ends after the
    // early depth test.
    EXPECT_EQ(1u, gles_block_load(Dsd(), CSTATE_DSD_EZ_END_PIPE));
    EXPECT_EQ(0u, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
    // The stage is off in two places, the Pso's enable bit and its copy of the Fsd, and the two
    // must agree.
    EXPECT_EQ(0u, gles_block_load(*Part<cstate_fsd>(CSTATE_PSO_FSD_BYTE), CSTATE_FSD_FS_ON));
}

TEST_F(CstatePsoBuild, DepthStencilModeOfTheDraw)
{
    struct Case {
        const char* name;
        uint32_t func;
        bool depth_test, depth_write, stencil;
        uint8_t kill, output_depth;
        uint8_t timing, force_early, dsd_flags;
        uint32_t extra_stages;
        uint32_t mode, bit61;
    };
    // The mode is 0 without tests, 1 for a plain test, 2 or 3 once timing or an earlier stage
    // matters. Forced early gives 2 even over late-only timing. With geometry and stencil, an
    // active depth test with less or always gives 3, while equal or a disabled depth test gives 2.
    // The killing rows differ only in flag 3, which sets bit 61 and leaves the mode alone.
    const Case cases[] = {
        {"no tests", 1, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"plain depth test", 1, true, true, false, 0, 0, 0, 0, 0, 0, 1, 0},
        {"killing pixels", 1, true, true, false, 1, 0, 0, 0, 0, 0, 1, 0},
        {"killing pixels, flag 3", 1, true, true, false, 1, 0, 0, 0, CSTATE_DSD_FLAG_3, 0, 1, 1},
        {"writes depth", 1, true, true, false, 0, 1, 0, 0, 0, 0, 2, 0},
        {"early tests only", 1, false, false, false, 0, 0, CSTATE_DEPTH_TIMING_EARLY_ONLY, 0, 0, 0, 2, 0},
        {"late tests only", 1, true, false, false, 0, 0, CSTATE_DEPTH_TIMING_LATE_ONLY, 0, 0, 0, 3, 0},
        {"late only, forced early", 1, true, false, false, 0, 0, CSTATE_DEPTH_TIMING_LATE_ONLY, 1, 0, 0, 2, 0},
        {"geometry, depth writes", 1, true, true, false, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_GEOMETRY, 3, 0},
        {"geometry, stencil, always", 7, true, true, true, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_GEOMETRY, 3, 0},
        {"geometry, stencil only, always", 7, false, true, true, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_GEOMETRY, 2, 0},
        {"geometry, stencil, equal", 2, true, true, true, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_GEOMETRY, 2, 0},
        {"geometry, stencil, less", 1, true, true, true, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_GEOMETRY, 3, 0},
        {"geometry, stencil, less, forced early", 1, true, true, true, 0, 0, 0, 1, 0, CSTATE_STAGE_BIT_GEOMETRY, 2,
         0},
        {"control stage, nothing written", 1, true, false, false, 0, 0, 0, 0, 0, CSTATE_STAGE_BIT_TESS_CONTROL, 3, 0},
    };
    // The rows with geometry or control stages need executables to be found; a control stage
    // without code would be refused with 3.
    program.record.geometry_rendering = kept_geometry.get();
    program.record.tess_control[0] = kept_control.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(pso, 0, sizeof(*pso));
        // Entry 3 of the flags says that the code kills pixels, entry 0 that it writes depth.
        program.fragment.fragment_flags[3] = c.kill;
        program.fragment.fragment_flags[0] = c.output_depth;
        program.Bind(&state);
        state.stage_mask |= c.extra_stages;
        // The plain mode, so a geometry row is the geometry pass and not its rendering draw.
        state.mode = 1;
        SetTemplate(c.func, c.depth_test, c.depth_write, c.stencil);
        state.depth_timing = c.timing;
        state.force_early_depth = c.force_early;
        state.dsd_flags = c.dsd_flags;
        request.topology = kTriangles;
        ASSERT_EQ(0, Build());
        EXPECT_EQ(c.mode, gles_block_load(Dsd(), CSTATE_DSD_ZS_OP_MODE));
        EXPECT_EQ(c.bit61, gles_block_load(Dsd(), CSTATE_DSD_BIT61));
    }
}

TEST_F(CstatePsoBuild, DrawWhoseColourNobodyKeepsEndsItsPipe)
{
    struct Case {
        const char* name;
        bool output_depth;
        uint8_t record_flags;
        uint32_t lz, ez, fs;
    };
    // When the depth is known early, the fragment stage has nothing left to do and is dropped.
    // When the shader writes the depth, the stage must run, so the pipe ends after the late test
    // instead. A set record flag keeps the stage and neither end bit is set.
    const Case cases[] = {
        {"early depth: the fragment stage goes", false, 0, 0, 1, 0},
        {"shader depth: the late pipe ends", true, 0, 1, 0, 1},
        {"fragment record keeps the stage", false, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memset(pso, 0, sizeof(*pso));
        program.fragment.fragment_flags[0] = c.output_depth ? 1 : 0;
        program.record.fragment_record_flags = c.record_flags;
        program.Bind(&state);
        // Zero says that no target keeps any colour, the value cstate_note_colour_writes leaves
        // when nothing is kept.
        state.blend_flag_byte = 0;
        SetTemplate(1, true, false, false);
        request.topology = kTriangles;
        ASSERT_EQ(0, Build());
        EXPECT_EQ(c.lz, gles_block_load(Dsd(), CSTATE_DSD_LZ_END_PIPE));
        EXPECT_EQ(c.ez, gles_block_load(Dsd(), CSTATE_DSD_EZ_END_PIPE));
        EXPECT_EQ(c.fs, gles_block_load(*pso, CSTATE_PSO_FS_ENABLE));
    }
}

}  // namespace pso_build_test

namespace pso_build_test {

// Whether a draw keeps any colour, and whether its fragment code writes a
// channel that is kept, from the attached targets' colour masks, the draw
// buffers draws write and the channels the code writes per target.
TEST_F(CstatePsoBuild, TheColourTheTargetsKeepDecidesWhetherTheFragmentWritesAny)
{
    // A second colour target beside the fixture's own blend state, so the cases can tell the two
    // apart.
    cblend_state second{};
    cblend_state_init(&second, context, nullptr);
    cblend_state_set_target_slot(&second, 1, 2);
    state.blend_targets[1] = &second;
    struct Case {
        const char* name;
        uint32_t count, target_mask, active;
        uint32_t masks[2], written[2];
        uint8_t flag, writes_none;
    };
    // Bit 1 is red and bit 8 alpha. In the third row 1 & 8 is 0: colour is kept, but none that the
    // code writes. In the fifth row target 0 gives 0 & 15 = 0 and target 1 gives 15 & 4 = 4, so
    // something is written. The last three rows remove target 1 by the count, the attachment mask
    // and the draw buffers in turn.
    const Case cases[] = {
        {"every channel kept and written", 1, 0xFF, 0xFF, {15, 15}, {15, 0}, 1, 0},
        {"nothing kept", 1, 0xFF, 0xFF, {0, 15}, {15, 0}, 0, 1},
        {"red kept, only alpha written", 1, 0xFF, 0xFF, {1, 15}, {8, 0}, 1, 1},
        {"kept but nothing written", 1, 0xFF, 0xFF, {15, 15}, {0, 0}, 1, 1},
        {"second target keeps what the code writes", 2, 0xFF, 0xFF, {0, 15}, {15, 4}, 1, 0},
        {"second target past the count", 1, 0xFF, 0xFF, {0, 15}, {15, 4}, 0, 1},
        {"second target not attached", 2, 0x01, 0xFF, {0, 15}, {15, 4}, 0, 1},
        {"second draw buffer not written", 2, 0xFF, 0x01, {0, 15}, {15, 4}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.target_count = c.count;
        state.target_mask = c.target_mask;
        cblend_state_set_color_mask(&blend, c.masks[0]);
        cblend_state_set_color_mask(&second, c.masks[1]);
        // The other six targets are zero and count as not written.
        const uint32_t written[8] = {c.written[0], c.written[1]};
        // Neither 0 nor 1, so the flag checked below must have been stored by the call.
        state.blend_flag_byte = 0xAA;
        EXPECT_EQ(c.writes_none, cstate_note_colour_writes(&state, written, c.active));
        EXPECT_EQ(c.flag, state.blend_flag_byte);
    }
    // The state borrows the pointer, so the local blend state is detached before it is released
    // and goes out of scope.
    state.blend_targets[1] = nullptr;
    cblend_state_release(&second);
}

}  // namespace pso_build_test
