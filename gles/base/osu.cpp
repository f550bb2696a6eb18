/*
 * Wraps the operating system services the library needs and runs its process-wide set-up and
 * tear-down. The library constructor and destructor, like direct calls to load and unload, each
 * pass through a pthread_once control, so either sequence runs at most once per process. Loading
 * creates the thread-local key, the static mutexes and the unload hook list; unloading runs the
 * hooks and then removes the hook mutex and the key. The sync object is separate from this: a flag
 * guarded by a mutex and condition variable that stays set until it is reset.
 */
#include "gles/base/osu.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "gles/base/cdbg.h"
#include "gles/base/cutils.h"
#include "umd/utils/secure/securec.h"

namespace {

struct osu_hook_node {
    // Must stay the first member: list nodes are cast straight back to osu_hook_node.
    cutils_list_node link;
    osu_unload_hook callback;
    void* data;
};

pthread_once_t g_load_once = PTHREAD_ONCE_INIT;
pthread_once_t g_unload_once = PTHREAD_ONCE_INIT;
int g_forked_child;
pthread_key_t g_tls_key;
osu_thread_exit_callback g_thread_exit_callback;
pthread_mutex_t g_static_mutexes[OSU_STATIC_MUTEX_COUNT];
cutils_list g_hooks;
pthread_mutex_t g_hook_mutex;

#define OSU_ERROR(...) cdbg_report(CDBG_CHANNEL_ERROR, "ERROR", cdbg_module_name(CDBG_MODULE_OSU), "", "", __VA_ARGS__)

void osu_fork_child_mark(void)
{
    // Runs in the child after a fork, where the flag is then set for good; the parent's copy is
    // unaffected.
    g_forked_child = 1;
}

// A failed step is reported and the sequence goes on, so loading itself returns no error to its
// caller.
void osu_load_sequence(void)
{
    if (g_forked_child == 0) {
        pthread_atfork(nullptr, nullptr, osu_fork_child_mark);
    }
    if (pthread_key_create(&g_tls_key, osu_tls_destructor) != 0) {
        OSU_ERROR("Failed to setup TLS generic key");
    }
    for (int i = 0; i < OSU_STATIC_MUTEX_COUNT; ++i) {
        if (pthread_mutex_init(&g_static_mutexes[i], nullptr) != 0) {
            OSU_ERROR("Failed to init static mutexes");
        }
    }
    g_hooks.first = nullptr;
    g_hooks.last = nullptr;
    if (pthread_mutex_init(&g_hook_mutex, nullptr) != 0) {
        OSU_ERROR("Failed to init unload hook mutexes");
    }
}

void osu_unload_sequence(void)
{
    // A forked child has only the thread that called fork, so locks held by the others would never
    // be released and their work never finished; tear-down is skipped there.
    if (g_forked_child) {
        return;
    }
    cutils_list pending = {nullptr, nullptr};
    pthread_mutex_lock(&g_hook_mutex);
    while (g_hooks.first != nullptr) {
        // The whole list moves to pending under the lock, in registration order. A callback that
        // unregisters itself then finds no match in g_hooks, so its node is freed once, by the
        // loop below.
        cutils_list_push_back(&pending, cutils_list_pop_front(&g_hooks));
    }
    pthread_mutex_unlock(&g_hook_mutex);

    // Hooks run unlocked so that they may unregister themselves or take
    // other locks.
    while (pending.first != nullptr) {
        osu_hook_node* node = reinterpret_cast<osu_hook_node*>(cutils_list_pop_front(&pending));
        node->callback(node->data);
        free(node);
    }
    // Destroyed only after the callbacks, which may still lock it by unregistering.
    pthread_mutex_destroy(&g_hook_mutex);
    // Without this, threads that exit after the library is unmapped would call a destructor that
    // is no longer there.
    pthread_key_delete(g_tls_key);
}

struct mtime_search {
    uintptr_t address;
    int found;
    char path[4096];
};

int osu_library_mtime_visit(struct dl_phdr_info* info, size_t, void* data)
{
    mtime_search* search = static_cast<mtime_search*>(data);
    // Returning 0 keeps dl_iterate_phdr going, so later objects are visited too and must not
    // overwrite the match.
    if (search->found) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        uintptr_t start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        uintptr_t end = start + info->dlpi_phdr[i].p_memsz;
        // The range is half open: a segment at 0x1000 of size 0x200 holds 0x11FF but not 0x1200.
        if (start <= search->address && search->address < end) {
            search->found = 1;
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // Leaves one byte for the terminator, so a path is cut at 4095 characters.
            size_t len = cutils_strnlen(name, sizeof(search->path) - 1);
            if (strncpy_s(search->path, sizeof(search->path), name, len) != 0) {
                search->path[0] = '\0';
            }
            break;
        }
    }
    return 0;
}

} // namespace

