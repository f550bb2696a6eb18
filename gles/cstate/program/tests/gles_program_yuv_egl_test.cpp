// The YUV class of external textures as the current program follows it:
// which of a program's samplers take the class of a texture newly bound at
// a unit (on a context of the test's own), and NV12 dma-buf images of
// different colour spaces, bound and retargeted as external textures
// through the built libzentgl.so on the emulated device, reaching the
// samplers' colour conversion at the next draw.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/tests/gles_egl_exports_fixture.h"
#include "gles/cstate/tests/gles_state_fixture.h"
#include "gles/egl/egl_context.h"
#include "platform/kmd/kmd_drm.h"

namespace program_yuv_test {

// The linked state's sampler entry of the uniform at `location`, or null.
gles_sampler_entry* Entry(gles_linked_state* state, GLint location)
{
    gles_uniform_state* u = state != nullptr ? state->uniforms : nullptr;
    for (uint32_t i = 0; u != nullptr && i < u->sampler_count; ++i) {
        if (u->samplers[i].location == location) {
            return &u->samplers[i];
        }
    }
    return nullptr;
}

// The named samplers have the external kind their declarations give.
void ExpectExternal(gles_linked_state* state, std::initializer_list<GLint> locations)
{
    for (GLint location : locations) {
        gles_sampler_entry* e = Entry(state, location);
        ASSERT_NE(nullptr, e) << location;
        ASSERT_EQ(static_cast<int32_t>(GLES_TEXTURE_KIND_EXTERNAL), e->kind) << location;
    }
}

constexpr const char* kPointVertex = "#version 310 es\nvoid main() { gl_Position = vec4(0.0); gl_PointSize = 1.0; }\n";

class GlesProgramYuvClasses : public GlesStateTest {};

// Two 2D samplers and two external samplers share unit 3, a fifth external
// sampler reads unit 4.  A 2D texture's class reaches the first 2D sampler
// alone; an external texture's reaches every external sampler on the unit
// and no other.
TEST_F(GlesProgramYuvClasses, TheKindAndUnitChooseTheSamplersThatTakeTheClass)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const char* fragment = "#version 310 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
                           "precision mediump float;\n"
                           "layout(binding = 3) uniform sampler2D p;\nlayout(binding = 3) uniform sampler2D q;\n"
                           "layout(binding = 3) uniform samplerExternalOES x;\n"
                           "layout(binding = 3) uniform samplerExternalOES y;\n"
                           "layout(binding = 4) uniform samplerExternalOES z;\nout vec4 color;\n"
                           "void main() { color = texture(p, vec2(0.5)) + texture(q, vec2(0.5)) + "
                           "texture(x, vec2(0.5)) + texture(y, vec2(0.5)) + texture(z, vec2(0.5)); }\n";
    const GLuint program = LinkAndUse(c, {{GL_VERTEX_SHADER, kPointVertex}, {GL_FRAGMENT_SHADER, fragment}});
    gles_linked_state* state = c->programs.current.linked;
    ASSERT_NE(nullptr, state);
    const char* const names[] = {"p", "q", "x", "y", "z"};
    gles_sampler_entry* entries[5] = {};
    for (int i = 0; i < 5; ++i) {
        entries[i] = Entry(state, gles_get_uniform_location(c, program, names[i]));
        ASSERT_NE(nullptr, entries[i]) << names[i];
    }
    ASSERT_NO_FATAL_FAILURE(ExpectExternal(state, {entries[2]->location, entries[3]->location, entries[4]->location}));
    ASSERT_EQ(GLES_TEXTURE_KIND_2D, static_cast<uint32_t>(entries[0]->kind));
    ASSERT_LT(entries[0], entries[1]) << "p is the first 2D sampler";
    const struct Case {
        const char* what;
        uint32_t kind;
        uint32_t unit;
        int32_t yuv_class;
        int32_t want[5];
        uint8_t changed;
    } cases[] = {
        {"2D at the shared unit: the first 2D sampler only", GLES_TEXTURE_KIND_2D, 3, 5, {5, 0, 0, 0, 0}, 1},
        {"external at the shared unit: both external samplers", GLES_TEXTURE_KIND_EXTERNAL, 3, 4, {5, 0, 4, 4, 0}, 1},
        {"external at the other unit", GLES_TEXTURE_KIND_EXTERNAL, 4, 2, {5, 0, 4, 4, 2}, 1},
        {"the same class again changes nothing", GLES_TEXTURE_KIND_EXTERNAL, 3, 4, {5, 0, 4, 4, 2}, 0},
        {"a unit no sampler reads", GLES_TEXTURE_KIND_EXTERNAL, 5, 6, {5, 0, 4, 4, 2}, 0},
        {"a kind no sampler has", GLES_TEXTURE_KIND_CUBE_MAP, 3, 6, {5, 0, 4, 4, 2}, 0},
    };
    for (gles_sampler_entry* e : entries) {
        e->yuv_current = 0;
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        state->uniforms->yuv_changed = 0;
        gles_program_texture_binding_changed(c, k.kind, k.unit, static_cast<uint32_t>(k.yuv_class));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(k.want[i], entries[i]->yuv_current) << names[i];
        }
        EXPECT_EQ(k.changed, state->uniforms->yuv_changed);
    }

    // Without a current program nothing is told, and the program that was
    // current keeps what it had.
    gles_use_program(c, 0);
    ASSERT_EQ(nullptr, c->programs.current.program);
    state->uniforms->yuv_changed = 0;
    gles_program_texture_binding_changed(c, GLES_TEXTURE_KIND_EXTERNAL, 3, 1);
    EXPECT_EQ(4, entries[2]->yuv_current);
    EXPECT_EQ(0, state->uniforms->yuv_changed);
    gles_delete_program(c, program);
    EXPECT_NO_GL_ERROR(c);
}

