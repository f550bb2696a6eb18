// Interface matching between stages: programs linked through the stand-in
// compiler with the GL link parameter block (status and whole info log),
// and the type comparison over hand-built trees for what the stand-in does
// not reflect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace interfaces_test {

using cpom_test::LinkResult;

// Adds a vertex and fragment link to the base fixture, which supplies Link, gl and the context
// used further down.
class CpomInterfaces : public cpom_test::CpomLinkChecks {
protected:
    // Callers may pass temporaries such as kHead + c.vertex. They live until the end of the
    // calling statement, so the c_str pointers hold for the whole link.
    LinkResult LinkPair(const std::string& vertex, const std::string& fragment)
    {
        return Link({{CPOM_SHADER_VERTEX, vertex.c_str()}, {CPOM_SHADER_FRAGMENT, fragment.c_str()}}, &gl);
    }
};

// Put in front of the case sources, since the version directive has to come before any other code.
// A GLSL ES 1.00 shader must go without it and state its own precision.
const char kHead[] = "#version 310 es\nprecision mediump float;\n";

TEST_F(CpomInterfaces, MismatchesAreReportedWithTheirDetailLines)
{
    // Each log is the complete text, so an extra or missing message fails the case. A type
    // mismatch gives one line naming both variables, the fragment one first, then a tab-indented
    // line per difference. Varyings are reported under L0008 and uniforms of one name under L0001.
    // The structure case has no detail line, because the members agree and only the type names
    // differ.
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
        const char* log;
    } cases[] = {
        {"a vec3 output read as a vec4",
         "out vec3 color;\nvoid main() { color = vec3(1.0); gl_Position = vec4(0.0); }\n",
         "in vec4 color;\nout vec4 o;\nvoid main() { o = color; }\n",
         "L0008 The fragment floating-point variable color does not match the vertex variable color.\n"
         "\tThe vector size does not match.\n"},
        {"a fragment input no vertex output declares",
         "void main() { gl_Position = vec4(0.0); }\n",
         "in vec4 stray;\nout vec4 o;\nvoid main() { o = stray; }\n",
         "L0007 Fragment shader uses a varying stray that has not been declared in the vertex shader.\n"},
        {"one uniform at two locations",
         "layout(location = 3) uniform vec4 u;\nvoid main() { gl_Position = u; }\n",
         "layout(location = 4) uniform vec4 u;\nout vec4 o;\nvoid main() { o = u; }\n",
         "L0001 The fragment floating-point variable u does not match the vertex variable u.\n"
         "\tThe location does not match.\n"},
        {"one uniform of two types",
         "uniform vec4 u;\nvoid main() { gl_Position = u; }\n",
         "uniform vec2 u;\nout vec4 o;\nvoid main() { o = u.xyxy; }\n",
         "L0001 The fragment floating-point variable u does not match the vertex variable u.\n"
         "\tThe vector size does not match.\n"},
        {"two uniforms at one location",
         "layout(location = 2) uniform vec4 a;\nvoid main() { gl_Position = a; }\n",
         "layout(location = 2) uniform vec4 b;\nout vec4 o;\nvoid main() { o = b; }\n",
         "L0008 The floating-point variable a and the floating-point variable b are both declared with location "
         "2.\n"},
        {"a uniform and a member of a block without instance name",
         "uniform vec4 a;\nvoid main() { gl_Position = a; }\n",
         "uniform B { vec4 a; };\nout vec4 o;\nvoid main() { o = a; }\n",
         "Validate: Shaders use a uniform variable a that conflicts with the member of the uniform block B which "
         "have no instance object.\n"},
        {"two blocks without instance name sharing a member",
         "uniform A { vec2 v; };\nvoid main() { gl_Position = vec4(v, 0.0, 1.0); }\n",
         "uniform B { vec2 v; };\nout vec4 o;\nvoid main() { o = vec4(v, 0.0, 1.0); }\n",
         "Validate: Shaders use a uniform block with noinstance object A that conflicts with the member of the "
         "uniform block B which have no instance object.\n"},
        {"a structure varying read as a structure of another type name",
         "struct Light { vec4 v; };\nout Light s;\nvoid main() { s.v = vec4(1.0); gl_Position = vec4(0.0); }\n",
         "struct Shade { vec4 v; };\nin Shade s;\nout vec4 o;\nvoid main() { o = s.v; }\n",
         "L0008 The fragment structure variable s does not match the vertex variable s.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkResult result = LinkPair(kHead + c.vertex, kHead + c.fragment);
        EXPECT_EQ(result.status, GLES_STATUS_FAILED);
        // A failed link must hand back no program at all, not a partly linked one.
        EXPECT_EQ(result.linked, nullptr);
        EXPECT_EQ(result.log, c.log);
    }
}

