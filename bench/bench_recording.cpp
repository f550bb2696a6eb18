// Recording and synchronisation costs as an application meets them, through
// the system's Vulkan loader: ours on the emulated device against Mesa's
// lavapipe (when mesa-vulkan-drivers is installed; the benchmark script
// installs it) in the same run.  Each side runs in a fresh process of its
// own with only its manifest visible, the two alternating round by round;
// every row reports the median of the rounds' times per operation, the
// range over the rounds, and ours/lavapipe.  A measuring process times
// nothing before the driver's load-time compiler warm-up has ended.
//
// Rows (one operation each):
//  - begin + end of a command buffer already recorded once (the implicit
//    reset of a pool created with the reset bit);
//  - vkResetCommandBuffer of a recorded buffer;
//  - vkResetCommandPool of a pool whose 100 buffers were recorded;
//  - vkAllocateCommandBuffers + vkFreeCommandBuffers of 100 buffers;
//  - vkCreateRenderPass + vkDestroyRenderPass (colour + depth, one subpass,
//    one external dependency);
//  - vkUpdateDescriptorSets of one uniform-buffer descriptor; allocate +
//    update + free of such a set; vkAllocateDescriptorSets of one set;
//  - vkCmdDraw and vkCmdDrawIndexed with the pipeline and dynamic state
//    bound and nothing changed since the previous draw, and vkCmdDraw after
//    a vkCmdSetViewport, a vkCmdPushConstants or a vkCmdBindDescriptorSets
//    that changes what the fragment stage reads (the time of the draws and
//    of the vkEndCommandBuffer after them, per draw);
//  - vkCreateImage + bind + vkDestroyImage over six shapes in turn, and
//    image view create + destroy over five ranges and types in turn;
//  - recording vkCmdCopyBufferToImage and vkCmdClearColorImage of a
//    128 x 128 RGBA8 image (per command, with the vkEndCommandBuffer);
//  - timeline vkSignalSemaphore + vkWaitSemaphores on one thread;
//  - host vkSetEvent + vkResetEvent;
//  - an empty vkQueueSubmit, and one with a fence waited for and reset;
//  - the cases of vkoverhead (an open-source overhead microbenchmark) that
//    miss their goals, recorded the same way: vkCmdDrawIndexed with
//    sixteen vertex buffers bound after a vkCmdBindPipeline of the next of
//    four pipelines whose one or sixteen vertex attributes differ, and
//    with sixteen attributes and nothing changed (its draw_1vattrib_change,
//    draw_16vattrib_change, draw_16vattrib); a render pass that clears,
//    begun and ended around one draw (draw_rp_begin_end); writes of whole
//    arrays of 16 combined image samplers, sampled images and uniform
//    texel buffers and of 8 storage images and storage texel buffers
//    (descriptor_16combined_sampler ... descriptor_16imagebuffer, which
//    writes as many storage descriptors as a stage may use, 8 at most),
//    and a copy of a set's 12 uniform-buffer descriptors
//    (descriptor_copy_12ubo); its descriptor_1ubo is the one-UBO update.
// Beside the times, the host memory a command buffer holds once it has
// begun (and ended) with nothing recorded: the growth of the process's
// anonymous resident memory over 1,000 such buffers, per buffer, measured
// in a process of its own without a warm-up pass, so that no memory freed
// by an earlier row is reused and hides the cost.  Device memory is not in
// it (the emulated device's memory is shared memory, lavapipe's is its own
// allocations, as an application would count them).
//
// `bench_recording --child ROW ITERATIONS` runs one row in this process
// against whichever driver the loader finds (the way to take instruction
// counts: valgrind --tool=callgrind bench_recording --child ...).
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "bench_child.h"
#include "bench_shaders.h"

namespace {

PFN_vkGetInstanceProcAddr g_gipa = nullptr;

#define KREL_BENCH_FUNCS(X)                                                                                        \
    X(GetDeviceProcAddr) X(GetDeviceQueue) X(CreateCommandPool) X(DestroyCommandPool) X(ResetCommandPool)         \
    X(AllocateCommandBuffers) X(FreeCommandBuffers) X(BeginCommandBuffer) X(EndCommandBuffer)                    \
    X(ResetCommandBuffer) X(CreateRenderPass) X(DestroyRenderPass) X(CreateSemaphore) X(DestroySemaphore)        \
    X(SignalSemaphore) X(WaitSemaphores) X(CreateEvent) X(DestroyEvent) X(SetEvent) X(ResetEvent)                \
    X(QueueSubmit) X(CreateFence) X(DestroyFence) X(WaitForFences) X(ResetFences) X(DeviceWaitIdle)          \
    X(GetPhysicalDeviceMemoryProperties) X(CreateDescriptorSetLayout) X(DestroyDescriptorSetLayout)             \
    X(CreateDescriptorPool) X(DestroyDescriptorPool) X(ResetDescriptorPool) X(AllocateDescriptorSets)           \
    X(FreeDescriptorSets) X(UpdateDescriptorSets) X(CreateBuffer) X(DestroyBuffer)                              \
    X(GetBufferMemoryRequirements) X(AllocateMemory) X(FreeMemory) X(BindBufferMemory) X(CreateImage)           \
    X(DestroyImage) X(GetImageMemoryRequirements) X(BindImageMemory) X(CreateImageView) X(DestroyImageView)     \
    X(CreateFramebuffer) X(DestroyFramebuffer) X(CreateShaderModule) X(DestroyShaderModule)                     \
    X(CreatePipelineLayout) X(DestroyPipelineLayout) X(CreateGraphicsPipelines) X(DestroyPipeline)             \
    X(CmdBeginRenderPass) X(CmdEndRenderPass) X(CmdBindPipeline) X(CmdSetViewport) X(CmdSetScissor)            \
    X(CmdBindIndexBuffer) X(CmdDraw) X(CmdDrawIndexed) X(CmdPushConstants) X(CmdBindDescriptorSets)            \
    X(CmdCopyBufferToImage) X(CmdClearColorImage) X(CmdBindVertexBuffers) X(CreateSampler) X(DestroySampler)     \
    X(CreateBufferView) X(DestroyBufferView)

struct Vk {
#define KREL_BENCH_MEMBER(name) PFN_vk##name name = nullptr;
    KREL_BENCH_FUNCS(KREL_BENCH_MEMBER)
#undef KREL_BENCH_MEMBER
};

struct Session {
    Vk vk;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    bool timeline = false;
};

bool Open(Session& s)
{
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        return false;
    }
    g_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    if (g_gipa == nullptr) {
        return false;
    }
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features12.timelineSemaphore = VK_TRUE;
    // A driver without the feature still runs every other row.
    BenchChild::OneQueueDevice made;
    if (BenchChild::CreateOneQueueDevice(g_gipa, made, nullptr, {&features12, nullptr}) != nullptr) {
        return false;
    }
    s.instance = made.instance;
    s.gpu = made.gpu;
    s.device = made.device;
    s.timeline = made.deviceChain == &features12;
#define KREL_BENCH_LOAD(name) \
    s.vk.name = reinterpret_cast<PFN_vk##name>(g_gipa(s.instance, "vk" #name));
    KREL_BENCH_FUNCS(KREL_BENCH_LOAD)
#undef KREL_BENCH_LOAD
    // Device-level entries straight from the driver, as an application
    // that cares about call cost takes them.
#define KREL_BENCH_DEVICE_LOAD(name)                                                                  \
    if (auto f = reinterpret_cast<PFN_vk##name>(s.vk.GetDeviceProcAddr(s.device, "vk" #name))) { \
        s.vk.name = f;                                                                              \
    }
    KREL_BENCH_FUNCS(KREL_BENCH_DEVICE_LOAD)
#undef KREL_BENCH_DEVICE_LOAD
    s.vk.GetDeviceQueue(s.device, 0, 0, &s.queue);
    return true;
}

