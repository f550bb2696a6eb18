// The stage descriptor parts installation builds from a variant's own
// words and the program's symbols: the compute part (compute, geometry and
// the emulation passes), the fragment flags with their four flag bytes, and
// the fragment varying part with its varying map: where each fragment input
// comes from, in the slots the hardware's varying descriptors name.
#ifndef GLES_CPOM_CPOM_FRAGMENT_TABLES_H
#define GLES_CPOM_CPOM_FRAGMENT_TABLES_H

#include <stdint.h>

#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/install/cpom_install.h"
#include "gles/cpom/install/cpom_stage_parts.h"

struct cctx_context;

// Fills the 32-byte compute part; a variant without a 64-byte aligned code
// address leaves it zero.  `flags` is the variant's flags word.
void cpom_compute_part_build(uint8_t* part, const cpom_stage_variant* variant, const cpom_parsed_stages* root,
                             uint32_t flags, const cpom_part_symbols* symbols);

// Fills the fragment flags part and the tables' flag bytes A to D from
// the variant's flags word.
void cpom_fragment_flags_build(cpom_stage_tables* tables, const cpom_parsed_stages* root,
                               const cpom_part_symbols* symbols, uint32_t flags);

// Builds the fragment varying part's header, its descriptors and the
// varying map from the fragment varying record of `binary`.  0, 2 (out of
// memory) or 3 (an input the program does not know, too many inputs or
// descriptors).
int cpom_fragment_varying_build(cctx_context* context, cpom_stage_tables* tables, const cpom_parsed_stages* root,
                                const cpom_part_symbols* symbols, const cpom_stage_executable* program_executable,
                                const cmpbe_chunk_EBIN* binary);

// A zero-filled varying map whose special index is -1, or null when it
// cannot be allocated.
cpom_fragment_varying_map* cpom_fragment_varying_map_create();

// The input slots the hardware fills ahead of a fragment program's plain
// inputs when it runs behind the program's producer: the implicit or
// built-in-81 slot, built-in 80, and built-in 33 unless a geometry stage
// produces it.  Sets or clears bit 39 of the given copy of the varying
// part's header to match.
uint32_t cpom_count_special_outputs(const cpom_linked_program* program, uint8_t* varying_part);

#endif
