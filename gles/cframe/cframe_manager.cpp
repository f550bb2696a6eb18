// Frame managers: creation, layers, flags, damage, fences and the frame
// state reset.  Recording of resource uses and the dirty region are in
// cframe_manager_record.cpp.
#include "gles/cframe/cframe_manager.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/jobs/cframe_layer_jobs.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kStateDrawMain = 1u << 0;
// Set once the frame exists; kStateDrawMain follows only after the layers and resource lists are
// made.
constexpr uint32_t kStateCreated = 1u << 4;
constexpr uint32_t kExternalCapacity = 3;

// Holds the caller's pointer, not a copy, so the table has to stay alive while it is installed.
const cframe_manager_test_hooks* g_hooks = nullptr;  // atomic

// The acquire load pairs with the release store in cframe_manager_set_test_hooks, so a hook table
// filled before it was installed is seen complete.
int flush_queue(cmar_queue* queue)
{
    const cframe_manager_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (hooks != nullptr && hooks->flush != nullptr) {
        return hooks->flush(queue);
    }
    return cmar_queue_flush(queue);
}

// Handles come from the module's slab, not from calloc, and can outlive their manager, so they
// carry their own way of being freed.
void handle_destroy(void* self)
{
    cmem_slab_free(self);
}

// Grows the pass draw records to suit this many layers. They never shrink, and the old contents
// are not carried over: the new records start zeroed.
int size_pass_draw_records(cframe_manager* manager, uint32_t layers)
{
    const uint32_t size = cframe_pass_draw_record_size(layers);
    if (manager->pass_draw_record_size >= size) {
        return 0;
    }
    uint8_t* made[CFRAME_PASS_DRAW_RECORDS] = {};
    for (uint32_t i = 0; i < CFRAME_PASS_DRAW_RECORDS; ++i) {
        // The big record has a fixed size whatever the layer count. Each record also gets the job
        // room on top, which the stored sizes leave out.
        const size_t bytes = i == CFRAME_BIG_PASS_DRAW_RECORD ? CFRAME_BIG_PASS_DRAW_RECORD_BYTES : size;
        made[i] = static_cast<uint8_t*>(calloc(1, bytes + cframe_pass_draw_job_room()));
        if (made[i] == nullptr) {
            // Undoes the records made so far; the manager still holds its old set and old size.
            for (uint32_t j = 0; j < i; ++j) {
                free(made[j]);
            }
            return GLES_STATUS_NO_MEMORY;
        }
    }
    // The swap starts only when each allocation has succeeded, so the manager never holds a mix of
    // old and new sizes.
    for (uint32_t i = 0; i < CFRAME_PASS_DRAW_RECORDS; ++i) {
        free(manager->pass_draw_records[i]);
        manager->pass_draw_records[i] = made[i];
    }
    manager->pass_draw_record_size = size;
    manager->big_pass_draw_record_size = CFRAME_BIG_PASS_DRAW_RECORD_BYTES;
    return 0;
}

// Clearing the slot keeps a later release loop from dropping the same reference twice.
void release_snapshot(cframe_attachment_snapshot** slot)
{
    cframe_snapshot_release(*slot);
    *slot = nullptr;
}

// Drops both snapshots of the layers from this index upwards. It has to run before layer_count is
// lowered, because the loop ends at that count.
void release_layer_snapshots(cframe_manager* manager, uint32_t from)
{
    for (uint32_t i = from; i < manager->layer_count; ++i) {
        release_snapshot(&manager->layers[i].snapshot);
        release_snapshot(&manager->layers[i].pending_snapshot);
    }
}

// Walks layer_record_count, which is kept apart from layer_count: the two arrays are resized one
// after the other and can differ in between.
void release_cached_buffers(cframe_manager* manager, uint32_t from)
{
    for (uint32_t i = from; i < manager->layer_record_count; ++i) {
        cframe_layer_record& record = manager->layer_records[i];
        for (cobj_surface** slot : {&record.cached_depth, &record.cached_stencil}) {
            if (*slot != nullptr) {
                cobj_surface_release(*slot);
                *slot = nullptr;
            }
        }
    }
}

