// What the passes and jobs of one render list share: the layers' heap
// context records and the thread storage of its jobs.  Both are carved
// from the open render list's memory, so they go with it; once another
// render list is open they are taken afresh.
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/jobs/cframe_chains.h"
#include "gles/cframe/cframe_draw_intake.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/tsd.h"

namespace {

// Thread storage: 32768 << TlsSize bytes, page aligned.
constexpr uint32_t kTlsUnitLog2 = Gpu::TLS_BASE_SHIFT;
// Keeps the shift at 31 or less, so the largest block is 2 GiB.
constexpr uint32_t kTlsMaxCode = 31 - kTlsUnitLog2;
constexpr uint32_t kTlsAlignment = 4096;
constexpr uint32_t kPointerAlignment = 8;

// Rebuilds a 64-bit address from a descriptor's 32-bit field by borrowing the upper half of the
// referrer's address. It holds only when both lie in the same 4 GiB window: referrer 0x710000000
// with low 0x20000040 gives 0x720000040.
uint64_t full_address(const void* referrer, uint64_t low)
{
    return (reinterpret_cast<uint64_t>(referrer) & ~0xFFFFFFFFull) | (low & 0xFFFFFFFFull);
}

}  // namespace

// Null when there is no manager or no render list can be opened. The pointer is to a member of the
// manager, so its contents are wiped in place when the serial changes.
cframe_list_records* cframe_manager_list_records(cframe_manager* manager)
{
    if (manager == nullptr || cframe_frame_ensure_render_list(manager) == 0) {
        return nullptr;
    }
    cframe_list_records* records = &manager->list_records;
    const uint64_t serial = manager->frame->current->serial;
    if (records->serial != serial) {
        // The old pointers are dropped without a free, since their memory belongs to the earlier
        // render list.
        memset(records, 0, sizeof(*records));
        records->serial = serial;
    }
    return records;
}

