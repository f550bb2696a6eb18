// PLACEHOLDER: see cdeps_frame_placeholders.h.
#include "gles/cframe/cdeps_frame_placeholders.h"

#include <pthread.h>
#include <stdlib.h>

#include "gles/base/cdbg.h"

namespace {

constexpr uint32_t kRecordCapacity = 256;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
cframe_placeholder_record g_records[kRecordCapacity];
uint32_t g_count = 0;
int g_commit_logged = 0;

void record(const cframe_placeholder_record& entry)
{
    pthread_mutex_lock(&g_mutex);
    if (g_count < kRecordCapacity) {
        g_records[g_count++] = entry;
    }
    pthread_mutex_unlock(&g_mutex);
}

}  // namespace

int cframe_manager_has_redraw_pass(cframe_manager* manager)
{
    return manager != nullptr && manager->redraw_pass != 0 ? 1 : 0;
}

cframe_flush_request* cframe_flush_request_alloc(void)
{
    return static_cast<cframe_flush_request*>(calloc(1, sizeof(cframe_flush_request)));
}

void cframe_flush_request_init(cframe_flush_request* request, cframe_manager* manager, cmar_event** out_event,
                               uint8_t release, uint8_t end_frame, uint8_t store, uint8_t invalidate_only)
{
    request->manager = manager;
    request->out_event = out_event;
    request->release = release;
    request->end_frame = end_frame;
    request->store = store;
    request->invalidate_only = invalidate_only;
}

int cframe_flush_prepare(cframe_flush_request* request)
{
    return request != nullptr && request->manager != nullptr ? 0 : 3;
}

// Nothing can flush a frame yet: the request is recorded and reported as
// not done, so the caller records no access that would depend on it.
int cframe_flush_commit(cframe_flush_request* request)
{
    record({CFRAME_CALL_FLUSH_COMMIT, request->manager, request->end_frame, request->store, request->invalidate_only});
    if (__atomic_exchange_n(&g_commit_logged, 1, __ATOMIC_ACQ_REL) == 0) {
        CDBG_ERROR(CDBG_MODULE_CFRAME, "frame flush is not supported yet");
    }
    return 3;
}

void cframe_flush_request_free(cframe_flush_request* request)
{
    free(request);
}

uint32_t cframe_placeholder_record_count(void)
{
    pthread_mutex_lock(&g_mutex);
    const uint32_t count = g_count;
    pthread_mutex_unlock(&g_mutex);
    return count;
}

int cframe_placeholder_record_get(uint32_t index, cframe_placeholder_record* out)
{
    pthread_mutex_lock(&g_mutex);
    const bool present = index < g_count;
    if (present) {
        *out = g_records[index];
    }
    pthread_mutex_unlock(&g_mutex);
    return present ? 0 : 3;
}

void cframe_placeholder_records_reset(void)
{
    pthread_mutex_lock(&g_mutex);
    g_count = 0;
    pthread_mutex_unlock(&g_mutex);
}
