// glCopyImageSubData: a box of texels between two images, each a level of
// a texture or a renderbuffer, without format conversion.  Both formats
// must have the same bytes per block; a compressed and an uncompressed
// format mix when one block stands for one texel.  Each depth slice is
// copied by a GPU job, and finished, before the call returns.
#include "gles/cstate/objects/texture/gles_copy_image.h"

#include "gles/base/cctx_context.h"
#include "gles/cframe/deps/cdeps_tracker.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "umd/desc/gpu_view_format.h"

namespace {

// Takes the raw arguments of a copy command, turns each end into a checked Side, then copies slice
// by slice, sample by sample. NoPreparation decides first, for both ends at once, whether the
// images can stay as they are stored; the source is then checked before the destination, whose
// check reads the source's block size and sample count. The Side array holds the object references
// from the first lookup until Drop, so each way out after the lookups goes through Drop. Failures
// are recorded as GL errors on the context, and slices copied before a failure keep their new
// contents.
constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kCubeFaces = 6;
constexpr uint32_t kPlainLayout = 2;
// Images of this format row can keep stencil in a surface of its own, which needs a second copy
// per slice.
constexpr uint32_t kPackedDepthStencilRow = 27;
// The rows whose images copy as they are stored.
constexpr uint32_t kRgba8Row = 2;
constexpr uint32_t kR8Row = 101;

// Indexes the two-element arrays of sides, images, surfaces, trackers and slices, so source and
// destination keep the same position in all of them.
enum : uint32_t { kSource = 0, kDestination = 1 };

struct TargetRow {
    GLenum target;
    // The value a texture keeps in its target field, which is this index and not the GL enum.
    uint32_t index;
};
// The texture targets of the parameter commands; buffer textures have no
// images to copy.
constexpr TargetRow kTextureTargets[] = {
    {GL_TEXTURE_2D, GLES_TEXTURE_KIND_2D},
    {GL_TEXTURE_CUBE_MAP, GLES_TEXTURE_KIND_CUBE_MAP},
    {GL_TEXTURE_EXTERNAL_OES, GLES_TEXTURE_KIND_EXTERNAL},
    {GL_TEXTURE_3D, GLES_TEXTURE_KIND_3D},
    {GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_KIND_2D_ARRAY},
    {GL_TEXTURE_2D_MULTISAMPLE, GLES_TEXTURE_KIND_2D_MULTISAMPLE},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY},
    {GL_TEXTURE_CUBE_MAP_ARRAY, GLES_TEXTURE_KIND_CUBE_MAP_ARRAY},
};

// One end of the copy. The first six fields are the caller's arguments; the check fills in the
// rest. At most one of texture and renderbuffer is set, and the pointer that is set is a held
// reference. The field order matters, because the entry point initialises the struct by position.
struct Side {
    GLenum target;
    GLuint name;
    GLint level;
    int32_t x;
    int32_t y;
    int32_t z;
    // At least 1, so a single-sampled image still runs the sample loop once.
    uint32_t samples;
    uint32_t block_bytes;
    cobj_size block;
    bool compressed;
    uint32_t box[3];  // in the source's blocks (destination: scaled)
    uint32_t elements[2];  // the box in this side's elements (blocks)
    cobj_format word;
    gles_texture* texture;
    gles_context_renderbuffer* renderbuffer;
};

// Works on sides filled only in part, as a lookup stores its pointer before any later check can
// fail. Clearing the pointers makes a second call harmless.
void Drop(Side* sides)
{
    for (uint32_t s = 0; s < 2; ++s) {
        if (sides[s].texture != nullptr) {
            gles_texture_release(sides[s].texture);
        }
        if (sides[s].renderbuffer != nullptr) {
            gles_context_renderbuffer_release(sides[s].renderbuffer);
        }
        sides[s].texture = nullptr;
        sides[s].renderbuffer = nullptr;
    }
}

// Writes the index only on a match; a false result leaves it alone, and the callers then try the
// renderbuffer target.
bool TextureTarget(GLenum target, uint32_t* index)
{
    for (const TargetRow& row : kTextureTargets) {
        if (row.target == target) {
            *index = row.index;
            return true;
        }
    }
    return false;
}

