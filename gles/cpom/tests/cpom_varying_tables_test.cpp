// Varying tables of tessellation and geometry programs: the arrays and
// record sizes a link leaves in the linked program, from GLSL ES sources
// through the stand-in compiler, and the placement rules on hand-built
// nodes where the stand-in emits nothing to exercise them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/varying/cpom_varying_tables.h"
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
    ASSERT_EQ(r.status, GLES_STATUS_OK) << r.log;
    const cpom_linked_program* linked = r.linked.get();
    EXPECT_EQ(Array(linked, CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Array(linked, CPOM_VT_VERTEX_OUT_KIND), (Values{0, 0, 0}));
    // a, b, and the position the control stage reads through gl_in.
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_IN_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_IN_KIND), (Values{0, 0, 0}));
    // ta per vertex (kind 2), pp per patch (kind 1): each starts its record;
    // the position the control stage writes through gl_out follows ta; the
    // tessellation levels are built-in values (kind 3), counted apart: the
    // four outer ones from 0, the inner ones from 4.
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_OFFSET), (Values{0, 0, 16, 0, 4}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_KIND), (Values{2, 1, 2, 3, 3}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_IN_OFFSET), (Values{0, 0, 16}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_IN_KIND), (Values{2, 1, 2}));
    // e, f, then the position.
    EXPECT_EQ(Array(linked, CPOM_VT_TES_OUT_OFFSET), (Values{0, 16, 20}));
    EXPECT_EQ(Array(linked, CPOM_VT_TES_OUT_KIND), (Values{5, 5, 5}));
    EXPECT_TRUE(Array(linked, CPOM_VT_GEOMETRY_IN_OFFSET).empty());
    // Vertex record 40; control input record 40, per-patch 16 (one vec4),
    // per-vertex 32 (ta and the position); the evaluation stage's copies;
    // its per-vertex 36 (e, f and the position).
    EXPECT_EQ(Sizes(linked), (Values{40, 40, 16, 32, 16, 32, 36, 0, 40, 32, 0}));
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
        ASSERT_EQ(r.status, GLES_STATUS_OK) << r.log;
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_OFFSET), (Values{16, 0, 24}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_KIND), (Values{0, 0, 0}));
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
        ASSERT_EQ(r.status, GLES_STATUS_OK) << r.log;
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 16, 20}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_OFFSET), (Values{16, 0, 20}));
        EXPECT_EQ(Array(r.linked.get(), CPOM_VT_GEOMETRY_IN_KIND), (Values{0, 0, 0}));
        EXPECT_EQ(Sizes(r.linked.get())[CPOM_VS_GEOMETRY_INPUT_RECORD], 36u);
    }
}

// The output totals of the evaluation and geometry stages hold the
// position each writes (its 16 bytes and 4 more) beside their own outputs;
// the geometry stage's also holds its own copy of the position, which
// transform feedback captures.
TEST_F(CpomVaryingTables, EvaluationAndGeometryOutputTotalsHoldThePosition)
{
    const LinkResult r = Link({{CPOM_SHADER_VERTEX, kVertex},
                               {CPOM_SHADER_TESS_CONTROL, kTessControl},
                               {CPOM_SHADER_TESS_EVAL, kTessEval},
                               {CPOM_SHADER_GEOMETRY, kGeometryAfterTess},
                               {CPOM_SHADER_FRAGMENT, kFragmentAfterGeometry}},
                              &gl);
    ASSERT_EQ(r.status, GLES_STATUS_OK) << r.log;
    EXPECT_EQ(r.linked->output_totals[CPOM_STAGE_TESS_EVAL], 16u + 4u + 20u);  // e, f, position
    EXPECT_EQ(r.linked->output_totals[CPOM_STAGE_GEOMETRY], 16u + 20u + 16u);  // g, position, its copy
}

