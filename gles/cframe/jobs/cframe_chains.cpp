// Frame job chains and their command-queue programs.
#include "gles/cframe/jobs/cframe_chains.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/jobs/cframe_hwc.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "gles/cframe/cmar/cmar.h"

namespace {

// Collects GPU jobs into per-frame linked chains and turns those chains into small command-queue
// programs. Draw entries are appended to a chain, which gives each job its index, barrier and
// dependencies. At submission the chain is walked into a run list, a jump command points at that
// list, and an event signal follows for completion. The main chain gets the longest program: heap
// preface, optional side chains, then its own jobs, split wherever they change between the main
// and late slot. The splitting depends on a switch count kept while jobs are appended, so both
// places must apply the same slot rule.
constexpr uint32_t kCommandAlign = 32;
// Closing job: InvalidateGpcrwCache, InvalidateTilerCache, CleanTilerCache,
// CleanL2Rw and CleanL2Bypass, then BinningEnable in byte 33.
constexpr uint8_t kClosingFlags0 = 45;
constexpr uint8_t kClosingFlags1 = 6;
// Flush job of a frame that renders nothing: InvalidateGpcrwCache,
// InvalidateL2Rw, CleanL2Rw, and BinningEnable in byte 33.
constexpr uint8_t kAppendedFlags0 = 0x31;
constexpr uint8_t kAppendedFlags1 = 4;
// Payload of a heap-start job.
constexpr uint32_t kHeapStartBack = 128;
constexpr uint32_t kHeapStartWord = 7;
// The heap-start job carries index 1 and is linked in front of the heap job, so the heap job takes
// 2.
constexpr uint32_t kTilerHeapIndex = 2;
constexpr uint32_t kDependencyLatestKind3 = static_cast<uint32_t>(CFRAME_DEPENDENCY_LATEST_COMPUTE);
constexpr uint32_t kDependencyNone = static_cast<uint32_t>(CFRAME_DEPENDENCY_NONE);

// Copies through memcpy, so the target needs no 8-byte alignment and the value lands in host byte
// order.
void put_u64(uint8_t* at, uint64_t value)
{
    memcpy(at, &value, sizeof(value));
}

void put_u32(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof(value));
}

// Runs as the event's callback and drops the creation reference. After a successful submission,
// code that still needs the event must hold a reference of its own.
void drop_cq_event(void* event)
{
    cq_event_release(static_cast<cq_event*>(event));
}

// A new command-queue event whose own reference goes when it fires, so
// that the program's events live exactly as long as their tokens.
cq_event* program_event(cctx_context* context)
{
    // If the callback cannot be registered, nothing would ever drop the creation reference, so it
    // is released here and the caller sees the same null as for a failed creation.
    cq_event* event = cq_event_create(context, 0);
    if (event != nullptr && cq_event_add_callback(event, drop_cq_event, event) != 0) {
        cq_event_release(event);
        return nullptr;
    }
    return event;
}

// For an event whose program was not submitted and so will not fire. The callback is removed
// before the reference is released; left in place, it could release the same reference a second
// time.
void abandon_event(cq_event* event)
{
    cq_event_remove_callback(event, drop_cq_event);
    cq_event_release(event);
}

}  // namespace

uint64_t cframe_job_get_field(const uint8_t* job, Kmd::GlesCmdField field)
{
    return Kmd::GlesCmdGet(job, field);
}

// The link is stored as a plain 64-bit address and read back as a CPU pointer. The same pointer
// values go into run entries and jumps, so CPU and command queue use one address for a job. Zero
// reads back as null and ends a walk.
uint8_t* cframe_job_next(const uint8_t* job)
{
    return reinterpret_cast<uint8_t*>(Kmd::GlesCmdGet(job, Kmd::GLES_JOB_NEXT));
}

void cframe_job_link(uint8_t* job, const uint8_t* next)
{
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_NEXT, reinterpret_cast<uint64_t>(next));
}

// The index given here is final only for jobs that stay outside a chain; cframe_job_chain_append
// overwrites it. Returns null when the frame has no job memory left, and callers pass that on as a
// status or null.
uint8_t* cframe_job_make(cframe_frame* frame, uint32_t type, uint32_t index)
{
    uint8_t* job = cframe_frame_job_memory(frame, Kmd::GLES_JOB_BYTES);
    if (job != nullptr) {
        Kmd::GlesCmdPut(job, Kmd::GLES_JOB_TYPE, type);
        Kmd::GlesCmdPut(job, Kmd::GLES_JOB_INDEX, index);
    }
    return job;
}

uint8_t* cframe_job_make_render(cframe_frame* frame)
{
    return cframe_job_make(frame, Kmd::GLES_JOB_RENDER, 1);
}

uint8_t* cframe_job_make_heap(cframe_frame* frame)
{
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_TILER, kTilerHeapIndex);
    if (job != nullptr) {
        Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    }
    return job;
}

