// Frames and render lists: a frame owns the GPU memory its work is built
// in and the job queue that work goes through; a render list gathers what
// one flushed unit of work needs (memory, resource references, per-index
// dependencies and events) until the GPU has finished it.
#ifndef GLES_CFRAME_CFRAME_FRAME_H
#define GLES_CFRAME_CFRAME_FRAME_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem_chunk.h"
#include "gles/cframe/cframe_memory_block.h"
#include "gles/cframe/cframe_module.h"
#include "gles/cframe/cmar/cmar.h"

struct cctx_context;
struct cdeps_tracker;
struct cframe_manager;
struct cstate_descriptor_cache;

#define CFRAME_INDEXES 5u
#define CFRAME_INDEX_EVENTS 4u
#define CFRAME_RESOURCES_PER_BLOCK 61u
#define CFRAME_RESOURCE_BLOCK_BYTES 512u
#define CFRAME_WORK_HISTORY 8u
#define CFRAME_FLAGGED_LISTS 7u
#define CFRAME_ARENA_USES 10u
// Frame flag bit 0: no render-list blocks, throttled by the in-flight
// semaphore when closed with no list open.
#define CFRAME_FLAG_NO_BLOCKS 1u
// Submission flag bit 0: the job neither consumes the index event nor
// takes over the index's resource list.
#define CFRAME_SUBMIT_KEEP_INDEX 1u
// Submission flag bit 1: an entry without jobs, which completes once the
// work queued before it has.
#define CFRAME_SUBMIT_NO_JOBS 2u
// In-flight flag bits of a render list: the hand-off slots its completion
// gives back.
#define CFRAME_IN_FLIGHT_SLOT 1u
#define CFRAME_IN_FLIGHT_TILER 2u
#define CFRAME_MARK_FIRST 256u
#define CFRAME_MARK_SECOND 257u

// The flagged chunk lists, in creation order, then the main list.
enum cframe_list_id : uint32_t {
    CFRAME_LIST_A = 0,
    CFRAME_LIST_B = 1,
    CFRAME_LIST_C = 2,
    CFRAME_LIST_D = 3,
    CFRAME_LIST_E = 4,
    CFRAME_LIST_F = 5,
    CFRAME_LIST_G = 6,
    CFRAME_LIST_MAIN = 7,
};

// One chunk of each of a frame's lists: the frame's current ones, or those
// a render list retired at close.  F and G exist only with the optional
// lists.
struct cframe_chunk_set {
    cmem_chunk_set* a;
    cmem_chunk_set* b;
    cmem_chunk_set* f;
    cmem_chunk_set* g;
    uint8_t optional_lists;
    cmem_chunk_set* c;
    cmem_chunk_set* d;
    cmem_chunk_set* main;
    cmem_chunk_set* e;
};
// The slot of one list (a cframe_list_id) in a chunk set.
cmem_chunk_set** cframe_chunk_set_slot(cframe_chunk_set* set, uint32_t list);

// A reference-counted object a render list keeps: {destroy, count} first.
struct cframe_refcounted {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
};

// The inputs one pass keeps: up to ten objects, one reference each.
#define CFRAME_OBJECT_SET_SIZE 10u
struct cframe_object_set {
    cframe_refcounted* objects[CFRAME_OBJECT_SET_SIZE];
};
void cframe_object_set_clear(cframe_object_set* set);
// Stores the object at an empty index with a reference added.
void cframe_object_set_put(cframe_object_set* set, cframe_refcounted* object, uint32_t index);
// Drops every reference the set holds and empties it.
void cframe_object_set_release(cframe_object_set* set);
// The same as an event callback, data being the set: the set lets go of
// the pass's inputs once the pass's work has completed.
void cframe_object_set_release_cb(cmar_event* event, int32_t status, void* data);

struct cframe_resource_block {
    cframe_resource_block* next;
    cframe_resource_block* prev;
    uint32_t count;
    cframe_refcounted* entries[CFRAME_RESOURCES_PER_BLOCK];
};
static_assert(sizeof(cframe_resource_block) == CFRAME_RESOURCE_BLOCK_BYTES);

struct cframe_resource_list {
    cframe_resource_block* first;
    cframe_resource_block* last;
};

struct cframe_memory_set_entry {
    pthread_mutex_t mutex;
    uint32_t users;
    cframe_heap* block;
    uint32_t size_hint;  // pages
};

struct cframe_memory_set {
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cmar_event* last_use;
    uint32_t entry_count;
    uint32_t size_mark;
    cframe_memory_set_entry entries[1];
};

struct cframe_frame;

