// The records a GL context holds for its object kinds, its texture units
// and its draw path, and the draw and dispatch records the framebuffer
// checks read.
#ifndef GLES_CSTATE_STATE_GLES_CONTEXT_RECORDS_H
#define GLES_CSTATE_STATE_GLES_CONTEXT_RECORDS_H

#include <pthread.h>
#include <stdint.h>

#include "gles/cstate/state/gles_names.h"

struct gles_context;
struct gles_share_group;

// A share group's object area: the name table of its kind.
struct gles_object_area {
    gles_name_table names;
};

struct gles_module_areas {
    uint32_t texture_units;
};

struct cframe_pool;
struct gles_viewport_block;
struct gles_raster_block;
struct gles_depth_stencil_block;
struct gles_depth_bias_block;
// What the GL state keeps for the draw path, which reads it at every draw;
// each draw path has its own full draw state besides.
struct gles_draw_state {
    // One bit per draw buffer that draws write: 1 at context creation,
    // then the bound framebuffer's mask.
    uint32_t active_draw_buffers;
    // What the GL state hands the draw path: the raster byte's copy, the
    // per-sample-shading byte, the uniform-binding dirty mask, the sample
    // count and the descriptor blocks in use.
    uint8_t raster_byte;
    uint8_t per_sample_shading;
    uint16_t uniform_dirty_mask;
    uint32_t sample_count;
    gles_viewport_block* viewport;
    gles_raster_block* raster;
    gles_depth_stencil_block* depth_stencil;
    gles_depth_bias_block* depth_bias;
    // How often a state change asked for the held-back draw to be
    // submitted.
    uint32_t deferred_submits;
    // The frame target that selecting a frame points the draw path at:
    // the frame's state record, its two pools, the frame-changed byte and
    // the caches reset with every selection.
    void* frame_state;
    cframe_pool* frame_pool_a;
    cframe_pool* frame_pool_b;
    uint8_t frame_changed;
    uint64_t viewport_cache;
    uint8_t draw_cache[16];
    // Of the selected framebuffer: which colour points are drawn to (its
    // render targets and layers go to the draw path's state).
    uint32_t attached_colour_mask;
    // The stream block of the vertex array the last draw prepared.
    void* vertex_stream_block;
    // The draw-state flags word (bit 0 occlusion counting, bit 1 capture,
    // bit 3 captured primitives counted, bit 4 generated primitives
    // counted) and the occlusion counting mode mirrored from the raster
    // state (1 on, 0 off).
    uint32_t flags;
    uint8_t occlusion_mode;
    // Transform feedback: the stream of the object that captures (none
    // while paused or inactive), the address of the context's parameter
    // record (0 until the first begin) and the began byte, kept here for a
    // draw path made after begin; each draw's capture mode and active byte
    // live in the draw path's state.
    void* xfb_current_stream;
    uint64_t xfb_parameters_address;
    uint8_t xfb_began;
};

// One draw or dispatch as the framebuffer checks see it: the framebuffer
// write record, and whether the draw's program writes its fragment output
// in the YUV layout (-1: the draw has no program).
struct gles_draw_record {
    uint64_t framebuffer_write[2];
    int32_t program_yuv_output;
};

// One dispatch as the compute frame selection sees it: the frame manager
// it records into.
struct cframe_manager;
struct gles_dispatch_record {
    cframe_manager* frame_manager;
};

#endif
