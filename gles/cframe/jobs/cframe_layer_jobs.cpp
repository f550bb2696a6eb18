// Layer job chains and layer snapshots.  Every layer of a flushed frame is
// one render job over the layer's tiles; the chain's head is the last
// layer's job, and the chain is slot 2's entry on the frame's queue.
#include "gles/cframe/jobs/cframe_layer_jobs.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/jobs/cframe_hwc.h"
#include "gles/cframe/cframe_frame_clears.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cobj/cobj_surface.h"

// Builds a render job for each layer of a frame, links the jobs into one chain, submits it, and
// can render layers into snapshots instead of their attachments. Control runs from
// cframe_build_and_submit through the job building, which asks for a frame descriptor per layer
// and derives tile box and damage map from it, to cframe_submit_frame_jobs, which orders external
// work before the chain. What the GPU still needs is held by callbacks on the keep slot's event.
// Registered tables of functions, read atomically, can take over individual steps. Most functions
// return 0 or a status and stop at the first failure.
const cframe_job_field CFRAME_JOB_TYPE = {16, 1, 7};
// A field is given as byte, first bit within that byte, and width in bits, counting up from the
// lowest bit and on into the following bytes. This one covers bytes 18 and 19.
const cframe_job_field CFRAME_JOB_INDEX = {18, 0, 16};
const cframe_job_field CFRAME_JOB_NEXT = {CFRAME_JOB_NEXT_OFFSET, 0, 64};
const cframe_job_field CFRAME_JOB_TILE_MIN_X = {32, 0, 13};
const cframe_job_field CFRAME_JOB_TILE_MIN_Y = {34, 0, 13};
const cframe_job_field CFRAME_JOB_TILE_MAX_X = {36, 0, 13};
const cframe_job_field CFRAME_JOB_TILE_MAX_Y = {38, 0, 13};
// The tile maximum before it takes 13 bits and ends at bit 4 of byte 39, so the top bit of that
// byte is free for this flag.
const cframe_job_field CFRAME_JOB_DAMAGE_ENABLE = {39, 7, 1};
const cframe_job_field CFRAME_JOB_FRAME_DESCRIPTOR = {40, 0, 32};
const cframe_job_field CFRAME_JOB_DAMAGE_MAP = {44, 0, 32};
const cframe_job_field CFRAME_JOB_DAMAGE_STRIDE = {48, 0, 11};
// Shares byte 49 with the damage stride, whose 11 bits end at bit 2; this count takes bits 3 to 6.
const cframe_job_field CFRAME_JOB_TARGET_COUNT = {49, 3, 4};
// Spans bits 1 to 7 of byte 50 and bit 0 of byte 51. That last bit is the one
// CFRAME_JOB_SINGLE_LAYER names, so zeroing byte 50 and clearing that field resets the whole
// selector.
const cframe_job_field CFRAME_JOB_LAYER_SELECT = {50, 1, 8};
const cframe_job_field CFRAME_JOB_SINGLE_LAYER = {51, 0, 1};
const cframe_job_field CFRAME_JOB_TEXTURE_TARGET = {51, 2, 1};

