// Stores of an ended frame as facts for the surfaces: a store that would
// write the clear value the instance already records is dropped, and every
// stored layer tells its instance which channels were written and which of
// them hold a known clear value.
#include "gles/cframe/jobs/cframe_stores.h"

#include <string.h>

#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// Works on the attachment set of one frame manager, where dirty_mask says which components are
// still to be stored and frame_clear_mask which ones the frame cleared. Both halves rest on the
// same four-word clear record: the drop step compares it with what a surface instance already
// remembers and takes matching attachments out of dirty_mask, while the publish step hands it to
// the instance as part of a write. Dropping has to come before publishing, because publishing
// skips an attachment with no dirty bits and so leaves the instance's earlier record alone. The
// tile mode check at the end only reads the set.
constexpr uint32_t kAllChannels = 0xF;

bool shared_layer(const cframe_manager* manager, uint32_t layer)
{
    return cframe_attachments_layer_combined(&manager->attachments, layer) != 0;
}

// A view without a surface counts as one layer, and so does a body that is missing or reports 0. A
// surface without an instance gives 0, which fails the caller's single-layer test. The layer count
// is read before the instance reference is given back, since the body is reached through that
// instance.
uint32_t surface_layers(const cframe_attachment_view& view)
{
    if (view.surface == nullptr) {
        return 1;
    }
    cobj_surface_instance* instance = cobj_surface_get_instance(view.surface);
    if (instance == nullptr) {
        return 0;
    }
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    const uint32_t layers = body != nullptr ? body->layers : 0;
    cobj_surface_instance_release(instance);
    return layers == 0 ? 1 : layers;
}

uint32_t word_of(float value)
{
    uint32_t word = 0;
    memcpy(&word, &value, sizeof(word));
    return word;
}

// An instance already acquired for the view wins. Otherwise the view's instance pointer is used
// only when surface_instance marks it as one; null means there is nothing to compare or record.
cobj_surface_instance* current_instance(const cframe_attachment_view& view)
{
    if (view.acquired != nullptr) {
        return view.acquired;
    }
    return view.surface_instance != 0 ? static_cast<cobj_surface_instance*>(view.instance) : nullptr;
}

}  // namespace

// The attachment must point into the manager's own set, because its address decides which clear
// values apply; a copy of an entry falls through to 0. Each of its bits must have been cleared,
// and the surface must have a single layer. On a 0 return out is left untouched.
int cframe_attachment_clear_record(cframe_manager* manager, const cframe_attachment_entry* attachment, uint32_t layer,
                                   uint32_t out[4], int for_publication)
{
    const uint64_t bits = attachment->bits;
    const cframe_attachment_view* view = cframe_entry_view(attachment, layer);
    if ((manager->frame_clear_mask & bits) != bits || view == nullptr || surface_layers(*view) != 1) {
        return 0;
    }
    const cframe_attachment_set& set = manager->attachments;
    const cframe_clear_block& values = manager->clear_values;
    const bool shared = shared_layer(manager, layer);
    if (attachment == &set.depth) {
        // Stencil goes into a depth record only if the layer is combined and all eight stencil
        // bits were cleared. For publication they must also be dirty: a cleared stencil that is
        // not being stored never reaches the surface, so its value must stay unknown there.
        const bool stencil_cleared = (manager->frame_clear_mask & CFRAME_STENCIL_BITS) == CFRAME_STENCIL_BITS &&
                                     (for_publication == 0 ||
                                      (set.dirty_mask & CFRAME_STENCIL_BITS) == CFRAME_STENCIL_BITS);
        out[0] = word_of(values.depth);
        out[1] = shared && stencil_cleared ? values.stencil : CFRAME_CLEAR_VALUE_UNKNOWN;
        out[2] = CFRAME_CLEAR_VALUE_UNKNOWN;
        out[3] = CFRAME_CLEAR_VALUE_UNKNOWN;
        return 1;
    }
    if (attachment == &set.stencil) {
        // The mirror of the depth case. Depth is a single bit, so a nonzero test is enough here.
        const bool depth_cleared = (manager->frame_clear_mask & CFRAME_DEPTH_BIT) != 0 &&
                                   (for_publication == 0 || (set.dirty_mask & CFRAME_DEPTH_BIT) != 0);
        out[0] = shared && depth_cleared ? word_of(values.depth) : CFRAME_CLEAR_VALUE_UNKNOWN;
        out[1] = values.stencil;
        out[2] = CFRAME_CLEAR_VALUE_UNKNOWN;
        out[3] = CFRAME_CLEAR_VALUE_UNKNOWN;
        return 1;
    }
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        if (attachment == &set.colour[i]) {
            memcpy(out, values.colour[i], 4 * sizeof(uint32_t));
            return 1;
        }
    }
    return 0;
}

// The cheap tests come first: an instance with no channel in clear_state has no recorded clear to
// compare. The record is taken with for_publication 0, so the other half of a combined surface
// counts as cleared even when it is not dirty.
int cframe_attachment_matches_clear(cframe_manager* manager, const cframe_attachment_entry* attachment, uint32_t layer,
                                    cobj_surface_instance* instance)
{
    const uint64_t bits = attachment->bits;
    if (instance == nullptr || (manager->frame_clear_mask & bits) != bits) {
        return 0;
    }
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr || (body->clear_state & kAllChannels) == 0) {
        return 0;
    }
    uint32_t record[4];
    if (cframe_attachment_clear_record(manager, attachment, layer, record, 0) == 0) {
        return 0;
    }
    int32_t values[4];
    // Copies bit patterns, so float depth and colour words are compared exactly and not converted.
    memcpy(values, record, sizeof(values));
    return cobj_surface_instance_clear_matches(instance, kAllChannels, values) != 0 ? 1 : 0;
}

