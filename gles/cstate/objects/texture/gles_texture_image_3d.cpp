// Three-dimensional and array texture images: glTexImage3D,
// glTexSubImage3D, glCompressedTexImage3D, glCompressedTexSubImage3D,
// glCopyTexSubImage3D and their OES_texture_3D forms, which take
// GL_TEXTURE_3D only.  A 3D level is one image whose depth counts its
// slices; an array level is one two-dimensional image per layer (and per
// face of each cube of a cube-map array), defined and uploaded one by one.
#include "gles/cstate/objects/texture/gles_texture_image_3d.h"

#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"

namespace {

// Three-dimensional or layered, single-sample.
constexpr uint32_t kLayeredClass = 0x14;
// Level counts and size limits belong together: 2048 halves down to 1 in eleven steps, which gives
// 12 levels, and 8192 does so in thirteen, which gives 14. Changing a maximum size without its
// level count breaks the shift in Dimensions.
constexpr int32_t k3dLevels = 12;
constexpr int32_t kArrayLevels = 14;
constexpr uint32_t k3dMaxSize = 2048;
constexpr uint32_t kArrayMaxSize = 8192;
constexpr uint32_t kArrayMaxLayers = 2048;
// Counted in layer-faces, not cubes: 2048 cubes of 6 faces make 12288, the same unit in which the
// depth of a cube-map array is passed.
constexpr uint32_t kCubeArrayMaxLayerFaces = 12288;
constexpr uint32_t kCubeFaces = 6;
constexpr uint32_t kCompressionMaxSide = 8192;
// The row ranges below index gles_format_table and are inclusive at both ends. The 2D and 3D ASTC
// rows are tested as one run, 40 to 87, so the code relies on no other kind of format lying
// between them.
constexpr uint32_t kAstc2dFirst = 40;
constexpr uint32_t kAstc3dLast = 87;
constexpr uint32_t kS3tcFirst = 148;
constexpr uint32_t kS3tcLast = 152;
constexpr uint32_t kFourByFour = 4;
// Rows for the packed depth-stencil upload, which is written in two passes: the stencil surface
// takes the source under row 28, then the primary surface takes it under row 27.
constexpr uint32_t kPackedDepthStencilRow = 27;
constexpr uint32_t kStencilPartRow = 28;

// The row is compared with the table size before the lookup, so an out-of-range row counts as not
// sRGB instead of reading past the table.
bool Srgb(uint32_t row)
{
    return row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_SRGB) != 0;
}

// Narrows the compressed formats for the two OES compressed commands; the core commands do not
// apply this test.
bool AstcOrS3tc(uint32_t row)
{
    return (row >= kAstc2dFirst && row <= kAstc3dLast) || (row >= kS3tcFirst && row <= kS3tcLast);
}

bool IsArray(uint32_t target)
{
    return target == GLES_TEXTURE_KIND_2D_ARRAY || target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
}

void Error(gles_context* context, gles_error_kind kind, gles_message_id message)
{
    gles_set_error(context, kind, message);
}

// The layered target class; false after recording the error.
bool Class(gles_context* context, GLenum target, uint32_t* index)
{
    int32_t t = 0;
    if (gles_texture_target_index(context, kLayeredClass, target, &t, nullptr) == 0) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    *index = static_cast<uint32_t>(t);
    return true;
}

// The level and size limits of the layered targets; `square` adds the
// cube-map array's whole-cube rule of the image commands.
bool Dimensions(gles_context* context, uint32_t target, GLint level, GLsizei width, GLsizei height, GLsizei depth,
                bool square)
{
    // The casts rely on callers having refused negative sizes. A width of -1 would become
    // 4294967295 here and be reported as too large rather than as negative.
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    const auto d = static_cast<uint32_t>(depth);
    if (target == GLES_TEXTURE_KIND_3D) {
        // The level is tested before it is used as a shift count. Callers have already refused
        // negative levels, so the shift below lies between 0 and 11.
        if (level >= k3dLevels) {
            Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
            return false;
        }
        // All three sides shrink with the level for a 3D texture: at level 3 the limit is 2048 >>
        // 3 = 256 for width, height and depth alike.
        const uint32_t limit = k3dMaxSize >> level;
        if (w > limit || h > limit || d > limit) {
            Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return false;
        }
        return true;
    }
    if (level >= kArrayLevels) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return false;
    }
    // For arrays just width and height shrink with the level. At level 3 a side may be 1024, while
    // the layer limit stays 2048, or 12288 layer-faces for a cube-map array.
    const uint32_t limit = kArrayMaxSize >> level;
    const bool cube = target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
    // With the whole-cube rule on, a cube-map array of 64x64x12 passes as two cubes, while
    // 64x64x10 fails because 10 is not a multiple of 6. Sub-image commands turn the rule off,
    // since they may touch a single face.
    if (w > limit || h > limit || d > (cube ? kCubeArrayMaxLayerFaces : kArrayMaxLayers) ||
        (cube && square && (w != h || d % kCubeFaces != 0))) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return false;
    }
    return true;
}

