// Compiled stage images read directly, without a program link: the stage
// records of a parsed DBS2 root, variant numbers, and the folded-constant
// conversion the draw path uses.
#ifndef GLES_CPOM_CPOM_BINARY_LOAD_H
#define GLES_CPOM_CPOM_BINARY_LOAD_H

#include <stdint.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_link.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;

// Type and width codes of a folded constant.
enum : uint32_t {
    CPOM_CONSTANT_FLOAT = 1,
    CPOM_CONSTANT_SIGNED = 2,
    CPOM_CONSTANT_UNSIGNED = 3,
    CPOM_CONSTANT_BOOLEAN = 4,
};
enum : uint32_t {
    CPOM_WIDTH_8 = 0,
    CPOM_WIDTH_16 = 1,
    CPOM_WIDTH_32 = 2,
    CPOM_WIDTH_64 = 3,
};

// The common part of a stage's chunk in a root, or null.
const cmpbe_chunk_CMMN* cpom_stage_chunk(const cmpbe_chunk_DBS2* root, cpom_stage stage);
uint32_t cpom_variant_index(uint32_t flags);
// The flags a stage's binaries are searched by for variant number n.
uint32_t cpom_variant_flags_of(uint32_t n);
float cpom_constant_to_float(const void* value, uint32_t type, uint32_t width);

// The parts of a program's symbol set a loaded stage fills.
struct cpom_binary_symbols {
    cpom_symbol_ptrs inputs;
    cpom_symbol_ptrs outputs;
    cpom_symbol_ptrs second_inputs;   // vertex only
    cpom_symbol_ptrs second_outputs;  // vertex only
    uint8_t stage;                    // 1 for a loaded vertex stage
};

// One loaded stage, owned (and zeroed before its first load) by its caller.
struct cpom_binary_program {
    cpom_stage_variant variants[2];  // vertex: rendering, binning
    cpom_stage_tables tables;
    cpom_binary_symbols symbols;
    void* data;  // every node, name and side record of the stage
};

constexpr uint32_t CPOM_ATTRIBUTE_REGISTERS = 16;
constexpr uint8_t CPOM_ATTRIBUTE_LIST_END = 0xFF;

struct cpom_binary_attribute_map {
    uint32_t count1;
    uint32_t count0;
    uint8_t list1[CPOM_ATTRIBUTE_REGISTERS];
    uint8_t list0[CPOM_ATTRIBUTE_REGISTERS];
    uint8_t map0[CPOM_ATTRIBUTE_REGISTERS];
    uint8_t map1[CPOM_ATTRIBUTE_REGISTERS];
};

// The four interface groups of a load: the vertex stage's second input
// and output lists, then the input list (with the range maps) and the
// output list.
constexpr uint32_t CPOM_BINARY_GROUPS = 4;

int cpom_binary_program_load(cctx_context* context, cpom_binary_program* program, cpom_stage stage,
                             const void* image, uint32_t image_size, cpom_binary_attribute_map* attributes);
void cpom_binary_program_free(cpom_binary_program* program);
int cpom_binary_load_interfaces(cctx_context* context, cpom_build_arena* arena, cpom_stage stage,
                                const cmpbe_chunk_DBS2* root, cpom_slot_symbols* groups);

#endif
