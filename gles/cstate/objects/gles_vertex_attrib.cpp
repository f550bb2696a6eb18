// Vertex attribute formats, pointers, separate formats and bindings,
// divisors, enables and the glGetVertexAttrib queries, all on the bound
// vertex array.
#include <math.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/state/gles_context_records.h"
#include "umd/utils/core/bits.h"

namespace {

// One row per component type: its class, bytes per component, and the
// format codes of one component in the normalised, scaled and integer
// modes, each growing by `step` per further component.  Types whose mode
// does not matter repeat one code.
struct FormatRow {
    uint32_t type;
    // One less than the component size for every row here: 0 for one byte, 1 for two, 3 for four.
    // gles_vao_group_client_arrays uses it directly as an alignment mask, so a new row has to keep
    // that relation.
    uint8_t component_class;
    uint8_t component_bytes;
    uint8_t normalized;
    uint8_t scaled;
    uint8_t integer;
    uint8_t step;
    // False for the float, half-float and fixed rows. The lookup then ignores the normalised and
    // integer arguments for the code and leaves to_float at 0.
    bool has_modes;
};

// Within one width the codes form blocks, one block per component count, and step is the length of
// a block: 1 to 6 for bytes, 30 to 36 for 16-bit types, 58 to 65 for 32-bit types. Changing a
// first code without its step would make the two- to four-component codes land on another type's
// code.
constexpr FormatRow kFormats[] = {
    {GL_UNSIGNED_BYTE, 0, 1, 1, 3, 5, 6, true},
    {GL_BYTE, 0, 1, 2, 4, 6, 6, true},
    {GL_UNSIGNED_SHORT, 1, 2, 30, 32, 34, 7, true},
    {GL_SHORT, 1, 2, 31, 33, 35, 7, true},
    {GL_UNSIGNED_INT, 3, 4, 58, 60, 62, 8, true},
    {GL_INT, 3, 4, 59, 61, 63, 8, true},
    {GL_HALF_FLOAT, 1, 2, 36, 36, 36, 7, false},
    {GL_HALF_FLOAT_OES, 1, 2, 36, 36, 36, 7, false},
    {GL_FLOAT, 3, 4, 64, 64, 64, 8, false},
    {GL_FIXED, 3, 4, 65, 65, 65, 8, false},
};

// The packed types: four components in one 32-bit word.
struct PackedRow {
    uint32_t type;
    uint8_t normalized;
    uint8_t other;  // read with to_float set
};

// These codes already stand for all four components, so no step is added. A size other than 4 is
// refused in the lookup.
constexpr PackedRow kPacked[] = {
    {GL_UNSIGNED_INT_2_10_10_10_REV, 26, 28},
    {GL_INT_2_10_10_10_REV, 27, 29},
};

gles_vertex_array_state& S(gles_context* context)
{
    return context->vertex_arrays;
}

gles_vertex_array* Bound(gles_context* context)
{
    return S(context).bound;
}

bool OnDefault(gles_context* context)
{
    return Bound(context) == S(context).default_array;
}

// Clears streams_valid on the bound array so that stream state derived from the old attributes is
// not taken as current. Whatever changes an attribute or binding that a draw reads has to end up
// here or clear the flag itself.
void Invalidate(gles_context* context)
{
    Bound(context)->streams_valid = 0;
}

// Repoints an attribute and keeps both sides of the relation in step: the attribute's binding
// number and the attrib_mask of each binding. An attribute's bit is set in exactly the binding it
// names. The caller checks both indices and flushes the held-back draw first.
void MoveToBinding(gles_vertex_array* array, uint32_t attrib, uint32_t binding)
{
    gles_vertex_attrib& a = array->attribs[attrib];
    // The old binding has to be taken from the attribute before it is overwritten below. Clearing
    // before setting also leaves the bit set if both bindings are the same.
    array->bindings[a.binding].attrib_mask &= ~(1u << attrib);
    array->bindings[binding].attrib_mask |= 1u << attrib;
    a.binding = static_cast<uint8_t>(binding);
    array->streams_valid = 0;
}

bool IntegerType(uint32_t type)
{
    // The GL values from GL_BYTE to GL_UNSIGNED_INT are consecutive and cover the signed and
    // unsigned 8-, 16- and 32-bit types. GL_FLOAT is the next value, so floats, half floats, fixed
    // and packed types fall outside.
    return type >= GL_BYTE && type <= GL_UNSIGNED_INT;
}

// The error of a stride argument, or none.
bool StrideValid(gles_context* context, int32_t stride)
{
    // Zero passes both tests. The pointer commands then turn it into the element size, while
    // gles_bind_vertex_buffer stores it as zero.
    if (stride < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_STRIDE_NEGATIVE);
        return false;
    }
    if (stride > GLES_MAX_VERTEX_STRIDE) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_STRIDE_TOO_LARGE);
        return false;
    }
    return true;
}

