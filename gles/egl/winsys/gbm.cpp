// The exported GBM functions: devices over an application's DRM
// descriptor, buffer objects allocated by the DRM buffer allocator or
// imported from dma-buf descriptors, CPU access through the GPU kernel
// layer, and surfaces whose buffers EGL renders and the application locks.
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <iterator>

#include "gles/base/base_drm.h"
#include "gles/base/base_kmd.h"
#include "gles/base/cctx.h"
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_format.h"
#include "gles/egl/egl_color_buffer.h"
#include "gles/egl/egl_drm_words.h"
#include "gles/egl/winsys/gbm_internal.h"
#include "gles/egl/winsys/winsys_drm.h"
#include "platform/uapi/drm_formats.h"
#include "platform/uapi/vrlc_layout.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

// Unmangled names with default visibility, so that an application written against libgbm's C
// interface can link to these functions.
#define GBM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Utils::PAGE_SIZE;
// Only printed in error logs; the functions that print it report failure by their return value and
// do not set errno themselves.
constexpr int kInvalidArgument = -EINVAL;
constexpr uint32_t kImportKind = 2;
constexpr uint64_t kImportFlags = 10;


// A GBM format: its fourcc and whether it is the row for a nonzero
// modifier (the VRLC-compressed planes in 32x4 blocks); its word is built
// from the fourcc's shared row.
struct format_row {
    uint32_t fourcc;
    bool with_modifier;
};

// A fourcc listed twice has one row for linear and one for the compressed layout.
// gbm_format_lookup matches both fields, so a fourcc with only a false row, such as
// DRM_FORMAT_RGB565, is refused with a nonzero modifier. A new row needs a nonzero
// egl_drm_rgb_word and a new count in the assertion below.
constexpr format_row kFormatRows[] = {
    {DRM_FORMAT_R8, false},          {DRM_FORMAT_RG88, false},        {DRM_FORMAT_GR88, false},
    {DRM_FORMAT_ABGR4444, false},    {DRM_FORMAT_RGBA4444, false},    {DRM_FORMAT_BGRA4444, false},
    {DRM_FORMAT_ABGR1555, false},    {DRM_FORMAT_RGBA5551, false},    {DRM_FORMAT_BGRA5551, false},
    {DRM_FORMAT_RGB565, false},      {DRM_FORMAT_BGR565, false},      {DRM_FORMAT_ARGB1555, false},
    {DRM_FORMAT_ARGB4444, false},    {DRM_FORMAT_XRGB8888, false},    {DRM_FORMAT_XBGR8888, false},
    {DRM_FORMAT_XBGR8888, true},     {DRM_FORMAT_RGBX8888, false},    {DRM_FORMAT_BGRX8888, false},
    {DRM_FORMAT_ARGB8888, false},    {DRM_FORMAT_ABGR8888, false},    {DRM_FORMAT_ABGR8888, true},
    {DRM_FORMAT_RGBA8888, false},    {DRM_FORMAT_BGRA8888, false},    {DRM_FORMAT_RGB888, false},
    {DRM_FORMAT_RGB888, true},       {DRM_FORMAT_BGR888, false},      {DRM_FORMAT_BGR888, true},
    {DRM_FORMAT_ABGR2101010, false}, {DRM_FORMAT_ABGR2101010, true},
};

// A row together with its word, worked out once at compile time so that a lookup only compares and
// reads.
struct format_entry {
    uint32_t fourcc;
    bool with_modifier;
    uint64_t word;
};

// Runs entirely at compile time, which lets the assertions below reject a bad row before the
// library is built.
constexpr std::array<format_entry, std::size(kFormatRows)> BuildFormatTable()
{
    std::array<format_entry, std::size(kFormatRows)> table{};
    for (size_t i = 0; i < std::size(kFormatRows); ++i) {
        const format_row& row = kFormatRows[i];
        table[i] = {row.fourcc, row.with_modifier, egl_drm_rgb_word(row.fourcc, row.with_modifier)};
    }
    return table;
}

constexpr std::array<format_entry, std::size(kFormatRows)> kFormatTable = BuildFormatTable();
static_assert(kFormatTable.size() == 29, "GBM format table rows");
// A word of 0 is how gbm_format_lookup says "no such format", so a row whose word came out as 0
// would silently turn a listed format into an unsupported one.
constexpr bool EveryRowHasAWord()
{
    for (const format_entry& row : kFormatTable) {
        if (row.word == 0) {
            return false;
        }
    }
    return true;
}
static_assert(EveryRowHasAWord(), "every GBM format has a shared DRM row");

// The fourccs a GBM surface renders; their words come from
// egl_drm_surface_word.
constexpr uint32_t kSurfaceFormats[] = {
    DRM_FORMAT_XRGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRX8888,
    DRM_FORMAT_ARGB8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_BGRA8888,
};

// Families folded onto one member when a compressed layout is asked for.
struct family {
    // Unused places hold 0, which fold_format passes over.
    uint32_t members[4];
    uint32_t target;
};

// The four targets are the same formats as kCompressible, and each has a with_modifier row in
// kFormatRows. A folded format therefore has a compressed word and counts two planes; a new family
// has to be added in all three places.
constexpr family kFamilies[] = {
    {{DRM_FORMAT_BGRA1010102, DRM_FORMAT_RGBA1010102, DRM_FORMAT_ABGR2101010, DRM_FORMAT_ARGB2101010},
     DRM_FORMAT_ABGR2101010},
    {{DRM_FORMAT_BGRA8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_ARGB8888}, DRM_FORMAT_ABGR8888},
    {{DRM_FORMAT_XBGR8888, DRM_FORMAT_XRGB8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_RGBX8888}, DRM_FORMAT_XBGR8888},
    {{DRM_FORMAT_BGR888, DRM_FORMAT_RGB888, 0, 0}, DRM_FORMAT_BGR888},
};

// 0 when the format belongs to no family.
uint32_t fold_format(uint32_t format)
{
    // DRM_FORMAT_ARGB8888 gives DRM_FORMAT_ABGR8888, a target such as DRM_FORMAT_BGR888 gives
    // itself, and DRM_FORMAT_RGB565 gives 0. Callers also use the 0 as the test for "cannot be
    // compressed".
    for (const family& f : kFamilies) {
        for (uint32_t member : f.members) {
            // Without the test for 0, a format of 0 would match the padding of the last family and
            // fold to DRM_FORMAT_BGR888.
            if (member != 0 && member == format) {
                return f.target;
            }
        }
    }
    return 0;
}