// Each external sampler (and each element of an array of them) reads its
// slots on a unit of its own: moving one leaves the others' hardware
// records where they were, however many share a binding.
TEST_F(GlesProgramYuvClasses, MovingOneExternalSamplerLeavesTheOthersOnTheirUnits)
{
    gles_context* c = Create(3);
    ASSERT_NE(nullptr, c);
    const char* fragment = "#version 310 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
                           "precision mediump float;\n"
                           "layout(binding = 3) uniform samplerExternalOES x;\n"
                           "layout(binding = 3) uniform samplerExternalOES y;\n"
                           "layout(binding = 1) uniform samplerExternalOES w[2];\nout vec4 color;\n"
                           "void main() { color = texture(x, vec2(0.5)) + texture(y, vec2(0.5)) + "
                           "texture(w[0], vec2(0.5)) + texture(w[1], vec2(0.5)); }\n";
    const GLuint program = LinkAndUse(c, {{GL_VERTEX_SHADER, kPointVertex}, {GL_FRAGMENT_SHADER, fragment}});
    gles_linked_state* state = c->programs.current.linked;
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->instance);
    const cpom_sampler_table* table = state->instance->stages[CPOM_STAGE_FRAGMENT]->samplers;
    ASSERT_NE(nullptr, table);
    const char* const names[] = {"x", "y", "w[0]", "w[1]"};
    int32_t* units[4] = {};
    for (int i = 0; i < 4; ++i) {
        const GLint location = gles_get_uniform_location(c, program, names[i]);
        gles_sampler_entry* e = Entry(state, location);
        ASSERT_NE(nullptr, e) << names[i];
        const uint16_t slot =
            cpom_uniform_stage_location(&state->linked->symbols.samplers.records[e->record],
                                        cpom_stage_slot_of(CPOM_STAGE_FRAGMENT));
        ASSERT_LT(slot, table->slot_count) << names[i];
        units[i] = &table->records[slot].unit;
    }
    const int32_t unit3 = *units[0];
    const int32_t unit1 = *units[2];
    EXPECT_EQ(unit3, *units[1]);
    EXPECT_EQ(unit1 + 1, *units[3]) << "an array's elements follow its binding";
    EXPECT_EQ(unit3 - unit1, 2) << "the records hold the bindings' units";

    gles_uniform1i(c, gles_get_uniform_location(c, program, "x"), 5);
    gles_uniform1i(c, gles_get_uniform_location(c, program, "w[1]"), 6);
    EXPECT_NO_GL_ERROR(c);
    EXPECT_EQ(unit3 + 2, *units[0]);
    EXPECT_EQ(unit3, *units[1]) << "y stays on unit 3";
    EXPECT_EQ(unit1, *units[2]) << "w[0] stays on unit 1";
    EXPECT_EQ(unit1 + 5, *units[3]);
    gles_delete_program(c, program);
    EXPECT_NO_GL_ERROR(c);
}

// An ES 3.2 context of the built library on a GBM display, with external
// textures made from NV12 dma-buf images.
class EglProgramYuv : public cstate_test::GlesEglExportsTest {
protected:
    struct Gl : cstate_test::GlProgramProcs {
        GLint (*GetUniformLocation)(GLuint, const GLchar*) = nullptr;
        void (*Uniform1i)(GLint, GLint) = nullptr;
        void (*ActiveTexture)(GLenum) = nullptr;
        void (*GenTextures)(GLsizei, GLuint*) = nullptr;
        void (*BindTexture)(GLenum, GLuint) = nullptr;
        void (*DeleteTextures)(GLsizei, const GLuint*) = nullptr;
        void (*DrawArrays)(GLenum, GLint, GLsizei) = nullptr;
        void (*Finish)(void) = nullptr;
        GLenum (*GetError)(void) = nullptr;
        PFNGLEGLIMAGETARGETTEXTURE2DOESPROC EGLImageTargetTexture2DOES = nullptr;
    };

