// The Wayland back end, the default EGL platform: a client connects to the
// compositor's wl_display, binds the buffer-sharing global, opens and
// authenticates the DRM device the compositor names, allocates its window
// buffers itself and hands each to the compositor as a wl_buffer, which it
// presents with attach, damage and commit on the window's wl_surface.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <errno.h>
#include <libdrm/drm_fourcc.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "gles/base/cdbg.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_config.h"
#include "gles/egl/egl_setup.h"
#include "gles/cobj/cobj_format.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/winsys_dmabuf_import.h"
#include "gles/egl/winsys/winsys_drm.h"
#include "gles/egl/winsys/wl_egl_window.h"
#include "gles/egl/winsys/wsialloc.h"
#include "orvanta_buffer_sharing-client-protocol.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

// Serves EGL windows on Wayland by cycling a small set of shared buffers per window between EGL
// and the compositor. Connecting runs its handshake on a private event queue, and the resulting
// record supplies the allocator and sharing proxy with which surfaces make buffers. acquire_buffer
// lends a buffer to EGL, present_buffer passes it to the compositor, and the release event returns
// it to the list. The surface mutex guards the buffer list, the buffer states and the pending
// offsets; it is dropped before a colour buffer is released, because the last release runs the
// hook that frees the buffer's record.
constexpr uint32_t kMaxBuffers = 3;
// Limits a single poll, not the whole wait: present_buffer and destroy_window_surface poll again
// after events arrive, even if those events were for another queue.
constexpr int kFrameWaitMs = 1000;
// A damage width and height that reach past any real surface, so the compositor clips the
// rectangle to the whole buffer and no size has to be passed along.
constexpr int32_t kWholeSurface = INT32_MAX;
// Bit 0 of this attribute's value keeps a config from getting the window bits in adjust_configs,
// even when its channel sizes match a window format.
constexpr EGLint kWindowExclusion = 0x328D;

// Config channel sizes (alpha, red, green, blue) to the fourcc of its
// window buffers.
struct config_format_row {
    // The values are in bits and all four must match: alpha 0 with 8, 8, 8 gives XBGR8888, while
    // alpha 8 with the same colours gives ABGR8888.
    EGLint alpha, red, green, blue;
    uint32_t fourcc;
};

// Both adjust_configs and create_window_surface read this table, so a row added here offers a
// config for windows and also decides the fourcc its buffers are allocated with.
constexpr config_format_row kConfigFormats[] = {
    {0, 5, 6, 5, DRM_FORMAT_RGB565},   {4, 4, 4, 4, DRM_FORMAT_RGBA4444},       {0, 8, 8, 8, DRM_FORMAT_XBGR8888},
    {8, 8, 8, 8, DRM_FORMAT_ABGR8888}, {2, 10, 10, 10, DRM_FORMAT_ABGR2101010},
};

// The formats that take the compressed layout at 33 × 33 and above.
constexpr uint32_t kCompressibleFormats[] = {DRM_FORMAT_ABGR2101010, DRM_FORMAT_ABGR8888, DRM_FORMAT_XBGR8888,
                                             DRM_FORMAT_BGR888};
// Both sides must reach this extent: a 64 × 33 window can take the compressed layout, a 64 × 32
// one stays uncompressed.
constexpr int32_t kCompressedMinExtent = 33;

// The usual cycle is free, then EGL in acquire_buffer, then compositor in present_buffer, then
// free again in wl_buffer_release_handler. cancel_buffer goes straight from EGL back to free, and
// destroy_window_surface forces a buffer free when the compositor does not answer.
enum wl_buffer_state : uint32_t {
    WL_BUFFER_FREE = 0,
    WL_BUFFER_LOCKED_BY_EGL = 1,
    WL_BUFFER_LOCKED_BY_COMPOSITOR = 2,
};

// What one connected EGL display holds, from connect_display to free_record. Window surfaces keep
// a pointer to it without a reference, so it has to outlive them.
struct wl_winsys_display {
    wl_display* connection;
    // Set when connect_display opened the connection itself; a connection handed in by the
    // application is left open by free_record.
    int owns_connection;
    orvanta_buffer_sharing* sharing;
    // The registry and the queue exist during connect_display only; both are null in a record that
    // was returned successfully.
    wl_registry* registry;
    wl_event_queue* queue;
    egl_display* display;
    // The DRM descriptor, or -1 for none. Zero is a valid descriptor, so the zeroed allocation is
    // not enough to mark it empty.
    int fd;
    wsialloc_allocator allocator;
    // Tells close_device that the allocator needs terminating, and tells the device event handler
    // that the descriptor is in use and must not be swapped.
    int allocator_open;
    char* device_name;
};

struct wl_window_surface;

// Ties one wl_buffer to its colour buffer. The record is the colour buffer's back-end property and
// is freed by the release hook, so it lives as long as the colour buffer has a reference, which
// can be longer than it stays in the surface's list.
struct wl_window_buffer {
    wl_window_surface* surface;
    // The size the storage was allocated with. acquire_buffer compares it with the window's
    // current size to find buffers left over from before a resize.
    int32_t width;
    int32_t height;
    wl_buffer* buffer;
    // The reference obtained at import belongs to the surface's list; acquire_buffer adds one for
    // EGL and present_buffer adds one for the compositor.
    egl_color_buffer* color_buffer;
    uint32_t state;
    wl_window_buffer* previous;
    wl_window_buffer* next;
    // The resize offset of the frame drawn into this buffer.
    int32_t dx;
    int32_t dy;
};

// The state behind one EGL window surface, handed to EGL as the opaque window data. The mutex
// covers the list, the buffer states and the offsets; the swap interval is accessed atomically
// instead.
struct wl_window_surface {
    wl_winsys_display* winsys;
    // The window's state, one reference held; the window itself may be
    // gone before the surface.
    wl_window_private* window;
    // Release events of the buffers arrive here and frame callbacks on the other queue, so waiting
    // for a free buffer does not run frame_done, and waiting for a frame does not run the release
    // handler.
    wl_event_queue* buffer_queue;
    wl_event_queue* frame_queue;
    // Requests whose replies go to the frame queue are made on this
    // wrapper of the window's surface, so no reply can reach another queue
    // first.
    wl_proxy* frame_surface;
    // The frame reply that the next present has to wait for; null when there is nothing to wait
    // for.
    wl_callback* frame_callback;
    const egl_config* config;
    uint64_t word;
    uint32_t fourcc;
    // Zero means the linear layout. It is chosen from the window's size at creation and kept
    // through later resizes, so all buffers of the surface share one layout.
    uint64_t modifier;
    uint32_t bits_per_pixel;
    // Kept in order of use: acquire_buffer moves the buffer it takes to the tail, so the first
    // free one from the head is the one taken longest ago.
    wl_window_buffer* head;
    wl_window_buffer* tail;
    pthread_mutex_t mutex;
    // Resize offset collected from the window but not yet given to a buffer; acquire_buffer moves
    // it into the buffer it hands out.
    int32_t dx;
    int32_t dy;
    int32_t swap_interval;  // atomic
};

