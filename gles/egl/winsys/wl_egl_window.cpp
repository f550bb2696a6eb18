#include "gles/egl/winsys/wl_egl_window.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <wayland-client.h>

#include "gles/base/cdbg.h"
#include "umd/utils/secure/securec.h"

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

// Versions only add fields after those of the header's layout.  Windows
// from before the version field began with their surface pointer, and no
// pointer lies in the first page: such a value is no version.
constexpr intptr_t kVersionLimit = 4096;

// Serialises making a window's state: two threads may make surfaces of one
// window at once.
pthread_mutex_t g_state_mutex = PTHREAD_MUTEX_INITIALIZER;

int layout_known(const wl_egl_window* window)
{
    return window->version >= WL_EGL_WINDOW_VERSION && window->version < kVersionLimit;
}

void window_destroyed(void* data);

// This driver's state of the window, null when it has none.
wl_window_private* installed_state(const wl_egl_window* window)
{
    if (window->destroy_window_callback != window_destroyed) {
        return nullptr;
    }
    return static_cast<wl_window_private*>(window->driver_private);
}

// A resize by either library: the new size, and the offset added to what
// the next acquisition takes.
void window_resized(wl_egl_window* window, void* data)
{
    auto* state = static_cast<wl_window_private*>(data);
    pthread_mutex_lock(&state->mutex);
    state->width = window->width;
    state->height = window->height;
    state->dx += window->dx;
    state->dy += window->dy;
    pthread_mutex_unlock(&state->mutex);
}

// The window's library frees it once this returns: the state lets go of
// it and drops the window's reference.
void window_destroyed(void* data)
{
    auto* state = static_cast<wl_window_private*>(data);
    pthread_mutex_lock(&state->mutex);
    wl_egl_window* window = state->window;
    state->window = nullptr;
    pthread_mutex_unlock(&state->mutex);
    if (window != nullptr) {
        window->driver_private = nullptr;
        window->resize_callback = nullptr;
        window->destroy_window_callback = nullptr;
    }
    wl_window_private_release(state);
}

wl_window_private* make_state(wl_egl_window* window)
{
    auto* state = static_cast<wl_window_private*>(calloc(1, sizeof(wl_window_private)));
    if (state == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "malloc wl_egl_window has error.");
        return nullptr;
    }
    if (pthread_mutex_init(&state->mutex, nullptr) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "initial spinlock has error.");
        free(state);
        return nullptr;
    }
    auto* proxy = reinterpret_cast<wl_proxy*>(window->surface);
    const proxy_reference_ops* ops = reference_ops();
    if (ops != nullptr) {
        ops->ref(proxy);
        state->handle = proxy;
    } else {
        state->handle = static_cast<wl_proxy*>(wl_proxy_create_wrapper(proxy));
        if (state->handle == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "malloc wl_egl_window has error.");
            pthread_mutex_destroy(&state->mutex);
            free(state);
            return nullptr;
        }
    }
    state->reference_count = 1;
    state->window = window;
    state->width = window->width;
    state->height = window->height;
    // An offset the application gave before the window had a surface is
    // used at its first frame, as one given later would be.
    state->dx = window->dx;
    state->dy = window->dy;
    window->driver_private = state;
    window->resize_callback = window_resized;
    window->destroy_window_callback = window_destroyed;
    return state;
}

void free_state(wl_window_private* state)
{
    // Still held: the last reference was the application's, dropped by
    // this library's destroy.
    free(state->window);
    const proxy_reference_ops* ops = reference_ops();
    if (ops != nullptr) {
        ops->unref(state->handle);
    } else {
        wl_proxy_wrapper_destroy(state->handle);
    }
    pthread_mutex_destroy(&state->mutex);
    free(state);
}

}  // namespace

wl_window_private_result wl_window_private_of(wl_egl_window* window, wl_window_private** out)
{
    *out = nullptr;
    if (window == nullptr || !layout_known(window) || window->surface == nullptr) {
        return WL_WINDOW_PRIVATE_NOT_A_WINDOW;
    }
    pthread_mutex_lock(&g_state_mutex);
    wl_window_private* state = installed_state(window);
    if (state == nullptr && window->driver_private == nullptr && window->resize_callback == nullptr &&
        window->destroy_window_callback == nullptr) {
        state = make_state(window);
    }
    pthread_mutex_unlock(&g_state_mutex);
    *out = state;
    return state != nullptr ? WL_WINDOW_PRIVATE_OK : WL_WINDOW_PRIVATE_UNAVAILABLE;
}

