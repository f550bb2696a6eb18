// Every queried value is held once in its natural representation; a query
// copies it into a small tagged value buffer and converts it into what the
// command asks for.  OpenGL ES 2.0/3.x contexts look pnames up in the
// shared switch and then in a constant table indexed by the pname;
// OpenGL ES 1.1 contexts ask the fixed-function state, the shared switch
// and their own switch (gles_query_es1.cpp).  Indexed queries are in
// gles_query_indexed.cpp.
#include "gles/cstate/objects/gles_query.h"

#include <GLES/glext.h>
#include <GLES2/gl2ext.h>
#include <string.h>
#include <time.h>

#include <utility>

#include "gles/base/base_kmd.h"
#include "gles/cobj/gles_format.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_convert.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/gles_query_internal.h"
#include "gles/cstate/state/gles_strings.h"
#include "umd/utils/core/gles_limits.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "umd/utils/core/gles_limits.h"

using namespace GlesState;
using namespace GlesQuery;

// The context's binding arrays hold exactly the binding points reported.
static_assert(GLES_UNIFORM_BINDINGS == GlesLimits::UNIFORM_BUFFER_BINDINGS);
static_assert(GLES_STORAGE_BINDINGS == GlesLimits::SHADER_STORAGE_BUFFER_BINDINGS);
static_assert(GLES_ATOMIC_BINDINGS == GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS);

namespace GlesQuery {

namespace {

// Only the two integer destinations have a normalised variant. Float, fixed and boolean requests
// pass through unchanged, so a caller can apply this to whatever was asked for. The normalised
// variants exist because GL maps colours and depths linearly onto integers: 1.0 becomes the
// largest integer instead of the number 1.
uint32_t NormalisedDestination(uint32_t requested)
{
    if (requested == GLES_VALUE_INT) {
        return GLES_VALUE_NORM_INT;
    }
    return requested == GLES_VALUE_INT64 ? GLES_VALUE_NORM_INT64 : requested;
}

}  // namespace

// Writes a filled-in answer to the caller's memory. The flags on the answer choose the conversion:
// enumerated matters only for fixed-point requests, normalised only for the two integer ones. The
// caller must have checked params for null and must supply room for a.count values of the
// requested type.
void Deliver(const Answer& a, void* params, uint32_t requested)
{
    if (a.enumerated && requested == GLES_VALUE_FIXED) {
        // An enum, name or mask has no fractional reading, so the 32-bit words go out bit for bit.
        // Scaling to 16.16 would multiply by 65536: GL_CW, 0x0900, would turn into 0x09000000,
        // which the application could not compare with anything.
        memcpy(params, a.values, 4 * a.count);
        return;
    }
    const uint32_t destination = a.normalised ? NormalisedDestination(requested) : requested;
    gles_convert_value(params, destination, a.values, a.count, a.type);
}

// True means the caller has to stop at once: the error is already recorded, so callers simply
// return without setting one of their own.
bool NullOutput(gles_context* context, const void* params)
{
    if (params == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return true;
    }
    return false;
}

}  // namespace GlesQuery

