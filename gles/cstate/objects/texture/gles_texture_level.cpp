// Level images and texel transfers: defining one level image (its
// surface format, layout and allocation, reused when nothing about it
// changes), moving texels in from client memory, a pixel-unpack buffer or
// another surface, copies from the read framebuffer that undo its
// rotation and flip, and the shared-exponent packing of float data.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/base/cdbg.h"
#include "gles/base/stdlibp_float.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/cmar/cmar.h"
#include "gles/cobj/gles_format.h"
#include "gles/cobj/cobj_cpu.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_pixel_transfer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_paletted.h"
#include "gles/cstate/objects/texture/gles_upload.h"
#include "gles/cstate/state/gles_context_records.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Texture level allocations, and the system-cache policy bits the
// settings add on devices with a system cache.
constexpr uint64_t kLevelFlags = 0x100F;
constexpr uint32_t kSystemCacheShift = 21;
constexpr uint32_t kSystemCacheBits = 0xF;
constexpr uint32_t kTextureUsage = 25;
// Device flags: never compress texture levels, a system cache, uploads
// that do not wait for readers.
constexpr uint32_t kDeviceNoCompression = 0x1;
constexpr uint32_t kDeviceSystemCache = 0x4000;
constexpr uint32_t kDeviceAsyncUploads = 0x10000000;
// Framebuffer compression needs this much of a level in each direction.
constexpr uint32_t kCompressedMinSide = 32;
// Rows: GL_DEPTH32F_STENCIL8, its stencil part, GL_STENCIL_INDEX8,
// GL_RGB9_E5; the plain rows an imported RGBA upload may convert into.
constexpr uint32_t kDepth32fStencil8Row = 27;
constexpr uint32_t kStencilPartRow = 28;
constexpr uint32_t kStencilIndex8Row = 25;
constexpr uint32_t kRgb9e5Row = 121;
// Both ends are part of the range: gles_texture_accepts_rgba_upload takes rows 1, 2 and 3.
constexpr uint32_t kFirstRgbaRow = 1;
constexpr uint32_t kLastRgbaRow = 3;
// Writers recorded by uploads.
constexpr int32_t kUploadWriter = 13;
// GL_RGB9_E5 encoding: mantissa bits, exponent bias, largest value.
constexpr int kMantissaBits = 9;
// The stored exponent has five bits, 0 to 31, and stands for a power of two from -15 to 16, so an
// encoded channel is worth mantissa * 2^(stored - 15 - 9).
constexpr int kExponentBias = 15;
// This is mantissa 511 at stored exponent 31: 511 * 2^(31 - 15 - 9) = 511 * 128 = 65408. Clamping
// to it keeps the shared exponent within its five bits.
constexpr float kRgb9e5Max = 65408.0f;
constexpr uint32_t kRgb9e5Bytes = 4;
// Three 32-bit floats, and below three 16-bit halves. Component tells the two source kinds apart
// by the texel size alone.
constexpr uint32_t kFloatRgbBits = 96;
constexpr uint32_t kHalfRgbBits = 48;

gles_texture_master* M(const gles_texture* texture)
{
    return gles_texture_master_of(texture);
}

gles_context* C(const gles_texture* texture)
{
    return texture->base.context;
}

uint32_t DeviceFlags(const gles_context* context)
{
    return context->driver_context->application_flags;
}

// The number of slots in the texture's image grid. The cast makes the product unsigned 32-bit
// arithmetic; when one factor is zero the loops over the grid do nothing.
uint32_t GridCount(const gles_texture* texture)
{
    return static_cast<uint32_t>(texture->levels) * texture->layers * texture->faces;
}

// The first level surface of the texture in index order, or null.
cobj_surface* FirstSurface(const gles_texture* texture)
{
    // The surface is handed out without a reference of its own, so the caller must not release it.
    // The walk includes the slot that is being redefined, so a texture with a single level finds
    // that level's old surface here.
    for (uint32_t i = 0; i < GridCount(texture); ++i) {
        const gles_texture_image* image = texture->grid[i];
        if (image != nullptr && image->image.primary != nullptr) {
            return image->image.primary;
        }
    }
    return nullptr;
}

// Tells whether a level of this size may be compressed; every condition must hold. A 32 by 32
// level passes and a 64 by 31 one does not. The setting disables compression only at the value 1.
// The NO_COMPRESSION flag is sticky state that gles_texture_check_small can set just before this
// is asked.
bool CompressionCandidate(const gles_texture* texture, uint32_t width, uint32_t height)
{
    const gles_context* context = C(texture);
    const uint32_t t = texture->target;
    return (texture->flags & (GLES_TEXTURE_FLAG_NO_COMPRESSION | GLES_TEXTURE_FLAG_PBUFFER)) == 0 &&
           t != GLES_TEXTURE_KIND_EXTERNAL && t != GLES_TEXTURE_KIND_3D && t != GLES_TEXTURE_KIND_BUFFER &&
           context->driver_context->settings.zent_vrlc_disable != 1 && width >= kCompressedMinSide &&
           height >= kCompressedMinSide && (DeviceFlags(context) & kDeviceNoCompression) == 0;
}

// The pixel format word of a new level: the layout follows the levels
// that exist, so that every level of a texture shares one layout.
cobj_format ChooseFormat(gles_texture* texture, uint32_t row, uint32_t width, uint32_t height)
{
    gles_context* context = C(texture);
    uint32_t layout = COBJ_LAYOUT_ADAPTIVE_64;
    bool compress = CompressionCandidate(texture, width, height);
    cobj_surface* other = FirstSurface(texture);
    if (other != nullptr) {
        const cobj_format word = cobj_surface_get_format(other);
        // A compressed neighbour does not force compression on the new level: compress keeps the
        // answer for the level's own size. A 16 by 16 level beside a compressed 64 by 64 one is
        // therefore made uncompressed, in the layout picked here.
        if ((word & COBJ_FORMAT_VRLC_BIT) != 0) {
            layout = context->driver_context->settings.texel_ordering == 1 ? COBJ_LAYOUT_LINEAR
                                                                           : COBJ_LAYOUT_ADAPTIVE_64;
        } else {
            // A plain neighbour decides both things: its layout bits are taken from its format
            // word, and compression is off however large the new level is.
            layout = static_cast<uint32_t>((word >> COBJ_FORMAT_LAYOUT_SHIFT) & COBJ_FORMAT_LAYOUT_MASK);
            compress = false;
        }
    }
    return gles_format_gpu_format(context, row, 0, layout, compress ? 1 : 0);
}

// Client memory counts as a source only when its pointer is set, because a null pointer asks for
// storage without data. For a buffer the pointer is not tested, and neither is it for a surface,
// since the kind alone says that there is something to copy.
bool HasSource(const gles_image_region* region)
{
    return region->source_kind == GLES_IMAGE_SOURCE_SURFACE || region->source_kind == GLES_IMAGE_SOURCE_UNPACK_BUFFER ||
           region->source != nullptr;
}

