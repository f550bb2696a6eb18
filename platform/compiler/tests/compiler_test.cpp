// The compiler library through its exported interface: compiles, results,
// the chunk records it rebuilds and what it exports.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/compiler/cmpbe_api.h"
#include "platform/compiler/tests/compiler_test_support.h"
#include "umd/utils/testsupport/probe_shaders.h"

namespace {

using CompilerTests::Arena;
using CompilerTests::CompileOne;
using CompilerTests::ReadTree;

// Pairs with the fragment text below: outUv leaves here at location 2, where that text reads it.
// The tests check these locations by number, so changing one means changing the expectations.
const char* const kVertexGlsl =
    "#version 450\n"
    "layout(location = 0) in vec4 position;\n"
    "layout(location = 1) in vec2 uv;\n"
    "layout(location = 2) out vec2 outUv;\n"
    "void main() { gl_Position = position; outUv = uv; }\n";
// The sampler sits at binding 3 with no binding before it, so a symbol that carried its list index
// in place of its binding would be noticed.
const char* const kFragmentGlsl =
    "#version 450\n"
    "layout(location = 2) in vec2 outUv;\n"
    "layout(location = 0) out vec4 color;\n"
    "layout(set = 0, binding = 3) uniform sampler2D tex;\n"
    "void main() { color = texture(tex, outUv); }\n";

// Symbol names come with a length, which is used in place of a search for a NUL. A null name
// becomes the empty string, as std::string must not be built from a null pointer.
std::string ListName(const cmpbe_chunk_SYMB& symbol)
{
    return symbol.name ? std::string(symbol.name, symbol.name_length) : std::string();
}

// One GLES single compile of a stage, taken apart before its result is
// freed: whether the compiler answered at all, its status and message, and
// the container when the record holds code.
struct GlesCompile {
    // Stays false when the compiler hands back no result object, which a test can then tell apart
    // from a refusal that carries a message.
    bool answered = false;
    int rc = -1;
    uint32_t record_count = 0;
    bool has_message = false;
    // Empty both when there is no message and when the message is empty; has_message tells the two
    // apart.
    std::string message;
    bool has_code = false;
    std::vector<uint8_t> container;
};

// Sends one stage through the single-shader entry point and copies out everything the tests look
// at. The size counts the terminating NUL, so callers with a C string pass strlen + 1. String
// lengths are handed on unchanged, which lets a test describe the source wrongly on purpose.
GlesCompile CompileGles(const char* source, uint64_t size, uint32_t stage, uint32_t string_count = 0,
                        const uint32_t* string_lengths = nullptr)
{
    const cmpbe_v2_spec_state gles = {};
    cmpbe_v2_options options;
    // The options must be initialised before info points at them, because the object starts out as
    // uninitialised stack memory.
    cmpbe_v2_init_options(&options);
    cmpbe_v2_shader_info info = {};
    info.options = &options;
    info.gles_string_count = string_count;
    info.gles_string_lengths = string_lengths;
    cmpbe_v2_compilation_result* result = nullptr;
    GlesCompile out;
    // The return code is kept even when no result comes back, so a caller can look at it on every
    // path.
    out.rc = cmpbe_v2_compile_single_shader(nullptr, source, size, &info, stage, CMPBE_V2_GLES_SINGLE_MODE,
                                            CMPBE_V2_GLES_SINGLE_FLAG, &gles, &result);
    // With no result there is nothing to read or to free.
    if (result == nullptr) {
        return out;
    }
    out.answered = true;
    out.record_count = result->record_count;
    out.has_message = result->message != nullptr;
    // Copied into a string because the message belongs to the result that is freed below.
    out.message = out.has_message ? result->message : "";
    // A refused stage still has a record but no code, so both the count and the pointer are
    // checked before any bytes are copied.
    if (result->record_count != 0 && result->records[0].code != nullptr) {
        out.has_code = true;
        const auto* code = static_cast<const uint8_t*>(result->records[0].code);
        out.container.assign(code, code + result->records[0].code_size);
    }
    // Comes after the last read of the result; the container and the message in out are copies by
    // now.
    cmpbe_v2_free_compilation_result(result);
    return out;
}

// Follows one SPIR-V module through the compiler and checks the whole record it comes back as: its
// work group size, its resource symbols and its executable. The numbers are those of the probe
// module, so a change to that module has to be followed here.
TEST(CompilerLibrary, ComputeProbeReflectsItsInterface)
{
    std::vector<uint8_t> container;
    ASSERT_TRUE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                           CMPBE_V2_STAGE_COMPUTE, container));
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(container, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->compute, nullptr);
    // A compute container fills the compute record and leaves the other stages' pointers null,
    // which is how a reader tells the stage.
    EXPECT_EQ(root->vertex, nullptr);
    EXPECT_EQ(root->fragment, nullptr);
    const cmpbe_chunk_CCOM& ccom = *root->compute;
    // Asserted and not merely expected, since the next lines would read through the null pointer.
    ASSERT_NE(ccom.workgroup_size, nullptr);
    EXPECT_EQ(ccom.workgroup_size[0], 8u);
    EXPECT_EQ(ccom.workgroup_size[1], 4u);
    EXPECT_EQ(ccom.workgroup_size[2], 2u);

    // Uniforms: the uniform buffer by set and binding, and the push
    // constants in uniform table 1.
    const cmpbe_chunk_SSYM& uniforms = ccom.common.uniforms;
    ASSERT_EQ(uniforms.count, 2u);
    const cmpbe_chunk_SYMB& ubo = uniforms.symbols[0];
    EXPECT_EQ(ListName(ubo), "params");
    // Equality and not a bit test: a set and binding given by the module must be the one flag that
    // this symbol carries.
    EXPECT_EQ(ubo.flags, CMPBE_SYMB_FLAG_EXPLICIT_BINDING);
    EXPECT_EQ(ubo.set, 1u);
    EXPECT_EQ(ubo.binding, 0u);
    EXPECT_EQ(ubo.explicit_offset, 0u);
    const cmpbe_chunk_SYMB& push = uniforms.symbols[1];
    EXPECT_EQ(ListName(push), "push");
    EXPECT_NE(push.flags, 0u);
    // The uniform table number is held from bit 28 upwards, so table 1 at offset 0 reads as
    // 0x10000000.
    EXPECT_EQ(push.location, 1u << 28);
    // Push constants have no set or binding, so the flag that the uniform buffer carries must be
    // absent while some other flag is present.
    EXPECT_EQ(push.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING, 0u);

    const cmpbe_chunk_SSYM& storage = ccom.common.storage_buffers;
    ASSERT_EQ(storage.count, 1u);
    // Storage buffers are listed apart from uniforms. This one is at set 0, binding 1, where the
    // uniform buffer is at set 1, binding 0, so swapped fields would show.
    EXPECT_EQ(ListName(storage.symbols[0]), "outputBuffer");
    EXPECT_EQ(storage.symbols[0].flags, CMPBE_SYMB_FLAG_EXPLICIT_BINDING);
    EXPECT_EQ(storage.symbols[0].set, 0u);
    EXPECT_EQ(storage.symbols[0].binding, 1u);
    EXPECT_EQ(ccom.common.images.count, 0u);
    EXPECT_EQ(ccom.common.samplers.count, 0u);

    // One plain executable: the push constants copied to the start of an
    // eight-register table, the uniform buffer after them, and the
    // validated module as the code.
    ASSERT_EQ(ccom.common.ebin_count, 1u);
    const cmpbe_chunk_EBIN& ebin = ccom.common.ebins[0];
    EXPECT_EQ(ebin.variant, 0u);
    // Eight registers of 4 bytes are 32 bytes, which is what the two relocations below fill: 16
    // bytes of push constants and then 16 bytes for the uniform buffer.
    EXPECT_EQ(ebin.register_count, 8u);
    // No inputs or outputs: the one register every executable holds.
    EXPECT_EQ(ebin.total_size, 4u);
    EXPECT_EQ(ebin.output_size, 0xFFFFFFFFu);
    ASSERT_EQ(ebin.reloc_count, 2u);
    // Relocations name their source by position in the uniform list. Symbol 1 is the push
    // constants, copied to byte 0, and symbol 0 is the uniform buffer, copied to byte 16 where the
    // first copy ends.
    EXPECT_EQ(ebin.relocs[0].symbol_index, 1u);
    EXPECT_EQ(ebin.relocs[0].source_offset, 0u);
    EXPECT_EQ(ebin.relocs[0].rmu_offset, 0u);
    EXPECT_EQ(ebin.relocs[0].size, 16u);
    EXPECT_EQ(ebin.relocs[1].symbol_index, 0u);
    EXPECT_EQ(ebin.relocs[1].source_offset, 0u);
    EXPECT_EQ(ebin.relocs[1].rmu_offset, 16u);
    EXPECT_EQ(ebin.relocs[1].size, 16u);
    // The size is asserted first because it is then used as the length of the comparison with the
    // module.
    ASSERT_EQ(ebin.code_size, sizeof(TestSupport::kProbeComputeSpirv));
    EXPECT_EQ(memcmp(ebin.code, TestSupport::kProbeComputeSpirv, ebin.code_size), 0);
    EXPECT_EQ(ebin.exports.count, 0u);
    EXPECT_EQ(ebin.catf, nullptr);
}

// Compiles the same input twice in one process and compares whole containers. An address, a
// counter or uninitialised padding that found its way into the bytes would make the two differ.
TEST(CompilerLibrary, OutputIsByteIdenticalAcrossRuns)
{
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    ASSERT_TRUE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                           CMPBE_V2_STAGE_COMPUTE, first));
    ASSERT_TRUE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                           CMPBE_V2_STAGE_COMPUTE, second));
    EXPECT_EQ(first, second);
    // GLSL takes a longer way through the front end than SPIR-V does, so the text form is compared
    // as well.
    std::vector<uint8_t> glslFirst;
    std::vector<uint8_t> glslSecond;
    ASSERT_TRUE(CompileOne(kFragmentGlsl, strlen(kFragmentGlsl), CMPBE_V2_STAGE_FRAGMENT, glslFirst));
    ASSERT_TRUE(CompileOne(kFragmentGlsl, strlen(kFragmentGlsl), CMPBE_V2_STAGE_FRAGMENT, glslSecond));
    EXPECT_EQ(glslFirst, glslSecond);
}

// Compiles two stages in one call and checks that record i answers for source i, then reads both
// containers to see that the vertex outputs and the fragment inputs use the same locations.
TEST(CompilerLibrary, VertexFragmentPairKeepsThePositionOrder)
{
    // Positions go from the highest kind down: fragment first.
    const void* sources[2] = {kFragmentGlsl, kVertexGlsl};
    // The sizes leave out the terminating NUL, unlike those of the GLES compiles in this file.
    const uint64_t sizes[2] = {strlen(kFragmentGlsl), strlen(kVertexGlsl)};
    cmpbe_v2_shader_info infos[2] = {};
    infos[0].entry_name = "main";
    infos[1].entry_name = "main";
    // Runs parallel to sources, sizes and infos; all four arrays must be in the same order.
    const uint32_t stages[2] = {CMPBE_V2_STAGE_FRAGMENT, CMPBE_V2_STAGE_VERTEX};
    cmpbe_v2_compile_context context = {};
    cmpbe_v2_compilation_result* result = nullptr;
    ASSERT_EQ(cmpbe_v2_compile_multiple_shaders(&context, 2, sources, sizes, infos, stages, CMPBE_V2_FLAGS_ORDINARY,
                                                0, nullptr, &result),
              0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->record_count, 2u);
    // Written as plain numbers to fix the values themselves: 5 is the fragment stage and 1 the
    // vertex stage.
    EXPECT_EQ(result->records[0].stage, 5u);
    EXPECT_EQ(result->records[1].stage, 1u);

    Arena arena;
    // The code belongs to the result, so both containers are copied before it is freed.
    std::vector<uint8_t> fragment(static_cast<const uint8_t*>(result->records[0].code),
                                  static_cast<const uint8_t*>(result->records[0].code) + result->records[0].code_size);
    std::vector<uint8_t> vertex(static_cast<const uint8_t*>(result->records[1].code),
                                static_cast<const uint8_t*>(result->records[1].code) + result->records[1].code_size);
    cmpbe_v2_free_compilation_result(result);

    cmpbe_chunk_DBS2* fragmentRoot = ReadTree(fragment, arena);
    ASSERT_NE(fragmentRoot, nullptr);
    ASSERT_NE(fragmentRoot->fragment, nullptr);
    const cmpbe_chunk_CMMN& fs = fragmentRoot->fragment->common;
    ASSERT_EQ(fs.inputs.count, 1u);
    // io_location is the location as the text writes it, while location counts components, four to
    // a location: 2 * 4 = 8.
    EXPECT_EQ(fs.inputs.symbols[0].io_location, 2u);
    EXPECT_EQ(fs.inputs.symbols[0].location, 8u);  // base component of location 2
    ASSERT_NE(fs.inputs.symbols[0].type.scalar, nullptr);
    // The text declares a vec2, so two components are recorded and not the four that its location
    // has room for.
    EXPECT_EQ(fs.inputs.symbols[0].type.scalar->component_count, 2u);
    ASSERT_EQ(fs.outputs.count, 1u);
    EXPECT_EQ(fs.outputs.symbols[0].type.scalar->component_count, 4u);
    ASSERT_EQ(fs.images.count, 1u);
    EXPECT_EQ(fs.images.symbols[0].binding, 3u);
    // The low 16 bits of the location repeat the binding, which makes a sampler findable by either
    // field.
    EXPECT_EQ(fs.images.symbols[0].location & 0xFFFF, 3u);
    ASSERT_NE(fs.images.symbols[0].type.base, nullptr);
    // The text has a sampler2D, an image and its sampler in one, so the combined bit has to be set
    // in the base kind.
    EXPECT_NE(fs.images.symbols[0].type.base->kind & CMPBE_BASE_KIND_COMBINED, 0u);

    cmpbe_chunk_DBS2* vertexRoot = ReadTree(vertex, arena);
    ASSERT_NE(vertexRoot, nullptr);
    ASSERT_NE(vertexRoot->vertex, nullptr);
    ASSERT_NE(vertexRoot->vertex->common, nullptr);
    const cmpbe_chunk_CMMN& vs = *vertexRoot->vertex->common;
    // One symbol for position and one for uv. The symbols come in location order here, and the
    // loop over the input records below relies on that.
    ASSERT_EQ(vs.inputs.count, 2u);
    EXPECT_EQ(vs.inputs.symbols[0].io_location, 0u);
    EXPECT_EQ(vs.inputs.symbols[1].io_location, 1u);
    // The position the gl_PerVertex block declares first, and the user
    // output.
    ASSERT_EQ(vs.outputs.count, 2u);
    // The built-in is told from the user output by its semantics: 64 for the position and 0 for an
    // output that has a location.
    EXPECT_EQ(vs.outputs.symbols[0].semantics, 64u);
    // The position has no location of its own, so the field holds 0xFFFF, a value no located
    // output here can have.
    EXPECT_EQ(vs.outputs.symbols[0].io_location, 0xFFFFu);
    EXPECT_EQ(vs.outputs.symbols[1].semantics, 0u);
    EXPECT_EQ(vs.outputs.symbols[1].io_location, 2u);
    // The stage runs as a binning and a rendering executable, each over
    // the same code and one input record per located input.
    ASSERT_EQ(vs.ebin_count, 2u);
    EXPECT_EQ(vs.ebins[0].variant, 0x80000u);
    EXPECT_EQ(vs.ebins[1].variant, 0x200000u);
    // The pointers are compared and not the bytes: both executables must refer to one stored copy
    // of the code.
    EXPECT_EQ(vs.ebins[0].code, vs.ebins[1].code);
    for (uint32_t e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        const auto* list = static_cast<const cmpbe_chunk_VINL*>(vs.ebins[e].vertex_inputs);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 2u);
        // The records are reached through a helper and not as a member of the list. The count
        // asserted just before covers the indices used below.
        const cmpbe_chunk_VINP* records = cmpbe_vertex_inputs(list);
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(records[i].symbol_index, i);
            // A register index of -1 would mean that the input was given no register, although the
            // code reads both.
            EXPECT_NE(records[i].register_index, -1);
            ASSERT_EQ(records[i].slot_count, 1u);
            // The slot number is the input's location, so the attribute at location 1 is fetched
            // from slot 1.
            EXPECT_EQ(records[i].slots[0].slot, vs.inputs.symbols[i].io_location);
            EXPECT_EQ(records[i].slots[0].component_offset, 0u);
        }
        // Each exports the located output at its location's first
        // component of the output record, two words of it; the binning
        // executable the position before it.
        const uint32_t position = e == 0 ? 1 : 0;
        ASSERT_EQ(vs.ebins[e].exports.count, 1u + position);
        if (position != 0) {
            EXPECT_EQ(vs.ebins[e].exports.entries[0].symbol_index, 0u);
            EXPECT_EQ(vs.ebins[e].exports.entries[0].size, 4u);
        }
        EXPECT_EQ(vs.ebins[e].exports.entries[position].symbol_index, 1u);
        // Offset 8 is the first component of location 2, at four components to a location, and the
        // size of 2 is that of a vec2.
        EXPECT_EQ(vs.ebins[e].exports.entries[position].offset, 8u);
        EXPECT_EQ(vs.ebins[e].exports.entries[position].size, 2u);
    }
    // A fragment stage keeps its one plain executable.
    EXPECT_EQ(fs.ebin_count, 1u);
    // Vertex input records belong to the vertex stage, so the field is null here and not an empty
    // list.
    EXPECT_EQ(fs.ebins[0].vertex_inputs, nullptr);
}