namespace {

// Wraps the framebuffer readers that can fail. When the reader returns 0 the answer is 0, whatever
// it may have left in bits, and no error is recorded here. The read format and read type queries
// use it as well as the bit depths.
uint32_t FramebufferBits(gles_context* context, int (*read)(gles_context*, uint32_t*))
{
    uint32_t bits = 0;
    return read(context, &bits) != 0 ? bits : 0;
}

uint32_t ContextFlags(const gles_context* context)
{
    return (context->debug != 0 ? GL_CONTEXT_FLAG_DEBUG_BIT : 0u) |
           (context->robust_access != 0 ? GL_CONTEXT_FLAG_ROBUST_ACCESS_BIT : 0u);
}

// The shared switch; false when the pname is not one of its own.
bool CommonState(gles_context* context, GLenum pname, Answer& a, uint32_t requested, void* params)
{
    // Each case below records a value, its type and its flags in the answer, and the conversion is
    // left to Deliver. Two cases look at the requested type themselves, the line width and the
    // compressed format list, and only the latter writes to params directly.
    const gles_state& s = S(context);
    switch (pname) {
    case GL_CULL_FACE:
        a.B(On(context, GLES_BIT_CULL_FACE));
        return true;
    case GL_DEPTH_TEST:
        a.B(On(context, GLES_BIT_DEPTH_TEST));
        return true;
    case GL_STENCIL_TEST:
        a.B(On(context, GLES_BIT_STENCIL_TEST));
        return true;
    case GL_DITHER:
        a.B(On(context, GLES_BIT_DITHER));
        return true;
    case GL_SCISSOR_TEST:
        a.B(On(context, GLES_BIT_SCISSOR_TEST));
        return true;
    case GL_POLYGON_OFFSET_FILL:
        a.B(On(context, GLES_BIT_POLYGON_OFFSET_FILL));
        return true;
    case GL_SAMPLE_ALPHA_TO_COVERAGE:
        a.B(On(context, GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE));
        return true;
    case GL_SAMPLE_COVERAGE:
        a.B(On(context, GLES_BIT_SAMPLE_COVERAGE));
        return true;
    case GL_DEBUG_OUTPUT:
        a.B(On(context, GLES_BIT_DEBUG_OUTPUT));
        return true;
    case GL_DEBUG_OUTPUT_SYNCHRONOUS:
        a.B(On(context, GLES_BIT_DEBUG_OUTPUT_SYNCHRONOUS));
        return true;
    case GL_DEPTH_WRITEMASK:
        a.B(On(context, GLES_BIT_DEPTH_WRITE));
        return true;
    case GL_SAMPLE_COVERAGE_INVERT:
        a.B(On(context, GLES_BIT_COVERAGE_INVERT));
        return true;
    case GL_BLEND:
        // The plain query answers for draw buffer 0, as the colour mask, blend equation and blend
        // factor cases below do.
        a.B(gles_get_blend_enable(context, 0) != 0);
        return true;
    case GL_COLOR_WRITEMASK: {
        // Bit i of the mask becomes component i, in the order red, green, blue, alpha. A mask of
        // 0x7 gives 1, 1, 1, 0: colour is written and alpha is not.
        const uint32_t mask = gles_get_color_mask(context, 0);
        for (uint32_t i = 0; i < 4; ++i) {
            a.values[i] = (mask >> i) & 1u;
        }
        a.type = GLES_VALUE_BOOLEAN;
        a.count = 4;
        return true;
    }
    case GL_CONTEXT_ROBUST_ACCESS_EXT:
        a.B(context->robust_access != 0);
        return true;
    case GL_LINE_WIDTH:
        // The width as the application set it; the rasteriser's rounded and
        // clamped width is its own.
        if (requested == GLES_VALUE_FIXED) {
            // A fixed-point request takes the separately stored fixed value, so it does not pass
            // through float and back. The enumerated flag sends it down the raw copy in Deliver.
            // Without the flag an already scaled value would be scaled again.
            a.U(static_cast<uint32_t>(s.line_width_fixed));
            a.enumerated = true;  // copied as set
        } else {
            a.F(s.line_width_requested);
        }
        return true;
    case GL_DEPTH_RANGE: {
        const float range[2] = {s.depth_near, s.depth_far};
        a.Fs(range, 2);
        // An integer query must map the range linearly, so a far value of 1.0 has to come out as
        // the largest integer. Without this flag it would be converted like any ordinary number.
        // The clear depth and clear colour below set it for the same reason.
        a.normalised = true;
        return true;
    }
    case GL_DEPTH_CLEAR_VALUE:
        a.F(gles_get_clear_depth(context));
        a.normalised = true;
        return true;
    case GL_COLOR_CLEAR_VALUE: {
        float colour[4];
        for (uint32_t i = 0; i < 4; ++i) {
            colour[i] = gles_get_clear_color(context, i);
        }
        a.Fs(colour, 4);
        a.normalised = true;
        return true;
    }
    case GL_POLYGON_OFFSET_UNITS:
        a.F(s.polygon_units);
        return true;
    case GL_POLYGON_OFFSET_FACTOR:
        // The factor is loaded back out of the depth bias block, while the units above come from a
        // field of their own. Code that changes where either is stored has to keep this pair of
        // queries in step.
        a.F(gles_block_load_float(s.depth_bias_block, GLES_DB_FACTOR));
        return true;
    case GL_SAMPLE_COVERAGE_VALUE:
        a.F(s.sample_coverage_value);
        return true;
    case GL_ALIASED_POINT_SIZE_RANGE: {
        const float range[2] = {1.0f, 1024.0f};
        a.Fs(range, 2);
        return true;
    }
    case GL_ALIASED_LINE_WIDTH_RANGE: {
        const float range[2] = {kMinLineWidth, kMaxLineWidth};
        a.Fs(range, 2);
        return true;
    }
    case GL_VIEWPORT:
    case GL_SCISSOR_BOX: {
        const int32_t* box = pname == GL_VIEWPORT ? s.viewport : s.scissor;
        // Both rectangles are stored as two corners, but GL reports an origin and a size. A stored
        // box of 10, 20, 110, 70 is answered as 10, 20, 100, 50.
        const int32_t v[4] = {box[0], box[1], box[2] - box[0], box[3] - box[1]};
        a.I4(v);
        return true;
    }
    case GL_CULL_FACE_MODE:
        a.E(gles_get_cull_face_mode(context));
        return true;
    case GL_FRONT_FACE:
        // The state holds 1 for clockwise and 0 for counter-clockwise. Any other value is reported
        // as 0, which is neither enum.
        a.E(s.front_face == 1 ? GL_CW : (s.front_face == 0 ? GL_CCW : 0));
        return true;
    case GL_DEPTH_FUNC:
        a.E(gles_get_depth_func(context));
        return true;
    case GL_STENCIL_FUNC:
        // Index 0 selects the front face in the stencil getters and mask arrays. The back face is
        // index 1 and is answered by BackStencil through the table.
        a.E(gles_get_stencil_func(context, 0));
        return true;
    case GL_STENCIL_VALUE_MASK:
        a.E(s.stencil_value_mask[0]);
        return true;
    case GL_STENCIL_REF:
        a.E(gles_get_stencil_ref(context, 0));
        return true;
    case GL_STENCIL_WRITEMASK:
        a.E(s.stencil_write_mask[0]);
        return true;
    case GL_STENCIL_FAIL:
        a.E(gles_get_stencil_fail(context, 0));
        return true;
    case GL_STENCIL_PASS_DEPTH_FAIL:
        a.E(gles_get_stencil_depth_fail(context, 0));
        return true;
    case GL_STENCIL_PASS_DEPTH_PASS:
        a.E(gles_get_stencil_depth_pass(context, 0));
        return true;
    case GL_STENCIL_CLEAR_VALUE:
        a.U(static_cast<uint32_t>(gles_get_clear_stencil(context)));
        return true;
    case GL_BLEND_EQUATION_RGB:
        // The last argument picks the half of the equation: 1 for RGB, 0 for alpha.
        a.E(gles_get_blend_equation(context, 0, 1));
        return true;
    case GL_BLEND_EQUATION_ALPHA:
        a.E(gles_get_blend_equation(context, 0, 0));
        return true;
    case GL_BLEND_SRC_RGB:
        // The last argument selects one of four factors: 0 source RGB, 1 destination RGB, 2 source
        // alpha, 3 destination alpha.
        a.E(gles_get_blend_factor(context, 0, 0));
        return true;
    case GL_BLEND_DST_RGB:
        a.E(gles_get_blend_factor(context, 0, 1));
        return true;
    case GL_BLEND_SRC_ALPHA:
        a.E(gles_get_blend_factor(context, 0, 2));
        return true;
    case GL_BLEND_DST_ALPHA:
        a.E(gles_get_blend_factor(context, 0, 3));
        return true;
    case GL_UNPACK_ALIGNMENT:
        a.U(static_cast<uint32_t>(s.unpack.alignment));
        return true;
    case GL_PACK_ALIGNMENT:
        a.U(static_cast<uint32_t>(s.pack.alignment));
        return true;
    case GL_MAX_TEXTURE_SIZE:
        a.U(gles_context_max_texture_size(context));
        return true;
    case GL_MAX_VIEWPORT_DIMS: {
        // The same 8192 is answered for renderbuffers and cube maps below, and for the framebuffer
        // width and height in the getter table.
        const uint32_t dims[2] = {8192, 8192};
        a.Us(dims, 2);
        return true;
    }
    case GL_SUBPIXEL_BITS:
        a.U(8);
        return true;
    case GL_RED_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_red_bits));
        return true;
    case GL_GREEN_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_green_bits));
        return true;
    case GL_BLUE_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_blue_bits));
        return true;
    case GL_ALPHA_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_alpha_bits));
        return true;
    case GL_DEPTH_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_depth_bits));
        return true;
    case GL_STENCIL_BITS:
        a.U(FramebufferBits(context, gles_framebuffer_stencil_bits));
        return true;
    case GL_SAMPLE_BUFFERS:
    case GL_SAMPLES: {
        // Completeness is checked before the sample count is asked for, so an incomplete
        // framebuffer reports 0 for both pnames. GL_SAMPLE_BUFFERS is derived from the count: 4
        // samples give 1, while 1 or 0 samples give 0.
        const uint32_t samples =
            gles_framebuffer_complete(context) != 0 ? gles_framebuffer_samples(context) : 0;
        a.U(pname == GL_SAMPLES ? samples : (samples > 1 ? 1u : 0u));
        return true;
    }
    case GL_IMPLEMENTATION_COLOR_READ_FORMAT:
        // When the reader fails, for instance because it has no format to give, the application
        // sees 0 and not a stale enum.
        a.E(FramebufferBits(context, gles_framebuffer_read_format));
        return true;
    case GL_IMPLEMENTATION_COLOR_READ_TYPE:
        a.E(FramebufferBits(context, gles_framebuffer_read_type));
        return true;
    case GL_ACTIVE_TEXTURE:
        // The state holds a unit index and GL reports an enum: unit 3 is answered as GL_TEXTURE3.
        // This relies on the texture enums being consecutive.
        a.E(GL_TEXTURE0 + gles_get_active_texture_unit(context));
        return true;
    case GL_TEXTURE_BINDING_2D:
        // The selector numbers the texture targets. Values 0 to 2 are used here, and the table
        // goes on with 3 to 8 through TextureBinding, so both places have to agree with
        // gles_bound_texture_name.
        a.E(gles_bound_texture_name(context, 0));
        return true;
    case GL_TEXTURE_BINDING_CUBE_MAP:
        a.E(gles_bound_texture_name(context, 1));
        return true;
    case GL_TEXTURE_BINDING_EXTERNAL_OES:
        a.E(gles_bound_texture_name(context, 2));
        return true;
    case GL_VERTEX_ARRAY_BINDING:
        a.E(gles_bound_vertex_array_name(context));
        return true;
    case GL_ARRAY_BUFFER_BINDING:
        // Buffer targets are numbered in the same way: 0 and 1 are asked for here, 2 to 12 through
        // BufferBinding in the table.
        a.E(gles_bound_buffer_name(context, 0));
        return true;
    case GL_ELEMENT_ARRAY_BUFFER_BINDING:
        a.E(gles_bound_buffer_name(context, 1));
        return true;
    case GL_FRAMEBUFFER_BINDING:
        // Selector 0 is the draw framebuffer, which is what the plain binding query means in
        // contexts with separate draw and read bindings. Selector 1 is the read one.
        a.U(gles_framebuffer_binding_name(context, 0));
        return true;
    case GL_RENDERBUFFER_BINDING:
        a.U(gles_renderbuffer_binding_name(context));
        return true;
    case GL_MAX_SAMPLES:
        a.U(gles_max_samples());
        return true;
    case GL_MAX_RENDERBUFFER_SIZE:
    case GL_MAX_CUBE_MAP_TEXTURE_SIZE:
        a.U(8192);
        return true;
    case GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT:
        a.U(16);
        return true;
    case GL_NUM_COMPRESSED_TEXTURE_FORMATS:
        a.U(gles_num_compressed_formats());
        return true;
    case GL_COMPRESSED_TEXTURE_FORMATS:
        // Straight into params: the list is longer than the value buffer.
        if (requested == GLES_VALUE_FIXED) {
            // Formats are enums, so a fixed-point request gets them unscaled, as Deliver does for
            // enumerated answers. The whole list is written in either branch: the caller's array
            // must hold as many entries as GL_NUM_COMPRESSED_TEXTURE_FORMATS reports.
            memcpy(params, gles_compressed_formats(), 4 * gles_num_compressed_formats());
        } else {
            gles_convert_value(params, requested, gles_compressed_formats(), gles_num_compressed_formats(),
                               GLES_VALUE_UINT);
        }
        // A count of zero tells gles_get_common_state that the output is already written and that
        // Deliver must not run. The return value still has to be true, or the pname would be
        // looked up elsewhere.
        a.count = 0;
        return true;
    case GL_CONTEXT_FLAGS:
        a.U(ContextFlags(context));
        return true;
    case GL_RESET_NOTIFICATION_STRATEGY_EXT:
        a.U(context->lose_on_reset != 0 ? GL_LOSE_CONTEXT_ON_RESET_EXT : GL_NO_RESET_NOTIFICATION_EXT);
        return true;
    case GL_MAX_DEBUG_GROUP_STACK_DEPTH:
        a.U(64);
        return true;
    case GL_DEBUG_GROUP_STACK_DEPTH:
        // The default group counts as one level, so with no group pushed the answer is 1, and with
        // two pushed it is 3.
        a.U(gles_debug_group_depth(context) + 1);
        return true;
    case GL_MAX_LABEL_LENGTH:
    case GL_MAX_DEBUG_LOGGED_MESSAGES:
        a.U(256);
        return true;
    case GL_MAX_DEBUG_MESSAGE_LENGTH:
        a.U(1024);
        return true;
    case GL_DEBUG_LOGGED_MESSAGES:
        a.U(gles_debug_logged_messages(context));
        return true;
    case GL_DEBUG_NEXT_LOGGED_MESSAGE_LENGTH:
        a.U(gles_debug_next_message_length(context));
        return true;
    default:
        // Nothing has been put in the answer and no error is set, so the caller is free to try its
        // next source for this pname.
        return false;
    }
}