// A level definition's store: the descriptor takes the definition,
// the level image follows and is attached.
int Store(gles_texture* texture, uint32_t index, gles_level_desc* desc, gles_texture_image* image,
          const gles_format* internal, cobj_surface* primary, cobj_surface* stencil, const cobj_size& size)
{
    // The descriptor must be complete before gles_image_update_from_desc runs, as the level image
    // is brought up to date from it. Both surfaces may be null, which is how an empty level is
    // stored. The caller keeps its own references and releases them afterwards.
    desc->surface.format = *internal;
    desc->surface.size[0] = size.width;
    desc->surface.size[1] = size.height;
    desc->depth = static_cast<uint16_t>(size.depth);
    desc->surface.sampling = 0;
    int changed = gles_image_surface_set_primary(&desc->surface, primary);
    changed |= gles_image_surface_set_stencil(&desc->surface, stencil);
    const int image_changed = gles_image_update_from_desc(image, desc, 1);
    const int attached = gles_texture_attach_level(texture, index);
    if (attached != 0) {
        gles_texture_drop_views(texture, image_changed);
    }
    // Any nonzero part makes the result nonzero, so the caller can merge it into its changed flag
    // with |=.
    return changed | image_changed | attached;
}

cobj_surface* CreateSurface(gles_texture* texture, uint64_t flags, uint32_t width, uint32_t height, uint32_t depth,
                            cobj_format word)
{
    const cobj_size size{width, height, depth};
    return cobj_surface_create(C(texture)->driver_context, flags, &size, word, kTextureUsage);
}

// One float component of a texel: 96-bit sources hold floats, 48-bit ones
// half floats; NaN becomes the quiet NaN, which the clamp turns to 0.
float Component(const uint8_t* texel, uint32_t texel_bits, uint32_t channel)
{
    // The bytes are copied out instead of being read through a float pointer, since client texels
    // need not be aligned for that.
    if (texel_bits == kFloatRgbBits) {
        uint32_t bits = 0;
        (void)memcpy_s(&bits, sizeof(bits), texel + channel * sizeof(uint32_t), sizeof(bits));
        return U32ToF32(bits);
    }
    if (texel_bits == kHalfRgbBits) {
        uint16_t half = 0;
        (void)memcpy_s(&half, sizeof(half), texel + channel * sizeof(uint16_t), sizeof(half));
        const uint32_t bits = base_f16_to_f32(&half);
        return U32ToF32(bits);
    }
    // Any other texel size reads as 0, so such a texel is encoded as black.
    return 0.0f;
}

// Brings a channel into 0 to 65408. The first test is written as a negation because a comparison
// with NaN is false, which sends NaN to 0 together with negatives. Positive infinity fails the
// second test and becomes the largest value.
float Clamp(float value)
{
    if (!(value > 0.0f)) {  // NaN and negatives
        return 0.0f;
    }
    return value < kRgb9e5Max ? value : kRgb9e5Max;
}

// A rotated or flipped walk over a linear CPU image of the source: the
// start and the steps of one destination texel and row, in bits.
struct Walk {
    // Distance from the image's base to the source texel that lands at destination (0, 0). The two
    // steps below may be negative, which is why all three are signed.
    int64_t start_bits;
    int64_t pixel_bits;
    int64_t row_bits;
};

// Width and height are those of the source in its own orientation. Take a 4 by 3 source with
// 32-bit texels and 128-bit rows: last_x is 96 and last_y is 256. Rotation 1 without a flip starts
// at 96, steps 128 per texel and -32 per row, so the first destination row runs down the last
// source column. Rotation 2 starts at 352 and walks both ways backwards.
Walk RotatedWalk(uint32_t rotation, bool flipped, int64_t pixel, int64_t row, int64_t width, int64_t height)
{
    const int64_t last_x = (width - 1) * pixel;
    const int64_t last_y = (height - 1) * row;
    switch (rotation) {
    case 1:
        return flipped ? Walk{last_x + last_y, -row, -pixel} : Walk{last_x, row, -pixel};
    case 2:
        return flipped ? Walk{last_x, -pixel, row} : Walk{last_x + last_y, -pixel, -row};
    case 3:
        return flipped ? Walk{0, row, pixel} : Walk{last_y, -row, pixel};
    default:
        return flipped ? Walk{last_y, pixel, -row} : Walk{0, pixel, row};
    }
}

// Orders the readers after an upload's event and keeps track of it: the
// instance, or null after recording the failure (the event dropped).
cobj_surface_instance* TrackUpload(gles_context* context, cdeps_tracker* tracker, cobj_surface_instance* instance,
                                   cmar_event** event, bool async)
{
    // No event means there is nothing left to order, and the instance passes through untouched.
    if (*event == nullptr) {
        return instance;
    }
    // With asynchronous uploads the event is not added to the tracker as a writer, so later users
    // are not ordered behind it here; it is still tracked by the context.
    int status = async ? 0 : cdeps_add_writer(tracker, *event, nullptr, kUploadWriter);
    if (status == 0) {
        status = gles_event_track(context, *event);
    }
    if (status != 0) {
        // On failure this function gives up both references. Clearing the caller's pointer matters
        // because gles_texture_upload_region releases any event it still finds, and that would be
        // a second release.
        cmar_event_release(*event);
        *event = nullptr;
        cobj_surface_instance_release(instance);
        gles_set_internal_error(context, status);
        return nullptr;
    }
    return instance;
}

// What the GPU copy came to: the written instance, the destination could
// not be bound (the CPU copies then), or a failure already recorded.
constexpr int kGpuCopied = 0;
// The one result that lets gles_texture_copy_from_surface go on to the CPU path. After kGpuFailed
// an error is already recorded and the copy ends with a null instance.
constexpr int kGpuUnbound = 1;
constexpr int kGpuFailed = 2;

