// Loading single compiled stages without a link: real stand-in images and
// scripted record trees for the cases a compile cannot produce.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_binary_load.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/cpom_fixed.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/varying/cpom_varying_link.h"
#include "platform/compiler/cmpbe_test_hooks.h"

namespace binary_load_test {

// One input and one output. ScriptedVertex::Symbols describes the same interface by hand.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec2 uv;\n"
    "void main() { uv = position.xy; gl_Position = position; }\n";
// Reads "uv", so the assembling tests need a vertex output of that name.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec2 uv;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(uv, 0.0, 1.0); }\n";

using cpom_test::ShaderPtr;

// A compiled stage's parsed records on the test's own heap.
struct Parsed {
    // Every allocation of the parser, so that the destructor can free the whole tree without
    // walking it. root and all pointers taken from it end with this object.
    std::vector<void*> blocks;
    cmpbe_chunk_DBS2* root = nullptr;
    ~Parsed()
    {
        for (void* block : blocks) {
            free(block);
        }
    }
    // Allocation callback of the chunk stream; user must be the Parsed object set as the stream's
    // user_data. The memory is zeroed.
    static void* Alloc(void* user, uint32_t size)
    {
        void* block = calloc(1, size);
        static_cast<Parsed*>(user)->blocks.push_back(block);
        return block;
    }
};

class CpomBinaryLoad : public cpom_test::CpomContext {
protected:

    // Compiles a source through the normal shader calls and returns a copy of the binary, since
    // the shader object is released on return. Uses EXPECT because ASSERT cannot stand in a
    // function that returns a value. Without a binary the result is empty.
    std::vector<uint8_t> Image(cpom_shader_type type, const char* source)
    {
        ShaderPtr shader(cpom_shader_create(context, type));
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), nullptr), GLES_STATUS_OK);
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        cpom_shader_get_compiled_binary(shader.get(), &bytes, &size);
        return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
    }

public:
    // Public, because ScriptedVertex calls it from outside the fixture. A failed ASSERT leaves
    // only this function, so a caller that goes on should check parsed.root, as Build does.
    void Parse(const std::vector<uint8_t>& image, Parsed& parsed)
    {
        cmpbe_chunk_stream stream = {};
        ASSERT_EQ(cmpbe_chunk_stream_init_for_read(&stream, Parsed::Alloc, 0, nullptr, image.data(),
                                                   static_cast<uint32_t>(image.size())),
                  0);
        // Has to be set before the read, whose allocations go through Parsed::Alloc and cast this
        // pointer.
        stream.user_data = &parsed;
        ASSERT_EQ(cmpbe_chunk_read_DBS2(&stream, &parsed.root), 0);
    }

protected:
};

// Reads a variant's code back from the memory it was installed in. Gives an empty vector when
// there is no code memory or it cannot be mapped, so a comparison with real code then fails
// instead of crashing.
std::vector<uint8_t> Installed(cpom_stage_variant& variant)
{
    cmem_mapping mapping = {};
    if (variant.code_memory.block == nullptr || cmem_handle_map(&variant.code_memory, &mapping) != 0) {
        return {};
    }
    std::vector<uint8_t> bytes(mapping.cpu, mapping.cpu + variant.code_size);
    cmem_map_release(&mapping);
    return bytes;
}

// True when a program owns no data, symbols, code or tables. The tests use it both after a failed
// load and after a free.
bool HoldsNothing(const cpom_binary_program& p)
{
    return p.data == nullptr && p.symbols.inputs.nodes == nullptr && p.symbols.outputs.nodes == nullptr &&
           p.symbols.second_inputs.nodes == nullptr && p.variants[0].code_memory.block == nullptr &&
           p.variants[1].code_memory.block == nullptr && p.tables.vertex == nullptr &&
           p.tables.fragment_program == nullptr;
}