// --- The OpenGL ES 2.0/3.x getter table. ---

void PutU(gles_state_query* q, uint32_t v)
{
    // Leaves the type and count alone, because Es2Typed starts each query off as a single
    // GLES_VALUE_UINT. A getter with anything else to report has to set source_type, and count too
    // if it has more than one value.
    memcpy(q->values, &v, 4);
}

// Makes one plain function per value, so a constant fits the same function pointer slot as a
// getter that reads state, and the table needs no separate field for data.
template <uint32_t V>
void Constant(gles_state_query* q)
{
    PutU(q, V);
}

void MinTexelOffset(gles_state_query* q)
{
    PutU(q, static_cast<uint32_t>(-8));
    // The bits stored are 0xFFFFFFF8. Marked as signed they are read as -8; left at the default
    // type they would be read as 4294967288, and a float query would return that.
    q->source_type = GLES_VALUE_INT;
}

// Stores the bits of the float and marks them as such. Without the type change the converter would
// take the bits for an unsigned integer: 0.5 would be read as 0x3F000000.
void PutF(gles_state_query* q, float v)
{
    memcpy(q->values, &v, 4);
    q->source_type = GLES_VALUE_FLOAT;
}

void MaxLodBias(gles_state_query* q)
{
    PutF(q, 14.0f);
}

void MinInterpolationOffset(gles_state_query* q)
{
    PutF(q, -0.5f);
}

void MaxInterpolationOffset(gles_state_query* q)
{
    PutF(q, 0.5f);
}

// Stores eight bytes where PutU stores four. The type has to change with it, so that the converter
// reads the full width.
void PutU64(gles_state_query* q, uint64_t v)
{
    memcpy(q->values, &v, 8);
    q->source_type = GLES_VALUE_UINT64;
}

void MaxElementIndex(gles_state_query* q)
{
    // The largest 32-bit index, 4294967295. It does not fit a signed 32-bit result, so what a
    // GLint query receives depends on how gles_convert_value treats large values.
    PutU64(q, 0xFFFFFFFFull);
}

// No client wait blocks longer than the fences' own limit.
void MaxServerWaitTimeout(gles_state_query* q)
{
    PutU64(q, kGlesSyncMaxWaitNs);
}

void PutB(gles_state_query* q, bool v)
{
    q->values[0] = v ? 1 : 0;
    q->source_type = GLES_VALUE_BOOLEAN;
}

void True(gles_state_query* q)
{
    PutB(q, true);
}

void False(gles_state_query* q)
{
    PutB(q, false);
}

// One getter serves the eight pixel store rows of the table and tells them apart by pname.
void PixelStore(gles_state_query* q)
{
    const gles_state& s = S(q->context);
    int32_t v = 0;
    switch (q->pname) {
    case GL_UNPACK_ROW_LENGTH:
        v = s.unpack.row_length;
        break;
    case GL_UNPACK_SKIP_ROWS:
        v = s.unpack.skip_rows;
        break;
    case GL_UNPACK_SKIP_PIXELS:
        v = s.unpack.skip_pixels;
        break;
    case GL_UNPACK_IMAGE_HEIGHT:
        v = s.unpack.image_height;
        break;
    case GL_UNPACK_SKIP_IMAGES:
        v = s.unpack.skip_images;
        break;
    case GL_PACK_ROW_LENGTH:
        v = s.pack.row_length;
        break;
    case GL_PACK_SKIP_ROWS:
        v = s.pack.skip_rows;
        break;
    default:
        // Reached for GL_PACK_SKIP_PIXELS, the one row mapped here without a case. Any further row
        // pointed at this getter needs its own case, or it would silently report this value.
        v = s.pack.skip_pixels;
        break;
    }
    PutU(q, static_cast<uint32_t>(v));
}

