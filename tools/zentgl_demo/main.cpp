// Loads libzentgl.so from the folder given as the first argument and runs
// a small EGL client on it: a display, a config, a pbuffer, a context made
// current, a GL call, a swap, then a GBM window surface on the render node
// with a few swaps, and teardown, printing each step.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "gles/egl/winsys/gbm_api.h"

namespace {

// Every EGL, GBM and Kmd call here goes through a pointer that Get looks up in g_lib, which main
// sets once before the first lookup and leaves open until the process ends, so the pointers stay
// valid. A library that does not load, or a missing export, ends the run before the first step.
// After that, each outcome passes through Step, which counts failures in g_failures and lets the
// run go on, so one run can show several broken steps. Teardown goes in reverse: current context,
// surfaces and contexts, display, GBM device, then the node's descriptor.
void* g_lib = nullptr;

// Fn is a function type, not a pointer type, for example int(const char*, int). A missing name is
// printed and returned as null instead of ending the run, so main can make all its lookups and
// list every missing export at once.
template <typename Fn>
Fn* Get(const char* name)
{
    auto* fn = reinterpret_cast<Fn*>(dlsym(g_lib, name));
    if (fn == nullptr) {
        fprintf(stderr, "zentgl_demo: %s not exported\n", name);
    }
    return fn;
}

// FN(eglGetError) declares a local pointer eglGetError that hides the function declared in the
// header, so later calls read like ordinary EGL code. The :: in decltype is needed because the
// bare name would already mean the variable being declared.
#define FN(name) auto* name = Get<decltype(::name)>(#name)

// Failed steps so far; a nonzero count turns the exit status into 1.
int g_failures = 0;

// The label is padded to 44 columns so that the results line up; a longer label is printed whole
// and pushes its result to the right. The error code is shown for a failed step only.
void Step(bool ok, const char* what, EGLint error)
{
    printf("%-44s %s", what, ok ? "ok" : "FAILED");
    if (!ok) {
        printf(" (EGL error 0x%04x)", error);
        ++g_failures;
    }
    printf("\n");
}

// What es2_info prints of the current context: its strings, the
// extension count and a few limits.
void PrintGlInfo(__eglMustCastToProperFunctionPointerType (*get_proc)(const char*))
{
    using GetString = const unsigned char*(unsigned int);
    using GetIntegerv = void(unsigned int, int*);
    // The GL entry points come from eglGetProcAddress, handed in as get_proc, and not from Get.
    // The queries below need a current context, so main calls this function only after a
    // successful eglMakeCurrent.
    auto* get_string = reinterpret_cast<GetString*>(get_proc("glGetString"));
    auto* get_integerv = reinterpret_cast<GetIntegerv*>(get_proc("glGetIntegerv"));
    if (get_string == nullptr || get_integerv == nullptr) {
        // No EGL error is read here, so 0 stands in for the code. The failure still counts towards
        // the exit status.
        Step(false, "eglGetProcAddress glGetString, glGetIntegerv", 0);
        return;
    }
    const struct {
        const char* name;
        unsigned int token;
    } strings[] = {{"GL_VENDOR", 0x1F00}, {"GL_RENDERER", 0x1F01}, {"GL_VERSION", 0x1F02},
                   {"GL_SHADING_LANGUAGE_VERSION", 0x8B8C}};
    for (const auto& s : strings) {
        const unsigned char* text = get_string(s.token);
        printf("  %-28s %s\n", s.name, text != nullptr ? reinterpret_cast<const char*>(text) : "(null)");
    }
    const struct {
        const char* name;
        unsigned int token;
    } limits[] = {{"GL_NUM_EXTENSIONS", 0x821D}, {"GL_MAX_TEXTURE_SIZE", 0x0D33}, {"GL_MAX_VERTEX_ATTRIBS", 0x8869},
                  {"GL_MAX_TEXTURE_IMAGE_UNITS", 0x8872}, {"GL_MAX_RENDERBUFFER_SIZE", 0x84E8}};
    for (const auto& l : limits) {
        // A GL query that is refused leaves its output untouched, so -1 in the listing means the
        // context did not accept that token.
        int value = -1;
        get_integerv(l.token, &value);
        printf("  %-28s %d\n", l.name, value);
    }
}

}  // namespace

