// Built-in pass draws and the passes the driver adds to a frame itself:
// preloads, redraws, uploads and depth-stencil companions are draws of a
// screen-aligned quad with a built-in program.
#ifndef GLES_CFRAME_CFRAME_PASS_DRAW_H
#define GLES_CFRAME_CFRAME_PASS_DRAW_H

#include <stdint.h>

#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_snapshot.h"

#define CFRAME_PASS_DRAW_MARKER 0x73463298u
#define CFRAME_BUFFER_ARENA 1u
#define CFRAME_DESCRIPTOR_ARENA 2u
#define CFRAME_ATTRIBUTE_RECORD_BYTES 16u
#define CFRAME_BUFFER_RECORD_BYTES 32u

// Pass kinds.
enum cframe_pass_kind : uint32_t {
    CFRAME_PASS_STENCIL = 0,
    CFRAME_PASS_DEPTH = 1,
    CFRAME_PASS_COLOUR = 2,
    CFRAME_PASS_DEPTH_STENCIL = 3,
    CFRAME_PASS_CLOSING = 4,
    CFRAME_PASS_SAMPLE_MASK = 5,
    CFRAME_PASS_REDRAW = 8,
};

// A quad's vertices and the vertex buffer written for them.
struct cframe_quad_vertices {
    float vertices[4][4];  // x, y, 0, 1 in clip space
    // Where each vertex reads its source, in the source's texels: the
    // pass's texture corners.
    float coords[4][2];
    uint8_t with_depth;
    float depth;
    uint64_t buffer;  // address of the vertex buffer
    uint32_t buffer_size;
    uint8_t* attribute;  // the attribute record
    uint8_t* buffer_record;
};

// One built-in pass draw: the layer it draws into, its source and what
// the draw path is given.
struct cframe_pass_draw {
    const cframe_target_description* description;
    uint32_t index;
    uint32_t layer;
    uint32_t kind;
    cobj_surface_instance* source;
    // The layer of the source the draw reads.
    uint32_t source_layer;
    // The source's texture rectangle: four corners as floats.
    float corners[8];
    uint32_t corner_count;
    cframe_rect rect;
    uint8_t pass_flag;
    cframe_quad_vertices quad;
};

// The fields of the vertex attribute and buffer records.
extern const cframe_job_field CFRAME_ATTR_STRIDE;
extern const cframe_job_field CFRAME_ATTR_OFFSET;
extern const cframe_job_field CFRAME_ATTR_FORMAT;
extern const cframe_job_field CFRAME_ATTR_THIRD;
extern const cframe_job_field CFRAME_ATTR_KIND;
extern const cframe_job_field CFRAME_BUFFER_ADDRESS;
extern const cframe_job_field CFRAME_BUFFER_SIZE;

// Clip-space corners of the pass rectangle on a W x H layer, shifted by
// -1/32 pixel at four samples.
void cframe_pass_quad(const cframe_target_description* description, const cframe_rect* rect, float out[4][4]);
int cframe_write_quad_vertices(cframe_quad_vertices* record, cframe_frame* frame, uint32_t vertex_count);
uint32_t cframe_pass_kind_class(uint32_t kind);
// 0 and the component mask a pass of the kind writes, or 3 for a kind
// that writes nothing.
uint64_t cframe_pass_write_mask(uint32_t kind, uint32_t index);
int cframe_record_builtin_pass_draw(cframe_manager* manager, cframe_pass_draw* pass, cstate_draw_record* draw,
                                    cobj_surface_instance** out_surface);

// Driver passes.
struct cframe_pass_target {
    const cframe_target_description* description;
    uint32_t index;
    uint32_t layer;
    uint32_t kind;
};
// What a pass reads: one source view, the layer of it read, and its
// texture rectangle (the count is 8 for four corners).
struct cframe_pass_sources {
    cobj_surface_instance* view;
    uint32_t layer;
    float corners[8];
    uint32_t corner_count;
};
// Sources over the view with the corners (0, 0), (0, h), (w, 0), (w, h),
// or the unit corners when the frame's colour 0 has two planes, reading
// the manager's source layer.
void cframe_pass_sources_init(cframe_pass_sources* sources, const cframe_manager* manager,
                              cobj_surface_instance* view, uint32_t width, uint32_t height);
void cframe_rect_to_quad(float out[8], const cframe_rect* rect);
int cframe_manager_add_full_area_pass(cframe_manager* manager, const cframe_pass_target* target,
                                      const cframe_pass_sources* sources, cdeps_tracker* tracker,
                                      const cframe_rect* region, cstate_draw_record* draw, uint32_t flags,
                                      uint32_t mode);
int cframe_manager_add_view_pass(cframe_manager* manager, const cframe_pass_target* target,
                                 cobj_surface_instance* view, cdeps_tracker* tracker, int full_area, uint32_t mode,
                                 cstate_draw_record* draw);
int cframe_manager_redraw_colour_view(cframe_manager* manager, uint32_t colour_index, uint32_t layer);
int cframe_manager_redraw_colour_view_entry(cframe_manager* manager, uint32_t colour_index, uint32_t layer);
// When colour 0 is marked for redrawing and skip is 0: redraws its view in
// every layer, prepares the layers and submits the pass list.  0, or the
// first failure.
int cframe_redraw_colour0_views(cframe_manager* manager, int skip);
int cframe_manager_add_ds_companion_passes(cframe_manager* manager);
int cframe_add_upload_pass(cframe_manager* manager, cobj_surface_instance* view, cdeps_tracker* tracker, uint32_t kind,
                           uint32_t index);
// A source view drawn into one layer of one attachment (kind 0 stencil, 1
// depth, 2 colour index, 3 depth-stencil) over the rectangle; the slice is
// the attachment view's for the time of the pass.
int cframe_add_pass(cframe_manager* manager, cobj_surface_instance* source, uint32_t kind, uint32_t slice,
                    uint32_t index, uint32_t layer, cdeps_tracker* tracker, const cframe_rect* rect,
                    const float* corners, uint32_t corner_count, uint32_t flags);
// Layer 0 of the attachment of the kind (colour 0); 3 when it has no views.
int cframe_add_surface_pass(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                            cdeps_tracker* tracker, const cframe_rect* rect, const float* corners,
                            uint32_t corner_count, uint32_t slice);
int cframe_add_surface_pass_simple(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                                   cdeps_tracker* tracker, const cframe_rect* rect, const float* corners,
                                   uint32_t corner_count);
// The whole of colour target 0 replaced by the source's contents at the
// next frame's start, through the pre-frame shader of layer 0: the frame
// writes the target without drawing, and its tiles load the source.
int cframe_add_preload_pass(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker);
// The source rectangle {x0, y0, x1, y1} of the instance drawn into the
// destination rectangle.
int cframe_add_fill_pass(cframe_manager* manager, cobj_surface_instance* instance, uint32_t kind,
                         cdeps_tracker* tracker, const cframe_rect* destination, const cframe_rect* source);
// The scissored clear as a clear draw.
int cframe_setup_clear_draw(const cframe_clear_block* values, cframe_manager* manager, cstate_draw_record* draw,
                            uint64_t mask);

// A pass draw record of the manager (0 preload, 1 clear, 2 snapshot
// preloads, 3 clear draws, 5 companions), initialised empty.
cstate_draw_record* cframe_pass_draw_record(cframe_manager* manager, uint32_t which);

#endif