void Hint(gles_state_query* q)
{
    const gles_state& s = S(q->context);
    // Two pnames lead here, so anything other than the mipmap hint is taken to be the derivative
    // hint. A third hint would need a test of its own.
    PutU(q, q->pname == GL_GENERATE_MIPMAP_HINT ? s.hints[GLES_HINT_GENERATE_MIPMAP]
                                                : s.hints[GLES_HINT_FRAGMENT_SHADER_DERIVATIVE]);
}

// Answers the back-face counterparts of the front-face stencil cases in CommonState, with index 1
// in place of 0. The default branch is the write mask, the only remaining row mapped here.
void BackStencil(gles_state_query* q)
{
    gles_context* c = q->context;
    const gles_state& s = S(c);
    switch (q->pname) {
    case GL_STENCIL_BACK_FUNC:
        PutU(q, gles_get_stencil_func(c, 1));
        break;
    case GL_STENCIL_BACK_FAIL:
        PutU(q, gles_get_stencil_fail(c, 1));
        break;
    case GL_STENCIL_BACK_PASS_DEPTH_FAIL:
        PutU(q, gles_get_stencil_depth_fail(c, 1));
        break;
    case GL_STENCIL_BACK_PASS_DEPTH_PASS:
        PutU(q, gles_get_stencil_depth_pass(c, 1));
        break;
    case GL_STENCIL_BACK_REF:
        PutU(q, gles_get_stencil_ref(c, 1));
        break;
    case GL_STENCIL_BACK_VALUE_MASK:
        PutU(q, s.stencil_value_mask[1]);
        break;
    default:
        PutU(q, s.stencil_write_mask[1]);
        break;
    }
}

// Bit is a mask and not a bit number. It is tested against the enable word that Es2Typed points
// the query at, and the result is reduced to true or false, so a high bit does not leak out as a
// large number.
template <uint32_t Bit>
void EnableBit(gles_state_query* q)
{
    PutB(q, (*q->enable_bits & Bit) != 0);
}

void MinSampleShading(gles_state_query* q)
{
    PutF(q, q->context->min_sample_shading);
}

void PatchVertices(gles_state_query* q)
{
    PutU(q, gles_get_patch_vertices(q->context));
}

void ClipOrigin(gles_state_query* q)
{
    // The state holds an offset from the first enum: 0 is GL_LOWER_LEFT_EXT, and 1 gives
    // GL_UPPER_LEFT_EXT because the two enums are adjacent.
    PutU(q, GL_LOWER_LEFT_EXT + S(q->context).clip_origin);
}

void ClipDepthMode(gles_state_query* q)
{
    // Stored as an offset as well: 0 is GL_NEGATIVE_ONE_TO_ONE_EXT and 1 is GL_ZERO_TO_ONE_EXT,
    // the next enum.
    PutU(q, GL_NEGATIVE_ONE_TO_ONE_EXT + S(q->context).depth_mode);
}

// Kind is the target number that gles_bound_buffer_name takes. The table pairs each pname with its
// number, so a changed numbering there means changing those rows and the two buffer cases in
// CommonState.
template <uint32_t Kind>
void BufferBinding(gles_state_query* q)
{
    PutU(q, gles_bound_buffer_name(q->context, Kind));
}

template <uint32_t Kind>
void TextureBinding(gles_state_query* q)
{
    PutU(q, gles_bound_texture_name(q->context, Kind));
}

void SamplerBinding(gles_state_query* q)
{
    PutU(q, gles_sampler_binding_name(q->context));
}

void CurrentProgram(gles_state_query* q)
{
    PutU(q, gles_current_program_name(q->context));
}

void PipelineBinding(gles_state_query* q)
{
    PutU(q, gles_program_pipeline_binding_name(q->context));
}

void TransformFeedbackBinding(gles_state_query* q)
{
    PutU(q, gles_transform_feedback_binding_name(q->context));
}

void DrawFramebufferBinding(gles_state_query* q)
{
    PutU(q, gles_framebuffer_binding_name(q->context, 0));
}

void ReadFramebufferBinding(gles_state_query* q)
{
    PutU(q, gles_framebuffer_binding_name(q->context, 1));
}

void ReadBuffer(gles_state_query* q)
{
    PutU(q, gles_get_read_buffer(q->context));
}

void TransformFeedbackActive(gles_state_query* q)
{
    PutB(q, gles_transform_feedback_is_active(q->context) != 0);
}

void TransformFeedbackPaused(gles_state_query* q)
{
    PutB(q, gles_transform_feedback_is_paused(q->context) != 0);
}

void NumExtensions(gles_state_query* q)
{
    // The count comes from the driver context that the GL context refers to, not from the GL
    // context itself.
    PutU(q, gles_num_extensions(q->context->driver_context));
}

// The table maps all sixteen draw buffer enums here, but only the first eight are answered, in
// line with the 8 reported for GL_MAX_DRAW_BUFFERS.
void DrawBuffer(gles_state_query* q)
{
    const uint32_t index = q->pname - GL_DRAW_BUFFER0;
    // GL_DRAW_BUFFER9 gives index 9 and is refused as an unknown pname. Clearing result makes
    // Es2Typed return 0 without converting, so the application's memory stays as it was.
    if (index >= 8) {
        gles_set_error(q->context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        q->result = 0;
        return;
    }
    PutU(q, gles_get_draw_buffer(q->context, index));
}

void BlendColour(gles_state_query* q)
{
    // The constant colour is taken from the first blend state, whichever draw buffers are in use.
    const float* colour = cblend_state_get_constant_color(&q->context->blend_states[0]);
    memcpy(q->values, colour, 16);
    q->source_type = GLES_VALUE_FLOAT;
    q->count = 4;
    // The getter changes the destination itself, because a table query has no normalised flag like
    // the one in Answer. Es2Typed converts to q.destination_type, so an integer query of this
    // colour follows the same rule as the clear colour.
    q->destination_type = NormalisedDestination(q->destination_type);
}

// Multisampled lines are drawn as aliased ones are: the same widths.
void MultisampleLineWidthRange(gles_state_query* q)
{
    const float range[2] = {kMinLineWidth, kMaxLineWidth};
    memcpy(q->values, range, sizeof(range));
    q->source_type = GLES_VALUE_FLOAT;
    // The count starts at 1, so without this only the lower bound would reach the application.
    q->count = 2;
}

void MultisampleLineWidthGranularity(gles_state_query* q)
{
    PutF(q, kLineWidthGranularity);
}

void BoundingBox(gles_state_query* q)
{
    // The copy below has a fixed length of eight floats, two corners of four components each. The
    // assertion stops the build if the context's array changes size without this getter following.
    static_assert(sizeof(q->context->bounding_box) == 32);
    memcpy(q->values, q->context->bounding_box, 32);
    q->source_type = GLES_VALUE_FLOAT;
    q->count = 8;
}

void Timestamp(gles_state_query* q)
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds are joined into one nanosecond count: 2 s and 5 ns give 2000000005.
    // The cast comes before the multiplication so that the product is formed in 64 bits even where
    // time_t is narrower.
    PutU64(q, static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec));
}

