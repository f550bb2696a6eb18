/*
 * Turns the GPU counters of profiled dispatches into CPU times once a submission has signalled.
 * Init gathers one record per command buffer and a zeroed block for two clock samples;
 * BuildNotifyCallback copies that state to the heap and ties it to the first signal semaphore;
 * NotifyCallback derives a tick length from the samples and writes the times. Registration passes
 * the array and the block to the copy, so from then on either NotifyCallback or
 * TakeBackNotifyCallback frees them.
 */
#include "umd/vulkan/device/cl_profiling.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/queue_submit_info.h"
#include "umd/vulkan/device/semaphore.h"

namespace Core {

bool ClProfiling::InitArray(uint32_t count, ClProfilingCallbackInfo& info)
{
    info.array = info.host->NewArray<ClProfilingInfo>(count);
    // A null array is a failure only when records were asked for; count 0 may end with no array at
    // all.
    if (info.array == nullptr && count != 0) {
        return false;
    }
    info.count = count;
    return true;
}

bool ClProfiling::NeedProfiling(const QueueCommandBufferOps& ops, CommandBuffer* commandBuffers, uint32_t count)
{
    if (commandBuffers == nullptr) {
        return false;
    }
    QueueSubmitInfo view = {};
    view.commandBuffers = commandBuffers;
    for (uint32_t i = 0; i < count; ++i) {
        if (ops.needClProfiling(RecordCommandBuffer(view, ops, i))) {
            return true;
        }
    }
    return false;
}

ErrorCode ClProfiling::Init(const QueueCommandBufferOps& ops, CommandBuffer* commandBuffers, uint32_t count,
                            ClProfilingCallbackInfo& info)
{
    if (commandBuffers == nullptr && count != 0) {
        return EC_FAILURE;
    }
    if (!InitArray(count, info)) {
        return FailAlloc();
    }
    QueueSubmitInfo view = {};
    view.commandBuffers = commandBuffers;
    for (uint32_t i = 0; i < count; ++i) {
        info.array[i] = ops.getProfilingInfo(RecordCommandBuffer(view, ops, i));
    }
    return InitBaseTime(info);
}

ErrorCode ClProfiling::FailAlloc()
{
    return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Alloc profilingInfoArray memory fail.");
}

ErrorCode ClProfiling::InitBaseTime(ClProfilingCallbackInfo& info)
{
    DeviceMemory* block = nullptr;
    (void)info.devMem->Alloc(DEV_MEM_TYPE_INTERNAL_UNCACHED, kBaseTimeBytes, kBaseTimeAlignment, block, nullptr);
    if (block == nullptr) {
        // Reset also frees the record array, so a failed Init leaves nothing to release.
        // info.baseTime must be null on entry, since Reset would free whatever it names.
        Reset(info);
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Alloc baseTime memory fail.");
    }
    info.baseTime = block;
    void* cpu = reinterpret_cast<void*>(block->GetCpuAddr());
    if (cpu == nullptr) {
        Reset(info);
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Get cpu addr of baseTime fail.");
    }
    (void)memset_s(cpu, kBaseTimeBytes, 0, kBaseTimeBytes);
    return EC_SUCCESS;
}

void ClProfiling::Reset(ClProfilingCallbackInfo& info)
{
    if (info.baseTime != nullptr) {
        info.devMem->Free(*info.baseTime, nullptr);
        info.baseTime = nullptr;
    }
    if (info.array != nullptr) {
        info.host->DeleteArray(info.array, info.count);
        info.array = nullptr;
    }
    info.count = 0;
}

ErrorCode ClProfiling::BuildNotifyCallback(const QueueSubmitInfo& submission, ClProfilingCallbackInfo& info,
                                           ClProfilingCallbackInfo** registered)
{
    if (registered != nullptr) {
        *registered = nullptr;
    }
    // Success with registered still null tells the caller that info kept ownership.
    if (submission.signalSemaphoreCount == 0 || submission.signalSemaphores == nullptr ||
        submission.signalSemaphores[0] == nullptr) {
        return EC_SUCCESS;
    }
    auto* copy = info.host->NewObject<ClProfilingCallbackInfo>(info);
    if (copy == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "Alloc callback info of profiling fail.");
    }
    const ErrorCode result = submission.signalSemaphores[0]->RegisterCallback(&NotifyCallback, copy, true);
    if (result != EC_SUCCESS) {
        // Only the copy goes, without Reset: the block and array it names still belong to info.
        info.host->DeleteObject(copy);
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Register callback of profiling fail.");
    }
    if (registered != nullptr) {
        *registered = copy;
    }
    return EC_SUCCESS;
}