// Draws the source rectangle into the region of the level through the
// context's texture frame manager, turned back from the read framebuffer's
// rotation and flip.  A source layer other than the first is drawn from a
// surface over that layer alone; one that has none (a compressed layout)
// leaves the copy to the CPU.
int CopyOnGpu(gles_texture* texture, cobj_surface* surface, cdeps_tracker* tracker, const gles_image_region* region,
              uint32_t rotation, bool flipped, cmar_event** event, cobj_surface_instance** written)
{
    gles_context* context = C(texture);
    cframe_manager* manager = context->textures.frame_manager;
    const auto* source = static_cast<const gles_image_source_surface*>(region->source);
    if (manager == nullptr) {
        return kGpuUnbound;
    }
    cobj_surface* layer = nullptr;
    // For layer 0 this is the source's own instance, borrowed. For another layer it becomes a
    // reference obtained here, which is released at the end together with the layer surface.
    cobj_surface_instance* view = source->instance;
    if (source->layer != 0) {
        layer = gles_upload_layer_surface(context->driver_context, source->instance, source->layer);
        view = layer != nullptr ? cobj_surface_get_instance(layer) : nullptr;
        if (view == nullptr) {
            if (layer != nullptr) {
                cobj_surface_release(layer);
            }
            return kGpuUnbound;
        }
    }
    cobj_size size{};
    cobj_surface_get_size(surface, &size);
    // Tells the target whether the draw covers the full width and height of the level. A 64 by 32
    // draw into a 64 by 64 level is not whole, as the other half has to survive.
    const bool whole = region->x == 0 && region->y == 0 && region->width == size.width &&
                       region->height == size.height;
    const gles_upload_target target{surface, whole ? 1u : 0u, tracker, 0, static_cast<uint32_t>(region->z)};
    int result = kGpuCopied;
    // The target is unbound after a failed bind as well, so the manager does not keep it while the
    // CPU path writes the same surface.
    if (gles_upload_bind_target(manager, &target) != 0) {
        (void)gles_upload_unbind_target(manager);
        result = kGpuUnbound;
    } else {
        float corners[8];
        gles_texture_copy_corners(rotation, flipped ? 1 : 0, source, corners);
        const uint32_t x = static_cast<uint32_t>(region->x);
        const uint32_t y = static_cast<uint32_t>(region->y);
        // The right and bottom edges are exclusive: x 8 with width 16 gives 8 to 24. The rectangle
        // is in destination texels, while the corners hold the source position for each of the
        // four vertices.
        const cframe_rect rect = {x, y, x + region->width, y + region->height};
        // The slice keeps the pass on the bound layer of the level.
        int status = cframe_add_surface_pass(manager, view, CFRAME_ATTACHMENT_COLOUR, region->source_tracker, &rect,
                                             corners, 8, static_cast<uint32_t>(region->z));
        // The pass is recorded, then the frame is tracked, then it is flushed, which yields the
        // event. The first failure skips the steps after it.
        if (status == 0) {
            status = gles_frame_track(context, manager);
        }
        if (status == 0) {
            status = cframe_flush(manager, event, 1, 1);
        }
        // Unbinding runs whatever happened before it. The earlier status wins, so an unbind
        // failure is reported only when the draw itself went well.
        const int unbound = gles_upload_unbind_target(manager);
        status = status != 0 ? status : unbound;
        // The written instance is fetched after the flush and the unbind, and its reference goes
        // to the caller.
        if (status == 0) {
            *written = cobj_surface_get_instance(surface);
            status = *written != nullptr ? 0 : GLES_STATUS_NO_MEMORY;
        }
        if (status != 0) {
            if (*event != nullptr) {
                cmar_event_release(*event);
                *event = nullptr;
            }
            // The frame's own failures are reported as the memory it could
            // not get, as the other GPU copies do; none of them loses the
            // context.
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
            result = kGpuFailed;
        }
    }
    // Released only after the target is unbound, and only when a layer surface was made. The
    // source's own instance belongs to whoever built the region.
    if (layer != nullptr) {
        cobj_surface_instance_release(view);
        cobj_surface_release(layer);
    }
    return result;
}

// The instance an upload of the region from client or buffer memory writes;
// one over the whole level may discard what the level held.  A failure is
// recorded as the context's error.
int UploadInstance(gles_context* context, cobj_surface* surface, cdeps_tracker* tracker,
                   const gles_image_region* region, cobj_surface_instance** instance)
{
    cobj_size size{};
    cobj_surface_get_size(surface, &size);
    // A region is whole when it starts at the origin and spans the level's full width and height.
    // For a 64 by 64 level, 64 by 32 at (0, 0) is not whole, so the old texels are kept.
    const bool whole = region->x == 0 && region->y == 0 && region->z == 0 && region->width == size.width &&
                       region->height == size.height;
    const int status = gles_surface_get_instance(tracker, surface, whole ? 1 : 0, instance);
    if (status != 0) {
        gles_set_internal_error(context, status);
    }
    return status;
}

}  // namespace

// Writes s and t for vertices A to D as pairs, in texels and not normalised. With rotation 0 and a
// source at (10, 20) of 30 by 40, A is (10, 20), B (10, 60), C (40, 20) and D (40, 60); the flip
// swaps 20 and 60.
void gles_texture_copy_corners(uint32_t rotation, uint32_t flipped, const gles_image_source_surface* source,
                               float corners[8])
{
    // Per rotation: which edge (0 the near one, 1 the far one) each of the
    // vertices A, B, C, D takes in s, and in t without and with the flip.
    struct Edges {
        uint8_t s[4];
        uint8_t t[2][4];
    };
    // This table and RotatedWalk describe the same turns. Vertex A is the source corner where the
    // walk starts, and A to C is the direction of its pixel step. Changing one without the other
    // would make GPU and CPU copies differ.
    static const Edges kEdges[4] = {
        {{0, 0, 1, 1}, {{0, 1, 0, 1}, {1, 0, 1, 0}}},
        {{1, 0, 1, 0}, {{0, 0, 1, 1}, {1, 1, 0, 0}}},
        {{1, 1, 0, 0}, {{1, 0, 1, 0}, {0, 1, 0, 1}}},
        {{0, 1, 0, 1}, {{1, 1, 0, 0}, {0, 0, 1, 1}}},
    };
    const Edges& edges = kEdges[rotation & 3];
    // Both operands are converted before the addition, so the far edge is not computed in 32-bit
    // integers, where it could wrap.
    const float s[2] = {static_cast<float>(source->x), static_cast<float>(source->x) + static_cast<float>(source->width)};
    const float t[2] = {static_cast<float>(source->y),
                        static_cast<float>(source->y) + static_cast<float>(source->height)};
    for (uint32_t v = 0; v < 4; ++v) {
        corners[2 * v] = s[edges.s[v]];
        corners[2 * v + 1] = t[edges.t[flipped != 0 ? 1 : 0][v]];
    }
}

// Flags for a level's main surface. On a device with a system cache, the low four bits of the
// setting go into bits 21 to 24: a setting of 5 adds 0xA00000 and gives 0xA0100F. The mask keeps a
// larger setting from spilling into the bits above.
uint64_t gles_texture_alloc_flags(const gles_texture* texture)
{
    const gles_context* context = C(texture);
    uint64_t flags = kLevelFlags;
    if ((DeviceFlags(context) & kDeviceSystemCache) != 0) {
        flags |= static_cast<uint64_t>(static_cast<uint32_t>(context->driver_context->settings.zent_sc_enable) &
                                       kSystemCacheBits)
                 << kSystemCacheShift;
    }
    return flags;
}

// Clips a rectangle {x, y, width, height} in place to 0..width and 0..height. With x = -5, extent
// 20 and a limit of 10, the extent first drops to 15 as the origin moves to 0, then to 10. A
// rectangle wholly outside ends with extent 0, which callers must test for.
void gles_rect_clip(int32_t* r, int32_t width, int32_t height)
{
    for (int axis = 0; axis < 2; ++axis) {
        int32_t& origin = r[axis];
        int32_t& extent = r[axis + 2];
        const int32_t limit = axis == 0 ? width : height;
        if (origin < 0) {
            extent = extent + origin > 0 ? extent + origin : 0;
            origin = 0;
        }
        // The sum is made in 64 bits because an origin near the 32-bit maximum plus an extent
        // would overflow. An origin beyond the limit stays as it is and gets extent 0.
        if (static_cast<int64_t>(origin) + extent > limit) {
            extent = limit - origin > 0 ? limit - origin : 0;
        }
    }
}

