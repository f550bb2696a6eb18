// The bodies the entry layer owns: commands whose work is a few stores or
// a repacking of their arguments for a setter of another layer
// (glMinSampleShading, glBlendColor, glPrimitiveBoundingBox,
// glClearBufferfi, the float forms of glVertexAttrib and the float-scalar
// uniform setters).  Written over the entry policy (gles_entry_policy.h)
// so that a test sees the calls they make.
#ifndef GLES_API_GLES_API_BODIES_H
#define GLES_API_GLES_API_BODIES_H

// Each `_with` template does its small piece of work on the context or on local copies of the
// arguments, and reaches other layers' functions through `B::call`, so the policy decides whether
// such a call runs or is recorded. Errors and plain stores bypass the policy and act on the
// context directly. The setters that change draw state here flush the held-back draw before they
// store, since that draw belongs to the old values. The vertex-attribute forms funnel into the
// four-component one, and the uniform forms describe a stack array whose size comes from the
// argument count.
#define GL_GLEXT_PROTOTYPES 1
// The ES2/3 extension header first: the ES1 one marks KHR_debug as
// declared without declaring its commands.
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <math.h>

#include "gles/api/gles_entry_policy.h"
// The bodies of the layers the entry rows call.
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_debug.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/gles_query.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"
#include "gles/cstate/objects/framebuffer/gles_renderbuffer.h"
#include "gles/cstate/state/gles_strings.h"
#include "gles/cstate/state/gles_blend.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "gles/cstate/objects/gles_sync.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/objects/texture/gles_copy_image.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_buffer.h"
#include "gles/cstate/objects/texture/gles_texture_egl.h"
#include "gles/cstate/objects/texture/gles_texture_image_3d.h"
#include "gles/cstate/objects/texture/gles_texture_image_unit.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"
#include "gles/cstate/objects/texture/gles_texture_parameter.h"
#include "gles/cstate/objects/gles_sampler.h"
#include "gles/cstate/program/gles_uniform.h"

// The library's instances.
void gles_min_sample_shading(gles_context* context, GLfloat value);
void gles_blend_color(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void gles_primitive_bounding_box(gles_context* context, GLfloat min_x, GLfloat min_y, GLfloat min_z, GLfloat min_w,
                                 GLfloat max_x, GLfloat max_y, GLfloat max_z, GLfloat max_w);
void gles_clear_bufferfi(gles_context* context, GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil);
void gles_vertex_attrib1f(gles_context* context, GLuint index, GLfloat x);
void gles_vertex_attrib2f(gles_context* context, GLuint index, GLfloat x, GLfloat y);
void gles_vertex_attrib3f(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z);
void gles_vertex_attrib4f(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w);
void gles_uniform2f(gles_context* context, GLint location, GLfloat x, GLfloat y);
void gles_uniform3f(gles_context* context, GLint location, GLfloat x, GLfloat y, GLfloat z);
void gles_uniform4f(gles_context* context, GLint location, GLfloat x, GLfloat y, GLfloat z, GLfloat w);
void gles_program_uniform1f(gles_context* context, GLuint program, GLint location, GLfloat x);
void gles_program_uniform2f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y);
void gles_program_uniform3f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y, GLfloat z);
void gles_program_uniform4f(gles_context* context, GLuint program, GLint location, GLfloat x, GLfloat y, GLfloat z,
                            GLfloat w);

// The dirty-state bit of the minimum sample-shading value.
inline constexpr uint32_t kGlesDirtyMinSampleShading = 0x80;

template <typename B>
void gles_min_sample_shading_with(gles_context* context, GLfloat value)
{
    // Must come before the store below: the held-back draw was issued under the old value and
    // would otherwise be submitted with the new one.
    B::template call<&gles_draw_flush_deferred_cb>("gles_draw_flush_deferred_cb", context);
    // NaN is the only value unequal to itself. It fails both range comparisons, so without this
    // test it would be stored as it came; here it becomes 1. For example 2.5 and NaN both give 1,
    // -0.5 gives 0, and 0.25 is kept.
    if (value != value || value > 1.0f) {
        value = 1.0f;
    } else if (value <= 0.0f) {
        // Negative zero also lands here and is stored as plain zero.
        value = 0.0f;
    }
    context->min_sample_shading = value;
    // Set on every call, even when the clamped value equals the one already held.
    context->dirty_state |= kGlesDirtyMinSampleShading;
}

