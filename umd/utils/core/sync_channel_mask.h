// Sync-channel masks: the two mask functions of the sync manager and the
// fourteen channel-mask constants that source files use as fixed source and
// destination masks.  This is the one declaration of Core::SyncManager; the
// device layer's synchronisation members belong in this class as well.
//
// A sync-channel mask has bit i set for GPU channel i (0x1 .. 0x10); 0x1F is
// every channel and 0 none.  The constants are initialised by calls, so each
// source file that includes this header fills its own copy while the
// library loads, before any entry point can run.
#ifndef UMD_UTILS_CORE_SYNC_CHANNEL_MASK_H
#define UMD_UTILS_CORE_SYNC_CHANNEL_MASK_H

#include <cstdint>

namespace Core {

class SyncManager {
public:
    // The mask of the given channel bits; the kind does not change it.
    static uint32_t GetSyncChannelMask(uint32_t kind, uint32_t channelBits);
    static uint32_t GetEmptySyncChannelMask();
};

// In declaration order; their roles are the synchronisation code's to name.
static const uint32_t kSyncChannelMask01 = SyncManager::GetSyncChannelMask(0, 0x1);
static const uint32_t kSyncChannelMask02 = SyncManager::GetSyncChannelMask(0, 0x2);
static const uint32_t kSyncChannelMask03 = SyncManager::GetSyncChannelMask(0, 0x4);
static const uint32_t kSyncChannelMask04 = SyncManager::GetSyncChannelMask(0, 0x10);
static const uint32_t kSyncChannelMask05 = SyncManager::GetSyncChannelMask(0, 0x4);
static const uint32_t kSyncChannelMask06 = SyncManager::GetSyncChannelMask(0, 0x10);
static const uint32_t kSyncChannelMask07 = SyncManager::GetSyncChannelMask(0, 0x8);
static const uint32_t kSyncChannelMask08 = SyncManager::GetSyncChannelMask(0, 0x1);
static const uint32_t kSyncChannelMask09 = SyncManager::GetSyncChannelMask(0, 0x2);
static const uint32_t kSyncChannelMask10 = SyncManager::GetSyncChannelMask(0, 0x4);
static const uint32_t kSyncChannelMask11 = SyncManager::GetSyncChannelMask(0, 0x8);
static const uint32_t kSyncChannelMask12 = SyncManager::GetSyncChannelMask(0, 0x8);
static const uint32_t kSyncChannelMask13 = SyncManager::GetSyncChannelMask(0, 0x1F);
static const uint32_t kSyncChannelMask14 = SyncManager::GetEmptySyncChannelMask();

}  // namespace Core

#endif
