// OpenGL ES 1.1 fixed-function state as an EGL application sees it: an ES
// 1.1 context of the built libzentgl.so, current on a pbuffer of the
// emulated device, every command reached through the library's exports.
// The encodings the generated programs read are checked on the same
// context's state record.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
// The ES 2.0 extension header comes first: the ES 1.1 one claims
// GL_KHR_debug without its types, which would hide them from a later
// file of the same compiler run.
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gles/base/cctx_context.h"
#include "gles/base/cmem.h"
#include "gles/cpom/link/cpom_gather.h"
#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_program.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/tests/gles_egl_fixture.h"
#include "platform/compiler/cmpbe_test_hooks.h"
#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_job_recorder.h"
#include "platform/kmd/kmd_model.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/dcd.h"
#include "umd/desc/resource_desc.h"
#include "umd/utils/core/layout.h"

namespace gles_fixed_egl_test {

#define GL_FUNCTIONS(X)                                                                                 \
    X(glGetError) X(glClear) X(glGetFloatv) X(glGetBooleanv) X(glGetIntegerv) X(glGetFixedv) X(glIsEnabled)         \
    X(glEnable) X(glDisable) X(glFogf) X(glFogfv) X(glPointSize) X(glPointParameterf)                  \
    X(glPointParameterfv) X(glPointParameterx) X(glPointSizex) X(glShadeModel) X(glLightModelfv)       \
    X(glLightModelf) X(glGetLightfv) X(glLightfv) X(glLightf) X(glGetMaterialfv) X(glMaterialfv)       \
    X(glGetTexEnviv) X(glGetTexEnvfv) X(glTexEnvi) X(glTexEnvf) X(glTexEnvfv) X(glGetClipPlanef)       \
    X(glClipPlanef) X(glGetTexGenfvOES) X(glTexGeniOES) X(glMatrixMode) X(glOrthof) X(glTranslatef)    \
    X(glRotatef) X(glPushMatrix) X(glPopMatrix) X(glLoadMatrixf) X(glQueryMatrixxOES) X(glLoadIdentity) \
    X(glScalef) X(glLightxv) X(glGetLightxv) X(glMaterialxv) X(glGetMaterialxv) X(glGenTextures) X(glDeleteTextures) X(glBindTexture) X(glTexImage2D)                 \
    X(glTexParameteri) X(glTexParameteriv) X(glAlphaFunc) X(glSampleCoverage) X(glColor4f) X(glVertexPointer) X(glNormalPointer)      \
    X(glTexCoordPointer) X(glEnableClientState) X(glDrawArrays) X(glDrawElements) X(glDrawTexfOES) X(glFinish) X(glActiveTexture) \
    X(glClientActiveTexture) X(glFrustumf) X(glColorPointer) X(glMaterialf) X(glMultMatrixf) \
    X(glMatrixIndexPointerOES) X(glWeightPointerOES) X(glPointSizePointerOES) X(glDrawTexiOES) \
    X(glCurrentPaletteMatrixOES) X(glLoadPaletteFromModelViewMatrixOES) X(glLineWidth) X(glTexGenfvOES) X(glDisableClientState) \
    X(glDrawTexsOES) X(glDrawTexxOES) X(glDrawTexfvOES) X(glDrawTexivOES) X(glDrawTexsvOES) X(glDrawTexxvOES) \
    X(eglGetProcAddress)

struct Lib {
#define SLOT(name) decltype(&::name) name;
    GL_FUNCTIONS(SLOT)
#undef SLOT
};
Lib L;

class GlesFixedEgl : public cstate_test::GlesEglTest {
protected:
    GlesFixedEgl() : GlesEglTest(EGL_OPENGL_ES_BIT, 1) {}

    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
#define RESOLVE(name) Resolve(L.name, #name);
        GL_FUNCTIONS(RESOLVE)
#undef RESOLVE
    }
    void SetUp() override
    {
        GlesEglTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fixed = gles_fixed_state_get(gl);
        ASSERT_NE(nullptr, fixed);
    }
    static std::vector<float> Floats(GLenum pname, size_t n)
    {
        std::vector<float> v(n, -99.0f);
        L.glGetFloatv(pname, v.data());
        return v;
    }
    // The active texture unit as glActiveTexture sets it (its body is
    // built with the texture units): the unit, then the matrix selection.
    void ActiveUnit(uint8_t unit)
    {
        gl->textures.active_unit = unit;
        gles_fixed_select_matrix(gl);
    }
    float Vertex(uint32_t offset) const
    {
        float v = 0;
        memcpy(&v, fixed->vertex_block + offset, sizeof(v));
        return v;
    }
    float Fragment(uint32_t offset) const
    {
        float v = 0;
        memcpy(&v, fixed->fragment_block + offset, sizeof(v));
        return v;
    }

    gles_fixed_state* fixed = nullptr;
};

// One table of ES 1.1 state: its value on a fresh context, a command that
// changes it and the value read back afterwards, through glGetFloatv (and
// glIsEnabled, glGetBooleanv for capabilities).
TEST_F(GlesFixedEgl, StateStartsAtTheEs11DefaultsAndReadsBackWhatWasSet)
{
    struct Row {
        GLenum pname;
        bool capability;
        std::vector<float> initial;
        std::function<void()> set;
        std::vector<float> after;
    };
    const std::vector<Row> rows = {
        {GL_LIGHTING, true, {0}, [] { L.glEnable(GL_LIGHTING); }, {1}},
        {GL_LIGHT0, true, {0}, [] { L.glEnable(GL_LIGHT0); }, {1}},
        {GL_LIGHT7, true, {0}, [] { L.glEnable(GL_LIGHT7); }, {1}},
        {GL_FOG, true, {0}, [] { L.glEnable(GL_FOG); }, {1}},
        {GL_TEXTURE_2D, true, {0}, [] { L.glEnable(GL_TEXTURE_2D); }, {1}},
        {GL_NORMALIZE, true, {0}, [] { L.glEnable(GL_NORMALIZE); }, {1}},
        {GL_RESCALE_NORMAL, true, {0}, [] { L.glEnable(GL_RESCALE_NORMAL); }, {1}},
        {GL_COLOR_MATERIAL, true, {0}, [] { L.glEnable(GL_COLOR_MATERIAL); }, {1}},
        {GL_POINT_SMOOTH, true, {0}, [] { L.glEnable(GL_POINT_SMOOTH); }, {1}},
        {GL_POINT_SPRITE_OES, true, {0}, [] { L.glEnable(GL_POINT_SPRITE_OES); }, {1}},
        {GL_LINE_SMOOTH, true, {0}, [] { L.glEnable(GL_LINE_SMOOTH); }, {1}},
        {GL_CLIP_PLANE0, true, {0}, [] { L.glEnable(GL_CLIP_PLANE0); }, {1}},
        {GL_FOG_MODE, false, {GL_EXP}, [] { L.glFogf(GL_FOG_MODE, GL_LINEAR); }, {GL_LINEAR}},
        {GL_FOG_DENSITY, false, {1}, [] { L.glFogf(GL_FOG_DENSITY, 0.5f); }, {0.5f}},
        {GL_FOG_START, false, {0}, [] { L.glFogf(GL_FOG_START, 2); }, {2}},
        {GL_FOG_END, false, {1}, [] { L.glFogf(GL_FOG_END, 5); }, {5}},
        {GL_FOG_COLOR, false, {0, 0, 0, 0},
         [] {
             const float c[4] = {0.25f, 2.0f, -1.0f, 0.75f};
             L.glFogfv(GL_FOG_COLOR, c);
         },
         {0.25f, 1, 0, 0.75f}},
        {GL_POINT_SIZE, false, {1}, [] { L.glPointSize(3); }, {3}},
        {GL_POINT_SIZE_MIN, false, {0}, [] { L.glPointParameterf(GL_POINT_SIZE_MIN, 2); }, {2}},
        {GL_POINT_SIZE_MAX, false, {1024}, [] { L.glPointParameterf(GL_POINT_SIZE_MAX, 64); }, {64}},
        {GL_POINT_FADE_THRESHOLD_SIZE, false, {1}, [] { L.glPointParameterf(GL_POINT_FADE_THRESHOLD_SIZE, 2); },
         {2}},
        {GL_POINT_DISTANCE_ATTENUATION, false, {1, 0, 0},
         [] {
             const float a[3] = {1, 2, 3};
             L.glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, a);
         },
         {1, 2, 3}},
        {GL_SHADE_MODEL, false, {GL_SMOOTH}, [] { L.glShadeModel(GL_FLAT); }, {GL_FLAT}},
        {GL_LIGHT_MODEL_AMBIENT, false, {0.2f, 0.2f, 0.2f, 1},
         [] {
             const float a[4] = {0.1f, 0.2f, 0.3f, 0.4f};
             L.glLightModelfv(GL_LIGHT_MODEL_AMBIENT, a);
         },
         {0.1f, 0.2f, 0.3f, 0.4f}},
        {GL_LIGHT_MODEL_TWO_SIDE, false, {0}, [] { L.glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1); }, {1}},
        {GL_MATRIX_MODE, false, {GL_MODELVIEW}, [] { L.glMatrixMode(GL_TEXTURE); }, {GL_TEXTURE}},
    };
    // A fixed query receives the fog mode's enum itself, not shifted.
    GLfixed fog_mode = 0;
    L.glGetFixedv(GL_FOG_MODE, &fog_mode);
    EXPECT_EQ(GL_EXP, fog_mode);
    for (const Row& r : rows) {
        SCOPED_TRACE("pname 0x" + std::to_string(r.pname));
        const size_t n = r.initial.size();
        std::vector<float> got = Floats(r.pname, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_FLOAT_EQ(got[i], r.initial[i]) << "default " << i;
        }
        if (r.capability) {
            EXPECT_EQ(GL_FALSE, L.glIsEnabled(r.pname));
        }
        r.set();
        got = Floats(r.pname, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_FLOAT_EQ(got[i], r.after[i]) << "after " << i;
        }
        if (r.capability) {
            EXPECT_EQ(GL_TRUE, L.glIsEnabled(r.pname));
            GLboolean b = GL_FALSE;
            L.glGetBooleanv(r.pname, &b);
            EXPECT_EQ(GL_TRUE, b);
        }
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    }

    // Fixed queries: enums unshifted, point sizes from their fixed copies.
    GLfixed x = 0;
    L.glGetFixedv(GL_FOG_MODE, &x);
    EXPECT_EQ(GL_LINEAR, x);
    L.glPointSizex(0x18001);
    L.glGetFixedv(GL_POINT_SIZE, &x);
    EXPECT_EQ(0x18001, x);
    L.glPointParameterx(GL_POINT_SIZE_MIN, -0x10000);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
    L.glGetFixedv(GL_POINT_SIZE_MIN, &x);
    EXPECT_EQ(0x20000, x) << "unchanged";
    GLint colour[4] = {};
    L.glGetIntegerv(GL_LIGHT_MODEL_AMBIENT, colour);
    EXPECT_GT(colour[0], 0x7FFFFFFF / 11) << "colours are normalised for integer queries";
    EXPECT_LT(colour[0], 0x7FFFFFFF / 9);
    // The texture enables follow the active unit.
    ActiveUnit(1);
    EXPECT_EQ(GL_FALSE, L.glIsEnabled(GL_TEXTURE_2D));
    ActiveUnit(0);
    EXPECT_EQ(GL_TRUE, L.glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

TEST_F(GlesFixedEgl, LightMaterialEnvironmentGenerationAndPlaneQueries)
{
    float v[4] = {};
    L.glGetLightfv(GL_LIGHT0, GL_DIFFUSE, v);
    EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), std::vector<float>(v, v + 4));
    L.glGetLightfv(GL_LIGHT1, GL_SPECULAR, v);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 1}), std::vector<float>(v, v + 4));
    L.glGetLightfv(GL_LIGHT3, GL_SPOT_CUTOFF, v);
    EXPECT_EQ(180.0f, v[0]);
    L.glGetLightfv(GL_LIGHT3, GL_POSITION, v);
    EXPECT_EQ((std::vector<float>{0, 0, 1, 0}), std::vector<float>(v, v + 4));
    // Positions are taken to eye space with the model-view of the moment.
    L.glTranslatef(1, 0, 0);
    const float origin[4] = {0, 0, 0, 1};
    L.glLightfv(GL_LIGHT0, GL_POSITION, origin);
    L.glGetLightfv(GL_LIGHT0, GL_POSITION, v);
    EXPECT_EQ((std::vector<float>{1, 0, 0, 1}), std::vector<float>(v, v + 4));

    // The fixed-point forms take as many values as the name has.
    const GLfixed emission[4] = {0x8000, 0x10000, 0, 0x4000};
    L.glLightxv(GL_LIGHT1, GL_EMISSION, emission);
    GLfixed x[4] = {};
    L.glGetLightxv(GL_LIGHT1, GL_EMISSION, x);
    EXPECT_EQ((std::vector<GLfixed>{0x8000, 0x10000, 0, 0x4000}), std::vector<GLfixed>(x, x + 4));
    L.glMaterialxv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
    L.glGetMaterialxv(GL_BACK, GL_EMISSION, x);
    EXPECT_EQ((std::vector<GLfixed>{0x8000, 0x10000, 0, 0x4000}), std::vector<GLfixed>(x, x + 4));
    const GLfixed cutoff = 45 << 16;
    L.glLightxv(GL_LIGHT1, GL_SPOT_CUTOFF, &cutoff);
    L.glGetLightxv(GL_LIGHT1, GL_SPOT_CUTOFF, x);
    EXPECT_EQ(cutoff, x[0]);

    L.glGetMaterialfv(GL_FRONT, GL_AMBIENT, v);
    EXPECT_FLOAT_EQ(0.2f, v[0]);
    EXPECT_FLOAT_EQ(1.0f, v[3]);
    L.glGetMaterialfv(GL_BACK, GL_DIFFUSE, v);
    EXPECT_FLOAT_EQ(0.8f, v[1]);
    const float red[4] = {1, 0, 0, 1};
    L.glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, red);
    L.glGetMaterialfv(GL_FRONT, GL_SPECULAR, v);
    EXPECT_EQ((std::vector<float>{1, 0, 0, 1}), std::vector<float>(v, v + 4));
    // While colour material is on the material follows the current colour,
    // and keeps it once it is switched off.
    L.glColor4f(0, 1, 0, 1);
    L.glEnable(GL_COLOR_MATERIAL);
    L.glGetMaterialfv(GL_FRONT, GL_DIFFUSE, v);
    EXPECT_EQ((std::vector<float>{0, 1, 0, 1}), std::vector<float>(v, v + 4));
    L.glDisable(GL_COLOR_MATERIAL);
    L.glColor4f(0, 0, 1, 1);
    L.glGetMaterialfv(GL_FRONT, GL_AMBIENT, v);
    EXPECT_EQ((std::vector<float>{0, 1, 0, 1}), std::vector<float>(v, v + 4));

    GLint mode = 0;
    L.glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
    EXPECT_EQ(GL_MODULATE, mode);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_TEXTURE3);
    L.glGetTexEnviv(GL_TEXTURE_ENV, GL_SRC1_RGB, &mode);
    EXPECT_EQ(GL_TEXTURE3, mode);
    L.glGetTexEnviv(GL_TEXTURE_ENV, GL_SRC2_ALPHA, &mode);
    EXPECT_EQ(GL_CONSTANT, mode);
    const float env_colour[4] = {0.5f, 2.0f, -1.0f, NAN};
    L.glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, env_colour);
    L.glGetTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, v);
    EXPECT_EQ((std::vector<float>{0.5f, 1, 0, 0}), std::vector<float>(v, v + 4));
    L.glTexEnvf(GL_TEXTURE_ENV, GL_RGB_SCALE, 2.5f);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_ENUM), L.glGetError());
    L.glGetTexEnvfv(GL_TEXTURE_ENV, GL_RGB_SCALE, v);
    EXPECT_EQ(1.0f, v[0]);

    L.glGetTexGenfvOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, v);
    EXPECT_EQ(34066.0f, v[0]);
    L.glTexGeniOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES);
    L.glGetTexGenfvOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, v);
    EXPECT_EQ(34065.0f, v[0]);

    L.glLoadIdentity();
    L.glGetClipPlanef(GL_CLIP_PLANE0, v);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), std::vector<float>(v, v + 4));
    const float plane[4] = {0, -2, 1, 0};
    L.glClipPlanef(GL_CLIP_PLANE0, plane);
    L.glGetClipPlanef(GL_CLIP_PLANE0, v);
    EXPECT_EQ((std::vector<float>{0, -2, 1, 0}), std::vector<float>(v, v + 4));
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

