// The wl_egl_window API the library exports: an application wraps its
// wl_surface as an EGL native window.  The record is counted: a window
// surface holds a reference from its creation to its destruction, so the
// application's destroy frees it only when EGL no longer uses it.
#ifndef GLES_EGL_WINSYS_WL_EGL_WINDOW_H
#define GLES_EGL_WINSYS_WL_EGL_WINDOW_H

#include <pthread.h>
#include <stdint.h>

struct wl_surface;
struct wl_proxy;

struct wl_egl_window {
    void (*destroy)(wl_egl_window* window);
    int32_t reference_count;  // atomic
    // The application's proxy. Requests go through `handle`: the proxy
    // itself when the client library can count references on it, else a
    // wrapper of it that stays valid as long as this record.
    wl_surface* surface;
    wl_proxy* handle;
    pthread_mutex_t mutex;
    int32_t width;
    int32_t height;
    int32_t attached_width;
    int32_t attached_height;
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

// Whether the application still holds its wl_surface: the proxy's count
// above 1 (this window's reference is one). Without the client library's
// reference operations the destruction cannot be seen, and the surface
// counts as held for as long as the window exists.
int wl_egl_window_surface_alive(const wl_egl_window* window);
// Whether the client library has wl_proxy_ref, wl_proxy_unref and
// wl_proxy_get_refcount.
int wl_egl_window_proxy_references_available(void);

#endif