// What a fragment stage's executable and input symbols say of its code:
// the interpolation of each input as the drivers' stages read it (0 smooth,
// 2 flat, 4 without perspective), one varying entry per located input,
// pixel kill for code that can discard, and a tile load when the context
// hands it blend states to fold in.
TEST(CompilerLibrary, FragmentRecordsFollowTheModule)
{
    // The three inputs differ in interpolation and in type, so their order can be recovered from
    // the location alone. Both programs below are built on these declarations.
    const char* const inputs =
        "#version 450\n"
        "layout(location = 0) in vec4 smoothly;\n"
        "layout(location = 1) flat in uint flatly;\n"
        "layout(location = 2) noperspective in vec2 linearly;\n"
        "layout(location = 0) out vec4 colour;\n";
    // Reads all three inputs and neither discards nor blends, so the flags expected for it are 0.
    const std::string plain = std::string(inputs) + "void main() { colour = smoothly + vec4(linearly, flatly, 0); }\n";
    // Differs from the plain text by the discard, which still leaves all three inputs in use.
    const std::string discards =
        std::string(inputs) + "void main() { if (flatly == 3u) discard; colour = smoothly + vec4(linearly, 0, 0); }\n";
    // This zeroed state is only pointed at by the context and has to outlive the compiles in the
    // loop.
    blend_shader_state blend{};
    cmpbe_v2_compile_context blending{};
    // Entry 1 is filled and entry 0 stays null, so the compiler has to find a blend state that is
    // not the first one.
    blending.blend_states[1] = &blend;
    blending.blend_flags[1] = 1;
    struct Case {
        const char* name;
        const std::string* source;
        const cmpbe_v2_compile_context* context;
        uint32_t flags;
    };
    // The blending case compiles the same text as the plain one, so its flag can come from nowhere
    // but the context. Of the two flags, 0x1 stands for the tile load and 0x2 for the pixel kill.
    const Case cases[] = {
        {"plain", &plain, nullptr, 0},
        {"discarding", &discards, nullptr, 0x2},
        {"blending", &plain, &blending, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> container;
        ASSERT_TRUE(CompileOne(c.source->c_str(), c.source->size(), CMPBE_V2_STAGE_FRAGMENT, container,
                               CMPBE_V2_FLAGS_ORDINARY, c.context));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        const cmpbe_chunk_CMMN& fs = root->fragment->common;
        ASSERT_EQ(fs.ebin_count, 1u);
        // Compared as a whole, so a flag set without reason fails just as a missing one does.
        EXPECT_EQ(fs.ebins[0].flags, c.flags);
        ASSERT_EQ(fs.inputs.count, 3u);
        // By location, whatever order the module lists them in.
        const uint32_t interpolation[3] = {0, 2, 4};
        for (uint32_t i = 0; i < 3; ++i) {
            const cmpbe_chunk_SYMB& input = fs.inputs.symbols[i];
            ASSERT_NE(input.type.scalar, nullptr);
            // Guards the table lookup on the next line, where the location is used as an index.
            ASSERT_LT(input.io_location, 3u);
            // The low three bits of the qualifier hold the interpolation; the rest is masked off.
            // The noperspective input at location 2, for example, has to give 4.
            EXPECT_EQ(input.type.scalar->aux_qualifier & 7, interpolation[input.io_location]) << input.io_location;
        }
        const auto* varyings = static_cast<const cmpbe_chunk_VARY*>(fs.ebins[0].varyings);
        ASSERT_NE(varyings, nullptr);
        ASSERT_EQ(varyings->count, 3u);
        // Entry i belongs to input symbol i, in the order of the symbol list. The mask is 0xFF for
        // the vec4, the uint and the vec2 alike, so it does not follow the number of components.
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(varyings->entries[i].symbol_index, i);
            EXPECT_EQ(varyings->entries[i].component_mask, 0xFFu);
            EXPECT_EQ(varyings->entries[i].prefetch_count, 0u);
        }
    }
}

// An image's base kind tells a texture (what the drivers' feedback checks
// record) from a storage image and an input attachment, by dimension,
// arrayness, depth comparison and texel class; a combined image sampler
// adds bit 30.  Each case is one binding of one module.
TEST(CompilerLibrary, ImagesGiveTheKindOfTheirType)
{
    // The position in this table is the binding number the declaration gets, and the checks use it
    // to find their way back. A case can be added anywhere, since nothing refers to a row by
    // number. A sampler1D is expected to report the two-dimensional kind.
    const struct {
        const char* declaration;
        uint32_t kind;
    } cases[] = {
        {"uniform sampler2D", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_SAMPLER_2D},
        {"uniform isampler2DArray", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_INT_SAMPLER_2D_ARRAY},
        {"uniform sampler2DShadow", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_SAMPLER_2D_SHADOW},
        {"uniform samplerCubeArrayShadow", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_SAMPLER_CUBE_ARRAY_SHADOW},
        {"uniform sampler1D", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_SAMPLER_2D},
        {"uniform usampler2DMSArray", CMPBE_BASE_KIND_COMBINED | CMPBE_KIND_UINT_SAMPLER_2D_MS_ARRAY},
        {"uniform texture3D", CMPBE_KIND_SAMPLER_3D},
        {"uniform utextureCube", CMPBE_KIND_UINT_SAMPLER_CUBE},
        {"uniform itextureCubeArray", CMPBE_KIND_INT_SAMPLER_CUBE_ARRAY},
        {"uniform texture2DMS", CMPBE_KIND_SAMPLER_2D_MS},
        {"uniform textureBuffer", CMPBE_KIND_SAMPLER_BUFFER},
        {"uniform texture2D", CMPBE_KIND_SAMPLER_2D},
        {"layout(rgba8) uniform writeonly image2D", CMPBE_KIND_IMAGE_2D},
        {"layout(r32ui) uniform uimage3D", CMPBE_KIND_UINT_IMAGE_3D},
        {"layout(r32i) uniform iimageBuffer", CMPBE_KIND_INT_IMAGE_BUFFER},
        {"layout(rgba16f) uniform readonly imageCubeArray", CMPBE_KIND_IMAGE_CUBE_ARRAY},
        {"layout(input_attachment_index = 0) uniform subpassInput", CMPBE_KIND_SUBPASS_INPUT},
    };
    std::string source = "#version 450\nlayout(location = 0) out vec4 colour;\n";
    // Adds one numbered declaration for each case. Case 1 becomes "layout(set = 0, binding = 1)
    // uniform isampler2DArray i1;", so both the names and the bindings are unique.
    for (uint32_t b = 0; b < std::size(cases); ++b) {
        source += "layout(set = 0, binding = " + std::to_string(b) + ") " + cases[b].declaration + " i" +
                  std::to_string(b) + ";\n";
    }
    // The body reads none of the images, so the count below also says that an unread image keeps
    // its symbol.
    source += "void main() { colour = vec4(0); }\n";
    std::vector<uint8_t> container;
    ASSERT_TRUE(CompileOne(source.c_str(), source.size(), CMPBE_V2_STAGE_FRAGMENT, container));
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(container, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->fragment, nullptr);
    const cmpbe_chunk_SSYM& images = root->fragment->common.images;
    ASSERT_EQ(images.count, std::size(cases));
    for (uint32_t i = 0; i < images.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = images.symbols[i];
        // The binding is used as an index into cases, so it is checked first. The lookup goes by
        // binding because the order of the symbols is not part of what is tested.
        ASSERT_LT(symbol.binding, std::size(cases));
        SCOPED_TRACE(cases[symbol.binding].declaration);
        ASSERT_NE(symbol.type.base, nullptr);
        // The kind is recorded twice, in the base type and in the scalar type, and the two have to
        // agree.
        EXPECT_EQ(symbol.type.base->kind, cases[symbol.binding].kind);
        ASSERT_NE(symbol.type.scalar, nullptr);
        EXPECT_EQ(symbol.type.scalar->base_kind, cases[symbol.binding].kind);
    }
}

// The index inputs of a vertex stage carry the numbers the drivers test,
// and each executable lists them beside the located input, without a slot.
TEST(CompilerLibrary, VertexIndexInputsAreSystemValues)
{
    // Uses one located input and five index built-ins, which makes the six inputs expected below.
    // The location is 3 and not 0, so a slot number that was left at zero would be noticed.
    const char* const source =
        "#version 460\n"
        "layout(location = 3) in vec4 position;\n"
        "void main() { gl_Position = position + vec4(gl_VertexIndex, gl_InstanceIndex, gl_BaseVertex,"
        " gl_BaseInstance + gl_DrawID); }\n";
    std::vector<uint8_t> container;
    ASSERT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_VERTEX, container));
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(container, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->vertex, nullptr);
    ASSERT_NE(root->vertex->common, nullptr);
    const cmpbe_chunk_CMMN& vs = *root->vertex->common;
    ASSERT_EQ(vs.inputs.count, 6u);
    // Collected and sorted so that the comparison does not depend on the order in which the module
    // lists its inputs.
    std::vector<uint32_t> semantics;
    for (uint32_t i = 0; i < vs.inputs.count; ++i) {
        semantics.push_back(vs.inputs.symbols[i].semantics);
    }
    std::sort(semantics.begin(), semantics.end());
    // The 0 belongs to the located input and the other five values to the index built-ins. Sorting
    // has lost which value goes with which built-in, so this line fixes the set and not the
    // pairing.
    EXPECT_EQ(semantics, (std::vector<uint32_t>{0, 30, 31, 114, 115, 116}));
    ASSERT_GE(vs.ebin_count, 1u);
    // Both the binning and the rendering executable have to list all six inputs, so the same
    // checks run on each.
    for (uint32_t e = 0; e < vs.ebin_count; ++e) {
        SCOPED_TRACE(e);
        const auto* list = static_cast<const cmpbe_chunk_VINL*>(vs.ebins[e].vertex_inputs);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 6u);
        const cmpbe_chunk_VINP* records = cmpbe_vertex_inputs(list);
        for (uint32_t i = 0; i < list->count; ++i) {
            // A record points to its symbol by index. Its own position in the list is not assumed
            // to be the same number.
            const cmpbe_chunk_SYMB& symbol = vs.inputs.symbols[records[i].symbol_index];
            EXPECT_NE(records[i].register_index, -1);
            if (symbol.semantics == 0) {
                // The located input is fetched from the slot of its location, 3. Index built-ins
                // have a register but no vertex buffer behind them, so their slot count is 0.
                ASSERT_EQ(records[i].slot_count, 1u);
                EXPECT_EQ(records[i].slots[0].slot, 3u);
            } else {
                EXPECT_EQ(records[i].slot_count, 0u) << symbol.semantics;
            }
        }
    }
}

// The layer built-ins of a vertex stage carry the numbers the drivers test:
// the layer a shader writes, and the view index of a multiview pass.
TEST(CompilerLibrary, LayerBuiltinsCarryTheNumbersTheDriversTest)
{
    struct Case {
        const char* name;
        const char* source;
        // Chooses the symbol list to search: the outputs when the shader writes the built-in, the
        // inputs when it reads it.
        bool output;
        uint32_t semantics;
    };
    // Each text enables the extension that provides its built-in, and gl_Position is written in
    // both so that the stage is complete.
    const Case cases[] = {
        {"gl_Layer written",
         "#version 460\n#extension GL_ARB_shader_viewport_layer_array : require\n"
         "void main() { gl_Position = vec4(0.0); gl_Layer = 2; }\n",
         true, CMPBE_SEMANTICS_LAYER},
        {"gl_ViewIndex read",
         "#version 460\n#extension GL_EXT_multiview : require\n"
         "void main() { gl_Position = vec4(float(gl_ViewIndex)); }\n",
         false, CMPBE_SEMANTICS_VIEW_LAYER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> container;
        ASSERT_TRUE(CompileOne(c.source, strlen(c.source), CMPBE_V2_STAGE_VERTEX, container));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->vertex, nullptr);
        ASSERT_NE(root->vertex->common, nullptr);
        // The common record behind a vertex stage is a pointer, checked above, where a fragment
        // stage holds its own by value.
        const cmpbe_chunk_SSYM& list = c.output ? root->vertex->common->outputs : root->vertex->common->inputs;
        std::vector<uint32_t> semantics;
        // All numbers are gathered before the search so that a failure can print the whole list.
        for (uint32_t i = 0; i < list.count; ++i) {
            semantics.push_back(list.symbols[i].semantics);
        }
        // Asks for the number to be present and no more, because other symbols such as the
        // position may stand in the same list.
        EXPECT_NE(std::find(semantics.begin(), semantics.end(), c.semantics), semantics.end())
            << ::testing::PrintToString(semantics);
    }
}

// The primitive id carries the numbers the drivers test: 33 where a stage
// reads it (both front ends), 59 where a geometry stage writes it for the
// fragment stage, whose input 33 links to it.
TEST(CompilerLibrary, PrimitiveIdCarriesTheNumbersTheDriversTest)
{
    // A built-in may be read or written and come through either front end, so each case names its
    // stage, the compile path and the list to search.
    struct Case {
        const char* name;
        const char* source;
        uint32_t stage;
        bool gles;
        bool output;
        uint32_t semantics;
    };
    // The geometry stage appears twice because it can both read the id of its input primitive and
    // write one for the next stage, and the two have different numbers.
    const Case cases[] = {
        {"fragment read",
         "#version 460\nlayout(location = 0) out vec4 c;\n"
         "void main() { c = vec4(float(gl_PrimitiveID)); }\n",
         CMPBE_V2_STAGE_FRAGMENT, false, false, CMPBE_SEMANTICS_PRIMITIVE_ID},
        {"geometry write",
         "#version 460\nlayout(triangles) in;\nlayout(points, max_vertices = 1) out;\n"
         "void main() { gl_PrimitiveID = gl_PrimitiveIDIn; gl_Position = vec4(0.0); EmitVertex(); }\n",
         CMPBE_V2_STAGE_GEOMETRY, false, true, CMPBE_SEMANTICS_PRIMITIVE_ID_OUTPUT},
        {"geometry read",
         "#version 460\nlayout(triangles) in;\nlayout(points, max_vertices = 1) out;\n"
         "void main() { gl_Position = vec4(float(gl_PrimitiveIDIn)); EmitVertex(); }\n",
         CMPBE_V2_STAGE_GEOMETRY, false, false, CMPBE_SEMANTICS_PRIMITIVE_ID},
        {"GLES fragment read",
         "#version 320 es\nprecision mediump float;\nout vec4 c;\n"
         "void main() { c = vec4(float(gl_PrimitiveID)); }\n",
         CMPBE_V2_STAGE_FRAGMENT, true, false, CMPBE_SEMANTICS_PRIMITIVE_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> container;
        // The GLES path takes the text with its NUL counted and returns its container inside a
        // GlesCompile; the other path fills the vector itself. What follows is the same for both.
        if (c.gles) {
            const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, c.stage);
            // Stops the test with the compiler's message, which says more than an unreadable empty
            // container would.
            ASSERT_EQ(out.rc, 0) << out.message;
            container = out.container;
        } else {
            ASSERT_TRUE(CompileOne(c.source, strlen(c.source), c.stage, container));
        }
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        const cmpbe_chunk_CMMN* common = nullptr;
        // A fragment stage holds its common record directly. A geometry stage has several, one for
        // each of its programs, and the built-ins of the shader itself are in the program part.
        if (c.stage == CMPBE_V2_STAGE_FRAGMENT) {
            ASSERT_NE(root->fragment, nullptr);
            common = &root->fragment->common;
        } else {
            ASSERT_NE(root->geometry, nullptr);
            common = reinterpret_cast<const cmpbe_chunk_CMMN*>(root->geometry->parts[CMPBE_GEOMETRY_PART_PROGRAM]);
        }
        ASSERT_NE(common, nullptr);
        const cmpbe_chunk_SSYM& list = c.output ? common->outputs : common->inputs;
        std::vector<uint32_t> semantics;
        for (uint32_t i = 0; i < list.count; ++i) {
            semantics.push_back(list.symbols[i].semantics);
        }
        // A match anywhere in the list is enough, and the whole list is printed when there is
        // none.
        EXPECT_NE(std::find(semantics.begin(), semantics.end(), c.semantics), semantics.end())
            << ::testing::PrintToString(semantics);
    }
}

// Feeds the container of a first compile back in as the source of a second one. The second pass
// must give back the same bytes, and it takes a container of its own stage and nothing else.
TEST(CompilerLibrary, SecondPassTakesTheFirstPassOutput)
{
    std::vector<uint8_t> first;
    ASSERT_TRUE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                           CMPBE_V2_STAGE_COMPUTE, first));
    std::vector<uint8_t> second;
    ASSERT_TRUE(CompileOne(first.data(), first.size(), CMPBE_V2_STAGE_COMPUTE, second, CMPBE_V2_FLAG_SECOND_PASS));
    EXPECT_EQ(first, second);
    // A second pass of raw SPIR-V, or of another stage's output, is refused.
    EXPECT_FALSE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                            CMPBE_V2_STAGE_COMPUTE, second, CMPBE_V2_FLAG_SECOND_PASS));
    // The container is a valid one and was accepted above, so the stage is the only thing that can
    // make this call fail.
    EXPECT_FALSE(CompileOne(first.data(), first.size(), CMPBE_V2_STAGE_FRAGMENT, second, CMPBE_V2_FLAG_SECOND_PASS));
}

