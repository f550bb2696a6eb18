// The descriptors the test process holds, for leak checks of calls that
// open and close files (dma-buf imports, render nodes).
#ifndef GLES_EGL_TESTS_OPEN_FDS_H
#define GLES_EGL_TESTS_OPEN_FDS_H

#include <dirent.h>
#include <stdlib.h>

#include <set>

namespace egl_test {

inline std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.insert(atoi(entry->d_name));
        }
    }
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

}  // namespace egl_test

#endif
