// The shading-rate image state of a frame manager: whether the pending
// frame's draws used shading rates, whether an image is bound with its
// region size, and the shading-rate image descriptor that pass building
// copies behind the frame-buffer descriptor.
//
// The image is a GL texture, which lives above the frame manager: the GL
// layer registers how to describe one and how to find its current
// contents (cframe_shading_rate_set_image_ops).
#ifndef GLES_CFRAME_CFRAME_SHADING_RATE_H
#define GLES_CFRAME_CFRAME_SHADING_RATE_H

#include <stdint.h>

struct cframe_manager;
struct cobj_surface_instance;
struct cdeps_tracker;

#define CFRAME_SRD_BYTES 24u

// In field order; the descriptor follows the three bytes unaligned.
struct cframe_shading_rate_state {
    uint8_t used;
    uint8_t bound;
    uint8_t region_size;  // 8, 16 or 32 pixels
    uint8_t srd[CFRAME_SRD_BYTES];
    void* image;
};

// What the frame needs to know of a shading-rate image.
struct cframe_shading_rate_image {
    uint64_t address;
    uint32_t row_stride;
    uint32_t surface_stride;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t layout;  // bit 0 only
};
struct cframe_shading_rate_image_ops {
    // 0 with the image's description, else it cannot be had.
    int (*describe)(void* image, cframe_shading_rate_image* out);
    // 0 with the image's current contents (one reference for the caller)
    // and their tracker, else none.
    int (*current)(void* image, cobj_surface_instance** instance, cdeps_tracker** tracker);
};
void cframe_shading_rate_set_image_ops(const cframe_shading_rate_image_ops* ops);

void cframe_shading_rate_init(cframe_manager* manager);
cframe_shading_rate_state* cframe_shading_rate_mark_used(cframe_manager* manager, uint8_t used);
void cframe_shading_rate_clear_used(cframe_manager* manager);
// With an image: stores it, bound = 1 and the region size; without one:
// bound = 0 and the descriptor is zeroed (the image pointer stays).
void cframe_shading_rate_bind(cframe_shading_rate_state* state, void* image, uint8_t region_size);
// When used and bound: fills the descriptor from the image, or unbinds
// when the image cannot be described.
void cframe_shading_rate_prepare(cframe_manager* manager);
// VrsImageBound of a render job = used and bound; the job's other bits
// are kept.
void cframe_shading_rate_job_flag(cframe_manager* manager, uint8_t* job);
// At flush, when used and bound: the frame records its read of the image's
// current contents; 0 or the recording's status.
int cframe_shading_rate_record_use(cframe_manager* manager);

#endif