// ---- connection helpers ------------------------------------------------------

void roundtrip_done(void* data, wl_callback*, uint32_t)
{
    *static_cast<int*>(data) = 1;
}

// The listener data is the address of the waiting function's local flag, so the callback has to be
// destroyed before that function returns.
const wl_callback_listener g_roundtrip_listener = {roundtrip_done};

// 0: a read was prepared; 1: events were dispatched instead; -1: failure.
int wl_prepare_read_queue(wl_display* connection, wl_event_queue* queue)
{
    // libwayland refuses to prepare a read while the queue still holds events, so these are
    // dispatched first. Returning 1 after that, instead of going on to poll, lets the caller test
    // its condition again: the event it waits for may be the one just handled, and no other might
    // follow.
    while (wl_display_prepare_read_queue(connection, queue) != 0) {
        int count = wl_display_dispatch_queue_pending(connection, queue);
        if (count < 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "wl_display_dispatch_queue_pending returned %d (%d) before read", count,
                       errno);
            return -1;
        }
        // Nothing was left to dispatch, as when another thread emptied the queue in between, so
        // preparing the read is simply tried again.
        if (count == 0) {
            continue;
        }
        int flushed = wl_display_flush(connection);
        if (flushed < 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "wl_display_flush returned %d (%d) after read\n", flushed, errno);
            return -1;
        }
        return 1;
    }
    // The caller now holds a prepared read and must either read or cancel it; otherwise other
    // threads reading this connection would block.
    return 0;
}

// After a prepared read: 1 events read and dispatched, 0 time-out, -1
// failure. Every path that does not read cancels the prepared read.
int wl_poll_read_queue(wl_display* connection, wl_event_queue* queue, int timeout_ms)
{
    // Requests must go out before sleeping, or the compositor might never see the one whose reply
    // is awaited. EAGAIN means the socket is full for now, which does not stop incoming events
    // from being read.
    int flushed = wl_display_flush(connection);
    if (flushed < 0 && errno != EAGAIN) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_display_flush returned %d (%d) before read\n", flushed, errno);
        wl_display_cancel_read(connection);
        return -1;
    }
    pollfd descriptor = {wl_display_get_fd(connection), POLLIN, 0};
    int polled;
    // A signal restarts the poll with the full time-out, so interruptions can stretch the wait
    // beyond timeout_ms.
    do {
        polled = poll(&descriptor, 1, timeout_ms);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "poll() returned %d (%d); cannot read\n", polled, errno);
        wl_display_cancel_read(connection);
        return -1;
    }
    if (polled == 0) {
        wl_display_cancel_read(connection);
        return 0;
    }
    // POLLIN must stand alone: a hang-up or error flag counts as failure even when data is waiting
    // as well.
    if (descriptor.revents != POLLIN) {
        CDBG_ERROR(CDBG_MODULE_EGL, "poll() returned revents 0x%x; cannot read\n",
                   static_cast<unsigned>(descriptor.revents));
        wl_display_cancel_read(connection);
        return -1;
    }
    // wl_display_read_events uses up the prepared read even when it fails, so no cancel follows.
    // The events read may all belong to other queues, so a result of 1 does not mean that this
    // queue dispatched anything.
    if (wl_display_read_events(connection) < 0 || wl_display_dispatch_queue_pending(connection, queue) < 0) {
        return -1;
    }
    flushed = wl_display_flush(connection);
    if (flushed < 0 && errno != EAGAIN) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wl_display_flush returned %d (%d) after read\n", flushed, errno);
        return -1;
    }
    return 1;
}

// A wl_display.sync whose reply comes to the record's queue, waited for.
void wl_winsys_roundtrip(wl_winsys_display* winsys)
{
    // The wrapper puts the callback on the private queue from the moment it is created. If the
    // queue were set afterwards, another thread dispatching the default queue could take the reply
    // first and this wait would not end.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(winsys->connection));
    if (wrapper == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "roundtrip is NULL");
        return;
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), winsys->queue);
    wl_callback* callback = wl_display_sync(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    if (callback == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "roundtrip is NULL");
        return;
    }
    int done = 0;
    if (wl_callback_add_listener(callback, &g_roundtrip_listener, &done) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Adding roundtrip listener on roundtrip is failed");
        wl_callback_destroy(callback);
        return;
    }
    // Each pass prepares and reads once, with no time-out, until the reply sets the flag. The
    // function returns nothing on failure; callers notice because the global or the descriptor
    // they wanted is still absent.
    while (!done) {
        int error = wl_display_get_error(winsys->connection);
        if (error != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dispatch_queue bailing out due to an error (%d)", error);
            break;
        }
        int prepared = wl_prepare_read_queue(winsys->connection, winsys->queue);
        if (prepared == 0) {
            prepared = wl_poll_read_queue(winsys->connection, winsys->queue, -1);
        }
        if (prepared < 0 || wl_display_get_error(winsys->connection) != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "Failed to dispatch event queue\n");
            break;
        }
    }
    // Also reached after an error with the reply outstanding; destroying the callback keeps a late
    // event from writing to the flag, which is on this stack frame.
    wl_callback_destroy(callback);
}

// Runs when the compositor names its DRM device. The new descriptor and the copy of the name are
// both ready before the old pair is given up, so a failure leaves the record as it was.
void wl_buffer_sharing_alloc_device(void* data, orvanta_buffer_sharing*, const char* name)
{
    auto* winsys = static_cast<wl_winsys_display*>(data);
    // Once authenticated, the allocator works on the descriptor held: a
    // device the compositor names again later is not taken.
    if (winsys->allocator_open) {
        return;
    }
    int fd = winsys_drm_open(name);
    if (fd < 0) {
        return;
    }
    // The event's string is valid only during the handler, so a copy that includes the terminator
    // is kept.
    const size_t size = strlen(name) + 1;
    auto* copy = static_cast<char*>(malloc(size));
    if (copy == nullptr || strcpy_s(copy, size, name) != 0) {
        free(copy);
        winsys_drm_close(fd);
        return;
    }
    // A device named again replaces the one before it.
    if (winsys->fd >= 0) {
        winsys_drm_close(winsys->fd);
    }
    free(winsys->device_name);
    winsys->fd = fd;
    winsys->device_name = copy;
}

const orvanta_buffer_sharing_listener g_sharing_listener = {wl_buffer_sharing_alloc_device};

