// Draw-time texture and image preparation: before a draw or a dispatch is
// recorded, every texture its shaders sample and every image unit they use
// gets its view, leaves the compressed layout while the same draw renders
// into it, cuts the frame when the draw would sample what the frame has
// already rendered (or render what it has sampled), and enters the draw's
// dependency lists.  Also the texture-buffer views a draw holds and the
// test that lets a draw skip all of it when nothing changed.
#ifndef GLES_CSTATE_DRAW_GLES_DRAW_TEXTURES_H
#define GLES_CSTATE_DRAW_GLES_DRAW_TEXTURES_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/objects/texture/gles_texture.h"

struct cobj_surface_instance;
struct gles_context;
struct gles_draw_call;
struct gles_texture_usage;

// The texture binding table of a context: (target index, unit).
typedef gles_texture* const gles_binding_table[GLES_TEXTURE_TARGETS][GLES_TEXTURE_UNITS_MAX + 1];

// 1 when the draw (dispatch 0) or dispatch (1) may be recorded; 0 when it
// must be dropped, after recording why.
int gles_draw_check_texture_feedback(gles_context* context, gles_draw_call* call, int dispatch);
int gles_draw_prepare_program_textures(gles_context* context, gles_draw_call* call,
                                       const gles_binding_table& bindings, int dispatch);
int gles_draw_prepare_fixed_textures(gles_context* context, gles_draw_call* call,
                                     const gles_binding_table& bindings);
int gles_draw_prepare_textures(gles_context* context, gles_draw_call* call, int dispatch,
                               const gles_texture_usage* list, uint32_t count, const gles_binding_table& bindings,
                               uint32_t image_units);
int gles_draw_prepare_image_units(gles_context* context, gles_draw_call* call, int dispatch, uint32_t image_units);

// 1 when the program has both tessellation stages or neither; else 0
// after recording GL_INVALID_OPERATION naming the missing one.
int gles_check_tessellation_pair(gles_context* context, int has_control, int has_evaluation);

// When *flushed is still 0 and the texture, at the levels the view reads
// (all from the base with mipmapped set, else the base), is an attachment
// the draw framebuffer writes: flushes that framebuffer, sets *flushed and
// takes the unit's view again.  1, or 0 after recording the failure.
int gles_texture_flush_if_rendered(gles_texture* texture, cobj_surface_instance** view, int mipmapped,
                                   int* flushed, uint32_t unit);

// Whether the draw must prepare its textures again (1) or may rely on the
// last preparation of the frame (0), and what that preparation saw.
void gles_draw_texture_state_save(gles_context* context);
int gles_draw_texture_state_changed(gles_context* context, const gles_draw_call* call);

// Releases every reference the list holds for a draw and empties it: the
// commit calls it once the frame holds what the draw reads.
void gles_release_texture_refs(gles_draw_buffer_view_list* list);

// The format code an image descriptor's header carries for a pixel format
// word.
uint32_t gles_image_format_code(cobj_format word);

#endif