namespace {

constexpr uint32_t kSlotRender = CFRAME_SLOT_RENDER;
constexpr uint32_t kSlotKeep = CFRAME_SLOT_KEEP;
// Given by a caller of cframe_build_and_submit that wants full_clear_applied left as it is.
constexpr uint32_t kFlagKeepClearApplied = 1u;
constexpr uint32_t kFlagTransfer = 2u;
// Damage tile maps: one byte per tile, rows rounded up to 64 bytes; the
// job's stride field has 11 bits.
constexpr uint64_t kDamageRowAlign = 64;
constexpr uint64_t kDamageMapAlign = 64;
// Strides are multiples of 64, so the widest usable row is 31 * 64 = 1984 tiles; 2048 no longer
// fits 11 bits.
constexpr uint64_t kDamageStrideMax = 0x7FF;

// Frame-descriptor fields the layer jobs read and clear.
constexpr cframe_job_field kFdTargetCount = {12, 0, 4};
constexpr cframe_job_field kFdTileCode = {13, 0, 4};
constexpr cframe_job_field kFdDepthWriteBack = {16, 2, 1};
constexpr cframe_job_field kFdStencilWriteBack = {16, 3, 1};
constexpr cframe_job_field kFdDepthWriteBack2 = {16, 4, 1};
constexpr uint32_t kFdTargetBase = 128;
// The colour targets follow the 128-byte frame descriptor at this stride, so target 2 starts at
// byte 256.
constexpr uint32_t kFdTargetStride = 64;
// Three separate fields control a colour target's write-back; a discard clears all of them
// together.
constexpr cframe_job_field kRtWriteBackA = {1, 4, 1};
constexpr cframe_job_field kRtWriteBackB = {6, 3, 1};
constexpr cframe_job_field kRtWriteBackC = {7, 6, 2};

// These pointers are stored as given and the tables are not copied, so a registered table must
// stay valid while it is installed.
const cframe_pass_builder* g_builder = nullptr;
const cframe_builtin_draw_ops* g_builtin_draws = nullptr;
cframe_target_open_fn g_target_opener = nullptr;

// Callers load the table once into a local and test and call through that, so a concurrent
// replacement cannot come between the null test and the call.
const cframe_pass_builder* builder()
{
    return __atomic_load_n(&g_builder, __ATOMIC_ACQUIRE);
}

// The instances a layer's frame descriptor stores into: held until the
// render list's keep slot completes.
struct resource_record {
    // Indexed by record_slot; null where the layer stores nothing, which the release skips.
    cobj_surface_instance* slots[CFRAME_DESCRIPTION_SLOTS];
};

// Used both as the completion callback and directly when registering fails, so it ignores the
// event and the status.
void resource_record_release(cmar_event*, int32_t, void* data)
{
    resource_record* record = static_cast<resource_record*>(data);
    for (cobj_surface_instance* instance : record->slots) {
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
    }
    free(record);
}

// Drops the extra reference that cframe_build_layer_snapshot takes for the render list.
void snapshot_release_cb(cmar_event*, int32_t, void* data)
{
    cframe_snapshot_release(static_cast<cframe_attachment_snapshot*>(data));
}

// Slot of the resource record: stencil 0, depth 1, colour i 2 + i.
uint32_t record_slot(uint32_t description_slot)
{
    if (description_slot == CFRAME_SLOT_STENCIL) {
        return 0;
    }
    return description_slot == CFRAME_SLOT_DEPTH ? 1 : 2 + description_slot;
}

// Retains each instance the layer will store into and ties the references to the keep event. It
// reads the dirty mask, so it has to run before a flush clears the bound attachments' bits.
int keep_resources(cframe_manager* manager, const cframe_target_description* description, cmar_event* keep)
{
    // Zeroed, so that slots left unfilled below are null when the record is released.
    resource_record* record = static_cast<resource_record*>(calloc(1, sizeof(resource_record)));
    if (record == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint64_t stored = manager->attachments.dirty_mask;
    for (uint32_t i = 0; i < CFRAME_DESCRIPTION_SLOTS; ++i) {
        const cframe_target_slot& slot = description->slots[i];
        if (slot.instance != nullptr && (slot.store_mask & stored) != 0) {
            cobj_surface_instance_retain(slot.instance);
            record->slots[record_slot(i)] = slot.instance;
        }
    }
    const int status = cmar_event_add_callback(keep, resource_record_release, record, CMAR_EVENT_COMPLETE);
    if (status != 0) {
        resource_record_release(nullptr, 0, record);
    }
    return status;
}

// True when depth and stencil are the same slice of the same surface, so that one write-back
// serves both.
bool layers_shared(const cframe_target_description* description)
{
    const cframe_target_slot& depth = description->slots[CFRAME_SLOT_DEPTH];
    const cframe_target_slot& stencil = description->slots[CFRAME_SLOT_STENCIL];
    return depth.surface != nullptr && depth.surface == stencil.surface && depth.slice == stencil.slice;
}

// Discarded attachments of the layer are not written back.
void apply_discards(cframe_manager* manager, const cframe_target_description* description, uint32_t layer,
                    uint8_t* descriptor)
{
    if (layer >= manager->layer_count) {
        return;
    }
    // Discard flags use the order of record_slot: stencil 0, depth 1, colour i at 2 + i.
    const uint8_t* discard = manager->layers[layer].discard;
    const bool has_depth = description->slots[CFRAME_SLOT_DEPTH].instance != nullptr;
    const bool has_stencil = description->slots[CFRAME_SLOT_STENCIL].instance != nullptr;
    const bool shared = layers_shared(description);
    bool cleared = false;
    if (discard[1] != 0 && has_depth) {
        // With one buffer for both, discarding depth alone must not stop the write-back, or the
        // stencil values still wanted would be lost.
        const bool depth_only_of_pair = shared && discard[0] == 0;
        if (!depth_only_of_pair) {
            cframe_job_put(descriptor, kFdDepthWriteBack, 0);
            cframe_job_put(descriptor, kFdDepthWriteBack2, 0);
            cleared = true;
        }
        if (discard[0] != 0 && !shared) {
            cframe_job_put(descriptor, kFdStencilWriteBack, 0);
            cleared = true;
        }
    }
    // For a shared pair with depth bound the stencil bit is not touched here: discarding both
    // clears the depth bits above, and discarding stencil alone clears nothing.
    if (discard[0] != 0 && has_stencil && (!shared || !has_depth)) {
        cframe_job_put(descriptor, kFdStencilWriteBack, 0);
        cleared = true;
    }
    const uint32_t targets = static_cast<uint32_t>(cframe_job_get(descriptor, kFdTargetCount));
    // The descriptor's own target count bounds the walk, so bytes past its last colour target are
    // not edited.
    for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS && i < targets; ++i) {
        if (discard[2 + i] == 0 || description->slots[i].instance == nullptr) {
            continue;
        }
        uint8_t* target = descriptor + kFdTargetBase + kFdTargetStride * i;
        cframe_job_put(target, kRtWriteBackA, 0);
        cframe_job_put(target, kRtWriteBackB, 0);
        cframe_job_put(target, kRtWriteBackC, 0);
        cleared = true;
    }
    // The descriptor was edited in place, so its range is written out again, but only when a bit
    // was cleared.
    if (cleared) {
        __builtin___clear_cache(reinterpret_cast<char*>(descriptor),
                                reinterpret_cast<char*>(descriptor + CFRAME_FRAME_DESCRIPTOR_BYTES));
    }
}

// Shrinks the description's area in place to the damage bounds. Applying it twice gives the same
// area, so a description may pass through here again.
void intersect_damage(cframe_manager* manager, cframe_target_description* description)
{
    if (description->area_limited == 0) {
        return;
    }
    const cframe_rect& damage = manager->damage_bounds;
    uint32_t* area = description->area;
    area[0] = area[0] > damage.x0 ? area[0] : damage.x0;
    area[1] = area[1] > damage.y0 ? area[1] : damage.y0;
    area[2] = area[2] < damage.x1 ? area[2] : damage.x1;
    area[3] = area[3] < damage.y1 ? area[3] : damage.y1;
    // Without overlap the maximum is pulled up to the minimum: an area of 0 to 99 against damage
    // of 200 to 300 ends as 200 to 200, not as an inverted range.
    area[2] = area[2] < area[0] ? area[0] : area[2];
    area[3] = area[3] < area[1] ? area[1] : area[3];
}

}  // namespace

