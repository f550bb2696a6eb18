// Uniform values as an application sets and reads them through the GL
// entry points of libzentgl.so on the emulated device: a GLSL ES 3.00
// pair linked through the stand-in compiler, glUniform* and
// glProgramUniform* stored and read back with glGetUniform*, and the
// errors with the messages behind them.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/egl/egl_context.h"

namespace gles_uniform_api_test {

using GlesApiTests::Symbol;

#define UN_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    UN_FN(glCreateShader);
    UN_FN(glShaderSource);
    UN_FN(glCompileShader);
    UN_FN(glCreateProgram);
    UN_FN(glAttachShader);
    UN_FN(glLinkProgram);
    UN_FN(glUseProgram);
    UN_FN(glGetProgramiv);
    UN_FN(glGetProgramInfoLog);
    UN_FN(glGetUniformLocation);
    UN_FN(glGetError);
    UN_FN(glUniform1f);
    UN_FN(glUniform1i);
    UN_FN(glUniform1ui);
    UN_FN(glUniform2i);
    UN_FN(glUniform4f);
    UN_FN(glUniform1fv);
    UN_FN(glUniform1iv);
    UN_FN(glUniform3fv);
    UN_FN(glUniform4fv);
    UN_FN(glUniform4iv);
    UN_FN(glUniformMatrix2fv);
    UN_FN(glProgramUniform1fv);
    UN_FN(glProgramUniform4f);
    UN_FN(glProgramUniform1i);
    UN_FN(glGetUniformfv);
    UN_FN(glGetUniformiv);
    UN_FN(glGetUniformuiv);
    UN_FN(glGetnUniformfv);
    UN_FN(glGetnUniformiv);
    UN_FN(glCreateShaderProgramv);
    UN_FN(glGetUniformBlockIndex);
    UN_FN(glUniformBlockBinding);
    UN_FN(glGenTextures);
    UN_FN(glBindTexture);
    UN_FN(glTexImage2D);
    UN_FN(glTexImage3D);
    UN_FN(glGenProgramPipelines);
    UN_FN(glBindProgramPipeline);
    UN_FN(glUseProgramStages);
    UN_FN(glDeleteProgramPipelines);
};
#undef UN_FN

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "uniform vec4 tint;\n"
    "uniform vec3 v3[2];\n"
    "uniform int count;\n"
    "uniform uint mask;\n"
    "uniform bool flag;\n"
    "uniform float scalars[3];\n"
    "void main() {\n"
    "  gl_Position = position * tint + vec4(v3[0] + v3[1], float(count) + float(mask) +\n"
    "                (flag ? 1.0 : 0.0) + scalars[0] + scalars[2]);\n"
    "}\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform sampler2D image;\n"
    "uniform samplerCube cube;\n"
    "uniform Material { vec4 albedo; };\n"
    "out vec4 color;\n"
    "void main() { color = texture(image, vec2(0.5)) * albedo + texture(cube, vec3(1.0)); }\n";

using Pair = std::pair<GLenum, gles_message_id>;
const Pair kNone = {GL_NO_ERROR, gles_message_id{}};

class GlesUniformApi : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
        program = Linked();
        gl.glUseProgram(program);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    GLuint Linked()
    {
        const GLuint p = gl.glCreateProgram();
        for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
            const GLuint shader = gl.glCreateShader(type);
            const char* text = source;
            gl.glShaderSource(shader, 1, &text, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(p, shader);
        }
        gl.glLinkProgram(p);
        GLint status = 0;
        gl.glGetProgramiv(p, GL_LINK_STATUS, &status);
        char log[2048] = {};
        gl.glGetProgramInfoLog(p, sizeof(log), nullptr, log);
        EXPECT_EQ(status, 1) << log;
        return p;
    }
    GLint Loc(const char* name)
    {
        const GLint location = gl.glGetUniformLocation(program, name);
        EXPECT_GE(location, 0) << name;
        return location;
    }
    // The GL error and the message behind it; both cleared.
    Pair Error()
    {
        const gles_message_id message = context->error_message;
        const GLenum error = gl.glGetError();
        return {error, error == GL_NO_ERROR ? gles_message_id{} : message};
    }
    std::vector<GLfloat> Floats(GLint location, size_t n)
    {
        std::vector<GLfloat> out(n, -99.0f);
        gl.glGetUniformfv(program, location, out.data());
        return out;
    }

    Gl gl;
    gles_context* context = nullptr;
    GLuint program = 0;
};