// Returns 2 for a missing argument, 1 when the library cannot be loaded, an export is missing or
// any step failed, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder of libzentgl.so>\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/libzentgl.so";
    // RTLD_NOW resolves the library's undefined functions at load time, so a missing dependency
    // shows up here through dlerror and not in the middle of a later step.
    g_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_lib == nullptr) {
        fprintf(stderr, "zentgl_demo: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    FN(eglGetError);
    FN(eglGetDisplay);
    FN(eglInitialize);
    FN(eglTerminate);
    FN(eglQueryString);
    FN(eglChooseConfig);
    FN(eglCreatePbufferSurface);
    FN(eglCreateWindowSurface);
    FN(eglDestroySurface);
    FN(eglCreateContext);
    FN(eglDestroyContext);
    FN(eglMakeCurrent);
    FN(eglSwapBuffers);
    FN(eglGetProcAddress);
    FN(eglReleaseThread);
    FN(gbm_create_device);
    FN(gbm_device_destroy);
    FN(gbm_surface_create);
    FN(gbm_surface_destroy);
    FN(gbm_surface_lock_front_buffer);
    FN(gbm_surface_release_buffer);
    FN(gbm_bo_get_width);
    FN(gbm_bo_get_height);
    FN(gbm_bo_get_stride);
    // These two have their signatures written out by hand instead of taken from a declaration, so
    // the types here must be kept equal to the library's own.
    auto* kmd_open = Get<int(const char*, int)>("KmdOpen");
    auto* kmd_close = Get<int(int)>("KmdClose");
    // Tested only after the last lookup, when Get has already named each missing export. Past this
    // point the pointers are called without further checks.
    if (eglGetError == nullptr || eglGetDisplay == nullptr || eglInitialize == nullptr || eglTerminate == nullptr ||
        eglQueryString == nullptr || eglChooseConfig == nullptr || eglCreatePbufferSurface == nullptr ||
        eglCreateWindowSurface == nullptr || eglDestroySurface == nullptr || eglCreateContext == nullptr ||
        eglDestroyContext == nullptr || eglMakeCurrent == nullptr || eglSwapBuffers == nullptr ||
        eglGetProcAddress == nullptr || eglReleaseThread == nullptr || gbm_create_device == nullptr ||
        gbm_device_destroy == nullptr || gbm_surface_create == nullptr || gbm_surface_destroy == nullptr ||
        gbm_surface_lock_front_buffer == nullptr || gbm_surface_release_buffer == nullptr ||
        gbm_bo_get_width == nullptr || gbm_bo_get_height == nullptr || gbm_bo_get_stride == nullptr ||
        kmd_open == nullptr || kmd_close == nullptr) {
        return 1;
    }

    printf("client extensions: %s\n", eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS));
    // The default display is a Wayland client and needs a compositor: with
    // none named by WAYLAND_DISPLAY the demo runs on a GBM display of the
    // render node of its own.
    const bool wayland = getenv("WAYLAND_DISPLAY") != nullptr;
    // With Wayland the node stays -1 and first_device stays null, which also makes the cleanup at
    // the end of main skip both.
    int first_node = wayland ? -1 : kmd_open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    gbm_device* first_device = first_node >= 0 ? gbm_create_device(first_node) : nullptr;
    auto* get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay dpy = wayland ? eglGetDisplay(EGL_DEFAULT_DISPLAY)
                     : first_device != nullptr && get_platform_display != nullptr
                         ? get_platform_display(EGL_PLATFORM_GBM_KHR, first_device, nullptr)
                         : EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    // The && keeps eglInitialize from being called without a display. If it is not reached, major
    // and minor keep their zeros and the next line prints EGL 0.0.
    Step(dpy != EGL_NO_DISPLAY && eglInitialize(dpy, &major, &minor) == EGL_TRUE,
         wayland ? "eglInitialize (default display)" : "eglInitialize (GBM display)", eglGetError());
    printf("EGL %d.%d, vendor \"%s\", version \"%s\", client APIs \"%s\"\n", major, minor,
           eglQueryString(dpy, EGL_VENDOR), eglQueryString(dpy, EGL_VERSION), eglQueryString(dpy, EGL_CLIENT_APIS));

    // Name and value pairs closed by EGL_NONE. The colour sizes are minimums, so 8 asks for at
    // least 8 bits a channel.
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                           EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig can succeed with no match at all, so count is tested as well; room for one
    // config means it is 1 at most.
    Step(eglChooseConfig(dpy, want, &config, 1, &count) == EGL_TRUE && count == 1, "eglChooseConfig (RGBA8 pbuffer)",
         eglGetError());
    const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, size);
    Step(pbuffer != EGL_NO_SURFACE, "eglCreatePbufferSurface 64x64", eglGetError());
    // One context of each API, made current and destroyed again.
    using ResetStatus = unsigned int();
    auto* reset_status = reinterpret_cast<ResetStatus*>(eglGetProcAddress("glGetGraphicsResetStatusEXT"));
    for (EGLint api : {1, 2, 3}) {
        const EGLint request[] = {EGL_CONTEXT_CLIENT_VERSION, api, EGL_NONE};
        EGLContext each = eglCreateContext(dpy, config, EGL_NO_CONTEXT, request);
        const bool bound = each != EGL_NO_CONTEXT && eglMakeCurrent(dpy, pbuffer, pbuffer, each) == EGL_TRUE;
        if (bound && reset_status != nullptr) {
            printf("OpenGL ES %d context: glGetGraphicsResetStatusEXT 0x%04x\n", api, reset_status());
        }
        // OpenGL ES 1 is left out because some of the values printed, such as
        // GL_SHADING_LANGUAGE_VERSION and GL_MAX_VERTEX_ATTRIBS, belong to the shader-based
        // versions.
        if (bound && api >= 2) {
            PrintGlInfo(eglGetProcAddress);
        }
        // The context is released before it is destroyed, since EGL puts off destroying a context
        // that is still current.
        const bool released = eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
        char step[96];
        snprintf(step, sizeof(step), "eglCreateContext, eglMakeCurrent, eglDestroyContext (OpenGL ES %d)", api);
        Step(bound && released && eglDestroyContext(dpy, each) == EGL_TRUE, step, eglGetError());
    }

    // This context, unlike those of the loop, is kept until the final teardown. It is a new one,
    // so a GL error left by the queries in PrintGlInfo cannot show up in its glGetError.
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
    Step(context != EGL_NO_CONTEXT, "eglCreateContext (OpenGL ES 3)", eglGetError());
    Step(eglMakeCurrent(dpy, pbuffer, pbuffer, context) == EGL_TRUE, "eglMakeCurrent", eglGetError());

    // A command whose state is kept (clears are not built yet).
    using BlendColor = void(float, float, float, float);
    using GetError = unsigned int();
    auto* blend_colour = reinterpret_cast<BlendColor*>(eglGetProcAddress("glBlendColor"));
    auto* get_error = reinterpret_cast<GetError*>(eglGetProcAddress("glGetError"));
    Step(blend_colour != nullptr && get_error != nullptr, "eglGetProcAddress glBlendColor, glGetError", eglGetError());
    if (blend_colour != nullptr && get_error != nullptr) {
        blend_colour(0.0f, 0.25f, 0.5f, 1.0f);
        // The GL error is printed for the reader only and does not count as a failed step.
        printf("glBlendColor, then glGetError: 0x%04x\n", get_error());
    }
    Step(eglSwapBuffers(dpy, pbuffer) == EGL_TRUE, "eglSwapBuffers (pbuffer)", eglGetError());

    // A window surface on a GBM device of the render node.
    int node = kmd_open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    // This device has its own descriptor, separate from first_node, so the whole block can be torn
    // down while dpy and its pbuffer still exist.
    gbm_device* device = node >= 0 ? gbm_create_device(node) : nullptr;
    Step(device != nullptr, "gbm_create_device (render node)", eglGetError());
    if (device != nullptr) {
        auto* platform_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        EGLDisplay gbm = platform_display(EGL_PLATFORM_GBM_KHR, device, nullptr);
        Step(gbm != EGL_NO_DISPLAY && eglInitialize(gbm, nullptr, nullptr) == EGL_TRUE,
             "eglInitialize (GBM display)", eglGetError());
        const EGLint window_want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NATIVE_VISUAL_ID, DRM_FORMAT_XRGB8888,
                                      EGL_RED_SIZE, 8, EGL_NONE};
        EGLConfig window_config = nullptr;
        Step(eglChooseConfig(gbm, window_want, &window_config, 1, &count) == EGL_TRUE && count == 1,
             "eglChooseConfig (XR24 window)", eglGetError());
        // The format is the one named in window_want, because the native surface has to suit the
        // config that the EGL surface is created with.
        gbm_surface* native =
            gbm_surface_create(device, 64, 32, DRM_FORMAT_XRGB8888, GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
        EGLSurface window = native == nullptr ? EGL_NO_SURFACE
                                              : eglCreateWindowSurface(gbm, window_config,
                                                                       reinterpret_cast<EGLNativeWindowType>(native),
                                                                       nullptr);
        Step(window != EGL_NO_SURFACE, "eglCreateWindowSurface 64x32", eglGetError());
        // Making this context current takes the place of the pbuffer context on this thread.
        EGLContext window_context = eglCreateContext(gbm, window_config, EGL_NO_CONTEXT, version);
        Step(window_context != EGL_NO_CONTEXT &&
                 eglMakeCurrent(gbm, window, window, window_context) == EGL_TRUE,
             "eglCreateContext, eglMakeCurrent (window)", eglGetError());
        // Each swap presents the frame's buffer as the surface's front
        // buffer, which the application locks for scan-out and gives back.
        for (int frame = 1; frame <= 3 && window != EGL_NO_SURFACE; ++frame) {
            bool swapped = eglSwapBuffers(gbm, window) == EGL_TRUE;
            // Read straight after the swap, before the lock, so the code belongs to
            // eglSwapBuffers. If the swap works but the lock fails, the step is reported as failed
            // with the swap's success code, 0x3000.
            EGLint error = eglGetError();
            // GBM allows the front buffer to be locked only after a successful swap, and once for
            // each swap.
            gbm_bo* front = swapped ? gbm_surface_lock_front_buffer(native) : nullptr;
            char what[64];
            snprintf(what, sizeof(what), "eglSwapBuffers (window), frame %d", frame);
            Step(front != nullptr, what, error);
            if (front != nullptr) {
                printf("  front buffer %ux%u, stride %u\n", gbm_bo_get_width(front), gbm_bo_get_height(front),
                       gbm_bo_get_stride(front));
                // Handing the buffer back lets the surface use it again; buffers kept locked would
                // leave later frames without a free one.
                gbm_surface_release_buffer(native, front);
            }
        }
        // The order matters: the context is released first, then the EGL objects go, and only
        // after eglTerminate the gbm_surface and the device they were built on.
        eglMakeCurrent(gbm, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroySurface(gbm, window);
        eglDestroyContext(gbm, window_context);
        Step(eglTerminate(gbm) == EGL_TRUE, "eglTerminate (GBM display)", eglGetError());
        if (native != nullptr) {
            gbm_surface_destroy(native);
        }
        gbm_device_destroy(device);
    }
    if (node >= 0) {
        // Closed after gbm_device_destroy, as the device works on this descriptor and does not
        // close it.
        kmd_close(node);
    }

    Step(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE, "eglMakeCurrent (release)",
         eglGetError());
    Step(eglDestroySurface(dpy, pbuffer) == EGL_TRUE && eglDestroyContext(dpy, context) == EGL_TRUE,
         "eglDestroySurface, eglDestroyContext", eglGetError());
    Step(eglTerminate(dpy) == EGL_TRUE && eglReleaseThread() == EGL_TRUE, "eglTerminate, eglReleaseThread",
         eglGetError());
    // dpy was opened on first_device when there is no Wayland display, so the device has to
    // outlast the eglTerminate above, and first_node has to outlast the device.
    if (first_device != nullptr) {
        gbm_device_destroy(first_device);
    }
    if (first_node >= 0) {
        kmd_close(first_node);
    }
    printf("%s\n", g_failures == 0 ? "zentgl_demo: done" : "zentgl_demo: some steps failed");
    return g_failures == 0 ? 0 : 1;
}
