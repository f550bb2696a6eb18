// PLACEHOLDER: see gles_frame_services_later.h.
#include "gles/cstate/placeholders/gles_frame_services_later.h"

#include <pthread.h>

#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/gles_context.h"
#include "gles/cstate/gles_error.h"
#include "gles/cstate/placeholders/gles_placeholder.h"

namespace {

// Work the later objects would own is there, and nothing here can see it
// through: the command fails rather than claim it was kept or waited for.
int Unserved(gles_context* context)
{
    gles_placeholder_report(context, GLES_PLACEHOLDER_FAILS);
    return GLES_STATUS_FAILED;
}

void CountObject(void* object, void* data)
{
    if (object != nullptr) {
        *static_cast<uint32_t*>(data) += 1;
    }
}

// Mipmap jobs run on texture objects: without one there is none in flight.
bool TexturesExist(gles_context* context)
{
    if (context->share_group == nullptr) {
        return false;
    }
    gles_name_table* table = &context->share_group->objects[GLES_SHARE_TEXTURES].names;
    uint32_t count = 0;
    pthread_mutex_lock(&table->mutex);
    gles_name_table_for_each(table, CountObject, &count);
    pthread_mutex_unlock(&table->mutex);
    return count != 0;
}

}  // namespace

void gles_texture_wait_gpu_jobs(gles_context* context)
{
    if (TexturesExist(context)) {
        (void)Unserved(context);
    }
}