void Close(Session& s)
{
    if (s.device != VK_NULL_HANDLE) {
        s.vk.DeviceWaitIdle(s.device);
    }
    BenchChild::DestroyOneQueueDevice(g_gipa, s.instance, s.device);
    s.instance = VK_NULL_HANDLE;
    s.device = VK_NULL_HANDLE;
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// ---- the rows: each returns ns per operation over `n` operations, or < 0
// when the driver cannot run it --------------------------------------------

constexpr uint32_t kPoolBuffers = 100;

struct Pool {
    Session& s;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> buffers;
    Pool(Session& session, uint32_t count) : s(session), buffers(count)
    {
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                     VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
        if (s.vk.CreateCommandPool(s.device, &info, nullptr, &pool) != VK_SUCCESS) {
            pool = VK_NULL_HANDLE;
            return;
        }
        if (count != 0) {
            VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                              VK_COMMAND_BUFFER_LEVEL_PRIMARY, count};
            if (s.vk.AllocateCommandBuffers(s.device, &alloc, buffers.data()) != VK_SUCCESS) {
                buffers.clear();
            }
        }
    }
    ~Pool()
    {
        if (pool != VK_NULL_HANDLE) {
            s.vk.DestroyCommandPool(s.device, pool, nullptr);
        }
    }
    void Record(VkCommandBuffer b)
    {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
        (void)s.vk.BeginCommandBuffer(b, &begin);
        (void)s.vk.EndCommandBuffer(b);
    }
};

double BeginEnd(Session& s, int n)
{
    Pool p(s, 1);
    if (p.buffers.empty()) {
        return -1;
    }
    p.Record(p.buffers[0]);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        p.Record(p.buffers[0]);
    }
    return Since(t0) / n;
}

double ResetBuffer(Session& s, int n)
{
    Pool p(s, kPoolBuffers);
    if (p.buffers.empty()) {
        return -1;
    }
    double total = 0;
    int done = 0;
    while (done < n) {
        for (VkCommandBuffer b : p.buffers) {
            p.Record(b);
        }
        const auto t0 = Clock::now();
        for (VkCommandBuffer b : p.buffers) {
            (void)s.vk.ResetCommandBuffer(b, 0);
        }
        total += Since(t0);
        done += static_cast<int>(p.buffers.size());
    }
    return total / done;
}

double ResetPool(Session& s, int n)
{
    Pool p(s, kPoolBuffers);
    if (p.buffers.empty()) {
        return -1;
    }
    double total = 0;
    for (int i = 0; i < n; ++i) {
        for (VkCommandBuffer b : p.buffers) {
            p.Record(b);
        }
        const auto t0 = Clock::now();
        (void)s.vk.ResetCommandPool(s.device, p.pool, 0);
        total += Since(t0);
    }
    return total / n;
}

double AllocateFree(Session& s, int n)
{
    Pool p(s, 0);
    if (p.pool == VK_NULL_HANDLE) {
        return -1;
    }
    std::vector<VkCommandBuffer> buffers(kPoolBuffers);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p.pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, kPoolBuffers};
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (s.vk.AllocateCommandBuffers(s.device, &alloc, buffers.data()) != VK_SUCCESS) {
            return -1;
        }
        s.vk.FreeCommandBuffers(s.device, p.pool, kPoolBuffers, buffers.data());
    }
    return Since(t0) / n;
}

double RenderPass(Session& s, int n)
{
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[1] = attachments[0];
    attachments[1].format = VK_FORMAT_D24_UNORM_S8_UINT;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    subpass.pDepthStencilAttachment = &depth;
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        VkRenderPass pass = VK_NULL_HANDLE;
        if (s.vk.CreateRenderPass(s.device, &info, nullptr, &pass) != VK_SUCCESS) {
            return -1;
        }
        s.vk.DestroyRenderPass(s.device, pass, nullptr);
    }
    return Since(t0) / n;
}

// Bytes of anonymous resident memory per command buffer that has begun
// and ended once, over `n` buffers of one pool.
double HeldPerBuffer(Session& s, int n)
{
    Pool p(s, 0);
    if (p.pool == VK_NULL_HANDLE || n <= 0) {
        return -1;
    }
    std::vector<VkCommandBuffer> buffers(static_cast<size_t>(n));
    const long before = BenchChild::StatusKiB("RssAnon:");
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p.pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, static_cast<uint32_t>(n)};
    if (s.vk.AllocateCommandBuffers(s.device, &alloc, buffers.data()) != VK_SUCCESS) {
        return -1;
    }
    for (VkCommandBuffer b : buffers) {
        p.Record(b);
    }
    const long after = BenchChild::StatusKiB("RssAnon:");
    s.vk.FreeCommandBuffers(s.device, p.pool, static_cast<uint32_t>(n), buffers.data());
    if (before < 0 || after < 0) {
        return -1;
    }
    return static_cast<double>(after - before) * 1024.0 / n;
}

// ---- synchronisation rows: they only measure --------------------------------

double TimelineSignalWait(Session& s, int n)
{
    if (!s.timeline) {
        return -1;
    }
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
                                   0};
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore sem = VK_NULL_HANDLE;
    if (s.vk.CreateSemaphore(s.device, &info, nullptr, &sem) != VK_SUCCESS) {
        return -1;
    }
    double ns = 0;
    const auto t0 = Clock::now();
    for (int i = 1; i <= n; ++i) {
        const uint64_t value = static_cast<uint64_t>(i);
        VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, sem, value};
        VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &sem, &value};
        if (s.vk.SignalSemaphore(s.device, &signal) != VK_SUCCESS ||
            s.vk.WaitSemaphores(s.device, &wait, UINT64_MAX) != VK_SUCCESS) {
            ns = -1;
            break;
        }
    }
    if (ns == 0) {
        ns = Since(t0) / n;
    }
    s.vk.DestroySemaphore(s.device, sem, nullptr);
    return ns;
}

double SetResetEvent(Session& s, int n)
{
    VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO, nullptr, 0};
    VkEvent event = VK_NULL_HANDLE;
    if (s.vk.CreateEvent(s.device, &info, nullptr, &event) != VK_SUCCESS) {
        return -1;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        (void)s.vk.SetEvent(s.device, event);
        (void)s.vk.ResetEvent(s.device, event);
    }
    const double ns = Since(t0) / n;
    s.vk.DestroyEvent(s.device, event, nullptr);
    return ns;
}

double EmptySubmit(Session& s, int n)
{
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (s.vk.QueueSubmit(s.queue, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) {
            return -1;
        }
    }
    const double ns = Since(t0) / n;
    s.vk.DeviceWaitIdle(s.device);
    return ns;
}

double SubmitFenceWait(Session& s, int n)
{
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    if (s.vk.CreateFence(s.device, &info, nullptr, &fence) != VK_SUCCESS) {
        return -1;
    }
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    double ns = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (s.vk.QueueSubmit(s.queue, 1, &submit, fence) != VK_SUCCESS ||
            s.vk.WaitForFences(s.device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS ||
            s.vk.ResetFences(s.device, 1, &fence) != VK_SUCCESS) {
            ns = -1;
            break;
        }
    }
    if (ns == 0) {
        ns = Since(t0) / n;
    }
    s.vk.DestroyFence(s.device, fence, nullptr);
    return ns;
}

// ---- descriptor rows: one uniform-buffer binding ------------------------------

