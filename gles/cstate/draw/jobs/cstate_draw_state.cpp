/*
 * Keeps the state that draws read: it binds pipelines and resources with their reference counts,
 * and notes in dirty masks what has to be built anew. Binding a different object retains it,
 * stores it, releases the old one and then marks the masks that depend on it. A new frame drops
 * remembered descriptor addresses through the same kind of masks and leaves the bindings alone.
 * Separate helpers check the room for transform feedback, append target words to a draw record and
 * work out which colour writes have an effect. cstate_draw_state_init has to run first, since the
 * setters compare with and release whatever the fields hold.
 */
#include "gles/cstate/draw/jobs/cstate_draw_state.h"

#include <stdlib.h>

#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kPipelineDirtyBits = 0x7;

// Relaxed order is enough as long as the caller already holds a reference, because the count
// cannot then reach 0 during the call.
void Retain(cstate_refcounted* object)
{
    if (object != nullptr) {
        __atomic_add_fetch(&object->reference_count, 1, __ATOMIC_RELAXED);
    }
}

void Release(cstate_refcounted* object)
{
    if (object == nullptr) {
        return;
    }
    // Acquire-release order makes the earlier writes of the other holders visible to the one
    // thread that sees 0, and that thread alone runs the destroy callback.
    if (__atomic_sub_fetch(&object->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (object->destroy != nullptr) {
            object->destroy(object);
        }
    }
}

}  // namespace

void cstate_draw_state_init(gles_context* context, cstate_draw_state* state)
{
    // Clears the pipeline and slots without releasing them, so the storage must not hold live
    // references at this point.
    memset_s(state, sizeof(*state), 0, sizeof(*state));
    state->target_count = 1;
    state->target_mask = 255;
    state->layer_count = 1;
    state->line_width = 1.0f;
    if (context != nullptr) {
        state->side_record = calloc(1, CSTATE_SIDE_RECORD_SIZE);
        if (state->side_record != nullptr) {
            // Points into the side record, 96 bytes from its start, so it is not freed on its own
            // and is invalid once side_record is freed.
            state->geometry_record = static_cast<uint8_t*>(state->side_record) + CSTATE_GEOMETRY_RECORD_OFFSET;
        }
    }
}

void cstate_draw_state_term(cstate_draw_state* state)
{
    cstate_set_program(state, nullptr);
    for (uint32_t i = 0; i < CSTATE_BINDING_SLOTS; ++i) {
        cstate_bind_resource(state, i, nullptr);
    }
    free(state->side_record);
    state->side_record = nullptr;
    state->geometry_record = nullptr;
}

void cstate_set_program(cstate_draw_state* state, cstate_refcounted* pipeline)
{
    // Binding the same pipeline again marks nothing, so a pipeline whose stages were rebuilt in
    // place needs cstate_mark_program_dirty instead.
    if (state->pipeline == pipeline) {
        return;
    }
    cstate_refcounted* old = state->pipeline;
    // The new pipeline is retained and stored before the old one is released, because that release
    // may run the destroy callback. By then the state no longer names the dying object, and the
    // new one survives even if the old one held a reference to it.
    Retain(pipeline);
    state->pipeline = pipeline;
    Release(old);
    state->dirty |= kPipelineDirtyBits;
    for (uint16_t& mask : state->group_dirty) {
        mask = CSTATE_GROUP_ALL;
    }
    // Another program's uniform blocks and constant tables are never
    // reused, even where its storage took the old one's addresses.
    state->stage_uniforms_dirty = CSTATE_GROUP_ALL;
    state->stage_constants_dirty = CSTATE_GROUP_ALL;
    state->program_changed = 1;
    // Which variant a fragment stage that reads its targets runs follows
    // what each draw binds, so it is chosen again at every draw.
    state->fragment_tile_load = cstate_pipeline_fragment_tile_load(pipeline);
}

void cstate_forget_stage_tables(cstate_draw_state* state, uint32_t slot)
{
    if (slot >= sizeof(state->last_texture_table) / sizeof(state->last_texture_table[0])) {
        return;
    }
    // Slot 3 gives 0x8, which is set in both dirty masks and cleared in expanded_form_mask; the
    // bits of the other slots stay as they are.
    const uint16_t bit = static_cast<uint16_t>(1u << slot);
    state->texture_tables_dirty = static_cast<uint16_t>(state->texture_tables_dirty | bit);
    state->sampler_tables_dirty = static_cast<uint16_t>(state->sampler_tables_dirty | bit);
    state->texture_list_serial[slot] = 0;
    state->last_texture_table[slot] = 0;
    state->last_sampler_table[slot] = 0;
    state->expanded_form_mask &= ~static_cast<uint32_t>(bit);
}

void cstate_draw_state_new_frame(cstate_draw_state* state)
{
    state->program_changed = 1;
    state->cached_block_a = nullptr;
    state->cached_block_b = nullptr;
    for (uint16_t& mask : state->group_dirty) {
        mask = CSTATE_GROUP_ALL;
    }
    for (uint32_t slot = 0; slot < sizeof(state->last_texture_table) / sizeof(state->last_texture_table[0]); ++slot) {
        cstate_forget_stage_tables(state, slot);
    }
    // The old block and table addresses stay in the state; these bits, one for each of the stage
    // slots 0 to 9, are what stops their reuse.
    state->stage_uniforms_dirty = CSTATE_GROUP_ALL;
    state->stage_constants_dirty = CSTATE_GROUP_ALL;
}

