// GL shader and program objects: the records in the share group's name
// table, their link results, the context's current program and program
// pipeline objects, and the bodies of the shader, program, query, binary,
// interface and pipeline commands.
#ifndef GLES_CSTATE_PROGRAM_GLES_PROGRAM_H
#define GLES_CSTATE_PROGRAM_GLES_PROGRAM_H

#include <GLES3/gl32.h>
#include <pthread.h>
#include <stdint.h>

#include "gles/base/cutils.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cstate/state/gles_names.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/core/gles_limits.h"

struct gles_context;
struct gles_share_group;
struct cpom_shader;
struct cpom_program;
struct cpom_linked_program;
struct cpom_program_instance;
struct cpom_variant_entry;
struct gles_uniform_state;
struct gles_program_variant;
enum gles_message_id : uint32_t;

enum gles_program_kind : uint32_t {
    GLES_OBJECT_SHADER = 0,
    GLES_OBJECT_PROGRAM = 1,
};

inline constexpr uint32_t GLES_PROGRAM_SHADER_SLOTS = 13;
inline constexpr uint32_t GLES_PROGRAM_STAGE_TYPES = 6;
inline constexpr uint32_t GLES_LINK_LIMIT_WORDS = 89;
inline constexpr uint32_t GLES_PROGRAM_KEY_SIZE = 20;
inline constexpr uint32_t GLES_MAX_VERTEX_ATTRIBS = 16;
inline constexpr uint32_t GLES_MAX_UNIFORM_BUFFER_BINDINGS = GlesLimits::UNIFORM_BUFFER_BINDINGS;
inline constexpr uint32_t GLES_PROGRAM_BINARY_FORMAT = 0x8F61;
inline constexpr uint32_t GLES_SHADER_BINARY_FORMAT = 0x8F60;
inline constexpr uint32_t GLES_PROGRAM_BINARY_LIMIT = 0x100000;

struct gles_program_xfb {
    uint32_t count;
    char** names;  // pointers into one text block, names[0]
    uint32_t buffer_mode;
};

struct gles_linked_state {
    void (*destroy)(gles_linked_state* state);
    int32_t reference_count;  // atomic
    cpom_program* program;
    cpom_linked_program* linked;
    cpom_program_instance* instance;
    uint8_t* uniform_callbacks;  // 144 bytes per uniform
    uint32_t uniform_callback_count;
    uint8_t retrievable_hint;
    uint8_t separable;
    uint8_t coalescable;
    uint8_t* binary;
    uint32_t binary_size;
    // The bindings of the uniform blocks, by block index.
    uint32_t* block_bindings;
    uint32_t block_count;
    // The transform-feedback varyings the program was linked with.
    gles_program_xfb xfb;
    // Locations, cached stores and sampler units of the uniforms.
    gles_uniform_state* uniforms;
    // The fragment executable variant the draws use, with the key it was
    // looked up under.
    const cpom_variant_entry* fragment_variant;
    uint32_t fragment_variant_key;
    // The CPOM pipeline of a drawable or dispatchable set of stages (one
    // reference), bound into the draw state when the program draws; null
    // for a separable program whose stages a pipeline object combines.
    struct cpom_pipeline* pipeline;
    // Uniform records in all (samplers and default-block values) and the
    // vertex attributes the program reads, for the draw path.
    uint32_t uniform_record_total;
    uint32_t vertex_attribute_word;
    // The fragment stage's output masks from the link (channel word and
    // target mask), which the draw merges into its record's flag words.
    uint64_t fragment_set_mask;
    uint64_t fragment_keep_mask;
};

struct gles_program_object {
    // The entry header holds the destroy operation, the count, the object
    // lock and the name.
    gles_object_header header;
    uint16_t flags;  // bit 0: deletion requested
    uint32_t kind;   // gles_program_kind
    pthread_mutex_t* table_mutex;

    // Shader part.
    cpom_shader_type shader_type;
    int32_t attach_count;  // atomic
    cpom_shader* shader;
    uint32_t compile_status;

    // Program part.
    uint8_t validate_status;
    uint8_t retrievable_hint;
    uint8_t separable;
    uint8_t separable_pending;
    gles_program_xfb xfb;
    gles_program_object* attached[GLES_PROGRAM_SHADER_SLOTS];
    gles_program_object* kept[GLES_PROGRAM_SHADER_SLOTS];
    int32_t kept_flags[GLES_PROGRAM_SHADER_SLOTS];
    cmpbe_strdict attribute_bindings;
    char* info_log;
    gles_linked_state* linked;
    uint8_t key[GLES_PROGRAM_KEY_SIZE];
    uint8_t key_provided;
    uint32_t from_binary;
    uint32_t generation;
    // Transform feedback objects of any context capturing from the
    // program; a relink waits until none is.
    int32_t xfb_users;  // atomic
    // Contexts whose current program it is: a deletion waits until none
    // is, whichever context of the share group asks for it.
    int32_t current_users;  // atomic
    // Held while a context builds a draw of the program: the preparation
    // writes the built-in uniforms into the program's one storage and the
    // draw's descriptors are built from it, so contexts of the share group
    // drawing it at once take turns.  Recursive: a draw may flush a held
    // draw of the same program.
    pthread_mutex_t draw_mutex;
};

