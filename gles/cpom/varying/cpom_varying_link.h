// Where a producing stage writes each value a fragment stage's varying
// descriptors read, when the fragment stage is paired with a producer other
// than the one it was linked with (program pipelines, the fixed-function
// assembly), and the packed varying layout both sides share.
#ifndef GLES_CPOM_CPOM_VARYING_LINK_H
#define GLES_CPOM_CPOM_VARYING_LINK_H

#include <stdint.h>

#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/symbols/cpom_types.h"

struct cpom_fragment_varying_map;

// The producer offsets of a fragment stage's varyings for a producer other
// than the one it was linked with; shared by reference count.
struct cpom_varying_link {
    cpom_refcounted header;
    uint32_t producer_total;
    uint32_t group_a_count;
    uint32_t group_b_count;
    int32_t* group_a_offsets;
    int32_t* group_b_offsets;
    int16_t special_slot;
    uint8_t special_flag;
};

// A record of the optional range table: a key equal to a producer node's
// list index gives that node's producer base in value.
struct cpom_varying_range_record {
    uint32_t key;
    uint32_t word1;
    uint32_t value;
    uint32_t word3;
    void* pointer;
};

struct cpom_varying_range_table {
    uint32_t count;
    const cpom_varying_range_record* records;
};

// Running state of a packed varying layout, in components.
struct cpom_layout_state {
    int32_t offset;
    int32_t base;  // -1: no realignment
    uint32_t precision_class;
};

// One basic value or matrix vector of a laid-out varying.
struct cpom_varying_record {
    uint32_t qualifier;
    uint32_t data_type;
    uint16_t offset;
    uint8_t vector_size;
    uint8_t integer;
    uint8_t type_code_flag;
};

// The per-slot correction cache of one creation.
struct cpom_varying_cache_entry {
    const cpom_type_node* node;
    int32_t* corrections;
    uint32_t slot_count;
    int32_t base;
};

struct cpom_varying_cache {
    cpom_varying_cache_entry* entries;
    uint32_t count;
    uint32_t capacity;
};

// The producer stage whose special input slot the record keeps.
constexpr uint32_t CPOM_VARYING_SPECIAL_PRODUCER = 7;

// A new record with one reference, or none on failure.  The producer
// offsets are also written into the map.
cpom_varying_link* cpom_varying_link_create(void* ignored, cpom_fragment_varying_map* map,
                                            const cpom_varying_range_table* range_table,
                                            const cpom_symbol_ptrs* producer_outputs, uint32_t producer_stage);
// The destroy callback: frees both offset arrays and the record.
void cpom_varying_link_destroy(cpom_varying_link* link);
void cpom_varying_link_retain(cpom_varying_link* link);
// Drops one reference; the last one destroys the record.
void cpom_varying_link_release(cpom_varying_link* link);

// The index of the node's cache entry, added when missing; -1 when memory
// runs out.
int32_t cpom_varying_link_resolve_node(const cpom_type_node* node, cpom_varying_cache* cache,
                                       const cpom_varying_range_table* range_table,
                                       const cpom_symbol_ptrs* producer_outputs, uint32_t producer_stage);

// Writes the realignment correction of each slot of the node's type, in
// slot order, into slots[0, capacity).
void cpom_varying_slot_corrections(const cpom_type_node* node, int32_t* slots, uint32_t capacity,
                                   cpom_layout_state* state, int32_t* correction);

// Sum of the leaf components of the list's nodes stored in the stage,
// position, point size and per-vertex block built-ins left out.
uint32_t cpom_symbols_component_total(const cpom_symbol_ptrs* list, uint32_t stage);

// Moves a non-zero running offset to the next multiple of 4 of base +
// offset when the node's precision class differs from the state's.
void cpom_layout_realign(const cpom_type_node* node, cpom_layout_state* state);

// Lays the node out from records[*count] on, one record per basic value or
// matrix vector, never past capacity; *count counts every record.
void cpom_varying_layout_assign(const cpom_type_node* node, cpom_varying_record* records, uint32_t capacity,
                                uint32_t* count, cpom_layout_state* state);

#endif