struct cframe_render_list {
    cctx_context* context;
    cframe_chunk_set retired;
    cframe_memory_block* blocks;  // atomic head: completions read it while the list is open
    uint32_t mark;
    cframe_resource_list resources[CFRAME_INDEXES];
    cframe_memory_set* memory_set;
    cmar_event* index_events[CFRAME_INDEX_EVENTS];
    cmar_event* completion;
    cmar_event_list* event_lists[CFRAME_INDEXES];
    cmar_signal_set* signal_sets[CFRAME_INDEXES];
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    cmar_event* last_job_event;
    cframe_frame* frame;
    uint64_t serial;
    uint8_t in_flight;
    uint8_t manager_flags[2];
    void* deferred;
    uint8_t vertex_batches;
    uint8_t fragment_batches;
    void* vertex_fcp_slot;
    void* fragment_null_job;
    uint8_t pinned;  // a draw asked to keep this list whole
    uint8_t* tiler_payload;  // the second job of the list's busy job pair
    uint8_t* tile_table;     // the layers' tile maps the payload sorts into
    // The descriptor cache of the context whose draw the list took last,
    // whose command templates its jobs copy (not owned).
    cstate_descriptor_cache* descriptor_cache;
    // A Dz buffer made in the list's memory, which the queue fills with the
    // empty draw-discard pattern when the batch of the list's next job is
    // flushed (before any job of it runs); handed over once.
    uint64_t fill_address;
    uint32_t fill_size;
};

struct cframe_arena {
    cmem_chunk_list* list;
    cmem_chunk_set** current;
};

// Where frame memory of each use is carved: code names the use, not the
// list.
struct cframe_arena_directory {
    cframe_arena uses[CFRAME_ARENA_USES];
};

// A per-frame pool: GPU memory for the draws of one frame, bumped out of
// one of the frame's arenas (same address for the CPU and the GPU) and
// given back with the frame's memory.  `identity` points at the two 32-bit
// words that name the frame and its memory epoch, so that a block made for
// an earlier epoch is never taken for a current one.
struct cframe_pool {
    void* (*alloc)(cframe_pool* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address);
    const void* identity;
    cframe_frame* frame;
    uint32_t use;
};
// The frame's two pools: A takes uploaded indices and the copies that keep
// a draw's vertex input apart from its own captured output, B client vertex
// data and current attribute values; each carves from its own arena use.
#define CFRAME_POOLS 2u
#define CFRAME_POOL_A 0u
#define CFRAME_POOL_B 1u
#define CFRAME_POOL_A_ARENA 8u
#define CFRAME_POOL_B_ARENA 7u

struct cframe_frame {
    cctx_context* context;
    struct {
        uint32_t epoch;
        uint32_t generation;
    } memory;
    cmem_chunk_list main;
    cmem_chunk_list lists[CFRAME_FLAGGED_LISTS];
    uint8_t optional_lists;
    cframe_arena_directory arenas;
    cmar_queue* queue;
    cmar_executor* executor;
    cframe_render_list* current;
    cmar_event* last_closed;
    cframe_chunk_set chunks;
    uint8_t manager_value[16];
    uint32_t ring_length;
    uint32_t ring_index;
    cframe_memory_set** ring;
    uint32_t context_id;
    uint32_t flags;
    cmar_event* external;
    void (*destroy)(void* self);
    int32_t reference_count;  // atomic
    uint64_t work_history[CFRAME_WORK_HISTORY];
    uint32_t work_index;
    cframe_memory_blocks block_pool;
    uint16_t marks[2];
    uint32_t rate_hint;
    uint32_t hierarchy_flags;
    uint32_t in_flight;     // atomic: ended render lists not yet complete
    uint8_t keep_contents;  // the tile contents survive the flush
    // 1 at creation: a clear may drop the layers' cached depth (0) and
    // stencil (1) buffers.
    uint8_t layer_buffer_flags[2];
    cframe_pool pools[CFRAME_POOLS];
};

// The job a render list submits: what cmar_job_submit takes besides the
// queue, the waits and the signal set.
struct cframe_job_desc {
    cmar_executor* executor;  // null: the frame's executor
    void* payload;
    const cmar_callback_list* callbacks;
};

// What the render-list code calls to register a completion and to flush,
// so tests can make either fail.
struct cframe_test_hooks {
    int (*add_callback)(cmar_event* event, cmar_callback_fn function, void* first, void* user_data, int32_t status);
    int (*flush)(cmar_queue* queue);
};
void cframe_set_test_hooks(const cframe_test_hooks* hooks);

