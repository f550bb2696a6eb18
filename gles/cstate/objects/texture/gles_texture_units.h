// What reaches shaders through texture and image units besides the
// binding table: the eight image units, and the colour conversion of
// external YUV textures (their class from the level's pixel format word,
// and the conversion matrix rows of each class).
#ifndef GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_UNITS_H
#define GLES_CSTATE_OBJECTS_TEXTURE_GLES_TEXTURE_UNITS_H

#include <stdint.h>

#include "gles/cobj/gles_format.h"

struct gles_context;
struct gles_texture;

inline constexpr uint32_t GLES_IMAGE_UNITS = 8;

struct gles_image_unit {
    gles_texture* texture;  // holds a reference, or null
    int32_t level;
    uint8_t layered;
    int32_t layer;
    uint32_t access;
    uint32_t format;
};

// (no texture, level 0, GL_FALSE, layer 0, GL_READ_ONLY, GL_R32UI).
void gles_image_unit_defaults(gles_image_unit* unit);
// Drops the unit's texture and puts the defaults back.
void gles_image_unit_clear(gles_image_unit* unit);

// Image unit getters; a unit outside the eight answers the defaults.
uint32_t gles_bound_image_name(gles_context* context, uint32_t unit);
int32_t gles_image_unit_get_level(gles_context* context, uint32_t unit);
uint8_t gles_image_unit_get_layered(gles_context* context, uint32_t unit);
int32_t gles_image_unit_get_layer(gles_context* context, uint32_t unit);
uint32_t gles_image_unit_get_access(gles_context* context, uint32_t unit);
uint32_t gles_image_unit_get_format(gles_context* context, uint32_t unit);
gles_texture* gles_image_unit_get_texture(gles_context* context, uint32_t unit);
// The indexed state query's answer for a GL_IMAGE_BINDING_* pname.
uint32_t gles_image_unit_value(gles_context* context, uint32_t index, uint32_t pname);

// The YUV class (1-6) of a pixel format word: BT.601, BT.709, BT.2020,
// limited then full range; 0 for a format that is not YUV or of another
// standard.
uint32_t gles_yuv_class_of(uint64_t format);
// The class of the external texture bound at (target index, unit): 0 for
// any other target or a texture without a level-0 surface.
uint32_t gles_external_texture_yuv_kind(gles_context* context, uint32_t target, uint32_t unit);
// Row `row` (0 R, 1 G, 2 B) of the class's conversion matrix: count
// values (at most 12) of c0 (V), c1 (Y), c2 (U), c3 (offset).
void gles_component_map_lookup(uint32_t yuv_class, uint32_t row, float* out, uint32_t count);

// Lookups of the texture bound at (target index, unit).
// The units of mask_in whose texture of the target is mipmap complete, or
// usable at its base level with a filter without mipmaps.
void gles_texture_units_mask(gles_context* context, uint32_t target, uint32_t mask_in, uint32_t* mask_out);
// The format of the texture's first level; row 0's when it has none.
gles_format gles_texture_format_at(gles_context* context, uint32_t target, uint32_t unit);
// The crop rectangle (x, y, w, h) over the base level's width W and
// height H as four corners (x/W, y/H), (x/W, (y+h)/H), ((x+w)/W, y/H),
// ((x+w)/W, (y+h)/H); zeros without a level-0 surface or an empty one.
void gles_texture_crop_coords(gles_context* context, uint32_t target, uint32_t unit, float* out);
// Width - 1, height - 1, depth or layers - 1, and 0 of the base level
// (limited to the last level); all 0 without a level surface.
void gles_texture_size_minus_one(const gles_texture* texture, int32_t* out);

#endif
