// EGL displays: one record per distinct native display, the process-wide
// display list, the display check every entry point runs first, and the
// deferred termination of a display that is still in use.
#ifndef GLES_EGL_EGL_DISPLAY_H
#define GLES_EGL_EGL_DISPLAY_H

#include <EGL/egl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct cctx_context;
struct egl_config;
struct egl_winsys_ops;
struct egl_config_extra_attribute;

enum egl_display_state : uint32_t {
    EGL_DISPLAY_UNINITIALISED = 0,
    EGL_DISPLAY_INITIALISED = 1,
    EGL_DISPLAY_TERMINATED_IN_USE = 2,
};

struct egl_display {
    cutils_list_node link;
    uint32_t state;
    pthread_mutex_t state_mutex;
    char* extensions;
    void* connection;
    const egl_winsys_ops* ops;
    cutils_list surfaces;
    cutils_list contexts;
    cutils_list images;
    cutils_list syncs;
    cctx_context* driver_context;
    egl_config* configs;
    uint32_t config_count;
    void* native_display;
    int32_t binding_count;
    void (*release_callback)(egl_display* display);
    int32_t use_count;  // atomic
    sem_t termination;
    pthread_mutex_t image_mutex;
    pthread_mutex_t surface_mutex;
    pthread_mutex_t context_mutex;
    pthread_mutex_t sync_mutex;
    int32_t extra_config_attribute_count;
    const egl_config_extra_attribute* extra_config_attributes;
    void* blob_cache_set;
    void* blob_cache_get;
    EGLint* platform_attributes;
    uint8_t terminating;
    const void* blob_cache_callbacks;
};

// EGL_SUCCESS with one use reference taken, EGL_BAD_DISPLAY or
// EGL_NOT_INITIALIZED.
EGLint egl_display_acquire(egl_display* display);
void egl_display_release(egl_display* display);
// Puts node on one of the display's object lists under that list's mutex,
// unless the display was terminated meanwhile: EGL_SUCCESS or
// EGL_NOT_INITIALIZED (nothing listed).
EGLint egl_display_list_object(egl_display* display, pthread_mutex_t* list_mutex, cutils_list* list,
                               cutils_list_node* node);
struct egl_thread_state;
// The prologue of entries that work on one display: the calling thread's
// record (null when it cannot be made, with no error to record) and a use
// reference on the display, the acquire's result recorded as the thread's
// error. Null when either fails; the caller releases the display.
egl_display* egl_entry_display(EGLDisplay dpy, egl_thread_state** state);
int egl_display_is_known(const egl_display* display);
// 1 when the display was fully terminated, 0 when deferred or nothing done.
int egl_display_terminate(egl_display* display, int drop_use_reference);
// Completes the termination of a display that eglTerminate left in use
// (state 2) now that a binding of it went; nothing for any other state.
// Same result as egl_display_terminate.
int egl_display_terminate_if_left_in_use(egl_display* display, int drop_use_reference);
void egl_display_unload_hook(void* data);

// The display of a native handle on a back end, made when there is none
// (no probe: the caller has accepted the handle); null when out of memory.
egl_display* egl_display_find_or_create(const egl_winsys_ops* ops, void* native_display,
                                        const EGLint* attributes, int platform);

// The GL side dropped the texture binding that eglBindTexImage recorded
// with this key and share group: the pbuffer is no longer bound.
void egl_surface_drop_tex_binding(int32_t binding_key, void* share_group);

// The oldest display of the list (the one that shares the process-wide
// driver context), null when there is none.
egl_display* egl_display_oldest(void);

#endif
