// The flush policy over the dependency trackers: frame managers whose
// unsubmitted work touches a resource are flushed before a job depends on
// it; fresh surface instances replace contents the GPU still reads, a
// partial write having a CPU copy job fill the fresh one first; and the
// CDEPS module state with its copy executor.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx.h"
#include "umd/utils/core/layout.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"

namespace {

// One queued CPU copy. It holds its own references to both instances, the event and the wait list,
// which copy_job_free drops. The region pointer is either null or aimed at this struct's own
// range, so it stays valid after the caller's words are gone. The client, module and job fields
// are filled in at dispatch, for the cleanup to use.
struct cdeps_copy_job {
    cobj_surface_instance* old_instance;
    cobj_surface_instance* new_instance;
    cmar_event_list* list;
    cmar_event* event;
    uint64_t region_words[3];
    cobj_byte_range range;
    const cobj_byte_range* region;
    cmar_client* client;
    cdeps_module_state* module;
    cmar_job* job;
};

// The flush targets keep the access kind itself in the map's pointer-sized value, so a target
// needs no allocation of its own; value_of is the inverse.
int32_t kind_of(void* value)
{
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

void* value_of(int32_t kind)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(kind));
}

// Merges one entry's manager and kind into the flush targets: rendering
// work (11) outranks the other slots' work (9, 10), its inputs (12) all.
int32_t cdeps_collect_flush_target(cdeps_entry* entry, void* user_data, int32_t)
{
    cdeps_flush_set* set = static_cast<cdeps_flush_set*>(user_data);
    cframe_manager* manager = cdeps_entry_manager(entry);
    // A manager passed as excluded never becomes a target, so its own pending work is not flushed
    // on its behalf.
    if (set->excluded != nullptr && manager == set->excluded) {
        return 0;
    }
    // Work already submitted needs no flush, and work without a manager or of the outside kind has
    // none to flush. The copy job's writer entry is recorded with both of the latter traits, so it
    // is passed over here.
    if (cdeps_event_unsubmitted(entry->event) == 0 || manager == nullptr || entry->kind == CDEPS_ACCESS_OUTSIDE) {
        return 0;
    }
    const uint64_t key = reinterpret_cast<uint64_t>(manager);
    void* value = nullptr;
    int32_t kind = entry->kind;
    // The manager's address is the key, so each manager gets one target however many entries it
    // has.
    if (cutils_uintmap_lookup(&set->targets, key, &value) == 0) {
        // With entries visited as 9, 11, 10, 12 the held kind goes 9, then 11, stays 11 because 10
        // does not outrank it, and ends as 12. Between 9 and 10 the one visited last wins; 12 is
        // never replaced.
        const int32_t held = kind_of(value);
        if (held == CDEPS_ACCESS_SLOT0 || held == CDEPS_ACCESS_SLOT1) {
            kind = entry->kind;
        } else if (held == CDEPS_ACCESS_RENDER && entry->kind == CDEPS_ACCESS_RENDER_INPUT) {
            kind = CDEPS_ACCESS_RENDER_INPUT;
        } else {
            return 0;
        }
    }
    return cutils_uintmap_insert(&set->targets, key, value_of(kind)) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

// The visitor cannot stop the walk, so one that fails must remember it and ignore the remaining
// pairs. It must not change the map being walked.
template <typename Visit>
void for_each_pair(const cutils_uintmap* map, Visit visit)
{
    cutils_uintmap_iter iter;
    cutils_uintmap_iter_init(&iter, map);
    uint64_t key = 0;
    void* value = nullptr;
    while (cutils_uintmap_iter_next(&iter, &key, &value) == 0) {
        visit(key, value);
    }
}

// Releases the map's storage and leaves it empty and usable.
void empty_map(cutils_uintmap* map)
{
    cutils_uintmap_term(map);
    // The allocator pair is read back from the map after its term, so the new empty map goes on
    // using whatever term leaves in those two fields.
    cutils_uintmap_init(map, nullptr, map->allocate, map->free);
}

// Drops prepared requests without committing them. After run_flush_requests the map is already
// empty, so flush_set_term can call this without freeing a request twice.
void free_requests(cdeps_flush_set* set)
{
    for_each_pair(&set->requests,
                  [](uint64_t, void* value) { cframe_flush_request_free(static_cast<cframe_flush_request*>(value)); });
    empty_map(&set->requests);
}

// Prepares one flush request per target; on a failure none is kept.
int cdeps_build_flush_requests(cdeps_flush_set* set)
{
    bool failed = false;
    for_each_pair(&set->targets, [&](uint64_t key, void* value) {
        if (failed) {
            return;
        }
        // Undoes the cast made in cdeps_collect_flush_target, where the manager's address became
        // the key.
        cframe_manager* manager = reinterpret_cast<cframe_manager*>(key);
        const int32_t kind = kind_of(value);
        cframe_flush_request* request = cframe_flush_request_alloc();
        if (request == nullptr) {
            failed = true;
            return;
        }
        cframe_manager_preserve_commit(manager);
        uint8_t end_frame = 1;
        uint8_t store = 0;
        uint8_t invalidate_only = 0;
        // The kind picks the flags. Kind 12 ends the frame and stores; 11 ends the frame without
        // the store flag; 9 and 10 set invalidate_only and end the frame only when the manager has
        // a redraw pass.
        if (kind == CDEPS_ACCESS_RENDER_INPUT) {
            store = 1;
        } else if (kind != CDEPS_ACCESS_RENDER) {
            end_frame = static_cast<uint8_t>(cframe_manager_has_redraw_pass(manager));
            invalidate_only = 1;
        }
        cframe_flush_request_init(request, manager, nullptr, end_frame, 0, store, invalidate_only);
        // The map takes over the request only if both calls succeed. When either fails nothing
        // else refers to the request, so it is freed on the spot.
        if (cframe_flush_prepare(request) != 0 || cutils_uintmap_insert(&set->requests, key, request) != 0) {
            cframe_flush_request_free(request);
            failed = true;
        }
    });
    // Requests prepared before the failing one are freed too, so a caller sees either the complete
    // set or an empty one. The targets are left for the caller to empty.
    if (failed) {
        free_requests(set);
        return GLES_STATUS_FAILED;
    }
    return GLES_STATUS_OK;
}

// Commits every prepared request, also after a failure; the last nonzero
// commit result.
int run_flush_requests(cdeps_flush_set* set)
{
    int result = 0;
    for_each_pair(&set->requests, [&](uint64_t, void* value) {
        cframe_flush_request* request = static_cast<cframe_flush_request*>(value);
        const int commit = cframe_flush_commit(request);
        if (commit != 0) {
            result = commit;
        }
        // Each request is freed whatever its commit returned. The map still holds the freed
        // pointers until the loop ends, which is why it is then emptied without visiting its
        // values again.
        cframe_flush_request_free(request);
    });
    empty_map(&set->requests);
    // Emptying the targets as well makes the set reusable, which matters for the copy_flush set
    // that lives on in the tracker between copies.
    empty_map(&set->targets);
    return result;
}

int build_and_run(cdeps_flush_set* set)
{
    // Nothing to flush counts as success, and no request is allocated.
    if (set->targets.live == 0) {
        return GLES_STATUS_OK;
    }
    if (cdeps_build_flush_requests(set) != 0) {
        empty_map(&set->targets);
        return GLES_STATUS_FAILED;
    }
    return run_flush_requests(set);
}

void flush_set_term(cdeps_flush_set* set)
{
    // Frees requests that were prepared but never committed; terminating the map alone would lose
    // the pointers to them.
    free_requests(set);
    cutils_uintmap_term(&set->targets);
    cutils_uintmap_term(&set->requests);
}

// The write lists of the tree hold work of another frame manager that
// still needs a flush; decided without allocating.
bool list_has_foreign_writer(const cdeps_tracker* tracker, const cframe_manager* manager)
{
    if (tracker->writer_count == 0) {
        return false;
    }
    for (const cdeps_block* block = tracker->writers; block != nullptr; block = block->next) {
        // The index is tested before it is decremented, so the unsigned counter visits the highest
        // slot down to 0 and the loop ends without an out-of-range access.
        for (uint32_t slot = CDEPS_BLOCK_SLOTS; slot-- > 0;) {
            // A set bit marks a free slot, whose entry must not be read. With a mask of binary
            // 101, slots 0 and 2 are skipped and slot 1 is examined.
            if ((block->free_mask & (1u << slot)) != 0) {
                continue;
            }
            const cdeps_entry* entry = &block->entries[slot];
            const cframe_manager* owner = cdeps_entry_manager(entry);
            // These tests match what cdeps_collect_flush_target accepts, plus a check for settled
            // events, as the list is walked directly here. The two must stay in step: a writer
            // missed here makes cdeps_flush_writers return without flushing it. A null manager
            // excludes nobody.
            if (entry->event != nullptr && cdeps_event_settled(entry->event) == 0 &&
                cdeps_event_unsubmitted(entry->event) != 0 && owner != nullptr && owner != manager &&
                entry->kind != CDEPS_ACCESS_OUTSIDE) {
                return true;
            }
        }
    }
    return false;
}

// Each child's own list is checked first; its descendants are entered only if its descendant
// writer count is nonzero, which prunes branches without writers.
bool cdeps_subtree_has_foreign_writer(const cdeps_tracker* tracker, const cframe_manager* manager)
{
    for (const cdeps_tracker* child = tracker->children; child != nullptr; child = child->sibling) {
        if (list_has_foreign_writer(child, manager) ||
            (child->desc_writer_count != 0 && cdeps_subtree_has_foreign_writer(child, manager))) {
            return true;
        }
    }
    return false;
}

// Looks at the ancestors' own lists, then this tracker's, then everything below it. Siblings and
// other branches of the ancestors are not examined.
bool has_foreign_writer(const cdeps_tracker* tracker, const cframe_manager* manager)
{
    for (const cdeps_tracker* a = tracker->parent; a != nullptr; a = a->parent) {
        if (list_has_foreign_writer(a, manager)) {
            return true;
        }
    }
    return list_has_foreign_writer(tracker, manager) ||
           (tracker->desc_writer_count != 0 && cdeps_subtree_has_foreign_writer(tracker, manager));
}

// What cdeps_add_dependency needs to know about the new job. A null manager switches off the
// same-manager exception, so a copy job waits for every writer visited.
struct dependency_target {
    cframe_manager* manager;
    cmar_event_list* list;
    cmar_event* event;
};

int32_t cdeps_add_dependency(cdeps_entry* entry, void* user_data, int32_t)
{
    const dependency_target* target = static_cast<const dependency_target*>(user_data);
    // A job must not wait for its own event, since it could then never start.
    if (entry->event == target->event) {
        return 0;
    }
    // Work of the same manager whose event value is still above SUBMITTED adds no wait. Once the
    // value has come down to SUBMITTED or lower, it is waited for like other work.
    if (target->manager != nullptr && cdeps_entry_manager(entry) == target->manager) {
        if (cdeps_event_value(entry->event) > CMAR_EVENT_SUBMITTED) {
            return 0;
        }
    }
    // A caller without a wait list gets the flush and the recorded access, but no waits are
    // gathered.
    if (target->list == nullptr) {
        return 0;
    }
    return cmar_event_list_add(target->list, entry->event, CMAR_WAIT_INTERNAL) != 0 ? GLES_STATUS_NO_MEMORY : 0;
}

// Sets the flag for whichever entry reaches it and never looks at the event, so which entries
// count is decided entirely by the tracker's visit function.
int32_t cdeps_has_unsettled(cdeps_entry*, void* user_data, int32_t)
{
    *static_cast<uint8_t*>(user_data) = 1;
    return 0;
}

struct foreign_scan {
    cframe_manager* manager;
    uint8_t found;
};

// Returns 0 even after a hit, because callers treat a nonzero visit result as an error. An entry
// without a manager counts as foreign whenever the scan has one, unlike in the flush collection.
int32_t cdeps_foreign_unsubmitted_reader(cdeps_entry* entry, void* user_data, int32_t)
{
    foreign_scan* scan = static_cast<foreign_scan*>(user_data);
    if (cdeps_event_unsubmitted(entry->event) != 0 && cdeps_entry_manager(entry) != scan->manager) {
        scan->found = 1;
    }
    return 0;
}

// Among the writers, just those of the slot 0 kind count; a foreign rendering write does not set
// the flag.
int32_t cdeps_foreign_unsubmitted_slot0_writer(cdeps_entry* entry, void* user_data, int32_t)
{
    foreign_scan* scan = static_cast<foreign_scan*>(user_data);
    if (cdeps_event_unsubmitted(entry->event) != 0 && entry->kind == CDEPS_ACCESS_SLOT0 &&
        cdeps_entry_manager(entry) != scan->manager) {
        scan->found = 1;
    }
    return 0;
}

// Turns undefined contents into defined ones as an instance is handed
// out; true when they were undefined.
bool define_contents(cdeps_tracker* tracker)
{
    if (tracker->state != CDEPS_STATE_UNDEFINED) {
        return false;
    }
    cdeps_tracker_set_state(tracker, CDEPS_STATE_DEFINED);
    return true;
}

// A cheap test that may say yes too often but spares a visit when it says no. A tracker with a
// parent gives yes, because the parent's own counts are not looked at here.
bool may_have_readers(const cdeps_tracker* tracker)
{
    return tracker->reader_count != 0 || tracker->desc_reader_count != 0 || tracker->parent != nullptr;
}

bool may_have_entries(const cdeps_tracker* tracker)
{
    return may_have_readers(tracker) || tracker->writer_count != 0 || tracker->desc_writer_count != 0;
}

// The order is collect, flush, add waits, record. Flushing first gets other managers' pending work
// committed before the new job is made to depend on it.
int record_with_flush(cdeps_tracker* tracker, cmar_event_list* list, cmar_event* event, cframe_manager* manager,
                      int32_t kind, bool write)
{
    cdeps_flush_set set;
    cdeps_flush_set_init(&set, manager);
    // If the tracker is already busy, this call came from within another operation on it. It then
    // leaves out the flush but still adds the waits and records the access, and it leaves the busy
    // mark for the outer call to clear.
    const bool owner = tracker->busy == 0;
    tracker->busy = 1;
    int result = cdeps_tracker_visit_writers(tracker, cdeps_collect_flush_target, &set);
    // A write conflicts with earlier readers as well as writers, while a read conflicts with
    // writers alone. The same rule decides the waits further down.
    if (result == 0 && write) {
        result = cdeps_tracker_visit_readers(tracker, cdeps_collect_flush_target, &set);
    }
    if (result == 0 && owner) {
        result = build_and_run(&set);
    }
    dependency_target target{manager, list, event};
    if (result == 0) {
        result = cdeps_tracker_visit_writers(tracker, cdeps_add_dependency, &target);
    }
    if (result == 0 && write) {
        result = cdeps_tracker_visit_readers(tracker, cdeps_add_dependency, &target);
    }
    // The access is recorded last and only if all went well. After an error the tracker does not
    // list it, though flushes may already have run.
    if (result == 0) {
        result = write ? cdeps_add_writer(tracker, event, manager, kind)
                       : cdeps_add_reader(tracker, event, manager, kind);
    }
    flush_set_term(&set);
    if (owner) {
        tracker->busy = 0;
    }
    return result;
}

void copy_job_free(cdeps_copy_job* copy)
{
    cobj_surface_instance_release(copy->old_instance);
    cobj_surface_instance_release(copy->new_instance);
    // The event and the list are created together and checked afterwards, so this can run with
    // either one missing.
    if (copy->event != nullptr) {
        cmar_event_release(copy->event);
    }
    if (copy->list != nullptr) {
        cmar_event_list_release(copy->list);
    }
    free(copy);
}

// Runs on a work client. The returned pointer is what cdeps_copy_cleanup later receives as its
// result.
void* cdeps_copy_run(void* argument)
{
    cdeps_copy_job* copy = static_cast<cdeps_copy_job*>(argument);
    const int result = cobj_callback_dispatch(copy->old_instance, copy->new_instance, copy->region);
    // The event gets a final status on failure too, so jobs waiting for the copy are not left
    // hanging.
    cmar_event_set_status(copy->event, result == 0 ? CMAR_EVENT_COMPLETE : cmar_event_failure_of(result));
    return copy;
}

int cdeps_executor_init(cctx_context*, void**, cmar_executor*)
{
    return 0;
}

void cdeps_executor_term(void*, cmar_executor*)
{
}

// Hands queued copies to free work clients; 1 asks the server thread to
// come back when a client is free.
int cdeps_copy_dispatch(cmar_executor* executor, cutils_list* pending)
{
    cdeps_module_state* module = static_cast<cdeps_module_state*>(cmar_executor_user_data(executor));
    while (pending->first != nullptr) {
        // The client is taken before the job is popped, so when none is free the job keeps its
        // place at the head of the list.
        cmar_client* client = cmar_client_thread_take(executor);
        if (client == nullptr) {
            return 1;
        }
        cmar_job* job = CONTAINER_OF(cutils_list_pop_front(pending), cmar_job, link);
        cdeps_copy_job* copy = static_cast<cdeps_copy_job*>(cmar_job_payload(job));
        copy->job = job;
        copy->client = client;
        copy->module = module;
        // Counted before the post, because the client may finish at once and the cleanup's
        // decrement must not come first.
        __atomic_add_fetch(&module->outstanding_copies, 1, __ATOMIC_ACQ_REL);
        cmar_job_launched(job, 0);
        cmar_client_thread_post(client, cdeps_copy_run, copy, 0);
    }
    return 0;
}

void cdeps_copy_cleanup(cmar_executor*, void* result)
{
    cdeps_copy_job* copy = static_cast<cdeps_copy_job*>(result);
    // The module pointer is saved because the copy is freed before the count is lowered.
    cdeps_module_state* module = copy->module;
    cmar_client_thread_release(copy->client);
    // The job takes its final status from the copy's event, so it must be completed before
    // copy_job_free drops that event.
    cmar_job_complete(copy->job, cmar_event_status(copy->event));
    copy_job_free(copy);
    // The count includes one hold of the module itself, so it reaches zero only once
    // step_copy_term has given that up. With two copies running it is 3; the term makes it 2, and
    // the second cleanup brings it to 0 and signals.
    if (__atomic_sub_fetch(&module->outstanding_copies, 1, __ATOMIC_ACQ_REL) == 0) {
        osu_sync_object_signal(&module->drain_signal);
    }
}

// The copy could not be queued: the prepared flushes run all the same.
void cdeps_copy_abort(cdeps_tracker* tracker)
{
    run_flush_requests(&tracker->copy_flush);
}

// Before a copy is queued: the flushes of the frame managers whose writes
// it must follow are built (not yet run) in the tracker, and the copy is
// made to wait for those writes.
int cdeps_copy_prepare(cdeps_tracker* tracker, cdeps_copy_job* copy)
{
    cdeps_flush_set* set = &tracker->copy_flush;
    // No manager is exempt, since the copy belongs to none: even the pending writes of the manager
    // that asked for the new instance must be flushed before the copy can read their result.
    set->excluded = nullptr;
    int result = cdeps_tracker_visit_writers(tracker, cdeps_collect_flush_target, set);
    if (result == 0 && set->targets.live != 0 && cdeps_build_flush_requests(set) != 0) {
        result = GLES_STATUS_NO_MEMORY;
    }
    // The requests now carry what is needed, so the targets go on success and failure alike,
    // leaving none behind for the next copy.
    empty_map(&set->targets);
    if (result != 0) {
        free_requests(set);
        return result;
    }
    // The waits cover writers that are not submitted yet. Those events can only complete once the
    // prepared flushes run, so every path from here on has to run them, either in
    // cdeps_copy_commit or in cdeps_copy_abort.
    dependency_target target{nullptr, copy->list, copy->event};
    result = cdeps_tracker_visit_writers(tracker, cdeps_add_dependency, &target);
    if (result != 0) {
        cdeps_copy_abort(tracker);
    }
    return result;
}

// Once the copy is queued it is the resource's only access: everything
// recorded before it is dropped, and the prepared flushes run.  The last
// failing commit, else the writer's record result.
int cdeps_copy_commit(cdeps_tracker* tracker, cdeps_copy_job* copy)
{
    // Must come before the copy is added as writer, or the copy's own entry would be dropped with
    // the old ones.
    cdeps_tracker_clear(tracker);
    // With no manager and the outside kind, the copy is never picked as a flush target, yet later
    // jobs still wait for its event.
    const int result = cdeps_add_writer(tracker, copy->event, nullptr, CDEPS_ACCESS_OUTSIDE);
    const int committed = run_flush_requests(&tracker->copy_flush);
    return committed != 0 ? committed : result;
}

// Module steps, run through the context's sub-module table.
int step_slab_init(cctx_context* context)
{
    cdeps_module_state* state = cdeps_module_of(context);
    // The steps report 1 for success and 0 for failure, the reverse of the slab call's convention.
    return cmem_slab_init(&state->block_slab, context, sizeof(cdeps_block), 0) == 0 ? 1 : 0;
}

void step_slab_term(cctx_context* context)
{
    cmem_slab_term(&cdeps_module_of(context)->block_slab);
}

int step_nothing_init(cctx_context*)
{
    return 1;
}

void step_nothing_term(cctx_context*)
{
}

int step_drain_init(cctx_context* context)
{
    cdeps_module_state* state = cdeps_module_of(context);
    // The starting 1 is the module's own hold. It keeps the count above zero whenever the module
    // is merely idle, so the drain signal is not raised before the term.
    __atomic_store_n(&state->outstanding_copies, 1, __ATOMIC_RELEASE);
    return osu_sync_object_init(&state->drain_signal) == 0 ? 1 : 0;
}

void step_drain_term(cctx_context* context)
{
    osu_sync_object_term(&cdeps_module_of(context)->drain_signal);
}

int step_copy_init(cctx_context* context)
{
    cdeps_module_state* state = cdeps_module_of(context);
    state->copy_executor = cmar_executor_register(context, cdeps_executor_init, cdeps_executor_term,
                                                  cdeps_copy_dispatch, cdeps_copy_cleanup, nullptr, nullptr, nullptr,
                                                  nullptr, state);
    if (state->copy_executor == nullptr) {
        return 0;
    }
    state->copy_queue = cmar_queue_create(context, 0, nullptr);
    return state->copy_queue != nullptr ? 1 : 0;
}

// Waits until every copy handed to a client was cleaned up.
void step_copy_term(cctx_context* context)
{
    cdeps_module_state* state = cdeps_module_of(context);
    // Gives up the module's hold. If nothing else is outstanding the signal is raised right here,
    // so the wait below returns at once. Idle waits from cdeps_tracker_release_when_idle use the
    // same count and are drained too.
    if (__atomic_sub_fetch(&state->outstanding_copies, 1, __ATOMIC_ACQ_REL) == 0) {
        osu_sync_object_signal(&state->drain_signal);
    }
    osu_sync_object_wait(&state->drain_signal);
    if (state->copy_queue != nullptr) {
        cmar_queue_release(state->copy_queue);
        state->copy_queue = nullptr;
    }
}

// The copy step relies on the count and signal of the drain step: dispatch raises the count and
// step_copy_term waits on the signal. The drain step must therefore be set up before the copy step
// and torn down after it.
const cctx_submodule_entry kSteps[] = {
    {step_slab_init, step_slab_term},
    {step_nothing_init, step_nothing_term},
    {step_drain_init, step_drain_term},
    {step_copy_init, step_copy_term},
};
constexpr uint32_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

}  // namespace