// Reports how many disjoint events have happened since the last successful query on this context.
// Asking therefore changes state: a second query straight after the first returns 0 unless the
// counter has moved.
void GpuDisjoint(gles_state_query* q)
{
    uint32_t counter = 0;
    if (base_read_disjoint_count(q->context->driver_context, &counter) != 0) {
        // A failed read returns before the stored counter is touched, so the events since the last
        // successful query are still counted by the next one.
        gles_set_error(q->context, GLES_ERROR_OUT_OF_MEMORY, GLES_MESSAGE_EXECUTION_FAILED);
        q->result = 0;
        return;
    }
    uint32_t& stored = S(q->context).disjoint_counter;
    // The subtraction is modulo 2^32. Going from 5 to 8 gives 3 events. When the counter has
    // wrapped, one less than the modular difference is reported: from 0xFFFFFFFE to 1 the
    // difference is 3 and the answer is 2.
    const uint32_t events = counter >= stored ? counter - stored : counter - stored - 1;
    // The name is a reference into the context's state, so this assignment is what starts the next
    // interval. With a local copy the same events would be reported again on each query.
    stored = counter;
    PutU(q, events);
}

void BinaryFormats(gles_state_query* q)
{
    const uint32_t* formats =
        q->pname == GL_SHADER_BINARY_FORMATS ? gles_shader_binary_formats() : gles_program_binary_formats();
    // Writes one format straight to the application's memory. That one must match the counts of 1
    // the table gives for GL_NUM_SHADER_BINARY_FORMATS and GL_NUM_PROGRAM_BINARY_FORMATS, since
    // applications size their arrays by them.
    gles_convert_value(q->output, q->destination_type, formats, 1, GLES_VALUE_UINT);
    // The output is already complete. If this stayed set, Es2Typed would convert the untouched
    // value buffer over it and the format would be replaced by 0.
    q->convert = 0;
}

// Pairs a pname with the function that answers it. The rows are only the input for
// MakeGetterTable; queries use the finished table.
struct GetterRow {
    uint32_t pname;
    gles_state_getter getter;
};

