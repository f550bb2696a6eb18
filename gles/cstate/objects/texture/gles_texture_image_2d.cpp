// The two-dimensional image commands: glTexImage2D, glCompressedTexImage2D,
// glTexSubImage2D, glCompressedTexSubImage2D, glCopyTexImage2D and
// glCopyTexSubImage2D, validated in a fixed order, their source resolved
// before the texture is locked, their work handed to the level images.
#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_paletted.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// Cube faces allow this size at level 0 whatever the texture limit.
constexpr uint32_t kCubeMaxSize = 8192;
// Rows: the three-dimensional ASTC rows, the ETC2/EAC and S3TC rows with
// 4 x 4 blocks, the two-dimensional ASTC rows, packed depth-stencil data
// and its stencil part.
constexpr uint32_t kAstc3dFirst = 68;
// The bounds are inclusive and the ranges touch: ETC rows end at 39, two-dimensional ASTC runs
// from 40 to 67 and three-dimensional ASTC from 68 to 87. If rows are inserted into or moved
// within the format table, these numbers must move with them, since nothing here derives them from
// the table.
constexpr uint32_t kAstc3dLast = 87;
constexpr uint32_t kAstc2dFirst = 40;
constexpr uint32_t kAstc2dLast = 67;
constexpr uint32_t kEtcFirst = 29;
constexpr uint32_t kEtcLast = 39;
constexpr uint32_t kS3tcFirst = 148;
constexpr uint32_t kS3tcLast = 152;
constexpr uint32_t kFourByFour = 4;
constexpr uint32_t kPackedDepthStencilRow = 27;
// Used only as the source row of the second upload that fills a separate stencil surface from the
// same packed client data.
constexpr uint32_t kStencilPartRow = 28;
// The formats refused for copies with an invalid operation.
constexpr GLenum kCopyRefused[] = {GL_RGB9_E5, GL_STENCIL_INDEX8};
// The layout code of the custom read format a YUV check needs.
constexpr uint32_t kYuvCheckLayout = 16;

// Both compressed commands use this to refuse formats that have a row in the table but whose
// blocks span several slices, which a two-dimensional image cannot take.
bool Astc3d(uint32_t row)
{
    return row >= kAstc3dFirst && row <= kAstc3dLast;
}

// A row past the end of the table answers false instead of being used as an index, so a texture
// image holding a format outside the table can be asked too.
bool Srgb(uint32_t row)
{
    return row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_SRGB) != 0;
}

// Row 0 is how the format lookups report that nothing matched. Excluding it lets a caller pass a
// lookup result straight in without testing it first.
bool Paletted(uint32_t row)
{
    return row != 0 && row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_PALETTED) != 0;
}

// The row's descriptor as a source of client data.
gles_format SourceFormat(uint32_t row)
{
    return gles_format_reference(row);
}

// The target, and level and size limits: the target index and face, or
// false after recording the error.
struct Target {
    uint32_t index;
    // Meaningful for cube maps, where it selects the image within a level; GridIndex ignores it
    // for the other kinds.
    uint32_t face;
};

// The size, border and level checks every command that defines a level
// makes first, in this order; false after recording the error.
bool DefineArgumentsValid(gles_context* context, GLsizei width, GLsizei height, GLint border, GLint level)
{
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return false;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return false;
    }
    if (border != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BORDER_NOT_ZERO);
        return false;
    }
    // Only the lower bound is tested here; Limits tests the upper one. This check has to come
    // first because Limits shifts by the level, and a shift by a negative count is undefined.
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// Translates the GL target into a texture kind and face, accepting only targets in the
// two-dimensional image mask. On failure the error is recorded and out is left as it was, so
// callers must return without using it.
bool LookUp(gles_context* context, GLenum target, Target* out)
{
    int32_t index = 0;
    uint32_t face = 0;
    if (gles_texture_target_index(context, GLES_TEXTURE_MASK_IMAGE_2D, target, &index, &face) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    out->index = static_cast<uint32_t>(index);
    out->face = face;
    return true;
}

// Expects level, width and height to be non-negative already. Returns false with GL_INVALID_VALUE
// recorded when the level is too high, a side is too long or a cube face that must be square is
// not.
bool Limits(gles_context* context, const Target& t, GLint level, GLsizei width, GLsizei height, bool square)
{
    // Tested before the shift below, so that the shift count stays within the range of accepted
    // levels.
    if (level > GLES_TEXTURE_MAX_LEVEL) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return false;
    }
    const bool cube = t.index == GLES_TEXTURE_KIND_CUBE_MAP;
    // Each level halves the allowed side. For a cube map at level 3 the limit is 8192 >> 3 = 1024,
    // so a 1024 x 1024 face passes and a side of 1025 is refused.
    const uint32_t limit = (cube ? kCubeMaxSize : gles_context_max_texture_size(context)) >> level;
    // The square test applies when a whole cube face is defined. Compressed sub-image updates pass
    // false for square, because a rectangle inside a face may have any proportions.
    if (static_cast<uint32_t>(width) > limit || static_cast<uint32_t>(height) > limit ||
        (cube && square && width != height)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return false;
    }
    return true;
}

