// Attachment snapshots: a copy of one layer's render-target description in
// which every bound colour, depth and stencil surface is replaced by a
// fresh surface of the same size in an uncompressed (or, for colour, the
// compressed block) layout, for contents that must outlive a flush.
#ifndef GLES_CFRAME_CFRAME_SNAPSHOT_H
#define GLES_CFRAME_CFRAME_SNAPSHOT_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct cctx_context;
struct cobj_surface;
struct cobj_surface_instance;
struct cframe_attachment_set;

#define CFRAME_DESCRIPTION_SLOTS 10u  // colour 0-7, depth, stencil
#define CFRAME_SLOT_DEPTH 8u
#define CFRAME_SLOT_STENCIL 9u

// One attachment of a render-target description.
struct cframe_target_slot {
    cobj_format format;
    cobj_surface* surface;
    cobj_surface_instance* instance;
    uint32_t slice;
    uint32_t store_mask;
    uint32_t usage;
    uint32_t sample_index;
    uint32_t plane_count;  // derived from the format
};

// The render-target description of one layer.
struct cframe_target_description {
    cframe_target_slot slots[CFRAME_DESCRIPTION_SLOTS];
    uint32_t colour_count;
    uint32_t width;
    uint32_t height;
    uint32_t width_minus_one;
    uint32_t height_minus_one;
    uint32_t sample_code;  // 0, 1, 2 for 1, 2, 4 samples
    uint32_t mode;
};

struct cframe_attachment_snapshot {
    void (*release)(cframe_attachment_snapshot* snapshot);
    int32_t refcount;  // atomic
    cctx_context* device;
    cframe_target_description description;
    uint32_t frame_identity[2];
    const uint32_t* frame_state;
};

// Stores the word in the slot, recomputing what follows from it, when it
// differs from the stored one.
void cframe_format_fixup(cobj_format format, cframe_target_slot* slot);

// frame_state: the frame-state record, whose first two words identify it.
cframe_attachment_snapshot* cframe_snapshot_create(cctx_context* device, const uint32_t* frame_state,
                                                   const cframe_target_description* layer);
void cframe_snapshot_retain(cframe_attachment_snapshot* snapshot);
void cframe_snapshot_release(cframe_attachment_snapshot* snapshot);
cframe_target_description* cframe_snapshot_description(cframe_attachment_snapshot* snapshot);
void cframe_snapshot_free(cframe_attachment_snapshot* snapshot);

#endif
