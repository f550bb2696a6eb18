// What CPOM builds for the OpenGL ES 1.1 fixed-function module: the vertex
// layout of a fixed-function state key and the sizes of the template
// program's uniform storage.
#ifndef GLES_CPOM_CPOM_FIXED_H
#define GLES_CPOM_CPOM_FIXED_H

#include <stdint.h>

struct cctx_context;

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
// cpom_fixed_vertex_layout_free.
int cpom_fixed_vertex_layout(cctx_context* context, cpom_fixed_vertex_layout_record* out, const uint32_t* key);
void cpom_fixed_vertex_layout_free(cpom_fixed_vertex_layout_record* record);


struct cpom_uniform;
struct cpom_opaque_entry;

constexpr uint32_t CPOM_FIXED_SAMPLER_UNITS = 8;

// The fixed-function program's eight sampler records: record i is the
// opaque uniform at location i, used by the vertex stage through
// placeholder i and by the fragment stage through placeholder 8 + i (each
// {slot i, no group}).  0, or 2 when memory is short (nothing is kept);
// both arrays are freed with cpom_free.
int cpom_fixed_sampler_records_create(cctx_context* context, cpom_uniform** records, cpom_opaque_entry** placeholders);

#endif
