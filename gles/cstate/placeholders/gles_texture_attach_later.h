// PLACEHOLDER for what the framebuffer attachment commands ask of texture
// objects.  Texture objects come with their own commands; until then no
// name has a texture object in any context, so every attach command given
// a non-zero texture name finds none and records the error GL gives for a
// name without a texture.  The accessors behind the lookup are reached
// only through a texture object; each fails or answers "nothing".
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_TEXTURE_ATTACH_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_TEXTURE_ATTACH_LATER_H

#include <stdint.h>

#include "gles/cobj/cobj_format.h"

struct gles_context;
struct gles_image;
struct gles_texture;

// Texture kinds.
enum : uint32_t {
    GLES_TEXTURE_KIND_2D = 0,
    GLES_TEXTURE_KIND_CUBE_MAP = 1,
    GLES_TEXTURE_KIND_EXTERNAL = 2,
    GLES_TEXTURE_KIND_3D = 3,
    GLES_TEXTURE_KIND_2D_ARRAY = 4,
    GLES_TEXTURE_KIND_2D_MULTISAMPLE = 5,
    GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY = 6,
    GLES_TEXTURE_KIND_CUBE_MAP_ARRAY = 7,
    GLES_TEXTURE_KIND_BUFFER = 8,
};

// The context's texture object of a name with one reference, or null.
gles_texture* gles_texture_lookup(gles_context* context, uint32_t name);
void gles_texture_retain(gles_texture* texture);
void gles_texture_release(gles_texture* texture);
uint32_t gles_texture_kind(const gles_texture* texture);
uint32_t gles_texture_name(const gles_texture* texture);
// Levels, layers and faces of the texture's level grid.
void gles_texture_grid(const gles_texture* texture, uint32_t* levels, uint32_t* layers, uint32_t* faces);
// Brings the object up to date with its shared record: 1, or 0 when that
// failed.
int gles_texture_update(gles_texture* texture);
// The current pixel format word of the texture.
cobj_format gles_texture_format_word(const gles_texture* texture);
// The level image at (level, face, layer), or null outside the grid or
// when none is defined.
gles_image* gles_texture_level_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer);
// The level image an attachment uses, defined empty when missing: 0 with
// *image (null for immutable storage that lacks it), or a status.
int gles_texture_attachment_image(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer,
                                  gles_image** image);
// Lets the texture re-attach the level image as written.
void gles_texture_attach_written_level(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer);
// Moves the level image out of the compressed layout: 0 or a status.
int gles_texture_decompress(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer,
                            uint64_t allocation_flags, int* flushed);
// Frame-end step of an attached level image: 0 or a status.
int gles_texture_prepare_flush(gles_texture* texture, uint32_t level, uint32_t face, uint32_t layer, void* event);

#endif
