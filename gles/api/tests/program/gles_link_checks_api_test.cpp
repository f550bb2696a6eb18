// The link checks as an application meets them through glLinkProgram on an
// OpenGL ES 3.2 context of the emulated device: link status and the whole
// info log for programs over the limits, with mismatching interfaces,
// attributes that do not fit and transform-feedback requests.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <string>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"

namespace gles_link_checks_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Declares a member with the same name as the GL function and the type the header gives that
// function, filled from a lookup by its name as a string. The leading :: is needed because the
// member hides the global function of that name inside the struct. A misspelt name fails to
// compile, as decltype finds no such declaration.
#define LC_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The entry points this file calls, looked up whenever a Gl is constructed because the lookups are
// default member initialisers. The table is handed by reference to the `before` callbacks, which
// are plain function pointers and so cannot reach the fixture's own member. A test that needs
// another GL function has to add it here first.
struct Gl {
    LC_FN(glCreateShader);
    LC_FN(glShaderSource);
    LC_FN(glCompileShader);
    LC_FN(glGetShaderiv);
    LC_FN(glGetShaderInfoLog);
    LC_FN(glCreateProgram);
    LC_FN(glAttachShader);
    LC_FN(glLinkProgram);
    LC_FN(glBindAttribLocation);
    LC_FN(glTransformFeedbackVaryings);
    LC_FN(glGetProgramiv);
    LC_FN(glGetProgramInfoLog);
    LC_FN(glUseProgram);
    LC_FN(glGetError);
};
#undef LC_FN

// Fixture of the tests below. Compile and Shader build single stages, Link builds whole programs
// from them and hands back status, log and program name, so a test can put its expectations in a
// table and compare the answers in one loop. Tests that look at linked state go on from the
// returned program name through glUseProgram to the context's current program.
class GlesLinkChecks : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so control comes
        // back here even after a failure. Without this check the context would be made current on
        // a fixture that is half set up.
        if (HasFatalFailure()) {
            return;
        }
        // Comes last because the GL calls in the helpers and tests need a current context. The
        // link checks also need a context of this version, since the sources go up to GLSL ES 3.20
        // and use geometry and compute stages.
        MakeCurrentEs32();
    }

    // What one compile gave. The shader name is kept even when the compile failed, because
    // StageFaultsTheCompilerRefuses attaches refused shaders to a program as well.
    struct Compiled {
        GLuint shader;
        GLint status;
        std::string log;
    };

    // Compiles one stage and reports the outcome without judging it, so that it serves both for
    // sources that must compile and for those that must be refused. Shader adds the expectation of
    // success on top.
    Compiled Compile(GLenum type, const std::string& source)
    {
        // The status starts at -7, which is neither GL_TRUE nor GL_FALSE, so a status query that
        // writes nothing matches neither expected outcome.
        Compiled result{gl.glCreateShader(type), -7, {}};
        EXPECT_NE(result.shader, 0u);
        // glShaderSource takes an array of strings, hence the address of a local pointer. The null
        // length array tells GL that the string ends at its terminating zero. GL copies the text
        // during the call, so the pointer need not outlive it.
        const char* text = source.c_str();
        gl.glShaderSource(result.shader, 1, &text, nullptr);
        gl.glCompileShader(result.shader);
        gl.glGetShaderiv(result.shader, GL_COMPILE_STATUS, &result.status);
        // The returned length leaves out the terminating zero, so the assign below takes exactly
        // the log's characters and tests can compare the whole text, trailing newline included. A
        // log longer than 4095 characters would be cut to the buffer. With an empty log the length
        // is 0 and the string stays empty.
        char log[4096] = {};
        GLsizei length = 0;
        gl.glGetShaderInfoLog(result.shader, sizeof(log), &length, log);
        result.log.assign(log, static_cast<size_t>(length));
        return result;
    }

    // For stages that are expected to compile. A refusal is recorded with the source and the log
    // but is not fatal, and the shader name is returned all the same. The link that follows then
    // most likely fails too, so the compile message is the one to read first.
    GLuint Shader(GLenum type, const std::string& source)
    {
        const Compiled compiled = Compile(type, source);
        EXPECT_EQ(compiled.status, 1) << source << compiled.log;
        return compiled.shader;
    }

    // What one link gave. The program name is valid whether the link succeeded or not, but tests
    // put it in use only after asserting that status is 1.
    struct Linked {
        GLint status;
        std::string log;
        GLuint program;
    };

    // Links the shaders {type, source}; `before` runs on the program before
    // the link.
    Linked Link(std::vector<std::pair<GLenum, std::string>> shaders, void (*before)(Gl&, GLuint) = nullptr)
    {
        // A fresh program for each call, so attribute bindings and capture requests made for one
        // table row cannot carry over to the next.
        const GLuint program = gl.glCreateProgram();
        for (const auto& [type, source] : shaders) {
            gl.glAttachShader(program, Shader(type, source));
        }
        // Attribute bindings and transform-feedback varyings take effect at the next link, so the
        // callback has to run between glCreateProgram and glLinkProgram. Run after the link, its
        // requests would leave the checked status and log as they were.
        if (before != nullptr) {
            before(gl, program);
        }
        gl.glLinkProgram(program);
        // GL keeps an error until it is read, so this also catches one raised by attaching the
        // shaders or by the `before` callback. A link that fails is reported through
        // GL_LINK_STATUS and the info log, which is why the expectation holds for the failing rows
        // too.
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "a failed link is no GL error";
        Linked result{-7, {}, program};
        gl.glGetProgramiv(program, GL_LINK_STATUS, &result.status);
        // Reads the log whether or not the link succeeded, so rows with status 1 can demand an
        // empty log. As in Compile, the length excludes the terminating zero and bounds the copy.
        char text[4096] = {};
        GLsizei length = 0;
        gl.glGetProgramInfoLog(program, sizeof(text), &length, text);
        result.log.assign(text, static_cast<size_t>(length));
        return result;
    }

    // Filled when the test object is constructed, which is before SetUp runs. Looking the
    // functions up therefore comes before the context is current; calling them has to wait until
    // after.
    Gl gl;
};

// A vertex stage without outputs of its own beyond gl_Position, and without uniforms. The rows
// about a fragment input that nothing feeds depend on that: an output named `shade` here would
// turn the expected failure into a match.
const char kVertex[] =
    "#version 320 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
// A fragment stage without inputs or uniforms. Paired with a special vertex or geometry stage it
// adds nothing to match or count, so the outcome comes from the other stage.
const char kFragment[] =
    "#version 320 es\n"
    "precision mediump float;\n"
    "out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";

// Builds a vertex stage that declares `count` vec4 inputs and reads each of them, so that none can
// be dropped as inactive before the attributes are placed. A count of 2 declares a0 and a1 and
// writes "vec4(0.0) + a0 + a1" to gl_Position; the leading vec4(0.0) keeps the expression valid
// for a count of 0.
std::string VertexWithInputs(int count)
{
    std::string text = "#version 300 es\n";
    std::string sum = "vec4(0.0)";
    for (int i = 0; i < count; ++i) {
        text += "in vec4 a" + std::to_string(i) + ";\n";
        sum += " + a" + std::to_string(i);
    }
    return text + "void main() { gl_Position = " + sum + "; }\n";
}

