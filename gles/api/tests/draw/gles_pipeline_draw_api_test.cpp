// Draws and dispatches through a program pipeline object as an application
// sees them: the pipeline's stages are checked against each other at every
// call, a pipeline that fails records GL_INVALID_OPERATION with its debug
// message, leaves its validation status and log, and reaches no job; one
// that passes reaches the emulated device.  Through the entry points of
// libzentgl.so on an OpenGL ES 3.2 context.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string>
#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_pipeline_draw_api_test {

using GlesApiTests::Symbol;

#define PD_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
struct Gl {
    PD_GL_FN(glGetError);
    PD_GL_FN(glEnable);
    PD_GL_FN(glCreateShader);
    PD_GL_FN(glShaderSource);
    PD_GL_FN(glCompileShader);
    PD_GL_FN(glAttachShader);
    PD_GL_FN(glDeleteShader);
    PD_GL_FN(glCreateProgram);
    PD_GL_FN(glLinkProgram);
    PD_GL_FN(glProgramParameteri);
    PD_GL_FN(glGetProgramiv);
    PD_GL_FN(glGetProgramInfoLog);
    PD_GL_FN(glGetUniformLocation);
    PD_GL_FN(glProgramUniform1i);
    PD_GL_FN(glDeleteProgram);
    PD_GL_FN(glCreateShaderProgramv);
    PD_GL_FN(glGenProgramPipelines);
    PD_GL_FN(glBindProgramPipeline);
    PD_GL_FN(glUseProgramStages);
    PD_GL_FN(glValidateProgramPipeline);
    PD_GL_FN(glGetProgramPipelineiv);
    PD_GL_FN(glGetProgramPipelineInfoLog);
    PD_GL_FN(glDeleteProgramPipelines);
    PD_GL_FN(glDrawArrays);
    PD_GL_FN(glDispatchCompute);
    PD_GL_FN(glFinish);
    PD_GL_FN(glDebugMessageCallback);
};
#undef PD_GL_FN

struct Message {
    GLuint id;
    std::string text;
};

void GL_APIENTRY Collect(GLenum, GLenum type, GLuint id, GLenum, GLsizei length, const GLchar* text,
                         const void* user)
{
    if (type == GL_DEBUG_TYPE_ERROR) {
        auto* messages = static_cast<std::vector<Message>*>(const_cast<void*>(user));
        messages->push_back({id, std::string(text, static_cast<size_t>(length))});
    }
}

// The jobs of one type the device ran.
struct Ran {
    uint32_t index;
};
template <uint32_t kType>
bool CopyJob(const KmdModelJob* job, Ran* seen)
{
    if (job->type != kType) {
        return false;
    }
    seen->index = job->index;
    return true;
}

constexpr GLuint kNoCurrentProgram = 19;
constexpr GLuint kNotSeparable = 283;
constexpr GLuint kNoVertex = 285;
constexpr GLuint kNoEvaluation = 288;
constexpr GLuint kVaryingCount = 290;
constexpr GLuint kVaryingMismatch = 291;
constexpr GLuint kSamplerCount = 292;
constexpr GLuint kSamplerTypes = 293;
constexpr GLuint kStorageBlockCount = 294;

std::string TextOf(GLuint id)
{
    switch (id) {
    case kNoCurrentProgram:
        return "there is no current program object";
    case kNotSeparable:
        return "One of the PPO's installed programs was re-linked with GL_PROGRAM_SEPARABLE flag set to GL_FALSE";
    case kNoVertex:
        return "There is missing active program for the vertex stage";
    case kNoEvaluation:
        return "There is missing active program for the tessellation evaluation stage";
    case kVaryingCount:
        return "The number of varyings in the programA program differ from the number of varyings in the programB "
               "program";
    case kVaryingMismatch:
        return "Either the programA varying does not have a match in programB shader or they differ on declaration";
    case kSamplerCount:
        return "The sum of the number of active samplers for each active program exceeds the maximum number of "
               "texture image units allowed";
    case kSamplerTypes:
        return "Any two active samplers in the set of active program objects are of different types, but refer to "
               "the same texture image unit";
    case kStorageBlockCount:
        return "The sum of the number of active shader storage blocks for the current program pipeline object "
               "exceeds the limit";
    default:
        return "";
    }
}

