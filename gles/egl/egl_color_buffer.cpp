/*
 * Builds reference-counted color buffers, backing their planes with new or imported memory and
 * wrapping them in a surface of the surface layer. The create and import functions settle a
 * plane_layout, alloc_record makes the record and its tracker, and bind_memory attaches memory
 * plane by plane and ends with make_surface. Teardown goes in stages: the last release gives up
 * the surface, the surface's release callback drops the buffer once more, and the memory goes when
 * the tracker is idle. Plane addresses stay null until egl_color_buffer_map succeeds.
 */
#include "gles/egl/egl_color_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/base_kmd.h"
#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/egl/egl_display.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace {

using Utils::DivCeil;
using Utils::PAGE_SIZE;
using Utils::Pow2U64RoundUp;
// Bits 39 and 41 lie above FLAGS_KERNEL_MASK, so kernel requests built from this value carry only
// 0xF, while cmem_heap_init receives the whole word.
constexpr uint64_t FLAGS_DEFAULT = 0x2800000000Full;
constexpr uint64_t FLAGS_ACCESS = 0xFull;
// Replaces the four access bits for protected content: (0x2800000000F & ~0xF) | 0x1000C gives
// 0x2800001000C, of which the kernel mask leaves 0x1000C.
constexpr uint64_t FLAGS_PROTECTED_ACCESS = 0x1000Cull;
// Bit 29, so it passes the kernel mask. egl_color_buffer_create adds it for 32 x 4 words; the
// import functions do not.
constexpr uint64_t FLAGS_COMPRESSED_LAYOUT = 0x20000000ull;
constexpr uint64_t FLAGS_KERNEL_MASK = (1ull << 33) - 1;
constexpr uint64_t FLAGS_DEDICATED = 0x200ull;
constexpr uint8_t HEAP_MIN_SPAN_LOG2 = 10;
// The compressed two-plane 4:2:0 words: 8-bit samples, and their 10-bit form.
constexpr uint32_t kVrlcYuv420Id = 203;
// Plane sizes of the 32 x 4 layout round up to 2 to at least this power.
constexpr uint32_t kLayout3SizeExponent = 10;

// Where each plane of a buffer lies in its memory, and how its memory is
// sized and aligned.
struct plane_layout {
    uint32_t count;
    uint64_t offset[EGL_COLOR_BUFFER_MAX_PLANES];
    // For compressed imports a stride spans a row of blocks, not of pixels: 60 blocks of 512 bytes
    // give 30720.
    uint32_t stride[EGL_COLOR_BUFFER_MAX_PLANES];
    uint64_t size[EGL_COLOR_BUFFER_MAX_PLANES];
    uint32_t alignment_log2[EGL_COLOR_BUFFER_MAX_PLANES];
};

// The planes of the word at this size as the surface layer lays out a
// surface of the buffers' usage, so that GL finds them where it looks.
int build_layout(uint64_t word, uint32_t width, uint32_t height, plane_layout* out)
{
    *out = {};
    if (cobj_format_is_supported(word) == 0) {
        return GLES_STATUS_FAILED;
    }
    cobj_plane planes[EGL_COLOR_BUFFER_MAX_PLANES] = {};
    uint8_t alignment = 0;
    const cobj_size size = {width, height, 1};
    cobj_surface_layout_for(word, &size, EGL_COLOR_BUFFER_SURFACE_USAGE, planes, &alignment);
    out->count = cobj_format_plane_count(word);
    for (uint32_t p = 0; p < out->count && p < EGL_COLOR_BUFFER_MAX_PLANES; ++p) {
        // Strides are unsigned from here on; the cast below would turn a negative one into a huge
        // value.
        if (planes[p].row_stride < 0) {
            return GLES_STATUS_FAILED;
        }
        out->offset[p] = planes[p].offset;
        out->stride[p] = static_cast<uint32_t>(planes[p].row_stride);
        out->size[p] = planes[p].size;
        out->alignment_log2[p] = alignment;
    }
    return 0;
}

void* map_alloc(void*, size_t size)
{
    return malloc(size);
}

void map_free(void* pointer)
{
    free(pointer);
}

int extent_ok(uint32_t width, uint32_t height)
{
    return width >= 1 && width <= EGL_COLOR_BUFFER_MAX_EXTENT && height >= 1 &&
           height <= EGL_COLOR_BUFFER_MAX_EXTENT;
}

void color_buffer_destroy(egl_color_buffer* buffer);

