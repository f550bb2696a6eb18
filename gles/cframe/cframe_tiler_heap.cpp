/*
 * Creates and shares reference-counted tiler heaps, each a block of a power-of-two number of
 * units, with an entry area behind it when entries are asked for. The module keeps one shared heap
 * under a lock and replaces it with a larger one when a request does not fit. A record owns a
 * separate heap: it starts at the smallest, grows on demand and is written into a descriptor.
 * Replaced or retired heaps stay alive through event callbacks that hold a reference, and the last
 * release returns the memory.
 */
#include <stdint.h>
#include <string.h>

#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_module.h"
#include "gles/base/cctx_context.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cmar/cmar.h"

namespace {

// The log2 and the mask describe the same 4096-byte page and must change together.
constexpr uint32_t kPageAlignmentLog2 = 12;
constexpr uint64_t kPageMask = 4095;
// Tiler descriptor words: with entries, and without.
constexpr uint32_t kEntriesWords[2] = {0, 6};
constexpr uint32_t kNoEntriesWords[2] = {0, 0x1F};

void tiler_heap_destroy(cframe_tiler_heap* heap)
{
    // The state is read first because the heap's own storage is gone once the slab has it back.
    cframe_module_state* state = heap->state;
    cmem_handle_free(&heap->memory);
    cmem_slab_free(heap);
    __atomic_sub_fetch(&state->live_tiler_heaps, 1, __ATOMIC_ACQ_REL);
}

uint32_t log2_of(uint32_t power_of_two)
{
    return static_cast<uint32_t>(__builtin_ctz(power_of_two));
}

// The smallest power of two at or above n, at least the entry minimum.
uint32_t entry_count_for(uint32_t n)
{
    uint32_t count = CFRAME_TILER_MIN_ENTRIES;
    // Doubling past 2^31 gives 0, which ends the loop; build refuses such requests beforehand, so
    // log2_of never sees a zero.
    while (count < n && count != 0) {
        count <<= 1;
    }
    return count;
}

cframe_tiler_heap* build(cframe_module_state* state, uint32_t size_log2, uint32_t entries)
{
    if (size_log2 > CFRAME_TILER_HEAP_MAX_LOG2 || entries > (1u << 31)) {
        return nullptr;
    }
    // Class 1 is served as class 2, so a heap has either one unit or at least four.
    if (size_log2 == 1) {
        size_log2 = 2;
    }
    cframe_tiler_heap* heap = static_cast<cframe_tiler_heap*>(cmem_slab_alloc(&state->tiler_slab));
    if (heap == nullptr) {
        return nullptr;
    }
    *heap = {};
    heap->release = tiler_heap_destroy;
    heap->state = state;
    heap->refcount = 1;
    heap->size_log2 = size_log2;
    const uint64_t body = CFRAME_TILER_HEAP_UNIT << size_log2;
    uint64_t bytes = body;
    if (entries != 0) {
        heap->entry_count = entry_count_for(entries);
        heap->entry_log2 = log2_of(heap->entry_count);
        bytes += static_cast<uint64_t>(CFRAME_TILER_ENTRY_BYTES) * heap->entry_count;
    }
    // Rounds up to whole pages: 4097 bytes become 8192.
    bytes = (bytes + kPageMask) & ~kPageMask;
    // The live count has not been raised yet, so a failure only returns the slab slot instead of
    // going through tiler_heap_destroy.
    if (cmem_heap_alloc(&state->tiler_memory, &heap->memory, bytes, kPageAlignmentLog2) != 0) {
        cmem_slab_free(heap);
        return nullptr;
    }
    const uint32_t* words = entries != 0 ? kEntriesWords : kNoEntriesWords;
    heap->descriptor_words[0] = words[0];
    heap->descriptor_words[1] = words[1];
    // The entries start right behind the body, inside the same allocation.
    heap->entry_area = entries != 0 ? heap->memory.address + body : 0;
    __atomic_add_fetch(&state->live_tiler_heaps, 1, __ATOMIC_ACQ_REL);
    return heap;
}

}  // namespace

