// The passes of a frame manager.
#include "gles/cframe/jobs/cframe_layer_passes.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cpom/cpom_pipeline.h"

namespace {

// Makes the pass's draw state fresh and links it with the pass's own viewport record. Both
// pointers lead into the pass itself, so this has to run on the pass at its final address, and
// again whenever the pass is moved. The viewport's offset and scale are left as they are.
void state_init(cframe_layer_pass* pass, uint32_t layer, void* cache)
{
    // The init overwrites the whole state, its viewport pointer included, so the two links below
    // can only be made after it.
    cframe_frame_shader_init(&pass->state, layer, cache);
    pass->state.viewport = &pass->viewport;
    pass->viewport.owner = &pass->state;
}

// The depth and stencil write modes a header returns to between frames.
void reset_depth_stencil_modes(uint8_t* fbd)
{
    // Only the depth and stencil write modes and the depth strides go back here; other header
    // fields, such as the target count and the tile size, keep what they hold.
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_WRITE_INTERLEAVE_MODE, 2);
    cframe_desc_put(fbd, Kmd::FBD_STENCIL_WRITE_INTERLEAVE_MODE, 2);
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_WRITE_AVERAGE_MODE, 0);
    cframe_desc_put(fbd, Kmd::FBD_STENCIL_WRITE_FORMAT, 0);
    cframe_desc_put(fbd, Kmd::FBD_STENCIL_WRITE_AVERAGE_MODE, 0);
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_CLEAN_TILE_WRITE_ENABLE, 1);
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_WRITE_ROW_STRIDE, 0);
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_WRITE_SURFACE_STRIDE, 0);
}

}  // namespace

// One component bit is enough to select a slot. For example, 0x100000000F0 has bits 4 to 7 and bit
// 40 set: the loop finds a non-zero nibble at i = 1 and sets slot bit 1, and bit 40 adds the depth
// slot.
uint32_t cframe_preload_slot_mask(uint64_t mask)
{
    uint32_t slots = 0;
    for (uint32_t i = 0; i < CFRAME_LAYER_PASS_TARGETS; ++i) {
        if (((mask >> (4 * i)) & 0xFu) != 0) {
            slots |= 1u << i;
        }
    }
    if ((mask & (1ull << 40)) != 0) {
        slots |= 1u << CFRAME_SLOT_DEPTH;
    }
    if ((mask & (0xFFull << 32)) != 0) {
        slots |= 1u << CFRAME_SLOT_STENCIL;
    }
    return slots;
}

// A slot past the end is ignored and takes no reference. The caller keeps its own reference to the
// source, since the slot takes a separate one.
void cframe_frame_shader_capture(cframe_layer_pass_state* state, uint32_t slot, cobj_surface_instance* source,
                                 uint32_t level)
{
    if (slot >= CFRAME_PRELOAD_SLOTS) {
        return;
    }
    // The new source is retained before the held one is released, so that capturing the source
    // already in the slot cannot drop its last reference in between.
    if (source != nullptr) {
        cobj_surface_instance_retain(source);
    }
    cobj_surface_instance* held = state->sources[slot];
    state->sources[slot] = source;
    state->levels[slot] = source != nullptr ? level : 0;
    // The mark belongs to the previous source. A caller that loads the new one for a render list
    // has to set it after this call.
    state->loaded_for[slot] = 0;
    if (held != nullptr) {
        cobj_surface_instance_release(held);
    }
}

// Empties each selected slot by capturing no source into it, which also clears the slot's level
// and its loaded-for mark.
void cframe_frame_shader_release(cframe_layer_pass_state* state, uint64_t mask)
{
    const uint32_t slots = cframe_preload_slot_mask(mask);
    for (uint32_t i = 0; i < CFRAME_PRELOAD_SLOTS; ++i) {
        if ((slots & (1u << i)) != 0) {
            cframe_frame_shader_capture(state, i, nullptr, 0);
        }
    }
}

// Overwrites the state without releasing anything, so a state that still holds references must go
// through cframe_frame_shader_term first or they leak.
void cframe_frame_shader_init(cframe_layer_pass_state* state, uint32_t layer, void* cache)
{
    *state = {};
    state->layer = layer;
    state->cache = cache;
    state->valid = 1;
}