// The held-back draw is submitted only when some blend state changes, and
// only once; states that already hold the colour are left alone.
template <typename B>
void gles_blend_color_with(gles_context* context, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    // Looks for the first state whose colour differs; if none does, the function ends with no
    // flush and no write. The comparison is exact and uses the unclamped arguments, so a NaN
    // component never matches and always leads to a flush.
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        const float* current = cblend_state_get_constant_color(&context->blend_states[i]);
        if (current[0] == red && current[1] == green && current[2] == blue && current[3] == alpha) {
            continue;
        }
        B::template call<&gles_draw_flush_deferred_cb>("gles_draw_flush_deferred_cb", context);
        // Starts at i because the states before it were just found equal. With states 0 and 1
        // matching and 2 different, there is one flush, then 2 and all later states are written
        // without being compared again.
        for (uint32_t j = i; j < CBLEND_STATE_COUNT; ++j) {
            cblend_state_set_constant_color(&context->blend_states[j], red, green, blue, alpha);
        }
        return;
    }
}

template <typename B>
void gles_clear_bufferfi_with(gles_context* context, GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil)
{
    // The buffer is tested before the draw buffer index, so a call with both wrong records the
    // enum error only. Either refusal returns before the clear.
    if (buffer != GL_DEPTH_STENCIL) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_INVALID_BUFFER);
        return;
    }
    if (drawbuffer != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INVALID_DRAWBUFFER);
        return;
    }
    // Empty braces zero the members that a depth and stencil clear doesn't set.
    gles_clear_value value{};
    value.depth = depth;
    // Keeps the low eight bits: 0x1FF becomes 0xFF and -1 becomes 255. Depth is handed on without
    // clamping.
    value.stencil = static_cast<uint8_t>(stencil & 0xFF);
    constexpr uint32_t kDepthAndStencil = 3;
    // The clear values live on this stack frame, so the pointer is good only until the call
    // returns.
    B::template call<&gles_clear_masked>("gles_clear_masked", context, kDepthAndStencil,
                                         static_cast<const gles_clear_value*>(&value));
}

// The float forms of glVertexAttrib complete the value to four components.
template <typename B>
void gles_vertex_attrib4f_with(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    // The common end of all four forms. The index is passed on as given, and a policy that records
    // calls sees this same call whichever form was used.
    B::template call<&gles_set_current_attrib>("gles_set_current_attrib", context, index, x, y, z, w);
}

template <typename B>
void gles_vertex_attrib3f_with(gles_context* context, GLuint index, GLfloat x, GLfloat y, GLfloat z)
{
    gles_vertex_attrib4f_with<B>(context, index, x, y, z, 1.0f);
}

template <typename B>
void gles_vertex_attrib2f_with(gles_context* context, GLuint index, GLfloat x, GLfloat y)
{
    // Missing y and z become 0 and missing w becomes 1, so index 3 with (0.5, 0.25) is set as
    // (0.5, 0.25, 0, 1).
    gles_vertex_attrib4f_with<B>(context, index, x, y, 0.0f, 1.0f);
}

template <typename B>
void gles_vertex_attrib1f_with(gles_context* context, GLuint index, GLfloat x)
{
    gles_vertex_attrib4f_with<B>(context, index, x, 0.0f, 0.0f, 1.0f);
}

// One value of a float vector uniform of 1 to 4 components.
template <typename B, typename... F>
void gles_uniform_f_with(gles_context* context, GLint location, F... components)
{
    // Brace initialisation rejects narrowing, so passing a double variable doesn't compile. At
    // least one component is needed, as an array can't be empty.
    const GLfloat values[] = {components...};
    gles_uniform_request request{};
    request.count = 1;
    request.columns = 1;
    // A vector is described as one column with a row per component: three floats give columns 1,
    // rows 3, count 1.
    request.rows = static_cast<uint8_t>(sizeof...(F));
    request.base_type = GLES_UNIFORM_FLOAT;
    request.transpose = 0;
    request.values = values;
    // The request and the array it points to both end with this function, so they can be read only
    // during the call.
    B::template call<&gles_uniform_set>("gles_uniform_set", context,
                                        static_cast<const gles_uniform_request*>(&request), location);
}

template <typename B, typename... F>
void gles_program_uniform_f_with(gles_context* context, GLuint program, GLint location, F... components)
{
    // Same stack lifetime as in the form above, but no request struct is built: the description
    // travels as separate arguments.
    const GLfloat values[] = {components...};
    // The casts fix the argument types the policy deduces, for instance an integer instead of the
    // enum. Program comes before location here, while gles_uniform_set takes the location last.
    B::template call<&gles_program_uniform_set>("gles_program_uniform_set", context, program, location,
                                                static_cast<uint32_t>(GLES_UNIFORM_FLOAT), static_cast<GLsizei>(1),
                                                1u, static_cast<uint32_t>(sizeof...(F)),
                                                static_cast<const void*>(values), 0u);
}

#endif
