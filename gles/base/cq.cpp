/*
 * Drives a context's two kernel command queues and tells waiters when their work is done. An event
 * pairs a semaphore slot, a 64-bit word shared with the device, with a token; a signal command
 * carrying both is copied into a ring mapped from the kernel, and the submit marks the token
 * outstanding in the context's slots array. Nothing is published until cq_queue_kick stores the
 * write index, except when a full ring forces it. Completing a token clears that mark and runs the
 * token's callbacks, one of which wakes the event's waiters. After a reset, outstanding tokens are
 * instead fired from the CPU, one after another, and the queues are recovered last. The context
 * must be acquired before queues, events or records are made, and it goes away with its last
 * reference.
 */
#include "gles/base/cq.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/gles_queue_command.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint64_t kHeapFlags = 0x6000000200full;  // CPU/GPU read-write, same address, channel "CQ"
constexpr uint64_t kRecordSlabItem = 256;
using Utils::PAGE_SIZE;
// Microseconds, so 50 ms between looks at a ring that stays full.
constexpr uint32_t kRingFullSleepUs = 50000;
// Counts only idle tries of 1 ms each in cq_event_create, so an allocation with nothing in flight
// gives up after about a second.
constexpr uint32_t kTokenRetries = 1001;
constexpr uint16_t kBarrierFlag = 59;
// Sizes in 32-bit words of five regions laid end to end in the large buffer. In bytes they are
// 524608, 33088 and three times 4416, so the regions start at 0, 524608, 557696, 562112 and 566528
// and end at 570944; the large buffer must hold at least that.
const uint32_t kRegionWords[5] = {131152, 8272, 1104, 1104, 1104};

// Copies through memcpy so that a field at any offset can be written without alignment or aliasing
// trouble. It gives no ordering or atomicity; use store_u32 for an index the other side may be
// polling.
template <typename T>
void put(uint8_t* base, uint32_t offset, T value)
{
    memcpy(base + offset, &value, sizeof(T));
}

template <typename T>
T get(const uint8_t* base, uint32_t offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}

// The acquire load pairs with a release store of the same word, so whatever was written before
// that store is visible once the new value is seen.
uint32_t load_u32(const uint8_t* address)
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(address), __ATOMIC_ACQUIRE);
}

void store_u32(uint8_t* address, uint32_t value)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(address), value, __ATOMIC_RELEASE);
}

void store_u64(uint64_t address, uint64_t value)
{
    __atomic_store_n(reinterpret_cast<uint64_t*>(address), value, __ATOMIC_RELEASE);
}

int device_fd(cctx_context* context)
{
    return base_device_fd(context);
}

// How a command's token word marks its token.
enum token_mark {
    TOKEN_NONE,
    TOKEN_COMPLETES,           // the signal completes the token
    TOKEN_COMPLETES_IN_KERNEL  // ... and the kernel knows of it too
};

// Fills a 32-byte command.  Without a selector the pipe is not written.
void fill_command(cq_command* command, uint32_t opcode, uint32_t pipe, bool selector, uint16_t flags,
                  uint64_t address, uint32_t token, token_mark mark, uint64_t value)
{
    uint8_t* c = command->bytes;
    memset(c, 0, sizeof(command->bytes));
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_FORMAT, Kmd::GLES_CMD_FORMAT_QUEUE);
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_OPCODE, opcode);
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_HEADER_MARK, 1);
    if (selector) {
        Kmd::GlesCmdPut(c, Kmd::GLES_CMD_PIPE_PRESENT, 1);
        Kmd::GlesCmdPut(c, Kmd::GLES_CMD_PIPE, pipe & 7u);
    }
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_FLAGS, flags);
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_SLOT, Utils::ExtractBits(address, 0, Kmd::GLES_CMD_SLOT.width));
    if (mark != TOKEN_NONE) {
        Kmd::GlesCmdPut(c, Kmd::GLES_CMD_TOKEN_COMPLETES, 1);
        Kmd::GlesCmdPut(c, Kmd::GLES_CMD_TOKEN_KERNEL, mark == TOKEN_COMPLETES_IN_KERNEL ? 1 : 0);
        Kmd::GlesCmdPut(c, Kmd::GLES_CMD_TOKEN, Utils::ExtractBits(token, 0, Kmd::GLES_CMD_TOKEN.width));
    }
    Kmd::GlesCmdPut(c, Kmd::GLES_CMD_VALUE, value);
}

// The first 32-bit word of the read-only status page holds 1 once the queue is lost. A queue
// without a status page counts as not lost.
bool queue_lost(const cq_queue* queue)
{
    return queue->status != nullptr && load_u32(queue->status) == 1;
}

// Clears a queue's indices and asks the kernel to recover it.
void queue_recover(cq_queue* queue)
{
    store_u32(queue->control + CQ_CTRL_WRITE_INDEX, 0);
    store_u32(queue->control + CQ_CTRL_READ_INDEX, 0);
    queue->write_index = 0;
    base_queue_recover(queue->context, queue->queue_id);
    queue->reset_state = 0;
}

void reset_queues(cq_context* cq)
{
    // A valid token is below CQ_TOKEN_COUNT, so during recovery cq_token_release finds no token
    // current and cannot start the chain again.
    cq->current = CQ_TOKEN_COUNT;
    for (cq_queue* queue : cq->queues) {
        if (queue != nullptr) {
            queue_recover(queue);
        }
    }
    __atomic_store_n(&cq->active, 0, __ATOMIC_RELEASE);
    // Token 0 is not handed out, so 0 here means that no token is current.
    cq->current = 0;
}

// Fires completion slot j: its value goes to its target, it becomes the
// current token and its callbacks run.
void fire_slot(cq_context* cq, uint32_t j)
{
    cq_slot* slot = &cq->slots[j];
    if (slot->target != 0) {
        store_u64(slot->target, slot->value);
    }
    // Set before the callbacks run, because cq_token_release compares its token with this value to
    // decide whether to move on to the next slot.
    cq->current = j;
    cq_token_run(cq, j);
}

// Runs when a token's last reference goes. The callback nodes are freed before the index returns
// to the free stack; in the other order a new holder could pop the token while it still carried
// the old callbacks.
void token_slot_release(cq_token_slot* slot)
{
    while (cutils_list_node* node = cutils_list_pop_front(&slot->callbacks)) {
        free(node);
    }
    cq_stack_push(&slot->table->free, slot->index);
}

