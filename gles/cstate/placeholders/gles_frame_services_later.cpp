// PLACEHOLDER: see gles_frame_services_later.h.
#include "gles/cstate/placeholders/gles_frame_services_later.h"

int gles_sync_track_event(gles_context*, cmar_event*)
{
    return 0;
}

int gles_sync_track_frame(gles_context*, cframe_manager*)
{
    return 0;
}

int gles_sync_finish(gles_context*)
{
    return 0;
}

int gles_query_frame_hook(gles_context*, cframe_manager*, int)
{
    return 0;
}

void gles_texture_wait_gpu_jobs(gles_context*)
{
}

uint32_t gles_frame_present_kind(cframe_manager*)
{
    return 0;
}
