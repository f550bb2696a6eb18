// Loads and unloads the built libkrel.so in a forked child and follows the
// load and unload sequence from the outside: greeting, logging set-up, the OS
// layer; at unload the OS layer's hooks, newest first, then the log written
// out and the farewell.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "umd/utils/config/tests/config_test_util.h"

using config_test::TempDirTest;

namespace {

class LibraryLoad : public TempDirTest {};

typedef void (*OutputFn)(int, const char*, const char*, const char*, const char*, ...);
OutputFn g_output = nullptr;

void Hook(void* data)
{
    const char* tag = static_cast<const char*>(data);
    printf("hook %s\n", tag);
    fflush(stdout);
    if (tag[0] == 'B' && g_output != nullptr) {
        g_output(2, "OSU", "", "", "buffered by hook %s", tag);
    }
}

std::string FindLogFile()
{
    std::string found;
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        return found;
    }
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("Gpu", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".00.log") {
            found = name;
        }
    }
    closedir(dir);
    return found;
}

// The child's whole run; its findings go to standard output.
int LoadAndUnload(const std::string& library)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        printf("dlopen failed: %s\n", dlerror());
        return 10;
    }
    const std::string logFile = FindLogFile();
    printf("[log file %s]\n", logFile.empty() ? "missing" : "present");

    auto reg = reinterpret_cast<int (*)(void (*)(void*), void*)>(dlsym(handle, "OsupRegisterUnloadCallback"));
    auto feature = reinterpret_cast<bool (*)(const char*, bool)>(dlsym(handle, "CallMdcIsFeatureOn"));
    g_output = reinterpret_cast<OutputFn>(dlsym(handle, "OutputToBuffer"));
    if (reg == nullptr || feature == nullptr || g_output == nullptr) {
        printf("missing exports\n");
        return 11;
    }
    static char a[] = "A", b[] = "B", c[] = "C";
    if (reg(Hook, a) != 0 || reg(Hook, b) != 0 || reg(Hook, c) != 0) {
        return 12;
    }
    bool answersDefault = true;
    const char* const keys[] = {"Optimization.DisableSuperCache", "Queue.KmdBypass", "Dfx.Systrace.Enable", "", nullptr};
    for (const char* key : keys) {
        answersDefault = answersDefault && feature(key, true) && !feature(key, false);
    }
    printf("[feature %s]\n", answersDefault ? "defaults" : "wrong");
    fflush(stdout);

    dlclose(handle);
    printf("[closed]\n");
    printf("[%s]\n", dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr ? "unloaded" : "still loaded");
    printf("[ini %s]\n", access(Rirar::kMutableConfigFileName, F_OK) == 0 ? "created" : "absent");
    fflush(stdout);
    return 0;
}

}  // namespace

TEST_F(LibraryLoad, LoadAndUnloadSequence)
{
    const std::string library = KREL_DRIVER_LIBRARY;
    ASSERT_EQ(access(library.c_str(), R_OK), 0) << library;

    const std::string outPath = m_dir + "/child.out";
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program's own markers and the driver's lines (standard
        // error) in one file, in the order they were written.
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        int rc = LoadAndUnload(library);
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string out = ReadFile(outPath);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;

    const char* sequence[] = {
        "In so constructor, Rirar Hello",
        "[log file present]",
        "[feature defaults]",
        "hook C",
        "hook B",
        "hook A",
        "In so destructor, Rirar Farewell",
        "[closed]",
        "[unloaded]",
        "[ini absent]",
    };
    size_t at = 0;
    for (const char* step : sequence) {
        size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << out;
        at = found + 1;
    }
    EXPECT_EQ(out.find("gpu_mutable_config"), std::string::npos) << out;

    // The line a hook buffered was written out by the logging tear-down, which
    // therefore ran after the hooks.
    const std::string logFile = FindLogFile();
    ASSERT_FALSE(logFile.empty());
    const std::string log = ReadFile(logFile);
    EXPECT_NE(log.find("<GPU> [WARNING] <OSU>  # buffered by hook B\n"), std::string::npos) << log;
}
