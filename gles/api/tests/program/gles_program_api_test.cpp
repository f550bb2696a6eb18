// Shader and program objects as an application sees them through the GL
// entry points of libzentgl.so on the emulated device: GLSL ES 3.00 pairs
// compiled and linked through the stand-in compiler, the link checks'
// logs, the errors with the messages behind them, the program queries,
// resource naming, and program binaries saved and restored.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/egl/egl_context.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "umd/utils/core/sha1.h"

namespace gles_program_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// Declares one member with the exact function type of the global prototype and fills it by looking
// up the same name at run time. The `::` is needed because the member hides the prototype inside
// the struct, and a missing prototype stops the build instead of giving a wrongly typed pointer.
// The name is stringized too, so one argument supplies the type, the member and the lookup key.
#define PG_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

// The GL entry points the tests call, looked up again whenever a fixture object is constructed.
// The pointers carry no context: a call acts on whichever context is current on the thread, so
// tests that switch contexts keep using this one table. To add an entry point, its prototype must
// come from one of the GL headers included above.
struct Gl {
    PG_FN(glCreateShader);
    PG_FN(glDeleteShader);
    PG_FN(glShaderSource);
    PG_FN(glCompileShader);
    PG_FN(glShaderBinary);
    PG_FN(glCreateProgram);
    PG_FN(glDeleteProgram);
    PG_FN(glAttachShader);
    PG_FN(glDetachShader);
    PG_FN(glLinkProgram);
    PG_FN(glUseProgram);
    PG_FN(glValidateProgram);
    PG_FN(glBindAttribLocation);
    PG_FN(glIsProgram);
    PG_FN(glIsShader);
    PG_FN(glGetShaderiv);
    PG_FN(glGetProgramiv);
    PG_FN(glGetShaderInfoLog);
    PG_FN(glGetProgramInfoLog);
    PG_FN(glGetShaderSource);
    PG_FN(glGetAttachedShaders);
    PG_FN(glGetAttribLocation);
    PG_FN(glGetUniformLocation);
    PG_FN(glGetActiveAttrib);
    PG_FN(glGetActiveUniform);
    PG_FN(glGetUniformIndices);
    PG_FN(glGetActiveUniformsiv);
    PG_FN(glGetUniformBlockIndex);
    PG_FN(glGetActiveUniformBlockName);
    PG_FN(glGetActiveUniformBlockiv);
    PG_FN(glUniformBlockBinding);
    PG_FN(glGetProgramBinary);
    PG_FN(glProgramBinary);
    PG_FN(glProgramParameteri);
    PG_FN(glTransformFeedbackVaryings);
    PG_FN(glGetTransformFeedbackVarying);
    PG_FN(glGetFragDataLocation);
    PG_FN(glGetProgramInterfaceiv);
    PG_FN(glGetProgramResourceIndex);
    PG_FN(glGetProgramResourceName);
    PG_FN(glGetProgramResourceLocation);
    PG_FN(glGetProgramResourceiv);
    PG_FN(glGetIntegerv);
    PG_FN(glUniform1i);
    PG_FN(glUniform4fv);
    PG_FN(glUniformMatrix4fv);
    PG_FN(glGetUniformfv);
    PG_FN(glGetUniformiv);
    PG_FN(glUniform1f);
    PG_FN(glGenProgramPipelines);
    PG_FN(glDeleteProgramPipelines);
    PG_FN(glIsProgramPipeline);
    PG_FN(glBindProgramPipeline);
    PG_FN(glUseProgramStages);
    PG_FN(glActiveShaderProgram);
    PG_FN(glCreateShaderProgramv);
    PG_FN(glValidateProgramPipeline);
    PG_FN(glGetProgramPipelineiv);
    PG_FN(glGetProgramPipelineInfoLog);
    PG_FN(glObjectLabel);
    PG_FN(glGetObjectLabel);
    PG_FN(glGetError);
};
#undef PG_FN

// Reads just one element of each array, `tints[2]` and `m[1]`, while the tests still expect the
// declared sizes 3 and 2. Its `uv` output pairs with the input of `kFragment`. It is an array and
// not a pointer because the source-length test takes `sizeof`, terminator included.
const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "in vec2 coord;\n"
    "out vec2 uv;\n"
    "uniform vec4 tints[3];\n"
    "uniform float m[2];\n"
    "void main() { uv = coord * m[1]; gl_Position = position + tints[2]; }\n";
// Covers one sampler, one uniform block and one lone output. The block has no instance name, so
// its members are active uniforms under their bare names, `albedo` and `gloss`, and not under
// `Material`.
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec2 uv;\n"
    "uniform sampler2D image;\n"
    "uniform Material { vec4 albedo; float gloss; };\n"
    "out vec4 color;\n"
    "void main() { color = texture(image, uv) * albedo * gloss; }\n";
// Fails to compile because of an assignment to an unknown name. The pipeline test searches a
// program's log for that word, so renaming the identifier here means changing the search there.
const char kBroken[] =
    "#version 300 es\n"
    "void main() { undeclared = 1; }\n";
// Leaves the third group dimension out, so GLSL gives it 1. The restored compute program is
// therefore expected to answer 8, 4, 1.
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 8, local_size_y = 4) in;\n"
    "void main() {}\n";

using Pair = std::pair<GLenum, gles_message_id>;

// Turns one string into the array of string pointers that `glCreateShaderProgramv` takes. The
// vector holds just the pointer, so the text must outlive the call, and `.data()` of the temporary
// is valid until the end of the full expression that contains it.
std::vector<const GLchar*> Sources(const char* source)
{
    return {source};
}

// Adds object builders, value readers and the paired error check to a fixture with a current ES
// 3.2 context. The readers start their outputs at values GL would not return, so a refused query
// shows up as an untouched value. `Error()` stays tied to the context made in `SetUp`, so tests
// that make another context current call `gl.glGetError()` directly there.
class GlesProgramApi : public GlesApiTests::GlesApiContext {
protected:
    // Runs before each test and leaves a fresh context current, so object names and error state do
    // not carry over from one test to the next through this context.
    void SetUp() override
    {
        // On this early return `context` stays null. `Error()` dereferences it, so nothing that
        // checks errors may run after a setup that ended here.
        if (!SetUpCurrentEs32()) {
            return;
        }
        // The EGL handle is read as a pointer to the driver's own context object, which gives the
        // tests access to state GL does not report, such as the message behind an error. The
        // newest entry of `contexts` is the one setup just made current.
        context = static_cast<egl_context*>(contexts.back())->gles_context;
    }
    // The GL error and the message behind it; both cleared.
    Pair Error()
    {
        // The message has to be read before `glGetError`, which resets it together with the error.
        // In the other order each failure would compare against an empty message.
        const gles_message_id message = context->error_message;
        const GLenum error = gl.glGetError();
        // With no error pending, whatever message was read is replaced by the zero value, so a
        // clean state always equals `Pair(GL_NO_ERROR, {})`.
        return {error, error == GL_NO_ERROR ? gles_message_id{} : message};
    }
    // The GL_LOCATION property of a resource; -7 when nothing was written.
    GLint LocationProperty(GLuint program, GLenum interface, GLuint index)
    {
        // The property can validly be -1, meaning no location. Starting from -7 keeps that answer
        // apart from a query that was refused and wrote nothing.
        const GLenum prop = GL_LOCATION;
        GLint location = -7;
        gl.glGetProgramResourceiv(program, interface, index, 1, &prop, 1, nullptr, &location);
        return location;
    }
    // Creates a shader and gives it one NUL-terminated source, since the lengths argument is null.
    // GL copies the text during `glShaderSource`, so callers may pass the `c_str()` of a
    // temporary. A compile failure is not reported here: it surfaces in the status queries or in
    // the log of a later link. Passing false for `compile` is enough for tests that need the
    // object and its type alone.
    GLuint Shader(GLenum type, const char* source, bool compile = true)
    {
        const GLuint shader = gl.glCreateShader(type);
        EXPECT_NE(shader, 0u);
        gl.glShaderSource(shader, 1, &source, nullptr);
        if (compile) {
            gl.glCompileShader(shader);
        }
        return shader;
    }
    // Attaches the shaders in the given order and deliberately stops before the link. The
    // separable flag, attribute bindings and captured varyings take effect at the link, so callers
    // set them on the returned program first and then link it themselves.
    GLuint Program(std::initializer_list<GLuint> shaders)
    {
        const GLuint program = gl.glCreateProgram();
        EXPECT_NE(program, 0u);
        for (GLuint shader : shaders) {
            gl.glAttachShader(program, shader);
        }
        return program;
    }
    // Builds the ready-made program for tests that do not care about its shaders. The link check
    // is an `EXPECT` because a function that returns a value cannot use a fatal assertion, so the
    // name comes back even if the link failed and the log is printed.
    GLuint LinkedPair()
    {
        const GLuint program =
            Program({Shader(GL_VERTEX_SHADER, kVertex), Shader(GL_FRAGMENT_SHADER, kFragment)});
        gl.glLinkProgram(program);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        return program;
    }
    // Reads one integer property. The result stays -7 when the query is refused, which the
    // deletion tests use to see that a name is gone. It has room for a single value, so
    // `GL_COMPUTE_WORK_GROUP_SIZE`, which writes three, is queried elsewhere without this helper.
    GLint ProgramValue(GLuint program, GLenum pname)
    {
        GLint value = -7;
        gl.glGetProgramiv(program, pname, &value);
        return value;
    }
    // Returns the log by the length the query reports and not by searching for a terminator. The
    // initial text and the length of -1 make an untouched buffer come back as an empty string
    // instead of stray characters. Logs beyond 4095 characters would be cut to the buffer.
    std::string Log(GLuint program)
    {
        char text[4096] = "unwritten";
        GLsizei length = -1;
        gl.glGetProgramInfoLog(program, sizeof(text), &length, text);
        return std::string(text, length >= 0 ? static_cast<size_t>(length) : 0);
    }
    // The captured varyings by index: {name, type, size}.
    std::vector<std::tuple<std::string, GLenum, GLint>> CapturedVaryings(GLuint program, GLuint count)
    {
        // The caller states how many varyings to read, and they come back in capture order, the
        // order the names were given to `glTransformFeedbackVaryings`. The buffer takes names of
        // up to 31 characters.
        std::vector<std::tuple<std::string, GLenum, GLint>> varyings;
        for (GLuint i = 0; i < count; ++i) {
            char name[32] = {};
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            gl.glGetTransformFeedbackVarying(program, i, sizeof(name), &length, &size, &type, name);
            varyings.emplace_back(std::string(name, static_cast<size_t>(length)), type, size);
        }
        return varyings;
    }
    // The active uniforms by name: {type, size}.
    std::vector<std::tuple<std::string, GLenum, GLint>> Uniforms(GLuint program)
    {
        // Lists the uniforms in index order, members of uniform blocks included. Tests that
        // compare whole lists sort them first unless both lists come from the same image. The
        // buffer takes names of up to 63 characters.
        std::vector<std::tuple<std::string, GLenum, GLint>> all;
        const GLint n = ProgramValue(program, GL_ACTIVE_UNIFORMS);
        for (GLint i = 0; i < n; ++i) {
            char name[64] = {};
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            gl.glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
            all.emplace_back(std::string(name, static_cast<size_t>(length)), type, size);
        }
        return all;
    }
    std::vector<uint8_t> Binary(GLuint program)
    {
        // The first half of the usual two-step read: the program reports how large its image is
        // and the buffer is made exactly that size. The program has to exist, because the -7 of a
        // refused query would turn into an enormous size here.
        std::vector<uint8_t> bytes(static_cast<size_t>(ProgramValue(program, GL_PROGRAM_BINARY_LENGTH)));
        GLsizei length = -1;
        GLenum format = 0;
        gl.glGetProgramBinary(program, static_cast<GLsizei>(bytes.size()), &length, &format, bytes.data());
        // The announced length and the written length must agree. Many tests index into the result
        // from its end or compare whole images, so spare bytes at the tail would mislead them.
        EXPECT_EQ(length, static_cast<GLsizei>(bytes.size()));
        EXPECT_EQ(format, 0x8F61u);
        return bytes;
    }

    // Filled while the fixture object is constructed, before `SetUp` runs. The pointers need no
    // context to be looked up, just to be called.
    Gl gl;
    // The driver-side object of the context that `SetUp` made, borrowed and not owned. It does not
    // follow a later change of the current context.
    gles_context* context = nullptr;
};

// Reads a 32-bit word in the host's byte order. The copy through `memcpy` matters because word
// offsets inside a chunk need not be aligned. The caller makes sure that four bytes follow `at`.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Takes exactly four characters. A tag in the image has no terminator, so the length is passed and
// the result can be compared with a literal such as "VERT".
std::string Tag(const std::vector<uint8_t>& bytes, size_t at)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), 4);
}

// The chunks of an image's body after its fixed 28 bytes: {tag, offset of
// the payload, size}.
std::vector<std::tuple<std::string, size_t, uint32_t>> Chunks(const std::vector<uint8_t>& bytes)
{
    // Walks the chunk list without interpreting payloads. The offset returned for a chunk points
    // past its 8-byte header, so a test that wants the tag itself goes back by 8.
    std::vector<std::tuple<std::string, size_t, uint32_t>> chunks;
    // The first chunk starts at 60, after a 32-byte header and the 28 fixed bytes, and its payload
    // therefore starts at 68. The loop ends once fewer than 8 bytes remain, since no further tag
    // and size would fit.
    for (size_t at = 32 + 28; at + 8 <= bytes.size();) {
        const uint32_t size = U32(bytes, at + 4);
        chunks.emplace_back(Tag(bytes, at), at + 8, size);
        // Moves over the tag, the size word and the payload. A chunk at 60 with a payload of 100
        // bytes puts the next one at 168. Sizes are taken as they stand, so this helper is for
        // images the driver has just written.
        at += 8 + size;
    }
    return chunks;
}

// Runs a table of refused commands, each with the GL error and the driver message it must leave.
// The cases share `vertex` and `program` and run in table order, so some depend on earlier ones.
// The checks after the table then show that none of the refused commands changed the program.
TEST_F(GlesProgramApi, CommandErrorsRecordTheirMessages)
{
    const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
    const GLuint program = gl.glCreateProgram();
    // The word after the tag gives the payload length. Here it is 4 and four bytes follow, filling
    // the 12 bytes exactly, while `short_binary` announces 5 with four present and has to be
    // refused as corrupt.
    const uint8_t good_binary[12] = {'D', 'B', 'S', '2', 4, 0, 0, 0, 1, 2, 3, 4};
    const uint8_t short_binary[12] = {'D', 'B', 'S', '2', 5, 0, 0, 0, 1, 2, 3, 4};
    // A command with its expected outcome. The command is stored as a callable so that it runs
    // inside the loop, after the previous case's error has been cleared.
    struct Case {
        const char* call;
        std::function<void()> run;
        Pair expected;
    };
    // The order of the entries matters. "attach once" has to come before the two cases that are
    // refused because a vertex shader is already attached, and "use unlinked" relies on the
    // program never having been linked.
    const Case cases[] = {
        {"shader binary format", [&] { gl.glShaderBinary(1, &vertex, 0x1234, good_binary, 12); },
         {GL_INVALID_ENUM, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED}},
        {"shader binary length word", [&] { gl.glShaderBinary(1, &vertex, 0x8F60, short_binary, 12); },
         {GL_INVALID_VALUE, GLES_MESSAGE_BINARY_CORRUPT}},
        {"shader binary negative length", [&] { gl.glShaderBinary(1, &vertex, 0x8F60, good_binary, -1); },
         {GL_INVALID_VALUE, GLES_MESSAGE_LENGTH_NEGATIVE}},
        {"shader binary negative count", [&] { gl.glShaderBinary(-1, &vertex, 0x8F60, good_binary, 12); },
         {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}},
        {"shader binary without data", [&] { gl.glShaderBinary(1, &vertex, 0x8F60, nullptr, 12); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}},
        {"shader binary of two vertex shaders",
         [&] {
             // Both names are of the vertex type, which is what the command objects to. The second
             // shader is left uncompiled because its contents play no part.
             const GLuint two[2] = {vertex, Shader(GL_VERTEX_SHADER, kVertex, false)};
             gl.glShaderBinary(2, two, 0x8F60, good_binary, 12);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_MULTIPLE_SHADERS_OF_TYPE}},
        {"create shader type", [&] { EXPECT_EQ(gl.glCreateShader(GL_TEXTURE_2D), 0u); },
         {GL_INVALID_ENUM, GLES_MESSAGE_SHADER_TYPE_NOT_ACCEPTED}},
        {"attach once", [&] { gl.glAttachShader(program, vertex); }, {GL_NO_ERROR, {}}},
        {"attach twice", [&] { gl.glAttachShader(program, vertex); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SHADER_ALREADY_ATTACHED}},
        {"attach another vertex shader",
         [&] { gl.glAttachShader(program, Shader(GL_VERTEX_SHADER, kVertex, false)); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SHADER_TYPE_ALREADY_ATTACHED}},
        {"attach a program as a shader", [&] { gl.glAttachShader(program, program); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_NOT_A_SHADER}},
        {"attach to a shader", [&] { gl.glAttachShader(vertex, vertex); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_NOT_A_PROGRAM}},
        {"attach to zero", [&] { gl.glAttachShader(0, vertex); }, {GL_INVALID_VALUE, GLES_MESSAGE_PROGRAM_ZERO}},
        {"attach to an unknown name", [&] { gl.glAttachShader(9999, vertex); },
         {GL_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_GENERATED}},
        {"bind attribute 16", [&] { gl.glBindAttribLocation(program, 16, "pos"); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX}},
        {"bind attribute gl_", [&] { gl.glBindAttribLocation(program, 0, "gl_Position"); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_RESERVED_PREFIX}},
        {"use unlinked", [&] { gl.glUseProgram(program); }, {GL_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED}},
        {"negative source count", [&] { gl.glShaderSource(vertex, -1, nullptr, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE}},
        {"detach not attached", [&] { gl.glDetachShader(program, Shader(GL_FRAGMENT_SHADER, kFragment, false)); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SHADER_NOT_ATTACHED}},
        {"program binary format", [&] { gl.glProgramBinary(program, 0x8F60, good_binary, 12); },
         {GL_INVALID_ENUM, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED}},
        {"separable -1", [&] { gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, -1); },
         {GL_INVALID_VALUE, GLES_MESSAGE_VALUE_NOT_BOOLEAN}},
        {"feedback mode", [&] { gl.glTransformFeedbackVaryings(program, 0, nullptr, GL_RGBA); },
         {GL_INVALID_ENUM, GLES_MESSAGE_XFB_BUFFER_MODE}},
        {"uniform max active variables",
         [&] {
             // The property belongs to interfaces with blocks or buffers and not to plain
             // uniforms. The sentinel shows that the refused query leaves the caller's variable
             // alone.
             GLint value = -3;
             gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_MAX_NUM_ACTIVE_VARIABLES, &value);
             EXPECT_EQ(value, -3);
         },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_INTERFACE}},
    };
    // `Error()` empties the error state after each command. GL keeps the first error until it is
    // read, so without that a failure would be charged to the next case too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        c.run();
        EXPECT_EQ(Error(), c.expected);
    }
    // A well-formed shader binary replaces the shader's code and counts as
    // compiled.
    const GLuint loaded = gl.glCreateShader(GL_FRAGMENT_SHADER);
    // The same 12 bytes that were refused with a wrong format or length are accepted here, so
    // those refusals came from the arguments and not from the data.
    gl.glShaderBinary(1, &loaded, 0x8F60, good_binary, 12);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLint compiled = 0;
    gl.glGetShaderiv(loaded, GL_COMPILE_STATUS, &compiled);
    EXPECT_EQ(compiled, 1);
    // The only `glUseProgram` so far was refused as unlinked, so there must still be no current
    // program.
    GLint current = -1;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    GLuint names[2] = {};
    GLsizei count = -1;
    // Of the attach commands in the table just one succeeded. The array has room for two names but
    // a limit of 1 is passed, and both the count and the name must match the first shader.
    gl.glGetAttachedShaders(program, 1, &count, names);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(names[0], vertex);
    EXPECT_EQ(ProgramValue(program, GL_ATTACHED_SHADERS), 1);
}

// Links programs whose set of shaders cannot form a program. Such a link is not a GL error: the
// outcome is a link status of 0 and a line in the program's log, and both are checked together
// with the error state staying clear.
TEST_F(GlesProgramApi, StructureChecksWriteTheLogWithoutAnError)
{
    // The four shaders are shared by all cases, because attaching a shader does not use it up.
    // `broken` has failed to compile but can still be attached, which is how the invalid-shader
    // line is reached.
    const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
    const GLuint fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
    const GLuint compute = Shader(GL_COMPUTE_SHADER, kCompute);
    const GLuint broken = Shader(GL_FRAGMENT_SHADER, kBroken);
    // Describes a program by its shaders and the exact log its link must leave. An empty list
    // stands for a program with nothing attached.
    struct Case {
        std::vector<GLuint> shaders;
        bool separable;
        const char* log;
    };
    const Case cases[] = {
        {{fragment}, false, "Link failed because of missing vertex shader."},
        {{}, false, "Link failed because of missing shader."},
        {{compute, vertex}, false,
         "Link failed because of the mix between a compute shader and a non-compute shader."},
        {{vertex}, false, "Link failed because of missing fragment shader."},
        {{vertex, broken}, false, "Link failed because of invalid fragment shader."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const GLuint program = gl.glCreateProgram();
        for (GLuint shader : c.shaders) {
            gl.glAttachShader(program, shader);
        }
        gl.glLinkProgram(program);
        // Checked right after the link and before any query, so an error raised by the link itself
        // cannot be confused with one from the queries below.
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 0);
        EXPECT_EQ(Log(program), c.log);
        // `GL_INFO_LOG_LENGTH` counts the terminator, so it is one more than the length of the
        // text.
        EXPECT_EQ(ProgramValue(program, GL_INFO_LOG_LENGTH), static_cast<GLint>(strlen(c.log) + 1));
        // A refused link must not disturb unrelated state: the capture mode still answers its
        // default.
        EXPECT_EQ(ProgramValue(program, GL_TRANSFORM_FEEDBACK_BUFFER_MODE), GL_INTERLEAVED_ATTRIBS);
        gl.glDeleteProgram(program);
    }
    // A fragment-only program links once it is separable.
    const GLuint program = Program({fragment});
    // The flag is read at link time, so setting it after the link would leave the program refused
    // for its missing vertex shader, like the first case of the table.
    gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(program);
    EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    EXPECT_EQ(ProgramValue(program, GL_PROGRAM_SEPARABLE), 1);
}

// A device whose flags ask for it has the compiler's cache memory released
// after every glLinkProgram, linked or refused; other devices never.
TEST_F(GlesProgramApi, LinksReleaseTheCompilersCacheMemoryOnlyWhereTheDeviceAsks)
{
    // The flags live in the driver context and not in the GL context, so the test edits them
    // there. The original value is kept because the other bits must stay as they were.
    cctx_context* driver = context->driver_context;
    const uint32_t kept = driver->application_flags;
    // A program without shaders is refused at every link, so one object serves both refused cases.
    const GLuint empty = gl.glCreateProgram();
    // Two kinds of link crossed with the flag bit off and on. The bit is cleared or set
    // explicitly, so the expectations hold whatever value the device starts with.
    const struct {
        const char* what;
        uint32_t flags;
        bool pair;  // else a program the structure checks refuse
        uint32_t frees;
    } cases[] = {
        {"a linked pair, no flag", kept & ~0x8000u, true, 0},
        {"a refused link, no flag", kept & ~0x8000u, false, 0},
        {"a linked pair under the flag", kept | 0x8000u, true, 1},
        {"a refused link under the flag", kept | 0x8000u, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that each case counts its own calls. A recording that
        // spanned the cases would add the earlier releases to the later ones.
        CmpbeTestRecording recording;
        driver->application_flags = c.flags;
        if (c.pair) {
            // `LinkedPair` also compiles two shaders. With the flag set exactly one release is
            // expected for the whole sequence, so the compiles must not release anything.
            gl.glDeleteProgram(LinkedPair());
        } else {
            gl.glLinkProgram(empty);
            EXPECT_EQ(ProgramValue(empty, GL_LINK_STATUS), 0);
        }
        // Receives the flags the driver handed over with the release. It stays 0 when there was no
        // release, which is why the expected value depends on the count.
        uint32_t given = 0;
        EXPECT_EQ(cmpbe_test_record_tmcache_frees(&given), c.frees);
        EXPECT_EQ(given, c.frees != 0 ? c.flags : 0u);
    }
    // Puts the flags back before the remaining commands, so nothing after the loop runs under a
    // test value.
    driver->application_flags = kept;
    gl.glDeleteProgram(empty);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, gles_message_id{}));
}