// Puts a skipped position in front of a real one. The result still has two records, so the record
// index goes on matching the source index.
TEST(CompilerLibrary, SkippedPositionsKeepAnEmptyRecord)
{
    // The skipped position has a null source and size 0, which the compiler must not try to read.
    const void* sources[2] = {nullptr, TestSupport::kProbeComputeSpirv};
    const uint64_t sizes[2] = {0, sizeof(TestSupport::kProbeComputeSpirv)};
    const uint32_t stages[2] = {CMPBE_V2_STAGE_SKIP, CMPBE_V2_STAGE_COMPUTE};
    cmpbe_v2_compilation_result* result = nullptr;
    // The context and the infos are null as well, so this call also covers a compile that goes
    // without both.
    ASSERT_EQ(cmpbe_v2_compile_multiple_shaders(nullptr, 2, sources, sizes, nullptr, stages, CMPBE_V2_FLAGS_ORDINARY,
                                                0, nullptr, &result),
              0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->record_count, 2u);
    // 15 is the stage number of a skipped position. The record carries it with null code and size
    // 0, so a caller can tell it from a stage that was compiled.
    EXPECT_EQ(result->records[0].stage, 15u);
    EXPECT_EQ(result->records[0].code, nullptr);
    EXPECT_EQ(result->records[0].code_size, 0u);
    // The skipped position before it must not keep the compute module from being compiled.
    EXPECT_NE(result->records[1].code, nullptr);
    cmpbe_v2_free_compilation_result(result);
}

// Four kinds of damaged module have to be refused with a non-zero code and a null result, so a
// caller has nothing to free after such a failure.
TEST(CompilerLibrary, BadModulesFailWithNoResult)
{
    std::vector<uint32_t> randomWords(64);
    // A fixed start value gives the same words on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (auto& word : randomWords) {
        seed = seed * 1103515245u + 12345u;
        word = seed;
    }
    // Keeps the first 40 words: a complete header of five words and some instructions, with the
    // rest of the module cut away.
    std::vector<uint32_t> truncated(std::begin(TestSupport::kProbeComputeSpirv),
                                    std::begin(TestSupport::kProbeComputeSpirv) + 40);
    std::vector<uint32_t> wrongMagic(std::begin(TestSupport::kProbeComputeSpirv),
                                     std::end(TestSupport::kProbeComputeSpirv));
    // The SPIR-V magic number 0x07230203 with its four bytes in reverse order. The words after it
    // are left as they were, so nothing but the first word is wrong.
    wrongMagic[0] = 0x03022307;
    std::vector<uint32_t> withMagic = randomWords;
    // With a correct first word, the module gets past a check of the magic number and has to be
    // refused for what follows it.
    withMagic[0] = 0x07230203;
    const struct {
        const char* name;
        const std::vector<uint32_t>& words;
    } cases[] = {{"random words", randomWords}, {"random words after the magic", withMagic},
                 {"truncated module", truncated}, {"wrong magic", wrongMagic}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const void* source = c.words.data();
        // The size is given in bytes, so the number of words is multiplied by 4.
        const uint64_t size = c.words.size() * 4;
        const uint32_t stage = CMPBE_V2_STAGE_COMPUTE;
        // Starts as a value that is not null, so the check below shows that the call itself stores
        // null on failure.
        cmpbe_v2_compilation_result* result = reinterpret_cast<cmpbe_v2_compilation_result*>(1);
        EXPECT_NE(cmpbe_v2_compile_multiple_shaders(nullptr, 1, &source, &size, nullptr, &stage,
                                                    CMPBE_V2_FLAGS_ORDINARY, 0, nullptr, &result),
                  0);
        EXPECT_EQ(result, nullptr);
    }
    // A module without an entry point of the stage asked for.
    std::vector<uint8_t> container;
    // This module is valid and compiles elsewhere as a compute stage; asking for a fragment stage
    // is what makes it fail.
    EXPECT_FALSE(CompileOne(TestSupport::kProbeComputeSpirv, sizeof(TestSupport::kProbeComputeSpirv),
                            CMPBE_V2_STAGE_FRAGMENT, container));
}

// The device offers scalar block layout, relaxed block layout and the
// standard layout of uniform buffers: modules laid out by those rules are
// valid Vulkan 1.2 SPIR-V and compile, in storage and uniform blocks alike.
TEST(CompilerLibrary, ScalarLayoutModulesAreAccepted)
{
    // In the first text x is at 0, v at 4 and a at 20 with its elements 4 bytes apart; the usual
    // rules would move v to 16. The second does the same in a uniform block with a vec3. The third
    // has a float array in a std430 uniform block, so its stride is 4 where std140 would need 16.
    const char* const sources[] = {
        // A vec4 at offset 4 and a float array of stride 4: scalar layout.
        "#version 450\n#extension GL_EXT_scalar_block_layout : require\n"
        "layout(local_size_x = 1) in;\n"
        "layout(scalar, set = 0, binding = 0) buffer Data { float x; vec4 v; float a[3]; } data;\n"
        "void main() { data.x = data.v.y + data.a[2]; }\n",
        "#version 450\n#extension GL_EXT_scalar_block_layout : require\n"
        "layout(local_size_x = 1) in;\n"
        "layout(scalar, set = 0, binding = 0) uniform Params { float x; vec3 v; float a[3]; } params;\n"
        "layout(set = 0, binding = 1) buffer Out { float r; } outData;\n"
        "void main() { outData.r = params.x + params.v.z + params.a[1]; }\n",
        // Uniform buffers in std430 (uniform-buffer standard layout).
        "#version 450\n#extension GL_EXT_scalar_block_layout : require\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, set = 0, binding = 0) uniform Params { float a[4]; } params;\n"
        "layout(set = 0, binding = 1) buffer Out { float r; } outData;\n"
        "void main() { outData.r = params.a[3]; }\n",
    };
    for (const char* source : sources) {
        // The text is its own label, so a failure shows which layout was refused.
        SCOPED_TRACE(source);
        std::vector<uint8_t> container;
        EXPECT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_COMPUTE, container));
        EXPECT_FALSE(container.empty());
    }
}

// The id bound is a word of the module, far above the ids a small module
// uses: the front end must not size anything by it.
TEST(CompilerLibrary, HugeIdBoundIsNotAnAllocationSize)
{
    // A copy of a valid module, since one header word is changed twice below.
    std::vector<uint32_t> words(std::begin(TestSupport::kProbeComputeSpirv),
                                std::end(TestSupport::kProbeComputeSpirv));
    // Word 3 of a SPIR-V header is the id bound. 4194303 is close to the largest bound that is
    // accepted and far beyond the ids that the probe uses.
    words[3] = (1u << 22) - 1;
    rusage before = {};
    // The peak is a figure for the whole process and does not fall again, so it is taken before
    // and after, and the difference shows what this compile added.
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    std::vector<uint8_t> container;
    // The module has to compile, or a small memory figure would only show that it had been refused
    // early.
    ASSERT_TRUE(CompileOne(words.data(), words.size() * 4, CMPBE_V2_STAGE_COMPUTE, container));
    rusage after = {};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    // Peak resident size in KiB; a table sized by the bound takes hundreds
    // of MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
    // Above the largest bound taken, the module is refused.
    words[3] = (1u << 22) + 1;
    EXPECT_FALSE(CompileOne(words.data(), words.size() * 4, CMPBE_V2_STAGE_COMPUTE, container));
}

// Local sizes given by specialization constants take the application's
// values; entries that do not fit their data or are not 32-bit keep the
// module's defaults.
TEST(CompilerLibrary, SpecializedLocalSizeTakesTheApplicationsValues)
{
    // Twelve bytes: 16 at offset 0, 7 at offset 4 and 4 at offset 8. No entry maps the 7, so it
    // would show up if values were taken by position and not by offset.
    const uint32_t data[3] = {16, 7, 4};
    // Each entry is a constant id, a byte offset and a size. Constant 0 takes the 16 at offset 0
    // and constant 2 the 4 at offset 8, while constant 1 has no entry and keeps its default.
    const VkSpecializationMapEntry entries[] = {{0, 0, 4}, {2, 8, 4}};
    // The first entry would read bytes 10 to 13 of 12, and the second is 2 bytes wide where 4 are
    // needed. Both are ignored and neither makes the compile fail.
    const VkSpecializationMapEntry outside[] = {{0, 10, 4}, {2, 8, 2}};
    const struct {
        const char* name;
        const VkSpecializationMapEntry* entries;
        uint32_t entryCount;
        // The module's defaults are {1, 2, 1}. The second case replaces the first and last of them
        // and gives {16, 2, 4}.
        uint32_t expected[3];
    } cases[] = {{"no specialization", nullptr, 0, {1, 2, 1}},
                 {"x and z specialized", entries, 2, {16, 2, 4}},
                 {"entries outside the data or of another width", outside, 2, {1, 2, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data is passed with its full size even where the entries do not fit it, so the
        // compiler has the means to tell.
        VkSpecializationInfo specialization = {c.entryCount, c.entries, sizeof(data), data};
        std::vector<uint8_t> container;
        // Without entries the pointer itself is null, so the first case covers a compile that has
        // no specialization at all.
        ASSERT_TRUE(CompileOne(TestSupport::kSpecLocalSizeComputeSpirv, sizeof(TestSupport::kSpecLocalSizeComputeSpirv),
                               CMPBE_V2_STAGE_COMPUTE, container, CMPBE_V2_FLAGS_ORDINARY, nullptr,
                               c.entries != nullptr ? &specialization : nullptr));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->compute, nullptr);
        ASSERT_NE(root->compute->workgroup_size, nullptr);
        for (uint32_t i = 0; i < 3; ++i) {
            // The workgroup size holds the specialized values, so a driver can read it without
            // looking at the specialization again.
            EXPECT_EQ(root->compute->workgroup_size[i], c.expected[i]) << "dimension " << i;
        }
    }
}

// A non-zero return means the id was taken and 0 means it was not. The ids in the loop must be
// accepted; an id outside them and a null options object must be turned down.
TEST(CompilerLibrary, OptionsTakeTheIdsTheDriversSet)
{
    cmpbe_v2_options options;
    // Fills the object with a pattern that is not zero, so that initialising cannot depend on
    // memory that happens to be clear.
    memset(&options, 0xCD, sizeof(options));
    cmpbe_v2_init_options(&options);
    for (uint32_t id : {69u, 68u, 65u, 26u, 51u, 56u, 9u, 49u, 24u, 32u, 37u, 36u, 70u}) {
        SCOPED_TRACE(id);
        EXPECT_NE(cmpbe_v2_set_option_value(&options, id, 1), 0);
    }
    // An id that is not taken is reported to the caller through the return value and is not passed
    // over in silence.
    EXPECT_EQ(cmpbe_v2_set_option_value(&options, 110, 1), 0);
    EXPECT_EQ(cmpbe_v2_set_option_value(nullptr, 9, 1), 0);
}

// The key is the SHA-1 digest as five 32-bit words in machine order, not the byte order in which
// digests are usually printed. The expectation is for a little-endian machine.
TEST(CompilerLibrary, Sha1KeyIsTheDriversDigestForm)
{
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d, each
    // word stored in the machine's byte order.
    uint8_t key[20] = {};
    ASSERT_EQ(CompilerComputeSha1HashKey("abc", 3, 0, key, sizeof(key)), 0);
    // The first word, a9993e36, becomes the bytes 36 3e 99 a9; the other four words are turned
    // round in the same way.
    const uint8_t expected[20] = {0x36, 0x3e, 0x99, 0xa9, 0x6a, 0x81, 0x06, 0x47, 0x71, 0x25,
                                  0x3e, 0xba, 0x6c, 0xc2, 0x50, 0x78, 0x9d, 0xd8, 0xd0, 0x9c};
    EXPECT_EQ(memcmp(key, expected, sizeof(key)), 0);
    // A digest takes 20 bytes, so a buffer of 16 has to be refused; the key is not cut to fit.
    EXPECT_NE(CompilerComputeSha1HashKey("abc", 3, 0, key, 16), 0);
}

// With no replacement scripted, both queries answer 0 and clear their output parameters, so a
// caller that looks at the outputs without checking the result finds null.
TEST(CompilerLibrary, QueriesOfferNothingToReplace)
{
    // The outputs start with values that cannot be a valid answer, so the checks prove that the
    // query wrote to them.
    const void* source = reinterpret_cast<const void*>(1);
    uint32_t size = 7;
    const uint8_t key[20] = {};
    EXPECT_EQ(CompilerQueryReplaceShader("app", key, 20, &source, &size), 0);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(size, 0u);
    cmpbe_shader_option_list* list = reinterpret_cast<cmpbe_shader_option_list*>(1);
    EXPECT_EQ(CompilerQueryShaderOption("app", key, 20, &list), 0);
    EXPECT_EQ(list, nullptr);
    // Freeing a null list has to be harmless, because a query that finds nothing hands back null.
    CompilerFreeCShaderInfoListMemory(nullptr, 1);
}

// Walks a dictionary laid out by hand, which fixes the layout of the entries as well as the
// behaviour of the iterator.
TEST(CompilerLibrary, StringDictionaryWalksEveryKey)
{
    // Keys of different lengths, 5 and 2, and different values make it visible when the iterator
    // returns the wrong entry or a stale length.
    const cmpbe_strdict_entry entries[2] = {{"alpha", 5, 0, 11}, {"be", 2, 0, 22}};
    const cmpbe_strdict dict = {2, 0, entries};
    // Left uninitialised on purpose of the next line: the init call has to set every field that
    // the iterator uses.
    cmpbe_strdict_iter it;
    cmpbe_strdict_iter_init(&it, &dict);
    uint64_t value = 0;
    cmpbe_strdict_key key = cmpbe_strdict_iter_next(&it, &value);
    EXPECT_STREQ(key.key, "alpha");
    EXPECT_EQ(key.length, 5u);
    EXPECT_EQ(value, 11u);
    key = cmpbe_strdict_iter_next(&it, &value);
    EXPECT_EQ(key.length, 2u);
    EXPECT_EQ(value, 22u);
    // The end is marked by a null key with length 0. The value is not looked at, since it need not
    // be changed there.
    key = cmpbe_strdict_iter_next(&it, &value);
    EXPECT_EQ(key.key, nullptr);
    EXPECT_EQ(key.length, 0u);
}

// Builds a dictionary with the library's own calls and checks insertion, replacement, lookup and
// order. The order must come from the keys, so that two dictionaries with the same keys are walked
// alike.
TEST(CompilerLibrary, MadeDictionaryIteratesInKeyOrderWhateverTheInsertionOrder)
{
    cmpbe_strdict dict;
    // The dictionary gets its memory from the functions it is given, so cmpbe_strdict_term has to
    // be called to give it back.
    ASSERT_EQ(cmpbe_strdict_init(&dict, 0, [](uint32_t n) { return malloc(n); }, free), 0);
    // More keys than the first allocation holds, inserted backwards.
    const char* names[] = {"pos", "normal", "m", "c", "b", "a9", "a10", "a1", "a"};
    // The value is the index in names, so "pos" holds 0 and "m" holds 2 until it is replaced
    // below.
    for (uint64_t i = 0; i < std::size(names); ++i) {
        ASSERT_EQ(cmpbe_strdict_insert(&dict, names[i], i, 0), 0) << names[i];
    }
    // The last argument decides what happens to a key that is already there: 0 refuses the new
    // value and 1 stores it.
    EXPECT_NE(cmpbe_strdict_insert(&dict, "pos", 99, 0), 0);  // no replace: kept
    EXPECT_EQ(cmpbe_strdict_insert(&dict, "m", 42, 1), 0);
    // Neither the refused insertion nor the replacement adds an entry, so the size is still nine.
    EXPECT_EQ(cmpbe_strdict_size(&dict), std::size(names));
    uint64_t value = 0;
    EXPECT_EQ(cmpbe_strdict_lookup_key(&dict, "pos", &value), 0);
    // The value from the first insertion, not the 99 that was refused.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(cmpbe_strdict_lookup_key(&dict, "m", &value), 0);
    EXPECT_EQ(value, 42u);
    EXPECT_NE(cmpbe_strdict_lookup_key(&dict, "absent", &value), 0);
    std::vector<std::string> order;
    cmpbe_strdict_iter it;
    cmpbe_strdict_iter_init(&it, &dict);
    // Uses the null key as the end of the loop, so it needs no count.
    for (cmpbe_strdict_key key = cmpbe_strdict_iter_next(&it, &value); key.key != nullptr;
         key = cmpbe_strdict_iter_next(&it, &value)) {
        EXPECT_EQ(key.length, strlen(key.key));
        order.emplace_back(key.key);
    }
    // Keys are compared character by character and a prefix comes first. "a10" therefore stands
    // before "a9", because '1' is less than '9'; the numbers in the names are not read as numbers.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a10", "a9", "b", "c", "m", "normal", "pos"}));
    cmpbe_strdict_term(&dict);
    // The size can still be asked for after the dictionary has been emptied, and it is 0.
    EXPECT_EQ(cmpbe_strdict_size(&dict), 0u);
}

// A rejected GLES source still gives a result with one record, so the caller can show the message.
// The record's null code and the non-zero return tell it from a successful compile.
TEST(CompilerLibrary, GlesSingleCompileGivesTheFrontEndsMessageOnRejection)
{
    struct Case {
        const char* source;
        uint32_t stage;
        bool compiles;
    };
    // Stage 1 is a vertex shader and 5 a fragment shader. The last text uses a name that it does
    // not declare.
    const Case cases[] = {
        {"#version 300 es\nin vec4 p;\nuniform mat4 m;\nvoid main() { gl_Position = m * p; }\n", 1, true},
        {"#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n", 5, true},
        {"#version 300 es\nvoid main() { gl_Position = undefined_name; }\n", 1, false},
    };
    for (const Case& c : cases) {
        const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, c.stage);
        // Asserted for the rejected source too: having no result at all would leave the caller
        // without a message.
        ASSERT_TRUE(out.answered) << c.source;
        ASSERT_EQ(out.record_count, 1u);
        if (c.compiles) {
            EXPECT_EQ(out.rc, 0) << out.message;
            EXPECT_TRUE(out.has_code);
            EXPECT_FALSE(out.container.empty());
        } else {
            EXPECT_NE(out.rc, 0);
            EXPECT_FALSE(out.has_code);
            ASSERT_TRUE(out.has_message);
            // The name has to appear in the message so that an author can find the fault; the rest
            // of the wording is left open.
            EXPECT_NE(out.message.find("undefined_name"), std::string::npos) << out.message;
        }
    }
}