// A separable program of one stage resolves nothing itself: its tables are
// sized but left for the pipeline that joins it to its neighbours.
TEST_F(CpomVaryingTables, ASeparableEvaluationOnlyProgramFillsNothing)
{
    const LinkResult r = Link({{CPOM_SHADER_TESS_EVAL, kTessEval}}, &gl, nullptr, 1);
    ASSERT_EQ(r.status, GLES_STATUS_OK) << r.log;
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_IN_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_IN_KIND), (Values{0, 0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(r.linked.get(), CPOM_VT_TES_OUT_KIND), (Values{0, 0, 0}));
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
    ASSERT_EQ(vertex.status, GLES_STATUS_OK) << vertex.log;
    ASSERT_EQ(tess.status, GLES_STATUS_OK) << tess.log;
    ASSERT_EQ(fragment.status, GLES_STATUS_OK) << fragment.log;
    // Their own links leave what crosses a program boundary untouched.
    EXPECT_EQ(Array(vertex.linked.get(), CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_IN_KIND), (Values{2, 1, 2})) << "resolved inside its own link";

    cpom_pipeline* pipeline = cpom_pipeline_create(context);
    ASSERT_NE(pipeline, nullptr);
    for (const LinkResult* r : {&vertex, &tess, &fragment}) {
        cpom_program_instance* instance = Instance(context, *r);
        ASSERT_NE(instance, nullptr);
        cpom_pipeline_attach_program(pipeline, instance);
        cpom_program_instance_release(instance);
    }
    EXPECT_EQ(cpom_pipeline_link_stages(pipeline), GLES_STATUS_OK);
    cpom_pipeline_release(pipeline);

    EXPECT_EQ(Array(vertex.linked.get(), CPOM_VT_VERTEX_OUT_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Sizes(vertex.linked.get())[CPOM_VS_VERTEX_RECORD], 40u);
    // b found by its location; the position read through gl_in last.
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_OFFSET), (Values{0, 16, 24}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TCS_IN_KIND), (Values{0, 0, 0}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_OFFSET), (Values{0, 16, 20}));
    EXPECT_EQ(Array(tess.linked.get(), CPOM_VT_TES_OUT_KIND), (Values{5, 5, 5}));
    const Values sizes = Sizes(tess.linked.get());
    EXPECT_EQ(sizes[CPOM_VS_TCS_INPUT_RECORD], 40u);
    EXPECT_EQ(sizes[CPOM_VS_TES_VERTEX_OUT], 36u);
    EXPECT_EQ(sizes[CPOM_VS_TES_PATCH_IN], 16u);
}

}  // namespace varying_tables_test

namespace varying_tables_test {

// Hand-built link records: a linked program with tables of the given
// lengths, nodes with one varying range each, and the vertex executable
// whose output items name the vertex outputs.
class CpomVaryingRules : public cpom_test::CpomContext {
protected:
    void SetUp() override
    {
        cpom_test::CpomContext::SetUp();
        cpom_info_log_init(&log);
        work = std::make_unique<cpom_link_work>();
        common.ebin_count = 1;
        common.ebins = &ebin;
        vertex_chunk.common = &common;
        work->check.chunks[CPOM_ROOT_VERTEX] = &vertex_chunk;
    }
    void TearDown() override
    {
        cpom_linked_program_release(linked);
        cpom_info_log_clear(&log);
        cpom_test::CpomContext::TearDown();
    }

    void Program(uint16_t stages, std::initializer_list<std::pair<uint32_t, uint32_t>> tables)
    {
        linked = cpom_linked_program_create(context, stages);
        ASSERT_NE(linked, nullptr);
        for (const auto& [table, length] : tables) {
            for (uint32_t t : {table, table + 1}) {
                linked->varying_tables.arrays[t] = {static_cast<uint32_t*>(cpom_calloc(length, 4)), length};
            }
        }
    }

    // A node of the type code with ranges {slot, size} (kind 8) after
    // `before` ranges of another kind.
    cpom_type_node* Node(const char* name, uint32_t type_code, int32_t slot, uint32_t size, uint32_t stage,
                         uint32_t before = 0)
    {
        nodes.push_back(std::make_unique<cpom_type_node>());
        cpom_type_node* node = nodes.back().get();
        node->name = name;
        node->type_code = type_code;
        node->kind = CPOM_KIND_FLOAT;
        node->offset_word = 0;
        node->location = -1;
        node->stored_stages = static_cast<uint16_t>(1u << stage);
        node->list_index = static_cast<uint32_t>(nodes.size() - 1);
        ranges.push_back(std::vector<cpom_range_record>(before + (slot >= 0 ? 1 : 0)));
        std::vector<cpom_range_record>& records = ranges.back();
        if (slot >= 0) {
            records[before] = {static_cast<uint32_t>(slot), 0, size, 0, 0, 8, name, 0, type_code};
        }
        node->ranges = records.data();
        node->range_count = static_cast<uint32_t>(records.size());
        return node;
    }

    void List(uint32_t stage, uint32_t list, std::initializer_list<cpom_type_node*> members)
    {
        entries.push_back(std::vector<cpom_symbol_entry>());
        for (cpom_type_node* node : members) {
            entries.back().push_back({node, {0, 0}, 0});
        }
        work->slots[stage][list].list = {entries.back().data(), members.size(), members.size()};
    }

    // The vertex executable's items: {node, register entry slot or -1}.
    void Items(std::initializer_list<std::pair<const cpom_type_node*, int32_t>> items)
    {
        for (const auto& [node, slot] : items) {
            records.push_back(std::vector<uint32_t>(10, 0));
            records.back()[2] = slot >= 0 ? static_cast<uint32_t>(slot) : 0;
            records.back()[4] = slot >= 0 ? 8 : 0;
            exports.push_back({node->list_index, 1, 0, 4, records.back().data()});
        }
        ebin.exports = {static_cast<uint32_t>(exports.size()), 0, exports.data()};
    }

