// PLACEHOLDER services the framebuffer flushes and glFinish call in the GL
// objects built later: GPU mipmap generation.  No texture object can exist
// yet (glGenerateMipmap fails), so it answers for the record its owner will
// keep: with nothing in it (no texture object) there is nothing to wait for and
// the answer is 0.  Should the record hold anything, the command logs once,
// records GL_INVALID_OPERATION and the service fails with status 3: they
// never stand in for work that was asked for and not done.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAME_SERVICES_LATER_H

struct cframe_manager;
struct cmar_event;
struct gles_context;

// GPU mipmap generation: returns when the context's texture jobs are done;
// fails the command when it cannot tell.
void gles_texture_wait_gpu_jobs(gles_context* context);

#endif
