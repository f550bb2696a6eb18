// The GL context: its fixed header, the per-module areas, the 15-row
// module table run by API mask, the share group of shared name tables, and
// context loss with the reset status.
#ifndef GLES_CSTATE_STATE_GLES_CONTEXT_H
#define GLES_CSTATE_STATE_GLES_CONTEXT_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_cpu_job.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/draw/gles_shading_rate.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/cstate/placeholders/gles_placeholder.h"
#include "gles/egl/egl_client_api.h"

struct cctx_context;
struct gles_api_table;
struct gles_context;

enum gles_api_version : uint32_t {
    GLES_API_ES1 = 0,
    GLES_API_ES2 = 1,  // OpenGL ES 2.0 and 3.x
};

// Module-table API mask bits: 1 << api version.
#define GLES_MODULE_ES1 1ull
#define GLES_MODULE_ES2 2ull
#define GLES_MODULE_BOTH 3ull
#define GLES_CONTEXT_MODULE_COUNT 15u
#define GLES_SHARE_MODULE_COUNT 6u

struct gles_context_module {
    int (*init)(gles_context* context);  // 0 or a status (2 out of memory)
    void (*term)(gles_context* context);
    uint64_t api_mask;
};
extern const gles_context_module gles_context_modules[GLES_CONTEXT_MODULE_COUNT];

struct gles_share_group;
struct gles_share_module {
    int (*init)(gles_context* context, gles_share_group* group);
    void (*term)(gles_share_group* group);
};

struct gles_share_group {
    void (*destroy)(gles_share_group* group);
    int32_t reference_count;  // atomic
    // The object pools and name tables of the six object modules, in the
    // order textures, buffers, renderbuffers, syncs, programs, samplers.
    gles_object_area objects[GLES_SHARE_MODULE_COUNT];
    uint8_t init_flags[GLES_SHARE_MODULE_COUNT];
    uint8_t lost;
    int32_t reset_counter;  // atomic
    // The source of buffer versions (atomic): unique across the group.
    uint32_t buffer_stamp;
    // Where the group's fence records come from.
    gles_sync_slab* sync_slab;
};

enum gles_share_slot : uint32_t {
    GLES_SHARE_TEXTURES = 0,
    GLES_SHARE_BUFFERS = 1,
    GLES_SHARE_RENDERBUFFERS = 2,
    GLES_SHARE_SYNCS = 3,
    GLES_SHARE_PROGRAMS = 4,
    GLES_SHARE_SAMPLERS = 5,
};

// The transform of the window surface that the fixed-function programs
// apply: a serial that changes with it, the rotation code 0..3, the scale
// factors of codes 0 and 2 and the rotated ones of codes 1 and 3, and its
// two 4-float vectors.  Nothing in the system sets a surface's transform,
// so a context keeps the unrotated, unscaled one it is created with
// (serial 0).
struct gles_surface_transform {
    uint32_t serial;
    uint32_t rotation;
    float scale[3];
    float rotated_scale[3];
    float vector[4];
    float second_vector[4];
};

struct gles_context {
    // Header.
    cctx_context* driver_context;
    void* allocation_context;
    uint32_t api_version;  // gles_api_version
    uint32_t minor_version;
    uint8_t debug;
    uint8_t priority;  // 0 medium, 1 high, 2 low
    uint8_t robust_access;
    uint8_t lose_on_reset;
    uint8_t lost;
    uint8_t protected_content;
    uint32_t current_api_id;
    const gles_api_table* api_table;
    gles_share_group* share_group;
    void* fixed_function;  // ES1: module 10's state
    uint64_t frame_value;
    void* frame;

    // Module areas.
    gles_module_areas modules;
    // The reset this context has yet to report (GL_GUILTY_CONTEXT_RESET or
    // GL_INNOCENT_CONTEXT_RESET, 0 none); atomic.
    uint32_t pending_reset;