__attribute__((constructor)) static void osu_library_initialiser(void)
{
    osu_library_load();
}

__attribute__((destructor)) static void osu_library_finaliser(void)
{
    osu_library_unload();
}

void osu_library_load(void)
{
    pthread_once(&g_load_once, osu_load_sequence);
}

void osu_library_unload(void)
{
    pthread_once(&g_unload_once, osu_unload_sequence);
}

int osu_is_forked_child(void)
{
    return g_forked_child;
}

void* osu_tls_get(void)
{
    return pthread_getspecific(g_tls_key);
}

// Returns 1 for success and 0 for failure, the reverse of osu_register_unload_hook and
// osu_sync_object_init.
int osu_tls_set(void* value)
{
    return pthread_setspecific(g_tls_key, value) == 0 ? 1 : 0;
}

void osu_set_thread_exit_callback(osu_thread_exit_callback callback)
{
    g_thread_exit_callback = callback;
}

void osu_clear_thread_exit_callback(void)
{
    g_thread_exit_callback = nullptr;
}

// Called by pthreads when a thread with a non-null value exits. The callback is copied to a local
// so that the test and the call use the same pointer.
void osu_tls_destructor(void* value)
{
    osu_thread_exit_callback callback = g_thread_exit_callback;
    if (callback != nullptr) {
        callback(value);
    }
}

// index must lie between 0 and OSU_STATIC_MUTEX_COUNT - 1.
pthread_mutex_t* osu_static_mutex(int index)
{
    return &g_static_mutexes[index];
}

int osu_mutex_lock(pthread_mutex_t* mutex)
{
    return pthread_mutex_lock(mutex);
}

int osu_mutex_unlock(pthread_mutex_t* mutex)
{
    return pthread_mutex_unlock(mutex);
}

int osu_mutex_destroy(pthread_mutex_t* mutex)
{
    return pthread_mutex_destroy(mutex);
}

void osu_sem_wait(sem_t* semaphore)
{
    // A signal handler can interrupt the wait with EINTR, which is no post of the semaphore, so it
    // waits again; any other error ends the wait.
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

int osu_register_unload_hook(osu_unload_hook callback, void* data)
{
    osu_hook_node* node = static_cast<osu_hook_node*>(malloc(sizeof(osu_hook_node)));
    if (node == nullptr) {
        return 1;
    }
    node->link.next = nullptr;
    node->link.prev = nullptr;
    node->callback = callback;
    node->data = data;
    pthread_mutex_lock(&g_hook_mutex);
    cutils_list_push_back(&g_hooks, &node->link);
    pthread_mutex_unlock(&g_hook_mutex);
    return 0;
}

// Removes every registration with this callback and data, so a pair registered twice is gone after
// one call.
void osu_unregister_unload_hook(osu_unload_hook callback, void* data)
{
    pthread_mutex_lock(&g_hook_mutex);
    cutils_list_node* link = g_hooks.first;
    while (link != nullptr) {
        osu_hook_node* node = reinterpret_cast<osu_hook_node*>(link);
        if (node->callback == callback && node->data == data) {
            link = cutils_list_remove_get_next(&g_hooks, link);
            free(node);
        } else {
            link = link->next;
        }
    }
    pthread_mutex_unlock(&g_hook_mutex);
}

int osu_sync_object_init(osu_sync_object* object)
{
    pthread_condattr_t cond_attr;
    pthread_mutexattr_t mutex_attr;
    int result = 1;
    if (pthread_condattr_init(&cond_attr) != 0) {
        return 1;
    }
    if (pthread_mutexattr_init(&mutex_attr) != 0) {
        pthread_condattr_destroy(&cond_attr);
        return 1;
    }
    // The condition uses the monotonic clock because timed waits build their deadline from it;
    // with the default clock the two would not compare. The error-checking mutex type makes a
    // second lock by its owner fail instead of hanging.
    if (pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC) == 0 &&
        pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
        pthread_cond_init(&object->condition, &cond_attr) == 0) {
        if (pthread_mutex_init(&object->mutex, &mutex_attr) == 0) {
            object->signalled = 0;
            result = 0;
        } else {
            // Undoes the one part that succeeded, so a failed init leaves nothing for the caller
            // to destroy.
            pthread_cond_destroy(&object->condition);
        }
    }
    pthread_mutexattr_destroy(&mutex_attr);
    pthread_condattr_destroy(&cond_attr);
    return result;
}

