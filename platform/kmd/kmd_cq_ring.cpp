/*
 * Drains one ring an entry at a time and stops at the first entry that has to wait or faults. That
 * entry is not passed over, so the next call runs it again; a wait is therefore decided before the
 * entry has any effect. Memory, signals and job state are reached through the host's callbacks.
 * Group arrival counts live in the caller's map, because a group's sets may be spread over several
 * calls.
 */
#include "platform/kmd/kmd_cq_ring.h"

#include <string.h>

#include "platform/kmd/kmd_sem_word.h"
#include "umd/desc/cq_entry.h"

namespace Kmd {
namespace {

namespace F = Gpu::CqEntryField;
using DescLayout::Load;

constexpr uint32_t kRingEntries = 4096;
constexpr uint32_t kEntryBytes = 32;

uint64_t SemAddress(const uint8_t* entry)
{
    return Load<F::SemAddrLow>(entry) | (Load<F::SemAddrHigh>(entry) << 32);
}

// Executes one entry; CQ_RING_DRAINED when it is done.
CqRingStop RunEntry(const uint8_t* entry, const CqRingHost& host, CqGroupArrivals& groups)
{
    if (Load<F::Kind>(entry) == 0) {
        return host.runChain(host.model, entry) ? CQ_RING_DRAINED : CQ_RING_FAULT;
    }
    // An entry that is not a job chain must have OpCode1 0 and Imm 1 before OpCode2 is considered.
    if (Load<F::OpCode1>(entry) != 0 || Load<F::Imm>(entry) != 1) {
        return CQ_RING_FAULT;
    }
    switch (Load<F::OpCode2>(entry)) {
        case Gpu::CQ_ENTRY_WAIT_FOR_IDLE:
            // Channels run each job as soon as it is ready; only a held
            // channel keeps jobs back.
            return host.channelBusy(host.model, UINT32_MAX) ? CQ_RING_WAITING : CQ_RING_DRAINED;
        case Gpu::CQ_ENTRY_SEM_WAIT: {
            uint8_t* word = host.word(host.model, SemAddress(entry));
            const uint64_t current = word != nullptr ? SemWordLoad(word) : 0;
            // An unmapped word never arrives: the ring stalls as on the GPU.
            return word != nullptr && current >= Load<F::Value>(entry) ? CQ_RING_DRAINED : CQ_RING_WAITING;
        }
        case Gpu::CQ_ENTRY_SEM_SET: {
            // A set on a channel comes after the channel's earlier jobs.
            if (Load<F::SubChannelFlag>(entry) != 0 &&
                host.channelBusy(host.model, static_cast<uint32_t>(Load<F::SubChannelType>(entry)))) {
                // Nothing is signalled or counted yet, so running the entry again cannot count a
                // group member twice.
                return CQ_RING_WAITING;
            }
            uint64_t address = SemAddress(entry);
            uint64_t value = Load<F::Value>(entry);
            uint32_t token = Load<F::Notify>(entry) != 0 ? static_cast<uint32_t>(Load<F::Token>(entry)) : 0U;
            switch (Load<F::SetMode>(entry)) {
                case Gpu::CQ_SET_NOTIFY_ONLY:
                    host.signal(host.model, host.ownerFd, address, value, token, false);
                    return CQ_RING_DRAINED;
                case Gpu::CQ_SET_WRITE:
                    host.signal(host.model, host.ownerFd, address, value, token, true);
                    return CQ_RING_DRAINED;
                case Gpu::CQ_SET_GROUP: {
                    // The field holds one less than the size: with 3, three sets only count and
                    // the fourth writes, using its own value and token.
                    uint32_t members = static_cast<uint32_t>(Load<F::GroupSizeMinusOne>(entry)) + 1;
                    uint32_t& arrived = groups[address];
                    if (++arrived >= members) {
                        // Dropping the count lets the next group on this address start from zero;
                        // the arrived reference is dead from here.
                        groups.erase(address);
                        host.signal(host.model, host.ownerFd, address, value, token, true);
                    }
                    return CQ_RING_DRAINED;
                }
                default:
                    return CQ_RING_FAULT;
            }
        }
        default:
            return CQ_RING_FAULT;
    }
}

}  // namespace

CqRingStop CqRunRing(const uint8_t* ring, uint32_t* readIndex, uint32_t writeIndex, const CqRingHost& host,
                     CqGroupArrivals& groups, uint64_t* consumed)
{
    // Equal indices mean an empty ring, so at most 4095 entries can be pending. After entry 4095
    // the index wraps to 0.
    uint32_t index = *readIndex % kRingEntries;
    writeIndex %= kRingEntries;
    CqRingStop stop = CQ_RING_DRAINED;
    while (index != writeIndex) {
        stop = RunEntry(ring + static_cast<uint64_t>(index) * kEntryBytes, host, groups);
        if (stop != CQ_RING_DRAINED) {
            break;
        }
        index = (index + 1) % kRingEntries;
        // Adds to the caller's total, which is not reset here.
        ++*consumed;
    }
    *readIndex = index;
    return stop;
}

}  // namespace Kmd