// A vertex tree whose input 0 is read into `registers[v]` registers by the
// rendering (v = 0) and binning (v = 1) variants, at locations 0, 1, ...
struct ScriptedVertex {
    // The edited tree points into this object's own members, so the object must stay alive and in
    // place until the load is done.
    Parsed parsed;
    cmpbe_chunk_EBIN binaries[2] = {};
    std::vector<cpom_input_element> elements[2];
    cpom_input_item items[2] = {};
    uint8_t code[2][40] = {};
    // The bytes given to the loader. Build registers this buffer together with the edited tree,
    // and the load of these bytes then works on that tree.
    uint8_t image[16] = {'s', 'c', 'r', 'i', 'p', 't'};
    // in vec4 position; out vec2 uv;
    cmpbe_chunk_scalar vec4 = {};
    cmpbe_chunk_scalar vec2 = {};
    cmpbe_chunk_SYMB input = {};
    cmpbe_chunk_SYMB output = {};

    void Symbols(cmpbe_chunk_CMMN* common)
    {
        vec4.base_kind = CPOM_KIND_FLOAT;
        vec4.component_count = 4;
        // Copied first and then narrowed, so the two types differ only in their component count.
        vec2 = vec4;
        vec2.component_count = 2;
        input.name = "position";
        input.name_length = 8;
        input.flags = 0x4;  // active
        input.location = 0;
        input.binding = 0xFFFF;
        input.type.scalar = &vec4;
        // The output takes over the input's flags, location and binding; only its name, name
        // length and type are changed. The length is stored apart from the name and must be
        // changed along with it.
        output = input;
        output.name = "uv";
        output.name_length = 2;
        output.type.scalar = &vec2;
        common->inputs = {1, 0, &input};
        common->outputs = {1, 0, &output};
    }

    // Parses a real image and replaces its symbols and binaries with scripted ones. rendering and
    // binning are the numbers of register ranges of the two variants. Without with_binning there
    // are still two binaries, but the second has a flag other than the binning one.
    void Build(CpomBinaryLoad* test, const std::vector<uint8_t>& real, uint32_t rendering, uint32_t binning,
               bool with_binning = true)
    {
        test->Parse(real, parsed);
        ASSERT_NE(parsed.root, nullptr);
        cmpbe_chunk_CMMN* common = parsed.root->vertex->common;
        // Both scripted binaries start as copies of the first real one, so one has to exist.
        ASSERT_GE(common->ebin_count, 1u);
        Symbols(common);
        const uint32_t counts[2] = {rendering, binning};
        const uint32_t flags[2] = {CPOM_VARIANT_VERTEX_RENDER, with_binning ? CPOM_VARIANT_VERTEX_BINNING : 0x4000000u};
        for (uint32_t v = 0; v < 2; ++v) {
            // Fields not set below keep the values of a real compile.
            binaries[v] = common->ebins[0];
            binaries[v].variant = flags[v];
            for (uint32_t r = 0; r < counts[v]; ++r) {
                // The second number is the location and the third the component count that the
                // attribute map reports. Three ranges are {0, 0, 4}, {4, 1, 4} and {8, 2, 4}.
                elements[v].push_back({4 * r, r, 4});
            }
            // The vector's address is taken after the last push_back, because growing may move its
            // contents.
            items[v] = {0, 1, 0, counts[v], elements[v].data()};
            binaries[v].inputs = &items[v];
            binaries[v].input_count = 1;
            for (uint32_t i = 0; i < sizeof(code[v]); ++i) {
                // Rendering code holds the bytes 0 to 39 and binning code 100 to 139, so swapped
                // variants would show in the comparison.
                code[v][i] = static_cast<uint8_t>(v * 100 + i);
            }
            binaries[v].code = code[v];
            binaries[v].code_size = sizeof(code[v]);
        }
        // Only now may the tree give up its own binaries: the loop above copies from ebins[0] in
        // both rounds.
        common->ebins = binaries;
        common->ebin_count = 2;
        cmpbe_test_script_tree(image, parsed.root);
    }
};