// Each kind of value set through the current program reads back as it was
// stored, converted to the type the get asks for.
TEST_F(GlesUniformApi, ValuesReadBackInTheRequestedType)
{
    gl.glUniform4f(Loc("tint"), 1.5f, -2.0f, 0.25f, 8.0f);
    EXPECT_EQ(Floats(Loc("tint"), 4), (std::vector<GLfloat>{1.5f, -2.0f, 0.25f, 8.0f}));
    gl.glUniform1i(Loc("count"), -7);
    GLint i = 0;
    gl.glGetUniformiv(program, Loc("count"), &i);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(Floats(Loc("count"), 1)[0], -7.0f);
    gl.glUniform1ui(Loc("mask"), 0xFFFFFFF0u);
    GLuint u = 0;
    gl.glGetUniformuiv(program, Loc("mask"), &u);
    EXPECT_EQ(u, 0xFFFFFFF0u);
    // A bool accepts every base type and reads back as 0 or 1.
    for (auto [set, want] : std::vector<std::pair<std::function<void(GLint)>, GLint>>{
             {[&](GLint l) { gl.glUniform1f(l, 2.5f); }, 1},
             {[&](GLint l) { gl.glUniform1i(l, 0); }, 0},
             {[&](GLint l) { gl.glUniform1ui(l, 9u); }, 1},
         }) {
        set(Loc("flag"));
        EXPECT_EQ(Error(), kNone);
        GLint b = -1;
        gl.glGetUniformiv(program, Loc("flag"), &b);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(Error(), kNone);
}

// A count past the array's end stores the elements that exist, from the
// named element on; the element after the array is untouched.
TEST_F(GlesUniformApi, ArrayCountsAreClampedToTheArray)
{
    const GLfloat five[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    gl.glUniform3fv(Loc("v3"), 5, five);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(Floats(Loc("v3[0]"), 3), (std::vector<GLfloat>{1, 2, 3}));
    EXPECT_EQ(Floats(Loc("v3[1]"), 3), (std::vector<GLfloat>{4, 5, 6}));
    const GLfloat two[3] = {20, 21, 22};
    gl.glUniform1fv(Loc("scalars[1]"), 3, two);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(Floats(Loc("scalars[0]"), 1)[0], 0.0f);
    EXPECT_EQ(Floats(Loc("scalars[1]"), 1)[0], 20.0f);
    EXPECT_EQ(Floats(Loc("scalars[2]"), 1)[0], 21.0f);
}

// Every refused call records its error and message and leaves the stored
// value as it was; location -1 is ignored by the set commands.
TEST_F(GlesUniformApi, RefusedCallsRecordTheirMessageAndStoreNothing)
{
    const GLint tint = Loc("tint");
    gl.glUniform4f(tint, 1, 2, 3, 4);
    const GLfloat v[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    GLfloat out[4] = {};
    const GLuint p = program;
    const struct {
        const char* what;
        std::function<void()> call;
        Pair want;
    } kCases[] = {
        {"glUniform4f at -1", [&] { gl.glUniform4f(-1, 9, 9, 9, 9); }, kNone},
        {"glUniform1fv at -1, count -1", [&] { gl.glUniform1fv(-1, -1, v); }, kNone},
        {"glProgramUniform1fv at -1, count -1", [&] { gl.glProgramUniform1fv(p, -1, -1, v); },
         {GL_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE}},
        {"glUniform4f at -2", [&] { gl.glUniform4f(-2, 9, 9, 9, 9); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION}},
        {"glUniform4f at an unused location", [&] { gl.glUniform4f(900, 9, 9, 9, 9); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION}},
        {"glUniform4fv with no values", [&] { gl.glUniform4fv(tint, 1, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL}},
        {"glUniform3fv on a vec4", [&] { gl.glUniform3fv(tint, 1, v); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH}},
        {"glUniform4fv count 2 on a vec4", [&] { gl.glUniform4fv(tint, 2, v); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_NOT_ARRAY}},
        {"glUniformMatrix2fv on a vec4", [&] { gl.glUniformMatrix2fv(tint, 1, GL_FALSE, v); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_NOT_MATRIX}},
        {"glUniform4iv on a vec4", [&] { gl.glUniform4iv(tint, 1, reinterpret_cast<const GLint*>(v)); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INTEGER_UNIFORM_FOR_FLOAT}},
        {"glUniform1f on an int", [&] { gl.glUniform1f(Loc("count"), 1.0f); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_FLOAT_UNIFORM_FOR_INTEGER}},
        {"glUniform1ui on an int", [&] { gl.glUniform1ui(Loc("count"), 1u); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_UNSIGNED_UNIFORM_FOR_SIGNED}},
        {"glUniform1i on a uint", [&] { gl.glUniform1i(Loc("mask"), 1); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SIGNED_UNIFORM_FOR_UNSIGNED}},
        {"glUniform1i on a float", [&] { gl.glUniform1i(Loc("scalars[0]"), 1); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INTEGER_UNIFORM_FOR_FLOAT}},
        {"glUniform1i on a sampler, unit 96", [&] { gl.glUniform1i(Loc("image"), 96); },
         {GL_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE}},
        {"glUniform2i on a sampler", [&] { gl.glUniform2i(Loc("image"), 1, 1); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SAMPLER_UNIFORM_FUNCTION}},
        {"glUniform1f on a sampler", [&] { gl.glUniform1f(Loc("image"), 1.0f); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_SAMPLER_UNIFORM_FUNCTION}},
        {"glGetnUniformfv bufSize 0, no params", [&] { gl.glGetnUniformfv(p, tint, 0, nullptr); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL}},
        {"glGetnUniformfv bufSize 15 on a vec4", [&] { gl.glGetnUniformfv(p, tint, 15, out); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL}},
        {"glGetUniformfv with no params", [&] { gl.glGetUniformfv(p, tint, nullptr); },
         {GL_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL}},
        {"glGetUniformfv at 1024", [&] { gl.glGetUniformfv(p, 1024, out); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION}},
        {"glGetUniformfv at -1", [&] { gl.glGetUniformfv(p, -1, out); },
         {GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_UNIFORM_LOCATION}},
    };
    for (const auto& c : kCases) {
        // Twice: a refused shape is never cached, so it fails every time.
        for (int round = 0; round < 2; ++round) {
            c.call();
            EXPECT_EQ(Error(), c.want) << c.what << " round " << round;
        }
        EXPECT_EQ(Floats(tint, 4), (std::vector<GLfloat>{1, 2, 3, 4})) << c.what;
    }
}

// The same shape at the same location takes the cached store and keeps
// storing; a different shape there is validated again.
TEST_F(GlesUniformApi, RepeatedShapesKeepStoringAndANewShapeIsValidated)
{
    const GLint tint = Loc("tint");
    for (int k = 0; k < 4; ++k) {
        const GLfloat f = static_cast<GLfloat>(k);
        gl.glUniform4f(tint, f, f + 1, f + 2, f + 3);
        EXPECT_EQ(Floats(tint, 4), (std::vector<GLfloat>{f, f + 1, f + 2, f + 3}));
    }
    const GLfloat v[4] = {5, 6, 7, 8};
    gl.glUniform3fv(tint, 1, v);
    EXPECT_EQ(Error(), (Pair{GL_INVALID_OPERATION, GLES_MESSAGE_UNIFORM_SIZE_MISMATCH}));
    gl.glUniform4fv(tint, 1, v);
    gl.glUniform4fv(tint, 1, v);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(Floats(tint, 4), (std::vector<GLfloat>{5, 6, 7, 8}));
}

// A sampler holds its unit: initially its binding, then the unit last
// set; a unit of 96 or more is refused; a get needs room for one value.
TEST_F(GlesUniformApi, SamplersHoldTheirUnit)
{
    const GLint image = Loc("image");
    GLint unit = -1;
    gl.glGetUniformiv(program, image, &unit);
    EXPECT_EQ(unit, 0);
    gl.glUniform1i(image, 5);
    gl.glUniform1i(image, 95);
    EXPECT_EQ(Error(), kNone);
    gl.glUniform1i(image, 96);
    EXPECT_EQ(Error(), (Pair{GL_INVALID_VALUE, GLES_MESSAGE_TEXTURE_UNIT_RANGE}));
    gl.glGetUniformiv(program, image, &unit);
    EXPECT_EQ(unit, 95);
    GLfloat f = -1.0f;
    gl.glGetnUniformfv(program, image, 3, &f);
    EXPECT_EQ(Error(), (Pair{GL_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL}));
    EXPECT_EQ(f, -1.0f);
    gl.glGetnUniformfv(program, image, 4, &f);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(f, 95.0f);
    // A uniform in a block has no location of its own.
    EXPECT_EQ(gl.glGetUniformLocation(program, "albedo"), -1);
}

// glProgramUniform* reaches a program that is not current; without any
// current program glUniform* has nothing to set.
TEST_F(GlesUniformApi, NamedProgramsAndNoCurrentProgram)
{
    const GLuint other = Linked();
    const GLint tint = gl.glGetUniformLocation(other, "tint");
    gl.glProgramUniform4f(other, tint, 4, 3, 2, 1);
    EXPECT_EQ(Error(), kNone);
    GLfloat out[4] = {};
    gl.glGetUniformfv(other, tint, out);
    EXPECT_EQ(std::vector<GLfloat>(out, out + 4), (std::vector<GLfloat>{4, 3, 2, 1}));
    EXPECT_EQ(Floats(Loc("tint"), 4), (std::vector<GLfloat>{0, 0, 0, 0}));
    gl.glUseProgram(0);
    gl.glUniform4f(tint, 1, 1, 1, 1);
    EXPECT_EQ(Error(), (Pair{GL_INVALID_OPERATION, GLES_MESSAGE_NO_CURRENT_PROGRAM}));
    // A relink starts from fresh values.
    gl.glLinkProgram(other);
    gl.glGetUniformfv(other, tint, out);
    EXPECT_EQ(std::vector<GLfloat>(out, out + 4), (std::vector<GLfloat>{0, 0, 0, 0}));
}

// Draw preparation, called as the draw path calls it on this context:
// two samplers of different types on one unit stop every draw until one
// of them moves; a program without a fragment stage draws nothing and
// says nothing.
TEST_F(GlesUniformApi, DrawPreparationChecksSamplerUnitsAndTheFragmentStage)
{
    // Both samplers start on unit 0.
    for (int draw = 0; draw < 2; ++draw) {
        EXPECT_EQ(gles_prepare_draw_program(context, nullptr), 0);
        EXPECT_EQ(Error(), (Pair{GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_STATE})) << draw;
    }
    gl.glUniform1i(Loc("cube"), 3);
    EXPECT_NE(gles_prepare_draw_program(context, nullptr), 0);
    EXPECT_EQ(Error(), kNone);
    // Back onto the 2D sampler's unit, and apart again.
    gl.glUniform1i(Loc("image"), 3);
    EXPECT_EQ(gles_prepare_draw_program(context, nullptr), 0);
    EXPECT_EQ(Error(), (Pair{GL_INVALID_OPERATION, GLES_MESSAGE_INVALID_PROGRAM_STATE}));
    gl.glUniform1i(Loc("image"), 4);
    EXPECT_NE(gles_prepare_draw_program(context, nullptr), 0);
    EXPECT_EQ(Error(), kNone);

    const char* source = kVertex;
    const GLuint vertex_only = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &source);
    ASSERT_NE(vertex_only, 0u);
    gl.glUseProgram(vertex_only);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(gles_prepare_draw_program(context, nullptr), 0);
    EXPECT_EQ(Error(), kNone);
}

// glUniformBlockBinding reaches the linked state and the block table of
// every stage that has one (the stand-in compiler's stages may have
// none), which is what the draw's descriptors are built from.
TEST_F(GlesUniformApi, BlockBindingsReachTheStageTables)
{
    const GLuint block = gl.glGetUniformBlockIndex(program, "Material");
    ASSERT_NE(block, GL_INVALID_INDEX);
    const auto bindings = [&] {
        std::vector<int32_t> seen;
        const cpom_program_instance* instance = context->programs.current.linked->instance;
        for (const cpom_stage_record* stage : instance->stages) {
            if (stage != nullptr && stage->blocks != nullptr) {
                for (uint32_t i = 0; i < stage->blocks->count; ++i) {
                    seen.push_back(stage->blocks->records[i].binding);
                }
            }
        }
        return seen;
    };
    for (int32_t binding : bindings()) {
        EXPECT_EQ(binding, 0);
    }
    gl.glUniformBlockBinding(program, block, 7);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(context->programs.current.linked->block_bindings[block], 7u);
    for (int32_t binding : bindings()) {
        EXPECT_EQ(binding, 7);
    }
}

}  // namespace gles_uniform_api_test

namespace gles_uniform_api_test {

// The fragment executable variant follows the executable's advanced-filter
// byte and third word, and is kept with its key until the key changes.
TEST_F(GlesUniformApi, FragmentVariantFollowsTheAdvancedFilter)
{
    gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(state, nullptr);
    cpom_stage_executable* executable = state->linked->executables[CPOM_STAGE_FRAGMENT];
    ASSERT_NE(executable, nullptr);
    const cpom_stage_executable saved = *executable;
    struct Case {
        uint8_t filter;
        uint32_t third_word;
        uint32_t key;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 0x2000000}, Case{1, 3, 0}, Case{2, 0, 0}, Case{1, 7, 0x2000000}}) {
        executable->advanced_filter = c.filter;
        executable->advanced_filter_words[2] = c.third_word;
        const cpom_variant_entry* found = gles_program_fragment_variant(state);
        EXPECT_EQ(state->fragment_variant_key, c.key) << int(c.filter) << " " << c.third_word;
        EXPECT_EQ(found, cpom_executables_find(executable, c.key)) << int(c.filter) << " " << c.third_word;
        EXPECT_EQ(gles_program_fragment_variant(state), found);
    }
    *executable = saved;
    // The plain variant exists for a linked fragment stage and is the one
    // held in the cache.
    const cpom_variant_entry* plain = gles_program_fragment_variant(state);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(state->fragment_variant, plain);
    EXPECT_EQ(gles_program_fragment_variant(nullptr), nullptr);
}

// The texture-size built-in of a sampler carries the extents of the base
// level bound at its unit, less one.
TEST_F(GlesUniformApi, TextureSizeRecordsFollowTheBoundBaseLevel)
{
    const struct {
        GLenum target;
        uint32_t kind;
        GLsizei width, height;
        uint32_t want[4];
    } kCases[] = {
        {GL_TEXTURE_2D, GLES_TEXTURE_KIND_2D, 16, 8, {15, 7, 0, 0}},
        {GL_TEXTURE_2D, GLES_TEXTURE_KIND_2D, 1, 1, {0, 0, 0, 0}},
        {GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_KIND_CUBE_MAP, 4, 4, {3, 3, 0, 0}},
    };
    for (const auto& c : kCases) {
        GLuint name = 0;
        gl.glGenTextures(1, &name);
        gl.glBindTexture(c.target, name);
        uint32_t size[4] = {9, 9, 9, 9};
        gles_texture_size_record(context->textures.bindings[c.kind][0], size);
        // Bound but without an image yet: all zero.
        EXPECT_EQ(std::vector<uint32_t>(size, size + 4), std::vector<uint32_t>(4, 0)) << c.target;
        const GLenum face = c.target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : c.target;
        gl.glTexImage2D(face, 0, GL_RGBA8, c.width, c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.target;
        gles_texture_size_record(context->textures.bindings[c.kind][0], size);
        EXPECT_EQ(std::vector<uint32_t>(size, size + 4), std::vector<uint32_t>(c.want, c.want + 4))
            << c.target << " " << c.width << "x" << c.height;
    }
}

}  // namespace gles_uniform_api_test

namespace gles_uniform_api_test {

const char kSharedVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "uniform vec4 both;\n"
    "uniform vec4 vertexOnly;\n"
    "void main() { gl_Position = position * both + vertexOnly; }\n";
const char kSharedFragment[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "uniform vec4 both;\n"
    "uniform vec4 fragmentOnly;\n"
    "out vec4 color;\n"
    "void main() { color = both * fragmentOnly; }\n";

class GlesUniformStorage : public GlesUniformApi {
protected:
    void SetUp() override
    {
        GlesUniformApi::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const GLuint p = gl.glCreateProgram();
        for (auto [type, text] :
             {std::pair{GL_VERTEX_SHADER, VertexSource()}, std::pair{GL_FRAGMENT_SHADER, FragmentSource()}}) {
            const GLuint shader = gl.glCreateShader(type);
            gl.glShaderSource(shader, 1, &text, nullptr);
            gl.glCompileShader(shader);
            gl.glAttachShader(p, shader);
        }
        gl.glLinkProgram(p);
        GLint status = 0;
        gl.glGetProgramiv(p, GL_LINK_STATUS, &status);
        char log[2048] = {};
        gl.glGetProgramInfoLog(p, sizeof(log), nullptr, log);
        ASSERT_EQ(status, 1) << log;
        program = p;
        gl.glUseProgram(program);
        ASSERT_EQ(Error(), kNone);
        state = context->programs.current.linked;
        ASSERT_NE(state, nullptr);
    }
    // The 16 bytes a stage's storage holds for the value at the location,
    // read where the record's element for the stage says it lies; empty when
    // the stage has none or does not read it.
    std::vector<uint8_t> StageBytes(GLint location, uint32_t stage)
    {
        const cpom_uniform* record = gles_location_table_uniform(&state->uniforms->locations, location);
        if (record == nullptr || (record->stage_mask & (1u << stage)) == 0) {
            return {};
        }
        const auto* element = static_cast<const cpom_uniform_element*>(record->entries[stage]);
        const cpom_uniform_storage* storage = state->instance->stages[stage]->storage;
        // The stage reads the value when a relocation copies it or the
        // compiler keeps it in the stage's storage.
        const bool read = element->used != 0 || element->node->flag4 != 0;
        if (!read || element->block >= storage->block_count) {
            return {};
        }
        // The element sits where the compiler placed the symbol in this stage.
        EXPECT_EQ(element->offset, static_cast<uint32_t>(element->node->offset_word) & 0x0FFFFFFFu);
        const uint64_t at = uint64_t(storage->blocks[element->block].offset) + element->offset;
        EXPECT_LE(at + 16, storage->total_size);
        const uint8_t* bytes = storage->memory + at;
        return std::vector<uint8_t>(bytes, bytes + 16);
    }
    uint32_t Counter(uint32_t stage) { return state->instance->stages[stage]->storage->change_counter; }
    virtual const char* VertexSource() const { return kSharedVertex; }
    virtual const char* FragmentSource() const { return kSharedFragment; }

    gles_linked_state* state = nullptr;
};

std::vector<uint8_t> Bytes(std::initializer_list<float> values)
{
    std::vector<uint8_t> out(values.size() * 4);
    memcpy(out.data(), std::data(values), out.size());
    return out;
}

// A value both stages read lands in both stages' storage; a value one stage
// reads lands in that stage alone, through its direct view on the cached
// path as on the first call.
TEST_F(GlesUniformStorage, Uniform4fReachesTheStorageOfEveryStageThatReadsIt)
{
    const GLint shared = Loc("both");
    const uint32_t vertex_before = Counter(CPOM_STAGE_VERTEX);
    const uint32_t fragment_before = Counter(CPOM_STAGE_FRAGMENT);
    gl.glUniform4f(shared, 1.5f, -2.0f, 0.25f, 8.0f);
    EXPECT_EQ(Error(), kNone);
    const std::vector<uint8_t> want = Bytes({1.5f, -2.0f, 0.25f, 8.0f});
    EXPECT_EQ(StageBytes(shared, CPOM_STAGE_VERTEX), want);
    EXPECT_EQ(StageBytes(shared, CPOM_STAGE_FRAGMENT), want);
    EXPECT_NE(Counter(CPOM_STAGE_VERTEX), vertex_before);
    EXPECT_NE(Counter(CPOM_STAGE_FRAGMENT), fragment_before);
    EXPECT_EQ(Floats(shared, 4), (std::vector<GLfloat>{1.5f, -2.0f, 0.25f, 8.0f}));

    const GLint fragment_only = Loc("fragmentOnly");
    EXPECT_EQ(gles_location_table_kind(&state->uniforms->locations, fragment_only), GLES_LOCATION_IN_PLACE);
    EXPECT_EQ(StageBytes(fragment_only, CPOM_STAGE_VERTEX), std::vector<uint8_t>{});
    for (float x : {3.0f, -5.5f}) {
        gl.glUniform4f(fragment_only, x, 0.5f, 1.0f, 2.0f);
        EXPECT_EQ(Error(), kNone);
        EXPECT_EQ(StageBytes(fragment_only, CPOM_STAGE_FRAGMENT), Bytes({x, 0.5f, 1.0f, 2.0f})) << x;
        EXPECT_EQ(Floats(fragment_only, 4), (std::vector<GLfloat>{x, 0.5f, 1.0f, 2.0f})) << x;
    }
    // The shared value is untouched by the other stores.
    EXPECT_EQ(StageBytes(shared, CPOM_STAGE_VERTEX), want);
    EXPECT_EQ(StageBytes(shared, CPOM_STAGE_FRAGMENT), want);
}

}  // namespace gles_uniform_api_test

namespace gles_uniform_api_test {

const char kComputeShader[] =
    "#version 310 es\n"
    "layout(local_size_x = 8, local_size_y = 4) in;\n"
    "void main() {}\n";

class GlesProgramPrepare : public GlesUniformApi {
protected:
    void SetUp() override
    {
        GlesUniformApi::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The two samplers apart, so that draws may proceed.
        gl.glUniform1i(Loc("cube"), 3);
        ASSERT_EQ(Error(), kNone);
        path = gles_draw_path_get(context);
        ASSERT_NE(path, nullptr);
        gles_draw_call_reset(&path->call);
    }
    const cstate_refcounted* Bound() const { return path->state.pipeline; }
    static const cstate_refcounted* Header(const cpom_pipeline* pipeline)
    {
        return reinterpret_cast<const cstate_refcounted*>(&pipeline->header);
    }
    std::vector<void*> KeptAlive() const
    {
        return std::vector<void*>(path->call.waits, path->call.waits + path->call.wait_count);
    }

    gles_draw_path* path = nullptr;
};

// Every link of a drawable or dispatchable set makes the linked state's
// pipeline over its own instance; a separable program of one stage that
// cannot draw alone gets none.
TEST_F(GlesProgramPrepare, LinksMakeThePipelineOfDrawableSets)
{
    const gles_linked_state* state = context->programs.current.linked;
    ASSERT_NE(state->pipeline, nullptr);
    EXPECT_EQ(state->pipeline->stage_instances[CPOM_STAGE_VERTEX], state->instance);
    EXPECT_EQ(state->pipeline->stage_instances[CPOM_STAGE_FRAGMENT], state->instance);
    EXPECT_EQ(state->pipeline->stage_instances[CPOM_STAGE_COMPUTE], nullptr);

    const char* compute_text = kComputeShader;
    const GLuint compute = gl.glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &compute_text);
    const char* fragment_text = kFragment;
    const GLuint fragment_only = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &fragment_text);
    const char* vertex_text = kVertex;
    const GLuint vertex_only = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertex_text);
    ASSERT_EQ(Error(), kNone);
    const struct {
        GLuint program;
        uint32_t stage;  // the stage the pipeline serves, or none
    } kCases[] = {
        {compute, CPOM_STAGE_COMPUTE},
        {vertex_only, CPOM_STAGE_VERTEX},  // a vertex stage alone can draw
        {fragment_only, CPOM_STAGE_COUNT},
    };
    for (const auto& c : kCases) {
        gl.glUseProgram(c.program);
        ASSERT_EQ(Error(), kNone);
        const gles_linked_state* linked = context->programs.current.linked;
        if (c.stage == CPOM_STAGE_COUNT) {
            EXPECT_EQ(linked->pipeline, nullptr) << c.program;
            continue;
        }
        ASSERT_NE(linked->pipeline, nullptr) << c.program;
        EXPECT_EQ(linked->pipeline->stage_instances[c.stage], linked->instance) << c.program;
    }
}

