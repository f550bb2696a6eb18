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
// The live GEM handles over every open file of the node by their serial,
// which no later handle reuses, lowest first: at most `max` into `out`;
// returns how many there are.
size_t KmdDrmLiveGems(uint64_t* out, size_t max);
// Open files of the node.
size_t KmdDrmOpenFileCount(void);

// The primary node's display: one connector with its encoder, one CRTC
// and its primary plane, with these object ids.
#define KMD_KMS_CONNECTOR_ID 31u
#define KMD_KMS_ENCODER_ID 36u
#define KMD_KMS_CRTC_ID 41u
#define KMD_KMS_PLANE_ID 45u

// One mode of the connector.
struct KmdKmsMode {
    uint16_t width;
    uint16_t height;
    uint32_t refresh;  // hertz
    uint32_t type;     // DRM_MODE_TYPE_* bits
};

// What a test reads of the display's work, in the order it happened.
enum KmdKmsRecordKind {
    KMD_KMS_ADD_FB = 1,
    KMD_KMS_REMOVE_FB = 2,
    KMD_KMS_SET_CRTC = 3,
    KMD_KMS_PAGE_FLIP = 4,
    KMD_KMS_FLIP_DONE = 5,  // the flip's event was written to the descriptor
};

struct KmdKmsRecord {
    uint32_t kind;
    uint32_t crtcId;
    uint32_t fbId;
    uint32_t connectorId;  // mode sets only
    uint32_t width;        // of the frame buffer, or the mode set
    uint32_t height;
    uint32_t pixelFormat;  // frame buffers only
    uint32_t pitch;        // frame buffers only
    uint64_t userData;     // flips only
};

// One select that waited on the primary node: its time-out (-1: none) and
// whether the device answered it as timed out on its own clock.
struct KmdKmsSelect {
    int64_t timeoutUs;
    int timedOut;
};

// Back to the display a test starts with: the node present and connected, modes
// 1920 x 1080 @ 60 Hz (preferred) and 1280 x 720 @ 60 Hz, physical size
// 527 x 296 mm, no delay, nothing recorded.  Frame buffers and the CRTC's
// state stay with the files that made them.
void KmdDrmKmsReset(void);
// Whether "/dev/dri/card0" exists (opening it fails with ENOENT when not).
void KmdDrmKmsSetPresent(int present);
// The connector's connection state as the kernel reports it (1 connected,
// the default; 2 disconnected; 3 unknown).
void KmdDrmKmsSetConnection(uint32_t connection);
// The connector's modes (at most 8), in the order reported; 0 modes
// makes the connector report no modes.
void KmdDrmKmsSetModes(const struct KmdKmsMode* modes, size_t count);
// The next `times` flip events are held back for `delayMs` milliseconds of
// the device's clock, which moves only while a select waits on the node:
// a select whose time-out ends before the event times out at once.
void KmdDrmKmsSetFlipDelay(uint32_t delayMs, int times);
// While held, every new flip's event waits for the release (hold 0), which
// writes them all at once: a select meanwhile times out.
void KmdDrmKmsHoldFlips(int hold);
size_t KmdDrmKmsRecordCount(void);
// Record `index`; 0 when there is none.
int KmdDrmKmsRecordAt(size_t index, struct KmdKmsRecord* out);
size_t KmdDrmKmsSelectCount(void);
int KmdDrmKmsSelectAt(size_t index, struct KmdKmsSelect* out);
// Frame buffers alive over every open file of the node.
size_t KmdDrmKmsFbCount(void);
// The frame buffer the CRTC scans out (0: none).
uint32_t KmdDrmKmsScanout(void);

#ifdef __cplusplus
}
#endif

#endif
