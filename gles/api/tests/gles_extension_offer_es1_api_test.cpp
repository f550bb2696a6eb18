// Each extension the OpenGL ES 1.1 string offers works through
// libzentgl.so: its suffixed commands resolve through eglGetProcAddress and
// do their work on an ES 1.1 context without an error.
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gles/api/tests/gles_api_fixture.h"

namespace gles_extension_offer_es1_api_test {

using GlesApiTests::L;
using GlesApiTests::Symbol;

// One test drives a table of extension names and probe functions: it splits the driver's extension
// string into names, checks that each table row is listed, runs the row's probe, then reads the GL
// error state. Probes fetch suffixed commands with Proc and core ES 1.1 commands with Symbol, set
// some state and read it back. They share one context, so bindings, matrices and enables left by
// one probe are still there for the next. Probes therefore reset the state they depend on, and
// those that bind a framebuffer go back to framebuffer 0 before returning.
template <typename T>
T Proc(const char* name)
{
    // A null lookup result stays null through the cast, so callers test their pointers with
    // ASSERT_TRUE before the first call. The cast checks nothing about the signature; T has to
    // match the command named by the string.
    return reinterpret_cast<T>(L.GetProcAddress(name));
}

class GlesExtensionOfferEs1 : public GlesApiTests::GlesApiContext {
protected:
    void SetUp() override
    {
        GlesApiContext::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the flag is
        // tested here before going on to make a context current.
        if (!HasFatalFailure()) {
            MakeCurrent(1);
        }
    }
};

// Reading the error also clears it, so a call reports what was raised since the previous read.
// Robustness relies on this to consume the error it provokes before the table loop checks for a
// clean state.
GLenum Error()
{
    return Symbol<decltype(&::glGetError)>("glGetError")();
}

void FixedPoint()
{
    auto load = Proc<PFNGLLOADMATRIXXOESPROC>("glLoadMatrixxOES");
    auto translate = Proc<PFNGLTRANSLATEXOESPROC>("glTranslatexOES");
    auto get = Proc<PFNGLGETFIXEDVOESPROC>("glGetFixedvOES");
    auto clear = Proc<PFNGLCLEARCOLORXOESPROC>("glClearColorxOES");
    ASSERT_TRUE(load && translate && get && clear);
    // GLfixed is 16.16, so 0x10000 is 1.0, here placed on the diagonal at elements 0, 5, 10 and
    // 15.
    const GLfixed identity[16] = {0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000};
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_MODELVIEW);
    // Replacing the matrix rather than multiplying makes the translation read back below depend
    // only on the next call.
    load(identity);
    translate(0x20000, 0, 0);
    GLfixed matrix[16] = {};
    get(GL_MODELVIEW_MATRIX, matrix);
    // Matrices are column-major, so element 12 is the x translation: 0x20000 / 0x10000 = 2.0.
    EXPECT_EQ(0x20000, matrix[12]);
    clear(0x8000, 0, 0, 0x10000);
    GLfixed colour[4] = {};
    get(GL_COLOR_CLEAR_VALUE, colour);
    // 0x8000 is 0.5, which a float holds exactly, so the round trip can be compared for equality.
    EXPECT_EQ(0x8000, colour[0]);
}

