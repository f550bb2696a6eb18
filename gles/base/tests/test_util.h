// Helpers shared by the base-service tests.
#ifndef GLES_BASE_TESTS_TEST_UTIL_H
#define GLES_BASE_TESTS_TEST_UTIL_H

#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zentgl_test {

// Names the calling thread for the duration of a scope, so that record
// headers can be compared byte for byte.
class ThreadName {
public:
    explicit ThreadName(const char* name)
    {
        prctl(PR_GET_NAME, saved_, 0, 0, 0);
        prctl(PR_SET_NAME, name, 0, 0, 0);
    }
    ~ThreadName() { prctl(PR_SET_NAME, saved_, 0, 0, 0); }

private:
    char saved_[17] = {};
};

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace zentgl_test

#endif
