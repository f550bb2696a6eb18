// Current attribute values of both API versions, and the OpenGL ES 1.1
// client arrays: client state, client active texture, the pointer
// commands and the queries answered from the default array.
#include <string.h>

#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"

namespace {

// Bounds each texture argument that passes through TextureUnit, so a texture coordinate attribute
// built from an accepted unit lies between GLES_ES1_TEXCOORD0 and GLES_ES1_TEXCOORD0 + 7.
constexpr uint32_t kEs1Units = 8;

gles_vertex_array_state& S(gles_context* context)
{
    return context->vertex_arrays;
}

gles_vertex_array* Bound(gles_context* context)
{
    return S(context).bound;
}

// Resolved each time it is needed, not cached: with client unit 2 selected, the texture coordinate
// array is attribute GLES_ES1_TEXCOORD0 + 2.
uint32_t TexCoordAttrib(gles_context* context)
{
    return GLES_ES1_TEXCOORD0 + S(context).client_active_texture;
}

// Stores four words and marks the upload of the current values stale.
void Store(gles_context* context, uint32_t index, const uint32_t words[4], uint32_t format, bool keep_integer_code)
{
    // The index is not checked here; both callers reject index >= GLES_VERTEX_ATTRIBS before they
    // get this far, and a new caller must do the same or the copy runs outside current_values.
    gles_vertex_array_state& state = S(context);
    memcpy(state.current_values[index], words, 16);
    const uint32_t old = state.current_formats[index];
    const bool integer_now = old == GLES_VERTEX_FORMAT_INT4 || old == GLES_VERTEX_FORMAT_UINT4;
    // With keep_integer_code set, a change between the two integer formats is not recorded: INT4
    // followed by an unsigned store stays INT4, while FLOAT4 followed by the same store becomes
    // UINT4. Float stores pass false, so they replace an integer format.
    if (old != format && !(keep_integer_code && integer_now)) {
        state.current_formats[index] = format;
        // Only a format change invalidates the streams of the bound array and advances the serial;
        // new values in the same format leave both alone and cost no more than the stale upload
        // below.
        Bound(context)->streams_valid = 0;
        ++state.format_serial;
    }
    // Both entries are cleared on every store, even when the four words equal the old ones, since
    // no comparison of values is made.
    state.current_upload_frame[0] = 0;
    state.current_upload_frame[1] = 0;
}

// The ES 1.1 colour lives in two places, the current attribute and the fixed-function colour
// uniform. Colour commands go through here to keep them equal; calling gles_set_current_attrib
// alone would update only the first.
void StoreColour(gles_context* context, float r, float g, float b, float a)
{
    gles_set_current_attrib(context, GLES_ES1_COLOUR, r, g, b, a);
    gles_fixed_hook_set_colour_uniform(context, r, g, b, a);
}

bool TextureUnit(gles_context* context, GLenum target, uint32_t* unit)
{
    *unit = static_cast<uint32_t>(target) - GL_TEXTURE0;
    // The subtraction is unsigned, so one comparison catches both ends: GL_TEXTURE3 gives 3,
    // GL_TEXTURE0 + 8 gives 8 and fails, and a value just below GL_TEXTURE0 wraps to 0xFFFFFFFF
    // and fails too. On failure *unit holds the bad number, so callers use it only after a true
    // result.
    if (*unit >= kEs1Units) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TEXTURE_UNIT_RANGE);
        return false;
    }
    return true;
}

// Must run before the vector is read. Because it also comes before the index check, a call with
// both a null vector and a bad index reports the null vector.
bool VectorGiven(gles_context* context, const void* v)
{
    if (v == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return false;
    }
    return true;
}

void SetClientState(gles_context* context, GLenum cap, bool enable)
{
    uint32_t index = 0;
    // An unknown cap has already had its error recorded by the lookup, so nothing more is reported
    // here.
    if (gles_client_array_index(context, cap, &index) == 0) {
        return;
    }
    gles_vertex_array* array = Bound(context);
    const uint32_t bit = 1u << index;
    // Enabling an enabled array, or disabling a disabled one, changes nothing: the streams stay
    // valid and the colour hook is not called again.
    if (((array->enabled_mask & bit) != 0) == enable) {
        return;
    }
    array->streams_valid = 0;
    if (enable) {
        array->enabled_mask |= bit;
    } else {
        array->enabled_mask &= ~bit;
    }
    // The colour array is the only one whose switch is also passed to the fixed-function side, and
    // only when it really flips.
    if (cap == GL_COLOR_ARRAY) {
        gles_fixed_hook_set_array_flag(context, enable ? 1 : 0);
    }
}