// Each pointer is cleared as its reference is dropped, so a second call finds nothing left to
// release. The viewport link and the layer index stay.
void cframe_frame_shader_term(cframe_layer_pass_state* state)
{
    cframe_frame_shader_release(state, CFRAME_PRELOAD_FULL_MASK);
    for (cobj_surface_instance*& texture : state->textures) {
        if (texture != nullptr) {
            cobj_surface_instance_release(texture);
            texture = nullptr;
        }
    }
    for (cpom_pipeline*& pipeline : state->retained) {
        if (pipeline != nullptr) {
            cpom_pipeline_release(pipeline);
            pipeline = nullptr;
        }
    }
    state->valid = 0;
    state->cache = nullptr;
}

void cframe_frame_shader_hold_texture(cframe_layer_pass_state* state, uint32_t slot, cobj_surface_instance* texture)
{
    // The reference is taken over even when the slot is out of range, so the texture is released
    // here and the caller has nothing to clean up in either case.
    if (slot >= CFRAME_PRELOAD_SLOTS) {
        if (texture != nullptr) {
            cobj_surface_instance_release(texture);
        }
        return;
    }
    cobj_surface_instance* held = state->textures[slot];
    state->textures[slot] = texture;
    if (held != nullptr) {
        cobj_surface_instance_release(held);
    }
}

// With A, B, C held, adding D leaves D, A, B and releases C. No reference is added for the new
// pipeline: the caller's own moves in.
void cframe_frame_shader_hold_pipeline(cframe_layer_pass_state* state, cpom_pipeline* pipeline)
{
    cpom_pipeline* oldest = state->retained[CFRAME_RETAINED_PIPELINES - 1];
    // The shift runs from the end towards the front so that each entry is read before it is
    // overwritten; the last entry was saved above for the release.
    for (uint32_t i = CFRAME_RETAINED_PIPELINES - 1; i > 0; --i) {
        state->retained[i] = state->retained[i - 1];
    }
    state->retained[0] = pipeline;
    if (oldest != nullptr) {
        cpom_pipeline_release(oldest);
    }
}

// Textures go first, then pipelines. An entry is cleared once it has been handed over, so a call
// after a failure skips those and continues with the one that failed. The preload sources are not
// part of this and stay in their slots.
int cframe_frame_shader_flush(cframe_layer_pass_state* state, cframe_manager* manager)
{
    for (cobj_surface_instance*& texture : state->textures) {
        if (texture == nullptr) {
            continue;
        }
        const int status = cframe_render_list_add_resource(manager->frame, reinterpret_cast<cframe_refcounted*>(texture),
                                                           CFRAME_SLOT_KEEP);
        if (status != 0) {
            return status;
        }
        // The state's own reference goes only after the list has accepted the texture; on failure
        // the return above leaves it held.
        cobj_surface_instance_release(texture);
        texture = nullptr;
    }
    for (cpom_pipeline*& pipeline : state->retained) {
        if (pipeline == nullptr) {
            continue;
        }
        const int status = cframe_render_list_add_resource(
            manager->frame, reinterpret_cast<cframe_refcounted*>(&pipeline->header), CFRAME_SLOT_KEEP);
        if (status != 0) {
            return status;
        }
        cpom_pipeline_release(pipeline);
        pipeline = nullptr;
    }
    return 0;
}

void cframe_pass_term(cframe_layer_pass* pass)
{
    cframe_frame_shader_term(&pass->state);
}

int cframe_pass_list_flush_sources(cframe_layer_passes* list, cframe_manager* manager)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        const int status = cframe_frame_shader_flush(&list->passes[i].state, manager);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

// Only the preload sources go; textures and pipelines held from the last build stay until they are
// flushed or the pass is ended.
void cframe_pass_list_release_sources(cframe_layer_passes* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        cframe_frame_shader_release(&list->passes[i].state, CFRAME_PRELOAD_FULL_MASK);
    }
}

void cframe_pass_list_set_shared_word(cframe_layer_passes* list, uint32_t value)
{
    list->shared_word = value;
}

int cframe_pass_list_has_preload_sources(const cframe_layer_passes* list)
{
    const uint32_t count = __atomic_load_n(&list->count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < count; ++i) {
        for (const cobj_surface_instance* source : list->passes[i].state.sources) {
            if (source != nullptr) {
                return 1;
            }
        }
    }
    return 0;
}

// The count is capped at the descriptors a pass has, and the depth and stencil modes are reset
// even for a count of 0.
void cframe_layer_pass_reset_rtds(cframe_layer_pass* pass, uint32_t count)
{
    for (uint32_t i = 0; i < count && i < CFRAME_LAYER_PASS_TARGETS; ++i) {
        cframe_rtd_init_default(pass->rtds[i], pass->dither, 0);
    }
    reset_depth_stencil_modes(pass->fbd);
}

