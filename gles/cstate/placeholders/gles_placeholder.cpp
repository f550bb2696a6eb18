// PLACEHOLDER: see gles_placeholder.h.
#include "gles/cstate/placeholders/gles_placeholder.h"

#include "gles/base/cdbg.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Gives commands without a working body a uniform outcome: gles_placeholder_report logs and sets
// the GL error, and the gles_empty functions fill the command's outputs so that the caller does
// not read leftover memory. The command is known by the context's current API id, which must be
// set before the report. Names come from a registered function, and the number is printed when
// there is none.
const char* (*g_command_name)(uint32_t id) = nullptr;

// True the first time a context runs the command.
bool FirstRun(gles_context* context, uint32_t id)
{
    // An id outside the bitmap cannot be remembered, so it counts as a first run each time.
    if (id >= kGlesPlaceholderCommandIds) {
        return true;
    }
    // Id 130, for example, is bit 2 of word 2.
    uint64_t& word = context->placeholders.logged[id / 64];
    const uint64_t bit = 1ull << (id % 64);
    const bool first = (word & bit) == 0;
    word |= bit;
    return first;
}

// Bytes of one pixel, from the components of the format and the bytes of
// the type; 0 when either names none.
int64_t PixelBytes(GLenum format, GLenum type)
{
    // A packed type holds the whole pixel, so its size is final and the format is not looked at.
    switch (type) {
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT:
        return 2;
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    case GL_UNSIGNED_INT_24_8:
        return 4;
    default:
        break;
    }
    int64_t component = 0;
    switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
        component = 1;
        break;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
    case GL_HALF_FLOAT_OES:
        component = 2;
        break;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT:
        component = 4;
        break;
    default:
        return 0;
    }
    // The size is the component count times the component size: GL_RGB with GL_UNSIGNED_SHORT
    // gives 6 bytes.
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
    case GL_STENCIL_INDEX:
        return component;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
        return 2 * component;
    case GL_RGB:
    case GL_RGB_INTEGER:
        return 3 * component;
    case GL_RGBA:
    case GL_RGBA_INTEGER:
    case GL_BGRA_EXT:
        return 4 * component;
    default:
        return 0;
    }
}

}  // namespace

void gles_placeholder_register_command_names(const char* (*name)(uint32_t id))
{
    g_command_name = name;
}

void gles_placeholder_report(gles_context* context, gles_placeholder_kind kind)
{
    // A hint may be ignored, so it leaves neither a log line nor an error.
    if (kind == GLES_PLACEHOLDER_HINT) {
        return;
    }
    const bool map = kind == GLES_PLACEHOLDER_MAP;
    const uint32_t id = context->current_api_id;
    if (FirstRun(context, id)) {
        const char* name = g_command_name != nullptr ? g_command_name(id) : nullptr;
        const char* error = map ? "GL_OUT_OF_MEMORY" : "GL_INVALID_OPERATION";
        const char* text = gles_message_text(GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED);
        if (name != nullptr) {
            CDBG_ERROR(CDBG_MODULE_GLES, "%s: %s (%s)", name, text, error);
        } else {
            CDBG_ERROR(CDBG_MODULE_GLES, "GL command %u: %s (%s)", id, text, error);
        }
    }
    // Unlike the log line, the error is set on each run.
    gles_set_error(context, map ? GLES_ERROR_OUT_OF_MEMORY : GLES_ERROR_INVALID_OPERATION,
                   GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED);
}

void gles_empty_bytes(void* out, int64_t bytes)
{
    // The sign is tested before the cast, since a negative count would become a huge size.
    if (out != nullptr && bytes > 0) {
        const size_t size = static_cast<size_t>(bytes);
        (void)memset_s(out, size, 0, size);
    }
}

void gles_empty_text(GLsizei buf_size, GLsizei* length, GLchar* text)
{
    gles_empty_values(length, 1);
    // With no room in the buffer not even the terminator may be written.
    if (buf_size > 0) {
        gles_empty_values(text, 1, '\0');
    }
}

void gles_empty_pixels(gles_context* context, void* pixels, GLsizei width, GLsizei height, GLenum format,
                       GLenum type, int64_t limit)
{
    const int64_t pixel = PixelBytes(format, type);
    if (pixels == nullptr || pixel == 0 || width <= 0 || height <= 0) {
        return;
    }
    gles_pixel_store pack{};
    gles_get_pack_state(context, &pack, width, height);
    // A row is a multiple of the alignment; when a component is as large
    // as the alignment, the multiple is the row itself.
    const int64_t row = static_cast<int64_t>(width) * pixel;
    // Rows start a stride apart, but only the row's own bytes are cleared. With width and row
    // length 3, GL_RGB bytes and alignment 4, row is 9 and stride 12.
    const auto stride = static_cast<int64_t>(
        Utils::Pow2U64RoundUp(static_cast<uint64_t>(pack.row_length) * static_cast<uint64_t>(pixel),
                       static_cast<uint64_t>(pack.alignment)));
    const int64_t first = pack.skip_rows * stride + pack.skip_pixels * pixel;
    // The last row counts without its padding: two such rows with no skips need 12 + 9 = 21 bytes,
    // not 24. If the image does not fit the limit, nothing is written at all.
    if (first + (height - 1) * stride + row > limit) {
        return;
    }
    auto* bytes = static_cast<uint8_t*>(pixels);
    for (int64_t r = 0; r < height; ++r) {
        gles_empty_bytes(bytes + first + r * stride, row);
    }
}