// Images are ordered by level, then array layer, then face. For a cube map array of 2 cubes, layer
// 8 of level 1 is face 8 % 6 = 2 of cube 8 / 6 = 1, so the index is 2 + 6 * (1 + 2 * 1) = 20. For
// a 2D array of 4 layers with one face, layer 3 of level 2 is 3 + 4 * 2 = 11.
uint32_t ImageIndex(const gles_texture* texture, uint32_t level, uint32_t layer)
{
    const uint32_t faces = texture->faces;
    const uint32_t layers = texture->layers;
    switch (texture->target) {
    case GLES_TEXTURE_KIND_CUBE_MAP:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        return layer % kCubeFaces + faces * (layer / kCubeFaces + layers * level);
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        return faces * (layer + layers * level);
    default:
        return level * faces * layers;
    }
}

// The side's GL image of a layer (the 3D image of slice 0 for every slice).
gles_image* gles_copy_image_level_image(const Side& side, uint32_t layer)
{
    // A renderbuffer has a single image, so the layer plays no part.
    if (side.renderbuffer != nullptr) {
        return &side.renderbuffer->image;
    }
    gles_texture* texture = side.texture;
    if (texture->target == GLES_TEXTURE_KIND_3D) {
        layer = 0;
    }
    // The total number of images bounds the index, so a layer or level out of range gives null
    // instead of a read past the last image.
    const uint32_t count = static_cast<uint32_t>(texture->levels) * texture->layers * texture->faces;
    const uint32_t index = ImageIndex(texture, static_cast<uint32_t>(side.level), layer);
    gles_texture_image* image = index < count ? gles_texture_image_at(texture, index) : nullptr;
    return image != nullptr ? &image->image : nullptr;
}

// Rounds up to whole blocks and never returns 0: 10 texels in blocks of 4 give 13 / 4 = 3, and an
// extent of 0 gives 1. An empty box therefore has to be caught elsewhere, which the destination
// check does. The block size must not be 0.
uint32_t Blocks(uint32_t extent, uint32_t block)
{
    const uint32_t value = (extent + block - 1) / block;
    return value > 0 ? value : 1;
}

// The first surface of a side's level, found before the side is checked:
// none when the object, its level or the surface is missing.  The side
// takes a reference to the object.
const gles_image* FirstImage(gles_context* context, Side* side)
{
    // Records no GL error for anything missing; the full check meets the same condition later and
    // reports it.
    uint32_t kind = 0;
    if (TextureTarget(side->target, &kind)) {
        side->texture = gles_texture_lookup(context, side->name);
        if (side->texture == nullptr) {
            return nullptr;
        }
        (void)gles_texture_update(side->texture);
        // Compared only after the update above, so the kind and level count are current.
        if (side->texture->target != kind || side->level < 0 ||
            side->level >= static_cast<GLint>(side->texture->levels)) {
            return nullptr;
        }
    } else if (side->target == GL_RENDERBUFFER) {
        side->renderbuffer = gles_renderbuffer_lookup(context, side->name);
        if (side->renderbuffer == nullptr || side->level != 0) {
            return nullptr;
        }
    } else {
        return nullptr;
    }
    const gles_image* image = gles_copy_image_level_image(*side, 0);
    return image != nullptr && image->primary != nullptr ? image : nullptr;
}

// Whether both images copy as they are stored, so that neither need be
// made plain or private first.  Unshared, only the two formats whose
// blocks the copy moves unconverted in any layout; with an EGL image on
// either side, whenever the destination is one the copy draws into.
bool NoPreparation(gles_context* context, const Side* sides)
{
    // Works on copies of the sides, so the references taken here are dropped below and the
    // caller's sides stay without objects until the real check looks them up again.
    Side found[2] = {sides[kSource], sides[kDestination]};
    const gles_image* images[2] = {FirstImage(context, &found[kSource]), FirstImage(context, &found[kDestination])};
    bool result = false;
    // With either image missing the answer stays false, which is harmless because the check that
    // follows fails on its own.
    if (images[kSource] != nullptr && images[kDestination] != nullptr) {
        const uint32_t row = images[kDestination]->format.row;
        const cobj_format word = cobj_surface_get_format(images[kDestination]->primary);
        if (cobj_surface_is_shared(images[kSource]->primary) == 0 &&
            cobj_surface_is_shared(images[kDestination]->primary) == 0) {
            // Both ends must have the same row, not merely one each from the pair.
            result = images[kSource]->format.row == row && (row == kRgba8Row || row == kR8Row) &&
                     gles_format_word_is_direct(word) == 0;
        } else {
            const uint32_t id = cobj_format_id(word);
            constexpr uint32_t kDrawnInto = GLES_FORMAT_COLOUR_RENDERABLE | GLES_FORMAT_DEPTH | GLES_FORMAT_STENCIL;
            // The row is tested against the table size first, as it is used as an index.
            result = Gpu::IsTwoPlane420ViewFormat(id) ||
                     (row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & kDrawnInto) != 0);
        }
    }
    Drop(found);
    return result;
}