// The projection, depth-clear and matrix calls are judged only by the error check in the table
// loop; the clip plane and depth range are also read back.
void SinglePrecision()
{
    auto ortho = Proc<PFNGLORTHOFOESPROC>("glOrthofOES");
    auto frustum = Proc<PFNGLFRUSTUMFOESPROC>("glFrustumfOES");
    auto range = Proc<PFNGLDEPTHRANGEFOESPROC>("glDepthRangefOES");
    auto depth = Proc<PFNGLCLEARDEPTHFOESPROC>("glClearDepthfOES");
    auto plane = Proc<PFNGLCLIPPLANEFOESPROC>("glClipPlanefOES");
    auto get_plane = Proc<PFNGLGETCLIPPLANEFOESPROC>("glGetClipPlanefOES");
    ASSERT_TRUE(ortho && frustum && range && depth && plane && get_plane);
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_PROJECTION);
    Symbol<decltype(&::glLoadIdentity)>("glLoadIdentity")();
    ortho(-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f);
    // A frustum needs positive near and far distances, hence 1 and 2, whereas the orthographic
    // call above may take a negative near value.
    frustum(-1.0f, 1.0f, -1.0f, 1.0f, 1.0f, 2.0f);
    range(0.25f, 0.75f);
    depth(0.5f);
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_MODELVIEW);
    // A clip plane is transformed by the inverse of the current modelview matrix when it is set.
    // FixedPoint leaves a translation of 2 in x there, which would turn the plane (1, 2, 3, 4)
    // into one whose last term is 4 - 1 * 2 = 2; with the identity it stays 4.
    Symbol<decltype(&::glLoadIdentity)>("glLoadIdentity")();
    const GLfloat equation[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    plane(GL_CLIP_PLANE0, equation);
    GLfloat back[4] = {};
    get_plane(GL_CLIP_PLANE0, back);
    EXPECT_EQ(4.0f, back[3]);
    GLfloat values[2] = {};
    Symbol<decltype(&::glGetFloatv)>("glGetFloatv")(GL_DEPTH_RANGE, values);
    // 0.25 and 0.75 are exact binary fractions, so no tolerance is needed.
    EXPECT_EQ(0.25f, values[0]);
    EXPECT_EQ(0.75f, values[1]);
}