int token_table_init(cq_token_table* table)
{
    table->slot_count = CQ_TOKEN_COUNT;
    table->slots = static_cast<cq_token_slot*>(calloc(CQ_TOKEN_COUNT, sizeof(cq_token_slot)));
    if (table->slots == nullptr) {
        return CQ_FAILED;
    }
    // One less than the table size, because token 0 is kept back to mean no token.
    if (cq_stack_init(&table->free, CQ_TOKEN_COUNT - 1) != 0) {
        free(table->slots);
        table->slots = nullptr;
        return CQ_FAILED;
    }
    for (uint32_t i = 0; i < CQ_TOKEN_COUNT; ++i) {
        table->slots[i].release = token_slot_release;
        table->slots[i].index = i;
        table->slots[i].table = table;
    }
    // Pushing from 1 upwards onto a last-in, first-out stack means the first token handed out is
    // CQ_TOKEN_COUNT - 1, and that a token just freed is the next one reused.
    for (uint32_t i = 1; i < CQ_TOKEN_COUNT; ++i) {
        cq_stack_push(&table->free, i);
    }
    return CQ_OK;
}

// Frees callback nodes of tokens that are still held as well, since no later cq_token_put can do
// it: that call returns at once when the slots pointer is null.
void token_table_term(cq_token_table* table)
{
    if (table->slots != nullptr) {
        for (uint32_t i = 0; i < CQ_TOKEN_COUNT; ++i) {
            while (cutils_list_node* node = cutils_list_pop_front(&table->slots[i].callbacks)) {
                free(node);
            }
        }
        free(table->slots);
        table->slots = nullptr;
        cq_stack_term(&table->free);
    }
}

// A null cpu pointer marks the area as unusable: cq_sem_slot_alloc then fails and sem_area_term
// does nothing. Both error paths therefore leave it null, the first one relying on the caller
// having zeroed the structure.
int sem_area_init(cq_sem_area* area, cctx_context* context)
{
    area->context = context;
    area->size = CQ_SEM_AREA_BYTES;
    area->slot_count = CQ_SEM_SLOT_COUNT;
    area->value_serial = 0;
    void* cpu = nullptr;
    if (cq_stack_init(&area->free, CQ_SEM_SLOT_COUNT) != 0) {
        return CQ_FAILED;
    }
    if (base_sem_area_create(context, CQ_SEM_AREA_BYTES, &cpu) != 0) {
        cq_stack_term(&area->free);
        area->cpu = nullptr;
        return CQ_FAILED;
    }
    area->cpu = static_cast<uint8_t*>(cpu);
    for (uint32_t i = 0; i < CQ_SEM_SLOT_COUNT; ++i) {
        // Slots are 8 bytes apart, so slot 3 lies at byte 24. The free stack holds full addresses
        // rather than indices.
        uint64_t address = reinterpret_cast<uint64_t>(area->cpu) + static_cast<uint64_t>(i) * 8;
        store_u64(address, CQ_SEM_FREE_PATTERN);
        cq_stack_push(&area->free, address);
    }
    return CQ_OK;
}

void sem_area_term(cq_sem_area* area)
{
    if (area->cpu == nullptr) {
        return;
    }
    cq_stack_term(&area->free);
    base_sem_area t = {area->cpu, area->size};
    base_sem_area_destroy(area->context, &t);
    area->cpu = nullptr;
}

// The kernel queue is destroyed first, so the ring, control page and buffers are not taken away
// beneath a live queue. Both buffer handles come from the context's heap, which must still exist
// at this point.
void queue_destroy(cq_queue* queue)
{
    base_queue_destroy(queue->context, queue->queue_id);
    KmdMunmap(queue->ring, CQ_RING_BYTES);
    KmdMunmap(queue->control, PAGE_SIZE);
    KmdMunmap(const_cast<uint8_t*>(queue->status), PAGE_SIZE);
    pthread_mutex_destroy(&queue->mutex);
    cmem_handle_free(&queue->small_handle);
    cmem_handle_free(&queue->large_handle);
    free(queue);
}

// Reached through event->destroy when the last reference is dropped. The order matters: the
// descriptor is detached while the slot, value and token still belong to the event, and the token
// and slot go back to their free stacks only after that, since either may be reused at once.
void cq_event_destroy(cq_event* event)
{
    while (cutils_list_node* node = cutils_list_pop_front(&event->callbacks)) {
        free(node);
    }
    if (event->fd >= 0) {
        base_event_fd detach = {{event->slot, event->value}, event->token, event->fd};
        base_event_fd_detach(event->context, &detach);
        close(event->fd);
        event->fd = -1;
    }
    osu_sync_object_term(&event->sync);
    cq_context* cq = event->cq;
    // The outstanding mark must be gone before the token is put back, or it would be left standing
    // against the token's next holder.
    if (event->token < CQ_TOKEN_COUNT) {
        cq_token_clear(cq, event->token);
    }
    if ((event->flags & 1) != 0 && event->token != 0) {
        // Dropping the token also frees the callback node holding this event's address, so a later
        // completion cannot reach the freed event. If cq_token_table_run is running the callbacks
        // now, its own reference puts that off until its loop ends.
        cq_token_put(&cq->tokens, event->token);
        event->token = 0;
    }
    cq_sem_slot_free(&cq->sem, event->slot);
    for (cmem_slab_handle& record : event->records) {
        if (record.entry != nullptr) {
            cmem_handle_slab_free(&record);
        }
    }
    free(event);
}

// The callback each event with a token registers on it. If the event has callbacks of its own they
// run in place of the release or clear below, so during a reset the chain moves on only if one of
// them releases the token.
void cq_event_token_done(void* user_data)
{
    cq_event* event = static_cast<cq_event*>(user_data);
    // Signalling may wake a thread that drops the event's last other reference straight away. With
    // one owner the count goes 1 to 2 here, the owner's release brings it to 1, and the release at
    // the end brings it to 0 and destroys the event.
    cq_event_retain(event);
    if (event->callbacks.first != nullptr) {
        for (cutils_list_node* node = event->callbacks.first; node != nullptr;) {
            cutils_list_node* next = node->next;
            cq_callback_node* entry = reinterpret_cast<cq_callback_node*>(node);
            entry->callback(entry->user_data);
            node = next;
        }
    } else if (__atomic_load_n(&event->cq->active, __ATOMIC_ACQUIRE)) {
        // While active is set, releasing the current token fires the next outstanding one from
        // inside this call, so callbacks nest during a reset.
        cq_token_release(event->cq, event->token);
    } else {
        cq_token_clear(event->cq, event->token);
    }
    osu_sync_object_signal(&event->sync);
    cq_event_release(event);
}

// Set per thread through cq_thread_delivers_completions and read by cq_event_create when it has to
// wait for a token.
thread_local bool t_delivers_completions = false;