// width, height, depth, border and level, in this order.
bool DefineArguments(gles_context* context, GLsizei width, GLsizei height, GLsizei depth, GLint border, GLint level)
{
    // The chain stops at the first bad argument, so one call records one error, and its order
    // decides which one when several arguments are bad.
    if (width < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
    } else if (height < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
    } else if (depth < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEPTH_NEGATIVE);
    } else if (border != 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BORDER_NOT_ZERO);
    } else if (level < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
    } else {
        return true;
    }
    return false;
}

// Maps a level and layer to the texture's flat image index. For a cube-map array the layer-face
// splits into cube and face, so 14 becomes cube 2, face 2. For a 3D texture the layer is ignored,
// because its slices share one image; callers carry the slice separately.
uint32_t IndexOf(const gles_texture* texture, uint32_t level, uint32_t layer_face)
{
    if (texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY) {
        return gles_texture_grid_index(level, layer_face / kCubeFaces, layer_face % kCubeFaces, texture->layers,
                                       texture->faces);
    }
    return gles_texture_grid_index(level, texture->target == GLES_TEXTURE_KIND_3D ? 0 : layer_face, 0,
                                   texture->layers, texture->faces);
}

// Bytes from one image of the region's source to the next.
uint64_t ImageStride(gles_context* context, const gles_image_region* region)
{
    // The stride depends on the unpack state in force now and on the region's width and height, so
    // it has to be worked out for the region at hand. Both callers take a result of 0 as failure.
    gles_pixel_store unpack{};
    gles_get_unpack_state(context, &unpack, static_cast<int32_t>(region->width),
                          static_cast<int32_t>(region->height));
    return gles_format_upload_prepare_compressed(context, region->source_format.row, &unpack);
}

// Tells whether there are texels to read. With an unpack buffer the source field refers to a
// buffer description, so the kind alone decides; with client memory a null pointer means that no
// texels were given.
bool HasSource(const gles_image_region* region)
{
    return region->source_kind == GLES_IMAGE_SOURCE_UNPACK_BUFFER || region->source != nullptr;
}

// The region of one layer: depth 1, z 0, the source `step` images on.
struct LayerSource {
    gles_image_region region;
    // A private copy of the buffer description with this layer's offset. The region above may
    // point at it, so a LayerSource has to stay where it is, and stay alive, for as long as its
    // region or a copy of that region is in use.
    gles_image_source_buffer buffer;
};

// Cuts one layer out of a layered region. With a stride of 4096, step 3 starts 12288 bytes after
// the region's own start. z becomes 0 and depth 1 because the layer is chosen by the image index,
// not by a position inside the image.
void LayerOf(const gles_image_region* region, uint64_t stride, uint32_t step, LayerSource* out)
{
    out->region = *region;
    out->region.z = 0;
    out->region.depth = 1;
    // Without texels the copied null source is kept. Adding a stride to it would make a non-null
    // pointer that later code would try to read.
    if (!HasSource(region)) {
        return;
    }
    if (region->source_kind == GLES_IMAGE_SOURCE_UNPACK_BUFFER) {
        // The description is copied before its offset moves, so the shared one stays at the first
        // layer and the next step is again counted from there.
        out->buffer = *static_cast<const gles_image_source_buffer*>(region->source);
        out->buffer.offset += stride * step;
        out->region.source = &out->buffer;
    } else {
        out->region.source = static_cast<const uint8_t*>(region->source) + stride * step;
    }
}

// Every layer (every face of every cube) of one array level, then the
// deeper layers the level had before emptied: a shallower image discards
// them.  The success of the last definition.
int gles_texture_define_array_level(gles_texture* texture, uint32_t level, gles_image_region* region,
                                    const gles_format* internal, int* changed)
{
    gles_context* context = texture->base.context;
    uint64_t stride = 0;
    // The stride is needed just to step past the first image. With one layer the step is 0, so a
    // stride of 0 does no harm and the lookup, with its way of failing, is skipped.
    if (HasSource(region) && region->depth > 1) {
        stride = ImageStride(context, region);
        if (stride == 0) {
            return 0;
        }
    }
    const bool cube = texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
    // Rounds down to whole cubes, so 13 layer-faces would define 12. The image commands here
    // refuse such a depth beforehand, which makes this a second guard for them.
    const uint32_t images = cube ? region->depth / kCubeFaces * kCubeFaces : region->depth;
    int result = 1;
    uint32_t defined = 0;
    // Stops at the first layer that cannot be defined. Layers defined before it stay defined, and
    // changed keeps what they reported, because the caller passes it on when it ends the update.
    for (; defined < images && result != 0; ++defined) {
        LayerSource layer{};
        LayerOf(region, stride, defined, &layer);
        result = gles_texture_define_image(texture, IndexOf(texture, level, defined), &layer.region, internal,
                                           changed);
    }
    if (result == 0) {
        return 0;
    }
    // For a cube-map array the layers field counts cubes, so it is multiplied by 6 to get the unit
    // that IndexOf expects.
    const uint32_t capacity = static_cast<uint32_t>(texture->layers) * (cube ? kCubeFaces : 1);
    // A region of zero size with a null source describes an empty image. Going from 6 layers to 4,
    // the loop below starts at 4 and empties layers 4 and 5.
    gles_image_region empty{};
    empty.source_format = *internal;
    empty.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    for (uint32_t i = defined; i < capacity; ++i) {
        const uint32_t index = IndexOf(texture, level, i);
        // A layer with no descriptor in the master texture has nothing to empty, so no empty image
        // is defined for it.
        if (gles_texture_desc_at(gles_texture_master_of(texture), index) == nullptr) {
            continue;
        }
        // gles_texture_define_image takes the region by non-const pointer, so each pass hands it a
        // fresh copy and the template stays as it was.
        gles_image_region none = empty;
        result = gles_texture_define_image(texture, index, &none, internal, changed);
    }
    return result;
}