// Called for each global during the first round trip of connect_display; it binds the one
// interface this back end needs and ignores the rest.
void wl_registry_global_handler(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                uint32_t version)
{
    auto* winsys = static_cast<wl_winsys_display*>(data);
    if (strcmp(interface, "orvanta_buffer_sharing") != 0) {
        return;
    }
    if (static_cast<int32_t>(version) < 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Version of the interface is invalid ");
        return;
    }
    // The version must be equal, not merely high enough: a newer compositor interface is refused
    // just as an older one is.
    if (version != kBufferSharingVersion) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Incompatible orvanta_buffer_sharing version %d, expected %d",
                   static_cast<int>(version), static_cast<int>(kBufferSharingVersion));
        return;
    }
    // If the interface is announced twice, the first binding stays in use.
    if (winsys->sharing != nullptr) {
        return;
    }
    // The new proxy inherits the registry's queue, so its device event arrives on the private
    // queue that the handshake dispatches.
    auto* sharing = static_cast<orvanta_buffer_sharing*>(
        wl_registry_bind(registry, name, &orvanta_buffer_sharing_interface, version));
    if (sharing == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't bind orvanta_buffer_sharing interface");
        return;
    }
    winsys->sharing = sharing;
    orvanta_buffer_sharing_add_listener(sharing, &g_sharing_listener, winsys);
}

void wl_registry_global_remove_handler(void*, wl_registry*, uint32_t) {}

const wl_registry_listener g_registry_listener = {wl_registry_global_handler, wl_registry_global_remove_handler};

// Gives up the allocator, descriptor and name, and resets each one, so a second call does nothing.
// That matters because wl_winsys_authenticate may call it before free_record does. The allocator
// goes first, since it works on the descriptor.
void close_device(wl_winsys_display* winsys)
{
    if (winsys->allocator_open) {
        wsialloc_term(&winsys->allocator);
        winsys->allocator_open = 0;
    }
    if (winsys->fd >= 0) {
        winsys_drm_close(winsys->fd);
        winsys->fd = -1;
    }
    free(winsys->device_name);
    winsys->device_name = nullptr;
}

// Expects the sharing global to be bound. The first round trip brings the device event that fills
// in the descriptor; the allocator is opened on that descriptor only once it is a render node or
// its magic has been sent.
EGLint wl_winsys_authenticate(wl_winsys_display* winsys)
{
    wl_winsys_roundtrip(winsys);
    if (winsys->fd < 0) {
        return EGL_BAD_ACCESS;
    }
    // A render node needs no authentication, and the kernel refuses the
    // magic requests on it.
    if (!winsys_drm_is_render_node(winsys->fd)) {
        uint32_t magic = 0;
        if (winsys_drm_get_magic(winsys->fd, &magic) != 0) {
            close_device(winsys);
            return EGL_BAD_ACCESS;
        }
        orvanta_buffer_sharing_auth(winsys->sharing, magic);
        // Waits until the compositor has processed the authentication request, because the
        // allocator uses the descriptor immediately afterwards.
        wl_winsys_roundtrip(winsys);
    }
    if (wsialloc_init(winsys->fd, &winsys->allocator) != 0) {
        return EGL_BAD_ACCESS;
    }
    winsys->allocator_open = 1;
    return EGL_SUCCESS;
}

// ---- display slots -------------------------------------------------------------

size_t page_size(void)
{
    long size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure; the build-time page size then stands in.
    return size > 0 ? static_cast<size_t>(size) : Utils::PAGE_SIZE;
}

// Whether [address, address + length) can be read, tested without touching
// it: the pages must exist and be resident.
int memory_readable(const void* address, size_t length)
{
    const size_t page = page_size();
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    const uintptr_t aligned = start & ~(page - 1);
    const size_t span = (start - aligned) + length;
    // mlock fails on unmapped addresses instead of raising a signal, and it brings the pages in,
    // so that mincore can then find them resident.
    if (mlock(address, length) != 0) {
        return 0;
    }
    unsigned char residency[2] = {0, 0};
    int readable = mincore(reinterpret_cast<void*>(aligned), span, residency) == 0 && (residency[0] & 1) != 0 &&
                   (span <= page || (residency[1] & 1) != 0);
    if (munlock(address, length) != 0) {
        readable = 0;
    }
    return readable;
}

// Decides whether a native display is a Wayland one by following its first pointers, testing each
// with memory_readable before reading it. A pointer that fails the test gives EGL_SUCCESS with
// *valid at 0, meaning not ours; EGL_BAD_ATTRIBUTE is kept for a non-empty attribute list.
EGLint probe_display(void* native_display, const EGLint* attributes, int* valid)
{
    *valid = 0;
    if (attributes != nullptr && attributes[0] != EGL_NONE) {
        CDBG_ERROR(CDBG_MODULE_EGL, "attrib_list is invalid");
        return EGL_BAD_ATTRIBUTE;
    }
    if (native_display == nullptr) {
        *valid = 1;
        return EGL_SUCCESS;
    }
    if (!memory_readable(native_display, 8)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't dereference provided display pointer\n");
        return EGL_SUCCESS;
    }
    // A wl_display begins with its proxy object, whose first field is the interface pointer; the
    // interface in turn begins with its name.
    const wl_interface* interface = *static_cast<const wl_interface* const*>(native_display);
    if (interface == nullptr || !memory_readable(interface, 8)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't dereference interface of provided display pointer\n");
        return EGL_SUCCESS;
    }
    const char* name = interface->name;
    // Eleven bytes are ten characters and the terminator; checking the last one rejects longer
    // names that merely start with wl_display.
    if (name == nullptr || !memory_readable(name, 11) || memcmp(name, "wl_display", 10) != 0 || name[10] != '\0') {
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't dereference interface name from display\n");
        return EGL_SUCCESS;
    }
    *valid = 1;
    return EGL_SUCCESS;
}

// Takes a record at any stage of connect_display, skipping what was not made yet. Proxies go
// before the queue they are attached to, and everything goes before the connection is closed.
void free_record(wl_winsys_display* winsys)
{
    if (winsys->sharing != nullptr) {
        orvanta_buffer_sharing_destroy(winsys->sharing);
    }
    if (winsys->registry != nullptr) {
        wl_registry_destroy(winsys->registry);
    }
    if (winsys->queue != nullptr) {
        wl_event_queue_destroy(winsys->queue);
    }
    close_device(winsys);
    if (winsys->owns_connection) {
        wl_display_disconnect(winsys->connection);
    }
    free(winsys);
}

