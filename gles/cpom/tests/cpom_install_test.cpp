// Stage installation: linked stages' code in GPU memory, variants' header
// words, relocations and uniform storage, and descriptor-table parts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cpom_context_fixture.h"
#include "gles/base/cctx.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"

namespace install_test {

// The vertex half of the pair most tests link. Its `uv` output has to match the `uv` input of
// kFragment, or the pair no longer links; the two uniforms and `position` all feed the outputs, so
// each of them is in use.
const char kVertex[] =
    "#version 300 es\n"
    "uniform vec4 offset;\n"
    "uniform float scale;\n"
    "in vec4 position;\n"
    "out vec2 uv;\n"
    "void main() { uv = position.xy * scale; gl_Position = position + offset; }\n";
// Besides being linked, this text is compared byte for byte with installed code in the
// filtered-executable test, because the compiler these tests run against hands back the source
// text as a fragment stage's code.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform vec4 tint;\n"
    "in vec2 uv;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(uv, 0.0, 1.0) * tint; }\n";

using cpom_test::ShaderPtr;

// Adds compile and link helpers to the fixture that supplies `context`. Tests that need real
// linked stages go through them; the others build a ScriptedStage by hand and call the install
// functions directly.
class CpomInstall : public cpom_test::CpomContext {
protected:

    // Failures are recorded with EXPECT, which lets the function return a value, so a failed
    // compile shows up in the test's result but does not stop the caller. The returned ShaderPtr
    // owns the shader.
    ShaderPtr Compile(cpom_shader_type type, const char* source)
    {
        ShaderPtr shader(cpom_shader_create(context, type));
        EXPECT_NE(shader, nullptr);
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), nullptr), GLES_STATUS_OK);
        return shader;
    }

    // The vertex stage and `fragment_source` linked as the driver's own
    // program (`internal` 1) or an application's; the caller releases the
    // link result and destroys the program.
    cpom_linked_program* LinkWithVertex(const char* fragment_source, uint8_t internal, cpom_program** program)
    {
        // Both owners go out of scope when this function returns, while the callers keep using the
        // link result and the program. Nothing they read from those two may therefore depend on
        // these handles staying alive.
        ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex);
        ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, fragment_source);
        *program = cpom_program_create(context);
        EXPECT_NE(*program, nullptr);
        // The fatal ASSERT macros can't be used in a function that returns a value, so the null
        // case is recorded above and left by hand; callers stop on the null result with their own
        // ASSERT_NE.
        if (*program == nullptr) {
            return nullptr;
        }
        // Has to come before the link, which decides from this flag whether the fragment stage
        // gets its filtered and blend-jump executables.
        cpom_program_set_internal(*program, internal);
        cpom_program_attach_shader(*program, vertex.get());
        cpom_program_attach_shader(*program, fragment.get());
        cpom_linked_program* linked = nullptr;
        EXPECT_EQ(cpom_program_link(context, *program, &linked, nullptr), GLES_STATUS_OK);
        return linked;
    }

    // Has the shape of a chunk stream's allocator and ignores its user pointer. The tests pass it
    // to the stream's init and then swap in an allocator that records each block, so that what the
    // read allocates can be freed afterwards.
    static void* Malloc(void*, uint32_t size) { return calloc(1, size); }

};

// The installed bytes of a variant, read back through a CPU mapping.
std::vector<uint8_t> Installed(cpom_stage_variant& variant)
{
    // An unmappable variant gives an empty vector, so a comparison with any non-empty expected
    // code fails instead of reading through a null pointer.
    cmem_mapping mapping = {};
    if (cmem_handle_map(&variant.code_memory, &mapping) != 0) {
        return {};
    }
    // Copies before the mapping is released, since `mapping.cpu` is good only until then. The
    // length is code_size and not the size of the memory, which is rounded up: 33 bytes of code
    // sit in 64 bytes of memory, and the padding isn't part of the comparison.
    std::vector<uint8_t> bytes(mapping.cpu, mapping.cpu + variant.code_size);
    cmem_map_release(&mapping);
    return bytes;
}