// A source described as several strings is refused unless the strings are
// exactly its text (the size less its NUL), in the single and in the link
// compile; the strings are never read past the source.
TEST(CompilerLibrary, GlesSourceStringsMustBeTheSourcesText)
{
    // An array and not a pointer, so that sizeof gives the length with the NUL, and text below is
    // the length without it.
    const char source[] = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
    const uint32_t text = sizeof(source) - 1;
    // The first string is the 16 characters of the version line with its newline, and the second
    // is all that remains, so they add up to text exactly.
    const uint32_t whole[] = {16, text - 16};
    // Adds up to text - 1, which would leave the last character out of the compile.
    const uint32_t short_by_one[] = {16, text - 17};
    // Adds up to text + 16, so reading the second string would run beyond the end of the source.
    const uint32_t past_the_end[] = {16, text};
    // 16 + 4294967295 + (text - 15) is 2^32 + text, which is exactly text when added in 32 bits.
    // The sum must be formed in a wider type, or each length checked against what is left.
    const uint32_t wrapping[] = {16, 0xFFFFFFFFu, text - 15};
    const struct {
        const char* what;
        uint32_t count;
        const uint32_t* lengths;
        bool compiles;
    } cases[] = {
        {"two strings that are the text", 2, whole, true},
        {"one string needs no lengths", 1, nullptr, true},
        {"a byte short", 2, short_by_one, false},
        {"past the end", 2, past_the_end, false},
        {"lengths that wrap around", 3, wrapping, false},
        {"a count without lengths", 2, nullptr, false},
    };
    const cmpbe_v2_spec_state gles = {};
    cmpbe_v2_options options;
    cmpbe_v2_init_options(&options);
    // The GLES link's order: stage numbers, then the stage records whose
    // string lengths are checked.
    cmpbe_v2_compile_context link = {};
    link.stages_first = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each case, so the string count and lengths of the case before do not carry
        // over.
        cmpbe_v2_shader_info info = {};
        info.options = &options;
        info.gles_string_count = c.count;
        info.gles_string_lengths = c.lengths;
        // The same description goes through both entry points, and both have to come to the same
        // decision.
        for (const bool single : {true, false}) {
            SCOPED_TRACE(single ? "single" : "link");
            // Reset for each compile, because the result of the one before has been freed.
            cmpbe_v2_compilation_result* result = nullptr;
            const void* sources[] = {source};
            const uint64_t sizes[] = {sizeof(source)};
            uint32_t stage = CMPBE_V2_STAGE_VERTEX;
            // In the link call the stage numbers stand where other callers pass the infos, and the
            // info comes after them. That is the order stages_first announces, and exchanging the
            // two arguments would make the compiler read one as the other.
            const int rc = single ? cmpbe_v2_compile_single_shader(nullptr, source, sizeof(source), &info, stage,
                                                                   CMPBE_V2_GLES_SINGLE_MODE,
                                                                   CMPBE_V2_GLES_SINGLE_FLAG, &gles, &result)
                                  : cmpbe_v2_compile_multiple_shaders(&link, 1, sources, sizes, &stage, &info,
                                                                      CMPBE_V2_FLAGS_ORDINARY, 0, nullptr, &result);
            // A refusal also gives a result, as the message is inside it. The result therefore has
            // to be freed on both paths.
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(rc == 0, c.compiles);
            if (!c.compiles) {
                ASSERT_NE(result->message, nullptr);
                // The whole text is fixed here, with its newline, and it is the same for every way
                // in which the lengths can be wrong.
                EXPECT_STREQ(result->message, "ERROR: the source strings do not fit the source\n");
            }
            cmpbe_v2_free_compilation_result(result);
        }
    }
}

namespace {
// A GLES fragment stage compiled on its own: it compiles, or its message
// holds the given text.
struct FragmentCase {
    // Shown as the trace of the case, so it should be enough to find the row in its table.
    const char* what;
    const char* source;
    const char* message;  // null when it compiles
};

// Runs a table of sources and derives the expected outcome from message. N is deduced from the
// array, so a table can grow without a count to keep in step. The stage may be given, which lets
// vertex and geometry tables use the same helper.
template <size_t N>
void ExpectFragmentCases(const FragmentCase (&cases)[N], uint32_t stage = CMPBE_V2_STAGE_FRAGMENT)
{
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, stage);
        // A failed assertion returns from this helper, so the remaining rows of the table are not
        // run, but the calling test goes on.
        ASSERT_TRUE(out.answered);
        if (c.message == nullptr) {
            EXPECT_EQ(out.rc, 0) << out.message;
            // A return code of 0 alone is not enough: the record must hold code too.
            EXPECT_TRUE(out.has_code);
        } else {
            EXPECT_NE(out.rc, 0);
            ASSERT_TRUE(out.has_message);
            // Looks for a part of the message, so a row may give just a name or a position such as
            // "0:2:" and leave the rest of the wording free.
            EXPECT_NE(out.message.find(c.message), std::string::npos) << out.message;
        }
    }
}
}  // namespace

// The tile reads of the resolve extensions: known only where a directive
// enables one of them, and the author's line numbers still name the line
// of a fault after it.
TEST(CompilerLibrary, TileReadsCompileWhereTheResolveExtensionsAreEnabled)
{
    const FragmentCase cases[] = {
        {"pixel rate",
         "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_pixel_freq : enable\n"
         "layout(location = 0) out mediump vec4 out0;\nvoid main()\n{\n"
         "    out0 = TILE_BUFFER_READ_RGBA16_FLOAT(0, 0) * 0.5 +\n"
         "            TILE_BUFFER_READ_RGBA16_FLOAT(0, 1) * 0.5;\n}\n",
         nullptr},
        {"sample rate, two targets",
         "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_sample_freq : enable\n"
         "layout(location = 0) out highp float out0;\nlayout(location = 1) out mediump vec3 out1;\n"
         "void main()\n{\n    out0 = TILE_BUFFER_READ_R32_FLOAT(0, 3);\n"
         "    out1 = TILE_BUFFER_READ_R11G11B10_FLOAT(1, 2);\n}\n",
         nullptr},
        {"not enabled",
         "#version 310 es\nlayout(location = 0) out mediump vec4 out0;\n"
         "void main()\n{\n    out0 = TILE_BUFFER_READ_RGBA16_FLOAT(0, 0);\n}\n",
         "TILE_BUFFER_READ_RGBA16_FLOAT"},
        {"fault after the directive",
         "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch_msaa_resolve_pixel_freq : enable\n"
         "layout(location = 0) out mediump vec4 out0;\nvoid main()\n{\n    out0 = undefined_name;\n}\n",
         "0:6: 'undefined_name'"},
    };
    ExpectFragmentCases(cases);
}

// The YUV target and framebuffer fetch: the YUV sampler, the yuv output
// layout and the colour-space conversions compile where a directive
// enables the YUV target, an inout output where framebuffer fetch is
// enabled, and a fault after either directive is still reported at the
// author's line.
TEST(CompilerLibrary, YuvTargetsAndFramebufferFetchCompileWhereEnabled)
{
    const FragmentCase cases[] = {
        {"conversion of a YUV sampler",
         "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp float;\nin vec2 tex_coord;\n"
         "uniform __samplerExternal2DY2YEXT yuv_sampler0;\nout vec4 color0;\nvoid main()\n{\n"
         "    color0 = vec4(yuv_2_rgb(texture(yuv_sampler0, tex_coord).rgb, itu_709), 1.0);\n}\n",
         nullptr},
        {"yuv output",
         "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp float;\nuniform vec4 color;\n"
         "layout(yuv) out vec4 fragColor;\nvoid main()\n{\n    fragColor = rgb_2_yuv(color.rgb, itu_601).rgbr;\n}\n",
         nullptr},
        {"conversion not enabled",
         "#version 310 es\nprecision highp float;\nout vec4 color0;\n"
         "void main()\n{\n    color0 = vec4(yuv_2_rgb(vec3(0.5), itu_601), 1.0);\n}\n",
         "yuv_2_rgb"},
        {"fault after the YUV directive",
         "#version 310 es\n#extension GL_EXT_YUV_target : enable\nprecision highp float;\nout vec4 color0;\n"
         "void main()\n{\n    color0 = undefined_name;\n}\n",
         "0:7: 'undefined_name'"},
        {"fetched output",
         "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
         "layout(location = 0) inout mediump vec4 target;\nlayout(location = 1) out mediump vec4 y;\n"
         "void main()\n{\n    y.r = target.r;\n}\n",
         nullptr},
        {"inout without framebuffer fetch",
         "#version 310 es\nlayout(location = 0) inout mediump vec4 target;\n"
         "void main()\n{\n    target.r = 0.0;\n}\n",
         "inout"},
        {"fault after the fetch directive",
         "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
         "layout(location = 0) inout mediump vec4 target;\nvoid main()\n{\n    target = undefined_name;\n}\n",
         "0:6: 'undefined_name'"},
        {"fetched output without a layout",
         "#version 300 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
         "inout highp vec4 color;\nvoid main()\n{\n    color = color * 0.5;\n}\n",
         nullptr},
        {"an inout parameter beside a fetched output",
         "#version 300 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
         "inout highp vec4 color;\nvoid twice(inout highp vec4 v)\n{\n    v = v * 2.0;\n}\n"
         "void main()\n{\n    twice(color);\n}\n",
         nullptr},
        {"last fragment data of GLSL ES 1.00",
         "#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "void main()\n{\n    gl_FragColor = gl_LastFragData[0] * 0.5;\n}\n",
         nullptr},
        {"last fragment data after #version 100",
         "#version 100\n#extension GL_EXT_shader_framebuffer_fetch : enable\nprecision mediump float;\n"
         "void main()\n{\n    gl_FragColor = vec4(1.0) - gl_LastFragData[0];\n}\n",
         nullptr},
        {"last fragment data redeclared with a precision",
         "#version 100\n#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "highp vec4 gl_LastFragData[gl_MaxDrawBuffers];\n"
         "void main()\n{\n    gl_FragColor = gl_LastFragData[0] + undefined_name;\n}\n",
         "0:7: 'undefined_name'"},
        {"last fragment data redeclared, read",
         "#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "lowp vec4 gl_LastFragData[gl_MaxDrawBuffers];\n"
         "void main()\n{\n    gl_FragColor = gl_LastFragData[0] * 0.5;\n}\n",
         nullptr},
        {"last fragment data without framebuffer fetch",
         "precision mediump float;\nvoid main()\n{\n    gl_FragColor = gl_LastFragData[0];\n}\n",
         "gl_LastFragData"},
        {"no last fragment data in GLSL ES 3.00",
         "#version 300 es\n#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "out vec4 color;\nvoid main()\n{\n    color = gl_LastFragData[0];\n}\n",
         "gl_LastFragData"},
        {"fault after the fetch directive of GLSL ES 1.00",
         "#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
         "void main()\n{\n    gl_FragColor = undefined_name;\n}\n",
         "0:5: 'undefined_name'"},
    };
    ExpectFragmentCases(cases);
}

// A GLES fragment stage that reads its target's colour by framebuffer
// fetch loads the tile, as a Vulkan one calling the tile reads does; one
// that only enables the extension does not.
TEST(CompilerLibrary, AFramebufferFetchOfAGlesStageLoadsTheTile)
{
    // The sources go in pairs that differ in whether the target's old colour is read. The enabling
    // directive is in all of them, so it cannot be what decides the flag.
    const struct {
        const char* what;
        const char* source;
        uint32_t flags;
    } cases[] = {
        {"fetched", "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
                    "layout(location = 0) inout mediump vec4 target;\n"
                    "void main()\n{\n    target = target * 0.5;\n}\n",
         0x1},
        {"enabled only", "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
                         "layout(location = 0) out mediump vec4 target;\n"
                         "void main()\n{\n    target = vec4(0.5);\n}\n",
         0x0},
        {"fetched without a layout", "#version 300 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n"
                                     "inout highp vec4 color;\nvoid main()\n{\n    color = color * 0.5;\n}\n",
         0x1},
        {"last fragment data", "#extension GL_EXT_shader_framebuffer_fetch : require\nprecision mediump float;\n"
                               "void main()\n{\n    gl_FragColor = gl_LastFragData[0] * 0.5;\n}\n",
         0x1},
        {"GLSL ES 1.00, enabled only", "#extension GL_EXT_shader_framebuffer_fetch : require\n"
                                       "precision mediump float;\nvoid main()\n{\n    gl_FragColor = vec4(0.5);\n}\n",
         0x0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stage 5 is the fragment stage, and the size counts the NUL as the GLES path expects.
        const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, 5);
        ASSERT_TRUE(out.answered);
        ASSERT_EQ(out.rc, 0) << out.message;
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(out.container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        ASSERT_NE(root->fragment->common.ebins, nullptr);
        // The whole field is compared. 0x1 is the flag for loading the tile, and nothing in these
        // texts gives a reason for another.
        EXPECT_EQ(root->fragment->common.ebins[0].flags, c.flags);
    }
}

// What one source string enables holds in the strings after it: the
// later string's YUV layout and fetched output are rewritten too.
TEST(CompilerLibrary, ExtensionsEnabledInOneSourceStringHoldInTheNext)
{
    // The directive is at the end of the first string and what it enables is in the second. A
    // rewriter that started afresh with each string would leave the second one unchanged and the
    // compile would fail.
    const struct {
        const char* what;
        std::string first;
        std::string second;
    } cases[] = {
        {"yuv output", "#version 310 es\n#extension GL_EXT_YUV_target : enable\n",
         "precision highp float;\nuniform vec4 color;\nlayout(yuv) out vec4 fragColor;\n"
         "void main()\n{\n    fragColor = rgb_2_yuv(color.rgb, itu_601).rgbr;\n}\n"},
        {"fetched output", "#version 310 es\n#extension GL_EXT_shader_framebuffer_fetch : require\n",
         "layout(location = 0) inout mediump vec4 target;\nlayout(location = 1) out mediump vec4 y;\n"
         "void main()\n{\n    y.r = target.r;\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = c.first + c.second;
        // The lengths leave out the terminating NUL, so their sum is one less than the size passed
        // with them, which is the rule that the source strings have to meet.
        const uint32_t lengths[] = {static_cast<uint32_t>(c.first.size()), static_cast<uint32_t>(c.second.size())};
        const GlesCompile out = CompileGles(source.c_str(), source.size() + 1, 5, 2, lengths);
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.rc, 0) << out.message;
    }
}

// The post-frame resolve program the Vulkan driver builds: per colour
// target a sum over tileSampleLoad<layout>(slot, sample) in the storage
// layout of the target.  Such a fragment stage compiles for each layout
// and reports that it loads the tile (flag 0x1); its colour outputs are
// kept.
namespace {
// Builds a shader that adds up samples of one target. For layout "RGBA32" and two samples the sum
// is tileSampleLoadRGBA32(0u, 0u) * 0.25 plus tileSampleLoadRGBA32(0u, 1u) * 0.25. The weight is
// fixed whatever the number of samples, as the result is compiled but not run. The extra text goes
// right after the version line, where extension directives belong.
std::string ResolveText(const char* precision, const char* type, const char* layout, uint32_t samples,
                        const char* extra = "")
{
    std::string text = std::string("#version 320 es\n") + extra + "precision " + precision +
                       " float;\nprecision highp int;\nlayout(location = 0) out " + precision + " " + type +
                       " color0;\nvoid main()\n{\n   color0 = tileSampleLoad" + layout + "(0u, 0u) * 0.25";
    // Starts at 1 because the term for sample 0 is part of the opening text; one sample gives no
    // further terms.
    for (uint32_t s = 1; s < samples; ++s) {
        text += std::string("\n      + tileSampleLoad") + layout + "(0u, " + std::to_string(s) + "u) * 0.25";
    }
    return text + ";\n}\n";
}
}  // namespace

TEST(CompilerLibrary, TheResolveProgramReadsTheTileInEachLayout)
{
    struct Layout {
        const char* name;
        const char* type;
        // Used as the default float precision and for the output, so the whole text of a case has
        // one precision.
        const char* precision;
        uint32_t components;
    };
    // The type has as many components as the layout's name lists channels, and components repeats
    // that number for the check on the output symbol.
    const Layout layouts[] = {
        {"R16", "float", "mediump", 1},  {"RG16", "vec2", "mediump", 2},  {"RGB16", "vec3", "mediump", 3},
        {"RGBA16", "vec4", "mediump", 4}, {"R11G11B10", "vec3", "mediump", 3}, {"R32", "float", "highp", 1},
        {"RG32", "vec2", "highp", 2},     {"RGB32", "vec3", "highp", 3},   {"RGBA32", "vec4", "highp", 4},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string text = ResolveText(l.precision, l.type, l.name, 4);
        std::vector<uint8_t> container;
        // The generated text is printed on failure, since it is in no file where it could be
        // looked up.
        ASSERT_TRUE(CompileOne(text.c_str(), text.size(), CMPBE_V2_STAGE_FRAGMENT, container)) << text;
        std::vector<uint8_t> again;
        ASSERT_TRUE(CompileOne(text.c_str(), text.size(), CMPBE_V2_STAGE_FRAGMENT, again));
        // The compiler has to add declarations for the reads, and those must come out the same
        // each time too.
        EXPECT_EQ(container, again) << "the same text gives the same container";
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        const cmpbe_chunk_CMMN& fs = root->fragment->common;
        ASSERT_EQ(fs.ebin_count, 1u);
        EXPECT_EQ(fs.ebins[0].flags, 0x1u) << "loads the tile, nothing else";
        // The reads take their data from the tile, so no input symbol may appear for them.
        EXPECT_EQ(fs.inputs.count, 0u);
        ASSERT_EQ(fs.outputs.count, 1u);
        const cmpbe_chunk_SYMB& out = fs.outputs.symbols[0];
        EXPECT_EQ(out.io_location, 0u);
        ASSERT_NE(out.type.scalar, nullptr);
        EXPECT_EQ(out.type.scalar->component_count, l.components);
        // A symbol for the tile would show up to the driver as a resource that the application
        // never bound.
        EXPECT_EQ(fs.uniforms.count, 0u) << "the reads add no resource";
        EXPECT_EQ(fs.samplers.count, 0u);
    }

    // Extensions after the version still come before the reads; a text
    // that only names them in a comment compiles but does not load the
    // tile.
    const std::string extended = ResolveText("highp", "vec4", "RGBA32", 2,
                                             "#extension GL_EXT_shader_io_blocks : enable\n// comment\n");
    // The function's name is in a comment only, so a search of the raw text would find it while
    // the program does not read the tile. The expected flags are therefore 0.
    const std::string named = "#version 320 es\nprecision highp float;\nlayout(location = 0) out vec4 c;\n"
                              "// no tileSampleLoadRGBA32 here\nvoid main() { c = vec4(1.0); }\n";
    // Holds pointers to the two strings above, which live until the end of the test.
    const struct {
        const std::string* text;
        uint32_t flags;
    } others[] = {{&extended, 0x1}, {&named, 0x0}};
    for (const auto& o : others) {
        std::vector<uint8_t> container;
        ASSERT_TRUE(CompileOne(o.text->c_str(), o.text->size(), CMPBE_V2_STAGE_FRAGMENT, container)) << *o.text;
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        // For the extended text this also shows that the directive and the comment between the
        // version line and the body do not hide the reads.
        EXPECT_EQ(root->fragment->common.ebins[0].flags, o.flags) << *o.text;
    }
}

// The reads exist only in fragment stages and only as the tile keeps
// samples: a vertex stage, a layout the tile has not, signed arguments or
// a result of the wrong width are rejected.
TEST(CompilerLibrary, TileReadsOutsideTheirSignaturesAreRejected)
{
    // The arguments and the type are right, so the stage is the reason for the refusal.
    const std::string vertex = "#version 320 es\nvoid main() { gl_Position = tileSampleLoadRGBA32(0u, 0u); }\n";
    // RGBA8 is not among the layouts of the test above. The rest of the text is built in the same
    // way as the ones that compile.
    const std::string unknown = ResolveText("highp", "vec4", "RGBA8", 1);
    // The common start of the next two texts, so each of them differs from a valid program in its
    // one statement.
    const std::string fragment = "#version 320 es\nprecision highp float;\nlayout(location = 0) out vec4 c;\n";
    // The literals have no u suffix and so are signed, and GLSL ES does not turn an int argument
    // into a uint by itself.
    const std::string signedArgs = fragment + "void main() { c = tileSampleLoadRGBA32(0, 1); }\n";
    // The RG16 read gives two components, which cannot be assigned to the vec4 output.
    const std::string narrow = fragment + "void main() { c = tileSampleLoadRG16(0u, 1u); }\n";
    const struct {
        const char* what;
        const std::string* text;
        uint32_t stage;
    } cases[] = {
        {"vertex", &vertex, CMPBE_V2_STAGE_VERTEX},
        {"unknown layout", &unknown, CMPBE_V2_STAGE_FRAGMENT},
        {"signed arguments", &signedArgs, CMPBE_V2_STAGE_FRAGMENT},
        {"two components into four", &narrow, CMPBE_V2_STAGE_FRAGMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> container;
        // Only the refusal is checked; the container and the wording of the message play no part.
        EXPECT_FALSE(CompileOne(c.text->c_str(), c.text->size(), c.stage, container));
    }
}

// The first helper gives the bit pattern of a float and the second tests such a pattern for NaN.
// Both work on the 32-bit single-precision format.
TEST(CompilerLibrary, SoftFloatHelpersGiveTheBitsAndFindNaNs)
{
    EXPECT_EQ(orvanta_float_to_sf32(1.0f), 0x3F800000u);
    // Negative zero keeps its sign bit, which a conversion by way of an integer value would lose.
    EXPECT_EQ(orvanta_float_to_sf32(-0.0f), 0x80000000u);
    // A NaN has all exponent bits set and a fraction that is not zero. The two patterns differ in
    // sign and in which fraction bit is set, so the test must look at the whole fraction and leave
    // the sign out.
    EXPECT_EQ(orvanta_isnan_sf32(0x7FC00000u), 1);
    EXPECT_EQ(orvanta_isnan_sf32(0xFF800001u), 1);
    EXPECT_EQ(orvanta_isnan_sf32(0x7F800000u), 0);  // infinity
    EXPECT_EQ(orvanta_isnan_sf32(0x3F800000u), 0);
}

// Generates a blend shader and checks that the container's blend record carries the words of the
// state as its code. The record is read by byte offset, so this test also fixes the places of the
// code's size and address.
TEST(CompilerLibrary, BlendShaderIsAContainerWithTheShiftedExecutable)
{
    blend_shader_state state = {};
    // Nine different values make it visible when a word is missing or out of order.
    for (uint32_t i = 0; i < 9; ++i) {
        state.words[i] = 0x100 + i;
    }
    uint32_t size = 0;
    // The memory comes from the allocator passed in, so the test releases it with the matching
    // free.
    void* code = cmpbe_blend_shadergen_generate_shader(&state, &size, 0, [](uint32_t n) { return malloc(n); }, free);
    ASSERT_NE(code, nullptr);
    // Copied before the free, as the container is read from the vector afterwards.
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(code), static_cast<uint8_t*>(code) + size);
    free(code);
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->blend, nullptr);
    const auto* raw = reinterpret_cast<const uint8_t*>(root->blend);
    uint32_t codeSize = 0;
    memcpy(&codeSize, raw + 288, 4);
    // Nine words of 4 bytes each.
    EXPECT_EQ(codeSize, 36u);
    const uint8_t* blendCode = nullptr;
    // The address is 8 bytes long at offset 296, the next multiple of 8 after the size that ends
    // at 292. It is copied out with memcpy, since the raw bytes are not an object of pointer type.
    memcpy(&blendCode, raw + 296, sizeof(blendCode));
    ASSERT_NE(blendCode, nullptr);
    EXPECT_EQ(memcmp(blendCode, state.words, 36), 0);
}

