// The fragment stage's sampler slot table: slots handed out to the
// samplers and sampler planes its special varying descriptors name.
#ifndef GLES_CPOM_CPOM_DESCRIPTOR_TABLES_H
#define GLES_CPOM_CPOM_DESCRIPTOR_TABLES_H

#include <stdint.h>

#include "gles/cpom/symbols/cpom_types.h"

enum : uint32_t {
    CPOM_SAMPLER_SLOT_PLAIN = 0,
    CPOM_SAMPLER_SLOT_PACKED = 1,
};

// The table: {u32 capacity, u32 used} then `capacity` 28-byte records
// {u32 kind, u32 slot, u32 key, u64 packed word, u64 second word}.
constexpr uint32_t CPOM_SAMPLER_SLOT_HEAD = 8;
constexpr uint32_t CPOM_SAMPLER_SLOT_RECORD = 28;

struct cpom_sampler_slot {
    uint32_t kind;
    uint32_t slot;
    uint32_t key;
    uint64_t packed;
    uint64_t second;
};

// 0 with the slot of key K, or 3 when the table has no room for the
// records it needs (nothing is appended then) or a packed sampler has no
// node.  `first` and `second` are the program's two sampler lists.
int cpom_sampler_slot_alloc(uint32_t key, const cpom_symbol_ptrs* first, const cpom_symbol_ptrs* second,
                            void* table, uint32_t* next, int with_descriptor, uint32_t* slot);
// Record i of a table.
cpom_sampler_slot cpom_sampler_slot_record(const void* table, uint32_t i);

#endif
