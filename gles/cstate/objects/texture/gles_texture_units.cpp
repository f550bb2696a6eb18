// Image units and the colour conversion of external YUV textures.
#include "gles/cstate/objects/texture/gles_texture_units.h"

// Turns context state into the values that shaders and state queries read. The image unit getters
// go through Unit, which answers an index out of range with static defaults, so they need no range
// check of their own. The YUV path runs from a bound external texture to its level-0 format word,
// from that word to a class number and from the class to matrix rows. The lookups by target and
// unit use BoundAt for the range check, and those that need a size take it from BaseImage, which
// may give the crop size in place of the surface size.
#define GL_GLEXT_PROTOTYPES 1
#include <GLES3/gl32.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_complete.h"

namespace {

// Pixel format word: full range, and the colour standard.
constexpr unsigned kStandardShift = 36;
// Four bits wide, so the standard is read from bits 36 to 39 of the word.
constexpr uint64_t kStandardMask = 0xF;
constexpr uint32_t kStandard601 = 3;
constexpr uint32_t kStandard709 = 4;
constexpr uint32_t kStandard2020 = 6;

// Each class as nine distinct values, expanded by one pattern into the
// three rows of (V, Y, U, offset): R (c0, y, 0, r), G (g0, y, g2, g), B
// (0, y, b2, b).
constexpr uint32_t kValues = 9;
// Index of the ninth value, which is 0.0 in every class; the pattern names it where a row has no
// share of V or U.
constexpr uint32_t kZero = 8;
// Row r, column c is entry r * 4 + c. G is entries 4 to 7, the indices 3, 1, 4, 5, which for class
// 1 give -0.812968, 1.164384, -0.391762 and 0.531668.
constexpr uint8_t kPattern[12] = {0, 1, kZero, 2, 3, 1, 4, 5, kZero, 1, 6, 7};
// Indexed by class - 1. The offsets fold in the bias of the samples: for R in BT.601 limited,
// -(1.164384 * 16/255 + 1.596027 * 128/255) is about -0.8742.
constexpr float kClasses[6][kValues] = {
    // BT.601 limited, full
    {1.596027f, 1.164384f, -0.874202f, -0.812968f, -0.391762f, 0.531668f, 2.017232f, -1.085631f, 0.0f},
    {1.402f, 1.0f, -0.703749f, -0.714136f, -0.344136f, 0.531211f, 1.772f, -0.889475f, 0.0f},
    // BT.709 limited, full
    {1.792741f, 1.164384f, -0.972945f, -0.532909f, -0.213249f, 0.301483f, 2.112402f, -1.133402f, 0.0f},
    {1.5748f, 1.0f, -0.790488f, -0.468124f, -0.187324f, 0.329009f, 1.8556f, -0.931438f, 0.0f},
    // BT.2020 limited, full
    {1.683611f, 1.167808f, -0.915688f, -0.652337f, -0.187877f, 0.347459f, 2.148072f, -1.148145f, 0.0f},
    {1.4746f, 1.0f, -0.738021f, -0.571353f, -0.164553f, 0.368313f, 1.8814f, -0.94162f, 0.0f},
};

// The defaults are one static object shared by all callers, so the result is const. They must stay
// equal to what gles_image_unit_defaults writes, or a unit out of range would answer differently
// from a cleared one.
const gles_image_unit* Unit(gles_context* context, uint32_t unit)
{
    static const gles_image_unit kDefaults = {nullptr, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32UI};
    return unit < GLES_IMAGE_UNITS ? &context->textures.image_units[unit] : &kDefaults;
}

}  // namespace

// Overwrites the texture pointer without releasing it, so a unit that still holds a reference has
// to go through gles_image_unit_clear.
void gles_image_unit_defaults(gles_image_unit* unit)
{
    unit->texture = nullptr;
    unit->level = 0;
    unit->layered = GL_FALSE;
    unit->layer = 0;
    unit->access = GL_READ_ONLY;
    unit->format = GL_R32UI;
}

// The release comes first because the defaults null the pointer, after which the reference could
// not be given back. Clearing an empty unit only rewrites the defaults.
void gles_image_unit_clear(gles_image_unit* unit)
{
    if (unit->texture != nullptr) {
        gles_texture_release(unit->texture);
    }
    gles_image_unit_defaults(unit);
}