int cframe_frame_create(cctx_context* context, cframe_frame** out, uint32_t ring_length, uint32_t flags);
void cframe_frame_retain(cframe_frame* frame);
void cframe_frame_release(cframe_frame* frame);
// Gives back a reference that work held (a render list, a job record, an
// in-flight count): unlike the owner's release it leaves the frame's lists
// and external event alone, so it may run on the dispatcher's threads.
void cframe_frame_drop(cframe_frame* frame);
int cframe_frame_open_render_list(cframe_frame* frame);
int cframe_frame_try_open_render_list(cframe_frame* frame);
void cframe_frame_close_render_list(cframe_frame* frame);
// The frame's destroy callback (its last reference went).
void cframe_frame_destroy(void* self);
// What the frame manager stores for its frame rate (60 or 30).
void cframe_frame_set_rate_hint(cframe_frame* frame, uint32_t hint);
int cframe_frame_flush_queue(cframe_frame* frame);
uint64_t cframe_frame_memory_used(cframe_frame* frame);
void* cframe_frame_arena_alloc(cframe_frame* frame, uint32_t use, uint64_t size);
// `size` bytes of an arena at a power-of-two alignment; null when the
// arena has no memory left or the alignment is not a power of two.
void* cframe_frame_arena_alloc_aligned(cframe_frame* frame, uint32_t use, uint64_t size, uint32_t alignment);
// The same, cleared to zero: descriptors and records carved from a frame
// start from zero.
uint8_t* cframe_frame_arena_alloc_zeroed(cframe_frame* frame, uint32_t use, uint64_t size, uint32_t alignment);
// Allocation from a pool (null: none), with the block's GPU address; null
// when the pool has no memory left.
void* cframe_pool_alloc(cframe_pool* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address);
// The identity words of the frame owning a pool; {0, 0} without a pool.
void cframe_pool_identity(const cframe_pool* pool, uint32_t out[2]);

int cframe_render_list_add_resource(cframe_frame* frame, cframe_refcounted* object, uint32_t index);
int cframe_render_list_add_resources(cframe_frame* frame, cframe_refcounted* const* objects, uint32_t count,
                                     uint32_t index);
int cframe_render_list_add_dependency(cframe_frame* frame, uint32_t index, cmar_event* event);
// The waits a reader (writer 0) or writer (1) of the tracked resource owes
// go into the event list of index; option is the access kind the tracker
// records.
int cframe_render_list_track_resource(cframe_frame* frame, cdeps_tracker* tracker, cframe_manager* manager,
                                      uint32_t writer, uint32_t index, cmar_event* event, uint32_t option);
cmar_event_list* cframe_render_list_event_list(cframe_frame* frame, uint32_t index);
cmar_signal_set* cframe_render_list_signal_set(cframe_frame* frame, uint32_t index);
cmar_event* cframe_render_list_index_event(cframe_frame* frame, uint32_t index);
cmar_event* cframe_render_list_last_job_event(cframe_frame* frame);
// Scratch memory sets: a ring of them per frame, each entry a heap from
// the context's heap cache shared by the render lists that took the set.
#define CFRAME_MEMORY_SET_FULL 0x8000u
cframe_memory_set* cframe_memory_set_create(void);
void cframe_memory_set_destroy(void* self);
// The next set of the ring with a reference and one more user of each
// entry; null when a heap cannot be had.
cframe_memory_set* cframe_frame_next_memory_set(cframe_frame* frame);
cframe_memory_set* cframe_render_list_memory_set(cframe_frame* frame);
struct cframe_gpu_range {
    uint64_t start;
    uint64_t end;
};
// The GPU range of the first entry of the open list's set; 2 without one.
int cframe_render_list_scratch_range(cframe_frame* frame, cframe_gpu_range* out);
// The tiler-heap region of one layer of the open list (opened when none
// is): the list's heap chunk, which the one tiler chain of the list bins
// every layer into; 2 when no list can be had.  A list that has not taken
// its chunk yet gives an empty range: its jobs wait on the chunk's last
// user only once its tiler chain takes it (cframe_make_heap_context), so
// work that does not bin is not held back by it.
int cframe_frame_layer_heap_region(cframe_frame* frame, cframe_gpu_range* out, uint32_t layer);
cframe_memory_block* cframe_render_list_alloc_block(cframe_frame* frame, uint64_t size, uint32_t large);
// Takes the device's hand-off slots for the open render list (opening one
// when none is open): its completion gives them back, whatever its status.
int cframe_render_list_hold_slots(cframe_frame* frame, uint32_t with_tiler);
void cframe_render_list_clear_mark(cframe_frame* frame);

int cframe_render_list_submit_job(cframe_frame* frame, uint32_t index, const cframe_job_desc* job,
                                  cmar_event** out_event, uint32_t flags);
void cframe_job_done(void* event, int32_t status, void* record);
void cframe_render_list_done(void* event, int32_t status, void* render_list);
void cframe_render_list_abandon_index(cframe_frame* frame, uint32_t index, cmar_event* event);
int cframe_render_list_complete_index2_after(cframe_frame* frame, cmar_event* first, cmar_event* second);
void cframe_render_list_release(cframe_render_list* list);
// The render list's destroy callback (its last reference went).
void cframe_render_list_destroy(void* self);

#endif
