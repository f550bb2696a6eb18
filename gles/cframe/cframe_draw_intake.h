// The draw path's intake: what a GL draw, dispatch or draw texture hands
// its frame manager once its descriptors are built.  The resources the job
// reads and writes and the objects it keeps alive are recorded with the
// open render list; the draw record's jobs then join the frame.
#ifndef GLES_CFRAME_CFRAME_DRAW_INTAKE_H
#define GLES_CFRAME_CFRAME_DRAW_INTAKE_H

#include <stdint.h>

#include "gles/cframe/cframe_draw.h"
#include "gles/cframe/cframe_manager.h"

// 0, 2 when memory runs out, 3 without a manager or for an entry without
// an instance or with a slot past the render list's five.
int cframe_manager_add_writes(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count);
int cframe_manager_add_reads(cframe_manager* manager, const cframe_draw_resource* entries, uint32_t count);
// Keeps each object (null entries are skipped) until the render list
// completes; 0, 2 or 3 without a manager.
int cframe_manager_add_waits(cframe_manager* manager, cframe_refcounted* const* objects, uint32_t count);
// Adds the draw record's jobs to the current frame: the barrier job ahead
// of the others, each job into the list of its record kind with its
// dependencies, the attachment components the draw writes and reads, and
// the frame's storage sizes.  0 or the recording's status (3 without a
// manager or outside the render area, 2 out of memory).
int cframe_manager_add_job(cframe_manager* manager, cstate_draw_record* draw);

// The thread storage of the open render list's jobs: grown to the largest
// size the frame's draws asked for (0, 2 without memory, 3 for a size past
// the largest TlsSize code), and bound into the thread-storage descriptor
// of a binning job (through its draw-call descriptor) or a compute job;
// other jobs, and descriptors without one, are left alone.
int cframe_manager_grow_thread_storage(cframe_manager* manager);
int cframe_manager_grow_thread_storage_to(cframe_manager* manager, uint64_t wanted);
int cframe_job_bind_thread_storage(const cstate_job_entry* entry, cframe_manager* manager);

// The frame's depth-trivial and stencil-trivial flags: each draw ANDs its
// own in; a new frame starts both at 1.  No effect on a null manager.
void cframe_manager_and_depth_trivial(cframe_manager* manager, uint8_t value);
void cframe_manager_and_stencil_trivial(cframe_manager* manager, uint8_t value);
uint8_t cframe_manager_depth_trivial(cframe_manager* manager);
uint8_t cframe_manager_stencil_trivial(cframe_manager* manager);
// What a new frame starts with: both trivial flags 1, no storage asked.
void cframe_manager_reset_draw_facts(cframe_manager* manager);
// The sticky draw flag: ORs the tile flag of every draw, recorded or not.
void cframe_manager_note_draw_flag(cframe_manager* manager, uint8_t flag);
uint8_t cframe_manager_draw_flag(cframe_manager* manager);
// Whether the draw framebuffer is flushed after the next draw.
uint8_t cframe_manager_flush_after_draw(cframe_manager* manager);
void cframe_manager_set_flush_after_draw(cframe_manager* manager, uint8_t value);
// After a failed registration: the attachment's trackers forget what the
// render list's draws have noted in them, so that the next draw records
// its accesses again, and the next draw checks the targets afresh (kind 0
// stencil, 1 depth, 2 every colour attachment, 3 depth and stencil).
void cframe_manager_reset_attachment(cframe_manager* manager, uint32_t kind);

#endif
