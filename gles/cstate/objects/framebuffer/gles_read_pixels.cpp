// The pixel-read front ends and the copy source of glCopyTex*: the checks
// of the request and of the read framebuffer, in the order GL reports
// them, before the read-pixel internals run.
#include "gles/cstate/objects/framebuffer/gles_read_pixels.h"

#include <stdint.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/texture/gles_format_checks.h"
#include "gles/cstate/state/gles_context_records.h"

namespace {

// The frame manager's attachment kind of colour targets.
constexpr uint32_t kColourKind = 2;

// Both conditions are needed: a YUV format that has a row in the format table is handled as an
// ordinary one.
bool CustomYuv(cobj_format word)
{
    const gles_format reference = gles_format_swizzle(&word);
    return reference.row >= GLES_FORMAT_ROWS && cobj_format_is_yuv(&word) != 0;
}

// An application read framebuffer with samples whose read attachment is
// not resolved implicitly cannot be read; the window-system one can.
bool UnresolvedSamples(const gles_read_framebuffer_facts& facts)
{
    // With 4 samples and no implicit resolve an application framebuffer is refused; with an
    // implicit resolve, or with 0 samples, it passes.
    return facts.application != 0 && facts.samples != 0 && facts.implicit_resolve == 0;
}

// glReadPixels and glReadnPixels both; buf_size is INT64_MAX for glReadPixels.
void Read(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
          int64_t buf_size, void* pixels)
{
    // Each check returns at its first failure, so their order decides which error is reported. A
    // width or height of 0 passes.
    if (width < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NEGATIVE);
        return;
    }
    if (height < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NEGATIVE);
        return;
    }
    // With a pack buffer bound, null is a valid value: it means offset 0 in the buffer.
    if (pixels == nullptr && gles_get_bound_buffer(context, GLES_BUFFER_PIXEL_PACK) == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_OUTPUT_NULL);
        return;
    }
    const int32_t rectangle[4] = {x, y, width, height};
    // Comes before the facts are gathered, so that they describe a prepared framebuffer. Nothing
    // further is recorded here when it fails.
    if (gles_read_framebuffer_prepare(context, rectangle) == 0) {
        return;
    }
    gles_read_framebuffer_facts facts;
    gles_read_framebuffer_describe(context, &facts);
    if (facts.populated == 0) {
        // OpenGL ES 1.1 has no read buffer to name: the read just does
        // nothing.
        if (context->api_version != GLES_API_ES1) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_READ_BUFFER);
        }
        return;
    }
    // A view count of 0 or 1 is readable.
    if (facts.view_count >= 2) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_MULTIVIEW_READ);
        return;
    }
    if (UnresolvedSamples(facts)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES);
        return;
    }
    // These formats have no table row, so they bypass the general format check and accept a single
    // pair, GL_RGBA with GL_UNSIGNED_BYTE.
    if (CustomYuv(facts.format)) {
        // Either origin is enough: an external texture or an EGL image target.
        if (facts.external_texture == 0 && facts.egl_image_target == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TEXTURE_TARGET_MISMATCH);
            return;
        }
        if (format != GL_RGBA) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_FORMAT_NOT_ACCEPTED);
            return;
        }
        if (type != GL_UNSIGNED_BYTE) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
            return;
        }
    } else if (gles_read_pixels_check_format(context, format, type) == 0) {
        return;
    }
    // Placed after the last check, so a refused read does not cause the flush, and before the
    // pixels are read.
    gles_draw_flush_deferred_cb(context);
    (void)gles_read_pixels_perform(context, x, y, width, height, format, type, buf_size, pixels);
}

}  // namespace

void gles_read_pixels(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                      GLenum type, void* pixels)
{
    // The largest 64-bit value stands for no limit, as glReadPixels is given no buffer size.
    Read(context, x, y, width, height, format, type, INT64_MAX, pixels);
}

void gles_readn_pixels(gles_context* context, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                       GLenum type, GLsizei bufSize, void* pixels)
{
    // Tested ahead of everything in Read, so a bufSize of 0 with a width of -1 reports
    // GL_INVALID_OPERATION and not GL_INVALID_VALUE.
    if (bufSize <= 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_OUTPUT_TOO_SMALL);
        return;
    }
    Read(context, x, y, width, height, format, type, bufSize, pixels);
}

// The source is filled in only after all the checks, and the instance reference is taken by the
// last step that can fail, so no failure branch has one to release.
int gles_read_framebuffer_source(gles_context* context, gles_copy_source* source, const gles_copy_request* request,
                                 cdeps_tracker** tracker)
{
    // The request has an origin but no size, so the rectangle is passed with zero width and
    // height.
    const int32_t rectangle[4] = {request->x, request->y, 0, 0};
    if (gles_read_framebuffer_prepare(context, rectangle) == 0) {
        return 0;
    }
    gles_read_framebuffer_facts facts;
    gles_read_framebuffer_describe(context, &facts);
    if (facts.populated == 0) {
        // Unlike Read, this makes no exception for OpenGL ES 1.1: a missing read attachment is an
        // error in every API version.
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_COPY_TEX_NO_READ_ATTACHMENT);
        return 0;
    }
    if (UnresolvedSamples(facts)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_SAMPLES);
        return 0;
    }
    // Stricter than Read: a copy refuses these formats even from an external texture or an EGL
    // image target.
    if (CustomYuv(facts.format)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return 0;
    }
    // A read attachment bound in a frame manager always has a format; none
    // means there is nothing the copy could read.
    if (facts.format == 0 || facts.manager == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return 0;
    }
    // Compares the read attachment's format with the destination's before the target is opened.
    if (gles_copy_tex_check_formats(context, facts.format, request->destination_format, 0) == 0) {
        return 0;
    }
    const int status =
        gles_read_target_open(context, facts.manager, kColourKind, facts.color_index, &source->instance, tracker);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return 0;
    }
    source->x = request->x;
    source->y = request->y;
    // Two separate layers are handed on: the one the read attachment is bound to, and the one the
    // copy command asked for.
    source->attachment_layer = facts.layer;
    source->request_layer = request->layer;
    source->last = request->last;
    source->count = 1;
    return 1;
}
