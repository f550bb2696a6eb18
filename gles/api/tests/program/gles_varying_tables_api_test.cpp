// Tessellation and geometry programs whose stages pass plain varyings,
// linked through glLinkProgram on an OpenGL ES 3.2 context of the emulated
// device, whole and as separable programs joined by a program pipeline.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_varying_tables_api_test {

using GlesApiTests::Symbol;

#define VT_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    VT_FN(glCreateShader);
    VT_FN(glShaderSource);
    VT_FN(glCompileShader);
    VT_FN(glGetShaderiv);
    VT_FN(glCreateProgram);
    VT_FN(glAttachShader);
    VT_FN(glProgramParameteri);
    VT_FN(glLinkProgram);
    VT_FN(glUseProgram);
    VT_FN(glGetProgramiv);
    VT_FN(glGetProgramInfoLog);
    VT_FN(glGenProgramPipelines);
    VT_FN(glUseProgramStages);
    VT_FN(glValidateProgramPipeline);
    VT_FN(glGetProgramPipelineiv);
    VT_FN(glGetError);
};
#undef VT_FN

const char kVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "out vec4 a;\n"
    "out vec2 b;\n"
    "void main() { a = position; b = position.xy; gl_Position = position; }\n";
const char kTessControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "in vec4 a[];\n"
    "in vec2 b[];\n"
    "out vec4 ta[];\n"
    "patch out vec4 pp;\n"
    "void main() {\n"
    "  ta[gl_InvocationID] = a[gl_InvocationID] + vec4(b[gl_InvocationID], 0.0, 0.0);\n"
    "  pp = vec4(1.0);\n"
    "  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "  gl_TessLevelInner[0] = 1.0;\n"
    "  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "}\n";
