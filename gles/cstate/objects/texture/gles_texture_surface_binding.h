// The GL side of eglBindTexImage and eglReleaseTexImage: a pbuffer's
// colour buffer bound as one level of the GL_TEXTURE_2D texture at the
// active unit.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_SURFACE_BINDING_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_SURFACE_BINDING_H

#include <stdint.h>

struct cdeps_tracker;
struct cobj_surface;
struct gles_context;

// Levels a pbuffer may be bound as.
inline constexpr uint32_t GLES_TEXTURE_SURFACE_MAX_LEVEL = 14;

// 0 with the texture's name in *name; GLES_STATUS_FAILED for a level
// above 14 or a surface larger than the level allows or of more than one
// layer; GLES_STATUS_NO_MEMORY when the mipmaps asked for could not be
// generated; or the status of installing the level or of settling the
// surface's work.
int gles_texture_bind_surface(gles_context* context, cobj_surface* surface, cdeps_tracker* tracker,
                              uint32_t level, uint32_t mipmap, int32_t* name);
// 0 after the level let go of the surface; GLES_STATUS_FAILED when the
// level is not bound from a surface; or the status of settling the
// level's work.  A name
// that no longer names a texture was released with its texture: 0.
int gles_texture_release_surface(gles_context* context, int32_t name, uint32_t level);

#endif
