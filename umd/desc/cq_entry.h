// The 32-byte command-queue entry the GPU's front end reads from a queue's
// command ring: either a job-chain entry pointing at a command list or a
// semaphore/wait-for-idle command.  Field places are data so the driver's
// fillers and the emulated front end read the same definitions.
#ifndef UMD_DESC_CQ_ENTRY_H
#define UMD_DESC_CQ_ENTRY_H

#include <cstdint>

#include "umd/desc/desc_field.h"
#include "umd/desc/sync_channel.h"

namespace Gpu {

// Comparison of a semaphore-wait entry; the queue's own waits use 0.
enum CqSemOpCode : uint32_t {
    CQ_SEM_OP_GE = 0,
    CQ_SEM_OP_TIMELINE = 1,
};

namespace CqEntryField {
using DescLayout::Field;
using Kind = Field<1, 1>;                 // 0 job chain, 1 command
// Job-chain entries.
using ChainAddrLow = Field<2, 30>;        // address bits 2-31
using ChainAddrHigh = Field<32, 16>;      // address bits 32-47
using ChainWords = Field<64, 32>;         // length in 32-bit words
// Command entries: an instruction header in bits 32-63.
using OpCode1 = Field<32, 1>;
using OpCode2 = Field<33, 10>;
using Imm = Field<43, 1>;
using SubChannelFlag = Field<44, 1>;
using SubChannelType = Field<45, 3>;
using ExtraInfo = Field<48, 16>;
using SetMode = Field<48, 3>;
using GroupSizeMinusOne = Field<51, 13>;
using SemAddrLow = Field<64, 32>;
using SemAddrHigh = Field<96, 16>;
using Notify = Field<112, 1>;
using ProtectedSwitch = Field<113, 1>;
using Token = Field<114, 14>;
using WaitOp = Field<112, 3>;
using Value = Field<128, 64, 64, uint64_t>;
}  // namespace CqEntryField

enum CqEntryOpCode2 : uint32_t {
    CQ_ENTRY_SEM_WAIT = 1,
    CQ_ENTRY_WAIT_FOR_IDLE = 2,
    CQ_ENTRY_SEM_SET = 3,
};

enum CqSetMode : uint32_t {
    CQ_SET_NOTIFY_ONLY = 0,
    CQ_SET_WRITE = 1,
    CQ_SET_GROUP = 2,
};

// Sync channel bit to the hardware sub-channel that names it in an entry.
struct SyncChannelSubChannel {
    uint32_t channelBit;
    uint32_t subChannel;
};
inline constexpr SyncChannelSubChannel kSyncChannelSubChannels[] = {
    {Core::SYNC_CHANNEL_BINNING, 1}, {Core::SYNC_CHANNEL_RENDERING, 0}, {Core::SYNC_CHANNEL_COMPUTE, 2},
    {Core::SYNC_CHANNEL_TRANSFER, 3}, {Core::SYNC_CHANNEL_FCP, 4},
};

// Wait-for-idle ExtraInfo bit (counted from entry bit 48) per sync channel;
// bit 50 is never used.
inline constexpr SyncChannelSubChannel kWfiChannelBits[] = {
    {Core::SYNC_CHANNEL_FCP, 0}, {Core::SYNC_CHANNEL_TRANSFER, 1}, {Core::SYNC_CHANNEL_COMPUTE, 3},
    {Core::SYNC_CHANNEL_RENDERING, 4}, {Core::SYNC_CHANNEL_BINNING, 5},
};

// The sub-channel of a single channel bit, or false for a bit without one
// (the conditional-rendering bit and anything above).
constexpr bool SubChannelOf(uint32_t channelBit, uint32_t& subChannel)
{
    for (const auto& row : kSyncChannelSubChannels) {
        if (row.channelBit == channelBit) {
            subChannel = row.subChannel;
            return true;
        }
    }
    return false;
}

}  // namespace Gpu

#endif
