// Images: the object behind a VkImage.  An image records its create
// parameters, splits itself into surfaces (one per mip level and array
// layer, each with up to four planes, and a second surface array for the
// stencil of a D32_SFLOAT_S8_UINT image), lays every plane out in memory,
// answers memory-requirement, sparse-requirement and subresource-layout
// queries, binds device memory, and for sparse images reserves its own GPU
// range and binds single surface entries into it.  Images never call the
// GPU themselves.
#ifndef UMD_VULKAN_RESOURCE_IMAGE_H
#define UMD_VULKAN_RESOURCE_IMAGE_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/mmngr/dev_mem_types.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/resource/format_tables.h"
#include "umd/vulkan/resource/image_enhance.h"
#include "umd/vulkan/resource/memory_requirements.h"
#include "umd/vulkan/resource/surface_layout.h"

namespace Core {

class Device;
class DevMemAllocator;
class DeviceMemory;

using MemoryRequirements = VkMemoryRequirements;
using SparseImageMemoryRequirements = VkSparseImageMemoryRequirements;
// A sparse resident image's requirements: one record per aspect laid out
// apart (two for D32_SFLOAT_S8_UINT), none for any other image.
constexpr uint32_t SPARSE_ASPECT_RECORDS = 2;
struct SparseRequirements {
    uint32_t count;
    SparseImageMemoryRequirements records[SPARSE_ASPECT_RECORDS];
};
using ImageSubresource = VkImageSubresource;
using SubresourceLayout = VkSubresourceLayout;

constexpr uint32_t IMAGE_EXTENSION_SLOTS = 8;
constexpr uint8_t IMAGE_MAX_PLANES = 4;
// The plane index that names the whole image.
constexpr uint8_t IMAGE_PLANE_WHOLE = 255;

// Extension slots of an image create info.
enum ImageExtensionSlot : uint32_t {
    IMAGE_SLOT_STENCIL_USAGE = 0,
    IMAGE_SLOT_FORMAT_LIST = 1,
    IMAGE_SLOT_EXTERNAL_FORMAT = 2,
    IMAGE_SLOT_SYSTEM_CACHE_POLICY = 6,
    IMAGE_SLOT_SWAPCHAIN = 7,
};

struct ImageCreateInfo {
    uint32_t flags;
    uint32_t imageType;
    Format format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t mipLevels;
    uint32_t arrayLayers;
    uint32_t samples;
    uint32_t tiling;
    uint32_t usage;
    uint32_t sharingMode;
    uint32_t queueFamilyIndexCount;
    const uint32_t* pQueueFamilyIndices;
    uint32_t initialLayout;
    uint32_t apiCreated;
    const void* extensions[IMAGE_EXTENSION_SLOTS];
    // A 2D image laid over an existing buffer with the given row pitch.
    uint8_t fromBuffer;
    uint32_t bufferRowPitch;
    // The window-system buffer (Core::DrmBuffer) of a swapchain image.
    uint64_t presentBuffer;
};

// What an image uses of its device.  The device object lies above the
// resources, so the entry points hand its pieces down.
struct ImageDeviceInfo {
    const Device* device;
    const DevMemAllocator* memory;
    ApiMode apiMode;
};

struct SurfacePlane {
    uint64_t PlaneAddr;
    uint64_t PlaneMemOffset;
    uint64_t PlaneSize;
    uint32_t PlaneRowStride;
    uint32_t PlaneLineRowStride;
    uint32_t PlaneSliceStride;
    uint32_t SurfaceLayout;
    uint32_t HdrStride;
    uint32_t BlockSizeInBits;
};

class Surface {
public:
    Surface() : m_planes{}, m_planeCount(0), m_offsetInDevMem(0), m_bindMemory(nullptr) {}

