// Uniform values of a linked GL program: the per-location table that maps
// a GL location to what lives there with a CPU copy of its value, the
// per-location cache of the last command shape with its store routine,
// the sampler-unit bookkeeping the draw checks, and the set and get paths
// of glUniform*, glProgramUniform* and glGetUniform*.
#ifndef GLES_CSTATE_PROGRAM_GLES_UNIFORM_H
#define GLES_CSTATE_PROGRAM_GLES_UNIFORM_H

#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/draw/gles_draw_ops.h"
#include "gles/cstate/objects/gles_sampler.h"

struct gles_context;
struct gles_linked_state;
struct cpom_uniform;
struct cpom_type_node;
struct cpom_program_instance;

// Highest GL location plus one that a get accepts.
inline constexpr int32_t GLES_UNIFORM_LOCATION_LIMIT = 1024;
// A unit's stage value is kind * GLES_SAMPLER_UNITS + unit.
inline constexpr uint32_t GLES_SAMPLER_KINDS = 9;
inline constexpr uint32_t GLES_NO_LOCATION_ENTRY = 0xFFFFFFFFu;

enum gles_location_kind : uint32_t {
    GLES_LOCATION_SAMPLER = 0,
    GLES_LOCATION_IMAGE = 1,
    GLES_LOCATION_COPY = 2,      // value kept in a CPU copy
    GLES_LOCATION_IN_PLACE = 3,  // value read in place from stage storage
    GLES_LOCATION_INACTIVE = 4,  // inactive uniform with an explicit location
};

struct gles_location_entry {
    uint32_t kind;  // gles_location_kind
    void* values;   // CPU copy (kinds 0, 1, 2)
    uint32_t size;  // bytes of the CPU copy
    const cpom_uniform* uniform;
    // The value's own type (an array's element) and, for an array element,
    // the elements from this one to the array's end; 0 for a non-array.
    const cpom_type_node* node;
    uint32_t array_left;
    int32_t sampler;  // sampler entry index of kind 0, else -1
};

struct gles_location_table {
    uint32_t* map;  // one entry index per location, GLES_NO_LOCATION_ENTRY for none
    gles_location_entry* entries;
    uint32_t map_length;
    uint32_t entry_count;
    cpom_program_instance* instance;
};

struct gles_sampler_entry {
    uint16_t* unit;  // the usage record's unit word
    int32_t kind;
    int32_t location;
    uint32_t record;
    int32_t colour_space[6];
    int32_t yuv_current;
    int32_t yuv_applied;
    int32_t stage_slots[6];
    int32_t type_code;  // the sampler's GL type
};

struct gles_texture_usage {
    uint16_t unit;
    int32_t kind;
    uint8_t flags;  // bit 1 compute or a stage before fragment, bit 0 fragment
    int32_t word;
};

struct gles_unit_pair {
    int32_t type_code;
    int32_t unit;
};

struct gles_uniform_callback;

// A store record: what validation found for one command shape at one
// location, and the routine that repeats the store without validation.
struct gles_store_record {
    uint32_t conversion;
    uint32_t count;
    uint32_t components;
    void* copy;  // the location's CPU copy (samplers: unused)
    cpom_storage_view view;  // a value read in place
    const cpom_uniform* uniform;
    int32_t sampler;  // first sampler entry for the sampler routine
    void (*store)(const gles_store_record* record, gles_context* context, gles_linked_state* state,
                  int32_t location, const void* values);
};

// What a coalesced draw needs to complete an instance slot of one value
// read in place: the copy of the value from one slot to another.
struct gles_capture_record {
    uint32_t count;
    uint32_t components;
    const cpom_uniform* uniform;
    cpom_storage_view view;
    void (*capture)(const gles_capture_record* record);
    uint32_t previous;
    uint32_t next;
};

struct gles_uniform_callback {
    uint64_t key;
    uint32_t instance_slot;
    gles_capture_record capture;
    gles_store_record store;
};

// Instance slots a coalesced draw fills, and the values tracked for them.
inline constexpr uint32_t GLES_INSTANCE_SLOTS = 16;
inline constexpr uint32_t GLES_TRACKED_LOCATIONS = 8;

