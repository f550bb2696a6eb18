// Surfaces placed in a memory arena.
#include "gles/cobj/cobj_placement.h"

#include "gles/cobj/cobj_surface.h"

// Builds a surface for one image in a texture's storage, leaving its planes without memory. The
// placement is turned into a storage request, cobj_surface_create_for_storage lays the planes out
// at the image's own size, and a second layout on a scratch body at the allocation size then
// raises the reserved sizes where it needs more room.
cobj_surface* cobj_surface_create_planar(cctx_context* context, uint64_t heap_flags, const cobj_placement* placement,
                                         cobj_format format, uint32_t usage)
{
    const uint32_t depth = placement->samples != 0 ? placement->samples : placement->size.depth;
    cobj_storage_request request{};
    request.extent = cobj_size{placement->size.width, placement->size.height, depth};
    request.storage.first_face = static_cast<int32_t>(placement->face);
    request.storage.face_count = static_cast<int32_t>(placement->faces);
    request.storage.base_level = static_cast<int32_t>(placement->level);
    request.storage.level_count = static_cast<int32_t>(placement->levels);
    request.storage.first_layer = static_cast<int32_t>(placement->layer);
    request.storage.layer_count = static_cast<int32_t>(placement->layers);
    request.storage.extent = placement->allocation;
    request.storage.size[0] = placement->size.width;
    request.storage.size[1] = placement->size.height;
    request.storage.size[2] = placement->size.depth;
    cobj_surface* surface = cobj_surface_create_for_storage(context, heap_flags, &request, format, usage);
    if (surface == nullptr) {
        return nullptr;
    }
    const cobj_size& a = placement->allocation;
    // With samples set, both layouts use the sample count as depth, so the depths need no
    // comparison. A 256x256 level allocated at 256x256 returns here; a 2x2 level allocated at
    // 16x16 goes on to the second layout.
    if (a.width == placement->size.width && a.height == placement->size.height &&
        (placement->samples != 0 || a.depth == placement->size.depth)) {
        return surface;
    }
    // The planes laid out at the allocation size give the room each one
    // reserves in the arena; the surface keeps its own size.
    cobj_surface_body* body = cobj_surface_instance_body(surface->instance);
    cobj_surface_body room{};
    room.format = body->format;
    room.width = a.width;
    room.height = a.height;
    room.layers = placement->samples != 0 ? placement->samples : a.depth;
    room.usage = body->usage;
    for (uint32_t p = 0; p < 4; ++p) {
        // The hooks have to be set before the layout call, which applies them to the plane sizes.
        room.planes[p].layout_hook = body->planes[p].layout_hook;
    }
    cobj_surface_layout_planes(&room);
    for (uint32_t p = 0; p < 4; ++p) {
        if (room.planes[p].reserved_size > body->planes[p].reserved_size) {
            body->planes[p].reserved_size = room.planes[p].reserved_size;
        }
    }
    return surface;
}
