/*
 * Encodes command-queue entries as bit fields: job chains, waits for idle, semaphore sets and
 * semaphore waits. The encoders in CqEntry fill slots they are handed and report no errors; the
 * two functions at the end first reserve one slot in a TriQueue and stop if that fails.
 * NotifyToken goes the other way and reads a finished entry back for its token.
 */
#include "umd/vulkan/device/cq_entries.h"

namespace Core::CqEntry {

namespace F = Gpu::CqEntryField;
using DescLayout::Store;

namespace {

// Each entry is built whole in a local value and stored to the ring at
// once: the fields then pack into registers instead of one read-modify-
// write of ring memory per field.
__attribute__((always_inline)) inline Gpu::CqCmdQEntry CommandHeader(uint32_t opCode2, bool subChannelFlag,
                                                                    uint32_t subChannel)
{
    Gpu::CqCmdQEntry entry{};
    Store<F::Kind>(&entry, 1U);
    Store<F::OpCode1>(&entry, 0U);
    Store<F::OpCode2>(&entry, opCode2);
    Store<F::Imm>(&entry, 1U);
    Store<F::SubChannelFlag>(&entry, subChannelFlag ? 1U : 0U);
    // Forced to 0 when the flag is off, so an unused argument leaves no bits in the entry.
    Store<F::SubChannelType>(&entry, subChannelFlag ? subChannel : 0U);
    return entry;
}

__attribute__((always_inline)) inline void SemAddress(Gpu::CqCmdQEntry& entry, uint64_t address, uint64_t value)
{
    // The address is split at bit 32 and cut to 48 bits: 0x123456789ABC is stored as low
    // 0x56789ABC and high 0x1234.
    Store<F::SemAddrLow>(&entry, static_cast<uint32_t>(address));
    Store<F::SemAddrHigh>(&entry, static_cast<uint32_t>((address >> 32) & 0xFFFFU));
    Store<F::Value>(&entry, value);
}

}  // namespace

void FillJobChain(Gpu::CqCmdQEntry* entry, uint64_t gpuAddress, uint32_t sizeInBytes)
{
    Gpu::CqCmdQEntry built{};
    // The low part holds bits 2 to 31, so the address must be 4-byte aligned and the size a
    // multiple of 4, or the remainder is lost. Address 0x100000040 with 64 bytes gives low 0x10,
    // high 1 and 16 words.
    Store<F::ChainAddrLow>(&built, static_cast<uint32_t>((gpuAddress >> 2) & 0x3FFFFFFFU));
    Store<F::ChainAddrHigh>(&built, static_cast<uint32_t>((gpuAddress >> 32) & 0xFFFFU));
    Store<F::ChainWords>(&built, sizeInBytes >> 2);
    *entry = built;
}

void FillWfi(Gpu::CqCmdQEntry* entry, uint32_t syncChannelMask)
{
    Gpu::CqCmdQEntry built = CommandHeader(Gpu::CQ_ENTRY_WAIT_FOR_IDLE, false, 0);
    uint32_t extra = 0;
    // ExtraInfo is indexed by sub-channel number, not by the caller's mask bit; mask bits without
    // a row in the table are dropped.
    for (const auto& row : Gpu::kWfiChannelBits) {
        if ((syncChannelMask & row.channelBit) != 0) {
            extra |= 1U << row.subChannel;
        }
    }
    Store<F::ExtraInfo>(&built, extra);
    *entry = built;
}

// A set entry is written as three packed words: its header, the word of
// address, notification and token, and the value.
using SetHeader = Core::MergeDesc<F::Kind, F::OpCode1, F::OpCode2, F::Imm, F::SubChannelFlag, F::SubChannelType,
                                  F::SetMode, F::GroupSizeMinusOne>;
using SetTarget = Core::MergeDesc<F::SemAddrLow, F::SemAddrHigh, F::Notify, F::ProtectedSwitch, F::Token>;

void FillSet(Gpu::CqCmdQEntry* entry, const SetFields& fields)
{
    Gpu::CqCmdQEntry built{};
    Store<SetHeader>(&built, SetHeader::Pack(1U, 0U, Gpu::CQ_ENTRY_SEM_SET, 1U, fields.subChannelFlag ? 1U : 0U,
                                             fields.subChannelFlag ? fields.subChannel : 0U, fields.mode,
                                             fields.groupSizeMinusOne));
    // Tokens keep 14 bits: 0x4001 would be stored as 1, and 0x4000 as 0, which NotifyToken treats
    // as no token.
    Store<SetTarget>(&built, SetTarget::Pack(static_cast<uint32_t>(fields.address),
                                             static_cast<uint32_t>((fields.address >> 32) & 0xFFFFU),
                                             fields.notify ? 1U : 0U, fields.protectedSwitch ? 1U : 0U,
                                             fields.token & 0x3FFFU));
    Store<F::Value>(&built, fields.value);
    *entry = built;
}

void FillGroupSets(Gpu::CqCmdQEntry* const* entries, uint32_t mask, uint32_t count, uint64_t address,
                   uint64_t value)
{
    // The members differ in their sub-channel alone: packed once, with
    // sub-channel 0, and each copy gets its own.
    SetFields fields;
    fields.subChannelFlag = true;
    fields.address = address;
    fields.value = value;
    fields.mode = Gpu::CQ_SET_GROUP;
    // count must be at least 1, or the subtraction wraps, and has to match the number of entries
    // the loop writes.
    fields.groupSizeMinusOne = count - 1;
    Gpu::CqCmdQEntry group;
    FillSet(&group, fields);
    unsigned slot = 0;
    // Slots are used from bit 4 down to bit 0. With mask 0x12, and both channels known to
    // SubChannelOf, bit 4 fills entries[0] and bit 1 entries[1]. An unknown channel takes no slot.
    for (int bit = 4; bit >= 0; --bit) {
        const uint32_t channel = 1U << bit;
        uint32_t subChannel = 0;
        if ((mask & channel) == 0 || !Gpu::SubChannelOf(channel, subChannel)) {
            continue;
        }
        Gpu::CqCmdQEntry built = group;
        Store<F::SubChannelType>(&built, subChannel);
        *entries[slot++] = built;
    }
}

void FillWait(Gpu::CqCmdQEntry* entry, bool subChannelFlag, uint32_t subChannel, uint64_t address,
              uint64_t value, Gpu::CqSemOpCode op)
{
    Gpu::CqCmdQEntry built = CommandHeader(Gpu::CQ_ENTRY_SEM_WAIT, subChannelFlag, subChannel);
    SemAddress(built, address, value);
    Store<F::WaitOp>(&built, static_cast<uint32_t>(op) & 0x7U);
    *entry = built;
}

bool NotifyToken(const Gpu::CqCmdQEntry& entry, uint32_t& token)
{
    if (DescLayout::Load<F::Kind>(&entry) != 1 || DescLayout::Load<F::OpCode2>(&entry) != Gpu::CQ_ENTRY_SEM_SET ||
        DescLayout::Load<F::Notify>(&entry) != 1) {
        return false;
    }
    token = static_cast<uint32_t>(DescLayout::Load<F::Token>(&entry));
    // A notifying set with token 0 also answers false, though token has then been written; for
    // other entries it stays as it was.
    return token != 0;
}

}  // namespace Core::CqEntry

namespace Core {

ErrorCode FillQEntry(Base::TriQueue& triQueue, uint64_t gpuAddress, uint32_t sizeInBytes)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ErrorCode result = CqEntry::Reserve(triQueue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    CqEntry::FillJobChain(entry, gpuAddress, sizeInBytes);
    return EC_SUCCESS;
}

ErrorCode FillWfi(Base::TriQueue& triQueue, WfiInfo& info)
{
    Gpu::CqCmdQEntry* entry = nullptr;
    ErrorCode result = CqEntry::Reserve(triQueue, &entry, 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Reached only with a reserved slot; of info, just the channel mask is read.
    CqEntry::FillWfi(entry, info.syncChannelMask);
    return EC_SUCCESS;
}

}  // namespace Core
