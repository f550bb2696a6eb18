// The OpenGL ES 1.1 fixed-function state of one ES1 context (module row 10,
// context slot 7): the GL-visible fog, material, light, point, texture
// environment and matrix state, the two generator keys that summarise it,
// and the two uniform blocks the generated programs read.  The commands
// that change it keep the keys and the uniform slots current; the draw
// consumes the dirty bits.
#ifndef GLES_CSTATE_GLES_FIXED_H
#define GLES_CSTATE_GLES_FIXED_H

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

// The state of an ES1 context, or null.
gles_fixed_state* gles_fixed_state_get(gles_context* context);

// Module row 10: 0, or 2 when memory runs out (the slot stays empty).
int gles_fixed_module_init(gles_context* context);
void gles_fixed_module_term(gles_context* context);
void gles_fixed_set_defaults(gles_context* context);

// Writes `bytes` bytes at `offset` of a uniform block through a
// bounds-checked copy: a missing block is logged ("memcpy_sp failed") and
// changes nothing.
void gles_fixed_publish(uint8_t* block, uint32_t block_size, uint32_t offset, const void* values, uint32_t bytes);
void gles_fixed_publish_vertex(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count);
void gles_fixed_publish_fragment(gles_fixed_state* state, uint32_t offset, const float* values, uint32_t count);
// The current colour at fragment offset 384; "params are NULL" without
// fixed-function state.
void gles_fixed_set_colour_uniform(gles_context* context, float r, float g, float b, float a);

// Key fields: a value wider than its field stops the process, since a
// generator reading a corrupt key would build a wrong program.
void gles_fixed_vertex_key_set(gles_fixed_vertex_key* key, uint32_t word, uint32_t shift, uint32_t width,
                               uint32_t value);
void gles_fixed_fragment_key_set(gles_fixed_fragment_key* key, uint32_t word, uint32_t shift, uint32_t width,
                                 uint32_t value);

// Capabilities and queries.
int gles_fixed_set_capability(gles_context* context, uint32_t capability, int enable);
int gles_fixed_is_enabled(gles_context* context, uint32_t capability);
int gles_fixed_get_state(gles_context* context, uint32_t pname, void* out, uint32_t requested_type);
int gles_fixed_line_smooth(gles_context* context);
void gles_fixed_set_array_flag(gles_context* context, int colour_array);
void gles_fixed_get_target_units(gles_context* context, uint32_t target, uint32_t out[3]);
// Calls visit(unit, target) for every enabled unit of every target.
void gles_fixed_list_enabled_units(gles_context* context, void (*visit)(void* user, uint32_t unit, uint32_t target),
                                   void* user);

// Matrices.
void gles_fixed_matrix_defaults(gles_context* context);
void gles_fixed_select_matrix(gles_context* context);
void gles_fixed_upload_matrices(gles_context* context);
uint32_t gles_fixed_matrix_mode(gles_context* context);
uint32_t gles_fixed_stack_depth(gles_context* context, uint32_t pname);
const float* gles_fixed_top_matrix(gles_context* context, uint32_t pname);
uint32_t gles_fixed_palette_index(gles_context* context);
void gles_matrix_mode(gles_context* context, GLenum mode);
void gles_push_matrix(gles_context* context);
void gles_pop_matrix(gles_context* context);
void gles_load_identity(gles_context* context);
void gles_load_matrixf(gles_context* context, const GLfloat* m);
void gles_load_matrixx(gles_context* context, const GLfixed* m);
void gles_mult_matrixf(gles_context* context, const GLfloat* m);
void gles_mult_matrixx(gles_context* context, const GLfixed* m);
void gles_rotatex(gles_context* context, GLfixed angle, GLfixed x, GLfixed y, GLfixed z);
void gles_translatex(gles_context* context, GLfixed x, GLfixed y, GLfixed z);
void gles_scalex(gles_context* context, GLfixed x, GLfixed y, GLfixed z);
void gles_frustumx(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f);
void gles_orthox(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f);
GLbitfield gles_query_matrixx_oes(gles_context* context, GLfixed* mantissa, GLint* exponent);
void gles_load_palette_from_model_view_matrix_oes(gles_context* context);
void gles_current_palette_matrix_oes(gles_context* context, GLuint index);
// The float-form bodies the entry layer's products share.
void gles_fixed_rotate(gles_context* context, float degrees, float x, float y, float z);
void gles_fixed_translate(gles_context* context, float x, float y, float z);
void gles_fixed_scale(gles_context* context, float x, float y, float z);
void gles_fixed_frustum(gles_context* context, float l, float r, float b, float t, float n, float f);
void gles_fixed_ortho(gles_context* context, float l, float r, float b, float t, float n, float f);

