/*
 * Executes GLES command rings and single record descriptors against the model's memory.
 * GlesRunRing steps through the ring, where a wait may stall it, a signal goes to the host, and a
 * jump hands a run list to GlesRunList. That function checks each entry, checks or walks the job
 * it names according to its type, and reports the job through the host's ran callback.
 * GlesRunRecord is a separate entry point that runs one record and leaves the ring alone.
 * Addresses are resolved through host callbacks, and a null answer is treated as unmapped memory.
 */
#include "platform/kmd/kmd_gles_queue.h"

#include <string.h>

#include "platform/kmd/kmd_cp.h"
#include "platform/kmd/kmd_sem_word.h"
#include "platform/uapi/gles_frame_descriptor.h"
#include "platform/uapi/gles_job_chain.h"
#include "umd/desc/jdh.h"

namespace Kmd {

namespace {

// The job units read a GLES job descriptor by the hardware's type numbers.
static_assert(GLES_JOB_NULL == GPU_JDH_JOB_TYPE_NULL && GLES_JOB_CACHE_FLUSH == GPU_JDH_JOB_TYPE_CACHE_FLUSH &&
              GLES_JOB_COMPUTE == GPU_JDH_JOB_TYPE_COMPUTE && GLES_JOB_BINNING == GPU_JDH_JOB_TYPE_BINNING);

// Job types a run list may name.
bool KnownJobType(uint32_t type)
{
    // A type outside this list makes GlesRunList refuse the entry, so a new job type must be added
    // here before any handling of it can be reached.
    switch (type) {
    case GLES_JOB_NULL:
    case GLES_JOB_HEAP_START:
    case GLES_JOB_CACHE_FLUSH:
    case GLES_JOB_COMPUTE:
    case GLES_JOB_BINNING:
    case GLES_JOB_RENDER:
    case GLES_JOB_WRAPPER:
    case GLES_JOB_COUNTER:
    case GLES_JOB_TILER:
        return true;
    default:
        return false;
    }
}

bool AllZero(const uint8_t* bytes, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// A render job draws nothing here, but the frame-buffer descriptor it
// names and its render-target descriptors must be there and agree with
// the job's target count.
bool CheckRenderJob(const uint8_t* job, uint64_t address, const GlesRingHost& host, GlesChainJob* record)
{
    // The job holds only the low part of the descriptor's address; the upper 32 bits come from the
    // job's own address, so both lie in the same 4 GiB window. A job at 0x500001000 whose field
    // reads 0x2040 names 0x500002040.
    const uint64_t fbd = (address & ~0xFFFFFFFFull) | GlesCmdGet(job, GLES_RENDER_JOB_FBD);
    const uint8_t* header = host.bytes(host.model, fbd, GLES_FBD_HEADER_BYTES);
    // The descriptor must also start on a 64-byte boundary: 0x500002040 passes, 0x500002050 does
    // not.
    if (header == nullptr || (fbd & 63u) != 0) {
        return false;
    }
    // The heap the tiler sorted the frame's primitives into, where the
    // passes name one: the model cannot tell its length from the header,
    // but it must start in mapped memory.
    const uint64_t heap = GlesCmdGet(header, FBD_HEAP_PTR);
    if (heap != 0 && host.bytes(host.model, heap, 1) == nullptr) {
        return false;
    }
    const uint32_t targets = static_cast<uint32_t>(GlesCmdGet(header, GLES_FBD_RT_NUMBER));
    if (targets == 0 || targets != GlesCmdGet(job, GLES_RENDER_JOB_TARGETS)) {
        return false;
    }
    // The render-target descriptors follow the header directly, one after another, and are
    // requested as one range so that all of them must be mapped.
    const uint64_t rtds = fbd + GLES_FBD_HEADER_BYTES;
    const uint8_t* targetRecords = host.bytes(host.model, rtds, static_cast<uint64_t>(targets) * GLES_RTD_BYTES);
    if (targetRecords == nullptr) {
        return false;
    }
    // A target written back names memory to write to.
    for (uint32_t i = 0; i < targets; ++i) {
        const uint8_t* rtd = targetRecords + i * GLES_RTD_BYTES;
        // Only the first byte of the write address is probed, as the size of the target is not
        // worked out here. Targets without write-back may hold any address.
        if (GlesCmdGet(rtd, GLES_RTD_WRITEBACK_ENABLE) != 0 &&
            host.bytes(host.model, GlesCmdGet(rtd, GLES_RTD_WRITE_ADDRESS), 1) == nullptr) {
            return false;
        }
    }
    // The record is filled only once every check has passed, so a refused job leaves it as the
    // caller set it up.
    record->value = fbd;
    record->followed[0] = CpFollowed{CP_POINTER_FBD, fbd, GLES_FBD_HEADER_BYTES};
    record->followed[1] = CpFollowed{CP_POINTER_RTD, rtds, static_cast<uint64_t>(targets) * GLES_RTD_BYTES};
    record->followedCount = 2;
    return true;
}

// A counter job writes its counter block; a job without a buffer samples
// nothing.
bool RunCounterJob(const uint8_t* job, const GlesRingHost& host, GlesChainJob* record)
{
    const uint64_t buffer = GlesCmdGet(job, GLES_COUNTER_JOB_BUFFER);
    if (buffer == 0) {
        return true;
    }
    uint8_t* block = host.bytes(host.model, buffer, GLES_COUNTER_BLOCK_BYTES);
    if (block == nullptr) {
        return false;
    }
    const uint32_t set = static_cast<uint32_t>(GlesCmdGet(job, GLES_COUNTER_JOB_SET));
    for (uint32_t i = 0; i < GLES_COUNTER_BLOCK_BYTES / 4u; ++i) {
        // Each 32-bit word gets a value derived from the counter set and its own index, so a
        // reader can tell which set filled the block and whether a word is in its place.
        const uint32_t value = GlesCounterPattern(set, i);
        memcpy(block + i * 4u, &value, sizeof(value));
    }
    record->followed[0] = CpFollowed{CP_POINTER_COUNTER_BUFFER, buffer, GLES_COUNTER_BLOCK_BYTES};
    record->followedCount = 1;
    return true;
}

// Null, cache-flush, compute and binning jobs are job descriptors the
// job units read whole: the FCP command in the header's first 128 bits
// (DMA copies ahead of a draw, constant uploads, indirect counts) and the
// records a draw or dispatch names.  The other GLES types keep status
// words there.
bool WalkedByJobUnits(uint32_t type)
{
    return type == GLES_JOB_NULL || type == GLES_JOB_CACHE_FLUSH || type == GLES_JOB_COMPUTE ||
           type == GLES_JOB_BINNING;
}

// Hands the job to the host's job units and copies back what they found. Without units the job
// cannot be read, and the whole run list is refused.
bool WalkJob(const GlesRingHost& host, GlesChainJob* record)
{
    if (host.units == nullptr) {
        return false;
    }
    CpJob job;
    job.address = record->address;
    job.type = record->type;
    job.index = record->index;
    // The units read through the same bytes callback as this file, so both see the same mapped
    // memory.
    if (!host.units->WalkJob(job, CpMemory{host.model, host.bytes})) {
        return false;
    }
    record->fcpCommand = job.fcpCommand;
    record->fcpProgram = job.fcpProgram;
    record->groups = job.groups;
    record->followedCount = job.followedCount;
    record->followed = job.followed;
    return true;
}

}  // namespace

// Returns true when the list ends by an end mark, by a zero entry or by its length, and false at
// the first bad entry. Jobs ahead of the bad entry have already been reported and are not undone.
bool GlesRunList(uint64_t address, uint32_t words, const GlesRingHost& host)
{
    // Widened before multiplying: 0x40000000 words give 0x100000000 bytes, where 32-bit arithmetic
    // would wrap to 0 and pass the alignment check.
    const uint64_t bytes = static_cast<uint64_t>(words) * 4u;
    if (words == 0 || (address % GLES_RUN_LIST_ALIGN) != 0 || bytes % GLES_RUN_LIST_ALIGN != 0) {
        return false;
    }
    const uint8_t* list = host.bytes(host.model, address, bytes);
    if (list == nullptr) {
        return false;
    }
    for (uint64_t at = 0; at + GLES_RUN_ENTRY_BYTES <= bytes; at += GLES_RUN_ENTRY_BYTES) {
        const uint8_t* entry = list + at;
        // The zeros that pad a list to 32 bytes end it.
        if (AllZero(entry, GLES_RUN_ENTRY_BYTES)) {
            return true;
        }
        // Every fixed field must hold its expected value and the slot must be in range. In byte 10
        // only the lowest bit may be set, and byte 11 must be zero.
        if (GlesCmdGet(entry, GLES_RUN_ZERO) != 0 || GlesCmdGet(entry, GLES_RUN_ZERO2) != 0 ||
            GlesCmdGet(entry, GLES_RUN_OPCODE) != GLES_RUN_OPCODE_RUN || GlesCmdGet(entry, GLES_RUN_MARK) != 1 ||
            GlesCmdGet(entry, GLES_RUN_CONSTANT) != GLES_RUN_CONSTANT_VALUE ||
            GlesCmdGet(entry, GLES_RUN_SLOT) >= GLES_RUN_SLOTS || (entry[10] & ~1u) != 0 || entry[11] != 0) {
            return false;
        }
        // The job address is split over two fields; the high one supplies the bits from 32 up.
        const uint64_t jobAddress =
            GlesCmdGet(entry, GLES_RUN_ADDRESS_LOW) | (GlesCmdGet(entry, GLES_RUN_ADDRESS_HIGH) << 32);
        const uint8_t* job = host.bytes(host.model, jobAddress, GLES_JOB_BYTES);
        if (job == nullptr || (jobAddress % GLES_JOB_BYTES) != 0 || GlesCmdGet(job, GLES_JOB_TYPE_ZERO) != 0) {
            return false;
        }
        GlesChainJob record;
        record.address = jobAddress;
        record.type = static_cast<uint32_t>(GlesCmdGet(job, GLES_JOB_TYPE));
        record.index = static_cast<uint32_t>(GlesCmdGet(job, GLES_JOB_INDEX));
        record.slot = static_cast<uint32_t>(GlesCmdGet(entry, GLES_RUN_SLOT));
        if (!KnownJobType(record.type)) {
            return false;
        }
        // The type-specific checks run before the ran callback, so the host hears only of jobs
        // that passed them.
        if (record.type == GLES_JOB_RENDER && !CheckRenderJob(job, jobAddress, host, &record)) {
            return false;
        }
        if (record.type == GLES_JOB_COUNTER && !RunCounterJob(job, host, &record)) {
            return false;
        }
        if (WalkedByJobUnits(record.type) && !WalkJob(host, &record)) {
            return false;
        }
        host.ran(host.model, record);
        // An end mark stops the list after this job; entries behind it are neither checked nor
        // run.
        if (GlesCmdGet(entry, GLES_RUN_END) != 0) {
            return true;
        }
    }
    return true;
}

// Returns the new read index. It stops early at an unmet wait, with fault false, or at a refused
// run list, with fault true. Either way the index stays on that command, so a later call starts
// with it again. The consumed count is added to and not reset, so the caller must initialise it.
uint32_t GlesRunRing(const uint8_t* ring, uint32_t readIndex, uint32_t writeIndex, const GlesRingHost& host,
                     uint64_t* consumed, bool* fault)
{
    readIndex %= GLES_RING_ENTRIES;
    writeIndex %= GLES_RING_ENTRIES;
    *fault = false;
    // Equal indices mean an empty ring, so the write index names the first entry that is not run.
    while (readIndex != writeIndex) {
        const uint8_t* command = ring + static_cast<uint64_t>(readIndex) * GLES_CMD_BYTES;
        // An all-zero command is kept out of this branch whatever its format bits read as; taken
        // as a jump it would have length 0, which GlesRunList refuses, and the ring would fault.
        if (GlesCmdGet(command, GLES_JUMP_FORMAT) == GLES_CMD_FORMAT_JUMP && !AllZero(command, GLES_CMD_BYTES)) {
            const uint64_t list =
                GlesCmdGet(command, GLES_JUMP_ADDRESS_LOW) | (GlesCmdGet(command, GLES_JUMP_ADDRESS_HIGH) << 32);
            if (!GlesRunList(list, static_cast<uint32_t>(GlesCmdGet(command, GLES_JUMP_LENGTH)), host)) {
                *fault = true;
                break;
            }
            readIndex = (readIndex + 1) % GLES_RING_ENTRIES;
            // Counted only after the list was accepted, so a faulting jump is not part of the
            // total.
            ++*consumed;
            continue;
        }
        const bool queueFormat = GlesCmdGet(command, GLES_CMD_FORMAT) == GLES_CMD_FORMAT_QUEUE;
        const uint64_t opcode = GlesCmdGet(command, GLES_CMD_OPCODE);
        const uint64_t address = GlesCmdGet(command, GLES_CMD_SLOT);
        const uint64_t value = GlesCmdGet(command, GLES_CMD_VALUE);
        if (queueFormat && opcode == GLES_CMD_OP_WAIT) {
            uint8_t* word = host.word(host.model, address);
            // A null word is never loaded; the 0 is a placeholder, and the test below stalls on
            // the null itself. For a value of 5, a word at 4 stalls while 5 or 7 lets the ring go
            // on.
            const uint64_t current = word != nullptr ? SemWordLoad(word) : 0;
            // An unknown word never arrives: the ring stalls as on the GPU.
            if (word == nullptr || current < value) {
                break;
            }
        } else if (queueFormat && opcode == GLES_CMD_OP_SIGNAL) {
            // The token counts only when the command's completion bit is set; otherwise the host
            // receives 0 and the semaphore signal still happens.
            const uint32_t token = GlesCmdGet(command, GLES_CMD_TOKEN_COMPLETES) != 0
                                       ? static_cast<uint32_t>(GlesCmdGet(command, GLES_CMD_TOKEN))
                                       : 0;
            host.signal(host.model, host.ownerFd, address, value, token);
        }
        // Barriers and anything else complete without effect on memory.
        readIndex = (readIndex + 1) % GLES_RING_ENTRIES;
        ++*consumed;
    }
    return readIndex;
}

// Runs one record and tells the caller whether it is done, must wait or named bad memory. The
// descriptor supplies the kind, token and record address, while the record itself supplies the
// target address and value.
GlesRecordResult GlesRunRecord(const uint8_t* descriptor, const GlesRecordHost& host, uint64_t timestamp)
{
    const GlesDescFields desc = GlesDescGet(descriptor);
    uint8_t* record = host.bytes(host.model, desc.record, GLES_RECORD_BYTES);
    if (record == nullptr) {
        return GlesRecordResult::FAULT;
    }
    const GlesRecordFields fields = GlesRecordGet(record);
    switch (desc.kind) {
    case GLES_RECORD_TIMESTAMP:
        // The time is written into the record itself, so this kind does not use the record's
        // address field.
        memcpy(record + GLES_RECORD_VALUE, &timestamp, sizeof(timestamp));
        return GlesRecordResult::DONE;
    case GLES_RECORD_FILL:
    case GLES_RECORD_SIGNAL: {
        uint8_t* word = host.bytes(host.model, fields.address, sizeof(uint64_t));
        if (word == nullptr) {
            return GlesRecordResult::FAULT;
        }
        // Both kinds need eight mapped bytes at the target. A fill stores the value directly,
        // while a signal goes through the host, which also receives the token.
        if (desc.kind == GLES_RECORD_FILL) {
            SemWordStore(word, fields.value);
        } else {
            host.signal(host.model, host.ownerFd, fields.address, fields.value, desc.token);
        }
        return GlesRecordResult::DONE;
    }
    case GLES_RECORD_WAIT: {
        const uint8_t* word = host.bytes(host.model, fields.address, sizeof(uint64_t));
        if (word == nullptr) {
            return GlesRecordResult::FAULT;
        }
        const uint64_t current = SemWordLoad(word);
        // A wait changes nothing in memory, so the caller can run the same record again after
        // WAITING. The word may be past the value: 7 satisfies a wait for 5.
        return current >= fields.value ? GlesRecordResult::DONE : GlesRecordResult::WAITING;
    }
    default:
        return GlesRecordResult::FAULT;
    }
}

}  // namespace Kmd
