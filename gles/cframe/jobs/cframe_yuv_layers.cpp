// A frame whose first colour target is a two-plane YUV view goes out as
// soon as its layers hold work, unless the caller flushes it at once
// anyway.
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/jobs/cframe_layers.h"
#include "gles/cframe/cframe_manager.h"

int cframe_manager_flush_yuv_layers(cframe_manager* manager, uint32_t ignored, uint8_t immediate)
{
    (void)ignored;
    const cframe_attachment_entry& colour0 = manager->attachments.colour[0];
    if (immediate != 0 || colour0.view_count == 0 || cframe_format_is_two_plane_yuv(colour0.view.format) == 0) {
        return 0;
    }
    // Only a frame with recorded layer work has anything to submit; the
    // flush sets its layers up and submits the job list.
    if (manager->has_work != 1) {
        return 0;
    }
    return cframe_flush(manager, nullptr, 0, 0);
}
