// Transform-feedback varyings resolved at link through the stand-in
// compiler (status, whole info log, buffers), and over hand-built output
// lists for the types the stand-in does not reflect (matrices, structures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/link/cpom_xfb.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace xfb_test {

// Captures vertex and geometry outputs and checks what is recorded for them: nodes, locations,
// byte offsets, buffer strides and error text. The CpomXfb tests run a link of the two shaders
// below, normally with the limits of the fixture's block, gl. The CpomXfbNodes tests skip
// compilation and hand nodes made by Output straight to the build or link step, which also writes
// back into some of those nodes. Error logs are compared whole, so an extra line fails a test just
// as a wrong status does.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec4 tint;\n"
    "out float shade;\n"
    "out vec3 normals[3];\n"
    "void main() {\n"
    "  tint = position; shade = position.x;\n"
    "  normals[0] = position.xyz; normals[1] = position.yzx; normals[2] = position.zxy;\n"
    "  gl_Position = position;\n"
    "}\n";
// Reads tint alone, so capturing shade and normals shows that an output the next stage ignores
// still gets its location and its place in a buffer.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";

constexpr uint32_t kInterleaved = 0x8C8C;
constexpr uint32_t kSeparate = 0x8C8D;

using cpom_test::LinkResult;

class CpomXfb : public cpom_test::CpomLinkChecks {
protected:
    // Links the shaders above with a capture request. Without the fragment shader the vertex stage
    // is the whole program, which must give the same capture result.
    LinkResult LinkCapturing(std::vector<const char*> names, uint32_t mode, bool with_fragment = true)
    {
        // The request borrows the pointer array of names, which lives until this method returns
        // and so outlasts the link.
        const cpom_xfb_varyings request = {static_cast<uint32_t>(names.size()), names.data(), mode};
        if (with_fragment) {
            return Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, &gl, &request);
        }
        return Link({{CPOM_SHADER_VERTEX, kVertex}}, &gl, &request, 1);
    }
};

TEST_F(CpomXfb, InterleavedAndSeparateBuffersTakeTheCapturedSizes)
{
    // Strides are captured bytes at 4 per component: tint takes 16 and shade 4, so one interleaved
    // buffer needs 20. The whole of normals takes 3 * 12 = 36, and with shade 40. In separate mode
    // there is one buffer per name, in request order, and normals[2] takes 12 for its single
    // element.
    const struct {
        std::vector<const char*> names;
        uint32_t mode;
        bool with_fragment;
        std::vector<uint32_t> strides;
    } cases[] = {
        {{"tint", "shade"}, kInterleaved, true, {20}},
        {{"tint", "shade"}, kInterleaved, false, {20}},
        {{"normals", "shade"}, kInterleaved, true, {40}},
        {{"normals[2]", "tint", "shade"}, kSeparate, true, {12, 16, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.names[0] << " mode " << c.mode << " fragment " << c.with_fragment);
        LinkResult result = LinkCapturing(c.names, c.mode, c.with_fragment);
        ASSERT_EQ(result.status, GLES_STATUS_OK) << result.log;
        EXPECT_EQ(result.log, "");
        const cpom_xfb_varying_list& list = result.linked->symbols.xfb;
        // Asserted, not merely expected, because the loops below index the list by these counts.
        ASSERT_EQ(list.count, c.names.size());
        EXPECT_EQ(list.capture_stage, static_cast<uint32_t>(CPOM_STAGE_VERTEX));
        EXPECT_EQ(list.separate, c.mode == kSeparate ? 1u : 0u);
        ASSERT_EQ(list.buffer_count, c.strides.size());
        for (size_t i = 0; i < c.strides.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list.buffers[i].stride, c.strides[i]);
            EXPECT_EQ(list.buffers[i].empty, 0u) << "every captured output has a location";
        }
        // The draw path's words: the strides, and nothing past the buffers.
        uint32_t words[CPOM_XFB_BUFFERS] = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
        cpom_linked_program_copy_constants(result.linked.get(), words);
        for (uint32_t i = 0; i < CPOM_XFB_BUFFERS; ++i) {
            EXPECT_EQ(words[i], i < c.strides.size() ? c.strides[i] : 0xAAAAAAAAu) << "word " << i;
        }
        // Names must come back in request order, since buffers and locations are matched to them
        // by index.
        for (uint32_t i = 0; i < list.count; ++i) {
            EXPECT_STREQ(list.names[i], c.names[i]);
            ASSERT_NE(list.nodes[i], nullptr);
        }
        EXPECT_EQ(result.linked->has_xfb_varyings, 1u);
    }
}