// Flattens level and face into the index under which a texture keeps its level images. Cube maps
// store six faces per level side by side: level 2, face 3 gives 2 * 6 + 3 = 15. Other kinds have
// one image per level, so the level is the index.
uint32_t GridIndex(const Target& t, GLint level)
{
    return t.index == GLES_TEXTURE_KIND_CUBE_MAP ? static_cast<uint32_t>(level) * 6 + t.face
                                                 : static_cast<uint32_t>(level);
}

// The common tail of glTexImage2D and glCompressedTexImage2D.
void Image2D(gles_context* context, const Target& t, GLint level, gles_image_region* region,
             const gles_format& internal, bool compressed, uint64_t image_size)
{
    gles_texture* texture = gles_texture_bound_for_update(context, t.index);
    if (texture == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    // This is context state that outlives the call, so every path here that uploads client data
    // resets it before the transfer; otherwise a value left by an earlier command would still
    // apply.
    context->state.upload_3d = 0;
    // Must live until gles_texture_define_image returns: when an unpack buffer is bound,
    // region->source points at this local record.
    gles_image_source_buffer buffer_source{};
    // An image without area has nothing to read, so the unpack buffer is not examined and cannot
    // raise an error, yet the level is still defined below. For other sizes a failed source
    // returns here, before the texture has been touched by an update.
    if (region->width != 0 && region->height != 0 &&
        !gles_unpack_buffer_source(context, region, &buffer_source, region->source_format.row, region->source, compressed,
                       image_size)) {
        return;
    }
    const uint32_t index = GridIndex(t, level);
    // Done before the level update begins, so this failure can return directly with no update to
    // end.
    if (gles_texture_check_upload_layout(texture, index) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    if (t.index == GLES_TEXTURE_KIND_2D) {
        gles_texture_check_big(texture, static_cast<uint32_t>(level), region->width, region->height);
    }
    // Once this succeeds, the function must reach gles_texture_end_update. When it fails no update
    // is open, and only the status is turned into a GL error.
    const int status = gles_texture_begin_level_update(texture, static_cast<uint32_t>(level), 0);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    // Either the driver setting or a side above 8192 turns compression off. The flag goes on both
    // the master texture and this one, and is set before the image is defined so that it is
    // already in place when the level gets its storage.
    if (context->driver_context->settings.tex_upload_vrlc_disable == 1 || region->width > kCubeMaxSize ||
        region->height > kCubeMaxSize) {
        gles_texture_master_of(texture)->header.flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
        texture->flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
    }
    // Starts at 0, so unless gles_texture_define_image reports a change, the update ends as one
    // that altered nothing.
    int changed = 0;
    (void)gles_texture_define_image(texture, index, region, &internal, &changed);
    gles_texture_end_update(texture, changed);
}

// The compressed block of a row for sub-image updates; false for rows
// that cannot be updated that way.
bool Block(uint32_t row, uint32_t* width, uint32_t* height)
{
    // The block size of two-dimensional ASTC differs from row to row, so it is asked of the format
    // instead of being a constant.
    if (row >= kAstc2dFirst && row <= kAstc2dLast) {
        cobj_size block{};
        gles_compressed_format_block(row, &block);
        *width = block.width;
        *height = block.height;
        return true;
    }
    if ((row >= kEtcFirst && row <= kEtcLast) || (row >= kS3tcFirst && row <= kS3tcLast)) {
        *width = kFourByFour;
        *height = kFourByFour;
        return true;
    }
    // The outputs are left unwritten here. The caller starts them at 0 and must test this result
    // before dividing by them.
    return false;
}

// The level image of an update, or null after recording the error.
gles_texture_image* ExistingImage(gles_context* context, gles_texture* texture, uint32_t index)
{
    gles_texture_image* image = gles_texture_image_at(texture, index);
    // An entry without a primary surface counts as missing as well, because a sub-image update
    // needs existing storage to write into. The error is recorded here, but the caller still has
    // to end its open update.
    if (image == nullptr || image->image.primary == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_TEXTURE_IMAGE);
        return nullptr;
    }
    return image;
}

// Uploads into an existing level and attaches it: the changed report.
int UploadInto(gles_texture* texture, uint32_t index, gles_texture_image* image, gles_image_region* region,
               bool* failed)
{
    *failed = false;
    cobj_surface_instance* written =
        gles_texture_upload_region(texture, index, image->image.primary, image->image.active_tracker, region);
    // The failure is reported through failed and not through the return value, since a return of 0
    // is also what a successful upload gives when the level's attachment needed no change. No
    // error is recorded here.
    if (written == nullptr) {
        *failed = true;
        return 0;
    }
    // The upload hands back a reference that this function owns; the texture's own surface is not
    // affected by letting it go.
    cobj_surface_instance_release(written);
    int changed = 0;
    // A nonzero result means the texture no longer matches the views built on it, so they are
    // dropped and the caller is told to end the update as changed.
    if (gles_texture_attach_level(texture, index) != 0) {
        gles_texture_drop_views(texture, 0);
        changed = 1;
    }
    return changed;
}

// Returns true when the command must stop, with the error already recorded, so the sense is the
// reverse of the other checks. A null read framebuffer or one with a single view passes.
bool MultiviewRead(gles_context* context)
{
    gles_framebuffer* read = context->framebuffers.read_framebuffer;
    if (read != nullptr && gles_framebuffer_get_view_count(read) > 1) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_MULTIVIEW_READ);
        return true;
    }
    return false;
}

}  // namespace

