// The compositor side of the buffer-sharing protocol and of wl_drm: a
// compositor binds its wl_display with eglBindWaylandDisplayWL, the driver
// serves both globals there, and the wl_buffer resources its clients create
// become EGL images (EGL_WAYLAND_BUFFER_WL) and answer
// eglQueryWaylandBufferWL.
#include "gles/egl/winsys/wl_server.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <libdrm/drm_fourcc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-server.h>

#include "gles/base/cctx.h"
#include "gles/base/cdbg.h"
#include "gles/base/cutils_bits.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_display.h"
#include "gles/egl/egl_image.h"
#include "gles/egl/egl_setup.h"
#include "gles/cobj/cobj_format.h"
#include "gles/egl/winsys/egl_winsys.h"
#include "gles/egl/winsys/gbm_internal.h"
#include "gles/egl/winsys/winsys_dmabuf_import.h"
#include "gles/egl/winsys/winsys_drm.h"
#include "gles/egl/winsys/wsialloc.h"
#include "orvanta_buffer_sharing-server-protocol.h"
#include "wl_drm-server-protocol.h"

namespace {

// Both the version the wl_drm global is advertised with and the one version wl_drm_bind accepts: a
// client that binds version 1 gets a protocol error.
constexpr uint32_t kDrmVersion = 2;
// Each wl_resource_post_error here carries this one code, so only the message text tells a client
// which check refused it. A posted error is fatal to the client's connection.
constexpr uint32_t kProtocolError = 2;
constexpr uint32_t kProviderSecondWord = 16;
constexpr uint32_t kDisplayListCapacity = 64;
constexpr uint32_t kDisplayListStep = 1024;

// What a served wl_buffer stands for, kept as its resource's user data. The record owns fd once
// make_buffer_resource has succeeded, until buffer_resource_destroyed closes it; before that the
// create request must close it. Both create requests fill the record with a positional
// initialiser, so a field added or moved here has to be added or moved there too.
struct wl_shared_buffer {
    int32_t fd;
    int32_t width;
    int32_t height;
    uint32_t stride;
    uint32_t fourcc;
    // The two halves of the DRM modifier. Both are 0 for a linear buffer, and
    // wl_buffer_image_provider chooses its import path by that.
    uint32_t modifier_hi;
    uint32_t modifier_lo;
    // The pixel-format word the fourcc was resolved to when the buffer was created. Both create
    // requests refuse a 0, so a served record holds a real word.
    uint64_t word;
    // Where the first row starts in the dma-buf (wl_drm buffers; 0 for the
    // buffer-sharing protocol's).
    int32_t offset;
};

// One compositor wl_display and the EGL displays bound to it. The two globals are made together
// with the entry for the first EGL display and destroyed when the last one is unbound; further EGL
// displays only join the array. The entry holds its context reference until release_entry.
struct wl_bound_display {
    cutils_list_node link;
    wl_display* display;
    wl_global* sharing;
    wl_global* drm;
    cutils_array displays;  // egl_display* elements
    cctx_context* context;
};

// The list walks and the teardown cast a node pointer straight to its entry, which only works
// while the link is the first member.
static_assert(offsetof(wl_bound_display, link) == 0, "an entry is its list node");

// Null before registration and after teardown, which is how the bind, unbind and query entry
// points tell that they have nothing to lock. It guards the list and also the display arrays
// inside the entries.
pthread_mutex_t* g_bound_mutex;  // made by wl_server_register
cutils_list g_bound;             // g_bound_mutex

constexpr size_t kDisplaySlot = sizeof(egl_display*);

egl_display** display_items(const cutils_array* array)
{
    return static_cast<egl_display**>(array->storage);
}

// Returns 1 for success and 0 when the array cannot grow, the reverse of cutils_array_grow, whose
// success is 0. The count moves only once there is a slot for the new element.
int array_push(cutils_array* array, egl_display* display)
{
    if (array->count == array->capacity &&
        cutils_array_grow(array, kDisplaySlot, array->count + 1, kDisplayListStep) != 0) {
        return 0;
    }
    display_items(array)[array->count++] = display;
    return 1;
}

// The index of the first match, or -1. The arrays change under g_bound_mutex, so the index holds
// only while the caller keeps that lock.
int array_find(const cutils_array* array, const egl_display* display)
{
    for (uint64_t i = 0; i < array->count; ++i) {
        if (display_items(array)[i] == display) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The caller holds g_bound_mutex and must not use the result after unlocking, because an unbind on
// another thread may free the entry.
wl_bound_display* find_entry_locked(const wl_display* display)
{
    for (cutils_list_node* node = g_bound.first; node != nullptr; node = node->next) {
        auto* entry = reinterpret_cast<wl_bound_display*>(node);
        if (entry->display == display) {
            return entry;
        }
    }
    return nullptr;
}

// Frees what the entry owns in memory, but touches neither its globals nor its list link, so
// unbinding deals with those first. A failed bind also calls this on a half-built entry, whose
// context may still be the null calloc left there.
void release_entry(wl_bound_display* entry)
{
    cutils_array_term(&entry->displays);
    if (entry->context != nullptr) {
        cctx_context_release(entry->context);
    }
    free(entry);
}

// ---- served wl_buffer ------------------------------------------------------

void buffer_destroy_request(wl_client*, wl_resource* resource)
{
    // Destroying the resource runs buffer_resource_destroyed, which closes the descriptor and
    // frees the record. A client that disconnects without this request reaches the same
    // destructor, so the cleanup has one place.
    wl_resource_destroy(resource);
}

// The address of this table is what marks a wl_buffer as made here: wl_resource_instance_of
// compares it, so shared-memory buffers and those of other libraries do not match.
const struct wl_buffer_interface g_buffer_implementation = {buffer_destroy_request};

void buffer_resource_destroyed(wl_resource* resource)
{
    auto* record = static_cast<wl_shared_buffer*>(wl_resource_get_user_data(resource));
    if (record == nullptr) {
        return;
    }
    if (record->fd >= 0) {
        close(record->fd);
    }
    free(record);
}

// The resource of a wl_buffer this server made, with its record as user
// data; 0 when the record could not be wrapped.
int make_buffer_resource(wl_client* client, uint32_t id, wl_shared_buffer* record)
{
    // The record and its descriptor pass to the resource only when this function returns 1. On 0
    // no destructor has been attached, and the caller still has to free the one and close the
    // other.
    wl_resource* buffer = wl_resource_create(client, &wl_buffer_interface, 1, id);
    if (buffer == nullptr) {
        return 0;
    }
    wl_resource_set_implementation(buffer, &g_buffer_implementation, record, buffer_resource_destroyed);
    return 1;
}

// Whether the EGL display is bound to the wl_display of the resource's
// client.
int wl_bound_display_has(wl_resource* resource, egl_display* dpy)
{
    wl_client* client = wl_resource_get_client(resource);
    if (client == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "get client failed.");
        return 0;
    }
    wl_display* display = wl_client_get_display(client);
    if (display == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "get display failed.");
        return 0;
    }
    // One lock spans the entry lookup and the search of its array, since an unbind between the two
    // could free the entry.
    pthread_mutex_lock(g_bound_mutex);
    wl_bound_display* entry = find_entry_locked(display);
    int found = 0;
    if (entry == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "find bound display failed.");
    } else if (array_find(&entry->displays, dpy) < 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "find display array failed.");
    } else {
        found = 1;
    }
    pthread_mutex_unlock(g_bound_mutex);
    return found;
}

