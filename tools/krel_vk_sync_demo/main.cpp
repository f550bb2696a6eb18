// A small Vulkan application, written the way a new user of the driver
// would write one: through the system's loader, with the Khronos validation
// layer on.  It records command buffers with barriers and events, submits
// them on both queues of the device and orders them with fences, binary and
// timeline semaphores, then checks what the host sees.
//
//   krel_vk_sync_demo [folder of libkrel.so]
//
// With a folder, only the driver's manifest in it is visible to the loader.
// The exit status is 0 when every call succeeded and the validation layer
// reported no error, 1 otherwise; every message of the layer is printed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace {

// Builds up one App in steps, each using handles the step before left in it: instance and
// messenger, device and queues, synchronisation objects, recorded command buffers, then two rounds
// over the same buffers. In a round both submissions are queued while the timeline is still below
// its start value, so nothing runs until the host signals it; the host then waits and compares the
// timeline, events and fence with what the work must have left. Failures gather in two global
// counters as well as in the returned bools, and main combines both after Destroy has run.
constexpr uint64_t kWait = 10ull * 1000 * 1000 * 1000;   // 10 s for anything the GPU must finish
const char* const kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Raised by OnMessage for messages of error severity only; warnings are printed but leave the exit
// status alone.
int g_validationErrors = 0;
// Counts results that differ from the expected one, also where the caller drops the returned bool,
// so main has to test it beside ok.
int g_failures = 0;

VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
{
    const char* kind = "info";
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        // Error is tested before warning, and only this branch counts.
        kind = "ERROR";
        ++g_validationErrors;
    } else if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
        kind = "warning";
    }
    printf("validation %s: %s\n", kind, data->pMessage != nullptr ? data->pMessage : "(no text)");
    // Flushed per message so that the text is not lost in the buffer if the process dies in the
    // call that caused it.
    fflush(stdout);
    // VK_FALSE lets the reported call carry on; VK_TRUE would ask the layer to abort it.
    return VK_FALSE;
}

// A zeroed Vulkan structure of the given type.
template <typename T>
T Make(VkStructureType type)
{
    // Value initialisation leaves pNext null and every count and flag zero, so callers fill in
    // only what differs from that.
    T value{};
    value.sType = type;
    return value;
}

// Reports a failed call and counts it; true when the call succeeded.
bool Check(VkResult result, const char* what, VkResult expected = VK_SUCCESS)
{
    // Compares with the expected code instead of testing for success, because queries such as
    // vkGetEventStatus answer with codes of their own: VK_EVENT_SET is the good result where the
    // event must be set, and VK_SUCCESS would be a failure there.
    if (result == expected) {
        return true;
    }
    printf("FAILED: %s returned %d (expected %d)\n", what, result, expected);
    ++g_failures;
    return false;
}

// The macros turn the call's source text into the message, so a failure names the exact call and
// its arguments.
#define CHECK(call) Check((call), #call)
#define CHECK_IS(call, expected) Check((call), #call, (expected))

bool LayerPresent()
{
    // The usual two-step query: the first call with a null array yields the count, the second
    // fills a vector of that size.
    uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties& layer : layers) {
        if (strcmp(layer.layerName, kValidationLayer) == 0) {
            return true;
        }
    }
    return false;
}

