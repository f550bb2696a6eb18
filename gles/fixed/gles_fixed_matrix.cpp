// The OpenGL ES 1.1 matrix stacks: model-view, projection, one texture
// stack per unit and the 32 palette matrices, the commands that change the
// selected matrix, their queries and the per-draw upload of what changed.
#include <math.h>
#include <string.h>

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/fixed/gles_fixed.h"
#include "gles/fixed/gles_fixed_internal.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "umd/utils/core/bits.h"

namespace {

// Single precision, bits 0x3C8EFA35.
constexpr float kRadiansPerDegree = 0.017453292f;

// These codes are internal: gles_matrix_mode translates the GL enum into one of them, and
// gles_fixed_select_matrix switches on the stored value.
constexpr uint32_t kModeModelView = 0;
constexpr uint32_t kModeProjection = 1;
constexpr uint32_t kModePalette = 2;
constexpr uint32_t kModeTexture = 3;

// One bit per uniform group in change_mask. The texture stacks take eight bits from bit 3 up, so
// unit 2 owns bit 5 (0x20).
constexpr uint32_t kDirtyModelView = 1u << 0;
constexpr uint32_t kDirtyProjection = 1u << 1;
constexpr uint32_t kDirtyPalette = 1u << 2;
constexpr uint32_t kDirtyTextureShift = 3;
constexpr uint32_t kDirtyTextures = 0xFFu << kDirtyTextureShift;

// Null when the context has no fixed-function state. Commands then return without recording an
// error, and queries fall back to initial values.
gles_fixed_matrices* Matrices(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    return state != nullptr ? &state->matrices : nullptr;
}

// Derives both flags from the values, for matrices whose contents the application chose. The
// identity test compares bytes, so a -0.0 element fails it; that costs a multiplication but not
// correctness.
void Recompute(gles_matrix* m)
{
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    m->isIdentity = memcmp(m->m, kIdentity, sizeof(kIdentity)) == 0;
    // Storage is column-major, so elements 3, 7, 11 and 15 form the bottom row. A bottom row of 0,
    // 0, 0, 1 leaves w unchanged.
    m->isLinear = m->m[3] == 0.0f && m->m[7] == 0.0f && m->m[11] == 0.0f && m->m[15] == 1.0f;
}

// current_bit always has to belong to the matrix that current points at; otherwise an edit would
// mark the wrong uniforms and the draw would keep stale ones.
void Changed(gles_fixed_matrices* matrices)
{
    matrices->change_mask |= matrices->current_bit;
}

// The selected matrix times m; an identity top is replaced by m instead.
// The identity flag is cleared and the affine flag kept, whatever m is.
void PostMultiply(gles_fixed_matrices* matrices, const gles_matrix& m)
{
    // The affine flag is read first because the product is written into the same record.
    gles_matrix* current = matrices->current;
    const bool affine = current->isLinear;
    if (current->isIdentity) {
        memcpy(current->m, m.m, sizeof(m.m));
    } else {
        UtilsMathMat4Multiply(current, current, &m);
    }
    current->isIdentity = false;
    // Rotations, translations, scales and orthographic matrices all have the bottom row 0, 0, 0,
    // 1, so multiplying by one leaves an affine matrix affine and a projective one projective. A
    // matrix without that bottom row must not come through here.
    current->isLinear = affine;
    Changed(matrices);
}

void LoadFloats(gles_fixed_matrices* matrices, const float* values)
{
    memcpy(matrices->current->m, values, sizeof(matrices->current->m));
    Recompute(matrices->current);
    Changed(matrices);
}

// Unlike PostMultiply, this recomputes the flags from the result: the argument is arbitrary, so it
// can make an affine matrix projective or bring the product back to the exact identity.
void MultFloats(gles_fixed_matrices* matrices, const float* values)
{
    gles_matrix argument;
    memcpy(argument.m, values, sizeof(argument.m));
    gles_matrix* current = matrices->current;
    if (current->isIdentity) {
        memcpy(current->m, argument.m, sizeof(argument.m));
    } else {
        UtilsMathMat4Multiply(current, current, &argument);
    }
    Recompute(current);
    Changed(matrices);
}

// Picks a stack by the queried name, whatever the current matrix mode is. Every name not listed
// falls through to the active unit's texture stack, so callers must pass matrix names only. The
// mask keeps the index inside the array as long as kGlesFixedUnits is a power of two.
gles_matrix_stack* StackOf(gles_context* context, gles_fixed_matrices* matrices, uint32_t pname)
{
    switch (pname) {
    case GL_MODELVIEW_MATRIX:
    case GL_MODELVIEW_STACK_DEPTH:
        return &matrices->model_view;
    case GL_PROJECTION_MATRIX:
    case GL_PROJECTION_STACK_DEPTH:
        return &matrices->projection;
    default:
        return &matrices->texture[gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1)];
    }
}