// Clears the pass without releasing what its state holds, so it is meant for new memory or for a
// pass already ended.
void cframe_layer_pass_init(cframe_layer_pass* pass, uint8_t dither, uint32_t layer, void* cache)
{
    memset(pass, 0, sizeof(*pass));
    // Must be set before the render-target descriptors are reset below, because their defaults are
    // built from it.
    pass->dither = dither & 1u;
    uint8_t* fbd = pass->fbd;
    cframe_desc_put(fbd, Kmd::FBD_RT_NUMBER, 1);
    cframe_desc_put(fbd, Kmd::FBD_EFFECTIVE_TILE_SIZE, 7);
    cframe_desc_put(fbd, Kmd::FBD_DEPTH_INTERNAL_FORMAT, 3);
    cframe_desc_put(fbd, Kmd::FBD_STENCIL_CLEAR_VALUE, 0xFF);
    cframe_desc_put(fbd, Kmd::FBD_PRE_FRAME_TEXCOORD_MODE, 1);
    cframe_desc_put(fbd, Kmd::FBD_POST_FRAME_NEXT, 1);
    cframe_desc_put(fbd, Kmd::FBD_PREFETCH_DEPTH, 3);
    cframe_desc_put(fbd, Kmd::FBD_IB_PARTITION, 4);
    cframe_layer_pass_reset_rtds(pass, CFRAME_LAYER_PASS_TARGETS);
    state_init(pass, layer, cache);
}

// The list starts without passes; the first cframe_layer_passes_resize makes them. The
// passes-changed flag starts set.
int cframe_layer_passes_init(cframe_layer_passes* list, cctx_context* context, void* frame_memory, uint32_t creation)
{
    memset(list, 0, sizeof(*list));
    list->context = context;
    list->frame_memory = frame_memory;
    list->creation = creation;
    list->passes_changed = 1;
    return 0;
}

// Each pass is ended before the array is freed, since the array's memory holds the only record of
// its references. The list is left empty and can be resized again.
void cframe_layer_passes_term(cframe_layer_passes* list)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        cframe_pass_term(&list->passes[i]);
    }
    free(list->passes);
    list->passes = nullptr;
    list->count = 0;
}

// Shrinking ends the surplus passes but keeps the array. Growing allocates a new array, so
// pointers to passes obtained earlier become invalid. Surviving passes keep their descriptors and
// pass-level words but lose their preload sources, textures and pipelines.
int cframe_layer_passes_resize(cframe_layer_passes* list, uint32_t count)
{
    if (count == list->count) {
        return 0;
    }
    if (count < list->count) {
        for (uint32_t i = count; i < list->count; ++i) {
            cframe_pass_term(&list->passes[i]);
        }
        list->count = count;
        return 0;
    }
    // Allocated before the list is touched, so a failure leaves the old passes usable.
    auto* grown = static_cast<cframe_layer_pass*>(calloc(count, sizeof(cframe_layer_pass)));
    if (grown == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        cframe_layer_pass* moved = &grown[i];
        memcpy(moved, &list->passes[i], sizeof(*moved));
        // The copied draw state still points at the old array's viewport,
        // whose back pointer names the old draw state.
        list->passes[i].viewport.owner = nullptr;
        moved->state.viewport = &moved->viewport;
        moved->viewport.owner = &moved->state;
        // The byte copy moved the references along with the pass, so they are dropped once,
        // through the copy. The old array is then freed without ending its passes, which would
        // release them twice.
        cframe_pass_term(moved);
        state_init(moved, i, list->cache);
    }
    free(list->passes);
    list->passes = grown;
    // New passes take the dither setting of pass 0, or 0 if the list was empty. The count still
    // has its old value here, and the loop below starts from it; it is raised only once the new
    // passes are ready.
    const uint8_t dither = list->count != 0 ? list->passes[0].dither : 0;
    for (uint32_t i = list->count; i < count; ++i) {
        cframe_layer_pass_init(&list->passes[i], dither, i, list->cache);
    }
    list->count = count;
    return 0;
}

uint32_t cframe_layer_passes_count(const cframe_layer_passes* list)
{
    return list->count;
}

cframe_layer_pass* cframe_layer_passes_get_raw(cframe_layer_passes* list, uint32_t index)
{
    return list != nullptr && index < list->count ? &list->passes[index] : nullptr;
}