// A vertex stage writing `outputs` (declarations ending in ';', each a
// float-based value named last) and a fragment stage reading `inputs`.
std::string Vertex(const std::string& outputs, const std::string& body = "")
{
    return "#version 320 es\n" + outputs + "\nvoid main() {\n" + body +
           "    gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0);\n}\n";
}
std::string Fragment(const std::string& inputs, const std::string& colour = "vec4(1.0)")
{
    return "#version 320 es\nprecision highp float;\n" + inputs +
           "\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = " + colour + "; }\n";
}

const char kControl[] =
    "#version 320 es\n"
    "layout(vertices = 3) out;\n"
    "void main() {\n"
    "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
    "    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
    "    gl_TessLevelInner[0] = 1.0;\n"
    "}\n";
const char kGeometry[] =
    "#version 320 es\n"
    "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
    "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive(); }\n";
const char kCompute[] =
    "#version 320 es\n"
    "layout(local_size_x = 4) in;\n"
    "void main() {}\n";

class GlesPipelineDrawApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        gl.glDebugMessageCallback(Collect, &messages);
        gl.glEnable(GL_DEBUG_OUTPUT);
        gl.glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        gl.glGenProgramPipelines(1, &pipeline);
        gl.glBindProgramPipeline(pipeline);
    }
    void TearDown() override
    {
        if (!contexts.empty()) {
            gl.glBindProgramPipeline(0);
            gl.glDeleteProgramPipelines(1, &pipeline);
            for (GLuint program : programs) {
                gl.glDeleteProgram(program);
            }
            gl.glDebugMessageCallback(nullptr, nullptr);
        }
        GlesApiContext::TearDown();
    }
    // A separable program of one stage; 0 (and a failure) when it does
    // not link.
    GLuint Separable(GLenum type, const std::string& source)
    {
        const char* text = source.c_str();
        const GLuint program = gl.glCreateShaderProgramv(type, 1, &text);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            char log[1024] = {};
            gl.glGetProgramInfoLog(program, sizeof(log), nullptr, log);
            ADD_FAILURE() << "does not link: " << log << "\n" << source;
            gl.glDeleteProgram(program);
            return 0;
        }
        programs.push_back(program);
        return program;
    }
    void Attach(GLuint program, GLenum type, const std::string& text)
    {
        const char* source = text.c_str();
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &source, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(program, shader);
        gl.glDeleteShader(shader);
    }
    // The pipeline's stages: each a stage bit and a program.
    void Install(const std::vector<std::pair<GLbitfield, GLuint>>& stages)
    {
        gl.glUseProgramStages(pipeline, GL_ALL_SHADER_BITS, 0);
        for (const auto& [bits, program] : stages) {
            gl.glUseProgramStages(pipeline, bits, program);
        }
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "stages installed";
    }
    // The pipeline's validation status and info log.
    std::pair<GLint, std::string> Status()
    {
        GLint status = -1;
        gl.glGetProgramPipelineiv(pipeline, GL_VALIDATE_STATUS, &status);
        char log[256] = {};
        GLsizei length = 0;
        gl.glGetProgramPipelineInfoLog(pipeline, sizeof(log), &length, log);
        return {status, std::string(log, static_cast<size_t>(length))};
    }
    // What glValidateProgramPipeline leaves.
    std::pair<GLint, std::string> Validated()
    {
        gl.glValidateProgramPipeline(pipeline);
        return Status();
    }
    // One call's error, its debug messages and whether a job of kType ran
    // for it (glFinish returns once the device ran what was submitted).
    template <uint32_t kType>
    GLenum Run(void (*call)(Gl&), std::vector<Message>& seen, bool& ran)
    {
        KmdJobRecorder<Ran> jobs(CopyJob<kType>);
        messages.clear();
        call(gl);
        const GLenum error = gl.glGetError();
        gl.glFinish();
        ran = !jobs.All().empty();
        seen = messages;
        return error;
    }
    // A draw of one triangle is refused with the message's error and text,
    // reaches no binning job, and leaves the message as the pipeline's log.
    void ExpectDrawRefused(GLuint id)
    {
        std::vector<Message> seen;
        bool ran = true;
        const GLenum error =
            Run<Kmd::GLES_JOB_BINNING>([](Gl& g) { g.glDrawArrays(GL_TRIANGLES, 0, 3); }, seen, ran);
        EXPECT_EQ(error, static_cast<GLenum>(GL_INVALID_OPERATION));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, id);
        EXPECT_EQ(seen[0].text, "Error:glDrawArrays::" + TextOf(id));
        EXPECT_FALSE(ran) << "the refused draw reached the device";
        EXPECT_EQ(Status(), std::make_pair(GLint{0}, TextOf(id)));
    }
    void ExpectDrawRuns()
    {
        std::vector<Message> seen;
        bool ran = false;
        const GLenum error =
            Run<Kmd::GLES_JOB_BINNING>([](Gl& g) { g.glDrawArrays(GL_TRIANGLES, 0, 3); }, seen, ran);
        EXPECT_EQ(error, static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_TRUE(seen.empty()) << seen.front().text;
        EXPECT_TRUE(ran) << "the draw's binning job ran";
        EXPECT_EQ(Status(), std::make_pair(GLint{1}, std::string()));
    }

    Gl gl;
    GLuint pipeline = 0;
    std::vector<GLuint> programs;
    std::vector<Message> messages;
};

