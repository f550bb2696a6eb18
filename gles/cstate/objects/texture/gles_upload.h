// The context's upload module and its pixel upload object: CPU pixels
// written into surfaces (directly, or through small GPU jobs for layouts
// the CPU cannot write), the deferred transfer frame that batches image
// copies, the paletted-texture decoder run as a CPU job, and the shared
// trackers of EGL-image surfaces.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_UPLOAD_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_UPLOAD_H

#include <pthread.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"

struct cctx_context;
struct cdeps_tracker;
struct cframe_manager;
struct cmar_event;
struct cobj_cpu_image;
struct gles_context;
struct gles_image;

struct gles_upload_object {
    void (*release)(gles_upload_object* object);
    int32_t refcount;  // atomic
    cctx_context* driver_context;
    pthread_mutex_t mutex;
    cframe_manager* main_manager;
    cframe_manager* transfer_manager;
};

// The part of a transfer's source it draws; a width of 0 takes the whole.
struct gles_upload_region {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// One transfer: the source region into destination at (x, y) (0, 0 for
// the whole).
struct gles_upload_job {
    cobj_surface_instance* source;
    cdeps_tracker* source_tracker;
    cobj_surface_instance* destination;
    cdeps_tracker* destination_tracker;
    int32_t x;
    int32_t y;
    gles_upload_region source_region;
};

// One plane of one slice of an image copy, counted in elements (a block
// of a compressed format is one): the source's box of its slice into the
// destination's slice at (x, y).  Slices count the layers of a 3D store,
// 0 for any other.
struct gles_upload_image_copy {
    cobj_surface* source;
    cdeps_tracker* source_tracker;
    cobj_surface* destination;
    cdeps_tracker* destination_tracker;
    gles_upload_region source_box;
    uint32_t destination_x;
    uint32_t destination_y;
    uint32_t slices[2];
    // The target mode the destination is bound with (gles_upload_target);
    // modes 2 and 4 are never batched.  A GL image copy names none: 0.
    uint32_t mode;
};

// What a transfer draws into.
struct gles_upload_target {
    cobj_surface* surface;
    uint32_t full;  // the transfer replaces all of it
    cdeps_tracker* tracker;
    uint32_t mode;
    uint32_t slice = 0;  // the layer of a layered surface drawn into
};

// A paletted level as the GL texture code hands it over: the client data
// (palette first, then the indices of every level), its size in bytes and
// the level's extent.  Ten words, copied into the deferred job.
struct gles_paletted_source {
    const uint8_t* data;
    uint64_t data_size;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    // Bytes from the end of the palette to this level's indices.
    uint32_t level_offset;
    // Released once the level is decoded (or its job abandoned): with
    // `release` when it is set, else with free(); may equal `data`.
    void* owned;
    void (*release)(void* owned);
    uint64_t unused[4];
};
static_assert(sizeof(gles_paletted_source) == 80, "ten words");

struct gles_upload_request {
    gles_paletted_source source;
    cobj_surface_view view;
    uint32_t row;
};

// The context's area.
struct gles_upload_state {
    gles_upload_object* object;
    cmem_slab tracker_slab;
    cutils_uintmap shared_trackers;
    pthread_mutex_t mutex;
    // How many shared surfaces the context holds trackers of (the entries
    // of shared_trackers); changed under the mutex, read by the context's
    // own thread at the start of each command.
    int32_t shared_held;
    // How many times the context's thread holds the shared-use lock for
    // it (gles_shared_use.h); touched by that thread only.
    int32_t shared_use_depth;
    uint8_t pending_transfer;
    uint8_t slab_ready;
    uint8_t mutex_ready;
    uint8_t map_ready;
};

// The transfer frame is flushed when it holds more than this many copies.
constexpr uint32_t GLES_UPLOAD_TRANSFER_BATCH = 15;

// Context module row.
int gles_upload_module_init(gles_context* context);
void gles_upload_module_term(gles_context* context);

gles_upload_object* gles_upload_object_create(gles_context* context, uint32_t priority);
void gles_upload_object_release_cb(gles_upload_object* object);
void gles_upload_object_release(gles_upload_object* object);
cdeps_tracker* gles_context_alloc_tracker(gles_context* context);
gles_upload_object* gles_context_get_upload_object(gles_context* context);

int gles_format_word_is_direct(cobj_format word);
void gles_upload_release_instance_cb(void* instance);
// A surface over the instance's memory in the plain format of its element
// size (none for element sizes without one), in the instance's own layout,
// compressed or not, holding a reference to it.
cobj_surface* gles_upload_reinterpret(cctx_context* driver_context, cobj_surface_instance* instance);
int gles_upload_bind_target(cframe_manager* manager, const gles_upload_target* target);
// Unbinds what gles_upload_bind_target bound (colour, depth and stencil):
// the first failure of stencil, depth, colour, or 0.
int gles_upload_unbind_target(cframe_manager* manager);
// A surface over one layer of the instance in its own format, holding a
// reference to it; none for a layer it lacks or a compressed layout.
cobj_surface* gles_upload_layer_surface(cctx_context* driver_context, cobj_surface_instance* instance,
                                        uint32_t layer);
int gles_upload_add_copy(cframe_manager* manager, cobj_surface_instance* source, cdeps_tracker* tracker,
                         const uint32_t* value, uint32_t flag);
int gles_upload_blit(gles_upload_object* object, const gles_upload_job* job, cmar_event** event, uint32_t mode);
// The blit without a completion event: the job's accesses are recorded in
// the job's trackers, which later users wait on.  0, or the job's failure,
// else that of unbinding stencil, depth, colour.
int gles_upload_blit_sync(gles_upload_object* object, const gles_upload_job* job, uint32_t mode);
int gles_upload_write_view(gles_upload_object* object, const cobj_cpu_image* image, const cobj_surface_view* view,
                           cdeps_tracker* tracker, int convert, cmar_event** event);
int gles_upload_convert_into(gles_upload_object* object, const gles_upload_job* job, const uint32_t* value);
// gles_upload_write_view, then a wait for its job: 0, 1 when the job
// failed, or the write's failure.
int gles_upload_object_convert(gles_upload_object* object, const cobj_cpu_image* image, const cobj_surface_view* view,
                               int convert);
int gles_upload_copy_instance(gles_upload_object* object, cobj_surface_instance* source,
                              cdeps_tracker* source_tracker, cobj_surface_instance* destination);
void gles_upload_flush_pending(gles_context* context);
void gles_flush_pending_uploads(gles_context* context);
// The copy drawn by a GPU job that moves the bits as they are, ordered by
// both trackers, either side plain or in the compressed layout: 0 with the
// job's completion event, 7 for a slice other than 0 of a compressed-layout
// store, or another failure.  When the context's application profile
// batches uploads, a copy replacing the whole destination from the
// source's origin waits in the transfer frame instead (no event, the
// context's pending flag set) until the frame is full, its event then
// handed out, or until the next GL command flushes it.
int gles_upload_copy_image(gles_context* context, gles_upload_object* object, const gles_upload_image_copy* copy,
                           cmar_event** event);
int gles_upload_into_surface(gles_context* context, const cobj_cpu_image* image, const cobj_surface_view* view,
                             cdeps_tracker* tracker, int convert, cmar_event** event);
// Schedules the decode of a paletted level as a CPU job: 1, or 0 after
// recording the error.  The source's `owned` data is released by the job,
// or at once when no job could be made.
int gles_upload_schedule(gles_context* context, cdeps_tracker* destination, const gles_upload_request* request,
                         cdeps_tracker* source, cmar_event** event);
// The instance a coming write goes to: the current one when nothing
// reads it, else a fresh one (filled from the old for a partial write).
int gles_surface_get_instance(cdeps_tracker* tracker, cobj_surface* surface, int replace_all,
                              cobj_surface_instance** out);
// A moved surface's content: a fresh instance of `to`, taken through the
// tracker as a whole-surface write, receives what `from` holds now (a
// plain copy when the formats agree, a converting one otherwise).  0, or
// the failure's status.
int gles_surface_copy_into_new(cdeps_tracker* tracker, cobj_surface* from, cobj_surface* to);
// An instance the CPU can read, with one reference for the caller: the
// instance itself once its pending writes are done, or a linear copy of
// a VRLC-compressed one.  A copy source may come without a tracker (none
// is waited for then).
int gles_surface_instance_for_cpu(gles_context* context, cobj_surface_instance* instance, cdeps_tracker* tracker,
                                  cobj_surface_instance** out);
// Turns an image's surface into the immutable shared surface of an EGL
// image: 0, 2, 6 (already shared), 7 (no surface, or a second surface) or
// a settling failure.  On success the caller holds one reference to the
// surface and one to its shared tracker, which it drops with
// cobj_surface_release and gles_shared_tracker_release.
int gles_image_make_shared(gles_image* image);
// Decodes one paletted level into the view: 0, 2 out of memory, 3 a bad
// palette, data too short for the level or a failed write, 4 a refused
// bounds-checked copy (the level is then undefined).
int gles_paletted_decode(const cobj_surface_view* view, const gles_paletted_source* source, uint32_t offset,
                         uint32_t row);
// Bytes of the palette of a paletted row (16 or 256 colours); 0 for a row
// that is not paletted.
uint64_t gles_paletted_palette_size(uint32_t row);

#endif