// Parses each stage's binary a second time, independently of the link, and holds every installed
// variant against the executable binary it came from: code bytes, register count, flags and sizes.
TEST_F(CpomInstall, LinkedPairInstallsEveryStagesCodeAtAlignedAddresses)
{
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment);
    cpom_program* program = cpom_program_create(context);
    ASSERT_NE(program, nullptr);
    cpom_program_attach_shader(program, vertex.get());
    cpom_program_attach_shader(program, fragment.get());
    cpom_linked_program* linked = nullptr;
    ASSERT_EQ(cpom_program_link(context, program, &linked, nullptr), GLES_STATUS_OK);
    ASSERT_NE(linked, nullptr);

    for (cpom_shader* shader : {vertex.get(), fragment.get()}) {
        // The stage number is also the index into `linked->executables`, so this one value picks
        // both the parsed chunk and the installed executable to compare.
        const uint32_t stage = shader == vertex.get() ? CPOM_STAGE_VERTEX : CPOM_STAGE_FRAGMENT;
        SCOPED_TRACE(stage);
        // The stand-in's code for the stage, from the link's image of it
        // (a vertex stage linked for the rasteriser runs as more executables
        // than its own compile has).
        const uint8_t* bytes = shader->binary;
        const uint64_t size = shader->binary_size;
        ASSERT_NE(bytes, nullptr);
        std::vector<void*> blocks;
        cmpbe_chunk_stream stream = {};
        ASSERT_EQ(cmpbe_chunk_stream_init_for_read(&stream, Malloc, 0, nullptr, bytes, static_cast<uint32_t>(size)),
                  0);
        cmpbe_chunk_DBS2* root = nullptr;
        // A function pointer can only be made from a lambda without captures, so the list of
        // blocks travels through user_data. It must be set before the read below, whose
        // allocations are the ones to collect.
        stream.alloc = [](void* user, uint32_t n) -> void* {
            void* block = calloc(1, n);
            static_cast<std::vector<void*>*>(user)->push_back(block);
            return block;
        };
        stream.user_data = &blocks;
        ASSERT_EQ(cmpbe_chunk_read_DBS2(&stream, &root), 0);
        // The vertex chunk refers to its common part by pointer and the fragment chunk embeds it,
        // hence the address taken in one branch only.
        const cmpbe_chunk_CMMN* common =
            stage == CPOM_STAGE_VERTEX ? root->vertex->common : &root->fragment->common;
        ASSERT_GE(common->ebin_count, 1u);

        cpom_stage_executable* executable = linked->executables[stage];
        ASSERT_NE(executable, nullptr);
        EXPECT_EQ(executable->stage, cpom_stage_slot_at(stage));
        // One variant is expected for each executable binary, which is what lets the loop below
        // use the same index for both.
        ASSERT_EQ(executable->set.variant_count, common->ebin_count);
        ASSERT_NE(executable->set.entries, nullptr);
        for (uint32_t k = 0; k < common->ebin_count; ++k) {
            // Variants stay in the order of the binaries. The lookup entries may be sorted
            // differently, so an entry has to reach its tables through its own index, as the last
            // check of this loop verifies.
            cpom_stage_variant& variant = executable->set.variants[k];
            const cmpbe_chunk_EBIN& binary = common->ebins[k];
            EXPECT_EQ(variant.code_address % 64, 0u);
            // Zero is a multiple of 64 too, so the alignment check alone would accept a variant
            // that got no address.
            EXPECT_NE(variant.code_address, 0u);
            // A fragment executable with jump slots to blend shaders gets
            // room for them after its code: the code jumps through them.
            std::vector<uint8_t> code(binary.code, binary.code + binary.code_size);
            if (binary.blend_jumps != nullptr) {
                // The end of the slot area: its start plus one slot for each target bit that is
                // set. A base of 40, a distance of 16 and a mask of 0x5 (two bits) give 40 + 16 *
                // 2 = 72 bytes.
                const uint32_t slots = binary.blend_jumps->slot_base +
                                       binary.blend_jumps->slot_distance *
                                           static_cast<uint32_t>(__builtin_popcount(binary.blend_jumps->target_mask));
                // The resize below must only ever grow the vector. If the slots ended before the
                // code did, it would cut off expected code bytes.
                ASSERT_GE(slots, binary.code_size);
                code.resize(slots, 0);
            }
            // Code memory is rounded up to whole 32-byte units: 33 bytes become (33 + 31) / 32 *
            // 32 = 64.
            EXPECT_EQ(cmem_handle_size(&variant.code_memory), (code.size() + 31u) / 32 * 32);
            EXPECT_EQ(Installed(variant), code);
            EXPECT_EQ(variant.register_count, binary.register_count);
            EXPECT_EQ(variant.variant_flags, binary.variant);
            // The registers, rounded up to groups of eight at four bytes each, are a lower bound:
            // 13 registers take two groups, or 64 bytes. Relocations or folding results that end
            // further out can make the storage larger, so equality would be too strict here.
            EXPECT_GE(variant.storage_size, (binary.register_count + 7u) / 8 * 32);
            EXPECT_EQ(executable->set.entries[k].tables, &executable->set.tables[executable->set.entries[k].index]);
        }
        // Everything reachable from `root`, `common` included, lives in these blocks, so they can
        // go only after the last comparison of the stage.
        for (void* block : blocks) {
            free(block);
        }
    }
    const cpom_stage_tables& fragment_tables = linked->executables[CPOM_STAGE_FRAGMENT]->set.tables[0];
    EXPECT_NE(fragment_tables.fragment_varying, nullptr);
    EXPECT_NE(fragment_tables.fragment_program, nullptr);
    EXPECT_NE(fragment_tables.varying_map, nullptr);
    EXPECT_EQ(fragment_tables.varying_map->special_index, -1);
    EXPECT_NE(linked->executables[CPOM_STAGE_VERTEX]->set.tables[0].vertex, nullptr);
    const cpom_stage_executable& vertex_executable = *linked->executables[CPOM_STAGE_VERTEX];
    // A linked vertex stage becomes two variants, one for rendering and one for binning, and
    // variant_flags_or gathers the flags of both, so a caller can tell which kinds exist without
    // walking the list.
    ASSERT_EQ(vertex_executable.set.variant_count, 2u);
    EXPECT_EQ(vertex_executable.set.variant_flags_or, uint32_t{CPOM_VARIANT_VERTEX_RENDER | CPOM_VARIANT_VERTEX_BINNING});
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}


// Every relocation of a stage must name its own uniform: a misread record
// copies the wrong bytes or names a uniform that is not there.
TEST_F(CpomInstall, EachDefaultUniformOfAStageGetsItsOwnRelocation)
{
    // The three uniforms differ in type and all feed gl_Position, so each one has to be copied for
    // the stage to work and a record that mixes two of them up is noticeable.
    const char* vertexSource =
        "#version 300 es\n"
        "uniform vec4 first;\n"
        "uniform mat2 turn;\n"
        "uniform float last;\n"
        "in vec4 position;\n"
        "void main() { gl_Position = vec4(turn * position.xy, last, 1.0) + first; }\n";
    // Declares no uniforms, so a relocation found on this stage at the end of the test can't stem
    // from the source text.
    const char* fragmentSource =
        "#version 300 es\n"
        "precision mediump float;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(1.0); }\n";
    ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, vertexSource);
    ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, fragmentSource);
    cpom_program* program = cpom_program_create(context);
    ASSERT_NE(program, nullptr);
    cpom_program_attach_shader(program, vertex.get());
    cpom_program_attach_shader(program, fragment.get());
    cpom_linked_program* linked = nullptr;
    ASSERT_EQ(cpom_program_link(context, program, &linked, nullptr), GLES_STATUS_OK);
    ASSERT_NE(linked, nullptr);

    // The uniforms' storage words, by name, from the stage's own binary.
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
    // Reads the shader's own compiled binary through the accessor. The uniforms' locations in it
    // are the reference that the linked variants' relocations are checked against.
    cpom_shader_get_compiled_binary(vertex.get(), &bytes, &size);
    ASSERT_NE(bytes, nullptr);
    std::vector<void*> blocks;
    cmpbe_chunk_stream stream = {};
    ASSERT_EQ(cmpbe_chunk_stream_init_for_read(&stream, Malloc, 0, nullptr, bytes, static_cast<uint32_t>(size)), 0);
    stream.alloc = [](void* user, uint32_t n) -> void* {
        void* block = calloc(1, n);
        static_cast<std::vector<void*>*>(user)->push_back(block);
        return block;
    };
    stream.user_data = &blocks;
    cmpbe_chunk_DBS2* root = nullptr;
    ASSERT_EQ(cmpbe_chunk_read_DBS2(&stream, &root), 0);
    // The name and length are fixed by the test, while location and semantics are filled in from
    // the parsed binary. `found` is separate because a location of 0 is a legal value and can't
    // stand for a missing uniform.
    struct expected {
        const char* name;
        uint32_t length;
        uint32_t location;
        uint32_t semantics;
        bool found;
    };
    // Lengths are in bytes of uniform storage, not of the bare type: a mat2 is two columns of 16
    // bytes, 32 in all, and a lone float is still copied as a full 16-byte slot.
    expected uniforms[] = {{"first", 16, 0, 0, false}, {"turn", 32, 0, 0, false}, {"last", 16, 0, 0, false}};
    const cmpbe_chunk_CMMN* common = root->vertex->common;
    for (expected& u : uniforms) {
        for (uint32_t i = 0; i < common->uniforms.count; ++i) {
            const cmpbe_chunk_SYMB& symbol = common->uniforms.symbols[i];
            // Comparing the lengths first keeps memcmp inside the literal and stops a longer
            // symbol that merely begins with the same letters from matching.
            if (symbol.name != nullptr && strlen(u.name) == symbol.name_length &&
                memcmp(symbol.name, u.name, symbol.name_length) == 0) {
                u.location = symbol.location;
                u.semantics = symbol.semantics;
                u.found = true;
            }
        }
        ASSERT_TRUE(u.found) << u.name;
    }
    // Location and semantics have been copied out and the names used later are the test's own
    // literals, so nothing below needs the parsed chunks any more.
    for (void* block : blocks) {
        free(block);
    }

    const cpom_stage_executable* executable = linked->executables[CPOM_STAGE_VERTEX];
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    // Each variant carries its own relocation list, so the complete set of three is required of
    // every one, not just once for the stage.
    for (uint32_t k = 0; k < executable->set.variant_count; ++k) {
        SCOPED_TRACE(k);
        const cpom_stage_variant& variant = executable->set.variants[k];
        ASSERT_EQ(variant.relocation_count, 3u);
        ASSERT_NE(variant.relocations, nullptr);
        // With exactly three records and three uniforms, all three flags end up set only if no
        // uniform is named twice.
        bool named[3] = {};
        for (uint32_t r = 0; r < 3; ++r) {
            SCOPED_TRACE(r);
            const cpom_relocation& record = variant.relocations[r];
            // The default block is storage block 0; each uniform is copied
            // whole to the same offset of the constant area.
            EXPECT_EQ(record.buffer, 0u);
            EXPECT_EQ(record.destination, record.offset);
            EXPECT_EQ(record.block_symbol, -1);
            const expected* match = nullptr;
            for (uint32_t u = 0; u < 3; ++u) {
                // The location word holds the storage block in its bits from 28 up and the byte
                // offset below them. For block 0 the word equals the offset, which is why the two
                // can be compared directly.
                if (uniforms[u].location == record.offset) {
                    match = &uniforms[u];
                    named[u] = true;
                }
            }
            // Fatal on purpose, since the checks after it read through `match`.
            ASSERT_NE(match, nullptr) << "offset " << record.offset;
            EXPECT_EQ(record.length, match->length) << match->name;
            EXPECT_EQ(record.type_code, match->semantics) << match->name;
        }
        EXPECT_TRUE(named[0] && named[1] && named[2]);
    }
    // The fragment stage's only one: the blend shaders' jump distances,
    // eight words the driver fills per draw.
    const cpom_stage_variant& fragment_variant = linked->executables[CPOM_STAGE_FRAGMENT]->set.variants[0];
    ASSERT_EQ(fragment_variant.relocation_count, 1u);
    EXPECT_EQ(fragment_variant.relocations[0].length, 32u);
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}

