#include "gles/egl/winsys/wl_egl_window.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <wayland-client.h>

#include "gles/base/cdbg.h"

namespace {

// The proxy reference operations are not in every libwayland-client: they
// are looked up once in the client library this one is linked with.
struct proxy_reference_ops {
    void (*ref)(wl_proxy* proxy);
    void (*unref)(wl_proxy* proxy);
    int (*get_refcount)(wl_proxy* proxy);
};

proxy_reference_ops g_ops;
pthread_once_t g_ops_once = PTHREAD_ONCE_INIT;

void look_up_ops(void)
{
    Dl_info info;
    void* library = nullptr;
    if (dladdr(reinterpret_cast<void*>(&wl_proxy_create_wrapper), &info) != 0 && info.dli_fname != nullptr) {
        library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    }
    if (library == nullptr) {
        return;
    }
    proxy_reference_ops ops = {};
    ops.ref = reinterpret_cast<void (*)(wl_proxy*)>(dlsym(library, "wl_proxy_ref"));
    ops.unref = reinterpret_cast<void (*)(wl_proxy*)>(dlsym(library, "wl_proxy_unref"));
    ops.get_refcount = reinterpret_cast<int (*)(wl_proxy*)>(dlsym(library, "wl_proxy_get_refcount"));
    if (ops.ref != nullptr && ops.unref != nullptr && ops.get_refcount != nullptr) {
        g_ops = ops;
    }
    // The library stays loaded as long as this one links it.
    dlclose(library);
}

const proxy_reference_ops* reference_ops(void)
{
    pthread_once(&g_ops_once, look_up_ops);
    return g_ops.ref != nullptr ? &g_ops : nullptr;
}

void wl_egl_window_free(wl_egl_window* window)
{
    const proxy_reference_ops* ops = reference_ops();
    if (ops != nullptr) {
        ops->unref(window->handle);
    } else {
        wl_proxy_wrapper_destroy(window->handle);
    }
    pthread_mutex_destroy(&window->mutex);
    free(window);
}

}  // namespace

int wl_egl_window_proxy_references_available(void)
{
    return reference_ops() != nullptr;
}

int wl_egl_window_surface_alive(const wl_egl_window* window)
{
    const proxy_reference_ops* ops = reference_ops();
    if (ops == nullptr) {
        return 1;
    }
    return ops->get_refcount(window->handle) > 1;
}

extern "C" {

wl_egl_window* wl_egl_window_create(wl_surface* surface, int width, int height)
{
    if (width <= 0 || height <= 0 || surface == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window_create has error parameter.");
        return nullptr;
    }
    auto* window = static_cast<wl_egl_window*>(calloc(1, sizeof(wl_egl_window)));
    if (window == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "malloc wl_egl_window has error.");
        return nullptr;
    }
    if (pthread_mutex_init(&window->mutex, nullptr) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "initial spinlock has error.");
        free(window);
        return nullptr;
    }
    auto* proxy = reinterpret_cast<wl_proxy*>(surface);
    const proxy_reference_ops* ops = reference_ops();
    if (ops != nullptr) {
        ops->ref(proxy);
        window->handle = proxy;
    } else {
        window->handle = static_cast<wl_proxy*>(wl_proxy_create_wrapper(proxy));
        if (window->handle == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "malloc wl_egl_window has error.");
            pthread_mutex_destroy(&window->mutex);
            free(window);
            return nullptr;
        }
    }
    window->destroy = wl_egl_window_free;
    window->reference_count = 1;
    window->surface = surface;
    window->width = width;
    window->height = height;
    return window;
}

wl_egl_window* wl_egl_window_retain(wl_egl_window* window)
{
    if (window == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window retain has error parameter.");
        return nullptr;
    }
    int32_t count = __atomic_load_n(&window->reference_count, __ATOMIC_ACQUIRE);
    do {
        if (count == 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window retain has error refcount operation.");
            return window;
        }
    } while (!__atomic_compare_exchange_n(&window->reference_count, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return window;
}

void wl_egl_window_release(wl_egl_window* window)
{
    if (window == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window release has error parameter.");
        return;
    }
    if (__atomic_sub_fetch(&window->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        window->destroy(window);
    }
}

void wl_egl_window_destroy(wl_egl_window* window)
{
    if (window != nullptr) {
        wl_egl_window_release(window);
    }
}

void wl_egl_window_resize(wl_egl_window* window, int width, int height, int dx, int dy)
{
    if (window == nullptr || width < 1 || height < 1) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window resize has error parameter.");
        return;
    }
    pthread_mutex_lock(&window->mutex);
    window->width = width;
    window->height = height;
    window->dx += dx;
    window->dy += dy;
    pthread_mutex_unlock(&window->mutex);
}

void wl_egl_window_get_attached_size(wl_egl_window* window, int* width, int* height)
{
    if (window == nullptr) {
        if (width != nullptr) {
            *width = 0;
        }
        if (height != nullptr) {
            *height = 0;
        }
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window attached is NULL.");
        return;
    }
    pthread_mutex_lock(&window->mutex);
    if (width != nullptr) {
        *width = window->attached_width;
    }
    if (height != nullptr) {
        *height = window->attached_height;
    }
    pthread_mutex_unlock(&window->mutex);
}

}  // extern "C"
