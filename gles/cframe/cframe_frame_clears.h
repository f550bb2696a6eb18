// Clears and invalidation of a frame manager's attachments.
#ifndef GLES_CFRAME_CFRAME_FRAME_CLEARS_H
#define GLES_CFRAME_CFRAME_FRAME_CLEARS_H

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"

// Counts a state change of the kind in the context of the framebuffer that
// owns a frame manager.  The GL state lies above frame building and
// registers it; none counts nothing.  Returns the hook it replaced.
typedef void (*cframe_owner_change_fn)(void* owner_framebuffer, uint32_t kind);
cframe_owner_change_fn cframe_owner_change_register(cframe_owner_change_fn count);

// The GL clear: whole attachments, or a clear draw over the scissor.
int cframe_clear_rect(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                      const cframe_clear_block* values, const cframe_rect* scissor, cmar_event** out_event);
// A clear of whole attachments (mask bit 41: store the values as given).
int cframe_clear(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                 const cframe_clear_block* values, const cframe_rect* rect, cmar_event** out_event);
int cframe_clear_all(cframe_manager* manager);
int cframe_clear_all_clean(cframe_manager* manager);
// The scissored clear as a draw of the frame.
int cframe_clear_draw(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                      const cframe_clear_block* values, const cframe_rect* box);
int cframe_refresh_clear_instances(cframe_manager* manager, uint64_t mask);
// Which buffer of a layer a clear drops.
#define CFRAME_LAYER_BUFFER_DEPTH 8u
#define CFRAME_LAYER_BUFFER_STENCIL 9u
// Releases the layer's cached depth or stencil buffer when the clear mask
// covers it (depth: the depth bit; stencil: all eight stencil bits) and the
// frame lets clears drop it.  A VRLC-compressed buffer larger than the
// render area is kept.  0.
int cframe_drop_layer_buffer(cframe_manager* manager, uint64_t mask, uint32_t layer, uint32_t which);
void cframe_clear_layer_discards(cframe_manager* manager, uint64_t mask);
void cframe_invalidate_attachment(cframe_manager* manager, uint32_t kind, uint32_t index);
void cframe_invalidate_attachment_layer(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t layer);
// Layer -1: every layer.
void cframe_invalidate_layers(cframe_manager* manager, uint32_t kind, uint32_t index, int32_t layer);
// 1 and the bits per channel (R, G, B, A) when the format's colour is
// quantised by the tile buffer; 0 otherwise.
int cframe_format_channel_bits(cobj_format format, uint32_t bits[4]);

#endif