// Covers the text queries when there is little or nothing to return: a failed compile, a buffer of
// one byte, a compile without messages and a program that was never linked. In each case the
// buffer must end up terminated and the length must be written.
TEST_F(GlesProgramApi, CompileLogsAndSourcesAreAlwaysWritten)
{
    const GLuint broken = Shader(GL_FRAGMENT_SHADER, kBroken);
    GLint status = -1;
    gl.glGetShaderiv(broken, GL_COMPILE_STATUS, &status);
    EXPECT_EQ(status, 0);
    GLint log_length = -1;
    gl.glGetShaderiv(broken, GL_INFO_LOG_LENGTH, &log_length);
    // A length of 1 would be the terminator alone, so more than 1 means the failed compile really
    // left a message. The assertion is fatal because the length sizes the buffer below.
    ASSERT_GT(log_length, 1);
    // Filled with a visible character so that the terminator found later must have been written by
    // the query and was not there from the start.
    std::vector<char> log(static_cast<size_t>(log_length), 'x');
    GLsizei written = -1;
    gl.glGetShaderInfoLog(broken, log_length, &written, log.data());
    // The two lengths differ by the terminator: the shader property includes it and the count
    // returned by the log query does not.
    EXPECT_EQ(written, log_length - 1);
    EXPECT_EQ(log[static_cast<size_t>(written)], '\0');
    EXPECT_EQ(strlen(log.data()), static_cast<size_t>(written));
    // A buffer of one takes the terminator only; a compiled shader has an
    // empty log that is still written.
    char one[1] = {'x'};
    // Uses the failed shader again, whose log is not empty, so the single byte is too small and
    // the text has to be cut down to nothing.
    gl.glGetShaderInfoLog(broken, 1, &written, one);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(one[0], '\0');
    const GLuint good = Shader(GL_VERTEX_SHADER, kVertex);
    char text[8] = "garbage";
    written = -1;
    // The buffer starts with other text. An empty log must still overwrite it, otherwise an
    // application would print whatever the buffer held before.
    gl.glGetShaderInfoLog(good, sizeof(text), &written, text);
    EXPECT_EQ(written, 0);
    EXPECT_STREQ(text, "");
    GLint source_length = -1;
    gl.glGetShaderiv(good, GL_SHADER_SOURCE_LENGTH, &source_length);
    // `sizeof` of the array includes the terminator, and so does `GL_SHADER_SOURCE_LENGTH`, so the
    // two agree without an adjustment.
    EXPECT_EQ(source_length, static_cast<GLint>(sizeof(kVertex)));
    std::vector<char> source(sizeof(kVertex));
    gl.glGetShaderSource(good, static_cast<GLsizei>(source.size()), &written, source.data());
    EXPECT_STREQ(source.data(), kVertex);
    // A program that never had a log writes an empty one, and its status
    // queries answer.
    const GLuint fresh = gl.glCreateProgram();
    char program_text[8] = "garbage";
    written = -1;
    gl.glGetProgramInfoLog(fresh, sizeof(program_text), &written, program_text);
    EXPECT_EQ(written, 0);
    EXPECT_STREQ(program_text, "");
    // All four properties answer 0 on a program that has never been linked, validated or deleted,
    // and none of the queries may raise an error.
    for (GLenum pname : {GL_LINK_STATUS, GL_VALIDATE_STATUS, GL_DELETE_STATUS, GL_INFO_LOG_LENGTH}) {
        EXPECT_EQ(ProgramValue(fresh, pname), 0) << pname;
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Takes the standard program through the classic queries: active uniforms, locations, the uniform
// block and its binding, then use, validation and deletion. The program stays undeleted until the
// last steps because deletion while it is current is itself part of the test.
TEST_F(GlesProgramApi, LinkedPairAnswersItsDeclaredNamesTypesAndSizes)
{
    const GLuint program = LinkedPair();
    // The two inputs of `kVertex`, `position` and `coord`, are both read by its code, so both are
    // active.
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_ATTRIBUTES), 2);
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_UNIFORM_BLOCKS), 1);
    using U = std::tuple<std::string, GLenum, GLint>;
    const auto uniforms = Uniforms(program);
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_UNIFORMS), static_cast<GLint>(uniforms.size()));
    // Looks for each expected entry instead of comparing the whole list, so the order of the
    // indices is left open. Arrays carry the suffix `[0]` and their declared size, even though the
    // shader reads a single element of each.
    for (const U& expected : {U{"image", GL_SAMPLER_2D, 1}, U{"tints[0]", GL_FLOAT_VEC4, 3}, U{"m[0]", GL_FLOAT, 2},
                              U{"albedo", GL_FLOAT_VEC4, 1}, U{"gloss", GL_FLOAT, 1}}) {
        EXPECT_NE(std::find(uniforms.begin(), uniforms.end(), expected), uniforms.end()) << std::get<0>(expected);
    }
    // Locations: the sampler first, then the plain uniforms by element;
    // block members and unknown names have none.
    const GLint tints = gl.glGetUniformLocation(program, "tints");
    // Element locations are compared with the location of the array itself, so the test does not
    // fix where the link places the array.
    EXPECT_GE(tints, 0);
    EXPECT_EQ(gl.glGetUniformLocation(program, "tints[0]"), tints);
    EXPECT_EQ(gl.glGetUniformLocation(program, "tints[1]"), tints + 1);
    EXPECT_GE(gl.glGetUniformLocation(program, "image"), 0);
    // The name is active, as the loop above has shown, but a member of a uniform block is set
    // through a buffer and has no location.
    EXPECT_EQ(gl.glGetUniformLocation(program, "gloss"), -1);
    EXPECT_EQ(gl.glGetUniformLocation(program, "missing"), -1);
    EXPECT_GE(gl.glGetAttribLocation(program, "position"), 0);
    // Names that begin with `gl_` have no location by the rules of GL, and asking for one is not
    // an error.
    EXPECT_EQ(gl.glGetAttribLocation(program, "gl_Vertex"), -1);
    EXPECT_EQ(gl.glGetFragDataLocation(program, "color"), 0);
    // The block, its binding and its members.
    const GLuint block = gl.glGetUniformBlockIndex(program, "Material");
    // There is one block, so its index can only be 0. The assertion is fatal because the index is
    // passed to each of the queries that follow.
    ASSERT_EQ(block, 0u);
    char name[32] = {};
    GLsizei length = 0;
    gl.glGetActiveUniformBlockName(program, block, sizeof(name), &length, name);
    EXPECT_STREQ(name, "Material");
    // The returned length leaves the terminator out: "Material" has 8 characters.
    EXPECT_EQ(length, 8);
    GLint members = 0;
    gl.glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &members);
    EXPECT_EQ(members, 2);
    // 71 is accepted and 72 is refused, so this context has 72 binding points, numbered from 0. A
    // change of that limit has to move both numbers.
    gl.glUniformBlockBinding(program, block, 71);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLint binding = -1;
    gl.glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 71);
    gl.glUniformBlockBinding(program, block, 72);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_INVALID_BINDING_POINT));
    // Use, validate and the current program.
    gl.glUseProgram(program);
    GLint current = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(static_cast<GLuint>(current), program);
    gl.glValidateProgram(program);
    EXPECT_EQ(ProgramValue(program, GL_VALIDATE_STATUS), 1);
    // Deleted while current: still a program until it is replaced.
    gl.glDeleteProgram(program);
    EXPECT_EQ(gl.glIsProgram(program), GL_TRUE);
    gl.glUseProgram(0);
    EXPECT_EQ(gl.glIsProgram(program), GL_FALSE);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// glValidateProgram: an unlinked program is incomplete, and samplers of
// two types on one texture unit fail until a unit is moved.
TEST_F(GlesProgramApi, ValidateFindsSamplersOfTwoTypesOnOneUnit)
{
    // Both samplers are read, so neither can drop out of the active set, and they have different
    // types, which is the condition the validation looks for.
    const char fragment[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform sampler2D flat_map;\n"
        "uniform samplerCube cube_map;\n"
        "out vec4 color;\n"
        "void main() { color = texture(flat_map, vec2(0.5)) + texture(cube_map, vec3(0.5)); }\n";
    // Returns status and log together, read straight after the validation. Validating writes the
    // program's log anew, so any text from the link is gone by then.
    const auto validate = [&](GLuint program) {
        gl.glValidateProgram(program);
        return std::pair<GLint, std::string>(ProgramValue(program, GL_VALIDATE_STATUS), Log(program));
    };
    using V = std::pair<GLint, std::string>;
    const GLuint unlinked = gl.glCreateProgram();
    EXPECT_EQ(validate(unlinked), V(0, "The program object is incomplete."));
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, kVertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // Both samplers start on unit 0.
    EXPECT_EQ(validate(program),
              V(0, "Two or more active samplers of different type are assigned to the same texture unit."));
    // `glUniform1i` writes to the current program, so the program must be in use before its
    // samplers can be moved to other units.
    gl.glUseProgram(program);
    // The cube map goes to unit 1 while the flat map stays on 0. Each unit now has one sampler
    // type and the validation passes with an empty log.
    gl.glUniform1i(gl.glGetUniformLocation(program, "cube_map"), 1);
    EXPECT_EQ(validate(program), V(1, ""));
    // The flat map follows to unit 1, so the two types meet again on another unit. This shows the
    // check compares the assigned units and does not merely look at unit 0.
    gl.glUniform1i(gl.glGetUniformLocation(program, "flat_map"), 1);
    EXPECT_EQ(validate(program).first, 0);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A relink of a program that two sharing contexts use: the linking
// context takes the new link at once, the other when it uses the program
// again.
TEST_F(GlesProgramApi, RelinkingACurrentProgramReachesEverySharingContext)
{
    // Has a uniform that the first link lacks. Finding `extra` and writing to it is therefore
    // proof that the second link is the one in effect.
    const char extended[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform vec4 extra;\n"
        "out vec4 color;\n"
        "void main() { color = extra; }\n";
    const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
    const GLuint fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
    const GLuint program = Program({vertex, fragment});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // Makes the program current before the second context exists, so that later both contexts hold
    // the same program with its first link.
    gl.glUseProgram(program);
    // The handles are saved now because the next context pushes its own entries onto these lists,
    // and `back()` would then name the new ones.
    const EGLContext first = contexts.back();
    const EGLSurface first_surface = surfaces.back();
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    // The helper reports problems through fatal assertions, which only leave the helper itself.
    // The wrapper stops this test as well. The last argument is the context whose objects the new
    // one shares.
    ASSERT_NO_FATAL_FAILURE(MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, first));
    const EGLContext second = contexts.back();
    const EGLSurface second_surface = surfaces.back();
    gl.glUseProgram(program);
    // The second context is current here, so the error is read without `Error()`, whose message
    // would come from the first context.
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(L.MakeCurrent(dpy, first_surface, first_surface, first), EGL_TRUE);
    // A program takes one shader of each type, so the old fragment shader has to be detached
    // before the new one can be attached.
    gl.glDetachShader(program, fragment);
    gl.glAttachShader(program, Shader(GL_FRAGMENT_SHADER, extended));
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const GLint extra = gl.glGetUniformLocation(program, "extra");
    ASSERT_GE(extra, 0);
    const GLfloat first_values[4] = {1, 2, 3, 4};
    // There is no `glUseProgram` between the link and this write. It succeeds only if the linking
    // context switched to the new link by itself.
    gl.glUniform4fv(extra, 1, first_values);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLfloat out[4] = {};
    gl.glGetUniformfv(program, extra, out);
    EXPECT_EQ(std::vector<GLfloat>(out, out + 4), (std::vector<GLfloat>{1, 2, 3, 4}));
    ASSERT_EQ(L.MakeCurrent(dpy, second_surface, second_surface, second), EGL_TRUE);
    GLint current = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // The second context still reports the same program name, even though it has not yet picked up
    // the new link.
    EXPECT_EQ(static_cast<GLuint>(current), program);
    // A shared object changed elsewhere is seen once it is bound again.
    gl.glUseProgram(program);
    // Different numbers from the first write, so reading them back cannot be satisfied by the
    // values the other context stored.
    const GLfloat second_values[4] = {5, 6, 7, 8};
    gl.glUniform4fv(extra, 1, second_values);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gl.glGetUniformfv(program, extra, out);
    EXPECT_EQ(std::vector<GLfloat>(out, out + 4), (std::vector<GLfloat>{5, 6, 7, 8}));
    // Lets go of the program in this context, then the next step returns to the context that was
    // current at the start of the test.
    gl.glUseProgram(0);
    ASSERT_EQ(L.MakeCurrent(dpy, first_surface, first_surface, first), EGL_TRUE);
}

// Two sharing contexts, each with objects deleted while in use, ended in
// either order: the first end lets go what only it used, the survivor
// still sees the rest, and the group's end frees every object, the ones
// whose deletion still waits included (the sanitizer's leak check at exit
// sees one left; a second release shows as a use after free).
TEST_F(GlesProgramApi, ASharingGroupsEndFreesObjectsDeletedWhileInUse)
{
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    // Reads the delete flag of a shader. -7 comes back when the name no longer exists, which keeps
    // a vanished shader apart from one that is merely not flagged.
    const auto shader_status = [&](GLuint shader) {
        GLint value = -7;
        gl.glGetShaderiv(shader, GL_DELETE_STATUS, &value);
        return value;
    };
    // The whole scene is built twice, once for each order of ending, because the object that must
    // vanish early depends on which context ends first.
    for (const bool first_ends_first : {true, false}) {
        SCOPED_TRACE(first_ends_first ? "the first context ends first" : "the sharing context ends first");
        // A group of its own, so that its end falls inside this test.
        ASSERT_NO_FATAL_FAILURE(MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, EGL_NO_CONTEXT));
        // Saved before the sharing context is made, which becomes the newest entry of both lists.
        const EGLContext first = contexts.back();
        const EGLSurface first_surface = surfaces.back();
        // The first context's program is current and deleted; its vertex
        // shader, deleted too, waits on it.
        const GLuint first_vertex = Shader(GL_VERTEX_SHADER, kVertex);
        // The vertex shader has a variable of its own because it is deleted and looked up later.
        // The fragment shader needs no handle and stays alive without being deleted.
        const GLuint first_program = Program({first_vertex, Shader(GL_FRAGMENT_SHADER, kFragment)});
        gl.glLinkProgram(first_program);
        ASSERT_EQ(ProgramValue(first_program, GL_LINK_STATUS), 1) << Log(first_program);
        gl.glDeleteShader(first_vertex);
        // The order of use and delete matters: deleted first, the program would be unused and its
        // name would go at once.
        gl.glUseProgram(first_program);
        gl.glDeleteProgram(first_program);
        // Errors are read directly throughout this test, because neither of its contexts is the
        // one `Error()` looks at.
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // The sharing context's program stays; its fragment shader is
        // deleted while attached, so its name waits until the group ends.
        ASSERT_NO_FATAL_FAILURE(MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, first));
        const EGLContext second = contexts.back();
        const EGLSurface second_surface = surfaces.back();
        const GLuint second_fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
        const GLuint second_program = Program({Shader(GL_VERTEX_SHADER, kVertex), second_fragment});
        gl.glLinkProgram(second_program);
        ASSERT_EQ(ProgramValue(second_program, GL_LINK_STATUS), 1) << Log(second_program);
        gl.glUseProgram(second_program);
        // The shader is attached to a program that nobody deletes, so nothing in either context
        // releases it. It is the object whose deletion is still waiting when the group ends.
        gl.glDeleteShader(second_fragment);
        EXPECT_EQ(shader_status(second_fragment), GL_TRUE);
        // Seen from the second context, the program is flagged but present. The delete flag
        // belongs to the shared object and not to the context that asked for the deletion.
        EXPECT_EQ(ProgramValue(first_program, GL_DELETE_STATUS), GL_TRUE) << "current in the first context";
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        // Chooses the roles for this round. The surface of the survivor is needed as well, since
        // it has to be made current again before the other context ends.
        const EGLContext ending = first_ends_first ? first : second;
        const EGLSurface survivor_surface = first_ends_first ? second_surface : first_surface;
        const EGLContext survivor = first_ends_first ? second : first;
        // The ending context must not be current, since EGL only marks a current context for
        // deletion and destroys it later. Making the survivor current first lets the end happen
        // inside the next call.
        ASSERT_EQ(L.MakeCurrent(dpy, survivor_surface, survivor_surface, survivor), EGL_TRUE);
        ASSERT_EQ(L.DestroyContext(dpy, ending), EGL_TRUE);
        if (first_ends_first) {
            // Its end was the last use of the deleted program, and with it
            // of the deleted shader.
            EXPECT_EQ(gl.glIsProgram(first_program), GL_FALSE);
            EXPECT_EQ(gl.glIsShader(first_vertex), GL_FALSE);
        } else {
            // When the sharing context ends, the first one still has its program current, so the
            // program and the shader it holds remain, both flagged.
            EXPECT_EQ(ProgramValue(first_program, GL_DELETE_STATUS), GL_TRUE);
            EXPECT_EQ(shader_status(first_vertex), GL_TRUE);
        }
        EXPECT_EQ(gl.glIsProgram(second_program), GL_TRUE);
        EXPECT_EQ(shader_status(second_fragment), GL_TRUE);
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        // Releases the survivor for the same reason as above: its destruction, and with it the end
        // of the group, then happens here and not at some later release.
        ASSERT_EQ(L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        ASSERT_EQ(L.DestroyContext(dpy, survivor), EGL_TRUE);
        // Both handles are dead now, so they leave the fixture's list and nothing can use them
        // again. The surfaces follow once they are destroyed too.
        contexts.resize(contexts.size() - 2);
        for (EGLSurface surface : {first_surface, second_surface}) {
            EXPECT_EQ(L.DestroySurface(dpy, surface), EGL_TRUE);
        }
        surfaces.resize(surfaces.size() - 2);
    }
}

// A program deleted in one context while another context's current program
// stays a program until no context uses it: the deleting context still
// finds it (glIsProgram, its delete status, its shaders attached), and its
// name goes only when the context using it lets it go.
TEST_F(GlesProgramApi, AProgramDeletedWhileCurrentInASharingContextStaysUntilUnused)
{
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    // Starts a group of its own by sharing with no context. The fixture's context is not part of
    // it, so its state has no influence on when names disappear.
    ASSERT_NO_FATAL_FAILURE(MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, EGL_NO_CONTEXT));
    const EGLContext user = contexts.back();
    const EGLSurface user_surface = surfaces.back();
    const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
    const GLuint program = Program({vertex, Shader(GL_FRAGMENT_SHADER, kFragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // This use is what keeps the program alive. It is made in a different context from the one
    // that will ask for the deletion.
    gl.glUseProgram(program);
    ASSERT_NO_FATAL_FAILURE(MakeCurrentWith(EGL_OPENGL_ES3_BIT, attributes, user));
    const EGLContext deleter = contexts.back();
    const EGLSurface deleter_surface = surfaces.back();
    // The deleting context never used the program, so a check limited to its own current program
    // would find it unused and drop the name too early.
    gl.glDeleteProgram(program);
    EXPECT_EQ(gl.glIsProgram(program), GL_TRUE) << "current in the other context";
    EXPECT_EQ(ProgramValue(program, GL_DELETE_STATUS), GL_TRUE);
    // The shaders must stay attached as well. The program is still in use elsewhere, and releasing
    // its attachments at this point would empty it under the other context.
    EXPECT_EQ(ProgramValue(program, GL_ATTACHED_SHADERS), 2);
    EXPECT_EQ(gl.glIsShader(vertex), GL_TRUE);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    ASSERT_EQ(L.MakeCurrent(dpy, user_surface, user_surface, user), EGL_TRUE);
    EXPECT_EQ(gl.glIsProgram(program), GL_TRUE);
    // The last use ends here, and the name has to be gone immediately in this context, before any
    // switch to the other one.
    gl.glUseProgram(0);
    EXPECT_EQ(gl.glIsProgram(program), GL_FALSE);
    ASSERT_EQ(L.MakeCurrent(dpy, deleter_surface, deleter_surface, deleter), EGL_TRUE);
    // The name is shared state, so the deleting context must also see that it has gone, although
    // the release took place elsewhere.
    EXPECT_EQ(gl.glIsProgram(program), GL_FALSE);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // With no context current, both destroy calls below take effect at once.
    ASSERT_EQ(L.MakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    for (EGLContext context : {deleter, user}) {
        EXPECT_EQ(L.DestroyContext(dpy, context), EGL_TRUE);
    }
    contexts.resize(contexts.size() - 2);
    for (EGLSurface surface : {user_surface, deleter_surface}) {
        EXPECT_EQ(L.DestroySurface(dpy, surface), EGL_TRUE);
    }
    surfaces.resize(surfaces.size() - 2);
}

// An object deleted while in use keeps its name until the use ends: the
// queries find it and read its delete status, and only then does the name
// go.
TEST_F(GlesProgramApi, DeletedObjectsInUseKeepTheirNamesUntilUnused)
{
    // Follows one program and its two shaders through every stage of a delayed deletion. Each
    // shader keeps its own variable because they take different ways out: one is detached, the
    // other goes together with the program.
    const GLuint vertex = Shader(GL_VERTEX_SHADER, kVertex);
    const GLuint fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
    const GLuint program = Program({vertex, fragment});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const auto shader_status = [&](GLuint shader) {
        GLint value = -7;
        gl.glGetShaderiv(shader, GL_DELETE_STATUS, &value);
        return value;
    };
    // Both flags are clear before anything is deleted, so the values read further down are the
    // result of the delete commands.
    EXPECT_EQ(shader_status(vertex), GL_FALSE);
    EXPECT_EQ(ProgramValue(program, GL_DELETE_STATUS), GL_FALSE);
    // Attached: the shader stays, flagged.
    gl.glDeleteShader(vertex);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(gl.glIsShader(vertex), GL_TRUE);
    EXPECT_EQ(shader_status(vertex), GL_TRUE);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLint type = 0;
    // Properties other than the delete flag still answer while the deletion is pending, so the
    // object is whole and not just a reserved name.
    gl.glGetShaderiv(vertex, GL_SHADER_TYPE, &type);
    EXPECT_EQ(type, GL_VERTEX_SHADER);
    EXPECT_EQ(ProgramValue(program, GL_ATTACHED_SHADERS), 2);
    // A second delete changes nothing.
    gl.glDeleteShader(vertex);
    // Deleting a second time must neither raise an error nor take away another reference. The
    // status read after it would fail if the shader had gone early.
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(shader_status(vertex), GL_TRUE);
    // Current: the program stays, flagged, and still draws from its link.
    gl.glUseProgram(program);
    gl.glDeleteProgram(program);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(gl.glIsProgram(program), GL_TRUE);
    EXPECT_EQ(ProgramValue(program, GL_DELETE_STATUS), GL_TRUE);
    // The link result survives the deletion, since the program can still be drawn with while it is
    // current.
    EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLint current = 0;
    gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(static_cast<GLuint>(current), program);
    // Detached, the deleted shader goes at once; the other one stays.
    gl.glDetachShader(program, vertex);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(gl.glIsShader(vertex), GL_FALSE);
    // The name is unknown now, so the query writes nothing and the sentinel is returned. The error
    // that goes with it is collected by the next line.
    EXPECT_EQ(shader_status(vertex), -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_SHADER_NOT_GENERATED));
    EXPECT_EQ(shader_status(fragment), GL_FALSE);
    // The fragment shader, deleted now, lives on in the current program
    // and goes with it once the program is no longer current.
    gl.glDeleteShader(fragment);
    EXPECT_EQ(shader_status(fragment), GL_TRUE);
    // One command sets off a chain: the program is no longer current, so its pending deletion
    // completes, that detaches the fragment shader, and the shader's own pending deletion
    // completes in turn.
    gl.glUseProgram(0);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(gl.glIsProgram(program), GL_FALSE);
    // The query must run before `Error()` reads its failure. The same pattern repeats for the
    // shader below.
    EXPECT_EQ(ProgramValue(program, GL_DELETE_STATUS), -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_GENERATED));
    EXPECT_EQ(gl.glIsShader(fragment), GL_FALSE);
    EXPECT_EQ(shader_status(fragment), -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_SHADER_NOT_GENERATED));
}

// A current program replaced by another, and one not in use at all, go at
// once.
TEST_F(GlesProgramApi, DeletedObjectsGoWhenReplacedOrUnused)
{
    // Two separate programs, so that replacing one by the other can be told apart from setting the
    // current program to 0.
    const GLuint first = LinkedPair();
    const GLuint second = LinkedPair();
    gl.glUseProgram(first);
    gl.glDeleteProgram(first);
    EXPECT_EQ(ProgramValue(first, GL_DELETE_STATUS), GL_TRUE);
    // Switching to another program ends the use of the first one, just as switching to 0 would.
    gl.glUseProgram(second);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(gl.glIsProgram(first), GL_FALSE);
    EXPECT_EQ(ProgramValue(first, GL_DELETE_STATUS), -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_GENERATED));
    // Using the current program again keeps it.
    gl.glDeleteProgram(second);
    // The program is flagged and has one use. If the old use were dropped before the new one is
    // counted, it would be destroyed here, so the command has to survive replacing a program by
    // itself.
    gl.glUseProgram(second);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(ProgramValue(second, GL_DELETE_STATUS), GL_TRUE);
    gl.glUseProgram(0);
    EXPECT_EQ(gl.glIsProgram(second), GL_FALSE);
    // Neither attached nor current: gone at the delete.
    const GLuint loose = Shader(GL_VERTEX_SHADER, kVertex);
    // There is no use to wait for, so the name is gone as soon as the command returns, which the
    // next line checks.
    gl.glDeleteShader(loose);
    EXPECT_EQ(gl.glIsShader(loose), GL_FALSE);
    GLint value = -7;
    gl.glGetShaderiv(loose, GL_DELETE_STATUS, &value);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_SHADER_NOT_GENERATED));
    const GLuint idle = gl.glCreateProgram();
    gl.glDeleteProgram(idle);
    EXPECT_EQ(gl.glIsProgram(idle), GL_FALSE);
    EXPECT_EQ(ProgramValue(idle, GL_DELETE_STATUS), -7);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_PROGRAM_NOT_GENERATED));
}