// A buffer of `size` bytes bound to host-visible memory; false when the
// driver offers no such memory.
struct BoundBuffer {
    Session& s;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    BoundBuffer(Session& session, VkDeviceSize size, VkBufferUsageFlags usage) : s(session)
    {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        if (s.vk.CreateBuffer(s.device, &info, nullptr, &buffer) != VK_SUCCESS) {
            buffer = VK_NULL_HANDLE;
            return;
        }
        VkMemoryRequirements needs{};
        s.vk.GetBufferMemoryRequirements(s.device, buffer, &needs);
        const uint32_t type = MemoryType(s, needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
        if (type == UINT32_MAX || s.vk.AllocateMemory(s.device, &alloc, nullptr, &memory) != VK_SUCCESS ||
            s.vk.BindBufferMemory(s.device, buffer, memory, 0) != VK_SUCCESS) {
            Release();
        }
    }
    ~BoundBuffer() { Release(); }
    void Release()
    {
        if (buffer != VK_NULL_HANDLE) {
            s.vk.DestroyBuffer(s.device, buffer, nullptr);
            buffer = VK_NULL_HANDLE;
        }
        if (memory != VK_NULL_HANDLE) {
            s.vk.FreeMemory(s.device, memory, nullptr);
            memory = VK_NULL_HANDLE;
        }
    }
    static uint32_t MemoryType(Session& s, uint32_t allowed, VkMemoryPropertyFlags wanted)
    {
        VkPhysicalDeviceMemoryProperties properties{};
        s.vk.GetPhysicalDeviceMemoryProperties(s.gpu, &properties);
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            if ((allowed & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        return UINT32_MAX;
    }
};

// Gives `image` memory of the first type it allows and binds it; memory
// that was allocated stays in *memory for the caller to free, bound or not.
bool BindImageMemory(Session& s, VkImage image, VkDeviceMemory* memory)
{
    VkMemoryRequirements needs{};
    s.vk.GetImageMemoryRequirements(s.device, image, &needs);
    const uint32_t type = BoundBuffer::MemoryType(s, needs.memoryTypeBits, 0);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
    if (type == UINT32_MAX || s.vk.AllocateMemory(s.device, &alloc, nullptr, memory) != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return false;
    }
    return s.vk.BindImageMemory(s.device, image, *memory, 0) == VK_SUCCESS;
}

// A set layout of one uniform buffer, a pool of `sets` such sets (free
// allowed when `freeable`) and a buffer to point them at.
struct UniformSets {
    Session& s;
    BoundBuffer uniforms;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    UniformSets(Session& session, uint32_t sets, bool freeable)
        : s(session), uniforms(session, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)
    {
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL_GRAPHICS,
                                             nullptr};
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                             &binding};
        if (s.vk.CreateDescriptorSetLayout(s.device, &info, nullptr, &layout) != VK_SUCCESS) {
            layout = VK_NULL_HANDLE;
            return;
        }
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets};
        const VkDescriptorPoolCreateFlags flags =
            freeable ? VkDescriptorPoolCreateFlags{VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT} : 0u;
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, flags, sets, 1,
                                            &size};
        if (s.vk.CreateDescriptorPool(s.device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
            pool = VK_NULL_HANDLE;
        }
    }
    ~UniformSets()
    {
        if (pool != VK_NULL_HANDLE) {
            s.vk.DestroyDescriptorPool(s.device, pool, nullptr);
        }
        if (layout != VK_NULL_HANDLE) {
            s.vk.DestroyDescriptorSetLayout(s.device, layout, nullptr);
        }
    }
    bool Ready() const { return pool != VK_NULL_HANDLE && uniforms.buffer != VK_NULL_HANDLE; }
    VkDescriptorSet Allocate()
    {
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &layout};
        VkDescriptorSet set = VK_NULL_HANDLE;
        return s.vk.AllocateDescriptorSets(s.device, &info, &set) == VK_SUCCESS ? set : VK_NULL_HANDLE;
    }
    void Write(VkDescriptorSet set, VkDeviceSize offset)
    {
        const VkDescriptorBufferInfo range{uniforms.buffer, offset, 64};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &range;
        s.vk.UpdateDescriptorSets(s.device, 1, &write, 0, nullptr);
    }
};

double DescriptorUpdate(Session& s, int n)
{
    UniformSets sets(s, 1, false);
    VkDescriptorSet set = sets.Ready() ? sets.Allocate() : VK_NULL_HANDLE;
    if (set == VK_NULL_HANDLE) {
        return -1;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Two offsets in turn, so that every write changes the descriptor.
        sets.Write(set, (i & 1) * 64);
    }
    return Since(t0) / n;
}

double DescriptorAllocateUpdateFree(Session& s, int n)
{
    UniformSets sets(s, 1, true);
    if (!sets.Ready()) {
        return -1;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        VkDescriptorSet set = sets.Allocate();
        if (set == VK_NULL_HANDLE) {
            return -1;
        }
        sets.Write(set, 0);
        (void)s.vk.FreeDescriptorSets(s.device, sets.pool, 1, &set);
    }
    return Since(t0) / n;
}

constexpr uint32_t kPoolSets = 100;

// One vkAllocateDescriptorSets per set, 100 sets; the pool reset between
// the batches is not timed.
double DescriptorAllocate(Session& s, int n)
{
    UniformSets sets(s, kPoolSets, false);
    if (!sets.Ready()) {
        return -1;
    }
    double total = 0;
    int done = 0;
    while (done < n) {
        const auto t0 = Clock::now();
        for (uint32_t i = 0; i < kPoolSets; ++i) {
            if (sets.Allocate() == VK_NULL_HANDLE) {
                return -1;
            }
        }
        total += Since(t0);
        done += static_cast<int>(kPoolSets);
        (void)s.vk.ResetDescriptorPool(s.device, sets.pool, 0);
    }
    return total / done;
}

// ---- draw rows: a 64 x 64 colour target, a pipeline without vertex input ----------

struct DrawTarget {
    Session& s;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    // The same pass clearing its colour when it begins (compatible with
    // pass, so the framebuffer and pipelines serve both).
    VkRenderPass clearPass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // With a set layout, the pipeline's fragment stage reads a uniform
    // buffer of set 0 and a push constant (kPushBytes).
    VkDescriptorSetLayout sets = VK_NULL_HANDLE;
    static constexpr uint32_t kSize = 64;
    static constexpr uint32_t kPushBytes = 16;

    explicit DrawTarget(Session& session, VkDescriptorSetLayout setLayout = VK_NULL_HANDLE)
        : s(session), sets(setLayout)
    {
        if (MakeImage() && MakePass() && MakePipeline()) {
            return;
        }
        Release();
    }
    ~DrawTarget() { Release(); }
    bool Ready() const { return pipeline != VK_NULL_HANDLE; }

    bool MakeImage()
    {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {kSize, kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (s.vk.CreateImage(s.device, &info, nullptr, &image) != VK_SUCCESS) {
            image = VK_NULL_HANDLE;
            return false;
        }
        if (!BindImageMemory(s, image, &memory)) {
            return false;
        }
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = info.format;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (s.vk.CreateImageView(s.device, &viewInfo, nullptr, &view) != VK_SUCCESS) {
            view = VK_NULL_HANDLE;
            return false;
        }
        return true;
    }

    bool MakePass()
    {
        VkAttachmentDescription colour{};
        colour.format = VK_FORMAT_R8G8B8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        if (s.vk.CreateRenderPass(s.device, &info, nullptr, &pass) != VK_SUCCESS) {
            pass = VK_NULL_HANDLE;
            return false;
        }
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        if (s.vk.CreateRenderPass(s.device, &info, nullptr, &clearPass) != VK_SUCCESS) {
            clearPass = VK_NULL_HANDLE;
            return false;
        }
        VkFramebufferCreateInfo fbInfo{};
        fbInfo.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fbInfo.renderPass = pass;
        fbInfo.attachmentCount = 1;
        fbInfo.pAttachments = &view;
        fbInfo.width = kSize;
        fbInfo.height = kSize;
        fbInfo.layers = 1;
        if (s.vk.CreateFramebuffer(s.device, &fbInfo, nullptr, &framebuffer) != VK_SUCCESS) {
            framebuffer = VK_NULL_HANDLE;
            return false;
        }
        return true;
    }

    bool MakePipeline()
    {
        const bool resources = sets != VK_NULL_HANDLE;
        const uint32_t* code[2] = {BenchShaders::kVertex,
                                   resources ? BenchShaders::kFragmentResources : BenchShaders::kFragment};
        const size_t bytes[2] = {sizeof(BenchShaders::kVertex), resources ? sizeof(BenchShaders::kFragmentResources)
                                                                          : sizeof(BenchShaders::kFragment)};
        for (int i = 0; i < 2; ++i) {
            VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes[i], code[i]};
            if (s.vk.CreateShaderModule(s.device, &info, nullptr, &modules[i]) != VK_SUCCESS) {
                modules[i] = VK_NULL_HANDLE;
                return false;
            }
        }
        const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        if (resources) {
            layoutInfo.setLayoutCount = 1;
            layoutInfo.pSetLayouts = &sets;
            layoutInfo.pushConstantRangeCount = 1;
            layoutInfo.pPushConstantRanges = &push;
        }
        if (s.vk.CreatePipelineLayout(s.device, &layoutInfo, nullptr, &layout) != VK_SUCCESS) {
            layout = VK_NULL_HANDLE;
            return false;
        }
        VkPipelineVertexInputStateCreateInfo vertexInput{};
        vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        pipeline = Pipeline(modules[0], vertexInput);
        return pipeline != VK_NULL_HANDLE;
    }