    std::string Log() const { return log.text != nullptr ? std::string(log.text, log.length) : std::string(); }

    cpom_linked_program* linked = nullptr;
    std::unique_ptr<cpom_link_work> work;
    cpom_info_log log;
    cmpbe_chunk_EBIN ebin = {};
    cmpbe_chunk_CMMN common = {};
    cmpbe_chunk_CVER vertex_chunk = {};
    std::vector<std::unique_ptr<cpom_type_node>> nodes;
    std::vector<std::vector<cpom_range_record>> ranges;
    std::vector<std::vector<cpom_symbol_entry>> entries;
    std::vector<std::vector<uint32_t>> records;
    std::vector<cmpbe_chunk_ESYM_entry> exports;
};

constexpr uint16_t kVertexGeometry = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY);
constexpr uint32_t kPosition = 64;
constexpr uint32_t kPointSize = 65;

// The point size waits for every other output; it shares the position's
// entry when the position item carries a slot, else it is placed last.
TEST_F(CpomVaryingRules, ThePointSizeSharesThePositionEntryOrComesLast)
{
    struct Case {
        const char* what;
        bool position_item_slot;
        Values offsets;
        uint32_t record;
    };
    for (const Case& c : {Case{"shares", true, {0, 16, 0}, 32}, Case{"last", false, {0, 16, 32}, 36}}) {
        SCOPED_TRACE(c.what);
        cpom_linked_program_release(linked);
        Program(kVertexGeometry, {{CPOM_VT_VERTEX_OUT_OFFSET, 3}});
        ebin.variant = 0x4000;
        cpom_type_node* point = Node("gl_PointSize", kPointSize, 2, 1, CPOM_STAGE_VERTEX);
        cpom_type_node* position = Node("gl_Position", kPosition, 0, 4, CPOM_STAGE_VERTEX);
        cpom_type_node* a = Node("a", 0, 1, 4, CPOM_STAGE_VERTEX);
        List(CPOM_STAGE_VERTEX, CPOM_SLOT_OUTPUTS, {point, position, a});
        exports.clear();
        records.clear();
        Items({{point, 2}, {position, c.position_item_slot ? 0 : -1}, {a, 1}});
        ASSERT_EQ(cpom_link_varying_tables(context, linked, work.get(), &log), GLES_STATUS_OK) << Log();
        EXPECT_EQ(Array(linked, CPOM_VT_VERTEX_OUT_OFFSET), c.offsets);
        EXPECT_EQ(Sizes(linked)[CPOM_VS_VERTEX_RECORD], c.record);
    }
}

// A control output of four components per patch advances the per-patch
// bytes by 16; the tessellation levels count values; an output aliasing a
// vertex output takes its entry.
TEST_F(CpomVaryingRules, ControlOutputsTakeTheirKindsAndAliasesTheirSource)
{
    const uint16_t stages = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_TESS_CONTROL) |
                            (1u << CPOM_STAGE_TESS_EVAL);
    Program(stages, {{CPOM_VT_VERTEX_OUT_OFFSET, 2}, {CPOM_VT_TCS_OUT_OFFSET, 5}});
    ebin.variant = 0x4000;
    cpom_type_node* va = Node("va", 0, 0, 2, CPOM_STAGE_VERTEX);
    cpom_type_node* vb = Node("vb", 0, 1, 4, CPOM_STAGE_VERTEX);
    List(CPOM_STAGE_VERTEX, CPOM_SLOT_OUTPUTS, {va, vb});
    Items({{va, 0}, {vb, 1}});
    cpom_type_node* patch = Node("p", 212, 0, 4, CPOM_STAGE_TESS_CONTROL);
    cpom_type_node* outer = Node("gl_TessLevelOuter", 60, 1, 4, CPOM_STAGE_TESS_CONTROL);
    cpom_type_node* vertex = Node("v", 0, 2, 3, CPOM_STAGE_TESS_CONTROL);
    cpom_type_node* passed = Node("passed", 0, 3, 4, CPOM_STAGE_TESS_CONTROL);
    passed->alias_name = "vb";
    cpom_type_node* patch2 = Node("q", 63, 4, 1, CPOM_STAGE_TESS_CONTROL);
    List(CPOM_STAGE_TESS_CONTROL, CPOM_SLOT_OUTPUTS, {patch, outer, vertex, passed, patch2});
    ASSERT_EQ(cpom_link_varying_tables(context, linked, work.get(), &log), GLES_STATUS_OK) << Log();
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_OFFSET), (Values{0, 0, 0, 8, 16}));
    EXPECT_EQ(Array(linked, CPOM_VT_TCS_OUT_KIND), (Values{1, 3, 2, 0, 1}));
    const Values sizes = Sizes(linked);
    EXPECT_EQ(sizes[CPOM_VS_TCS_PATCH_OUT], 20u);
    EXPECT_EQ(sizes[CPOM_VS_TCS_VERTEX_OUT], 12u);
    EXPECT_EQ(sizes[CPOM_VS_TES_PATCH_IN], 20u);
    EXPECT_EQ(sizes[CPOM_VS_TES_VERTEX_IN], 12u);
    EXPECT_EQ(sizes[CPOM_VS_TES_VERTEX_IN_2], 12u);
    EXPECT_EQ(sizes[CPOM_VS_TES_TCS_INPUT_RECORD], 24u);
}