void PointSizeArray()
{
    auto pointer = Proc<void (*)(GLenum, GLsizei, const void*)>("glPointSizePointerOES");
    ASSERT_TRUE(pointer);
    // GL keeps the client address and not a copy of the data, so the array is static and outlives
    // this function.
    static const GLfloat sizes[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    Symbol<decltype(&::glEnableClientState)>("glEnableClientState")(GL_POINT_SIZE_ARRAY_OES);
    // Stride 0 means tightly packed floats. The query below must return this same address, not
    // merely equal contents.
    pointer(GL_FLOAT, 0, sizes);
    void* back = nullptr;
    Symbol<decltype(&::glGetPointerv)>("glGetPointerv")(GL_POINT_SIZE_ARRAY_POINTER_OES, &back);
    EXPECT_EQ(sizes, back);
    EXPECT_EQ(GL_TRUE, Symbol<decltype(&::glIsEnabled)>("glIsEnabled")(GL_POINT_SIZE_ARRAY_OES));
    Symbol<decltype(&::glDisableClientState)>("glDisableClientState")(GL_POINT_SIZE_ARRAY_OES);
}

// A framebuffer of one renderbuffer of that format at that attachment,
// plus a colour renderbuffer when the attachment is not colour.
void Renderbuffer(GLenum format, GLenum attachment)
{
    auto gen_fb = Proc<PFNGLGENFRAMEBUFFERSOESPROC>("glGenFramebuffersOES");
    auto bind_fb = Proc<PFNGLBINDFRAMEBUFFEROESPROC>("glBindFramebufferOES");
    auto gen_rb = Proc<PFNGLGENRENDERBUFFERSOESPROC>("glGenRenderbuffersOES");
    auto bind_rb = Proc<PFNGLBINDRENDERBUFFEROESPROC>("glBindRenderbufferOES");
    auto storage = Proc<PFNGLRENDERBUFFERSTORAGEOESPROC>("glRenderbufferStorageOES");
    auto attach = Proc<PFNGLFRAMEBUFFERRENDERBUFFEROESPROC>("glFramebufferRenderbufferOES");
    auto status = Proc<PFNGLCHECKFRAMEBUFFERSTATUSOESPROC>("glCheckFramebufferStatusOES");
    auto is_fb = Proc<PFNGLISFRAMEBUFFEROESPROC>("glIsFramebufferOES");
    auto is_rb = Proc<PFNGLISRENDERBUFFEROESPROC>("glIsRenderbufferOES");
    auto get_rb = Proc<PFNGLGETRENDERBUFFERPARAMETERIVOESPROC>("glGetRenderbufferParameterivOES");
    auto get_att = Proc<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVOESPROC>("glGetFramebufferAttachmentParameterivOES");
    auto del_fb = Proc<PFNGLDELETEFRAMEBUFFERSOESPROC>("glDeleteFramebuffersOES");
    auto del_rb = Proc<PFNGLDELETERENDERBUFFERSOESPROC>("glDeleteRenderbuffersOES");
    // All thirteen commands are checked before any object is created, so a missing one ends the
    // probe without leaving a framebuffer bound.
    ASSERT_TRUE(gen_fb && bind_fb && gen_rb && bind_rb && storage && attach && status && is_fb && is_rb && get_rb &&
                get_att && del_fb && del_rb);
    GLuint framebuffer = 0;
    GLuint renderbuffers[2] = {};
    gen_fb(1, &framebuffer);
    gen_rb(2, renderbuffers);
    bind_fb(GL_FRAMEBUFFER_OES, framebuffer);
    // Generating only reserves a name; the first bind creates the object. The is_fb and is_rb
    // checks further down depend on both binds having happened.
    bind_rb(GL_RENDERBUFFER_OES, renderbuffers[0]);
    storage(GL_RENDERBUFFER_OES, format, 8, 8);
    GLint width = 0;
    get_rb(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_WIDTH_OES, &width);
    EXPECT_EQ(8, width);
    attach(GL_FRAMEBUFFER_OES, attachment, GL_RENDERBUFFER_OES, renderbuffers[0]);
    // There is no combined depth-stencil attachment point here, so a packed renderbuffer is
    // attached twice: at depth through the parameter and at stencil by this call.
    if (format == GL_DEPTH24_STENCIL8_OES) {
        attach(GL_FRAMEBUFFER_OES, GL_STENCIL_ATTACHMENT_OES, GL_RENDERBUFFER_OES, renderbuffers[0]);
    }
    // When the tested format is itself a colour format, renderbuffers[1] stays a reserved name
    // that is never bound, and the final delete still releases it.
    if (attachment != GL_COLOR_ATTACHMENT0_OES) {
        bind_rb(GL_RENDERBUFFER_OES, renderbuffers[1]);
        // The size repeats the 8 by 8 of the first renderbuffer, because attachments of different
        // sizes make an OES framebuffer incomplete.
        storage(GL_RENDERBUFFER_OES, GL_RGB565_OES, 8, 8);
        attach(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES, renderbuffers[1]);
    }
    GLint name = 0;
    get_att(GL_FRAMEBUFFER_OES, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_OES, &name);
    EXPECT_EQ(static_cast<GLint>(renderbuffers[0]), name);
    // The format is printed in hex on failure because several table rows share this function.
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_OES), status(GL_FRAMEBUFFER_OES)) << std::hex << format;
    EXPECT_EQ(GL_TRUE, is_fb(framebuffer));
    EXPECT_EQ(GL_TRUE, is_rb(renderbuffers[0]));
    // Clearing a buffer that the framebuffer lacks has no effect and raises no error, so one mask
    // serves all formats.
    Symbol<decltype(&::glClear)>("glClear")(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Later probes expect the default framebuffer to be bound.
    bind_fb(GL_FRAMEBUFFER_OES, 0);
    del_fb(1, &framebuffer);
    del_rb(2, renderbuffers);
    // Deletion does not alter the local variable, so it still holds the old name to query.
    EXPECT_EQ(GL_FALSE, is_fb(framebuffer));
}

