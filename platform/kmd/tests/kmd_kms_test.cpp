// The emulated DRM device's display through the seam: the connector and
// its modes, frame buffers of the node's own buffers, mode setting, page
// flips whose completion is read from the descriptor as the kernel writes
// it, delayed events on the device's clock, and the record tests read.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_model.h"
#include "platform/seam/kmd_seam.h"

namespace kms_test {

constexpr unsigned long GEM_CREATE = 0xc0106440UL;

// The caller fills in size and flags, and the handle is read back from the same struct after the
// request.
struct GemCreate {
    uint64_t size;
    uint32_t flags;
    uint32_t handle;
};

// DRM request structs carry user pointers as 64-bit integers; going through uintptr_t keeps the
// conversion right whatever the pointer width.
uint64_t Ptr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

class KmdKmsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the reset and the open, and with overwriting on, so a value already in the
        // environment doesn't win.
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelReset();
        // The baseline is taken after the reset and before the open, and TearDown compares against
        // it.
        fbs = KmdDrmKmsFbCount();
        fd = KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC);
        // If this fails, the test body is skipped but TearDown still runs, which is why TearDown
        // checks fd before closing it.
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0) {
            EXPECT_EQ(KmdClose(fd), 0);
        }
        // Closing the file takes its frame buffers with it.
        EXPECT_EQ(KmdDrmKmsFbCount(), fbs);
        KmdModelReset();
    }
    // A frame buffer of a new buffer of the node, sized for the mode.
    uint32_t MakeFb(uint32_t width, uint32_t height)
    {
        // Widened to 64 bits before multiplying, so a large size can't wrap in 32 bits. For 1920
        // by 1080 at 4 bytes a pixel this is 8294400 bytes.
        GemCreate gem = {static_cast<uint64_t>(width) * height * 4, 0, 0};
        EXPECT_EQ(KmdIoctl(fd, GEM_CREATE, &gem), 0);
        drm_mode_fb_cmd2 cmd = {};
        cmd.width = width;
        cmd.height = height;
        cmd.pixel_format = DRM_FORMAT_ARGB8888;
        cmd.handles[0] = gem.handle;
        // Rows are packed without padding: 1920 pixels give a pitch of 7680 bytes.
        cmd.pitches[0] = width * 4;
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_ADDFB2, &cmd), 0);
        // The handle is closed at once, yet callers go on to show and flip the frame buffer. It
        // therefore has to keep its buffer alive without the handle.
        drm_gem_close close = {gem.handle, 0};
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &close), 0);
        return cmd.fb_id;
    }
    drm_mode_modeinfo Mode(uint32_t index)
    {
        drm_mode_get_connector conn = {};
        conn.connector_id = KMD_KMS_CONNECTOR_ID;
        // Asked twice: the first call has no array to fill and only reports how many modes there
        // are, and the second fills an array of that size.
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn), 0);
        std::vector<drm_mode_modeinfo> modes(conn.count_modes);
        conn.modes_ptr = Ptr(modes.data());
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn), 0);
        // An index past the end gives a zeroed mode, so a missing mode shows up as a failed
        // comparison and not as a read out of bounds.
        return index < modes.size() ? modes[index] : drm_mode_modeinfo{};
    }
    int SetCrtc(uint32_t fb)
    {
        uint32_t connector = KMD_KMS_CONNECTOR_ID;
        drm_mode_crtc crtc = {};
        crtc.set_connectors_ptr = Ptr(&connector);
        crtc.count_connectors = 1;
        crtc.crtc_id = KMD_KMS_CRTC_ID;
        crtc.fb_id = fb;
        crtc.mode_valid = 1;
        // Always the first mode, 1920 by 1080, so the frame buffer passed in should be made at
        // that size.
        crtc.mode = Mode(0);
        return KmdIoctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    }
    int Flip(uint32_t fb, uint64_t userData)
    {
        // The event flag asks for a completion event, and userData comes back in it unchanged.
        drm_mode_crtc_page_flip flip = {KMD_KMS_CRTC_ID, fb, DRM_MODE_PAGE_FLIP_EVENT, 0, userData};
        return KmdIoctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip);
    }
    int Select(long seconds)
    {
        fd_set set;
        // The set and the timeout are built anew on each call because select may overwrite both.
        // The result is 1 when an event can be read and 0 on a timeout.
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval timeout = {seconds, 0};
        return KmdSelect(fd + 1, &set, nullptr, nullptr, &timeout);
    }
    std::vector<KmdKmsRecord> Records(uint32_t kind)
    {
        std::vector<KmdKmsRecord> out;
        KmdKmsRecord record;
        // The log has no count to ask for here: the walk ends at the first index that returns
        // zero. Matches keep the order in which they were recorded.
        for (size_t i = 0; KmdDrmKmsRecordAt(i, &record) != 0; ++i) {
            if (record.kind == kind) {
                out.push_back(record);
            }
        }
        return out;
    }
    int fd = -1;
    size_t fbs = 0;
};

