// One synchronisation command as a command-list pool keeps it in a sync
// command list, and the flag bits the queue reads when it runs one.
#ifndef UMD_VULKAN_DEVICE_SYNC_PARAM_H
#define UMD_VULKAN_DEVICE_SYNC_PARAM_H

#include <cstdint>

namespace Base {
class Msync;
}  // namespace Base

namespace Core {

// The recording side only compares the flags; the queue gives them their
// meaning when it turns the command into entries.
enum SyncParamFlag : uint32_t {
    SYNC_FLAG_WRITE_ZERO = 0x1,        // the set writes 0, not the msync's target
    SYNC_FLAG_NOTIFY = 0x2,            // the set reports its token
    SYNC_FLAG_DIAG_WAIT_IDLE = 0x4,    // wait-for-idle on the destination channels
    SYNC_FLAG_DIAG_TRACE_0 = 0x8,      // the four trace kinds queue no work
    SYNC_FLAG_DIAG_TRACE_1 = 0x10,
    SYNC_FLAG_DIAG_TRACE_2 = 0x20,
    SYNC_FLAG_DIAG_TRACE_3 = 0x40,
    SYNC_FLAG_DIAG_CHAIN_BEGIN = 0x80,   // job-chain lifecycle kinds
    SYNC_FLAG_DIAG_CHAIN_END = 0x100,
    SYNC_FLAG_SET_WHEN_EMPTY = 0x200,    // set even with an empty source mask
    SYNC_FLAG_WAIT_WHEN_EMPTY = 0x400,   // wait even with an empty destination mask
    SYNC_FLAG_DIAG_CALLBACK = 0x800,
};
constexpr uint32_t SYNC_FLAGS_DIAGNOSTIC = 0x9FC;

using SyncCallback = void (*)(void* userData, Base::Msync* msync);

// Source channels whose earlier work must finish before the destination
// channels' later work starts (sync-channel masks: bit i is channel i).
struct SyncParam {
    uint32_t srcMask = 0;
    uint32_t dstMask = 0;
    Base::Msync* msync = nullptr;   // null: the queue supplies one when it runs the command
    uint32_t flags = 0;
    SyncCallback callback = nullptr;
    void* userData = nullptr;
};

inline bool IsDiagnosticSync(const SyncParam& param)
{
    return (param.flags & SYNC_FLAGS_DIAGNOSTIC) != 0;
}

}  // namespace Core

#endif