// Writes the address twice, once moved back by 128: for 0x10000, offset 32 holds 0xFF80 and offset
// 48 holds 0x10000.
uint8_t* cframe_job_make_heap_start(cframe_frame* frame, uint64_t address)
{
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_HEAP_START, 1);
    if (job != nullptr) {
        put_u64(job + 32, address - kHeapStartBack);
        put_u32(job + 40, kHeapStartWord);
        put_u64(job + 48, address);
    }
    return job;
}

// The job keeps index 0 because it is never appended to a chain; cframe_build_chain_list names it
// directly in a run list. On failure the output is null as well as the status being nonzero.
int cframe_frame_make_closing_job(cframe_frame* frame, uint8_t** out)
{
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_CACHE_FLUSH, 0);
    *out = job;
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    job[Kmd::GLES_JOB_PAYLOAD_OFFSET] = kClosingFlags0;
    job[Kmd::GLES_JOB_PAYLOAD_OFFSET + 1] = kClosingFlags1;
    return 0;
}

void cframe_job_chains_init(cframe_job_chains* chains, cframe_frame* frame)
{
    memset(chains, 0, sizeof(*chains));
    for (cframe_job_chain& chain : chains->chains) {
        // Numbering starts at 1 because a dependency field of 0 stands for no dependency.
        chain.next_index = 1;
    }
    chains->frame = frame;
}

// Only forgets the jobs; their memory belongs to the frame. The last_job pointer may stay stale,
// since append tests first_job first and then overwrites last_job without linking through it.
void cframe_job_chain_reset(cframe_job_chain* chain)
{
    chain->first_job = nullptr;
    chain->next_index = 1;
    chain->job_count = 0;
    chain->switch_count = 0;
    chain->latest_type4 = nullptr;
    chain->type4_flag = 0;
}

void cframe_job_chains_reset_pair(cframe_job_chains* chains)
{
    cframe_job_chain_reset(&chains->chains[1]);
    cframe_job_chain_reset(&chains->chains[CFRAME_CHAIN_LATE]);
}

void cframe_job_chains_reset_transfer(cframe_job_chains* chains)
{
    cframe_job_chain_reset(&chains->chains[CFRAME_CHAIN_TRANSFER]);
}

// Clears chains 0 to 3 together with the state shared between chains. The slot marker has to
// return to the main slot along with the switch counts, because cframe_main_chain_switch_commands
// starts its walk on the main slot.
void cframe_job_chains_reset_main(cframe_job_chains* chains)
{
    for (uint32_t i = 0; i < 4; ++i) {
        cframe_job_chain_reset(&chains->chains[i]);
    }
    chains->latest_kind3_index = 0;
    memset(chains->mask, 0, sizeof(chains->mask));
    chains->mask_bits = 0;
    chains->barrier_pending = 0;
    chains->main_slot_late = 0;
}

void cframe_job_chains_reset_all(cframe_job_chains* chains)
{
    cframe_job_chains_reset_main(chains);
    cframe_job_chain_reset(&chains->chains[CFRAME_CHAIN_LATE]);
}

// Links the job behind the tail and gives it the next index, replacing any index set when it was
// made. The job must be written already, but its index is valid only after this call.
void cframe_job_chain_append(cframe_job_chain* chain, uint8_t* job)
{
    if (chain->first_job == nullptr) {
        chain->first_job = job;
    } else if (chain->last_job != nullptr) {
        cframe_job_link(chain->last_job, job);
    }
    chain->last_job = job;
    chain->job_count += 1;
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_INDEX, chain->next_index & 0xFFFFu);
    // Indices are limited, so the job that takes GLES_JOB_INDEX_LAST gets a barrier and the next
    // one starts again at 1. Zero is skipped on the wrap, as it would read as no dependency.
    if (chain->next_index >= Kmd::GLES_JOB_INDEX_LAST) {
        Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
        chain->next_index = 1;
    } else {
        chain->next_index += 1;
    }
}

// The flagged kinds file into sub-list 4, the late chain's number.
static_assert(CFRAME_CHAIN_LATE == 4u);

int32_t cframe_job_kind_chain(const cframe_draw_job* entry)
{
    // A job runs on the chain of the pass sub-list it files into (the
    // flagged sub-list is the late chain); the other kinds have none.
    const uint32_t sub = cframe_pass_sublist_of(entry->kind, entry->flags[1]);
    return sub == CFRAME_PASS_SUBLIST_OTHER ? -1 : static_cast<int32_t>(sub);
}

