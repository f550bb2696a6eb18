// Fragment inputs as an application meets them: a GLSL ES 3.00 program
// linked through the entry points of libzentgl.so on the emulated device
// installs a fragment stage whose varying part has one descriptor per input,
// in the slot its vertex output takes after the implicit input, read as the
// input is declared; a fragment stage without inputs reads the constant slot.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string.h>

#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_fragment_varying_api_test {

using GlesApiTests::Symbol;
using Bytes = std::vector<uint8_t>;

#define FV_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    FV_FN(glCreateShader);
    FV_FN(glShaderSource);
    FV_FN(glCompileShader);
    FV_FN(glCreateProgram);
    FV_FN(glAttachShader);
    FV_FN(glLinkProgram);
    FV_FN(glUseProgram);
    FV_FN(glGetProgramiv);
    FV_FN(glGetError);
};

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec4 tint;\n"
    "flat out ivec2 cell;\n"
    "void main() { gl_Position = position; tint = position.wzyx; cell = ivec2(position.xy); }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "in vec4 tint;\n"
    "flat in ivec2 cell;\n"
    "out vec4 color;\n"
    "void main() { color = tint * float(cell.x + cell.y); }\n";
const char kFragmentWithoutInputs[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(0.5); }\n";

uint64_t header_bits(const uint8_t* part, unsigned first, unsigned width)
{
    uint64_t header = 0;
    memcpy(&header, part, sizeof(header));
    return (header >> first) & ((uint64_t{1} << width) - 1);
}

class GlesFragmentVaryingApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }

    // The installed tables of the fragment stage of a program linked from
    // the two sources and made current.
    const cpom_stage_tables* LinkAndUse(const char* vertex, const char* fragment)
    {
        const GLuint program = gl.glCreateProgram();
        for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint shader = gl.glCreateShader(type);
            gl.glShaderSource(shader, 1, &source, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(program, shader);
        }
        gl.glLinkProgram(program);
        GLint status = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(status, 1);
        gl.glUseProgram(program);
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        const gles_linked_state* state = context->programs.current.linked;
        if (status != 1 || state == nullptr) {
            return nullptr;
        }
        const cpom_stage_executable* executable = state->linked->executables[CPOM_STAGE_FRAGMENT];
        if (executable == nullptr || executable->set.table_count == 0) {
            return nullptr;
        }
        return &executable->set.tables[0];
    }

    Gl gl;
    gles_context* context = nullptr;
};

TEST_F(GlesFragmentVaryingApi, EachInputGetsADescriptorInItsProducersSlot)
{
    const cpom_stage_tables* tables = LinkAndUse(kVertex, kFragment);
    ASSERT_NE(tables, nullptr);
    const uint8_t* part = tables->fragment_varying;
    ASSERT_NE(part, nullptr);
    // Two plain descriptors, no special ones; the vertex stage writes four
    // words below location 128 (gl_Position lies past them), and the smooth
    // input adds the implicit one in slot 0.
    EXPECT_EQ(header_bits(part, 0, 4), 0u);
    EXPECT_EQ(header_bits(part, 4, 6), 2u);
    EXPECT_EQ(header_bits(part, 10, 8), 5u);
    EXPECT_EQ(header_bits(part, 37, 1), 1u);
    EXPECT_EQ(header_bits(part, 38, 7), 0u);
    // tint: slot 1, four components interpolated; cell: slot 2 (its output's
    // location after the implicit slot), read flat as one narrow integer
    // value, its qualifier saying flat.
    EXPECT_EQ(Bytes(part + 72, part + 76), (Bytes{1, 0x33, 0x41, 0}));
    EXPECT_EQ(Bytes(part + 76, part + 80), (Bytes{2, 0xC0, 0x45, 0}));
    EXPECT_EQ(Bytes(part + 80, part + 84), Bytes(4, 0));

    // The map names the fragment input behind each descriptor; the flat one
    // is fetched from its producer's output, not from the interpolated words.
    const cpom_fragment_varying_map* map = tables->varying_map;
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->plain_count, 2u);
    ASSERT_NE(map->plain_nodes[0], nullptr);
    ASSERT_NE(map->plain_nodes[1], nullptr);
    EXPECT_STREQ(map->plain_nodes[0]->name, "tint");
    EXPECT_STREQ(map->plain_nodes[1]->name, "cell");
    EXPECT_EQ(map->plain_flags[0], 1u);
    EXPECT_EQ(map->plain_flags[1], 0u);
    EXPECT_EQ(map->plain_offsets[1], 1);
    EXPECT_EQ(map->no_producer, 0u);
    EXPECT_EQ(map->special_count, 0u);
}

TEST_F(GlesFragmentVaryingApi, AFragmentStageWithoutInputsReadsTheConstantSlot)
{
    const cpom_stage_tables* tables = LinkAndUse(kVertex, kFragmentWithoutInputs);
    ASSERT_NE(tables, nullptr);
    const uint8_t* part = tables->fragment_varying;
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(Bytes(part, part + 8), (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(part + 72, part + 76), (Bytes{128, 0x11, 0x41, 0}));
    EXPECT_EQ(tables->varying_map->plain_count, 0u);
}

}  // namespace gles_fragment_varying_api_test
