// What a bound program hands the draw path besides its executables: the
// record the descriptor builders read of a draw's program, and per stage
// slot what the stage binding builder reads of the program instance that
// serves the stage (its uniform values, the copies of them into the
// stage's uniform block and their change number, its uniform blocks,
// storage buffers, images and sampled textures with what the context
// binds for them).
#ifndef GLES_CSTATE_PROGRAM_GLES_PROGRAM_STAGE_INFO_H
#define GLES_CSTATE_PROGRAM_GLES_PROGRAM_STAGE_INFO_H

#include <stdint.h>

#include "gles/cstate/draw/pso/cstate_pso_build.h"
#include "gles/cstate/draw/pso/cstate_stage_binding.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"

struct cpom_program_instance;
struct cpom_stage_executable;
struct cpom_uniform;
struct cpom_uniform_storage;
struct gles_context;
struct gles_linked_state;

// What a stage's constant-buffer table was last built from: a uniform
// block's table entry, its binding point and what was bound there.
struct gles_constant_key {
    uint32_t entry;
    uint32_t binding;
    uint64_t address;
    uint32_t size;
};
// One stage slot's answer and the lists it points into (grown as needed,
// owned here).
struct gles_stage_info_slot {
    cstate_stage_program_info info;
    uint32_t (*blocks)[3];
    uint32_t block_room;
    cstate_uniform_copy* copies;
    uint32_t copy_room;
    cstate_uniform_block_item* block_items;
    uint32_t block_item_room;
    cstate_storage_item* storage_items;
    uint32_t storage_item_room;
    cstate_stage_image* images;
    uint32_t image_room;
    // The constant-buffer table's sources and their change number: a new
    // binding or buffer gives the next draw a new table.
    gles_constant_key* constant_keys;
    uint32_t constant_key_room;
    uint32_t constant_key_count;
    uint32_t constant_serial;
    // The texture list the stage samples (one entry per sampler slot of
    // the stage, naming the draw-state slot of its unit), and what it was
    // last built from: each entry's slot and that slot's generation.  A
    // changed unit or slot gives the list a new serial, so the stage's
    // texture and sampler tables are never reused stale.
    cstate_stage_texture_input texture_input;
    cstate_texture_entry* texture_entries;
    uint32_t texture_entry_room;
    uint32_t (*texture_keys)[2];
    uint32_t texture_key_room;
    uint32_t texture_key_count;
    uint32_t texture_serial;
    // Where the stage's buffer-address uniforms are stored: the instance,
    // the stage's uniform storage and the uniform records of the address
    // built-in (the first and how many the built-in owns).
    cpom_program_instance* instance;
    const cpom_uniform_storage* storage;
    const cpom_uniform* address_records;
    uint32_t address_first;
    uint32_t address_count;
};
struct gles_stage_info_cache {
    gles_stage_info_slot slots[CSTATE_STAGE_SLOTS];
    // The context whose buffer bindings and image units the stages read,
    // and the bindings as the table builders read them.
    gles_context* context;
    cstate_buffer_binding uniform_bindings[GLES_UNIFORM_BINDINGS];
    cstate_buffer_binding storage_bindings[GLES_STORAGE_BINDINGS];
};
// Frees the lists.
void gles_stage_info_cache_term(gles_stage_info_cache* cache);

// The `stage_info` operation of a draw program record whose `user` is a
// gles_stage_info_cache: the stage information of the program instance the
// draw state's pipeline runs in `stage_slot`, for the executable variant
// `binding`, with the stage's uniform blocks, storage buffers and images
// and what the context binds for them.  Null (the job is refused) when the
// slot has no instance, the instance is not the program the draw state
// selected, its relocations leave its storage or its block, an image names
// a unit past the context's, or a sampled unit has no texture view.  The
// units the stage samples are filled into the draw state's texture slots.
const cstate_stage_program_info* gles_program_stage_info(void* user, const cstate_draw_state* state,
                                                         uint32_t stage_slot, const cpom_variant_entry* binding);

// Fragment variants the blend-shader linkage can hand a draw: one per
// installed variant of the fragment stage.
inline constexpr uint32_t GLES_BLEND_VARIANT_ROOM = 16;

// The draw program record of an application draw or dispatch, kept per
// context.
struct gles_program_draw_info {
    cstate_draw_program record;
    cstate_vertex_program inputs;
    // The bound vertex array's attributes and buffer slots as this draw
    // fetches them.
    cstate_vertex_attribute attributes[CSTATE_VERTEX_INPUTS];
    cstate_vertex_buffers buffers;
    gles_stage_info_cache stages;
    // An OpenGL ES 1.1 draw's fixed-function fragment stage.
    cstate_fixed_blend fixed_blend;
    // The blend-shader linkage of a fragment stage whose variants jump to
    // blend shaders: the variants as it reads them, by place among the
    // stage's entries (the context keeps the one a draw bound between
    // draws, so they live with the record), the stage they come from, and
    // the program whose fragment uniforms take the start values (its linked
    // state when it is the current program, else the pipeline's instance).
    cstate_blend_link blend_link;
    cstate_fragment_variant fragment_variants[GLES_BLEND_VARIANT_ROOM];
    const cpom_stage_executable* fragment_executable;
    gles_linked_state* fragment_state;
    cpom_program_instance* fragment_instance;
};

// Fills the context's record from the current program or pipeline and
// points the draw path's draw state at it, with the addresses of the
// atomic-counter buffers the draw's programs count in as the draw state's
// buffer-address pointers: 1, or 0 after recording GL_OUT_OF_MEMORY when
// the record cannot be made.
int gles_program_hand_over(gles_context* context);
void gles_program_draw_info_free(gles_context* context);
// After the draw's vertex streams are prepared: the record's attribute
// records and vertex buffers from the bound array's stream block.
void gles_program_join_vertex_streams(gles_context* context);

#endif