// An application's program gets its fragment stage's filtered executable
// from the compiler beside the plain one: both installed, the plain one
// found first, the filtered one's tables on the second binary with its
// filter record, and the stage's filter byte set, so that the draw asks
// for it (its record's third word is not 3).  The driver's own programs
// ask for none.
TEST_F(CpomInstall, AnApplicationsFragmentStageInstallsItsFilteredExecutable)
{
    for (const uint8_t internal : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(internal != 0 ? "the driver's own program" : "an application's program");
        cpom_program* program = nullptr;
        cpom_linked_program* linked = LinkWithVertex(kFragment, internal, &program);
        ASSERT_NE(linked, nullptr);
        cpom_stage_executable& executable = *linked->executables[CPOM_STAGE_FRAGMENT];
        // Key 0 asks for the plain variant, the one without any variant flag; it must exist for
        // both kinds of program.
        const cpom_variant_entry* plain = cpom_executables_find(&executable, 0);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain, &executable.set.entries[0]) << "the plain variant sorts first";
        EXPECT_EQ(plain->tables->second_binary, 0u);
        EXPECT_EQ(plain->tables->advanced_filter, nullptr);
        // Looked up for both kinds of program, because for the driver's own one a null result is
        // the expected answer.
        const cpom_variant_entry* filtered = cpom_executables_find(&executable, CPOM_VARIANT_FILTERED);
        if (internal != 0) {
            EXPECT_EQ(executable.set.variant_count, 1u);
            EXPECT_EQ(filtered, nullptr);
            EXPECT_EQ(executable.advanced_filter, 0u);
        } else {
            // The plain and filtered ones, and each one's blend-jump
            // executables.
            ASSERT_EQ(executable.set.variant_count, 8u);
            ASSERT_NE(filtered, nullptr);
            EXPECT_EQ(executable.advanced_filter, 1u);
            // The keys 0, 2, 4 and 6, each with and without the filtered flag, make up the eight
            // variants. ORed together they give 2 | 4 | 6 = 6 plus the filtered flag.
            EXPECT_EQ(executable.set.variant_flags_or, uint32_t{CPOM_VARIANT_FILTERED} | 0x6u);
            // Its own copy of the same code, and the same figures.
            cpom_stage_variant& a = *plain->variant;
            cpom_stage_variant& b = *filtered->variant;
            EXPECT_NE(b.code_address, 0u);
            EXPECT_EQ(b.code_address % 64, 0u);
            // Equal code must still not be shared: each variant owns its code memory, so the two
            // addresses have to differ while the bytes read back are the same.
            EXPECT_NE(b.code_address, a.code_address);
            EXPECT_EQ(Installed(b), Installed(a));
            // The vector ends at strlen, so neither the terminating zero nor any jump slots may
            // follow the code of the plain and the filtered variant.
            EXPECT_EQ(Installed(b), std::vector<uint8_t>(kFragment, kFragment + strlen(kFragment)));
            EXPECT_EQ(b.flags, a.flags);
            EXPECT_EQ(b.register_count, a.register_count);
            EXPECT_EQ(b.relocation_count, a.relocation_count);
            EXPECT_EQ(b.storage_size, a.storage_size);
            // Its tables read the second binary and its filter record, which
            // holds only zeros: the stage keeps a third word other than 3.
            const cpom_stage_tables& t = *filtered->tables;
            EXPECT_EQ(t.second_binary, 1u);
            ASSERT_NE(t.advanced_filter, nullptr);
            const uint8_t zeros[sizeof(cmpbe_chunk_CATF)] = {};
            EXPECT_EQ(memcmp(t.advanced_filter, zeros, sizeof(zeros)), 0);
            EXPECT_EQ(t.filter.first, 0u);
            EXPECT_EQ(t.filter.second, 0u);
            EXPECT_EQ(t.filter.third_fourth, 0u);
            EXPECT_EQ(executable.advanced_filter_words[1], 0u);
            EXPECT_EQ(executable.advanced_filter_words[2], 0u);
            EXPECT_EQ(executable.advanced_filter_words[3], 0u);
            // Both read the fragment inputs through the same varying block.
            ASSERT_NE(t.fragment_varying, nullptr);
            // Compared by content and not by pointer, so each set of tables may hold its own
            // block.
            EXPECT_EQ(memcmp(t.fragment_varying, plain->tables->fragment_varying, CPOM_PART_FRAGMENT_VARYING_SIZE), 0);
        }
        cpom_linked_program_release(linked);
        cpom_program_destroy(program);
    }
}

