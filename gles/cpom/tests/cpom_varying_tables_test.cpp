// Varying tables of tessellation and geometry programs: the arrays and
// record sizes a link leaves in the linked program, from GLSL ES sources
// through the stand-in compiler, and the placement rules on hand-built
// nodes where the stand-in emits nothing to exercise them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gles/cpom/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_link.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_varying_tables.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace varying_tables_test {

using cpom_test::LinkResult;
using Values = std::vector<uint32_t>;

Values Array(const cpom_linked_program* linked, uint32_t table)
{
    const cpom_varying_array& array = linked->varying_tables.arrays[table];
    return array.values != nullptr ? Values(array.values, array.values + array.count) : Values();
}

Values Sizes(const cpom_linked_program* linked)
{
    return Values(linked->varying_tables.sizes, linked->varying_tables.sizes + CPOM_VS_COUNT);
}

const char kVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "out vec4 a;\n"
    "out vec2 b;\n"
    "void main() { a = position; b = position.xy; gl_Position = position; }\n";
const char kTessControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "in vec4 a[];\n"
    "in vec2 b[];\n"
    "out vec4 ta[];\n"
    "patch out vec4 pp;\n"
    "void main() {\n"
    "  ta[gl_InvocationID] = a[gl_InvocationID] + vec4(b[gl_InvocationID], 0.0, 0.0);\n"
    "  pp = vec4(1.0);\n"
    "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "  gl_TessLevelInner[0] = 1.0;\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "}\n";
const char kTessEval[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "in vec4 ta[];\n"
    "patch in vec4 pp;\n"
    "out vec4 e;\n"
    "out float f;\n"
    "void main() {\n"
    "  e = ta[0] + pp; f = pp.x;\n"
    "  gl_Position = gl_in[0].gl_Position;\n"
    "}\n";
const char kFragmentAfterTess[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "in vec4 e;\n"
    "in float f;\n"
    "out vec4 color;\n"
    "void main() { color = e * f; }\n";
const char kGeometryAfterVertex[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "in vec2 b[];\n"
    "in vec4 a[];\n"
    "out vec4 g;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { g = a[i] + vec4(b[i], 0.0, 0.0); gl_Position = gl_in[i].gl_Position;"
    " EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
const char kGeometryAfterTess[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "in float f[];\n"
    "in vec4 e[];\n"
    "out vec4 g;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { g = e[i] * f[i]; gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
const char kFragmentAfterGeometry[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "in vec4 g;\n"
    "out vec4 color;\n"
    "void main() { color = g; }\n";

class CpomVaryingTables : public cpom_test::CpomLinkChecks {};

// Vertex outputs a (vec4), b (vec2) and the position follow one another in
// the vertex record; the control stage reads them at those offsets, writes
// its per-vertex and per-patch outputs in records of their own, and the
// evaluation stage reads each with its kind.
TEST_F(CpomVaryingTables, ATessellationProgramLaysOutEveryStageRecord)
{
    const LinkResult r = Link({{CPOM_SHADER_VERTEX, kVertex},
                               {CPOM_SHADER_TESS_CONTROL, kTessControl},
                               {CPOM_SHADER_TESS_EVAL, kTessEval},
                               {CPOM_SHADER_FRAGMENT, kFragmentAfterTess}},
                              &gl);
    ASSERT_EQ(r.status, CPOM_OK) << r.log;
    const cpom_linked_program* linked = r.linked.get();
    EXPECT_EQ(Array(linked, CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Array(linked, CPOM_VT_VERTEX_OUT_KIND), (Values{0, 0, 0}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_IN_OFFSET), (Values{0, 16}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_IN_KIND), (Values{0, 0}));
    // ta per vertex (kind 2), pp per patch (kind 1): each starts its record.
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_KIND), (Values{2, 1}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_IN_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_IN_KIND), (Values{2, 1}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_OUT_OFFSET), (Values{0, 16}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_OUT_KIND), (Values{5, 5}));
    EXPECT_TRUE(Array(linked, CPOM_VT_GEOMETRY_IN_OFFSET).empty());
    // Vertex record 40; control input record 40, per-patch 16 (one vec4),
    // per-vertex 16; the evaluation stage's copies; its per-vertex 20.
    EXPECT_EQ(Sizes(linked), (Values{40, 40, 16, 16, 16, 16, 20, 0, 40, 16, 0}));
}

// A geometry stage reads the vertex record after a vertex stage and the
// evaluation stage's record after tessellation, each input at the offset
// of the output of its name whatever the order of declaration.
TEST_F(CpomVaryingTables, AGeometryStageReadsTheRecordOfTheStageBeforeIt)
{
    {
        SCOPED_TRACE("after the vertex stage");
        const LinkResult r = Link({{CPOM_SHADER_VERTEX, kVertex},
                                   {CPOM_SHADER_GEOMETRY, kGeometryAfterVertex},
                                   {CPOM_SHADER_FRAGMENT, kFragmentAfterGeometry}},
                                  &gl);
        ASSERT_EQ(r.status, CPOM_OK) << r.log;
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_OFFSET), (Values{16, 0}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_KIND), (Values{0, 0}));
        EXPECT_EQ(Sizes(r.linked.get())[CPOM_VS_GEOMETRY_INPUT_RECORD], 40u);
    }
    {
        SCOPED_TRACE("after tessellation");
        const LinkResult r = Link({{CPOM_SHADER_VERTEX, kVertex},
                                   {CPOM_SHADER_TESS_CONTROL, kTessControl},
                                   {CPOM_SHADER_TESS_EVAL, kTessEval},
                                   {CPOM_SHADER_GEOMETRY, kGeometryAfterTess},
                                   {CPOM_SHADER_FRAGMENT, kFragmentAfterGeometry}},
                                  &gl);
        ASSERT_EQ(r.status, CPOM_OK) << r.log;
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 16}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_OFFSET), (Values{16, 0}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_KIND), (Values{0, 0}));
        EXPECT_EQ(Sizes(r.linked.get())[CPOM_VS_GEOMETRY_INPUT_RECORD], 20u);
    }
}