cframe_tiler_heap* cframe_tiler_heap_get(cctx_context* context, uint32_t size_log2, uint32_t entries)
{
    cframe_module_state* state = cframe_module_of(context);
    pthread_mutex_lock(&state->tiler_heap_lock);
    cframe_tiler_heap* shared = state->tiler_heap;
    // The check and the retain share the lock, so another thread cannot replace the heap and drop
    // its last reference in between.
    if (shared != nullptr && shared->size_log2 >= size_log2 && shared->entry_count >= entries) {
        cframe_tiler_heap_retain(shared);
        pthread_mutex_unlock(&state->tiler_heap_lock);
        return shared;
    }
    // The new heap also covers what the current one offers, so nobody who
    // asked for less before ever gets a smaller heap.
    if (shared != nullptr) {
        size_log2 = size_log2 > shared->size_log2 ? size_log2 : shared->size_log2;
        entries = entries > shared->entry_count ? entries : shared->entry_count;
    }
    // Building under the lock keeps two callers from each making a replacement.
    cframe_tiler_heap* heap = build(state, size_log2, entries);
    if (heap == nullptr) {
        // The device keeps the heap it has: a request it cannot meet takes
        // nothing away from the frames that fit in the current one.
        pthread_mutex_unlock(&state->tiler_heap_lock);
        return nullptr;
    }
    // This drops only the module's reference; frames still using the old heap hold their own.
    if (shared != nullptr) {
        cframe_tiler_heap_release(shared);
    }
    // The reference from build stays with the module and the caller gets a second one, which it
    // must release.
    state->tiler_heap = heap;
    cframe_tiler_heap_retain(heap);
    pthread_mutex_unlock(&state->tiler_heap_lock);
    return heap;
}

void cframe_tiler_heap_retain(cframe_tiler_heap* heap)
{
    __atomic_add_fetch(&heap->refcount, 1, __ATOMIC_ACQ_REL);
}

