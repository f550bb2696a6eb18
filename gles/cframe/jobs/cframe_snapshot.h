// Attachment snapshots: a copy of one layer's render-target description in
// which every bound colour, depth and stencil surface is replaced by a
// fresh surface of the same size in an uncompressed (or, for colour, the
// compressed block) layout, for contents that must outlive a flush.
#ifndef GLES_CFRAME_CFRAME_SNAPSHOT_H
#define GLES_CFRAME_CFRAME_SNAPSHOT_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cframe/cframe_manager.h"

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
    uint64_t store_mask;  // the slot's components in the 41-bit mask
    uint32_t usage;
    uint32_t sample_index;
    // How the attachment's samples are kept (the attachment option): 1
    // writes them back resolved into single samples.
    uint32_t storage_mode;
    uint32_t plane_count;  // derived from the format
    // A target that is not a surface instance: the bound object and where
    // it lives.
    void* target;
    cframe_target_memory_fn memory;
    uint32_t width;
    uint32_t height;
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
    // Inclusive area to render; limited when it covers less than the
    // render area.
    uint32_t area[4];
    uint8_t area_limited;
    uint32_t ds_buffers;  // 0 none, 1 one (or packed depth-stencil), 2 separate
    // A copy between attachments: the frame shaders load colour 0 from
    // the source captured for colour slot `copy_slot`.
    uint8_t copy_source;
    uint32_t copy_slot;
    // Filled by the pass builder once it has picked the tile size.
    uint32_t tile_width;
    uint32_t tile_height;
    // The layer's frame descriptor is kept as built: no resource record
    // holds its stored instances and no discard clears a write-back bit.
    // Every describer leaves it 0.
    uint8_t no_resource_record;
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

// Fills the description of one layer from the attachment set: every slot
// whose entry has a view of that layer, with the surface's current instance.
// References are not added: the description lives no longer than the set's
// views unless a snapshot copies it.
void cframe_describe_layer(cframe_target_description* out, const cframe_attachment_set* set, uint32_t layer);

// frame_state: the frame-state record, whose first two words identify it.
cframe_attachment_snapshot* cframe_snapshot_create(cctx_context* device, const uint32_t* frame_state,
                                                   const cframe_target_description* layer);
void cframe_snapshot_retain(cframe_attachment_snapshot* snapshot);
void cframe_snapshot_release(cframe_attachment_snapshot* snapshot);
cframe_target_description* cframe_snapshot_description(cframe_attachment_snapshot* snapshot);
void cframe_snapshot_free(cframe_attachment_snapshot* snapshot);

#endif
