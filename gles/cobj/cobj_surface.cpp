// Surface holders and their instances: the holder keeps one current
// instance and renames it (a fresh instance with new memory of the same
// layout) when a writer must not disturb GPU work on the old contents.
#include <stdlib.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_surface.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

// Implements surfaces and buffers as reference-counted holders, each pointing to a
// reference-counted instance that owns or borrows memory. Ordinary surface creation describes a
// format and size, lays out the planes, allocates and fills them, and gives the instance to a
// holder; renaming allocates again with the old layout and the next version. Both kinds of
// instance begin with the same header, whose ops table tells them apart. A version and access
// count track writes, and the body's mutex guards the clear state. The later functions map planes
// for the CPU and copy boxes of texels through those mappings.
constexpr uint8_t kClearStateWritten = 0xF0;
constexpr uint32_t kAllChannels = 15;
constexpr uint32_t kAlignment4K = 12;
constexpr uint32_t kAlignment512 = 9;
constexpr uint64_t kHeaderRatioShift = 7;  // VRLC headers are 1/128 of the payload

// The header comes first so that a pointer to it is also a pointer to the whole struct;
// cobj_surface_instance_body and SurfaceInstanceRelease cast from one to the other.
struct SurfaceInstance {
    cobj_surface_instance header;
    cobj_surface_body body;
};

// The mutex exists once cobj_surface_init_mutex has run; before that, locking does nothing. Lock
// and Unlock test the flag separately, so the mutex must be set up before a second thread can
// reach the holder, or an Unlock could follow a Lock that did nothing.
void Lock(cobj_surface* holder)
{
    if (holder->mutex_enabled != 0) {
        pthread_mutex_lock(&holder->mutex);
    }
}

void Unlock(cobj_surface* holder)
{
    if (holder->mutex_enabled != 0) {
        pthread_mutex_unlock(&holder->mutex);
    }
}

cutils_mem_counter* Channel(cctx_context* context, uint32_t index)
{
    return context->channel_table[index];
}

// The block is tested before the heap flags are asked for, so a plane without memory counts as not
// flagged.
bool FromFlaggedHeap(const cmem_handle& memory)
{
    return memory.block != nullptr && (cmem_handle_heap_flags(&memory) & COBJ_HEAP_REPORTED_FLAG) != 0;
}

bool HasExternalAddress(const cmem_handle& memory)
{
    return memory.block != nullptr && cmem_handle_external_address(&memory, nullptr) != 0;
}

// ---- surface instance operations ----

uint64_t SurfaceListMemory(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    uint64_t n = 0;
    const auto add = [&](const cmem_handle& memory) {
        uint64_t address = 0;
        if (memory.block != nullptr && cmem_handle_external_address(&memory, &address) != 0) {
            // Counting goes on past the capacity while storing stops, so the return value tells
            // how much room a full list needs. With five addresses and a capacity of 3, three are
            // stored and 5 is returned.
            if (n < capacity) {
                out[n] = address;
            }
            ++n;
        }
    };
    for (const cobj_plane& plane : body->planes) {
        add(plane.memory);
    }
    add(body->crc_buffer.memory);
    return n;
}

int SurfaceCopyContents(cobj_surface_instance* source, cobj_surface_instance* destination, const cobj_byte_range*)
{
    return cobj_surface_instance_copy_data(source, destination);
}

// Counts the access, then drops what was known of the contents: the CRC data no longer matches,
// and no channel may be taken to hold a clear value. An instance with version 0 is untracked and
// keeps both fields as they are.
void SurfaceBeginWrite(cobj_surface_instance* instance, cobj_version_pair* before, cobj_version_pair* after)
{
    cobj_surface_instance_begin_access(instance, before, after);
    if (instance->version != 0) {
        cobj_surface_body* body = cobj_surface_instance_body(instance);
        body->crc_valid = 0;
        body->clear_state = kClearStateWritten;
    }
}

int SurfaceUsesFlaggedHeap(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    for (const cobj_plane& plane : body->planes) {
        if (FromFlaggedHeap(plane.memory)) {
            return 1;
        }
    }
    return FromFlaggedHeap(body->crc_buffer.memory) ? 1 : 0;
}

// The address of this table is also the type tag of a surface: cobj_surface_instance_body compares
// ops with it before it casts.
const cobj_instance_ops kSurfaceOps = {SurfaceListMemory, SurfaceCopyContents, SurfaceBeginWrite,
                                       SurfaceUsesFlaggedHeap};

// ---- buffer instance operations ----

cobj_buffer_instance* BufferOf(cobj_surface_instance* instance)
{
    // The cast is unchecked, unlike the one in cobj_surface_instance_body, so the caller must
    // already know that the instance is a buffer.
    return reinterpret_cast<cobj_buffer_instance*>(instance);
}

// A buffer has a single block of memory, so the answer is 0 or 1. With capacity 0 the address is
// counted but not stored.
uint64_t BufferListMemory(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity)
{
    uint64_t address = 0;
    if (cmem_handle_external_address(&BufferOf(instance)->memory, &address) == 0) {
        return 0;
    }
    if (capacity > 0) {
        out[0] = address;
    }
    return 1;
}

int BufferCopyContents(cobj_surface_instance* source, cobj_surface_instance* destination,
                       const cobj_byte_range* range)
{
    // The range names bytes that the caller is about to overwrite, and the copy leaves them out; a
    // null range copies without a gap.
    return cobj_surface_instance_copy_region(source, destination, range);
}

int BufferUsesFlaggedHeap(cobj_surface_instance* instance)
{
    return FromFlaggedHeap(BufferOf(instance)->memory) ? 1 : 0;
}

// The begin-write slot is null for buffers, which have no CRC or clear state to drop, so code that
// calls through the table has to test it.
const cobj_instance_ops kBufferOps = {BufferListMemory, BufferCopyContents, nullptr, BufferUsesFlaggedHeap};

// Imported memory goes back through its owner's callback. Heap memory is freed and taken off the
// buffer counter with the same size that NewBufferInstance added. The branches must stay apart, or
// the counter would drop for imported memory that it did not include.
void BufferInstanceRelease(cobj_surface_instance* instance)
{
    cobj_buffer_instance* buffer = BufferOf(instance);
    if (buffer->external != 0) {
        if (buffer->external_release != nullptr) {
            buffer->external_release(buffer->external_arg);
        }
    } else if (buffer->memory.block != nullptr) {
        cutils_mem_counter_sub(Channel(instance->context, CCTX_CHANNEL_BUFFER), buffer->size);
        cmem_handle_free(&buffer->memory);
    }
    free(buffer);
}

// ---- coarse-Z record ----

void CzRelease(cobj_cz_buffer* buffer)
{
    if (buffer->memory.block != nullptr) {
        // The size is read from the handle, so the counter has to be adjusted before the memory is
        // freed.
        cutils_mem_counter_sub(Channel(buffer->context, CCTX_CHANNEL_CZ_BUFFER), cmem_handle_size(&buffer->memory));
        cmem_handle_free(&buffer->memory);
    }
    free(buffer);
}

// Makes the record without memory; cobj_surface_cz_buffer_resize allocates that later and clears
// needs_alloc. The owner pointer takes no reference, because the owning instance releases the
// record, and a counted link back would keep both alive.
cobj_cz_buffer* CzCreate(cobj_surface_instance* owner)
{
    auto* buffer = static_cast<cobj_cz_buffer*>(calloc(1, sizeof(cobj_cz_buffer)));
    if (buffer != nullptr) {
        buffer->owner = owner;
        buffer->context = owner->context;
        buffer->release = CzRelease;
        buffer->enabled = 1;
        buffer->needs_alloc = 1;
    }
    return buffer;
}

// Plane memory has three possible owners, tested in this order: an outside owner reached through
// its callback, an image that is released as a whole, or the instance itself, which frees the
// planes and takes their sizes off the texture counter. The CRC buffer and coarse-Z record belong
// to the instance in all three cases. Empty handles are skipped, so a half-built instance can be
// released too.
void SurfaceInstanceRelease(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body->external_planes != 0) {
        if (body->external_release != nullptr) {
            body->external_release(body->external_arg);
        }
    } else if (body->image == nullptr) {
        for (cobj_plane& plane : body->planes) {
            if (plane.memory.block != nullptr) {
                cutils_mem_counter_sub(Channel(instance->context, CCTX_CHANNEL_TEXTURE), plane.size);
                cmem_handle_free(&plane.memory);
            }
        }
    } else {
        cobj_image_release(body->image);
    }
    if (body->crc_buffer.memory.block != nullptr) {
        cutils_mem_counter_sub(Channel(instance->context, CCTX_CHANNEL_CRC_BUFFER), body->crc_buffer.size);
        cmem_handle_free(&body->crc_buffer.memory);
    }
    if (body->cz_buffer != nullptr) {
        body->cz_buffer->release(body->cz_buffer);
    }
    pthread_mutex_destroy(&body->mutex);
    free(reinterpret_cast<SurfaceInstance*>(instance));
}

uint8_t VrlcHeaderFill(void)
{
    return COBJ_VRLC_HEADER_FILL;
}

