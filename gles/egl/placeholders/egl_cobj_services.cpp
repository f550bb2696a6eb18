// PLACEHOLDER: see egl_cobj_services.h.
#include "gles/egl/placeholders/egl_cobj_services.h"

#include <stdlib.h>

#include "gles/base/cmem.h"
#include "gles/base/cutils.h"
#include "umd/utils/secure/securec.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

// Answers pixel-format queries from a 64-bit format word, computes plane layouts and manages
// reference-counted surface records. The queries take the id and the compressed bit out of the
// word, then look the id up in a small row table or, for the YUV ranges, in a switch; the layout
// builder rests on them. A surface starts with one reference, and the release that drops the last
// one runs the memory's callback and frees the record. The copy to memory checks the request
// against plane 0 before it maps anything.
struct format_row {
    uint32_t id;
    // Storage size with padding: ids 23 and 29 have 24 channel bits but take 32, so it cannot be
    // summed from the channels.
    uint32_t bits;  // plane 0
    egl_cobj_format_description channels;
    uint8_t yuv;
    // Whether the id may carry the compressed bit; egl_cobj_format_is_supported refuses the word
    // otherwise.
    uint8_t compressible;
};

constexpr egl_cobj_numeric_type U = EGL_COBJ_TYPE_UNORM;
constexpr egl_cobj_numeric_type N = EGL_COBJ_TYPE_NONE;

// Format ids of the words the EGL tables hold: 16-bit 4444, 565 and 5551
// families, R8, RG8, the 8888 families with their sRGB forms, 1010102, and
// the YUV ids of window and shared buffers.
const format_row g_rows[] = {
    {2, 16, {{4, 4, 4, 4}, {U, U, U, U}}, 0, 0},
    {3, 16, {{4, 4, 4, 4}, {U, U, U, U}}, 0, 0},
    {4, 16, {{5, 6, 5, 0}, {U, U, U, N}}, 0, 1},
    {5, 16, {{5, 6, 5, 0}, {U, U, U, N}}, 0, 1},
    {6, 16, {{5, 5, 5, 1}, {U, U, U, U}}, 0, 0},
    {7, 16, {{5, 5, 5, 1}, {U, U, U, U}}, 0, 0},
    {9, 8, {{8, 0, 0, 0}, {U, N, N, N}}, 0, 0},
    {16, 16, {{8, 8, 0, 0}, {U, U, N, N}}, 0, 0},
    {23, 32, {{8, 8, 8, 0}, {U, U, U, N}}, 0, 1},
    {29, 32, {{8, 8, 8, 0}, {U, U, U, N}}, 0, 1},
    {37, 32, {{8, 8, 8, 8}, {U, U, U, U}}, 0, 1},
    {43, 32, {{8, 8, 8, 8}, {U, U, U, U}}, 0, 1},
    {44, 32, {{8, 8, 8, 8}, {U, U, U, U}}, 0, 1},
    {50, 32, {{8, 8, 8, 8}, {U, U, U, U}}, 0, 1},
    {64, 32, {{10, 10, 10, 2}, {U, U, U, U}}, 0, 1},
};

// Null for a null word or an id without a row. The YUV ids have no row, so null alone does not
// mean unsupported, and callers that accept YUV test for it first.
const format_row* row_of(const uint64_t* word)
{
    if (word == nullptr) {
        return nullptr;
    }
    uint32_t id = static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word));
    for (const auto& row : g_rows) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// Ids 207 to 209 lie between the two ranges and are not YUV.
int yuv_id(uint32_t id)
{
    return (id >= EGL_COBJ_FORMAT_ID_YUV8_FIRST && id <= EGL_COBJ_FORMAT_ID_YUV8_LAST) ||
           (id >= EGL_COBJ_FORMAT_ID_YUV10_FIRST && id <= EGL_COBJ_FORMAT_ID_YUV10_LAST);
}

// Memory planes of the YUV ids, as the surfaces' format table lays them
// out: packed 4:2:2 (one plane), luma with interleaved chroma (two), or
// luma and two chroma planes (three, YV12 among them).  Bits per sample of
// each plane, and the subsampling of each plane across and down; the
// 10-bit ids store each sample in 16 bits.
struct yuv_planes {
    uint32_t count;
    uint32_t bits[3];
    uint32_t across[3];
    uint32_t down[3];
};