// Decides where the pixels come from and fills in the region's source to match. Returns 1 when the
// region is ready and 0 when a check failed and the command must stop. The region's width, height
// and depth must be set beforehand, because the bytes needed in an unpack buffer are computed from
// them.
int gles_unpack_buffer_source(gles_context* context, gles_image_region* region, gles_image_source_buffer* buffer_source,
                   uint32_t row, const void* pixels, int compressed, uint64_t image_size)
{
    // Client memory is the default and stands when no unpack buffer is bound. The pointer is not
    // tested here and may be null; callers that need data check region.source themselves.
    region->source_kind = GLES_IMAGE_SOURCE_MEMORY;
    region->source = pixels;
    gles_context_buffer* buffer = gles_get_bound_buffer(context, GLES_BUFFER_PIXEL_UNPACK);
    if (buffer == nullptr) {
        return 1;
    }
    // Measured as the share group last left it: another context may have
    // replaced the store since this one looked.  Refused before the level
    // changes; the transfer checks again under the buffer's lock.
    gles_buffer_sync_if_stale(buffer);
    // A buffer object that never received a store has no bytes at all, so it is reported as too
    // small whatever the offset.
    if (buffer->instance == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INPUT_TOO_SMALL);
        return 0;
    }
    // A mapped buffer may not be a source, unless its storage was created with the persistent
    // flag, which permits use while mapped.
    if (buffer->mapped != 0 && (buffer->storage_flags & GL_MAP_PERSISTENT_BIT_EXT) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return 0;
    }
    // With an unpack buffer bound, GL passes a byte offset in the pointer argument, so the value
    // is read as a number and never dereferenced.
    const uint64_t offset = reinterpret_cast<uintptr_t>(pixels);
    // Compressed calls state their length and ignore the unpack state. For uncompressed ones it is
    // replaced by the value computed below.
    uint64_t length = image_size;
    if (compressed == 0) {
        gles_pixel_store unpack{};
        gles_get_unpack_state(context, &unpack, static_cast<int32_t>(region->width),
                              static_cast<int32_t>(region->height));
        // A depth of 0 is counted as one slice, since a zero extent would make the computed size
        // meaningless.
        const cobj_size size{region->width, region->height, region->depth != 0 ? region->depth : 1};
        gles_upload_layout layout{};
        if (gles_format_upload_prepare(context, &layout, row, &size, &unpack) != 0) {
            gles_set_internal_error(context, GLES_STATUS_FAILED);
            return 0;
        }
        // The bytes skipped at the start count as well as those covered by the rows: a layout with
        // offset 16 that spans 48 bytes needs 64 bytes in the buffer beyond the call's own offset.
        length = layout.offset + layout.bytes_spanned;
    }
    // The range is checked before the alignment: a call wrong in both
    // reports the too small buffer.
    if (gles_pixel_buffer_check_range(context, buffer, length, offset, 0) == 0) {
        return 0;
    }
    // Compressed data comes in blocks without a component type, so the offset is checked against
    // the type size only for uncompressed data.
    if (compressed == 0 && gles_pixel_buffer_check_alignment(context, offset, gles_format_type_size(row), 0, 0) == 0) {
        return 0;
    }
    // Written only after all checks have passed. The region now points at the caller's record,
    // which must therefore outlive every use of the region.
    buffer_source->buffer = buffer;
    buffer_source->offset = offset;
    region->source_kind = GLES_IMAGE_SOURCE_UNPACK_BUFFER;
    region->source = buffer_source;
    return 1;
}

