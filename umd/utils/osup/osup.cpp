/*
 * Wraps threads, thread-local data, mutexes, semaphores, a signal object and library lookups
 * behind C functions, whose int results are mostly 0 for success and 1 for failure.
 * OsupConstructor has to run first, since it creates the thread-data key, the static mutexes and
 * the lock of the unload registry. Callbacks registered after that wait in a linked list until
 * OsupDestructor stops the driver threads, runs them newest first and deletes the key. Both entry
 * points go through pthread_once, so repeated calls do nothing. A child forked after construction
 * skips the whole shutdown.
 */
#include "umd/utils/osup/osup.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"

extern "C" {
// Entry i is the rank of static mutex i. The order must match the indices that callers give to
// OsupMutexStaticGet.
const int g_osupStaticMutexLockOrder[OSUP_STATIC_MUTEX_COUNT] = {
    147, 146, 145, 6, 5, 80, 148, 151, 152, 153, 158, 1, 136, 89, 90,
};
const char* const g_osupDebugMutexOpStrings[4] = {
    "OsuMutexLock",
    "OsuMutexUnlock",
    "OsuSpinlockLock",
    "OsuSpinlockUnlock",
};
}

namespace {

// Rank of the mutex that guards the unload registry.
constexpr int kUnloadRegistryMutexRank = 13;
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr size_t kLibraryPathSize = 4096;

// Allocated with malloc on registration and freed either on deregistration or right after its
// callback has run. The user data is only passed along and never freed here.
struct OsupUnloadHook {
    OsupUnloadHook* next;
    OsupUnloadHook* prev;
    OsupUnloadCallback callback;
    void* userData;
};

// Both ends are null when the list is empty and both are set otherwise; append and unlink rely on
// this.
struct OsupHookList {
    OsupUnloadHook* first;
    OsupUnloadHook* last;
};

pthread_key_t g_threadDataKey;
OsupThreadCallback g_threadCallback = nullptr;
pthread_mutex_t g_staticMutexes[OSUP_STATIC_MUTEX_COUNT];
OsupHookList g_unloadHooks = {nullptr, nullptr};
pthread_mutex_t g_unloadHookMutex;
// Set only by the fork handler, so it is true just in children forked after OsupConstructor has
// registered that handler.
bool g_forkedChild = false;
pthread_once_t g_constructorOnce = PTHREAD_ONCE_INIT;
pthread_once_t g_destructorOnce = PTHREAD_ONCE_INIT;

// The rank documents the lock order only; the mutex itself is a plain one.
int OsupInternalMutexInit(pthread_mutex_t* mutex, int rank)
{
    (void)rank;
    return pthread_mutex_init(mutex, nullptr) == 0 ? 0 : 1;
}

// Called by pthreads when a thread ends with a value set. The callback is copied once, so that the
// null check and the call use the same pointer even if it is unset in between.
void OsupThreadDataDestructor(void* value)
{
    OsupThreadCallback callback = g_threadCallback;
    if (value != nullptr && callback != nullptr) {
        callback(value);
    }
}

void OsupAtforkChild(void)
{
    g_forkedChild = true;
}

// Adds at the tail, so the list runs from the oldest to the newest hook. For the shared list the
// caller must hold the registry lock.
void HookListAppend(OsupHookList* list, OsupUnloadHook* hook)
{
    hook->next = nullptr;
    hook->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = hook;
    } else {
        list->first = hook;
    }
    list->last = hook;
}

// Where a neighbour is missing, the end of the list moves instead, so removing a sole hook leaves
// both ends null. The hook itself is not freed; that is up to the caller.
void HookListUnlink(OsupHookList* list, OsupUnloadHook* hook)
{
    if (hook->prev != nullptr) {
        hook->prev->next = hook->next;
    } else {
        list->first = hook->next;
    }
    if (hook->next != nullptr) {
        hook->next->prev = hook->prev;
    } else {
        list->last = hook->prev;
    }
    hook->next = nullptr;
    hook->prev = nullptr;
}

void OsupConstructorOnce(void)
{
    if (!g_forkedChild) {
        if (pthread_atfork(nullptr, nullptr, OsupAtforkChild) != 0) {
            KREL_LOG_WARN(LOG_MODULE_OSU, "Failed to register_atfork in #OsupConstructor");
        }
    }
    OsupStartup();
    g_unloadHooks.first = nullptr;
    g_unloadHooks.last = nullptr;
    if (OsupInternalMutexInit(&g_unloadHookMutex, kUnloadRegistryMutexRank) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_OSU, "Failed to init unload hook mutexes");
    }
}

