// glGetTexLevelParameteriv and glGetTexLevelParameterfv: the size, format
// and storage facts of one level image of the texture bound at the active
// unit.
#include "gles/cobj/cobj_surface.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_buffer.h"

namespace {

// Selects where GL_TEXTURE_DEPTH comes from: the level image's own depth, the texture's layer
// count, or that count times six.
enum class Depth : uint8_t {
    Image,
    Layers,
    CubeLayers,
};

// One accepted target. `last_level` is inclusive, and `index` is the kind used to find the bound
// texture, so the six cube faces share one index and differ only by `target`.
struct TargetRow {
    GLenum target;
    int32_t last_level;
    uint32_t index;
    Depth depth;
};

// This is the complete accept list: GL_TEXTURE_CUBE_MAP has no row, so callers must name a face.
// Rows with a last level of 0 take level 0 alone, while GL_TEXTURE_3D takes 0 to 11.
constexpr TargetRow kTargets[] = {
    {GL_TEXTURE_2D, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_2D, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP, Depth::Image},
    {GL_TEXTURE_EXTERNAL_OES, 0, GLES_TEXTURE_KIND_EXTERNAL, Depth::Image},
    {GL_TEXTURE_3D, 11, GLES_TEXTURE_KIND_3D, Depth::Image},
    {GL_TEXTURE_2D_ARRAY, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_2D_ARRAY, Depth::Layers},
    {GL_TEXTURE_2D_MULTISAMPLE, 0, GLES_TEXTURE_KIND_2D_MULTISAMPLE, Depth::Image},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, 0, GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY, Depth::Layers},
    {GL_TEXTURE_CUBE_MAP_ARRAY, GLES_TEXTURE_MAX_LEVEL, GLES_TEXTURE_KIND_CUBE_MAP_ARRAY, Depth::CubeLayers},
    {GL_TEXTURE_BUFFER, 0, GLES_TEXTURE_KIND_BUFFER, Depth::Image},
};

// A position in gles_format_table, compared directly with an image's `format.row`. This and the
// stencil rows below must follow the table if its rows are ever reordered.
constexpr uint32_t kRgb9e5Row = 121;
constexpr GLint kSharedExponentBits = 5;
constexpr GLint kStencilBits = 8;
// The rows whose stencil reads as 8 bits: GL_DEPTH24_STENCIL8 (both),
// GL_STENCIL_INDEX8, GL_DEPTH32F_STENCIL8.
constexpr uint32_t kEightBitStencilRows[] = {20, 24, 25, 27};

// Row 0 and rows past the table have no flags to offer and answer false. The range test has to
// stay ahead of the table lookup.
bool RowHas(uint32_t row, uint32_t flag)
{
    return row != 0 && row < GLES_FORMAT_ROWS && (gles_format_table[row].flags & flag) != 0;
}

// Bits of one channel, 0 to 3 for red to alpha. An image with a primary surface reports what that
// surface's format stores; without one, the pixel format is derived from the GL format.
GLint Size(const gles_image& image, uint32_t channel)
{
    const cobj_format word =
        image.primary != nullptr ? cobj_surface_get_format(image.primary) : gles_format_to_pixel_format(&image.format);
    return static_cast<GLint>(gles_format_component_size(word, channel) & 0xFF);
}

// Unlike Size, this reads the image's GL format even when a primary surface exists.
GLint Type(const gles_image& image, uint32_t channel)
{
    return static_cast<GLint>(gles_component_type_enum(gles_format_component_type(&image.format, channel)));
}