// Marks the tiles that damage rectangles touch in a byte map and points the job at it. Returning 0
// without a map is a normal outcome and leaves the job's damage fields alone; only failed
// allocation gives an error.
int cframe_job_set_damage_map(cframe_manager* manager, const cframe_target_description* description, uint8_t* job)
{
    const uint32_t tile_width = description->tile_width;
    const uint32_t tile_height = description->tile_height;
    if (manager->damage_count == 0 || manager->damage_rects == nullptr || tile_width == 0 || tile_height == 0) {
        return 0;
    }
    // Partial tiles count as whole ones: a width of 1920 with 32-pixel tiles gives 60 across and a
    // stride of 64, and a height of 1080 gives 34 down, so the map takes 2176 bytes.
    const uint32_t across = (description->width + tile_width - 1) / tile_width;
    const uint32_t down = (description->height + tile_height - 1) / tile_height;
    const uint64_t stride = (static_cast<uint64_t>(across) + kDamageRowAlign - 1) & ~(kDamageRowAlign - 1);
    if (across == 0 || down == 0 || stride > kDamageStrideMax) {
        // A map the job cannot describe: every tile of the box is drawn.
        return 0;
    }
    const uint64_t size = stride * down;
    // Zeroed memory matters: a tile that no rectangle reaches keeps its 0.
    uint8_t* map = cframe_frame_arena_alloc_zeroed(manager->frame, CFRAME_JOB_ARENA, size, kDamageMapAlign);
    if (map == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    for (uint64_t r = 0; r < manager->damage_count; ++r) {
        const cframe_rect& rect = manager->damage_rects[r];
        // Equal edges are kept, since the maxima are inclusive; only inverted rectangles are
        // passed over.
        if (rect.x0 > rect.x1 || rect.y0 > rect.y1) {
            continue;
        }
        const uint32_t x0 = rect.x0 / tile_width;
        const uint32_t y0 = rect.y0 / tile_height;
        // Only the maxima are clamped. A rectangle starting beyond the frame then has its minimum
        // above its maximum, and the loop writes nothing.
        const uint32_t x1 = rect.x1 / tile_width < across ? rect.x1 / tile_width : across - 1;
        const uint32_t y1 = rect.y1 / tile_height < down ? rect.y1 / tile_height : down - 1;
        for (uint32_t y = y0; y <= y1 && x0 <= x1; ++y) {
            // With 32-pixel tiles a rectangle from x 40 to 100 covers tiles 1 to 3, so three bytes
            // are set in the row.
            memset(map + y * stride + x0, 1, x1 - x0 + 1);
        }
    }
    __builtin___clear_cache(reinterpret_cast<char*>(map), reinterpret_cast<char*>(map + size));
    // The job's fields are set last, once the map is filled and its range written out.
    cframe_job_put(job, CFRAME_JOB_DAMAGE_ENABLE, 1);
    cframe_job_put(job, CFRAME_JOB_DAMAGE_MAP, reinterpret_cast<uint64_t>(map) & 0xFFFFFFFFu);
    cframe_job_put(job, CFRAME_JOB_DAMAGE_STRIDE, stride);
    return 0;
}

namespace {

// A manager without a device, or a device without module state, counts as having no multiview.
bool multiview_device(const cframe_manager* manager)
{
    const cframe_module_state* state = manager->device != nullptr ? manager->device->cframe : nullptr;
    return state != nullptr && state->multiview != 0;
}

// layer0_descriptor: the frame descriptor the chain's layer 0 was built
// with, which the other views of a multiview framebuffer share.
int build_one_layer(cframe_manager* manager, cframe_target_description* description, uint32_t layer,
                    uint8_t** chain, uint8_t** out_descriptor, uint8_t* layer0_descriptor)
{
    // The area must be cut down before the tile box is taken from it further on.
    intersect_damage(manager, description);
    uint8_t* job = cframe_layer_job(manager->frame);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Replaces the index 1 that cframe_layer_job set. Layer 2 gets 17, leaving seven free numbers
    // between neighbouring layers; the 16-bit field holds layers up to 8191.
    cframe_job_put(job, CFRAME_JOB_INDEX, layer * 8u + 1u);
    cframe_manager_refresh_target_texture(manager);
    const uint32_t view_mode = manager->multiview_mode;
    const bool multiview = multiview_device(manager);
    uint8_t* descriptor = nullptr;
    // Later views of a multiview framebuffer reuse layer 0's descriptor, provided layer 0 was
    // built in the same call; otherwise the layer gets one of its own.
    if (layer != 0 && view_mode != 0 && multiview && layer0_descriptor != nullptr) {
        descriptor = layer0_descriptor;
    } else {
        const int status = cframe_build_layer_descriptor(manager, description, layer, &descriptor);
        if (status != 0) {
            return status;
        }
    }
    if (view_mode == 1 || (view_mode == 2 && multiview)) {
        // Every view is drawn by this one job: byte 50 says which way.
        job[50] = view_mode == 1 ? 0 : 1;
        cframe_job_put(job, CFRAME_JOB_SINGLE_LAYER, 0);
    } else if (view_mode != 0 || manager->layer_count > 1) {
        cframe_job_put(job, CFRAME_JOB_LAYER_SELECT, layer);
    } else {
        // One plain layer: the whole selector goes back to zero.
        job[50] = 0;
        cframe_job_put(job, CFRAME_JOB_SINGLE_LAYER, 0);
    }
    // The field holds only the low 32 bits, and cframe_job_put asserts that the value fits, hence
    // the mask.
    cframe_job_put(job, CFRAME_JOB_FRAME_DESCRIPTOR, reinterpret_cast<uint64_t>(descriptor) & 0xFFFFFFFFu);
    cframe_shading_rate_job_flag(manager, job);
    cframe_job_put(job, CFRAME_JOB_TARGET_COUNT, cframe_job_get(descriptor, kFdTargetCount));
    // The tile code comes out of the finished descriptor, so the tile box, the tile size and the
    // damage map can be worked out only after it is built.
    const uint32_t code = static_cast<uint32_t>(cframe_job_get(descriptor, kFdTileCode));
    uint32_t box[4];
    cframe_tile_box(description->area, code, box);
    cframe_job_put(job, CFRAME_JOB_TILE_MIN_X, box[0]);
    cframe_job_put(job, CFRAME_JOB_TILE_MIN_Y, box[1]);
    cframe_job_put(job, CFRAME_JOB_TILE_MAX_X, box[2]);
    cframe_job_put(job, CFRAME_JOB_TILE_MAX_Y, box[3]);
    // The damage map reads its tile size from the description and makes no map when it is 0, so
    // both sizes are stored before the call.
    description->tile_width = cframe_tile_width(code);
    description->tile_height = cframe_tile_height(code);
    // The tile table gets the layer number only for layered frames; a single layer is passed as
    // -1.
    if (cframe_job_set_damage_map(manager, description, job) != 0 ||
        cframe_manager_build_tile_table(manager, job, manager->layer_count > 1 ? static_cast<int32_t>(layer) : -1) !=
            0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // Each job goes in front of the ones before it, so layers 0, 1, 2 link as 2, 1, 0. The
    // caller's chain and descriptor change only from here on, after everything that can fail.
    cframe_job_put(job, CFRAME_JOB_NEXT, reinterpret_cast<uint64_t>(*chain));
    *chain = job;
    *out_descriptor = descriptor;
    return 0;
}

}  // namespace

// Returns the table that was installed before, so a caller can put it back.
const cframe_pass_builder* cframe_set_pass_builder(const cframe_pass_builder* pass_builder)
{
    return __atomic_exchange_n(&g_builder, pass_builder, __ATOMIC_ACQ_REL);
}

// An installed builder takes over completely. Otherwise the pass is built in full, and of the
// options only the refreshed bit is looked at, to mark the layer as starting afresh.
int cframe_build_frame_descriptor(cframe_frame* frame, cframe_manager* manager, uint32_t layer, uint32_t options,
                                  const cframe_target_description* description, cmar_event* event, uint8_t** out)
{
    *out = nullptr;
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->build_frame_descriptor != nullptr) {
        return b->build_frame_descriptor(frame, manager, layer, options, description, event, out);
    }
    uint32_t flags = CFRAME_PASS_FULL;
    flags |= (options & CFRAME_FD_OPTION_REFRESHED) != 0 ? CFRAME_PASS_FRESH : 0u;
    return cframe_build_pass(manager, layer, flags, description, event, out);
}

// Nothing is submitted for a null chain without flags. A null chain with flags still goes through,
// marked by the 1 passed as the last argument.
int cframe_submit_job_chain(cframe_manager* manager, uint8_t* chain, uint32_t slot, uint32_t flags)
{
    if (chain == nullptr && flags == 0) {
        return 0;
    }
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->submit_job_chain != nullptr) {
        return b->submit_job_chain(manager, chain, slot, flags);
    }
    cctx_context* context = manager->device;
    int status = cframe_submit_fragment_chain(manager, chain, slot, chain == nullptr ? 1u : 0u);
    // The counter dump is attached only after the chain went out successfully, because it hooks
    // the last job event of the open render list.
    if (status == 0 && chain != nullptr && cframe_hwc_chain_enabled(context, CFRAME_HWC_KIND_FRAGMENT) != 0) {
        status = cframe_hwc_attach_dump_frame(manager, chain);
    }
    return status;
}