void RenderMipmap()
{
    auto gen_fb = Proc<PFNGLGENFRAMEBUFFERSOESPROC>("glGenFramebuffersOES");
    auto bind_fb = Proc<PFNGLBINDFRAMEBUFFEROESPROC>("glBindFramebufferOES");
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTURE2DOESPROC>("glFramebufferTexture2DOES");
    auto status = Proc<PFNGLCHECKFRAMEBUFFERSTATUSOESPROC>("glCheckFramebufferStatusOES");
    auto mipmap = Proc<PFNGLGENERATEMIPMAPOESPROC>("glGenerateMipmapOES");
    ASSERT_TRUE(gen_fb && bind_fb && attach && status && mipmap);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D, texture);
    Symbol<decltype(&::glTexImage2D)>("glTexImage2D")(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      nullptr);
    // Derives the 4x4, 2x2 and 1x1 levels from the 8x8 base. Without this, level 1 would have no
    // image and the framebuffer below could not be complete.
    mipmap(GL_TEXTURE_2D);
    gen_fb(1, &framebuffer);
    bind_fb(GL_FRAMEBUFFER_OES, framebuffer);
    // The last argument picks level 1, the 4x4 image; rendering to a level other than 0 is what
    // this extension adds.
    attach(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D, texture, 1);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_OES), status(GL_FRAMEBUFFER_OES));
    bind_fb(GL_FRAMEBUFFER_OES, 0);
}

void ExtendedMatrixPalette()
{
    GLint matrices = 0;
    GLint units = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_MAX_PALETTE_MATRICES_OES, &matrices);
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_MAX_VERTEX_UNITS_OES, &units);
    EXPECT_GE(matrices, 32);
    EXPECT_GE(units, 4);
    auto current = Proc<PFNGLCURRENTPALETTEMATRIXOESPROC>("glCurrentPaletteMatrixOES");
    ASSERT_TRUE(current);
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_MATRIX_PALETTE_OES);
    // Palette indices start at 0, so 31 is the last one of the 32 matrices required above.
    current(31);
    // Leaves the matrix mode on modelview, so later matrix calls do not land in the palette.
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_MODELVIEW);
}

void BlendEquationSeparate()
{
    auto separate = Proc<PFNGLBLENDEQUATIONSEPARATEOESPROC>("glBlendEquationSeparateOES");
    ASSERT_TRUE(separate);
    // The two equations differ so that a driver applying one of them to both channels fails a
    // check below.
    separate(GL_FUNC_ADD_OES, GL_FUNC_REVERSE_SUBTRACT_OES);
    GLint rgb = 0;
    GLint alpha = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_BLEND_EQUATION_RGB_OES, &rgb);
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_BLEND_EQUATION_ALPHA_OES, &alpha);
    EXPECT_EQ(GL_FUNC_ADD_OES, rgb);
    EXPECT_EQ(GL_FUNC_REVERSE_SUBTRACT_OES, alpha);
}

void BlendFuncSeparate()
{
    auto separate = Proc<PFNGLBLENDFUNCSEPARATEOESPROC>("glBlendFuncSeparateOES");
    ASSERT_TRUE(separate);
    // The order is source RGB, destination RGB, source alpha, destination alpha. All four values
    // differ, so a swapped factor shows up in the two queries.
    separate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    GLint value = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_BLEND_SRC_ALPHA_OES, &value);
    EXPECT_EQ(GL_ONE, value);
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_BLEND_DST_RGB_OES, &value);
    EXPECT_EQ(GL_ONE_MINUS_SRC_ALPHA, value);
}

void BlendSubtract()
{
    auto equation = Proc<PFNGLBLENDEQUATIONOESPROC>("glBlendEquationOES");
    ASSERT_TRUE(equation);
    equation(GL_FUNC_SUBTRACT_OES);
    GLint value = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_BLEND_EQUATION_OES, &value);
    EXPECT_EQ(GL_FUNC_SUBTRACT_OES, value);
}

void QueryMatrix()
{
    auto query = Proc<PFNGLQUERYMATRIXXOESPROC>("glQueryMatrixxOES");
    ASSERT_TRUE(query);
    Symbol<decltype(&::glMatrixMode)>("glMatrixMode")(GL_MODELVIEW);
    Symbol<decltype(&::glLoadIdentity)>("glLoadIdentity")();
    Symbol<decltype(&::glScalef)>("glScalef")(3.0f, 1.0f, 1.0f);
    GLfixed mantissa[16] = {};
    GLint exponent[16] = {};
    // Each status bit marks one matrix entry as invalid, so 0 means all sixteen can be used.
    const GLbitfield status = query(mantissa, exponent);
    EXPECT_EQ(0u, status) << "every entry is valid";
    // An entry is its 16.16 mantissa times two to the exponent. The split is up to the driver:
    // 0x30000 with exponent 0 and 0x18000 with exponent 1 both give 3.0, so the product is
    // compared and not the parts.
    const double scale = static_cast<double>(mantissa[0]) / 65536.0 * static_cast<double>(1 << exponent[0]);
    EXPECT_EQ(3.0, scale);
}