// The record of a served wl_buffer; null for any other resource.
wl_shared_buffer* served_buffer(wl_resource* resource)
{
    // This test has to come before the user data is read: the user data of a foreign wl_buffer is
    // some other structure, and the cast below would misread it.
    if (!wl_resource_instance_of(resource, &wl_buffer_interface, &g_buffer_implementation)) {
        return nullptr;
    }
    return static_cast<wl_shared_buffer*>(wl_resource_get_user_data(resource));
}

int is_rgb_word(uint64_t word)
{
    return !cobj_format_is_yuv(&word) && word != EGL_FORMAT_WORD_NO_WINDOW;
}

// ---- orvanta_buffer_sharing ------------------------------------------------

void buffer_sharing_create_buffer(wl_client* client, wl_resource* resource, uint32_t id, int32_t width,
                                  int32_t height, uint32_t stride, uint32_t format, uint32_t modifier_hi,
                                  uint32_t modifier_lo, int32_t fd)
{
    // libwayland hands the received descriptor over to the handler, so each path from here on
    // either leaves it with a resource or closes it. Once the record exists, a refusal posts its
    // error and falls through to the shared free and close at the end.
    if (fd < 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid fd");
        return;
    }
    auto* record = static_cast<wl_shared_buffer*>(calloc(1, sizeof(wl_shared_buffer)));
    if (record == nullptr) {
        wl_resource_post_error(resource, kProtocolError, "couldn't allocate buffer info");
        close(fd);
        return;
    }
    *record = {fd, width, height, stride, format, modifier_hi, modifier_lo, 0, 0};
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. A high half of 0x08000000 with a low half of 0x1 gives 0x0800000000000001.
    const uint64_t modifier = static_cast<uint64_t>(modifier_hi) << 32 | modifier_lo;
    const uint64_t word = egl_drm_format_to_pixel_format(format, modifier);
    record->word = word;
    if (word == 0) {
        wl_resource_post_error(resource, kProtocolError, "None of supported EGL color buffer format to match the fourcc");
    } else if (width <= 0 || height <= 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid dimensions");
    } else if (!egl_format_is_window_format(word)) {
        wl_resource_post_error(resource, kProtocolError, "invalid Dova format 0x%8x%8x",
                               static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word));
    } else if (!is_rgb_word(word)) {
        wl_resource_post_error(resource, kProtocolError, "create_buffer does not support non-RGB formats");
    } else {
        // Height is at least 1 here, so the division for the limit is defined. The limit is the
        // longest stride whose product with the height still fits an int32_t. For 1920 × 1080 at
        // 32 bits, bytes is 4, a row takes 7680 bytes and the limit is 2147483647 / 1080 =
        // 1988410, so strides from 7680 to 1988410 are accepted.
        const int32_t bpp = static_cast<int32_t>(egl_format_bits_per_pixel(word));
        const int32_t bytes = bpp / 8;
        const int32_t limit = INT32_MAX / height;
        // The test for bpp below 8 must stay first: bytes would be 0 and the division undefined.
        // The width test in turn keeps width * bytes in the next condition from overflowing.
        if (bpp < 8 || width >= INT32_MAX / bytes) {
            wl_resource_post_error(resource, kProtocolError, "width %d and bpp %d would overflow", width, bpp);
        } else if (width * bytes >= limit || stride < static_cast<uint32_t>(width * bytes) ||
                   stride > static_cast<uint32_t>(limit)) {
            wl_resource_post_error(resource, kProtocolError, "invalid stride %d for width %d, height: %d and bpp %d",
                                   static_cast<int32_t>(stride), width, height, bpp);
        } else if (!make_buffer_resource(client, id, record)) {
            wl_resource_post_error(resource, kProtocolError, "couldn't allocate buffer resource");
        } else {
            // The resource owns the record and the descriptor now, so this path must not reach the
            // cleanup below.
            return;
        }
    }
    free(record);
    close(fd);
}

