// Paletted texture images (OES_compressed_paletted_texture): the client
// data, a palette followed by the indices of one or more mipmap levels, is
// copied once into a reference-counted upload buffer that every level's
// palette-expansion job reads and the last one frees.
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_PALETTED_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_PALETTED_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct cdeps_tracker;
struct cmar_event;
struct cobj_surface_instance;
struct gles_context;
struct gles_image_region;

// The upload buffer: a 32-byte header, then the copy of the client data.
struct gles_upload_buffer {
    void (*release)(gles_upload_buffer* buffer);
    int32_t refcount;  // atomic
    uint32_t size;     // bytes of data
    const uint8_t* data;
    // Bytes from the end of the palette to the indices of the level being
    // defined.
    uint32_t level_offset;
    uint32_t pad;
};
static_assert(sizeof(gles_upload_buffer) == 32, "the header the data follows");

// Drops one reference; the last frees the buffer.
void gles_upload_buffer_free(gles_upload_buffer* buffer);

// The arguments of glCompressedTexImage2D that the paletted body reads.
struct gles_paletted_args {
    GLenum target;
    GLint level;
    GLsizei width;
    GLsizei height;
    GLsizei depth;
    GLint border;
    GLsizei image_size;
    const void* data;
};

int gles_format_is_paletted(uint32_t row);
// glCompressedTexImage2D with a paletted format (image_size not negative).
void gles_compressed_tex_image_2d_paletted(gles_context* context, const gles_format* format,
                                           const gles_paletted_args* args);
// The upload of one paletted level whose region's source is an upload
// buffer: schedules its expansion into the instance.  1, or 0 after
// recording the error.
int gles_paletted_upload_schedule(gles_context* context, cobj_surface_instance* instance, cdeps_tracker* tracker,
                                  const gles_image_region* region, cmar_event** event);

#endif
