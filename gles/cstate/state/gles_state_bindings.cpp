// Indexed uniform, atomic-counter and shader-storage bindings of a
// context, the GPU-address caches the draw path reads for them, their
// release when a buffer goes away and their per-draw preparation; the
// texel surface a texture buffer reads a buffer's memory through.
#include <algorithm>

#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_state_internal.h"

using namespace GlesState;

namespace {

// Keeps uniform, atomic-counter and storage bindings in one flat array, one slice per kind, and
// turns them into GPU addresses and sizes. A record that names a buffer holds one reference on it,
// taken by gles_indexed_binding_bind and given back by ReleaseRecord. Uniform cache entries are
// computed at bind time and again through gles_context_refresh_buffer_bindings, while atomic and
// storage entries are written by gles_indexed_binding_prepare, which must succeed before they are
// read. Transform feedback queries and unbinding are passed on to functions of their own.
constexpr uint16_t kUniformDirty = 0x3FF;

struct KindRange {
    uint32_t first;
    uint32_t count;
};

// The slices lie in the order uniform, atomic counter, storage. The uniform slice starts at 0, and
// RefreshUniform and gles_context_refresh_buffer_bindings depend on that when they index the array
// without adding a start.
bool RangeOf(uint32_t kind, KindRange* range)
{
    switch (kind) {
    case GLES_TARGET_UNIFORM:
        *range = {0, GLES_UNIFORM_BINDINGS};
        return true;
    case GLES_TARGET_ATOMIC_COUNTER:
        *range = {GLES_UNIFORM_BINDINGS, GLES_ATOMIC_BINDINGS};
        return true;
    case GLES_TARGET_SHADER_STORAGE:
        *range = {GLES_UNIFORM_BINDINGS + GLES_ATOMIC_BINDINGS, GLES_STORAGE_BINDINGS};
        return true;
    default:
        return false;
    }
}

// Gives null for a kind without a slice, transform feedback included, and for an index at or past
// the slice's count, so an index can't run into the next kind's records.
gles_indexed_binding* Record(gles_context* context, uint32_t kind, uint32_t index)
{
    KindRange range;
    if (!RangeOf(kind, &range) || index >= range.count) {
        return nullptr;
    }
    return &S(context).bindings[range.first + index];
}

// Needs a record with a buffer when whole is set. A whole binding follows the store's current size
// instead of the size kept at bind time.
uint64_t EffectiveSize(const gles_indexed_binding& record)
{
    return record.whole != 0 ? record.buffer->size : record.size;
}

// What the draw path may read of a uniform binding: the whole store, or
// the requested range cut at the end of the store.
uint64_t UniformSize(const gles_indexed_binding& record)
{
    const uint64_t size = record.buffer->size;
    if (record.whole != 0) {
        return size;
    }
    // With a 256-byte store, offset 64 and size 256 give min(256, 192) = 192. The offset test
    // comes first because the unsigned subtraction would wrap for an offset past the end.
    return record.offset >= size ? 0 : std::min(record.size, size - record.offset);
}

void ClearUniformCache(gles_context* context, uint32_t index)
{
    S(context).uniform_cache[index] = gles_binding_cache_entry{};
    context->draw_state.uniform_dirty_mask = kUniformDirty;
}

void ReleaseRecord(gles_context* context, uint32_t kind, uint32_t index, gles_indexed_binding& record)
{
    if (record.buffer != nullptr) {
        if (kind == GLES_TARGET_UNIFORM) {
            // The count is lowered before the reference is given back, since the release may be
            // the last one and the buffer must not be touched after it.
            --record.buffer->uniform_binding_count;
            ClearUniformCache(context, index);
        }
        gles_context_buffer_release(record.buffer);
    }
    record = gles_indexed_binding{};
}

void RefreshUniform(gles_context* context, uint32_t index)
{
    const gles_indexed_binding& record = S(context).bindings[index];
    const uint64_t address = gles_context_buffer_address(record.buffer);
    // Without an address the entry is emptied; adding the offset to 0 would publish a bogus
    // non-zero address.
    if (address == 0) {
        S(context).uniform_cache[index] = gles_binding_cache_entry{};
    } else {
        S(context).uniform_cache[index] = {address + record.offset, static_cast<uint32_t>(UniformSize(record))};
    }
    context->draw_state.uniform_dirty_mask = kUniformDirty;
}

// The texel surface's hold on the buffer memory it wraps: the memory
// outlives a buffer that moves or is deleted while the surface is read.
void ReleaseTexelMemory(void* instance)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance*>(instance));
}

}  // namespace

