// Copy and resolve of one attachment region into a new surface.
#ifndef GLES_CFRAME_CFRAME_COPY_REGION_H
#define GLES_CFRAME_CFRAME_COPY_REGION_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

struct cframe_copy_region {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// The new surface's side for a region side: the next multiple of 32.
uint32_t cframe_copy_surface_extent(uint32_t value);
// The new surface's format for a source format.
cobj_format cframe_copy_format(cobj_format source, int keep_compression);
// The instance of a new surface holding the region (one reference for the
// caller) and the event that completes when it is written, or none.
cobj_surface_instance* cframe_copy_region_pass(cframe_manager* manager, const cframe_copy_region* region,
                                               uint32_t kind, uint32_t index, uint32_t layer, int keep_compression,
                                               int flagged_heap, int single_attachment, cmar_event** out_event);

#endif
