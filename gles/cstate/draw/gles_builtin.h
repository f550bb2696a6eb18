// The driver's own uniforms, whose names begin "gl_orvanta_" (and a few
// "gl_" ones) that the compiler adds to a program: their record indices
// resolved once per link, and the values the draw and dispatch paths write
// into them before each use.
#ifndef GLES_CSTATE_DRAW_GLES_BUILTIN_H
#define GLES_CSTATE_DRAW_GLES_BUILTIN_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cstate/state/gles_state.h"

struct gles_context;
struct gles_linked_state;
struct cpom_linked_program;
struct cpom_symbol_table;
struct cpom_pipeline;
struct gles_draw_call;
struct gles_program_view;

// Index records, by the stage order compute, vertex, tessellation
// control, tessellation evaluation, geometry, fragment.
enum gles_builtin_record : uint32_t {
    GLES_BUILTIN_COMPUTE = 0,
    GLES_BUILTIN_VERTEX = 1,
    GLES_BUILTIN_TESS_CONTROL = 2,
    GLES_BUILTIN_TESS_EVAL = 3,
    GLES_BUILTIN_GEOMETRY = 4,
    GLES_BUILTIN_FRAGMENT = 5,
    GLES_BUILTIN_RECORDS = 6,
};
inline constexpr uint32_t GLES_BUILTIN_RECORD_SIZES[GLES_BUILTIN_RECORDS] = {5, 17, 16, 13, 20, 12};

// Slots of the records the draw path reads by number.
enum : uint32_t {
    GLES_BUILTIN_VERTEX_TEXTURE_SIZES = 0,
    GLES_BUILTIN_VERTEX_XFB_BUFFER0 = 4,
    GLES_BUILTIN_VERTEX_XFB_STRIDE0 = 8,
    GLES_BUILTIN_VERTEX_XFB_CAPACITY = 12,
    GLES_BUILTIN_VERTEX_DEPTH_RANGE = 16,
    GLES_BUILTIN_FRAGMENT_TEXTURE_SIZES = 0,
    GLES_BUILTIN_FRAGMENT_SAMPLE_MASK = 1,
    GLES_BUILTIN_FRAGMENT_IMAGE_SIZES = 2,
    GLES_BUILTIN_FRAGMENT_NUM_SAMPLES = 3,
    GLES_BUILTIN_FRAGMENT_SAMPLE_POSITION = 4,
    GLES_BUILTIN_FRAGMENT_SAMPLE_BUFFERS = 5,
    GLES_BUILTIN_FRAGMENT_GATHER_MIRROR = 6,
    GLES_BUILTIN_FRAGMENT_BS_START_RT0 = 7,
    GLES_BUILTIN_FRAGMENT_PLANE_NUMS = 8,
    GLES_BUILTIN_FRAGMENT_SAMPLER_BUFFER = 9,
    GLES_BUILTIN_FRAGMENT_LAYER_ACTIVE = 10,
    GLES_BUILTIN_FRAGMENT_YUV_FORMAT = 11,
    GLES_BUILTIN_COMPUTE_TEXTURE_SIZES = 0,
    GLES_BUILTIN_COMPUTE_IMAGE_SIZES = 1,
    GLES_BUILTIN_COMPUTE_GATHER_MIRROR = 2,
    GLES_BUILTIN_COMPUTE_NUM_WORK_GROUPS = 3,
    GLES_BUILTIN_COMPUTE_LOCAL_INVOCATION = 4,
};

// One store of a state-block built-in into one stage.
struct gles_builtin_plan {
    cpom_store_descriptor store;
    uint32_t source_offset;  // byte offset of the source field in the block
};

struct gles_builtin_indices {
    int32_t* records[GLES_BUILTIN_RECORDS];  // null until resolved
    int32_t bump_map;
    int32_t scratch_binding;
    uint8_t texture_sizes;
    uint8_t image_sizes;
    uint8_t scratch_block;
    gles_builtin_plan* plans;
    uint32_t plan_count;
};

// Link time.
int32_t gles_program_symbol_index(const cpom_symbol_table* symbols, const char* name);
// 0, or 2 when memory runs out or the program has no symbol table.
int gles_builtin_indices_init(gles_context* context, const cpom_linked_program* linked, gles_linked_state* state);
void gles_builtin_indices_free(gles_builtin_indices* indices);
void gles_builtin_set_point_size_params(const cpom_linked_program* linked, gles_linked_state* state);
// 0, or 2 when memory runs out (the plan count is then 0).
int gles_builtin_state_plan(gles_context* context, const cpom_symbol_table* symbols, gles_linked_state* state);

// Draw and dispatch time.
// The record index of a built-in by record and slot, -1 when the program
// does not declare it; the store of `length` bytes at that index plus
// `element` (nothing for an absent one).
int32_t gles_builtin_index(gles_linked_state* state, uint32_t record, uint32_t slot);
void gles_builtin_store_at(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t element,
                           uint32_t length, const void* source, uint32_t conversion = 0);
