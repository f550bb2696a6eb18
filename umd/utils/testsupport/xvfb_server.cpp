/*
 * Runs child processes for tests through posix_spawn: a lasting X server owned by XvfbServer, and
 * one-off programs through RunProgram. Start blocks on a pipe until the server reports its display
 * number, and every failure after the spawn goes through Stop. Both paths end children the same
 * way, with WaitChild first and SIGKILL if that gives no status. RunProgram knows nothing of the
 * server, so a client finds it only if the caller puts the display into the environment passed in.
 */
#include "umd/utils/testsupport/xvfb_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace TestSupport {

namespace {

// Applies to the start as a whole and separately to each wait in Stop.
constexpr int kStartBoundMs = 20000;

// The result borrows the strings' storage and ends with the null that argv and envp need; the
// vector must outlive it unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Waits for the child to end, up to a bound; its status or -1.
int WaitChild(pid_t child, int boundMs)
{
    // A pidfd becomes readable when the process ends, which lets poll put a time limit on the
    // wait.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&fd, 1, boundMs);
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        // On time-out the child is not reaped, so its pid stays valid for the caller to kill and
        // wait for again.
        if (ready == 0) {
            return -1;
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return -1;
    }
    // This is the raw wait status, not the exit code: exit code 3 comes back as 768.
    return status;
}

}  // namespace

std::string XvfbServer::Binary()
{
    for (const char* candidate : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

bool XvfbServer::Start(const std::vector<std::string>& arguments)
{
    // An object owns one server at a time; starting again ends the previous one.
    Stop();
    const std::string binary = Binary();
    if (binary.empty()) {
        m_error = "Xvfb is not installed (Debian package xvfb)";
        return false;
    }
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the server; the copy that dup2 makes at
    // descriptor 3 lacks the flag and survives the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    // The server writes its display number to descriptor 3 once it accepts
    // clients.
    std::vector<std::string> argv = {binary, "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args = Pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that dies early gives end of file at once
    // instead of using up the whole bound.
    close(pipeFds[1]);
    // posix_spawn returns the error number itself, hence strerror on the result and not on errno.
    if (spawned != 0) {
        m_pid = -1;
        close(pipeFds[0]);
        m_error = std::string("spawn failed: ") + strerror(spawned);
        return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    // The number may arrive in pieces and is complete only at the newline: "1" followed by "2\n"
    // gives ":12". Each poll gets just the time left until the common deadline.
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[32];
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) {
        m_error = "Xvfb did not name its display";
        Stop();
        return false;
    }
    m_display = ":" + number.substr(0, number.find('\n'));
    return true;
}

void XvfbServer::Stop()
{
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    // It also makes repeated calls do nothing.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (WaitChild(m_pid, kStartBoundMs) < 0) {
            kill(m_pid, SIGKILL);
            (void)WaitChild(m_pid, kStartBoundMs);
        }
    }
    m_pid = -1;
    m_display.clear();
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, int boundSeconds, std::string& output)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = environment;
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(env);
    // Output goes to a file because nobody reads while the child runs; a full pipe would block it
    // until the time limit.
    char outputPath[] = "/tmp/krel-program-XXXXXX";
    const int outputFd = mkstemp(outputPath);
    if (outputFd < 0) {
        return -1;
    }
    // The open descriptor keeps the unnamed file alive, and it disappears once the last descriptor
    // closes.
    unlink(outputPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one file offset, so their output lands in the order written without
    // overwriting.
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0) {
        status = WaitChild(child, boundSeconds * 1000);
        // status stays -1 after the kill, so the caller gets -1 together with whatever the program
        // had printed.
        if (status < 0) {
            kill(child, SIGKILL);
            (void)WaitChild(child, boundSeconds * 1000);
        }
    }
    output.clear();
    char buffer[4096];
    // The child's writes moved the shared offset, so reading has to start from the beginning
    // again.
    lseek(outputFd, 0, SEEK_SET);
    for (ssize_t n; (n = read(outputFd, buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(outputFd);
    // The end is kept, where errors usually show: of 10000 characters the first 2000 go.
    if (output.size() > 8000) {
        output = output.substr(output.size() - 8000);
    }
    if (status < 0) {
        return -1;
    }
    // A program ended by a signal has no exit code and also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace TestSupport
