// Transform feedback objects: the four indexed capture bindings of the
// bound object, begin/pause/resume/end with their rules, the capture
// stream the draw path counts into, the context's 56-byte GPU parameter
// record and the 32-byte overflow descriptor the draw builders hand the
// command unit when a capture buffer may overflow.
#ifndef GLES_CSTATE_OBJECTS_GLES_TRANSFORM_FEEDBACK_H
#define GLES_CSTATE_OBJECTS_GLES_TRANSFORM_FEEDBACK_H

#include <GLES3/gl32.h>
#include <stdint.h>

#include "gles/base/cmem.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/state/gles_names.h"

struct cmem_chunk_list;
struct cobj_surface_instance;
struct gles_context;
struct gles_context_buffer;
struct gles_program_object;
struct gles_program_pipeline;

#define GLES_XFB_BUFFERS 4u
#define GLES_XFB_PARAMETERS_BYTES 56u
#define GLES_XFB_OVERFLOW_DESCRIPTOR_BYTES 32u
// The draw-state flag set while capture runs.
#define GLES_DRAW_FLAG_XFB 0x02u

struct gles_xfb_binding {
    gles_context_buffer* buffer;  // one reference
    uint64_t offset;
    uint64_t size;
    uint8_t whole;
};

// The capturing stage of the program in use: the last present of the
// geometry, tessellation evaluation, tessellation control and vertex
// stages.  No reference is held on the program or pipeline.
struct gles_xfb_capture {
    uint8_t has_vertex_stage;
    gles_program_object* program;  // the capturing stage's program
    uint32_t program_version;
    gles_program_pipeline* pipeline;  // the bound pipeline when no program is in use
    uint32_t pipeline_version;
    uint32_t varying_count;
    uint32_t buffer_count;  // 1 interleaved, else the varying count
};

struct gles_transform_feedback {
    void (*destroy)(gles_transform_feedback* object);
    int32_t ref_count;  // atomic
    uint32_t name;
    gles_xfb_binding bindings[GLES_XFB_BUFFERS];
    // One reference each while active.
    gles_program_object* program;
    uint32_t program_version;
    gles_program_pipeline* pipeline;
    uint32_t pipeline_version;
    char* label;
    uint8_t paused;
    uint8_t active;
    uint8_t bindings_valid;
    uint32_t primitive_mode;
    cobj_surface_instance* captured[GLES_XFB_BUFFERS];
    // The capture buffers the draw path counts into.
    cstate_xfb_streams stream;
    uint8_t* parameters;
};

struct gles_xfb_slab {
    void (*destroy)(gles_xfb_slab* holder);
    int32_t ref_count;  // atomic
    cmem_handle_slab slab;
};

struct gles_xfb_state {
    gles_transform_feedback* bound;
    gles_transform_feedback* default_object;
    gles_name_table names;
    gles_xfb_slab* parameter_slab;
    cmem_slab_handle parameters;  // the context's record, once taken
    uint8_t ready;
};

// What a draw builder passes on for a descriptor: its address, the
// parameter record's, and two words of the command.
struct gles_xfb_overflow_record {
    uint64_t descriptor;
    uint64_t parameters;
    uint32_t reserved;
    uint32_t kind;
};

// Layouts.
void gles_xfb_write_parameters(uint8_t* out, const cstate_xfb_streams* stream, uint32_t buffer_count);
void gles_xfb_pack_overflow_descriptor(uint8_t* out, uint64_t parameters, uint64_t address_b, uint64_t draw_block);
// Writes the descriptor at a 256-byte boundary of the frame's descriptor
// memory, naming the context's parameter record (the draw state's state
// block), address B and the draw's 20-byte parameter block: 0 with the
// record a command-unit job takes, 1 when no frame memory can be had.
int gles_xfb_write_overflow_descriptor(cstate_draw_state* state, cmem_chunk_list* frame_memory, uint64_t draw_block,
                                       uint64_t address_b, gles_xfb_overflow_record* out);
uint32_t gles_xfb_vertices_per_primitive(uint32_t mode);

// Module row.
int gles_xfb_module_init(gles_context* context);
void gles_xfb_module_term(gles_context* context);

// Services.
gles_transform_feedback* gles_get_transform_feedback(gles_context* context);
uint32_t gles_transform_feedback_binding_name(gles_context* context);
int gles_transform_feedback_is_active(gles_context* context);
int gles_transform_feedback_is_paused(gles_context* context);
void gles_transform_feedback_set_binding(gles_context* context, gles_context_buffer* buffer, uint32_t index,
                                         uint64_t offset, uint64_t size, int whole);
void gles_transform_feedback_unbind_buffer(gles_context* context, gles_context_buffer* buffer);
void gles_transform_feedback_refresh_buffer_size(gles_context* context, gles_context_buffer* buffer);
gles_context_buffer* gles_xfb_binding_buffer(gles_context* context, uint32_t index);
uint64_t gles_xfb_binding_offset(gles_context* context, uint32_t index);
uint64_t gles_xfb_binding_size(gles_context* context, uint32_t index);
int gles_transform_feedback_bindings_valid(gles_context* context);
int gles_transform_feedback_check_draw(gles_context* context, uint32_t mode, uint64_t vertices);
// Adds each captured storage to the draw's writes with its buffer's
// tracker: 1, or 0 when the draw cannot take them.
struct gles_draw_call;
int gles_transform_feedback_push_resources(gles_context* context, gles_draw_call* call);
// The capturing stage of the context's program view.
void gles_xfb_capture_program(gles_context* context, gles_xfb_capture* out);
// Begin with the capture the program side described; the GL command
// fills it from the program in use.
void gles_transform_feedback_begin(gles_context* context, GLenum primitive_mode, const gles_xfb_capture* capture);

// GL command bodies.
void gles_gen_transform_feedbacks(gles_context* context, GLsizei n, GLuint* ids);
void gles_delete_transform_feedbacks(gles_context* context, GLsizei n, const GLuint* ids);
GLboolean gles_is_transform_feedback(gles_context* context, GLuint id);
void gles_transform_feedback_set_label(gles_context* context, GLuint name, char* label, gles_label_store_fn store);
void gles_transform_feedback_get_label(gles_context* context, GLuint name, GLsizei buf_size, GLsizei* length,
                                       GLchar* buf, gles_label_copy_fn copy);
void gles_bind_transform_feedback(gles_context* context, GLenum target, GLuint id);
void gles_begin_transform_feedback(gles_context* context, GLenum primitiveMode);
void gles_end_transform_feedback(gles_context* context);
void gles_pause_transform_feedback(gles_context* context);
void gles_resume_transform_feedback(gles_context* context);

#endif