// depth counts the records in use and must be at least 1; at depth 1 the top is records[0].
const gles_matrix& Top(const gles_matrix_stack& stack)
{
    return stack.records[stack.depth - 1];
}

// offset is in bytes: a full matrix takes 64 of them, which is the stride used for the texture and
// palette arrays.
void Publish(gles_fixed_state* state, uint32_t offset, const gles_matrix& m, uint32_t floats = 16)
{
    gles_fixed_publish_vertex(state, offset, m.m, floats);
}

// The inverse transpose of the model-view's upper-left 3x3 in the upper
// 3x3 of out.  A singular matrix has no inverse: its cofactor matrix (the
// transpose of the adjugate) points the same way wherever an inverse
// exists, and is defined for every matrix.
void NormalMatrix(const gles_matrix& model_view, gles_matrix* out)
{
    gles_matrix t;
    UtilsMathMat4Transpose(&t, &model_view);
    // After the transpose the translation sits in elements 3, 7 and 11, and the old bottom row in
    // 12 to 14. Clearing both leaves a pure 3x3 block, so the 4x4 inverse is the inverse of that
    // block alone.
    t.m[3] = t.m[7] = t.m[11] = 0.0f;
    t.m[12] = t.m[13] = t.m[14] = 0.0f;
    t.m[15] = 1.0f;
    // A result of 0 means out holds the inverse; anything else falls through to the cofactors.
    if (UtilsMathMat4Inverse(out, &t) == 0) {
        return;
    }
    const float* a = model_view.m;  // a[4c + r]
    auto e = [a](int r, int c) { return a[4 * c + r]; };
    UtilsMathMat4MakeIdentity(out);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Taking the next two rows and columns cyclically builds the cofactor's sign in, so no
            // alternating factor is needed. For a scale of (1, 1, 0) only element 10 becomes
            // non-zero, with 1 * 1 = 1, and normals point along z, the flattened direction.
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            out->m[4 * c + r] = e(r1, c1) * e(r2, c2) - e(r1, c2) * e(r2, c1);
        }
    }
    out->isIdentity = false;
}

