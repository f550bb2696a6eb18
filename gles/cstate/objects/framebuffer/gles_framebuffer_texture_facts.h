// What the completeness test asks of an attached texture beyond its level
// grid: the base level, whether its minification filter makes mipmap
// completeness matter, that completeness, the fixed-sample-locations flag
// and the depth of a level image.
#ifndef GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAMEBUFFER_TEXTURE_FACTS_H
#define GLES_CSTATE_OBJECTS_FRAMEBUFFER_GLES_FRAMEBUFFER_TEXTURE_FACTS_H

#include <stdint.h>

struct gles_image;
struct gles_texture;

struct gles_attachment_texture_facts {
    int32_t base_level;
    // Not immutable storage, and the minification filter uses mipmaps.
    uint8_t mipmapped_filter;
    uint8_t fixed_sample_locations;
};

void gles_texture_attachment_facts(const gles_texture* texture, gles_attachment_texture_facts* out);
// 1 when the texture is mipmap complete; a cached verdict is taken as it
// stands, only an unknown one is evaluated.
int gles_texture_attachment_mipmap_complete(gles_texture* texture);
// The depth of one of the texture's level images: the slices of a 3D
// level, 1 for every other image.
uint32_t gles_texture_image_depth(const gles_texture* texture, const gles_image* image);

#endif