// Release callback of a wrapped surface: each surface made over the buffer ends by dropping one
// buffer reference, which color_buffer_destroy and egl_color_buffer_set_srgb provide.
void surface_gone(void* data)
{
    egl_color_buffer_release(static_cast<egl_color_buffer*>(data));
}

// Undoes plane_memory: first the heap, then the pages it was set up over. An ordinary heap has
// memory 0 here, so ending the heap is all there is to do.
void plane_memory_free(egl_plane_memory* memory)
{
    if (memory == nullptr) {
        return;
    }
    cmem_heap_term(&memory->heap);
    if (memory->memory != 0) {
        base_mem_free(memory->context, memory->memory, memory->pages);
    }
    free(memory);
}

// Gives back the blocks of all planes before the memory of any, because a block of plane 1 may lie
// in the heap that plane 0 owns. A single loop would end that heap with the block still held.
void release_planes(egl_color_buffer* buffer)
{
    for (auto& plane : buffer->planes) {
        cmem_map_release(&plane.mapping);
        if (plane.allocation.block != nullptr) {
            cmem_handle_free(&plane.allocation);
            plane.allocation = {};
        }
    }
    // Planes that share plane 0's memory hold no record of their own.
    for (auto& plane : buffer->planes) {
        plane_memory_free(plane.memory);
        plane.memory = nullptr;
    }
    for (auto& view : buffer->views) {
        view.address = nullptr;
    }
}

void color_buffer_free(void* data)
{
    egl_color_buffer* buffer = static_cast<egl_color_buffer*>(data);
    pthread_mutex_lock(&buffer->busy_mutex);
    buffer->busy_event = nullptr;
    pthread_mutex_unlock(&buffer->busy_mutex);
    release_planes(buffer);
    if (buffer->tracker != nullptr) {
        cdeps_tracker_term(buffer->tracker);
        free(buffer->tracker);
    }
    // The callback gets a record whose planes and tracker are already freed; its properties can
    // still be looked up until the map is ended below.
    if (buffer->creator != nullptr) {
        buffer->creator(buffer);
    }
    cutils_uintmap_term(&buffer->properties);
    pthread_mutex_destroy(&buffer->busy_mutex);
    free(buffer);
}

// Runs each time the count reaches zero, which happens twice for a buffer with a surface. The
// first pass sets the count back to 1 on behalf of the surface's callback and releases the
// surface. That callback, at once or much later, brings the count to 0 again, and the second pass
// finds no surface and goes on to free the memory.
void color_buffer_destroy(egl_color_buffer* buffer)
{
    if (buffer->surface != nullptr) {
        // The surface may outlive the buffer's last user (a texture holds
        // it); the buffer stays until the surface's release callback.
        cobj_surface* surface = buffer->surface;
        // Both stores must precede the surface's release, which may run the callback and free the
        // buffer within the call; buffer must not be touched after it.
        __atomic_store_n(&buffer->reference_count, 1, __ATOMIC_RELEASE);
        buffer->surface = nullptr;
        cobj_surface_release(surface);
        return;
    }
    // GPU work still reading or writing the planes keeps their memory until
    // it ends; the application's destroy does not wait for it.
    if (buffer->tracker != nullptr) {
        cdeps_tracker_release_when_idle(buffer->tracker, color_buffer_free, buffer);
        return;
    }
    color_buffer_free(buffer);
}

