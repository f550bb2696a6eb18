// The GL draw path of a context: its per-context draw call, the submission
// every draw ends in, the merged-draw batch and the held repeated draw,
// compute dispatch and memory barriers, draw texture, and the commit that
// hands a finished draw record to the frame.
#ifndef GLES_CSTATE_DRAW_GLES_DRAW_H
#define GLES_CSTATE_DRAW_GLES_DRAW_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stddef.h>
#include <stdint.h>

#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_geometry_jobs.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"

struct gles_context;
struct cframe_manager;
struct cdeps_tracker;

struct gles_draw_resource {
    void* resource;
    cdeps_tracker* tracker;
    uint32_t access;
};
inline constexpr uint32_t GLES_DRAW_MAX_READS = 7629;
inline constexpr uint32_t GLES_DRAW_MAX_WRITES = 7588;
inline constexpr uint32_t GLES_DRAW_MAX_WAITS = 17;
enum : uint32_t {
    GLES_DRAW_LIST_READS = 0,
    GLES_DRAW_LIST_WRITES = 1,
};

struct gles_draw_call {
    uint32_t topology;
    // What the program path tells the raster state (bit 0: points
    // rasterise with line width 1.0).
    uint32_t program_flags;
    uint32_t read_count;
    uint32_t write_count;
    uint32_t wait_count;
    gles_draw_resource reads[GLES_DRAW_MAX_READS];
    gles_draw_resource writes[GLES_DRAW_MAX_WRITES];
    void* waits[GLES_DRAW_MAX_WAITS];
    uint32_t stage_select;
    uint32_t view_count;
    gles_program_view* program_view;
    uint32_t index_min;
    uint32_t index_max;
    uint32_t groups_x;
    uint32_t groups_y;
    uint32_t groups_z;
    uint32_t primitive_total;
    alignas(8) uint8_t record_storage[cstate_draw_record_storage_size(CSTATE_DRAW_RECORD_MAX_JOBS)];
    cstate_draw_record* record;
    cframe_manager* frame_manager;
    uint32_t vertex_count;
    uint32_t instance_count;
    uint64_t geometry_indirect_address;
    uint8_t has_geometry;
    uint8_t is_indirect;
    uint8_t multi_instance;
    uint8_t is_dispatch;
    uint8_t view_valid;
    // Asks for kind-3 registrations of what the draw reads as well.
    uint8_t wants_kind3;
};

inline constexpr uint32_t GLES_DRAW_BATCH_MAX = 100;
// The merged-draw batch.  Its command count and API id are the context's
// merged_count and merged_api_id, which every entry point reads.
struct gles_draw_batch {
    uint32_t mode;
    uint32_t last_count;
    uint32_t first_or_type;
    uint64_t last_indices;
    int32_t base_vertex;
    uint32_t element_commands[GLES_DRAW_BATCH_MAX][5];
    uint32_t array_commands[GLES_DRAW_BATCH_MAX][4];
};

struct gles_draw_held {
    uint8_t held;
    uint32_t api_id;
    uint32_t mode;
    uint32_t count;
    uint32_t first_or_type;
    uint64_t indices;
    int32_t base_vertex;
};

inline constexpr uint32_t GLES_DRAWTEX_MAX_UNITS = 96;