// The id must have passed yuv_id, because the default case takes whatever is left as 4:4:4. Id 213
// becomes base 203 with s = 2: two planes of 16 and 32 bits, the second halved both ways.
yuv_planes yuv_planes_of(uint32_t id)
{
    const uint32_t base = id >= EGL_COBJ_FORMAT_ID_YUV10_FIRST ? id - 10 : id;
    const uint32_t s = id >= EGL_COBJ_FORMAT_ID_YUV10_FIRST ? 2 : 1;
    switch (base) {
    case 200:  // YUYV
    case 201:  // UYVY
        // Luma and chroma share the one plane, so the chroma shows up as 16 bits per texel and not
        // as subsampling.
        return {1, {16 * s, 0, 0}, {1, 1, 1}, {1, 1, 1}};
    case 202:  // three planes, 4:2:0
        return {3, {8 * s, 8 * s, 8 * s}, {1, 2, 2}, {1, 2, 2}};
    case 203:  // NV12 and NV21
        // The chroma plane interleaves two samples at each position, hence twice the luma bits.
        return {2, {8 * s, 16 * s, 0}, {1, 2, 1}, {1, 2, 1}};
    case 204:  // three planes, 4:2:2
        return {3, {8 * s, 8 * s, 8 * s}, {1, 2, 2}, {1, 1, 1}};
    case 205:  // NV16
        return {2, {8 * s, 16 * s, 0}, {1, 2, 1}, {1, 1, 1}};
    default:  // three planes, 4:4:4
        return {3, {8 * s, 8 * s, 8 * s}, {1, 1, 1}, {1, 1, 1}};
    }
}

uint64_t align_up(uint64_t value, uint64_t alignment)
{
    return Utils::Pow2U64RoundUp(value, alignment);
}

// The callback runs before the free because it is read from the record. It is optional:
// egl_cobj_surface_create leaves it null.
void destroy_surface(egl_cobj_surface* surface)
{
    if (surface->memory.release != nullptr) {
        surface->memory.release(surface->memory.release_data);
    }
    free(surface);
}

} // namespace

// YUV ids are decided before the table is searched, since they have no row there. A set compressed
// bit narrows the answer to ids 203 and 213 among YUV, and to the rows marked compressible
// otherwise.
int egl_cobj_format_is_supported(const uint64_t* word)
{
    if (word == nullptr || EGL_COBJ_FORMAT_ID(*word) == 0) {
        return 0;
    }
    uint32_t id = static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word));
    int compressed = (*word & EGL_COBJ_FORMAT_COMPRESSED_BIT) != 0;
    if (yuv_id(id)) {
        return !compressed || id == EGL_COBJ_FORMAT_ID_YUV420_2PLANE_8BIT ||
               id == EGL_COBJ_FORMAT_ID_YUV420_2PLANE_10BIT;
    }
    const format_row* row = row_of(word);
    return row != nullptr && (!compressed || row->compressible);
}

int egl_cobj_format_is_yuv(const uint64_t* word)
{
    return word != nullptr && yuv_id(static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word)));
}

// Zero for an unsupported word, so a loop over the planes does nothing. Id 203 gives 2, and 4 with
// the compressed bit set.
uint32_t egl_cobj_format_plane_count(const uint64_t* word)
{
    if (!egl_cobj_format_is_supported(word)) {
        return 0;
    }
    const uint32_t planes =
        egl_cobj_format_is_yuv(word) ? yuv_planes_of(static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word))).count : 1;
    // A compressed layout keeps a header and a body per plane.
    return (*word & EGL_COBJ_FORMAT_COMPRESSED_BIT) ? planes * 2 : planes;
}

// Looks at the id alone and ignores the compressed bit: for a compressed id 203, planes 2 and 3
// give 0 although the plane count is 4.
uint32_t egl_cobj_format_plane_bits(const uint64_t* word, uint32_t plane)
{
    if (egl_cobj_format_is_yuv(word)) {
        const yuv_planes planes = yuv_planes_of(static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word)));
        return plane < planes.count ? planes.bits[plane] : 0;
    }
    const format_row* row = row_of(word);
    return row != nullptr && plane == 0 ? row->bits : 0;
}

void egl_cobj_format_plane_subsampling(const uint64_t* word, uint32_t plane, uint32_t* horizontal,
                                       uint32_t* vertical)
{
    *horizontal = 1;
    *vertical = 1;
    // The plane arrays have three entries, so a larger index must not reach them. It keeps the
    // factors of 1, which a caller can still divide by.
    if (egl_cobj_format_is_yuv(word) && plane < 3) {
        const yuv_planes planes = yuv_planes_of(static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word)));
        *horizontal = planes.across[plane];
        *vertical = planes.down[plane];
    }
}

// YUV words fail here too, as they have no row; the output is zeroed on failure.
int egl_cobj_format_describe(const uint64_t* word, egl_cobj_format_description* out)
{
    const format_row* row = row_of(word);
    if (row == nullptr) {
        *out = {};
        return 0;
    }
    *out = row->channels;
    return 1;
}