// The pname is used as an array index without a check, so each one must be below
// GLES_STATE_GETTER_SLOTS. The order of the rows is free as long as no pname occurs twice. Several
// rows may share a getter, which then has to tell them apart by q->pname.
constexpr GetterRow kGetterRows[] = {
    // Implementation constants.
    {GL_MAX_VERTEX_IMAGE_UNIFORMS, Constant<0>},
    {GL_MAX_TESS_CONTROL_IMAGE_UNIFORMS, Constant<0>},
    {GL_MAX_TESS_EVALUATION_IMAGE_UNIFORMS, Constant<0>},
    {GL_MAX_GEOMETRY_IMAGE_UNIFORMS, Constant<0>},
    {GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS, Constant<0>},
    {GL_MAX_GEOMETRY_SHADER_STORAGE_BLOCKS, Constant<0>},
    {GL_MAX_TESS_CONTROL_SHADER_STORAGE_BLOCKS, Constant<0>},
    {GL_MAX_TESS_EVALUATION_SHADER_STORAGE_BLOCKS, Constant<0>},
    {GL_MAX_VERTEX_ATOMIC_COUNTER_BUFFERS, Constant<0>},
    {GL_MAX_TESS_CONTROL_ATOMIC_COUNTER_BUFFERS, Constant<0>},
    {GL_MAX_TESS_EVALUATION_ATOMIC_COUNTER_BUFFERS, Constant<0>},
    {GL_MAX_GEOMETRY_ATOMIC_COUNTER_BUFFERS, Constant<0>},
    {GL_MAX_VERTEX_ATOMIC_COUNTERS, Constant<0>},
    {GL_MAX_TESS_CONTROL_ATOMIC_COUNTERS, Constant<0>},
    {GL_MAX_TESS_EVALUATION_ATOMIC_COUNTERS, Constant<0>},
    {GL_MAX_GEOMETRY_ATOMIC_COUNTERS, Constant<0>},
    {GL_MAX_SAMPLE_MASK_WORDS, Constant<1>},
    {GL_NUM_SHADER_BINARY_FORMATS, Constant<1>},
    {GL_NUM_PROGRAM_BINARY_FORMATS, Constant<1>},
    {GL_MINOR_VERSION, Constant<2>},
    {GL_MAJOR_VERSION, Constant<3>},
    {GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_COMPONENTS, Constant<4>},
    {GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS, Constant<4>},
    {GL_FRAGMENT_INTERPOLATION_OFFSET_BITS, Constant<4>},
    {GL_MAX_SAMPLES, Constant<4>},
    {GL_MAX_FRAMEBUFFER_SAMPLES, Constant<4>},
    {GL_MAX_COLOR_TEXTURE_SAMPLES, Constant<4>},
    {GL_MAX_DEPTH_TEXTURE_SAMPLES, Constant<4>},
    {GL_MAX_INTEGER_SAMPLES, Constant<4>},
    {GL_MAX_VIEWS_OVR, Constant<6>},
    {GL_MAX_PROGRAM_TEXEL_OFFSET, Constant<7>},
    {GL_MAX_PROGRAM_TEXTURE_GATHER_OFFSET, Constant<7>},
    {GL_MAX_DRAW_BUFFERS, Constant<8>},
    {GL_MAX_COLOR_ATTACHMENTS, Constant<8>},
    {GL_MAX_IMAGE_UNITS, Constant<GlesLimits::IMAGE_UNITS>},
    {GL_MAX_FRAGMENT_IMAGE_UNIFORMS, Constant<GlesLimits::STAGE_IMAGE_UNIFORMS>},
    {GL_MAX_COMBINED_IMAGE_UNIFORMS, Constant<GlesLimits::IMAGE_UNITS>},
    {GL_MAX_COMPUTE_IMAGE_UNIFORMS, Constant<GlesLimits::STAGE_IMAGE_UNIFORMS>},
    {GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS, Constant<8>},
    {GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS, Constant<8>},
    {GL_MAX_COMBINED_SHADER_STORAGE_BLOCKS, Constant<8>},
    {GL_MAX_VERTEX_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_GEOMETRY_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_FRAGMENT_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_TESS_CONTROL_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_TESS_EVALUATION_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_COMPUTE_UNIFORM_BLOCKS, Constant<12>},
    {GL_MAX_VERTEX_ATTRIBS, Constant<16>},
    {GL_MAX_VERTEX_ATTRIB_BINDINGS, Constant<16>},
    {GL_MAX_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_MAX_GEOMETRY_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_MAX_TESS_CONTROL_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_MAX_TESS_EVALUATION_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::TEXTURE_IMAGE_UNITS>},
    {GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, Constant<16>},
    {GL_MAX_COMPUTE_ATOMIC_COUNTER_BUFFERS, Constant<GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS>},
    {GL_MAX_COMPUTE_ATOMIC_COUNTERS, Constant<GlesLimits::ATOMIC_COUNTERS>},
    {GL_MAX_FRAGMENT_ATOMIC_COUNTER_BUFFERS, Constant<GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS>},
    {GL_MAX_COMBINED_ATOMIC_COUNTER_BUFFERS, Constant<GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS>},
    {GL_MAX_FRAGMENT_ATOMIC_COUNTERS, Constant<GlesLimits::ATOMIC_COUNTERS>},
    {GL_MAX_COMBINED_ATOMIC_COUNTERS, Constant<GlesLimits::ATOMIC_COUNTERS>},
    {GL_MAX_ATOMIC_COUNTER_BUFFER_BINDINGS, Constant<GlesLimits::ATOMIC_COUNTER_BUFFER_BINDINGS>},
    {GL_MAX_COMBINED_SHADER_OUTPUT_RESOURCES, Constant<20>},
    {GL_MAX_VARYING_VECTORS, Constant<31>},
    {GL_MAX_GEOMETRY_SHADER_INVOCATIONS, Constant<32>},
    {GL_MAX_PATCH_VERTICES, Constant<32>},
    {GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, Constant<GlesLimits::SHADER_STORAGE_BUFFER_BINDINGS>},
    {GL_MAX_TRANSFORM_FEEDBACK_INTERLEAVED_COMPONENTS, Constant<64>},
    {GL_MAX_TESS_GEN_LEVEL, Constant<64>},
    {GL_MAX_ATOMIC_COUNTER_BUFFER_SIZE, Constant<64>},
    {GL_MAX_COMBINED_UNIFORM_BLOCKS, Constant<72>},
    {GL_MAX_UNIFORM_BUFFER_BINDINGS, Constant<GlesLimits::UNIFORM_BUFFER_BINDINGS>},
    {GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, Constant<GlesLimits::COMBINED_TEXTURE_IMAGE_UNITS>},
    {GL_MAX_TESS_PATCH_COMPONENTS, Constant<120>},
    {GL_MAX_VARYING_COMPONENTS, Constant<124>},
    {GL_MAX_VERTEX_OUTPUT_COMPONENTS, Constant<128>},
    {GL_MAX_FRAGMENT_INPUT_COMPONENTS, Constant<128>},
    {GL_MAX_GEOMETRY_INPUT_COMPONENTS, Constant<128>},
    {GL_MAX_GEOMETRY_OUTPUT_COMPONENTS, Constant<128>},
    {GL_MAX_TESS_CONTROL_INPUT_COMPONENTS, Constant<128>},
    {GL_MAX_TESS_CONTROL_OUTPUT_COMPONENTS, Constant<128>},
    {GL_MAX_TESS_EVALUATION_INPUT_COMPONENTS, Constant<128>},
    {GL_MAX_TESS_EVALUATION_OUTPUT_COMPONENTS, Constant<128>},
    {GL_MAX_VERTEX_UNIFORM_VECTORS, Constant<256>},
    {GL_MAX_FRAGMENT_UNIFORM_VECTORS, Constant<GlesLimits::FRAGMENT_UNIFORM_VECTORS>},
    {GL_MAX_GEOMETRY_OUTPUT_VERTICES, Constant<256>},
    {GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, Constant<256>},
    {GL_TEXTURE_BUFFER_OFFSET_ALIGNMENT, Constant<256>},
    {GL_MAX_FRAMEBUFFER_LAYERS, Constant<256>},
    {GL_MAX_VERTEX_UNIFORM_COMPONENTS, Constant<1024>},
    {GL_MAX_FRAGMENT_UNIFORM_COMPONENTS, Constant<GlesLimits::FRAGMENT_UNIFORM_VECTORS * 4>},
    {GL_MAX_GEOMETRY_UNIFORM_COMPONENTS, Constant<1024>},
    {GL_MAX_TESS_CONTROL_UNIFORM_COMPONENTS, Constant<1024>},
    {GL_MAX_TESS_EVALUATION_UNIFORM_COMPONENTS, Constant<1024>},
    {GL_MAX_COMPUTE_UNIFORM_COMPONENTS, Constant<1024>},
    {GL_MAX_GEOMETRY_TOTAL_OUTPUT_COMPONENTS, Constant<1024>},
    {GL_MAX_UNIFORM_LOCATIONS, Constant<1024>},
    {GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS, Constant<1024>},
    {GL_MAX_VERTEX_ATTRIB_RELATIVE_OFFSET, Constant<2047>},
    {GL_MAX_VERTEX_ATTRIB_STRIDE, Constant<2048>},
    {GL_MAX_3D_TEXTURE_SIZE, Constant<2048>},
    {GL_MAX_ARRAY_TEXTURE_LAYERS, Constant<2048>},
    {GL_MAX_TESS_CONTROL_TOTAL_OUTPUT_COMPONENTS, Constant<4096>},
    {GL_MAX_FRAMEBUFFER_WIDTH, Constant<8192>},
    {GL_MAX_FRAMEBUFFER_HEIGHT, Constant<8192>},
    {GL_MAX_COMPUTE_SHARED_MEMORY_SIZE, Constant<32768>},
    {GL_LAYER_PROVOKING_VERTEX, Constant<GL_UNDEFINED_VERTEX>},
    {GL_MAX_UNIFORM_BLOCK_SIZE, Constant<65536>},
    {GL_MAX_COMBINED_VERTEX_UNIFORM_COMPONENTS, Constant<0x30400>},
    {GL_MAX_COMBINED_FRAGMENT_UNIFORM_COMPONENTS, Constant<0x30000 + GlesLimits::FRAGMENT_UNIFORM_VECTORS * 4>},
    {GL_MAX_COMBINED_GEOMETRY_UNIFORM_COMPONENTS, Constant<0x30400>},
    {GL_MAX_COMBINED_TESS_CONTROL_UNIFORM_COMPONENTS, Constant<0x30400>},
    {GL_MAX_COMBINED_TESS_EVALUATION_UNIFORM_COMPONENTS, Constant<0x30400>},
    {GL_MAX_COMBINED_COMPUTE_UNIFORM_COMPONENTS, Constant<0x30400>},
    {GL_MAX_ELEMENTS_VERTICES, Constant<0x1000000>},
    {GL_MAX_ELEMENTS_INDICES, Constant<0x1000000>},
    {GL_MAX_TEXTURE_BUFFER_SIZE, Constant<0x10000000>},
    {GL_MAX_SHADER_STORAGE_BLOCK_SIZE, Constant<0x40000000>},
    {GL_MIN_PROGRAM_TEXEL_OFFSET, MinTexelOffset},
    {GL_MIN_PROGRAM_TEXTURE_GATHER_OFFSET, MinTexelOffset},
    {GL_MAX_TEXTURE_LOD_BIAS, MaxLodBias},
    {GL_MIN_FRAGMENT_INTERPOLATION_OFFSET, MinInterpolationOffset},
    {GL_MAX_FRAGMENT_INTERPOLATION_OFFSET, MaxInterpolationOffset},
    {GL_MAX_ELEMENT_INDEX, MaxElementIndex},
    {GL_MAX_SERVER_WAIT_TIMEOUT, MaxServerWaitTimeout},
    {GL_SHADER_COMPILER, True},
    {GL_FRAGMENT_SHADER_DISCARDS_SAMPLES_EXT, True},
    {GL_PRIMITIVE_RESTART_FOR_PATCHES_SUPPORTED, False},
    // State.
    {GL_UNPACK_ROW_LENGTH, PixelStore},
    {GL_UNPACK_SKIP_ROWS, PixelStore},
    {GL_UNPACK_SKIP_PIXELS, PixelStore},
    {GL_UNPACK_IMAGE_HEIGHT, PixelStore},
    {GL_UNPACK_SKIP_IMAGES, PixelStore},
    {GL_PACK_ROW_LENGTH, PixelStore},
    {GL_PACK_SKIP_ROWS, PixelStore},
    {GL_PACK_SKIP_PIXELS, PixelStore},
    {GL_GENERATE_MIPMAP_HINT, Hint},
    {GL_FRAGMENT_SHADER_DERIVATIVE_HINT, Hint},
    {GL_STENCIL_BACK_FUNC, BackStencil},
    {GL_STENCIL_BACK_FAIL, BackStencil},
    {GL_STENCIL_BACK_PASS_DEPTH_FAIL, BackStencil},
    {GL_STENCIL_BACK_PASS_DEPTH_PASS, BackStencil},
    {GL_STENCIL_BACK_REF, BackStencil},
    {GL_STENCIL_BACK_VALUE_MASK, BackStencil},
    {GL_STENCIL_BACK_WRITEMASK, BackStencil},
    {GL_RASTERIZER_DISCARD, EnableBit<GLES_BIT_RASTERIZER_DISCARD>},
    {GL_PRIMITIVE_RESTART_FIXED_INDEX, EnableBit<GLES_BIT_PRIMITIVE_RESTART_FIXED_INDEX>},
    {GL_SAMPLE_MASK, EnableBit<GLES_BIT_SAMPLE_MASK>},
    {GL_SAMPLE_SHADING, EnableBit<GLES_BIT_SAMPLE_SHADING>},
    {GL_BLEND_ADVANCED_COHERENT_KHR, EnableBit<GLES_BIT_BLEND_ADVANCED_COHERENT>},
    {GL_MIN_SAMPLE_SHADING_VALUE, MinSampleShading},
    {GL_PATCH_VERTICES, PatchVertices},
    {GL_CLIP_ORIGIN_EXT, ClipOrigin},
    {GL_CLIP_DEPTH_MODE_EXT, ClipDepthMode},
    {GL_PIXEL_PACK_BUFFER_BINDING, BufferBinding<2>},
    {GL_PIXEL_UNPACK_BUFFER_BINDING, BufferBinding<3>},
    {GL_COPY_READ_BUFFER, BufferBinding<4>},
    {GL_COPY_WRITE_BUFFER, BufferBinding<5>},
    {GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, BufferBinding<6>},
    {GL_DRAW_INDIRECT_BUFFER_BINDING, BufferBinding<7>},
    {GL_DISPATCH_INDIRECT_BUFFER_BINDING, BufferBinding<8>},
    {GL_UNIFORM_BUFFER_BINDING, BufferBinding<9>},
    {GL_ATOMIC_COUNTER_BUFFER_BINDING, BufferBinding<10>},
    {GL_SHADER_STORAGE_BUFFER_BINDING, BufferBinding<11>},
    {GL_TEXTURE_BUFFER_BINDING, BufferBinding<12>},
    {GL_TEXTURE_BINDING_3D, TextureBinding<3>},
    {GL_TEXTURE_BINDING_2D_ARRAY, TextureBinding<4>},
    {GL_TEXTURE_BINDING_2D_MULTISAMPLE, TextureBinding<5>},
    {GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY, TextureBinding<6>},
    {GL_TEXTURE_BINDING_CUBE_MAP_ARRAY, TextureBinding<7>},
    {GL_TEXTURE_BINDING_BUFFER, TextureBinding<8>},
    {GL_SAMPLER_BINDING, SamplerBinding},
    {GL_CURRENT_PROGRAM, CurrentProgram},
    {GL_PROGRAM_PIPELINE_BINDING, PipelineBinding},
    {GL_TRANSFORM_FEEDBACK_BINDING, TransformFeedbackBinding},
    {GL_DRAW_FRAMEBUFFER_BINDING, DrawFramebufferBinding},
    {GL_READ_FRAMEBUFFER_BINDING, ReadFramebufferBinding},
    {GL_READ_BUFFER, ReadBuffer},
    {GL_TRANSFORM_FEEDBACK_ACTIVE, TransformFeedbackActive},
    {GL_TRANSFORM_FEEDBACK_PAUSED, TransformFeedbackPaused},
    {GL_NUM_EXTENSIONS, NumExtensions},
    {GL_DRAW_BUFFER0, DrawBuffer},
    {GL_DRAW_BUFFER1, DrawBuffer},
    {GL_DRAW_BUFFER2, DrawBuffer},
    {GL_DRAW_BUFFER3, DrawBuffer},
    {GL_DRAW_BUFFER4, DrawBuffer},
    {GL_DRAW_BUFFER5, DrawBuffer},
    {GL_DRAW_BUFFER6, DrawBuffer},
    {GL_DRAW_BUFFER7, DrawBuffer},
    {GL_DRAW_BUFFER8, DrawBuffer},
    {GL_DRAW_BUFFER9, DrawBuffer},
    {GL_DRAW_BUFFER10, DrawBuffer},
    {GL_DRAW_BUFFER11, DrawBuffer},
    {GL_DRAW_BUFFER12, DrawBuffer},
    {GL_DRAW_BUFFER13, DrawBuffer},
    {GL_DRAW_BUFFER14, DrawBuffer},
    {GL_DRAW_BUFFER15, DrawBuffer},
    {GL_BLEND_COLOR, BlendColour},
    {GL_PRIMITIVE_BOUNDING_BOX, BoundingBox},
    {GL_MULTISAMPLE_LINE_WIDTH_RANGE, MultisampleLineWidthRange},
    {GL_MULTISAMPLE_LINE_WIDTH_GRANULARITY, MultisampleLineWidthGranularity},
    {GL_TIMESTAMP_EXT, Timestamp},
    {GL_GPU_DISJOINT_EXT, GpuDisjoint},
    {GL_SHADER_BINARY_FORMATS, BinaryFormats},
    {GL_PROGRAM_BINARY_FORMATS, BinaryFormats},
};