bool ClProfiling::TakeBackNotifyCallback(const QueueSubmitInfo& submission, ClProfilingCallbackInfo* registered)
{
    // Function and argument together identify the registration. Once the semaphore has let go of
    // it, NotifyCallback may already have freed registered, so it is not touched after a refusal.
    if (registered == nullptr || submission.signalSemaphoreCount == 0 || submission.signalSemaphores == nullptr ||
        submission.signalSemaphores[0] == nullptr ||
        !submission.signalSemaphores[0]->UnregisterCallback(&NotifyCallback, registered)) {
        return false;
    }
    HostMemAllocator* host = registered->host;
    // This frees the block and array that the caller's info still names, so info must not be Reset
    // afterwards.
    Reset(*registered);
    host->DeleteObject(registered);
    return true;
}

uint64_t ClProfiling::TickLength(uint64_t c0, uint64_t g0, uint64_t c1, uint64_t g1)
{
    // Both differences must be positive, which rules out unsigned wrap-around and division by
    // zero. Samples (1000, 100) and (5000, 300) give 4000 / 200 = 20.
    if (c1 > c0 && g1 > g0) {
        return (c1 - c0) / (g1 - g0);
    }
    return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                   "Calculate soc unit time error, cpuTime %llu - %llu, gpuCounter %llu - %llu.",
                   static_cast<unsigned long long>(c0), static_cast<unsigned long long>(c1),
                   static_cast<unsigned long long>(g0), static_cast<unsigned long long>(g1));
}

uint64_t ClProfiling::CounterToTime(uint64_t c0, uint64_t g0, uint64_t tick, uint64_t counter)
{
    // Branching on the order keeps the unsigned difference from wrapping when a counter precedes
    // the first sample. With c0 1000, g0 100 and tick 20, counter 150 gives 2000 and counter 90
    // gives 800.
    return counter >= g0 ? c0 + tick * (counter - g0) : c0 - tick * (g0 - counter);
}

void ClProfiling::NotifyCallback(void* argument)
{
    auto* copy = static_cast<ClProfilingCallbackInfo*>(argument);
    if (copy == nullptr || copy->host == nullptr || copy->devMem == nullptr) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Profiling callback data is null.");
        return;
    }
    HostMemAllocator* host = copy->host;
    auto finish = [&](const char* message) {
        Reset(*copy);
        host->DeleteObject(copy);
        if (message != nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "%s", message);
        }
    };
    if (copy->baseTime == nullptr || copy->array == nullptr) {
        finish("Time stamp data of profiling callback data is null.");
        return;
    }
    const auto* samples = reinterpret_cast<const uint64_t*>(copy->baseTime->GetCpuAddr());
    if (samples == nullptr) {
        finish("Get basetime addr of profiling callback data fail.");
        return;
    }
    const uint64_t c0 = samples[0];
    const uint64_t g0 = samples[1];
    // Samples are three words apart, so the second one sits at words 3 and 4. If the block still
    // holds its initial zeros, tick is 0 and the times come out as 0.
    const uint64_t c1 = samples[kSampleWords];
    const uint64_t g1 = samples[kSampleWords + 1];
    const uint64_t tick = TickLength(c0, g0, c1, g1);
    for (uint32_t i = 0; i < copy->count; ++i) {
        const ClProfilingInfo& record = copy->array[i];
        // An incomplete record, such as that of an unprofiled command buffer, is skipped without
        // giving up the rest.
        if (record.startTime == nullptr || record.endTime == nullptr || record.counters == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Time stamp data is invalid.");
            continue;
        }
        const auto* counters = reinterpret_cast<const uint64_t*>(record.counters->GetCpuAddr());
        if (counters == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "Dispatch gpu counter is invalid.");
            continue;
        }
        *record.startTime = CounterToTime(c0, g0, tick, counters[0]);
        *record.endTime = CounterToTime(c0, g0, tick, counters[1]);
    }
    // The array goes only after the loop has read it; the counter blocks and time slots its
    // records point to are not freed here.
    finish(nullptr);
}

}  // namespace Core
