// The draw-time state the descriptor builders read: the bound program
// pipeline, the binding slots with their reference-counted resources, the
// render targets, the transform-feedback capture record, dirty masks and
// the per-draw values the draw path and the builders exchange.  A draw
// state belongs to one GL context and is touched only by the thread that
// has the context current; the reference counts are atomic because
// resources and pipelines are shared between contexts.
#ifndef GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_STATE_H
#define GLES_CSTATE_DRAW_JOBS_CSTATE_DRAW_STATE_H

#include <stdint.h>

struct gles_context;
struct cblend_state;
struct cstate_desc_arenas;
struct cpom_variant_entry;
struct cstate_draw_program;

// How a resource or pipeline begins: its destroy callback, then its
// atomic reference count.  The release that brings the count to 0 calls
// the callback with the object.
struct cstate_refcounted {
    void (*destroy)(cstate_refcounted* self);
    int32_t reference_count;
};

// A binding record a slot keeps: its first word names the draw state that
// owns it (null when none does).
struct cstate_binding_record {
    void* owner;
};

// Bits 3-4 of the draw state's raster byte (`front_face_byte`): the
// occlusion-query mode, 1 while an occlusion query counts.
inline constexpr uint32_t CSTATE_RASTER_OCCLUSION_SHIFT = 3;
inline constexpr uint8_t CSTATE_RASTER_OCCLUSION_BITS = 0x3u << CSTATE_RASTER_OCCLUSION_SHIFT;

inline constexpr uint32_t CSTATE_BINDING_SLOTS = 864;
inline constexpr uint32_t CSTATE_INDEX_SLOT = 864;  // the draw's index record
inline constexpr uint16_t CSTATE_GROUP_ALL = 0x3FF;
// group_dirty entries.
enum : uint32_t {
    CSTATE_GROUP_BINDINGS = 0,
    CSTATE_GROUP_RESOURCES = 1,
};

struct cstate_xfb_buffer {
    uint64_t address;  // 0: not bound
    uint64_t size;
    uint64_t used;
};
struct cstate_xfb_streams {
    cstate_xfb_buffer buffers[4];
};

// What the capture stage's executable says of its capture buffers: how
// many it writes (0..4), and each one's stride and layout mode.
struct cstate_xfb_layout {
    uint32_t count;
    uint32_t stride[4];
    uint32_t mode[4];
};

struct cstate_draw_target {
    const uint64_t* format;  // the target's format-word slot
    int32_t samples;
};
struct cstate_draw_slot {
    void* binding;
    cstate_refcounted* resource;
};

// The job-header words a geometry draw's counting pass must patch: three
// passes bound their output by what they count, so the rendering draw's
// vertex count is the counter word their last pass writes (`source`),
// copied into the word of the draw's binning job (`destination`, 0 until
// that draw names it).
struct cstate_geometry_patch {
    uint64_t source;
    uint64_t destination;
};

