// What every command buffer of a device shares, built once per device: the
// initial command-area image, a null job, one dummy draw job per sample
// count, the cache-flush jobs of the render-pass chains, and the
// thread-local and work-group-local storage buffers.  Read-only once built,
// so command buffers on any thread read them without a lock.
#ifndef UMD_VULKAN_CMDBUF_COMMAND_BUFFER_DEVICE_DATA_H
#define UMD_VULKAN_CMDBUF_COMMAND_BUFFER_DEVICE_DATA_H

#include <cstddef>
#include <cstdint>

#include "umd/utils/core/bits.h"
#include "umd/utils/core/layout.h"

namespace Core {

class DeviceMemory;

// A prebuilt job and the memory that holds it; both null when absent.
struct DeviceJob {
    uint64_t address;
    DeviceMemory* memory;
};

constexpr uint32_t DEVICE_DUMMY_DRAW_JOBS = 3;

enum DeviceCacheFlushJob : uint32_t {
    CACHE_FLUSH_BINNING_RENDERING_CHAIN = 0,
    CACHE_FLUSH_BINNING_ONLY_CHAIN = 1,
    CACHE_FLUSH_RENDERING_ONLY_CHAIN = 2,
    DEVICE_CACHE_FLUSH_JOBS = 3,
};

// The first slot's record.  The dummy draw jobs are added on the first
// request for the slot's deferred data.
struct CommandBufferDeviceData {
    uint64_t commandAreaImage;
    DeviceMemory* commandAreaImageMemory;
    DeviceMemory* defaultDydMemory;
    uint64_t nullJob;
    DeviceMemory* nullJobMemory;
    DeviceJob dummyDrawJobs[DEVICE_DUMMY_DRAW_JOBS];     // 1, 2 and 4 samples
    DeviceJob cacheFlushJobs[DEVICE_CACHE_FLUSH_JOBS];
};
static_assert(sizeof(CommandBufferDeviceData) == 136);
static_assert(offsetof(CommandBufferDeviceData, nullJob) == 24);
static_assert(offsetof(CommandBufferDeviceData, dummyDrawJobs) == 40);
static_assert(offsetof(CommandBufferDeviceData, cacheFlushJobs) == 88);

// A storage buffer shared by the jobs of all command buffers: its size
// code, address and memory, all zero when it could not be had.
struct StorageBufferEntry {
    uint32_t sizeCode;
    uint64_t address;
    DeviceMemory* memory;
};
static_assert(sizeof(StorageBufferEntry) == 24);

// The second slot's record, filled on the first request for its deferred
// data.
struct CommandBufferStorageData {
    StorageBufferEntry tls;
    StorageBufferEntry wls;
};
static_assert(sizeof(CommandBufferStorageData) == 48);

namespace DeviceDataSize {
constexpr uint32_t COMMAND_AREA_IMAGE = 3328;
constexpr uint32_t DEFAULT_DYD = 160;
constexpr uint32_t NULL_JOB = 32;
constexpr uint32_t DUMMY_DRAW_JOB = 768;
constexpr uint32_t CACHE_FLUSH_JOB = 64;
constexpr uint32_t RECORD_ALIGNMENT = 64;
constexpr uint32_t STORAGE_ALIGNMENT = Utils::PAGE_SIZE;
constexpr uint32_t STORAGE_SIZE_CODE = 7;
constexpr uint32_t STORAGE_USAGE_TYPE = 1;
}  // namespace DeviceDataSize

// Where a dummy draw job places its parts (byte offsets in the job).
namespace DummyDrawJobLayout {
constexpr uint32_t DCD = 192;
constexpr uint32_t BINDLESS = 256;
constexpr uint32_t DSC = 320;
constexpr uint32_t DYD = 512;
constexpr uint32_t BINNING_AREA_END = 704;
constexpr uint32_t TSD = 704;
constexpr uint32_t RMU = 736;
}  // namespace DummyDrawJobLayout

// The flag words of the three prebuilt cache-flush jobs.
constexpr uint32_t CHAIN_CACHE_FLUSH_FLAGS = 0x673;

}  // namespace Core

#endif
