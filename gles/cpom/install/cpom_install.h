// Stage installation: every compiled variant of a stage is uploaded into
// GPU memory with its header words, relocation records and uniform storage
// size, and gets its descriptor-table parts; the variants of a stage are
// kept in its executable with an entry array sorted for the draw path.
#ifndef GLES_CPOM_CPOM_INSTALL_H
#define GLES_CPOM_CPOM_INSTALL_H

#include <stdint.h>

#include "gles/cpom/install/cpom_code_view.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cpom/link/cpom_stage_check.h"
#include "gles/cpom/install/cpom_stage_parts.h"

struct cpom_linked_program;
struct cpom_code_table;

// What installation reads of the parsed stages: the root chunk of each
// stage slot (cpom_root_slot order), as a link or a binary load has them.
struct cpom_parsed_stages {
    const void* chunks[CPOM_ROOT_SLOTS];
    // The program's symbol lists the descriptor parts read, or null.
    const cpom_part_symbols* symbols;
};

// A slot-9 variant's stage word.
constexpr uint32_t CPOM_SLOT9_STAGE_WORD = 128;

int cpom_stage_tables_alloc(cpom_stage_tables* tables, cctx_context* context, cpom_stage_slot slot,
                            const cpom_stage_executable* executable);
int cpom_stage_variant_install(cctx_context* context, cpom_stage_variant* variant, const cpom_code_view* view,
                               cpom_stage_slot slot, const cpom_parsed_stages* root, const cmpbe_chunk_CMMN* common);
int cpom_stage_tables_build(cctx_context* context, cpom_stage_tables* tables, cpom_stage_slot slot,
                            cpom_stage_executable* executable, uint32_t variant_index, const cpom_parsed_stages* root,
                            cpom_stage_executable* program_executable);
int cpom_stage_executable_install(cctx_context* context, cpom_linked_program* linked,
                                  cpom_stage_executable* executable, const cpom_code_table* tables, cpom_stage_slot slot,
                                  const cpom_parsed_stages* root);
int cpom_program_install_stages(cctx_context* context, cpom_linked_program* linked, const cpom_code_table* tables,
                                const cpom_parsed_stages* root);

// The GLES reading of a relocation record (16 bytes apart).
using cpom_chunk_relocation = cmpbe_chunk_GLES_RLOC;

#endif