// The checks of the separate-format and binding commands: a vertex array
// object is bound, and the index is below its limit.
bool OnArrayIndex(gles_context* context, uint32_t index, uint32_t limit, gles_message_id range_message)
{
    // The array test comes first, so a bad index on the default array reports the invalid
    // operation rather than the range error. Only one error is raised per call.
    if (OnDefault(context)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_VERTEX_ARRAY);
        return false;
    }
    if (index >= limit) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, range_message);
        return false;
    }
    return true;
}

// Refusing the default array here also means its attributes cannot be given a relative offset or
// moved to another binding by the separate-format commands.
bool SeparateFormatAllowed(gles_context* context, uint32_t attribindex)
{
    return OnArrayIndex(context, attribindex, GLES_VERTEX_ATTRIBS, GLES_MESSAGE_ATTRIB_INDEX_RANGE);
}

bool BindingCommandAllowed(gles_context* context, uint32_t bindingindex)
{
    return OnArrayIndex(context, bindingindex, GLES_VERTEX_BINDINGS, GLES_MESSAGE_BINDING_INDEX_RANGE);
}

// The index check of the commands that name an attribute.
bool AttribIndexValid(gles_context* context, uint32_t index)
{
    // Callers rely on this before they index attribs or shift 1u by the index, so it has to run
    // ahead of any such use.
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_INDEX);
        return false;
    }
    return true;
}

// Stores a binding's divisor; the caller has flushed the held-back draw.
void SetDivisor(gles_vertex_array* array, uint32_t bindingindex, uint32_t divisor)
{
    // An unchanged divisor keeps the prepared streams valid, so repeating the same call costs no
    // rebuild.
    if (array->bindings[bindingindex].divisor == divisor) {
        return;
    }
    array->bindings[bindingindex].divisor = divisor;
    // divisor_mask holds one bit per binding, not per attribute, and mirrors whether that
    // binding's divisor is nonzero. Both have to change together.
    if (divisor != 0) {
        array->divisor_mask |= 1u << bindingindex;
    } else {
        array->divisor_mask &= ~(1u << bindingindex);
    }
    array->streams_valid = 0;
}

void SetEnabled(gles_context* context, uint32_t index, bool on)
{
    if (!AttribIndexValid(context, index)) {
        return;
    }
    gles_vertex_array* array = Bound(context);
    const uint32_t bit = 1u << index;
    // Enabling an enabled attribute, or disabling a disabled one, returns before the streams are
    // invalidated.
    if (((array->enabled_mask & bit) != 0) == on) {
        return;
    }
    if (on) {
        array->enabled_mask |= bit;
    } else {
        array->enabled_mask &= ~bit;
    }
    Invalidate(context);
}