// Every sampler and image type of GLSL ES 3.20 is an active uniform with
// its own GL type and size, a location and the same type through the
// uniform and the program interface queries, whether the stage samples it,
// fetches from it, stores to it or only asks its size.
TEST_F(GlesProgramApi, EveryOpaqueTypeIsAnActiveUniformOfItsGlType)
{
    // Shared by the fragment cases. It has no uniforms, so the single entry in the uniform list
    // must come from the declaration under test.
    const char* const vertex = "#version 320 es\nin vec4 position;\nvoid main() { gl_Position = position; }\n";
    // Each row names the type at the start of `declaration`, and the loop works out the format
    // qualifier from that prefix. The bodies vary on purpose between sampling, fetching, loading,
    // storing and size queries, so that no single kind of use is what makes a uniform active.
    const struct {
        const char* declaration;  // of u, after "uniform highp"
        const char* body;         // of a fragment main writing colour, or of a compute main
        bool compute;
        GLenum type;
        GLint size;
    } cases[] = {
        {"sampler2D u", "colour = texture(u, vec2(0.5));", false, GL_SAMPLER_2D, 1},
        {"sampler3D u", "colour = vec4(textureSize(u, 0).x);", false, GL_SAMPLER_3D, 1},
        {"samplerCube u", "colour = texture(u, vec3(0.5));", false, GL_SAMPLER_CUBE, 1},
        {"sampler2DShadow u", "colour = vec4(texture(u, vec3(0.5)));", false, GL_SAMPLER_2D_SHADOW, 1},
        {"sampler2DArray u", "colour = texture(u, vec3(0.5));", false, GL_SAMPLER_2D_ARRAY, 1},
        {"sampler2DArrayShadow u", "colour = vec4(texture(u, vec4(0.5)));", false, GL_SAMPLER_2D_ARRAY_SHADOW, 1},
        {"samplerCubeShadow u", "colour = vec4(texture(u, vec4(0.5)));", false, GL_SAMPLER_CUBE_SHADOW, 1},
        {"isampler2D u", "colour = vec4(texelFetch(u, ivec2(0), 0));", false, GL_INT_SAMPLER_2D, 1},
        {"isampler3D u", "colour = vec4(textureSize(u, 0).x);", false, GL_INT_SAMPLER_3D, 1},
        {"isamplerCube u", "colour = vec4(texture(u, vec3(0.5)));", false, GL_INT_SAMPLER_CUBE, 1},
        {"isampler2DArray u[2]", "colour = vec4(texelFetch(u[1], ivec3(0), 0));", false, GL_INT_SAMPLER_2D_ARRAY, 2},
        {"usampler2D u", "colour = vec4(texture(u, vec2(0.5)));", false, GL_UNSIGNED_INT_SAMPLER_2D, 1},
        {"usampler3D u", "colour = vec4(texelFetch(u, ivec3(0), 0));", false, GL_UNSIGNED_INT_SAMPLER_3D, 1},
        {"usamplerCube u", "colour = vec4(textureSize(u, 0).x);", false, GL_UNSIGNED_INT_SAMPLER_CUBE, 1},
        {"usampler2DArray u", "colour = vec4(texture(u, vec3(0.5)));", false, GL_UNSIGNED_INT_SAMPLER_2D_ARRAY, 1},
        {"sampler2DMS u", "colour = texelFetch(u, ivec2(0), 1);", false, GL_SAMPLER_2D_MULTISAMPLE, 1},
        {"isampler2DMS u", "colour = vec4(textureSize(u).x);", false, GL_INT_SAMPLER_2D_MULTISAMPLE, 1},
        {"usampler2DMS u", "colour = vec4(texelFetch(u, ivec2(0), 0));", false, GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE,
         1},
        {"sampler2DMSArray u", "colour = vec4(textureSize(u).z);", false, GL_SAMPLER_2D_MULTISAMPLE_ARRAY, 1},
        {"isampler2DMSArray u", "colour = vec4(texelFetch(u, ivec3(0), 0));", false,
         GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY, 1},
        {"usampler2DMSArray u[3]", "colour = vec4(texelFetch(u[2], ivec3(0), 0));", false,
         GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY, 3},
        {"samplerBuffer u", "colour = texelFetch(u, 0);", false, GL_SAMPLER_BUFFER, 1},
        {"isamplerBuffer u", "colour = vec4(textureSize(u));", false, GL_INT_SAMPLER_BUFFER, 1},
        {"usamplerBuffer u", "colour = vec4(texelFetch(u, 0));", false, GL_UNSIGNED_INT_SAMPLER_BUFFER, 1},
        {"samplerCubeArray u", "colour = texture(u, vec4(0.5));", false, GL_SAMPLER_CUBE_MAP_ARRAY, 1},
        {"samplerCubeArrayShadow u", "colour = vec4(texture(u, vec4(0.5), 0.5));", false,
         GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW, 1},
        {"isamplerCubeArray u", "colour = vec4(textureSize(u, 0).x);", false, GL_INT_SAMPLER_CUBE_MAP_ARRAY, 1},
        {"usamplerCubeArray u", "colour = vec4(texture(u, vec4(0.5)));", false, GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY,
         1},
        {"image2D u", "colour = imageLoad(u, ivec2(0));", false, GL_IMAGE_2D, 1},
        {"iimage2D u", "colour = vec4(imageLoad(u, ivec2(0)));", false, GL_INT_IMAGE_2D, 1},
        {"uimage2D u", "colour = vec4(imageSize(u).x);", false, GL_UNSIGNED_INT_IMAGE_2D, 1},
        {"image3D u", "colour = imageLoad(u, ivec3(0));", false, GL_IMAGE_3D, 1},
        {"iimage3D u", "colour = vec4(imageSize(u).x);", false, GL_INT_IMAGE_3D, 1},
        {"uimage3D u", "colour = vec4(imageLoad(u, ivec3(0)));", false, GL_UNSIGNED_INT_IMAGE_3D, 1},
        {"imageCube u", "colour = imageLoad(u, ivec3(0));", false, GL_IMAGE_CUBE, 1},
        {"iimageCube u", "colour = vec4(imageLoad(u, ivec3(0)));", false, GL_INT_IMAGE_CUBE, 1},
        {"uimageCube u", "colour = vec4(imageSize(u).x);", false, GL_UNSIGNED_INT_IMAGE_CUBE, 1},
        {"image2DArray u[2]", "colour = imageLoad(u[1], ivec3(0));", false, GL_IMAGE_2D_ARRAY, 2},
        {"iimage2DArray u", "colour = vec4(imageLoad(u, ivec3(0)));", false, GL_INT_IMAGE_2D_ARRAY, 1},
        {"uimage2DArray u", "colour = vec4(imageSize(u).x);", false, GL_UNSIGNED_INT_IMAGE_2D_ARRAY, 1},
        {"imageBuffer u", "colour = imageLoad(u, 0);", false, GL_IMAGE_BUFFER, 1},
        {"iimageBuffer u", "colour = vec4(imageSize(u));", false, GL_INT_IMAGE_BUFFER, 1},
        {"uimageBuffer u", "colour = vec4(imageLoad(u, 0));", false, GL_UNSIGNED_INT_IMAGE_BUFFER, 1},
        {"imageCubeArray u", "colour = imageLoad(u, ivec3(0));", false, GL_IMAGE_CUBE_MAP_ARRAY, 1},
        {"iimageCubeArray u", "colour = vec4(imageSize(u).x);", false, GL_INT_IMAGE_CUBE_MAP_ARRAY, 1},
        {"uimageCubeArray u", "colour = vec4(imageLoad(u, ivec3(0)));", false, GL_UNSIGNED_INT_IMAGE_CUBE_MAP_ARRAY, 1},
        {"imageBuffer u", "imageStore(u, 0, vec4(1.0));", true, GL_IMAGE_BUFFER, 1},
        {"uimageCubeArray u", "imageStore(u, ivec3(0), uvec4(1u));", true, GL_UNSIGNED_INT_IMAGE_CUBE_MAP_ARRAY, 1},
    };
    for (const auto& c : cases) {
        const std::string declaration = c.declaration;
        // The two compute rows repeat declarations that also appear as fragment rows, so the
        // suffix keeps their traces apart.
        SCOPED_TRACE(declaration + (c.compute ? " (compute)" : ""));
        // Images name a format that fits their class and an access.
        std::string layout;
        // Matches the three image families at once, since "iimage" and "uimage" contain the word
        // as well. Sampler names do not contain it and get no layout.
        if (declaration.find("image") != std::string::npos) {
            // `rfind` with position 0 tests for a prefix. "uimageCube u" therefore yields
            // "layout(r32ui) readonly ", and a plain "image2D u" in a fragment stage yields
            // "layout(r32f) readonly ".
            const bool signed_image = declaration.rfind("iimage", 0) == 0;
            const bool unsigned_image = declaration.rfind("uimage", 0) == 0;
            layout = std::string("layout(") + (signed_image ? "r32i" : unsigned_image ? "r32ui" : "r32f") + ") " +
                     (c.compute ? "writeonly " : "readonly ");
        }
        // Everything up to the body. For "isampler2DArray u[2]" the declaration line becomes
        // "uniform highp isampler2DArray u[2];". Compute and fragment sources add their own
        // outputs and main function to it.
        const std::string head = std::string("#version 320 es\nprecision highp float;\n") + layout +
                                 "uniform highp " + declaration + ";\n";
        GLuint program = 0;
        if (c.compute) {
            // The concatenated source is a temporary, and it lives until the end of this full
            // expression, by which time the shader has been created and compiled.
            program = Program(
                {Shader(GL_COMPUTE_SHADER,
                        (head + "layout(local_size_x = 1) in;\nvoid main() { " + c.body + " }\n").c_str())});
        } else {
            program = Program({Shader(GL_VERTEX_SHADER, vertex),
                               Shader(GL_FRAGMENT_SHADER,
                                      (head + "out vec4 colour;\nvoid main() { " + c.body + " }\n").c_str())});
        }
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        // Arrays are listed under their first element, so the sizes 2 and 3 are expected under
        // "u[0]".
        const std::string name = c.size > 1 ? "u[0]" : "u";
        using U = std::tuple<std::string, GLenum, GLint>;
        // Compares the whole list. `u` is the only uniform, which is also what allows the index 0
        // to be used below without a lookup.
        EXPECT_EQ(Uniforms(program), (std::vector<U>{U{name, c.type, c.size}}));
        EXPECT_NE(gl.glGetUniformLocation(program, "u"), -1);
        const GLuint index = 0;
        GLint type = 0;
        // The same type is asked for in three ways: through `glGetActiveUniform`, through this
        // query and through the program interface. All three have to agree.
        gl.glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_TYPE, &type);
        EXPECT_EQ(static_cast<GLenum>(type), c.type);
        const GLenum property = GL_TYPE;
        GLint resource_type = 0;
        gl.glGetProgramResourceiv(program, GL_UNIFORM, gl.glGetProgramResourceIndex(program, GL_UNIFORM, name.c_str()),
                                  1, &property, 1, nullptr, &resource_type);
        EXPECT_EQ(static_cast<GLenum>(resource_type), c.type);
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        // Some fifty programs are built in this loop, so each one is deleted before the next.
        gl.glDeleteProgram(program);
    }
}

// Checks which names the program interface accepts for an array and a scalar, what properties they
// answer, and how the queries behave when a property is rejected or the program was never linked.
TEST_F(GlesProgramApi, ResourceNamesFollowTheArrayRules)
{
    // The code reads `c[1]` only, yet the array must be listed whole, under "c[0]" with its
    // declared size of 3.
    const char vertex[] =
        "#version 310 es\n"
        "uniform vec4 c[3];\n"
        "uniform float f;\n"
        "void main() { gl_Position = c[1] + vec4(f); }\n";
    const char fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(1.0); }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const GLuint c = gl.glGetProgramResourceIndex(program, GL_UNIFORM, "c");
    // Fatal because the index is used for the name and property queries that follow.
    ASSERT_NE(c, GL_INVALID_INDEX);
    char name[32] = {};
    GLsizei length = 0;
    gl.glGetProgramResourceName(program, GL_UNIFORM, c, sizeof(name), &length, name);
    // The lookup was made with "c", but the name reported is the one of the first element, 4
    // characters without the terminator.
    EXPECT_STREQ(name, "c[0]");
    EXPECT_EQ(length, 4);
    struct Case {
        const char* name;
        bool found;
    };
    // An array answers to its bare name and to element 0 alone. "c[1]" is a valid element but no
    // resource, "c[00]" is not a proper subscript, and "f[0]" puts a subscript on a scalar. The
    // two reserved names match nothing in the program.
    for (const Case& k : {Case{"c[0]", true}, Case{"c[1]", false}, Case{"c[00]", false}, Case{"f", true},
                          Case{"f[0]", false}, Case{"gl_orvantaX", false}, Case{"gl_orvXYZ", false}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_UNIFORM, k.name) != GL_INVALID_INDEX, k.found);
    }
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_UNIFORM, "c"),
              gl.glGetProgramResourceIndex(program, GL_UNIFORM, "c[0]"));
    // Element 1 still has its own location.
    EXPECT_EQ(gl.glGetUniformLocation(program, "c[1]"), gl.glGetUniformLocation(program, "c") + 1);
    // Location lookups through the program interface and through the older entry point must give
    // the same number.
    EXPECT_EQ(gl.glGetProgramResourceLocation(program, GL_UNIFORM, "c[0]"), gl.glGetUniformLocation(program, "c"));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLint value = -1;
    gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &value);
    EXPECT_EQ(value, 2);  // c[0], f
    gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_MAX_NAME_LENGTH, &value);
    // "c[0]" is the longest name, 4 characters and the terminator.
    EXPECT_EQ(value, 5);
    // Properties of c, then one the interface rejects: an error and
    // nothing written.
    const GLenum props[] = {GL_NAME_LENGTH, GL_TYPE,        GL_ARRAY_SIZE, GL_LOCATION,
                            GL_BLOCK_INDEX, GL_OFFSET, GL_REFERENCED_BY_VERTEX_SHADER, GL_REFERENCED_BY_FRAGMENT_SHADER};
    GLint values[8] = {};
    // The values arrive in the order of the requested properties. A uniform outside any block
    // answers -1 for its block index and its offset, and the last two show that the vertex stage
    // uses it and the fragment stage does not.
    gl.glGetProgramResourceiv(program, GL_UNIFORM, c, 8, props, 8, &length, values);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::vector<GLint>(values, values + 8),
              (std::vector<GLint>{5, GL_FLOAT_VEC4, 3, gl.glGetUniformLocation(program, "c"), -1, -1, 1, 0}));
    // The first property is valid and the second is not valid for uniforms. The valid one is
    // listed first to show that the properties are checked before any of them is written.
    const GLenum rejected[] = {GL_TYPE, GL_BUFFER_BINDING};
    GLint untouched[2] = {-9, -9};
    length = -9;
    gl.glGetProgramResourceiv(program, GL_UNIFORM, c, 2, rejected, 2, &length, untouched);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_PNAME_NOT_ACCEPTED));
    EXPECT_EQ(untouched[0], -9);
    EXPECT_EQ(length, -9);
    // Unlinked: counts read 0 without error, names record an error.
    const GLuint unlinked = gl.glCreateProgram();
    gl.glGetProgramInterfaceiv(unlinked, GL_UNIFORM, GL_ACTIVE_RESOURCES, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    // An unlinked program has no resources, so index 0 is already past the end. The name query and
    // the property query report that with different errors.
    gl.glGetProgramResourceName(unlinked, GL_UNIFORM, 0, sizeof(name), &length, name);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_INDEX_ACTIVE_UNIFORMS));
    gl.glGetProgramResourceiv(unlinked, GL_UNIFORM, 0, 1, props, 1, &length, values);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX));
}

// Inputs, outputs and captured varyings through the program interface
// and transform-feedback queries.
TEST_F(GlesProgramApi, InputsOutputsAndVaryingsAnswerTheirInterfaces)
{
    // Each output is written and each is read by the fragment stage below, so all of them are part
    // of the linked interface.
    const char vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "out vec3 v[2];\n"
        "out float w;\n"
        "void main() { v[0] = position.xyz; v[1] = position.yzw; w = position.x; gl_Position = position; }\n";
    const char fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "in vec3 v[2];\n"
        "in float w;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(v[0] + v[1], w); }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    // The order given here fixes the indices: "w" becomes 0 and "v[0]" becomes 1. The names have
    // to be set before the link, which is when they are resolved.
    const char* const captured[] = {"w", "v[0]"};
    gl.glTransformFeedbackVaryings(program, 2, captured, GL_SEPARATE_ATTRIBS);
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    EXPECT_EQ(ProgramValue(program, GL_TRANSFORM_FEEDBACK_BUFFER_MODE), GL_SEPARATE_ATTRIBS);
    EXPECT_EQ(gl.glGetFragDataLocation(program, "color"), 0);
    EXPECT_EQ(gl.glGetProgramResourceLocation(program, GL_PROGRAM_INPUT, "position"),
              gl.glGetAttribLocation(program, "position"));
    GLint value = -1;
    gl.glGetProgramInterfaceiv(program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &value);
    EXPECT_EQ(value, 1);
    gl.glGetProgramInterfaceiv(program, GL_TRANSFORM_FEEDBACK_VARYING, GL_MAX_NAME_LENGTH, &value);
    // "v[0]" is the longer of the two captured names and takes 5 with its terminator.
    EXPECT_EQ(value, 5);
    // "v" finds the varying stored as "v[0]".
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_TRANSFORM_FEEDBACK_VARYING, "v"), 1u);
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_TRANSFORM_FEEDBACK_VARYING, "w"), 0u);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    // A buffer of one writes an empty name and still the type and size.
    char name[4] = "xyz";
    GLsizei length = -1;
    GLsizei size = -1;
    GLenum type = 0;
    // The second 1 is the buffer size and leaves room for the terminator alone. The text is cut to
    // nothing, while type and size describe the single captured element of `v`.
    gl.glGetTransformFeedbackVarying(program, 1, 1, &length, &size, &type, name);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(type, static_cast<GLenum>(GL_FLOAT_VEC3));
    EXPECT_EQ(size, 1);
    // Zero and a negative size share one message, since the query demands a positive buffer.
    for (GLsizei bad : {0, -1}) {
        gl.glGetTransformFeedbackVarying(program, 0, bad, &length, &size, &type, name);
        EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_POSITIVE)) << bad;
    }
    // Two varyings were captured, so 2 is the first index out of range.
    gl.glGetTransformFeedbackVarying(program, 2, sizeof(name), &length, &size, &type, name);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX));
}

// Each element of an output array declared with a location has the
// location after the one before it, by name and as a property; a lone
// fragment output takes location 0 without declaring it, while the
// outputs of a separable vertex program declared without one answer -1
// by name.
TEST_F(GlesProgramApi, OutputArrayElementsAnswerTheirLocations)
{
    // Pairs a stage and a declaration with the answers of three queries. The five names per row
    // include the whole array and one element past its end, which must answer -1.
    const struct {
        GLenum stage;
        const char* declaration;
        GLint by_name[5];    // target, target[0], target[1], target[2], target[3]
        GLint property;      // GL_LOCATION of the output
        GLint frag_data[3];  // target[0] to target[2]
    } cases[] = {
        {GL_FRAGMENT_SHADER, "layout(location = 1) out vec4 target[3];", {1, 1, 2, 3, -1}, 1, {1, 2, 3}},
        {GL_FRAGMENT_SHADER, "out vec4 target[3];", {0, 0, 1, 2, -1}, 0, {0, 1, 2}},
        {GL_VERTEX_SHADER, "layout(location = 2) out vec4 target[3];", {2, 2, 3, 4, -1}, 2, {-1, -1, -1}},
        {GL_VERTEX_SHADER, "out vec4 target[3];", {-1, -1, -1, -1, -1}, -1, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declaration);
        const bool fragment = c.stage == GL_FRAGMENT_SHADER;
        // Writes all three elements so that none can be dropped as unused. A vertex source also
        // has to write `gl_Position`, the fragment source does not.
        const std::string source = std::string("#version 310 es\nprecision mediump float;\n") + c.declaration +
                                   "\nvoid main() { target[0] = vec4(1.0); target[1] = vec4(2.0); target[2] = "
                                   "vec4(3.0);" +
                                   (fragment ? "" : " gl_Position = vec4(0.0);") + " }\n";
        GLuint program = 0;
        if (fragment) {
            program = Program({Shader(GL_VERTEX_SHADER, "#version 310 es\nvoid main() { gl_Position = vec4(0.0); }\n"),
                               Shader(GL_FRAGMENT_SHADER, source.c_str())});
        } else {
            program = Program({Shader(GL_VERTEX_SHADER, source.c_str())});
            // Without the flag a vertex shader alone does not link. With it, the vertex outputs
            // are the outputs of the program and can be queried.
            gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        }
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        std::vector<GLint> by_name;
        for (const char* name : {"target", "target[0]", "target[1]", "target[2]", "target[3]"}) {
            by_name.push_back(gl.glGetProgramResourceLocation(program, GL_PROGRAM_OUTPUT, name));
        }
        // With location 1 declared, the elements answer 1, 2 and 3. The bare array name answers
        // the same as its first element.
        EXPECT_EQ(by_name, std::vector<GLint>(c.by_name, c.by_name + 5));
        std::vector<GLint> frag_data;
        for (const char* name : {"target[0]", "target[1]", "target[2]"}) {
            frag_data.push_back(gl.glGetFragDataLocation(program, name));
        }
        // `glGetFragDataLocation` concerns fragment outputs only, so a vertex program answers -1
        // for each name, and the error check below shows that this is no failure.
        EXPECT_EQ(frag_data, std::vector<GLint>(c.frag_data, c.frag_data + 3));
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_PROGRAM_OUTPUT, "target[0]");
        ASSERT_NE(index, GL_INVALID_INDEX);
        // The property belongs to the array as a whole, so it equals the location of element 0.
        EXPECT_EQ(LocationProperty(program, GL_PROGRAM_OUTPUT, index), c.property);
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    }
}