TEST_F(GlesFixedEgl, RefusedCommandsRecordTheirErrors)
{
    struct Case {
        const char* what;
        std::function<void()> run;
        GLenum error;
    };
    const float v[4] = {0, 0, 0, 1};
    const std::vector<Case> cases = {
        {"glMatrixMode(bad)", [] { L.glMatrixMode(GL_TEXTURE_2D); }, GL_INVALID_ENUM},
        {"glPopMatrix at depth 1", [] { L.glPopMatrix(); }, GL_STACK_UNDERFLOW},
        {"glLightf cutoff 90.5", [] { L.glLightf(GL_LIGHT0, GL_SPOT_CUTOFF, 90.5f); }, GL_INVALID_VALUE},
        {"glLightf cutoff -1", [] { L.glLightf(GL_LIGHT0, GL_SPOT_CUTOFF, -1); }, GL_INVALID_VALUE},
        {"glLightf cutoff NaN", [] { L.glLightf(GL_LIGHT0, GL_SPOT_CUTOFF, NAN); }, GL_INVALID_VALUE},
        {"glLightf exponent 129", [] { L.glLightf(GL_LIGHT0, GL_SPOT_EXPONENT, 129); }, GL_INVALID_VALUE},
        {"glLightf negative attenuation", [] { L.glLightf(GL_LIGHT1, GL_LINEAR_ATTENUATION, -1); }, GL_INVALID_VALUE},
        {"glLightf exponent NaN", [] { L.glLightf(GL_LIGHT0, GL_SPOT_EXPONENT, NAN); }, GL_INVALID_VALUE},
        {"glLightf attenuation NaN", [] { L.glLightf(GL_LIGHT0, GL_CONSTANT_ATTENUATION, NAN); }, GL_INVALID_VALUE},
        {"glMaterialf shininess 129", [] { L.glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 129); }, GL_INVALID_VALUE},
        {"glMaterialf shininess NaN", [] { L.glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, NAN); }, GL_INVALID_VALUE},
        {"glLightfv cutoff 91",
         [] {
             const float cutoff = 91;
             L.glLightfv(GL_LIGHT2, GL_SPOT_CUTOFF, &cutoff);
         },
         GL_INVALID_VALUE},
        {"glLightfv(GL_LIGHT0 + 8)", [&] { L.glLightfv(GL_LIGHT0 + 8, GL_AMBIENT, v); }, GL_INVALID_ENUM},
        {"glMaterialfv(GL_FRONT)", [&] { L.glMaterialfv(GL_FRONT, GL_AMBIENT, v); }, GL_INVALID_ENUM},
        {"glGetMaterialfv(GL_FRONT_AND_BACK)",
         [] {
             float out[4];
             L.glGetMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, out);
         },
         GL_INVALID_ENUM},
        {"glShadeModel(bad)", [] { L.glShadeModel(GL_LINEAR); }, GL_INVALID_ENUM},
        {"glTexEnvi(bad)", [] { L.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_NEAREST); }, GL_INVALID_ENUM},
        {"glTexEnvi scale 3", [] { L.glTexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, 3); }, GL_INVALID_VALUE},
        {"glEnable(GL_CLIP_PLANE1)", [] { L.glEnable(GL_CLIP_PLANE1); }, GL_INVALID_ENUM},
        {"glIsEnabled(GL_CLIP_PLANE1)", [] { L.glIsEnabled(GL_CLIP_PLANE1); }, GL_INVALID_ENUM},
        {"glClipPlanef(GL_CLIP_PLANE1)", [&] { L.glClipPlanef(GL_CLIP_PLANE1, v); }, GL_INVALID_ENUM},
        {"glFogf density -0.5", [] { L.glFogf(GL_FOG_DENSITY, -0.5f); }, GL_INVALID_VALUE},
        {"glFogf mode 2048.5", [] { L.glFogf(GL_FOG_MODE, 2048.5f); }, GL_INVALID_ENUM},
        {"glPointSizex(0)", [] { L.glPointSizex(0); }, GL_INVALID_VALUE},
        {"glOrthof near = far", [] { L.glOrthof(-1, 1, -1, 1, 3, 3); }, GL_INVALID_VALUE},
        {"glFrustumf near 0", [] { L.glFrustumf(-1, 1, -1, 1, 0, 3); }, GL_INVALID_VALUE},
        {"glFrustumf left = right", [] { L.glFrustumf(1, 1, -1, 1, 1, 3); }, GL_INVALID_VALUE},
        {"glCurrentPaletteMatrixOES(32)", [] { L.glCurrentPaletteMatrixOES(32); }, GL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        EXPECT_EQ(c.error, L.glGetError());
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    }
    float density = 0;
    L.glGetFloatv(GL_FOG_DENSITY, &density);
    EXPECT_EQ(1.0f, density) << "a refused value changes nothing";
    float light0[3] = {};
    L.glGetLightfv(GL_LIGHT0, GL_SPOT_EXPONENT, &light0[0]);
    L.glGetLightfv(GL_LIGHT0, GL_SPOT_CUTOFF, &light0[1]);
    L.glGetLightfv(GL_LIGHT0, GL_CONSTANT_ATTENUATION, &light0[2]);
    EXPECT_EQ((std::vector<float>{0, 180, 1}), std::vector<float>(light0, light0 + 3)) << "NaN changes nothing";
    EXPECT_EQ((std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), Floats(GL_MODELVIEW_MATRIX, 16))
        << "a refused frustum multiplies nothing";
    float shininess = -1;
    L.glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
    EXPECT_EQ(0.0f, shininess);

    // Each stack has 32 entries and starts at depth 1: 31 pushes fit.
    for (GLenum mode : {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE}) {
        SCOPED_TRACE(mode);
        L.glMatrixMode(mode);
        for (int i = 0; i < 31; ++i) {
            L.glPushMatrix();
        }
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        GLint depth = 0;
        L.glGetIntegerv(mode == GL_MODELVIEW    ? GL_MODELVIEW_STACK_DEPTH
                        : mode == GL_PROJECTION ? GL_PROJECTION_STACK_DEPTH
                                                : GL_TEXTURE_STACK_DEPTH,
                        &depth);
        EXPECT_EQ(32, depth);
        L.glPushMatrix();
        EXPECT_STREQ("matrix stack overflow", gles_message_text(gles_error_save(gl).message));
        EXPECT_EQ(static_cast<GLenum>(GL_STACK_OVERFLOW), L.glGetError());
    }
    L.glMatrixMode(GL_MATRIX_PALETTE_OES);
    L.glPushMatrix();
    EXPECT_EQ(static_cast<GLenum>(GL_STACK_OVERFLOW), L.glGetError()) << "the palette has no stack";
    L.glPopMatrix();
    EXPECT_EQ(static_cast<GLenum>(GL_STACK_UNDERFLOW), L.glGetError());
}

TEST_F(GlesFixedEgl, MatrixCommandsChangeTheSelectedStack)
{
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    L.glMatrixMode(GL_PROJECTION);
    L.glOrthof(0, 4, 0, 2, -1, 1);
    const std::vector<float> ortho = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};
    EXPECT_EQ(ortho, Floats(GL_PROJECTION_MATRIX, 16));
    EXPECT_EQ(identity, Floats(GL_MODELVIEW_MATRIX, 16)) << "the projection commands leave the model-view";

    L.glMatrixMode(GL_MODELVIEW);
    L.glTranslatef(1, 2, 3);
    const std::vector<float> translated = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    EXPECT_EQ(translated, Floats(GL_MODELVIEW_MATRIX, 16));
    L.glPushMatrix();
    L.glRotatef(90, 0, 0, 1);
    EXPECT_NE(translated, Floats(GL_MODELVIEW_MATRIX, 16));
    GLint depth = 0;
    L.glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    EXPECT_EQ(2, depth);
    L.glPopMatrix();
    EXPECT_EQ(translated, Floats(GL_MODELVIEW_MATRIX, 16));
    EXPECT_EQ(ortho, Floats(GL_PROJECTION_MATRIX, 16));

    // The texture stack of the active unit.
    L.glMatrixMode(GL_TEXTURE);
    ActiveUnit(2);
    L.glScalef(2, 2, 2);
    ActiveUnit(0);
    EXPECT_EQ(identity, Floats(GL_TEXTURE_MATRIX, 16));
    ActiveUnit(2);
    EXPECT_FLOAT_EQ(2.0f, Floats(GL_TEXTURE_MATRIX, 16)[0]);

    GLint bits[16] = {};
    L.glGetIntegerv(GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES, bits);
    EXPECT_EQ(0x3F800000, bits[0]);
    EXPECT_EQ(0x40400000, bits[14]);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// OES_query_matrix: 16.16 mantissas and binary exponents; zero is (0, 0)
// and NaN or infinity set their element's status bit.
TEST_F(GlesFixedEgl, QueryMatrixGivesMantissaAndExponentPerElement)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float m[16] = {1, 0, -2.5f, NAN, inf, -inf, 0.375f, 3, 0, 0, 1, 0, 0, 0, 0, 1};
    L.glLoadMatrixf(m);
    GLfixed mantissa[16];
    GLint exponent[16];
    memset(mantissa, 0x55, sizeof(mantissa));
    memset(exponent, 0x55, sizeof(exponent));
    const GLbitfield status = L.glQueryMatrixxOES(mantissa, exponent);
    EXPECT_EQ((1u << 3) | (1u << 4) | (1u << 5), status);
    EXPECT_EQ(0x10000, mantissa[0]);
    EXPECT_EQ(0, exponent[0]);
    EXPECT_EQ(0, mantissa[1]) << "zero";
    EXPECT_EQ(0, exponent[1]);
    EXPECT_EQ(-0x14000, mantissa[2]) << "-1.25 x 2^1";
    EXPECT_EQ(1, exponent[2]);
    EXPECT_EQ(0x18000, mantissa[6]) << "1.5 x 2^-2";
    EXPECT_EQ(-2, exponent[6]);
    EXPECT_EQ(0x18000, mantissa[7]);
    EXPECT_EQ(1, exponent[7]);
    EXPECT_EQ(0, L.glQueryMatrixxOES(nullptr, exponent));
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
}

