// A linked program's symbol table: per kind of program resource the
// program list of type trees and its uniform records, the atomic-counter
// buffers, the counting rules and the direct lookups the program queries
// answer from.
#ifndef GLES_CPOM_CPOM_SYMBOL_TABLE_H
#define GLES_CPOM_CPOM_SYMBOL_TABLE_H

#include <stdint.h>

#include "gles/cpom/symbols/cpom_types.h"

struct cctx_context;
struct cpom_uniform;

enum cpom_resource_kind : uint32_t {
    CPOM_RESOURCE_UNIFORMS = 1,
    CPOM_RESOURCE_IMAGES = 2,
    CPOM_RESOURCE_SAMPLERS = 3,
    CPOM_RESOURCE_UNIFORM_BLOCKS = 4,
    CPOM_RESOURCE_STORAGE_BLOCKS = 5,
    CPOM_RESOURCE_COUNTERS = 6,
    CPOM_RESOURCE_INPUTS = 7,
    CPOM_RESOURCE_OUTPUTS = 8,
    CPOM_RESOURCE_VARYINGS = 9,
};
// The counting kind of structure and block members.
constexpr uint32_t CPOM_RESOURCE_MEMBERS = 10;

struct cpom_resource_list {
    uint32_t kind;
    uint32_t symbol_count;
    cpom_type_node** symbols;
    uint32_t active_entries;
    uint32_t referenced_entries;
    uint32_t user_symbols;
    uint32_t instances;
    uint32_t record_count;
    cpom_uniform* records;
    uint32_t per_vertex_size;
};

struct cpom_atomic_buffer {
    uint32_t counters;
    uint32_t data_size;
    int32_t binding;
    uint32_t referenced_by;
};

// One transform-feedback buffer: empty when every varying written to it is
// of type code 213 or has no location; stride in bytes of one vertex.
struct cpom_xfb_buffer {
    uint32_t empty;
    uint32_t stride;
    uint32_t unused;
};
constexpr uint32_t CPOM_XFB_BUFFERS = 4;

// The transform-feedback varyings resolved at link.
struct cpom_xfb_varying_list {
    uint32_t count;
    char** names;
    int32_t* byte_offsets;
    uint32_t* first_location;
    uint32_t* last_location;
    const cpom_type_node** nodes;
    uint32_t position_written;
    uint32_t separate;
    uint32_t capture_stage;
    uint32_t buffer_count;
    cpom_xfb_buffer buffers[CPOM_XFB_BUFFERS];
};

struct cpom_symbol_table {
    uint32_t active;  // set at creation
    cpom_resource_list uniforms;
    cpom_resource_list images;
    cpom_resource_list samplers;
    cpom_resource_list uniform_blocks;
    cpom_resource_list storage_blocks;
    cpom_resource_list counters;
    uint32_t buffer_count;
    cpom_atomic_buffer* buffers;
    uint32_t max_counters;
    cpom_resource_list inputs;
    cpom_resource_list outputs;
    cpom_resource_list varyings;
    cpom_xfb_varying_list xfb;
    int32_t builtin_index;
    int32_t builtin_companion;
    void* further;
    uint32_t kind1_locations;
    uint32_t kind1_entries;
    uint8_t owns_symbols;
};

// The node lists and uniform records the build takes, by resource kind
// (index kind - 1); kinds 6 and 9 have no records.
struct cpom_symbol_table_sources {
    cpom_symbol_ptrs lists[9];
    cpom_uniform* records[9];
    uint32_t record_counts[9];
    // The single varying pair, when it passes values from stage 1 to 5.
    const cpom_symbol_ptrs* vertex_fragment_pair;
};

void cpom_symbol_table_init(cpom_symbol_table* table);
// 0, or 2 when memory runs out.
int cpom_symbol_table_build(cctx_context* context, cpom_symbol_table* table, const cpom_symbol_table_sources* sources);
void cpom_symbol_table_free(cpom_symbol_table* table);
void cpom_xfb_varying_list_clear(cpom_xfb_varying_list* list);
void cpom_resource_list_finish(cpom_resource_list* list);

uint32_t cpom_symbol_active_entries(const cpom_type_node* node, uint32_t kind);
uint32_t cpom_symbol_referenced_entries(const cpom_type_node* node, uint32_t kind);