// The pointer is borrowed: no reference is taken for the caller.
gles_context_buffer* gles_indexed_binding_buffer(gles_context* context, uint32_t kind, uint32_t index)
{
    if (kind == GLES_TARGET_TRANSFORM_FEEDBACK) {
        return gles_xfb_binding_buffer(context, index);
    }
    const gles_indexed_binding* record = Record(context, kind, index);
    return record != nullptr ? record->buffer : nullptr;
}

uint64_t gles_indexed_binding_offset(gles_context* context, uint32_t kind, uint32_t index)
{
    if (kind == GLES_TARGET_TRANSFORM_FEEDBACK) {
        return gles_xfb_binding_offset(context, index);
    }
    const gles_indexed_binding* record = Record(context, kind, index);
    return record != nullptr ? record->offset : 0;
}

// With raw set the size stored at bind time comes back unchanged. Otherwise a whole binding
// reports the store's present size, or 0 while the buffer has no GPU address: stored size 0 on a
// 4096-byte buffer reads as 0 raw and 4096 otherwise.
uint64_t gles_indexed_binding_size(gles_context* context, uint32_t kind, uint32_t index, int raw)
{
    if (kind == GLES_TARGET_TRANSFORM_FEEDBACK) {
        return gles_xfb_binding_size(context, index);
    }
    const gles_indexed_binding* record = Record(context, kind, index);
    if (record == nullptr) {
        return 0;
    }
    if (record->buffer == nullptr || record->whole == 0 || raw != 0) {
        return record->size;
    }
    return gles_context_buffer_address(record->buffer) != 0 ? record->buffer->size : 0;
}

void gles_indexed_binding_bind(gles_context* context, uint32_t kind, uint32_t index, gles_context_buffer* buffer,
                               uint64_t offset, uint64_t size, int whole)
{
    gles_indexed_binding* record = Record(context, kind, index);
    if (record == nullptr) {
        return;
    }
    // The new reference is taken before the old record is released. If the same buffer is bound
    // again and the record holds its last reference, the other order would destroy it.
    if (buffer != nullptr) {
        gles_context_buffer_retain(buffer);
    }
    ReleaseRecord(context, kind, index, *record);
    if (buffer == nullptr) {
        return;
    }
    *record = gles_indexed_binding{buffer, offset, size, static_cast<uint8_t>(whole != 0 ? 1 : 0)};
    // This follows the store into the record because RefreshUniform reads buffer, offset and size
    // from there.
    if (kind == GLES_TARGET_UNIFORM) {
        ++buffer->uniform_binding_count;
        RefreshUniform(context, index);
    }
}

// A null buffer empties every binding of the kind, which is how gles_state_module_term uses it.
// One buffer may sit in several records, so the walk goes on after a match and gives back one
// reference per record.
void gles_context_unbind_buffer(gles_context* context, uint32_t kind, gles_context_buffer* buffer)
{
    if (kind == GLES_TARGET_TRANSFORM_FEEDBACK) {
        gles_transform_feedback_unbind_buffer(context, buffer);
        return;
    }
    KindRange range;
    if (!RangeOf(kind, &range)) {
        return;
    }
    for (uint32_t i = 0; i < range.count; ++i) {
        gles_indexed_binding& record = S(context).bindings[range.first + i];
        if (record.buffer != nullptr && (buffer == nullptr || record.buffer == buffer)) {
            ReleaseRecord(context, kind, i, record);
        }
    }
}

