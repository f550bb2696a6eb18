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
struct cpom_link_work;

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
const char* cpom_stage_name(cpom_stage stage);

// The record lists' lengths, from counts a stage binary or a declaration
// gave, before anything is allocated for them: no list past the record
// bound, and with the limits, no more default-uniform slots than there are
// uniform locations. 0, or 3 with the log's line.
int cpom_check_record_bounds(const cpom_linked_program* program, const uint32_t* limits, cpom_info_log* log);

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

// Interface matching.  One record per pass.
struct cpom_match_options {
    char code[6];          // the line code of mismatch lines, empty when not set
    uint8_t types;         // flag 6: compare types
    uint8_t precisions;    // flag 7: compare explicit precisions
    uint8_t invariance;    // flag 8: check invariance
    uint8_t position_invariant;    // flag 9: recorded in the pair pass
    uint8_t point_size_invariant;  // flag 10: recorded in the pair pass
    uint8_t locations;     // flag 11: compare explicit locations; repeated locations
    uint8_t layouts;       // flag 12: compare block layouts
    uint8_t bindings;      // flag 13: compare bindings of blocks
    uint8_t undeclared;    // flag 16: check undeclared inputs
    uint8_t anonymous;     // flag 17: clashing members of storage blocks without instance name
    uint8_t instance_names;  // flag 18: instance-name consistency of blocks
    uint8_t every_entry;   // flag 19: every entry of a slot list, not only the active ones
};

// Mismatch bits of two declarations.
constexpr uint32_t CPOM_MISMATCH_KIND = 0x1;
constexpr uint32_t CPOM_MISMATCH_ARRAY_SIZE = 0x2;
constexpr uint32_t CPOM_MISMATCH_ARRAY_ELEMENTS = 0x4;
constexpr uint32_t CPOM_MISMATCH_MEMBER_COUNT = 0x10;
constexpr uint32_t CPOM_MISMATCH_MATRIX_CLASS = 0x20;
constexpr uint32_t CPOM_MISMATCH_MATRIX_COLUMNS = 0x40;
constexpr uint32_t CPOM_MISMATCH_MATRIX_ROWS = 0x80;
constexpr uint32_t CPOM_MISMATCH_MATRIX_LAYOUT = 0x200;
constexpr uint32_t CPOM_MISMATCH_VECTOR_SIZE = 0x400;
constexpr uint32_t CPOM_MISMATCH_MATRIX_QUALIFIER = 0x800;
constexpr uint32_t CPOM_MISMATCH_QUALIFIER = 0x1000;
constexpr uint32_t CPOM_MISMATCH_PRECISION = 0x2000;
constexpr uint32_t CPOM_MISMATCH_SAMPLER_TYPE = 0x4000;
constexpr uint32_t CPOM_MISMATCH_MEMBER_NAME = 0x8000;
constexpr uint32_t CPOM_MISMATCH_STRUCTURE = 0x20000;
constexpr uint32_t CPOM_MISMATCH_BLOCK = 0x40000;
constexpr uint32_t CPOM_MISMATCH_BINDING = 0x80000;
constexpr uint32_t CPOM_MISMATCH_LOCATION = 0x100000;
constexpr uint32_t CPOM_MISMATCH_BLOCK_LAYOUT = 0x200000;

// Every stage's declarations against the program lists, the varyings of
// consecutive stages, and names shared across lists: 0 or 3.
int cpom_check_interfaces(cpom_link_work* work, cpom_info_log* log);
// 1 when a's and b's declarations match; with a log the detail lines of a
// mismatch are appended.
int cpom_type_node_match(const cpom_type_node* a, const cpom_type_node* b, const cpom_match_options* options,
                         cpom_info_log* log);
int cpom_interface_match_entry(const cpom_type_node* program_node, const cpom_type_node* stage_node,
                               const cpom_match_options* options, cpom_stage stage, cpom_info_log* log);
int cpom_check_undeclared_input(const cpom_type_node* stage_node, const cpom_type_node* pair_node, uint8_t check,
                                cpom_stage stage, cpom_stage lower_stage, cpom_stage upper_stage, cpom_info_log* log);
int cpom_check_cross_list_names(const cpom_symbol_list* a, const cpom_symbol_list* b, cpom_info_log* log);
int cpom_check_anonymous_storage_blocks(cpom_link_work* work, cpom_info_log* log);
// 1 when a later stage's input may read an earlier stage's output; writes
// nothing.
int cpom_interface_nodes_compatible(const cpom_type_node* earlier, const cpom_type_node* later, uint32_t language);

#endif