// Flushes pending work of other managers that reads or writes the resource, and adds no waits and
// records nothing.
int cdeps_flush_accessors(cdeps_tracker* tracker, cframe_manager* manager)
{
    // The busy mark stops recursion: a flush begun here can lead back to the same tracker, and the
    // nested call then reports success without doing anything.
    if (tracker->busy != 0) {
        return GLES_STATUS_OK;
    }
    tracker->busy = 1;
    cdeps_flush_set set;
    cdeps_flush_set_init(&set, manager);
    int result = cdeps_tracker_visit_writers(tracker, cdeps_collect_flush_target, &set);
    if (result == 0) {
        result = cdeps_tracker_visit_readers(tracker, cdeps_collect_flush_target, &set);
    }
    if (result == 0) {
        result = build_and_run(&set);
    }
    flush_set_term(&set);
    tracker->busy = 0;
    return result;
}

int cdeps_flush_writers(cdeps_tracker* tracker, cframe_manager* manager)
{
    if (tracker->busy != 0) {
        return GLES_STATUS_OK;
    }
    tracker->busy = 1;
    // Settles the common case without building a flush set. It runs with the busy mark held, so
    // the mark has to be cleared on this early return as well.
    if (!has_foreign_writer(tracker, manager)) {
        tracker->busy = 0;
        return GLES_STATUS_OK;
    }
    cdeps_flush_set set;
    cdeps_flush_set_init(&set, manager);
    int result = cdeps_tracker_visit_writers(tracker, cdeps_collect_flush_target, &set);
    if (result == 0) {
        result = build_and_run(&set);
    }
    flush_set_term(&set);
    tracker->busy = 0;
    return result;
}

