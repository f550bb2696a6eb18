// A Wayland EGL client of the shape of es2gears_wayland, linked with the
// system's libwayland-egl before libzentgl.so: it wraps a wl_surface of the
// compositor named by WAYLAND_DISPLAY in a wl_egl_window, clears and
// presents frames through EGL and GLES 2 and resizes the window halfway,
// reading the attached size back through the window's library.
//
//   zentgl_wayland_client [--frames N] [--creator system|zentgl]
//
// The window comes from the wl_egl_window_create the program links (the
// system's, found first) or from libzentgl's own.  Exit status 0 when every
// call succeeded.
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>
#include <wayland-egl.h>

namespace {

struct Globals {
    wl_compositor* compositor = nullptr;
};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    if (strcmp(interface, "wl_compositor") == 0) {
        static_cast<Globals*>(data)->compositor =
            static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    }
}

void GlobalRemove(void*, wl_registry*, uint32_t) {}

// The wl_egl_window functions of the library that makes the window.
struct WindowFunctions {
    decltype(&wl_egl_window_create) create;
    decltype(&wl_egl_window_resize) resize;
    decltype(&wl_egl_window_get_attached_size) attached;
    decltype(&wl_egl_window_destroy) destroy;
};

// The file of the library that defines the function; empty when none
// is found.
const char* LibraryOf(void* function)
{
    Dl_info info;
    if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return info.dli_fname;
}

// libzentgl's own: looked up in the library that answers eglGetDisplay.
bool ZentglWindowFunctions(WindowFunctions& out)
{
    const char* file = LibraryOf(reinterpret_cast<void*>(&eglGetDisplay));
    if (file[0] == '\0') {
        return false;
    }
    void* library = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    out.create = reinterpret_cast<decltype(out.create)>(dlsym(library, "wl_egl_window_create"));
    out.resize = reinterpret_cast<decltype(out.resize)>(dlsym(library, "wl_egl_window_resize"));
    out.attached = reinterpret_cast<decltype(out.attached)>(dlsym(library, "wl_egl_window_get_attached_size"));
    out.destroy = reinterpret_cast<decltype(out.destroy)>(dlsym(library, "wl_egl_window_destroy"));
    // The program links the library: it stays loaded.
    dlclose(library);
    return out.create != nullptr && out.resize != nullptr && out.attached != nullptr && out.destroy != nullptr;
}

