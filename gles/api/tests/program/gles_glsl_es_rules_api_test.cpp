// GLSL ES rules a program must keep, as the GLSL ES specifications (1.00,
// 3.00) give them: compiled and linked through glShaderSource,
// glCompileShader and glLinkProgram of libzentgl.so on an OpenGL ES 3.2
// context.
#include <GLES3/gl32.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "gles/api/tests/gles_api_fixture.h"

namespace gles_glsl_es_rules_api_test {

using GlesApiTests::Symbol;

// Runs shader sources through the exported GL entry points and compares the outcome with what the
// language prescribes. Compile handles one shader and Links a vertex and fragment pair built on
// it; both return the info logs with the result, so that a failed expectation can print the
// compiler's own words. The tests are tables of sources with expected outcomes.
class GlesGlslEsRules : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override { SetUpCurrentEs32(); }

    // The shader of that source, its compile status and info log.
    static std::pair<GLuint, std::string> Compile(GLenum type, const char* text, GLint* status)
    {
        // Each entry point is looked up by name, with its type taken from the GL header's
        // declaration, so the calls go through the library's exported symbols.
        auto create = Symbol<decltype(&::glCreateShader)>("glCreateShader");
        auto source = Symbol<decltype(&::glShaderSource)>("glShaderSource");
        auto compile = Symbol<decltype(&::glCompileShader)>("glCompileShader");
        auto get = Symbol<decltype(&::glGetShaderiv)>("glGetShaderiv");
        auto log = Symbol<decltype(&::glGetShaderInfoLog)>("glGetShaderInfoLog");
        const GLuint shader = create(type);
        source(shader, 1, &text, nullptr);
        compile(shader);
        *status = -1;
        get(shader, GL_COMPILE_STATUS, status);
        // Zero-filled, so the log reads as an empty string if nothing is written. GL cuts a longer
        // log to the buffer size, terminator included.
        char buffer[4096] = {};
        log(shader, sizeof(buffer), nullptr, buffer);
        // The shader object is returned even when compilation failed; the caller has to delete it.
        return {shader, buffer};
    }

    // Whether the pair compiles and links, with the logs.
    static std::pair<bool, std::string> Links(const char* vertex, const char* fragment)
    {
        auto program_create = Symbol<decltype(&::glCreateProgram)>("glCreateProgram");
        auto attach = Symbol<decltype(&::glAttachShader)>("glAttachShader");
        auto link = Symbol<decltype(&::glLinkProgram)>("glLinkProgram");
        auto get = Symbol<decltype(&::glGetProgramiv)>("glGetProgramiv");
        auto log = Symbol<decltype(&::glGetProgramInfoLog)>("glGetProgramInfoLog");
        auto destroy_shader = Symbol<decltype(&::glDeleteShader)>("glDeleteShader");
        auto destroy_program = Symbol<decltype(&::glDeleteProgram)>("glDeleteProgram");
        GLint vs_status = 0;
        GLint fs_status = 0;
        // Both shaders are compiled, attached and linked whatever their status, so a single run
        // yields all three logs. A pair whose shader failed to compile simply ends up with ok
        // false.
        auto [vs, vs_log] = Compile(GL_VERTEX_SHADER, vertex, &vs_status);
        auto [fs, fs_log] = Compile(GL_FRAGMENT_SHADER, fragment, &fs_status);
        const GLuint program = program_create();
        attach(program, vs);
        attach(program, fs);
        link(program);
        GLint linked = -1;
        get(program, GL_LINK_STATUS, &linked);
        char buffer[4096] = {};
        log(program, sizeof(buffer), nullptr, buffer);
        // Deleting an attached shader only marks it; GL frees it once it is no longer attached,
        // which here happens when the program is deleted two lines below. The logs have already
        // been copied by then.
        destroy_shader(vs);
        destroy_shader(fs);
        destroy_program(program);
        const bool ok = vs_status == GL_TRUE && fs_status == GL_TRUE && linked == GL_TRUE;
        // The three logs are joined into one text, so a test can search for a message without
        // knowing whether the compiler or the linker reports it.
        return {ok, "vertex: " + vs_log + "\nfragment: " + fs_log + "\nprogram: " + buffer};
    }
};

// Without a #version line a shader is GLSL ES 1.00. Neither shared vertex shader declares
// gl_Position invariant, which is what the refused gl_FragCoord rows rely on.
constexpr char kEs1Vertex[] = "attribute vec4 p;\nvoid main() { gl_Position = p; }\n";
constexpr char kEs3Vertex[] = "#version 300 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n";

// The link's one message for each rule on the built-ins' invariance.
constexpr char kFragCoordRefused[] = "L0001 Builtin fragment shader variable gl_FragCoord is invariant while builtin "
                                     "vertex shader variable gl_Position is not.";
// The rows that expect this text declare gl_Position invariant in the vertex stage, so the refusal
// can only come from gl_PointSize.
constexpr char kPointCoordRefused[] = "L0001 Builtin fragment shader variable gl_PointCoord is invariant while builtin "
                                      "vertex shader variable gl_PointSize is not.";