// A separable program of one stage resolves nothing itself: its tables are
// sized but left for the pipeline that joins it to its neighbours.
TEST_F(CpomVaryingTables, ASeparableEvaluationOnlyProgramFillsNothing)
{
    const LinkResult r = Link({{CPOM_SHADER_TESS_EVAL, kTessEval}}, &gl, nullptr, 1);
    ASSERT_EQ(r.status, CPOM_OK) << r.log;
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_IN_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_IN_KIND), (Values{0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_KIND), (Values{0, 0}));
    EXPECT_EQ(Sizes(r.linked.get()), Values(CPOM_VS_COUNT, 0));
}

}  // namespace varying_tables_test

namespace varying_tables_test {

const char kSeparableVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "out vec4 a;\n"
    "layout(location = 3) out vec2 bee;\n"
    "void main() { a = position; bee = position.xy; gl_Position = position; }\n";
const char kSeparableTessControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "in vec4 a[];\n"
    "layout(location = 3) in vec2 b[];\n"
    "out vec4 ta[];\n"
    "patch out vec4 pp;\n"
    "void main() {\n"
    "  ta[gl_InvocationID] = a[gl_InvocationID] + vec4(b[gl_InvocationID], 0.0, 0.0);\n"
    "  pp = vec4(1.0);\n"
    "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "  gl_TessLevelInner[0] = 1.0;\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "}\n";

class CpomVaryingTablesAcross : public cpom_test::CpomLinkChecks {
protected:
    static cpom_program_instance* Instance(cctx_context* context, const LinkResult& r)
    {
        return r.linked != nullptr ? cpom_program_instance_create(context, r.linked.get()) : nullptr;
    }
};

// A separable vertex program, a program holding both tessellation stages
// and a fragment program: the pipeline lays out the vertex outputs by the
// vertex executable's items and binds the control stage's inputs to them,
// by name and else by location, and lays out the evaluation outputs that
// leave their program.
TEST_F(CpomVaryingTablesAcross, APipelineBindsTessellationInputsToAnotherProgramsOutputs)
{
    const LinkResult vertex = Link({{CPOM_SHADER_VERTEX, kSeparableVertex}}, &gl, nullptr, 1);
    const LinkResult tess = Link(
        {{CPOM_SHADER_TESS_CONTROL, kSeparableTessControl}, {CPOM_SHADER_TESS_EVAL, kTessEval}}, &gl, nullptr, 1);
    const LinkResult fragment = Link({{CPOM_SHADER_FRAGMENT, kFragmentAfterTess}}, &gl, nullptr, 1);
    ASSERT_EQ(vertex.status, CPOM_OK) << vertex.log;
    ASSERT_EQ(tess.status, CPOM_OK) << tess.log;
    ASSERT_EQ(fragment.status, CPOM_OK) << fragment.log;
    // Their own links leave what crosses a program boundary untouched.
    EXPECT_EQ(Array(vertex.linked.get(), CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_IN_KIND), (Values{2, 1})) << "resolved inside its own link";

    cpom_pipeline* pipeline = cpom_pipeline_create(context);
    ASSERT_NE(pipeline, nullptr);
    for (const LinkResult* r : {&vertex, &tess, &fragment}) {
        cpom_program_instance* instance = Instance(context, *r);
        ASSERT_NE(instance, nullptr);
        cpom_pipeline_attach_program(pipeline, instance);
        cpom_program_instance_release(instance);
    }
    EXPECT_EQ(cpom_pipeline_link_stages(pipeline), CPOM_OK);
    cpom_pipeline_release(pipeline);

    EXPECT_EQ(Array(vertex.linked.get(), CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Sizes(vertex.linked.get())[CPOM_VS_VERTEX_RECORD], 40u);
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_OFFSET), (Values{0, 16})) << "b found by its location";
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_KIND), (Values{0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 16}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_KIND), (Values{5, 5}));
    const Values sizes = Sizes(tess.linked.get());
    EXPECT_EQ(sizes[CPOM_VS_TCS_INPUT_RECORD], 40u);
    EXPECT_EQ(sizes[CPOM_VS_TES_VERTEX_OUT], 20u);
    EXPECT_EQ(sizes[CPOM_VS_TES_PATCH_IN], 16u);
}

}  // namespace varying_tables_test
