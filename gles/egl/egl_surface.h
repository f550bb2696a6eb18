// EGL surfaces: window surfaces over the back end's native windows and
// pbuffers with colour buffers of their own; the validity and reference
// rules every EGL entry applies to a surface handle, and destruction that
// waits while a thread still has the surface current.
#ifndef GLES_EGL_EGL_SURFACE_H
#define GLES_EGL_EGL_SURFACE_H

#include <EGL/egl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cutils.h"

struct cdeps_tracker;
struct egl_depth_stencil;
struct egl_color_buffer;
struct egl_config;
struct egl_display;
struct egl_fence_timeline;

// The kinds are the EGL_*_BIT values of the config's surface type.
enum egl_surface_kind : uint32_t {
    EGL_SURFACE_KIND_PBUFFER = EGL_PBUFFER_BIT,
    EGL_SURFACE_KIND_PIXMAP = EGL_PIXMAP_BIT,
    EGL_SURFACE_KIND_WINDOW = EGL_WINDOW_BIT,
};

enum egl_surface_flag : uint8_t {
    EGL_SURFACE_MIPMAP_TEXTURE = 1u << 0,
    EGL_SURFACE_BUFFER_PREPARED = 1u << 1,
    EGL_SURFACE_CURRENT = 1u << 2,
    EGL_SURFACE_DESTROYED = 1u << 3,
    EGL_SURFACE_WINDOW_VALID = 1u << 4,
    EGL_SURFACE_TEXTURE_BOUND = 1u << 5,
    EGL_SURFACE_TEXTURE_BOUND_ONCE = 1u << 6,
    EGL_SURFACE_ZERO_WIDTH = 1u << 7,
};

enum egl_surface_flag2 : uint8_t {
    EGL_SURFACE2_ZERO_HEIGHT = 1u << 0,
    EGL_SURFACE2_PRESENT_WAIT = 1u << 1,
    EGL_SURFACE2_SRGB = 1u << 2,
    EGL_SURFACE2_AGE_QUERIED = 1u << 3,
    EGL_SURFACE2_DAMAGE_SET = 1u << 4,
};

struct egl_surface {
    // First: the display's surface list walks the records through it.
    cutils_list_node link;
    const egl_config* config;
    pthread_mutex_t buffer_mutex;
    egl_display* display;
    uint32_t kind;
    void* native_handle;
    egl_color_buffer* current_buffer;
    egl_color_buffer* next_buffer;
    egl_color_buffer* third_buffer;
    void* frame_manager;
    uint32_t swap_behavior;
    uint32_t swap_interval;
    uint32_t largest_pbuffer;
    uint32_t render_buffer;
    uint32_t requested_render_buffer;
    uint32_t multisample_resolve;
    int32_t binding_key;
    void* binding_share_group;
    uint32_t texture_format;
    uint32_t texture_target;
    sem_t present;
    int32_t in_flight;
    pthread_mutex_t count_mutex;
    sem_t released;
    void (*release_callback)(egl_surface* surface);
    int32_t reference_count;  // atomic
    void* native_window;
    egl_fence_timeline* fence_timeline;
    sem_t swap_slots;
    cdeps_tracker* tracker;
    uint32_t discard_samples;
    sem_t single_buffer;
    uint32_t acquire_result;
    uint64_t pixel_format;
    uint8_t mipmap_level;
    uint8_t flags;
    // Written on the application's thread and read by swap completions on
    // the dispatcher's: changed and read with atomic operations only there.
    uint8_t flags2;
    int32_t buffer_age;
    // Swaps whose buffers are not yet handed to the back end, in swap order,
    // and whether a thread is handing them over; both under the count
    // mutex.  A frame may complete on the swapping thread before an earlier
    // one's completion is delivered on the dispatcher's: the back end must
    // still see the buffers in the order they were swapped.
    cutils_list presents;
    uint8_t presenting;
    // Set up by creation: what final destruction must undo.
    uint8_t window_sync_made;
    egl_depth_stencil* depth_stencil;
};

// EGL_SUCCESS with one reference, EGL_BAD_SURFACE or EGL_BAD_NATIVE_WINDOW.
EGLint egl_surface_acquire(egl_display* display, egl_surface* surface);
void egl_surface_release(egl_surface* surface);
void egl_surface_retain(egl_surface* surface);
// A pbuffer's texture binding may end on any thread (a texture deleted in
// another context of its share group), which changes `flags` under the
// display's surface mutex: make-current and the texture-binding entries
// read and change the flags a pbuffer shares with that path through these.
// The caller holds no surface mutex.
uint8_t egl_surface_flags(egl_surface* surface);
void egl_surface_change_flags(egl_surface* surface, uint8_t set, uint8_t clear);
// Drops a make-current binding; the caller holds static mutex 8.
void egl_surface_unbind(egl_surface* surface);
// Display termination: destroys the surfaces of the detached list that are
// not current and leaves the current ones (marked destroyed) in it.
void egl_surface_destroy_all(cutils_list* surfaces);
// Destroys what a display's terminated lists held.
void egl_display_destroy_lists(egl_display* display, cutils_list* surfaces, cutils_list* contexts);
// The size make-current and queries use.
void egl_surface_size(const egl_surface* surface, EGLint* width, EGLint* height);
uint32_t egl_surface_render_buffer(const egl_surface* surface);
// Makes a depth/stencil buffer of this size for the config and binds it to
// the frame manager in place of the old one (none for a config without
// depth or stencil).  EGL_SUCCESS or EGL_BAD_ALLOC.
EGLint egl_surface_rebuild_depth_stencil(egl_surface* surface, uint32_t width, uint32_t height);

#endif
