// Test-side control of the emulated DRM device (its render node and its
// primary node): inject failures of their commands and read back what
// they hold.
#ifndef PLATFORM_KMD_KMD_DRM_H
#define PLATFORM_KMD_KMD_DRM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The paths the emulated device's render node and primary node answer to.
#define KMD_DRM_RENDER_NODE "/dev/dri/renderD128"
#define KMD_DRM_PRIMARY_NODE "/dev/dri/card0"

// The next `times` requests with this number fail with errno `err`
// (times < 0: until cleared with times 0).  Clearing all: KmdDrmResetLog.
void KmdDrmFailCommand(unsigned long request, int times, int err);
// Forgets injected failures (not the open files).
void KmdDrmResetLog(void);
// The request log is read through scopes, as the device node's command log
// (kmd_model.h): a scope sees the requests that descriptor fd sends from
// its opening on (every descriptor's: fd -1), until the descriptor closes.
// KmdDrmLog (kmd_command_log.h) opens and closes one around a test.
uint64_t KmdDrmLogScopeOpen(int fd);
void KmdDrmLogScopeClose(uint64_t scope);
// How often a request number was received in the scope (failed ones
// included).
size_t KmdDrmLogScopeCount(uint64_t scope, unsigned long request);
// Copies up to `size` bytes of the scope's last record the node read for
// this request number, as the caller sent it (before any answer was
// written); 0 when it read none (an injected failure reads no record).
int KmdDrmLogScopeLastRecord(uint64_t scope, unsigned long request, void* out, size_t size);
// GEM handles alive over every open file of the node.
size_t KmdDrmLiveGemCount(void);
// Open files of the node.
size_t KmdDrmOpenFileCount(void);

#ifdef __cplusplus
}
#endif

#endif
