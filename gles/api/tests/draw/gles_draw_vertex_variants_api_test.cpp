// A draw of an ES 3.2 context through the GL entry points runs the vertex
// stage of its linked program as the binning and the rendering executable:
// the draw selects both by their keys, its pipeline state names each one's
// installed code, and each vertex slot's uniform block holds the values the
// stage reads.  Only the built-in uniforms' refresh, which no layer builds
// yet, is stood in for.  Its fragment stage is installed as two
// executables, the plain one and the filtered one the compiler adds for an
// application's link, and the draw picks between them twice: the program
// preparation by the stage's filter record, the draw state by the
// tile-load binding the stage's executable information names.
#include <string.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_draw_fixture.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/jobs/cstate_draw_block.h"
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_draw_vertex_variants_api_test {
namespace {

using Current = GlesTestCurrent;

// What one draw job named, read when the builder had made it.
struct Draw {
    // The selected vertex variants A, B and C: their flags (~0 for none)
    // and code addresses.
    uint32_t flags[3] = {};
    uint64_t code[3] = {};
    uint32_t code_size[3] = {};
    // The low code-address words of the binning and rendering vertex
    // descriptors of the draw's pipeline state.
    uint32_t binning_pc = 0;
    uint32_t rendering_pc = 0;
    // Their stage switches.
    uint32_t binning_on = 0;
    uint32_t rendering_on = 0;
    // The first 16 bytes of the vertex and binning-vertex uniform blocks
    // of the draw's resource mapping.
    float vertex_values[4] = {};
    float binning_values[4] = {};
    // The fragment variant the draw state selected (~0 for none), its code
    // address, and the code-address word of the pipeline state's fragment
    // descriptor.
    uint32_t fragment_flags = ~0u;
    uint64_t fragment_code = 0;
    uint32_t fragment_pc = 0;
    // Whether the pipeline state loads the tile for the fragment stage (its
    // Isd and Dsd switches) and target 0 blends with the destination.
    uint32_t load_tile = 0;
    uint32_t load_cmd = 0;
    uint32_t use_dest = 0;
};
std::vector<Draw>* g_draws = nullptr;

const uint8_t* At(const void* near, uint64_t address)
{
    // Descriptors name the low 32 bits of addresses inside the frame's
    // 4 GiB window.
    return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(near) & ~uintptr_t{0xFFFFFFFF}) |
                                            (address & 0xFFFFFFFF));
}

uint32_t WordAt(const uint8_t* bytes, uint32_t at)
{
    uint32_t word = 0;
    memcpy(&word, bytes + at, sizeof(word));
    return word;
}

void ReadBlock(const void* rmu, uint32_t slot, float (&values)[4])
{
    const cstate_stage_uniform_ref ref = cstate_stage_uniform_block(rmu, slot);
    if (ref.address != 0 && ref.size_count != 0) {
        memcpy(values, At(rmu, ref.address), sizeof(values));
    }
}