void gles_context_refresh_buffer_bindings(gles_context* context, gles_context_buffer* buffer)
{
    for (uint32_t i = 0; i < GLES_UNIFORM_BINDINGS; ++i) {
        if (S(context).bindings[i].buffer == buffer) {
            RefreshUniform(context, i);
        }
    }
}

// Returns 1 once the cache entry is written and 0 when nothing was written. Uniform bindings are
// refused because their cache is filled at bind time.
int gles_indexed_binding_prepare(gles_context* context, uint32_t kind, uint32_t index, uint64_t minimum_size)
{
    if (kind != GLES_TARGET_ATOMIC_COUNTER && kind != GLES_TARGET_SHADER_STORAGE) {
        return 0;
    }
    const gles_indexed_binding* record = Record(context, kind, index);
    const uint64_t base = record != nullptr ? gles_context_buffer_address(record->buffer) : 0;
    if (base == 0) {
        return 0;
    }
    const uint64_t size = record->buffer->size;
    const uint64_t g = EffectiveSize(*record);
    const uint64_t address = base + record->offset;
    // Storage ranges are cut to the store rather than refused, and minimum_size is not consulted.
    // An offset at or past the end still returns 1, with a usable size of 0.
    if (kind == GLES_TARGET_SHADER_STORAGE) {
        const uint64_t usable = record->offset >= size ? 0 : std::min(g, size - record->offset);
        S(context).storage_cache[index] = {address, static_cast<uint32_t>(usable)};
        return 1;
    }
    // The end is compared without overflowing: an offset past the buffer
    // is never usable.
    if (g < minimum_size || record->offset > size || g > size - record->offset) {
        return 0;
    }
    S(context).atomic_cache[index] = address;
    return 1;
}

cobj_surface* gles_buffer_make_texel_surface(gles_context* context, gles_context_buffer* buffer,
                                             uint32_t internalformat, uint32_t width, uint64_t offset)
{
    cobj_surface_instance* memory = buffer->instance;
    const uint32_t row = gles_format_texture_buffer_row(internalformat);
    if (memory == nullptr || row == 0) {
        return nullptr;
    }
    const cobj_format word = gles_format_gpu_format(context, row, 0, COBJ_LAYOUT_LINEAR, 0);
    const uint64_t texel_bytes = cobj_format_plane_bits(word, 0) / 8;
    const uint64_t row_bytes = texel_bytes * width;
    // The surface must not reach past the memory it wraps: the GPU would
    // read another allocation's bytes.
    const uint64_t memory_size = reinterpret_cast<const cobj_buffer_instance*>(memory)->size;
    // The INT32_MAX limit protects the narrowing cast in the layout request. With 4-byte texels,
    // 4096 bytes of memory and offset 3072, a width of 256 needs 1024 bytes and fits; 257 needs
    // 1028 and is refused.
    if (texel_bytes == 0 || row_bytes > INT32_MAX || offset > memory_size || row_bytes > memory_size - offset) {
        return nullptr;
    }
    cobj_plane planes[4] = {};
    const cobj_layout_request request{0, static_cast<int32_t>(row_bytes), static_cast<int64_t>(row_bytes), offset};
    cobj_external_layout_fill(memory, &request, planes);
    const cobj_wrap_desc desc{width, 1, 1, planes, 0, 0, 1, ReleaseTexelMemory, memory};
    cobj_surface* surface = cobj_surface_wrap_memory(context->driver_context, &desc, word, 0);
    if (surface == nullptr) {
        return nullptr;
    }
    // Taken only after the wrap has succeeded, so the failure returns above have no reference to
    // undo. ReleaseTexelMemory gives it back.
    cobj_surface_instance_retain(memory);
    return surface;
}