// One OpenGL ES 1.1 pointer command: its attribute, the size it passes,
// its accepted types and whether the data are normalised.
struct PointerRow {
    uint32_t attrib;  // GLES_ES1_TEXCOORD0 stands for the client unit
    bool normalized;
    // Rows with fewer than five types leave the rest zero. The check in Es1Pointer skips zero
    // entries, so a type of 0 is refused instead of matching the padding.
    uint32_t types[5];
};

constexpr PointerRow kVertexPointer{GLES_ES1_POSITION, false, {GL_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
constexpr PointerRow kNormalPointer{GLES_ES1_NORMAL, true, {GL_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
// Normalised, so an unsigned byte of 255 is read as 1.0, which agrees with the division by 255 in
// gles_color4ub.
constexpr PointerRow kColorPointer{GLES_ES1_COLOUR, true, {GL_UNSIGNED_BYTE, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
constexpr PointerRow kTexCoordPointer{GLES_ES1_TEXCOORD0, false,
                                      {GL_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
constexpr PointerRow kPointSizePointer{GLES_ES1_POINT_SIZE, false, {GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
constexpr PointerRow kWeightPointer{GLES_ES1_WEIGHT, false, {GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES}};
constexpr PointerRow kMatrixIndexPointer{GLES_ES1_MATRIX_INDEX, false, {GL_UNSIGNED_BYTE}};

// Checks only the type; size and stride go on unchecked to gles_vertex_attrib_set_pointer, so
// limits special to one command belong in its entry point. A refused type leaves the array as it
// was.
void Es1Pointer(gles_context* context, const PointerRow& row, GLint size, GLenum type, GLsizei stride,
                const void* pointer)
{
    bool known = false;
    for (uint32_t accepted : row.types) {
        known = known || (accepted != 0 && accepted == type);
    }
    if (!known) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        return;
    }
    // The client unit is applied when the pointer is given. Selecting another unit later does not
    // move this array; it only redirects the calls that follow.
    const uint32_t attrib = row.attrib == GLES_ES1_TEXCOORD0 ? TexCoordAttrib(context) : row.attrib;
    gles_vertex_attrib_set_pointer(context, attrib, size, type, row.normalized ? 1 : 0, 0, stride, pointer);
}

// The attribute a client-array pname reads, and what of it.
enum class Field : uint8_t { Size, Type, Stride, Buffer };
struct StateRow {
    uint32_t pname;
    uint32_t attrib;  // GLES_ES1_TEXCOORD0 stands for the client unit
    Field field;
};

// Normal and point size have no size row, as their commands fix the size at 3 and 1. A pname
// without a row is answered with 0 by gles_get_client_array_state, so a new query needs an entry
// here.
constexpr StateRow kStateRows[] = {
    {GL_VERTEX_ARRAY_SIZE, GLES_ES1_POSITION, Field::Size},
    {GL_VERTEX_ARRAY_TYPE, GLES_ES1_POSITION, Field::Type},
    {GL_VERTEX_ARRAY_STRIDE, GLES_ES1_POSITION, Field::Stride},
    {GL_NORMAL_ARRAY_TYPE, GLES_ES1_NORMAL, Field::Type},
    {GL_NORMAL_ARRAY_STRIDE, GLES_ES1_NORMAL, Field::Stride},
    {GL_COLOR_ARRAY_SIZE, GLES_ES1_COLOUR, Field::Size},
    {GL_COLOR_ARRAY_TYPE, GLES_ES1_COLOUR, Field::Type},
    {GL_COLOR_ARRAY_STRIDE, GLES_ES1_COLOUR, Field::Stride},
    {GL_TEXTURE_COORD_ARRAY_SIZE, GLES_ES1_TEXCOORD0, Field::Size},
    {GL_TEXTURE_COORD_ARRAY_TYPE, GLES_ES1_TEXCOORD0, Field::Type},
    {GL_TEXTURE_COORD_ARRAY_STRIDE, GLES_ES1_TEXCOORD0, Field::Stride},
    {GL_POINT_SIZE_ARRAY_TYPE_OES, GLES_ES1_POINT_SIZE, Field::Type},
    {GL_POINT_SIZE_ARRAY_STRIDE_OES, GLES_ES1_POINT_SIZE, Field::Stride},
    {GL_MATRIX_INDEX_ARRAY_SIZE_OES, GLES_ES1_MATRIX_INDEX, Field::Size},
    {GL_MATRIX_INDEX_ARRAY_TYPE_OES, GLES_ES1_MATRIX_INDEX, Field::Type},
    {GL_MATRIX_INDEX_ARRAY_STRIDE_OES, GLES_ES1_MATRIX_INDEX, Field::Stride},
    {GL_WEIGHT_ARRAY_SIZE_OES, GLES_ES1_WEIGHT, Field::Size},
    {GL_WEIGHT_ARRAY_TYPE_OES, GLES_ES1_WEIGHT, Field::Type},
    {GL_WEIGHT_ARRAY_STRIDE_OES, GLES_ES1_WEIGHT, Field::Stride},
    {GL_VERTEX_ARRAY_BUFFER_BINDING, GLES_ES1_POSITION, Field::Buffer},
    {GL_NORMAL_ARRAY_BUFFER_BINDING, GLES_ES1_NORMAL, Field::Buffer},
    {GL_COLOR_ARRAY_BUFFER_BINDING, GLES_ES1_COLOUR, Field::Buffer},
    {GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING, GLES_ES1_TEXCOORD0, Field::Buffer},
    {GL_POINT_SIZE_ARRAY_BUFFER_BINDING_OES, GLES_ES1_POINT_SIZE, Field::Buffer},
    {GL_MATRIX_INDEX_ARRAY_BUFFER_BINDING_OES, GLES_ES1_MATRIX_INDEX, Field::Buffer},
    {GL_WEIGHT_ARRAY_BUFFER_BINDING_OES, GLES_ES1_WEIGHT, Field::Buffer},
};

struct PointerPname {
    uint32_t pname;
    uint32_t attrib;  // GLES_ES1_TEXCOORD0 stands for the client unit
};

constexpr PointerPname kPointerPnames[] = {
    {GL_VERTEX_ARRAY_POINTER, GLES_ES1_POSITION},
    {GL_NORMAL_ARRAY_POINTER, GLES_ES1_NORMAL},
    {GL_COLOR_ARRAY_POINTER, GLES_ES1_COLOUR},
    {GL_TEXTURE_COORD_ARRAY_POINTER, GLES_ES1_TEXCOORD0},
    {GL_WEIGHT_ARRAY_POINTER_OES, GLES_ES1_WEIGHT},
    {GL_MATRIX_INDEX_ARRAY_POINTER_OES, GLES_ES1_MATRIX_INDEX},
    {GL_POINT_SIZE_ARRAY_POINTER_OES, GLES_ES1_POINT_SIZE},
};

}  // namespace

void gles_set_current_attrib(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return;
    }
    // The values are kept as raw bits, so float and integer attributes share one array of words:
    // 1.0f is stored as 0x3F800000, and the format tells how to read it.
    const uint32_t words[4] = {F32ToU32(x), F32ToU32(y), F32ToU32(z), F32ToU32(w)};
    Store(context, index, words, GLES_VERTEX_FORMAT_FLOAT4, false);
}

void gles_set_current_attrib_int(gles_context* context, GLuint index, int is_signed, uint32_t x, uint32_t y,
                                 uint32_t z, uint32_t w)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return;
    }
    const uint32_t words[4] = {x, y, z, w};
    Store(context, index, words, is_signed != 0 ? GLES_VERTEX_FORMAT_INT4 : GLES_VERTEX_FORMAT_UINT4, true);
    Bound(context)->attribs[index].integer = 1;
}

void gles_vertex_attrib1fv(gles_context* context, GLuint index, const GLfloat* v)
{
    if (VectorGiven(context, v)) {
        // Components not given take the GL defaults 0, 0, 1, so a vector holding 5 is stored as
        // (5, 0, 0, 1).
        gles_set_current_attrib(context, index, v[0], 0.0f, 0.0f, 1.0f);
    }
}

void gles_vertex_attrib2fv(gles_context* context, GLuint index, const GLfloat* v)
{
    if (VectorGiven(context, v)) {
        gles_set_current_attrib(context, index, v[0], v[1], 0.0f, 1.0f);
    }
}

void gles_vertex_attrib3fv(gles_context* context, GLuint index, const GLfloat* v)
{
    if (VectorGiven(context, v)) {
        gles_set_current_attrib(context, index, v[0], v[1], v[2], 1.0f);
    }
}

void gles_vertex_attrib4fv(gles_context* context, GLuint index, const GLfloat* v)
{
    if (VectorGiven(context, v)) {
        gles_set_current_attrib(context, index, v[0], v[1], v[2], v[3]);
    }
}

void gles_vertex_attrib_i4i(gles_context* context, GLuint index, GLint x, GLint y, GLint z, GLint w)
{
    // The casts keep the bit pattern: -1 travels as 0xFFFFFFFF, and the is_signed argument of 1
    // carries the signedness.
    gles_set_current_attrib_int(context, index, 1, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                static_cast<uint32_t>(z), static_cast<uint32_t>(w));
}

void gles_vertex_attrib_i4ui(gles_context* context, GLuint index, GLuint x, GLuint y, GLuint z, GLuint w)
{
    gles_set_current_attrib_int(context, index, 0, x, y, z, w);
}

void gles_vertex_attrib_i4iv(gles_context* context, GLuint index, const GLint* v)
{
    if (VectorGiven(context, v)) {
        gles_vertex_attrib_i4i(context, index, v[0], v[1], v[2], v[3]);
    }
}

void gles_vertex_attrib_i4uiv(gles_context* context, GLuint index, const GLuint* v)
{
    if (VectorGiven(context, v)) {
        gles_set_current_attrib_int(context, index, 0, v[0], v[1], v[2], v[3]);
    }
}

void gles_color4x(gles_context* context, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha)
{
    StoreColour(context, gles_fixed_to_float(red), gles_fixed_to_float(green), gles_fixed_to_float(blue),
                gles_fixed_to_float(alpha));
}

void gles_color4ub(gles_context* context, GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha)
{
    // Maps 0 to 0.0, 51 to 0.2 and 255 to 1.0.
    StoreColour(context, red / 255.0f, green / 255.0f, blue / 255.0f, alpha / 255.0f);
}

void gles_normal3x(gles_context* context, GLfixed nx, GLfixed ny, GLfixed nz)
{
    // A normal has three components; the 1.0 only fills the fourth word, and the GL_CURRENT_NORMAL
    // query does not copy it out.
    gles_set_current_attrib(context, GLES_ES1_NORMAL, gles_fixed_to_float(nx), gles_fixed_to_float(ny),
                            gles_fixed_to_float(nz), 1.0f);
}

void gles_multi_tex_coord4x(gles_context* context, GLenum texture, GLfixed s, GLfixed t, GLfixed r, GLfixed q)
{
    const float values[4] = {gles_fixed_to_float(s), gles_fixed_to_float(t), gles_fixed_to_float(r),
                             gles_fixed_to_float(q)};
    uint32_t unit = 0;
    if (TextureUnit(context, texture, &unit)) {
        gles_set_current_attrib(context, GLES_ES1_TEXCOORD0 + unit, values[0], values[1], values[2], values[3]);
    }
}

void gles_multi_tex_coord4b(gles_context* context, GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q)
{
    uint32_t unit = 0;
    if (TextureUnit(context, texture, &unit)) {
        // The bytes become floats by plain conversion, without normalising: -128 is stored as
        // -128.0, not -1.0.
        gles_set_current_attrib(context, GLES_ES1_TEXCOORD0 + unit, s, t, r, q);
    }
}

void gles_set_current_point_size(gles_context* context, float size)
{
    // The size sits in the first component alone. No range is enforced here; the value is stored
    // as it comes.
    gles_set_current_attrib(context, GLES_ES1_POINT_SIZE, size, 0.0f, 0.0f, 0.0f);
}

// Maps a client array name to its attribute index, which is also its bit in enabled_mask. Returns
// 1 on success; on an unknown name it records an error, returns 0 and leaves *index_out untouched.
int gles_client_array_index(gles_context* context, uint32_t cap, uint32_t* index_out)
{
    switch (cap) {
    case GL_VERTEX_ARRAY:
        *index_out = GLES_ES1_POSITION;
        return 1;
    case GL_NORMAL_ARRAY:
        *index_out = GLES_ES1_NORMAL;
        return 1;
    case GL_COLOR_ARRAY:
        *index_out = GLES_ES1_COLOUR;
        return 1;
    case GL_TEXTURE_COORD_ARRAY:
        *index_out = TexCoordAttrib(context);
        return 1;
    case GL_POINT_SIZE_ARRAY_OES:
        *index_out = GLES_ES1_POINT_SIZE;
        return 1;
    case GL_MATRIX_INDEX_ARRAY_OES:
        *index_out = GLES_ES1_MATRIX_INDEX;
        return 1;
    case GL_WEIGHT_ARRAY_OES:
        *index_out = GLES_ES1_WEIGHT;
        return 1;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_CAP_NOT_ACCEPTED);
        return 0;
    }
}

void gles_enable_client_state(gles_context* context, GLenum array)
{
    SetClientState(context, array, true);
}

void gles_disable_client_state(gles_context* context, GLenum array)
{
    SetClientState(context, array, false);
}

// Selects the unit used by later texture coordinate enables, pointers and array queries. It is
// separate from the active texture unit, and a bad argument leaves the earlier choice in place.
void gles_client_active_texture(gles_context* context, GLenum texture)
{
    uint32_t unit = 0;
    if (TextureUnit(context, texture, &unit)) {
        S(context).client_active_texture = unit;
    }
}

void gles_vertex_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer)
{
    // Tested before the type, so a call with size 1 and a bad type reports INVALID_VALUE. Other
    // sizes are left to the shared attribute code.
    if (size == 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_ONE);
        return;
    }
    Es1Pointer(context, kVertexPointer, size, type, stride, pointer);
}

void gles_normal_pointer(gles_context* context, GLenum type, GLsizei stride, const void* pointer)
{
    Es1Pointer(context, kNormalPointer, 3, type, stride, pointer);
}

void gles_color_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer)
{
    if (size != 4) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_4);
        return;
    }
    Es1Pointer(context, kColorPointer, size, type, stride, pointer);
}

