// Which 4-byte words of the first 128 bytes of the varying area the
// outputs of a program's last pre-rasterization stage occupy, per
// precision class, and which of them the fragment stage reads.  Values of
// different classes share the area, some of them 2 bytes wide.
#ifndef GLES_CPOM_CPOM_WORD_MASKS_H
#define GLES_CPOM_CPOM_WORD_MASKS_H

#include <stdint.h>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_types.h"

struct cpom_fragment_varying_map;

// The words the varying masks track.
constexpr uint32_t CPOM_VARYING_MASK_BYTES = 128;

// Bits offset / 4 through (offset + size - 1) / 4, modulo 32; 0 for size 0.
uint32_t cpom_word_mask(uint32_t offset, uint32_t size);

// The bytes of the type when values of different classes follow one
// another: a value whose class differs from the one before it and whose
// size is not a whole number of words is padded to one.  *previous_class
// runs through the values; 2 means no value before.
uint32_t cpom_type_packed_size(const cpom_type_node* node, uint32_t* previous_class);

// The words the type's leaves of the wanted class occupy when the node
// lies at base - bias; members lie at their own offsets inside it, array
// elements one packed element size apart.  *out_class takes the class of
// the last leaf visited.
uint32_t cpom_type_word_mask(const cpom_type_node* node, int32_t base, uint32_t* out_class, uint32_t wanted_class,
                             int32_t bias);

// The union of the masks of the list's stored nodes below offset 128;
// with a linked program that has varying pairs, only the nodes stored in
// the stage.
uint32_t cpom_symbols_word_mask(const cpom_linked_list* list, cpom_stage stage, const cpom_linked_program* program,
                                uint32_t wanted_class);

// The words the last pre-rasterization outputs of the wanted class occupy;
// records whether those outputs write the position.
uint32_t cpom_linked_output_word_mask(cpom_linked_program* program, uint32_t wanted_class);
// Records whether the outputs of the program's last stage before
// rasterisation, as the mask above chooses them, hold the position.  The
// link records it for every program: the program serving that stage in a
// pipeline of separable programs is not the one the pipeline's masks are
// taken from.
void cpom_linked_note_position_output(cpom_linked_program* program);

// The class-1 words of the type that the fragment inputs read; unmatched
// leaves count only with count_unmatched 1.
uint32_t cpom_type_consumed_word_mask(const cpom_type_node* node, uint32_t* out_class,
                                      const cpom_fragment_varying_map* inputs, int32_t bias,
                                      uint32_t count_unmatched);
// The class-1 words of the program's last pre-rasterization outputs that
// the fragment program's fragment stage reads.
uint32_t cpom_linked_consumed_word_mask(const cpom_linked_program* program, const cpom_linked_program* fragment);

// The stage whose outputs reach the rasterizer or the next memory stage,
// CPOM_STAGE_COMPUTE (0) without varying pairs; and the output list of
// such a stage, or null.
cpom_stage cpom_linked_last_producer_stage(const cpom_linked_program* program);
const cpom_linked_list* cpom_linked_stage_output_list(const cpom_linked_program* program, cpom_stage stage);

// Records whose first u32 is their key, `stride` bytes apart.
struct cpom_record_table {
    uint32_t count;
    uint32_t stride;
    const uint8_t* records;
};
// The first record whose key equals key, or null.
const void* cpom_record_table_find(const cpom_record_table* table, uint32_t key);

#endif