void cframe_layer_passes_set_target_count(cframe_layer_passes* list, uint32_t count)
{
    const uint32_t value = count != 0 ? count : 1u;
    for (uint32_t i = 0; i < list->count; ++i) {
        uint8_t* fbd = list->passes[i].fbd;
        // The comparison has to come before the write below. Once the flag is set it is skipped,
        // but the count is still written to each pass.
        if (__atomic_load_n(&list->passes_changed, __ATOMIC_ACQUIRE) == 0 &&
            cframe_desc_get(fbd, Kmd::FBD_RT_NUMBER) != value) {
            __atomic_store_n(&list->passes_changed, 1, __ATOMIC_RELEASE);
        }
        cframe_desc_put(fbd, Kmd::FBD_RT_NUMBER, value);
    }
}

int cframe_pass_setup_dz_buffer(cframe_frame* frame, cframe_dz_request* request, cframe_layer_passes* list,
                                uint32_t width, uint32_t height, uint8_t* fbd)
{
    constexpr uint64_t kDzAlign = 128;
    constexpr uint64_t kBytesPerUnit = 16;
    // Dropping both requests here sends a one-bin frame to the disabling branch, even when
    // cz_aux_skip_reset is set.
    if (request->one_bin != 0) {
        request->cz_aux_a = 0;
        request->cz_aux_b = 0;
    }
    cframe_layer_pass* first = cframe_layer_passes_get_raw(list, 0);
    if (first == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (request->cz_aux_a != 0 && request->cz_aux_b != 0) {
        // A buffer of an earlier render list went with its memory.
        const uint64_t serial = frame != nullptr && frame->current != nullptr ? frame->current->serial : 0;
        if (request->aux_buffer_address != 0 && request->aux_buffer_serial != serial) {
            request->aux_buffer_address = 0;
            request->aux_buffer_size = 0;
        }
        // A second build in the same render list reuses the buffer along with the strides kept in
        // pass 0, so the geometry is computed only when a buffer is made.
        if (request->aux_buffer_address == 0) {
            uint32_t row = 0;
            uint32_t surface = 0;
            // Tile size and MSAA mode are read from the given header, so the caller must have set
            // them before this call.
            cframe_dz_geometry(static_cast<uint32_t>(cframe_desc_get(fbd, Kmd::FBD_EFFECTIVE_TILE_SIZE)), width, height,
                               static_cast<uint32_t>(cframe_desc_get(fbd, Kmd::FBD_MSAA_MODE)), &row, &surface);
            // The product is formed in 64 bits: a surface stride of 1024 units gives 16384 bytes.
            const uint64_t size = static_cast<uint64_t>(surface) * kBytesPerUnit;
            void* block = cframe_frame_arena_alloc_aligned(frame, CFRAME_JOB_ARENA, size, kDzAlign);
            if (block == nullptr) {
                request->aux_buffer_address = 0;
                request->aux_buffer_size = 0;
                // Returning here skips the reset at the end, so both requests remain set for the
                // next attempt.
                return GLES_STATUS_NO_MEMORY;
            }
            request->aux_buffer_address = reinterpret_cast<uint64_t>(block);
            request->aux_buffer_size = size;
            request->aux_buffer_serial = serial;
            // The buffer starts empty: the queue fills it before the
            // list's jobs run.
            if (frame != nullptr && frame->current != nullptr) {
                frame->current->fill_address = request->aux_buffer_address;
                frame->current->fill_size = static_cast<uint32_t>(size);
            }
            first->dz_row_stride = row;
            first->dz_surface_stride = surface;
        }
        first->dz_enabled = 1;
        first->dz_address = request->aux_buffer_address;
        cframe_desc_put(fbd, Kmd::FBD_DZ_ENABLE, 1);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_ADDRESS, first->dz_address);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_ROW_STRIDE, first->dz_row_stride);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_SURFACE_STRIDE, first->dz_surface_stride);
    } else {
        // Only the flag is cleared in pass 0. Its address and strides stay, so a later build in
        // the same render list can enable the buffer again.
        first->dz_enabled = 0;
        cframe_desc_put(fbd, Kmd::FBD_DZ_ENABLE, 0);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_ADDRESS, 0);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_ROW_STRIDE, 0);
        cframe_desc_put(fbd, Kmd::FBD_DZ_WRITE_SURFACE_STRIDE, 0);
    }
    if (request->cz_aux_skip_reset != 0) {
        request->cz_aux_skip_reset = 0;
    } else {
        request->cz_aux_a = 0;
        request->cz_aux_b = 0;
    }
    return 0;
}