// The draw path's area of a context, made at its first draw: the draw
// call, the draw state, the program view, the batch and held draw, the
// indirect-draw parameters, the cached frame key and the program-view
// dirty byte, and the pending-barrier byte.
// The render targets a draw state holds.
#define GLES_DRAW_TARGET_FORMATS 8u
struct gles_draw_path {
    gles_draw_call call;
    cstate_draw_state state;
    // The records behind the draw state's texture slots: written when a
    // binding, a sampler or a texture's views change, and again by each
    // draw for the units it samples.
    gles_texture_slot_set texture_slots;
    gles_program_view view;
    gles_draw_batch batch;
    gles_draw_held held;
    // Kept per GL context so that two contexts drawing indirectly on two
    // threads never see each other's parameters.
    uint32_t indirect_stride;
    uint32_t indirect_draw_count;
    uint64_t frame_key;
    // Where the current indexed draw's indices lie, as its stream
    // preparation left them; the draw state's index slot names it for
    // the length of one submission.
    cstate_index_record index_record;
    uint8_t view_dirty;
    // The context's pending-barrier byte: a barrier whose flushes succeed
    // clears it.  No command sets it; the compute frame's barrier request
    // is the frame manager's, which a graphics flush must not drop.
    uint8_t barrier_pending;
    // The tessellation and geometry emulation of the current draw, and
    // the geometry buffers its frame's draws share.
    gles_tess_record tess;
    gles_geometry_record geometry;
    gles_geometry_cache geometry_cache;
    // What the current geometry draw's counter patch reads.
    cstate_geometry_emulation geometry_emulation;
    // The render targets' format words the draw state points at: two slots
    // a target, so that a new word never overwrites the one it is compared
    // with.
    uint64_t target_formats[GLES_DRAW_TARGET_FORMATS][2];
};

// The reset every draw and dispatch starts with: empty lists, the
// defaults, and a fresh draw record.
void gles_draw_call_reset(gles_draw_call* call);

// The context's draw path area, made on first use; null after recording
// GL_OUT_OF_MEMORY.
gles_draw_path* gles_draw_path_get(gles_context* context);
void gles_draw_path_destroy(gles_context* context);

// One application draw as its entry point hands it over.  Fields a kind
// of draw does not use stay zero, so that each caller names only what its
// command carries.
struct gles_draw_request {
    GLenum mode = 0;
    GLint first = 0;  // the first vertex of an array draw
    GLsizei count = 0;
    GLsizei instances = 0;
    GLenum type = 0;                // the index type of an indexed draw
    const void* indices = nullptr;  // indices, or the command's offset for an indirect draw
    GLuint start = 0;               // the index range glDrawRangeElements* gives
    GLuint end = 0;
    GLint base_vertex = 0;
    uint8_t range_given = 0;  // start and end were given
    uint8_t indexed = 0;
    uint8_t indirect = 0;
};

void gles_draw_submit(gles_context* context, const gles_draw_request& request);

void gles_draw_resource_list_push(gles_draw_call* call, uint32_t access, uint32_t list, void* resource,
                                  cdeps_tracker* tracker);
int gles_draw_attach_queries(gles_context* context);
int gles_draw_commit(gles_context* context, gles_draw_call* call);
// Makes the draw framebuffer's frame manager the draw's job target, takes
// the view's program object into the draw state when the view uses it,
// and copies the frame's values into the draw record.
void gles_drawtex_attach_frame(gles_context* context, gles_draw_call* call, const gles_program_view* view);
// The draw record's words from the context's write state: the access mask
// names the attachment components the draw may write, the flags word is
// narrowed by both state words and the state word takes the components
// whose tests have effects.
void gles_draw_record_take_write_state(gles_context* context, cstate_draw_record* record);

// A draw with a geometry stage: the context, its draw call, draw state and
// program view, and the geometry stage's layout record (null without
// one: the layout count that multiplies the output).
struct gles_geometry_context {
    gles_context* context;
    gles_draw_call* call;
    cstate_draw_state* state;
    const gles_program_view* view;
    uint32_t zero;
    const uint32_t* layout_count;
};
// Adds the geometry pass and the rendering draw of its output to the
// draw record: 1, or 0 after recording why not.
int gles_draw_geometry_two_pass(gles_geometry_context* geometry);

// The GL command bodies of the draw path.
void gles_dispatch_compute(gles_context* context, GLuint num_groups_x, GLuint num_groups_y, GLuint num_groups_z);
void gles_dispatch_compute_indirect(gles_context* context, GLintptr indirect);
void gles_draw_arrays_coalesce(gles_context* context, GLenum mode, GLint first, GLsizei count);
void gles_draw_arrays_indirect(gles_context* context, GLenum mode, const void *indirect);
void gles_draw_arrays_instanced(gles_context* context, GLenum mode, GLint first, GLsizei count, GLsizei instancecount);
void gles_draw_elements_base_vertex_coalesce(gles_context* context, GLenum mode, GLsizei count, GLenum type,
                                             const void *indices, GLint basevertex);