uint32_t gles_bound_image_name(gles_context* context, uint32_t unit)
{
    const gles_texture* texture = Unit(context, unit)->texture;
    return texture != nullptr ? gles_texture_name(texture) : 0;
}

int32_t gles_image_unit_get_level(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->level;
}

uint8_t gles_image_unit_get_layered(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->layered;
}

int32_t gles_image_unit_get_layer(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->layer;
}

uint32_t gles_image_unit_get_access(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->access;
}

uint32_t gles_image_unit_get_format(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->format;
}

// The pointer is lent: no reference is added for the caller, and the unit's own may go with the
// next clear.
gles_texture* gles_image_unit_get_texture(gles_context* context, uint32_t unit)
{
    return Unit(context, unit)->texture;
}

// Level and layer are signed and keep their bit pattern through the cast. An unknown pname answers
// 0 and records no error here.
uint32_t gles_image_unit_value(gles_context* context, uint32_t index, uint32_t pname)
{
    switch (pname) {
    case GL_IMAGE_BINDING_NAME:
        return gles_bound_image_name(context, index);
    case GL_IMAGE_BINDING_LEVEL:
        return static_cast<uint32_t>(gles_image_unit_get_level(context, index));
    case GL_IMAGE_BINDING_LAYERED:
        return gles_image_unit_get_layered(context, index);
    case GL_IMAGE_BINDING_LAYER:
        return static_cast<uint32_t>(gles_image_unit_get_layer(context, index));
    case GL_IMAGE_BINDING_ACCESS:
        return gles_image_unit_get_access(context, index);
    case GL_IMAGE_BINDING_FORMAT:
        return gles_image_unit_get_format(context, index);
    default:
        return 0;
    }
}

// The standard picks the odd class of a pair and full range adds one: standard 4 with the
// full-range bit set gives 3 + 1 = 4, BT.709 full.
uint32_t gles_yuv_class_of(uint64_t format)
{
    const cobj_format word = format;
    if (cobj_format_is_yuv(&word) == 0) {
        return 0;
    }
    const uint32_t full = (format & COBJ_FORMAT_FULL_RANGE_BIT) != 0 ? 1 : 0;
    switch (static_cast<uint32_t>((format >> kStandardShift) & kStandardMask)) {
    case kStandard601:
        return 1 + full;
    case kStandard709:
        return 3 + full;
    case kStandard2020:
        return 5 + full;
    default:
        return 0;
    }
}

// The unit bound is inclusive: slot GLES_TEXTURE_UNITS_MAX can be read too, as in BoundAt.
uint32_t gles_external_texture_yuv_kind(gles_context* context, uint32_t target, uint32_t unit)
{
    if (target != GLES_TEXTURE_KIND_EXTERNAL || unit > GLES_TEXTURE_UNITS_MAX) {
        return 0;
    }
    const gles_texture* texture = context->textures.bindings[target][unit];
    return texture != nullptr ? gles_yuv_class_of(gles_texture_base_format(texture)) : 0;
}

// Values run on into the following rows: row 0 with count 12 fills the whole matrix, while row 2
// with count 8 gives B and then four zeros.
void gles_component_map_lookup(uint32_t yuv_class, uint32_t row, float* out, uint32_t count)
{
    if (count > 12) {
        count = 12;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = row + i / 4;
        const uint32_t c = i % 4;
        if (r > 2) {
            out[i] = 0.0f;
        } else if (yuv_class == 0 || yuv_class > 6) {
            // Without a known class the rows form an identity with no offset, so the components
            // pass through unchanged.
            out[i] = r == c ? 1.0f : 0.0f;
        } else {
            out[i] = kClasses[yuv_class - 1][kPattern[r * 4 + c]];
        }
    }
}

namespace {

gles_texture* BoundAt(gles_context* context, uint32_t target, uint32_t unit)
{
    if (target >= GLES_TEXTURE_TARGETS || unit > GLES_TEXTURE_UNITS_MAX) {
        return nullptr;
    }
    return context->textures.bindings[target][unit];
}

// The base level's image, its width and height: from the outside source
// when the texture takes its size from there.
const gles_texture_image* BaseImage(const gles_texture* texture, uint32_t* width, uint32_t* height)
{
    if (texture->levels == 0) {
        return nullptr;
    }
    // A negative base level counts as 0 and one past the end as the last level: with 3 levels,
    // base 5 reads level 2.
    uint32_t base = texture->base_level < 0 ? 0u : static_cast<uint32_t>(texture->base_level);
    if (base >= texture->levels) {
        base = texture->levels - 1u;
    }
    const gles_texture_image* image =
        gles_texture_image_at(texture, gles_texture_grid_index(base, 0, 0, texture->layers, texture->faces));
    // Width and height are left unwritten on a null result, so callers set them to 0 beforehand.
    if (image == nullptr || image->image.primary == nullptr) {
        return nullptr;
    }
    if ((texture->flags & GLES_TEXTURE_FLAG_CROP_BOX) != 0) {
        gles_texture_crop_size(texture, width, height);
    } else {
        *width = image->image.size[0];
        *height = image->image.size[1];
    }
    return image;
}

}  // namespace