// Files one recorded entry into its chain, then resolves its dependencies. Entries without a chain
// or without a job are skipped and leave a pending barrier for the next job that is filed. Entries
// must be added in order, as dependencies are read from the indices of jobs already appended.
void cframe_job_chains_add_draw(cframe_job_chains* chains, const cframe_draw_job* entries, uint32_t entry_count,
                                uint32_t index)
{
    const cframe_draw_job& entry = entries[index];
    const int32_t chain_id = cframe_job_kind_chain(&entry);
    if (chain_id < 0 || entry.job == nullptr) {
        return;
    }
    uint8_t* job = entry.job;
    cframe_job_chain& chain = chains->chains[chain_id];
    const bool masked = entry.kind == 3 || entry.kind == 6 || entry.kind == 7;
    // A count of zero is handled as one, so the pending barrier and the mask are still processed
    // for such an entry.
    const uint32_t count = entry.count != 0 ? entry.count : 1;
    for (uint32_t i = 0; i < count; ++i) {
        // The request is cleared once used, so it lands on one job only, whichever chain that job
        // goes to.
        if (chains->barrier_pending != 0) {
            Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
            chains->barrier_pending = 0;
        }
        if (masked) {
            // With mask_bits at 32 or less, everything folds into word 0, so i = 33 sets bit 1 of
            // that word. With more bits, i / 32 picks the word, wrapped by CFRAME_CHAIN_MASK_WORDS
            // to stay inside the array.
            const uint32_t word = chains->mask_bits <= 32 ? 0 : (i / 32) % CFRAME_CHAIN_MASK_WORDS;
            chains->mask[word] |= 1u << (i % 32);
        }
    }
    const uint64_t type = Kmd::GlesCmdGet(job, Kmd::GLES_JOB_TYPE);
    if (type == Kmd::GLES_JOB_BINNING) {
        chain.type4_flag = 1;
        chain.latest_type4 = job;
    }
    if (chain_id == static_cast<int32_t>(CFRAME_CHAIN_MAIN)) {
        // A type-3 job in the main slot, or a type-4 job in the late one,
        // moves the main chain to the other slot; after earlier jobs that
        // is a split with a signal/wait pair, which the submission sizes
        // by this count.
        const bool to_late = type == Kmd::GLES_JOB_COMPUTE && chains->main_slot_late == 0;
        const bool to_main = type == Kmd::GLES_JOB_BINNING && chains->main_slot_late != 0;
        if (to_late || to_main) {
            // Tested before this job is appended, so a chain that opens with a compute job moves
            // to the late slot without counting a split. For the types binning, compute, compute,
            // binning the count ends at 2.
            if (chain.job_count != 0) {
                chain.switch_count += 1;
            }
            chains->main_slot_late = to_late ? 1 : 0;
        }
    }
    cframe_job_chain_append(&chain, job);
    // Has to be read after the append, which is what assigns the index.
    const uint32_t job_index = static_cast<uint32_t>(Kmd::GlesCmdGet(job, Kmd::GLES_JOB_INDEX));
    if (entry.kind == 3) {
        chains->last_kind = 3;
        chains->latest_kind3_index = job_index;
    }
    // A dependency is stored as a job index, which has meaning only inside one chain. An absent
    // entry, one out of range, one without a job or one filed into another chain therefore becomes
    // 0. The latest-compute marker resolves only for jobs on the main chain.
    const Kmd::GlesCmdField fields[2] = {Kmd::GLES_JOB_DEPENDENCY1, Kmd::GLES_JOB_DEPENDENCY2};
    for (uint32_t d = 0; d < 2; ++d) {
        const uint32_t dependency = static_cast<uint32_t>(entry.dependency[d]);
        uint64_t value = 0;
        if (dependency == kDependencyLatestKind3) {
            value = chain_id == static_cast<int32_t>(CFRAME_CHAIN_MAIN) ? chains->latest_kind3_index : 0;
        } else if (dependency != kDependencyNone && dependency < entry_count && entries[dependency].job != nullptr &&
                   cframe_job_kind_chain(&entries[dependency]) == chain_id) {
            // Takes the index the other job holds now, so that job must have been appended
            // earlier.
            value = Kmd::GlesCmdGet(entries[dependency].job, Kmd::GLES_JOB_INDEX);
        }
        Kmd::GlesCmdPut(job, fields[d], value);
    }
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_DEPENDENCY_MODE, 0);
}

// Rounds the list up to its alignment, which must be a power of two for the mask to work: with 32,
// 40 bytes become (40 + 31) & ~31 = 64. Zero entries give zero bytes, which signal-only
// submissions rely on.
uint32_t cframe_run_list_bytes(uint32_t entries)
{
    const uint32_t bytes = entries * Kmd::GLES_RUN_ENTRY_BYTES;
    return (bytes + Kmd::GLES_RUN_LIST_ALIGN - 1) & ~(Kmd::GLES_RUN_LIST_ALIGN - 1);
}

