// OpenGL ES 1.1 state queries: the fixed-function state answers first,
// then the switch both API versions share, then the switch of this file
// for what only OpenGL ES 1.1 has (matrices and their stacks, the alpha
// test, client arrays, the 1.1 limits and hints).
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <string.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/objects/gles_query_internal.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "gles/fixed/gles_fixed.h"

using namespace GlesState;
using namespace GlesQuery;

namespace {

// Turns the fixed-function state's matrix mode number into the GL enum it stands for: 0 is the
// model-view and 3 the texture matrix. The table's order has to match the numbers the state
// stores, or GL_MATRIX_MODE reports the wrong stack.
GLenum MatrixModeEnum(uint32_t index)
{
    const GLenum modes[4] = {GL_MODELVIEW, GL_PROJECTION, GL_MATRIX_PALETTE_OES, GL_TEXTURE};
    // The mask keeps the read inside the four entries; an index of 4 would wrap to GL_MODELVIEW.
    return modes[index & 3];
}

// The OpenGL ES 1.1 switch; false when the pname is not one of its own.
bool Es1State(gles_context* context, GLenum pname, Answer& a, uint32_t requested, void* params, bool* failed)
{
    const gles_state& s = S(context);
    // A case normally only fills the answer and returns true, leaving the conversion to the
    // requested type to Deliver in Es1Typed. The float-as-int-bits matrices are the exception and
    // write to params themselves.
    switch (pname) {
    case GL_CURRENT_COLOR:
    case GL_CURRENT_NORMAL:
    case GL_CURRENT_TEXTURE_COORDS: {
        float v[4] = {};
        // A normal has three components, so writing a fourth would run past a caller's
        // three-element array.
        const uint32_t n = pname == GL_CURRENT_NORMAL ? 3 : 4;
        gles_get_current_attrib(context, pname, v, n);
        a.Fs(v, n);
        // Colours and normals map 1.0 to the largest integer in an integer query, whereas texture
        // coordinates are plain numbers and must not be scaled.
        a.normalised = pname != GL_CURRENT_TEXTURE_COORDS;
        return true;
    }
    case GL_SMOOTH_POINT_SIZE_RANGE: {
        // The upper end agrees with the rasteriser's clamp: a point size of 2000 is drawn at 1024.
        const float range[2] = {1.0f, 1024.0f};
        a.Fs(range, 2);
        return true;
    }
    case GL_SMOOTH_LINE_WIDTH_RANGE: {
        const float range[2] = {kMinLineWidth, kMaxLineWidth};
        a.Fs(range, 2);
        return true;
    }
    case GL_MATRIX_MODE:
        a.E(MatrixModeEnum(gles_fixed_matrix_mode(context)));
        return true;
    case GL_MODELVIEW_STACK_DEPTH:
    case GL_PROJECTION_STACK_DEPTH:
    case GL_TEXTURE_STACK_DEPTH:
        a.U(gles_fixed_stack_depth(context, pname));
        return true;
    case GL_MODELVIEW_MATRIX:
    case GL_PROJECTION_MATRIX:
    case GL_TEXTURE_MATRIX:
        // Sixteen floats in column order, so a translation sits in elements 12 to 14.
        a.Fs(gles_fixed_top_matrix(context, pname), 16);
        return true;
    case GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES:
    case GL_PROJECTION_MATRIX_FLOAT_AS_INT_BITS_OES:
    case GL_TEXTURE_MATRIX_FLOAT_AS_INT_BITS_OES: {
        // Raw float bits make sense only in an integer array, so the other query types are
        // refused. Returning true with failed set says the pname was recognised and its error is
        // already recorded.
        if (requested != GLES_VALUE_INT) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
            *failed = true;
            return true;
        }
        const GLenum matrix = pname == GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES    ? GL_MODELVIEW_MATRIX
                              : pname == GL_PROJECTION_MATRIX_FLOAT_AS_INT_BITS_OES ? GL_PROJECTION_MATRIX
                                                                                    : GL_TEXTURE_MATRIX;
        // Copies 16 floats of 4 bytes unconverted: 1.0 arrives as 0x3F800000 rather than as the
        // integer 1.
        memcpy(params, gles_fixed_top_matrix(context, matrix), 64);
        // The values are already in params, so a count of zero leaves Deliver nothing to convert
        // over them.
        a.count = 0;
        return true;
    }
    case GL_ALPHA_TEST:
        a.B(On(context, GLES_BIT_ALPHA_TEST));
        return true;
    case GL_MULTISAMPLE:
        a.B(On(context, GLES_BIT_MULTISAMPLE));
        return true;
    case GL_SAMPLE_ALPHA_TO_ONE:
        a.B(On(context, GLES_BIT_SAMPLE_ALPHA_TO_ONE));
        return true;
    case GL_ALPHA_TEST_FUNC:
        // The function is stored as its distance from GL_NEVER, 0 to 7: GL_GREATER is held as 4
        // and comes back as 0x0200 + 4 = 0x0204.
        a.E(GL_NEVER + s.alpha_func);
        return true;
    case GL_ALPHA_TEST_REF:
        a.F(s.alpha_ref);
        // The reference lies in 0 to 1 and scales like a colour component in integer queries.
        a.normalised = true;
        return true;
    case GL_BLEND_SRC:
        // The last argument picks the factor: 0 for the source, 1 for the destination.
        a.E(gles_get_blend_factor(context, 0, 0));
        return true;
    case GL_BLEND_DST:
        a.E(gles_get_blend_factor(context, 0, 1));
        return true;
    case GL_LOGIC_OP_MODE:
        // Stored as an offset too, here from GL_CLEAR: 3 gives 0x1503, GL_COPY.
        a.E(GL_CLEAR + gles_blend_state(context, 0)->logic_op);
        return true;
    case GL_COLOR_LOGIC_OP:
        a.B(gles_blend_state(context, 0)->logic_op_enable != 0);
        return true;
    case GL_PERSPECTIVE_CORRECTION_HINT:
        a.E(s.hints[GLES_HINT_PERSPECTIVE_CORRECTION]);
        return true;
    case GL_POINT_SMOOTH_HINT:
        a.E(s.hints[GLES_HINT_POINT_SMOOTH]);
        return true;
    case GL_LINE_SMOOTH_HINT:
        a.E(s.hints[GLES_HINT_LINE_SMOOTH]);
        return true;
    case GL_FOG_HINT:
        a.E(s.hints[GLES_HINT_FOG]);
        return true;
    case GL_GENERATE_MIPMAP_HINT:
        a.E(s.hints[GLES_HINT_GENERATE_MIPMAP]);
        return true;
    case GL_MAX_LIGHTS:
    case GL_MAX_TEXTURE_UNITS:
        // Has to agree with the ranges the commands accept: GL_LIGHT0 + 8 and GL_TEXTURE0 + 8 are
        // both refused.
        a.U(8);
        return true;
    case GL_MAX_CLIP_PLANES:
        a.U(1);
        return true;
    case GL_MAX_MODELVIEW_STACK_DEPTH:
    case GL_MAX_PROJECTION_STACK_DEPTH:
    case GL_MAX_TEXTURE_STACK_DEPTH:
    case GL_MAX_PALETTE_MATRICES_OES:
        // The stack limit counts the matrix present from the start, so 31 pushes fit and the next
        // overflows. For the palette it means indices 0 to 31.
        a.U(32);
        return true;
    case GL_MAX_VERTEX_UNITS_OES:
        a.U(4);
        return true;
    case GL_CURRENT_PALETTE_MATRIX_OES:
        a.U(gles_fixed_palette_index(context));
        return true;
    case GL_VERTEX_ARRAY:
    case GL_NORMAL_ARRAY:
    case GL_COLOR_ARRAY:
    case GL_TEXTURE_COORD_ARRAY:
    case GL_WEIGHT_ARRAY_OES:
    case GL_MATRIX_INDEX_ARRAY_OES:
    case GL_POINT_SIZE_ARRAY_OES: {
        // Starts at zero so that the answer is false if the call stores nothing.
        int enabled = 0;
        gles_client_array_enabled(context, pname, &enabled);
        a.B(enabled != 0);
        return true;
    }
    case GL_VERTEX_ARRAY_SIZE:
    case GL_VERTEX_ARRAY_STRIDE:
    case GL_NORMAL_ARRAY_STRIDE:
    case GL_COLOR_ARRAY_SIZE:
    case GL_COLOR_ARRAY_STRIDE:
    case GL_TEXTURE_COORD_ARRAY_SIZE:
    case GL_TEXTURE_COORD_ARRAY_STRIDE:
    case GL_WEIGHT_ARRAY_SIZE_OES:
    case GL_WEIGHT_ARRAY_STRIDE_OES:
    case GL_MATRIX_INDEX_ARRAY_SIZE_OES:
    case GL_MATRIX_INDEX_ARRAY_STRIDE_OES:
    case GL_POINT_SIZE_ARRAY_STRIDE_OES:
    case GL_VERTEX_ARRAY_BUFFER_BINDING:
    case GL_NORMAL_ARRAY_BUFFER_BINDING:
    case GL_COLOR_ARRAY_BUFFER_BINDING:
    case GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING:
    case GL_WEIGHT_ARRAY_BUFFER_BINDING_OES:
    case GL_MATRIX_INDEX_ARRAY_BUFFER_BINDING_OES:
    case GL_POINT_SIZE_ARRAY_BUFFER_BINDING_OES:
        a.U(gles_get_client_array_state(context, pname));
        return true;
    case GL_VERTEX_ARRAY_TYPE:
    case GL_NORMAL_ARRAY_TYPE:
    case GL_COLOR_ARRAY_TYPE:
    case GL_TEXTURE_COORD_ARRAY_TYPE:
    case GL_WEIGHT_ARRAY_TYPE_OES:
    case GL_MATRIX_INDEX_ARRAY_TYPE_OES:
    case GL_POINT_SIZE_ARRAY_TYPE_OES:
    case GL_CLIENT_ACTIVE_TEXTURE:
        // These share the getter of the sizes and strides above but hold enums, so they are
        // answered with E instead of U. A new array pname belongs in the group that fits its kind
        // of value.
        a.E(gles_get_client_array_state(context, pname));
        return true;
    default:
        return false;
    }
}

