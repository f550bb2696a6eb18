// What the draw path asks of the program layer before a draw or a
// dispatch: the linked states that run, whether the draw may proceed, and
// the refresh of the uniforms that follow GL state.
#ifndef GLES_CSTATE_PROGRAM_GLES_PROGRAM_PREPARE_H
#define GLES_CSTATE_PROGRAM_GLES_PROGRAM_PREPARE_H

#include <stdint.h>

struct gles_context;
struct gles_draw_call;
struct gles_linked_state;
struct gles_program_view;
struct gles_compute_view;
struct cpom_variant_entry;

// The stage pointers of a view are the stages' linked states.
void gles_current_program_view(gles_context* context, gles_program_view* view);
void gles_current_compute_program_view(gles_context* context, gles_compute_view* view);
// 1 when the draw may proceed.
int gles_program_check_vertex_stage(gles_context* context, const gles_program_view* view);
// 1 when no texture unit is used by samplers of two different types.
int gles_linked_state_sampler_units_consistent(const gles_linked_state* state);
// 0 when the draw must be dropped (after recording the error, if any).
// The fragment executable variant the draw uses: the advanced-filter one
// when the executable asks for it, else the plain one; null without a
// fragment stage or without such a variant.
const cpom_variant_entry* gles_program_fragment_variant(gles_linked_state* state);
int gles_prepare_program_slot(gles_context* context, gles_draw_call* call, gles_linked_state* state, uint32_t slot);
// The linked state becomes the one the draw state uses: its vertex
// attributes and the YUV classes of its external samplers.
void gles_program_activate(gles_context* context, gles_linked_state* state);
// A texture of sampler kind `kind` now sits at `unit` with YUV class
// `yuv_class`: the current program's samplers on that unit take the class,
// and the next draw rewrites the colour conversion of those it changed.
void gles_program_texture_binding_changed(gles_context* context, uint32_t kind, uint32_t unit, uint32_t yuv_class);
// Appends an object the frame must keep alive for the draw (no reference
// is taken here; the frame's intake takes its own): 1, or 0 after recording
// GL_OUT_OF_MEMORY when the draw's list is full.  No call or no object: 1.
int gles_draw_keep_alive(gles_context* context, gles_draw_call* call, void* object);

// The texture usage records of every distinct linked state of the view
// (the fragment stage's taken from the current program or pipeline) into
// the caller's list of GLES_TEXTURE_USAGE_ROOM records: 1 with the count
// of records the texture checks read, or 0 after recording
// GL_OUT_OF_MEMORY when they do not fit (nothing is written past the list).
inline constexpr uint32_t GLES_TEXTURE_USAGE_ROOM = 96;
struct gles_texture_usage;
int gles_program_gather_texture_usage(gles_context* context, gles_texture_usage* out, uint32_t* count,
                                      const gles_program_view* view);
// The same for a dispatch, from the compute stage's linked state (null:
// none, count 0).
int gles_program_gather_compute_texture_usage(gles_context* context, const gles_linked_state* compute,
                                              gles_texture_usage* out, uint32_t* count);
// The image units the linked states of the view (and the fragment stage of
// the current program or pipeline) use, as a mask of the eight units.
uint32_t gles_program_image_unit_mask(gles_context* context, const gles_program_view* view);
int gles_prepare_draw_program(gles_context* context, gles_draw_call* call);
int gles_prepare_compute_program(gles_context* context, gles_draw_call* call);
int gles_program_has_tess_or_geometry(gles_context* context);
int gles_program_geometry_without_tess(gles_context* context);
// The GL primitive of a geometry stage's input kind (2 lines, 3 lines with
// adjacency, 4 triangles, 5 points, 6 triangles with adjacency; any other
// GL_POINTS) and of its output kind (2 line strip, 3 triangle strip; any
// other GL_POINTS).
uint32_t gles_geometry_input_primitive(uint32_t kind);
uint32_t gles_geometry_output_primitive(uint32_t kind);

#endif
