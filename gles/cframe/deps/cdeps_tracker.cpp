// Dependency trackers: the two entry lists with their blocks, the counts
// kept up the tree, the walks that drop settled entries as they pass, and
// the waits of CPU accesses.
#include "gles/cframe/deps/cdeps_tracker.h"

#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cframe/cmar/cmar.h"

namespace {

// Records which events read and write each tracker and lets callers visit or wait for those still
// pending. Adding an entry takes a slot in a 16-slot block and takes references on the event and
// the manager's handle. Each list change is matched by own counts and by descendant counts up the
// parent chain, and visits use these counts to skip empty lists and subtrees. A visit covers
// ancestors, the tracker and its descendants, but not siblings, and also drops settled entries, so
// even a visit modifies the tree. Only event mutexes are locked here, so callers must serialise
// use of a whole tree.
constexpr uint16_t kAllFree = 0xFFFF;

enum list_mask : uint32_t {
    LIST_READERS = 1,
    LIST_WRITERS = 2,
    LIST_BOTH = 3,
};

// The two status words, read together under the event's mutex (the
// dispatcher's threads write them under it).
struct status_pair {
    int32_t requested;
    int32_t status;
};

status_pair read_statuses(const cmar_event* event)
{
    // The const is cast away only to lock the mutex; neither status is changed.
    cmar_event* e = const_cast<cmar_event*>(event);
    pthread_mutex_lock(&e->mutex);
    const status_pair pair{e->pending_status, e->status};
    pthread_mutex_unlock(&e->mutex);
    return pair;
}

// A set bit in free_mask means a free slot, so a new block starts with all 16 bits set. Each entry
// keeps its own index because block_of needs it to find the block again.
void init_block(cdeps_block* block, uint8_t embedded)
{
    memset(block, 0, sizeof(*block));
    block->free_mask = kAllFree;
    block->embedded = embedded;
    for (uint32_t i = 0; i < CDEPS_BLOCK_SLOTS; ++i) {
        block->entries[i].slot = static_cast<uint8_t>(i);
    }
}

cdeps_block* block_of(cdeps_entry* entry)
{
    // Stepping back by the slot index reaches entries[0], and subtracting the offset of entries
    // then gives the block. For slot 5 that is five entries back, so the slot field must survive
    // every reuse of the entry.
    cdeps_entry* first = entry - entry->slot;
    return reinterpret_cast<cdeps_block*>(reinterpret_cast<char*>(first) - offsetof(cdeps_block, entries));
}

void unlink_block(cdeps_block** head, cdeps_block* block)
{
    for (cdeps_block** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == block) {
            *link = block->next;
            block->next = nullptr;
            return;
        }
    }
}

cmem_slab* block_slab(cdeps_tracker* tracker)
{
    cdeps_module_state* state = cdeps_module_of(tracker->device);
    return state != nullptr ? &state->block_slab : nullptr;
}

// Keeps a block with room at the head, so the usual case needs no search. When the head is full,
// the first later block with a free bit is moved to the front, and only when there is none does
// the slab supply a new one. Null means no slab or no memory, with the list unchanged.
cdeps_entry* take_slot(cdeps_tracker* tracker, cdeps_block** head)
{
    cdeps_block* block = *head;
    if (block == nullptr || block->free_mask == 0) {
        cdeps_block* found = nullptr;
        for (cdeps_block* b = block != nullptr ? block->next : nullptr; b != nullptr; b = b->next) {
            if (b->free_mask != 0) {
                found = b;
                break;
            }
        }
        if (found != nullptr) {
            unlink_block(head, found);
        } else {
            cmem_slab* slab = block_slab(tracker);
            found = slab != nullptr ? static_cast<cdeps_block*>(cmem_slab_alloc(slab)) : nullptr;
            if (found == nullptr) {
                return nullptr;
            }
            init_block(found, 0);
        }
        found->next = *head;
        *head = found;
        block = found;
    }
    // Picks the highest free bit. With free_mask 0x7FFF, clz gives 17 and 31 - 17 is slot 14; the
    // mask then becomes 0x3FFF. The mask must be nonzero here, as clz of zero is undefined.
    const uint32_t slot = 31u - static_cast<uint32_t>(__builtin_clz(block->free_mask));
    block->free_mask = static_cast<uint16_t>(block->free_mask & ~(1u << slot));
    return &block->entries[slot];
}