// Looks at the extensions of the device itself; the null layer name leaves out those that a layer
// would add.
bool DeviceExtensionPresent(VkPhysicalDevice gpu, const char* name)
{
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, extensions.data());
    for (const VkExtensionProperties& extension : extensions) {
        if (strcmp(extension.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Holds every handle the steps share. All of them start out null, which is how Destroy can run
// after any step has failed: it skips a missing device or instance, and Vulkan ignores null
// handles in its destroy calls.
struct App {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // Both come from family 0. Queues belong to the device and are not destroyed on their own.
    VkQueue queues[2] = {};
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffers[2] = {};
    VkFence fence = VK_NULL_HANDLE;
    // Signalled by the first queue and consumed by the second in each round, so it is unsignalled
    // again when the next round starts.
    VkSemaphore binary = VK_NULL_HANDLE;
    // Starts at 0 and can only grow, which is why each round needs a base above the value the last
    // one ended on.
    VkSemaphore timeline = VK_NULL_HANDLE;
    VkEvent deviceEvent = VK_NULL_HANDLE;   // set and reset by the first queue's work
    VkEvent hostEvent = VK_NULL_HANDLE;     // set by the host, waited for by the GPU
    VkEvent doneEvent = VK_NULL_HANDLE;     // set by the second queue's work
    // True only when the device has both the feature and the extension; it selects the device's
    // feature chain, the commands recorded for the second queue and the submit call of the second
    // round.
    bool synchronization2 = false;
};

bool CreateInstance(App& app)
{
    // Asked for first because vkCreateInstance would fail on a missing layer with no more than an
    // error code, while this message names the package to install.
    if (!LayerPresent()) {
        printf("FAILED: the layer %s is not installed (Debian package vulkan-validationlayers)\n",
               kValidationLayer);
        return false;
    }
    auto application = Make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application.pApplicationName = "krel_vk_sync_demo";
    // Version 1.2 makes timeline semaphores core, so their functions are called directly;
    // synchronisation 2 still comes from its extension and is fetched by name.
    application.apiVersion = VK_API_VERSION_1_2;
    auto messenger = Make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = OnMessage;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    auto info = Make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pNext = &messenger;   // also reports on instance creation and destruction
    info.pApplicationInfo = &application;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &kValidationLayer;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    if (!CHECK(vkCreateInstance(&info, nullptr, &app.instance))) {
        return false;
    }
    // An extension command, so it is looked up through the instance, which must have been created
    // with the debug utils extension enabled.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(app.instance, "vkCreateDebugUtilsMessengerEXT"));
    return create != nullptr && CHECK(create(app.instance, &messenger, nullptr, &app.messenger));
}

bool CreateDevice(App& app)
{
    // Room for one GPU only. On a machine with two, the call stores the first, leaves count at 1
    // and returns VK_INCOMPLETE, which is accepted below for that reason; a count of 0 means there
    // is none.
    uint32_t count = 1;
    VkResult result = vkEnumeratePhysicalDevices(app.instance, &count, &app.gpu);
    if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || count == 0) {
        printf("FAILED: no GPU (%d)\n", result);
        return false;
    }
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(app.gpu, &properties);
    printf("GPU: %s, Vulkan %u.%u\n", properties.deviceName, VK_API_VERSION_MAJOR(properties.apiVersion),
           VK_API_VERSION_MINOR(properties.apiVersion));

    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(app.gpu, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    vkGetPhysicalDeviceQueueFamilyProperties(app.gpu, &families, family.data());
    // Only family 0 is considered, as the device's queues and the command pool are both created
    // for index 0.
    if (families == 0 || family[0].queueCount < 2) {
        printf("FAILED: the first queue family does not have two queues\n");
        return false;
    }

    auto timeline = Make<VkPhysicalDeviceTimelineSemaphoreFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
    auto sync2 = Make<VkPhysicalDeviceSynchronization2FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR);
    sync2.pNext = &timeline;
    auto supported = Make<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    supported.pNext = &sync2;
    // One call fills the whole chain: supported points to sync2, which points to timeline. A
    // feature structure the driver does not know stays as Make left it, and so reads as
    // unsupported.
    vkGetPhysicalDeviceFeatures2(app.gpu, &supported);
    if (timeline.timelineSemaphore != VK_TRUE) {
        printf("FAILED: no timeline semaphores\n");
        return false;
    }
    // The feature bit alone is not enough: the extension's name is passed to vkCreateDevice, which
    // fails when the device does not offer it.
    app.synchronization2 =
        sync2.synchronization2 == VK_TRUE && DeviceExtensionPresent(app.gpu, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);

    auto enableTimeline = Make<VkPhysicalDeviceTimelineSemaphoreFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
    enableTimeline.timelineSemaphore = VK_TRUE;
    auto enableSync2 = Make<VkPhysicalDeviceSynchronization2FeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR);
    enableSync2.synchronization2 = VK_TRUE;
    // The timeline structure hangs behind the synchronisation-2 one, so starting the chain at
    // enableSync2 turns on both features, and starting it at enableTimeline leaves synchronisation
    // 2 out.
    enableSync2.pNext = &enableTimeline;
    const char* extensions[] = {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME};

    const float priorities[2] = {1.0f, 1.0f};
    auto queues = Make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queues.queueFamilyIndex = 0;
    queues.queueCount = 2;
    queues.pQueuePriorities = priorities;
    auto info = Make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = app.synchronization2 ? static_cast<void*>(&enableSync2) : static_cast<void*>(&enableTimeline);
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queues;
    // With a count of 0 the array of names is not read, so it can be passed in either case.
    info.enabledExtensionCount = app.synchronization2 ? 1 : 0;
    info.ppEnabledExtensionNames = extensions;
    if (!CHECK(vkCreateDevice(app.gpu, &info, nullptr, &app.device))) {
        return false;
    }
    // Family and indices must match the create info above: family 0, queues 0 and 1.
    vkGetDeviceQueue(app.device, 0, 0, &app.queues[0]);
    vkGetDeviceQueue(app.device, 0, 1, &app.queues[1]);
    return app.queues[0] != VK_NULL_HANDLE && app.queues[1] != VK_NULL_HANDLE;
}

bool CreateSyncObjects(App& app)
{
    auto fence = Make<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    auto binary = Make<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    auto type = Make<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    auto timeline = Make<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // The chained type makes this a timeline semaphore; the plain create info used for app.binary
    // gives a binary one.
    timeline.pNext = &type;
    // No flags, so the events are not device-only and the host may set, reset and query them. They
    // start out unsignalled.
    auto event = Make<VkEventCreateInfo>(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO);
    // The chain stops at the first failure and leaves the later handles null for Destroy.
    return CHECK(vkCreateFence(app.device, &fence, nullptr, &app.fence)) &&
           CHECK(vkCreateSemaphore(app.device, &binary, nullptr, &app.binary)) &&
           CHECK(vkCreateSemaphore(app.device, &timeline, nullptr, &app.timeline)) &&
           CHECK(vkCreateEvent(app.device, &event, nullptr, &app.deviceEvent)) &&
           CHECK(vkCreateEvent(app.device, &event, nullptr, &app.hostEvent)) &&
           CHECK(vkCreateEvent(app.device, &event, nullptr, &app.doneEvent));
}

// The first queue's work: a barrier, then an event set after it and waited
// for further on, an event the host has set, and the reset of the first.
// The second queue's work: a barrier and the set of the done event.
bool Record(App& app)
{
    auto poolInfo = Make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = 0;
    if (!CHECK(vkCreateCommandPool(app.device, &poolInfo, nullptr, &app.pool))) {
        return false;
    }
    auto allocate = Make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = app.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 2;
    if (!CHECK(vkAllocateCommandBuffers(app.device, &allocate, app.commandBuffers))) {
        return false;
    }
    // No usage flags: without one-time submit the buffers can be submitted again in the second
    // round, and without simultaneous use they must have finished by then, which RunRound ensures
    // by waiting.
    const auto begin = Make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    auto memory = Make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    memory.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;

    VkCommandBuffer first = app.commandBuffers[0];
    if (!CHECK(vkBeginCommandBuffer(first, &begin))) {
        return false;
    }
    vkCmdPipelineBarrier(first, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &memory,
                         0, nullptr, 0, nullptr);
    // Set once the compute stage of earlier commands is done. The barrier above makes that stage
    // wait for transfers, so the event comes after the barrier too.
    vkCmdSetEvent(first, app.deviceEvent, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    auto written = Make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    written.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    written.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    const VkEvent waited[2] = {app.deviceEvent, app.hostEvent};
    // The source stages must be those the events were set with: compute for deviceEvent, and host
    // for hostEvent, which vkSetEvent sets. Changing the stage in vkCmdSetEvent means changing it
    // here as well.
    vkCmdWaitEvents(first, 2, waited, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, 1, &written, 0, nullptr, 0, nullptr);
    // The reset runs at the transfer stage, the one the wait above blocks, so it cannot overtake
    // the wait. It also leaves the event unsignalled for RunRound's check and for the next round.
    vkCmdResetEvent(first, app.deviceEvent, VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (!CHECK(vkEndCommandBuffer(first))) {
        return false;
    }

    VkCommandBuffer second = app.commandBuffers[1];
    if (!CHECK(vkBeginCommandBuffer(second, &begin))) {
        return false;
    }
    if (app.synchronization2) {
        auto memory2 = Make<VkMemoryBarrier2KHR>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2_KHR);
        memory2.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
        memory2.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT_KHR;
        memory2.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
        memory2.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT_KHR;
        auto dependency = Make<VkDependencyInfoKHR>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO_KHR);
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &memory2;
        // Device extension commands have to be fetched by name; both pointers are tested before
        // anything is recorded through them.
        auto barrier2 = reinterpret_cast<PFN_vkCmdPipelineBarrier2KHR>(
            vkGetDeviceProcAddr(app.device, "vkCmdPipelineBarrier2KHR"));
        auto setEvent2 =
            reinterpret_cast<PFN_vkCmdSetEvent2KHR>(vkGetDeviceProcAddr(app.device, "vkCmdSetEvent2KHR"));
        if (barrier2 == nullptr || setEvent2 == nullptr) {
            printf("FAILED: the synchronisation-2 commands are missing\n");
            return false;
        }
        barrier2(second, &dependency);
        // Takes a whole dependency in place of a stage mask. No GPU command waits for this event;
        // the host reads it at the end of the round.
        setEvent2(second, app.doneEvent, &dependency);
    } else {
        // Without synchronisation 2 the older commands do the same job, reusing the
        // transfer-to-shader barrier from the first buffer with wider stages.
        vkCmdPipelineBarrier(second, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                             &memory, 0, nullptr, 0, nullptr);
        vkCmdSetEvent(second, app.doneEvent, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    }
    return CHECK(vkEndCommandBuffer(second));
}

// One round: the first queue runs its work once the timeline has reached
// base and signals the binary semaphore and base + 1; the second queue
// waits for both and signals base + 2 and the fence.
bool SubmitRound(App& app, uint64_t base)
{
    // Waiting at all commands holds back the entire command buffer, not just one stage of it.
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    const uint64_t firstWait = base;
    // Values pair up with the semaphores by index. The binary one has no value, so its slot is a 0
    // that is ignored. With base 1 the first queue waits for 1 and signals 2, and the second waits
    // for 2 and signals 3.
    const uint64_t firstSignals[2] = {0, base + 1};
    const VkSemaphore firstSignalled[2] = {app.binary, app.timeline};
    auto firstValues = Make<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    firstValues.waitSemaphoreValueCount = 1;
    firstValues.pWaitSemaphoreValues = &firstWait;
    firstValues.signalSemaphoreValueCount = 2;
    firstValues.pSignalSemaphoreValues = firstSignals;
    auto first = Make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    first.pNext = &firstValues;
    first.waitSemaphoreCount = 1;
    first.pWaitSemaphores = &app.timeline;
    first.pWaitDstStageMask = &stage;
    first.commandBufferCount = 1;
    first.pCommandBuffers = &app.commandBuffers[0];
    first.signalSemaphoreCount = 2;
    first.pSignalSemaphores = firstSignalled;
    // Submitted ahead of the second queue's work because a wait on a binary semaphore needs its
    // signal submitted before it. No fence here: the one on the second submission covers the end
    // of the round.
    if (!CHECK(vkQueueSubmit(app.queues[0], 1, &first, VK_NULL_HANDLE))) {
        return false;
    }

    const VkSemaphore secondWaited[2] = {app.binary, app.timeline};
    const VkPipelineStageFlags stages[2] = {stage, stage};
    const uint64_t secondWaits[2] = {0, base + 1};
    const uint64_t secondSignal = base + 2;
    auto secondValues = Make<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    secondValues.waitSemaphoreValueCount = 2;
    secondValues.pWaitSemaphoreValues = secondWaits;
    secondValues.signalSemaphoreValueCount = 1;
    secondValues.pSignalSemaphoreValues = &secondSignal;
    auto second = Make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    second.pNext = &secondValues;
    second.waitSemaphoreCount = 2;
    second.pWaitSemaphores = secondWaited;
    second.pWaitDstStageMask = stages;
    second.commandBufferCount = 1;
    second.pCommandBuffers = &app.commandBuffers[1];
    second.signalSemaphoreCount = 1;
    second.pSignalSemaphores = &app.timeline;
    // The fence must be unsignalled at this point; RunRound resets it after each round. The
    // structures are locals, which is enough because they are read only during the call.
    return CHECK(vkQueueSubmit(app.queues[1], 1, &second, app.fence));
}

// The same round in the synchronisation-2 form.
bool SubmitRound2(App& app, uint64_t base)
{
    auto submit2 = reinterpret_cast<PFN_vkQueueSubmit2KHR>(vkGetDeviceProcAddr(app.device, "vkQueueSubmit2KHR"));
    if (submit2 == nullptr) {
        printf("FAILED: vkQueueSubmit2KHR is missing\n");
        return false;
    }
    // Each semaphore carries its own value and stage here, so there are no parallel arrays to keep
    // in step.
    auto firstWait = Make<VkSemaphoreSubmitInfoKHR>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO_KHR);
    firstWait.semaphore = app.timeline;
    firstWait.value = base;
    firstWait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
    VkSemaphoreSubmitInfoKHR firstSignals[2] = {Make<VkSemaphoreSubmitInfoKHR>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO_KHR),
                                                Make<VkSemaphoreSubmitInfoKHR>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO_KHR)};
    // The value stays 0 and is ignored, since the semaphore is binary.
    firstSignals[0].semaphore = app.binary;
    firstSignals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
    firstSignals[1].semaphore = app.timeline;
    firstSignals[1].value = base + 1;
    firstSignals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
    auto firstBuffer = Make<VkCommandBufferSubmitInfoKHR>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO_KHR);
    firstBuffer.commandBuffer = app.commandBuffers[0];
    auto first = Make<VkSubmitInfo2KHR>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2_KHR);
    first.waitSemaphoreInfoCount = 1;
    first.pWaitSemaphoreInfos = &firstWait;
    first.commandBufferInfoCount = 1;
    first.pCommandBufferInfos = &firstBuffer;
    first.signalSemaphoreInfoCount = 2;
    first.pSignalSemaphoreInfos = firstSignals;
    if (!CHECK(submit2(app.queues[0], 1, &first, VK_NULL_HANDLE))) {
        return false;
    }

    // The second queue waits for exactly what the first signals, so the entries are copied; a
    // change to firstSignals above carries over to the waits.
    VkSemaphoreSubmitInfoKHR secondWaits[2] = {firstSignals[0], firstSignals[1]};
    auto secondSignal = Make<VkSemaphoreSubmitInfoKHR>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO_KHR);
    secondSignal.semaphore = app.timeline;
    secondSignal.value = base + 2;
    secondSignal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT_KHR;
    auto secondBuffer = Make<VkCommandBufferSubmitInfoKHR>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO_KHR);
    secondBuffer.commandBuffer = app.commandBuffers[1];
    auto second = Make<VkSubmitInfo2KHR>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2_KHR);
    second.waitSemaphoreInfoCount = 2;
    second.pWaitSemaphoreInfos = secondWaits;
    second.commandBufferInfoCount = 1;
    second.pCommandBufferInfos = &secondBuffer;
    second.signalSemaphoreInfoCount = 1;
    second.pSignalSemaphoreInfos = &secondSignal;
    return CHECK(submit2(app.queues[1], 1, &second, app.fence));
}

