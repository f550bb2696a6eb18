// Clears and invalidation as facts about tile contents: a clear of whole
// attachments becomes clear values that the frame start loads, a clear that
// covers everything the frame holds drops the work recorded before it, and
// invalidated layers are not stored.
#include <math.h>
#include <string.h>

#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// Turns clears and invalidations into changes of the manager's masks, clear values and layer
// flags, and leaves drawing to a clear of only part of the render area. cframe_clear_rect picks
// the way: a box equal to the whole area goes to cframe_clear, a smaller one to cframe_clear_draw.
// cframe_clear merges the new values first and then, by the state of the frame, leaves the clear
// pending, makes it the frame's start value, or flushes or discards the recorded work.
// Invalidation sets discard flags and invalid_mask bits, which a later whole-attachment clear of
// the same components takes back.
constexpr uint32_t kSubInvalidate = 1;
// Indices into a layer's discard array: stencil, depth, then the colour attachments from 2 up, so
// colour 3 has index 5.
constexpr uint32_t kDiscardStencil = 0;
constexpr uint32_t kDiscardDepth = 1;
constexpr uint32_t kDiscardColour = 2;
// The state-change kind a coarse-Z restart of a clear counts.
constexpr uint32_t kChangeKindDraw = 0;

// Shared by every manager in the process, so it is read and replaced with atomic operations; while
// it is null, clears skip the call.
cframe_owner_change_fn g_owner_change = nullptr;

uint64_t bound(const cframe_manager* manager)
{
    return manager->attachments.bound_mask;
}

// True when any of the three work flags is set. A full clear then flushes the frame instead of
// discarding it, and an invalidation does not drop it.
bool work_bytes(const cframe_manager* manager)
{
    return manager->has_barrier_work != 0 || manager->has_side_work != 0 || manager->has_keep_work != 0;
}

// The helper takes a non-const manager, hence the cast. Both callers ask after updating their
// masks, so the answer includes the clear or invalidation in progress.
bool accounts_for_everything(const cframe_manager* manager)
{
    return cframe_manager_bound_all_cleared(const_cast<cframe_manager*>(manager)) != 0;
}

// True when every layer has its refresh bit and none has its used bit. A manager without layers is
// not fresh, because all_refresh starts from the bit count.
bool fresh(const cframe_manager* manager)
{
    bool all_refresh = manager->layer_refresh.bit_count != 0;
    for (uint32_t i = 0; i < manager->layer_refresh.bit_count; ++i) {
        all_refresh = all_refresh && cframe_layer_bits_test(&manager->layer_refresh, i) != 0;
    }
    bool any_used = false;
    for (uint32_t i = 0; i < manager->layer_used.bit_count; ++i) {
        any_used = any_used || cframe_layer_bits_test(&manager->layer_used, i) != 0;
    }
    return all_refresh && !any_used;
}

// n / (2^b - 1) for the nearest n of v in [0, 1], ties to even.
uint32_t quantise(uint32_t bits_of_value, uint32_t channel_bits)
{
    // The value arrives and leaves as the bit pattern of a float; memcpy converts it without
    // breaking the aliasing rules.
    float value = 0;
    memcpy(&value, &bits_of_value, sizeof(value));
    // channel_bits must be at least 1, as 0 makes top 0 and the division below meaningless.
    const float top = static_cast<float>((1u << channel_bits) - 1u);
    // NaN needs its own test: it fails both comparisons and would otherwise reach the result.
    float clamped = isnan(value) ? 0.0f : value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
    // With 5 bits top is 31, so 0.5 gives 15.5, which goes to the even 16 and comes out as 16/31,
    // about 0.516. The tie rule holds under the default rounding mode.
    const float n = nearbyintf(clamped * top);
    const float out = n / top;
    uint32_t word = 0;
    memcpy(&word, &out, sizeof(word));
    return word;
}

// The zero before the mask is the read set: the clear uses nothing of the old contents. Components
// without a bound attachment are left out.
void record_cleared_writes(cframe_manager* manager, uint64_t mask)
{
    cframe_manager_record_attachments(manager, 1, 0, mask & bound(manager), 0);
}

}  // namespace