// GLSL ES 1.00 (4.6.1): gl_FrontFacing is never invariant; gl_FragCoord
// may be declared invariant only with an invariant gl_Position, and
// gl_PointCoord only with an invariant gl_PointSize.  GLSL ES 3.00 lets
// only outputs be invariant.  Each refusal names what it refuses.
TEST_F(GlesGlslEsRules, BuiltInInvarianceFollowsTheLanguage)
{
    // The field refused serves as flag and as expected text: null means that the pair has to link,
    // anything else that it has to fail with that text in the logs.
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        const char* refused;  // a text the logs hold, null: the pair links
    };
    const Case cases[] = {
        {"gl_FrontFacing", kEs1Vertex,
         "precision mediump float;\ninvariant gl_FrontFacing;\n"
         "void main() { gl_FragColor = vec4(float(gl_FrontFacing)); }\n",
         "gl_FrontFacing"},
        {"gl_FragCoord without gl_Position", kEs1Vertex,
         "precision mediump float;\ninvariant gl_FragCoord;\nvoid main() { gl_FragColor = gl_FragCoord; }\n",
         kFragCoordRefused},
        {"gl_FragCoord declared only", kEs1Vertex,
         "precision mediump float;\ninvariant gl_FragCoord;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
         kFragCoordRefused},
        {"gl_FragCoord with gl_Position", "attribute vec4 p;\ninvariant gl_Position;\nvoid main() { gl_Position = p; }\n",
         "precision mediump float;\ninvariant gl_FragCoord;\nvoid main() { gl_FragColor = gl_FragCoord; }\n", nullptr},
        {"gl_PointCoord without gl_PointSize", "attribute vec4 p;\ninvariant gl_Position;\n"
         "void main() { gl_Position = p; gl_PointSize = 1.0; }\n",
         "precision mediump float;\ninvariant gl_PointCoord;\n"
         "void main() { gl_FragColor = vec4(gl_PointCoord, 0.0, 1.0); }\n",
         kPointCoordRefused},
        {"gl_PointCoord declared only", "attribute vec4 p;\ninvariant gl_Position;\n"
         "void main() { gl_Position = p; gl_PointSize = 1.0; }\n",
         "precision mediump float;\ninvariant gl_PointCoord;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
         kPointCoordRefused},
        {"gl_PointSize declared only", "attribute vec4 p;\ninvariant gl_PointSize;\nvoid main() { gl_Position = p; }\n",
         "precision mediump float;\ninvariant gl_PointCoord;\n"
         "void main() { gl_FragColor = vec4(gl_PointCoord, 0.0, 1.0); }\n",
         nullptr},
        {"gl_PointCoord with gl_PointSize",
         "attribute vec4 p;\ninvariant gl_PointSize;\nvoid main() { gl_Position = p; gl_PointSize = 1.0; }\n",
         "precision mediump float;\ninvariant gl_PointCoord;\n"
         "void main() { gl_FragColor = vec4(gl_PointCoord, 0.0, 1.0); }\n",
         nullptr},
        {"gl_FragCoord with every output invariant",
         "#pragma STDGL invariant(all)\nattribute vec4 p;\nvoid main() { gl_Position = p; }\n",
         "precision mediump float;\ninvariant gl_FragCoord;\nvoid main() { gl_FragColor = gl_FragCoord; }\n", nullptr},
        {"a varying declared invariant", "attribute vec4 p;\ninvariant varying vec4 v;\nvoid main() { v = p; gl_Position = p; }\n",
         "precision mediump float;\ninvariant varying vec4 v;\nvoid main() { gl_FragColor = v; }\n", nullptr},
        {"gl_Position alone", "attribute vec4 p;\ninvariant gl_Position;\nvoid main() { gl_Position = p; }\n",
         "precision mediump float;\nvoid main() { gl_FragColor = gl_FragCoord; }\n", nullptr},
        {"GLSL ES 3.00 gl_FragCoord", kEs3Vertex,
         "#version 300 es\nprecision mediump float;\ninvariant gl_FragCoord;\nout vec4 c;\n"
         "void main() { c = gl_FragCoord; }\n",
         "invariant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [ok, log] = Links(c.vertex, c.fragment);
        // Compares the outcome in both directions: a row with a refusal fails if the pair links,
        // and a row without one fails if it does not.
        EXPECT_EQ(c.refused == nullptr, ok) << log;
        if (c.refused != nullptr) {
            // Failing alone is not enough; the logs must hold the expected text, so a pair
            // rejected for an unrelated reason does not pass as the refusal under test.
            EXPECT_NE(std::string::npos, log.find(c.refused)) << log;
        }
    }
}

