// PLACEHOLDER operations of the OpenGL ES 1.1 fixed-function module
// (matrices, lights, materials, fog, texture environment and generation,
// points, clip planes) that the ES1 entry points call.  Until the module
// is built each body stores what it receives in the context
// (gles_state_stubs::fixed_call) so that the entries' arguments can be
// read back, and is a placeholder (gles_placeholder.h) otherwise.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_FIXED_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_FIXED_LATER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

#include "umd/utils/core/utils_math.h"

struct gles_context;

// The last call a fixed-function body received: its name, the number of
// calls so far and its arguments after the context, each widened to 64
// bits (floats by their bits, signed values sign-extended, pointers by
// address).
struct gles_fixed_call_stub {
    const char* body;
    uint32_t calls;
    uint32_t arg_count;
    uint64_t args[8];
};

// The members of the fixed-function state that the ES1 entries' own bodies
// read and write, in the module's record order, and its two uniform blocks.
// Reached from gles_context::fixed_function of an ES1 context.
inline constexpr uint32_t kGlesFixedVertexBlockSize = 3776;
inline constexpr uint32_t kGlesFixedFragmentBlockSize = 848;
inline constexpr uint32_t kGlesFixedUnits = 8;

// Flags word bits.
inline constexpr uint32_t kGlesFixedLightingChanged = 1u << 2;
inline constexpr uint32_t kGlesFixedFog = 1u << 4;
inline constexpr uint32_t kGlesFixedTwoSide = 1u << 10;
inline constexpr uint32_t kGlesFixedPointSprite = 1u << 11;
inline constexpr uint32_t kGlesFixedPointSmooth = 1u << 12;

// One texture unit's environment, with the codes of the GL values: mode
// (GL_REPLACE 0, GL_ADD 1, GL_MODULATE 2, GL_DECAL 3, GL_BLEND 4,
// GL_COMBINE 5), combine functions (GL_REPLACE 0 ... GL_DOT3_RGBA 7),
// sources (GL_TEXTURE / GL_TEXTUREk 0, GL_CONSTANT 1, GL_PRIMARY_COLOR 2,
// GL_PREVIOUS 3; unit 255 is the owning unit), operands (GL_SRC_COLOR 0 ...
// GL_ONE_MINUS_SRC_ALPHA 3), generation mode (GL_REFLECTION_MAP_OES 0,
// GL_NORMAL_MAP_OES 1).
struct gles_fixed_tex_argument {
    uint32_t source_rgb;
    uint32_t source_alpha;
    uint32_t operand_rgb;
    uint32_t operand_alpha;
    uint8_t source_rgb_unit;
    uint8_t source_alpha_unit;
};

struct gles_fixed_tex_env {
    uint8_t coord_replace;
    uint8_t gen_enable;
    uint8_t rgb_scale;
    uint8_t alpha_scale;
    uint32_t mode;
    uint32_t combine_rgb;
    uint32_t combine_alpha;
    gles_fixed_tex_argument argument[3];
    float colour[4];
    uint32_t gen_mode;
};

// The fixed-function matrix record: 16 column-major floats, the identity
// byte and the affine byte.
using gles_matrix = UtilsMathMat4;
inline constexpr uint32_t kGlesMatrixStackDepth = 32;

struct gles_matrix_stack {
    gles_matrix records[kGlesMatrixStackDepth];
    uint32_t depth;
};

// The matrices: mode (0 model-view, 1 projection, 2 palette, 3 texture),
// the stacks and palette, the selected matrix with its stack's depth and
// limit and its bit in the change mask (model-view 0, projection 1,
// palette 2, texture unit u 3 + u) of the matrices the next draw uploads.
struct gles_fixed_matrices {
    uint32_t mode;
    gles_matrix_stack model_view;
    gles_matrix_stack projection;
    gles_matrix_stack texture[kGlesFixedUnits];
    gles_matrix palette[kGlesMatrixStackDepth];
    uint32_t palette_index;
    gles_matrix* current;
    uint32_t* current_depth;
    uint32_t current_limit;
    uint32_t current_bit;  // as a mask
    uint32_t change_mask;
};

struct gles_fixed_state {
    gles_fixed_matrices matrices;
    uint32_t flags;
    float fog_colour[4];
    float fog_density;
    float fog_start;
    float fog_end;
    uint32_t fog_mode;  // 1 linear, 2 exp, 3 exp2
    float shininess;
    float point_size;
    int32_t point_size_fixed;
    float point_min;
    int32_t point_min_fixed;
    float point_max;
    int32_t point_max_fixed;
    float point_fade;
    int32_t point_fade_fixed;
    gles_fixed_tex_env tex_env[kGlesFixedUnits];
    uint32_t vertex_key;
    uint32_t fragment_key;
    uint8_t* vertex_block;
    uint8_t* fragment_block;
};

// The state of an ES1 context, or null.
gles_fixed_state* gles_fixed_state_get(gles_context* context);
// Creation with zero-filled uniform blocks (the current colour white) and
// the GL defaults of the members above; nonzero on success.
int gles_fixed_state_create(gles_context* context);
void gles_fixed_state_destroy(gles_context* context);
// Writes `bytes` bytes at `offset` of a uniform block through a
// bounds-checked copy: a missing block is logged ("memcpy_sp failed")
// and changes nothing.
void gles_fixed_publish(uint8_t* block, uint32_t block_size, uint32_t offset, const void* values, uint32_t bytes);
// The current colour at fragment offset 384; "params are NULL" without
// fixed-function state.
void gles_fixed_set_colour_uniform(gles_context* context, float r, float g, float b, float a);

// The colour-array flag of the fixed-function shader key: only recorded in
// gles_state_stubs::fixed_call, without an error, since the vertex-array
// commands that report it must not fail for it.
void gles_fixed_set_array_flag(gles_context* context, int colour_array);

#define GLES_FIXED_BODY(ret, name, params, args, answer, outputs) ret name params;
#include "gles/cstate/placeholders/gles_fixed_later.inc"
#undef GLES_FIXED_BODY

#endif