namespace {
// Primitives one work-ring slot holds before its list needs a job pair.
constexpr uint64_t kBusyPrimitives = 2999;
// The bits the draws' hierarchy bytes OR into the frame's flags.
constexpr uint32_t kDrawHierarchyFlags = 0xFF;
int submit_pass_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only, uint8_t compute);
}  // namespace

int cframe_submit_pass_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only,
                            uint8_t compute)
{
    // Read before submitting, which may change the state; the request is armed only if it was 1
    // both before and after.
    const uint32_t requested = manager->preserve_state;
    const int status = submit_pass_list(manager, list, invalidate_only, compute);
    // A preserving flush whose passes went out holds its tile buffer: the
    // request is armed, so the build that follows records the buffer and the
    // next frame can tell whether it is still its own.
    if (status == 0 && requested == 1 && manager->preserve_state == 1) {
        manager->preserve_state = 2;
    }
    return status;
}

namespace {

int submit_pass_list(cframe_manager* manager, cframe_pass_list* list, uint8_t invalidate_only, uint8_t compute)
{
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->submit_pass_list != nullptr) {
        return b->submit_pass_list(manager, list, invalidate_only, compute);
    }
    // The pass list's entries hold the job headers of the chains, each
    // sub-list one chain, with the dependencies of draw jobs as positions
    // in their sub-list; entries without a job (the closing pass) add
    // nothing.
    cframe_job_chains chains;
    cframe_job_chains_init(&chains, manager->frame);
    // Only the sub-lists before the transfer chain are turned into draw jobs.
    for (uint32_t i = 0; i < CFRAME_CHAIN_TRANSFER; ++i) {
        const cframe_pass_sublist& sub = list->sub[i];
        for (uint32_t e = 0; e < sub.count; ++e) {
            cframe_job_chains_add_draw(&chains, sub.entries, sub.count, e);
        }
    }
    // A list busy enough for a tiler job of its own gets the job pair after
    // the binning work it follows.
    cframe_job_chain& main = chains.chains[CFRAME_CHAIN_MAIN];
    // The job pair belongs to binning work, so compute submissions, pure invalidations and an
    // empty main chain go without it.
    if (invalidate_only == 0 && compute == 0 && main.job_count != 0) {
        const int status = cframe_insert_job_pair_if_busy(manager, &main);
        if (status != 0) {
            return status;
        }
    }
    return cframe_submit_frame_chains(manager, &chains, invalidate_only, compute);
}

int placeholder_fails(int* logged, const char* what)
{
    // The exchange on the caller's own flag lets just the first call from a place log, even with
    // several threads; each call still returns the failure.
    if (__atomic_exchange_n(logged, 1, __ATOMIC_ACQ_REL) == 0) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "%s is not supported yet", what);
    }
    return GLES_STATUS_FAILED;
}

}  // namespace

