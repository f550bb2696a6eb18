// A small application run by the loader tests in a process of its own: it
// reaches the driver only through the system's Vulkan loader, so the
// driver's load, unload and process-exit paths run as they do for any
// application.  Exit status 0 means the scenario ran to its end.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan_core.h>

namespace {

PFN_vkGetInstanceProcAddr g_gipa = nullptr;

template <typename F>
F Get(VkInstance instance, const char* name)
{
    return reinterpret_cast<F>(g_gipa(instance, name));
}

bool LoadLoader()
{
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        std::fprintf(stderr, "client: %s\n", dlerror());
        return false;
    }
    g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    return g_gipa != nullptr;
}

VkInstance CreateInstance()
{
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        // The code tells a loader that found no driver from a driver that
        // refused: a rare failure is then readable from the test's report.
        std::fprintf(stderr, "client: vkCreateInstance gave %d\n", static_cast<int>(result));
        return VK_NULL_HANDLE;
    }
    return instance;
}

// A device with one queue: its completion thread runs.
VkDevice CreateDevice(VkInstance instance)
{
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    if (Get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, &gpu) !=
            VK_SUCCESS ||
        count != 1) {
        return VK_NULL_HANDLE;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    VkDevice device = VK_NULL_HANDLE;
    if (Get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &info, nullptr, &device) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return device;
}

void DestroyInstance(VkInstance instance)
{
    Get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// ---- a worker thread that outlives the driver ------------------------------

struct Worker {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int stage = 0;  // 1: instance made and destroyed (or failed), 2: may exit
    bool ok = false;
};

void SetStage(Worker& w, int stage)
{
    pthread_mutex_lock(&w.mutex);
    w.stage = stage;
    pthread_cond_broadcast(&w.cond);
    pthread_mutex_unlock(&w.mutex);
}

void AwaitStage(Worker& w, int stage)
{
    pthread_mutex_lock(&w.mutex);
    while (w.stage < stage) {
        pthread_cond_wait(&w.cond, &w.mutex);
    }
    pthread_mutex_unlock(&w.mutex);
}

void* WorkerMain(void* arg)
{
    Worker& w = *static_cast<Worker*>(arg);
    VkInstance instance = CreateInstance();
    w.ok = instance != VK_NULL_HANDLE;
    if (w.ok) {
        DestroyInstance(instance);
    }
    SetStage(w, 1);
    // Exits (and runs whatever exit hooks it carries) only once the driver
    // is gone.
    AwaitStage(w, 2);
    return nullptr;
}

int ThreadExitAfterUnload(const char* driverPath)
{
    Worker w;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WorkerMain, &w) != 0) {
        return 10;
    }
    AwaitStage(w, 1);
    if (!w.ok) {
        return 11;
    }
    // The loader let go of the driver with the instance; make sure it is
    // really gone, otherwise the scenario proves nothing.
    if (dlopen(driverPath, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "client: the driver is still loaded\n");
        return 12;
    }
    SetStage(w, 2);
    pthread_join(thread, nullptr);
    return 0;
}

// ---- process exit with a live device ---------------------------------------

int ExitWithLiveDevice()
{
    VkInstance instance = CreateInstance();
    if (instance == VK_NULL_HANDLE) {
        return 20;
    }
    if (CreateDevice(instance) == VK_NULL_HANDLE) {
        return 21;
    }
    // Neither the device nor the instance is destroyed: exit runs the
    // driver's teardown with its threads alive.
    return 0;
}

// ---- an application that writes its own data to standard output ----------

int OwnOutput()
{
    std::printf("client output begins\n");
    VkInstance instance = CreateInstance();
    if (instance == VK_NULL_HANDLE) {
        return 30;
    }
    uint32_t count = 1;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    if (Get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices")(instance, &count, &gpu) !=
        VK_SUCCESS) {
        return 31;
    }
    // Three queues of a family that has two: refused with a warning line.
    const float priorities[3] = {1.0f, 1.0f, 1.0f};
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueCount = 1;
    queue.pQueuePriorities = priorities;
    VkDeviceQueueCreateInfo queues[3] = {queue, queue, queue};
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 3;
    info.pQueueCreateInfos = queues;
    VkDevice device = VK_NULL_HANDLE;
    if (Get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &info, nullptr, &device) == VK_SUCCESS) {
        return 32;
    }
    std::printf("client output ends\n");
    DestroyInstance(instance);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !LoadLoader()) {
        return 2;
    }
    if (std::strcmp(argv[1], "thread-exit-after-unload") == 0 && argc == 3) {
        return ThreadExitAfterUnload(argv[2]);
    }
    if (std::strcmp(argv[1], "exit-with-live-device") == 0) {
        return ExitWithLiveDevice();
    }
    if (std::strcmp(argv[1], "own-output") == 0) {
        return OwnOutput();
    }
    return 2;
}