int cframe_format_channel_bits(cobj_format format, uint32_t bits[4])
{
    cobj_format_desc desc{};
    cobj_format_describe(&format, &desc);
    uint32_t widths[4];
    for (uint32_t c = 0; c < 4; ++c) {
        const cobj_format_channel& channel = desc.channel[c];
        const bool stored = channel.channel_type == COBJ_CHANNEL_UNORM;
        // A channel that is not UNORM counts as width 0, so a format is matched by its UNORM
        // widths alone. Widths 5, 6, 5, 0 match the last row below; 8, 8, 8, 8 match none, and
        // bits is then left untouched.
        widths[c] = stored ? channel.bit_width : 0;
    }
    static const uint32_t kClasses[][4] = {{10, 10, 10, 2}, {4, 4, 4, 4}, {5, 6, 5, 0}};
    for (const auto& row : kClasses) {
        if (widths[0] == row[0] && widths[1] == row[1] && widths[2] == row[2] && widths[3] == row[3]) {
            memcpy(bits, row, sizeof(row));
            return 1;
        }
    }
    return 0;
}

// Takes back the discard flags of the masked components on every layer. One bit of an attachment
// is enough: a clear of just its red channel gives it contents worth storing again.
void cframe_clear_layer_discards(cframe_manager* manager, uint64_t mask)
{
    for (uint32_t l = 0; l < manager->layer_count; ++l) {
        uint8_t* discard = manager->layers[l].discard;
        if ((mask & CFRAME_STENCIL_BITS) != 0) {
            discard[kDiscardStencil] = 0;
        }
        if ((mask & CFRAME_DEPTH_BIT) != 0) {
            discard[kDiscardDepth] = 0;
        }
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            if ((mask & CFRAME_COLOUR_BITS(i)) != 0) {
                discard[kDiscardColour + i] = 0;
            }
        }
    }
}

