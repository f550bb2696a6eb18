// Frame job chains and the command-queue programs they become: job headers,
// the six chains of a pending frame, run lists of 12-byte entries and the
// 32-byte queue commands that jump to them, wait for and signal
// command-queue events.  A program goes to the job dispatcher as one GPU
// job of the frame's open render list.
#ifndef GLES_CFRAME_CFRAME_CHAINS_H
#define GLES_CFRAME_CFRAME_CHAINS_H

#include <stdint.h>

#include "gles/base/cq.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"
#include "platform/uapi/gles_job_chain.h"

struct cframe_frame;
struct cmar_event;

#define CFRAME_CHAIN_COUNT 6u
#define CFRAME_CHAIN_MAIN 0u
#define CFRAME_CHAIN_LATE 4u
#define CFRAME_CHAIN_TRANSFER 5u
#define CFRAME_CHAIN_MASK_WORDS 9u
// Program memory comes from the frame's arena of this use.
#define CFRAME_COMMAND_ARENA 9u
// Commands that may follow a run list: counter sample, jump, signal,
// counter sample, with room to spare.
#define CFRAME_PROGRAM_TAIL_BYTES 224u
// Per slot switch: jump, signal and wait.
#define CFRAME_SWITCH_COMMAND_BYTES 192u
#define CFRAME_HEAP_CONTEXT_BYTES 664u
#define CFRAME_HEAP_CONTEXT_ALIGN 128u
#define CFRAME_HEAP_RESERVED_BYTES 128u

// Job slots of the run entries.
#define CFRAME_JOB_SLOT_FRAGMENT 0u
#define CFRAME_JOB_SLOT_MAIN 1u
#define CFRAME_JOB_SLOT_LATE 2u

// The frame memory's job records: a zeroed 64-byte job of the type with
// the index, or none when the frame's job memory is exhausted.
uint8_t* cframe_job_make(cframe_frame* frame, uint32_t type, uint32_t index);
uint8_t* cframe_job_make_render(cframe_frame* frame);
uint8_t* cframe_job_make_heap(cframe_frame* frame);
uint8_t* cframe_job_make_heap_start(cframe_frame* frame, uint64_t address);
// 0 with the closing cache-flush job of a chain list, 1 without memory.
int cframe_frame_make_closing_job(cframe_frame* frame, uint8_t** out);
uint64_t cframe_job_get_field(const uint8_t* job, Kmd::GlesCmdField field);
uint8_t* cframe_job_next(const uint8_t* job);
void cframe_job_link(uint8_t* job, const uint8_t* next);

// The chains of a pending frame.
struct cframe_job_chains {
    cframe_job_chain chains[CFRAME_CHAIN_COUNT];
    uint32_t last_kind;
    uint32_t latest_kind3_index;
    cframe_frame* frame;
    uint32_t mask[CFRAME_CHAIN_MASK_WORDS];
    uint32_t mask_bits;
    uint8_t barrier_pending;
    // The slot the main chain's jobs run in so far: 1 after a type-3 job,
    // 0 again after a type-4 job (the split of the main chain follows).
    uint8_t main_slot_late;
};
void cframe_job_chains_init(cframe_job_chains* chains, cframe_frame* frame);
void cframe_job_chain_reset(cframe_job_chain* chain);
void cframe_job_chains_reset_pair(cframe_job_chains* chains);
void cframe_job_chains_reset_transfer(cframe_job_chains* chains);
void cframe_job_chains_reset_main(cframe_job_chains* chains);
void cframe_job_chains_reset_all(cframe_job_chains* chains);
// Appends a job to a chain: index by the chain's next index (the job that
// takes 0xFFFF also takes the barrier bit and the next index restarts at
// 1), linked after the chain's last job.
void cframe_job_chain_append(cframe_job_chain* chain, uint8_t* job);

// The chain of an entry's kind: 0, 2 and 5 → 4 with the second flag, else
// 0; 3 → 0; 4 → 1; 6 → 2; 7 → 3; -1 for kinds without a chain.
int32_t cframe_job_kind_chain(const cframe_draw_job* entry);
void cframe_job_chains_add_draw(cframe_job_chains* chains, const cframe_draw_job* entries, uint32_t entry_count,
                                uint32_t entry);