// The register figure (the total size at byte 168) and the flags (byte 184)
// follow what the record makes the shader read.
TEST(CompilerLibrary, BlendShaderSizeFollowsWhatTheStateReads)
{
    // word0 holds the blend factors and operations, and word1 the logic operation in its low bits.
    // The other words of the state stay zero in every case.
    const struct {
        const char* name;
        uint32_t word0;
        uint16_t registers;
        uint32_t flags;
        // In the logic cases bit 0 switches the operation on and its number starts at bit 1. For
        // XOR this is 1 << 11 | 6 << 1 | 1 = 0x80D, and for COPY 1 << 11 | 3 << 1 | 1 = 0x807; 6
        // and 3 are Vulkan's numbers for them. Both use the word0 of the replace case, so a
        // changed flag can come only from word1.
        uint32_t word1;
    } cases[] = {
        // ONE, ZERO for colour and alpha, ADD.
        {"replace", 1u << 13 | 1u << 24, 4, 0, 1u << 11},
        // SRC_ALPHA, ONE_MINUS_SRC_ALPHA: the destination is read.
        {"alpha blending", 3u << 14 | 1u << 17 | 3u << 18, 8, 0x1, 1u << 11},
        {"max", 3u << 8 | 1u << 13, 8, 0x1, 1u << 11},
        // CONSTANT_COLOR source.
        {"constants", 5u << 14, 8, 0, 1u << 11},
        // DST_COLOR, ZERO: only the source factor reads the target.
        {"destination source", 2u << 14, 4, 0x1, 1u << 11},
        // MULTIPLY_EXT with ONE, ONE_MINUS_SRC_ALPHA.
        {"advanced", 5u << 8 | 1u << 13 | 1u << 17 | 3u << 18, 16, 0x201, 1u << 11},
        // Logic operations: XOR reads the target, COPY does not.
        {"logic xor", 1u << 13 | 1u << 24, 4, 0x1, 1u << 11 | 6u << 1 | 1u},
        {"logic copy", 1u << 13 | 1u << 24, 4, 0, 1u << 11 | 3u << 1 | 1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that nothing but the two words set below differs between
        // cases.
        blend_shader_state state = {};
        state.words[0] = c.word0;
        state.words[1] = c.word1;
        uint32_t size = 0;
        void* code =
            cmpbe_blend_shadergen_generate_shader(&state, &size, 0, [](uint32_t n) { return malloc(n); }, free);
        ASSERT_NE(code, nullptr);
        std::vector<uint8_t> bytes(static_cast<uint8_t*>(code), static_cast<uint8_t*>(code) + size);
        free(code);
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->blend, nullptr);
        // The blend record is looked at as bytes, because the two figures are checked by their
        // place in it.
        const auto* raw = reinterpret_cast<const uint8_t*>(root->blend);
        uint16_t registers = 0;
        uint32_t flags = 0;
        // The register figure is 2 bytes wide and the flags are 4, so each is copied with the size
        // of its own field.
        memcpy(&registers, raw + 168, 2);
        memcpy(&flags, raw + 184, 4);
        EXPECT_EQ(registers, c.registers);
        // Compared as a whole: the advanced case needs 0x201, the bit for reading the target
        // together with a further one.
        EXPECT_EQ(flags, c.flags);
    }
}

// The four bytes are the start of every ELF file. Even so the library must say that it is no ELF
// binary it knows, and the conversion must fail.
TEST(CompilerLibrary, ElfIsNeverTaken)
{
    const uint8_t elf[16] = {0x7F, 'E', 'L', 'F'};
    EXPECT_EQ(PelmarineIsElfBinary(elf), 0);
    // Starts as something other than null, so the last check shows that the failed conversion
    // cleared it.
    cmpbe_chunk_DBS2* root = reinterpret_cast<cmpbe_chunk_DBS2*>(1);
    // The allocator returns null each time it is called, so the conversion has no memory to build
    // a tree in.
    EXPECT_NE(PelMarineConvertElfToDBS2(elf, sizeof(elf), [](void*, uint32_t) -> void* { return nullptr; }, nullptr,
                                        &root),
              0);
    EXPECT_EQ(root, nullptr);
}

// Compares the dynamic symbols of the built library with a full list. A function that is missing
// and one that is exported by accident both fail, so a change to the interface has to be entered
// here as well.
TEST(CompilerLibrary, ExportsExactlyTheCompilerInterface)
{
    // The path comes from a macro that the build has to define for this test.
    const std::string library = std::string(KREL_COMPILER_LIBRARY);
    // -D lists the dynamic symbols and --defined-only leaves out those that the library imports
    // from others.
    FILE* pipe = popen(("nm -D --defined-only " + library).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        char type = 0;
        char name[400] = {};
        // A line is an address, a type letter and a name. The address is read but not stored, so
        // sscanf counts two fields for a complete line. The width of 399 leaves room for the NUL
        // in name, and absolute symbols, type A, are no functions and are skipped.
        if (sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A') {
            exported.insert(name);
        }
    }
    // A status other than 0 means that nm itself failed, and the set would then say nothing about
    // the library.
    ASSERT_EQ(pclose(pipe), 0);
    // The order does not matter, as the names go into a set. They are plain C names, so a function
    // exported with C++ linkage would turn up under a mangled name and not match.
    const std::set<std::string> expected = {
        "cmpbe_v2_init_options",         "cmpbe_v2_set_option_value",
        "cmpbe_v2_compile_single_shader", "cmpbe_v2_compile_multiple_shaders",
        "cmpbe_v2_free_compilation_result", "cmpbe_blend_shadergen_generate_shader",
        "CompilerComputeSha1HashKey",    "CompilerQueryReplaceShader",
        "CompilerQueryShaderOption",     "CompilerFreeCShaderInfoListMemory",
        "cmpbe_strdict_iter_init",       "cmpbe_strdict_iter_next",
        "PelmarineIsElfBinary",          "PelMarineConvertElfToDBS2",
        "cmpbe_chunk_stream_init_for_read", "cmpbe_chunk_read_DBS2",
        // The GLES side's calls.
        "CompilerProgramExistCustomOptions", "CompilerQueryShaderOptionMap",
        "cmpbe_v2_free_tmcache",         "cmpbe_strdict_init",
        "cmpbe_strdict_term",            "cmpbe_strdict_insert",
        "cmpbe_strdict_lookup_key",      "cmpbe_strdict_size",
        "orvanta_float_to_sf32",         "orvanta_isnan_sf32",
        "cmpbe_vertex_shadergen_states_equivalent", "cmpbe_fragment_shadergen_states_equivalent",
        "cmpbe_vertex_shadergen_generate_shader_with_mask", "cmpbe_fragment_shadergen_generate_shader",
        // The stand-in's test controls.
        "cmpbe_test_record_start",       "cmpbe_test_record_stop",
        "cmpbe_test_record_call_count",  "cmpbe_test_record_call",
        "cmpbe_test_record_free_count",  "cmpbe_test_record_live_results",
        "cmpbe_test_record_tmcache_frees",
        "cmpbe_test_fail_compiles",      "cmpbe_test_script_replacement",
        "cmpbe_test_last_query_process", "cmpbe_test_script_option_map",
        "cmpbe_test_set_version_words",  "cmpbe_test_script_tree",
        "cmpbe_test_script_tree_bytes",
        "cmpbe_test_record_blend_count", "cmpbe_test_record_blend_words",
        "cmpbe_test_fail_blend_shaders", "cmpbe_test_set_blend_flags"};
    // Equality of sets covers both directions at once; gtest prints the two sets when they differ.
    EXPECT_EQ(exported, expected);
}

}  // namespace

namespace {

// A vertex stage that captures outputs names, after its uniforms, the slots
// the draw fills: each written buffer's address (its stride in bytes as the
// initial value) and stride slot, then the vertex capacity; and it runs as
// a third, capturing binning executable.  Without captures none of it.
TEST(CompilerLibrary, CapturingVertexStageNamesItsTransformFeedbackSlots)
{
    struct Slot {
        const char* name;
        uint32_t semantics;
        // Counted in bytes from the start of the stage's register table, after any push constants.
        uint32_t offset;
        int32_t initial;  // -1: none
    };
    // The slots come after the push constants. With 16 bytes of those, buffer 0 has its address at
    // 16 and its stride at 24, buffer 2 follows at 32 and 40, and the capacity is at 48. The table
    // then ends at 52 bytes, or 13 registers of 4. Without uniforms the slots start at 0, and a
    // single buffer ends at 20 bytes, or 5 registers.
    const struct {
        const char* label;
        const char* source;
        std::vector<Slot> slots;
        uint32_t registers;
    } cases[] = {
        {"no captures",
         "#version 450\n"
         "layout(push_constant) uniform P { vec4 scale; } p;\n"
         "layout(location = 0) in vec4 position;\n"
         "void main() { gl_Position = position * p.scale; }\n",
         {},
         4},
        {"buffers 0 and 2 after the push constants",
         "#version 450\n"
         "layout(push_constant) uniform P { vec4 scale; } p;\n"
         "layout(location = 0) in vec4 position;\n"
         "layout(location = 0, xfb_buffer = 0, xfb_offset = 0, xfb_stride = 16) out vec4 a;\n"
         "layout(location = 1, xfb_buffer = 2, xfb_offset = 4, xfb_stride = 8) out float b;\n"
         "void main() { gl_Position = position * p.scale; a = position; b = 1.0; }\n",
         {{"gl_orvanta_xfb_buffer0", 90, 16, 16},
          {"gl_orvanta_xfb_stride0", 90, 24, -1},
          {"gl_orvanta_xfb_buffer2", 90, 32, 8},
          {"gl_orvanta_xfb_stride2", 90, 40, -1},
          {"gl_orvanta_xfb_vertex_capacity", 91, 48, -1}},
         13},
        {"the position captured through its block, no uniforms",
         "#version 450\n"
         "layout(location = 0) in vec4 position;\n"
         "layout(xfb_buffer = 1, xfb_stride = 32) out gl_PerVertex {\n"
         "    layout(xfb_offset = 16) vec4 gl_Position;\n"
         "};\n"
         "void main() { gl_Position = position; }\n",
         {{"gl_orvanta_xfb_buffer1", 90, 0, 32},
          {"gl_orvanta_xfb_stride1", 90, 8, -1},
          {"gl_orvanta_xfb_vertex_capacity", 91, 16, -1}},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> container;
        ASSERT_TRUE(CompileOne(c.source, strlen(c.source), CMPBE_V2_STAGE_VERTEX, container));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->vertex, nullptr);
        ASSERT_NE(root->vertex->common, nullptr);
        const cmpbe_chunk_CMMN& vs = *root->vertex->common;
        // Picks the slots out by their semantics, 90 for buffers and strides and 91 for the
        // capacity, and keeps the order of the list. Ordinary uniforms are passed over.
        std::vector<const cmpbe_chunk_SYMB*> builtins;
        for (uint32_t i = 0; i < vs.uniforms.count; ++i) {
            if (vs.uniforms.symbols[i].semantics == 90 || vs.uniforms.symbols[i].semantics == 91) {
                builtins.push_back(&vs.uniforms.symbols[i]);
            }
        }
        // Has to hold before the loop, which indexes builtins by the position in the expected
        // slots. For the case without captures it says that no slot is named at all.
        ASSERT_EQ(builtins.size(), c.slots.size());
        for (size_t i = 0; i < c.slots.size(); ++i) {
            SCOPED_TRACE(c.slots[i].name);
            const cmpbe_chunk_SYMB& s = *builtins[i];
            EXPECT_EQ(ListName(s), c.slots[i].name);
            EXPECT_EQ(s.semantics, c.slots[i].semantics);
            ASSERT_EQ(s.type.decoration_count, 1u);
            // A slot has a single decoration, and its value is the byte offset.
            EXPECT_EQ(s.type.decorations[0].value, c.slots[i].offset);
            // A null initial value and an initial value of 0 are different things. Only the buffer
            // slots have one, and it is the buffer's stride: 16 for buffer 0 and 8 for buffer 2.
            if (c.slots[i].initial < 0) {
                EXPECT_EQ(s.initial_value, nullptr);
            } else {
                ASSERT_NE(s.initial_value, nullptr);
                ASSERT_EQ(s.initial_value->word_count, 1u);
                EXPECT_EQ(s.initial_value->words[0], static_cast<uint32_t>(c.slots[i].initial));
            }
        }
        std::vector<uint32_t> variants;
        for (uint32_t e = 0; e < vs.ebin_count; ++e) {
            variants.push_back(vs.ebins[e].variant);
            // No relocation copies into a slot the draw fills.
            EXPECT_EQ(vs.ebins[e].register_count, c.registers);
            for (uint32_t r = 0; r < vs.ebins[e].reloc_count; ++r) {
                // A relocation names its source by its index in the uniform list. If one pointed
                // at a capture slot, the copy would overwrite what the draw puts there.
                const cmpbe_chunk_SYMB& target = vs.uniforms.symbols[vs.ebins[e].relocs[r].symbol_index];
                EXPECT_NE(target.semantics, 90u);
                EXPECT_NE(target.semantics, 91u);
            }
        }
        // The variants are compared in order. The capturing executable comes last, so the binning
        // and rendering ones keep their places whether or not the stage captures.
        const std::vector<uint32_t> expected = c.slots.empty() ? std::vector<uint32_t>{0x80000u, 0x200000u}
                                                               : std::vector<uint32_t>{0x80000u, 0x200000u, 0x10000u};
        EXPECT_EQ(variants, expected);
    }
}

}  // namespace