// Looks up the layer's record, growing the table first if the layer lies beyond it. The caller may
// pass null for emitted; otherwise it learns whether cframe_manager_heap_context_mark has already
// been called for this layer.
int cframe_manager_heap_context(cframe_manager* manager, uint32_t layer, uint8_t** out, uint8_t* emitted)
{
    *out = nullptr;
    cframe_list_records* records = cframe_manager_list_records(manager);
    if (records == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_heap_context_table& table = records->heap_contexts;
    if (layer >= table.count) {
        // The table grows with the layers; the old arrays stay in the
        // render list's memory until it completes.
        const uint32_t wanted = manager->layer_count > layer ? manager->layer_count : layer + 1u;
        cframe_frame* frame = manager->frame;
        auto* slots = reinterpret_cast<uint8_t**>(
            cframe_frame_arena_alloc_zeroed(frame, CFRAME_JOB_ARENA, wanted * sizeof(uint8_t*), kPointerAlignment));
        uint8_t* marks = cframe_frame_arena_alloc_zeroed(frame, CFRAME_JOB_ARENA, wanted, 1);
        // The table is still untouched here, so a failure leaves the old arrays in use.
        if (slots == nullptr || marks == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        if (table.count != 0) {
            memcpy(slots, table.records, table.count * sizeof(uint8_t*));
            memcpy(marks, table.emitted, table.count);
        }
        table.records = slots;
        table.emitted = marks;
        table.count = wanted;
    }
    const int status = cframe_heap_context_get(&table, layer, manager->frame, out);
    if (status == 0 && emitted != nullptr) {
        *emitted = table.emitted[layer];
    }
    return status;
}

// Does not open a render list or grow the table: a layer beyond the count is ignored, so
// cframe_manager_heap_context has to come first.
void cframe_manager_heap_context_mark(cframe_manager* manager, uint32_t layer, uint8_t* record)
{
    cframe_heap_context_table& table = manager->list_records.heap_contexts;
    if (layer < table.count) {
        table.records[layer] = record;
        table.emitted[layer] = 1;
    }
}

// Makes the list's shared block at least this large. Within one render list the block only grows,
// and its size is a power of two because the descriptor stores a shift code, not a byte count.
int cframe_manager_grow_thread_storage_to(cframe_manager* manager, uint64_t wanted)
{
    if (wanted == 0) {
        return 0;
    }
    cframe_list_records* records = cframe_manager_list_records(manager);
    if (records == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cframe_thread_storage& storage = records->thread_storage;
    if (wanted <= storage.bytes) {
        return 0;
    }
    uint32_t code = 0;
    // Finds the smallest code that fits: with the 32768-byte unit, 100000 bytes take code 2, which
    // is 131072 bytes.
    while ((1ull << (kTlsUnitLog2 + code)) < wanted) {
        ++code;
    }
    if (code > kTlsMaxCode) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "thread storage of %llu bytes refused",
                   static_cast<unsigned long long>(wanted));
        return GLES_STATUS_FAILED;
    }
    const uint64_t bytes = 1ull << (kTlsUnitLog2 + code);
    void* block = cframe_frame_arena_alloc_aligned(manager->frame, CFRAME_JOB_ARENA, bytes, kTlsAlignment);
    if (block == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Jobs bound to the smaller block keep it: it lives as long as the
    // render list, and it was large enough for them.
    storage.address = reinterpret_cast<uint64_t>(block);
    storage.bytes = bytes;
    storage.code = code;
    return 0;
}

int cframe_manager_grow_thread_storage(cframe_manager* manager)
{
    return manager != nullptr ? cframe_manager_grow_thread_storage_to(manager, manager->thread_storage_size) : 0;
}

// Writes the shared block's code and address into the thread storage descriptor of one job. Jobs
// of other types, jobs without such a descriptor and managers that need no storage return 0
// untouched.
int cframe_job_bind_thread_storage(const cstate_job_entry* entry, cframe_manager* manager)
{
    if (entry == nullptr || entry->job == nullptr) {
        return 0;
    }
    const auto* job = static_cast<const uint8_t*>(entry->job);
    const uint32_t type = static_cast<uint32_t>(cframe_job_get_field(job, Kmd::GLES_JOB_TYPE));
    uint64_t tsd_low = 0;
    const void* referrer = nullptr;
    // A binning job reaches its descriptor in two hops, through the draw descriptor, so the second
    // address takes its upper half from that one.
    if (type == Kmd::GLES_JOB_BINNING) {
        const uint64_t dcd_low = DescLayout::Load<DescLayout::Bjd::DcdPtr>(job);
        if (dcd_low == 0) {
            return 0;
        }
        const auto* dcd = reinterpret_cast<const uint8_t*>(full_address(job, dcd_low));
        tsd_low = DescLayout::Load<DescLayout::Dcd::TsdPtr>(dcd);
        referrer = dcd;
    } else if (type == Kmd::GLES_JOB_COMPUTE) {
        tsd_low = DescLayout::Load<DescLayout::Cjd::TsdPtr>(job);
        referrer = job;
    } else {
        return 0;
    }
    if (tsd_low == 0 || manager->thread_storage_size == 0) {
        return 0;
    }
    // The render list may have changed since the storage was sized.
    const int status = cframe_manager_grow_thread_storage(manager);
    if (status != 0) {
        return status;
    }
    // Read only after the grow call, which may have wiped the records for a new render list or
    // moved the block.
    const cframe_thread_storage& storage = manager->list_records.thread_storage;
    auto* tsd = reinterpret_cast<uint8_t*>(full_address(referrer, tsd_low));
    DescLayout::Store<DescLayout::Tsd::TlsSize>(tsd, storage.code);
    DescLayout::Store<DescLayout::Tsd::TlsBasePtr>(tsd, storage.address);
    // Cache maintenance comes after both stores so that it covers them.
    __builtin___clear_cache(reinterpret_cast<char*>(tsd), reinterpret_cast<char*>(tsd + DescLayout::Tsd::BYTES));
    return 0;
}
