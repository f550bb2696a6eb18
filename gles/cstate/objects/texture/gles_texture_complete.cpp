// Texture completeness and sampling views.
#include "gles/cstate/objects/texture/gles_texture_complete.h"

#include "gles/base/cctx_context.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"

namespace {

// Format table: the last row, the rows of integer colour formats and of
// GL_STENCIL_INDEX8, and the usage flags read here.
constexpr uint32_t kLastRow = 152;
constexpr uint32_t kFirstIntegerRow = 122;
constexpr uint32_t kLastIntegerRow = 146;
constexpr uint32_t kStencilIndex8Row = 25;
constexpr uint32_t kRowNotFilterable = 0x20000;
constexpr uint32_t kRowDepth = 0x2000;
// Rows whose own swizzle composes with the texture's: luminance, alpha and
// depth.
bool ComposesSwizzle(uint32_t row)
{
    return (row >= 7 && row <= 16) || row == 21 || row == 23 || row == 24 || row == 98;
}
// Pixel format ids of the depth and depth-stencil formats (127 is stencil
// only).
constexpr uint32_t kFirstDepthId = 124;
constexpr uint32_t kLastDepthId = 130;
constexpr uint32_t kStencilOnlyId = 127;
// The id takes the nine bits from 12 to 20 of a format word: 0x7C000 in those bits reads as 124,
// the first depth id.
constexpr unsigned kFormatIdShift = 12;
constexpr uint64_t kFormatIdMask = 0x1FF;
// The texture's own flags the sampler's replace when one is bound.
constexpr uint32_t kFlagOwnSampling = 1u << 20;
// Device flag: external textures take any wrap.
constexpr uint32_t kDeviceExternalWraps = 0x400;
// Sampling flag bits after the shift: usable base, filterable, linear,
// compare, mipmaps.
constexpr uint32_t kA = 1u << 0;
constexpr uint32_t kB = 1u << 1;
constexpr uint32_t kL = 1u << 2;
constexpr uint32_t kC = 1u << 3;
constexpr uint32_t kM = 1u << 4;
constexpr uint32_t kLodUnits = 64;
// The level span is masked to ten bits, so the largest scaled range is 1023 * 64 = 65472, which
// still fits the 16-bit argument.
constexpr uint32_t kLevelBits = 0x3FF;

// Replaces the old completeness bits with the new state, which gles_texture_completeness then
// returns without repeating the check. Zero in those bits stands for not yet known.
uint32_t Store(gles_texture* texture, uint32_t state)
{
    texture->flags = (texture->flags & ~GLES_TEXTURE_FLAG_COMPLETENESS) | state;
    return state;
}

uint32_t Index(const gles_texture* texture, uint32_t level, uint32_t layer, uint32_t face)
{
    return gles_texture_grid_index(level, layer, face, texture->layers, texture->faces);
}

const gles_texture_image* ImageAt(const gles_texture* texture, uint32_t level, uint32_t layer, uint32_t face)
{
    return gles_texture_image_at(texture, Index(texture, level, layer, face));
}

// Rows beyond the table read as having no flags, which keeps the lookup in bounds.
uint32_t RowFlags(uint32_t row)
{
    return row <= kLastRow ? gles_format_table[row].flags : 0;
}

// Stencil mode falls back to the primary surface when the image has no stencil surface of its own.
cobj_surface* SampledSurface(const gles_texture* texture, const gles_texture_image* image)
{
    if ((texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0 && image->image.stencil != nullptr) {
        return image->image.stencil;
    }
    return image->image.primary;
}

// Bits masked out here can't influence the choice of view later: multisample targets lose the
// mipmap bit, and buffers lose the linear bit as well.
uint32_t TargetMask(uint32_t target)
{
    switch (target) {
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        return kA | kB | kL | kC;
    case GLES_TEXTURE_KIND_BUFFER:
        return kA | kB | kC;
    default:
        return kA | kB | kL | kC | kM;
    }
}

// Codes 0 to 3 select a component, and higher ones are passed on unchanged. YUV formats ignore the
// texture's own swizzle and use a fixed order.
void Swizzle(gles_texture* texture, const gles_texture_image* base)
{
    const cobj_format word = gles_format_to_pixel_format(&base->image.format);
    int32_t codes[4];
    if (cobj_format_is_yuv(&word) != 0) {
        // A three-component format reads alpha as one.
        const bool four = cobj_swizzle.get[3](&word) != 5;
        const int32_t yuv[4] = {0, 1, 2, four ? 3 : 5};
        for (uint32_t c = 0; c < 4; ++c) {
            codes[c] = yuv[c];
        }
    } else {
        const bool compose = ComposesSwizzle(base->image.format.row) ||
                             (texture->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t code = texture->swizzle[c];
            // Composing looks the requested component up in the format's own swizzle. If the
            // texture asks for component 3 and the format answers 5 there, the result is 5, so
            // alpha reads as one.
            codes[c] = static_cast<int32_t>(compose && code < 4 ? cobj_swizzle.get[code](&word) : code);
        }
    }
    cobj_texture_set_swizzle(texture->surface, codes);
}

// Both ends are included. An empty range, where from is greater than to, gives true, as happens
// for a single level with one layer and one face. A missing image anywhere in the range gives
// false.
bool SameFormats(const gles_texture* texture, const gles_texture_image* base, uint32_t from, uint32_t to)
{
    for (uint32_t index = from; index <= to; ++index) {
        const gles_texture_image* image = gles_texture_image_at(texture, index);
        if (image == nullptr || gles_format_entry_equal(&image->image.format, &base->image.format) == 0) {
            return false;
        }
    }
    return true;
}

bool IsDepthView(cobj_surface_instance* view)
{
    if (view == nullptr) {
        return false;
    }
    cobj_surface_body* body = cobj_surface_instance_body(view);
    if (body == nullptr) {
        return false;
    }
    const auto id = static_cast<uint32_t>((body->format >> kFormatIdShift) & kFormatIdMask);
    return id >= kFirstDepthId && id <= kLastDepthId && id != kStencilOnlyId;
}

// Comparing against a depth view doesn't need a filterable format, so null tells the caller to
// keep the texture's own view. In other cases the placeholder is returned, which can itself be
// null when the target has none.
cobj_surface_instance* DepthTest(gles_texture* texture, uint32_t flags)
{
    if ((flags & kC) != 0 && IsDepthView(texture->sampling[0])) {
        return nullptr;
    }
    return gles_texture_default_view(texture->base.context, texture->target, texture);
}

}  // namespace

// Returns a layer count, not an index, and at least 1. Only face 0 is examined, and a layer counts
// when its image has a primary surface.
uint32_t gles_texture_highest_layer(const gles_texture* texture, uint32_t first, uint32_t last)
{
    if (texture->levels == 0) {
        return 1;
    }
    if (last >= texture->levels) {
        last = texture->levels - 1u;
    }
    uint32_t answer = 0;
    for (uint32_t level = first; level <= last; ++level) {
        // The scan runs down from the top and stops at the best count so far. With 6 layers, a
        // first level filled up to index 2 gives 3; a next level filled up to index 4 raises it to
        // 5 after two probes.
        for (uint32_t layer = texture->layers; layer > answer; --layer) {
            const gles_texture_image* image = ImageAt(texture, level, layer - 1, 0);
            if (image != nullptr && image->image.primary != nullptr) {
                answer = layer;
                break;
            }
        }
    }
    return answer != 0 ? answer : 1;
}

int gles_texture_base_is_depth(const gles_texture* texture)
{
    // A negative base level is read as level 0.
    const auto base = static_cast<uint32_t>(texture->base_level < 0 ? 0 : texture->base_level);
    const gles_texture_image* image = ImageAt(texture, base, 0, 0);
    if (image == nullptr) {
        return 0;
    }
    const uint32_t row = image->image.format.row;
    return row <= kLastRow && (RowFlags(row) & kRowDepth) != 0 && gles_format_table[row].format_id != 0 ? 1 : 0;
}

// Loads the sampled surfaces into the texture surface, sets its format, layers, size and swizzle,
// then tries the whole mip chain and, if that fails, the base level alone. The result is one of
// three states: no base, base only or mipmap complete. Early returns for a missing base leave the
// texture surface as it was.
uint32_t gles_texture_check_complete(gles_texture* s)
{
    int64_t b = s->base_level;
    int64_t x = s->max_level;
    s->flags &= ~GLES_TEXTURE_FLAG_VIEWS_MOVED;
    const uint32_t levels = s->levels;
    const uint32_t faces = s->faces;
    const uint32_t layers = s->layers;
    // Immutable textures have their range clamped to the levels that exist: with 5 levels, base 7
    // and max 1000 both become 4. The maximum is then raised to the base if it lies below. Other
    // textures keep their values, so a base out of range is caught by the next test. Checking for
    // zero levels first keeps levels - 1 from wrapping.
    if ((s->flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0 && levels != 0) {
        b = b < levels - 1 ? b : levels - 1;
        x = x < levels - 1 ? x : levels - 1;
        x = x > b ? x : b;
    }
    if (b < 0 || b >= levels || s->surface == nullptr) {
        return Store(s, GLES_TEXTURE_NO_BASE);
    }
    const auto base_level = static_cast<uint32_t>(b);
    const gles_texture_image* base = ImageAt(s, base_level, 0, 0);
    if (base == nullptr) {
        return Store(s, GLES_TEXTURE_NO_BASE);
    }
    // Forces the slots to be loaded again, since they may still hold primary surfaces where
    // stencil ones are now to be sampled.
    if ((s->flags & GLES_TEXTURE_FLAG_STENCIL_MODE) != 0 && base->image.stencil != nullptr) {
        s->levels_stale = 1;
    }
    cobj_surface* base_surface = SampledSurface(s, base);
    if (base_surface == nullptr) {
        return Store(s, GLES_TEXTURE_NO_BASE);
    }
    cobj_size size{};
    cobj_surface_get_size(base_surface, &size);
    uint32_t largest = size.width > size.height ? size.width : size.height;
    largest = size.depth > largest ? size.depth : largest;
    const cobj_size widest{largest, 0, 0};
    // Used as the number of levels in a full chain from the base size. With base 1 and n 5 the
    // chain ends at level 5, or at 3 if the maximum level is 3.
    const int64_t n = cobj_size_bits(&widest);
    const int64_t e = b + n - 1 < x ? b + n - 1 : x;
    const int64_t top = e > b ? e : b;
    // Only the loading loop is limited to existing levels. The value e stays unlimited, so a chain
    // that needs more levels than there are fails the test further down: with 4 levels and e 5,
    // levels up to 3 are loaded and the texture isn't mipmap complete.
    const auto last = static_cast<uint32_t>(top < levels - 1 ? top : levels - 1);
    if (s->levels_stale != 0) {
        for (uint32_t level = base_level; level <= last; ++level) {
            for (uint32_t layer = 0; layer < layers; ++layer) {
                for (uint32_t face = 0; face < faces; ++face) {
                    const gles_texture_image* image = ImageAt(s, level, layer, face);
                    // Slots are counted from the base level, which therefore starts at slot 0.
                    // With 6 faces, 1 layer and base 1, face 3 of level 2 goes to 3 + 6 * (0 + 1 *
                    // 1) = 9. Missing images store null, which clears what the slot held before.
                    const uint64_t slot = face + static_cast<uint64_t>(faces) * (layer + (level - base_level) * layers);
                    (void)cobj_texture_set_level_surface(s->surface, slot,
                                                         image != nullptr ? SampledSurface(s, image) : nullptr);
                }
            }
        }
        s->levels_stale = 0;
    }
    const uint32_t row = base->image.format.row;
    if (row > kLastRow || (RowFlags(row) & kRowNotFilterable) == 0) {
        s->flags |= GLES_TEXTURE_FLAG_FILTERABLE;
    } else {
        s->flags &= ~GLES_TEXTURE_FLAG_FILTERABLE;
    }
    (void)cobj_texture_set_format(s->surface, cobj_surface_get_format(base_surface));
    cobj_surface_get_size(base_surface, &size);
    uint32_t layer_count = 1;
    // A 3D texture has its depth in the size and no layer count, so layer_count stays 1 for the
    // index computed below.
    if (s->target != GLES_TEXTURE_KIND_3D) {
        if (layers > 1) {
            layer_count = gles_texture_highest_layer(s, base_level, last);
        }
        (void)cobj_texture_set_layers(s->surface, layer_count);
        if (s->target == GLES_TEXTURE_KIND_BUFFER) {
            // Overrides the flag the format has just set: buffer textures count as not filterable
            // whatever their format.
            s->flags &= ~GLES_TEXTURE_FLAG_FILTERABLE;
        }
    }
    (void)cobj_texture_set_size(s->surface, size.width, size.height, size.depth);
    Swizzle(s, base);
    uint32_t state = 0;
    // Fails when the maximum level lies below the base, or when the chain runs past the levels
    // that exist; both fall through to the base-only attempt.
    if (b <= e && e < levels) {
        const auto span = static_cast<uint32_t>(e - b) & kLevelBits;
        // The range is relative to the base level: base 1 and end 4 give a span of 3 and an upper
        // limit of 192.
        cobj_texture_set_lod_range(s->surface, 0, static_cast<uint16_t>(span * kLodUnits));
        s->effective_base = static_cast<int32_t>(b);
        s->effective_max = static_cast<int32_t>(e);
        if (cobj_texture_check(s->surface) == 0) {
            // Begins just after the base image, which needs no comparison with itself, and runs to
            // the last face of the last counted layer of level e. Immutable storage is allocated
            // with one format for all its levels, so the comparison is skipped for it.
            const uint32_t first = Index(s, base_level, 0, 0) + 1;
            const uint32_t end = Index(s, static_cast<uint32_t>(e), layer_count - 1, faces - 1);
            if ((s->flags & GLES_TEXTURE_FLAG_IMMUTABLE) != 0 || SameFormats(s, base, first, end)) {
                state = GLES_TEXTURE_MIPMAP_COMPLETE;
            }
        }
    }
    // The failed attempt may have left a wider level range, a layer count taken from all levels
    // and other effective levels. These are set back to the base level alone before the surface is
    // checked again.
    if (state == 0) {
        if (layers > 1) {
            (void)cobj_texture_set_layers(s->surface, gles_texture_highest_layer(s, base_level, base_level));
        }
        cobj_texture_set_lod_range(s->surface, 0, 0);
        s->effective_base = 0;
        s->effective_max = 0;
        state = cobj_texture_check(s->surface) == 0 ? GLES_TEXTURE_BASE_ONLY : GLES_TEXTURE_NO_BASE;
    }
    // The precision ASTC blocks decode to: RGBA8 and RGB9_E5 have their
    // modes, anything else is the full-precision default.
    const int32_t astc_mode = s->astc_precision == GL_RGBA8 ? 1 : (s->astc_precision == GL_RGB9_E5 ? 2 : 0);
    (void)cobj_texture_set_format_hint(s->surface, astc_mode);
    return Store(s, state);
}

// The full check runs only when the stored bits are zero, so whatever changes the texture must
// clear them for the change to be noticed.
uint32_t gles_texture_completeness(gles_texture* texture)
{
    const uint32_t state = texture->flags & GLES_TEXTURE_FLAG_COMPLETENESS;
    return state != 0 ? state : gles_texture_check_complete(texture);
}

// Picks the placeholder read in place of a texture that can't be sampled. Integer and
// stencil-index formats use set 1, and anything else, including no texture or no image, uses set
// 0. The pointer is borrowed: a caller that stores it must retain it.
cobj_surface_instance* gles_texture_default_view(gles_context* context, uint32_t target, const gles_texture* texture)
{
    uint32_t set = 0;
    if (texture != nullptr) {
        int32_t b = texture->base_level;
        // An unusable base level falls back to level 0, which is enough to find out the kind of
        // format.
        if (b > texture->max_level || b < 0 || static_cast<uint32_t>(b) >= texture->levels) {
            b = 0;
        }
        const gles_texture_image* image = ImageAt(texture, static_cast<uint32_t>(b), 0, 0);
        if (image != nullptr) {
            const uint32_t row = image->image.format.row;
            if ((row >= kFirstIntegerRow && row <= kLastIntegerRow) || row == kStencilIndex8Row) {
                set = 1;
            }
        }
    }
    if (target >= CCTX_PLACEHOLDER_TARGETS) {
        return nullptr;
    }
    return context->driver_context->gl.placeholders[set][target];
}

// Fills the two sampling views: index 0 for sampling without mipmaps, index 1 for sampling with
// them. Each entry owns its own reference, even when both point to the same instance.
void gles_texture_build_views(gles_texture* s)
{
    const uint32_t state = gles_texture_completeness(s);
    cobj_surface_instance* primary = nullptr;
    cobj_surface_instance* secondary = nullptr;
    if (state == GLES_TEXTURE_NO_BASE) {
        primary = gles_texture_default_view(s->base.context, s->target, s);
        secondary = primary;
        if (primary != nullptr) {
            // Two references, because both entries will hold this one instance.
            cobj_surface_instance_retain(primary);
            cobj_surface_instance_retain(secondary);
        }
    } else {
        primary = s->surface != nullptr ? cobj_texture_get_instance(s->surface) : nullptr;
        if (primary == nullptr) {
            // No instance to sample: no views, and the default is read.
            gles_texture_drop_views(s, 0);
            return;
        }
        // Only the base level is usable, so mipmapped sampling gets the placeholder while sampling
        // without mipmaps still reads the texture.
        if (state == GLES_TEXTURE_BASE_ONLY) {
            secondary = gles_texture_default_view(s->base.context, s->target, s);
            if (secondary != nullptr) {
                cobj_surface_instance_retain(secondary);
            }
        } else {
            secondary = primary;
            cobj_surface_instance_retain(secondary);
        }
    }
    // The new references are taken before the old views go, so an instance that appears in both
    // outlives the exchange.
    gles_texture_drop_views(s, 0);
    s->sampling[0] = primary;
    s->sampling[1] = secondary;
    if (primary != nullptr) {
        gles_texture_rebind_units(s);
    }
}

// Chooses the view a unit samples, from the texture's state and the sampler object bound there.
// The result is borrowed. With build 0 and no views it returns null and leaves both outputs
// untouched.
cobj_surface_instance* gles_texture_get_level_surface(gles_texture* s, int build, uint32_t unit, int* mipmap,
                                                      int* no_sampler)
{
    if (s->sampling[0] == nullptr) {
        if (build == 0) {
            return nullptr;
        }
        gles_texture_build_views(s);
        if (s->sampling[0] == nullptr) {
            // The texture surface gave no instance: nothing of the
            // texture can be read, so the default is.
            return gles_texture_default_view(s->base.context, s->target, s);
        }
    }
    gles_context* context = s->base.context;
    const uint32_t target = s->target;
    const uint32_t f = s->flags;
    const uint32_t k = TargetMask(target);
    const gles_sampler_slave* sampler = nullptr;
    // Moves the texture's bits 1 to 5 down to the five positions named above, then removes those
    // that the target doesn't have.
    uint32_t flags = (f >> 1) & k;
    if ((f & kFlagOwnSampling) == 0) {
        if (context->api_version != GLES_API_ES1) {
            sampler = gles_sampler_bound(context, unit);
        }
        // Written only when the texture doesn't insist on its own sampling state, so the caller
        // has to give it a value beforehand.
        if (no_sampler != nullptr) {
            *no_sampler = sampler == nullptr ? 1 : 0;
        }
        if (sampler != nullptr) {
            const uint32_t own = (sampler->flags & GLES_SAMPLER_FLAG_LINEAR ? kL : 0) |
                                 (sampler->flags & GLES_SAMPLER_FLAG_COMPARE ? kC : 0) |
                                 (sampler->flags & GLES_SAMPLER_FLAG_MIPMAP ? kM : 0);
            // The sampler decides linear, compare and mipmap; usable base and filterable describe
            // the image and still come from the texture.
            flags = (((f >> 1) & (kA | kB)) | own) & k;
        }
    }
    if (mipmap != nullptr) {
        *mipmap = (flags & kM) != 0 ? 1 : 0;
    }
    if ((flags & kA) == 0 || target == GLES_TEXTURE_KIND_2D_MULTISAMPLE ||
        target == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY) {
        return s->sampling[0];
    }
    if (target == GLES_TEXTURE_KIND_EXTERNAL) {
        // External textures have a single level, so a mipmap filter makes them incomplete and the
        // placeholder is read.
        if ((flags & kM) != 0) {
            return gles_texture_default_view(context, target, s);
        }
        if (sampler != nullptr && (context->driver_context->application_flags & kDeviceExternalWraps) == 0) {
            const gles_sampler_word word = sampler->record.word;
            // A wrap mode still at its default is exempt; only one that differs from clamp to edge
            // after being set counts against the texture.
            const bool wrap_t = sampler->wrap_t_default == 0 &&
                                gles_sampler_word_get(word, GLES_SAMPLER_WRAP_T) !=
                                    static_cast<int32_t>(GLES_SAMPLER_WRAP_CLAMP_TO_EDGE);
            const bool wrap_s = sampler->wrap_s_default == 0 &&
                                gles_sampler_word_get(word, GLES_SAMPLER_WRAP_S) !=
                                    static_cast<int32_t>(GLES_SAMPLER_WRAP_CLAMP_TO_EDGE);
            if (wrap_t || wrap_s) {
                return gles_texture_default_view(context, target, s);
            }
        }
        if ((flags & kL) != 0 && (flags & kB) == 0) {
            cobj_surface_instance* fallback = DepthTest(s, flags);
            if (fallback != nullptr) {
                return fallback;
            }
        }
        return s->sampling[0];
    }
    // Linear filtering of a format that can't be filtered makes the texture incomplete, except for
    // depth comparison. If there is no placeholder, the choice falls through to the texture's own
    // views.
    if ((flags & kL) != 0 && (flags & kB) == 0) {
        cobj_surface_instance* fallback = DepthTest(s, flags);
        if (fallback != nullptr) {
            return fallback;
        }
    }
    return (flags & kM) != 0 ? s->sampling[1] : s->sampling[0];
}

void gles_texture_rebind_units(gles_texture* s)
{
    gles_context* context = s->base.context;
    // Counts down to unit 0 without the unsigned index wrapping inside the body. Unit 37 is bit 5
    // of mask word 1. The mask only nominates a unit; the context's binding must also name this
    // texture before its slot is refreshed.
    for (uint32_t unit = GLES_TEXTURE_UNITS_MAX; unit-- > 0;) {
        if ((s->unit_mask[unit / 32] & (1u << (unit % 32))) == 0 || s->sampling[0] == nullptr ||
            context->textures.bindings[s->target][unit] != s) {
            continue;
        }
        (void)gles_texture_slot_refresh(context, s->target, unit);
    }
}

// Brings the slots of one unit up to date for every target with a texture bound. Units out of
// range are ignored.
void gles_texture_unit_refresh(gles_context* context, uint32_t unit)
{
    if (unit >= GLES_TEXTURE_UNITS_MAX) {
        return;
    }
    // ES 1 contexts have no sampler objects, so the lookup is skipped for them.
    const bool object = context->api_version != GLES_API_ES1 && gles_sampler_bound(context, unit) != nullptr;
    for (uint32_t target = 0; target < GLES_TEXTURE_TARGETS; ++target) {
        gles_texture* s = context->textures.bindings[target][unit];
        if (s == nullptr) {
            continue;
        }
        if (s->sampling[0] == nullptr) {
            // No views to choose from: only the sampling state follows
            // the unit's binding.
            gles_texture_slot_store(context, target, unit, nullptr,
                                    object ? GLES_TEXTURE_SLOT_OBJECT : GLES_TEXTURE_SLOT_UNLINK);
            continue;
        }
        (void)gles_texture_slot_refresh(context, target, unit);
    }
}