// An application's program's fragment stage also installs, for the plain
// and the filtered executable, the ones a draw with blend shaders binds:
// keys |2 and |6 keep the jump slots (8 bytes apart, the first right after
// the code, one per target the code writes) and get code memory that holds
// them, |4 keeps none; each reads the binary of its own kind, so the
// filtered ones keep the filter record.  The driver's own programs install
// none.
TEST_F(CpomInstall, AnApplicationsFragmentStageInstallsItsBlendJumpExecutablesWithRoomForTheSlots)
{
    // Writes locations 0 and 2 and skips 1, so that the target mask (0x5) and the number of slots
    // (two) can't be confused with the highest location or with a run of consecutive targets.
    const char fragment_source[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "in vec2 uv;\n"
        "layout(location = 0) out vec4 a;\n"
        "layout(location = 2) out vec4 b;\n"
        "void main() { a = vec4(uv, 0.0, 1.0); b = a * 0.5; }\n";
    for (uint8_t internal : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(internal);
        cpom_program* program = nullptr;
        cpom_linked_program* linked = LinkWithVertex(fragment_source, internal, &program);
        ASSERT_NE(linked, nullptr);
        cpom_stage_executable& executable = *linked->executables[CPOM_STAGE_FRAGMENT];
        const uint32_t text = static_cast<uint32_t>(strlen(fragment_source));
        // Slots start at the next multiple of 8 after the text; a text of 33 bytes would put the
        // first at 40. A text that already ends on such a boundary gets no gap.
        const uint32_t base = (text + 7) / 8 * 8;
        for (uint32_t filtered : {0u, uint32_t{CPOM_VARIANT_FILTERED}}) {
            for (uint32_t key : {2u, 4u, 6u}) {
                SCOPED_TRACE(filtered | key);
                const cpom_variant_entry* entry = cpom_executables_find(&executable, filtered | key);
                // All six keys are looked up for the driver's own program as well, and none of
                // them may be present.
                if (internal != 0) {
                    EXPECT_EQ(entry, nullptr);
                    continue;
                }
                ASSERT_NE(entry, nullptr);
                const cpom_stage_variant& v = *entry->variant;
                // The second binary and the filter record depend on the filtered flag alone; the
                // blend key must not influence either.
                EXPECT_EQ(entry->tables->second_binary, filtered != 0 ? 1u : 0u);
                EXPECT_EQ(entry->tables->advanced_filter != nullptr, filtered != 0);
                std::vector<uint8_t> code(fragment_source, fragment_source + text);
                if (key == 4) {
                    EXPECT_EQ(v.blend_slot_distance, 0u);
                    EXPECT_EQ(v.blend_slot_base, 0u);
                    EXPECT_EQ(v.blend_target_mask, 0u);
                } else {
                    EXPECT_EQ(v.blend_slot_distance, 8u);
                    EXPECT_EQ(v.blend_slot_base, base);
                    // Bits 0 and 2 stand for the two locations that the source writes.
                    EXPECT_EQ(v.blend_target_mask, 0x5u);
                    // Two slots after the code, zeroed: the stand-in has no
                    // jump instruction to put in them.
                    code.resize(base + 16, 0);
                }
                // For keys 2 and 6 the recorded size covers the alignment gap and the slots as
                // well as the text, so reading the variant back shows those bytes too.
                EXPECT_EQ(v.code_size, code.size());
                // Mapping takes a mutable handle, so Installed can't accept a const variant. The
                // variant itself isn't const, only this reference to it, which makes the cast well
                // defined.
                EXPECT_EQ(Installed(const_cast<cpom_stage_variant&>(v)), code);
            }
        }
        cpom_linked_program_release(linked);
        cpom_program_destroy(program);
    }
}

// A scripted stage: uniforms at storage words {block 1, 16} and {block 2,
// 32}, and an executable binary with the given relocations.
struct ScriptedStage {
    // `common` and `binary` point into this very object (uniforms, code and the relocation
    // vector), so an instance has to stay where it was built and outlive the installs that read
    // it.
    cmpbe_chunk_SYMB uniforms[2] = {};
    cmpbe_chunk_CMMN common = {};
    cmpbe_chunk_EBIN binary = {};
    std::vector<cpom_chunk_relocation> relocations;
    // One byte more than 32, so that the rounding of the code memory to 32-byte units becomes
    // visible as 64.
    uint8_t code[33] = {};

    // The vector is moved into the member before the body takes its data pointer; a pointer into
    // the parameter would dangle once the constructor returns.
    explicit ScriptedStage(std::vector<cpom_chunk_relocation> r) : relocations(std::move(r))
    {
        // Block 1 in the bits from 28 up, byte 16 below. Install has to split the word, and the
        // relocation tests expect buffer 1 and offset 16 from it.
        uniforms[0].location = (1u << 28) | 16;
        uniforms[0].semantics = 7;
        uniforms[1].location = (2u << 28) | 32;
        uniforms[1].semantics = 9;
        common.uniforms = {2, 0, uniforms};
        // An empty list is given as a null pointer with a count of 0, since data() of an empty
        // vector needn't be null.
        binary.gles_relocs = relocations.empty() ? nullptr : relocations.data();
        binary.reloc_count = static_cast<uint32_t>(relocations.size());
        binary.code = code;
        binary.code_size = sizeof(code);
        // The variant's `order` is expected as 5, the low end of this word. The higher digits are
        // there so that copying the whole word would fail the test.
        binary.header = 0x1205;
        binary.tls_size = 48;
        binary.word116 = 0x116;
        // Read back as word108 of the variant. This value differs from the other header words that
        // are checked, so a field filled from the wrong word is caught.
        binary.output_size = 0x108;
        binary.flags = 0x40;
        binary.variant = CPOM_VARIANT_VERTEX_BINNING;
        binary.dynamic_control = 9;
        // The bytes run from 0x30 to 0x50 without a repeat, so code that was shifted, cut short or
        // reordered can't compare equal.
        for (uint32_t i = 0; i < sizeof(code); ++i) {
            code[i] = static_cast<uint8_t>(0x30 + i);
        }
    }
};

// Installs hand-made binaries, which allows register counts and relocations to be chosen that put
// the storage size under one rule at a time.
TEST_F(CpomInstall, VariantTakesHeaderWordsRelocationsAndItsStorageSize)
{
    struct Case {
        uint32_t registers;
        std::vector<cpom_chunk_relocation> relocations;
        uint64_t storage;
    };
    // The storage is the larger of two needs. 13 registers round up to 16, or 64 bytes. With no
    // registers, 10 bytes written at 0 round up to 32. With 8 registers (32 bytes), the relocation
    // that ends at 60 + 4 = 64 decides.
    const Case cases[] = {
        {13, {}, 64},
        {0, {{0, 4, 0, 10}}, 32},
        {8, {{1, 0, 60, 4}, {0, 0, 0, 4}}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registers);
        ScriptedStage s(c.relocations);
        s.binary.register_count = c.registers;
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
        // Set after the view is made, so that it isn't overwritten. The installed flags are
        // expected to be the binary's own ORed with these.
        view.variant_flags = CPOM_VIEW_PATCH_A;
        cpom_stage_variant variant = {};
        ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &s.common),
                  GLES_STATUS_OK);
        EXPECT_EQ(variant.storage_size, c.storage);
        EXPECT_EQ(variant.code_size, 33u);
        EXPECT_EQ(cmem_handle_size(&variant.code_memory), 64u);
        EXPECT_EQ(variant.variant_flags, static_cast<uint32_t>(CPOM_VARIANT_VERTEX_BINNING) | CPOM_VIEW_PATCH_A);
        EXPECT_EQ(variant.order, 5u);
        EXPECT_EQ(variant.tls_size, 48u);
        EXPECT_EQ(variant.word116, 0x116u);
        EXPECT_EQ(variant.word108, 0x108u);
        EXPECT_EQ(variant.control, 9u);
        ASSERT_EQ(variant.relocation_count, c.relocations.size());
        for (size_t i = 0; i < c.relocations.size(); ++i) {
            const cpom_relocation& r = variant.relocations[i];
            const uint32_t symbol = c.relocations[i].symbol_index;
            // Symbol 0 is the scripted uniform in block 1 and symbol 1 the one in block 2; the
            // record carries the resolved block instead of the symbol's index.
            EXPECT_EQ(r.buffer, symbol == 0 ? 1u : 2u);
            // A relocation may start inside its uniform, so its source offset is added to the
            // uniform's own: symbol 0 with a source offset of 4 reads from 16 + 4 = 20.
            EXPECT_EQ(r.offset, (symbol == 0 ? 16u : 32u) + c.relocations[i].source_offset);
            EXPECT_EQ(r.destination, c.relocations[i].destination);
            EXPECT_EQ(r.length, c.relocations[i].length);
            EXPECT_EQ(r.type_code, symbol == 0 ? 7u : 9u);
            EXPECT_EQ(r.block_symbol, -1);
        }
        EXPECT_EQ(Installed(variant), std::vector<uint8_t>(s.code, s.code + sizeof(s.code)));
        // Release has to reset the fields as well as free what they point to, so that the variant
        // reads as empty afterwards.
        cpom_stage_variant_release(&variant);
        EXPECT_EQ(variant.relocations, nullptr);
        EXPECT_EQ(variant.code_memory.block, nullptr);
    }
}

