// The threads of this process as /proc lists them, with their names.
// Header-only, so that the loader's test client and the benchmarks, which
// link no test library, read the threads the way the tests do.
#ifndef UMD_UTILS_TESTSUPPORT_THREAD_SCAN_H
#define UMD_UTILS_TESTSUPPORT_THREAD_SCAN_H

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TestSupport {

// Calls visit(id, name) for every thread of this process until visit
// returns false. The name is the thread's comm (at most 15 characters,
// without its newline), or empty when withNames is false, which spares
// a file per thread. A thread that ends during the scan may be missed.
// False when /proc cannot be read.
template <typename Visit>
bool VisitThreads(Visit&& visit, bool withNames = true)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char name[32] = {};
        if (withNames) {
            char path[300];
            std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
            std::FILE* comm = std::fopen(path, "r");
            if (comm == nullptr) {
                continue;
            }
            bool read = std::fgets(name, sizeof(name), comm) != nullptr;
            std::fclose(comm);
            if (!read) {
                continue;
            }
            name[std::strcspn(name, "\n")] = '\0';
        }
        if (!visit(std::atoi(entry->d_name), static_cast<const char*>(name))) {
            break;
        }
    }
    closedir(tasks);
    return true;
}

// Whether a thread of this process is named `name`, or, with prefix set,
// has a name that starts with it.
inline bool HasThreadNamed(const char* name, bool prefix = false)
{
    const size_t length = std::strlen(name);
    bool found = false;
    VisitThreads([&](int, const char* comm) {
        found = prefix ? std::strncmp(comm, name, length) == 0 : std::strcmp(comm, name) == 0;
        return !found;
    });
    return found;
}

}  // namespace TestSupport

#endif
