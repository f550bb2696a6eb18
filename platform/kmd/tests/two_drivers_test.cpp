// Both shipped drivers in one process on the emulated device: they share
// one emulated kernel, so one GPU window with two users, and each one's
// GPU memory is known to the kernel through the other's descriptor.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/kmd/kmd_model.h"
#include "platform/kmd/tests/run_in_child.h"
#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/testsupport/loaded_drivers.h"
#include "umd/utils/testsupport/vulkan_setup.h"

namespace {

std::vector<uint64_t> Allocations()
{
    std::vector<uint64_t> out(KmdModelAllocations(nullptr, 0) + 64);
    out.resize(std::min(out.size(), KmdModelAllocations(out.data(), out.size())));
    return out;
}

std::vector<int> Devices()
{
    std::vector<int> out(KmdModelOpenDevices(nullptr, 0) + 8);
    out.resize(std::min(out.size(), KmdModelOpenDevices(out.data(), out.size())));
    return out;
}

template <typename T>
std::vector<T> Added(const std::vector<T>& before, const std::vector<T>& after)
{
    std::vector<T> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

// The kernel's answer, through this descriptor, about memory at `gpu`.
bool KnownThrough(int fd, uint64_t gpu)
{
    Kmd::MemQuery query = {};
    query.words[0] = gpu;
    return KmdIoctl(fd, Kmd::CMD_MEM_QUERY, &query) == 0 && query.words[4] == gpu;
}

using KmdTests::kChildVariable;
using KmdTests::RunInChild;

class TwoDrivers : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("KREL_DEVICE", "emulated", 1);
        KmdModelResetLog();
    }
    void TearDown() override { unsetenv("KREL_DEVICE"); }
};