// Fills count, stride, size and alignment for each plane and leaves the offsets zero. The output
// can be partly filled when a later plane is refused, so use it only when the result is 0.
int egl_cobj_copy_plan_build(const uint64_t* word, uint32_t width, uint32_t height, egl_cobj_plane_layout* out)
{
    *out = {};
    if (!egl_cobj_format_is_supported(word) || width == 0 || height == 0) {
        return CUTILS_INVALID;
    }
    uint32_t id = static_cast<uint32_t>(EGL_COBJ_FORMAT_ID(*word));
    uint32_t layout = static_cast<uint32_t>(EGL_COBJ_FORMAT_LAYOUT(*word));
    if (*word & EGL_COBJ_FORMAT_COMPRESSED_BIT) {
        // Both block shapes cover 128 texels, 16 by 8 or 32 by 4. A body of 512 bytes is therefore
        // four bytes per texel, and the 256 of ids 4 and 5 is two.
        uint32_t block_w = layout == 4 ? 16 : 32;
        uint32_t block_h = layout == 4 ? 8 : 4;
        uint32_t body_bytes = (id == 4 || id == 5) ? 256 : 512;
        // Two is enough for YUV: the support check above lets only the two-plane ids through with
        // the compressed bit.
        uint32_t planes = egl_cobj_format_is_yuv(word) ? 2 : 1;
        out->count = planes * 2;
        // The headers of all planes come first, then the bodies, so plane p has its header at p
        // and its body at planes + p. For id 37, layout 4, 100 by 100: n = 7 and rows = 13, giving
        // a header of 7 * 4 * 13 = 364 bytes and a body of 7 * 512 * 13 = 46592, each rounded up
        // to whole pages.
        for (uint32_t p = 0; p < planes; ++p) {
            uint32_t across = 1;
            uint32_t down = 1;
            egl_cobj_format_plane_subsampling(word, p, &across, &down);
            uint64_t w = Utils::DivCeil<uint64_t>(width, across);
            uint64_t h = Utils::DivCeil<uint64_t>(height, down);
            uint64_t n = Utils::DivCeil(w, block_w);
            uint64_t rows = Utils::DivCeil(h, block_h);
            out->stride[p] = static_cast<uint32_t>(n * body_bytes);
            out->size[p] = align_up(n * 4 * rows, Utils::PAGE_SIZE);
            out->stride[planes + p] = static_cast<uint32_t>(n * body_bytes);
            out->size[planes + p] = align_up(n * body_bytes * rows, Utils::PAGE_SIZE);
        }
        for (uint32_t p = 0; p < out->count; ++p) {
            out->alignment_log2[p] = Utils::PAGE_SHIFT;
        }
        return 0;
    }
    // Layout 2 pads width and height to multiples of 16. For id 4 at 100 by 50, the linear stride
    // is 200 rounded up to 256 and the size 12800; layout 2 pads to 112 by 64, keeps stride 256
    // and needs 16384.
    uint32_t block = layout == 2 ? 16 : 1;
    out->count = egl_cobj_format_plane_count(word);
    for (uint32_t p = 0; p < out->count; ++p) {
        uint32_t across = 1;
        uint32_t down = 1;
        egl_cobj_format_plane_subsampling(word, p, &across, &down);
        uint64_t w = align_up(Utils::DivCeil<uint64_t>(width, across), block);
        uint64_t h = align_up(Utils::DivCeil<uint64_t>(height, down), block);
        uint64_t stride = align_up(w * egl_cobj_format_plane_bits(word, p) / 8, 64);
        // The stride is computed in 64 bits so that one too large for the 32-bit field is refused
        // here and not cut off.
        if (stride > 0xFFFFFFFFu) {
            return CUTILS_INVALID;
        }
        out->stride[p] = static_cast<uint32_t>(stride);
        out->size[p] = stride * h;
        out->alignment_log2[p] = 6;
    }
    return 0;
}

// Copies the descriptor, release callback included, so the surface runs that callback when its
// last reference goes. On a null return the callback has not run, and the memory stays the
// caller's to release.
egl_cobj_surface* egl_cobj_surface_wrap_memory(cctx_context* context, const egl_cobj_memory_desc* desc, uint64_t format,
                                       uint32_t usage)
{
    auto* surface = static_cast<egl_cobj_surface*>(calloc(1, sizeof(egl_cobj_surface)));
    if (surface == nullptr) {
        return nullptr;
    }
    surface->destroy = destroy_surface;
    surface->reference_count = 1;
    surface->context = context;
    surface->format = format;
    surface->usage = usage;
    surface->memory = *desc;
    return surface;
}