namespace {

// The names and slot offsets of a list's transform-feedback built-ins.
std::vector<std::pair<std::string, uint32_t>> CaptureSlots(const cmpbe_chunk_SSYM& uniforms)
{
    // Reduces a uniform list to pairs of name and offset that can be compared in one step. A slot
    // without exactly one decoration is left out, and the comparison then fails because the
    // lengths differ.
    std::vector<std::pair<std::string, uint32_t>> slots;
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& s = uniforms.symbols[i];
        if ((s.semantics == 90 || s.semantics == 91) && s.type.decoration_count == 1) {
            slots.emplace_back(ListName(s), s.type.decorations[0].value);
        }
    }
    return slots;
}

// The last stage before the rasteriser captures whichever kind it is: an
// evaluation stage names its slots in its own list and runs as a fourth,
// capturing evaluation executable (the rendering program still reads its
// results); a geometry stage's slots are its binning program's uniforms,
// inside the register figure that program shares, since that program
// writes the emitted vertices out.  Without captures none of it.
TEST(CompilerLibrary, CapturingEvaluationAndGeometryStagesNameTheirSlotsWhereTheyCapture)
{
    // The slots of a stage that captures into buffer 1 and has no uniforms: address, stride and
    // capacity from byte 0. The buffer keeps its number in the name although it is the first in
    // the table.
    const std::vector<std::pair<std::string, uint32_t>> bufferOne = {{"gl_orvanta_xfb_buffer1", 0},
                                                                    {"gl_orvanta_xfb_stride1", 8},
                                                                    {"gl_orvanta_xfb_vertex_capacity", 16}};
    // registers is the end of the last slot in units of 4 bytes: the capacity at 16 gives (16 + 4)
    // / 4 = 5, and at 32, behind 16 bytes of push constants, (32 + 4) / 4 = 9. Each capturing text
    // has one without captures beside it, for which no slots are expected.
    const struct {
        const char* label;
        uint32_t stage;
        const char* source;
        std::vector<std::pair<std::string, uint32_t>> slots;
        uint32_t registers;
    } cases[] = {
        {"evaluation, buffer 1", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 450\n"
         "layout(triangles) in;\n"
         "layout(location = 0, xfb_buffer = 1, xfb_offset = 0, xfb_stride = 16) out vec4 a;\n"
         "void main() { gl_Position = gl_in[0].gl_Position; a = vec4(gl_TessCoord, 1.0); }\n",
         bufferOne, 5},
        {"evaluation without captures", CMPBE_V2_STAGE_TESS_EVAL,
         "#version 450\n"
         "layout(triangles) in;\n"
         "layout(location = 0) out vec4 a;\n"
         "void main() { gl_Position = gl_in[0].gl_Position; a = vec4(gl_TessCoord, 1.0); }\n",
         {}, 0},
        {"geometry, buffer 1 after its push constants", CMPBE_V2_STAGE_GEOMETRY,
         "#version 450\n"
         "layout(points) in;\n"
         "layout(points, max_vertices = 1) out;\n"
         "layout(push_constant) uniform P { vec4 scale; } p;\n"
         "layout(location = 0, xfb_buffer = 1, xfb_offset = 0, xfb_stride = 16) out vec4 a;\n"
         "void main() { gl_Position = gl_in[0].gl_Position; a = p.scale; EmitVertex(); }\n",
         {{"gl_orvanta_xfb_buffer1", 16}, {"gl_orvanta_xfb_stride1", 24}, {"gl_orvanta_xfb_vertex_capacity", 32}},
         9},
        {"geometry without captures", CMPBE_V2_STAGE_GEOMETRY,
         "#version 450\n"
         "layout(points) in;\n"
         "layout(points, max_vertices = 1) out;\n"
         "layout(location = 0) out vec4 a;\n"
         "void main() { gl_Position = gl_in[0].gl_Position; a = vec4(1.0); EmitVertex(); }\n",
         {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> container;
        ASSERT_TRUE(CompileOne(c.source, strlen(c.source), c.stage, container));
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(container, arena);
        ASSERT_NE(root, nullptr);
        if (c.stage == CMPBE_V2_STAGE_TESS_EVAL) {
            ASSERT_NE(root->tess_eval, nullptr);
            const cmpbe_chunk_CMMN& common = root->tess_eval->common;
            // An evaluation stage has one common record, and its slots are among that record's own
            // uniforms.
            EXPECT_EQ(CaptureSlots(common.uniforms), c.slots);
            std::vector<uint32_t> variants;
            for (uint32_t e = 0; e < common.ebin_count; ++e) {
                variants.push_back(common.ebins[e].variant);
                // The figure is the same for all executables of the stage, and 0 where the stage
                // neither captures nor has uniforms.
                EXPECT_EQ(common.ebins[e].register_count, c.registers);
            }
            // The first two variants are there in either case, and capturing adds a further one at
            // the end.
            const std::vector<uint32_t> expected = c.slots.empty()
                                                       ? std::vector<uint32_t>{0x100000u, 0x800000u}
                                                       : std::vector<uint32_t>{0x100000u, 0x800000u, 0x20000u};
            EXPECT_EQ(variants, expected);
            // What follows is about the several programs of a geometry stage and does not apply
            // here.
            continue;
        }
        ASSERT_NE(root->geometry, nullptr);
        // The parts are addressed by a CMPBE_GEOMETRY_PART_ number and read as common records, as
        // in the other geometry tests.
        const auto part = [root](uint32_t i) -> const cmpbe_chunk_CMMN& {
            return *reinterpret_cast<const cmpbe_chunk_CMMN*>(root->geometry->parts[i]);
        };
        const cmpbe_chunk_CMMN& binning = part(CMPBE_GEOMETRY_PART_BINNING);
        EXPECT_EQ(CaptureSlots(binning.uniforms), c.slots);
        // The push constant that the geometry code uses must not turn up here, even though it
        // moves the slots behind it to offset 16.
        EXPECT_EQ(binning.uniforms.count, c.slots.size()) << "the binning program reads nothing else";
        ASSERT_EQ(binning.ebin_count, 1u);
        if (!c.slots.empty()) {
            EXPECT_EQ(binning.ebins[0].register_count, c.registers);
            // The table must reach to the end of the last slot, which is a 4-byte capacity: 9 * 4
            // = 36 bytes against 32 + 4.
            EXPECT_GE(binning.ebins[0].register_count * 4, c.slots.back().second + 4);
        }
        // The rendering and cspc programs do not write captured vertices, so they have no uniforms
        // with or without captures.
        for (const uint32_t other : {CMPBE_GEOMETRY_PART_RENDERING, CMPBE_GEOMETRY_PART_CSPC}) {
            EXPECT_EQ(part(other).uniforms.count, 0u) << other;
        }
    }
}

// Buffer 3 is the last a vertex stage can capture into; a module naming
// buffer 4 is refused rather than given a slot the driver cannot hold.
TEST(CompilerLibrary, ACaptureBeyondTheLastBufferIsRefused)
{
    // Uses the highest buffer number that is accepted. Its compiled module is then changed by one
    // word, so the refusal can be traced to that number.
    const char* const source =
        "#version 450\n"
        "layout(location = 0, xfb_buffer = 3, xfb_offset = 0, xfb_stride = 16) out vec4 a;\n"
        "void main() { gl_Position = vec4(0.0); a = vec4(1.0); }\n";
    std::vector<uint8_t> container;
    ASSERT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_VERTEX, container));
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(container, arena);
    ASSERT_NE(root, nullptr);
    const cmpbe_chunk_CMMN& vs = *root->vertex->common;
    // Looks for the slot by name, which confirms that buffer 3 was really captured and not
    // silently dropped.
    bool named = false;
    for (uint32_t i = 0; i < vs.uniforms.count; ++i) {
        named = named || ListName(vs.uniforms.symbols[i]) == "gl_orvanta_xfb_buffer3";
    }
    EXPECT_TRUE(named);

    // The container's code is the module: name buffer 4 in its decoration.
    std::vector<uint32_t> words(vs.ebins[0].code_size / 4);
    // The code is copied into words, as it must be changed and the tree is not the test's to write
    // to.
    memcpy(words.data(), vs.ebins[0].code, words.size() * 4);
    // The first word of a SPIR-V instruction has the length in its upper half and the opcode in
    // its lower half. A decoration with one operand is four words long with opcode 71, which makes
    // 0x00040047.
    constexpr uint32_t OP_DECORATE_XFB_BUFFER = 4U << 16 | 71U;
    bool patched = false;
    // Starts behind the five header words and goes from instruction to instruction by their
    // lengths. The bound keeps the look at words at + 2 and at + 3 inside the module.
    for (size_t at = 5; at + 3 < words.size(); at += words[at] >> 16) {
        // The words of such an instruction are its head, the decorated id, the decoration and the
        // operand. 36 is SPIR-V's number for XfbBuffer, so this finds the place where buffer 3 is
        // named.
        if (words[at] == OP_DECORATE_XFB_BUFFER && words[at + 2] == 36 && words[at + 3] == 3) {
            words[at + 3] = 4;
            patched = true;
        }
        // A length of 0 would leave the position where it is and the loop would not end.
        if ((words[at] >> 16) == 0) {
            break;
        }
    }
    // Without this, a module in which nothing was changed could fail for another reason and the
    // test would still look right.
    ASSERT_TRUE(patched);
    std::vector<uint8_t> refused;
    EXPECT_FALSE(CompileOne(words.data(), words.size() * 4, CMPBE_V2_STAGE_VERTEX, refused));
}

}  // namespace

// A geometry stage's record carries its modes and, around the geometry
// program, the binning and rendering programs that read each output at its
// location through one location record naming the location as the VIB
// slot, and the cspc program ahead of it; all run the geometry code.
TEST(CompilerLibrary, GeometryStagesCarryTheirModesAndTheProgramsAroundThem)
{
    // Each mode in the text has its own number, so the record's fields cannot be mistaken for one
    // another where it matters: 7 vertices, 2 invocations and an output at location 2.
    const char* const source =
        "#version 450\n"
        "layout(lines_adjacency, invocations = 2) in;\n"
        "layout(line_strip, max_vertices = 7) out;\n"
        "layout(location = 2) out vec2 tint;\n"
        "void main() { gl_Position = gl_in[0].gl_Position; tint = vec2(1.0); EmitVertex(); }\n";
    std::vector<uint8_t> container;
    ASSERT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_GEOMETRY, container));
    Arena arena;
    cmpbe_chunk_DBS2* root = ReadTree(container, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->geometry, nullptr);
    const cmpbe_chunk_GEOM& record = *root->geometry;
    // The record holds the primitives as codes: 3 for lines_adjacency as input and 2 for
    // line_strip as output. The other two numbers are taken from the text as they stand.
    EXPECT_EQ(record.input_primitive, 3u);
    EXPECT_EQ(record.output_primitive, 2u);
    EXPECT_EQ(record.max_output_vertices, 7u);
    EXPECT_EQ(record.invocations, 2u);
    // Nothing static is recorded for this stage, so the pointer is null.
    EXPECT_EQ(record.static_output, nullptr);
    const auto part = [&record](uint32_t i) -> const cmpbe_chunk_CMMN& {
        return *reinterpret_cast<const cmpbe_chunk_CMMN*>(record.parts[i]);
    };
    const cmpbe_chunk_CMMN& program = part(CMPBE_GEOMETRY_PART_PROGRAM);
    // Asserted before the loop, where the code of this one executable is what the other programs
    // are compared with.
    ASSERT_EQ(program.ebin_count, 1u);
    for (const uint32_t i : {CMPBE_GEOMETRY_PART_BINNING, CMPBE_GEOMETRY_PART_RENDERING, CMPBE_GEOMETRY_PART_CSPC}) {
        SCOPED_TRACE(i);
        const cmpbe_chunk_CMMN& common = part(i);
        ASSERT_EQ(common.ebin_count, 1u);
        // Compares addresses: the programs share one copy of the geometry code and do not each
        // store their own.
        EXPECT_EQ(common.ebins[0].code, program.ebins[0].code);
        EXPECT_EQ(common.ebins[0].code_size, program.ebins[0].code_size);
        EXPECT_EQ(common.ebins[0].reloc_count, 0u);
        // The cspc program runs ahead of the geometry program and reads none of its outputs, so
        // the checks on inputs below do not apply to it.
        if (i == CMPBE_GEOMETRY_PART_CSPC) {
            EXPECT_EQ(common.inputs.count, 0u);
            continue;
        }
        // What the geometry program writes is what these programs read and pass on, so all three
        // counts agree.
        ASSERT_EQ(common.inputs.count, program.outputs.count);
        EXPECT_EQ(common.outputs.count, program.outputs.count);
        bool tint = false;
        for (uint32_t s = 0; s < common.inputs.count; ++s) {
            const cmpbe_chunk_SYMB& input = common.inputs.symbols[s];
            // Has to be exactly one, as the lines below read record 0.
            ASSERT_EQ(input.location_record_count, 1u);
            EXPECT_EQ(input.location_records[0].offset, 0u);
            // The slot repeats the location. This also covers the position, which is one of the
            // inputs.
            EXPECT_EQ(input.location_records[0].slot, input.io_location);
            if (input.io_location == 2) {
                tint = true;
                // A vec2 of two 4-byte floats, so sizes in location records are in bytes.
                EXPECT_EQ(input.location_records[0].size, 8u);
            }
        }
        // Makes sure that the size check above was reached; a missing location 2 would otherwise
        // pass unnoticed.
        EXPECT_TRUE(tint);
    }
}

namespace {

// For names that come as a pointer and a length outside a symbol; ListName does the same for
// symbols.
std::string Text(const char* text, uint32_t length)
{
    return text != nullptr ? std::string(text, length) : std::string();
}

}  // namespace

// The tessellation layouts of a SPIR-V stage reach its mode record in the
// record's codes (1 isolines, 2 triangles, 3 quads; spacing 1 equal, 2
// fractional even, 3 fractional odd; order 1 counter-clockwise, 2
// clockwise; 0 where the stage declares none), and the evaluation stage
// runs as the program whose results its rendering program reads.
TEST(CompilerLibrary, TessellationStagesCarryTheirLayoutsInTheRecordsCodes)
{
    // expected is filled in the order primitive mode, spacing, vertex order, point mode. The quads
    // case gives {3, 2, 2, 1}: quads, fractional even, clockwise and points. The three cases
    // between them go through all three primitive modes and all three spacings.
    const struct {
        const char* label;
        const char* layout;
        cmpbe_chunk_MTSE expected;
    } cases[] = {
        {"triangles", "layout(triangles, equal_spacing, ccw) in;\n", {2, 1, 1, 0, {}}},
        {"quads as points", "layout(quads, fractional_even_spacing, cw, point_mode) in;\n", {3, 2, 2, 1, {}}},
        // The front end writes its default order into the module.
        {"isolines", "layout(isolines, fractional_odd_spacing) in;\n", {1, 3, 1, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The layout line is the only thing that changes between the cases, so a difference in the
        // record can come from nothing else.
        const std::string source = std::string("#version 450\n") + c.layout +
                                   "void main() { gl_Position = vec4(gl_TessCoord, 1.0); }\n";
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(CompileOne(source.data(), source.size(), CMPBE_V2_STAGE_TESS_EVAL, bytes));
        Arena arena;
        const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->tess_eval, nullptr);
        const cmpbe_chunk_MTSE& m = root->tess_eval->modes;
        // The fields are compared one at a time, so a failure names the one that is wrong and
        // unused space in the record does not count.
        EXPECT_EQ(m.primitive_mode, c.expected.primitive_mode);
        EXPECT_EQ(m.spacing, c.expected.spacing);
        EXPECT_EQ(m.vertex_order, c.expected.vertex_order);
        EXPECT_EQ(m.point_mode, c.expected.point_mode);
        const cmpbe_chunk_CMMN& common = root->tess_eval->common;
        ASSERT_EQ(common.ebin_count, 2u);
        // Neither of the two is a capturing variant, since these texts capture nothing.
        EXPECT_EQ(common.ebins[0].variant, 0x100000u);
        EXPECT_EQ(common.ebins[1].variant, 0x800000u);
    }

    // A control stage that declares nothing but its number of output vertices, for the case in
    // which the modes are left open.
    const char* const control = "#version 450\n"
                                "layout(vertices = 5) out;\n"
                                "void main() { gl_TessLevelOuter[0] = 1.0; }\n";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CompileOne(control, strlen(control), CMPBE_V2_STAGE_TESS_CONTROL, bytes));
    Arena arena;
    const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->tess_control, nullptr);
    // The number of output vertices from the layout, 5, is in this word.
    EXPECT_EQ(root->tess_control->program_word, 5u);
    ASSERT_NE(root->tess_control->modes, nullptr);
    // The mode record is there all the same, and 0 says that this stage leaves the primitive to
    // the other one.
    EXPECT_EQ(root->tess_control->modes->primitive_mode, 0u);
    // The stage copies no input to an output, and this is expressed by a null pointer and not by
    // an empty list.
    EXPECT_EQ(root->tess_control->common.ebins[0].pass_through, nullptr);
}