// A draw binds the current program's pipeline into the draw state and
// keeps it alive for the frame; a draw whose keep-alive list is full fails
// with GL_OUT_OF_MEMORY and writes nothing past the list.
TEST_F(GlesProgramPrepare, DrawsBindThePipelineAndKeepItAlive)
{
    const gles_linked_state* state = context->programs.current.linked;
    EXPECT_NE(gles_prepare_draw_program(context, &path->call), 0);
    EXPECT_EQ(Error(), kNone);
    EXPECT_EQ(Bound(), Header(state->pipeline));
    EXPECT_EQ(KeptAlive(), std::vector<void*>{state->pipeline});
    // The draw state holds a reference of its own.
    EXPECT_EQ(__atomic_load_n(&state->pipeline->header.reference_count, __ATOMIC_ACQUIRE), 2);

    gles_draw_call_reset(&path->call);
    void* const marker = path;
    for (uint32_t i = 0; i < GLES_DRAW_MAX_WAITS; ++i) {
        EXPECT_EQ(gles_draw_keep_alive(context, &path->call, marker), 1) << i;
    }
    EXPECT_EQ(gles_prepare_draw_program(context, &path->call), 0);
    EXPECT_EQ(Error(), (Pair{GL_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY}));
    EXPECT_EQ(path->call.wait_count, GLES_DRAW_MAX_WAITS);
    EXPECT_EQ(KeptAlive(), std::vector<void*>(GLES_DRAW_MAX_WAITS, marker));
}