// Turns the payload-sized layout that was just computed for plane 0 into the layout of its header,
// so it has to run after the copy plan is built.
void VrlcHeaderLayout(const cobj_surface_body* body, cobj_plane* plane)
{
    if (cobj_format_layout(body->format) == COBJ_LAYOUT_TILED_32X4) {
        // A payload stride of 8192 gives 8192 / 128 = 64, already a multiple of 32, while 5120
        // gives 40, rounded up to 64. At height 100 the header then has 25 rows of 64 bytes, 1600
        // bytes before rounding up to whole pages.
        const uint32_t stride = Utils::Pow2U32RoundUp(static_cast<uint32_t>(plane->row_stride) / 128, 32);
        plane->row_stride = static_cast<int32_t>(stride);
        plane->size = Utils::Pow2U64RoundUp(
            Utils::DivCeil<uint64_t>(body->height, 4) * static_cast<uint32_t>(plane->row_stride), Utils::PAGE_SIZE);
    } else {
        // A payload of 1 MiB leaves a header of 8192 bytes. The reserved size shrinks as well, so
        // that an arena sets aside header-sized room.
        plane->size >>= kHeaderRatioShift;
        plane->reserved_size >>= kHeaderRatioShift;
    }
}

// Allocates the planes creation gives memory to: the VRLC payload from the
// plane heap and its header from the header heap, or plane 0.
int AllocatePlanes(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    cutils_mem_counter* texture = Channel(instance->context, CCTX_CHANNEL_TEXTURE);
    // Formats that are not plain keep the payload in plane 1 and the header in plane 0. The two
    // come from different heaps but share the body's alignment.
    if (!cobj_format_is_plain_layout(body->format)) {
        int status = cmem_heap_alloc(instance->plane_heap, &body->planes[1].memory, body->planes[1].size,
                                     body->alignment);
        if (status != 0) {
            return status;
        }
        cutils_mem_counter_add(texture, body->planes[1].size);
        status = cmem_heap_alloc(instance->header_heap, &body->planes[0].memory, body->planes[0].size,
                                 body->alignment);
        if (status != 0) {
            // The payload is undone completely, counter and handle included. If the handle were
            // left filled, SurfaceInstanceRelease would find a block there, subtract its size a
            // second time and free it again.
            cutils_mem_counter_sub(texture, body->planes[1].size);
            cmem_handle_free(&body->planes[1].memory);
            body->planes[1].memory = cmem_handle{};
            return status;
        }
        cutils_mem_counter_add(texture, body->planes[0].size);
        return 0;
    }
    const int status =
        cmem_heap_alloc(instance->plane_heap, &body->planes[0].memory, body->planes[0].size, body->alignment);
    if (status == 0) {
        cutils_mem_counter_add(texture, body->planes[0].size);
    }
    return status;
}

// Returns an instance with one reference, which belongs to the caller, and with no planes, heaps
// or version set yet. The zeroed allocation matters: layout and release code read null hooks and
// empty handles from fields that nobody has filled in.
SurfaceInstance* NewSurfaceInstance(cctx_context* context)
{
    auto* instance = static_cast<SurfaceInstance*>(calloc(1, sizeof(SurfaceInstance)));
    if (instance == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&instance->body.mutex, nullptr) != 0) {
        free(instance);
        return nullptr;
    }
    instance->header.release = SurfaceInstanceRelease;
    instance->header.refcount = 1;
    instance->header.context = context;
    instance->header.ops = &kSurfaceOps;
    instance->header.is_current = 1;
    instance->body.crc_enabled = 1;
    // CzCreate copies the context out of the header, so the header has to be filled in before this
    // call.
    instance->body.cz_buffer = CzCreate(&instance->header);
    if (instance->body.cz_buffer == nullptr) {
        pthread_mutex_destroy(&instance->body.mutex);
        free(instance);
        return nullptr;
    }
    return instance;
}

// Fills new memory and records the fill as a write of every channel.
int FillNewMemory(cobj_surface_instance* instance)
{
    const int status = cobj_surface_fill_planes(instance);
    if (status != 0) {
        return status;
    }
    cobj_version_pair before{};
    cobj_version_pair after{};
    // Planes without a fill hook have not been touched, yet the access is still counted and the
    // channels marked written, so that no clear value is assumed for new memory. On a new instance
    // the access count goes from 0 to 1.
    cobj_surface_instance_begin_access(instance, &before, &after);
    if (instance->version != 0) {
        cobj_surface_instance_body(instance)->clear_state = kClearStateWritten;
    }
    return 0;
}

// Builds a replacement for the current instance without computing the layout again: format,
// extents, strides, sizes and hooks are copied, and memory comes from the same heaps. The old
// contents are not copied here. It runs under the holder's lock, taken in
// cobj_surface_take_instance, so it must not call functions that lock the same holder.
int SurfaceRegenerate(cobj_surface* holder, uint32_t version, cobj_surface_instance** result)
{
    *result = nullptr;
    cobj_surface_instance* current = holder->instance;
    SurfaceInstance* fresh = NewSurfaceInstance(holder->context);
    if (fresh == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    fresh->header.version = static_cast<int32_t>(version);
    fresh->header.listed_memory = current->listed_memory;
    fresh->header.plane_heap = current->plane_heap;
    fresh->header.header_heap = current->header_heap;
    const cobj_surface_body* old = cobj_surface_instance_body(current);
    cobj_surface_body& body = fresh->body;
    body.format = old->format;
    body.width = old->width;
    body.height = old->height;
    body.layers = old->layers;
    body.usage = old->usage;
    body.alignment = old->alignment;
    for (uint32_t i = 0; i < 4; ++i) {
        body.planes[i] = old->planes[i];
        // The copied handle still names the old instance's memory. It is emptied before
        // allocation, or a failure would make SurfaceInstanceRelease free memory that the current
        // instance is using. The offset returns to 0 because the new block serves this plane
        // alone.
        body.planes[i].memory = cmem_handle{};
        body.planes[i].offset = 0;
    }
    int status = AllocatePlanes(&fresh->header);
    if (status == 0) {
        status = FillNewMemory(&fresh->header);
    }
    if (status != 0) {
        SurfaceInstanceRelease(&fresh->header);
        return status;
    }
    *result = &fresh->header;
    return 0;
}

// Drops the holder's own reference. The instance lives on while someone who got it through
// cobj_surface_get_instance still holds theirs.
void HolderRelease(cobj_surface* holder)
{
    cobj_surface_instance_release(holder->instance);
    if (holder->mutex_enabled != 0) {
        pthread_mutex_destroy(&holder->mutex);
    }
    free(holder);
}

// Takes over the reference the instance was created with instead of adding one; on failure that
// reference stays with the caller. A null regenerate function marks a holder whose instance cannot
// be renamed. The holder starts at version 1, the version a newly allocated instance gets, so the
// first rename gives 2.
cobj_surface* NewHolder(cctx_context* context, cobj_surface_instance* instance, cobj_regenerate_fn regenerate)
{
    auto* holder = static_cast<cobj_surface*>(calloc(1, sizeof(cobj_surface)));
    if (holder != nullptr) {
        holder->release = HolderRelease;
        holder->refcount = 1;
        holder->instance = instance;
        holder->context = context;
        holder->version = 1;
        holder->regenerate = regenerate;
    }
    return holder;
}

}  // namespace

// Returns null for a null instance and for a buffer, so code that may be handed either kind must
// test the result. Functions reached through kSurfaceOps already know the kind and use it
// untested.
cobj_surface_body* cobj_surface_instance_body(cobj_surface_instance* instance)
{
    if (instance == nullptr || instance->ops != &kSurfaceOps) {
        return nullptr;
    }
    return &reinterpret_cast<SurfaceInstance*>(instance)->body;
}

// Both results are exponents of two, so 12 means 4096 bytes. Layouts other than linear take the
// row shift from the tile size and ignore usage; linear planes choose by usage, by whether the
// format is YUV and by the bits of the plane.
void cobj_copy_plan_layout_bits(cobj_format word, uint32_t plane, uint32_t usage, uint32_t* base_shift,
                                uint32_t* row_shift)
{
    if (cobj_format_layout(word) != COBJ_LAYOUT_LINEAR) {
        *base_shift = kAlignment4K;
        // A tile of 1024 bytes gives a row shift of 10. The zero test keeps a format without a
        // tile size away from the logarithm.
        const uint64_t tile_bytes = cobj_format_tile_bits(word, plane, nullptr, 1) / 8;
        *row_shift = tile_bytes == 0 ? 0 : Utils::Pow2U64FloorLog2(tile_bytes);
        return;
    }
    const bool yuv = cobj_format_is_yuv(&word) != 0;
    // Format id 0 skips the table and ends in the default row shift of 9. The mask keeps the plane
    // index within four columns.
    const uint32_t e = cobj_format_id(word) == 0 ? 0 : cobj_format_table[cobj_format_id(word)].column[COBJ_COL_PLANE_BITS + (plane & 3)];
    const auto row_by_bits = [e]() -> uint32_t {
        switch (e) {
        case 8:
            return 5;
        case 16:
            return 6;
        case 24:
        case 32:
        case 48:
        case 64:
            return 7;
        case 96:
        case 128:
            return 8;
        default:
            return 9;
        }
    };
    // The first match wins, and the first test compares the whole value: usage 1 alone lands here,
    // 3 goes to the branch for bit 2, and 0x22 goes to the branch for 0x20. A 32-bit plane with
    // usage 2 gets shifts 8 and 7, that is 256 and 128 bytes.
    if (usage == 1) {
        *base_shift = *row_shift = yuv ? 4 : 8;
    } else if ((usage & 0x20) != 0) {
        *base_shift = yuv ? 4 : 12;
        *row_shift = yuv ? 4 : row_by_bits();
    } else if ((usage & 2) != 0) {
        *base_shift = 8;
        *row_shift = row_by_bits();
    } else {
        *base_shift = 12;
        *row_shift = 9;
    }
}