// GLSL ES: a function's definition and prototypes name the same return
// precision; overloads are functions of their own.
TEST_F(GlesGlslEsRules, AFunctionKeepsItsReturnPrecision)
{
    struct Case {
        const char* name;
        const char* fragment;
        bool compiles;
    };
    // In the overload row a highp f(vec2) stands between the lowp prototype and definition of
    // f(float). It must not be compared with them, since the parameter types make it another
    // function. The last row stores a highp result in a lowp variable, which is allowed: the rule
    // ties declarations of one function together, not a call and its target.
    const Case cases[] = {
        {"GLSL ES 1.00, prototype lowp, definition highp",
         "precision mediump float;\nlowp float f();\nhighp float f() { return 1.0; }\n"
         "void main() { gl_FragColor = vec4(f()); }\n",
         false},
        {"GLSL ES 3.00, prototype lowp, definition mediump",
         "#version 300 es\nprecision mediump float;\nlowp vec4 f(float x);\nout vec4 c;\n"
         "void main() { c = f(1.0); }\nmediump vec4 f(in highp float y) { return vec4(y); }\n",
         false},
        {"GLSL ES 1.00, the same precision", "precision mediump float;\nlowp float f(float a);\n"
         "lowp float f(float b) { return b; }\nvoid main() { gl_FragColor = vec4(f(1.0)); }\n",
         true},
        {"overloads of their own precisions",
         "precision mediump float;\nlowp float f(float a);\nhighp float f(vec2 a) { return a.x; }\n"
         "lowp float f(float a) { return a; }\nvoid main() { gl_FragColor = vec4(f(1.0) + f(vec2(1.0))); }\n",
         true},
        {"a variable initialised by a call", "precision mediump float;\nhighp float f() { return 1.0; }\n"
         "void main() { lowp float x = f(); gl_FragColor = vec4(x); }\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GLint status = -1;
        // The rule concerns a single shader, so the fragment source is only compiled and no
        // program is made.
        const auto [shader, log] = Compile(GL_FRAGMENT_SHADER, c.fragment, &status);
        // The status and log are already held in local values, so the shader can be deleted before
        // they are checked.
        Symbol<decltype(&::glDeleteShader)>("glDeleteShader")(shader);
        // The status starts at -1, which equals neither GL_TRUE nor GL_FALSE, so a query that
        // wrote nothing fails the check for either kind of row.
        EXPECT_EQ(c.compiles ? GL_TRUE : GL_FALSE, status) << log;
    }
}

// Valid GLSL ES 1.00 that compiles and links as written: arrays declared
// C-style as parameters, sequences of constants as constant expressions
// and globals initialised from constants; a uniform shared by both stages
// keeps one precision.
TEST_F(GlesGlslEsRules, GlslEs100ShapesCompileAndUniformsKeepOnePrecision)
{
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        bool links;
    };
    // A sequence has the value of its last operand: k is 3.0 + 2.0 = 5.0, g is 3.0, and u[(1, 2)]
    // has two elements, so u[1] is its last. A uniform is not a constant expression, so a global
    // initialised from one is refused. In the last row neither uniform names a precision: the
    // vertex stage defaults to highp for floats, while the fragment stage sets mediump, so the two
    // declarations differ just as in the row that spells them out.
    const Case cases[] = {
        {"an array parameter declared C-style", kEs1Vertex,
         "precision mediump float;\nvoid f(inout float x[2]) { x[1] = x[0]; }\n"
         "void main() { float a[2]; a[0] = 1.0; f(a); gl_FragColor = vec4(a[1]); }\n",
         true},
        {"a sequence as a constant initialiser", kEs1Vertex,
         "precision mediump float;\nconst float k = 3.0 + (1.0, 2.0);\n"
         "void main() { gl_FragColor = vec4(k); }\n",
         true},
        {"a sequence as an array size", kEs1Vertex,
         "precision mediump float;\nuniform float u[(1, 2)];\n"
         "void main() { gl_FragColor = vec4(u[1]); }\n",
         true},
        {"a global initialised from constants", kEs1Vertex,
         "precision mediump float;\nconst float c = 1.0;\nfloat g = (c, 3.0);\n"
         "void main() { gl_FragColor = vec4(g); }\n",
         true},
        {"a global initialised from a uniform", kEs1Vertex,
         "precision mediump float;\nuniform float u;\nfloat g = u;\n"
         "void main() { gl_FragColor = vec4(g); }\n",
         false},
        {"a uniform of one precision in both stages",
         "uniform mediump vec4 u;\nattribute vec4 p;\nvoid main() { gl_Position = p + u; }\n",
         "precision mediump float;\nuniform mediump vec4 u;\nvoid main() { gl_FragColor = u; }\n", true},
        {"a uniform of two precisions",
         "uniform highp vec4 u;\nattribute vec4 p;\nvoid main() { gl_Position = p + u; }\n",
         "precision mediump float;\nuniform mediump vec4 u;\nvoid main() { gl_FragColor = u; }\n", false},
        {"a uniform of the vertex stage's default precision",
         "uniform vec4 u;\nattribute vec4 p;\nvoid main() { gl_Position = p + u; }\n",
         "precision mediump float;\nuniform vec4 u;\nvoid main() { gl_FragColor = u; }\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [links, log] = Links(c.vertex, c.fragment);
        // Only the outcome is compared here, not the wording of a refusal; the logs are printed to
        // show which stage or the link decided it.
        EXPECT_EQ(c.links, links) << log;
    }
}

}  // namespace gles_glsl_es_rules_api_test