// The members of an input block declared with a location take the
// locations from it on, one per member (element) and one per column of a
// matrix, as a property and by name.
TEST_F(GlesProgramApi, InputBlockMembersAnswerTheirLocations)
{
    // Starting from 3: `a` takes 3, the two elements of `b` take 4 and 5, `c` takes 6, the two
    // columns of the mat2x3 take 7 and 8, and `d` takes 9.
    const char fragment[] =
        "#version 320 es\n"
        "layout(location = 3) in Lit {\n"
        "  highp vec4 a; highp vec2 b[2]; highp float c; highp mat2x3 m; highp float d;\n"
        "} lit;\n"
        "void main() { gl_FragDepth = lit.a.x + lit.b[1].y + lit.c + lit.m[1].z + lit.d; }\n";
    // With the fragment shader alone in a separable program, its inputs are the inputs of the
    // program and can be queried.
    const GLuint program = Program({Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // Members are named through the block `Lit` and not through the instance `lit`.
    const struct {
        const char* name;
        GLint location;
    } members[] = {
        {"Lit.a", 3},
        {"Lit.b[0]", 4},
        {"Lit.c", 6},
        {"Lit.m", 7},
        {"Lit.d", 9},
    };
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_PROGRAM_INPUT, m.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        // The location is read twice, once as a property of the index and once by name, because
        // the two take different ways into the program's data.
        EXPECT_EQ(LocationProperty(program, GL_PROGRAM_INPUT, index), m.location);
        EXPECT_EQ(gl.glGetProgramResourceLocation(program, GL_PROGRAM_INPUT, m.name), m.location);
    }
    // The second element has no resource index of its own, but its location can still be asked for
    // by name.
    EXPECT_EQ(gl.glGetProgramResourceLocation(program, GL_PROGRAM_INPUT, "Lit.b[1]"), 5);
    const GLenum prop = GL_TYPE;
    GLint type = 0;
    const GLuint matrix = gl.glGetProgramResourceIndex(program, GL_PROGRAM_INPUT, "Lit.m");
    gl.glGetProgramResourceiv(program, GL_PROGRAM_INPUT, matrix, 1, &prop, 1, nullptr, &type);
    EXPECT_EQ(type, GL_FLOAT_MAT2x3);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Members of input and output blocks declared with a location of their
// own take it, and the members after them continue from it, as a property
// and by name: with and without a location on the block, past a member
// structure and a matrix, in an unnamed block (whose members are named
// alone), on a vertex stage's outputs.
TEST_F(GlesProgramApi, BlockMembersWithTheirOwnLocationsAnswerThem)
{
    // A member name as the interface reports it, with the location it must answer.
    struct Member {
        const char* name;
        GLint location;
    };
    // `use` is spliced into the main function and differs by stage. For a fragment shader it is
    // one expression that reads the members. For the vertex shader it begins with "0.0;" to finish
    // the declaration in front of it, and then continues with statements that write the members.
    const struct {
        const char* what;
        GLenum stage;
        const char* declarations;
        const char* use;
        std::vector<Member> members;
    } cases[] = {
        {"every member placed", GL_FRAGMENT_SHADER,
         "in Lit { layout(location = 2) highp vec4 a; layout(location = 7) highp mat2 m;"
         " layout(location = 0) highp float c; } lit;",
         "lit.a.x + lit.m[1].y + lit.c", {{"Lit.a", 2}, {"Lit.m", 7}, {"Lit.c", 0}}},
        {"a located block, members placed and the others after them", GL_FRAGMENT_SHADER,
         "layout(location = 1) in Lit { highp vec4 a; layout(location = 5) highp vec4 b; highp vec2 c[2];"
         " layout(location = 9) highp mat2 m; highp float d; } lit;",
         "lit.a.x + lit.b.y + lit.c[1].x + lit.m[1].y + lit.d",
         {{"Lit.a", 1}, {"Lit.b", 5}, {"Lit.c[0]", 6}, {"Lit.c[1]", 7}, {"Lit.m", 9}, {"Lit.d", 11}}},
        {"a member structure placed", GL_FRAGMENT_SHADER,
         "struct S { highp vec4 x; highp float y; };\n"
         "in Lit { layout(location = 4) S s; layout(location = 1) highp vec4 d; } lit;",
         "lit.s.x.x + lit.s.y + lit.d.z", {{"Lit.s.x", 4}, {"Lit.s.y", 5}, {"Lit.d", 1}}},
        {"an unnamed block", GL_FRAGMENT_SHADER,
         "layout(location = 3) in Lit { highp vec4 a; layout(location = 8) highp float b; };", "a.x + b",
         {{"a", 3}, {"b", 8}}},
        {"a vertex stage's outputs", GL_VERTEX_SHADER,
         "layout(location = 6) out Lit { vec4 a; layout(location = 2) vec4 b; vec4 c; } lit;",
         "0.0; lit.a = vec4(1.0); lit.b = vec4(2.0); lit.c = vec4(3.0)", {{"Lit.a", 6}, {"Lit.b", 2}, {"Lit.c", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool fragment = c.stage == GL_FRAGMENT_SHADER;
        // For a fragment row the result reads "gl_FragDepth = " followed by the expression. In the
        // located-block row the expected numbers run like this: `a` 1, `b` placed at 5, `c` 6 and
        // 7, `m` placed at 9 with two columns, so `d` follows at 11.
        const std::string source = std::string("#version 320 es\n") + c.declarations + "\nvoid main() { " +
                                   (fragment ? "gl_FragDepth = " : "gl_Position = vec4(0.0); float unused = ") +
                                   c.use + "; }\n";
        const GLuint program = Program({Shader(c.stage, source.c_str())});
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        gl.glLinkProgram(program);
        // The generated source is printed next to the log, because a failure here may come from
        // the assembled text itself.
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program) << source;
        // The fragment rows look at what the stage receives and the vertex row at what it writes.
        const GLenum interface = fragment ? GL_PROGRAM_INPUT : GL_PROGRAM_OUTPUT;
        for (const Member& m : c.members) {
            SCOPED_TRACE(m.name);
            // The lookup by name comes first, since it works for every listed name, later array
            // elements included.
            EXPECT_EQ(gl.glGetProgramResourceLocation(program, interface, m.name), m.location);
            const GLuint index = gl.glGetProgramResourceIndex(program, interface, m.name);
            if (strchr(m.name, '[') != nullptr && index == GL_INVALID_INDEX) {
                continue;  // a later element: found by name only
            }
            ASSERT_NE(index, GL_INVALID_INDEX);
            EXPECT_EQ(LocationProperty(program, interface, index), m.location);
        }
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    }
}

// Block members carry their own locations only where the instances of an
// array of blocks share them: a stage's per-vertex arrays (a geometry
// stage's inputs), whose members answer their locations and match the
// stage before by them with a varying after the block.  Where each
// instance would need locations of its own (a vertex stage's output
// array) the compile refuses them.
TEST_F(GlesProgramApi, MemberLocationsOfBlockArraysArePerVertexOnly)
{
    // The output `after` has no location of its own. The full link below therefore has to match it
    // by name while the block members match by location.
    const char vertex[] =
        "#version 320 es\n"
        "out Lit { layout(location = 2) highp vec4 a; layout(location = 3) highp vec4 b; } lit;\n"
        "out highp vec4 after;\n"
        "void main() { lit.a = vec4(1.0); lit.b = vec4(2.0); after = vec4(3.0); gl_Position = vec4(0.0); }\n";
    // `lit[]` and `after[]` have one element per vertex of the input triangle. All elements share
    // one set of locations, so a location on a member is unambiguous here.
    const char geometry[] =
        "#version 320 es\n"
        "layout(triangles) in;\nlayout(points, max_vertices = 1) out;\n"
        "in Lit { layout(location = 2) highp vec4 a; layout(location = 3) highp vec4 b; } lit[];\n"
        "in highp vec4 after[];\nout highp vec4 o;\n"
        "void main() { o = lit[0].a + lit[1].b + after[2]; gl_Position = vec4(0.0); EmitVertex(); }\n";
    // Completes the pipeline for the full link and reads just the geometry stage's output.
    const char fragment[] =
        "#version 320 es\nprecision highp float;\nin vec4 o;\nlayout(location = 0) out vec4 colour;\n"
        "void main() { colour = o; }\n";
    {
        SCOPED_TRACE("the geometry stage's inputs");
        const GLuint program = Program({Shader(GL_GEOMETRY_SHADER, geometry)});
        // The geometry stage links alone, so its inputs can be queried without a vertex stage in
        // front of them.
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        // Binds a member name and its location per turn. The names carry no instance subscript.
        for (const auto& [name, want] : {std::pair<const char*, GLint>{"Lit.a", 2}, {"Lit.b", 3}}) {
            SCOPED_TRACE(name);
            const GLuint index = gl.glGetProgramResourceIndex(program, GL_PROGRAM_INPUT, name);
            ASSERT_NE(index, GL_INVALID_INDEX);
            EXPECT_EQ(LocationProperty(program, GL_PROGRAM_INPUT, index), want);
        }
        gl.glDeleteProgram(program);
    }
    {
        SCOPED_TRACE("the stages linked together");
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_GEOMETRY_SHADER, geometry),
                                        Shader(GL_FRAGMENT_SHADER, fragment)});
        gl.glLinkProgram(program);
        // Succeeds only if both sides gave the block members and the varying after the block
        // matching places.
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        gl.glDeleteProgram(program);
    }
    {
        SCOPED_TRACE("a vertex stage's array of such blocks");
        // `lit[2]` is a true array of two block instances. One declared location cannot serve
        // both, so the shader must be refused at compile time.
        const GLuint shader = Shader(GL_VERTEX_SHADER,
                                     "#version 320 es\n"
                                     "out Lit { layout(location = 2) highp vec4 a; } lit[2];\n"
                                     "void main() { lit[0].a = vec4(1.0); lit[1].a = vec4(1.0); gl_Position = vec4(0.0); }\n");
        // The sentinel keeps a compile that failed, answering 0, apart from a status query that
        // was refused.
        GLint compiled = -7;
        gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, 0);
        gl.glDeleteShader(shader);
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// The built-in inputs and outputs a program's outer stages use are
// resources of its interfaces: a tessellation or geometry stage's gl_in
// and a control stage's gl_out members under their block's name, the
// values a stage is given by their own, each with its type, array size,
// patch flag and no location; their names resolve to their indices.
TEST_F(GlesProgramApi, ProgramInterfacesListTheBuiltinsTheStagesUse)
{
    // Writes one element of each tessellation level array. The arrays must still be listed with
    // their full sizes, 4 and 2.
    const char control[] =
        "#version 320 es\n"
        "layout(vertices = 3) out;\n"
        "void main() {\n"
        "  gl_out[gl_InvocationID].gl_Position = gl_in[0].gl_Position;\n"
        "  gl_TessLevelOuter[0] = 2.0; gl_TessLevelInner[1] = 2.0;\n"
        "}\n";
    const char evaluation[] =
        "#version 320 es\n"
        "layout(triangles) in;\n"
        "void main() { gl_Position = gl_in[0].gl_Position * gl_TessCoord.x + vec4(gl_TessLevelOuter[1]); }\n";
    const char geometry[] =
        "#version 320 es\n"
        "layout(points) in;\n"
        "layout(points, max_vertices = 1) out;\n"
        "void main() { gl_Position = gl_in[0].gl_Position * float(gl_PrimitiveIDIn); EmitVertex(); }\n";
    const char vertex[] =
        "#version 320 es\n"
        "void main() { gl_Position = vec4(float(gl_VertexID)); }\n";
    const char fragment[] =
        "#version 320 es\n"
        "void main() { gl_FragDepth = gl_FragCoord.z; }\n";
    const char compute[] =
        "#version 320 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer B { uvec4 n; };\n"
        "void main() { n = uvec4(gl_NumWorkGroups, 1u); }\n";
    // One expected built-in with the values its properties must give. The list of a stage holds
    // inputs and outputs together, and the test separates them by `interface`.
    struct Resource {
        GLenum interface;
        const char* name;
        GLenum type;
        GLint arraySize;
        GLint perPatch;
    };
    // Within one interface the order of the entries matters, since the names are compared as a
    // sequence and not as a set.
    const struct {
        const char* what;
        GLenum stage;
        const char* source;
        std::vector<Resource> resources;
    } cases[] = {
        {"control", GL_TESS_CONTROL_SHADER, control,
         {{GL_PROGRAM_INPUT, "gl_PerVertex.gl_Position", GL_FLOAT_VEC4, 1, 0},
          {GL_PROGRAM_INPUT, "gl_InvocationID", GL_INT, 1, 0},
          {GL_PROGRAM_OUTPUT, "gl_PerVertex.gl_Position", GL_FLOAT_VEC4, 1, 0},
          {GL_PROGRAM_OUTPUT, "gl_TessLevelOuter[0]", GL_FLOAT, 4, 1},
          {GL_PROGRAM_OUTPUT, "gl_TessLevelInner[0]", GL_FLOAT, 2, 1}}},
        {"evaluation", GL_TESS_EVALUATION_SHADER, evaluation,
         {{GL_PROGRAM_INPUT, "gl_PerVertex.gl_Position", GL_FLOAT_VEC4, 1, 0},
          {GL_PROGRAM_INPUT, "gl_TessCoord", GL_FLOAT_VEC3, 1, 0},
          {GL_PROGRAM_INPUT, "gl_TessLevelOuter[0]", GL_FLOAT, 4, 1},
          {GL_PROGRAM_OUTPUT, "gl_Position", GL_FLOAT_VEC4, 1, 0}}},
        {"geometry", GL_GEOMETRY_SHADER, geometry,
         {{GL_PROGRAM_INPUT, "gl_PerVertex.gl_Position", GL_FLOAT_VEC4, 1, 0},
          {GL_PROGRAM_INPUT, "gl_PrimitiveIDIn", GL_INT, 1, 0},
          {GL_PROGRAM_OUTPUT, "gl_Position", GL_FLOAT_VEC4, 1, 0}}},
        {"vertex", GL_VERTEX_SHADER, vertex,
         {{GL_PROGRAM_INPUT, "gl_VertexID", GL_INT, 1, 0}, {GL_PROGRAM_OUTPUT, "gl_Position", GL_FLOAT_VEC4, 1, 0}}},
        {"fragment", GL_FRAGMENT_SHADER, fragment,
         {{GL_PROGRAM_INPUT, "gl_FragCoord", GL_FLOAT_VEC4, 1, 0},
          {GL_PROGRAM_OUTPUT, "gl_FragDepth", GL_FLOAT, 1, 0}}},
        {"compute", GL_COMPUTE_SHADER, compute, {{GL_PROGRAM_INPUT, "gl_NumWorkGroups", GL_UNSIGNED_INT_VEC3, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(c.stage, c.source)});
        // Each stage is linked alone. It is then both the first and the last stage, so its inputs
        // and outputs are those of the program.
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        for (const GLenum interface : {GL_PROGRAM_INPUT, GL_PROGRAM_OUTPUT}) {
            // Picks the names of one interface out of the mixed list. An interface without entries
            // must report no resources: the compute stage, for example, has no outputs.
            std::vector<std::string> expected;
            for (const Resource& r : c.resources) {
                if (r.interface == interface) {
                    expected.push_back(r.name);
                }
            }
            // Starting at -1 means that a refused query leaves the loop below without a turn, and
            // the comparison then fails with an empty list.
            GLint count = -1;
            gl.glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &count);
            std::vector<std::string> listed;
            for (GLint i = 0; i < count; ++i) {
                char name[64] = {};
                gl.glGetProgramResourceName(program, interface, static_cast<GLuint>(i), sizeof(name), nullptr,
                                            name);
                listed.push_back(name);
            }
            EXPECT_EQ(listed, expected);
        }
        for (const Resource& r : c.resources) {
            SCOPED_TRACE(r.name);
            const GLuint index = gl.glGetProgramResourceIndex(program, r.interface, r.name);
            ASSERT_NE(index, GL_INVALID_INDEX);
            // The location is included because built-ins never have one, and the name length
            // because it has to count the prefix of the block.
            const GLenum props[] = {GL_TYPE, GL_ARRAY_SIZE, GL_IS_PER_PATCH, GL_LOCATION, GL_NAME_LENGTH};
            GLint values[5] = {};
            GLsizei written = 0;
            gl.glGetProgramResourceiv(program, r.interface, index, 5, props, 5, &written, values);
            // The vector is built from the number of values written, so a short answer fails by
            // its length and not by leftover zeros.
            EXPECT_EQ(std::vector<GLint>(values, values + written),
                      (std::vector<GLint>{static_cast<GLint>(r.type), r.arraySize, r.perPatch, -1,
                                          static_cast<GLint>(strlen(r.name) + 1)}));
            EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        }
    }
}

// A separable vertex program has no fragment stage to pass its outputs
// to; its captured varyings still answer their types and sizes.
TEST_F(GlesProgramApi, SeparableCaptureAnswersTheTypesOfItsVaryings)
{
    // Without a fragment stage nothing downstream declares these outputs again, so their types and
    // sizes can come from the vertex stage only.
    const char vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "out vec3 v[2];\n"
        "out float w;\n"
        "out vec2 u[3];\n"
        "void main() {\n"
        "    v[0] = position.xyz; v[1] = position.yzw; w = position.x;\n"
        "    u[0] = position.xy; u[1] = position.zw; u[2] = position.yx; gl_Position = position;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex)});
    gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
    // Mixes the forms a capture name can take: a whole array, a plain variable, one element of an
    // array and a built-in.
    const char* const captured[] = {"v", "w", "u[1]", "gl_Position"};
    gl.glTransformFeedbackVaryings(program, 4, captured, GL_INTERLEAVED_ATTRIBS);
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    using V = std::tuple<std::string, GLenum, GLint>;
    // The whole array answers its two elements as its size, while the single element "u[1]"
    // answers 1 and keeps its subscript in the name.
    EXPECT_EQ(CapturedVaryings(program, 4),
              (std::vector<V>{V{"v", GL_FLOAT_VEC3, 2}, V{"w", GL_FLOAT, 1}, V{"u[1]", GL_FLOAT_VEC2, 1},
                              V{"gl_Position", GL_FLOAT_VEC4, 1}}));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    const GLenum props[] = {GL_TYPE, GL_ARRAY_SIZE, GL_NAME_LENGTH};
    GLint values[3] = {};
    gl.glGetProgramResourceiv(program, GL_TRANSFORM_FEEDBACK_VARYING, 0, 3, props, 3, nullptr, values);
    // The name is stored the way the application gave it, so the length is 2, "v" and the
    // terminator, and not that of "v[0]".
    EXPECT_EQ(std::vector<GLint>(values, values + 3), (std::vector<GLint>{GL_FLOAT_VEC3, 2, 2}));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A geometry stage's position and point size are captured from its own
// copies of them: a program whose last vertex stage is a geometry stage
// links with them captured, separable or not, and its program outputs
// list no driver name.
TEST_F(GlesProgramApi, GeometryStagesCaptureTheirPositionAndPointSize)
{
    // Writes the position alone, so the point size captured below can come only from the geometry
    // stage.
    const char vertex[] =
        "#version 320 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    const char geometry[] =
        "#version 320 es\n"
        "#extension GL_EXT_geometry_point_size : require\n"
        "layout(points) in;\n"
        "layout(points, max_vertices = 1) out;\n"
        "out highp vec2 t;\n"
        "void main() {\n"
        "    gl_Position = gl_in[0].gl_Position; gl_PointSize = 2.0; t = gl_in[0].gl_Position.xy; EmitVertex();\n"
        "}\n";
    const char fragment[] =
        "#version 320 es\n"
        "precision mediump float;\n"
        "in highp vec2 t;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(t, 0.0, 1.0); }\n";
    for (const bool separable : {false, true}) {
        SCOPED_TRACE(separable);
        // In the separable case the geometry stage stands alone; otherwise it sits between a
        // vertex and a fragment stage. In both it is the last stage before rasterization, the one
        // transform feedback reads from.
        const GLuint program =
            separable ? Program({Shader(GL_GEOMETRY_SHADER, geometry)})
                      : Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_GEOMETRY_SHADER, geometry),
                                 Shader(GL_FRAGMENT_SHADER, fragment)});
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, separable ? GL_TRUE : GL_FALSE);
        // The user varying sits between the two built-ins, so a mix-up of their order would show
        // in the list compared below.
        const char* const captured[] = {"gl_Position", "t", "gl_PointSize"};
        gl.glTransformFeedbackVaryings(program, 3, captured, GL_INTERLEAVED_ATTRIBS);
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        using V = std::tuple<std::string, GLenum, GLint>;
        EXPECT_EQ(CapturedVaryings(program, 3), (std::vector<V>{V{"gl_Position", GL_FLOAT_VEC4, 1},
                                                                V{"t", GL_FLOAT_VEC2, 1},
                                                                V{"gl_PointSize", GL_FLOAT, 1}}));
        EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_TRANSFORM_FEEDBACK_VARYING, "gl_Position"), 0u);
        // Wraps the query in a lambda called on the spot, so the count can be constant. It stays
        // -1 if the query is refused, and the loop is then skipped.
        const GLint outputs = [&] {
            GLint value = -1;
            gl.glGetProgramInterfaceiv(program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &value);
            return value;
        }();
        // Goes through all outputs and rejects names that start with the driver's own prefix,
        // since an application must not see what the driver adds to the stage.
        for (GLint i = 0; i < outputs; ++i) {
            char name[64] = {};
            gl.glGetProgramResourceName(program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i), sizeof(name), nullptr,
                                        name);
            EXPECT_NE(std::string(name).rfind("gl_orvanta", 0), 0u) << name;
        }
        // The stage's own copy of the position is an output the driver
        // declares: asked for by its name, it is not there either.
        EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_PROGRAM_OUTPUT, "gl_orvanta_XFB_Position"), GL_INVALID_INDEX);
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    }
}

// Takes a program binary apart byte by byte and compares it with the expected layout: the header,
// the fixed part of the body, and the chunk that stores attribute bindings. A change in how images
// are written has to be matched here.
TEST_F(GlesProgramApi, BinaryImageHoldsItsHeaderBodyAndBindings)
{
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, kVertex), Shader(GL_FRAGMENT_SHADER, kFragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    std::vector<uint8_t> image = Binary(program);
    // 60 is the 32-byte header and the 28 fixed bytes. The assertion is fatal because the reads
    // below go up to that offset.
    ASSERT_GE(image.size(), 60u);
    EXPECT_EQ(Tag(image, 0), "KPB1");
    // The word at 4 counts the bytes after the 32-byte header, so adding 32 gives the size of the
    // whole image.
    EXPECT_EQ(U32(image, 4) + 32, image.size());
    EXPECT_EQ(Tag(image, 8), "PROG");
    // The body: the version digest, version 2 and the separable flag.
    Utils::Sha1Context sha;
    Utils::Sha1Init(&sha);
    // The string must be the version text the driver hashes, and it has to be updated together
    // with it. Its 19 characters are hashed without the terminator.
    const char versions[] = "K7X1DRV-2.7.1-b0417";
    Utils::Sha1ProcessData(&sha, reinterpret_cast<const unsigned char*>(versions), 19);
    Utils::Sha1Finish(&sha);
    // The digest fills the bytes 32 to 51, the two words checked next are at 52 and 56, and the
    // chunks begin at 60.
    EXPECT_EQ(memcmp(image.data() + 32, sha.state, 20), 0);
    EXPECT_EQ(U32(image, 52), 2u);
    EXPECT_EQ(U32(image, 56), 0u);
    std::vector<std::string> tags;
    uint32_t batt = 0;
    // Collects the tags in order and looks into the bindings chunk on the way. With nothing bound
    // it still exists and holds a count of 0, which makes it 4 bytes long.
    for (const auto& [tag, at, size] : Chunks(image)) {
        tags.push_back(tag);
        if (tag == "BATT") {
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(U32(image, at), 0u);
            ++batt;
        }
    }
    EXPECT_EQ(batt, 1u);
    // The vertex stage has to come first, whereas the place of the fragment stage is left open.
    EXPECT_EQ(tags.front(), "VERT");
    EXPECT_NE(std::find(tags.begin(), tags.end(), "FRAG"), tags.end());
    // Bindings are padded to the next multiple of four, one to four bytes.
    gl.glBindAttribLocation(program, 3, "pos");
    // Neither name is an attribute of the shader. Bindings are kept for any name, so both must
    // still appear in the image after the relink.
    gl.glBindAttribLocation(program, 5, "abcd");
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    image = Binary(program);
    bool seen = false;
    for (const auto& [tag, at, size] : Chunks(image)) {
        if (tag != "BATT") {
            continue;
        }
        seen = true;
        // "abcd" was bound second but is listed first. Its 4 characters are padded to 8, while the
        // 3 of "pos" are padded to 4, so each name ends in at least one zero byte. The location
        // follows the padded name. The total is 4 + 20 + 16 = 40 bytes.
        const std::vector<uint8_t> expected = {
            2, 0, 0, 0,                                                                       // count
            'S', 'T', 'R', 'I', 8, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 5, 0, 0, 0,        // "abcd"
            'S', 'T', 'R', 'I', 4, 0, 0, 0, 'p', 'o', 's', 0, 3, 0, 0, 0,                     // "pos"
        };
        // Fatal, because the comparison below copies `size` bytes out of the image.
        ASSERT_EQ(size, expected.size());
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + static_cast<long>(at),
                                       image.begin() + static_cast<long>(at + size)),
                  expected);
    }
    // The loop passes without checking anything if the chunk is missing, so its presence has to be
    // asserted separately.
    EXPECT_TRUE(seen);
}

// Binds the same name twice before the link and then reads the stored bindings out of the binary
// image, which shows directly whether the first location was replaced or merely shadowed.
TEST_F(GlesProgramApi, RebindingAnAttributeNameReplacesItsLocation)
{
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, kVertex), Shader(GL_FRAGMENT_SHADER, kFragment)});
    gl.glBindAttribLocation(program, 3, "coord");
    // The second binding moves "coord" from 3 to 6. If both were stored, the count in the image
    // would be 3 and not 2.
    gl.glBindAttribLocation(program, 6, "coord");
    gl.glBindAttribLocation(program, 2, "position");
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // The program keeps one binding per name, the last one, as its binary
    // image shows.
    const std::vector<uint8_t> image = Binary(program);
    bool seen = false;
    for (const auto& [tag, at, size] : Chunks(image)) {
        if (tag != "BATT") {
            continue;
        }
        seen = true;
        // "coord" has 5 characters and is padded to 8. "position" has 8 and is padded to 12,
        // because a full multiple of four still gets a terminator. The location 3 must not appear
        // anywhere.
        const std::vector<uint8_t> expected = {
            2, 0, 0, 0,                                                                                // count
            'S', 'T', 'R', 'I', 8, 0, 0, 0, 'c', 'o', 'o', 'r', 'd', 0, 0, 0, 6, 0, 0, 0,              // "coord"
            'S', 'T', 'R', 'I', 12, 0, 0, 0, 'p', 'o', 's', 'i', 't', 'i', 'o', 'n', 0, 0, 0, 0, 2, 0, 0, 0,  // "position"
        };
        ASSERT_EQ(size, expected.size());
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + static_cast<long>(at),
                                       image.begin() + static_cast<long>(at + size)),
                  expected);
    }
    EXPECT_TRUE(seen);
}

// A GLSL ES 3.00 matrix attribute is an active attribute of its matrix
// type, taking one location per column: placed by the link, by a layout
// or by a binding, the locations after it stay free for the others.
TEST_F(GlesProgramApi, MatrixAttributesTakeOneLocationPerColumn)
{
    // `transform` needs four locations and `pair`, placed at 7, takes 7 and 8. The link therefore
    // has 0 to 6 and what lies above 8 for the other two attributes.
    const char* const vertex =
        "#version 300 es\n"
        "in mat4 transform;\n"
        "in vec2 uv;\n"
        "layout(location = 7) in mat2x3 pair;\n"
        "void main() { gl_Position = transform * vec4(uv, pair[1].x, 1.0); }\n";
    const char* const fragment =
        "#version 300 es\nprecision mediump float;\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n";
    // Unbound, `transform` takes 0 to 3 and `uv` follows at 4. Bound at 2, it covers 2 to 5, and
    // `uv` falls into the gap in front of it, at 0.
    const struct {
        const char* what;
        GLint bound;  // transform's binding, -1 for none
        GLint transform;
        GLint uv;
    } cases[] = {
        {"placed by the link", -1, 0, 4},
        {"bound", 2, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
        // A negative value means that the row has no binding, and the command is then skipped.
        if (c.bound >= 0) {
            gl.glBindAttribLocation(program, static_cast<GLuint>(c.bound), "transform");
        }
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        EXPECT_EQ(gl.glGetAttribLocation(program, "transform"), c.transform);
        EXPECT_EQ(gl.glGetAttribLocation(program, "uv"), c.uv);
        EXPECT_EQ(gl.glGetAttribLocation(program, "pair"), 7);
        using A = std::tuple<std::string, GLenum, GLint>;
        // Read through the active-attribute query, which lists a matrix once, with its matrix type
        // and size 1, however many locations it takes.
        std::vector<A> attributes;
        const GLint n = ProgramValue(program, GL_ACTIVE_ATTRIBUTES);
        for (GLint i = 0; i < n; ++i) {
            char name[32] = {};
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            gl.glGetActiveAttrib(program, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
            attributes.emplace_back(std::string(name, static_cast<size_t>(length)), type, size);
        }
        // Sorted by name, because the test makes no claim about the order of the attribute
        // indices.
        std::sort(attributes.begin(), attributes.end());
        EXPECT_EQ(attributes, (std::vector<A>{A{"pair", GL_FLOAT_MAT2x3, 1}, A{"transform", GL_FLOAT_MAT4, 1},
                                              A{"uv", GL_FLOAT_VEC2, 1}}));
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        gl.glDeleteProgram(program);
    }
}

// Matrix varyings are interface variables of their matrix type on both
// sides: they link when the declarations agree, fail the link with the
// matching lines when they do not, and transform feedback captures them.
// A mat4 attribute beside them still takes four locations.
TEST_F(GlesProgramApi, MatrixVaryingsMatchAcrossStages)
{
    // `basis` is built from the mat4 attribute, so the varying and the attribute stay active
    // together in the program that links.
    const char* const vertex =
        "#version 300 es\n"
        "in mat4 transform;\n"
        "in vec4 position;\n"
        "out mat3 basis;\n"
        "out vec2 uv[2];\n"
        "void main() {\n"
        "  basis = mat3(transform); uv[0] = position.xy; uv[1] = position.zw;\n"
        "  gl_Position = transform * position;\n"
        "}\n";
    // Each row exchanges the fragment stage while the vertex stage stays the same. The expected
    // log is the complete text, so an extra line would also fail the row. Going from mat3 to mat2
    // changes columns and rows, so both lines must appear.
    const struct {
        const char* what;
        const char* fragment;
        GLint linked;
        const char* log;
    } cases[] = {
        {"declared alike",
         "#version 300 es\nprecision mediump float;\nin mat3 basis;\nin vec2 uv[2];\nout vec4 color;\n"
         "void main() { color = vec4(basis * vec3(uv[1], 1.0), 1.0); }\n",
         1, ""},
        {"another matrix shape",
         "#version 300 es\nprecision mediump float;\nin mat2 basis;\nout vec4 color;\n"
         "void main() { color = vec4(basis * vec2(1.0), 1.0, 1.0); }\n",
         0,
         "L0008 The fragment matrix variable basis does not match the vertex variable basis.\n"
         "\tMatrix columns do not match.\n\tMatrix rows do not match.\n"},
        {"a matrix the vertex stage does not write",
         "#version 300 es\nprecision mediump float;\nin mat3 other;\nout vec4 color;\n"
         "void main() { color = vec4(other * vec3(1.0), 1.0); }\n",
         0, "L0007 Fragment shader uses a varying other that has not been declared in the vertex shader.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, c.fragment)});
        // The capture is requested in all rows, also in those whose fragment stage does not read
        // `uv`, and it must not add lines of its own to the failing logs.
        const char* const captured[] = {"basis", "uv"};
        gl.glTransformFeedbackVaryings(program, 2, captured, GL_INTERLEAVED_ATTRIBS);
        gl.glLinkProgram(program);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), c.linked);
        EXPECT_EQ(Log(program), c.log);
        if (c.linked == 1) {
            EXPECT_EQ(ProgramValue(program, GL_ACTIVE_ATTRIBUTES), 2);
            // `transform` takes the locations 0 to 3, so `position` comes next at 4.
            EXPECT_EQ(gl.glGetAttribLocation(program, "transform"), 0);
            EXPECT_EQ(gl.glGetAttribLocation(program, "position"), 4);
            using V = std::tuple<std::string, GLenum, GLint>;
            // The matrix counts as one varying of size 1, the array answers its two elements.
            EXPECT_EQ(CapturedVaryings(program, 2), (std::vector<V>{V{"basis", GL_FLOAT_MAT3, 1}, V{"uv", GL_FLOAT_VEC2, 2}}));
        }
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        gl.glDeleteProgram(program);
    }
}

// A structure varying is one interface variable matched member by member:
// declared alike in both stages it links and transform feedback captures
// its members by name; a member of another type fails the link with the
// matching lines.
TEST_F(GlesProgramApi, StructureVaryingsMatchMemberByMember)
{
    // The plain integer declared after the structure makes sure that variables behind it still
    // find their partner in the other stage.
    const char* const vertex =
        "#version 300 es\n"
        "in vec4 position;\n"
        "struct Surface { vec3 normal; float gloss; vec2 uv; };\n"
        "out Surface surface;\n"
        "flat out int after;\n"
        "void main() {\n"
        "  surface.normal = position.xyz; surface.gloss = 1.0; surface.uv = position.zw;\n"
        "  after = 3; gl_Position = position;\n"
        "}\n";
    // In the second row `gloss` is a vec2 on the fragment side and a float on the vertex side.
    // Name, order and number of the members agree, so the difference in size alone has to stop the
    // link.
    const struct {
        const char* what;
        const char* fragment;
        GLint linked;
        const char* log;
    } cases[] = {
        {"declared alike",
         "#version 300 es\nprecision mediump float;\n"
         "struct Surface { vec3 normal; float gloss; vec2 uv; };\n"
         "in Surface surface;\nflat in int after;\nout vec4 color;\n"
         "void main() { color = vec4(surface.normal, surface.gloss + surface.uv.x + float(after)); }\n",
         1, ""},
        {"a member of another size",
         "#version 300 es\nprecision mediump float;\n"
         "struct Surface { vec3 normal; vec2 gloss; vec2 uv; };\n"
         "in Surface surface;\nout vec4 color;\n"
         "void main() { color = vec4(surface.normal, surface.gloss.x); }\n",
         0,
         "L0008 The fragment structure variable surface does not match the vertex variable surface.\n"
         "\tThe vector size does not match.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, c.fragment)});
        // One member of the structure and one variable outside it. A member is captured under its
        // dotted name and answers its own type, not that of the structure.
        const char* const captured[] = {"surface.gloss", "after"};
        gl.glTransformFeedbackVaryings(program, 2, captured, GL_INTERLEAVED_ATTRIBS);
        gl.glLinkProgram(program);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), c.linked);
        EXPECT_EQ(Log(program), c.log);
        if (c.linked == 1) {
            using V = std::tuple<std::string, GLenum, GLint>;
            EXPECT_EQ(CapturedVaryings(program, 2), (std::vector<V>{V{"surface.gloss", GL_FLOAT, 1}, V{"after", GL_INT, 1}}));
        }
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        gl.glDeleteProgram(program);
    }
}

