// Vertex attribute placement: programs linked through the stand-in
// compiler with attribute bindings, and hand-built input lists for the
// cases a whole link does not reach.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/link/cpom_link_checks.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/tests/cpom_link_fixture.h"

namespace link_attributes_test {

using cpom_test::LinkResult;

// Checks where vertex inputs end up and which info log line a failure leaves, at two levels. The
// first suite builds GLSL text, binds names through a dictionary and runs a whole link, then reads
// status, log and the input tables of the linked program. The second fills type nodes by hand and
// calls the attribute check directly, so a test can choose compiler slots that a source text would
// not give. Both compare the log as exact text, so spaces and line ends in the expected strings
// matter.
constexpr uint32_t kEs1 = 1;    // GLSL ES 1.00's language word
constexpr uint32_t kOther = 2;  // GLSL ES 3.00's

// A compiler dictionary of attribute bindings.
class Bindings {
public:
    // An empty list is valid and gives an initialised dictionary without entries, which differs
    // from passing a null dictionary. The pointer from get() is only good while this object lives,
    // so tests keep it as a local for as long as the link or check runs.
    Bindings(std::initializer_list<std::pair<const char*, uint64_t>> entries)
    {
        cmpbe_strdict_init(&m_dict, 0, cpom_alloc, cpom_free);
        for (const auto& [name, location] : entries) {
            cmpbe_strdict_insert(&m_dict, name, location, 1);
        }
    }
    ~Bindings() { cmpbe_strdict_term(&m_dict); }
    // The destructor terminates the dictionary, so a copy sharing its storage would terminate it a
    // second time.
    Bindings(const Bindings&) = delete;
    Bindings& operator=(const Bindings&) = delete;
    const cmpbe_strdict* get() const { return &m_dict; }

private:
    cmpbe_strdict m_dict{};
};

// Pairs with the vertex sources that start with #version 300 es; both stages of a program have to
// be in the same language version, hence a separate fragment text for GLSL ES 1.00.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

// A GLSL ES 1.00 pair: language word 1.
const char kFragment100[] =
    "precision mediump float;\n"
    "void main() { gl_FragColor = vec4(1.0); }\n";

// Declares count vec4 inputs and adds each one into gl_Position, so none is unused and open to
// being dropped as inactive. A count of 2 gives the sum "vec4(0.0) + a0 + a1". The ES 1.00 text
// has no #version line, since that language is the default without one.
std::string VertexWithInputs(int count, bool es100 = false)
{
    std::string text = es100 ? "" : "#version 300 es\n";
    std::string sum = "vec4(0.0)";
    for (int i = 0; i < count; ++i) {
        text += (es100 ? "attribute vec4 a" : "in vec4 a") + std::to_string(i) + ";\n";
        sum += " + a" + std::to_string(i);
    }
    return text + "void main() { gl_Position = " + sum + "; }\n";
}

// Adds nothing to the base, which supplies Link and the parameter block gl; it only gives these
// tests their own suite name.
class CpomLinkAttributes : public cpom_test::CpomLinkChecks {};

TEST_F(CpomLinkAttributes, SeventeenVectorsDoNotFitSixteenAttributes)
{
    // One binding is enough to bring a language-1 program to the placement step. The other inputs
    // stay automatic and must share the 15 locations left beside a0, which works for 16 inputs and
    // not for 17.
    const Bindings bindings{{"a0", 0}};
    // The line code is the language's: L0004 for GLSL ES 1.00, L0003 after.
    const struct {
        int inputs;
        bool es100;
        int status;
        const char* log;
    } cases[] = {
        {16, true, GLES_STATUS_OK, ""},
        {17, true, GLES_STATUS_FAILED, "L0004 Not able to fit attributes\n"},
        {16, false, GLES_STATUS_OK, ""},
        {17, false, GLES_STATUS_FAILED, "L0003 Not able to fit attributes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << (c.es100 ? " ES 1.00" : " ES 3.00"));
        const std::string vertex = VertexWithInputs(c.inputs, c.es100);
        LinkResult result = Link({{CPOM_SHADER_VERTEX, vertex.c_str()},
                                  {CPOM_SHADER_FRAGMENT, c.es100 ? kFragment100 : kFragment}},
                                 &gl, nullptr, 0, bindings.get());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
    // Without bindings a language-1 program is only judged by the slots the
    // compiler chose: the seventeenth ends past the range.
    const std::string vertex = VertexWithInputs(17, true);
    LinkResult unbound = Link({{CPOM_SHADER_VERTEX, vertex.c_str()}, {CPOM_SHADER_FRAGMENT, kFragment100}}, &gl);
    EXPECT_EQ(unbound.status, GLES_STATUS_FAILED);
    // Slot 16 plus one location ends at 17, past the 16 available, so the message names the input
    // instead of reporting a general failure to fit.
    EXPECT_EQ(unbound.log, "L0004 Attribute a16 exceeded the maximum attribute size\n");
}

// Two names bound to one location link under GLSL ES 1.00 only; a GLSL ES
// 3.00 program aliasing them fails.
TEST_F(CpomLinkAttributes, BoundLocationsMayShareUnderLanguageOne)
{
    // Both inputs are read by the shader, so the clash at 5 is between two active attributes. The
    // dictionary serves both links, leaving the language as the only difference between them.
    const Bindings bindings{{"a0", 5}, {"a1", 5}};
    const std::string vertex100 = VertexWithInputs(2, true);
    LinkResult result = Link({{CPOM_SHADER_VERTEX, vertex100.c_str()}, {CPOM_SHADER_FRAGMENT, kFragment100}}, &gl,
                             nullptr, 0, bindings.get());
    EXPECT_EQ(result.status, GLES_STATUS_OK) << result.log;
    EXPECT_EQ(result.log, "");
    const std::string vertex300 = VertexWithInputs(2);
    LinkResult aliased = Link({{CPOM_SHADER_VERTEX, vertex300.c_str()}, {CPOM_SHADER_FRAGMENT, kFragment}}, &gl,
                              nullptr, 0, bindings.get());
    EXPECT_EQ(aliased.status, GLES_STATUS_FAILED);
    EXPECT_EQ(aliased.log, " Attribute aliasing not permitted\n");
}

// What a link hands the draw of the attributes: a program whose vertex
// stage runs as the executable feeding the rasteriser (a separable link)
// has input tables of that variant and of the memory-writing one, each
// input at its location with its component count, and the attribute mask
// of the rasteriser's variant.
TEST_F(CpomLinkAttributes, TheVertexVariantsGiveTheInputTablesAndTheAttributeMask)
{
    // Only pos is bound, and it is declared between the other two. The automatic inputs then take
    // the lowest free locations, uv 0 and index 1, so the expected order differs from the
    // declaration order.
    const Bindings bindings{{"pos", 5}};
    const char vertex[] =
        "#version 300 es\n"
        "in vec2 uv;\n"
        "in vec4 pos;\n"
        "in ivec3 index;\n"
        "void main() { gl_Position = pos + vec4(uv, float(index.x), 0.0); }\n";
    LinkResult separable =
        Link({{CPOM_SHADER_VERTEX, vertex}, {CPOM_SHADER_FRAGMENT, kFragment}}, &gl, nullptr, 1, bindings.get());
    // Has to be an ASSERT, because the next line dereferences the linked program, which a failed
    // link need not provide.
    ASSERT_EQ(separable.status, GLES_STATUS_OK) << separable.log;
    const cpom_linked_program& linked = *separable.linked;
    EXPECT_EQ(linked.active_attributes, (1u << 0) | (1u << 1) | (1u << 5));
    for (uint32_t index : {CPOM_VARIANT_INDEX_RENDERING, CPOM_VARIANT_INDEX_MEMORY}) {
        SCOPED_TRACE(index);
        const cpom_input_registers& table = linked.input_registers[index];
        ASSERT_EQ(table.count, 3u);
        // In register order: uv at 0, index at 1, pos at 5.
        const uint8_t locations[] = {0, 1, 5};
        const uint32_t kinds[] = {CPOM_KIND_FLOAT, CPOM_KIND_INT, CPOM_KIND_FLOAT};
        // Two kinds of indexing meet here: locations and kinds go by position in the table, 0 to
        // 2, while component_counts goes by attribute location. The count of pos is therefore read
        // at 5, not at 2. The shader reads only index.x, yet its count stays 3 as declared.
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(table.locations[i], locations[i]);
            EXPECT_EQ(table.kinds[i], kinds[i]);
        }
        EXPECT_EQ(table.component_counts[0], 2u);
        EXPECT_EQ(table.component_counts[1], 3u);
        EXPECT_EQ(table.component_counts[5], 4u);
    }
}

// Hand-built input lists: {name, kind, columns, explicit location, slot}.
struct Input {
    const char* name;
    uint32_t kind;
    // Read for matrices only; other kinds pass 0 here and Check gives them a vector size of 4.
    uint32_t columns;
    // A value of -1 means the source gave no explicit location, which leaves the input to a
    // binding or to automatic placement.
    int32_t location;
    int32_t offset;
};

class CpomAttributePlacement : public cpom_test::CpomContext {
protected:
    CpomAttributePlacement() : cpom_test::CpomContext(true) {}
    void SetUp() override
    {
        cpom_test::CpomContext::SetUp();
        cpom_info_log_init(&log);
    }
    void TearDown() override
    {
        // The log is cleared while the context still exists, the reverse of the order in SetUp.
        cpom_info_log_clear(&log);
        cpom_test::CpomContext::TearDown();
    }

    // Turns the short input rows into the nodes and symbol list the check takes, with each input
    // stored and active in the vertex stage alone. Clearing the log first means Log() afterwards
    // holds the lines of this call only, so one test can call Check repeatedly.
    int Check(const std::vector<Input>& inputs, const cmpbe_strdict* bindings, uint32_t language)
    {
        // Both vectors get their full size before the loop, since the entries store addresses of
        // nodes and a later growth would leave those dangling.
        nodes.assign(inputs.size(), cpom_type_node{});
        entries.assign(inputs.size(), cpom_symbol_entry{});
        for (size_t i = 0; i < inputs.size(); ++i) {
            cpom_type_node& n = nodes[i];
            n.name = inputs[i].name;
            n.kind = inputs[i].kind;
            n.vector_size = inputs[i].kind == CPOM_KIND_MATRIX ? inputs[i].columns : 4;
            n.location = inputs[i].location;
            n.offset_word = inputs[i].offset;
            n.stored_stages = n.active_stages = 1u << CPOM_STAGE_VERTEX;
            entries[i].node = &n;
        }
        const cpom_symbol_list list{entries.data(), entries.size(), entries.size()};
        cpom_info_log_clear(&log);
        return cpom_check_vertex_attributes(context, &list, bindings, &log, language, limits.data());
    }
    std::string Log() const { return log.text != nullptr ? std::string(log.text, log.length) : std::string(); }

    std::vector<uint32_t> limits = cpom_test::GlLinkBlock();
    std::vector<cpom_type_node> nodes;
    std::vector<cpom_symbol_entry> entries;
    cpom_info_log log{};
};

TEST_F(CpomAttributePlacement, FixedPlacementsFailWithTheirLines)
{
    // The case table below keeps raw dictionary pointers, so these four objects must outlive the
    // loop over it.
    const Bindings none{};
    const Bindings shared{{"b0", 5}, {"b1", 5}};
    const Bindings high{{"m", 30}};
    const Bindings fits{{"m", 14}};
    // The mat4 takes four locations: bound at 30 it ends at 34, past 32, while at 14 it ends at 18
    // and passes, although that is beyond 16. In the last two cases the requested location is in
    // range, 14 and 3, and the failure comes from the compiler's slot instead: 30 plus four
    // columns ends at 34, and 40 is past 32 by itself.
    const struct {
        const char* what;
        std::vector<Input> inputs;
        const cmpbe_strdict* bindings;
        uint32_t language;
        int result;
        const char* log;
    } cases[] = {
        {"explicit location 16",
         {{"p", CPOM_KIND_FLOAT, 0, 16, 0}},
         none.get(),
         kOther,
         GLES_STATUS_FAILED,
         " Explicit location '16' assigned to vertex input 'p' is larger than the max supported value, '15'\n\n"},
        {"two explicit locations on one slot",
         {{"p", CPOM_KIND_FLOAT, 0, 3, 3}, {"q", CPOM_KIND_FLOAT, 0, 3, 3}},
         none.get(),
         kOther,
         GLES_STATUS_FAILED,
         " Attribute aliasing not permitted\n"},
        {"two bound inputs on one location",
         {{"b0", CPOM_KIND_FLOAT, 0, -1, 0}, {"b1", CPOM_KIND_FLOAT, 0, -1, 1}},
         shared.get(),
         kOther,
         GLES_STATUS_FAILED,
         " Attribute aliasing not permitted\n"},
        {"the same under language 1",
         {{"b0", CPOM_KIND_FLOAT, 0, -1, 0}, {"b1", CPOM_KIND_FLOAT, 0, -1, 1}},
         shared.get(),
         kEs1,
         GLES_STATUS_OK,
         ""},
        {"a mat4 bound at 30 ends past 2N",
         {{"m", CPOM_KIND_MATRIX, 4, -1, 0}},
         high.get(),
         kOther,
         GLES_STATUS_FAILED,
         "L0003 Attribute m exceeded the maximum attribute size\n"},
        {"a mat4 bound at 14 fits",
         {{"m", CPOM_KIND_MATRIX, 4, -1, 0}},
         fits.get(),
         kOther,
         GLES_STATUS_OK,
         ""},
        {"a bound input whose compiler slot lies past the maps",
         {{"m", CPOM_KIND_MATRIX, 4, -1, 30}},
         fits.get(),
         kEs1,
         GLES_STATUS_FAILED,
         "L0004 The initial offset for attribute m exceed the maximum attribute size.\n"},
        {"an explicit input whose compiler slot lies past the maps",
         {{"p", CPOM_KIND_FLOAT, 0, 3, 40}},
         none.get(),
         kOther,
         GLES_STATUS_FAILED,
         "L0003 The initial offset for attribute p exceed the maximum attribute size.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Check(c.inputs, c.bindings, c.language), c.result);
        EXPECT_EQ(Log(), c.log);
    }
}

// Automatic inputs take the lowest free runs, matrices before vectors, so a
// matrix finds its four locations before single ones scatter.
TEST_F(CpomAttributePlacement, MatricesArePlacedBeforeVectors)
{
    // With 3 taken, locations 0 to 2 are too short a run for four columns, so the matrix goes to 4
    // to 7. That leaves 0 to 2 and 8 to 15, exactly eleven places for the eleven vectors: 1 + 4 +
    // 11 = 16.
    std::vector<Input> inputs = {{"fixed", CPOM_KIND_FLOAT, 0, 3, 3}, {"m", CPOM_KIND_MATRIX, 4, -1, 4}};
    static const char* const names[] = {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11"};
    const int32_t slots[] = {0, 1, 2, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 11; ++i) {
        inputs.push_back({names[i], CPOM_KIND_FLOAT, 0, -1, slots[i]});
    }
    EXPECT_EQ(Check(inputs, nullptr, kOther), GLES_STATUS_OK) << Log();
    EXPECT_EQ(Log(), "");

    // One vector more than the free locations.
    inputs.push_back({names[11], CPOM_KIND_FLOAT, 0, -1, 16});
    EXPECT_EQ(Check(inputs, nullptr, kOther), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(), "L0003 Not able to fit attributes\n");
}

TEST_F(CpomAttributePlacement, TheRangeCheckReportsEveryInputPastTheRange)
{
    // A null dictionary with language 1 leaves only the range check. Ordinary inputs must end by
    // 16: slot 15 ends at 16 and passes, slot 16 ends at 17, and the two-column matrix at 15 also
    // ends at 17. For the built-ins the bound is 32, so slot 31 passes and 32 does not. The log
    // has a line for each failing input, in list order.
    const std::vector<Input> inputs = {
        {"inside", CPOM_KIND_FLOAT, 0, -1, 15},
        {"past", CPOM_KIND_FLOAT, 0, -1, 16},
        {"gl_VertexID", CPOM_KIND_INT, 0, -1, 31},  // built-ins are judged against 2N
        {"gl_InstanceID", CPOM_KIND_INT, 0, -1, 32},
        {"wide", CPOM_KIND_MATRIX, 2, -1, 15},
    };
    EXPECT_EQ(Check(inputs, nullptr, kEs1), GLES_STATUS_FAILED);
    EXPECT_EQ(Log(),
              "L0004 Attribute past exceeded the maximum attribute size\n"
              "L0004 Attribute gl_InstanceID exceeded the maximum attribute size\n"
              "L0004 Attribute wide exceeded the maximum attribute size\n");
}

TEST_F(CpomAttributePlacement, MapsWithoutMemoryGiveOutOfMemory)
{
    // The node is built here because Check passes the fixture's context, while this case needs a
    // null one. The input itself is valid, at location 3 and slot 3, so the status can only come
    // from the failed allocation, and the log stays empty.
    nodes.assign(1, cpom_type_node{});
    nodes[0].name = "p";
    nodes[0].kind = CPOM_KIND_FLOAT;
    nodes[0].location = 3;
    nodes[0].offset_word = 3;
    nodes[0].stored_stages = 2;
    entries.assign(1, cpom_symbol_entry{&nodes[0], {0, 0}, 0});
    const cpom_symbol_list list{entries.data(), 1, 1};
    EXPECT_EQ(cpom_check_vertex_attributes(nullptr, &list, nullptr, &log, kOther, limits.data()), GLES_STATUS_NO_MEMORY);
    EXPECT_EQ(Log(), "");
}

}  // namespace link_attributes_test
