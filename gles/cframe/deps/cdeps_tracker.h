// Dependency trackers: every GPU-visible resource remembers the pending
// jobs that read and write it (their completion events, the frame manager
// that recorded each access and the access kind), so that a new job can
// depend on them, the frame managers holding unsubmitted work on it can be
// flushed first, and CPU accesses can wait for them.  Trackers form trees
// that mirror resources and their sub-resources; an access recorded on a
// tracker covers its whole subtree.
//
// The flush policy above the tracker, instance replacement with its copy
// jobs and the CDEPS module state are declared here too.
#ifndef GLES_CFRAME_CDEPS_TRACKER_H
#define GLES_CFRAME_CDEPS_TRACKER_H

#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/base/osu.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_manager.h"

struct cctx_context;
struct cmar_event;
struct cmar_event_list;
struct cmar_executor;
struct cmar_queue;
struct cobj_surface;
struct cobj_surface_instance;

// The event slot of a render list an access came through; 13 for an
// access outside any frame.
enum cdeps_access_kind : int32_t {
    CDEPS_ACCESS_SLOT0 = 9,
    CDEPS_ACCESS_SLOT1 = 10,
    CDEPS_ACCESS_RENDER = 11,
    CDEPS_ACCESS_RENDER_INPUT = 12,
    CDEPS_ACCESS_OUTSIDE = 13,
};

enum cdeps_tracker_state : int32_t {
    CDEPS_STATE_UNKNOWN = 0,
    CDEPS_STATE_UNDEFINED = 1,
    CDEPS_STATE_DEFINED = 2,
};

#define CDEPS_BLOCK_SLOTS 16u
#define CDEPS_READER_PURGE_MARGIN 100u

struct cdeps_entry {
    cmar_event* event;
    cframe_manager_handle* handle;
    int32_t kind;
    uint8_t slot;
};

struct cdeps_block {
    cdeps_block* next;
    uint16_t free_mask;
    uint8_t embedded;
    cdeps_entry entries[CDEPS_BLOCK_SLOTS];
};

// The working state of one flush: frame managers to flush with their
// merged access kinds, the requests prepared for them, and the manager
// whose own work is never flushed.
struct cdeps_flush_set {
    cutils_uintmap targets;
    cutils_uintmap requests;
    cframe_manager* excluded;
};

// Both maps allocate with plain host allocation.
void cdeps_flush_set_init(cdeps_flush_set* set, cframe_manager* excluded);

struct cdeps_tracker {
    cmar_event* last_event;
    cmar_event* prev_event;
    cframe_manager* last_manager;
    cframe_manager* prev_manager;
    int32_t last_kind;
    int32_t prev_kind;
    // Kept by the frame manager: when it last registered the resource.
    uint64_t memo_serial;
    cobj_surface_instance* memo_instance;
    uint8_t memo_slots[5];
    int32_t state;
    cdeps_block* readers;
    cdeps_block reader_block;
    cdeps_block* writers;
    cdeps_block writer_block;
    uint32_t reader_count;
    uint32_t writer_count;
    uint32_t reader_threshold;
    uint8_t busy;
    uint8_t depth_write;
    cctx_context* device;
    cmar_event* depth_event;
    cframe_manager_handle* depth_handle;
    cdeps_tracker* sibling;
    cdeps_tracker* children;
    cdeps_tracker* parent;
    int32_t desc_reader_count;
    int32_t desc_writer_count;
    // The flush prepared before a copy job is queued, run once it is.
    cdeps_flush_set copy_flush;
};

// A visit callback: the entry, the user data and the event's requested
// status; a nonzero result ends the visit.
typedef int32_t (*cdeps_visit_fn)(cdeps_entry* entry, void* user_data, int32_t requested_status);