void OsupRunUnloadHooks(void)
{
    // Detach the hooks under the lock, run them without it so that a hook
    // may itself use the layer.
    OsupHookList local = {nullptr, nullptr};
    pthread_mutex_lock(&g_unloadHookMutex);
    // Copying the two ends moves the whole chain, because the hooks point to each other and not to
    // the list.
    local = g_unloadHooks;
    g_unloadHooks.first = nullptr;
    g_unloadHooks.last = nullptr;
    pthread_mutex_unlock(&g_unloadHookMutex);

    // Takes hooks from the tail: registered as A, B, C they run as C, B, A, so a later user of the
    // layer is shut down before an earlier one it may depend on.
    while (local.last != nullptr) {
        OsupUnloadHook* hook = local.last;
        HookListUnlink(&local, hook);
        hook->callback(hook->userData);
        free(hook);
    }
    pthread_mutex_destroy(&g_unloadHookMutex);
}

void OsupDestructorOnce(void)
{
    if (g_forkedChild) {
        // A child must not run the hooks of the process it was forked from.
        KREL_LOG_WARN(LOG_MODULE_OSU, "return from #OsupDestructor");
        return;
    }
    // Normally stopped already, when the memory manager's objects went.
    OsupStopDriverThreads();
    // Runs between the two other steps on purpose: the driver threads are stopped already, and the
    // thread-data key still exists in case a hook uses it.
    OsupRunUnloadHooks();
    OsupTeardown();
}

// For example, 0.9 s in tv_nsec plus a timeout of 1.5 s: one second is added, tv_nsec becomes
// 1400000000, and the carry leaves 400000000 and adds another second. One carry is enough, as both
// parts are below a second.
void AddTimeout(struct timespec* ts, uint64_t timeoutNs)
{
    ts->tv_sec += static_cast<time_t>(timeoutNs / kNsPerSecond);
    ts->tv_nsec += static_cast<long>(timeoutNs % kNsPerSecond);
    if (ts->tv_nsec > static_cast<long>(kNsPerSecond - 1)) {
        ts->tv_nsec -= static_cast<long>(kNsPerSecond);
        ts->tv_sec += 1;
    }
}

// Passed through dl_iterate_phdr: the caller sets the address and clears the rest, and the
// callback fills in the path and the flag on a match.
struct LibrarySearch {
    uintptr_t address;
    bool found;
    char path[kLibraryPathSize];
};

