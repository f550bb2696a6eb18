// The driver as a whole process meets it: a process of its own (a small
// client program) loads the driver through the system's Vulkan loader on
// the emulated GPU and ends with the driver unloaded, or exits with driver
// objects alive, or reports its own resident set; its standard output and
// standard error are kept apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct ClientRun {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    int status = -1;
    bool hung = false;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The environment of this process with the loader pointed at our manifest
// alone and the driver on the emulated device.
std::vector<std::string> ClientEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "VK_ICD_FILENAMES" || name == "VK_DRIVER_FILES" || name == "KREL_DEVICE" ||
            name == "VK_LOADER_DEBUG" || name == "VK_INSTANCE_LAYERS" || name == "VK_LOADER_LAYERS_DISABLE" ||
            name == "ASAN_OPTIONS") {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back(std::string("VK_ICD_FILENAMES=") + KREL_DRIVER_MANIFEST);
    env.push_back(std::string("VK_DRIVER_FILES=") + KREL_DRIVER_MANIFEST);
    env.push_back("KREL_DEVICE=emulated");
    env.push_back("VK_LOADER_LAYERS_DISABLE=~all~");
    // The loader says on standard error why it found or loaded no driver,
    // which the report of a failed run then shows.
    env.push_back("VK_LOADER_DEBUG=error");
    // The exit scenarios leave driver objects alive on purpose.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

class ClientProcesses : public testing::Test {
protected:
    // Far above what one client takes on a loaded machine (seconds).
    static constexpr int kClientBoundMs = 120 * 1000;

    void SetUp() override
    {
        char dir[] = "/tmp/krel_client_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = ClientEnvironment();
    }
    void TearDown() override
    {
        for (const std::string& path : m_files) {
            unlink(path.c_str());
        }
        rmdir(m_dir.c_str());
    }

    // Starts the client with its standard output and standard error each
    // going to a file of its own.
    ClientRun Start(const std::vector<std::string>& args)
    {
        ClientRun run;
        const std::string stem = m_dir + "/" + std::to_string(m_files.size());
        run.outPath = stem + ".out";
        run.errPath = stem + ".err";
        m_files.push_back(run.outPath);
        m_files.push_back(run.errPath);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        std::string program = KREL_LOADER_CLIENT;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (std::string& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : m_env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            run.pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }

    // A client that hangs (a thread of the driver's teardown waiting on one
    // that is gone) is ended after kClientBoundMs and reported as hung, not
    // left to run into the test's own time limit with nothing said.
    static void Finish(ClientRun& run)
    {
        if (run.pid > 0) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                int ready = 0;
                while ((ready = poll(&ended, 1, kClientBoundMs)) < 0 && errno == EINTR) {
                }
                if (ready == 0) {
                    kill(run.pid, SIGKILL);
                    run.hung = true;
                }
                close(pidfd);
            }
            while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
            }
        }
        run.out = ReadFile(run.outPath);
        run.err = ReadFile(run.errPath);
    }

    ClientRun RunClient(const std::vector<std::string>& args)
    {
        ClientRun run = Start(args);
        Finish(run);
        return run;
    }

    // Ended by itself with status 0, and no sanitizer report: a crash in
    // another thread while the process is exiting may not change the status.
    static void ExpectClean(const ClientRun& run)
    {
        EXPECT_FALSE(run.hung) << "the client was still running after " << kClientBoundMs / 1000 << " s\n" << run.err;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    }

    // Runs the scenario many times over, several processes at once (a new
    // one starts as soon as the oldest has ended), and stops starting new
    // ones at the first run that ends badly.
    void RunManyClean(const char* scenario)
    {
        constexpr int kRuns = 200;
        constexpr size_t kAtOnce = 8;
        std::deque<std::pair<int, ClientRun>> running;
        int started = 0;
        while (started < kRuns || !running.empty()) {
            while (started < kRuns && running.size() < kAtOnce && !HasFailure()) {
                running.emplace_back(started, Start({scenario}));
                ++started;
            }
            if (running.empty()) {
                break;
            }
            auto& [index, run] = running.front();
            Finish(run);
            SCOPED_TRACE("run " + std::to_string(index));
            ExpectClean(run);
            running.pop_front();
        }
    }

    // Replaces the sanitizer options the clients run with.
    void SetSanitizerOptions(const std::string& options)
    {
        for (std::string& entry : m_env) {
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
                entry = "ASAN_OPTIONS=" + options;
            }
        }
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::vector<std::string> m_files;
};