// True while work that holds tokens is outstanding: a signal submitted and
// not yet completed, published ring entries the device has not consumed, or
// completion records the device has posted and the driver not yet read.
bool work_in_flight(cq_context* cq)
{
    for (uint32_t i = 1; i < CQ_TOKEN_COUNT; ++i) {
        if (__atomic_load_n(&cq->slots[i].used, __ATOMIC_ACQUIRE) != 0) {
            return true;
        }
    }
    cctx_context* context = nullptr;
    for (const cq_queue* queue : cq->queues) {
        if (queue == nullptr) {
            continue;
        }
        context = queue->context;
        // Compares the published write index, not queue->write_index, so entries written but not
        // yet kicked do not count as work the device could finish.
        if (load_u32(queue->control + CQ_CTRL_WRITE_INDEX) != load_u32(queue->control + CQ_CTRL_READ_INDEX)) {
            return true;
        }
    }
    // The device descriptor is reached through a queue's context, so without queues there is
    // nothing to poll.
    if (context == nullptr) {
        return false;
    }
    struct pollfd records = {device_fd(context), POLLIN, 0};
    int ready;
    do {
        // A zero timeout makes this a pure check that does not block; it is repeated only when a
        // signal interrupts it.
        ready = KmdPoll(&records, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (records.revents & POLLIN) != 0;
}

}  // namespace

// ---- stacks -------------------------------------------------------------------

int cq_stack_init(cq_stack* stack, uint32_t capacity)
{
    stack->items = static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t)));
    if (stack->items == nullptr) {
        return CQ_FAILED;
    }
    if (pthread_mutex_init(&stack->mutex, nullptr) != 0) {
        free(stack->items);
        stack->items = nullptr;
        return CQ_FAILED;
    }
    stack->capacity = capacity;
    stack->count = 0;
    return CQ_OK;
}

void cq_stack_term(cq_stack* stack)
{
    if (stack->items == nullptr) {
        return;
    }
    pthread_mutex_destroy(&stack->mutex);
    free(stack->items);
    stack->items = nullptr;
    stack->count = 0;
}

// Returns 1 if the item was stored and 0 if the stack was full, unlike the functions here that
// return CQ_OK or an error code.
int cq_stack_push(cq_stack* stack, uint64_t item)
{
    pthread_mutex_lock(&stack->mutex);
    int pushed = stack->count < stack->capacity;
    if (pushed) {
        stack->items[stack->count++] = item;
    }
    pthread_mutex_unlock(&stack->mutex);
    return pushed;
}

int cq_stack_pop(cq_stack* stack, uint64_t* item)
{
    pthread_mutex_lock(&stack->mutex);
    int popped = stack->count > 0;
    if (popped) {
        *item = stack->items[--stack->count];
    }
    pthread_mutex_unlock(&stack->mutex);
    return popped;
}

// ---- context ------------------------------------------------------------------

cq_context* cq_context_acquire(cctx_context* context)
{
    cq_context* cq = &context->cq;
    if (cq->state == 1) {
        __atomic_add_fetch(&cq->refs, 1, __ATOMIC_ACQ_REL);
        return cq;
    }
    memset(cq, 0, sizeof(*cq));
    cq->refs = 1;
    cq->event_serial = 0;
    if (cmem_heap_init(&cq->heap, context, 12, kHeapFlags) != 0) {
        return nullptr;
    }
    if (cmem_handle_slab_init(&cq->record_slab, context, kRecordSlabItem, kHeapFlags) != 0) {
        cmem_heap_term(&cq->heap);
        return nullptr;
    }
    // Failures from here on do not fail the acquire. Without a token table cq_token_alloc returns
    // -1, without a semaphore area no slot can be allocated, and a null queue entry is skipped or
    // refused by the code that uses it.
    token_table_init(&cq->tokens);
    sem_area_init(&cq->sem, context);
    cq->queues[0] = cq_queue_create(context, 0);
    cq->queues[1] = cq_queue_create(context, 1);
    cq->state = 1;
    return cq;
}