void* connect_display(void* native_display, egl_display* display, const EGLint*)
{
    auto* connection = static_cast<wl_display*>(native_display);
    int owns = 0;
    if (connection == nullptr) {
        // A null name lets libwayland choose the compositor from the environment, as it does for
        // ordinary clients.
        connection = wl_display_connect(nullptr);
        if (connection == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "Could not connect to display\n");
            return nullptr;
        }
        owns = 1;
    }
    auto* winsys = static_cast<wl_winsys_display*>(calloc(1, sizeof(wl_winsys_display)));
    if (winsys == nullptr) {
        if (owns) {
            wl_display_disconnect(connection);
        }
        return nullptr;
    }
    winsys->connection = connection;
    winsys->owns_connection = owns;
    winsys->display = display;
    // Must be set before the first free_record below; a zero left by calloc would make
    // close_device close descriptor 0.
    winsys->fd = -1;
    // The handshake's events go to a private queue, so the application's own handlers on the
    // default queue are not run from inside EGL initialisation.
    winsys->queue = wl_display_create_queue(connection);
    if (winsys->queue == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to create event queue\n");
        free_record(winsys);
        return nullptr;
    }
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(connection));
    if (wrapper != nullptr) {
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), winsys->queue);
        winsys->registry = wl_display_get_registry(wrapper);
        wl_proxy_wrapper_destroy(wrapper);
    }
    if (winsys->registry == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to get wayland display registry\n");
        free_record(winsys);
        return nullptr;
    }
    // The listener is in place before the round trip dispatches the queue; global events
    // dispatched without a listener would be lost.
    if (wl_registry_add_listener(winsys->registry, &g_registry_listener, winsys) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Adding registry listener on registry is failed");
        free_record(winsys);
        return nullptr;
    }
    // After this the compositor has announced its globals and the handler has bound the sharing
    // interface, if there was one to bind.
    wl_winsys_roundtrip(winsys);
    if (winsys->sharing == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Display does not have orvanta_buffer_sharing\n");
        free_record(winsys);
        return nullptr;
    }
    if (wl_winsys_authenticate(winsys) != EGL_SUCCESS) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to open/authenticate the allocator\n");
        free_record(winsys);
        return nullptr;
    }
    // Only the handshake needs the registry, so globals that appear later are not seen by this
    // record.
    wl_registry_destroy(winsys->registry);
    winsys->registry = nullptr;
    // The buffer-sharing proxy leaves the private queue before it goes.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(winsys->sharing), nullptr);
    // Nothing may still be attached to the queue here: the registry is gone and the sharing proxy
    // now uses the connection's default queue.
    wl_event_queue_destroy(winsys->queue);
    winsys->queue = nullptr;
    return winsys;
}

void disconnect_display(void* winsys_display)
{
    auto* winsys = static_cast<wl_winsys_display*>(winsys_display);
    if (winsys == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "winsys_dpy is NULL");
        return;
    }
    if (winsys->connection == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "winsys_dpy->wayland_dpy is NULL");
        return;
    }
    free_record(winsys);
}

// Walks attribute and value pairs up to EGL_NONE and returns a pointer to the value, so callers
// can change it in place. Stepping by two keeps a value that happens to equal the attribute from
// matching.
EGLint* find_value(EGLint* list, EGLint attribute)
{
    for (EGLint* pair = list; pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == attribute) {
            return &pair[1];
        }
    }
    return nullptr;
}

// Adds the window bits to each config that matches a row of kConfigFormats, already supports
// pbuffers and is not excluded. With 8, 8, 8 and alpha 0 a config qualifies; with alpha 1 no row
// matches and its surface type stays as it was.
void adjust_configs(void*, EGLint** lists, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        EGLint* list = lists[i];
        EGLint* surface_type = list != nullptr && list[0] != EGL_NONE ? find_value(list, EGL_SURFACE_TYPE) : nullptr;
        if (surface_type == nullptr) {
            CDBG_ERROR(CDBG_MODULE_EGL, "surface_type is NULL");
            return;
        }
        EGLint* red = find_value(list, EGL_RED_SIZE);
        EGLint* green = find_value(list, EGL_GREEN_SIZE);
        EGLint* blue = find_value(list, EGL_BLUE_SIZE);
        EGLint* alpha = find_value(list, EGL_ALPHA_SIZE);
        if (red == nullptr || green == nullptr || blue == nullptr || alpha == nullptr) {
            continue;
        }
        int window_format = 0;
        for (const config_format_row& row : kConfigFormats) {
            window_format |= *alpha == row.alpha && *red == row.red && *green == row.green && *blue == row.blue;
        }
        EGLint* exclusion = find_value(list, kWindowExclusion);
        const int excluded = exclusion != nullptr && (*exclusion & 1) != 0;
        if (window_format && (*surface_type & EGL_PBUFFER_BIT) != 0 && !excluded) {
            *surface_type |= EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
        }
    }
}

const char* get_extensions(void)
{
    return "EGL_KHR_partial_update EGL_EXT_swap_buffers_with_damage EGL_KHR_swap_buffers_with_damage";
}

// ---- window buffers ----------------------------------------------------------

void unlink_buffer(wl_window_surface* surface, wl_window_buffer* buffer)
{
    if (buffer->previous != nullptr) {
        buffer->previous->next = buffer->next;
    } else {
        surface->head = buffer->next;
    }
    if (buffer->next != nullptr) {
        buffer->next->previous = buffer->previous;
    } else {
        surface->tail = buffer->previous;
    }
    buffer->previous = nullptr;
    buffer->next = nullptr;
}

// The caller holds the surface mutex, and the buffer must not be in a list already, since its
// links are overwritten.
void append_buffer(wl_window_surface* surface, wl_window_buffer* buffer)
{
    buffer->previous = surface->tail;
    buffer->next = nullptr;
    if (surface->tail != nullptr) {
        surface->tail->next = buffer;
    } else {
        surface->head = buffer;
    }
    surface->tail = buffer;
}

// Ends the compositor's hold on a buffer. It runs while the buffer queue is dispatched, from
// acquire_buffer or destroy_window_surface, and takes the mutex itself, so neither may dispatch
// with the mutex held.
void wl_buffer_release_handler(void* data, wl_buffer*)
{
    auto* record = static_cast<wl_window_buffer*>(data);
    wl_window_surface* surface = record->surface;
    pthread_mutex_lock(&surface->mutex);
    if (record->state != WL_BUFFER_LOCKED_BY_COMPOSITOR) {
        pthread_mutex_unlock(&surface->mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "Egl color buffer is not locked by compositer, can not be released");
        return;
    }
    record->state = WL_BUFFER_FREE;
    // Read before unlocking: once the buffer is free, another thread may unlink it and drop the
    // list's reference. The compositor's reference, dropped last here, keeps the colour buffer and
    // its record alive until then.
    egl_color_buffer* color_buffer = record->color_buffer;
    pthread_mutex_unlock(&surface->mutex);
    egl_color_buffer_release(color_buffer);
}

const wl_buffer_listener g_buffer_listener = {wl_buffer_release_handler};

// Runs when the colour buffer's last reference goes and frees the wl_buffer and the record with
// it. A colour buffer without a record is left alone, which the failure path of
// wl_window_surface_new_buffer relies on.
void wl_color_buffer_release_hook(egl_color_buffer* color_buffer)
{
    auto* record = static_cast<wl_window_buffer*>(
        egl_color_buffer_get_property(color_buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    if (record == nullptr || record->surface == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl winsys surface of this color buffer is NULL");
        return;
    }
    if (record->state == WL_BUFFER_LOCKED_BY_COMPOSITOR) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Egl color buffer is locked by compositer, can not be killed");
        return;
    }
    if (record->buffer == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "wayland buffer object of this color buffer is NULL");
        return;
    }
    wl_buffer_destroy(record->buffer);
    free(record);
}

