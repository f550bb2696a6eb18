// Texture buffers.
#include "gles/cstate/objects/texture/gles_texture_buffer.h"

#include <pthread.h>

#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"

namespace {

// Offsets given to the range command must be whole multiples of this: 512 is accepted, 300 is
// refused. The whole-store command passes offset 0, which needs no check.
constexpr uint64_t kOffsetAlignment = 256;
constexpr uint32_t kMaxTexels = 1u << 28;

// What the two commands ask for: the whole store (offset and size 0) or a
// range.
struct RangeRequest {
    // Zero asks for the current buffer to be detached.
    GLuint name;
    uint64_t offset;
    uint64_t size;
};

// A record without a shared buffer, or a buffer without storage, counts as 0 bytes, so callers
// handle a missing store as an empty one.
uint32_t StoreSize(const gles_context_buffer* record)
{
    const gles_buffer* shared = gles_buffer_of(record);
    return shared != nullptr && shared->storage != nullptr ? shared->size : 0;
}

// Common path of both commands. Target and format are checked before deferred draws are flushed,
// so a refused call leaves them pending. The master then owns one reference to the shared buffer
// it names, while the context's record is only borrowed for the length of the call and is released
// on every path after the lookup succeeds.
void SetBuffer(gles_context* context, GLenum target, GLenum internalformat, const RangeRequest& request,
               uint8_t range)
{
    if (target != GL_TEXTURE_BUFFER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    const uint32_t row = gles_format_texture_buffer_row(internalformat);
    if (row == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_texture* texture = gles_texture_bound(context, GLES_TEXTURE_KIND_BUFFER);
    gles_texture_master* master = gles_texture_master_of(texture);
    if (request.name == 0) {
        const int status = gles_texture_begin_level_update(texture, 0, 0);
        if (status != 0) {
            gles_texture_update_error(context, status);
            return;
        }
        // The old pointer is kept aside so that its reference is dropped only after the update has
        // ended and the master no longer names the buffer.
        gles_buffer* old = master->buffer;
        master->buffer = nullptr;
        master->buffer_offset = 0;
        master->buffer_size = 0;
        master->buffer_range = 0;
        gles_texture_detach_all(texture);
        gles_texture_end_update(texture, 1);
        if (old != nullptr) {
            gles_object_release(&old->header);
        }
        return;
    }
    gles_context_buffer* record = gles_buffer_lookup(context, request.name, 0, 0);
    if (record == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_BUFFER);
        return;
    }
    // Done before the size is read, so the range is tested against the store as it stands after
    // the sync.
    gles_buffer_sync_if_stale(record);
    const uint64_t store = StoreSize(record);
    // With a store of 1024 bytes, offset 512 and size 512 pass and size 513 fails. The sum cannot
    // wrap, because both values come from non-negative signed 64-bit arguments. Passing also
    // proves that the store is not empty, so the shared buffer read below is not null.
    if (request.offset + request.size > store || request.offset >= store) {
        gles_context_buffer_release(record);
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        return;
    }
    const int status = gles_texture_begin_level_update(texture, 0, 0);
    if (status != 0) {
        gles_context_buffer_release(record);
        gles_texture_update_error(context, status);
        return;
    }
    gles_buffer* shared = gles_buffer_of(record);
    // The new reference is taken before the old one is dropped. When the same buffer is attached
    // again, old and shared are equal and the master's hold on it never lapses.
    gles_object_retain(&shared->header);
    gles_buffer* old = master->buffer;
    master->buffer = shared;
    // Must be set before the attach call, which reads this flag to choose between the whole store
    // and a clamped range.
    master->buffer_range = range;
    // The attach call raises its own GL error, so its result is not needed here: the update is
    // closed and the references are released either way. Narrowing offset and size to 32 bits
    // loses nothing, since both were checked against a 32-bit store size.
    int changed = 0;
    (void)gles_texture_buffer_attach(texture, record, row, static_cast<uint32_t>(request.offset),
                                     static_cast<uint32_t>(request.size), &changed);
    gles_texture_end_update(texture, changed);
    gles_context_buffer_release(record);
    if (old != nullptr) {
        gles_object_release(&old->header);
    }
}

}  // namespace

void gles_tex_buffer(gles_context* context, GLenum target, GLenum internalformat, GLuint buffer)
{
    // With the range flag 0 the size is ignored and each rebuild takes the store's size at that
    // time, so the texture follows a store that is resized.
    SetBuffer(context, target, internalformat, RangeRequest{buffer, 0, 0}, 0);
}

void gles_tex_buffer_range(gles_context* context, GLenum target, GLenum internalformat, GLuint buffer,
                           GLintptr offset, GLsizeiptr size)
{
    // Has to come before the cast to unsigned below: -256 would become a huge multiple of 256 and
    // pass the alignment test.
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    if (size <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_POSITIVE);
        return;
    }
    if (static_cast<uint64_t>(offset) % kOffsetAlignment != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
        return;
    }
    SetBuffer(context, target, internalformat,
              RangeRequest{buffer, static_cast<uint64_t>(offset), static_cast<uint64_t>(size)}, 1);
}

