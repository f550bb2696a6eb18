// Query objects.  Commands run on the thread that has the context current
// and take no lock; finalisers and the frame and start callbacks run on
// whichever thread completes an event and touch only the record, its
// chunks and its events through atomics.  A finaliser stores the result,
// then a full barrier, then `available`; a reader that sees it set issues
// a full barrier before it reads the result.
#include "gles/cstate/objects/gles_query_object.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"

namespace {

// Runs query objects from begin to a readable result. Beginning a query fills a slot of the
// context's active array; draws then attach counter chunks through gles_query_prepare_draw, and
// frames are attached through gles_query_frame_hook or when the query ends. `pending` holds one
// count for the begin and one for each frame to wait for, and its drop to zero runs the finaliser,
// which reads the counters or the clock and publishes. Reading a result first flushes the recorded
// frames, so that the wait does not depend on work still queued. Records, chunks, events and the
// pool are reference counted.
constexpr uint64_t kPoolItemBytes = 512;
constexpr uint64_t kPoolMemoryFlags = 0x7000010080Full;
// All ones marks a time not taken yet. Zero can't serve, since timestamp queries use a start of 0
// on purpose.
constexpr uint64_t kTimeUnset = ~0ull;
constexpr uint32_t kKindBits[GLES_QUERY_KINDS] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
// Both any-samples kinds share class 0, so they can reuse each other's names and are ordered
// behind each other when they end; the other kinds each have a class of their own.
constexpr uint32_t kKindClass[GLES_QUERY_KINDS] = {0, 0, 1, 2, 3, 4};
// State-change counters a change of the occlusion counting mode bumps.
constexpr uint32_t kRasterCounter = 3;
constexpr uint32_t kDrawCounter = 0;

enum Family : uint32_t {
    kOcclusion = 0,
    kXfbWritten = 1,
    kPrimitivesGenerated = 2,
    kTimer = 3,
};

Family FamilyOf(uint32_t kind)
{
    switch (kind) {
    case GLES_QUERY_ANY_SAMPLES:
    case GLES_QUERY_ANY_SAMPLES_CONSERVATIVE:
        return kOcclusion;
    case GLES_QUERY_XFB_WRITTEN:
        return kXfbWritten;
    case GLES_QUERY_PRIMITIVES_GENERATED:
        return kPrimitivesGenerated;
    default:
        return kTimer;
    }
}

gles_query_state& State(gles_context* context)
{
    return context->queries;
}

// -1 for a target that names no query kind.
int32_t KindOfTarget(GLenum target)
{
    switch (target) {
    case GL_ANY_SAMPLES_PASSED:
        return GLES_QUERY_ANY_SAMPLES;
    case GL_ANY_SAMPLES_PASSED_CONSERVATIVE:
        return GLES_QUERY_ANY_SAMPLES_CONSERVATIVE;
    case GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN:
        return GLES_QUERY_XFB_WRITTEN;
    case GL_PRIMITIVES_GENERATED:
        return GLES_QUERY_PRIMITIVES_GENERATED;
    case GL_TIME_ELAPSED_EXT:
        return GLES_QUERY_TIME_ELAPSED;
    case GL_TIMESTAMP_EXT:
        return GLES_QUERY_TIMESTAMP;
    default:
        return -1;
    }
}

// Elapsed times come from a clock that never steps; timestamps are the
// wall clock's.
uint64_t ClockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    // Seconds are widened first so the multiply is done in 64 bits: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t TimerClock(const gles_query* query)
{
    return ClockNs(query->kind == GLES_QUERY_TIMESTAMP ? CLOCK_REALTIME : CLOCK_MONOTONIC);
}

bool EventPending(cmar_event* event)
{
    return cmar_event_is_pending(event) != 0;
}

void ReleaseEvent(cmar_event*& event)
{
    if (event != nullptr) {
        cmar_event_release(event);
        event = nullptr;
    }
}

void ClearFrameRecord(gles_query_frame_record& record)
{
    ReleaseEvent(record.event);
    record.manager = nullptr;
}

// The frame manager's current frame event of a slot, with a reference.
cmar_event* FrameEvent(cframe_manager* manager, uint32_t slot)
{
    // Gives null for a null manager, for no current frame and when the slot yields no event, so
    // callers test the event alone. What they get they must release or hand to a frame record.
    cframe_frame* frame = manager != nullptr ? cframe_manager_current_frame(manager) : nullptr;
    cmar_event* event = nullptr;
    if (frame != nullptr) {
        cframe_get_event(frame, slot, &event);
    }
    return event;
}

// Rebuilds the three query flags from active_mask and leaves the other draw flags as they were. It
// must run after each change of the mask; timer kinds set no flag, because they use no counters
// from the draws.
void DrawFlagsUpdate(gles_context* context)
{
    const uint32_t mask = State(context).active_mask;
    uint32_t flags = context->draw_state.flags &
                     ~(GLES_DRAW_FLAG_OCCLUSION | GLES_DRAW_FLAG_XFB_WRITTEN | GLES_DRAW_FLAG_PRIMITIVES);
    if ((mask & (kKindBits[0] | kKindBits[1])) != 0) {
        flags |= GLES_DRAW_FLAG_OCCLUSION;
    }
    if ((mask & kKindBits[GLES_QUERY_XFB_WRITTEN]) != 0) {
        flags |= GLES_DRAW_FLAG_XFB_WRITTEN;
    }
    if ((mask & kKindBits[GLES_QUERY_PRIMITIVES_GENERATED]) != 0) {
        flags |= GLES_DRAW_FLAG_PRIMITIVES;
    }
    context->draw_state.flags = flags;
}

void SetOcclusionMode(gles_context* context, uint8_t mode)
{
    if (context->draw_state.occlusion_mode == mode) {
        return;
    }
    context->draw_state.occlusion_mode = mode;
    cstate_count_change(context, kRasterCounter, 1);
    cstate_count_change(context, kDrawCounter, 1);
}

// Pools and chunks.
void PoolDestroy(gles_query_pool* pool)
{
    cmem_handle_slab_term(&pool->slab);
    free(pool);
}

// The context holds one reference and each record another, so the slab outlives
// gles_query_module_term while callbacks still keep records alive.
void PoolRelease(gles_query_pool* pool)
{
    if (pool != nullptr && __atomic_sub_fetch(&pool->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        pool->destroy(pool);
    }
}

// Returns the memory to the pool's slab without holding a pool reference, so a chunk must die
// before its record lets go of the pool.
void ChunkDestroy(gles_query_counter_chunk* chunk)
{
    cmem_handle_slab_free(&chunk->memory);
    free(chunk);
}

// The list is detached first, and the next pointer is read before its node is freed. A chunk
// shared by two primitive queries lives on until the second one releases it.
void FreeCounters(gles_query* query)
{
    gles_query_counter_node* node = query->counters;
    query->counters = nullptr;
    while (node != nullptr) {
        gles_query_counter_node* next = node->next;
        gles_query_counter_chunk_release(node->chunk);
        free(node);
        node = next;
    }
}

uint64_t ChunkWord(gles_query_counter_chunk* chunk, uint32_t index)
{
    auto* bytes = reinterpret_cast<uint8_t*>(chunk->memory.address);
    uint64_t word = 0;
    memcpy(&word, bytes + index * 8u, sizeof(word));
    return word;
}

// Must run before ChunkWord so the CPU reads what the GPU wrote rather than stale cache lines.
void MakeCoherent(gles_query_counter_chunk* chunk)
{
    cmem_handle_sync_range(&chunk->memory, reinterpret_cast<void*>(chunk->memory.address), GLES_QUERY_CHUNK_BYTES);
}

// Records.
void QueryRetain(gles_query* query)
{
    __atomic_add_fetch(&query->ref_count, 1, __ATOMIC_ACQ_REL);
}

void QueryRelease(gles_query* query)
{
    if (query != nullptr && __atomic_sub_fetch(&query->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        query->destroy(query);
    }
}

// The status of the event is set last: a thread woken by it then already finds the result and
// `available` in place.
void Publish(gles_query* query, uint64_t result)
{
    query->result = result;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&query->available, 1, __ATOMIC_RELEASE);
    if (query->event != nullptr) {
        cmar_event_set_status(query->event, CMAR_EVENT_COMPLETE);
    }
}

// The last drop runs the finaliser on the calling thread, so each count must be dropped exactly
// once; an extra drop would finish the query early.
void PendingDrop(gles_query* query)
{
    if (__atomic_sub_fetch(&query->pending, 1, __ATOMIC_ACQ_REL) == 0) {
        query->finaliser(query);
    }
}

void StartPendingDrop(gles_query* query)
{
    if (__atomic_sub_fetch(&query->start_pending, 1, __ATOMIC_ACQ_REL) == 0) {
        query->start_callback(query);
    }
}

// Drops the count first, while the callback's record reference still keeps the query alive, since
// the finaliser may run inside PendingDrop. The two releases pair with the references Register
// took.
void FrameDoneCallback(cmar_event* event, int32_t, void* data)
{
    auto* query = static_cast<gles_query*>(data);
    PendingDrop(query);
    QueryRelease(query);
    cmar_event_release(event);
}

// Only keeps the record alive until the event completes; `pending` is untouched, so the result
// does not wait for it.
void HoldCallback(cmar_event* event, int32_t, void* data)
{
    QueryRelease(static_cast<gles_query*>(data));
    cmar_event_release(event);
}

void StartDoneCallback(cmar_event* event, int32_t, void* data)
{
    auto* query = static_cast<gles_query*>(data);
    StartPendingDrop(query);
    QueryRelease(query);
    cmar_event_release(event);
}

// Registers a callback holding one record reference and one event
// reference; undoes both when the registration fails.
int Register(gles_query* query, cmar_event* event, cmar_event_callback callback)
{
    // Both references are taken before registering, because the callback may run on another thread
    // and release them before this call returns.
    QueryRetain(query);
    cmar_event_retain(event);
    const int status = cmar_event_add_callback(event, callback, query, CMAR_EVENT_COMPLETE);
    if (status != 0) {
        cmar_event_release(event);
        QueryRelease(query);
    }
    return status;
}

}  // namespace

// Finalisers.
void gles_occlusion_query_finish(gles_query* query)
{
    // Each counter is the low 32 bits of an 8-byte word, eight to a chunk, so a chunk must hold at
    // least 64 bytes. Or-ing is enough, as only zero or non-zero matters.
    uint64_t any = 0;
    for (gles_query_counter_node* node = query->counters; node != nullptr; node = node->next) {
        MakeCoherent(node->chunk);
        for (uint32_t word = 0; word < 8; ++word) {
            any |= ChunkWord(node->chunk, word) & 0xFFFFFFFFull;
        }
    }
    FreeCounters(query);
    // Any samples passed is a boolean answer.
    Publish(query, any != 0 ? 1 : 0);
}

namespace {

// Adds the chosen word of each draw's chunk to the result, which begins at 0: draws that wrote 10,
// 4 and 6 give 20. The chunks are freed before publishing, so a reader that sees the result finds
// a record without counters.
void SumWord(gles_query* query, uint32_t word)
{
    uint64_t sum = query->result;
    for (gles_query_counter_node* node = query->counters; node != nullptr; node = node->next) {
        MakeCoherent(node->chunk);
        sum += ChunkWord(node->chunk, word);
    }
    FreeCounters(query);
    Publish(query, sum);
}

}  // namespace

void gles_xfb_written_query_finish(gles_query* query)
{
    // Both primitive queries may share one chunk: word 1 holds the primitives written by transform
    // feedback and word 0 those generated.
    SumWord(query, 1);
}

void gles_prim_generated_query_finish(gles_query* query)
{
    SumWord(query, 0);
}

void gles_timer_query_finish(gles_query* query)
{
    // A start of 0 makes a timestamp's result the end time itself, while an elapsed query from
    // 1000 to 4500 gives 3500. An unset start falls back to the end and gives 0, as does an end
    // before the start.
    query->end_ns = TimerClock(query);
    const uint64_t start = query->start_ns == kTimeUnset ? query->end_ns : query->start_ns;
    Publish(query, query->end_ns >= start ? query->end_ns - start : 0);
}

void gles_timer_query_started(gles_query* query)
{
    // The PendingDrop below gives back the count held for the start, so the finaliser can't run
    // before the start time is stored.
    query->start_ns = query->kind == GLES_QUERY_TIME_ELAPSED ? TimerClock(query) : 0;
    PendingDrop(query);
}

namespace {

// Counters are freed before the pool reference goes, because their memory returns to the pool's
// slab. The pool pointer is copied out, as the record is freed before it is used.
void CounterDestroy(gles_query* query)
{
    ClearFrameRecord(query->frame_a);
    ReleaseEvent(query->event);
    FreeCounters(query);
    gles_query_pool* pool = query->pool;
    free(query->label);
    free(query);
    PoolRelease(pool);
}

// Timers own no counter chunks but may hold a second frame record, for the window's frame manager.
void TimerDestroy(gles_query* query)
{
    ClearFrameRecord(query->frame_a);
    ClearFrameRecord(query->frame_b);
    ReleaseEvent(query->event);
    gles_query_pool* pool = query->pool;
    free(query->label);
    free(query);
    PoolRelease(pool);
}

// A new record counts as available with result 0, so a reader finds nothing to wait for before the
// first end. Zeroed memory leaves the events, counters and label null. The one reference is the
// creator's and passes to the name table on success.
gles_query* QueryCreate(gles_context* context, uint32_t name, uint32_t kind)
{
    auto* query = static_cast<gles_query*>(calloc(1, sizeof(gles_query)));
    if (query == nullptr) {
        return nullptr;
    }
    query->name = name;
    query->kind = kind;
    query->destroy = FamilyOf(kind) == kTimer ? TimerDestroy : CounterDestroy;
    query->ref_count = 1;
    query->available = 1;
    query->start_ns = kTimeUnset;
    query->end_ns = kTimeUnset;
    gles_query_pool* pool = State(context).pool;
    __atomic_add_fetch(&pool->ref_count, 1, __ATOMIC_ACQ_REL);
    query->pool = pool;
    return query;
}

// The query completes after the frame whose render event `done` is (the
// reference passes to the query's frame record, or is dropped on failure).
int AwaitFrame(gles_query* query, cmar_event* done, cframe_manager* manager)
{
    // Counted before registering, because the callback may drop it at once. On failure the count
    // is taken back directly, not through PendingDrop, so the finaliser does not run; the begin
    // count still holds the query open.
    __atomic_add_fetch(&query->pending, 1, __ATOMIC_ACQ_REL);
    const int status = Register(query, done, FrameDoneCallback);
    if (status != 0) {
        __atomic_sub_fetch(&query->pending, 1, __ATOMIC_ACQ_REL);
        cmar_event_release(done);
        return status;
    }
    ClearFrameRecord(query->frame_a);
    query->frame_a = {done, manager};
    return 0;
}

// Arms a counter query on a frame: it completes only after that frame.
int ArmCounters(gles_query* query, cframe_manager* manager)
{
    cmar_event* done = FrameEvent(manager, CFRAME_SLOT_RENDER);
    if (done == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (FamilyOf(query->kind) == kOcclusion) {
        cmar_event* keep = FrameEvent(manager, CFRAME_SLOT_KEEP);
        if (keep == nullptr) {
            cmar_event_release(done);
            return GLES_STATUS_FAILED;
        }
        const int status = Register(query, keep, HoldCallback);
        cmar_event_release(keep);
        if (status != 0) {
            cmar_event_release(done);
            return status;
        }
    }
    return AwaitFrame(query, done, manager);
}

// The event from FrameEvent carries a reference: it is released when the record already has that
// frame, otherwise it moves into the record. A different frame flushes the earlier one first, and
// the new one is recorded even when that flush fails.
int NoteFrame(gles_context* context, gles_query_frame_record& record, cframe_manager* manager)
{
    cmar_event* event = FrameEvent(manager, CFRAME_SLOT_RENDER);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (event == record.event) {
        cmar_event_release(event);
        return 0;
    }
    const int status = gles_query_flush_frame_record(context, &record);
    record = {event, manager};
    return status;
}

int FlushLastFrame(gles_context* context)
{
    return gles_query_flush_frame_record(context, &State(context).last_frame);
}

// Picks what must finish before timing starts: the current frame if it already has a list, else
// the manager's last event. With neither, nothing is added and the start waits only for the count
// TimerStart holds.
int TimerArmStart(gles_query* query, cframe_manager* manager, gles_query_frame_record& slot)
{
    if (manager == nullptr) {
        return 0;
    }
    cmar_event* wait = nullptr;
    if (cframe_manager_frame_has_list(manager) != 0) {
        wait = FrameEvent(manager, CFRAME_SLOT_RENDER);
    } else if (manager->last_event != nullptr) {
        wait = manager->last_event;
        cmar_event_retain(wait);
    }
    if (wait == nullptr) {
        return 0;
    }
    __atomic_add_fetch(&query->start_pending, 1, __ATOMIC_ACQ_REL);
    const int status = Register(query, wait, StartDoneCallback);
    cmar_event_release(wait);
    if (status != 0) {
        __atomic_sub_fetch(&query->start_pending, 1, __ATOMIC_ACQ_REL);
        return status;
    }
    ClearFrameRecord(slot);
    slot = {FrameEvent(manager, CFRAME_SLOT_RENDER), manager};
    return 0;
}

// The bound draw framebuffer, revalidated when its attachments changed
// since the last check, so that a timer sees the frame it will draw into;
// none when it is not complete.
gles_framebuffer* ValidDrawFramebuffer(gles_context* context)
{
    gles_framebuffer* bound = context->framebuffers.draw_framebuffer;
    if (bound != nullptr && bound->dirty != 0 && gles_framebuffer_validate(bound, 1) != GL_FRAMEBUFFER_COMPLETE) {
        return nullptr;
    }
    return bound;
}

int TimerStart(gles_context* context, gles_query* query)
{
    query->finaliser = gles_timer_query_finish;
    query->start_callback = gles_timer_query_started;
    // Both counts start at 1 so no event can complete the query while it is being set up. With one
    // frame to wait for, start_pending goes from 1 to 2, then back to 1 at the end of this method,
    // and the event takes it to 0.
    query->start_pending = 1;
    query->pending = 1;
    query->start_ns = kTimeUnset;
    query->end_ns = kTimeUnset;
    gles_framebuffer* bound = ValidDrawFramebuffer(context);
    gles_framebuffer* window = context->framebuffers.default_draw_framebuffer;
    if (bound == nullptr) {
        // Failing paths still drop the start count, so the start callback and then the finaliser
        // run and the event completes instead of staying pending.
        StartPendingDrop(query);
        return GLES_STATUS_FAILED;
    }
    if (TimerArmStart(query, bound->frame_manager, query->frame_a) != 0) {
        StartPendingDrop(query);
        return GLES_STATUS_FAILED;
    }
    // A framebuffer object's drawing and the window's can sit in different frame managers; the
    // start then waits for both, and the window's frame is noted so a later read can flush it.
    if (window != nullptr && window->frame_manager != nullptr && window->frame_manager != bound->frame_manager) {
        if (TimerArmStart(query, window->frame_manager, query->frame_b) != 0 ||
            NoteFrame(context, State(context).last_frame, window->frame_manager) != 0) {
            StartPendingDrop(query);
            return GLES_STATUS_FAILED;
        }
    }
    // This second count stands for the end: one goes when the start time is taken, the other
    // through QueryStop, so the finaliser needs both.
    __atomic_add_fetch(&query->pending, 1, __ATOMIC_ACQ_REL);
    StartPendingDrop(query);
    return 0;
}

// Resets the record for reuse, with a new event so that holders of the old one are unaffected.
// `available` stays 1 until QueryStop. For the counter kinds `pending` starts at 1, and that count
// is given up only when the query ends.
int QueryStart(gles_context* context, gles_query* query)
{
    ReleaseEvent(query->event);
    ClearFrameRecord(query->frame_a);
    ClearFrameRecord(query->frame_b);
    query->event = cmar_event_create(context->driver_context);
    if (query->event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    query->result = 0;
    __atomic_store_n(&query->available, 1, __ATOMIC_RELEASE);
    switch (FamilyOf(query->kind)) {
    case kOcclusion:
        SetOcclusionMode(context, 1);
        query->finaliser = gles_occlusion_query_finish;
        query->pending = 1;
        return 0;
    case kXfbWritten:
        query->finaliser = gles_xfb_written_query_finish;
        query->pending = 1;
        return 0;
    case kPrimitivesGenerated:
        query->finaliser = gles_prim_generated_query_finish;
        query->pending = 1;
        return 0;
    default:
        return TimerStart(context, query);
    }
}

// Undoes what QueryStart changed when the begin can't go on. Occlusion counting must be switched
// off, or the mode would stay on with no query active.
void QueryAbandon(gles_context* context, gles_query* query)
{
    if (FamilyOf(query->kind) == kOcclusion) {
        SetOcclusionMode(context, 0);
    } else if (FamilyOf(query->kind) == kTimer) {
        query->start_ns = kTimeUnset;
        query->end_ns = kTimeUnset;
    }
}

// Returns non-zero when the query can't be tied to the current frame. An occlusion query with no
// usable framebuffer still ends without error, on the frames already armed, while the primitive
// and timer kinds fail.
int FamilyStop(gles_context* context, gles_query* query)
{
    gles_framebuffer* bound = context->framebuffers.draw_framebuffer;
    switch (FamilyOf(query->kind)) {
    case kOcclusion:
        SetOcclusionMode(context, 0);
        if (bound == nullptr || bound->dirty != 0 || bound->frame_manager == nullptr) {
            return 0;
        }
        return ArmCounters(query, bound->frame_manager);
    case kXfbWritten:
    case kPrimitivesGenerated:
        if (bound == nullptr || bound->frame_manager == nullptr) {
            return GLES_STATUS_FAILED;
        }
        return ArmCounters(query, bound->frame_manager);
    default: {
        bound = ValidDrawFramebuffer(context);
        if (bound == nullptr) {
            return GLES_STATUS_FAILED;
        }
        cmar_event* done = FrameEvent(bound->frame_manager, CFRAME_SLOT_RENDER);
        if (done == nullptr) {
            return GLES_STATUS_FAILED;
        }
        return AwaitFrame(query, done, bound->frame_manager);
    }
    }
}

int QueryStop(gles_context* context, gles_query* query)
{
    gles_query_state& state = State(context);
    // Cleared before the begin count is given up below; from then on a finaliser may publish from
    // another thread, and a later clear would hide its result.
    __atomic_store_n(&query->available, 0, __ATOMIC_RELEASE);
    if (FamilyStop(context, query) != 0) {
        __atomic_store_n(&query->available, 1, __ATOMIC_RELEASE);
        return GLES_STATUS_FAILED;
    }
    const uint32_t cls = gles_query_kind_class(query->kind);
    // Queries of one class complete in the order they ended. The begin count is handed to the
    // previous query's event, whose callback drops it, so if A ends before B, B can't publish
    // until A's event completes. Without a predecessor it is dropped here.
    cmar_event*& previous = state.last_ended[cls];
    if (previous != nullptr) {
        if (Register(query, previous, FrameDoneCallback) != 0) {
            ReleaseEvent(previous);
            __atomic_store_n(&query->available, 1, __ATOMIC_RELEASE);
            return GLES_STATUS_FAILED;
        }
        cmar_event_release(previous);
    } else {
        PendingDrop(query);
    }
    cmar_event_retain(query->event);
    previous = query->event;
    gles_framebuffer* bound = context->framebuffers.draw_framebuffer;
    if (bound != nullptr && bound == context->framebuffers.default_draw_framebuffer &&
        bound->frame_manager != nullptr) {
        return NoteFrame(context, state.last_frame, bound->frame_manager);
    }
    return 0;
}

void ReleaseNamed(void* object, void*)
{
    QueryRelease(static_cast<gles_query*>(object));
}

// Drops the slot's reference only; the name table and pending callbacks may still hold the record.
// The flags are rebuilt after the mask changes.
void ReleaseSlot(gles_context* context, uint32_t kind)
{
    gles_query_state& state = State(context);
    QueryRelease(state.active[kind]);
    state.active[kind] = nullptr;
    state.active_mask &= ~kKindBits[kind];
    DrawFlagsUpdate(context);
}

bool Occupied(const gles_query_state& state, uint32_t kind)
{
    // The two any-samples targets exclude each other, as there is one counting mode between them
    // and gles_query_prepare_draw serves a single occlusion query.
    if (kind <= GLES_QUERY_ANY_SAMPLES_CONSERVATIVE) {
        return state.active[GLES_QUERY_ANY_SAMPLES] != nullptr ||
               state.active[GLES_QUERY_ANY_SAMPLES_CONSERVATIVE] != nullptr;
    }
    return state.active[kind] != nullptr;
}

// Begin steps from the name on: finds, makes or replaces the record and
// starts it; 0 or records the error itself and gives none.
gles_query* BeginRecord(gles_context* context, uint32_t kind, GLuint id)
{
    gles_query_state& state = State(context);
    if (id == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_QUERY_NAME_ZERO);
        return nullptr;
    }
    auto* query = static_cast<gles_query*>(gles_name_table_object(&state.names, id));
    bool fresh = false;
    if (query == nullptr) {
        // A name that was generated but never begun is in the table without an object and gets its
        // record here; a name not in the table at all is an error.
        if (gles_name_table_lookup(&state.names, id) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NAME_NOT_GENERATED);
            return nullptr;
        }
        query = QueryCreate(context, id, kind);
        fresh = true;
    } else if (gles_query_kind_class(query->kind) != gles_query_kind_class(kind)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_QUERY_TYPE_MISMATCH);
        return nullptr;
    } else if (__atomic_load_n(&query->ref_count, __ATOMIC_ACQUIRE) >= 2 || query->kind != kind) {
        // Results still pending keep the old record alive through their
        // callbacks; the name moves on to a fresh one.
        gles_query* old = query;
        // Also reached when only the kind differs, such as any-samples restarted in its
        // conservative form, because kind is set at creation alone. If the insert fails, the old
        // record keeps the name.
        query = QueryCreate(context, id, kind);
        if (query != nullptr) {
            if (gles_name_table_insert(&state.names, id, query) == 0) {
                QueryRelease(query);
                query = nullptr;
            } else {
                // The label belongs to the name, not to one record.
                query->label = old->label;
                old->label = nullptr;
                QueryRelease(old);
            }
        }
    }
    if (query == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    int status = QueryStart(context, query);
    // A first-time record enters the table only once it has started, so a failed begin leaves the
    // name generated but without an object.
    if (status == 0 && fresh && gles_name_table_insert(&state.names, id, query) == 0) {
        status = GLES_STATUS_NO_MEMORY;
    }
    if (status != 0) {
        QueryAbandon(context, query);
        if (fresh) {
            QueryRelease(query);
        }
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return nullptr;
    }
    // The active slot's own reference, on top of the table's, lets the query run on after its name
    // is deleted.
    QueryRetain(query);
    state.active[kind] = query;
    state.active_mask |= kKindBits[kind];
    DrawFlagsUpdate(context);
    return query;
}

// Flushes the noted window frame and the query's own frame before waiting, as an event behind
// queued work could otherwise be waited on without end. With `wait` false it still flushes, so
// polling for availability makes progress.
void UpdateResult(gles_context* context, gles_query* query, bool wait)
{
    int status = FlushLastFrame(context);
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    status = gles_query_flush_frame_record(context, &query->frame_a);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    if (!wait || query->event == nullptr) {
        return;
    }
    if (cmar_events_wait(1, &query->event) != 0) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        __atomic_store_n(&query->available, 1, __ATOMIC_RELEASE);
    }
}

// The value of a query object, or none when an error was recorded.
bool ObjectValue(gles_context* context, GLuint id, GLenum pname, bool has_output, uint64_t* value, bool* boolean)
{
    gles_query_state& state = State(context);
    if (!has_output) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return false;
    }
    auto* query = id != 0 ? static_cast<gles_query*>(gles_name_table_object(&state.names, id)) : nullptr;
    if (query == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_QUERY);
        return false;
    }
    // An active query can't be read, and this also keeps a reader from the `available` of 1 set by
    // QueryStart.
    for (gles_query* active : state.active) {
        if (active == query) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_QUERY_ACTIVE);
            return false;
        }
    }
    gles_draw_flush_deferred_cb(context);
    if (pname == GL_QUERY_RESULT) {
        if (__atomic_load_n(&query->available, __ATOMIC_ACQUIRE) != 1) {
            UpdateResult(context, query, true);
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        *value = query->result;
        *boolean = false;
        return true;
    }
    if (pname == GL_QUERY_RESULT_AVAILABLE) {
        if (__atomic_load_n(&query->available, __ATOMIC_ACQUIRE) != 1) {
            UpdateResult(context, query, false);
        }
        *value = __atomic_load_n(&query->available, __ATOMIC_ACQUIRE);
        *boolean = true;
        return true;
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return false;
}

template <typename T>
void GetObject(gles_context* context, GLuint id, GLenum pname, T* params, uint32_t type)
{
    uint64_t value = 0;
    bool boolean = false;
    if (!ObjectValue(context, id, pname, params != nullptr, &value, &boolean)) {
        return;
    }
    if (boolean) {
        const uint8_t flag = value != 0 ? 1 : 0;
        gles_convert_value(params, type, &flag, 1, GLES_VALUE_BOOLEAN);
        return;
    }
    // Clamped rather than cut: 5000000000 ns reads as 4294967295 in the unsigned 32-bit form,
    // where dropping the high bits would give 705032704.
    if (sizeof(T) == 4 && value > 0xFFFFFFFFull) {
        value = 0xFFFFFFFFull;
    }
    if (sizeof(T) == 4) {
        const uint32_t narrow = static_cast<uint32_t>(value);
        memcpy(params, &narrow, sizeof(narrow));
    } else {
        memcpy(params, &value, sizeof(value));
    }
}

}  // namespace

