// Advanced blend equations as an application sees them: a draw whose
// equation the fragment shader's blend_support qualifiers do not name is
// refused with GL_INVALID_OPERATION and its debug message, and never
// reaches the device, through the entry points of libzentgl.so on an
// OpenGL ES 3.2 context of the emulated device.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/api/tests/gles_debug_messages.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/uapi/gles_job_chain.h"

namespace gles_advanced_blend_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

#define AB_GL_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)
struct Gl {
    AB_GL_FN(glGetError);
    AB_GL_FN(glEnable);
    AB_GL_FN(glDisable);
    AB_GL_FN(glBlendEquation);
    AB_GL_FN(glCreateShader);
    AB_GL_FN(glShaderSource);
    AB_GL_FN(glCompileShader);
    AB_GL_FN(glGetShaderiv);
    AB_GL_FN(glDeleteShader);
    AB_GL_FN(glCreateProgram);
    AB_GL_FN(glAttachShader);
    AB_GL_FN(glLinkProgram);
    AB_GL_FN(glGetProgramiv);
    AB_GL_FN(glGetProgramInfoLog);
    AB_GL_FN(glDeleteProgram);
    AB_GL_FN(glUseProgram);
    AB_GL_FN(glCreateShaderProgramv);
    AB_GL_FN(glGenProgramPipelines);
    AB_GL_FN(glBindProgramPipeline);
    AB_GL_FN(glUseProgramStages);
    AB_GL_FN(glDeleteProgramPipelines);
    AB_GL_FN(glDrawArrays);
    AB_GL_FN(glFinish);
    AB_GL_FN(glDebugMessageCallback);
};
#undef AB_GL_FN

using Message = GlesApiTests::DebugMessage;
constexpr auto Collect = &GlesApiTests::CollectDebugMessage;

// The binning jobs the device ran: one per draw that reached it.
struct Binning {
    uint32_t index;
};
bool CopyBinning(const KmdModelJob* job, Binning* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    seen->index = job->index;
    return true;
}

// The advanced equations in their order, the order of the qualifiers'
// bits.
struct Equation {
    GLenum mode;
    const char* qualifier;
};
constexpr Equation kAdvanced[] = {
    {GL_MULTIPLY_KHR, "blend_support_multiply"},
    {GL_SCREEN_KHR, "blend_support_screen"},
    {GL_OVERLAY_KHR, "blend_support_overlay"},
    {GL_DARKEN_KHR, "blend_support_darken"},
    {GL_LIGHTEN_KHR, "blend_support_lighten"},
    {GL_COLORDODGE_KHR, "blend_support_colordodge"},
    {GL_COLORBURN_KHR, "blend_support_colorburn"},
    {GL_HARDLIGHT_KHR, "blend_support_hardlight"},
    {GL_SOFTLIGHT_KHR, "blend_support_softlight"},
    {GL_DIFFERENCE_KHR, "blend_support_difference"},
    {GL_EXCLUSION_KHR, "blend_support_exclusion"},
    {GL_HSL_HUE_KHR, "blend_support_hsl_hue"},
    {GL_HSL_SATURATION_KHR, "blend_support_hsl_saturation"},
    {GL_HSL_COLOR_KHR, "blend_support_hsl_color"},
    {GL_HSL_LUMINOSITY_KHR, "blend_support_hsl_luminosity"},
};

constexpr char kVertex[] =
    "#version 320 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";
constexpr char kSeparableVertex[] =
    "#version 320 es\n"
    "out gl_PerVertex { vec4 gl_Position; };\n"
    "void main() { gl_Position = vec4(float(gl_VertexID), 0.0, 0.0, 1.0); }\n";

// A fragment shader that declares `qualifiers` (none when empty).
std::string Fragment(const std::string& qualifiers)
{
    std::string text = "#version 320 es\nprecision mediump float;\n";
    if (!qualifiers.empty()) {
        text += "layout(" + qualifiers + ") out;\n";
    }
    return text + "layout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(0.5); }\n";
}

constexpr char kRefusal[] = "Error:glDrawArrays::fragment shader used with incompatible advanced blending equation";
constexpr GLuint kRefusalId = 177;

class GlesAdvancedBlendApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        gl.glDebugMessageCallback(Collect, &messages);
        gl.glEnable(GL_DEBUG_OUTPUT);
        gl.glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    }
    // Separable vertex and fragment programs (the fragment one naming
    // multiply) in a bound pipeline object.
    void BindMultiplyPipeline()
    {
        const char* vertex_source = kSeparableVertex;
        const std::string fragment_text = Fragment("blend_support_multiply");
        const char* fragment_source = fragment_text.c_str();
        vertex = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertex_source);
        fragment = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &fragment_source);
        GLint linked = 0;
        gl.glGetProgramiv(vertex, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        gl.glGetProgramiv(fragment, GL_LINK_STATUS, &linked);
        ASSERT_EQ(linked, GL_TRUE);
        gl.glGenProgramPipelines(1, &pipeline);
        gl.glBindProgramPipeline(pipeline);
        gl.glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vertex);
        gl.glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, fragment);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    void ReleasePipeline()
    {
        gl.glBindProgramPipeline(0);
        gl.glDeleteProgramPipelines(1, &pipeline);
        gl.glDeleteProgram(vertex);
        gl.glDeleteProgram(fragment);
    }
    GLuint vertex = 0;
    GLuint fragment = 0;
    GLuint pipeline = 0;
    void TearDown() override
    {
        if (gl.glDebugMessageCallback != nullptr && !contexts.empty()) {
            gl.glDebugMessageCallback(nullptr, nullptr);
        }
        GlesApiContext::TearDown();
    }

    GLuint Shader(GLenum kind, const std::string& text)
    {
        const GLuint shader = gl.glCreateShader(kind);
        const char* source = text.c_str();
        gl.glShaderSource(shader, 1, &source, nullptr);
        gl.glCompileShader(shader);
        GLint compiled = 0;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, GL_TRUE) << text;
        return shader;
    }
    // A linked program of the vertex shader and the fragment shader that
    // declares `qualifiers`; 0 when it does not link.
    GLuint Program(const std::string& qualifiers)
    {
        const GLuint program = gl.glCreateProgram();
        const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
        const GLuint fragment = Shader(GL_FRAGMENT_SHADER, Fragment(qualifiers));
        gl.glAttachShader(program, vertex);
        gl.glAttachShader(program, fragment);
        gl.glLinkProgram(program);
        gl.glDeleteShader(vertex);
        gl.glDeleteShader(fragment);
        GLint linked = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            char log[512] = {};
            gl.glGetProgramInfoLog(program, sizeof(log), nullptr, log);
            ADD_FAILURE() << "the program does not link: " << log;
            gl.glDeleteProgram(program);
            return 0;
        }
        return program;
    }

    // Draws once with `mode` (blending enabled when `blend`) and reports
    // the error the draw recorded; `drawn` tells whether its binning job
    // ran, `refusals` how many debug messages of the refusal it logged.
    GLenum Draw(GLenum mode, bool blend, bool& drawn, size_t& refusals)
    {
        KmdJobRecorder<Binning> binning(CopyBinning);
        messages.clear();
        gl.glBlendEquation(mode);
        if (blend) {
            gl.glEnable(GL_BLEND);
        } else {
            gl.glDisable(GL_BLEND);
        }
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "blend state";
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        const GLenum error = gl.glGetError();
        // glFinish returns once the device ran what was submitted.
        gl.glFinish();
        drawn = !binning.All().empty();
        refusals = 0;
        for (const Message& m : messages) {
            EXPECT_EQ(m.text, kRefusal);
            EXPECT_EQ(m.id, kRefusalId);
            EXPECT_EQ(m.type, static_cast<GLenum>(GL_DEBUG_TYPE_ERROR));
            ++refusals;
        }
        return error;
    }
    // Expects the draw of `mode` to run (accepted) or to be refused with
    // its error and message and to reach no job.  Without `jobs` the
    // accepted draw is not looked for on the device.
    void ExpectDraw(GLenum mode, bool blend, bool accepted, bool jobs = true)
    {
        bool drawn = false;
        size_t refusals = 0;
        const GLenum error = Draw(mode, blend, drawn, refusals);
        if (accepted) {
            EXPECT_EQ(error, static_cast<GLenum>(GL_NO_ERROR));
            EXPECT_EQ(refusals, 0u);
            EXPECT_TRUE(drawn || !jobs) << "the draw's binning job ran";
        } else {
            EXPECT_EQ(error, static_cast<GLenum>(GL_INVALID_OPERATION));
            EXPECT_EQ(refusals, 1u);
            EXPECT_FALSE(drawn) << "the refused draw reached the device";
        }
    }

    Gl gl;
    std::vector<Message> messages;
};

