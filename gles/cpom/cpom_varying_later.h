// PLACEHOLDER: what program pipelines need of the steps that are built
// later: the varying word masks, the varying tables of tessellation and
// geometry stages linked across programs, and the refresh of
// transform-feedback varyings.  Each logs once
// when it is first reached.  The masks come back empty; the others fail, so
// that a pipeline that needs them never links as if it had them.
#ifndef GLES_CPOM_CPOM_VARYING_LATER_H
#define GLES_CPOM_CPOM_VARYING_LATER_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_types.h"

struct cpom_linked_program;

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
