// The linked program's uniform record arrays (one record per
// location-sized slot) and the assignment of GL locations to uniforms,
// program inputs and program outputs, with the explicit-location checks.
#ifndef GLES_CPOM_CPOM_LOCATIONS_H
#define GLES_CPOM_CPOM_LOCATIONS_H

#include <stdint.h>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_uniform.h"

struct cctx_context;
struct cpom_info_log;

// 0 or 2.
int cpom_uniform_records_create(cctx_context* context, const cpom_linked_list* list, uint32_t kind,
                                cpom_uniform** out, uint32_t* count);
int cpom_uniform_record_arrays_create(cctx_context* context, cpom_linked_program* linked,
                                      cpom_record_arrays* arrays);
void cpom_uniform_record_arrays_free(cpom_record_arrays* arrays);

struct cpom_link_work;

// What each stage holds for the records of samplers, images, blocks,
// inputs and outputs: 0 or 2.
int cpom_stage_tables_build(cctx_context* context, cpom_link_work* work, cpom_linked_program* linked);

struct cpom_location_table {
    uint32_t* locations;
    const cpom_type_node** owners;
    uint32_t capacity;
    uint32_t count;
    uint32_t next;
    uint32_t* sorted;
    uint32_t scan;
};

int cpom_location_compare(const void* a, const void* b);
// Adds the explicit locations of a list to the table: 0, 2, or 3 after a
// log line.
int cpom_location_table_build(cctx_context* context, cpom_location_table* table, const cpom_linked_list* list,
                              void* unused, cpom_info_log* log);
void cpom_location_table_free(cpom_location_table* table);
void cpom_locations_assign(cpom_uniform* records, cpom_location_table* table, const cpom_linked_list* list,
                           int automatic);
// Every location step of a link: 0, 2, or 3 after a log line.
int cpom_locations_build(cctx_context* context, cpom_record_arrays* arrays, const cpom_linked_program* linked,
                         uint16_t stage_mask, cpom_info_log* log);

#endif
