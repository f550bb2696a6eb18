// GBM records shared by the exported GBM functions and the EGL back end
// over them.
#ifndef GLES_EGL_WINSYS_GBM_INTERNAL_H
#define GLES_EGL_WINSYS_GBM_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "gles/egl/winsys/gbm_api.h"
#include "gles/egl/winsys/wsialloc.h"

struct egl_color_buffer;
struct egl_config;
struct egl_display;

// The compressed layout is only laid out for buffers wider and taller than
// this; smaller ones are linear.
constexpr uint32_t GBM_COMPRESSION_MIN_EXTENT = 32;

enum gbm_bo_state : uint32_t {
    GBM_BO_STATE_FREE = 0,
    GBM_BO_STATE_ACQUIRED = 1,
    GBM_BO_STATE_FRONT = 2,
    GBM_BO_STATE_LOCKED = 3,
};

// One GEM handle may back several buffer objects of a device: the kernel
// gives the same handle for every import of one buffer into one file.
struct gbm_handle_use {
    uint32_t handle;
    uint32_t users;
};

struct gbm_device {
    int fd;
    // Set on a device the EGL back end opened its node for: the descriptor
    // is closed with the device.
    bool owns_fd;
    int32_t reference_count;  // atomic
    wsialloc_allocator allocator;
    pthread_mutex_t handle_mutex;
    gbm_handle_use* handle_uses;
    uint32_t handle_use_count;
    uint32_t handle_use_capacity;
};

struct gbm_plane {
    uint32_t stride;
    uint32_t offset;
    uint32_t size;
    int32_t fd;
    uint32_t handle;
};

struct gbm_bo {
    gbm_device* device;
    gbm_surface* surface;
    int32_t reference_count;  // atomic
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t word;
    uint64_t modifier;
    gbm_plane planes[GBM_MAX_PLANES];
    uint32_t plane_count;
    void* mapping;
    void* user_data;
    void (*user_destroy)(gbm_bo* bo, void* data);
    uint32_t state;
    gbm_bo* next;
    gbm_bo* previous;
    egl_color_buffer* color_buffer;
};

struct gbm_surface {
    gbm_device* device;
    int32_t reference_count;  // atomic
    egl_display* display;
    const egl_config* config;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t word;
    uint32_t flags;
    // Made by gbm_surface_create_with_modifiers: its buffers are allocated
    // from the list (linear when it is empty), not from the flags.
    uint32_t with_modifiers;
    uint64_t* modifiers;
    uint32_t modifier_count;
    pthread_mutex_t mutex;
    gbm_bo* head;
    gbm_bo* tail;
};

struct gbm_bo_template {
    gbm_device* device;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint64_t word;
    uint64_t modifier;
    struct {
        uint32_t stride;
        uint32_t offset;
        int32_t fd;
        uint32_t size;
    } planes[GBM_MAX_PLANES];
    uint32_t plane_count;
};

uint64_t gbm_format_lookup(uint32_t fourcc, uint64_t modifier);
// The member a compressible family folds the format onto; 0 when the
// format belongs to no family.
uint32_t gbm_format_fold(uint32_t fourcc);
gbm_bo* gbm_bo_from_planes(const gbm_bo_template* tmpl);
void gbm_device_retain(gbm_device* device);
void gbm_surface_retain(gbm_surface* surface);
// Drops one reference; at zero frees the surface unless it still has
// buffers.
void gbm_surface_release(gbm_surface* surface);

#endif