    void SetPlaneCount(uint8_t count) { m_planeCount = count; }
    uint8_t GetPlaneCount() const { return m_planeCount; }
    void SetPlaneAddr(uint8_t p, uint64_t v) { m_planes[p].PlaneAddr = v; }
    uint64_t GetPlaneAddr(uint8_t p) const { return m_planes[p].PlaneAddr; }
    void SetPlaneMemOffset(uint8_t p, uint64_t v) { m_planes[p].PlaneMemOffset = v; }
    uint64_t GetPlaneMemOffset(uint8_t p) const { return m_planes[p].PlaneMemOffset; }
    void SetPlaneRowStride(uint8_t p, uint32_t v) { m_planes[p].PlaneRowStride = v; }
    uint32_t GetPlaneRowStride(uint8_t p) const { return m_planes[p].PlaneRowStride; }
    void SetPlaneSliceStride(uint8_t p, uint32_t v) { m_planes[p].PlaneSliceStride = v; }
    uint32_t GetPlaneSliceStride(uint8_t p) const { return m_planes[p].PlaneSliceStride; }
    void SetPlaneSize(uint8_t p, uint64_t v) { m_planes[p].PlaneSize = v; }
    uint64_t GetPlaneSize(uint8_t p) const { return m_planes[p].PlaneSize; }
    void SetSurfaceLayout(uint8_t p, uint32_t v) { m_planes[p].SurfaceLayout = v; }
    uint32_t GetSurfaceLayout(uint8_t p) const { return m_planes[p].SurfaceLayout; }
    void SetPlaneLineRowStride(uint8_t p, uint32_t v) { m_planes[p].PlaneLineRowStride = v; }
    uint32_t GetPlaneLineRowStride(uint8_t p) const { return m_planes[p].PlaneLineRowStride; }
    void SetHdrStride(uint8_t p, uint32_t v) { m_planes[p].HdrStride = v; }
    uint32_t GetHdrStride(uint8_t p) const { return m_planes[p].HdrStride; }
    void SetBlockSizeInBits(uint8_t p, uint32_t v) { m_planes[p].BlockSizeInBits = v; }
    uint32_t GetBlockSizeInBits(uint8_t p) const { return m_planes[p].BlockSizeInBits; }

    bool GetBindStatus() const { return m_bindMemory != nullptr; }
    DeviceMemory* GetBindMemory() const { return m_bindMemory; }
    uint64_t GetOffsetInDevMem() const { return m_offsetInDevMem; }
    void SetBindMemory(DeviceMemory* memory, uint64_t offset)
    {
        m_bindMemory = memory;
        m_offsetInDevMem = offset;
    }

private:
    SurfacePlane m_planes[IMAGE_MAX_PLANES];
    uint8_t m_planeCount;
    // Kept in 64 bits: an entry may lie anywhere in a large backing memory.
    uint64_t m_offsetInDevMem;
    DeviceMemory* m_bindMemory;
};

struct SurfaceMemBindInfo {
    uint32_t entry;
    DeviceMemory* memory;
    uint64_t offset;
};

struct BindImageExtension {
    const VkBindImagePlaneMemoryInfo* plane;
    const VkBindImageMemorySwapchainInfoKHR* swapchain;
};

// 1 for the PLANE_1 aspect bit, 2 for PLANE_2, else 0.
uint8_t GetPlaneIndex(uint32_t aspectMask);

struct ImageInternal {
    static uint32_t ConvertTiling(const Extent3D& extent, Format format, uint32_t tiling, uint32_t usage)
    {
        return ImageBase::ConvertTiling(extent, format, tiling, usage);
    }
};

template <typename Impl>
class ImageCommon {
public:
    ImageCommon(const HostMemAllocator& allocator, ApiMode apiMode);
    ~ImageCommon();
    ImageCommon(const ImageCommon&) = delete;
    ImageCommon& operator=(const ImageCommon&) = delete;