void buffer_sharing_auth(wl_client*, wl_resource* resource, uint32_t magic)
{
    auto* dpy = static_cast<egl_display*>(wl_resource_get_user_data(resource));
    if (dpy == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl_dpy is NULL");
        return;
    }
    // A back end without an authenticate_magic operation lets the request pass without an error.
    // Success sends no event, unlike wl_drm, whose clients get an authenticated event.
    if (dpy->ops != nullptr && dpy->ops->authenticate_magic != nullptr &&
        dpy->ops->authenticate_magic(dpy->connection, magic) != EGL_SUCCESS) {
        wl_resource_post_error(resource, kProtocolError, "couldn't authenticate client magic");
    }
}

const struct orvanta_buffer_sharing_interface g_sharing_implementation = {
    buffer_sharing_create_buffer,
    buffer_sharing_auth,
};

// Null when the back end has no such operation or the operation gives no name. Both bind handlers
// then leave out the device event and still complete the bind.
const char* display_device_name(egl_display* dpy)
{
    if (dpy->ops == nullptr || dpy->ops->get_device_name == nullptr) {
        return nullptr;
    }
    return dpy->ops->get_device_name(dpy->connection);
}

void buffer_sharing_bind(wl_client* client, void* data, uint32_t version, uint32_t id)
{
    auto* dpy = static_cast<egl_display*>(data);
    if (client == nullptr || dpy == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "buffer sharing bind parameter error.");
        return;
    }
    wl_resource* resource = wl_resource_create(client, &orvanta_buffer_sharing_interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "resource has no memory.");
        wl_client_post_no_memory(client);
        return;
    }
    // The version is checked only after the resource is made, because a protocol error needs a
    // resource to be posted on. No implementation is set yet at this point, so destroying the
    // resource runs no handler of this server.
    if (version != kBufferSharingVersion) {
        wl_resource_post_error(resource, kProtocolError, "Mismatched buffer_sharing version %d, expected %d",
                               static_cast<int>(version), static_cast<int>(kBufferSharingVersion));
        wl_resource_destroy(resource);
        return;
    }
    // The EGL display the global was created with becomes the user data, which buffer_sharing_auth
    // reads back to find the back end.
    wl_resource_set_implementation(resource, &g_sharing_implementation, dpy, nullptr);
    const char* name = display_device_name(dpy);
    if (name != nullptr) {
        orvanta_buffer_sharing_send_alloc_device(resource, name);
    }
}

// ---- wl_drm ------------------------------------------------------------------

void drm_authenticate(wl_client* client, wl_resource* resource, uint32_t magic)
{
    if (client == nullptr || resource == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Pointer is null.");
        return;
    }
    auto* dpy = static_cast<egl_display*>(wl_resource_get_user_data(resource));
    if (dpy == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl_dpy is NULL");
    } else if (dpy->ops != nullptr && dpy->ops->authenticate_magic != nullptr &&
               dpy->ops->authenticate_magic(dpy->connection, magic) != EGL_SUCCESS) {
        wl_resource_post_error(resource, kProtocolError, "couldn't authenticate client magic");
    }
    wl_drm_send_authenticated(resource);
}