// The ARM* codes are packed formats libdrm has no name for.
constexpr uint32_t kOnePlane[] = {
    DRM_FORMAT_C8, DRM_FORMAT_R8, DRM_FORMAT_XBGR2101010, DRM_FORMAT_XRGB2101010, DRM_FORMAT_BGRX1010102,
    DRM_FORMAT_RGBX1010102, DRM_FORMAT_BGRA1010102, DRM_FORMAT_RGBA1010102, DRM_FORMAT_ARGB2101010,
    fourcc_code('A', 'R', 'M', '0'), fourcc_code('A', 'R', 'M', '1'), fourcc_code('A', 'R', 'M', '2'),
    fourcc_code('A', 'R', 'M', '3'), fourcc_code('A', 'R', 'M', '4'), DRM_FORMAT_BGRA4444, DRM_FORMAT_RGBA4444,
    DRM_FORMAT_ABGR4444, DRM_FORMAT_XBGR4444, DRM_FORMAT_ARGB4444, DRM_FORMAT_XRGB4444, DRM_FORMAT_BGRX4444,
    DRM_FORMAT_RGBX4444, DRM_FORMAT_Y0L2, DRM_FORMAT_BGRA8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_RGB888,
    DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRA5551,
    DRM_FORMAT_RGBA5551, DRM_FORMAT_ABGR1555, DRM_FORMAT_XBGR1555, DRM_FORMAT_ARGB1555, DRM_FORMAT_XRGB1555,
    DRM_FORMAT_BGRX5551, DRM_FORMAT_RGBX5551, DRM_FORMAT_BGR565, DRM_FORMAT_RGB565, DRM_FORMAT_RGB332,
    DRM_FORMAT_BGR233, DRM_FORMAT_YVYU, DRM_FORMAT_AYUV, DRM_FORMAT_YUYV, DRM_FORMAT_VYUY, DRM_FORMAT_UYVY,
};
constexpr uint32_t kTwoPlanes[] = {
    DRM_FORMAT_P010, DRM_FORMAT_NV21, DRM_FORMAT_NV61, DRM_FORMAT_NV12, DRM_FORMAT_NV16,
    fourcc_code('A', 'R', 'M', 'R'),
};
// One plane when linear, two with a modifier. None of these is in kOnePlane, which plane_count_of
// searches first and which would otherwise hide the second plane.
constexpr uint32_t kCompressible[] = {
    DRM_FORMAT_ABGR2101010, DRM_FORMAT_ABGR8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_BGR888,
};
constexpr uint32_t kYuvPlaneCount = 3;  // Y, U and V apart
constexpr uint32_t kThreePlanes[] = {
    DRM_FORMAT_YUV411, DRM_FORMAT_YVU411, DRM_FORMAT_YUV420, DRM_FORMAT_YVU420, DRM_FORMAT_YUV444, DRM_FORMAT_YVU444,
    DRM_FORMAT_YUV422, DRM_FORMAT_YVU422, DRM_FORMAT_YVU410, DRM_FORMAT_YUV410,
};

