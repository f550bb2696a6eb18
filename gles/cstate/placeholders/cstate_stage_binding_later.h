// PLACEHOLDER operations of the job builders that the stage binding layer
// (binding descriptors and constant tables of a stage), the program layer
// (a symbol's offset in a stage's constants) and the builtin uniforms
// (geometry counters) build later.  Until a
// layer registers its operations (tests register their own), each one
// logs once and refuses with status 3, so that no job is built on
// descriptors nobody filled.
#ifndef GLES_CSTATE_PLACEHOLDERS_CSTATE_STAGE_BINDING_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_CSTATE_STAGE_BINDING_LATER_H

#include <stdint.h>

struct cpom_symbol_table;
struct cpom_variant_entry;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_sbd;

struct cstate_stage_binding_ops {
    // Fills the stage binding descriptor of one stage slot of a compute
    // or single-stage job: 0, 1 out of descriptor memory, or 3.
    int (*build_stage_sbd_alt)(cstate_draw_record* record, cstate_draw_state* state, uint32_t stage_slot,
                               cstate_sbd* sbd, const cpom_variant_entry* binding);
    // The byte offset of an active symbol in a stage's constants: 0, or 3
    // when it cannot be found.
    int (*symbols_stage_binding)(const cpom_symbol_table* symbols, const cpom_variant_entry* binding,
                                 int32_t symbol, uint32_t* offset, uint32_t stage);
    // Queues the copies of the geometry counters into the passes' builtin
    // uniforms: 0 or a step's status.
    int (*queue_geometry_builtins)(cstate_draw_state* state, cstate_draw_record* record, uint8_t* job_block,
                                   uint32_t pass_mode, uint32_t stride);
};

// Installs (null: removes) the operations of the later layers.
void cstate_stage_binding_later_register(const cstate_stage_binding_ops* ops);
const cstate_stage_binding_ops& cstate_stage_binding_later(void);

#endif