// A pipeline object's stages are linked into one pipeline at its first
// draw, which later draws reuse; a stage change drops it and the next draw
// links the new stages.
TEST_F(GlesProgramPrepare, PipelineObjectsLinkTheirStagesOnceAndAgainAfterAChange)
{
    const char* vertex_text = kVertex;
    const char* fragment_text = kFragment;
    const GLuint vertex = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertex_text);
    const GLuint fragment = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &fragment_text);
    const GLuint other_fragment = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &fragment_text);
    gl.glProgramUniform1i(fragment, gl.glGetUniformLocation(fragment, "cube"), 3);
    gl.glProgramUniform1i(other_fragment, gl.glGetUniformLocation(other_fragment, "cube"), 3);
    GLuint name = 0;
    gl.glGenProgramPipelines(1, &name);
    gl.glUseProgramStages(name, GL_VERTEX_SHADER_BIT, vertex);
    gl.glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, fragment);
    gl.glUseProgram(0);
    gl.glBindProgramPipeline(name);
    ASSERT_EQ(Error(), kNone);
    gles_program_pipeline* object = context->programs.bound_pipeline;
    ASSERT_NE(object, nullptr);

    EXPECT_NE(gles_prepare_draw_program(context, &path->call), 0);
    EXPECT_EQ(Error(), kNone);
    cpom_pipeline* first = object->graphics_pipeline;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stage_instances[CPOM_STAGE_VERTEX], object->slots[CPOM_STAGE_VERTEX].linked->instance);
    EXPECT_EQ(first->stage_instances[CPOM_STAGE_FRAGMENT], object->slots[CPOM_STAGE_FRAGMENT].linked->instance);
    EXPECT_EQ(Bound(), Header(first));
    EXPECT_EQ(KeptAlive(), std::vector<void*>{first});

    gles_draw_call_reset(&path->call);
    EXPECT_NE(gles_prepare_draw_program(context, &path->call), 0);
    EXPECT_EQ(object->graphics_pipeline, first);

    gl.glUseProgramStages(name, GL_FRAGMENT_SHADER_BIT, other_fragment);
    ASSERT_EQ(Error(), kNone);
    EXPECT_EQ(object->graphics_pipeline, nullptr);
    gles_draw_call_reset(&path->call);
    EXPECT_NE(gles_prepare_draw_program(context, &path->call), 0);
    ASSERT_NE(object->graphics_pipeline, nullptr);
    EXPECT_EQ(object->graphics_pipeline->stage_instances[CPOM_STAGE_FRAGMENT],
              object->slots[CPOM_STAGE_FRAGMENT].linked->instance);
    EXPECT_EQ(Bound(), Header(object->graphics_pipeline));
    gl.glBindProgramPipeline(0);
    gl.glDeleteProgramPipelines(1, &name);
    EXPECT_EQ(Error(), kNone);
}