// Runs one query for all four entry points and returns 1 when it was answered, 0 when it was
// refused. The first of the three lookups to recognise the pname ends the search, so a pname added
// to an earlier one hides its case in Es1State.
int Es1Typed(gles_context* context, GLenum pname, void* params, uint32_t requested)
{
    // Has to come first, since the lookups below are handed params and may write through it.
    if (NullOutput(context, params)) {
        return 0;
    }
    if (gles_fixed_get_state(context, pname, params, requested) != 0) {
        return 1;
    }
    if (gles_get_common_state(context, pname, params, requested) != 0) {
        return 1;
    }
    Answer a;
    bool failed = false;
    // Only here have all three lookups turned the pname down, so this is the place to record the
    // error.
    if (!Es1State(context, pname, a, requested, params, &failed)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    // Es1State has recorded the error itself; leaving before Deliver keeps the caller's array
    // untouched.
    if (failed) {
        return 0;
    }
    Deliver(a, params, requested);
    return 1;
}

}  // namespace

// Unlike the three getters below, this one passes on whether the query was answered.
int gles_get_fixedv(gles_context* context, GLenum pname, GLfixed* params)
{
    return Es1Typed(context, pname, params, GLES_VALUE_FIXED);
}

// The result is dropped, so a refusal shows only in the context's error. The value kind must match
// the pointer's type, because params travels as void* and the kind alone tells Deliver how to
// store each element.
void gles1_get_booleanv(gles_context* context, GLenum pname, GLboolean* params)
{
    Es1Typed(context, pname, params, GLES_VALUE_BOOLEAN);
}

void gles1_get_floatv(gles_context* context, GLenum pname, GLfloat* params)
{
    Es1Typed(context, pname, params, GLES_VALUE_FLOAT);
}

void gles1_get_integerv(gles_context* context, GLenum pname, GLint* params)
{
    Es1Typed(context, pname, params, GLES_VALUE_INT);
}
