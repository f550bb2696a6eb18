#include "umd/vulkan/device/cq_entries.h"

#include "umd/utils/secure/securec.h"

namespace Core::CqEntry {

namespace F = Gpu::CqEntryField;
using DescLayout::Store;

namespace {

void Clear(Gpu::CqCmdQEntry* entry)
{
    (void)memset_s(entry, sizeof(*entry), 0, sizeof(*entry));
}

void CommandHeader(Gpu::CqCmdQEntry* entry, uint32_t opCode2, bool subChannelFlag, uint32_t subChannel)
{
    Clear(entry);
    Store<F::Kind>(entry, 1U);
    Store<F::OpCode1>(entry, 0U);
    Store<F::OpCode2>(entry, opCode2);
    Store<F::Imm>(entry, 1U);
    Store<F::SubChannelFlag>(entry, subChannelFlag ? 1U : 0U);
    Store<F::SubChannelType>(entry, subChannelFlag ? subChannel : 0U);
}

void SemAddress(Gpu::CqCmdQEntry* entry, uint64_t address, uint64_t value)
{
    Store<F::SemAddrLow>(entry, static_cast<uint32_t>(address));
    Store<F::SemAddrHigh>(entry, static_cast<uint32_t>((address >> 32) & 0xFFFFU));
    Store<F::Value>(entry, value);
}

}  // namespace

void FillJobChain(Gpu::CqCmdQEntry* entry, uint64_t gpuAddress, uint32_t sizeInBytes)
{
    Clear(entry);
    Store<F::ChainAddrLow>(entry, static_cast<uint32_t>((gpuAddress >> 2) & 0x3FFFFFFFU));
    Store<F::ChainAddrHigh>(entry, static_cast<uint32_t>((gpuAddress >> 32) & 0xFFFFU));
    Store<F::ChainWords>(entry, sizeInBytes >> 2);
}

void FillWfi(Gpu::CqCmdQEntry* entry, uint32_t syncChannelMask)
{
    CommandHeader(entry, Gpu::CQ_ENTRY_WAIT_FOR_IDLE, false, 0);
    uint32_t extra = 0;
    for (const auto& row : Gpu::kWfiChannelBits) {
        if ((syncChannelMask & row.channelBit) != 0) {
            extra |= 1U << row.subChannel;
        }
    }
    Store<F::ExtraInfo>(entry, extra);
}

void FillSet(Gpu::CqCmdQEntry* entry, const SetFields& fields)
{
    CommandHeader(entry, Gpu::CQ_ENTRY_SEM_SET, fields.subChannelFlag, fields.subChannel);
    Store<F::SetMode>(entry, fields.mode);
    Store<F::GroupSizeMinusOne>(entry, fields.groupSizeMinusOne);
    SemAddress(entry, fields.address, fields.value);
    Store<F::Notify>(entry, fields.notify ? 1U : 0U);
    Store<F::ProtectedSwitch>(entry, fields.protectedSwitch ? 1U : 0U);
    Store<F::Token>(entry, fields.token & 0x3FFFU);
}

void FillWait(Gpu::CqCmdQEntry* entry, bool subChannelFlag, uint32_t subChannel, uint64_t address,
              uint64_t value, Gpu::CqSemOpCode op)
{
    CommandHeader(entry, Gpu::CQ_ENTRY_SEM_WAIT, subChannelFlag, subChannel);
    SemAddress(entry, address, value);
    Store<F::WaitOp>(entry, static_cast<uint32_t>(op) & 0x7U);
}

bool NotifyToken(const Gpu::CqCmdQEntry& entry, uint32_t& token)
{
    if (DescLayout::Load<F::Kind>(&entry) != 1 || DescLayout::Load<F::OpCode2>(&entry) != Gpu::CQ_ENTRY_SEM_SET ||
        DescLayout::Load<F::Notify>(&entry) != 1) {
        return false;
    }
    token = static_cast<uint32_t>(DescLayout::Load<F::Token>(&entry));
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
    CqEntry::FillWfi(entry, info.syncChannelMask);
    return EC_SUCCESS;
}

}  // namespace Core