void ExternalImage()
{
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_EXTERNAL_OES, texture);
    GLint bound = 0;
    Symbol<decltype(&::glGetIntegerv)>("glGetIntegerv")(GL_TEXTURE_BINDING_EXTERNAL_OES, &bound);
    EXPECT_EQ(static_cast<GLint>(texture), bound);
    Symbol<decltype(&::glEnable)>("glEnable")(GL_TEXTURE_EXTERNAL_OES);
    EXPECT_EQ(GL_TRUE, Symbol<decltype(&::glIsEnabled)>("glIsEnabled")(GL_TEXTURE_EXTERNAL_OES));
    Symbol<decltype(&::glDisable)>("glDisable")(GL_TEXTURE_EXTERNAL_OES);
    // This command is only looked up, not called, since the probe has no EGL image to pass to it.
    ASSERT_NE(nullptr, L.GetProcAddress("glEGLImageTargetTexture2DOES"));
}

void VertexArrays()
{
    auto gen = Proc<PFNGLGENVERTEXARRAYSOESPROC>("glGenVertexArraysOES");
    auto bind = Proc<PFNGLBINDVERTEXARRAYOESPROC>("glBindVertexArrayOES");
    auto is = Proc<PFNGLISVERTEXARRAYOESPROC>("glIsVertexArrayOES");
    auto remove = Proc<PFNGLDELETEVERTEXARRAYSOESPROC>("glDeleteVertexArraysOES");
    ASSERT_TRUE(gen && bind && is && remove);
    GLuint vao = 0;
    gen(1, &vao);
    bind(vao);
    EXPECT_EQ(GL_TRUE, is(vao));
    // The enable is recorded in the bound vertex array object. The checks below switch to object
    // 0, where it must be off, and back, where it must still be on.
    Symbol<decltype(&::glEnableClientState)>("glEnableClientState")(GL_COLOR_ARRAY);
    bind(0);
    EXPECT_EQ(GL_FALSE, Symbol<decltype(&::glIsEnabled)>("glIsEnabled")(GL_COLOR_ARRAY)) << "the default object's";
    bind(vao);
    EXPECT_EQ(GL_TRUE, Symbol<decltype(&::glIsEnabled)>("glIsEnabled")(GL_COLOR_ARRAY));
    bind(0);
    remove(1, &vao);
    EXPECT_EQ(GL_FALSE, is(vao));
}

void Discard()
{
    auto discard = Proc<PFNGLDISCARDFRAMEBUFFEREXTPROC>("glDiscardFramebufferEXT");
    ASSERT_TRUE(discard);
    // GL_COLOR_EXT and GL_DEPTH_EXT name buffers of the default framebuffer, while an application
    // framebuffer takes attachment points instead. This probe therefore needs framebuffer 0 bound,
    // as the earlier probes leave it.
    const GLenum attachments[] = {GL_COLOR_EXT, GL_DEPTH_EXT};
    discard(GL_FRAMEBUFFER_OES, 2, attachments);
}

void TextureStorage()
{
    auto storage = Proc<PFNGLTEXSTORAGE2DEXTPROC>("glTexStorage2DEXT");
    ASSERT_TRUE(storage);
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D, texture);
    // Two levels give 4x4 and 2x2; a 4x4 texture allows at most three. The call allocates them at
    // once and fixes the format, which the immutable flag reports.
    storage(GL_TEXTURE_2D, 2, GL_RGBA8_OES, 4, 4);
    GLint immutable = 0;
    Symbol<decltype(&::glGetTexParameteriv)>("glGetTexParameteriv")(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT_EXT,
                                                                    &immutable);
    EXPECT_EQ(GL_TRUE, immutable);
}