// Texture checks read the usage records of every distinct linked state of
// the draw; records that would not fit the caller's list fail the draw
// with GL_OUT_OF_MEMORY and leave everything past the list untouched.
TEST_F(GlesProgramPrepare, TextureUsageIsGatheredWithinTheList)
{
    gles_linked_state* state = context->programs.current.linked;
    gles_program_view view{};
    gles_current_program_view(context, &view);
    std::vector<gles_texture_usage> out(GLES_TEXTURE_USAGE_ROOM + 4);
    for (gles_texture_usage& record : out) {
        record.word = 0x5A5A;
    }
    uint32_t count = 99;
    EXPECT_EQ(gles_program_gather_texture_usage(context, out.data(), &count, &view), 1);
    ASSERT_EQ(count, 2u);  // image and cube
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(out[i].unit, state->uniforms->usage[i].unit) << i;
        EXPECT_EQ(out[i].kind, state->uniforms->usage[i].kind) << i;
    }
    EXPECT_EQ(out[2].word, 0x5A5A);

    // Two more linked states of 50 samplers each: 102 records in all.
    std::vector<gles_texture_usage> many(50);
    gles_uniform_state uniforms[2]{};
    gles_linked_state extra[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        uniforms[i].usage = many.data();
        uniforms[i].sampler_count = 50;
        extra[i].uniforms = &uniforms[i];
    }
    view.tess_control = &extra[0];
    view.geometry = &extra[1];
    EXPECT_EQ(gles_program_gather_texture_usage(context, out.data(), &count, &view), 0);
    EXPECT_EQ(Error(), (Pair{GL_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY}));
    EXPECT_EQ(count, 0u);
    for (uint32_t i = GLES_TEXTURE_USAGE_ROOM; i < out.size(); ++i) {
        EXPECT_EQ(out[i].word, 0x5A5A) << i;
    }
}

