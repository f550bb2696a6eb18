// Compiled stage images read directly, without a program link: the stage
// records of a parsed DBS2 root, variant numbers, and the folded-constant
// conversion the draw path uses.
#ifndef GLES_CPOM_CPOM_BINARY_LOAD_H
#define GLES_CPOM_CPOM_BINARY_LOAD_H

#include <stdint.h>

#include "platform/compiler/cmpbe_api.h"

// Type and width codes of a folded constant.
enum : uint32_t {
    CPOM_CONSTANT_FLOAT = 1,
    CPOM_CONSTANT_SIGNED = 2,
    CPOM_CONSTANT_UNSIGNED = 3,
    CPOM_CONSTANT_BOOLEAN = 4,
};
enum : uint32_t {
    CPOM_WIDTH_8 = 0,
    CPOM_WIDTH_16 = 1,
    CPOM_WIDTH_32 = 2,
    CPOM_WIDTH_64 = 3,
};

// The common part of stage 0 to 5, or null.
const cmpbe_chunk_CMMN* cpom_stage_chunk(const cmpbe_chunk_DBS2* root, uint32_t stage);
uint32_t cpom_variant_index(uint32_t flags);
// The flags a stage's binaries are searched by for variant number n.
uint32_t cpom_variant_flags_of(uint32_t n);
float cpom_constant_to_float(const void* value, uint32_t type, uint32_t width);

#endif
