// A small application run by the loader tests in a process of its own: it
// reaches the driver only through the system's Vulkan loader, so the
// driver's load, unload and process-exit paths run as they do for any
// application.  Exit status 0 means the scenario ran to its end.
#include <dirent.h>
#include <malloc.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan_core.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocator has handed out
// and not yet taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "umd/utils/testsupport/thread_scan.h"
#include "umd/utils/testsupport/vulkan_setup.h"

// ---- mappings the process's libraries hold ------------------------------
//
// Every mmap and munmap of the driver, the loader, the compiler library and
// the emulated device reaches these (the executable's definitions come
// first), while the sanitizers' runtimes and the C library's own thread
// stacks map with system calls of their own: what the libraries hold is
// counted alike in every build, sanitizers or none.
namespace {

struct HeldRange {
    uintptr_t start;
    uintptr_t end;
};
constexpr size_t kHeldRanges = 16384;
HeldRange g_held[kHeldRanges];
size_t g_heldCount = 0;
bool g_heldOverflow = false;
std::atomic_flag g_heldLock = ATOMIC_FLAG_INIT;

class HeldLock {
public:
    HeldLock()
    {
        while (g_heldLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~HeldLock() { g_heldLock.clear(std::memory_order_release); }
};

uintptr_t PageEnd(uintptr_t start, size_t length)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return (start + length + page - 1) & ~(page - 1);
}

// Takes [start, end) out of the held ranges, splitting what straddles it.
void ForgetHeld(uintptr_t start, uintptr_t end)
{
    for (size_t i = 0; i < g_heldCount;) {
        HeldRange& r = g_held[i];
        if (r.end <= start || r.start >= end) {
            ++i;
            continue;
        }
        if (r.start < start && r.end > end) {
            if (g_heldCount == kHeldRanges) {
                g_heldOverflow = true;
                return;
            }
            g_held[g_heldCount++] = {end, r.end};
            r.end = start;
            ++i;
        } else if (r.start < start) {
            r.end = start;
            ++i;
        } else if (r.end > end) {
            r.start = end;
            ++i;
        } else {
            r = g_held[--g_heldCount];
        }
    }
}

void NoteHeld(void* address, size_t length, int flags)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = PageEnd(start, length);
    HeldLock lock;
    if ((flags & MAP_FIXED) != 0) {
        ForgetHeld(start, end);
    }
    if (g_heldCount == kHeldRanges) {
        g_heldOverflow = true;
        return;
    }
    g_held[g_heldCount++] = {start, end};
}

// "<mappings> <KiB>" held now, or -1 -1 once the table ran out.
void HeldMappings(long& count, long& kib)
{
    HeldLock lock;
    count = g_heldOverflow ? -1 : static_cast<long>(g_heldCount);
    uintptr_t bytes = 0;
    for (size_t i = 0; i < g_heldCount; ++i) {
        bytes += g_held[i].end - g_held[i].start;
    }
    kib = g_heldOverflow ? -1 : static_cast<long>(bytes / 1024);
}

// The KiB of the held mappings whose pages are resident: the part of the
// resident set that the libraries' own mappings make up.
long HeldResidentKiB()
{
    HeldLock lock;
    if (g_heldOverflow) {
        return -1;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    static unsigned char pages[4096];
    uintptr_t resident = 0;
    for (size_t i = 0; i < g_heldCount; ++i) {
        for (uintptr_t at = g_held[i].start; at < g_held[i].end;) {
            const uintptr_t chunk = g_held[i].end - at < sizeof(pages) * page ? g_held[i].end - at : sizeof(pages) * page;
            if (mincore(reinterpret_cast<void*>(at), chunk, pages) == 0) {
                for (uintptr_t p = 0; p < chunk / page; ++p) {
                    resident += pages[p] & 1U;
                }
            }
            at += chunk;
        }
    }
    return static_cast<long>(resident * page / 1024);
}

}  // namespace

extern "C" void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    void* mapped = reinterpret_cast<void*>(syscall(SYS_mmap, address, length, prot, flags, fd, offset));
    if (mapped != MAP_FAILED) {
        NoteHeld(mapped, length, flags);
    }
    return mapped;
}

extern "C" void* mmap64(void* address, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return mmap(address, length, prot, flags, fd, static_cast<off_t>(offset));
}