// Each row links one program and states the link status with the complete log. Rows mostly come in
// pairs that differ in one property, such as location 1021 against 1020, so a failing row shows
// which rule moved. A change to a message's wording, tabs or newlines fails the row as well.
TEST_F(GlesLinkChecks, LimitsInterfacesAndAttributesGiveTheirStatusAndLog)
{
    // 275 vec4 are 275 * 4 = 1100 components. The index comes from an attribute, so its value is
    // unknown at link time and the array cannot be cut down to a few used elements.
    const std::string big_vertex = "#version 320 es\nin vec4 position;\nuniform vec4 big[275];\n"
                                   "void main() { gl_Position = position + big[int(position.x)]; }\n";
    // The same 1100 components in a geometry stage, where going over 1024 fails the link. The loop
    // reads just big[0] to big[2], yet the expected log says 1100, so the count follows the
    // declared array size and not the elements read.
    const std::string big_geometry =
        "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
        "uniform vec4 big[275];\n"
        "void main() {\n"
        "  for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position + big[i]; EmitVertex(); }\n"
        "  EndPrimitive();\n"
        "}\n";
    // An array of four takes four locations in a row. From 1021 it covers 1021 to 1024, and the
    // expected message names 1024, the one past the limit. From 1020 it covers 1020 to 1023 and
    // links.
    auto located = [](int location) {
        return "#version 320 es\nin vec4 position;\nlayout(location = " + std::to_string(location) +
               ") uniform vec4 tints[4];\nvoid main() { gl_Position = position + tints[int(position.x)]; }\n";
    };
    // Gives the fragment stage a vec3 named `color` where vec4_in wants a vec4. It also serves the
    // capture rows, as a vertex stage with exactly one user-declared output that can be named.
    const std::string vec3_out = "#version 320 es\nout vec3 color;\n"
                                 "void main() { color = vec3(1.0); gl_Position = vec4(0.0); }\n";
    // The common fragment side of the interface rows: `color` is smooth, not invariant, and medium
    // precision by the default stated above it. Those rows vary the vertex stage against it, so
    // editing any of these properties changes what several rows test.
    const std::string vec4_in = "#version 320 es\nprecision mediump float;\nin vec4 color;\nout vec4 o;\n"
                                "void main() { o = color; }\n";
    // `before` is a plain function pointer, so the lambdas in the rows must not capture anything;
    // those without a callback pass nullptr. `log` is compared as a whole, which makes an empty
    // string a demand that the log be empty.
    const struct {
        const char* what;
        std::vector<std::pair<GLenum, std::string>> shaders;
        void (*before)(Gl&, GLuint);
        GLint status;
        const char* log;
    } cases[] = {
        // The program links; the GL program takes the link's log only when
        // the link fails, so the two warning lines do not reach it.
        {"1100 vertex uniform components", {{GL_VERTEX_SHADER, big_vertex}, {GL_FRAGMENT_SHADER, kFragment}}, nullptr,
         1, ""},
        {"1100 geometry uniform components",
         {{GL_VERTEX_SHADER, kVertex}, {GL_GEOMETRY_SHADER, big_geometry}, {GL_FRAGMENT_SHADER, kFragment}},
         nullptr,
         0,
         "L0005 The number of geometry uniform components (1100) is greater than the maximum number allowed "
         "(1024).\n"},
        {"four locations from 1021",
         {{GL_VERTEX_SHADER, located(1021)}, {GL_FRAGMENT_SHADER, kFragment}},
         nullptr,
         0,
         "L0005 Explicit location 1024 for uniform 'tints' exceeds limit.\n"},
        {"four locations from 1020", {{GL_VERTEX_SHADER, located(1020)}, {GL_FRAGMENT_SHADER, kFragment}}, nullptr, 1,
         ""},
        {"vec3 out, vec4 in",
         {{GL_VERTEX_SHADER, vec3_out}, {GL_FRAGMENT_SHADER, vec4_in}},
         nullptr,
         0,
         "L0008 The fragment floating-point variable color does not match the vertex variable color.\n"
         "\tThe vector size does not match.\n"},
        // Within one program a vertex output and its fragment input may
        // differ in precision (high against medium here).
        {"highp out, mediump in",
         {{GL_VERTEX_SHADER, "#version 320 es\nout vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, vec4_in}},
         nullptr,
         1,
         ""},
        {"declared highp out, declared mediump in",
         {{GL_VERTEX_SHADER, "#version 320 es\nout highp vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, "#version 320 es\nprecision mediump float;\nin mediump vec4 color;\nout vec4 o;\n"
                               "void main() { o = color; }\n"}},
         nullptr,
         1,
         ""},
        {"flat out, smooth in",
         {{GL_VERTEX_SHADER, "#version 320 es\nflat out vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, vec4_in}},
         nullptr,
         0,
         "L0008 The fragment floating-point variable color does not match the vertex variable color.\n"
         "\tThe qualifier does not match.\n"},
        // GLSL ES 1.00 wants a varying's invariance alike in both stages;
        // later versions do not.
        {"GLSL ES 1.00: an invariant output, a variant input",
         {{GL_VERTEX_SHADER, "invariant varying vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, "precision mediump float;\nvarying vec4 color;\n"
                               "void main() { gl_FragColor = color; }\n"}},
         nullptr,
         0,
         "L0008 The variable floating-point color is declared with inconsistent invariant qualifiers.\n\n"},
        {"GLSL ES 1.00: invariant in both stages",
         {{GL_VERTEX_SHADER, "invariant varying vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, "precision mediump float;\ninvariant varying vec4 color;\n"
                               "void main() { gl_FragColor = color; }\n"}},
         nullptr,
         1,
         ""},
        // The pragma makes every vertex output invariant.
        {"GLSL ES 1.00: outputs invariant by the pragma, a variant input",
         {{GL_VERTEX_SHADER, "#pragma STDGL invariant(all)\nvarying vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, "precision mediump float;\nvarying vec4 color;\n"
                               "void main() { gl_FragColor = color; }\n"}},
         nullptr,
         0,
         "L0008 The variable floating-point color is declared with inconsistent invariant qualifiers.\n\n"},
        {"GLSL ES 1.00: outputs invariant by the pragma, an invariant input",
         {{GL_VERTEX_SHADER, "# pragma STDGL invariant ( all )\nvarying vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, "precision mediump float;\ninvariant varying vec4 color;\n"
                               "void main() { gl_FragColor = color; }\n"}},
         nullptr,
         1,
         ""},
        {"GLSL ES 3.20: an invariant output, a variant input",
         {{GL_VERTEX_SHADER, "#version 320 es\ninvariant out vec4 color;\n"
                             "void main() { color = vec4(1.0); gl_Position = vec4(0.0); }\n"},
          {GL_FRAGMENT_SHADER, vec4_in}},
         nullptr,
         1,
         ""},
        {"uniforms of two precisions",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform mediump vec4 u;\nvoid main() { gl_Position = u; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nuniform highp vec4 u;\nout vec4 o;\n"
           "void main() { o = u; }\n"}},
         nullptr,
         0,
         "L0001 The fragment floating-point variable u does not match the vertex variable u.\n"
         "\tThe precision does not match.\n"},
        {"a uniform of the vertex stage's default precision",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform vec4 u;\nvoid main() { gl_Position = u; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nuniform highp vec4 u;\nout vec4 o;\n"
           "void main() { o = u; }\n"}},
         nullptr,
         1,
         ""},
        // A uniform's default precision counts as its precision.
        {"highp uniform, default precision",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform highp vec4 tint;\n"
                             "void main() { gl_Position = tint; }\n"},
          {GL_FRAGMENT_SHADER, "#version 320 es\nprecision mediump float;\nuniform vec4 tint;\n"
                               "out vec4 o;\nvoid main() { o = tint; }\n"}},
         nullptr,
         0,
         "L0001 The fragment floating-point variable tint does not match the vertex variable tint.\n"
         "\tThe precision does not match.\n"},
        {"highp uniform, highp default",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform vec4 tint;\n"
                             "void main() { gl_Position = tint; }\n"},
          {GL_FRAGMENT_SHADER, "#version 320 es\nprecision highp float;\nuniform vec4 tint;\n"
                               "out vec4 o;\nvoid main() { o = tint; }\n"}},
         nullptr,
         1,
         ""},
        {"a fragment input no vertex output feeds, not read",
         {{GL_VERTEX_SHADER, kVertex},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nin vec4 shade;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n"}},
         nullptr,
         1,
         ""},
        {"a fragment input no vertex output feeds, read",
         {{GL_VERTEX_SHADER, kVertex},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nin vec4 shade;\nout vec4 o;\nvoid main() { o = shade; }\n"}},
         nullptr,
         0,
         "L0007 Fragment shader uses a varying shade that has not been declared in the vertex shader.\n"},
        {"a block of std140 and one of the default layout",
         {{GL_VERTEX_SHADER,
           "#version 320 es\nlayout(std140) uniform Block { highp vec4 val; };\nvoid main() { gl_Position = val; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nuniform Block { highp vec4 val; };\nout vec4 o;\n"
           "void main() { o = val; }\n"}},
         nullptr,
         0,
         "L0001 The fragment interface block variable Block does not match the vertex variable Block.\n"
         "\tThe layout qualifier does not match.\n"},
        {"a row-major block member against a column-major one",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform Block { layout(row_major) highp mat4 m; };\n"
                             "void main() { gl_Position = m[0]; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\nuniform Block { highp mat4 m; };\nout vec4 o;\n"
           "void main() { o = m[0]; }\n"}},
         nullptr,
         0,
         "L0001 The fragment interface block variable Block does not match the vertex variable Block.\n"
         "\tThe matrix memory layout does not match.\n"
         "\tThe layout qualifier does not match.\n"},
        // Both blocks hold a row-major matrix, so their layout words agree
        // and only the members tell them apart.
        {"row-major members in other places",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform Block { layout(row_major) highp mat4 a; highp mat4 b; };\n"
                             "void main() { gl_Position = a[0] + b[0]; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\n"
           "uniform Block { highp mat4 a; layout(row_major) highp mat4 b; };\nout vec4 o;\n"
           "void main() { o = a[0] + b[0]; }\n"}},
         nullptr,
         0,
         "L0001 The fragment interface block variable Block does not match the vertex variable Block.\n"
         "\tThe matrix memory layout does not match.\n"},
        {"matching matrix members",
         {{GL_VERTEX_SHADER, "#version 320 es\nuniform Block { layout(row_major) highp mat4 a; highp mat4 b; };\n"
                             "void main() { gl_Position = a[0] + b[0]; }\n"},
          {GL_FRAGMENT_SHADER,
           "#version 320 es\nprecision mediump float;\n"
           "uniform Block { layout(row_major) highp mat4 a; highp mat4 b; };\nout vec4 o;\n"
           "void main() { o = a[0] + b[0]; }\n"}},
         nullptr,
         1,
         ""},
        {"17 vec4 attributes",
         {{GL_VERTEX_SHADER, VertexWithInputs(17)},
          {GL_FRAGMENT_SHADER,
           "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n"}},
         [](Gl& gl, GLuint program) { gl.glBindAttribLocation(program, 0, "a0"); },
         0,
         "L0003 Not able to fit attributes\n"},
        {"a captured name that is no output",
         {{GL_VERTEX_SHADER, vec3_out}, {GL_FRAGMENT_SHADER, kFragment}},
         [](Gl& gl, GLuint program) {
             // "color" is a real output of vec3_out and "missing" is not, so one bad name is
             // enough to fail the request. GL does not check the names when they are set but at
             // the link, which is why Link still sees no GL error. The array may be local because
             // GL keeps its own copy of the names.
             const char* const names[] = {"color", "missing"};
             gl.glTransformFeedbackVaryings(program, 2, names, GL_INTERLEAVED_ATTRIBS);
         },
         0,
         " Variable specified in the transform feedback varyings array is not declared as an output in the vertex "
         "shader.\n"},
        {"a captured output",
         {{GL_VERTEX_SHADER, vec3_out}, {GL_FRAGMENT_SHADER, kFragment}},
         [](Gl& gl, GLuint program) {
             // The fragment stage of this row does not read `color`. The output still counts as
             // declared, and capturing it alone is enough for the link to succeed.
             const char* const names[] = {"color"};
             gl.glTransformFeedbackVaryings(program, 1, names, GL_SEPARATE_ATTRIBS);
         },
         1,
         ""},
    };
    // SCOPED_TRACE adds the row's title to any failure inside the loop body, including those
    // raised in Link and Shader. The expectations are not fatal, so one wrong row does not hide
    // the ones after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked result = Link(c.shaders, c.before);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