// Uploads a region of an array level layer by layer; the attach results
// ORed, 0 on the first failure with what was gathered.
int gles_texture_upload_array_region(gles_texture* texture, uint32_t level, gles_image_region* region, bool* failed)
{
    gles_context* context = texture->base.context;
    *failed = false;
    uint64_t stride = 0;
    // Callers have made sure that there is a source, so unlike the define path this needs to look
    // at the depth alone.
    if (region->depth > 1) {
        stride = ImageStride(context, region);
        if (stride == 0) {
            *failed = true;
            return 0;
        }
    }
    int changed = 0;
    for (uint32_t i = 0; i < region->depth; ++i) {
        // The destination counts from the region's z while the source counts from 0: with z 5 and
        // depth 2, source images 0 and 1 go to layers 5 and 6.
        const uint32_t index = IndexOf(texture, level, static_cast<uint32_t>(region->z) + i);
        gles_texture_image* image = gles_texture_image_at(texture, index);
        // LayerCount gives the highest existing layer plus one, so a gap below it passes the
        // caller's bounds check. The upload stops at such a gap, and what earlier layers changed
        // is still returned.
        if (image == nullptr || image->image.primary == nullptr) {
            *failed = true;
            return changed;
        }
        LayerSource layer{};
        LayerOf(region, stride, i, &layer);
        // Packed depth-stencil texels feed two surfaces when the image keeps its stencil apart.
        // The same source is uploaded twice, first to the stencil surface and then, through the
        // common path below, to the primary one.
        if (region->source_format.row == kPackedDepthStencilRow && image->image.stencil != nullptr) {
            // The copy differs in its format alone. Its source may still point into layer.buffer,
            // so layer has to outlive this upload.
            gles_image_region part = layer.region;
            part.source_format = gles_format_reference(kStencilPartRow);
            cobj_surface_instance* written =
                gles_texture_upload_region(texture, index, image->image.stencil, image->image.stencil_tracker, &part);
            if (written == nullptr) {
                *failed = true;
                return changed;
            }
            // The returned instance is released at once, since success is all that is needed from
            // it. The stencil pass and the primary pass each have their own instance to give back.
            cobj_surface_instance_release(written);
        }
        cobj_surface_instance* written = gles_texture_upload_region(texture, index, image->image.primary,
                                                                    image->image.active_tracker, &layer.region);
        if (written == nullptr) {
            *failed = true;
            return changed;
        }
        cobj_surface_instance_release(written);
        // Attaching follows the upload of the layer's primary surface. The results are ORed so
        // that one layer that altered the texture surface is enough for the caller to drop the
        // views.
        changed |= gles_texture_attach_level(texture, index);
    }
    return changed;
}

// Uploads into the level's image(s) and reports whether the texture
// surface changed; the views are dropped when it did.
int UploadLevel(gles_texture* texture, uint32_t level, gles_image_region* region)
{
    bool failed = false;
    int attached = 0;
    if (IsArray(texture->target)) {
        attached = gles_texture_upload_array_region(texture, level, region, &failed);
    } else {
        const uint32_t index = IndexOf(texture, level, 0);
        // The image is used without a null test: for a 3D texture this is the same index that
        // LevelImage checked when the update began, and callers stay inside that update.
        gles_texture_image* image = gles_texture_image_at(texture, index);
        cobj_surface_instance* written =
            gles_texture_upload_region(texture, index, image->image.primary, image->image.active_tracker, region);
        if (written == nullptr) {
            return 0;
        }
        cobj_surface_instance_release(written);
        attached = gles_texture_attach_level(texture, index);
    }
    // This goes by the attach results alone, so an array upload that stopped half way still drops
    // the views if an earlier layer changed the texture surface.
    if (attached != 0) {
        gles_texture_drop_views(texture, 0);
        return 1;
    }
    return 0;
}