TEST_F(CpomInterfaces, MatchingDeclarationsLink)
{
    // Several cases are near neighbours of the failing ones above. A location given in one stage
    // only is accepted, while 3 against 4 is not. A uniform vec4 a beside a block member float a
    // links, while the same pair with a vec4 member conflicts. Blocks with instance names may
    // repeat the member v, which blocks without them may not.
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
    } cases[] = {
        {"a location in one stage only",
         "layout(location = 3) uniform vec4 u;\nvoid main() { gl_Position = u; }\n",
         "uniform vec4 u;\nout vec4 o;\nvoid main() { o = u; }\n"},
        {"a block member of another type than the uniform",
         "uniform vec4 a;\nvoid main() { gl_Position = a; }\n",
         "uniform B { float a; };\nout vec4 o;\nvoid main() { o = vec4(a); }\n"},
        {"samplers, blocks and varyings declared alike",
         "uniform B { vec4 tint; } b;\nuniform sampler2D tex;\nout vec2 uv;\n"
         "void main() { uv = texture(tex, vec2(0.0)).xy; gl_Position = b.tint; }\n",
         "uniform B { vec4 tint; } b;\nuniform sampler2D tex;\nin vec2 uv;\nout vec4 o;\n"
         "void main() { o = texture(tex, uv) + b.tint; }\n"},
        {"blocks with instance names repeating a member name",
         "uniform A { vec2 v; } a;\nuniform B { vec2 v; vec4 w; } b;\n"
         "void main() { gl_Position = b.w + vec4(a.v.x + b.v.x); }\n",
         "uniform A { vec2 v; } a;\nout vec4 o;\nvoid main() { o = vec4(a.v.y); }\n"},
        {"a structure varying of one type name in both stages",
         "struct Light { vec4 v; float w; };\nout Light s;\n"
         "void main() { s.v = vec4(1.0); s.w = 0.0; gl_Position = vec4(0.0); }\n",
         "struct Light { vec4 v; float w; };\nin Light s;\nout vec4 o;\nvoid main() { o = s.v * s.w; }\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkResult result = LinkPair(kHead + c.vertex, kHead + c.fragment);
        EXPECT_EQ(result.status, GLES_STATUS_OK);
        // Success also means silence: a link that passes with a warning in the log fails here.
        EXPECT_EQ(result.log, "");
    }
}