// Reallocates to exactly this count in both directions, unlike resize_layers. The entries that fit
// both sizes are kept and new ones start zeroed.
int resize_layer_records(cframe_manager* manager, uint32_t count)
{
    if (count == manager->layer_record_count) {
        return 0;
    }
    if (count < manager->layer_record_count) {
        // The entries about to be cut off hold surface references, which would leak with the old
        // array. Their slots are nulled, so the array stays usable if the allocation below fails.
        release_cached_buffers(manager, count);
    }
    // Handled apart, because calloc of zero elements may return null, which would read as a
    // failure.
    if (count == 0) {
        free(manager->layer_records);
        manager->layer_records = nullptr;
        manager->layer_record_count = 0;
        return 0;
    }
    auto* records = static_cast<cframe_layer_record*>(calloc(count, sizeof(cframe_layer_record)));
    if (records == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint32_t kept = count < manager->layer_record_count ? count : manager->layer_record_count;
    // The byte copy moves the cached surface references along with the entries; that is why the
    // old array is freed without releasing them.
    if (kept != 0 && memcpy_s(records, count * sizeof(*records), manager->layer_records, kept * sizeof(*records)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        free(records);
        return GLES_STATUS_COPY_FAILED;
    }
    free(manager->layer_records);
    manager->layer_records = records;
    manager->layer_record_count = count;
    return 0;
}

// Shrinking only releases snapshots and lowers the count, keeping the array. Growing always
// allocates anew, even when the old array once held that many entries, and so the added layers
// start zeroed.
int resize_layers(cframe_manager* manager, uint32_t count)
{
    if (count == manager->layer_count) {
        return 0;
    }
    if (count < manager->layer_count) {
        release_layer_snapshots(manager, count);
        manager->layer_count = count;
        return 0;
    }
    auto* layers = static_cast<cframe_layer_entry*>(calloc(count, sizeof(cframe_layer_entry)));
    if (layers == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Snapshot pointers move with the copy, so the old array is freed without releasing them. With
    // no layers there is nothing to copy.
    if (manager->layer_count != 0 && memcpy_s(layers, count * sizeof(*layers), manager->layers,
                                              manager->layer_count * sizeof(*layers)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        free(layers);
        return GLES_STATUS_COPY_FAILED;
    }
    free(manager->layers);
    manager->layers = layers;
    manager->layer_count = count;
    return 0;
}

// Returns the state to its unset values. It does not write cz_reset_request, so a request made by
// cframe_manager_request_reset outlasts this call.
void clear_cz(cframe_cz_state* cz)
{
    cz->cz_func = CFRAME_CZ_FUNC_UNSET;
    cz->cz_flag_a = 0;
    cz->cz_flag_b = 0;
    cz->cz_enable = 0;
    cz->cz_flag_c = 0;
    cz->cz_in_use = 0;
    memset(cz->cz_range, 0, sizeof(cz->cz_range));
}

void release_event(cmar_event** slot)
{
    if (*slot != nullptr) {
        cmar_event_release(*slot);
        *slot = nullptr;
    }
}


// Leaves the region empty rather than pointing at freed rectangles. The region mask is not
// covered: cframe_manager_destroy ends it separately with the module's allocator.
void attachments_release(cframe_attachment_set* set)
{
    for (cframe_attachment_entry& entry : set->colour) {
        cframe_entry_release_views(&entry);
    }
    cframe_entry_release_views(&set->depth);
    cframe_entry_release_views(&set->stencil);
    free(set->region.rects);
    set->region = cframe_dirty_region{};
}

// Gives each entry the mask bits it stands for; these are the same bits that
// cframe_attachments_entry reports for it.
void attachments_init(cframe_attachment_set* set)
{
    *set = cframe_attachment_set{};
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        set->colour[i].bits = CFRAME_COLOUR_BITS(i);
    }
    set->depth.bits = CFRAME_DEPTH_BIT;
    set->stencil.bits = CFRAME_STENCIL_BITS;
}

}  // namespace

// Returns a borrowed event, or null for an unknown slot or when no render list can be opened.
// Callers who want to keep it use cframe_get_event, which adds a reference.
cmar_event* cframe_slot_event(cframe_frame* frame, uint32_t slot)
{
    if (slot < CFRAME_INDEX_EVENTS) {
        return cframe_render_list_index_event(frame, slot);
    }
    // The keep slot completes with the render list.
    return slot == CFRAME_SLOT_KEEP && cframe_frame_try_open_render_list(frame) != 0 ? frame->current->completion
                                                                                    : nullptr;
}

// Memory comes zeroed from calloc unless a test hook supplies it.
void* cframe_manager_alloc_views(size_t count, size_t size)
{
    const cframe_manager_test_hooks* hooks = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (hooks != nullptr && hooks->alloc_views != nullptr) {
        return hooks->alloc_views(count, size);
    }
    return calloc(count, size);
}

// Passing null brings back the normal flush and allocation.
void cframe_manager_set_test_hooks(const cframe_manager_test_hooks* hooks)
{
    __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

namespace {

// The bits of word `first / 32` that stand for layers below `limit`.
uint32_t BitsBelow(uint32_t limit, uint32_t first)
{
    if (limit <= first) {
        return 0;
    }
    // A full word is a case of its own because shifting a 32-bit value by 32 is undefined.
    return limit - first >= 32u ? ~0u : (1u << (limit - first)) - 1u;
}

}  // namespace

// Size in bytes, without the job room added at allocation: one layer takes 655 and two take 975.
uint32_t cframe_pass_draw_record_size(uint32_t layers)
{
    return layers == 0 ? 463u : 320u * layers + 335u;
}

// Number of bits needed to write the value: 5 gives 3. Zero counts as one bit and never reaches
// Clz.
uint32_t cframe_bit_length(uint32_t value)
{
    return value == 0 ? 1u : 32u - Clz(value);
}

// Changes how many layers the set covers. Layers that stay keep their bits, and added ones start
// set or clear according to set_new. A count above CFRAME_MAX_LAYERS is clamped.
void cframe_layer_bits_resize(cframe_layer_bits* bits, uint32_t count, int set_new)
{
    if (count > CFRAME_MAX_LAYERS) {
        count = CFRAME_MAX_LAYERS;
    }
    // Word by word: a draw refills the used layers every time.
    const uint32_t old_count = bits->bit_count < count ? bits->bit_count : count;
    for (uint32_t w = 0; w < CFRAME_LAYER_WORDS; ++w) {
        const uint32_t first = w * 32u;
        uint32_t& word = bits->words[w];
        // Clears what lies beyond the new count, so that growing again later does not bring back
        // stale bits.
        word &= BitsBelow(count, first);
        if (set_new != 0) {
            // Only the added layers are set: going from 3 to 5 gives 0x1F & ~0x07 = 0x18, which is
            // layers 3 and 4.
            word |= BitsBelow(count, first) & ~BitsBelow(old_count, first);
        }
    }
    bits->bit_count = count;
}

void cframe_layer_bits_fill(cframe_layer_bits* bits, uint32_t count, int value)
{
    // Emptying the set first makes each layer count as new in the second call, so the value
    // reaches all of them.
    cframe_layer_bits_resize(bits, 0, 0);
    cframe_layer_bits_resize(bits, count, value);
}

// Layers beyond the count read as clear.
int cframe_layer_bits_test(const cframe_layer_bits* bits, uint32_t bit)
{
    return bit < bits->bit_count && (bits->words[bit / 32] & (1u << (bit % 32))) != 0 ? 1 : 0;
}

void cframe_manager_handle_retain(cframe_manager_handle* handle)
{
    if (handle != nullptr) {
        __atomic_add_fetch(&handle->reference_count, 1, __ATOMIC_ACQ_REL);
    }
}

// Whoever drops the last reference frees the handle, whether that is the manager or an outside
// holder.
void cframe_manager_handle_release(cframe_manager_handle* handle)
{
    if (handle != nullptr && __atomic_sub_fetch(&handle->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        handle->destroy(handle);
    }
}

// The caller receives its own reference and has to release it. After the manager is destroyed the
// handle remains, but its manager pointer is null.
cframe_manager_handle* cframe_manager_get_handle(cframe_manager* manager)
{
    if (manager == nullptr) {
        return nullptr;
    }
    cframe_manager_handle_retain(manager->handle);
    return manager->handle;
}

// Returns null on failure; once the struct is allocated, each failing step goes through
// cframe_manager_destroy. The order matters: the tiler record and layer passes are handed the
// frame, so they follow its creation.
cframe_manager* cframe_manager_create(cctx_context* device, uint32_t flags, uint32_t heap_sets)
{
    cframe_module_state* module = cframe_module_of(device);
    if (module == nullptr) {
        return nullptr;
    }
    auto* manager = static_cast<cframe_manager*>(calloc(1, sizeof(cframe_manager)));
    if (manager == nullptr) {
        return nullptr;
    }
    attachments_init(&manager->attachments);
    if (size_pass_draw_records(manager, 1) != 0) {
        cframe_manager_destroy(manager);
        return nullptr;
    }
    manager->device = device;
    cframe_builtin_cache_init(device, &manager->builtin_cache);
    manager->handle = static_cast<cframe_manager_handle*>(cmem_slab_alloc(&module->handle_slab));
    if (manager->handle == nullptr) {
        cframe_manager_destroy(manager);
        return nullptr;
    }
    manager->handle->destroy = handle_destroy;
    // This is the manager's own reference, given up in cframe_manager_destroy.
    manager->handle->reference_count = 1;
    manager->handle->manager = manager;
    manager->memory_threshold = CFRAME_MEMORY_THRESHOLD;
    manager->build_limit = CFRAME_BUILD_LIMIT;
    manager->is_transfer = (flags & CFRAME_MANAGER_TRANSFER) != 0 ? 1 : 0;
    manager->is_compute = (flags & CFRAME_MANAGER_COMPUTE) != 0 ? 1 : 0;
    manager->is_surface = (flags & CFRAME_MANAGER_SURFACE) != 0 ? 1 : 0;
    manager->damage_bounds = {0, 0, CFRAME_RECT_FULL, CFRAME_RECT_FULL};
    clear_cz(&manager->cz_state);
    manager->draw_pending = 1;
    manager->fresh_frame = 1;
    cframe_manager_reset_draw_facts(manager);
    const uint32_t sets = heap_sets > CFRAME_HEAP_SETS_MAX ? CFRAME_HEAP_SETS_MAX : heap_sets;
    if (cframe_frame_create(device, &manager->frame, sets, flags & CFRAME_MANAGER_UPLOAD) != 0) {
        cframe_manager_destroy(manager);
        return nullptr;
    }
    // Managers for uploads or compute get the bulk limit on work in flight, the others the normal
    // one.
    manager->in_flight_limit =
        (flags & (CFRAME_MANAGER_UPLOAD | CFRAME_MANAGER_COMPUTE)) != 0 ? CFRAME_IN_FLIGHT_LIMIT_BULK
                                                                         : CFRAME_IN_FLIGHT_LIMIT;
    manager->state_flags |= kStateCreated;
    if (cframe_tiler_heap_record_init(&manager->tiler_record, device, manager->frame) != 0) {
        cframe_manager_destroy(manager);
        return nullptr;
    }
    // The single starting layer is marked for refresh but not as used, the same state a frame
    // reset leaves.
    cframe_layer_bits_resize(&manager->layer_refresh, 1, 1);
    cframe_layer_bits_resize(&manager->layer_used, 1, 0);
    cframe_layer_passes_init(&manager->layer_passes, device, manager->frame, 0);
    // The passes borrow the manager's cache; cframe_manager_destroy ends the passes before it ends
    // the cache.
    manager->layer_passes.cache = &manager->builtin_cache;
    if (resize_layer_records(manager, 1) != 0 || resize_layers(manager, 1) != 0 ||
        cframe_layer_arrays_resize(&manager->layer_arrays, 0, 1) != 0 ||
        cframe_layer_passes_resize(&manager->layer_passes, 1) != 0) {
        cframe_manager_destroy(manager);
        return nullptr;
    }
    for (cframe_external_list& list : manager->resource_lists) {
        list.items = static_cast<cframe_external_item*>(calloc(kExternalCapacity, sizeof(cframe_external_item)));
        if (list.items == nullptr) {
            cframe_manager_destroy(manager);
            return nullptr;
        }
        list.capacity = kExternalCapacity;
    }
    manager->state_flags |= kStateDrawMain;
    // The dirty rectangle starts as none, while the damage bounds above start as the full area.
    manager->attachments.dirty_rect = {CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE, CFRAME_RECT_NONE};
    manager->single_pass = 1;
    manager->single_draw = 1;
    cframe_transfer_init(manager);
    cframe_shading_rate_init(manager);
    return manager;
}

// Takes apart what cframe_manager_create built and what was attached since. Null is accepted.
void cframe_manager_destroy(cframe_manager* manager)
{
    if (manager == nullptr) {
        return;
    }
    if (manager->handle != nullptr) {
        // The pointer is cleared before the reference is dropped, so those who still hold the
        // handle find null there instead of a freed manager.
        __atomic_store_n(&manager->handle->manager, nullptr, __ATOMIC_RELEASE);
        cframe_manager_handle_release(manager->handle);
    }
    if (manager->frame != nullptr) {
        cframe_frame_release(manager->frame);
    }
    release_event(&manager->last_event);
    release_event(&manager->pending_event);
    free(manager->damage_rects);
    manager->owner_framebuffer = nullptr;
    for (cframe_external_list& list : manager->resource_lists) {
        free(list.items);
    }
    attachments_release(&manager->attachments);
    cframe_region_mask_term(&manager->attachments.region_mask, cframe_module_allocator(manager->device));
    // Snapshots go before the array that holds their pointers; the cached buffers and their
    // records below follow the same order.
    release_layer_snapshots(manager, 0);
    free(manager->layers);
    release_cached_buffers(manager, 0);
    free(manager->layer_records);
    cframe_layer_arrays_free(&manager->layer_arrays);
    cframe_tiler_heap_record_term(&manager->tiler_record);
    for (uint8_t* record : manager->pass_draw_records) {
        free(record);
    }
    cframe_pass_list_term(&manager->pass_list);
    cframe_layer_passes_term(&manager->layer_passes);
    if (manager->builtin_draw_state != nullptr) {
        cframe_builtin_draw_state_release(manager->builtin_draw_state);
    }
    cframe_builtin_cache_term(&manager->builtin_cache);
    free(manager);
}

cframe_frame* cframe_manager_current_frame(cframe_manager* manager)
{
    return manager->frame;
}

// Exposes the frame's memory member as two 32-bit words. The pointer leads into the live frame, so
// the values change with it and it must not be kept past the frame.
const uint32_t* cframe_manager_frame_state(cframe_manager* manager)
{
    static_assert(sizeof(cframe_frame::memory) == 2 * sizeof(uint32_t));
    if (manager == nullptr || manager->frame == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const uint32_t*>(&manager->frame->memory);
}

// Nonzero means that a list is open, the reverse of the status codes used by most calls here,
// where 0 is success.
int cframe_frame_ensure_render_list(cframe_manager* manager)
{
    return cframe_frame_try_open_render_list(manager->frame);
}

// Only looks; unlike cframe_frame_ensure_render_list it never opens a list.
int cframe_manager_frame_has_list(cframe_manager* manager)
{
    return manager->frame != nullptr && manager->frame->current != nullptr ? 1 : 0;
}

// The size and kind arguments change places in the inner call.
cframe_memory_block* cframe_alloc_frame_memory(cframe_manager* manager, uint32_t kind, uint64_t size)
{
    return cframe_render_list_alloc_block(manager->frame, size, kind);
}

// The caller owns a reference to the event it gets. The output is null when the slot has no event.
void cframe_get_event(cframe_frame* frame, uint32_t slot, cmar_event** out)
{
    *out = nullptr;
    cmar_event* event = cframe_slot_event(frame, slot);
    if (event != nullptr) {
        cmar_event_retain(event);
        *out = event;
    }
}

// Modes 0, 1 and 2 stand for 1, 2 and 4 samples. A refused mode leaves the old one in place.
int cframe_manager_set_target_mode(cframe_manager* manager, uint32_t mode, uint32_t flag)
{
    if (mode > 2) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "sample mode %u refused: the device offers 1, 2 and 4 samples", mode);
        return GLES_STATUS_FAILED;
    }
    manager->attachments.target_mode = mode;
    manager->attachments.target_flag = flag;
    // Called after both fields are stored, so the update sees the new mode and flag.
    cframe_attachment_set_update_area(&manager->attachments);
    return 0;
}

void cframe_manager_set_owner(cframe_manager* manager, uint32_t kind, uint32_t id)
{
    manager->owner_kind = kind;
    manager->owner_id = id;
}

uint32_t cframe_manager_get_owner_kind(cframe_manager* manager)
{
    return manager->owner_kind;
}

void cframe_manager_set_rotation(cframe_manager* manager, uint32_t rotation)
{
    // Anything outside 1 to 3 is stored as no rotation.
    manager->rotation = rotation >= 1 && rotation <= 3 ? rotation : 0;
}

void cframe_manager_set_options(cframe_manager* manager, uint8_t surface_option, uint8_t full_dirty_check)
{
    manager->surface_option = surface_option;
    manager->full_dirty_check = full_dirty_check;
}

void cframe_manager_set_priority(cframe_manager* manager, uint8_t priority)
{
    // The queue belongs to the frame, so without a frame the priority is not even recorded.
    if (manager->frame != nullptr) {
        manager->priority = priority;
        cmar_queue_set_priority(manager->frame->queue, priority);
    }
}

// Resizes all per-layer storage to the same count. Added layers start unused but marked for
// refresh. The pass draw records only grow, while the arrays follow the count in both directions.
int cframe_manager_set_layer_count(cframe_manager* manager, uint32_t count)
{
    cframe_layer_bits_resize(&manager->layer_used, count, 0);
    if (count > CFRAME_MAX_LAYERS) {
        return GLES_STATUS_FAILED;
    }
    cframe_layer_bits_resize(&manager->layer_refresh, count, 1);
    int status = size_pass_draw_records(manager, count);
    if (status == 0) {
        status = resize_layers(manager, count);
    }
    if (status == 0) {
        status = resize_layer_records(manager, count);
    }
    if (status == 0) {
        status = cframe_layer_arrays_resize(&manager->layer_arrays, 0, count);
    }
    if (status == 0) {
        status = cframe_layer_passes_resize(&manager->layer_passes, count);
    }
    // After a failed step the arrays may disagree about the count, so the layers and their records
    // are emptied. The manager then reports zero layers until a later call succeeds.
    if (status != 0) {
        release_layer_snapshots(manager, 0);
        manager->layer_count = 0;
        resize_layer_records(manager, 0);
        cframe_layer_arrays_free(&manager->layer_arrays);
    }
    return status;
}

uint32_t cframe_manager_get_layer_count(cframe_manager* manager)
{
    return manager->layer_count;
}

// Null beyond the count. The pointer goes stale when the layer count grows, as that replaces the
// array.
cframe_layer_entry* cframe_manager_get_layer(cframe_manager* manager, uint32_t index)
{
    return index < manager->layer_count ? &manager->layers[index] : nullptr;
}

uint32_t cframe_manager_get_width(cframe_manager* manager)
{
    return manager->attachments.width;
}

uint32_t cframe_manager_get_height(cframe_manager* manager)
{
    return manager->attachments.height;
}

uint32_t cframe_manager_in_flight_limit(cframe_manager* manager)
{
    return manager->in_flight_limit;
}

void cframe_manager_set_surface_flag(cframe_manager* manager, uint32_t flag)
{
    manager->surface_flag = flag;
}

// Flag 1 lets the manager flush on its own when idle; any other value
// suppresses that, never the recording itself.
void cframe_manager_set_flag(cframe_manager* manager, uint32_t flag)
{
    if (manager != nullptr) {
        manager->disabled = flag == 1 ? 0 : 1;
    }
}

// The frame's two flags are its depth-trivial and stencil-trivial flags.
void cframe_manager_and_frame_flags(cframe_manager* manager, uint8_t value)
{
    cframe_manager_and_depth_trivial(manager, value);
}

void cframe_manager_and_frame_flags2(cframe_manager* manager, uint8_t value)
{
    cframe_manager_and_stencil_trivial(manager, value);
}

// Reports 0 whatever manager it is given.
int cframe_manager_hook_zero(cframe_manager* /*manager*/)
{
    return 0;
}

// A missing manager reads as not enabled.
int cframe_manager_is_enabled(cframe_manager* manager)
{
    return manager != nullptr && manager->disabled == 0 ? 1 : 0;
}

// Sets bit i for each bound colour attachment whose format flags are nonzero, so attachments 0 and
// 2 give mask 5. The return value says whether there was one at all, and mask may be null. Without
// a manager the mask is 0.
int cframe_manager_srgb_target_mask(const cframe_manager* manager, uint32_t* mask)
{
    uint32_t found = 0;
    for (uint32_t i = 0; manager != nullptr && i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
        const cframe_attachment_set& set = manager->attachments;
        if ((set.bound_mask & CFRAME_COLOUR_BITS(i)) != 0 && cobj_format_flags(&set.colour[i].view.format) != 0) {
            found |= 1u << i;
        }
    }
    if (mask != nullptr) {
        *mask = found;
    }
    return found != 0 ? 1 : 0;
}

void cframe_manager_mark_draw(cframe_manager* manager)
{
    if (manager != nullptr) {
        manager->draw_pending = 1;
    }
}

void cframe_manager_mark_transfer(cframe_manager* manager)
{
    if (manager != nullptr) {
        manager->transfer_pending = 1;
    }
}

void cframe_manager_clear_targets_checked(cframe_manager* manager)
{
    manager->targets_checked = 0;
}

void cframe_manager_set_targets_recheck(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->targets_recheck = value;
    }
}

uint8_t cframe_manager_get_targets_recheck(cframe_manager* manager)
{
    return manager != nullptr ? manager->targets_recheck : 0;
}

void cframe_manager_set_frame_flag(cframe_manager* manager, uint32_t value)
{
    manager->frame_word_flag = value;
}

void cframe_manager_set_depth_flag(cframe_manager* manager, uint8_t value)
{
    if (manager != nullptr) {
        manager->degenerate_depth = value;
    }
}

// The request stays set until cframe_manager_clear_barrier_request; reading it does not consume
// it.
void cframe_manager_request_barrier(cframe_manager* manager)
{
    if (manager != nullptr) {
        manager->barrier_requested = 1;
    }
}

uint8_t cframe_manager_barrier_requested(cframe_manager* manager)
{
    return manager != nullptr ? manager->barrier_requested : 0;
}

void cframe_manager_clear_barrier_request(cframe_manager* manager)
{
    if (manager != nullptr) {
        manager->barrier_requested = 0;
    }
}

void cframe_manager_set_restore_flag(cframe_manager* manager, uint8_t value)
{
    manager->restore_flag = value;
}

uint8_t cframe_manager_get_restore_flag(cframe_manager* manager)
{
    return manager->restore_flag;
}

// Takes no value: this call can only switch the flag on.
void cframe_manager_set_tracker_stats(cframe_manager* manager)
{
    manager->stats_flag = 1;
}

uint8_t cframe_manager_get_tracker_stats(cframe_manager* manager)
{
    return manager->stats_flag;
}

uint32_t cframe_manager_get_draw_hint(cframe_manager* manager)
{
    return manager != nullptr ? manager->draw_hint : 0;
}

uint8_t cframe_manager_get_damage_preload(cframe_manager* manager)
{
    return manager != nullptr ? manager->damage_preload : 0;
}

// Any nonzero mode is stored as 1. The offsets are stored even when the mode is 0.
void cframe_manager_set_frame_offset(cframe_manager* manager, uint8_t mode, uint32_t x, uint32_t y)
{
    if (manager == nullptr) {
        return;
    }
    manager->offset_mode = mode != 0 ? 1 : 0;
    manager->frame_offset[0] = x;
    manager->frame_offset[1] = y;
}

void cframe_manager_set_source_layer(cframe_manager* manager, uint32_t layer)
{
    if (manager != nullptr) {
        manager->source_layer = layer;
    }
}

// A null rectangle withdraws the request. The flag sits with the layer passes and the rectangle
// with the manager, so both are written together here.
void cframe_manager_request_partial_preload(cframe_manager* manager, const cframe_rect* rect)
{
    if (manager == nullptr) {
        return;
    }
    manager->layer_passes.partial_rect = rect != nullptr ? 1 : 0;
    manager->partial_rect = rect != nullptr ? *rect : cframe_rect{};
}

uint8_t cframe_manager_is_compute(cframe_manager* manager)
{
    return manager->is_compute;
}

uint8_t cframe_manager_get_side_work(cframe_manager* manager)
{
    return manager->has_side_work;
}

uint64_t cframe_manager_get_frame_token(cframe_manager* manager)
{
    return manager->frame_token;
}

// Bits accumulate: adding 1 and then 4 leaves 5.
void cframe_manager_add_frame_token(cframe_manager* manager, uint64_t bits)
{
    manager->frame_token |= bits;
}

uint32_t cframe_manager_get_target_mode(cframe_manager* manager)
{
    return manager->attachments.target_mode;
}

uint32_t cframe_manager_get_target_flag(cframe_manager* manager)
{
    return manager->attachments.target_flag;
}

void cframe_manager_request_reset(cframe_manager* manager)
{
    if (manager != nullptr) {
        manager->cz_state.cz_reset_request = 1;
    }
}

// Keeps a copy of the rectangles and their bounding box. A count of zero means an empty region,
// with bounds of all zeros, unlike cframe_clear_damage_region, which restores the full area. The
// old array is freed first, so rects must not point into it.
int cframe_set_damage_region(cframe_manager* manager, uint64_t count, const cframe_rect* rects)
{
    free(manager->damage_rects);
    manager->damage_rects = nullptr;
    manager->damage_count = count;
    if (count == 0) {
        manager->damage_bounds = {0, 0, 0, 0};
        return 0;
    }
    const uint64_t bytes = count * sizeof(cframe_rect);
    // The count is tested before malloc runs, so a byte size that wrapped is never allocated.
    if (count > UINT32_MAX || (manager->damage_rects = static_cast<cframe_rect*>(malloc(bytes))) == nullptr) {
        manager->damage_count = 0;
        return GLES_STATUS_NO_MEMORY;
    }
    memcpy(manager->damage_rects, rects, bytes);
    // The union starts from the first rectangle: {0, 0, 10, 10} and {5, 5, 20, 8} give {0, 0, 20,
    // 10}.
    cframe_rect bounds = rects[0];
    for (uint64_t i = 1; i < count; ++i) {
        bounds.x0 = rects[i].x0 < bounds.x0 ? rects[i].x0 : bounds.x0;
        bounds.y0 = rects[i].y0 < bounds.y0 ? rects[i].y0 : bounds.y0;
        bounds.x1 = rects[i].x1 > bounds.x1 ? rects[i].x1 : bounds.x1;
        bounds.y1 = rects[i].y1 > bounds.y1 ? rects[i].y1 : bounds.y1;
    }
    manager->damage_bounds = bounds;
    return 0;
}

// Back to the state after creation: no rectangles, and bounds that cover everything.
int cframe_clear_damage_region(cframe_manager* manager)
{
    free(manager->damage_rects);
    manager->damage_rects = nullptr;
    manager->damage_count = 0;
    manager->damage_bounds = {0, 0, CFRAME_RECT_FULL, CFRAME_RECT_FULL};
    return 0;
}

// A region set with zero rectangles also answers 0 here; only the bounds tell it apart from a
// cleared one.
int cframe_manager_has_damage(cframe_manager* manager)
{
    return manager->damage_rects != nullptr ? 1 : 0;
}

cframe_rect cframe_manager_get_damage_bounds(cframe_manager* manager)
{
    return manager->damage_bounds;
}

// Returns an event that the caller has to release, or null on failure. If there is earlier work it
// queues an entry without a job, just to obtain its event, and then flushes the queue.
cmar_event* cframe_manager_fence(cframe_manager* manager)
{
    cmar_event* event = nullptr;
    if (manager->last_event == nullptr && manager->frame->current == nullptr) {
        // Nothing was ever queued: the fence is complete when made.
        event = cmar_event_create(manager->device);
        if (event != nullptr) {
            cmar_event_set_status(event, CMAR_EVENT_COMPLETE);
        }
        return event;
    }
    if (cmar_job_submit(manager->frame->queue, nullptr, nullptr, nullptr, nullptr, nullptr, &event) != 0) {
        return nullptr;
    }
    if (flush_queue(manager->frame->queue) != 0) {
        // The submit already handed over a reference, which would leak on this path.
        cmar_event_release(event);
        return nullptr;
    }
    return event;
}

void cframe_manager_reset_cz_state(cframe_manager* manager)
{
    if (manager != nullptr) {
        clear_cz(&manager->cz_state);
    }
}

void cframe_manager_set_preserve_state(cframe_manager* manager, uint32_t state)
{
    manager->preserve_state = state;
}

uint32_t cframe_manager_get_preserve_state(cframe_manager* manager)
{
    return manager->preserve_state;
}

// States 1 and 2 are waiting. State 3, set by the commit, and state 0, set by a frame reset, are
// not.
int cframe_manager_preserve_pending(cframe_manager* manager)
{
    return manager->preserve_state == 1 || manager->preserve_state == 2 ? 1 : 0;
}

void cframe_manager_preserve_commit(cframe_manager* manager)
{
    if (manager->preserve_state == 2) {
        // Only state 2 also makes each layer take a fresh tiler-heap region; state 1 keeps the
        // marks as they are.
        cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 1);
    }
    manager->preserve_state = 3;
}

// Maps an attachment kind to its entry and its mask bits. An unknown kind or a colour index out of
// range gives null and a mask of 0. The mask pointer is optional.
cframe_attachment_entry* cframe_attachments_entry(cframe_attachment_set* set, uint64_t* mask, uint32_t kind,
                                                  uint32_t index)
{
    uint64_t bits = 0;
    cframe_attachment_entry* entry = nullptr;
    switch (kind) {
    case CFRAME_ATTACHMENT_STENCIL:
        bits = CFRAME_STENCIL_BITS;
        entry = &set->stencil;
        break;
    case CFRAME_ATTACHMENT_DEPTH:
        bits = CFRAME_DEPTH_BIT;
        entry = &set->depth;
        break;
    case CFRAME_ATTACHMENT_DEPTH_STENCIL:
        bits = CFRAME_DEPTH_STENCIL_BITS;
        // The combined kind answers with the depth entry, though its mask covers stencil as well.
        entry = &set->depth;
        break;
    case CFRAME_ATTACHMENT_COLOUR:
        if (index < CFRAME_COLOUR_ATTACHMENTS) {
            bits = CFRAME_COLOUR_BITS(index);
            entry = &set->colour[index];
        }
        break;
    default:
        break;
    }
    if (mask != nullptr) {
        *mask = bits;
    }
    return entry;
}

// Returns 0 when no view is found, which cannot be told apart from a real index of 0.
uint32_t cframe_manager_view_index(cframe_manager* manager, uint32_t kind, uint32_t colour_index, uint32_t view)
{
    const cframe_attachment_entry* entry = cframe_attachments_entry(&manager->attachments, nullptr, kind, colour_index);
    const cframe_attachment_view* found = entry != nullptr ? cframe_entry_view(entry, view) : nullptr;
    return found != nullptr ? found->view_index : 0;
}

// True when each bound attachment is invalid or cleared, so no earlier contents matter. With bound
// 0b11, invalid 0b10 and pending clear 0b01 nothing is left over. It also holds when nothing is
// bound.
int cframe_manager_bound_all_cleared(cframe_manager* manager)
{
    const uint64_t covered = manager->invalid_mask | manager->pending_clear_mask | manager->frame_clear_mask;
    return (manager->attachments.bound_mask & ~covered) == 0 ? 1 : 0;
}

// The two marks are sticky: a zero argument leaves an earlier mark alone. The zent_disable_dz
// setting turns the recording off.
void cframe_manager_note_draw_discard(cframe_manager* manager, uint8_t discarded, uint8_t updated)
{
    if (manager == nullptr || (manager->device != nullptr && manager->device->settings.zent_disable_dz == 1)) {
        return;
    }
    if (discarded != 0) {
        manager->dz.cz_aux_a = 1;
    }
    if (updated != 0) {
        manager->dz.cz_aux_b = 1;
    }
}

// Acts once the frame's memory reaches the threshold. It reports 0 in either case; the outcome
// shows only in the manager's flags.
int cframe_manager_check_memory(cframe_manager* manager)
{
    if (cframe_frame_memory_used(manager->frame) < manager->memory_threshold) {
        return 0;
    }
    // Recorded work may be dropped here only if its targets are all cleared or invalid and it is
    // neither compute nor barrier work, whose effects would be lost.
    if (cframe_manager_bound_all_cleared(manager) != 0 && manager->is_compute == 0 &&
        manager->has_barrier_work == 0) {
        cframe_manager_reset_frame_state(manager);
    } else {
        // The frame holds work that cannot be dropped: its flush resets it.
        manager->reset_pending = 1;
    }
    // Neither reset gives memory back: the open render list keeps every
    // block until a flush hands it to a list that frees it on completion.
    // So a draw framebuffer's frame is flushed right after the draw that
    // found it full, and a frame its application never flushes stays
    // bounded; the compute frame goes out with its next barrier or flush.
    if (manager->is_compute == 0) {
        // Set after the reset above, because a reset with reset_pending set clears this flag.
        manager->flush_after_draw = 1;
    }
    return 0;
}

namespace {

// Puts the per-frame state back to the start of a frame. With release_sources false the preload
// sources, the layer arrays and the redraw count survive.
void reset_frame_state(cframe_manager* manager, bool release_sources)
{
    manager->single_draw = 1;
    cframe_shading_rate_clear_used(manager);
    // A new frame state: no layer holds work yet, and every layer takes a
    // fresh tiler-heap region.
    cframe_layer_bits_fill(&manager->layer_used, manager->layer_count, 0);
    cframe_layer_bits_fill(&manager->layer_refresh, manager->layer_count, 1);
    manager->build_count = 0;
    if (manager->reset_pending != 0) {
        // The flush the memory check asked for is this one.
        manager->flush_after_draw = 0;
    }
    manager->reset_pending = 0;
    for (uint32_t i = 0; i < manager->layer_count; ++i) {
        manager->layers[i].bytes[0] = 0;
        manager->layers[i].bytes[1] = 0;
    }
    manager->attachments.loaded_mask = 0;
    manager->attachments.prev_loaded_mask = 0;
    manager->unread_mask = 0;
    // Only the count goes to zero; the rectangle storage stays for reuse.
    manager->attachments.region.count = 0;
    if (manager->preserve_state == 1 || manager->preserve_state == 2) {
        clear_cz(&manager->cz_state);
    }
    manager->preserve_state = 0;
    manager->attachments.preload_mask = 0;
    for (uint32_t i = 0; i < manager->layer_count; ++i) {
        // The pending snapshot of the layer is left in place.
        release_snapshot(&manager->layers[i].snapshot);
    }
    if (release_sources) {
        // What the passes were to load belonged to the frame that is gone.
        cframe_pass_list_release_sources(&manager->layer_passes);
        manager->release_preload = 0;
        cframe_layer_arrays_clear(&manager->layer_arrays);
        // The frame's passes, redraws with them, are gone too.
        manager->redraw_passes = 0;
    }
    // Pending clears are folded in before the test below, which has to see them.
    manager->frame_clear_mask |= manager->pending_clear_mask;
    manager->pending_clear_mask = 0;
    manager->has_barrier_work = 0;
    manager->has_side_work = 0;
    manager->has_keep_work = 0;
    // A clear on a target that is still valid has to reach the whole area, so everything becomes
    // dirty. With clears 0b110 and invalid 0b010, bit 0b100 remains and triggers this; with
    // nothing left the dirty region is emptied.
    if ((manager->frame_clear_mask & ~manager->invalid_mask) != 0) {
        const cframe_rect all = {0, 0, CFRAME_RECT_FULL, CFRAME_RECT_FULL};
        cframe_manager_extend_dirty(manager, &all);
    } else {
        cframe_manager_clear_dirty(manager);
        manager->attachments.region.companion[1] = 0;
    }
    for (cframe_external_list& list : manager->resource_lists) {
        // The lists are emptied but keep their item arrays and capacity.
        list.count = 0;
        list.flags = 0;
    }
    clear_cz(&manager->cz_state);
    manager->has_work = 0;
    manager->draw_hint = 0;
    manager->fresh_frame = 1;
    cframe_manager_reset_draw_facts(manager);
}

}  // namespace

int cframe_manager_has_redraw_pass(cframe_manager* manager)
{
    return manager != nullptr && manager->redraw_passes != 0 ? 1 : 0;
}

// Only ever clears single_pass, from the second redraw pass on; a frame reset does not set it
// again.
void cframe_manager_check_single_pass(cframe_manager* manager)
{
    if (manager->redraw_passes >= 2) {
        manager->single_pass = 0;
    }
}

// Full reset, for a frame whose passes are gone as well.
void cframe_manager_reset_frame_state(cframe_manager* manager)
{
    reset_frame_state(manager, true);
}

// Keeps what the passes still have to load, along with the redraw count that
// cframe_manager_check_single_pass reads.
void cframe_manager_reset_frame_state_for_build(cframe_manager* manager)
{
    reset_frame_state(manager, false);
}