void gles_builtin_store(const cpom_symbol_table* symbols, int32_t index, cpom_program_instance* instance,
                        uint32_t length, const void* source, uint32_t conversion = 0);
void gles_builtin_apply_state_block(const gles_driver_state_block* block, gles_linked_state* state);
void gles_builtin_set_depth_range(const gles_driver_state_block* block, gles_linked_state* state);
void gles_builtin_fragment_samples(gles_context* context, gles_linked_state* state);
// The size records of the textures bound at the units of the program's
// samplers, one per stage that samples them.
void gles_builtin_texture_sizes(gles_context* context, gles_linked_state* state);
void gles_builtin_work_groups(gles_linked_state* state, const uint32_t counts[3]);
void gles_builtin_local_invocation(gles_linked_state* state);

// The values themselves, for a sample count a (0 single-sampled) and
// the positions of samples 0 to n - 1 (two floats each; null for a = 0):
// {gl_NumSamples, sample buffers, mask}, positions into out (8 floats at
// least, n pairs written).
struct gles_sample_builtins {
    uint32_t samples;
    uint32_t sample_buffers;
    uint16_t mask;
    uint32_t position_count;
    float positions[32][2];
};
void gles_builtin_sample_values(uint32_t framebuffer_samples, const float* sample_positions,
                                gles_sample_builtins* out);
// "gl_orvanta_LocalInvocationUni" of a local size x by y.
void gles_builtin_local_invocation_words(uint32_t x, uint32_t y, uint32_t out[4]);

struct gles_texture;
// {width - 1, height - 1, third extent - 1 (3D and array kinds, else 0), 0}
// of the texture's base level; all zero when it has no image there.
void gles_texture_size_record(gles_texture* texture, uint32_t out[4]);
// {width - 1, height - 1, third - 1, 0} of the texture's image at the level
// an image unit names; the third extent counts only for a unit bound
// layered (layers of array and cube kinds, the depth of a 3D texture, none
// for buffers).  All zero without an image at that level.
void gles_image_size_record(gles_texture* texture, int32_t level, uint8_t layered, uint32_t out[4]);
// The image-size built-ins of the program's image uniforms, from the
// textures bound at their image units.
void gles_builtin_image_sizes(gles_context* context, gles_linked_state* state);

// Emulation of the tessellation and geometry stages: the record sizes
// and frame buffers one draw uses.  The draw path fills the sizes and the
// geometry stage's primitive kind and invocations; the allocators below
// fill the buffers.
enum : uint32_t {
    GLES_TESS_VERTEX_OUTPUT = 0,
    GLES_TESS_PATCH_CONSTANT = 1,
    GLES_TESS_CONTROL_OUTPUT = 2,
    GLES_TESS_PATCH_COUNT = 3,
    GLES_TESS_EVAL_RASTER = 4,
    GLES_TESS_EVAL_GEOMETRY = 5,
    GLES_TESS_BUFFERS = 6,
};
struct gles_tess_record {
    uint8_t flags;  // bit n: buffer n is needed
    uint32_t vertex_output_size;
    uint32_t control_output_size;
    uint32_t evaluation_output_size;
    uint32_t patch_constant_size;
    uint64_t address[GLES_TESS_BUFFERS];
    uint32_t size[GLES_TESS_BUFFERS];
};
struct gles_geometry_record {
    uint32_t primitive_kind;  // the hardware primitive code of the stage's input
    uint32_t invocations;
    uint64_t input_vertex_address;
    uint32_t input_vertex_size;
    uint64_t input_index_address;
    uint64_t output_index_address;
    uint32_t output_index_size;
    uint64_t output_vertex_address;
    uint32_t output_vertex_size;
    uint64_t lane_vertex_counter_address;
    uint64_t lane_index_counter_address;
};
// Geometry buffers a frame's draws share while large enough: input
// indices, input vertices and the two lane counters (one size).
struct gles_geometry_cache_entry {
    uint64_t address;
    uint64_t size;
};
struct gles_geometry_cache {
    uint64_t frame_key;
    const void* render_list;
    uint8_t in_use;
    gles_geometry_cache_entry input_index;
    gles_geometry_cache_entry input_vertex;
    gles_geometry_cache_entry lane_vertex_counter;
    gles_geometry_cache_entry lane_index_counter;
};

// Largest emulation buffers, and what an indirect draw, whose counts only
// the device knows, is given.
inline constexpr uint64_t GLES_TESS_INDIRECT_SIZE = 0x8001000;
inline constexpr uint64_t GLES_GS_INPUT_INDEX_MAX = 0x3C00000;
inline constexpr uint64_t GLES_GS_INPUT_VERTEX_MAX = 0x8000000;
inline constexpr uint64_t GLES_GS_OUTPUT_MAX = 0x10000000;
inline constexpr uint64_t GLES_GS_LANE_INDIRECT_SIZE = 0x10000000;

