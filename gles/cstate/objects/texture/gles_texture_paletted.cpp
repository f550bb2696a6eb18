// Paletted texture images.
#include "gles/cstate/objects/texture/gles_texture_paletted.h"

#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "umd/utils/secure/securec.h"

namespace {

// Applies to cube-map faces; the other targets are limited by the context's maximum texture size.
constexpr uint32_t kCubeMaxSize = 8192;
// A paletted level is zero or negative, and its negation counts the extra mipmap levels in the
// data. -13 gives 14 levels, a full chain for an edge of 8192, since 8192 >> 13 is 1.
constexpr GLint kDeepestLevel = -13;
// The bounds-checked clear takes lengths below 2^31.
constexpr uint64_t kClearLimit = (1ull << 31) - sizeof(gles_upload_buffer);

// Fits the upload request's untyped release callback. It drops one reference instead of freeing,
// because jobs of other levels may still be reading the same buffer.
void ReleaseOwned(void* owned)
{
    gles_upload_buffer_free(static_cast<gles_upload_buffer*>(owned));
}

// Header and data share one malloc block, so a single free returns both.
void FreeBuffer(gles_upload_buffer* buffer)
{
    free(buffer);
}

uint32_t Extent(GLsizei size, uint32_t level)
{
    // The clamp to 1 matters for images that are not square: for 8 x 2, level 2 shifts to 2 and 0,
    // and the zero becomes 1. The size must not be negative, as the cast would turn it into a huge
    // value.
    const uint32_t value = static_cast<uint32_t>(size) >> level;
    return value > 0 ? value : 1;
}

// Bytes of indices of a w x h level.
uint64_t IndexBytes(uint32_t width, uint32_t height, bool eight_bit)
{
    // Widened before multiplying, so the product cannot wrap at 32 bits.
    const uint64_t texels = static_cast<uint64_t>(width) * height;
    // Two 4-bit indices share a byte and the rounding is done once for the level, not per row: 3 x
    // 3 is 9 texels, so 5 bytes.
    return eight_bit ? texels : (texels + 1) / 2;
}

// The first error wins; every check runs, as the arguments are read once.
bool Validate(gles_context* context, const gles_paletted_args* a, uint32_t* target, uint32_t* face)
{
    int32_t index = 0;
    // The one early exit before the size checks, because they need to know which kind of target
    // this is.
    if (gles_texture_target_index(context, GLES_TEXTURE_MASK_IMAGE_2D, a->target, &index, face) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    *target = static_cast<uint32_t>(index);
    bool valid = true;
    if (a->width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        valid = false;
    }
    if (a->height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        valid = false;
    }
    // A negative size wraps to a large unsigned value here, so the limit tests below either
    // exclude negatives or come after an error has been recorded.
    const auto w = static_cast<uint32_t>(a->width);
    const auto h = static_cast<uint32_t>(a->height);
    if (*target == GLES_TEXTURE_KIND_CUBE_MAP) {
        // Cube faces must be square as well as within the limit.
        if (a->width != a->height || w > kCubeMaxSize) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            valid = false;
        }
    } else if (a->width >= 0 && a->height >= 0 &&
               (w > gles_context_max_texture_size(context) || h > gles_context_max_texture_size(context))) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        valid = false;
    }
    // Accepting -13 to 0 keeps the level count computed by the caller, 1 - level, between 1 and
    // 14.
    if (a->level < kDeepestLevel || a->level > 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        valid = false;
    }
    if (a->border != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BORDER_NOT_ZERO);
        return false;
    }
    return valid;
}

// Copies `size` bytes of the unpack buffer's store at the source's offset
// once the GPU has finished writing them: 0, or the status to record.
int ReadUnpackBuffer(gles_context* context, const gles_image_source_buffer& from, uint8_t* out, uint64_t size)
{
    cobj_surface_instance* instance = nullptr;
    int status = gles_buffer_get_storage_for_read(context, from.buffer, &instance);
    if (status != 0) {
        return status;
    }
    cobj_memory_copy* mapping = nullptr;
    // A successful status with no instance is turned into a failure, so the mapping is not used
    // unset. The mapping covers just the bytes to be copied, starting at the source's offset.
    status = instance != nullptr ? gles_buffer_instance_map(instance, from.offset, size, &mapping) : GLES_STATUS_FAILED;
    if (status != 0) {
        return status;
    }
    // Must come before the copy, so that the CPU does not read stale cached bytes in place of what
    // the GPU wrote.
    cmem_map_invalidate(&mapping->mapping);
    const int copied = memcpy_s(out, size, mapping->mapping.cpu, size);
    // Released before the copy's result is looked at, so both outcomes give the mapping back.
    cobj_memory_copy_release(mapping);
    if (copied != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "texturep_decompress_paletted memcpy_sp failed");
        return GLES_STATUS_NO_MEMORY;
    }
    return 0;
}

}  // namespace