// The answer for a pname of an existing image; false for an unknown pname.
bool Answer(const gles_texture* texture, const gles_texture_image* level, const TargetRow& row, GLenum pname,
            GLint* out)
{
    const gles_image& image = level->image;
    const uint32_t r = image.format.row;
    // A row past the table marks a format that gles_format_table does not describe. Each case must
    // test this before indexing the table; colour sizes and types then rely on the component
    // queries instead of flags.
    const bool custom = r >= GLES_FORMAT_ROWS;
    // With a crop box, the outside size replaces the image size per axis, and a zero keeps the
    // image's own. An image 128 wide with an outside width of 100 reports 100.
    const bool crop = (texture->flags & GLES_TEXTURE_FLAG_CROP_BOX) != 0;
    switch (pname) {
    case GL_TEXTURE_WIDTH:
        *out = static_cast<GLint>(crop && texture->outside_size[0] != 0 ? texture->outside_size[0] : image.size[0]);
        return true;
    case GL_TEXTURE_HEIGHT:
        *out = static_cast<GLint>(crop && texture->outside_size[1] != 0 ? texture->outside_size[1] : image.size[1]);
        return true;
    // For a cube map array with `layers` of 2 the answer is 12, counting each face as a layer.
    case GL_TEXTURE_DEPTH:
        *out = row.depth == Depth::Image    ? static_cast<GLint>(level->depth)
               : row.depth == Depth::Layers ? static_cast<GLint>(texture->layers)
                                            : static_cast<GLint>(texture->layers) * 6;
        return true;
    case GL_TEXTURE_INTERNAL_FORMAT:
        *out = custom ? 0 : static_cast<GLint>(gles_format_table[r].internalformat);
        return true;
    // The red, green and blue size enums are consecutive, so the subtraction yields channel 0, 1
    // or 2.
    case GL_TEXTURE_RED_SIZE:
    case GL_TEXTURE_GREEN_SIZE:
    case GL_TEXTURE_BLUE_SIZE:
        *out = custom || RowHas(r, GLES_FORMAT_COLOUR) ? Size(image, pname - GL_TEXTURE_RED_SIZE) : 0;
        return true;
    case GL_TEXTURE_ALPHA_SIZE:
        *out = custom || RowHas(r, GLES_FORMAT_HAS_ALPHA) ? Size(image, 3) : 0;
        return true;
    // Depth formats keep their depth bits in channel 0, hence the same Size call as for red.
    case GL_TEXTURE_DEPTH_SIZE:
        *out = !custom && RowHas(r, GLES_FORMAT_HAS_DEPTH) ? Size(image, 0) : 0;
        return true;
    // Stencil is decided by row number, not by a flag: the answer stays 0 unless the row is one of
    // the listed ones.
    case GL_TEXTURE_STENCIL_SIZE:
        *out = 0;
        for (uint32_t eight : kEightBitStencilRows) {
            if (!custom && r == eight) {
                *out = kStencilBits;
            }
        }
        return true;
    case GL_TEXTURE_RED_TYPE:
    case GL_TEXTURE_GREEN_TYPE:
    case GL_TEXTURE_BLUE_TYPE:
    case GL_TEXTURE_ALPHA_TYPE: {
        // The four type enums are consecutive as well, giving 0 for red up to 3 for alpha.
        const uint32_t channel = pname - GL_TEXTURE_RED_TYPE;
        // Without table flags, a custom format counts as colour when at least one of its first
        // three channels has bits; OR-ing the sizes tests that in one step. The alpha type passes
        // through this same test.
        const bool colour = custom ? (Size(image, 0) | Size(image, 1) | Size(image, 2)) != 0
                                   : RowHas(r, GLES_FORMAT_COLOUR);
        *out = colour ? Type(image, channel) : 0;
        return true;
    }
    case GL_TEXTURE_DEPTH_TYPE:
        *out = custom ? 0 : static_cast<GLint>(gles_format_depth_type(r));
        return true;
    case GL_TEXTURE_COMPRESSED:
        *out = !custom && RowHas(r, GLES_FORMAT_COMPRESSED) ? 1 : 0;
        return true;
    case GL_TEXTURE_SHARED_SIZE:
        *out = r == kRgb9e5Row ? kSharedExponentBits : 0;
        return true;
    case GL_TEXTURE_SAMPLES:
        *out = row.index == GLES_TEXTURE_KIND_2D_MULTISAMPLE || row.index == GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY
                   ? static_cast<GLint>(image.sampling)
                   : 0;
        return true;
    // Targets that are not multisample answer 1, which agrees with what Missing reports for an
    // absent image.
    case GL_TEXTURE_FIXED_SAMPLE_LOCATIONS:
        *out = (row.index != GLES_TEXTURE_KIND_2D_MULTISAMPLE && row.index != GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY) ||
                       (texture->flags & GLES_TEXTURE_FLAG_FIXED_SAMPLES) != 0
                   ? 1
                   : 0;
        return true;
    default:
        return false;
    }
}

