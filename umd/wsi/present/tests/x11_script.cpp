/*
 * Puts its own versions of some xcb, DRI3, Present and xshmfence calls under the libraries' names,
 * so that the driver's calls land here first. The Present and PutImage calls are recorded and
 * passed on to the real function, while the DRI3 imports are recorded and replaced with ordinary
 * pixmap or Sync fence requests under the same ids. One mutex guards the record, and two atomic
 * switches decide whether DRI3 is announced and whether presents are held back. A test starts with
 * Reset, reads results through Snapshot and ends with Deactivate.
 */
#include "umd/wsi/present/tests/x11_script.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

// The library's header declares C functions without saying so.
extern "C" {
#include <X11/xshmfence.h>
}
#include <xcb/dri3.h>
#include <xcb/present.h>
#include <xcb/shm.h>
#include <xcb/sync.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace X11Script {

namespace {

// Guards g_record alone, which the replaced calls fill from whatever thread they run on while a
// test copies it.
std::mutex g_lock;
Record g_record;
// The two switches are atomic because the replaced calls read them without holding g_lock.
std::atomic<bool> g_dri3{false};
std::atomic<bool> g_swallow{false};

// The real function: the next definition after this binary's own or, when
// the binary does not link the library itself (the linker drops a library
// that no code left in the binary calls, as in optimised builds), the one
// in the library the driver loaded with it.
template <typename F>
F Real(const char* name, const char* library)
{
    // RTLD_NEXT skips this binary's own definition; a plain lookup by name could find the
    // replacement again and recurse without end.
    void* real = dlsym(RTLD_NEXT, name);
    if (real == nullptr) {
        // RTLD_NOLOAD only finds a library that is already in the process, so the copy the driver
        // uses is preferred to loading one. The handle is never closed, which keeps the returned
        // pointer valid for the callers that cache it.
        void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) {
            handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        }
        real = handle != nullptr ? dlsym(handle, name) : nullptr;
    }
    return reinterpret_cast<F>(real);
}

}  // namespace

void Reset(bool dri3)
{
    // The record and the DRI3 switch start afresh, but g_swallow keeps its value; Deactivate is
    // what clears it.
    std::lock_guard<std::mutex> lock(g_lock);
    g_record = Record{};
    g_dri3.store(dri3);
}

void Deactivate()
{
    // Only the switches change. The record stays, so Snapshot still works after the script has
    // ended.
    g_dri3.store(false);
    g_swallow.store(false);
}

void SwallowPresents(bool swallow)
{
    g_swallow.store(swallow);
}

Record Snapshot()
{
    // The copy is finished before the lock is released, so a test can walk the result while later
    // calls append to g_record.
    std::lock_guard<std::mutex> lock(g_lock);
    return g_record;
}

}  // namespace X11Script

using X11Script::g_dri3;
using X11Script::g_lock;
using X11Script::g_record;
using X11Script::g_swallow;
using X11Script::Real;