// Run lists.  Bytes of a list of n entries: n × 12 rounded up to 32.
uint32_t cframe_run_list_bytes(uint32_t entries);
// Writes one entry for the job in the slot; end marks the last of a list.
void cframe_run_entry_fill(uint8_t* entry, const uint8_t* job, uint32_t slot, uint32_t end);
// Entries for up to count jobs from first; returns the number written.
uint32_t cframe_run_list_fill(uint8_t* list, const uint8_t* first, uint32_t count, uint32_t slot,
                              uint32_t end_flag);
void cframe_cmd_jump(cq_command* command, const uint8_t* list, uint32_t bytes);
void cframe_cmd_counter_sample(cq_command* command);
// Zeroed, 32-byte aligned program memory from the frame, or none.
uint8_t* cframe_alloc_command_memory(cframe_frame* frame, uint64_t length);
// A run list of the chain's jobs (slot 1) and a new closing job, and the
// jump to it; 0 or 2.
int cframe_build_chain_list(cframe_frame* frame, const uint8_t* first, uint32_t count, cq_command* out_jump);

// A job list and its program: {first job, job count, slot, signal only}.
struct cframe_job_list {
    const uint8_t* first;
    uint32_t count;
    uint32_t slot;
    uint8_t signal_only;
};
// Builds the list's program and submits it as a GPU job of the open
// render list under the event index; 0, 2 without memory, or the
// submission's status.
int cframe_submit_job_list(cframe_manager* manager, const cframe_job_list* list, uint32_t event_index,
                           cmar_event** out_event, uint32_t flags);
// Counts the chain's jobs and submits them with slot 0 under the index;
// nothing without jobs unless signal only.
int cframe_submit_fragment_chain(cframe_manager* manager, const uint8_t* first, uint32_t event_index,
                                 uint32_t signal_only);
uint32_t cframe_chain_length(const uint8_t* first);

// The commands of a main chain with slot switches, for a list of count
// jobs from first: run lists split where a compute job (type 3) meets slot
// 1 or a binning job (type 4) meets slot 2, joined by signal/wait pairs of
// new command-queue events.  Commands go to out from index *used on;
// events made are handed to keep(event, data) so they outlive the
// program.  0, 2 without memory or events.
struct cframe_switch_sink {
    void (*keep)(cq_event* event, void* data);
    void* data;
};
int cframe_main_chain_switch_commands(cframe_frame* frame, cctx_context* context, const uint8_t* first,
                                      uint32_t count, uint32_t switch_count, const uint8_t* heap_job,
                                      cq_command* out, uint32_t* used, const cframe_switch_sink* sink);

// The flush of a frame's chains: chain 1 under event index 0 (slot 2 when
// late); late only: nothing more; late: chain 4 with slot 2 under index 1;
// else the main chain behind a heap preface, with chains 2 and 3 as chain
// lists and slot switches split, under index 1.  0 or a status.
int cframe_submit_frame_chains(cframe_manager* manager, cframe_job_chains* chains, uint32_t late_only, uint32_t late);

// Appends a cache-flush job (barrier, payload bytes 0x31 and 4) to a chain
// that holds jobs; 0 (nothing for an empty chain) or 1 without memory.
int cframe_append_flush_job(cframe_frame* frame, cframe_job_chain* chain);

// A tiler heap job over the open render list's scratch range: its heap
// starts 128 bytes in, and its context record (layer 0's) names that start
// as its HeapPtr.  None when a step fails.
uint8_t* cframe_make_heap_context(cframe_manager* manager);
// Hands the pending end-of-frame event to the render list, then submits a
// signal-only program (slot 0) under event index 2.
int cframe_submit_frame_end(cframe_manager* manager);

// Heap context records of the layers: a zeroed 664-byte record, 128-byte
// aligned from job memory, per index; 0, or 1 with the slot cleared.
int cframe_heap_context_get(cframe_heap_context_table* table, uint32_t index, cframe_frame* frame,
                            uint8_t** out);

// The manager's records of its open render list (opening one), taken
// afresh when another list is open; none when no list can be opened.
cframe_list_records* cframe_manager_list_records(cframe_manager* manager);
// The heap context record of the layer in the open render list, the table
// grown to the layer count; `emitted` (optional) says whether a pass was
// already emitted into it.  0, or 1 when memory runs out.
int cframe_manager_heap_context(cframe_manager* manager, uint32_t layer, uint8_t** out, uint8_t* emitted);
// Makes the record the layer's emitted descriptor.
void cframe_manager_heap_context_mark(cframe_manager* manager, uint32_t layer, uint8_t* record);

#endif