void cstate_mark_program_dirty(cstate_draw_state* state)
{
    state->dirty |= kPipelineDirtyBits;
    // Asked again because a rebuild in place can change the answer while the pipeline pointer
    // stays the same.
    state->fragment_tile_load = cstate_pipeline_fragment_tile_load(state->pipeline);
}

void cstate_bind_resource(cstate_draw_state* state, uint32_t slot, cstate_refcounted* resource)
{
    // Slot 864 is the last entry of the 865-entry array, hence `>` and not `>=`. The range test
    // comes first so that a slot out of range is not read.
    if (slot > CSTATE_INDEX_SLOT || state->slots[slot].resource == resource) {
        return;
    }
    cstate_refcounted* old = state->slots[slot].resource;
    Retain(resource);
    state->slots[slot].resource = resource;
    Release(old);
    state->group_dirty[CSTATE_GROUP_RESOURCES] = CSTATE_GROUP_ALL;
}

void cstate_link_binding(cstate_draw_state* state, uint32_t slot, cstate_binding_record* record)
{
    if (slot > CSTATE_INDEX_SLOT) {
        return;
    }
    auto* old = static_cast<cstate_binding_record*>(state->slots[slot].binding);
    // The old owner is cleared before the new one is set, so linking the record that is already in
    // the slot still ends with its owner naming this state. Records are not reference counted
    // here, so a record must outlive its link.
    if (old != nullptr) {
        old->owner = nullptr;
    }
    if (record != nullptr) {
        record->owner = state;
    }
    state->slots[slot].binding = record;
    state->group_dirty[CSTATE_GROUP_BINDINGS] = CSTATE_GROUP_ALL;
}

void cstate_xfb_streams_init(cstate_xfb_streams* record)
{
    memset_s(record, sizeof(*record), 0, sizeof(*record));
}

void cstate_xfb_streams_term(cstate_xfb_streams*)
{
}

void cstate_xfb_set_buffer(cstate_xfb_streams* record, uint32_t index, uint64_t address, uint64_t size)
{
    // An index past the four buffers is ignored. `used` keeps its value; cstate_xfb_counters_reset
    // clears it separately.
    if (index < 4) {
        record->buffers[index].address = address;
        record->buffers[index].size = size;
    }
}

void cstate_xfb_counters_reset(cstate_xfb_streams* record)
{
    for (cstate_xfb_buffer& buffer : record->buffers) {
        buffer.used = 0;
    }
}

int cstate_xfb_has_room(cstate_draw_state* state, const cstate_xfb_layout* layout, uint32_t vertex_total)
{
    // A null layout, a count of 0 and a count above the four array entries are all taken as no
    // capture, which succeeds.
    const uint32_t count = layout != nullptr && layout->count <= 4 ? layout->count : 0;
    if (count == 0) {
        return 1;
    }
    if (state->xfb_streams == nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            // Without a stream record, the capture can go on just when each of its buffers has
            // layout mode 1.
            if (layout->mode[i] != 1) {
                return 0;
            }
        }
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const cstate_xfb_buffer& buffer = state->xfb_streams->buffers[i];
        if (buffer.address == 0) {
            return 0;
        }
        // Widened to 64 bits before multiplying so that the product does not wrap. With 96 bytes
        // used, 10 vertices and a stride of 16, 256 bytes are needed: a size of 256 fits, while
        // 255 selects the slow path and still returns 1.
        const uint64_t needed = buffer.used + static_cast<uint64_t>(vertex_total) * layout->stride[i];
        if (buffer.size < needed) {
            state->xfb_slow_path = 1;
        }
    }
    return 1;
}

void cstate_copy_target_words(const cstate_draw_state* state, cstate_draw_record* record)
{
    const uint32_t targets = state->target_count < 8 ? state->target_count : 8;
    for (uint32_t i = 0; i < targets; ++i) {
        // Appends after the surfaces the record already holds. Zero words are skipped, and words
        // that would go past 24 entries are dropped.
        if (state->target_words[i] != 0 && record->target_surface_count < 24) {
            record->target_surfaces[record->target_surface_count++] = state->target_words[i];
        }
    }
}

uint8_t cstate_note_colour_writes(cstate_draw_state* state, const uint32_t written[8], uint32_t active_buffers)
{
    constexpr uint32_t kTargets = sizeof(state->blend_targets) / sizeof(state->blend_targets[0]);
    const uint32_t targets = state->target_count < kTargets ? state->target_count : kTargets;
    uint8_t takes = 0;
    uint8_t reached = 0;
    for (uint32_t j = 0; j < targets; ++j) {
        const uint32_t bit = 1u << j;
        const cblend_state* blend = state->blend_targets[j];
        if ((state->target_mask & bit) == 0 || (active_buffers & bit) == 0 || blend == nullptr) {
            continue;
        }
        const uint32_t mask = cblend_state_get_color_mask(blend);
        takes |= mask != 0 ? 1 : 0;
        // With a colour mask of 0x7 and written channels of 0x8, the target takes colour but the
        // fragment code reaches none of it: blend_flag_byte becomes 1, and the result is 1 unless
        // another target is reached.
        reached |= (mask & written[j]) != 0 ? 1 : 0;
    }
    state->blend_flag_byte = takes;
    return reached == 0 ? 1 : 0;
}