void cframe_tiler_heap_release(cframe_tiler_heap* heap)
{
    if (heap != nullptr && __atomic_sub_fetch(&heap->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        heap->release(heap);
    }
}

cframe_tiler_heap* cframe_tiler_heap_create(cctx_context* context, uint32_t heap_class, uint32_t entries)
{
    return build(cframe_module_of(context), heap_class, entries);
}

uint32_t cframe_tiler_heap_class(uint32_t units)
{
    // Handled apart because the bit count below is undefined for zero.
    if (units <= 1) {
        return 0;
    }
    // This is the base-2 logarithm rounded up: 5 to 8 units give 3, and 9 gives 4. Small results
    // are then raised to the minimum class.
    const uint32_t needed = 32u - static_cast<uint32_t>(__builtin_clz(units - 1u));
    return needed < CFRAME_TILER_MIN_CLASS ? CFRAME_TILER_MIN_CLASS : needed;
}

namespace {

void release_heap_cb(cmar_event*, int32_t, void* heap)
{
    cframe_tiler_heap_release(static_cast<cframe_tiler_heap*>(heap));
}

bool heap_fits(const cframe_tiler_heap* heap, uint32_t heap_class, uint32_t entries)
{
    return (heap_class == 0 || heap->size_log2 >= heap_class) && heap->entry_count >= entries;
}

}  // namespace

int cframe_tiler_heap_record_init(cframe_tiler_heap_record* record, cctx_context* context, cframe_frame* frame)
{
    *record = {};
    record->context = context;
    record->frame = frame;
    record->heap = cframe_tiler_heap_create(context, 0, 0);
    return record->heap != nullptr ? 0 : 2;
}

void cframe_tiler_heap_record_term(cframe_tiler_heap_record* record)
{
    // Callbacks still pending hold their own references, so ending the record does not take the
    // heap from recorded work.
    cframe_tiler_heap_release(record->heap);
    record->heap = nullptr;
}

int cframe_tiler_heap_record_ensure(cframe_tiler_heap_record* record, uint64_t demand, uint32_t entries,
                                    cmar_event* event, int* grown)
{
    // demand packs two numbers: the low half is compared with the largest seen so far, the high
    // half is the units needed. For 0x0000000500000100 the value is 256 and 5 units are asked for.
    const uint32_t value = static_cast<uint32_t>(demand);
    *grown = value > record->largest ? 1 : 0;
    const uint32_t needed = cframe_tiler_heap_class(static_cast<uint32_t>(demand >> 32));
    // The heap can stay even when the value is a new largest, so grown may be 1 without a new
    // heap.
    if (record->heap != nullptr && heap_fits(record->heap, needed, entries)) {
        record->largest = value > record->largest ? value : record->largest;
        return 0;
    }
    cframe_tiler_heap* larger = cframe_tiler_heap_create(record->context, needed, entries);
    // The new heap is made before the old one is touched, so on failure the record keeps a usable
    // heap.
    if (larger == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The record's own reference passes to the callback, so no retain is needed. If the callback
    // cannot be added, the record still owns the old heap and the new one is dropped.
    cframe_tiler_heap* old = record->heap;
    if (old != nullptr) {
        // Work already recorded may still bin into the old heap.
        const int status = cmar_event_add_callback(event, release_heap_cb, old, CMAR_EVENT_COMPLETE);
        if (status != 0) {
            cframe_tiler_heap_release(larger);
            return status;
        }
    }
    record->heap = larger;
    *grown = 1;
    record->largest = value > record->largest ? value : record->largest;
    return 0;
}

// Patches a descriptor that the caller has already filled: bits 43 and 44 of its first word decide
// whether the entry fields are written or zeroed.
int cframe_tiler_heap_record_describe(const cframe_tiler_heap_record* record, uint8_t* descriptor)
{
    const cframe_tiler_heap* heap = record->heap;
    if (heap == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    descriptor[0] = static_cast<uint8_t>((descriptor[0] & ~0x1Fu) | (heap->size_log2 & 0x1Fu));
    // A class 0 heap is written with address 0.
    const uint64_t address = heap->size_log2 != 0 ? heap->memory.address : 0;
    memcpy(descriptor + 8, &address, sizeof(address));
    uint64_t word = 0;
    // Read after the first byte was patched, so storing the word back keeps the new size bits.
    memcpy(&word, descriptor, sizeof(word));
    const bool entries = ((word >> 43) & 3u) != 0;
    const uint64_t area = entries ? heap->entry_area : 0;
    memcpy(descriptor + 16, &area, sizeof(area));
    const uint64_t log2 = entries ? heap->entry_log2 & 0x1Fu : 0;
    // The entry count goes in as its logarithm in bits 21 to 25: 1024 entries are stored as 10.
    word = (word & ~(0x1Full << 21)) | (log2 << 21);
    memcpy(descriptor, &word, sizeof(word));
    return 0;
}

int cframe_tiler_heap_record_retire_after(cframe_tiler_heap_record* record, cmar_event* event)
{
    cframe_tiler_heap* heap = record->heap;
    if (heap == nullptr) {
        return 0;
    }
    // This extra reference belongs to the callback, so the record may grow or end before the event
    // completes.
    cframe_tiler_heap_retain(heap);
    const int status = cmar_event_add_callback(event, release_heap_cb, heap, CMAR_EVENT_COMPLETE);
    if (status == 0) {
        return 0;
    }
    // The work that uses the heap cannot tell us when it ends: send it and
    // wait for it (or, when it cannot be sent, for the frame's last work),
    // then give the reference back, so that it is never lost.
    cmar_event* idle = event;
    if (record->frame != nullptr && cframe_frame_flush_queue(record->frame) != 0) {
        idle = record->frame->last_closed;
    }
    if (idle != nullptr) {
        cmar_events_wait(1, &idle);
    }
    // The callback was not added and will never drop this reference. The status still reports that
    // failure, although the wait is over.
    cframe_tiler_heap_release(heap);
    return status;
}
