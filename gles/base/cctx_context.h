// The driver context record as far as the base services read it: the
// kernel-device state, the GPU memory state, the memory channels and the
// identity words.  Modules that keep further state in the context add their
// members here.
#ifndef GLES_BASE_CCTX_CONTEXT_H
#define GLES_BASE_CCTX_CONTEXT_H

#include <stdint.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cinstr_settings.h"
#include "gles/base/cmem.h"
#include "gles/base/cq.h"
#include "gles/base/cutils_bits.h"

#define CCTX_MEMORY_CHANNEL_COUNT 15u

// Memory channels the surface layer counts its allocations in.
enum : uint32_t {
    CCTX_CHANNEL_TEXTURE = 8,
    CCTX_CHANNEL_BUFFER = 9,
    CCTX_CHANNEL_CRC_BUFFER = 10,
    CCTX_CHANNEL_CZ_BUFFER = 11,
};

#define CCTX_PLACEHOLDER_SETS 2u
#define CCTX_PLACEHOLDER_TARGETS 9u
#define CCTX_VENDOR_CAPABILITIES 11u

// The per-API lists of cctx_gl_device, indexed as gles_api_version is.
enum : uint32_t {
    CCTX_GL_LIST_ES1 = 0,  // OpenGL ES 1.1
    CCTX_GL_LIST_ES2 = 1,  // OpenGL ES 2.0 and 3.x
    CCTX_GL_LIST_COUNT = 2,
};

struct cobj_surface_instance;
struct cmar_context;
struct cpom_module;
struct cframe_module_state;

// What the GL layer keeps per device: the device GL mutex, the placeholder
// textures of unbound targets (one set per placeholder format), the vendor
// capability bytes, and per API version (CCTX_GL_LIST_*) the extension list
// with its count and the joined string built on first use.
struct cctx_gl_device {
    pthread_mutex_t mutex;
    uint8_t mutex_ready;
    cobj_surface_instance* placeholders[CCTX_PLACEHOLDER_SETS][CCTX_PLACEHOLDER_TARGETS];
    uint8_t vendor_capabilities[CCTX_VENDOR_CAPABILITIES];
    // 1: GPU mipmap generation waits for its jobs before it returns.
    uint8_t texture_job_wait;
    // 1: a texture barrier while a framebuffer has a frame manager flushes
    // the context instead of making the compute frame's next job wait
    // behind a barrier job.
    uint8_t texture_barrier_flushes;
    const char* const* extensions[CCTX_GL_LIST_COUNT];
    uint32_t extension_counts[CCTX_GL_LIST_COUNT];
    char* extension_strings[CCTX_GL_LIST_COUNT];
    // The executor of the GL objects' CPU jobs, made by the first context
    // that needs it under the mutex above; the dispatcher owns it.
    void* cpu_job_executor;
};

struct cctx_context {
    base_context base;
    cmem_context_state memory;
    // Called with the address of this member when the count drops to 0.
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    uint64_t instrumentation_word;
    // The GPU executor job dispatch registers at creation.
    void* cq_executor;
    cutils_mem_counter* channel_table[CCTX_MEMORY_CHANNEL_COUNT];
    cutils_mem_counter channels[CCTX_MEMORY_CHANNEL_COUNT];
    uint32_t api_mask;
    uint32_t creation_flags;
    cinstr_settings settings;
    uint32_t application_flags;
    // Set (atomically) once EGL has made a surface on this context; never
    // cleared, so frame building can tell a context that ever drew to one.
    uint32_t egl_surfaces_exist;
    // Set (atomically) by a swap when the hardware-counter dump asks for
    // frame ends; frame building reads and clears it.
    uint32_t frame_end_marker;
    cctx_gl_device gl;
    // The surface layer's heaps and mapping records (its module's state).
    void* cobj;
    // What the frames of this context share (module CFRAME), null when its
    // module is not run.
    cframe_module_state* cframe;
    // The dependency trackers' module state (block slab, copy executor).
    void* cdeps;
    // The job dispatcher (module CMAR), null when its module is not run.
    cmar_context* cmar;
    // The program-object manager's state (module CPOM), null when its
    // module is not run.
    cpom_module* cpom;
    // The blend-shader cache (module CBLEND), null when its module is not
    // run.
    void* cblend;
    // Set (atomically) when the kernel reports the device lost; the
    // command-queue layer and the dispatcher read it.
    uint8_t device_lost;
    cq_context cq;  // the last member
};

const char* cctx_memory_channel_name(uint32_t index);
// Sets up the 15 memory channel counters of a context.
void cctx_channels_reset(cctx_context* context);

#endif
