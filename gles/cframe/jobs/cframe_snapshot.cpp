/*
 * Flattens one layer's attachments into a description of target slots and builds reference-counted
 * snapshots from it. cframe_describe_layer copies pointers without retaining them, so its result
 * depends on the attachments staying alive. cframe_snapshot_create copies such a description,
 * drops the borrowed pointers and gives the slots in use new surfaces of the same size. The
 * snapshot owns these until the last cframe_snapshot_release, whose release hook is
 * cframe_snapshot_free; a failed creation goes through the same function.
 */
#include "gles/cframe/jobs/cframe_snapshot.h"

#include <stdlib.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// The layout is a four-bit field of the format word; snapshots always replace it with the value 2.
constexpr uint64_t kLayoutBits = 0xFull << COBJ_FORMAT_LAYOUT_SHIFT;
constexpr uint64_t kBlockLayout = 2ull << COBJ_FORMAT_LAYOUT_SHIFT;
constexpr uint64_t kCompressedBit = 1ull << 33;
// Bits 24, 26, 27 and 33: what an uncompressed copy clears.
constexpr uint64_t kUncompressedClear = (1ull << 24) | (1ull << 26) | (1ull << 27) | kCompressedBit;
// Bits 8 to 23 of the usage word; any one of them makes a slot a candidate for compression.
constexpr uint32_t kCompressibleUsage = 0x00FFFF00u;
constexpr uint32_t kModeMultisampled = 3;
constexpr uint64_t kSnapshotHeapFlags = 14;
constexpr uint32_t kSnapshotUsage = 25;

// Both variants get the block layout. Compression only adds bit 33 and keeps bits 24, 26 and 27 as
// they were, while the plain variant clears all four.
cobj_format snapshot_format(cobj_format old, bool compress)
{
    const cobj_format word = (old & ~kLayoutBits) | kBlockLayout;
    return compress ? word | kCompressedBit : word & ~kUncompressedClear;
}

// The index counts only in mode 3, where 0, 1 and 2 mean 1, 2 and 4 samples and anything higher
// gives 0. In every other mode the surface has one sample.
uint32_t sample_count(uint32_t mode, uint32_t sample_index)
{
    if (mode != kModeMultisampled) {
        return 1;
    }
    static const uint32_t counts[] = {1, 2, 4};
    return sample_index < 3 ? counts[sample_index] : 0;
}

// A fresh surface for the slot, with its current instance; false on failure.
bool replace_surface(cframe_attachment_snapshot* snapshot, cframe_target_slot* slot, bool compress)
{
    const cobj_format format = snapshot_format(slot->format, compress);
    cframe_format_fixup(slot->format, slot);
    cframe_format_fixup(format, slot);
    const cframe_target_description& d = snapshot->description;
    const cobj_size size = {d.width, d.height, sample_count(d.mode, slot->sample_index)};
    slot->surface = cobj_surface_create(snapshot->device, kSnapshotHeapFlags, &size, format, kSnapshotUsage);
    slot->instance = slot->surface != nullptr ? cobj_surface_get_instance(slot->surface) : nullptr;
    return slot->instance != nullptr;
}

// Gives back one reference each, instance first. Clearing the pointers makes a second call on the
// same slot do nothing.
void release_slot(cframe_target_slot* slot)
{
    if (slot->instance != nullptr) {
        cobj_surface_instance_release(slot->instance);
        slot->instance = nullptr;
    }
    if (slot->surface != nullptr) {
        cobj_surface_release(slot->surface);
        slot->surface = nullptr;
    }
}

// The instance a slot renders into: the one acquired from the surface, or
// the bare instance bound.
cobj_surface_instance* view_instance(const cframe_attachment_view& view)
{
    if (view.acquired != nullptr) {
        return view.acquired;
    }
    // Without surface_instance the bound object is of another kind and must not be cast, so the
    // slot gets no instance.
    return view.surface_instance != 0 ? static_cast<cobj_surface_instance*>(view.instance) : nullptr;
}

// Expects a slot that is already zeroed, since an unbound attachment returns early with only
// storage_mode set.
void describe_slot(cframe_target_slot* slot, const cframe_attachment_entry& entry, uint64_t bits, uint32_t layer,
                   uint32_t sample_code)
{
    slot->storage_mode = entry.option;
    const cframe_attachment_view* layer_view = cframe_entry_view(&entry, layer);
    if (layer_view == nullptr || layer_view->instance == nullptr) {
        return;
    }
    const cframe_attachment_view& view = *layer_view;
    cframe_format_fixup(view.format, slot);
    slot->surface = view.surface;
    slot->instance = view_instance(view);
    slot->slice = view.view_index;
    slot->store_mask = bits;
    // Kept even when the object is no surface instance. cframe_snapshot_create looks at this field
    // to find colour slots that have contents but no surface.
    slot->target = view.instance;
    slot->memory = view.memory;
    slot->width = view.width;
    slot->height = view.height;
    slot->sample_index = sample_code;
    cobj_surface_body* body = slot->instance != nullptr ? cobj_surface_instance_body(slot->instance) : nullptr;
    // A slot without a body gets usage 0, which also rules out compression in a snapshot.
    slot->usage = body != nullptr ? body->usage : 0;
}

}  // namespace

