// A program's vertex attributes through an ES 3.2 context on the emulated
// device: the link's attribute mask, and a draw whose vertex inputs join
// the program's input lists with the array's attribute records (one from a
// buffer, one from client memory).  The frame intake and the draw's built-in
// uniforms record what they receive.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_draw_fixture.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace gles_draw_attributes_test {
namespace {

using Current = GlesTestCurrent;

// What the draw handed the job builder: the vertex-input fields of the
// pipeline-state block as the builder fills them, and the vertex buffers.
struct Recorder {
    uint32_t jobs = 0;
    uint32_t builds = 0;
    cstate_pso pso{};
    cstate_vertex_buffers buffers{};
};
Recorder* g_recorder = nullptr;

int BuildInputs(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record*)
{
    const cstate_draw_program* program = state->draw_program;
    if (program == nullptr || program->vertex_inputs.program == nullptr || program->vertex_buffers == nullptr) {
        return 3;
    }
    cstate_vertex_inputs_draw inputs = program->vertex_inputs;
    inputs.instancing = request->multi_instance;
    g_recorder->pso = cstate_pso{};
    cstate_build_vertex_inputs(state, &inputs, &g_recorder->pso);
    g_recorder->buffers = *program->vertex_buffers;
    ++g_recorder->builds;
    return 0;
}

const gles_draw_ops& Recording()
{
    static gles_draw_ops ops = [] {
        gles_draw_ops_register(nullptr);
        gles_draw_ops o = gles_draw_ops_current();
        o.draw_check_texture_feedback = [](gles_context*, gles_draw_call*, int) { return 1; };
        o.prepare_builtin_uniforms = [](gles_context*, gles_draw_call*, const gles_program_view*, uint32_t) {
            return 1;
        };
        o.build_job = BuildInputs;
        static const auto real = o.prepare_program_draw;
        o.prepare_program_draw = [](cstate_draw_state* state, const cstate_job_request* request,
                                    cstate_draw_record* record) {
            const int recorded = BuildInputs(state, request, record);
            return recorded != 0 ? recorded : real(state, request, record);
        };
        o.add_writes = [](cframe_manager*, const gles_draw_resource*, uint32_t) { return 0; };
        o.add_reads = [](cframe_manager*, const gles_draw_resource*, uint32_t) { return 0; };
        o.add_waits = [](cframe_manager*, void* const*, uint32_t) { return 0; };
        o.add_job = [](cframe_manager*, cstate_draw_record*) {
            ++g_recorder->jobs;
            return 0;
        };
        return o;
    }();
    return ops;
}

const char kVertex[] =
    "#version 300 es\n"
    "in vec2 offset;\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position + vec4(offset, 0.0, 0.0); }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

class GlesDrawAttributes : public GlesCurrentDrawTest {
protected:
    void SetUp() override
    {
        GlesCurrentDrawTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        recorder = std::make_unique<Recorder>();
        g_recorder = recorder.get();
        gles_draw_ops_register(&Recording());
        ASSERT_NO_FATAL_FAILURE(MakeCurrentContext());
    }
    void TearDown() override
    {
        GlesCurrentDrawTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_recorder = nullptr;
    }
    // A separable program of the two stages (its vertex stage runs as the
    // executable feeding the rasteriser), with the given attribute
    // bindings; 0 when it does not link, with its log.
    GLuint Link(const char* vertex, const std::vector<std::pair<GLuint, const char*>>& bindings, std::string* log,
                const char* fragment = kFragment)
    {
        const GLuint program = gles_create_program(context);
        gles_program_parameteri(context, program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        AttachStages(context, program, {{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}});
        for (const auto& [index, name] : bindings) {
            gles_bind_attrib_location(context, program, index, name);
        }
        gles_link_program(context, program);
        GLint linked = 0;
        gles_get_programiv(context, program, GL_LINK_STATUS, &linked);
        char text[1024] = {};
        gles_get_program_info_log(context, program, sizeof(text), nullptr, text);
        *log = text;
        return linked == GL_TRUE ? program : 0;
    }
    std::unique_ptr<Recorder> recorder;
};

// One attribute bound to location 3 and one placed by the link: their
// locations, the program's attribute mask, and a draw instanced over the
// buffer-backed one (divisor 2) while the other comes from client memory.
TEST_F(GlesDrawAttributes, ABoundAndAPlacedAttributeReachTheDrawsVertexInputs)
{
    std::string log;
    const GLuint program = Link(kVertex, {{3, "position"}}, &log);
    ASSERT_NE(0u, program) << log;
    EXPECT_EQ(3, gles_get_attrib_location(context, program, "position"));
    EXPECT_EQ(0, gles_get_attrib_location(context, program, "offset"));
    gles_use_program(context, program);
    ASSERT_NE(nullptr, context->programs.current.linked);
    EXPECT_EQ((1u << 0) | (1u << 3), context->programs.current.linked->linked->active_attributes);
    EXPECT_EQ((1u << 0) | (1u << 3), context->vertex_arrays.active_attrib_mask);

    float positions[3][4] = {};
    GLuint buffer = 0;
    gles_gen_buffers(context, 1, &buffer);
    gles_bind_buffer(context, GL_ARRAY_BUFFER, buffer);
    gles_buffer_data(context, GL_ARRAY_BUFFER, sizeof(positions), positions, GL_STATIC_DRAW);
    gles_vertex_attrib_pointer(context, 3, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    gles_vertex_attrib_divisor(context, 3, 2);
    gles_bind_buffer(context, GL_ARRAY_BUFFER, 0);
    const float offsets[3][2] = {{0.5f, 0.25f}, {1.5f, 1.25f}, {2.5f, 2.25f}};
    gles_vertex_attrib_pointer(context, 0, 2, GL_FLOAT, GL_FALSE, 0, offsets);
    gles_enable_vertex_attrib_array(context, 0);
    gles_enable_vertex_attrib_array(context, 3);

    gles_entry_glDrawArraysInstanced<Current>(GL_TRIANGLES, 0, 3, 4);
    EXPECT_NO_GL_ERROR(context);
    EXPECT_EQ(1u, recorder->builds);
    EXPECT_EQ(1u, recorder->jobs);

    // The rendering pass reads the inputs in register order: offset (two
    // floats, format 72) from the client stream in slot 1, position (four
    // floats, format 88, per-instance word 2) from the buffer in slot 0.
    const cstate_pso& pso = recorder->pso;
    EXPECT_EQ(2u, gles_block_load(pso, CSTATE_PSO_NUM_RENDERING_VIB));
    const uint8_t vibs[16] = {0x08, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x00,
                              0x10, 0x00, 0x00, 0x58, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(vibs, pso.bytes + CSTATE_PSO_RENDERING_VIBS_BYTE, sizeof(vibs)));
    EXPECT_EQ(0x01u, gles_block_load(pso, CSTATE_PSO_RENDERING_VB_MAPPING_LOW));
    // Target sizes minus one: 2 and 4 components.
    EXPECT_EQ(0x0Du, gles_block_load(pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE));

    gles_context_buffer* record = gles_buffer_lookup(context, buffer, 0, 0);
    ASSERT_NE(nullptr, record);
    const uint64_t address = gles_context_buffer_address(record);
    gles_context_buffer_release(record);
    const cstate_vertex_buffers& buffers = recorder->buffers;
    ASSERT_EQ(2u, buffers.count);
    EXPECT_EQ(address, buffers.bound[0].address);
    EXPECT_EQ(sizeof(positions), buffers.bound[0].size);
    // The client stream holds the three offsets the draw reads.
    ASSERT_NE(0u, buffers.bound[1].address);
    EXPECT_EQ(0, memcmp(reinterpret_cast<const void*>(buffers.bound[1].address), offsets, sizeof(offsets)));
}

// Attributes that do not fit the sixteen locations fail the link with
// their line, whether placed by a layout, by the link or beside a binding;
// the line code is the language's (L0004 for GLSL ES 1.00, L0003 for 3.00).
TEST_F(GlesDrawAttributes, AttributesPastTheLastLocationFailTheLink)
{
    const auto seventeen = [](bool es100) {
        const char* in = es100 ? "attribute" : "in";
        std::string text = es100 ? "" : "#version 300 es\n";
        std::string sum = "a0";
        for (int i = 0; i < 17; ++i) {
            text += std::string(in) + " vec4 a" + std::to_string(i) + ";\n";
            sum += i == 0 ? "" : " + a" + std::to_string(i);
        }
        return text + "void main() { gl_Position = " + sum + "; }\n";
    };
    const struct {
        const char* name;
        std::string vertex;
        std::vector<std::pair<GLuint, const char*>> bindings;
        const char* log;
    } cases[] = {
        {"layout", "#version 300 es\nlayout(location = 16) in vec4 far;\nvoid main() { gl_Position = far; }\n", {},
         " Explicit location '16' assigned to vertex input 'far' is larger than the max supported value, '15'\n\n"},
        {"placed", seventeen(false), {}, "L0003 Not able to fit attributes\n"},
        {"beside a binding", seventeen(false), {{15, "a0"}}, "L0003 Not able to fit attributes\n"},
        {"placed, ES 1.00", seventeen(true), {}, "L0004 Attribute a16 exceeded the maximum attribute size\n"},
        {"beside a binding, ES 1.00", seventeen(true), {{15, "a0"}}, "L0004 Not able to fit attributes\n"},
    };
    const char* const fragment100 = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const bool es100 = c.vertex.compare(0, 8, "#version") != 0;
        EXPECT_EQ(0u, Link(c.vertex.c_str(), c.bindings, &log, es100 ? fragment100 : kFragment));
        EXPECT_EQ(c.log, log);
    }
}

// The fragment executable's flags word reaches the context at the draw
// after a program is activated: bit 10 the rasteriser's sample-shading
// bit, bit 18 the context's fragment-property flag; a draw without a new
// activation leaves the rasteriser's bit as it was.
TEST_F(GlesDrawAttributes, TheFragmentFlagsWordReachesTheContextAfterActivation)
{
    std::string log;
    const GLuint program = Link(kVertex, {}, &log);
    ASSERT_NE(0u, program) << log;
    gles_use_program(context, program);
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(nullptr, state);
    const cpom_variant_entry* fragment = gles_program_fragment_variant(state);
    ASSERT_TRUE(fragment != nullptr && fragment->variant != nullptr);
    const uint32_t flags = fragment->variant->flags;
    const struct {
        const char* name;
        uint32_t added;
        bool activate;
        bool sample_bit;
        uint8_t property;
    } steps[] = {
        {"both bits", (1u << 10) | (1u << 18), false, true, 1},
        {"neither, same program", 0, false, true, 0},
        {"neither, activated again", 0, true, false, 0},
        {"property only", 1u << 18, true, false, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fragment->variant->flags = flags | step.added;
        if (step.activate) {
            gles_use_program(context, program);
        }
        const bool changed = step.activate || &step == &steps[0];
        EXPECT_EQ(changed ? 1u : 0u, context->programs.program_changed);
        gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
        EXPECT_NO_GL_ERROR(context);
        EXPECT_EQ(0u, context->programs.program_changed);
        EXPECT_EQ(step.sample_bit, (context->state.enable_bits & GLES_BIT_DRAW_SAMPLE_FLAG) != 0);
        EXPECT_EQ(step.property, context->programs.fragment_property);
    }
    fragment->variant->flags = flags;
}

}  // namespace
}  // namespace gles_draw_attributes_test