// Maps a format status to a GL error. A status other than the three listed records nothing, so a
// caller that can receive another one has to handle it itself.
void gles_format_error(gles_context* context, uint32_t status)
{
    switch (status) {
    case GLES_FORMAT_BAD_FORMAT:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        break;
    case GLES_FORMAT_BAD_TYPE:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        break;
    case GLES_FORMAT_BAD_COMBINATION:
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT);
        break;
    default:
        break;
    }
}

// Finds the format row in which glTexImage2D will store the image. Returns 0 once an error has
// been recorded, so callers only test the row and add no error of their own.
uint32_t gles_texture_image_format_check(gles_context* context, GLenum internalformat, GLenum format, GLenum type)
{
    uint32_t status = GLES_FORMAT_OK;
    const uint32_t row = gles_format_for_unsized_image(internalformat, format, type, context->api_version, &status);
    switch (status) {
    case GLES_FORMAT_OK:
        return row;
    case GLES_FORMAT_NO_ROW:
        // An internal format without a row gets a second lookup among the compressed formats. A
        // paletted one is known but belongs to glCompressedTexImage2D, hence GL_INVALID_OPERATION;
        // anything else is GL_INVALID_VALUE.
        if (Paletted(gles_format_for_compressed(context->api_version, internalformat))) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_COMPRESSED_FORMAT_NOT_VALID);
        } else {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        }
        break;
    case GLES_FORMAT_BAD_FORMAT:
    case GLES_FORMAT_BAD_TYPE:
        gles_format_error(context, status);
        break;
    default:
        // A combination the unsized table lacks names all three.
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_TYPE_INTERNALFORMAT);
        break;
    }
    return 0;
}

// Returns 1 when the target may hold the format. Only the stencil, depth and depth-stencil formats
// are restricted; everything else passes at once.
int gles_texture_check_depth_target(gles_context* context, uint32_t target, GLenum format)
{
    if (format != GL_STENCIL_INDEX && format != GL_DEPTH_COMPONENT && format != GL_DEPTH_STENCIL) {
        return 1;
    }
    const bool es2 = context->api_version != GLES_API_ES1;
    // Plain and array two-dimensional textures are accepted in every API version, cube maps and
    // cube map arrays in every version but ES 1.
    if (target == GLES_TEXTURE_KIND_2D || target == GLES_TEXTURE_KIND_2D_ARRAY ||
        (es2 && (target == GLES_TEXTURE_KIND_CUBE_MAP || target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY))) {
        return 1;
    }
    gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
    return 0;
}

void gles_tex_image_2d(gles_context* context, GLenum target, GLint level, GLint internalformat, GLsizei width,
                       GLsizei height, GLint border, GLenum format, GLenum type, const void* pixels)
{
    // The format is examined before the sizes, so a call with both a bad format and a negative
    // width reports the format.
    const uint32_t row = gles_texture_image_format_check(context, static_cast<GLenum>(internalformat), format, type);
    if (row == 0) {
        return;
    }
    if (!DefineArgumentsValid(context, width, height, border, level)) {
        return;
    }
    Target t{};
    if (!LookUp(context, target, &t) || !Limits(context, t, level, width, height, true) ||
        gles_texture_check_depth_target(context, t.index, format) == 0) {
        return;
    }
    if (gles_format_storage_allowed() == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_ADDRESS_RANGE_EXCEEDED);
        return;
    }
    uint32_t status = GLES_FORMAT_OK;
    // Two rows are in play: row is how the texture stores the image, source_row is how the
    // client's pixels are laid out. The source lookup is told whether the storage is sRGB so that
    // the two agree on the encoding.
    const uint32_t source_row =
        gles_format_from_internal(format, type, Srgb(row) ? 1 : 0, context->api_version, &status);
    gles_image_region region{};
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = 1;
    region.source_format = SourceFormat(source_row);
    region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    region.source = pixels;
    // The trailing false and 0 mark uncompressed data, whose length is worked out from the unpack
    // state instead of being given.
    Image2D(context, t, level, &region, gles_format_reference(row), false, 0);
}