// Every element of a sampler array is a texture the draw reads: the
// checks take one usage record per element, not one per array.
TEST_F(GlesProgramPrepare, TextureUsageCountsEverySamplerArrayElement)
{
    const char fragment_source[] =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform sampler2D t[4];\n"
        "uniform sampler2D lone;\n"
        "out vec4 color;\n"
        "void main() {\n"
        "  color = texture(t[0], vec2(0.5)) + texture(t[1], vec2(0.5)) + texture(t[2], vec2(0.5)) +\n"
        "          texture(t[3], vec2(0.5)) + texture(lone, vec2(0.5));\n"
        "}\n";
    const GLuint p = gl.glCreateProgram();
    for (auto [type, source] :
         {std::pair{GL_VERTEX_SHADER, static_cast<const char*>(kVertex)}, std::pair{GL_FRAGMENT_SHADER, fragment_source}}) {
        const GLuint shader = gl.glCreateShader(type);
        const char* text = source;
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(p, shader);
    }
    gl.glLinkProgram(p);
    GLint status = 0;
    gl.glGetProgramiv(p, GL_LINK_STATUS, &status);
    ASSERT_EQ(status, 1);
    gl.glUseProgram(p);
    const GLint units[4] = {4, 5, 6, 7};
    gl.glUniform1iv(gl.glGetUniformLocation(p, "t"), 4, units);
    gl.glUniform1i(gl.glGetUniformLocation(p, "lone"), 1);
    ASSERT_EQ(Error(), kNone);

    gles_program_view view{};
    gles_current_program_view(context, &view);
    std::vector<gles_texture_usage> out(GLES_TEXTURE_USAGE_ROOM);
    uint32_t count = 0;
    ASSERT_EQ(gles_program_gather_texture_usage(context, out.data(), &count, &view), 1);
    std::vector<uint32_t> seen;
    for (uint32_t i = 0; i < count; ++i) {
        seen.push_back(out[i].unit);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 4, 5, 6, 7}));
}