// What the compiler's records can get wrong fails the link with its line
// instead of writing past a table or reading past a range array.
TEST_F(CpomVaryingRules, RecordsThatDoNotFitFailTheLinkWithALine)
{
    struct Case {
        const char* what;
        uint32_t table_length;
        uint32_t input_ranges_before;  // ranges before the input's varying range
        uint32_t variant;
        const char* log;
    };
    const Case cases[] = {
        {"slot past the geometry table", 1, 0, 0x4000,
         "L0001 Varying 'a' has slot 1 outside its varying table.\n"},
        {"output without the input's range", 2, 1, 0x4000, "L0001 Shader binaries are not compatible\n"},
        {"no vertex executable writing memory", 2, 0, 0x200000, "L0001 Shader binaries are not compatible\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpom_linked_program_release(linked);
        cpom_info_log_clear(&log);
        exports.clear();
        records.clear();
        Program(kVertexGeometry, {{CPOM_VT_VERTEX_OUT_OFFSET, 2}, {CPOM_VT_GEOMETRY_IN_OFFSET, c.table_length}});
        ebin.variant = c.variant;
        cpom_type_node* out = Node("a", 0, 0, 4, CPOM_STAGE_VERTEX);
        List(CPOM_STAGE_VERTEX, CPOM_SLOT_OUTPUTS, {out});
        Items({{out, 0}});
        cpom_type_node* in = Node("a", 0, 1, 4, CPOM_STAGE_GEOMETRY, c.input_ranges_before);
        List(CPOM_STAGE_GEOMETRY, CPOM_SLOT_INPUTS, {in});
        EXPECT_EQ(cpom_link_varying_tables(context, linked, work.get(), &log), GLES_STATUS_FAILED);
        EXPECT_EQ(Log(), c.log);
        EXPECT_EQ(Array(linked, CPOM_VT_GEOMETRY_IN_OFFSET), Values(c.table_length, 0));
    }
}

// Which stages a program resolves itself: its pairs decide for separable
// programs, the stage alone for the others.
TEST_F(CpomVaryingRules, OnlyTheStagesOfAProgramsPairsUseMemoryInASeparableProgram)
{
    Program((1u << CPOM_STAGE_TESS_CONTROL) | (1u << CPOM_STAGE_TESS_EVAL), {});
    linked->pair_count = 1;
    linked->pairs[0].from_stage = CPOM_STAGE_TESS_CONTROL;
    linked->pairs[0].to_stage = CPOM_STAGE_TESS_EVAL;
    struct Case {
        uint8_t separable;
        cpom_stage stage;
        cpom_stage previous;
        int reads;
        int writes;
    };
    const Case cases[] = {
        {1, CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_TESS_CONTROL, 0, 1},
        {1, CPOM_STAGE_TESS_EVAL, CPOM_STAGE_TESS_CONTROL, 1, 0},
        {1, CPOM_STAGE_GEOMETRY, CPOM_STAGE_TESS_EVAL, 0, 0},
        {1, CPOM_STAGE_VERTEX, CPOM_STAGE_VERTEX, 0, 0},
        {0, CPOM_STAGE_GEOMETRY, CPOM_STAGE_VERTEX, 1, 0},
        {0, CPOM_STAGE_GEOMETRY, CPOM_STAGE_GEOMETRY, 0, 0},
        {0, CPOM_STAGE_VERTEX, CPOM_STAGE_VERTEX, 0, 1},
        {0, CPOM_STAGE_FRAGMENT, CPOM_STAGE_TESS_EVAL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "separable " << int(c.separable) << " stage " << c.stage);
        linked->separable = c.separable;
        EXPECT_EQ(cpom_linked_stage_reads_memory(linked, c.stage, c.previous, 1), c.reads);
        EXPECT_EQ(cpom_linked_stage_writes_memory(linked, c.stage, 1), c.writes);
    }
}

}  // namespace varying_tables_test
