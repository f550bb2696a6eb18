// PLACEHOLDER services the framebuffer flushes and glFinish call in the GL
// objects built later: fence syncs, query objects, GPU mipmap generation
// and the frame managers' present mode.  None of those objects can exist
// yet (glFenceSync, glBeginQuery and glGenerateMipmap fail), so each of
// these answers what its owner answers when it has none: no pending
// event to keep for a fence, no active query to arm, no texture job in
// flight, a frame manager without a present mode.  They never stand in
// for work that was asked for and not done.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H

#include <stdint.h>

struct cframe_manager;
struct cmar_event;
struct gles_context;

// Fence syncs: the context's pending-event list, which only fence creation
// reads; 0 or 2.
int gles_sync_track_event(gles_context* context, cmar_event* event);
int gles_sync_track_frame(gles_context* context, cframe_manager* manager);
// Waits for the fence gate, held while a fence the context made is
// outstanding; 0 or 3.
int gles_sync_finish(gles_context* context);

// Query objects: arms the active queries on a frame that is being flushed;
// 0 or a status.
int gles_query_frame_hook(gles_context* context, cframe_manager* manager, int close_only);

// GPU mipmap generation: returns when the context's texture jobs are done.
void gles_texture_wait_gpu_jobs(gles_context* context);

// The frame manager's present kind (cframe_manager_get_present_kind, set for
// application framebuffers and direct presentation); 0 when none was set.
uint32_t gles_frame_present_kind(cframe_manager* manager);

#endif