// An array element has no node of its own, so the index has to show up in the location and the
// byte offset instead.
TEST_F(CpomXfb, ElementsResolveToTheirLocationsAndOffsets)
{
    LinkResult result = LinkCapturing({"normals[1]", "tint"}, kSeparate);
    ASSERT_EQ(result.status, GLES_STATUS_OK) << result.log;
    const cpom_xfb_varying_list& list = result.linked->symbols.xfb;
    const cpom_type_node* normals = nullptr;
    const cpom_linked_list& outputs = result.linked->lists[CPOM_LINKED_STAGE_OUTPUTS];
    for (uint32_t i = 0; i < outputs.count; ++i) {
        const cpom_type_node* node = outputs.nodes[i];
        if (std::string(node->name) == "normals") {
            normals = node;
        }
    }
    ASSERT_NE(normals, nullptr);
    EXPECT_EQ(normals->xfb_captured, 1) << "the top-level output is marked captured";
    // The shared element node is recorded, the same one that normals[0] or normals[2] would give.
    EXPECT_EQ(list.nodes[0], normals->element);
    // A vec3 element fills one location, so element 1 lies one past the array's base, and its
    // first and last locations agree.
    EXPECT_EQ(list.first_location[0], static_cast<uint32_t>(normals->stage_words[CPOM_STAGE_VERTEX] + 1));
    EXPECT_EQ(list.last_location[0], list.first_location[0]);
    // Element 1 starts 1 * 12 bytes into the array; offset_word counts bytes here too.
    EXPECT_EQ(list.byte_offsets[0], 12 + normals->offset_word);
}

TEST_F(CpomXfb, RequestsThatNameNoCapturableOutputFailWithTheirLine)
{
    // Each case must yield exactly one message. In the overlap case the whole of normals would
    // also exceed the separate component limit, with 3 * 3 = 9 against 4, but the overlap is
    // reported alone. The case of five names keeps each output at 4 components or fewer, so just
    // the count of names is over its limit.
    const struct {
        std::vector<const char*> names;
        uint32_t mode;
        const char* log;
    } cases[] = {
        {{"tint", "nowhere"}, kInterleaved,
         " Variable specified in the transform feedback varyings array is not declared as an output in the vertex "
         "shader.\n"},
        {{"tint", "shade", "tint"}, kInterleaved,
         " More than one entry in the transform feedback varying array refers to the same output variable tint.\n"},
        {{"normals", "normals[1]"}, kSeparate,
         " An entry of the transform feedback varying array is an element of an array which is already captured: "
         "normals[1] is contained in normals.\n"},
        {{"tint", "shade", "normals[0]", "normals[1]", "normals[2]"}, kSeparate,
         " The number of variables specified in varyings is 5 and is greater than the constant "
         "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS = 4.\n"},
        {{"normals"}, kSeparate,
         " The number of components to capture in any output in varyings is 9 and is greater than the constant "
         "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS = 4.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        LinkResult result = LinkCapturing(c.names, c.mode);
        EXPECT_EQ(result.status, GLES_STATUS_FAILED);
        // A failed link hands back no program, so the log is what is left to inspect.
        EXPECT_EQ(result.linked, nullptr);
        EXPECT_EQ(result.log, c.log);
    }
}

TEST_F(CpomXfb, EverySeparateOffenderIsReportedBeforeTheLinkFails)
{
    // The whole of normals has 9 components and would break the limit of 4 as well, so a log with
    // nothing but the duplicate line proves the order of the checks.
    LinkResult result = LinkCapturing({"normals", "tint", "normals"}, kSeparate);
    // The duplicate is found first: structure and duplicate checks run
    // before the limits.
    EXPECT_EQ(result.log,
              " More than one entry in the transform feedback varying array refers to the same output variable "
              "normals.\n");
    // Lowers two limits in a copy, leaving the fixture's block unchanged for the link above and
    // for later use.
    const std::vector<uint32_t> few = [&] {
        std::vector<uint32_t> words = gl;
        words[CPOM_LIMIT_XFB_SEPARATE_ATTRIBS] = 1;
        words[CPOM_LIMIT_XFB_SEPARATE_COMPONENTS] = 3;
        return words;
    }();
    const char* const names[] = {"tint", "shade", "normals"};
    const cpom_xfb_varyings request = {3, names, kSeparate};
    result = Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, &few, &request);
    EXPECT_EQ(result.status, GLES_STATUS_FAILED);
    // The count of names comes first, then the outputs in request order: tint with 4 components
    // and normals with 9 exceed 3, while shade with 1 passes without a line. The limit checks
    // collect messages and do not stop at the first.
    EXPECT_EQ(result.log,
              " The number of variables specified in varyings is 3 and is greater than the constant "
              "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS = 1.\n"
              " The number of components to capture in any output in varyings is 4 and is greater than the constant "
              "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS = 3.\n"
              " The number of components to capture in any output in varyings is 9 and is greater than the constant "
              "GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS = 3.\n");
}

