#include "umd/utils/osup/osup.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/testsupport/workers.h"

extern char** environ;

namespace {

// The layer is set up once for the whole binary, as the library constructor
// does in libkrel; logging comes first because the layer logs its failures.
class OsupEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        DbgLogInit();
        OsupConstructor();
    }
    void TearDown() override { DbgLogUnInit(); }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new OsupEnvironment);

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ReadAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs this test binary again with only the given test and the marker
// variable set; returns what the child wrote to standard output.
std::string RunSelf(const char* filter, int* status)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::string filterArg = std::string("--gtest_filter=") + filter;
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filterArg.data(), nullptr};
    std::vector<char*> env;
    std::string marker = "KREL_OSUP_UNLOAD_CHILD=1";
    env.push_back(marker.data());
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    std::string out = ReadAll(pipefd[0]);
    close(pipefd[0]);
    waitpid(pid, status, 0);
    return out;
}

}  // namespace

TEST(OsupTables, LockOrderAndOperationNames)
{
    const int expected[15] = {147, 146, 145, 6, 5, 80, 148, 151, 152, 153, 158, 1, 136, 89, 90};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(g_osupStaticMutexLockOrder[i], expected[i]) << i;
    }
    EXPECT_STREQ(g_osupDebugMutexOpStrings[0], "OsuMutexLock");
    EXPECT_STREQ(g_osupDebugMutexOpStrings[1], "OsuMutexUnlock");
    EXPECT_STREQ(g_osupDebugMutexOpStrings[2], "OsuSpinlockLock");
    EXPECT_STREQ(g_osupDebugMutexOpStrings[3], "OsuSpinlockUnlock");
}

TEST(OsupStaticMutex, FifteenUsableMutexesAndNothingBeyond)
{
    pthread_mutex_t* first = OsupMutexStaticGet(0);
    ASSERT_NE(first, nullptr);
    for (unsigned int i = 0; i < 15; ++i) {
        pthread_mutex_t* m = OsupMutexStaticGet(i);
        ASSERT_EQ(m, first + i) << i;
        OsupMutexLock(m);
        EXPECT_EQ(pthread_mutex_trylock(m), EBUSY) << i;
        OsupMutexUnlock(m);
        EXPECT_EQ(pthread_mutex_trylock(m), 0) << i;
        pthread_mutex_unlock(m);
    }
    for (unsigned int index : {15U, 16U, 1000U, UINT_MAX}) {
        EXPECT_EQ(OsupMutexStaticGet(index), nullptr) << index;
    }
}

namespace {
std::atomic<void*> g_callbackValue{nullptr};
std::atomic<int> g_callbackCalls{0};

void RecordThreadExit(void* value)
{
    g_callbackValue = value;
    ++g_callbackCalls;
}

void* SetDataAndExit(void* arg)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(OsupThreadDataSet(arg) ? 1 : 0));
}
}  // namespace

TEST(OsupThreadData, SetGetAndExitCallback)
{
    int local = 0;
    EXPECT_EQ(OsupThreadDataGet(), nullptr);
    EXPECT_TRUE(OsupThreadDataSet(&local));  // true on success, unlike the 0 of the rest
    EXPECT_EQ(OsupThreadDataGet(), &local);
    EXPECT_TRUE(OsupThreadDataSet(nullptr));

    OsupThreadCallbackSet(RecordThreadExit);
    g_callbackCalls = 0;
    struct Case {
        void* data;
        int calls;
    } cases[] = {{&local, 1}, {nullptr, 0}};
    for (const Case& c : cases) {
        g_callbackCalls = 0;
        g_callbackValue = nullptr;
        pthread_t thread;
        ASSERT_EQ(OsupThreadCreate(&thread, SetDataAndExit, c.data, 12345), 0);
        void* ret = nullptr;
        pthread_join(thread, &ret);
        EXPECT_EQ(ret, reinterpret_cast<void*>(1));
        EXPECT_EQ(g_callbackCalls.load(), c.calls);
        EXPECT_EQ(g_callbackValue.load(), c.data);
    }

    OsupThreadCallbackUnset();
    g_callbackCalls = 0;
    pthread_t thread;
    ASSERT_EQ(OsupThreadCreate(&thread, SetDataAndExit, &local, 0), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(g_callbackCalls.load(), 0);
}

TEST(OsupThread, SetnameKeepsFifteenCharacters)
{
    std::string seen;
    int result = -1;
    std::thread worker([&] {
        result = OsupThreadSetname("krel-worker-thread-name");
        char name[32] = {0};
        prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
        seen = name;
    });
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, "krel-worker-thr");
    EXPECT_EQ(OsupThreadSetname(nullptr), 1);
}

