// Registry of the threads the driver starts (completion, purge), so that the
// library can stop them before the objects they use are torn down: at
// process exit the static destructors run while such threads may still run,
// and at unload their code goes away.
#include <pthread.h>

#include "umd/utils/osup/osup.h"

namespace {

enum : int {
    THREAD_UNLISTED = 0,
    THREAD_LISTED = 1,
    THREAD_STOPPING = 2,
};

// Statically initialised: usable before the library constructor and after
// the unload sequence.
pthread_mutex_t g_threadsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_threadsStopped = PTHREAD_COND_INITIALIZER;
OsupDriverThread* g_threadsFirst = nullptr;
pthread_once_t g_forkHandlerOnce = PTHREAD_ONCE_INIT;

void ForgetParentThreads(void)
{
    // A forked child has none of its parent's threads: nobody may stop or
    // join them there.  Threads the child starts itself are listed anew.
    OsupDriverThread* record = g_threadsFirst;
    while (record != nullptr) {
        OsupDriverThread* next = record->next;
        record->next = nullptr;
        record->prev = nullptr;
        record->state = THREAD_UNLISTED;
        record = next;
    }
    g_threadsFirst = nullptr;
}

void RegisterForkHandler(void)
{
    (void)pthread_atfork(nullptr, nullptr, ForgetParentThreads);
}

void Unlink(OsupDriverThread* record)
{
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        g_threadsFirst = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
    record->next = nullptr;
    record->prev = nullptr;
}

}  // namespace

extern "C" {

void OsupDriverThreadAdd(OsupDriverThread* record, void (*stop)(void* owner), void* owner)
{
    (void)pthread_once(&g_forkHandlerOnce, RegisterForkHandler);
    pthread_mutex_lock(&g_threadsMutex);
    record->stop = stop;
    record->owner = owner;
    record->prev = nullptr;
    record->next = g_threadsFirst;
    if (g_threadsFirst != nullptr) {
        g_threadsFirst->prev = record;
    }
    g_threadsFirst = record;
    record->state = THREAD_LISTED;
    pthread_mutex_unlock(&g_threadsMutex);
}

bool OsupDriverThreadRemove(OsupDriverThread* record)
{
    pthread_mutex_lock(&g_threadsMutex);
    while (record->state == THREAD_STOPPING) {
        pthread_cond_wait(&g_threadsStopped, &g_threadsMutex);
    }
    const bool listed = record->state == THREAD_LISTED;
    if (listed) {
        Unlink(record);
        record->state = THREAD_UNLISTED;
    }
    pthread_mutex_unlock(&g_threadsMutex);
    return listed;
}

void OsupStopDriverThreads(void)
{
    pthread_mutex_lock(&g_threadsMutex);
    // The stop runs without the lock: a thread being joined may itself stop
    // another driver thread on its way out.
    while (g_threadsFirst != nullptr) {
        OsupDriverThread* record = g_threadsFirst;
        Unlink(record);
        record->state = THREAD_STOPPING;
        pthread_mutex_unlock(&g_threadsMutex);
        record->stop(record->owner);
        pthread_mutex_lock(&g_threadsMutex);
        record->state = THREAD_UNLISTED;
        pthread_cond_broadcast(&g_threadsStopped);
    }
    pthread_mutex_unlock(&g_threadsMutex);
}

}  // extern "C"