// Makes a record with one reference for the caller but no plane memory or surface yet; calloc
// leaves those fields null. On failure it frees what it made and returns null without calling
// creator.
egl_color_buffer* alloc_record(egl_display* display, const egl_color_buffer_desc* desc,
                               const plane_layout* layout, egl_color_buffer_creator_fn creator)
{
    if (cobj_format_is_supported(desc->format) == 0) {
        return nullptr;
    }
    auto* buffer = static_cast<egl_color_buffer*>(calloc(1, sizeof(egl_color_buffer)));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->tracker = static_cast<cdeps_tracker*>(calloc(1, sizeof(cdeps_tracker)));
    if (buffer->tracker == nullptr || cdeps_tracker_init(buffer->tracker, display->driver_context) != 0) {
        free(buffer->tracker);
        free(buffer);
        return nullptr;
    }
    cdeps_tracker_set_state(buffer->tracker, CDEPS_STATE_DEFINED);
    if (pthread_mutex_init(&buffer->busy_mutex, nullptr) != 0) {
        cdeps_tracker_term(buffer->tracker);
        free(buffer->tracker);
        free(buffer);
        return nullptr;
    }
    buffer->destroy = color_buffer_destroy;
    buffer->width = desc->width;
    buffer->height = desc->height;
    buffer->format = desc->format;
    buffer->y_inverted = static_cast<uint32_t>(desc->y_inverted);
    buffer->protected_content = static_cast<uint32_t>(desc->protected_content);
    buffer->plane_count = cobj_format_plane_count(desc->format);
    buffer->surface_usage = EGL_COLOR_BUFFER_SURFACE_USAGE;
    // 0 is a valid descriptor, so -1 stands for no fence.
    buffer->fence_fd = -1;
    buffer->context = display->driver_context;
    buffer->creator = creator;
    for (uint32_t p = 0; p < EGL_COLOR_BUFFER_MAX_PLANES; ++p) {
        buffer->views[p].offset = layout->offset[p];
        buffer->views[p].stride = layout->stride[p];
        buffer->plane_size[p] = layout->size[p];
        buffer->plane_alignment_log2[p] = layout->alignment_log2[p];
    }
    buffer->crop[0] = 0;
    buffer->crop[1] = 0;
    buffer->crop[2] = static_cast<int32_t>(desc->width);
    buffer->crop[3] = static_cast<int32_t>(desc->height);
    cutils_uintmap_init(&buffer->properties, nullptr, map_alloc, map_free);
    buffer->memory_flags = FLAGS_DEFAULT;
    if (desc->protected_content) {
        buffer->memory_flags = (FLAGS_DEFAULT & ~FLAGS_ACCESS) | FLAGS_PROTECTED_ACCESS;
    }
    buffer->reference_count = 1;
    return buffer;
}

// Makes one plane's memory in one of three ways: imported from a handle, allocated from the kernel
// at the plane's size, or an ordinary heap. The first two record memory and pages for
// plane_memory_free to give back. The kind stays 0 unless imported, and bind_memory chooses the
// placement by it.
egl_plane_memory* plane_memory(egl_color_buffer* buffer, uint32_t plane, const egl_plane_import* import)
{
    auto* memory = static_cast<egl_plane_memory*>(calloc(1, sizeof(egl_plane_memory)));
    if (memory == nullptr) {
        return nullptr;
    }
    cctx_context* context = buffer->context;
    memory->context = context;
    int result;
    if (import != nullptr && import->kind[plane] != 0) {
        int fd = import->handle[plane];
        memory->kind = static_cast<uint32_t>(import->kind[plane]);
        memory->memory = base_mem_import(context, memory->kind, &fd, buffer->memory_flags & FLAGS_KERNEL_MASK,
                                         &memory->pages);
        if (memory->memory == 0) {
            free(memory);
            return nullptr;
        }
        // Only kind 2 keeps its handle, for egl_color_buffer_plane0_memory_data to hand out.
        if (memory->kind == 2) {
            memory->handle = static_cast<uint32_t>(import->handle[plane]);
        }
        result = cmem_heap_init_imported(&memory->heap, context, memory->memory, memory->pages);
    } else if (buffer->dedicated) {
        // Whole pages: with 4096-byte pages, a plane of 10000 bytes takes 3.
        uint64_t pages = DivCeil(buffer->plane_size[plane], PAGE_SIZE);
        base_mem_request request = {pages, pages, pages, 0,
                                    (buffer->memory_flags & FLAGS_KERNEL_MASK) | FLAGS_DEDICATED};
        memory->memory = base_mem_alloc(context, &request);
        if (memory->memory == 0) {
            free(memory);
            return nullptr;
        }
        memory->pages = pages;
        result = cmem_heap_init_imported(&memory->heap, context, memory->memory, memory->pages);
    } else {
        result = cmem_heap_init(&memory->heap, context, HEAP_MIN_SPAN_LOG2, buffer->memory_flags);
    }
    if (result != 0) {
        if (memory->memory != 0) {
            base_mem_free(context, memory->memory, memory->pages);
        }
        free(memory);
        return nullptr;
    }
    return memory;
}