template <size_t N>
bool contains(const uint32_t (&list)[N], uint32_t value)
{
    for (uint32_t entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

// The count follows from the format alone, except for the compressible ones: DRM_FORMAT_ABGR8888
// has 1 plane with modifier 0 and 2 with any other. A format found in none of the lists gives 0.
uint32_t plane_count_of(uint32_t format, uint64_t modifier)
{
    if (contains(kOnePlane, format)) {
        return 1;
    }
    if (contains(kTwoPlanes, format)) {
        return 2;
    }
    if (contains(kCompressible, format)) {
        return modifier != 0 ? 2 : 1;
    }
    if (contains(kThreePlanes, format)) {
        return kYuvPlaneCount;
    }
    return 0;
}

// gbm_bo_get_plane_count's own, narrower table.
constexpr uint32_t kQueryOnePlane[] = {
    DRM_FORMAT_R8, DRM_FORMAT_BGRA4444, DRM_FORMAT_RGBA4444, DRM_FORMAT_ABGR4444, DRM_FORMAT_ARGB4444,
    DRM_FORMAT_BGRA8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_RGB888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888,
    DRM_FORMAT_BGRX8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRA5551, DRM_FORMAT_RGBA5551, DRM_FORMAT_ABGR1555,
    DRM_FORMAT_ARGB1555, DRM_FORMAT_BGR565, DRM_FORMAT_RGB565, DRM_FORMAT_AYUV, DRM_FORMAT_YUYV,
};
// Searched only by gbm_bo_get_plane_count; buffers are created and imported by the counts of
// plane_count_of.
constexpr uint32_t kQueryTwoPlanes[] = {
    DRM_FORMAT_NV21, DRM_FORMAT_NV12, DRM_FORMAT_NV16,
};

uint64_t surface_word(uint32_t format)
{
    // A format has to pass twice: it must be listed as renderable, and its word must be supported
    // by cobj_format_is_supported. Failing either gives 0, which callers treat as an unsupported
    // format.
    for (uint32_t fourcc : kSurfaceFormats) {
        if (fourcc == format) {
            const uint64_t word = egl_drm_surface_word(fourcc);
            return cobj_format_is_supported(word) ? word : 0;
        }
    }
    return 0;
}

// Whether a buffer of this size and format can be laid out with the
// modifier: linear always, the compressed layout for the formats it folds
// and only above its smallest extent.
bool modifier_honoured(uint64_t modifier, uint32_t width, uint32_t height, uint32_t format)
{
    if (modifier == DRM_FORMAT_MOD_LINEAR) {
        return true;
    }
    // Both extents must be greater than the limit, so a buffer exactly GBM_COMPRESSION_MIN_EXTENT
    // wide is not compressed, however tall it is. The fold test here is what lets
    // gbm_bo_create_with_modifiers use fold_format's result without checking it for 0.
    return modifier == VRLC_MODIFIER && width > GBM_COMPRESSION_MIN_EXTENT && height > GBM_COMPRESSION_MIN_EXTENT &&
           fold_format(format) != 0;
}

// The first modifier of the list a buffer can be laid out with; null when
// none can, so that a buffer never carries a modifier its caller did not
// list.
const uint64_t* first_honoured(const uint64_t* modifiers, unsigned int count, uint32_t width, uint32_t height,
                               uint32_t format)
{
    // The caller's order is the order of preference: a list of VRLC_MODIFIER then linear gives the
    // compressed layout to a large ABGR8888 buffer and linear to one too small for it. The pointer
    // returned points into the caller's list. A count of 0 gives null without reading the list.
    for (unsigned int i = 0; i < count; ++i) {
        if (modifier_honoured(modifiers[i], width, height, format)) {
            return &modifiers[i];
        }
    }
    return nullptr;
}

// Logs a refused modifier list and answers as libgbm does: null with
// errno EINVAL.
std::nullptr_t refuse_modifiers(const char* message)
{
    // Returning nullptr_t lets the same return statement serve functions that give a gbm_bo and
    // ones that give a gbm_surface. errno is set after the log call, so nothing the logging does
    // can overwrite it.
    CDBG_ERROR(CDBG_MODULE_EGL, "%s", message);
    errno = EINVAL;
    return nullptr;
}

// Counts one more user of a handle the device's file holds. Returns false
// only when the count cannot be recorded.
bool handle_acquire(gbm_device* device, uint32_t handle)
{
    // The kernel gives the same handle each time one buffer is imported through the same DRM file,
    // and a single GEM_CLOSE ends it for everyone. The table counts the users on our side, one for
    // each plane of each buffer object; handle_release is the other half.
    pthread_mutex_lock(&device->handle_mutex);
    for (uint32_t i = 0; i < device->handle_use_count; ++i) {
        if (device->handle_uses[i].handle == handle) {
            device->handle_uses[i].users += 1;
            pthread_mutex_unlock(&device->handle_mutex);
            return true;
        }
    }
    // The table starts empty and grows to 16, 32, 64 entries and so on.
    if (device->handle_use_count == device->handle_use_capacity) {
        uint32_t capacity = device->handle_use_capacity == 0 ? 16 : device->handle_use_capacity * 2;
        // Doubling can wrap: a capacity of 0x80000000 doubles to 0 in 32 bits. The comparison
        // turns that into the same failure as running out of memory, instead of shrinking the
        // array.
        void* grown = capacity > device->handle_use_capacity
                          ? realloc(device->handle_uses, static_cast<size_t>(capacity) * sizeof(gbm_handle_use))
                          : nullptr;
        // A failed realloc leaves the old array valid, and the device still points to it, so the
        // handles counted so far stay counted.
        if (grown == nullptr) {
            pthread_mutex_unlock(&device->handle_mutex);
            return false;
        }
        device->handle_uses = static_cast<gbm_handle_use*>(grown);
        device->handle_use_capacity = capacity;
    }
    device->handle_uses[device->handle_use_count++] = gbm_handle_use{handle, 1};
    pthread_mutex_unlock(&device->handle_mutex);
    return true;
}

// Drops one user of a handle; the kernel's handle is closed with its last
// user, so destroying an import never closes a handle another object uses.
void handle_release(gbm_device* device, uint32_t handle)
{
    // Starts as true so that a handle missing from the table is closed too. gbm_bo_from_planes
    // relies on this when the kernel gave it a handle but handle_acquire could not record it.
    bool last = true;
    pthread_mutex_lock(&device->handle_mutex);
    for (uint32_t i = 0; i < device->handle_use_count; ++i) {
        if (device->handle_uses[i].handle == handle) {
            last = --device->handle_uses[i].users == 0;
            if (last) {
                // The last entry fills the gap, so the array stays dense but its order changes.
                // That does no harm because both functions search it from the start, and no index
                // is kept between calls.
                device->handle_uses[i] = device->handle_uses[--device->handle_use_count];
            }
            break;
        }
    }
    pthread_mutex_unlock(&device->handle_mutex);
    if (!last) {
        return;
    }
    struct drm_gem_close request = {handle, 0};
    if (base_drm_ioctl(device->fd, DRM_IOCTL_GEM_CLOSE, &request) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "DRM_IOCTL_GEM_CLOSE failed, errno=%d", errno);
    }
}

// References are held by gbm_create_device's caller and by each buffer object and surface, so the
// structure outlives gbm_device_destroy while any of them remain. The descriptor is closed only if
// the device owns it; gbm_create_device leaves owns_fd at 0, so the application's descriptor stays
// open.
void device_release(gbm_device* device)
{
    if (__atomic_sub_fetch(&device->reference_count, 1, __ATOMIC_SEQ_CST) == 0) {
        pthread_mutex_destroy(&device->handle_mutex);
        free(device->handle_uses);
        if (device->owns_fd) {
            winsys_drm_close(device->fd);
        }
        free(device);
    }
}

// The caller holds the surface's mutex and has checked with in_list that the buffer is linked. A
// buffer outside the list has null neighbours and would be taken for both head and tail, which
// would empty the list and lose the other buffers.
void unlink_bo(gbm_surface* surface, gbm_bo* bo)
{
    if (bo->previous != nullptr) {
        bo->previous->next = bo->next;
    } else {
        surface->head = bo->next;
    }
    if (bo->next != nullptr) {
        bo->next->previous = bo->previous;
    } else {
        surface->tail = bo->previous;
    }
    bo->next = nullptr;
    bo->previous = nullptr;
}

// Compares addresses only and never reads the buffer, so it can be asked about a pointer that does
// not belong to the surface. The caller holds the surface's mutex while the list is walked.
bool in_list(const gbm_surface* surface, const gbm_bo* bo)
{
    for (const gbm_bo* it = surface->head; it != nullptr; it = it->next) {
        if (it == bo) {
            return true;
        }
    }
    return false;
}

uint32_t bytes_per_pixel(const gbm_bo* bo)
{
    // The allocator's own figure comes first, and the EGL word is asked only when the allocator
    // does not know the format. Both are in bits, so 32 becomes 4 bytes.
    uint32_t bpp = wsialloc_format_bpp(bo->format);
    if (bpp == 0) {
        bpp = egl_format_bits_per_pixel(bo->word);
    }
    return bpp / 8;
}

// The CPU-access session over plane 0: the process-wide driver context and
// the plane's descriptor imported as GPU memory.
struct cpu_access {
    cctx_context* context;
    uint64_t handle;
    // Filled in by base_mem_import. Callers compare it with the pages they want to map, and
    // base_mem_free needs the same number back.
    uint64_t pages;
};

// What gbm_bo_map hands out as map_data and gbm_bo_unmap takes back. The two page counts can
// differ, because a map of the first rows covers fewer pages than the import: the unmap needs the
// mapped count, the free needs the imported one.
struct gbm_map_record {
    cctx_context* context;
    uint64_t handle;
    uint64_t imported_pages;
    uint64_t mapped_pages;
    void* base;
};

// 0 on success, else what was set up is undone and the failing step logged.
int access_begin(const gbm_bo* bo, cpu_access* access)
{
    // Every successful call takes a reference on the driver context and one import, and needs one
    // access_end. After a failure the caller must not call access_end, since the context has
    // already been given back.
    access->context = cctx_context_acquire();
    if (access->context == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to get cctx to allow mapping of dmabuf");
        return -1;
    }
    access->pages = 0;
    access->handle = base_mem_import(access->context, kImportKind, &bo->planes[0].fd, kImportFlags, &access->pages);
    if (access->handle == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to import dmabuf");
        cctx_context_release(access->context);
        return -1;
    }
    return 0;
}

// Any mapping made from the handle has to be unmapped before this. The import is freed first
// because that call still needs the context.
void access_end(const cpu_access* access)
{
    base_mem_free(access->context, access->handle, access->pages);
    cctx_context_release(access->context);
}

}  // namespace

// Only whether the modifier is nonzero counts here, not its value. DRM_FORMAT_ABGR8888 with 0
// finds its linear row and with any other value its compressed row. The result is 0 both for a
// format that is not listed and for one cobj_format_is_supported refuses.
uint64_t gbm_format_lookup(uint32_t format, uint64_t modifier)
{
    for (const format_entry& row : kFormatTable) {
        if (row.fourcc == format && row.with_modifier == (modifier != 0) && cobj_format_is_supported(row.word)) {
            return row.word;
        }
    }
    return 0;
}

uint32_t gbm_format_fold(uint32_t format)
{
    return fold_format(format);
}

// Balanced by device_release. The caller must already hold a reference, or have one held for it,
// since a count that has reached 0 means the device is being freed.
void gbm_device_retain(gbm_device* device)
{
    __atomic_add_fetch(&device->reference_count, 1, __ATOMIC_SEQ_CST);
}

void gbm_surface_retain(gbm_surface* surface)
{
    __atomic_add_fetch(&surface->reference_count, 1, __ATOMIC_SEQ_CST);
}

