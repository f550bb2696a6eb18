// EGL colour buffers: reference-counted storage of up to four planes
// (allocated or imported), the surface GL renders into or samples from,
// the dependency tracker that orders GPU work on it, a small property map
// for back ends and the per-buffer state of the swap path.
#ifndef GLES_EGL_EGL_COLOR_BUFFER_H
#define GLES_EGL_EGL_COLOR_BUFFER_H

#include <EGL/egl.h>
#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/cframe/deps/cdeps_tracker.h"

struct cctx_context;
struct cobj_surface;
struct egl_config;
struct egl_display;

#define EGL_COLOR_BUFFER_MAX_PLANES 4u
#define EGL_COLOR_BUFFER_MAX_EXTENT 65536u
#define EGL_COLOR_BUFFER_SURFACE_USAGE 41u
// The key under which the GBM back end keeps its buffer object.
#define EGL_COLOR_BUFFER_PROPERTY_BACKEND 4u
// The R8 word that reports no colour channels: GL may render into it, but
// no window shows it.
#define EGL_FORMAT_WORD_NO_WINDOW 0x9A00ull

struct egl_color_buffer_desc {
    uint32_t width;
    uint32_t height;
    uint64_t format;
    int32_t y_inverted;
    int32_t protected_content;
    const egl_config* config;
    int32_t import_option;
    int32_t offset;
    int32_t stride;
};

struct egl_plane_import {
    int32_t offset[4];
    int32_t stride[4];
    int32_t handle[4];
    int32_t kind[4];  // 0: plane absent; 2: dma-buf descriptor
    int32_t shared_handle;
    int32_t size[4];
};

struct egl_plane_memory {
    uint32_t kind;
    uint32_t handle;
    uint64_t memory;
    uint64_t pages;
    cmem_heap heap;
    cctx_context* context;
};

struct egl_color_buffer;
typedef void (*egl_color_buffer_creator_fn)(egl_color_buffer* buffer);

struct egl_color_buffer_plane {
    cmem_mapping mapping;
    cmem_handle allocation;
    egl_plane_memory* memory;
};

struct egl_color_buffer_view {
    uint8_t* address;
    uint64_t offset;
    uint32_t stride;
};

struct egl_color_buffer {
    void (*destroy)(egl_color_buffer* buffer);
    int32_t reference_count;  // atomic
    uint32_t width;
    uint32_t height;
    uint64_t format;
    cdeps_tracker* tracker;
    uint32_t plane_count;
    uint32_t surface_usage;
    uint32_t y_inverted;
    uint32_t protected_content;
    int32_t age;
    int32_t crop[4];
    int32_t fence_fd;
    uint32_t swap_word;
    uint32_t sync_mode;
    uint32_t thread_safe;
    pthread_mutex_t busy_mutex;
    cctx_context* context;
    egl_color_buffer_creator_fn creator;
    void* busy_event;
    cutils_uintmap properties;
    cobj_surface* surface;  // one reference
    egl_color_buffer_plane planes[EGL_COLOR_BUFFER_MAX_PLANES];
    egl_color_buffer_view views[EGL_COLOR_BUFFER_MAX_PLANES];
    egl_color_buffer* secondary;
    // Set up by creation: the plane sizes and alignments, and whether each
    // plane gets memory of its own (allocated per plane) or from a heap.
    uint64_t plane_size[EGL_COLOR_BUFFER_MAX_PLANES];
    uint32_t plane_alignment_log2[EGL_COLOR_BUFFER_MAX_PLANES];
    uint32_t dedicated;
    uint64_t memory_flags;
};

egl_color_buffer* egl_color_buffer_create(egl_display* display, const egl_color_buffer_desc* desc, int dedicated,
                                          egl_color_buffer_creator_fn creator);
egl_color_buffer* egl_color_buffer_import(egl_display* display, const egl_plane_import* planes,
                                          const egl_color_buffer_desc* desc, egl_color_buffer_creator_fn creator);
egl_color_buffer* egl_color_buffer_import_single(egl_display* display, int32_t kind, const int32_t* handle_source,
                                                 const egl_color_buffer_desc* desc,
                                                 egl_color_buffer_creator_fn creator);
egl_color_buffer* egl_color_buffer_import_planes(egl_display* display, const egl_plane_import* planes,
                                                 const egl_color_buffer_desc* desc,
                                                 egl_color_buffer_creator_fn creator);

void egl_color_buffer_retain(egl_color_buffer* buffer);
void egl_color_buffer_release(egl_color_buffer* buffer);
// The surface with a new reference (null when the buffer has none).
cobj_surface* egl_color_buffer_get_surface(egl_color_buffer* buffer);

uint32_t egl_color_buffer_get_width(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_get_height(const egl_color_buffer* buffer);
uint64_t egl_color_buffer_get_format(const egl_color_buffer* buffer);
cdeps_tracker* egl_color_buffer_get_tracker(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_plane0_memory_kind(const egl_color_buffer* buffer);
const uint32_t* egl_color_buffer_plane0_memory_data(const egl_color_buffer* buffer);
uint64_t egl_color_buffer_total_size(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_is_y_inverted(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_is_protected(const egl_color_buffer* buffer);
int32_t egl_color_buffer_get_age(const egl_color_buffer* buffer);
void egl_color_buffer_set_age(egl_color_buffer* buffer, int32_t age);
void egl_color_buffer_increment_age(egl_color_buffer* buffer);
int32_t egl_color_buffer_get_fence(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_get_swap_word(const egl_color_buffer* buffer);
uint32_t egl_color_buffer_get_thread_safe(const egl_color_buffer* buffer);
void egl_color_buffer_set_thread_safe(egl_color_buffer* buffer, uint32_t value);
void egl_color_buffer_get_crop(const egl_color_buffer* buffer, int32_t crop[4]);

int egl_color_buffer_set_property(egl_color_buffer* buffer, uint64_t key, void* value);
void* egl_color_buffer_get_property(const egl_color_buffer* buffer, uint64_t key);

EGLint egl_color_buffer_map(egl_color_buffer* buffer);
uint8_t* egl_color_buffer_plane_address(const egl_color_buffer* buffer, uint32_t plane);
void egl_color_buffer_flush(egl_color_buffer* buffer);
void egl_color_buffer_unmap(egl_color_buffer* buffer);

// 0 switched or nothing to do, GLES_STATUS_NO_MEMORY failed (unchanged).
int egl_color_buffer_set_srgb(egl_color_buffer* buffer, int apply);

// Format words.
void egl_format_to_srgb(uint64_t* word, int apply);
uint32_t egl_format_bits_per_pixel(uint64_t word);
uint32_t egl_format_plane_count(uint64_t word);
int egl_format_rgba_sizes(uint64_t word, uint32_t sizes[4]);
uint64_t egl_format_is_window_format(uint64_t word);

#endif
