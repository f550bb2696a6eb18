// Constant folding on the FCP: a stage executable may carry FCP programs
// that compute part of the stage's uniform area on the GPU just before the
// stage runs.  Whenever a stage's constants are dirty the draw path emits
// one FCP null job per program, chained in order; the vertex stage's last
// program runs in the FCP command slot of the draw job itself.
// Consecutive draws of a single-command stage share one FCP job.
#ifndef GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_CONSTANTS_H
#define GLES_CSTATE_DRAW_PSO_CSTATE_STAGE_CONSTANTS_H

#include <stdint.h>

struct cmem_chunk_list;
struct cpom_fcp_command;
struct cpom_fcp_generated_program;
struct cpom_fcp_programs;
struct cpom_variant_entry;
struct cstate_csharp;
struct cstate_dcd;
struct cstate_draw_record;
struct cstate_draw_state;
struct cstate_job_request;
struct cstate_sbd;

// Stage numbers the folding is emitted for, and the draw state's dirty
// bits of their constants.
enum : uint32_t {
    CSTATE_FOLD_STAGE_COMPUTE = 0,
    CSTATE_FOLD_STAGE_VERTEX = 1,
    CSTATE_FOLD_STAGE_FRAGMENT = 5,
};
enum : uint32_t {
    CSTATE_CONSTANTS_DIRTY_FRAGMENT = 0,
    CSTATE_CONSTANTS_DIRTY_VERTEX = 1,
    CSTATE_CONSTANTS_DIRTY_COMPUTE = 2,
};

// A FCP null job: its command slot, then the job header at byte 16.
inline constexpr uint32_t CSTATE_FCP_NULL_JOB_BYTES = 32;
// Where the stage binding descriptor lies in a compute shader descriptor.
inline constexpr uint32_t CSTATE_CSD_SBD_OFFSET = 8;

// The seven extended source tables of a generated program (low 32 address
// bits of tables of 16-byte uniform entries), the first index into the
// dynamic-offset table of tables 1 to 6, and that table's address / 16.
struct cstate_fcp_extended_tables {
    uint32_t tables[7];
    uint8_t first_index[6];
    uint32_t dynamic_offsets;
};

// What a C# table is filled from.  The uniform table, when given, is the
// draw state's for the stage; else the binding descriptor's is read.
struct cstate_fcp_sources {
    const cstate_sbd* sbd;
    const cstate_fcp_extended_tables* extended;
    uint64_t area_address;  // the stage's uniform area
    uint32_t area_size;     // 32-byte units
    const cstate_csharp* uniforms;
    uint32_t uniform_count;
};

// The three blocks of a generated command.
struct cstate_fcp_command_blocks {
    uint8_t* csharp;  // null for no entries
    uint8_t* cmd;
    uint8_t* out_cmd;
};

// The FCP variables of a stage executable binding (null: none).
const cpom_fcp_programs* cstate_stage_fcp_programs(const cpom_variant_entry* binding);

// Emits the stage's folding when its dirty bit is set, batching
// consecutive draws where the executable allows it.  `value` is, for
// compute, the address of the stage binding descriptor.  `job_index`
// receives the last FCP null job added (unchanged when none).  0, 1 out
// of descriptor memory, 2, or 3 when a consistency check fails.
int cstate_emit_stage_constants(const cstate_job_request* request, cstate_draw_record* record,
                                cstate_draw_state* state, cmem_chunk_list* arena, int32_t* job_index,
                                const cpom_variant_entry* binding, uint64_t value, uint8_t* fcp_slot,
                                const cstate_dcd* dcd, uint32_t stage, uint32_t dirty_bit);
// The same without the dirty-bit gate and batching.
int cstate_build_stage_fcp_jobs(const cstate_job_request* request, cstate_draw_record* record,
                                cstate_draw_state* state, cmem_chunk_list* arena, int32_t* job_index,
                                const cpom_variant_entry* binding, uint64_t value, uint8_t* fcp_slot,
                                const cstate_dcd* dcd, uint32_t stage);
// One chained FCP null job for a compiled command; 0, 1, or 3.
int cstate_add_stage_fcp_job(cstate_draw_record* record, cmem_chunk_list* arena, int32_t* job_index,
                             const cpom_fcp_command* command, const cstate_fcp_sources* sources,
                             const cpom_variant_entry* binding, uint8_t flag);
// 0, or 2 without memory (blocks carved before stay in the arena).
int cstate_alloc_fcp_command(cmem_chunk_list* arena, cstate_fcp_command_blocks* out, uint32_t csharp_count);
// 0, or 2 when an argument is null.
int cstate_fill_generated_fcp_command(uint8_t* fcp_slot, const cpom_fcp_generated_program* program,
                                      const cstate_fcp_command_blocks* blocks, const cstate_fcp_sources* sources);
void cstate_fill_fcp_sources(const cpom_fcp_generated_program* program, const cstate_fcp_sources* sources, uint8_t* csharp,
                             uint64_t* dma_output);
// 1 when a command with these C# entries, packages and input size may
// run; else logs the failure and gives 0.
int cstate_fcp_constraint_holds(uint32_t csharp_count, uint32_t package_count, uint32_t input_size);

#endif
