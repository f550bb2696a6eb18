// The driver loaded and unloaded by the system's loader again and again in
// a client process of its own, which loads nothing of the driver but
// through the loader: every instance cycle ends with the loader letting go
// of libkrel.so.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace driver_reload_test {

// What the client reports before the first round and after a round: the
// round, then the process's mappings, resident KiB, open descriptors and
// free thread-specific keys, the mappings its libraries hold (made through
// mmap and not yet unmapped: the sanitizers' runtimes map their own memory
// past it) with their KiB and the KiB of them resident, the heap in use in
// KiB and the exit handlers registered so far.
struct Holdings {
    long round = -1;
    long maps = -1;
    long residentKiB = -1;
    long descriptors = -1;
    long freeKeys = -1;
    long held = -1;
    long heldKiB = -1;
    long heldResidentKiB = -1;
    long heapKiB = -1;
    long exitRegistrations = -1;
};

std::vector<Holdings> ParseHoldings(const std::string& text)
{
    std::vector<Holdings> lines;
    std::istringstream in(text);
    Holdings h;
    while (in >> h.round >> h.maps >> h.residentKiB >> h.descriptors >> h.freeKeys >> h.held >> h.heldKiB >>
           h.heldResidentKiB >> h.heapKiB >> h.exitRegistrations) {
        lines.push_back(h);
    }
    return lines;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ClientRun {
    int status = -1;
    bool hung = false;
    std::string out;
    std::string err;
};

// Runs the client with the loader pointed at our manifest alone, on the
// emulated device, in the working folder given (or this one), with the
// extra variables given; a client still running after the bound is ended.
ClientRun RunClient(const std::vector<std::string>& args, int boundMs, const std::string& folder = "",
              const std::vector<std::string>& extra = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "VK_ICD_FILENAMES" && name != "VK_DRIVER_FILES" && name != "KREL_DEVICE" &&
            name != "VK_LOADER_DEBUG" && name != "VK_INSTANCE_LAYERS" && name != "VK_LOADER_LAYERS_DISABLE" &&
            name != "ASAN_OPTIONS") {
            env.push_back(entry);
        }
    }
    env.push_back(std::string("VK_ICD_FILENAMES=") + KREL_DRIVER_MANIFEST);
    env.push_back(std::string("VK_DRIVER_FILES=") + KREL_DRIVER_MANIFEST);
    env.push_back("KREL_DEVICE=emulated");
    env.push_back("VK_LOADER_LAYERS_DISABLE=~all~");
    env.push_back("VK_LOADER_DEBUG=error");
    // Freed blocks go back at once: the sanitizer's quarantine would
    // otherwise grow the resident set by itself, up to its own bound.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    env.insert(env.end(), extra.begin(), extra.end());

    char dir[] = "/tmp/krel_reload_XXXXXX";
    ClientRun run;
    if (mkdtemp(dir) == nullptr) {
        return run;
    }
    const std::string outPath = std::string(dir) + "/out";
    const std::string errPath = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    std::string program = KREL_LOADER_CLIENT;
    std::vector<std::string> copies(args);
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            int ready = 0;
            while ((ready = poll(&ended, 1, boundMs)) < 0 && errno == EINTR) {
            }
            if (ready == 0) {
                kill(pid, SIGKILL);
                run.hung = true;
            }
            close(pidfd);
        }
        while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir);
    return run;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every instance cycle (with a device that binds buffers to memory) unloads