int FindLibraryOfAddress(struct dl_phdr_info* info, size_t, void* data)
{
    LibrarySearch* search = static_cast<LibrarySearch*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        // Segment addresses in the headers are relative to where the library was loaded, so the
        // load base is added. The end is exclusive.
        uintptr_t start = static_cast<uintptr_t>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        uintptr_t end = start + static_cast<uintptr_t>(info->dlpi_phdr[i].p_memsz);
        if (search->address >= start && search->address < end) {
            search->found = true;
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (strncpy_s(search->path, sizeof(search->path), name, sizeof(search->path) - 1) != 0) {
                KREL_LOG_ERROR(LOG_MODULE_OSU, "strncpy_sp failed");
                search->path[0] = '\0';
            }
            // A value other than zero ends the walk over the loaded libraries; zero goes on to the
            // next one.
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

void OsupConstructor(void)
{
    pthread_once(&g_constructorOnce, OsupConstructorOnce);
}

void OsupDestructor(void)
{
    pthread_once(&g_destructorOnce, OsupDestructorOnce);
}

// Failures are logged and do not stop the rest of the set-up, as there is no result to report them
// with.
void OsupStartup(void)
{
    if (pthread_key_create(&g_threadDataKey, OsupThreadDataDestructor) != 0) {
        KREL_LOG_ERROR(LOG_MODULE_OSU, "Failed to setup TLS generic key");
    }
    for (unsigned int i = 0; i < OSUP_STATIC_MUTEX_COUNT; ++i) {
        if (OsupInternalMutexInit(&g_staticMutexes[i], g_osupStaticMutexLockOrder[i]) != 0) {
            KREL_LOG_ERROR(LOG_MODULE_OSU, "Failed to init static mutexes");
        }
    }
}

void OsupTeardown(void)
{
    pthread_key_delete(g_threadDataKey);
}

void OsupThreadCallbackSet(OsupThreadCallback callback)
{
    g_threadCallback = callback;
}

void OsupThreadCallbackUnset(void)
{
    g_threadCallback = nullptr;
}

void* OsupThreadDataGet(void)
{
    return pthread_getspecific(g_threadDataKey);
}

bool OsupThreadDataSet(void* value)
{
    return pthread_setspecific(g_threadDataKey, value) == 0;
}

// Hands out a pointer to the shared mutex, which stays owned by this layer. The index is unsigned,
// so a negative number converted to it fails the range check too.
pthread_mutex_t* OsupMutexStaticGet(unsigned int index)
{
    if (index >= OSUP_STATIC_MUTEX_COUNT) {
        return nullptr;
    }
    return &g_staticMutexes[index];
}

// Default attributes make the thread joinable, so the caller has to join or detach it to release
// its resources.
int OsupThreadCreate(pthread_t* thread, OsupThreadStart start, void* arg, int unused)
{
    (void)unused;
    if (thread == nullptr || start == nullptr) {
        return 1;
    }
    return pthread_create(thread, nullptr, start, arg) == 0 ? 0 : 1;
}

// Points into the C library's own string, so the result must not be freed. "/usr/bin/app" gives
// "app", a name without a slash is returned whole, and an empty name or one ending in a slash
// gives null.
const char* OsupProcessBaseName(void)
{
    const char* name = program_invocation_name;
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    const char* slash = strrchr(name, '/');
    if (slash == nullptr) {
        return name;
    }
    return slash[1] == '\0' ? nullptr : slash + 1;
}

// Names the calling thread. The kernel keeps at most 15 characters and drops the rest without an
// error.
int OsupThreadSetname(const char* name)
{
    if (name == nullptr) {
        return 1;
    }
    return prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0) == 0 ? 0 : 1;
}

int OsupSemInit(sem_t* sem, unsigned int value)
{
    // The zero makes the semaphore usable among the threads of this process only.
    return sem_init(sem, 0, value) == 0 ? 0 : 1;
}

void OsupSemTerm(sem_t* sem)
{
    (void)sem_destroy(sem);
}

int OsupSemTrywait(sem_t* sem)
{
    return sem_trywait(sem) == 0 ? 0 : 1;
}

int OsupSemWait(sem_t* sem)
{
    int ret;
    // A signal handler can interrupt the wait without the semaphore having been posted, so such a
    // return is not passed on as a failure.
    do {
        ret = sem_wait(sem);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : 1;
}

int OsupSemTimedWait(sem_t* sem, uint64_t timeoutNs)
{
    struct timespec deadline;
    // sem_timedwait measures against the realtime clock, so the deadline has to come from that
    // clock. As it is a point in time and not a duration, retrying after a signal does not
    // lengthen the wait.
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        return 1;
    }
    AddTimeout(&deadline, timeoutNs);
    int ret;
    do {
        ret = sem_timedwait(sem, &deadline);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : 1;
}

void OsupSemPost(sem_t* sem)
{
    (void)sem_post(sem);
}

void OsupMutexLock(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_lock(mutex);
}

void OsupMutexUnlock(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_unlock(mutex);
}

void OsupSpinlockLock(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_lock(mutex);
}

void OsupSpinlockUnlock(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_unlock(mutex);
}

void OsupDMutexTerm(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_destroy(mutex);
}

void OsupInternalMutexTerm(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_destroy(mutex);
}

void OsupSpinlockTerm(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_destroy(mutex);
}

int OsupSyncObjectInit(OsupSyncObject* sync)
{
    pthread_mutexattr_t mutexAttr;
    pthread_condattr_t condAttr;
    if (pthread_mutexattr_init(&mutexAttr) != 0) {
        return 1;
    }
    if (pthread_condattr_init(&condAttr) != 0) {
        pthread_mutexattr_destroy(&mutexAttr);
        return 1;
    }
    // Stays at failure until both the condition variable and the mutex exist. The attributes are
    // only needed during creation and are destroyed on success and failure alike.
    int result = 1;
    // The monotonic clock must match the one OsupSyncObjectTimedwait reads, and it makes timeouts
    // immune to changes of the system time. An error-checking mutex reports a second lock by its
    // owner instead of hanging.
    if (pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC) == 0 &&
        pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
        pthread_cond_init(&sync->cond, &condAttr) == 0) {
        if (pthread_mutex_init(&sync->mutex, &mutexAttr) == 0) {
            sync->signalled = false;
            result = 0;
        } else {
            pthread_cond_destroy(&sync->cond);
        }
    }
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    return result;
}

// The signal is a latch: if it is already set, the call returns at once and leaves it set for
// other waiters until OsupSyncObjectClear.
int OsupSyncObjectWait(OsupSyncObject* sync)
{
    if (pthread_mutex_lock(&sync->mutex) != 0) {
        return 1;
    }
    int result = 0;
    if (!sync->signalled) {
        // One wait only: any wake-up ends it.
        result = pthread_cond_wait(&sync->cond, &sync->mutex) == 0 ? 0 : 1;
    }
    pthread_mutex_unlock(&sync->mutex);
    return result;
}

// Running out of time gives 1, the same as any other failure, so the caller cannot tell them
// apart. If the signal is already set, the timeout is not looked at.
int OsupSyncObjectTimedwait(OsupSyncObject* sync, uint64_t timeoutNs)
{
    if (pthread_mutex_lock(&sync->mutex) != 0) {
        return 1;
    }
    int result = 0;
    if (!sync->signalled) {
        struct timespec deadline;
        if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
            result = 1;
        } else {
            AddTimeout(&deadline, timeoutNs);
            result = pthread_cond_timedwait(&sync->cond, &sync->mutex, &deadline) == 0 ? 0 : 1;
        }
    }
    pthread_mutex_unlock(&sync->mutex);
    return result;
}

