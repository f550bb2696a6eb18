// PLACEHOLDER: see gles_framebuffer_later.h.
#include "gles/cstate/placeholders/gles_framebuffer_later.h"

#include "gles/cstate/gles_error.h"
#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cobj/cobj_format.h"
#include "gles/cstate/gles_framebuffer.h"

int gles_image_convert_layout(gles_context*, gles_image*, gles_image_surface*, uint64_t, uint32_t)
{
    // Reached from EGL as well as from GL commands: no command to name, so
    // one line for the process.
    static int logged = 0;
    if (__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED) == 0) {
        CDBG_ERROR(CDBG_MODULE_GLES, "image layout conversion is not built: compressed storage stays as it is");
    }
    return GLES_STATUS_FAILED;
}

namespace {

// The colour rule: 128-bit elements always, and the narrow ones the
// multisampled target modes cannot hold compressed.
bool ColourNeedsPlainLayout(const gles_framebuffer_attachment& colour, uint32_t sample_mode)
{
    const gles_format format = gles_framebuffer_attachment_format(&colour);
    const uint32_t bits = cobj_format_plane_bits_pow2(gles_format_to_pixel_format(&format), 0);
    return bits == 128 || (sample_mode != 0 && bits == 8) || (sample_mode != 0 && sample_mode != 1 && bits == 16);
}

}  // namespace

int gles_framebuffer_prepare_attachments_for_draw(gles_framebuffer* fb)
{
    if (fb->frame_manager == nullptr) {
        return 0;
    }
    int flushed = 0;
    if (fb->depth.type != GLES_ATTACH_NONE) {
        const int status = gles_framebuffer_attachment_decompress(&fb->depth, &flushed);
        if (status != 0) {
            return status;
        }
    }
    const uint32_t sample_mode = cframe_manager_get_target_mode(fb->frame_manager);
    for (gles_framebuffer_attachment& colour : fb->color) {
        if (colour.type == GLES_ATTACH_NONE || !ColourNeedsPlainLayout(colour, sample_mode)) {
            continue;
        }
        const int status = gles_framebuffer_attachment_decompress(&colour, &flushed);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}
