// What a bound program hands the draw path besides its executables: the
// record the descriptor builders read of a draw's program, and per stage
// slot what the stage binding builder reads of the program instance that
// serves the stage (its uniform values, the copies of them into the
// stage's uniform block and their change number).
#ifndef GLES_CSTATE_GLES_PROGRAM_STAGE_INFO_H
#define GLES_CSTATE_GLES_PROGRAM_STAGE_INFO_H

#include <stdint.h>

#include "gles/cstate/cstate_pso_build.h"
#include "gles/cstate/cstate_stage_binding.h"
#include "gles/cstate/cstate_stage_textures.h"

struct gles_context;

// One stage slot's answer and the lists it points into (grown as needed,
// owned here).
struct gles_stage_info_slot {
    cstate_stage_program_info info;
    uint32_t (*blocks)[3];
    uint32_t block_room;
    cstate_uniform_copy* copies;
    uint32_t copy_room;
};
struct gles_stage_info_cache {
    gles_stage_info_slot slots[CSTATE_STAGE_SLOTS];
};
void gles_stage_info_cache_term(gles_stage_info_cache* cache);

// The `stage_info` operation of a draw program record whose `user` is a
// gles_stage_info_cache: the stage information of the program instance the
// draw state's pipeline runs in `stage_slot`, for the executable variant
// `binding`.  Null (the job is refused) when the slot has no instance, the
// instance is not the program the draw state selected, its relocations
// leave its storage or its block, or the stage uses resources whose
// tables are not handed over yet.
const cstate_stage_program_info* gles_program_stage_info(void* user, const cstate_draw_state* state,
                                                         uint32_t stage_slot, const cpom_variant_entry* binding);

// The draw program record of an application draw or dispatch, kept per
// context.
struct gles_program_draw_info {
    cstate_draw_program record;
    cstate_vertex_program inputs;
    gles_stage_info_cache stages;
};

// Fills the context's record from the current program or pipeline and
// points the draw path's draw state at it: 1, or 0 after recording
// GL_OUT_OF_MEMORY when the record cannot be made.
int gles_program_hand_over(gles_context* context);
void gles_program_draw_info_free(gles_context* context);

#endif