void gles_compressed_tex_image_2d(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLint border, GLsizei image_size, const void* data)
{
    const uint32_t row = gles_format_for_compressed(context->api_version, internalformat);
    if (row == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    // Such a format is known, so it is an invalid operation here, while a name without any row was
    // an invalid enum above.
    if (Astc3d(row)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    if (image_size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    // Paletted images leave before the common argument checks because their level may be negative:
    // that is how one call supplies several mip levels. The paletted path receives all arguments,
    // border included, as they came.
    if (Paletted(row)) {
        const gles_format paletted = gles_format_reference(row);
        const gles_paletted_args args{target, level, width, height, 1, border, image_size, data};
        gles_compressed_tex_image_2d_paletted(context, &paletted, &args);
        return;
    }
    if (!DefineArgumentsValid(context, width, height, border, level)) {
        return;
    }
    Target t{};
    if (!LookUp(context, target, &t) || !Limits(context, t, level, width, height, true)) {
        return;
    }
    // The size must match exactly, not merely suffice. With 4 x 4 blocks of 8 bytes, a 10 x 6
    // image takes 3 x 2 blocks, so 48 is accepted and 47 or 49 refused. The cast of image_size
    // below relies on negative values having been turned away.
    const uint64_t expected = gles_format_upload_layout(context, row, static_cast<uint32_t>(width),
                                                        static_cast<uint32_t>(height), 1);
    if (expected != static_cast<uint64_t>(image_size)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE);
        return;
    }
    if (gles_format_storage_allowed() == 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_ADDRESS_RANGE_EXCEEDED);
        return;
    }
    gles_image_region region{};
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = 1;
    // The source and the stored format are the same row, so the client's blocks already have the
    // format the level is defined with.
    region.source_format = gles_format_reference(row);
    region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    region.source = data;
    Image2D(context, t, level, &region, gles_format_reference(row), true, static_cast<uint64_t>(image_size));
}

void gles_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                           GLsizei width, GLsizei height, GLenum format, GLenum type, const void* pixels)
{
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    Target t{};
    if (!LookUp(context, target, &t)) {
        return;
    }
    // Split from the negative test on purpose of order: a negative level is reported ahead of a
    // bad target, but a bad target ahead of a level that is too high.
    if (level > GLES_TEXTURE_MAX_LEVEL) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    gles_texture* texture = gles_texture_bound(context, t.index);
    if (texture == nullptr) {
        return;
    }
    const uint32_t index = GridIndex(t, level);
    // Only an image that exists has its layout checked; a missing one is left for ExistingImage to
    // report as an invalid operation. Running before the update begins, this failure needs no end
    // call.
    if (gles_texture_image_at(texture, index) != nullptr && gles_texture_check_upload_layout(texture, index) != 0) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return;
    }
    // From here on every exit must go through gles_texture_end_update. The checks that follow read
    // the level's format and size, so they have to be made while the update is open.
    int status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    int changed = 0;
    gles_texture_image* image = ExistingImage(context, texture, index);
    if (image == nullptr) {
        gles_texture_end_update(texture, 0);
        return;
    }
    const uint32_t image_row = image->image.format.row;
    uint32_t from_status = GLES_FORMAT_OK;
    const uint32_t source_row =
        gles_format_from_internal(format, type, Srgb(image_row) ? 1 : 0, context->api_version, &from_status);
    if (source_row == 0) {
        // A row of 0 with a status of OK would otherwise record nothing, so it is reported as a
        // bad format.
        gles_format_error(context, from_status != GLES_FORMAT_OK ? from_status : GLES_FORMAT_BAD_FORMAT);
        gles_texture_end_update(texture, 0);
        return;
    }
    // An image whose format lies outside the table cannot be looked up there and counts as a bad
    // combination, leaving the decision to the RGBA exception below.
    const uint32_t check =
        image_row < GLES_FORMAT_ROWS ? gles_format_check_format_type(image_row, context->api_version, format, type, 0)
                                     : GLES_FORMAT_BAD_COMBINATION;
    // A mismatch is not final: some textures take RGBA data although their stored format differs,
    // and only when that is refused too does the call fail.
    if (check != GLES_FORMAT_OK && gles_texture_accepts_rgba_upload(texture, image, format, type) == 0) {
        gles_format_error(context, check);
        gles_texture_end_update(texture, 0);
        return;
    }
    if (xoffset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        gles_texture_end_update(texture, 0);
        return;
    }
    if (yoffset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        gles_texture_end_update(texture, 0);
        return;
    }
    // The sums are made in 64 bits, because an offset of 2147483647 plus a width of 1 would
    // overflow an int. In a level 64 wide, offset 60 with width 4 reaches the edge and passes,
    // while width 5 is refused.
    if (width < 0 || height < 0 || static_cast<int64_t>(xoffset) + width > image->image.size[0] ||
        static_cast<int64_t>(yoffset) + height > image->image.size[1]) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        gles_texture_end_update(texture, 0);
        return;
    }
    context->state.upload_3d = 0;
    gles_image_region region{};
    region.x = xoffset;
    region.y = yoffset;
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = 1;
    region.source_format = SourceFormat(source_row);
    gles_image_source_buffer buffer_source{};
    // The source is resolved with the texture locked: the buffer checks
    // record their own errors and touch no texture state.
    if (width == 0 || height == 0 || !gles_unpack_buffer_source(context, &region, &buffer_source, source_row, pixels, false, 0) ||
        region.source == nullptr) {
        // An empty rectangle or a null client pointer ends here without an error; a failed source
        // has recorded its own. Offset 0 in an unpack buffer is not mistaken for null, since
        // region.source then points at buffer_source.
        gles_texture_end_update(texture, 0);
        return;
    }
    bool failed = false;
    // The level keeps stencil in a surface of its own, so packed data is uploaded twice from the
    // same source: first the stencil part here, then the whole region into the primary surface.
    // The copy keeps the region's original source row for the second pass.
    if (source_row == kPackedDepthStencilRow && image->image.stencil != nullptr) {
        gles_image_region part = region;
        part.source_format = gles_format_reference(kStencilPartRow);
        cobj_surface_instance* written =
            gles_texture_upload_region(texture, index, image->image.stencil, image->image.stencil_tracker, &part);
        if (written == nullptr) {
            // Never a silent failure; an error the transfer recorded stands.
            if (gles_error_save(context).kind == GLES_ERROR_NONE) {
                gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            }
            gles_texture_end_update(texture, 0);
            return;
        }
        cobj_surface_instance_release(written);
    }
    changed = UploadInto(texture, index, image, &region, &failed);
    // Automatic mipmap generation is an ES 1 texture parameter, so later versions skip it. It runs
    // only after a successful upload, and its result is merged so that neither change is lost.
    if (!failed && context->api_version == GLES_API_ES1) {
        changed |= gles_texture_auto_mipmap(texture, index);
    }
    gles_texture_end_update(texture, changed);
}

