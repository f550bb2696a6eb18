// vulkaninfo (Debian's vulkan-tools) as its own process on the project's
// driver manifest alone, on the emulated device.
#ifndef UMD_VULKAN_API_TESTS_VULKANINFO_RUN_H
#define UMD_VULKAN_API_TESTS_VULKANINFO_RUN_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "umd/utils/testsupport/environment.h"
#include "umd/utils/testsupport/loaded_drivers.h"

namespace TestSupport {

// Runs vulkaninfo with the given arguments; its output (standard error
// too) goes to out and its wait status to status.  False when the tool is
// not installed.
inline bool RunVulkaninfo(const std::string& arguments, std::string& out, int& status)
{
    if (std::system("command -v vulkaninfo >/dev/null 2>&1") != 0) {
        return false;
    }
    const std::string manifest = KrelManifestPath();
    std::string env = "VK_ICD_FILENAMES='" + manifest + "' VK_DRIVER_FILES='" + manifest +
                      "' KREL_DEVICE=emulated VK_LOADER_LAYERS_DISABLE='~all~' ASAN_OPTIONS=detect_leaks=0";
#if defined(__SANITIZE_ADDRESS__)
    const std::string asan = SanitizerRuntime();
    if (asan.empty()) {
        ADD_FAILURE() << "no sanitizer runtime to preload";
        return false;
    }
    env += " LD_PRELOAD='" + asan + "'";
#endif
    const std::string command = "env -u VK_LOADER_DEBUG " + env + " vulkaninfo " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed";
        return false;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    status = pclose(pipe);
    return true;
}

}  // namespace TestSupport

#endif
