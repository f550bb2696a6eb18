// Work-group local and thread-local storage as an application meets them:
// a GLSL ES 3.10 compute program linked through the entry points of
// libzentgl.so on the emulated device keeps the bytes of its `shared`
// variables and of its private arrays on the compute executable, which is
// what the dispatch's thread storage is sized from.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <stdint.h>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_compute_wls_api_test {

using GlesApiTests::Symbol;

// A compute program with neither `shared` variables nor private arrays.
const char kNoStorage[] =
    "#version 310 es\n"
    "layout(local_size_x = 4) in;\n"
    "layout(std430, binding = 0) buffer Out { float result[]; };\n"
    "void main() { result[gl_LocalInvocationIndex] = 1.0; }\n";

#define WLS_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    WLS_FN(glCreateShaderProgramv);
    WLS_FN(glGetProgramiv);
    WLS_FN(glUseProgram);
    WLS_FN(glDeleteProgram);
    WLS_FN(glGetError);
};

class GlesComputeWlsApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }
    // Links `source` as a compute program and makes it current; `program`
    // is its name and `executable` its compute stage, with a variant.
    void UseCompute(const char* source, GLuint* program, const cpom_stage_executable** executable)
    {
        *program = gl.glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &source);
        ASSERT_NE(*program, 0u);
        GLint status = 0;
        gl.glGetProgramiv(*program, GL_LINK_STATUS, &status);
        ASSERT_EQ(status, 1);
        gl.glUseProgram(*program);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        gles_linked_state* state = context->programs.current.linked;
        ASSERT_NE(state, nullptr);
        *executable = state->linked->executables[CPOM_STAGE_COMPUTE];
        ASSERT_NE(*executable, nullptr);
        ASSERT_GE((*executable)->set.variant_count, 1u);
    }
    // Each variant of the stage keeps `bytes` in `field`.
    static void ExpectEveryVariant(const cpom_stage_executable& executable, uint32_t cpom_stage_variant::*field,
                                   uint32_t bytes)
    {
        for (uint32_t i = 0; i < executable.set.variant_count; ++i) {
            EXPECT_EQ(executable.set.variants[i].*field, bytes) << i;
        }
    }

    Gl gl;
    gles_context* context = nullptr;
};

// Each variable starts at its std430 alignment: the float before the vec3
// pads the vec3 to byte 16; a program without `shared` reserves nothing.
TEST_F(GlesComputeWlsApi, ComputeVariantKeepsItsSharedBytes)
{
    struct Case {
        const char* source;
        uint32_t bytes;
    };
    const Case cases[] = {
        {"#version 310 es\n"
         "layout(local_size_x = 64) in;\n"
         "layout(std430, binding = 0) buffer Out { float result[]; };\n"
         "shared float s[64];\n"
         "shared vec4 v[4];\n"
         "void main() {\n"
         "    uint i = gl_LocalInvocationIndex;\n"
         "    s[i] = float(i);\n"
         "    v[i % 4u] = vec4(s[i]);\n"
         "    barrier();\n"
         "    result[i] = s[63u - i] + v[i % 4u].x;\n"
         "}\n",
         320},
        {"#version 310 es\n"
         "layout(local_size_x = 4) in;\n"
         "layout(std430, binding = 0) buffer Out { float result[]; };\n"
         "shared float a;\n"
         "shared vec3 b;\n"
         "void main() {\n"
         "    a = 1.0;\n"
         "    b = vec3(2.0);\n"
         "    barrier();\n"
         "    result[gl_LocalInvocationIndex] = a + b.y;\n"
         "}\n",
         28},
        {kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        GLuint program = 0;
        const cpom_stage_executable* executable = nullptr;
        ASSERT_NO_FATAL_FAILURE(UseCompute(c.source, &program, &executable));
        ExpectEveryVariant(*executable, &cpom_stage_variant::wls_size, c.bytes);
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
}

// A program indexing a private array keeps the array's bytes as each
// variant's thread-local storage and marks the program as needing it; one
// without private arrays needs none.
TEST_F(GlesComputeWlsApi, ComputeVariantKeepsItsPrivateArrayBytes)
{
    struct Case {
        const char* source;
        uint32_t bytes;
    };
    const Case cases[] = {
        {"#version 310 es\n"
         "layout(local_size_x = 4) in;\n"
         "layout(std430, binding = 0) buffer Out { float result[]; };\n"
         "void main() {\n"
         "    float steps[16];\n"
         "    for (int k = 0; k < 16; ++k) { steps[k] = float(k); }\n"
         "    result[gl_LocalInvocationIndex] = steps[gl_LocalInvocationIndex * 3u];\n"
         "}\n",
         64},
        {kNoStorage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        GLuint program = 0;
        const cpom_stage_executable* executable = nullptr;
        ASSERT_NO_FATAL_FAILURE(UseCompute(c.source, &program, &executable));
        EXPECT_EQ(context->programs.current.linked->linked->thread_local_storage, c.bytes != 0 ? 1u : 0u);
        ExpectEveryVariant(*executable, &cpom_stage_variant::tls_size, c.bytes);
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
}

}  // namespace gles_compute_wls_api_test
