// Program limits and uniform locations: GLSL ES programs linked through the
// stand-in compiler with the GL link parameter block (status and whole
// info log), and hand-built programs for the resources the stand-in does
// not reflect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace link_limits_test {

using cpom_test::LinkResult;

// Program limits are tested from two sides. The first tests link GLSL sources through Link and
// compare the status and the whole log, so a missing, extra or reordered line fails them. The
// later tests fill a cpom_linked_program by hand: Node and ArrayOf build type nodes, Put hangs
// them into a list of the program, Check runs the limit check and Log returns what it wrote. Nodes
// are locals of the test and the lists hold only pointers to them, so a node has to live until the
// last Check that reads it.
const char kFragment[] =
    "#version 310 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";
const char kVertex[] =
    "#version 310 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";

// Adds nothing to its base; it gives these tests a suite name of their own.
class CpomLinkLimits : public cpom_test::CpomLinkChecks {};

// A vertex or fragment stage over its uniform limits only warns; any other
// stage fails the link.
TEST_F(CpomLinkLimits, DefaultBlockComponentsWarnForVertexAndFailElsewhere)
{
    // 275 vec4 uniforms are 275 x 4 = 1100 components against 1024, and 275 vectors against 256,
    // so one array passes both vertex limits. The index comes from an attribute, so the elements
    // used are not known at link time.
    const char big_vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "uniform vec4 big[275];\n"
        "void main() { gl_Position = position + big[int(position.x)]; }\n";
    LinkResult vertex = Link({{CPOM_SHADER_VERTEX, big_vertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, &gl);
    // The status stays OK although the log is not empty: a caller that takes log text as failure
    // would misjudge this program.
    EXPECT_EQ(vertex.status, GLES_STATUS_OK);
    EXPECT_EQ(vertex.log,
              "L0005 The number of vertex uniform components (1100) is greater than the maximum number allowed "
              "(1024).\n"
              "L0005 The number of vertex uniform vectors (275) is greater than the maximum number allowed (256).\n");

    // The same 275 vectors in a geometry stage. The loop reads only big[0] to big[2], yet the
    // expected count is the whole declared array, 1100 components.
    const char big_geometry[] =
        "#version 310 es\n"
        "#extension GL_EXT_geometry_shader : require\n"
        "layout(triangles) in;\n"
        "layout(triangle_strip, max_vertices = 3) out;\n"
        "uniform vec4 big[275];\n"
        "void main() {\n"
        "  for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position + big[i]; EmitVertex(); }\n"
        "  EndPrimitive();\n"
        "}\n";
    LinkResult geometry = Link({{CPOM_SHADER_VERTEX, kVertex},
                                {CPOM_SHADER_GEOMETRY, big_geometry},
                                {CPOM_SHADER_FRAGMENT, kFragment}},
                               &gl);
    EXPECT_EQ(geometry.status, GLES_STATUS_FAILED);
    // A failed link hands back no program, so the result has to be tested before use.
    EXPECT_EQ(geometry.linked, nullptr);
    // Only the components are judged here; the line about vectors that the vertex stage gets has
    // no counterpart for geometry.
    EXPECT_EQ(geometry.log,
              "L0005 The number of geometry uniform components (1100) is greater than the maximum number allowed "
              "(1024).\n");

    // The same sources as the first link, but with no limit block. Passing null switches the limit
    // checks off, so even the two warnings vanish.
    LinkResult internal = Link({{CPOM_SHADER_VERTEX, big_vertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, nullptr);
    EXPECT_EQ(internal.status, GLES_STATUS_OK);
    EXPECT_EQ(internal.log, "") << "driver-internal programs are not checked";
}

TEST_F(CpomLinkLimits, ExplicitLocationsEndBeforeTheLocationLimit)
{
    // The four elements take consecutive locations from the explicit one. From 1020 they end at
    // 1020 + 3 = 1023, the last valid location; from 1021 they end at 1024 and the link fails. The
    // message names that last location, not the one written in the shader.
    const struct {
        int location;
        int status;
        const char* log;
    } cases[] = {
        {1020, GLES_STATUS_OK, ""},
        {1021, GLES_STATUS_FAILED, "L0005 Explicit location 1024 for uniform 'tints' exceeds limit.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const std::string vertex = "#version 310 es\n"
                                   "in vec4 position;\n"
                                   "layout(location = " +
                                   std::to_string(c.location) +
                                   ") uniform vec4 tints[4];\n"
                                   "void main() { gl_Position = position + tints[int(position.x)]; }\n";
        LinkResult result = Link({{CPOM_SHADER_VERTEX, vertex.c_str()}, {CPOM_SHADER_FRAGMENT, kFragment}}, &gl);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

TEST_F(CpomLinkLimits, WorkGroupInvocationsAreCheckedOverAllDimensions)
{
    // No dimension is larger than 32, but the product is 32 x 32 x 2 = 2048 invocations, and the
    // product is what fails.
    const char compute[] =
        "#version 310 es\n"
        "layout(local_size_x = 32, local_size_y = 32, local_size_z = 2) in;\n"
        "void main() {}\n";
    LinkResult result = Link({{CPOM_SHADER_COMPUTE, compute}}, &gl);
    EXPECT_EQ(result.status, GLES_STATUS_FAILED);
    // This line has no message code. The blank that follows a code is still written, hence the
    // leading space.
    EXPECT_EQ(result.log, " Max number of total work group invocations exceeded.\n");
}

TEST_F(CpomLinkLimits, VaryingComponentsBetweenVertexAndFragment)
{
    // v[31] alone is 31 x 4 = 124 components, exactly the limit, and passes. One more float makes
    // 125 and fails, so the two cases stand on either side of the boundary.
    const struct {
        const char* extra;  // one more output of this type
        int status;
        const char* log;
    } cases[] = {
        {"", GLES_STATUS_OK, ""},
        {"float", GLES_STATUS_FAILED,
         "L0004 The number of vertex and fragment shader varying components (125) is greater than the maximum number "
         "allowed (124).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // The case text works as a switch: the sources below spell out the declarations of w
        // themselves.
        const bool extra = c.extra[0] != '\0';
        const std::string vertex = std::string("#version 300 es\n"
                                               "in vec4 position;\n"
                                               "out vec4 v[31];\n") +
                                   (extra ? "out float w;\n" : "") +
                                   "void main() {\n"
                                   "  for (int i = 0; i < 31; ++i) { v[i] = position; }\n" +
                                   (extra ? "  w = position.x;\n" : "") +
                                   "  gl_Position = position;\n"
                                   "}\n";
        // The inputs change together with the vertex outputs. An output without its input, or the
        // reverse, would make the case about interface matching instead of the component count.
        const std::string fragment = std::string("#version 300 es\n"
                                                 "precision mediump float;\n"
                                                 "in vec4 v[31];\n") +
                                     (extra ? "in float w;\n" : "") +
                                     "out vec4 color;\n"
                                     "void main() { color = v[0] + v[30]" +
                                     (extra ? " + vec4(w)" : "") + "; }\n";
        LinkResult result =
            Link({{CPOM_SHADER_VERTEX, vertex.c_str()}, {CPOM_SHADER_FRAGMENT, fragment.c_str()}}, &gl);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

// Hand-built programs: what each section counts and the line it writes.
cpom_type_node Node(const char* name, uint32_t kind, uint16_t active, int32_t slots = 1)
{
    // Fields not set below stay zero. The -1 values mean that no location, binding, offset or
    // index was given; zero would not do, as it is a valid value for them.
    cpom_type_node n = {};
    n.name = name;
    n.kind = kind;
    n.vector_size = 4;
    n.data_type = 2;
    n.size = 16;
    // Both stage masks start out equal. Tests that want a resource to be inactive clear
    // active_stages alone.
    n.active_stages = n.stored_stages = active;
    n.slots = slots;
    n.location = -1;
    n.binding = -1;
    n.offset_word = -1;
    n.index = -1;
    // This has to come after the basic words above, because the member fields lie over them.
    if (kind == CPOM_KIND_BLOCK || kind == CPOM_KIND_STRUCT) {
        n.member_count = 0;  // no members: over the basic words
        n.members = nullptr;
    }
    return n;
}

cpom_type_node ArrayOf(cpom_type_node* element, int32_t length)
{
    // The array starts as a copy of its element and so takes over its name, stages and binding.
    // Later changes to the element's own fields do not reach this copy; they are seen only by code
    // that follows the element pointer.
    cpom_type_node n = *element;
    n.kind = CPOM_KIND_ARRAY;
    n.element = element;
    n.array_size = length;
    // An array takes the slots of all its elements: a one-slot sampler in an array of 17 counts as
    // 17.
    n.slots = element->slots * length;
    return n;
}

// The word of a per-stage limit.
constexpr uint32_t At(uint32_t word, uint32_t stage)
{
    // The limits of one kind lie in consecutive words in stage order, so the stage number is
    // simply added to the first word.
    return word + stage;
}

// Stage masks use the stage number as the bit position.
constexpr uint16_t kVertexBit = 1u << CPOM_STAGE_VERTEX;
constexpr uint16_t kFragmentBit = 1u << CPOM_STAGE_FRAGMENT;

// Holds a linked program without any shader behind it. A test sets the stage mask, fills lists
// with Put, adjusts single limits and then calls Check as often as it likes; changes to nodes and
// limits between calls take effect in the next one.
class CpomProgramLimits : public testing::Test {
protected:
    void SetUp() override { cpom_info_log_init(&log); }
    void TearDown() override { cpom_info_log_clear(&log); }

    void Put(cpom_linked_list_index index, std::vector<cpom_type_node*> nodes)
    {
        // The vector is moved into the fixture before its address is taken. The program keeps only
        // the raw pointer and count, and a pointer into the parameter would dangle once Put
        // returns. Putting an empty vector empties the list again.
        lists[index] = std::move(nodes);
        program.lists[index] = cpom_linked_list{lists[index].data(), static_cast<uint32_t>(lists[index].size()), 0};
    }
    // Clears the log first, so that Log shows the lines of the latest run only and a test can
    // compare it whole after each change.
    int Check(uint32_t language = 1)
    {
        cpom_info_log_clear(&log);
        return cpom_check_program_limits(&program, limits.data(), &log, language);
    }
    // A log without text reads as an empty string. The length decides how much is copied, not a
    // closing NUL.
    std::string Log() const { return log.text != nullptr ? std::string(log.text, log.length) : std::string(); }

    // A copy for each test, so single words may be overwritten. Assigning a fresh block later in a
    // test undoes such changes.
    std::vector<uint32_t> limits = cpom_test::GlLinkBlock();
    cpom_linked_program program{};
    // Backing storage for program.lists; it owns the pointer arrays but not the nodes.
    std::vector<cpom_type_node*> lists[CPOM_LINKED_LIST_COUNT];
    cpom_info_log log{};
};

TEST_F(CpomProgramLimits, AtomicCounterBuffersAreTheBindingsEachStageUses)
{
    program.stage_mask = kVertexBit | kFragmentBit;
    cpom_type_node a = Node("a", CPOM_KIND_COUNTER, kFragmentBit);
    a.binding = 0;
    cpom_type_node b = Node("b", CPOM_KIND_COUNTER, kFragmentBit);
    b.binding = 1;
    cpom_type_node c = Node("c", CPOM_KIND_COUNTER, kFragmentBit);  // no binding: binding 0
    // Bindings 0, 1 and 0 again: three counters in two buffers. The limit of 2 just holds, and the
    // limit of 1 below fails with a count of 2, not 3.
    Put(CPOM_LINKED_COUNTERS, {&a, &b, &c});
    limits[At(CPOM_LIMIT_COUNTER_BUFFERS, CPOM_STAGE_FRAGMENT)] = 2;
    EXPECT_EQ(Check(), GLES_STATUS_OK) << Log();
    limits[At(CPOM_LIMIT_COUNTER_BUFFERS, CPOM_STAGE_FRAGMENT)] = 1;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              " The number of fragment atomic counter buffers (2) is greater than the maximum number allowed (1).\n");
    // The buffer limit goes back up so that only the number of counters, 3 over 2, can fail.
    limits[At(CPOM_LIMIT_COUNTER_BUFFERS, CPOM_STAGE_FRAGMENT)] = 16;
    limits[At(CPOM_LIMIT_COUNTERS, CPOM_STAGE_FRAGMENT)] = 2;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " The number of fragment atomic counters (3) is greater than the maximum number allowed (2).\n");

    // The sixteen binding marks of a stage have no place for binding 16.
    limits = cpom_test::GlLinkBlock();
    c.binding = 16;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " Atomic counter 'c' at binding 16 is beyond the last binding 15.\n");
}

TEST_F(CpomProgramLimits, OpaqueUniformsCountTheirSlotsPerStageAndTogether)
{
    program.stage_mask = kVertexBit | kFragmentBit;
    // The node has the sampler kind; it counts as an image because of the list it is put in.
    cpom_type_node image = Node("img", CPOM_KIND_SAMPLER, kVertexBit);
    Put(CPOM_LINKED_IMAGES, {&image});
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              "L0005 The number of vertex image uniforms (1) is greater than the maximum number allowed (0).\n")
        << "a GL program has no image uniforms in its vertex stage";

    Put(CPOM_LINKED_IMAGES, {});
    // One array active in two stages counts in full in both of them: 17 slots for vertex and 17
    // for fragment.
    cpom_type_node element = Node("s", CPOM_KIND_SAMPLER, kVertexBit | kFragmentBit);
    cpom_type_node samplers = ArrayOf(&element, 17);
    Put(CPOM_LINKED_SAMPLERS, {&samplers});
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              " The number of vertex samplers (17) is greater than the maximum number allowed (16).\n"
              " The number of fragment samplers (17) is greater than the maximum number allowed (16).\n")
        << "every stage is walked";
    // The combined count is 17 and not 34, so a uniform shared by two stages enters the total
    // once.
    limits[CPOM_LIMIT_ALL_SAMPLERS] = 16;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              " The number of vertex samplers (17) is greater than the maximum number allowed (16).\n"
              " The number of fragment samplers (17) is greater than the maximum number allowed (16).\n"
              " The number of combined samplers (17) is greater than the maximum number allowed (16).\n");

    // Uniforms active in no stage count nowhere.
    limits = cpom_test::GlLinkBlock();
    // The mask is cleared on the array, the node that is in the list. Its element still carries
    // both stage bits, and they do not make it count.
    samplers.active_stages = 0;
    EXPECT_EQ(Check(), GLES_STATUS_OK) << Log();
}

TEST_F(CpomProgramLimits, StorageBlocksOutputResourcesAndDescriptorSlots)
{
    program.stage_mask = (1u << CPOM_STAGE_COMPUTE);
    cpom_type_node block = Node("Big", CPOM_KIND_BLOCK, 1u << CPOM_STAGE_COMPUTE);
    // 1073741825 is 2^30 + 1.
    block.block_word = 1073741825u;  // one byte over
    block.offset_word = 3;
    Put(CPOM_LINKED_STORAGE_BLOCKS, {&block});
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " The shader storage block size of Big is greater than the max size.\n");

    block.block_word = 16;
    // Slots are counted from 0 up to the block's word, so one block at word 16 needs 16 + 1 = 17
    // of them. At word 15, used below, it needs exactly 16 and passes.
    block.offset_word = 16;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " The number of usharp (17) is greater than the maximum number allowed (16).\n");

    block.offset_word = 15;
    // With the slots in range, the single storage block is enough to go over a limit of 0.
    limits[CPOM_LIMIT_OUTPUT_RESOURCES] = 0;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " Too many combined shader output resources.\n");
}

TEST_F(CpomProgramLimits, UniformBlocksOverTheirLimits)
{
    program.stage_mask = kVertexBit | kFragmentBit;
    cpom_type_node block = Node("B", CPOM_KIND_BLOCK, kVertexBit | kFragmentBit);
    // 65537 is 2^16 + 1. The 13 array elements are also over the vertex limit of 12, yet the log
    // expected here has only the size line: an oversized block ends the check before the counting.
    block.block_word = 65537;
    cpom_type_node blocks = ArrayOf(&block, 13);
    Put(CPOM_LINKED_UNIFORM_BLOCKS, {&blocks});
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), "L0005 Max uniform block size exceeded.\n");
    // The size is changed on the element after the array was built. The check follows the element
    // pointer and sees it, so now the count fails instead.
    block.block_word = 16;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              "L0005 The number of vertex uniform blocks (13) is greater than the maximum number allowed (12).\n");
    // Both stage limits are raised to exactly 13, which leaves only the combined limit to fail. It
    // counts the shared array once, 13 and not 26.
    limits[At(CPOM_LIMIT_UNIFORM_BLOCKS, CPOM_STAGE_VERTEX)] = 13;
    limits[At(CPOM_LIMIT_UNIFORM_BLOCKS, CPOM_STAGE_FRAGMENT)] = 13;
    limits[CPOM_LIMIT_ALL_UNIFORM_BLOCKS] = 12;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), " Too many uniform blocks (13 > 12).\n");
}