    ErrorCode Init(const ImageCreateInfo& info, const HostMemAllocator& allocator, const ImageDeviceInfo* device);
    ErrorCode InitInternal(const ImageCreateInfo& info, const HostMemAllocator& allocator);
    void RecordCreateInfoPara(const ImageCreateInfo& info, const HostMemAllocator& allocator,
                              const ImageDeviceInfo* device);
    ErrorCode InitCommon(const ImageCreateInfo& info, uint64_t size, uint32_t alignment);
    ErrorCode InitExtention(const ImageCreateInfo& info);
    ErrorCode InitImageFormatList(const ImageCreateInfo& info);
    ErrorCode InitSeparateStencilUsage(const ImageCreateInfo& info);
    // 10 when the create info names no window-system buffer: the image is
    // laid out the ordinary way.
    ErrorCode InitPlatformExtension(const ImageCreateInfo& info);
    ErrorCode InitPresentImage(const ImageCreateInfo& info);
    ErrorCode BindPresentImageMemory(const ImageCreateInfo& info, uint64_t buffer);
    ErrorCode BindExternalMemoryInternal(bool vrlc, uint64_t buffer, uint64_t gpuAddress);
    // Imports and binds the buffer of that image of the swapchain.
    ErrorCode BindSwapchainMemory(uint64_t swapchain, uint32_t imageIndex);
    static uint32_t GetExternalImageLayout(uint64_t buffer);
    // Hooks of other external-memory paths, which this platform does not
    // take: an image is never external memory of those kinds.
    ErrorCode InitExternalMemory(const ImageCreateInfo&) { return EC_EXTENSION_NOT_PRESENT; }
    ErrorCode BindExternalMemory(uint64_t, DeviceMemory*) { return EC_SUCCESS; }
    ErrorCode BindVrlcMemoryProc() { return EC_SUCCESS; }
    ErrorCode RebuildImage();
    void RebuildImageCreateInfo(ImageCreateInfo& info) const;
    void ResetImageCommon();

    // Queries without an image.
    static void GetImageMemoryRequirements(const ImageCreateInfo& info, uint32_t externalHandleTypes, uint8_t plane,
                                           MemoryRequirements& requirements, const MemoryRequirementsExtension* ext);
    static void GetImageSparseMemoryRequirements(const ImageCreateInfo& info, uint32_t& count,
                                                 SparseImageMemoryRequirements* records);
    static ErrorCode CreateSurfaceArray(const ImageCreateInfo& info, Surface** surfaces);
    static void DestroySurface(const ImageCreateInfo& info, Surface** surfaces);
    static uint32_t GetMemoryTypeBits(uint32_t flags, uint32_t usage);
    // A sparse image's memory: page-aligned for binding alone; for
    // residency, each aspect's surface and its mip tail moved to start on a
    // sparse block (so that the tail can be bound on its own), with one
    // requirement record per aspect.
    static ErrorCode ComputeSparseLayout(const ImageCreateInfo& info, uint8_t separateSurfaceCount,
                                         Surface* const* surfaces, uint64_t& size, uint32_t& alignment,
                                         SparseRequirements& requirements);
    static uint32_t GetSurfaceIdx(uint32_t layers, uint32_t mipLevel, uint32_t layer)
    {
        return layer + layers * mipLevel;
    }