// What the generated programs read: light slots, fog scale, clip plane.
TEST_F(GlesFixedEgl, LightsFogAndClipPlaneReachTheirUniformSlots)
{
    L.glEnable(GL_LIGHTING);
    L.glEnable(GL_LIGHT2);
    L.glEnable(GL_LIGHT5);
    L.glEnable(GL_LIGHT5);
    const float diffuse2[4] = {0.5f, 0.5f, 0.5f, 1};
    L.glLightfv(GL_LIGHT2, GL_DIFFUSE, diffuse2);
    const float positional[4] = {0, 0, 5, 1};
    L.glLightfv(GL_LIGHT5, GL_POSITION, positional);
    L.glLightf(GL_LIGHT5, GL_QUADRATIC_ATTENUATION, 2);
    L.glLightf(GL_LIGHT5, GL_SPOT_CUTOFF, 45);
    L.glLightf(GL_LIGHT2, GL_QUADRATIC_ATTENUATION, 3);  // directional: not attenuated
    ASSERT_NE(0u, fixed->flags & kGlesFixedLightingChanged);
    gles_fixed_update_lighting(gl);
    EXPECT_EQ(0u, fixed->flags & kGlesFixedLightingChanged);
    uint32_t count = 0;
    memcpy(&count, fixed->vertex_block + 76, 4);
    EXPECT_EQ(2u, count);
    const uint32_t vk = fixed->vertex_key.words[0];
    EXPECT_EQ(3u, (vk >> 9) & 3) << "two or more lights";
    EXPECT_NE(0u, vk & kGlesVkLighting);
    EXPECT_NE(0u, vk & kGlesVkAttenuated);
    EXPECT_NE(0u, vk & kGlesVkSpot);
    EXPECT_EQ(0u, vk & kGlesVkSpecular) << "the material's specular is black";
    // Light 2 in slot 0, light 5 in slot 1.
    EXPECT_FLOAT_EQ(0.5f * 0.8f, Vertex(816 + 0));
    EXPECT_FLOAT_EQ(0.0f, Vertex(816 + 16));
    EXPECT_FLOAT_EQ(5.0f, Vertex(560 + 16 + 8));
    EXPECT_FLOAT_EQ(1.0f, Vertex(688)) << "slot 0 is directional: (1, 0, 0)";
    EXPECT_FLOAT_EQ(0.0f, Vertex(688 + 8));
    EXPECT_FLOAT_EQ(2.0f, Vertex(688 + 16 + 8));
    EXPECT_FLOAT_EQ(cosf(45 * 0.017453292f), Vertex(496 + 4));
    EXPECT_FLOAT_EQ(-1.0f, Vertex(496));

    // Fog: the default EXP scale, EXP2 after it; the linear offset has a
    // slot apart from the fog colour's alpha.
    EXPECT_FLOAT_EQ(1.442695f, Vertex(28));
    L.glFogf(GL_FOG_MODE, GL_EXP2);
    EXPECT_FLOAT_EQ(1.2011224f, Vertex(28));
    const float colour[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    L.glFogfv(GL_FOG_COLOR, colour);
    L.glFogf(GL_FOG_START, 1);
    L.glFogf(GL_FOG_END, 5);
    EXPECT_FLOAT_EQ(0.4f, Fragment(412)) << "the fog colour's alpha survives the linear range";
    EXPECT_FLOAT_EQ(5.0f / 4.0f, Fragment(448));
    L.glFogf(GL_FOG_END, 1);
    EXPECT_FLOAT_EQ(0.0f, Fragment(448)) << "start = end";
    L.glFogf(GL_FOG_MODE, GL_LINEAR);
    EXPECT_FLOAT_EQ(-1.0f, Vertex(28));
    L.glEnable(GL_FOG);
    EXPECT_NE(0u, fixed->vertex_key.words[0] & kGlesVkFog);
    EXPECT_EQ(1u, (fixed->fragment_key.words[0] >> 27) & 3);
    L.glDisable(GL_FOG);
    EXPECT_EQ(0u, (fixed->fragment_key.words[0] >> 27) & 3);

    // The clip plane under the identity model-view, with its sign.
    const float plane[4] = {0, -2, 1, 0};
    L.glClipPlanef(GL_CLIP_PLANE0, plane);
    EXPECT_EQ(0.0f, Vertex(0));
    EXPECT_EQ(2.0f, Vertex(4));
    EXPECT_EQ(-1.0f, Vertex(8));
    EXPECT_EQ(0.0f, Vertex(12));
    EXPECT_EQ(-1.0f, Fragment(416));
    L.glEnable(GL_CLIP_PLANE0);
    EXPECT_NE(0u, fixed->vertex_key.words[0] & kGlesVkClipPlane);
    EXPECT_NE(0u, fixed->fragment_key.words[0] & kGlesFkClipPlane);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

TEST_F(GlesFixedEgl, FreshKeysAndShadeModelBits)
{
    const uint32_t fk0 = fixed->fragment_key.words[0];
    EXPECT_EQ(10u, (fk0 >> 16) & 31);
    EXPECT_EQ(28u, (fk0 >> 21) & 31);
    EXPECT_EQ(7u, (fixed->fragment_key.words[1] >> 16) & 7) << "GL_ALWAYS";
    L.glShadeModel(GL_FLAT);
    EXPECT_NE(0u, fixed->vertex_key.words[0] & kGlesVkFlat);
    EXPECT_NE(0u, fixed->fragment_key.words[0] & kGlesFkFlat);
    L.glShadeModel(GL_SMOOTH);
    EXPECT_EQ(0u, fixed->vertex_key.words[0] & kGlesVkFlat);
    // A light enabled twice marks the lighting changed once.
    fixed->flags &= ~kGlesFixedLightingChanged;
    L.glEnable(GL_LIGHT3);
    EXPECT_NE(0u, fixed->flags & kGlesFixedLightingChanged);
    fixed->flags &= ~kGlesFixedLightingChanged;
    L.glEnable(GL_LIGHT3);
    EXPECT_EQ(0u, fixed->flags & kGlesFixedLightingChanged);
}

// A sample-coverage store leaves the alpha-test field that glAlphaFunc
// and GL_ALPHA_TEST own.
TEST_F(GlesFixedEgl, SampleCoverageLeavesTheAlphaTestField)
{
    L.glEnable(GL_ALPHA_TEST);
    L.glAlphaFunc(GL_GREATER, 0.5f);
    const uint32_t key = GlesState::S(gl).fixed_key;
    EXPECT_EQ(static_cast<uint32_t>(GL_GREATER - GL_NEVER), (key >> 16) & 7);
    L.glEnable(GL_SAMPLE_COVERAGE);
    L.glSampleCoverage(0.25f, GL_TRUE);
    L.glDisable(GL_MULTISAMPLE);
    L.glEnable(GL_MULTISAMPLE);
    EXPECT_EQ(key, GlesState::S(gl).fixed_key);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// The combiner words of a live unit, by mode and texture format.
TEST_F(GlesFixedEgl, LiveUnitsEncodeTheirCombinerWords)
{
    GLuint names[2] = {};
    L.glGenTextures(2, names);
    const uint8_t texel[4] = {1, 2, 3, 4};
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, 1, 1, 0, GL_ALPHA, GL_UNSIGNED_BYTE, texel);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    L.glEnable(GL_TEXTURE_2D);
    // Unit 3 is enabled without a complete texture: it stays dead.
    ActiveUnit(3);
    L.glEnable(GL_TEXTURE_2D);
    ActiveUnit(0);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    // The texture's storage is made by the first draw that samples it; the
    // encoding reads only the completeness the draw would find.
    gles_texture* texture = gl->textures.bindings[GLES_TEXTURE_KIND_2D][0];
    ASSERT_NE(nullptr, texture);
    texture->flags = (texture->flags & ~GLES_TEXTURE_FLAG_COMPLETENESS) | GLES_TEXTURE_MIPMAP_COMPLETE;
    gles_fixed_encode_texture_units(gl, 4, 0);
    EXPECT_EQ(3u, fixed->fragment_key.words[0] & 0xFFFF) << "only unit 0 is live";
    EXPECT_EQ(1u, fixed->vertex_key.words[1] & 0xFF);
    // GL_MODULATE with an alpha-only texture: colour REPLACE(previous),
    // alpha MODULATE(previous, texture); coordinates from the current value
    // may carry q, so the sampling is projective (kind 2).
    EXPECT_EQ(0x4000001Cu, fixed->fragment_key.words[2]);
    EXPECT_EQ(0x01004B5Cu, fixed->fragment_key.words[3]);

    // GL_COMBINE with the second argument from unit 3 and scale 4.
    L.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_TEXTURE3);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, 4);
    gles_fixed_encode_texture_units(gl, 4, 0);
    EXPECT_EQ(0x51000E0Bu, fixed->fragment_key.words[2]);
    // The draw-texture path samples without projection.
    gles_fixed_encode_texture_units(gl, 10, 1);
    EXPECT_EQ(0x11000E0Bu, fixed->fragment_key.words[2]);

    // A non-identity texture matrix on unit 2 marks units 0 to 2.
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    ActiveUnit(2);
    L.glBindTexture(GL_TEXTURE_2D, names[0]);
    L.glEnable(GL_TEXTURE_2D);
    L.glMatrixMode(GL_TEXTURE);
    L.glScalef(2, 2, 2);
    gles_fixed_encode_texture_units(gl, 4, 0);
    EXPECT_EQ(0x0707u, fixed->vertex_key.words[1] & 0xFFFF);
    L.glDeleteTextures(2, names);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// Every texture environment mode's combiner words for unit 0 by the
// texture's format: RGBA, RGB and alpha-only.  Coordinates come from the
// current value, so the colour word samples projectively (kind 2,
// 0x40000000).  T = 11, C = 1, P = 28; an alpha operand is 2 << 5.
TEST_F(GlesFixedEgl, EachEnvironmentModeEncodesItsCombinerWordsByFormat)
{
    GLuint name = 0;
    L.glGenTextures(1, &name);
    L.glBindTexture(GL_TEXTURE_2D, name);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    L.glEnable(GL_TEXTURE_2D);
    const uint8_t texels[4] = {1, 2, 3, 4};
    const struct {
        GLenum format;
        GLenum mode;
        uint32_t colour;
        uint32_t alpha;
    } rows[] = {
        {GL_RGBA, GL_REPLACE, 0x4000000Bu, 0x0000004Bu},
        {GL_RGBA, GL_MODULATE, 0x41000B1Cu, 0x01004B5Cu},
        {GL_RGBA, GL_ADD, 0x42000B1Cu, 0x01004B5Cu},
        {GL_RGBA, GL_DECAL, 0x444B1C0Bu, 0x0000005Cu},
        {GL_RGBA, GL_BLEND, 0x440B1C01u, 0x01004B5Cu},
        {GL_RGB, GL_REPLACE, 0x4000000Bu, 0x0000005Cu},
        {GL_RGB, GL_MODULATE, 0x41000B1Cu, 0x0000005Cu},
        {GL_RGB, GL_ADD, 0x42000B1Cu, 0x0000005Cu},
        {GL_RGB, GL_DECAL, 0x4000000Bu, 0x0000005Cu},
        {GL_RGB, GL_BLEND, 0x440B1C01u, 0x0000005Cu},
        {GL_ALPHA, GL_REPLACE, 0x4000001Cu, 0x0000004Bu},
        {GL_ALPHA, GL_MODULATE, 0x4000001Cu, 0x01004B5Cu},
        {GL_ALPHA, GL_ADD, 0x4000001Cu, 0x01004B5Cu},
        {GL_ALPHA, GL_DECAL, 0x4000000Bu, 0x0000005Cu},
        {GL_ALPHA, GL_BLEND, 0x4000001Cu, 0x01004B5Cu},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("format 0x" + std::to_string(row.format) + " mode 0x" + std::to_string(row.mode));
        L.glTexImage2D(GL_TEXTURE_2D, 0, row.format, 1, 1, 0, row.format, GL_UNSIGNED_BYTE, texels);
        L.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, row.mode);
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        // The storage is made by the first draw that samples the texture;
        // the encoding reads only the completeness that draw would find.
        gles_texture* texture = gl->textures.bindings[GLES_TEXTURE_KIND_2D][0];
        ASSERT_NE(nullptr, texture);
        texture->flags = (texture->flags & ~GLES_TEXTURE_FLAG_COMPLETENESS) | GLES_TEXTURE_MIPMAP_COMPLETE;
        // Fields a mode leaves alone keep what they held: start from zero.
        fixed->fragment_key.words[2] = 0;
        fixed->fragment_key.words[3] = 0;
        gles_fixed_encode_texture_units(gl, 4, 0);
        EXPECT_EQ(3u, fixed->fragment_key.words[0] & 0xFFFF);
        EXPECT_EQ(row.colour, fixed->fragment_key.words[2]);
        EXPECT_EQ(row.alpha, fixed->fragment_key.words[3]);
    }
    L.glDeleteTextures(1, &name);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// The per-draw upload: model-view, surface-projection and their product,
// and the normal matrix while lighting is on, rescaled on request; a
// singular model-view gives the cofactor matrix.
TEST_F(GlesFixedEgl, DrawUploadsTheChangedMatricesAndTheNormalMatrix)
{
    L.glMatrixMode(GL_PROJECTION);
    L.glOrthof(0, 4, 0, 2, -1, 1);
    L.glMatrixMode(GL_MODELVIEW);
    L.glTranslatef(1, 2, 3);
    L.glScalef(2, 2, 2);
    L.glEnable(GL_LIGHTING);
    gles_fixed_upload_matrices(gl);
    EXPECT_FLOAT_EQ(2.0f, Vertex(304));
    EXPECT_FLOAT_EQ(3.0f, Vertex(304 + 56)) << "the translation's z";
    EXPECT_FLOAT_EQ(0.5f, Vertex(240)) << "the unrotated surface keeps the projection";
    EXPECT_FLOAT_EQ(1.0f, Vertex(128)) << "0.5 x 2";
    EXPECT_FLOAT_EQ(0.5f * 1 - 1, Vertex(128 + 48)) << "x of the product's translation";
    EXPECT_FLOAT_EQ(0.5f, Vertex(192));
    EXPECT_FLOAT_EQ(0.5f, Vertex(192 + 16 + 4));
    EXPECT_FLOAT_EQ(0.5f, Vertex(192 + 32 + 8));
    EXPECT_EQ(0u, fixed->flags & kGlesFixedNormalStale);

    // Nothing changed: nothing is written again.
    memset(fixed->vertex_block + 304, 0, 4);
    gles_fixed_upload_matrices(gl);
    EXPECT_EQ(0.0f, Vertex(304));

    L.glEnable(GL_RESCALE_NORMAL);
    gles_fixed_upload_matrices(gl);
    EXPECT_FLOAT_EQ(1.0f, Vertex(192)) << "rescaled to unit length";
    EXPECT_FLOAT_EQ(1.0f, Vertex(192 + 32 + 8));

    L.glDisable(GL_RESCALE_NORMAL);
    L.glLoadIdentity();
    L.glScalef(2, 3, 0);
    gles_fixed_upload_matrices(gl);
    EXPECT_FLOAT_EQ(0.0f, Vertex(192));
    EXPECT_FLOAT_EQ(0.0f, Vertex(192 + 16 + 4));
    EXPECT_FLOAT_EQ(6.0f, Vertex(192 + 32 + 8)) << "the cofactor of a singular matrix";
    // A singular matrix that is not symmetric tells the cofactor matrix
    // from the adjugate: rows (1, 2, 0), (0, 0, 0), (0, 0, 1) have the
    // cofactor matrix whose only non-zero row is the second, (-2, 1, 0).
    const float singular[16] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    L.glLoadMatrixf(singular);
    gles_fixed_upload_matrices(gl);
    const float cofactor_columns[3][3] = {{0, -2, 0}, {0, 1, 0}, {0, 0, 0}};
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t r = 0; r < 3; ++r) {
            EXPECT_FLOAT_EQ(cofactor_columns[c][r], Vertex(192 + 16 * c + 4 * r)) << "column " << c << " row " << r;
        }
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// Constant-size smooth points are rasterised a little larger; points of
// varying size take the size as an attribute instead.
TEST_F(GlesFixedEgl, PointStateSettlesPerDraw)
{
    L.glEnable(GL_POINT_SMOOTH);
    const struct {
        float size;
        float raster;
    } cases[] = {{3.2f, 3.99609375f}, {1.2f, 2.0f}, {7.5f, 7.5f}, {2000.0f, 1024.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        L.glPointSize(c.size);
        gles_fixed_update_point_state(gl, 1);
        EXPECT_EQ(c.raster, GlesState::S(gl).point_size_raster);
        EXPECT_NE(0u, fixed->fragment_key.words[0] & kGlesFkSmoothPoints);
        EXPECT_EQ(0u, fixed->vertex_key.words[0] & kGlesVkPointSizeVaries);
    }
    gles_fixed_update_point_state(gl, 4);
    EXPECT_EQ(0u, fixed->fragment_key.words[0] & kGlesFkSmoothPoints) << "not drawing points";
    const float attenuation[3] = {1, 0.5f, 0};
    L.glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
    EXPECT_NE(0u, fixed->vertex_key.words[0] & kGlesVkPointAttenuation);
    gles_fixed_update_point_state(gl, 1);
    EXPECT_NE(0u, fixed->vertex_key.words[0] & kGlesVkPointSizeVaries);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// The program caches of a fresh context: entries a draw or frame still
// holds are never handed out again, so a seventeenth held state doubles
// the kind; free entries go least recently used first and lose their
// mapping when taken.
TEST_F(GlesFixedEgl, HeldCacheEntriesGrowTheCacheAndFreeOnesGoLeastRecentlyUsedFirst)
{
    EXPECT_EQ(fixed->vertex_entry_count, 16u);
    EXPECT_EQ(fixed->fragment_entry_count, 16u);
    EXPECT_EQ(fixed->pipeline_entry_count, 16u);
    auto key = [](uint32_t n) {
        gles_fixed_fragment_key k = {};
        k.words[0] = 0x1u;  // unit 0 in use
        k.words[1] = n;
        k.words[2] = 0x100u + n;
        return k;
    };
    std::vector<gles_fixed_fragment_entry*> held;
    for (uint32_t n = 1; n <= 16; ++n) {
        gles_fixed_fragment_entry* entry = nullptr;
        ASSERT_EQ(gles_fixed_acquire_fragment_entry(gl, &entry), 0);
        const gles_fixed_fragment_key k = key(n);
        ASSERT_EQ(gles_fixed_store_fragment_entry(fixed, entry, &k), 0);
        gles_fixed_hold(entry);
        held.push_back(entry);
    }
    EXPECT_EQ(fixed->fragment_entry_count, 16u);
    gles_fixed_fragment_entry* seventeenth = nullptr;
    ASSERT_EQ(gles_fixed_acquire_fragment_entry(gl, &seventeenth), 0);
    EXPECT_EQ(fixed->fragment_entry_count, 32u);
    for (gles_fixed_fragment_entry* entry : held) {
        EXPECT_NE(entry, seventeenth);
    }
    const gles_fixed_fragment_key k17 = key(17);
    ASSERT_EQ(gles_fixed_store_fragment_entry(fixed, seventeenth, &k17), 0);

    // Every held state is still found; a stale combiner word of a unit not
    // in use finds the same entry, an unknown state none, and the hash is
    // reported either way.
    for (gles_fixed_fragment_entry* entry : held) {
        gles_fixed_release(entry);
    }
    uint32_t hash = 0;
    gles_fixed_fragment_key stale = key(3);
    stale.words[4] = 0xDEADu;
    EXPECT_EQ(gles_fixed_find_fragment_program(fixed, &stale, &hash), held[2]);
    EXPECT_EQ(hash, gles_fixed_key_hash(&stale));
    const gles_fixed_fragment_key unknown = key(99);
    hash = 0;
    EXPECT_EQ(gles_fixed_find_fragment_program(fixed, &unknown, &hash), nullptr);
    EXPECT_EQ(hash, gles_fixed_key_hash(&unknown));

    // The fifteen untouched new entries go first, then the least recently
    // used state (1), which is then no longer found; 3 was just used.
    std::vector<gles_fixed_fragment_entry*> taken;
    for (uint32_t i = 0; i < 16; ++i) {
        gles_fixed_fragment_entry* entry = nullptr;
        ASSERT_EQ(gles_fixed_acquire_fragment_entry(gl, &entry), 0);
        taken.push_back(entry);
        const gles_fixed_fragment_key k = key(100 + i);
        ASSERT_EQ(gles_fixed_store_fragment_entry(fixed, entry, &k), 0);
    }
    EXPECT_EQ(fixed->fragment_entry_count, 32u);
    EXPECT_EQ(taken.back(), held[0]);
    const gles_fixed_fragment_key k1 = key(1);
    EXPECT_EQ(gles_fixed_find_fragment_program(fixed, &k1, &hash), nullptr);
    const gles_fixed_fragment_key k2 = key(2);
    EXPECT_EQ(gles_fixed_find_fragment_program(fixed, &k2, &hash), held[1]);
}

// A pipeline entry is found only for the two entries it was made for.
TEST_F(GlesFixedEgl, PipelineEntriesMatchTheirStageEntriesByAddress)
{
    gles_fixed_fragment_entry* fragments[2] = {};
    ASSERT_EQ(gles_fixed_acquire_fragment_entry(gl, &fragments[0]), 0);
    const gles_fixed_fragment_key k = {};
    ASSERT_EQ(gles_fixed_store_fragment_entry(fixed, fragments[0], &k), 0);
    ASSERT_EQ(gles_fixed_acquire_fragment_entry(gl, &fragments[1]), 0);
    ASSERT_NE(fragments[0], fragments[1]);
    gles_fixed_vertex_entry* vertex = nullptr;
    ASSERT_EQ(gles_fixed_acquire_vertex_entry(gl, &vertex), 0);

    gles_fixed_pipeline_entry* entry = gles_fixed_acquire_pipeline_entry(gl, 0x1234u, vertex, fragments[0]);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->pipeline, nullptr);
    EXPECT_EQ(gles_fixed_find_pipeline(fixed, 0x1234u, vertex, fragments[0]), entry);
    EXPECT_EQ(gles_fixed_find_pipeline(fixed, 0x1234u, vertex, fragments[1]), nullptr);
    EXPECT_EQ(gles_fixed_find_pipeline(fixed, 0x1234u, nullptr, fragments[0]), nullptr);
    EXPECT_EQ(gles_fixed_find_pipeline(fixed, 0x4321u, vertex, fragments[0]), nullptr);
    // A draw-texture pipeline has no vertex entry.
    gles_fixed_pipeline_entry* drawtex = gles_fixed_acquire_pipeline_entry(gl, 0x77u, nullptr, fragments[1]);
    ASSERT_NE(drawtex, nullptr);
    EXPECT_NE(drawtex, entry);
    EXPECT_EQ(gles_fixed_find_pipeline(fixed, 0x77u, nullptr, fragments[1]), drawtex);
}

// Vertex entries share the output layout object of equivalent keys; a key
// of the same layout hash that is not equivalent replaces the mapped
// object, which lives on while entries hold it.  Resetting an entry drops
// only its own mapping.
TEST_F(GlesFixedEgl, VertexEntriesShareLayoutsOfEquivalentKeys)
{
    auto acquire = [&]() {
        gles_fixed_vertex_entry* entry = nullptr;
        EXPECT_EQ(gles_fixed_acquire_vertex_entry(gl, &entry), 0);
        return entry;
    };
    const gles_fixed_vertex_key a = {{kGlesVkFog, 0x1u}};
    const gles_fixed_vertex_key b = {{kGlesVkFog, 0x3u}};
    const gles_fixed_vertex_key c = {{kGlesVkFog | kGlesVkNormalize, 0x1u}};
    ASSERT_EQ(gles_fixed_layout_hash(&a), gles_fixed_layout_hash(&c));

    gles_fixed_vertex_entry* first = acquire();
    ASSERT_EQ(gles_fixed_store_vertex_entry(gl, first, &a), 0);
    ASSERT_NE(first->layout, nullptr);
    EXPECT_EQ(first->layout->reference_count, 2);  // the map's and the entry's
    gles_fixed_vertex_layout* shared = first->layout;
    gles_fixed_vertex_entry* second = acquire();
    ASSERT_NE(second, first);
    ASSERT_EQ(gles_fixed_store_vertex_entry(gl, second, &a), 0);
    EXPECT_EQ(second->layout, shared);
    EXPECT_EQ(shared->reference_count, 3);

    gles_fixed_vertex_entry* other = acquire();
    ASSERT_EQ(gles_fixed_store_vertex_entry(gl, other, &b), 0);
    EXPECT_NE(other->layout, shared);
    EXPECT_NE(other->layout->record.entries, nullptr);

    gles_fixed_vertex_entry* replacing = acquire();
    ASSERT_EQ(gles_fixed_store_vertex_entry(gl, replacing, &c), 0);
    EXPECT_NE(replacing->layout, shared);
    EXPECT_EQ(shared->reference_count, 2);  // only the two entries now

    // The second entry took the first one's mapping; resetting the first
    // leaves it, and drops the first's layout reference.
    uint32_t hash = 0;
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &a, &hash), second);
    EXPECT_EQ(hash, gles_fixed_vertex_hash(&a));
    gles_fixed_reset_vertex_entry(fixed, first);
    EXPECT_EQ(first->layout, nullptr);
    EXPECT_EQ(shared->reference_count, 1);
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &a, &hash), second);
    gles_fixed_reset_vertex_entry(fixed, second);
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &a, &hash), nullptr);
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &c, &hash), replacing);
    // A reset entry is the next one handed out.
    EXPECT_EQ(acquire(), second);
}


