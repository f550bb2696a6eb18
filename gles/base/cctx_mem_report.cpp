/*
 * Runs one process-wide background thread that turns queued contexts into text reports of their
 * memory channels and submits each one. A request takes a reference on its context, appends a node
 * to the pending list and posts the semaphore; the thread takes the whole list, writes each report
 * into the one shared buffer, then gives the references back. Static mutex 10 guards the record
 * pointer and the record's own mutex guards the queue; where both are held, the static one is
 * taken first. Starts and releases must pair up, since the last release stops and joins the
 * thread.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include "gles/base/cctx.h"
#include "gles/base/cctx_mem_report.h"
#include "gles/base/osu.h"
#include "umd/utils/secure/securec.h"

namespace {

// Room for the name line, the totals and one channel with all 64 buckets.
constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kTotalsBytes = 56;
constexpr uint64_t kChannelBytes = 3664;
constexpr uint64_t kMaxOutstanding = 10;

cctx_mem_report* g_report = nullptr;  // guarded by static mutex 10
// The record the calling thread writes reports into: the report thread's
// own, which stays valid while its stop waits for it.
thread_local cctx_mem_report* t_writer = nullptr;

// The link must stay the first member, because list nodes are cast straight back to pending_node.
struct pending_node {
    cutils_list_node link;
    cctx_context* context;
};

void* map_alloc(void*, size_t size)
{
    return size == 0 ? nullptr : malloc(size);
}

void map_free(void* pointer)
{
    free(pointer);
}

pthread_mutex_t* process_mutex()
{
    return osu_static_mutex(OSU_STATIC_MUTEX_MEMORY_REPORT);
}

uint64_t context_key(const cctx_context* context)
{
    return reinterpret_cast<uint64_t>(context);
}

// A heap's span list changes under the heap's mutex while its owner
// allocates and frees.
bool heap_holds_memory(cmem_heap* heap)
{
    pthread_mutex_lock(&heap->mutex);
    bool holds = heap->allocator.spans.first != nullptr;
    pthread_mutex_unlock(&heap->mutex);
    return holds;
}

// The memory module's totals: bytes held in regions, bytes reclaimable
// (kept for reuse and given back by purging), and the context's heaps that
// hold memory.
void memory_totals(cctx_context* context, uint64_t* allocated, uint64_t* purged, uint32_t* heaps)
{
    cmem_context_state* memory = &context->memory;
    *allocated = 0;
    *purged = 0;
    *heaps = 0;
    // Set by the creating thread once the module is up (release).
    if (!__atomic_load_n(&memory->initialised, __ATOMIC_ACQUIRE)) {
        return;
    }
    cmem_manager_lock(&memory->manager);
    *allocated = memory->manager.region_bytes;
    *purged = memory->manager.reclaimable_bytes;
    // The heaps are looked at after the manager lock is dropped, each under its own mutex, so the
    // three figures need not describe one instant.
    cmem_manager_unlock(&memory->manager);
    *heaps = (heap_holds_memory(&memory->program_heap) ? 1u : 0u) +
             (heap_holds_memory(&memory->default_heap) ? 1u : 0u);
}

// Writes one context's report into the buffer; false when it did not fit.
bool write_report(cctx_mem_report* report, cctx_context* context)
{
    report->length = 0;
    // The appends find the record through t_writer, so this must run on the report thread. Once
    // one append fails, fits stays false and the rest are skipped.
    bool fits = cctx_mem_report_append("%s:\n", program_invocation_short_name) != 0;
    uint64_t used = 0;
    for (uint32_t c = 0; c < CCTX_MEMORY_CHANNEL_COUNT; ++c) {
        if (!cctx_memory_channel_reported(c)) {
            continue;
        }
        const cutils_mem_counter* channel = context->channel_table[c];
        uint64_t total = 0;
        bool any = false;
        // The owner keeps allocating while these loads run, so the total and the bucket lines
        // printed later can differ slightly.
        for (uint32_t b = 0; b < channel->bucket_count; ++b) {
            total += static_cast<uint64_t>(__atomic_load_n(&channel->buckets[b].bytes, __ATOMIC_RELAXED));
            any = any || __atomic_load_n(&channel->buckets[b].allocations, __ATOMIC_RELAXED) != 0;
        }
        used += total;
        fits = fits && cctx_mem_report_append("%s (Total memory: %llu)\n", channel->name,
                                              static_cast<unsigned long long>(total));
        if (!any) {
            fits = fits && cctx_mem_report_append(" (empty)\n");
        } else {
            for (uint32_t b = 0; b < channel->bucket_count; ++b) {
                int64_t count = __atomic_load_n(&channel->buckets[b].allocations, __ATOMIC_RELAXED);
                if (count == 0) {
                    continue;
                }
                int64_t bytes = __atomic_load_n(&channel->buckets[b].bytes, __ATOMIC_RELAXED);
                fits = fits && cctx_mem_report_append(" %2u: %20llu / %llu\n", b, static_cast<unsigned long long>(count),
                                                      static_cast<unsigned long long>(bytes));
            }
        }
        fits = fits && cctx_mem_report_append("\n");
    }
    uint64_t allocated = 0;
    uint64_t purged = 0;
    uint32_t heaps = 0;
    memory_totals(context, &allocated, &purged, &heaps);
    fits = fits && cctx_mem_report_append("Total used memory: %llu\n", static_cast<unsigned long long>(used));
    fits = fits && cctx_mem_report_append("Total allocated memory: %llu\n", static_cast<unsigned long long>(allocated));
    fits = fits && cctx_mem_report_append("Total purged memory: %llu\n", static_cast<unsigned long long>(purged));
    fits = fits && cctx_mem_report_append("Total using heap: %u\n", heaps);
    return fits;
}

void produce_reports(cctx_mem_report* report, cutils_list* taken)
{
    for (cutils_list_node* node = taken->first; node != nullptr; node = node->next) {
        cctx_context* context = reinterpret_cast<pending_node*>(node)->context;
        // Nobody but the report holds it: its owner is done with it.
        if (__atomic_load_n(&context->reference_count, __ATOMIC_ACQUIRE) < 2) {
            // The node stays in the list, so its key and reference are still given back below.
            continue;
        }
        if (write_report(report, context)) {
            base_mem_report_submit(context, report->buffer, report->length);
        }
    }
    // Keys are removed before the references are dropped. After its release a context's address
    // may be reused by a new one, which a leftover key would keep from being queued.
    pthread_mutex_lock(&report->mutex);
    for (cutils_list_node* node = taken->first; node != nullptr; node = node->next) {
        cutils_uintmap_remove(&report->pending_map, context_key(reinterpret_cast<pending_node*>(node)->context),
                              nullptr);
    }
    pthread_mutex_unlock(&report->mutex);
    // A request counts as answered only once its reference is given back, so
    // whoever waits for the backlog to drain also sees the contexts released.
    uint64_t answered = 0;
    while (cutils_list_node* node = cutils_list_pop_front(taken)) {
        // Called without the report mutex, since this may be the last reference and then the
        // context is destroyed on this thread.
        cctx_context_release(reinterpret_cast<pending_node*>(node)->context);
        free(node);
        answered += 1;
    }
    pthread_mutex_lock(&report->mutex);
    report->completed += answered;
    pthread_mutex_unlock(&report->mutex);
}

void* report_thread(void* argument)
{
    cctx_mem_report* report = static_cast<cctx_mem_report*>(argument);
    prctl(PR_SET_NAME, "gpu-mem-report", 0, 0, 0);
    t_writer = report;
    for (;;) {
        osu_sem_wait(&report->wake);
        pthread_mutex_lock(&report->mutex);
        // The whole list is taken in one go, and clearing posted lets the next request post again.
        // The stop flag is read in the same locked section: requests queued before the stop are in
        // this batch, and queue_request accepts none after it.
        cutils_list taken = report->pending;
        report->pending = {nullptr, nullptr};
        report->posted = 0;
        int stop = report->stop;
        pthread_mutex_unlock(&report->mutex);
        produce_reports(report, &taken);
        if (stop) {
            return nullptr;
        }
    }
}

void report_stop(cctx_mem_report* report)
{
    pthread_mutex_lock(&report->mutex);
    report->stop = 1;
    // A wake-up already posted is enough, because the thread reads stop after it wakes.
    if (!report->posted) {
        report->posted = 1;
        sem_post(&report->wake);
    }
    pthread_mutex_unlock(&report->mutex);
    // The thread still uses the buffer, the map and the mutex while it answers its last batch, so
    // nothing is freed before the join.
    pthread_join(report->thread, nullptr);
    free(report->buffer);
    sem_destroy(&report->wake);
    cutils_uintmap_term(&report->pending_map);
    pthread_mutex_destroy(&report->mutex);
    free(report);
}

void queue_request(cctx_mem_report* report, cctx_context* context);

}  // namespace

// The pointer carries no reference and is returned after the mutex is dropped, so a caller needs a
// start of its own to keep the record alive.
cctx_mem_report* cctx_mem_report_instance(void)
{
    osu_mutex_lock(process_mutex());
    cctx_mem_report* report = g_report;
    osu_mutex_unlock(process_mutex());
    return report;
}

// Returns 1 with one reference added, or 0 when the thread could not be set up. Creation runs
// wholly under the static mutex, so two callers cannot each make a thread.
int cctx_mem_report_start(void)
{
    osu_mutex_lock(process_mutex());
    if (g_report != nullptr) {
        __atomic_add_fetch(&g_report->refs, 1, __ATOMIC_ACQ_REL);
        osu_mutex_unlock(process_mutex());
        return 1;
    }
    // Zeroed memory gives the empty list, the cleared flags and the equal counters that the queue
    // starts from.
    cctx_mem_report* report = static_cast<cctx_mem_report*>(calloc(1, sizeof(cctx_mem_report)));
    if (report == nullptr) {
        osu_mutex_unlock(process_mutex());
        return 0;
    }
    report->refs = 1;
    report->destroy = report_stop;
    cutils_uintmap_init(&report->pending_map, nullptr, map_alloc, map_free);
    int ok = 0;
    if (sem_init(&report->wake, 0, 0) == 0) {
        uint32_t reported = 0;
        for (uint32_t c = 0; c < CCTX_MEMORY_CHANNEL_COUNT; ++c) {
            reported += cctx_memory_channel_reported(c);
        }
        // If all 15 channels were reported this would be 64 + 56 + 15 * 3664 = 55080 bytes. A
        // report that needs more is not submitted.
        report->capacity = kHeaderBytes + kTotalsBytes + kChannelBytes * reported;
        report->buffer = static_cast<char*>(malloc(report->capacity));
        if (report->buffer != nullptr) {
            if (pthread_mutex_init(&report->mutex, nullptr) == 0) {
                // The record is passed as the argument because g_report is set only after the
                // thread exists.
                if (pthread_create(&report->thread, nullptr, report_thread, report) == 0) {
                    ok = 1;
                } else {
                    pthread_mutex_destroy(&report->mutex);
                }
            }
            // Each level undoes just what it made itself, so a failure at any step leaves nothing
            // behind.
            if (!ok) {
                free(report->buffer);
            }
        }
        if (!ok) {
            sem_destroy(&report->wake);
        }
    }
    if (!ok) {
        cutils_uintmap_term(&report->pending_map);
        free(report);
        osu_mutex_unlock(process_mutex());
        return 0;
    }
    g_report = report;
    osu_mutex_unlock(process_mutex());
    return 1;
}

void cctx_mem_report_release(void)
{
    osu_mutex_lock(process_mutex());
    cctx_mem_report* report = g_report;
    bool last = report != nullptr && __atomic_sub_fetch(&report->refs, 1, __ATOMIC_ACQ_REL) == 0;
    if (last) {
        // Unpublished first, so no new request reaches it; the thread is
        // joined without static mutex 10, which a context's pool thread may
        // need while the report thread destroys that context.
        g_report = nullptr;
    }
    osu_mutex_unlock(process_mutex());
    if (last) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        report->destroy(report);
    }
}

void cctx_mem_report_context(cctx_context* context)
{
    cctx_mem_report_request(context);
}

void cctx_mem_report_request(cctx_context* context)
{
    // Static mutex 10 is held throughout so that the record cannot be
    // stopped and freed under the request.
    osu_mutex_lock(process_mutex());
    cctx_mem_report* report = g_report;
    if (report == nullptr || context == nullptr) {
        osu_mutex_unlock(process_mutex());
        return;
    }
    queue_request(report, context);
    osu_mutex_unlock(process_mutex());
}

namespace {

// Called with static mutex 10 held. A request that cannot be queued is dropped without telling the
// caller.
void queue_request(cctx_mem_report* report, cctx_context* context)
{
    pthread_mutex_lock(&report->mutex);
    // The test is "greater than", so with 10 requests outstanding one more is accepted, and with
    // 11 the next is refused. A context that is already pending is not queued twice.
    if (report->stop || report->queued - report->completed > kMaxOutstanding ||
        cutils_uintmap_contains(&report->pending_map, context_key(context))) {
        pthread_mutex_unlock(&report->mutex);
        return;
    }
    // The key goes in before the node and the reference exist, so each failure below has to take
    // it out again.
    if (cutils_uintmap_insert(&report->pending_map, context_key(context), context) != 0) {
        pthread_mutex_unlock(&report->mutex);
        return;
    }
    pending_node* node = static_cast<pending_node*>(calloc(1, sizeof(pending_node)));
    if (node == nullptr) {
        cutils_uintmap_remove(&report->pending_map, context_key(context), nullptr);
        pthread_mutex_unlock(&report->mutex);
        return;
    }
    // A reference only on a context that is still alive.
    int32_t count = __atomic_load_n(&context->reference_count, __ATOMIC_ACQUIRE);
    // A failed exchange reloads count. The loop therefore ends either with the count raised, say
    // from 1 to 2, or with count at 0, when the context is already on its way out and must not be
    // revived.
    while (count != 0 && !__atomic_compare_exchange_n(&context->reference_count, &count, count + 1, false,
                                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    if (count == 0) {
        free(node);
        cutils_uintmap_remove(&report->pending_map, context_key(context), nullptr);
        pthread_mutex_unlock(&report->mutex);
        return;
    }
    node->context = context;
    cutils_list_push_back(&report->pending, &node->link);
    report->queued += 1;
    // One post covers all requests made until the thread takes the list, so a burst wakes it once.
    if (!report->posted) {
        report->posted = 1;
        sem_post(&report->wake);
    }
    pthread_mutex_unlock(&report->mutex);
}

}  // namespace

// Returns 1 when the text was added and 0 when there is no record or no room. The report thread
// uses its own record without touching static mutex 10; other threads look it up.
int cctx_mem_report_append(const char* format, ...)
{
    cctx_mem_report* report = t_writer;
    if (report == nullptr) {
        osu_mutex_lock(process_mutex());
        report = g_report;
        osu_mutex_unlock(process_mutex());
    }
    if (report == nullptr || report->length >= report->capacity) {
        return 0;
    }
    uint64_t room = report->capacity - report->length;
    va_list args;
    va_start(args, format);
    // The count of room - 1 leaves a byte for the terminator. On failure length does not move, so
    // a partly written piece is not counted.
    int written = vsnprintf_s(report->buffer + report->length, room, room - 1, format, args);
    va_end(args);
    if (written < 0) {
        return 0;
    }
    report->length += static_cast<uint64_t>(written);
    return 1;
}
