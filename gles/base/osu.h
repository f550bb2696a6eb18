// Process-wide operating-system services of libzentgl: load and unload
// sequences, the fork child mark, the one thread-local slot, the static
// mutexes chosen by index, unload hooks and the one-shot sync object.
#ifndef GLES_BASE_OSU_H
#define GLES_BASE_OSU_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

enum osu_static_mutex_id {
    OSU_STATIC_MUTEX_PROCESS_CONTEXT = 0,
    OSU_STATIC_MUTEX_CDBG_SETUP = 1,
    OSU_STATIC_MUTEX_CDBG_INIT_STATE = 2,
    OSU_STATIC_MUTEX_UNUSED_3 = 3,
    OSU_STATIC_MUTEX_UNUSED_4 = 4,
    OSU_STATIC_MUTEX_EGL_THREADS = 5,
    OSU_STATIC_MUTEX_EGL_FIRST_INIT = 6,
    OSU_STATIC_MUTEX_EGL_DISPLAYS = 7,
    OSU_STATIC_MUTEX_EGL_CURRENT = 8,
    OSU_STATIC_MUTEX_UNUSED_9 = 9,
    OSU_STATIC_MUTEX_MEMORY_REPORT = 10,
    OSU_STATIC_MUTEX_UNUSED_11 = 11,
    OSU_STATIC_MUTEX_COUNT = 12,
};

struct osu_sync_object {
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    int signalled;
};

typedef void (*osu_thread_exit_callback)(void* value);
typedef void (*osu_unload_hook)(void* data);

void osu_library_load(void);
void osu_library_unload(void);
int osu_is_forked_child(void);

void* osu_tls_get(void);
int osu_tls_set(void* value);
void osu_set_thread_exit_callback(osu_thread_exit_callback callback);
void osu_clear_thread_exit_callback(void);
void osu_tls_destructor(void* value);

pthread_mutex_t* osu_static_mutex(int index);
int osu_mutex_lock(pthread_mutex_t* mutex);
int osu_mutex_unlock(pthread_mutex_t* mutex);
int osu_mutex_destroy(pthread_mutex_t* mutex);

int osu_register_unload_hook(osu_unload_hook callback, void* data);
void osu_unregister_unload_hook(osu_unload_hook callback, void* data);

// Takes a count of the semaphore, waiting as long as it takes; a signal
// that interrupts the wait does not end it.
void osu_sem_wait(sem_t* semaphore);

int osu_sync_object_init(osu_sync_object* object);
void osu_sync_object_wait(osu_sync_object* object);
int osu_sync_object_timed_wait(osu_sync_object* object, uint64_t timeout_ns);
void osu_sync_object_signal(osu_sync_object* object);
void osu_sync_object_reset(osu_sync_object* object);
void osu_sync_object_term(osu_sync_object* object);
// The absolute monotonic deadline of a timed wait started at `now`.
struct timespec osu_deadline_after(struct timespec now, uint64_t timeout_ns);

long osu_cpu_count(void);
int osu_usleep(unsigned int microseconds);
void osu_thread_apply_hint(void);
int osu_dl_symbol(void** symbol, void* handle, const char* name);
int osu_dl_close(void* handle);
int64_t osu_library_mtime(const char* symbol_name);

#endif