// A fragment stage that writes its depth lists gl_FragDepth among the
// program's outputs beside its colour output; one that does not, only the
// colour.  GLSL ES 1.00 writes it through the extension's name.
TEST_F(CpomInterfaces, AFragmentStageWritingDepthListsItsDepthOutput)
{
    // The sources are complete here instead of getting kHead in the loop, because the last case
    // must not have a version line.
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
        std::vector<std::string> outputs;
    } cases[] = {
        {"depth and colour", std::string(kHead) + "void main() { gl_Position = vec4(0.0); }\n",
         std::string(kHead) + "out vec4 o;\nvoid main() { o = vec4(1.0); gl_FragDepth = 0.5; }\n", {"o", "gl_FragDepth"}},
        {"colour only", std::string(kHead) + "void main() { gl_Position = vec4(0.0); }\n",
         std::string(kHead) + "out vec4 o;\nvoid main() { o = vec4(1.0); }\n", {"o"}},
        {"GLSL ES 1.00 through the extension", "void main() { gl_Position = vec4(0.0); }\n",
         "#extension GL_EXT_frag_depth : require\nprecision mediump float;\n"
         "void main() { gl_FragColor = vec4(1.0); gl_FragDepthEXT = 0.5; }\n", {"gl_FragDepth"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkResult result = LinkPair(c.vertex, c.fragment);
        // The program's lists are read below, so a failed link ends the test here and the
        // remaining cases do not run.
        ASSERT_EQ(result.status, GLES_STATUS_OK) << result.log;
        ASSERT_NE(result.linked, nullptr);
        const cpom_linked_list& list = result.linked->lists[CPOM_LINKED_OUTPUTS];
        std::vector<std::string> names;
        for (uint32_t i = 0; i < list.count; ++i) {
            // A node or name that is null becomes an empty string, since building a std::string
            // from a null pointer is undefined. The comparison below then fails with a readable
            // list.
            names.push_back(list.nodes[i] != nullptr && list.nodes[i]->name != nullptr ? list.nodes[i]->name : "");
        }
        // Compares order and count as well as names: the colour output o must come before
        // gl_FragDepth. In the GLSL ES 1.00 case gl_FragColor is not listed, and the depth output
        // appears without the EXT ending used in the source.
        EXPECT_EQ(names, c.outputs);
    }
}

// Separable programs are linked into a pipeline without a single link
// seeing both sides: the pipeline links, and the predicate program
// pipelines validate with tells the mismatch.
TEST_F(CpomInterfaces, SeparableProgramsWithMismatchingVaryingsLinkIntoAPipeline)
{
    // Both deleters route the release through the library. The pipeline is declared after the two
    // instances, so it is released first, while the programs attached to it still exist.
    struct InstanceDeleter {
        void operator()(cpom_program_instance* instance) const { cpom_program_instance_release(instance); }
    };
    struct PipelineDeleter {
        void operator()(cpom_pipeline* pipeline) const { cpom_pipeline_release(pipeline); }
    };
    // The two interfaces differ in color alone, vec3 written and vec4 read. uv is a vec2 on both
    // sides and serves as the control for the predicate at the end.
    const std::string vertex = std::string(kHead) + "out vec3 color;\nout vec2 uv;\n"
                               "void main() { color = vec3(1.0); uv = vec2(0.0); gl_Position = vec4(0.0); }\n";
    const std::string fragment = std::string(kHead) + "in vec4 color;\nin vec2 uv;\nout vec4 o;\n"
                                 "void main() { o = color + uv.xyxy; }\n";
    LinkResult producer = Link({{CPOM_SHADER_VERTEX, vertex.c_str()}}, &gl, nullptr, 1);
    LinkResult consumer = Link({{CPOM_SHADER_FRAGMENT, fragment.c_str()}}, &gl, nullptr, 1);
    ASSERT_EQ(producer.status, GLES_STATUS_OK) << producer.log;
    ASSERT_EQ(consumer.status, GLES_STATUS_OK) << consumer.log;
    std::unique_ptr<cpom_program_instance, InstanceDeleter> out(
        cpom_program_instance_create(context, producer.linked.get()));
    std::unique_ptr<cpom_program_instance, InstanceDeleter> in(
        cpom_program_instance_create(context, consumer.linked.get()));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    std::unique_ptr<cpom_pipeline, PipelineDeleter> pipeline(cpom_pipeline_create(context));
    ASSERT_NE(pipeline, nullptr);
    // Both programs are attached before the stages are linked, since the input map checked
    // afterwards relates one program's inputs to the other's outputs.
    cpom_pipeline_attach_program(pipeline.get(), out.get());
    cpom_pipeline_attach_program(pipeline.get(), in.get());
    EXPECT_EQ(cpom_pipeline_link_stages(pipeline.get()), GLES_STATUS_OK);
    // The map has to exist even though color does not match; the type difference must not stop it
    // from being built.
    EXPECT_NE(pipeline->fragment_input_map, nullptr);

    // Finds a symbol by exact name, passing over null entries. It returns null when there is none,
    // so each color lookup is asserted before its node is handed to the predicate.
    auto find = [](const cpom_resource_list& list, const char* name) -> const cpom_type_node* {
        for (uint32_t i = 0; i < list.symbol_count; ++i) {
            if (list.symbols[i] != nullptr && std::string(list.symbols[i]->name) == name) {
                return list.symbols[i];
            }
        }
        return nullptr;
    };
    const cpom_resource_list& outputs = producer.linked->symbols.outputs;
    const cpom_resource_list& inputs = consumer.linked->symbols.inputs;
    ASSERT_NE(find(outputs, "color"), nullptr);
    ASSERT_NE(find(inputs, "color"), nullptr);
    // The predicate answers 1 for compatible and 0 for not, which is a plain truth value and not
    // one of the GLES_STATUS codes. The producer's output goes first and the consumer's input
    // second.
    EXPECT_EQ(cpom_interface_nodes_compatible(find(outputs, "color"), find(inputs, "color"), 1), 0);
    EXPECT_EQ(cpom_interface_nodes_compatible(find(outputs, "uv"), find(inputs, "uv"), 1), 1);
}

// The type comparison over hand-built trees.
cpom_type_node Basic(const char* name, uint32_t vector_size)
{
    // Zeroing alone would not do for location and binding, where 0 is a valid number, so both are
    // set to -1 for "not declared". The name is kept as a pointer, which is fine for the string
    // literals passed here.
    cpom_type_node n = {};
    n.name = name;
    n.kind = CPOM_KIND_FLOAT;
    n.vector_size = vector_size;
    n.location = -1;
    n.binding = -1;
    return n;
}

// The members are referenced, not copied. The array must outlive the node, count must not exceed
// its length, and two aggregates built over one array share their members.
cpom_type_node Aggregate(const char* name, uint32_t kind, cpom_type_node* members, uint32_t count)
{
    cpom_type_node n = Basic(name, 0);
    n.kind = kind;
    n.members = members;
    n.member_count = count;
    return n;
}

class CpomTypeMatch : public testing::Test {
protected:
    void SetUp() override { cpom_info_log_init(&log); }
    void TearDown() override { cpom_info_log_clear(&log); }
    // Clears the log first so that each call returns only its own messages. The text is built from
    // pointer and length, and a log without text gives an empty string, which the tests read as
    // "no difference".
    std::string Match(const cpom_type_node& a, const cpom_type_node& b, int* matched)
    {
        cpom_info_log_clear(&log);
        *matched = cpom_type_node_match(&a, &b, &options, &log);
        return log.text != nullptr ? std::string(log.text, log.length) : std::string();
    }

    // Filled by position, so the values depend on the field order of cpom_match_options. The
    // leading code does not show up in the logs expected from Match, because the type comparison
    // writes only the indented detail lines; the line carrying a code comes from
    // cpom_interface_match_entry.
    cpom_match_options options = {"L0001", 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0};
    cpom_info_log log{};
};

TEST_F(CpomTypeMatch, EachDifferenceHasItsDetailLine)
{
    cpom_type_node vec4 = Basic("v", 4);
    cpom_type_node vec3 = Basic("v", 3);
    cpom_type_node located = Basic("v", 4);
    // Only two declared locations can disagree. Against vec4, whose location is still -1, this
    // node matches; against elsewhere, 3 and 4 differ.
    located.location = 3;
    cpom_type_node elsewhere = Basic("v", 4);
    elsewhere.location = 4;
    cpom_type_node highp = Basic("v", 4);
    highp.qualifier = 0;
    cpom_type_node mediump = Basic("v", 4);
    mediump.qualifier = 2;
    cpom_type_node sampler = Basic("s", 0);
    sampler.kind = CPOM_KIND_SAMPLER;
    sampler.sampler_type = 1;
    sampler.binding = 1;
    // Copied from sampler and changed in two places, so that one comparison must report both
    // lines. The comparison goes on after its first difference.
    cpom_type_node cube = sampler;
    cube.sampler_type = 3;
    cube.binding = 2;
    cpom_type_node mat = Basic("m", 2);
    mat.kind = CPOM_KIND_MATRIX;
    mat.rows = 2;
    // Keeps the 2 rows of mat but has a vector_size of 3 instead of 2, which is reported as a
    // column difference. The row_major change adds the memory layout line.
    cpom_type_node wide = mat;
    wide.vector_size = 3;
    wide.row_major = 1;
    cpom_type_node array2 = Basic("a", 0);
    array2.kind = CPOM_KIND_ARRAY;
    // The element is a pointer to another local, so the comparison goes down into vec4 and vec3
    // here. Their vector size line comes out before the two lines about the arrays themselves.
    array2.element = &vec4;
    array2.array_size = 2;
    cpom_type_node array3 = array2;
    array3.element = &vec3;
    array3.array_size = 3;
    const struct {
        const char* what;
        const cpom_type_node* a;
        const cpom_type_node* b;
        const char* log;
    } cases[] = {
        {"kinds", &vec4, &sampler, "\tThe data type does not match.\n"},
        {"vector sizes", &vec4, &vec3, "\tThe vector size does not match.\n"},
        {"locations", &located, &elsewhere, "\tThe location does not match.\n"},
        {"a location against none", &located, &vec4, ""},
        {"precision qualifiers", &highp, &mediump, "\tThe qualifier does not match.\n"},
        {"sampler types and bindings", &sampler, &cube,
         "\tThe sampler type does not match.\n\tThe binding does not match.\n"},
        {"matrices", &mat, &wide, "\tMatrix columns do not match.\n\tThe matrix memory layout does not match.\n"},
        {"arrays: the element's details first", &array2, &array3,
         "\tThe vector size does not match.\n\tArrays do not match.\n\tThe array size does not match.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int matched = -1;
        EXPECT_EQ(Match(*c.a, *c.b, &matched), c.log);
        // The expected result follows from the expected log: an empty log must come with 1, and
        // any detail line with 0.
        EXPECT_EQ(matched, c.log[0] == '\0' ? 1 : 0);
    }
}

TEST_F(CpomTypeMatch, MembersAreComparedInOrderByNameThenType)
{
    cpom_type_node ab[2] = {Basic("a", 4), Basic("b", 4)};
    cpom_type_node ac[2] = {Basic("a", 4), Basic("c", 4)};
    cpom_type_node ab3[2] = {Basic("a", 4), Basic("b", 3)};
    cpom_type_node a[1] = {Basic("a", 4)};
    // The reference side of each structure case. The others change one thing each: the second
    // name, the second type, or the number of members.
    const cpom_type_node s = Aggregate("S", CPOM_KIND_STRUCT, ab, 2);
    const struct {
        const char* what;
        cpom_type_node other;
        const char* log;
    } cases[] = {
        {"member names", Aggregate("S", CPOM_KIND_STRUCT, ac, 2), "\tThe symbol name does not match.\n"},
        {"member types", Aggregate("S", CPOM_KIND_STRUCT, ab3, 2), "\tThe vector size does not match.\n"},
        {"member counts", Aggregate("S", CPOM_KIND_STRUCT, a, 1), "\tThe table members count does not match.\n"},
        {"the same members", Aggregate("S", CPOM_KIND_STRUCT, ab, 2), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int matched = -1;
        EXPECT_EQ(Match(s, c.other, &matched), c.log);
        EXPECT_EQ(matched, c.log[0] == '\0' ? 1 : 0);
    }
    cpom_type_node block = Aggregate("B", CPOM_KIND_BLOCK, ab, 2);
    block.matrix_qualifier = 1;
    // Copied from block, so both share the same members and the matrix qualifier, 1 against 2, is
    // all that can be reported.
    cpom_type_node other_layout = block;
    other_layout.matrix_qualifier = 2;
    int matched = -1;
    EXPECT_EQ(Match(block, other_layout, &matched), "\tThe layout qualifier does not match.\n");
    EXPECT_EQ(matched, 0);
}

TEST_F(CpomTypeMatch, EntriesReportInvarianceInstanceNamesAndUndeclaredInputs)
{
    // Both entries are a vec4 named v and differ in type by nothing, so the failure below comes
    // from the invariant flag set on n alone.
    cpom_type_node p = Basic("v", 4);
    p.active_stages = 1u << CPOM_STAGE_VERTEX;
    cpom_type_node n = Basic("v", 4);
    n.invariant = 1;
    // Same positional layout as the fixture's options, but with other checks switched on, so a
    // value may not be moved without checking the field order.
    cpom_match_options pair = {"L0008", 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    EXPECT_EQ(cpom_interface_match_entry(&p, &n, &pair, CPOM_STAGE_FRAGMENT, &log), GLES_STATUS_FAILED);
    EXPECT_EQ(std::string(log.text, log.length),
              "L0008 The variable floating-point v is declared with inconsistent invariant qualifiers.\n\n");
    // An entry compared with itself passes. Only the status is checked, since the log still holds
    // the message of the call before.
    EXPECT_EQ(cpom_interface_match_entry(&n, &n, &pair, CPOM_STAGE_FRAGMENT, &log), GLES_STATUS_OK) << "the same node";

    cpom_info_log_clear(&log);
    cpom_type_node members[1] = {Basic("x", 4)};
    cpom_type_node named = Aggregate("B", CPOM_KIND_BLOCK, members, 1);
    // On a block node this flag stands for having an instance name. It is the only difference
    // between the two blocks, and the message expected below speaks of instance names; on the
    // matrix nodes above the same field gives the memory layout.
    named.row_major = 1;
    cpom_type_node anonymous = Aggregate("B", CPOM_KIND_BLOCK, members, 1);
    // The code given here is L0001, yet the expected message starts with L0008, so the instance
    // name message does not take its code from the options.
    cpom_match_options blocks = {"L0001", 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0};
    EXPECT_EQ(cpom_interface_match_entry(&named, &anonymous, &blocks, CPOM_STAGE_FRAGMENT, &log), GLES_STATUS_FAILED);
    EXPECT_EQ(std::string(log.text, log.length),
              "L0008 Matched uniform block names(but not input or output block names) must also either all be lacking "
              "an instance name or all having an instance name.\n\n");

    // An input of the geometry stage that the vertex stage does not write.
    cpom_info_log_clear(&log);
    cpom_type_node input = Basic("w", 4);
    // Stage masks hold one bit per stage, 1u << stage. Here the geometry stage both declares and
    // reads w, and no bit says that the vertex stage knows it, which is the state that must be
    // reported.
    input.active_stages = input.present_stages = 1u << CPOM_STAGE_GEOMETRY;
    EXPECT_EQ(cpom_check_undeclared_input(&input, &input, 1, CPOM_STAGE_GEOMETRY, CPOM_STAGE_VERTEX,
                                          CPOM_STAGE_GEOMETRY, &log),
              GLES_STATUS_FAILED);
    EXPECT_EQ(std::string(log.text, log.length),
              "L0008 The geometry input variable w does not have a matching vertex output variable.\n");
    // Declared by the vertex stage, or never read: nothing to report.  (The
    // stand-in marks every declared input active, so the unread case is
    // only seen here.)
    cpom_type_node unread = input;
    // The copy was taken before the vertex bit is added to input below, so unread still lacks a
    // vertex declaration. It can pass only because no stage reads it.
    unread.active_stages = 0;
    input.present_stages |= 1u << CPOM_STAGE_VERTEX;
    // Each node passes for a reason of its own: input because the vertex stage now declares it,
    // unread because its active mask is 0.
    for (const cpom_type_node* node : {&input, &unread}) {
        EXPECT_EQ(cpom_check_undeclared_input(node, node, 1, CPOM_STAGE_GEOMETRY, CPOM_STAGE_VERTEX,
                                              CPOM_STAGE_GEOMETRY, &log),
                  GLES_STATUS_OK);
    }
}

TEST_F(CpomTypeMatch, ASamplerAndAnImageMayNotShareAName)
{
    cpom_type_node sampler = Basic("tex", 0);
    sampler.kind = CPOM_KIND_SAMPLER;
    sampler.sampler_type = 1;
    cpom_type_node image = sampler;
    // Images and samplers share one node kind and are told apart by sampler_type alone, 1 for the
    // sampler and 49 for the image.
    image.sampler_type = 49;
    // Wrapping the image in an array makes the check look through to the element to find the
    // clash. It is also why the message speaks of "array variables" for the first name.
    cpom_type_node images = Basic("tex", 0);
    images.kind = CPOM_KIND_ARRAY;
    images.element = &image;
    images.array_size = 2;
    cpom_symbol_entry a[1] = {{&sampler, {0, 0}, 0}};
    cpom_symbol_entry b[1] = {{&images, {0, 0}, 0}};
    // Each list is an entry array followed by two counts, both 1 here to agree with the arrays'
    // length.
    const cpom_symbol_list samplers{a, 1, 1};
    const cpom_symbol_list image_list{b, 1, 1};
    // The image list goes first, and its entry is the one the message names first.
    EXPECT_EQ(cpom_check_cross_list_names(&image_list, &samplers, &log), GLES_STATUS_FAILED);
    EXPECT_EQ(std::string(log.text, log.length),
              "L0008 The array variables tex does notmatch the sampler variable tex declared in different shader "
              "stages.\n\n");
    // A null list is an error of its own and is not treated as an empty list, which would have no
    // names to clash.
    EXPECT_EQ(cpom_check_cross_list_names(&image_list, nullptr, &log), GLES_STATUS_FAILED) << "a missing list";
}

}  // namespace interfaces_test