// The load and multiply commands: a null array records GL_INVALID_VALUE;
// the fixed-point forms take the 16 values as floats.
void WithMatrix(gles_context* context, const GLfloat* values, void (*apply)(gles_fixed_matrices*, const float*))
{
    // Checked before the state lookup, so the error is recorded even when there are no matrices to
    // change.
    if (values == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    if (gles_fixed_matrices* m = Matrices(context); m != nullptr) {
        apply(m, values);
    }
}

void WithMatrix(gles_context* context, const GLfixed* values, void (*apply)(gles_fixed_matrices*, const float*))
{
    if (values == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    // A temporary is enough, since LoadFloats and MultFloats both copy the values before they
    // return.
    float f[16];
    for (uint32_t i = 0; i < 16; ++i) {
        f[i] = gles_fixed_to_float(values[i]);
    }
    WithMatrix(context, f, apply);
}

}  // namespace

// Points into the stack itself: a later push or pop moves the top, so the pointer should not be
// kept across matrix commands.
const gles_matrix* gles_fixed_model_view(const gles_fixed_state* state)
{
    return &Top(state->matrices.model_view);
}

// Refreshes the cached pointer, depth, limit and change bit that the editing commands work
// through. It must run after any change of the mode or the palette index and, in texture mode, of
// the active unit; otherwise edits land in the previously selected matrix.
void gles_fixed_select_matrix(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    gles_matrix_stack* stack = nullptr;
    switch (m->mode) {
    case kModeProjection:
        stack = &m->projection;
        m->current_bit = kDirtyProjection;
        break;
    case kModePalette:
        // A palette matrix has no stack. A depth and limit of 1 make the ordinary checks reject a
        // push as overflow and a pop as underflow, with no special case in either command.
        m->palette_depth = 1;
        m->current = &m->palette[m->palette_index];
        m->current_depth = &m->palette_depth;
        m->current_limit = 1;
        m->current_bit = kDirtyPalette;
        return;
    case kModeTexture: {
        const uint32_t unit = gles_get_active_texture_unit(context) & (kGlesFixedUnits - 1);
        stack = &m->texture[unit];
        m->current_bit = 1u << (kDirtyTextureShift + unit);
        break;
    }
    default:
        stack = &m->model_view;
        m->current_bit = kDirtyModelView;
        break;
    }
    m->current = &stack->records[stack->depth - 1];
    m->current_depth = &stack->depth;
    m->current_limit = kGlesMatrixStackDepth;
}

void gles_fixed_matrix_defaults(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    m->mode = kModeModelView;
    for (gles_matrix_stack* stack : {&m->model_view, &m->projection}) {
        // Resetting the bottom record is enough: a push overwrites each higher record before it
        // becomes the top.
        UtilsMathMat4MakeIdentity(&stack->records[0]);
        stack->depth = 1;
    }
    for (gles_matrix_stack& stack : m->texture) {
        UtilsMathMat4MakeIdentity(&stack.records[0]);
        stack.depth = 1;
    }
    for (gles_matrix& palette : m->palette) {
        UtilsMathMat4MakeIdentity(&palette);
    }
    m->palette_index = 0;
    m->palette_depth = 1;
    // Everything is marked changed so that the first upload fills all the matrix uniforms.
    m->change_mask = kDirtyModelView | kDirtyProjection | kDirtyPalette | kDirtyTextures;
    gles_fixed_select_matrix(context);
}

// Returns the internal mode code, not the GL enum; a caller answering a GL query has to translate
// it.
uint32_t gles_fixed_matrix_mode(gles_context* context)
{
    const gles_fixed_matrices* m = Matrices(context);
    return m != nullptr ? m->mode : kModeModelView;
}

uint32_t gles_fixed_stack_depth(gles_context* context, uint32_t pname)
{
    gles_fixed_matrices* m = Matrices(context);
    return m != nullptr ? StackOf(context, m, pname)->depth : 1;
}

// The result points to live storage, or to a shared constant identity when there is no state, so
// it must be treated as read-only.
const float* gles_fixed_top_matrix(gles_context* context, uint32_t pname)
{
    static const gles_matrix kIdentity = [] {
        gles_matrix i;
        UtilsMathMat4MakeIdentity(&i);
        return i;
    }();
    gles_fixed_matrices* m = Matrices(context);
    return m != nullptr ? Top(*StackOf(context, m, pname)).m : kIdentity.m;
}

uint32_t gles_fixed_palette_index(gles_context* context)
{
    const gles_fixed_matrices* m = Matrices(context);
    return m != nullptr ? m->palette_index : 0;
}

void gles_matrix_mode(gles_context* context, GLenum mode)
{
    uint32_t code = 0;
    switch (mode) {
    case GL_MODELVIEW:
        code = kModeModelView;
        break;
    case GL_PROJECTION:
        code = kModeProjection;
        break;
    case GL_MATRIX_PALETTE_OES:
        code = kModePalette;
        break;
    case GL_TEXTURE:
        code = kModeTexture;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
        return;
    }
    gles_fixed_matrices* m = Matrices(context);
    // An unchanged mode needs no new selection, because the cached pointers already follow pushes
    // and pops.
    if (m != nullptr && m->mode != code) {
        m->mode = code;
        gles_fixed_select_matrix(context);
    }
}

void gles_push_matrix(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    // The check comes first because the copy below writes one record past the current top.
    if (*m->current_depth >= m->current_limit) {
        gles_set_error(context, GLES_ERROR_STACK_OVERFLOW, GLES_MESSAGE_MATRIX_STACK_OVERFLOW);
        return;
    }
    // The whole record is copied, flags included. The new top equals the old one, so nothing is
    // marked changed and nothing is uploaded again.
    m->current[1] = m->current[0];
    ++m->current;
    ++*m->current_depth;
}

void gles_pop_matrix(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    // The bottom matrix can't be popped, which keeps depth at 1 or more as Top requires.
    if (*m->current_depth < 2) {
        gles_set_error(context, GLES_ERROR_STACK_UNDERFLOW, GLES_MESSAGE_MATRIX_STACK_UNDERFLOW);
        return;
    }
    --m->current;
    --*m->current_depth;
    // The uncovered matrix may differ from the one last uploaded, so a pop counts as a change
    // where a push does not.
    Changed(m);
}

void gles_load_identity(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    // A cleared flag doesn't prove the matrix differs from the identity: a scale by (1, 1, 1)
    // clears it too. The load then just rewrites the same values.
    if (m == nullptr || m->current->isIdentity) {
        return;
    }
    UtilsMathMat4MakeIdentity(m->current);
    Changed(m);
}

void gles_load_matrixf(gles_context* context, const GLfloat* values)
{
    WithMatrix(context, values, LoadFloats);
}

void gles_load_matrixx(gles_context* context, const GLfixed* values)
{
    WithMatrix(context, values, LoadFloats);
}

// The argument goes on the right of the selected matrix, so the matrix multiplied last is applied
// to vertices first.
void gles_mult_matrixf(gles_context* context, const GLfloat* values)
{
    WithMatrix(context, values, MultFloats);
}

void gles_mult_matrixx(gles_context* context, const GLfixed* values)
{
    WithMatrix(context, values, MultFloats);
}

void gles_fixed_rotate(gles_context* context, float degrees, float x, float y, float z)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    // A zero axis is used as it is.
    UtilsMathVec3 axis{x, y, z};
    const float length = UtilsMathVec3Magnitude(axis);
    // The length test avoids a division by zero and leaves a unit axis free of rounding. An axis
    // of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    if (length > 0.0f && length != 1.0f) {
        axis = UtilsMathVec3Scale(axis, 1.0f / length);
    }
    gles_matrix rotation;
    UtilsMathMat4MakeRotation(&rotation, degrees * kRadiansPerDegree, axis.x, axis.y, axis.z);
    PostMultiply(m, rotation);
}