TEST_F(CpomBinaryLoad, VertexStageInstallsBothVariantsAndFillsTheAttributeMap)
{
    const std::vector<uint8_t> real = Image(CPOM_SHADER_VERTEX, kVertex);
    CmpbeTestRecording recording;
    // Sixteen fills the attribute map completely; the next test shows that seventeen is refused.
    for (uint32_t count : {3u, 16u}) {
        SCOPED_TRACE(count);
        ScriptedVertex s;
        s.Build(this, real, count, 2);
        cpom_binary_program program = {};
        cpom_binary_attribute_map map;
        // A fill pattern shows which bytes the load writes. Unused list entries must become 0xFF,
        // while unused component counts must keep 0xAB.
        memset(&map, 0xAB, sizeof(map));
        ASSERT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_VERTEX, s.image, sizeof(s.image), &map),
                  GLES_STATUS_OK);
        EXPECT_EQ(map.count0, count);
        EXPECT_EQ(map.count1, 2u);
        for (uint32_t r = 0; r < 16; ++r) {
            // With a count of 3 the list reads 0, 1, 2 and then 0xFF thirteen times.
            EXPECT_EQ(map.list0[r], r < count ? r : 0xFF) << r;
            EXPECT_EQ(map.map0[r], r < count ? 4 : 0xAB) << r;
            EXPECT_EQ(map.list1[r], r < 2 ? r : 0xFF) << r;
            EXPECT_EQ(map.map1[r], r < 2 ? 4 : 0xAB) << r;
        }
        for (uint32_t v = 0; v < 2; ++v) {
            EXPECT_EQ(Installed(program.variants[v]), std::vector<uint8_t>(s.code[v], s.code[v] + 40));
            // Installed code must start on a 64-byte boundary.
            EXPECT_EQ(program.variants[v].code_address % 64, 0u);
        }
        EXPECT_EQ(program.variants[0].variant_flags, CPOM_VARIANT_VERTEX_RENDER);
        EXPECT_EQ(program.variants[1].variant_flags, CPOM_VARIANT_VERTEX_BINNING);
        EXPECT_EQ(program.symbols.stage, 1u);
        EXPECT_EQ(program.symbols.inputs.count, 1u);
        EXPECT_EQ(program.symbols.second_inputs.count, 1u);
        // The rendering and binning variants each get their own input node, even though both read
        // the same "position".
        EXPECT_NE(program.symbols.inputs.nodes[0], program.symbols.second_inputs.nodes[0]);
        EXPECT_EQ(program.symbols.outputs.count, 1u);
        EXPECT_STREQ(program.symbols.inputs.nodes[0]->name, "position");
        EXPECT_NE(program.tables.vertex, nullptr);
        EXPECT_NE(program.data, nullptr);
        cpom_binary_program_free(&program);
        // Freeing must also clear the fields, not just release what they point to.
        EXPECT_TRUE(HoldsNothing(program));
    }
}

TEST_F(CpomBinaryLoad, BadVertexImagesFailAndHoldNothing)
{
    const std::vector<uint8_t> real = Image(CPOM_SHADER_VERTEX, kVertex);
    CmpbeTestRecording recording;
    // The map has 16 entries per variant, so 17 ranges must fail in either one. The last case
    // keeps two binaries, which shows that the variant flag is checked and not just their number.
    const struct {
        const char* what;
        uint32_t rendering, binning;
        bool with_binning;
    } cases[] = {
        {"17 rendering ranges", 17, 2, true},
        {"17 binning ranges", 2, 17, true},
        {"no binning variant", 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedVertex s;
        s.Build(this, real, c.rendering, c.binning, c.with_binning);
        cpom_binary_program program = {};
        cpom_binary_attribute_map map = {};
        EXPECT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_VERTEX, s.image, sizeof(s.image), &map),
                  GLES_STATUS_FAILED);
        EXPECT_TRUE(HoldsNothing(program));
    }
    // The same tree with valid counts, but no attribute map: a vertex stage cannot be loaded
    // without one, while a fragment stage can.
    ScriptedVertex s;
    s.Build(this, real, 2, 2);
    cpom_binary_program program = {};
    EXPECT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_VERTEX, s.image, sizeof(s.image), nullptr),
              GLES_STATUS_FAILED);
    EXPECT_TRUE(HoldsNothing(program));
}