// The bytes a linear image covers from its first row's start: every row's
// stride but the last one's, which needs its pixels only.
int64_t linear_image_bytes(int32_t width, int32_t height, uint32_t stride, int32_t bytes_per_pixel)
{
    // Height must be at least 1. For 100 × 3 pixels of 4 bytes with a stride of 512 this gives 512
    // * 2 + 400 = 1424 bytes, not 1536, so a buffer that ends right after its last pixel is
    // accepted. The casts keep the sum in 64 bits.
    return static_cast<int64_t>(stride) * (height - 1) + static_cast<int64_t>(width) * bytes_per_pixel;
}

// The checks every wl_drm buffer request shares; the descriptor is the
// client's (received with the request) and is closed on every refusal
// after the first.  The checks hold at every height, and the image must lie
// inside the dma-buf from the offset the client gave.
void drm_make_buffer(wl_client* client, wl_resource* resource, uint32_t id, int32_t fd, int32_t width,
                     int32_t height, uint32_t format, int32_t offset, uint32_t stride)
{
    if (client == nullptr || resource == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Pointer is null.");
        return;
    }
    if (fd < 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid fd");
        return;
    }
    // Assigned inside the condition chain below, so the format is looked up only once both
    // dimensions are known to be positive, and the later branches use the result.
    uint64_t word = 0;
    if (width <= 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid width %d", width);
    } else if (height <= 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid height %d", height);
    } else if ((word = winsys_linear_rgb_word(format)) == 0) {
        wl_resource_post_error(resource, kProtocolError, "invalid format %d", static_cast<int32_t>(format));
    } else if (cobj_format_is_yuv(&word)) {
        wl_resource_post_error(resource, kProtocolError, "create_buffer does not support non-RGB formats");
    } else {
        const int32_t bpp = static_cast<int32_t>(egl_format_bits_per_pixel(word));
        const int32_t bytes = bpp / 8;
        // In 64 bits: height × bpp passes 32 bits for heights the checks
        // above let through.
        const int64_t rows = static_cast<int64_t>(height) * bpp / 8;
        // Taken before the geometry checks but judged after them, so a client with both a bad
        // stride and an unusable descriptor is told about the stride.
        const int64_t size = winsys_dma_buf_size(fd);
        // As in buffer_sharing_create_buffer, bpp below 8 is ruled out first because bytes, and
        // possibly rows, would be 0 and divide by zero here or further down.
        if (bpp < 8 || width >= INT32_MAX / bytes) {
            wl_resource_post_error(resource, kProtocolError, "width %d and bpp %d would overflow", width, bpp);
        } else if (stride < static_cast<uint32_t>(width * bytes) || stride > static_cast<uint32_t>(INT32_MAX / height)) {
            wl_resource_post_error(resource, kProtocolError, "invalid stride %d for width %d, height: %d and bpp %d",
                                   static_cast<int32_t>(stride), width, height, bpp);
        } else if (width >= INT32_MAX / rows) {
            // Reached when width, height and pixel size multiply to too much for an int32_t. At 32
            // bits a height of 1080 gives rows = 4320, and 2147483647 / 4320 = 497102 is the first
            // width refused. When rows itself passes INT32_MAX the quotient is 0, and every width
            // is refused.
            wl_resource_post_error(resource, kProtocolError, "height %d, width:%d and bpp %d would overflow", height,
                                   width, bpp);
        } else if (size < 0) {
            wl_resource_post_error(resource, kProtocolError, "invalid fd");
        } else if (offset < 0 || offset + linear_image_bytes(width, height, stride, bytes) > size) {
            // The sum is formed in 64 bits, so a large offset cannot wrap round. An image of 1424
            // bytes at offset 4096 needs 5520 bytes, and a dma-buf of 5519 is refused.
            wl_resource_post_error(resource, kProtocolError,
                                   "offset %d, stride %d and height %d do not fit a buffer of %lld bytes", offset,
                                   static_cast<int32_t>(stride), height, static_cast<long long>(size));
        } else {
            // Allocated only after the checks have passed, so the refusals above have no record to
            // free. The modifier halves are stored as 0, which sends the buffer down the linear
            // import path later.
            auto* record = static_cast<wl_shared_buffer*>(calloc(1, sizeof(wl_shared_buffer)));
            if (record == nullptr) {
                wl_resource_post_error(resource, kProtocolError, "couldn't allocate buffer info");
            } else {
                *record = {fd, width, height, stride, format, 0, 0, word, offset};
                if (make_buffer_resource(client, id, record)) {
                    return;
                }
                free(record);
                wl_resource_post_error(resource, kProtocolError, "couldn't allocate buffer resource");
            }
        }
    }
    close(fd);
}

// A GEM name is a global handle of the device, not a descriptor the client
// sent: such buffers are refused, and nothing of the compositor's is closed.
void drm_refuse_name(wl_client* client, wl_resource* resource)
{
    if (client == nullptr || resource == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Pointer is null.");
        return;
    }
    wl_resource_post_error(resource, kProtocolError, "invalid name");
}

