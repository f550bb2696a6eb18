// PLACEHOLDER: what program pipelines need of the steps that are built
// later: the varying word masks, the fragment varying link record, the
// varying tables of tessellation and geometry stages linked across
// programs, and the refresh of transform-feedback varyings.  Each logs once
// when it is first reached.  The masks come back empty; the others fail, so
// that a pipeline that needs them never links as if it had them.
#ifndef GLES_CPOM_CPOM_VARYING_LATER_H
#define GLES_CPOM_CPOM_VARYING_LATER_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_types.h"

struct cpom_fragment_varying_map;
struct cpom_linked_program;

// The producer offsets of a fragment stage's varyings for a producer other
// than the one it was linked with; shared by reference count.
struct cpom_varying_link {
    cpom_refcounted header;
    uint32_t producer_total;
    uint32_t group_a_count;
    uint32_t group_b_count;
    int32_t* group_a_offsets;
    int32_t* group_b_offsets;
    int16_t special_slot;
    uint8_t special_flag;
};

// A new record with one reference, or none.
cpom_varying_link* cpom_varying_link_create(void* ignored, cpom_fragment_varying_map* map, const void* range_table,
                                            const cpom_symbol_ptrs* producer_outputs, uint32_t producer_stage);

// Words of the varying area occupied by the outputs of the program's last
// stage before rasterization, for one precision class.
uint32_t cpom_linked_output_word_mask(cpom_linked_program* program, uint32_t wanted_class);
// Words of the program's class-1 outputs that the fragment program reads.
uint32_t cpom_linked_consumed_word_mask(const cpom_linked_program* program, const cpom_linked_program* fragment);

// Binds the inputs and places the outputs of tessellation and geometry
// stages whose neighbours are served by another program: 0, or 3.
int cpom_varying_tables_link_across(cctx_context* context, cpom_linked_program* const* stage_programs,
                                    uint16_t stage_union);

// Re-resolves a program's transform-feedback varyings against the outputs
// it now feeds: 0, or 3.
int cpom_xfb_varyings_refresh(cctx_context* context, cpom_linked_program* program);

#endif