int cdeps_write_with_flush(cdeps_tracker* tracker, cmar_event_list* list, cmar_event* event, cframe_manager* manager,
                           int32_t kind)
{
    return record_with_flush(tracker, list, event, manager, kind, true);
}

int cdeps_read_with_flush(cdeps_tracker* tracker, cmar_event_list* list, cmar_event* event, cframe_manager* manager,
                          int32_t kind)
{
    return record_with_flush(tracker, list, event, manager, kind, false);
}

int cdeps_surface_acquire_attachment(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** held,
                                     uint8_t* replaced, cframe_manager* manager)
{
    if (replaced != nullptr) {
        *replaced = 0;
    }
    if (tracker == nullptr || surface == nullptr) {
        // A target bound without a surface of ours (or its tracker) has
        // no instance to renew: it keeps the one it holds.
        return GLES_STATUS_OK;
    }
    // The memo is reset before the instance can change, so it cannot go on naming an instance that
    // this call replaces.
    tracker->memo_serial = 0;
    tracker->memo_instance = nullptr;
    memset(tracker->memo_slots, 0, sizeof(tracker->memo_slots));
    const bool undefined = define_contents(tracker);
    // A surface that cannot regenerate has no fresh instance to offer, so the held one is
    // refreshed even if others still use it.
    if (surface->regenerate == nullptr) {
        *held = cobj_surface_refresh_instance(surface, *held);
        return GLES_STATUS_OK;
    }
    foreign_scan readers{manager, 0};
    if (may_have_readers(tracker)) {
        const int32_t result = cdeps_tracker_visit_readers(tracker, cdeps_foreign_unsubmitted_reader, &readers);
        if (result != 0) {
            return result;
        }
    }
    foreign_scan writers{manager, 0};
    const int32_t result = cdeps_tracker_visit_writers(tracker, cdeps_foreign_unsubmitted_slot0_writer, &writers);
    if (result != 0) {
        return result;
    }
    // The held instance stays in use if the contents were defined and no other manager has
    // unsubmitted reads or slot 0 writes on it. Submitted work does not force a replacement. When
    // one is made, the old contents are not copied over.
    if (!undefined && readers.found == 0 && writers.found == 0) {
        *held = cobj_surface_refresh_instance(surface, *held);
        return GLES_STATUS_OK;
    }
    // The old reference is given up before a new instance is taken, so if the take fails the
    // caller is left holding null.
    if (*held != nullptr) {
        cobj_surface_instance_release(*held);
        *held = nullptr;
    }
    const int taken = cobj_surface_take_instance(surface, held);
    if (taken != 0) {
        return taken;
    }
    // The recorded accesses concern the instance just given up. The caller is told of the
    // replacement even if this discard reports an error.
    const int discarded = cdeps_tracker_discard(tracker);
    if (replaced != nullptr) {
        *replaced = 1;
    }
    return discarded;
}