bool gles_copy_image_check_side(gles_context* context, uint32_t s, Side* sides, const int32_t* size,
                                bool no_preparation)
{
    // Must run for the source first, because the destination branch reads sides[kSource]. A false
    // result ends the command but does not always mean an error was recorded: a box that comes out
    // empty ends it quietly. References stay in the side for the caller to drop.
    Side& side = sides[s];
    // With negative offsets refused here, the casts to unsigned further down keep their values.
    if (side.x < 0 || side.y < 0 || side.z < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return false;
    }
    uint32_t kind = 0;
    if (TextureTarget(side.target, &kind)) {
        side.texture = gles_texture_lookup(context, side.name);
        if (side.texture == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_GENERATED);
            return false;
        }
        (void)gles_texture_update(side.texture);
        if (side.texture->target != kind) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TEXTURE_TARGET_MISMATCH);
            return false;
        }
        if (side.level < 0 || side.level >= static_cast<GLint>(side.texture->levels)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
            return false;
        }
    } else if (side.target == GL_RENDERBUFFER) {
        side.renderbuffer = gles_renderbuffer_lookup(context, side.name);
        if (side.renderbuffer == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_GENERATED);
            return false;
        }
        if (side.level != 0) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
            return false;
        }
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return false;
    }
    // If the object is attached to the current draw framebuffer, that framebuffer is flushed
    // first, since the copy touches the same storage its drawing goes to.
    gles_framebuffer* draw = context->framebuffers.draw_framebuffer;
    if (draw != nullptr &&
        (side.texture != nullptr ? gles_framebuffer_has_texture(draw, side.texture)
                                 : gles_framebuffer_has_renderbuffer(draw, side.renderbuffer)) != 0) {
        const int status = gles_framebuffer_flush(draw, 0);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return false;
        }
    }
    // Images whose blocks the copy cannot take as they are stored are made
    // plain first (a protected texture never is), and a renderbuffer gets
    // storage of its own.
    int status = 0;
    if (!no_preparation && side.renderbuffer != nullptr) {
        status = gles_renderbuffer_make_private(side.renderbuffer, 0);
    } else if (!no_preparation && (side.texture->flags & GLES_TEXTURE_FLAG_PROTECTED) == 0) {
        status = gles_texture_decompress(side.texture, kPlainLayout, gles_texture_alloc_flags(side.texture), nullptr,
                                         1);
    }
    if (status != 0) {
        gles_set_internal_error(context, status);
        return false;
    }
    // Completeness matters only when the level is not the base or the texture has the mipmap
    // filter flag; otherwise a copy on level 0 goes ahead with an incomplete chain.
    if (side.texture != nullptr &&
        (side.level != 0 || (side.texture->flags & GLES_TEXTURE_FLAG_MIPMAP_FILTER) != 0) &&
        gles_texture_completeness(side.texture) != GLES_TEXTURE_MIPMAP_COMPLETE) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_INCOMPLETE);
        return false;
    }
    // Looked up after the preparation above, so the surface, size and format read from here on are
    // the ones it left behind.
    const gles_image* image = gles_copy_image_level_image(side, 0);
    if (image == nullptr) {
        return false;
    }
    if (image->primary == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
        return false;
    }
    const uint32_t width = image->size[0];
    const uint32_t height = image->size[1];
    // A side of exactly 8192 still passes.
    if (width > kMaxSide || height > kMaxSide) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_DIMENSIONS);
        return false;
    }
    side.word = cobj_surface_get_format(image->primary);
    // Counts of 0 and 1 both become 1, so two single-sampled images compare as equal.
    side.samples = image->sampling > 1 ? image->sampling : 1;
    side.block_bytes = cobj_format_plane_bits(side.word, 0) / 8;
    cobj_format_block_size(side.word, 0, &side.block);
    // A zero block dimension becomes 1, because all three are used as divisors below.
    side.block.width = side.block.width != 0 ? side.block.width : 1;
    side.block.height = side.block.height != 0 ? side.block.height : 1;
    side.block.depth = side.block.depth != 0 ? side.block.depth : 1;
    side.compressed = side.block.width > 1 || side.block.height > 1 || side.block.depth > 1;
    const Side& source = sides[kSource];
    // The box is measured in the source's blocks for both sides. While the source is being checked
    // this is the block just read; for the destination it comes from the earlier call.
    const cobj_size& sb = s == kSource ? side.block : source.block;
    side.box[0] = Blocks(static_cast<uint32_t>(size[0]), sb.width);
    side.box[1] = Blocks(static_cast<uint32_t>(size[1]), sb.height);
    side.box[2] = Blocks(static_cast<uint32_t>(size[2]), sb.depth);
    // An offset must start on a block: with blocks 4 wide, x = 8 passes and x = 6 is refused.
    // Uncompressed images have 1x1x1 blocks and pass at any offset.
    if (static_cast<uint32_t>(side.x) % side.block.width != 0 || static_cast<uint32_t>(side.y) % side.block.height != 0 ||
        static_cast<uint32_t>(side.z) % side.block.depth != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COMPRESSED_BLOCK_ALIGNMENT);
        return false;
    }
    // The texels the box covers in this image.
    uint32_t extent_of[3] = {static_cast<uint32_t>(size[0]), static_cast<uint32_t>(size[1]),
                             static_cast<uint32_t>(size[2])};
    if (s == kDestination) {
        if (side.samples != source.samples) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_SAMPLE_COUNTS_DIFFER);
            return false;
        }
        const bool blocks_differ = side.block.width != source.block.width ||
                                   side.block.height != source.block.height || side.block.depth != source.block.depth;
        // Blocks of different shape are accepted only between a compressed and an uncompressed
        // format. A 4x4 block of 16 bytes matches a 16-byte texel, but two compressed formats with
        // 4x4 and 8x8 blocks are refused even at equal bytes.
        if (side.block_bytes != source.block_bytes || (blocks_differ && side.compressed == source.compressed)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BITS_PER_PIXEL_DIFFER);
            return false;
        }
        // Scales the box by the ratio of the block sizes. A source 16 texels wide in blocks of 4
        // covers 16 * 1 / 4 = 4 uncompressed texels; the other way round, 4 texels cover 4 * 4 / 1
        // = 16.
        extent_of[0] = static_cast<uint32_t>(static_cast<uint64_t>(size[0]) * side.block.width / source.block.width);
        extent_of[1] = static_cast<uint32_t>(static_cast<uint64_t>(size[1]) * side.block.height / source.block.height);
        extent_of[2] = static_cast<uint32_t>(static_cast<uint64_t>(size[2]) * side.block.depth / source.block.depth);
        // Also the place where a box with a zero side stops, with no GL error. A strip 3 wide from
        // blocks of 4 gives 3 * 1 / 4 = 0 and ends here as well.
        if (extent_of[0] == 0 || extent_of[1] == 0 || extent_of[2] == 0) {
            // A partial source block has no texel to land on: nothing to copy.
            return false;
        }
    }
    uint32_t depth_range = 1;
    if (side.texture != nullptr) {
        // The cast needs the GL image to be the first member of the texture image. Renderbuffer
        // images are not wrapped that way, hence the test above.
        const gles_texture_image* level_image = reinterpret_cast<const gles_texture_image*>(image);
        switch (side.texture->target) {
        case GLES_TEXTURE_KIND_3D:
            // The depth of this level's own image, not of the whole texture.
            depth_range = level_image->depth;
            break;
        case GLES_TEXTURE_KIND_CUBE_MAP:
        case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
            // For cube maps z counts faces: a single cube accepts 0 to 5, and an array of 2 cubes
            // 0 to 11.
            depth_range = static_cast<uint32_t>(side.texture->layers) * kCubeFaces;
            break;
        case GLES_TEXTURE_KIND_2D_ARRAY:
        case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
            depth_range = side.texture->layers;
            break;
        default:
            break;
        }
    }
    side.elements[0] = Blocks(extent_of[0], side.block.width);
    side.elements[1] = Blocks(extent_of[1], side.block.height);
    // Added in 64 bits, so a large offset plus a large extent can't wrap round and slip under the
    // limit.
    const uint64_t ends[3] = {static_cast<uint64_t>(side.x) + extent_of[0], static_cast<uint64_t>(side.y) + extent_of[1],
                              static_cast<uint64_t>(side.z) + extent_of[2]};
    const uint32_t limits[3] = {width, height, depth_range};
    for (uint32_t axis = 0; axis < 3; ++axis) {
        if (ends[axis] > limits[axis]) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
            return false;
        }
    }
    const uint32_t blocks[3] = {side.block.width, side.block.height, side.block.depth};
    for (uint32_t axis = 0; axis < 3; ++axis) {
        // A partial block is allowed only where the box ends at the image's edge. In an image 10
        // wide with blocks of 4, x = 8 with 2 texels ends at 10 and passes; x = 4 with 2 texels
        // ends at 6 and is refused.
        if (extent_of[axis] % blocks[axis] != 0 && ends[axis] != limits[axis]) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COMPRESSED_BLOCK_ALIGNMENT);
            return false;
        }
    }
    return true;
}