uint32_t gles_query_kind_class(uint32_t kind)
{
    return kind < GLES_QUERY_KINDS ? kKindClass[kind] : 5u;
}

// Everything made so far is undone on failure and `ready` is set last, so terminating a context
// whose init failed does nothing.
int gles_query_module_init(gles_context* context)
{
    gles_query_state& state = State(context);
    memset(&state, 0, sizeof(state));
    int status = gles_name_table_init(&state.names);
    if (status != 0) {
        return status;
    }
    auto* pool = static_cast<gles_query_pool*>(calloc(1, sizeof(gles_query_pool)));
    if (pool == nullptr) {
        gles_name_table_term(&state.names);
        return GLES_STATUS_NO_MEMORY;
    }
    status = cmem_handle_slab_init(&pool->slab, context->driver_context, kPoolItemBytes, kPoolMemoryFlags);
    if (status != 0) {
        free(pool);
        gles_name_table_term(&state.names);
        return status;
    }
    pool->destroy = PoolDestroy;
    pool->ref_count = 1;
    state.pool = pool;
    state.ready = 1;
    return 0;
}

// Active slots, ended events, named records and the last frame give up their references before the
// context lets go of the pool. Records still held by callbacks survive this, and the last of them
// to be destroyed also frees the pool.
void gles_query_module_term(gles_context* context)
{
    gles_query_state& state = State(context);
    if (state.ready == 0) {
        return;
    }
    for (gles_query*& active : state.active) {
        QueryRelease(active);
        active = nullptr;
    }
    for (cmar_event*& event : state.last_ended) {
        ReleaseEvent(event);
    }
    gles_name_table_for_each(&state.names, ReleaseNamed, nullptr);
    gles_name_table_term(&state.names);
    ClearFrameRecord(state.last_frame);
    PoolRelease(state.pool);
    state.pool = nullptr;
    state.active_mask = 0;
    state.ready = 0;
}

