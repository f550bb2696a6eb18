// Adaptive shading: the driver computes the draw framebuffer's shading-rate
// image itself with six compute programs of its own, from the colour (and
// optionally stencil) contents of the framebuffer, or by reprojecting the
// previous frame's luminance statistics with the application's depth and
// reprojection matrix.  One record per GL context; its programs are built
// on first use and its textures kept per tile grid in ten cache slots.
#ifndef GLES_CSTATE_DRAW_GLES_ADAPTIVE_SHADING_H
#define GLES_CSTATE_DRAW_GLES_ADAPTIVE_SHADING_H

#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cstate/draw/gles_adaptive_params.h"

struct cctx_context;
struct gles_context;

// Programs of the record, in their order.
enum gles_adaptive_pass : uint32_t {
    GLES_ADAPTIVE_RATE_MODE0 = 0,
    GLES_ADAPTIVE_RATE_MODE1 = 1,
    GLES_ADAPTIVE_RATE_MODE2 = 2,
    GLES_ADAPTIVE_STATISTICS = 3,
    GLES_ADAPTIVE_REPROJECTION = 4,
    GLES_ADAPTIVE_SMOOTHING = 5,
    GLES_ADAPTIVE_PASSES = 6,
};

#define GLES_ADAPTIVE_CACHE_SLOTS 10u
#define GLES_ADAPTIVE_NO_SLOT 255u
#define GLES_ADAPTIVE_DEFAULT_REGION 8u

struct gles_adaptive_cache_slot {
    uint32_t grid_width;  // 0: the slot is free
    uint32_t grid_height;
    uint32_t rate_texture;
    uint32_t mask_texture;
    uint32_t error_texture;
};

// Uniform locations a pass's program has (-1 for those it has not).
struct gles_adaptive_locations {
    int32_t sensitivity;
    int32_t flip;
    int32_t tile_size;
    int32_t image_height;
    int32_t image_width;
    int32_t dimensions;
    int32_t valid;
    int32_t offset;
    int32_t offset2;
    int32_t weights;
    int32_t matrix;
};

struct gles_adaptive_shading {
    cctx_context* driver_context;
    uint8_t enabled;
    uint32_t rate_texture;
    uint32_t mask_texture;
    uint32_t error_texture;
    uint32_t region_size;
    uint8_t statistics_valid;
    uint32_t programs[GLES_ADAPTIVE_PASSES];
    gles_adaptive_locations locations[GLES_ADAPTIVE_PASSES];
    uint32_t cache_slot;
    gles_adaptive_cache_slot cache[GLES_ADAPTIVE_CACHE_SLOTS];
    uint32_t framebuffer_width;
    uint32_t framebuffer_height;
    // The parameters of the pass being run.
    gles_adaptive_dispatch_params pass;
};

// 0 with the record in *out; 2 without memory (out left unset).
int gles_adaptive_shading_create(cctx_context* driver_context, gles_adaptive_shading** out);
void gles_adaptive_shading_destroy(gles_adaptive_shading* record);
void gles_adaptive_shading_reset(gles_adaptive_shading* record);

// The tile grid of a pass size, and the work groups of a rate or
// statistics pass and of a reprojection or smoothing pass over it.
void gles_adaptive_grid(uint32_t width, uint32_t height, uint32_t region, uint32_t grid[2]);
void gles_adaptive_rate_groups(const uint32_t grid[2], uint32_t region, uint32_t groups[3]);
void gles_adaptive_tile_groups(const uint32_t grid[2], uint32_t groups[3]);

// The GLSL text of a pass's program, as the two strings handed to the
// compiler.
void gles_adaptive_program_text(uint32_t pass, const char* strings[2]);

// Command bodies.
void gles_adaptive_shading_mode(gles_context* context, GLenum mode);
void gles_adaptive_shading_caps(gles_context* context, GLint value);
void gles_adaptive_shading_region_size(gles_context* context, GLint width, GLint height);
void gles_dispatch_adaptive_shading_compute(gles_context* context, const gles_adaptive_dispatch_params* params);
void gles_dispatch_adaptive_shading_reproject(gles_context* context, const gles_adaptive_dispatch_params* params);
GLuint gles_get_adaptive_shading_rate_image_id(gles_context* context);

#endif