// Starts a round from the host (the timeline reaches base), waits for its
// end and checks what the host sees afterwards.
bool RunRound(App& app, uint64_t base, bool synchronization2)
{
    printf("round at timeline value %llu%s\n", static_cast<unsigned long long>(base),
           synchronization2 ? " (vkQueueSubmit2KHR)" : " (vkQueueSubmit)");
    // Done before submitting: hostEvent is then already set when the first buffer waits for it,
    // and doneEvent loses the state of the previous round, which would otherwise satisfy the check
    // below by itself.
    if (!CHECK(vkSetEvent(app.device, app.hostEvent)) || !CHECK(vkResetEvent(app.device, app.doneEvent))) {
        return false;
    }
    if (!(synchronization2 ? SubmitRound2(app, base) : SubmitRound(app, base))) {
        return false;
    }
    // Nothing can have finished yet, because the first submission waits for base and the host has
    // not signalled it. A wrong answer is counted but does not end the round, so the queued work
    // is still released.
    CHECK_IS(vkGetFenceStatus(app.device, app.fence), VK_NOT_READY);
    auto signal = Make<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
    signal.semaphore = app.timeline;
    signal.value = base;
    // This releases the first queue. The value has to be above the current one and below the
    // pending base + 1.
    if (!CHECK(vkSignalSemaphore(app.device, &signal))) {
        return false;
    }
    const uint64_t last = base + 2;
    auto wait = Make<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    wait.semaphoreCount = 1;
    wait.pSemaphores = &app.timeline;
    wait.pValues = &last;
    // The timeout is in nanoseconds; running out of time returns VK_TIMEOUT, which CHECK reports
    // as a failure.
    bool ok = CHECK(vkWaitSemaphores(app.device, &wait, kWait));
    // The call stands to the left of && ok here and below, so every check runs and reports even
    // after an earlier one has failed.
    ok = CHECK(vkWaitForFences(app.device, 1, &app.fence, VK_TRUE, kWait)) && ok;
    uint64_t value = 0;
    ok = CHECK(vkGetSemaphoreCounterValue(app.device, app.timeline, &value)) && ok;
    // Base 1 must read 3, and base 10 must read 12. If the query itself failed, value is still 0
    // and this counts as a second failure.
    if (value != last) {
        printf("FAILED: the timeline reads %llu, not %llu\n", static_cast<unsigned long long>(value),
               static_cast<unsigned long long>(last));
        ++g_failures;
        ok = false;
    }
    // The first buffer set this event and then reset it, while the second buffer only sets
    // doneEvent, hence the opposite expectations.
    ok = CHECK_IS(vkGetEventStatus(app.device, app.deviceEvent), VK_EVENT_RESET) && ok;
    ok = CHECK_IS(vkGetEventStatus(app.device, app.doneEvent), VK_EVENT_SET) && ok;
    // A fence has to be unsignalled when it is submitted again, so the second round depends on
    // this.
    ok = CHECK(vkResetFences(app.device, 1, &app.fence)) && ok;
    return ok;
}