extern "C" {

const xcb_query_extension_reply_t* xcb_get_extension_data(xcb_connection_t* c, xcb_extension_t* ext)
{
    // Looked up on the first call and kept; C++ makes the initialisation of a local static
    // thread-safe.
    static const auto real =
        Real<const xcb_query_extension_reply_t* (*)(xcb_connection_t*, xcb_extension_t*)>("xcb_get_extension_data", "libxcb.so.1");
    // Compares the extension's name, not its address, so it matches whichever descriptor the
    // caller passes.
    if (g_dri3.load() && ext != nullptr && strcmp(ext->name, "DRI3") == 0) {
        // Static because the caller receives a pointer that it does not free, as with xcb's own
        // cached replies. Only the present flag is set; the other fields stay 0.
        static xcb_query_extension_reply_t present = [] {
            xcb_query_extension_reply_t reply{};
            reply.present = 1;
            return reply;
        }();
        return &present;
    }
    return real(c, ext);
}

xcb_void_cookie_t xcb_dri3_pixmap_from_buffer_checked(xcb_connection_t* c, xcb_pixmap_t pixmap,
                                                      xcb_drawable_t drawable, uint32_t size, uint16_t width,
                                                      uint16_t height, uint16_t stride, uint8_t depth, uint8_t bpp,
                                                      int32_t pixmap_fd)
{
    X11Script::PixmapFromBuffer call{pixmap, drawable, size, width, height, stride, depth, bpp, pixmap_fd, 0, 0};
    struct stat st {};
    // Must come before the close below: afterwards the number is invalid or may already belong to
    // another file. The inode still tells which file was handed over when the number has been
    // reused.
    if (fstat(pixmap_fd, &st) == 0) {
        call.inode = st.st_ino;
        call.fileSize = st.st_size;
    }
    // The server owns the descriptor once the request is sent.
    close(pixmap_fd);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_record.pixmaps.push_back(call);
    }
    // Creates an empty pixmap with the id, size and depth the driver chose, so later requests
    // naming it are valid. The buffer's contents do not reach it. The checked variant gives a
    // cookie whose error the driver can ask for, as with the call it replaces.
    return xcb_create_pixmap_checked(c, depth, pixmap, drawable, width, height);
}

xcb_void_cookie_t xcb_dri3_pixmap_from_buffers_checked(xcb_connection_t* c, xcb_pixmap_t pixmap, xcb_window_t window,
                                                       uint8_t, uint16_t width, uint16_t height, uint32_t stride0,
                                                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                       uint32_t, uint8_t depth, uint8_t bpp, uint64_t,
                                                       const int32_t* buffers)
{
    // Only the first plane is used. The size is 0 because this request carries none, the stride is
    // kept in 16 bits, and inode and file size stay 0 as no fstat is made here.
    X11Script::PixmapFromBuffer call{pixmap, window, 0, width, height, static_cast<uint16_t>(stride0), depth, bpp,
                                     buffers[0], 0, 0};
    close(buffers[0]);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_record.pixmaps.push_back(call);
    }
    return xcb_create_pixmap_checked(c, depth, pixmap, window, width, height);
}

xcb_void_cookie_t xcb_dri3_fence_from_fd(xcb_connection_t* c, xcb_drawable_t drawable, uint32_t fence,
                                         uint8_t initially_triggered, int32_t fence_fd)
{
    // F_GETFD fails on a closed descriptor, so this notes whether the driver handed over a live
    // one. It has to be asked before the close.
    const bool open = fcntl(fence_fd, F_GETFD) >= 0;
    close(fence_fd);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_record.fences.push_back({drawable, fence, initially_triggered, open});
    }
    // The Sync fence takes the same id, so a present that names it as its idle fence refers to
    // something the server knows.
    return xcb_sync_create_fence(c, drawable, fence, initially_triggered);
}

int xshmfence_await(struct xshmfence* f)
{
    static const auto realAwait = Real<int (*)(struct xshmfence*)>("xshmfence_await", "libxshmfence.so.1");
    if (g_dri3.load()) {
        // The server would have triggered it when the pixmap went idle.
        static const auto realTrigger = Real<int (*)(struct xshmfence*)>("xshmfence_trigger", "libxshmfence.so.1");
        // Triggering first lets the real await below return at once instead of blocking on a
        // server that never saw the shared memory.
        realTrigger(f);
        // The lock ends with this block, so the await below does not hold up other threads that
        // record.
        std::lock_guard<std::mutex> lock(g_lock);
        ++g_record.fenceAwaits;
    }
    return realAwait(f);
}

