// The GLES driver's event-descriptor requests in the kernel model (request
// type 0x80): a sync file exported for a command-queue event, a sync file
// attached to one so that the event's semaphore word is set and its token
// completed once the file signals, the detach of such a file, and the keyed
// value list that the kernel takes without effect here.
#ifndef PLATFORM_KMD_KMD_GLES_EVENT_H
#define PLATFORM_KMD_KMD_GLES_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/uapi/kmd_abi.h"

namespace Kmd {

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

// Runs request `cmd` of the context `ownerFd`; 0 or an errno value.
int GlesEventCommand(const GlesEventHost& host, int ownerFd, uint32_t cmd, uint8_t* record);
// Completes the attached events whose sync file has signalled.
void GlesEventPump(const GlesEventHost& host);
// Forgets every attachment of a closing context.
void GlesEventDrop(int ownerFd);
// Number of attachments the model keeps (fired ones included until detached).
// True while an attachment still waits for its descriptor.
bool GlesEventWaiting(void);
size_t GlesEventAttachments(void);

}  // namespace Kmd

#endif