// A control stage's outputs that the code only sets to the same input, at
// the invocation's own control point, are listed as pass-through with both
// names and locations; any other write makes an output computed.
TEST(CompilerLibrary, ControlStageListsTheOutputsItOnlyCopies)
{
    // One output for each way of writing it. "copied" and "twice" receive nothing but the same
    // input at the invocation's own index, the latter two times over. "scaled" changes the value,
    // "neighbour" reads control point 0 for every invocation, "mixed" has one component written
    // again, and "perPatch" belongs to the patch. These four must not be listed.
    const char* const source =
        "#version 450\n"
        "layout(vertices = 3) out;\n"
        "layout(location = 0) in vec4 a[];\n"
        "layout(location = 1) in vec4 b[];\n"
        "layout(location = 2) in vec4 c[];\n"
        "layout(location = 4) out vec4 copied[];\n"
        "layout(location = 5) out vec4 scaled[];\n"
        "layout(location = 6) out vec4 neighbour[];\n"
        "layout(location = 7) out vec4 twice[];\n"
        "layout(location = 8) out vec4 mixed[];\n"
        "layout(location = 9) patch out vec4 perPatch;\n"
        "void main() {\n"
        "    copied[gl_InvocationID] = b[gl_InvocationID];\n"
        "    scaled[gl_InvocationID] = a[gl_InvocationID] * 2.0;\n"
        "    neighbour[gl_InvocationID] = a[0];\n"
        "    twice[gl_InvocationID] = c[gl_InvocationID];\n"
        "    twice[gl_InvocationID] = c[gl_InvocationID];\n"
        "    mixed[gl_InvocationID] = a[gl_InvocationID];\n"
        "    mixed[gl_InvocationID].x = 1.0;\n"
        "    perPatch = a[0];\n"
        "    gl_TessLevelOuter[0] = 1.0;\n"
        "}\n";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CompileOne(source, strlen(source), CMPBE_V2_STAGE_TESS_CONTROL, bytes));
    Arena arena;
    const cmpbe_chunk_DBS2* root = ReadTree(bytes, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->tess_control, nullptr);
    const cmpbe_chunk_PTHL* list = root->tess_control->common.ebins[0].pass_through;
    ASSERT_NE(list, nullptr);
    // Two of the six outputs are plain copies.
    ASSERT_EQ(list->count, 2u);
    // The locations of input and output differ in both rows, 1 to 4 and 2 to 7, so a record that
    // gave one location for both would fail.
    const struct {
        const char* output;
        uint32_t outputLocation;
        const char* input;
        uint32_t inputLocation;
    } expected[] = {{"copied", 4, "b", 1}, {"twice", 7, "c", 2}};
    // Gathers the names of all records, because a name that is not in expected would pass through
    // the inner loop without any check.
    std::set<std::string> seen;
    for (uint32_t i = 0; i < list->count; ++i) {
        const cmpbe_chunk_PTHR& r = list->records[i];
        const std::string output = Text(r.output_name, r.output_name_length);
        seen.insert(output);
        for (const auto& e : expected) {
            if (output == e.output) {
                SCOPED_TRACE(output);
                EXPECT_EQ(r.output_location, e.outputLocation);
                EXPECT_EQ(Text(r.input_name, r.input_name_length), e.input);
                EXPECT_EQ(r.input_location, e.inputLocation);
            }
        }
    }
    // Closes that gap: the set must hold both expected names and no other.
    EXPECT_EQ(seen, (std::set<std::string>{"copied", "twice"}));
}

// The GLES driver reads the channels a fragment stage writes to each
// render target from the fragment record's render-target record: one entry
// per colour output, a single target with the output's components, or an
// array as a run of targets with the element's components.  Built-in
// colour outputs take four components at their targets.  The executable's
// header word names the written targets in its low byte.
TEST(CompilerLibrary, GlesFragmentStagesNameTheirRenderTargetsAndComponents)
{
    struct Case {
        const char* what;
        const char* source;
        // The fields are the first target, its components, the length of an array and the
        // components of one element. The last two are 0 for an output that is no array.
        std::vector<cmpbe_chunk_GRTE> entries;
        uint32_t mask;  // the header word's low byte
    };
    // The mask has one bit for each written target. Targets 0 and 2 give 0x5. The located outputs
    // write 0 and 1, and the array of three from location 3 writes 3, 4 and 5, so the mask is 0x3B
    // with bit 2 clear. The second text writes target 2 before target 0, and the entries are still
    // expected in ascending order.
    const Case cases[] = {
        {"gl_FragColor", "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n", {{0, 4, 0, 0}}, 0x1},
        {"gl_FragData[0] and [2]",
         "precision mediump float;\n"
         "void main() { gl_FragData[2] = vec4(0.5); gl_FragData[0] = vec4(1.0); }\n",
         {{0, 4, 0, 0}, {2, 4, 0, 0}},
         0x5},
        {"located outputs",
         "#version 300 es\n"
         "precision mediump float;\n"
         "layout(location = 0) out vec4 colour;\n"
         "layout(location = 1) out vec2 pair;\n"
         "layout(location = 3) out float runs[3];\n"
         "void main() { colour = vec4(1.0); pair = vec2(0.5); runs[0] = 0.0; runs[1] = 1.0; runs[2] = 2.0; }\n",
         {{0, 4, 0, 0}, {1, 2, 0, 0}, {3, 1, 3, 1}},
         0x3B},
        // GLSL ES gives a lone output without a location location 0.
        {"a lone output without a location",
         "#version 300 es\nprecision mediump float;\nout vec3 colour;\nvoid main() { colour = vec3(1.0); }\n",
         {{0, 3, 0, 0}},
         0x1},
        {"no colour written", "precision mediump float;\nvoid main() { }\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, CMPBE_V2_STAGE_FRAGMENT);
        ASSERT_TRUE(out.answered);
        ASSERT_EQ(out.rc, 0) << out.message;
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(out.container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        ASSERT_EQ(root->fragment->common.ebin_count, 1u);
        // Only the low byte is about targets, so the rest of the header is masked off.
        EXPECT_EQ(root->fragment->common.ebins[0].header & 0xFFu, c.mask);
        const cmpbe_chunk_GRTR* record = root->fragment->render_targets;
        // A stage that writes no colour has no record at all, and there is nothing further to
        // compare.
        if (c.entries.empty()) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr);
        // An array is a single entry, so the count is the number of outputs and not the number of
        // targets.
        ASSERT_EQ(record->count, c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            SCOPED_TRACE(i);
            const cmpbe_chunk_GRTE& got = record->entries[i];
            const cmpbe_chunk_GRTE& want = c.entries[i];
            EXPECT_EQ(got.target, want.target);
            EXPECT_EQ(got.components, want.components);
            EXPECT_EQ(got.sub_count, want.sub_count);
            EXPECT_EQ(got.sub_components, want.sub_components);
        }
    }
}

// A GLSL ES 1.00 fragment stage writes its colour through gl_FragColor or
// gl_FragData: the drivers learn that the stage has a fragment program at
// all from the render targets it writes, so each of those built-ins must
// give its target (gl_FragColor 0, gl_FragData[n] n), while neither becomes
// a listed output the link would offer as a program resource.
TEST(CompilerLibrary, GlesBuiltinColourOutputsWriteTheirRenderTargets)
{
    struct Case {
        const char* what;
        const char* source;
        // The targets in ascending order, whatever order the code writes them in.
        std::vector<uint32_t> targets;
    };
    // The second case writes target 1 alone, so its one entry must name 1 and not the position 0
    // that it has in the list.
    const Case cases[] = {
        {"gl_FragColor", "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n", {0}},
        {"gl_FragData[1]",
         "precision mediump float;\n"
         "void main() { gl_FragData[1] = vec4(1.0); }\n",
         {1}},
        {"gl_FragData[0] and [2]",
         "precision mediump float;\n"
         "void main() { gl_FragData[2] = vec4(0.5); gl_FragData[0] = vec4(1.0); }\n",
         {0, 2}},
        {"no colour written", "precision mediump float;\nvoid main() { }\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GlesCompile out = CompileGles(c.source, strlen(c.source) + 1, CMPBE_V2_STAGE_FRAGMENT);
        ASSERT_TRUE(out.answered);
        ASSERT_EQ(out.rc, 0) << out.message;
        Arena arena;
        cmpbe_chunk_DBS2* root = ReadTree(out.container, arena);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->fragment, nullptr);
        const cmpbe_chunk_CFRA& fs = *root->fragment;
        // The built-ins must stay out of the output symbols even though the stage writes them, and
        // this holds for the case without colour too.
        EXPECT_EQ(fs.common.outputs.count, 0u);
        ASSERT_EQ(fs.common.ebin_count, 1u);
        // The written targets are recorded in two places, in the executable and in the fragment
        // record, and the checks below keep the two in agreement.
        const cmpbe_chunk_FRTO* written = fs.common.ebins[0].render_targets;
        if (c.targets.empty()) {
            // Without a colour the executable has a null pointer and the fragment record a count
            // of 0.
            EXPECT_EQ(written, nullptr);
            EXPECT_EQ(fs.output_var_count, 0u);
            continue;
        }
        ASSERT_NE(written, nullptr);
        ASSERT_EQ(written->count, c.targets.size());
        ASSERT_EQ(fs.output_var_count, c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            // Entry i of both lists stands for the same target, so one index serves for both.
            EXPECT_EQ(written->entries[i].location, c.targets[i]) << i;
            EXPECT_EQ(fs.output_vars[i].location, c.targets[i]) << i;
            // The built-in colours are vec4, so there are four components, and an element of
            // gl_FragData counts as a single target with array length 0.
            EXPECT_EQ(fs.output_vars[i].component_count, 4u) << i;
            EXPECT_EQ(fs.output_vars[i].array_length, 0u) << i;
        }
    }
}

namespace {

// A GLES compile of one stage (a single compile, or the stage of a link),
// read back; null when either fails.
cmpbe_chunk_DBS2* GlesStage(const char* source, uint32_t stage, Arena& arena, bool link = false)
{
    // The single path goes through CompileGles; the link path calls the library for several
    // shaders with one stage. In both the NUL is counted in the size, and in both null means that
    // the stage did not compile.
    const uint64_t size = strlen(source) + 1;
    if (!link) {
        const GlesCompile out = CompileGles(source, size, stage);
        // The container is a temporary of this block, so whatever the tree needs has to be held by
        // the arena when ReadTree returns.
        return out.answered && out.rc == 0 ? ReadTree(out.container, arena) : nullptr;
    }
    cmpbe_v2_shader_info info = {};
    cmpbe_v2_compilation_result* result = nullptr;
    const void* text = source;
    cmpbe_v2_compile_context context = {};
    // Announces that the stage numbers come before the infos in the call below, which is the order
    // of a GLES link.
    context.stages_first = 1;
    const int rc = cmpbe_v2_compile_multiple_shaders(&context, 1, &text, &size, &stage, &info,
                                                     CMPBE_V2_FLAGS_ORDINARY, 0, nullptr, &result);
    // Leaves before the free, since there is nothing to free.
    if (result == nullptr) {
        return nullptr;
    }
    std::vector<uint8_t> container;
    // The code is read only after success; a refused stage has a record whose code is null.
    if (rc == 0) {
        const auto* code = static_cast<const uint8_t*>(result->records[0].code);
        container.assign(code, code + result->records[0].code_size);
    }
    // Reached on success and on refusal alike, after the container has been copied.
    cmpbe_v2_free_compilation_result(result);
    return rc == 0 ? ReadTree(container, arena) : nullptr;
}

}  // namespace

// Matrix varyings are symbols of their matrix type, one location per
// column: the vertex stage exports every column, the fragment stage's
// varying record has one entry per column, and a matrix's columns are
// locations the next varying does not take.
TEST(CompilerLibrary, GlesMatrixVaryingsTakeOneLocationPerColumn)
{
    Arena arena;
    // A mat3 at location 0 takes locations 0, 1 and 2, one for each column, so 3 is the first free
    // one and is where the text puts uv. The mat4 is an input here and plays no part in the output
    // locations.
    const cmpbe_chunk_DBS2* vertex = GlesStage("#version 310 es\n"
                                               "in mat4 transform;\n"
                                               "layout(location = 0) out mat3 basis;\n"
                                               "layout(location = 3) out vec2 uv[2];\n"
                                               "void main() { basis = mat3(transform); uv[0] = vec2(1.0);\n"
                                               "  uv[1] = vec2(0.0); gl_Position = transform[0]; }\n",
                                               CMPBE_V2_STAGE_VERTEX, arena);
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(vertex->vertex, nullptr);
    const cmpbe_chunk_CMMN& common = *vertex->vertex->common;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < common.outputs.count; ++i) {
        names.push_back(ListName(common.outputs.symbols[i]));
    }
    // User outputs come in the order of their declaration and the built-in position after them.
    // The indices used below rely on this.
    ASSERT_EQ(names, (std::vector<std::string>{"basis", "uv", "gl_Position"}));
    const cmpbe_chunk_SYMB& basis = common.outputs.symbols[0];
    ASSERT_NE(basis.type.matrix, nullptr);
    // The matrix is described by its number of columns and the type of one column, so a mat3 is
    // three columns of three components.
    EXPECT_EQ(basis.type.matrix->column_count, 3u);
    ASSERT_NE(basis.type.matrix->column, nullptr);
    EXPECT_EQ(basis.type.matrix->column->component_count, 3u);
    EXPECT_EQ(basis.location, 0u);
    EXPECT_EQ(common.outputs.symbols[1].location, 3u);
    ASSERT_GE(common.ebin_count, 1u);
    const cmpbe_chunk_ESYM& exports = common.ebins[0].exports;
    // Two exports for three outputs: the position is a symbol but is not among the exports of this
    // executable.
    ASSERT_EQ(exports.count, 2u);
    // In 32-bit words: three columns of three, two elements of two.
    EXPECT_EQ(exports.entries[0].symbol_index, 0u);
    EXPECT_EQ(exports.entries[0].size, 9u);
    EXPECT_EQ(exports.entries[1].symbol_index, 1u);
    EXPECT_EQ(exports.entries[1].size, 4u);

    // Neither input is given a location, so the compiler has to assign them. It must come to the
    // same numbers as the vertex text, with uv at 3, behind the matrix.
    const cmpbe_chunk_DBS2* fragment = GlesStage("#version 300 es\nprecision mediump float;\n"
                                                 "in mat3 basis;\nin vec2 uv[2];\nout vec4 color;\n"
                                                 "void main() { color = vec4(basis * vec3(uv[1], 1.0), 1.0); }\n",
                                                 CMPBE_V2_STAGE_FRAGMENT, arena);
    ASSERT_NE(fragment, nullptr);
    ASSERT_NE(fragment->fragment, nullptr);
    const cmpbe_chunk_SSYM& inputs = fragment->fragment->common.inputs;
    ASSERT_EQ(inputs.count, 2u);
    EXPECT_EQ(inputs.symbols[0].location, 0u);
    EXPECT_EQ(inputs.symbols[1].location, 3u);
    const auto* varyings = static_cast<const cmpbe_chunk_GLES_VARY*>(fragment->fragment->common.ebins[0].varyings);
    ASSERT_NE(varyings, nullptr);
    // Three columns of the matrix and two elements of the array make five entries.
    ASSERT_EQ(varyings->count, 5u);
    // The first number is the input's index and the second counts the columns or elements within
    // it, starting again at 0 with the next input.
    const uint32_t expected[5][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};  // {input, leaf}
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(varyings->entries[i].input_index, expected[i][0]);
        EXPECT_EQ(varyings->entries[i].leaf_index, expected[i][1]);
        // The keys run on through both inputs, so they give each entry a place of its own.
        EXPECT_EQ(varyings->entries[i].order_key, i);
    }
}

