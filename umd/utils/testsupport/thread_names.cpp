#include "umd/utils/testsupport/thread_names.h"

#include <dirent.h>

#include <fstream>

namespace TestSupport {

int ThreadsNamed(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace TestSupport