// Packs three floats into 9-bit mantissas under one 5-bit exponent chosen from the largest
// channel. For (1.0, 0.5, 0.0), frexpf gives exponent 1, the stored exponent becomes 16 and the
// scale 2^-8. The mantissas are then 256, 128 and 0, and the word is 0x80010100.
uint32_t gles_rgb9e5_encode(float red, float green, float blue)
{
    const float c[3] = {Clamp(red), Clamp(green), Clamp(blue)};
    const float largest = c[0] > c[1] ? (c[0] > c[2] ? c[0] : c[2]) : (c[1] > c[2] ? c[1] : c[2]);
    // frexpf reports exponent 0 for zero, which would leave a stored exponent of 15 beside empty
    // mantissas. Black gets the all-zero word instead.
    if (largest == 0.0f) {
        return 0;
    }
    int exponent = 0;
    // frexp gives largest = m * 2^e with m in [0.5, 1): floor(log2) = e - 1.
    (void)frexpf(largest, &exponent);
    int shared = exponent - 1;
    // The floor of -16 makes the stored exponent 0 at the lowest. Values below 2^-16 then share
    // the scale 2^-24 and lose precision instead of producing a negative exponent.
    if (shared < -kExponentBias - 1) {
        shared = -kExponentBias - 1;
    }
    shared += kExponentBias + 1;
    float scale = ldexpf(1.0f, shared - kExponentBias - kMantissaBits);
    // Rounding can carry the largest mantissa to 512, which needs a tenth bit. For 1.999 the scale
    // 2^-8 gives 511.7, which rounds to 512; one exponent up, at 2^-7, it becomes 256. The input
    // clamp keeps this from going past 31, as 65408 gives exactly 511 there.
    if (static_cast<uint32_t>(largest / scale + 0.5f) == (1u << kMantissaBits)) {
        ++shared;
        scale *= 2.0f;
    }
    uint32_t word = static_cast<uint32_t>(shared) << 27;
    for (int i = 0; i < 3; ++i) {
        // Red lands in bits 0 to 8, green in 9 to 17 and blue in 18 to 26, below the exponent at
        // 27. No channel exceeds the largest one, so none can reach its neighbour's bits.
        word |= static_cast<uint32_t>(c[i] / scale + 0.5f) << (kMantissaBits * i);
    }
    return word;
}

// Converts a box of float or half-float texels into RGB9_E5 words. Source and destination have
// separate row and image strides, so padded client rows can become tight ones.
void gles_pack_rgb9e5(const gles_rgb9e5_layout* source, const gles_rgb9e5_destination* destination,
                      uint64_t destination_size, uint8_t* out)
{
    // 12 bytes for float texels and 6 for half floats.
    const uint64_t texel_bytes = source->texel_bits / 8;
    for (uint32_t z = 0; z < source->depth; ++z) {
        for (uint32_t y = 0; y < source->height; ++y) {
            const uint8_t* row = source->base + z * source->image_bytes + y * source->row_bytes;
            const uint64_t at = z * destination->image_bytes + y * destination->row_bytes;
            for (uint32_t x = 0; x < source->width; ++x) {
                const uint8_t* texel = row + x * texel_bytes;
                const uint32_t word = gles_rgb9e5_encode(Component(texel, source->texel_bits, 0),
                                                         Component(texel, source->texel_bits, 1),
                                                         Component(texel, source->texel_bits, 2));
                const uint64_t offset = at + static_cast<uint64_t>(x) * kRgb9e5Bytes;
                // The first texel that would start at or past the end of the destination stops the
                // whole pack, not just its row.
                if (offset >= destination_size) {
                    return;
                }
                (void)memcpy_s(out + offset, destination_size - offset, &word, sizeof(word));
            }
        }
    }
}

int gles_texture_accepts_rgba_upload(const gles_texture* texture, const gles_texture_image* image, GLenum format,
                                     GLenum type)
{
    // Both are needed: the texture must be marked as shared through EGL, and this very level must
    // hold a shared surface.
    if ((texture->flags & GLES_TEXTURE_FLAG_EGL_SHARED) == 0 || image->image.primary == nullptr ||
        cobj_surface_is_shared(image->image.primary) == 0) {
        return 0;
    }
    const uint32_t row = image->image.format.row;
    return (format == GL_RGBA || format == GL_BGRA_EXT) && type == GL_UNSIGNED_BYTE && row >= kFirstRgbaRow &&
                   row <= kLastRgbaRow
               ? 1
               : 0;
}