int wl_window_private_retain(wl_window_private* state)
{
    int32_t count = __atomic_load_n(&state->reference_count, __ATOMIC_ACQUIRE);
    do {
        if (count == 0) {
            return 0;
        }
    } while (!__atomic_compare_exchange_n(&state->reference_count, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return 1;
}

void wl_window_private_release(wl_window_private* state)
{
    if (__atomic_sub_fetch(&state->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        free_state(state);
    }
}

void wl_window_private_set_attached(wl_window_private* state, int32_t width, int32_t height)
{
    pthread_mutex_lock(&state->mutex);
    if (state->window != nullptr) {
        state->window->attached_width = width;
        state->window->attached_height = height;
    }
    pthread_mutex_unlock(&state->mutex);
}

int wl_egl_window_proxy_references_available(void)
{
    return reference_ops() != nullptr;
}

int wl_window_surface_alive(const wl_window_private* state)
{
    const proxy_reference_ops* ops = reference_ops();
    if (ops == nullptr) {
        return 1;
    }
    return ops->get_refcount(state->handle) > 1;
}

extern "C" {

wl_egl_window* wl_egl_window_create(wl_surface* surface, int width, int height)
{
    if (width <= 0 || height <= 0 || surface == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window_create has error parameter.");
        return nullptr;
    }
    void* storage = calloc(1, sizeof(wl_egl_window));
    if (storage == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "malloc wl_egl_window has error.");
        return nullptr;
    }
    // The version leads the record and is const to its readers.
    const intptr_t version = WL_EGL_WINDOW_VERSION;
    memcpy_s(storage, sizeof(wl_egl_window), &version, sizeof(version));
    auto* window = static_cast<wl_egl_window*>(storage);
    window->surface = surface;
    window->width = width;
    window->height = height;
    wl_window_private* state = nullptr;
    if (wl_window_private_of(window, &state) != WL_WINDOW_PRIVATE_OK) {
        free(window);
        return nullptr;
    }
    return window;
}

wl_egl_window* wl_egl_window_retain(wl_egl_window* window)
{
    wl_window_private* state = nullptr;
    if (wl_window_private_of(window, &state) != WL_WINDOW_PRIVATE_OK) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window retain has error parameter.");
        return nullptr;
    }
    if (!wl_window_private_retain(state)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window retain has error refcount operation.");
    }
    return window;
}

void wl_egl_window_release(wl_egl_window* window)
{
    if (window == nullptr || !layout_known(window)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window release has error parameter.");
        return;
    }
    wl_window_private* state = installed_state(window);
    if (state != nullptr) {
        wl_window_private_release(state);
        return;
    }
    // A window this driver never used holds only its own reference: it
    // goes as its library would let it go, telling a driver that used it.
    if (window->destroy_window_callback != nullptr) {
        window->destroy_window_callback(window->driver_private);
    }
    free(window);
}

void wl_egl_window_destroy(wl_egl_window* window)
{
    if (window != nullptr) {
        wl_egl_window_release(window);
    }
}

void wl_egl_window_resize(wl_egl_window* window, int width, int height, int dx, int dy)
{
    if (window == nullptr || width < 1 || height < 1 || !layout_known(window)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_egl_window resize has error parameter.");
        return;
    }
    window->width = width;
    window->height = height;
    window->dx = dx;
    window->dy = dy;
    if (window->resize_callback != nullptr) {
        window->resize_callback(window, window->driver_private);
    }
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
    wl_window_private* state = layout_known(window) ? installed_state(window) : nullptr;
    if (state != nullptr) {
        pthread_mutex_lock(&state->mutex);
    }
    if (width != nullptr) {
        *width = window->attached_width;
    }
    if (height != nullptr) {
        *height = window->attached_height;
    }
    if (state != nullptr) {
        pthread_mutex_unlock(&state->mutex);
    }
}

}  // extern "C"
