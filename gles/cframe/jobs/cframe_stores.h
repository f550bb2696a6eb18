// Store elimination and publication of an ended frame's stores.
#ifndef GLES_CFRAME_CFRAME_STORES_H
#define GLES_CFRAME_CFRAME_STORES_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

// The word of an absent clear value: it never matches a real one.
#define CFRAME_CLEAR_VALUE_UNKNOWN 0x4754319au

// 1 and the four words a wholly cleared layer of the attachment holds, or
// 0 when the attachment has no such record.
int cframe_attachment_clear_record(cframe_manager* manager, const cframe_attachment_entry* attachment, uint32_t layer,
                                   uint32_t out[4], int for_publication);
int cframe_attachment_matches_clear(cframe_manager* manager, const cframe_attachment_entry* attachment, uint32_t layer,
                                    cobj_surface_instance* instance);
void cframe_attachment_drop_clear_store(cframe_attachment_entry* attachment, cframe_manager* manager);
void cframe_attachment_publish_layer(cframe_attachment_entry* attachment, cframe_manager* manager, uint32_t layer);
// 1 when layer 0 of the bound attachments would take the tile mode the
// preserved tile buffer was built with (its size, targets, pixel size,
// samples and depth/stencil buffers), so that its tiles can be reused.
int cframe_tile_class_matches(cframe_manager* manager);

#endif
