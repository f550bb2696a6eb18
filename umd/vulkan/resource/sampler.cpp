/*
 * Turns sampler create infos into GPU sampler descriptors and manages each device's record of
 * default samplers. An application's sampler goes through Sampler::Init, which clears the
 * descriptor, translates the create info and keeps the chained conversion by pointer; driver-made
 * samplers take the shorter InitSsharp path. InitSamplerData allocates the device block, the host
 * record and the two Y'CbCr samplers, and DeInitSamplerData releases them, also after a partial
 * set-up. Lookups find a default through the slot numbers that the set-up used, so both sides must
 * change together.
 */
#include "umd/vulkan/resource/sampler.h"

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/format_query.h"

namespace Core {
namespace {

constexpr uint32_t COMPARE_OP_ALWAYS = VK_COMPARE_OP_ALWAYS;
constexpr uint32_t MAX_ANISOTROPY = 16;
constexpr uint32_t ADDRESS_CLAMP_TO_EDGE = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
constexpr uint32_t ADDRESS_CLAMP_TO_BORDER = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
// 4 descriptors at a stride of 128 bytes: 512 bytes.
constexpr uint32_t DEFAULT_BLOCK_BYTES = DEFAULT_SAMPLER_COUNT * DEFAULT_SAMPLER_STRIDE;

// Custom colours read as transparent black.
GpuSsharpBorderColor BorderColorCode(uint32_t color)
{
    switch (color) {
        case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK:
        case VK_BORDER_COLOR_INT_OPAQUE_BLACK:
            return GPU_SSHARP_BORDER_OPAQUE_BLACK;
        case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE:
        case VK_BORDER_COLOR_INT_OPAQUE_WHITE:
            return GPU_SSHARP_BORDER_OPAQUE_WHITE;
        default:
            return GPU_SSHARP_BORDER_TRANSPARENT_BLACK;
    }
}

GpuSsharpMipmapMode MipmapCode(uint32_t mode)
{
    switch (mode) {
        case VK_SAMPLER_MIPMAP_MODE_NEAREST:
            return GPU_SSHARP_MIPMAP_NEAREST;
        case VK_SAMPLER_MIPMAP_MODE_LINEAR:
            return GPU_SSHARP_MIPMAP_LINEAR;
        default:
            // Besides unknown modes, this code serves InitSsharp and samplers whose filters a
            // conversion dictates.
            return GPU_SSHARP_MIPMAP_DRIVER;
    }
}

GpuSsharpMagFilter FilterCode(bool linear)
{
    return linear ? GPU_SSHARP_FILTER_LINEAR : GPU_SSHARP_FILTER_NEAREST;
}

// Whether the conversion's format lets the sampler's own filters stand.
bool HasSeparateReconstructionFilter(Format format)
{
    const Gpu::ViewFormat viewFormat = FormatQuery::GetViewFormat(format);
    // The features of both tilings are merged, so support in either one is enough; the sampler
    // does not know the tiling of the images it will read.
    const uint32_t features =
        FormatQuery::GetLinearTilingFeatures(viewFormat) | FormatQuery::GetOptimalTilingFeatures(viewFormat);
    return (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_YCBCR_CONVERSION_SEPARATE_RECONSTRUCTION_FILTER_BIT) != 0;
}

// The conversion handle is itself the object's address. The chained structure may go away after
// creation, but the conversion it names must outlive a sampler that keeps this pointer.
const SamplerYcbcrConversion* ChainedConversion(const SamplerCreateInfo& info)
{
    const auto* chained =
        static_cast<const VkSamplerYcbcrConversionInfo*>(info.extensions[SAMPLER_SLOT_YCBCR_CONVERSION]);
    return chained == nullptr ? nullptr : reinterpret_cast<const SamplerYcbcrConversion*>(chained->conversion);
}

void** SlotsOf(void* data)
{
    return static_cast<void**>(data);
}

}  // namespace

SamplerYcbcrConversion::SamplerYcbcrConversion(Format format, const uint32_t (&components)[4])
{
    SamplerYcbcrConversionCreateInfo info = {};
    info.format = format;
    for (unsigned i = 0; i < 4; ++i) {
        info.components[i] = components[i];
    }
    m_common.Init(info);
}

// Not every field is written on every path: the maximum anisotropy is skipped when anisotropy is
// off, and the min/max choice when the reduction is weighted. The caller therefore has to pass a
// cleared descriptor, as Sampler::Init does.
void SamplerDescriptor::Build(const SamplerCreateInfo& info, GpuSsharp& ssharp)
{
    GpuSsharpMipmapMode mipmap = MipmapCode(info.mipmapMode);
    // Any filter other than nearest, cubic included, counts as linear.
    bool mag = info.magFilter != VK_FILTER_NEAREST;
    bool min = info.minFilter != VK_FILTER_NEAREST;
    const SamplerYcbcrConversion* conversion = ChainedConversion(info);
    // Without separate reconstruction filters the sampler's own choices are dropped, mipmap mode
    // included: linear magFilter and minFilter with a nearest chroma filter give nearest for both.
    if (conversion != nullptr && !HasSeparateReconstructionFilter(conversion->GetFormat())) {
        // The conversion's chroma filter decides for the whole sampler.
        mag = conversion->GetChromaFilter() == VK_FILTER_LINEAR;
        min = mag;
        mipmap = GPU_SSHARP_MIPMAP_DRIVER;
    }
    GpuSsharpSetMipmapMode(&ssharp, mipmap);
    GpuSsharpSetMagFilter(&ssharp, FilterCode(mag));
    GpuSsharpSetMinFilter(&ssharp, FilterCode(min));
    GpuSsharpSetMinLod(&ssharp, Utils::FloatLodToGpuFixed_5_x(info.minLod, false));
    GpuSsharpSetMaxLod(&ssharp, Utils::FloatLodToGpuFixed_5_x(info.maxLod, false));

    if (info.anisotropyEnable == VK_TRUE) {
        // Truncated; NaN and negatives count as 1, the smallest maximum.
        uint32_t anisotropy = 1;
        // The range is tested before the cast because converting NaN or an out-of-range float to
        // an integer is undefined. NaN fails both tests and keeps 1; 0.5 gives 1, 3.7 gives 3 and
        // 20.0 gives 16.
        if (info.maxAnisotropy >= static_cast<float>(MAX_ANISOTROPY)) {
            anisotropy = MAX_ANISOTROPY;
        } else if (info.maxAnisotropy >= 1.0f) {
            anisotropy = static_cast<uint32_t>(info.maxAnisotropy);
        }
        GpuSsharpSetMaxAnisotropy(&ssharp, anisotropy);
        GpuSsharpSetAnisotropyEnable(&ssharp, true);
    } else {
        GpuSsharpSetAnisotropyEnable(&ssharp, false);
    }

    // The colour matters only if some axis clamps to the border; otherwise a fixed value is stored
    // and info.borderColor is ignored.
    const bool border = info.addressModeU == ADDRESS_CLAMP_TO_BORDER || info.addressModeV == ADDRESS_CLAMP_TO_BORDER ||
                        info.addressModeW == ADDRESS_CLAMP_TO_BORDER;
    GpuSsharpSetBorderColor(&ssharp,
                            border ? BorderColorCode(info.borderColor) : GPU_SSHARP_BORDER_TRANSPARENT_BLACK);

    GpuSsharpSetUnnormalizedCoords(&ssharp, info.unnormalizedCoordinates);
    GpuSsharpSetMipLodBias(&ssharp, Utils::FloatLodToGpuFixed_5_x(info.mipLodBias, true));

    GpuSsharpSetAddressModeU(&ssharp, info.addressModeU);
    GpuSsharpSetAddressModeV(&ssharp, info.addressModeV);
    // Texel coordinates have no third dimension: W follows U.
    GpuSsharpSetAddressModeW(&ssharp, info.unnormalizedCoordinates == VK_TRUE ? info.addressModeU : info.addressModeW);

    // With comparison off, the application's compareOp is ignored and the test always passes.
    GpuSsharpSetCompareOp(&ssharp, info.compareEnable == VK_TRUE ? info.compareOp : COMPARE_OP_ALWAYS);
    GpuSsharpSetSeamlessCubemap(&ssharp, true);

    const auto* reduction =
        static_cast<const VkSamplerReductionModeCreateInfo*>(info.extensions[SAMPLER_SLOT_REDUCTION_MODE]);
    // Minimum and maximum share one reduction code and differ in the filter field. A missing
    // structure or any other mode means the weighted average.
    if (reduction != nullptr && (reduction->reductionMode == VK_SAMPLER_REDUCTION_MODE_MIN ||
                                 reduction->reductionMode == VK_SAMPLER_REDUCTION_MODE_MAX)) {
        GpuSsharpSetTexReductionMode(&ssharp, GPU_SSHARP_REDUCTION_MIN_MAX);
        GpuSsharpSetFilterMinMaxMode(&ssharp, reduction->reductionMode == VK_SAMPLER_REDUCTION_MODE_MAX
                                                  ? GPU_SSHARP_FILTER_MAX
                                                  : GPU_SSHARP_FILTER_MIN);
    } else {
        GpuSsharpSetTexReductionMode(&ssharp, GPU_SSHARP_REDUCTION_WEIGHTED);
    }
}

// LOD range, anisotropy, border colour, compare op and reduction mode are not set here, so the
// memory must be cleared beforehand. Both callers do that: InitSamplerData for its whole block,
// Sampler::InitInternal for its member.
void SamplerDescriptor::InitSsharp(GpuSsharp* ssharp, bool nearest, bool normalized)
{
    GpuSsharpSetMipmapMode(ssharp, GPU_SSHARP_MIPMAP_DRIVER);
    GpuSsharpSetAddressModeU(ssharp, ADDRESS_CLAMP_TO_EDGE);
    GpuSsharpSetAddressModeV(ssharp, ADDRESS_CLAMP_TO_EDGE);
    GpuSsharpSetAddressModeW(ssharp, ADDRESS_CLAMP_TO_EDGE);
    GpuSsharpSetSeamlessCubemap(ssharp, true);
    GpuSsharpSetMagFilter(ssharp, FilterCode(!nearest));
    GpuSsharpSetMinFilter(ssharp, FilterCode(!nearest));
    GpuSsharpSetUnnormalizedCoords(ssharp, !normalized);
}

// On success data receives the record, which owns everything created here and must go back to
// DeInitSamplerData. On failure all of it is released and data stays as it was.
ErrorCode SamplerDescriptor::InitSamplerData(DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc, void*& data)
{
    DevMemAllocInfo allocInfo = SysCacheInfo();
    DeviceMemory* memory = nullptr;
    const uint32_t code =
        devAlloc.Alloc(DEV_MEM_TYPE_INTERNAL, DEFAULT_BLOCK_BYTES, DEFAULT_SAMPLER_STRIDE, memory, &allocInfo);
    if (memory == nullptr) {
        // The null pointer decides, not the code: if the allocator reports success without memory,
        // the caller still gets an error.
        return code != EC_SUCCESS ? static_cast<ErrorCode>(code) : EC_OUT_OF_DEVICE_MEMORY;
    }
    auto* block = reinterpret_cast<uint8_t*>(memory->GetCpuAddr());
    if (block == nullptr) {
        devAlloc.Free(*memory, nullptr);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(block, DEFAULT_BLOCK_BYTES, 0, DEFAULT_BLOCK_BYTES);

    // The record is zeroed below so that DeInitSamplerData can tell filled slots from empty ones
    // when set-up stops halfway.
    void* record = hostAlloc.Allocate(SAMPLER_DATA_SLOTS * sizeof(void*), alignof(void*));
    if (record == nullptr) {
        devAlloc.Free(*memory, nullptr);
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(record, SAMPLER_DATA_SLOTS * sizeof(void*), 0, SAMPLER_DATA_SLOTS * sizeof(void*));
    void** slots = SlotsOf(record);
    for (uint32_t i = 0; i < DEFAULT_SAMPLER_COUNT; ++i) {
        auto* ssharp = reinterpret_cast<GpuSsharp*>(block + DEFAULT_SAMPLER_STRIDE * i);
        // Bit 0 of i selects nearest and bit 1 normalized: i = 2 is linear with normalized
        // coordinates, 256 bytes into the block. GetDefaultSampler computes its slot from the same
        // two bits.
        InitSsharp(ssharp, (i & 1) != 0, (i & 2) != 0);
        slots[SAMPLER_DATA_DEFAULT_FIRST + i] = ssharp;
    }
    // The sync must follow the last CPU write to the block, so that the GPU sees all four
    // descriptors.
    memory->DeviceMemRangeSyncToGpu(0, DEFAULT_BLOCK_BYTES);
    // From here on the record owns the memory, so later failures call DeInitSamplerData instead of
    // freeing the block and the record by hand.
    slots[SAMPLER_DATA_MEMORY] = memory;

    const Format yuvFormats[2] = {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
                                  VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16};
    // The order of yuvFormats must match the slots: j = 0 fills SAMPLER_DATA_YUV_8BIT (4) and j =
    // 1 SAMPLER_DATA_YUV_10BIT (5).
    for (uint32_t j = 0; j < 2; ++j) {
        auto* conversion = hostAlloc.NewObject<SamplerYcbcrConversion>();
        if (conversion == nullptr) {
            KREL_LOG_WARN(LOG_MODULE_VK, "Alloc YcbcrConversion object failed.");
            DeInitSamplerData(devAlloc, hostAlloc, record);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK,
                           "Create YcbcrConversion object failed.");
        }
        SamplerYcbcrConversionCreateInfo info = {};
        info.format = yuvFormats[j];
        conversion->Init(info);
        auto* sampler = hostAlloc.NewObject<Sampler>();
        if (sampler == nullptr) {
            // The record cannot reach this conversion yet, since no sampler holds it, so it is
            // deleted separately.
            hostAlloc.DeleteObject(conversion);
            DeInitSamplerData(devAlloc, hostAlloc, record);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_VK, "Alloc sampler object failed.");
        }
        sampler->InitInternal(conversion);
        slots[SAMPLER_DATA_YUV_8BIT + j] = sampler;
    }
    data = record;
    return EC_SUCCESS;
}

// Accepts null and partly filled records. The record itself is freed last because its slots are
// read until then; descriptor pointers handed out by GetDefaultSampler are dead afterwards.
void SamplerDescriptor::DeInitSamplerData(DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc, void* data)
{
    if (data == nullptr) {
        return;
    }
    void** slots = SlotsOf(data);
    if (slots[SAMPLER_DATA_MEMORY] != nullptr) {
        devAlloc.Free(*static_cast<DeviceMemory*>(slots[SAMPLER_DATA_MEMORY]), nullptr);
    }
    for (uint32_t slot : {SAMPLER_DATA_YUV_8BIT, SAMPLER_DATA_YUV_10BIT}) {
        auto* sampler = static_cast<Sampler*>(slots[slot]);
        if (sampler == nullptr) {
            continue;
        }
        // The default samplers own their conversions.
        if (sampler->GetSamplerYcbcrConversion() != nullptr) {
            // Deleted before the sampler, which holds the only pointer to it. The cast is needed
            // because samplers keep their conversion as const.
            hostAlloc.DeleteObject(const_cast<SamplerYcbcrConversion*>(sampler->GetSamplerYcbcrConversion()));
        }
        hostAlloc.DeleteObject(sampler);
    }
    hostAlloc.Free(data);
}

const GpuSsharp* SamplerDescriptor::GetDefaultSampler(const void* data, bool nearest, bool normalized)
{
    if (data == nullptr) {
        return nullptr;
    }
    // Nearest with normalized coordinates gives slot 0 + 1 + 2 = 3.
    const uint32_t slot = SAMPLER_DATA_DEFAULT_FIRST + (nearest ? 1 : 0) + (normalized ? 2 : 0);
    return static_cast<const GpuSsharp*>(static_cast<void* const*>(data)[slot]);
}

const Sampler* SamplerDescriptor::GetDefaultYuvSampler(const void* data, Format format)
{
    if (data == nullptr) {
        return nullptr;
    }
    const uint32_t slot =
        format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM ? SAMPLER_DATA_YUV_8BIT : SAMPLER_DATA_YUV_10BIT;
    return static_cast<const Sampler*>(static_cast<void* const*>(data)[slot]);
}

void Sampler::Init(const SamplerCreateInfo& info)
{
    m_createInfo = info;
    // Cleared first because Build leaves some fields unwritten, and a second Init would otherwise
    // keep old bits.
    m_ssharp = {};
    SamplerDescriptor::Build(info, m_ssharp);
    // Taken now, while the chained structure is still valid. The extension pointers copied into
    // m_createInfo must not be followed after creation.
    m_conversion = ChainedConversion(info);
}

// Uses nearest filtering and normalized coordinates, and leaves m_createInfo alone. The sampler
// does not delete the conversion; for the default samplers DeInitSamplerData does.
void Sampler::InitInternal(const SamplerYcbcrConversion* conversion)
{
    m_ssharp = {};
    SamplerDescriptor::InitSsharp(&m_ssharp, true, true);
    m_conversion = conversion;
}

std::atomic<uint32_t> SamplerInternal::m_deviceDataIndex{NO_DEVICE_DATA_INDEX};

ErrorCode SamplerInternal::InitDeviceData(const Device&, DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc,
                                          unsigned dataIndex, void*& data)
{
    // Relaxed order is enough because the index publishes no other data; the record is reached
    // through the device. The index stays set if the set-up below fails, and lookups then return
    // null as long as the device's data pointer is null.
    m_deviceDataIndex.store(dataIndex, std::memory_order_relaxed);
    return SamplerDescriptor::InitSamplerData(devAlloc, hostAlloc, data);
}

void SamplerInternal::DeInitDeviceData(const Device&, DevMemAllocator& devAlloc, HostMemAllocator& hostAlloc,
                                       void* data)
{
    SamplerDescriptor::DeInitSamplerData(devAlloc, hostAlloc, data);
}

}  // namespace Core