// Interface blocks between stages match by block name, member by member:
// a vertex, geometry and fragment program passing one block along links
// and the geometry stage's input reads the block where the vertex record
// holds it (the block's vec4 and vec2 at 0, the position after them at
// 24); mismatching members, arrays of blocks of other sizes or an
// undeclared block fail with their lines.
TEST_F(GlesLinkChecks, InterfaceBlocksMatchAlongTheStages)
{
    // The instance is called `outs` here and `ins` in the stages that read it; the stages still
    // match because the block name Data is what counts. The position is written after the block in
    // the source, and the offsets checked below place it after the block in the record as well.
    const std::string vertex = "#version 320 es\nin vec4 position;\nout Data { vec4 tint; vec2 uv; } outs;\n"
                               "void main() { outs.tint = position; outs.uv = position.xy; gl_Position = position; }\n";
    // `ins[]` has no size of its own and takes it from the input primitive, three for triangles.
    // An input and an output block may both be called Data because the two directions are separate
    // interfaces. The stage reads the position through gl_in, which is what adds a second entry to
    // its input tables.
    const std::string geometry =
        "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
        "in Data { vec4 tint; vec2 uv; } ins[];\nout Data { vec4 tint; vec2 uv; } outs;\n"
        "void main() {\n"
        "  for (int i = 0; i < 3; ++i) {\n"
        "    outs.tint = ins[i].tint; outs.uv = ins[i].uv; gl_Position = gl_in[i].gl_Position; EmitVertex();\n"
        "  }\n"
        "  EndPrimitive();\n"
        "}\n";
    // Reads both members of the block, so neither side of the last interface has an unused member.
    const std::string fragment = "#version 320 es\nprecision mediump float;\nin Data { vec4 tint; vec2 uv; } ins;\n"
                                 "out vec4 o;\nvoid main() { o = ins.tint + ins.uv.xyxy; }\n";
    {
        SCOPED_TRACE("vertex, geometry, fragment");
        const Linked result =
            Link({{GL_VERTEX_SHADER, vertex}, {GL_GEOMETRY_SHADER, geometry}, {GL_FRAGMENT_SHADER, fragment}});
        // Fatal, because the lines below follow pointers into the linked program, which a failed
        // link would not provide.
        ASSERT_EQ(result.status, 1);
        EXPECT_EQ(result.log, "");
        // The linked tables are reached through the context's current program, so this program has
        // to be in use before they are read and must stay in use until the checks are done.
        gl.glUseProgram(result.program);
        const gles_context* context = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(context->programs.current.linked, nullptr);
        const cpom_varying_tables& t = context->programs.current.linked->linked->varying_tables;
        // Copies one table's `count` entries into a vector, so that a single comparison covers
        // both the length and the values, and a mismatch prints the two lists.
        auto values = [&t](uint32_t table) {
            return std::vector<uint32_t>(t.arrays[table].values, t.arrays[table].values + t.arrays[table].count);
        };
        // Offsets are in bytes: the vec4 takes 16 and the vec2 takes 8, so the position starts at
        // 16 + 8 = 24. The list has two entries because the block is placed as one unit and not
        // member by member.
        EXPECT_EQ(values(CPOM_VT_VERTEX_OUT_OFFSET), (std::vector<uint32_t>{0, 24}));
        // The block, then the position the stage reads through gl_in.
        EXPECT_EQ(values(CPOM_VT_GEOMETRY_IN_OFFSET), (std::vector<uint32_t>{0, 24}));
        EXPECT_EQ(values(CPOM_VT_GEOMETRY_IN_KIND), (std::vector<uint32_t>{0, 0}));
        // The record ends after the position: 24 bytes of block plus 16 for the vec4 make 40.
        EXPECT_EQ(t.sizes[CPOM_VS_GEOMETRY_INPUT_RECORD], 40u);
        gl.glUseProgram(0);
    }
    // Declares the block without an instance name, so the members are written as bare names.
    // Several rows read it through an instance called `ins`; having an instance name on one side
    // only does not count as a mismatch, so those rows fail for the member or block they change.
    const std::string anonymous_vertex = "#version 320 es\nout Data { vec4 tint; vec2 uv; };\n"
                                         "void main() { tint = vec4(1.0); uv = vec2(0.0); gl_Position = vec4(0.0); }\n";
    // `block` is the text from the block name up to an optional instance name, without the closing
    // semicolon, which is added here. `use` must be a vec4 expression, as it is assigned to `o`.
    // reading("Other { vec4 tint; } ins", "ins.tint") gives "in Other { vec4 tint; } ins;" and "o
    // = ins.tint;".
    auto reading = [](const char* block, const char* use) {
        return std::string("#version 320 es\nprecision mediump float;\nin ") + block +
               ";\nout vec4 o;\nvoid main() { o = " + use + "; }\n";
    };
    // The locations leave a gap: `tint` is at 1 and `uv` at 4, not at 2 where it would follow by
    // itself. In the row with a location on the whole block, `tint` takes the block's 1 and `uv`
    // states 4 again, so both sides agree although they are written differently.
    const std::string located_vertex =
        "#version 320 es\nout Data { layout(location = 1) vec4 tint; layout(location = 4) vec2 uv; } outs;\n"
        "void main() { outs.tint = vec4(1.0); outs.uv = vec2(0.0); gl_Position = vec4(0.0); }\n";
    // An array of two blocks. Against `ins[3]` the failure is reported for the array as a whole,
    // under the block name Data and not under the instance name.
    const std::string array_vertex = "#version 320 es\nout Data { vec4 tint; } outs[2];\n"
                                     "void main() { outs[0].tint = vec4(1.0); outs[1].tint = vec4(0.0);"
                                     " gl_Position = vec4(0.0); }\n";
    const struct {
        const char* what;
        // A reference to one of the strings built above, which therefore have to outlive the
        // table. The fragment text is held by value instead, since most rows make it on the spot
        // with `reading`.
        const std::string& vertex;
        std::string fragment;
        GLint status;
        const char* log;
    } cases[] = {
        {"the same members, no instance names", anonymous_vertex,
         reading("Data { vec4 tint; vec2 uv; }", "tint + uv.xyxy"), 1, ""},
        {"arrays of blocks of one size", array_vertex,
         reading("Data { vec4 tint; } ins[2]", "ins[0].tint + ins[1].tint"), 1, ""},
        {"arrays of blocks of other sizes", array_vertex,
         reading("Data { vec4 tint; } ins[3]", "ins[0].tint + ins[2].tint"), 0,
         "L0008 The fragment array variable Data does not match the vertex variable Data.\n"
         "\tThe array size does not match.\n"},
        {"a member of another size", anonymous_vertex,
         reading("Data { vec4 tint; vec3 uv; } ins", "ins.tint + ins.uv.xyzx"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe vector size does not match.\n"},
        {"a member of another name", anonymous_vertex,
         reading("Data { vec4 tint; vec2 st; } ins", "ins.tint + ins.st.xyxy"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe symbol name does not match.\n"},
        {"a block the vertex stage lacks", anonymous_vertex, reading("Other { vec4 tint; } ins", "ins.tint"), 0,
         "L0007 Fragment shader uses a varying Other that has not been declared in the vertex shader.\n"},
        // Members declared with their own locations match only at them.
        {"members at the same own locations", located_vertex,
         reading("Data { layout(location = 1) vec4 tint; layout(location = 4) vec2 uv; } ins", "ins.tint"), 1, ""},
        {"a located block, its members at the same locations", located_vertex,
         "#version 320 es\nprecision mediump float;\n"
         "layout(location = 1) in Data { vec4 tint; layout(location = 4) vec2 uv; } ins;\n"
         "out vec4 o;\nvoid main() { o = ins.tint; }\n",
         1, ""},
        {"a member at another own location", located_vertex,
         reading("Data { layout(location = 2) vec4 tint; layout(location = 4) vec2 uv; } ins", "ins.tint"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe location does not match.\n"},
    };
    // Links only the vertex and fragment stages; the three-stage path is covered by the scope
    // above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked result = Link({{GL_VERTEX_SHADER, c.vertex}, {GL_FRAGMENT_SHADER, c.fragment}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

// Structures are compared member by member, nested ones too: default-block
// uniform structures (and arrays of them) declared in both stages, and
// interface blocks whose members are structures; a block member declared
// with its own interpolation qualifier keeps it.
TEST_F(GlesLinkChecks, StructuresMatchMemberByMember)
{
    // `declaration` follows the word "uniform" and leaves out its last semicolon, so one argument
    // can hold several declarations: "Outer u;\nuniform Inner list[3]" gives two uniforms. The
    // default is highp to agree with the vertex stage's own default for floats; with mediump the
    // precision rule for uniforms would fail rows that are meant to test structure members.
    auto uniforms = [](const char* structs, const char* declaration, const char* use) {
        return std::string("#version 320 es\nprecision highp float;\n") + structs + "uniform " + declaration +
               ";\nout vec4 o;\nvoid main() { o = " + use + "; }\n";
    };
    // Inner sits in an array inside Outer, next to a plain vector and a matrix, so a comparison of
    // `u` has to go through an array into a nested structure. That nesting also shapes the logs: a
    // fault in Inner gives the inner reason first and then "Arrays do not match."
    const char* const kStructs =
        "struct Inner { float a; vec2 b; };\nstruct Outer { vec4 c; Inner inner[2]; mat3 m; };\n";
    // Reads `u` and `list` at several depths to keep both uniforms in use. The constructor's
    // arguments add up to four components: two from `b`, one from `m[2].x` and one from `a`. Rows
    // whose fragment stage leaves out `list` are not failed for it, as a uniform declared in one
    // stage has nothing to be compared with.
    const std::string uniform_vertex =
        std::string("#version 320 es\n") + kStructs +
        "uniform Outer u;\nuniform Inner list[3];\n"
        "void main() { gl_Position = u.c + vec4(u.inner[1].b, u.m[2].x, list[2].a); }\n";
    // Shared by the two sides of the matching row. The failing rows write their own variant of
    // this structure and change one thing in it: the type name, a member name or the member order.
    const char* const kBlockStructs = "struct Surface { vec3 normal; float gloss; };\n";
    // `members` and `writes` bring their own semicolons, unlike the declaration passed to
    // `uniforms`. With "flat float depth;" and "outs.depth = 1.0;" the stage declares "out Data {
    // flat float depth; } outs;" and writes that member before gl_Position.
    auto block_vertex = [](const char* structs, const char* members, const char* writes) {
        return std::string("#version 320 es\n") + structs + "out Data { " + members + " } outs;\nvoid main() { " +
               writes + " gl_Position = vec4(0.0); }\n";
    };
    // The default here is mediump although the vertex stage's floats are highp. That is no
    // mismatch, because a stage output and its input may differ in precision within one program,
    // while uniforms may not.
    auto block_fragment = [](const char* structs, const char* members, const char* use) {
        return std::string("#version 320 es\nprecision mediump float;\n") + structs + "in Data { " + members +
               " } ins;\nout vec4 o;\nvoid main() { o = " + use + "; }\n";
    };
    // Mixes a sampler with an ordinary value. The failing rows change the sampler's type, drop the
    // value or drop the sampler, and in those rows the expected log is the first line alone,
    // without a reason below it.
    const char* const kSamplerStructs = "struct Tex { sampler2D t; vec4 c; };\n";
    const std::string sampler_vertex = std::string("#version 320 es\n") + kSamplerStructs +
                                       "uniform Tex tex;\nvoid main() { gl_Position = texture(tex.t, tex.c.xy); }\n";
    // Writes all the members, including both of the nested structure. The rows that use it differ
    // in their fragment stage alone.
    const std::string surface_vertex =
        block_vertex(kBlockStructs, "Surface s; float depth;",
                     "outs.s.normal = vec3(1.0); outs.s.gloss = 0.5; outs.depth = 0.0;");
    // Both sources are held by value because the builders above return temporaries. A difference
    // in the type name gives just the line naming the variable, while a difference in a member
    // adds a line with the reason; the expected logs keep the two apart.
    const struct {
        const char* what;
        std::string vertex;
        std::string fragment;
        GLint status;
        const char* log;
    } cases[] = {
        {"the same uniform structures", uniform_vertex,
         uniforms(kStructs, "Outer u;\nuniform Inner list[3]", "u.c + list[0].b.xyxy"), 1, ""},
        {"a structure with a member fewer", uniform_vertex,
         uniforms("struct Inner { float a; };\nstruct Outer { vec4 c; Inner inner[2]; mat3 m; };\n",
                  "Outer u", "u.c"),
         0, "L0001 The fragment structure variable u does not match the vertex variable u.\n"
         "\tThe table members count does not match.\n\tArrays do not match.\n"},
        {"a nested member of another size", uniform_vertex,
         uniforms("struct Inner { float a; vec3 b; };\nstruct Outer { vec4 c; Inner inner[2]; mat3 m; };\n",
                  "Outer u", "u.c"),
         0, "L0001 The fragment structure variable u does not match the vertex variable u.\n"
         "\tThe vector size does not match.\n\tArrays do not match.\n"},
        {"a structure of another type name", uniform_vertex,
         uniforms("struct Inner { float a; vec2 b; };\nstruct Other { vec4 c; Inner inner[2]; mat3 m; };\n",
                  "Other u", "u.c"),
         0, "L0001 The fragment structure variable u does not match the vertex variable u.\n"},
        {"arrays of structures of other sizes", uniform_vertex,
         uniforms(kStructs, "Inner list[2]", "list[1].b.xyxy"), 0,
         "L0001 The fragment array variable list does not match the vertex variable list.\n"
         "\tThe array size does not match.\n"},
        {"the same structures holding samplers", sampler_vertex,
         uniforms(kSamplerStructs, "Tex tex", "texture(tex.t, tex.c.zw)"), 1, ""},
        {"structures holding samplers of other types", sampler_vertex,
         uniforms("struct Tex { samplerCube t; vec4 c; };\n", "Tex tex", "texture(tex.t, tex.c.xyz)"), 0,
         "L0001 The fragment structure variable tex does not match the vertex variable tex.\n"},
        {"structures holding samplers with a value fewer", sampler_vertex,
         uniforms("struct Tex { sampler2D t; };\n", "Tex tex", "texture(tex.t, vec2(0.5))"), 0,
         "L0001 The fragment structure variable tex does not match the vertex variable tex.\n"},
        {"structures holding samplers with a sampler fewer", sampler_vertex,
         uniforms("struct Tex { vec4 c; };\n", "Tex tex", "tex.c"), 0,
         "L0001 The fragment structure variable tex does not match the vertex variable tex.\n"},
        {"the same block structures", surface_vertex,
         block_fragment(kBlockStructs, "Surface s; float depth;", "vec4(ins.s.normal, ins.s.gloss + ins.depth)"), 1,
         ""},
        {"block structures of other type names", surface_vertex,
         block_fragment("struct Finish { vec3 normal; float gloss; };\n", "Finish s; float depth;",
                        "vec4(ins.s.normal, ins.s.gloss)"),
         0, "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"},
        {"a block structure member of another name", surface_vertex,
         block_fragment("struct Surface { vec3 normal; float shine; };\n", "Surface s; float depth;",
                        "vec4(ins.s.normal, ins.s.shine)"),
         0, "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe symbol name does not match.\n"},
        {"block structure members in another order", surface_vertex,
         block_fragment("struct Surface { float gloss; vec3 normal; };\n", "Surface s; float depth;",
                        "vec4(ins.s.normal, ins.s.gloss)"),
         0, "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe symbol name does not match.\n"},
        {"block structures with a matrix",
         block_vertex("struct Frame { mat3x2 m; };\n", "Frame f;", "outs.f.m = mat3x2(1.0);"),
         block_fragment("struct Frame { mat3x2 m; };\n", "Frame f;", "vec4(ins.f.m[2], ins.f.m[0])"), 1, ""},
        {"block structures with matrices of other columns",
         block_vertex("struct Frame { mat3x2 m; };\n", "Frame f;", "outs.f.m = mat3x2(1.0);"),
         block_fragment("struct Frame { mat2 m; };\n", "Frame f;", "vec4(ins.f.m[1], ins.f.m[0])"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tMatrix columns do not match.\n"},
        {"block matrices", block_vertex("", "mat3x2 m;", "outs.m = mat3x2(1.0);"),
         block_fragment("", "mat3x2 m;", "vec4(ins.m[2], ins.m[0])"), 1, ""},
        {"block matrices of other columns", block_vertex("", "mat3x2 m;", "outs.m = mat3x2(1.0);"),
         block_fragment("", "mat2 m;", "vec4(ins.m[1], ins.m[0])"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tMatrix columns do not match.\n"},
        {"a flat block member read smooth", block_vertex("", "flat float depth;", "outs.depth = 1.0;"),
         block_fragment("", "float depth;", "vec4(ins.depth)"), 0,
         "L0008 The fragment interface block variable Data does not match the vertex variable Data.\n"
         "\tThe qualifier does not match.\n"},
        {"flat block members", block_vertex("", "flat float depth;", "outs.depth = 1.0;"),
         block_fragment("", "flat float depth;", "vec4(ins.depth)"), 1, ""},
    };
    // A row whose source does not compile is reported by Shader with its text, which helps here
    // because the sources are put together from fragments of text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked result = Link({{GL_VERTEX_SHADER, c.vertex}, {GL_FRAGMENT_SHADER, c.fragment}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

// The captured outputs' buffers, as the link laid them out: interleaved
// into one buffer, or one buffer each in separate mode, every value at 32
// bits a component.
TEST_F(GlesLinkChecks, CapturedVaryingsGiveTheirBufferStrides)
{
    // The outputs have 4, 1, 3 and 4 components, so a buffer stride tells which of them it holds.
    // The fragment stage reads none of them; being captured is what keeps them needed.
    const std::string vertex = "#version 320 es\nout vec4 a;\nout float b;\nout vec3 c;\nout mat2 m;\n"
                               "void main() { a = vec4(1.0); b = 2.0; c = vec3(3.0); m = mat2(4.0);"
                               " gl_Position = vec4(0.0); }\n";
    // Static so that the lambdas below can use the names without capturing them; a capturing
    // lambda would not convert to the function pointer in the table. Captured together, the vec4
    // and the float take (4 + 1) * 4 = 20 bytes in a single buffer.
    static const char* const interleaved[] = {"a", "b"};
    // In separate mode these get a buffer each: the vec3 takes 3 * 4 = 12 bytes and the mat2, two
    // columns of two, takes 4 * 4 = 16 with no padding between its columns.
    static const char* const separate[] = {"c", "m"};
    // `strides` lists the expected stride of each buffer in order, so its length also states how
    // many buffers the link should have set up.
    const struct {
        const char* what;
        void (*before)(Gl&, GLuint);
        uint32_t separate;
        std::vector<uint32_t> strides;
    } cases[] = {
        {"interleaved vec4 and float",
         [](Gl& gl, GLuint program) {
             gl.glTransformFeedbackVaryings(program, 2, interleaved, GL_INTERLEAVED_ATTRIBS);
         },
         0,
         {20}},
        {"separate vec3 and mat2",
         [](Gl& gl, GLuint program) { gl.glTransformFeedbackVaryings(program, 2, separate, GL_SEPARATE_ATTRIBS); },
         1,
         {12, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked result = Link({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, kFragment}}, c.before);
        // The following lines read the linked program, so a failed link ends the test here and
        // shows its log.
        ASSERT_EQ(result.status, 1) << result.log;
        gl.glUseProgram(result.program);
        // Makes sure the program really went into use; otherwise the current linked state read
        // below would not be this program's.
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        const gles_context* context = static_cast<egl_context*>(contexts.back())->gles_context;
        ASSERT_NE(context->programs.current.linked, nullptr);
        const cpom_xfb_varying_list& xfb = context->programs.current.linked->linked->symbols.xfb;
        // Counts captured varyings, not buffers: it is 2 in both rows, while the buffer count is 1
        // for the interleaved row and 2 for the separate one.
        EXPECT_EQ(xfb.count, 2u);
        EXPECT_EQ(xfb.separate, c.separate);
        // The vertex stage is the last one before the fragment stage in these programs, so the
        // capture is taken from it.
        EXPECT_EQ(xfb.capture_stage, static_cast<uint32_t>(CPOM_STAGE_VERTEX));
        std::vector<uint32_t> strides;
        // The second bound keeps the loop inside the array when buffer_count is wrong. The error
        // is not lost, since the list of strides then differs in length from the expected one.
        for (uint32_t i = 0; i < xfb.buffer_count && i < CPOM_XFB_BUFFERS; ++i) {
            EXPECT_EQ(xfb.buffers[i].empty, 0u) << "buffer " << i;
            strides.push_back(xfb.buffers[i].stride);
        }
        EXPECT_EQ(strides, c.strides);
        gl.glUseProgram(0);
    }
}

// A GLSL ES 3.10 compute stage of one invocation with those declarations
// and that body.
std::string Compute(const std::string& declarations, const std::string& body = "")
{
    // The declarations start on the third row of the shader text and the body follows "void main()
    // {". The compiler messages expected below count on this: with one shared array and the Out
    // block the first body statement is on row 6 (0:6), with two arrays on row 7 (0:7). Adding a
    // row to this text shifts those messages.
    return "#version 310 es\nlayout(local_size_x = 1) in;\n" + declarations + "void main() {\n" + body + "}\n";
}

// `count` std140 blocks of one vec4 as one array of blocks, `qualifier`
// "uniform" or "buffer"; the code need not read them, as std140 blocks are
// active whether read or not.
std::string BlockArray(const char* qualifier, int count)
{
    // Each element of the array counts as a block of its own and takes the next binding, so a
    // count of 13 makes 13 blocks at bindings 0 to 12. Both kinds of block use the same text, so
    // the limit rows differ in the qualifier and the count alone.
    return std::string("layout(std140, binding = 0) ") + qualifier + " Block { highp vec4 val; } block[" +
           std::to_string(count) + "];\n";
}

// The compute stage's uniform and storage blocks at and one past their
// limits of 12 and 8.
TEST_F(GlesLinkChecks, ComputeBlocksAtAndPastTheirLimits)
{
    // The sum has to go somewhere visible, or the reads could be dropped and the row would repeat
    // the one without reads. Storage blocks have binding points separate from those of uniform
    // blocks, so binding 1 does not clash with the array's bindings.
    std::string read_thirteen = "layout(std430, binding = 1) buffer Out { highp vec4 sum; };\n";
    // Grows to "    sum = vec4(0.0) + block[0].val + ... + block[12].val"; the closing semicolon
    // and newline are added in the table. The indices are written out as constants, which names
    // each of the 13 blocks.
    std::string sum = "    sum = vec4(0.0)";
    for (int i = 0; i < 13; ++i) {
        sum += " + block[" + std::to_string(i) + "].val";
    }
    // Shared by two rows on purpose: 13 declared blocks give the same message whether the code
    // reads them or not.
    const char* const thirteen_blocks =
        "L0005 The number of compute uniform blocks (13) is greater than the maximum number allowed (12).\n";
    // Nine storage blocks break two limits at once. The compute stage is the program's sole stage,
    // so its count and the combined count are both 9 against 8, and the log holds a line for each.
    const struct {
        const char* what;
        std::string source;
        GLint status;
        const char* log;
    } cases[] = {
        {"12 uniform blocks, none read", Compute(BlockArray("uniform", 12)), 1, ""},
        {"13 uniform blocks, none read", Compute(BlockArray("uniform", 13)), 0, thirteen_blocks},
        {"13 uniform blocks, each read", Compute(BlockArray("uniform", 13) + read_thirteen, sum + ";\n"), 0,
         thirteen_blocks},
        {"8 storage blocks, none read", Compute(BlockArray("buffer", 8)), 1, ""},
        {"9 storage blocks, none read", Compute(BlockArray("buffer", 9)), 0,
         " The number of compute shader storage blocks (9) is greater than the maximum number allowed (8).\n"
         " The number of combined shader storage blocks (9) is greater than the maximum number allowed (8).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Link compiles through Shader, which expects success. The rows past a limit thus also
        // state that the compiler accepts the stage and that the refusal comes from the link.
        const Linked result = Link({{GL_COMPUTE_SHADER, c.source}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.log, c.log);
    }
}

// What the compiler refuses as the stage's own fault: `shared` variables
// past the 32768 bytes of a work group's storage (the message names the
// first variable past them where the code first uses it), constant
// indices past the one element of the sample masks (four samples at most),
// and a geometry stage that leaves out a primitive or its vertex count,
// which GLSL ES asks of the program: that stage compiles, its link fails.
// A refused stage fails the program's link too.
TEST_F(GlesLinkChecks, StageFaultsTheCompilerRefuses)
{
    // Gives the body a result to write, so that the reads of the shared arrays count as uses. It
    // is placed after the shared declarations, which puts it in the row count that the error
    // messages rely on.
    const std::string out = "layout(std430, binding = 0) buffer Out { highp uint result; };\n";
    // The statement starts on row 5 of the shader. gl_SampleMaskIn[1] is therefore reported at
    // 0:5, while the `past` row declares its index on 5 and uses it on 6. With four samples `past`
    // is (4 + 31) / 32 = 35 / 32 = 1 in whole numbers, one past the single element at index 0.
    auto sample_mask = [](const char* statement) {
        return std::string("#version 320 es\nprecision mediump float;\nout vec4 color;\nvoid main() {\n") +
               statement + "    color = vec4(1.0);\n}\n";
    };
    // The layouts are the sole difference between the geometry rows, each of which leaves out one
    // of the required declarations. The body emits a single vertex, enough for a valid main.
    auto geometry = [](const char* layouts) {
        return std::string("#version 320 es\n") + layouts +
               "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); }\n";
    };
    // `status` is the compile status here, not the link status. The shared rows sit right at the
    // limit: 8192 uints are 8192 * 4 = 32768 bytes and fit, 8193 make 32772. In the two-array row
    // neither array is too large alone, but 1024 * 16 + 1025 * 16 = 32784 is.
    const struct {
        const char* what;
        GLenum type;
        std::string source;
        GLint status;
        const char* log;
        // Null means that the link is expected to end the way the compile did. The default lets
        // rows without such a log leave the field out.
        const char* linkLog = nullptr;  // the program's log where only the link fails
    } cases[] = {
        {"32768 shared bytes", GL_COMPUTE_SHADER,
         Compute("shared uint values[8192];\n" + out, "    result = values[8191];\n"), 1, ""},
        {"32772 shared bytes", GL_COMPUTE_SHADER,
         Compute("shared uint values[8193];\n" + out, "    result = values[8192];\n"), 0,
         "ERROR: 0:6: 'values' : shared variables take 32772 bytes, more than the 32768 of a work group\n"},
        {"two arrays of 16384 and 16400 shared bytes", GL_COMPUTE_SHADER,
         Compute("shared vec4 a[1024];\nshared vec4 b[1025];\n" + out, "    result = uint(a[0].x + b[1024].x);\n"),
         0, "ERROR: 0:7: 'b' : shared variables take 32784 bytes, more than the 32768 of a work group\n"},
        {"gl_SampleMask[0]", GL_FRAGMENT_SHADER, sample_mask("    gl_SampleMask[0] = 1;\n"), 1, ""},
        {"gl_SampleMask[(gl_MaxSamples + 31) / 32]", GL_FRAGMENT_SHADER,
         sample_mask("    const highp int past = (gl_MaxSamples + 31) / 32;\n"
                     "    highp int v = gl_SampleMask[past];\n"),
         0, "ERROR: 0:6: '[' :  index out of range '1'\n"},
        {"a geometry stage of no input primitive", GL_GEOMETRY_SHADER,
         geometry("layout(triangle_strip, max_vertices = 3) out;\n"), 1, "",
         "ERROR: the geometry shader declares no input primitive\n"},
        {"a geometry stage of no output primitive", GL_GEOMETRY_SHADER,
         geometry("layout(triangles) in;\nlayout(max_vertices = 3) out;\n"), 1, "",
         "ERROR: the geometry shader declares no output primitive\n"},
        {"a geometry stage of no vertex count", GL_GEOMETRY_SHADER,
         geometry("layout(triangles) in;\nlayout(triangle_strip) out;\n"), 1, "",
         "ERROR: the geometry shader declares no max_vertices\n"},
        {"gl_SampleMaskIn[1]", GL_FRAGMENT_SHADER, sample_mask("    highp int v = gl_SampleMaskIn[1];\n"), 0,
         "ERROR: 0:5: '[' :  index out of range '1'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Uses Compile and not Shader, because a refusal is the expected outcome in several rows.
        const Compiled compiled = Compile(c.type, c.source);
        EXPECT_EQ(compiled.status, c.status);
        EXPECT_EQ(compiled.log, c.log);
        const GLuint program = gl.glCreateProgram();
        gl.glAttachShader(program, compiled.shader);
        // A program with a fragment or geometry stage needs a vertex stage to link, and one with a
        // geometry stage needs a fragment stage here as well. Supplying stages that are known to
        // compile leaves the tested stage as the reason for a failed link. A compute stage is
        // linked alone, since it cannot be combined with the others.
        if (c.type == GL_FRAGMENT_SHADER || c.type == GL_GEOMETRY_SHADER) {
            gl.glAttachShader(program, Shader(GL_VERTEX_SHADER, kVertex));
        }
        if (c.type == GL_GEOMETRY_SHADER) {
            gl.glAttachShader(program, Shader(GL_FRAGMENT_SHADER, kFragment));
        }
        gl.glLinkProgram(program);
        GLint linked = -7;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
        // Two expectations in one. Without a link log the link follows the compile, so a refused
        // stage must also give an unlinked program. With one the stage compiled but the link must
        // fail, as for the geometry stage that declares no input primitive: compile status 1, link
        // status 0.
        EXPECT_EQ(linked, c.linkLog == nullptr ? c.status : 0);
        // Looks for the message anywhere in the log, so other text around it is allowed, unlike in
        // the tests that compare the whole log. For a stage that the compiler refused, the
        // program's log is not checked.
        if (c.linkLog != nullptr) {
            char text[512] = {};
            gl.glGetProgramInfoLog(program, sizeof(text), nullptr, text);
            EXPECT_NE(std::string(text).find(c.linkLog), std::string::npos) << text;
        }
    }
}

}  // namespace gles_link_checks_api_test

namespace gles_link_checks_api_test {

// Rules of the GLSL ES specifications that piglit's parser tests hold the
// compiler and the linker to: the compile status of one stage, then the
// link status of a vertex and fragment pair.
TEST_F(GlesLinkChecks, ShadingLanguageRulesOfStagesAndPairs)
{
    // The sources without a #version line are GLSL ES 1.00, which is the language's default, so
    // the gl_FrontFacing rule is tried in both language versions. The precision row is the
    // accepting one: prototype and definition both say lowp, and that must not count as a
    // redeclaration with another type.
    const struct {
        const char* what;
        GLenum type;
        const char* source;
        bool compiles;
    } stages[] = {
        {"invariant gl_FrontFacing, ES 1.00", GL_FRAGMENT_SHADER,
         "invariant gl_FrontFacing;\nvoid main() { gl_FragColor = vec4(gl_FrontFacing ? 1.0 : 0.0); }\n", false},
        {"invariant gl_FrontFacing, ES 3.00", GL_FRAGMENT_SHADER,
         "#version 300 es\nprecision mediump float;\nout vec4 c;\ninvariant gl_FrontFacing;\n"
         "void main() { c = vec4(1.0); }\n",
         false},
        {"return precision as declared", GL_FRAGMENT_SHADER,
         "precision mediump float;\nlowp float f();\nlowp float f() { return 1.0; }\n"
         "void main() { gl_FragColor = vec4(f()); }\n",
         true},
    };
    for (const auto& c : stages) {
        SCOPED_TRACE(c.what);
        const Compiled compiled = Compile(c.type, c.source);
        // Holds the verdict and not its wording; the log is printed just to explain a mismatch.
        EXPECT_EQ(c.compiles ? 1 : 0, compiled.status) << compiled.log;
    }

    // Writes both gl_Position and gl_PointSize, as does the invariant variant below. The two
    // differ in the invariant declarations alone, so a change in the link's outcome can be put
    // down to those.
    const char* const plain_vertex = "attribute vec4 p;\nvoid main() { gl_Position = p; gl_PointSize = 1.0; }\n";
    // Declares both outputs invariant so that one source can serve the accepting row for
    // gl_FragCoord, which depends on gl_Position, and the one for gl_PointCoord, which depends on
    // gl_PointSize.
    const char* const invariant_vertex =
        "invariant gl_Position;\ninvariant gl_PointSize;\nattribute vec4 p;\n"
        "void main() { gl_Position = p; gl_PointSize = 1.0; }\n";
    // Each failing row is followed by its accepting partner, where the vertex stage alone is
    // changed. The pair shows that the rule itself is at work and not some other fault in the
    // fragment source.
    const struct {
        const char* what;
        const char* vertex;
        const char* fragment;
        bool links;
    } pairs[] = {
        {"invariant gl_FragCoord without an invariant gl_Position", plain_vertex,
         "invariant gl_FragCoord;\nvoid main() { gl_FragColor = gl_FragCoord; }\n", false},
        {"invariant gl_FragCoord with an invariant gl_Position", invariant_vertex,
         "invariant gl_FragCoord;\nvoid main() { gl_FragColor = gl_FragCoord; }\n", true},
        {"invariant gl_PointCoord without an invariant gl_PointSize", plain_vertex,
         "invariant gl_PointCoord;\nvoid main() { gl_FragColor = vec4(gl_PointCoord, 0.0, 1.0); }\n", false},
        {"invariant gl_PointCoord with an invariant gl_PointSize", invariant_vertex,
         "invariant gl_PointCoord;\nvoid main() { gl_FragColor = vec4(gl_PointCoord, 0.0, 1.0); }\n", true},
        {"a uniform of two precisions",
         "uniform highp float u;\nattribute vec4 p;\nvoid main() { gl_Position = p * u; }\n",
         "precision mediump float;\nuniform mediump float u;\nvoid main() { gl_FragColor = vec4(u); }\n", false},
        {"a uniform of one precision",
         "uniform mediump float u;\nattribute vec4 p;\nvoid main() { gl_Position = p * u; }\n",
         "precision mediump float;\nuniform mediump float u;\nvoid main() { gl_FragColor = vec4(u); }\n", true},
    };
    for (const auto& c : pairs) {
        SCOPED_TRACE(c.what);
        // Both stages go through Compile and are asserted to succeed before the program is made.
        // The rules in this table concern a pair of stages, so a failure must show up at the link;
        // a compile error would otherwise pass for the expected failed link.
        const Compiled vertex = Compile(GL_VERTEX_SHADER, c.vertex);
        const Compiled fragment = Compile(GL_FRAGMENT_SHADER, c.fragment);
        ASSERT_EQ(1, vertex.status) << vertex.log;
        ASSERT_EQ(1, fragment.status) << fragment.log;
        const GLuint program = gl.glCreateProgram();
        gl.glAttachShader(program, vertex.shader);
        gl.glAttachShader(program, fragment.shader);
        gl.glLinkProgram(program);
        // Starts at -1 so that a query that writes nothing fails the row, even one that expects
        // the link status to be 0.
        GLint status = -1;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
        EXPECT_EQ(c.links ? 1 : 0, status);
    }
}

}  // namespace gles_link_checks_api_test