void cframe_builtin_draw_ops_register(const cframe_builtin_draw_ops* ops)
{
    __atomic_store_n(&g_builtin_draws, ops, __ATOMIC_RELEASE);
}

// Returns the opener that was installed before.
cframe_target_open_fn cframe_target_opener_register(cframe_target_open_fn open)
{
    return __atomic_exchange_n(&g_target_opener, open, __ATOMIC_ACQ_REL);
}

void cframe_builtin_draw_state_release(void* state)
{
    const cframe_builtin_draw_ops* ops = __atomic_load_n(&g_builtin_draws, __ATOMIC_ACQUIRE);
    if (ops != nullptr && ops->release_state != nullptr) {
        ops->release_state(state);
    }
}

int cframe_pass_frame_shaders(cframe_manager* manager, uint8_t* fbd, uint8_t* rtds, uint32_t limit, uint32_t layer,
                              const cframe_target_description* description, uint8_t fresh_checksums,
                              cmar_event* event)
{
    const cframe_builtin_draw_ops* ops = __atomic_load_n(&g_builtin_draws, __ATOMIC_ACQUIRE);
    // No registered frame shaders means there is nothing to add, which counts as success;
    // cframe_build_clear_pass, by contrast, fails without its hook.
    if (ops == nullptr || ops->frame_shaders == nullptr) {
        return 0;
    }
    return ops->frame_shaders(manager, fbd, rtds, limit, layer, description, fresh_checksums, event);
}

// The pass builder is asked first, then the built-in draws; with neither in place the clear fails.
int cframe_build_clear_pass(cframe_manager* manager, const cframe_clear_block* values, cstate_draw_record* draw,
                            uint32_t layers)
{
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->build_clear_pass != nullptr) {
        return b->build_clear_pass(manager, values, draw, layers);
    }
    const cframe_builtin_draw_ops* ops = __atomic_load_n(&g_builtin_draws, __ATOMIC_ACQUIRE);
    if (ops != nullptr && ops->clear != nullptr) {
        return ops->clear(manager, values, draw, layers);
    }
    static int logged = 0;
    return placeholder_fails(&logged, "building clear passes");
}

// Only a builder gets to see keep_preload; the built-in path leaves the caller's value as it was.
int cframe_layer_state_load(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                            uint64_t mask, uint8_t* keep_preload)
{
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->layer_state_load != nullptr) {
        return b->layer_state_load(manager, layer, description, mask, keep_preload);
    }
    return cframe_pass_request_preload(manager, layer, description, mask);
}

namespace {

// A window's or pbuffer's own buffer as the slot's preload source.  The
// frame keeps the instance opened over it, and with it the buffer, until
// the frame that reads it completes.
int load_target_buffer(cframe_manager* manager, cframe_layer_pass_state* state, uint32_t slot,
                       const cframe_attachment_view& view)
{
    if (state->sources[slot] != nullptr) {
        // A preserved window's last frame, captured by its surface pass:
        // the contents this frame starts from, not the new buffer's.
        return 0;
    }
    const cframe_target_open_fn open = __atomic_load_n(&g_target_opener, __ATOMIC_ACQUIRE);
    if (open == nullptr) {
        static int logged = 0;
        return placeholder_fails(&logged, "loading window-system buffers");
    }
    cobj_surface_instance* buffer = nullptr;
    int status = open(manager, view.instance, view.memory, &buffer);
    // A zero status without a buffer is a failure too, and is turned into a status the caller can
    // see.
    if (status != 0 || buffer == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "the buffer of a window or pbuffer could not be opened for its load (%d)",
                   status);
        return status != 0 ? status : GLES_STATUS_FAILED;
    }
    cframe_frame_shader_capture(state, slot, buffer, 0);
    status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, buffer, view.tracker, 0);
    if (status != 0) {
        // Takes the capture back, so the layer's state does not name a source whose use was not
        // recorded.
        cframe_frame_shader_capture(state, slot, nullptr, 0);
    }
    // Drops the reference that opening gave this function, on success and failure alike.
    cobj_surface_instance_release(buffer);
    return status;
}

}  // namespace

// For each slot asked for, captures the instance to load from in the layer's pass state and
// records its read on the render slot. Slots without a bound view are skipped; the first failure
// ends the walk and leaves earlier slots captured.
int cframe_pass_request_preload(cframe_manager* manager, uint32_t layer, const cframe_target_description* description,
                                uint64_t mask)
{
    cframe_layer_pass* pass = cframe_layer_passes_get_raw(&manager->layer_passes, layer);
    if (pass == nullptr) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "no pass for layer %u to preload", layer);
        return GLES_STATUS_FAILED;
    }
    cframe_layer_pass_state& state = pass->state;
    state.storage_mode = description->mode;
    // Storage mode 1 takes layout 0 whatever sample code the description has.
    state.sample_layout = description->mode == 1 ? 0u : description->sample_code;
    cframe_attachment_set& set = manager->attachments;
    const bool shared = description->ds_buffers == 1;
    const uint32_t slots = cframe_preload_slot_mask(mask);
    // The render list the frame's reads are recorded with (0 before one
    // is open).
    auto open_list = [manager]() -> uint64_t {
        return manager->frame != nullptr && manager->frame->current != nullptr ? manager->frame->current->serial : 0;
    };
    for (uint32_t i = 0; i < CFRAME_PRELOAD_SLOTS; ++i) {
        if ((slots & (1u << i)) == 0) {
            continue;
        }
        // When one buffer holds depth and stencil, the stencil slot takes its view from the depth
        // entry.
        const cframe_attachment_entry* entry = i < CFRAME_COLOUR_ATTACHMENTS ? &set.colour[i]
                                               : i == CFRAME_SLOT_DEPTH || shared ? &set.depth
                                                                                  : &set.stencil;
        const cframe_attachment_view* view = cframe_entry_view(entry, layer);
        if (view == nullptr || view->instance == nullptr) {
            continue;
        }
        // A view that holds no surface instance is a window or pbuffer buffer, which has to be
        // opened before it can be read.
        if (view->surface_instance == 0) {
            const int status = load_target_buffer(manager, &state, i, *view);
            if (status != 0) {
                return status;
            }
            continue;
        }
        // The contents to load are those of the instance the last frame
        // left, which this frame reads before it writes the attachment.
        cobj_surface_instance* previous =
            view->acquired != nullptr ? view->acquired : static_cast<cobj_surface_instance*>(view->instance);
        if (previous == nullptr) {
            continue;
        }
        // Contents this frame already loads and reads stay as they are.
        const uint64_t serial = open_list();
        // Instance and render list must both match: the same instance loaded under an earlier list
        // has to be recorded again. Serial 0 means no open list and does not count as a match.
        if (serial != 0 && state.sources[i] == previous && state.loaded_for[i] == serial) {
            continue;
        }
        cframe_frame_shader_capture(&state, i, previous, 0);
        const int status = cframe_manager_use_surface(manager, CFRAME_SLOT_RENDER, 0, previous, view->tracker, 0);
        if (status != 0) {
            return status;
        }
        // The serial is fetched again after the use is recorded, since the one tested above may
        // have been 0.
        state.loaded_for[i] = open_list();
    }
    return 0;
}

