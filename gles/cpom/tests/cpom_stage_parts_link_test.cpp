// A GLSL ES 3.00 program linked through the stand-in compiler: its
// installed stages carry descriptor parts built from their own variants
// and outputs, and the link keeps the fragment stage's output masks.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "cpom_context_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/install/cpom_stage_parts.h"
#include "umd/desc/desc_field.h"

namespace stage_parts_link_test {

// Both outputs are read by kFragment under the same names and types; GLSL refuses to link a
// fragment input that is used but has no matching vertex output.
const char kVertex[] =
    "#version 300 es\n"
    "layout(location = 0) in vec4 position;\n"
    "out vec4 tint;\n"
    "out vec3 normal;\n"
    "void main() { tint = position; normal = position.xyz; gl_Position = position; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec4 tint;\n"
    "in vec3 normal;\n"
    "layout(location = 0) out vec4 color;\n"
    "void main() { color = tint + vec4(normal, 0.0); }\n";

// Bit positions count from the low bit of byte 0, so bit 32 opens byte 4 and bit 64 opens byte 8
// of the part.
uint64_t bits(const uint8_t* part, unsigned first, unsigned width)
{
    return DescLayout::GetBits(part, first, width);
}

class CpomStagePartsLink : public cpom_test::CpomContext {
protected:
    // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    cpom_test::ShaderPtr Compile(cpom_shader_type type, const char* source)
    {
        cpom_test::ShaderPtr shader(cpom_shader_create(context, type));
        EXPECT_NE(shader, nullptr);
        EXPECT_EQ(cpom_shader_set_source(shader.get(), context, 1, &source, nullptr), GLES_STATUS_OK);
        EXPECT_EQ(cpom_shader_compile(context, shader.get(), nullptr), GLES_STATUS_OK);
        return shader;
    }
};

TEST_F(CpomStagePartsLink, InstalledStagesCarryTheirParts)
{
    cpom_test::ShaderPtr vertex = Compile(CPOM_SHADER_VERTEX, kVertex);
    cpom_test::ShaderPtr fragment = Compile(CPOM_SHADER_FRAGMENT, kFragment);
    cpom_program* program = cpom_program_create(context);
    ASSERT_NE(program, nullptr);
    cpom_program_attach_shader(program, vertex.get());
    cpom_program_attach_shader(program, fragment.get());
    cpom_linked_program* linked = nullptr;
    ASSERT_EQ(cpom_program_link(context, program, &linked, nullptr), GLES_STATUS_OK);
    ASSERT_NE(linked, nullptr);

    // Every vertex variant's evaluation word describes that variant's code.
    const cpom_stage_executable* vs = linked->executables[CPOM_STAGE_VERTEX];
    ASSERT_NE(vs, nullptr);
    ASSERT_GE(vs->set.variant_count, 1u);
    // variants and tables run in parallel: entry k of one describes the same variant as entry k of
    // the other.
    for (uint64_t k = 0; k < vs->set.variant_count; ++k) {
        const cpom_stage_variant& v = vs->set.variants[k];
        const cpom_stage_tables& t = vs->set.tables[k];
        SCOPED_TRACE(v.variant_flags);
        ASSERT_NE(v.code_address, 0u);
        ASSERT_NE(t.eval_word, nullptr);
        EXPECT_EQ(bits(t.eval_word, 0, 1), 1u);
        EXPECT_EQ(bits(t.eval_word, 32, 32), v.code_address & 0xFFFFFFFFu);
        EXPECT_EQ(bits(t.eval_word, 28, 4), cpom_register_code(v.control));
        // Code size in 32-byte blocks, rounded up: 40 bytes give (40 + 31) / 32 = 2. The field has
        // eight bits, so the comparison can hold only up to 255 blocks, or 8160 bytes.
        EXPECT_EQ(bits(t.eval_word, 20, 8), (v.code_size + 31u) / 32);
        // The slot count is stored minus one in six bits; the mask makes a count of 0 compare as
        // 63, just as the field wraps.
        EXPECT_EQ(bits(t.eval_word, 3, 6), (cpom_variant_register_slots(&v) - 1) & 63u);
        // A variant other than the rendering one describes its code to the
        // tiler.
        const uint8_t* part = t.vertex;
        ASSERT_NE(part, nullptr);
        // The rendering variant has a part pointer too, but its bytes are not compared, since the
        // vertex part builder writes nothing for that variant in a link.
        if (v.variant_flags == CPOM_VARIANT_VERTEX_RENDER) {
            continue;
        }
        EXPECT_EQ(bits(part, 0, 1), 1u);
        EXPECT_EQ(bits(part, 64, 32), v.code_address & 0xFFFFFFFFu);
        // total_size counts components, four to a block, stored minus one: 13 gives (13 + 3) / 4 -
        // 1 = 3.
        EXPECT_EQ(bits(part, 3, 6), ((v.total_size + 3) / 4 - 1) & 63u);
        EXPECT_EQ(bits(part, 60, 4), cpom_register_code(v.control));
        EXPECT_EQ(bits(part, 52, 8), 0u);
    }

    // The fragment program part describes the fragment code.
    const cpom_stage_executable* fs = linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(fs, nullptr);
    const cpom_stage_variant& f = fs->set.variants[0];
    const uint8_t* program_part = fs->set.tables[0].fragment_program;
    ASSERT_NE(program_part, nullptr);
    // Both outcomes of the compile are accepted: a variant with total_size 0 must come with a part
    // whose 12 bytes are all zero.
    if (f.total_size != 0) {
        EXPECT_EQ(bits(program_part, 0, 1), 1u);
        EXPECT_EQ(bits(program_part, 64, 32), f.code_address & 0xFFFFFFFFu);
        EXPECT_EQ(bits(program_part, 60, 4), cpom_register_code(f.control));
        EXPECT_EQ(bits(program_part, 52, 8), (f.code_size + 31u) / 32);
    } else {
        EXPECT_EQ(std::vector<uint8_t>(program_part, program_part + 12), std::vector<uint8_t>(12, 0));
    }
    // One colour output at location 0: one target of four channels, written
    // by the code.
    EXPECT_EQ(linked->fragment_written, 1u);
    // Each target takes four mask bits, so target 0 with all its channels is 0xF, while
    // fragment_written has a single bit per target.
    EXPECT_EQ(linked->fragment_targets, 0xFu);
    EXPECT_EQ(linked->fragment_target_count, 1);

    // The shaders are held by locals of this test and so outlive both releases; the linked result
    // goes before the program it came from.
    cpom_linked_program_release(linked);
    cpom_program_destroy(program);
}

}  // namespace stage_parts_link_test
