#include "umd/utils/testsupport/environment.h"

#include <stdio.h>
#include <stdlib.h>

namespace TestSupport {

void UseEmulatedDevice()
{
    setenv("KREL_DEVICE", "emulated", 1);
}

ScopedKrelDevice::ScopedKrelDevice(const char* value)
{
    const char* saved = getenv("KREL_DEVICE");
    m_had = saved != nullptr;
    m_saved = m_had ? saved : "";
    Set(value);
}

ScopedKrelDevice::~ScopedKrelDevice()
{
    Set(m_had ? m_saved.c_str() : nullptr);
}

void ScopedKrelDevice::Set(const char* value)
{
    if (value != nullptr) {
        setenv("KREL_DEVICE", value, 1);
    } else {
        unsetenv("KREL_DEVICE");
    }
}

std::string BinaryDir()
{
    const char* dir = getenv("KREL_BINARY_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : KREL_TESTSUPPORT_BINARY_DIR;
}

std::string SanitizerRuntime()
{
    FILE* pipe = popen("gcc -print-file-name=libasan.so 2>/dev/null", "r");
    if (pipe == nullptr) {
        return {};
    }
    char path[512] = {};
    if (fgets(path, sizeof(path), pipe) == nullptr) {
        path[0] = '\0';
    }
    pclose(pipe);
    std::string result(path);
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) {
        result.pop_back();
    }
    // Without a runtime gcc echoes the bare name back.
    return result.find('/') == std::string::npos ? std::string() : result;
}

}  // namespace TestSupport