// The entry owns one reference on the event and one on the manager's handle, both given back by
// cdeps_tracker_remove_entry. Holding the handle instead of the manager lets an entry outlast the
// manager that recorded it.
void store_entry(cdeps_entry* entry, cmar_event* event, cframe_manager* manager, int32_t kind)
{
    if (event != nullptr) {
        cmar_event_retain(event);
    }
    cframe_manager_handle* handle = cframe_manager_get_handle(manager);
    cframe_manager_handle_retain(handle);
    entry->event = event;
    entry->handle = handle;
    entry->kind = kind;
}

// Empties one slot and gives back its references. Counts are left to the caller, which usually
// removes several entries and adjusts once. The block itself may be freed here, so a caller must
// not touch it after removing its last entry.
void cdeps_tracker_remove_entry(cdeps_tracker* tracker, cdeps_block** head, cdeps_entry* entry)
{
    // The read cache compares bare pointers and holds no reference of its own. It has to forget
    // the event before the release below, or a later event at the same address could pass for a
    // repeat and go unrecorded.
    if (entry->event == tracker->last_event) {
        tracker->last_event = nullptr;
    }
    if (entry->event == tracker->prev_event) {
        tracker->prev_event = nullptr;
    }
    cmar_event* event = entry->event;
    cframe_manager_handle* handle = entry->handle;
    entry->event = nullptr;
    entry->handle = nullptr;
    entry->kind = 0;
    if (event != nullptr) {
        cmar_event_release(event);
    }
    cframe_manager_handle_release(handle);
    cdeps_block* block = block_of(entry);
    block->free_mask = static_cast<uint16_t>(block->free_mask | (1u << entry->slot));
    if (block->free_mask != kAllFree) {
        return;
    }
    // An empty slab block goes back to the slab. The embedded block is part of the tracker and
    // can't be freed, so it moves to the head, where take_slot finds its free slots first.
    if (block->embedded == 0) {
        unlink_block(head, block);
        cmem_slab_free(block);
    } else if (*head != block) {
        unlink_block(head, block);
        block->next = *head;
        *head = block;
    }
}

// Starts at the parent, because a tracker's own entries are counted in reader_count and
// writer_count and not in its descendant counts. Removals pass negative numbers.
void add_to_ancestors(cdeps_tracker* tracker, int32_t readers, int32_t writers)
{
    for (cdeps_tracker* a = tracker->parent; a != nullptr; a = a->parent) {
        a->desc_reader_count += readers;
        a->desc_writer_count += writers;
    }
}

// Removes the entries the predicate picks from one list; the number removed.
template <typename Pick>
uint32_t remove_where(cdeps_tracker* tracker, cdeps_block** head, Pick pick)
{
    uint32_t removed = 0;
    cdeps_block* block = *head;
    while (block != nullptr) {
        // The successor is saved first, since removing the block's last entry can free the block
        // or move it to the head.
        cdeps_block* next = block->next;
        for (uint32_t slot = CDEPS_BLOCK_SLOTS; slot-- > 0;) {
            if ((block->free_mask & (1u << slot)) != 0) {
                continue;
            }
            cdeps_entry* entry = &block->entries[slot];
            if (pick(entry)) {
                // Worked out before the removal, as the block may be gone afterwards. With
                // free_mask 0xFFFE and slot 0 in use, 0xFFFE | 1 is 0xFFFF, so this is the last
                // entry and the slot loop must stop.
                const bool last = (block->free_mask | (1u << slot)) == kAllFree;
                cdeps_tracker_remove_entry(tracker, head, entry);
                ++removed;
                if (last) {
                    break;
                }
            }
        }
        block = next;
    }
    return removed;
}

// Drops only readers with no event or a complete one; an event that ended with another final
// status stays until walk_list meets it. The new threshold spaces out the scans: if 100 readers
// shrink to 70, the next purge comes at 170.
void purge_complete_readers(cdeps_tracker* tracker)
{
    const uint32_t removed = remove_where(tracker, &tracker->readers, [](cdeps_entry* entry) {
        return entry->event == nullptr || cdeps_event_complete(entry->event) != 0;
    });
    tracker->reader_count -= removed;
    add_to_ancestors(tracker, -static_cast<int32_t>(removed), 0);
    tracker->reader_threshold = tracker->reader_count + CDEPS_READER_PURGE_MARGIN;
}