void gles_fixed_translate(gles_context* context, float x, float y, float z)
{
    if (gles_fixed_matrices* m = Matrices(context); m != nullptr) {
        gles_matrix translation;
        UtilsMathMat4MakeTranslation(&translation, x, y, z);
        PostMultiply(m, translation);
    }
}

void gles_fixed_scale(gles_context* context, float x, float y, float z)
{
    if (gles_fixed_matrices* m = Matrices(context); m != nullptr) {
        gles_matrix scale;
        UtilsMathMat4MakeScale(&scale, x, y, z);
        PostMultiply(m, scale);
    }
}

void gles_fixed_frustum(gles_context* context, float l, float r, float b, float t, float n, float f)
{
    // The comparisons with zero are negated so that a NaN near or far plane is rejected too. The
    // equalities would make a divisor zero. Near may exceed far.
    if (!(n > 0.0f) || !(f > 0.0f) || l == r || b == t || n == f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_FRUSTUM);
        return;
    }
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    // Also an identity top is multiplied: the product has no flag set.
    gles_matrix frustum;
    UtilsMathMat4MakeFrustum(&frustum, l, r, b, t, n, f);
    UtilsMathMat4Multiply(m->current, m->current, &frustum);
    m->current->isIdentity = false;
    // A frustum's bottom row is 0, 0, -1, 0, which makes w depend on z, so the affine flag has to
    // go.
    m->current->isLinear = false;
    Changed(m);
}