// Every element of a large default-block array and a matrix behind it keep
// their locations and their values, within the stage's constant area and
// past it (an array larger than the vertex stage's vectors, which the link
// only warns about).
// A default-block uniform of structure type (nested, and arrays of them)
// answers one active uniform per leaf, named through its members, each
// with its own location; a value set through one leaf reads back there and
// leaves its neighbours alone.
TEST_F(GlesProgramApi, UniformStructuresAnswerEveryLeaf)
{
    // Combines what the names have to cover: a structure inside a structure, an array of
    // structures as a member, and an array of structures at the top level.
    const char* const vertex =
        "#version 300 es\nin vec4 position;\n"
        "struct Inner { float a; vec4 b; };\n"
        "struct Outer { vec4 c; Inner inner[2]; mat4 m; };\n"
        "uniform Outer u;\nuniform Inner list[2];\n"
        "void main() { gl_Position = u.m * position + u.c + u.inner[1].b + list[1].b * list[0].a; }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex),
                                    Shader(GL_FRAGMENT_SHADER, "#version 300 es\nprecision mediump float;\n"
                                                               "out vec4 color;\nvoid main() { color = "
                                                               "vec4(1.0); }\n")});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    using U = std::tuple<std::string, GLenum, GLint>;
    auto uniforms = Uniforms(program);
    std::sort(uniforms.begin(), uniforms.end());
    // Ten leaves, including ones the shader never reads, such as "list[1].a" and "u.inner[0].b". A
    // leaf stays listed as long as the variable around it is used.
    EXPECT_EQ(uniforms, (std::vector<U>{U{"list[0].a", GL_FLOAT, 1}, U{"list[0].b", GL_FLOAT_VEC4, 1},
                                        U{"list[1].a", GL_FLOAT, 1}, U{"list[1].b", GL_FLOAT_VEC4, 1},
                                        U{"u.c", GL_FLOAT_VEC4, 1}, U{"u.inner[0].a", GL_FLOAT, 1},
                                        U{"u.inner[0].b", GL_FLOAT_VEC4, 1}, U{"u.inner[1].a", GL_FLOAT, 1},
                                        U{"u.inner[1].b", GL_FLOAT_VEC4, 1}, U{"u.m", GL_FLOAT_MAT4, 1}}));
    // Locations belong to leaves. Neither the whole structure nor one element of a structure array
    // has one.
    EXPECT_EQ(gl.glGetUniformLocation(program, "u"), -1);
    EXPECT_EQ(gl.glGetUniformLocation(program, "u.inner[1]"), -1);
    // Every leaf's resource answers the location its name looks up.
    for (GLuint i = 0; i < static_cast<GLuint>(uniforms.size()); ++i) {
        // The name is read again by index, because `uniforms` has been sorted and its positions no
        // longer match the indices.
        char name[64] = {};
        gl.glGetProgramResourceName(program, GL_UNIFORM, i, sizeof(name), nullptr, name);
        const GLenum property = GL_LOCATION;
        GLint location = -2;
        gl.glGetProgramResourceiv(program, GL_UNIFORM, i, 1, &property, 1, nullptr, &location);
        EXPECT_EQ(location, gl.glGetUniformLocation(program, name)) << name;
        EXPECT_GE(location, 0) << name;
    }
    // Values are written through these five leaves. The order matters below, where the index 3 is
    // treated as the matrix.
    const char* const names[] = {"u.c", "u.inner[0].b", "u.inner[1].b", "u.m", "list[1].b"};
    std::vector<GLint> locations;
    for (const char* name : names) {
        locations.push_back(gl.glGetUniformLocation(program, name));
        EXPECT_GE(locations.back(), 0) << name;
    }
    std::vector<GLint> distinct = locations;
    std::sort(distinct.begin(), distinct.end());
    // In a sorted list equal values are neighbours, so `unique` returns the end of the list
    // exactly when no location occurs twice.
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    gl.glUseProgram(program);
    GLfloat matrix[16];
    for (int i = 0; i < 16; ++i) {
        matrix[i] = static_cast<GLfloat>(i + 1);
    }
    // All numbers differ between the vectors, so a value that landed in a neighbouring leaf would
    // be noticed when it is read back.
    const GLfloat values[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    gl.glUniform4fv(locations[0], 1, values[0]);
    gl.glUniform4fv(locations[1], 1, values[1]);
    gl.glUniform4fv(locations[2], 1, values[2]);
    gl.glUniformMatrix4fv(locations[3], 1, GL_FALSE, matrix);
    gl.glUniform4fv(locations[4], 1, values[3]);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        GLfloat read[16] = {};
        gl.glGetUniformfv(program, locations[static_cast<size_t>(i)], read);
        // The matrix reads back 16 values and is compared as a whole. The other leaves are vectors
        // of four.
        if (i == 3) {
            EXPECT_EQ(std::vector<GLfloat>(read, read + 16), std::vector<GLfloat>(matrix, matrix + 16));
        } else {
            // There are four vectors for five leaves, since the matrix has its own data. Leaf 4,
            // "list[1].b", was therefore given the vector at index 3.
            const GLfloat* want = values[i < 3 ? i : 3];
            EXPECT_EQ(std::vector<GLfloat>(read, read + 4), std::vector<GLfloat>(want, want + 4));
        }
    }
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
}

// A structure holding samplers (nested, and arrays of them) answers one
// active uniform per leaf, samplers and values alike, each named through
// its members, with a location of its own that the resource queries
// agree on; the structures themselves have none.  A sampler leaf takes
// its unit from glUniform1i alone and reads it back, a sampler declared
// after the structures starts at its binding; a value leaf keeps its value
// apart from its neighbours'.  The program's binary loads into one that
// answers the same.
TEST_F(GlesProgramApi, UniformStructuresHoldingSamplersAnswerEveryLeaf)
{
    // Samplers and values alternate inside the structures. They need different handling when they
    // are set, but must look alike to a query. `plain` comes last and has an explicit unit, to be
    // told apart from samplers that start at 0.
    const char* const fragment =
        "#version 310 es\nprecision mediump float;\n"
        "struct Inner { sampler2D t; float f; };\n"
        "struct S { sampler2D tex; vec4 c; Inner inner[2]; };\n"
        "uniform S s;\nuniform S arr[2];\nlayout(binding = 7) uniform samplerCube plain;\n"
        "out vec4 color;\n"
        "void main() { color = texture(s.tex, s.c.xy) + s.inner[1].f * texture(arr[1].inner[0].t, vec2(0.5))\n"
        "    + texture(arr[0].tex, arr[1].c.xy) + texture(plain, vec3(1.0)); }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, "#version 310 es\nin vec4 position;\n"
                                                             "void main() { gl_Position = position; }\n"),
                                    Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    using U = std::tuple<std::string, GLenum, GLint>;
    // The expected list is generated: three structures with six leaves each, two direct ones and
    // two for each inner element, and `plain`, which makes 19.
    std::vector<U> expected = {U{"plain", GL_SAMPLER_CUBE, 1}};
    for (const std::string structure : {"s", "arr[0]", "arr[1]"}) {
        expected.push_back(U{structure + ".tex", GL_SAMPLER_2D, 1});
        expected.push_back(U{structure + ".c", GL_FLOAT_VEC4, 1});
        for (const std::string inner : {".inner[0]", ".inner[1]"}) {
            expected.push_back(U{structure + inner + ".t", GL_SAMPLER_2D, 1});
            expected.push_back(U{structure + inner + ".f", GL_FLOAT, 1});
        }
    }
    std::sort(expected.begin(), expected.end());
    auto uniforms = Uniforms(program);
    std::sort(uniforms.begin(), uniforms.end());
    ASSERT_EQ(uniforms, expected);
    // Structures and arrays of structures at every depth, none of which may answer a location.
    for (const char* aggregate : {"s", "arr", "arr[1]", "s.inner", "s.inner[1]", "arr[0].inner[0]"}) {
        EXPECT_EQ(gl.glGetUniformLocation(program, aggregate), -1) << aggregate;
    }
    // Every leaf's resource answers the location its name looks up, and
    // its name gives its index back.
    std::vector<GLint> locations;
    for (GLuint i = 0; i < static_cast<GLuint>(uniforms.size()); ++i) {
        char name[64] = {};
        gl.glGetProgramResourceName(program, GL_UNIFORM, i, sizeof(name), nullptr, name);
        const GLenum property = GL_LOCATION;
        GLint location = -2;
        gl.glGetProgramResourceiv(program, GL_UNIFORM, i, 1, &property, 1, nullptr, &location);
        EXPECT_EQ(location, gl.glGetUniformLocation(program, name)) << name;
        // The lookup by name through the program interface is checked as well, so the property and
        // both lookups have to agree for each leaf.
        EXPECT_EQ(location, gl.glGetProgramResourceLocation(program, GL_UNIFORM, name)) << name;
        EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_UNIFORM, name), i) << name;
        EXPECT_GE(location, 0) << name;
        // Collected to show afterwards that no two leaves share a location, samplers and values
        // taken together.
        locations.push_back(location);
    }
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(std::unique(locations.begin(), locations.end()), locations.end()) << "each leaf its own location";

    gl.glUseProgram(program);
    // Six samplers from different depths. They receive the units 1, 3, 5, 7, 9 and 11 in this
    // order, and the later checks work out the expected unit from the position in this list.
    const char* const samplers[] = {"s.tex", "s.inner[1].t", "arr[0].tex", "arr[1].inner[0].t", "arr[1].tex", "plain"};
    // A structure's samplers have no binding and start at unit 0; the
    // sampler after them starts at its own.
    for (const char* name : samplers) {
        GLint unit = -1;
        gl.glGetUniformiv(program, gl.glGetUniformLocation(program, name), &unit);
        // Compares text and not pointers, since the loop variable comes from the array.
        EXPECT_EQ(unit, strcmp(name, "plain") == 0 ? 7 : 0) << name;
    }
    for (GLint k = 0; k < 6; ++k) {
        gl.glUniform1i(gl.glGetUniformLocation(program, samplers[k]), 2 * k + 1);
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    // The unit is refused as out of range. The loop below still expects 9 for this sampler, so a
    // refused command must leave the old unit in place.
    gl.glUniform1i(gl.glGetUniformLocation(program, "arr[1].tex"), 96);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE));
    // A sampler is set through the integer call only. The float call is refused, and the sampler
    // has to keep its unit 3.
    gl.glUniform1f(gl.glGetUniformLocation(program, "s.inner[1].t"), 1.0f);
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_SAMPLER_UNIFORM_FUNCTION));
    for (GLint k = 0; k < 6; ++k) {
        GLint unit = -1;
        gl.glGetUniformiv(program, gl.glGetUniformLocation(program, samplers[k]), &unit);
        EXPECT_EQ(unit, 2 * k + 1) << samplers[k];
    }
    const GLfloat tint[4] = {1, 2, 3, 4};
    const GLfloat gain = 5;
    gl.glUniform4fv(gl.glGetUniformLocation(program, "arr[1].c"), 1, tint);
    gl.glUniform1f(gl.glGetUniformLocation(program, "arr[1].inner[0].f"), gain);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    GLfloat read[4] = {};
    gl.glGetUniformfv(program, gl.glGetUniformLocation(program, "arr[1].c"), read);
    EXPECT_EQ(std::vector<GLfloat>(read, read + 4), std::vector<GLfloat>(tint, tint + 4));
    // Uniforms start at zero after a link, so any other number here would have spilled over from
    // the write to "arr[1].c".
    for (const char* neighbour : {"arr[0].c", "s.c"}) {
        gl.glGetUniformfv(program, gl.glGetUniformLocation(program, neighbour), read);
        EXPECT_EQ(std::vector<GLfloat>(read, read + 4), std::vector<GLfloat>(4, 0.0f)) << neighbour;
    }
    const char* const floats[] = {"arr[1].inner[0].f", "arr[1].inner[1].f", "arr[0].inner[0].f"};
    for (const char* name : floats) {
        GLfloat value = -1;
        gl.glGetUniformfv(program, gl.glGetUniformLocation(program, name), &value);
        // `name` is a copy of a pointer from the same array, so comparing it with the first entry
        // identifies the one leaf that was written.
        EXPECT_EQ(value, name == floats[0] ? gain : 0.0f) << name;
    }
    gl.glUseProgram(0);
    // A binary of the program links into one that answers the same.
    const std::vector<uint8_t> image = Binary(program);
    const GLuint copy = gl.glCreateProgram();
    gl.glProgramBinary(copy, 0x8F61, image.data(), static_cast<GLsizei>(image.size()));
    ASSERT_EQ(ProgramValue(copy, GL_LINK_STATUS), 1) << Log(copy);
    auto restored = Uniforms(copy);
    std::sort(restored.begin(), restored.end());
    // Compared with the generated list and not with the original program, so both have to match
    // the same expectation independently.
    EXPECT_EQ(restored, expected);
    for (const char* name : samplers) {
        EXPECT_EQ(gl.glGetUniformLocation(copy, name), gl.glGetUniformLocation(program, name)) << name;
    }
    gl.glDeleteProgram(copy);
    gl.glDeleteProgram(program);
}

// Uses a large array with a matrix declared behind it, sized once to stay inside the stage's
// constant area and once to go beyond it. Storage may differ between the two, but locations and
// values must behave the same for the application.
TEST_F(GlesProgramApi, LargeUniformArraysKeepEveryElement)
{
    const struct {
        const char* what;
        GLint elements;
    } cases[] = {{"within the constant area", 200}, {"past the constant area", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shader reads the last element and element 3, so the array has to be kept at its full
        // length. `view` is read too, so it stays active behind the array.
        const std::string vertex = "#version 300 es\nin vec4 position;\nuniform vec4 palette[" +
                                   std::to_string(c.elements) +
                                   "];\nuniform mat4 view;\n"
                                   "void main() { gl_Position = view * position + palette[" +
                                   std::to_string(c.elements - 1) + "] + palette[3]; }\n";
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex.c_str()),
                                        Shader(GL_FRAGMENT_SHADER, "#version 300 es\nprecision mediump float;\n"
                                                                   "out vec4 color;\nvoid main() { color = "
                                                                   "vec4(1.0); }\n")});
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        using U = std::tuple<std::string, GLenum, GLint>;
        auto uniforms = Uniforms(program);
        std::sort(uniforms.begin(), uniforms.end());
        EXPECT_EQ(uniforms, (std::vector<U>{U{"palette[0]", GL_FLOAT_VEC4, c.elements}, U{"view", GL_FLOAT_MAT4, 1}}));
        const GLint palette = gl.glGetUniformLocation(program, "palette");
        const std::string lastName = "palette[" + std::to_string(c.elements - 1) + "]";
        const GLint last = gl.glGetUniformLocation(program, lastName.c_str());
        const GLint view = gl.glGetUniformLocation(program, "view");
        ASSERT_GE(palette, 0);
        // Elements have consecutive locations: with 300 elements the last one lies 299 after the
        // first.
        EXPECT_EQ(last, palette + c.elements - 1);
        ASSERT_GE(view, 0);
        gl.glUseProgram(program);
        const GLfloat colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        GLfloat matrix[16];
        for (int i = 0; i < 16; ++i) {
            matrix[i] = static_cast<GLfloat>(i + 1);
        }
        // Writes the last element through its own location, the one most likely to fall outside if
        // the array were cut short. The matrix written next must not overlap it.
        gl.glUniform4fv(last, 1, colour);
        gl.glUniformMatrix4fv(view, 1, GL_FALSE, matrix);
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        GLfloat read[16] = {};
        gl.glGetUniformfv(program, last, read);
        EXPECT_EQ(std::vector<GLfloat>(read, read + 4), std::vector<GLfloat>(colour, colour + 4));
        gl.glGetUniformfv(program, view, read);
        EXPECT_EQ(std::vector<GLfloat>(read, read + 16), std::vector<GLfloat>(matrix, matrix + 16));
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        gl.glUseProgram(0);
        gl.glDeleteProgram(program);
    }
}

// Shader storage blocks are program resources of their own: found by
// name (an array of blocks by element), with their bindings and member
// counts, and no uniform block answers to their names.
TEST_F(GlesProgramApi, StorageBlocksAreShaderStorageResources)
{
    // Both blocks have instance names, but they are looked up as "Counts" and "Chunk". The array
    // of blocks starts at binding 1, so its second element takes binding 2.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 3) buffer Counts { uint total; vec2 pairs[2]; float values[]; } counts;\n"
        "layout(std430, binding = 1) buffer Chunk { highp ivec4 data[4]; } chunks[2];\n"
        "void main() {\n"
        "    counts.total = uint(chunks[1].data[2].x + chunks[0].data[0].y);\n"
        "    counts.values[3] = counts.pairs[1].y;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    GLint active = -1;
    gl.glGetProgramInterfaceiv(program, GL_SHADER_STORAGE_BLOCK, GL_ACTIVE_RESOURCES, &active);
    // One for `Counts` and one for each of the two elements of `Chunk`.
    EXPECT_EQ(active, 3);
    const struct {
        const char* name;
        GLint binding;
        GLint variables;
    } blocks[] = {{"Counts", 3, 3}, {"Chunk[0]", 1, 1}, {"Chunk[1]", 2, 1}};
    std::vector<GLuint> indices;
    // The indices are collected and compared for duplicates afterwards, since two elements of the
    // array might otherwise answer the same one.
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_SHADER_STORAGE_BLOCK, b.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        indices.push_back(index);
        char name[32] = {};
        GLsizei length = 0;
        gl.glGetProgramResourceName(program, GL_SHADER_STORAGE_BLOCK, index, sizeof(name), &length, name);
        EXPECT_STREQ(name, b.name);
        // All blocks are used by the compute stage, so the last property must be 1 each time.
        // `Counts` has three members, the unsized array being one of them.
        const GLenum props[] = {GL_BUFFER_BINDING, GL_NUM_ACTIVE_VARIABLES, GL_REFERENCED_BY_COMPUTE_SHADER};
        GLint values[3] = {-1, -1, -1};
        gl.glGetProgramResourceiv(program, GL_SHADER_STORAGE_BLOCK, index, 3, props, 3, nullptr, values);
        EXPECT_EQ(values[0], b.binding);
        EXPECT_EQ(values[1], b.variables);
        EXPECT_EQ(values[2], 1);
    }
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end());
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_SHADER_STORAGE_BLOCK, "Missing"), GL_INVALID_INDEX);
    // Storage blocks and uniform blocks are separate interfaces. A storage block must not be found
    // by either way of looking up a uniform block.
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_UNIFORM_BLOCK, "Counts"), GL_INVALID_INDEX);
    EXPECT_EQ(gl.glGetUniformBlockIndex(program, "Counts"), GL_INVALID_INDEX);
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_UNIFORM_BLOCKS), 0);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A block's data size is the byte size its layout gives: the same members
// take more room under std140 (arrays and vec2 rounded up to a vec4) than
// under std430, and an array of blocks reports one element's size.
TEST_F(GlesProgramApi, BlockDataSizesFollowTheirLayouts)
{
    // The members of `Loose` and `Tight` have the same types in the same order, so the difference
    // between 80 and 48 bytes comes from the layout rules alone. Each block is read, which keeps
    // it active.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std140, binding = 0) uniform Loose { float a; vec2 b; float c[3]; vec4 d; } loose;\n"
        "layout(std140, binding = 1) uniform Shaped { float sa; vec3 sb; float sc[2]; mat3 sm; } shaped;\n"
        "layout(std140, binding = 2) uniform Light { vec4 colour; vec3 dir; float range; } lights[2];\n"
        "layout(std430, binding = 0) buffer Tight { float ta; vec2 tb; float tc[3]; vec4 td; } tight;\n"
        "void main() {\n"
        "    tight.td = loose.d * loose.c[2] + vec4(loose.b, loose.a, shaped.sm[2].z * shaped.sc[1]) +\n"
        "        lights[1].colour * lights[0].range + vec4(shaped.sb + lights[1].dir, shaped.sa);\n"
        "    tight.ta = tight.tc[2] + tight.tb.y;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const GLenum dataSize = GL_BUFFER_DATA_SIZE;
    // std140: a 0, b 8, c 16 to 64 (stride 16), d 64 to 80.
    // std140: sa 0, sb 16, sc 32 to 64, sm 64 to 112 (three 16-byte columns).
    // std430: ta 0, tb 8, tc 16 to 28 (stride 4), td 32 to 48.
    // Each Light element: colour 0, dir 16, range 28 to 32.
    const struct {
        const char* name;
        GLint size;
    } uniforms[] = {{"Loose", 80}, {"Shaped", 112}, {"Light[0]", 32}, {"Light[1]", 32}};
    // The size is read through the older block query and through the program interface, and both
    // must give the same number.
    for (const auto& u : uniforms) {
        SCOPED_TRACE(u.name);
        const GLuint index = gl.glGetUniformBlockIndex(program, u.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        GLint size = -1;
        gl.glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
        EXPECT_EQ(size, u.size);
        GLint resource = -1;
        gl.glGetProgramResourceiv(program, GL_UNIFORM_BLOCK, index, 1, &dataSize, 1, nullptr, &resource);
        EXPECT_EQ(resource, u.size);
    }
    const GLuint tight = gl.glGetProgramResourceIndex(program, GL_SHADER_STORAGE_BLOCK, "Tight");
    ASSERT_NE(tight, GL_INVALID_INDEX);
    GLint size = -1;
    gl.glGetProgramResourceiv(program, GL_SHADER_STORAGE_BLOCK, tight, 1, &dataSize, 1, nullptr, &size);
    // `tc` ends at 28, the vec4 after it must start on a multiple of 16 and so lies at 32, and the
    // block ends at 48.
    EXPECT_EQ(size, 48);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A block's matrix members are active uniforms of the block with their
// matrix type, offset, matrix stride and layout, through both the uniform
// queries and the program-interface queries.
TEST_F(GlesProgramApi, BlockMatrixMembersAnswerTheirTypesOffsetsAndLayouts)
{
    // The block is declared identically in both stages and must count as one. `skew` alone is
    // stored by rows, so the test sees both layouts in one block.
    const char* const vertex =
        "#version 310 es\n"
        "layout(std140) uniform Transform { vec4 tint; mat4 model; layout(row_major) mat3x2 skew; float last; };\n"
        "in vec4 p;\n"
        "void main() { gl_Position = model * p + tint + vec4(skew * p.xyz, last, 0.0); }\n";
    const char* const fragment =
        "#version 310 es\n"
        "precision mediump float;\n"
        "layout(std140) uniform Transform { vec4 tint; mat4 model; layout(row_major) mat3x2 skew; float last; };\n"
        "out vec4 o;\n"
        "void main() { o = model[1] + tint; }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const GLuint block = gl.glGetUniformBlockIndex(program, "Transform");
    ASSERT_NE(block, GL_INVALID_INDEX);
    GLint count = -1;
    gl.glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &count);
    // The members are counted once and not once per stage, although both stages declare the block.
    EXPECT_EQ(count, 4);
    // std140: tint 0, model 16 (four 16-byte columns), skew 80 (two
    // 16-byte rows), last 112.
    const struct {
        const char* name;
        GLenum type;
        GLint offset;
        GLint matrix_stride;
        GLint row_major;
    } members[] = {
        {"tint", GL_FLOAT_VEC4, 0, 0, 0},
        {"model", GL_FLOAT_MAT4, 16, 16, 0},
        {"skew", GL_FLOAT_MAT3x2, 80, 16, 1},
        {"last", GL_FLOAT, 112, 0, 0},
    };
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        GLuint index = GL_INVALID_INDEX;
        // The query takes an array of names, so the address of a single name pointer serves as an
        // array of one.
        gl.glGetUniformIndices(program, 1, &m.name, &index);
        ASSERT_NE(index, GL_INVALID_INDEX);
        char name[32] = {};
        GLsizei written = 0;
        GLint array = 0;
        GLenum type = 0;
        gl.glGetActiveUniform(program, index, sizeof(name), &written, &array, &type, name);
        EXPECT_STREQ(name, m.name);
        EXPECT_EQ(type, m.type);
        EXPECT_EQ(array, 1);
        const GLenum pnames[] = {GL_UNIFORM_BLOCK_INDEX, GL_UNIFORM_OFFSET, GL_UNIFORM_MATRIX_STRIDE,
                                 GL_UNIFORM_IS_ROW_MAJOR};
        std::vector<GLint> values;
        // This query reads one property for a list of uniforms, so each property needs its own
        // call. The program interface below takes them all at once.
        for (const GLenum pname : pnames) {
            GLint value = -7;
            gl.glGetActiveUniformsiv(program, 1, &index, pname, &value);
            values.push_back(value);
        }
        EXPECT_EQ(values, (std::vector<GLint>{static_cast<GLint>(block), m.offset, m.matrix_stride, m.row_major}));
        const GLenum props[] = {GL_TYPE, GL_OFFSET, GL_MATRIX_STRIDE, GL_IS_ROW_MAJOR};
        GLint resource[4] = {-7, -7, -7, -7};
        gl.glGetProgramResourceiv(program, GL_UNIFORM, gl.glGetProgramResourceIndex(program, GL_UNIFORM, m.name), 4,
                                  props, 4, nullptr, resource);
        EXPECT_EQ(std::vector<GLint>(resource, resource + 4),
                  (std::vector<GLint>{static_cast<GLint>(m.type), m.offset, m.matrix_stride, m.row_major}));
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A storage block's matrices answer the strides of the block's layout:
// std430 packs vectors of two components 8 bytes apart, std140 keeps 16.
TEST_F(GlesProgramApi, StorageBlockMatricesAnswerTheirLayoutsStrides)
{
    // Puts matrices of two- and three-component vectors, stored by columns and by rows, into one
    // std430 block, with a small std140 block for comparison. Each matrix is read once, which
    // keeps its block in use.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer Packed {\n"
        "    mat2 a; layout(row_major) mat2x3 b; mat3 c; mat3x2 d[2]; layout(row_major) mat4x2 e; float f;\n"
        "} packed;\n"
        "layout(std140, binding = 1) buffer Padded { mat2 g; float h; } padded;\n"
        "void main() {\n"
        "    packed.f = packed.a[0].x + packed.b[0].x + packed.c[0].x + packed.d[1][0].x + packed.e[0].x;\n"
        "    padded.h = padded.g[1].y;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // Packed: a 0 (two columns 8 apart), b 16 (three rows of two, 8 apart),
    // c 48, d 96 (three columns 8 apart, elements 24 apart), e 144 (two
    // rows of four), f 176; Padded: g 0 (columns 16 apart), h 32.
    const struct {
        const char* name;
        GLenum type;
        GLint offset;
        GLint array_stride;
        GLint matrix_stride;
        GLint row_major;
    } variables[] = {
        {"Packed.a", GL_FLOAT_MAT2, 0, 0, 8, 0},      {"Packed.b", GL_FLOAT_MAT2x3, 16, 0, 8, 1},
        {"Packed.c", GL_FLOAT_MAT3, 48, 0, 16, 0},    {"Packed.d[0]", GL_FLOAT_MAT3x2, 96, 24, 8, 0},
        {"Packed.e", GL_FLOAT_MAT4x2, 144, 0, 16, 1}, {"Packed.f", GL_FLOAT, 176, 0, 0, 0},
        {"Padded.g", GL_FLOAT_MAT2, 0, 0, 16, 0},     {"Padded.h", GL_FLOAT, 32, 0, 0, 0},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, v.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        // The array stride and the matrix stride are requested together, because for `d` they
        // differ: 24 from one matrix to the next, 8 from one column to the next.
        const GLenum props[] = {GL_TYPE, GL_OFFSET, GL_ARRAY_STRIDE, GL_MATRIX_STRIDE, GL_IS_ROW_MAJOR};
        GLint values[5] = {-7, -7, -7, -7, -7};
        gl.glGetProgramResourceiv(program, GL_BUFFER_VARIABLE, index, 5, props, 5, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 5),
                  (std::vector<GLint>{static_cast<GLint>(v.type), v.offset, v.array_stride, v.matrix_stride,
                                      v.row_major}));
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Arrays of scalars and vectors in blocks answer the strides of their
// block's layout, and so do the offsets that follow from them: std140
// rounds every element up to a vec4, std430 only a vec3; the elements of
// an array of arrays and the members after such arrays lie where the
// layout puts them, as do arrays inside structures.
TEST_F(GlesProgramApi, BlockValueArraysAnswerTheirLayoutsStrides)
{
    // The structure `Ramp` appears in both layouts, so one declaration must give two sets of
    // offsets. Array lengths are small and differ between members, which makes a wrong stride
    // change the offsets after it.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "struct Ramp { float w[2]; vec3 c; };\n"
        "layout(std140, binding = 0) uniform B { float f[3]; vec2 v[2]; float g; float aa[2][3]; Ramp r; };\n"
        "layout(std430, binding = 1) buffer P {\n"
        "    float pf[3]; vec2 pv[2]; vec3 pc[2]; float pa[2][2]; Ramp pr[2];\n"
        "} p;\n"
        "layout(std140, binding = 2) buffer Q { float qf[2]; vec3 qc; float qa[2][2]; } q;\n"
        "void main() {\n"
        "    p.pf[0] = f[2] + v[1].y + g + aa[1][2] + r.w[1] + r.c.x + p.pv[1].x + p.pc[1].z + p.pa[1][1] +\n"
        "              p.pr[1].w[1] + p.pr[1].c.y + q.qf[1] + q.qc.x + q.qa[1][1];\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // B (std140): f 0..48, v 48..80, g 80, aa 96 (rows of 48), r 192 (w 16
    // apart, c at 32 in it).  P (std430): pf 0, pv 16, pc 32, pa 64 (rows
    // of 8), pr 80 (32 a structure: w 4 apart, c at 16).  Q (std140): qf
    // 0, qc 32, qa 48 (rows of 32).  A storage block's top-level array is
    // listed by its first element.
    const struct {
        GLenum interface;
        const char* name;
        GLint offset;
        GLint array_stride;
        GLint top_level_stride;  // buffer variables only
    } variables[] = {
        {GL_UNIFORM, "f[0]", 0, 16, 0},
        {GL_UNIFORM, "v[0]", 48, 16, 0},
        {GL_UNIFORM, "g", 80, 0, 0},
        {GL_UNIFORM, "aa[0][0]", 96, 16, 0},
        {GL_UNIFORM, "aa[1][0]", 144, 16, 0},
        {GL_UNIFORM, "r.w[0]", 192, 16, 0},
        {GL_UNIFORM, "r.c", 224, 0, 0},
        {GL_BUFFER_VARIABLE, "P.pf[0]", 0, 4, 0},
        {GL_BUFFER_VARIABLE, "P.pv[0]", 16, 8, 0},
        {GL_BUFFER_VARIABLE, "P.pc[0]", 32, 16, 0},
        {GL_BUFFER_VARIABLE, "P.pa[0][0]", 64, 4, 8},
        {GL_BUFFER_VARIABLE, "P.pr[0].w[0]", 80, 4, 32},
        {GL_BUFFER_VARIABLE, "P.pr[0].c", 96, 0, 32},
        {GL_BUFFER_VARIABLE, "Q.qf[0]", 0, 16, 0},
        {GL_BUFFER_VARIABLE, "Q.qc", 32, 0, 0},
        {GL_BUFFER_VARIABLE, "Q.qa[0][0]", 48, 16, 32},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, v.interface, v.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        const bool buffer = v.interface == GL_BUFFER_VARIABLE;
        // `GL_TOP_LEVEL_ARRAY_STRIDE` applies to buffer variables alone. For uniforms just the
        // first two properties are requested.
        const GLenum props[] = {GL_OFFSET, GL_ARRAY_STRIDE, GL_TOP_LEVEL_ARRAY_STRIDE};
        // The third value is preset to the expected one. For uniforms it is never written, so the
        // comparison of three values works for both interfaces.
        GLint values[3] = {-7, -7, v.top_level_stride};
        gl.glGetProgramResourceiv(program, v.interface, index, buffer ? 3 : 2, props, 3, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 3),
                  (std::vector<GLint>{v.offset, v.array_stride, v.top_level_stride}));
        // Uniforms can be asked for offset and stride through the older query as well, and the
        // answers have to match.
        if (!buffer) {
            GLint offset = -7;
            GLint stride = -7;
            gl.glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &offset);
            gl.glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_ARRAY_STRIDE, &stride);
            EXPECT_EQ(std::vector<GLint>({offset, stride}), (std::vector<GLint>{v.offset, v.array_stride}));
        }
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A shared block is laid out as the front end lays it out, by std430's
// rules: its members answer strides that fit its data size (a shared mat2
// answered a matrix stride of 16 in a block of 16 bytes).
TEST_F(GlesProgramApi, SharedBlocksAnswerStridesInsideTheirData)
{
    // The structure holds an array and a matrix, so the strides inside it are tested together with
    // those of the members outside.
    const char* const vertex =
        "#version 300 es\n"
        "struct Pair { vec2 a[2]; mat2 m; };\n"
        "layout(shared) uniform S { mat2 sm; float sf[2]; vec3 sc[2]; Pair sp; };\n"
        "void main() { gl_Position = vec4(sm[1].y + sf[1] + sc[1].z + sp.a[1].x + sp.m[1].y); }\n";
    const char* const fragment =
        "#version 300 es\n"
        "precision mediump float;\n"
        "out vec4 colour;\n"
        "void main() { colour = vec4(1.0); }\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // sm 0..16 (columns 8 apart), sf 16..24, sc 32..64, sp 64: a 8 apart,
    // m at 16 in it; 96 bytes.
    const struct {
        const char* name;
        GLint offset;
        GLint array_stride;
        GLint matrix_stride;
    } variables[] = {
        {"sm", 0, 0, 8},      {"sf[0]", 16, 4, 0},  {"sc[0]", 32, 16, 0},
        {"sp.a[0]", 64, 8, 0}, {"sp.m", 80, 0, 8},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_UNIFORM, v.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        const GLenum props[] = {GL_OFFSET, GL_ARRAY_STRIDE, GL_MATRIX_STRIDE};
        GLint values[3] = {-7, -7, -7};
        gl.glGetProgramResourceiv(program, GL_UNIFORM, index, 3, props, 3, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 3),
                  (std::vector<GLint>{v.offset, v.array_stride, v.matrix_stride}));
    }
    const GLuint block = gl.glGetUniformBlockIndex(program, "S");
    GLint size = -7;
    gl.glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    // No member may reach beyond this number. With columns 16 apart, the matrix inside `sp` would
    // end past it.
    EXPECT_EQ(size, 96);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Block members that are structures (nested, and arrays of them) answer
// one resource per leaf, named through the members, at the offsets and
// strides of the block's layout; a storage block's top-level array of
// structures is listed by its first element and answers its own size and
// stride.
TEST_F(GlesProgramApi, BlockStructureMembersAnswerTheirLayouts)
{
    // The same structure `Light` is used in a uniform block directly, nested in another structure,
    // and in a storage block as an array, so one declaration is laid out by two sets of rules.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "struct Light { vec3 dir; float power; mat2 m; };\n"
        "struct Scene { float a; Light lights[2]; vec2 tail; };\n"
        "layout(std140, binding = 0) uniform Frame { float t; Light key; Scene scene; } frame;\n"
        "layout(std430, binding = 1) buffer Store { float t; Light lights[3]; } store;\n"
        "void main() {\n"
        "    store.t = frame.t + frame.key.power + frame.scene.lights[1].m[1].y + frame.scene.tail.x +\n"
        "              store.lights[2].dir.x;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // std140: Light is 48 bytes (mat2 columns 16 apart), Scene 128 (its
    // lights from 16, 48 apart; tail at 112); key at 16, scene at 64.
    // std430: Light is 32 bytes (mat2 columns 8 apart); lights from 16.
    const struct {
        GLenum interface;
        const char* name;
        GLenum type;
        GLint offset;
        GLint matrix_stride;
    } leaves[] = {
        {GL_UNIFORM, "Frame.t", GL_FLOAT, 0, 0},
        {GL_UNIFORM, "Frame.key.dir", GL_FLOAT_VEC3, 16, 0},
        {GL_UNIFORM, "Frame.key.power", GL_FLOAT, 28, 0},
        {GL_UNIFORM, "Frame.key.m", GL_FLOAT_MAT2, 32, 16},
        {GL_UNIFORM, "Frame.scene.a", GL_FLOAT, 64, 0},
        {GL_UNIFORM, "Frame.scene.lights[0].dir", GL_FLOAT_VEC3, 80, 0},
        {GL_UNIFORM, "Frame.scene.lights[0].m", GL_FLOAT_MAT2, 96, 16},
        {GL_UNIFORM, "Frame.scene.lights[1].power", GL_FLOAT, 140, 0},
        {GL_UNIFORM, "Frame.scene.lights[1].m", GL_FLOAT_MAT2, 144, 16},
        {GL_UNIFORM, "Frame.scene.tail", GL_FLOAT_VEC2, 176, 0},
        {GL_BUFFER_VARIABLE, "Store.t", GL_FLOAT, 0, 0},
        {GL_BUFFER_VARIABLE, "Store.lights[0].dir", GL_FLOAT_VEC3, 16, 0},
        {GL_BUFFER_VARIABLE, "Store.lights[0].power", GL_FLOAT, 28, 0},
        {GL_BUFFER_VARIABLE, "Store.lights[0].m", GL_FLOAT_MAT2, 32, 8},
    };
    for (const auto& leaf : leaves) {
        SCOPED_TRACE(leaf.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, leaf.interface, leaf.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        // The array size is 1 for all leaves, because a leaf inside an array of structures is no
        // array itself.
        const GLenum props[] = {GL_TYPE, GL_OFFSET, GL_MATRIX_STRIDE, GL_ARRAY_SIZE};
        GLint values[4] = {-7, -7, -7, -7};
        gl.glGetProgramResourceiv(program, leaf.interface, index, 4, props, 4, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 4),
                  (std::vector<GLint>{static_cast<GLint>(leaf.type), leaf.offset, leaf.matrix_stride, 1}));
    }
    GLint uniforms = 0;
    gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
    EXPECT_EQ(uniforms, 12);  // t, key's three, scene's a, the lights' 2 x 3, tail
    GLint variables = 0;
    gl.glGetProgramInterfaceiv(program, GL_BUFFER_VARIABLE, GL_ACTIVE_RESOURCES, &variables);
    EXPECT_EQ(variables, 4);
    // A top-level array in a storage block is represented by its first element, so the second is
    // not listed, unlike the lights in the uniform block.
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, "Store.lights[1].dir"), GL_INVALID_INDEX);
    const GLuint dir = gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, "Store.lights[0].dir");
    const GLenum top[] = {GL_TOP_LEVEL_ARRAY_SIZE, GL_TOP_LEVEL_ARRAY_STRIDE};
    GLint values[2] = {-7, -7};
    gl.glGetProgramResourceiv(program, GL_BUFFER_VARIABLE, dir, 2, top, 2, nullptr, values);
    // The size of the array that the missing elements stand for is still available: three lights,
    // 32 bytes apart.
    EXPECT_EQ(std::vector<GLint>(values, values + 2), (std::vector<GLint>{3, 32}));
    // The uniform block lists all its leaves as its active variables.
    const GLuint frame = gl.glGetProgramResourceIndex(program, GL_UNIFORM_BLOCK, "Frame");
    const GLenum count_prop = GL_NUM_ACTIVE_VARIABLES;
    GLint count = 0;
    gl.glGetProgramResourceiv(program, GL_UNIFORM_BLOCK, frame, 1, &count_prop, 1, nullptr, &count);
    // The block's own count must equal the number of active uniforms, since there are no uniforms
    // outside it.
    EXPECT_EQ(count, 12);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A block's row-major layout reaches the matrices inside its structures;
