// The wl_egl_window API the library exports, and what the driver keeps of
// a window.  A window has the layout of the system's wayland-egl-backend.h
// whichever library made it: an application that links libwayland-egl
// before this library gets that library's windows, and every EGL driver
// reads that layout.  The driver keeps its state of a window in the
// window's driver_private and learns of resizes and of the window's end
// through the callbacks beside it, so windows of either library work alike,
// and either library's functions work on the other's windows.
#ifndef GLES_EGL_WINSYS_WL_EGL_WINDOW_H
#define GLES_EGL_WINSYS_WL_EGL_WINDOW_H

#include <pthread.h>
#include <stdint.h>
#include <wayland-egl-backend.h>

struct wl_proxy;

// The driver's state of a window (its driver_private).  Counted: one
// reference stands for the window itself until the application destroys
// it, and each retain adds one (a window surface holds one from its
// creation to its destruction).  The state outlives a window that another
// library's wl_egl_window_destroy frees at once, so a surface never reads
// the window after that.
struct wl_window_private {
    int32_t reference_count;  // atomic
    pthread_mutex_t mutex;
    // The window while it exists; null once its library freed it (mutex).
    wl_egl_window* window;
    // The application's wl_surface as requests are made on it: the proxy
    // itself when the client library counts references on proxies, else a
    // wrapper of it, valid as long as this state.
    wl_proxy* handle;
    // The size the application asked for, and the attach offset its
    // resizes added up since the last buffer acquisition (mutex).
    int32_t width;
    int32_t height;
    int32_t dx;
    int32_t dy;
};

extern "C" {
wl_egl_window* wl_egl_window_create(wl_surface* surface, int width, int height);
wl_egl_window* wl_egl_window_retain(wl_egl_window* window);
void wl_egl_window_release(wl_egl_window* window);
void wl_egl_window_destroy(wl_egl_window* window);
void wl_egl_window_resize(wl_egl_window* window, int width, int height, int dx, int dy);
void wl_egl_window_get_attached_size(wl_egl_window* window, int* width, int* height);
}

enum wl_window_private_result {
    WL_WINDOW_PRIVATE_OK = 0,
    // No window: null, without its surface, or of a version field that
    // tells no layout this driver knows.
    WL_WINDOW_PRIVATE_NOT_A_WINDOW,
    // Another driver keeps its state in the window, or memory ran out.
    WL_WINDOW_PRIVATE_UNAVAILABLE,
};

// The driver's state of the window, made and installed at its first use
// (the state's reference for the window, a reference on its wl_surface and
// the callbacks); nothing of the window is written unless it is made.
wl_window_private_result wl_window_private_of(wl_egl_window* window, wl_window_private** out);
// A reference more; 0 when the count already reached 0.
int wl_window_private_retain(wl_window_private* state);
// The thread that drops the last reference frees the state, and the window
// with it when its library has not freed it already.
void wl_window_private_release(wl_window_private* state);
// The attached size of the window while it exists (under the state's
// mutex).
void wl_window_private_set_attached(wl_window_private* state, int32_t width, int32_t height);

// Whether the application still holds its wl_surface: the proxy's count
// above 1 (the window's reference is one). Without the client library's
// reference operations the destruction cannot be seen, and the surface
// counts as held for as long as the window's state exists.
int wl_window_surface_alive(const wl_window_private* state);
// Whether the client library has wl_proxy_ref, wl_proxy_unref and
// wl_proxy_get_refcount.
int wl_egl_window_proxy_references_available(void);

#endif