// The generated programs of a draw, as the stand-in compiler was asked
// for them while a recording ran: the fixed-function single compiles.
struct GeneratedStage {
    uint32_t stage;
    std::string source;
};

std::vector<GeneratedStage> GeneratedStages()
{
    std::vector<GeneratedStage> stages;
    for (uint32_t i = 0; i < cmpbe_test_record_call_count(); ++i) {
        const cmpbe_test_call* call = cmpbe_test_record_call(i);
        if (call != nullptr && call->single == 1 && call->flags == 15 && call->count == 1) {
            const cmpbe_test_stage& stage = call->stages[0];
            stages.push_back({stage.stage, std::string(reinterpret_cast<const char*>(stage.source),
                                                       strnlen(reinterpret_cast<const char*>(stage.source),
                                                               stage.source_size))});
        }
    }
    return stages;
}

GLuint BindTexture(GLenum unit)
{
    GLuint name = 0;
    L.glActiveTexture(unit);
    L.glGenTextures(1, &name);
    L.glBindTexture(GL_TEXTURE_2D, name);
    const uint8_t texel[4] = {200, 100, 50, 255};
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    L.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    L.glEnable(GL_TEXTURE_2D);
    return name;
}

// A lit, fogged, textured draw from client arrays generates one vertex and
// one fragment program through the compiler; the same state again finds
// both in the caches and generates nothing, and the frame completes.
TEST_F(GlesFixedEgl, DrawsGenerateTheirProgramsOnceAndReuseThem)
{
    const GLuint texture = BindTexture(GL_TEXTURE0);
    L.glEnable(GL_LIGHTING);
    L.glEnable(GL_LIGHT0);
    L.glEnable(GL_FOG);
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    static const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    static const float coords[] = {0, 0, 1, 0, 0.5f, 1};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glEnableClientState(GL_NORMAL_ARRAY);
    L.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glNormalPointer(GL_FLOAT, 0, normals);
    L.glTexCoordPointer(2, GL_FLOAT, 0, coords);
    {
        CmpbeTestRecording recording;
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<GeneratedStage> stages = GeneratedStages();
        ASSERT_EQ(stages.size(), 2u);
        EXPECT_EQ(stages[0].stage, 1u);
        EXPECT_EQ(stages[1].stage, 5u);
        for (const char* read : {"attr_Normal", "attr_TexCoord0", "var_FogDist", "u_Vertex[51]"}) {
            EXPECT_NE(stages[0].source.find(read), std::string::npos) << read << " in\n" << stages[0].source;
        }
        for (const char* read : {"sampler_Texture0", "var_TexCoord0", "var_FogDist", "var_Color"}) {
            EXPECT_NE(stages[1].source.find(read), std::string::npos) << read << " in\n" << stages[1].source;
        }
        // Normal, position, colour and unit 0's coordinates.
        EXPECT_EQ(gl->vertex_arrays.active_attrib_mask, 0x4Du);
        const uint32_t calls = cmpbe_test_record_call_count();
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        EXPECT_EQ(cmpbe_test_record_call_count(), calls) << "the second draw generated a program";
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    }
    // Both draws ran the same cached entries.
    uint32_t hash = 0;
    EXPECT_NE(gles_fixed_find_vertex_program(fixed, &fixed->vertex_key, &hash), nullptr);
    EXPECT_NE(gles_fixed_find_fragment_program(fixed, &fixed->fragment_key, &hash), nullptr);
    L.glFinish();
    L.glDeleteTextures(1, &texture);
}