void drm_create_buffer(wl_client* client, wl_resource* resource, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
                       uint32_t)
{
    drm_refuse_name(client, resource);
}

void drm_create_planar_buffer(wl_client* client, wl_resource* resource, uint32_t, uint32_t, int32_t, int32_t,
                              uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    drm_refuse_name(client, resource);
}

void drm_create_prime_buffer(wl_client* client, wl_resource* resource, uint32_t id, int32_t fd, int32_t width,
                             int32_t height, uint32_t format, int32_t offset0, int32_t stride0, int32_t, int32_t,
                             int32_t, int32_t)
{
    // Only the first plane is used, as the formats accepted are RGB; the offsets and strides of
    // the other two are ignored. A negative stride becomes a huge unsigned value, -4 turning into
    // 4294967292, and is refused by the upper stride bound, which is at most INT32_MAX.
    drm_make_buffer(client, resource, id, fd, width, height, format, offset0, static_cast<uint32_t>(stride0));
}

// libwayland picks the handler by the request's position in the protocol, so the order here has to
// follow it, and the refused requests still need a function in their slots.
const struct wl_drm_interface g_drm_implementation = {
    drm_authenticate,
    drm_create_buffer,
    drm_create_planar_buffer,
    drm_create_prime_buffer,
};

// What each client is told at bind time. The list is no filter: drm_make_buffer accepts or refuses
// a fourcc by winsys_linear_rgb_word alone, so a format added here must be one that function
// knows.
constexpr uint32_t kDrmFormats[] = {DRM_FORMAT_XRGB1555, DRM_FORMAT_RGB565, DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB2101010,
                                    DRM_FORMAT_ARGB8888};

