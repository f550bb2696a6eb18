// Samplers and Y'CbCr conversions.  A sampler is, for the GPU, one 16-byte
// sampler descriptor built once at creation and copied into descriptor
// sets; a conversion only keeps its parameters for the views and samplers
// that name it.  Each device also owns four default sampler descriptors in
// GPU memory (for transfers that sample) and two default Y'CbCr samplers
// (for the frame shaders of Y'CbCr targets); they live in the samplers'
// per-device data slot.
#ifndef UMD_VULKAN_RESOURCE_SAMPLER_H
#define UMD_VULKAN_RESOURCE_SAMPLER_H

#include <atomic>
#include <cstdint>

#include "umd/desc/resource_desc.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_tables.h"

namespace Core {

class Device;
class DevMemAllocator;
class HostMemAllocator;

// Copied whole into the conversion.  The header and the trailing slot are
// the entry point's; the conversion reads the fields between.
struct SamplerYcbcrConversionCreateInfo {
    uint64_t header;
    Format format;
    uint32_t components[4];
    uint32_t ycbcrModel;
    uint32_t ycbcrRange;
    uint32_t chromaFilter;
    uint32_t xChromaOffset;
    uint32_t yChromaOffset;
    uint32_t forceExplicitReconstruction;
    const void* extensions[1];
};
static_assert(sizeof(SamplerYcbcrConversionCreateInfo) == 64, "the conversion record is 64 bytes");

class SamplerYcbcrConversionCommon {
public:
    void Init(const SamplerYcbcrConversionCreateInfo& info) { m_info = info; }
    Format GetFormat() const { return m_info.format; }
    const uint32_t (&GetComponents() const)[4] { return m_info.components; }
    uint32_t GetYcbcrModel() const { return m_info.ycbcrModel; }
    uint32_t GetYcbcrRange() const { return m_info.ycbcrRange; }
    uint32_t GetChromaFilter() const { return m_info.chromaFilter; }
    uint32_t GetXChromaOffset() const { return m_info.xChromaOffset; }
    uint32_t GetYChromaOffset() const { return m_info.yChromaOffset; }

private:
    SamplerYcbcrConversionCreateInfo m_info = {};
};

class SamplerYcbcrConversion {
public:
    SamplerYcbcrConversion() = default;
    // A conversion of the given format and components, every other
    // parameter zero (RGB identity, full range, nearest, cosited-even).
    SamplerYcbcrConversion(Format format, const uint32_t (&components)[4]);
    void Init(const SamplerYcbcrConversionCreateInfo& info) { m_common.Init(info); }
    Format GetFormat() const { return m_common.GetFormat(); }
    const uint32_t (&GetComponents() const)[4] { return m_common.GetComponents(); }
    uint32_t GetYcbcrModel() const { return m_common.GetYcbcrModel(); }
    uint32_t GetYcbcrRange() const { return m_common.GetYcbcrRange(); }
    uint32_t GetChromaFilter() const { return m_common.GetChromaFilter(); }
    uint32_t GetXChromaOffset() const { return m_common.GetXChromaOffset(); }
    uint32_t GetYChromaOffset() const { return m_common.GetYChromaOffset(); }

private:
    SamplerYcbcrConversionCommon m_common;
};

// Extension slots of a sampler create info.
enum SamplerExtensionSlot : uint32_t {
    SAMPLER_SLOT_YCBCR_CONVERSION = 0,
    SAMPLER_SLOT_BORDER_COLOR_MAPPING = 1,
    SAMPLER_SLOT_CUSTOM_BORDER_COLOR = 2,
    SAMPLER_SLOT_REDUCTION_MODE = 3,
};
constexpr uint32_t SAMPLER_EXTENSION_SLOTS = 4;

// VkSamplerCreateInfo field for field; the slots hold the application's
// chained structures (VkSamplerYcbcrConversionInfo in slot 0,
// VkSamplerReductionModeCreateInfo in slot 3), valid during creation only.
struct SamplerCreateInfo {
    uint32_t flags;
    uint32_t mipmapMode;
    float mipLodBias;
    uint32_t addressModeU;
    uint32_t addressModeV;
    uint32_t addressModeW;
    uint32_t anisotropyEnable;
    float maxAnisotropy;
    uint32_t compareOp;
    uint32_t compareEnable;
    uint32_t magFilter;
    uint32_t minFilter;
    float minLod;
    float maxLod;
    uint32_t borderColor;
    uint32_t unnormalizedCoordinates;
    const void* extensions[SAMPLER_EXTENSION_SLOTS];
    uint8_t reserved[40];
};
static_assert(sizeof(SamplerCreateInfo) == 136, "the sampler record is 136 bytes");

// The slots of the samplers' per-device data record.
enum SamplerDataSlot : uint32_t {
    SAMPLER_DATA_DEFAULT_FIRST = 0,  // four descriptors: nearest + 2 x normalized
    SAMPLER_DATA_YUV_8BIT = 4,       // the default sampler of G8_B8R8_2PLANE_420
    SAMPLER_DATA_YUV_10BIT = 5,      // the default sampler of every other format
    SAMPLER_DATA_MEMORY = 6,         // the device memory of the four descriptors
    SAMPLER_DATA_SLOTS = 7,
};
constexpr uint32_t DEFAULT_SAMPLER_COUNT = 4;
// Descriptors of the default block lie a cache line apart.
constexpr uint32_t DEFAULT_SAMPLER_STRIDE = 128;
constexpr uint32_t NO_DEVICE_DATA_INDEX = 0xFFFFFFFFu;

class Sampler;

class SamplerDescriptor {
public:
    static constexpr uint32_t GetDescriptorSize() { return GPU_SSHARP_BYTES; }
    static void Build(const SamplerCreateInfo& info, GpuSsharp& ssharp);
    // The driver's own samplers: clamp to edge, mipmap code 2, seamless
    // cubes; every other field keeps what the memory held.
    static void InitSsharp(GpuSsharp* ssharp, bool nearest, bool normalized);
    static ErrorCode InitSamplerData(DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc, void*& data);
    static void DeInitSamplerData(DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc, void* data);
    // From a device's sampler data record (null: no data, null answer).
    static const GpuSsharp* GetDefaultSampler(const void* data, bool nearest, bool normalized);
    static const Sampler* GetDefaultYuvSampler(const void* data, Format format);
};

class Sampler {
public:
    Sampler() = default;
    // A driver-made sampler (InitInternal) naming the conversion.
    explicit Sampler(const SamplerYcbcrConversion* conversion) { InitInternal(conversion); }

