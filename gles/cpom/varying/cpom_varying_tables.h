// Tessellation and geometry varying tables: where each output of the
// vertex, tessellation-control and tessellation-evaluation stages lies in
// its stage's memory record, and which of those places each input of the
// tessellation and geometry stages reads.  The compiled stages find their
// varyings through these arrays, uploaded as driver built-in uniforms.
#ifndef GLES_CPOM_CPOM_VARYING_TABLES_H
#define GLES_CPOM_CPOM_VARYING_TABLES_H

#include <stdint.h>

#include "gles/cpom/cpom_shader.h"

struct cctx_context;
struct cpom_info_log;
struct cpom_link_work;
struct cpom_linked_program;
struct cpom_output_item;
struct cpom_type_node;

// The twelve arrays, in pairs of an offset array and a kind array.
enum cpom_varying_table_index : uint32_t {
    CPOM_VT_VERTEX_OUT_OFFSET = 0,
    CPOM_VT_VERTEX_OUT_KIND = 1,
    CPOM_VT_TCS_IN_OFFSET = 2,
    CPOM_VT_TCS_IN_KIND = 3,
    CPOM_VT_TCS_OUT_OFFSET = 4,
    CPOM_VT_TCS_OUT_KIND = 5,
    CPOM_VT_TES_IN_OFFSET = 6,
    CPOM_VT_TES_IN_KIND = 7,
    CPOM_VT_TES_OUT_OFFSET = 8,
    CPOM_VT_TES_OUT_KIND = 9,
    CPOM_VT_GEOMETRY_IN_OFFSET = 10,
    CPOM_VT_GEOMETRY_IN_KIND = 11,
    CPOM_VT_COUNT = 12,
};

// The built-in uniform type code that declares each array, by index.
extern const uint32_t CPOM_VARYING_TABLE_CODES[CPOM_VT_COUNT];

// The record sizes kept with the arrays, in this order.
enum cpom_varying_size_index : uint32_t {
    CPOM_VS_VERTEX_RECORD = 0,
    CPOM_VS_TCS_INPUT_RECORD = 1,
    CPOM_VS_TCS_PATCH_OUT = 2,
    CPOM_VS_TCS_VERTEX_OUT = 3,
    CPOM_VS_TES_PATCH_IN = 4,   // copy of the control stage's per-patch bytes
    CPOM_VS_TES_VERTEX_IN = 5,  // copy of the control stage's per-vertex bytes
    CPOM_VS_TES_VERTEX_OUT = 6,
    CPOM_VS_TES_COUNTED_OUT = 7,
    CPOM_VS_TES_TCS_INPUT_RECORD = 8,  // copy of the control stage's input record size
    CPOM_VS_TES_VERTEX_IN_2 = 9,       // second copy of the per-vertex bytes
    CPOM_VS_GEOMETRY_INPUT_RECORD = 10,
    CPOM_VS_COUNT = 11,
};

// Output kinds of the control and evaluation stages.
enum cpom_varying_kind : uint32_t {
    CPOM_VK_PLAIN = 0,
    CPOM_VK_PATCH = 1,
    CPOM_VK_TCS_VERTEX = 2,
    CPOM_VK_BUILTIN = 3,
    CPOM_VK_FETCHED = 4,
    CPOM_VK_TES_VERTEX = 5,
};

struct cpom_varying_array {
    uint32_t* values;
    uint32_t count;
};

struct cpom_varying_tables {
    cpom_varying_array arrays[CPOM_VT_COUNT];
    uint32_t sizes[CPOM_VS_COUNT];
};

// Running counters while one stage's outputs are placed.
struct cpom_varying_counters {
    uint32_t per_vertex;
    uint32_t per_patch;
    uint32_t builtin;
    uint32_t counted;
};

// 0, or 2 when an array cannot be allocated.
int cpom_linked_alloc_varying_tables(cctx_context* context, cpom_linked_program* linked, cpom_link_work* work);
// Fills the arrays and record sizes: 0, or 3 (with a log line) when an
// output gives no slot for an input that reads it, when a slot lies past
// its array, or when the vertex stage has no executable that writes its
// outputs to memory.
int cpom_link_varying_tables(cctx_context* context, cpom_linked_program* linked, cpom_link_work* work,
                             cpom_info_log* log);
void cpom_linked_free_varying_tables(cpom_varying_tables* tables);

// The varying slot a node's range records carry, -1 when none; range_index
// and size (in 4-byte units) receive the position of that record among the
// node's records and its size when not null.
int32_t cpom_varying_slot(const cpom_type_node* node);
int32_t cpom_varying_node_range(const cpom_type_node* node, uint32_t* range_index, uint32_t* size);
// The varying slot an executable's output item carries, -1 when none.
int32_t cpom_varying_slot(const cpom_output_item* item);

// Each returns 0, or 3 with a log line when a slot lies past its array.
int cpom_varying_place_output(const cpom_type_node* node, cpom_varying_tables* tables, cpom_stage stage,
                              uint16_t stage_mask, cpom_varying_counters* counters, cpom_info_log* log);
// Copies the output's entry (from source) into the input's entry (in
// tables); the geometry stage's input record size goes to record_size.
int cpom_varying_bind_input(const cpom_type_node* input, const cpom_type_node* output, cpom_varying_tables* tables,
                            const cpom_varying_tables* source, cpom_stage stage, int tess_eval_present,
                            int geometry_present, uint32_t* record_size, cpom_info_log* log);
int cpom_varying_copy_alias(const cpom_type_node* node, const cpom_type_node* output, cpom_varying_tables* tables,
                            const cpom_varying_tables* source, cpom_stage stage, cpom_info_log* log);
// A fresh entry of size (4-byte units) when source_slot is -1, else the
// entries of the source slot.
int cpom_varying_place_point_size(int32_t slot, int32_t source_slot, uint32_t size, cpom_varying_tables* tables,
                                  cpom_varying_counters* counters, cpom_info_log* log);

// Record sizes of a stage: stage 1 {vertex record}, stage 2 {input record,
// per-patch bytes, per-vertex bytes}, stage 3 {per-vertex bytes, counted
// outputs}, stage 4 {input record}.
void cpom_varying_store_sizes(cpom_varying_tables* record, cpom_stage stage, uint32_t a, uint32_t b, uint32_t c);
// What a stage takes of the record of the stage before it: stage 2 the
// vertex record size; stage 3 the control stage's output bytes and input
// record size; stage 4 the evaluation stage's per-vertex bytes when value
// is non-zero, else the vertex record size.
void cpom_varying_copy_sizes(cpom_varying_tables* destination, const cpom_varying_tables* source, cpom_stage stage,
                             uint32_t value);

// Matches the memory inputs and outputs of tessellation and geometry
// stages whose neighbours are served by other programs of a pipeline,
// into each stage's program's tables; stage_programs holds the program of
// each stage slot (none for absent stages) and stage_union their stages.
// 0, or 3 when a slot lies past its table or an output has no range for
// the input that reads it.
int cpom_varying_tables_link_across(cctx_context* context, cpom_linked_program* const* stage_programs,
                                    uint16_t stage_union);

// Whether the program's own link resolved a stage's memory inputs
// (outputs): value or its negation for a separable program, 1 for any
// other, 0 for stages that never read (write) memory.
int cpom_linked_stage_reads_memory(const cpom_linked_program* linked, cpom_stage stage, cpom_stage previous,
                                   int value);
int cpom_linked_stage_writes_memory(const cpom_linked_program* linked, cpom_stage stage, int value);

#endif