// Steps after the repeat check of a read: take a slot, record, shift the
// cache, count, purge at the threshold.
int record_reader(cdeps_tracker* tracker, cmar_event* event, cframe_manager* manager, int32_t kind)
{
    int result = GLES_STATUS_OK;
    cdeps_entry* entry = take_slot(tracker, &tracker->readers);
    if (entry == nullptr) {
        result = GLES_STATUS_NO_MEMORY;
    } else {
        store_entry(entry, event, manager, kind);
        // The cache shifts only once the entry is stored, so a read that failed for lack of memory
        // is not taken for a recorded one when it is tried again.
        tracker->prev_event = tracker->last_event;
        tracker->prev_manager = tracker->last_manager;
        tracker->prev_kind = tracker->last_kind;
        tracker->last_event = event;
        tracker->last_manager = manager;
        tracker->last_kind = kind;
        tracker->reader_count += 1;
        add_to_ancestors(tracker, 1, 0);
    }
    // The purge is tried even after a failed allocation, and its result doesn't change the status
    // returned. It may also remove the entry just added if its event is already complete.
    if (tracker->reader_count >= tracker->reader_threshold) {
        purge_complete_readers(tracker);
    }
    return result;
}

// Compares with the last two recorded reads only, so an older repeat gets a second entry. That
// costs a slot but loses no dependency. Event, manager and kind must all match.
bool is_cached_read(const cdeps_tracker* tracker, const cmar_event* event, const cframe_manager* manager, int32_t kind)
{
    return (event == tracker->last_event && manager == tracker->last_manager && kind == tracker->last_kind) ||
           (event == tracker->prev_event && manager == tracker->prev_manager && kind == tracker->prev_kind);
}

// Walks one list of one tracker: settled entries go, the others are
// offered to the callback until it answers nonzero.
int32_t walk_list(cdeps_tracker* tracker, bool readers, cdeps_visit_fn callback, void* user_data)
{
    cdeps_block** head = readers ? &tracker->readers : &tracker->writers;
    uint32_t removed = 0;
    int32_t result = 0;
    cdeps_block* block = *head;
    while (block != nullptr && result == 0) {
        cdeps_block* next = block->next;
        // Only the slots in use, highest first.
        uint32_t used = ~static_cast<uint32_t>(block->free_mask) & kAllFree;
        // The mask is a snapshot of the slots in use: free_mask 0x3FFF gives 0xC000, so slot 15 is
        // visited and then slot 14. Slots filled during the walk are not visited.
        while (used != 0) {
            const uint32_t slot = 31u - static_cast<uint32_t>(__builtin_clz(used));
            used &= ~(1u << slot);
            // The callback may have run since the snapshot was taken, so a slot freed in the
            // meantime is skipped.
            if ((block->free_mask & (1u << slot)) != 0) {
                continue;
            }
            cdeps_entry* entry = &block->entries[slot];
            // One read of the pair decides both whether the entry is
            // settled and what the callback is told.
            status_pair pair{CMAR_EVENT_COMPLETE, CMAR_EVENT_COMPLETE};
            if (entry->event != nullptr) {
                pair = read_statuses(entry->event);
            }
            if (pair.requested < 1 || pair.status < 1) {
                const bool last = (block->free_mask | (1u << slot)) == kAllFree;
                cdeps_tracker_remove_entry(tracker, head, entry);
                ++removed;
                if (last) {
                    break;  // an emptied slab block is gone
                }
                continue;
            }
            // Only entries with both statuses at 1 or above get here, so a callback can rely on a
            // non-null event. The event may still move on before the callback looks at it.
            result = callback(entry, user_data, pair.requested);
            if (result != 0) {
                break;
            }
        }
        block = next;
    }
    // The removals are booked even when the callback ended the walk early, since those entries are
    // already gone. Without this the zero tests in walk_own and has_descendants would go wrong.
    if (removed != 0) {
        if (readers) {
            tracker->reader_count -= removed;
            add_to_ancestors(tracker, -static_cast<int32_t>(removed), 0);
            tracker->reader_threshold = tracker->reader_count + CDEPS_READER_PURGE_MARGIN;
        } else {
            tracker->writer_count -= removed;
            add_to_ancestors(tracker, 0, -static_cast<int32_t>(removed));
        }
    }
    return result;
}