// an unsized top-level array of structures answers size 0 and its stride;
// the members of an array of blocks are the block's own.
TEST_F(GlesProgramApi, BlockStructureMembersTakeTheBlocksLayout)
{
    // `row_major` is written on the block `Rows` only. The matrix is declared in a structure
    // without any layout, and the other block uses the same structure by columns.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "struct M { mat2x3 m; float f; };\n"
        "struct U { vec2 a; M inner; };\n"
        "layout(std430, row_major, binding = 1) buffer Rows { M one; U list[]; } rows;\n"
        "layout(std140, binding = 2) buffer Arr { U u; } arr[2];\n"
        "void main() {\n"
        "    rows.one.f = rows.one.m[1].x + rows.list[3].inner.m[0].y + arr[1].u.inner.f + rows.list[0].a.x;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // std430 row-major: M is 32 bytes (three rows of two, 8 apart; f at
    // 24), U 40 (inner at 8), list from 32.  std140: M is 48 (columns 16
    // apart, f at 32), inner at 16.
    const struct {
        const char* name;
        GLint offset;
        GLint matrix_stride;
        GLint row_major;
        GLint top_size;
        GLint top_stride;
    } variables[] = {
        {"Rows.one.m", 0, 8, 1, 1, 0},           {"Rows.one.f", 24, 0, 0, 1, 0},
        {"Rows.list[0].a", 32, 0, 0, 0, 40},     {"Rows.list[0].inner.m", 40, 8, 1, 0, 40},
        {"Rows.list[0].inner.f", 64, 0, 0, 0, 40}, {"Arr.u.inner.m", 16, 16, 0, 1, 0},
        {"Arr.u.inner.f", 48, 0, 0, 1, 0},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, v.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        // A member that is not in a top-level array of structures answers a top-level size of 1
        // and a stride of 0. For the unsized list the size is 0, but the stride is still known.
        const GLenum props[] = {GL_OFFSET, GL_MATRIX_STRIDE, GL_IS_ROW_MAJOR, GL_TOP_LEVEL_ARRAY_SIZE,
                                GL_TOP_LEVEL_ARRAY_STRIDE};
        GLint values[5] = {-7, -7, -7, -7, -7};
        gl.glGetProgramResourceiv(program, GL_BUFFER_VARIABLE, index, 5, props, 5, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 5),
                  (std::vector<GLint>{v.offset, v.matrix_stride, v.row_major, v.top_size, v.top_stride}));
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// A storage block's last member declared without a size is an array of
// size 0 (its elements are as many as the bound buffer holds), known by
// its first element; sized arrays answer their sizes.
TEST_F(GlesProgramApi, UnsizedStorageArraysAnswerSizeZero)
{
    // Writing `tail[5]` does not give the array a size: its length depends on the buffer bound
    // when the shader runs.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "layout(std430, binding = 0) buffer Store { float head[3]; vec4 tail[]; } store;\n"
        "void main() { store.tail[5] = vec4(store.head[2]); }\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // `head` occupies 12 bytes and `tail` has a stride of 16. The top-level size is 1 in each row,
    // because these members are arrays of plain values and have no array level above the one
    // already reported.
    const struct {
        const char* name;
        GLint size;
        GLint stride;
        GLint top_size;
    } variables[] = {
        {"Store.head[0]", 3, 4, 1},
        {"Store.tail[0]", 0, 16, 1},
        {"Store.tail", 0, 16, 1},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(v.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, v.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        const GLenum props[] = {GL_ARRAY_SIZE, GL_ARRAY_STRIDE, GL_TOP_LEVEL_ARRAY_SIZE};
        GLint values[3] = {-7, -7, -7};
        gl.glGetProgramResourceiv(program, GL_BUFFER_VARIABLE, index, 3, props, 3, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 3), (std::vector<GLint>{v.size, v.stride, v.top_size}));
    }
    // Later elements are not resources, the same as for arrays that have a size.
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_BUFFER_VARIABLE, "Store.tail[1]"), GL_INVALID_INDEX);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Members of a block declared with an instance name are known through
// the instance, so two such blocks may repeat a member name; blocks
// without one put their members beside the global uniforms, where a
// repeated name is a clash the link refuses.
TEST_F(GlesProgramApi, InstanceNamesScopeBlockMembers)
{
    // Both blocks contain a member called `vector2`, which is allowed since each is reached
    // through its own instance name. The fragment stage declares just one of the blocks, so the
    // program has to combine the lists of the two stages.
    const char* const vertex =
        "#version 300 es\n"
        "uniform longlongUniformBlockName {highp vec2 vector2;} longlongUniformInstanceName;\n"
        "uniform shortUniformBlockName {highp vec2 vector2;highp vec4 vector4;} shortUniformInstanceName;\n"
        "void main (void)\n{\n"
        "    gl_Position = shortUniformInstanceName.vector4 + vec4(longlongUniformInstanceName.vector2.x) +\n"
        "        vec4(shortUniformInstanceName.vector2.x);\n}\n";
    const char* const fragment =
        "#version 300 es\n"
        "uniform longlongUniformBlockName {highp vec2 vector2;} longlongUniformInstanceName;\n"
        "layout(location = 0) out mediump vec4 fragColor;\n"
        "void main (void)\n{\n    fragColor = vec4(longlongUniformInstanceName.vector2.y);\n}\n";
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_UNIFORM_BLOCKS), 2);
    EXPECT_EQ(ProgramValue(program, GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH),
              static_cast<GLint>(strlen("longlongUniformBlockName") + 1));
    // Members are reported under the name of the block, not of the instance. The lists are in
    // alphabetical order to match the sorted names below.
    const struct {
        const char* block;
        std::vector<std::string> members;
    } blocks[] = {{"longlongUniformBlockName", {"longlongUniformBlockName.vector2"}},
                  {"shortUniformBlockName", {"shortUniformBlockName.vector2", "shortUniformBlockName.vector4"}}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.block);
        const GLuint index = gl.glGetUniformBlockIndex(program, b.block);
        ASSERT_NE(index, GL_INVALID_INDEX);
        char name[64] = {};
        GLsizei length = -1;
        gl.glGetActiveUniformBlockName(program, index, sizeof(name), &length, name);
        EXPECT_STREQ(name, b.block);
        EXPECT_EQ(length, static_cast<GLsizei>(strlen(b.block)));
        GLint count = -1;
        gl.glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &count);
        // Fatal, because the count sizes the arrays that the next queries fill.
        ASSERT_EQ(count, static_cast<GLint>(b.members.size()));
        std::vector<GLint> members(static_cast<size_t>(count), -1);
        gl.glGetActiveUniformBlockiv(program, index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES, members.data());
        std::vector<GLuint> uniforms(members.begin(), members.end());
        // Starts from -7 for each member, so an index that was skipped by the query cannot pass as
        // a block index.
        std::vector<GLint> owners(uniforms.size(), -7);
        // Asks for all members of the block with one call and expects each of them to point back
        // to this block.
        gl.glGetActiveUniformsiv(program, count, uniforms.data(), GL_UNIFORM_BLOCK_INDEX, owners.data());
        std::vector<std::string> names;
        for (size_t i = 0; i < uniforms.size(); ++i) {
            EXPECT_EQ(owners[i], static_cast<GLint>(index));
            char member[64] = {};
            GLsizei written = 0;
            GLint size = 0;
            GLenum type = 0;
            gl.glGetActiveUniform(program, uniforms[i], sizeof(member), &written, &size, &type, member);
            names.emplace_back(member, static_cast<size_t>(written));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, b.members);
        // The way back: each reported name has to be found again by a lookup.
        for (const std::string& member : b.members) {
            const char* text = member.c_str();
            GLuint found = GL_INVALID_INDEX;
            gl.glGetUniformIndices(program, 1, &text, &found);
            EXPECT_NE(found, GL_INVALID_INDEX) << member;
        }
    }
    // Without the block name a member is not found.
    const char* bare = "vector2";
    // Starts at 0, a valid index, so the invalid index checked below must have been written by the
    // query.
    GLuint found = 0;
    gl.glGetUniformIndices(program, 1, &bare, &found);
    EXPECT_EQ(found, GL_INVALID_INDEX);
    EXPECT_EQ(gl.glGetUniformBlockIndex(program, "longlongUniformInstanceName"), GL_INVALID_INDEX);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));

    // The fragment side of both clashes. Its block has no instance name, so `vector2` stands among
    // the global names.
    const char* const second = "#version 300 es\n"
                               "uniform Second { highp vec2 vector2; };\n"
                               "out mediump vec4 o;\n"
                               "void main() { o = vec4(vector2, 0.0, 1.0); }\n";
    // `vertex` brings in the competing `vector2`, first from another block and then as an ordinary
    // uniform. `line` is the complete expected log, spelled exactly the way the driver writes it.
    const struct {
        const char* what;
        const char* vertex;
        const char* line;
    } clashes[] = {
        {"two blocks without instance name",
         "#version 300 es\n"
         "uniform First { highp vec2 vector2; };\n"
         "void main() { gl_Position = vec4(vector2, 0.0, 1.0); }\n",
         "Validate: Shaders use a uniform block with noinstance object First that conflicts with the member of the "
         "uniform block Second which have no instance object.\n"},
        {"a uniform and a member of a block without instance name",
         "#version 300 es\n"
         "uniform highp vec2 vector2;\n"
         "void main() { gl_Position = vec4(vector2, 0.0, 1.0); }\n",
         "Validate: Shaders use a uniform variable vector2 that conflicts with the member of the uniform block Second "
         "which have no instance object.\n"},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.what);
        const GLuint refused = Program({Shader(GL_VERTEX_SHADER, c.vertex), Shader(GL_FRAGMENT_SHADER, second)});
        gl.glLinkProgram(refused);
        // Each shader compiles on its own, since the clash exists only between the stages. The
        // refusal therefore has to come from the link.
        EXPECT_EQ(ProgramValue(refused, GL_LINK_STATUS), 0);
        EXPECT_EQ(Log(refused), c.line);
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// The link weighs each uniform block by its data size: a block of exactly
// the 64 KiB a uniform block may take links, one vec4 more fails the link
// with the limit's line.
TEST_F(GlesProgramApi, UniformBlocksOverTheSizeLimitFailTheLink)
{
    GLint limit = 0;
    gl.glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &limit);
    // The array lengths below are written for this limit: 4096 vectors of 16 bytes are 65536
    // bytes, and 4097 are 65552. The assertion stops the test if the limit ever changes.
    ASSERT_EQ(limit, 65536);
    for (const auto& [length, linked] : {std::pair{4096, 1}, std::pair{4097, 0}}) {
        SCOPED_TRACE(length);
        // Both lengths read element 4095, which exists in either case, so the two programs differ
        // in the size of the block and in nothing else.
        const std::string compute = "#version 310 es\n"
                                    "layout(local_size_x = 1) in;\n"
                                    "layout(std140, binding = 0) uniform Huge { vec4 v[" +
                                    std::to_string(length) +
                                    "]; } huge;\n"
                                    "layout(std430, binding = 0) buffer Out { vec4 o; } result;\n"
                                    "void main() { result.o = huge.v[4095]; }\n";
        const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute.c_str())});
        gl.glLinkProgram(program);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), linked) << Log(program);
        // The line has to be present when the link fails and absent when it succeeds. It is
        // searched for and not compared, so other lines are allowed beside it.
        EXPECT_EQ(Log(program).find("L0005 Max uniform block size exceeded.\n") != std::string::npos, linked == 0)
            << Log(program);
    }
}

// Calls the two reporting functions directly with the fixture's context instead of provoking a
// failed allocation. Both leave the same GL error, so the message is the only way to tell them
// apart.
TEST_F(GlesProgramApi, OutOfMemoryReportsNameTheFailedAllocation)
{
    for (const auto& [report, message] :
         {std::pair{&gles_report_cpu_oom, GLES_MESSAGE_CPU_MEMORY}, std::pair{&gles_report_gpu_oom, GLES_MESSAGE_GPU_MEMORY}}) {
        report(context);
        EXPECT_EQ(Error(), Pair(GL_OUT_OF_MEMORY, message)) << gles_message_text(message);
    }
}

// Saves a program, loads it into a new one and compares what both answer. It also looks behind the
// interface at the installed fragment executables, because a missing variant would not show in any
// GL query.
TEST_F(GlesProgramApi, BinaryRoundTripLinksWithoutTheCompiler)
{
    const GLuint program = LinkedPair();
    const std::vector<uint8_t> image = Binary(program);
    const auto uniforms = Uniforms(program);
    const GLuint copy = gl.glCreateProgram();
    {
        // The scope limits the recording to the load. The compiles and the link that made the
        // original took place before it and are not counted.
        CmpbeTestRecording recording;
        gl.glProgramBinary(copy, 0x8F61, image.data(), static_cast<GLsizei>(image.size()));
        EXPECT_EQ(cmpbe_test_record_call_count(), 0u);
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    ASSERT_EQ(ProgramValue(copy, GL_LINK_STATUS), 1) << Log(copy);
    for (GLenum pname : {GL_ACTIVE_UNIFORMS, GL_ACTIVE_ATTRIBUTES, GL_ACTIVE_UNIFORM_BLOCKS}) {
        EXPECT_EQ(ProgramValue(copy, pname), ProgramValue(program, pname)) << pname;
    }
    // Compared without sorting, so the restored program has to keep the order of the uniform
    // indices as well.
    EXPECT_EQ(Uniforms(copy), uniforms);
    EXPECT_EQ(gl.glGetUniformLocation(copy, "tints[1]"), gl.glGetUniformLocation(program, "tints[1]"));
    // The binary keeps the fragment stage's filtered executable beside the
    // plain one, and each one's blend-jump executables.
    gl.glUseProgram(copy);
    // The linked result is reached through the current program of the context, which is why the
    // copy is put in use first.
    ASSERT_NE(context->programs.current.linked, nullptr);
    const cpom_stage_executable* fragment = context->programs.current.linked->linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(fragment, nullptr);
    // Eight are four keys, 0, 2, 4 and 6, each once plain and once combined with
    // `CPOM_VARIANT_FILTERED`. The loop below looks for each of them.
    EXPECT_EQ(fragment->set.variant_count, 8u);
    for (uint32_t key : {0u, 2u, 4u, 6u}) {
        EXPECT_NE(cpom_executables_find(fragment, key), nullptr) << key;
        EXPECT_NE(cpom_executables_find(fragment, CPOM_VARIANT_FILTERED | key), nullptr) << key;
    }
    EXPECT_EQ(fragment->advanced_filter, 1u);
    gl.glUseProgram(0);
}

// A program whose fragment stage reads its target keeps each stage's
// source, with its NUL, after the stage's binary; other programs keep
// none.  Restored, the program links and writes the same image again; a
// source chunk that lost its NUL is dropped and the stage links from its
// binary alone.
TEST_F(GlesProgramApi, BinarySourcesAreKeptWhereTheFragmentStageReadsItsTarget)
{
    // The two sources are arrays, so that `sizeof` can supply their bytes with the terminator for
    // the comparison further down.
    const char vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    // The `inout` output is read before it is written, so the stage depends on what the target
    // already holds.
    const char fetch[] =
        "#version 310 es\n"
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision highp float;\n"
        "uniform vec4 tint;\n"
        "layout(location = 0) inout vec4 color;\n"
        "void main() { color = color * tint; }\n";
    const char plain[] =
        "#version 310 es\n"
        "precision highp float;\n"
        "layout(location = 0) out vec4 color;\n"
        "void main() { color = vec4(1.0); }\n";
    // Reduces an image to its sequence of tags, which is enough to see which chunks were written
    // and in what order.
    const auto tags = [](const std::vector<uint8_t>& image) {
        std::vector<std::string> all;
        for (const auto& chunk : Chunks(image)) {
            all.push_back(std::get<0>(chunk));
        }
        return all;
    };
    // Returns a copy of the first chunk with the tag, or an empty vector if there is none, which
    // cannot equal a source that has at least its terminator.
    const auto payload = [](const std::vector<uint8_t>& image, const char* tag) {
        for (const auto& [name, at, size] : Chunks(image)) {
            if (name == tag) {
                return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at),
                                            image.begin() + static_cast<std::ptrdiff_t>(at + size));
            }
        }
        return std::vector<uint8_t>{};
    };
    // The third row uses the same shader that reads its target, but in a separable program, and
    // there no sources are expected.
    const struct {
        const char* what;
        const char* fragment;
        bool separable;
        std::vector<std::string> tags;
    } cases[] = {
        {"reading its target", fetch, false, {"VERT", "VSRC", "FRAG", "FSRC", "BATT"}},
        {"writing its target only", plain, false, {"VERT", "FRAG", "BATT"}},
        {"separable", fetch, true, {"VERT", "FRAG", "BATT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, c.fragment)});
        gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, c.separable ? GL_TRUE : GL_FALSE);
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        EXPECT_EQ(tags(Binary(program)), c.tags);
    }
    const GLuint program = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fetch)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    const std::vector<uint8_t> image = Binary(program);
    EXPECT_EQ(payload(image, "VSRC"), std::vector<uint8_t>(vertex, vertex + sizeof(vertex)));
    EXPECT_EQ(payload(image, "FSRC"), std::vector<uint8_t>(fetch, fetch + sizeof(fetch)));

    const GLuint copy = gl.glCreateProgram();
    gl.glProgramBinary(copy, 0x8F61, image.data(), static_cast<GLsizei>(image.size()));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    ASSERT_EQ(ProgramValue(copy, GL_LINK_STATUS), 1) << Log(copy);
    // The image made from the restored program has to match the first one byte for byte, so
    // nothing may be lost or reordered by going through a binary.
    EXPECT_EQ(Binary(copy), image);
    EXPECT_EQ(Uniforms(copy), Uniforms(program));

    std::vector<uint8_t> unterminated = image;
    for (const auto& [name, at, size] : Chunks(image)) {
        if (name == "FSRC") {
            // Overwrites the last byte of the payload, the terminator, and leaves all lengths as
            // they were. The chunk is still well formed from the outside.
            unterminated[at + size - 1] = ' ';
        }
    }
    const GLuint restored = gl.glCreateProgram();
    gl.glProgramBinary(restored, 0x8F61, unterminated.data(), static_cast<GLsizei>(unterminated.size()));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    ASSERT_EQ(ProgramValue(restored, GL_LINK_STATUS), 1) << Log(restored);
    // Only the damaged source disappears. The vertex stage keeps its own, so the stages are judged
    // separately.
    EXPECT_EQ(tags(Binary(restored)), (std::vector<std::string>{"VERT", "VSRC", "FRAG", "BATT"}));
}