// Each plane is laid out by the copy-plan builder of the CPU transfer
// engine, so that surfaces and the engine agree on pitches and origins.
// The reserved size is what image storage carves for the plane.
void cobj_surface_layout_planes(cobj_surface_body* body)
{
    // Planes beyond the format's count are left alone. In the planes that are laid out, the hooks
    // and memory handles are kept, so hooks set before the call are there when the loop looks for
    // them.
    const uint32_t count = cobj_format_plane_count(body->format);
    const cobj_size extent{body->width, body->height, body->layers != 0 ? body->layers : 1};
    for (uint32_t p = 0; p < count && p < 4; ++p) {
        cobj_plane& plane = body->planes[p];
        cobj_copy_plan plan{};
        cobj_copy_plan_init_surface(&plan, body->format, &extent, p, body->usage);
        // The alignment is stored once for the body: the last plane laid out sets it, and
        // AllocatePlanes uses it for the blocks it allocates.
        body->alignment = plan.size_align_log2;
        plane.size = 0;
        plane.offset = 0;
        plane.reserved_size = 0;
        plane.row_stride = 0;
        plane.layer_stride = 0;
        plane.origin = 0;
        cobj_copy_plan_build(&plan, &plane.row_stride, &plane.layer_stride, &plane.size, &plane.origin);
        // The reserved size starts out equal to the plane size. It must be set before the hook
        // runs, because the hook may scale both.
        plane.reserved_size = plane.size;
        if (plane.layout_hook != nullptr) {
            plane.layout_hook(body, &plane);
        }
    }
}

namespace {

// What a surface of this format, size and usage is before its planes are
// laid out: the one description that creation and the layout query share.
void DescribeSurface(cobj_surface_body& body, cobj_format format, const cobj_size* size, uint32_t usage)
{
    body.format = format;
    body.width = size->width;
    body.height = size->height;
    body.layers = size->depth;
    body.usage = usage;
    // Plane 0 of these formats is the header, so it alone gets hooks: one that shrinks its layout
    // and one that names the byte its new memory is filled with.
    if (!cobj_format_is_plain_layout(format)) {
        body.planes[0].fill_hook = VrlcHeaderFill;
        body.planes[0].layout_hook = VrlcHeaderLayout;
    }
}

}  // namespace

// Runs the description and layout steps of cobj_surface_create on a temporary body, so the answer
// agrees with what creation would lay out, but no memory is allocated. The caller's array must
// have room for four planes, since unused ones are written too.
void cobj_surface_layout_for(cobj_format format, const cobj_size* size, uint32_t usage, cobj_plane* planes,
                             uint8_t* alignment_log2)
{
    cobj_surface_body body{};
    DescribeSurface(body, format, size, usage);
    cobj_surface_layout_planes(&body);
    for (uint32_t p = 0; p < 4; ++p) {
        planes[p] = body.planes[p];
    }
    *alignment_log2 = body.alignment;
}

// VrlcHeaderLayout does not scale the header's own layer stride, so the stride of a header plane
// is derived from the payload in plane 1: 65536 bytes there give 512 here. The 32X4 layout, a
// negative payload stride and a plane index above 3 answer 0.
int64_t cobj_surface_plane_layer_stride(const cobj_surface_body* body, uint32_t plane)
{
    if (plane >= 4) {
        return 0;
    }
    if (plane != 0 || cobj_format_is_plain_layout(body->format) != 0) {
        return body->planes[plane].layer_stride;
    }
    if (cobj_format_layout(body->format) == COBJ_LAYOUT_TILED_32X4 || body->planes[1].layer_stride < 0) {
        return 0;
    }
    return body->planes[1].layer_stride >> kHeaderRatioShift;
}

// The order of the steps is fixed: describe, lay out, find the heaps, allocate, make the holder,
// fill. Allocation needs the sizes and alignment from the layout, and filling needs the memory.
// Until the holder exists, a failure releases the instance directly; afterwards, releasing the
// holder takes the instance with it.
cobj_surface* cobj_surface_create(cctx_context* context, uint64_t heap_flags, const cobj_size* size,
                                  cobj_format format, uint32_t usage)
{
    SurfaceInstance* instance = NewSurfaceInstance(context);
    if (instance == nullptr) {
        return nullptr;
    }
    cobj_surface_body& body = instance->body;
    DescribeSurface(body, format, size, usage);
    const uint32_t count = cobj_format_plane_count(format);
    for (uint32_t p = 0; p < count && p < 4; ++p) {
        body.planes[p].memory = cmem_handle{};
    }
    cobj_surface_layout_planes(&body);
    cmem_heap* heap_a = nullptr;
    cmem_heap* heap_b = nullptr;
    // The header flag is added, not or-ed, so heap_flags must not contain it already, or the sum
    // would carry into other bits.
    if (cobj_heap_for_flags(&heap_a, context, heap_flags) != 0 ||
        cobj_heap_for_flags(&heap_b, context, heap_flags + COBJ_HEAP_HEADER_FLAG) != 0) {
        SurfaceInstanceRelease(&instance->header);
        return nullptr;
    }
    instance->header.plane_heap = heap_a;
    instance->header.header_heap = heap_b;
    instance->header.version = 1;
    if (AllocatePlanes(&instance->header) != 0) {
        SurfaceInstanceRelease(&instance->header);
        return nullptr;
    }
    // The format's plane count serves as the number of listed addresses, and SurfaceRegenerate
    // hands the same number on to later instances.
    instance->header.listed_memory = (heap_flags & COBJ_HEAP_REPORTED_FLAG) != 0 ? count : 0;
    cobj_surface* holder = NewHolder(context, &instance->header, SurfaceRegenerate);
    if (holder == nullptr) {
        SurfaceInstanceRelease(&instance->header);
        return nullptr;
    }
    if (FillNewMemory(&instance->header) != 0) {
        cobj_surface_release(holder);
        return nullptr;
    }
    return holder;
}

// The holder takes a reference of its own, so the caller keeps the one it has and must still
// release it. Without a regenerate function the holder cannot be renamed, and
// cobj_surface_take_instance fails on it.
cobj_surface* cobj_surface_wrap_instance(cctx_context* context, cobj_surface_instance* instance)
{
    cobj_surface* holder = NewHolder(context, instance, nullptr);
    if (holder != nullptr) {
        cobj_surface_instance_retain(instance);
    }
    return holder;
}