TEST_F(CpomXfb, InterleavedComponentsAreSummedAgainstTheLimit)
{
    const char* const names[] = {"tint", "normals"};
    const cpom_xfb_varyings request = {2, names, kInterleaved};
    // The request needs 4 + 9 = 13 components, so the two limits sit just below the sum and
    // exactly on it.
    for (const uint32_t limit : {12u, 13u}) {
        SCOPED_TRACE(limit);
        std::vector<uint32_t> block = gl;
        block[CPOM_LIMIT_XFB_INTERLEAVED_COMPONENTS] = limit;
        LinkResult result = Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, &block, &request);
        if (limit == 13) {
            EXPECT_EQ(result.status, GLES_STATUS_OK) << "a count equal to its limit passes";
            EXPECT_EQ(result.log, "");
            continue;
        }
        EXPECT_EQ(result.status, GLES_STATUS_FAILED);
        EXPECT_EQ(result.log,
                  " The total number of components to capture is 13 and is greater than theconstant "
                  "GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS = 12.\n");
    }
}

TEST_F(CpomXfb, NoRequestAndInternalProgramsCheckNothing)
{
    LinkResult none = LinkCapturing({}, kInterleaved);
    ASSERT_EQ(none.status, GLES_STATUS_OK) << none.log;
    EXPECT_EQ(none.linked->symbols.xfb.count, 0u);
    // An empty request allocates no name array.
    EXPECT_EQ(none.linked->symbols.xfb.names, nullptr);

    // Without a link parameter block an unknown name is kept unresolved and
    // the link goes on.
    const char* const names[] = {"nowhere"};
    const cpom_xfb_varyings request = {1, names, kInterleaved};
    // The null argument takes the place of the limit block, and that turns the name check off.
    LinkResult internal = Link({{CPOM_SHADER_VERTEX, kVertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, nullptr, &request);
    ASSERT_EQ(internal.status, GLES_STATUS_OK) << internal.log;
    EXPECT_EQ(internal.log, "");
    const cpom_xfb_varying_list& list = internal.linked->symbols.xfb;
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.nodes[0], nullptr);
    // An unresolved name is marked by all bits set in the location and by -1 in the byte offset.
    // It still gets a buffer, flagged empty.
    EXPECT_EQ(list.first_location[0], 0xFFFFFFFFu);
    EXPECT_EQ(list.byte_offsets[0], -1);
    EXPECT_EQ(list.buffer_count, 1u);
    EXPECT_EQ(list.buffers[0].empty, 1u);
}

// Matrices and structures, which the stand-in does not reflect, over
// hand-built output lists.
cpom_type_node Output(const char* name, uint32_t kind, uint32_t vector_size, int32_t location)
{
    cpom_type_node n = {};
    n.name = name;
    n.kind = kind;
    n.vector_size = vector_size;
    n.data_type = 2;
    n.size = static_cast<int32_t>(vector_size * 4);
    n.present_stages = n.stored_stages = n.active_stages = 1u << CPOM_STAGE_VERTEX;
    // Zeroed words would read as location 0 in each stage, so the stages that do not write the
    // output are set to -1.
    for (int32_t& word : n.stage_words) {
        word = -1;
    }
    n.stage_words[CPOM_STAGE_VERTEX] = location;
    // One location is 16 bytes, so location 2 starts at byte 32; an output without a location has
    // no offset either.
    n.offset_word = location >= 0 ? location * 16 : -1;
    n.slots = 1;
    n.location = -1;
    return n;
}

// Runs the build step on hand-made nodes. The program and the log are members, so a test can
// inspect them after Build, and TearDown releases what the last build left in them.
class CpomXfbNodes : public testing::Test {
protected:
    // May be called repeatedly in one test, starting from a fresh program and an empty log. The
    // nodes belong to the caller and keep what an earlier build wrote into them.
    int Build(std::vector<cpom_type_node*> outputs, std::vector<const char*> names, uint32_t mode)
    {
        // Kept in a member because the output list points into this vector.
        nodes = std::move(outputs);
        // Must come before the program is overwritten, or the pointers to the previous list's
        // arrays would be lost.
        cpom_xfb_varying_list_clear(&program.symbols.xfb);
        program = cpom_linked_program{};
        program.stage_mask = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_FRAGMENT);
        const cpom_linked_list list = {nodes.data(), static_cast<uint32_t>(nodes.size()), 0};
        const cpom_xfb_varyings request = {static_cast<uint32_t>(names.size()), names.data(), mode};
        cpom_info_log_clear(&log);
        return cpom_xfb_varyings_build(nullptr, &list, CPOM_STAGE_VERTEX, &request, limits.data(), &log, &program);
    }
    // A log without messages may have no text at all, and a std::string must not be built from a
    // null pointer.
    std::string Log() const { return log.text != nullptr ? std::string(log.text, log.length) : std::string(); }

    void SetUp() override { cpom_info_log_init(&log); }
    void TearDown() override
    {
        cpom_xfb_varying_list_clear(&program.symbols.xfb);
        cpom_info_log_clear(&log);
    }

    std::vector<uint32_t> limits = cpom_test::GlLinkBlock();
    std::vector<cpom_type_node*> nodes;
    cpom_linked_program program{};
    cpom_info_log log{};
};

