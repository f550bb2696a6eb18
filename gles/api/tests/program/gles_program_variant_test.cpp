// Framebuffer-dependent variants of the current program, selected as the
// draw state selects them for a frame key, on a real ES 3.2 context of
// the emulated device: a steady key builds once, keys seen before are
// reused, the list stays bounded, and the variant carries the program's
// uniform values while the application's shaders keep their own options.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include <utility>
#include <vector>

#include "gles/api/tests/gles_api_fixture.h"
#include "gles/cpom/cpom_module.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_program_variant.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/egl/egl_context.h"

namespace gles_program_variant_test {

using GlesApiTests::Symbol;

#define PV_FN(name) decltype(&::name) name = Symbol<decltype(&::name)>(#name)

struct Gl {
    PV_FN(glCreateShader);
    PV_FN(glShaderSource);
    PV_FN(glCompileShader);
    PV_FN(glCreateProgram);
    PV_FN(glAttachShader);
    PV_FN(glDetachShader);
    PV_FN(glDeleteShader);
    PV_FN(glLinkProgram);
    PV_FN(glUseProgram);
    PV_FN(glGetProgramiv);
    PV_FN(glGetUniformLocation);
    PV_FN(glGetError);
    PV_FN(glUniform4f);
    PV_FN(glCreateShaderProgramv);
    PV_FN(glGenFramebuffers);
    PV_FN(glBindFramebuffer);
    PV_FN(glDeleteFramebuffers);
    PV_FN(glGenRenderbuffers);
    PV_FN(glBindRenderbuffer);
    PV_FN(glDeleteRenderbuffers);
    PV_FN(glRenderbufferStorage);
    PV_FN(glFramebufferRenderbuffer);
    PV_FN(glCheckFramebufferStatus);
    PV_FN(glDrawArrays);
    PV_FN(glFinish);
    PV_FN(glGenProgramPipelines);
    PV_FN(glUseProgramStages);
    PV_FN(glBindProgramPipeline);
    PV_FN(glDeleteProgramPipelines);
    PV_FN(glDeleteProgram);
};
#undef PV_FN

const char kVertex[] =
    "#version 300 es\n"
    "in vec4 position;\n"
    "void main() { gl_Position = position; }\n";
const char kFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint; }\n";
const char kFragmentOther[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform vec4 tint;\n"
    "out vec4 color;\n"
    "void main() { color = tint * 0.5; }\n";
const char kCompute[] =
    "#version 310 es\n"
    "layout(local_size_x = 1) in;\n"
    "void main() {}\n";

class GlesProgramVariant : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        if (!SetUpCurrentEs32()) {
            return;
        }
        context = static_cast<egl_context*>(contexts.back())->gles_context;
        program = gl.glCreateProgram();
        vertex = Shader(GL_VERTEX_SHADER, kVertex);
        fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
        gl.glAttachShader(program, vertex);
        gl.glAttachShader(program, fragment);
        Link();
        gl.glUseProgram(program);
        ASSERT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    GLuint Shader(GLenum type, const char* text)
    {
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        return shader;
    }
    void Link()
    {
        gl.glLinkProgram(program);
        GLint status = 0;
        gl.glGetProgramiv(program, GL_LINK_STATUS, &status);
        ASSERT_EQ(status, 1);
    }
    gles_linked_state* Select(uint32_t key)
    {
        EXPECT_EQ(gles_program_variant_select(context, key), 1) << key;
        return context->programs.variant;
    }
    uint32_t Count() const
    {
        return gles_program_variant_count(&context->programs.current);
    }
    std::vector<float> Tint(gles_linked_state* state)
    {
        std::vector<float> out(4, -1.0f);
        const GLint location = gl.glGetUniformLocation(program, "tint");
        EXPECT_EQ(gles_uniform_get(context, state, location, nullptr, 0, out.data()), 1);
        return out;
    }

    Gl gl;
    gles_context* context = nullptr;
    GLuint program = 0;
    GLuint vertex = 0;
    GLuint fragment = 0;
};