// Defines a level and returns 1, or 0 on failure. The order is: get the image and descriptor,
// separate the level from EGL sharing, pick or create surfaces, fill them, and only then Store
// them. A failed transfer skips Store, so a new surface is dropped without having become the
// level's own. Changes are merged into the caller's flag and never cleared.
int gles_texture_define_image(gles_texture* texture, uint32_t index, gles_image_region* region,
                              const gles_format* internal, int* changed)
{
    gles_context* context = C(texture);
    gles_texture_master* master = M(texture);
    gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr) {
        image = gles_texture_create_image(texture, index);
    }
    gles_level_desc* desc = gles_texture_desc_at(master, index);
    if (desc == nullptr && image != nullptr) {
        desc = gles_level_desc_create(master, index, master->group);
        *changed = 1;
    }
    if (image == nullptr || desc == nullptr) {
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
        return 0;
    }
    // The event belonged to an upload into the level's former contents, so it is dropped before
    // the level is redefined.
    gles_image_surface_set_event(&desc->surface, nullptr);
    if ((texture->flags & GLES_TEXTURE_FLAG_EGL_IMAGE) != 0) {
        // The images keep what they share: this level lets go of its
        // surface, the others move to private copies.
        const int status = gles_texture_orphan_egl_images(texture, changed, 1, index);
        // An out-of-GPU-memory status is kept as it is, and any other failure is reported as a
        // lack of memory.
        if (status != 0) {
            gles_set_internal_error(context, status == GLES_STATUS_GPU_MEMORY ? GLES_STATUS_GPU_MEMORY
                                                                            : GLES_STATUS_NO_MEMORY);
            return 0;
        }
    } else if ((texture->flags & GLES_TEXTURE_FLAG_EGL_SHARED) != 0) {
        // A pbuffer bound as the texture's level is released first, as
        // eglReleaseTexImage would.
        gles_texture_detach_all(texture);
    }
    // Must come before ChooseFormat: for a small first image it sets the NO_COMPRESSION flag that
    // ChooseFormat reads through CompressionCandidate.
    gles_texture_check_small(texture, index, region->width, region->height, region->depth);
    // The level's size: a copy's region shrinks to what its source holds.
    const cobj_size level_size{region->width, region->height, region->depth};
    // A level with a zero dimension is a valid definition. Its format and size are stored without
    // surfaces, and the call succeeds.
    if (region->width == 0 || region->height == 0 || region->depth == 0) {
        *changed |= Store(texture, index, desc, image, internal, nullptr, nullptr, level_size);
        return 1;
    }
    const uint32_t row = internal->row;
    const cobj_format word = ChooseFormat(texture, row, region->width, region->height);
    cobj_surface* primary = image->image.primary;
    cobj_size size{};
    if (primary != nullptr) {
        cobj_surface_get_size(primary, &size);
    }
    // The surface is kept only when size, depth, format word, sampling and internal format all
    // agree. Comparing the whole word means that a level whose layout or compression would now be
    // chosen differently gets a new surface.
    const bool reuse = primary != nullptr && size.width == region->width && size.height == region->height &&
                       image->depth == region->depth && cobj_surface_get_format(primary) == word &&
                       image->image.sampling == 0 && gles_format_entry_equal(&image->image.format, internal) != 0;
    if (reuse) {
        // The extra reference makes both branches equal: from here on this function owns one
        // reference to primary, which it gives back on every way out.
        cobj_surface_retain(primary);
    } else {
        primary = CreateSurface(texture, gles_texture_alloc_flags(texture), region->width, region->height,
                                region->depth, word);
        if (primary == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
            return 0;
        }
    }
    cobj_surface* stencil = nullptr;
    // This format keeps its stencil in a second surface, which is created anew even when the
    // primary one is reused. It is never compressed, so it asks for the plain format directly.
    if (row == kDepth32fStencil8Row) {
        const cobj_format stencil_word = gles_format_gpu_format(context, kStencilIndex8Row, 0, COBJ_LAYOUT_ADAPTIVE_64, 0);
        stencil = CreateSurface(texture, kLevelFlags, region->width, region->height, region->depth, stencil_word);
        if (stencil == nullptr) {
            cobj_surface_release(primary);
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_GPU_MEMORY);
            return 0;
        }
        // The stencil surface is written under a tracker of its own, which has to exist and be
        // linked to the texture before the upload below uses it.
        const int status = gles_image_attach_tracker(&image->image);
        if (status != 0) {
            cobj_surface_release(stencil);
            cobj_surface_release(primary);
            gles_set_internal_error(context, status);
            return 0;
        }
        gles_texture_link_tracker(texture, index, image->image.stencil_tracker, 1);
    }
    int result = 1;
    bool uploaded = false;
    if (HasSource(region)) {
        if (region->source_kind == GLES_IMAGE_SOURCE_SURFACE) {
            const auto* source = static_cast<const gles_image_source_surface*>(region->source);
            // An empty source rectangle fails the definition: the upload is skipped and written
            // stays null.
            if (source->width == 0 || source->height == 0 || source->depth == 0) {
                result = 0;
            }
            region->width = source->width;
            region->height = source->height;
            region->depth = source->depth;
            const gles_framebuffer* read = context->framebuffers.read_framebuffer;
            const uint32_t rotation = read != nullptr ? read->orientation & 3 : 0;
            // The source size is in the read surface's orientation, and a quarter turn exchanges
            // the sides: a 100 by 50 source fills a 50 by 100 region of the level.
            if (rotation == 1 || rotation == 3) {
                const uint32_t swap = region->width;
                region->width = region->height;
                region->height = swap;
            }
        }
        cobj_surface_instance* written =
            result != 0 ? gles_texture_upload_region(texture, index, primary, image->image.active_tracker, region)
                        : nullptr;
        if (written == nullptr) {
            result = 0;
        } else {
            cobj_surface_instance_release(written);
        }
        if (result != 0 && stencil != nullptr) {
            // The stencil half of packed depth and stencil data goes to the
            // level's second surface; without it the level would read
            // undefined stencil, so a failure ends the definition.
            gles_image_region part = *region;
            part.source_format = gles_format_reference(kStencilPartRow);
            cobj_surface_instance* stencil_written =
                gles_texture_upload_region(texture, index, stencil, image->image.stencil_tracker, &part);
            if (stencil_written == nullptr) {
                const gles_error_pair pending = gles_error_save(context);
                // An error already recorded by the transfer stands; out of memory is set only when
                // none is pending, so that the failure is always visible to the application.
                if (pending.kind == GLES_ERROR_NONE) {
                    gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
                }
                result = 0;
            } else {
                cobj_surface_instance_release(stencil_written);
            }
        }
        uploaded = result != 0;
    } else {
        cobj_surface_instance* current = cobj_surface_get_instance(primary);
        if (current != nullptr) {
            cobj_surface_instance_release(current);
        }
        cdeps_tracker_set_state(&texture->tracker, CDEPS_STATE_DEFINED);
    }
    // Store comes before the automatic mipmaps because they are built from the level as the
    // texture now holds it. They are skipped when no data was given, as there is nothing to
    // reduce.
    if (result != 0) {
        *changed |= Store(texture, index, desc, image, internal, primary, stencil, level_size);
        if (uploaded) {
            *changed |= gles_texture_auto_mipmap(texture, index);
        }
    }
    // Gives back this function's references, on success and failure alike; after Store the level
    // no longer depends on them.
    cobj_surface_release(primary);
    if (stencil != nullptr) {
        cobj_surface_release(stencil);
    }
    return result;
}

// Common entry for the three kinds of source. It orders the source and the destination trackers
// with the context before any transfer starts, then hands over to one helper. The returned
// instance is the caller's to release, and null means failure.
cobj_surface_instance* gles_texture_upload_region(gles_texture* texture, uint32_t index, cobj_surface* surface,
                                                  cdeps_tracker* tracker, gles_image_region* region)
{
    gles_context* context = C(texture);
    int status = region->source_tracker != nullptr ? gles_sync_order_resource(context, region->source_tracker) : 0;
    if (status == 0) {
        status = gles_sync_order_resource(context, tracker);
    }
    if (status != 0) {
        gles_set_internal_error(context, status);
        return nullptr;
    }
    cmar_event* event = nullptr;
    cobj_surface_instance* instance = nullptr;
    switch (region->source_kind) {
    case GLES_IMAGE_SOURCE_UNPACK_BUFFER:
        instance = gles_texture_upload_from_buffer(texture, surface, tracker, region, &event);
        break;
    case GLES_IMAGE_SOURCE_SURFACE:
        instance = gles_texture_copy_from_surface(texture, surface, tracker, region, &event);
        break;
    case GLES_IMAGE_SOURCE_MEMORY:
        instance = gles_texture_upload_from_memory(texture, surface, tracker, region, &event);
        break;
    default:
        return nullptr;
    }
    // A transfer that left an event marks the level as just written by the GPU.
    // gles_texture_check_upload_layout compares this stamp with the flush counter: a level stamped
    // 20 still leaves the compressed layout at counter 29, but not at 30. Without an event the
    // stamp stays as it was.
    if (instance != nullptr && event != nullptr) {
        gles_texture_set_level_event(M(texture), index, event);
        gles_texture_image* image = gles_texture_image_at(texture, index);
        if (image != nullptr) {
            image->flush_stamp = context->framebuffers.flush_serial;
        }
    }
    // The helper's reference ends here, after the level event has been set from it.
    if (event != nullptr) {
        cmar_event_release(event);
    }
    return instance;
}