void egl_cobj_surface_mark_shared(egl_cobj_surface* surface)
{
    surface->shared = 1;
}

void egl_cobj_surface_retain(egl_cobj_surface* surface)
{
    // Relaxed order is enough because the caller must already hold a reference, which keeps the
    // count from reaching zero meanwhile.
    __atomic_add_fetch(&surface->reference_count, 1, __ATOMIC_RELAXED);
}

void egl_cobj_surface_release(egl_cobj_surface* surface)
{
    // Acquire-release order makes what other threads wrote before dropping their references
    // visible to the thread that destroys the surface. Null is accepted here, unlike in retain.
    if (surface != nullptr && __atomic_sub_fetch(&surface->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        surface->destroy(surface);
    }
}

uint32_t egl_cobj_surface_get_width(const egl_cobj_surface* surface)
{
    return surface->memory.width;
}

uint32_t egl_cobj_surface_get_height(const egl_cobj_surface* surface)
{
    return surface->memory.height;
}

uint64_t egl_cobj_surface_get_format(const egl_cobj_surface* surface)
{
    return surface->format;
}

// Records only the width and height of the extent; the flags and depth are not used. The plane
// handles stay null, so egl_cobj_surface_view_copy_to_memory refuses such a surface.
egl_cobj_surface* egl_cobj_surface_create(cctx_context* context, uint32_t, const egl_cobj_surface_extent* extent,
                                  uint64_t format, uint32_t usage)
{
    auto* surface = static_cast<egl_cobj_surface*>(calloc(1, sizeof(egl_cobj_surface)));
    if (surface == nullptr) {
        return nullptr;
    }
    surface->destroy = destroy_surface;
    surface->reference_count = 1;
    surface->context = context;
    surface->format = format;
    surface->usage = usage;
    surface->memory.width = extent->width;
    surface->memory.height = extent->height;
    return surface;
}

egl_cobj_surface* egl_cobj_surface_get_instance(egl_cobj_surface* surface)
{
    if (surface != nullptr) {
        egl_cobj_surface_retain(surface);
    }
    return surface;
}

// Takes no reference: the instance must outlive the view.
void egl_cobj_surface_view_init(egl_cobj_surface_view* view, egl_cobj_surface* instance)
{
    *view = egl_cobj_surface_view{instance, 0, 0, 1};
}

// Rows of plane 0 through a CPU mapping of its memory; the GPU copy path
// comes with the surfaces subsystem.
int egl_cobj_surface_view_copy_to_memory(const egl_cobj_surface_view* view, const egl_cobj_linear_memory* memory)
{
    const egl_cobj_surface* surface = view->instance;
    const egl_cobj_memory_plane& plane = surface->memory.planes[0];
    const uint64_t format = surface->format;
    const uint32_t bytes_per_pixel = egl_cobj_format_plane_bits(&format, 0) / 8;
    if (plane.handle == nullptr || (format & EGL_COBJ_FORMAT_COMPRESSED_BIT) != 0 || bytes_per_pixel == 0 ||
        bytes_per_pixel != memory->bytes_per_pixel || memory->width > surface->memory.width ||
        memory->height > surface->memory.height || memory->address == nullptr) {
        return CUTILS_INVALID;
    }
    const uint64_t row_bytes = static_cast<uint64_t>(memory->width) * bytes_per_pixel;
    // The last row needs only its own bytes, not a full stride: 4 rows of 200 bytes at stride 256
    // need 3 * 256 + 200 = 968. The height test keeps height - 1 from wrapping when the region is
    // empty.
    if (row_bytes > plane.stride || row_bytes > memory->row_pitch ||
        (memory->height > 0 && static_cast<uint64_t>(memory->height - 1) * plane.stride + row_bytes > plane.size)) {
        return CUTILS_INVALID;
    }
    cmem_mapping mapping = {};
    if (cmem_handle_map(plane.handle, &mapping) != 0 || mapping.cpu == nullptr) {
        return CUTILS_FAILED;
    }
    // Has to precede the first read, or the CPU could see stale cached bytes.
    cmem_map_invalidate(&mapping);
    const auto* source = static_cast<const uint8_t*>(mapping.cpu);
    int result = 0;
    // A failed row ends the loop through result, so the mapping is still released below.
    for (uint32_t y = 0; y < memory->height && result == 0; ++y) {
        if (memcpy_s(memory->address + static_cast<uint64_t>(y) * memory->row_pitch, memory->row_pitch,
                     source + static_cast<uint64_t>(y) * plane.stride, row_bytes) != 0) {
            result = CUTILS_FAILED;
        }
    }
    cmem_map_release(&mapping);
    return result;
}