// Clears the entry before setting fields, so it can be written over any memory. The address is
// split into 32 low and 16 high bits, which leaves room for 48 bits.
void cframe_run_entry_fill(uint8_t* entry, const uint8_t* job, uint32_t slot, uint32_t end)
{
    const uint64_t address = reinterpret_cast<uint64_t>(job);
    memset(entry, 0, Kmd::GLES_RUN_ENTRY_BYTES);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_OPCODE, Kmd::GLES_RUN_OPCODE_RUN);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_MARK, 1);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_SLOT, slot);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_CONSTANT, Kmd::GLES_RUN_CONSTANT_VALUE);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_ADDRESS_LOW, address & 0xFFFFFFFFu);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_ADDRESS_HIGH, (address >> 32) & 0xFFFFu);
    Kmd::GlesCmdPut(entry, Kmd::GLES_RUN_END, end != 0 ? 1 : 0);
}

// Stops at the end of the links or at count, whichever comes first, and returns the number
// written. The list must have room for count entries.
uint32_t cframe_run_list_fill(uint8_t* list, const uint8_t* first, uint32_t count, uint32_t slot, uint32_t end_flag)
{
    uint32_t written = 0;
    for (const uint8_t* job = first; job != nullptr && written < count; job = cframe_job_next(job)) {
        cframe_run_entry_fill(list + written * Kmd::GLES_RUN_ENTRY_BYTES, job, slot, 0);
        ++written;
    }
    // The end mark goes on the last entry actually written, which is known only after the walk
    // because the chain may be shorter than count.
    if (written != 0 && end_flag != 0) {
        Kmd::GlesCmdPut(list + (written - 1) * Kmd::GLES_RUN_ENTRY_BYTES, Kmd::GLES_RUN_END, 1);
    }
    return written;
}

// The length field counts 4-byte words, so a 64-byte list is stored as 16. The low two address
// bits are masked off, so the list must be at least 4-byte aligned.
void cframe_cmd_jump(cq_command* command, const uint8_t* list, uint32_t bytes)
{
    const uint64_t address = reinterpret_cast<uint64_t>(list);
    memset(command->bytes, 0, sizeof(command->bytes));
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_JUMP_ADDRESS_LOW, address & 0xFFFFFFFCu);
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_JUMP_ADDRESS_HIGH, (address >> 32) & 0xFFFFu);
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_JUMP_LENGTH, bytes / 4u);
}

void cframe_cmd_counter_sample(cq_command* command)
{
    memset(command->bytes, 0, sizeof(command->bytes));
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_CMD_FORMAT, Kmd::GLES_CMD_FORMAT_QUEUE);
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_CMD_OPCODE, Kmd::GLES_CMD_OP_BARRIER);
    Kmd::GlesCmdPut(command->bytes, Kmd::GLES_CMD_HEADER_MARK, 1);
    command->bytes[6] = static_cast<uint8_t>(Kmd::GLES_CMD_COUNTER_SAMPLE_FLAGS);
}

// The memory comes back zeroed, and jumps cover the rounded list length, so padding behind the
// last entry reads as zeros.
uint8_t* cframe_alloc_command_memory(cframe_frame* frame, uint64_t length)
{
    return cframe_frame_arena_alloc_zeroed(frame, CFRAME_COMMAND_ARENA, length, kCommandAlign);
}