int cdeps_tracker_init(cdeps_tracker* tracker, cctx_context* context);
void cdeps_tracker_term(cdeps_tracker* tracker);
void cdeps_tracker_link_child(cdeps_tracker* tracker, cdeps_tracker* child);
int cdeps_add_reader(cdeps_tracker* tracker, cmar_event* event, cframe_manager* manager, int32_t kind);
int cdeps_add_writer(cdeps_tracker* tracker, cmar_event* event, cframe_manager* manager, int32_t kind);
int cdeps_tracker_forget_event(cdeps_tracker* tracker, cmar_event* event);
int cdeps_tracker_clear(cdeps_tracker* tracker);
void cdeps_tracker_cleanup(cdeps_tracker* tracker);
int cdeps_tracker_discard(cdeps_tracker* tracker);
int32_t cdeps_tracker_visit_readers(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data);
int32_t cdeps_tracker_visit_writers(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data);
int32_t cdeps_tracker_visit_all(cdeps_tracker* tracker, cdeps_visit_fn callback, void* user_data);
int cdeps_tracker_wait(cdeps_tracker* tracker, cframe_manager* manager);
int cdeps_tracker_wait_all(cdeps_tracker* tracker);
void cdeps_tracker_set_state(cdeps_tracker* tracker, int32_t state);
void cdeps_tracker_note_depth_use(cdeps_tracker* tracker, cframe_manager* manager, cmar_event* event, uint8_t write);
// Waits for the entry's event unless it is the given manager's own
// unsubmitted work; 3 when the event failed.
int32_t cdeps_wait_entry(cdeps_entry* entry, void* manager, int32_t requested_status);
// The manager an entry was recorded by, none when it died or there was none.
cframe_manager* cdeps_entry_manager(const cdeps_entry* entry);

// Event predicates.  The value is the status the event is at or about to
// be at: its requested status once that is final, else its status.
int32_t cdeps_event_value(const cmar_event* event);
int cdeps_event_complete(const cmar_event* event);
int cdeps_event_settled(const cmar_event* event);
int cdeps_event_unsubmitted(const cmar_event* event);

// Flushing and instance replacement.
int cdeps_flush_accessors(cdeps_tracker* tracker, cframe_manager* manager);
int cdeps_flush_writers(cdeps_tracker* tracker, cframe_manager* manager);
int cdeps_write_with_flush(cdeps_tracker* tracker, cmar_event_list* list, cmar_event* event, cframe_manager* manager,
                           int32_t kind);
int cdeps_read_with_flush(cdeps_tracker* tracker, cmar_event_list* list, cmar_event* event, cframe_manager* manager,
                          int32_t kind);
int cdeps_surface_acquire_attachment(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** held,
                                     uint8_t* replaced, cframe_manager* manager);
int cdeps_surface_acquire_discard(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** out);
// The region is three 64-bit words (for buffers: offset and size first).
int cdeps_surface_acquire_write(cdeps_tracker* tracker, cobj_surface* surface, cobj_surface_instance** out,
                                const uint64_t* region);
int cdeps_copy_job_submit(cctx_context* context, cobj_surface_instance* old_instance,
                          cobj_surface_instance* new_instance, cmar_queue* queue, cdeps_tracker* tracker,
                          const uint64_t* region);
void cdeps_event_release_cb(cmar_event* event, int32_t status, void* other);

// Runs `done` once every entry the tracker's tree holds now has settled
// (at once when none is pending), for a resource whose memory must outlive
// the work still using it.  Module tear-down waits for it.
typedef void (*cdeps_idle_fn)(void* data);
void cdeps_tracker_release_when_idle(cdeps_tracker* tracker, cdeps_idle_fn done, void* data);

// The CDEPS module of a driver context.
struct cdeps_module_state {
    cmem_slab block_slab;
    cmar_queue* copy_queue;
    cmar_executor* copy_executor;
    // 1 while the module lives, plus one per copy job handed to a client
    // and not yet cleaned up, and one per release still waiting for work.
    int32_t outstanding_copies;  // atomic
    osu_sync_object drain_signal;
};
int cdeps_module_init(cctx_context* context);
void cdeps_module_term(cctx_context* context);
cdeps_module_state* cdeps_module_of(cctx_context* context);

#endif