// A fragment variant keeps the jump slots its binary ends in, which the
// blend linkage reads; a variant of another stage, or one whose binary has
// none, keeps none.
TEST_F(CpomInstall, FragmentVariantKeepsItsBlendJumpSlots)
{
    // A distance of 16, a base of 40 and a mask of 0x5. All three differ, so values stored in the
    // wrong field show up.
    const cmpbe_chunk_BJMP jumps = {16, 40, 0x5, 0};
    const struct {
        const char* what;
        cpom_stage stage;
        const cmpbe_chunk_BJMP* record;
        uint32_t distance, base, mask;
    } cases[] = {
        {"fragment with slots", CPOM_STAGE_FRAGMENT, &jumps, 16, 40, 0x5},
        {"fragment without", CPOM_STAGE_FRAGMENT, nullptr, 0, 0, 0},
        {"vertex with a record", CPOM_STAGE_VERTEX, &jumps, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStage s({});
        s.binary.blend_jumps = c.record;
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
        cpom_stage_variant variant = {};
        // Filled with a value that is not zero, so the cases that expect zeros pass only if
        // install writes the fields, not if it merely leaves them alone.
        variant.blend_slot_distance = variant.blend_slot_base = variant.blend_target_mask = 0xDEAD;
        ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(c.stage), nullptr, &s.common),
                  GLES_STATUS_OK);
        EXPECT_EQ(variant.blend_slot_distance, c.distance);
        EXPECT_EQ(variant.blend_slot_base, c.base);
        EXPECT_EQ(variant.blend_target_mask, c.mask);
        cpom_stage_variant_release(&variant);
    }
}

// A relocation that names a missing symbol fails the whole install, and the records resolved
// before it are dropped too.
TEST_F(CpomInstall, RelocationPastTheUniformListFailsAndKeepsNothing)
{
    // Only symbols 0 and 1 exist. The first relocation is valid and the second names symbol 2, so
    // the failure arises with part of the list already processed.
    ScriptedStage s({{0, 0, 0, 4}, {2, 0, 4, 4}});
    cpom_code_view view = {};
    ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
    cpom_stage_variant variant = {};
    EXPECT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), nullptr, &s.common),
              GLES_STATUS_FAILED);
    EXPECT_EQ(variant.relocations, nullptr);
    EXPECT_EQ(variant.relocation_count, 0u);
    // A variant whose install failed is released like any other, so release has to cope with one
    // that is only partly filled.
    cpom_stage_variant_release(&variant);
}

// Folding programs become chunk lists only while "zent_fcp_constfold_on"
// is 1; the chunks' results widen the variant's uniform storage.
TEST_F(CpomInstall, FoldingProgramsBecomeChunksWhileTheSettingIsOn)
{
    // Kept so that the context's own value can be put back at the end, whatever it was.
    const uint8_t setting = context->settings.zent_fcp_constfold_on;
    for (uint8_t on : {1, 0}) {
        SCOPED_TRACE(on);
        context->settings.zent_fcp_constfold_on = on;
        ScriptedStage s({});
        // Two programs: the first copies a vec4 constant to byte 4000 of the
        // storage, the second has no operations.
        cpom_fcp_leaf leaf = {};
        leaf.kind = CPOM_FCP_LEAF_CONSTANTS;
        leaf.components = 4;
        cpom_fcp_op op = {};
        op.code = CPOM_FCP_COPY;
        op.components = 4;
        op.first.leaf = &leaf;
        const cpom_fcp_program programs[2] = {{4000, 1, 0, &op}, {64, 0, 0, nullptr}};
        s.binary.folding_count = 2;
        s.binary.folding = const_cast<cpom_fcp_program*>(programs);
        // Thirteen registers need 64 bytes, which is the size expected when the setting is off and
        // nothing widens the storage.
        s.binary.register_count = 13;
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
        cpom_stage_variant variant = {};
        ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &s.common),
                  GLES_STATUS_OK);
        if (on == 1) {
            EXPECT_EQ(variant.has_folding, 1u);
            // The program without operations still counts: it gets a chunk of its own, so chunks
            // and programs stay matched one to one.
            ASSERT_EQ(variant.chunk_count, 2u);
            ASSERT_NE(variant.chunks, nullptr);
            ASSERT_NE(variant.chunks->next, nullptr);
            EXPECT_EQ(variant.chunks->next->next, nullptr);
            // The list keeps the order of the programs and isn't sorted by output position, hence
            // 4000 before 64.
            EXPECT_EQ(variant.chunks->output_base, 4000u);
            EXPECT_EQ(variant.chunks->next->output_base, 64u);
            // Results end at 4016: 1004 words, rounded up to 1008.
            EXPECT_EQ(variant.storage_size, 1008u * 4);
        } else {
            EXPECT_EQ(variant.has_folding, 0u);
            EXPECT_EQ(variant.chunks, nullptr);
            // The draw path's view is built from the chunks, so it has to be absent whenever they
            // are.
            EXPECT_EQ(variant.fcp_programs, nullptr);
            EXPECT_EQ(variant.storage_size, 64u);
        }
        cpom_stage_variant_release(&variant);
        EXPECT_EQ(variant.chunks, nullptr);
    }
    context->settings.zent_fcp_constfold_on = setting;
}