struct cstate_draw_state {
    cstate_draw_target targets[8];
    uint32_t mode;  // 0 dispatch or internal draw, 1 application draw, 6 rendering draw of a geometry pass
    uint32_t target_count;
    uint32_t target_mask;
    uint32_t frame_word;
    uint32_t layer_count;
    void* frame;  // first two u32: the frame key
    cstate_refcounted* pipeline;
    void* program_override;
    cstate_draw_slot slots[CSTATE_BINDING_SLOTS + 1];
    cblend_state* blend_targets[8];
    void* viewport;
    uint32_t clip_depth_mode;
    uint32_t viewport_depth_mode;
    uint32_t depth_order;
    void* raster_template;
    uint8_t query_bytes[3];
    uint8_t xfb_slow_path;
    uint8_t xfb_was_active;
    uint8_t variants_dirty;
    uint8_t fragment_tile_load;
    uint8_t program_changed;
    uint32_t dirty;
    float line_width;
    uint64_t occlusion_slot_address;
    uint64_t primitive_slot_address;
    cstate_xfb_streams* xfb_streams;
    uint32_t stage_mask;
    uint32_t api;
    void* view_program;
    uint64_t target_words[8];
    void* vertex_variants[3];
    void* fragment_variant_previous;
    void* fragment_variant;
    void* compute_variant;
    uint32_t srgb_variant;
    uint8_t front_face_byte;
    uint64_t frame_key;
    void* cached_block_a;
    void* cached_block_b;
    uint16_t group_dirty[4];
    void* side_record;
    uint8_t* geometry_record;
    uint8_t enable_bit6;
    // Builder storage named by the draw path.
    uint8_t instance_input;
    uint32_t xfb_primitive_limit;
    // Descriptor builders: carve from the frame's alternate descriptor
    // arena, and the resource mapping of the job being built.
    uint8_t arena_select;
    void* current_rmu;
    const cstate_desc_arenas* desc_arenas;  // the current frame's
    void* spare_block;
    // Texture and sampler tables of each stage slot, kept for reuse by the
    // next draw while the frame's descriptor memory lives.
    uint32_t texture_list_serial[10];
    uint16_t texture_tables_dirty;
    uint16_t sampler_tables_dirty;
    uint32_t expanded_form_mask;
    uint64_t last_sampler_table[10];
    uint64_t last_texture_table[10];
    uint8_t many_samplers;
    uint8_t format_override_enable;  // written by the frame manager
    uint32_t format_override_word;   // bits 12-19: the first texture's view format
    uint8_t level_copy_mode;         // 1: pending levels are copied by the CPU
    // Application-draw builders: the forced per-sample shading switch and
    // its per-sample word, the fragment executable's information flags
    // and late-fragment flag, the sample-mask or coverage use of the
    // fragment program, and the two bytes that hold the coarse-depth and
    // draw-discard decisions back.
    uint8_t per_sample_shading;
    uint32_t per_sample_word;
    uint32_t fragment_info_flags;
    uint8_t fragment_late;
    uint8_t fragment_reads_coverage;
    uint8_t coarse_z_locked;
    uint8_t draw_discard_locked;
    // Transform-feedback accounting: the capture stage's buffer layout
    // (`xfb_capture` when taken from the draw's program), the GPU address
    // of the state block the counting FCP job updates and the capture
    // mode's primitive code (1 lines, 4 triangles).
    const cstate_xfb_layout* xfb_layout;
    cstate_xfb_layout xfb_capture;
    uint64_t xfb_state_block;
    uint32_t xfb_primitive_code;
    // Stage variants: the tessellation evaluation variants of the two
    // descriptor slots and the variants that give the geometry pass and
    // the control stage's patch tables (null: none selected).
    const cpom_variant_entry* tes_variants[2];
    const cpom_variant_entry* geometry_pass_entry;
    const cpom_variant_entry* tcs_patch_entry;
    // The emulated geometry stage: its pass mode (1 one pass, else three),
    // the address the geometry builtins keep for the rendering draw (one
    // pass), and the pending patch of three passes (none: source 0).
    uint32_t geometry_pass_mode;
    uint64_t geometry_builtins_address;
    cstate_geometry_patch geometry_pending_patch;
    // Set: the next draw's transform-feedback built-in copies are left out
    // once.
    uint8_t xfb_builtins_skip_once;
    // Application-draw builder: the program record of the draw (see
    // cstate_draw_program), the depth-stencil (8 bytes) and raster (16
    // bytes) templates (null: the request's context's), the flags and
    // values the depth-stencil step reads (cstate_pso_build.h), the draw's
    // sample count, the bindless switch with its two set base addresses,
    // and the frame's descriptor arenas that `desc_arenas` names while a
    // frame is current.
    const cstate_draw_program* draw_program;
    const uint8_t* dsd_template;
    const uint8_t* rsd_template;
    uint8_t dsd_flags;
    uint8_t depth_timing;
    uint8_t force_early_depth;
    // GL_SAMPLE_ALPHA_TO_COVERAGE is on, and the draw framebuffer has more
    // than one sample (the coverage check alpha to coverage needs).
    uint8_t alpha_to_coverage;
    uint8_t coverage_check;
    uint8_t zs_capabilities;
    uint8_t blend_flag_byte;  // nonzero: some target takes colour writes
    uint8_t depth_samples;
    uint32_t wide_target_mask;
    uint32_t target_class[8];
    uint32_t accumulated_rt_mask;
    uint32_t sample_count;
    uint8_t bindless;
    uint32_t bindless_set_base[2];
    // Internal draws: the bypass switch of built-in draws that write the
    // tile directly, and what the draw framebuffer's depth-stencil target
    // holds (CSTATE_DEPTH_STENCIL_BOTH: depth and stencil).
    uint8_t internal_bypass;
    uint32_t depth_stencil_kind;
    // Stage binding descriptors: the 16 buffer addresses the stages read
    // as uniforms (0: not set), and per stage slot the uniform block and
    // constant-buffer table of its last draw, kept for reuse by the next
    // one unless its bit in the dirty masks is set or its counts changed.
    uint64_t buffer_address_pointers[16];
    uint64_t last_uniform_block[10];
    uint32_t last_uniform_units[10];
    uint32_t last_uniform_count[10];
    uint64_t last_csharp_table[10];
    uint32_t last_csharp_count[10];
    const void* last_uniform_source[10];
    uint32_t last_uniform_serial[10];
    const void* last_constant_source[10];
    uint32_t last_constant_serial[10];
    uint16_t stage_uniforms_dirty;
    uint16_t stage_constants_dirty;
    // Storage of a cstate_desc_arenas (whose member initialiser would make
    // the draw state non-trivial to clear).
    alignas(void*) uint8_t frame_arenas[4 * sizeof(void*)];
};

