// What CPOM builds for the OpenGL ES 1.1 fixed-function module: the vertex
// layout of a fixed-function state key and the sizes of the template
// program's uniform storage.
#ifndef GLES_CPOM_CPOM_FIXED_H
#define GLES_CPOM_CPOM_FIXED_H

#include <stdint.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/cpom_program.h"

struct cctx_context;
struct cpom_binary_program;
struct cpom_binary_attribute_map;
struct cpom_varying_link;

// Uniform storage of the fixed-function template, vertex and fragment: the
// fragment size is the 848-byte block the fixed-function state fills, so no
// fragment value above byte 256 is dropped.
constexpr uint32_t CPOM_FIXED_VERTEX_UNIFORM_SIZE = 3776;
constexpr uint32_t CPOM_FIXED_FRAGMENT_UNIFORM_SIZE = 848;
constexpr uint32_t CPOM_FIXED_TEMPLATE_WORD = 592;

constexpr uint32_t CPOM_FIXED_LAYOUT_ENTRIES = 17;
constexpr uint32_t CPOM_FIXED_ENTRY_PRESENT = 1;
constexpr uint32_t CPOM_FIXED_ENTRY_ABSENT = 0x40249001;

struct cpom_fixed_layout_entry {
    uint32_t word;
    uint32_t offset;
};

struct cpom_fixed_vertex_layout_record {
    uint32_t count;  // 17
    cpom_fixed_layout_entry* entries;
    uint32_t kind;    // 3 with key word 0x2000, else 2
    uint32_t stride;  // 16
    uint32_t total;   // bytes of the layout
    uint32_t mode;    // 2 with key word 0x2000, else 0
};

// 0, or 2 when memory is short; the entries are freed with
// cpom_binary_buffer_free.
int cpom_fixed_vertex_layout(cctx_context* context, cpom_fixed_vertex_layout_record* out, const uint32_t* key);
void cpom_binary_buffer_free(cpom_fixed_vertex_layout_record* record);


struct cpom_uniform;
struct cpom_opaque_entry;

constexpr uint32_t CPOM_FIXED_SAMPLER_UNITS = 8;

// The fixed-function program's eight sampler records: record i is the
// opaque uniform at location i, used by the vertex stage through
// placeholder i and by the fragment stage through placeholder 8 + i (each
// {slot i, no group}).  0, or 2 when memory is short (nothing is kept);
// both arrays are freed with cpom_free.
int cpom_fixed_sampler_records_create(cctx_context* context, cpom_uniform** records, cpom_opaque_entry** placeholders);

// One stage of the fixed-function program: its executable with the
// variants, entries and tables it names, all inside the program record so
// that copying the record copies them (the vertex stage's two entries share
// one tables record).
struct cpom_fixed_stage {
    cpom_stage_executable executable;
    cpom_variant_entry entries[2];
    cpom_stage_variant variants[2];
    cpom_stage_tables tables;
};

// The fixed-function template program and the programs assembled from it.
// The linked-program part comes first, so the record serves wherever a
// linked program does.
struct cpom_fixed_program {
    cpom_linked_program linked;
    cpom_fixed_stage vertex;
    cpom_fixed_stage fragment;
    uint32_t uniform_sizes[2];  // vertex, fragment
    uint32_t word;
    // Each stage's one uniform copy: the stage's storage (the block the
    // fixed-function state writes) whole into the stage's uniform block,
    // vertex then fragment.  The stage's variants name the copy of their
    // own record.
    cpom_relocation uniform_copies[2];
    // Where the assembled vertex stage writes each value the fragment
    // stage reads; the program holds one reference.
    cpom_varying_link* varying_link;
};

// The destroy operation of records that are never destroyed.
void cpom_noop_destroy(cpom_linked_program* program);

// Fills the template: vertex and fragment executables with their words,
// two references so that releases never destroy it, zeroed tables.
void cpom_fixed_program_template(cpom_fixed_program* area);

// Copies the template into the destination and puts the loaded stages'
// code and descriptor parts in the template's place; the destination then
// shares them by pointer, so the loaded programs must outlive it.  0, 2
// when the varying link record cannot be made, or 3 when a fragment input
// the code reads has no vertex output of its name (the destination is then
// partly filled and must not be used).
int cpom_fixed_program_assemble(cctx_context* context, const cpom_fixed_program* templ,
                                cpom_fixed_program* destination, const cpom_binary_program* fragment,
                                const cpom_binary_program* vertex, const cpom_binary_attribute_map* attributes);
// Drops the assembled program's reference on its varying link record.
void cpom_fixed_program_release_link(cpom_fixed_program* program);

#endif