// A thread that used the driver exits after the loader unloaded it: nothing
// of the driver may run at that thread's exit.
TEST_F(ClientProcesses, ThreadExitsAfterTheDriverWasUnloaded)
{
    ExpectClean(RunClient({"thread-exit-after-unload", KREL_DRIVER_LIBRARY}));
}

// The driver unloaded right after an instance, round after round: the
// compile the driver starts when it is loaded must not outlive its code.
TEST_F(ClientProcesses, UnloadWhileTheLoadTimeCompileRunsNeverCrashes)
{
    ExpectClean(RunClient({"unload-after-instance", KREL_DRIVER_LIBRARY, "20"}));
}

// The process exits while the compile the driver runs after its load is
// at work: the driver's teardown must not pull glslang from under it.
TEST_F(ClientProcesses, ExitWhileTheLoadTimeCompileRunsNeverCrashes)
{
    ExpectClean(RunClient({"exit-while-compiling"}));
}

// Exit with a device and its threads alive, many times over and several
// processes at once: the teardown of the driver's process-wide objects
// must never meet one of its threads still at work.
TEST_F(ClientProcesses, ExitWithALiveDeviceNeverCrashes)
{
    RunManyClean("exit-with-live-device");
}

// Exit while an application thread is inside the driver, allocating,
// recording, submitting or waiting, many times over: whatever that call
// still touches of the driver's process-wide objects must be there until
// the process ends.
TEST_F(ClientProcesses, ExitDuringASubmissionNeverCrashes)
{
    // Its two hundred processes run as a CTest entry of their own, with its
    // own time limit; a filter on the rest of the binary must not bring it in.
    if (getenv("KREL_EXIT_DURING_SUBMISSION") == nullptr) {
        GTEST_SKIP() << "runs as krel_vk_api_exit_during_submission";
    }
    RunManyClean("exit-during-submission");
}

// One thread re-submits one recorded command buffer and waits for it, as a
// frame loop does: what a submission leaves on the queue, in its pools and
// in the kernel is given back once it completed, so the anonymous resident
// memory after 20,000 submissions stays within a fixed bound of its size
// after 1,000 (where a hundred bytes kept per submission would add almost
// 2 MiB).  The client counts from after the driver's glslang warm-up, and
// without the pages of code files, which come and go whatever the
// submissions keep.  AddressSanitizer would keep freed blocks resident in
// its quarantine: the client runs without one.
TEST_F(ClientProcesses, ResubmittingLeavesTheResidentSetFlat)
{
    constexpr long kBoundKiB = 512;
    SetSanitizerOptions("detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    const ClientRun run = RunClient({"submission-resident-set", "20000"});
    ExpectClean(run);
    long first = -1;
    long firstKiB = -1;
    long last = -1;
    long lastKiB = -1;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%ld %ld %ld %ld", &first, &firstKiB, &last, &lastKiB), 4) << run.out;
    ASSERT_EQ(first, 1000);
    ASSERT_EQ(last, 20000);
    ASSERT_GT(firstKiB, 0);
    EXPECT_LE(lastKiB - firstKiB, kBoundKiB) << "resident " << firstKiB << " KiB after 1,000 submissions, "
                                             << lastKiB << " KiB after 20,000";
}

// The driver's lines never mix into the application's standard output:
// the load and unload messages and every echoed log line go to standard
// error, which here is a file, so without colour codes.
TEST_F(ClientProcesses, DriverLinesGoToStandardErrorWithoutColourCodes)
{
    const ClientRun run = RunClient({"own-output"});
    ExpectClean(run);
    EXPECT_EQ(run.out, "client output begins\nclient output ends\n");
    const char* const lines[] = {
        "<GPU> [INFO][T:",
        "<RIRAR> ",
        "In so constructor, Rirar Hello\n",
        "<GPU> [WARNING][T:",
        "<VK> ",
        "Queue create infos ask for more than 2 queues.\n",
        "In so destructor, Rirar Farewell\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = run.err.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.err;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

}  // namespace