TEST_F(CpomProgramLimits, AssignedLocationsAreJudgedByTheLastRecord)
{
    program.stage_mask = kVertexBit | kFragmentBit;
    // Two slots from location 1023 would end at 1024, which is refused for the uniform 'tints'
    // above. The OK status below shows that this name is passed over there.
    cpom_type_node own = Node("gl_orvanta_Scale", CPOM_KIND_FLOAT, kVertexBit, 2);
    own.location = 1023;  // an explicit location the driver's own uniforms do not answer for
    // Index 0 is the first of its assigned records; with 2 slots the last one is records[1].
    own.index = 0;
    cpom_uniform records[2] = {};
    records[0].location = 5;
    records[1].location = 6;
    Put(CPOM_LINKED_UNIFORMS, {&own});
    program.records.records[CPOM_RECORDS_DEFAULT] = records;
    program.records.counts[CPOM_RECORDS_DEFAULT] = 2;
    EXPECT_EQ(Check(), GLES_STATUS_OK) << Log();
    // Only the last record moves. The first one stays at 5, so the failure comes from the end of
    // the range.
    records[1].location = 1024;
    EXPECT_EQ(Check(), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), "L0005 Too many uniform locations.\n");
    own.active_stages = 0;
    EXPECT_EQ(Check(), GLES_STATUS_OK) << "a uniform active nowhere has no assigned location to judge";
}