using cstate_test::Followed;
using cstate_test::JobsSince;

// The alpha test reaches the generated fragment stage: glAlphaFunc's
// function and clamped reference while GL_ALPHA_TEST is on, nothing once
// it is off (the function is then "always").
TEST_F(GlesFixedEgl, AlphaTestReachesTheGeneratedFragmentStage)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    const struct {
        const char* what;
        std::function<void()> set;
        const char* test;  // null: no alpha test in the text
    } rows[] = {
        {"greater than 0.5", [] { L.glEnable(GL_ALPHA_TEST); L.glAlphaFunc(GL_GREATER, 0.5f); }, "if (!(a > r))"},
        {"reference clamped to 1", [] { L.glAlphaFunc(GL_LEQUAL, 1.5f); }, "float r = 1.000000000e+00;"},
        {"test off", [] { L.glDisable(GL_ALPHA_TEST); }, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CmpbeTestRecording recording;
        row.set();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        std::string fragment;
        for (const GeneratedStage& stage : GeneratedStages()) {
            if (stage.stage == 5) {
                fragment = stage.source;
            }
        }
        ASSERT_FALSE(fragment.empty()) << "each row's state is new to the cache";
        if (row.test != nullptr) {
            EXPECT_NE(fragment.find(row.test), std::string::npos) << fragment;
        } else {
            EXPECT_EQ(fragment.find("discard"), std::string::npos) << fragment;
        }
    }
}

// A lit, fogged, textured ES 1.1 draw runs on the device as a program object's
// does: its binning job reads the generated vertex program's binning and
// rendering code and the generated fragment program's code, and the
// frame's render job runs after it.  glDrawElements from a client index
// array draws the same way with the programs the arrays draw generated.
TEST_F(GlesFixedEgl, DrawsRunTheirGeneratedProgramsOnTheDevice)
{
    const GLuint texture = BindTexture(GL_TEXTURE0);
    L.glEnable(GL_LIGHTING);
    L.glEnable(GL_LIGHT0);
    L.glEnable(GL_FOG);
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    static const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    static const float coords[] = {0, 0, 1, 0, 0.5f, 1};
    static const GLushort indices[] = {0, 1, 2};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glEnableClientState(GL_NORMAL_ARRAY);
    L.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glNormalPointer(GL_FLOAT, 0, normals);
    L.glTexCoordPointer(2, GL_FLOAT, 0, coords);
    const struct {
        const char* what;
        std::function<void()> draw;
    } draws[] = {
        {"glDrawArrays", [] { L.glDrawArrays(GL_TRIANGLES, 0, 3); }},
        {"glDrawElements", [] { L.glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices); }},
    };
    CmpbeTestRecording recording;
    for (const auto& d : draws) {
        SCOPED_TRACE(d.what);
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        testing::internal::CaptureStderr();
        // Each frame starts cleared, so it never reloads the last one.
        L.glClear(GL_COLOR_BUFFER_BIT);
        d.draw();
        L.glFinish();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        // Neither a refused draw nor a faulting chain.
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // One vertex and one fragment program, generated by the first draw.
        EXPECT_EQ(GeneratedStages().size(), 2u);
        uint32_t hash = 0;
        const gles_fixed_vertex_entry* vertex = gles_fixed_find_vertex_program(fixed, &fixed->vertex_key, &hash);
        const gles_fixed_fragment_entry* fragment =
            gles_fixed_find_fragment_program(fixed, &fixed->fragment_key, &hash);
        ASSERT_NE(vertex, nullptr);
        ASSERT_NE(fragment, nullptr);
        const std::vector<KmdModelJob> ran = JobsSince(before);
        const auto binning = std::find_if(ran.begin(), ran.end(),
                                          [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; });
        ASSERT_NE(binning, ran.end()) << "the draw's binning job ran";
        // Variant 0 of a loaded vertex stage renders, variant 1 bins.
        EXPECT_EQ(Followed(*binning, Kmd::CP_POINTER_BINNING_VERTEX_PROGRAM), vertex->program.variants[1].code_address);
        EXPECT_EQ(Followed(*binning, Kmd::CP_POINTER_VERTEX_PROGRAM), vertex->program.variants[0].code_address);
        EXPECT_EQ(Followed(*binning, Kmd::CP_POINTER_FRAGMENT_PROGRAM), fragment->program.variants[0].code_address);
        EXPECT_NE(vertex->program.variants[0].code_address, 0u);
        EXPECT_NE(fragment->program.variants[0].code_address, 0u);
        EXPECT_TRUE(std::any_of(binning, ran.end(), [](const KmdModelJob& job) {
            return job.type == Kmd::GLES_JOB_RENDER;
        })) << "the frame's render job ran after the draw";
    }
    L.glDeleteTextures(1, &texture);
}

// The uniform-block sizes of the two generated stages as the device reads
// them: whole 32-byte units.
constexpr uint64_t kVertexBlockBytes = 3776;
constexpr uint64_t kFragmentBlockBytes = 864;

// The bytes of each uniform block the binning job's resource mapping names,
// by block length.
std::vector<std::vector<uint8_t>> BlocksOfLength(const KmdModelJob& job, uint64_t bytes)
{
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < job.followedCount && i < KMD_MODEL_JOB_POINTERS; ++i) {
        const KmdModelPointer& p = job.followed[i];
        if (p.what == Kmd::CP_POINTER_RMU_TABLE && p.bytes == bytes) {
            // The emulated device's addresses are the driver's own.
            const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p.address));
            blocks.emplace_back(at, at + bytes);
        }
    }
    return blocks;
}

// A binning job's uniform blocks of the two generated stages' lengths,
// copied while the job runs (its frame's memory goes back once it is done).
struct BinningBlocks {
    std::vector<std::vector<uint8_t>> vertex;
    std::vector<std::vector<uint8_t>> fragment;
};
bool CopyBinningBlocks(const KmdModelJob* job, BinningBlocks* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    seen->vertex = BlocksOfLength(*job, kVertexBlockBytes);
    seen->fragment = BlocksOfLength(*job, kFragmentBlockBytes);
    return true;
}

// The generated stages read the state's two uniform blocks: the binning
// job's resource mapping names a vertex block (for the binning and the
// rendering vertex stage) and a fragment block holding the state's bytes,
// and a light or current colour changed between two draws reaches the
// second draw's blocks while the first draw's keep what it drew with.
TEST_F(GlesFixedEgl, DrawsReadTheStatesUniformBlocksOnTheDevice)
{
    L.glEnable(GL_LIGHTING);
    L.glEnable(GL_LIGHT0);
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    static const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glEnableClientState(GL_NORMAL_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glNormalPointer(GL_FLOAT, 0, normals);
    const std::vector<uint8_t> zeros(kFragmentBlockBytes - 848, 0);
    std::vector<uint8_t> drawn[2];
    KmdJobRecorder<BinningBlocks> binning_jobs(CopyBinningBlocks);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            static const float red[] = {1, 0, 0, 1};
            L.glLightfv(GL_LIGHT0, GL_DIFFUSE, red);
            L.glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
        }
        binning_jobs.Forget();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
        ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<BinningBlocks> ran = binning_jobs.All();
        ASSERT_FALSE(ran.empty()) << "the draw's binning job ran";
        const std::vector<std::vector<uint8_t>>& vertex = ran.front().vertex;
        const std::vector<std::vector<uint8_t>>& fragment = ran.front().fragment;
        // The binning vertex stage shares the rendering stage's block.
        ASSERT_EQ(vertex.size(), 2u);
        EXPECT_EQ(vertex[0], vertex[1]);
        ASSERT_EQ(fragment.size(), 1u);
        EXPECT_EQ(vertex[0], std::vector<uint8_t>(fixed->vertex_block, fixed->vertex_block + kVertexBlockBytes));
        EXPECT_EQ(std::vector<uint8_t>(fragment[0].begin(), fragment[0].begin() + 848),
                  std::vector<uint8_t>(fixed->fragment_block, fixed->fragment_block + 848));
        EXPECT_EQ(std::vector<uint8_t>(fragment[0].begin() + 848, fragment[0].end()), zeros);
        drawn[pass] = vertex[0];
        drawn[pass].insert(drawn[pass].end(), fragment[0].begin(), fragment[0].end());
    }
    // The light and the colour changed bytes of both blocks.
    EXPECT_NE(std::vector<uint8_t>(drawn[0].begin(), drawn[0].begin() + kVertexBlockBytes),
              std::vector<uint8_t>(drawn[1].begin(), drawn[1].begin() + kVertexBlockBytes));
    float colour[4];
    memcpy(colour, drawn[1].data() + kVertexBlockBytes + 384, sizeof(colour));
    EXPECT_EQ(colour[0], 0.25f);
    EXPECT_EQ(colour[1], 0.5f);
    EXPECT_EQ(colour[2], 0.75f);
    EXPECT_EQ(colour[3], 1.0f);
}

// A frame still holding a draw's pipeline when its context ends keeps the
// fixed-function program the pipeline's instance runs: the surface's
// frame, released after the context, frees it last (the sanitizer sees any
// use of freed memory).  The second frame draws over the first without a
// clear, so it may have to keep its render list when it cannot reload the
// surface.
TEST_F(GlesFixedEgl, AFrameOutlivingItsContextKeepsTheProgramItRuns)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    L.glFinish();
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    L.glFinish();
    L.glGetError();
    ASSERT_EQ(EGL_TRUE, Egl().eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    ASSERT_EQ(EGL_TRUE, Egl().eglDestroyContext(dpy, context));
    context = EGL_NO_CONTEXT;
    ASSERT_EQ(EGL_TRUE, Egl().eglDestroySurface(dpy, surface));
    surface = EGL_NO_SURFACE;
}

// What a draw texture's binning job read of its vertex inputs, as the
// device followed them: each pass's vertex-input descriptors with their
// target sizes and buffer mapping, and the vertex block the one-entry
// vertex-buffer table names.
struct DrawtexInputsRead {
    std::vector<uint64_t> rendering;
    std::vector<uint64_t> binning;
    uint32_t rendering_sizes = 0;
    uint32_t binning_sizes = 0;
    uint64_t mappings = 0;
    uint64_t block = 0;
    std::vector<float> vertices;
};

DrawtexInputsRead ReadDrawtexInputs(const KmdModelJob& binning)
{
    DrawtexInputsRead read;
    // The emulated device's addresses are the driver's own.
    const auto* pso = reinterpret_cast<const cstate_pso*>(
        static_cast<uintptr_t>(cstate_test::Followed(binning, Kmd::CP_POINTER_PSO)));
    const auto* table = reinterpret_cast<const cstate_vbsharp*>(
        static_cast<uintptr_t>(cstate_test::Followed(binning, Kmd::CP_POINTER_RENDERING_VERTEX_BUFFERS)));
    if (pso == nullptr || table == nullptr ||
        cstate_test::Followed(binning, Kmd::CP_POINTER_BINNING_VERTEX_BUFFERS) != reinterpret_cast<uintptr_t>(table)) {
        return read;
    }
    const auto vibs = [pso](uint32_t byte, uint32_t count) {
        std::vector<uint64_t> words(count);
        memcpy(words.data(), pso->bytes + byte, count * sizeof(uint64_t));
        return words;
    };
    read.rendering = vibs(CSTATE_PSO_RENDERING_VIBS_BYTE, gles_block_load(*pso, CSTATE_PSO_NUM_RENDERING_VIB));
    read.binning = vibs(CSTATE_PSO_BINNING_VIBS_BYTE, gles_block_load(*pso, CSTATE_PSO_NUM_BINNING_VIB));
    read.rendering_sizes = gles_block_load(*pso, CSTATE_PSO_RENDERING_VIB_TARGET_SIZE);
    read.binning_sizes = gles_block_load(*pso, CSTATE_PSO_BINNING_VIB_TARGET_SIZE);
    read.mappings = gles_block_load(*pso, CSTATE_PSO_RENDERING_VB_MAPPING_LOW) |
                    gles_block_load(*pso, CSTATE_PSO_RENDERING_VB_MAPPING_HIGH) |
                    gles_block_load(*pso, CSTATE_PSO_BINNING_VB_MAPPING_LOW) |
                    gles_block_load(*pso, CSTATE_PSO_BINNING_VB_MAPPING_HIGH);
    read.block = gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_LOW) |
                 static_cast<uint64_t>(gles_block_load(*table, CSTATE_VBSHARP_ADDRESS_HIGH)) << 32;
    const uint32_t size = gles_block_load(*table, CSTATE_VBSHARP_SIZE);
    const auto* floats = reinterpret_cast<const float*>(static_cast<uintptr_t>(read.block));
    read.vertices.assign(floats, floats + size / sizeof(float));
    return read;
}