// Near and far may be zero or negative.
void gles_fixed_ortho(gles_context* context, float l, float r, float b, float t, float n, float f)
{
    // Each equal pair would put a zero divisor into the matrix.
    if (l == r || b == t || n == f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_ORTHO);
        return;
    }
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        return;
    }
    gles_matrix ortho;
    UtilsMathMat4MakeOrtho(&ortho, l, r, b, t, n, f);
    // An orthographic matrix is affine, so the product keeps whatever the selected matrix was, as
    // in PostMultiply.
    const bool affine = m->current->isLinear;
    UtilsMathMat4Multiply(m->current, m->current, &ortho);
    m->current->isIdentity = false;
    m->current->isLinear = affine;
    Changed(m);
}

// The arguments are 16.16 fixed point, the angle in degrees: 90 degrees arrives as 0x5A0000.
void gles_rotatex(gles_context* context, GLfixed angle, GLfixed x, GLfixed y, GLfixed z)
{
    gles_fixed_rotate(context, gles_fixed_to_float(angle), gles_fixed_to_float(x), gles_fixed_to_float(y),
                      gles_fixed_to_float(z));
}

void gles_translatex(gles_context* context, GLfixed x, GLfixed y, GLfixed z)
{
    gles_fixed_translate(context, gles_fixed_to_float(x), gles_fixed_to_float(y), gles_fixed_to_float(z));
}

void gles_scalex(gles_context* context, GLfixed x, GLfixed y, GLfixed z)
{
    gles_fixed_scale(context, gles_fixed_to_float(x), gles_fixed_to_float(y), gles_fixed_to_float(z));
}

void gles_frustumx(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f)
{
    gles_fixed_frustum(context, gles_fixed_to_float(l), gles_fixed_to_float(r), gles_fixed_to_float(b),
                       gles_fixed_to_float(t), gles_fixed_to_float(n), gles_fixed_to_float(f));
}

void gles_orthox(gles_context* context, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f)
{
    gles_fixed_ortho(context, gles_fixed_to_float(l), gles_fixed_to_float(r), gles_fixed_to_float(b),
                     gles_fixed_to_float(t), gles_fixed_to_float(n), gles_fixed_to_float(f));
}

// OES_query_matrix: each element as a 16.16 mantissa and a binary
// exponent.  Zero is mantissa 0 and exponent 0 (its biased exponent would
// read as 2^-127); a NaN or an infinity sets its element's bit in the
// status, since no mantissa and exponent represent it.
GLbitfield gles_query_matrixx_oes(gles_context* context, GLfixed* mantissa, GLint* exponent)
{
    if (mantissa == nullptr || exponent == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return 0;
    }
    gles_fixed_matrices* m = Matrices(context);
    if (m == nullptr) {
        // Without matrices all sixteen elements are reported invalid and the output arrays stay
        // untouched.
        return 0xFFFF;
    }
    GLbitfield status = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        // Reads the currently selected matrix, so the mode, the active unit and the palette index
        // decide which one is returned.
        const float value = m->current->m[i];
        const uint32_t bits = F32ToU32(value);
        const uint32_t biased = (bits >> 23) & 0xFF;
        if (biased == 0xFF) {
            status |= 1u << i;
            mantissa[i] = 0;
            exponent[i] = 0;
            continue;
        }
        if (value == 0.0f) {
            mantissa[i] = 0;
            exponent[i] = 0;
            continue;
        }
        // Bit 16 is the implicit leading one, and the top 16 of the 23 fraction bits follow; the
        // low 7 are dropped, rounding toward zero. For -2.5, which is -1.25 * 2^1, the fraction
        // gives 0x4000, so the mantissa is -0x14000 (-81920) and the exponent 128 - 127 = 1.
        const int32_t magnitude = static_cast<int32_t>(0x10000 + ((bits >> 7) & 0xFFFF));
        mantissa[i] = (bits >> 31) != 0 ? -magnitude : magnitude;
        exponent[i] = static_cast<GLint>(biased) - 127;
    }
    return status;
}

