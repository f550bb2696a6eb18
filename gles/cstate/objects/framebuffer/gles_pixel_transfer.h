// Pixel transfers between a pixel-pack or pixel-unpack buffer and a
// surface, run as CPU jobs of the context's job queue once the source's
// writers and the destination's accesses have completed, so that
// glReadPixels into a buffer and texture uploads from one never wait for
// the GPU on the calling thread.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_PIXEL_TRANSFER_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_PIXEL_TRANSFER_H

#include <stdint.h>

#include "gles/cobj/cobj_surface.h"

struct cdeps_tracker;
struct cmar_event;
struct gles_context;
struct gles_context_buffer;

// The layout of the pixels in buffer memory: the bytes the transfer
// covers from the buffer-side offset, where the first pixel starts in
// them, and the steps between pixels, rows and images (negative steps walk
// a flipped or rotated surface backwards).
struct gles_pixel_buffer_layout {
    uint64_t size;
    uint64_t start;
    int32_t x_step_bits;
    uint64_t x_step_bytes;
    int32_t row_pitch_bits;
    uint64_t image_pitch;
    cobj_format format;
};

struct gles_pixel_transfer_request {
    // The buffer's storage instance (no reference) and the byte offset of
    // the transfer in it.
    cobj_surface_instance* buffer_instance;
    uint64_t buffer_offset;
    cdeps_tracker* buffer_tracker;
    gles_pixel_buffer_layout buffer_layout;
    // The region of the surface (no reference on its instance).
    cobj_surface_view surface_side;
    cdeps_tracker* surface_tracker;
    uint32_t mode;
    // 1: from the surface into the buffer.
    uint8_t pack;
    // Unpack into a shared-exponent surface from pixels that are not: the
    // job first packs them on the CPU into words of this format.
    uint8_t rgb9e5_staging;
    cobj_format rgb9e5_format;
};

// Locks the pack buffer, records the write and checks it: 1 with the
// buffer's shared mutex held, or 0 (mutex released) after recording the
// error.
int gles_pack_buffer_begin_write(gles_context* context, gles_context_buffer* record, uint32_t format_row,
                                 uint64_t length, uint64_t offset, int* whole_out);
void gles_pack_buffer_end_write(gles_context_buffer* record, int resync);
// Acquires the pack buffer's storage for the write and submits the
// transfer: 1, or 0 after recording the error.
int gles_pack_buffer_job_submit(gles_context* context, cdeps_tracker* surface_tracker, gles_context_buffer* record,
                                int whole, gles_pixel_transfer_request* request);
// Submits an unpack from the buffer at `offset` into the request's
// surface region: 1, or 0 after recording the error.  `event_out` as
// below.
int gles_unpack_buffer_job_submit(gles_context* context, gles_context_buffer* record, uint64_t offset,
                                  gles_pixel_transfer_request* request, cmar_event** event_out);
// 1, or 0 after recording the error; `event_out` (optional) receives the
// job's event with a reference.
int gles_pixel_transfer_job_submit(gles_context* context, const gles_pixel_transfer_request* request,
                                   cmar_event** event_out);

#endif