// Ties a frame to each active query: counter kinds add it to what they wait for, timers only flush
// the last noted frame. It carries on past an error so the other queries are still armed, and
// returns the first failure.
int gles_query_frame_hook(gles_context* context, cframe_manager* manager, int close_only)
{
    gles_query_state& state = State(context);
    if (manager == nullptr || state.active_mask == 0) {
        return 0;
    }
    int result = 0;
    for (uint32_t kind = 0; kind < GLES_QUERY_KINDS; ++kind) {
        gles_query* query = state.active[kind];
        if (query == nullptr) {
            continue;
        }
        const int status = FamilyOf(kind) == kTimer ? FlushLastFrame(context) : ArmCounters(query, manager);
        if (status != 0 && result == 0) {
            result = GLES_STATUS_FAILED;
        }
    }
    if (close_only == 0) {
        const int status = NoteFrame(context, state.last_frame, manager);
        if (status != 0 && result == 0) {
            result = status;
        }
    }
    return result;
}

// Submits the frame only if its event is still queued, and clears the record in each case, so a
// second call does nothing. The flush is tried even when gles_frame_track fails, but that earlier
// error is the one returned.
int gles_query_flush_frame_record(gles_context* context, gles_query_frame_record* record)
{
    if (record->event == nullptr) {
        return 0;
    }
    int result = 0;
    if (EventPending(record->event) &&
        cmar_event_status(record->event) == CMAR_EVENT_QUEUED && record->manager != nullptr) {
        result = gles_frame_track(context, record->manager);
        const int flushed = cframe_flush(record->manager, nullptr, 1, 0);
        if (result == 0) {
            result = flushed;
        }
    }
    ClearFrameRecord(*record);
    return result;
}