// Separate vertex and fragment programs whose interface the draw refuses,
// each with the message of its first fault; glValidateProgramPipeline
// reports the same without an error.
TEST_F(GlesPipelineDrawApi, MismatchedInterfacesRefuseTheDraw)
{
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
        GLuint id;
    } cases[] = {
        {"an output without input", Vertex("out float a;\nout float b;", "a = 1.0; b = 2.0;\n"),
         Fragment("in float a;", "vec4(a)"), kVaryingCount},
        {"an input without output", Vertex("out float a;", "a = 1.0;\n"),
         Fragment("in float a;\nin float b;", "vec4(a + b)"), kVaryingCount},
        {"same count, another name", Vertex("out float a;", "a = 1.0;\n"), Fragment("in float b;", "vec4(b)"),
         kVaryingMismatch},
        {"the type", Vertex("out vec3 a;", "a = vec3(1.0);\n"), Fragment("in vec4 a;", "a"), kVaryingMismatch},
        {"the location", Vertex("layout(location = 1) out vec4 a;", "a = vec4(1.0);\n"),
         Fragment("layout(location = 2) in vec4 a;", "a"), kVaryingMismatch},
        {"a location on the input only", Vertex("out vec4 a;", "a = vec4(1.0);\n"),
         Fragment("layout(location = 0) in vec4 a;", "a"), kVaryingMismatch},
        {"a location on the output only", Vertex("layout(location = 0) out vec4 a;", "a = vec4(1.0);\n"),
         Fragment("in vec4 a;", "a"), kVaryingMismatch},
        // The located output pairs with the located input; the unlocated
        // one then finds no input of its name.
        {"a location on the output only, another input there",
         Vertex("layout(location = 0) out vec4 a;\nout vec4 b;", "a = vec4(1.0); b = vec4(1.0);\n"),
         Fragment("in vec4 a;\nlayout(location = 0) in vec4 b;", "a + b"), kVaryingMismatch},
        {"an array's length", Vertex("out float a[2];", "a[0] = 1.0; a[1] = 1.0;\n"),
         Fragment("in float a[3];", "vec4(a[0] + a[2])"), kVaryingMismatch},
        {"flat against smooth", Vertex("flat out vec4 a;", "a = vec4(1.0);\n"), Fragment("in vec4 a;", "a"),
         kVaryingMismatch},
        {"centroid against flat", Vertex("centroid out vec4 a;", "a = vec4(1.0);\n"),
         Fragment("flat in vec4 a;", "a"), kVaryingMismatch},
        {"a structure's interpolation", Vertex("struct S { float m; };\nflat out S s;", "s.m = 1.0;\n"),
         Fragment("struct S { float m; };\nin S s;", "vec4(s.m)"), kVaryingMismatch},
        // Precisions both sides declare must agree.
        {"the precision", Vertex("out mediump vec4 a;", "a = vec4(1.0);\n"), Fragment("in highp vec4 a;", "a"),
         kVaryingMismatch},
        {"the precision of located varyings", Vertex("layout(location = 1) out highp vec4 a;", "a = vec4(1.0);\n"),
         Fragment("layout(location = 1) in lowp vec4 a;", "a"), kVaryingMismatch},
        {"an array's precision", Vertex("out mediump float a[2];", "a[0] = 1.0; a[1] = 1.0;\n"),
         Fragment("in highp float a[2];", "vec4(a[0] + a[1])"), kVaryingMismatch},
        {"a structure member's precision",
         Vertex("struct S { float k; mediump vec2 m; };\nout S s;", "s.k = 1.0; s.m = vec2(1.0);\n"),
         Fragment("struct S { float k; highp vec2 m; };\nin S s;", "vec4(s.m, s.k, 1.0)"), kVaryingMismatch},
        {"a matrix's precision", Vertex("out mediump mat2 a;", "a = mat2(1.0);\n"), Fragment("in highp mat2 a;", "a[0].xyxy"),
         kVaryingMismatch},
        {"a block member's precision", Vertex("out Data { mediump vec4 a; } d;", "d.a = vec4(1.0);\n"),
         Fragment("in Data { highp vec4 a; } d;", "d.a"), kVaryingMismatch},
        {"a block member's interpolation", Vertex("out Data { flat vec4 a; } d;", "d.a = vec4(1.0);\n"),
         Fragment("in Data { vec4 a; } d;", "d.a"), kVaryingMismatch},
        {"a block member's own location", Vertex("out Data { layout(location = 1) vec4 a; } d;", "d.a = vec4(1.0);\n"),
         Fragment("in Data { layout(location = 2) vec4 a; } d;", "d.a"), kVaryingMismatch},
        {"a block member structure's type name",
         Vertex("struct S { vec4 m; };\nout Data { S s; } d;", "d.s.m = vec4(1.0);\n"),
         Fragment("struct T { vec4 m; };\nin Data { T s; } d;", "d.s.m"), kVaryingMismatch},
        {"a block member structure's member",
         Vertex("struct S { vec4 m; };\nout Data { S s; } d;", "d.s.m = vec4(1.0);\n"),
         Fragment("struct S { vec3 m; };\nin Data { S s; } d;", "d.s.m.xyzx"), kVaryingMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint vs = Separable(GL_VERTEX_SHADER, c.vertex);
        const GLuint fs = Separable(GL_FRAGMENT_SHADER, c.fragment);
        ASSERT_NE(vs, 0u);
        ASSERT_NE(fs, 0u);
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{0}, TextOf(c.id)));
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "validation records no error";
        ExpectDrawRefused(c.id);
    }
}

