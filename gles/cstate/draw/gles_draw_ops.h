// The operations the draw path hands its work to: the program, vertex
// array, texture, buffer and built-in uniform layers, the descriptor
// builders by job kind and the frame manager's job intake.  They are
// called through one table so that a test can register a recording set in
// their place (the draw's job requests and the jobs the frame would take);
// without one, the driver's own operations run.
#ifndef GLES_CSTATE_DRAW_GLES_DRAW_OPS_H
#define GLES_CSTATE_DRAW_GLES_DRAW_OPS_H

#include <stdint.h>

struct gles_context;
struct gles_context_buffer;
struct gles_draw_call;
struct cstate_draw_state;
struct cstate_draw_record;
struct cstate_job_request;
struct cstate_xfb_layout;
struct cframe_manager;
struct cdeps_tracker;
struct gles_draw_resource;

// The program view of a draw: stage programs, the program object with its
// use flag, and which stages are present.  The tessellation evaluation
// output (primitive mode 1 isolines, 2 triangles, 3 quads) and point mode,
// the geometry input and output primitive codes, its maximum output
// vertices and invocations, and the vertex stage's declared view count
// are what the validation reads of the executables.  The geometry
// executable's layout kind (1: it has a layout record) and that record's
// layout count size the geometry pass's output; the compiler's container
// holds no such record, so the program view leaves both 0.
struct gles_program_view {
    void* vertex;
    void* tess_control;
    void* tess_evaluation;
    void* geometry;
    void* program_object;
    uint8_t program_object_flag;
    uint8_t has_vertex;
    uint8_t has_tess_control;
    uint8_t has_tess_evaluation;
    uint8_t has_geometry;
    uint8_t tess_point_mode;
    uint32_t tess_primitive_mode;
    uint32_t geometry_input;
    uint32_t geometry_output;
    uint32_t geometry_max_vertices;
    uint32_t geometry_invocations;
    uint32_t geometry_layout_kind;
    uint32_t geometry_layout_count;
    uint32_t declared_views;
    // The linked states of the whole program (a pipeline's active one)
    // and of the fragment stage, and the GPU address of the draw's
    // 128-byte scratch uniform buffer (0 until a draw's refresh needs it).
    void* whole;
    void* fragment;
    uint64_t scratch_address;
};

// The program view of a dispatch: the compute stage (null when none) and
// the work-group-count built-in record (null when none).
struct gles_compute_view {
    void* compute;
    uint32_t* group_counts;
};

// What the coalescer reads and writes of the current program's uniform
// state.
struct gles_program_uniform_state {
    uint8_t coalescing_allowed;
    uint32_t instance_counter;
};

struct gles_draw_ops {
    // Programs.
    void (*current_program_view)(gles_context* context, gles_program_view* view);
    int (*program_check_vertex_stage)(gles_context* context, const gles_program_view* view);
    int (*prepare_program)(gles_context* context, gles_draw_call* call);
    int (*fixed_prepare_program)(gles_context* context, gles_draw_call* call);
    void (*current_compute_program_view)(gles_context* context, gles_compute_view* view);
    int (*prepare_compute_program)(gles_context* context, gles_draw_call* call);
    int (*program_has_tess_or_geometry)(gles_context* context);
    int (*program_geometry_without_tess)(gles_context* context);
    // Per-vertex output size of a stage (1 vertex, 2 tessellation control,
    // 3 tessellation evaluation, 4 geometry; 0 when none), the control
    // stage's per-patch output size, and the buffers the tessellation and
    // geometry stages write: 1, or 0 when they cannot be prepared.
    uint32_t (*stage_output_size)(gles_context* context, void* stage_program, uint32_t stage);
    uint32_t (*tcs_patch_output_size)(gles_context* context, void* stage_program);
    int (*prepare_tess_buffers)(gles_context* context, const gles_program_view* view, int geometry);
    int (*prepare_geometry_buffers)(gles_context* context, void* geometry_program, uint32_t input_words,
                                    uint32_t output_size);
    gles_program_uniform_state* (*program_uniform_state)(gles_context* context);
    void (*program_uniforms_next_instance)(gles_program_uniform_state* state);
    void (*program_uniforms_reset_instances)(gles_program_uniform_state* state);
    int (*fixed_prepare_drawtex)(gles_context* context);
    // The texture units a draw texture samples (2D and external targets
    // with complete textures, as a 96-bit set) and which are external.
    void (*drawtex_units)(gles_context* context, uint32_t units[3], uint32_t external[3]);
    // The four (s, t) pairs of a unit, in corner order.
    void (*drawtex_unit_coords)(gles_context* context, uint32_t kind, uint32_t unit, float coords[8]);
    // Vertex arrays: the bound object's name (0 the default one) and
    // whether every enabled attribute reads from a buffer.
    uint32_t (*bound_vertex_array_name)(gles_context* context);
    int (*vao_enabled_attribs_have_buffers)(gles_context* context);
    int (*prepare_element_vertices)(gles_context* context, gles_draw_call* call, const void* indices, uint32_t count,
                                    uint32_t index_code, uint32_t* start, uint32_t* end, int range_given,
                                    uint32_t instances, uint8_t* out_byte, int32_t base_vertex, int indirect);
    int (*prepare_array_vertices)(gles_context* context, gles_draw_call* call, uint32_t first, uint32_t count,
                                  uint32_t instances, uint8_t* out_byte, int indirect);
    // Textures, buffers, queries.
    int (*draw_check_texture_feedback)(gles_context* context, gles_draw_call* call, int dispatch);
    int (*buffer_use_in_draw)(gles_context_buffer* buffer, gles_draw_call* call, uint32_t access, uint32_t write);
    int (*prepare_builtin_uniforms)(gles_context* context, gles_draw_call* call, const gles_program_view* view,
                                    uint32_t first);
    // Descriptor builders, by job kind, and the program-object draw.
    int (*build_job)(cstate_draw_state* state, const cstate_job_request* request, cstate_draw_record* record);
    int (*prepare_program_draw)(cstate_draw_state* state, const cstate_job_request* request,
                                cstate_draw_record* record);
    int (*add_barrier_job)(cstate_draw_state* state, cstate_draw_record* record, int dispatch);
    // The frame manager's job intake: 0, 2 out of memory or 3.
    int (*add_writes)(cframe_manager* manager, const gles_draw_resource* entries, uint32_t count);
    int (*add_reads)(cframe_manager* manager, const gles_draw_resource* entries, uint32_t count);
    int (*add_waits)(cframe_manager* manager, void* const* objects, uint32_t count);
    int (*add_job)(cframe_manager* manager, cstate_draw_record* record);
    uint32_t (*pipeline_stage_word)(const cstate_draw_state* state);
};

// Installs (null: removes) a set that replaces the driver's operations.
void gles_draw_ops_register(const gles_draw_ops* ops);
// The operations in use: the registered ones, else the driver's own.
const gles_draw_ops& gles_draw_ops_current(void);

#endif