void gbm_surface_release(gbm_surface* surface)
{
    // The creator holds one reference, and gbm_bo_destroy drops one for each buffer that names the
    // surface, so the surface can outlive gbm_surface_destroy.
    if (__atomic_sub_fetch(&surface->reference_count, 1, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    pthread_mutex_lock(&surface->mutex);
    bool has_buffers = surface->head != nullptr;
    pthread_mutex_unlock(&surface->mutex);
    // gbm_bo_destroy unlinks a buffer before it drops the surface's reference, so the list is
    // normally empty here. If it is not, the surface stays allocated, because the listed buffers
    // still point to it.
    if (has_buffers) {
        CDBG_ERROR(CDBG_MODULE_EGL, "surface has buffer.");
        return;
    }
    pthread_mutex_destroy(&surface->mutex);
    device_release(surface->device);
    free(surface->modifiers);
    free(surface);
}

// On success the buffer object takes over the descriptors in the template and gbm_bo_destroy
// closes them. On failure it returns null and leaves them open, so the caller has to close those
// it owns.
gbm_bo* gbm_bo_from_planes(const gbm_bo_template* tmpl)
{
    auto* bo = static_cast<gbm_bo*>(calloc(1, sizeof(gbm_bo)));
    if (bo == nullptr) {
        return nullptr;
    }
    gbm_device* device = tmpl->device;
    for (uint32_t p = 0; p < tmpl->plane_count && p < GBM_MAX_PLANES; ++p) {
        // Planes that share one dma-buf get the same handle, and each of them is counted. A
        // two-plane buffer in a single allocation thus holds two uses of one handle, and
        // gbm_bo_destroy gives back two.
        struct drm_prime_handle request = {0, 0, tmpl->planes[p].fd};
        bool imported = base_drm_ioctl(device->fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &request) == 0;
        if (!imported) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dmabuf import failed: %d", errno);
        }
        bool counted = imported && handle_acquire(device, request.handle);
        if (imported && !counted) {
            CDBG_ERROR(CDBG_MODULE_EGL, "dmabuf import failed: no memory to count handle %u", request.handle);
            // The handle is not in the table, so this closes it at once.
            handle_release(device, request.handle);
        }
        if (!counted) {
            // Only the planes before p have been counted, so only those are given back. The device
            // reference has not been taken yet and needs no undoing.
            for (uint32_t q = 0; q < p; ++q) {
                handle_release(device, bo->planes[q].handle);
            }
            free(bo);
            return nullptr;
        }
        bo->planes[p] = gbm_plane{tmpl->planes[p].stride, tmpl->planes[p].offset, tmpl->planes[p].size,
                                  tmpl->planes[p].fd, request.handle};
    }
    bo->reference_count = 1;
    bo->device = tmpl->device;
    // Keeps the device, with its handle table and descriptor number, until gbm_bo_destroy has
    // released this buffer's handles.
    gbm_device_retain(bo->device);
    bo->width = tmpl->width;
    bo->height = tmpl->height;
    bo->format = tmpl->format;
    bo->word = tmpl->word;
    bo->modifier = tmpl->modifier;
    bo->plane_count = tmpl->plane_count;
    bo->state = GBM_BO_STATE_FREE;
    return bo;
}

GBM_EXPORT gbm_device* gbm_create_device(int fd)
{
    if (fd < 0) {
        return nullptr;
    }
    struct drm_get_cap cap = {DRM_CAP_PRIME, 0};
    // Both directions are required: a driver that reports only DRM_PRIME_CAP_IMPORT fails the
    // masked comparison and gets no device.
    constexpr uint64_t kBoth = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT;
    if (base_drm_ioctl(fd, DRM_IOCTL_GET_CAP, &cap) != 0 || (cap.value & kBoth) != kBoth) {
        CDBG_ERROR(CDBG_MODULE_EGL, "device is not dmabuf-capable");
        return nullptr;
    }
    auto* device = static_cast<gbm_device*>(calloc(1, sizeof(gbm_device)));
    if (device == nullptr) {
        return nullptr;
    }
    // Borrowed, not duplicated. The application must keep it open until the last buffer and
    // surface are gone as well as the device, because handle_release still issues ioctls on it.
    device->fd = fd;
    device->reference_count = 1;
    // Comes before the mutex is made, so a failure has only the structure to free.
    if (wsialloc_init(fd, &device->allocator) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to get an allocator");
        free(device);
        return nullptr;
    }
    pthread_mutex_init(&device->handle_mutex, nullptr);
    return device;
}

GBM_EXPORT void gbm_device_destroy(gbm_device* device)
{
    if (device == nullptr) {
        return;
    }
    // The allocator ends here even when buffers or surfaces still hold the device. They keep only
    // the structure, the handle table and the descriptor; nothing more can be allocated through
    // this device.
    if (wsialloc_term(&device->allocator) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Error deleting the allocator");
    }
    device_release(device);
}

GBM_EXPORT int gbm_device_get_fd(gbm_device* device)
{
    // Each call makes a new descriptor, closed on exec, which the caller has to close. Without a
    // device the answer is -1.
    return device == nullptr ? -1 : fcntl(device->fd, F_DUPFD_CLOEXEC, 0);
}

// The name is a constant: a call without a device answers null without
// changing what later calls with a device get.
GBM_EXPORT const char* gbm_device_get_backend_name(gbm_device* device)
{
    return device == nullptr ? nullptr : "QORVIX";
}

GBM_EXPORT int gbm_device_is_format_supported(gbm_device* device, uint32_t format, uint32_t usage)
{
    if (device == nullptr) {
        return 0;
    }
    // GBM_BO_USE_WRITE, which gbm_bo_create accepts, is refused here, as is a usage of 0.
    constexpr uint32_t kAllowed = GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR;
    if (usage == 0 || (usage & ~kAllowed) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "usage invalid");
        return 0;
    }
    // Asks about surfaces, not buffers. DRM_FORMAT_RGB565 is in the buffer table but not among the
    // surface formats, so it answers 0 here although gbm_bo_create may accept it.
    if (surface_word(format) == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "gbm format invalid");
        return 0;
    }
    return 1;
}