TEST_F(CpomProgramLimits, StageOutputsBetweenTessellationStages)
{
    program.stage_mask = 0x2E;  // vertex, both tessellation stages, fragment
    // With 4 vertices the total is 124 + 120 x 4 = 604, far below 4096, so only the per-patch
    // limit can fail.
    program.tess_vertices = 4;
    cpom_type_node patch = Node("p", CPOM_KIND_FLOAT, 1u << CPOM_STAGE_TESS_CONTROL | 1u << CPOM_STAGE_TESS_EVAL);
    patch.type_code = 63;
    // 31 elements of 4 components are 124, over the per-patch limit of 120.
    cpom_type_node patches = ArrayOf(&patch, 31);  // 124 components
    cpom_type_node varying = Node("v", CPOM_KIND_FLOAT, 1u << CPOM_STAGE_TESS_CONTROL | 1u << CPOM_STAGE_TESS_EVAL);
    cpom_type_node varyings = ArrayOf(&varying, 30);  // 120 per vertex
    std::vector<cpom_type_node*> pair = {&patches, &varyings};
    // The outputs are given as a pair of producing and consuming stage, not through Put. The pair
    // points into a local vector, which has to outlive both checks.
    program.pairs[0] = cpom_linked_pair{CPOM_STAGE_TESS_CONTROL, CPOM_STAGE_TESS_EVAL,
                                        cpom_linked_list{pair.data(), 2, 0}};
    program.pair_count = 1;
    EXPECT_EQ(Check(2), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              "L0004 The number of tessellation control shader per-patch output components (124) is greater than the "
              "maximum number allowed (120).\n");
    program.tess_vertices = 34;  // 124 + 120 x 34 = 4204
    EXPECT_EQ(Check(2), GLES_STATUS_FAILED);
    // The per-patch count is still 124 over 120, but its line is absent: the total is judged first
    // and ends the check.
    EXPECT_EQ(Log(),
              "L0004 The number of tessellation control shader total output components (4204) is greater than the "
              "maximum number allowed (4096).\n");
}

}  // namespace link_limits_test