void wl_drm_bind(wl_client* client, void* data, uint32_t version, uint32_t id)
{
    auto* dpy = static_cast<egl_display*>(data);
    wl_resource* resource = wl_resource_create(client, &wl_drm_interface, static_cast<int>(version), id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    if (version != kDrmVersion) {
        wl_resource_post_error(resource, kProtocolError, "Mismatched wl_drm version %d, expected %d",
                               static_cast<int>(version), static_cast<int>(kDrmVersion));
        wl_resource_destroy(resource);
        return;
    }
    wl_resource_set_implementation(resource, &g_drm_implementation, dpy, nullptr);
    const char* name = dpy != nullptr ? display_device_name(dpy) : nullptr;
    if (name != nullptr) {
        winsys_drm_close(winsys_drm_open(name));
        wl_drm_send_device(resource, "/dev/dri/card0");
    }
    // The capabilities event belongs to version 2 of wl_drm. The value 1 is its prime flag, which
    // fits the request table: create_prime_buffer is the one request there that can make a buffer.
    if (version > 1) {
        wl_drm_send_capabilities(resource, 1);
    }
    for (uint32_t format : kDrmFormats) {
        wl_drm_send_format(resource, format);
    }
}

// ---- providers ---------------------------------------------------------------

EGLint wl_extension_provider(void* arguments)
{
    auto* request = static_cast<egl_extension_request*>(arguments);
    // The name goes only into the extension list of a display; a request without one is turned
    // down.
    if (request->display == nullptr) {
        return EGL_BAD_PARAMETER;
    }
    return egl_extension_append(request, "EGL_WL_bind_wayland_display");
}

EGLint wl_entry_point_provider(void* arguments)
{
    auto* request = static_cast<egl_entry_request*>(arguments);
    // Serves two passes. With no table only the number of entries is added, so that the caller can
    // size one; with a table the entries are appended at count. The literal 3 must match the array
    // below. With 5 entries present and room for 7, the pass fails before anything is written.
    if (request->table == nullptr) {
        request->count += 3;
        return EGL_SUCCESS;
    }
    if (request->capacity < request->count + 3) {
        return EGL_BAD_ALLOC;
    }
    // The number beside each name is its length with the terminator: eglBindWaylandDisplayWL has
    // 23 characters and is entered as 24. A renamed or added entry needs its own count.
    const egl_proc_entry entries[] = {
        {"eglBindWaylandDisplayWL", 24, reinterpret_cast<void (*)(void)>(eglBindWaylandDisplayWL)},
        {"eglUnbindWaylandDisplayWL", 26, reinterpret_cast<void (*)(void)>(eglUnbindWaylandDisplayWL)},
        {"eglQueryWaylandBufferWL", 24, reinterpret_cast<void (*)(void)>(eglQueryWaylandBufferWL)},
    };
    for (const egl_proc_entry& entry : entries) {
        request->table[request->count++] = entry;
    }
    return EGL_SUCCESS;
}

EGLint wl_buffer_attribute_provider(void* arguments)
{
    auto* request = static_cast<egl_image_attribute_request*>(arguments);
    // An attribute this provider does not know is EGL_BAD_PARAMETER, while its own plane attribute
    // on another kind of image is EGL_BAD_MATCH.
    if (request == nullptr || request->attribute != EGL_WAYLAND_PLANE_WL) {
        return EGL_BAD_PARAMETER;
    }
    return request->target == EGL_WAYLAND_BUFFER_WL ? EGL_SUCCESS : EGL_BAD_MATCH;
}

EGLint wl_buffer_image_provider(void* arguments)
{
    auto* request = static_cast<egl_image_source_request*>(arguments);
    if (request == nullptr || request->target != EGL_WAYLAND_BUFFER_WL) {
        return EGL_BAD_PARAMETER;
    }
    // The list holds name and value pairs up to EGL_NONE, and a null list counts as empty. Served
    // buffers are imported as a single plane, so plane 0 is the only index accepted; other
    // attributes are passed over.
    for (const EGLint* pair = request->attributes; pair != nullptr && pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == EGL_WAYLAND_PLANE_WL && pair[1] != 0) {
            return EGL_BAD_ATTRIBUTE;
        }
    }
    auto* resource = static_cast<wl_resource*>(request->buffer);
    wl_shared_buffer* record = resource != nullptr ? served_buffer(resource) : nullptr;
    if (record == nullptr) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    // Belonging to this server is not enough: the buffer's client must be connected to a
    // wl_display that this very EGL display is bound to.
    if (!wl_bound_display_has(resource, request->display)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl_dpy is not in the whole egl_dpy_array.");
        return EGL_BAD_NATIVE_WINDOW;
    }
    if (record->fd < 0 || record->width <= 0 || record->height <= 0 || record->word == 0) {
        return EGL_BAD_NATIVE_WINDOW;
    }
    egl_color_buffer_desc desc = {};
    desc.width = static_cast<uint32_t>(record->width);
    desc.height = static_cast<uint32_t>(record->height);
    desc.format = record->word;
    desc.offset = record->offset;
    desc.stride = static_cast<int32_t>(record->stride);
    egl_color_buffer* buffer = nullptr;
    if (record->modifier_hi != 0 || record->modifier_lo != 0) {
        wsialloc_layout layout = {};
        // The plane layout is computed from the fourcc and the size, not from the stride the
        // client sent. When no layout can be made, buffer stays null and the request ends in
        // EGL_BAD_ALLOC below.
        if (wsialloc_vrlc_layout(record->fourcc, desc.width, desc.height, &layout) == 0) {
            egl_plane_import planes = {};
            wsialloc_vrlc_plane_desc(&layout, record->fd, &planes);
            buffer = egl_color_buffer_import_planes(request->display, &planes, &desc, nullptr);
        }
    } else {
        // The dma-buf is looked at again: its client may have shrunk it
        // since.  The plane is what the image covers, no more.
        const int32_t bytes_per_pixel = static_cast<int32_t>(egl_format_bits_per_pixel(record->word) / 8);
        // Widened before multiplying, and the stride is compared with it in 64 bits as well, so
        // neither side can wrap.
        const int64_t row = static_cast<int64_t>(record->width) * bytes_per_pixel;
        const int64_t bytes = linear_image_bytes(record->width, record->height, record->stride, bytes_per_pixel);
        const int64_t size = winsys_dma_buf_size(record->fd);
        if (record->stride < row || record->offset < 0 || size < 0 || record->offset + bytes > size) {
            return EGL_BAD_NATIVE_WINDOW;
        }
        egl_plane_import planes = {};
        planes.offset[0] = record->offset;
        planes.stride[0] = static_cast<int32_t>(record->stride);
        planes.handle[0] = record->fd;
        planes.kind[0] = 2;
        // The cast loses nothing: both create requests hold the stride to INT32_MAX / height, and
        // a row is no longer than the stride, so bytes is at most stride times height.
        planes.size[0] = static_cast<int32_t>(bytes);
        planes.shared_handle = 1;
        buffer = egl_color_buffer_import_planes(request->display, &planes, &desc, nullptr);
    }
    if (buffer == nullptr) {
        return EGL_BAD_ALLOC;
    }
    *request->out = buffer;
    return EGL_SUCCESS;
}

// Release callback of the last module wl_server_register makes, with the mutex as its data. It
// drops the entries still bound while holding the lock, and unlocks before destroying the mutex,
// since destroying a locked one is undefined.
void wl_bound_display_teardown(void* data)
{
    auto* mutex = static_cast<pthread_mutex_t*>(data);
    pthread_mutex_lock(mutex);
    for (;;) {
        cutils_list_node* node = cutils_list_pop_front(&g_bound);
        if (node == nullptr) {
            break;
        }
        release_entry(reinterpret_cast<wl_bound_display*>(node));
    }
    pthread_mutex_unlock(mutex);
    pthread_mutex_destroy(mutex);
    free(mutex);
    // Cleared only while it is still this mutex, so that one published by another registration
    // stays in place.
    if (g_bound_mutex == mutex) {
        g_bound_mutex = nullptr;
    }
}

}  // namespace