TEST_F(KmdKmsTest, OneConnectorEncoderCrtcAndPlaneWithTheTwoModes)
{
    uint32_t crtc = 0, connector = 0, encoder = 0;
    drm_mode_card_res res = {};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_crtcs, 1u);
    EXPECT_EQ(res.count_connectors, 1u);
    EXPECT_EQ(res.count_encoders, 1u);
    // The counts from the first call now serve as the capacities, and each is 1, so a single
    // variable is room enough for each list.
    res.crtc_id_ptr = Ptr(&crtc);
    res.connector_id_ptr = Ptr(&connector);
    res.encoder_id_ptr = Ptr(&encoder);
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(crtc, KMD_KMS_CRTC_ID);
    EXPECT_EQ(connector, KMD_KMS_CONNECTOR_ID);
    EXPECT_EQ(encoder, KMD_KMS_ENCODER_ID);

    const drm_mode_modeinfo first = Mode(0);
    const drm_mode_modeinfo second = Mode(1);
    EXPECT_EQ(first.hdisplay, 1920);
    EXPECT_EQ(first.vdisplay, 1080);
    EXPECT_EQ(first.vrefresh, 60u);
    EXPECT_EQ(first.type, static_cast<uint32_t>(DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED));
    EXPECT_EQ(second.hdisplay, 1280);
    EXPECT_EQ(second.vdisplay, 720);

    drm_mode_get_encoder enc = {};
    enc.encoder_id = KMD_KMS_ENCODER_ID;
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc), 0);
    // This is a bit mask over CRTC positions, not an id: bit 0 stands for the first CRTC.
    EXPECT_EQ(enc.possible_crtcs, 1u);

    uint32_t plane = 0;
    // The array and its capacity are given up front, so one call is enough.
    drm_mode_get_plane_res planes = {Ptr(&plane), 1};
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &planes), 0);
    EXPECT_EQ(planes.count_planes, 1u);
    EXPECT_EQ(plane, KMD_KMS_PLANE_ID);
}

TEST_F(KmdKmsTest, ModeSetThenFlipsWriteFlipCompleteWithTheUserData)
{
    const uint32_t a = MakeFb(1920, 1080);
    const uint32_t b = MakeFb(1920, 1080);
    ASSERT_NE(a, 0u);
    ASSERT_NE(a, b);
    // A flip before any mode set has nothing to flip.
    EXPECT_EQ(Flip(b, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(SetCrtc(a), 0);
    EXPECT_EQ(KmdDrmKmsScanout(), a);

    ASSERT_EQ(Flip(b, 0x1122334455667788ULL), 0);
    ASSERT_EQ(Select(1), 1);
    drm_event_vblank event = {};
    // A plain read, not a call through the seam: the event has to be in the descriptor itself.
    // Waiting with Select first makes sure there is one to read.
    ASSERT_EQ(read(fd, &event, sizeof(event)), static_cast<ssize_t>(sizeof(event)));
    EXPECT_EQ(event.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(event.base.length, sizeof(event));
    EXPECT_EQ(event.user_data, 0x1122334455667788ULL);
    EXPECT_EQ(event.crtc_id, KMD_KMS_CRTC_ID);
    EXPECT_EQ(KmdDrmKmsScanout(), b);

    const auto sets = Records(KMD_KMS_SET_CRTC);
    const auto flips = Records(KMD_KMS_PAGE_FLIP);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].fbId, a);
    EXPECT_EQ(sets[0].connectorId, KMD_KMS_CONNECTOR_ID);
    EXPECT_EQ(sets[0].width, 1920u);
    // Flip was called twice, but the one refused before the mode set leaves no record.
    ASSERT_EQ(flips.size(), 1u);
    EXPECT_EQ(flips[0].fbId, b);

    uint32_t id = b;
    // The request takes a pointer to the bare id. Removing it a second time finds no such frame
    // buffer, while the other one is left for the close in TearDown.
    ASSERT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_RMFB, &id), 0);
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_RMFB, &id), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KmdKmsTest, AFlipEventLateByOneAndAHalfSecondsTimesTheFirstSelectOut)
{
    const uint32_t a = MakeFb(1920, 1080);
    const uint32_t b = MakeFb(1920, 1080);
    ASSERT_EQ(SetCrtc(a), 0);
    // Set before the flip that it is to hold back.
    KmdDrmKmsSetFlipDelay(1500, 1);
    ASSERT_EQ(Flip(b, 5), 0);
    // The CRTC takes one flip at a time.
    EXPECT_EQ(Flip(a, 9), -1);
    EXPECT_EQ(errno, EBUSY);
    // The device's clock moves only with the waits: no wall time passes.
    EXPECT_EQ(Select(1), 0);
    // The event is due 1500 ms after the flip. The first wait takes the clock to 1000 ms and times
    // out; the second passes 1500 ms and finds the event.
    EXPECT_EQ(Select(1), 1);
    drm_event_vblank event = {};
    ASSERT_EQ(read(fd, &event, sizeof(event)), static_cast<ssize_t>(sizeof(event)));
    // The refused flip carried 9, so reading 5 shows that it did not replace the pending one.
    EXPECT_EQ(event.user_data, 5u);
    ASSERT_EQ(KmdDrmKmsSelectCount(), 2u);
    KmdKmsSelect first = {}, second = {};
    ASSERT_TRUE(KmdDrmKmsSelectAt(0, &first));
    ASSERT_TRUE(KmdDrmKmsSelectAt(1, &second));
    // Timeouts are recorded in microseconds, so one second reads as 1000000.
    EXPECT_EQ(first.timeoutUs, 1000000);
    EXPECT_EQ(first.timedOut, 1);
    EXPECT_EQ(second.timedOut, 0);
}