// The compiler's image of a fixed-function vertex stage, which is loaded
// without a link, gives the load its rendering and binning executables.
TEST_F(CpomBinaryLoad, FixedFunctionVertexImageFromTheCompilerLoads)
{
    cmpbe_v2_spec_state fixed = {};
    fixed.identifier = CMPBE_V2_GLES_FIXED_IDENTIFIER;
    cmpbe_v2_shader_info info = {};
    cmpbe_v2_compilation_result* result = nullptr;
    // The size given is that of the array, so it includes the closing null character.
    ASSERT_EQ(cmpbe_v2_compile_single_shader(nullptr, kVertex, sizeof(kVertex), &info, CMPBE_V2_STAGE_VERTEX,
                                             CMPBE_V2_GLES_FIXED_MODE, 1, &fixed, &result),
              0);
    ASSERT_NE(result, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(result->records[0].code);
    // Copied out before the result that owns the bytes is freed.
    const std::vector<uint8_t> image(bytes, bytes + result->records[0].code_size);
    cmpbe_v2_free_compilation_result(result);
    Parsed parsed;
    // Parsed a second time by the test itself, to have the code bytes that the load should
    // install.
    Parse(image, parsed);
    const cmpbe_chunk_CMMN& common = *parsed.root->vertex->common;
    // An ASSERT, because the loop below indexes both binaries.
    ASSERT_EQ(common.ebin_count, 2u);

    cpom_binary_program program = {};
    cpom_binary_attribute_map map = {};
    ASSERT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_VERTEX, image.data(),
                                       static_cast<uint32_t>(image.size()), &map),
              GLES_STATUS_OK);
    EXPECT_EQ(program.variants[0].variant_flags, CPOM_VARIANT_VERTEX_RENDER);
    EXPECT_EQ(program.variants[1].variant_flags, CPOM_VARIANT_VERTEX_BINNING);
    for (uint32_t v = 0; v < 2; ++v) {
        SCOPED_TRACE(v);
        const cmpbe_chunk_EBIN& binary = common.ebins[v];
        // Holds the load to the image's order: binary 0 becomes the rendering variant and binary 1
        // the binning one.
        EXPECT_EQ(Installed(program.variants[v]), std::vector<uint8_t>(binary.code, binary.code + binary.code_size));
    }
    EXPECT_NE(program.variants[0].code_address, program.variants[1].code_address);
    EXPECT_NE(program.tables.vertex, nullptr);
    cpom_binary_program_free(&program);
    EXPECT_TRUE(HoldsNothing(program));
}