// Every fixed-function pipeline holds the working program its stages
// share, once, from its making to its end: a repeated draw finds its
// pipeline and takes nothing more, a draw texture makes its own pipeline.
// (The context's end lets every holder go; the sanitizer sees a leak or
// a use of freed memory.)
TEST_F(GlesFixedEgl, EachPipelineHoldsTheWorkingProgramOnce)
{
    const auto holders = [this] {
        return __atomic_load_n(&fixed->working_program->linked.reference_count, __ATOMIC_ACQUIRE);
    };
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    const int32_t before = holders();
    const struct {
        const char* what;
        std::function<void()> draw;
        int32_t pipelines;
    } steps[] = {
        {"first draw", [] { L.glDrawArrays(GL_TRIANGLES, 0, 3); }, 1},
        {"the same draw", [] { L.glDrawArrays(GL_TRIANGLES, 0, 3); }, 1},
        {"draw texture", [] { L.glDrawTexfOES(0, 0, 0, 8, 8); }, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        L.glClear(GL_COLOR_BUFFER_BIT);
        step.draw();
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(holders(), before + step.pipelines);
    }
    // Twenty more alpha-test references make twenty more pipelines, so
    // entries are made over again: each entry holding a pipeline still
    // holds the program once, and a remade entry let its old hold go.
    L.glEnable(GL_ALPHA_TEST);
    for (int i = 1; i <= 20; ++i) {
        L.glAlphaFunc(GL_GREATER, static_cast<float>(i) / 64.0f);
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    int32_t holding = 0;
    for (const cutils_list_node* node = fixed->pipeline_entries.first; node != nullptr; node = node->next) {
        const auto* entry = CONTAINER_OF(node, gles_fixed_pipeline_entry, header.node);
        if (entry->pipeline != nullptr) {
            EXPECT_EQ(entry->stage_resources, &fixed->working_program->linked);
            ++holding;
        }
    }
    EXPECT_EQ(holders(), before + holding);
}

// glDrawTexfOES with units 0 and 2 and fog runs the driver's own vertex
// text: the position and one coordinate per unit, the fog distance, and
// the attribute mask of position, unit 0 and unit 2.  The draw runs on
// the device: its inputs are the position and the two units' coordinates
// at the program's locations 0, 1 and 2 (unit 1, enabled without a
// texture, takes none), read from a vertex block in the device's memory
// that holds the corners and each unit's four (s, t) pairs from its
// texture's crop rectangle in corner order.
TEST_F(GlesFixedEgl, DrawTextureRunsItsOwnVertexProgram)
{
    const GLuint textures[2] = {BindTexture(GL_TEXTURE0), BindTexture(GL_TEXTURE2)};
    // Unit 2: a 4 x 2 texture cropped to its middle two columns.
    const uint8_t texels[4 * 2 * 4] = {};
    L.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    const GLint crop[4] = {1, 0, 2, 2};
    L.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    L.glActiveTexture(GL_TEXTURE1);
    L.glEnable(GL_TEXTURE_2D);
    L.glEnable(GL_FOG);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    PFNEGLCREATESYNCKHRPROC create_sync = nullptr;
    PFNEGLCLIENTWAITSYNCKHRPROC wait_sync = nullptr;
    PFNEGLDESTROYSYNCKHRPROC destroy_sync = nullptr;
    Resolve(create_sync, "eglCreateSyncKHR");
    Resolve(wait_sync, "eglClientWaitSyncKHR");
    Resolve(destroy_sync, "eglDestroySyncKHR");
    ASSERT_FALSE(HasFatalFailure());
    CmpbeTestRecording recording;
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    testing::internal::CaptureStderr();
    // The frame starts cleared, so it never reloads the surface.
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawTexfOES(0, 0, 0, 8, 8);
    EGLSyncKHR fence = create_sync(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(fence, EGL_NO_SYNC_KHR);
    const EGLTimeKHR ten_seconds = 10'000'000'000;
    EXPECT_EQ(wait_sync(dpy, fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, ten_seconds), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(destroy_sync(dpy, fence), EGL_TRUE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // Neither a refused draw nor a faulting chain.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    const std::vector<GeneratedStage> stages = GeneratedStages();
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0].source,
              "attribute vec4 attr_Position;\n"
              "attribute vec2 attr_TexCoord0;\n"
              "varying vec4 var_TexCoord0;\n"
              "attribute vec2 attr_TexCoord2;\n"
              "varying vec4 var_TexCoord2;\n"
              "varying float var_FogDist;\n"
              "void main() {\n"
              "    gl_Position = attr_Position;\n"
              "    var_TexCoord0 = vec4(attr_TexCoord0, 0.0, 1.0);\n"
              "    var_TexCoord2 = vec4(attr_TexCoord2, 0.0, 1.0);\n"
              "    var_FogDist = 0.0;\n"
              "}");
    // The fragment stage takes the current colour, not a vertex colour.
    EXPECT_EQ(stages[1].source.find("var_Color"), std::string::npos) << stages[1].source;
    gles_fixed_vertex_key key = {{kGlesVkDrawTexture | kGlesVkFog, 0x5}};
    uint32_t hash = 0;
    const gles_fixed_vertex_entry* entry = gles_fixed_find_vertex_program(fixed, &key, &hash);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->attribute_mask, 4u | 0x40u | 0x100u);
    // The program reads attr_TexCoord2 at location 2 in both passes.
    for (const auto& [count, locations] : {std::pair{entry->attributes.count0, entry->attributes.list0},
                                           std::pair{entry->attributes.count1, entry->attributes.list1}}) {
        EXPECT_EQ(std::vector<uint8_t>(locations, locations + count), (std::vector<uint8_t>{0, 1, 2}));
    }

    const std::vector<KmdModelJob> ran = cstate_test::JobsSince(before);
    const auto binning = std::find_if(ran.begin(), ran.end(),
                                      [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; });
    ASSERT_NE(binning, ran.end()) << "the draw's binning job ran";
    EXPECT_EQ(cstate_test::Followed(*binning, Kmd::CP_POINTER_VERTEX_PROGRAM), entry->program.variants[0].code_address);
    EXPECT_TRUE(std::any_of(binning, ran.end(), [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_RENDER; }))
        << "the frame's render job ran after the draw";
    const DrawtexInputsRead read = ReadDrawtexInputs(*binning);
    // Position, unit 0 at byte 64, unit 2 at byte 96: stride 16 or 8 in
    // bits 0-11, the offset in bits 12-23, the format in bits 24-31.
    const std::vector<uint64_t> inputs = {0x58000010u, 0x48000008u | (64u << 12), 0x48000008u | (96u << 12)};
    EXPECT_EQ(read.rendering, inputs);
    EXPECT_EQ(read.binning, inputs);
    // Components - 1 per input: 3, 1, 1; every input reads buffer 0.
    EXPECT_EQ(read.rendering_sizes, 0x17u);
    EXPECT_EQ(read.binning_sizes, 0x17u);
    EXPECT_EQ(read.mappings, 0u);
    // The block lies in the device's address window, as every record the
    // GPU reads does.
    int64_t users = 0;
    const auto window = reinterpret_cast<uintptr_t>(KmdModelWindow(&users));
    EXPECT_GE(read.block, window);
    EXPECT_LT(read.block, window + (uint64_t{1} << 32));
    EXPECT_EQ(read.block % 32, 0u);
    // The 16 x 16 surface's corners of (0, 0, 8, 8) at the near depth,
    // then unit 0's coordinates (its texture has no crop rectangle) and
    // unit 2's, s 0.25..0.75 and t 0..1.
    const std::vector<float> vertices = {-1, -1, 0, 1, -1, 0, 0, 1, 0, -1, 0, 1, 0, 0, 0, 1,
                                         0,  0,  0, 0, 0,  0, 0, 0,
                                         0.25f, 0, 0.25f, 1, 0.75f, 0, 0.75f, 1};
    EXPECT_EQ(read.vertices, vertices);

    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawTexfOES(0, 0, 0, 8, 8);
    EXPECT_EQ(GeneratedStages().size(), 2u) << "the same draw generated again";
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    L.glDeleteTextures(2, textures);
}

// Without a texture the draw texture still draws: one input, the position,
// from a 64-byte vertex block.
TEST_F(GlesFixedEgl, DrawTextureWithoutUnitsReadsThePositionOnly)
{
    size_t kept = 0;
    const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawTexfOES(4, 4, 0.5f, 8, 4);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    const std::vector<KmdModelJob> ran = cstate_test::JobsSince(before);
    const auto binning = std::find_if(ran.begin(), ran.end(),
                                      [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; });
    ASSERT_NE(binning, ran.end()) << "the draw's binning job ran";
    const DrawtexInputsRead read = ReadDrawtexInputs(*binning);
    EXPECT_EQ(read.rendering, std::vector<uint64_t>{0x58000010u});
    EXPECT_EQ(read.binning, std::vector<uint64_t>{0x58000010u});
    // (4, 4, 8, 4) on the 16 x 16 surface, halfway between near 0 and far 1.
    const std::vector<float> vertices = {-0.5f, -0.5f, 0.5f, 1, -0.5f, 0, 0.5f, 1,
                                         0.5f,  -0.5f, 0.5f, 1, 0.5f,  0, 0.5f, 1};
    EXPECT_EQ(read.vertices, vertices);
}

bool CopyDrawtexInputs(const KmdModelJob* job, DrawtexInputsRead* seen)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    *seen = ReadDrawtexInputs(*job);
    return true;
}

// Every form of the command draws the same rectangle from its own kind of
// values, a depth past either end taking that end; an empty rectangle or a
// missing vector is refused with its message and draws nothing.
TEST_F(GlesFixedEgl, EveryDrawTextureFormDrawsItsRectangleAndRefusesEmptyOnes)
{
    struct Form {
        const char* what;
        std::function<void()> draw;
        float z;  // the depth the rectangle lies at
    };
    static const GLfloat floats[5] = {4, 4, 2, 8, 4};
    static const GLint ints[5] = {4, 4, -1, 8, 4};
    static const GLshort shorts[5] = {4, 4, 0, 8, 4};
    static const GLfixed fixeds[5] = {4 << 16, 4 << 16, 0x4000, 8 << 16, 4 << 16};
    const Form forms[] = {
        {"f", [] { L.glDrawTexfOES(4, 4, 2, 8, 4); }, 1},
        {"fv", [] { L.glDrawTexfvOES(floats); }, 1},
        {"i", [] { L.glDrawTexiOES(4, 4, -1, 8, 4); }, 0},
        {"iv", [] { L.glDrawTexivOES(ints); }, 0},
        {"s", [] { L.glDrawTexsOES(4, 4, 0, 8, 4); }, 0},
        {"sv", [] { L.glDrawTexsvOES(shorts); }, 0},
        {"x", [] { L.glDrawTexxOES(4 << 16, 4 << 16, 0x4000, 8 << 16, 4 << 16); }, 0.25f},
        {"xv", [] { L.glDrawTexxvOES(fixeds); }, 0.25f},
    };
    KmdJobRecorder<DrawtexInputsRead> binning_jobs(CopyDrawtexInputs);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        L.glClear(GL_COLOR_BUFFER_BIT);
        binning_jobs.Forget();
        form.draw();
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<DrawtexInputsRead> ran = binning_jobs.All();
        ASSERT_EQ(ran.size(), 1u) << "the draw's binning job ran";
        const float z = form.z;
        const std::vector<float> vertices = {-0.5f, -0.5f, z, 1, -0.5f, 0, z, 1, 0.5f, -0.5f, z, 1, 0.5f, 0, z, 1};
        EXPECT_EQ(ran[0].vertices, vertices);
    }
    struct Refused {
        const char* what;
        std::function<void()> draw;
        const char* message;
    };
    const Refused refused[] = {
        {"width 0", [] { L.glDrawTexfOES(0, 0, 0, 0, 10); }, "<width> is less than or equal to 0"},
        {"height -1", [] { L.glDrawTexiOES(0, 0, 0, 10, -1); }, "<height> is less than or equal to 0"},
        {"no floats", [] { L.glDrawTexfvOES(nullptr); }, "input buffer pointer is NULL"},
        {"no ints", [] { L.glDrawTexivOES(nullptr); }, "input buffer pointer is NULL"},
        {"no shorts", [] { L.glDrawTexsvOES(nullptr); }, "input buffer pointer is NULL"},
        {"no fixed values", [] { L.glDrawTexxvOES(nullptr); }, "input buffer pointer is NULL"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        binning_jobs.Forget();
        r.draw();
        EXPECT_STREQ(r.message, gles_message_text(gles_error_save(gl).message));
        EXPECT_EQ(static_cast<GLenum>(GL_INVALID_VALUE), L.glGetError());
        L.glFinish();
        EXPECT_TRUE(binning_jobs.All().empty()) << "nothing drawn";
    }
}

// The address the first texture of a binning job's draw reads, copied
// while the job runs.
bool CopySampledAddress(const KmdModelJob* job, uint64_t* sampled)
{
    if (job->type != Kmd::GLES_JOB_BINNING) {
        return false;
    }
    namespace DL = DescLayout;
    const uint64_t dcd_address = cstate_test::Followed(*job, Kmd::CP_POINTER_DCD);
    *sampled = 0;
    if (dcd_address == 0) {
        return true;
    }
    // Descriptors name records by the low 32 bits of their addresses, in
    // the 4 GiB window of the one that names them.
    const auto named = [](const uint8_t* from, uint64_t low) {
        return reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(from) & ~uintptr_t{0xFFFFFFFF}) |
                                                (low & 0xFFFFFFFF));
    };
    const auto* dcd = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(dcd_address));
    const uint8_t* table = named(dcd, DL::Load<DL::Dcd::DescrTblPtr>(dcd));
    // The descriptor table's texture word, 24 bytes in: the first texture
    // descriptor's address / 16 in its low 28 bits.
    uint32_t textures = 0;
    memcpy(&textures, table + 24, sizeof(textures));
    if ((textures & 0x0FFFFFFFu) != 0) {
        *sampled = DL::Load<DL::Tsharp::SurfaceAddress>(named(dcd, static_cast<uint64_t>(textures & 0x0FFFFFFFu) * 16u));
    }
    return true;
}