int Fail(const char* what)
{
    fprintf(stderr, "zentgl_wayland_client: %s failed (EGL error 0x%04x)\n", what, eglGetError());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 300;
    const char* creator = "system";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--frames") == 0) {
            frames = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--creator") == 0) {
            creator = argv[i + 1];
        }
    }
    WindowFunctions window_functions = {wl_egl_window_create, wl_egl_window_resize, wl_egl_window_get_attached_size,
                                        wl_egl_window_destroy};
    if (strcmp(creator, "zentgl") == 0 && !ZentglWindowFunctions(window_functions)) {
        fprintf(stderr, "zentgl_wayland_client: libzentgl's wl_egl_window functions not found\n");
        return 1;
    }
    // The program stands for applications linked with libwayland-egl
    // first: a link that put libzentgl first would test nothing of that.
    const char* linked = LibraryOf(reinterpret_cast<void*>(&wl_egl_window_create));
    if (strstr(linked, "libwayland-egl") == nullptr) {
        fprintf(stderr, "zentgl_wayland_client: wl_egl_window_create is linked from %s, not libwayland-egl\n",
                linked);
        return 1;
    }

    wl_display* connection = wl_display_connect(nullptr);
    if (connection == nullptr) {
        fprintf(stderr, "zentgl_wayland_client: no compositor at WAYLAND_DISPLAY\n");
        return 1;
    }
    Globals globals;
    static const wl_registry_listener listener = {Global, GlobalRemove};
    wl_registry* registry = wl_display_get_registry(connection);
    wl_registry_add_listener(registry, &listener, &globals);
    if (wl_display_roundtrip(connection) < 0 || globals.compositor == nullptr) {
        fprintf(stderr, "zentgl_wayland_client: the compositor has no wl_compositor\n");
        return 1;
    }
    wl_surface* surface = wl_compositor_create_surface(globals.compositor);
    int width = 300;
    int height = 300;
    wl_egl_window* window = window_functions.create(surface, width, height);
    if (window == nullptr) {
        fprintf(stderr, "zentgl_wayland_client: wl_egl_window_create failed\n");
        return 1;
    }

    EGLDisplay display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(connection));
    EGLint major = 0;
    EGLint minor = 0;
    if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) {
        return Fail("eglInitialize");
    }
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                           EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(display, want, &config, 1, &count) != EGL_TRUE || count < 1) {
        return Fail("eglChooseConfig");
    }
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, version);
    EGLSurface egl_surface =
        eglCreateWindowSurface(display, config, reinterpret_cast<EGLNativeWindowType>(window), nullptr);
    if (context == EGL_NO_CONTEXT || egl_surface == EGL_NO_SURFACE) {
        return Fail("eglCreateContext, eglCreateWindowSurface");
    }
    if (eglMakeCurrent(display, egl_surface, egl_surface, context) != EGL_TRUE) {
        return Fail("eglMakeCurrent");
    }
    printf("EGL %d.%d, %s, window from %s's wl_egl_window_create\n", major, minor,
           eglQueryString(display, EGL_VENDOR), strcmp(creator, "zentgl") == 0 ? "libzentgl" : "libwayland-egl");

    // Frames are presented on the driver's completion thread, so the
    // attached size may read the size of an earlier frame.
    int failures = 0;
    int previous_width = width;
    int previous_height = height;
    int attached_width = 0;
    int attached_height = 0;
    const int first_width = width;
    const int first_height = height;
    bool seen_attach = false;
    for (int frame = 0; frame < frames && failures == 0; ++frame) {
        if (frame == frames / 2) {
            width = 240;
            height = 180;
            window_functions.resize(window, width, height, 0, 0);
        }
        glViewport(0, 0, width, height);
        glClearColor(static_cast<float>(frame % 64) / 64.0f, 0.2f, 0.4f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (eglSwapBuffers(display, egl_surface) != EGL_TRUE) {
            failures += Fail("eglSwapBuffers");
            break;
        }
        window_functions.attached(window, &attached_width, &attached_height);
        // Presents may lag the swaps by several frames: the attached size is
        // the current one, the one before the resize, or none yet.
        const bool current = attached_width == width && attached_height == height;
        const bool before = attached_width == previous_width && attached_height == previous_height;
        const bool first = attached_width == first_width && attached_height == first_height;
        const bool none_yet = attached_width == 0 && attached_height == 0 && !seen_attach;
        seen_attach = seen_attach || attached_width != 0 || attached_height != 0;
        if (!current && !before && !first && !none_yet) {
            fprintf(stderr, "zentgl_wayland_client: frame %d attached %dx%d, expected %dx%d\n", frame, attached_width,
                    attached_height, width, height);
            ++failures;
        }
        previous_width = width;
        previous_height = height;
    }
    // The last frame's size once its present is done (within 20 s): each
    // round trip lets the compositor answer what the client sent so far.
    const time_t deadline = time(nullptr) + 20;
    while (failures == 0 && time(nullptr) < deadline) {
        window_functions.attached(window, &attached_width, &attached_height);
        if (attached_width == width && attached_height == height) {
            break;
        }
        if (wl_display_roundtrip(connection) < 0) {
            failures += Fail("wl_display_roundtrip");
        }
    }
    // The compositor has every frame once it answered after the last.
    if (wl_display_roundtrip(connection) < 0) {
        failures += Fail("wl_display_roundtrip");
    }
    if (failures == 0 && (attached_width != width || attached_height != height)) {
        fprintf(stderr, "zentgl_wayland_client: attached %dx%d after the last frame, expected %dx%d\n",
                attached_width, attached_height, width, height);
        ++failures;
    }

    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (eglDestroySurface(display, egl_surface) != EGL_TRUE || eglDestroyContext(display, context) != EGL_TRUE) {
        failures += Fail("eglDestroySurface, eglDestroyContext");
    }
    window_functions.destroy(window);
    wl_surface_destroy(surface);
    if (eglTerminate(display) != EGL_TRUE) {
        failures += Fail("eglTerminate");
    }
    wl_compositor_destroy(globals.compositor);
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    printf("%d frames presented, %s\n", frames, failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