// A surface of the surface layer over the planes: laid out as the layer
// lays out the word (the compressed header's hooks included), at the
// strides and sizes the buffer was made or imported with.  Each plane's
// block already begins at the plane's offset in its memory.  The surface
// holds the buffer; imported contents are the importer's, so the surface
// takes them for defined.  The import option goes to the layer as the
// wrapped memory's heap kind.
int make_surface(egl_color_buffer* buffer, uint32_t option)
{
    cobj_plane planes[EGL_COLOR_BUFFER_MAX_PLANES] = {};
    uint8_t alignment = 0;
    const cobj_size size = {buffer->width, buffer->height, 1};
    cobj_surface_layout_for(buffer->format, &size, buffer->surface_usage, planes, &alignment);
    for (uint32_t p = 0; p < EGL_COLOR_BUFFER_MAX_PLANES; ++p) {
        cobj_plane& plane = planes[p];
        // The layout call may fill slots for which the buffer has no block, so those past the
        // count are cleared.
        if (p >= buffer->plane_count) {
            plane = cobj_plane{};
            continue;
        }
        plane.memory = buffer->planes[p].allocation;
        plane.size = buffer->plane_size[p];
        plane.offset = 0;
        plane.reserved_size = buffer->plane_size[p];
        plane.row_stride = static_cast<int32_t>(buffer->views[p].stride);
    }
    cobj_wrap_desc desc = {};
    desc.width = buffer->width;
    desc.height = buffer->height;
    desc.layers = 1;
    desc.planes = planes;
    desc.heap_kind = static_cast<int32_t>(option);
    desc.contents_defined = 1;
    desc.release = surface_gone;
    desc.release_arg = buffer;
    cobj_surface* surface = cobj_surface_wrap_memory(buffer->context, &desc, buffer->format, buffer->surface_usage);
    if (surface == nullptr) {
        return 0;
    }
    cobj_surface_mark_shared(surface);
    // No buffer reference is taken for the surface: the count covers the users until
    // color_buffer_destroy sets one aside for the surface's callback.
    buffer->surface = surface;
    return 1;
}

// Gives the buffer its plane memory and its surface; on failure the buffer
// is released without running its creator callback and null is returned.
egl_color_buffer* bind_memory(egl_color_buffer* buffer, const egl_plane_import* import, uint32_t option)
{
    // A failure breaks out to the cleanup below the loop; success returns from inside it, after
    // the last plane's block is placed and the surface made.
    for (uint32_t p = 0; p < buffer->plane_count; ++p) {
        egl_plane_memory* memory;
        int own_memory = 1;
        // Planes under one shared handle use plane 0's record, so the handle is imported once.
        // Their own memory field stays null, which keeps release_planes from freeing that record
        // twice.
        if (import != nullptr && import->shared_handle && p > 0 && buffer->planes[0].memory != nullptr) {
            memory = buffer->planes[0].memory;
            own_memory = 0;
        } else {
            memory = plane_memory(buffer, p, import);
            if (memory == nullptr) {
                break;
            }
            buffer->planes[p].memory = memory;
        }
        int placed;
        // The contents of imported memory already have their place, so the block must be taken at
        // the recorded offset. A plain heap picks the place itself from size and alignment.
        if (!own_memory || memory->kind != 0 || buffer->dedicated) {
            placed = cmem_heap_alloc_at(&memory->heap, &buffer->planes[p].allocation, buffer->views[p].offset,
                                        buffer->plane_size[p]);
        } else {
            placed = cmem_heap_alloc(&memory->heap, &buffer->planes[p].allocation, buffer->plane_size[p],
                                     buffer->plane_alignment_log2[p]);
        }
        if (placed != 0) {
            buffer->planes[p].allocation = {};
            break;
        }
        if (p + 1 == buffer->plane_count && make_surface(buffer, option)) {
            return buffer;
        }
    }
    // A word with no planes never enters the loop, so its surface is made here.
    if (buffer->plane_count == 0 && make_surface(buffer, option)) {
        return buffer;
    }
    buffer->creator = nullptr;
    // This is the sole reference and no surface exists yet, so the release goes straight to
    // freeing the planes bound so far, once the tracker is idle.
    egl_color_buffer_release(buffer);
    return nullptr;
}

} // namespace

// Makes a buffer over new memory, one heap per plane, or one kernel allocation per plane when
// dedicated is nonzero. Returns null for a bad extent, an unsupported word or a failed allocation.
egl_color_buffer* egl_color_buffer_create(egl_display* display, const egl_color_buffer_desc* desc, int dedicated,
                                          egl_color_buffer_creator_fn creator)
{
    if (!extent_ok(desc->width, desc->height)) {
        return nullptr;
    }
    plane_layout layout;
    if (build_layout(desc->format, desc->width, desc->height, &layout) != 0) {
        return nullptr;
    }
    const uint32_t layout_code = cobj_format_layout(desc->format);
    if (layout_code == COBJ_LAYOUT_TILED_32X4) {
        // Only plane 0's size is rounded, to the largest alignment among the planes and at least
        // 1024: 5000 bytes become 5120 at exponent 10, or 8192 if the alignment exponent is 12.
        uint32_t exponent = kLayout3SizeExponent;
        for (uint32_t p = 0; p < layout.count; ++p) {
            exponent = layout.alignment_log2[p] > exponent ? layout.alignment_log2[p] : exponent;
        }
        layout.size[0] = Pow2U64RoundUp(layout.size[0], 1ull << exponent);
    }
    // The surface layer lays the first plane of a compressed 32 x 4 word
    // out as its header plane already, at the header stride
    // align(blocks x 4, 32) that default_fbo_vrlc_32x4_enable asks for; the
    // setting has nothing left to convert.
    egl_color_buffer* buffer = alloc_record(display, desc, &layout, creator);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->dedicated = dedicated ? 1 : 0;
    if (layout_code == COBJ_LAYOUT_TILED_32X4) {
        buffer->memory_flags |= FLAGS_COMPRESSED_LAYOUT;
    }
    return bind_memory(buffer, nullptr, 0);
}

