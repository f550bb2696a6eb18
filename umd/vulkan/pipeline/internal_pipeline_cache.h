// The per-device cache of the driver's own pipelines (transfers, resolves,
// read-backs): each is built once per device under the hexadecimal key its
// builder derives, and the cache owns it until the device is destroyed.
//
// The pipeline type lies above this layer, so the cache holds pipelines as
// opaque pointers and deletes them with the deleter its device-data row
// gives it.
#ifndef UMD_VULKAN_PIPELINE_INTERNAL_PIPELINE_CACHE_H
#define UMD_VULKAN_PIPELINE_INTERNAL_PIPELINE_CACHE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/internal_program_key.h"

namespace Core {

// Up to 48 digits and a NUL: keys of more than 128 bits keep every bit.
constexpr uint32_t INTERNAL_PIPELINE_KEY_SIZE = ShaderGenerator::PROGRAM_KEY_TEXT_SIZE;

struct InternalPipelineKey {
    char text[INTERNAL_PIPELINE_KEY_SIZE] = {};
    bool operator==(const InternalPipelineKey& other) const { return std::strcmp(text, other.text) == 0; }
};

struct InternalPipelineKeyHash {
    size_t operator()(const InternalPipelineKey& key) const { return std::hash<std::string_view>()(key.text); }
};

class InternalPipelineCache {
public:
    using PipelineDeleter = void (*)(const HostMemAllocator& allocator, void* pipeline);

    // The row functions of the device-data table, with the pipelines'
    // deleter bound by the row.
    static ErrorCode InitDeviceData(HostMemAllocator& hostAllocator, unsigned slot, void*& data,
                                    PipelineDeleter deleter);
    static void DeInitDeviceData(HostMemAllocator& hostAllocator, void* data);

    // The cached pipeline or null; `data` is the device's slot.
    static void* GetPipeline(void* data, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE]);
    // On a held key the caller's pipeline is deleted and the held one put
    // in its place (0); else the cache takes the pipeline (0) or the caller
    // keeps it (EC_OUT_OF_HOST_MEMORY).
    static ErrorCode SetPipeline(void* data, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE], void*& pipeline);

    template <typename DeviceT>
    static void* GetPipeline(const DeviceT& device, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE])
    {
        return GetPipeline(device.GetData(m_deviceDataIndex), key);
    }
    template <typename DeviceT>
    static ErrorCode SetPipeline(const DeviceT& device, const char (&key)[INTERNAL_PIPELINE_KEY_SIZE], void*& pipeline)
    {
        return SetPipeline(device.GetData(m_deviceDataIndex), key, pipeline);
    }

    static inline unsigned m_deviceDataIndex = ~0u;
};

}  // namespace Core

#endif