// Registrations of exit handlers, counted as they pass to the next
// definition (the sanitizer's, then the C library's).  AddressSanitizer
// follows each with one of its own for the whole process, which keeps the
// C library's list from reusing the slots an unloaded library's handlers
// freed: each registration leaves two 32-byte slots of 1,040-byte blocks
// of 32 on the heap, whatever the library keeps.
namespace {
std::atomic<long> g_exitRegistrations{0};
}  // namespace

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso)
{
    using Register = int (*)(void (*)(void*), void*, void*);
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    g_exitRegistrations.fetch_add(1, std::memory_order_relaxed);
    return next != nullptr ? next(fn, arg, dso) : -1;
}

extern "C" int munmap(void* address, size_t length)
{
    const int result = static_cast<int>(syscall(SYS_munmap, address, length));
    if (result == 0) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(address);
        HeldLock lock;
        ForgetHeld(start, PageEnd(start, length));
    }
    return result;
}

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
    const TestSupport::InstanceCreateInfo info;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result =
        Get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info.info, nullptr, &instance);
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
    const TestSupport::DeviceCreateInfo info;
    VkDevice device = VK_NULL_HANDLE;
    if (Get<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &info.info, nullptr, &device) != VK_SUCCESS) {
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

// ---- process exit while another thread is inside the driver ---------------

struct Submitter {
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    PFN_vkAllocateCommandBuffers allocate = nullptr;
    PFN_vkBeginCommandBuffer begin = nullptr;
    PFN_vkEndCommandBuffer end = nullptr;
    PFN_vkQueueSubmit submit = nullptr;
    PFN_vkWaitForFences wait = nullptr;
    PFN_vkResetFences reset = nullptr;
    PFN_vkCreateFence createFence = nullptr;
    Worker started;
};

// Allocates, records, submits and waits for ever: whichever of these calls
// it is in when main returns, the process must still end cleanly.
void* SubmitterMain(void* arg)
{
    Submitter& s = *static_cast<Submitter*>(arg);
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (s.createFence(s.device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) {
        SetStage(s.started, 1);
        return nullptr;
    }
    for (;;) {
        VkCommandBufferAllocateInfo allocInfo{};
        allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocInfo.commandPool = s.pool;
        allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocInfo.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        if (s.allocate(s.device, &allocInfo, &cmd) != VK_SUCCESS) {
            break;
        }
        VkCommandBufferBeginInfo beginInfo{};
        beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (s.begin(cmd, &beginInfo) != VK_SUCCESS || s.end(cmd) != VK_SUCCESS) {
            break;
        }
        VkSubmitInfo submitInfo{};
        submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submitInfo.commandBufferCount = 1;
        submitInfo.pCommandBuffers = &cmd;
        if (s.submit(s.queue, 1, &submitInfo, fence) != VK_SUCCESS ||
            s.wait(s.device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS || s.reset(s.device, 1, &fence) != VK_SUCCESS) {
            break;
        }
        // Command buffers are never freed: the pool only grows while the
        // process lives, which is short.
        SetStage(s.started, 1);
    }
    // A refusal late in the exit is fine; the thread just stays out of the
    // driver from here on.
    SetStage(s.started, 1);
    return nullptr;
}

int ExitDuringSubmission()
{
    VkInstance instance = CreateInstance();
    if (instance == VK_NULL_HANDLE) {
        return 40;
    }
    static Submitter s;
    s.device = CreateDevice(instance);
    if (s.device == VK_NULL_HANDLE) {
        return 41;
    }
    auto gdpa = Get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
    auto dev = [&](const char* name) { return gdpa(s.device, name); };
    reinterpret_cast<PFN_vkGetDeviceQueue>(dev("vkGetDeviceQueue"))(s.device, 0, 0, &s.queue);
    s.allocate = reinterpret_cast<PFN_vkAllocateCommandBuffers>(dev("vkAllocateCommandBuffers"));
    s.begin = reinterpret_cast<PFN_vkBeginCommandBuffer>(dev("vkBeginCommandBuffer"));
    s.end = reinterpret_cast<PFN_vkEndCommandBuffer>(dev("vkEndCommandBuffer"));
    s.submit = reinterpret_cast<PFN_vkQueueSubmit>(dev("vkQueueSubmit"));
    s.wait = reinterpret_cast<PFN_vkWaitForFences>(dev("vkWaitForFences"));
    s.reset = reinterpret_cast<PFN_vkResetFences>(dev("vkResetFences"));
    s.createFence = reinterpret_cast<PFN_vkCreateFence>(dev("vkCreateFence"));
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    if (reinterpret_cast<PFN_vkCreateCommandPool>(dev("vkCreateCommandPool"))(s.device, &poolInfo, nullptr, &s.pool) !=
        VK_SUCCESS) {
        return 42;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SubmitterMain, &s) != 0) {
        return 43;
    }
    pthread_detach(thread);
    // Return only once the thread is at work, so that the exit meets it
    // inside the driver.
    AwaitStage(s.started, 1);
    return 0;
}

// ---- host memory over many submissions -----------------------------------

// A size line of /proc/self/status ("VmRSS:", "RssAnon:") in KiB; -1 when
// it cannot be read.
long StatusKiB(const char* field)
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(field);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, field, length) == 0) {
            kib = std::strtol(line + length, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// The resident set.
long ResidentKiB()
{
    return StatusKiB("VmRSS:");
}

// The process's anonymous resident memory (its heaps and mappings of no
// file): what a submission could leave behind.  Pages of the driver's and
// its libraries' code and data files come and go with what runs and the
// page cache, whatever the submissions keep.
long AnonymousKiB()
{
    return StatusKiB("RssAnon:");
}

// Whether the driver's load-time glslang warm-up may still be to come or
// at work: its thread waits as "glsl-warm-wait" and compiles as
// "glsl-warm-up", and until it has named itself it carries the name of the
// thread that loaded the driver, as no other thread of this process does.
bool GlslangWarming()
{
    char own[32] = {};
    if (pthread_getname_np(pthread_self(), own, sizeof(own)) != 0) {
        return true;
    }
    const int self = static_cast<int>(gettid());
    bool warming = false;
    const bool scanned = TestSupport::VisitThreads([&](int id, const char* comm) {
        warming = std::strcmp(comm, "glsl-warm-wait") == 0 || std::strcmp(comm, "glsl-warm-up") == 0 ||
                  (id != self && std::strcmp(comm, own) == 0);
        return !warming;
    });
    return !scanned || warming;
}

// Re-submits one recorded command buffer and waits for it, as a frame loop
// does, and prints the resident set after the first thousand submissions
// and after the last: "<submissions> <KiB>" per line.
int SubmissionResidentSet(long submissions)
{
    VkInstance instance = CreateInstance();
    if (instance == VK_NULL_HANDLE) {
        return 50;
    }
    // The driver builds glslang's tables once on a thread of its own a
    // moment after it is loaded; that growth (some 23 MiB) is not the
    // submissions': the count starts once the thread is gone (within a
    // minute even on a loaded machine).
    for (int i = 0; i < 6000 && GlslangWarming(); ++i) {
        usleep(10000);
    }
    if (GlslangWarming()) {
        std::fprintf(stderr, "client: the glslang warm-up did not end\n");
        return 56;
    }
    VkDevice device = CreateDevice(instance);
    if (device == VK_NULL_HANDLE) {
        return 51;
    }
    auto gdpa = Get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
    auto dev = [&](const char* name) { return gdpa(device, name); };
    VkQueue queue = VK_NULL_HANDLE;
    reinterpret_cast<PFN_vkGetDeviceQueue>(dev("vkGetDeviceQueue"))(device, 0, 0, &queue);
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (reinterpret_cast<PFN_vkCreateCommandPool>(dev("vkCreateCommandPool"))(device, &poolInfo, nullptr, &pool) !=
        VK_SUCCESS) {
        return 52;
    }
    VkCommandBufferAllocateInfo allocInfo{};
    allocInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocInfo.commandPool = pool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (reinterpret_cast<PFN_vkAllocateCommandBuffers>(dev("vkAllocateCommandBuffers"))(device, &allocInfo, &cmd) !=
            VK_SUCCESS ||
        reinterpret_cast<PFN_vkBeginCommandBuffer>(dev("vkBeginCommandBuffer"))(cmd, &beginInfo) != VK_SUCCESS) {
        return 53;
    }
    // A recorded command list, not only an empty buffer.
    reinterpret_cast<PFN_vkCmdPipelineBarrier>(dev("vkCmdPipelineBarrier"))(
        cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 0,
        nullptr);
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (reinterpret_cast<PFN_vkEndCommandBuffer>(dev("vkEndCommandBuffer"))(cmd) != VK_SUCCESS ||
        reinterpret_cast<PFN_vkCreateFence>(dev("vkCreateFence"))(device, &fenceInfo, nullptr, &fence) !=
            VK_SUCCESS) {
        return 54;
    }
    auto submit = reinterpret_cast<PFN_vkQueueSubmit>(dev("vkQueueSubmit"));
    auto wait = reinterpret_cast<PFN_vkWaitForFences>(dev("vkWaitForFences"));
    auto reset = reinterpret_cast<PFN_vkResetFences>(dev("vkResetFences"));
    VkSubmitInfo submitInfo{};
    submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &cmd;
    for (long i = 1; i <= submissions; ++i) {
        if (submit(queue, 1, &submitInfo, fence) != VK_SUCCESS ||
            wait(device, 1, &fence, VK_TRUE, 10000000000ULL) != VK_SUCCESS || reset(device, 1, &fence) != VK_SUCCESS) {
            std::fprintf(stderr, "client: submission %ld failed\n", i);
            return 55;
        }
        if (i == 1000 || i == submissions) {
            std::printf("%ld %ld\n", i, AnonymousKiB());
        }
    }
    reinterpret_cast<PFN_vkDestroyFence>(dev("vkDestroyFence"))(device, fence, nullptr);
    reinterpret_cast<PFN_vkDestroyCommandPool>(dev("vkDestroyCommandPool"))(device, pool, nullptr);
    reinterpret_cast<PFN_vkDestroyDevice>(dev("vkDestroyDevice"))(device, nullptr);
    DestroyInstance(instance);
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

// ---- unloads while the driver's load-time work runs -------------------------

// Waits (at most about six seconds) until the driver's load-time compile
// runs, or has run: its thread waits as "glsl-warm-wait", then compiles as
// "glsl-warm-up", which a poller on a busy machine may miss altogether.
// The wait name must have been seen first, since a thread that has not
// named itself yet still carries its creator's name.  False when the
// compile never began.
bool AwaitLoadTimeCompile()
{
    bool waitSeen = false;
    for (int k = 0; k < 6000; ++k) {
        if (TestSupport::HasThreadNamed("glsl-warm-up")) {
            return true;
        }
        if (TestSupport::HasThreadNamed("glsl-warm-wait")) {
            waitSeen = true;
        } else if (waitSeen) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Exits with an instance alive once the load-time compile runs: the
// driver's teardown at exit must wait for it before anything it uses goes.
int ExitWhileCompiling()
{
    VkInstance instance = CreateInstance();
    if (instance == VK_NULL_HANDLE) {
        return 60;
    }
    if (!AwaitLoadTimeCompile()) {
        std::fprintf(stderr, "client: the load-time compile never began\n");
        return 61;
    }
    std::exit(0);
}

// Each round loads the driver twice and unloads it again: through the
// loader (an instance made and destroyed) and by hand (dlopen, then
// dlclose).  Both unload while the driver's load-time compile still waits
// to start; every fourth round's hand-made one waits until the compile has
// begun and unloads while it runs.
int UnloadAfterInstance(const char* driverPath, long rounds)
{
    for (long i = 0; i < rounds; ++i) {
        VkInstance instance = CreateInstance();
        if (instance == VK_NULL_HANDLE) {
            return 40;
        }
        DestroyInstance(instance);
        void* driver = dlopen(driverPath, RTLD_NOW | RTLD_LOCAL);
        if (driver == nullptr) {
            std::fprintf(stderr, "client: %s\n", dlerror());
            return 41;
        }
        if (i % 4 == 3 && !AwaitLoadTimeCompile()) {
            std::fprintf(stderr, "client: the load-time compile never began\n");
            return 43;
        }
        dlclose(driver);
        if (dlopen(driverPath, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
            std::fprintf(stderr, "client: the driver is still loaded\n");
            return 42;
        }
    }
    return 0;
}

// ---- the driver loaded and unloaded over and over ----------------------

long CountLines(const char* path)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    long lines = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        lines += c == '\n' ? 1 : 0;
    }
    std::fclose(file);
    return lines;
}

long OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// Thread-specific keys the process could still make (of its 1,024), made
// and deleted again to count them.
long FreeThreadKeys()
{
    pthread_key_t keys[1024];
    long n = 0;
    while (n < 1024 && pthread_key_create(&keys[n], nullptr) == 0) {
        ++n;
    }
    for (long i = 0; i < n; ++i) {
        pthread_key_delete(keys[i]);
    }
    return n;
}

// The process's heap in use, in KiB: the sanitizer allocator's count of
// live blocks under a sanitizer, else the C library's.
long HeapInUseKiB()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#endif
}

// Buffers made, bound to memory of their own and freed, as an application's
// frames do: what a bind leaves the device holding must go with it.
bool BindCycles(VkInstance instance, VkDevice device, int cycles)
{
    const auto createBuffer = Get<PFN_vkCreateBuffer>(instance, "vkCreateBuffer");
    const auto requirements = Get<PFN_vkGetBufferMemoryRequirements>(instance, "vkGetBufferMemoryRequirements");
    const auto allocate = Get<PFN_vkAllocateMemory>(instance, "vkAllocateMemory");
    const auto bind = Get<PFN_vkBindBufferMemory>(instance, "vkBindBufferMemory");
    const auto destroyBuffer = Get<PFN_vkDestroyBuffer>(instance, "vkDestroyBuffer");
    const auto freeMemory = Get<PFN_vkFreeMemory>(instance, "vkFreeMemory");
    for (int i = 0; i < cycles; ++i) {
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 65536u << (i % 4);
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        if (createBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements needs = {};
        requirements(device, buffer, &needs);
        VkMemoryAllocateInfo memory = {};
        memory.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        memory.allocationSize = needs.size;
        memory.memoryTypeIndex = static_cast<uint32_t>(__builtin_ctz(needs.memoryTypeBits | 0x80000000u));
        VkDeviceMemory bound = VK_NULL_HANDLE;
        const bool ok = allocate(device, &memory, nullptr, &bound) == VK_SUCCESS &&
                        bind(device, buffer, bound, 0) == VK_SUCCESS;
        destroyBuffer(device, buffer, nullptr);
        if (bound != VK_NULL_HANDLE) {
            freeMemory(device, bound, nullptr);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Instance after instance, each with a device that binds buffers to memory,
// each destroyed before the next, so that the loader unloads the driver
// every time (checked: it is gone after each); before the first round,
// after round `warm` and every 250 after it, and after the last, "<round>
// <mappings> <resident KiB> <descriptors> <free thread keys> <mappings the
// libraries hold> <KiB they hold> <KiB of them resident> <heap KiB in
// use> <exit handlers registered so far>".
int ReloadCycles(const char* driverPath, long rounds, long warm)
{
    const auto report = [](long round) {
        long held = 0;
        long heldKiB = 0;
        HeldMappings(held, heldKiB);
        std::printf("%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld\n", round, CountLines("/proc/self/maps"), ResidentKiB(),
                    OpenDescriptors(), FreeThreadKeys(), held, heldKiB, HeldResidentKiB(), HeapInUseKiB(),
                    g_exitRegistrations.load());
        std::fflush(stdout);
    };
    report(0);
    for (long round = 1; round <= rounds; ++round) {
        VkInstance instance = CreateInstance();
        if (instance == VK_NULL_HANDLE) {
            std::fprintf(stderr, "client: no instance in round %ld\n", round);
            return 60;
        }
        VkDevice device = CreateDevice(instance);
        if (device == VK_NULL_HANDLE) {
            std::fprintf(stderr, "client: no device in round %ld\n", round);
            return 61;
        }
        if (!BindCycles(instance, device, 8)) {
            std::fprintf(stderr, "client: a buffer was not bound in round %ld\n", round);
            return 63;
        }
        // The instance is this driver's: gone after the round tells only then.
        void* loaded = dlopen(driverPath, RTLD_NOW | RTLD_NOLOAD);
        if (loaded == nullptr) {
            std::fprintf(stderr, "client: the driver was not loaded in round %ld\n", round);
            return 64;
        }
        dlclose(loaded);
        Get<PFN_vkDestroyDevice>(instance, "vkDestroyDevice")(device, nullptr);
        DestroyInstance(instance);
        if (dlopen(driverPath, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
            std::fprintf(stderr, "client: the driver is still loaded after round %ld\n", round);
            return 62;
        }
        if (round == rounds || (round >= warm && (round - warm) % 250 == 0)) {
            report(round);
        }
    }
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
    if (std::strcmp(argv[1], "exit-during-submission") == 0) {
        return ExitDuringSubmission();
    }
    if (std::strcmp(argv[1], "submission-resident-set") == 0 && argc == 3) {
        return SubmissionResidentSet(std::strtol(argv[2], nullptr, 10));
    }
    if (std::strcmp(argv[1], "unload-after-instance") == 0 && argc == 4) {
        return UnloadAfterInstance(argv[2], std::strtol(argv[3], nullptr, 10));
    }
    if (std::strcmp(argv[1], "exit-while-compiling") == 0) {
        return ExitWhileCompiling();
    }
    if (std::strcmp(argv[1], "reload-cycles") == 0 && argc == 5) {
        return ReloadCycles(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
    }
    if (std::strcmp(argv[1], "own-output") == 0) {
        return OwnOutput();
    }
    return 2;
}