void gles_tex_coord_pointer(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer)
{
    if (size == 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_ONE);
        return;
    }
    Es1Pointer(context, kTexCoordPointer, size, type, stride, pointer);
}

void gles_point_size_pointer_oes(gles_context* context, GLenum type, GLsizei stride, const void* pointer)
{
    Es1Pointer(context, kPointSizePointer, 1, type, stride, pointer);
}

void gles_weight_pointer_oes(gles_context* context, GLint size, GLenum type, GLsizei stride, const void* pointer)
{
    Es1Pointer(context, kWeightPointer, size, type, stride, pointer);
}

void gles_matrix_index_pointer_oes(gles_context* context, GLint size, GLenum type, GLsizei stride,
                                   const void* pointer)
{
    Es1Pointer(context, kMatrixIndexPointer, size, type, stride, pointer);
}

// glIsEnabled asks here before the fixed-function capabilities, so a
// capability that is not a client array is left to them without an error.
int gles_client_array_enabled(gles_context* context, uint32_t capability, int* out)
{
    switch (capability) {
    case GL_VERTEX_ARRAY:
    case GL_NORMAL_ARRAY:
    case GL_COLOR_ARRAY:
    case GL_TEXTURE_COORD_ARRAY:
    case GL_POINT_SIZE_ARRAY_OES:
    case GL_MATRIX_INDEX_ARRAY_OES:
    case GL_WEIGHT_ARRAY_OES: {
        uint32_t index = 0;
        // The result can be ignored because the case labels above are the same seven names the
        // lookup accepts. Keep the two lists in step: a name added only here would record an error
        // and report attribute 0.
        gles_client_array_index(context, capability, &index);
        *out = static_cast<int>((Bound(context)->enabled_mask >> index) & 1);
        return 1;
    }
    default:
        return 0;
    }
}