// A context's view of a program: the generation and linked state it saw.
struct gles_program_binding {
    gles_program_object* program;
    uint32_t generation;
    gles_linked_state* linked;
    // Framebuffer-dependent variants of the program, most recently used
    // first, and the one a selection took last.
    gles_program_variant* variants;
    gles_program_variant* variant_last;
    // The driver-state generation last copied into a program's built-ins
    // and the linked state it went to: a relink or a variant switch
    // swaps the linked state, whose storage has not seen the block yet.
    uint32_t applied_state_generation;
    const gles_linked_state* applied_state_linked;
};

inline constexpr uint32_t GLES_PIPELINE_SLOTS = 7;

struct gles_program_pipeline {
    void (*destroy)(gles_program_pipeline* pipeline);
    int32_t reference_count;  // atomic
    uint32_t name;
    uint32_t generation;
    // Slot 0 the active program, 1 to 5 the graphics stages, 6 compute;
    // each binding holds its program and the linked state it installed.
    gles_program_binding slots[GLES_PIPELINE_SLOTS];
    uint8_t validation_status;
    uint8_t needs_validation;
    uint32_t info_log_length;
    const char* info_log;  // a message text, not owned
    char* label;
    // The draw path's descriptor cache of the pipeline, made by the first
    // glUseProgramStages; its stage programs have none of their own.
    struct cstate_program_state* stage_tracker;
    // CPOM pipelines over the stages' instances, built by the first draw
    // or dispatch that needs them and dropped when a stage changes (one
    // reference each).
    struct cpom_pipeline* graphics_pipeline;
    struct cpom_pipeline* compute_pipeline;
};

// What a context keeps of programs: its current program, its program
// pipeline objects with their name table and the bound one.
struct gles_program_context_state {
    gles_program_binding current;
    uint32_t current_name;
    uint8_t view_dirty;
    gles_name_table pipelines;
    uint8_t pipelines_ready;
    gles_program_pipeline* bound_pipeline;
    // The variant the draw uses in place of the current program's own
    // linked state; the binding's variant list holds its reference.
    gles_linked_state* variant;
    // The draw program record the draw path's builders read (made at the
    // first draw or dispatch).
    struct gles_program_draw_info* draw_info;
    // A program was activated since the last fragment preparation, which
    // then updates the rasteriser's sample-shading bits from it.
    uint8_t program_changed;
    // The last draw's fragment program carries the fragment-property flag.
    uint8_t fragment_property;
    // The draw path's descriptor cache of the current program in this
    // context, made by the first glUseProgram.  It is the context's own:
    // contexts of a share group draw with one program at the same time.
    struct cstate_program_state* draw_cache;
};

// Module rows.
int gles_program_module_init(gles_context* context);
void gles_program_module_term(gles_context* context);
int gles_program_share_init(gles_context* context, gles_share_group* group);
void gles_program_share_term(gles_share_group* group);

uint32_t gles_current_program_name(gles_context* context);

// Binds name to location in the program's attribute bindings, replacing an
// earlier binding of the name; the dictionary's result (non-zero when the
// entry could not be stored).  The caller holds the program lock.
int gles_program_attrib_binding_insert(gles_program_object* program, uint32_t location, const char* name);
// GL_OUT_OF_MEMORY for a failed host allocation ("failed to allocate CPU
// memory") and for a failed device allocation ("failed to allocate GPU
// memory").
void gles_report_cpu_oom(gles_context* context);
void gles_report_gpu_oom(gles_context* context);
uint32_t gles_program_pipeline_binding_name(gles_context* context);
int gles_program_pipelines_init(gles_context* context);
void gles_program_pipelines_term(gles_context* context);
// The calling context's pipelines follow a relink of the program (held
// locked by the caller).
void gles_program_pipelines_refresh(gles_context* context, gles_program_object* program);
void gles_program_pipeline_retain(gles_program_pipeline* pipeline);
void gles_program_pipeline_release(gles_program_pipeline* pipeline);

// The link limits every GL program link passes.
void gles_link_limits_init(uint32_t* words);