// Imports planes of a word whose layout the surface layer can compute. Offsets and strides come
// from the caller, and so do sizes where positive; otherwise the computed size stays.
egl_color_buffer* egl_color_buffer_import(egl_display* display, const egl_plane_import* planes,
                                          const egl_color_buffer_desc* desc, egl_color_buffer_creator_fn creator)
{
    if (!extent_ok(desc->width, desc->height)) {
        return nullptr;
    }
    plane_layout layout;
    if (build_layout(desc->format, desc->width, desc->height, &layout) != 0) {
        return nullptr;
    }
    egl_plane_import import = *planes;
    for (uint32_t p = 0; p < layout.count; ++p) {
        // The offset is tested against the computed one before replacing it: if the layout puts
        // plane 1 at 8192, an import at 12288 passes and one at 4096 is refused.
        if (import.kind[p] == 0 || import.stride[p] < 0 || import.offset[p] < 0 ||
            static_cast<uint64_t>(import.offset[p]) < layout.offset[p]) {
            return nullptr;
        }
        // One differing handle ends the sharing for all planes, and bind_memory then imports each
        // by itself.
        if (import.handle[p] != import.handle[0]) {
            import.shared_handle = 0;
        }
        layout.offset[p] = static_cast<uint64_t>(import.offset[p]);
        layout.stride[p] = static_cast<uint32_t>(import.stride[p]);
        if (import.size[p] > 0) {
            layout.size[p] = static_cast<uint64_t>(import.size[p]);
        }
    }
    egl_color_buffer* buffer = alloc_record(display, desc, &layout, creator);
    if (buffer == nullptr) {
        return nullptr;
    }
    return bind_memory(buffer, &import, static_cast<uint32_t>(desc->import_option));
}

// Describes one handle as plane 0 and leaves the other planes empty, so a multi-plane word without
// the VRLC bit is refused later for its missing kind.
egl_color_buffer* egl_color_buffer_import_single(egl_display* display, int32_t kind, const int32_t* handle_source,
                                                 const egl_color_buffer_desc* desc,
                                                 egl_color_buffer_creator_fn creator)
{
    if (handle_source == nullptr) {
        return nullptr;
    }
    egl_plane_import import = {};
    import.offset[0] = desc->offset;
    import.stride[0] = desc->stride;
    import.handle[0] = *handle_source;
    import.kind[0] = kind;
    import.shared_handle = 1;
    // Formed in 64 bits because the size field is an int32: 1080 rows of 7680 bytes give 8294400,
    // while 65536 rows of 32768 would give 2^31 and are refused. A negative stride counts as 0
    // here and is refused by the import that follows.
    const uint64_t size = static_cast<uint64_t>(desc->height) * static_cast<uint64_t>(desc->stride < 0 ? 0 : desc->stride);
    if (size > 0x7FFFFFFFull) {
        return nullptr;
    }
    import.size[0] = static_cast<int32_t>(size);
    return egl_color_buffer_import_planes(display, &import, desc, creator);
}

