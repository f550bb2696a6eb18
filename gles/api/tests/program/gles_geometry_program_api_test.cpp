// Programs with geometry and tessellation stages, linked through the GL
// entry points of an ES 3.2 context: the program queries answer what the
// stages declare, and a draw checks its mode against the geometry stage's
// input (and, with tessellation, against what the tessellator emits).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gles/api/gles_entry_rows.h"
#include "gles/api/tests/gles_draw_fixture.h"
#include "gles/api/tests/gles_test_current.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace gles_geometry_program_api_test {
namespace {

using Current = GlesTestCurrent;

// Points at the running fixture's job_kinds. RecordJob is installed as a plain function in an ops
// table and gets no fixture argument, so this global is its only way to the vector. RecordJob does
// not check it for null: it must be set before the recording ops are registered and may be cleared
// only after they are replaced.
std::vector<uint32_t>* g_job_kinds = nullptr;

// Stands in for the add_job entry of the draw ops. It notes the kind of each job in submission
// order, then passes the record on to the real manager and returns that result, so a draw under
// test goes through the same hand-over as without the recording. The kinds are read before the
// hand-over, so the list does not depend on what the manager does with the record.
int RecordJob(cframe_manager* manager, cstate_draw_record* record)
{
    for (uint32_t i = 0; i < record->job_count; ++i) {
        g_job_kinds->push_back(cstate_draw_record_job(record, static_cast<int32_t>(i))->record_kind);
    }
    return cframe_manager_add_job(manager, record);
}

// The table must outlive its registration, since gles_draw_ops_register is given its address; a
// function-local static provides that and is built once, on the first call.
const gles_draw_ops& Ops()
{
    static gles_draw_ops ops = [] {
        // Registering null first makes the copy below start from the table that is current without
        // an override. Only add_job is then replaced; the other entries stay as copied. This
        // changes the registration as a side effect, so the caller still has to register the
        // returned table.
        gles_draw_ops_register(nullptr);
        gles_draw_ops o = gles_draw_ops_current();
        o.add_job = RecordJob;
        return o;
    }();
    return ops;
}

// Takes its position from gl_VertexID and declares no attributes, so the draws in these tests need
// no vertex buffers or attribute setup.
const char kVertex[] =
    "#version 320 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";
const char kFragment[] =
    "#version 320 es\n"
    "precision highp float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";
// Three output vertices is the number the GL_TESS_CONTROL_OUTPUT_VERTICES query has to return.
// Each invocation copies the input vertex of its own index, 0 to 2, so patches drawn with this
// stage need at least three vertices.
const char kControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "void main() {\n"
    "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "    gl_TessLevelInner[0] = 1.0;\n"
    "}\n";

// A geometry stage with the given input and output layouts that passes
// its first input vertex on.
std::string Geometry(const std::string& input, const std::string& output)
{
    // The arguments are pasted between the parentheses of the layout, so they may carry further
    // qualifiers: "points, invocations = 4" becomes "layout(points, invocations = 4) in;". The
    // body reads only gl_in[0], which exists for every input primitive, and emits a single vertex,
    // which fits any max_vertices of 1 or more.
    return "#version 320 es\n"
           "layout(" +
           input + ") in;\nlayout(" + output +
           ") out;\n"
           "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive(); }\n";
}

// Builds the evaluation stage the same way from one layout list. Qualifiers left out take the
// language's defaults, equal spacing and counter-clockwise order, and the query test relies on
// that.
std::string Evaluation(const std::string& layout)
{
    return "#version 320 es\nlayout(" + layout + ") in;\nvoid main() { gl_Position = gl_in[0].gl_Position; }\n";
}

// Fixture that links programs by calling the gles_ functions directly on its context and records
// the jobs each draw submits. Draws go through the gles_entry_ templates with Current, which is
// why the context has to be made current as well.
class GlesGeometryProgramApi : public GlesCurrentDrawTest {
protected:
    void SetUp() override
    {
        GlesCurrentDrawTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        ASSERT_FALSE(HasFatalFailure());
        // The vector is hooked up before the recording ops are registered, so RecordJob cannot run
        // with a null pointer.
        g_job_kinds = &job_kinds;
        gles_draw_ops_register(&Ops());
        ASSERT_NO_FATAL_FAILURE(MakeCurrentContext());
    }
    void TearDown() override
    {
        // Reverse of SetUp: the base class tears down while the recording ops and their vector are
        // still in place, so a job submitted at that point is still recorded validly. The ops are
        // replaced next and the pointer is cleared last.
        GlesCurrentDrawTest::TearDown();
        gles_draw_ops_register(nullptr);
        g_job_kinds = nullptr;
    }
    // Links and installs the stages; 0 when the program does not link.
    GLuint Link(const std::vector<std::pair<GLenum, std::string>>& stages)
    {
        const GLuint program = gles_create_program(context);
        for (const auto& [type, text] : stages) {
            const GLuint shader = gles_create_shader(context, type);
            const char* source = text.c_str();
            gles_shader_source(context, shader, 1, &source, nullptr);
            gles_compile_shader(context, shader);
            GLint compiled = 0;
            gles_get_shaderiv(context, shader, GL_COMPILE_STATUS, &compiled);
            // A compile failure is reported with the source but does not stop the helper; the link
            // that follows then decides whether 0 is returned.
            EXPECT_EQ(GL_TRUE, compiled) << text;
            gles_attach_shader(context, program, shader);
        }
        gles_link_program(context, program);
        GLint linked = 0;
        gles_get_programiv(context, program, GL_LINK_STATUS, &linked);
        // A program that fails to link is not made current, so callers assert a nonzero result
        // before they draw or query.
        if (linked != GL_TRUE) {
            return 0;
        }
        gles_use_program(context, program);
        return program;
    }
    GLint Query(GLuint program, GLenum pname)
    {
        // GL leaves the output untouched when it refuses a query, so -1 coming back means that no
        // answer was written. The tessellation test depends on this.
        GLint value = -1;
        gles_get_programiv(context, program, pname, &value);
        return value;
    }
    std::vector<uint32_t> job_kinds;
};

TEST_F(GlesGeometryProgramApi, GeometryQueriesAnswerTheStagesLayouts)
{
    // Input and output are layout lists for Geometry; the other fields are the expected query
    // answers. Rows that name no invocations expect 1, the language's default. The last row uses
    // 256 vertices and 32 invocations, the minimum limits ES 3.2 guarantees, so it has to link.
    struct Case {
        const char* input;
        const char* output;
        GLint input_type;
        GLint output_type;
        GLint vertices;
        GLint invocations;
    } const cases[] = {
        {"triangles", "triangle_strip, max_vertices = 3", GL_TRIANGLES, GL_TRIANGLE_STRIP, 3, 1},
        {"points, invocations = 4", "points, max_vertices = 1", GL_POINTS, GL_POINTS, 1, 4},
        {"lines", "line_strip, max_vertices = 2", GL_LINES, GL_LINE_STRIP, 2, 1},
        {"lines_adjacency, invocations = 2", "line_strip, max_vertices = 7", GL_LINES_ADJACENCY, GL_LINE_STRIP, 7,
         2},
        {"triangles_adjacency, invocations = 32", "triangle_strip, max_vertices = 256", GL_TRIANGLES_ADJACENCY,
         GL_TRIANGLE_STRIP, 256, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const GLuint program = Link({{GL_VERTEX_SHADER, kVertex},
                                     {GL_GEOMETRY_SHADER, Geometry(c.input, c.output)},
                                     {GL_FRAGMENT_SHADER, kFragment}});
        ASSERT_NE(0u, program);
        EXPECT_EQ(c.input_type, Query(program, GL_GEOMETRY_INPUT_TYPE));
        EXPECT_EQ(c.output_type, Query(program, GL_GEOMETRY_OUTPUT_TYPE));
        EXPECT_EQ(c.vertices, Query(program, GL_GEOMETRY_VERTICES_OUT));
        EXPECT_EQ(c.invocations, Query(program, GL_GEOMETRY_SHADER_INVOCATIONS));
        EXPECT_NO_GL_ERROR(context);
    }
}

TEST_F(GlesGeometryProgramApi, TessellationQueriesAnswerTheStagesLayouts)
{
    // The first row names neither spacing nor order and so expects the defaults GL_EQUAL and
    // GL_CCW; the isolines row also leaves the order out and expects GL_CCW.
    struct Case {
        const char* layout;
        GLint mode;
        GLint spacing;
        GLint order;
        GLint point_mode;
    } const cases[] = {
        {"triangles", GL_TRIANGLES, GL_EQUAL, GL_CCW, 0},
        {"quads, fractional_odd_spacing, cw", GL_QUADS, GL_FRACTIONAL_ODD, GL_CW, 0},
        {"isolines, fractional_even_spacing, point_mode", GL_ISOLINES, GL_FRACTIONAL_EVEN, GL_CCW, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        const GLuint program = Link({{GL_VERTEX_SHADER, kVertex},
                                     {GL_TESS_CONTROL_SHADER, kControl},
                                     {GL_TESS_EVALUATION_SHADER, Evaluation(c.layout)},
                                     {GL_FRAGMENT_SHADER, kFragment}});
        ASSERT_NE(0u, program);
        EXPECT_EQ(3, Query(program, GL_TESS_CONTROL_OUTPUT_VERTICES));
        EXPECT_EQ(c.mode, Query(program, GL_TESS_GEN_MODE));
        EXPECT_EQ(c.spacing, Query(program, GL_TESS_GEN_SPACING));
        EXPECT_EQ(c.order, Query(program, GL_TESS_GEN_VERTEX_ORDER));
        EXPECT_EQ(c.point_mode, Query(program, GL_TESS_GEN_POINT_MODE));
        EXPECT_NO_GL_ERROR(context);
        // The program has no geometry stage to answer for.
        EXPECT_EQ(-1, Query(program, GL_GEOMETRY_INPUT_TYPE));
        // The geometry query just made is meant to raise this error, so it has to come after the
        // check that the tessellation queries raised none.
        EXPECT_GL_ERROR(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PPO_NO_GEOMETRY);
    }
}

// Draw modes against the geometry stage's input: a mode of another family
// is refused with GL_INVALID_OPERATION and builds nothing; a mode of its
// family passes validation.
TEST_F(GlesGeometryProgramApi, DrawModesMustMatchTheGeometryInput)
{
    // Adjacency modes form families of their own: GL_TRIANGLES_ADJACENCY is refused for
    // "triangles" input, and GL_TRIANGLES for "triangles_adjacency".
    struct Case {
        const char* input;
        std::vector<GLenum> accepted;
        std::vector<GLenum> refused;
    } const cases[] = {
        {"triangles",
         {GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN},
         {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES_ADJACENCY}},
        {"points", {GL_POINTS}, {GL_TRIANGLES, GL_LINES}},
        {"lines", {GL_LINES, GL_LINE_LOOP, GL_LINE_STRIP}, {GL_POINTS, GL_LINES_ADJACENCY, GL_TRIANGLES}},
        {"lines_adjacency", {GL_LINES_ADJACENCY, GL_LINE_STRIP_ADJACENCY}, {GL_LINES, GL_TRIANGLES_ADJACENCY}},
        {"triangles_adjacency",
         {GL_TRIANGLES_ADJACENCY, GL_TRIANGLE_STRIP_ADJACENCY},
         {GL_TRIANGLES, GL_LINES_ADJACENCY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_NE(0u, Link({{GL_VERTEX_SHADER, kVertex},
                            {GL_GEOMETRY_SHADER, Geometry(c.input, "points, max_vertices = 1")},
                            {GL_FRAGMENT_SHADER, kFragment}}));
        for (const GLenum mode : c.refused) {
            SCOPED_TRACE(mode);
            // Accepted draws of earlier rows add to the same vector, so it is emptied here to make
            // the check below speak of this refused draw alone.
            job_kinds.clear();
            // Twelve vertices make whole primitives for every list mode used: 12 points, 6 lines,
            // 4 triangles, 3 lines with adjacency or 2 triangles with adjacency.
            gles_entry_glDrawArrays<Current>(mode, 0, 12);
            EXPECT_GL_ERROR(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_GS_INPUT_MODE);
            EXPECT_TRUE(job_kinds.empty());
        }
        for (const GLenum mode : c.accepted) {
            SCOPED_TRACE(mode);
            gles_entry_glDrawArrays<Current>(mode, 0, 12);
            // Taking the error after each draw keeps it from being read as the result of the next
            // mode. Only the mode message is ruled out here; that a draw finishes without an error
            // is checked by the emulation test further down.
            EXPECT_NE(GLES_MESSAGE_GS_INPUT_MODE, GlesStateTest::TakeError(context).message);
        }
    }
}

// With tessellation the geometry stage sees what the tessellator emits:
// points in point mode, lines for isolines, triangles otherwise.
TEST_F(GlesGeometryProgramApi, PatchesMatchTheGeometryInputByTheTessellatorsOutput)
{
    // Point mode overrides the primitive the domain would give: isolines with point_mode emit
    // points, so a "lines" geometry stage is refused, while plain isolines are accepted by it.
    // Quads are tessellated into triangles.
    struct Case {
        const char* evaluation;
        const char* geometry;
        bool accepted;
    } const cases[] = {
        {"triangles", "triangles", true},
        {"quads", "triangles", true},
        {"isolines", "lines", true},
        {"triangles, point_mode", "points", true},
        {"triangles", "points", false},
        {"isolines", "triangles", false},
        {"triangles, point_mode", "triangles", false},
        {"isolines, point_mode", "lines", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.evaluation) + " into " + c.geometry);
        ASSERT_NE(0u, Link({{GL_VERTEX_SHADER, kVertex},
                            {GL_TESS_CONTROL_SHADER, kControl},
                            {GL_TESS_EVALUATION_SHADER, Evaluation(c.evaluation)},
                            {GL_GEOMETRY_SHADER, Geometry(c.geometry, "points, max_vertices = 1")},
                            {GL_FRAGMENT_SHADER, kFragment}}));
        // Three vertices per patch match what kControl reads, so the six vertices drawn below form
        // two patches.
        gles_patch_parameteri(context, GL_PATCH_VERTICES, 3);
        gles_entry_glDrawArrays<Current>(GL_PATCHES, 0, 6);
        const gles_error_pair error = GlesStateTest::TakeError(context);
        if (c.accepted) {
            EXPECT_NE(GLES_MESSAGE_GS_INPUT_MODE, error.message);
        } else {
            EXPECT_EQ(GLES_ERROR_INVALID_OPERATION, error.kind);
            EXPECT_EQ(GLES_MESSAGE_GS_INPUT_MODE, error.message);
        }
    }
}

// A triangles draw with a vertex, geometry and fragment program passes
// validation and sets the geometry emulation up: the draw state's geometry
// record holds the stage's primitive codes and maximum output vertices
// beside the index buffers the draw jobs read, none overwriting another.
// The draw runs as one geometry pass ahead of its rendering draw and hands
// both to the frame.
TEST_F(GlesGeometryProgramApi, ATrianglesDrawSetsTheGeometryEmulationUp)
{
    ASSERT_NE(0u, Link({{GL_VERTEX_SHADER, kVertex},
                        {GL_GEOMETRY_SHADER, Geometry("triangles, invocations = 2", "triangle_strip, max_vertices = 3")},
                        {GL_FRAGMENT_SHADER, kFragment}}));
    // Rules out an error left by linking or installing, so that the error taken after the draw
    // belongs to the draw.
    ASSERT_NO_FATAL_FAILURE(EXPECT_NO_GL_ERROR(context));
    gles_entry_glDrawArrays<Current>(GL_TRIANGLES, 0, 3);
    // Taken right after the draw and kept; its kind is compared only after the state checks, so
    // those are reported even when the draw raised an error.
    const gles_error_pair error = GlesStateTest::TakeError(context);
    EXPECT_NE(GLES_MESSAGE_GS_INPUT_MODE, error.message);

    ASSERT_NE(nullptr, context->draw_path);
    EXPECT_EQ(2u, context->draw_path->geometry.invocations);
    // The draw state holds the record under another type, hence the cast. The null check has to
    // follow at once because the lines below read through the pointer.
    const auto* record = reinterpret_cast<const cstate_geometry_indices*>(context->draw_path->state.geometry_record);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(8u, record->input_code) << "triangles";
    EXPECT_EQ(10u, record->output_code) << "triangle strip";
    EXPECT_EQ(3u, record->max_vertices);
    EXPECT_EQ(context->draw_path->geometry.output_index_address, record->output_address);
    // Equality with the draw path would also hold if both sides were zero, so each address and the
    // size is checked to be nonzero as well.
    EXPECT_NE(0u, record->output_address);
    EXPECT_EQ(context->draw_path->geometry.output_index_size, record->output_size);
    EXPECT_NE(0u, record->output_size);
    EXPECT_EQ(context->draw_path->geometry.input_index_address, record->internal_address);
    EXPECT_NE(0u, record->internal_address);

    EXPECT_EQ(GLES_ERROR_NONE, error.kind);
    // One pass: the binning cache flush, the counter patch and the pass's
    // built-in copies, the pass, its flush, then the copy of the rendering
    // draw's vertex count.
    const std::vector<uint32_t> pass = {5, 0, 0, 2, 5, 0};
    // std::search looks for the sequence as one unbroken run, so other jobs may come before or
    // after it but not in between; the end iterator means it was not found.
    EXPECT_NE(job_kinds.end(), std::search(job_kinds.begin(), job_kinds.end(), pass.begin(), pass.end()));
    // The stage declares two invocations, yet exactly one job of kind 2 is expected: invocations
    // do not multiply the passes.
    EXPECT_EQ(1, std::count(job_kinds.begin(), job_kinds.end(), 2u));
}

}  // namespace
}  // namespace gles_geometry_program_api_test