// Registers the four providers, all or none. The mutex is published only after the last one
// succeeded, so until then eglBindWaylandDisplayWL refuses to bind.
EGLint wl_server_register(void)
{
    auto* mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr || pthread_mutex_init(mutex, nullptr) != 0) {
        free(mutex);
        return EGL_BAD_ALLOC;
    }
    const struct {
        egl_provider_fn provider;
        uint32_t kind;
    } providers[] = {
        {wl_buffer_image_provider, EGL_PROVIDER_IMAGE_IMPORT},
        {wl_buffer_attribute_provider, EGL_PROVIDER_IMAGE_ATTRIBUTE},
        {wl_extension_provider, EGL_PROVIDER_EXTENSIONS},
        {wl_entry_point_provider, EGL_PROVIDER_ENTRY_POINTS},
    };
    egl_platform_module* made[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        EGLint result = egl_platform_module_register(providers[i].provider, providers[i].kind, kProviderSecondWord,
                                                     EGL_PLATFORM_ALL, &made[i]);
        if (result != EGL_SUCCESS) {
            // The decrement in the condition skips the provider that failed and walks back over
            // those made before it: a failure at index 2 unregisters 1 and then 0.
            while (i-- > 0) {
                egl_platform_module_unregister(made[i]);
            }
            pthread_mutex_destroy(mutex);
            free(mutex);
            return result;
        }
    }
    g_bound_mutex = mutex;
    // From here the mutex belongs to the last module, whose release tears down the list and frees
    // it.
    egl_platform_module_set_release(made[3], mutex, wl_bound_display_teardown);
    return EGL_SUCCESS;
}

EGLBoolean eglBindWaylandDisplayWL(EGLDisplay dpy, struct wl_display* display)
{
    auto* egl_dpy = static_cast<egl_display*>(dpy);
    if (g_bound_mutex == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl Bind Wayland Display parameter error.");
        return EGL_FALSE;
    }
    pthread_mutex_lock(g_bound_mutex);
    if (egl_dpy == nullptr || display == nullptr) {
        pthread_mutex_unlock(g_bound_mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "egl Bind Wayland Display parameter error.");
        return EGL_FALSE;
    }
    wl_bound_display* same = nullptr;
    // The walk goes on after the wl_display is found, because another entry further on may hold
    // the EGL display, and an EGL display may be bound to one wl_display at a time.
    for (cutils_list_node* node = g_bound.first; node != nullptr; node = node->next) {
        auto* entry = reinterpret_cast<wl_bound_display*>(node);
        if (entry->display == display) {
            same = entry;
        } else if (array_find(&entry->displays, egl_dpy) >= 0) {
            pthread_mutex_unlock(g_bound_mutex);
            CDBG_ERROR(CDBG_MODULE_EGL, "display has been bound.");
            return EGL_FALSE;
        }
    }
    if (same != nullptr) {
        // No new globals are needed for a known wl_display. Duplicates are not looked for: binding
        // the same pair twice stores it twice, and each unbind takes one away.
        const int pushed = array_push(&same->displays, egl_dpy);
        pthread_mutex_unlock(g_bound_mutex);
        if (!pushed) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dpy array push back has error.");
            return EGL_FALSE;
        }
        return EGL_TRUE;
    }
    const char* failure = nullptr;
    // Each step of the chain runs only if the ones before it succeeded, and the first to fail
    // leaves its message in failure. Zeroed memory lets the shared cleanup see which parts were
    // never made.
    auto* entry = static_cast<wl_bound_display*>(calloc(1, sizeof(wl_bound_display)));
    if (entry == nullptr) {
        failure = "calloc display has error.";
    } else if ((entry->context = cctx_context_acquire()) == nullptr) {
        failure = "get default context has error.";
    } else if (cutils_array_init(&entry->displays, nullptr, kDisplaySlot, kDisplayListCapacity) != 0) {
        failure = "bound dpy init has error.";
    } else if (!array_push(&entry->displays, egl_dpy)) {
        failure = "bound dpy push back has error.";
    } else {
        entry->display = display;
        entry->sharing = wl_global_create(display, &orvanta_buffer_sharing_interface,
                                          static_cast<int>(kBufferSharingVersion), egl_dpy, buffer_sharing_bind);
        entry->drm = wl_global_create(display, &wl_drm_interface, static_cast<int>(kDrmVersion), egl_dpy, wl_drm_bind);
        // Both globals or neither: when one cannot be made the other is withdrawn here, because
        // release_entry does not destroy globals.
        if (entry->sharing == nullptr || entry->drm == nullptr) {
            failure = "create buffer sharing callback error.";
            if (entry->sharing != nullptr) {
                wl_global_destroy(entry->sharing);
            }
            if (entry->drm != nullptr) {
                wl_global_destroy(entry->drm);
            }
        }
    }
    if (failure != nullptr) {
        if (entry != nullptr) {
            release_entry(entry);
        }
        pthread_mutex_unlock(g_bound_mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "%s", failure);
        return EGL_FALSE;
    }
    // Linked only when complete, so a lookup in the list never meets an entry without its globals
    // or its first EGL display.
    cutils_list_push_back(&g_bound, &entry->link);
    pthread_mutex_unlock(g_bound_mutex);
    return EGL_TRUE;
}

