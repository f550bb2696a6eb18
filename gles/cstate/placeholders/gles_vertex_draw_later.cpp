// PLACEHOLDER: see gles_vertex_draw_later.h.
#include "gles/cstate/placeholders/gles_vertex_draw_later.h"

#include "gles/cstate/gles_buffer.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"

// Serves a draw's per-frame memory and records the resources it uses. The pool functions forward
// to the pool's own allocator and identity, while a buffer use is checked for mapping before it
// goes into the draw's list.
void* gles_frame_pool_alloc(void* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address)
{
    auto* frame_pool = static_cast<gles_frame_pool*>(pool);
    if (frame_pool == nullptr || frame_pool->alloc == nullptr) {
        return nullptr;
    }
    return frame_pool->alloc(frame_pool, size, alignment, gpu_address);
}

void gles_frame_pool_identity(void* pool, uint32_t out[2])
{
    const auto* frame_pool = static_cast<const gles_frame_pool*>(pool);
    out[0] = frame_pool != nullptr ? frame_pool->frame_identity[0] : 0;
    out[1] = frame_pool != nullptr ? frame_pool->frame_identity[1] : 0;
}

int gles_draw_resource_list_push(gles_draw_record* draw, uint32_t kind, uint32_t write, const void* resource)
{
    // Only the last entry is compared: pushing A, A stores one entry, but A, B, A stores three,
    // and a read followed by a write of A stores two.
    if (draw->use_count != 0) {
        const gles_draw_use& last = draw->uses[draw->use_count - 1];
        if (last.resource == resource && last.kind == kind && last.write == write) {
            return 1;
        }
    }
    // Tested after the repeat check, so repeating the last entry still succeeds on a full list.
    if (draw->use_count == kGlesDrawUses) {
        return 0;
    }
    draw->uses[draw->use_count++] = gles_draw_use{resource, kind, write};
    return 1;
}

int gles_buffer_use_in_draw(gles_context* context, gles_context_buffer* record, gles_draw_record* draw,
                            uint32_t kind, uint32_t write)
{
    // This comes before the storage check and the push, so a refused buffer leaves the list
    // unchanged.
    if (record->mapped != 0 && (record->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return 0;
    }
    if (record->instance == nullptr) {
        return 1;
    }
    if (gles_draw_resource_list_push(draw, kind, write, record->instance) == 0) {
        // A full list is reported as lack of memory, since the application made no usage error.
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return 0;
    }
    return 1;
}