uint32_t gles_get_client_array_state(gles_context* context, uint32_t pname)
{
    if (pname == GL_CLIENT_ACTIVE_TEXTURE) {
        return GL_TEXTURE0 + S(context).client_active_texture;
    }
    const gles_vertex_array* array = Bound(context);
    for (const StateRow& row : kStateRows) {
        if (row.pname != pname) {
            continue;
        }
        const uint32_t index = row.attrib == GLES_ES1_TEXCOORD0 ? TexCoordAttrib(context) : row.attrib;
        const gles_vertex_attrib& a = array->attribs[index];
        switch (row.field) {
        case Field::Size:
            return a.size;
        case Field::Type:
            return a.type;
        case Field::Stride:
            return a.given_stride;
        case Field::Buffer:
            // Reads the binding with the same index as the attribute, so the answer relies on each
            // client array using its own binding.
            return gles_context_buffer_name(array->bindings[index].buffer);
        }
    }
    // An unknown pname gives 0 with no error recorded, unlike the pointer query below.
    return 0;
}

int gles_get_client_array_pointer(gles_context* context, uint32_t pname, void** out)
{
    for (const PointerPname& row : kPointerPnames) {
        if (row.pname == pname) {
            // The pointer last given is read back from the binding's offset, which serves both as
            // a client address and as an offset into a buffer.
            const uint32_t index = row.attrib == GLES_ES1_TEXCOORD0 ? TexCoordAttrib(context) : row.attrib;
            *out = reinterpret_cast<void*>(static_cast<uintptr_t>(Bound(context)->bindings[index].offset));
            return 1;
        }
    }
    gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    return 0;
}

