// The GLES driver's event-descriptor requests in the kernel model (request
// type 0x80): a sync file exported for a command-queue event, a sync file
// attached to one so that the event's semaphore word is set and its token
// completed once the file signals, the detach of such a file, and the keyed
// value list that the kernel takes without effect here.
#ifndef PLATFORM_KMD_KMD_GLES_EVENT_H
#define PLATFORM_KMD_KMD_GLES_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "umd/base/kmd_abi.h"

namespace Kmd {

constexpr uint32_t IOC_TYPE_GLES_EVENT = 0x80;

// 0x80 0x34 (W), 0x87 (W), 0x88 (WR): the event's semaphore word and value,
// its completion token and a descriptor (-1 on export; the answer puts the
// new descriptor in the first u32).
struct GlesEventFd {
    uint64_t semAddress;
    uint64_t value;
    uint32_t token;
    int32_t fd;
};
static_assert(sizeof(GlesEventFd) == 24);
static_assert(offsetof(GlesEventFd, token) == 16);
static_assert(offsetof(GlesEventFd, fd) == 20);

// 0x80 0x23 (W, 104): a u32 count 0..7, then the {u32 value, u64 key} pairs
// packed one after the other: seven pairs fit the record only without
// padding between them.
constexpr uint32_t GLES_EVENT_KEY_MAX = 7;
constexpr uint32_t GLES_EVENT_KEY_RECORD = 104;
constexpr uint32_t GLES_EVENT_KEY_FIRST = 4;
constexpr uint32_t GLES_EVENT_KEY_STRIDE = 12;
constexpr uint64_t GLES_EVENT_KEYS[GLES_EVENT_KEY_MAX] = {0x20000005aull, 0x200000055ull, 0x200000050ull,
                                                          0x20000004bull, 0x200000046ull, 0x200000041ull,
                                                          0x20000003cull};

constexpr uint32_t CMD_GLES_EVENT_DETACH = Cmd<GlesEventFd>(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x34);
constexpr uint32_t CMD_GLES_EVENT_ATTACH = Cmd<GlesEventFd>(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x87);
constexpr uint32_t CMD_GLES_EVENT_EXPORT = Cmd<GlesEventFd>(IOC_DIR_WR, IOC_TYPE_GLES_EVENT, 0x88);
constexpr uint32_t CMD_GLES_EVENT_KEYS = IocWord(IOC_DIR_W, IOC_TYPE_GLES_EVENT, 0x23, GLES_EVENT_KEY_RECORD);

// What the event requests need of the model; called with the model's lock
// held.
struct GlesEventHost {
    void* model;
    // The model's view of a semaphore word, null when the address names nothing.
    uint8_t* (*word)(void* model, uint64_t address);
    // A new sync file that becomes readable once the word reaches the value;
    // 0 or an errno value.
    int (*syncFile)(void* model, uint64_t address, uint64_t value, int* fd);
    // Sets the word as the GPU would and reports the token to its context.
    void (*signal)(void* model, int ownerFd, uint64_t address, uint64_t value, uint32_t token);
};

bool GlesEventKnows(uint32_t cmd);
// Runs request `cmd` of the context `ownerFd`; 0 or an errno value.
int GlesEventCommand(const GlesEventHost& host, int ownerFd, uint32_t cmd, uint8_t* record);
// Completes the attached events whose sync file has signalled.
void GlesEventPump(const GlesEventHost& host);
// Forgets every attachment of a closing context.
void GlesEventDrop(int ownerFd);
// Number of attachments the model keeps (fired ones included until detached).
size_t GlesEventAttachments(void);

}  // namespace Kmd

#endif