// The value of a table pname of the attribute, false for another pname.
bool AttribValue(gles_context* context, uint32_t index, uint32_t pname, int64_t* out)
{
    const gles_vertex_array* array = Bound(context);
    const gles_vertex_attrib& a = array->attribs[index];
    // Buffer and divisor belong to the binding the attribute currently names, which need not have
    // the attribute's own number. After attribute 2 is moved to binding 5, its divisor query reads
    // binding 5.
    const gles_vertex_binding& binding = array->bindings[a.binding];
    switch (pname) {
    case GL_VERTEX_ATTRIB_BINDING:
        *out = a.binding;
        return true;
    case GL_VERTEX_ATTRIB_RELATIVE_OFFSET:
        *out = a.relative_offset;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_ENABLED:
        *out = (array->enabled_mask >> index) & 1;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_SIZE:
        *out = a.size;
        return true;
    // The stride as the application passed it, so a 0 given to a pointer command is returned as 0.
    // The binding's own stride holds the element size in that case.
    case GL_VERTEX_ATTRIB_ARRAY_STRIDE:
        *out = a.given_stride;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_TYPE:
        *out = a.type;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_NORMALIZED:
        *out = a.normalized != 0 ? 1 : 0;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING:
        *out = gles_context_buffer_name(binding.buffer);
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_INTEGER:
        *out = a.integer != 0 ? 1 : 0;
        return true;
    case GL_VERTEX_ATTRIB_ARRAY_DIVISOR:
        *out = binding.divisor;
        return true;
    default:
        return false;
    }
}

// The common order of the fv, Iiv and Iuiv queries: true with `*current`
// set when the 16 bytes of the current value answer, true with `*value`
// for a table pname, false after an error.
bool QueryAttrib(gles_context* context, uint32_t index, uint32_t pname, const void* params, bool* current,
                 int64_t* value)
{
    *current = false;
    // The null test precedes the index and pname tests, so a null output is reported even when the
    // other arguments are wrong too. gles_get_vertex_attribiv checks the index first.
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return false;
    }
    // A current-value query with an index out of range does not match here and falls through to
    // AttribIndexValid, which raises the error.
    if (pname == GL_CURRENT_VERTEX_ATTRIB && index < GLES_VERTEX_ATTRIBS) {
        *current = true;
        return true;
    }
    if (!AttribIndexValid(context, index)) {
        return false;
    }
    // AttribValue raises no error itself; its false result becomes the invalid enum here. The
    // index must already be checked, because it reads attribs[index] at once.
    if (!AttribValue(context, index, pname, value)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return false;
    }
    return true;
}

// The fv, Iiv and Iuiv queries: the current value's 16 bytes as stored,
// or a table pname's value in the query's type.
template <typename T>
void AnswerAttrib(gles_context* context, uint32_t index, uint32_t pname, T* params)
{
    // The copy of 16 bytes below fills exactly four elements of T. A wider or narrower T would
    // break that count.
    static_assert(sizeof(T) == 4, "the current value is four 32-bit components");
    bool current = false;
    int64_t value = 0;
    if (!QueryAttrib(context, index, pname, params, &current, &value)) {
        return;
    }
    if (current) {
        // The bits are copied without conversion, so a value is read back correctly only by the
        // query of the type it was stored with. The iv query converts from float instead.
        memcpy(params, S(context).current_values[index], 16);
        return;
    }
    // Table pnames write one element only; params[1] to params[3] are left as the application had
    // them.
    params[0] = static_cast<T>(value);
}

// A stored float converted for an integer query: rounded to the nearest
// integer, saturated to the range of GLint.
int32_t RoundToInt(float value)
{
    // NaN fails both range comparisons below and would reach the integer conversion, which has no
    // defined result for it.
    if (isnan(value)) {
        return 0;
    }
    // As a float, 2147483647 rounds up to 2147483648, so the test catches every value that does
    // not fit. The largest float below it is 2147483520, which converts exactly.
    if (value >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    // lroundf rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return static_cast<int32_t>(lroundf(value));
}

}  // namespace

