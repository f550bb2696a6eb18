// Per-stage uniform elements of the default-block uniforms: where each
// basic value or matrix of a uniform lies in one stage's uniform storage,
// and the links from the linked program's uniform records to them.
#ifndef GLES_CPOM_CPOM_UNIFORM_ELEMENTS_H
#define GLES_CPOM_CPOM_UNIFORM_ELEMENTS_H

#include <stdint.h>

#include "gles/cpom/symbols/cpom_uniform.h"

struct cctx_context;
struct cpom_link_check;
struct cpom_link_work;
struct cmpbe_chunk_EBIN;
struct cpom_symbol_iter;
struct cpom_symbol_list;
struct cpom_type_node;

// Count modes of cpom_stage_list_count.
enum cpom_list_count_mode : uint32_t {
    CPOM_COUNT_UNIFORM_ELEMENTS = 0,
};

// The number of uniform elements the stage's list needs: one per basic
// value or matrix of every plain symbol active (or, unless active_only,
// stored) in the stage.
uint32_t cpom_stage_list_count(const cpom_symbol_list* list, uint32_t stage, uint32_t count_mode, int active_only);

// Fills lists[slot] and counts[slot] for every stage slot the iterator
// yields: 0, or 2 when an element array cannot be allocated (the arrays
// made so far stay with the caller).
int cpom_uniform_elements_build(cctx_context* context, cpom_symbol_iter* iter, cpom_uniform_element** lists,
                                uint32_t* counts);

// The compiled binaries of a stage slot: the stage's own for slots 0 to 5;
// for the auxiliary slots the vertex variant, the tessellation-evaluation
// record's or the geometry record's sub-records, as the program's four
// source words name them.  Null with a count of 0 when the slot has none.
const cmpbe_chunk_EBIN* cpom_stage_binaries(const cpom_link_check* parsed, cpom_stage_slot slot, const uint32_t* sources,
                                            uint32_t* count);

// 1 when some relocation of the stage slot's binaries copies bytes of the
// element's value.
int cpom_uniform_element_folded(const cpom_link_work* work, cpom_stage_slot slot, const cpom_uniform_element* element);

// Builds the elements of the default uniforms into the arrays and links
// every default-uniform record to its element in each stage that holds it,
// settling the records' storage flags: 0 or 2.
int cpom_default_uniform_entries_link(cctx_context* context, cpom_link_work* work, cpom_record_arrays* arrays);

#endif