// The draw path reads the chunks as generated programs: one entry per
// chunk with the chunk's code, packages, output area and bindings, made
// with the chunks and gone with them.
TEST_F(CpomInstall, FoldingChunksAreTheDrawPathsGeneratedPrograms)
{
    const uint8_t setting = context->settings.zent_fcp_constfold_on;
    context->settings.zent_fcp_constfold_on = 1;
    ScriptedStage s({});
    // The first program adds a vec4 of uniform buffer 1 to one of the
    // storage and writes it at byte 48: two bindings, two packages.  The
    // second has no operations, so nothing to read.
    cpom_fcp_leaf buffer = {};
    buffer.kind = CPOM_FCP_LEAF_BUFFER;
    buffer.components = 4;
    // Symbol 0 is the scripted uniform in block 1, which is why the binding checked further down
    // names element 1.
    buffer.symbol = 0;
    cpom_fcp_leaf storage = {};
    storage.kind = CPOM_FCP_LEAF_STORAGE;
    storage.components = 4;
    storage.offset = 16;
    // The op embeds its first operand and only points to the second. These locals must live until
    // the second install near the end of the test, which reads the same binary again.
    const cpom_fcp_operand second = {nullptr, &storage};
    cpom_fcp_op op = {};
    op.code = CPOM_FCP_ADD;
    op.components = 4;
    op.first.leaf = &buffer;
    op.second = &second;
    const cpom_fcp_program programs[2] = {{48, 1, 0, &op}, {64, 0, 0, nullptr}};
    s.binary.folding_count = 2;
    s.binary.folding = const_cast<cpom_fcp_program*>(programs);
    cpom_code_view view = {};
    ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
    cpom_stage_variant variant = {};
    ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &s.common), GLES_STATUS_OK);
    ASSERT_EQ(variant.chunk_count, 2u);
    const cpom_fcp_programs* list = variant.fcp_programs;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->batch_count, 1u);
    EXPECT_EQ(list->has_commands, 0u);
    EXPECT_EQ(list->has_programs, 1u);
    ASSERT_EQ(list->program_count, 2u);
    ASSERT_NE(list->programs, nullptr);
    uint32_t i = 0;
    // Walks the linked list and the array side by side; entry i must describe the i-th chunk.
    for (const cpom_fcp_chunk* chunk = variant.chunks; chunk != nullptr; chunk = chunk->next, ++i) {
        SCOPED_TRACE(i);
        // Stops before the array is read out of bounds if the list should be longer than the
        // recorded count.
        ASSERT_LT(i, 2u);
        const cpom_fcp_generated_program& entry = list->programs[i];
        EXPECT_EQ(entry.csharp_count, chunk->binding_count);
        EXPECT_EQ(entry.package_count, chunk->package_count);
        // The entry repeats the chunk's address and has no copy of the code, so it is valid only
        // as long as the chunk's code memory is.
        EXPECT_EQ(entry.program_address, chunk->code_memory.address);
        EXPECT_EQ(entry.program_address % 16, 0u);
        EXPECT_EQ(entry.inst_size, chunk->code_size);
        EXPECT_EQ(entry.output_offset, chunk->output_base);
        EXPECT_EQ(entry.dma_out_size, chunk->output_size);
        EXPECT_EQ(entry.package_table, chunk->package_memory.address);
        EXPECT_EQ(entry.extended_sources, 0u);
        for (uint32_t b = 0; b < chunk->binding_count; ++b) {
            EXPECT_EQ(entry.source_descriptors[b], chunk->bindings[b].slot_word) << "binding " << b;
            EXPECT_EQ(entry.elements[b], chunk->bindings[b].id) << "binding " << b;
        }
    }
    // The storage binding reads as the stage's uniform area, the buffer's
    // as its uniform buffer; the program without operations reads nothing.
    const cpom_fcp_generated_program& first = list->programs[0];
    ASSERT_EQ(first.csharp_count, 2u);
    EXPECT_EQ(first.package_count, 2u);
    EXPECT_EQ(first.output_offset, 48u);
    // One vec4 result counts as 1, so this size isn't given in bytes, unlike the output offset
    // above it.
    EXPECT_EQ(first.dma_out_size, 1u);
    const std::vector<uint32_t> elements(first.elements, first.elements + 2);
    // The uniform area is expected first although the op names the buffer first, so the order of
    // bindings doesn't follow the order of operands.
    EXPECT_EQ(elements, (std::vector<uint32_t>{CPOM_FCP_ELEMENT_UNIFORM_AREA, 1}));
    EXPECT_EQ(list->programs[1].csharp_count, 0u);
    EXPECT_EQ(list->programs[1].package_count, 0u);
    // An entry that reads nothing has a null element array, so users of an entry must go by its
    // count before they touch the array.
    EXPECT_EQ(list->programs[1].elements, nullptr);
    // Installing again replaces the view with the new chunks'.
    ASSERT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &s.common), GLES_STATUS_OK);
    ASSERT_NE(variant.fcp_programs, nullptr);
    // After a second install the view must carry the new chunks' address; one left over from the
    // first install would refer to chunks that have been replaced.
    EXPECT_EQ(variant.fcp_programs->programs[0].program_address, variant.chunks->code_memory.address);
    cpom_stage_variant_release(&variant);
    EXPECT_EQ(variant.fcp_programs, nullptr);
    context->settings.zent_fcp_constfold_on = setting;
}

TEST_F(CpomInstall, ABufferConstantCountWithoutItsRecordsFailsTheInstall)
{
    {
        ScriptedStage s({});
        // The binary starts zeroed, so the count claims one record while the pointer to the
        // records is still null. Install must return a failure instead of following it.
        s.binary.buffer_constant_count = 1;
        cpom_code_view view = {};
        ASSERT_EQ(cpom_code_view_make(context, &view, 0, &s.binary), GLES_STATUS_OK);
        cpom_stage_variant variant = {};
        EXPECT_EQ(cpom_stage_variant_install(context, &variant, &view, cpom_stage_slot_of(CPOM_STAGE_VERTEX), nullptr, &s.common),
                  GLES_STATUS_FAILED);
        EXPECT_EQ(variant.has_folding, 0u);
        cpom_stage_variant_release(&variant);
    }
}