// Objects.
gles_program_object* gles_object_lookup(gles_context* context, uint32_t name, uint32_t kind, int raise_errors);
void gles_program_object_release(gles_program_object* object);
void gles_linked_state_retain(gles_linked_state* state);
void gles_linked_state_release(gles_linked_state* state);
void gles_program_binding_clear(gles_program_binding* binding);
// Brings the binding up to the program's current link.
void gles_program_binding_refresh(gles_program_binding* binding);
void gles_program_set_info_log(gles_program_object* program, const char* text);
// 0 or 2.
int gles_program_set_xfb_varyings(gles_context* context, gles_program_object* program, const char* const* names,
                                  uint32_t count);
void gles_program_free_xfb_varyings(gles_program_object* program);
// Copies of names into one record: 0 or 2.
int gles_program_xfb_copy(gles_program_xfb* out, const char* const* names, uint32_t count);
void gles_program_xfb_free(gles_program_xfb* xfb);
// The capture buffers a linked stage writes: 1 for interleaved capture of
// any varyings, one per varying for separate capture, 0 without varyings.
uint32_t gles_program_xfb_buffer_count(const gles_linked_state* state);
// Transform feedback objects count themselves on the program they capture
// from while they are active.
void gles_program_xfb_user_add(gles_program_object* program);
void gles_program_xfb_user_remove(gles_program_object* program);
int gles_program_xfb_in_use(const gles_program_object* program);
// The link core: 1 when the program was linked and installed.
// A linked state over a linked program, with its instance, uniform
// callbacks and block bindings; it takes the program and the linked
// program. Null after recording GL_OUT_OF_MEMORY (both then released).
gles_linked_state* gles_linked_state_create_for(gles_context* context, cpom_program* program,
                                                cpom_linked_program* linked);
int gles_program_link_core(gles_context* context, gles_program_object* program, cpom_shader* const* shaders,
                           int prebuilt);

// Program binaries.
int gles_program_binary_write(gles_context* context, gles_linked_state* state, cpom_shader* const* shaders,
                              const cmpbe_strdict* bindings, const gles_program_xfb* varyings);
struct gles_binary_chunk {
    int found;
    uint32_t size;
    const uint8_t* data;
    uint8_t owned;
};
int gles_program_binary_find_chunk(gles_context* context, const uint8_t* binary, uint32_t length, const char* tag,
                                   gles_binary_chunk* out);

// The GL type of a type node's leaf.
struct cpom_type_node;
uint32_t gles_node_gl_type(const cpom_type_node* node);

// Labels.
// Shader and program labels; kind is a gles_program_kind.
void gles_program_label_set(gles_context* context, uint32_t kind, uint32_t name, char* label,
                            gles_label_store_fn store);
void gles_program_label_get(gles_context* context, uint32_t kind, uint32_t name, int32_t buf_size, int32_t* length,
                            char* buf, gles_label_copy_fn copy);
// Command bodies.
GLuint gles_create_shader(gles_context* context, GLenum type);
GLuint gles_create_program(gles_context* context);
void gles_delete_shader(gles_context* context, GLuint shader);
void gles_delete_program(gles_context* context, GLuint program);
void gles_attach_shader(gles_context* context, GLuint program, GLuint shader);
void gles_detach_shader(gles_context* context, GLuint program, GLuint shader);
void gles_shader_source(gles_context* context, GLuint shader, GLsizei count, const GLchar* const* string,
                        const GLint* length);
void gles_compile_shader(gles_context* context, GLuint shader);
void gles_shader_binary(gles_context* context, GLsizei count, const GLuint* shaders, GLenum binaryFormat,
                        const void* binary, GLsizei length);
void gles_link_program(gles_context* context, GLuint program);
void gles_use_program(gles_context* context, GLuint program);
void gles_validate_program(gles_context* context, GLuint program);
void gles_bind_attrib_location(gles_context* context, GLuint program, GLuint index, const GLchar* name);
GLboolean gles_is_program(gles_context* context, GLuint program);
GLboolean gles_is_shader(gles_context* context, GLuint shader);

void gles_get_shaderiv(gles_context* context, GLuint shader, GLenum pname, GLint* params);
void gles_get_programiv(gles_context* context, GLuint program, GLenum pname, GLint* params);
void gles_get_shader_info_log(gles_context* context, GLuint shader, GLsizei bufSize, GLsizei* length,
                              GLchar* infoLog);
void gles_get_program_info_log(gles_context* context, GLuint program, GLsizei bufSize, GLsizei* length,
                               GLchar* infoLog);
void gles_get_shader_source(gles_context* context, GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source);
void gles_get_attached_shaders(gles_context* context, GLuint program, GLsizei maxCount, GLsizei* count,
                               GLuint* shaders);