GBM_EXPORT gbm_bo* gbm_bo_create_with_modifiers(gbm_device* device, uint32_t width, uint32_t height,
                                                uint32_t format, const uint64_t* modifiers, unsigned int count)
{
    if (count > 0 && modifiers == nullptr) {
        return refuse_modifiers("Invalid modifiers/count specified!");
    }
    // Refused only when it is the sole entry. In a longer list first_honoured passes over it,
    // since it accepts nothing but linear and VRLC_MODIFIER.
    if (count == 1 && modifiers[0] == GBM_MODIFIER_INVALID) {
        return refuse_modifiers("Only invalid modifier specified!");
    }
    if (device == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Invalide gbm.");
        return nullptr;
    }
    // An empty list leaves the layout to the driver: linear.  Only the
    // compressed layout folds the format onto its family.
    uint64_t modifier = DRM_FORMAT_MOD_LINEAR;
    if (count > 0) {
        const uint64_t* chosen = first_honoured(modifiers, count, width, height, format);
        if (chosen == nullptr) {
            return refuse_modifiers("No supported modifier specified!");
        }
        modifier = *chosen;
        // The folded format is the one the buffer keeps and reports: a compressed request for
        // DRM_FORMAT_ARGB8888 answers gbm_bo_get_format with DRM_FORMAT_ABGR8888. A linear request
        // keeps the format asked for.
        if (modifier != DRM_FORMAT_MOD_LINEAR) {
            format = fold_format(format);
        }
    }
    // Has to follow the folding: DRM_FORMAT_ARGB8888 has no compressed row of its own, while its
    // family's target does.
    uint64_t word = gbm_format_lookup(format, modifier);
    if (word == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Invalid format");
        return nullptr;
    }
    gbm_bo_template tmpl = {};
    tmpl.device = device;
    tmpl.width = width;
    tmpl.height = height;
    tmpl.format = format;
    tmpl.word = word;
    tmpl.modifier = modifier;
    tmpl.plane_count = plane_count_of(format, modifier);
    if (tmpl.plane_count > GBM_MAX_PLANES) {
        return nullptr;
    }
    int32_t fd = -1;
    // A nonzero modifier can only be VRLC_MODIFIER at this point, because first_honoured lets
    // nothing else through.
    if (modifier != 0) {
        wsialloc_request request = {format, 0, -1};
        wsialloc_layout layout;
        int result = wsialloc_alloc_vrlc(&device->allocator, wsialloc_size(width, height), &request, &layout);
        if (result != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "Failed to allocate backing storage with error = %d", result);
            CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't allocate DRM buffer with errno = %d", -1);
            return nullptr;
        }
        fd = request.fd;
        // The planes lie in one allocation at different offsets and share one descriptor number,
        // which gbm_bo_destroy recognises and closes once.
        for (uint32_t p = 0; p < tmpl.plane_count; ++p) {
            tmpl.planes[p].offset = static_cast<uint32_t>(layout.offsets[p]);
            tmpl.planes[p].stride = layout.strides[p];
            tmpl.planes[p].size = static_cast<uint32_t>(layout.sizes[p]);
            tmpl.planes[p].fd = fd;
        }
    } else {
        uint32_t stride = 0;
        int result = wsialloc_alloc(&device->allocator, format, wsialloc_size(width, height), &stride, &fd);
        if (result != 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't allocate DRM buffer with errno = %d", result);
            CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't allocate DRM buffer with errno = %d", -1);
            return nullptr;
        }
        // The offset and size of a linear plane stay 0 from the cleared template; the buffer
        // starts at the first byte of the allocation.
        tmpl.planes[0].stride = stride;
        tmpl.planes[0].fd = fd;
    }
    // Covers an allocator that reports success but hands over no descriptor.
    if (fd < 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Invalide fd.");
        CDBG_ERROR(CDBG_MODULE_EGL, "Couldn't allocate DRM buffer with errno = %d", -1);
        return nullptr;
    }
    gbm_bo* bo = gbm_bo_from_planes(&tmpl);
    // gbm_bo_from_planes does not close descriptors when it fails. One close is enough even for
    // the compressed layout, whose planes share this one.
    if (bo == nullptr) {
        close(fd);
    }
    return bo;
}

// Buffers made without a modifier list are linear: GBM_BO_USE_LINEAR
// asks for what they are anyway.
GBM_EXPORT gbm_bo* gbm_bo_create(gbm_device* device, uint32_t width, uint32_t height, uint32_t format,
                                 uint32_t flags)
{
    constexpr uint32_t kAllowed = GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING | GBM_BO_USE_WRITE | GBM_BO_USE_LINEAR;
    // The flags are only checked; they do not change how the buffer is allocated. At least one
    // must be given.
    if (flags == 0 || (flags & ~kAllowed) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unsupported flags 0x%x", flags);
        return nullptr;
    }
    if (device == nullptr) {
        return nullptr;
    }
    // A null list with a count of 0 passes the modifier checks and selects the linear layout.
    return gbm_bo_create_with_modifiers(device, width, height, format, nullptr, 0);
}

namespace {

// The size a descriptor really has: its end.  The caller's file offset is
// put back, since the descriptor stays the caller's too.  0 when it cannot
// be sized.
uint64_t descriptor_size(int fd)
{
    const off_t here = lseek(fd, 0, SEEK_CUR);
    const off_t end = lseek(fd, 0, SEEK_END);
    // When the current position cannot be read there is nothing to put back, and the size found
    // above is still used.
    if (here >= 0) {
        (void)lseek(fd, here, SEEK_SET);
    }
    // Both a failed seek and an empty file give 0, which planes_fit refuses whatever the plane's
    // offset, because no offset is below 0.
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// An imported buffer is used as large as its description says: every
// plane's rows, from its offset, must lie within its descriptor, or EGL and
// the GPU read and write past the buffer's end.  The compressed layout's
// strides count rows of blocks.  The later planes of other layouts may be
// subsampled, so of those only the first row is known to be needed.
bool planes_fit(const gbm_bo_template& tmpl)
{
    const bool compressed = tmpl.modifier == VRLC_MODIFIER;
    // Held in 64 bits so that rows times stride cannot wrap, since each factor fits in 32 bits.
    const uint64_t rows = compressed ? Utils::DivCeil<uint64_t>(tmpl.height, DrmFormats::VRLC_BLOCK_HEIGHT) : tmpl.height;
    for (uint32_t p = 0; p < tmpl.plane_count; ++p) {
        const uint64_t size = descriptor_size(tmpl.planes[p].fd);
        const uint64_t offset = tmpl.planes[p].offset;
        const uint64_t bytes = (p == 0 || compressed ? rows : 1) * tmpl.planes[p].stride;
        // The first test guarantees that size minus offset does not go below zero, and comparing
        // with the remainder avoids adding two large numbers. A linear plane of 100 rows with
        // stride 256 at offset 4096 needs 25600 bytes, so the descriptor must hold at least 29696.
        if (offset >= size || bytes > size - offset) {
            CDBG_ERROR(CDBG_MODULE_EGL, "plane %u needs %llu bytes at offset %llu, the buffer has %llu", p,
                       static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(size));
            return false;
        }
    }
    return true;
}

}  // namespace

GBM_EXPORT gbm_bo* gbm_bo_import(gbm_device* device, uint32_t type, void* buffer, uint32_t)
{
    // The application keeps its own descriptors: the buffer works on duplicates made further down.
    // The last parameter, the usage flags, is not used.
    if (device == nullptr || buffer == nullptr) {
        return nullptr;
    }
    gbm_bo_template tmpl = {};
    tmpl.device = device;
    uint32_t fd_count = 0;
    // This form describes one linear plane: the modifier and offset stay 0 from the cleared
    // template.
    if (type == GBM_BO_IMPORT_FD) {
        const auto* data = static_cast<const gbm_import_fd_data*>(buffer);
        tmpl.width = data->width;
        tmpl.height = data->height;
        tmpl.format = data->format;
        tmpl.plane_count = 1;
        tmpl.planes[0].stride = data->stride;
        tmpl.planes[0].fd = data->fd;
        tmpl.word = gbm_format_lookup(data->format, 0);
    } else if (type == GBM_BO_IMPORT_FD_MODIFIER) {
        const auto* data = static_cast<const gbm_import_fd_modifier_data*>(buffer);
        // A buffer without a modifier has to come in through GBM_BO_IMPORT_FD.
        if (data->modifier == 0) {
            CDBG_ERROR(CDBG_MODULE_EGL, "modifier is 0");
            return nullptr;
        }
        uint32_t folded = fold_format(data->format);
        // A format outside every family keeps its own fourcc. No such format has a compressed row,
        // so its word comes out as 0 and the import is refused below.
        tmpl.format = folded != 0 ? folded : data->format;
        tmpl.width = data->width;
        tmpl.height = data->height;
        tmpl.modifier = data->modifier;
        tmpl.word = gbm_format_lookup(tmpl.format, data->modifier);
        fd_count = data->num_fds;
        // Has to come before the loop, which uses the count to index the template's planes.
        if (fd_count > GBM_MAX_PLANES) {
            return nullptr;
        }
        tmpl.plane_count = fd_count;
        for (uint32_t p = 0; p < fd_count; ++p) {
            tmpl.planes[p].fd = data->fds[p];
            // libgbm's struct holds strides and offsets as signed numbers. A negative one turns
            // into a very large unsigned value, so an offset of -4096 becomes 4294963200, which
            // planes_fit then measures against the descriptor's size.
            tmpl.planes[p].stride = static_cast<uint32_t>(data->strides[p]);
            tmpl.planes[p].offset = static_cast<uint32_t>(data->offsets[p]);
        }
    } else if (type == GBM_BO_IMPORT_WL_BUFFER) {
        return nullptr;
    } else {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unknown type 0x%x", type);
        return nullptr;
    }
    if (tmpl.width == 0 || tmpl.height == 0 || tmpl.word == 0 || tmpl.word == GBM_FORMAT_INVALID) {
        return nullptr;
    }
    for (uint32_t p = 0; p < tmpl.plane_count; ++p) {
        if (tmpl.planes[p].fd < 0 || tmpl.planes[p].stride == 0) {
            return nullptr;
        }
    }
    // The application must pass one descriptor for each plane of the folded format, two for a
    // compressed DRM_FORMAT_ABGR8888, even if they all refer to the same dma-buf. The plain form
    // needs no check, as its count is set to 1 above.
    if (type == GBM_BO_IMPORT_FD_MODIFIER && fd_count != plane_count_of(tmpl.format, tmpl.modifier)) {
        return nullptr;
    }
    // Runs while the template still holds the application's descriptors, so a refusal has nothing
    // to close.
    if (!planes_fit(tmpl)) {
        return nullptr;
    }
    for (uint32_t p = 0; p < tmpl.plane_count; ++p) {
        // From here the template's descriptors become our own, one plane at a time, and the
        // application may close its originals once the call returns. One descriptor passed for two
        // planes gives two duplicates with different numbers, and gbm_bo_destroy closes both.
        int duplicate = dup(tmpl.planes[p].fd);
        if (duplicate < 0) {
            // Only the planes before p hold duplicates; plane p and those after it still hold the
            // application's descriptors, which must stay open.
            for (uint32_t q = 0; q < p; ++q) {
                close(tmpl.planes[q].fd);
            }
            return nullptr;
        }
        tmpl.planes[p].fd = duplicate;
    }
    gbm_bo* bo = gbm_bo_from_planes(&tmpl);
    if (bo == nullptr) {
        // Every plane holds its own duplicate by now, so each is closed separately, unlike the
        // single descriptor of a freshly allocated buffer.
        for (uint32_t p = 0; p < tmpl.plane_count; ++p) {
            close(tmpl.planes[p].fd);
        }
    }
    return bo;
}

GBM_EXPORT uint32_t gbm_bo_get_width(gbm_bo* bo)
{
    return bo == nullptr ? 0 : bo->width;
}

GBM_EXPORT uint32_t gbm_bo_get_height(gbm_bo* bo)
{
    return bo == nullptr ? 0 : bo->height;
}

GBM_EXPORT uint32_t gbm_bo_get_stride(gbm_bo* bo)
{
    if (bo == nullptr) {
        return 0;
    }
    // One number cannot describe several planes, so a compressed buffer answers 0;
    // gbm_bo_get_stride_for_plane gives its strides.
    if (bo->plane_count != 1) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Multiplane buffers not supported");
        return 0;
    }
    return bo->planes[0].stride;
}