// Checks both directions for each stage kind: the parts listed for it are allocated, and the other
// parts stay null.
TEST_F(CpomInstall, TablesGetThePartsOfTheirStageKind)
{
    using Part = uint8_t* cpom_stage_tables::*;
    // The eight byte-pointer parts that the loops below go through. The varying map and the
    // sampler slot table are checked separately, since kind 5 alone gets them.
    const Part all[] = {&cpom_stage_tables::vertex,  &cpom_stage_tables::fragment_program,
                        &cpom_stage_tables::eval_word, &cpom_stage_tables::fragment_varying,
                        &cpom_stage_tables::compute, &cpom_stage_tables::control,
                        &cpom_stage_tables::evaluation, &cpom_stage_tables::fragment_flags};
    const struct {
        uint32_t kind;
        std::vector<Part> parts;
    } cases[] = {
        {0, {&cpom_stage_tables::compute}},
        {1, {&cpom_stage_tables::eval_word, &cpom_stage_tables::vertex}},
        {2, {&cpom_stage_tables::control}},
        {3, {&cpom_stage_tables::evaluation, &cpom_stage_tables::eval_word}},
        {4, {&cpom_stage_tables::eval_word, &cpom_stage_tables::vertex, &cpom_stage_tables::compute}},
        {5, {&cpom_stage_tables::fragment_program, &cpom_stage_tables::fragment_varying,
             &cpom_stage_tables::fragment_flags}},
        {6, {&cpom_stage_tables::vertex}},
        {7, {&cpom_stage_tables::eval_word}},
        {8, {&cpom_stage_tables::compute}},
        {9, {&cpom_stage_tables::compute}},
        {10, {}},
    };
    cpom_stage_executable executable;
    cpom_stage_executable_init(&executable, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    // Three sampler slots and two extra ones should give a table of 3 + 2 = 5 entries, the number
    // expected in the first word of the slot table.
    executable.counts.sampler_slots = 3;
    executable.counts.extra_slots = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        cpom_stage_tables tables = {};
        // The same fragment executable, with its slot counts, is passed for every kind, so a slot
        // table that appeared for another kind would be caught.
        ASSERT_EQ(cpom_stage_tables_alloc(&tables, context, cpom_stage_slot_at(c.kind), &executable), GLES_STATUS_OK);
        for (Part p : all) {
            const bool wanted = std::find(c.parts.begin(), c.parts.end(), p) != c.parts.end();
            EXPECT_EQ(tables.*p != nullptr, wanted);
        }
        EXPECT_EQ(tables.varying_map != nullptr, c.kind == 5);
        EXPECT_EQ(tables.sampler_slots != nullptr, c.kind == 5);
        if (c.kind == 5) {
            uint32_t head[2];
            memcpy(head, tables.sampler_slots, sizeof(head));
            EXPECT_EQ(head[0], 5u);
            EXPECT_EQ(head[1], 0u);
            // Parts have to come zeroed from the allocation, because only some of their bytes are
            // written later.
            EXPECT_EQ(std::vector<uint8_t>(tables.fragment_varying, tables.fragment_varying + 200),
                      std::vector<uint8_t>(200, 0));
        }
        cpom_stage_tables_free(&tables);
        // Freeing must also clear the pointers, so that a second free or a later look at the
        // tables doesn't meet stale ones.
        for (Part p : all) {
            EXPECT_EQ(tables.*p, nullptr);
        }
    }
    // Without sampler slots the fragment tables have no slot table.
    executable.counts.sampler_slots = 0;
    // The count of extra slots is still 2 here: without sampler slots, extra ones alone don't
    // bring a table into being.
    cpom_stage_tables tables = {};
    ASSERT_EQ(cpom_stage_tables_alloc(&tables, context, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &executable), GLES_STATUS_OK);
    EXPECT_EQ(tables.sampler_slots, nullptr);
    cpom_stage_tables_free(&tables);

    // From here an allocation is made to fail. The tables were freed just before, so the failing
    // call starts from null parts.
    cpom_test_fail_allocations(1, 1);
    EXPECT_EQ(cpom_stage_tables_alloc(&tables, context, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), nullptr), GLES_STATUS_NO_MEMORY);
    // Switched off again before anything else runs, so the forced failure doesn't leak into the
    // cleanup or other tests.
    cpom_test_fail_allocations(0, 0);
    // Whatever the failed call had already allocated is given back here, so free has to accept
    // tables with only some of their parts.
    cpom_stage_tables_free(&tables);
}

// A fragment record whose output list the test fills.
struct ScriptedOutputs {
    ScriptedStage stage{{}};
    cmpbe_chunk_CFRA fragment = {};
    cpom_parsed_stages root = {};
    std::vector<cmpbe_chunk_GOUT> outputs;
    cmpbe_chunk_GOUL list = {};

    // `list` and `root` point at members of this object, so the outputs are moved into place
    // before their address is taken, and the object must not be moved afterwards.
    explicit ScriptedOutputs(std::vector<cmpbe_chunk_GOUT> o) : outputs(std::move(o))
    {
        list = {static_cast<uint32_t>(outputs.size()), 0, outputs.data()};
        fragment.output_list = &list;
        root.chunks[CPOM_ROOT_FRAGMENT] = &fragment;
    }
    // Makes a fresh view for each call and installs as a fragment stage, the kind that reads the
    // output list. The view is a local, so the variant must not need it after the return. The
    // status is handed back for the caller to judge.
    int Install(cctx_context* context, cpom_stage_variant* variant)
    {
        cpom_code_view view = {};
        EXPECT_EQ(cpom_code_view_make(context, &view, 0, &stage.binary), GLES_STATUS_OK);
        return cpom_stage_variant_install(context, variant, &view, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &root, &stage.common);
    }
};

