// The EGL fixture for the suites that also call the library's EGL and GBM
// exports through the EGL tests' table `L` (syncs, images, dma-buf
// buffers): an OpenGL ES 3.2 context current on a pbuffer of a GBM
// display of the emulated render node.  A header of its own, since `L`
// is a name most suites on the fixture give their own tables.
#ifndef GLES_CSTATE_TESTS_GLES_EGL_EXPORTS_FIXTURE_H
#define GLES_CSTATE_TESTS_GLES_EGL_EXPORTS_FIXTURE_H

#include "gles/cstate/tests/gles_egl_fixture.h"
#include "gles/egl/tests/zentgl_exports.h"

namespace cstate_test {

// The commands that build and use a program from shader texts; a
// suite's own table derives from it and ResolveProgramProcs fills it.
struct GlProgramProcs {
    GLuint (*CreateShader)(GLenum) = nullptr;
    void (*ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*) = nullptr;
    void (*CompileShader)(GLuint) = nullptr;
    void (*DeleteShader)(GLuint) = nullptr;
    GLuint (*CreateProgram)(void) = nullptr;
    void (*AttachShader)(GLuint, GLuint) = nullptr;
    void (*LinkProgram)(GLuint) = nullptr;
    void (*GetProgramiv)(GLuint, GLenum, GLint*) = nullptr;
    void (*UseProgram)(GLuint) = nullptr;
    void (*DeleteProgram)(GLuint) = nullptr;
};

class GlesEglExportsTest : public GlesEglTest {
protected:
    static void ResolveProgramProcs(GlProgramProcs& p)
    {
        ResolveProc(p.CreateShader, "glCreateShader");
        ResolveProc(p.ShaderSource, "glShaderSource");
        ResolveProc(p.CompileShader, "glCompileShader");
        ResolveProc(p.DeleteShader, "glDeleteShader");
        ResolveProc(p.CreateProgram, "glCreateProgram");
        ResolveProc(p.AttachShader, "glAttachShader");
        ResolveProc(p.LinkProgram, "glLinkProgram");
        ResolveProc(p.GetProgramiv, "glGetProgramiv");
        ResolveProc(p.UseProgram, "glUseProgram");
        ResolveProc(p.DeleteProgram, "glDeleteProgram");
    }

    explicit GlesEglExportsTest(EGLint width = 16, EGLint height = 16)
        : GlesEglTest(EglContextSetup{.major = 3,
                                     .minor = 2,
                                     .width = width,
                                     .height = height,
                                     .display = EglContextSetup::Display::kGbm})
    {
    }
    static void SetUpTestSuite()
    {
        GlesEglTest::SetUpTestSuite();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(ResolveZentglExports(Library()));
    }
};

}  // namespace cstate_test

#endif