EGLBoolean eglUnbindWaylandDisplayWL(EGLDisplay dpy, struct wl_display* display)
{
    if (dpy == nullptr || display == nullptr || g_bound_mutex == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl unbind Wayland Display parameter error.");
        return EGL_FALSE;
    }
    auto* egl_dpy = static_cast<egl_display*>(dpy);
    pthread_mutex_lock(g_bound_mutex);
    wl_bound_display* entry = find_entry_locked(display);
    if (entry == nullptr) {
        pthread_mutex_unlock(g_bound_mutex);
        CDBG_ERROR(CDBG_MODULE_EGL, "Do not find bound Wayland Display");
        return EGL_FALSE;
    }
    const int at = array_find(&entry->displays, egl_dpy);
    // The wl_display is bound, but not with this EGL display: there is nothing to undo, and the
    // call counts as a success. A wl_display without an entry is a failure instead.
    if (at < 0) {
        pthread_mutex_unlock(g_bound_mutex);
        return EGL_TRUE;
    }
    egl_display** items = display_items(&entry->displays);
    // The last element fills the gap, since order does not matter to array_find: removing A from
    // A, B, C leaves C, B. If the removed one is the last, it is copied onto itself and the count
    // drops it.
    items[at] = items[entry->displays.count - 1];
    entry->displays.count -= 1;
    // With no EGL display left the globals are withdrawn first, as the entry holds the pointers to
    // them and is freed at the end.
    if (entry->displays.count == 0) {
        wl_global_destroy(entry->sharing);
        wl_global_destroy(entry->drm);
        cutils_list_remove(&g_bound, &entry->link);
        release_entry(entry);
    }
    pthread_mutex_unlock(g_bound_mutex);
    return EGL_TRUE;
}

EGLBoolean eglQueryWaylandBufferWL(EGLDisplay dpy, struct wl_resource* buffer, EGLint attribute, EGLint* value)
{
    if (dpy == nullptr || buffer == nullptr || value == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "query Wayland buffer parameter error.");
        return EGL_FALSE;
    }
    if (!wl_resource_instance_of(buffer, &wl_buffer_interface, &g_buffer_implementation)) {
        CDBG_ERROR(CDBG_MODULE_EGL, "get instance failed.");
        return EGL_FALSE;
    }
    // The mutex is tested first because wl_bound_display_has locks it without looking.
    if (g_bound_mutex == nullptr || !wl_bound_display_has(buffer, static_cast<egl_display*>(dpy))) {
        CDBG_ERROR(CDBG_MODULE_EGL, "egl_dpy is not in the whole egl_dpy_array.");
        return EGL_FALSE;
    }
    auto* record = static_cast<wl_shared_buffer*>(wl_resource_get_user_data(buffer));
    if (record == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "get user data failed.");
        return EGL_FALSE;
    }
    switch (attribute) {
    case EGL_WIDTH:
        *value = record->width;
        return EGL_TRUE;
    case EGL_HEIGHT:
        *value = record->height;
        return EGL_TRUE;
    // The same answer for each served buffer: the record keeps no orientation.
    case EGL_WAYLAND_Y_INVERTED_WL:
        *value = 1;
        return EGL_TRUE;
    case EGL_TEXTURE_FORMAT: {
        // Every record's word passed its request's checks; wl_drm's need
        // not be window formats (AR30, XR15), and a compositor that cannot
        // learn a buffer's texture format cannot show it.
        uint64_t word = record->word;
        if (!is_rgb_word(word)) {
            return EGL_FALSE;
        }
        // The layout field is cleared in a local copy before the word is described; the record
        // keeps the full word for the image import. The mask is given unshifted, hence the shift.
        if ((word & COBJ_FORMAT_VRLC_BIT) != 0) {
            word &= ~(COBJ_FORMAT_LAYOUT_MASK << COBJ_FORMAT_LAYOUT_SHIFT);
        }
        cobj_format_desc description = {};
        // The fourth channel is read as alpha: a width of 0 bits there reports EGL_TEXTURE_RGB,
        // anything else EGL_TEXTURE_RGBA.
        cobj_format_describe(&word, &description);
        *value = description.channel[3].bit_width != 0 ? EGL_TEXTURE_RGBA : EGL_TEXTURE_RGB;
        return EGL_TRUE;
    }
    default:
        return EGL_FALSE;
    }
}