// Writes a side chain's run list with a closing cache-flush job behind it. The end mark stays
// clear, as cframe_submit_frame_chains puts the main chain's lists after this one in the same
// program.
int cframe_build_chain_list(cframe_frame* frame, const uint8_t* first, uint32_t count, cq_command* out_jump)
{
    // One entry more than the chain has, for the closing job.
    const uint32_t bytes = cframe_run_list_bytes(count + 1);
    uint8_t* list = cframe_alloc_command_memory(frame, bytes);
    uint8_t* closing = nullptr;
    if (list == nullptr || cframe_frame_make_closing_job(frame, &closing) != 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    const uint32_t written = cframe_run_list_fill(list, first, count, CFRAME_JOB_SLOT_MAIN, 0);
    // Placed at the written count rather than at count, so that no gap opens before the closing
    // job when the links end early.
    cframe_run_entry_fill(list + written * Kmd::GLES_RUN_ENTRY_BYTES, closing, CFRAME_JOB_SLOT_MAIN, 0);
    cframe_cmd_jump(out_jump, list, bytes);
    return 0;
}

// Counts by following the links to null, so the last job's link must be null.
uint32_t cframe_chain_length(const uint8_t* first)
{
    uint32_t count = 0;
    for (const uint8_t* job = first; job != nullptr; job = cframe_job_next(job)) {
        ++count;
    }
    return count;
}

// Submits one chain as a single program: an optional counter sample, a jump to the run list, the
// event signal and an optional second sample. The run list and commands share one allocation, with
// the commands right behind the rounded list. Signal-only lists skip the jump and just signal the
// event. A failed submission leaves no event behind; the memory stays with the frame.
int cframe_submit_job_list(cframe_manager* manager, const cframe_job_list* list, uint32_t event_index,
                           cmar_event** out_event, uint32_t flags)
{
    cframe_frame* frame = manager->frame;
    cctx_context* context = manager->device;
    const uint32_t list_bytes = cframe_run_list_bytes(list->count);
    uint8_t* memory = cframe_alloc_command_memory(frame, list_bytes + CFRAME_PROGRAM_TAIL_BYTES);
    auto* payload = static_cast<cmar_gpu_payload*>(cmem_chunk_bump_alloc(&frame->main, sizeof(cmar_gpu_payload)));
    if (memory == nullptr || payload == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    if (list->signal_only == 0) {
        cframe_run_list_fill(memory, list->first, list->count, list->slot, 1);
    }
    auto* commands = reinterpret_cast<cq_command*>(memory + list_bytes);
    uint32_t used = 0;
    const bool sampling = cframe_hwc_program_samples(context) != 0;
    if (sampling) {
        cframe_cmd_counter_sample(&commands[used++]);
    }
    if (list->signal_only == 0) {
        cframe_cmd_jump(&commands[used++], memory, list_bytes);
    }
    cq_event* event = program_event(context);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const int signalled = cq_cmd_signal_event(&commands[used], list->slot, event);
    if (sampling) {
        cframe_cmd_counter_sample(&commands[used + 1]);
    }
    if (signalled != 0) {
        abandon_event(event);
        return signalled;
    }
    // Counts the signal and, when sampling, the sample after it. A sampled list with jobs uses 4
    // commands; an unsampled signal-only one uses 1.
    used += sampling ? 2u : 1u;
    memset(payload, 0, sizeof(*payload));
    payload->high_priority = frame->queue != nullptr && frame->queue->priority == 1 ? 1u : 0u;
    payload->commands = commands;
    payload->command_count = used;
    payload->wait_flags = list->slot;
    payload->event = event;
    payload->chain = reinterpret_cast<uint64_t>(list->first);
    __builtin___clear_cache(reinterpret_cast<char*>(memory),
                            reinterpret_cast<char*>(memory + list_bytes + used * sizeof(cq_command)));
    const cframe_job_desc job = {cmar_gpu_executor(context), payload, nullptr};
    const int status = cframe_submit_slot_with_hook(manager, event_index, &job, out_event, flags);
    // The event will not fire after a failed submission, so its creation reference has to be
    // dropped by hand.
    if (status != 0) {
        abandon_event(event);
    }
    return status;
}

// An empty chain submits nothing unless signal_only asks for a bare signal. When there are jobs,
// signal_only has no effect and they run normally.
int cframe_submit_fragment_chain(cframe_manager* manager, const uint8_t* first, uint32_t event_index,
                                 uint32_t signal_only)
{
    const uint32_t count = cframe_chain_length(first);
    if (count == 0 && signal_only == 0) {
        return 0;
    }
    const cframe_job_list list = {first, count, CFRAME_JOB_SLOT_FRAGMENT, static_cast<uint8_t>(count == 0 ? 1 : 0)};
    return cframe_submit_job_list(manager, &list, event_index, nullptr, 0);
}

// Cuts the main chain into one run list per stretch on the same slot. Between two stretches it
// emits a signal on the old slot and a wait on the new one, which keeps their order. Binning,
// compute, compute, binning gives three lists, [B], [C, C] and [heap copy, B], with 3 jumps, 2
// signals and 2 waits. Commands are appended at *used, which is advanced even on failure.
int cframe_main_chain_switch_commands(cframe_frame* frame, cctx_context* context, const uint8_t* first,
                                      uint32_t count, uint32_t switch_count, const uint8_t* heap_job,
                                      cq_command* out, uint32_t* used, const cframe_switch_sink* sink)
{
    // Every list is rounded up to 32 bytes on its own.
    const uint64_t area_bytes = static_cast<uint64_t>(count + switch_count) * Kmd::GLES_RUN_ENTRY_BYTES +
                                static_cast<uint64_t>(switch_count + 1) * Kmd::GLES_RUN_LIST_ALIGN;
    uint8_t* area = cframe_alloc_command_memory(frame, area_bytes);
    if (area == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint8_t* list = area;
    uint32_t entries = 0;
    uint32_t slot = CFRAME_JOB_SLOT_MAIN;
    uint32_t index = *used;
    // Ends the current list and starts the next one behind its padding. Must not be called with no
    // entries, since the end mark is put on entry entries - 1; both callers check this.
    auto close = [&]() {
        Kmd::GlesCmdPut(list + (entries - 1) * Kmd::GLES_RUN_ENTRY_BYTES, Kmd::GLES_RUN_END, 1);
        const uint32_t bytes = cframe_run_list_bytes(entries);
        cframe_cmd_jump(&out[index++], list, bytes);
        list += bytes;
        entries = 0;
    };
    uint32_t done = 0;
    for (const uint8_t* job = first; job != nullptr && done < count; job = cframe_job_next(job), ++done) {
        const uint32_t type = static_cast<uint32_t>(Kmd::GlesCmdGet(job, Kmd::GLES_JOB_TYPE));
        // The same rule as in cframe_job_chains_add_draw, which sized the buffers. A change to one
        // without the other could overrun the run-list area or the command array. Other job types
        // stay on the current slot.
        const bool to_late = type == Kmd::GLES_JOB_COMPUTE && slot == CFRAME_JOB_SLOT_MAIN;
        const bool to_main = type == Kmd::GLES_JOB_BINNING && slot == CFRAME_JOB_SLOT_LATE;
        if (to_late || to_main) {
            const uint32_t next_slot = to_late ? CFRAME_JOB_SLOT_LATE : CFRAME_JOB_SLOT_MAIN;
            // Nothing has been listed yet when the chain opens with a compute job, so the slot
            // changes without a signal and wait.
            if (entries != 0) {
                close();
                cq_event* event = program_event(context);
                if (event == nullptr) {
                    *used = index;
                    return GLES_STATUS_NO_MEMORY;
                }
                if (cq_cmd_signal_event(&out[index], slot, event) != 0) {
                    abandon_event(event);
                    *used = index;
                    return GLES_STATUS_NO_MEMORY;
                }
                ++index;
                cq_cmd_wait_event(&out[index++], next_slot, event);
                // The wait reads the event's slot when the queue reaches
                // it: the event must outlive the program.
                cq_event_retain(event);
                // Hands the extra reference to the sink, which has to release it once the program
                // no longer needs the event.
                sink->keep(event, sink->data);
            }
            slot = next_slot;
            if (to_main) {
                uint8_t* copy = cframe_frame_job_memory(frame, Kmd::GLES_JOB_BYTES);
                if (copy == nullptr) {
                    *used = index;
                    return GLES_STATUS_NO_MEMORY;
                }
                if (heap_job != nullptr) {
                    memcpy(copy, heap_job, Kmd::GLES_JOB_BYTES);
                }
                // The heap copy comes first in the new main-slot list, ahead of the binning job
                // that caused the switch.
                cframe_run_entry_fill(list + entries * Kmd::GLES_RUN_ENTRY_BYTES, copy, slot, 0);
                ++entries;
            }
        }
        cframe_run_entry_fill(list + entries * Kmd::GLES_RUN_ENTRY_BYTES, job, slot, 0);
        ++entries;
    }
    if (entries != 0) {
        close();
    }
    *used = index;
    return 0;
}

// Creates a record on first use and returns the same one afterwards. A failed allocation leaves
// the table entry null, so a later call tries again. The output is null on any failure.
int cframe_heap_context_get(cframe_heap_context_table* table, uint32_t index, cframe_frame* frame, uint8_t** out)
{
    *out = nullptr;
    if (index >= table->count) {
        return GLES_STATUS_GPU_MEMORY;
    }
    if (table->records[index] == nullptr) {
        table->records[index] = cframe_frame_arena_alloc_zeroed(frame, CFRAME_JOB_ARENA, CFRAME_HEAP_CONTEXT_BYTES,
                                                                CFRAME_HEAP_CONTEXT_ALIGN);
        if (table->records[index] == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
    }
    *out = table->records[index];
    return 0;
}

namespace {

struct kept_events {
    cframe_frame* frame;
    int status;
};

void release_kept(cmar_event*, int32_t, void* event)
{
    cq_event_release(static_cast<cq_event*>(event));
}

// The signal/wait events of a split main chain go when the render list's
// work is done.
void keep_on_render_list(cq_event* event, void* data)
{
    auto* kept = static_cast<kept_events*>(data);
    cmar_event* done = cframe_render_list_index_event(kept->frame, 1);
    // Index 1 is the one under which cframe_submit_frame_chains submits the main chain, so the
    // reference is held until that work completes.
    if (done == nullptr || cmar_event_add_callback(done, release_kept, event, CMAR_EVENT_COMPLETE) != 0) {
        // Without a completion to hang it on, the reference stays: a
        // leaked event is safer than a wait on a reused slot.
        kept->status = GLES_STATUS_NO_MEMORY;
    }
}

// Does nothing and succeeds when counters are off for this kind. Otherwise jobs are inserted
// first, and first_job is read only afterwards because the insertion may change the chain's head.
int counters_for(cframe_manager* manager, cframe_job_chain* chain, uint32_t kind)
{
    if (cframe_hwc_chain_enabled(manager->device, kind) == 0) {
        return 0;
    }
    cframe_hwc_insert_jobs(manager->device, manager->frame, chain);
    return cframe_hwc_attach_dump_frame(manager, chain->first_job);
}

// The heap preface: a heap-start job before the heap job.
int heap_preface(cframe_manager* manager, uint8_t** start_job, uint8_t** heap_job)
{
    uint8_t* heap = cframe_make_heap_context(manager);
    if (heap == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    uint64_t start = 0;
    memcpy(&start, heap + 40, sizeof(start));
    // Offset 40 holds the heap start plus the reserved bytes, as written by
    // cframe_make_heap_context. Subtracting them gives back the start stored in the heap record,
    // so both jobs agree on it.
    uint8_t* first = cframe_job_make_heap_start(manager->frame, start - CFRAME_HEAP_RESERVED_BYTES);
    if (first == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    cframe_job_link(first, heap);
    *start_job = first;
    *heap_job = heap;
    return 0;
}

}  // namespace

// Builds the heap job and fills its heap record from the render list's scratch range. It also
// hands the heap start to the layers and to pass 0. Returns null if the range has nothing beyond
// the reserved bytes or if memory runs out. The job is returned unlinked; heap_preface puts the
// heap-start job before it.
uint8_t* cframe_make_heap_context(cframe_manager* manager)
{
    cframe_frame* frame = manager->frame;
    cframe_gpu_range range = {};
    if (cframe_render_list_scratch_range(frame, &range) != 0 || range.end <= range.start + CFRAME_HEAP_RESERVED_BYTES) {
        return nullptr;
    }
    uint8_t* record = nullptr;
    uint8_t* heap = cframe_job_make_heap(frame);
    if (heap == nullptr || cframe_manager_heap_context(manager, 0, &record, nullptr) != 0) {
        return nullptr;
    }
    const uint64_t start = range.start + CFRAME_HEAP_RESERVED_BYTES;
    Kmd::GlesCmdPut(record, Kmd::FBD_HEAP_PTR, start);
    // The layers the list uses that waited for its chunk take their region.
    for (uint32_t i = 0; i < manager->layer_count && i < manager->layer_record_count; ++i) {
        if (cframe_layer_bits_test(&manager->layer_used, i) != 0 && manager->layer_records[i].heap_region == 0) {
            manager->layer_records[i].heap_region = start;
        }
    }
    // Every pass names the heap through pass 0's heap word.
    cframe_layer_pass* first = cframe_layer_passes_get_raw(&manager->layer_passes, 0);
    if (first != nullptr) {
        first->heap_word = start;
    }
    put_u64(heap + 32, reinterpret_cast<uint64_t>(record));
    put_u64(heap + 40, start + CFRAME_HEAP_RESERVED_BYTES);
    // The size runs from the heap start to the end of the range. The check at the top guarantees
    // it is above zero before it is narrowed to 32 bits.
    put_u32(heap + 48, static_cast<uint32_t>(range.end - range.start - CFRAME_HEAP_RESERVED_BYTES));
    return heap;
}

// Ends a frame with a signal-only submission on the render slot. The pending event is released
// first, and if that fails nothing is submitted.
int cframe_submit_frame_end(cframe_manager* manager)
{
    const int status = cframe_release_pending_event(manager);
    if (status != 0) {
        return status;
    }
    const cframe_job_list list = {nullptr, 0, CFRAME_JOB_SLOT_FRAGMENT, 1};
    return cframe_submit_job_list(manager, &list, CFRAME_SLOT_RENDER, nullptr, 0);
}

// Submits chain 1 first, under index 0, then either the late chain or the main chain under index
// 1. With late_only set it stops after chain 1. Empty chains are skipped, and an empty late or
// main chain counts as success. An error later on does not take back a chain already submitted.
int cframe_submit_frame_chains(cframe_manager* manager, cframe_job_chains* chains, uint32_t late_only, uint32_t late)
{
    cframe_frame* frame = manager->frame;
    cctx_context* context = manager->device;
    cframe_job_chain& aux = chains->chains[1];
    int status = 0;
    if (aux.job_count != 0) {
        status = counters_for(manager, &aux, CFRAME_HWC_KIND_AUX);
        // Built after counters_for, which may insert jobs, so that first_job and job_count are the
        // final ones.
        const cframe_job_list list = {aux.first_job, aux.job_count, late != 0 ? CFRAME_JOB_SLOT_LATE : CFRAME_JOB_SLOT_MAIN,
                                      0};
        if (status == 0) {
            status = cframe_submit_job_list(manager, &list, 0, nullptr, 0);
        }
        if (status != 0) {
            return status;
        }
    }
    if (late_only != 0) {
        return 0;
    }
    if (late != 0) {
        cframe_job_chain& tail = chains->chains[CFRAME_CHAIN_LATE];
        if (tail.job_count == 0) {
            return 0;
        }
        const cframe_job_list list = {tail.first_job, tail.job_count, CFRAME_JOB_SLOT_LATE, 0};
        return cframe_submit_job_list(manager, &list, 1, nullptr, 0);
    }
    cframe_job_chain& main = chains->chains[CFRAME_CHAIN_MAIN];
    if (main.job_count == 0) {
        return 0;
    }
    status = counters_for(manager, &main, CFRAME_HWC_KIND_MAIN);
    if (status != 0) {
        return status;
    }
    // Room for the longest program. Each switch takes 3 commands, and 5 more cover the preface,
    // two side chains, the last jump and the signal. One switch therefore uses at most 8 of 13.
    const uint32_t capacity = main.switch_count * 6u + 7u;
    auto* commands = reinterpret_cast<cq_command*>(
        cframe_alloc_command_memory(frame, static_cast<uint64_t>(capacity) * sizeof(cq_command)));
    auto* payload = static_cast<cmar_gpu_payload*>(cmem_chunk_bump_alloc(&frame->main, sizeof(cmar_gpu_payload)));
    if (commands == nullptr || payload == nullptr || cframe_frame_try_open_render_list(frame) == 0) {
        return GLES_STATUS_NO_MEMORY;
    }
    uint8_t* start_job = nullptr;
    uint8_t* heap_job = nullptr;
    status = heap_preface(manager, &start_job, &heap_job);
    if (status != 0) {
        return status;
    }
    uint8_t* preface = cframe_alloc_command_memory(frame, cframe_run_list_bytes(2));
    if (preface == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // The count of 2 covers the heap-start job and the heap job linked behind it. The end mark is
    // left clear because more lists follow.
    cframe_run_list_fill(preface, start_job, 2, CFRAME_JOB_SLOT_MAIN, 0);
    uint32_t used = 0;
    cframe_cmd_jump(&commands[used++], preface, cframe_run_list_bytes(2));
    cframe_job_chain& second = chains->chains[2];
    cframe_job_chain& third = chains->chains[3];
    // Chains 2 and 3 are included only as a pair; if either is empty, neither gets a list. They
    // are placed after the heap preface and before the main chain.
    if (second.job_count != 0 && third.job_count != 0) {
        status = counters_for(manager, &second, 2);
        if (status == 0) {
            status = counters_for(manager, &third, 3);
        }
        if (status == 0) {
            status = cframe_build_chain_list(frame, second.first_job, second.job_count, &commands[used++]);
        }
        if (status == 0) {
            status = cframe_build_chain_list(frame, third.first_job, third.job_count, &commands[used++]);
        }
        if (status != 0) {
            return status;
        }
    }
    if (main.switch_count != 0) {
        kept_events kept = {frame, 0};
        const cframe_switch_sink sink = {keep_on_render_list, &kept};
        status = cframe_main_chain_switch_commands(frame, context, main.first_job, main.job_count, main.switch_count,
                                                   heap_job, commands, &used, &sink);
        // The sink cannot return an error, so a failure to register an event's release is picked
        // up here and stops the submission.
        if (status == 0) {
            status = kept.status;
        }
    } else {
        const uint32_t bytes = cframe_run_list_bytes(main.job_count);
        uint8_t* list = cframe_alloc_command_memory(frame, bytes);
        if (list == nullptr) {
            status = GLES_STATUS_NO_MEMORY;
        } else {
            cframe_run_list_fill(list, main.first_job, main.job_count, CFRAME_JOB_SLOT_MAIN, 1);
            cframe_cmd_jump(&commands[used++], list, bytes);
        }
    }
    if (status != 0) {
        return status;
    }
    // This event marks the end of the whole program, separate from the ones that order the splits.
    // It is created last, so earlier failures have no completion event to give up.
    cq_event* event = program_event(context);
    if (event == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    status = cq_cmd_signal_event(&commands[used], CFRAME_JOB_SLOT_MAIN, event);
    if (status != 0) {
        abandon_event(event);
        return status;
    }
    ++used;
    memset(payload, 0, sizeof(*payload));
    payload->high_priority = frame->queue != nullptr && frame->queue->priority == 1 ? 1u : 0u;
    payload->commands = commands;
    payload->command_count = used;
    payload->wait_flags = CFRAME_JOB_SLOT_MAIN;
    payload->event = event;
    payload->chain = reinterpret_cast<uint64_t>(main.first_job);
    const cframe_job_desc job = {cmar_gpu_executor(context), payload, nullptr};
    status = cframe_submit_slot_with_hook(manager, 1, &job, nullptr, 0);
    if (status != 0) {
        abandon_event(event);
    }
    return status;
}

// Adds a cache flush as the chain's last job. An empty chain stays empty, so a flush alone does
// not make it count as work to submit.
int cframe_append_flush_job(cframe_frame* frame, cframe_job_chain* chain)
{
    if (chain->job_count == 0) {
        return 0;
    }
    uint8_t* job = cframe_job_make(frame, Kmd::GLES_JOB_CACHE_FLUSH, 0);
    if (job == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    Kmd::GlesCmdPut(job, Kmd::GLES_JOB_BARRIER, 1);
    job[Kmd::GLES_JOB_PAYLOAD_OFFSET] = kAppendedFlags0;
    job[Kmd::GLES_JOB_PAYLOAD_OFFSET + 1] = kAppendedFlags1;
    // Appending gives the job its real index in place of the 0 it was made with, and adds it to
    // job_count, so run lists sized from that count include it.
    cframe_job_chain_append(chain, job);
    return 0;
}
