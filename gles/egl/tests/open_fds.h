// The descriptors the test process holds, for leak checks of calls that
// open and close files (dma-buf imports, render nodes).
//
// Other tests' driver contexts close descriptors at any time: a context its
// owner released may be destroyed a moment later by the memory-report
// thread, which held a reference to it, and that closes its render node,
// event descriptors and GPU memory then.  So a check counts only the
// descriptors its own calls opened and those it owns, never the whole set.
#ifndef GLES_EGL_TESTS_OPEN_FDS_H
#define GLES_EGL_TESTS_OPEN_FDS_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

namespace egl_test {

// What a descriptor names: its /proc link, its inode (memfds all link to
// one name) and, for an eventfd (all of which share one inode), the kernel's
// id of it, so that a number closed and opened again mostly names another
// file.  Eventfd ids are reused lowest first as numbers are, so an eventfd
// leaked into the number and id of one another thread closed meanwhile
// still passes.  Empty when the descriptor is closed.
inline std::string FdTarget(int fd)
{
    const std::string number = std::to_string(fd);
    char link[256] = {};
    const ssize_t length = readlink(("/proc/self/fd/" + number).c_str(), link, sizeof(link) - 1);
    if (length < 0) {
        return {};
    }
    std::string target(link, static_cast<size_t>(length));
    std::ifstream info("/proc/self/fdinfo/" + number);
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("ino:", 0) == 0 || line.rfind("eventfd-id:", 0) == 0) {
            target += " " + line;
        }
    }
    return target;
}

// Every open descriptor with what it names.
inline std::map<int, std::string> OpenFdTargets()
{
    std::map<int, std::string> targets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return targets;
    }
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = atoi(entry->d_name);
        if (fd != own) {
            targets[fd] = FdTarget(fd);
        }
    }
    closedir(dir);
    // A descriptor closed while the directory was read names nothing.
    std::erase_if(targets, [](const auto& entry) { return entry.second.empty(); });
    return targets;
}

// The descriptors opened since `before` that are still open, and those of
// `owned` (the test's own, open in `before`) that were closed or now name
// another file; one line each, empty when there are none.
inline std::string FdChangesSince(const std::map<int, std::string>& before, std::initializer_list<int> owned = {})
{
    std::string changes;
    for (const auto& [fd, target] : OpenFdTargets()) {
        const auto was = before.find(fd);
        if (was == before.end() || was->second != target) {
            changes += "opened " + std::to_string(fd) + " -> " + target + "\n";
        }
    }
    for (int fd : owned) {
        const auto was = before.find(fd);
        const std::string target = FdTarget(fd);
        if (was == before.end() || was->second != target) {
            changes += "owned " + std::to_string(fd) + " -> " + (target.empty() ? "closed" : target) + "\n";
        }
    }
    return changes;
}

// FdChangesSince once it reads empty, or after ten seconds whatever it reads
// then: a context the test released itself may likewise outlive the call
// that released it by the memory-report thread's last reference.
inline std::string AwaitFdChangesSince(const std::map<int, std::string>& before, std::initializer_list<int> owned = {})
{
    std::string changes = FdChangesSince(before, owned);
    for (int i = 0; i < 1000 && !changes.empty(); ++i) {
        usleep(10000);
        changes = FdChangesSince(before, owned);
    }
    return changes;
}

}  // namespace egl_test

#endif