// An image unit's size built-in carries the extents of the level the unit
// names, less one; the third extent only for a unit bound layered.
TEST_F(GlesUniformApi, ImageSizeRecordsFollowTheUnitsLevelAndLayering)
{
    GLuint names[3] = {};
    gl.glGenTextures(3, names);
    gl.glBindTexture(GL_TEXTURE_2D_ARRAY, names[0]);
    gl.glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, 8, 4, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.glTexImage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 4, 2, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.glBindTexture(GL_TEXTURE_3D, names[1]);
    gl.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 5, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.glBindTexture(GL_TEXTURE_CUBE_MAP, names[2]);
    gl.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gles_texture* array = context->textures.bindings[GLES_TEXTURE_KIND_2D_ARRAY][0];
    gles_texture* volume = context->textures.bindings[GLES_TEXTURE_KIND_3D][0];
    gles_texture* cube = context->textures.bindings[GLES_TEXTURE_KIND_CUBE_MAP][0];
    const struct {
        gles_texture* texture;
        int32_t level;
        uint8_t layered;
        uint32_t want[4];
    } kCases[] = {
        {array, 0, 1, {7, 3, 2, 0}}, {array, 0, 0, {7, 3, 0, 0}},  {array, 1, 1, {3, 1, 2, 0}},
        {array, 5, 1, {0, 0, 0, 0}}, {volume, 0, 1, {3, 3, 4, 0}}, {volume, 0, 0, {3, 3, 0, 0}},
        {cube, 0, 1, {7, 7, 5, 0}},  {nullptr, 0, 1, {0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        uint32_t size[4] = {9, 9, 9, 9};
        gles_image_size_record(c.texture, c.level, c.layered, size);
        EXPECT_EQ(std::vector<uint32_t>(size, size + 4), std::vector<uint32_t>(c.want, c.want + 4))
            << (c.texture == array ? "array" : c.texture == volume ? "3D" : c.texture == cube ? "cube" : "none")
            << " level " << c.level << " layered " << int(c.layered);
    }
}

}  // namespace gles_uniform_api_test

namespace gles_uniform_api_test {

const char kArraysVertex[] =
    "#version 310 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
const char kArraysFragment[] =
    "#version 310 es\n"
    "precision highp float;\n"
    "uniform vec4 g[2][3];\n"
    "out vec4 color;\n"
    "void main() { color = g[0][0] + g[0][1] + g[0][2] + g[1][0] + g[1][1] + g[1][2]; }\n";

class GlesUniformArraysOfArrays : public GlesUniformStorage {
protected:
    const char* VertexSource() const override { return kArraysVertex; }
    const char* FragmentSource() const override { return kArraysFragment; }
    // The fragment stage's storage of g, element by element in row order.
    std::vector<std::vector<uint8_t>> Elements()
    {
        const cpom_uniform* record = gles_location_table_uniform(&state->uniforms->locations, Loc("g"));
        EXPECT_NE(record, nullptr);
        if (record == nullptr || (record->stage_mask & (1u << CPOM_STAGE_FRAGMENT)) == 0) {
            return {};
        }
        const auto* element = static_cast<const cpom_uniform_element*>(record->entries[CPOM_STAGE_FRAGMENT]);
        const cpom_uniform_storage* storage = state->instance->stages[CPOM_STAGE_FRAGMENT]->storage;
        const uint64_t at = uint64_t(storage->blocks[element->block].offset) + element->offset;
        EXPECT_LE(at + 6 * 16, storage->total_size);
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t k = 0; k < 6 && at + 16 * (k + 1) <= storage->total_size; ++k) {
            const uint8_t* bytes = storage->memory + at + 16 * k;
            out.emplace_back(bytes, bytes + 16);
        }
        return out;
    }
};

// Every element of an array of arrays has its own location, one inner
// array after the other, and a store lands in that element's 16 bytes of
// the stage's storage; a count past the end of an inner array stops at
// its end, and names past a level's end have no location.
TEST_F(GlesUniformArraysOfArrays, StoresLandInTheElementTheirLocationNames)
{
    const GLint base = Loc("g");
    for (int outer = 0; outer < 2; ++outer) {
        for (int inner = 0; inner < 3; ++inner) {
            const std::string name = "g[" + std::to_string(outer) + "][" + std::to_string(inner) + "]";
            EXPECT_EQ(gl.glGetUniformLocation(program, name.c_str()), base + outer * 3 + inner) << name;
        }
    }
    EXPECT_EQ(gl.glGetUniformLocation(program, "g[1]"), base + 3);
    for (const char* none : {"g[2][0]", "g[0][3]", "g[1][01]", "g[0][0][0]"}) {
        EXPECT_EQ(gl.glGetUniformLocation(program, none), -1) << none;
    }
    const GLfloat values[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // g[1][1] and g[1][2]; the third vector has no element in that array.
    gl.glUniform4fv(Loc("g[1][1]"), 3, values);
    EXPECT_EQ(Error(), kNone);
    gl.glUniform4f(Loc("g[0][2]"), -1.0f, -2.0f, -3.0f, -4.0f);
    EXPECT_EQ(Error(), kNone);
    const std::vector<uint8_t> zero(16, 0);
    const std::vector<std::vector<uint8_t>> want = {
        zero, zero, Bytes({-1.0f, -2.0f, -3.0f, -4.0f}), zero, Bytes({1, 2, 3, 4}), Bytes({5, 6, 7, 8}),
    };
    EXPECT_EQ(Elements(), want);
    EXPECT_EQ(Floats(Loc("g[1][2]"), 4), (std::vector<GLfloat>{5, 6, 7, 8}));
    EXPECT_EQ(Floats(Loc("g[1][0]"), 4), (std::vector<GLfloat>{0, 0, 0, 0}));
}

}  // namespace gles_uniform_api_test