// Loads both drivers, makes a device of each and checks what they share.
void LoadBothAndShare()
{
    void* krel = dlopen(TestSupport::KrelLibraryPath().c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(krel, nullptr) << dlerror();
    void* zentgl = dlopen(TestSupport::ZentglLibraryPath().c_str(), RTLD_NOW);
    ASSERT_NE(zentgl, nullptr) << dlerror();

    // A Vulkan device, through the driver's own entry.
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(krel, "vk_icdGetInstanceProcAddr"));
    ASSERT_NE(gipa, nullptr);
    auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    ASSERT_NE(createInstance, nullptr);
    const TestSupport::InstanceCreateInfo instanceInfo;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(createInstance(&instanceInfo.info, nullptr, &instance), VK_SUCCESS);
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
    auto createDevice = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"));
    auto destroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(gipa(instance, "vkDestroyDevice"));
    auto destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"));
    ASSERT_TRUE(enumerate != nullptr && createDevice != nullptr && destroyDevice != nullptr &&
                destroyInstance != nullptr);
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    ASSERT_EQ(enumerate(instance, &count, &gpu), VK_SUCCESS);
    const TestSupport::DeviceCreateInfo deviceInfo;

    const std::vector<int> devices0 = Devices();
    const std::vector<uint64_t> allocations0 = Allocations();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(createDevice(gpu, &deviceInfo.info, nullptr, &device), VK_SUCCESS);
    const std::vector<int> devices1 = Devices();
    const std::vector<uint64_t> allocations1 = Allocations();

    // A GLES driver context: a display's initialisation makes it.  The
    // default display is a Wayland client, which needs a compositor: a GBM
    // display of the emulated render node needs nothing else.
    auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(zentgl, "eglGetProcAddress"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(dlsym(zentgl, "eglInitialize"));
    auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(dlsym(zentgl, "eglTerminate"));
    auto kmdOpen = reinterpret_cast<int (*)(const char*, int)>(dlsym(zentgl, "KmdOpen"));
    auto gbmCreate = reinterpret_cast<void* (*)(int)>(dlsym(zentgl, "gbm_create_device"));
    ASSERT_TRUE(getProc != nullptr && initialize != nullptr && terminate != nullptr && kmdOpen != nullptr &&
                gbmCreate != nullptr);
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProc("eglGetPlatformDisplayEXT"));
    ASSERT_NE(getDisplay, nullptr);
    const int node = kmdOpen("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
    ASSERT_GE(node, 0);
    void* gbm = gbmCreate(node);
    ASSERT_NE(gbm, nullptr);
    EGLDisplay display = getDisplay(EGL_PLATFORM_GBM_KHR, gbm, nullptr);
    ASSERT_NE(display, EGL_NO_DISPLAY);
    EGLint major = 0;
    EGLint minor = 0;
    ASSERT_EQ(initialize(display, &major, &minor), EGL_TRUE);
    const std::vector<int> devices2 = Devices();
    const std::vector<uint64_t> allocations2 = Allocations();

    const std::vector<int> vulkanFds = Added(devices0, devices1);
    const std::vector<int> glesFds = Added(devices1, devices2);
    ASSERT_EQ(vulkanFds.size(), 1u);
    ASSERT_EQ(glesFds.size(), 1u);
    const std::vector<uint64_t> vulkanMemory = Added(allocations0, allocations1);
    const std::vector<uint64_t> glesMemory = Added(allocations1, allocations2);
    ASSERT_FALSE(vulkanMemory.empty());
    ASSERT_FALSE(glesMemory.empty());

    int64_t users = 0;
    const uint64_t window = reinterpret_cast<uint64_t>(KmdModelWindow(&users));
    EXPECT_EQ(users, 2) << "both drivers joined the one GPU window";
    ASSERT_NE(window, 0u);
    for (uint64_t address : vulkanMemory) {
        SCOPED_TRACE("Vulkan memory");
        EXPECT_TRUE(address >= window && address - window < Kmd::WINDOW_SIZE);
        EXPECT_TRUE(KnownThrough(glesFds[0], address)) << std::hex << address;
    }
    for (uint64_t address : glesMemory) {
        SCOPED_TRACE("GLES memory");
        EXPECT_TRUE(address >= window && address - window < Kmd::WINDOW_SIZE);
        EXPECT_TRUE(KnownThrough(vulkanFds[0], address)) << std::hex << address;
    }

    EXPECT_EQ(terminate(display), EGL_TRUE);
    reinterpret_cast<void (*)(void*)>(dlsym(zentgl, "gbm_device_destroy"))(gbm);
    reinterpret_cast<int (*)(int)>(dlsym(zentgl, "KmdClose"))(node);
    destroyDevice(device, nullptr);
    destroyInstance(instance, nullptr);
}

// Both drivers stay loaded afterwards, with their threads and the GLES
// driver's process context still joined to the GPU window for a while: the
// test runs them in a process of its own, so that the tests after it find
// the emulated kernel as they would alone.
TEST_F(TwoDrivers, ShareOneEmulatedKernel)
{
    if (getenv(kChildVariable) != nullptr) {
        LoadBothAndShare();
        return;
    }
    EXPECT_EQ(RunInChild("TwoDrivers.ShareOneEmulatedKernel", {}), 0) << "the run in its own process failed";
}

// The drivers never call each other: with both loaded, the dynamic linker
// binds no symbol that one of them uses to a definition in the other.
TEST_F(TwoDrivers, NoSymbolOfOneDriverBindsToTheOther)
{
    char dirTemplate[] = "/tmp/krel-bindings-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string trace = std::string(dirTemplate) + "/bindings";
    pid_t child = -1;  // its id names its trace file
    const int status = RunInChild("TwoDrivers.ShareOneEmulatedKernel",
                                  {{"LD_DEBUG", "bindings"}, {"LD_DEBUG_OUTPUT", trace}}, &child);
    ASSERT_EQ(status, 0) << "the traced run failed";

    const std::string traceFile = trace + "." + std::to_string(child);
    std::ifstream in(traceFile);
    ASSERT_TRUE(in.good()) << traceFile;
    std::string line;
    size_t bindings = 0;
    std::vector<std::string> crossed;
    while (std::getline(in, line)) {
        const size_t from = line.find("binding file ");
        const size_t to = line.find(" to ");
        if (from == std::string::npos || to == std::string::npos) {
            continue;
        }
        ++bindings;
        const std::string user = line.substr(from, to - from);
        const std::string definer = line.substr(to);
        const bool krelToGl = user.find("/libkrel.so") != std::string::npos &&
                              definer.find("/libzentgl.so") != std::string::npos;
        const bool glToKrel = user.find("/libzentgl.so") != std::string::npos &&
                              definer.find("/libkrel.so") != std::string::npos;
        if (krelToGl || glToKrel) {
            crossed.push_back(line);
        }
    }
    unlink(traceFile.c_str());
    rmdir(dirTemplate);
    EXPECT_GT(bindings, 0u) << "the trace holds the run's bindings";
    std::ostringstream list;
    for (const std::string& c : crossed) {
        list << c << "\n";
    }
    EXPECT_TRUE(crossed.empty()) << list.str();
}

}  // namespace