TEST_F(KmdKmsTest, RefusesWhatTheKernelRefuses)
{
    // The buffer holds exactly 64 by 64 pixels at 4 bytes each, 16384 bytes. A 64-pixel row needs
    // a pitch of 256, so 128 is too small. At a pitch of 512, 64 rows need 32768 bytes, twice what
    // there is.
    GemCreate gem = {64 * 64 * 4, 0, 0};
    ASSERT_EQ(KmdIoctl(fd, GEM_CREATE, &gem), 0);
    struct Case {
        const char* name;
        uint32_t width, pitch, format, handle;
        int err;
    } cases[] = {
        {"unknown handle", 64, 256, DRM_FORMAT_ARGB8888, gem.handle + 100, ENOENT},
        {"not a plane format", 64, 256, DRM_FORMAT_NV12, gem.handle, EINVAL},
        {"pitch below the row", 64, 128, DRM_FORMAT_ARGB8888, gem.handle, EINVAL},
        {"larger than the buffer", 128, 512, DRM_FORMAT_ARGB8888, gem.handle, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drm_mode_fb_cmd2 cmd = {};
        cmd.width = c.width;
        // The height stays at 64 throughout; the cases vary only width, pitch, format and handle.
        cmd.height = 64;
        cmd.pixel_format = c.format;
        cmd.handles[0] = c.handle;
        cmd.pitches[0] = c.pitch;
        EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_MODE_ADDFB2, &cmd), -1);
        EXPECT_EQ(errno, c.err);
    }
    // The render node serves no display requests.
    const int render = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(render, 0);
    drm_mode_card_res res = {};
    EXPECT_EQ(KmdIoctl(render, DRM_IOCTL_MODE_GETRESOURCES, &res), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(KmdClose(render), 0);
    // No frame buffer was made from this buffer, so its handle is closed here explicitly.
    drm_gem_close close = {gem.handle, 0};
    EXPECT_EQ(KmdIoctl(fd, DRM_IOCTL_GEM_CLOSE, &close), 0);
}

TEST_F(KmdKmsTest, AnAbsentCardNodeCannotBeOpened)
{
    // The fixture opened its own descriptor before this, and TearDown still expects to close it
    // without error; only new opens of the card node are refused.
    KmdDrmKmsSetPresent(0);
    // Cleared so that the ENOENT below can only come from this open.
    errno = 0;
    EXPECT_EQ(KmdOpen(KMD_DRM_PRIMARY_NODE, O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
    // The render node is still there.
    const int render = KmdOpen(KMD_DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
    EXPECT_GE(render, 0);
    EXPECT_EQ(KmdClose(render), 0);
}

}  // namespace kms_test
