/* A GLES 2 client as applications are written: compiled against the
 * installed pkg-config files (egl, glesv2, gbm) and linked with -lEGL
 * -lGLESv2, no knowledge of the driver behind them.  It opens the default
 * GBM display, draws one cleared frame into a pbuffer and reads a pixel
 * back, and exits 0 when every call succeeded. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gbm.h>
#include <stdio.h>

static int fail(const char* what)
{
    fprintf(stderr, "gles_client: %s failed (EGL 0x%04x, GL 0x%04x)\n", what, eglGetError(), glGetError());
    return 1;
}

int main(void)
{
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (get_platform_display == NULL) {
        return fail("eglGetProcAddress(eglGetPlatformDisplayEXT)");
    }
    EGLDisplay display = get_platform_display(EGL_PLATFORM_GBM_KHR, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        return fail("eglInitialize");
    }
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                     EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                     EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(display, config_attribs, &config, 1, &count) || count != 1) {
        return fail("eglChooseConfig");
    }
    const EGLint surface_attribs[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attribs);
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
    if (surface == EGL_NO_SURFACE || context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, surface, surface, context)) {
        return fail("eglCreatePbufferSurface, eglCreateContext, eglMakeCurrent");
    }
    printf("GL_VENDOR: %s\nGL_RENDERER: %s\nGL_VERSION: %s\n", (const char*)glGetString(GL_VENDOR),
           (const char*)glGetString(GL_RENDERER), (const char*)glGetString(GL_VERSION));
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    if (glGetError() != GL_NO_ERROR) {
        return fail("glClear, glReadPixels");
    }
    /* The GBM interface and its format codes come from the same installation,
     * for compositors. */
    struct gbm_device* (*volatile create_gbm)(int) = gbm_create_device;
    (void)create_gbm;
    if (GBM_FORMAT_XRGB8888 != 0x34325258u) {
        return fail("GBM_FORMAT_XRGB8888");
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglDestroySurface(display, surface);
    eglTerminate(display);
    printf("gles_client: ok\n");
    return 0;
}
