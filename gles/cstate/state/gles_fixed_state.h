// The OpenGL ES 1.1 fixed-function state of one ES1 context (module row 10,
// context slot 7): the GL-visible fog, material, light, point, texture
// environment and matrix state, the two generator keys that summarise it,
// and the two uniform blocks the generated programs read.  The commands
// that change it keep the keys and the uniform slots current; the draw
// consumes the dirty bits.
#ifndef GLES_CSTATE_STATE_GLES_FIXED_STATE_H
#define GLES_CSTATE_STATE_GLES_FIXED_STATE_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "umd/utils/core/utils_math.h"

struct gles_context;
struct gles_fixed_entry_pools;

inline constexpr uint32_t kGlesFixedVertexBlockSize = 3776;
inline constexpr uint32_t kGlesFixedFragmentBlockSize = 848;
inline constexpr uint32_t kGlesFixedUnits = 8;
inline constexpr uint32_t kGlesFixedLights = 8;
inline constexpr uint32_t kGlesFixedTargets = 9;

// Flags word bits.
inline constexpr uint32_t kGlesFixedLightingChanged = 1u << 2;
inline constexpr uint32_t kGlesFixedNormalStale = 1u << 3;
inline constexpr uint32_t kGlesFixedFog = 1u << 4;
inline constexpr uint32_t kGlesFixedLighting = 1u << 5;
inline constexpr uint32_t kGlesFixedColourMaterial = 1u << 7;
inline constexpr uint32_t kGlesFixedRescaleNormal = 1u << 8;
inline constexpr uint32_t kGlesFixedTwoSide = 1u << 10;
inline constexpr uint32_t kGlesFixedPointSprite = 1u << 11;
inline constexpr uint32_t kGlesFixedPointSmooth = 1u << 12;
inline constexpr uint32_t kGlesFixedLineSmooth = 1u << 13;
inline constexpr uint32_t kGlesFixedColourArray = 1u << 14;
inline constexpr uint32_t kGlesFixedTexGenLive = 1u << 15;

// Vertex key word 0 bits.
inline constexpr uint32_t kGlesVkNormalize = 1u << 0;
inline constexpr uint32_t kGlesVkLighting = 1u << 1;
inline constexpr uint32_t kGlesVkEyePosition = 1u << 2;
inline constexpr uint32_t kGlesVkPalette = 1u << 3;
inline constexpr uint32_t kGlesVkColourMaterial = 1u << 4;
inline constexpr uint32_t kGlesVkAttenuated = 1u << 5;
inline constexpr uint32_t kGlesVkSpecular = 1u << 6;
inline constexpr uint32_t kGlesVkSpot = 1u << 7;
inline constexpr uint32_t kGlesVkTwoSide = 1u << 8;
inline constexpr uint32_t kGlesVkLightCountShift = 9;
inline constexpr uint32_t kGlesVkFlat = 1u << 11;
inline constexpr uint32_t kGlesVkPointAttenuation = 1u << 12;
inline constexpr uint32_t kGlesVkPointSizeVaries = 1u << 13;
inline constexpr uint32_t kGlesVkFog = 1u << 14;
inline constexpr uint32_t kGlesVkClipPlane = 1u << 15;
inline constexpr uint32_t kGlesVkDrawTexture = 1u << 16;

// Fragment key word 0 fields.
inline constexpr uint32_t kGlesFkColourSourceShift = 16;
inline constexpr uint32_t kGlesFkColourSourceWidth = 5;
inline constexpr uint32_t kGlesFkColourVertex = 10;
inline constexpr uint32_t kGlesFkColourCurrent = 9;
inline constexpr uint32_t kGlesFkFixedFieldShift = 21;
inline constexpr uint32_t kGlesFkFixedFieldWidth = 5;
inline constexpr uint32_t kGlesFkFixedFieldValue = 28;
inline constexpr uint32_t kGlesFkFlat = 1u << 26;
inline constexpr uint32_t kGlesFkFogShift = 27;
inline constexpr uint32_t kGlesFkFogWidth = 2;
inline constexpr uint32_t kGlesFkTwoSide = 1u << 29;
inline constexpr uint32_t kGlesFkClipPlane = 1u << 30;
inline constexpr uint32_t kGlesFkSmoothPoints = 1u << 31;

// One texture unit's environment, as codes: mode (GL_REPLACE 0, GL_ADD 1,
// GL_MODULATE 2, GL_DECAL 3, GL_BLEND 4, GL_COMBINE 5), combine functions
// (GL_REPLACE 0 ... GL_DOT3_RGBA 7), sources (GL_TEXTURE 0, GL_CONSTANT 1,
// GL_PRIMARY_COLOR 2, GL_PREVIOUS 3; unit 255 unless GL_TEXTUREm named
// unit m), operands (GL_SRC_COLOR 0 ... GL_ONE_MINUS_SRC_ALPHA 3),
// generation mode (GL_REFLECTION_MAP_OES 0, GL_NORMAL_MAP_OES 1).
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
    uint32_t yuv_class;
    uint32_t mode;
    uint32_t combine_rgb;
    uint32_t combine_alpha;
    gles_fixed_tex_argument argument[3];
    float colour[4];
    uint32_t gen_mode;
};