// Pipelines whose interfaces agree draw and leave a valid status, located
// and unlocated varyings mixed in either order included.
TEST_F(GlesPipelineDrawApi, MatchingInterfacesDraw)
{
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
    } cases[] = {
        {"no varyings", Vertex(""), Fragment("")},
        {"by name", Vertex("out vec2 uv;\nout float w;", "uv = vec2(1.0); w = 1.0;\n"),
         Fragment("in float w;\nin vec2 uv;", "vec4(uv, w, 1.0)")},
        {"located and unlocated, same order",
         Vertex("out vec2 uv;\nlayout(location = 3) out vec4 tint;", "uv = vec2(1.0); tint = vec4(1.0);\n"),
         Fragment("in vec2 uv;\nlayout(location = 3) in vec4 tint;", "tint * uv.x")},
        {"located and unlocated, other order",
         Vertex("out vec2 uv;\nlayout(location = 3) out vec4 tint;", "uv = vec2(1.0); tint = vec4(1.0);\n"),
         Fragment("layout(location = 3) in vec4 tint;\nin vec2 uv;", "tint * uv.x")},
        {"located first in the output, last in the input",
         Vertex("layout(location = 3) out vec4 tint;\nout vec2 uv;", "uv = vec2(1.0); tint = vec4(1.0);\n"),
         Fragment("in vec2 uv;\nlayout(location = 3) in vec4 tint;", "tint * uv.x")},
        {"by location, other names", Vertex("layout(location = 2) out vec4 a;", "a = vec4(1.0);\n"),
         Fragment("layout(location = 2) in vec4 b;", "b")},
        // Declaration order does not matter, names differing or not.
        {"by location under other names, and by name",
         Vertex("layout(location = 3) out vec4 a;\nout vec2 uv;", "a = vec4(1.0); uv = vec2(1.0);\n"),
         Fragment("in vec2 uv;\nlayout(location = 3) in vec4 z;", "z * uv.x")},
        {"by name, and by location under other names",
         Vertex("out vec2 uv;\nlayout(location = 3) out vec4 z;", "z = vec4(1.0); uv = vec2(1.0);\n"),
         Fragment("layout(location = 3) in vec4 a;\nin vec2 uv;", "a * uv.x")},
        {"flat on both sides", Vertex("flat out ivec2 n;\nflat out vec4 a;", "n = ivec2(1); a = vec4(1.0);\n"),
         Fragment("flat in ivec2 n;\nflat in vec4 a;", "a * float(n.x)")},
        // Only declared precisions are compared: a default (integers are
        // high in a vertex stage and medium in a fragment stage) is not.
        {"one precision declared, the other the default",
         Vertex("out mediump vec4 a;\nout mediump float b;", "a = vec4(1.0); b = 1.0;\n"),
         Fragment("in vec4 a;\nin mediump float b;", "a * b")},
        {"the default precisions", Vertex("flat out int n;", "n = 1;\n"), Fragment("flat in int n;", "vec4(n)")},
        {"a precision in a comment or in another structure",
         Vertex("struct T { mediump float m; };\nstruct S { float m; };\nout S s;\nout /* highp */ float c;",
                "s.m = 1.0; c = 1.0;\n"),
         Fragment("struct S { lowp float m; };\nin S s;\nin lowp float c;", "vec4(s.m, c, 0.0, 1.0)")},
        {"block members at their own locations",
         Vertex("out Data { layout(location = 3) vec4 a; layout(location = 1) vec2 b; } d;",
                "d.a = vec4(1.0); d.b = vec2(1.0);\n"),
         Fragment("in Data { layout(location = 3) vec4 a; layout(location = 1) vec2 b; } d;", "d.a + d.b.xyxy")},
        {"a block's members of one precision", Vertex("out Data { highp vec4 a; vec2 b; } d;", "d.a = vec4(1.0); d.b = vec2(1.0);\n"),
         Fragment("in Data { highp vec4 a; vec2 b; } d;", "d.a + d.b.xyxy")},
        {"a block member structure and flat members",
         Vertex("struct S { vec4 m; float k; };\nout Data { S s; flat int n; } d;",
                "d.s.m = vec4(1.0); d.s.k = 1.0; d.n = 1;\n"),
         Fragment("struct S { vec4 m; float k; };\nin Data { S s; flat int n; } d;", "d.s.m * d.s.k * float(d.n)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint vs = Separable(GL_VERTEX_SHADER, c.vertex);
        const GLuint fs = Separable(GL_FRAGMENT_SHADER, c.fragment);
        ASSERT_NE(vs, 0u);
        ASSERT_NE(fs, 0u);
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        ExpectDrawRuns();
        // A second draw validates again and still runs.
        ExpectDrawRuns();
    }
}

// Faults of the pipeline's stages rather than their interfaces: nothing
// installed, a stage another needs missing, and a program relinked without
// the separable flag, which the next draw sees.
TEST_F(GlesPipelineDrawApi, PipelinesMissingStagesOrSeparabilityRefuseTheDraw)
{
    ASSERT_FALSE(HasFatalFailure());
    ExpectDrawRefused(kNoCurrentProgram);
    const GLuint vs = Separable(GL_VERTEX_SHADER, Vertex(""));
    const GLuint fs = Separable(GL_FRAGMENT_SHADER, Fragment(""));
    const GLuint tcs = Separable(GL_TESS_CONTROL_SHADER, kControl);
    const GLuint gs = Separable(GL_GEOMETRY_SHADER, kGeometry);
    ASSERT_TRUE(vs != 0 && fs != 0 && tcs != 0 && gs != 0);
    {
        SCOPED_TRACE("control without evaluation");
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_TESS_CONTROL_SHADER_BIT, tcs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        ExpectDrawRefused(kNoEvaluation);
    }
    {
        SCOPED_TRACE("geometry without vertex");
        Install({{GL_GEOMETRY_SHADER_BIT, gs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        ExpectDrawRefused(kNoVertex);
    }
    {
        SCOPED_TRACE("relinked without the separable flag");
        const GLuint relinked = gl.glCreateProgram();
        programs.push_back(relinked);
        Attach(relinked, GL_VERTEX_SHADER, Vertex(""));
        gl.glProgramParameteri(relinked, GL_PROGRAM_SEPARABLE, GL_TRUE);
        gl.glLinkProgram(relinked);
        Install({{GL_VERTEX_SHADER_BIT, relinked}, {GL_FRAGMENT_SHADER_BIT, fs}});
        ExpectDrawRuns();
        // A program that is not separable holds both stages.
        Attach(relinked, GL_FRAGMENT_SHADER, Fragment(""));
        gl.glProgramParameteri(relinked, GL_PROGRAM_SEPARABLE, GL_FALSE);
        gl.glLinkProgram(relinked);
        GLint linked = 0;
        gl.glGetProgramiv(relinked, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        ExpectDrawRefused(kNotSeparable);
    }
}

// Samplers of different types in two stages on one texture unit refuse
// the draw, which glValidateProgramPipeline does not check: units follow
// uniform values.  Moving one sampler to another unit lets the draw run.
TEST_F(GlesPipelineDrawApi, SamplerTypesSharingAUnitAcrossStagesRefuseTheDraw)
{
    ASSERT_FALSE(HasFatalFailure());
    const GLuint vs = Separable(
        GL_VERTEX_SHADER, Vertex("uniform highp sampler2D flat2d;\nout vec4 c;", "c = texture(flat2d, vec2(0.5));\n"));
    const GLuint fs = Separable(GL_FRAGMENT_SHADER,
                                Fragment("uniform highp sampler3D deep;\nuniform highp sampler2D other;\nin vec4 c;",
                                         "c + texture(deep, vec3(0.5)) + texture(other, vec2(0.5))"));
    ASSERT_TRUE(vs != 0 && fs != 0);
    Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_FRAGMENT_SHADER_BIT, fs}});
    const GLint deep = gl.glGetUniformLocation(fs, "deep");
    const GLint other = gl.glGetUniformLocation(fs, "other");
    ASSERT_GE(deep, 0);
    ASSERT_GE(other, 0);
    // flat2d and other on unit 0 are of one type; deep is on unit 1.
    gl.glProgramUniform1i(fs, deep, 1);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ExpectDrawRuns();
    // deep joins flat2d on unit 0.
    gl.glProgramUniform1i(fs, other, 2);
    gl.glProgramUniform1i(fs, deep, 0);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Validated(), std::make_pair(GLint{1}, std::string()));
    ExpectDrawRefused(kSamplerTypes);
    gl.glProgramUniform1i(fs, deep, 1);
    ExpectDrawRuns();
}

// The samplers and the storage blocks of the installed programs are
// summed over the stage slots, a program counted once for each slot it is
// installed in: over 96 samplers or 8 storage blocks fail the validation
// (and refuse the draw).  The same stages from programs of one stage each
// stay within the sums.
TEST_F(GlesPipelineDrawApi, PipelinesOverTheirSamplerOrStorageBlockSumsRefuseTheDraw)
{
    ASSERT_FALSE(HasFatalFailure());
    // Sixteen samplers named by the prefix, their declarations and a sum
    // of reads of them.
    const auto samplers = [](const char* prefix) {
        std::pair<std::string, std::string> out{"", "vec4(0.0)"};
        for (int k = 0; k < 16; ++k) {
            const std::string name = prefix + std::to_string(k);
            out.first += "uniform highp sampler2D " + name + ";\n";
            out.second += " + texture(" + name + ", vec2(0.5))";
        }
        return out;
    };
    const auto [vertex_samplers, vertex_reads] = samplers("a");
    const auto [geometry_samplers, geometry_reads] = samplers("b");
    const auto [fragment_samplers, fragment_reads] = samplers("e");
    const std::string vertex = Vertex(vertex_samplers + "out vec4 c;", "c = " + vertex_reads + ";\n");
    const std::string geometry =
        "#version 320 es\n"
        "layout(points) in;\nlayout(points, max_vertices = 1) out;\n" +
        geometry_samplers +
        "in vec4 c[];\nout vec4 d;\n"
        "void main() {\n"
        "    d = c[0] + " +
        geometry_reads +
        ";\n"
        "    gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive();\n"
        "}\n";
    const std::string sampling = Fragment(fragment_samplers + "in vec4 d;", "d + " + fragment_reads);
    std::string blocks;
    std::string reads = "vec4(0.0)";
    for (int k = 0; k < 5; ++k) {
        const std::string n = std::to_string(k);
        blocks += "layout(std430, binding = " + n + ") buffer B" + n + " { vec4 v; } b" + n + ";\n";
        reads += " + b" + n + ".v";
    }
    const std::string storing = Fragment(blocks, reads);
    // One program holding every stage given, separable.
    const auto whole = [this](const std::vector<std::pair<GLenum, std::string>>& stages) {
        const GLuint program = gl.glCreateProgram();
        programs.push_back(program);
        for (const auto& [type, text] : stages) {
            Attach(program, type, text);
        }
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        gl.glLinkProgram(program);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        return program;
    };
    {
        // A geometry stage draws points only; the validation alone is
        // looked at.
        SCOPED_TRACE("48 samplers in one program of three stages");
        const GLuint all = whole({{GL_VERTEX_SHADER, vertex}, {GL_GEOMETRY_SHADER, geometry},
                                  {GL_FRAGMENT_SHADER, sampling}});
        Install({{GL_VERTEX_SHADER_BIT | GL_GEOMETRY_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, all}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{0}, TextOf(kSamplerCount)));
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "validation records no error";
    }
    {
        SCOPED_TRACE("the same samplers in programs of one stage each");
        const GLuint vs = Separable(GL_VERTEX_SHADER, vertex);
        const GLuint gs = Separable(GL_GEOMETRY_SHADER, geometry);
        const GLuint fs = Separable(GL_FRAGMENT_SHADER, sampling);
        ASSERT_TRUE(vs != 0 && gs != 0 && fs != 0);
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_GEOMETRY_SHADER_BIT, gs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{1}, std::string()));
    }
    {
        // A sampler array takes a unit for each element: four arrays of
        // four in each stage are 48 units, though only twelve
        // declarations.
        SCOPED_TRACE("48 sampler elements in arrays in one program of three stages");
        const auto arrays = [](const char* prefix) {
            std::pair<std::string, std::string> out{"", "vec4(0.0)"};
            for (int k = 0; k < 4; ++k) {
                const std::string name = prefix + std::to_string(k);
                out.first += "uniform highp sampler2D " + name + "[4];\n";
                for (int e = 0; e < 4; ++e) {
                    out.second += " + texture(" + name + "[" + std::to_string(e) + "], vec2(0.5))";
                }
            }
            return out;
        };
        const auto [vertex_arrays, vertex_array_reads] = arrays("a");
        const auto [geometry_arrays, geometry_array_reads] = arrays("b");
        const auto [fragment_arrays, fragment_array_reads] = arrays("e");
        const std::string vertex_of_arrays =
            Vertex(vertex_arrays + "out vec4 c;", "c = " + vertex_array_reads + ";\n");
        const std::string geometry_of_arrays =
            "#version 320 es\n"
            "layout(points) in;\nlayout(points, max_vertices = 1) out;\n" +
            geometry_arrays +
            "in vec4 c[];\nout vec4 d;\n"
            "void main() {\n"
            "    d = c[0] + " +
            geometry_array_reads +
            ";\n"
            "    gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive();\n"
            "}\n";
        const std::string fragment_of_arrays = Fragment(fragment_arrays + "in vec4 d;", "d + " + fragment_array_reads);
        const GLuint all = whole({{GL_VERTEX_SHADER, vertex_of_arrays}, {GL_GEOMETRY_SHADER, geometry_of_arrays},
                                  {GL_FRAGMENT_SHADER, fragment_of_arrays}});
        Install({{GL_VERTEX_SHADER_BIT | GL_GEOMETRY_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, all}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{0}, TextOf(kSamplerCount)));
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "validation records no error";
        const GLuint vs = Separable(GL_VERTEX_SHADER, vertex_of_arrays);
        const GLuint gs = Separable(GL_GEOMETRY_SHADER, geometry_of_arrays);
        const GLuint fs = Separable(GL_FRAGMENT_SHADER, fragment_of_arrays);
        ASSERT_TRUE(vs != 0 && gs != 0 && fs != 0);
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_GEOMETRY_SHADER_BIT, gs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{1}, std::string()));
    }
    {
        SCOPED_TRACE("five storage blocks in a program of two stages");
        const GLuint both = whole({{GL_VERTEX_SHADER, Vertex("")}, {GL_FRAGMENT_SHADER, storing}});
        Install({{GL_VERTEX_SHADER_BIT | GL_FRAGMENT_SHADER_BIT, both}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{0}, TextOf(kStorageBlockCount)));
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "validation records no error";
        ExpectDrawRefused(kStorageBlockCount);
    }
    {
        SCOPED_TRACE("the same storage blocks in a fragment program");
        const GLuint vs = Separable(GL_VERTEX_SHADER, Vertex(""));
        const GLuint fs = Separable(GL_FRAGMENT_SHADER, storing);
        ASSERT_TRUE(vs != 0 && fs != 0);
        Install({{GL_VERTEX_SHADER_BIT, vs}, {GL_FRAGMENT_SHADER_BIT, fs}});
        EXPECT_EQ(Validated(), std::make_pair(GLint{1}, std::string()));
    }
}