// A matrix takes one 16-byte slot per column of the default uniform block:
// the block's size and the place of the folding results behind the last
// uniform count every column of a matrix that comes last.
TEST(CompilerLibrary, GlesDefaultBlockCountsEveryColumnOfItsMatrices)
{
    Arena arena;
    // The matrix is declared last, so its end is the end of the block. The product a * 2.0 depends
    // on nothing but a uniform and is what the compiler can work out ahead. The stage is compiled
    // as part of a link, which the last argument asks for.
    const cmpbe_chunk_DBS2* root = GlesStage("#version 300 es\nprecision highp float;\n"
                                             "uniform vec4 a;\nuniform mat3 m;\nin vec3 v;\nout vec4 color;\n"
                                             "void main() { color = (a * 2.0) * vec4(m * v, 1.0); }\n",
                                             CMPBE_V2_STAGE_FRAGMENT, arena, true);
    ASSERT_NE(root, nullptr);
    const cmpbe_chunk_CMMN& common = root->fragment->common;
    std::vector<std::pair<std::string, uint32_t>> uniforms;
    for (uint32_t i = 0; i < common.uniforms.count; ++i) {
        uniforms.emplace_back(ListName(common.uniforms.symbols[i]), common.uniforms.symbols[i].location);
    }
    // The vec4 takes bytes 0 to 15, so the matrix starts at 16.
    ASSERT_EQ(uniforms, (std::vector<std::pair<std::string, uint32_t>>{{"a", 0}, {"m", 16}}));
    ASSERT_EQ(common.buffer_size_count, 1u);
    // 16 bytes for a and three columns of 16 for m give 16 + 48 = 64. A matrix counted as a single
    // slot would give 32.
    EXPECT_EQ(common.buffer_sizes[0], 64u);
    const cmpbe_chunk_EBIN& ebin = common.ebins[0];
    ASSERT_EQ(ebin.folding_count, 1u);
    // The results are stored right behind the block. With a base that was too low they would
    // overwrite the last columns of the matrix.
    EXPECT_EQ(static_cast<const cpom_fcp_program*>(ebin.folding)->output_base, 64u);
}

// A block of the shared layout (the GLSL ES default) or of std140 is active
// whether the code reads it or not; an unread std430 block is not.
TEST(CompilerLibrary, GlesUnreadSharedAndStd140BlocksAreActive)
{
    Arena arena;
    // The body is empty, so every block here is unread and its layout alone decides whether it is
    // active. Params states std140, Defaults states nothing and so is shared, and Tight is the
    // std430 block.
    const cmpbe_chunk_DBS2* root = GlesStage("#version 310 es\n"
                                             "layout(local_size_x = 1) in;\n"
                                             "layout(std140) uniform Params { vec4 scale; } params;\n"
                                             "uniform Defaults { vec4 bias; };\n"
                                             "layout(std140, binding = 1) buffer Data { vec4 values[4]; } data;\n"
                                             "layout(std430, binding = 2) buffer Tight { vec4 rows[]; } tight;\n"
                                             "void main() {}\n",
                                             CMPBE_V2_STAGE_COMPUTE, arena);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->compute, nullptr);
    const cmpbe_chunk_CMMN& common = root->compute->common;
    // Returns the names in a list and checks on the way that each symbol has the active flag, so a
    // block that was listed but not marked would fail too.
    auto active = [](const cmpbe_chunk_SSYM& list) {
        std::vector<std::string> names;
        for (uint32_t i = 0; i < list.count; ++i) {
            // The GL driver takes flag bit 2 as the mark of an active symbol.
            EXPECT_NE(list.symbols[i].flags & 0x04u, 0u) << ListName(list.symbols[i]);
            names.push_back(ListName(list.symbols[i]));
        }
        // Sorted because the order of the blocks is not part of the rule.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Blocks appear under their block name, Params, and not under the instance name params.
    EXPECT_EQ(active(common.uniforms), (std::vector<std::string>{"Defaults", "Params"}));
    // Data stays because of its std140 layout and Tight is gone, although both are storage buffers
    // that nobody reads.
    EXPECT_EQ(active(common.storage_buffers), (std::vector<std::string>{"Data"}));
}

// What the front end lets through and the compiler refuses: `shared`
// variables past a work group's 32768 bytes, counted with the padding of
// their alignment, and constant indices past the sample masks' one
// element. An index the code computes is the code's own business.
TEST(CompilerLibrary, GlesSharedBytesAndSampleMaskIndicesAreChecked)
{
    auto compute = [](const char* declarations) {
        return std::string("#version 310 es\nlayout(local_size_x = 1) in;\n") + declarations +
               "layout(std430, binding = 0) buffer Out { highp float result; };\n"
               "void main() {\n    result = b[2047].x;\n}\n";
    };
    // 2048 elements of 16 bytes are exactly 32768 bytes and still fit. A float in front takes 4
    // bytes, but b has to start at a multiple of 16, so the total is 16 + 32768 = 32784. Of the
    // two sample mask cases, the computed index is accepted and the constant 1 is refused, because
    // the mask has one element.
    const struct {
        const char* what;
        std::string source;
        uint32_t stage;
        const char* message;  // none when the stage compiles
    } cases[] = {
        {"32768 bytes", compute("shared vec4 b[2048];\n"), CMPBE_V2_STAGE_COMPUTE, nullptr},
        {"a float padded to 16 bytes before 32768", compute("shared float a;\nshared vec4 b[2048];\n"),
         CMPBE_V2_STAGE_COMPUTE,
         "ERROR: 0:7: 'b' : shared variables take 32784 bytes, more than the 32768 of a work group\n"},
        {"a computed sample mask index",
         "#version 320 es\nprecision mediump float;\nout vec4 color;\n"
         "void main() {\n    highp int v = gl_SampleMaskIn[int(gl_FragCoord.x)];\n    color = vec4(float(v));\n}\n",
         CMPBE_V2_STAGE_FRAGMENT, nullptr},
        {"a constant sample mask index past the mask",
         "#version 320 es\nprecision mediump float;\nout vec4 color;\n"
         "void main() {\n    gl_SampleMask[1] = 1;\n    color = vec4(1.0);\n}\n",
         CMPBE_V2_STAGE_FRAGMENT, "ERROR: 0:5: '[' :  index out of range '1'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GlesCompile out = CompileGles(c.source.c_str(), c.source.size() + 1, c.stage);
        ASSERT_TRUE(out.answered);
        if (c.message == nullptr) {
            EXPECT_EQ(out.rc, 0) << out.message;
        } else {
            EXPECT_NE(out.rc, 0);
            EXPECT_FALSE(out.has_code);
            ASSERT_TRUE(out.has_message);
            // The message is compared in full and not searched, so the byte counts, the position
            // and the final newline are all fixed.
            EXPECT_EQ(out.message, c.message);
        }
    }
}

// The predefined macros answer `defined` as they expand: __VERSION__,
// __LINE__, __FILE__ and GL_ES are defined in every version.
TEST(CompilerLibrary, PredefinedMacrosAreDefined)
{
    // Each text turns a missing or wrong macro into an #error, so a successful compile is the
    // proof. The version is checked by its value, 300 and 100; the second text has no version line
    // and so must come out as 100. The last text uses defined both with and without parentheses.
    const FragmentCase cases[] = {
        {"__VERSION__ in 3.00",
         "#version 300 es\n#if !defined(__VERSION__) || __VERSION__ != 300\n#error no version\n#endif\n"
         "precision mediump float;\nout vec4 color;\nvoid main()\n{\n    color = vec4(1.0);\n}\n",
         nullptr},
        {"__VERSION__ in 1.00",
         "#ifndef __VERSION__\n#error no version\n#endif\n#if __VERSION__ != 100\n#error wrong version\n#endif\n"
         "precision mediump float;\nvoid main()\n{\n    gl_FragColor = vec4(1.0);\n}\n",
         nullptr},
        {"__LINE__, __FILE__ and GL_ES",
         "#version 310 es\n#if !defined(__LINE__) || !defined(__FILE__) || !defined GL_ES\n#error missing\n#endif\n"
         "precision mediump float;\nout vec4 color;\nvoid main()\n{\n    color = vec4(1.0);\n}\n",
         nullptr},
    };
    ExpectFragmentCases(cases);
}

// GLSL ES 1.00 makes a sequence of constants a constant expression, so it
// may initialise a constant or a global and size an array; GLSL ES 3.00
// does not.  A sequence is still an expression of its operands: a
// non-constant one fails where a constant is needed, a fault in one is
// reported, and the lines after a sequence keep their numbers.
TEST(CompilerLibrary, Glsl100SequencesOfConstantsAreConstant)
{
    const FragmentCase vertex[] = {
        {"constant from a sequence", "const float f = (1.0, 2.0);\nvoid main() { gl_Position = vec4(f); }\n",
         nullptr},
        {"constant from a sum with a sequence",
         "#version 100\nconst float f = 3.0 + (1.0, 2.0);\nvoid main() { gl_Position = vec4(f); }\n", nullptr},
        {"constant from a built-in of a sequence",
         "const float f = cos((1.0, 2.0));\nvoid main() { gl_Position = vec4(f); }\n", nullptr},
        {"three operands, nested",
         "const vec2 v = (1.0, (2, 3), vec2(4.0));\nvoid main() { gl_Position = vec4(v, 0.0, 1.0); }\n", nullptr},
        {"array sized by a sequence", "uniform float uf[(1, 2)];\nvoid main() { gl_Position = vec4(uf[1]); }\n",
         nullptr},
        {"global from a sequence of constants",
         "const float cf = 2.0;\nfloat gf = (cf, 3.0);\nvoid main() { gl_Position = vec4(gf); }\n", nullptr},
        {"sequence with side effects in a function",
         "attribute float a;\nvoid main() { float x = a; float y = (x += 1.0, x * 2.0); gl_Position = vec4(y); }\n",
         nullptr},
        {"sequence after a void call",
         "float g;\nvoid f() { g = 1.0; }\nvoid main() { float x = (f(), g); gl_Position = vec4(x); }\n", nullptr},
        {"sequence over several lines and comments",
         "const float f = (1.0 // one\n, /* two\n */ 2.0);\nvoid main() { gl_Position = vec4(undefined_name); }\n",
         "0:4: 'undefined_name'"},
        {"comments and a directive keep the lines after them",
         "/* licence\n   text */\n#version 100\n#define FIRST(a, b) (a)\n// (1.0,\n"
         "const float f = (1.0, /* ( */ FIRST(2.0, 3.0));\n/* a comment\n over lines */ void main() "
         "{ gl_Position = vec4(f, f, f, undefined_name); }\n",
         "0:8: 'undefined_name'"},
        {"constant from a uniform in a sequence",
         "uniform float uf;\nconst float f = (uf, 2.0);\nvoid main() { gl_Position = vec4(f); }\n", "0:2:"},
        {"global from a uniform", "uniform float uf;\nfloat gf = uf;\nvoid main() { gl_Position = vec4(gf); }\n",
         "0:2:"},
        {"global from a global",
         "float gf1 = 1.0;\nfloat gf2 = gf1;\nvoid main() { gl_Position = vec4(gf2); }\n", "0:2:"},
        {"array sized by a bare sequence", "uniform float uf[1, 2];\nvoid main() { gl_Position = vec4(uf[0]); }\n",
         "0:1:"},
        {"a fault in a dropped operand",
         "const float f = (undefined_name, 2.0);\nvoid main() { gl_Position = vec4(f); }\n", "undefined_name"},
        {"GLSL ES 3.00 sequence",
         "#version 300 es\nconst float f = (1.0, 2.0);\nvoid main() { gl_Position = vec4(f); }\n", "0:2:"},
    };
    // The stage has to be named because the helper takes the fragment stage when none is given.
    ExpectFragmentCases(vertex, CMPBE_V2_STAGE_VERTEX);
    const FragmentCase fragment[] = {
        {"constant from a sequence in a built-in",
         "precision mediump float;\nconst float f = cos((1.0, 2.0));\nvoid main() { gl_FragData[0] = vec4(f); }\n",
         nullptr},
        {"global from a sequence", "precision mediump float;\nconst float cf = 2.0;\nfloat gf = (cf, 3.0);\n"
         "void main() { gl_FragData[0] = vec4(gf); }\n", nullptr},
        {"global from a varying", "precision mediump float;\nvarying float v;\nfloat gf = v;\n"
         "void main() { gl_FragData[0] = vec4(gf); }\n", "0:3:"},
    };
    ExpectFragmentCases(fragment);
}

// GLSL ES 1.00's grammar lets an array's size follow its type; the size
// belongs to every declarator of that declaration and to nothing after it,
// and arrays pass to out and inout parameters declared either way.
TEST(CompilerLibrary, Glsl100ArraySizesMayFollowTheType)
{
    // Covers locals, parameters and globals with the size after the type. In the row with two
    // declarators both a and b must be arrays. In the row after the parameter b is declared in a
    // statement of its own, so it is a plain float and b[1] has to be refused. The last row checks
    // that moving a size does not change the line numbers.
    const FragmentCase vertex[] = {
        {"a local sized after its type, passed to inout",
         "#version 100\nvoid f(inout float x[2])\n{\n}\nvoid main()\n{\n  float[2] x;\n  f(x);\n"
         "  gl_Position = vec4(0.0);\n}\n",
         nullptr},
        {"passed to out", "void f(out float x[2]) { x[0] = 1.0; }\nvoid main() { float[2] x; f(x); "
         "gl_Position = vec4(x[0]); }\n", nullptr},
        {"two declarators", "void main() { vec4[2] a, b; a[1] = vec4(1.0); b[1] = a[1]; gl_Position = b[1]; }\n",
         nullptr},
        {"a parameter sized after its type",
         "float g(float[2] x, float y) { return x[1] + y; }\n"
         "void main() { float a[2]; a[1] = 1.0; gl_Position = vec4(g(a, 2.0)); }\n", nullptr},
        {"the size holds for its declaration only",
         "void main() { float[2] a; float b; a[0] = 1.0; b = a[0]; gl_Position = vec4(b[1]); }\n", "0:1:"},
        {"the lines keep their numbers",
         "float[2] x;\nvoid main() { gl_Position = vec4(undefined_name); }\n", "0:2: 'undefined_name'"},
    };
    ExpectFragmentCases(vertex, CMPBE_V2_STAGE_VERTEX);
    // The same array form in a fragment stage, where a precision statement comes before it, passed
    // to an inout parameter.
    const FragmentCase fragment[] = {
        {"a fragment local sized after its type",
         "precision mediump float;\nvoid f(inout float x[2]) { x[1] = 1.0; }\n"
         "void main() { float[2] x; f(x); gl_FragColor = vec4(x[1]); }\n",
         nullptr},
    };
    ExpectFragmentCases(fragment);
}

// GLSL ES rules the front end leaves to its users: integer fragment inputs
// in blocks are flat, the invariance pragma has no place in a GLSL ES 3.00
// fragment stage, and a return type without a precision has its default.
TEST(CompilerLibrary, GlesStageRulesTheFrontEndLetsThrough)
{
    const auto block = [](const char* declaration, const char* read) {
        return std::string("#version 320 es\nprecision mediump float;\nstruct S { int u; };\n") + declaration +
               "out vec4 color;\nvoid main() { color = vec4(" + read + "); }\n";
    };
    // The table below keeps pointers into these strings, so they are held in an array that lives
    // as long as the table does. The first three lack the flat qualifier and the last two have it.
    const std::string flat[] = {
        block("in IB { int u; };\n", "u"),          block("in IB { smooth uvec2 u[4]; };\n", "u[3].x"),
        block("in IB { S s; };\n", "s.u"),          block("in IB { flat int u; };\n", "u"),
        block("in IB { flat S s; vec2 v; };\n", "float(s.u) + v.x"),
    };
    // Shared by the two blocks whose integer member is called u. For the structure the message
    // names the member s, so that row has its own text.
    const char* const refusal = "0:4: 'u' : a fragment input that is or holds an integer must be qualified flat";
    const FragmentCase fragment[] = {
        {"an integer block member", flat[0].c_str(), refusal},
        {"a smooth integer array member", flat[1].c_str(), refusal},
        {"a structure holding an integer", flat[2].c_str(), "0:4: 's' : a fragment input"},
        {"a flat member", flat[3].c_str(), nullptr},
        {"a flat structure beside a float", flat[4].c_str(), nullptr},
        {"invariance pragma in GLSL ES 3.00",
         "#version 300 es\n#pragma STDGL invariant(all)\nvoid main()\n{\n}\n", "STDGL invariant(all)"},
        {"invariance pragma in GLSL ES 1.00",
         "#pragma STDGL invariant(all)\nprecision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
         nullptr},
        {"default precision against an explicit one",
         "precision mediump float;\nfloat three();\nhighp float three() { return 3.0; }\n"
         "void main() { gl_FragColor = vec4(three()); }\n",
         "the return precision highp differs"},
        {"default precision naming the same",
         "precision mediump float;\nfloat three();\nmediump float three() { return 3.0; }\n"
         "void main() { gl_FragColor = vec4(three()); }\n",
         nullptr},
        {"the default changed between the declarations",
         "precision highp float;\nfloat three();\nprecision mediump float;\nfloat three() { return 3.0; }\n"
         "void main() { gl_FragColor = vec4(three()); }\n",
         "the return precision mediump differs"},
        {"an int's default in a fragment stage",
         "precision mediump float;\nint two();\nmediump int two() { return 2; }\n"
         "void main() { gl_FragColor = vec4(float(two())); }\n",
         nullptr},
    };
    ExpectFragmentCases(fragment);
    const FragmentCase vertex[] = {
        {"a vertex stage's default is highp",
         "float three();\nhighp float three() { return 3.0; }\nvoid main() { gl_Position = vec4(three()); }\n",
         nullptr},
        {"invariance pragma in a GLSL ES 3.00 vertex stage",
         "#version 300 es\n#pragma STDGL invariant(all)\nvoid main() { gl_Position = vec4(1.0); }\n", nullptr},
    };
    ExpectFragmentCases(vertex, CMPBE_V2_STAGE_VERTEX);
    // The primitives and vertex count are the program's to declare: the
    // stage alone compiles without them (its link is refused).
    const FragmentCase geometry[] = {
        {"a geometry stage without its layouts",
         "#version 320 es\nprecision mediump float;\nfloat foo() { return 0.0; }\n", nullptr},
    };
    // The text has no main either, just a function. The compile on its own still has to succeed
    // and give code, because what is missing may come from another shader of the program.
    ExpectFragmentCases(geometry, CMPBE_V2_STAGE_GEOMETRY);
}
