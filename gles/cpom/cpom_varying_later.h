// PLACEHOLDER: what program pipelines need of the steps that are built
// later: the varying tables of tessellation and geometry stages linked
// across programs.  It logs once when it is first reached and fails, so
// that a pipeline that needs them never links as if it had them.
#ifndef GLES_CPOM_CPOM_VARYING_LATER_H
#define GLES_CPOM_CPOM_VARYING_LATER_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_types.h"

struct cpom_linked_program;

// Binds the inputs and places the outputs of tessellation and geometry
// stages whose neighbours are served by another program: 0, or 3.
int cpom_varying_tables_link_across(cctx_context* context, cpom_linked_program* const* stage_programs,
                                    uint16_t stage_union);

#endif
