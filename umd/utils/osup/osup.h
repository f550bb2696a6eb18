// OS support layer of libkrel: thin wrappers over POSIX threads, semaphores,
// mutexes, condition-variable sync objects and the dynamic linker, plus the
// registry of callbacks that run when the library is unloaded.
//
// Results: 0 success, 1 failure (for waits: no count or signal taken); the
// single exception is OsupThreadDataSet, which answers true on success.
#ifndef UMD_UTILS_OSUP_OSUP_H
#define UMD_UTILS_OSUP_OSUP_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#define OSUP_STATIC_MUTEX_COUNT 15U

// Flag with a condition variable.  The caller owns the storage; the flag is
// only touched with the mutex held.
struct OsupSyncObject {
    pthread_cond_t cond;    // monotonic clock
    pthread_mutex_t mutex;  // error-checking
    bool signalled;
};

// A thread the driver started and must have stopped before the library's
// static objects are torn down (process exit or unload with the thread's
// owner still alive).  The owner keeps the storage; the fields are the
// registry's.
struct OsupDriverThread {
    OsupDriverThread* next;
    OsupDriverThread* prev;
    void (*stop)(void* owner);  // makes the thread end and joins it
    void* owner;
    int state;
};

typedef void (*OsupThreadCallback)(void* value);
typedef void (*OsupUnloadCallback)(void* userData);
typedef void* (*OsupThreadStart)(void* arg);

extern "C" {

// Lock-order rank of each static mutex, in index order.
extern const int g_osupStaticMutexLockOrder[OSUP_STATIC_MUTEX_COUNT];
// Names of the lock operations: lock, unlock, spinlock lock, spinlock unlock.
extern const char* const g_osupDebugMutexOpStrings[4];

// Library set-up and tear-down, each at most once per process.
void OsupConstructor(void);
void OsupDestructor(void);
void OsupStartup(void);
void OsupTeardown(void);

// Thread data: one key for the whole layer; the callback receives a thread's
// value when that thread exits.
void OsupThreadCallbackSet(OsupThreadCallback callback);
void OsupThreadCallbackUnset(void);
void* OsupThreadDataGet(void);
bool OsupThreadDataSet(void* value);

// Static mutex number index (0-14); null for an index outside the table.
pthread_mutex_t* OsupMutexStaticGet(unsigned int index);

int OsupThreadCreate(pthread_t* thread, OsupThreadStart start, void* arg, int unused);

// Registry of the driver's running threads.  Add after the thread started;
// Remove before the owner stops it itself: true means the owner still has to
// stop and join the thread, false that OsupStopDriverThreads did (Remove
// waits until that stop has finished).  OsupStopDriverThreads stops every
// registered thread; it runs before the memory manager's process-wide
// objects are torn down and from the unload sequence.  A forked child starts
// with an empty registry: it has none of the parent's threads.
void OsupDriverThreadAdd(OsupDriverThread* record, void (*stop)(void* owner), void* owner);
bool OsupDriverThreadRemove(OsupDriverThread* record);
void OsupStopDriverThreads(void);
int OsupThreadSetname(const char* name);
// The program's base name ("app" of "/usr/bin/app"), from the C library's
// program name; null when that is unset, empty or ends in "/".
const char* OsupProcessBaseName(void);

int OsupSemInit(sem_t* sem, unsigned int value);
void OsupSemTerm(sem_t* sem);
int OsupSemTrywait(sem_t* sem);
int OsupSemWait(sem_t* sem);
int OsupSemTimedWait(sem_t* sem, uint64_t timeoutNs);
void OsupSemPost(sem_t* sem);

void OsupMutexLock(pthread_mutex_t* mutex);
void OsupMutexUnlock(pthread_mutex_t* mutex);
void OsupSpinlockLock(pthread_mutex_t* mutex);
void OsupSpinlockUnlock(pthread_mutex_t* mutex);
void OsupDMutexTerm(pthread_mutex_t* mutex);
void OsupInternalMutexTerm(pthread_mutex_t* mutex);
void OsupSpinlockTerm(pthread_mutex_t* mutex);

int OsupSyncObjectInit(OsupSyncObject* sync);
int OsupSyncObjectWait(OsupSyncObject* sync);
int OsupSyncObjectTimedwait(OsupSyncObject* sync, uint64_t timeoutNs);
void OsupSyncObjectSetAndBroadcast(OsupSyncObject* sync);
void OsupSyncObjectClear(OsupSyncObject* sync);
void OsupSyncObjectTerm(OsupSyncObject* sync);

int OsupDlsym(void** symbol, void** handle, const char* name);
void OsupDlclose(void** handle);
int OsupGetNumberOfCpuCores(void);
void OsuSleep(unsigned int microseconds);
time_t OsuGetLibraryMtime(const char* symbolName);

int OsupRegisterUnloadCallback(OsupUnloadCallback callback, void* userData);
void OsupDeregisterUnloadCallback(OsupUnloadCallback callback, void* userData);

}  // extern "C"

// A mutex of the driver's own for std::lock_guard: lock and unlock go
// through the wrappers above, so neither throws nor aborts the process.
struct OsupMutex {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    void lock() { OsupMutexLock(&mutex); }
    void unlock() { OsupMutexUnlock(&mutex); }
};

#endif