void cframe_describe_layer(cframe_target_description* out, const cframe_attachment_set* set, uint32_t layer)
{
    *out = {};
    const uint32_t code = set->target_mode;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        describe_slot(&out->slots[i], set->colour[i], set->colour[i].bits, layer, code);
    }
    const cframe_attachment_entry& depth = set->depth;
    const cframe_attachment_entry& stencil = set->stencil;
    const cframe_attachment_view* depth_view = cframe_entry_view(&depth, layer);
    const cframe_attachment_view* stencil_view = cframe_entry_view(&stencil, layer);
    const bool has_depth = depth_view != nullptr && depth_view->instance != nullptr;
    const bool has_stencil = stencil_view != nullptr && stencil_view->instance != nullptr;
    // Depth and stencil count as packed when both views name the same instance. The buffer count
    // is then 1, against 2 for separate instances and 0 when neither is bound.
    const bool packed = has_depth && has_stencil && depth_view->instance == stencil_view->instance;
    describe_slot(&out->slots[CFRAME_SLOT_DEPTH], depth, depth.bits, layer, code);
    describe_slot(&out->slots[CFRAME_SLOT_STENCIL], stencil, stencil.bits, layer, code);
    out->ds_buffers = packed ? 1 : static_cast<uint32_t>(has_depth) + static_cast<uint32_t>(has_stencil);
    // At least one colour target is reported, even when the set has none.
    out->colour_count = set->colour_count != 0 ? set->colour_count : 1;
    out->width = set->width;
    out->height = set->height;
    out->width_minus_one = set->width != 0 ? set->width - 1 : 0;
    out->height_minus_one = set->height != 0 ? set->height - 1 : 0;
    out->sample_code = code;
    out->mode = set->target_flag;
    // A dirty box that starts outside the render area (recorded before the
    // area shrank) says nothing of it: the whole area is rendered.
    const cframe_rect& dirty = set->dirty_rect;
    // The start of the area is already 0 from the initialisation above, and area_limited stays 0
    // as well. A zero width or height also ends here, since any start is then outside the area.
    if (dirty.x0 == CFRAME_RECT_NONE || dirty.x0 >= set->width || dirty.y0 >= set->height) {
        out->area[2] = out->width_minus_one;
        out->area[3] = out->height_minus_one;
        return;
    }
    // The dirty rectangle may reach past a render area that has shrunk
    // since it was recorded.
    const uint32_t x1 = dirty.x1 < out->width_minus_one ? dirty.x1 : out->width_minus_one;
    const uint32_t y1 = dirty.y1 < out->height_minus_one ? dirty.y1 : out->height_minus_one;
    out->area[0] = dirty.x0;
    out->area[1] = dirty.y0;
    out->area[2] = x1;
    out->area[3] = y1;
    // A box that covers the whole area still counts as limited when the set's region is partial.
    out->area_limited = out->area[0] != 0 || out->area[1] != 0 || x1 != out->width_minus_one ||
                                y1 != out->height_minus_one || set->region.partial != 0
                            ? 1
                            : 0;
}

void cframe_format_fixup(cobj_format format, cframe_target_slot* slot)
{
    // The plane count is recomputed only when the format changes, so the two fields must always be
    // set together through this function.
    if (slot->format != format) {
        slot->format = format;
        slot->plane_count = cobj_format_plane_count(format);
    }
}

