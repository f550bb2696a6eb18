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