namespace {

int BufferRegenerate(cobj_surface* holder, uint32_t version, cobj_surface_instance** result);

// The heap is kept in the header because BufferRegenerate allocates from it again. If the
// allocation fails, the struct is simply freed: nothing has been added to the counter yet. The
// caller owns the one reference of the result.
cobj_buffer_instance* NewBufferInstance(cctx_context* context, cmem_heap* heap, uint64_t size, uint32_t alignment)
{
    auto* buffer = static_cast<cobj_buffer_instance*>(calloc(1, sizeof(cobj_buffer_instance)));
    if (buffer == nullptr) {
        return nullptr;
    }
    if (cmem_heap_alloc(heap, &buffer->memory, size, alignment) != 0) {
        free(buffer);
        return nullptr;
    }
    cutils_mem_counter_add(Channel(context, CCTX_CHANNEL_BUFFER), size);
    buffer->size = size;
    buffer->reserved_size = size;
    buffer->header.release = BufferInstanceRelease;
    buffer->header.refcount = 1;
    buffer->header.context = context;
    buffer->header.ops = &kBufferOps;
    buffer->header.plane_heap = heap;
    buffer->header.version = 1;
    buffer->header.is_current = 1;
    buffer->header.listed_memory = HasExternalAddress(buffer->memory) ? 1 : 0;
    return buffer;
}

// The new buffer has the heap, size and alignment of the old one, but its bytes are not copied.
// NewBufferInstance sets version 1, which is replaced by the number the holder has just moved to.
// As with surfaces, the holder's lock is held during the call.
int BufferRegenerate(cobj_surface* holder, uint32_t version, cobj_surface_instance** result)
{
    *result = nullptr;
    cobj_buffer_instance* current = BufferOf(holder->instance);
    cobj_buffer_instance* fresh = NewBufferInstance(holder->context, current->header.plane_heap, current->size,
                                                    static_cast<uint32_t>(holder->buffer_alignment));
    if (fresh == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    fresh->header.version = static_cast<int32_t>(version);
    *result = &fresh->header;
    return 0;
}

}  // namespace

cobj_surface* cobj_buffer_create(cctx_context* context, uint64_t heap_flags, uint64_t size, uint32_t alignment_log2)
{
    cmem_heap* heap = nullptr;
    if (cobj_heap_for_flags(&heap, context, heap_flags) != 0) {
        return nullptr;
    }
    cobj_buffer_instance* buffer = NewBufferInstance(context, heap, size, alignment_log2);
    if (buffer == nullptr) {
        return nullptr;
    }
    cobj_surface* holder = NewHolder(context, &buffer->header, BufferRegenerate);
    if (holder == nullptr) {
        BufferInstanceRelease(&buffer->header);
        return nullptr;
    }
    // BufferRegenerate reads the alignment from the holder, so a renamed buffer is aligned like
    // the first one.
    holder->buffer_alignment = alignment_log2;
    return holder;
}

// The flag is set last: if the mutex cannot be made, Lock and Unlock keep doing nothing, and
// HolderRelease does not destroy a mutex that was not set up.
int cobj_surface_init_mutex(cobj_surface* holder)
{
    if (pthread_mutex_init(&holder->mutex, nullptr) != 0) {
        return GLES_STATUS_FAILED;
    }
    holder->mutex_enabled = 1;
    return 0;
}

// Relaxed order is enough here, because the caller must already have a reference that keeps the
// holder alive.
void cobj_surface_retain(cobj_surface* holder)
{
    __atomic_add_fetch(&holder->refcount, 1, __ATOMIC_RELAXED);
}

// The release half of the ordering publishes this thread's writes, and the acquire half lets the
// thread that drops the last reference see them before it frees the holder. Null is accepted and
// ignored.
void cobj_surface_release(cobj_surface* holder)
{
    if (holder != nullptr && __atomic_sub_fetch(&holder->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        holder->release(holder);
    }
}

// The reference is taken inside the lock. Outside it, cobj_surface_take_instance on another thread
// could drop the last reference between the read and the retain. The caller must release what it
// gets.
cobj_surface_instance* cobj_surface_get_instance(cobj_surface* holder)
{
    Lock(holder);
    cobj_surface_instance* instance = holder->instance;
    if (instance != nullptr) {
        cobj_surface_instance_retain(instance);
    }
    Unlock(holder);
    return instance;
}

// Renames the holder: a new instance becomes current, while the old one stays valid for those who
// still hold references to it. On failure the current instance stays in place. When out is given,
// it receives a reference that the caller must release; it may be null if the caller does not need
// the instance.
int cobj_surface_take_instance(cobj_surface* holder, cobj_surface_instance** out)
{
    if (holder->regenerate == nullptr) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return GLES_STATUS_FAILED;
    }
    Lock(holder);
    // Version 0 stands for an untracked instance, so the counter skips it when it wraps:
    // 0xFFFFFFFF is followed by 1. A failed rename still uses up a number.
    holder->version = holder->version == 0xFFFFFFFFu ? 1 : holder->version + 1;
    cobj_surface_instance* fresh = nullptr;
    const int status = holder->regenerate(holder, holder->version, &fresh);
    if (status != 0) {
        Unlock(holder);
        if (out != nullptr) {
            *out = fresh;
        }
        return status;
    }
    cobj_surface_instance* old = holder->instance;
    // The old instance is marked before the holder's reference to it is dropped, since that
    // release may free it.
    old->is_current = 0;
    holder->instance = fresh;
    cobj_surface_instance_release(old);
    if (out != nullptr) {
        // The caller's reference is added before the unlock, so that a rename on another thread
        // cannot free the new instance first.
        cobj_surface_instance_retain(fresh);
        *out = fresh;
    }
    Unlock(holder);
    return 0;
}

// Trades the caller's reference to held for one to the current instance. If they are the same, no
// count changes and the caller's reference carries on. Otherwise the current one is retained under
// the lock and the old one released after the unlock, so freeing its memory does not keep other
// users of the holder waiting.
cobj_surface_instance* cobj_surface_refresh_instance(cobj_surface* holder, cobj_surface_instance* held)
{
    Lock(holder);
    cobj_surface_instance* current = holder->instance;
    if (current != held) {
        cobj_surface_instance_retain(current);
    }
    Unlock(holder);
    if (current != held) {
        cobj_surface_instance_release(held);
    }
    return current;
}

namespace {

// Runs f under the holder's lock, so that a rename cannot release the body while it is read. The
// result is returned by value and must not point into the body, which may be gone after the
// unlock. For a buffer f receives null, and the getters below then answer with zeros.
template <typename F>
auto ReadBody(cobj_surface* holder, F f)
{
    Lock(holder);
    const cobj_surface_body* body = cobj_surface_instance_body(holder->instance);
    auto value = f(body);
    Unlock(holder);
    return value;
}

}  // namespace

uint32_t cobj_surface_get_width(cobj_surface* holder)
{
    return ReadBody(holder, [](const cobj_surface_body* b) { return b != nullptr ? b->width : 0u; });
}

uint32_t cobj_surface_get_height(cobj_surface* holder)
{
    return ReadBody(holder, [](const cobj_surface_body* b) { return b != nullptr ? b->height : 0u; });
}

uint32_t cobj_surface_get_layer_count(cobj_surface* holder)
{
    return ReadBody(holder, [](const cobj_surface_body* b) { return b != nullptr ? b->layers : 0u; });
}

void cobj_surface_get_size(cobj_surface* holder, cobj_size* out)
{
    *out = ReadBody(holder, [](const cobj_surface_body* b) {
        return b != nullptr ? cobj_size{b->width, b->height, b->layers} : cobj_size{};
    });
}

cobj_format cobj_surface_get_format(cobj_surface* holder)
{
    return ReadBody(holder, [](const cobj_surface_body* b) { return b != nullptr ? b->format : cobj_format{0}; });
}

// Fills four entries whatever the format, with empty ones for a buffer. The copies come without a
// reference, so a caller that uses their memory handles must keep the instance alive by other
// means.
void cobj_surface_get_plane_layout(cobj_surface* holder, cobj_plane* out)
{
    Lock(holder);
    const cobj_surface_body* body = cobj_surface_instance_body(holder->instance);
    for (uint32_t i = 0; i < 4; ++i) {
        out[i] = body != nullptr ? body->planes[i] : cobj_plane{};
    }
    Unlock(holder);
}

void cobj_surface_mark_shared(cobj_surface* holder)
{
    Lock(holder);
    holder->shared = 1;
    Unlock(holder);
}

int cobj_surface_is_shared(cobj_surface* holder)
{
    return holder->shared;
}

// Returns the storage_backed field, which is 1 for a holder from cobj_surface_create_for_storage
// and stays 0 for holders from the other creators here.
uint8_t cobj_surface_get_state_byte(cobj_surface* holder)
{
    return holder->storage_backed;
}

void cobj_surface_instance_retain(cobj_surface_instance* instance)
{
    __atomic_add_fetch(&instance->refcount, 1, __ATOMIC_RELAXED);
}

void cobj_surface_instance_release(cobj_surface_instance* instance)
{
    if (instance != nullptr && __atomic_sub_fetch(&instance->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        instance->release(instance);
    }
}

// An untracked instance reports 0 for both parts, a pair that cobj_surface_instance_equal does not
// match with anything.
void cobj_surface_instance_get_version(cobj_surface_instance* instance, cobj_version_pair* out)
{
    out->version = instance->version;
    out->access_count = instance->version != 0 ? __atomic_load_n(&instance->access_count, __ATOMIC_ACQUIRE) : 0;
}

// Moves the access count of a tracked instance by one and reports it on both sides of the step: at
// version 5 the first access gives {5, 0} and {5, 1}. The count is read and raised in one atomic
// step, so two threads do not get the same pair.
void cobj_surface_instance_begin_access(cobj_surface_instance* instance, cobj_version_pair* before,
                                        cobj_version_pair* after)
{
    if (instance->version == 0) {
        *before = {};
        *after = {};
        return;
    }
    const uint32_t old = __atomic_fetch_add(&instance->access_count, 1, __ATOMIC_ACQ_REL);
    *before = {instance->version, old};
    *after = {instance->version, old + 1};
}

// A pair with version 0 does not even equal itself, so contents that are not tracked are not
// mistaken for unchanged ones. Otherwise both the version and the access count must agree.
int cobj_surface_instance_equal(const cobj_version_pair* a, const cobj_version_pair* b)
{
    return a->version != 0 && a->version == b->version && a->access_count == b->access_count ? 1 : 0;
}

// Counts the write, then updates which channels were written and which still hold a known clear
// value. A null description stands for a write of unknown extent: the four channels become
// written, none stays cleared, and the CRC data is dropped. A buffer gets the count alone, since
// it has no body.
void cobj_surface_instance_record_write(cobj_surface_instance* instance, const cobj_write_desc* write,
                                        cobj_version_pair* before, cobj_version_pair* after)
{
    cobj_surface_instance_begin_access(instance, before, after);
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (instance->version == 0 || body == nullptr) {
        return;
    }
    uint32_t w = kAllChannels;
    uint32_t c = 0;
    uint32_t d = kAllChannels;
    if (write != nullptr) {
        // Channels that were asked for but are not valid do not count as written. If none remains,
        // the clear state and CRC flag stay as they were, though the access has been counted.
        w = write->written & write->valid;
        if (w == 0) {
            return;
        }
        c = w & write->cleared;
        d = write->written;
        if (write->kind == COBJ_WRITE_REPLACES) {
            body->crc_valid = 0;
        }
    } else {
        body->crc_valid = 0;
    }
    pthread_mutex_lock(&body->mutex);
    for (uint32_t i = 0; i < 4; ++i) {
        if ((c & (1u << i)) != 0) {
            body->clear_values[i] = write->clear_values[i];
        }
    }
    // The high four bits hold the channels written, the low four those known to hold their clear
    // value. Take state 0xF0 with written 7, valid 3 and cleared 1: w is 3, c is 1 and d is 7, so
    // the high part becomes 8 | 3 = 11, the low part 1, and the state 0xB1.
    const uint32_t high = body->clear_state >> 4;
    const uint32_t low = body->clear_state & 0xF;
    body->clear_state = static_cast<uint8_t>((((high & ~d) | w) << 4) | ((low & ~d) | c));
    pthread_mutex_unlock(&body->mutex);
}

// Tells whether the masked channels are known to hold the given clear values. On a surface an
// empty mask matches at once; otherwise one masked channel without a known value is enough to
// fail. With channels 7 known, a mask of 8 fails, and a mask of 3 compares the first two values.
int cobj_surface_instance_clear_matches(cobj_surface_instance* instance, uint32_t mask, const int32_t* values)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        return 0;
    }
    if (mask == 0) {
        return 1;
    }
    pthread_mutex_lock(&body->mutex);
    const uint32_t known = body->clear_state & 0xF;
    int result = known != 0 ? 1 : 0;
    for (uint32_t i = 0; i < 4 && result != 0; ++i) {
        if ((mask & (1u << i)) != 0 && ((known & (1u << i)) == 0 || body->clear_values[i] != values[i])) {
            result = 0;
        }
    }
    pthread_mutex_unlock(&body->mutex);
    return result;
}