struct gles_fixed_light {
    float ambient[4];
    float diffuse[4];
    float specular[4];
    float emission[4];
    float position[4];        // eye coordinates
    float spot_direction[3];  // eye coordinates, as transformed
    float spot_unit[3];       // normalised, zero for a zero vector
    float spot_exponent;
    float spot_cutoff;
    float spot_cosine;
    float attenuation[3];
};

// The matrix record: 16 column-major floats, the identity byte and the
// affine byte (last row (0, 0, 0, 1)).
using gles_matrix = UtilsMathMat4;
inline constexpr uint32_t kGlesMatrixStackDepth = 32;

struct gles_matrix_stack {
    gles_matrix records[kGlesMatrixStackDepth];
    uint32_t depth;
};

// The matrices: mode (0 model-view, 1 projection, 2 palette, 3 texture),
// the stacks and palette, the selected matrix with its stack's depth and
// limit and its bit in the dirty mask (model-view 0, projection 1, palette
// 2, texture unit n 3 + n) of the matrices the next draw uploads.
struct gles_fixed_matrices {
    uint32_t mode;
    gles_matrix* current;
    uint32_t* current_depth;
    uint32_t current_limit;
    uint32_t current_bit;  // as a mask
    gles_matrix_stack model_view;
    gles_matrix_stack projection;
    gles_matrix_stack texture[kGlesFixedUnits];
    gles_matrix palette[kGlesMatrixStackDepth];
    uint32_t palette_index;
    uint32_t palette_depth;  // always 1: the palette has no stack
    uint32_t change_mask;
};

struct cpom_fixed_program;
struct cpom_program_instance;
struct cpom_uniform;
struct cpom_opaque_entry;

struct gles_fixed_vertex_key {
    uint32_t words[2];
};

struct gles_fixed_fragment_key {
    uint32_t words[18];
};

struct gles_fixed_state {
    uint32_t flags;
    uint32_t surface_serial;
    gles_matrix surface_projection;
    float clip_plane[4];  // eye coordinates, before sign normalisation
    float fog_colour[4];
    float fog_density;
    float fog_start;
    float fog_end;
    uint32_t fog_mode;  // 1 linear, 2 exp, 3 exp2
    float material_ambient[4];
    float material_diffuse[4];
    float material_specular[4];
    float material_emission[4];
    float light_model_ambient[4];
    float shininess;
    gles_fixed_light lights[kGlesFixedLights];
    uint32_t light_enable_mask;
    float point_size;
    int32_t point_size_fixed;
    float point_min;
    int32_t point_min_fixed;
    float point_max;
    int32_t point_max_fixed;
    float point_fade;
    int32_t point_fade_fixed;
    gles_fixed_tex_env tex_env[kGlesFixedUnits];
    // Per texture target a bit per unit: 0 GL_TEXTURE_2D, 1
    // GL_TEXTURE_CUBE_MAP_OES, 2 GL_TEXTURE_EXTERNAL_OES.
    uint32_t target_units[kGlesFixedTargets][3];
    gles_fixed_vertex_key vertex_key;
    gles_fixed_fragment_key fragment_key;
    uint8_t* vertex_block;
    uint8_t* fragment_block;
    gles_fixed_matrices matrices;
    // The generated-program caches: maps by hash, entries least recently
    // used first, and how many entries of each kind exist.
    cutils_uintmap vertex_programs;
    cutils_uintmap fragment_programs;
    cutils_uintmap vertex_layouts;
    cutils_uintmap pipelines;
    cutils_list vertex_entries;
    cutils_list fragment_entries;
    cutils_list pipeline_entries;
    uint32_t vertex_entry_count;
    uint32_t fragment_entry_count;
    uint32_t pipeline_entry_count;
    gles_fixed_entry_pools* pools;
    // The program every draw runs: the template, the working program
    // rebuilt from it with the draw's generated stages, the one instance
    // over it and the eight sampler uniforms with their bindings.
    cpom_fixed_program* template_program;
    cpom_fixed_program* working_program;
    cpom_program_instance* instance;
    cpom_uniform* sampler_uniforms;
    cpom_opaque_entry* sampler_bindings;
    // Where target 0's blend shader lies from the fragment stage's jump
    // slot, in 8-byte units, as the last draw linked it (2: no blend
    // shader).
    uint32_t blend_start;
    // The attributes the vertex program of the last draw texture reads (in
    // the fixed-function slot numbering): its inputs take the draw's
    // streams by this mask.
    uint32_t drawtex_attribute_mask;
};

#endif