// Readers come before writers, and a nonzero result from the readers keeps the writers from being
// visited.
int32_t walk_own(cdeps_tracker* tracker, uint32_t lists, cdeps_visit_fn callback, void* user_data)
{
    int32_t result = 0;
    if ((lists & LIST_READERS) != 0 && tracker->reader_count != 0) {
        result = walk_list(tracker, true, callback, user_data);
    }
    if (result == 0 && (lists & LIST_WRITERS) != 0 && tracker->writer_count != 0) {
        result = walk_list(tracker, false, callback, user_data);
    }
    return result;
}

bool has_descendants(const cdeps_tracker* tracker, uint32_t lists)
{
    return ((lists & LIST_READERS) != 0 && tracker->desc_reader_count != 0) ||
           ((lists & LIST_WRITERS) != 0 && tracker->desc_writer_count != 0);
}

int32_t walk_descendants(cdeps_tracker* tracker, uint32_t lists, cdeps_visit_fn callback, void* user_data)
{
    for (cdeps_tracker* child = tracker->children; child != nullptr; child = child->sibling) {
        int32_t result = walk_own(child, lists, callback, user_data);
        // The child's counts are tested after its own lists were walked, and a subtree with no
        // entries of the wanted kind is not entered.
        if (result == 0 && has_descendants(child, lists)) {
            result = walk_descendants(child, lists, callback, user_data);
        }
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// Ancestors are walked because an access recorded on them covers this tracker too, and descendants
// because they are parts of it. The first nonzero result ends the visit and is returned.
int32_t visit(cdeps_tracker* tracker, uint32_t lists, cdeps_visit_fn callback, void* user_data)
{
    for (cdeps_tracker* a = tracker->parent; a != nullptr; a = a->parent) {
        const int32_t result = walk_own(a, lists, callback, user_data);
        if (result != 0) {
            return result;
        }
    }
    int32_t result = walk_own(tracker, lists, callback, user_data);
    if (result == 0 && has_descendants(tracker, lists)) {
        result = walk_descendants(tracker, lists, callback, user_data);
    }
    return result;
}

uint32_t remove_all(cdeps_tracker* tracker, cdeps_block** head)
{
    return remove_where(tracker, head, [](cdeps_entry*) { return true; });
}

// Zeroes the descendant counts outright instead of passing each removal upwards. The trackers
// above the starting point are not corrected here; cdeps_tracker_clear does that first.
void clear_subtree(cdeps_tracker* tracker)
{
    cdeps_tracker_cleanup(tracker);
    tracker->desc_reader_count = 0;
    tracker->desc_writer_count = 0;
    for (cdeps_tracker* child = tracker->children; child != nullptr; child = child->sibling) {
        clear_subtree(child);
    }
}

// Moves reads from the root down to the children of this tracker, so that one child can then be
// cleared without losing them for its siblings. The tracker must have a child, as its own reads
// are removed at the end. If memory runs out, it keeps its reads, although some children may
// already hold copies.
int cdeps_tracker_push_down_reads(cdeps_tracker* tracker)
{
    // The parent goes first, so its reads land on this tracker and are then passed on by the loop
    // below. A read on a grandparent thus travels down one level per call.
    if (tracker->parent != nullptr) {
        const int result = cdeps_tracker_push_down_reads(tracker->parent);
        if (result != 0) {
            return result;
        }
    }
    for (cdeps_tracker* child = tracker->children; child != nullptr; child = child->sibling) {
        for (cdeps_block* block = tracker->readers; block != nullptr; block = block->next) {
            for (uint32_t slot = CDEPS_BLOCK_SLOTS; slot-- > 0;) {
                if ((block->free_mask & (1u << slot)) != 0) {
                    continue;
                }
                const cdeps_entry* entry = &block->entries[slot];
                cframe_manager* manager = cdeps_entry_manager(entry);
                if (is_cached_read(child, entry->event, manager, entry->kind)) {
                    continue;
                }
                // Recording on the child also raises the descendant counts of this tracker and
                // those above it. The removal at the end then lowers only the ancestors' counts,
                // by the entries this tracker held itself.
                if (record_reader(child, entry->event, manager, entry->kind) != 0) {
                    return GLES_STATUS_NO_MEMORY;
                }
            }
        }
    }
    const uint32_t removed = remove_all(tracker, &tracker->readers);
    tracker->reader_count = 0;
    tracker->reader_threshold = CDEPS_READER_PURGE_MARGIN;
    add_to_ancestors(tracker, -static_cast<int32_t>(removed), 0);
    return GLES_STATUS_OK;
}

struct wait_filter {
    cframe_manager* manager;
};

int32_t wait_writer(cdeps_entry* entry, void* user_data, int32_t)
{
    const wait_filter* filter = static_cast<const wait_filter*>(user_data);
    // Queued work of the waiting manager is passed over, since waiting would block on work that
    // manager has yet to submit. The status is read again because the event may have advanced
    // since walk_list looked. With a null manager every pending writer is waited for.
    if (filter->manager != nullptr && cdeps_entry_manager(entry) == filter->manager &&
        read_statuses(entry->event).status >= CMAR_EVENT_QUEUED) {
        return 0;
    }
    cmar_event* event = entry->event;
    return cmar_events_wait(1, &event) != 0 ? GLES_STATUS_FAILED : 0;
}

}  // namespace

void* cdeps_map_alloc(void*, size_t size)
{
    return malloc(size);
}

// Sets up two empty maps, which cdeps_tracker_term ends for a tracker's copy_flush. Nothing is
// flushed here.
void cdeps_flush_set_init(cdeps_flush_set* set, cframe_manager* excluded)
{
    cutils_uintmap_init(&set->targets, nullptr, cdeps_map_alloc, free);
    cutils_uintmap_init(&set->requests, nullptr, cdeps_map_alloc, free);
    set->excluded = excluded;
}

// A requested status of 0 or below is final and wins over the current one: requested 0 with status
// 2 gives 0, while requested 1 with status 2 gives 2.
int32_t cdeps_event_value(const cmar_event* event)
{
    const status_pair pair = read_statuses(event);
    return pair.requested <= 0 ? pair.requested : pair.status;
}

int cdeps_event_complete(const cmar_event* event)
{
    return cdeps_event_value(event) == CMAR_EVENT_COMPLETE ? 1 : 0;
}

// Wider than cdeps_event_complete: any final status counts, including failure, and either of the
// two words is enough.
int cdeps_event_settled(const cmar_event* event)
{
    const status_pair pair = read_statuses(event);
    return pair.requested < 1 || pair.status < 1 ? 1 : 0;
}

int cdeps_event_unsubmitted(const cmar_event* event)
{
    const status_pair pair = read_statuses(event);
    return pair.requested > 0 && pair.status == CMAR_EVENT_QUEUED ? 1 : 0;
}

cframe_manager* cdeps_entry_manager(const cdeps_entry* entry)
{
    // The entry's reference keeps the handle valid after the manager has gone, and the atomic load
    // then yields null. Callers must therefore be ready for null even when a manager was recorded.
    return entry->handle != nullptr ? __atomic_load_n(&entry->handle->manager, __ATOMIC_ACQUIRE) : nullptr;
}

int cdeps_tracker_init(cdeps_tracker* tracker, cctx_context* context)
{
    memset(tracker, 0, sizeof(*tracker));
    init_block(&tracker->reader_block, 1);
    init_block(&tracker->writer_block, 1);
    // Both lists start with blocks inside the tracker, so the first 16 entries of each need no
    // allocation. The list heads point into the structure, so an initialised tracker must not be
    // copied or moved.
    tracker->readers = &tracker->reader_block;
    tracker->writers = &tracker->writer_block;
    tracker->reader_threshold = CDEPS_READER_PURGE_MARGIN;
    tracker->state = CDEPS_STATE_UNKNOWN;
    tracker->device = context;
    cdeps_flush_set_init(&tracker->copy_flush, nullptr);
    return GLES_STATUS_OK;
}

void cdeps_tracker_term(cdeps_tracker* tracker)
{
    // Clearing comes before the unlinking, because it needs the parent chain to take this
    // subtree's entries out of the ancestors' counts.
    cdeps_tracker_clear(tracker);
    cdeps_tracker* parent = tracker->parent;
    if (parent != nullptr) {
        for (cdeps_tracker** link = &parent->children; *link != nullptr; link = &(*link)->sibling) {
            if (*link == tracker) {
                *link = tracker->sibling;
                break;
            }
        }
        tracker->sibling = nullptr;
        tracker->parent = nullptr;
    }
    if (tracker->depth_event != nullptr) {
        cmar_event_release(tracker->depth_event);
        tracker->depth_event = nullptr;
    }
    cframe_manager_handle_release(tracker->depth_handle);
    tracker->depth_handle = nullptr;
    cutils_uintmap_term(&tracker->copy_flush.targets);
    cutils_uintmap_term(&tracker->copy_flush.requests);
}

// A child that already has a parent is left where it is. Otherwise its whole subtree is added to
// the tracker and everything above it: 2 own readers and 3 below add 5 to each.
void cdeps_tracker_link_child(cdeps_tracker* tracker, cdeps_tracker* child)
{
    if (child->parent != nullptr) {
        return;
    }
    child->sibling = tracker->children;
    tracker->children = child;
    child->parent = tracker;
    const int32_t readers = static_cast<int32_t>(child->reader_count) + child->desc_reader_count;
    const int32_t writers = static_cast<int32_t>(child->writer_count) + child->desc_writer_count;
    for (cdeps_tracker* a = tracker; a != nullptr; a = a->parent) {
        a->desc_reader_count += readers;
        a->desc_writer_count += writers;
    }
}

int cdeps_add_reader(cdeps_tracker* tracker, cmar_event* event, cframe_manager* manager, int32_t kind)
{
    if (is_cached_read(tracker, event, manager, kind)) {
        return GLES_STATUS_OK;
    }
    return record_reader(tracker, event, manager, kind);
}

// Complete writers are purged on every call, without the threshold used for readers, and repeats
// are not filtered. On failure the new writer is not recorded, but the purge and its counts stand.
int cdeps_add_writer(cdeps_tracker* tracker, cmar_event* event, cframe_manager* manager, int32_t kind)
{
    const uint32_t removed = remove_where(tracker, &tracker->writers, [](cdeps_entry* entry) {
        return entry->event == nullptr || cdeps_event_complete(entry->event) != 0;
    });
    tracker->writer_count -= removed;
    add_to_ancestors(tracker, 0, -static_cast<int32_t>(removed));
    cdeps_entry* entry = take_slot(tracker, &tracker->writers);
    if (entry == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    store_entry(entry, event, manager, kind);
    tracker->writer_count += 1;
    add_to_ancestors(tracker, 0, 1);
    return GLES_STATUS_OK;
}

// Clears the read cache only; entries for the event stay in the lists. The next read with this
// event is recorded anew, even if it repeats an earlier one.
int cdeps_tracker_forget_event(cdeps_tracker* tracker, cmar_event* event)
{
    if (tracker->last_event == event) {
        tracker->last_event = nullptr;
    }
    if (tracker->prev_event == event) {
        tracker->prev_event = nullptr;
    }
    return GLES_STATUS_OK;
}

// Empties this tracker's own lists and leaves children and the ancestors' counts alone.
// cdeps_tracker_clear adjusts those counts before it gets here.
void cdeps_tracker_cleanup(cdeps_tracker* tracker)
{
    remove_all(tracker, &tracker->readers);
    remove_all(tracker, &tracker->writers);
    tracker->reader_count = 0;
    tracker->writer_count = 0;
    tracker->reader_threshold = CDEPS_READER_PURGE_MARGIN;
}

int cdeps_tracker_clear(cdeps_tracker* tracker)
{
    // Has to run before clear_subtree, which zeroes the counts used here. With 2 own readers and 3
    // below, each ancestor loses 5.
    add_to_ancestors(tracker, -(static_cast<int32_t>(tracker->reader_count) + tracker->desc_reader_count),
                     -(static_cast<int32_t>(tracker->writer_count) + tracker->desc_writer_count));
    clear_subtree(tracker);
    return GLES_STATUS_OK;
}

// Reads held by ancestors also cover the siblings, so they are first copied down to every child,
// this tracker included, and then cleared only here. If the copying fails, nothing is cleared.
// Writers on ancestors stay where they are.
int cdeps_tracker_discard(cdeps_tracker* tracker)
{
    if (tracker->parent != nullptr) {
        const int result = cdeps_tracker_push_down_reads(tracker->parent);
        if (result != 0) {
            return result;
        }
    }
    return cdeps_tracker_clear(tracker);
}

int32_t cdeps_tracker_visit_readers(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data)
{
    return visit(tracker, LIST_READERS, callback, user_data);
}

int32_t cdeps_tracker_visit_writers(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data)
{
    return visit(tracker, LIST_WRITERS, callback, user_data);
}

int32_t cdeps_tracker_visit_all(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data)
{
    return visit(tracker, LIST_BOTH, callback, user_data);
}

int32_t cdeps_wait_entry(cdeps_entry* entry, void* manager, int32_t)
{
    // The user data is the manager itself, not a wait_filter as in wait_writer. Null turns the
    // exception off, which is how cdeps_tracker_wait_all waits for everything.
    if (manager != nullptr && cdeps_entry_manager(entry) == manager && cdeps_event_unsubmitted(entry->event) != 0) {
        return 0;
    }
    cmar_event* event = entry->event;
    return cmar_events_wait(1, &event) != 0 ? GLES_STATUS_FAILED : 0;
}

// Waits for writers only, so pending reads don't hold up the caller. The first failed wait ends
// the visit, and later writers are then not waited for.
int cdeps_tracker_wait(cdeps_tracker* tracker, cframe_manager* manager)
{
    wait_filter filter{manager};
    return visit(tracker, LIST_WRITERS, wait_writer, &filter);
}

int cdeps_tracker_wait_all(cdeps_tracker* tracker)
{
    return visit(tracker, LIST_BOTH, cdeps_wait_entry, nullptr);
}

namespace {

// A defined child keeps its state, but the walk still goes on below it, as its own children may
// not be defined.
void set_state_below(cdeps_tracker* tracker, int32_t state)
{
    for (cdeps_tracker* child = tracker->children; child != nullptr; child = child->sibling) {
        if (child->state != CDEPS_STATE_DEFINED) {
            child->state = state;
        }
        set_state_below(child, state);
    }
}

}  // namespace

// The tracker takes the state unconditionally, while relatives take it only if not yet defined.
// Setting CDEPS_STATE_UNDEFINED changes an unknown parent but leaves a defined one alone. Siblings
// are not touched.
void cdeps_tracker_set_state(cdeps_tracker* tracker, int32_t state)
{
    tracker->state = state;
    for (cdeps_tracker* a = tracker->parent; a != nullptr; a = a->parent) {
        if (a->state != CDEPS_STATE_DEFINED) {
            a->state = state;
        }
    }
    set_state_below(tracker, state);
}

void cdeps_tracker_note_depth_use(cdeps_tracker* tracker, cframe_manager* manager, cmar_event* event, uint8_t write)
{
    cmar_event* held = tracker->depth_event;
    if (held != nullptr) {
        cframe_manager* owner = tracker->depth_handle != nullptr
                                    ? __atomic_load_n(&tracker->depth_handle->manager, __ATOMIC_ACQUIRE)
                                    : nullptr;
        // Applies when the previous depth use is still queued, belongs to the same live manager,
        // and at least one of the two uses writes. Two reads don't count.
        if ((write != 0 || tracker->depth_write != 0) && owner != nullptr && owner == manager &&
            cdeps_event_value(held) == CMAR_EVENT_QUEUED) {
            cframe_manager_set_tracker_stats(manager);
        }
        // The references for this event are already held, so only the write flag changes, and it
        // takes the newest value instead of merging both.
        if (event == held) {
            tracker->depth_write = write;
            return;
        }
        cmar_event_release(held);
        cframe_manager_handle_release(tracker->depth_handle);
        tracker->depth_event = nullptr;
        tracker->depth_handle = nullptr;
    }
    if (event != nullptr) {
        cmar_event_retain(event);
    }
    tracker->depth_event = event;
    tracker->depth_handle = cframe_manager_get_handle(manager);
    cframe_manager_handle_retain(tracker->depth_handle);
    tracker->depth_write = write;
}
