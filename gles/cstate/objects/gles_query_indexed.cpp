// Indexed state queries (glGetBooleani_v, glGetIntegeri_v,
// glGetInteger64i_v): one row per pname with the number of indices it has,
// the message of an index past them and, for the indexed buffer bindings,
// which field of which binding answers; the values of the others.
#include <GLES3/gl32.h>

#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/objects/gles_query_internal.h"
#include "gles/cstate/state/gles_state_internal.h"

using namespace GlesState;
using namespace GlesQuery;

namespace {

// Answers the three indexed glGet commands with one shared body that differs only in how it stores
// the result. Indexed looks the pname up in kIndexedRows, checks the index against the row and
// then either reads a field of an indexed buffer binding or calls IndexedValues. Both paths fill
// the same array of 64-bit values, which the last loop narrows or copies into the caller's type. A
// pname must have a row to be accepted, and a row without a buffer field also needs its own case
// in IndexedValues.
enum class IndexedForm { BOOLEAN, INT, INT64 };

// The indexed buffer bindings answer one field of the binding of their
// kind; the other pnames answer their own values.
enum class BufferField : uint8_t { NONE, NAME, START, SIZE };

// limit is exclusive: with a limit of 16, index 15 is accepted and 16 gives the row's message.
// buffer_kind counts only when buffer_field is not NONE, so the shorter rows can leave both at
// their defaults.
struct IndexedRow {
    uint32_t pname;
    uint32_t limit;
    gles_message_id message;
    uint32_t buffer_kind = 0;
    BufferField buffer_field = BufferField::NONE;
};

const IndexedRow kIndexedRows[] = {
    {GL_COLOR_WRITEMASK, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_EQUATION_RGB, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_EQUATION_ALPHA, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_SRC_RGB, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_DST_RGB, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_SRC_ALPHA, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_BLEND_DST_ALPHA, 8, GLES_MESSAGE_INVALID_INDEX},
    {GL_SAMPLE_MASK_VALUE, 1, GLES_MESSAGE_INVALID_INDEX},
    {GL_VERTEX_BINDING_BUFFER, 16, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_VERTEX_BINDING_OFFSET, 16, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_VERTEX_BINDING_STRIDE, 16, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_VERTEX_BINDING_DIVISOR, 16, GLES_MESSAGE_INVALID_BINDING_POINT},
    {GL_UNIFORM_BUFFER_BINDING, GLES_UNIFORM_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_UNIFORM, BufferField::NAME},
    {GL_UNIFORM_BUFFER_START, GLES_UNIFORM_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_UNIFORM, BufferField::START},
    {GL_UNIFORM_BUFFER_SIZE, GLES_UNIFORM_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_UNIFORM, BufferField::SIZE},
    {GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 4, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_TRANSFORM_FEEDBACK, BufferField::NAME},
    {GL_TRANSFORM_FEEDBACK_BUFFER_START, 4, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_TRANSFORM_FEEDBACK, BufferField::START},
    {GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 4, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_TRANSFORM_FEEDBACK, BufferField::SIZE},
    {GL_ATOMIC_COUNTER_BUFFER_BINDING, GLES_ATOMIC_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_ATOMIC_COUNTER, BufferField::NAME},
    {GL_ATOMIC_COUNTER_BUFFER_START, GLES_ATOMIC_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_ATOMIC_COUNTER, BufferField::START},
    {GL_ATOMIC_COUNTER_BUFFER_SIZE, GLES_ATOMIC_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_ATOMIC_COUNTER, BufferField::SIZE},
    {GL_SHADER_STORAGE_BUFFER_BINDING, GLES_STORAGE_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_SHADER_STORAGE, BufferField::NAME},
    {GL_SHADER_STORAGE_BUFFER_START, GLES_STORAGE_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_SHADER_STORAGE, BufferField::START},
    {GL_SHADER_STORAGE_BUFFER_SIZE, GLES_STORAGE_BINDINGS, GLES_MESSAGE_INVALID_BINDING_POINT, GLES_TARGET_SHADER_STORAGE, BufferField::SIZE},
    {GL_IMAGE_BINDING_NAME, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_IMAGE_BINDING_LEVEL, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_IMAGE_BINDING_LAYERED, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_IMAGE_BINDING_LAYER, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_IMAGE_BINDING_ACCESS, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_IMAGE_BINDING_FORMAT, 8, GLES_MESSAGE_INVALID_IMAGE_BINDING},
    {GL_MAX_COMPUTE_WORK_GROUP_COUNT, 3, GLES_MESSAGE_WORK_GROUP_INDEX},
    {GL_MAX_COMPUTE_WORK_GROUP_SIZE, 3, GLES_MESSAGE_WORK_GROUP_INDEX},
};

uint32_t BufferName(const gles_context_buffer* buffer)
{
    return gles_context_buffer_name(buffer);
}

// The indexed value(s): up to four 64-bit values.
uint32_t IndexedValues(gles_context* context, GLenum pname, uint32_t i, uint64_t out[4])
{
    switch (pname) {
    case GL_COLOR_WRITEMASK: {
        // One bit per channel from bit 0 up, spread into four values: a mask of 0x5 gives 1, 0, 1,
        // 0. The caller's array needs room for all four elements, unlike the other pnames, which
        // write one.
        const uint32_t mask = gles_get_color_mask(context, i);
        for (uint32_t c = 0; c < 4; ++c) {
            out[c] = (mask >> c) & 1u;
        }
        return 4;
    }
    case GL_BLEND_EQUATION_RGB:
        // The last argument picks the half of the equation: 1 is RGB and 0 is alpha.
        out[0] = gles_get_blend_equation(context, i, 1);
        return 1;
    case GL_BLEND_EQUATION_ALPHA:
        out[0] = gles_get_blend_equation(context, i, 0);
        return 1;
    case GL_BLEND_SRC_RGB:
        // Factor selectors run 0 to 3 as source RGB, destination RGB, source alpha, destination
        // alpha, and must stay matched with the four cases here.
        out[0] = gles_get_blend_factor(context, i, 0);
        return 1;
    case GL_BLEND_DST_RGB:
        out[0] = gles_get_blend_factor(context, i, 1);
        return 1;
    case GL_BLEND_SRC_ALPHA:
        out[0] = gles_get_blend_factor(context, i, 2);
        return 1;
    case GL_BLEND_DST_ALPHA:
        out[0] = gles_get_blend_factor(context, i, 3);
        return 1;
    case GL_SAMPLE_MASK_VALUE:
        // The mask word reads as a GLint in every form, so the 64-bit
        // form carries its sign: all ones is -1, not 4294967295.
        out[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(S(context).sample_mask_value)));
        return 1;
    case GL_VERTEX_BINDING_BUFFER:
        out[0] = BufferName(gles_vao_binding_buffer(context, i));
        return 1;
    case GL_VERTEX_BINDING_OFFSET:
        out[0] = gles_vao_binding_offset(context, i);
        return 1;
    case GL_VERTEX_BINDING_STRIDE:
        out[0] = gles_vao_binding_stride(context, i);
        return 1;
    case GL_VERTEX_BINDING_DIVISOR:
        out[0] = gles_vao_binding_divisor(context, i);
        return 1;
    case GL_IMAGE_BINDING_LAYERED:
        // Only the low byte is kept, so higher bits in the unit's value can't reach the answer:
        // 0x101 reads as 1.
        out[0] = gles_image_unit_value(context, i, pname) & 0xFFu;
        return 1;
    case GL_IMAGE_BINDING_NAME:
    case GL_IMAGE_BINDING_LEVEL:
    case GL_IMAGE_BINDING_LAYER:
    case GL_IMAGE_BINDING_ACCESS:
    case GL_IMAGE_BINDING_FORMAT:
        out[0] = gles_image_unit_value(context, i, pname);
        return 1;
    case GL_MAX_COMPUTE_WORK_GROUP_COUNT:
        // The same for x, y and z, so the index matters only to the range check made earlier.
        out[0] = 65535;
        return 1;
    // Any row with no buffer field and no case above lands here and answers 1024, so a new pname
    // needs its case added together with its row.
    default:  // GL_MAX_COMPUTE_WORK_GROUP_SIZE
        out[0] = 1024;
        return 1;
    }
}