// A steady key builds one variant and then reuses it; the variant is the
// program rebuilt with the key for its fragment shader, and the
// application's own shader is left as it was.
TEST_F(GlesProgramVariant, ASteadyKeyBuildsOnceAndReuses)
{
    gles_linked_state* first = Select(0x2A);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, context->programs.current.linked);
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(Select(0x2A), first) << frame;
    }
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(cpom_shader_get_option70(first->program->shaders[CPOM_STAGE_FRAGMENT]), 0x2Au);
    const cpom_shader* own = context->programs.current.linked->program->shaders[CPOM_STAGE_FRAGMENT];
    EXPECT_EQ(cpom_shader_get_option70(own), 0u);
    EXPECT_NE(own, first->program->shaders[CPOM_STAGE_FRAGMENT]);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Every selection carries the program's current uniform values into the
// variant, built or reused.
TEST_F(GlesProgramVariant, TheVariantCarriesTheProgramsUniformValues)
{
    const GLint location = gl.glGetUniformLocation(program, "tint");
    ASSERT_GE(location, 0);
    for (float x : {1.0f, -3.5f}) {
        gl.glUniform4f(location, x, x + 1, x + 2, x + 3);
        gles_linked_state* variant = Select(7);
        ASSERT_NE(variant, nullptr);
        EXPECT_EQ(Tint(variant), (std::vector<float>{x, x + 1, x + 2, x + 3}));
    }
    EXPECT_EQ(Count(), 1u);
}

// Frames alternating between keys reuse the variant each key built, and
// a run of new keys keeps the list within its bound, dropping the least
// recently used variant nothing else holds.
TEST_F(GlesProgramVariant, KnownKeysAreReusedAndTheListStaysBounded)
{
    gles_linked_state* a = Select(1);
    gles_linked_state* b = Select(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, a);
    for (int frame = 0; frame < 4; ++frame) {
        EXPECT_EQ(Select(1), a);
        EXPECT_EQ(Select(2), b);
    }
    EXPECT_EQ(Count(), 2u);

    // A variant the frame still holds survives the trimming.
    gles_linked_state_retain(a);
    // Each new key builds its own variant.  Dropped variants free their
    // memory, so addresses repeat; the variant before is still listed,
    // though, and never shares the new one's address.
    gles_linked_state* previous = a;
    for (uint32_t key = 100; key < 100 + 2 * GLES_PROGRAM_VARIANT_LIMIT; ++key) {
        gles_linked_state* variant = Select(key);
        ASSERT_NE(variant, nullptr) << key;
        EXPECT_NE(variant, previous) << key;
        previous = variant;
        EXPECT_LE(Count(), GLES_PROGRAM_VARIANT_LIMIT) << key;
    }
    EXPECT_EQ(Select(1), a);
    gles_linked_state_release(a);
    // The most recent keys are still there.
    const uint32_t last = 100 + 2 * GLES_PROGRAM_VARIANT_LIMIT - 1;
    gles_linked_state* recent = Select(last);
    EXPECT_EQ(Count(), GLES_PROGRAM_VARIANT_LIMIT);
    EXPECT_EQ(Select(last), recent);
    EXPECT_EQ(Count(), GLES_PROGRAM_VARIANT_LIMIT);
}

// After a relink with other sources a known key builds a new variant.
TEST_F(GlesProgramVariant, ARelinkWithOtherSourcesBuildsAgain)
{
    gles_linked_state* before = Select(5);
    ASSERT_NE(before, nullptr);
    gl.glDetachShader(program, fragment);
    gl.glAttachShader(program, Shader(GL_FRAGMENT_SHADER, kFragmentOther));
    Link();
    gles_linked_state* after = Select(5);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(Select(5), after);
    EXPECT_EQ(Count(), 2u);
}

