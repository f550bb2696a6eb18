// A scripted stand-in for the X server's DRI3 side, and a record of every
// Present request.  The test binary defines the xcb and xshmfence calls it
// scripts; the driver, loaded later, binds to them before the system's
// libraries.  While inactive every call goes to the real library, and Xvfb
// (which has no DRI3) leads the driver to its copy path.  While active the
// server seems to have DRI3: each imported buffer becomes a plain pixmap of
// the real server and each fence a Sync fence of it, so that Present runs
// for real; the shared-memory fence the server would trigger on idle is
// triggered when the driver waits for it.
#ifndef UMD_WSI_PRESENT_TESTS_X11_SCRIPT_H
#define UMD_WSI_PRESENT_TESTS_X11_SCRIPT_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace X11Script {

struct PixmapFromBuffer {
    uint32_t pixmap;
    uint32_t window;
    uint32_t size;
    uint16_t width;
    uint16_t height;
    uint16_t stride;
    uint8_t depth;
    uint8_t bitsPerPixel;
    int fd;
    ino_t inode;       // of the descriptor handed over; 0 when it was not open
    off_t fileSize;
};

struct FenceFromFd {
    uint32_t drawable;
    uint32_t fence;
    uint8_t triggered;
    bool fdOpen;
};

struct PresentRequest {
    uint32_t window;
    uint32_t pixmap;
    uint32_t serial;
    uint32_t idleFence;
    uint32_t options;
    uint64_t targetMsc;
    uint64_t divisor;
    uint64_t remainder;
};

// PutImage, or a shared-memory PutImage (segment non-zero).
struct PutImage {
    uint32_t drawable;
    uint8_t format;
    uint8_t depth;
    uint16_t width;
    uint16_t height;
    int16_t y;
    uint32_t bytes;
    uint32_t segment;
};

struct Record {
    std::vector<PixmapFromBuffer> pixmaps;
    std::vector<FenceFromFd> fences;
    std::vector<PresentRequest> presents;
    std::vector<PutImage> puts;
    uint32_t fenceAwaits = 0;
};

// Starts a new record; with dri3 the server seems to have DRI3.
void Reset(bool dri3);
// Ends the script: every call goes to the real library again.
void Deactivate();
// While set, Present requests are recorded but never reach the server, so
// none of them completes.
void SwallowPresents(bool swallow);
// A copy of the record so far.
Record Snapshot();

}  // namespace X11Script

#endif