// Flag and broadcast happen under the mutex, so a waiter that has just seen the flag unset is
// already waiting when the broadcast comes. Setting it again while set wakes nobody.
void OsupSyncObjectSetAndBroadcast(OsupSyncObject* sync)
{
    pthread_mutex_lock(&sync->mutex);
    if (!sync->signalled) {
        sync->signalled = true;
        pthread_cond_broadcast(&sync->cond);
    }
    pthread_mutex_unlock(&sync->mutex);
}

void OsupSyncObjectClear(OsupSyncObject* sync)
{
    pthread_mutex_lock(&sync->mutex);
    sync->signalled = false;
    pthread_mutex_unlock(&sync->mutex);
}

void OsupSyncObjectTerm(OsupSyncObject* sync)
{
    (void)pthread_cond_destroy(&sync->cond);
    (void)pthread_mutex_destroy(&sync->mutex);
}

// The first dlerror call discards an error left by earlier calls, which would otherwise make a
// successful lookup look failed. The symbol is written in either case, so check the result before
// using it.
int OsupDlsym(void** symbol, void** handle, const char* name)
{
    if (symbol == nullptr || handle == nullptr) {
        return 1;
    }
    (void)dlerror();
    *symbol = dlsym(*handle, name);
    // A symbol whose value is null is no failure; only dlerror tells.
    return dlerror() != nullptr ? 1 : 0;
}

void OsupDlclose(void** handle)
{
    if (handle == nullptr) {
        return;
    }
    (void)dlclose(*handle);
}

// Counts the configured processors, which can be more than are online.
int OsupGetNumberOfCpuCores(void)
{
    return static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
}

void OsuSleep(unsigned int microseconds)
{
    (void)usleep(microseconds);
}

// Goes from the symbol to its address, from there to the library whose segment holds it, and on to
// that file's modification time. A failure at any step gives 0.
time_t OsuGetLibraryMtime(const char* symbolName)
{
    if (symbolName == nullptr) {
        return 0;
    }
    void* address = dlsym(RTLD_DEFAULT, symbolName);
    if (address == nullptr) {
        return 0;
    }
    LibrarySearch search;
    search.address = reinterpret_cast<uintptr_t>(address);
    search.found = false;
    search.path[0] = '\0';
    (void)dl_iterate_phdr(FindLibraryOfAddress, &search);
    if (!search.found) {
        return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_OSU, "Failed to find library for function %s at %p", symbolName,
                       address);
    }
    struct stat st;
    if (stat(search.path, &st) != 0) {
        // Saved at once, because the calls made for the log line may change errno.
        int err = errno;
        KREL_LOG_WARN(LOG_MODULE_OSU, "Failed to stat %s. Error %d: %s", search.path, err, strerror(err));
        return 0;
    }
    return st.st_mtime;
}

// Needs OsupConstructor to have run, as the lock is created there. Duplicates are not filtered: a
// pair registered twice is called twice.
int OsupRegisterUnloadCallback(OsupUnloadCallback callback, void* userData)
{
    if (callback == nullptr) {
        return 1;
    }
    pthread_mutex_lock(&g_unloadHookMutex);
    OsupUnloadHook* hook = static_cast<OsupUnloadHook*>(malloc(sizeof(OsupUnloadHook)));
    if (hook == nullptr) {
        pthread_mutex_unlock(&g_unloadHookMutex);
        return 1;
    }
    hook->callback = callback;
    hook->userData = userData;
    HookListAppend(&g_unloadHooks, hook);
    pthread_mutex_unlock(&g_unloadHookMutex);
    return 0;
}

// Removes every entry that matches both callback and user data, so one call undoes repeated
// registrations. Without a match nothing happens.
void OsupDeregisterUnloadCallback(OsupUnloadCallback callback, void* userData)
{
    pthread_mutex_lock(&g_unloadHookMutex);
    OsupUnloadHook* hook = g_unloadHooks.first;
    while (hook != nullptr) {
        // Read before the hook is unlinked and freed, since unlinking clears its links.
        OsupUnloadHook* next = hook->next;
        if (hook->callback == callback && hook->userData == userData) {
            HookListUnlink(&g_unloadHooks, hook);
            free(hook);
        }
        hook = next;
    }
    pthread_mutex_unlock(&g_unloadHookMutex);
}

}  // extern "C"