void* cframe_builtin_program(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t sample_index,
                             uint32_t samples)
{
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->builtin_program != nullptr) {
        return b->builtin_program(manager, kind, index, sample_index, samples);
    }
    static int logged = 0;
    placeholder_fails(&logged, "generating built-in programs");
    return nullptr;
}

int cstate_prepare_draw(cframe_manager* manager, void* program, const cframe_pass_draw* pass,
                        cstate_draw_record* draw)
{
    const cframe_pass_builder* b = builder();
    if (b != nullptr && b->prepare_draw != nullptr) {
        return b->prepare_draw(manager, program, pass, draw);
    }
    static int logged = 0;
    return placeholder_fails(&logged, "building draw descriptors");
}

// Writes only the field's own bits and leaves its neighbours in shared bytes alone. Putting 5 into
// {49, 3, 4} sets bits 3 and 5 of byte 49 and clears bits 4 and 6.
void cframe_job_put(uint8_t* header, const cframe_job_field& field, uint64_t value)
{
    // A width of 64 is tested apart because shifting a 64-bit value by 64 is undefined. With
    // asserts compiled out, bits above the width are dropped.
    assert(field.width == 64 || value < (1ull << field.width));
    const uint32_t base = field.byte * 8u + field.first;
    for (uint32_t i = 0; i < field.width; ++i) {
        const uint32_t bit = base + i;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8u));
        if (((value >> i) & 1u) != 0) {
            header[bit / 8u] |= mask;
        } else {
            header[bit / 8u] &= static_cast<uint8_t>(~mask);
        }
    }
}

// The inverse of cframe_job_put: with byte 49 at 0x28, the field {49, 3, 4} reads as 5.
uint64_t cframe_job_get(const uint8_t* header, const cframe_job_field& field)
{
    const uint32_t base = field.byte * 8u + field.first;
    uint64_t value = 0;
    for (uint32_t i = 0; i < field.width; ++i) {
        const uint32_t bit = base + i;
        value |= static_cast<uint64_t>((header[bit / 8u] >> (bit % 8u)) & 1u) << i;
    }
    return value;
}

// Makes a render job with index 1, good for a chain of one; build_one_layer gives it the layer's
// own index. Null when job memory runs out.
uint8_t* cframe_layer_job(cframe_frame* frame)
{
    uint8_t* job = cframe_frame_job_memory(frame, CFRAME_JOB_HEADER_BYTES);
    if (job != nullptr) {
        cframe_job_put(job, CFRAME_JOB_TYPE, CFRAME_RENDER_JOB_TYPE);
        cframe_job_put(job, CFRAME_JOB_INDEX, 1);
    }
    return job;
}