// Allocates storage, shares it with the compositor as a wl_buffer and imports the same memory as a
// colour buffer, then adds the record to the list as free. Called without the surface mutex, which
// it takes only for the append. Returns null on failure, with the list unchanged.
wl_window_buffer* wl_window_surface_new_buffer(wl_window_surface* surface, int32_t width, int32_t height)
{
    wl_winsys_display* winsys = surface->winsys;
    uint64_t word = surface->word;
    if (!cobj_format_is_supported(word) || cobj_format_is_yuv(&word) || word == EGL_FORMAT_WORD_NO_WINDOW) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Only RGB(A) formats are supported.");
        return nullptr;
    }
    const uint64_t size = wsialloc_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    uint32_t stride = 0;
    int32_t fd = -1;
    wsialloc_layout layout = {};
    int result;
    // The compressed layout also needs the plane description in layout for the import below; the
    // linear one needs only a stride.
    if (surface->modifier != 0) {
        wsialloc_request request = {surface->fourcc, 0, -1};
        result = wsialloc_alloc_vrlc(&winsys->allocator, size, &request, &layout);
        stride = request.stride;
        fd = request.fd;
    } else {
        result = wsialloc_alloc(&winsys->allocator, surface->fourcc, size, &stride, &fd);
    }
    if (result != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to allocate backing storage with error = %d", result);
        return nullptr;
    }
    if (fd < 0) {
        return nullptr;
    }
    // The 64-bit modifier travels as two 32-bit halves, high half first, as the protocol has no
    // 64-bit integer. From here on the descriptor is still this function's to close, because
    // libwayland sends a duplicate.
    wl_buffer* buffer = orvanta_buffer_sharing_create_buffer(
        winsys->sharing, width, height, stride, surface->fourcc, static_cast<uint32_t>(surface->modifier >> 32),
        static_cast<uint32_t>(surface->modifier & 0xFFFFFFFFu), fd);
    if (buffer == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Failed to allocate new wl_buffer");
        close(fd);
        return nullptr;
    }
    // Sends release events to the surface's own queue. No release can come before the first
    // attach, so setting the queue after creation loses nothing.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(buffer), surface->buffer_queue);
    egl_color_buffer_desc desc = {};
    desc.width = static_cast<uint32_t>(width);
    desc.height = static_cast<uint32_t>(height);
    desc.format = word;
    desc.y_inverted = 1;
    desc.config = surface->config;
    desc.import_option = 1;
    desc.stride = static_cast<int32_t>(stride);
    egl_color_buffer* color_buffer;
    if (surface->modifier != 0) {
        egl_plane_import planes = {};
        wsialloc_vrlc_plane_desc(&layout, fd, &planes);
        color_buffer = egl_color_buffer_import_planes(winsys->display, &planes, &desc, wl_color_buffer_release_hook);
    } else {
        color_buffer = egl_color_buffer_import_single(winsys->display, 2, &fd, &desc, wl_color_buffer_release_hook);
    }
    wl_window_buffer* record = nullptr;
    if (color_buffer == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't allocate import EGL color buffer from GEM");
    } else {
        record = static_cast<wl_window_buffer*>(calloc(1, sizeof(wl_window_buffer)));
        if (record != nullptr) {
            *record = {surface, width, height, buffer, color_buffer, WL_BUFFER_FREE, nullptr, nullptr, 0, 0};
            // The record is the listener's data, which is how a release event finds its surface
            // and colour buffer.
            wl_buffer_add_listener(buffer, &g_buffer_listener, record);
        }
        if (record == nullptr ||
            !egl_color_buffer_set_property(color_buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND, record)) {
            // The hook finds no record and leaves the wl_buffer to us.
            egl_color_buffer_release(color_buffer);
            free(record);
            record = nullptr;
        }
    }
    if (record == nullptr) {
        wl_buffer_destroy(buffer);
        close(fd);
        return nullptr;
    }
    close(fd);
    pthread_mutex_lock(&surface->mutex);
    append_buffer(surface, record);
    pthread_mutex_unlock(&surface->mutex);
    return record;
}

// ---- window surface slots -------------------------------------------------------

EGLint create_window_surface(void* winsys_display, void* native_window, egl_surface*, const egl_config* config,
                             void** window_data, uint64_t* format, int protected_content)
{
    auto* winsys = static_cast<wl_winsys_display*>(winsys_display);
    if (native_window == nullptr) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    if (protected_content != 0) {
        return EGL_BAD_MATCH;
    }
    // The window may come from the system's libwayland-egl as well as from
    // this library: it is read through its state, whichever made it.
    wl_window_private* window = nullptr;
    switch (wl_window_private_of(static_cast<wl_egl_window*>(native_window), &window)) {
    case WL_WINDOW_PRIVATE_OK:
        break;
    case WL_WINDOW_PRIVATE_NOT_A_WINDOW:
        return EGL_BAD_NATIVE_WINDOW;
    case WL_WINDOW_PRIVATE_UNAVAILABLE:
        return EGL_BAD_ALLOC;
    }
    pthread_mutex_lock(&window->mutex);
    const int32_t width = window->width;
    const int32_t height = window->height;
    pthread_mutex_unlock(&window->mutex);
    EGLint alpha, red, green, blue;
    if (!egl_config_get_attribute(config, EGL_ALPHA_SIZE, &alpha) ||
        !egl_config_get_attribute(config, EGL_RED_SIZE, &red) ||
        !egl_config_get_attribute(config, EGL_GREEN_SIZE, &green) ||
        !egl_config_get_attribute(config, EGL_BLUE_SIZE, &blue)) {
        return EGL_BAD_MATCH;
    }
    // Used when no table row matches the config's channel sizes.
    uint32_t code = DRM_FORMAT_ABGR8888;
    for (const config_format_row& row : kConfigFormats) {
        if (alpha == row.alpha && red == row.red && green == row.green && blue == row.blue) {
            code = row.fourcc;
            break;
        }
    }
    // Stays 0, the linear layout, unless the format is listed and both sides reach the minimum:
    // ABGR8888 at 33 × 33 is compressed, at 33 × 32 or as RGB565 at any size it is not.
    uint64_t modifier = 0;
    for (uint32_t compressible : kCompressibleFormats) {
        if (code == compressible && width >= kCompressedMinExtent && height >= kCompressedMinExtent) {
            modifier = VRLC_MODIFIER;
        }
    }
    const uint64_t word = egl_drm_format_to_pixel_format(code, modifier);
    if (word == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "fourcc format is not supported");
        return EGL_BAD_MATCH;
    }
    if (!egl_format_is_window_format(word)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl color buffer is invalidate");
        return EGL_BAD_MATCH;
    }
    // Taken after the checks above, so their early returns have nothing to undo; from here each
    // failure must release it.
    if (!wl_window_private_retain(window)) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    auto* surface = static_cast<wl_window_surface*>(calloc(1, sizeof(wl_window_surface)));
    if (surface == nullptr) {
        wl_window_private_release(window);
        return EGL_BAD_ALLOC;
    }
    surface->winsys = winsys;
    surface->window = window;
    surface->config = config;
    surface->word = word;
    surface->fourcc = code;
    surface->modifier = modifier;
    surface->bits_per_pixel = egl_format_bits_per_pixel(word);
    // EGL's default interval, so presents are paced by frame callbacks until set_swap_interval
    // says otherwise.
    surface->swap_interval = 1;
    surface->buffer_queue = wl_display_create_queue(winsys->connection);
    surface->frame_queue = surface->buffer_queue != nullptr ? wl_display_create_queue(winsys->connection) : nullptr;
    if (surface->frame_queue != nullptr) {
        surface->frame_surface = static_cast<wl_proxy*>(wl_proxy_create_wrapper(window->handle));
        if (surface->frame_surface != nullptr) {
            wl_proxy_set_queue(surface->frame_surface, surface->frame_queue);
        }
    }
    // A missing wrapper also covers a failure of either queue, as each step depends on the one
    // before. The mutex is the last thing that can fail, so this path never has one to destroy.
    // The wrapper goes before the queue it is attached to.
    if (surface->frame_surface == nullptr || pthread_mutex_init(&surface->mutex, nullptr) != 0) {
        if (surface->frame_surface != nullptr) {
            wl_proxy_wrapper_destroy(surface->frame_surface);
        }
        if (surface->frame_queue != nullptr) {
            wl_event_queue_destroy(surface->frame_queue);
        }
        if (surface->buffer_queue != nullptr) {
            wl_event_queue_destroy(surface->buffer_queue);
        }
        wl_window_private_release(window);
        free(surface);
        return EGL_BAD_ALLOC;
    }
    *window_data = surface;
    *format = word;
    return EGL_SUCCESS;
}

