// The exported bit counts and the sync manager's mask functions.
#include "umd/utils/core/bits.h"
#include "umd/utils/core/sync_channel_mask.h"

extern "C" unsigned int Ctz(unsigned int x)
{
    return x == 0 ? 0U : static_cast<unsigned int>(__builtin_ctz(x));
}

// The popcnt instruction where the processor has it, chosen once at load.
extern "C" __attribute__((target_clones("popcnt", "default"))) unsigned int PopCount(unsigned int x)
{
    return static_cast<unsigned int>(__builtin_popcount(x));
}

namespace Core {

uint32_t SyncManager::GetSyncChannelMask(uint32_t /*kind*/, uint32_t channelBits)
{
    return channelBits;
}

uint32_t SyncManager::GetEmptySyncChannelMask()
{
    return 0;
}

}  // namespace Core