    // Keeps the record and builds the descriptor; slot 0's conversion, when
    // chained, is kept by pointer.
    void Init(const SamplerCreateInfo& info);
    void InitInternal(const SamplerYcbcrConversion* conversion);

    const SamplerYcbcrConversion* GetSamplerYcbcrConversion() const { return m_conversion; }
    const SamplerCreateInfo& GetCreateInfo() const { return m_createInfo; }
    // The prebuilt 16-byte sampler descriptor that updates copy.
    const uint8_t* GetAddress() const { return m_ssharp.bytes; }
    const GpuSsharp& GetDescriptor() const { return m_ssharp; }

private:
    friend struct ViewDescriptorTestAccess;

    SamplerCreateInfo m_createInfo = {};
    GpuSsharp m_ssharp = {};
    const SamplerYcbcrConversion* m_conversion = nullptr;
};

// The device-data side: the row index every device's set-up writes, and
// the callbacks of the samplers' row.
class SamplerInternal {
public:
    // Written by every device's set-up, always with the same row index.
    static std::atomic<uint32_t> m_deviceDataIndex;
    static ErrorCode InitDeviceData(const Device& device, DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc,
                                    unsigned dataIndex, void*& data);
    static void DeInitDeviceData(const Device& device, DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc,
                                 void* data);

    // The device lies above the resources: these are instantiated where a
    // Core::Device is known.  Null before any device registered the row.
    template <typename DeviceT>
    static const GpuSsharp* GetDefaultSampler(const DeviceT& device, bool nearest, bool normalized)
    {
        const uint32_t index = m_deviceDataIndex.load(std::memory_order_relaxed);
        return index == NO_DEVICE_DATA_INDEX ? nullptr
                                             : SamplerDescriptor::GetDefaultSampler(device.GetData(index), nearest,
                                                                                    normalized);
    }
    template <typename DeviceT>
    static const Sampler* GetDefaultYuvSampler(const DeviceT& device, Format format)
    {
        const uint32_t index = m_deviceDataIndex.load(std::memory_order_relaxed);
        return index == NO_DEVICE_DATA_INDEX ? nullptr
                                             : SamplerDescriptor::GetDefaultYuvSampler(device.GetData(index), format);
    }
};

}  // namespace Core

#endif