void osu_sync_object_wait(osu_sync_object* object)
{
    // A condition variable may wake a waiter nothing signalled: only the
    // flag ends the wait.
    pthread_mutex_lock(&object->mutex);
    while (object->signalled == 0) {
        pthread_cond_wait(&object->condition, &object->mutex);
    }
    pthread_mutex_unlock(&object->mutex);
}

// Expects now.tv_nsec below one second, so a single carry is enough. 5 s 900000000 ns plus
// 1500000000 ns first gives 6 s 1400000000 ns, then 7 s 400000000 ns.
struct timespec osu_deadline_after(struct timespec now, uint64_t timeout_ns)
{
    struct timespec deadline = now;
    deadline.tv_sec += static_cast<time_t>(timeout_ns / 1000000000ull);
    deadline.tv_nsec += static_cast<long>(timeout_ns % 1000000000ull);
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    return deadline;
}

// Returns 0 when signalled and 1 on timeout. An object already signalled returns at once without
// reading the clock.
int osu_sync_object_timed_wait(osu_sync_object* object, uint64_t timeout_ns)
{
    pthread_mutex_lock(&object->mutex);
    if (object->signalled == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const struct timespec deadline = osu_deadline_after(now, timeout_ns);
        // Waits on to the one deadline through wake-ups nothing signalled.
        while (object->signalled == 0 &&
               pthread_cond_timedwait(&object->condition, &object->mutex, &deadline) != ETIMEDOUT) {
        }
    }
    // Decided by the flag and not by the wait's result, so a signal that arrives just as the
    // deadline passes still counts.
    const int timed_out = object->signalled == 0 ? 1 : 0;
    pthread_mutex_unlock(&object->mutex);
    return timed_out;
}

// Wakes all waiters, and the flag stays set, so a thread that starts waiting later also passes
// until the object is reset.
void osu_sync_object_signal(osu_sync_object* object)
{
    pthread_mutex_lock(&object->mutex);
    if (object->signalled == 0) {
        object->signalled = 1;
        pthread_cond_broadcast(&object->condition);
    }
    pthread_mutex_unlock(&object->mutex);
}

void osu_sync_object_reset(osu_sync_object* object)
{
    pthread_mutex_lock(&object->mutex);
    if (object->signalled == 1) {
        object->signalled = 0;
    }
    pthread_mutex_unlock(&object->mutex);
}

// No thread may still be waiting on the object or holding its mutex.
void osu_sync_object_term(osu_sync_object* object)
{
    pthread_cond_destroy(&object->condition);
    pthread_mutex_destroy(&object->mutex);
}

long osu_cpu_count(void)
{
    // Counts configured processors, which can include ones that are offline.
    return sysconf(_SC_NPROCESSORS_CONF);
}

int osu_usleep(unsigned int microseconds)
{
    return usleep(microseconds);
}

void osu_thread_apply_hint(void)
{
    // Worker-thread scheduling hints have no effect on this platform.
}

int osu_dl_symbol(void** symbol, void* handle, const char* name)
{
    // Clears any earlier error, so that the check after dlsym reports this lookup alone. The error
    // text decides because a symbol's value may itself be null.
    dlerror();
    *symbol = dlsym(handle, name);
    return dlerror() != nullptr ? 1 : 0;
}

int osu_dl_close(void* handle)
{
    return dlclose(handle);
}

// Finds the symbol's address, then the loaded object whose segments contain it, and returns that
// file's modification time in seconds. Returns 0 if any step fails, including for an object listed
// without a path.
int64_t osu_library_mtime(const char* symbol_name)
{
    void* address = dlsym(nullptr, symbol_name);
    if (address == nullptr) {
        return 0;
    }
    mtime_search search;
    search.address = reinterpret_cast<uintptr_t>(address);
    search.found = 0;
    search.path[0] = '\0';
    dl_iterate_phdr(osu_library_mtime_visit, &search);
    struct stat info;
    if (!search.found || search.path[0] == '\0' || stat(search.path, &info) != 0) {
        return 0;
    }
    return static_cast<int64_t>(info.st_mtime);
}