// Passes words without the VRLC bit to egl_color_buffer_import and works out the layout of
// compressed ones itself, header planes before bodies: four planes for a two-plane word, two for
// the others.
egl_color_buffer* egl_color_buffer_import_planes(egl_display* display, const egl_plane_import* planes,
                                                 const egl_color_buffer_desc* desc,
                                                 egl_color_buffer_creator_fn creator)
{
    if ((desc->format & COBJ_FORMAT_VRLC_BIT) == 0) {
        return egl_color_buffer_import(display, planes, desc, creator);
    }
    if (!extent_ok(desc->width, desc->height) || cobj_format_is_supported(desc->format) == 0) {
        return nullptr;
    }
    egl_plane_import import = *planes;
    for (uint32_t p = 0; p < EGL_COLOR_BUFFER_MAX_PLANES; ++p) {
        // Absent planes carry no descriptor: 0 or -1, as the back ends fill them.
        if (import.kind[p] == 0 && (import.handle[p] == 0 || import.handle[p] == -1) && import.size[p] == 0 &&
            import.stride[p] == 0) {
            continue;
        }
        // A plane that is not wholly absent must be valid throughout; a stray handle or size with
        // kind 0 is refused, not ignored.
        if (import.kind[p] == 0 || import.stride[p] < 0 || import.size[p] < 0 || import.offset[p] < 0) {
            return nullptr;
        }
    }
    const uint64_t w = desc->width;
    const uint64_t h = desc->height;
    const uint64_t id = cobj_format_id(desc->format);
    plane_layout layout = {};
    if (cobj_format_has_two_planes(&desc->format) != 0) {
        const bool eight_bit = id == kVrlcYuv420Id;
        // Blocks across the full-width plane (m) and the half-width one (c). At width 1920, id 203
        // gives DivCeil(1920, 64) = 30 and DivCeil(960, 32) = 30; the other ids give 60 and 60.
        const uint64_t m = eight_bit ? DivCeil(w, 64) : DivCeil(w, 32);
        const uint64_t c = eight_bit ? DivCeil(w / 2, 32) : DivCeil(w / 2, 16);
        // Headers take 4 bytes a block, rounded up to 64, and bodies 512: for 30 blocks that is
        // 120 raised to 128, and 15360.
        const uint64_t min_stride[4] = {Pow2U64RoundUp(m * 4, 64), Pow2U64RoundUp(c * 4, 64), m * 512, c * 512};
        // A block row is 8 lines high, and the second plane has half the height. With 30 blocks,
        // height 1080 and 4096-byte pages, the headers need 128 x 135 = 17280, raised to 20480,
        // and 128 x 68 = 8704, raised to 12288; the bodies need 2073600, raised to 2076672, and
        // 1044480, which is exactly 255 pages.
        const uint64_t min_size[4] = {Pow2U64RoundUp(min_stride[0] * DivCeil(h, 8), PAGE_SIZE),
                                      Pow2U64RoundUp(min_stride[1] * DivCeil(h / 2, 8), PAGE_SIZE),
                                      Pow2U64RoundUp(m * 512 * DivCeil(h, 8), PAGE_SIZE),
                                      Pow2U64RoundUp(c * 512 * DivCeil(h / 2, 8), PAGE_SIZE)};
        for (uint32_t p = 0; p < 4; ++p) {
            // The minimums only gate the import; the caller's own strides and sizes are kept, so
            // extra padding is respected.
            if (static_cast<uint64_t>(import.stride[p]) < min_stride[p] ||
                static_cast<uint64_t>(import.size[p]) < min_size[p]) {
                return nullptr;
            }
            layout.stride[p] = static_cast<uint32_t>(import.stride[p]);
            layout.size[p] = static_cast<uint64_t>(import.size[p]);
        }
        layout.count = 4;
    } else {
        const uint32_t layout_code = cobj_format_layout(desc->format);
        if (layout_code != COBJ_LAYOUT_TILED_32X4 && layout_code != COBJ_LAYOUT_TILED_64) {
            return nullptr;
        }
        // Either block shape covers 128 pixels, so a 512-byte block comes to 4 bytes a pixel, and
        // the 256 bytes of ids 4 and 5 to 2.
        const uint64_t block_w = layout_code == COBJ_LAYOUT_TILED_32X4 ? 32 : 16;
        const uint64_t block_h = layout_code == COBJ_LAYOUT_TILED_32X4 ? 4 : 8;
        const uint64_t n = DivCeil(w, block_w);
        const uint64_t rows = Pow2U64RoundUp(h, block_h);
        const uint64_t body_stride = n * ((id == 4 || id == 5) ? 256 : 512);
        // Unlike the four-plane case, strides and sizes are computed here and do not come from the
        // caller. Width 1920 in 32 x 4 blocks gives n = 60: header stride 240 raised to 256, body
        // stride 30720, and at height 1080 a body of 30720 x 270 = 8294400 bytes.
        layout.count = 2;
        layout.stride[0] = static_cast<uint32_t>(Pow2U64RoundUp(n * 4, 32));
        layout.stride[1] = static_cast<uint32_t>(body_stride);
        layout.size[0] = Pow2U64RoundUp(n * 4 * rows / block_h, PAGE_SIZE);
        layout.size[1] = Pow2U64RoundUp(body_stride * rows / block_h, PAGE_SIZE);
    }
    for (uint32_t p = 0; p < layout.count; ++p) {
        layout.offset[p] = static_cast<uint64_t>(import.offset[p]);
        layout.alignment_log2[p] = 12;
        if (import.handle[p] != import.handle[0]) {
            import.shared_handle = 0;
        }
    }
    egl_color_buffer* buffer = alloc_record(display, desc, &layout, creator);
    if (buffer == nullptr) {
        return nullptr;
    }
    // Replaces the format's own plane count from alloc_record with the header and body planes
    // counted here; it must be set before bind_memory, which loops over it.
    buffer->plane_count = layout.count;
    return bind_memory(buffer, &import, static_cast<uint32_t>(desc->import_option));
}