// Records the range in the master, makes sure level 0 has an image and a descriptor, converts
// bytes to texels, wraps them in a surface and then passes descriptor, image and texture level on
// in that order. The caller must have begun a level update, and hands the resulting changed flag
// to the end of that update.
int gles_texture_buffer_attach(gles_texture* texture, gles_context_buffer* buffer, uint32_t row, uint32_t offset,
                               uint32_t size, int* changed)
{
    gles_context* context = texture->base.context;
    gles_texture_master* master = gles_texture_master_of(texture);
    *changed = 0;
    uint32_t bytes = StoreSize(buffer);
    master->buffer_offset = offset;
    if (master->buffer_range != 0) {
        // The store may have shrunk since the range was set. For offset 256 and size 512, a store
        // of 1000 bytes gives 512, one of 600 gives 344 and one of 100 gives 0. Testing the offset
        // first keeps the unsigned subtraction from wrapping.
        bytes = bytes < offset ? 0 : (size < bytes - offset ? size : bytes - offset);
    }
    master->buffer_size = bytes;
    gles_texture_image* image = gles_texture_image_at(texture, 0);
    if (image == nullptr) {
        image = gles_texture_create_image(texture, 0);
    }
    gles_level_desc* desc = gles_texture_desc_at(master, 0);
    // The descriptor is created only once an image exists, so a single test below covers the
    // failure of either.
    if (desc == nullptr && image != nullptr) {
        desc = gles_level_desc_create(master, 0, master->group);
        *changed = 1;
    }
    if (image == nullptr || desc == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    const gles_format format = gles_format_reference(row);
    const cobj_format word = gles_format_to_pixel_format(&format);
    uint32_t bits = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        bits += gles_format_component_size(word, channel);
    }
    // Four channels of 8 bits make 4 bytes, four of 32 bits make 16. A format with no component
    // bits gives 0, which the next line must catch before dividing.
    const uint32_t texel_bytes = (bits / 8) % 32;
    // A partial texel at the end is left out: 1000 bytes at 16 bytes each give 62 texels.
    uint32_t texels = texel_bytes != 0 ? bytes / texel_bytes : 0;
    texels = texels < kMaxTexels ? texels : kMaxTexels;
    cobj_surface* surface = nullptr;
    // With no whole texel there is no surface to make; the level is still updated, with a null
    // surface and all its sizes 0.
    if (texels > 0) {
        gles_buffer_sync(buffer);
        surface = gles_buffer_make_texel_surface(context, buffer, gles_format_table[row].internalformat, texels,
                                                 offset);
        if (surface == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
            return 0;
        }
    }
    desc->surface.format = format;
    desc->surface.size[0] = texels;
    desc->surface.size[1] = texels > 0 ? 1 : 0;
    desc->surface.sampling = 0;
    desc->depth = texels > 0 ? 1 : 0;
    *changed |= gles_image_surface_set_primary(&desc->surface, surface);
    const int image_changed = gles_image_update_from_desc(image, desc, 1);
    // A nonzero result means the existing views can't be kept, so they are dropped and the change
    // is reported even if the image itself stayed the same.
    if (gles_texture_attach_level(texture, 0) != 0) {
        gles_texture_drop_views(texture, image_changed);
        *changed = 1;
    } else if (image_changed != 0) {
        *changed = 1;
    }
    // Gives back the reference from creation, once the descriptor, image and level have been
    // updated with the surface.
    if (surface != nullptr) {
        cobj_surface_release(surface);
    }
    return 1;
}

