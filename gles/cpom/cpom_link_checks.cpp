/*
 * Looks a stage number up in a static table whose order must follow the stage numbering.
 */
#include "gles/cpom/cpom_link_checks.h"

#include "gles/cpom/cpom_shader.h"

const char* cpom_stage_name(uint32_t stage)
{
    static const char* const names[CPOM_STAGE_COUNT] = {
        "compute", "vertex", "tessellation control", "tessellation evaluation", "geometry", "fragment"};
    return stage < CPOM_STAGE_COUNT ? names[stage] : "";
}