namespace {

// Refreshes the views the clear touches and stops at the first failure, so views after that one
// keep their old state.
int refresh_clear_views(cframe_manager* manager, uint64_t mask)
{
    cframe_attachment_set& set = manager->attachments;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        cframe_attachment_entry& entry = set.colour[i];
        const uint64_t bits = mask & entry.bits & ~manager->invalid_mask;
        for (uint32_t v = 0; bits != 0 && v < entry.view_count; ++v) {
            const int status =
                cframe_manager_refresh_view(entry.bits, manager, cframe_entry_view(&entry, v), entry.bits, 0, nullptr);
            if (status != 0) {
                return status;
            }
        }
    }
    // Colours are skipped one by one when invalid, but here one invalid half is enough to skip
    // depth and stencil together.
    if ((manager->invalid_mask & CFRAME_DEPTH_STENCIL_BITS) != 0) {
        return 0;
    }
    // The two entries may differ in view count; the loop runs to the larger one, so each view is
    // tested for null before use.
    const uint32_t layers =
        set.depth.view_count > set.stencil.view_count ? set.depth.view_count : set.stencil.view_count;
    for (uint32_t v = 0; v < layers; ++v) {
        cframe_attachment_view* depth = cframe_entry_view(&set.depth, v);
        cframe_attachment_view* stencil = cframe_entry_view(&set.stencil, v);
        if ((mask & CFRAME_DEPTH_BIT) != 0 && depth != nullptr) {
            const int status = cframe_manager_refresh_view(set.depth.bits, manager, depth, set.depth.bits, 0, nullptr);
            if (status != 0) {
                return status;
            }
        }
        if ((mask & CFRAME_STENCIL_BITS) == 0 || stencil == nullptr) {
            continue;
        }
        // When the layer combines depth and stencil, the stencil view copies the depth view's
        // version instead of getting a refresh of its own, so the two stay equal. Depth is handled
        // first for that reason: copied earlier, the version would be the one from before the
        // refresh.
        if (cframe_attachments_layer_combined(&set, v) != 0) {
            memcpy(stencil->version, depth->version, sizeof(stencil->version));
            continue;
        }
        const int status = cframe_manager_refresh_view(set.stencil.bits, manager, stencil, set.stencil.bits, 0, nullptr);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

}  // namespace

int cframe_refresh_clear_instances(cframe_manager* manager, uint64_t mask)
{
    // The cleared components take their clear value, not the contents the
    // new instance holds: a changed version must not ask for a preload, or
    // a frame whose only work is the clear reads as covered and never runs.
    const uint64_t preload = manager->attachments.preload_mask;
    const int status = refresh_clear_views(manager, mask);
    // Put back whatever the status, so a failed refresh leaves no extra preload behind either.
    manager->attachments.preload_mask = preload;
    return status;
}

int cframe_drop_layer_buffer(cframe_manager* manager, uint64_t mask, uint32_t layer, uint32_t which)
{
    if (layer >= manager->layer_record_count || manager->frame == nullptr) {
        return 0;
    }
    cframe_layer_record& record = manager->layer_records[layer];
    // Index 0 of the flags speaks for depth and index 1 for stencil; a zero keeps the buffer.
    const uint8_t* allowed = manager->frame->layer_buffer_flags;
    cobj_surface** slot = nullptr;
    if (which == CFRAME_LAYER_BUFFER_DEPTH && (mask & CFRAME_DEPTH_BIT) != 0 && allowed[0] != 0) {
        slot = &record.cached_depth;
    } else if (which == CFRAME_LAYER_BUFFER_STENCIL && (mask & CFRAME_STENCIL_BITS) == CFRAME_STENCIL_BITS &&
               allowed[1] != 0) {
        slot = &record.cached_stencil;
    }
    if (slot == nullptr || *slot == nullptr) {
        return 0;
    }
    const cobj_format format = cobj_surface_get_format(*slot);
    const bool larger = cobj_surface_get_width(*slot) > manager->attachments.width ||
                        cobj_surface_get_height(*slot) > manager->attachments.height;
    if (larger && (format & COBJ_FORMAT_VRLC_BIT) != 0) {
        return 0;
    }
    // Gives up the reference the record holds; the pointer is nulled right after, so the next
    // clear finds nothing to release.
    cobj_surface_release(*slot);
    *slot = nullptr;
    return 0;
}

// values and rect are read without a null test, while state may be null. If the clears so far do
// not account for everything and the frame is in use, the clear stays in pending_clear_mask. On a
// fresh frame, complete attachments go into layer_clear instead. Once everything is accounted for,
// earlier work is flushed or dropped and the frame state reset.
int cframe_clear(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                 const cframe_clear_block* values, const cframe_rect* rect, cmar_event** out_event)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    cframe_attachment_set& set = manager->attachments;
    manager->clear_rect[0] = *rect;
    manager->clear_rect[1] = *rect;
    manager->has_work = 1;
    // refresh_clear_views passes over invalid components, so the bits of this clear must leave
    // invalid_mask before it runs.
    manager->invalid_mask &= ~mask;
    manager->clear_state = state != nullptr ? *state : cframe_clear_record{};
    bool full = true;
    cframe_clear_block& held = manager->clear_values;
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        // Each colour attachment has four mask bits, so attachment 2 sits in bits 8 to 11.
        const uint64_t channels = (mask >> (4u * i)) & 0xFu;
        for (uint32_t c = 0; c < 4; ++c) {
            if ((channels & (1u << c)) != 0) {
                held.colour[i][c] = values->colour[i][c];
            }
        }
        // A partial channel set such as 0x7 makes the clear not full; an attachment that is absent
        // from the mask does not.
        full = full && (channels == 0 || channels == 0xF);
    }
    held.srgb = values->srgb;
    if ((mask & CFRAME_DEPTH_BIT) != 0) {
        held.depth = values->depth;
    }
    const uint8_t stencil_bits = static_cast<uint8_t>((mask & CFRAME_STENCIL_BITS) >> 32);
    if (stencil_bits != 0) {
        // Only the masked stencil bits change: held 0xF0, value 0x0A and stencil_bits 0x0F give
        // 0xFA.
        held.stencil = static_cast<uint8_t>((values->stencil & stencil_bits) | (held.stencil & ~stencil_bits));
        full = full && stencil_bits == 0xFF;
    }
    // Rounds the merged colours to the steps of the attachment's format unless the caller wants
    // them exact. The format of entry.view decides for all views of the entry.
    if ((mask & CFRAME_CLEAR_EXACT) == 0) {
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            const uint64_t channels = (mask >> (4u * i)) & 0xFu;
            const cframe_attachment_entry& entry = set.colour[i];
            uint32_t bits[4];
            if (channels == 0 || entry.view_count == 0 || cframe_format_channel_bits(entry.view.format, bits) == 0) {
                continue;
            }
            for (uint32_t c = 0; c < 4; ++c) {
                // In a 5-6-5 format alpha has width 0 and keeps its value, which also keeps
                // quantise from dividing by zero.
                if ((channels & (1u << c)) != 0 && bits[c] != 0) {
                    held.colour[i][c] = quantise(held.colour[i][c], bits[c]);
                }
            }
        }
    }
    manager->full_clear = full ? 1 : 0;
    // A component without an attachment never becomes pending, although its value has been stored
    // above.
    manager->pending_clear_mask |= mask & set.bound_mask;
    cframe_manager_drop_cleared_preloads(manager);
    if (manager->layer_buffers_used == 0) {
        for (uint32_t layer = 0; layer < manager->layer_record_count; ++layer) {
            cframe_drop_layer_buffer(manager, mask, layer, CFRAME_LAYER_BUFFER_DEPTH);
            cframe_drop_layer_buffer(manager, mask, layer, CFRAME_LAYER_BUFFER_STENCIL);
        }
    }
    // Has to come before the fresh-frame case, which takes this clear's bits out of
    // pending_clear_mask again.
    manager->clears_since_handoff |= manager->pending_clear_mask;
    cframe_clear_layer_discards(manager, mask);
    const uint64_t written = mask & set.bound_mask;
    int refreshed = 0;
    if (!accounts_for_everything(manager)) {
        // Recorded work must survive here, since the clear leaves something uncovered. The clear
        // waits in pending_clear_mask until the frame start turns it into a draw.
        if (!fresh(manager)) {
            record_cleared_writes(manager, mask);
            set.dirty_mask |= written;
            return 0;
        }
        // A complete clear of a fresh frame needs no draw: its values go to layer_clear and its
        // bits move from the pending mask to frame_clear_mask. A partial one, such as RGB without
        // alpha, stays pending.
        if (full) {
            if (cframe_clear_block_merge(&manager->layer_clear, &manager->clear_values, CFRAME_ALL_COMPONENTS) != 0) {
                manager->full_clear_applied = 1;
            }
            manager->pending_clear_mask &= ~mask;
            manager->frame_clear_mask |= written;
            cframe_manager_extend_dirty(manager, rect);
            refreshed = cframe_refresh_clear_instances(manager, mask);
        }
    } else {
        // Whatever was recorded before is overwritten.
        int flushed = 0;
        bool after_flush = true;
        // Flagged work may not be thrown away, so it is flushed. Without any, and with no
        // kSubInvalidate entry in the list, the recorded passes are discarded without running;
        // otherwise a flush request runs them.
        if (work_bytes(manager)) {
            const int prepared = cframe_prepare_layer_descriptors(manager);
            if (prepared != 0) {
                // Nothing has been flushed at this point. The frame is still reset and the cleared
                // components marked dirty, and the caller gets the preparation's error, not one
                // from the refresh.
                cframe_manager_reset_frame_state(manager);
                cframe_refresh_clear_instances(manager, mask);
                set.dirty_mask |= mask & set.bound_mask;
                return prepared;
            }
            flushed = cframe_flush(manager, out_event, 1, 0);
        } else if (cframe_pass_sublist_count(&manager->pass_list, kSubInvalidate) == 0) {
            cframe_pass_list_discard(&manager->pass_list);
            cframe_manager_reset_frame_state(manager);
            refreshed = cframe_refresh_clear_instances(manager, mask);
            after_flush = false;
        } else {
            cframe_flush_request request;
            cframe_flush_request_init(&request, manager, out_event, 0, 0, 0, 1);
            flushed = cframe_flush_run_request(manager, &request, nullptr, nullptr);
            // The request holds an event reference, given back here whether or not the run
            // succeeded.
            cmar_event_release(request.event);
        }
        // The discard path has already done its reset. After a flush, reset and refresh happen
        // even if the flush failed, and the flush error then takes precedence over the refresh
        // status.
        if (after_flush) {
            cframe_manager_reset_frame_state(manager);
            refreshed = cframe_refresh_clear_instances(manager, mask);
            if (flushed != 0) {
                set.dirty_mask |= written;
                return flushed;
            }
        }
    }
    // A failed refresh leaves the writes unrecorded, yet the components are still marked dirty
    // below.
    if (refreshed == 0) {
        record_cleared_writes(manager, mask);
    }
    set.dirty_mask |= written;
    return refreshed;
}

