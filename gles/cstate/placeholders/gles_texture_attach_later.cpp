// PLACEHOLDER: see gles_texture_attach_later.h.
#include "gles/cstate/placeholders/gles_texture_attach_later.h"

#include "gles/cstate/gles_error.h"

// Answers each lookup with null and takes no reference, so retain and release have nothing to
// balance. The accessors never dereference their texture, and those with outputs write them before
// returning, so a caller finds no stale value there.
gles_texture* gles_texture_lookup(gles_context*, uint32_t)
{
    return nullptr;
}

void gles_texture_retain(gles_texture*)
{
}

void gles_texture_release(gles_texture*)
{
}

uint32_t gles_texture_kind(const gles_texture*)
{
    return GLES_TEXTURE_KIND_BUFFER;
}

uint32_t gles_texture_name(const gles_texture*)
{
    return 0;
}

// With 0 levels, 0 layers and 0 faces, a loop bounded by the grid runs no iteration.
void gles_texture_grid(const gles_texture*, uint32_t* levels, uint32_t* layers, uint32_t* faces)
{
    *levels = 0;
    *layers = 0;
    *faces = 0;
}

int gles_texture_update(gles_texture*)
{
    // Here 0 means failure, unlike the functions below that return a status, where 0 is success.
    return 0;
}

cobj_format gles_texture_format_word(const gles_texture*)
{
    return 0;
}

gles_image* gles_texture_level_image(gles_texture*, uint32_t, uint32_t, uint32_t)
{
    return nullptr;
}

int gles_texture_attachment_image(gles_texture*, uint32_t, uint32_t, uint32_t, gles_image** image)
{
    *image = nullptr;
    return GLES_STATUS_FAILED;
}

void gles_texture_attach_written_level(gles_texture*, uint32_t, uint32_t, uint32_t)
{
}

int gles_texture_decompress(gles_texture*, uint32_t, uint32_t, uint32_t, uint64_t, int* flushed)
{
    *flushed = 0;
    return GLES_STATUS_FAILED;
}

int gles_texture_prepare_flush(gles_texture*, uint32_t, uint32_t, uint32_t, void*)
{
    return GLES_STATUS_FAILED;
}