TEST_F(CpomXfbNodes, MatricesCaptureEveryComponentAt32Bits)
{
    cpom_type_node normal = Output("normal", CPOM_KIND_FLOAT, 3, 0);
    // A mediump mat2 stored with 16-bit components: captured at 32 bits.
    cpom_type_node basis = Output("basis", CPOM_KIND_MATRIX, 2, 1);
    // Two columns of two 16-bit components make 8 bytes, spread over two slots.
    basis.rows = 2;
    basis.element_size = 1;
    basis.size = 8;
    basis.slots = 2;
    ASSERT_EQ(Build({&normal, &basis}, {"normal", "basis"}, kSeparate), GLES_STATUS_OK) << Log();
    const cpom_xfb_varying_list& list = program.symbols.xfb;
    ASSERT_EQ(list.buffer_count, 2u);
    EXPECT_EQ(list.buffers[0].stride, 12u);
    // Captured, the matrix takes 2 * 2 components of 4 bytes, twice its stored size.
    EXPECT_EQ(list.buffers[1].stride, 16u);
    // The build widens the node itself from element size 1 to 2, so a later reader of this output
    // sees 32-bit components.
    EXPECT_EQ(basis.element_size, 2u);
    EXPECT_EQ(basis.precision, 1u);
    EXPECT_EQ(list.first_location[1], 1u);
    // The first location plus the slots, less one: 1 + 2 - 1.
    EXPECT_EQ(list.last_location[1], 2u) << "a matrix spans its slots";

    // Has to start at 0, because the function adds to the value it is given.
    uint32_t size = 0;
    cpom_xfb_element_size(&normal, 7, &size);
    cpom_xfb_element_size(&basis, 0, &size);
    EXPECT_EQ(size, 12u + 16u) << "the size accumulates";
}