// The draw path's own program draw, with what each draw job names
// recorded.
gles_draw_ops g_base;
int PrepareAndRecord(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record)
{
    const int status = g_base.prepare_program_draw(state, request, record);
    if (status != 0) {
        return status;
    }
    for (uint32_t i = 0; i < record->job_count; ++i) {
        const auto* block = static_cast<const uint8_t*>(cstate_draw_record_job(record, static_cast<int32_t>(i))->job);
        if (block == nullptr || Kmd::GlesCmdGet(block, Kmd::GLES_JOB_TYPE) != Kmd::GLES_JOB_BINNING) {
            continue;
        }
        Draw draw;
        for (uint32_t v = 0; v < 3; ++v) {
            const auto* entry = static_cast<const cpom_variant_entry*>(state->vertex_variants[v]);
            draw.flags[v] = entry != nullptr ? entry->variant->variant_flags : ~0u;
            draw.code[v] = entry != nullptr ? entry->variant->code_address : 0;
            draw.code_size[v] = entry != nullptr ? entry->variant->code_size : 0;
        }
        const auto* bjd = reinterpret_cast<const cstate_bjd*>(block);
        const auto* dcd = reinterpret_cast<const cstate_dcd*>(At(block, gles_block_load(*bjd, CSTATE_BJD_DCD_PTR)));
        const uint8_t* pso = At(block, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR));
        // The code address is the binning descriptor's third word and the
        // rendering descriptor's second.
        draw.binning_pc = WordAt(pso, CSTATE_PSO_BVSD_BYTE + 8);
        draw.rendering_pc = WordAt(pso, CSTATE_PSO_VSD_BYTE + 4);
        auto* pso_block = reinterpret_cast<cstate_pso*>(const_cast<uint8_t*>(pso));
        draw.binning_on = gles_block_load(*cstate_pso_part<cstate_bvsd>(pso_block, CSTATE_PSO_BVSD_BYTE),
                                          CSTATE_BVSD_VS_ON);
        draw.rendering_on = gles_block_load(*cstate_pso_part<cstate_vsd>(pso_block, CSTATE_PSO_VSD_BYTE),
                                            CSTATE_VSD_VS_ON);
        const uint8_t* rmu = At(block, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR));
        ReadBlock(rmu, 1, draw.vertex_values);
        ReadBlock(rmu, 6, draw.binning_values);
        if (const auto* fragment = static_cast<const cpom_variant_entry*>(state->fragment_variant);
            fragment != nullptr) {
            draw.fragment_flags = fragment->variant->variant_flags;
            draw.fragment_code = fragment->variant->code_address;
        }
        // The fragment descriptor's code address is its third word.
        draw.fragment_pc = WordAt(pso, CSTATE_PSO_FSD_BYTE + 8);
        draw.load_tile = gles_block_load(*cstate_pso_part<cstate_isd>(pso_block, CSTATE_PSO_ISD_BYTE),
                                         CSTATE_ISD_LOAD_TILE_ENABLE);
        draw.load_cmd = gles_block_load(*cstate_pso_part<cstate_dsd>(pso_block, CSTATE_PSO_DSD_BYTE),
                                        CSTATE_DSD_LOAD_CMD_ENABLE);
        draw.use_dest = gles_block_load(*pso_block, cstate_pso_bsd(0).use_dest);
        g_draws->push_back(draw);
    }
    return status;
}

const gles_draw_ops& Ops()
{
    static gles_draw_ops ops = [] {
        gles_draw_ops_register(nullptr);
        g_base = gles_draw_ops_current();
        gles_draw_ops o = g_base;
        o.prepare_builtin_uniforms = [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) {
            return 1;
        };
        o.prepare_program_draw = PrepareAndRecord;
        return o;
    }();
    return ops;
}

const char kVertex[] =
    "#version 310 es\n"
    "uniform vec4 shift;\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0) + shift; }\n";
const char kFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";

const char kVaryingVertex[] =
    "#version 310 es\n"
    "out vec2 uv;\n"
    "void main() { uv = vec2(float(gl_VertexID)); gl_Position = vec4(uv, 0.0, 1.0); }\n";
const char kVaryingFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "in vec2 uv;\n"
    "out vec4 color;\n"
    "void main() { color = tint * uv.x; }\n";

std::vector<uint8_t> Installed(const cpom_stage_variant& variant)
{
    cmem_mapping mapping = {};
    if (cmem_handle_map(const_cast<cmem_handle*>(&variant.code_memory), &mapping) != 0) {
        return {};
    }
    std::vector<uint8_t> bytes(mapping.cpu, mapping.cpu + variant.code_size);
    cmem_map_release(&mapping);
    return bytes;
}