// Checks go null output, then pname, then index, and the first failure is the one recorded.
// Returns 1 when values were written and 0 after an error, with params left alone.
int Indexed(gles_context* context, GLenum pname, GLuint index, void* params, IndexedForm form)
{
    if (NullOutput(context, params)) {
        return 0;
    }
    const IndexedRow* row = nullptr;
    // The scan has no early exit, so a duplicated pname would take its last row; the table holds
    // each pname once.
    for (const IndexedRow& r : kIndexedRows) {
        if (r.pname == pname) {
            row = &r;
        }
    }
    if (row == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    if (index >= row->limit) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, row->message);
        return 0;
    }
    // Zeroed and sized for the largest answer, the four channels of the colour mask; n stays 1 for
    // the buffer fields.
    uint64_t values[4] = {};
    uint32_t n = 1;
    // The buffer fields are answered from the row alone, so one case serves all four buffer kinds.
    switch (row->buffer_field) {
    case BufferField::NAME:
        values[0] = BufferName(gles_indexed_binding_buffer(context, row->buffer_kind, index));
        break;
    case BufferField::START:
        values[0] = gles_indexed_binding_offset(context, row->buffer_kind, index);
        break;
    case BufferField::SIZE:
        values[0] = gles_indexed_binding_size(context, row->buffer_kind, index, 1);
        break;
    case BufferField::NONE:
        n = IndexedValues(context, pname, index, values);
        break;
    }
    for (uint32_t i = 0; i < n; ++i) {
        switch (form) {
        case IndexedForm::BOOLEAN:
            // Any non-zero value is true, so a buffer name of 7 and an offset of 256 both read
            // GL_TRUE.
            static_cast<GLboolean*>(params)[i] = values[i] != 0 ? GL_TRUE : GL_FALSE;
            break;
        case IndexedForm::INT:
            // Going through uint32_t keeps the low 32 bits, so the sign-extended sample mask
            // 0xFFFFFFFFFFFFFFFF comes out as -1.
            static_cast<GLint*>(params)[i] = static_cast<GLint>(static_cast<uint32_t>(values[i]));
            break;
        case IndexedForm::INT64:
            static_cast<GLint64*>(params)[i] = static_cast<GLint64>(values[i]);
            break;
        }
    }
    return 1;
}

}  // namespace

int gles_get_booleani_v(gles_context* context, GLenum pname, GLuint index, GLboolean* params)
{
    return Indexed(context, pname, index, params, IndexedForm::BOOLEAN);
}

int gles_get_integeri_v(gles_context* context, GLenum pname, GLuint index, GLint* params)
{
    return Indexed(context, pname, index, params, IndexedForm::INT);
}

int gles_get_integer64i_v(gles_context* context, GLenum pname, GLuint index, GLint64* params)
{
    return Indexed(context, pname, index, params, IndexedForm::INT64);
}