// For writes that replace the whole contents: a fresh instance is handed out with no copy of the
// old one. The output stays null on an error.
int cdeps_surface_acquire_discard(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** out)
{
    *out = nullptr;
    const bool undefined = define_contents(tracker);
    const bool renames = surface->regenerate != nullptr;
    uint8_t in_use = 0;
    // Readers and writers both count here, as either may still be using the current instance.
    if (renames && may_have_entries(tracker)) {
        const int32_t result = cdeps_tracker_visit_all(tracker, cdeps_has_unsettled, &in_use);
        if (result != 0) {
            return result;
        }
    }
    // A fresh instance is taken if the current one is in use or its contents were undefined.
    // Without regenerate the current instance is returned even while in use.
    if (renames && (in_use != 0 || undefined)) {
        const int taken = cobj_surface_take_instance(surface, out);
        if (taken != 0) {
            return taken;
        }
        return cdeps_tracker_discard(tracker);
    }
    *out = cobj_surface_get_instance(surface);
    return GLES_STATUS_OK;
}

// For partial writes: the untouched part must survive, so a fresh instance is first filled by a
// copy job. Unlike in the discard case, unsettled writers alone do not lead to a new instance;
// only readers or undefined contents do.
int cdeps_surface_acquire_write(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** out,
                                const uint64_t* region)
{
    *out = nullptr;
    const bool undefined = define_contents(tracker);
    const bool renames = surface->regenerate != nullptr;
    uint8_t read = 0;
    if (renames && may_have_readers(tracker)) {
        const int32_t result = cdeps_tracker_visit_readers(tracker, cdeps_has_unsettled, &read);
        if (result != 0) {
            return result;
        }
    }
    if (!renames || (read == 0 && !undefined)) {
        *out = cobj_surface_get_instance(surface);
        return GLES_STATUS_OK;
    }
    // Fetched before the take, so that it names the instance whose contents are to be copied.
    cobj_surface_instance* old_instance = cobj_surface_get_instance(surface);
    cobj_surface_instance* new_instance = nullptr;
    int result = cobj_surface_take_instance(surface, &new_instance);
    if (result != 0) {
        cobj_surface_instance_release(old_instance);
        return result;
    }
    cdeps_module_state* module = cdeps_module_of(tracker->device);
    result = cdeps_copy_job_submit(tracker->device, old_instance, new_instance,
                                   module != nullptr ? module->copy_queue : nullptr, tracker, region);
    // The job retains both instances for itself, so this local reference is dropped whether or not
    // the submit worked.
    cobj_surface_instance_release(old_instance);
    if (result != 0) {
        cobj_surface_instance_release(new_instance);
        return result;
    }
    *out = new_instance;
    return GLES_STATUS_OK;
}