// Hands out the instance's CRC buffer, allocating it on first use; the record belongs to the
// instance and must not be freed by the caller. If the size comes out as 0 or the allocation
// fails, the status is still 0 and out is null, so callers have to test the pointer. A later call
// then tries again.
int cobj_surface_instance_get_aux(cobj_surface_instance* instance, uint32_t element_bits, cobj_crc_buffer** out)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr || out == nullptr) {
        return GLES_STATUS_FAILED;
    }
    pthread_mutex_lock(&body->mutex);
    cobj_crc_buffer& crc = body->crc_buffer;
    *out = &crc;
    if (crc.memory.block == nullptr) {
        uint32_t b = 0;
        switch (element_bits) {
        case 8:
        case 16:
        case 32:
            b = 128;
            break;
        case 64:
            b = 64;
            break;
        case 128:
            b = 32;
            break;
        default:
            break;
        }
        // With 32-bit elements b is 128: a width of 100 rounds up to 128, and 128 * 8 / 128 gives
        // a pitch of 8 bytes. A height of 100 rounds up to 128 rows, 1024 bytes in total. An
        // element size not listed above leaves b at 0, and the test avoids dividing by it.
        const uint32_t pitch = b == 0 ? 0 : Utils::Pow2U32RoundUp(body->width, 128) * 8 / b;
        const uint64_t size = static_cast<uint64_t>(Utils::Pow2U32RoundUp(body->height, 64)) * pitch;
        if (size == 0 || cmem_heap_alloc(instance->plane_heap, &crc.memory, size, kAlignment512) != 0) {
            crc.memory = cmem_handle{};
            *out = nullptr;
        } else {
            cutils_mem_counter_add(Channel(instance->context, CCTX_CHANNEL_CRC_BUFFER), size);
            if (HasExternalAddress(crc.memory)) {
                // SurfaceListMemory now finds one more address, so the count that
                // cobj_surface_instance_list_memory returns has to grow with it.
                ++instance->listed_memory;
            }
            crc.size = size;
            crc.row_pitch = pitch;
        }
    }
    pthread_mutex_unlock(&body->mutex);
    return 0;
}

// Leaves the coarse-Z memory at the requested size with its bytes set to fill. A block that
// already has that size is kept and filled again; one of another size is freed before a new one is
// allocated. The body's mutex is held throughout, and after a failure the record has no block.
int cobj_surface_cz_buffer_resize(cobj_surface_instance* instance, uint64_t size, uint8_t fill)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr || body->cz_buffer == nullptr) {
        return GLES_STATUS_FAILED;
    }
    pthread_mutex_lock(&body->mutex);
    cobj_cz_buffer* cz = body->cz_buffer;
    cutils_mem_counter* counter = Channel(instance->context, CCTX_CHANNEL_CZ_BUFFER);
    int status = 0;
    if (cz->memory.block != nullptr && cmem_handle_size(&cz->memory) != size) {
        // The counter goes by the size in the handle here, after allocation and in CzRelease, so
        // that what is taken off equals what was added.
        cutils_mem_counter_sub(counter, cmem_handle_size(&cz->memory));
        cmem_handle_free(&cz->memory);
        cz->memory = cmem_handle{};
    }
    if (cz->memory.block == nullptr) {
        status = cmem_heap_alloc(instance->plane_heap, &cz->memory, size, kAlignment512);
        if (status == 0) {
            cutils_mem_counter_add(counter, cmem_handle_size(&cz->memory));
        } else {
            cz->memory = cmem_handle{};
        }
    }
    if (status == 0) {
        cobj_memory_copy* map = nullptr;
        const cobj_memory_range whole{&cz->memory, -1, -1};
        if (cobj_memory_copy_create(&map, instance, &whole) != 0) {
            // A block that cannot be filled is given back, since keeping it would leave a buffer
            // with unknown contents that looks ready for use.
            cutils_mem_counter_sub(counter, cmem_handle_size(&cz->memory));
            cmem_handle_free(&cz->memory);
            cz->memory = cmem_handle{};
            status = GLES_STATUS_FAILED;
        } else {
            for (uint64_t i = 0; i < map->mapping.size; ++i) {
                map->mapping.cpu[i] = fill;
            }
            // This has to be set before the release, which writes a mapping back from the caches
            // when it is marked as written.
            map->written = 1;
            cobj_memory_copy_release(map);
            cz->needs_alloc = 0;
        }
    }
    pthread_mutex_unlock(&body->mutex);
    return status;
}

// Copying an instance onto itself succeeds without touching it, and a null on either side is
// refused before the copy looks at the bodies.
int cobj_surface_instance_copy(cobj_surface_instance* source, cobj_surface_instance* destination)
{
    if (source == nullptr || destination == nullptr) {
        return GLES_STATUS_FAILED;
    }
    if (source == destination) {
        return 0;
    }
    return cobj_surface_instance_copy_data(source, destination);
}

// Copies plane by plane, then carries the clear state over to the destination. Both sides must be
// surfaces whose formats have the same number of planes. A plane that lacks memory on either side
// is skipped without failing the copy, and the first plane that fails ends the loop.
int cobj_surface_instance_copy_data(cobj_surface_instance* source, cobj_surface_instance* destination)
{
    cobj_surface_body* from = cobj_surface_instance_body(source);
    cobj_surface_body* to = cobj_surface_instance_body(destination);
    if (from == nullptr || to == nullptr ||
        cobj_format_plane_count(from->format) != cobj_format_plane_count(to->format)) {
        return GLES_STATUS_FAILED;
    }
    int status = 0;
    const uint32_t count = cobj_format_plane_count(from->format);
    for (uint32_t p = 0; p < count && p < 4 && status == 0; ++p) {
        if (from->planes[p].memory.block == nullptr || to->planes[p].memory.block == nullptr) {
            continue;
        }
        cobj_memory_copy* src = nullptr;
        cobj_memory_copy* dst = nullptr;
        const cobj_memory_range src_range{&from->planes[p].memory, static_cast<int64_t>(from->planes[p].offset),
                                          static_cast<int64_t>(from->planes[p].size)};
        const cobj_memory_range dst_range{&to->planes[p].memory, static_cast<int64_t>(to->planes[p].offset),
                                          static_cast<int64_t>(to->planes[p].size)};
        status = cobj_memory_copy_create(&src, source, &src_range);
        if (status == 0) {
            status = cobj_memory_copy_create(&dst, destination, &dst_range);
        }
        if (status == 0) {
            status = cobj_buffer_copy(src, dst);
        }
        cobj_memory_copy_release(dst);
        cobj_memory_copy_release(src);
    }
    int32_t values[4];
    // The two mutexes are held one after the other, not together, with the state passing through
    // locals. Two copies running in opposite directions between the same instances therefore
    // cannot deadlock here.
    pthread_mutex_lock(&from->mutex);
    const uint8_t state = from->clear_state;
    for (uint32_t i = 0; i < 4; ++i) {
        values[i] = from->clear_values[i];
    }
    pthread_mutex_unlock(&from->mutex);
    pthread_mutex_lock(&to->mutex);
    // Bytes a failed copy left behind are unknown: no channel may then be
    // taken to hold a clear value, whatever the source held.
    to->clear_state = status == 0 ? state : kClearStateWritten;
    for (uint32_t i = 0; i < 4; ++i) {
        to->clear_values[i] = values[i];
    }
    pthread_mutex_unlock(&to->mutex);
    return status;
}

namespace {

// The bounds-checked copy refuses counts above this; longer spans go in
// chunks of it.
constexpr uint64_t kSpanChunk = 0x7FFFFFFFull;

int CopySpan(uint8_t* to, const uint8_t* from, uint64_t length)
{
    for (uint64_t done = 0; done < length;) {
        // A span of 5 GiB would take three calls. The pieces that CopySpanWritingBack passes are
        // at most 64 KiB and fit in one.
        const uint64_t n = length - done < kSpanChunk ? length - done : kSpanChunk;
        if (memcpy_s(to + done, n, from + done, n) != 0) {
            CDBG_ERROR(CDBG_MODULE_SECUREC, "%s", "memcpy_sp failed");
            return GLES_STATUS_COPY_FAILED;
        }
        done += n;
    }
    return GLES_STATUS_OK;
}

// How much of a renamed store one step copies and then writes back.  Each
// write-back runs under the memory manager's mutex, which the writing
// thread's own maps and allocations wait for: in pieces, that thread waits
// for one piece at most, and each piece is written back while it is still
// in the caches.
constexpr uint64_t kCopyPiece = 64 * 1024;

// Invalidates the caches over [offset, offset + length) of a mapping.
void InvalidateSpan(const cmem_mapping& mapping, uint64_t offset, uint64_t length)
{
    // The mapping is copied and the copy narrowed, so the caller's own pointer and size stay
    // whole. Empty spans do occur, when the skipped range touches the start or end of the store.
    if (length != 0) {
        cmem_mapping span = mapping;
        span.cpu += offset;
        span.size = length;
        cmem_map_invalidate(&span);
    }
}

// Copies [offset, offset + length) from one mapping to the other piece by
// piece, writing each piece back from the caches after its copy.
int CopySpanWritingBack(cobj_memory_copy* src, cobj_memory_copy* dst, uint64_t offset, uint64_t length)
{
    for (uint64_t done = 0; done < length;) {
        // A span of 150000 bytes goes as pieces of 65536, 65536 and 18928. If a piece fails, the
        // ones before it have already been copied and written back.
        const uint64_t n = length - done < kCopyPiece ? length - done : kCopyPiece;
        const int status = CopySpan(dst->mapping.cpu + offset + done, src->mapping.cpu + offset + done, n);
        if (status != 0) {
            return status;
        }
        cmem_mapping piece = dst->mapping;
        piece.cpu += offset + done;
        piece.size = n;
        cmem_map_flush(&piece);
        done += n;
    }
    return GLES_STATUS_OK;
}

// The caller overwrites the skipped range itself right after the copy (and
// maintains the caches over it), so only the bytes around it move, and only
// those two spans see cache maintenance.
int CopyOutsideRange(cobj_memory_copy* src, cobj_memory_copy* dst, uint64_t size, const cobj_byte_range* range)
{
    // The offsets below count from the start of the store, so both mappings have to cover all of
    // it.
    if (src->mapping.size < size || dst->mapping.size < size) {
        return GLES_STATUS_FAILED;
    }
    // The ends are clamped without adding offset and length first, as that sum could overflow.
    // With size 100, offset 90 and length 20, begin is 90 and end is 100, so nothing is copied
    // after the gap. An offset of 200 makes both 100, and the whole store is copied.
    const uint64_t begin = range->offset < size ? range->offset : size;
    const uint64_t end = range->length < size - begin ? begin + range->length : size;
    // This comes before the copy so that the CPU does not read old cache lines in place of what
    // the GPU has written.
    InvalidateSpan(src->mapping, 0, begin);
    InvalidateSpan(src->mapping, end, size - end);
    cobj_memory_copy_mark_written(dst);
    // Written back piece by piece as it is copied, not whole at release.
    dst->written = 0;
    int status = CopySpanWritingBack(src, dst, 0, begin);
    if (status == 0) {
        status = CopySpanWritingBack(src, dst, end, size - end);
    }
    return status;
}

}  // namespace