void MultisampledRenderToTexture()
{
    auto storage = Proc<PFNGLRENDERBUFFERSTORAGEMULTISAMPLEEXTPROC>("glRenderbufferStorageMultisampleEXT");
    auto attach = Proc<PFNGLFRAMEBUFFERTEXTURE2DMULTISAMPLEEXTPROC>("glFramebufferTexture2DMultisampleEXT");
    auto gen_fb = Proc<PFNGLGENFRAMEBUFFERSOESPROC>("glGenFramebuffersOES");
    auto bind_fb = Proc<PFNGLBINDFRAMEBUFFEROESPROC>("glBindFramebufferOES");
    auto gen_rb = Proc<PFNGLGENRENDERBUFFERSOESPROC>("glGenRenderbuffersOES");
    auto bind_rb = Proc<PFNGLBINDRENDERBUFFEROESPROC>("glBindRenderbufferOES");
    auto attach_rb = Proc<PFNGLFRAMEBUFFERRENDERBUFFEROESPROC>("glFramebufferRenderbufferOES");
    auto status = Proc<PFNGLCHECKFRAMEBUFFERSTATUSOESPROC>("glCheckFramebufferStatusOES");
    ASSERT_TRUE(storage && attach && gen_fb && bind_fb && gen_rb && bind_rb && attach_rb && status);
    GLuint texture = 0;
    GLuint renderbuffer = 0;
    GLuint framebuffer = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_2D, texture);
    Symbol<decltype(&::glTexImage2D)>("glTexImage2D")(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                      nullptr);
    gen_rb(1, &renderbuffer);
    bind_rb(GL_RENDERBUFFER_OES, renderbuffer);
    // The 4 samples and the 8x8 size must agree with the texture attachment below, or the
    // framebuffer is not complete.
    storage(GL_RENDERBUFFER_OES, 4, GL_DEPTH_COMPONENT16_OES, 8, 8);
    gen_fb(1, &framebuffer);
    bind_fb(GL_FRAMEBUFFER_OES, framebuffer);
    // The texture itself keeps single-sample storage; level 0 is attached with 4 samples, which
    // the driver resolves into it.
    attach(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D, texture, 0, 4);
    attach_rb(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES, GL_RENDERBUFFER_OES, renderbuffer);
    EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE_OES), status(GL_FRAMEBUFFER_OES));
    bind_fb(GL_FRAMEBUFFER_OES, 0);
}

void CubeMap()
{
    auto gen = Proc<PFNGLTEXGENIOESPROC>("glTexGeniOES");
    auto get = Proc<PFNGLGETTEXGENIVOESPROC>("glGetTexGenivOES");
    ASSERT_TRUE(gen && get);
    GLuint texture = 0;
    Symbol<decltype(&::glGenTextures)>("glGenTextures")(1, &texture);
    Symbol<decltype(&::glBindTexture)>("glBindTexture")(GL_TEXTURE_CUBE_MAP_OES, texture);
    // The six face enums are consecutive from positive X to negative Z, so the loop defines each
    // face with the same square size.
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z_OES; ++face) {
        Symbol<decltype(&::glTexImage2D)>("glTexImage2D")(face, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                                          nullptr);
    }
    Symbol<decltype(&::glEnable)>("glEnable")(GL_TEXTURE_CUBE_MAP_OES);
    // The STR target sets the generation mode for the three coordinates together.
    gen(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_REFLECTION_MAP_OES);
    GLint mode = 0;
    get(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, &mode);
    EXPECT_EQ(GL_REFLECTION_MAP_OES, mode);
    Symbol<decltype(&::glDisable)>("glDisable")(GL_TEXTURE_CUBE_MAP_OES);
}