// Resolves size, type and mode to a hardware-independent set of values in out, returning 1, or
// returns 0 with error_kind set and raises nothing itself. The caller must have limited size to 1
// to 4, since size - 1 scales the code. out is complete only on success, and error_kind is written
// only on failure.
int gles_vertex_format_lookup(int32_t size, uint32_t type, int normalized, int integer, gles_vertex_format_info* out,
                              uint32_t* error_kind)
{
    for (const FormatRow& row : kFormats) {
        if (row.type != type) {
            continue;
        }
        // The code grows by one step per component after the first. GL_FLOAT with size 3 gives 64
        // + 2 * 8 = 80; normalised GL_UNSIGNED_BYTE with size 4 gives 1 + 3 * 6 = 19.
        const auto extra = static_cast<uint32_t>(size - 1) * row.step;
        uint8_t base = row.scaled;
        out->to_float = 0;
        if (row.has_modes) {
            // Integer is tested before normalised and wins if both are set. With neither, the
            // scaled code is kept and to_float is set: GL_SHORT with size 2 gives 33 + 7 = 40.
            if (integer != 0) {
                base = row.integer;
            } else if (normalized != 0) {
                base = row.normalized;
            } else {
                out->to_float = 1;
            }
        }
        out->component_class = row.component_class;
        out->element_bytes = static_cast<uint8_t>(row.component_bytes * size);
        out->vertex_format = base + extra;
        return 1;
    }
    for (const PackedRow& row : kPacked) {
        if (row.type != type) {
            continue;
        }
        // The type is known but the size does not suit it, which is an invalid operation, unlike
        // the invalid enum of an unknown type. gles_vertex_attrib_set_format picks its message
        // from this difference.
        if (size != 4) {
            *error_kind = GLES_ERROR_INVALID_OPERATION;
            return 0;
        }
        // The whole element is one 32-bit word, so it is aligned as a four-byte component and its
        // size is 4, not 4 times the component count.
        out->component_class = 3;
        out->element_bytes = 4;
        out->to_float = normalized != 0 ? 0 : 1;
        out->vertex_format = normalized != 0 ? row.normalized : row.other;
        return 1;
    }
    *error_kind = GLES_ERROR_INVALID_ENUM;
    return 0;
}

// Validates and stores a format on the bound array, returning 1, or raises an error and returns 0
// with the attribute untouched. Callers must have checked attrib. The separate-format commands
// pass their own relative offset, the pointer path passes 0.
int gles_vertex_attrib_set_format(gles_context* context, uint32_t attrib, int32_t size, uint32_t type, int normalized,
                                  int integer, uint32_t relative_offset)
{
    // This has to precede the lookup, which computes with size - 1 and does not check the range of
    // ordinary types.
    if (size < 1 || size > 4) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_SIZE_NOT_1_TO_4);
        return 0;
    }
    if (relative_offset > GLES_MAX_RELATIVE_OFFSET) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_RELATIVE_OFFSET_RANGE);
        return 0;
    }
    gles_vertex_format_info info{};
    uint32_t error_kind = 0;
    if (gles_vertex_format_lookup(size, type, normalized, integer, &info, &error_kind) == 0) {
        gles_set_error(context, error_kind, error_kind == GLES_ERROR_INVALID_OPERATION ? GLES_MESSAGE_SIZE_NOT_4
                                                                                        : GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        return 0;
    }
    gles_vertex_array* array = Bound(context);
    gles_vertex_attrib& a = array->attribs[attrib];
    const uint8_t is_integer = integer != 0 ? 1 : 0;
    const uint8_t is_normalized = normalized != 0 ? 1 : 0;
    // The held-back draw still refers to the old attribute state, so it is flushed before the
    // first write below, and only if something differs. to_float is not compared because type,
    // integer and normalised together determine it.
    if (a.type != type || a.size != size || a.integer != is_integer || a.normalized != is_normalized ||
        a.component_class != info.component_class || a.element_bytes != info.element_bytes ||
        a.vertex_format != info.vertex_format || a.relative_offset != relative_offset ||
        a.effective_offset != relative_offset) {
        gles_draw_flush_deferred_cb(context);
    }
    a.type = type;
    a.component_class = info.component_class;
    a.size = static_cast<uint8_t>(size);
    a.element_bytes = info.element_bytes;
    a.integer = is_integer;
    a.to_float = info.to_float;
    a.normalized = is_normalized;
    a.relative_offset = relative_offset;
    // gles_vao_group_client_arrays overwrites this offset with the attribute's place inside a
    // client stream. Storing the relative offset again discards that placement, which is why
    // streams_valid is cleared along with it.
    a.effective_offset = relative_offset;
    a.vertex_format = info.vertex_format;
    array->streams_valid = 0;
    // size4_mask has a bit for each attribute with four components and has to follow every size
    // change. The shortcut in gles_vertex_attrib_set_pointer may skip this because it requires an
    // equal size.
    if (size == 4) {
        array->size4_mask |= 1u << attrib;
    } else {
        array->size4_mask &= ~(1u << attrib);
    }
    return 1;
}

