// The vertex part of a vertex-kind variant's tables (what the tiler's
// vertex stage descriptor takes of it), and the small routines the
// fragment varying builders share: qualifier-mode codes and the ordered
// maps over a fragment varying record's entries.
#ifndef GLES_CPOM_CPOM_VERTEX_PART_H
#define GLES_CPOM_CPOM_VERTEX_PART_H

#include <stdint.h>

#include "gles/cpom/install/cpom_stage_parts.h"
#include "gles/cpom/varying/cpom_varying_link.h"

// The vertex part's two program kinds.
enum : uint32_t {
    CPOM_VERTEX_PART_PLAIN = 1,
    CPOM_VERTEX_PART_GEOMETRY = 6,
};

void cpom_vertex_part_build(cpom_stage_tables* tables, const cpom_stage_variant* variant,
                            const cpom_part_symbols* symbols, const cpom_part_source* source, uint32_t kind);

// Interpolation code of a qualifier word's low 3 bits: 2 gives 0, 4 gives
// 1, anything else 2.
uint32_t cpom_qualifier_mode_low(uint32_t qualifier);
// Qualifier code of bits 3-5: 2 gives 1, 4 gives 2, anything else 0.
uint32_t cpom_qualifier_mode_high(uint32_t qualifier);

// The packed varying layout and its precision realignment
// (cpom_layout_state, cpom_layout_realign, cpom_varying_layout_assign) are
// shared with the varying link record: cpom_varying_link.h.

// The GLES reading of an executable binary's fragment varying record
// (EBIN offset 208), as the compiler's header lays it out.
using cpom_chunk_varying_sub = cmpbe_chunk_GLES_VARY_sub;
using cpom_chunk_varying_entry = cmpbe_chunk_GLES_VARY_entry;
using cpom_chunk_varying_record = cmpbe_chunk_GLES_VARY;

constexpr uint16_t CPOM_ENTRY_KEY = 0xFFFF;
constexpr uint32_t CPOM_OUTPUT_MAP_SUBS = 8;

struct cpom_output_map_record {
    uint16_t output;
    int16_t sub;  // -1 for a plain entry
    uint16_t value;
};

struct cpom_output_map {
    uint32_t count;
    uint32_t* order;
    cpom_output_map_record* records;
};

void cpom_output_map_plain(const cpom_chunk_varying_record* list, cpom_output_map* map);
// 0, 2 (allocation) or 3 (more than 8 sub-entries in all); an empty map on
// failure.
int cpom_output_map_expanded(const cpom_chunk_varying_record* list, cpom_output_map* map);
void cpom_output_map_sort(cpom_output_map* map);
void cpom_output_map_free(cpom_output_map* map);

#endif