const char kTessEval[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "in vec4 ta[];\n"
    "patch in vec4 pp;\n"
    "out vec4 e;\n"
    "void main() { e = ta[0] + pp; gl_Position = gl_in[0].gl_Position; }\n";
const char kGeometry[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "in vec4 a[];\n"
    "in vec2 b[];\n"
    "out vec4 e;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { e = a[i] + vec4(b[i], 0.0, 0.0); gl_Position = gl_in[i].gl_Position;"
    " EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
const char kGeometryAfterTess[] =
    "#version 320 es\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "in vec4 e[];\n"
    "out vec4 g;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { g = e[i]; gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
const char kFragment[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "in vec4 e;\n"
    "out vec4 color;\n"
    "void main() { color = e; }\n";
const char kFragmentAfterGeometry[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "in vec4 g;\n"
    "out vec4 color;\n"
    "void main() { color = g; }\n";

class GlesVaryingTables : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        MakeCurrentEs32();
    }

    GLuint Shader(GLenum type, const char* source)
    {
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &source, nullptr);
        gl.glCompileShader(shader);
        GLint compiled = 0;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, 1) << source;
        return shader;
    }

    struct Linked {
        GLuint program;
        GLint status;
        std::string log;
    };

    Linked Link(const std::vector<std::pair<GLenum, const char*>>& shaders, bool separable)
    {
        Linked result{gl.glCreateProgram(), -7, {}};
        for (const auto& [type, source] : shaders) {
            gl.glAttachShader(result.program, Shader(type, source));
        }
        if (separable) {
            gl.glProgramParameteri(result.program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        }
        gl.glLinkProgram(result.program);
        gl.glGetProgramiv(result.program, GL_LINK_STATUS, &result.status);
        char text[4096] = {};
        GLsizei length = 0;
        gl.glGetProgramInfoLog(result.program, sizeof(text), &length, text);
        result.log.assign(text, static_cast<size_t>(length));
        return result;
    }

    Gl gl;
};

// Plain varyings between a vertex stage and the tessellation or geometry
// stages that read them per vertex link, and each input's table entry is
// its output's: the vertex record holds a at 0, b at 16 (and the position
// at 24); the control stage's record ta at 0 (per vertex, kind 2) and its
// patch record pp at 0 (kind 1); the evaluation stage's record e at 0.
// The position each later stage reads through gl_in, its gl_PerVertex
// input, is the last entry: the vertex record's at 24, the control
// record's after ta at 16, the evaluation record's after e at 16.
TEST_F(GlesVaryingTables, TessellationAndGeometryProgramsWithPlainVaryingsLink)
{
    struct Case {
        const char* what;
        std::vector<std::pair<GLenum, const char*>> shaders;
        // The input tables of the stages that read memory, each slot in
        // the inputs' order of declaration.
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> inputs;
    };
    const Case cases[] = {
        {"tessellation",
         {{GL_VERTEX_SHADER, kVertex},
          {GL_TESS_CONTROL_SHADER, kTessControl},
          {GL_TESS_EVALUATION_SHADER, kTessEval},
          {GL_FRAGMENT_SHADER, kFragment}},
         {{CPOM_VT_VERTEX_OUT_OFFSET, {0, 16, 24}},
          {CPOM_VT_TCS_IN_OFFSET, {0, 16, 24}},
          {CPOM_VT_TCS_IN_KIND, {0, 0, 0}},
          {CPOM_VT_TES_IN_OFFSET, {0, 0, 16}},
          {CPOM_VT_TES_IN_KIND, {2, 1, 2}}}},
        {"geometry",
         {{GL_VERTEX_SHADER, kVertex}, {GL_GEOMETRY_SHADER, kGeometry}, {GL_FRAGMENT_SHADER, kFragment}},
         {{CPOM_VT_VERTEX_OUT_OFFSET, {0, 16, 24}},
          {CPOM_VT_GEOMETRY_IN_OFFSET, {0, 16, 24}},
          {CPOM_VT_GEOMETRY_IN_KIND, {0, 0, 0}}}},
        {"tessellation and geometry",
         {{GL_VERTEX_SHADER, kVertex},
          {GL_TESS_CONTROL_SHADER, kTessControl},
          {GL_TESS_EVALUATION_SHADER, kTessEval},
          {GL_GEOMETRY_SHADER, kGeometryAfterTess},
          {GL_FRAGMENT_SHADER, kFragmentAfterGeometry}},
         {{CPOM_VT_TES_OUT_OFFSET, {0, 16}},
          {CPOM_VT_GEOMETRY_IN_OFFSET, {0, 16}},
          {CPOM_VT_GEOMETRY_IN_KIND, {0, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked linked = Link(c.shaders, false);
        EXPECT_EQ(linked.status, 1);
        EXPECT_EQ(linked.log, "");
        GLint uniforms = -7;
        gl.glGetProgramiv(linked.program, GL_ACTIVE_UNIFORMS, &uniforms);
        EXPECT_EQ(uniforms, 0) << "the driver's varying tables are not the application's uniforms";
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        gl.glUseProgram(linked.program);
        const gles_context* context = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(context->programs.current.linked, nullptr);
        const cpom_varying_tables& t = context->programs.current.linked->linked->varying_tables;
        for (const auto& [table, values] : c.inputs) {
            SCOPED_TRACE(testing::Message() << "table " << table);
            const cpom_varying_array& array = t.arrays[table];
            EXPECT_EQ(std::vector<uint32_t>(array.values, array.values + array.count), values);
        }
        gl.glUseProgram(0);
    }
}

// A separable vertex program, a separable program of both tessellation
// stages and a separable fragment program link and form a valid pipeline.
TEST_F(GlesVaryingTables, SeparableTessellationProgramsJoinInAPipeline)
{
    const Linked vertex = Link({{GL_VERTEX_SHADER, kVertex}}, true);
    const Linked tess = Link({{GL_TESS_CONTROL_SHADER, kTessControl}, {GL_TESS_EVALUATION_SHADER, kTessEval}}, true);
    const Linked fragment = Link({{GL_FRAGMENT_SHADER, kFragment}}, true);
    for (const Linked* linked : {&vertex, &tess, &fragment}) {
        EXPECT_EQ(linked->status, 1) << linked->log;
    }
    GLuint pipeline = 0;
    gl.glGenProgramPipelines(1, &pipeline);
    gl.glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vertex.program);
    gl.glUseProgramStages(pipeline, GL_TESS_CONTROL_SHADER_BIT | GL_TESS_EVALUATION_SHADER_BIT, tess.program);
    gl.glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, fragment.program);
    gl.glValidateProgramPipeline(pipeline);
    GLint valid = -7;
    gl.glGetProgramPipelineiv(pipeline, GL_VALIDATE_STATUS, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace gles_varying_tables_api_test
