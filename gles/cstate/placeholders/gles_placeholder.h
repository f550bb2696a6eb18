// PLACEHOLDER rule of GL commands without their work, so that such a
// command never reports success: it logs once per command and context,
// writes the empty answer into every output the application passed (0,
// an empty string, GL_FALSE, a null pointer; GL_INVALID_INDEX for an
// index, -1 for a location) and records an error for glGetError with the
// message GLES_MESSAGE_ENTRYPOINT_NOT_SUPPORTED.  A map records
// GL_OUT_OF_MEMORY, as a map may fail that way; every other command
// GL_INVALID_OPERATION.  Only hints that GL lets a driver ignore stay
// silent no-ops.  The entry-row template makes a command without a row of
// these helpers; every command has its row today, and the rule stays for
// the next one that does not.
#ifndef GLES_CSTATE_PLACEHOLDERS_GLES_PLACEHOLDER_H
#define GLES_CSTATE_PLACEHOLDERS_GLES_PLACEHOLDER_H

#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

struct gles_context;

enum gles_placeholder_kind : uint8_t {
    GLES_PLACEHOLDER_FAILS = 0,  // GL_INVALID_OPERATION
    GLES_PLACEHOLDER_MAP = 1,    // GL_OUT_OF_MEMORY
    GLES_PLACEHOLDER_HINT = 2,   // nothing: GL lets a driver ignore the command
};

// The commands a context has logged, by command id; the command list
// numbers its commands below kGlesPlaceholderCommandIds.
inline constexpr uint32_t kGlesPlaceholderLogWords = 11;
inline constexpr uint32_t kGlesPlaceholderCommandIds = 64 * kGlesPlaceholderLogWords;
struct gles_placeholder_log {
    uint64_t logged[kGlesPlaceholderLogWords];
};

// Logs the calling command the first time it runs on the context, then
// records the error of its kind (none for a hint).  The command is the
// one the entry sequence recorded in the context.
void gles_placeholder_report(gles_context* context, gles_placeholder_kind kind);

// What a placeholder gives back: nothing, the value of its type, or null.
template <typename R>
R gles_placeholder_answer(long long value)
{
    if constexpr (std::is_void_v<R>) {
        (void)value;
    } else if constexpr (std::is_pointer_v<R>) {
        (void)value;
        return nullptr;
    } else {
        return static_cast<R>(value);
    }
}

// The statements of a placeholder body of return type `ret` over a
// parameter `context`: the report of its kind, the empty answers of its
// outputs (a parenthesised list of the gles_empty_ helpers below, empty
// for none) and its answer.
#define GLES_PLACEHOLDER_BODY(ret, kind, answer, outputs)      \
    gles_placeholder_report(context, GLES_PLACEHOLDER_##kind); \
    GLES_PLACEHOLDER_OUTPUTS outputs                           \
    return gles_placeholder_answer<ret>(answer)
#define GLES_PLACEHOLDER_OUTPUTS(...) __VA_ARGS__;

// The entry layer, which holds the command list, names command ids for
// the log; it registers the lookup when the library is loaded.  Until
// then a command is logged by its id.
void gles_placeholder_register_command_names(const char* (*name)(uint32_t id));

// Empty values at out: `count` of them, none for a null pointer or a
// count below 1.
template <typename T>
void gles_empty_values(T* out, int64_t count, std::type_identity_t<T> value = T{})
{
    if (out == nullptr) {
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        out[i] = value;
    }
}

// `bytes` zero bytes of an untyped output.
void gles_empty_bytes(void* out, int64_t bytes);

// An empty string: length 0 and a terminator where the buffer has room.
void gles_empty_text(GLsizei buf_size, GLsizei* length, GLchar* text);

// The number of values a query writes for a name, where it is not one.
struct gles_pname_count {
    GLenum pname;
    uint8_t count;
};
inline constexpr gles_pname_count kGlesTexParameterCounts[] = {{GL_TEXTURE_BORDER_COLOR, 4},
                                                               {GL_TEXTURE_CROP_RECT_OES, 4}};
inline constexpr gles_pname_count kGlesVertexAttribCounts[] = {{GL_CURRENT_VERTEX_ATTRIB, 4}};
inline constexpr gles_pname_count kGlesProgramCounts[] = {{GL_COMPUTE_WORK_GROUP_SIZE, 3}};
// The indices of a block's active uniforms: as many as the (empty) answer
// to GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS says.
inline constexpr gles_pname_count kGlesUniformBlockCounts[] = {{GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES, 0}};
// OpenGL ES 1.1 lights, materials and texture environments.
inline constexpr gles_pname_count kGlesLightCounts[] = {
    {GL_AMBIENT, 4}, {GL_DIFFUSE, 4}, {GL_SPECULAR, 4}, {GL_POSITION, 4}, {GL_SPOT_DIRECTION, 3}};
inline constexpr gles_pname_count kGlesMaterialCounts[] = {
    {GL_AMBIENT, 4}, {GL_DIFFUSE, 4}, {GL_SPECULAR, 4}, {GL_EMISSION, 4}};
inline constexpr gles_pname_count kGlesTexEnvCounts[] = {{GL_TEXTURE_ENV_COLOR, 4}};

template <size_t N>
constexpr uint32_t gles_pname_value_count(GLenum pname, const gles_pname_count (&counts)[N])
{
    for (const gles_pname_count& c : counts) {
        if (c.pname == pname) {
            return c.count;
        }
    }
    return 1;
}

// The values of a query of one name.
template <typename T, size_t N>
void gles_empty_pname_values(T* out, GLenum pname, const gles_pname_count (&counts)[N])
{
    gles_empty_values(out, gles_pname_value_count(pname, counts));
}

// The pixels a read of width x height in format and type writes at the
// context's pack state, the rows' padding left as it is; nothing when they
// would reach past `limit` bytes or the format and type name no pixel
// size.
void gles_empty_pixels(gles_context* context, void* pixels, GLsizei width, GLsizei height, GLenum format,
                       GLenum type, int64_t limit);

#endif