// The layers of a level (layer-faces for cube-map arrays) that exist.
uint32_t LayerCount(const gles_texture* texture, uint32_t level)
{
    const bool cube = texture->target == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY;
    const uint32_t capacity = static_cast<uint32_t>(texture->layers) * (cube ? kCubeFaces : 1);
    // Keeps the highest existing layer plus one rather than a tally: with surfaces at layers 0, 1
    // and 4 the result is 5. The scan therefore runs to the end of the capacity instead of
    // stopping at the first gap.
    uint32_t count = 0;
    for (uint32_t i = 0; i < capacity; ++i) {
        const gles_texture_image* image = gles_texture_image_at(texture, IndexOf(texture, level, i));
        if (image != nullptr && image->image.primary != nullptr) {
            count = i + 1;
        }
    }
    return count;
}

// The level's image at layer 0 with a surface, or null after recording
// "texture image does not exist".
gles_texture_image* LevelImage(gles_context* context, gles_texture* texture, uint32_t level)
{
    // The API accepts more levels than a given texture may hold, so the level is compared with the
    // texture's own count before it goes into an index.
    gles_texture_image* image =
        level < texture->levels ? gles_texture_image_at(texture, IndexOf(texture, level, 0)) : nullptr;
    if (image == nullptr || image->image.primary == nullptr) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_TEXTURE_IMAGE);
        return nullptr;
    }
    return image;
}

// The target's bound texture with its update begun, and the level's image
// at layer 0; null, with the error recorded and the update ended, when
// either cannot be had.
gles_texture_image* BeginLevelUpdate(gles_context* context, uint32_t target, uint32_t level, gles_texture** texture)
{
    *texture = gles_texture_bound(context, target);
    const int status = gles_texture_begin_update(*texture);
    // A failed begin is not paired with an end. Once it succeeds, each way out has to reach
    // gles_texture_end_update exactly once, which is the caller's duty when this function returns
    // an image.
    if (status != 0) {
        gles_texture_update_error(context, status);
        return nullptr;
    }
    gles_texture_image* image = LevelImage(context, *texture, level);
    if (image == nullptr) {
        gles_texture_end_update(*texture, 0);
    }
    return image;
}

// For use between a successful begin and its end. It records the error and closes the update with
// 0, meaning that nothing changed, so the caller must return straight after it.
void Fail(gles_context* context, gles_texture* texture, gles_error_kind kind, gles_message_id message)
{
    Error(context, kind, message);
    gles_texture_end_update(texture, 0);
}