    // Queries on the image.
    void GetMemoryRequirements(MemoryRequirements& requirements, uint8_t plane,
                               const MemoryRequirementsExtension* ext) const;
    // One surface entry over all separate surfaces (sparse binding).
    void GetMemoryRequirements(MemoryRequirements& requirements, uint32_t entry) const;
    void GetSubresourceLayout(const ImageSubresource& subresource, SubresourceLayout& layout) const;
    void GetSparseMemoryRequirements(uint32_t& count, SparseImageMemoryRequirements* records) const;
    uint64_t GetAddress(Format format, uint32_t aspect, uint32_t mip, uint32_t layer, uint32_t slice) const;
    uint32_t GetHdrStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    uint32_t GetPlaneRowStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    uint32_t GetSurfaceBlockSizeInBits(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    uint32_t GetLineRowStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    uint32_t GetSurfaceStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    uint32_t GetSurfaceLayout(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const;
    // The level-0 extent shifted right by the level, at least 1.
    uint32_t GetWidth(uint32_t level) const;
    uint32_t GetHeight(uint32_t level) const;
    uint32_t GetDepth(uint32_t level) const;
    // A property of one subresource; the writable properties are the whole
    // image's.
    template <typename T>
    T GetEnhanceInfo(EnhanceFlag flag, uint32_t mip, uint32_t layer) const
    {
        return m_enhance.template GetEnhanceInfo<T>(flag, GetSurfaceIdx(m_arrayLayers, mip, layer));
    }
    bool GetEnhanceInfo(EnhanceFlag flag, uint32_t layout, const Range2D& range) const
    {
        return m_enhance.GetEnhanceInfo(flag, layout, range);
    }
    template <typename T>
    void SetEnhanceInfo(EnhanceFlag flag, T value)
    {
        m_enhance.template SetEnhanceInfo<T>(flag, value);
    }
    // The surfaces a transfer rewrote in plain form read as uncompressed
    // until something compresses them again.
    void MarkVrlcDecompressed(uint32_t mip, uint32_t baseLayer, uint32_t layerCount)
    {
        for (uint32_t l = 0; l < layerCount && baseLayer + l < m_arrayLayers; ++l) {
            m_enhance.GetBlockCompress().SetDecompressed(GetSurfaceIdx(m_arrayLayers, mip, baseLayer + l));
        }
    }
    const ImageEnhance& GetEnhance() const { return m_enhance; }
    // The entry's surface chosen by format and aspect; null past the image.
    const Surface* GetSurface(Format format, uint32_t aspect, uint32_t entry) const;
    DeviceMemory* GetDeviceMemory() const { return m_memory; }
    DeviceMemory* GetDeviceMemory(uint32_t entry) const;
    uint64_t GetSurfaceOffsetInDevMem(Format format, uint32_t entry, uint32_t aspect) const;
    uint64_t GetMemSize(uint8_t plane) const;
    uint64_t GetMemSize(uint32_t entry, uint8_t separateSurface) const;
    uint32_t GetMemAlignment() const { return m_memoryAlignment; }
    Surface* GetSeparateSuface(uint8_t i) const { return i < 2 ? m_surfaces[i] : nullptr; }
    uint8_t GetSeparateSurfaceCount() const { return m_separateSurfaceCount; }
    uint32_t GetSurfaceEntryCount() const { return m_surfaceEntryCount; }
    uint32_t GetImageLayout() const;
    uint64_t GetSparseAddr() const;

    bool IsVrlcCompress() const { return m_enhance.template GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE, 0); }
    bool IsProtected() const { return (m_flags & VK_IMAGE_CREATE_PROTECTED_BIT) != 0; }
    bool IsExternalBuffer() const { return m_presentImage || m_externalHandleTypes != 0; }
    // Laid out from a window-system buffer (a swapchain's image, or an
    // image made for a swapchain).
    bool IsPresentImage() const { return m_presentImage; }
    bool Is2dImageFromBuffer() const { return m_fromBuffer != 0; }

    Format GetOriginFormat() const { return m_originFormat; }
    Format GetRealFormat() const { return m_realFormat; }
    uint32_t GetExternalFormat() const { return m_externalFormat; }
    Extent3D GetExtent() const { return {m_width, m_height, m_depth}; }
    uint32_t GetSamples() const { return m_samples; }
    uint32_t GetMipLevels() const { return m_mipLevels; }
    uint32_t GetLayers() const { return m_arrayLayers; }
    uint32_t GetUsage() const { return m_usage; }
    uint32_t GetImageFlags() const { return m_flags; }
    uint32_t GetImageType() const { return m_imageType; }
    uint32_t GetImageTiling() const { return m_tiling; }
    uint32_t GetAspect() const;
    uint32_t GetViewFormatCount() const { return m_viewFormatCount; }
    const Format* GetViewFormats() const { return m_viewFormats; }
    uint32_t GetStencilUsage() const { return m_stencilUsage; }
    uint32_t GetPrerotationMask() const { return m_prerotationMask; }
    const HostMemAllocator& GetHostAlloc() const { return m_allocator; }
    const ImageCreateInfo& GetCreateInfo() const { return m_createInfo; }
    uint32_t GetExternalTypeFlags() const { return m_externalHandleTypes; }
    uint32_t GetVgidNum() const { return 0; }
    ImageCommon& GetImpl() { return *this; }

    // Binding.
    ErrorCode BindMemory(const ImageDeviceInfo* device, uint64_t gpuAddress, DeviceMemory* memory,
                         const BindImageExtension* ext);
    ErrorCode BindSurfaceMem(const ImageDeviceInfo* device, uint32_t count, const SurfaceMemBindInfo* infos);
    ErrorCode UnBindSurfaceMem(const ImageDeviceInfo* device, uint32_t count, const uint32_t* entries);
    bool GetSurfaceBindStatus(uint32_t entry) const;

private:
    ErrorCode InitSparse();
    void UnBindEntry(const DevMemAllocator& memory, uint32_t entry);

    uint32_t m_samples = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_depth = 0;
    uint32_t m_arrayLayers = 0;
    uint32_t m_mipLevels = 0;
    Format m_originFormat = 0;
    Format m_realFormat = 0;
    uint32_t m_externalFormat = 0;
    uint32_t m_usage = 0;
    uint32_t m_imageType = VK_IMAGE_TYPE_MAX_ENUM;
    uint32_t m_flags = 0;
    uint64_t m_memorySize = 0;
    uint32_t m_memoryAlignment = 0;
    HostMemAllocator m_allocator;
    // The device's pieces; memory is null for images without a device.
    ImageDeviceInfo m_device = {};
    uint32_t m_tiling = VK_IMAGE_TILING_MAX_ENUM;
    ImageCreateInfo m_createInfo = {};
    const void* m_extensions[IMAGE_EXTENSION_SLOTS] = {};
    Surface* m_surfaces[2] = {};
    uint32_t m_surfaceEntryCount = 0;
    uint8_t m_separateSurfaceCount = 0;
    ImageEnhance m_enhance;
    Format m_separateSurfaceFormats[2] = {};
    uint32_t m_viewFormatCount = 0;
    Format* m_viewFormats = nullptr;
    uint32_t m_stencilUsage = 0;
    SparseRequirements m_sparseRequirements = {};
    DeviceMemory* m_sparseMemory = nullptr;
    bool m_presentImage = false;
    void* m_importedChunk = nullptr;
    DeviceMemory* m_memory = nullptr;
    uint32_t m_externalHandleTypes = 0;
    ApiMode m_apiMode = ApiMode::VULKAN;
    uint32_t m_prerotationMask = 1;
    uint8_t m_fromBuffer = 0;
    uint32_t m_bufferRowPitch = 0;
    bool m_apiCreated = true;
    // The system-cache policy id of the slot-6 structure, read while the
    // application's chain is valid: the slot itself dangles once the
    // create call has returned, and the id is wanted at bind time.
    uint32_t m_policyId = 0;
};

// The front behind a VkImage handle.
class Image : public ImageCommon<ImageInternal> {
public:
    Image(const HostMemAllocator& allocator, ApiMode apiMode) : ImageCommon<ImageInternal>(allocator, apiMode) {}
    Image() : ImageCommon<ImageInternal>(HostMemAllocator(), ApiMode::VULKAN) {}
};

}  // namespace Core

#endif