// Describes the client's memory as a CPU image, in place, and has it written into the region.
// Paletted data branches off to a job, and data for an RGB9_E5 surface is first repacked into a
// staging block.
cobj_surface_instance* gles_texture_upload_from_memory(gles_texture* texture, cobj_surface* surface,
                                                       cdeps_tracker* tracker, const gles_image_region* region,
                                                       cmar_event** event)
{
    gles_context* context = C(texture);
    *event = nullptr;
    cobj_surface_instance* instance = nullptr;
    int status = UploadInstance(context, surface, tracker, region, &instance);
    if (status != 0) {
        return nullptr;
    }
    if (gles_format_is_paletted(region->source_format.row)) {
        // Indices are expanded through the palette by a CPU job, after the
        // readers and writers the tracker orders before it.
        if (gles_paletted_upload_schedule(context, instance, tracker, region, event) == 0) {
            cobj_surface_instance_release(instance);
            return nullptr;
        }
        return TrackUpload(context, tracker, instance, event,
                           (DeviceFlags(context) & kDeviceAsyncUploads) != 0);
    }
    gles_pixel_store unpack{};
    gles_get_unpack_state(context, &unpack, static_cast<int32_t>(region->width), static_cast<int32_t>(region->height));
    const uint32_t row = region->source_format.row;
    const cobj_size extent{region->width, region->height, region->depth};
    gles_upload_layout layout{};
    status = gles_format_upload_prepare(context, &layout, row, &extent, &unpack);
    if (status != 0) {
        cobj_surface_instance_release(instance);
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return nullptr;
    }
    const bool async = (DeviceFlags(context) & kDeviceAsyncUploads) != 0;
    // Asynchronous uploads only flush the work that uses the level; otherwise the call also waits
    // for that work to end before the texels are touched.
    status = async ? cdeps_flush_accessors(tracker, nullptr) : gles_resource_flush_and_wait(tracker);
    if (status != 0) {
        cobj_surface_instance_release(instance);
        gles_set_internal_error(context, status);
        return nullptr;
    }
    // The prepared layout turns the unpack state into an offset and strides, so the base already
    // points at the first texel to read.
    const auto* base = static_cast<const uint8_t*>(region->source) + layout.offset;
    cobj_cpu_image image{};
    image.base = reinterpret_cast<uint64_t>(base);
    image.x_step_bits = static_cast<int32_t>(layout.x_step_bits);
    image.x_step_bytes = layout.x_step_bits / 8;
    image.y_step_bits = static_cast<int32_t>(layout.row_pitch_bits);
    image.z_step_bytes = layout.image_stride;
    image.format = layout.format;
    image.extent[0] = region->width;
    image.extent[1] = region->height;
    image.extent[2] = region->depth;
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);
    view.origin[0] = static_cast<uint32_t>(region->x);
    view.origin[1] = static_cast<uint32_t>(region->y);
    view.origin[2] = static_cast<uint32_t>(region->z);
    view.extent[0] = region->width;
    view.extent[1] = region->height;
    view.extent[2] = region->depth;
    const cobj_format destination = cobj_surface_get_format(surface);
    uint8_t* staging = nullptr;
    // Needed when the surface holds shared-exponent texels but the client sends another format.
    // Client data that is already RGB9_E5 goes straight through.
    if (cobj_format_is_rgb9e5(&destination) != 0 && row != kRgb9e5Row) {
        // The staging block is tight: a 5 by 3 image takes 20 bytes per row and 60 per slice. The
        // widening cast comes first, so the products are made in 64 bits.
        const uint64_t row_bytes = static_cast<uint64_t>(region->width) * kRgb9e5Bytes;
        const uint64_t image_bytes = row_bytes * region->height;
        const uint64_t bytes = image_bytes * region->depth;
        // A size of zero asks for one byte, because malloc(0) may return null and would look like
        // a failure.
        staging = static_cast<uint8_t*>(malloc(bytes != 0 ? bytes : 1));
        if (staging == nullptr) {
            cobj_surface_instance_release(instance);
            gles_set_internal_error(context, GLES_STATUS_FAILED);
            return nullptr;
        }
        const gles_rgb9e5_layout from{base,         layout.x_step_bits, layout.row_pitch_bits / 8, layout.image_stride,
                                      region->width, region->height,    region->depth};
        const gles_rgb9e5_destination to{row_bytes, image_bytes};
        gles_pack_rgb9e5(&from, &to, bytes, staging);
        // From here the image describes the staging block, so base, steps, strides and format must
        // all change together; one left over would read it with the client's layout.
        image.base = reinterpret_cast<uint64_t>(staging);
        image.x_step_bits = static_cast<int32_t>(kRgb9e5Bytes * 8);
        image.x_step_bytes = kRgb9e5Bytes;
        image.y_step_bits = static_cast<int32_t>(row_bytes * 8);
        image.z_step_bytes = image_bytes;
        image.format = gles_format_client_word(kRgb9e5Row);
    }
    status = gles_upload_into_surface(context, &image, &view, tracker, 0, event);
    // The staging block ends with the upload call, so that call must not keep a pointer to the
    // image's memory. The same holds for client memory, which the application may change once its
    // GL call returns. Without staging the pointer is null, and free ignores that.
    free(staging);
    if (status != 0) {
        cobj_surface_instance_release(instance);
        if (status != GLES_STATUS_FAILED) {
            gles_set_internal_error(context, status);
        }
        return nullptr;
    }
    return TrackUpload(context, tracker, instance, event, async);
}

