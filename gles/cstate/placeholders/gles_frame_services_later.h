// PLACEHOLDER services the framebuffer flushes and glFinish call in the GL
// objects built later: fence syncs, query objects and GPU mipmap
// generation.  None of those objects can exist yet (glFenceSync,
// glBeginQuery and glGenerateMipmap fail), so each answers for the record
// its owner will keep: with nothing in it (no outstanding fence, no active
// query, no texture object) there is nothing to keep, arm or wait for and
// the answer is 0.  Should the record hold anything, the command logs once,
// records GL_INVALID_OPERATION and the service fails with status 3: they
// never stand in for work that was asked for and not done.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H

struct cframe_manager;
struct cmar_event;
struct gles_context;

// Fence syncs: the context's pending-event list, which only fence creation
// reads; 0 or 3.
int gles_sync_track_event(gles_context* context, cmar_event* event);
int gles_sync_track_frame(gles_context* context, cframe_manager* manager);
// Waits for the fence gate, held while a fence the context made is
// outstanding; 0 or 3.
int gles_sync_finish(gles_context* context);

// Query objects: arms the active queries on a frame that is being flushed;
// 0 or 3.
int gles_query_frame_hook(gles_context* context, cframe_manager* manager, int close_only);

// GPU mipmap generation: returns when the context's texture jobs are done;
// fails the command when it cannot tell.
void gles_texture_wait_gpu_jobs(gles_context* context);

#endif
