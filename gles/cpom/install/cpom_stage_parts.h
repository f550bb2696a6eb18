// The small descriptor parts a stage variant's tables carry for the draw
// path: the evaluation word in its vertex, tessellation and geometry
// forms, the tessellation control and evaluation parts, the fragment
// program part, the fragment output masks, output class codes and entry
// addresses, and the advanced-filter words.  Every part is a table of
// fields packed through the descriptor field routine.
#ifndef GLES_CPOM_CPOM_STAGE_PARTS_H
#define GLES_CPOM_CPOM_STAGE_PARTS_H

#include <stdint.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_types.h"
#include "platform/compiler/cmpbe_api.h"

struct cpom_symbol_list;
struct cpom_link_work;

// A symbol list as the part builders read it: the link's entry lists or a
// loaded stage's pointer lists.
struct cpom_part_list {
    const cpom_symbol_entry* entries;
    cpom_type_node* const* nodes;
    uint32_t count;
};

cpom_part_list cpom_part_list_of(const cpom_symbol_list* list);
cpom_part_list cpom_part_list_of_ptrs(const cpom_symbol_ptrs* list);
const cpom_type_node* cpom_part_list_node(const cpom_part_list* list, uint32_t i);
// The node whose list index is the value, or null.
const cpom_type_node* cpom_part_list_find_index(const cpom_part_list* list, uint32_t list_index);

struct cpom_linked_program;

// What the builders read of a program's symbols: each stage's input and
// output list, the vertex stage's second output list, the program's input
// list, the stage byte a loaded vertex stage sets, and the linked program
// whose producer feeds the fragment stage (none for a loaded stage).
struct cpom_part_symbols {
    cpom_part_list inputs[CPOM_STAGE_COUNT];
    cpom_part_list outputs[CPOM_STAGE_COUNT];
    cpom_part_list second_outputs;
    cpom_part_list program_inputs;
    uint8_t stage_byte;
    uint8_t has_geometry;
    const cpom_linked_program* program;
};

// The link's lists.
void cpom_part_symbols_of_link(cpom_part_symbols* symbols, const cpom_link_work* work);

// The compiled records a builder reads beside the variant: the variant's
// own executable binary and the stage record it belongs to.
struct cpom_part_source {
    const cmpbe_chunk_EBIN* binary;
    const cmpbe_chunk_CMMN* common;
    const void* stage_chunk;  // the stage's own record (control: cmpbe_chunk_TCS, evaluation: cmpbe_chunk_CTSE)
};

uint32_t cpom_register_code(uint32_t value);
uint32_t cpom_code_prefetch_size(uint32_t size, uint32_t limit);
// Register slots of a variant: its total size word in 4-component slots,
// or 2-component ones when its flags word counts half units.
uint32_t cpom_variant_register_slots(const cpom_stage_variant* variant);

void cpom_eval_word_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                               const cpom_part_symbols* symbols, const cpom_part_source* source);
void cpom_eval_word_part_build_tess(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                                    const cpom_part_symbols* symbols, const cpom_part_source* source);
void cpom_eval_word_part_build_geometry(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                                        const cpom_part_symbols* symbols, const cpom_part_source* source);
void cpom_control_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_part_symbols* symbols,
                             const cpom_part_source* source);
void cpom_evaluation_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_part_symbols* symbols,
                                const cpom_part_source* source);
void cpom_evaluation_position_slots(uint8_t* part, const cpom_part_list* list);
void cpom_fragment_program_part_build(uint8_t* part, const cpom_stage_variant* variant,
                                      const cpom_part_symbols* symbols);
void cpom_fragment_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                              const cpom_part_symbols* symbols, const cpom_part_source* source);

// The fragment stage record's output masks.
void cpom_fragment_output_masks(const void* fragment_chunk, uint64_t* channels, uint64_t* targets, uint32_t* written,
                                int32_t* target_count);

// The GLES reading of an executable binary's fragment output description
// (EBIN offset 176): per output its target, kinds and code offset.
struct cpom_chunk_output_entry {
    uint8_t target;
    uint8_t component_kind;
    uint8_t base_kind;
    uint8_t reserved;
    int32_t offset;  // -1: no entry
};
struct cpom_chunk_output_description {
    uint32_t count;
    uint32_t reserved;
    const cpom_chunk_output_entry* entries;
};

void cpom_output_codes_fill(uint32_t* codes, const uint8_t* component_kinds, const uint8_t* base_kinds,
                            const uint8_t* targets, uint32_t count);
void cpom_output_entries_fill(uint32_t* entries, const cpom_chunk_output_description* description,
                              uint64_t code_address);
// Both, from a fragment variant's description; nothing without one.
void cpom_fragment_output_words(cpom_stage_variant* variant, const cpom_chunk_output_description* description);

void cpom_advanced_filter_copy(cpom_stage_executable* executable, cpom_stage_tables* tables,
                               const cmpbe_chunk_EBIN* binary, const cmpbe_chunk_SSYM* uniforms);

#endif