// An OpenGL ES 1.1 texture made the target of an image of another
// texture's level samples that level's storage; the refusals come in the
// order of the checks with their messages.
TEST_F(GlesFixedEgl, AnImageTargetTextureSamplesTheImagesStorage)
{
    const auto create = Egl().eglCreateImageKHR;
    const auto destroy = Egl().eglDestroyImageKHR;
    const auto target_texture = Egl().glEGLImageTargetTexture2DOES;
    const GLuint source = BindTexture(GL_TEXTURE0);
    const EGLint level0[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = create(dpy, context, EGL_GL_TEXTURE_2D_KHR,
                               reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(source)), level0);
    ASSERT_NE(EGL_NO_IMAGE_KHR, image);
    const GLuint target = BindTexture(GL_TEXTURE0);
    target_texture(GL_TEXTURE_2D, image);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    KmdJobRecorder<uint64_t> sampled(CopySampledAddress);
    std::vector<uint64_t> addresses;
    for (GLuint name : {target, source}) {
        L.glBindTexture(GL_TEXTURE_2D, name);
        L.glClear(GL_COLOR_BUFFER_BIT);
        sampled.Forget();
        L.glDrawTexiOES(0, 0, 0, 8, 8);
        L.glFinish();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        const std::vector<uint64_t> ran = sampled.All();
        ASSERT_EQ(ran.size(), 1u);
        addresses.push_back(ran[0]);
    }
    EXPECT_NE(addresses[0], 0u);
    EXPECT_EQ(addresses[0], addresses[1]) << "the target samples the image's storage";

    int not_an_image = 0;
    const struct {
        const char* what;
        GLenum target;
        GLeglImageOES image;
        GLenum error;
        const char* message;
    } refused[] = {
        {"a cube map target", GL_TEXTURE_CUBE_MAP_OES, image, GL_INVALID_ENUM, "<target> is not an accepted value"},
        {"not an image", GL_TEXTURE_2D, &not_an_image, GL_INVALID_OPERATION, "<image> is not a valid EGLImage"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        target_texture(r.target, r.image);
        EXPECT_STREQ(r.message, gles_message_text(gles_error_save(gl).message));
        EXPECT_EQ(r.error, L.glGetError());
    }
    EXPECT_EQ(EGL_TRUE, destroy(dpy, image));
    L.glDeleteTextures(1, &target);
    L.glDeleteTextures(1, &source);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// Generated fragment programs still held by draws or frames are never
// overwritten: a seventeenth held state grows the fragment entries to 32.
TEST_F(GlesFixedEgl, SeventeenthHeldGeneratedFragmentStateGrowsThePool)
{
    std::vector<gles_fixed_fragment_entry*> held;
    for (uint32_t i = 0; i < 17; ++i) {
        gles_fixed_fragment_key key = fixed->fragment_key;
        key.words[1] = (key.words[1] & ~0xFFFFu) | (0x3000u + i);
        key.words[1] = (key.words[1] & ~(7u << 16)) | (4u << 16);
        gles_fixed_fragment_entry* entry = nullptr;
        ASSERT_EQ(gles_fixed_generate_fragment_program(gl, &key, &entry), 0) << i;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->hash, gles_fixed_key_hash(&key));
        gles_fixed_hold(entry);
        held.push_back(entry);
    }
    EXPECT_EQ(fixed->fragment_entry_count, 32u);
    for (uint32_t i = 0; i < 17; ++i) {
        for (uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(held[i], held[j]);
        }
    }
    for (gles_fixed_fragment_entry* entry : held) {
        gles_fixed_release(entry);
    }
}

// A draw whose program the compiler cannot build records the error and
// caches nothing; the next draw generates again.
TEST_F(GlesFixedEgl, DrawWithoutAProgramRecordsOutOfMemory)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    CmpbeTestRecording recording;
    cmpbe_test_fail_compiles(0, 1);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(static_cast<GLenum>(GL_OUT_OF_MEMORY), L.glGetError());
    uint32_t hash = 0;
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &fixed->vertex_key, &hash), nullptr);
    EXPECT_EQ(gles_fixed_find_fragment_program(fixed, &fixed->fragment_key, &hash), nullptr);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    L.glGetError();
    // The refused vertex stage, then both stages of the second draw.
    EXPECT_EQ(GeneratedStages().size(), 3u);
    EXPECT_NE(gles_fixed_find_vertex_program(fixed, &fixed->vertex_key, &hash), nullptr);
}


// An ES 1.1 application's frames: three lights (one spot, one attenuated),
// a shiny material, two textured units (modulate, then a combiner over
// unit 0's texture and the constant colour with coordinate generation and
// a texture matrix), a clip plane, every fog mode in turn, point sprites
// with distance attenuation, the model-view stack filled to its limit and
// emptied again, indexed triangles from client arrays and a draw texture,
// frame after frame.  Every frame draws on the device without a GL error
// or an ERROR line, the state reads back as set, and once each fog mode
// has been seen no frame generates a program.
TEST_F(GlesFixedEgl, AnApplicationsFramesRunOnTheDeviceAndReuseTheirPrograms)
{
    const GLuint textures[2] = {BindTexture(GL_TEXTURE0), BindTexture(GL_TEXTURE1)};
    L.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_INTERPOLATE);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GL_TEXTURE0);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_CONSTANT);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_SRC2_RGB, GL_PREVIOUS);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND2_RGB, GL_SRC_ALPHA);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_ADD_SIGNED);
    L.glTexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, 2);
    const float env_colour[4] = {0.25f, 0.5f, 0.75f, 1};
    L.glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, env_colour);
    L.glTexGeniOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES);
    L.glEnable(GL_TEXTURE_GEN_STR_OES);
    L.glMatrixMode(GL_TEXTURE);
    L.glRotatef(30, 0, 0, 1);
    L.glActiveTexture(GL_TEXTURE0);

    L.glMatrixMode(GL_PROJECTION);
    L.glFrustumf(-1, 1, -1, 1, 1, 10);
    L.glMatrixMode(GL_MODELVIEW);
    L.glTranslatef(0, 0, -3);

    L.glEnable(GL_LIGHTING);
    const float spot_position[4] = {0, 2, 0, 1};
    const float down[3] = {0, -1, 0};
    const float near_position[4] = {1, 1, 1, 1};
    const float yellow[4] = {1, 1, 0, 1};
    for (GLenum light : {GL_LIGHT0, GL_LIGHT1, GL_LIGHT3}) {
        L.glEnable(light);
        L.glLightfv(light, GL_SPECULAR, yellow);
    }
    L.glLightfv(GL_LIGHT1, GL_POSITION, spot_position);
    L.glLightfv(GL_LIGHT1, GL_SPOT_DIRECTION, down);
    L.glLightf(GL_LIGHT1, GL_SPOT_CUTOFF, 30);
    L.glLightf(GL_LIGHT1, GL_SPOT_EXPONENT, 8);
    L.glLightfv(GL_LIGHT3, GL_POSITION, near_position);
    L.glLightf(GL_LIGHT3, GL_LINEAR_ATTENUATION, 0.5f);
    L.glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, yellow);
    L.glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 32);
    L.glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1);
    L.glEnable(GL_COLOR_MATERIAL);

    const float plane[4] = {0, 1, 0, 0.5f};
    L.glClipPlanef(GL_CLIP_PLANE0, plane);
    L.glEnable(GL_CLIP_PLANE0);
    L.glEnable(GL_FOG);
    L.glFogf(GL_FOG_START, 1);
    L.glFogf(GL_FOG_END, 8);

    const float attenuation[3] = {1, 0.1f, 0.01f};
    L.glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
    L.glPointParameterf(GL_POINT_SIZE_MAX, 16);
    L.glTexEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
    ASSERT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());

    static const float positions[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    static const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    static const float colours[] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0.5f};
    static const float coords[] = {0, 0, 1, 0, 1, 1, 0, 1};
    static const GLubyte indices[] = {0, 1, 2, 0, 2, 3};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glEnableClientState(GL_NORMAL_ARRAY);
    L.glEnableClientState(GL_COLOR_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glNormalPointer(GL_FLOAT, 0, normals);
    L.glColorPointer(4, GL_FLOAT, 0, colours);
    for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
        L.glClientActiveTexture(unit);
        L.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        L.glTexCoordPointer(2, GL_FLOAT, 0, coords);
    }
    const std::vector<float> frustum_matrix = Floats(GL_PROJECTION_MATRIX, 16);

    const GLenum fog_modes[] = {GL_LINEAR, GL_EXP, GL_EXP2};
    constexpr int kFrames = 9;
    CmpbeTestRecording recording;
    uint32_t settled_calls = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const GLenum fog_mode = fog_modes[frame % 3];
        L.glFogf(GL_FOG_MODE, static_cast<float>(fog_mode));
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);

        // The model-view stack to its limit and back, one step per level.
        const std::vector<float> base = Floats(GL_MODELVIEW_MATRIX, 16);
        for (int depth = 1; depth < 32; ++depth) {
            L.glPushMatrix();
            L.glTranslatef(0.01f, 0, 0);
        }
        GLint depth = 0;
        L.glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
        EXPECT_EQ(depth, 32);
        EXPECT_FLOAT_EQ(Floats(GL_MODELVIEW_MATRIX, 16)[12], 0.31f);
        L.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, indices);
        for (int level = 1; level < 32; ++level) {
            L.glPopMatrix();
        }
        EXPECT_EQ(Floats(GL_MODELVIEW_MATRIX, 16), base);

        L.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, indices);
        L.glEnable(GL_POINT_SPRITE_OES);
        L.glDrawArrays(GL_POINTS, 0, 4);
        L.glDisable(GL_POINT_SPRITE_OES);
        L.glDrawTexfOES(2, 2, 0, 6, 6);
        L.glFinish();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

        // Four draws, each binned, then the frame's render job.
        const std::vector<KmdModelJob> ran = cstate_test::JobsSince(before);
        EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                                [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; }),
                  4);
        EXPECT_TRUE(std::any_of(ran.begin(), ran.end(),
                                [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_RENDER; }));

        float got = 0;
        L.glGetFloatv(GL_FOG_MODE, &got);
        EXPECT_EQ(got, static_cast<float>(fog_mode));
        EXPECT_EQ(Floats(GL_PROJECTION_MATRIX, 16), frustum_matrix);
        float cutoff = 0;
        L.glGetLightfv(GL_LIGHT1, GL_SPOT_CUTOFF, &cutoff);
        EXPECT_EQ(cutoff, 30.0f);
        GLint src = 0;
        L.glActiveTexture(GL_TEXTURE1);
        L.glGetTexEnviv(GL_TEXTURE_ENV, GL_SRC0_RGB, &src);
        L.glActiveTexture(GL_TEXTURE0);
        EXPECT_EQ(src, GL_TEXTURE0);
        if (frame == 2) {
            settled_calls = cmpbe_test_record_call_count();
        } else if (frame > 2) {
            EXPECT_EQ(cmpbe_test_record_call_count(), settled_calls) << "a frame of a seen state generated";
        }
    }
    // Three lights with a spot and an attenuated one; unit 1 generates its
    // coordinates with the normal map and has a texture matrix, which
    // marks unit 0's matrix too.
    const uint32_t vk0 = fixed->vertex_key.words[0];
    EXPECT_EQ((vk0 >> 9) & 3, 3u);
    EXPECT_NE(vk0 & kGlesVkSpot, 0u);
    EXPECT_NE(vk0 & kGlesVkAttenuated, 0u);
    EXPECT_NE(vk0 & kGlesVkSpecular, 0u);
    const uint32_t vk1 = fixed->vertex_key.words[1];
    EXPECT_EQ(vk1 & 0x03030303u, 0x02020303u);
    L.glDeleteTextures(2, textures);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}


