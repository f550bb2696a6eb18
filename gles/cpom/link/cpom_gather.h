// The stages' compiled symbol sets turned into the driver's type trees and
// the link work record's slot lists: the type and symbol-list builders (a
// measuring pass, then a build pass over one arena) and the gather of every
// stage's sets.
//
// How a GLES stage's symbol record reads (the compiler's SYMB record):
// the flag word at 16 (bit 0 invariant, 1 location valid, 2 active, 3 and
// 4 the two node flags, 5 explicit precision, 6 the type-code-0 form, 7
// inactive), the type code at 20, the storage word at 32 (all ones for
// none), the binding at 40 and the location word at 42 (0xFFFF for none);
// its type record's scalar names the node kind (1 to 4 basic classes, 5
// sampler, 9 atomic counter) with the vector size, and the qualifier word
// (for a sampler, its sampler type code) and the sampler word (an image's
// format and access); arrays, matrices, structures and
// blocks use the array, matrix, members and interface-members records.
#ifndef GLES_CPOM_CPOM_GATHER_H
#define GLES_CPOM_CPOM_GATHER_H

#include <stdint.h>

#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;
struct cpom_info_log;
struct cpom_link_work;

// Builder flags of the arena.
enum : uint8_t {
    CPOM_BUILD_COUNT_SLOTS = 0x01,
    CPOM_BUILD_MARK_UNSIZED = 0x02,
    CPOM_BUILD_DRIVER_SYMBOL = 0x08,
    CPOM_BUILD_SUM_BLOCK_SLOTS = 0x10,
    CPOM_BUILD_ACTIVE_BLOCKS = 0x20,
};

// 0, 2 (arena exhausted) or 4 (a bounded copy failed).
int cpom_type_node_build(cpom_build_arena* arena, cpom_type_node** out, const cmpbe_chunk_type* type, int active,
                         int stored, int precision, int flag3, cpom_info_log* log);
// The member loops of a block and of a structure node: a block's members
// take the block's active bit and their own stored bit, a structure's
// members the structure's four stage masks.  0, 2 or 4.
int cpom_type_node_build_block(cpom_build_arena* arena, cpom_type_node* node, const cmpbe_chunk_member* members,
                               uint32_t count, int active, int precision, int flag3, cpom_info_log* log);
int cpom_type_node_build_struct(cpom_build_arena* arena, cpom_type_node* node, const cmpbe_chunk_member* members,
                                uint32_t count, int active, int precision, int flag3, cpom_info_log* log);
void cpom_type_node_propagate(cpom_type_node* node);
int cpom_symbol_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log);
int cpom_output_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log, uint32_t extra);

// One register-list entry of an executable variant's input item.
struct cpom_input_element {
    uint32_t component_offset;
    uint32_t reg;
    uint32_t component_count;
};

// An input item of an executable variant: which input, where it lives and
// the registers it is read into.
struct cpom_input_item {
    uint32_t symbol_index;
    uint32_t use;
    int32_t location;  // -1 when none
    uint32_t register_count;
    const cpom_input_element* registers;
};

// An executable variant as the range maps read it.
struct cpom_variant_inputs {
    uint32_t flags;
    const cpom_input_item* items;
    uint32_t item_count;
};

// The executable binaries' input items as the range maps read them: one
// record per binary of the chunk, from the link allocator (null when the
// chunk has none or the allocator is exhausted).
cpom_variant_inputs* cpom_variant_inputs_of(cctx_context* context, const cmpbe_chunk_CMMN* common);
// The first of the records carrying the flag, or null.
const cpom_variant_inputs* cpom_variant_with_flag(const cpom_variant_inputs* variants, uint32_t count, uint32_t flag);

// 1 when the stage feeds an auxiliary stage in this link (vertex: 6,
// tessellation evaluation: 7, geometry: both).
int cpom_link_work_has_aux_input(const cpom_link_work* work, cpom_stage stage);

// The range map of one variant index on an input list (the first variant
// carrying the index's flag): 0, or 3 when there is none or the arena runs
// out.
int cpom_range_map_build_variant(cpom_build_arena* arena, cpom_slot_symbols* input_slot, const cpom_variant_inputs* variants,
                                 uint32_t variant_count, uint32_t variant_index);
// The range map of index 0 from the nodes' own range records (measured
// over the compiler's records of the set the nodes are built from).
int cpom_range_map_build_nodes(cpom_build_arena* arena, const cmpbe_chunk_SSYM* set, cpom_slot_symbols* input_slot);
uint32_t cpom_active_attribute_mask(const cpom_symbol_list* inputs, const cpom_variant_inputs* variant);

typedef void (*cpom_fetch_count_setter)(uint32_t* packed, uint32_t components);
extern const cpom_fetch_count_setter cpom_fetch_count_setters[CPOM_FETCH_DESCRIPTORS];
// The descriptors of a tessellation-evaluation stage's outputs: 0, or 3
// (with a log line when an output's kind or count has no format).
int cpom_tess_eval_fetch_descriptors(const cpom_symbol_list* outputs, cpom_fetch_set* set, cpom_info_log* log);
int cpom_fetch_descriptors_from_outputs(cpom_fetch_set* set, const cpom_range_record* records, uint32_t count,
                                        const cpom_symbol_list* outputs);

// The link's fetch descriptor steps: the tessellation-evaluation stage's
// (without a geometry stage) and auxiliary stages 6 and 7's (with one).
int cpom_link_tess_eval_fetch_descriptors(cpom_link_work* work, cpom_linked_program* linked, cpom_info_log* log);
int cpom_link_geometry_fetch_descriptors(cpom_link_work* work, cpom_linked_program* linked);

// The per-stage steps of the gather, each on the stage's inputs and
// outputs (tessellation and geometry inputs built as unsized where the
// compiler leaves them so; the geometry stage's auxiliary passes' inputs
// and outputs with it), and the vertex stage's lists for auxiliary stage 6
// when the vertex stage feeds it, with the binning variant's range map.
// Each gives 0 or the first failing builder's result.
int cpom_link_gather_tess_control(cctx_context* context, cpom_stage stage, cpom_build_arena* arena,
                                  cpom_link_work* work, cpom_info_log* log);
int cpom_link_gather_tess_eval(cctx_context* context, cpom_stage stage, cpom_build_arena* arena, cpom_link_work* work,
                               cpom_info_log* log);
int cpom_link_gather_geometry(cctx_context* context, cpom_stage stage, cpom_build_arena* arena, cpom_link_work* work,
                              cpom_info_log* log);
int cpom_link_gather_vertex_aux(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                cpom_info_log* log);

// The uniforms of a geometry stage's auxiliary records, each into its own
// slot under its own arena stage: 0 or the first failing builder's result.
int cpom_link_gather_geometry_aux(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                  cpom_info_log* log);

// The outputs a tessellation-control stage only copies from its inputs
// take the names of those inputs as their aliases: the first of the
// stage's executables that lists such outputs gives them to slot 2's
// output list.  0, 2 or 4.
int cpom_link_tess_control_aliases(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                                   cpom_info_log* log);

// Both passes of a link's gather: 0, 2, 3 or 4.
int cpom_link_gather_stages(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                            cpom_info_log* log);

#endif
