// The fragment varying part's descriptors: 4-byte plain descriptors for
// interpolated inputs (folded together when there are more than the part
// holds), 8-byte special descriptors for inputs the hardware fetches or
// makes itself, and the draw-time pass that points the plain descriptors
// of a draw without input words at the constant slot.
#ifndef GLES_CPOM_CPOM_VARYING_DESC_H
#define GLES_CPOM_CPOM_VARYING_DESC_H

#include <stdint.h>

#include "gles/cpom/install/cpom_vertex_part.h"

// One fragment input of the varying build's scratch table.
struct cpom_fragment_input {
    int32_t slot;  // slot word, or a code of 128 and above
    uint32_t qualifier;
    uint32_t data_type;
    uint8_t component_count;
    uint8_t integer;
    uint8_t builtin87;
    uint8_t leaf_index;
    const cpom_type_node* node;
};

constexpr uint32_t CPOM_FRAGMENT_INPUTS = 128;
constexpr uint8_t CPOM_CONSTANT_SLOT = 128;

// Writes bytes 0-2 of one varying descriptor.
void cpom_varying_descriptor_encode(const cpom_fragment_input* input, uint8_t* descriptor,
                                    const cpom_chunk_varying_entry* entry, uint32_t value, uint32_t components);

// The program's symbols a descriptor build names: the list a node's
// producer offset is looked up in by name.
struct cpom_varying_symbols {
    cpom_part_list producer_outputs;
};

// 0, or 3 when more than 32 descriptors would be needed.
int cpom_plain_varying_descriptors_build(uint8_t* part, const cpom_output_map* ordered,
                                         const cpom_chunk_varying_record* record, const cpom_fragment_input* inputs,
                                         cpom_fragment_varying_map* map, const cpom_varying_symbols* symbols);

// What the special build reads beside its entries: how its keys are
// looked up, the fragment record's samplers and usage list, the sampler
// lists and slot table slots are handed out from, and a filter pass.
struct cpom_sampler_usage {
    uint8_t first;
    uint16_t words[2];
};
struct cpom_key_flag {
    uint32_t key;
    uint8_t flag;
};
struct cpom_special_scratch {
    uint32_t input_mode;        // 0: keys name the stage's key list; 1: keys take sampler slots
    cpom_part_list key_list;    // input mode 0: nodes whose offset words are keys
    const cpom_key_flag* key_flags;
    uint32_t key_flag_count;
    const cpom_symbol_ptrs* samplers[2];  // the program's first and second sampler lists
    const cmpbe_chunk_SSYM* fragment_samplers;
    const cpom_sampler_usage* usage;
    uint32_t usage_count;
    void* slot_table;
    uint32_t filter_kind;  // 2 or 3 marks a filter pass
    uint32_t filter_key;
    uint32_t filter_word;
    uint32_t binary_flags;
};

// 0, or the sampler slot table's 3 when a slot cannot be given.
int cpom_special_varying_descriptors_build(uint8_t* part, const cpom_output_map* ordered,
                                           const cpom_chunk_varying_record* record,
                                           const cpom_fragment_input* inputs, cpom_fragment_varying_map* map,
                                           const cpom_varying_symbols* symbols, const cpom_special_scratch* scratch,
                                           uint32_t* counter);

uint32_t cpom_special_sampler_usage(const cpom_chunk_varying_sub* sub, const cpom_special_scratch* scratch);
uint32_t cpom_special_narrow_flag(const cpom_chunk_varying_sub* sub);
uint32_t cpom_special_key_lookup(uint32_t key, const cpom_special_scratch* scratch);

void cpom_descriptor_mark_unset_slots(uint8_t* part);

#endif
