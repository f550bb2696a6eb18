/* What the two adaptive-shading dispatch commands read, 128 bytes: the
 * application's record, shared by the exported prototypes and the GL
 * state that runs them. */
#ifndef GLES_CSTATE_DRAW_GLES_ADAPTIVE_PARAMS_H
#define GLES_CSTATE_DRAW_GLES_ADAPTIVE_PARAMS_H

#include <stdint.h>

typedef struct gles_adaptive_dispatch_params {
    int32_t width;   /* 0 in either: the framebuffer's size */
    int32_t height;
    uint32_t region_x0;  /* all four 0: the whole pass */
    uint32_t region_y0;
    uint32_t region_x1;
    uint32_t region_y1;
    uint32_t mode;  /* 0 colour, 1 colour and the stored mask, 2 colour and a stencil texture */
    uint32_t flip;  /* 1: rate-image rows run bottom-up */
    float sensitivity;
    float threshold_weights[4];
    uint32_t stencil_texture;
    uint8_t statistics;
    uint8_t reserved[3];
    uint32_t depth_texture;
    float reprojection_matrix[16]; /* column-major */
} gles_adaptive_dispatch_params;

#ifdef __cplusplus
static_assert(sizeof(gles_adaptive_dispatch_params) == 128, "the record is 128 bytes");
#endif

#endif