// Spreads the rows over an array with one slot per possible pname, so that a query needs an index
// and not a search.
constexpr std::array<gles_state_getter, GLES_STATE_GETTER_SLOTS> MakeGetterTable()
{
    // The empty braces set every slot to null, and Es2Typed takes null to mean that the pname is
    // not accepted. Leaving them out would leave unlisted pnames with undefined pointers.
    std::array<gles_state_getter, GLES_STATE_GETTER_SLOTS> table{};
    for (const GetterRow& row : kGetterRows) {
        // If a pname were listed twice, the later row would replace the earlier one without
        // notice.
        table[row.pname] = row.getter;
    }
    return table;
}

// --- Typed queries. ---

int Es2Typed(gles_context* context, GLenum pname, void* params, uint32_t requested)
{
    // Comes before both lookups because either may write to params. A null output is therefore
    // reported as an invalid value even when the pname is unknown too.
    if (NullOutput(context, params)) {
        return 0;
    }
    // The shared switch goes first and delivers its own result, so a pname it knows never gets as
    // far as the table.
    if (gles_get_common_state(context, pname, params, requested) != 0) {
        return 1;
    }
    // The pname comes from the application and can be any 32-bit number, so the range test has to
    // come before the index. An out-of-range pname ends up the same as an empty slot.
    const gles_state_getter getter = pname < GLES_STATE_GETTER_SLOTS ? gles_state_getters[pname] : nullptr;
    if (getter == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
        return 0;
    }
    // The starting state that getters rely on: one unsigned value, conversion wanted and success
    // assumed. A getter changes only what differs. The value buffer is zeroed. The initialisers go
    // by position, so reordering the fields of gles_state_query would break this line.
    gles_state_query q{context, pname, params, requested, GLES_VALUE_UINT, 1, 1, &S(context).enable_bits, 1, {}};
    getter(&q);
    // The getter has recorded its own error, so none is added here.
    if (q.result == 0) {
        return 0;
    }
    if (q.convert != 0) {
        // Takes the destination from the query and not from requested, since a getter may have
        // replaced it, as BlendColour does.
        gles_convert_value(params, q.destination_type, q.values, q.count, q.source_type);
    }
    return 1;
}

}  // namespace