// the driver; what a load takes of the process's limited resources comes
// back at its unload, so that any number of cycles keeps working: after a
// few cycles have set up what lives as long as the process, the free
// thread-specific keys (of the process's 1,024; two leaked a cycle made the
// 511th instance fail), the open descriptors, the mappings the libraries
// hold (a 4 MiB and an 8 MiB host arena mapping left by each load once took
// every instance from the 511th on) and the resident part of them stay
// where they were, and every cycle makes its instance.  The heap the
// process keeps after a device and an instance are destroyed and the
// driver unloaded is bounded: what the first loads leave (the loader's and
// the C++ runtime's own, the emulated device's) stays under 1 MiB, and a
// later load leaves less than 1 KiB on average, once the sanitizer's own
// exit records are taken out (each registration of an exit handler leaves
// two 32-byte slots of the C library's 1,040-byte blocks of 32 under
// AddressSanitizer, which registers one of its own behind each, for
// good).  In a build without a sanitizer the process as a whole is held
// too, over 2,000 loads: its count of mappings stays where it was after
// the first 500 and its resident set grows by less than 1 MiB over the
// 1,500 after them (a load once left 12 MiB).  Under the sanitizers the
// process's resident set and its whole count of mappings grow by the
// sanitizer's own records of each load (about 7.7 MB and 2 mappings a
// load, where the same client without them stays flat: AddressSanitizer
// registers every instrumented global of each library loaded in pages it
// never gives back, some 1,200 of them a load of libkrel), so they are not
// held there, and 60 loads keep the run short.
TEST(DriverReload, LoaderUnloadsGiveBackTheThreadKeysDescriptorsMappingsAndHeapOfEachLoad)
{
    constexpr long kRounds = kSanitized ? 60 : 2000;
    constexpr long kWarmUp = kSanitized ? 10 : 500;
    const ClientRun run =
        RunClient({"reload-cycles", KREL_DRIVER_LIBRARY, std::to_string(kRounds), std::to_string(kWarmUp)},
                  10 * 60 * 1000);
    ASSERT_FALSE(run.hung) << run.err;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << "\n" << run.err;
    const std::vector<Holdings> lines = ParseHoldings(run.out);
    // Before, after the warm-up, every 250 rounds after it and after the last.
    ASSERT_EQ(lines.size(), static_cast<size_t>(3 + (kRounds - kWarmUp - 1) / 250)) << run.out;
    const Holdings& before = lines.front();
    const Holdings& warm = lines[1];
    const Holdings& last = lines.back();
    EXPECT_EQ(before.round, 0);
    EXPECT_EQ(warm.round, kWarmUp);
    EXPECT_EQ(last.round, kRounds);
    EXPECT_GT(warm.freeKeys, 0);
    EXPECT_EQ(last.freeKeys, warm.freeKeys);
    EXPECT_EQ(last.descriptors, warm.descriptors);
    EXPECT_GE(warm.held, 0) << "the client's table of mappings ran out";
    EXPECT_EQ(last.held, warm.held);
    EXPECT_EQ(last.heldKiB, warm.heldKiB);
    EXPECT_GE(warm.heldResidentKiB, 0);
    EXPECT_EQ(last.heldResidentKiB, warm.heldResidentKiB);
    ASSERT_GE(before.heapKiB, 0);
    // The sanitizer's exit records, in KiB, between two reports.
    const auto records = [](const Holdings& from, const Holdings& to) {
        const long registrations = to.exitRegistrations - from.exitRegistrations;
#if defined(__SANITIZE_ADDRESS__)
        return (registrations * 2 + 31) / 32 * 1040 / 1024;
#else
        return registrations * 0;
#endif
    };
    EXPECT_LT(warm.heapKiB - before.heapKiB - records(before, warm), 1024) << run.out;
    EXPECT_LT(last.heapKiB - warm.heapKiB - records(warm, last), kRounds - kWarmUp) << run.out;
    if (!kSanitized) {
        EXPECT_EQ(last.maps, warm.maps) << run.out;
        EXPECT_LT(last.residentKiB - warm.residentKiB, 1024) << run.out;
    }
}

// The Vulkan driver reads no configuration from the working folder nor from
// the environment: run in an empty folder, with variables shaped like its
// switches ("Section.Key" and "Section__Key") that would turn some of them
// around, the driver loads, makes its instances and unloads as without
// them, and leaves the folder empty (no "gpu_mutable_config.ini", no other
// file).
TEST(DriverReload, AnEmptyWorkingFolderStaysEmptyAndSwitchVariablesChangeNothing)
{
    const struct {
        const char* what;
        std::vector<std::string> variables;
    } cases[] = {
        {"no variables", {}},
        {"switch variables",
         {"Queue.KmdBypass=1", "Optimization.DisableSuperCache=0", "Optimization__DisableSuperCache=0",
          "DetailLog__DisableMmngrDetailInfo=0", "Dump.EnableResultDump=1", "Dump__DumpShaderBinary=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char dir[] = "/tmp/krel_empty_cwd_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const ClientRun run = RunClient({"reload-cycles", KREL_DRIVER_LIBRARY, "3", "1"}, 5 * 60 * 1000, dir, c.variables);
        EXPECT_FALSE(run.hung);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        std::vector<std::string> left;
        if (DIR* d = opendir(dir)) {
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    left.push_back(e->d_name);
                }
            }
            closedir(d);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        for (const std::string& name : left) {
            unlink((std::string(dir) + "/" + name).c_str());
        }
        rmdir(dir);
    }
}

}  // namespace driver_reload_test
