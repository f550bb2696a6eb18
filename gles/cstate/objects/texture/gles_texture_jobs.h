// GPU texture jobs of a context: the mipmap generation frame with the gate
// that lets the context wait until every submitted batch has completed.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_JOBS_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_JOBS_H

#include <semaphore.h>
#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct cframe_resource_set;
struct cmar_event;
struct gles_context;
struct gles_texture;

struct gles_texture_jobs {
    cframe_resource_set* builder;
    uint32_t in_flight;  // atomic: submitted batches not yet complete
    // Atomic: the internal error of the first batch that failed since the
    // context last waited for its texture jobs (0 none).
    int32_t failure;
    // Taken while a batch is in flight, given back when the last one ends.
    sem_t idle;
};

gles_texture_jobs* gles_texture_jobs_create(gles_context* context);
void gles_texture_jobs_destroy(gles_texture_jobs* record);
void gles_texture_jobs_wait_idle(gles_texture_jobs* record);
void gles_texture_jobs_done_cb(cmar_event* event, int32_t status, void* record);
// Waits until the context's texture job record has no batch in flight.
void gles_texture_wait_gpu_jobs(gles_context* context);

// The 3-bit channel selectors of a pixel format word; 6 without a word.
uint32_t gles_format_swizzle_r(const cobj_format* word);
uint32_t gles_format_swizzle_g(const cobj_format* word);
uint32_t gles_format_swizzle_b(const cobj_format* word);
uint32_t gles_format_swizzle_a(const cobj_format* word);

// Builds every level above the base level on the GPU (the texture
// locked); *changed reports a created or replaced level image.
void gles_texture_generate_mipmaps_gpu(gles_texture* texture, int* changed);

#endif