// Lighting and material.
void gles_materialfv(gles_context* context, GLenum face, GLenum pname, const GLfloat* params, GLuint count);
void gles_materialx(gles_context* context, GLenum face, GLenum pname, GLfixed param);
void gles_materialxv(gles_context* context, GLenum face, GLenum pname, const GLfixed* param);
void gles_lightf(gles_context* context, GLenum light, GLenum pname, GLfloat param);
void gles_lightfv(gles_context* context, GLenum light, GLenum pname, const GLfloat* params, GLuint count);
void gles_lightx(gles_context* context, GLenum light, GLenum pname, GLfixed param);
void gles_lightxv(gles_context* context, GLenum light, GLenum pname, const GLfixed* params);
void gles_light_modelfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_light_modelx(gles_context* context, GLenum pname, GLfixed param);
void gles_light_modelxv(gles_context* context, GLenum pname, const GLfixed* param);
void gles_get_materialfv(gles_context* context, GLenum face, GLenum pname, GLfloat* params, GLuint count);
void gles_get_materialxv(gles_context* context, GLenum face, GLenum pname, GLfixed* params, GLuint count);
void gles_get_lightfv(gles_context* context, GLenum light, GLenum pname, GLfloat* params);
void gles_get_lightxv(gles_context* context, GLenum light, GLenum pname, GLfixed* params);
// Packs the enabled lights into the vertex block and the lighting bits of
// the keys; run by the draw while the lighting-changed bit is set.
void gles_fixed_update_lighting(gles_context* context);

// Texture environment and coordinate generation of the active unit.
void gles_tex_envf(gles_context* context, GLenum target, GLenum pname, GLfloat value);
void gles_tex_envi(gles_context* context, GLenum target, GLenum pname, GLint param);
void gles_tex_envx(gles_context* context, GLenum target, GLenum pname, GLfixed param);
void gles_tex_envfv(gles_context* context, GLenum target, GLenum pname, const GLfloat* params, GLuint count);
void gles_tex_enviv(gles_context* context, GLenum target, GLenum pname, const GLint* params);
void gles_tex_envxv(gles_context* context, GLenum target, GLenum pname, const GLfixed* params);
void gles_fixed_set_env_colour(gles_context* context, const float rgba[4]);
void gles_get_tex_envfv(gles_context* context, GLenum target, GLenum pname, GLfloat* params);
void gles_get_tex_enviv(gles_context* context, GLenum target, GLenum pname, GLint* params);
void gles_get_tex_envxv(gles_context* context, GLenum target, GLenum pname, GLfixed* params);
void gles_tex_genf_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat value);
void gles_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfloat* params);
void gles_tex_geni_oes(gles_context* context, GLenum coord, GLenum pname, GLint param);
void gles_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, const GLint* params);
void gles_tex_genx_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed param);
void gles_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, const GLfixed* params);
void gles_get_tex_genfv_oes(gles_context* context, GLenum coord, GLenum pname, GLfloat* params);
void gles_get_tex_geniv_oes(gles_context* context, GLenum coord, GLenum pname, GLint* params);
void gles_get_tex_genxv_oes(gles_context* context, GLenum coord, GLenum pname, GLfixed* params);
// Encodes the live units into the keys for the draw's primitive class (1
// points); the draw-texture path samples no cube maps and no projection.
void gles_fixed_encode_texture_units(gles_context* context, uint32_t primitive_class, int draw_texture);

// Fog, points, shade model and the clip plane.
void gles_fogf(gles_context* context, GLenum pname, GLfloat value);
void gles_fogfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_fogx(gles_context* context, GLenum pname, GLfixed param);
void gles_fogxv(gles_context* context, GLenum pname, const GLfixed* param);
void gles_point_size(gles_context* context, GLfloat size);
void gles_point_sizex(gles_context* context, GLfixed size);
void gles_point_parameterf(gles_context* context, GLenum pname, GLfloat value);
void gles_point_parameterfv(gles_context* context, GLenum pname, const GLfloat* params, GLuint count);
void gles_point_parameterx(gles_context* context, GLenum pname, GLfixed param);
void gles_point_parameterxv(gles_context* context, GLenum pname, const GLfixed* params, GLuint count);
// Settles the point size and smoothing for the draw's primitive class (1
// points; 2, 4 and 6 lines).
void gles_fixed_update_point_state(gles_context* context, uint32_t primitive_class);
void gles_shade_model(gles_context* context, GLenum mode);
void gles_clip_planef(gles_context* context, GLenum plane, const GLfloat* equation, GLuint count);
void gles_clip_planex(gles_context* context, GLenum plane, const GLfixed* equation);
void gles_get_clip_planef(gles_context* context, GLenum plane, GLfloat* equation, GLuint size);
void gles_get_clip_planex(gles_context* context, GLenum plane, GLfixed* equation);

#endif