void cframe_tile_box(const uint32_t area[4], uint32_t tile_code, uint32_t out[4])
{
    const uint32_t width = cframe_tile_width(tile_code);
    const uint32_t height = cframe_tile_height(tile_code);
    // A tile code without a size gives an all-zero box instead of a division by zero.
    if (width == 0 || height == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = area[0] / width;
    out[1] = area[1] / height;
    // Maxima are divided like minima, without rounding up, because they name the last pixel: 0 to
    // 1919 with 32-pixel tiles gives tiles 0 to 59.
    out[2] = area[2] / width;
    out[3] = area[3] / height;
}

// Builds the layer's descriptor, checks the layer state, holds the instances it stores into and
// finally applies discards. The output is set only on success.
int cframe_build_layer_descriptor(cframe_manager* manager, cframe_target_description* description, uint32_t layer,
                                  uint8_t** out_descriptor)
{
    *out_descriptor = nullptr;
    // Fetched first, so that without a keep event nothing has been built yet.
    cmar_event* keep = cframe_slot_event(manager->frame, kSlotKeep);
    if (keep == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t options = CFRAME_FD_OPTION_ALWAYS;
    if (cframe_layer_bits_test(&manager->layer_refresh, layer) != 0) {
        options |= CFRAME_FD_OPTION_REFRESHED;
    }
    uint8_t* descriptor = nullptr;
    int status =
        cframe_build_frame_descriptor(manager->frame, manager, layer, options, description, keep, &descriptor);
    if (status != 0) {
        return status;
    }
    // A builder that reports success but gives no descriptor is treated as out of GPU memory.
    if (descriptor == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // A layer record the frame cannot be rendered over fails the layer
    // before its resources are held.
    status = cframe_layer_state_check(manager);
    if (status != 0) {
        return status;
    }
    // Such a layer skips the discards as well as the resource record, so its descriptor goes out
    // just as it was built.
    if (description->no_resource_record != 0) {
        *out_descriptor = descriptor;
        return 0;
    }
    status = keep_resources(manager, description, keep);
    if (status != 0) {
        return status;
    }
    // Comes last because it edits the finished descriptor, which has to exist with its write-back
    // bits set.
    apply_discards(manager, description, layer, descriptor);
    *out_descriptor = descriptor;
    return 0;
}

// Builds the jobs of one layer, or of all of them when layer is negative. On failure the head
// stays null, so a partly built chain is not handed out.
int cframe_build_layer_jobs(cframe_manager* manager, cframe_target_description* description, int32_t layer,
                            uint8_t** out_head)
{
    *out_head = nullptr;
    uint8_t* chain = nullptr;
    uint8_t* head_descriptor = nullptr;
    uint8_t* layer0_descriptor = nullptr;
    // Runs before the loop, because each layer's job takes its shading-rate flag from the manager.
    cframe_shading_rate_prepare(manager);
    const uint32_t first = layer < 0 ? 0 : static_cast<uint32_t>(layer);
    const uint32_t end = layer < 0 ? manager->layer_count : first + 1;
    for (uint32_t l = first; l < end; ++l) {
        cframe_target_description local{};
        cframe_target_description* current = description;
        // With a negative layer the caller's description is not used and each layer is described
        // afresh; for a single layer it is used when given.
        if (layer < 0 || current == nullptr) {
            cframe_describe_layer(&local, &manager->attachments, l);
            current = &local;
        }
        const int status = build_one_layer(manager, current, l, &chain, &head_descriptor, layer0_descriptor);
        if (status != 0) {
            return status;
        }
        // Kept for later views in this loop; a call for a single later layer leaves it null, and
        // that layer builds its own descriptor.
        if (l == 0) {
            layer0_descriptor = head_descriptor;
        }
        // A multiview device draws every view of a view-mode-2 framebuffer
        // with the first layer's job.
        if (manager->multiview_mode == 2 && multiview_device(manager)) {
            break;
        }
    }
    // A preserving flush remembers what tile buffer its frame ends with, so
    // that the next frame can tell whether that buffer is still its own.
    if (head_descriptor != nullptr && (manager->preserve_state == 1 || manager->preserve_state == 2)) {
        cframe_manager_set_preserve_surface(manager, head_descriptor);
    }
    // With hardware-counter sampling on, the chain goes out wrapped in its
    // counter jobs.
    uint8_t* wrapped = cframe_counter_wrap_chain(manager->device, manager->frame, chain);
    *out_head = wrapped != nullptr ? wrapped : chain;
    return 0;
}

// Adds the tiler job pair to a busy chain, opening a render list first if there is none, because
// the pair's payload is kept on that list.
int cframe_insert_job_pair_if_busy(cframe_manager* manager, cframe_job_chain* chain)
{
    cframe_frame* frame = manager->frame;
    if (frame->current == nullptr) {
        const int status = cframe_frame_open_render_list(frame);
        if (status != 0) {
            return status;
        }
    }
    // The frame starts with a hierarchy flag of its own (256); only the
    // bits the draws asked for make a list busy, or every chain would carry
    // a pair.
    const uint32_t draw_flags = frame->hierarchy_flags & kDrawHierarchyFlags;
    // 2999 primitives without draw flags leave the chain as it is; 3000, or a single flag bit from
    // a draw, makes it busy.
    if (frame->work_history[frame->work_index] <= kBusyPrimitives && draw_flags == 0) {
        return 0;
    }
    // An armed preserving flush and a pinned render list go without the pair however busy they
    // are.
    if (manager->preserve_state == 2 || frame->current->pinned != 0) {
        return 0;
    }
    cframe_render_jobs jobs = {frame->current->tiler_payload};
    const int status = cframe_manager_insert_job_pair(manager, chain, &jobs);
    // Stored back before the status is returned, so a payload made by a failed insertion is still
    // kept on the list.
    frame->current->tiler_payload = jobs.tiler_payload;
    return status;
}

// Sends the frame out in a fixed order: the attachments join the external work, the pending event
// is released, the externals are submitted, and only then the chain. The status guards each step,
// so a failure leaves the later ones undone.
int cframe_submit_frame_jobs(cframe_manager* manager, uint8_t* chain, uint32_t flags)
{
    cframe_attachment_set& set = manager->attachments;
    int status = 0;
    auto add = [&](cframe_attachment_entry& entry) {
        for (uint32_t v = 0; v < entry.view_count && status == 0; ++v) {
            const cframe_attachment_view* view = cframe_entry_view(&entry, v);
            cobj_surface_instance* instance =
                view->acquired != nullptr
                    ? view->acquired
                    : (view->surface_instance != 0 ? static_cast<cobj_surface_instance*>(view->instance) : nullptr);
            if (instance != nullptr) {
                status = cframe_manager_add_external(manager, instance, kSlotRender, 1);
            }
        }
    };
    for (cframe_attachment_entry& colour : set.colour) {
        add(colour);
    }
    add(set.depth);
    add(set.stencil);
    if (status == 0) {
        status = cframe_release_pending_event(manager);
    }
    if (status == 0) {
        status = cframe_manager_submit_externals(manager, kSlotRender);
    }
    if (status == 0) {
        status = cframe_submit_job_chain(manager, chain, kSlotRender, flags);
    }
    // The coarse-Z handover gets the open list's completion event, so it waits until the chain has
    // been submitted.
    if (status == 0 && manager->frame->current != nullptr) {
        status = cframe_manager_cz_handover(manager, manager->frame->current->completion);
    }
    return status;
}

// Builds the chain and submits it, then keeps the tiler heap alive for it. With no layers it
// returns 0 and leaves the manager as it was, build count included.
int cframe_build_and_submit(cframe_manager* manager, cframe_target_description* description, int32_t layer,
                            uint32_t flags)
{
    if (manager->layer_count == 0) {
        return 0;
    }
    cframe_target_description local{};
    if (layer < 0 && description == nullptr) {
        cframe_describe_layer(&local, &manager->attachments, 0);
        description = &local;
    }
    uint8_t* chain = nullptr;
    int status = cframe_build_layer_jobs(manager, description, layer, &chain);
    if (chain != nullptr && status == 0) {
        const uint32_t submit_flags = manager->is_transfer != 0 ? flags | kFlagTransfer : flags;
        // Whatever made the submission fail, the caller sees it as a lack of GPU memory.
        if (cframe_submit_frame_jobs(manager, chain, submit_flags) != 0) {
            status = GLES_STATUS_GPU_MEMORY;
        }
    }
    if ((flags & kFlagKeepClearApplied) == 0) {
        manager->full_clear_applied = 0;
    }
    if (status == 0) {
        // The tiler heap the jobs bin into stays until the render list is
        // done, even when a later frame grows the manager's heap.
        cmar_event* keep = cframe_slot_event(manager->frame, kSlotKeep);
        status = keep != nullptr ? cframe_tiler_heap_record_retire_after(&manager->tiler_record, keep) : GLES_STATUS_NO_MEMORY;
    }
    // Counts failed builds as well as successful ones.
    manager->build_count += 1;
    return status;
}

// Makes the frame's external work depend on an event. An operation waiting on the event and on the
// current external event is queued, and its own event becomes the new external one, so successive
// calls add up instead of replacing each other.
int cframe_manager_wait_event(cframe_manager* manager, cmar_event* event)
{
    if (manager == nullptr || manager->frame == nullptr) {
        return 0;
    }
    cframe_frame* frame = manager->frame;
    cmar_event* waits[2] = {event, frame->external};
    const uint32_t count = frame->external != nullptr ? 2u : 1u;
    cmar_event* done = nullptr;
    int status = cmar_queue_enqueue(frame->queue, frame->executor, count, waits, nullptr, &done, 2);
    if (status != 0) {
        return status;
    }
    // The old event is let go only after the new operation that waits on it is queued; when
    // queueing fails it stays in place.
    cmar_event_release(frame->external);
    frame->external = done;
    return cmar_queue_flush(frame->queue);
}

int cframe_noop(void)
{
    return 0;
}

// Renders one layer into a new snapshot and returns it with one reference for the caller. A second
// reference belongs to the keep event and lasts until the render list is done.
cframe_attachment_snapshot* cframe_build_layer_snapshot(cframe_manager* manager,
                                                        cframe_target_description* description, uint32_t layer)
{
    cframe_attachment_snapshot* snapshot =
        cframe_snapshot_create(manager->device, cframe_manager_frame_state(manager), description);
    if (snapshot == nullptr) {
        return nullptr;
    }
    // Uses the snapshot's own description, so the jobs store into its surfaces and not into the
    // attachments described by the caller.
    if (cframe_build_and_submit(manager, cframe_snapshot_description(snapshot), static_cast<int32_t>(layer), 0) !=
        0) {
        cframe_snapshot_release(snapshot);
        return nullptr;
    }
    cframe_snapshot_retain(snapshot);
    cmar_event* keep = cframe_slot_event(manager->frame, kSlotKeep);
    if (keep == nullptr || cmar_event_add_callback(keep, snapshot_release_cb, snapshot, CMAR_EVENT_COMPLETE) != 0) {
        // The jobs may still write into the snapshot's surfaces.
        if (cframe_frame_flush_queue(manager->frame) == 0 && manager->frame->current != nullptr) {
            cmar_event* completion = manager->frame->current->completion;
            cmar_events_wait(1, &completion);
        }
        // One release for the callback that was not registered and one for the caller, who gets
        // null. Both come after the wait.
        cframe_snapshot_release(snapshot);
        cframe_snapshot_release(snapshot);
        return nullptr;
    }
    return snapshot;
}

// Renders each layer into a snapshot, then clears the manager and takes the bound attachments out
// of the dirty mask. The layers' current snapshots are replaced only after the building loop ends.
int cframe_flush_layer_snapshots(cframe_manager* manager)
{
    manager->has_barrier_work = 0;
    manager->has_side_work = 0;
    manager->has_keep_work = 0;
    cframe_attachment_set& set = manager->attachments;
    // Without layers there is nothing to render, so only the clearing and the mask update remain.
    if (manager->layer_count == 0) {
        const int status = cframe_clear_all(manager);
        set.dirty_mask &= ~set.bound_mask;
        return status;
    }
    int result = 0;
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        cframe_target_description description{};
        cframe_describe_layer(&description, &set, layer);
        cframe_attachment_snapshot* snapshot = cframe_build_layer_snapshot(manager, &description, layer);
        if (snapshot == nullptr) {
            result = GLES_STATUS_GPU_MEMORY;
            break;
        }
        // Parked here, so the layer's older snapshot stays in place while the remaining layers are
        // built.
        manager->layers[layer].pending_snapshot = snapshot;
    }
    // After a failure the clear is skipped and the dirty bits stay, so the attachments still count
    // as having work to store.
    if (result == 0) {
        result = cframe_clear_all(manager);
        set.dirty_mask &= ~set.bound_mask;
    }
    for (uint32_t layer = 0; layer < manager->layer_count; ++layer) {
        cframe_layer_entry& entry = manager->layers[layer];
        // Runs after a failure too: if layer 1 of 3 fails, layer 0 takes its new snapshot while
        // layers 1 and 2 keep what they had.
        if (entry.pending_snapshot != nullptr) {
            if (entry.snapshot != nullptr) {
                // The layer owns one reference to its snapshot, which is given up before the new
                // one, with its own reference, moves in.
                cframe_snapshot_release(entry.snapshot);
            }
            entry.snapshot = entry.pending_snapshot;
            entry.pending_snapshot = nullptr;
        }
    }
    return result;
}