GBM_EXPORT uint32_t gbm_bo_get_stride_for_plane(gbm_bo* bo, int plane)
{
    // The bound is the size of the plane array, not the buffer's own count. A plane the buffer
    // does not have reads as 0, because the record was allocated cleared.
    return bo == nullptr || plane < 0 || plane >= GBM_MAX_PLANES ? 0 : bo->planes[plane].stride;
}

GBM_EXPORT uint32_t gbm_bo_get_offset(gbm_bo* bo, int plane)
{
    return bo == nullptr || plane < 0 || plane >= GBM_MAX_PLANES ? 0 : bo->planes[plane].offset;
}

GBM_EXPORT uint32_t gbm_bo_get_format(gbm_bo* bo)
{
    return bo == nullptr ? GBM_FORMAT_INVALID : bo->format;
}

GBM_EXPORT uint64_t gbm_bo_get_modifier(gbm_bo* bo)
{
    // A linear buffer answers 0, so the missing buffer needs a value that cannot be mistaken for
    // it.
    return bo == nullptr ? GBM_MODIFIER_INVALID : bo->modifier;
}

GBM_EXPORT int gbm_bo_get_plane_count(gbm_bo* bo)
{
    if (bo == nullptr) {
        return 0;
    }
    // The answer comes from the format and modifier, not from the stored plane_count. A format in
    // none of these lists gives 0.
    if (contains(kQueryOnePlane, bo->format)) {
        return 1;
    }
    if (contains(kCompressible, bo->format)) {
        return bo->modifier != 0 ? 2 : 1;
    }
    if (contains(kQueryTwoPlanes, bo->format)) {
        return 2;
    }
    return bo->format == DRM_FORMAT_YVU420 ? 3 : 0;
}

GBM_EXPORT gbm_device* gbm_bo_get_device(gbm_bo* bo)
{
    return bo == nullptr ? nullptr : bo->device;
}

GBM_EXPORT gbm_bo_handle gbm_bo_get_handle(gbm_bo* bo)
{
    gbm_bo_handle handle;
    // The handle is a union: clearing its widest member first leaves no undefined bytes beside the
    // 32 bits set next.
    handle.u64 = 0;
    handle.u32 = bo == nullptr ? 0 : bo->planes[0].handle;
    return handle;
}

// The handle of the plane asked for; a plane the record cannot hold gets
// the invalid handle, as a missing buffer does.
GBM_EXPORT gbm_bo_handle gbm_bo_get_handle_for_plane(gbm_bo* bo, int plane)
{
    gbm_bo_handle handle;
    handle.u64 = 0;
    if (bo == nullptr || plane < 0 || plane >= GBM_MAX_PLANES) {
        // Reads as -1 through the union's signed 32-bit member. gbm_bo_get_handle differs: for a
        // missing buffer it gives 0.
        handle.u32 = 0xFFFFFFFFu;
    } else {
        handle.u32 = bo->planes[plane].handle;
    }
    return handle;
}

GBM_EXPORT int gbm_bo_get_fd(gbm_bo* bo)
{
    // A new descriptor on plane 0's memory at each call, closed on exec and owned by the caller;
    // the buffer's own stays open.
    return bo == nullptr ? -1 : fcntl(bo->planes[0].fd, F_DUPFD_CLOEXEC, 0);
}

