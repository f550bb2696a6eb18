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

// A mipmap job leaves its event on the texture's master record.
void CountPending(void* object, void* data)
{
    if (object != nullptr && static_cast<gles_texture_master*>(object)->pending_event != nullptr) {
        *static_cast<uint32_t*>(data) += 1;
    }
}

bool MipmapJobsPending(gles_context* context)
{
    if (context->share_group == nullptr) {
        return false;
    }
    gles_name_table* table = &context->share_group->objects[GLES_SHARE_TEXTURES].names;
    uint32_t count = 0;
    pthread_mutex_lock(&table->mutex);
    gles_name_table_for_each(table, CountPending, &count);
    pthread_mutex_unlock(&table->mutex);
    return count != 0;
}

}  // namespace

void gles_texture_wait_gpu_jobs(gles_context* context)
{
    if (MipmapJobsPending(context)) {
        (void)Unserved(context);
    }
}