xcb_void_cookie_t xcb_present_pixmap(xcb_connection_t* c, xcb_window_t window, xcb_pixmap_t pixmap, uint32_t serial,
                                     xcb_xfixes_region_t valid, xcb_xfixes_region_t update, int16_t x_off,
                                     int16_t y_off, xcb_randr_crtc_t target_crtc, xcb_sync_fence_t wait_fence,
                                     xcb_sync_fence_t idle_fence, uint32_t options, uint64_t target_msc,
                                     uint64_t divisor, uint64_t remainder, uint32_t notifies_len,
                                     const xcb_present_notify_t* notifies)
{
    static const auto real = Real<xcb_void_cookie_t (*)(
        xcb_connection_t*, xcb_window_t, xcb_pixmap_t, uint32_t, xcb_xfixes_region_t, xcb_xfixes_region_t, int16_t,
        int16_t, xcb_randr_crtc_t, xcb_sync_fence_t, xcb_sync_fence_t, uint32_t, uint64_t, uint64_t, uint64_t,
        uint32_t, const xcb_present_notify_t*)>("xcb_present_pixmap", "libxcb-present.so.0");
    {
        // Recorded before the swallow test, so a present that is held back still shows up in
        // Snapshot.
        std::lock_guard<std::mutex> lock(g_lock);
        g_record.presents.push_back({window, pixmap, serial, idle_fence, options, target_msc, divisor, remainder});
    }
    if (g_swallow.load()) {
        // Sequence number 0, as no request was sent.
        return xcb_void_cookie_t{0};
    }
    return real(c, window, pixmap, serial, valid, update, x_off, y_off, target_crtc, wait_fence, idle_fence, options,
                target_msc, divisor, remainder, notifies_len, notifies);
}

xcb_void_cookie_t xcb_put_image(xcb_connection_t* c, uint8_t format, xcb_drawable_t drawable, xcb_gcontext_t gc,
                                uint16_t width, uint16_t height, int16_t dst_x, int16_t dst_y, uint8_t left_pad,
                                uint8_t depth, uint32_t data_len, const uint8_t* data)
{
    static const auto real =
        Real<xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_drawable_t, xcb_gcontext_t, uint16_t, uint16_t,
                                   int16_t, int16_t, uint8_t, uint8_t, uint32_t, const uint8_t*)>("xcb_put_image", "libxcb.so.1");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // The closing 0 is the segment, which marks a core PutImage. Height and dst_y are kept so
        // that an image sent in several bands can be pieced together.
        g_record.puts.push_back({drawable, format, depth, width, height, dst_y, data_len, 0});
    }
    return real(c, format, drawable, gc, width, height, dst_x, dst_y, left_pad, depth, data_len, data);
}

xcb_void_cookie_t xcb_shm_put_image(xcb_connection_t* c, xcb_drawable_t drawable, xcb_gcontext_t gc,
                                    uint16_t total_width, uint16_t total_height, uint16_t src_x, uint16_t src_y,
                                    uint16_t src_width, uint16_t src_height, int16_t dst_x, int16_t dst_y,
                                    uint8_t depth, uint8_t format, uint8_t send_event, xcb_shm_seg_t shmseg,
                                    uint32_t offset)
{
    static const auto real = Real<xcb_void_cookie_t (*)(
        xcb_connection_t*, xcb_drawable_t, xcb_gcontext_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
        int16_t, int16_t, uint8_t, uint8_t, uint8_t, xcb_shm_seg_t, uint32_t)>("xcb_shm_put_image", "libxcb-shm.so.0");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // The whole image, from the segment's start.
        const bool whole = src_x == 0 && src_y == 0 && src_width == total_width && src_height == total_height &&
                           dst_x == 0 && offset == 0;
        // A partial copy is recorded with height 0: a 64x48 image sent whole gives 48, but with
        // src_height 24 it gives 0. The byte count is 0 because the pixels lie in the segment, and
        // dst_y is recorded without being part of the check.
        g_record.puts.push_back({drawable, format, depth, total_width, whole ? total_height : uint16_t{0}, dst_y, 0,
                                 shmseg});
    }
    return real(c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height, dst_x, dst_y, depth,
                format, send_event, shmseg, offset);
}

}  // extern "C"