void gles_compressed_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                      GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                                      GLsizei image_size, const void* data)
{
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return;
    }
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    Target t{};
    // Passing false drops the square rule, as the size is that of an update and not of a whole
    // face.
    if (!LookUp(context, target, &t) || !Limits(context, t, level, width, height, false)) {
        return;
    }
    if (image_size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    if (xoffset < 0 || yoffset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    const uint32_t row = gles_format_for_compressed(context->api_version, format);
    if (row == 0 || Astc3d(row)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    context->state.upload_3d = 0;
    gles_texture* texture = gles_texture_bound(context, t.index);
    if (texture == nullptr) {
        return;
    }
    const int status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    const uint32_t index = GridIndex(t, level);
    gles_texture_image* image = ExistingImage(context, texture, index);
    if (image == nullptr) {
        gles_texture_end_update(texture, 0);
        return;
    }
    const uint32_t image_row = image->image.format.row;
    // The GL internal formats are compared and not the row numbers, so two rows that share one
    // internal format still match. The range test comes first to keep the table index valid.
    if (image_row >= GLES_FORMAT_ROWS || gles_format_table[image_row].internalformat != gles_format_table[row].internalformat) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_INTERNALFORMAT_MISMATCH);
        gles_texture_end_update(texture, 0);
        return;
    }
    uint32_t bw = 0;
    uint32_t bh = 0;
    const auto x = static_cast<uint32_t>(xoffset);
    const auto y = static_cast<uint32_t>(yoffset);
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    const uint32_t image_width = image->image.size[0];
    const uint32_t image_height = image->image.size[1];
    // An update must start on a block boundary and cover whole blocks, except where it ends at the
    // image's edge. In a 10-wide image with 4 x 4 blocks, x = 8 with w = 2 passes because 8 + 2 =
    // 10; x = 4 with w = 2 does not. Block is evaluated first: when it fails, bw and bh are 0 and
    // the remainders must not be computed.
    const bool aligned = Block(row, &bw, &bh) && x % bw == 0 && y % bh == 0 &&
                         (w % bw == 0 || static_cast<uint64_t>(x) + w == image_width) &&
                         (h % bh == 0 || static_cast<uint64_t>(y) + h == image_height) &&
                         static_cast<uint64_t>(x) + w <= image_width && static_cast<uint64_t>(y) + h <= image_height;
    if (!aligned) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS);
        gles_texture_end_update(texture, 0);
        return;
    }
    // The stated size must equal that of the updated rectangle, not of the level. Partial blocks
    // at the edge count as full ones.
    if (gles_format_upload_layout(context, row, w, h, 1) != static_cast<uint64_t>(image_size)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE);
        gles_texture_end_update(texture, 0);
        return;
    }
    int changed = 0;
    // An empty update still goes through every check above and then ends without a change, as does
    // one with a null client pointer.
    if (w != 0 && h != 0) {
        gles_image_region region{};
        region.x = xoffset;
        region.y = yoffset;
        region.width = w;
        region.height = h;
        region.depth = 1;
        region.source_format = gles_format_reference(row);
        gles_image_source_buffer buffer_source{};
        if (gles_unpack_buffer_source(context, &region, &buffer_source, row, data, true, static_cast<uint64_t>(image_size)) &&
            region.source != nullptr) {
            bool failed = false;
            changed = UploadInto(texture, index, image, &region, &failed);
        }
    }
    gles_texture_end_update(texture, changed);
}