cobj_surface_instance* gles_texture_upload_from_buffer(gles_texture* texture, cobj_surface* surface,
                                                       cdeps_tracker* tracker, const gles_image_region* region,
                                                       cmar_event** event)
{
    // The transfer is described here and submitted as a job that reads the unpack buffer, so no
    // texels pass through this function.
    gles_context* context = C(texture);
    *event = nullptr;
    const auto* source = static_cast<const gles_image_source_buffer*>(region->source);
    const uint32_t row = region->source_format.row;
    if (row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_PALETTED) != 0) {
        // Paletted data reaches the levels as the paletted body's own copy
        // (of client memory or of the unpack buffer), never as a buffer
        // transfer: no transfer job expands indices.
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return nullptr;
    }
    gles_pixel_store unpack{};
    gles_get_unpack_state(context, &unpack, static_cast<int32_t>(region->width), static_cast<int32_t>(region->height));
    const cobj_size extent{region->width, region->height, region->depth};
    gles_upload_layout layout{};
    // Preparing the layout before taking an instance means that a failure here has nothing to
    // release.
    if (gles_format_upload_prepare(context, &layout, row, &extent, &unpack) != 0) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return nullptr;
    }
    cobj_surface_instance* instance = nullptr;
    int status = UploadInstance(context, surface, tracker, region, &instance);
    if (status != 0) {
        return nullptr;
    }
    gles_pixel_transfer_request request{};
    // The size covers the skipped part as well: an offset of 16 with 400 bytes spanned gives 416.
    // The source's own offset in the buffer is passed to the job separately.
    request.buffer_layout.size = layout.offset + layout.bytes_spanned;
    request.buffer_layout.start = layout.offset;
    request.buffer_layout.x_step_bits = static_cast<int32_t>(layout.x_step_bits);
    request.buffer_layout.x_step_bytes = layout.x_step_bits / 8;
    request.buffer_layout.row_pitch_bits = static_cast<int32_t>(layout.row_pitch_bits);
    request.buffer_layout.image_pitch = layout.image_stride;
    request.buffer_layout.format = layout.format;
    cobj_surface_view_init(&request.surface_side, instance);
    request.surface_side.origin[0] = static_cast<uint32_t>(region->x);
    request.surface_side.origin[1] = static_cast<uint32_t>(region->y);
    request.surface_side.origin[2] = static_cast<uint32_t>(region->z);
    request.surface_side.extent[0] = region->width;
    request.surface_side.extent[1] = region->height;
    request.surface_side.extent[2] = region->depth;
    request.surface_tracker = tracker;
    const cobj_format destination = cobj_surface_get_format(surface);
    // The same repacking case as for client memory, but here the job is asked to do it through its
    // own staging.
    if (cobj_format_is_rgb9e5(&destination) != 0 && row != kRgb9e5Row) {
        request.rgb9e5_staging = 1;
        request.rgb9e5_format = gles_format_client_word(kRgb9e5Row);
    }
    if (gles_unpack_buffer_job_submit(context, source->buffer, source->offset, &request, event) == 0) {
        cobj_surface_instance_release(instance);
        return nullptr;
    }
    // The event is only tracked by the context here; the level's tracker has already been given to
    // the job in the request.
    if (*event != nullptr && gles_event_track(context, *event) != 0) {
        cmar_event_release(*event);
        *event = nullptr;
        cobj_surface_instance_release(instance);
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return nullptr;
    }
    return instance;
}

cobj_surface_instance* gles_texture_copy_from_surface(gles_texture* texture, cobj_surface* surface,
                                                      cdeps_tracker* tracker, const gles_image_region* region,
                                                      cmar_event** event)
{
    gles_context* context = C(texture);
    *event = nullptr;
    const auto* source = static_cast<const gles_image_source_surface*>(region->source);
    cobj_surface_instance* current = cobj_surface_get_instance(surface);
    // Source and destination are the same layer of the same instance, so no texels move. The
    // instance is returned as if written, with its reference, and the event stays null.
    if (current != nullptr && current == source->instance && static_cast<int32_t>(source->layer) == region->z) {
        return current;
    }
    if (current != nullptr) {
        cobj_surface_instance_release(current);
    }
    if (cobj_surface_get_width(surface) > GLES_FRAMEBUFFER_MAX_SIZE ||
        cobj_surface_get_height(surface) > GLES_FRAMEBUFFER_MAX_SIZE) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DIMENSIONS);
        return nullptr;
    }
    const gles_framebuffer* read = context->framebuffers.read_framebuffer;
    const uint32_t rotation = read != nullptr ? read->orientation & 3 : 0;
    const bool flipped = read != nullptr && read->y_flip != 0;
    const uint32_t row = gles_format_from_pixel_format(cobj_surface_get_format(surface));
    // The GPU can draw only into a format that is renderable, one layer at a time. Anything else,
    // and a target that could not be bound, falls through to the CPU copy below.
    if (region->depth == 1 && row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & GLES_FORMAT_RENDERABLE) != 0) {
        cobj_surface_instance* written = nullptr;
        const int drawn = CopyOnGpu(texture, surface, tracker, region, rotation, flipped, event, &written);
        if (drawn != kGpuUnbound) {
            return written;
        }
    }
    // Only a copy over the whole level may discard what the level held.
    cobj_size size{};
    cobj_surface_get_size(surface, &size);
    const bool whole = region->x == 0 && region->y == 0 && region->width == size.width &&
                       region->height == size.height;
    cobj_surface_instance* instance = nullptr;
    int status = gles_surface_get_instance(tracker, surface, whole ? 1 : 0, &instance);
    if (status == 0) {
        // The CPU writes the destination directly, so pending GPU work on it has to finish first.
        status = gles_resource_flush_and_wait(tracker);
    }
    cobj_surface_instance* readable = nullptr;
    if (status == 0) {
        status = gles_surface_instance_for_cpu(context, source->instance, region->source_tracker, &readable);
    }
    if (status != 0) {
        // The destination instance may have been obtained before a later step failed, so it is
        // released whichever step that was.
        if (instance != nullptr) {
            cobj_surface_instance_release(instance);
        }
        gles_set_internal_error(context, status == GLES_STATUS_FAILED ? GLES_STATUS_FAILED : status);
        return nullptr;
    }
    cobj_surface_view destination;
    cobj_surface_view_init(&destination, instance);
    destination.origin[0] = static_cast<uint32_t>(region->x);
    destination.origin[1] = static_cast<uint32_t>(region->y);
    destination.origin[2] = static_cast<uint32_t>(region->z);
    destination.extent[0] = region->width;
    destination.extent[1] = region->height;
    destination.extent[2] = 1;
    // The source rectangle in the read surface's own orientation.
    const bool quarter = rotation == 1 || rotation == 3;
    // The region is sized for the destination. After a quarter turn a 50 by 100 region comes from
    // a 100 by 50 source box.
    const uint32_t source_width = quarter ? region->height : region->width;
    const uint32_t source_height = quarter ? region->width : region->height;
    // Without a turn or flip the two surfaces line up texel for texel, and a view-to-view copy is
    // enough.
    if (rotation == 0 && !flipped) {
        cobj_surface_view from;
        cobj_surface_view_init(&from, readable);
        from.origin[0] = static_cast<uint32_t>(source->x);
        from.origin[1] = static_cast<uint32_t>(source->y);
        from.origin[2] = source->layer;
        from.extent[0] = region->width;
        from.extent[1] = region->height;
        from.extent[2] = 1;
        status = cobj_surface_view_copy(&destination, &from);
    } else {
        cobj_plane_request request{};
        request.instance = readable;
        request.box = cobj_box{static_cast<uint32_t>(source->x), static_cast<uint32_t>(source->y), source->layer,
                               source_width, source_height, 1};
        cobj_cpu_image plane{};
        cobj_memory_copy* mapping = nullptr;
        status = cobj_plane_open_cpu_image(&request, &plane, &mapping);
        if (status == 0) {
            // The turn is done purely with strides: the mapped source is described a second time
            // with a moved base and other steps, and an ordinary copy then reads it in destination
            // order.
            const Walk walk = RotatedWalk(rotation, flipped, plane.x_step_bits, plane.y_step_bits, source_width,
                                          source_height);
            cobj_cpu_image walked = plane;
            walked.base = plane.base + walk.start_bits / 8;
            walked.x_step_bits = static_cast<int32_t>(walk.pixel_bits);
            // A negative step wraps to a huge unsigned value; added to a 64-bit address it wraps
            // back, which amounts to stepping backwards.
            walked.x_step_bytes = static_cast<uint64_t>(walk.pixel_bits / 8);
            walked.y_step_bits = static_cast<int32_t>(walk.row_bits);
            // The origin is zero because the base already points at the first texel. The extents
            // are the destination's, as the steps have taken over the exchange of axes.
            walked.origin[0] = 0;
            walked.origin[1] = 0;
            walked.extent[0] = region->width;
            walked.extent[1] = region->height;
            walked.extent[2] = 1;
            status = cobj_surface_view_copy_from_memory(&destination, &walked);
            // The mapping has to outlive the copy, since the walked image points into it.
            cobj_memory_copy_release(mapping);
        }
    }
    cobj_surface_instance_release(readable);
    if (status != 0) {
        cobj_surface_instance_release(instance);
        // Status 1 is reported as a lack of memory, and every other failure as an invalid
        // operation.
        if (status == 1) {
            gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        } else {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_PACKED_TYPE_FORMAT);
        }
        return nullptr;
    }
    return instance;
}

