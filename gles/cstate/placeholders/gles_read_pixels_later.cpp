// PLACEHOLDER: see gles_read_pixels_later.h.
#include "gles/cstate/placeholders/gles_read_pixels_later.h"

#include "gles/cstate/gles_buffer.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

// Lets every format pair through to the read, which then fails in the perform step with the shared
// placeholder report.
int gles_read_pixels_check_format(gles_context*, GLenum, GLenum)
{
    return 1;
}

int gles_read_pixels_perform(gles_context* context, GLint, GLint, GLsizei width, GLsizei height, GLenum format,
                             GLenum type, int64_t buf_size, void* pixels)
{
    gles_placeholder_report(context, GLES_PLACEHOLDER_FAILS);
    if (gles_get_bound_buffer(context, GLES_BUFFER_PIXEL_PACK) == nullptr) {
        gles_empty_pixels(context, pixels, width, height, format, type, buf_size);
    }
    // 0 means no read took place, even though client memory may just have been filled.
    return 0;
}