int gles_texture_buffer_refresh(gles_texture* texture, gles_context_buffer* record, const gles_buffer* buffer,
                                uint32_t* offset, int* status)
{
    *status = 1;
    const int begun = gles_texture_begin_level_update(texture, 0, 0);
    if (begun != 0) {
        // Returns 1 with status 0, so that the caller sees an error and not a texture that holds
        // another buffer.
        gles_texture_update_error(texture->base.context, begun);
        *status = 0;
        return 1;
    }
    gles_texture_master* master = gles_texture_master_of(texture);
    // Compared inside the update, because another context may have replaced the buffer before it
    // began.
    if (buffer == nullptr || master->buffer != buffer) {
        gles_texture_end_update(texture, 0);
        return 0;
    }
    *offset = master->buffer_offset;
    const gles_level_desc* desc = gles_texture_desc_at(master, 0);
    const uint32_t row = desc != nullptr ? desc->surface.format.row : 0;
    int changed = 0;
    // Row 0 means that level 0 has no format yet; there is nothing to rebuild and the call still
    // succeeds.
    if (row != 0 &&
        gles_texture_buffer_attach(texture, record, row, master->buffer_offset, master->buffer_size, &changed) == 0) {
        *status = 0;
    }
    gles_texture_end_update(texture, changed);
    return 1;
}

int gles_texture_buffer_sync(gles_context* context, gles_texture* texture, gles_context_buffer** out)
{
    if (out != nullptr) {
        *out = nullptr;
    }
    gles_texture_master* master = gles_texture_master_of(texture);
    // Getting the context's record happens outside the lock, so the buffer may be replaced
    // meanwhile. Each turn takes a reference, gets the record, begins the update and checks that
    // the master still names the same buffer, else gives everything back and starts again.
    for (;;) {
        pthread_mutex_lock(&master->header.mutex);
        gles_buffer* shared = master->buffer;
        if (shared != nullptr) {
            // Taken under the mutex, so the master can't drop the last reference between the read
            // and the retain. Holding it also keeps the address from being reused, which makes the
            // later pointer comparison reliable.
            gles_object_retain(&shared->header);
        }
        pthread_mutex_unlock(&master->header.mutex);
        if (shared == nullptr) {
            return 1;
        }
        gles_context_buffer* record = gles_buffer_get_context_record(context, shared);
        if (record == nullptr) {
            gles_object_release(&shared->header);
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            return 0;
        }
        const int status = gles_texture_begin_level_update(texture, 0, 0);
        if (status != 0) {
            gles_context_buffer_release(record);
            gles_object_release(&shared->header);
            gles_texture_update_error(context, status);
            return 0;
        }
        if (master->buffer != shared) {
            // Replaced meanwhile by another context: look again.
            gles_texture_end_update(texture, 0);
            gles_context_buffer_release(record);
            gles_object_release(&shared->header);
            continue;
        }
        const gles_level_desc* desc = gles_texture_desc_at(master, 0);
        const uint32_t row = desc != nullptr ? desc->surface.format.row : 0;
        int changed = 0;
        const int attached = row != 0 ? gles_texture_buffer_attach(texture, record, row, master->buffer_offset,
                                                                   master->buffer_size, &changed)
                                      : 1;
        gles_texture_end_update(texture, changed);
        gles_object_release(&shared->header);
        // The record's reference passes to the caller only on success and when asked for;
        // otherwise it ends here.
        if (attached == 0 || out == nullptr) {
            gles_context_buffer_release(record);
        } else {
            *out = record;
        }
        return attached;
    }
}