// Both forms of framebuffer fetch link and make a fragment stage that
// reads its target (whose program binary keeps the stages' sources): an
// inout output declared without a layout, and GLSL ES 1.00's
// gl_LastFragData.
TEST_F(GlesProgramApi, BothFramebufferFetchFormsLinkAndReadTheirTarget)
{
    // Each form needs a vertex shader of its own language version, since the stages of a program
    // have to agree on it.
    const char vertex300[] =
        "#version 300 es\n"
        "in vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    const char inout[] =
        "#version 300 es\n"
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision highp float;\n"
        "inout vec4 color;\n"
        "void main() { color = color * 0.5; }\n";
    // There is no version line, which makes it GLSL ES 1.00, the language that has `attribute` and
    // `gl_LastFragData`.
    const char vertex100[] =
        "attribute vec4 position;\n"
        "void main() { gl_Position = position; }\n";
    const char last[] =
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision mediump float;\n"
        "void main() { gl_FragColor = gl_LastFragData[0] * 0.5; }\n";
    const struct {
        const char* what;
        const char* vertex;
        const char* fragment;
    } cases[] = {
        {"inout without a layout", vertex300, inout},
        {"gl_LastFragData", vertex100, last},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program = Program({Shader(GL_VERTEX_SHADER, c.vertex), Shader(GL_FRAGMENT_SHADER, c.fragment)});
        gl.glLinkProgram(program);
        ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        std::vector<std::string> tags;
        for (const auto& chunk : Chunks(Binary(program))) {
            tags.push_back(std::get<0>(chunk));
        }
        // Whether a stage reads its target cannot be asked through GL. The two source chunks are
        // used as the sign, as the test before this one has established.
        EXPECT_EQ(tags, (std::vector<std::string>{"VERT", "VSRC", "FRAG", "FSRC", "BATT"})) << "it reads its target";
    }
}

// A fragment stage may use every uniform vector the context reports, in
// one array it indexes at run time: the driver's own built-ins come out of
// what the stage holds beyond that.  The limits agree with each other and
// with what shaders see.
TEST_F(GlesProgramApi, AFragmentStageUsesEveryReportedUniformVector)
{
    GLint vectors = 0;
    GLint components = 0;
    GLint combined = 0;
    GLint blocks = 0;
    GLint block_size = 0;
    gl.glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_VECTORS, &vectors);
    gl.glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, &components);
    gl.glGetIntegerv(GL_MAX_COMBINED_FRAGMENT_UNIFORM_COMPONENTS, &combined);
    gl.glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_BLOCKS, &blocks);
    gl.glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &block_size);
    // 224 is the smallest value OpenGL ES 3.0 allows. The exact number is left open, because the
    // rest of the test works with whatever is reported.
    EXPECT_GE(vectors, 224);
    EXPECT_EQ(components, vectors * 4);
    // The combined limit counts what all blocks together can hold, in components of four bytes,
    // and adds the components of the default block.
    EXPECT_EQ(combined, blocks * (block_size / 4) + components);
    const std::string count = std::to_string(vectors);
    const char vertex[] = "#version 300 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n";
    // In the first source the index depends on the pixel, so no element can be left out and the
    // array needs all of its vectors. The second turns a comparison into an array length: 1 if the
    // built-in constant equals the reported limit, otherwise 0, which does not compile.
    const struct {
        const char* what;
        std::string fragment;
    } cases[] = {
        {"an array of every vector",
         "#version 300 es\nprecision highp float;\nuniform vec4 u[" + count +
             "];\nout vec4 c;\nvoid main() { c = u[int(gl_FragCoord.x)]; }\n"},
        {"the built-in limit (an array of no element does not compile)",
         "#version 300 es\nprecision highp float;\nout vec4 c;\nvoid main() {\n"
         "    float same[gl_MaxFragmentUniformVectors == " + count + " ? 1 : 0];\n"
         "    same[0] = 1.0;\n    c = vec4(same[0]);\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GLuint program =
            Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, c.fragment.c_str())});
        gl.glLinkProgram(program);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    }
}

// Changes a valid image in several ways, one at a time, and loads each result. Some damage is
// refused with an error, some gives a program that is merely not linked. At the end the untouched
// image is loaded to show that the changes, and not the image, caused the refusals.
TEST_F(GlesProgramApi, DamagedBinariesAreRefusedAndLeaveTheProgramUnlinked)
{
    const GLuint source = gl.glCreateProgram();
    gl.glAttachShader(source, Shader(GL_VERTEX_SHADER, kVertex));
    gl.glAttachShader(source, Shader(GL_FRAGMENT_SHADER, kFragment));
    // Capturing a varying puts an additional chunk into the image, and its length fields are what
    // several of the cases below alter.
    const char* const varyings[] = {"uv"};
    gl.glTransformFeedbackVaryings(source, 1, varyings, GL_INTERLEAVED_ATTRIBS);
    gl.glLinkProgram(source);
    ASSERT_EQ(ProgramValue(source, GL_LINK_STATUS), 1) << Log(source);
    const std::vector<uint8_t> image = Binary(source);
    size_t xfbk = 0;
    for (const auto& [tag, at, size] : Chunks(image)) {
        if (tag == "XFBK") {
            xfbk = at;
            // The 3 stands for "uv" with its terminator. The word at offset 4 of the payload is
            // the total of the name bytes and the word at offset 8 is the length of the first
            // name.
            EXPECT_EQ(size, 12u + 3u + 4u);
        }
    }
    // No payload can start at 0, so 0 means that the chunk was not found. The writes below would
    // otherwise change the header instead.
    ASSERT_NE(xfbk, 0u);
    std::vector<uint8_t> overrun = image;
    // Far larger than the image, while still positive when read as a signed number.
    const uint32_t huge = 0x7FFFFFF0;
    memcpy(overrun.data() + xfbk + 8, &huge, 4);  // the first name's length
    // A stated name total below the names' bytes, though each name fits
    // the chunk.
    std::vector<uint8_t> short_total = image;
    const uint32_t one = 1;
    memcpy(short_total.data() + xfbk + 4, &one, 4);
    std::vector<uint8_t> oversized = image;
    // One byte more than 1 MiB. The added bytes are zeros, and the length word in the header is
    // adjusted below so that the size is the only thing wrong.
    oversized.resize(0x100001);
    const uint32_t body = 0x100001 - 32;
    memcpy(oversized.data() + 4, &body, 4);
    // The error is given as a pair because two messages are possible: one for images refused from
    // the outside, the other for contents that do not add up.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Pair error;
    };
    const Case cases[] = {
        {"one byte short", std::vector<uint8_t>(image.begin(), image.end() - 1),
         {GL_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED}},
        {"over the limit", oversized, {GL_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_NOT_ACCEPTED}},
        {"name lengths overrun", overrun, {GL_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH}},
        {"names overrun the stated total", short_total, {GL_INVALID_VALUE, GLES_MESSAGE_BINARY_FORMAT_MISMATCH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The load goes into a program that is already linked. The status of 0 checked below then
        // shows that a refused binary also takes the earlier link away.
        const GLuint program = LinkedPair();
        gl.glProgramBinary(program, 0x8F61, c.bytes.data(), static_cast<GLsizei>(c.bytes.size()));
        EXPECT_EQ(Error(), c.error);
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 0);
        // Goes beyond the status query: the program has to be unusable in practice too.
        gl.glUseProgram(program);
        EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED));
    }
    // An image without its fragment stage forms no program: a log, no error.
    std::vector<uint8_t> no_fragment = image;
    for (const auto& [tag, at, size] : Chunks(image)) {
        if (tag == "FRAG") {
            // The tag lies 8 bytes before the payload. Changing one letter turns it into a tag
            // nobody looks for, while the chunk list itself remains intact.
            memcpy(no_fragment.data() + at - 8, "FRAX", 4);
        }
    }
    const GLuint invalid = LinkedPair();
    gl.glProgramBinary(invalid, 0x8F61, no_fragment.data(), static_cast<GLsizei>(no_fragment.size()));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    EXPECT_EQ(ProgramValue(invalid, GL_LINK_STATUS), 0);
    // The reason is found in the log here, since the load raised no error.
    EXPECT_EQ(Log(invalid), "The program binary data is invalid.");
    // The intact image still links, varyings and all.
    const GLuint program = gl.glCreateProgram();
    gl.glProgramBinary(program, 0x8F61, image.data(), static_cast<GLsizei>(image.size()));
    EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    EXPECT_EQ(ProgramValue(program, GL_TRANSFORM_FEEDBACK_VARYINGS), 1);
    char name[8] = {};
    GLsizei length = 0;
    GLsizei size = 0;
    GLenum type = 0;
    gl.glGetTransformFeedbackVarying(program, 0, sizeof(name), &length, &size, &type, name);
    EXPECT_STREQ(name, "uv");
    EXPECT_EQ(type, static_cast<GLenum>(GL_FLOAT_VEC2));
    // The varying can also be found through the program interface, so the restored capture data
    // feeds both ways of asking.
    EXPECT_EQ(gl.glGetProgramResourceIndex(program, GL_TRANSFORM_FEEDBACK_VARYING, "uv"), 0u);
    // A small buffer is refused with its own message.
    std::vector<uint8_t> small(8);
    GLenum format = 0;
    // The buffer is smaller than even the header of an image, so the command has to refuse before
    // it writes.
    gl.glGetProgramBinary(program, 8, nullptr, &format, small.data());
    EXPECT_EQ(Error(), Pair(GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL));
}

// Live blocks of the driver context's program heap, where installed code
// goes.
uint64_t LiveProgramHeapBlocks(gles_context* context)
{
    // The heap belongs to the driver context, so the count also includes blocks of other programs.
    // Callers therefore compare two counts taken around an operation and do not look at the number
    // alone.
    cmem_heap& heap = context->driver_context->memory.program_heap;
    uint64_t live = 0;
    // Walks the allocator's list of spans. The cast relies on the list node standing at the start
    // of the span structure, and `allocated` adds 1 for a span in use and 0 for a free one.
    for (const cutils_list_node* node = heap.allocator.spans.first; node != nullptr; node = node->next) {
        live += reinterpret_cast<const cmem_span*>(node)->allocated;
    }
    return live;
}

// The first chunk of the tag inside a stage image: the offset of its
// length word, 0 when there is none.
size_t ChunkLengthAt(const std::vector<uint8_t>& image, const char* tag)
{
    // Compares at each byte position instead of following the chunk structure, so it also finds
    // chunks nested inside others. The limit leaves room for the tag, the length word and four
    // bytes of payload, which the caller overwrites.
    for (size_t at = 8; at + 12 <= image.size(); ++at) {
        if (memcmp(image.data() + at, tag, 4) == 0) {
            return at + 4;
        }
    }
    return 0;
}

// A parsed stage image on the test's own heap.
struct ParsedStage {
    // Owns the memory of the tree. The reader asks for blocks through `Alloc`, and the destructor
    // returns them all, so nothing is freed piece by piece.
    std::vector<void*> blocks;
    // Points into `blocks` and is valid only as long as this object. Null means that the image
    // could not be read, so tests check it before use.
    cmpbe_chunk_DBS2* root = nullptr;
    explicit ParsedStage(const std::vector<uint8_t>& image)
    {
        // Opens a stream over the bytes of the image and reads the tree from it. The object must
        // be kept alive while a link still answers from that tree.
        cmpbe_chunk_stream stream = {};
        if (cmpbe_chunk_stream_init_for_read(&stream, Alloc, 0, nullptr, image.data(),
                                             static_cast<uint32_t>(image.size())) == 0) {
            // `Alloc` turns this pointer back into the object, so it has to be set before the tree
            // is read.
            stream.user_data = this;
            if (cmpbe_chunk_read_DBS2(&stream, &root) != 0) {
                root = nullptr;
            }
        }
    }
    // Frees only what `Alloc` handed out. Data that a test hangs into the tree itself, such as an
    // item on its stack, is not touched.
    ~ParsedStage()
    {
        for (void* block : blocks) {
            free(block);
        }
    }
    // The blocks are zeroed, so fields the reader does not fill are 0 or null. Each one is
    // recorded on the object that was passed along as `user`.
    static void* Alloc(void* user, uint32_t size)
    {
        void* block = calloc(1, size);
        static_cast<ParsedStage*>(user)->blocks.push_back(block);
        return block;
    }
};

