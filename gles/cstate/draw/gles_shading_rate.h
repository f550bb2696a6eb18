// The vendor commands for variable-rate shading: a constant shading rate,
// how a per-tile rate image takes part and how the two combine, kept in
// the context and written into shading-rate bytes A and B (78 and 79) of
// the draw descriptor template; and the storage of a rate image.
#ifndef GLES_CSTATE_DRAW_GLES_SHADING_RATE_H
#define GLES_CSTATE_DRAW_GLES_SHADING_RATE_H

#include <GLES3/gl32.h>
#include <stdint.h>

struct gles_context;

// The usage token of glTexStorage2DWithUsage.
#define GLES_SHADING_RATE_IMAGE_USAGE 0x9604u
// Rate-mode tokens: the image takes no part, takes part, the mode bit
// alone, and both.
#define GLES_SHADING_RATE_MODE_NONE 0x9600u
#define GLES_SHADING_RATE_MODE_IMAGE 0x9601u
#define GLES_SHADING_RATE_MODE_BIT 0x9602u
#define GLES_SHADING_RATE_MODE_IMAGE_BIT 0x9603u
// The storage form that makes a texture a shading-rate image (the last
// argument of gles_tex_storage_2d).
#define GLES_TEX_STORAGE_SHADING_RATE 1u

struct gles_shading_rate_state {
    uint16_t rate_mode;
    uint8_t image_enable;
    uint8_t image_mode_bit;
    uint32_t rate_code;
    uint32_t combiner_code;
};

void gles_shading_rate_state_init(gles_context* context);
void gles_shading_rate_state_clear(gles_context* context);

// Bodies of glShadingRate, glShadingRateMode and glShadingRateCombinerOps.
void gles_set_shading_rate(gles_context* context, GLenum rate);
void gles_set_shading_rate_mode(gles_context* context, GLenum mode);
void gles_set_shading_rate_combiner(gles_context* context, GLenum combiner);
void gles_tex_storage_2d_with_usage(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat,
                                    GLsizei width, GLsizei height, GLenum usage);

#endif
