// Image uniforms as an application meets them: a GLSL ES 3.10 program
// linked through glLinkProgram on an OpenGL ES 3.2 context of the emulated
// device lists its images among its active uniforms, gives them locations
// that glUniform may not set, and marks the image units they bind in the
// linked program's image-unit mask, which draw and dispatch preparation
// reads to make those units ready.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <stdint.h>

#include <string>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "platform/compiler/cmpbe_api.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_image_uniform_api_test {

using GlesApiTests::Symbol;

#define IU_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    IU_FN(glCreateShader);
    IU_FN(glShaderSource);
    IU_FN(glCompileShader);
    IU_FN(glGetShaderiv);
    IU_FN(glCreateProgram);
    IU_FN(glAttachShader);
    IU_FN(glDeleteShader);
    IU_FN(glLinkProgram);
    IU_FN(glGetProgramiv);
    IU_FN(glGetProgramInfoLog);
    IU_FN(glGetUniformLocation);
    IU_FN(glUniform1i);
    IU_FN(glUseProgram);
    IU_FN(glDeleteProgram);
    IU_FN(glGetError);
};
#undef IU_FN

class GlesImageUniformApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }

    GLuint Shader(GLenum type, const std::string& source)
    {
        const GLuint shader = gl.glCreateShader(type);
        const char* text = source.c_str();
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        GLint compiled = 0;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, 1) << source;
        return shader;
    }

    // A linked program of the given stages; 0 when the link fails.
    GLuint Link(std::initializer_list<std::pair<GLenum, std::string>> stages)
    {
        const GLuint program = gl.glCreateProgram();
        for (const auto& [type, source] : stages) {
            const GLuint shader = Shader(type, source);
            gl.glAttachShader(program, shader);
            gl.glDeleteShader(shader);
        }
        gl.glLinkProgram(program);
        GLint status = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
        if (status != 1) {
            char log[1024] = {};
            gl.glGetProgramInfoLog(program, sizeof(log), nullptr, log);
            ADD_FAILURE() << log;
            gl.glDeleteProgram(program);
            return 0;
        }
        return program;
    }

    // The image-unit mask of the program in use.
    uint32_t CurrentImageUnits()
    {
        const gles_linked_state* state = context->programs.current.linked;
        return state != nullptr && state->linked != nullptr ? state->linked->image_unit_mask : 0xDEADu;
    }

    Gl gl;
    gles_context* context = nullptr;
};

const char* const kVertex =
    "#version 310 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";

// Each image element binds the unit of its binding plus its position; the
// sampler and the plain uniform beside the images count as before.
TEST_F(GlesImageUniformApi, ImageBindingsReachTheProgramsImageUnits)
{
    const struct {
        const char* declarations;
        const char* use;
        GLint uniforms;
        uint32_t units;
    } cases[] = {
        {"layout(binding = 2, rgba8) uniform writeonly highp image2D picture;\n",
         "imageStore(picture, ivec2(0), colour);\n", 3, 1u << 2},
        {"layout(binding = 1, r32f) uniform readonly highp image2D layers[3];\n",
         "colour += imageLoad(layers[2], ivec2(0));\n", 3, 0xEu},
        {"layout(binding = 0, r32ui) uniform coherent highp uimage3D counts;\n"
         "layout(binding = 5, rgba16f) uniform readonly highp image2DArray slices;\n",
         "colour += vec4(imageLoad(counts, ivec3(0))) + imageLoad(slices, ivec3(0));\n", 4, 0x21u},
        {"", "", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declarations);
        const std::string fragment = std::string("#version 310 es\nprecision highp float;\n") + c.declarations +
                                     "uniform sampler2D tex;\nuniform vec4 tint;\nout vec4 colour;\n"
                                     "void main() {\ncolour = texture(tex, vec2(0.5)) * tint;\n" +
                                     c.use + "}\n";
        const GLuint program = Link({{GL_VERTEX_SHADER, kVertex}, {GL_FRAGMENT_SHADER, fragment}});
        ASSERT_NE(program, 0u);
        GLint active = -1;
        gl.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &active);
        EXPECT_EQ(active, c.uniforms);
        gl.glUseProgram(program);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(CurrentImageUnits(), c.units);
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
}

// An image has a location, but its unit is the one its layout binds: the
// language lets no glUniform call change it, and the program keeps its mask.
TEST_F(GlesImageUniformApi, AnImageLocationRefusesGlUniform)
{
    const GLuint program = Link(
        {{GL_VERTEX_SHADER, kVertex},
         {GL_FRAGMENT_SHADER,
          "#version 310 es\nprecision highp float;\n"
          "layout(binding = 2, rgba8) uniform writeonly highp image2D picture;\n"
          "out vec4 colour;\n"
          "void main() { colour = vec4(1.0); imageStore(picture, ivec2(0), colour); }\n"}});
    ASSERT_NE(program, 0u);
    gl.glUseProgram(program);
    const GLint location = gl.glGetUniformLocation(program, "picture");
    EXPECT_GE(location, 0);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.glUniform1i(location, 4);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    EXPECT_EQ(CurrentImageUnits(), 1u << 2);
    // The linked image keeps its type, binding, format and access.
    const cpom_resource_list& images = context->programs.current.linked->linked->symbols.images;
    ASSERT_EQ(images.symbol_count, 1u);
    const cpom_type_node* node = images.symbols[0];
    EXPECT_EQ(node->kind, static_cast<uint32_t>(CPOM_KIND_SAMPLER));
    EXPECT_EQ(node->sampler_type, static_cast<uint32_t>(CMPBE_KIND_IMAGE_2D));
    EXPECT_EQ(node->binding, 2);
    EXPECT_EQ(node->sampler_word, static_cast<uint32_t>(GL_RGBA8) | CMPBE_IMAGE_WRITEONLY);
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
}

// A compute program's images reach its mask the same way.
TEST_F(GlesImageUniformApi, AComputeProgramsImagesReachItsImageUnits)
{
    const GLuint program = Link({{GL_COMPUTE_SHADER,
                                  "#version 310 es\nlayout(local_size_x = 1) in;\n"
                                  "layout(binding = 3, r32i) uniform highp iimage2D counts;\n"
                                  "void main() { imageStore(counts, ivec2(0), ivec4(imageLoad(counts, ivec2(0)).x + 1)); }\n"}});
    ASSERT_NE(program, 0u);
    GLint active = -1;
    gl.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &active);
    EXPECT_EQ(active, 1);
    gl.glUseProgram(program);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(CurrentImageUnits(), 1u << 3);
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
}

}  // namespace gles_image_uniform_api_test
