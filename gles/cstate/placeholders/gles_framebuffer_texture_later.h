// PLACEHOLDER for what the completeness test asks of an attached texture
// beyond its level grid: the base level, whether a mipmapped minification
// filter without immutable storage makes mipmap completeness matter, that
// completeness, the fixed-sample-locations flag and the depth (layer
// count) of a level image.  Texture objects come with their own commands;
// until they answer, no texture attachment can be judged complete.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_TEXTURE_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FRAMEBUFFER_TEXTURE_LATER_H

#include <stdint.h>

struct gles_image;
struct gles_texture;

struct gles_attachment_texture_facts {
    uint32_t base_level;
    // Not immutable storage, and the minification filter uses mipmaps.
    uint8_t mipmapped_filter;
    // Mipmap complete (state 3 of the completeness test, cached or not).
    uint8_t mipmap_complete;
    uint8_t fixed_sample_locations;
};

// 1 with the facts, 0 when the texture cannot give them.
int gles_texture_attachment_facts(gles_texture* texture, gles_attachment_texture_facts* out);
// The depth of a level image of the texture: slices of a 3D level, 1 for
// every other image; 0 when unknown.
uint32_t gles_texture_image_depth(const gles_texture* texture, const gles_image* image);

#endif