int gles_format_is_paletted(uint32_t row)
{
    // The range test stands before the table access and guards it; row 0 counts as not paletted.
    return row != 0 && row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_PALETTED) != 0 ? 1 : 0;
}

void gles_upload_buffer_free(gles_upload_buffer* buffer)
{
    // Null is accepted. The acquire-release order makes the reads done by other holders complete
    // before the thread that reaches zero runs the release callback.
    if (buffer != nullptr && __atomic_sub_fetch(&buffer->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        buffer->release(buffer);
    }
}

int gles_paletted_upload_schedule(gles_context* context, cobj_surface_instance* instance, cdeps_tracker* tracker,
                                  const gles_image_region* region, cmar_event** event)
{
    // The region holds a const pointer, but taking a reference has to write the count.
    auto* buffer = const_cast<gles_upload_buffer*>(static_cast<const gles_upload_buffer*>(region->source));
    gles_upload_request request{};
    request.source.data = buffer->data;
    request.source.data_size = buffer->size;
    request.source.width = region->width;
    request.source.height = region->height;
    request.source.depth = region->depth;
    // Copied by value, so gles_compressed_tex_image_2d_paletted can advance the buffer's offset
    // for the next level without disturbing this job.
    request.source.level_offset = buffer->level_offset;
    // The job holds the buffer until it has read its level.
    __atomic_add_fetch(&buffer->refcount, 1, __ATOMIC_RELAXED);
    // Pairs with the reference just taken: the request's release callback is what gives it back.
    request.source.owned = buffer;
    request.source.release = ReleaseOwned;
    cobj_surface_view_init(&request.view, instance);
    request.view.origin[0] = static_cast<uint32_t>(region->x);
    request.view.origin[1] = static_cast<uint32_t>(region->y);
    request.view.origin[2] = static_cast<uint32_t>(region->z);
    request.view.extent[0] = region->width;
    request.view.extent[1] = region->height;
    request.view.extent[2] = region->depth;
    request.row = region->source_format.row;
    return gles_upload_schedule(context, tracker, &request, nullptr, event);
}

void gles_compressed_tex_image_2d_paletted(gles_context* context, const gles_format* format,
                                           const gles_paletted_args* args)
{
    uint32_t target = 0;
    uint32_t face = 0;
    // Validate has already recorded the error.
    if (!Validate(context, args, &target, &face)) {
        return;
    }
    gles_texture* texture = gles_texture_bound(context, target);
    if (texture == nullptr) {
        return;
    }
    const auto width = static_cast<uint32_t>(args->width);
    const auto height = static_cast<uint32_t>(args->height);
    // With a pixel-unpack buffer bound the pointer is an offset into its
    // store, and offset 0 names data like any other.
    gles_context_buffer* unpack = gles_get_bound_buffer(context, GLES_BUFFER_PIXEL_UNPACK);
    // Neither client memory nor an unpack buffer supplies data, so there is no palette to expand
    // and no image size to check.
    if (args->data == nullptr && unpack == nullptr) {
        // An empty level 0 of this face, of the size given.
        const int status = gles_texture_begin_level_update(texture, 0, 0);
        if (status != 0) {
            gles_texture_update_error(context, status);
            return;
        }
        // The region's source stays null from the zero initialisation. Level 0 alone is defined,
        // even when a negative level asked for a chain.
        gles_image_region region{};
        region.width = width;
        region.height = height;
        region.depth = 1;
        region.source_format = *format;
        region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
        int changed = 0;
        (void)gles_texture_define_image(texture, gles_texture_grid_index(0, 0, face, texture->layers, texture->faces),
                                        &region, format, &changed);
        gles_texture_end_update(texture, changed);
        return;
    }
    // With data present, an empty image is refused, while the branch above lets zero sizes
    // through.
    if (width == 0 || height == 0 || args->depth == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    const uint32_t row = format->row;
    const bool eight_bit = (gles_format_table[row].flags & GLES_FORMAT_PALETTE8) != 0;
    // Level -2 means three levels, numbered 0 to 2 in the loops below.
    const uint32_t levels = static_cast<uint32_t>(1 - args->level);
    // The palette is stored once, ahead of the indices of the whole chain. With 4-bit indices, 4 x
    // 4 and level -2, the levels add 8 + 2 + 1 = 11 bytes to it.
    uint64_t expected = gles_paletted_palette_size(row);
    for (uint32_t i = 0; i < levels; ++i) {
        expected += IndexBytes(Extent(args->width, i), Extent(args->height, i), eight_bit);
    }
    // The exact match is what keeps the level offsets computed later inside the copied data.
    if (expected != static_cast<uint64_t>(args->image_size)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE);
        return;
    }
    gles_image_source_buffer from{};
    if (unpack != nullptr) {
        // Resolved before the allocation, so a refusal has nothing to free.
        gles_image_region probe{};
        if (gles_unpack_buffer_source(context, &probe, &from, row, args->data, 1,
                                      static_cast<uint64_t>(args->image_size)) == 0) {
            return;
        }
    }
    const uint64_t size = static_cast<uint64_t>(args->image_size);
    auto* buffer = static_cast<gles_upload_buffer*>(malloc(sizeof(gles_upload_buffer) + size));
    if (buffer == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    // The limit is tested first, which also makes the later cast of the size to 32 bits lossless.
    // Just the header is cleared, since the data is overwritten in full. On failure the block is
    // freed directly, as its count and callback are not set yet.
    if (size >= kClearLimit ||
        memset_s(buffer, sizeof(gles_upload_buffer) + size, 0, sizeof(gles_upload_buffer)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "texturep_decompress_paletted memset_sp failed");
        free(buffer);
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    buffer->release = FreeBuffer;
    // This function's own reference. It keeps the buffer alive through the loop even if the job of
    // an early level finishes before the next level is defined.
    buffer->refcount = 1;
    buffer->size = static_cast<uint32_t>(size);
    // One header past the start, which is the first byte of the data area.
    auto* bytes = reinterpret_cast<uint8_t*>(buffer + 1);
    buffer->data = bytes;
    // The store is read before the texture is locked: waiting for the
    // buffer's writers may flush frames.
    if (unpack != nullptr) {
        const int read = ReadUnpackBuffer(context, from, bytes, size);
        if (read != 0) {
            gles_upload_buffer_free(buffer);
            gles_set_internal_error(context, read);
            return;
        }
    }
    // Names the deepest level about to be defined, so the whole chain falls under one update.
    const int status = gles_texture_begin_level_update(texture, levels - 1, 0);
    if (status != 0) {
        gles_upload_buffer_free(buffer);
        gles_texture_update_error(context, status);
        return;
    }
    // Client memory is copied after the update has begun, so the failure path has to end it,
    // reporting no change, as well as drop the buffer.
    if (unpack == nullptr && memcpy_s(bytes, size, args->data, size) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "texturep_decompress_paletted memcpy_sp failed");
        gles_texture_end_update(texture, 0);
        gles_upload_buffer_free(buffer);
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return;
    }
    int changed = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        gles_image_region region{};
        region.width = Extent(args->width, i);
        region.height = Extent(args->height, i);
        region.depth = 1;
        region.source_format = *format;
        region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
        region.source = buffer;
        const uint32_t index = gles_texture_grid_index(i, 0, face, texture->layers, texture->faces);
        // A failure stops the chain; levels defined before it stay, and the changed flag still
        // reports them at the end of the update.
        if (gles_texture_define_image(texture, index, &region, format, &changed) == 0) {
            break;
        }
        // Advanced after the level is defined, because the upload reads the offset of its own
        // level. For 4 x 4 with 4-bit indices the levels start at 0, 8 and 10.
        buffer->level_offset += static_cast<uint32_t>(IndexBytes(region.width, region.height, eight_bit));
    }
    // Drops the function's reference. Jobs still pending hold theirs; if none took one, the buffer
    // is freed here.
    gles_upload_buffer_free(buffer);
    gles_texture_end_update(texture, changed);
}