TEST_F(CpomXfbNodes, StructuresMustBeCapturedMemberByMember)
{
    cpom_type_node members[2] = {Output("x", CPOM_KIND_FLOAT, 1, 0), Output("y", CPOM_KIND_FLOAT, 2, 0)};
    // Output placed both members at byte 0; y belongs behind the 4 bytes of x.
    members[1].offset_word = 4;
    cpom_type_node record = Output("record", CPOM_KIND_STRUCT, 0, 0);
    record.members = members;
    record.member_count = 2;
    record.size = 12;
    cpom_type_node records = Output("records", CPOM_KIND_ARRAY, 0, 1);
    // The array shares its element with the standalone output, so both requests below reach the
    // same member nodes.
    records.element = &record;
    records.array_size = 2;
    records.slots = 4;
    const struct {
        const char* name;
        const char* log;
    } cases[] = {
        {"record",
         " Variable record specified in the transform feedback varying array is of type struct.\nStruct members "
         "must be specified individually.\n"},
        {"records",
         " Variable records specified in the transform feedback varying array is of type array of struct.\nStruct "
         "members of array elements must be specified individually.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Build({&record, &records}, {c.name}, kInterleaved), GLES_STATUS_FAILED);
        EXPECT_EQ(Log(), c.log);
        EXPECT_EQ(program.symbols.xfb.count, 0u) << "a failed build leaves the list cleared";
    }
    // The same nodes must still resolve after the two failed builds. The path may cross a member
    // or an index: record.y is a vec2 of 8 bytes and records[1].x a float of 4.
    ASSERT_EQ(Build({&record, &records}, {"record.y", "records[1].x"}, kInterleaved), GLES_STATUS_OK) << Log();
    EXPECT_EQ(program.symbols.xfb.buffers[0].stride, 8u + 4u);
}

TEST_F(CpomXfbNodes, BuffersWithoutLocatedOrWrittenValuesAreEmpty)
{
    cpom_type_node located = Output("located", CPOM_KIND_FLOAT, 4, 0);
    cpom_type_node unlocated = Output("unlocated", CPOM_KIND_FLOAT, 4, -1);
    cpom_type_node unwritten = Output("unwritten", CPOM_KIND_FLOAT, 4, 2);
    // Has a valid location of 2, so it must be this type code that makes the buffer count as
    // empty.
    unwritten.type_code = 213;
    ASSERT_EQ(Build({&located, &unlocated, &unwritten}, {"unlocated", "located", "unwritten"}, kSeparate), GLES_STATUS_OK)
        << Log();
    const cpom_xfb_varying_list& list = program.symbols.xfb;
    // Buffers follow the order of the request and not that of the output list, so the located
    // output is at index 1.
    EXPECT_EQ(list.buffers[0].empty, 1u);
    EXPECT_EQ(list.buffers[1].empty, 0u);
    EXPECT_EQ(list.buffers[2].empty, 1u);
    ASSERT_EQ(Build({&unlocated, &unwritten}, {"unlocated", "unwritten"}, kInterleaved), GLES_STATUS_OK) << Log();
    EXPECT_EQ(program.symbols.xfb.buffers[0].empty, 1u);
    // An empty buffer keeps its full stride: two vec4 outputs of 16 bytes each, although neither
    // supplies a value.
    EXPECT_EQ(program.symbols.xfb.buffers[0].stride, 32u);
}

TEST_F(CpomXfbNodes, TheGeometryStageCapturesItsOwnPositionCopy)
{
    cpom_type_node copy = Output("gl_orvanta_XFB_Position", CPOM_KIND_FLOAT, 4, 0);
    copy.present_stages = copy.stored_stages = 1u << CPOM_STAGE_GEOMETRY;
    // Output filled in the vertex word only, so the geometry location has to be set by hand.
    copy.stage_words[CPOM_STAGE_GEOMETRY] = 0;
    nodes = {&copy};
    // No build has run yet in this test, so there is no list to release before the program is
    // replaced.
    program = cpom_linked_program{};
    // The geometry stage is the later of the two, so it becomes the capture stage without being
    // named in the call.
    program.stage_mask = (1u << CPOM_STAGE_VERTEX) | (1u << CPOM_STAGE_GEOMETRY);
    program.lists[CPOM_LINKED_OUTPUTS] = cpom_linked_list{nodes.data(), 1, 0};
    const char* const names[] = {"gl_Position"};
    const cpom_xfb_varyings request = {1, names, kInterleaved};
    ASSERT_EQ(cpom_xfb_varyings_link(nullptr, &program, program.stage_mask, &request, limits.data(), &log), GLES_STATUS_OK)
        << Log();
    const cpom_xfb_varying_list& list = program.symbols.xfb;
    EXPECT_EQ(list.capture_stage, static_cast<uint32_t>(CPOM_STAGE_GEOMETRY));
    EXPECT_EQ(list.nodes[0], &copy);
    // The node started with type code 0, so the link step gave it the position code when it
    // matched the request.
    EXPECT_EQ(copy.type_code, CPOM_TYPE_CODE_POSITION);
    EXPECT_STREQ(list.names[0], "gl_Position") << "the list keeps the requested name";
    EXPECT_EQ(list.buffers[0].stride, 16u) << "no pairs: the buffers are computed at once";

    // The vertex stage's own position is not an output of the geometry
    // stage.
    const char* const vertex_only[] = {"gl_orvanta_XFB_PointSize"};
    const cpom_xfb_varyings point_size = {1, vertex_only, kInterleaved};
    cpom_info_log_clear(&log);
    EXPECT_EQ(cpom_xfb_varyings_link(nullptr, &program, program.stage_mask, &point_size, limits.data(), &log),
              GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              " Variable specified in the transform feedback varyings array is not declared as an output in the "
              "geometry shader.\n");
}

TEST_F(CpomXfbNodes, EveryFailedAllocationClearsTheListAndGivesOutOfMemory)
{
    cpom_type_node a = Output("a", CPOM_KIND_FLOAT, 4, 0);
    cpom_type_node b = Output("b", CPOM_KIND_FLOAT, 4, 1);
    // The bound is tied to the build making at least seven allocations for two names. With fewer,
    // the last rounds would hit no failure and return OK, so adjust it when the list's arrays
    // change.
    for (uint32_t skip = 0; skip < 7; ++skip) {
        SCOPED_TRACE(skip);
        // Lets the given number of allocations through and then fails one, so the rounds walk the
        // failure along the build.
        cpom_test_fail_allocations(skip, 1);
        const int rc = Build({&a, &b}, {"a", "b"}, kInterleaved);
        // Switched off before the checks, so that a pending failure cannot hit a later allocation.
        cpom_test_fail_allocations(0, 0);
        EXPECT_EQ(rc, GLES_STATUS_NO_MEMORY);
        EXPECT_EQ(program.symbols.xfb.count, 0u);
        // A null pointer along with the zero count shows that arrays allocated before the failure
        // were released from the list and not left half filled.
        EXPECT_EQ(program.symbols.xfb.names, nullptr);
    }
}

}  // namespace xfb_test