// The side record's size and where its geometry and tessellation pass
// data begin.
inline constexpr uint32_t CSTATE_SIDE_RECORD_SIZE = 256;
inline constexpr uint32_t CSTATE_GEOMETRY_RECORD_OFFSET = 96;

// The draw state's geometry record: the geometry pass's index buffers the
// draw jobs read, then what the draw's validation and stage set-up keep of
// the geometry stage (the hardware codes of its input and output
// primitives and its maximum output vertices) and what the geometry pass
// keeps of the stage's layout record (whether there is one, and its
// layout count).  Each writer owns its own fields, so none overwrites
// another's.
struct cstate_geometry_indices {
    uint64_t output_address;
    uint32_t output_size;
    uint32_t reserved;
    uint64_t internal_address;
    uint32_t input_code;
    uint32_t output_code;
    uint32_t max_vertices;
    uint32_t has_layout;
    uint32_t layout_count;
};
static_assert(sizeof(cstate_geometry_indices) <= CSTATE_SIDE_RECORD_SIZE - CSTATE_GEOMETRY_RECORD_OFFSET);

// With a context, also the zeroed side record (both stay null when it
// cannot be allocated).
void cstate_draw_state_init(gles_context* context, cstate_draw_state* state);
void cstate_draw_state_term(cstate_draw_state* state);
void cstate_set_program(cstate_draw_state* state, cstate_refcounted* pipeline);
// Stage slot `slot` (0 compute .. 9) builds its texture and sampler tables
// anew at its next draw and keeps no address of its last ones; slots from
// 10 on are none.
void cstate_forget_stage_tables(cstate_draw_state* state, uint32_t slot);
// The state draws into a new frame, or into another frame than its last
// draw: nothing it kept in the last frame's descriptor memory (the cached
// blocks, every stage's texture and sampler tables, uniform blocks and
// constant tables) is named again, since that memory goes back once the
// frame's work is done.
void cstate_draw_state_new_frame(cstate_draw_state* state);
// The program bits of the dirty mask, for a pipeline whose stages were
// rebuilt in place.
void cstate_mark_program_dirty(cstate_draw_state* state);
void cstate_bind_resource(cstate_draw_state* state, uint32_t slot, cstate_refcounted* resource);
void cstate_link_binding(cstate_draw_state* state, uint32_t slot, cstate_binding_record* record);

void cstate_xfb_streams_init(cstate_xfb_streams* record);
void cstate_xfb_streams_term(cstate_xfb_streams* record);
void cstate_xfb_set_buffer(cstate_xfb_streams* record, uint32_t index, uint64_t address, uint64_t size);
void cstate_xfb_counters_reset(cstate_xfb_streams* record);
// 1 when the capture can go on for `vertex_total` more vertices (the
// counting path is chosen when a buffer lacks room), 0 when a buffer it
// needs is missing.  `layout` is the capture stage's.
int cstate_xfb_has_room(cstate_draw_state* state, const cstate_xfb_layout* layout, uint32_t vertex_total);

struct cstate_draw_record;
void cstate_copy_target_words(const cstate_draw_state* state, cstate_draw_record* record);

// The colour a draw keeps, which decides whether its fragment stage runs
// for colour at all: a target takes colour writes when it is attached
// (below `target_count` and in `target_mask`), is one of `active_buffers`
// (the draw buffers draws write) and its blend state's colour mask is not
// 0.  Sets `blend_flag_byte` to 1 when some target does, else 0, and
// returns 1 when `written` (per target, the channels the fragment code
// writes) reaches none of the channels the targets take.
uint8_t cstate_note_colour_writes(cstate_draw_state* state, const uint32_t written[8], uint32_t active_buffers);

#endif