void gles_draw_elements_coalesce(gles_context* context, GLenum mode, GLsizei count, GLenum type, const void *indices);
void gles_draw_elements_indirect(gles_context* context, GLenum mode, GLenum type, const void *indirect);
void gles_draw_elements_instanced(gles_context* context, GLenum mode, GLsizei count, GLenum type, const void *indices,
                                  GLsizei instancecount);
void gles_draw_elements_instanced_base_vertex(gles_context* context, GLenum mode, GLsizei count, GLenum type,
                                              const void *indices, GLsizei instancecount, GLint basevertex);
void gles_draw_range_elements(gles_context* context, GLenum mode, GLuint start, GLuint end, GLsizei count, GLenum type,
                              const void *indices);
void gles_draw_range_elements_base_vertex(gles_context* context, GLenum mode, GLuint start, GLuint end, GLsizei count,
                                          GLenum type, const void *indices, GLint basevertex);
void gles_draw_texf_oes(gles_context* context, GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height);
void gles_draw_texfv_oes(gles_context* context, const GLfloat *coords);
void gles_draw_texi_oes(gles_context* context, GLint x, GLint y, GLint z, GLint width, GLint height);
void gles_draw_texiv_oes(gles_context* context, const GLint *coords);
void gles_draw_texs_oes(gles_context* context, GLshort x, GLshort y, GLshort z, GLshort width, GLshort height);
void gles_draw_texsv_oes(gles_context* context, const GLshort *coords);
void gles_draw_texx_oes(gles_context* context, GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height);
void gles_draw_texxv_oes(gles_context* context, const GLfixed *coords);
void gles_memory_barrier(gles_context* context, GLbitfield barriers);
void gles_clear_barrier_pending(gles_context* context);
void gles_memory_barrier_by_region(gles_context* context, GLbitfield barriers);
void gles_multi_draw_arrays_indirect(gles_context* context, GLenum mode, const void *indirect, GLsizei drawcount,
                                     GLsizei stride);
void gles_multi_draw_elements_indirect(gles_context* context, GLenum mode, GLenum type, const void *indirect,
                                       GLsizei drawcount, GLsizei stride);
void gles_draw_flush_deferred(gles_context* context);
// The forms the entry points and the other layers call: a state change
// submits the held repeated draw first; every command but the batch's own
// submits the merged batch first.
void gles_draw_flush_deferred_cb(gles_context* context);
void gles_draw_flush_merged(gles_context* context);
// 1 when the draw joined the batch (the entry point returns), else 0.
int gles_draw_arrays_try_merge(gles_context* context, uint32_t mode, int32_t first, int32_t count);
int gles_draw_elements_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                 const void* indices);
int gles_draw_elements_base_vertex_try_merge(gles_context* context, uint32_t mode, int32_t count, uint32_t type,
                                             const void* indices, int32_t base_vertex);

// 1 when a command of command_size bytes at offset lies inside the
// buffer, else 0 after recording why not.
int gles_check_indirect_range(gles_context* context, const struct gles_context_buffer* buffer, int64_t offset,
                              int negative_is_value, uint32_t command_size);
void gles_draw_texture(gles_context* context, float x, float y, float z, float width, float height);

// The four corners {x, y} of a draw-texture rectangle in device
// coordinates, for a viewport (x0, y0, x1, y1), the draw framebuffer's
// rotation (0..3) and y-flip.
void gles_drawtex_corners(float x, float y, float width, float height, const float viewport[4], uint32_t rotation,
                          uint32_t flip, float corners[4][2]);
// The units a draw texture samples: those enabled for the 2D or the
// external target whose texture there is complete, as a 96-bit set, and
// which of them are external.
void gles_drawtex_units(gles_context* context, uint32_t units[3], uint32_t external[3]);
// A unit's four (s, t) pairs from its texture's crop rectangle, in corner
// order; kind 2 reads the unit's external texture, any other its 2D one.
void gles_drawtex_unit_coords(gles_context* context, uint32_t kind, uint32_t unit, float coords[8]);

#endif