// What a linked state keeps of its uniforms.
struct gles_uniform_state {
    gles_location_table locations;
    gles_uniform_callback* callbacks;
    uint32_t callback_count;
    gles_sampler_entry* samplers;
    gles_texture_usage* usage;
    gles_unit_pair* pairs;
    uint32_t sampler_count;
    uint32_t unit_masks[GLES_SAMPLER_KINDS][3];
    uint8_t sampler_units_changed;
    uint8_t yuv_changed;
    // The draw path's view: coalescing allowed and the current instance
    // slot.
    gles_program_uniform_state draw;
    uint32_t tracked[GLES_TRACKED_LOCATIONS];
    uint32_t tracked_count;
    gles_builtin_indices builtins;
};

// Command descriptor shape word: bits 0-7 columns, 8-15 rows, 16-23 base
// type, 24-31 transpose.
inline uint32_t gles_uniform_shape(uint32_t columns, uint32_t rows, uint32_t base_type, uint32_t transpose)
{
    return (columns & 0xFF) | (rows & 0xFF) << 8 | (base_type & 0xFF) << 16 | (transpose & 0xFF) << 24;
}

// Location table.
int gles_location_table_build(gles_location_table* table, gles_context* context, cpom_program_instance* instance);
int gles_location_table_valid(const gles_location_table* table, int32_t location);
uint32_t gles_location_table_kind(const gles_location_table* table, int32_t location);
const cpom_uniform* gles_location_table_uniform(const gles_location_table* table, int32_t location);
void* gles_location_table_values(const gles_location_table* table, int32_t location);
void* gles_location_table_store(gles_location_table* table, int32_t location, uint32_t words, const void* source);
void gles_location_table_free(gles_location_table* table);

// Sampler bookkeeping built at link: 0, 2 when memory runs out, 3 for a
// sampler of a type outside the known kinds.
int gles_sampler_entries_build(gles_linked_state* state);
// The sampler kind of a GL sampler type, -1 for none.
int32_t gles_sampler_kind_of(uint32_t gl_type);

// 1 when the six shaders (vertex, fragment, tessellation control,
// tessellation evaluation, geometry, compute; null where absent) form a
// drawable or dispatchable set.
int gles_shader_set_is_drawable(const void* const shaders[6]);
// The same test over shaders indexed by cpom_shader_type.
struct cpom_shader;
int gles_shader_types_are_drawable(cpom_shader* const* by_type);

// Creates the linked state's CPOM pipeline over the instance and links its
// stages: 0, or 3 after recording GL_OUT_OF_MEMORY.  A pipeline whose
// stages failed to link stays with the linked state, which releases it.
int gles_linked_state_create_pipeline(gles_context* context, cpom_program_instance* instance,
                                      gles_linked_state* state);

// glUniformBlockBinding's store, into the linked state and every stage's
// uniform-block table (the caller has checked index and binding).
void gles_linked_state_set_block_binding(gles_linked_state* state, uint32_t block, uint32_t binding);

// Link-time set-up of the uniform state: 0, or 3 after recording
// GL_OUT_OF_MEMORY.
int gles_linked_state_setup_uniforms(gles_context* context, gles_linked_state* state);
void gles_linked_state_free_uniforms(gles_linked_state* state);

// Validation and store of one command at one location (the slow path).
void gles_uniform_validate_store(gles_context* context, gles_linked_state* state, int32_t location,
                                 uint32_t base_type, int32_t count, uint32_t columns, uint32_t rows,
                                 const void* values, uint32_t transpose, gles_store_record* record,
                                 gles_capture_record* capture);

// What the uniform setters take.
enum gles_uniform_base_type : uint8_t {
    GLES_UNIFORM_FLOAT = 0,
    GLES_UNIFORM_INT = 1,
    GLES_UNIFORM_UINT = 2,
};
// A uniform update: count values of columns x rows components.
struct gles_uniform_request {
    int32_t count;
    uint8_t columns;
    uint8_t rows;
    uint8_t base_type;  // gles_uniform_base_type
    uint8_t transpose;
    const void* values;
};
void gles_uniform_set(gles_context* context, const gles_uniform_request* request, int32_t location);
void gles_program_uniform_set(gles_context* context, uint32_t program, int32_t location, uint32_t base_type,
                              int32_t count, uint32_t columns, uint32_t rows, const void* values,
                              uint32_t transpose);
// 1 when values were written. size is the caller's buffer size in bytes
// or null; type a value-converter code.
int gles_uniform_get(gles_context* context, gles_linked_state* state, int32_t location, const int32_t* size,
                     uint32_t type, void* out);

