// Surfaces placed in a memory arena: immutable texture storage gives each
// level, layer and face its own surface without memory of its own, and
// the arena's memory is carved between them in creation order.
#ifndef GLES_COBJ_COBJ_PLACEMENT_H
#define GLES_COBJ_COBJ_PLACEMENT_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct cctx_context;
struct cobj_surface;

// Where one image lies in the storage of a texture, and the size it is
// allocated at (small levels are allocated larger than they are, so that
// the chain keeps the GPU's alignment of small mipmaps).  The depth fields
// hold the sample count when `samples` is nonzero.
struct cobj_placement {
    uint32_t face;
    uint32_t faces;
    uint32_t level;
    uint32_t levels;
    uint32_t layer;
    uint32_t layers;
    cobj_size size;
    cobj_size allocation;
    uint32_t samples;
};

// A surface of `placement->size` whose planes reserve the room of the
// allocation size; it gets memory when it is assigned to an arena
// (cobj_image_assign).  Null when it cannot be made.
cobj_surface* cobj_surface_create_planar(cctx_context* context, uint64_t heap_flags, const cobj_placement* placement,
                                         cobj_format format, uint32_t usage);

#endif