// The rectangle holds the destination x, y and layer in entries 0 to 2, and the read x, y, width
// and height in 3 to 6. The result is nonzero when the texture changed; 0 covers failure and an
// empty copy as well as no change.
int gles_texture_copy_from_read_framebuffer(gles_context* context, gles_texture* texture, uint32_t index,
                                            const int32_t* rectangle)
{
    gles_texture_image* image = gles_texture_image_at(texture, index);
    if (image == nullptr || image->image.primary == nullptr) {
        return 0;
    }
    int32_t read[4] = {rectangle[3], rectangle[4], rectangle[5], rectangle[6]};
    if (gles_read_framebuffer_prepare(context, read) == 0) {
        return 0;
    }
    gles_framebuffer* fb = context->framebuffers.read_framebuffer;
    // From here the read rectangle is in the surface's own orientation, and it is clipped against
    // the surface. The unconverted values stay in rectangle and are needed again for the
    // destination offset.
    gles_framebuffer_rect_to_surface(context, 1, read);
    int32_t width = 0;
    int32_t height = 0;
    if (fb->frame_manager != nullptr) {
        width = static_cast<int32_t>(cframe_manager_get_width(fb->frame_manager));
        height = static_cast<int32_t>(cframe_manager_get_height(fb->frame_manager));
    } else {
        width = fb->width;
        height = fb->height;
    }
    int32_t clipped[4] = {read[0], read[1], read[2], read[3]};
    gles_rect_clip(clipped, width, height);
    // A read area wholly outside the framebuffer copies nothing, sets no error here and leaves the
    // level as it was.
    if (clipped[2] == 0 || clipped[3] == 0) {
        return 0;
    }
    gles_copy_request request{};
    request.x = clipped[0];
    request.y = clipped[1];
    request.layer = 0;
    request.destination_format = image->image.primary != nullptr ? cobj_surface_get_format(image->image.primary) : 0;
    gles_copy_source source{};
    cdeps_tracker* source_tracker = nullptr;
    if (gles_read_framebuffer_source(context, &source, &request, &source_tracker) == 0) {
        return 0;
    }
    // The read is ordered through the resolve's tracker, or one of its own
    // when the read surface has none.
    cdeps_tracker temporary;
    // Remembered because only a tracker initialised here may be terminated at the end; one that
    // came with the source belongs to others.
    const bool own_tracker = source_tracker == nullptr;
    if (own_tracker) {
        if (cdeps_tracker_init(&temporary, context->driver_context) != 0) {
            cobj_surface_instance_release(source.instance);
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return 0;
        }
        source_tracker = &temporary;
    }
    int32_t x_offset = rectangle[0];
    int32_t y_offset = rectangle[1];
    // Texels left of or below the framebuffer are skipped, not moved. Reading 8 texels from x = -3
    // to destination x = 10 writes 5 texels starting at 13, so the three before them keep their
    // values.
    if (rectangle[3] < 0) {
        x_offset -= rectangle[3];
    }
    if (rectangle[4] < 0) {
        y_offset -= rectangle[4];
    }
    const uint32_t rotation = fb->orientation & 3;
    uint32_t copy_width = static_cast<uint32_t>(clipped[2]);
    uint32_t copy_height = static_cast<uint32_t>(clipped[3]);
    // The clipped size is in surface orientation, while the region wants the level's, so a quarter
    // turn exchanges width and height here. The source description below keeps them unexchanged.
    if (rotation == 1 || rotation == 3) {
        const uint32_t swap = copy_width;
        copy_width = copy_height;
        copy_height = swap;
    }
    if (image->image.active_tracker->state == CDEPS_STATE_UNDEFINED) {
        cdeps_tracker_set_state(image->image.active_tracker, CDEPS_STATE_DEFINED);
    }
    // The region points at this local object, which is fine because the upload uses it only during
    // the call.
    const gles_image_source_surface from{source.instance, clipped[0], clipped[1], source.attachment_layer,
                                         static_cast<uint32_t>(clipped[2]), static_cast<uint32_t>(clipped[3]), 1};
    gles_image_region region{};
    region.x = x_offset;
    region.y = y_offset;
    region.z = rectangle[2];
    region.width = copy_width;
    region.height = copy_height;
    region.depth = 1;
    region.source_kind = GLES_IMAGE_SOURCE_SURFACE;
    region.source_tracker = source_tracker;
    region.source = &from;
    int changed = 0;
    cobj_surface_instance* written =
        gles_texture_upload_region(texture, index, image->image.primary, image->image.active_tracker, &region);
    if (written != nullptr) {
        cobj_surface_instance_release(written);
        // A nonzero result from attaching means the level's attachment changed, so views built on
        // the old one are dropped and the caller is told.
        if (gles_texture_attach_level(texture, index) != 0) {
            gles_texture_drop_views(texture, 0);
            changed = 1;
        }
        changed |= gles_texture_auto_mipmap(texture, index);
    } else if (gles_error_save(context).kind == GLES_ERROR_NONE) {
        // Never a silent failure; an error the transfer recorded stands.
        gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
    }
    // Both releases come after the transfer, which read through the source instance and ordered
    // itself by this tracker.
    if (own_tracker) {
        cdeps_tracker_term(&temporary);
    }
    cobj_surface_instance_release(source.instance);
    return changed;
}