// Common path of both pointer commands. It does the work of three separate commands at once: it
// sets the format with relative offset 0, ties the attribute to the binding of the same number,
// and points that binding at the bound array buffer or, without one, at client memory.
void gles_vertex_attrib_set_pointer(gles_context* context, uint32_t attrib, int32_t size, uint32_t type,
                                    int normalized, int integer, int32_t stride, const void* pointer)
{
    if (!AttribIndexValid(context, attrib)) {
        return;
    }
    if (!StrideValid(context, stride)) {
        return;
    }
    gles_context_buffer* array_buffer = gles_get_bound_buffer(context, GLES_BUFFER_ARRAY);
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
    // With no array buffer the pointer is a client address, which only the default array may hold.
    // A null pointer is still accepted on other arrays.
    if (array_buffer == nullptr && !OnDefault(context) && address != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_POINTER_WITHOUT_BUFFER);
        return;
    }
    gles_vertex_array* array = Bound(context);
    gles_vertex_attrib& a = array->attribs[attrib];
    // This is the binding with the attribute's number, not the one the attribute names now.
    // MoveToBinding below makes the two agree.
    gles_vertex_binding& binding = array->bindings[attrib];
    if (binding.offset != address || a.binding != attrib) {
        gles_draw_flush_deferred_cb(context);
    }
    // The lookup is skipped when the format is unchanged. A vertex_format of 0 is not a code in
    // either table, so an attribute holding it goes through the full path.
    if (a.type == type && a.size == size && a.integer == (integer != 0 ? 1 : 0) &&
        a.normalized == (normalized != 0 ? 1 : 0) && a.vertex_format != 0) {
        // After client grouping the effective offset may be nonzero, for example 12 for the second
        // member of an interleaved stream. Resetting it to 0 makes the grouped streams wrong, so
        // they have to be rebuilt.
        if (a.relative_offset != 0 || a.effective_offset != 0) {
            array->streams_valid = 0;
        }
        a.relative_offset = 0;
        a.effective_offset = 0;
    } else if (gles_vertex_attrib_set_format(context, attrib, size, type, normalized, integer, 0) == 0) {
        return;
    }
    if (a.binding != attrib) {
        MoveToBinding(array, attrib, attrib);
    }
    a.given_stride = static_cast<uint32_t>(stride);
    a.pointer = address;
    // Stride 0 means tightly packed: three GL_FLOAT components give 12. element_bytes is already
    // that of the new format, because the format was stored above.
    const uint32_t effective_stride = stride != 0 ? static_cast<uint32_t>(stride) : a.element_bytes;
    if (binding.stride != effective_stride) {
        binding.stride = effective_stride;
        array->streams_valid = 0;
    }
    if (binding.buffer != array_buffer || binding.offset != address) {
        array->streams_valid = 0;
        binding.offset = address;
        // A binding owns one reference to its buffer. The new buffer is retained, the old one
        // released, and setting the same buffer again leaves the count alone.
        if (binding.buffer != array_buffer) {
            if (array_buffer != nullptr) {
                gles_context_buffer_retain(array_buffer);
            }
            if (binding.buffer != nullptr) {
                gles_context_buffer_release(binding.buffer);
            }
            binding.buffer = array_buffer;
        }
    }
    if (array_buffer != nullptr) {
        gles_buffer_sync_if_stale(array_buffer);
    }
}

