// Sampler objects: one shared record per name in the share group, one
// copy per context that uses it, brought up to date by version as
// textures are.  A copy bound to a texture unit replaces the sampler state
// of every texture bound there; its embedded sampler record is what draws
// link for that unit.
#ifndef GLES_CSTATE_OBJECTS_GLES_SAMPLER_H
#define GLES_CSTATE_OBJECTS_GLES_SAMPLER_H

#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cstate/state/gles_names.h"
#include "gles/cstate/objects/gles_sampler_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"

struct gles_context;
struct gles_share_group;

// A sampler binds to each texture unit.
inline constexpr uint32_t GLES_SAMPLER_UNITS = GLES_TEXTURE_UNITS_MAX;

// Flag bits of the shared record; the copy keeps bits 0-2.
enum : uint32_t {
    GLES_SAMPLER_FLAG_LINEAR = 1u << 0,
    GLES_SAMPLER_FLAG_COMPARE = 1u << 1,
    GLES_SAMPLER_FLAG_MIPMAP = 1u << 2,
    GLES_SAMPLER_FLAG_SKIP_DECODE = 1u << 3,
};

struct gles_sampler {
    gles_object_header header;
    uint32_t flags;
    uint32_t border_raw[4];
    float min_lod;
    float max_lod;
    float lod_bias;
    float max_anisotropy;
    gles_sampler_word word;
    uint64_t second_word;
    uint32_t border_converted[4];
    uint8_t border_extra[16];
    // Cleared by the first accepted wrap of that coordinate: until then an
    // external texture at the unit is sampled clamped to its edges.
    uint8_t wrap_s_default;
    uint8_t wrap_t_default;
};

struct gles_sampler_slave {
    gles_context_object base;
    uint32_t unit_mask[3];
    uint32_t flags;
    uint32_t border_raw[4];
    float min_lod;
    float max_lod;
    float lod_bias;
    float max_anisotropy;
    gles_sampler_state record;
    uint8_t wrap_s_default;
    uint8_t wrap_t_default;
};

// What a context keeps of samplers.
struct gles_sampler_context_state {
    gles_sampler_slave* units[GLES_SAMPLER_UNITS];
    gles_name_cache cache;
};

// Command bodies.
void gles_gen_samplers(gles_context* context, GLsizei count, GLuint* samplers);
void gles_delete_samplers(gles_context* context, GLsizei count, const GLuint* samplers);
GLboolean gles_is_sampler(gles_context* context, GLuint sampler);
void gles_bind_sampler(gles_context* context, GLuint unit, GLuint sampler);
void gles_sampler_parameteri(gles_context* context, GLuint sampler, GLenum pname, GLint param);
void gles_sampler_parameterf(gles_context* context, GLuint sampler, GLenum pname, GLfloat param);
void gles_sampler_parameteriv(gles_context* context, GLuint sampler, GLenum pname, const GLint* param);
void gles_sampler_parameterfv(gles_context* context, GLuint sampler, GLenum pname, const GLfloat* param);
void gles_sampler_parameter_iiv(gles_context* context, GLuint sampler, GLenum pname, const GLint* param);
void gles_sampler_parameter_iuiv(gles_context* context, GLuint sampler, GLenum pname, const GLuint* param);
void gles_get_sampler_parameteriv(gles_context* context, GLuint sampler, GLenum pname, GLint* params);
// The integer core of the queries: 1 when the answer was written.
int gles_sampler_parameter_query(gles_context* context, GLuint sampler, GLenum pname, GLint* params);
void gles_get_sampler_parameterfv(gles_context* context, GLuint sampler, GLenum pname, GLfloat* params);
void gles_get_sampler_parameter_iiv(gles_context* context, GLuint sampler, GLenum pname, GLint* params);
void gles_get_sampler_parameter_iuiv(gles_context* context, GLuint sampler, GLenum pname, GLuint* params);

// The copy bound at a unit (no reference added), null for none; the name
// of the sampler bound at the active unit (GL_SAMPLER_BINDING).
gles_sampler_slave* gles_sampler_bound(gles_context* context, uint32_t unit);
uint32_t gles_sampler_binding_name(gles_context* context);

// Copies.
gles_sampler_slave* gles_sampler_slave_lookup(gles_context* context, uint32_t name);
gles_sampler* gles_sampler_slave_lock(gles_sampler_slave* copy);
void gles_sampler_slave_unlock(gles_sampler_slave* copy, int changed);
void gles_sampler_slave_refresh(gles_sampler_slave* copy);
void gles_sampler_slave_sync(gles_sampler_slave* copy);
void gles_sampler_slave_release(gles_sampler_slave* copy);
// After a change of the copy's filtering: the draw-state slots of the
// units it is bound to take the views their textures now offer.
void gles_sampler_slave_rebind_textures(gles_sampler_slave* copy);

// Module row and share group.
int gles_sampler_module_init(gles_context* context);
void gles_sampler_module_term(gles_context* context);
int gles_sampler_share_init(gles_context* context, gles_share_group* group);
void gles_sampler_share_term(gles_share_group* group);

#endif
