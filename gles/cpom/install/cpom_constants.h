// Buffer-constant descriptors: the byte ranges of buffers and of its own
// constant data that a stage reads through the FCP instead of its own
// loads.  Installation turns each of the compiler's lists into a node with
// the packed package entries, a GPU copy of the constant data and two
// descriptor words; every draw writes the buffer and constant descriptors
// from the stage's template.
#ifndef GLES_CPOM_CPOM_CONSTANTS_H
#define GLES_CPOM_CPOM_CONSTANTS_H

#include <stdint.h>

#include "gles/base/cmem.h"
#include "platform/compiler/cmpbe_api.h"

struct cctx_context;

// Distinct buffers one node can name.
constexpr uint32_t CPOM_CONSTANT_KEYS = 17;
// Package copies one node holds room for.
constexpr uint32_t CPOM_CONSTANT_MAX_REPLICATION = 8;

struct cpom_constant_node {
    uint32_t nof_csharp;
    uint32_t nof_pkc;
    uint32_t* packages;  // CPU view of the package memory, 8 x nof_pkc entries
    cmem_handle package_memory;
    cmem_mapping package_map;
    uint64_t descriptor_words[2];
    uint32_t input_word;
    uint32_t input_offset;
    uint64_t input_base;
    uint64_t input_size;
    uint64_t data_address;
    uint32_t data_size;
    cmem_handle data_memory;
    uint32_t keys[CPOM_CONSTANT_KEYS];
    cpom_constant_node* next;
};

// The compiler's records (the GLES reading of EBIN offset 96).
struct cpom_chunk_package_source {
    uint32_t reserved[2];
    uint32_t key;
    uint32_t byte_offset;
    uint32_t byte_size;
};
static_assert(sizeof(cpom_chunk_package_source) == 20);

struct cpom_chunk_buffer_constants {
    uint32_t source_count;                          // @0
    uint32_t reserved0;
    const cpom_chunk_package_source* sources;       // @8
    uint32_t input_word;                            // @16
    uint32_t reserved1;
    const uint32_t* input_record;                   // @24: words 1 and 2 are read
    uint8_t reserved2[8];
    uint32_t data_size;                             // @40
    uint32_t reserved3;
    const void* data;                               // @48
};
static_assert(sizeof(cpom_chunk_buffer_constants) == 56);

// 0, the heap's code, 2, 3 or 4.  Nodes chained before a failure stay in
// *chain for the caller to free.
int cpom_constant_nodes_build(cctx_context* context, const cmpbe_chunk_EBIN* binary, cpom_constant_node** chain,
                              uint32_t count);
void cpom_constant_nodes_free(cpom_constant_node* chain);
// The replication factor (1 to 8); writes the package copies.
uint32_t cpom_constant_replication(cpom_constant_node* node);

// What a draw names beside the stage's template.
struct cpom_constant_template {
    uint32_t slot_count;
    const uint32_t* slots;  // 255: the stage's default buffer
    uint8_t has_constant_area;
    uint32_t constant_offset;  // 16-byte units
    uint32_t count_words[2];
};
struct cpom_constant_draw_values {
    uint64_t default_address;
    uint32_t default_size_word;
    uint64_t constant_base;
};
struct cpom_buffer_binding {
    uint64_t address;
    uint32_t size;
};
constexpr uint32_t CPOM_DEFAULT_BUFFER_SLOT = 255;

void cpom_fill_buffer_descriptors(const cpom_constant_template* tmpl, const cpom_constant_draw_values* draw,
                                  uint64_t* descriptors, const cpom_buffer_binding* bindings,
                                  uint32_t binding_count);
void cpom_fill_constant_descriptor(const cpom_constant_template* tmpl, const cpom_constant_draw_values* draw,
                                   uint64_t* descriptor);

#endif