    // A pipeline of this target's pass, layout and fragment stage with the
    // given vertex stage and vertex input; null when it cannot be made.
    VkPipeline Pipeline(VkShaderModule vertex, const VkPipelineVertexInputStateCreateInfo& vertexInput) const
    {
        VkPipelineShaderStageCreateInfo stages[2]{};
        for (int i = 0; i < 2; ++i) {
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[i].module = i == 0 ? vertex : modules[1];
            stages[i].pName = "main";
        }
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blendAttachment{};
        blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &blendAttachment;
        const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamics;
        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = layout;
        info.renderPass = pass;
        VkPipeline made = VK_NULL_HANDLE;
        if (s.vk.CreateGraphicsPipelines(s.device, VK_NULL_HANDLE, 1, &info, nullptr, &made) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return made;
    }

    void Release()
    {
        if (pipeline != VK_NULL_HANDLE) {
            s.vk.DestroyPipeline(s.device, pipeline, nullptr);
            pipeline = VK_NULL_HANDLE;
        }
        if (layout != VK_NULL_HANDLE) {
            s.vk.DestroyPipelineLayout(s.device, layout, nullptr);
            layout = VK_NULL_HANDLE;
        }
        for (VkShaderModule& module : modules) {
            if (module != VK_NULL_HANDLE) {
                s.vk.DestroyShaderModule(s.device, module, nullptr);
                module = VK_NULL_HANDLE;
            }
        }
        if (framebuffer != VK_NULL_HANDLE) {
            s.vk.DestroyFramebuffer(s.device, framebuffer, nullptr);
            framebuffer = VK_NULL_HANDLE;
        }
        if (pass != VK_NULL_HANDLE) {
            s.vk.DestroyRenderPass(s.device, pass, nullptr);
            pass = VK_NULL_HANDLE;
        }
        if (clearPass != VK_NULL_HANDLE) {
            s.vk.DestroyRenderPass(s.device, clearPass, nullptr);
            clearPass = VK_NULL_HANDLE;
        }
        if (view != VK_NULL_HANDLE) {
            s.vk.DestroyImageView(s.device, view, nullptr);
            view = VK_NULL_HANDLE;
        }
        if (image != VK_NULL_HANDLE) {
            s.vk.DestroyImage(s.device, image, nullptr);
            image = VK_NULL_HANDLE;
        }
        if (memory != VK_NULL_HANDLE) {
            s.vk.FreeMemory(s.device, memory, nullptr);
            memory = VK_NULL_HANDLE;
        }
    }
};

enum class DrawKind { Bare, Indexed, ViewportChange, PushConstants, BindSets };

// Draws recorded into one render pass of a reused buffer, `kDrawsPerBuffer`
// at a time: the time of the draws and of the vkEndCommandBuffer that
// closes them (where a driver may finish its command memory), per draw.
constexpr int kDrawsPerBuffer = 500;

// The draw rows' loop over buffers of b: each begun and set up by open()
// untimed, then draw(i) for each of its kDrawsPerBuffer draws and close()
// with the vkEndCommandBuffer after it timed.  Per draw, -1 when a buffer
// does not end.
template <typename Open, typename Draw, typename Close>
double TimeDrawBuffers(Session& s, VkCommandBuffer b, int n, Open open, Draw draw, Close close)
{
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    double total = 0;
    int done = 0;
    while (done < n) {
        (void)s.vk.BeginCommandBuffer(b, &begin);
        open();
        const auto t0 = Clock::now();
        for (int i = 0; i < kDrawsPerBuffer; ++i) {
            draw(i);
        }
        close();
        if (s.vk.EndCommandBuffer(b) != VK_SUCCESS) {
            return -1;
        }
        total += Since(t0);
        done += kDrawsPerBuffer;
    }
    return total / done;
}

double Draws(Session& s, int n, DrawKind kind)
{
    // Two sets of one uniform buffer each, at different offsets, for the
    // rows that change the resources between draws.
    const bool resources = kind == DrawKind::PushConstants || kind == DrawKind::BindSets;
    UniformSets uniforms(s, 2, false);
    VkDescriptorSet sets[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    if (resources) {
        if (!uniforms.Ready()) {
            return -1;
        }
        for (uint32_t i = 0; i < 2; ++i) {
            sets[i] = uniforms.Allocate();
            if (sets[i] == VK_NULL_HANDLE) {
                return -1;
            }
            uniforms.Write(sets[i], i * 64);
        }
    }
    DrawTarget target(s, resources ? uniforms.layout : VK_NULL_HANDLE);
    Pool p(s, 1);
    BoundBuffer indices(s, 64, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    if (!target.Ready() || p.buffers.empty() || indices.buffer == VK_NULL_HANDLE) {
        return -1;
    }
    // Push-constant values that differ from draw to draw.
    float tints[4][DrawTarget::kPushBytes / sizeof(float)] = {
        {1, 1, 1, 1}, {0.5f, 1, 1, 1}, {1, 0.25f, 0.75f, 1}, {0, 0, 1, 0.5f}};
    VkCommandBuffer b = p.buffers[0];
    const VkViewport viewports[2] = {{0, 0, 64, 64, 0, 1}, {0, 0, 32, 32, 0, 1}};
    const VkRect2D scissor{{0, 0}, {DrawTarget::kSize, DrawTarget::kSize}};
    VkRenderPassBeginInfo passBegin{};
    passBegin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passBegin.renderPass = target.pass;
    passBegin.framebuffer = target.framebuffer;
    passBegin.renderArea = scissor;
    const auto open = [&] {
        s.vk.CmdBeginRenderPass(b, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
        s.vk.CmdBindPipeline(b, VK_PIPELINE_BIND_POINT_GRAPHICS, target.pipeline);
        s.vk.CmdSetViewport(b, 0, 1, &viewports[0]);
        s.vk.CmdSetScissor(b, 0, 1, &scissor);
        s.vk.CmdBindIndexBuffer(b, indices.buffer, 0, VK_INDEX_TYPE_UINT16);
        if (resources) {
            s.vk.CmdBindDescriptorSets(b, VK_PIPELINE_BIND_POINT_GRAPHICS, target.layout, 0, 1, &sets[0], 0,
                                       nullptr);
            s.vk.CmdPushConstants(b, target.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, DrawTarget::kPushBytes,
                                  tints[0]);
        }
        // The first draw takes in the bound state: not a bare draw.
        s.vk.CmdDraw(b, 4, 1, 0, 0);
    };
    const auto draw = [&](int i) {
        switch (kind) {
            case DrawKind::Bare:
                s.vk.CmdDraw(b, 4, 1, 0, 0);
                break;
            case DrawKind::Indexed:
                s.vk.CmdDrawIndexed(b, 4, 1, 0, 0, 0);
                break;
            case DrawKind::ViewportChange:
                s.vk.CmdSetViewport(b, 0, 1, &viewports[(i + 1) & 1]);
                s.vk.CmdDraw(b, 4, 1, 0, 0);
                break;
            case DrawKind::PushConstants:
                s.vk.CmdPushConstants(b, target.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                      DrawTarget::kPushBytes, tints[(i + 1) & 3]);
                s.vk.CmdDraw(b, 4, 1, 0, 0);
                break;
            case DrawKind::BindSets:
                s.vk.CmdBindDescriptorSets(b, VK_PIPELINE_BIND_POINT_GRAPHICS, target.layout, 0, 1,
                                           &sets[(i + 1) & 1], 0, nullptr);
                s.vk.CmdDraw(b, 4, 1, 0, 0);
                break;
        }
    };
    return TimeDrawBuffers(s, b, n, open, draw, [&] { s.vk.CmdEndRenderPass(b); });
}

double DrawBare(Session& s, int n) { return Draws(s, n, DrawKind::Bare); }
double DrawIndexedBare(Session& s, int n) { return Draws(s, n, DrawKind::Indexed); }
double DrawViewportChange(Session& s, int n) { return Draws(s, n, DrawKind::ViewportChange); }
double DrawPushConstants(Session& s, int n) { return Draws(s, n, DrawKind::PushConstants); }
double DrawBindSets(Session& s, int n) { return Draws(s, n, DrawKind::BindSets); }

// ---- image rows ----------------------------------------------------------------

// The images an application makes in turn: render targets, textures with
// their mip chains, depth buffers, an array of layers; varied so that no
// row is shaped to one size.
struct ImageShape {
    VkFormat format;
    uint32_t width, height, mips, layers;
    VkImageUsageFlags usage;
};
constexpr ImageShape kImageShapes[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 9, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT},
    {VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, 1, 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT},
    {VK_FORMAT_D24_UNORM_S8_UINT, 1280, 720, 1, 1, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 512, 512, 10, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT},
    {VK_FORMAT_R8_UNORM, 64, 64, 1, 6, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT},
    {VK_FORMAT_B8G8R8A8_SRGB, 100, 60, 1, 1, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT},
};
constexpr size_t kImageShapeCount = sizeof(kImageShapes) / sizeof(kImageShapes[0]);

VkImageCreateInfo ImageInfo(const ImageShape& shape)
{
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = shape.format;
    info.extent = {shape.width, shape.height, 1};
    info.mipLevels = shape.mips;
    info.arrayLayers = shape.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = shape.usage;
    return info;
}

// One device memory block every shape fits in: what the images are bound
// to, at offset 0, as a sub-allocating application binds them.
struct ImageMemory {
    Session& s;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t typeBits = 0;
    explicit ImageMemory(Session& session) : s(session)
    {
        uint32_t allowed = ~0u;
        for (const ImageShape& shape : kImageShapes) {
            const VkImageCreateInfo info = ImageInfo(shape);
            VkImage image = VK_NULL_HANDLE;
            if (s.vk.CreateImage(s.device, &info, nullptr, &image) != VK_SUCCESS) {
                return;
            }
            VkMemoryRequirements needs{};
            s.vk.GetImageMemoryRequirements(s.device, image, &needs);
            s.vk.DestroyImage(s.device, image, nullptr);
            size = std::max(size, needs.size);
            allowed &= needs.memoryTypeBits;
        }
        const uint32_t type = BoundBuffer::MemoryType(s, allowed, 0);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, type};
        if (type == UINT32_MAX || s.vk.AllocateMemory(s.device, &alloc, nullptr, &memory) != VK_SUCCESS) {
            memory = VK_NULL_HANDLE;
        }
    }
    ~ImageMemory()
    {
        if (memory != VK_NULL_HANDLE) {
            s.vk.FreeMemory(s.device, memory, nullptr);
        }
    }
};

// vkCreateImage + vkGetImageMemoryRequirements + vkBindImageMemory +
// vkDestroyImage, the shapes in turn.
double ImageCreateBindDestroy(Session& s, int n)
{
    ImageMemory memory(s);
    if (memory.memory == VK_NULL_HANDLE) {
        return -1;
    }
    VkImageCreateInfo infos[kImageShapeCount];
    for (size_t i = 0; i < kImageShapeCount; ++i) {
        infos[i] = ImageInfo(kImageShapes[i]);
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        VkImage image = VK_NULL_HANDLE;
        if (s.vk.CreateImage(s.device, &infos[static_cast<size_t>(i) % kImageShapeCount], nullptr, &image) !=
            VK_SUCCESS) {
            return -1;
        }
        VkMemoryRequirements needs{};
        s.vk.GetImageMemoryRequirements(s.device, image, &needs);
        const VkResult bound = needs.size <= memory.size ? s.vk.BindImageMemory(s.device, image, memory.memory, 0)
                                                         : VK_ERROR_OUT_OF_DEVICE_MEMORY;
        s.vk.DestroyImage(s.device, image, nullptr);
        if (bound != VK_SUCCESS) {
            return -1;
        }
    }
    return Since(t0) / n;
}

// vkCreateImageView + vkDestroyImageView over a bound 256 x 256 texture of
// nine levels and six layers: whole and partial ranges, array and cube
// views, a reinterpreting format and a swizzle, in turn.
double ImageViewCreateDestroy(Session& s, int n)
{
    VkImageCreateInfo info = ImageInfo({VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 9, 6,
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT});
    info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    VkImage image = VK_NULL_HANDLE;
    if (s.vk.CreateImage(s.device, &info, nullptr, &image) != VK_SUCCESS) {
        return -1;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    double ns = -1;
    if (BindImageMemory(s, image, &memory)) {
        const VkComponentMapping identity{};
        const VkComponentMapping bgra{VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R,
                                      VK_COMPONENT_SWIZZLE_ONE};
        const struct {
            VkImageViewType type;
            VkFormat format;
            VkComponentMapping swizzle;
            VkImageSubresourceRange range;
        } views[] = {
            {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, identity, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 9, 0, 1}},
            {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_SRGB, identity, {VK_IMAGE_ASPECT_COLOR_BIT, 2, 1, 3, 1}},
            {VK_IMAGE_VIEW_TYPE_CUBE, VK_FORMAT_R8G8B8A8_UNORM, identity, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 9, 0, 6}},
            {VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM, bgra, {VK_IMAGE_ASPECT_COLOR_BIT, 1, 4, 2, 3}},
            {VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32_UINT, identity, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 5, 1}},
        };
        constexpr size_t kViews = sizeof(views) / sizeof(views[0]);
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = image;
        ns = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            const auto& v = views[static_cast<size_t>(i) % kViews];
            viewInfo.viewType = v.type;
            viewInfo.format = v.format;
            viewInfo.components = v.swizzle;
            viewInfo.subresourceRange = v.range;
            VkImageView view = VK_NULL_HANDLE;
            if (s.vk.CreateImageView(s.device, &viewInfo, nullptr, &view) != VK_SUCCESS) {
                ns = -1;
                break;
            }
            s.vk.DestroyImageView(s.device, view, nullptr);
        }
        if (ns == 0) {
            ns = Since(t0) / n;
        }
    }
    s.vk.DestroyImage(s.device, image, nullptr);
    if (memory != VK_NULL_HANDLE) {
        s.vk.FreeMemory(s.device, memory, nullptr);
    }
    return ns;
}

