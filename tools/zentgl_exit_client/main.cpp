// Makes an OpenGL ES 3 context current on a pbuffer of the default GBM
// display and returns from main without releasing anything, as clients
// that leave the clean-up to process exit do.
//
//   zentgl_exit_client [--work] [--terminate]
//
// --work clears the pbuffer and makes and deletes a program object first,
// so that the surface has a frame to flush when it is torn down.
// --terminate releases the binding and terminates the display before
// returning.  Exit status 0 when every call succeeded.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    bool work = false;
    bool terminate = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--work") == 0) {
            work = true;
        } else if (strcmp(argv[i], "--terminate") == 0) {
            terminate = true;
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) {
        fprintf(stderr, "no eglGetPlatformDisplayEXT\n");
        return 1;
    }
    EGLDisplay display = get_platform_display(EGL_PLATFORM_GBM_KHR, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        fprintf(stderr, "eglInitialize failed: 0x%x\n", eglGetError());
        return 1;
    }
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(display, wanted, &config, 1, &count) != EGL_TRUE || count < 1) {
        fprintf(stderr, "no pbuffer config\n");
        return 1;
    }
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    const EGLint surface_attributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        return 1;
    }
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    if (context == EGL_NO_CONTEXT || surface == EGL_NO_SURFACE ||
        eglMakeCurrent(display, surface, surface, context) != EGL_TRUE) {
        fprintf(stderr, "no current context: 0x%x\n", eglGetError());
        return 1;
    }
    if (work) {
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDeleteProgram(glCreateProgram());
        if (glGetError() != GL_NO_ERROR) {
            fprintf(stderr, "GL error\n");
            return 1;
        }
    }
    if (terminate) {
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_TRUE ||
            eglTerminate(display) != EGL_TRUE) {
            fprintf(stderr, "clean-up failed: 0x%x\n", eglGetError());
            return 1;
        }
    }
    return 0;
}