// The answer for a missing image; false for an unknown pname.
bool Missing(GLenum pname, GLint* out)
{
    // The accepted names must match those in Answer. A pname added to only one of them would be
    // valid or an error depending on whether the level has an image.
    switch (pname) {
    case GL_TEXTURE_INTERNAL_FORMAT:
        *out = GL_RGBA;
        return true;
    case GL_TEXTURE_FIXED_SAMPLE_LOCATIONS:
        *out = 1;
        return true;
    case GL_TEXTURE_WIDTH:
    case GL_TEXTURE_HEIGHT:
    case GL_TEXTURE_DEPTH:
    case GL_TEXTURE_RED_SIZE:
    case GL_TEXTURE_GREEN_SIZE:
    case GL_TEXTURE_BLUE_SIZE:
    case GL_TEXTURE_ALPHA_SIZE:
    case GL_TEXTURE_DEPTH_SIZE:
    case GL_TEXTURE_STENCIL_SIZE:
    case GL_TEXTURE_RED_TYPE:
    case GL_TEXTURE_GREEN_TYPE:
    case GL_TEXTURE_BLUE_TYPE:
    case GL_TEXTURE_ALPHA_TYPE:
    case GL_TEXTURE_DEPTH_TYPE:
    case GL_TEXTURE_COMPRESSED:
    case GL_TEXTURE_SHARED_SIZE:
    case GL_TEXTURE_SAMPLES:
        *out = 0;
        return true;
    default:
        return false;
    }
}

// These names are known to neither Answer nor Missing, so Compute tests for them first. They are
// therefore accepted on every target, reading 0 where no buffer texture is involved.
bool BufferPname(GLenum pname)
{
    return pname == GL_TEXTURE_BUFFER_DATA_STORE_BINDING || pname == GL_TEXTURE_BUFFER_OFFSET ||
           pname == GL_TEXTURE_BUFFER_SIZE;
}

// What a buffer texture reports of its buffer; the size after level 0
// has caught up with the buffer's store.
GLint BufferAnswer(gles_context* context, gles_texture* texture, GLenum pname)
{
    gles_texture_master* master = gles_texture_master_of(texture);
    // Only the size needs the sync, and it runs before the mutex is taken. If it fails, the size
    // reads 0.
    if (pname == GL_TEXTURE_BUFFER_SIZE && gles_texture_buffer_sync(context, texture, nullptr) == 0) {
        return 0;
    }
    // The buffer pointer, offset and size are read under the master's mutex, so the name is taken
    // while the pointer is held steady. Every path below must reach the unlock.
    pthread_mutex_lock(&master->header.mutex);
    GLint value = 0;
    if (pname == GL_TEXTURE_BUFFER_DATA_STORE_BINDING) {
        value = master->buffer != nullptr ? static_cast<GLint>(gles_buffer_get_name(master->buffer)) : 0;
    } else if (pname == GL_TEXTURE_BUFFER_OFFSET) {
        value = static_cast<GLint>(master->buffer_offset);
    } else {
        value = static_cast<GLint>(master->buffer_size);
    }
    pthread_mutex_unlock(&master->header.mutex);
    return value;
}