// The elements one slice copies: the source's box, cut to what the
// destination's box holds (a partial source block at the image's edge
// lands on no texel of an uncompressed destination).
void CopiedElements(const Side* sides, uint32_t* extent)
{
    // For a source 10 wide in blocks of 4 and an uncompressed destination, the source box is 3
    // blocks but the destination holds 10 / 4 = 2 texels, so 2 are copied. Depth is left out
    // because the caller walks the slices.
    for (uint32_t axis = 0; axis < 2; ++axis) {
        const uint32_t source = sides[kSource].box[axis];
        const uint32_t destination = sides[kDestination].elements[axis];
        extent[axis] = source < destination ? source : destination;
    }
}

// One plane of one slice through the upload object's GPU copy, waited for:
// 0, or the internal error to record (2 when the copy could not be made,
// 3 when it failed on the device).
int CopyPlane(gles_context* context, const Side* sides, cobj_surface* const* surfaces, cdeps_tracker* const* trackers,
              const uint32_t* slices)
{
    gles_upload_image_copy copy{};
    copy.source = surfaces[kSource];
    copy.source_tracker = trackers[kSource];
    copy.destination = surfaces[kDestination];
    copy.destination_tracker = trackers[kDestination];
    uint32_t extent[3] = {};
    CopiedElements(sides, extent);
    // Offsets and extents are given in blocks. The divisions are exact, as the check refused
    // offsets that don't start on a block.
    copy.source_box = {static_cast<uint32_t>(sides[kSource].x) / sides[kSource].block.width,
                       static_cast<uint32_t>(sides[kSource].y) / sides[kSource].block.height, extent[0], extent[1]};
    copy.destination_x = static_cast<uint32_t>(sides[kDestination].x) / sides[kDestination].block.width;
    copy.destination_y = static_cast<uint32_t>(sides[kDestination].y) / sides[kDestination].block.height;
    copy.slices[kSource] = slices[kSource];
    copy.slices[kDestination] = slices[kDestination];
    gles_upload_object* object = gles_context_get_upload_object(context);
    cmar_event* event = nullptr;
    const int made = gles_upload_copy_image(context, object, &copy, &event);
    // The reference to the upload object is needed only while the copy is being made, so it is
    // given back before the wait.
    if (object != nullptr) {
        gles_upload_object_release(object);
    }
    // An event can be present even when making the copy failed, and it must still be released.
    if (made != 0) {
        if (event != nullptr) {
            cmar_event_release(event);
        }
        return GLES_STATUS_NO_MEMORY;
    }
    if (event == nullptr) {
        return 0;
    }
    // Waited for here and its failure recorded here, once: the event is
    // not handed to the context's completion tracking, which would record
    // the same failure a second time (and has nothing left to wait for).
    const int status = cmar_events_wait(1, &event) < 0 ? GLES_STATUS_FAILED : 0;
    // Released after the wait on success and failure alike.
    cmar_event_release(event);
    return status;
}

}  // namespace