TEST_F(CpomBinaryLoad, FragmentStageLoadsFromTheCompilersImage)
{
    const std::vector<uint8_t> image = Image(CPOM_SHADER_FRAGMENT, kFragment);
    Parsed parsed;
    Parse(image, parsed);
    // A reference into parsed, which has to stay alive for the comparison below.
    const cmpbe_chunk_EBIN& binary = parsed.root->fragment->common.ebins[0];
    cpom_binary_program program = {};
    ASSERT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_FRAGMENT, image.data(),
                                       static_cast<uint32_t>(image.size()), nullptr),
              GLES_STATUS_OK);
    EXPECT_EQ(Installed(program.variants[0]), std::vector<uint8_t>(binary.code, binary.code + binary.code_size));
    // A fragment stage fills the first variant only.
    EXPECT_EQ(program.variants[1].code_memory.block, nullptr);
    EXPECT_EQ(program.symbols.stage, 0u);
    // Loaded without a producer, "uv" reads from its own layout offset after
    // the implicit slot: one descriptor of two interpolated components.
    const uint8_t* varying = program.tables.fragment_varying;
    ASSERT_NE(varying, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(varying, varying + 8), (std::vector<uint8_t>{0x10, 0x04, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(varying + 72, varying + 76), (std::vector<uint8_t>{1, 0x31, 0x41, 0}));
    ASSERT_NE(program.tables.varying_map, nullptr);
    EXPECT_EQ(program.tables.varying_map->no_producer, 1u);
    ASSERT_EQ(program.tables.varying_map->plain_count, 1u);
    EXPECT_STREQ(program.tables.varying_map->plain_nodes[0]->name, "uv");
    cpom_binary_program_free(&program);
    EXPECT_TRUE(HoldsNothing(program));

    // Truncated images, other stages and a vertex image loaded as a
    // fragment stage all fail with nothing kept.
    const std::vector<uint8_t> vertex = Image(CPOM_SHADER_VERTEX, kVertex);
    // Each row differs from a good load in its stage, its bytes or its size. CPOM_STAGE_COUNT
    // tries a value that is no stage at all.
    const struct {
        cpom_stage stage;
        const std::vector<uint8_t>* bytes;
        uint32_t size;
    } bad[] = {
        {CPOM_STAGE_FRAGMENT, &image, static_cast<uint32_t>(image.size() / 2)},
        {CPOM_STAGE_FRAGMENT, &image, 0},
        {CPOM_STAGE_FRAGMENT, &vertex, static_cast<uint32_t>(vertex.size())},
        {CPOM_STAGE_COMPUTE, &image, static_cast<uint32_t>(image.size())},
        {CPOM_STAGE_TESS_CONTROL, &image, static_cast<uint32_t>(image.size())},
        {CPOM_STAGE_TESS_EVAL, &image, static_cast<uint32_t>(image.size())},
        {CPOM_STAGE_GEOMETRY, &image, static_cast<uint32_t>(image.size())},
        {CPOM_STAGE_COUNT, &image, static_cast<uint32_t>(image.size())},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << b.stage << " " << b.size);
        // A fresh, empty program in each round, so that whatever is found in it afterwards was
        // left by this load.
        cpom_binary_program failed = {};
        // Passed in every round, so that a missing map cannot be the reason for the failure.
        cpom_binary_attribute_map map = {};
        EXPECT_EQ(cpom_binary_program_load(context, &failed, b.stage, b.bytes->data(), b.size, &map), GLES_STATUS_FAILED);
        EXPECT_TRUE(HoldsNothing(failed));
    }
    // A null context is refused with a failure status. The program can be used again here because
    // it was freed above.
    EXPECT_EQ(cpom_binary_program_load(nullptr, &program, CPOM_STAGE_FRAGMENT, image.data(), 8, nullptr),
              GLES_STATUS_FAILED);
}