enum class TransferKind { CopyBufferToImage, ClearColorImage };

// Transfers recorded outside a render pass, kTransfersPerBuffer to a
// buffer: the time of the commands and of the vkEndCommandBuffer after
// them, per command.  Each copies a whole 128 x 128 RGBA8 image from
// a buffer, or clears one with a colour that changes every time.
constexpr int kTransfersPerBuffer = 100;
constexpr uint32_t kTransferSize = 128;

double Transfers(Session& s, int n, TransferKind kind)
{
    Pool p(s, 1);
    BoundBuffer source(s, kTransferSize * kTransferSize * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    VkImageCreateInfo info =
        ImageInfo({VK_FORMAT_R8G8B8A8_UNORM, kTransferSize, kTransferSize, 1, 1, VK_IMAGE_USAGE_TRANSFER_DST_BIT});
    VkImage image = VK_NULL_HANDLE;
    if (p.buffers.empty() || source.buffer == VK_NULL_HANDLE ||
        s.vk.CreateImage(s.device, &info, nullptr, &image) != VK_SUCCESS) {
        return -1;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    double total = -1;
    if (BindImageMemory(s, image, &memory)) {
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kTransferSize, kTransferSize, 1};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                             VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        VkCommandBuffer b = p.buffers[0];
        total = 0;
        int done = 0;
        while (done < n && total >= 0) {
            (void)s.vk.BeginCommandBuffer(b, &begin);
            const auto t0 = Clock::now();
            for (int i = 0; i < kTransfersPerBuffer; ++i) {
                if (kind == TransferKind::CopyBufferToImage) {
                    s.vk.CmdCopyBufferToImage(b, source.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                              &region);
                } else {
                    const float f = static_cast<float>(done + i) / static_cast<float>(n);
                    const VkClearColorValue colour{{f, 1 - f, 0.5f, 1}};
                    s.vk.CmdClearColorImage(b, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
                }
            }
            if (s.vk.EndCommandBuffer(b) != VK_SUCCESS) {
                total = -1;
                break;
            }
            total += Since(t0);
            done += kTransfersPerBuffer;
        }
        if (total >= 0) {
            total /= done;
        }
    }
    (void)s.vk.ResetCommandBuffer(p.buffers[0], 0);
    s.vk.DestroyImage(s.device, image, nullptr);
    if (memory != VK_NULL_HANDLE) {
        s.vk.FreeMemory(s.device, memory, nullptr);
    }
    return total;
}

double RecordCopyBufferToImage(Session& s, int n) { return Transfers(s, n, TransferKind::CopyBufferToImage); }
double RecordClearColorImage(Session& s, int n) { return Transfers(s, n, TransferKind::ClearColorImage); }

// ---- vertex-input draw rows: pipelines that read vertex attributes ----------

// Vertex input of `count` attributes, one binding each, the formats,
// strides and offsets drawn from `seed`: the variants of a mesh layout an
// application switches between.
struct VertexLayout {
    static constexpr uint32_t kMax = 16;
    // Each binding's data starts this far into the one vertex buffer.
    static constexpr VkDeviceSize kBindingBytes = 256;
    VkVertexInputBindingDescription bindings[kMax]{};
    VkVertexInputAttributeDescription attributes[kMax]{};
    VkPipelineVertexInputStateCreateInfo info{};

    VertexLayout(uint32_t count, uint32_t seed)
    {
        static constexpr VkFormat kFormats[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                                VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
        uint32_t x = seed * 2654435761u + 0x9e3779b9u;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        for (uint32_t i = 0; i < count && i < kMax; ++i) {
            const uint32_t format = next() % 4;
            const uint32_t bytes = (format + 1) * static_cast<uint32_t>(sizeof(float));
            bindings[i] = {i, bytes * (1 + next() % 2), VK_VERTEX_INPUT_RATE_VERTEX};
            attributes[i] = {i, i, kFormats[format], static_cast<uint32_t>(sizeof(float)) * (next() % 4)};
        }
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        info.vertexBindingDescriptionCount = std::min(count, kMax);
        info.pVertexBindingDescriptions = bindings;
        info.vertexAttributeDescriptionCount = std::min(count, kMax);
        info.pVertexAttributeDescriptions = attributes;
    }
    VertexLayout(const VertexLayout&) = delete;
    VertexLayout& operator=(const VertexLayout&) = delete;
};

// Pipelines of one target that differ only in their vertex input: each of
// `attributes` attributes (1 or 16), every pipeline a layout of its own.
struct AttributePipelines {
    static constexpr uint32_t kVariants = 4;
    const DrawTarget& target;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkPipeline pipelines[kVariants] = {};

    AttributePipelines(const DrawTarget& t, uint32_t attributes) : target(t)
    {
        const bool one = attributes == 1;
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0,
                                      one ? sizeof(BenchShaders::kVertexOneAttribute)
                                          : sizeof(BenchShaders::kVertexSixteenAttributes),
                                      one ? BenchShaders::kVertexOneAttribute : BenchShaders::kVertexSixteenAttributes};
        if (!target.Ready() || target.s.vk.CreateShaderModule(target.s.device, &info, nullptr, &vertex) != VK_SUCCESS) {
            vertex = VK_NULL_HANDLE;
            return;
        }
        for (uint32_t i = 0; i < kVariants; ++i) {
            const VertexLayout layout(attributes, attributes * 10 + i);
            pipelines[i] = target.Pipeline(vertex, layout.info);
        }
    }
    ~AttributePipelines()
    {
        for (VkPipeline p : pipelines) {
            if (p != VK_NULL_HANDLE) {
                target.s.vk.DestroyPipeline(target.s.device, p, nullptr);
            }
        }
        if (vertex != VK_NULL_HANDLE) {
            target.s.vk.DestroyShaderModule(target.s.device, vertex, nullptr);
        }
    }
    bool Ready() const
    {
        return std::all_of(std::begin(pipelines), std::end(pipelines), [](VkPipeline p) { return p != VK_NULL_HANDLE; });
    }
};

enum class AttributeKind { OneChanged, Sixteen, SixteenChanged, PassBeginEnd };

// Indexed draws of three vertices with sixteen vertex buffers bound, in
// buffers of kDrawsPerBuffer as the draw rows record them: after a bind of
// the next pipeline of four whose one or sixteen attributes differ, with
// nothing changed under sixteen attributes, or each in a render pass of
// its own that clears the target when it begins.
double AttributeDraws(Session& s, int n, AttributeKind kind)
{
    DrawTarget target(s);
    AttributePipelines variants(target, kind == AttributeKind::OneChanged || kind == AttributeKind::PassBeginEnd ? 1 : 16);
    Pool p(s, 1);
    BoundBuffer vertices(s, VertexLayout::kMax * VertexLayout::kBindingBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    BoundBuffer indices(s, 64, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    if (!variants.Ready() || p.buffers.empty() || vertices.buffer == VK_NULL_HANDLE ||
        indices.buffer == VK_NULL_HANDLE) {
        return -1;
    }
    VkBuffer buffers[VertexLayout::kMax];
    VkDeviceSize offsets[VertexLayout::kMax];
    for (uint32_t i = 0; i < VertexLayout::kMax; ++i) {
        buffers[i] = vertices.buffer;
        offsets[i] = i * VertexLayout::kBindingBytes;
    }
    const bool changes = kind == AttributeKind::OneChanged || kind == AttributeKind::SixteenChanged;
    VkCommandBuffer b = p.buffers[0];
    const VkViewport viewport{0, 0, DrawTarget::kSize, DrawTarget::kSize, 0, 1};
    const VkRect2D scissor{{0, 0}, {DrawTarget::kSize, DrawTarget::kSize}};
    const VkClearValue clear{{{0.25f, 0.5f, 0.75f, 1}}};
    VkRenderPassBeginInfo passBegin{};
    passBegin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    passBegin.renderPass = kind == AttributeKind::PassBeginEnd ? target.clearPass : target.pass;
    passBegin.framebuffer = target.framebuffer;
    passBegin.renderArea = scissor;
    passBegin.clearValueCount = kind == AttributeKind::PassBeginEnd ? 1 : 0;
    passBegin.pClearValues = &clear;
    const auto open = [&] {
        s.vk.CmdBindPipeline(b, VK_PIPELINE_BIND_POINT_GRAPHICS, variants.pipelines[0]);
        s.vk.CmdSetViewport(b, 0, 1, &viewport);
        s.vk.CmdSetScissor(b, 0, 1, &scissor);
        s.vk.CmdBindVertexBuffers(b, 0, VertexLayout::kMax, buffers, offsets);
        s.vk.CmdBindIndexBuffer(b, indices.buffer, 0, VK_INDEX_TYPE_UINT32);
        if (kind != AttributeKind::PassBeginEnd) {
            s.vk.CmdBeginRenderPass(b, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
            // The first draw takes in the bound state: not one of the row's.
            s.vk.CmdDrawIndexed(b, 3, 1, 0, 0, 0);
        }
    };
    const auto draw = [&](int i) {
        if (kind == AttributeKind::PassBeginEnd) {
            s.vk.CmdBeginRenderPass(b, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
            s.vk.CmdDrawIndexed(b, 3, 1, 0, 0, 0);
            s.vk.CmdEndRenderPass(b);
            return;
        }
        if (changes) {
            s.vk.CmdBindPipeline(b, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                 variants.pipelines[(i + 1) % AttributePipelines::kVariants]);
        }
        s.vk.CmdDrawIndexed(b, 3, 1, 0, 0, 0);
    };
    const auto close = [&] {
        if (kind != AttributeKind::PassBeginEnd) {
            s.vk.CmdEndRenderPass(b);
        }
    };
    return TimeDrawBuffers(s, b, n, open, draw, close);
}

double DrawOneAttributeChange(Session& s, int n) { return AttributeDraws(s, n, AttributeKind::OneChanged); }
double DrawSixteenAttributes(Session& s, int n) { return AttributeDraws(s, n, AttributeKind::Sixteen); }
double DrawSixteenAttributesChange(Session& s, int n) { return AttributeDraws(s, n, AttributeKind::SixteenChanged); }
double DrawPassBeginEnd(Session& s, int n) { return AttributeDraws(s, n, AttributeKind::PassBeginEnd); }

// ---- descriptor rows writing or copying a whole array ------------------------

// Two sets of one binding of `count` descriptors of `type`, and two arrays
// of what they point at that differ in every element, so that each write
// changes every descriptor it names.  Images are a two-level 16 x 16 RGBA8
// image (a view of each level) with two samplers; buffers one 4 KiB
// buffer, texel views of it of two sizes.
struct DescriptorArrays {
    static constexpr uint32_t kMax = 16;
    Session& s;
    const VkDescriptorType type;
    const uint32_t count;
    BoundBuffer buffer;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView views[2] = {};
    VkSampler samplers[2] = {};
    VkBufferView texelViews[2] = {};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[2] = {};
    VkDescriptorBufferInfo bufferInfos[2][kMax]{};
    VkDescriptorImageInfo imageInfos[2][kMax]{};
    VkBufferView texels[2][kMax]{};
    bool ready = false;

    DescriptorArrays(Session& session, VkDescriptorType t, uint32_t n)
        : s(session), type(t), count(std::min(n, kMax)),
          buffer(session, 4096,
                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                     VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT)
    {
        ready = buffer.buffer != VK_NULL_HANDLE && MakeResources() && MakeSets();
        for (uint32_t w = 0; ready && w < 2; ++w) {
            s.vk.UpdateDescriptorSets(s.device, 1, &Write(w, sets[w]), 0, nullptr);
        }
    }
    ~DescriptorArrays()
    {
        if (pool != VK_NULL_HANDLE) {
            s.vk.DestroyDescriptorPool(s.device, pool, nullptr);
        }
        if (layout != VK_NULL_HANDLE) {
            s.vk.DestroyDescriptorSetLayout(s.device, layout, nullptr);
        }
        for (int i = 0; i < 2; ++i) {
            if (texelViews[i] != VK_NULL_HANDLE) {
                s.vk.DestroyBufferView(s.device, texelViews[i], nullptr);
            }
            if (samplers[i] != VK_NULL_HANDLE) {
                s.vk.DestroySampler(s.device, samplers[i], nullptr);
            }
            if (views[i] != VK_NULL_HANDLE) {
                s.vk.DestroyImageView(s.device, views[i], nullptr);
            }
        }
        if (image != VK_NULL_HANDLE) {
            s.vk.DestroyImage(s.device, image, nullptr);
        }
        if (memory != VK_NULL_HANDLE) {
            s.vk.FreeMemory(s.device, memory, nullptr);
        }
    }

    bool MakeResources()
    {
        const bool storage = type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        const VkImageLayout imageLayout = storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkImageCreateInfo info = ImageInfo({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 2, 1,
                                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT});
        if (s.vk.CreateImage(s.device, &info, nullptr, &image) != VK_SUCCESS) {
            image = VK_NULL_HANDLE;
            return false;
        }
        if (!BindImageMemory(s, image, &memory)) {
            return false;
        }
        for (uint32_t i = 0; i < 2; ++i) {
            VkImageViewCreateInfo viewInfo{};
            viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            viewInfo.image = image;
            viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
            viewInfo.format = info.format;
            viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, i, 1, 0, 1};
            if (s.vk.CreateImageView(s.device, &viewInfo, nullptr, &views[i]) != VK_SUCCESS) {
                views[i] = VK_NULL_HANDLE;
                return false;
            }
            VkSamplerCreateInfo samplerInfo{};
            samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
            samplerInfo.magFilter = i == 0 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
            samplerInfo.minFilter = samplerInfo.magFilter;
            samplerInfo.addressModeU = i == 0 ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            samplerInfo.addressModeV = samplerInfo.addressModeU;
            samplerInfo.addressModeW = samplerInfo.addressModeU;
            samplerInfo.maxLod = 1;
            if (s.vk.CreateSampler(s.device, &samplerInfo, nullptr, &samplers[i]) != VK_SUCCESS) {
                samplers[i] = VK_NULL_HANDLE;
                return false;
            }
            VkBufferViewCreateInfo texelInfo{};
            texelInfo.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
            texelInfo.buffer = buffer.buffer;
            texelInfo.format = VK_FORMAT_R32G32B32A32_SFLOAT;
            texelInfo.range = 1024 * (i + 1);
            if (s.vk.CreateBufferView(s.device, &texelInfo, nullptr, &texelViews[i]) != VK_SUCCESS) {
                texelViews[i] = VK_NULL_HANDLE;
                return false;
            }
        }
        for (uint32_t w = 0; w < 2; ++w) {
            for (uint32_t j = 0; j < count; ++j) {
                const uint32_t k = (w + j) & 1;
                bufferInfos[w][j] = {buffer.buffer, ((w + j) % kMax) * 256, 64};
                imageInfos[w][j] = {samplers[k], views[k], imageLayout};
                texels[w][j] = texelViews[k];
            }
        }
        return true;
    }

    bool MakeSets()
    {
        VkDescriptorSetLayoutBinding binding{0, type, count, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                             &binding};
        if (s.vk.CreateDescriptorSetLayout(s.device, &info, nullptr, &layout) != VK_SUCCESS) {
            layout = VK_NULL_HANDLE;
            return false;
        }
        VkDescriptorPoolSize size{type, 2 * count};
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 2, 1, &size};
        if (s.vk.CreateDescriptorPool(s.device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
            pool = VK_NULL_HANDLE;
            return false;
        }
        const VkDescriptorSetLayout layouts[2] = {layout, layout};
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 2, layouts};
        return s.vk.AllocateDescriptorSets(s.device, &alloc, sets) == VK_SUCCESS;
    }

    // The write of every descriptor of `set` from array `which`.
    const VkWriteDescriptorSet& Write(uint32_t which, VkDescriptorSet set)
    {
        write = {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = count;
        write.descriptorType = type;
        write.pBufferInfo = bufferInfos[which & 1];
        write.pImageInfo = imageInfos[which & 1];
        write.pTexelBufferView = texels[which & 1];
        return write;
    }
    VkWriteDescriptorSet write{};
};

// vkUpdateDescriptorSets writing every descriptor of an array, the two
// arrays of values in turn.
double DescriptorArrayWrite(Session& s, int n, VkDescriptorType type, uint32_t count)
{
    DescriptorArrays arrays(s, type, count);
    if (!arrays.ready) {
        return -1;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        s.vk.UpdateDescriptorSets(s.device, 1, &arrays.Write(static_cast<uint32_t>(i), arrays.sets[0]), 0, nullptr);
    }
    return Since(t0) / n;
}

double DescriptorSixteenSamplers(Session& s, int n)
{
    return DescriptorArrayWrite(s, n, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16);
}
double DescriptorSixteenSampledImages(Session& s, int n)
{
    return DescriptorArrayWrite(s, n, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16);
}
double DescriptorSixteenTexelBuffers(Session& s, int n)
{
    return DescriptorArrayWrite(s, n, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 16);
}
double DescriptorEightStorageImages(Session& s, int n)
{
    return DescriptorArrayWrite(s, n, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 8);
}
double DescriptorEightStorageTexelBuffers(Session& s, int n)
{
    return DescriptorArrayWrite(s, n, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 8);
}

// vkUpdateDescriptorSets copying all twelve uniform-buffer descriptors of
// one set into another that holds different ones.
double DescriptorCopyTwelveUniforms(Session& s, int n)
{
    DescriptorArrays arrays(s, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 12);
    if (!arrays.ready) {
        return -1;
    }
    VkCopyDescriptorSet copy{};
    copy.sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
    copy.srcSet = arrays.sets[1];
    copy.dstSet = arrays.sets[0];
    copy.descriptorCount = arrays.count;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        s.vk.UpdateDescriptorSets(s.device, 0, nullptr, 1, &copy);
    }
    return Since(t0) / n;
}

struct Row {
    const char* name;
    const char* title;
    double (*run)(Session&, int);
    int iterations;
    // The most ours/lavapipe may be; 0 where no target is set.
    double target;
    // Measured alone in a fresh process, without the warm-up pass.
    bool alone = false;
};

const Row kRows[] = {
    {"begin-end", "begin + end of a used buffer", BeginEnd, 2000, 1.5},
    {"reset-buffer", "vkResetCommandBuffer", ResetBuffer, 2000, 2.0},
    {"reset-pool", "vkResetCommandPool, 100 buffers", ResetPool, 50, 2.0},
    {"allocate-free", "allocate + free 100 buffers", AllocateFree, 50, 2.0},
    {"render-pass", "vkCreateRenderPass + vkDestroyRenderPass", RenderPass, 2000, 3.0},
    {"descriptor-update", "vkUpdateDescriptorSets, one UBO", DescriptorUpdate, 5000, 3.0},
    {"descriptor-cycle", "allocate + update + free one set", DescriptorAllocateUpdateFree, 5000, 3.0},
    {"descriptor-allocate", "vkAllocateDescriptorSets, per set", DescriptorAllocate, 5000, 3.0},
    {"draw", "vkCmdDraw, nothing changed", DrawBare, 20000, 2.0},
    {"draw-indexed", "vkCmdDrawIndexed, nothing changed", DrawIndexedBare, 20000, 2.0},
    {"draw-viewport", "vkCmdSetViewport + vkCmdDraw", DrawViewportChange, 20000, 2.0},
    {"draw-push", "vkCmdPushConstants + vkCmdDraw", DrawPushConstants, 20000, 1.5},
    {"draw-sets", "vkCmdBindDescriptorSets + vkCmdDraw", DrawBindSets, 20000, 1.5},
    {"image", "vkCreateImage + bind + destroy", ImageCreateBindDestroy, 3000, 2.0},
    {"image-view", "image view create + destroy", ImageViewCreateDestroy, 5000, 2.0},
    {"copy-to-image", "record vkCmdCopyBufferToImage 128x128", RecordCopyBufferToImage, 2000, 3.0},
    {"clear-image", "record vkCmdClearColorImage 128x128", RecordClearColorImage, 2000, 3.0},
    {"timeline", "timeline signal + wait, one thread", TimelineSignalWait, 2000, 2.0},
    {"event", "host vkSetEvent + vkResetEvent", SetResetEvent, 5000, 3.0},
    {"submit", "empty vkQueueSubmit", EmptySubmit, 500, 3.0},
    {"submit-fence", "vkQueueSubmit + fence wait + reset", SubmitFenceWait, 300, 2.0},
    {"draw-1attr-change", "bind of a 1-attribute pipeline + draw", DrawOneAttributeChange, 20000, 2.0},
    {"draw-16attr", "draw with 16 attributes, nothing changed", DrawSixteenAttributes, 20000, 2.0},
    {"draw-16attr-change", "bind of a 16-attribute pipeline + draw", DrawSixteenAttributesChange, 20000, 2.0},
    {"draw-pass", "begin (clear) + draw + end render pass", DrawPassBeginEnd, 5000, 2.0},
    {"descriptor-16-sampler", "write 16 combined image samplers", DescriptorSixteenSamplers, 5000, 3.0},
    {"descriptor-16-sampled", "write 16 sampled images", DescriptorSixteenSampledImages, 5000, 3.0},
    {"descriptor-16-texel", "write 16 uniform texel buffers", DescriptorSixteenTexelBuffers, 5000, 3.0},
    {"descriptor-8-image", "write 8 storage images", DescriptorEightStorageImages, 5000, 3.0},
    {"descriptor-8-image-buffer", "write 8 storage texel buffers", DescriptorEightStorageTexelBuffers, 5000, 3.0},
    {"descriptor-copy-12-ubo", "copy 12 uniform-buffer descriptors", DescriptorCopyTwelveUniforms, 5000, 3.0},
    {"held", "host bytes held per buffer begun once", HeldPerBuffer, 1000, 0, true},
};

// The most a command buffer that has begun once may hold, in bytes.
constexpr double kHeldGoal = 16.0 * 1024;

// One measuring process: every row (or the one named), one line each,
// "name ns"; -1 for a row the driver cannot run.
int RunChild(const char* only, int iterations)
{
    Session s;
    if (!Open(s)) {
        std::fprintf(stderr, "bench_recording: no device\n");
        Close(s);
        return 1;
    }
    // The warm-up waits a moment under one name, then compiles under another.
    if (!BenchChild::WaitForThreadToEnd("glsl-warm", 30)) {
        std::fprintf(stderr, "bench_recording: the driver's compiler warm-up did not end\n");
    }
    const bool all = only == nullptr || std::strcmp(only, "all") == 0;
    for (const Row& row : kRows) {
        if (all ? row.alone : std::strcmp(only, row.name) != 0) {
            continue;
        }
        const int n = iterations > 0 ? iterations : row.iterations;
        // One warm-up pass, then the measured one.
        if (!row.alone) {
            (void)row.run(s, n / 10 + 1);
        }
        std::printf("%s %.1f\n", row.name, row.run(s, n));
    }
    Close(s);
    return 0;
}

// Runs one measuring process with only `manifest` visible for `row` ("all"
// for every row not measured alone); fills ns per row (index as in kRows,
// -1 when the row failed or was not run).
bool MeasureOne(const std::string& manifest, bool emulated, const char* row, std::vector<double>& ns)
{
    std::string out;
    if (!BenchChild::Run({"bench_recording", "--child", row, "0"},
                         [&] { BenchChild::ShowOnlyManifest(manifest, emulated); }, out)) {
        return false;
    }
    BenchChild::ReadRowValues(out, kRows, ns);
    return true;
}

// Every row: the shared process, then one process per row measured alone.
bool Measure(const std::string& manifest, bool emulated, std::vector<double>& ns)
{
    ns.assign(sizeof(kRows) / sizeof(kRows[0]), -1);
    if (!MeasureOne(manifest, emulated, "all", ns)) {
        return false;
    }
    for (const Row& row : kRows) {
        if (row.alone && !MeasureOne(manifest, emulated, row.name, ns)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--child") == 0) {
            const char* row = i + 1 < argc ? argv[i + 1] : "all";
            const int n = i + 2 < argc ? std::atoi(argv[i + 2]) : 0;
            return RunChild(row, n);
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        }
    }
    // The driver's log files land in the working folder: keep them out of
    // the caller's.
    char tmpl[] = "/tmp/bench_recording.XXXXXX";
    const char* work = BenchChild::EnterWorkFolder(tmpl);
    const std::string ours = BenchChild::OurManifest();
    std::string lavapipe = BenchChild::LavapipeManifest();
    const size_t rows = sizeof(kRows) / sizeof(kRows[0]);
    std::vector<std::vector<double>> our(rows), their(rows);
    const std::string loadBefore = BenchChild::LoadAverage();
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> ns;
        if (!Measure(ours, true, ns)) {
            std::fprintf(stderr, "bench_recording: our driver's run failed (%s)\n", ours.c_str());
            if (work != nullptr) {
                BenchChild::RemoveWorkFolder(work);
            }
            return 1;
        }
        for (size_t i = 0; i < rows; ++i) {
            if (ns[i] >= 0) {
                our[i].push_back(ns[i]);
            }
        }
        if (!lavapipe.empty()) {
            if (!Measure(lavapipe, false, ns)) {
                std::fprintf(stderr, "bench_recording: lavapipe's run failed; no baseline\n");
                lavapipe.clear();
                continue;
            }
            for (size_t i = 0; i < rows; ++i) {
                if (ns[i] >= 0) {
                    their[i].push_back(ns[i]);
                }
            }
        }
    }
    if (work != nullptr) {
        BenchChild::RemoveWorkFolder(work);
    }
    std::printf("recording and synchronisation through the loader, %d rounds (median, [min, max]) ns per op,\n"
                "the last row bytes per buffer; load average %s at the start, %s at the end:\n",
                rounds, loadBefore.c_str(), BenchChild::LoadAverage().c_str());
    std::printf("  %-42s %26s %26s %20s %8s\n", "row", "ours", "lavapipe", "ours/lavapipe", "target");
    for (size_t i = 0; i < rows; ++i) {
        std::string a = our[i].empty() ? "not run" : BenchChild::Range(our[i], 0);
        std::string b = !their[i].empty() ? BenchChild::Range(their[i], 0)
                        : lavapipe.empty() ? "not installed"
                                           : "not run";
        // Rounds alternate, so round r of each side ran under the same load.
        std::string ratio = "-";
        if (!our[i].empty() && our[i].size() == their[i].size()) {
            std::vector<double> ratios;
            for (size_t r = 0; r < our[i].size(); ++r) {
                ratios.push_back(our[i][r] / their[i][r]);
            }
            ratio = BenchChild::Range(ratios, 2);
        }
        // The footprint row's goal is a size of its own, not a ratio.
        char target[32] = "-";
        if (kRows[i].target > 0) {
            std::snprintf(target, sizeof(target), "%.1fx", kRows[i].target);
        } else if (std::strcmp(kRows[i].name, "held") == 0) {
            std::snprintf(target, sizeof(target), "<= %.0f", kHeldGoal);
        }
        std::printf("  %-42s %26s %26s %20s %8s\n", kRows[i].title, a.c_str(), b.c_str(), ratio.c_str(), target);
    }
    if (lavapipe.empty()) {
        std::printf("  lavapipe not installed (scripts/bench.sh installs mesa-vulkan-drivers): no ratios\n");
    }
    return 0;
}
