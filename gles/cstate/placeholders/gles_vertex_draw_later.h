// PLACEHOLDER services of the frame builder and the draw path that the
// draw-time vertex set-up uses before they exist: the two per-frame memory
// pools of the draw-state frame target and a draw's resource list.  A
// frame selection leaves both pool pointers null until frames keep pools,
// so every allocation fails until then and the draw is dropped with
// GL_OUT_OF_MEMORY; tests hand the set-up pools of their own.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_VERTEX_DRAW_LATER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_VERTEX_DRAW_LATER_H

#include <stdint.h>

struct gles_context;
struct gles_context_buffer;
struct gles_draw_record;

// A per-frame pool: its allocator (CPU pointer and GPU address of `size`
// bytes at `alignment`, or null) and the identity of the frame that owns
// it, never {0, 0}.
struct gles_frame_pool {
    void* (*alloc)(gles_frame_pool* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address);
    uint32_t frame_identity[2];
};

// Allocation from a pool pointer of the draw state; null without a pool.
void* gles_frame_pool_alloc(void* pool, uint64_t size, uint32_t alignment, uint64_t* gpu_address);
// The identity words of the frame owning the pool; {0, 0} without one.
void gles_frame_pool_identity(void* pool, uint32_t out[2]);

// Appends an access to the draw's list unless it repeats the last entry;
// 0 when the list is full.
int gles_draw_resource_list_push(gles_draw_record* draw, uint32_t kind, uint32_t write, const void* resource);
// A buffer read or written by a draw: 1, or 0 after GL_INVALID_OPERATION
// for a buffer mapped without persistent storage.  Without storage nothing
// is added.
int gles_buffer_use_in_draw(gles_context* context, gles_context_buffer* record, gles_draw_record* draw,
                            uint32_t kind, uint32_t write);

#endif