    int32_t last_reset_count;  // atomic
    uint32_t error_kind;
    gles_message_id error_message;
    gles_debug_state debug_state;
    gles_buffer_context_state buffers;
    gles_renderbuffer_context_state renderbuffers;
    gles_texture_context_state textures;
    gles_sampler_context_state samplers;
    gles_cpu_job_state cpu_jobs;
    gles_sync_state syncs;
    gles_query_state queries;
    gles_xfb_state xfb;
    gles_upload_state upload;
    gles_framebuffer_state framebuffers;
    gles_draw_state draw_state;
    void* descriptor_builders;
    void* compute_frame;
    // The merged-draw batch: its command count and API id (the rest is
    // the draw path's).
    uint8_t merged_count;
    int32_t merged_api_id;
    // The draw path's area, made at the first draw.
    struct gles_draw_path* draw_path;
    // What glMinSampleShading, glPrimitiveBoundingBox and glBlendColor
    // keep: the minimum sample-shading value with its dirty bit, the
    // bounding box (minimum, maximum) and the blend state of each draw
    // buffer.  The line widths are the state module's.
    float min_sample_shading;
    uint32_t dirty_state;
    float bounding_box[2][4];
    cblend_state blend_states[CBLEND_STATE_COUNT];
    void* adaptive_shading;
    // The fixed-function shading-rate state of the vendor commands.
    gles_shading_rate_state shading_rate;
    // The window-system binding EGL keeps for the context until the EGL
    // surface-frame module holds it here.
    void* window_state;
    gles_state state;
    // The window surface's transform the fixed-function programs apply.
    gles_surface_transform surface_transform;
    // The commands without their work that the context has logged.
    gles_placeholder_log placeholders;
    // Vertex arrays, current attribute values and patch vertices.
    gles_vertex_array_state vertex_arrays;
    // Shader, program and program pipeline objects.
    gles_program_context_state programs;
    // The fragment executable variant the last blend-shader linkage of a
    // program-object draw chose (null: keep the bound one); only held here.
    const void* blend_fragment_variant;
    // The geometry emulation's values the geometry counter patch reads
    // (cstate_geometry_emulation), set by each geometry draw's set-up
    // (null: no geometry draw set them, and a geometry pass is refused).
    const void* geometry_emulation;
};

gles_context* gles_context_create(cctx_context* driver_context, gles_context* share, uint32_t major, uint32_t minor,
                                  int debug, int robust_access, int lose_on_reset, uint32_t priority,
                                  uint32_t protected_content);
// Creation over an explicit module table of `count` rows (the library
// passes gles_context_modules).
gles_context* gles_context_create_with_modules(cctx_context* driver_context, gles_context* share, uint32_t major,
                                               uint32_t minor, int debug, int robust_access, int lose_on_reset,
                                               uint32_t priority, uint32_t protected_content,
                                               const gles_context_module* modules, uint32_t count);
void gles_context_destroy(gles_context* context);
void gles_context_destroy_with_modules(gles_context* context, const gles_context_module* modules, uint32_t count);
// The slot EGL keeps its window-system binding of the context in.
void** gles_context_window_state(gles_context* context);
// The context operations EGL reaches through the client API.
extern const egl_gl_context_ops gles_context_egl_ops;

int gles_share_group_create(gles_context* context);
void gles_share_group_destroy(gles_share_group* group);
void gles_share_group_release(gles_share_group* group);
gles_share_group* gles_context_share_group(const gles_context* context);
void gles_share_group_notify_current(void);
// A GPU failure of this context's own work: a guilty reset.
void gles_context_mark_lost(gles_context* context);
// A reset that ended this context's work, its own (GL_GUILTY_CONTEXT_RESET)
// or another's (GL_INNOCENT_CONTEXT_RESET).
void gles_context_mark_reset(gles_context* context, uint32_t reset);
uint32_t gles_get_graphics_reset_status(gles_context* context);
uint32_t gles_context_api_level(const gles_context* context);
void gles_context_copy_api_level(gles_api_request* request, const gles_context* share);
uint32_t gles_context_priority(const gles_context* context);
int gles_device_placeholders_create(cctx_context* driver_context, uint32_t format_id);
// Nonzero when the context or its group is lost.
int gles_context_is_lost(const gles_context* context);

// The GL device state of a driver context (its OPENGLES module row).
int gles_device_module_init(cctx_context* driver_context);
void gles_device_module_term(cctx_context* driver_context);

#endif