// With a range, both buffers must have the same size, because that one size bounds the copy on
// both sides. Without one, the mappings go to cobj_buffer_copy whole. Both instances must be
// buffers, since BufferOf does not check; cobj_callback_dispatch makes sure of that on its path.
int cobj_surface_instance_copy_region(cobj_surface_instance* source, cobj_surface_instance* destination,
                                      const cobj_byte_range* range)
{
    cobj_buffer_instance* from = BufferOf(source);
    cobj_buffer_instance* to = BufferOf(destination);
    if (range != nullptr && from->size != to->size) {
        return GLES_STATUS_FAILED;
    }
    cobj_memory_copy* src = nullptr;
    cobj_memory_copy* dst = nullptr;
    const cobj_memory_range src_range{&from->memory, -1, -1};
    const cobj_memory_range dst_range{&to->memory, -1, -1};
    int status = cobj_memory_copy_create(&src, source, &src_range);
    if (status == 0) {
        status = cobj_memory_copy_create(&dst, destination, &dst_range);
    }
    if (status == 0) {
        if (range == nullptr) {
            status = cobj_buffer_copy(src, dst);
        } else {
            status = CopyOutsideRange(src, dst, from->size, range);
        }
    }
    cobj_memory_copy_release(dst);
    cobj_memory_copy_release(src);
    return status;
}

// Copies between two instances of the same kind. Comparing the copy functions turns away a surface
// paired with a buffer, where the casts inside the copy would read the wrong struct. The argument
// matters to buffers; the surface operation ignores it.
int cobj_callback_dispatch(cobj_surface_instance* source, cobj_surface_instance* destination,
                           const cobj_byte_range* argument)
{
    if (source->ops == nullptr || destination->ops == nullptr ||
        source->ops->copy_contents != destination->ops->copy_contents) {
        return GLES_STATUS_FAILED;
    }
    return source->ops->copy_contents(source, destination, argument);
}

// The result is the instance's stored listed_memory, not the number of addresses just written,
// which is limited by capacity. A stored count of 0 returns before the operation is called,
// leaving out untouched.
uint64_t cobj_surface_instance_list_memory(cobj_surface_instance* instance, uint64_t* out, uint64_t capacity)
{
    if (instance->listed_memory == 0) {
        return 0;
    }
    instance->ops->list_memory(instance, out, capacity);
    return instance->listed_memory;
}

// An instance without a table or without this operation counts as not using the flagged heap.
int cobj_surface_instance_query(cobj_surface_instance* instance)
{
    return instance->ops != nullptr && instance->ops->uses_flagged_heap != nullptr
               ? instance->ops->uses_flagged_heap(instance)
               : 0;
}

uint32_t cobj_surface_instance_plane_count(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    return body != nullptr ? cobj_format_plane_count(body->format) : 0;
}

// Fills the planes that have both a fill hook and memory. With the hooks set by the creators here,
// that is the header plane of formats that are not plain; for other formats nothing is mapped and
// the call succeeds. A surface whose planes have no memory yet is passed over in the same way.
int cobj_surface_fill_planes(cobj_surface_instance* instance)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    for (cobj_plane& plane : body->planes) {
        if (plane.fill_hook == nullptr || plane.memory.block == nullptr) {
            continue;
        }
        cobj_memory_copy* map = nullptr;
        const int status = cobj_plane_map_whole(&map, instance, static_cast<uint32_t>(&plane - body->planes));
        if (status != 0) {
            return status;
        }
        const uint8_t value = plane.fill_hook();
        for (uint64_t i = 0; i < map->mapping.size; ++i) {
            map->mapping.cpu[i] = value;
        }
        map->written = 1;
        cobj_memory_copy_release(map);
    }
    return 0;
}

namespace {

// The layout unit of a plane as mappings count it: a tile (one texel for
// linear planes), widened to a run of tiles that fills whole bytes.
struct PlaneUnits {
    uint64_t bits;       // of one unit, a power of two per tile
    uint64_t run_bits;   // of the whole-byte run
    cobj_size extent;    // of the run, in texels
};

PlaneUnits UnitsOf(const cobj_surface_body* body, uint32_t plane)
{
    const cobj_size extent{body->width, body->height, body->layers};
    cobj_size tile{};
    cobj_format_layout_extent(body->format, plane, &extent, &tile);
    PlaneUnits u{};
    u.bits = cobj_format_tile_bits(body->format, plane, &extent, 1);
    cobj_size run{1, 1, 1};
    u.run_bits = cobj_whole_byte_run(u.bits, &run);
    // A tile extent of 0 is raised to 1, because BoxInUnits divides by these values. The run
    // widens the unit along x alone: a 4-bit texel, for instance, needs a neighbour on its row
    // before the two fill a byte.
    u.extent = {run.width * (tile.width != 0 ? tile.width : 1), tile.height != 0 ? tile.height : 1,
                tile.depth != 0 ? tile.depth : 1};
    return u;
}

// The box in units: first unit and count along each axis.
struct BoxUnits {
    cobj_size first;
    cobj_size count;
};

BoxUnits BoxInUnits(const cobj_box* box, const cobj_size& unit)
{
    // The start rounds down and the end rounds up, so a unit that the box cuts is taken whole.
    // With x 5, width 6 and units 4 texels wide, x0 is 1 and the end is ceil(11 / 4) = 3, so two
    // units cover texels 4 to 11. The sums use 64 bits, so x + width cannot wrap.
    const uint64_t x0 = box->x / unit.width;
    const uint64_t y0 = box->y / unit.height;
    const uint64_t z0 = box->z / unit.depth;
    const uint64_t w = Utils::DivCeil(static_cast<uint64_t>(box->x) + box->width, uint64_t{unit.width}) - x0;
    const uint64_t h = Utils::DivCeil(static_cast<uint64_t>(box->y) + box->height, uint64_t{unit.height}) - y0;
    const uint64_t d = Utils::DivCeil(static_cast<uint64_t>(box->z) + box->depth, uint64_t{unit.depth}) - z0;
    return {{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(z0)},
            {static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(d)}};
}

}  // namespace

// Maps the units of a plane that a box of texels touches. Buffers, planes without memory and boxes
// with a zero side are refused. On success the mapping belongs to the caller, who must release it.
int cobj_plane_map_box(cobj_memory_copy** out, cobj_surface_instance* instance, uint32_t plane, const cobj_box* box)
{
    *out = nullptr;
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr || plane >= 4 || body->planes[plane].memory.block == nullptr || box->width == 0 ||
        box->height == 0 || box->depth == 0) {
        return GLES_STATUS_FAILED;
    }
    cobj_plane& p = body->planes[plane];
    const PlaneUnits unit = UnitsOf(body, plane);
    const BoxUnits units = BoxInUnits(box, unit.extent);
    const int64_t s = p.row_stride;
    const int64_t l = p.layer_stride;
    cobj_span bytes{};
    cobj_span_bytes(s, l, unit.run_bits, &units.count, &bytes);
    const int64_t lead = static_cast<int64_t>(bytes.lead);
    // This is the byte position of the first unit, moved back by lead so that the mapping also
    // covers the bytes below it. With offset 4096, origin 0, row stride 256, first unit (2, 3, 0),
    // runs of 32 bits and no lead, it is 4096 + 3 * 256 + 2 * 4 = 4872.
    const int64_t start = static_cast<int64_t>(p.offset + p.origin) + static_cast<int64_t>(units.first.height) * s +
                          static_cast<int64_t>(units.first.depth) * l +
                          static_cast<int64_t>(uint64_t{units.first.width} * (unit.run_bits / 8)) - lead;
    const uint64_t mapped = cobj_format_is_plain_layout(body->format) != 0 ? bytes.lead + bytes.span : p.size;
    const int64_t length = static_cast<int64_t>(mapped);
    const cobj_memory_range range{&p.memory, start, length};
    return cobj_memory_copy_create(out, instance, &range);
}