// The mapping covers the buffer from its first byte to the last row asked
// for; the pointer returned is the pixel at (x, y), as callers index from it.
GBM_EXPORT void* gbm_bo_map(gbm_bo* bo, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t,
                            uint32_t* stride, void** map_data)
{
    // The sums are made in 64 bits: with x at 0xFFFFFFFF and a width of 1, a 32-bit sum would wrap
    // to 0 and pass. The unnamed parameter, the transfer flags, has no effect on the mapping.
    if (bo == nullptr || stride == nullptr || map_data == nullptr || width == 0 || height == 0 ||
        static_cast<uint64_t>(x) + width > bo->width || static_cast<uint64_t>(y) + height > bo->height) {
        CDBG_ERROR(CDBG_MODULE_EGL, "gbm bo map failed, errno = %d", kInvalidArgument);
        return nullptr;
    }
    auto* record = static_cast<gbm_map_record*>(calloc(1, sizeof(gbm_map_record)));
    if (record == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "failed to malloc.");
        CDBG_ERROR(CDBG_MODULE_EGL, "failed to map DRM buffer");
        return nullptr;
    }
    cpu_access access;
    if (access_begin(bo, &access) != 0) {
        free(record);
        CDBG_ERROR(CDBG_MODULE_EGL, "failed to map DRM buffer");
        return nullptr;
    }
    const gbm_plane& plane = bo->planes[0];
    // y + height cannot wrap here because the check above keeps it within the buffer's height.
    // With offset 0, stride 7680, y 10 and height 20 this is 30 rows or 230400 bytes, which rounds
    // up to 57 pages of 4096 bytes.
    uint64_t bytes = plane.offset + static_cast<uint64_t>(y + height) * plane.stride;
    uint64_t pages = Utils::DivCeil(bytes, PAGE_SIZE);
    // The import's own page count is the limit, so a description larger than the memory behind it
    // fails here instead of at the first access.
    if (pages > access.pages) {
        CDBG_ERROR(CDBG_MODULE_EGL, "mapping more than the size of the buffer");
        access_end(&access);
        free(record);
        CDBG_ERROR(CDBG_MODULE_EGL, "failed to map DRM buffer");
        return nullptr;
    }
    // Mapped from page 0 whatever y is, so the offset and the rows before y are added to the
    // pointer afterwards. The base has to be kept in the record, since the unmap needs it and not
    // the pixel's address.
    void* base = base_mem_map(access.context, access.handle, 0, pages);
    if (base == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to map dmabuf using kbase");
        access_end(&access);
        free(record);
        CDBG_ERROR(CDBG_MODULE_EGL, "failed to map DRM buffer");
        return nullptr;
    }
    *record = gbm_map_record{access.context, access.handle, access.pages, pages, base};
    *stride = plane.stride;
    *map_data = record;
    // For x 5 in a 32-bit format the last term adds 20 bytes. The stride handed back lets the
    // caller step from this pixel to the one below it.
    uint8_t* pixel = static_cast<uint8_t*>(base) + plane.offset + static_cast<uint64_t>(y) * plane.stride +
                     static_cast<uint64_t>(x) * bytes_per_pixel(bo);
    // Marks the buffer as mapped; gbm_bo_unmap does nothing while this is null.
    bo->mapping = pixel;
    return pixel;
}

GBM_EXPORT void gbm_bo_unmap(gbm_bo* bo, void* map_data)
{
    if (bo == nullptr || bo->mapping == nullptr) {
        return;
    }
    // Must be the value gbm_bo_map stored through map_data. It is used as it is, without a check
    // that it belongs to this buffer.
    auto* record = static_cast<gbm_map_record*>(map_data);
    if (record == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "map data is NULL.");
        bo->mapping = nullptr;
        return;
    }
    if (record->context == nullptr || record->handle == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "map data handler is invalid.");
        bo->mapping = nullptr;
        return;
    }
    // The reverse of gbm_bo_map: the mapping goes first, then the import and the context in
    // access_end, and the record last because the steps before it read from it.
    base_mem_unmap(record->context, record->handle, record->base, record->mapped_pages);
    cpu_access access = {record->context, record->handle, record->imported_pages};
    access_end(&access);
    free(record);
    bo->mapping = nullptr;
}

GBM_EXPORT int gbm_bo_write(gbm_bo* bo, const void* buf, size_t count)
{
    if (bo == nullptr || buf == nullptr || count == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "gbm bo write parameter failed, errno = %d", kInvalidArgument);
        return -1;
    }
    cpu_access access;
    if (access_begin(bo, &access) != 0) {
        return -1;
    }
    // The source is taken as rows already laid out with the buffer's stride; nothing is rearranged
    // between rows.
    uint64_t size = static_cast<uint64_t>(bo->height) * bo->planes[0].stride;
    uint64_t pages = Utils::DivCeil(size, PAGE_SIZE);
    if (pages > access.pages) {
        CDBG_ERROR(CDBG_MODULE_EGL, "mapping more than the size of the buffer");
        access_end(&access);
        return -1;
    }
    void* base = base_mem_map(access.context, access.handle, 0, pages);
    if (base == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unable to map dmabuf using kbase");
        access_end(&access);
        return -1;
    }
    // A longer source is cut to the buffer and a shorter one fills only its beginning. With 64
    // rows of stride 256 the buffer takes 16384 bytes, so a count of 20000 copies 16384 and still
    // returns 0.
    size_t bytes = static_cast<size_t>(size < count ? size : count);
    errno_t copied = memcpy_s(base, static_cast<size_t>(pages * PAGE_SIZE), buf, bytes);
    // The mapping and the import are undone before the copy's result is looked at, so success and
    // failure share one cleanup.
    base_mem_unmap(access.context, access.handle, base, pages);
    access_end(&access);
    if (copied != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "write map data has error %d", static_cast<int>(copied));
        return -1;
    }
    return 0;
}

GBM_EXPORT void gbm_bo_set_user_data(gbm_bo* bo, void* data, void (*destroy)(gbm_bo*, void*))
{
    // Setting the data again simply replaces it: the earlier destroy callback is not run for the
    // old pointer.
    if (bo != nullptr) {
        bo->user_data = data;
        bo->user_destroy = destroy;
    }
}

GBM_EXPORT void* gbm_bo_get_user_data(gbm_bo* bo)
{
    return bo == nullptr ? nullptr : bo->user_data;
}

GBM_EXPORT void gbm_bo_destroy(gbm_bo* bo)
{
    // A buffer locked by gbm_surface_lock_front_buffer carries one more reference, so only the
    // call that brings the count to 0 goes further.
    if (bo == nullptr || __atomic_sub_fetch(&bo->reference_count, 1, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    // Runs before anything is torn down, so the callback can still query the buffer's handles,
    // device and size.
    if (bo->user_destroy != nullptr) {
        bo->user_destroy(bo, bo->user_data);
    }
    for (uint32_t p = 0; p < GBM_MAX_PLANES; ++p) {
        bool fd_seen = false;
        for (uint32_t q = 0; q < p; ++q) {
            // Compares with every earlier plane. The two planes of a compressed allocation share
            // one descriptor, which must be closed once: a second close could hit an unrelated
            // file that had meanwhile been given the same number.
            fd_seen = fd_seen || bo->planes[q].fd == bo->planes[p].fd;
        }
        if (p < bo->plane_count && !fd_seen && bo->planes[p].fd != -1) {
            close(bo->planes[p].fd);
        }
        // Done for every plane, shared descriptor or not, because gbm_bo_from_planes counted a use
        // for every plane.
        if (p < bo->plane_count) {
            handle_release(bo->device, bo->planes[p].handle);
        }
    }
    if (bo->surface != nullptr) {
        gbm_surface* surface = bo->surface;
        pthread_mutex_lock(&surface->mutex);
        // unlink_bo needs a linked buffer, so one that is not in the list skips it and only gives
        // up its surface reference.
        if (in_list(surface, bo)) {
            unlink_bo(surface, bo);
        }
        pthread_mutex_unlock(&surface->mutex);
        // Has to follow the unlock: this may be the last reference, and then it destroys the mutex
        // and frees the surface.
        gbm_surface_release(surface);
    }
    // Last of the releases, because handle_release above works on the device's table and
    // descriptor.
    device_release(bo->device);
    free(bo);
}

namespace {

gbm_surface* surface_alloc(gbm_device* device, uint32_t width, uint32_t height, uint32_t format, uint64_t word,
                           uint32_t flags)
{
    auto* surface = static_cast<gbm_surface*>(calloc(1, sizeof(gbm_surface)));
    if (surface == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&surface->mutex, nullptr) != 0) {
        free(surface);
        return nullptr;
    }
    // The one reference belongs to the caller of the create function and is dropped by
    // gbm_surface_destroy.
    surface->reference_count = 1;
    surface->device = device;
    surface->width = width;
    surface->height = height;
    surface->format = format;
    surface->word = word;
    surface->flags = flags;
    // Taken once nothing can fail any more, so the early returns have no reference to give back.
    // gbm_surface_release drops it.
    gbm_device_retain(device);
    return surface;
}

}  // namespace

GBM_EXPORT gbm_surface* gbm_surface_create(gbm_device* device, uint32_t width, uint32_t height, uint32_t format,
                                           uint32_t flags)
{
    if (device == nullptr || format == GBM_FORMAT_INVALID) {
        return nullptr;
    }
    if (width == 0 || height == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "pixel size is 0");
        return nullptr;
    }
    // The format is kept as given here, unlike in gbm_surface_create_with_modifiers, which stores
    // the family's target.
    uint64_t word = surface_word(format);
    if (word == 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unsupported surface format 0x%x", format);
        return nullptr;
    }
    constexpr uint32_t kAllowed = GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING | GBM_BO_USE_LINEAR;
    if (flags == 0 || (flags & ~kAllowed) != 0) {
        CDBG_ERROR(CDBG_MODULE_EGL, "Unsupported surface flags 0x%x", flags);
        return nullptr;
    }
    return surface_alloc(device, width, height, format, word, flags);
}

