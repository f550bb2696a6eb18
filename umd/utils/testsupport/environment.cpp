/*
 * Controls which device and driver a test process and the programs it starts will use, through
 * environment variables. The device setters change this process directly, and a scoped object puts
 * the earlier state back. For a child program, the inherited entries are filtered into a separate
 * list and the driver's own entries are appended, so this process's variables stay as they are.
 * The environment is process-wide and unlocked here, so changes belong where no other thread reads
 * it.
 */
#include "umd/utils/testsupport/environment.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include "umd/utils/testsupport/loaded_drivers.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace TestSupport {

void UseEmulatedDevice()
{
    setenv("KREL_DEVICE", "emulated", 1);
}

ScopedKrelDevice::ScopedKrelDevice(const char* value)
{
    const char* saved = getenv("KREL_DEVICE");
    m_had = saved != nullptr;
    // Copied before Set() runs, because setenv may invalidate the pointer getenv returned. m_had
    // keeps an empty value apart from an unset one.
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
    // An empty variable counts as unset and falls back to the compiled-in path.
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

void DriverClientEnvironment(const std::string& display, std::vector<std::string>& env)
{
    static const char* const kReplaced[] = {"WAYLAND_DISPLAY=", "VK_ICD_FILENAMES=",         "VK_DRIVER_FILES=",
                                            "DISPLAY=",         "ASAN_OPTIONS=",             "LD_PRELOAD=",
                                            "VK_LOADER_DEBUG=", "VK_LOADER_LAYERS_DISABLE="};
    env.clear();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const char* name : kReplaced) {
            // A prefix test: rfind from position 0 can match nowhere else. The '=' in each name
            // keeps "DISPLAY=" from matching longer variable names.
            replaced = replaced || entry.rfind(name, 0) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.push_back(display);
    env.push_back("VK_DRIVER_FILES=" + KrelManifestPath());
    env.push_back("VK_ICD_FILENAMES=" + KrelManifestPath());
    env.push_back("KREL_DEVICE=emulated");
    env.push_back("VK_LOADER_LAYERS_DISABLE=~all~");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
#if defined(__SANITIZE_ADDRESS__)
    const std::string runtime = SanitizerRuntime();
    // ASSERT_FALSE returns from the function on failure, which requires the void return type; env
    // then lacks the preload entry.
    ASSERT_FALSE(runtime.empty()) << "no sanitizer runtime to preload";
    env.push_back("LD_PRELOAD=" + runtime);
#endif
}

}  // namespace TestSupport