// Hands EGL a buffer of the window's current size: a free one if there is one, a new one while
// fewer than kMaxBuffers are listed, or else the next one the compositor releases. The caller
// receives its own reference.
EGLint acquire_buffer(void*, void* window_data, egl_color_buffer** out)
{
    if (out == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Pointer to EGL color buffer is NULL ");
        return EGL_BAD_ALLOC;
    }
    *out = nullptr;
    auto* surface = static_cast<wl_window_surface*>(window_data);
    wl_window_private* window = surface->window;
    // Size and offset are read together, and the offset is cleared under the same lock, so each
    // resize offset is taken once.
    pthread_mutex_lock(&window->mutex);
    const int32_t width = window->width;
    const int32_t height = window->height;
    const int32_t dx = window->dx;
    const int32_t dy = window->dy;
    window->dx = 0;
    window->dy = 0;
    pthread_mutex_unlock(&window->mutex);
    // Added, not replaced: a frame still waiting for its present (on the
    // completion thread) has not used the offset taken before this one.
    pthread_mutex_lock(&surface->mutex);
    surface->dx += dx;
    surface->dy += dy;
    pthread_mutex_unlock(&surface->mutex);
    // Comes after the offset was saved in the surface, so a refused acquire does not lose it: 5
    // saved now and 3 at the next call reach the buffer as 8.
    if (width <= 0 || height <= 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "width or height of native window is invalid ");
        return EGL_BAD_ALLOC;
    }
    wl_display* connection = surface->winsys->connection;
    // Applies release events that were already read from the socket, so those buffers count as
    // free below; this call does not wait for more.
    if (wl_display_dispatch_queue_pending(connection, surface->buffer_queue) < 0) {
        return EGL_BAD_ALLOC;
    }
    wl_window_buffer* taken = nullptr;
    for (;;) {
        pthread_mutex_lock(&surface->mutex);
        // Free buffers of another size are stale: released now (outside the
        // mutex, as the last reference runs the hook).
        wl_window_buffer* stale = nullptr;
        for (wl_window_buffer* buffer = surface->head; buffer != nullptr;) {
            wl_window_buffer* next = buffer->next;
            if (buffer->state == WL_BUFFER_FREE && (buffer->width != width || buffer->height != height)) {
                unlink_buffer(surface, buffer);
                // The buffer is out of the surface's list, so its next link can serve to chain the
                // stale ones until the mutex is dropped.
                buffer->next = stale;
                stale = buffer;
            }
            buffer = next;
        }
        // Counted after the stale buffers left: with three listed, one of them free and of an old
        // size, two remain and a new one can be made at once. Old-sized buffers still held by the
        // compositor do count.
        uint32_t listed = 0;
        for (wl_window_buffer* buffer = surface->head; buffer != nullptr; buffer = buffer->next) {
            if (taken == nullptr && buffer->state == WL_BUFFER_FREE) {
                taken = buffer;
            }
            ++listed;
        }
        if (taken != nullptr) {
            // Marked before the mutex is dropped, so no other caller can take the same buffer.
            taken->state = WL_BUFFER_LOCKED_BY_EGL;
        }
        pthread_mutex_unlock(&surface->mutex);
        while (stale != nullptr) {
            // Read before the release, which may free the record through the hook.
            wl_window_buffer* next = stale->next;
            stale->next = nullptr;
            egl_color_buffer_release(stale->color_buffer);
            stale = next;
        }
        if (taken != nullptr) {
            break;
        }
        if (listed < kMaxBuffers) {
            taken = wl_window_surface_new_buffer(surface, width, height);
            if (taken == nullptr) {
                return EGL_BAD_ALLOC;
            }
            pthread_mutex_lock(&surface->mutex);
            taken->state = WL_BUFFER_LOCKED_BY_EGL;
            pthread_mutex_unlock(&surface->mutex);
            break;
        }
        if (listed > kMaxBuffers) {
            CDBG_ERROR(CDBG_MODULE_EGL, "The number of buffers exceeds the limit");
            return EGL_BAD_ALLOC;
        }
        // The limit is reached and no buffer is free, so this blocks until the buffer queue gets
        // an event. The loop then looks again, since the buffer released may be of an old size and
        // has to be replaced.
        if (wl_display_dispatch_queue(connection, surface->buffer_queue) < 0) {
            return EGL_BAD_ALLOC;
        }
    }
    pthread_mutex_lock(&surface->mutex);
    // The offset belongs to the frame drawn into this buffer, whenever
    // earlier frames reach their present.
    taken->dx = surface->dx;
    taken->dy = surface->dy;
    surface->dx = 0;
    surface->dy = 0;
    // Moving the buffer to the tail keeps the list in order of use, so free buffers are taken in
    // turn.
    unlink_buffer(surface, taken);
    append_buffer(surface, taken);
    // Each acquire counts as one frame for buffers whose contents are known, the one just taken
    // included. Age 0 stands for undefined contents and must stay 0, or EGL would report old
    // pixels as usable.
    for (wl_window_buffer* buffer = surface->head; buffer != nullptr; buffer = buffer->next) {
        if (egl_color_buffer_get_age(buffer->color_buffer) != 0) {
            egl_color_buffer_increment_age(buffer->color_buffer);
        }
    }
    pthread_mutex_unlock(&surface->mutex);
    // EGL's own reference, apart from the list's, so the colour buffer survives if the surface
    // drops it from the list while EGL still draws.
    egl_color_buffer_retain(taken->color_buffer);
    *out = taken->color_buffer;
    return EGL_SUCCESS;
}