// Maps a box of a plane and describes it as an image for the CPU copy engine. The base address
// points into the mapping, so the image can be used until the caller releases that mapping.
int cobj_plane_open_cpu_image(const cobj_plane_request* request, cobj_cpu_image* out, cobj_memory_copy** mapping)
{
    *out = cobj_cpu_image{};
    *mapping = nullptr;
    cobj_surface_body* body = cobj_surface_instance_body(request->instance);
    if (body == nullptr || request->plane >= 4) {
        return GLES_STATUS_FAILED;
    }
    const cobj_plane& p = body->planes[request->plane];
    const PlaneUnits unit = UnitsOf(body, request->plane);
    const BoxUnits units = BoxInUnits(&request->box, unit.extent);
    // The row step is kept in bits and has to fit a signed 32-bit field, so a stride of 268435456
    // bytes is refused. A box one unit high needs no step, and its stride does not matter. The
    // test runs before the mapping is made, so the early return has nothing to release.
    const int64_t row_step_bits = units.count.height >= 2 ? int64_t{p.row_stride} * 8 : 0;
    if (row_step_bits > INT32_MAX || row_step_bits < INT32_MIN) {
        return GLES_STATUS_ROW_STEP_TOO_WIDE;
    }
    const int status = cobj_plane_map_box(mapping, request->instance, request->plane, &request->box);
    if (status != 0) {
        return status;
    }
    cobj_span bytes{};
    cobj_span_bytes(p.row_stride, p.layer_stride, unit.run_bits, &units.count, &bytes);
    // The mapping begins lead bytes before the box's first unit, so adding them gives the address
    // of that unit.
    out->base = reinterpret_cast<uint64_t>((*mapping)->mapping.cpu + bytes.lead);
    out->x_step_bits = static_cast<int32_t>(unit.bits);
    out->x_step_bytes = unit.bits / 8;
    out->y_step_bits = static_cast<int32_t>(row_step_bits);
    out->z_step_bytes = static_cast<uint64_t>(p.layer_stride);
    out->format = body->format;
    // The origin is counted in the units of UnitsOf, not in texels; OpenView multiplies by the
    // unit extent to get back to texels.
    out->origin[0] = units.first.width;
    out->origin[1] = units.first.height;
    out->origin[2] = units.first.depth;
    out->extent[0] = body->width;
    out->extent[1] = body->height;
    out->extent[2] = body->layers != 0 ? body->layers : 1;
    return GLES_STATUS_OK;
}

int cobj_plane_map_whole(cobj_memory_copy** out, cobj_surface_instance* instance, uint32_t plane)
{
    cobj_surface_body* body = cobj_surface_instance_body(instance);
    if (body == nullptr) {
        *out = nullptr;
        return GLES_STATUS_FAILED;
    }
    // A layer count of 0 becomes 1 here, because cobj_plane_map_box refuses a box without depth.
    const cobj_box whole{0, 0, 0, body->width, body->height, body->layers != 0 ? body->layers : 1};
    return cobj_plane_map_box(out, instance, plane, &whole);
}

// The new view covers its instance from the origin and takes no reference, so the instance has to
// outlive it. A buffer, which has no body, gets an extent of 1 by 1 by 1.
void cobj_surface_view_init(cobj_surface_view* view, cobj_surface_instance* instance)
{
    *view = cobj_surface_view{};
    view->instance = instance;
    const cobj_surface_body* body = cobj_surface_instance_body(instance);
    view->extent[0] = body != nullptr ? body->width : 1;
    view->extent[1] = body != nullptr ? body->height : 1;
    view->extent[2] = body != nullptr ? body->layers : 1;
}

namespace {

constexpr uint64_t kWrapCrcHeapFlagsKind1 = 0x1000C;
constexpr uint64_t kWrapCrcHeapFlagsOther = 15;

}  // namespace

// Makes a surface on memory owned elsewhere. Strides, sizes and offsets come from the description,
// without a layout pass. With external_planes set, SurfaceInstanceRelease calls the owner's
// callback instead of freeing the planes or touching the texture counter. There is no regenerate
// function, so the holder cannot be renamed onto other memory.
cobj_surface* cobj_surface_wrap_memory(cctx_context* context, const cobj_wrap_desc* desc, cobj_format format,
                                       uint32_t usage)
{
    SurfaceInstance* instance = NewSurfaceInstance(context);
    if (instance == nullptr) {
        return nullptr;
    }
    cobj_surface_body& body = instance->body;
    body.format = format;
    body.width = desc->width;
    body.height = desc->height;
    body.layers = desc->layers;
    body.usage = usage;
    body.external_planes = 1;
    body.external_release = desc->release;
    body.external_arg = desc->release_arg;
    body.crc_enabled = desc->crc_enabled;
    for (uint32_t i = 0; i < 4; ++i) {
        body.planes[i] = desc->planes[i];
        if (HasExternalAddress(body.planes[i].memory)) {
            ++instance->header.listed_memory;
        }
    }
    if (desc->contents_defined == 1) {
        // Version 0 turns tracking off: accesses are not counted, cobj_surface_instance_equal
        // answers 0, and recorded writes return before they reach the clear state, which stays as
        // it is set on the next line.
        instance->header.version = 0;
        body.clear_state = kClearStateWritten;
    } else {
        instance->header.version = 1;
    }
    // The planes bring their own memory, so the heap is looked up for the CRC buffer, which
    // cobj_surface_instance_get_aux allocates from plane_heap.
    if (desc->crc_enabled == 1) {
        const uint64_t flags = desc->heap_kind == 1 ? kWrapCrcHeapFlagsKind1 : kWrapCrcHeapFlagsOther;
        if (cobj_heap_for_flags(&instance->header.plane_heap, context, flags) != 0) {
            body.external_release = nullptr;  // the caller keeps its memory on failure
            SurfaceInstanceRelease(&instance->header);
            return nullptr;
        }
    }
    cobj_surface* holder = NewHolder(context, &instance->header, nullptr);
    if (holder == nullptr) {
        body.external_release = nullptr;
        SurfaceInstanceRelease(&instance->header);
    }
    return holder;
}

// Lays the surface out but allocates no planes: they have sizes and reserved sizes, and memory
// comes when the surface is placed in an arena. For that reason nothing is filled here, and no
// regenerate function is given, so cobj_surface_take_instance fails on the holder.
cobj_surface* cobj_surface_create_for_storage(cctx_context* context, uint64_t heap_flags,
                                              const cobj_storage_request* request, cobj_format format, uint32_t usage)
{
    SurfaceInstance* instance = NewSurfaceInstance(context);
    if (instance == nullptr) {
        return nullptr;
    }
    cobj_surface_body& body = instance->body;
    body.format = format;
    body.width = request->extent.width;
    body.height = request->extent.height;
    body.layers = request->extent.depth;
    body.usage = usage;
    body.storage = request->storage;
    body.storage.has_storage = 1;
    if (!cobj_format_is_plain_layout(format)) {
        body.planes[0].fill_hook = VrlcHeaderFill;
        body.planes[0].layout_hook = VrlcHeaderLayout;
    }
    cobj_surface_layout_planes(&body);
    // The plane heap is needed even though the planes get no memory from it, because the CRC and
    // coarse-Z buffers are allocated there.
    if (cobj_heap_for_flags(&instance->header.plane_heap, context, heap_flags) != 0 ||
        cobj_heap_for_flags(&instance->header.header_heap, context, heap_flags + COBJ_HEAP_HEADER_FLAG) != 0) {
        SurfaceInstanceRelease(&instance->header);
        return nullptr;
    }
    instance->header.version = 1;
    cobj_surface* holder = NewHolder(context, &instance->header, nullptr);
    if (holder == nullptr) {
        SurfaceInstanceRelease(&instance->header);
        return nullptr;
    }
    holder->storage_backed = 1;
    return holder;
}