// A dispatch through a pipeline is checked as a draw is: it runs its
// compute job while the pipeline is valid and is refused with the message
// once the program was relinked without the separable flag.
TEST_F(GlesPipelineDrawApi, DispatchesValidateThePipeline)
{
    ASSERT_FALSE(HasFatalFailure());
    const GLuint cs = gl.glCreateProgram();
    programs.push_back(cs);
    Attach(cs, GL_COMPUTE_SHADER, kCompute);
    gl.glProgramParameteri(cs, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(cs);
    Install({{GL_COMPUTE_SHADER_BIT, cs}});
    const auto dispatch = [](Gl& g) { g.glDispatchCompute(1, 1, 1); };
    std::vector<Message> seen;
    bool ran = false;
    EXPECT_EQ(Run<Kmd::GLES_JOB_COMPUTE>(dispatch, seen, ran), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(ran) << "the dispatch's compute job ran";
    gl.glProgramParameteri(cs, GL_PROGRAM_SEPARABLE, GL_FALSE);
    gl.glLinkProgram(cs);
    EXPECT_EQ(Run<Kmd::GLES_JOB_COMPUTE>(dispatch, seen, ran), static_cast<GLenum>(GL_INVALID_OPERATION));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, kNotSeparable);
    EXPECT_EQ(seen[0].text, "Error:glDispatchCompute::" + TextOf(kNotSeparable));
    EXPECT_FALSE(ran) << "the refused dispatch reached the device";
}

}  // namespace gles_pipeline_draw_api_test