// Returns a snapshot with one reference, owned by the caller, or null after undoing everything.
// The layer is only read.
cframe_attachment_snapshot* cframe_snapshot_create(cctx_context* device, const uint32_t* frame_state,
                                                   const cframe_target_description* layer)
{
    auto* snapshot = static_cast<cframe_attachment_snapshot*>(calloc(1, sizeof(cframe_attachment_snapshot)));
    if (snapshot == nullptr) {
        return nullptr;
    }
    snapshot->release = cframe_snapshot_free;
    snapshot->refcount = 1;
    snapshot->device = device;
    // The pointer is kept and the first two words are copied too, so the values at creation can
    // still be told after the state behind the pointer changes.
    snapshot->frame_state = frame_state;
    snapshot->frame_identity[0] = frame_state[0];
    snapshot->frame_identity[1] = frame_state[1];
    cframe_target_description& d = snapshot->description;
    d = *layer;
    // Has to run before any failure path: cframe_snapshot_free releases whatever the slots hold,
    // and after the copy above that would be the layer's own surfaces.
    for (cframe_target_slot& slot : d.slots) {
        // The copies own their own surfaces: none of the layer's is kept.
        slot.surface = nullptr;
        slot.instance = nullptr;
        slot.target = nullptr;
        slot.memory = nullptr;
    }
    // Must come before the surfaces are created, because the sample count depends on the mode.
    // With sample index 2, mode 1 would give one sample, while mode 3 gives four.
    if (d.mode == 1) {
        // The copies keep every sample, so they are written back with
        // every sample, not averaged into one.
        d.mode = kModeMultisampled;
        for (cframe_target_slot& slot : d.slots) {
            if (slot.storage_mode == 1) {
                slot.storage_mode = kModeMultisampled;
            }
        }
    }
    d.width_minus_one = d.width - 1;
    d.height_minus_one = d.height - 1;
    const bool vrlc_allowed = device->settings.zent_vrlc_disable != 1;
    for (uint32_t i = 0; i < CFRAME_SLOT_DEPTH; ++i) {
        // A window's or pbuffer's buffer is bound as a target of the window
        // system, not as a surface; its contents need the copy all the same.
        if (layer->slots[i].surface == nullptr && layer->slots[i].target == nullptr) {
            // The test reads the layer's slots, since the pointers in the snapshot's copy were
            // cleared above.
            continue;
        }
        cframe_target_slot& slot = d.slots[i];
        // Compression needs a fitting usage bit, sample index 0 and a device setting that does not
        // disable it.
        const bool compress = (slot.usage & kCompressibleUsage) != 0 && slot.sample_index == 0 && vrlc_allowed;
        if (!replace_surface(snapshot, &slot, compress)) {
            cframe_snapshot_free(snapshot);
            return nullptr;
        }
    }
    const cframe_target_slot& depth = layer->slots[CFRAME_SLOT_DEPTH];
    const cframe_target_slot& stencil = layer->slots[CFRAME_SLOT_STENCIL];
    if (depth.surface != nullptr && depth.surface == stencil.surface && depth.instance == stencil.instance) {
        // A packed depth-stencil pair stays one surface.
        cframe_target_slot& slot = d.slots[CFRAME_SLOT_DEPTH];
        const bool compress = (slot.usage & kCompressibleUsage) != 0 && slot.sample_index == 0 && vrlc_allowed;
        if (!replace_surface(snapshot, &slot, compress)) {
            cframe_snapshot_free(snapshot);
            return nullptr;
        }
        cframe_target_slot& shared = d.slots[CFRAME_SLOT_STENCIL];
        cframe_format_fixup(slot.format, &shared);
        shared.surface = slot.surface;
        shared.instance = slot.instance;
        // Each slot releases its own surface and instance, so the shared pair needs a second
        // reference for the stencil slot.
        cobj_surface_retain(shared.surface);
        cobj_surface_instance_retain(shared.instance);
        return snapshot;
    }
    // Separate depth and stencil surfaces are never compressed, unlike the packed pair above.
    for (uint32_t i : {CFRAME_SLOT_DEPTH, CFRAME_SLOT_STENCIL}) {
        if (layer->slots[i].surface != nullptr && !replace_surface(snapshot, &d.slots[i], false)) {
            cframe_snapshot_free(snapshot);
            return nullptr;
        }
    }
    return snapshot;
}

// The caller must already hold a reference, since a count that has reached zero means the snapshot
// is being freed.
void cframe_snapshot_retain(cframe_attachment_snapshot* snapshot)
{
    __atomic_add_fetch(&snapshot->refcount, 1, __ATOMIC_ACQ_REL);
}

// Accepts null. The caller that brings the count to zero runs the release hook, and the snapshot
// must not be touched after giving up a reference.
void cframe_snapshot_release(cframe_attachment_snapshot* snapshot)
{
    if (snapshot != nullptr && __atomic_sub_fetch(&snapshot->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        snapshot->release(snapshot);
    }
}

// Points into the snapshot, so it is valid only as long as a reference is held.
cframe_target_description* cframe_snapshot_description(cframe_attachment_snapshot* snapshot)
{
    return &snapshot->description;
}

// Does not look at the reference count; it is meant for the last release and for a creation that
// failed halfway, where slots not yet filled are null and skipped.
void cframe_snapshot_free(cframe_attachment_snapshot* snapshot)
{
    for (cframe_target_slot& slot : snapshot->description.slots) {
        release_slot(&slot);
    }
    free(snapshot);
}