void gles_load_palette_from_model_view_matrix_oes(gles_context* context)
{
    gles_fixed_matrices* m = Matrices(context);
    if (m != nullptr) {
        m->palette[m->palette_index] = Top(m->model_view);
        // Set directly instead of through Changed, because the selected matrix, and with it
        // current_bit, may be a different one.
        m->change_mask |= kDirtyPalette;
    }
}

void gles_current_palette_matrix_oes(gles_context* context, GLuint index)
{
    // The index is unsigned, so one comparison covers the range. The stack depth constant doubles
    // as the palette size here and in the upload loop.
    if (index > kGlesMatrixStackDepth - 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INDEX_PALETTE_MATRICES);
        return;
    }
    gles_fixed_matrices* m = Matrices(context);
    if (m != nullptr && m->palette_index != index) {
        m->palette_index = index;
        // Moves the cached pointer to the new matrix in palette mode; in the other modes it
        // arrives at the same selection again.
        gles_fixed_select_matrix(context);
    }
}

void gles_fixed_upload_matrices(gles_context* context)
{
    gles_fixed_state* state = gles_fixed_state_get(context);
    if (state == nullptr) {
        return;
    }
    gles_fixed_matrices& m = state->matrices;
    const gles_surface_transform& surface = context->surface_transform;
    const bool surface_changed = surface.serial != state->surface_serial;
    const bool model_view_changed = (m.change_mask & kDirtyModelView) != 0;
    const bool projection_changed = (m.change_mask & kDirtyProjection) != 0;
    const uint32_t textures = (m.change_mask & kDirtyTextures) >> kDirtyTextureShift;
    // The palette bit is left out on purpose: it stays set until a draw that uses the palette
    // publishes the matrices.
    m.change_mask &= ~(kDirtyModelView | kDirtyProjection | kDirtyTextures);
    if (surface_changed) {
        const float ones[4] = {1, 1, 1, 0};
        gles_fixed_publish_vertex(state, kGlesFixedVertexSurfaceOnes, ones, 4);
        gles_fixed_publish_vertex(state, kGlesFixedVertexSurfaceVector, surface.vector, 4);
        state->surface_serial = surface.serial;
    }
    const gles_matrix& model_view = Top(m.model_view);
    if (model_view_changed || projection_changed || surface_changed) {
        if (model_view_changed) {
            Publish(state, kGlesFixedVertexModelView, model_view);
            // The normal matrix is only marked stale here. The inversion waits for a draw with
            // lighting or texture generation, even if that comes many draws later.
            state->flags |= kGlesFixedNormalStale;
        }
        if (projection_changed || surface_changed) {
            gles_matrix transform;
            // An odd rotation swaps the axes: element 1 carries x into y and element 4 carries y
            // into x, which a plain scale cannot express.
            if ((surface.rotation & 1) == 0) {
                UtilsMathMat4MakeScale(&transform, surface.scale[0], surface.scale[1], surface.scale[2]);
            } else {
                memset(transform.m, 0, sizeof(transform.m));
                transform.m[1] = surface.rotated_scale[0];
                transform.m[4] = surface.rotated_scale[1];
                transform.m[10] = surface.rotated_scale[2];
                transform.m[15] = 1.0f;
                // The array was filled by hand, so the flags have to be set by hand as well.
                transform.isIdentity = false;
                transform.isLinear = true;
            }
            gles_fixed_publish_fragment(state, kGlesFixedFragmentSurfaceVector, surface.second_vector, 4);
            // The surface transform is on the left and so acts after the projection. The product
            // is kept in the state, so a draw that changes only the model-view reuses it for the
            // combined matrix below.
            UtilsMathMat4Multiply(&state->surface_projection, &transform, &Top(m.projection));
            Publish(state, kGlesFixedVertexSurfaceProjection, state->surface_projection);
        }
        gles_matrix mvp;
        UtilsMathMat4Multiply(&mvp, &state->surface_projection, &model_view);
        Publish(state, kGlesFixedVertexMvp, mvp);
    }
    for (uint32_t n = 0; n < kGlesFixedUnits; ++n) {
        if (((textures >> n) & 1) != 0) {
            Publish(state, kGlesFixedVertexTextureMatrix + 64 * n, Top(m.texture[n]));
        }
    }
    // Draws without the palette skip this block and leave the change bit pending.
    if ((state->vertex_key.words[0] & kGlesVkPalette) != 0) {
        if ((m.change_mask & kDirtyPalette) != 0) {
            m.change_mask &= ~kDirtyPalette;
            // One bit covers the whole palette and does not say which matrix changed, so all of
            // them are published.
            for (uint32_t k = 0; k < kGlesMatrixStackDepth; ++k) {
                Publish(state, kGlesFixedVertexPalette + 64 * k, m.palette[k]);
            }
        }
        const uint32_t index_size = gles_get_client_array_state(context, GL_MATRIX_INDEX_ARRAY_SIZE_OES);
        const uint32_t weight_size = gles_get_client_array_state(context, GL_WEIGHT_ARRAY_SIZE_OES);
        // A vertex can blend only as many matrices as have both an index and a weight: sizes 4 and
        // 3 give 3. This is published for every palette draw, since change_mask does not track the
        // array sizes.
        const uint32_t units = index_size < weight_size ? index_size : weight_size;
        gles_fixed_publish(state->vertex_block, kGlesFixedVertexBlockSize, kGlesFixedVertexUnits, &units,
                           sizeof(units));
    }
    if ((state->flags & kGlesFixedNormalStale) != 0 &&
        (state->flags & (kGlesFixedLighting | kGlesFixedTexGenLive)) != 0) {
        gles_matrix normal;
        NormalMatrix(model_view, &normal);
        if ((state->flags & kGlesFixedRescaleNormal) != 0) {
            // Elements 2, 6 and 10 are the normal matrix's third row, and its length measures the
            // scale to undo. A uniform scale of 2 leaves 0.5 on the diagonal, so the sum is 0.25
            // and the factor 2, which restores unit length. The factor becomes part of the
            // published matrix, so a change of the rescale flag takes effect only once the normal
            // matrix is marked stale too.
            const float sum = normal.m[2] * normal.m[2] + normal.m[6] * normal.m[6] + normal.m[10] * normal.m[10];
            // A zero row has no length to divide by, so the matrix is left unscaled.
            const float factor = sum == 0.0f ? 1.0f : 1.0f / sqrtf(sum);
            for (uint32_t c = 0; c < 3; ++c) {
                for (uint32_t r = 0; r < 3; ++r) {
                    normal.m[4 * c + r] *= factor;
                }
            }
        }
        float columns[12];
        for (uint32_t c = 0; c < 3; ++c) {
            // Each column fills a slot of four floats; the fourth is copied along as padding.
            memcpy(&columns[4 * c], &normal.m[4 * c], 16);
        }
        gles_fixed_publish_vertex(state, kGlesFixedVertexNormalMatrix, columns, 12);
        state->flags &= ~kGlesFixedNormalStale;
    }
}
