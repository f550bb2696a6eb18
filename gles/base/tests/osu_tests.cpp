/*
 * Exercises the operating-system layer: shared mutexes, a signal flag that threads wait on, a
 * per-thread slot with an exit callback, hooks run at unload, and small loader queries. Several
 * tests start threads or a child process and read the results after joining or waiting for it. The
 * exit callback and the hook list belong to the whole process, so a test that sets them in the
 * main test process also takes them back.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gles/base/osu.h"

namespace {

TEST(OsuStaticMutex, TwelveDistinctUsableMutexesByIndex)
{
    for (int i = 0; i < OSU_STATIC_MUTEX_COUNT; ++i) {
        pthread_mutex_t* m = osu_static_mutex(i);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(m, osu_static_mutex(j));
        }
        EXPECT_EQ(osu_static_mutex(i), m) << "index " << i << " is stable";
        // trylock fails at once on a held mutex, where a plain lock could hang. The assert stops
        // the test before it unlocks a mutex it doesn't own.
        ASSERT_EQ(0, pthread_mutex_trylock(m)) << "index " << i;
        EXPECT_EQ(0, osu_mutex_unlock(m));
    }
    EXPECT_EQ(OSU_STATIC_MUTEX_PROCESS_CONTEXT, 0);
    EXPECT_EQ(OSU_STATIC_MUTEX_CDBG_SETUP, 1);
    EXPECT_EQ(OSU_STATIC_MUTEX_CDBG_INIT_STATE, 2);
    EXPECT_EQ(OSU_STATIC_MUTEX_EGL_THREADS, 5);
    EXPECT_EQ(OSU_STATIC_MUTEX_EGL_FIRST_INIT, 6);
    EXPECT_EQ(OSU_STATIC_MUTEX_EGL_DISPLAYS, 7);
    EXPECT_EQ(OSU_STATIC_MUTEX_EGL_CURRENT, 8);
    EXPECT_EQ(OSU_STATIC_MUTEX_MEMORY_REPORT, 10);
}

TEST(OsuSyncObject, DeadlineCarriesNanosecondsIntoSeconds)
{
    struct timespec now = {100, 700000000};
    // 100.7 s plus 1.5 s gives 1200000000 in the nanosecond part, so one second is carried and 102
    // s with 200000000 ns remain. The next two cases sit on either side of the carry: 999999999
    // stays, 1000000000 becomes a full second.
    struct timespec d = osu_deadline_after(now, 1500000000ull);
    EXPECT_EQ(102, d.tv_sec);
    EXPECT_EQ(200000000, d.tv_nsec);
    d = osu_deadline_after(now, 299999999ull);
    EXPECT_EQ(100, d.tv_sec);
    EXPECT_EQ(999999999, d.tv_nsec);
    d = osu_deadline_after(now, 300000000ull);
    EXPECT_EQ(101, d.tv_sec);
    EXPECT_EQ(0, d.tv_nsec);
}

TEST(OsuSyncObject, TimedWaitSignalResetAndWakeUp)
{
    osu_sync_object object;
    ASSERT_EQ(0, osu_sync_object_init(&object));
    EXPECT_EQ(0, object.signalled);

    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(1, osu_sync_object_timed_wait(&object, 20000000ull));
    clock_gettime(CLOCK_MONOTONIC, &after);
    double waited = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GE(waited, 0.019);

    osu_sync_object_signal(&object);
    // The object is a flag and not a counter: after two signals a single reset is enough to make a
    // later wait time out.
    osu_sync_object_signal(&object);
    EXPECT_EQ(0, osu_sync_object_timed_wait(&object, 5000000000ull)) << "signalled: returns at once";
    osu_sync_object_reset(&object);
    EXPECT_EQ(0, object.signalled);
    EXPECT_EQ(1, osu_sync_object_timed_wait(&object, 1000000ull));

    // A waiter is woken by a signal from another thread.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        osu_sync_object_wait(&object);
        woke = true;
    });
    while (!woke) {
        osu_sync_object_signal(&object);
        usleep(1000);
    }
    waiter.join();
    osu_sync_object_term(&object);
}

// A condition variable may wake a waiter that nothing signalled (POSIX
// allows it; a loaded machine makes it happen).  Such wake-ups are made
// here by broadcasting the condition without setting the flag: whichever
// wait form, it returns only once the object is signalled.
TEST(OsuSyncObject, WaitsReturnOnlyOnceSignalledWhateverWakesThem)
{
    enum Form { WAIT, TIMED_WAIT };
    for (Form form : {WAIT, TIMED_WAIT}) {
        SCOPED_TRACE(form == WAIT ? "wait" : "timed wait");
        osu_sync_object object;
        ASSERT_EQ(0, osu_sync_object_init(&object));
        std::atomic<bool> returned{false};
        int signalled_at_return = -1;
        int timed_out = -1;
        std::thread waiter([&] {
            if (form == WAIT) {
                osu_sync_object_wait(&object);
            } else {
                // Ten minutes is far longer than the broadcasts should take, so the timeout itself
                // shouldn't end this wait.
                timed_out = osu_sync_object_timed_wait(&object, 600000000000ull);
            }
            pthread_mutex_lock(&object.mutex);
            // Records the flag under its mutex before returned is set. The main thread signals
            // after its loop, so a return caused by a bare broadcast is caught as 0.
            signalled_at_return = object.signalled;
            pthread_mutex_unlock(&object.mutex);
            returned = true;
        });
        // Wake-ups without a signal, until the waiter returned to one or
        // enough were sent to have reached it while it waited.
        for (int i = 0; i < 20000 && !returned; ++i) {
            pthread_mutex_lock(&object.mutex);
            pthread_cond_broadcast(&object.condition);
            pthread_mutex_unlock(&object.mutex);
            std::this_thread::yield();
        }
        osu_sync_object_signal(&object);
        waiter.join();
        EXPECT_EQ(1, signalled_at_return);
        if (form == TIMED_WAIT) {
            EXPECT_EQ(0, timed_out);
        }
        osu_sync_object_term(&object);
    }
}

std::atomic<int> g_exit_calls;
void* g_exit_value;

void record_exit(void* value)
{
    g_exit_calls++;
    g_exit_value = value;
}

TEST(OsuTls, ExitCallbackRunsOnlyForNonNullSlots)
{
    int marker = 0;
    g_exit_calls = 0;
    osu_set_thread_exit_callback(record_exit);
    std::thread([&] {
        EXPECT_EQ(nullptr, osu_tls_get());
        EXPECT_EQ(1, osu_tls_set(&marker));
        EXPECT_EQ(&marker, osu_tls_get());
    }).join();
    // The join waits for the thread to end, exit callback included, so these reads see its result.
    EXPECT_EQ(1, g_exit_calls.load());
    EXPECT_EQ(&marker, g_exit_value);

    std::thread([&] { EXPECT_EQ(1, osu_tls_set(nullptr)); }).join();
    EXPECT_EQ(1, g_exit_calls.load());

    osu_clear_thread_exit_callback();
    std::thread([&] { osu_tls_set(&marker); }).join();
    EXPECT_EQ(1, g_exit_calls.load());
}

int g_pipe_write = -1;

void hook_write(void* data)
{
    const char* text = static_cast<const char*>(data);
    ssize_t ignored = write(g_pipe_write, text, 1);
    (void)ignored;
}

void hook_print(void* data)
{
    fprintf(stderr, "hook %s\n", static_cast<const char*>(data));
}

TEST(OsuFork, ChildRunsNoHookAndKeepsTheKey)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    g_pipe_write = fds[1];
    static char tag[] = "X";
    ASSERT_EQ(0, osu_register_unload_hook(hook_write, tag));
    EXPECT_EQ(0, osu_is_forked_child());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Failures travel in the exit status, value 1 for an undetected fork and 2 for a lost
        // slot, because a test assertion in the child would not reach the parent's results.
        int status = 0;
        if (osu_is_forked_child() != 1) {
            status |= 1;
        }
        osu_library_unload();
        int marker = 0;
        if (osu_tls_set(&marker) != 1 || osu_tls_get() != &marker) {
            status |= 2;  // the key must survive the child's unload
        }
        close(fds[1]);
        // _exit avoids running exit handlers and flushing stdio buffers copied from the parent.
        _exit(status);
    }
    // The parent's write end must be closed before the read, which would otherwise wait forever.
    // With both ends closed, 0 means end of file, while a hook run in the child would have left
    // one byte.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    char c;
    EXPECT_EQ(0, read(fds[0], &c, 1)) << "no hook ran in the child";
    close(fds[0]);
    EXPECT_EQ(0, osu_is_forked_child()) << "the parent is not marked";
    osu_unregister_unload_hook(hook_write, tag);
}

TEST(OsuUnloadDeathTest, HooksRunInRegistrationOrderAndUnregisterRemovesAllPairs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char a[] = "A", b[] = "B", c[] = "C";
    // The threadsafe style runs this block in a freshly started process, so its hooks don't touch
    // the parent. A, C, B, C are registered and one unregister call drops both C entries, leaving
    // A and B in order.
    EXPECT_EXIT(
        {
            osu_register_unload_hook(hook_print, a);
            osu_register_unload_hook(hook_print, c);
            osu_register_unload_hook(hook_print, b);
            osu_register_unload_hook(hook_print, c);
            osu_unregister_unload_hook(hook_print, c);
            osu_library_unload();
            fprintf(stderr, "done\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "hook A\nhook B\ndone\n");
}

TEST(OsuSmallServices, LoaderWrappersAndLibraryTime)
{
    EXPECT_GE(osu_cpu_count(), 1);
    void* symbol = nullptr;
    EXPECT_EQ(0, osu_dl_symbol(&symbol, RTLD_DEFAULT, "dlsym"));
    EXPECT_NE(nullptr, symbol);
    EXPECT_EQ(1, osu_dl_symbol(&symbol, RTLD_DEFAULT, "no_such_symbol_anywhere_h6"));
    // The lookup goes by symbol name: a known function yields a positive time, and an unknown one
    // gives 0 instead of a negative error.
    EXPECT_GT(osu_library_mtime("pthread_create"), 0);
    EXPECT_EQ(0, osu_library_mtime("no_such_symbol_anywhere_h6"));
}

}  // namespace
