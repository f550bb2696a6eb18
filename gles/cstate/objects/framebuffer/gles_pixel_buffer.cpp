// The checks glReadPixels and the texture uploads make of a buffer bound
// to GL_PIXEL_PACK_BUFFER or GL_PIXEL_UNPACK_BUFFER, whose `pixels`
// argument is then an offset into the buffer.
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/state/gles_error.h"

int gles_pixel_buffer_check_range(gles_context* context, gles_context_buffer* record, uint64_t length,
                                  uint64_t offset, int output)
{
    const uint64_t size = record->instance != nullptr ? record->size : 0;
    if (!gles_buffer_range_inside(offset, length, size)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION,
                       output != 0 ? GLES_MESSAGE_OUTPUT_TOO_SMALL : GLES_MESSAGE_INPUT_TOO_SMALL);
        return 0;
    }
    return 1;
}

int gles_pixel_buffer_check_alignment(gles_context* context, uint64_t offset, uint32_t type_size, int exempt,
                                      int output)
{
    if (exempt != 0) {
        return 1;
    }
    const bool aligned = type_size == 0 ? offset == 0 : offset % type_size == 0;
    if (!aligned) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION,
                       output != 0 ? GLES_MESSAGE_OUTPUT_MISALIGNED : GLES_MESSAGE_INPUT_MISALIGNED);
        return 0;
    }
    return 1;
}