void Robustness()
{
    auto status = Proc<PFNGLGETGRAPHICSRESETSTATUSEXTPROC>("glGetGraphicsResetStatusEXT");
    auto read = Proc<PFNGLREADNPIXELSEXTPROC>("glReadnPixelsEXT");
    ASSERT_TRUE(status && read);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), status());
    GLubyte pixel[4] = {};
    // One RGBA pixel of unsigned bytes takes 4 bytes, exactly the size passed.
    read(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, sizeof(pixel), pixel);
    EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), Error());
    // Four pixels need 2 * 2 * 4 = 16 bytes against the 4 passed, so the command must raise an
    // error instead of writing past the array.
    read(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, sizeof(pixel), pixel);
    EXPECT_EQ(static_cast<GLenum>(GL_INVALID_OPERATION), Error()) << "the buffer is too small";
}

// std::function lets plain probe functions sit in the same table as lambdas that bind a format and
// attachment for Renderbuffer.
struct Case {
    const char* extension;
    std::function<void()> calls;
};

// Rows run in this order on one context. A new probe should leave framebuffer 0 bound and no error
// pending, and should set any matrix or enable it relies on.
const Case kCases[] = {
    {"GL_OES_fixed_point", FixedPoint},
    {"GL_OES_single_precision", SinglePrecision},
    {"GL_OES_point_size_array", PointSizeArray},
    {"GL_OES_depth24", [] { Renderbuffer(GL_DEPTH_COMPONENT24_OES, GL_DEPTH_ATTACHMENT_OES); }},
    {"GL_OES_stencil8", [] { Renderbuffer(GL_STENCIL_INDEX8_OES, GL_STENCIL_ATTACHMENT_OES); }},
    {"GL_OES_framebuffer_object", [] { Renderbuffer(GL_DEPTH_COMPONENT16_OES, GL_DEPTH_ATTACHMENT_OES); }},
    {"GL_OES_packed_depth_stencil", [] { Renderbuffer(GL_DEPTH24_STENCIL8_OES, GL_DEPTH_ATTACHMENT_OES); }},
    {"GL_OES_rgb8_rgba8", [] { Renderbuffer(GL_RGB8_OES, GL_COLOR_ATTACHMENT0_OES); }},
    {"GL_OES_extended_matrix_palette", ExtendedMatrixPalette},
    {"GL_OES_blend_equation_separate", BlendEquationSeparate},
    {"GL_OES_blend_func_separate", BlendFuncSeparate},
    {"GL_OES_blend_subtract", BlendSubtract},
    {"GL_OES_query_matrix", QueryMatrix},
    {"GL_OES_EGL_image_external", ExternalImage},
    {"GL_OES_vertex_array_object", VertexArrays},
    {"GL_OES_fbo_render_mipmap", RenderMipmap},
    {"GL_ARM_rgba8", [] { Renderbuffer(GL_RGBA8_OES, GL_COLOR_ATTACHMENT0_OES); }},
    {"GL_EXT_discard_framebuffer", Discard},
    {"GL_EXT_texture_storage", TextureStorage},
    {"GL_EXT_multisampled_render_to_texture", MultisampledRenderToTexture},
    {"GL_OES_texture_cube_map", CubeMap},
    {"GL_EXT_robustness", Robustness},
};

TEST_F(GlesExtensionOfferEs1, EachOfferedExtensionWorksThroughEgl)
{
    std::istringstream in(
        reinterpret_cast<const char*>(Symbol<decltype(&::glGetString)>("glGetString")(GL_EXTENSIONS)));
    // Whole names are stored, so a name that is merely the prefix of a longer one does not count
    // as listed.
    std::set<std::string> listed;
    for (std::string name; in >> name;) {
        listed.insert(name);
    }
    for (const Case& c : kCases) {
        // Adds the extension name to failures reported inside the probes, whose own line numbers
        // do not tell which row was running.
        SCOPED_TRACE(c.extension);
        // A non-fatal check, so the probe still runs for an extension missing from the string.
        EXPECT_EQ(1u, listed.count(c.extension));
        // A fatal assertion inside a probe returns only from that probe; the loop goes on to the
        // error check and the remaining rows.
        c.calls();
        EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), Error());
    }
}

}  // namespace gles_extension_offer_es1_api_test