// Only the release that takes the count to zero tears down. Queues go first because their buffers
// live in the heap, which goes last; state returns to 0 so that a later acquire builds afresh.
void cq_context_release(cq_context* cq)
{
    if (cq == nullptr || cq->state != 1) {
        return;
    }
    if (__atomic_sub_fetch(&cq->refs, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (cq_queue*& queue : cq->queues) {
        if (queue != nullptr) {
            queue_destroy(queue);
            queue = nullptr;
        }
    }
    // This pointed into a queue's mapping, which queue_destroy has just unmapped.
    cq->status_page = nullptr;
    sem_area_term(&cq->sem);
    token_table_term(&cq->tokens);
    cmem_handle_slab_term(&cq->record_slab);
    cmem_heap_term(&cq->heap);
    cq->state = 0;
}

// Non-zero if either queue's status says lost or if active is set, so a reset in progress also
// counts as lost.
int cq_queues_lost(const cq_context* cq)
{
    for (const cq_queue* queue : cq->queues) {
        if (queue != nullptr && queue_lost(queue)) {
            return 1;
        }
    }
    return __atomic_load_n(&cq->active, __ATOMIC_ACQUIRE);
}

// Matches the kind stored in the control page, not the position in the array, since
// cq_queue_set_kind may have changed it. If neither queue matches, the first one that exists is
// returned, so the caller may get a queue of another kind; null means no queue or a kind above 1.
cq_queue* cq_queue_select(cctx_context* context, uint32_t kind)
{
    if (kind > 1) {
        return nullptr;
    }
    cq_context* cq = &context->cq;
    for (cq_queue* queue : cq->queues) {
        if (queue != nullptr && get<uint32_t>(queue->control, CQ_CTRL_KIND) == kind) {
            return queue;
        }
    }
    return cq->queues[0] != nullptr ? cq->queues[0] : cq->queues[1];
}

// Starts the recovery of both queues. A non-zero state blocks new submissions while buffers and
// rings are wiped, and queue_recover later sets it back to 0.
void cq_context_reset(cctx_context* context, uint32_t state)
{
    cq_context* cq = &context->cq;
    for (cq_queue* queue : cq->queues) {
        if (queue == nullptr) {
            continue;
        }
        queue->reset_state = state;
        memset(queue->small_buffer, 0, CQ_SMALL_BUFFER_BYTES);
        memset(queue->large_buffer, 0, CQ_LARGE_BUFFER_BYTES);
        memset(queue->ring, 0, CQ_RING_BYTES);
    }
    for (uint32_t i = 1; i < CQ_TOKEN_COUNT; ++i) {
        if (cq->slots[i].used) {
            // Only the lowest outstanding token is fired here. The others follow through
            // cq_token_advance as each current token is released, and the queues are recovered
            // when none is left.
            fire_slot(cq, i);
            return;
        }
    }
    reset_queues(cq);
}

// Finds the oldest entry not yet consumed that signals a token, or 0 if there is none. The walk
// ends at the local write index, so entries written but not yet kicked are searched too.
uint32_t cq_queue_running_token(cq_queue* queue)
{
    if (queue == nullptr) {
        return 0;
    }
    uint32_t token = 0;
    pthread_mutex_lock(&queue->mutex);
    const uint32_t end = queue->write_index;
    // The mask wraps the index and needs CQ_RING_SLOTS to be a power of two: from CQ_RING_SLOTS -
    // 1 the next index is 0.
    for (uint32_t i = load_u32(queue->control + CQ_CTRL_READ_INDEX) & (CQ_RING_SLOTS - 1); i != end;
         i = (i + 1) & (CQ_RING_SLOTS - 1)) {
        const uint8_t* c = queue->ring + static_cast<size_t>(i) * Kmd::GLES_CMD_BYTES;
        if (Kmd::GlesCmdGet(c, Kmd::GLES_CMD_FORMAT) == Kmd::GLES_CMD_FORMAT_QUEUE &&
            Kmd::GlesCmdGet(c, Kmd::GLES_CMD_OPCODE) == Kmd::GLES_CMD_OP_SIGNAL &&
            Kmd::GlesCmdGet(c, Kmd::GLES_CMD_TOKEN_COMPLETES) != 0) {
            token = static_cast<uint32_t>(Kmd::GlesCmdGet(c, Kmd::GLES_CMD_TOKEN));
            break;
        }
    }
    pthread_mutex_unlock(&queue->mutex);
    return token;
}

// ---- tokens -------------------------------------------------------------------

void cq_token_set(cq_context* cq, uint32_t token, uint64_t target, uint64_t value, uint32_t kind)
{
    if (token >= CQ_TOKEN_COUNT) {
        return;
    }
    cq_slot* slot = &cq->slots[token];
    slot->target = target;
    slot->value = value;
    slot->kind = kind;
    // Stored last with release order, so a thread that sees used set through an acquire load also
    // sees the target and value.
    __atomic_store_n(&slot->used, 1, __ATOMIC_RELEASE);
}

int cq_token_is_current(const cq_context* cq, uint32_t token)
{
    return __atomic_load_n(&cq->active, __ATOMIC_ACQUIRE) && cq->current == token ? 1 : 0;
}

// May be called again for a token already cleared; the second call does nothing. The token itself
// stays allocated until cq_token_put.
void cq_token_clear(cq_context* cq, uint32_t token)
{
    if (token >= CQ_TOKEN_COUNT || __atomic_load_n(&cq->slots[token].used, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    __atomic_store_n(&cq->slots[token].used, 0, __ATOMIC_RELEASE);
    cq->slots[token].target = 0;
    cq->slots[token].value = 0;
}

// Retires the current token and fires the next outstanding one. With current at 3 and slots 5 and
// 9 used, it clears 3 and fires 5; releasing 5 fires 9, and releasing 9 finds nothing more and
// recovers the queues.
int cq_token_advance(cq_context* cq)
{
    // While reset_queues runs, current equals CQ_TOKEN_COUNT, which is past the end of the slots
    // array.
    if (cq->current < CQ_TOKEN_COUNT) {
        cq_token_clear(cq, cq->current);
    }
    uint32_t next = cq->current + 1;
    for (uint32_t j = next; j < CQ_TOKEN_COUNT; ++j) {
        if (cq->slots[j].used) {
            fire_slot(cq, j);
            return 0;
        }
    }
    reset_queues(cq);
    return 0;
}

// Only the current token drives the chain; releasing another one just drops its outstanding mark,
// so the chain will not fire it.
int cq_token_release(cq_context* cq, uint32_t token)
{
    if (token == cq->current) {
        return cq_token_advance(cq);
    }
    cq_token_clear(cq, token);
    return 0;
}

int cq_token_complete(cctx_context* context, uint32_t token)
{
    // Cleared before the callbacks run, because a callback may free the token and another thread
    // may submit it again; clearing afterwards could wipe the new holder's mark.
    cq_token_clear(&context->cq, token);
    return cq_token_run(&context->cq, token);
}

// More than a query: it retires the token. If the token is still outstanding its value is written
// to the target from the CPU, and in either case the mark is cleared and the callbacks run.
int cq_context_slot_query(cctx_context* context, uint32_t token)
{
    cq_context* cq = &context->cq;
    if (token == 0 || token >= CQ_TOKEN_COUNT) {
        return CQ_BAD;
    }
    cq_slot* slot = &cq->slots[token];
    if (slot->used && slot->target != 0) {
        store_u64(slot->target, slot->value);
    }
    cq_token_clear(cq, token);
    return cq_token_run(cq, token);
}

int cq_token_run(cq_context* cq, uint32_t token)
{
    return cq_token_table_run(&cq->tokens, token);
}

// Returns a token with one reference, or -1 if none is free or the table was not set up. It does
// not wait; cq_event_create does the retrying.
int32_t cq_token_alloc(cq_token_table* table)
{
    uint64_t index = 0;
    if (table->slots == nullptr || !cq_stack_pop(&table->free, &index)) {
        return -1;
    }
    __atomic_store_n(&table->slots[index].refs, 1, __ATOMIC_RELEASE);
    return static_cast<int32_t>(index);
}

void cq_token_put(cq_token_table* table, uint32_t token)
{
    if (table->slots == nullptr || token == 0 || token >= CQ_TOKEN_COUNT) {
        return;
    }
    cq_token_slot* slot = &table->slots[token];
    if (__atomic_sub_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        slot->release(slot);
    }
}

// The new node goes to the front of the list, so callbacks run newest first. The node belongs to
// the token and is freed when the token's last reference goes; user_data is only passed on, so it
// must outlive that.
int cq_token_add_callback(cq_token_table* table, uint32_t token, cq_callback callback, void* user_data,
                          cctx_context* context)
{
    if (table == nullptr || table->slots == nullptr || callback == nullptr || context == nullptr || token == 0 ||
        token >= CQ_TOKEN_COUNT) {
        return CQ_BAD;
    }
    cq_callback_node* node = static_cast<cq_callback_node*>(calloc(1, sizeof(cq_callback_node)));
    if (node == nullptr) {
        return CQ_BAD;
    }
    node->callback = callback;
    node->user_data = user_data;
    cutils_list_push_front(&table->slots[token].callbacks, &node->link);
    return CQ_OK;
}

// Callbacks stay on the list after they run, so running a token twice calls them twice.
int cq_token_table_run(cq_token_table* table, uint32_t token)
{
    if (table->slots == nullptr || token == 0 || token >= CQ_TOKEN_COUNT) {
        return CQ_BAD;
    }
    cq_token_slot* slot = &table->slots[token];
    if (slot->callbacks.first == nullptr) {
        return CQ_OK;
    }
    // This reference keeps the nodes alive if a callback destroys the event and puts the token.
    // The count goes from 1 to 2 here, that put brings it to 1, and the put after the loop brings
    // it to 0 and frees the nodes.
    __atomic_add_fetch(&slot->refs, 1, __ATOMIC_ACQ_REL);
    for (cutils_list_node* node = slot->callbacks.first; node != nullptr;) {
        cutils_list_node* next = node->next;
        // The casts between list node and callback node, and the frees through the list node, need
        // link to stay the first member of cq_callback_node.
        cq_callback_node* entry = reinterpret_cast<cq_callback_node*>(node);
        entry->callback(entry->user_data);
        node = next;
    }
    cq_token_put(table, token);
    return CQ_OK;
}

// ---- semaphore slots -----------------------------------------------------------

int cq_sem_slot_alloc(cq_sem_area* area, uint64_t* address, uint64_t* value)
{
    if (area->cpu == nullptr || !cq_stack_pop(&area->free, address)) {
        return CQ_FAILED;
    }
    // Replaces the free pattern, so the slot reads 0 until it is signalled.
    store_u64(*address, 0);
    *value = CQ_SEM_VALUE_BASE + __atomic_add_fetch(&area->value_serial, 1, __ATOMIC_ACQ_REL);
    return CQ_OK;
}

int cq_sem_slot_free(cq_sem_area* area, uint64_t address)
{
    if (area == nullptr) {
        return CQ_BAD;
    }
    uint64_t base = reinterpret_cast<uint64_t>(area->cpu);
    // Accepts only an 8-byte aligned address whose whole word lies inside the area; the last valid
    // one is base + size - 8. This also turns away the zero address of an event without a slot.
    if (area->cpu == nullptr || address < base || address > base + area->size - 8 || (address & 7) != 0) {
        return CQ_FAILED;
    }
    store_u64(address, CQ_SEM_FREE_PATTERN);
    return cq_stack_push(&area->free, address) ? CQ_OK : CQ_FAILED;
}

// ---- queues ---------------------------------------------------------------------

cq_queue* cq_queue_create(cctx_context* context, uint32_t kind)
{
    cq_context* cq = &context->cq;
    cq_queue* queue = static_cast<cq_queue*>(calloc(1, sizeof(cq_queue)));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->ring_entries = CQ_RING_SLOTS;
    queue->owner = cq;
    queue->context = context;
    base_queue_create_in in = {kind, 0, CQ_RING_BYTES};
    base_queue_create_out out = {};
    if (base_queue_create(context, &in, &out) != 0) {
        free(queue);
        return nullptr;
    }
    int fd = device_fd(context);
    void* ring = KmdMmap(nullptr, CQ_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(out.ring_offset));
    // Each mapping is tried only if the one before it worked, and a failure is carried along, so
    // testing status alone covers all three.
    void* control = ring == MAP_FAILED ? MAP_FAILED
                                       : KmdMmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                                 static_cast<off_t>(out.control_offset));
    void* status = control == MAP_FAILED
                       ? MAP_FAILED
                       : KmdMmap(nullptr, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(out.status_offset));
    if (status == MAP_FAILED) {
        if (control != MAP_FAILED) {
            KmdMunmap(control, PAGE_SIZE);
        }
        if (ring != MAP_FAILED) {
            KmdMunmap(ring, CQ_RING_BYTES);
        }
        base_queue_destroy(context, out.queue_id);
        free(queue);
        return nullptr;
    }
    queue->ring = static_cast<uint8_t*>(ring);
    queue->control = static_cast<uint8_t*>(control);
    queue->status = static_cast<const uint8_t*>(status);
    memset(queue->ring, 0, CQ_RING_BYTES);
    queue->queue_id = out.queue_id;
    cq->status_page = queue->status;

    // The mutex comes last in the chain, so the failure path has no mutex to destroy. The
    // structure was zeroed by calloc, so a non-null block tells which buffers were allocated.
    bool ok = cmem_heap_alloc(&cq->heap, &queue->small_handle, CQ_SMALL_BUFFER_BYTES, 4) == 0;
    ok = ok && cmem_heap_alloc(&cq->heap, &queue->large_handle, CQ_LARGE_BUFFER_BYTES, 6) == 0;
    ok = ok && pthread_mutex_init(&queue->mutex, nullptr) == 0;
    if (!ok) {
        if (queue->small_handle.block != nullptr) {
            cmem_handle_free(&queue->small_handle);
        }
        if (queue->large_handle.block != nullptr) {
            cmem_handle_free(&queue->large_handle);
        }
        base_queue_destroy(context, out.queue_id);
        KmdMunmap(queue->ring, CQ_RING_BYTES);
        KmdMunmap(queue->control, PAGE_SIZE);
        KmdMunmap(status, PAGE_SIZE);
        if (cq->status_page == queue->status) {
            cq->status_page = nullptr;
        }
        free(queue);
        return nullptr;
    }
    // The heap gives the CPU and the device the same address, so the handle's address can be used
    // directly as a pointer.
    queue->small_buffer = reinterpret_cast<uint8_t*>(queue->small_handle.address);
    queue->large_buffer = reinterpret_cast<uint8_t*>(queue->large_handle.address);
    memset(queue->small_buffer, 0, CQ_SMALL_BUFFER_BYTES);
    memset(queue->large_buffer, 0, CQ_LARGE_BUFFER_BYTES);

    uint8_t* page = queue->control;
    put<uint64_t>(page, CQ_CTRL_SMALL_BUFFER, queue->small_handle.address);
    put<uint64_t>(page, CQ_CTRL_RING, reinterpret_cast<uint64_t>(queue->ring));
    put<uint32_t>(page, CQ_CTRL_ENTRIES, CQ_RING_SLOTS);
    put<uint32_t>(page, CQ_CTRL_WRITE_INDEX, 0);
    put<uint32_t>(page, CQ_CTRL_READ_INDEX, 0);
    put<uint32_t>(page, CQ_CTRL_KIND, kind);
    uint64_t region = queue->large_handle.address;
    for (uint32_t i = 0; i < 5; ++i) {
        // Region entries are 16 bytes apart: the address at offset 0 and the size in words at
        // offset 8.
        put<uint64_t>(page, CQ_CTRL_REGIONS + 16 * i, region);
        put<uint32_t>(page, CQ_CTRL_REGIONS + 16 * i + 8, kRegionWords[i]);
        region += static_cast<uint64_t>(kRegionWords[i]) * 4;
    }
    return queue;
}

// Takes the queue out of its context's array first, so that code walking the array no longer finds
// it.
void cq_queue_free(cq_queue* queue)
{
    if (queue == nullptr) {
        return;
    }
    cq_context* cq = queue->owner;
    for (cq_queue*& slot : cq->queues) {
        if (slot == queue) {
            slot = nullptr;
        }
    }
    queue_destroy(queue);
}

// Copies commands into the ring and marks the tokens they signal, but leaves publishing to
// cq_queue_kick. If the queue is lost or reset while this waits for space it returns CQ_BAD, and
// the commands already copied stay in the ring.
int cq_queue_submit(cq_queue* queue, const cq_command* commands, uint32_t count)
{
    if (queue == nullptr || commands == nullptr || count == 0 || queue_lost(queue) || queue->reset_state != 0) {
        return CQ_BAD;
    }
    cq_context* cq = queue->owner;
    pthread_mutex_lock(&queue->mutex);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t next = (queue->write_index + 1) & (CQ_RING_SLOTS - 1);
        // One entry is left unused so that equal indices can only mean an empty ring. With the
        // read index at 0 and the write index at CQ_RING_SLOTS - 1, next wraps to 0 and the ring
        // counts as full.
        while (next == load_u32(queue->control + CQ_CTRL_READ_INDEX)) {
            if (queue_lost(queue) || queue->reset_state != 0) {
                pthread_mutex_unlock(&queue->mutex);
                return CQ_BAD;
            }
            // The consumer only moves past published entries, and a kick
            // would need this mutex: publish what is written before waiting
            // so a full ring can always drain.
            if (load_u32(queue->control + CQ_CTRL_WRITE_INDEX) != queue->write_index) {
                store_u32(queue->control + CQ_CTRL_WRITE_INDEX, queue->write_index);
                base_queue_kick(queue->context, queue->queue_id);
                continue;
            }
            osu_usleep(kRingFullSleepUs);
        }
        const cq_command* command = &commands[i];
        memcpy(queue->ring + static_cast<size_t>(queue->write_index) * Kmd::GLES_CMD_BYTES, command->bytes,
               sizeof(cq_command));
        const uint8_t* c = command->bytes;
        if ((Kmd::GlesCmdGet(c, Kmd::GLES_CMD_FORMAT) & Kmd::GLES_CMD_FORMAT_QUEUE) != 0 &&
            Kmd::GlesCmdGet(c, Kmd::GLES_CMD_HEADER_ZERO) == 0 &&
            Kmd::GlesCmdGet(c, Kmd::GLES_CMD_OPCODE) == Kmd::GLES_CMD_OP_SIGNAL &&
            Kmd::GlesCmdGet(c, Kmd::GLES_CMD_TOKEN_COMPLETES) != 0) {
            // Marked before the local write index moves past the entry, so the device cannot be
            // given a signal whose token is not yet recorded as outstanding.
            cq_token_set(cq, static_cast<uint32_t>(Kmd::GlesCmdGet(c, Kmd::GLES_CMD_TOKEN)),
                         Kmd::GlesCmdGet(c, Kmd::GLES_CMD_SLOT), Kmd::GlesCmdGet(c, Kmd::GLES_CMD_VALUE), 0);
        }
        queue->write_index = next;
    }
    pthread_mutex_unlock(&queue->mutex);
    return CQ_OK;
}

int cq_queue_kick(cq_queue* queue)
{
    if (queue == nullptr) {
        return CQ_BAD;
    }
    pthread_mutex_lock(&queue->mutex);
    // The release store makes the copied entries visible before the index that covers them, and it
    // has to come before the kick that tells the kernel to look.
    store_u32(queue->control + CQ_CTRL_WRITE_INDEX, queue->write_index);
    int result = base_queue_kick(queue->context, queue->queue_id);
    pthread_mutex_unlock(&queue->mutex);
    return result == 0 ? CQ_OK : CQ_FAILED;
}

// A missing record reads as 0, which the caller cannot tell from a stored 0.
uint64_t cq_queue_value(const uint64_t* const* record)
{
    if (record == nullptr || *record == nullptr) {
        return 0;
    }
    return __atomic_load_n(*record, __ATOMIC_ACQUIRE);
}

// CQ_PIPE_NONE builds the signal without a pipe selector, and anything above it is refused. Only
// reads the event, so the caller must keep the event alive until the signal completes.
int cq_cmd_signal_event(cq_command* command, uint32_t pipe, const cq_event* event)
{
    if (command == nullptr || event == nullptr) {
        return CQ_BAD;
    }
    if (pipe > CQ_PIPE_NONE) {
        return CQ_FAILED;
    }
    fill_command(command, Kmd::GLES_CMD_OP_SIGNAL, pipe, pipe != CQ_PIPE_NONE, 1, event->slot, event->token,
                 TOKEN_COMPLETES, event->value);
    return CQ_OK;
}

int cq_cmd_wait_event(cq_command* command, uint32_t pipe, const cq_event* event)
{
    if (command == nullptr || event == nullptr) {
        return CQ_BAD;
    }
    // A wait carries no token, so submitting it marks nothing as outstanding. The pipe is cut to
    // three bits rather than checked.
    fill_command(command, Kmd::GLES_CMD_OP_WAIT, pipe & 7u, true, 0, event->slot, 0, TOKEN_NONE, event->value);
    return CQ_OK;
}

int cq_cmd_signal_kernel(cq_command* command, const cq_event* event)
{
    if (command == nullptr || event == nullptr) {
        return CQ_BAD;
    }
    fill_command(command, Kmd::GLES_CMD_OP_SIGNAL, 0, false, 1, event->slot, event->token, TOKEN_COMPLETES_IN_KERNEL,
                 event->value);
    return CQ_OK;
}

void cq_cmd_barrier(cq_command* command)
{
    fill_command(command, Kmd::GLES_CMD_OP_BARRIER, 0, false, kBarrierFlag, 0, 0, TOKEN_NONE, 0);
}

int cq_queue_signal_event(cq_queue* queue, uint32_t pipe, const cq_event* event)
{
    cq_command command;
    int result = cq_cmd_signal_event(&command, pipe, event);
    return result != CQ_OK ? result : cq_queue_submit(queue, &command, 1);
}

int cq_queue_submit_wait(cq_queue* queue, uint32_t pipe, const cq_event* event)
{
    cq_command command;
    int result = cq_cmd_wait_event(&command, pipe, event);
    return result != CQ_OK ? result : cq_queue_submit(queue, &command, 1);
}

// Sets the hold token in the kernel first, so that it is in place before the signal carrying the
// same token enters the ring. The barrier goes ahead of the signal, and the caller still has to
// kick the queue.
int cq_queue_submit_signal(cq_queue* queue, const cq_event* event, uint32_t value)
{
    if (queue == nullptr || event == nullptr) {
        return CQ_BAD;
    }
    base_hold_token hold = {event->token, value};
    if (base_set_hold_token(queue->context, &hold) != 0) {
        return CQ_FAILED;
    }
    cq_command commands[2];
    cq_cmd_barrier(&commands[0]);
    cq_cmd_signal_kernel(&commands[1], event);
    return cq_queue_submit(queue, commands, 2);
}

int cq_queue_is_lost(const cq_queue* queue)
{
    return queue != nullptr && queue_lost(queue) ? 1 : 0;
}

// Picks by position in the array, which need not agree with the kind in the control page that
// cq_queue_select goes by.
cq_queue* cq_queue_by_index(cctx_context* context, uint32_t index)
{
    return index < 2 ? context->cq.queues[index] : nullptr;
}

void cq_queue_set_kind(cq_queue* queue, uint32_t kind)
{
    if (queue != nullptr) {
        put<uint32_t>(queue->control, CQ_CTRL_KIND, kind);
    }
}

// Recovers one queue without firing outstanding tokens, unlike cq_context_reset. It also clears
// active, which belongs to the whole context and not just to this queue.
int cq_queue_reset_one(cq_queue* queue)
{
    if (queue == nullptr) {
        return CQ_BAD;
    }
    // A submission that raced the reset's check writes under this mutex.
    pthread_mutex_lock(&queue->mutex);
    queue_recover(queue);
    pthread_mutex_unlock(&queue->mutex);
    __atomic_store_n(&queue->owner->active, 0, __ATOMIC_RELEASE);
    return CQ_OK;
}

// Blocks until the work already in the queue has passed a barrier and a signal behind it. The wait
// has no time limit, so it is entered only if both the submit and the kick succeeded; without the
// kick the signal might not be published at all.
int cq_queue_drain(cq_queue* queue)
{
    if (queue == nullptr) {
        return CQ_BAD;
    }
    // 9 is bits 0 and 3: bit 0 asks for a token, without which no completion could wake the wait.
    cq_event* event = cq_event_create(queue->context, 9);
    if (event == nullptr) {
        return CQ_FAILED;
    }
    int result = base_set_top_notify(queue->context, event->token) == 0 ? CQ_OK : CQ_FAILED;
    cq_command commands[2];
    cq_cmd_barrier(&commands[0]);
    cq_cmd_signal_event(&commands[1], CQ_PIPE_NONE, event);
    if (result == CQ_OK) {
        result = cq_queue_submit(queue, commands, 2);
    }
    if (result == CQ_OK) {
        result = cq_queue_kick(queue);
    }
    if (result == CQ_OK) {
        cq_event_wait(event);
    }
    cq_event_release(event);
    return result;
}

// ---- events -----------------------------------------------------------------------

void cq_thread_delivers_completions(int delivers)
{
    t_delivers_completions = delivers != 0;
}

// Returns an event with one reference, or null. Bit 0 of flags asks for a token; without it the
// event has only a semaphore slot, and its token stays 0. May block while tokens are short.
cq_event* cq_event_create(cctx_context* context, int32_t flags)
{
    if (context == nullptr) {
        return nullptr;
    }
    if (flags == 0) {
        // Zero selects the default, bits 0 to 3, which includes a token.
        flags = 15;
    }
    // Bit 3 cannot be combined with bit 5 or 6, so 0x28 is refused while 15 passes.
    if ((flags & 0x60) != 0 && (flags & 8) != 0) {
        return nullptr;
    }
    cq_event* event = static_cast<cq_event*>(calloc(1, sizeof(cq_event)));
    if (event == nullptr) {
        return nullptr;
    }
    if (osu_sync_object_init(&event->sync) != 0) {
        free(event);
        return nullptr;
    }
    cq_context* cq = &context->cq;
    event->flags = flags;
    event->context = context;
    event->cq = cq;
    event->serial = __atomic_add_fetch(&cq->event_serial, 1, __ATOMIC_ACQ_REL);
    event->destroy = cq_event_destroy;
    event->refs = 1;
    // calloc left 0 here, which is a valid descriptor that cq_event_destroy would close.
    event->fd = -1;
    if (cq_sem_slot_alloc(&cq->sem, &event->slot, &event->value) != CQ_OK) {
        osu_sync_object_term(&event->sync);
        free(event);
        return nullptr;
    }
    if ((flags & 1) == 0) {
        return event;
    }
    // Tokens come back as the work holding them retires, however late a
    // loaded machine delivers its completions: while work is in flight the
    // wait goes on until a token is free or the device is lost.  Only the
    // tries made with nothing in flight, when no completion can free a
    // token, count against the patience.
    // The thread that delivers completions frees no token while it waits
    // here, so for it every try counts.
    int32_t token = cq_token_alloc(&cq->tokens);
    uint32_t idle_tries = 0;
    while (token < 0 && idle_tries < kTokenRetries && cq_queues_lost(cq) == 0) {
        if (t_delivers_completions || !work_in_flight(cq)) {
            ++idle_tries;
        }
        __atomic_add_fetch(&cq->token_waits, 1, __ATOMIC_ACQ_REL);
        osu_usleep(1000);
        token = cq_token_alloc(&cq->tokens);
    }
    if (token < 0) {
        cq_sem_slot_free(&cq->sem, event->slot);
        osu_sync_object_term(&event->sync);
        free(event);
        CDBG_ERROR(CDBG_MODULE_CQ, "token timeout!");
        return nullptr;
    }
    event->token = static_cast<uint32_t>(token);
    // The token keeps a plain pointer to the event and takes no reference. That works because
    // cq_event_destroy puts the token, and with it this callback, before it frees the event.
    if (cq_token_add_callback(&cq->tokens, event->token, cq_event_token_done, event, context) != CQ_OK) {
        cq_token_put(&cq->tokens, event->token);
        cq_sem_slot_free(&cq->sem, event->slot);
        osu_sync_object_term(&event->sync);
        free(event);
        return nullptr;
    }
    return event;
}

void cq_event_retain(cq_event* event)
{
    if (event != nullptr) {
        __atomic_add_fetch(&event->refs, 1, __ATOMIC_ACQ_REL);
    }
}

void cq_event_release(cq_event* event)
{
    if (event == nullptr) {
        return;
    }
    if (__atomic_sub_fetch(&event->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        event->destroy(event);
    }
}

void cq_event_release_checked(cq_event* event)
{
    if (event != nullptr && __atomic_load_n(&event->refs, __ATOMIC_ACQUIRE) != 0) {
        cq_event_release(event);
    }
}

// Adds to the event's own list, which cq_event_token_done runs when the token completes. An event
// without a token would not be called back that way, so it is refused.
int cq_event_add_callback(cq_event* event, cq_callback callback, void* user_data)
{
    if (event == nullptr) {
        return CQ_BAD;
    }
    if ((event->flags & 1) == 0) {
        return CQ_FAILED;
    }
    cq_callback_node* node = static_cast<cq_callback_node*>(calloc(1, sizeof(cq_callback_node)));
    if (node == nullptr) {
        return CQ_FAILED;
    }
    node->callback = callback;
    node->user_data = user_data;
    cutils_list_push_front(&event->callbacks, &node->link);
    return CQ_OK;
}

// Compares only the function, not user_data, so if the same callback was added twice the newer one
// goes and the older stays.
void cq_event_remove_callback(cq_event* event, cq_callback callback)
{
    if (event == nullptr) {
        return;
    }
    for (cutils_list_node* node = event->callbacks.first; node != nullptr; node = node->next) {
        if (reinterpret_cast<cq_callback_node*>(node)->callback == callback) {
            cutils_list_remove(&event->callbacks, node);
            free(node);
            // Must leave here, because the loop step would read next from the freed node.
            return;
        }
    }
}

// Signals from the CPU, waking threads through the sync object and device waits through the slot.
// The token is left as it is.
void cq_event_signal(cq_event* event)
{
    osu_sync_object_signal(&event->sync);
    if (event->slot != 0) {
        store_u64(event->slot, event->value);
    }
}

void cq_event_wait(cq_event* event)
{
    osu_sync_object_wait(&event->sync);
}

// A zero timeout is refused rather than treated as a check without waiting. Any failure of the
// wait comes back as CQ_FAILED, so a timeout cannot be told from another error.
int cq_event_timed_wait(cq_event* event, uint64_t timeout_ns)
{
    if (timeout_ns == 0) {
        return CQ_BAD;
    }
    return osu_sync_object_timed_wait(&event->sync, timeout_ns) != 0 ? CQ_FAILED : CQ_OK;
}

int cq_event_poll_fd(cq_event* event, int timeout_ms)
{
    struct pollfd fds = {event->fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&fds, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (fds.revents & (POLLERR | POLLNVAL)) != 0) {
        return CQ_FAILED;
    }
    // The descriptor being ready stands for the signal, so the value is written to the slot here
    // on its behalf. After a timeout or an error the slot is left untouched.
    store_u64(event->slot, event->value);
    return CQ_OK;
}

// On success the event owns the descriptor, and cq_event_destroy detaches and closes it. On
// failure it stays with the caller.
int cq_event_fd_attach(cq_event* event, int fd)
{
    if (event == nullptr || fd < 0 || event->token == 0) {
        return CQ_BAD;
    }
    base_event_fd record = {{event->slot, event->value}, event->token, fd};
    if (base_event_fd_attach(event->context, &record) != 0) {
        return CQ_FAILED;
    }
    event->fd = fd;
    cq_token_set(event->cq, event->token, event->slot, event->value, 2);
    return CQ_OK;
}

int cq_event_fd_export(cq_event* event, int* fd)
{
    if (event == nullptr || fd == nullptr || event->token == 0) {
        return CQ_BAD;
    }
    base_event_fd record = {{event->slot, event->value}, event->token, -1};
    if (base_event_fd_export(event->context, &record) != 0) {
        return CQ_FAILED;
    }
    *fd = record.fd;
    // The exported descriptor belongs to the caller: event->fd is not set, so destroying the event
    // does not close it. The token is marked outstanding although no ring command was submitted
    // for it.
    cq_token_set(event->cq, event->token, event->slot, event->value, 1);
    return CQ_OK;
}

// ---- records and descriptors ------------------------------------------------------

namespace {

// Fills the record with the event's value, slot and token, then points the descriptor at it. The
// record needs memory from cq_ts_record_create and must stay allocated while the descriptor is in
// use.
int desc_event(uint8_t* descriptor, cmem_slab_handle* record, const cq_event* event, uint32_t kind)
{
    if (descriptor == nullptr || record == nullptr || record->address == 0 || event == nullptr) {
        return CQ_BAD;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(record->address);
    cq_desc_fill20(bytes, event->value, event->slot, event->token);
    Kmd::GlesDescPut(descriptor, {record->address, kind, event->token});
    // Pushes the record out of the CPU cache so that the device reads what was just written. The
    // descriptor itself is not cleaned here.
    cmem_handle_cache_clean(record, bytes, Kmd::GLES_RECORD_BYTES);
    return CQ_OK;
}

}  // namespace

int cq_ts_record_create(cctx_context* context, cmem_slab_handle* record)
{
    if (context == nullptr || record == nullptr || context->cq.state != 1) {
        return CQ_BAD;
    }
    if (cmem_handle_slab_alloc(&context->cq.record_slab, record) != 0) {
        return CQ_FAILED;
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(record->address);
    memset(bytes, 0, Kmd::GLES_RECORD_BYTES);
    cmem_handle_cache_clean(record, bytes, Kmd::GLES_RECORD_BYTES);
    return CQ_OK;
}

// Clearing the entry makes a second call on the same handle do nothing.
void cq_ts_record_free(cmem_slab_handle* record)
{
    if (record != nullptr && record->entry != nullptr) {
        cmem_handle_slab_free(record);
        record->address = 0;
        record->entry = nullptr;
    }
}

void cq_desc_fill20(uint8_t* record, uint64_t value, uint64_t address, uint32_t token)
{
    Kmd::GlesRecordPut(record, {value, address, token});
}

int cq_desc_signal_event(uint8_t* descriptor, cmem_slab_handle* record, const cq_event* event)
{
    return desc_event(descriptor, record, event, Kmd::GLES_RECORD_SIGNAL);
}

int cq_desc_wait_event(uint8_t* descriptor, cmem_slab_handle* record, const cq_event* event)
{
    return desc_event(descriptor, record, event, Kmd::GLES_RECORD_WAIT);
}

