// Constant folding as an application meets it: a GLSL ES 3.00 program
// linked through the entry points of libzentgl.so on the emulated device,
// whose uniform-only expression the stand-in compiler folds, gets FCP code
// for its fragment stage whose packages read the uniforms' storage slots.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/fcp/cpom_fcp_codegen.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_fcp_fold_api_test {

using GlesApiTests::Symbol;

#define FF_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    FF_FN(glCreateShader);
    FF_FN(glShaderSource);
    FF_FN(glCompileShader);
    FF_FN(glCreateProgram);
    FF_FN(glAttachShader);
    FF_FN(glLinkProgram);
    FF_FN(glUseProgram);
    FF_FN(glGetProgramiv);
    FF_FN(glGetError);
};

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "out vec4 shade;\n"
    "void main() { gl_Position = position; shade = position.wzyx; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "uniform vec4 tint;\n"
    "uniform float gain;\n"
    "in vec4 shade;\n"
    "out vec4 color;\n"
    "void main() { color = (tint * gain + 0.25) * shade; }\n";

class GlesFcpFoldApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }

    Gl gl;
    gles_context* context = nullptr;
};

TEST_F(GlesFcpFoldApi, LinkedProgramCarriesFcpCodeThatReadsItsUniformSlots)
{
    const GLuint program = gl.glCreateProgram();
    for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
        const GLuint shader = gl.glCreateShader(type);
        const char* text = source;
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(program, shader);
    }
    gl.glLinkProgram(program);
    GLint status = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
    ASSERT_EQ(status, 1);
    gl.glUseProgram(program);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(state, nullptr);
    const cpom_stage_executable* executable = state->linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(executable, nullptr);
    ASSERT_GE(executable->set.variant_count, 1u);
    const cpom_stage_variant& variant = executable->set.variants[0];
    ASSERT_EQ(variant.has_folding, 1u);
    ASSERT_EQ(variant.chunk_count, 1u);
    const cpom_fcp_chunk& chunk = *variant.chunks;
    // The code begins addi sp, sp, -512 and lives in GPU memory.
    EXPECT_EQ(chunk.code[0], 0xE0010113u);
    EXPECT_NE(chunk.code_memory.address, 0u);
    EXPECT_NE(chunk.package_memory.address, 0u);
    // The results (four words) follow the two uniforms' slots.
    EXPECT_EQ(chunk.output_base, 32u);
    EXPECT_EQ(chunk.output_size, 1u);
    EXPECT_GE(variant.storage_size, 48u);

    // The packages read the two uniforms' 16-byte slots of the fragment
    // stage's uniform storage, where the uniforms' storage words place them.
    ASSERT_EQ(chunk.package_count, 2u);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < chunk.package_count; ++i) {
        const uint32_t p = chunk.packages[i];
        ASSERT_LT(p & 0xFF, chunk.binding_count);
        EXPECT_EQ(chunk.bindings[p & 0xFF].id, CPOM_FCP_STORAGE_ID);
        EXPECT_EQ(p >> 20, 1u);
        offsets.push_back(((p >> 8) & 0xFFF) * 16);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 16}));
}

}  // namespace gles_fcp_fold_api_test