// Returns a chunk with one reference for the caller, or null. The counters are zeroed and cleaned
// from the cache so the GPU starts from zeros; size must not exceed the 512-byte slab item.
gles_query_counter_chunk* gles_query_counter_chunk_create(gles_query_state* state, uint32_t size)
{
    auto* chunk = static_cast<gles_query_counter_chunk*>(calloc(1, sizeof(gles_query_counter_chunk)));
    if (chunk == nullptr) {
        return nullptr;
    }
    chunk->destroy = ChunkDestroy;
    chunk->ref_count = 1;
    if (cmem_handle_slab_alloc(&state->pool->slab, &chunk->memory) != 0) {
        free(chunk);
        return nullptr;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(chunk->memory.address);
    memset(bytes, 0, size);
    cmem_handle_cache_clean(&chunk->memory, bytes, size);
    return chunk;
}

void gles_query_counter_chunk_retain(gles_query_counter_chunk* chunk)
{
    __atomic_add_fetch(&chunk->ref_count, 1, __ATOMIC_ACQ_REL);
}

void gles_query_counter_chunk_release(gles_query_counter_chunk* chunk)
{
    if (chunk != nullptr && __atomic_sub_fetch(&chunk->ref_count, 1, __ATOMIC_ACQ_REL) == 0) {
        chunk->destroy(chunk);
    }
}

namespace {

// Pushes the chunk on the query's list, taking a reference for the node.
bool PushChunk(gles_query* query, gles_query_counter_chunk* chunk)
{
    auto* node = static_cast<gles_query_counter_node*>(malloc(sizeof(gles_query_counter_node)));
    if (node == nullptr) {
        return false;
    }
    gles_query_counter_chunk_retain(chunk);
    node->chunk = chunk;
    node->next = query->counters;
    query->counters = node;
    return true;
}

void PopChunk(gles_query* query)
{
    gles_query_counter_node* node = query->counters;
    query->counters = node->next;
    gles_query_counter_chunk_release(node->chunk);
    free(node);
}

// Handle-slab items sit at the same address for the CPU and the GPU.
uint64_t ChunkGpuAddress(gles_query_counter_chunk* chunk)
{
    return chunk->memory.address;
}

}  // namespace

// Gives one draw fresh, zeroed counters. The primitive queries share one chunk, as they read
// different words, and an occlusion query gets its own. When memory runs out, chunks pushed here
// are taken off again and `out` is left empty, so the caller never sees half a set.
int gles_query_prepare_draw(gles_context* context, gles_query_draw_counters* out)
{
    gles_query_state& state = State(context);
    *out = {};
    gles_query* primitive_queries[2] = {state.active[GLES_QUERY_XFB_WRITTEN],
                                        state.active[GLES_QUERY_PRIMITIVES_GENERATED]};
    gles_query* occlusion = state.active[GLES_QUERY_ANY_SAMPLES] != nullptr
                                ? state.active[GLES_QUERY_ANY_SAMPLES]
                                : state.active[GLES_QUERY_ANY_SAMPLES_CONSERVATIVE];
    uint32_t pushed_primitives = 0;
    if (primitive_queries[0] != nullptr || primitive_queries[1] != nullptr) {
        gles_query_counter_chunk* chunk = gles_query_counter_chunk_create(&state, GLES_QUERY_CHUNK_BYTES);
        bool ok = chunk != nullptr;
        for (uint32_t i = 0; ok && i < 2; ++i) {
            if (primitive_queries[i] != nullptr) {
                ok = PushChunk(primitive_queries[i], chunk);
                pushed_primitives |= ok ? 1u << i : 0u;
            }
        }
        if (!ok) {
            for (uint32_t i = 0; i < 2; ++i) {
                if ((pushed_primitives & (1u << i)) != 0) {
                    PopChunk(primitive_queries[i]);
                }
            }
            gles_query_counter_chunk_release(chunk);
            return GLES_STATUS_NO_MEMORY;
        }
        out->primitives_cpu = reinterpret_cast<uint8_t*>(chunk->memory.address);
        out->primitives_gpu = ChunkGpuAddress(chunk);
        // The list nodes now own the chunk, so the addresses in `out` stay valid until the
        // finaliser frees the list.
        gles_query_counter_chunk_release(chunk);
    }
    if (occlusion != nullptr) {
        gles_query_counter_chunk* chunk = gles_query_counter_chunk_create(&state, GLES_QUERY_CHUNK_BYTES);
        if (chunk == nullptr || !PushChunk(occlusion, chunk)) {
            gles_query_counter_chunk_release(chunk);
            for (uint32_t i = 0; i < 2; ++i) {
                if ((pushed_primitives & (1u << i)) != 0) {
                    PopChunk(primitive_queries[i]);
                }
            }
            *out = {};
            return GLES_STATUS_NO_MEMORY;
        }
        out->occlusion_cpu = reinterpret_cast<uint8_t*>(chunk->memory.address);
        out->occlusion_gpu = ChunkGpuAddress(chunk);
        gles_query_counter_chunk_release(chunk);
    }
    return 0;
}

// GL commands.
void gles_gen_queries(gles_context* context, GLsizei n, GLuint* ids)
{
    if (!gles_name_array_given(context, n, ids, GLES_MESSAGE_OUTPUT_NULL)) {
        return;
    }
    if (n > 0 && gles_name_table_gen(&State(context).names, static_cast<uint32_t>(n), ids) == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
}

void gles_delete_queries(gles_context* context, GLsizei n, const GLuint* ids)
{
    if (!gles_name_array_given(context, n, ids, GLES_MESSAGE_INPUT_NULL)) {
        return;
    }
    gles_query_state& state = State(context);
    for (GLsizei i = 0; i < n; ++i) {
        if (ids[i] == 0) {
            continue;
        }
        // The record is released before the name goes, since the table is what leads to it here. A
        // name without a record yields null, which QueryRelease ignores.
        QueryRelease(static_cast<gles_query*>(gles_name_table_object(&state.names, ids[i])));
        gles_name_table_delete(&state.names, ids[i]);
    }
}

GLboolean gles_is_query(gles_context* context, GLuint id)
{
    // A generated name is no query until its first begin gives it a record.
    return id != 0 && gles_name_table_object(&State(context).names, id) != nullptr ? GL_TRUE : GL_FALSE;
}

namespace {

// A generated name whose query never began has no record and so no label.
char** QueryLabelSlot(gles_context* context, GLuint name)
{
    auto* query = name != 0 ? static_cast<gles_query*>(gles_name_table_object(&State(context).names, name)) : nullptr;
    return query != nullptr ? &query->label : nullptr;
}

}  // namespace

void gles_query_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store)
{
    store(context, QueryLabelSlot(context, name), label);
}

void gles_query_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length, GLchar* buf,
                          gles_label_copy_fn copy)
{
    copy(context, QueryLabelSlot(context, name), buf_size, length, buf);
}

