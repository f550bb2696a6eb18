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
// (for a sampler, its sampler type code); arrays, matrices, structures and
// blocks use the array, matrix, members and interface-members records.
#ifndef GLES_CPOM_CPOM_GATHER_H
#define GLES_CPOM_CPOM_GATHER_H

#include <stdint.h>

#include "gles/cpom/cpom_types.h"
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
void cpom_type_node_propagate(cpom_type_node* node);
int cpom_symbol_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log);
int cpom_output_list_build(cctx_context* context, cpom_build_arena* arena, const cmpbe_chunk_SSYM* set,
                           cpom_symbol_list* list, cpom_info_log* log, uint32_t extra);

// Both passes of a link's gather: 0, 2, 3 or 4.
int cpom_link_gather_stages(cctx_context* context, cpom_build_arena* arena, cpom_link_work* work,
                            cpom_info_log* log);

#endif