    void SetUp() override
    {
        GlesEglExportsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ResolveProgramProcs(gl);
        ResolveProc(gl.GetUniformLocation, "glGetUniformLocation");
        ResolveProc(gl.Uniform1i, "glUniform1i");
        ResolveProc(gl.ActiveTexture, "glActiveTexture");
        ResolveProc(gl.GenTextures, "glGenTextures");
        ResolveProc(gl.BindTexture, "glBindTexture");
        ResolveProc(gl.DeleteTextures, "glDeleteTextures");
        ResolveProc(gl.DrawArrays, "glDrawArrays");
        ResolveProc(gl.Finish, "glFinish");
        ResolveProc(gl.GetError, "glGetError");
        ResolveProc(gl.EGLImageTargetTexture2DOES, "glEGLImageTargetTexture2DOES");
        // One buffer holds every image's planes: 64 x 64 luma, then the
        // half-height chroma rows.
        const DmaBuffer buffer = NewDmaBuffer(64, 64, DRM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
        ASSERT_NE(buffer.bo, nullptr);
        ASSERT_GE(buffer.fd, 0);
        fd = buffer.fd;
    }
    void TearDown() override
    {
        if (dpy != EGL_NO_DISPLAY) {
            if (gl.Finish != nullptr && context != EGL_NO_CONTEXT) {
                gl.Finish();
            }
            for (EGLImageKHR image : images) {
                EXPECT_EQ(L.eglDestroyImageKHR(dpy, image), EGL_TRUE);
            }
        }
        GlesEglExportsTest::TearDown();
    }
    gles_context* Gles() const { return static_cast<egl_context*>(context)->gles_context; }
    gles_linked_state* Current() const { return Gles()->programs.current.linked; }
    gles_sampler_entry* Sampler(GLuint program, const char* name) const
    {
        return Entry(Current(), gl.GetUniformLocation(program, name));
    }
    // An NV12 image of the buffer with the given colour-space and range
    // hints (none for 0).
    EGLImageKHR Nv12(EGLint space, EGLint range)
    {
        std::vector<EGLint> list = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_LINUX_DRM_FOURCC_EXT,
                                    static_cast<EGLint>(DRM_FORMAT_NV12), EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                                    EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 64,
                                    EGL_DMA_BUF_PLANE1_FD_EXT, fd, EGL_DMA_BUF_PLANE1_OFFSET_EXT, 64 * 64,
                                    EGL_DMA_BUF_PLANE1_PITCH_EXT, 64};
        if (space != 0) {
            list.insert(list.end(), {EGL_YUV_COLOR_SPACE_HINT_EXT, space});
        }
        if (range != 0) {
            list.insert(list.end(), {EGL_SAMPLE_RANGE_HINT_EXT, range});
        }
        list.push_back(EGL_NONE);
        EGLImageKHR image = L.eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, list.data());
        EXPECT_NE(image, EGL_NO_IMAGE_KHR) << std::hex << L.eglGetError();
        if (image != EGL_NO_IMAGE_KHR) {
            images.push_back(image);
        }
        return image;
    }
    // An external texture of the image, made at unit 7 (which the tests'
    // programs do not read); unit 0 is active again afterwards.
    GLuint ExternalTexture(EGLImageKHR image)
    {
        GLuint name = 0;
        gl.GenTextures(1, &name);
        gl.ActiveTexture(GL_TEXTURE7);
        gl.BindTexture(GL_TEXTURE_EXTERNAL_OES, name);
        gl.EGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, image);
        gl.ActiveTexture(GL_TEXTURE0);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
        return name;
    }
    GLuint Program(const char* fragment)
    {
        const GLuint program = GlesEglExportsTest::Program(kPointVertex, fragment);
        EXPECT_NE(0u, program);
        gl.UseProgram(program);
        return program;
    }
    // Sets each named external sampler of the current program to its unit;
    // the program is made current again, so that the samplers start from
    // the classes their units hold.
    void ExternalSamplers(GLuint program, std::initializer_list<std::pair<const char*, GLint>> samplers)
    {
        for (auto [name, unit] : samplers) {
            const GLint location = gl.GetUniformLocation(program, name);
            gl.Uniform1i(location, unit);
            ASSERT_NO_FATAL_FAILURE(ExpectExternal(Current(), {location}));
        }
        gl.UseProgram(program);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    void Draw()
    {
        gl.DrawArrays(GL_POINTS, 0, 1);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    Gl gl;
    // The fixture's buffer.
    int fd = -1;
    std::vector<EGLImageKHR> images;
};

// YUV classes of the images: BT.601 narrow range (the default) 1, BT.601
// full range 2, BT.709 full range 4.
constexpr int32_t kClass601 = 1;
constexpr int32_t kClass601Full = 2;
constexpr int32_t kClass709Full = 4;

constexpr const char* kTwoExternal = "#version 310 es\n#extension GL_OES_EGL_image_external_essl3 : require\n"
                                     "precision mediump float;\nuniform samplerExternalOES a;\n"
                                     "uniform samplerExternalOES b;\nout vec4 color;\n"
                                     "void main() { color = texture(a, vec2(0.5)) + texture(b, vec2(0.25)); }\n";

TEST_F(EglProgramYuv, AnExternalTextureBoundAtASamplersUnitConvertsAtTheNextDraw)
{
    const GLuint bt709 = ExternalTexture(Nv12(EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT));
    const GLuint bt601 = ExternalTexture(Nv12(0, 0));
    const GLuint also709 = ExternalTexture(Nv12(EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT));
    const GLuint program = Program(kTwoExternal);
    ASSERT_NO_FATAL_FAILURE(ExternalSamplers(program, {{"a", 1}, {"b", 2}}));
    gles_sampler_entry* a = Sampler(program, "a");
    gles_sampler_entry* b = Sampler(program, "b");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    gles_uniform_state* u = Current()->uniforms;
    Draw();
    ASSERT_EQ(0, u->yuv_changed) << "the first draw converts what the units held";

    const struct Step {
        const char* what;
        GLenum unit;
        GLuint texture;
        uint8_t changed;
        int32_t a;
        int32_t b;
    } steps[] = {
        {"BT.709 at a's unit", GL_TEXTURE1, bt709, 1, kClass709Full, 0},
        {"a unit neither reads", GL_TEXTURE5, bt601, 0, kClass709Full, 0},
        {"another texture of the same class at a's unit", GL_TEXTURE1, also709, 0, kClass709Full, 0},
        {"BT.601 at b's unit", GL_TEXTURE2, bt601, 1, kClass709Full, kClass601},
        {"the default texture at a's unit", GL_TEXTURE1, 0, 1, 0, kClass601},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        gl.ActiveTexture(step.unit);
        gl.BindTexture(GL_TEXTURE_EXTERNAL_OES, step.texture);
        EXPECT_EQ(step.changed, u->yuv_changed);
        EXPECT_EQ(step.a, a->yuv_current);
        EXPECT_EQ(step.b, b->yuv_current);
        Draw();
        EXPECT_EQ(0, u->yuv_changed);
        EXPECT_EQ(step.a, a->yuv_applied);
        EXPECT_EQ(step.b, b->yuv_applied);
    }
    const GLuint textures[] = {bt709, bt601, also709};
    gl.DeleteTextures(3, textures);
    gl.DeleteProgram(program);
}

// Both samplers read unit 3: a texture bound there, and each image the
// bound texture is retargeted to, reach both.
TEST_F(EglProgramYuv, AnImageTargetedAtTheBoundTextureReachesEverySamplerOnItsUnit)
{
    EGLImageKHR bt601_full = Nv12(EGL_ITU_REC601_EXT, EGL_YUV_FULL_RANGE_EXT);
    EGLImageKHR bt709 = Nv12(EGL_ITU_REC709_EXT, EGL_YUV_FULL_RANGE_EXT);
    const GLuint program = Program(kTwoExternal);
    ASSERT_NO_FATAL_FAILURE(ExternalSamplers(program, {{"a", 3}, {"b", 3}}));
    gles_sampler_entry* a = Sampler(program, "a");
    gles_sampler_entry* b = Sampler(program, "b");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    gles_uniform_state* u = Current()->uniforms;
    GLuint texture = 0;
    gl.GenTextures(1, &texture);
    gl.ActiveTexture(GL_TEXTURE3);
    gl.BindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
    Draw();
    ASSERT_EQ(0, a->yuv_applied);
    ASSERT_EQ(0, b->yuv_applied);
    for (auto [image, yuv_class] : {std::pair{bt601_full, kClass601Full}, std::pair{bt709, kClass709Full}}) {
        SCOPED_TRACE(yuv_class);
        gl.EGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, image);
        EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(1, u->yuv_changed);
        EXPECT_EQ(yuv_class, a->yuv_current);
        EXPECT_EQ(yuv_class, b->yuv_current);
        Draw();
        EXPECT_EQ(yuv_class, a->yuv_applied);
        EXPECT_EQ(yuv_class, b->yuv_applied);
    }
    gl.DeleteTextures(1, &texture);
    gl.DeleteProgram(program);
}

}  // namespace program_yuv_test