// Without a tracker the copy is queued with no flushes, no waits and no recorded access. Without a
// queue it goes to the module's own copy queue.
int cdeps_copy_job_submit(cctx_context* context, cobj_surface_instance* old_instance,
                          cobj_surface_instance* new_instance, cmar_queue* queue, cdeps_tracker* tracker,
                          const uint64_t* region)
{
    cdeps_module_state* module = cdeps_module_of(context);
    if (module == nullptr) {
        return GLES_STATUS_FAILED;
    }
    cdeps_copy_job* copy = static_cast<cdeps_copy_job*>(calloc(1, sizeof(cdeps_copy_job)));
    if (copy == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The first two words form the byte range: words 256, 512, 7 give the range {256, 512}. With
    // no region given, the pointer stays null from calloc and is passed on as null.
    if (region != nullptr) {
        memcpy(copy->region_words, region, sizeof(copy->region_words));
        copy->range = {region[0], region[1]};
        copy->region = &copy->range;
    }
    copy->event = cmar_event_create(context);
    copy->list = cmar_event_list_create(context);
    if (copy->event == nullptr || copy->list == nullptr) {
        copy_job_free(copy);
        return GLES_STATUS_NO_MEMORY;
    }
    cobj_surface_instance_retain(old_instance);
    cobj_surface_instance_retain(new_instance);
    copy->old_instance = old_instance;
    copy->new_instance = new_instance;

    int result = tracker != nullptr ? cdeps_copy_prepare(tracker, copy) : GLES_STATUS_OK;
    if (result == 0) {
        result = cmar_job_submit(queue != nullptr ? queue : module->copy_queue, module->copy_executor, copy,
                                 copy->list, nullptr, nullptr, nullptr);
        // Aborting is needed here alone: when cdeps_copy_prepare fails, it has already freed or
        // run its own requests.
        if (result != 0 && tracker != nullptr) {
            cdeps_copy_abort(tracker);
        }
    }
    if (result != 0) {
        cmar_event_set_status(copy->event, cmar_event_failure_of(result));
        copy_job_free(copy);
        return result;
    }
    // The job owns its resources from here on, whatever the commit gives.
    if (tracker != nullptr) {
        result = cdeps_copy_commit(tracker, copy);
    }
    // Flushed after the tracker lists the copy as writer, and also when the commit failed, because
    // the job is queued by then. A commit error takes precedence: commit 3 with flush 5 returns 3,
    // commit 0 with flush 5 returns 5.
    const int flushed = cmar_queue_flush(queue != nullptr ? queue : module->copy_queue);
    return result != 0 ? result : flushed;
}

// The event released is the one passed as user data, not the one whose callback fires.
void cdeps_event_release_cb(cmar_event*, int32_t, void* other)
{
    cmar_event* event = static_cast<cmar_event*>(other);
    if (event != nullptr && event->owner != nullptr) {
        cmar_event_release(event);
    }
}

namespace {

// Counts the events still awaited plus one for the setup itself. Whoever lowers the count to zero
// runs the callback and frees the record.
struct idle_wait {
    int32_t pending;  // atomic
    cdeps_idle_fn done;
    void* data;
    cdeps_module_state* module;
};

void idle_wait_drop(idle_wait* wait)
{
    if (__atomic_sub_fetch(&wait->pending, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    // Read before the record is freed, since the module's count is lowered only after the callback
    // has returned. That order makes the module's term wait for the callback too.
    cdeps_module_state* module = wait->module;
    wait->done(wait->data);
    free(wait);
    if (module != nullptr && __atomic_sub_fetch(&module->outstanding_copies, 1, __ATOMIC_ACQ_REL) == 0) {
        osu_sync_object_signal(&module->drain_signal);
    }
}

void idle_event_done(cmar_event* event, int32_t, void* data)
{
    idle_wait_drop(static_cast<idle_wait*>(data));
    // Drops the reference taken in idle_watch_entry, which kept the event alive until its callback
    // ran.
    cmar_event_release(event);
}

int32_t idle_watch_entry(cdeps_entry* entry, void* data, int32_t)
{
    idle_wait* wait = static_cast<idle_wait*>(data);
    cmar_event* event = entry->event;
    // The reference and the count are both taken before the callback is registered, because it may
    // fire at once and gives both back.
    cmar_event_retain(event);
    __atomic_add_fetch(&wait->pending, 1, __ATOMIC_ACQ_REL);
    if (cmar_event_add_callback(event, idle_event_done, wait, CMAR_EVENT_COMPLETE) != 0) {
        // No callback can tell when it ends: wait for it here.
        cmar_events_wait(1, &event);
        idle_event_done(event, 0, wait);
    }
    return 0;
}

}  // namespace

void cdeps_tracker_release_when_idle(cdeps_tracker* tracker, cdeps_idle_fn done, void* data)
{
    idle_wait* wait = static_cast<idle_wait*>(calloc(1, sizeof(idle_wait)));
    if (wait == nullptr) {
        // Without a record to count them, the work is waited for here.
        cdeps_tracker_wait_all(tracker);
        done(data);
        return;
    }
    // The setup's own count keeps the callback from running while entries are still being added.
    // With two events it climbs to 3; if both finish during the visit it is back at 1, and the
    // last drop below runs the callback.
    wait->pending = 1;
    wait->done = done;
    wait->data = data;
    wait->module = cdeps_module_of(tracker->device);
    if (wait->module != nullptr) {
        // Holds the module open until the callback has run, by way of the count that
        // step_copy_term drains.
        __atomic_add_fetch(&wait->module->outstanding_copies, 1, __ATOMIC_ACQ_REL);
    }
    cdeps_tracker_visit_all(tracker, idle_watch_entry, wait);
    // With no entries to watch, this drop is the last one and the callback runs before the
    // function returns. Otherwise it may run on whichever thread finishes the last event.
    idle_wait_drop(wait);
}

cdeps_module_state* cdeps_module_of(cctx_context* context)
{
    return context != nullptr ? static_cast<cdeps_module_state*>(context->cdeps) : nullptr;
}

// Returns 1 for success and 0 for failure, not a GLES status.
int cdeps_module_init(cctx_context* context)
{
    cdeps_module_state* state = static_cast<cdeps_module_state*>(calloc(1, sizeof(cdeps_module_state)));
    if (state == nullptr) {
        return 0;
    }
    // Set before the steps run, because each step finds its state through the context.
    context->cdeps = state;
    if (cctx_modules_init(context, kSteps, kStepCount) == 0) {
        context->cdeps = nullptr;
        free(state);
        return 0;
    }
    return 1;
}

void cdeps_module_term(cctx_context* context)
{
    cdeps_module_state* state = cdeps_module_of(context);
    if (state == nullptr) {
        return;
    }
    // The steps still look the state up through the context, so the pointer is cleared and the
    // memory freed only after they are done. A second call then finds null and returns early.
    cctx_modules_term(context, kSteps, kStepCount);
    context->cdeps = nullptr;
    free(state);
}