void gles_copy_image_sub_data(gles_context* context, GLuint src_name, GLenum src_target, GLint src_level,
                              GLint src_x, GLint src_y, GLint src_z, GLuint dst_name, GLenum dst_target,
                              GLint dst_level, GLint dst_x, GLint dst_y, GLint dst_z, GLsizei src_width,
                              GLsizei src_height, GLsizei src_depth)
{
    // Refused before any flush or lookup, so there is nothing to drop on this path.
    if (src_width < 0 || src_height < 0 || src_depth < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return;
    }
    // Deferred drawing goes out first, before the objects are looked up and their surfaces read.
    gles_draw_flush_deferred_cb(context);
    Side sides[2] = {};
    // The null object pointers at the end matter: Drop releases whatever is not null, and a failed
    // source check leaves the destination untouched.
    sides[kSource] =
        Side{src_target, src_name, src_level, src_x, src_y, src_z, 0, 0, {}, false, {}, {}, 0, nullptr, nullptr};
    sides[kDestination] =
        Side{dst_target, dst_name, dst_level, dst_x, dst_y, dst_z, 0, 0, {}, false, {}, {}, 0, nullptr, nullptr};
    const int32_t size[3] = {src_width, src_height, src_depth};
    // Asked before either check, because preparing one side can change its surface, and the answer
    // has to hold for the pair.
    const bool no_preparation = NoPreparation(context, sides);
    // The destination is checked only if the source passed, which gives it valid block sizes to
    // divide by.
    if (!gles_copy_image_check_side(context, kSource, sides, size, no_preparation) ||
        !gles_copy_image_check_side(context, kDestination, sides, size, no_preparation)) {
        Drop(sides);
        return;
    }
    const auto layer_of = [&](uint32_t s, uint32_t i) { return static_cast<uint32_t>(sides[s].z) + i; };
    for (uint32_t i = 0; i < static_cast<uint32_t>(src_depth); ++i) {
        // Looked up for each slice, since a layer or cube face is a separate image with its own
        // surface and tracker.
        gles_image* images[2] = {gles_copy_image_level_image(sides[kSource], layer_of(kSource, i)),
                                 gles_copy_image_level_image(sides[kDestination], layer_of(kDestination, i))};
        if (images[kSource] == nullptr || images[kDestination] == nullptr || images[kSource]->primary == nullptr ||
            images[kDestination]->primary == nullptr) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_TEXTURE_IMAGE);
            // Leaves the loop instead of returning, so the change flag is still set for slices
            // already copied and the references are dropped.
            break;
        }
        cobj_surface* surfaces[2] = {images[kSource]->primary, images[kDestination]->primary};
        cdeps_tracker* trackers[2] = {images[kSource]->active_tracker, images[kDestination]->active_tracker};
        // Stencil is copied separately only if both ends have that format and a stencil surface;
        // otherwise just the primary surfaces are copied.
        const bool stencils = images[kSource]->format.row == kPackedDepthStencilRow &&
                              images[kDestination]->format.row == kPackedDepthStencilRow &&
                              images[kSource]->stencil != nullptr && images[kDestination]->stencil != nullptr;
        // A multisampled image keeps each sample in a layer of its own
        // (both sides have the same count): every one is copied, or all
        // but the first would keep what they held.
        const uint32_t samples = sides[kSource].samples;
        int status = 0;
        for (uint32_t sample = 0; sample < samples && status == 0; ++sample) {
            // A 3D image carries the slice; a layer is an image of its own.
            uint32_t slices[2] = {};
            for (uint32_t s = 0; s < 2; ++s) {
                // A 3D copy from z = 2 uses slice 3 at i = 1. For a 4-sample array the layer
                // already chose the image, so the slices are 0 to 3, one per sample.
                slices[s] = (sides[s].texture != nullptr && sides[s].texture->target == GLES_TEXTURE_KIND_3D
                                 ? layer_of(s, i)
                                 : 0) +
                            sample;
            }
            status = CopyPlane(context, sides, surfaces, trackers, slices);
            // The stencil copy uses the same box and slices and is skipped once the first copy has
            // failed.
            if (status == 0 && stencils) {
                cobj_surface* stencil_surfaces[2] = {images[kSource]->stencil, images[kDestination]->stencil};
                cdeps_tracker* stencil_trackers[2] = {images[kSource]->stencil_tracker,
                                                      images[kDestination]->stencil_tracker};
                status = CopyPlane(context, sides, stencil_surfaces, stencil_trackers, slices);
            }
        }
        if (status != 0) {
            gles_set_internal_error(context, status);
            break;
        }
        // Reached only when all samples of the slice were copied. For a 3D texture the layer is 0
        // each time, so each slice names the level's one image; other textures name the image just
        // written.
        if (sides[kDestination].texture != nullptr) {
            gles_texture* texture = sides[kDestination].texture;
            gles_texture_attach_written_level(texture,
                                              ImageIndex(texture, static_cast<uint32_t>(sides[kDestination].level),
                                                         texture->target == GLES_TEXTURE_KIND_3D ? 0 : layer_of(kDestination, i)));
        }
    }
    // Set even after a break, because earlier slices may already have changed the destination.
    gles_set_change_flag(context, 1);
    Drop(sides);
}