// A surface made here allocates its buffers from its modifier list; with
// an empty list they are linear (not through the flags, which it has none
// of).
GBM_EXPORT gbm_surface* gbm_surface_create_with_modifiers(gbm_device* device, uint32_t width, uint32_t height,
                                                          uint32_t format, const uint64_t* modifiers,
                                                          unsigned int count)
{
    // These refusals leave errno alone; only the ones about the modifier list set it to EINVAL.
    if (device == nullptr || width == 0 || height == 0 || format == GBM_FORMAT_INVALID) {
        return nullptr;
    }
    if (count > 0 && modifiers == nullptr) {
        return refuse_modifiers("Invalid modifiers/count specified!");
    }
    if (count == 1 && modifiers[0] == GBM_MODIFIER_INVALID) {
        return refuse_modifiers("Only invalid modifier specified!");
    }
    // Every buffer of the surface is made from the list: one that no buffer
    // of this size can be laid out with is refused now, not at each swap.
    if (count > 0 && first_honoured(modifiers, count, width, height, format) == nullptr) {
        return refuse_modifiers("No supported modifier specified!");
    }
    bool compressed = false;
    for (unsigned int i = 0; i < count; ++i) {
        compressed = compressed || modifiers[i] == VRLC_MODIFIER;
    }
    // Folding applies to linear surfaces too, where a linear buffer would keep its format: a
    // request for DRM_FORMAT_XRGB8888 makes a DRM_FORMAT_XBGR8888 surface. A format outside the
    // families, such as DRM_FORMAT_RGB565, gets no surface.
    uint32_t folded = fold_format(format);
    if (folded == 0) {
        return nullptr;
    }
    uint64_t word = gbm_format_lookup(folded, compressed ? VRLC_MODIFIER : 0);
    if (word == 0) {
        return nullptr;
    }
    gbm_surface* surface = surface_alloc(device, width, height, folded, word, 0);
    if (surface == nullptr) {
        return nullptr;
    }
    surface->with_modifiers = 1;
    if (count > 0) {
        // The surface keeps its own copy, so the caller may free or reuse its list after the call.
        surface->modifiers = static_cast<uint64_t*>(calloc(count, sizeof(uint64_t)));
        if (surface->modifiers == nullptr ||
            memcpy_s(surface->modifiers, count * sizeof(uint64_t), modifiers, count * sizeof(uint64_t)) != 0) {
            // The new surface has one reference and no buffers, so this frees it completely,
            // including a list that was allocated but not filled, and gives back the device
            // reference.
            gbm_surface_release(surface);
            return nullptr;
        }
        // Set only after the copy succeeded, so a nonzero count always has a filled list behind
        // it.
        surface->modifier_count = count;
    }
    return surface;
}

GBM_EXPORT gbm_bo* gbm_surface_lock_front_buffer(gbm_surface* surface)
{
    if (surface == nullptr) {
        return nullptr;
    }
    gbm_bo* found = nullptr;
    pthread_mutex_lock(&surface->mutex);
    for (gbm_bo* bo = surface->head; bo != nullptr; bo = bo->next) {
        if (bo->state == GBM_BO_STATE_FRONT) {
            bo->state = GBM_BO_STATE_LOCKED;
            // Taken under the same lock as the change of state, so a locked buffer always has its
            // reference. It belongs to the application until gbm_surface_release_buffer, and keeps
            // the buffer alive meanwhile. A second call finds nothing until another buffer becomes
            // the front one.
            __atomic_add_fetch(&bo->reference_count, 1, __ATOMIC_SEQ_CST);
            found = bo;
            break;
        }
    }
    pthread_mutex_unlock(&surface->mutex);
    if (found == nullptr) {
        CDBG_ERROR(CDBG_MODULE_EGL, "No current front buffer");
    }
    return found;
}

GBM_EXPORT void gbm_surface_release_buffer(gbm_surface* surface, gbm_bo* bo)
{
    if (surface == nullptr || bo == nullptr) {
        return;
    }
    pthread_mutex_lock(&surface->mutex);
    // Only a locked buffer holds the reference its lock took; anything else
    // (not the surface's, or released already) is refused untouched.
    bool locked = in_list(surface, bo) && bo->state == GBM_BO_STATE_LOCKED;
    if (locked) {
        // Changed under the lock, so of two calls for the same buffer only the first sees it
        // locked and drops the reference.
        bo->state = GBM_BO_STATE_FREE;
    }
    pthread_mutex_unlock(&surface->mutex);
    // Has to wait for the unlock: if this is the last reference, gbm_bo_destroy locks the same
    // mutex to unlink the buffer, and a default mutex cannot be taken twice by one thread.
    if (locked) {
        gbm_bo_destroy(bo);
    }
}

GBM_EXPORT int gbm_surface_has_free_buffers(gbm_surface* surface)
{
    if (surface == nullptr) {
        return 0;
    }
    int free_found = 0;
    pthread_mutex_lock(&surface->mutex);
    // Only buffers already in the list count, so a surface with an empty list answers 0. The
    // answer describes the moment the lock was held and may change right after.
    for (gbm_bo* bo = surface->head; bo != nullptr; bo = bo->next) {
        free_found = free_found || bo->state == GBM_BO_STATE_FREE;
    }
    pthread_mutex_unlock(&surface->mutex);
    return free_found;
}

GBM_EXPORT void gbm_surface_destroy(gbm_surface* surface)
{
    if (surface != nullptr) {
        // Gives up the creator's reference only. Buffers that still hold the surface keep it, and
        // the last of them to be destroyed frees it.
        gbm_surface_release(surface);
    }
}