// Runs output lists through install and compares every resulting description; a list that can't be
// described has to leave none at all.
TEST_F(CpomInstall, FragmentOutputListGivesTheDescriptionsOrNone)
{
    // Four formats: `single` for an output without targets, `first` and `second` for the two forms
    // with targets, and `other`, whose leading pair 0, 1 fits none of them. The pair {2, 2} in
    // `first` is expected as flags 0x5, and {1, 1} in `second` as 0xA.
    const cmpbe_chunk_GFMT single = {1, 1, {0, 0}, 0x1F, 0, 0};
    const cmpbe_chunk_GFMT first = {1, 1, {2, 2}, 0x1F, 0, 0};
    const cmpbe_chunk_GFMT second = {0, 0, {1, 1}, 0x1F, 0xA, 0xB};
    const cmpbe_chunk_GFMT other = {0, 1, {1, 1}, 0, 0, 0};
    const cmpbe_chunk_GVAL constants = {0, 0, 0, {1, 2, 3, 4}, 0};
    // Takes its value from symbol 1, four bytes in. That uniform lies at byte 32 of block 2, so
    // the description is expected to say buffer 2 and offset 32 + 4 = 36.
    const cmpbe_chunk_GVAL uniform = {2, 0x77, 1, {}, 4};
    // Refers to symbol 2 where only 0 and 1 exist, so the value can't be resolved.
    const cmpbe_chunk_GVAL past_uniforms = {2, 0, 2, {}, 0};
    // Marks an output slot without a target. The expected descriptions hold 0 in its place, so the
    // marker itself is not carried over.
    const uint8_t none = 0xFF;
    const struct {
        const char* what;
        std::vector<cmpbe_chunk_GOUT> outputs;
        std::vector<cpom_fragment_output> expected;  // empty: the list is rejected
    } cases[] = {
        {"constant output", {{3, 0, {none, none}, 0, &constants, &single}},
         {{1, 3, 0, 0, 0, 0, {0, 0}, {1, 2, 3, 4}, {0, 0}, 0, 0, 0, 0}}},
        {"uniform-fed output", {{0, 0, {none, none}, 0, &uniform, &single}},
         {{1, 0, 1, 2, 36, 0x77, {1, 0}, {}, {0, 0}, 0, 0, 0, 0}}},
        {"both forms with targets",
         {{0, 0, {0, 1}, 0, nullptr, &first}, {1, 0, {2, 3}, 0, &constants, &second}},
         {{2, 0, 0, 0, 0, 0, {0, 0}, {}, {0, 1}, 0x5, 0, 0, 2},
          {3, 1, 0, 0, 0, 0, {0, 0}, {1, 2, 3, 4}, {2, 3}, 0xA, 0xA, 0xB, 0}}},
        {"two outputs without targets",
         {{0, 0, {none, none}, 0, &constants, &single}, {1, 0, {none, none}, 0, &constants, &single}}, {}},
        {"a value past the uniform list", {{0, 0, {none, none}, 0, &past_uniforms, &single}}, {}},
        {"a format of neither form", {{0, 0, {0, 0}, 0, nullptr, &other}}, {}},
        {"no format", {{0, 0, {0, 0}, 0, nullptr, nullptr}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedOutputs s(c.outputs);
        cpom_stage_variant variant = {};
        // Install succeeds for the rejected lists too: they cost the variant its output
        // descriptions, not the stage. Only a list that is too long fails the call, as shown at
        // the end of this test.
        ASSERT_EQ(s.Install(context, &variant), GLES_STATUS_OK);
        ASSERT_EQ(variant.output_count, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const cpom_fragment_output& got = variant.outputs[i];
            const cpom_fragment_output& want = c.expected[i];
            EXPECT_EQ(got.kind, want.kind) << i;
            EXPECT_EQ(got.location, want.location) << i;
            EXPECT_EQ(got.uniform_flag, want.uniform_flag) << i;
            EXPECT_EQ(got.buffer, want.buffer) << i;
            EXPECT_EQ(got.offset, want.offset) << i;
            EXPECT_EQ(got.value_word, want.value_word) << i;
            EXPECT_EQ(got.type_words[0], want.type_words[0]) << i;
            EXPECT_EQ(0, memcmp(got.constants, want.constants, sizeof(got.constants))) << i;
            EXPECT_EQ(got.targets[0], want.targets[0]) << i;
            EXPECT_EQ(got.targets[1], want.targets[1]) << i;
            EXPECT_EQ(got.flags, want.flags) << i;
            EXPECT_EQ(got.word_a, want.word_a) << i;
            EXPECT_EQ(got.word_b, want.word_b) << i;
            EXPECT_EQ(got.first_class, want.first_class) << i;
        }
        // Descriptions past the count must stay at kind 0. For a rejected list that means all of
        // them, including any that were filled in before the faulty entry was reached.
        for (size_t i = c.expected.size(); i < CPOM_FRAGMENT_OUTPUTS; ++i) {
            EXPECT_EQ(variant.outputs[i].kind, 0u) << i;
        }
        cpom_stage_variant_release(&variant);
    }
    // Nine outputs are more than a variant's eight descriptions: the
    // install (and with it the link) fails.
    std::vector<cmpbe_chunk_GOUT> nine(9, cmpbe_chunk_GOUT{0, 0, {0, 1}, 0, nullptr, &first});
    // Each entry is the record that the case with targets accepts, so the number of outputs is the
    // only thing that can make this install fail.
    ScriptedOutputs s(nine);
    cpom_stage_variant variant = {};
    EXPECT_EQ(s.Install(context, &variant), GLES_STATUS_FAILED);
    EXPECT_EQ(variant.output_count, 0u);
    cpom_stage_variant_release(&variant);
}

TEST_F(CpomInstall, RenderTargetsGiveTheChannelMasks)
{
    // An entry starts at its first value. {0, 4, 0, 0} sets four channels, 15, on target 0. {2, 0,
    // 2, 2} covers two targets of two channels, giving 3 on targets 2 and 3. {7, 0, 3, 1} covers
    // three targets of one channel, but only target 7 is within the eight.
    const cmpbe_chunk_GRTE entries[] = {{0, 4, 0, 0}, {2, 0, 2, 2}, {7, 0, 3, 1}, {9, 3, 0, 0}};
    const cmpbe_chunk_GRTR targets = {4, 0, entries};
    ScriptedStage stage({});
    cmpbe_chunk_CFRA fragment = {};
    // A copy by value: its uniform pointer still leads into `stage`, which therefore has to
    // outlive the build below.
    fragment.common = stage.common;
    fragment.common.ebins = &stage.binary;
    fragment.common.ebin_count = 1;
    fragment.render_targets = &targets;
    cpom_parsed_stages root = {};
    root.chunks[CPOM_ROOT_FRAGMENT] = &fragment;
    cpom_stage_variant variant = {};
    cpom_stage_executable executable;
    cpom_stage_executable_init(&executable, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
    // The executable only borrows this local variant. That is why the test frees the tables alone
    // and doesn't clear the executable.
    executable.set.variants = &variant;
    executable.set.variant_count = 1;
    cpom_stage_tables tables = {};
    // Allocation comes first and build then fills the tables in. A null executable is allowed here
    // and simply brings no slot counts.
    ASSERT_EQ(cpom_stage_tables_alloc(&tables, context, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), nullptr), GLES_STATUS_OK);
    ASSERT_EQ(cpom_stage_tables_build(context, &tables, cpom_stage_slot_of(CPOM_STAGE_FRAGMENT), &executable, 0, &root, nullptr),
              GLES_STATUS_OK);
    // A target past the eighth is never written.
    const int32_t expected[8] = {15, 0, 3, 3, 0, 0, 0, 1};
    // Targets that no entry covers, 1 and 4 to 6, must read 0.
    EXPECT_EQ(0, memcmp(tables.channel_masks, expected, sizeof(expected)));
    cpom_stage_tables_free(&tables);
}

// Installs a stage from a table of two views and checks that sorting affects only the lookup
// entries, while variants and tables keep the views' order.
TEST_F(CpomInstall, StageInstallSortsPlainVariantsFirstAndKeepsKind7Words)
{
    ScriptedStage rendering({});
    ScriptedStage plain({});
    rendering.binary.variant = CPOM_VARIANT_VERTEX_RENDER;
    plain.binary.variant = 0;
    cpom_code_view views[2] = {};
    ASSERT_EQ(cpom_code_view_make(context, &views[0], 0, &rendering.binary), GLES_STATUS_OK);
    ASSERT_EQ(cpom_code_view_make(context, &views[1], 0, &plain.binary), GLES_STATUS_OK);
    // Put on the second view only. It has to arrive in tables[1], matching the view's index,
    // although that variant is first in sorted order.
    views[1].words[0] = 77;
    cpom_code_table tables[CPOM_STAGE_SLOT_COUNT] = {};
    // Views are handed over in an array indexed by stage, and install takes the element for the
    // slot it is given; the other elements stay empty.
    tables[CPOM_STAGE_TESS_CONTROL] = {views, 2};
    cpom_stage_executable executable;
    cpom_stage_executable_init(&executable, cpom_stage_slot_of(CPOM_STAGE_TESS_CONTROL));
    ASSERT_EQ(cpom_stage_executable_install(context, nullptr, &executable, tables, cpom_stage_slot_of(CPOM_STAGE_TESS_CONTROL), nullptr),
              GLES_STATUS_OK);
    ASSERT_EQ(executable.set.variant_count, 2u);
    // The views came in with the rendering one first, so the plain one, index 1, has to move ahead
    // of it.
    EXPECT_EQ(executable.set.entries[0].index, 1u);
    EXPECT_EQ(executable.set.entries[1].index, 0u);
    EXPECT_EQ(executable.set.variant_flags_or, CPOM_VARIANT_VERTEX_RENDER);
    EXPECT_EQ(executable.set.tables[1].kind7_words[0], 77u);
    EXPECT_NE(executable.set.tables[0].control, nullptr);
    EXPECT_EQ(cpom_executables_find(&executable, 0), &executable.set.entries[0]);
    // Here the executable allocated its variants and tables itself, so clear must free both; the
    // views and scripted stages remain the test's.
    cpom_stage_executable_clear(&executable);
    EXPECT_EQ(executable.set.variants, nullptr);
    EXPECT_EQ(executable.set.tables, nullptr);
}

}  // namespace install_test