// Runs inside present_buffer's wait on the frame queue. A callback fires once, so it is destroyed
// here, and clearing the field is what ends that wait.
void frame_done(void* data, wl_callback* callback, uint32_t)
{
    auto* surface = static_cast<wl_window_surface*>(data);
    wl_callback_destroy(callback);
    if (surface->frame_callback == callback) {
        surface->frame_callback = nullptr;
    }
}

const wl_callback_listener g_frame_listener = {frame_done};

// Waits for the previous frame's callback, marks the buffer as the compositor's, requests the next
// callback and commits. Returns 1 when the frame was committed and 0 when it was not; on a 0 the
// compositor has taken no reference.
int present_buffer(void*, void* window_data, egl_color_buffer* color_buffer, EGLint, const EGLint*, egl_display*)
{
    auto* surface = static_cast<wl_window_surface*>(window_data);
    wl_window_private* window = surface->window;
    if (!wl_window_surface_alive(window)) {
        return 0;
    }
    wl_display* connection = surface->winsys->connection;
    // Throttles to one frame in flight. A positive result from either helper only means that
    // events were handled, so the field is tested again each time.
    while (surface->frame_callback != nullptr) {
        int error = wl_display_get_error(connection);
        if (error != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dispatch_queue bailing out due to an error (%d)", error);
            return 0;
        }
        int prepared = wl_prepare_read_queue(connection, surface->frame_queue);
        if (prepared < 0) {
            return 0;
        }
        if (prepared > 0) {
            continue;
        }
        int read = wl_poll_read_queue(connection, surface->frame_queue, kFrameWaitMs);
        if (read < 0) {
            return 0;
        }
        // Compositors may hold back frame callbacks for a hidden window. After a poll that ran
        // out, the callback is given up and this frame goes ahead, so rendering slows down but
        // does not hang.
        if (read == 0 && surface->frame_callback != nullptr) {
            wl_callback_destroy(surface->frame_callback);
            surface->frame_callback = nullptr;
        }
    }
    auto* record = static_cast<wl_window_buffer*>(
        egl_color_buffer_get_property(color_buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    if (record == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "No private data found for buffer");
        return 0;
    }
    if (wl_display_get_error(connection) != 0) {
        return 0;
    }
    pthread_mutex_lock(&surface->mutex);
    // Kept so that a failed callback request can put the buffer back as it was. The new state must
    // be set before the commit, or a quick release event would find the buffer not locked by the
    // compositor and be refused.
    const uint32_t previous_state = record->state;
    record->state = WL_BUFFER_LOCKED_BY_COMPOSITOR;
    pthread_mutex_unlock(&surface->mutex);
    auto* target = reinterpret_cast<wl_surface*>(window->handle);
    if (__atomic_load_n(&surface->swap_interval, __ATOMIC_ACQUIRE) != 0) {
        // A frame request applies to the next commit, so it comes before the one below; asking
        // after it would tie the callback to the following frame.
        wl_callback* callback = wl_surface_frame(reinterpret_cast<wl_surface*>(surface->frame_surface));
        if (callback == nullptr) {
            pthread_mutex_lock(&surface->mutex);
            record->state = previous_state;
            pthread_mutex_unlock(&surface->mutex);
            return 0;
        }
        surface->frame_callback = callback;
        wl_callback_add_listener(callback, &g_frame_listener, surface);
    } else {
        wl_callback* callback = wl_display_sync(connection);
        if (callback == nullptr) {
            pthread_mutex_lock(&surface->mutex);
            record->state = previous_state;
            pthread_mutex_unlock(&surface->mutex);
            return 0;
        }
        // Destroyed at once and not stored, so with interval 0 the next present has no callback to
        // wait for.
        wl_callback_destroy(callback);
    }
    pthread_mutex_lock(&surface->mutex);
    const int32_t dx = record->dx;
    const int32_t dy = record->dy;
    // Cleared once used, so the window's shift is applied with a single commit.
    record->dx = 0;
    record->dy = 0;
    pthread_mutex_unlock(&surface->mutex);
    // The compositor's reference is taken before the commit: another thread
    // that reads the connection may see the release before this one returns.
    egl_color_buffer_retain(color_buffer);
    wl_surface_attach(target, record->buffer, dx, dy);
    wl_surface_damage(target, 0, 0, kWholeSurface, kWholeSurface);
    wl_surface_commit(target);
    // Commits only queue requests in the client; the flush sends them now instead of when
    // something next reads the connection.
    wl_display_flush(connection);
    return 1;
}

// Detaches the window's content so the compositor lets go of its buffers, waits a limited time for
// each release, then drops the list's references and the queues. The window reference goes near
// the end, since its handle is needed for the detach.
void destroy_window_surface(void*, void* window_data)
{
    auto* surface = static_cast<wl_window_surface*>(window_data);
    if (surface == nullptr) {
        return;
    }
    wl_display* connection = surface->winsys->connection;
    wl_window_private* window = surface->window;
    if (surface->frame_callback != nullptr) {
        // Must go before the frame queue is destroyed; it also keeps frame_done from running with
        // a freed surface.
        wl_callback_destroy(surface->frame_callback);
        surface->frame_callback = nullptr;
    }
    if (wl_window_surface_alive(window)) {
        auto* target = reinterpret_cast<wl_surface*>(window->handle);
        // Committing a null buffer unmaps the surface, after which the compositor no longer needs
        // the last buffer and can release it.
        wl_surface_attach(target, nullptr, 0, 0);
        wl_surface_commit(target);
        wl_display_flush(connection);
    }
    pthread_mutex_lock(&surface->mutex);
    wl_window_buffer* buffer = surface->head;
    while (buffer != nullptr) {
        if (buffer->state == WL_BUFFER_LOCKED_BY_COMPOSITOR) {
            // Dropped while dispatching, because the release handler locks this same mutex.
            pthread_mutex_unlock(&surface->mutex);
            int result = -1;
            int error = wl_display_get_error(connection);
            if (error != 0) {
                CDBG_ERROR(CDBG_MODULE_EGL, "dispatch_queue bailing out due to an error (%d)", error);
            } else {
                result = wl_prepare_read_queue(connection, surface->buffer_queue);
                if (result == 0) {
                    result = wl_poll_read_queue(connection, surface->buffer_queue, kFrameWaitMs);
                }
            }
            pthread_mutex_lock(&surface->mutex);
            if (result > 0) {
                buffer = surface->head;  // the list may have changed meanwhile
                continue;
            }
            // Reached after an error or a silent time-out. The buffer is treated as released: the
            // compositor's reference is dropped here, and the next pass finds it free and drops
            // the list's reference. Setting it free first matters, as the hook refuses a buffer
            // still locked by the compositor.
            if (buffer->state == WL_BUFFER_LOCKED_BY_COMPOSITOR) {
                buffer->state = WL_BUFFER_FREE;
                pthread_mutex_unlock(&surface->mutex);
                egl_color_buffer_release(buffer->color_buffer);
                pthread_mutex_lock(&surface->mutex);
            }
            buffer = surface->head;
            continue;
        }
        unlink_buffer(surface, buffer);
        pthread_mutex_unlock(&surface->mutex);
        // Drops the list's reference. If EGL still holds one from acquire_buffer, the colour
        // buffer and its record live on until that is released.
        egl_color_buffer_release(buffer->color_buffer);
        pthread_mutex_lock(&surface->mutex);
        buffer = surface->head;
    }
    pthread_mutex_unlock(&surface->mutex);
    pthread_mutex_destroy(&surface->mutex);
    // The wrapper precedes its frame queue, and both queues are destroyed once the list is empty.
    wl_proxy_wrapper_destroy(surface->frame_surface);
    wl_event_queue_destroy(surface->frame_queue);
    wl_event_queue_destroy(surface->buffer_queue);
    wl_window_private_release(window);
    free(surface);
}

void set_swap_interval(void*, void* window_data, EGLint interval)
{
    auto* surface = static_cast<wl_window_surface*>(window_data);
    if (surface != nullptr) {
        // Pairs with the acquire load in present_buffer, which may run on another thread. That
        // code distinguishes only zero from non-zero: 1 and 2 both wait for a single frame
        // callback.
        __atomic_store_n(&surface->swap_interval, interval, __ATOMIC_RELEASE);
    }
}

// Reports the window's present size, which after a resize can differ from that of the buffer being
// drawn. Width and height are loaded separately without the window mutex, so a pair of queries can
// straddle a resize.
uint32_t query_window_attribute(void* window_data, EGLint attribute)
{
    auto* surface = static_cast<wl_window_surface*>(window_data);
    if (surface == nullptr) {
        return EGL_QUERY_WINDOW_UNKNOWN;
    }
    if (attribute == EGL_WIDTH) {
        return static_cast<uint32_t>(__atomic_load_n(&surface->window->width, __ATOMIC_RELAXED));
    }
    if (attribute == EGL_HEIGHT) {
        return static_cast<uint32_t>(__atomic_load_n(&surface->window->height, __ATOMIC_RELAXED));
    }
    return EGL_QUERY_WINDOW_UNKNOWN;
}

// Returns an acquired buffer that will not be presented to the free state, so the next acquire can
// use it. The reference that acquire_buffer gave the caller is not dropped here.
void cancel_buffer(void*, void* window_data, egl_color_buffer* color_buffer)
{
    auto* surface = static_cast<wl_window_surface*>(window_data);
    auto* record = static_cast<wl_window_buffer*>(
        egl_color_buffer_get_property(color_buffer, EGL_COLOR_BUFFER_PROPERTY_BACKEND));
    if (record == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "No private data found for buffer");
        return;
    }
    if (record->state != WL_BUFFER_LOCKED_BY_EGL) {
        CDBG_ERROR(CDBG_MODULE_EGL, "color buffer status is not locked by EGL, can not be cancel");
        return;
    }
    pthread_mutex_lock(&surface->mutex);
    // Being in this surface's list is what proves the buffer belongs to it; a buffer of another
    // surface is reported and left unchanged.
    int found = 0;
    for (wl_window_buffer* buffer = surface->head; buffer != nullptr; buffer = buffer->next) {
        found |= buffer == record;
    }
    if (found) {
        record->state = WL_BUFFER_FREE;
    }
    pthread_mutex_unlock(&surface->mutex);
    if (!found) {
        CDBG_ERROR(CDBG_MODULE_EGL, "color buffer status is not belong to this surface, can not be cancel");
    }
}