// No current program lets the draw go on without a variant; a program
// without a fragment shader never gets one; releasing the binding frees
// its variants (the leak check of the run covers it).
TEST_F(GlesProgramVariant, ProgramsWithoutAFragmentStageAndNoProgram)
{
    ASSERT_NE(Select(9), nullptr);
    gl.glUseProgram(0);
    EXPECT_EQ(context->programs.variant, nullptr);
    EXPECT_EQ(gles_program_variant_select(context, 9), 1);
    EXPECT_EQ(context->programs.variant, nullptr);
    EXPECT_EQ(Count(), 0u);

    const char* source = kCompute;
    const GLuint compute = gl.glCreateShaderProgramv(GL_COMPUTE_SHADER, 1, &source);
    ASSERT_NE(compute, 0u);
    gl.glUseProgram(compute);
    EXPECT_EQ(gles_program_variant_select(context, 9), 0);
    EXPECT_EQ(context->programs.variant, nullptr);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A selection that runs out of memory while it copies and compiles the
// program's two shaders (its first eight allocations: each shader's
// object, source and compilation) fails with GL_OUT_OF_MEMORY and message
// 1, builds nothing and leaves the program's own shaders as they were; the
// next selection builds the variant.
TEST_F(GlesProgramVariant, RunningOutOfMemoryWhileCopyingTheSourcesBuildsNothing)
{
    const cpom_shader* own = context->programs.current.linked->program->shaders[CPOM_STAGE_FRAGMENT];
    for (uint32_t skip = 0; skip < 8; ++skip) {
        cpom_test_fail_allocations(skip, 1);
        const int selected = gles_program_variant_select(context, 0x44);
        cpom_test_fail_allocations(0, 0);
        EXPECT_EQ(selected, 0) << skip;
        EXPECT_EQ(context->error_message, GLES_MESSAGE_CPU_MEMORY) << skip;
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY)) << skip;
        EXPECT_EQ(context->programs.variant, nullptr) << skip;
        EXPECT_EQ(Count(), 0u) << skip;
        EXPECT_EQ(cpom_shader_get_option70(own), 0u) << skip;
        EXPECT_EQ(context->programs.current.linked->program->shaders[CPOM_STAGE_FRAGMENT], own) << skip;
    }
    ASSERT_NE(Select(0x44), nullptr);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The draw runs the selected variant in place of the program: the view's