// The byte sizes of the six tessellation buffers for V vertices (vertex
// count times instances) with `patch_vertices` per patch and the control
// stage's output vertex count; 0 for a buffer the record's flags leave
// out.  The geometry-feeding evaluation buffer also gives the primitive
// count it holds.
void gles_tess_buffer_sizes(const gles_tess_record* record, uint64_t vertices, uint32_t patch_vertices,
                            uint32_t control_vertices, int indirect, uint64_t out[GLES_TESS_BUFFERS],
                            uint64_t* evaluated_primitives);
// The geometry buffers of a draw: input indices, input vertices (0 with
// tessellation, whose output feeds the stage), output indices and
// output vertices.
struct gles_gs_sizes {
    uint64_t input_index;
    uint64_t input_vertex;
    uint64_t output_index;
    uint64_t output_vertex;
};
// `primitives` is the draw's primitive count as the geometry stage sees it
// (after the tessellation division); `index_source` the count the input
// index buffer is sized from (the tessellated primitives, or vertices times
// instances without tessellation).
void gles_gs_buffer_sizes(uint64_t index_source, uint64_t vertices, uint32_t input_words, uint32_t output_size,
                          uint32_t invocations, uint64_t primitives, uint32_t max_vertices, int tessellation,
                          int indirect, gles_gs_sizes* out);
// The lane counter buffers' size.
uint64_t gles_gs_lane_size(uint32_t invocations, uint64_t primitives, int indirect);
// Vertices per primitive of a hardware primitive code 2 to 12 (0 outside).
uint32_t gles_primitive_code_vertices(uint32_t code);

// Transform feedback: the vertices that fit in the bound buffers of the
// given sizes and strides for primitives of v vertices, and the primitive
// count of the buffer that holds fewest (-1 as unsigned when v is 0 or no
// stride is set).
uint32_t gles_builtin_xfb_capacity(uint32_t count, const uint64_t* sizes, const uint32_t* strides, uint32_t v,
                                   uint32_t* primitives);

// The linked states a draw's refresh visits, from the view's slots 0 to 5
// (null where empty): each distinct one once, in slot order.  Returns the
// count written to out (at most 6).
uint32_t gles_builtin_refresh_order(gles_linked_state* const slots[6], gles_linked_state* out[6]);

void gles_builtin_layer_active(gles_context* context, gles_linked_state* state);
// 0 when the draw's scratch buffer cannot be allocated.
int gles_builtin_scratch_block(gles_context* context, gles_draw_call* call, gles_program_view* view,
                               gles_linked_state* state);
// 0 on failure (the draw is dropped).
int gles_builtin_refresh_draw(gles_context* context, gles_draw_call* call, gles_program_view* view);
int gles_builtin_refresh_linked_state(gles_context* context, gles_draw_call* call, gles_program_view* view,
                                      gles_linked_state* state);
void gles_builtin_xfb(gles_context* context, gles_linked_state* state);
void gles_builtin_tessellation(gles_context* context, gles_linked_state* state, const gles_program_view* view);
int gles_builtin_geometry(gles_context* context, gles_linked_state* state);
// 0 on failure; a failed allocation records GL_OUT_OF_MEMORY.
int gles_tess_alloc_buffers(gles_context* context, const gles_program_view* view, int geometry);
// 0 on failure, without an error of its own.
int gles_gs_alloc_buffers(gles_context* context, cpom_program_instance* geometry, uint32_t input_words,
                          uint32_t output_size, int tessellation);
uint32_t gles_program_stage_output_size(gles_context* context, cpom_program_instance* instance, uint32_t stage);
uint32_t gles_program_patch_constant_size(gles_context* context, cpom_program_instance* instance);

// The draw path's operations over these (their shapes are the draw
// path's: stage programs are the stages' linked states).
int gles_builtin_prepare_draw(gles_context* context, gles_draw_call* call, const gles_program_view* view,
                              uint32_t first);
uint32_t gles_builtin_stage_output_size_of(gles_context* context, void* stage_program, uint32_t stage);
uint32_t gles_builtin_patch_output_size_of(gles_context* context, void* stage_program);
int gles_builtin_prepare_tess_buffers(gles_context* context, const gles_program_view* view, int geometry);
int gles_builtin_prepare_geometry_buffers(gles_context* context, void* geometry_program, uint32_t input_words,
                                          uint32_t output_size);

// Set from the draw state.
void gles_set_builtin_uniform_a(gles_linked_state* state, uint32_t value);
void gles_set_builtin_uniform_b(gles_linked_state* state, uint32_t value);
void gles_set_builtin_uniform_c(gles_linked_state* state, uint32_t value);
// Selector of the fragment built-in "gl_orvanta_bs_start_rt_0", the jump
// distances to the targets' blend shaders.
inline constexpr uint32_t GLES_BUILTIN_SELECTOR_BS_START = 8;
void gles_set_builtin_uniform_by_name(gles_linked_state* state, cpom_program_instance* pipeline_instance,
                                      uint32_t selector, const void* source, uint32_t length);

#endif