// Coalesced draws: the uniform state of the current program (null when
// none), and the completion of instance slots between and after repeats.
gles_program_uniform_state* gles_program_uniform_state_current(gles_context* context);
void gles_program_uniforms_capture_all(gles_uniform_state* uniforms, uint32_t slot);
void gles_program_uniforms_next_instance(gles_program_uniform_state* state);
void gles_program_uniforms_reset(gles_program_uniform_state* state);
// The store and capture routines of single values read in place, which
// write instance slots; chosen by validation.
void gles_uniform_store_in_place(const gles_store_record* record, gles_context* context, gles_linked_state* state,
                                 int32_t location, const void* values);
void gles_uniform_capture_in_place(const gles_capture_record* record);
// 1 when every value the program's locations hold can be captured into
// instance slots.
int gles_uniform_state_capturable(const gles_uniform_state* uniforms);

// Command bodies.
void gles_get_uniformfv(gles_context* context, GLuint program, GLint location, GLfloat *params);
void gles_get_uniformiv(gles_context* context, GLuint program, GLint location, GLint *params);
void gles_get_uniformuiv(gles_context* context, GLuint program, GLint location, GLuint *params);
void gles_getn_uniformfv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLfloat *params);
void gles_getn_uniformiv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLint *params);
void gles_getn_uniformuiv(gles_context* context, GLuint program, GLint location, GLsizei bufSize, GLuint *params);
void gles_program_uniform1fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value);
void gles_program_uniform1i(gles_context* context, GLuint program, GLint location, GLint v0);
void gles_program_uniform1iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value);
void gles_program_uniform1ui(gles_context* context, GLuint program, GLint location, GLuint v0);
void gles_program_uniform1uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value);
void gles_program_uniform2fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value);
void gles_program_uniform2i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1);
void gles_program_uniform2iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value);
void gles_program_uniform2ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1);
void gles_program_uniform2uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value);
void gles_program_uniform3fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value);
void gles_program_uniform3i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1, GLint v2);
void gles_program_uniform3iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value);
void gles_program_uniform3ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1, GLuint v2);
void gles_program_uniform3uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value);
void gles_program_uniform4fv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLfloat *value);
void gles_program_uniform4i(gles_context* context, GLuint program, GLint location, GLint v0, GLint v1, GLint v2, GLint v3);
void gles_program_uniform4iv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLint *value);
void gles_program_uniform4ui(gles_context* context, GLuint program, GLint location, GLuint v0, GLuint v1, GLuint v2, GLuint v3);
void gles_program_uniform4uiv(gles_context* context, GLuint program, GLint location, GLsizei count, const GLuint *value);
void gles_program_uniform_matrix2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix2x3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix2x4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3x2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3x4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4x2fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4x3fv(gles_context* context, GLuint program, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_release_shader_compiler(gles_context* context);
void gles_uniform1f(gles_context* context, GLint location, GLfloat v0);
void gles_uniform1fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform1i(gles_context* context, GLint location, GLint v0);
void gles_uniform1iv(gles_context* context, GLint location, GLsizei count, const GLint *value);
void gles_uniform1ui(gles_context* context, GLint location, GLuint v0);
void gles_uniform1uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value);
void gles_uniform2fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform2i(gles_context* context, GLint location, GLint v0, GLint v1);
void gles_uniform2iv(gles_context* context, GLint location, GLsizei count, const GLint *value);
void gles_uniform2ui(gles_context* context, GLint location, GLuint v0, GLuint v1);
void gles_uniform2uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value);
void gles_uniform3fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform3i(gles_context* context, GLint location, GLint v0, GLint v1, GLint v2);
void gles_uniform3iv(gles_context* context, GLint location, GLsizei count, const GLint *value);
void gles_uniform3ui(gles_context* context, GLint location, GLuint v0, GLuint v1, GLuint v2);
void gles_uniform3uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value);
void gles_uniform4fv(gles_context* context, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform4i(gles_context* context, GLint location, const GLint* values);
void gles_uniform4iv(gles_context* context, GLint location, GLsizei count, const GLint *value);
void gles_uniform4ui(gles_context* context, GLint location, const GLuint* values);
void gles_uniform4uiv(gles_context* context, GLint location, GLsizei count, const GLuint *value);
void gles_uniform_matrix2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix2x3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix2x4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix3x2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix3x4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix4fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix4x2fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_uniform_matrix4x3fv(gles_context* context, GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);

#endif