void gles_vertex_attrib_pointer(gles_context* context, GLuint index, GLint size, GLenum type, GLboolean normalized,
                                GLsizei stride, const void* pointer)
{
    gles_vertex_attrib_set_pointer(context, index, size, type, normalized, 0, stride, pointer);
}

void gles_vertex_attrib_i_pointer(gles_context* context, GLuint index, GLint size, GLenum type, GLsizei stride,
                                  const void* pointer)
{
    // The type is checked before the shared path runs, so a float type is reported ahead of a bad
    // index or stride.
    if (!IntegerType(type)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        return;
    }
    gles_vertex_attrib_set_pointer(context, index, size, type, 0, 1, stride, pointer);
}

void gles_vertex_attrib_format(gles_context* context, GLuint attribindex, GLint size, GLenum type,
                               GLboolean normalized, GLuint relativeoffset)
{
    if (SeparateFormatAllowed(context, attribindex)) {
        gles_vertex_attrib_set_format(context, attribindex, size, type, normalized, 0, relativeoffset);
    }
}

void gles_vertex_attrib_i_format(gles_context* context, GLuint attribindex, GLint size, GLenum type,
                                 GLuint relativeoffset)
{
    if (!SeparateFormatAllowed(context, attribindex)) {
        return;
    }
    if (!IntegerType(type)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
        return;
    }
    gles_vertex_attrib_set_format(context, attribindex, size, type, 0, 1, relativeoffset);
}

void gles_vertex_attrib_binding(gles_context* context, GLuint attribindex, GLuint bindingindex)
{
    if (!SeparateFormatAllowed(context, attribindex)) {
        return;
    }
    // The attribute index was checked together with the default-array rule above, so only the
    // binding index is left. Both are used as array indices and shift counts afterwards.
    if (bindingindex >= GLES_VERTEX_BINDINGS) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BINDING_INDEX_RANGE);
        return;
    }
    gles_vertex_array* array = Bound(context);
    // Rebinding to the same binding neither flushes nor invalidates.
    if (array->attribs[attribindex].binding == bindingindex) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    MoveToBinding(array, attribindex, bindingindex);
}

// Sets the buffer, offset and stride of one binding. Each field clears streams_valid only if it
// changes. The attributes' given stride and pointer are not touched, so queries for those keep
// answering with the last pointer command's values.
void gles_bind_vertex_buffer(gles_context* context, GLuint bindingindex, GLuint buffer, GLintptr offset,
                             GLsizei stride)
{
    if (!BindingCommandAllowed(context, bindingindex)) {
        return;
    }
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OFFSET_NEGATIVE);
        return;
    }
    if (!StrideValid(context, stride)) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    gles_context_buffer* record = nullptr;
    // Buffer 0 leaves record null, which detaches the binding's buffer further down; offset and
    // stride are still stored.
    if (buffer != 0) {
        record = gles_buffer_lookup(context, buffer, 1, 1);
        if (record == nullptr) {
            return;
        }
        gles_buffer_sync_if_stale(record);
    }
    gles_vertex_array* array = Bound(context);
    gles_vertex_binding& binding = array->bindings[bindingindex];
    const auto new_offset = static_cast<uint64_t>(offset);
    if (binding.offset != new_offset) {
        binding.offset = new_offset;
        array->streams_valid = 0;
    }
    if (binding.stride != static_cast<uint32_t>(stride)) {
        binding.stride = static_cast<uint32_t>(stride);
        array->streams_valid = 0;
    }
    // The lookup's reference passes to the binding, which is why nothing is retained here. If the
    // binding already holds this buffer, the extra reference is given back instead; otherwise each
    // repeated call would leak one.
    if (binding.buffer != record) {
        if (binding.buffer != nullptr) {
            gles_context_buffer_release(binding.buffer);
        }
        binding.buffer = record;
        array->streams_valid = 0;
    } else if (record != nullptr) {
        gles_context_buffer_release(record);
    }
}

