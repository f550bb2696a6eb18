// What the descriptor builders read of the bound program: each stage's
// executable and linked program (a linked-program override replaces the
// pipeline's in every lookup), the variant keys of the stages that read a
// designated tile-load binding, and the executable variants a draw or
// dispatch selects for its stages.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_VARIANTS_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_VARIANTS_H

#include <stdint.h>

struct cblend_state;
struct cpom_linked_program;
struct cpom_stage_executable;
struct cpom_variant_entry;
struct cstate_draw_state;
struct cstate_refcounted;
struct gles_context;

// Variant keys.
enum : uint32_t {
    CSTATE_KEY_SPECIAL = 0x4000,
    CSTATE_KEY_TES_GEOMETRY = 0x8000,
    CSTATE_KEY_VERTEX_XFB = 0x10000,
    CSTATE_KEY_TES_XFB = 0x20000,
    CSTATE_KEY_VERTEX_A = 0x80000,
    CSTATE_KEY_TES_A = 0x100000,
    CSTATE_KEY_VERTEX_B = 0x200000,
    CSTATE_KEY_TES_B = 0x800000,
    CSTATE_KEY_TILE_LOAD = 0x2000000,
    CSTATE_KEY_VERTEX_C = 0x4000000,
};

// The stage presence bits of the override, else of the pipeline; 0
// without either.
uint32_t cstate_pipeline_stage_flags(const cstate_draw_state* state);
// The linked program serving `stage` (0-9), or null.
cpom_linked_program* cstate_stage_linked_info(const cstate_draw_state* state, uint32_t stage);
// Its executable for that stage, or null.
cpom_stage_executable* cstate_stage_program(const cstate_draw_state* state, uint32_t stage);
// The executable's first variant (what a stage with one code runs), or
// null without one.
const cpom_variant_entry* cstate_first_variant(const cpom_stage_executable* executable);
// The last variant of the executable with exactly these flags, or null.
const cpom_variant_entry* cstate_find_variant(const cpom_stage_executable* executable, uint32_t key);
// The fragment variant with that key.
const cpom_variant_entry* cstate_find_executable(const cstate_draw_state* state, uint32_t key);

// A stage's designated tile-load binding as its executable information
// names it, with what the key rule reads of the slot: the binding
// record's flags, the bound resource's flag byte and its format's
// component count.  The information an executable carries is its
// written-channel masks and its frame-buffer read mask: it names no
// binding slot (a stage that reads its targets' colour reads it from the
// tile, not through a binding), so `present` stays 0 and the key off;
// `loads_tile` is the read mask's answer.
struct cstate_tile_load_binding {
    uint8_t present;
    uint32_t slot;
    uint32_t resource_kind;
    uint32_t component_mask;
    uint32_t binding_flags;
    uint8_t resource_flags;
    uint32_t component_count;
    uint8_t loads_tile;
};
cstate_tile_load_binding cstate_executable_tile_load(const cstate_draw_state* state,
                                                     const cpom_stage_executable* executable);
// The tile-load field of a pipeline's own fragment stage (none: 0), what
// the draw state copies when the pipeline is bound.
uint8_t cstate_pipeline_fragment_tile_load(const cstate_refcounted* pipeline);
// The key rule over a designated binding: 1 on, 0 off.
int cstate_tile_load_key_on(const cstate_tile_load_binding* binding);
// 1 when stage i's variant key is on.
uint32_t cstate_stage_variant_flag(const cstate_draw_state* state, uint32_t stage);
// CSTATE_KEY_TILE_LOAD or 0.
uint32_t cstate_fragment_variant_key(const cstate_draw_state* state);

// Re-selects the vertex, fragment and tessellation variants when the
// program changed or the variants are dirty.
void cstate_update_stage_variants(cstate_draw_state* state);
void cstate_select_compute_variant(cstate_draw_state* state);
// The selected tessellation evaluation variant of descriptor slot 0 or 1,
// and the control stage's, or null when none is selected.
const cpom_variant_entry* cstate_tes_variant_entry(const cstate_draw_state* state, uint32_t index);
const cpom_variant_entry* cstate_tcs_variant_entry(const cstate_draw_state* state);

// Render targets.  `format` points at the target surface's format word
// (null for none).  With a context, changes count as state changes.
void cstate_set_render_target(cstate_draw_state* state, uint32_t index, const uint64_t* format, int32_t samples,
                              gles_context* context);
void cstate_set_render_target_count(cstate_draw_state* state, uint32_t count, gles_context* context);
void cstate_set_blend_target(cstate_draw_state* state, uint32_t index, cblend_state* blend, gles_context* context);

#endif