const std::array<gles_state_getter, GLES_STATE_GETTER_SLOTS> gles_state_getters = MakeGetterTable();

// Lets other query paths use the shared switch. Returns 1 when the pname was answered. A 0 means
// only that it is not a shared pname: no error is set, so the caller can look further and has to
// raise the error itself in the end. Params is not tested for null here.
int gles_get_common_state(gles_context* context, GLenum pname, void* params, uint32_t requested_type)
{
    Answer a;
    if (!CommonState(context, pname, a, requested_type, params)) {
        return 0;
    }
    // Zero means CommonState has written params itself, as it does for the compressed format list.
    if (a.count != 0) {
        Deliver(a, params, requested_type);
    }
    return 1;
}

// This and the three functions after it differ only in the type they ask Es2Typed for. They return
// 1 when params was written and 0 when an error was recorded instead.
int gles_get_booleanv(gles_context* context, GLenum pname, GLboolean* params)
{
    return Es2Typed(context, pname, params, GLES_VALUE_BOOLEAN);
}

int gles_get_floatv(gles_context* context, GLenum pname, GLfloat* params)
{
    return Es2Typed(context, pname, params, GLES_VALUE_FLOAT);
}

int gles_get_integerv(gles_context* context, GLenum pname, GLint* params)
{
    return Es2Typed(context, pname, params, GLES_VALUE_INT);
}

int gles_get_integer64v(gles_context* context, GLenum pname, GLint64* params)
{
    return Es2Typed(context, pname, params, GLES_VALUE_INT64);
}

// The three void forms drop the success flag. A failure is still visible to the application
// through the error recorded in the context.
void gles2_get_booleanv(gles_context* context, GLenum pname, GLboolean* params)
{
    gles_get_booleanv(context, pname, params);
}

void gles2_get_floatv(gles_context* context, GLenum pname, GLfloat* params)
{
    gles_get_floatv(context, pname, params);
}

void gles2_get_integerv(gles_context* context, GLenum pname, GLint* params)
{
    gles_get_integerv(context, pname, params);
}

void gles_get_internalformativ(gles_context* context, GLenum target, GLenum internalformat, GLenum pname,
                               GLsizei buf_size, GLint* params)
{
    if (NullOutput(context, params)) {
        return;
    }
    if (target != GL_TEXTURE_2D_MULTISAMPLE && target != GL_TEXTURE_2D_MULTISAMPLE_ARRAY &&
        target != GL_RENDERBUFFER) {
        if (pname == GL_NUM_SAMPLE_COUNTS) {
            params[0] = 0;
        }
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TARGET_NOT_ACCEPTED);
        return;
    }
    // Has to come before the cast to unsigned further down: a size of -1 would become 4294967295
    // there and no longer limit how much is written.
    if (buf_size < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUF_SIZE_NEGATIVE);
        return;
    }
    // Only colour-, depth- and stencil-renderable formats may be asked
    // about.  The unsized RGB and RGBA are colour-renderable too (they
    // stand for RGB8 and RGBA8), although no renderbuffer takes them.
    const uint32_t row = gles_format_row_for_sized(internalformat);
    // One matching flag is enough, so a depth-only or stencil-only format passes as well as a
    // colour one.
    constexpr uint32_t kRenderable = GLES_FORMAT_COLOUR_RENDERABLE | GLES_FORMAT_DEPTH | GLES_FORMAT_STENCIL;
    // Row 0 stands for a format that was not found, and testing it first keeps that row's flags
    // out of the decision.
    if (row == 0 || (gles_format_table[row].flags & kRenderable) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INTERNALFORMAT_NOT_ACCEPTED);
        return;
    }
    // A renderable format without multisample support is not an error: it reports a count of 0,
    // and a GL_SAMPLES query for it writes nothing.
    const uint32_t counts =
        (gles_format_table[row].flags & GLES_FORMAT_MULTISAMPLE) != 0 ? gles_num_sample_counts() : 0;
    if (pname == GL_SAMPLES) {
        // The smaller of the two limits wins: with three counts and a buffer of two, two are
        // written and no error is raised. Entries past the written ones keep their old contents.
        const uint32_t n = std::min<uint32_t>(counts, static_cast<uint32_t>(buf_size));
        for (uint32_t i = 0; i < n; ++i) {
            params[i] = gles_sample_counts()[i];
        }
    } else if (pname == GL_NUM_SAMPLE_COUNTS) {
        // A size of zero is accepted, but then there is no room for even the one value, so nothing
        // is written.
        if (buf_size != 0) {
            params[0] = static_cast<GLint>(counts);
        }
    } else {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PNAME_NOT_ACCEPTED);
    }
}

// Answers the same for both shader stages. The range holds the base-2 logarithms of the smallest
// and largest magnitudes, and the precision is the number of fraction bits.
void gles_get_shader_precision_format(gles_context* context, GLenum shadertype, GLenum precisiontype, GLint* range,
                                      GLint* precision)
{
    if (shadertype != GL_VERTEX_SHADER && shadertype != GL_FRAGMENT_SHADER) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_SHADER_TYPE_NOT_ACCEPTED);
        return;
    }
    // The results are collected in locals, so an unknown precision type returns with both outputs
    // untouched.
    GLint r[2];
    GLint p;
    switch (precisiontype) {
    case GL_LOW_FLOAT:
    case GL_MEDIUM_FLOAT:
        // Low and medium precision floats share the figures of a 16-bit half float, which has 10
        // fraction bits. High precision has those of a 32-bit float, with 23.
        r[0] = 15;
        r[1] = 15;
        p = 10;
        break;
    case GL_HIGH_FLOAT:
        r[0] = 127;
        r[1] = 127;
        p = 23;
        break;
    case GL_LOW_INT:
    case GL_MEDIUM_INT:
        // A 16-bit signed integer runs from -32768, which is 2^15 in magnitude, to 32767, just
        // under 2^15, so the logarithms are 15 and, rounded down, 14. The 32-bit case below gives
        // 31 and 30 in the same way. Integers are exact, hence a precision of 0.
        r[0] = 15;
        r[1] = 14;
        p = 0;
        break;
    case GL_HIGH_INT:
        r[0] = 31;
        r[1] = 30;
        p = 0;
        break;
    default:
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PRECISION_TYPE_NOT_ACCEPTED);
        return;
    }
    // Each output is optional by itself: a null pointer skips that part and raises no error,
    // unlike the other queries here, which refuse a null output.
    if (range != nullptr) {
        range[0] = r[0];
        range[1] = r[1];
    }
    if (precision != nullptr) {
        *precision = p;
    }
}