TEST_F(CpomBinaryLoad, FragmentPatchRecordRewritesTheInstalledCode)
{
    const std::vector<uint8_t> real = Image(CPOM_SHADER_FRAGMENT, kFragment);
    Parsed parsed;
    Parse(real, parsed);
    // A reference, so that the changes below land in the tree that is registered with the image.
    cmpbe_chunk_EBIN& binary = parsed.root->fragment->common.ebins[0];
    std::vector<uint8_t> code(24, 0x11);
    uint8_t patch[CPOM_PATCH_RECORD_SIZE] = {};
    // The record holds the position in its first 4 bytes and the new value in the 8 bytes from
    // byte 12. Position 16 plus 8 bytes ends exactly at the end of the 24 bytes of code, the last
    // place where the patch fits.
    const uint32_t position = 16;
    const uint64_t value = 0x2222222222222222ull;
    memcpy(patch, &position, 4);
    memcpy(patch + 12, &value, 8);
    uint8_t words[16] = {};
    // Byte 8 of this record comes back as the first of the kind7 words checked at the end.
    words[8] = 9;
    // The tree only points at the records, the patch and the code, so these locals must live until
    // the load has returned.
    cmpbe_chunk_EXTN records[2] = {{CPOM_EXTENSION_PATCH_A, 1, 0, patch}, {CPOM_EXTENSION_WORDS, 1, 0, words}};
    binary.code = code.data();
    binary.code_size = static_cast<uint32_t>(code.size());
    binary.extensions = records;
    binary.extension_count = 2;
    uint8_t image[8] = {'p', 'a', 't', 'c', 'h'};
    CmpbeTestRecording recording;
    cmpbe_test_script_tree(image, parsed.root);
    cpom_binary_program program = {};
    ASSERT_EQ(cpom_binary_program_load(context, &program, CPOM_STAGE_FRAGMENT, image, sizeof(image), nullptr),
              GLES_STATUS_OK);
    // The first 16 bytes must stay as they were; only the last 8 take the patched value.
    std::vector<uint8_t> expected(code);
    memset(&expected[16], 0x22, 8);
    EXPECT_EQ(Installed(program.variants[0]), expected);
    EXPECT_EQ(program.tables.kind7_words[0], 9u);
    cpom_binary_program_free(&program);
}


// The fixed-function template with a loaded vertex and fragment stage in
// its place.
class CpomFixedAssemble : public CpomBinaryLoad {
protected:
    void SetUp() override
    {
        // The base class comes first, since it provides the context that the tests load with.
        CpomBinaryLoad::SetUp();
        cpom_fixed_program_template(&templ);
    }
    void TearDown() override
    {
        // The link record goes first, then the loaded stages whose code and tables the program
        // shares by pointer, and the context last. Tests that load nothing come through here too,
        // so these calls must accept empty programs.
        cpom_fixed_program_release_link(&program);
        cpom_binary_program_free(&vertex);
        cpom_binary_program_free(&fragment);
        CpomBinaryLoad::TearDown();
    }

    // Loads both stages separately. The vertex output's name is the only thing that varies, and it
    // decides whether the fragment input "uv" finds a partner later.
    void LoadStages(const char* vertex_output)
    {
        const std::vector<uint8_t> real = Image(CPOM_SHADER_VERTEX, kVertex);
        image = Image(CPOM_SHADER_FRAGMENT, kFragment);
        CmpbeTestRecording recording;
        scripted = std::make_unique<ScriptedVertex>();
        // Two rendering ranges and one binning range: different counts, so the register checks can
        // tell the variants apart.
        scripted->Build(this, real, 2, 1);
        // Can still be changed after Build, because the tree points at this very symbol and the
        // load reads it only afterwards.
        scripted->output.name = vertex_output;
        scripted->output.name_length = static_cast<uint32_t>(strlen(vertex_output));
        ASSERT_EQ(cpom_binary_program_load(context, &vertex, CPOM_STAGE_VERTEX, scripted->image,
                                           sizeof(scripted->image), &attributes),
                  GLES_STATUS_OK);
        ASSERT_EQ(cpom_binary_program_load(context, &fragment, CPOM_STAGE_FRAGMENT, image.data(),
                                           static_cast<uint32_t>(image.size()), nullptr),
                  GLES_STATUS_OK);
    }

    cpom_fixed_program templ;
    cpom_fixed_program program = {};
    cpom_binary_program vertex = {};
    cpom_binary_program fragment = {};
    cpom_binary_attribute_map attributes = {};
    // Held by pointer so that it is built in place and never moved: its tree holds addresses of
    // its own members.
    std::unique_ptr<ScriptedVertex> scripted;
    std::vector<uint8_t> image;
};