int cframe_clear_all(cframe_manager* manager)
{
    // cframe_clear does not restart coarse Z itself, so it is done first, as in cframe_clear_rect.
    cframe_manager_cz_restart(manager);
    const cframe_clear_record state = {CFRAME_CLEAR_EVERYTHING, {0, 0}, 0};
    const cframe_clear_block zero{};
    const cframe_rect area = {0, 0, manager->attachments.width, manager->attachments.height};
    return cframe_clear(manager, &state, CFRAME_ALL_COMPONENTS, &zero, &area, nullptr);
}

// Takes off the dirty bits the clear has set, so right afterwards nothing bound counts as dirty,
// even if the clear failed.
int cframe_clear_all_clean(cframe_manager* manager)
{
    const int status = cframe_clear_all(manager);
    manager->attachments.dirty_mask &= ~manager->attachments.bound_mask;
    return status;
}

cframe_owner_change_fn cframe_owner_change_register(cframe_owner_change_fn count)
{
    // The release half pairs with the acquire load in cframe_clear_rect: a thread that sees the
    // new hook also sees what was written before it was registered.
    return __atomic_exchange_n(&g_owner_change, count, __ATOMIC_ACQ_REL);
}

int cframe_clear_rect(cframe_manager* manager, const cframe_clear_record* state, uint64_t mask,
                      const cframe_clear_block* values, const cframe_rect* scissor, cmar_event** out_event)
{
    if (out_event != nullptr) {
        *out_event = nullptr;
    }
    const uint32_t width = manager->attachments.width;
    const uint32_t height = manager->attachments.height;
    const cframe_rect area = {0, 0, width, height};
    cframe_rect box = area;
    if (scissor != nullptr) {
        box = *scissor;
        // Only the far edges are clipped. On a 100 by 50 area a scissor of 0, 0, 200, 200 becomes
        // 0, 0, 100, 50 and counts as a full clear.
        box.x1 = box.x1 < width ? box.x1 : width;
        box.y1 = box.y1 < height ? box.y1 : height;
    }
    // Without a scissor coarse Z restarts even if depth is not cleared. This comes before the
    // empty-box test, so a scissored depth clear that touches nothing restarts it too.
    if (scissor == nullptr || (mask & CFRAME_DEPTH_BIT) != 0) {
        cframe_manager_cz_restart(manager);
        const uint32_t func = manager->cz_state.cz_func;
        if (func == 1 || func == 3 || func == 4 || func == 6) {
            manager->cz_state.cz_flag_a = 1;
            // The context's next draw builds its depth state again.
            const cframe_owner_change_fn count = __atomic_load_n(&g_owner_change, __ATOMIC_ACQUIRE);
            if (count != nullptr && manager->owner_framebuffer != nullptr) {
                count(manager->owner_framebuffer, kChangeKindDraw);
            }
        }
    }
    if (scissor == nullptr || (box.x0 == 0 && box.y0 == 0 && box.x1 == width && box.y1 == height)) {
        return cframe_clear(manager, state, mask, values, &area, out_event);
    }
    // With width 100, a scissor from x 150 to 200 fails the first test, and one from 100 to 200 is
    // clipped to x1 100 and caught as empty.
    if (box.x0 > width || box.y0 > height || box.x0 == box.x1 || box.y0 == box.y1 || mask == 0) {
        return 0;
    }
    return cframe_clear_draw(manager, state, mask, values, &box);
}