// Stage binaries come back from the application (a program binary here):
// damaged ones fail the link, and whatever the link installed before it
// failed goes back to the program heap.
TEST_F(GlesProgramApi, DamagedStageBinariesFailTheLinkAndGiveTheirCodeMemoryBack)
{
    // Taken from a program that links, and used unchanged for the first and last checks. All
    // damage below is done to copies or to a separately parsed tree.
    const std::vector<uint8_t> image = Binary(LinkedPair());
    size_t vertex_at = 0;
    uint32_t vertex_size = 0;
    for (const auto& [tag, at, size] : Chunks(image)) {
        if (tag == "VERT") {
            vertex_at = at;
            vertex_size = size;
        }
    }
    // A payload can never start at 0, so this shows that the vertex chunk was found. Its offset is
    // used again for the changes made directly in the bytes.
    ASSERT_NE(vertex_at, 0u);
    const std::vector<uint8_t> vertex(image.begin() + static_cast<std::ptrdiff_t>(vertex_at),
                                      image.begin() + static_cast<std::ptrdiff_t>(vertex_at + vertex_size));
    // Links the image into a fresh program, with `tree` answering the reads
    // of the vertex stage when given, and its log into `log` when given.
    auto link = [&](const std::vector<uint8_t>& bytes, cmpbe_chunk_DBS2* tree, std::string* log = nullptr) {
        const GLuint program = gl.glCreateProgram();
        // Counted after the program object exists and before anything is loaded, so the difference
        // comes from what the link installs.
        const uint64_t before = LiveProgramHeapBlocks(context);
        // Makes the reader answer with `tree` whenever it is given exactly these bytes. Damage can
        // be tested this way that the reader itself would have refused in the image.
        cmpbe_test_script_tree_bytes(vertex.data(), static_cast<uint32_t>(vertex.size()), tree);
        gl.glProgramBinary(program, 0x8F61, bytes.data(), static_cast<GLsizei>(bytes.size()));
        // The script is removed straight after the load, so it cannot answer for a later read in
        // this test or in another one.
        cmpbe_test_script_tree(nullptr, nullptr);
        // Called to empty the error state. Which error came up is of no interest here, since the
        // link status decides.
        Error();
        const GLint status = ProgramValue(program, GL_LINK_STATUS);
        if (status == 0) {
            // A failed link has to leave the heap as it found it, even if some executables had
            // already been installed when the fault was noticed.
            EXPECT_EQ(LiveProgramHeapBlocks(context), before);
        } else {
            EXPECT_GT(LiveProgramHeapBlocks(context), before);
        }
        if (log != nullptr) {
            *log = Log(program);
        }
        // Deletes the program after a successful link as well, so its code memory is returned
        // before the next call takes its count.
        gl.glDeleteProgram(program);
        return status;
    };
    ASSERT_EQ(link(image, nullptr), 1) << "the intact image links";

    // A relocation naming a uniform past the stage's list, as a tree the
    // compiler's reader would not give: the install refuses it.
    {
        ParsedStage parsed(vertex);
        // Each pointer on the way into the tree is checked, and fatally, because a null one would
        // crash the test instead of failing it.
        ASSERT_NE(parsed.root, nullptr);
        ASSERT_NE(parsed.root->vertex, nullptr);
        cmpbe_chunk_CMMN* common = parsed.root->vertex->common;
        ASSERT_NE(common, nullptr);
        bool damaged = false;
        for (uint32_t i = 0; i < common->ebin_count; ++i) {
            cmpbe_chunk_EBIN& ebin = common->ebins[i];
            if (ebin.reloc_count != 0 && ebin.gles_relocs != nullptr) {
                // Indices start at 0, so the count itself is the first one out of range. This is
                // the smallest possible overrun and catches a comparison that is off by one.
                ebin.gles_relocs[ebin.reloc_count - 1].symbol_index = common->uniforms.count;
                damaged = true;
            }
        }
        // Without this check the test could pass with nothing changed, if the vertex stage
        // happened to have no relocations.
        ASSERT_TRUE(damaged) << "the vertex stage reads its uniforms through relocations";
        EXPECT_EQ(link(image, parsed.root), 0);
        // The same tree with the index in range links.
        for (uint32_t i = 0; i < common->ebin_count; ++i) {
            cmpbe_chunk_EBIN& ebin = common->ebins[i];
            // Restores a valid index in the same places. The link then succeeds, so the earlier
            // refusal came from the index and not from using a prepared tree.
            if (ebin.reloc_count != 0 && ebin.gles_relocs != nullptr) {
                ebin.gles_relocs[ebin.reloc_count - 1].symbol_index = 0;
            }
        }
        EXPECT_EQ(link(image, parsed.root), 1);
    }
    // A rendering executable that reads its input into 17 registers, more
    // than the 16 attribute registers the link's maps hold.
    {
        ParsedStage parsed(vertex);
        ASSERT_NE(parsed.root, nullptr);
        ASSERT_NE(parsed.root->vertex, nullptr);
        cmpbe_chunk_CMMN* common = parsed.root->vertex->common;
        ASSERT_NE(common, nullptr);
        ASSERT_GE(common->inputs.count, 1u);
        // Seventeen entries that differ only in their register number, 0 to 16, all belonging to
        // one input.
        std::vector<cpom_input_element> registers;
        for (uint32_t r = 0; r < 17; ++r) {
            registers.push_back({0, r, 4});
        }
        // `item` points at the storage of `registers` and lives on the stack, so both must stay in
        // place until the last link of this block.
        cpom_input_item item = {0, 1, 0, static_cast<uint32_t>(registers.size()), registers.data()};
        bool damaged = false;
        for (uint32_t i = 0; i < common->ebin_count; ++i) {
            // The bit selects the executable meant for rendering. The others are left alone,
            // because the limit under test concerns the registers that drawing uses.
            if ((common->ebins[i].variant & 0x200000u) != 0) {
                common->ebins[i].inputs = &item;
                common->ebins[i].input_count = 1;
                damaged = true;
            }
        }
        ASSERT_TRUE(damaged) << "the vertex stage has its rendering executable";
        std::string log = "unread";
        EXPECT_EQ(link(image, parsed.root, &log), 0);
        EXPECT_EQ(log, "") << "the link fails without a line";
        // Shrinking a vector does not move its storage, so the pointer in `item` stays valid. Its
        // count has to be lowered by hand, since it does not follow the vector.
        registers.resize(16);
        item.register_count = 16;
        EXPECT_EQ(link(image, parsed.root), 1) << "16 registers fit";
    }
    // The same fault and a chunk running past the image, in the bytes.
    const size_t relocation = ChunkLengthAt(vertex, "RLOC");
    // The result points at the length word, so 0 can only mean that the tag was not found.
    ASSERT_NE(relocation, 0u);
    std::vector<uint8_t> bad_index = image;
    const uint32_t past = 0xFFFF;
    // The length word takes four bytes, so the payload begins 4 further on. Its first word is the
    // symbol index that is overwritten here.
    memcpy(bad_index.data() + vertex_at + relocation + 4, &past, 4);
    std::vector<uint8_t> overlong = image;
    const uint32_t length = 0x7FFFFFF0;
    // Replaces the length itself this time, so the chunk claims to reach far beyond the end of the
    // image.
    memcpy(overlong.data() + vertex_at + relocation, &length, 4);
    // The pairs hold pointers to the images so that the byte vectors are not copied into the list.
    for (const auto& [what, bytes] : {std::pair{"bad symbol index", &bad_index}, std::pair{"truncated chunk", &overlong}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(link(*bytes, nullptr), 0);
    }
    // The same call as at the beginning, after all the failures. A leftover of a failed link, in
    // the heap or in the scripted reader, would show up here.
    EXPECT_EQ(link(image, nullptr), 1) << "nothing of the failures stays behind";
}

// A compute image carries its stage alone; a separable fragment-only image
// has neither vertex stage nor bindings; both restore as they were linked.
TEST_F(GlesProgramApi, ComputeAndSeparableImagesCarryOnlyTheirStages)
{
    // Lists the tags of an image. The order is kept, because the comparison is made on the whole
    // sequence.
    const auto tags_of = [](const std::vector<uint8_t>& image) {
        std::vector<std::string> tags;
        for (const auto& chunk : Chunks(image)) {
            tags.push_back(std::get<0>(chunk));
        }
        return tags;
    };
    const GLuint compute = Program({Shader(GL_COMPUTE_SHADER, kCompute)});
    gl.glLinkProgram(compute);
    ASSERT_EQ(ProgramValue(compute, GL_LINK_STATUS), 1) << Log(compute);
    const std::vector<uint8_t> compute_image = Binary(compute);
    const auto chunks = Chunks(compute_image);
    // Fatal, since the checks after it read the first chunk directly.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::get<0>(chunks[0]), "COMP");
    // The header's word counts everything after the header: the 28 fixed bytes, the 8 of the
    // chunk's tag and size, and the payload. 28 + 8 gives the 36.
    EXPECT_EQ(U32(compute_image, 4), std::get<2>(chunks[0]) + 36);
    EXPECT_EQ(std::get<1>(chunks[0]) + std::get<2>(chunks[0]), compute_image.size());
    const GLuint compute_copy = gl.glCreateProgram();
    gl.glProgramBinary(compute_copy, 0x8F61, compute_image.data(), static_cast<GLsizei>(compute_image.size()));
    ASSERT_EQ(ProgramValue(compute_copy, GL_LINK_STATUS), 1) << Log(compute_copy);
    GLint size[3] = {};
    // This property writes three values, one for each dimension, so it needs an array. The third
    // dimension was not declared in the shader and is 1.
    gl.glGetProgramiv(compute_copy, GL_COMPUTE_WORK_GROUP_SIZE, size);
    EXPECT_EQ(std::vector<GLint>(size, size + 3), (std::vector<GLint>{8, 4, 1}));

    const GLuint fragment = Program({Shader(GL_FRAGMENT_SHADER, kFragment)});
    gl.glProgramParameteri(fragment, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(fragment);
    ASSERT_EQ(ProgramValue(fragment, GL_LINK_STATUS), 1) << Log(fragment);
    const std::vector<uint8_t> fragment_image = Binary(fragment);
    EXPECT_EQ(U32(fragment_image, 56), 1u);  // the separable flag
    EXPECT_EQ(tags_of(fragment_image), (std::vector<std::string>{"FRAG"}));
    const GLuint fragment_copy = gl.glCreateProgram();
    gl.glProgramBinary(fragment_copy, 0x8F61, fragment_image.data(), static_cast<GLsizei>(fragment_image.size()));
    ASSERT_EQ(ProgramValue(fragment_copy, GL_LINK_STATUS), 1) << Log(fragment_copy);
    // The flag was never set on the copy. It can only have come out of the image.
    EXPECT_EQ(ProgramValue(fragment_copy, GL_PROGRAM_SEPARABLE), 1);
    EXPECT_EQ(Uniforms(fragment_copy), Uniforms(fragment));
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Follows pipeline objects from the generated name to deletion and checks which commands bring an
// object into being. The refused commands share one pipeline and must each leave their own
// message.
TEST_F(GlesProgramApi, PipelineNamesObjectsAndArguments)
{
    GLuint pipes[2] = {};
    gl.glGenProgramPipelines(2, pipes);
    ASSERT_NE(pipes[0], 0u);
    // A generated name has no object until a command needs one.
    EXPECT_EQ(gl.glIsProgramPipeline(pipes[0]), GL_FALSE);
    char log[8] = "unset";
    GLsizei length = -1;
    // The log query does not create the object and is refused. The next query, for a property,
    // does create it, and after that the same log query succeeds.
    gl.glGetProgramPipelineInfoLog(pipes[0], sizeof(log), &length, log);
    EXPECT_EQ(Error(), Pair(GL_INVALID_VALUE, GLES_MESSAGE_PIPELINE_NOT_EXISTING));
    GLint value = -1;
    gl.glGetProgramPipelineiv(pipes[0], GL_VALIDATE_STATUS, &value);
    EXPECT_EQ(value, 0);
    gl.glGetProgramPipelineiv(pipes[0], GL_INFO_LOG_LENGTH, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(gl.glIsProgramPipeline(pipes[0]), GL_TRUE);
    gl.glGetProgramPipelineInfoLog(pipes[0], sizeof(log), &length, log);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(log, "");
    // Binding is the other command here that turns a generated name into an object.
    gl.glBindProgramPipeline(pipes[1]);
    EXPECT_EQ(gl.glIsProgramPipeline(pipes[1]), GL_TRUE);
    gl.glGetIntegerv(GL_PROGRAM_PIPELINE_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), pipes[1]);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    // Linked without the separable flag, which is what the second case below needs.
    const GLuint linked = LinkedPair();
    // The commands are stored as callables, so that each runs on its own and its error is read
    // before the next.
    struct Case {
        const char* call;
        std::function<void()> run;
        Pair expected;
    };
    const Case cases[] = {
        {"stage bits 0x40", [&] { gl.glUseProgramStages(pipes[0], 0x40, 0); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX}},
        {"not separable", [&] { gl.glUseProgramStages(pipes[0], GL_VERTEX_SHADER_BIT, linked); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_SEPARABLE}},
        {"not linked", [&] { gl.glUseProgramStages(pipes[0], GL_VERTEX_SHADER_BIT, gl.glCreateProgram()); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_PROGRAM_NOT_LINKED}},
        {"never generated", [&] { gl.glBindProgramPipeline(777); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_PIPELINE_NOT_GENERATED}},
        {"negative count", [&] { gl.glGenProgramPipelines(-1, pipes); }, {GL_INVALID_VALUE, GLES_MESSAGE_N_NEGATIVE}},
        {"unknown pname", [&] { gl.glGetProgramPipelineiv(pipes[0], GL_LINK_STATUS, &value); },
         {GL_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        c.run();
        // Reading the error after each command keeps the cases independent.
        EXPECT_EQ(Error(), c.expected);
    }
    // Deleting the bound pipeline unbinds it.
    gl.glDeleteProgramPipelines(2, pipes);
    // The bound pipeline was the second of the two deleted names. GL returns to 0, so no deleted
    // object stays bound.
    gl.glGetIntegerv(GL_PROGRAM_PIPELINE_BINDING, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(gl.glIsProgramPipeline(pipes[1]), GL_FALSE);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// Installs separate programs in a pipeline and validates after each change. Every validation
// depends on the state left by the steps before it, so the order has to be kept. The last part
// covers failed compiles, labels, and a context version without pipelines.
TEST_F(GlesProgramApi, PipelineStagesValidateAndReportTheirFirstFault)
{
    const char vertex[] =
        "#version 310 es\n"
        "in vec4 position;\n"
        "out vec2 uv;\n"
        "void main() { uv = position.xy; gl_Position = position; }\n";
    const char fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "in vec2 uv;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(uv, 0.0, 1.0); }\n";
    // Reads a `normal` that the vertex program does not write. It links on its own, and the
    // missing partner is noticed only when the pipeline is validated.
    const char other_fragment[] =
        "#version 310 es\n"
        "precision mediump float;\n"
        "in vec3 normal;\n"
        "out vec4 color;\n"
        "void main() { color = vec4(normal, 1.0); }\n";
    const GLuint vs = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, Sources(vertex).data());
    const GLuint fs = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, Sources(fragment).data());
    const GLuint other = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, Sources(other_fragment).data());
    ASSERT_EQ(ProgramValue(vs, GL_LINK_STATUS), 1) << Log(vs);
    ASSERT_EQ(ProgramValue(fs, GL_LINK_STATUS), 1) << Log(fs);
    ASSERT_EQ(ProgramValue(vs, GL_PROGRAM_SEPARABLE), 1);
    // The shader that `glCreateShaderProgramv` makes for itself is detached again after the link,
    // so the program shows none.
    EXPECT_EQ(ProgramValue(vs, GL_ATTACHED_SHADERS), 0);
    GLuint pipe = 0;
    gl.glGenProgramPipelines(1, &pipe);
    // Validates the shared pipeline and returns status and log together. `pipe` is captured by
    // reference, so each call sees its present stages.
    const auto validate = [&]() -> std::pair<GLint, std::string> {
        gl.glValidateProgramPipeline(pipe);
        GLint status = -1;
        gl.glGetProgramPipelineiv(pipe, GL_VALIDATE_STATUS, &status);
        char text[256] = {};
        GLsizei length = 0;
        gl.glGetProgramPipelineInfoLog(pipe, sizeof(text), &length, text);
        return {status, std::string(text, static_cast<size_t>(length))};
    };
    using V = std::pair<GLint, std::string>;
    // Nothing installed yet.
    EXPECT_EQ(validate(), V(0, "there is no current program object"));
    // A vertex-only program with ALL_SHADER_BITS fills the vertex slot only.
    gl.glUseProgramStages(pipe, GL_ALL_SHADER_BITS, vs);
    GLint slot = -1;
    // Asking for a stage returns the name of the program installed there, 0 for an empty one.
    // Although all stage bits were given, a program fills just the stages it has.
    gl.glGetProgramPipelineiv(pipe, GL_VERTEX_SHADER, &slot);
    EXPECT_EQ(static_cast<GLuint>(slot), vs);
    gl.glGetProgramPipelineiv(pipe, GL_FRAGMENT_SHADER, &slot);
    EXPECT_EQ(slot, 0);
    gl.glUseProgramStages(pipe, GL_FRAGMENT_SHADER_BIT, fs);
    EXPECT_EQ(validate(), V(1, ""));
    // Replaces the fragment program alone. The vertex program stays installed, so the mismatch is
    // between the two now present.
    gl.glUseProgramStages(pipe, GL_FRAGMENT_SHADER_BIT, other);
    EXPECT_EQ(validate(),
              V(0, "Either the programA varying does not have a match in programB shader or they differ on declaration"));
    // A relink without the separable flag is seen by the next validation.
    gl.glUseProgramStages(pipe, GL_FRAGMENT_SHADER_BIT, fs);
    const GLuint relinked = Program({Shader(GL_VERTEX_SHADER, vertex)});
    gl.glProgramParameteri(relinked, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(relinked);
    // Takes the place of `vs`. This program keeps its shader object attached, which makes it
    // possible to link it again below.
    gl.glUseProgramStages(pipe, GL_VERTEX_SHADER_BIT, relinked);
    EXPECT_EQ(validate(), V(1, ""));
    // Without the flag a vertex shader alone does not link, so a fragment shader is attached as
    // well. The link must succeed, since the pipeline should object to the missing flag and not to
    // a failed link.
    gl.glProgramParameteri(relinked, GL_PROGRAM_SEPARABLE, GL_FALSE);
    gl.glAttachShader(relinked, Shader(GL_FRAGMENT_SHADER, fragment));
    gl.glLinkProgram(relinked);
    ASSERT_EQ(ProgramValue(relinked, GL_LINK_STATUS), 1) << Log(relinked);
    EXPECT_EQ(validate(), V(0, "One of the PPO's installed programs was re-linked with GL_PROGRAM_SEPARABLE flag set to "
                               "GL_FALSE"));
    // Chooses the program that uniform calls go to while the pipeline is in use. It does not alter
    // the stages.
    gl.glActiveShaderProgram(pipe, fs);
    gl.glGetProgramPipelineiv(pipe, GL_ACTIVE_PROGRAM, &slot);
    EXPECT_EQ(static_cast<GLuint>(slot), fs);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    // A failed compile gives an unlinked program holding the compile log.
    const GLuint failed = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, Sources(kBroken).data());
    ASSERT_NE(failed, 0u);
    EXPECT_EQ(ProgramValue(failed, GL_LINK_STATUS), 0);
    // The word comes from the source of the broken shader, so finding it proves that the
    // compiler's message was carried over from the shader to the program.
    EXPECT_NE(Log(failed).find("undeclared"), std::string::npos) << Log(failed);
    // Labels reach pipelines, programs and shaders.
    gl.glObjectLabel(GL_PROGRAM_PIPELINE, pipe, -1, "pipe");
    // A length of -1 tells GL that the label ends at its terminator.
    gl.glObjectLabel(GL_PROGRAM, vs, -1, "vertex program");
    char label[32] = {};
    GLsizei length = 0;
    gl.glGetObjectLabel(GL_PROGRAM_PIPELINE, pipe, sizeof(label), &length, label);
    EXPECT_STREQ(label, "pipe");
    gl.glGetObjectLabel(GL_PROGRAM, vs, sizeof(label), &length, label);
    EXPECT_STREQ(label, "vertex program");
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
    gl.glDeleteProgramPipelines(1, &pipe);
    // An OpenGL ES 1.1 context has no pipelines to label.
    MakeCurrent(1);
    // The new context is current now, so its own object is fetched and its error is read directly,
    // without `Error()`.
    gles_context* es1 = static_cast<egl_context*>(contexts.back())->gles_context;
    gl.glObjectLabel(GL_PROGRAM_PIPELINE, 1, -1, "pipe");
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    // The refused label must not have set up pipeline state as a side effect in a context that
    // cannot use it.
    EXPECT_EQ(es1->programs.pipelines_ready, 0);
}

// Separate programs whose structure varyings agree by name and type but
// not member by member do not form a pipeline.
TEST_F(GlesProgramApi, PipelineVaryingsMatchMemberByMember)
{
    const char vertex[] =
        "#version 310 es\n"
        "struct S { float a; vec2 b; };\n"
        "out S s;\n"
        "void main() { s.a = 1.0; s.b = vec2(2.0); gl_Position = vec4(0.0); }\n";
    // Builds the fragment source around a list of members. The name of the structure and of the
    // variable never change, so the members are the only difference between the cases.
    const auto fragment = [](const char* members) {
        return std::string("#version 310 es\nprecision highp float;\nstruct S { ") + members +
               " };\nin S s;\nout vec4 color;\nvoid main() { color = vec4(s.a, s.b, 1.0); }\n";
    };
    const GLuint vs = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, Sources(vertex).data());
    ASSERT_EQ(ProgramValue(vs, GL_LINK_STATUS), 1) << Log(vs);
    // Only the first row repeats the vertex stage's declaration. Each other row departs from it in
    // one respect.
    const struct {
        const char* members;
        GLint status;
    } cases[] = {
        {"float a; vec2 b;", 1},
        {"vec2 b; float a;", 0},   // order
        {"float a; vec3 b;", 0},   // a member's type
        {"float a; vec2 c;", 0},   // a member's name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        std::string source = fragment(c.members);
        // The main function has to be adapted where the members changed, or the source would not
        // compile. The text replaced, "s.b, 1.0", is 8 characters long. A vec3 is cut to two
        // components, and a renamed member is read under its new name.
        if (std::string(c.members).find("vec3") != std::string::npos) {
            source.replace(source.find("s.b, 1.0"), 8, "s.b.xy, 1.0");
        } else if (std::string(c.members).find(" c;") != std::string::npos) {
            source.replace(source.find("s.b, 1.0"), 8, "s.c, 1.0");
        }
        const GLuint fs = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, Sources(source.c_str()).data());
        // Each fragment program links by itself. Only the validation compares it with the vertex
        // program, which is where the mismatch must be found.
        ASSERT_EQ(ProgramValue(fs, GL_LINK_STATUS), 1) << Log(fs);
        GLuint pipe = 0;
        gl.glGenProgramPipelines(1, &pipe);
        gl.glUseProgramStages(pipe, GL_VERTEX_SHADER_BIT, vs);
        gl.glUseProgramStages(pipe, GL_FRAGMENT_SHADER_BIT, fs);
        gl.glValidateProgramPipeline(pipe);
        GLint status = -1;
        gl.glGetProgramPipelineiv(pipe, GL_VALIDATE_STATUS, &status);
        EXPECT_EQ(status, c.status);
        char text[160] = {};
        gl.glGetProgramPipelineInfoLog(pipe, sizeof(text), nullptr, text);
        // The same text is expected for a different order, type or name, since the message does
        // not say which member is at fault.
        EXPECT_STREQ(text, c.status == 1 ? ""
                                         : "Either the programA varying does not have a match in programB shader or "
                                           "they differ on declaration");
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        gl.glDeleteProgramPipelines(1, &pipe);
        gl.glDeleteProgram(fs);
    }
}

// A program installed for only part of its stages, and pipelines missing
// the stage another one needs, fail with the first fault's text.
TEST_F(GlesProgramApi, PipelinesMissingAStageOrPartOfAProgramFail)
{
    // All stages leave out user varyings, so a mismatch between interfaces can never be the first
    // fault found.
    const char vertex[] = "#version 320 es\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char fragment[] =
        "#version 320 es\nprecision highp float;\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n";
    const char control[] =
        "#version 320 es\n"
        "layout(vertices = 3) out;\n"
        "void main() {\n"
        "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
        "    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;\n"
        "    gl_TessLevelInner[0] = 1.0;\n"
        "}\n";
    const char evaluation[] =
        "#version 320 es\nlayout(triangles) in;\nvoid main() { gl_Position = gl_in[0].gl_Position; }\n";
    const char geometry[] =
        "#version 320 es\n"
        "layout(points) in;\nlayout(points, max_vertices = 1) out;\n"
        "void main() { gl_Position = gl_in[0].gl_Position; EmitVertex(); EndPrimitive(); }\n";
    // Wraps one source into a separable program of its own and checks the link, so later failures
    // can be blamed on the combination of stages.
    const auto separable = [&](GLenum type, const char* source) {
        const GLuint program = gl.glCreateShaderProgramv(type, 1, Sources(source).data());
        EXPECT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
        return program;
    };
    const GLuint vs = separable(GL_VERTEX_SHADER, vertex);
    const GLuint fs = separable(GL_FRAGMENT_SHADER, fragment);
    const GLuint tcs = separable(GL_TESS_CONTROL_SHADER, control);
    const GLuint tes = separable(GL_TESS_EVALUATION_SHADER, evaluation);
    const GLuint gs = separable(GL_GEOMETRY_SHADER, geometry);
    // A program with two stages. Installing just one of them leaves it incomplete, which needs a
    // program like this to test.
    const GLuint pair = Program({Shader(GL_VERTEX_SHADER, vertex), Shader(GL_FRAGMENT_SHADER, fragment)});
    gl.glProgramParameteri(pair, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glLinkProgram(pair);
    ASSERT_EQ(ProgramValue(pair, GL_LINK_STATUS), 1) << Log(pair);
    // A pipeline given as a list of stage bits and programs, with the complete log it must
    // produce. An empty log stands for a pipeline that is valid.
    struct Case {
        const char* what;
        std::vector<std::pair<GLbitfield, GLuint>> stages;
        const char* log;
    };
    const Case cases[] = {
        {"a pair installed for its vertex stage only",
         {{GL_VERTEX_SHADER_BIT, pair}, {GL_FRAGMENT_SHADER_BIT, fs}},
         "The program installed only for part of the stages it was linked for"},
        {"the pair whole", {{GL_ALL_SHADER_BITS, pair}}, ""},
        {"control without evaluation",
         {{GL_VERTEX_SHADER_BIT, vs}, {GL_TESS_CONTROL_SHADER_BIT, tcs}, {GL_FRAGMENT_SHADER_BIT, fs}},
         "There is missing active program for the tessellation evaluation stage"},
        {"evaluation without control",
         {{GL_VERTEX_SHADER_BIT, vs}, {GL_TESS_EVALUATION_SHADER_BIT, tes}, {GL_FRAGMENT_SHADER_BIT, fs}},
         "There is missing active program for the tessellation control stage"},
        {"tessellation without vertex",
         {{GL_TESS_CONTROL_SHADER_BIT, tcs}, {GL_TESS_EVALUATION_SHADER_BIT, tes}, {GL_FRAGMENT_SHADER_BIT, fs}},
         "There is missing active program for the vertex stage"},
        {"geometry alone", {{GL_GEOMETRY_SHADER_BIT, gs}}, "There is missing active program for the vertex stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pipeline for each case, so that no stage remains from the one before.
        GLuint pipe = 0;
        gl.glGenProgramPipelines(1, &pipe);
        for (const auto& [bits, program] : c.stages) {
            gl.glUseProgramStages(pipe, bits, program);
        }
        gl.glValidateProgramPipeline(pipe);
        GLint status = -1;
        gl.glGetProgramPipelineiv(pipe, GL_VALIDATE_STATUS, &status);
        char text[128] = {};
        GLsizei length = -1;
        gl.glGetProgramPipelineInfoLog(pipe, sizeof(text), &length, text);
        EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
        EXPECT_STREQ(text, c.log);
        // The expected status follows from the log: a valid pipeline has none, and a fault always
        // leaves a line.
        EXPECT_EQ(status, c.log[0] == '\0' ? 1 : 0);
        GLint log_length = -1;
        gl.glGetProgramPipelineiv(pipe, GL_INFO_LOG_LENGTH, &log_length);
        // An empty log has length 0 and not 1. A log with text counts its terminator.
        EXPECT_EQ(log_length, c.log[0] == '\0' ? 0 : static_cast<GLint>(strlen(c.log) + 1));
        gl.glDeleteProgramPipelines(1, &pipe);
    }
}

// Arrays of arrays list one resource per element of every level but the
// innermost, whose size they answer; a storage block's top-level array is
// listed by its first element and gives its size and stride as the top
// level's.  Each element has its location, and names resolve as GL says:
// a missing subscript is 0, a subscript on the innermost level must be 0.
TEST_F(GlesProgramApi, ArraysOfArraysAnswerEveryOuterElement)
{
    // Puts arrays of arrays into each place they can occur here: plain uniforms, atomic counters,
    // a uniform block and a storage block. Every one of them is used, so they all stay active.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "uniform vec4 a[2][3];\n"
        "layout(binding = 2) uniform atomic_uint c[2][2];\n"
        "layout(std140, binding = 0) uniform U { vec4 f[2][3]; } u;\n"
        "layout(std430, binding = 1) buffer B { float m[2][3]; vec2 t[][2]; } b;\n"
        "void main() {\n"
        "    b.m[1][2] = a[1][2].x + u.f[1][1].y + float(atomicCounterIncrement(c[1][1]));\n"
        "    b.t[3][1] = a[0][0].zw;\n"
        "}\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // The location of the first element. All expected locations are given relative to it, so the
    // test does not depend on where the link places the array.
    const GLint base = gl.glGetUniformLocation(program, "a");
    ASSERT_GE(base, 0);
    // The rows of `a` have three elements each, so the second begins at `base` + 3. In the std140
    // block a row takes 3 * 16 = 48 bytes, in the std430 block 3 * 4 = 12. `t` follows `m` at 24,
    // with pairs of vec2, 16 bytes apart.
    const struct {
        GLenum interface;
        const char* name;
        GLint size;
        GLint offset;
        GLint stride;
        GLint location_or_top_size;  // GL_UNIFORM: location; GL_BUFFER_VARIABLE: top-level size
        GLint top_stride;
    } resources[] = {
        {GL_UNIFORM, "a[0][0]", 3, -1, -1, base, 0},
        {GL_UNIFORM, "a[1][0]", 3, -1, -1, base + 3, 0},
        {GL_UNIFORM, "U.f[0][0]", 3, 0, 16, -1, 0},
        {GL_UNIFORM, "U.f[1][0]", 3, 48, 16, -1, 0},
        {GL_UNIFORM, "c[0][0]", 2, 0, 4, -1, 0},
        {GL_UNIFORM, "c[1][0]", 2, 8, 4, -1, 0},
        {GL_BUFFER_VARIABLE, "B.m[0][0]", 3, 0, 4, 2, 12},
        {GL_BUFFER_VARIABLE, "B.t[0][0]", 2, 24, 8, 0, 16},
    };
    for (GLenum interface : {GL_UNIFORM, GL_BUFFER_VARIABLE}) {
        GLint count = 0;
        gl.glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &count);
        // Six uniforms are two rows each of `a`, `U.f` and `c`. The storage block's two members
        // are listed once each, whatever the length of their outer level.
        EXPECT_EQ(count, interface == GL_UNIFORM ? 6 : 2);
    }
    GLint longest = 0;
    gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_MAX_NAME_LENGTH, &longest);
    EXPECT_EQ(longest, 10);  // "U.f[0][0]"
    for (const auto& r : resources) {
        SCOPED_TRACE(r.name);
        const GLuint index = gl.glGetProgramResourceIndex(program, r.interface, r.name);
        ASSERT_NE(index, GL_INVALID_INDEX);
        char name[32] = {};
        gl.glGetProgramResourceName(program, r.interface, index, sizeof(name), nullptr, name);
        EXPECT_STREQ(name, r.name);
        const bool uniform = r.interface == GL_UNIFORM;
        // The last two properties depend on the interface. Uniforms have no top level, so a second
        // `GL_ARRAY_SIZE` fills the fifth place and the same code reads five values in both cases.
        const GLenum props[] = {GL_ARRAY_SIZE, GL_OFFSET, GL_ARRAY_STRIDE,
                                uniform ? GLenum(GL_LOCATION) : GLenum(GL_TOP_LEVEL_ARRAY_SIZE),
                                uniform ? GLenum(GL_ARRAY_SIZE) : GLenum(GL_TOP_LEVEL_ARRAY_STRIDE)};
        GLint values[5] = {-7, -7, -7, -7, -7};
        gl.glGetProgramResourceiv(program, r.interface, index, 5, props, 5, nullptr, values);
        EXPECT_EQ(std::vector<GLint>(values, values + 5),
                  (std::vector<GLint>{r.size, r.offset, r.stride, r.location_or_top_size,
                                      uniform ? r.size : r.top_stride}));
        if (uniform) {
            GLint size = 0;
            GLenum type = 0;
            char active[32] = {};
            gl.glGetActiveUniform(program, index, sizeof(active), nullptr, &size, &type, active);
            EXPECT_STREQ(active, r.name);
            EXPECT_EQ(size, r.size);
        }
    }
    // Names: the outer subscripts pick the resource; the innermost must be 0.
    const GLuint first = gl.glGetProgramResourceIndex(program, GL_UNIFORM, "a[0][0]");
    const GLuint second = gl.glGetProgramResourceIndex(program, GL_UNIFORM, "a[1][0]");
    // "a" and "a[0]" both lead to the first row, because missing subscripts count as 0, and "a[1]"
    // leads to the second. Refused are an inner subscript other than 0, an outer one past the end,
    // one with a leading zero, and any later element of a storage block's member.
    const struct {
        GLenum interface;
        const char* name;
        GLuint index;
    } names[] = {
        {GL_UNIFORM, "a", first},
        {GL_UNIFORM, "a[0]", first},
        {GL_UNIFORM, "a[1]", second},
        {GL_UNIFORM, "a[1][1]", GL_INVALID_INDEX},
        {GL_UNIFORM, "a[2][0]", GL_INVALID_INDEX},
        {GL_UNIFORM, "a[01][0]", GL_INVALID_INDEX},
        {GL_BUFFER_VARIABLE, "B.m[1][0]", GL_INVALID_INDEX},
        {GL_BUFFER_VARIABLE, "B.m[0][1]", GL_INVALID_INDEX},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(gl.glGetProgramResourceIndex(program, n.interface, n.name), n.index);
    }
    // Locations are finer than resources: every inner element has one, so "a[1][2]" is the sixth,
    // at `base` + 5. Subscripts past the end, atomic counters and block members answer -1.
    const struct {
        const char* name;
        GLint location;
    } locations[] = {
        {"a[0][0]", base}, {"a[0][2]", base + 2}, {"a[1]", base + 3}, {"a[1][2]", base + 5},
        {"a[2][0]", -1},   {"a[0][3]", -1},       {"c[1][1]", -1},    {"U.f[1][1]", -1},
    };
    for (const auto& l : locations) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(gl.glGetUniformLocation(program, l.name), l.location);
        // Both ways of asking for a location have to apply the same rules to the subscripts.
        EXPECT_EQ(gl.glGetProgramResourceLocation(program, GL_UNIFORM, l.name), l.location);
    }
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

// An array of arrays of structures in the default block lists its
// members once per element of every level, each member's own arrays of
// arrays as above; every element of every member has a location of its
// own, the elements of an innermost array in a row.
TEST_F(GlesProgramApi, ArraysOfArraysOfStructuresGiveEveryElementItsLocation)
{
    // Two by three structures, each with a vector and a two by two array. The shader reads from
    // the first and the last structure only, but all of them must be listed.
    const char* const compute =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "struct S { vec4 p; float q[2][2]; };\n"
        "uniform S s[2][3];\n"
        "layout(std430, binding = 0) buffer O { float x; } o;\n"
        "void main() { o.x = s[1][2].q[1][1] + s[0][0].p.x; }\n";
    const GLuint program = Program({Shader(GL_COMPUTE_SHADER, compute)});
    gl.glLinkProgram(program);
    ASSERT_EQ(ProgramValue(program, GL_LINK_STATUS), 1) << Log(program);
    // Built in the order the program must list them: by outer index, then inner index, then
    // member. Each structure gives three names, one for `p` and one for each row of `q`, which
    // makes 18.
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            const std::string element = "s[" + std::to_string(i) + "][" + std::to_string(j) + "]";
            want.insert(want.end(), {element + ".p", element + ".q[0][0]", element + ".q[1][0]"});
        }
    }
    GLint count = 0;
    gl.glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
    std::vector<std::string> names;
    // Every location handed out so far. There should be 30 in the end, 1 for `p` and 4 for `q` in
    // each of the six structures.
    std::set<GLint> taken;
    for (GLint index = 0; index < count; ++index) {
        char name[32] = {};
        gl.glGetProgramResourceName(program, GL_UNIFORM, static_cast<GLuint>(index), sizeof(name), nullptr, name);
        names.emplace_back(name);
        SCOPED_TRACE(name);
        const GLenum props[] = {GL_ARRAY_SIZE, GL_LOCATION};
        GLint values[2] = {-7, -7};
        gl.glGetProgramResourceiv(program, GL_UNIFORM, static_cast<GLuint>(index), 2, props, 2, nullptr, values);
        // Tells the rows of `q`, arrays of two, from `p` by the name, since the two alternate in
        // the list.
        const bool q = names.back().find(".q[") != std::string::npos;
        EXPECT_EQ(values[0], q ? 2 : 1);
        ASSERT_GE(values[1], 0);
        EXPECT_EQ(gl.glGetUniformLocation(program, name), values[1]);
        // Enters each element's location and not only the first. An overlap shows as an insertion
        // that fails, and the message names the location.
        for (GLint k = 0; k < values[0]; ++k) {
            EXPECT_TRUE(taken.insert(values[1] + k).second) << "location " << values[1] + k << " twice";
        }
        if (q) {
            std::string second = names.back();
            // Swaps the trailing "[0]", three characters, for "[1]". "s[0][1].q[1][0]" becomes
            // "s[0][1].q[1][1]", whose location must be the next one.
            second.replace(second.size() - 3, 3, "[1]");
            EXPECT_EQ(gl.glGetUniformLocation(program, second.c_str()), values[1] + 1) << second;
        }
    }
    // Compared as a sequence, so the names, their number and their order are all checked at once.
    EXPECT_EQ(names, want);
    // One subscript past the end at the structure level, and one inside the member on the next
    // line. Neither may be mapped to a neighbouring element.
    EXPECT_EQ(gl.glGetUniformLocation(program, "s[2][0].p"), -1);
    EXPECT_EQ(gl.glGetUniformLocation(program, "s[1][2].q[2][0]"), -1);
    EXPECT_EQ(Error(), Pair(GL_NO_ERROR, {}));
}

}  // namespace gles_program_api_test