class GlesDrawVertexVariantsApi : public GlesCurrentDrawTest {
protected:
    void SetUp() override
    {
        GlesCurrentDrawTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_draws = &draws;
        gles_draw_ops_register(&Ops());
        ASSERT_NO_FATAL_FAILURE(MakeCurrentContext());
    }
    void TearDown() override
    {
        GlesCurrentDrawTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_draws = nullptr;
    }
    // The vertex stage's executables as one draw ran them.
    static void ExpectVertexExecutables(const Draw& d, const float (&shift)[4])
    {
        // Variant A is the binning executable, B the rendering one; the
        // program has no rendering executable of the second kind.
        EXPECT_EQ(0x80000u, d.flags[0]);
        EXPECT_EQ(0x200000u, d.flags[1]);
        EXPECT_EQ(~0u, d.flags[2]);
        // Each is installed code of its own, and the pipeline state's binning
        // and rendering vertex descriptors name it.
        ASSERT_NE(0u, d.code[0]);
        ASSERT_NE(0u, d.code[1]);
        EXPECT_NE(d.code[0], d.code[1]);
        EXPECT_NE(0u, d.code_size[0]);
        EXPECT_EQ(1u, d.binning_on);
        EXPECT_EQ(1u, d.rendering_on);
        EXPECT_EQ(static_cast<uint32_t>(d.code[0]), d.binning_pc);
        EXPECT_EQ(static_cast<uint32_t>(d.code[1]), d.rendering_pc);
        // The draw's resource mapping gives both vertex slots a uniform block
        // holding what the stage reads.
        EXPECT_EQ(0, memcmp(shift, d.vertex_values, sizeof(shift)));
        EXPECT_EQ(0, memcmp(shift, d.binning_values, sizeof(shift)));
    }
    std::vector<Draw> draws;
};

TEST_F(GlesDrawVertexVariantsApi, ADrawRunsTheBinningAndRenderingExecutablesOfItsVertexStage)
{
    const GLuint program = LinkAndUse(context, {{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, kFragment}});
    ASSERT_NE(nullptr, context->programs.current.linked) << "the program links";
    const float shift[4] = {0.5f, -0.25f, 0.0f, 0.0f};
    const float tint[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    gles_uniform4fv(context, gles_get_uniform_location(context, program, "shift"), 1, shift);
    gles_uniform4fv(context, gles_get_uniform_location(context, program, "tint"), 1, tint);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, draws.size()) << "the draw builds its job";
    const Draw d = draws[0];

    ExpectVertexExecutables(d, shift);

    // A second draw of the same program selects the same executables.
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, draws.size());
    EXPECT_EQ(d.code[0], draws[1].code[0]);
    EXPECT_EQ(d.code[1], draws[1].code[1]);
}

// A pipeline object's separable vertex program carries the executables
// that write memory for later stages too; a draw with a fragment program
// still runs its binning and rendering ones.
TEST_F(GlesDrawVertexVariantsApi, APipelinesSeparableVertexProgramRunsItsBinningAndRenderingExecutables)
{
    const char* const vertex[] = {kVertex};
    const char* const fragment[] = {kFragment};
    const GLuint vs = gles_create_shader_programv(context, GL_VERTEX_SHADER, 1, vertex);
    const GLuint fs = gles_create_shader_programv(context, GL_FRAGMENT_SHADER, 1, fragment);
    ASSERT_NE(0u, vs);
    ASSERT_NE(0u, fs);
    const float shift[4] = {-1.0f, 2.0f, 0.25f, 0.0f};
    gles_program_uniform4fv(context, vs, gles_get_uniform_location(context, vs, "shift"), 1, shift);
    GLuint pipe = 0;
    gles_gen_program_pipelines(context, 1, &pipe);
    gles_use_program_stages(context, pipe, GL_VERTEX_SHADER_BIT, vs);
    gles_use_program_stages(context, pipe, GL_FRAGMENT_SHADER_BIT, fs);
    gles_bind_program_pipeline(context, pipe);
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));

    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(1u, draws.size()) << "the pipeline draw builds its job";
    ExpectVertexExecutables(draws[0], shift);
}