void gles_vertex_binding_divisor(gles_context* context, GLuint bindingindex, GLuint divisor)
{
    if (!BindingCommandAllowed(context, bindingindex)) {
        return;
    }
    gles_vertex_array* array = Bound(context);
    if (array->bindings[bindingindex].divisor == divisor) {
        return;
    }
    gles_draw_flush_deferred_cb(context);
    SetDivisor(array, bindingindex, divisor);
}

// Unlike gles_vertex_binding_divisor this also works on the default array. It first returns the
// attribute to the binding of its own number and then sets that binding's divisor, which also
// affects other attributes attached to it.
void gles_vertex_attrib_divisor(gles_context* context, GLuint index, GLuint divisor)
{
    if (!AttribIndexValid(context, index)) {
        return;
    }
    gles_vertex_array* array = Bound(context);
    const bool moves = array->attribs[index].binding != index;
    // One flush covers both changes, and it has to come before MoveToBinding. SetDivisor makes its
    // own equality test, so it can be called unconditionally.
    if (moves || array->bindings[index].divisor != divisor) {
        gles_draw_flush_deferred_cb(context);
    }
    if (moves) {
        MoveToBinding(array, index, index);
    }
    SetDivisor(array, index, divisor);
}

void gles_enable_vertex_attrib_array(gles_context* context, GLuint index)
{
    SetEnabled(context, index, true);
}

void gles_disable_vertex_attrib_array(gles_context* context, GLuint index)
{
    SetEnabled(context, index, false);
}

void gles_get_vertex_attribfv(gles_context* context, GLuint index, GLenum pname, GLfloat* params)
{
    AnswerAttrib(context, index, pname, params);
}

void gles_get_vertex_attribiv(gles_context* context, GLuint index, GLenum pname, GLint* params)
{
    if (!AttribIndexValid(context, index)) {
        return;
    }
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    // The stored words are read as floats and rounded, unlike the Iiv and Iuiv queries, which
    // return the words unchanged. A stored 1.5 gives 2 here.
    if (pname == GL_CURRENT_VERTEX_ATTRIB) {
        for (uint32_t i = 0; i < 4; ++i) {
            params[i] = RoundToInt(U32ToF32(S(context).current_values[index][i]));
        }
        return;
    }
    int64_t value = 0;
    if (!AttribValue(context, index, pname, &value)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    params[0] = static_cast<GLint>(value);
}

void gles_get_vertex_attrib_iiv(gles_context* context, GLuint index, GLenum pname, GLint* params)
{
    AnswerAttrib(context, index, pname, params);
}

void gles_get_vertex_attrib_iuiv(gles_context* context, GLuint index, GLenum pname, GLuint* params)
{
    AnswerAttrib(context, index, pname, params);
}

// Returns the value last given to a pointer command: a client address, or an offset if a buffer
// was bound then. gles_bind_vertex_buffer does not alter it.
void gles_get_vertex_attrib_pointerv(gles_context* context, GLuint index, GLenum pname, void** pointer)
{
    if (!AttribIndexValid(context, index)) {
        return;
    }
    if (pname != GL_VERTEX_ATTRIB_ARRAY_POINTER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return;
    }
    if (pointer == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    *pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(Bound(context)->attribs[index].pointer));
}

// Returns word with one bit field replaced and the other bits kept. For a field with first 8 and
// width 4, word 0xF01 and value 5 give 0x501. The width must be below 32, since the mask is built
// by shifting 1u by it.
uint32_t gles_attrib_field_set(uint32_t word, gles_attrib_field field, uint32_t value)
{
    const uint32_t mask = (1u << field.width) - 1;
    // A value too large is logged and then cut to the field, so it cannot spill into neighbouring
    // fields: 18 in four bits is stored as 2.
    if ((value & ~mask) != 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "attribute descriptor value %u does not fit %u bits", value, field.width);
    }
    return (word & ~(mask << field.first)) | ((value & mask) << field.first);
}

// Inverse of gles_attrib_field_set for values that fit the field; the same limit on the width
// applies.
uint32_t gles_attrib_field_get(uint32_t word, gles_attrib_field field)
{
    return (word >> field.first) & ((1u << field.width) - 1);
}