// Works on the whole attachment or not at all: dirty_mask has no per-layer bits, so one layer that
// differs keeps the store for all of them. A partly dirty attachment is left alone too.
void cframe_attachment_drop_clear_store(cframe_attachment_entry* attachment, cframe_manager* manager)
{
    cframe_attachment_set& set = manager->attachments;
    const uint64_t bits = attachment->bits;
    if (bits == 0 || (set.dirty_mask & bits) != bits) {
        return;
    }
    const uint32_t layers = attachment->view_count < manager->layer_count ? attachment->view_count
                                                                           : manager->layer_count;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        // On a combined layer the stencil is compared against the instance of the depth view.
        const cframe_attachment_view& view = attachment == &set.stencil && shared_layer(manager, layer)
                                                 ? *cframe_entry_view(&set.depth, layer)
                                                 : *cframe_entry_view(attachment, layer);
        cobj_surface_instance* instance = current_instance(view);
        if (instance == nullptr || cframe_attachment_matches_clear(manager, attachment, layer, instance) == 0) {
            return;
        }
    }
    set.dirty_mask &= ~(bits & set.bound_mask);
}

// Any dirty bit of the attachment is enough to count as a store. The instance is told that all
// four channels were written, with either all or none of them holding a known clear value.
void cframe_attachment_publish_layer(cframe_attachment_entry* attachment, cframe_manager* manager, uint32_t layer)
{
    cframe_attachment_set& set = manager->attachments;
    if (layer >= attachment->view_count || (attachment->bits & set.dirty_mask) == 0) {
        return;
    }
    cframe_attachment_view& view = *cframe_entry_view(attachment, layer);
    cobj_surface_instance* instance = current_instance(view);
    // Index into the layer's discard bytes: 0 is stencil, 1 is depth, and colour i sits at 2 + i,
    // so colour 3 reads byte 5.
    uint32_t discard_byte = 0;
    if (attachment == &set.depth) {
        discard_byte = 1;
    } else if (attachment != &set.stencil) {
        discard_byte = 2 + static_cast<uint32_t>(attachment - set.colour);
    }
    if (layer < manager->layer_count && manager->layers[layer].discard[discard_byte] != 0) {
        // What the tiles held is not stored: the instance keeps what it
        // recorded before.
        return;
    }
    if (instance == nullptr) {
        return;
    }
    // Stays all zero when there is no clear record; write.cleared is then 0 as well, so the zeros
    // are not announced as a clear value.
    uint32_t record[4] = {0, 0, 0, 0};
    const int cleared = cframe_attachment_clear_record(manager, attachment, layer, record, 1);
    cobj_write_desc write{};
    write.kind = 0;
    write.written = kAllChannels;
    write.valid = kAllChannels;
    write.cleared = cleared != 0 ? kAllChannels : 0;
    memcpy(write.clear_values, record, sizeof(write.clear_values));
    cobj_version_pair before{};
    cobj_version_pair after{};
    cobj_surface_instance_record_write(instance, &write, &before, &after);
    // The view remembers the version this write produced, not the one before it.
    view.version[0] = after.version;
    view.version[1] = static_cast<int32_t>(after.access_count);
}

// Repeats the tile mode choice for layer 0 and compares the result with the preserved one. Without
// a depth or stencil buffer, or with a different size, the answer is 0 before any format is
// decoded.
int cframe_tile_class_matches(cframe_manager* manager)
{
    cframe_target_description description;
    cframe_describe_layer(&description, &manager->attachments, 0);
    const cframe_preserve_surface& preserved = manager->preserve_surface;
    if (description.ds_buffers == 0 || description.width != preserved.width ||
        description.height != preserved.height) {
        return 0;
    }
    // The frame has no draw state of its own that names more targets than
    // the attachments: the count is the one its frame descriptors take.
    uint32_t targets = description.colour_count > 1 ? description.colour_count : 1u;
    if (targets > CFRAME_COLOUR_ATTACHMENTS) {
        targets = CFRAME_COLOUR_ATTACHMENTS;
    }
    // The widest target decides the pixel size, which is then rounded up to 32-bit words: 48 bits
    // give (48 + 31) / 32 = 2.
    uint32_t most = 0;
    cframe_format_description format;
    for (uint32_t i = 0; i < targets; ++i) {
        cframe_format_description_decode(&format, description.slots[i].format);
        const uint32_t bits = cframe_tile_format_bits(format.tile_format);
        most = bits > most ? bits : most;
    }
    // Codes 0, 1 and 2 become 1, 2 and 4 samples; any other code is passed on as 0.
    const uint32_t samples = description.sample_code <= 2 ? 1u << description.sample_code : 0u;
    uint32_t mode = cframe_pick_tile_mode(samples, targets, (most + 31u) / 32u, description.ds_buffers);
    // The loop left the last target's format in this variable, so slot 0 is decoded again: its
    // interleave alone decides whether mode 7 becomes 6.
    cframe_format_description_decode(&format, description.slots[0].format);
    if (mode == 7 && format.interleave == COBJ_LAYOUT_TILED_32X4) {
        mode = 6;
    }
    return mode == preserved.tile_mode ? 1 : 0;
}
