// The emulated DRM device's display, served on its primary node: one
// connector with its encoder, one CRTC with its primary plane, frame
// buffers made of the file's GEM handles, mode setting and page flips.  A
// flip's completion is written to the file as the kernel writes it (a
// DRM_EVENT_FLIP_COMPLETE record carrying the caller's user data), so
// libdrm's drmHandleEvent reads it unchanged; the file's descriptor is one
// end of a socket pair whose other end the display keeps.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kmd/kmd_drm.h"
#include "platform/kmd/kmd_drm_internal.h"

namespace Kmd {
namespace {

// Answers the mode-setting requests of a display client from one process-wide state and lets a
// test steer and inspect it. KmsServe takes the state's lock and hands a request to its handler,
// which returns 0 or a positive errno value. A page flip that asks for an event either writes it
// at once to the file's socket or holds it; a held event is delivered by KmsSelect, which advances
// a virtual clock instead of sleeping, or by KmdDrmKmsHoldFlips. The extern "C" functions set
// connection, modes and delays and read back the logs of requests and selects.
constexpr size_t KMS_MAX_MODES = 8;
constexpr uint32_t KMS_PHYSICAL_WIDTH_MM = 527;
constexpr uint32_t KMS_PHYSICAL_HEIGHT_MM = 296;
constexpr uint32_t KMS_MAX_SIZE = 8192;
// One constant serves because the formats in kPlaneFormats are all 32 bits per pixel; a format of
// another size would need the pitch and size checks of AddFb2 changed too.
constexpr uint32_t KMS_BYTES_PER_PIXEL = 4;
// The kernel's connection and sub-pixel values (libdrm names them in its
// own header, which the model does not take).
constexpr uint32_t KMS_CONNECTED = 1;
constexpr uint32_t KMS_SUBPIXEL_UNKNOWN = 1;
// Blanking added to the visible size, for plausible timings.
constexpr uint32_t KMS_H_BLANK = 280;
constexpr uint32_t KMS_V_BLANK = 45;
// The formats the primary plane scans out.
constexpr uint32_t kPlaneFormats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                      DRM_FORMAT_ABGR8888};

const KmdKmsMode kDefaultModes[] = {
    {1920, 1080, 60, DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED},
    {1280, 720, 60, DRM_MODE_TYPE_DRIVER},
};

// The owner is the descriptor of the file that added the buffer. Other files can neither show nor
// remove it, and closing the owner drops it.
struct FrameBuffer {
    int owner = -1;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct HeldEvent {
    // Virtual microseconds left, counted down by KmsSelect only; real time passing does not change
    // it.
    int64_t remainingUs = 0;
    // Held until the test releases it, whatever the clock does.
    bool untilReleased = false;
    drm_event_vblank event{};
};

// A flip event that is not yet written waits in held; since the CRTC takes one flip at a time, at
// most one file has an entry there.
struct KmsFile {
    int peer = -1;  // the display's end of the pair
    std::vector<HeldEvent> held;
};

// Everything below is guarded by lock, which the entry points take and the static helpers expect
// to be held already. The mutex is not recursive, so a helper must not call an entry point.
struct Kms {
    std::mutex lock;
    bool present = true;
    uint32_t connection = KMS_CONNECTED;
    std::vector<KmdKmsMode> modes;
    // Keyed by the caller's end of the socket pair, the same number that FrameBuffer::owner holds.
    std::map<int, KmsFile> files;
    std::map<uint32_t, FrameBuffer> fbs;
    // Counts up and does not go back when a buffer is removed, so a stale id finds nothing instead
    // of a newer buffer.
    uint32_t nextFb = 100;
    // The id of the frame buffer shown, 0 for none. It goes to 0 together with crtcSet when that
    // buffer is removed or its file closes.
    uint32_t scanout = 0;
    bool crtcSet = false;
    // A flip whose event is not yet written: the CRTC takes no other flip.
    bool flipPending = false;
    uint32_t sequence = 0;
    uint32_t delayMs = 0;
    // How many more event flips are delayed by delayMs: 0 for none, a negative value for no limit.
    int delayTimes = 0;
    bool holdFlips = false;
    std::vector<KmdKmsRecord> records;
    std::vector<KmdKmsSelect> selects;
};

// The static's initialisation runs once even when several threads arrive first together. The lock
// is not taken here; callers take it on the result.
Kms& K()
{
    // Never destroyed, as the DRM model: exit handlers may close files.
    static Kms* kms = [] {
        auto* made = new Kms();
        made->modes.assign(std::begin(kDefaultModes), std::end(kDefaultModes));
        return made;
    }();
    return *kms;
}

// Builds full timings from size and refresh by adding fixed blanking. For 1920x1080 at 60 Hz the
// totals are 2200 and 1125, with horizontal sync from 2008 to 2052 and vertical sync from 1084 to
// 1089, so each sync pulse lies inside its blanking.
drm_mode_modeinfo ModeInfo(const KmdKmsMode& mode)
{
    drm_mode_modeinfo info{};
    info.hdisplay = mode.width;
    info.hsync_start = static_cast<uint16_t>(mode.width + 88);
    info.hsync_end = static_cast<uint16_t>(mode.width + 132);
    info.htotal = static_cast<uint16_t>(mode.width + KMS_H_BLANK);
    info.vdisplay = mode.height;
    info.vsync_start = static_cast<uint16_t>(mode.height + 4);
    info.vsync_end = static_cast<uint16_t>(mode.height + 9);
    info.vtotal = static_cast<uint16_t>(mode.height + KMS_V_BLANK);
    info.vrefresh = mode.refresh;
    // The pixel clock in kHz: 2200 * 1125 * 60 / 1000 = 148500. The product is taken in 64 bits
    // because large modes would wrap 32.
    info.clock = static_cast<uint32_t>(static_cast<uint64_t>(info.htotal) * info.vtotal * mode.refresh / 1000);
    info.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    info.type = mode.type;
    (void)snprintf(info.name, sizeof(info.name), "%ux%u", mode.width, mode.height);
    return info;
}

// Writes the `count` ids to the caller's array when it has room for all of
// them, as the kernel fills arrays only then.
bool StoreIds(uint64_t pointer, uint32_t room, const uint32_t* ids, uint32_t count)
{
    // Too little room is success, not an error: the handler still reports the true count, so a
    // client can ask with count 0, size its array and ask again.
    if (pointer == 0 || room < count || count == 0) {
        return true;
    }
    return StoreRecord(reinterpret_cast<void*>(static_cast<uintptr_t>(pointer)), ids, count * sizeof(uint32_t));
}

int GetResources(void* record)
{
    drm_mode_card_res req;
    // The handlers work on a local copy and write it back as their last step, so a request that
    // fails leaves the record as the caller passed it.
    memcpy(&req, record, sizeof(req));
    const uint32_t crtc = KMD_KMS_CRTC_ID;
    const uint32_t connector = KMD_KMS_CONNECTOR_ID;
    const uint32_t encoder = KMD_KMS_ENCODER_ID;
    if (!StoreIds(req.crtc_id_ptr, req.count_crtcs, &crtc, 1) ||
        !StoreIds(req.connector_id_ptr, req.count_connectors, &connector, 1) ||
        !StoreIds(req.encoder_id_ptr, req.count_encoders, &encoder, 1)) {
        return EFAULT;
    }
    // Frame buffers are not listed, however many exist; a client knows its own ids from ADDFB2.
    req.count_fbs = 0;
    req.count_crtcs = 1;
    req.count_connectors = 1;
    req.count_encoders = 1;
    req.min_width = 1;
    req.min_height = 1;
    req.max_width = KMS_MAX_SIZE;
    req.max_height = KMS_MAX_SIZE;
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GetConnector(Kms& k, void* record)
{
    drm_mode_get_connector req;
    memcpy(&req, record, sizeof(req));
    if (req.connector_id != KMD_KMS_CONNECTOR_ID) {
        return ENOENT;
    }
    const uint32_t encoder = KMD_KMS_ENCODER_ID;
    if (!StoreIds(req.encoders_ptr, req.count_encoders, &encoder, 1)) {
        return EFAULT;
    }
    const uint32_t modeCount = static_cast<uint32_t>(k.modes.size());
    // The same rule as in StoreIds: with the two default modes, a caller with room for one gets no
    // mode, only the count 2.
    if (req.modes_ptr != 0 && req.count_modes >= modeCount && modeCount != 0) {
        std::vector<drm_mode_modeinfo> infos;
        for (const KmdKmsMode& mode : k.modes) {
            infos.push_back(ModeInfo(mode));
        }
        if (!StoreRecord(reinterpret_cast<void*>(static_cast<uintptr_t>(req.modes_ptr)), infos.data(),
                         infos.size() * sizeof(drm_mode_modeinfo))) {
            return EFAULT;
        }
    }
    // Set only now, because the test above needs the caller's own count, which shares this field.
    req.count_modes = modeCount;
    req.count_props = 0;
    req.count_encoders = 1;
    req.encoder_id = KMD_KMS_ENCODER_ID;
    req.connector_type = DRM_MODE_CONNECTOR_HDMIA;
    req.connector_type_id = 1;
    // Whatever value the test set. The modes are reported independently of it, so a disconnected
    // connector still lists them unless the test empties the list.
    req.connection = k.connection;
    req.mm_width = KMS_PHYSICAL_WIDTH_MM;
    req.mm_height = KMS_PHYSICAL_HEIGHT_MM;
    req.subpixel = KMS_SUBPIXEL_UNKNOWN;
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GetEncoder(void* record)
{
    drm_mode_get_encoder req;
    memcpy(&req, record, sizeof(req));
    if (req.encoder_id != KMD_KMS_ENCODER_ID) {
        return ENOENT;
    }
    req.encoder_type = DRM_MODE_ENCODER_TMDS;
    req.crtc_id = KMD_KMS_CRTC_ID;
    // A bit mask of positions in the CRTC list, not of ids: bit 0 is the only CRTC.
    req.possible_crtcs = 1;
    req.possible_clones = 0;
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GetPlaneResources(void* record)
{
    drm_mode_get_plane_res req;
    memcpy(&req, record, sizeof(req));
    const uint32_t plane = KMD_KMS_PLANE_ID;
    if (!StoreIds(req.plane_id_ptr, req.count_planes, &plane, 1)) {
        return EFAULT;
    }
    req.count_planes = 1;
    memcpy(record, &req, sizeof(req));
    return 0;
}

int GetPlane(Kms& k, void* record)
{
    drm_mode_get_plane req;
    memcpy(&req, record, sizeof(req));
    if (req.plane_id != KMD_KMS_PLANE_ID) {
        return ENOENT;
    }
    const uint32_t formats = static_cast<uint32_t>(std::size(kPlaneFormats));
    if (!StoreIds(req.format_type_ptr, req.count_format_types, kPlaneFormats, formats)) {
        return EFAULT;
    }
    // With the CRTC off the plane reports neither a CRTC nor a buffer, since scanout is 0 whenever
    // crtcSet is false.
    req.crtc_id = k.crtcSet ? KMD_KMS_CRTC_ID : 0;
    req.fb_id = k.scanout;
    req.possible_crtcs = 1;
    req.gamma_size = 0;
    req.count_format_types = formats;
    memcpy(record, &req, sizeof(req));
    return 0;
}

bool PlaneFormat(uint32_t format)
{
    return std::find(std::begin(kPlaneFormats), std::end(kPlaneFormats), format) != std::end(kPlaneFormats);
}

int AddFb2(Kms& k, int fd, void* record, GemSizeFn gemSize, const void* file)
{
    drm_mode_fb_cmd2 req;
    memcpy(&req, record, sizeof(req));
    // One plane of a linear scan-out format, laid out inside its buffer.
    if (req.flags != 0 || req.width == 0 || req.height == 0 || req.width > KMS_MAX_SIZE ||
        req.height > KMS_MAX_SIZE || !PlaneFormat(req.pixel_format)) {
        return EINVAL;
    }
    // Entries 1 to 3 belong to multi-plane formats; anything but zero there is refused rather than
    // ignored.
    for (int plane = 1; plane < 4; ++plane) {
        if (req.handles[plane] != 0 || req.pitches[plane] != 0 || req.offsets[plane] != 0) {
            return EINVAL;
        }
    }
    // The callback resolves the GEM handle within the calling file; a size of 0 is taken as no
    // such buffer. It runs with the display's lock held, so it must not call back into the
    // display.
    const uint64_t size = gemSize(file, req.handles[0]);
    if (size == 0) {
        return ENOENT;
    }
    const uint64_t pitch = req.pitches[0];
    // The last row needs only its visible bytes, not a whole pitch. At 1920x1080 with pitch 8192
    // and offset 0 that is 8192 * 1079 + 7680 = 8846848 bytes. The 64-bit pitch keeps the sum from
    // wrapping.
    if (pitch < static_cast<uint64_t>(req.width) * KMS_BYTES_PER_PIXEL ||
        req.offsets[0] + pitch * (req.height - 1) + static_cast<uint64_t>(req.width) * KMS_BYTES_PER_PIXEL > size) {
        return EINVAL;
    }
    req.fb_id = k.nextFb++;
    k.fbs[req.fb_id] = FrameBuffer{fd, req.width, req.height};
    k.records.push_back(
        KmdKmsRecord{KMD_KMS_ADD_FB, 0, req.fb_id, 0, req.width, req.height, req.pixel_format, req.pitches[0], 0});
    memcpy(record, &req, sizeof(req));
    return 0;
}

int RemoveFb(Kms& k, int fd, void* record)
{
    uint32_t id = 0;
    memcpy(&id, record, sizeof(id));
    auto it = k.fbs.find(id);
    // Another file's buffer is answered like an unknown id.
    if (it == k.fbs.end() || it->second.owner != fd) {
        return ENOENT;
    }
    k.fbs.erase(it);
    if (k.scanout == id) {
        // The kernel turns the CRTC off rather than scan out freed memory.
        k.scanout = 0;
        // From here page flips fail with EINVAL until a new SETCRTC. A flip event already held
        // stays pending and is still delivered.
        k.crtcSet = false;
    }
    k.records.push_back(KmdKmsRecord{KMD_KMS_REMOVE_FB, 0, id, 0, 0, 0, 0, 0, 0});
    return 0;
}

// The pointer goes into the map, so it holds only until that entry is erased and only under the
// lock.
const FrameBuffer* FindFb(Kms& k, int fd, uint32_t id)
{
    auto it = k.fbs.find(id);
    return it == k.fbs.end() || it->second.owner != fd ? nullptr : &it->second;
}

int SetCrtc(Kms& k, int fd, void* record)
{
    drm_mode_crtc req;
    memcpy(&req, record, sizeof(req));
    if (req.crtc_id != KMD_KMS_CRTC_ID) {
        return ENOENT;
    }
    if (req.fb_id == 0 || req.mode_valid == 0 || req.count_connectors != 1) {
        // Turning the CRTC off or driving several connectors is not
        // modelled.
        return EINVAL;
    }
    uint32_t connector = 0;
    if (!CopyRecord(&connector, reinterpret_cast<const void*>(static_cast<uintptr_t>(req.set_connectors_ptr)),
                    sizeof(connector))) {
        return EFAULT;
    }
    if (connector != KMD_KMS_CONNECTOR_ID) {
        return ENOENT;
    }
    const FrameBuffer* fb = FindFb(k, fd, req.fb_id);
    if (fb == nullptr) {
        return ENOENT;
    }
    // A mode is recognised by visible size and refresh rate alone; the client's sync timings and
    // clock are not compared.
    bool known = false;
    for (const KmdKmsMode& mode : k.modes) {
        known = known || (mode.width == req.mode.hdisplay && mode.height == req.mode.vdisplay &&
                          mode.refresh == req.mode.vrefresh);
    }
    // The buffer must cover the visible area from the given origin: a 1280x720 mode at x = 640
    // needs a buffer at least 1920 wide.
    if (!known || fb->width < req.x + req.mode.hdisplay || fb->height < req.y + req.mode.vdisplay) {
        return EINVAL;
    }
    k.scanout = req.fb_id;
    k.crtcSet = true;
    k.records.push_back(
        KmdKmsRecord{KMD_KMS_SET_CRTC, req.crtc_id, req.fb_id, connector, req.mode.hdisplay, req.mode.vdisplay, 0, 0,
                     0});
    return 0;
}

// The one place where a flip completes: it numbers the event, sends it, frees the CRTC for the
// next flip and logs the completion. The caller removes the event from held, or the same flip
// would complete twice.
void WriteEvent(Kms& k, KmsFile& file, drm_event_vblank& event)
{
    event.sequence = ++k.sequence;
    // Every event fits the socket's buffer: at most one is pending.
    (void)send(file.peer, &event, sizeof(event), MSG_DONTWAIT | MSG_NOSIGNAL);
    k.flipPending = false;
    // Logs the buffer shown at delivery, not at the flip request, so this is 0 if the buffer was
    // removed in between.
    k.records.push_back(KmdKmsRecord{KMD_KMS_FLIP_DONE, event.crtc_id, k.scanout, 0, 0, 0, 0, 0, event.user_data});
}

// A select that ends with nothing ready, as the system's reports a
// time-out.
int TimedOut(Kms& k, int64_t waitUs, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout,
             int* result)
{
    // The 1 marks a select that the model ended as a time-out; KmsSelect logs 0 for those it
    // leaves to the system.
    k.selects.push_back(KmdKmsSelect{waitUs, 1});
    FD_ZERO(readFds);
    if (writeFds != nullptr) {
        FD_ZERO(writeFds);
    }
    if (exceptFds != nullptr) {
        FD_ZERO(exceptFds);
    }
    // Linux's select writes the time left back to the caller, and after a time-out that is zero.
    if (timeout != nullptr) {
        timeout->tv_sec = 0;
        timeout->tv_usec = 0;
    }
    *result = 0;
    // Tells the caller that the select is answered and *result is valid, so the system's select is
    // not needed.
    return 1;
}

int PageFlip(Kms& k, int fd, void* record)
{
    drm_mode_crtc_page_flip req;
    memcpy(&req, record, sizeof(req));
    if (req.crtc_id != KMD_KMS_CRTC_ID) {
        return ENOENT;
    }
    // The completion event is the only flag accepted; asynchronous flips, for example, get EINVAL.
    if ((req.flags & ~static_cast<uint32_t>(DRM_MODE_PAGE_FLIP_EVENT)) != 0 || req.reserved != 0) {
        return EINVAL;
    }
    if (!k.crtcSet) {
        return EINVAL;
    }
    // Tested before the buffer is looked up, so during a pending flip even an unknown id gets
    // EBUSY.
    if (k.flipPending) {
        return EBUSY;
    }
    const FrameBuffer* fb = FindFb(k, fd, req.fb_id);
    if (fb == nullptr) {
        return ENOENT;
    }
    // The new buffer counts as shown from the request on, even if the completion event is held
    // back.
    k.scanout = req.fb_id;
    k.records.push_back(KmdKmsRecord{KMD_KMS_PAGE_FLIP, req.crtc_id, req.fb_id, 0, fb->width, fb->height, 0, 0,
                                     req.user_data});
    // Without an event the flip is complete here: flipPending stays clear and another flip may
    // follow at once.
    if ((req.flags & DRM_MODE_PAGE_FLIP_EVENT) == 0) {
        return 0;
    }
    KmsFile& file = k.files[fd];
    HeldEvent held;
    held.event.base.type = DRM_EVENT_FLIP_COMPLETE;
    held.event.base.length = sizeof(drm_event_vblank);
    held.event.user_data = req.user_data;
    held.event.crtc_id = req.crtc_id;
    // Set before the paths part: held events leave it set, while the immediate path clears it
    // again in WriteEvent.
    k.flipPending = true;
    // Holding takes precedence over the delay and does not use up one of the delayed flips.
    if (k.holdFlips) {
        held.untilReleased = true;
        file.held.push_back(held);
        return 0;
    }
    // With a delay of 50 ms for 2 times, the next two event flips are held with 50000 microseconds
    // each and the third completes at once. A negative count is not decremented, so the delay
    // stays on.
    if (k.delayTimes != 0) {
        held.remainingUs = static_cast<int64_t>(k.delayMs) * 1000;
        if (k.delayTimes > 0) {
            --k.delayTimes;
        }
        file.held.push_back(held);
        return 0;
    }
    WriteEvent(k, file, held.event);
    return 0;
}

}  // namespace

bool KmsNodePresent()
{
    Kms& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.present;
}

// Must name the same requests as the switch in KmsServe; one added only there would not be
// recognised here as the display's.
bool KmsIsRequest(unsigned long request)
{
    return request == DRM_IOCTL_MODE_GETRESOURCES || request == DRM_IOCTL_MODE_GETCONNECTOR ||
           request == DRM_IOCTL_MODE_GETENCODER || request == DRM_IOCTL_MODE_GETPLANERESOURCES ||
           request == DRM_IOCTL_MODE_GETPLANE || request == DRM_IOCTL_MODE_ADDFB2 ||
           request == DRM_IOCTL_MODE_RMFB || request == DRM_IOCTL_MODE_SETCRTC ||
           request == DRM_IOCTL_MODE_PAGE_FLIP;
}

// Returns the caller's end as the file's descriptor, or -1 with errno from socketpair. The other
// end is kept as peer and closed by KmsCloseFile.
int KmsOpenFile(int flags)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    // Both ends start close-on-exec; only the caller's end loses the flag, and only if O_CLOEXEC
    // was not asked for.
    if ((flags & O_CLOEXEC) == 0) {
        (void)fcntl(ends[0], F_SETFD, 0);
    }
    // Only the display writes; the caller's end only reads.
    (void)shutdown(ends[1], SHUT_RD);
    Kms& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.files[ends[0]].peer = ends[1];
    return ends[0];
}

// Drops the display's side of the file, and does nothing for a descriptor it does not know. The
// caller's own end is not closed here.
void KmsCloseFile(int fd)
{
    Kms& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    auto file = k.files.find(fd);
    if (file == k.files.end()) {
        return;
    }
    // A held event is the pending flip itself. It is lost with the file, so the flag must go too,
    // or every later flip would get EBUSY.
    if (!file->second.held.empty()) {
        k.flipPending = false;
    }
    close(file->second.peer);
    k.files.erase(file);
    // The file's frame buffers go with it; the CRTC stops scanning one out.
    for (auto it = k.fbs.begin(); it != k.fbs.end();) {
        if (it->second.owner == fd) {
            if (k.scanout == it->first) {
                k.scanout = 0;
                k.crtcSet = false;
            }
            it = k.fbs.erase(it);
        } else {
            ++it;
        }
    }
}

// The lock is held for the whole request, so a handler sees and changes a consistent state.
// Requests outside the list get ENOTTY, as for an ioctl a device does not support.
int KmsServe(int fd, unsigned long request, void* record, GemSizeFn gemSize, const void* file)
{
    Kms& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    switch (request) {
        case DRM_IOCTL_MODE_GETRESOURCES:
            return GetResources(record);
        case DRM_IOCTL_MODE_GETCONNECTOR:
            return GetConnector(k, record);
        case DRM_IOCTL_MODE_GETENCODER:
            return GetEncoder(record);
        case DRM_IOCTL_MODE_GETPLANERESOURCES:
            return GetPlaneResources(record);
        case DRM_IOCTL_MODE_GETPLANE:
            return GetPlane(k, record);
        case DRM_IOCTL_MODE_ADDFB2:
            return AddFb2(k, fd, record, gemSize, file);
        case DRM_IOCTL_MODE_RMFB:
            return RemoveFb(k, fd, record);
        case DRM_IOCTL_MODE_SETCRTC:
            return SetCrtc(k, fd, record);
        case DRM_IOCTL_MODE_PAGE_FLIP:
            return PageFlip(k, fd, record);
        default:
            return ENOTTY;
    }
}

// Returns 1 when the select is answered here as a time-out, and 0 when the system's select should
// run on the unchanged sets.
int KmsSelect(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout, int* result)
{
    if (readFds == nullptr || nfds <= 0) {
        return 0;
    }
    Kms& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    KmsFile* file = nullptr;
    for (auto& entry : k.files) {
        // The FD_SETSIZE bound comes before FD_ISSET, which is undefined for larger descriptors.
        // The map is ordered, so the lowest matching display file is the one served.
        if (entry.first < nfds && entry.first < FD_SETSIZE && FD_ISSET(entry.first, readFds)) {
            file = &entry.second;
            break;
        }
    }
    if (file == nullptr) {
        return 0;
    }
    // In microseconds, with -1 for a select without a time limit.
    const int64_t waitUs = timeout == nullptr ? -1 : timeout->tv_sec * 1000000LL + timeout->tv_usec;
    if (file->held.empty()) {
        k.selects.push_back(KmdKmsSelect{waitUs, 0});
        return 0;
    }
    // An event on the clock sorts before one that waits for release, so if the first is held until
    // released, no other can come due.
    auto earliest = std::min_element(file->held.begin(), file->held.end(), [](const HeldEvent& a, const HeldEvent& b) {
        return a.untilReleased != b.untilReleased ? b.untilReleased : a.remainingUs < b.remainingUs;
    });
    if (earliest->untilReleased) {
        return TimedOut(k, waitUs, readFds, writeFds, exceptFds, timeout, result);
    }
    // The clock moves by the shorter of the wait and the time left. With 50000 left and waits of
    // 16000, three selects time out, leaving 34000, 18000 and 2000; the fourth moves it by 2000
    // and delivers. An endless wait jumps straight to the event.
    const int64_t passed = waitUs < 0 || earliest->remainingUs <= waitUs ? earliest->remainingUs : waitUs;
    for (HeldEvent& held : file->held) {
        held.remainingUs -= passed;
    }
    if (earliest->remainingUs > 0) {
        // The wait ends before the event: it times out on the device's
        // clock, with nothing ready, as select reports a time-out.
        return TimedOut(k, waitUs, readFds, writeFds, exceptFds, timeout, result);
    }
    // Written before returning, so that the descriptor is already readable when the system's
    // select looks at it.
    for (auto it = file->held.begin(); it != file->held.end();) {
        if (it->remainingUs <= 0) {
            WriteEvent(k, *file, it->event);
            it = file->held.erase(it);
        } else {
            ++it;
        }
    }
    k.selects.push_back(KmdKmsSelect{waitUs, 0});
    // The event is on the descriptor now: the system's select sees it.
    return 0;
}

}  // namespace Kmd

extern "C" {

// Restores the settings and empties both logs. Open files, frame buffers, the scan-out, a pending
// flip and the id and sequence counters stay as they are.
void KmdDrmKmsReset(void)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.present = true;
    k.connection = Kmd::KMS_CONNECTED;
    k.modes.assign(std::begin(Kmd::kDefaultModes), std::end(Kmd::kDefaultModes));
    k.delayMs = 0;
    k.delayTimes = 0;
    k.holdFlips = false;
    k.records.clear();
    k.selects.clear();
}

void KmdDrmKmsSetPresent(int present)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.present = present != 0;
}

void KmdDrmKmsSetConnection(uint32_t connection)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.connection = connection;
}

