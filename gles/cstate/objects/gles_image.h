// GL images: the pixels of one texture level, layer or face, or of a
// renderbuffer, with the dependency tracker their accesses are recorded
// in.  All images over one shared (EGL image) surface, in any context,
// record into one shared tracker, so that work through any of them orders
// against the others.
#ifndef GLES_CSTATE_OBJECTS_GLES_IMAGE_H
#define GLES_CSTATE_OBJECTS_GLES_IMAGE_H

#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cobj/gles_format.h"

struct cmar_event;
struct cobj_image;
struct cobj_surface;
struct gles_context;

// What a storage object knows of one of its images before it applies it.
struct gles_image_surface {
    cobj_surface* primary;
    cobj_surface* stencil;
    gles_format format;
    uint32_t size[2];
    uint32_t sampling;
    // The third value nonzero: the image cannot be shared with EGL.
    uint16_t extra[3];
    cmar_event* event;
};

// A tracker shared by every image over one shared surface, in every
// context that takes it; the count is of all their references.
struct gles_shared_tracker {
    cdeps_tracker tracker;
    int32_t count;
};
// What a context's map keeps of a shared surface: its tracker and how many
// of the tracker's references the context holds (changed only under the
// context's upload mutex).
struct gles_shared_tracker_hold {
    gles_shared_tracker* shared;
    int32_t count;
};

struct gles_image {
    cobj_surface* primary;
    cobj_surface* stencil;
    gles_format format;
    uint32_t size[2];
    uint32_t sampling;
    uint16_t extra[3];
    cdeps_tracker* active_tracker;
    cdeps_tracker* stencil_tracker;
    uint8_t object_bytes[16];
    uint64_t object_value;
    cdeps_tracker tracker;
    gles_context* context;
    // The framebuffers attaching this image (gles_framebuffer_ref entries),
    // so that a change of its storage reaches them.
    cutils_list framebuffers;
};

void gles_image_surface_init(gles_image_surface* description);
void gles_image_surface_release(gles_image_surface* description);
// 1 when the surface changed, 0 when it already was that surface.
int gles_image_surface_set_primary(gles_image_surface* description, cobj_surface* surface);
int gles_image_surface_set_stencil(gles_image_surface* description, cobj_surface* surface);
void gles_image_surface_set_event(gles_image_surface* description, cmar_event* event);

int gles_image_init(gles_context* context, gles_image* image);
void gles_image_destroy(gles_image* image);
int gles_image_select_tracker(gles_image* image);
cobj_format gles_image_get_format_word(gles_image* image, int stencil);
int gles_image_attach_tracker(gles_image* image);
// Brings the image to the description of its storage (surfaces, format,
// size, samples), moving it onto or off a shared surface's tracker: 1
// when its surfaces changed, else 0.
int gles_image_sync_from_desc(gles_image* image, const gles_image_surface* description);

// A change of an image's memory layout.  The description holds the
// surface the image is brought to afterwards (a texture level's or a
// renderbuffer's shared record); the new surface takes its place there.
struct gles_image_layout_request {
    gles_image* image;
    gles_image_surface* description;
    uint64_t allocation_flags;
    uint32_t layout;
    // For a surface placed in an arena: the arena, laid out for the new
    // layout, that the new surface takes the old one's place in.
    cobj_image* arena;
};

// Re-creates the description's surface in the requested layout (never
// compressed) and copies the contents into it on the GPU, ordered after
// the work `tracker` holds and after `event` when one is given, and waits
// for the copy.  0 with the new surface in the description; otherwise a
// status and the description keeps its old surface (also for a surface
// placed in an arena when the request names no arena to move it to).
int gles_image_convert_layout(gles_context* context, const gles_image_layout_request* request,
                              cdeps_tracker* tracker, cmar_event* event);

// The shared tracker of a surface with one reference added for the
// context (created with count 1 when no context has one yet), or null.
gles_shared_tracker* gles_shared_tracker_acquire(gles_context* context, cobj_surface* surface);
// Drops one of the context's references; the last one of all removes,
// terminates and frees it.  A context that holds none changes nothing.
void gles_shared_tracker_release(gles_context* context, cobj_surface* surface);
// At the context's teardown, under its upload mutex: every reference it
// still holds is given back and its map emptied of them.
void gles_shared_trackers_release_context(gles_context* context);
// The surface's shared tracker if some context holds it, without a
// reference, for looking at it.
gles_shared_tracker* gles_shared_tracker_find(const cobj_surface* surface);

#endif