GLint gles_get_attrib_location(gles_context* context, GLuint program, const GLchar* name);
GLint gles_get_uniform_location(gles_context* context, GLuint program, const GLchar* name);
void gles_get_active_attrib(gles_context* context, GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                            GLint* size, GLenum* type, GLchar* name);
void gles_get_active_uniform(gles_context* context, GLuint program, GLuint index, GLsizei bufSize, GLsizei* length,
                             GLint* size, GLenum* type, GLchar* name);
void gles_get_uniform_indices(gles_context* context, GLuint program, GLsizei uniformCount,
                              const GLchar* const* uniformNames, GLuint* uniformIndices);
void gles_get_active_uniformsiv(gles_context* context, GLuint program, GLsizei uniformCount,
                                const GLuint* uniformIndices, GLenum pname, GLint* params);
GLuint gles_get_uniform_block_index(gles_context* context, GLuint program, const GLchar* uniformBlockName);
void gles_get_active_uniform_block_name(gles_context* context, GLuint program, GLuint uniformBlockIndex,
                                        GLsizei bufSize, GLsizei* length, GLchar* uniformBlockName);
void gles_get_active_uniform_blockiv(gles_context* context, GLuint program, GLuint uniformBlockIndex, GLenum pname,
                                     GLint* params);
void gles_uniform_block_binding(gles_context* context, GLuint program, GLuint uniformBlockIndex,
                                GLuint uniformBlockBinding);

void gles_get_program_binary(gles_context* context, GLuint program, GLsizei bufSize, GLsizei* length,
                             GLenum* binaryFormat, void* binary);
void gles_program_binary(gles_context* context, GLuint program, GLenum binaryFormat, const void* binary,
                         GLsizei length);

void gles_program_parameteri(gles_context* context, GLuint program, GLenum pname, GLint value);
void gles_transform_feedback_varyings(gles_context* context, GLuint program, GLsizei count,
                                      const GLchar* const* varyings, GLenum bufferMode);
void gles_get_transform_feedback_varying(gles_context* context, GLuint program, GLuint index, GLsizei bufSize,
                                         GLsizei* length, GLsizei* size, GLenum* type, GLchar* name);
GLint gles_get_frag_data_location(gles_context* context, GLuint program, const GLchar* name);
void gles_get_program_interfaceiv(gles_context* context, GLuint program, GLenum programInterface, GLenum pname,
                                  GLint* params);
GLuint gles_get_program_resource_index(gles_context* context, GLuint program, GLenum programInterface,
                                       const GLchar* name);
void gles_get_program_resource_name(gles_context* context, GLuint program, GLenum programInterface, GLuint index,
                                    GLsizei bufSize, GLsizei* length, GLchar* name);
void gles_gen_program_pipelines(gles_context* context, GLsizei n, GLuint* pipelines);
void gles_delete_program_pipelines(gles_context* context, GLsizei n, const GLuint* pipelines);
GLboolean gles_is_program_pipeline(gles_context* context, GLuint pipeline);
void gles_bind_program_pipeline(gles_context* context, GLuint pipeline);
void gles_use_program_stages(gles_context* context, GLuint pipeline, GLbitfield stages, GLuint program);
void gles_active_shader_program(gles_context* context, GLuint pipeline, GLuint program);
GLuint gles_create_shader_programv(gles_context* context, GLenum type, GLsizei count, const GLchar* const* strings);
void gles_validate_program_pipeline(gles_context* context, GLuint pipeline);
// Checks that the pipeline's stages can run together, leaving its
// validation status and info log: 1 when they can.  With report set (the
// draws and dispatches through the pipeline) a failure also records
// GL_INVALID_OPERATION with its message, and samplers of different types
// on one texture unit across stages fail it.
int gles_validate_pipeline(gles_context* context, gles_program_pipeline* pipeline, int report);
// The failure of a validation: status 0 and the message's text as the
// info log, the error too when reporting; 0.
int gles_pipeline_fail(gles_context* context, gles_program_pipeline* pipeline, int report, gles_message_id message);
void gles_get_program_pipelineiv(gles_context* context, GLuint pipeline, GLenum pname, GLint* params);
void gles_get_program_pipeline_info_log(gles_context* context, GLuint pipeline, GLsizei bufSize, GLsizei* length,
                                        GLchar* infoLog);
void gles_pipeline_label_set(gles_context* context, uint32_t name, char* label, gles_label_store_fn store);
void gles_pipeline_label_get(gles_context* context, uint32_t name, int32_t buf_size, int32_t* length, char* buf,
                             gles_label_copy_fn copy);

void gles_get_program_resourceiv(gles_context* context, GLuint program, GLenum programInterface, GLuint index,
                                 GLsizei propCount, const GLenum* props, GLsizei bufSize, GLsizei* length,
                                 GLint* params);
GLint gles_get_program_resource_location(gles_context* context, GLuint program, GLenum programInterface,
                                         const GLchar* name);

#endif