// Wraps imported memory in a buffer instance whose last release calls the given function with its
// argument. Nothing is added to the buffer counter, which matches the external branch of
// BufferInstanceRelease. The holder has no regenerate function and cannot be renamed.
int cobj_surface_import_dmabuf(cobj_surface** out, cctx_context* context, const cobj_import_desc* desc,
                               void (*release)(void* arg), void* release_arg)
{
    *out = nullptr;
    auto* buffer = static_cast<cobj_buffer_instance*>(calloc(1, sizeof(cobj_buffer_instance)));
    if (buffer == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    buffer->header.release = BufferInstanceRelease;
    buffer->header.refcount = 1;
    buffer->header.context = context;
    buffer->header.ops = &kBufferOps;
    buffer->header.version = 1;
    buffer->header.is_current = 1;
    buffer->memory = desc->memory;
    buffer->size = desc->size;
    buffer->reserved_size = desc->size;
    buffer->external = 1;
    buffer->external_release = release;
    buffer->external_arg = release_arg;
    buffer->header.listed_memory = HasExternalAddress(buffer->memory) ? 1 : 0;
    cobj_surface* holder = NewHolder(context, &buffer->header, nullptr);
    if (holder == nullptr) {
        // The struct is freed directly, because BufferInstanceRelease would call the release
        // function although the memory stays with the caller when the import fails.
        free(buffer);
        return GLES_STATUS_NO_MEMORY;
    }
    *out = holder;
    return 0;
}

// Presents a buffer's memory as one plane of an image: the memory, sizes and offsets come from the
// buffer, the strides and origin from the request. The mask keeps the index within four entries,
// and the others are left alone. No reference is taken, so the buffer must outlive the use of the
// plane.
void cobj_external_layout_fill(cobj_surface_instance* buffer, const cobj_layout_request* request, cobj_plane* planes)
{
    const cobj_buffer_instance* from = BufferOf(buffer);
    cobj_plane& plane = planes[request->plane & 3];
    plane.memory = from->memory;
    plane.size = from->size;
    plane.offset = from->offset;
    plane.reserved_size = from->reserved_size;
    plane.reserved_offset = from->reserved_offset;
    plane.row_stride = request->row_stride;
    plane.layer_stride = request->layer_stride;
    plane.origin = request->origin;
}

namespace {

// The sum is formed in 64 bits, so an origin of 0xFFFFFFFF with an extent of 2 is found to be
// outside instead of wrapping to 1. An empty view that starts exactly at the far edge counts as
// inside.
bool ViewInside(const cobj_surface_view* view, const cobj_surface_body* body)
{
    const uint64_t size[3] = {body->width, body->height, body->layers != 0 ? body->layers : 1u};
    for (uint32_t i = 0; i < 3; ++i) {
        if (uint64_t{view->origin[i]} + view->extent[i] > size[i]) {
            return false;
        }
    }
    return true;
}

bool ViewIsEmpty(const cobj_surface_view* view)
{
    return view->extent[0] == 0 || view->extent[1] == 0 || view->extent[2] == 0;
}

// Tells the copies whether old contents matter: a write through a view of the whole surface
// replaces them, so the cache invalidation beforehand can be left out.
bool ViewIsWhole(const cobj_surface_view* view, const cobj_surface_body* body)
{
    return view->origin[0] == 0 && view->origin[1] == 0 && view->origin[2] == 0 && view->extent[0] == body->width &&
           view->extent[1] == body->height && view->extent[2] == (body->layers != 0 ? body->layers : 1u);
}

// A view as the engine sees it: the mapped image, and the view's origin
// inside the layout unit the image starts at.
struct OpenedView {
    cobj_cpu_image image;
    cobj_memory_copy* mapping;
    uint32_t origin[3];
};

// Opens plane 0 of the view's instance. Callers have to sort out empty views first, since
// cobj_plane_map_box refuses a box with a zero side. On success the caller must release the
// mapping.
int OpenView(const cobj_surface_view* view, OpenedView* out)
{
    *out = OpenedView{};
    cobj_surface_body* body = cobj_surface_instance_body(view->instance);
    const cobj_plane_request request{view->instance,
                                     {view->origin[0], view->origin[1], view->origin[2], view->extent[0],
                                      view->extent[1], view->extent[2]},
                                     0};
    const int status = cobj_plane_open_cpu_image(&request, &out->image, &out->mapping);
    if (status == GLES_STATUS_ROW_STEP_TOO_WIDE) {
        return COBJ_CPU_MAPPING_TOO_LARGE;
    }
    if (status != 0) {
        return COBJ_CPU_MAPPING;
    }
    const PlaneUnits unit = UnitsOf(body, 0);
    const uint32_t unit_extent[3] = {unit.extent.width, unit.extent.height, unit.extent.depth};
    for (uint32_t i = 0; i < 3; ++i) {
        // The mapped image starts at a unit boundary, so the view may begin a few texels inside
        // it. An origin of 5 with units of 4 lies in unit 1, which starts at texel 4, and leaves 5
        // - 1 * 4 = 1.
        out->origin[i] = view->origin[i] - out->image.origin[i] * unit_extent[i];
    }
    return COBJ_CPU_OK;
}

// The result is null for a missing view, for a view without an instance and for a view of a
// buffer; the copies answer these as not applicable.
const cobj_surface_body* BodyOf(const cobj_surface_view* view)
{
    return view != nullptr && view->instance != nullptr ? cobj_surface_instance_body(view->instance) : nullptr;
}

// The checks and mapping of the one view of a copy to or from memory: 0
// with the view opened, 0 with nothing opened for an empty view, or the
// answer the copy gives.
int OpenCheckedView(const cobj_surface_view* view, OpenedView* out)
{
    *out = OpenedView{};
    const cobj_surface_body* body = BodyOf(view);
    if (body == nullptr) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    if (!ViewInside(view, body)) {
        return COBJ_CPU_OUTSIDE;
    }
    return ViewIsEmpty(view) ? COBJ_CPU_OK : OpenView(view, out);
}

}  // namespace

int cobj_surface_view_copy_to_memory(const cobj_cpu_image* destination, const cobj_surface_view* source)
{
    OpenedView view;
    const int status = OpenCheckedView(source, &view);
    // An empty view gives success without a mapping, so testing the status alone would let a null
    // mapping through.
    if (status != COBJ_CPU_OK || view.mapping == nullptr) {
        return status;
    }
    // The GPU may have written this memory, so cached lines are dropped before the copy engine
    // reads it.
    cmem_map_invalidate(&view.mapping->mapping);
    const uint32_t at[3] = {0, 0, 0};
    const cobj_copy_region region{view.origin[0],   view.origin[1],   view.origin[2],
                                  source->extent[0], source->extent[1], source->extent[2]};
    const int result = cobj_cpu_copy(destination, at, &view.image, &region);
    cobj_memory_copy_release(view.mapping);
    return result;
}

int cobj_surface_view_copy_from_memory(const cobj_surface_view* destination, const cobj_cpu_image* source)
{
    OpenedView view;
    const int status = OpenCheckedView(destination, &view);
    if (status != COBJ_CPU_OK || view.mapping == nullptr) {
        return status;
    }
    const cobj_surface_body* body = BodyOf(destination);
    if (!ViewIsWhole(destination, body)) {
        // Texels of the mapped units outside the view keep their contents.
        cmem_map_invalidate(&view.mapping->mapping);
    }
    cobj_memory_copy_mark_written(view.mapping);
    // A view that reaches the far edge of a compressed instance copies its
    // last partial block whole.
    cobj_size block{};
    cobj_format_block_size(body->format, 0, &block);
    const uint32_t block_edge[3] = {block.width, block.height, block.depth};
    const uint32_t size[3] = {body->width, body->height, body->layers != 0 ? body->layers : 1u};
    uint32_t extent[3];
    for (uint32_t i = 0; i < 3; ++i) {
        extent[i] = destination->extent[i];
        if (block_edge[i] > 1 && destination->origin[i] + destination->extent[i] == size[i]) {
            // With size 10, blocks of 4 and a view at 4 with extent 6, the view ends at 10, and
            // its extent grows to 3 * 4 - 4 = 8. A view that ends earlier keeps its extent.
            // ViewInside has already bounded origin plus extent, so the 32-bit sum in the test
            // cannot wrap.
            extent[i] = Utils::DivCeil(size[i], block_edge[i]) * block_edge[i] - destination->origin[i];
        }
    }
    const cobj_copy_region region{0, 0, 0, extent[0], extent[1], extent[2]};
    const int result = cobj_cpu_copy(&view.image, view.origin, source, &region);
    cobj_memory_copy_release(view.mapping);
    return result;
}

// Copies texels between two views of equal extent. The checks come before either side is mapped,
// and the first one that fails gives the answer; empty views then succeed without mapping. A
// destination view that covers just part of its surface is invalidated before writing, so that the
// texels around it in the shared units survive.
int cobj_surface_view_copy(const cobj_surface_view* destination, const cobj_surface_view* source)
{
    const cobj_surface_body* to = BodyOf(destination);
    const cobj_surface_body* from = BodyOf(source);
    if (to == nullptr || from == nullptr) {
        return COBJ_CPU_NOT_APPLICABLE;
    }
    if (!ViewInside(source, from) || !ViewInside(destination, to)) {
        return COBJ_CPU_OUTSIDE;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (source->extent[i] != destination->extent[i]) {
            return COBJ_CPU_EXTENTS_DIFFER;
        }
    }
    if (ViewIsEmpty(source)) {
        return COBJ_CPU_OK;
    }
    OpenedView src;
    int status = OpenView(source, &src);
    if (status != COBJ_CPU_OK) {
        return status;
    }
    OpenedView dst;
    status = OpenView(destination, &dst);
    if (status != COBJ_CPU_OK) {
        // The source is already mapped at this point, so it has to be released on this path too.
        cobj_memory_copy_release(src.mapping);
        return status;
    }
    cmem_map_invalidate(&src.mapping->mapping);
    if (!ViewIsWhole(destination, to)) {
        cmem_map_invalidate(&dst.mapping->mapping);
    }
    cobj_memory_copy_mark_written(dst.mapping);
    const cobj_copy_region region{src.origin[0],     src.origin[1],     src.origin[2],
                                  source->extent[0], source->extent[1], source->extent[2]};
    const int result = cobj_cpu_copy(&dst.image, dst.origin, &src.image, &region);
    cobj_memory_copy_release(dst.mapping);
    cobj_memory_copy_release(src.mapping);
    return result;
}

// Divides a value by a factor that depends on the layout, rounding down. The adaptive layout
// divides by 64 when the surface measures at least 64 both ways and by 16 otherwise: 128 gives 2
// on a 100 by 100 surface and 8 on a 100 by 32 one. The format argument picks the layout and the
// instance supplies the size; a buffer counts as small.
uint32_t cobj_surface_instance_block_scale(cobj_surface_instance* instance, cobj_format format, uint32_t value)
{
    switch (cobj_format_layout(format)) {
    case COBJ_LAYOUT_ADAPTIVE_64: {
        const cobj_surface_body* body = cobj_surface_instance_body(instance);
        const bool big = body != nullptr && body->width >= 64 && body->height >= 64;
        return big ? value / 64 : value / 16;
    }
    case COBJ_LAYOUT_TILED_16:
        return value / 16;
    case COBJ_LAYOUT_TILED_32X4:
    case COBJ_LAYOUT_TILED_64:
        return value / 4;
    default:
        return value;
    }
}