// Copies the modes, dropping those past KMS_MAX_MODES. A null pointer or a count of 0 leaves the
// list empty, and SETCRTC then refuses every mode.
void KmdDrmKmsSetModes(const struct KmdKmsMode* modes, size_t count)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.modes.clear();
    for (size_t i = 0; modes != nullptr && i < count && i < Kmd::KMS_MAX_MODES; ++i) {
        k.modes.push_back(modes[i]);
    }
}

// Applies to flips requested from now on; an event already held keeps the time it was given.
void KmdDrmKmsSetFlipDelay(uint32_t delayMs, int times)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.delayMs = delayMs;
    k.delayTimes = times;
}

// Turning holding on affects later flips only. Turning it off writes the events held for release
// at once, without a select, while events waiting on the delay clock stay held.
void KmdDrmKmsHoldFlips(int hold)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    k.holdFlips = hold != 0;
    if (k.holdFlips) {
        return;
    }
    for (auto& entry : k.files) {
        Kmd::KmsFile& file = entry.second;
        for (auto it = file.held.begin(); it != file.held.end();) {
            if (it->untilReleased) {
                Kmd::WriteEvent(k, file, it->event);
                it = file.held.erase(it);
            } else {
                ++it;
            }
        }
    }
}

size_t KmdDrmKmsRecordCount(void)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.records.size();
}

// Returns 0 and leaves *out alone when the index is past the end or out is null, so a test can
// step through the log until it fails.
int KmdDrmKmsRecordAt(size_t index, struct KmdKmsRecord* out)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    if (out == nullptr || index >= k.records.size()) {
        return 0;
    }
    *out = k.records[index];
    return 1;
}

size_t KmdDrmKmsSelectCount(void)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.selects.size();
}

int KmdDrmKmsSelectAt(size_t index, struct KmdKmsSelect* out)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    if (out == nullptr || index >= k.selects.size()) {
        return 0;
    }
    *out = k.selects[index];
    return 1;
}

// Counts the buffers of all open files, so a test can see whether a client removed its own.
size_t KmdDrmKmsFbCount(void)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.fbs.size();
}

uint32_t KmdDrmKmsScanout(void)
{
    Kmd::Kms& k = Kmd::K();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.scanout;
}

}  // extern "C"