// The value of the query: -1 after a target or level error (nothing is
// written), 0 after an unknown pname (0 is written), 1 for a value.
int Compute(gles_context* context, GLenum target, GLint level, GLenum pname, GLint* value)
{
    *value = 0;
    const TargetRow* row = nullptr;
    for (const TargetRow& candidate : kTargets) {
        if (candidate.target == target) {
            row = &candidate;
        }
    }
    // ES1 contexts also refuse kinds numbered from GLES_TEXTURE_KIND_3D upwards, so this test
    // depends on the numeric order of the kind constants.
    if (row == nullptr || (context->api_version == GLES_API_ES1 && row->index >= GLES_TEXTURE_KIND_3D)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return -1;
    }
    // The limit comes from the row, so the target must be resolved first. Level 1 of
    // GL_TEXTURE_2D_MULTISAMPLE, for example, is an invalid value.
    if (level < 0 || level > row->last_level) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_LEVEL_NOT_ACCEPTED);
        return -1;
    }
    const gles_texture* texture = gles_texture_bound(context, row->index);
    // The face enums run consecutively from positive X (0) to negative Z (5). Cube map arrays are
    // addressed by layer and use face 0 here.
    const uint32_t face = row->index == GLES_TEXTURE_KIND_CUBE_MAP ? target - GL_TEXTURE_CUBE_MAP_POSITIVE_X : 0;
    const gles_texture_image* image = nullptr;
    // A level that is legal but not present in the texture is no error: `image` stays null and
    // Missing supplies the defaults. These bounds must hold before the grid index is computed.
    // Layer 0 speaks for the whole level.
    if (texture != nullptr && texture->layers != 0 && face < texture->faces &&
        static_cast<uint32_t>(level) < texture->levels) {
        image = gles_texture_image_at(
            texture, gles_texture_grid_index(static_cast<uint32_t>(level), 0, face, texture->layers, texture->faces));
    }
    bool known = true;
    // The sync behind GL_TEXTURE_BUFFER_SIZE takes a mutable texture, which is why the const is
    // cast away for this one path.
    if (BufferPname(pname)) {
        *value = row->index == GLES_TEXTURE_KIND_BUFFER && texture != nullptr
                     ? BufferAnswer(context, const_cast<gles_texture*>(texture), pname)
                     : 0;
    } else if (image != nullptr) {
        known = Answer(texture, image, *row, pname, value);
    } else {
        known = Missing(pname, value);
    }
    if (!known) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        *value = 0;
        return 0;
    }
    return 1;
}

// Shared by the integer and float entry points; the value is computed as GLint and converted only
// on the final write. Returns 1 when `params` was written, which includes the 0 stored after an
// unknown pname.
template <typename T>
int Query(gles_context* context, GLenum target, GLint level, GLenum pname, T* params)
{
    GLint value = 0;
    const int result = Compute(context, target, level, pname, &value);
    if (result < 0) {
        return 0;
    }
    // Checked after Compute, so a bad target or level is reported ahead of a null output pointer.
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    *params = static_cast<T>(value);
    return 1;
}

}  // namespace

// The returned flag lets a caller tell a written answer from untouched output, which the void
// entry points below discard.
int gles_tex_level_parameteri(gles_context* context, GLenum target, GLint level, GLenum pname, GLint* params)
{
    return Query(context, target, level, pname, params);
}

int gles_tex_level_parameterf(gles_context* context, GLenum target, GLint level, GLenum pname, GLfloat* params)
{
    return Query(context, target, level, pname, params);
}

void gles_get_tex_level_parameteriv(gles_context* context, GLenum target, GLint level, GLenum pname, GLint* params)
{
    (void)gles_tex_level_parameteri(context, target, level, pname, params);
}

void gles_get_tex_level_parameterfv(gles_context* context, GLenum target, GLint level, GLenum pname, GLfloat* params)
{
    (void)gles_tex_level_parameterf(context, target, level, pname, params);
}