// Relaxed order is enough because the caller must already hold a reference, so the count cannot
// reach zero meanwhile.
void egl_color_buffer_retain(egl_color_buffer* buffer)
{
    __atomic_add_fetch(&buffer->reference_count, 1, __ATOMIC_RELAXED);
}

// Accepts null. The acquire-release decrement makes the other holders' earlier writes visible to
// the thread that reaches zero and destroys the buffer.
void egl_color_buffer_release(egl_color_buffer* buffer)
{
    if (buffer == nullptr) {
        return;
    }
    if (__atomic_sub_fetch(&buffer->reference_count, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        buffer->destroy(buffer);
    }
}

// The caller gets its own reference to the surface and must release it; null when the buffer has
// none.
cobj_surface* egl_color_buffer_get_surface(egl_color_buffer* buffer)
{
    if (buffer->surface != nullptr) {
        cobj_surface_retain(buffer->surface);
    }
    return buffer->surface;
}

uint32_t egl_color_buffer_get_width(const egl_color_buffer* buffer)
{
    return buffer->width;
}

uint32_t egl_color_buffer_get_height(const egl_color_buffer* buffer)
{
    return buffer->height;
}

uint64_t egl_color_buffer_get_format(const egl_color_buffer* buffer)
{
    return buffer->format;
}

cdeps_tracker* egl_color_buffer_get_tracker(const egl_color_buffer* buffer)
{
    return buffer->tracker;
}

uint32_t egl_color_buffer_plane0_memory_kind(const egl_color_buffer* buffer)
{
    return buffer->planes[0].memory != nullptr ? buffer->planes[0].memory->kind : 0;
}

// Non-null only for a single-plane buffer imported with kind 2. The pointer leads into the plane's
// memory record, so it is valid no longer than that record.
const uint32_t* egl_color_buffer_plane0_memory_data(const egl_color_buffer* buffer)
{
    const egl_plane_memory* memory = buffer->planes[0].memory;
    if (buffer->plane_count == 1 && memory != nullptr && memory->kind == 2) {
        return &memory->handle;
    }
    return nullptr;
}

// Sums the planes' blocks, not their memory records, so planes that share one import are each
// counted by their own part.
uint64_t egl_color_buffer_total_size(const egl_color_buffer* buffer)
{
    uint64_t total = 0;
    for (uint32_t p = 0; p < buffer->plane_count; ++p) {
        total += cmem_handle_size(&buffer->planes[p].allocation);
    }
    return total;
}

uint32_t egl_color_buffer_is_y_inverted(const egl_color_buffer* buffer)
{
    return buffer->y_inverted;
}

uint32_t egl_color_buffer_is_protected(const egl_color_buffer* buffer)
{
    return buffer->protected_content;
}

int32_t egl_color_buffer_get_age(const egl_color_buffer* buffer)
{
    return buffer->age;
}

void egl_color_buffer_set_age(egl_color_buffer* buffer, int32_t age)
{
    buffer->age = age;
}

void egl_color_buffer_increment_age(egl_color_buffer* buffer)
{
    ++buffer->age;
}

int32_t egl_color_buffer_get_fence(const egl_color_buffer* buffer)
{
    return buffer->fence_fd;
}

uint32_t egl_color_buffer_get_swap_word(const egl_color_buffer* buffer)
{
    return buffer->swap_word;
}

uint32_t egl_color_buffer_get_thread_safe(const egl_color_buffer* buffer)
{
    return buffer->thread_safe;
}

void egl_color_buffer_set_thread_safe(egl_color_buffer* buffer, uint32_t value)
{
    buffer->thread_safe = value;
}

void egl_color_buffer_get_crop(const egl_color_buffer* buffer, int32_t crop[4])
{
    memcpy(crop, buffer->crop, sizeof(buffer->crop));
}

// Removes the key first so that the new value replaces an old one. Returns 1 on success; after a
// failed insert it returns 0 and the old value is gone too.
int egl_color_buffer_set_property(egl_color_buffer* buffer, uint64_t key, void* value)
{
    cutils_uintmap_remove(&buffer->properties, key, nullptr);
    return cutils_uintmap_insert(&buffer->properties, key, value) == 0 ? 1 : 0;
}

// Null means either an unknown key or a null stored under it.
void* egl_color_buffer_get_property(const egl_color_buffer* buffer, uint64_t key)
{
    void* value = nullptr;
    if (cutils_uintmap_lookup(&buffer->properties, key, &value) != 0) {
        return nullptr;
    }
    return value;
}

// Maps all planes or fails with the earlier state kept. Planes already mapped are skipped, and
// mappings are not counted: one egl_color_buffer_unmap ends them however often this was called.
EGLint egl_color_buffer_map(egl_color_buffer* buffer)
{
    if (buffer->plane_count == 0) {
        return EGL_BAD_ALLOC;
    }
    // Limits the rollback to this call's work: if plane 0 was mapped earlier, plane 1 now, and
    // plane 2 fails, only plane 1 is unmapped.
    int mapped_now[EGL_COLOR_BUFFER_MAX_PLANES] = {};
    for (uint32_t p = 0; p < buffer->plane_count; ++p) {
        egl_color_buffer_plane& plane = buffer->planes[p];
        if (plane.mapping.cpu != nullptr) {
            continue;
        }
        if (cmem_handle_map(&plane.allocation, &plane.mapping) != 0 || plane.mapping.cpu == nullptr) {
            for (uint32_t q = 0; q < p; ++q) {
                if (mapped_now[q]) {
                    cmem_map_release(&buffer->planes[q].mapping);
                    buffer->views[q].address = nullptr;
                }
            }
            // A null cpu pointer marks a plane as unmapped, so a later call tries it again.
            plane.mapping = {};
            return EGL_BAD_ALLOC;
        }
        mapped_now[p] = 1;
    }
    // The mapping begins at the plane's block, which sits at the plane's
    // offset in its memory.
    for (uint32_t p = 0; p < buffer->plane_count; ++p) {
        buffer->views[p].address = buffer->planes[p].mapping.cpu;
    }
    return EGL_SUCCESS;
}

// Null for an index out of range and for a plane that is not mapped.
uint8_t* egl_color_buffer_plane_address(const egl_color_buffer* buffer, uint32_t plane)
{
    return plane < EGL_COLOR_BUFFER_MAX_PLANES ? buffer->views[plane].address : nullptr;
}

void egl_color_buffer_flush(egl_color_buffer* buffer)
{
    for (uint32_t p = 0; p < buffer->plane_count; ++p) {
        if (buffer->planes[p].mapping.cpu != nullptr) {
            cmem_map_flush(&buffer->planes[p].mapping);
        }
    }
}

// Covers every slot and clears its address; pointers taken from egl_color_buffer_plane_address
// must not be used afterwards.
void egl_color_buffer_unmap(egl_color_buffer* buffer)
{
    for (uint32_t p = 0; p < EGL_COLOR_BUFFER_MAX_PLANES; ++p) {
        cmem_map_release(&buffer->planes[p].mapping);
        buffer->views[p].address = nullptr;
    }
}

// Changes the format word and wraps the same planes in a new surface, without moving any memory.
// Returns 0 on success or when the word does not change; if no surface can be made, the old word
// and surface are put back.
int egl_color_buffer_set_srgb(egl_color_buffer* buffer, int apply)
{
    uint64_t word = buffer->format;
    egl_format_to_srgb(&word, apply);
    if (word == buffer->format) {
        return 0;
    }
    uint64_t old_word = buffer->format;
    cobj_surface* old_surface = buffer->surface;
    // Must be set before make_surface, which reads the format from the buffer.
    buffer->format = word;
    buffer->surface = nullptr;
    if (!make_surface(buffer, 0)) {
        buffer->format = old_word;
        buffer->surface = old_surface;
        return GLES_STATUS_NO_MEMORY;
    }
    // The new surface's release will drop this reference; the old one's
    // release drops the one it stood for.
    egl_color_buffer_retain(buffer);
    // From a count of 1, the retain above gives 2 and the old surface's callback returns it to 1;
    // released first, the callback would reach 0 and destroy the buffer. While a texture still
    // holds the old surface the count stays at 2, which keeps the planes alive for it.
    cobj_surface_release(old_surface);
    return 0;
}