// Shared by the core and OES commands. Arguments that need no texture are checked first; then the
// update begins, and from there each refusal goes through Fail. The caller has already turned the
// format into a row.
void CompressedSubImage(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                        GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                        GLsizei image_size, const void* data, uint32_t row)
{
    // Negative sizes and levels go first because Dimensions casts the sizes to unsigned and shifts
    // by the level.
    if (width < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    if (height < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return;
    }
    if (depth < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_DEPTH_NEGATIVE);
        return;
    }
    if (level < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    uint32_t t = 0;
    if (!Class(context, target, &t) || !Dimensions(context, t, level, width, height, depth, false)) {
        return;
    }
    if (gles_texture_compressed_class_allowed(t, row) == 0) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    // Offsets are refused while still signed; they are cast to unsigned further down, where a
    // negative one would look like a huge position.
    if (xoffset < 0 || yoffset < 0 || zoffset < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    if (image_size < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    gles_texture* texture = nullptr;
    const auto l = static_cast<uint32_t>(level);
    gles_texture_image* image = BeginLevelUpdate(context, t, l, &texture);
    if (image == nullptr) {
        return;
    }
    const uint32_t image_row = image->image.format.row;
    // The format must be exactly the one the level was defined with, since compressed blocks are
    // stored as they are given. The row is range-checked first so that the table read stays in
    // bounds.
    if (image_row >= GLES_FORMAT_ROWS || gles_format_table[image_row].internalformat != format) {
        Fail(context, texture, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_INTERNALFORMAT_MISMATCH);
        return;
    }
    // Blocks are taken as 4x4x1 unless the row is ASTC, whose block size varies by format and can
    // be deeper than one slice.
    cobj_size block{kFourByFour, kFourByFour, 1};
    if (image_row >= kAstc2dFirst && image_row <= kAstc3dLast) {
        gles_compressed_format_block(image_row, &block);
    }
    const uint32_t w = image->image.size[0];
    const uint32_t h = image->image.size[1];
    uint32_t d = image->depth;
    if (t != GLES_TEXTURE_KIND_3D) {
        // Layers of this level and the next one.
        const uint32_t here = LayerCount(texture, l);
        const uint32_t next = l + 1 < texture->levels ? LayerCount(texture, l + 1) : 0;
        d = here > next ? here : next;
    }
    const auto x = static_cast<uint32_t>(xoffset);
    const auto y = static_cast<uint32_t>(yoffset);
    const auto z = static_cast<uint32_t>(zoffset);
    const auto sw = static_cast<uint32_t>(width);
    const auto sh = static_cast<uint32_t>(height);
    const auto sd = static_cast<uint32_t>(depth);
    // An update starts on a block border and ends on one or at the image's edge. In a level 10
    // wide with 4-wide blocks, x 8 with width 2 passes because 8 + 2 = 10, while x 4 with width 2
    // fails. The 32-bit sums cannot wrap: offsets stay below 2^31 and Dimensions has bounded the
    // sizes.
    const bool aligned = x % block.width == 0 && y % block.height == 0 && z % block.depth == 0 &&
                         (sw % block.width == 0 || x + sw == w) && (sh % block.height == 0 || y + sh == h) &&
                         (sd % block.depth == 0 || z + sd == d);
    if (!aligned || static_cast<uint64_t>(x) + sw > w || static_cast<uint64_t>(y) + sh > h ||
        static_cast<uint64_t>(z) + sd > d) {
        Fail(context, texture, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    // The byte count has to match the layout of the region exactly; both a short and a long
    // image_size are refused before the data is touched.
    if (gles_format_upload_layout(context, image_row, sw, sh, sd) != static_cast<uint64_t>(image_size)) {
        Fail(context, texture, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE);
        return;
    }
    // Draws issued before this command must still see the old texels, as GL orders commands, so
    // deferred work is flushed before the level is written.
    gles_draw_flush_deferred_cb(context);
    context->state.upload_3d = 1;
    gles_image_region region{};
    region.x = xoffset;
    region.y = yoffset;
    region.z = zoffset;
    region.width = sw;
    region.height = sh;
    region.depth = sd;
    region.source_format = gles_format_reference(image_row);
    // Declared outside the condition because region.source may refer to it until UploadLevel is
    // done.
    gles_image_source_buffer buffer_source{};
    int changed = 0;
    // An empty region is valid and uploads nothing. It skips the source lookup, changed stays 0,
    // and the update is still ended below.
    if (sw > 0 && sh > 0 && sd != 0 &&
        gles_unpack_buffer_source(context, &region, &buffer_source, image_row, data, 1,
                                  static_cast<uint64_t>(image_size)) != 0 &&
        HasSource(&region)) {
        changed = UploadLevel(texture, l, &region);
    }
    gles_texture_end_update(texture, changed);
}

// Checks the destination, flushes and prepares the read side, begins the texture update, checks
// the destination again and copies. The target texture stays unlocked until the read side is
// ready, and for that reason the destination is looked at twice.
void CopySubImage(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                  GLint x, GLint y, GLsizei width, GLsizei height)
{
    if (width < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    if (height < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return;
    }
    if (level < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    uint32_t t = 0;
    // Depth is passed as 0 because a copy writes one slice; zoffset is compared with the real
    // image in check.
    if (!Class(context, target, &t) || !Dimensions(context, t, level, width, height, 0, false)) {
        return;
    }
    if (xoffset < 0 || yoffset < 0 || zoffset < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    gles_framebuffer* read = context->framebuffers.read_framebuffer;
    // Reading from a framebuffer with several views is an error in the multiview extensions, so it
    // is refused before any flush.
    if (read != nullptr && gles_framebuffer_get_view_count(read) > 1) {
        Error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_MULTIVIEW_READ);
        return;
    }
    gles_texture* texture = gles_texture_bound(context, t);
    const auto l = static_cast<uint32_t>(level);
    const auto z = static_cast<uint32_t>(zoffset);
    // The destination image and slice: a layer (or face of a cube) of an
    // array, a slice of the level's one 3D image.
    const uint32_t layer = t == GLES_TEXTURE_KIND_3D ? 0 : z;
    // Exactly one of the two carries zoffset. With zoffset 8 a 3D texture uses image 0, slice 8,
    // and a cube-map array uses layer-face 8, which is cube 1, face 2, with slice 0.
    const uint32_t slice = t == GLES_TEXTURE_KIND_3D ? z : 0;
    // Finds the destination image and tests the copy against it, recording the error itself. The
    // flag says whether an update is open and must be ended on refusal. It looks the image up
    // afresh on each call, so the second call does not rely on a pointer obtained before the lock.
    auto check = [&](bool locked) -> gles_texture_image* {
        // Level and layer are bounded before the index is formed. A cube-map array with 2 cubes
        // accepts layer-faces 0 to 11.
        const bool inside = l < texture->levels &&
                            (t == GLES_TEXTURE_KIND_3D ||
                             layer < static_cast<uint32_t>(texture->layers) *
                                         (t == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY ? kCubeFaces : 1));
        gles_texture_image* image = inside ? gles_texture_image_at(texture, IndexOf(texture, l, layer)) : nullptr;
        if (image == nullptr || image->image.primary == nullptr) {
            Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_TEXTURE_IMAGE);
        } else if (static_cast<uint64_t>(xoffset) + static_cast<uint32_t>(width) > image->image.size[0] ||
                   static_cast<uint64_t>(yoffset) + static_cast<uint32_t>(height) > image->image.size[1] ||
                   slice >= (t == GLES_TEXTURE_KIND_3D ? image->depth : 1u)) {
            Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        } else {
            return image;
        }
        if (locked) {
            gles_texture_end_update(texture, 0);
        }
        return nullptr;
    };
    // The first pass refuses a bad copy before any flushing is done; the returned image is not
    // kept, as it is looked up again under the lock.
    if (check(false) == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    // Rendering still pending on the read framebuffer has to come before the copy, or the copy
    // would miss it.
    int status = gles_framebuffer_flush(read, 0);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    // The read attachment is made readable (an incomplete read framebuffer
    // refused) before the texture is locked.
    const int32_t read_area[4] = {x, y, width, height};
    if (gles_read_framebuffer_prepare(context, read_area) == 0) {
        return;
    }
    status = gles_texture_begin_update(texture);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    // State may have moved between the first check and the lock, so the limits are tested again
    // now that the update is open. On refusal the lambda has already ended the update.
    if (check(true) == nullptr) {
        return;
    }
    // Destination x, y and slice come first, then source x, y and the size. The layer of an array
    // is not in here; it goes in through the image index.
    const int32_t rectangle[7] = {xoffset, yoffset, static_cast<int32_t>(slice), x, y, width, height};
    const int changed = gles_texture_copy_from_read_framebuffer(context, texture, IndexOf(texture, l, layer),
                                                                rectangle);
    gles_texture_end_update(texture, changed);
}

}  // namespace

// The common last step of the plain and compressed image commands, which have validated the sizes,
// level and target by now. The target is the internal kind, not the GL enum. Source and internal
// formats are separate so that plain uploads can differ in the two.
void gles_texture_define_image_3d(gles_context* context, GLint level, GLsizei width, GLsizei height, GLsizei depth,
                                  uint32_t target, const gles_format* source, const gles_format* internal,
                                  const void* pixels, int compressed, uint64_t image_size)
{
    gles_texture* texture = gles_texture_bound_for_update(context, target);
    if (texture == nullptr) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    context->state.upload_3d = 1;
    gles_image_region region{};
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = static_cast<uint32_t>(depth);
    region.source_format = *source;
    region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    region.source = pixels;
    gles_image_source_buffer buffer_source{};
    // A level with a zero side is still defined, just without texels, so the source lookup is
    // skipped instead of ending the call. A lookup that fails ends it before the level update
    // begins, leaving nothing to close.
    if (width != 0 && height != 0 && depth != 0 &&
        gles_unpack_buffer_source(context, &region, &buffer_source, source->row, pixels, compressed, image_size) ==
            0) {
        return;
    }
    const auto l = static_cast<uint32_t>(level);
    uint32_t last_layer = 0;
    if (IsArray(target)) {
        // Depth 0 would wrap to 4294967295 when 1 is taken off, so it is mapped to layer 0. For a
        // 3D texture the value stays 0, as its slices share one image.
        last_layer = depth > 0 ? static_cast<uint32_t>(depth) - 1 : 0;
        if (target == GLES_TEXTURE_KIND_2D_ARRAY) {
            gles_texture_check_big(texture, l, region.width, region.height);
        }
    }
    const int status = gles_texture_begin_level_update(texture, l, last_layer);
    if (status != 0) {
        gles_texture_update_error(context, status);
        return;
    }
    // The flag goes on both the master and this texture, before the level is defined below.
    if (context->driver_context->settings.tex_upload_vrlc_disable == 1 || region.width > kCompressionMaxSide ||
        region.height > kCompressionMaxSide) {
        gles_texture_master_of(texture)->header.flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
        texture->flags |= GLES_TEXTURE_FLAG_NO_COMPRESSION;
    }
    int changed = 0;
    // A 3D level is defined in one call with its full depth, while an array level is split into
    // layers. Either way the outcome reaches the end of the update through changed.
    if (target == GLES_TEXTURE_KIND_3D) {
        (void)gles_texture_define_image(texture, IndexOf(texture, l, 0), &region, internal, &changed);
    } else {
        (void)gles_texture_define_array_level(texture, l, &region, internal, &changed);
    }
    gles_texture_end_update(texture, changed);
}

void gles_tex_image_3d(gles_context* context, GLenum target, GLint level, GLint internalformat, GLsizei width,
                       GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type, const void* pixels)
{
    // The format is checked ahead of sizes, target and limits, so a bad format combination hides
    // later errors. Row 0 means that no usable format was found.
    const uint32_t row = gles_texture_image_format_check(context, static_cast<GLenum>(internalformat), format, type);
    if (row == 0 || !DefineArguments(context, width, height, depth, border, level)) {
        return;
    }
    uint32_t t = 0;
    if (!Class(context, target, &t) || !Dimensions(context, t, level, width, height, depth, true) ||
        gles_texture_check_depth_target(context, t, format) == 0) {
        return;
    }
    uint32_t status = GLES_FORMAT_OK;
    // Format and type alone cannot tell sRGB texels from linear ones: GL_RGBA with
    // GL_UNSIGNED_BYTE fits both GL_RGBA8 and GL_SRGB8_ALPHA8. The source therefore takes its sRGB
    // side from the internal format's row.
    const gles_format source =
        gles_format_reference(gles_format_from_internal(format, type, Srgb(row) ? 1 : 0, context->api_version, &status));
    const gles_format internal = gles_format_reference(row);
    gles_texture_define_image_3d(context, level, width, height, depth, t, &source, &internal, pixels, 0, 0);
}

void gles_tex_image_3d_oes(gles_context* context, GLenum target, GLint level, GLenum internalformat, GLsizei width,
                           GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
                           const void* pixels)
{
    // The shared path would also accept the array targets, so the extension's narrower rule has to
    // be applied before going on.
    if (target != GL_TEXTURE_3D) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_tex_image_3d(context, target, level, static_cast<GLint>(internalformat), width, height, depth, border,
                      format, type, pixels);
}

// Sizes are measured against the existing level rather than the general limits, so Dimensions is
// not called. Once the update has begun, each refusal ends it before returning.
void gles_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                           GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                           const void* pixels)
{
    uint32_t t = 0;
    if (!Class(context, target, &t)) {
        return;
    }
    if (level < 0 || level >= (t == GLES_TEXTURE_KIND_3D ? k3dLevels : kArrayLevels)) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    if (xoffset < 0 || yoffset < 0 || zoffset < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    // Reuses the negative-size checks of the image command. Border is passed as 0 and the level
    // has been checked above, so just the three sizes can fail here.
    if (!DefineArguments(context, width, height, depth, 0, level)) {
        return;
    }
    context->state.upload_3d = 1;
    gles_texture* texture = nullptr;
    const auto l = static_cast<uint32_t>(level);
    gles_texture_image* image = BeginLevelUpdate(context, t, l, &texture);
    if (image == nullptr) {
        return;
    }
    const uint32_t image_row = image->image.format.row;
    // An image row outside the table becomes a bad combination without being looked up.
    const uint32_t check = image_row < GLES_FORMAT_ROWS
                               ? gles_format_check_format_type(image_row, context->api_version, format, type, 0)
                               : GLES_FORMAT_BAD_COMBINATION;
    // A mismatch is not final: gles_texture_accepts_rgba_upload may still allow this format and
    // type for the image. The recorded error is the reason found by the first check.
    if (check != GLES_FORMAT_OK && gles_texture_accepts_rgba_upload(texture, image, format, type) == 0) {
        gles_format_error(context, check);
        gles_texture_end_update(texture, 0);
        return;
    }
    // A 3D image knows its own depth; for arrays the bound is the highest layer that has a
    // surface, plus one.
    const uint64_t layers = t == GLES_TEXTURE_KIND_3D ? image->depth : LayerCount(texture, l);
    // The sums are made in 64 bits since offset and size may each be as large as 2147483647.
    if (static_cast<uint64_t>(xoffset) + static_cast<uint32_t>(width) > image->image.size[0] ||
        static_cast<uint64_t>(yoffset) + static_cast<uint32_t>(height) > image->image.size[1] ||
        static_cast<uint64_t>(zoffset) + static_cast<uint32_t>(depth) > layers) {
        Fail(context, texture, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    uint32_t from_status = GLES_FORMAT_OK;
    const uint32_t source_row =
        gles_format_from_internal(format, type, Srgb(image_row) ? 1 : 0, context->api_version, &from_status);
    if (source_row == 0) {
        // Row 0 with a status of OK would give gles_format_error nothing to report, so a bad
        // format stands in for it.
        gles_format_error(context, from_status != GLES_FORMAT_OK ? from_status : GLES_FORMAT_BAD_FORMAT);
        gles_texture_end_update(texture, 0);
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_image_region region{};
    region.x = xoffset;
    region.y = yoffset;
    region.z = zoffset;
    region.width = static_cast<uint32_t>(width);
    region.height = static_cast<uint32_t>(height);
    region.depth = static_cast<uint32_t>(depth);
    region.source_format = gles_format_reference(source_row);
    region.source_kind = GLES_IMAGE_SOURCE_MEMORY;
    region.source = pixels;
    gles_image_source_buffer buffer_source{};
    int changed = 0;
    // An empty region, a failed source lookup or a null client pointer leaves the texture
    // untouched, yet all three reach the end of the update below.
    if (width != 0 && height != 0 && depth != 0 &&
        gles_unpack_buffer_source(context, &region, &buffer_source, source_row, pixels, 0, 0) != 0 &&
        HasSource(&region)) {
        changed = UploadLevel(texture, l, &region);
    }
    gles_texture_end_update(texture, changed);
}

void gles_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                               GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                               GLenum type, const void* pixels)
{
    if (target != GL_TEXTURE_3D) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    gles_tex_sub_image_3d(context, target, level, xoffset, yoffset, zoffset, width, height, depth, format, type,
                          pixels);
}

// Runs the checks in a fixed order and stops at the first failure: arguments, target, then limits.
// The arguments go first because Dimensions needs a level and sizes that are not negative. The
// whole-cube rule is left to the caller. The index can already be written when the limits then
// fail.
int gles_texture_check_image_3d(gles_context* context, GLenum target, GLint level, GLsizei width, GLsizei height,
                                GLsizei depth, GLint border, uint32_t* index)
{
    return DefineArguments(context, width, height, depth, border, level) && Class(context, target, index) &&
                   Dimensions(context, *index, level, width, height, depth, false)
               ? 1
               : 0;
}

namespace {

void CompressedImage(gles_context* context, GLenum target, GLint level, uint32_t row, GLsizei width, GLsizei height,
                     GLsizei depth, GLint border, GLsizei image_size, const void* data)
{
    uint32_t t = 0;
    if (gles_texture_check_image_3d(context, target, level, width, height, depth, border, &t) == 0) {
        return;
    }
    if (gles_texture_compressed_class_allowed(t, row) == 0) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    // The whole-cube rule comes after the format check, so a format not allowed for the target is
    // reported as an invalid operation even if the faces are not square.
    if (t == GLES_TEXTURE_KIND_CUBE_MAP_ARRAY && (width != height || depth % static_cast<GLsizei>(kCubeFaces) != 0)) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    if (image_size < 0) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NEGATIVE);
        return;
    }
    // For a new level the expected byte count covers the full depth, all layers included, and
    // image_size has to equal it.
    if (gles_format_upload_layout(context, row, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                  static_cast<uint32_t>(depth)) != static_cast<uint64_t>(image_size)) {
        Error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_IMAGE_SIZE);
        return;
    }
    // Compressed data is given in the format the level will have, so one format serves as both
    // source and internal.
    const gles_format format = gles_format_reference(row);
    gles_texture_define_image_3d(context, level, width, height, depth, t, &format, &format, data, 1,
                                 static_cast<uint64_t>(image_size));
}

}  // namespace

void gles_compressed_tex_image_3d(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                  GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size,
                                  const void* data)
{
    const uint32_t row = gles_format_for_compressed(context->api_version, internalformat);
    if (row == 0) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    uint32_t t = 0;
    int32_t index = 0;
    // A target this class knows gets its format check before the sizes are looked at, so a wrong
    // format wins over a negative width. An unknown target is passed on, and CompressedImage
    // records the error for it.
    if (gles_texture_target_index(context, kLayeredClass, target, &index, nullptr) != 0) {
        t = static_cast<uint32_t>(index);
        if (gles_texture_compressed_class_allowed(t, row) == 0) {
            Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
            return;
        }
    }
    CompressedImage(context, target, level, row, width, height, depth, border, image_size, data);
}

void gles_compressed_tex_image_3d_oes(gles_context* context, GLenum target, GLint level, GLenum internalformat,
                                      GLsizei width, GLsizei height, GLsizei depth, GLint border, GLsizei image_size,
                                      const void* data)
{
    if (target != GL_TEXTURE_3D) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    const uint32_t row = gles_format_for_compressed(context->api_version, internalformat);
    if (row == 0) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    // A format that is known but is neither ASTC nor S3TC is an invalid operation here, while an
    // unknown one was an invalid enum just above.
    if (!AstcOrS3tc(row)) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    CompressedImage(context, target, level, row, width, height, depth, border, image_size, data);
}

void gles_compressed_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                      GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
                                      GLenum format, GLsizei image_size, const void* data)
{
    const uint32_t row = gles_format_for_compressed(context->api_version, format);
    int32_t index = 0;
    // Unlike the image command, an unknown format is an invalid operation here. The index is read
    // only when the target was recognised; an unrecognised target goes on to CompressedSubImage,
    // which reports it after its size and level checks.
    if (row == 0 || (gles_texture_target_index(context, kLayeredClass, target, &index, nullptr) != 0 &&
                     gles_texture_compressed_class_allowed(static_cast<uint32_t>(index), row) == 0)) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    CompressedSubImage(context, target, level, xoffset, yoffset, zoffset, width, height, depth, format, image_size,
                       data, row);
}

void gles_compressed_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset,
                                          GLint yoffset, GLint zoffset, GLsizei width, GLsizei height,
                                          GLsizei depth, GLenum format, GLsizei image_size, const void* data)
{
    if (target != GL_TEXTURE_3D) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    const uint32_t row = gles_format_for_compressed(context->api_version, format);
    // Unknown formats and known ones outside ASTC and S3TC share one error here, unlike in the OES
    // image command, which tells them apart.
    if (row == 0 || !AstcOrS3tc(row)) {
        Error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    CompressedSubImage(context, target, level, xoffset, yoffset, zoffset, width, height, depth, format, image_size,
                       data, row);
}

void gles_copy_tex_sub_image_3d(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height)
{
    CopySubImage(context, target, level, xoffset, yoffset, zoffset, x, y, width, height);
}

void gles_copy_tex_sub_image_3d_oes(gles_context* context, GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                    GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height)
{
    // CopySubImage takes the array targets as well, so they are turned away here, before it looks
    // at sizes or level.
    if (target != GL_TEXTURE_3D) {
        Error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    CopySubImage(context, target, level, xoffset, yoffset, zoffset, x, y, width, height);
}