// A unit that BoundAt refuses or that has no texture loses its bit, so the result is always a
// subset of mask_in.
void gles_texture_units_mask(gles_context* context, uint32_t target, uint32_t mask_in, uint32_t* mask_out)
{
    *mask_out = 0;
    for (uint32_t unit = 0; unit < 32; ++unit) {
        if ((mask_in & (1u << unit)) == 0) {
            continue;
        }
        gles_texture* texture = BoundAt(context, target, unit);
        if (texture == nullptr) {
            continue;
        }
        const uint32_t state = gles_texture_completeness(texture);
        if (state == GLES_TEXTURE_MIPMAP_COMPLETE ||
            (state == GLES_TEXTURE_BASE_ONLY && (texture->flags & GLES_TEXTURE_FLAG_MIPMAP_FILTER) == 0)) {
            *mask_out |= 1u << unit;
        }
    }
}

// Index 0 is level 0, layer 0, face 0. The format comes from the image itself, so it is answered
// even when the image has no surface.
gles_format gles_texture_format_at(gles_context* context, uint32_t target, uint32_t unit)
{
    const gles_texture* texture = BoundAt(context, target, unit);
    const gles_texture_image* image = texture != nullptr ? gles_texture_image_at(texture, 0) : nullptr;
    return image != nullptr ? image->image.format : gles_format_reference(0);
}

// The output is zeroed first, so every early return leaves eight defined values.
void gles_texture_crop_coords(gles_context* context, uint32_t target, uint32_t unit, float* out)
{
    for (uint32_t i = 0; i < 8; ++i) {
        out[i] = 0.0f;
    }
    const gles_texture* texture = BoundAt(context, target, unit);
    if (texture == nullptr) {
        return;
    }
    const gles_texture_image* level0 = gles_texture_image_at(texture, 0);
    uint32_t width = 0;
    uint32_t height = 0;
    // Level 0 is tested apart from the base level, which may be another one; a zero width or
    // height would divide by zero below.
    if (level0 == nullptr || level0->image.primary == nullptr || BaseImage(texture, &width, &height) == nullptr ||
        width == 0 || height == 0) {
        return;
    }
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    const auto x0 = static_cast<float>(texture->crop_rect[0]) / w;
    const auto y0 = static_cast<float>(texture->crop_rect[1]) / h;
    const auto x1 = static_cast<float>(texture->crop_rect[0] + texture->crop_rect[2]) / w;
    const auto y1 = static_cast<float>(texture->crop_rect[1] + texture->crop_rect[3]) / h;
    // For W 256, H 128 and the rectangle (64, 32, 128, 64) the corners are (0.25, 0.25), (0.25,
    // 0.75), (0.75, 0.25), (0.75, 0.75).
    const float corners[8] = {x0, y0, x0, y1, x1, y0, x1, y1};
    for (uint32_t i = 0; i < 8; ++i) {
        out[i] = corners[i];
    }
}

void gles_texture_size_minus_one(const gles_texture* texture, int32_t* out)
{
    for (uint32_t i = 0; i < 4; ++i) {
        out[i] = 0;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    const gles_texture_image* image = BaseImage(texture, &width, &height);
    if (image == nullptr) {
        return;
    }
    out[0] = static_cast<int32_t>(width) - 1;
    out[1] = static_cast<int32_t>(height) - 1;
    // A 64x32 array of 6 layers gives 63, 31, 5, 0. A cube-map array counts cubes here, and other
    // targets keep 0 in the third value.
    switch (texture->target) {
    case GLES_TEXTURE_KIND_3D:
        out[2] = static_cast<int32_t>(image->depth) - 1;
        break;
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        out[2] = static_cast<int32_t>(texture->layers) - 1;
        break;
    default:
        break;
    }
}