EGLint create_image_from_buffer(void* winsys_display, EGLenum target, egl_context*, EGLClientBuffer buffer,
                                const EGLint* attributes, egl_color_buffer** out)
{
    auto* winsys = static_cast<wl_winsys_display*>(winsys_display);
    return winsys_create_dmabuf_image(winsys != nullptr ? winsys->display : nullptr, target, buffer, attributes, out);
}

// The dma-buf attribute list first, then the target: the reverse order of
// the GBM back end.
EGLint check_image_attribute(EGLenum target, EGLint attribute)
{
    if (winsys_check_dmabuf_image_attribute(EGL_LINUX_DMA_BUF_EXT, attribute) != EGL_SUCCESS) {
        return EGL_BAD_PARAMETER;
    }
    return target == EGL_LINUX_DMA_BUF_EXT ? EGL_SUCCESS : EGL_BAD_MATCH;
}

// The string belongs to the display record and is freed on disconnect, so callers must not free it
// or keep it longer.
const char* get_device_name(void* winsys_display)
{
    auto* winsys = static_cast<wl_winsys_display*>(winsys_display);
    return winsys != nullptr ? winsys->device_name : nullptr;
}

// Passes another client's magic on to the compositor. The request has no reply that is awaited
// here, so success means it was queued, not that the compositor accepted it.
EGLint authenticate_magic(void* winsys_display, uint32_t magic)
{
    auto* winsys = static_cast<wl_winsys_display*>(winsys_display);
    orvanta_buffer_sharing_auth(winsys->sharing, magic);
    return EGL_SUCCESS;
}

// Filled by position, so the entries, empty ones included, must keep the order of egl_winsys_ops;
// an entry added or dropped in the middle would shift every later slot.
const egl_winsys_ops g_wayland = {
    probe_display,
    connect_display,
    nullptr,  // get_extra_config_attributes
    disconnect_display,
    adjust_configs,
    get_extensions,
    create_window_surface,
    nullptr,  // create_pixmap_surface
    destroy_window_surface,
    acquire_buffer,
    present_buffer,
    nullptr,  // get_pixmap_format
    nullptr,
    create_image_from_buffer,
    nullptr,
    nullptr,
    nullptr,  // wait_native
    set_swap_interval,
    query_window_attribute,
    nullptr,  // create_native_sync
    nullptr,  // get_native_sync_attribute
    cancel_buffer,
    nullptr,  // platform_window_handle
    nullptr,  // platform_pixmap_handle
    check_image_attribute,
    get_device_name,
    authenticate_magic,
    nullptr,  // set_single_buffer
    nullptr,  // present_single_buffer
    nullptr,  // get_client_buffer_fd
    nullptr,  // query_image_source_state
};

}  // namespace

// The placeholder table is returned by a function of this same name, so a program can link only
// one of the two.
const egl_winsys_ops* egl_winsys_get_implementation_wayland(void)
{
    return &g_wayland;
}

// Records the size of a queued swap in the window's state. The window data is opaque and shared by
// all back ends, so the table pointer is compared first: the cast below holds only for surfaces
// made through this table.
void egl_winsys_wayland_swap_queued(const egl_winsys_ops* ops, void* window_data, int32_t width, int32_t height)
{
    // Set here, in swap order, and not where the present runs: a present of
    // an earlier frame finishing late must not bring back its size.
    if (ops != &g_wayland || window_data == nullptr) {
        return;
    }
    wl_window_private_set_attached(static_cast<wl_window_surface*>(window_data)->window, width, height);
}
