// Image unit binding and active texture selection.
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"

#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/state/gles_fixed_hooks.h"

namespace {

// The formats an image unit may read and write through.
constexpr GLenum kImageFormats[] = {
    GL_RGBA32F, GL_RGBA16F, GL_R32F,  GL_RGBA32UI, GL_RGBA16UI, GL_RGBA8UI, GL_R32UI,
    GL_RGBA32I, GL_RGBA16I, GL_RGBA8I, GL_R32I,     GL_RGBA8,    GL_RGBA8_SNORM,
};

// Matches the format against the table by exact enum, so an unsized or merely similar format is
// refused. The caller turns a false result into GL_INVALID_VALUE.
bool ImageFormat(GLenum format, GLuint internal)
{
    // GL_R8UI serves the driver's own shading-rate dispatches only.
    if (format == GL_R8UI) {
        // GL_R8UI is not in the table, so an application call, which passes `internal` as 0, is
        // refused here.
        return internal != 0;
    }
    for (const GLenum accepted : kImageFormats) {
        if (accepted == format) {
            return true;
        }
    }
    return false;
}

// A depth image reads as the single float channel of GL_R32F.
uint32_t ImageRow(uint32_t row)
{
    // Function statics: the two rows are looked up on the first call and reused afterwards.
    static const uint32_t kDepth32f = gles_format_row_for_sized(GL_DEPTH_COMPONENT32F);
    static const uint32_t kR32f = gles_format_row_for_sized(GL_R32F);
    return row == kDepth32f ? kR32f : row;
}

bool Refresh(gles_texture* texture)
{
    return gles_texture_refresh(texture) != 0;
}

// 0 when the unit may take the texture, else the error recorded.
bool CheckTarget(gles_context* context, gles_texture* texture, GLenum format)
{
    switch (texture->target) {
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_TEXTARGET);
        return false;
    case GLES_TEXTURE_KIND_EXTERNAL: {
        // A negative base level counts as level 0.
        const uint32_t base = texture->base_level >= 0 ? static_cast<uint32_t>(texture->base_level) : 0;
        // Images lie level by level, so this is the first face of the first layer of the base
        // level: base 2 with 6 faces and 1 layer gives index 12. The level test comes first, which
        // keeps the index inside the grid.
        const gles_texture_image* image =
            base < texture->levels ? gles_texture_image_at(texture, base * texture->faces * texture->layers) : nullptr;
        if (image == nullptr) {
            gles_set_error(context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_CPU_MEMORY);
            return false;
        }
        // Compares format table rows, not enums. ImageRow is applied to the image side alone, so a
        // GL_DEPTH_COMPONENT32F image is accepted when the unit asks for GL_R32F.
        if (ImageRow(image->image.format.row) != gles_format_row_for_sized(format)) {
            gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
            return false;
        }
        return true;
    }
    // Buffer textures pass before the immutability test in the default case, which would otherwise
    // be applied to them.
    case GLES_TEXTURE_KIND_BUFFER:
        return true;
    default:
        if ((texture->flags & GLES_TEXTURE_FLAG_IMMUTABLE) == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_IMAGE_TEXTURE_MUTABLE);
            return false;
        }
        return true;
    }
}

}  // namespace

void gles_image_unit_set(gles_context* context, uint32_t unit, int32_t level, uint8_t layered, int32_t layer,
                         uint32_t access, uint32_t format, gles_texture* texture)
{
    // `unit` indexes the array without a range check, so callers must pass a value below
    // GLES_IMAGE_UNITS; gles_bind_image_texture tests it first and the release loop is bounded by
    // it.
    gles_image_unit& record = context->textures.image_units[unit];
    gles_image_unit_clear(&record);
    if (texture != nullptr) {
        record.texture = texture;
        record.level = level;
        record.layered = layered;
        record.layer = layer;
        record.access = access;
        record.format = format;
    }
    // Raised for emptied units as well as filled ones, since both change what the next draw or
    // dispatch sees.
    gles_set_change_flag(context, 1);
}

void gles_bind_image_texture(gles_context* context, GLuint unit, GLuint name, GLint level, GLboolean layered,
                             GLint layer, GLenum access, GLenum format, GLuint internal)
{
    // The argument checks come before the name lookup, so these early returns have no texture
    // reference to give back.
    if (unit >= GLES_IMAGE_UNITS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_IMAGE_UNIT_RANGE);
        return;
    }
    if (level < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return;
    }
    if (layer < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LAYER_NOT_ACCEPTED);
        return;
    }
    if (access != GL_READ_ONLY && access != GL_WRITE_ONLY && access != GL_READ_WRITE) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_ACCESS_NOT_ACCEPTED);
        return;
    }
    if (!ImageFormat(format, internal)) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
        return;
    }
    // Name 0 empties the unit, but only after the checks above: a bad level, layer, access or
    // format is an error even when unbinding.
    if (name == 0) {
        gles_image_unit_set(context, unit, 0, 0, 0, GL_READ_ONLY, GL_R32UI, nullptr);
        return;
    }
    // The lookup yields a reference that must end in one of two places: released when the texture
    // is refused, or handed over to gles_image_unit_set.
    gles_texture* texture = gles_texture_lookup(context, name);
    if (texture == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_NAME_NOT_ACCEPTED);
        return;
    }
    // A texture that cannot follow its shared record leaves the unit as it
    // was; the refresh has said why.
    if (!Refresh(texture) || !CheckTarget(context, texture, format)) {
        gles_texture_release(texture);
        return;
    }
    gles_image_unit_set(context, unit, level, layered != GL_FALSE ? 1 : 0, layer, access, format, texture);
}

void gles_image_units_release_texture(gles_context* context, const gles_texture* texture)
{
    // The scan goes on after a match because one texture may be bound to several units.
    for (uint32_t unit = 0; unit < GLES_IMAGE_UNITS; ++unit) {
        if (context->textures.image_units[unit].texture == texture) {
            gles_image_unit_set(context, unit, 0, 0, 0, GL_READ_ONLY, GL_R32UI, nullptr);
        }
    }
}

void gles_set_active_texture(gles_context* context, GLenum texture)
{
    (void)gles_texture_select_unit(context, texture);
}

void gles_set_active_texture_es1(gles_context* context, GLenum texture)
{
    // The matrix hook runs only after the unit selection has succeeded, so a rejected enum does
    // not touch the fixed-function state.
    if (gles_texture_select_unit(context, texture) != 0) {
        gles_fixed_hook_select_matrix(context);
    }
}
