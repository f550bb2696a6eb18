// The link checks of application programs: uniform locations and program
// limits against the link parameter block, vertex attribute placement, and
// interface matching between stages.  Each failure writes its line to the
// program's info log and fails the link with 3.
#ifndef GLES_CPOM_CPOM_LINK_CHECKS_H
#define GLES_CPOM_CPOM_LINK_CHECKS_H

#include <stdint.h>

#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_program.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;

// Words of the link parameter block (89 u32) that the checks name.
enum cpom_link_limit : uint32_t {
    CPOM_LIMIT_UNIFORM_COMPONENTS = 0,  // six per-stage words each, stage order
    CPOM_LIMIT_UNIFORM_VECTORS = 6,
    CPOM_LIMIT_UNIFORM_BLOCKS = 12,
    CPOM_LIMIT_COMBINED_COMPONENTS = 18,
    CPOM_LIMIT_SAMPLERS = 24,
    CPOM_LIMIT_IMAGES = 30,
    CPOM_LIMIT_STORAGE_BLOCKS = 36,
    CPOM_LIMIT_COUNTER_BUFFERS = 42,
    CPOM_LIMIT_COUNTERS = 48,
    CPOM_LIMIT_OUTPUT_COMPONENTS = 54,
    CPOM_LIMIT_INPUT_COMPONENTS = 60,
    CPOM_LIMIT_ALL_UNIFORM_BLOCKS = 66,
    CPOM_LIMIT_ALL_SAMPLERS = 67,
    CPOM_LIMIT_ALL_IMAGES = 68,
    CPOM_LIMIT_ALL_STORAGE_BLOCKS = 69,
    CPOM_LIMIT_ALL_COUNTERS = 70,
    CPOM_LIMIT_ALL_COUNTER_BUFFERS = 71,
    CPOM_LIMIT_OUTPUT_RESOURCES = 72,
    CPOM_LIMIT_VARYING_COMPONENTS = 73,
    CPOM_LIMIT_VERTEX_ATTRIBUTES = 74,
    CPOM_LIMIT_UNIFORM_LOCATIONS = 75,
    CPOM_LIMIT_UNIFORM_BLOCK_SIZE = 76,
    CPOM_LIMIT_STORAGE_BLOCK_SIZE = 77,
    CPOM_LIMIT_WORK_GROUP_X = 78,
    CPOM_LIMIT_WORK_GROUP_INVOCATIONS = 81,
    CPOM_LIMIT_PATCH_COMPONENTS = 82,
    CPOM_LIMIT_TESS_CONTROL_OUTPUTS = 83,
    CPOM_LIMIT_GEOMETRY_VERTICES = 84,
    CPOM_LIMIT_GEOMETRY_OUTPUTS = 85,
    CPOM_LINK_LIMIT_WORDS = 89,
};

// The stage's name in link messages; the empty text outside 0 to 5.
const char* cpom_stage_name(uint32_t stage);

// Every limit of the block over the linked program's lists: 0, or 3 when
// any section failed (all sections run).
int cpom_check_program_limits(const cpom_linked_program* program, const uint32_t* limits, cpom_info_log* log,
                              uint32_t language);
// Explicit and assigned locations of the list's uniforms against the
// uniform-location limit: 0 or 3.
int cpom_check_uniform_locations(const cpom_linked_program* program, const cpom_linked_list* list,
                                 const cpom_uniform* records, uint32_t record_count, const uint32_t* limits,
                                 cpom_info_log* log);

// Replays the placement of the vertex inputs (explicit locations, bound
// locations, then the rest in free runs) over the attribute range of the
// block: 0, 3 when a placement fails, 2 when the maps cannot be allocated.
// The compiler's slots stay as they are.
int cpom_check_vertex_attributes(cctx_context* context, const cpom_symbol_list* inputs,
                                 const cmpbe_strdict* bindings, cpom_info_log* log, uint32_t language,
                                 const uint32_t* limits);
void cpom_log_attribute_offset_error(cpom_info_log* log, const char* name, uint32_t language);
void cpom_log_attribute_size_error(cpom_info_log* log, const char* name, uint32_t language);

#endif
