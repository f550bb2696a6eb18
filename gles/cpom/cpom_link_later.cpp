// PLACEHOLDERS: the link steps of Parts built later (see the header).  Each
// passes and leaves its outputs as they were.
#include "gles/cpom/cpom_link_later.h"

#include "gles/cpom/cpom_module.h"

int cpom_varying_tables_alloc(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

int cpom_varying_tables_fill(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

void cpom_fragment_output_masks(const void*, uint32_t* channels, uint32_t* targets, uint32_t* written,
                                uint32_t* target_count)
{
    // placeholder: no outputs known
    *channels = 0;
    *targets = 0;
    *written = 0;
    *target_count = 0;
}

int cpom_link_stage_uniforms(cctx_context*, cpom_link_work*, cpom_linked_program*)
{
    return CPOM_OK;  // placeholder
}