void gles_begin_query(gles_context* context, GLenum target, GLuint id)
{
    const int32_t kind = KindOfTarget(target);
    if (kind < 0 || kind == GLES_QUERY_TIMESTAMP) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    if (Occupied(State(context), static_cast<uint32_t>(kind))) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ANY_QUERY_ACTIVE);
        return;
    }
    // Flushed before the new query takes its slot, so draws held back until now are not prepared
    // with its counters.
    gles_draw_flush_deferred_cb(context);
    (void)BeginRecord(context, static_cast<uint32_t>(kind), id);
}

void gles_end_query(gles_context* context, GLenum target)
{
    const int32_t kind = KindOfTarget(target);
    if (kind < 0 || kind == GLES_QUERY_TIMESTAMP) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_query_state& state = State(context);
    gles_query* query = state.active[kind];
    if (query == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_QUERY_NAME_ZERO);
        return;
    }
    // Flushed before the stop, while this query still holds its slot, so draws held back until now
    // belong to it.
    gles_draw_flush_deferred_cb(context);
    if (QueryStop(context, query) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    // Runs even when the stop failed, so the target is free for the next begin.
    ReleaseSlot(context, static_cast<uint32_t>(kind));
}

void gles_query_counter(gles_context* context, GLuint id, GLenum target)
{
    if (target != GL_TIMESTAMP_EXT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_query_state& state = State(context);
    if (state.active[GLES_QUERY_TIMESTAMP] != nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ANY_QUERY_ACTIVE);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    // A timestamp is a begin and an end in one command: it fills its slot only for this call,
    // starts at 0 and gets its value when the frame completes.
    gles_query* query = BeginRecord(context, GLES_QUERY_TIMESTAMP, id);
    if (query == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    if (QueryStop(context, query) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    ReleaseSlot(context, GLES_QUERY_TIMESTAMP);
}

void gles_get_queryiv(gles_context* context, GLenum target, GLenum pname, GLint* params)
{
    gles_draw_flush_deferred_cb(context);
    const int32_t kind = KindOfTarget(target);
    if (kind < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    switch (pname) {
    case GL_CURRENT_QUERY: {
        // Looks at this target's own slot, so a running conservative query reads 0 under
        // GL_ANY_SAMPLES_PASSED.
        const gles_query* active = State(context).active[kind];
        *params = active != nullptr ? static_cast<GLint>(active->name) : 0;
        return;
    }
    case GL_QUERY_COUNTER_BITS_EXT:
        *params = kind == GLES_QUERY_TIME_ELAPSED || kind == GLES_QUERY_TIMESTAMP ? 64 : 32;
        return;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
}

void gles_get_query_objectiv(gles_context* context, GLuint id, GLenum pname, GLint* params)
{
    GetObject(context, id, pname, params, GLES_VALUE_INT);
}

void gles_get_query_objectuiv(gles_context* context, GLuint id, GLenum pname, GLuint* params)
{
    GetObject(context, id, pname, params, GLES_VALUE_UINT);
}

void gles_get_query_objecti64v(gles_context* context, GLuint id, GLenum pname, GLint64* params)
{
    GetObject(context, id, pname, params, GLES_VALUE_INT64);
}

void gles_get_query_objectui64v(gles_context* context, GLuint id, GLenum pname, GLuint64* params)
{
    GetObject(context, id, pname, params, GLES_VALUE_UINT64);
}