void Destroy(App& app)
{
    if (app.device != VK_NULL_HANDLE) {
        // Objects still in use by a queue must not be destroyed, so the device is idled first. The
        // device goes after everything made from it, and the instance last.
        CHECK(vkDeviceWaitIdle(app.device));
        if (app.pool != VK_NULL_HANDLE) {
            // The array may hold nulls if the allocation failed; freeing null command buffers is
            // allowed.
            vkFreeCommandBuffers(app.device, app.pool, 2, app.commandBuffers);
            vkDestroyCommandPool(app.device, app.pool, nullptr);
        }
        vkDestroyEvent(app.device, app.doneEvent, nullptr);
        vkDestroyEvent(app.device, app.hostEvent, nullptr);
        vkDestroyEvent(app.device, app.deviceEvent, nullptr);
        vkDestroySemaphore(app.device, app.timeline, nullptr);
        vkDestroySemaphore(app.device, app.binary, nullptr);
        vkDestroyFence(app.device, app.fence, nullptr);
        vkDestroyDevice(app.device, nullptr);
    }
    if (app.instance != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(app.instance, "vkDestroyDebugUtilsMessengerEXT"));
        // The messenger belongs to the instance and has to go first. Messages from
        // vkDestroyInstance still reach OnMessage through the create info chained in
        // CreateInstance.
        if (destroy != nullptr && app.messenger != VK_NULL_HANDLE) {
            destroy(app.instance, app.messenger, nullptr);
        }
        vkDestroyInstance(app.instance, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: %s [folder of libkrel.so]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        const std::string manifest = std::string(argv[1]) + "/krel_icd.json";
        // The loader reads these variables when it looks for drivers, so they are set before the
        // first Vulkan call. VK_ICD_FILENAMES is the older name of the same setting and serves
        // loaders that do not know VK_DRIVER_FILES; existing values are overwritten.
        setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
        setenv("VK_ICD_FILENAMES", manifest.c_str(), 1);
    }
    App app;
    // Each step needs the handles of the one before, and && stops at the first that fails.
    bool ok = CreateInstance(app) && CreateDevice(app) && CreateSyncObjects(app) && Record(app);
    if (ok) {
        // The first round ends at 3, so 10 is a valid next base, and the jump shows that the
        // values need not be consecutive. The second round uses the synchronisation-2 submit where
        // available, otherwise the older one again.
        ok = RunRound(app, 1, false) && RunRound(app, 10, app.synchronization2);
    }
    // Runs after failures too, and before the totals are printed, so that errors the layer reports
    // during destruction are counted.
    Destroy(app);
    printf("%d validation error(s), %d failed call(s)\n", g_validationErrors, g_failures);
    // All three are needed: some failures, such as a missing layer, only clear ok, while an
    // unexpected fence status only raises g_failures.
    return ok && g_validationErrors == 0 && g_failures == 0 ? 0 : 1;
}