// Name resolution over a node list.  Outputs start at 0.
const cpom_type_node* cpom_symbols_resolve(cpom_type_node* const* nodes, uint32_t count, const char* name, int exact,
                                           int32_t* record_offset, int32_t* total_offset, int32_t* size_offset,
                                           const cpom_type_node** top);
// The position after "]" and the value, or null.
const char* cpom_parse_subscript(const char* at, uint32_t* value);
const cpom_type_node* cpom_symbols_find(const cpom_resource_list* list, const char* name, int32_t* index);
const cpom_type_node* cpom_symbols_find_exact(const cpom_resource_list* list, const char* name, int32_t* index);

uint32_t cpom_symbols_max_name_length(cpom_type_node* const* nodes, uint32_t count);
uint32_t cpom_resources_max_name_length(const cpom_resource_list* list);
int32_t cpom_resources_element_offset(const cpom_resource_list* list, uint32_t entry);
int cpom_resources_element_binding(const cpom_resource_list* list, uint32_t element, int32_t* binding);
// The node whose element range holds element n, with n's position inside
// it; null past the last node.
const cpom_type_node* cpom_resources_element_symbol(const cpom_resource_list* list, uint32_t element,
                                                    uint32_t* position);

// The mipmap level the shader reads through sampler element n when its
// plane record fixes one (a constant, or the current value of a uniform in
// the instance's fragment storage); -1 when nothing fixes it.
struct cpom_program_instance;
int32_t cpom_samplers_fixed_level(const cpom_resource_list* samplers, uint32_t element,
                                  const cpom_program_instance* instance);
// The fragment stage's stored float of the uniform whose relocation
// carries the id, as an unsigned integer; -1 when there is none.
int32_t cpom_uniform_read_level(const cpom_program_instance* instance, uint32_t id);

int32_t cpom_atomic_buffers_binding(const cpom_symbol_table* table, uint32_t index);
int32_t cpom_atomic_buffers_counter_count(const cpom_symbol_table* table, uint32_t index);
uint32_t cpom_atomic_buffers_data_size(const cpom_symbol_table* table, uint32_t index);
int32_t cpom_atomic_buffers_index_of_binding(const cpom_symbol_table* table, int32_t binding);
// Bit `stage` of the buffer's referencing stages; 0 past the end.
uint32_t cpom_atomic_buffers_referenced_by_stage(const cpom_symbol_table* table, uint32_t index, cpom_stage stage);
uint32_t cpom_atomic_buffers_max_counters(const cpom_symbol_table* table);
// Writes, in node order, the counter-list entry indices of the counters
// bound to the buffer (a counter without binding counts as binding 0);
// the count written.  Past the end nothing matches.
uint32_t cpom_atomic_buffers_members(const cpom_symbol_table* table, uint32_t index, int32_t* out);

// The record's location; -1 past the records; the index itself for a
// list without records.
int32_t cpom_resources_record_location(const cpom_resource_list* list, uint32_t record);
// The longest of the names.
uint32_t cpom_name_list_max_length(const char* const* names, uint32_t count);

// Block queries on the uniform-block and storage-block lists.
const cpom_type_node* cpom_blocks_symbol(const cpom_resource_list* list, uint32_t block);
uint32_t cpom_blocks_member_count(const cpom_resource_list* list, uint32_t block);
int32_t cpom_blocks_data_size(const cpom_resource_list* list, uint32_t block);
const cpom_type_node* cpom_blocks_symbol_at(const cpom_resource_list* list, uint32_t block);
// The instance name's length with subscripts plus 1, 0 for no block.
uint32_t cpom_blocks_name_length(const cpom_resource_list* list, uint32_t block);
// Characters written, -1 for no block.
int32_t cpom_blocks_get_name(const cpom_resource_list* list, uint32_t block, char* buffer, uint32_t size);
// The longest instance name, without terminator.
uint32_t cpom_blocks_max_name_length(const cpom_resource_list* list);
// Writes the block's member entry indices offset by base; 1 when all
// were written.
int cpom_blocks_member_indices(const cpom_resource_list* list, uint32_t block, int32_t* out, uint32_t base);
uint32_t cpom_blocks_referenced_by_stage(const cpom_resource_list* list, uint32_t block, cpom_stage stage);
uint32_t cpom_blocks_is_referenced(const cpom_resource_list* list, uint32_t block);
// The largest sum of active member entries of any block node.
uint32_t cpom_blocks_max_members(const cpom_resource_list* list);

#endif