// glLinkProgram installs both executables of the fragment stage, each its
// own copy of the stage's code; the program preparation takes the filtered
// one (the stage's filter record does not make its third word 3), while the
// draw state, whose fragment stage names no tile-load binding, runs the
// plain one, and the pipeline state names that one's code.  The two carry
// the same flags word, so the properties the preparation mirrors into the
// context are those of the code the draw runs.
TEST_F(GlesDrawVertexVariantsApi, ALinkedProgramInstallsBothFragmentExecutablesAndTheDrawRunsOne)
{
    const GLuint program = LinkAndUse(context, {{GL_VERTEX_SHADER, kVaryingVertex}, {GL_FRAGMENT_SHADER, kVaryingFragment}});
    gles_linked_state* linked = context->programs.current.linked;
    ASSERT_NE(nullptr, linked) << "the program links";
    const cpom_stage_executable* executable = linked->linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(nullptr, executable);
    ASSERT_EQ(8u, executable->set.variant_count) << "the two and each one's three blend-jump executables";
    const cpom_variant_entry* plain = cpom_executables_find(executable, 0);
    const cpom_variant_entry* filtered = cpom_executables_find(executable, CPOM_VARIANT_FILTERED);
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, filtered);
    EXPECT_EQ(1u, executable->advanced_filter);
    EXPECT_NE(3u, executable->advanced_filter_words[2]);
    const std::vector<uint8_t> source(kVaryingFragment, kVaryingFragment + strlen(kVaryingFragment));
    for (const cpom_variant_entry* entry : {plain, filtered}) {
        EXPECT_NE(0u, entry->variant->code_address);
        EXPECT_EQ(0u, entry->variant->code_address % 64);
        EXPECT_EQ(source, Installed(*entry->variant)) << "the stand-in's code is the stage's text";
    }
    EXPECT_NE(plain->variant->code_address, filtered->variant->code_address);
    EXPECT_EQ(plain->variant->flags, filtered->variant->flags);
    EXPECT_EQ(filtered, gles_program_fragment_variant(linked));

    const float tint[4] = {0.5f, 0.25f, 1.0f, 1.0f};
    gles_uniform4fv(context, gles_get_uniform_location(context, program, "tint"), 1, tint);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    EXPECT_NO_GL_ERROR(context);
    ASSERT_EQ(2u, draws.size()) << "each draw builds its job";
    for (const Draw& d : draws) {
        EXPECT_EQ(0u, d.fragment_flags) << "no tile-load binding: the plain executable";
        EXPECT_EQ(plain->variant->code_address, d.fragment_code);
        EXPECT_EQ(static_cast<uint32_t>(plain->variant->code_address), d.fragment_pc);
    }
    EXPECT_EQ(filtered, gles_program_fragment_variant(linked)) << "cached with its key";
    gles_entry_glFinish<Current>();
    EXPECT_NO_GL_ERROR(context);
}

// A fragment stage that reads the colour its target holds (framebuffer
// fetch) has the draw load the tile and blend target 0 with the
// destination; one that does not has the tile load dropped.
TEST_F(GlesDrawVertexVariantsApi, AFragmentStageReadingItsTargetHasTheDrawLoadTheTile)
{
    const char* fetch =
        "#version 310 es\n"
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision highp float;\n"
        "uniform vec4 tint;\n"
        "layout(location = 0) inout vec4 color;\n"
        "void main() { color = color * tint; }\n";
    // The forms clients write most: an inout output with no layout, and
    // GLSL ES 1.00's gl_LastFragData.
    const char* fetch_unqualified =
        "#version 300 es\n"
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision highp float;\n"
        "uniform vec4 tint;\n"
        "inout vec4 color;\n"
        "void main() { color = color * tint; }\n";
    const char* last_frag_data =
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision mediump float;\n"
        "uniform vec4 tint;\n"
        "void main() { gl_FragColor = gl_LastFragData[0] * tint; }\n";
    const char* vertex300 = "#version 300 es\nin vec4 position;\nvoid main() { gl_Position = position; }\n";
    const char* vertex100 = "attribute vec4 position;\nvoid main() { gl_Position = position; }\n";
    const struct {
        const char* what;
        const char* vertex;
        const char* fragment;
        uint32_t loads;
    } cases[] = {
        {"plain output", kVertex, kFragment, 0},
        {"framebuffer fetch", kVertex, fetch, 1},
        {"framebuffer fetch without a layout", vertex300, fetch_unqualified, 1},
        {"gl_LastFragData", vertex100, last_frag_data, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        draws.clear();
        LinkAndUse(context, {{GL_VERTEX_SHADER, c.vertex}, {GL_FRAGMENT_SHADER, c.fragment}});
        ASSERT_NE(nullptr, context->programs.current.linked) << "the program links";
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        EXPECT_NO_GL_ERROR(context);
        ASSERT_EQ(1u, draws.size());
        EXPECT_EQ(c.loads, draws[0].load_tile);
        EXPECT_EQ(c.loads, draws[0].load_cmd);
        EXPECT_EQ(c.loads, draws[0].use_dest);
    }
}

}  // namespace
}  // namespace gles_draw_vertex_variants_api_test