TEST(OsupSemaphore, TrywaitTakesOneCount)
{
    sem_t sem;
    ASSERT_EQ(OsupSemInit(&sem, 0), 0);
    EXPECT_EQ(OsupSemTrywait(&sem), 1);
    OsupSemPost(&sem);
    OsupSemPost(&sem);
    EXPECT_EQ(OsupSemTrywait(&sem), 0);
    EXPECT_EQ(OsupSemTrywait(&sem), 0);
    EXPECT_EQ(OsupSemTrywait(&sem), 1);
    OsupSemPost(&sem);
    EXPECT_EQ(OsupSemWait(&sem), 0);
    EXPECT_EQ(OsupSemTimedWait(&sem, 0), 1);
    OsupSemTerm(&sem);
}

namespace {
std::atomic<int> g_signals{0};
void IgnoreSignal(int)
{
    ++g_signals;
}
}  // namespace

// A signal during the wait does not end it early, and the nanosecond part
// of the timeout carries into the seconds.  Results tell a wait that timed
// out (1) from one that got its count (0): no elapsed-time upper bounds,
// which fail on a loaded machine.
TEST(OsupSemaphore, TimedWaitSurvivesSignalsAndTimesOut)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait sees EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    sem_t sem;
    ASSERT_EQ(OsupSemInit(&sem, 0), 0);
    std::atomic<bool> waiting{false};
    int result = -1;
    double elapsed = 0;
    std::thread waiter([&] {
        waiting = true;
        auto start = std::chrono::steady_clock::now();
        result = OsupSemTimedWait(&sem, 1500000000ULL);
        elapsed = SecondsSince(start);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_GE(elapsed, 1.45);

    OsupSemPost(&sem);
    EXPECT_EQ(OsupSemTimedWait(&sem, 1500000000ULL), 0);

    // A blocking wait interrupted by a signal goes on waiting for its count:
    // had it returned at the signal, its result would not be the 0 of a
    // wait that got the count posted after the signal was handled.
    constexpr int NOT_RETURNED = 12345;
    std::atomic<int> waitResult{NOT_RETURNED};
    std::atomic<bool> blockedStarted{false};
    std::thread blocked([&] {
        blockedStarted = true;
        waitResult = OsupSemWait(&sem);
    });
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return blockedStarted.load(); }));
    // Aims the signal at the wait itself; landing earlier only weakens the
    // check, it cannot fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int signals = g_signals.load();
    pthread_kill(blocked.native_handle(), SIGUSR1);
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return g_signals.load() > signals; }));
    OsupSemPost(&sem);
    blocked.join();
    EXPECT_EQ(waitResult.load(), 0);

    OsupSemTerm(&sem);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(OsupSyncObject, FlagTimedWaitAndBroadcast)
{
    OsupSyncObject sync;
    ASSERT_EQ(OsupSyncObjectInit(&sync), 0);
    // The mutex is of the error-checking kind.
    EXPECT_EQ(pthread_mutex_unlock(&sync.mutex), EPERM);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OsupSyncObjectTimedwait(&sync, 100000000ULL), 1);
    EXPECT_GE(SecondsSince(start), 0.095);

    OsupSyncObjectSetAndBroadcast(&sync);
    EXPECT_EQ(OsupSyncObjectTimedwait(&sync, 5000000000ULL), 0);
    EXPECT_EQ(OsupSyncObjectWait(&sync), 0);

    // After clearing, waits block again until a broadcast wakes every waiter.
    OsupSyncObjectClear(&sync);
    EXPECT_EQ(OsupSyncObjectTimedwait(&sync, 10000000ULL), 1);
    // A waiter that returned before the broadcast was sent did not block.
    std::atomic<bool> broadcastSent{false};
    std::atomic<int> woken{0};
    std::atomic<int> early{0};
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            ++started;
            if (OsupSyncObjectTimedwait(&sync, 10000000000ULL) == 0) {
                ++woken;
            }
            if (!broadcastSent.load()) {
                ++early;
            }
        });
    }
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return started.load() == 2; }));
    broadcastSent = true;
    OsupSyncObjectSetAndBroadcast(&sync);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 2);  // by the broadcast, not at their timeout
    EXPECT_EQ(early.load(), 0);
    OsupSyncObjectTerm(&sync);
}