// stages and the bound pipeline are the variant's own, and a variant built
// for the frame is kept alive with it, once.
TEST_F(GlesProgramVariant, DrawsRunTheSelectedVariant)
{
    gles_draw_path* path = gles_draw_path_get(context);
    ASSERT_NE(path, nullptr);
    gles_draw_call_reset(&path->call);
    gles_linked_state* variant = Select(0x31);
    ASSERT_NE(variant, nullptr);
    ASSERT_NE(variant->pipeline, nullptr);
    EXPECT_EQ(variant->pipeline->stage_instances[CPOM_STAGE_FRAGMENT], variant->instance);
    EXPECT_EQ(path->call.wait_count, 1u);
    EXPECT_EQ(path->call.waits[0], variant);
    EXPECT_EQ(Select(0x31), variant);
    EXPECT_EQ(path->call.wait_count, 1u);

    gles_program_view view{};
    gles_current_program_view(context, &view);
    EXPECT_EQ(view.vertex, variant);
    EXPECT_NE(gles_prepare_draw_program(context, &path->call), 0);
    EXPECT_EQ(path->state.pipeline, reinterpret_cast<cstate_refcounted*>(&variant->pipeline->header));
    EXPECT_EQ(path->call.waits[path->call.wait_count - 1], variant->pipeline);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The variant carries the fragment output masks of its own link: the
// target mask has a nibble per target the code writes.
TEST_F(GlesProgramVariant, TheVariantCarriesItsFragmentOutputMasks)
{
    const char* twoTargets =
        "#version 300 es\n"
        "precision mediump float;\n"
        "uniform vec4 tint;\n"
        "layout(location = 0) out vec4 first;\n"
        "layout(location = 2) out vec4 third;\n"
        "void main() { first = tint; third = tint * 2.0; }\n";
    struct Case {
        const char* fragment;
        uint64_t targets;
    };
    const Case cases[] = {{kFragment, 0xF}, {twoTargets, 0xF0F}};
    for (const Case& c : cases) {
        gl.glDetachShader(program, fragment);
        fragment = Shader(GL_FRAGMENT_SHADER, c.fragment);
        gl.glAttachShader(program, fragment);
        Link();
        gles_linked_state* variant = Select(0x2A);
        ASSERT_NE(variant, nullptr);
        ASSERT_NE(variant->linked, nullptr);
        EXPECT_EQ(variant->fragment_keep_mask, c.targets) << c.fragment;
        EXPECT_EQ(variant->fragment_keep_mask, variant->linked->fragment_targets);
        EXPECT_EQ(variant->fragment_set_mask, variant->linked->fragment_channels);
    }
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}


// A fragment stage that reads its target's colour draws into an sRGB target
// through a variant of its program built for it (the mask of the frame's
// sRGB targets is the variant's key): built at the first such draw, reused
// while the target stays, left for the program's own stage once the draw
// target is not sRGB.  A stage that does not read its targets never gets one.
TEST_F(GlesProgramVariant, AStageReadingItsTargetDrawsIntoAnSrgbTargetThroughAVariant)
{
    const char* fetch =
        "#version 300 es\n"
        "#extension GL_EXT_shader_framebuffer_fetch : require\n"
        "precision mediump float;\n"
        "uniform vec4 tint;\n"
        "layout(location = 0) inout vec4 color;\n"
        "void main() { color = color * tint; }\n";
    GLuint framebuffers[2] = {};
    GLuint renderbuffers[2] = {};
    gl.glGenFramebuffers(2, framebuffers);
    gl.glGenRenderbuffers(2, renderbuffers);
    const GLenum formats[2] = {GL_SRGB8_ALPHA8, GL_RGBA8};
    for (int i = 0; i < 2; ++i) {
        gl.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[i]);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, formats[i], 16, 16);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
        gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[i]);
        ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    }
    const cstate_draw_state& state = gles_draw_path_get(context)->state;
    const GLuint srgb = framebuffers[0];
    const GLuint plain = framebuffers[1];

    gl.glBindFramebuffer(GL_FRAMEBUFFER, srgb);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Count(), 0u) << "the stage does not read its target";
    EXPECT_EQ(context->programs.variant, nullptr);
    EXPECT_EQ(state.srgb_variant, 0u);

    gl.glDetachShader(program, fragment);
    fragment = Shader(GL_FRAGMENT_SHADER, fetch);
    gl.glAttachShader(program, fragment);
    Link();
    gl.glUseProgram(program);
    for (int draw = 0; draw < 2; ++draw) {
        SCOPED_TRACE(draw);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(Count(), 1u) << "built once, then reused";
        ASSERT_NE(context->programs.variant, nullptr);
        EXPECT_EQ(context->programs.current.variants->frame_key, 1u) << "colour 0 is sRGB";
        EXPECT_EQ(cpom_shader_get_option70(context->programs.variant->program->shaders[CPOM_STAGE_FRAGMENT]), 1u);
        EXPECT_EQ(state.srgb_variant, 1u);
    }

    gl.glBindFramebuffer(GL_FRAMEBUFFER, plain);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(state.srgb_variant, 0u);
    EXPECT_EQ(context->programs.variant, nullptr) << "the program's own stage draws again";

    // A relink drops the variant built from the sources it replaced: the
    // next draw runs the program's new code.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, srgb);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    ASSERT_NE(context->programs.variant, nullptr);
    gl.glDetachShader(program, fragment);
    fragment = Shader(GL_FRAGMENT_SHADER, kFragment);
    gl.glAttachShader(program, fragment);
    Link();
    EXPECT_EQ(context->programs.variant, nullptr);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(gles_draw_path_get(context)->view.vertex, context->programs.current.linked);
    EXPECT_EQ(state.srgb_variant, 0u);

    // A pipeline object's stage has no program of its own sources to
    // rebuild: the draw goes on with the stage as it is, never marked as
    // rebuilt.
    gl.glUseProgram(0);
    const char* const vertexText[] = {kVertex};
    const char* const fetchText[] = {fetch};
    const GLuint vs = gl.glCreateShaderProgramv(GL_VERTEX_SHADER, 1, vertexText);
    const GLuint fs = gl.glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, fetchText);
    GLuint pipeline = 0;
    gl.glGenProgramPipelines(1, &pipeline);
    gl.glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vs);
    gl.glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, fs);
    gl.glBindProgramPipeline(pipeline);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, srgb);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(state.srgb_variant, 0u);
    EXPECT_EQ(context->programs.variant, nullptr);
    gl.glBindProgramPipeline(0);
    gl.glDeleteProgramPipelines(1, &pipeline);
    gl.glDeleteProgram(vs);
    gl.glDeleteProgram(fs);
    gl.glFinish();
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(2, framebuffers);
    gl.glDeleteRenderbuffers(2, renderbuffers);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace gles_program_variant_test
