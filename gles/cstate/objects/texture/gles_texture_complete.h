// Texture completeness and the two sampling views a texture object hands
// the draw path: the texture surface gathers the levels from the base
// level up, and an unusable texture is sampled through the default view
// of its target (the integer one for integer and stencil textures).
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_COMPLETE_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_COMPLETE_H

#include <stdint.h>

struct cobj_surface_instance;
struct gles_context;
struct gles_texture;

// Completeness states (bits 0-1 of the flag word): 0 not evaluated.
enum : uint32_t {
    GLES_TEXTURE_NO_BASE = 1,
    GLES_TEXTURE_BASE_ONLY = 2,
};

// Evaluates, configures the texture surface and stores the state: 1, 2 or 3.
uint32_t gles_texture_check_complete(gles_texture* texture);
// The cached state, evaluated when it is 0.
uint32_t gles_texture_completeness(gles_texture* texture);
// Both views (held in the texture object's sampling slots); with a primary
// view, the draw-state slots of the units where the texture is bound then
// hold the views they read.
void gles_texture_build_views(gles_texture* texture);
// For every unit where the texture is bound, from the highest down: the
// view that unit reads and the sampler record it reads it with, into the
// draw-state slot of (target, unit).  Units whose choice has no view are
// left as they are.
void gles_texture_rebind_units(gles_texture* texture);
// After the sampler binding of `unit` changed: the slots of the unit for
// every target, with the view each texture bound there offers and the
// sampler record now in force (the sampler object's, else the texture's;
// a texture without views keeps its slot's view, and without a sampler
// object its slot links no sampler record).
void gles_texture_unit_refresh(gles_context* context, uint32_t unit);
// The view the unit's sampler reads (no new reference); null when the
// texture has no views and build is 0.  mipmap (optional) receives the
// masked mipmap bit, no_sampler (optional) 1 when no sampler object was
// consulted.
cobj_surface_instance* gles_texture_get_level_surface(gles_texture* texture, int build, uint32_t unit, int* mipmap,
                                                      int* no_sampler);
// The default view of a target for a texture object (no new reference).
cobj_surface_instance* gles_texture_default_view(gles_context* context, uint32_t target,
                                                 const gles_texture* texture);
// One plus the highest layer whose face-0 image has a surface at some
// level of first..last; 1 when none has.
uint32_t gles_texture_highest_layer(const gles_texture* texture, uint32_t first, uint32_t last);
// 1 when the base level's format row has depth with a nonzero first
// component.
int gles_texture_base_is_depth(const gles_texture* texture);

#endif