// Less common draws an application makes each run on the device without a
// GL error or an ERROR line: skinned vertices over the matrix palette
// (whose matrices and vertex-unit count reach the vertex block), points
// sized per vertex, smooth wide lines, flat shading, reflection-map
// coordinate generation under lighting, a cube map sampled with
// normal-map coordinates, a draw texture partly off the
// surface, large smooth points with and without sprites, and indexed
// lit triangles from fixed-point, byte and short arrays.
TEST_F(GlesFixedEgl, LessCommonDrawsRunOnTheDevice)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    static const GLubyte mi[] = {0, 1, 1, 0, 2, 3, 3, 2};
    static const float w[] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    static const float sizes[] = {1, 2, 3, 4};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    struct Step {
        const char* what;
        std::function<void()> run;
        long binned;
    };
    const std::vector<Step> steps = {
        {"palette", [] {
            L.glEnable(GL_MATRIX_PALETTE_OES);
            L.glMatrixMode(GL_MATRIX_PALETTE_OES);
            for (GLuint k = 0; k < 4; ++k) {
                L.glCurrentPaletteMatrixOES(k);
                L.glLoadPaletteFromModelViewMatrixOES();
                L.glTranslatef(static_cast<float>(k), 0, 0);
            }
            L.glMatrixMode(GL_MODELVIEW);
            L.glEnableClientState(GL_MATRIX_INDEX_ARRAY_OES);
            L.glEnableClientState(GL_WEIGHT_ARRAY_OES);
            L.glMatrixIndexPointerOES(2, GL_UNSIGNED_BYTE, 0, mi);
            L.glWeightPointerOES(2, GL_FLOAT, 0, w);
            L.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            L.glDisableClientState(GL_MATRIX_INDEX_ARRAY_OES);
            L.glDisableClientState(GL_WEIGHT_ARRAY_OES);
            L.glDisable(GL_MATRIX_PALETTE_OES);
        }, 1},
        {"point size array", [] {
            L.glEnableClientState(GL_POINT_SIZE_ARRAY_OES);
            L.glPointSizePointerOES(GL_FLOAT, 0, sizes);
            L.glDrawArrays(GL_POINTS, 0, 4);
            L.glDisableClientState(GL_POINT_SIZE_ARRAY_OES);
        }, 1},
        {"smooth lines", [] {
             L.glEnable(GL_LINE_SMOOTH);
             L.glLineWidth(3);
             L.glDrawArrays(GL_LINE_LOOP, 0, 4);
             L.glDisable(GL_LINE_SMOOTH);
         }, 1},
        {"flat", [] {
             L.glShadeModel(GL_FLAT);
             L.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
             L.glShadeModel(GL_SMOOTH);
         }, 1},
        {"reflection-map coordinates", [] {
            const GLuint t = BindTexture(GL_TEXTURE0);
            L.glEnable(GL_LIGHTING);
            const float mode = GL_REFLECTION_MAP_OES;
            L.glTexGenfvOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, &mode);
            L.glEnable(GL_TEXTURE_GEN_STR_OES);
            L.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
            L.glDisable(GL_TEXTURE_GEN_STR_OES);
            L.glDisable(GL_LIGHTING);
            L.glDeleteTextures(1, &t);
        }, 1},
        {"fixed, byte and short arrays", [] {
             static const GLfixed fixed_positions[] = {-0x10000, -0x10000, 0, 0x10000, -0x10000, 0,
                                                       0x10000, 0x10000, 0, -0x10000, 0x10000, 0};
             static const GLubyte colours[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
             static const GLbyte normals[] = {0, 0, 127, 0, 0, 127, 0, 0, 127, 0, 0, 127};
             static const GLshort coords[] = {0, 0, 1, 0, 1, 1, 0, 1};
             static const GLushort indices[] = {0, 1, 2, 0, 2, 3};
             const GLuint t = BindTexture(GL_TEXTURE0);
             L.glEnable(GL_LIGHTING);
             L.glEnable(GL_LIGHT0);
             L.glEnable(GL_COLOR_MATERIAL);
             L.glEnableClientState(GL_COLOR_ARRAY);
             L.glEnableClientState(GL_NORMAL_ARRAY);
             L.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
             L.glVertexPointer(3, GL_FIXED, 0, fixed_positions);
             L.glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours);
             L.glNormalPointer(GL_BYTE, 0, normals);
             L.glTexCoordPointer(2, GL_SHORT, 0, coords);
             L.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, indices);
             L.glDisableClientState(GL_COLOR_ARRAY);
             L.glDisableClientState(GL_NORMAL_ARRAY);
             L.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
             L.glVertexPointer(3, GL_FLOAT, 0, positions);
             L.glDisable(GL_COLOR_MATERIAL);
             L.glDisable(GL_LIGHTING);
             L.glDeleteTextures(1, &t);
         }, 1},
        {"cube map with normal-map coordinates", [this] {
             GLuint t = 0;
             L.glGenTextures(1, &t);
             L.glBindTexture(GL_TEXTURE_CUBE_MAP_OES, t);
             const uint8_t texel[4] = {10, 20, 30, 255};
             for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z_OES; ++face) {
                 L.glTexImage2D(face, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
             }
             L.glTexParameteri(GL_TEXTURE_CUBE_MAP_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
             L.glEnable(GL_TEXTURE_CUBE_MAP_OES);
             L.glTexGeniOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES);
             L.glEnable(GL_TEXTURE_GEN_STR_OES);
             L.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
             // Unit 0 samples the cube map (kind 6) with generated coordinates.
             EXPECT_EQ(6u, fixed->fragment_key.words[2] >> 29);
             EXPECT_EQ(0x01010001u, fixed->vertex_key.words[1] & 0x01010101u);
             L.glDisable(GL_TEXTURE_GEN_STR_OES);
             L.glDisable(GL_TEXTURE_CUBE_MAP_OES);
             L.glDeleteTextures(1, &t);
         }, 1},
        {"draw texture off the surface", [] { L.glDrawTexiOES(-4, -4, 0, 30, 30); }, 1},
        {"large smooth points, sprites and not", [] {
            const GLuint t = BindTexture(GL_TEXTURE1);
            L.glTexEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
            L.glEnable(GL_POINT_SPRITE_OES);
            L.glEnable(GL_POINT_SMOOTH);
            L.glPointSize(40);
            L.glDrawArrays(GL_POINTS, 0, 4);
            L.glDisable(GL_POINT_SPRITE_OES);
            L.glDrawArrays(GL_POINTS, 0, 4);
            L.glDeleteTextures(1, &t);
            L.glActiveTexture(GL_TEXTURE0);
        }, 2},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        size_t kept = 0;
        const uint64_t before = KmdModelGlesJobs(nullptr, 0, &kept);
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);
        st.run();
        L.glFinish();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        const std::vector<KmdModelJob> ran = cstate_test::JobsSince(before);
        EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                                [](const KmdModelJob& job) { return job.type == Kmd::GLES_JOB_BINNING; }),
                  st.binned);
    }
    // Palette matrix k holds the translation (k, 0, 0); two units a vertex.
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(static_cast<float>(k), Vertex(1728 + 64 * k + 48)) << k;
    }
    uint32_t units = 0;
    memcpy(&units, fixed->vertex_block + 16, sizeof(units));
    EXPECT_EQ(2u, units);
}


// Frames that completed give their programs back: forty frames, each
// drawing with a new alpha-test reference (a new fragment state), reuse
// the sixteen fragment and pipeline entries a context starts with.
TEST_F(GlesFixedEgl, CompletedFramesGiveTheirCacheEntriesBack)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    L.glEnable(GL_ALPHA_TEST);
    CmpbeTestRecording recording;
    for (int frame = 0; frame < 40; ++frame) {
        L.glAlphaFunc(GL_GREATER, static_cast<float>(frame) / 64.0f);
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
    }
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    // One vertex program, then a fragment program per frame.
    EXPECT_EQ(GeneratedStages().size(), 41u);
    EXPECT_EQ(fixed->vertex_entry_count, 16u);
    EXPECT_EQ(fixed->fragment_entry_count, 16u);
    EXPECT_EQ(fixed->pipeline_entry_count, 16u);
}


// Two ES 1.1 contexts drawn in turn on one surface keep their own
// fixed-function state and programs: each frame draws without a GL error
// or an ERROR line, and a state set in one context never shows in the
// other.
TEST_F(GlesFixedEgl, TwoContextsDrawnInTurnKeepTheirOwnState)
{
    PFNEGLCREATECONTEXTPROC create_context = nullptr;
    PFNEGLDESTROYCONTEXTPROC destroy_context = nullptr;
    PFNEGLMAKECURRENTPROC make_current = nullptr;
    Resolve(create_context, "eglCreateContext");
    Resolve(destroy_context, "eglDestroyContext");
    Resolve(make_current, "eglMakeCurrent");
    ASSERT_FALSE(HasFatalFailure());
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    const EGLContext other = create_context(dpy, config, EGL_NO_CONTEXT, version);
    ASSERT_NE(other, EGL_NO_CONTEXT);
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    const EGLContext contexts[2] = {context, other};
    const GLenum fog_modes[2] = {GL_LINEAR, GL_EXP2};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(make_current(dpy, surface, surface, contexts[i]), EGL_TRUE);
        L.glEnableClientState(GL_VERTEX_ARRAY);
        L.glVertexPointer(3, GL_FLOAT, 0, positions);
        L.glEnable(GL_FOG);
        L.glFogf(GL_FOG_MODE, static_cast<float>(fog_modes[i]));
        if (i == 1) {
            L.glEnable(GL_LIGHTING);
            L.glMatrixMode(GL_PROJECTION);
            L.glOrthof(-2, 2, -2, 2, -1, 1);
        }
    }
    for (int frame = 0; frame < 6; ++frame) {
        const int i = frame % 2;
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_EQ(make_current(dpy, surface, surface, contexts[i]), EGL_TRUE);
        testing::internal::CaptureStderr();
        L.glClear(GL_COLOR_BUFFER_BIT);
        L.glDrawArrays(GL_TRIANGLES, 0, 3);
        L.glFinish();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        float mode = 0;
        L.glGetFloatv(GL_FOG_MODE, &mode);
        EXPECT_EQ(mode, static_cast<float>(fog_modes[i]));
        EXPECT_EQ(L.glIsEnabled(GL_LIGHTING), i == 1 ? GL_TRUE : GL_FALSE);
        EXPECT_FLOAT_EQ(Floats(GL_PROJECTION_MATRIX, 16)[0], i == 1 ? 0.5f : 1.0f);
    }
    ASSERT_EQ(make_current(dpy, surface, surface, context), EGL_TRUE);
    EXPECT_EQ(destroy_context(dpy, other), EGL_TRUE);
    L.glClear(GL_COLOR_BUFFER_BIT);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    L.glFinish();
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
}

// A generated vertex stage whose rendering executable reads one attribute
// into 17 registers (more ranges than the attribute map holds, as a tree
// scripted over the generator's bytes) is refused: the draw finds no
// program, nothing is cached, the program heap keeps no block of it, and
// the same state draws once the stage is sound again.
TEST_F(GlesFixedEgl, AVertexStageOfMoreRangesThanTheMapHoldsIsRefusedAndLeavesNothing)
{
    static const float positions[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    L.glEnableClientState(GL_VERTEX_ARRAY);
    L.glVertexPointer(3, GL_FLOAT, 0, positions);
    // The key the draw generates its vertex stage under (no lighting and no
    // fog: no eye-space position).
    gles_fixed_vertex_key key = fixed->vertex_key;
    gles_fixed_vertex_key_set(&key, 0, 2, 1, 0);
    uint32_t size = 0;
    uint32_t mask = 0;
    const std::unique_ptr<void, decltype(&free)> image(
        cmpbe_vertex_shadergen_generate_shader_with_mask(
            key.words, &size, &mask, [](uint32_t n) -> void* { return n == 0 ? nullptr : malloc(n); }, free),
        free);
    ASSERT_NE(image, nullptr);
    struct Blocks {
        std::vector<void*> all;
        ~Blocks()
        {
            for (void* block : all) {
                free(block);
            }
        }
    } blocks;
    cmpbe_chunk_stream stream = {};
    ASSERT_EQ(cmpbe_chunk_stream_init_for_read(
                  &stream,
                  [](void* user, uint32_t n) -> void* {
                      void* block = calloc(1, n);
                      static_cast<Blocks*>(user)->all.push_back(block);
                      return block;
                  },
                  0, nullptr, static_cast<const uint8_t*>(image.get()), size),
              0);
    stream.user_data = &blocks;
    cmpbe_chunk_DBS2* root = nullptr;
    ASSERT_EQ(cmpbe_chunk_read_DBS2(&stream, &root), 0);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->vertex, nullptr);
    cmpbe_chunk_CMMN* common = root->vertex->common;
    ASSERT_NE(common, nullptr);
    std::vector<cpom_input_element> registers;
    for (uint32_t r = 0; r < 17; ++r) {
        registers.push_back({0, r, 4});
    }
    cpom_input_item item = {0, 1, 0, static_cast<uint32_t>(registers.size()), registers.data()};
    bool scripted = false;
    for (uint32_t i = 0; i < common->ebin_count; ++i) {
        if ((common->ebins[i].variant & 0x200000u) != 0) {
            common->ebins[i].inputs = &item;
            common->ebins[i].input_count = 1;
            scripted = true;
        }
    }
    ASSERT_TRUE(scripted);
    ASSERT_GE(common->inputs.count, 1u);
    const cmem_heap& heap = gl->driver_context->memory.program_heap;
    auto live = [&heap] {
        uint64_t n = 0;
        for (const cutils_list_node* node = heap.allocator.spans.first; node != nullptr; node = node->next) {
            n += reinterpret_cast<const cmem_span*>(node)->allocated;
        }
        return n;
    };
    const uint64_t before = live();
    cmpbe_test_script_tree_bytes(image.get(), size, root);
    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    cmpbe_test_script_tree(nullptr, nullptr);
    L.glGetError();
    uint32_t hash = 0;
    EXPECT_EQ(gles_fixed_find_vertex_program(fixed, &key, &hash), nullptr);
    EXPECT_EQ(live(), before);

    L.glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), L.glGetError());
    EXPECT_NE(gles_fixed_find_vertex_program(fixed, &key, &hash), nullptr);
    L.glFinish();
}

}  // namespace gles_fixed_egl_test

// Unity builds put several of these files in one unit.
#undef EGL_FUNCTIONS
#undef GL_FUNCTIONS