TEST_F(CpomFixedAssemble, TemplateHoldsItsStagesInsideTheRecord)
{
    // Bits 1 and 5, matching the executables at index 1 for the vertex stage and 5 for the
    // fragment stage.
    EXPECT_EQ(templ.linked.stage_mask, 0x22);
    EXPECT_EQ(templ.linked.reference_count, 2);
    // Releases never destroy it.
    templ.linked.destroy(&templ.linked);
    EXPECT_EQ(templ.linked.executables[1], &templ.vertex.executable);
    EXPECT_EQ(templ.linked.executables[5], &templ.fragment.executable);
    EXPECT_EQ(templ.vertex.executable.set.variant_count, 2u);
    EXPECT_EQ(templ.fragment.executable.set.variant_count, 1u);
    // The entries must point at the variants and tables within the same record, not at shared
    // ones.
    EXPECT_EQ(templ.vertex.entries[1].variant, &templ.vertex.variants[1]);
    EXPECT_EQ(templ.vertex.entries[1].tables, &templ.vertex.tables);
    EXPECT_EQ(templ.vertex.executable.stage, cpom_stage_slot_of(CPOM_STAGE_VERTEX));
    EXPECT_EQ(templ.fragment.executable.stage, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    EXPECT_EQ(templ.vertex.executable.buffer_count, 14u);
    EXPECT_EQ(templ.vertex.executable.uniform_block_count, 1u);
    EXPECT_EQ(templ.fragment.executable.buffer_count, 2u);
    EXPECT_EQ(templ.fragment.executable.counts.sampler_slots, 8u);
    // These two sizes return in the next test as the lengths of the uniform copies.
    EXPECT_EQ(templ.uniform_sizes[0], 3776u);
    EXPECT_EQ(templ.uniform_sizes[1], 848u);
    EXPECT_EQ(templ.word, 592u);
}

TEST_F(CpomFixedAssemble, LoadedStagesTakeTheTemplatesPlace)
{
    LoadStages("uv");
    // The fragment stage comes before the vertex stage in the arguments. Both have the same type,
    // so the compiler would not notice a swap.
    ASSERT_EQ(cpom_fixed_program_assemble(context, &templ, &program, &fragment, &vertex, &attributes), GLES_STATUS_OK);
    const cpom_linked_program& linked = program.linked;
    EXPECT_EQ(linked.stage_mask, 0x22);
    // Every pointer names the destination's own copies, never the template's.
    ASSERT_EQ(linked.executables[1], &program.vertex.executable);
    ASSERT_EQ(linked.executables[5], &program.fragment.executable);
    EXPECT_EQ(program.vertex.executable.set.variants, program.vertex.variants);
    EXPECT_EQ(program.vertex.executable.set.entries[0].tables, &program.vertex.tables);
    EXPECT_EQ(program.vertex.executable.set.entries[1].tables, &program.vertex.tables);
    EXPECT_EQ(program.fragment.executable.set.entries[0].variant, &program.fragment.variants[0]);
    // Assembling must leave the template as it was: its pointers still name its own parts and it
    // has taken over no code.
    EXPECT_EQ(templ.linked.executables[1], &templ.vertex.executable);
    EXPECT_EQ(templ.vertex.variants[0].code_memory.block, nullptr);
    // Code and parts are the loaded stages', shared by pointer.
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(program.vertex.variants[k].code_memory.block, vertex.variants[k].code_memory.block);
        EXPECT_EQ(program.vertex.variants[k].code_address, vertex.variants[k].code_address);
        EXPECT_EQ(program.vertex.variants[k].variant_flags, vertex.variants[k].variant_flags);
        // Equal block pointers alone would not show that the memory can still be read, so the code
        // itself is compared as well.
        EXPECT_EQ(Installed(program.vertex.variants[k]), Installed(vertex.variants[k]));
    }
    EXPECT_EQ(program.vertex.tables.vertex, vertex.tables.vertex);
    EXPECT_EQ(program.vertex.tables.eval_word, vertex.tables.eval_word);
    EXPECT_EQ(program.fragment.variants[0].code_memory.block, fragment.variants[0].code_memory.block);
    EXPECT_EQ(program.fragment.tables.fragment_program, fragment.tables.fragment_program);
    EXPECT_EQ(program.fragment.tables.fragment_varying, fragment.tables.fragment_varying);
    EXPECT_EQ(program.fragment.tables.varying_map, fragment.tables.varying_map);
    EXPECT_EQ(program.fragment.tables.channel_masks[0], 15);
    EXPECT_EQ(linked.fragment_channels, 15u);
    // Each variant copies its stage's whole storage to the start of its
    // uniform block, through the program's own copy record: the template
    // may go before the program does.
    const struct {
        const cpom_stage_variant& variant;
        const cpom_relocation& copy;
        uint32_t size;
    } copies[] = {{program.vertex.variants[0], program.uniform_copies[0], 3776},
                  {program.vertex.variants[1], program.uniform_copies[0], 3776},
                  {program.fragment.variants[0], program.uniform_copies[1], 848}};
    for (const auto& c : copies) {
        EXPECT_EQ(c.variant.relocations, &c.copy);
        EXPECT_EQ(c.variant.relocation_count, 1u);
        EXPECT_EQ(c.variant.storage_size, c.size);
        EXPECT_EQ(c.copy.buffer, 0u);
        EXPECT_EQ(c.copy.offset, 0u);
        EXPECT_EQ(c.copy.destination, 0u);
        EXPECT_EQ(c.copy.length, c.size);
    }
    ASSERT_NE(program.varying_link, nullptr);
    // The fragment stage's one varying descriptor is resolved against the
    // loaded vertex stage.
    EXPECT_EQ(program.varying_link->group_b_count, 1u);
    // The vertex output "uv" (two floats at offset 0 of class 1 or 0).
    EXPECT_NE(program.vertex.tables.output_word_masks[0] | program.vertex.tables.output_word_masks[1], 0u);
    // The attribute map reaches the rendering and binning registers.
    EXPECT_EQ(linked.input_registers[0].count, 2);
    // The binning variant was scripted with a single range.
    EXPECT_EQ(linked.input_registers[1].count, 1);
    EXPECT_EQ(linked.input_registers[0].locations[1], 1);
    // The entry after the two used locations holds the filler 0xFF.
    EXPECT_EQ(linked.input_registers[0].locations[2], 0xFF);
    EXPECT_EQ(linked.input_registers[0].component_counts[1], 4);

    // Assembling again replaces the link record, and a fragment stage
    // alone leaves the vertex slot empty.
    ASSERT_EQ(cpom_fixed_program_assemble(context, &templ, &program, &fragment, &vertex, nullptr), GLES_STATUS_OK);
    cpom_fixed_program_release_link(&program);
    ASSERT_EQ(cpom_fixed_program_assemble(context, &templ, &program, &fragment, nullptr, nullptr), GLES_STATUS_OK);
    // Only bit 5 is left, the fragment stage's. Without a vertex stage there is nothing to link
    // varyings against, so no link record is made.
    EXPECT_EQ(program.linked.stage_mask, 0x20);
    EXPECT_EQ(program.linked.executables[1], nullptr);
    EXPECT_EQ(program.varying_link, nullptr);
}

TEST_F(CpomFixedAssemble, FragmentInputWithoutAVertexOutputFails)
{
    // Both stages load without complaint, since neither knows of the other. Only the assembling
    // compares their names and finds no output for "uv".
    LoadStages("st");
    EXPECT_EQ(cpom_fixed_program_assemble(context, &templ, &program, &fragment, &vertex, &attributes), GLES_STATUS_FAILED);
}

}  // namespace binary_load_test