void cframe_invalidate_attachment(cframe_manager* manager, uint32_t kind, uint32_t index)
{
    cframe_invalidate_layers(manager, kind, index, -1);
}

void cframe_invalidate_attachment_layer(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t layer)
{
    cframe_invalidate_layers(manager, kind, index, static_cast<int32_t>(layer));
}

// Flags one layer or all of them as discarded. Once every layer up to limit has its flag, the
// whole attachment becomes invalid, which may leave the frame with nothing to produce. An unknown
// kind or a colour index out of range changes nothing.
void cframe_invalidate_layers(cframe_manager* manager, uint32_t kind, uint32_t index, int32_t layer)
{
    cframe_attachment_set& set = manager->attachments;
    uint64_t mask = 0;
    uint32_t bytes[2] = {0, 0};
    uint32_t byte_count = 1;
    const cframe_attachment_entry* entry = nullptr;
    switch (kind) {
    case CFRAME_ATTACHMENT_STENCIL:
        mask = CFRAME_STENCIL_BITS;
        bytes[0] = kDiscardStencil;
        entry = &set.stencil;
        break;
    case CFRAME_ATTACHMENT_DEPTH:
        mask = CFRAME_DEPTH_BIT;
        bytes[0] = kDiscardDepth;
        entry = &set.depth;
        break;
    case CFRAME_ATTACHMENT_COLOUR:
        if (index >= CFRAME_COLOUR_ATTACHMENTS) {
            return;
        }
        mask = CFRAME_COLOUR_BITS(index);
        bytes[0] = kDiscardColour + index;
        entry = &set.colour[index];
        break;
    case CFRAME_ATTACHMENT_DEPTH_STENCIL:
        mask = CFRAME_DEPTH_STENCIL_BITS;
        bytes[0] = kDiscardDepth;
        bytes[1] = kDiscardStencil;
        byte_count = 2;
        entry = &set.depth;
        break;
    default:
        return;
    }
    const uint32_t views = entry->view_count;
    // With 6 layers and 4 views only the first 4 layers count.
    const uint32_t limit = manager->layer_count < views ? manager->layer_count : views;
    if (layer >= 0) {
        const uint32_t l = static_cast<uint32_t>(layer);
        if (l >= manager->layer_count && l >= views) {
            return;
        }
        if (l < manager->layer_count) {
            for (uint32_t b = 0; b < byte_count; ++b) {
                manager->layers[l].discard[bytes[b]] = 1;
            }
        }
        // A single layer makes the attachment invalid only when the others are already flagged:
        // with flags on layers 0 to 2 of 4, invalidating layer 3 gets through, while one flag at 0
        // ends the call.
        for (uint32_t i = 0; i < limit; ++i) {
            if (manager->layers[i].discard[bytes[0]] == 0) {
                return;
            }
        }
    } else {
        for (uint32_t i = 0; i < limit; ++i) {
            for (uint32_t b = 0; b < byte_count; ++b) {
                manager->layers[i].discard[bytes[b]] = 1;
            }
        }
    }
    manager->invalid_mask |= mask;
    cframe_manager_drop_cleared_preloads(manager);
    // Asked once invalid_mask has the new bits. Flagged work keeps the frame alive even when no
    // attachment contents are wanted any more.
    if (accounts_for_everything(manager) && !work_bytes(manager)) {
        cframe_flush_discarded(manager);
    }
}