// What the qualifiers accept, with blending on draw buffer 0: their own
// equations, every advanced one for all_equations, the basic equations
// always, and anything once blending is off.
TEST_F(GlesAdvancedBlendApi, DrawsRunOnlyWithEquationsTheShaderSupports)
{
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* qualifiers;
        GLenum mode;
        bool blend;
        bool accepted;
    } cases[] = {
        {"blend_support_multiply", GL_MULTIPLY_KHR, true, true},
        {"blend_support_multiply", GL_SCREEN_KHR, true, false},
        {"", GL_MULTIPLY_KHR, true, false},
        {"", GL_HSL_LUMINOSITY_KHR, true, false},
        {"", GL_MULTIPLY_KHR, false, true},
        {"", GL_FUNC_ADD, true, true},
        {"", GL_MAX, true, true},
        {"blend_support_screen", GL_FUNC_SUBTRACT, true, true},
        // Several qualifiers add up, the first and the last bit among them.
        {"blend_support_multiply, blend_support_hsl_luminosity", GL_HSL_LUMINOSITY_KHR, true, true},
        {"blend_support_multiply, blend_support_hsl_luminosity", GL_MULTIPLY_KHR, true, true},
        {"blend_support_multiply, blend_support_hsl_luminosity", GL_HSL_COLOR_KHR, true, false},
        {"blend_support_all_equations", GL_HSL_COLOR_KHR, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.qualifiers) + " / " + std::to_string(c.mode) + (c.blend ? "" : " unblended"));
        const GLuint program = Program(c.qualifiers);
        ASSERT_NE(program, 0u);
        gl.glUseProgram(program);
        ExpectDraw(c.mode, c.blend, c.accepted);
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
}

// Each qualifier names its own equation and no other: a shader declaring
// one equation draws with it and is refused with its neighbour; one
// declaring all equations draws with each.
TEST_F(GlesAdvancedBlendApi, EachQualifierNamesItsOwnEquation)
{
    ASSERT_FALSE(HasFatalFailure());
    const size_t count = sizeof(kAdvanced) / sizeof(kAdvanced[0]);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(kAdvanced[i].qualifier);
        const GLuint program = Program(kAdvanced[i].qualifier);
        ASSERT_NE(program, 0u);
        gl.glUseProgram(program);
        ExpectDraw(kAdvanced[i].mode, true, true);
        ExpectDraw(kAdvanced[(i + 1) % count].mode, true, false);
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
    const GLuint all = Program("blend_support_all_equations");
    ASSERT_NE(all, 0u);
    gl.glUseProgram(all);
    for (const Equation& e : kAdvanced) {
        SCOPED_TRACE(e.qualifier);
        ExpectDraw(e.mode, true, true);
    }
    gl.glUseProgram(0);
    gl.glDeleteProgram(all);
}

// A program pipeline's fragment program is held to its own qualifiers; a
// refused draw leaves the pipeline accepting a supported equation.  (The
// error and the message tell the two apart here; that accepted pipeline
// draws reach the device is the next test's.)
TEST_F(GlesAdvancedBlendApi, PipelineFragmentProgramIsChecked)
{
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(BindMultiplyPipeline());
    {
        SCOPED_TRACE("screen");
        ExpectDraw(GL_SCREEN_KHR, true, false);
    }
    {
        SCOPED_TRACE("multiply");
        ExpectDraw(GL_MULTIPLY_KHR, true, true, false);
    }
    ReleasePipeline();
}

// A pipeline object's draw reaches the device like a program's: with the
// basic equation, with blending off and on, and with an advanced equation
// its fragment stage names.
TEST_F(GlesAdvancedBlendApi, PipelineDrawsReachTheDevice)
{
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(BindMultiplyPipeline());
    const struct {
        GLenum mode;
        bool blend;
    } cases[] = {{GL_FUNC_ADD, false}, {GL_FUNC_ADD, true}, {GL_MULTIPLY_KHR, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << " blend " << c.blend);
        ExpectDraw(c.mode, c.blend, true);
    }
    ReleasePipeline();
}

}  // namespace gles_advanced_blend_api_test
