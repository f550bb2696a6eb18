// The CFRAME module: what every frame of one driver context shares.  Record
// slabs, the GPU heap tiler heaps come from, a cache of growable GPU heaps
// for the frames' tiler working memory, the one shared tiler heap, the frame
// ids, the two semaphores that throttle hand-offs device-wide, and the count
// of live frames that the module's end waits for.
#ifndef GLES_CFRAME_CFRAME_MODULE_H
#define GLES_CFRAME_CFRAME_MODULE_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/base/osu.h"
#include "gles/cframe/builtin/cframe_builtin_cache.h"

struct cctx_context;

#define CFRAME_HEAP_CACHE_LIMIT 45u
#define CFRAME_SUBMIT_SLOTS 60u
#define CFRAME_TILER_SLOTS 4u
#define CFRAME_DEFAULT_HEAP_PAGES 32u
// Frames ask for heaps of this many virtual pages (128 MiB).
#define CFRAME_FRAME_HEAP_PAGES 0x8000u
// A tiler heap is CFRAME_TILER_HEAP_UNIT << size_log2 bytes, with at most
// this exponent (2 GiB); each entry after it is 256 bytes.
#define CFRAME_TILER_HEAP_UNIT 0x8000ull
#define CFRAME_TILER_HEAP_MAX_LOG2 16u
#define CFRAME_TILER_ENTRY_BYTES 256u
#define CFRAME_TILER_MIN_ENTRIES 16u
// The device's pass options a clear draw copies (cframe_module_state).
#define CFRAME_PASS_OPTIONS 3u

// A growable GPU heap, from the heap slab or the module's default heap.
struct cframe_heap {
    cctx_context* context;
    uint64_t address;  // the kernel layer's handle word: the address and its bits
    uint32_t virtual_size;
    uint64_t committed_pages;  // 0 while in use, set when returned
    cutils_list_node link;
};

// The shared tiler heap: reference counted, released through its callback.
struct cframe_module_state;
struct cframe_tiler_heap {
    void (*release)(cframe_tiler_heap* heap);
    cframe_module_state* state;
    int32_t refcount;  // atomic
    cmem_handle memory;
    uint64_t entry_area;  // 0 without entries
    uint32_t size_log2;
    uint32_t entry_count;
    uint32_t entry_log2;
    uint32_t descriptor_words[2];
};

// Host allocation of the module's containers.
struct cframe_allocator {
    void* user_data;
    cutils_alloc_fn allocate;
    cutils_free_fn free;
};

struct cframe_module_state {
    uint32_t heap_cache_count;
    cutils_list heap_cache;  // most recently returned first
    cframe_tiler_heap* tiler_heap;
    uint32_t live_tiler_heaps;  // atomic: built and not yet destroyed
    pthread_mutex_t heap_cache_lock;
    pthread_mutex_t tiler_heap_lock;
    uint32_t frame_id_counter;  // atomic
    cmem_slab handle_slab;  // the handles frame managers give trackers
    cmem_slab heap_slab;
    cmem_slab tiler_slab;
    cmem_heap tiler_memory;
    cmem_heap counter_memory;  // hardware-counter buffers
    cframe_allocator allocator;
    cframe_heap default_heap;
    sem_t submit_slots;
    sem_t tiler_slots;
    uint32_t live_frames;  // atomic: live frames plus one while the module runs
    // The device's pending-work counter: nothing counts into it yet (0); a
    // successful flush of a context's default framebuffer clears it.
    uint32_t pending_work;  // atomic
    // 1 when the device renders the views of a multiview framebuffer from
    // one frame descriptor; no device reports it yet (0).
    uint8_t multiview;
    // The device's two tiling options: a region copy that keeps the
    // compression of a multisampled source lays it out 32x4 when the first
    // is not 1 and the second is 1, else 64-adaptive; no device reports
    // them yet (0, 0).
    uint8_t tiling_options[2];
    // The device's three pass options, which every clear draw copies into
    // the pass flags of its manager's own draw state; no device reports
    // them yet (0, 0, 0).
    uint8_t pass_options[CFRAME_PASS_OPTIONS];
    void (*live_frames_zero)(cframe_module_state* state);
    osu_sync_object live_frames_done;
    // Built-in programs of every frame manager of the context.
    cframe_builtin_store builtin_store;
};

// Module row: 1 on success, 0 on failure.
int cframe_module_init(cctx_context* context);
void cframe_module_term(cctx_context* context);
cframe_module_state* cframe_module_of(cctx_context* context);
cframe_allocator* cframe_module_allocator(cctx_context* context);

uint32_t cframe_frame_counter_next(cctx_context* context);
// Clears the device's pending-work counter (nothing without the module).
void cframe_clear_pending_counters(cctx_context* context);
void cframe_live_frames_add(cctx_context* context);
void cframe_live_frames_drop(cctx_context* context);

// Hand-off throttle: a slot of the 60, and with_tiler also one of the 4.
void cframe_device_throttle_acquire(cctx_context* context, uint32_t with_tiler);
void cframe_device_throttle_release(cctx_context* context, uint32_t with_tiler);

cframe_heap* cframe_heap_cache_get(cctx_context* context, uint32_t commit_pages, uint32_t virtual_pages);
void cframe_heap_cache_put(cframe_heap* heap);
uint64_t cframe_heap_committed_pages(const cframe_heap* heap);
// Frees every cached heap (module end).
void cframe_heap_cache_empty(cframe_module_state* state);

cframe_tiler_heap* cframe_tiler_heap_get(cctx_context* context, uint32_t size_log2, uint32_t entries);
void cframe_tiler_heap_retain(cframe_tiler_heap* heap);
void cframe_tiler_heap_release(cframe_tiler_heap* heap);
// A heap of its own (not the device's shared one) of the class, with room
// for the entries, or none.
cframe_tiler_heap* cframe_tiler_heap_create(cctx_context* context, uint32_t heap_class, uint32_t entries);
// The class that holds a demand of units × 0x8000 bytes: 0 up to one unit,
// else the bit length of units − 1, at least CFRAME_TILER_MIN_CLASS.
#define CFRAME_TILER_MIN_CLASS 4u
uint32_t cframe_tiler_heap_class(uint32_t units);

// The tiler heap a frame manager's frames bin into, grown on demand; a
// replaced heap lives until the work that may still use it has ended.
struct cframe_frame;
struct cmar_event;
struct cframe_tiler_heap_record {
    cctx_context* context;
    cframe_frame* frame;
    cframe_tiler_heap* heap;
    uint32_t largest;
    uint64_t words[3];
};
int cframe_tiler_heap_record_init(cframe_tiler_heap_record* record, cctx_context* context, cframe_frame* frame);
void cframe_tiler_heap_record_term(cframe_tiler_heap_record* record);
// demand: low 32 bits a demand value, high 32 bits the units needed.
int cframe_tiler_heap_record_ensure(cframe_tiler_heap_record* record, uint64_t demand, uint32_t entries,
                                    cmar_event* event, int* grown);
int cframe_tiler_heap_record_describe(const cframe_tiler_heap_record* record, uint8_t* descriptor);
// Keeps the current heap until the event completes.  When that cannot be
// registered, the work is sent and waited for before the reference goes;
// the registration's status is returned.
int cframe_tiler_heap_record_retire_after(cframe_tiler_heap_record* record, cmar_event* event);

#endif