void gles_copy_tex_image_2d(gles_context* context, GLenum target, GLint level, GLenum internalformat, GLint x,
                            GLint y, GLsizei width, GLsizei height, GLint border)
{
    if (!DefineArgumentsValid(context, width, height, border, level)) {
        return;
    }
    Target t{};
    // The read framebuffer is looked at last, so errors in the arguments are reported before a
    // multiview one.
    if (!LookUp(context, target, &t) || !Limits(context, t, level, width, height, true) || MultiviewRead(context)) {
        return;
    }
    int unsized = 0;
    const uint32_t row = gles_format_for_copy_tex(internalformat, 0, &unsized);
    if (row == 0) {
        bool refused = false;
        // Separates the two causes of a missing row: the listed formats are valid names that
        // cannot be copied into, any other name is an invalid enum.
        for (GLenum f : kCopyRefused) {
            refused = refused || f == internalformat;
        }
        gles_set_error(context, refused ? GLES_ERROR_INVALID_OPERATION : GLES_ERROR_INVALID_ENUM,
                       GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    // Starts as the caller's rectangle, is then converted to surface coordinates and finally
    // clipped, so after the clip it describes only the pixels that exist. The new level's size
    // must keep coming from width and height.
    int32_t rectangle[4] = {x, y, width, height};
    if (gles_read_framebuffer_prepare(context, rectangle) == 0) {
        return;
    }
    gles_framebuffer* read = context->framebuffers.read_framebuffer;
    gles_framebuffer_rect_to_surface(context, 1, rectangle);
    // When the framebuffer has a frame manager, its current size sets the clip limits; otherwise
    // the framebuffer's own width and height do.
    const int32_t limit_width =
        read->frame_manager != nullptr ? static_cast<int32_t>(cframe_manager_get_width(read->frame_manager)) : read->width;
    const int32_t limit_height = read->frame_manager != nullptr
                                     ? static_cast<int32_t>(cframe_manager_get_height(read->frame_manager))
                                     : read->height;
    gles_rect_clip(rectangle, limit_width, limit_height);
    // Pending work on the read framebuffer has to be flushed before its surface is used as the
    // copy source.
    int status = gles_framebuffer_flush(read, 0);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    gles_copy_request request{};
    request.x = rectangle[0];
    request.y = rectangle[1];
    request.destination_format = gles_format_gpu_format(context, row, 0, COBJ_LAYOUT_ADAPTIVE_64, 0);
    gles_copy_source source{};
    cdeps_tracker* source_tracker = nullptr;
    // On success source.instance is a reference held by this function, and every later exit has to
    // release it, including the failures that happen before the texture update opens.
    if (gles_read_framebuffer_source(context, &source, &request, &source_tracker) == 0) {
        return;
    }
    gles_texture* texture = gles_texture_bound_for_update(context, t.index);
    if (texture == nullptr) {
        cobj_surface_instance_release(source.instance);
        return;
    }
    if (t.index == GLES_TEXTURE_KIND_2D) {
        gles_texture_check_big(texture, static_cast<uint32_t>(level), static_cast<uint32_t>(width),
                               static_cast<uint32_t>(height));
    }
    status = gles_texture_begin_level_update(texture, static_cast<uint32_t>(level), 0);
    if (status != 0) {
        gles_texture_update_error(context, status);
        cobj_surface_instance_release(source.instance);
        return;
    }
    // The same size rule as for uploaded images, applied before the level is defined; the driver
    // setting for uploads is not consulted for copies.
    if (static_cast<uint32_t>(width) > kCubeMaxSize || static_cast<uint32_t>(height) > kCubeMaxSize) {
        gles_texture_master_of(texture)->header.flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
        texture->flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
    }
    // The clipped part lands where the unclipped rectangle would put it;
    // the rest of the new level stays undefined.
    const gles_image_source_surface from{source.instance,
                                         rectangle[0],
                                         rectangle[1],
                                         source.attachment_layer,
                                         static_cast<uint32_t>(rectangle[2]),
                                         static_cast<uint32_t>(rectangle[3]),
                                         1};
    gles_image_region region{};
    // Pixels left of or below the framebuffer were clipped away, so the copy is shifted by that
    // amount. With x = -10 and width 100, the level is still 100 wide and writing starts at column
    // 10.
    region.x = x < 0 ? -x : 0;
    region.y = y < 0 ? -y : 0;
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = 1;
    // There is no client data layout to describe, as the pixels come from a surface.
    region.source_format = gles_format_reference(0);
    region.source_kind = GLES_IMAGE_SOURCE_SURFACE;
    region.source_tracker = source_tracker;
    region.source = &from;
    int changed = 0;
    const gles_format internal = gles_format_reference(row);
    (void)gles_texture_define_image(texture, GridIndex(t, level), &region, &internal, &changed);
    gles_texture_end_update(texture, changed);
    // Released last, because the definition above reads from this surface through the region.
    cobj_surface_instance_release(source.instance);
}

void gles_copy_tex_sub_image_2d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                GLint x, GLint y, GLsizei width, GLsizei height)
{
    Target t{};
    if (!LookUp(context, target, &t)) {
        return;
    }
    if (level < 0 || level > GLES_TEXTURE_MAX_LEVEL) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return;
    }
    if (xoffset < 0 || yoffset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    if (MultiviewRead(context)) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_framebuffer* read = context->framebuffers.read_framebuffer;
    int status = gles_framebuffer_flush(read, 0);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    // An incomplete read framebuffer is GL_INVALID_FRAMEBUFFER_OPERATION
    // before anything is asked of its read attachment.
    const int32_t read_area[4] = {x, y, width, height};
    if (gles_read_framebuffer_prepare(context, read_area) == 0) {
        return;
    }
    // The read buffer selects one attachment of the framebuffer. If nothing is attached there, the
    // copy has no source and is refused before the texture is involved.
    const uint32_t bit = read->read_buffer;
    gles_framebuffer_attachment* attachment = gles_framebuffer_attachment_by_bit(read, bit);
    bool valid = attachment != nullptr && attachment->type != GLES_ATTACH_NONE;
    // Only an attachment with a custom format needs the YUV test; one described by a table row
    // passes with no further question.
    if (valid && attachment->format.row == GLES_FORMAT_CUSTOM) {
        const cobj_format word = gles_format_word_set_layout(attachment->format.word, kYuvCheckLayout);
        valid = cobj_format_is_yuv(&word) == 0;
    }
    if (!valid) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return;
    }
    gles_texture* texture = gles_texture_bound(context, t.index);
    if (texture == nullptr) {
        return;
    }
    status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    const uint32_t index = GridIndex(t, level);
    gles_texture_image* image = ExistingImage(context, texture, index);
    if (image == nullptr) {
        gles_texture_end_update(texture, 0);
        return;
    }
    // Only the destination is bounded here, in 64 bits against overflow. The source rectangle goes
    // on unclipped to the copy itself.
    if (static_cast<int64_t>(xoffset) + width > image->image.size[0] ||
        static_cast<int64_t>(yoffset) + height > image->image.size[1]) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        gles_texture_end_update(texture, 0);
        return;
    }
    // The order is destination x, y and z, then source x and y, then width and height. The
    // destination z stays 0 even for cube maps, whose face is already part of index.
    const int32_t rectangle[7] = {xoffset, yoffset, 0, x, y, width, height};
    const int changed = gles_texture_copy_from_read_framebuffer(context, texture, index, rectangle);
    gles_texture_end_update(texture, changed);
}