// The count is the room in out, in floats, not the number wanted: colour and texture coordinates
// need 4 and the normal 3. With less room memcpy_s refuses the copy instead of shortening it.
void gles_get_current_attrib(gles_context* context, uint32_t pname, float* out, uint32_t count)
{
    uint32_t index = 0;
    size_t bytes = 16;
    switch (pname) {
    case GL_CURRENT_COLOR:
        index = GLES_ES1_COLOUR;
        break;
    case GL_CURRENT_NORMAL:
        index = GLES_ES1_NORMAL;
        bytes = 12;
        break;
    case GL_CURRENT_TEXTURE_COORDS:
        // Uses the active texture unit, not the client one, because current coordinates belong to
        // server state.
        index = GLES_ES1_TEXCOORD0 + gles_get_active_texture_unit(context);
        break;
    default:
        return;
    }
    // The active unit is not held to kEs1Units here, so the sum could pass the last attribute;
    // such a query leaves out unwritten.
    if (out == nullptr || index >= GLES_VERTEX_ATTRIBS) {
        return;
    }
    (void)memcpy_s(out, count * sizeof(float), S(context).current_values[index], bytes);
}

uint32_t gles_vertex_unit_count(gles_context* context)
{
    const gles_vertex_array* array = Bound(context);
    const uint32_t a = array->attribs[GLES_ES1_MATRIX_INDEX].size;
    const uint32_t b = array->attribs[GLES_ES1_WEIGHT].size;
    // A vertex unit needs both a matrix index and a weight, so the smaller size counts: 4 indices
    // with 3 weights give 3 units. Whether the arrays are enabled is not considered.
    return a < b ? a : b;
}

void gles_texcoord_size4_mask(gles_context* context, uint32_t out[3])
{
    const gles_vertex_array* array = Bound(context);
    // Bit n stands for texture unit n once the shift drops the attributes below the texture
    // coordinates. A disabled array counts as size 4, since its current value supplies all four
    // components. With size4_mask 0 and only unit 0 enabled, bit 0 is clear and bit 1 is set. The
    // 0xFFFF keeps the inverted mask to 16 attributes.
    out[0] = (array->size4_mask | (~array->enabled_mask & 0xFFFF)) >> GLES_ES1_TEXCOORD0;
    out[1] = 0;
    out[2] = 0;
}