TEST(OsupDynamicLinker, DlsymReportsMissingSymbols)
{
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* symbol = nullptr;
    EXPECT_EQ(OsupDlsym(&symbol, &libc, "getpid"), 0);
    EXPECT_EQ(symbol, dlsym(libc, "getpid"));
    EXPECT_EQ(OsupDlsym(&symbol, &libc, "krel_no_such_symbol"), 1);
    EXPECT_EQ(symbol, nullptr);
    EXPECT_EQ(OsupDlsym(nullptr, &libc, "getpid"), 1);
    EXPECT_EQ(OsupDlsym(&symbol, nullptr, "getpid"), 1);
    OsupDlclose(nullptr);
    OsupDlclose(&libc);
}

TEST(OsupDynamicLinker, CpuCountIsConfiguredProcessors)
{
    EXPECT_EQ(OsupGetNumberOfCpuCores(), static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_GE(OsupGetNumberOfCpuCores(), 1);
}

TEST(OsupDynamicLinker, LibraryMtimeOfGlobalSymbol)
{
    // std::terminate lives in libstdc++, which the program is linked against.
    const char* name = "_ZSt9terminatev";
    void* address = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(address, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(address, &info), 0);
    struct stat st;
    ASSERT_EQ(stat(info.dli_fname, &st), 0);
    EXPECT_EQ(OsuGetLibraryMtime(name), st.st_mtime);
    EXPECT_GT(OsuGetLibraryMtime(name), 0);

    // A name nobody defines answers 0 without a word.
    testing::internal::CaptureStderr();
    EXPECT_EQ(OsuGetLibraryMtime("krel_no_such_symbol"), 0);
    EXPECT_EQ(OsuGetLibraryMtime(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {
void WriteTag(void* data)
{
    fputs(static_cast<const char*>(data), stdout);
    fflush(stdout);
}
}  // namespace

TEST(OsupUnloadHooks, RegistrationRefusesNullCallback)
{
    EXPECT_EQ(OsupRegisterUnloadCallback(nullptr, nullptr), 1);
}

// Runs only inside the child started by the next test: registers hooks, then
// tears the layer down the way the library destructor does.
TEST(OsupUnloadChild, RunHooks)
{
    if (getenv("KREL_OSUP_UNLOAD_CHILD") == nullptr) {
        GTEST_SKIP() << "runs in a child process only";
    }
    static char a[] = "A", b[] = "B", c[] = "C", x[] = "X", y[] = "Y";
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, a), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, x), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, b), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, x), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, c), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, y), 0);
    ASSERT_EQ(OsupRegisterUnloadCallback(WriteTag, y), 0);
    OsupDeregisterUnloadCallback(WriteTag, x);  // both registrations go
    fputs("[hooks:", stdout);
    fflush(stdout);
    OsupDestructor();
    OsupDestructor();  // once per process
    fputs("]\n", stdout);
    fflush(stdout);
}

TEST(OsupUnloadHooks, RunNewestFirstAtTeardown)
{
    int status = 0;
    std::string out = RunSelf("OsupUnloadChild.RunHooks", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[hooks:YYCBA]"), std::string::npos) << out;
}

// A forked child does not run the hooks of its parent at tear-down; it only
// says so.
TEST(OsupUnloadHooks, ForkedChildSkipsTeardown)
{
    int hookPipe[2];
    ASSERT_EQ(pipe(hookPipe), 0);
    static int writeEnd;
    writeEnd = hookPipe[1];
    auto hook = [](void*) { (void)!write(writeEnd, "H", 1); };
    ASSERT_EQ(OsupRegisterUnloadCallback(hook, &writeEnd), 0);

    char outPath[] = "/tmp/krel_osup_fork_XXXXXX";
    int outFd = mkstemp(outPath);
    ASSERT_GE(outFd, 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(outFd, STDERR_FILENO);
        OsupDestructor();
        // The layer is still usable in the child: nothing was torn down.
        int ok = OsupThreadDataSet(&outFd) && OsupRegisterUnloadCallback(hook, nullptr) == 0;
        fflush(stdout);
        _exit(ok ? 0 : 3);
    }
    close(hookPipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    OsupDeregisterUnloadCallback(hook, &writeEnd);

    std::string hookOutput;
    int flags = fcntl(hookPipe[0], F_GETFL);
    fcntl(hookPipe[0], F_SETFL, flags | O_NONBLOCK);
    hookOutput = ReadAll(hookPipe[0]);
    close(hookPipe[0]);
    lseek(outFd, 0, SEEK_SET);
    std::string childOut = ReadAll(outFd);
    close(outFd);
    unlink(outPath);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(hookOutput, "");
    EXPECT_NE(childOut.find("return from #OsupDestructor"), std::string::npos) << childOut;
    EXPECT_NE(childOut.find("<OSU>"), std::string::npos) << childOut;
}
