/*
 * Builds the driver-side state of an image: it computes the layout of its surfaces, reports memory
 * requirements and subresource positions, and points the surface planes at device memory. Init or
 * InitInternal comes first and fills m_surfaces, holding one entry array, or two when stencil is
 * kept apart; the size, stride and address getters read those entries. Ordinary images then get
 * plane addresses from BindMemory, while images over a window-system buffer import that buffer
 * through BindPresentImageMemory, during Init or later through BindSwapchainMemory.
 * ResetImageCommon releases what the image owns and serves both the destructor and RebuildImage.
 * The static requirements query repeats the same layout on temporary arrays, without an image
 * object.
 */
#include "umd/vulkan/resource/image.h"

#include <algorithm>
#include <cstring>

#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/core/scope_guard.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_layout.h"
#include "umd/wsi/wsi_buffer.h"

namespace Core {
namespace {

// External memory of these handle types (Android hardware buffers and the
// platform's own buffer type) must be an allocation of its own.
constexpr uint32_t DEDICATED_HANDLE_TYPES = 0x400 | 0x2000;
// An image over a buffer needs the buffer's row pitch.
constexpr ErrorCode EC_NO_BUFFER_ROW_PITCH = EC_RESERVED_5;
// InitPlatformExtension: the create info names no window-system buffer.
constexpr ErrorCode EC_NOT_A_PRESENT_IMAGE = EC_EXTENSION_NOT_PRESENT;
// Import flags of window-system buffers.
constexpr uint64_t PRESENT_IMPORT_ORDINARY = 0x33;
constexpr uint64_t PRESENT_IMPORT_PROTECTED = 0x2B0;

// The pointer is fetched on the first call and kept for the life of the process, even if that
// first result is null, so callers must test it.
Mmngr::ContextMemoryHistogram* Histogram()
{
    static Mmngr::ContextMemoryHistogram* histogram = Mmngr::GetContextMemoryHistogram();
    return histogram;
}

}  // namespace

// PLANE_1 is tested first, so a mask holding both plane bits gives 1. Everything else, including
// colour, depth, stencil, plane 0 and an empty mask, gives 0, which lets single-plane formats use
// the same path as multi-planar ones.
uint8_t GetPlaneIndex(uint32_t aspectMask)
{
    if ((aspectMask & VK_IMAGE_ASPECT_PLANE_1_BIT) != 0) {
        return 1;
    }
    if ((aspectMask & VK_IMAGE_ASPECT_PLANE_2_BIT) != 0) {
        return 2;
    }
    return 0;
}

template <typename Impl>
ImageCommon<Impl>::ImageCommon(const HostMemAllocator& allocator, ApiMode apiMode)
    : m_allocator(allocator), m_enhance(allocator), m_apiMode(apiMode)
{
}

template <typename Impl>
ImageCommon<Impl>::~ImageCommon()
{
    ResetImageCommon();
}

// The tests are in order of precedence: a protected image that is also a transient attachment gets
// only the protected type, and never the lazy one. Both requirement queries call this, so they
// agree for the same flags and usage.
template <typename Impl>
uint32_t ImageCommon<Impl>::GetMemoryTypeBits(uint32_t flags, uint32_t usage)
{
    if ((flags & VK_IMAGE_CREATE_PROTECTED_BIT) != 0) {
        return DevMemTypeIndexBit(DEV_MEM_TYPE_PROTECTED);
    }
    if ((usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) != 0) {
        return DevMemTypeIndexBit(DEV_MEM_TYPE_LAZY);
    }
    return DevMemTypeIndexBit(DEV_MEM_TYPE_COHERENT) | DevMemTypeIndexBit(DEV_MEM_TYPE_CACHED);
}

// Must run before anything is allocated. The entry count and the allocator recorded here are the
// ones ResetImageCommon later uses to delete the arrays, so changing either while arrays are live
// would mismatch the release. A null device leaves an empty ImageDeviceInfo, which the release and
// import code recognises by its null memory member.
template <typename Impl>
void ImageCommon<Impl>::RecordCreateInfoPara(const ImageCreateInfo& info, const HostMemAllocator& allocator,
                                             const ImageDeviceInfo* device)
{
    m_samples = info.samples;
    m_arrayLayers = info.arrayLayers;
    m_mipLevels = info.mipLevels;
    m_surfaceEntryCount = static_cast<uint32_t>(ImageLayout::EntryCount(info));
    m_width = info.width;
    m_height = info.height;
    m_depth = info.depth;
    m_originFormat = info.format;
    m_usage = info.usage;
    m_imageType = info.imageType;
    m_allocator = allocator;
    m_flags = info.flags;
    m_tiling = info.tiling;
    m_device = device != nullptr ? *device : ImageDeviceInfo{};
    std::copy(std::begin(info.extensions), std::end(info.extensions), std::begin(m_extensions));
    m_fromBuffer = info.fromBuffer;
    m_bufferRowPitch = info.bufferRowPitch;
    m_apiCreated = info.apiCreated != 0;
    const void* policy = info.extensions[IMAGE_SLOT_SYSTEM_CACHE_POLICY];
    m_policyId = policy == nullptr ? 0 : ImageLayout::SlotValue(policy);
}

// The two checks come before any member is written, so a rejected create info leaves the object as
// it was. Later failures return with partly built state still held by the members; the destructor
// or the next ResetImageCommon releases it.
template <typename Impl>
ErrorCode ImageCommon<Impl>::Init(const ImageCreateInfo& info, const HostMemAllocator& allocator,
                                  const ImageDeviceInfo* device)
{
    if (info.fromBuffer != 0 && info.bufferRowPitch == 0) {
        return EC_NO_BUFFER_ROW_PITCH;
    }
    if (!ImageLayout::CanLayOut(info)) {
        return EC_FAILURE;
    }
    RecordCreateInfoPara(info, allocator, device);
    // The format used for layout decisions can differ from the one the application asked for,
    // which stays in m_originFormat. GetImageLayout and GetAspect use m_realFormat, whereas
    // RebuildImageCreateInfo hands back the original so that this step can be applied afresh.
    m_realFormat = ImageLayout::FakedFormat(info);
    // Format 0 is VK_FORMAT_UNDEFINED, where the format has to come from the external-format
    // information in the create info instead.
    if (info.format == 0) {
        m_externalFormat = ImageLayout::ExternalFormat(info);
    }
    m_createInfo = info;
    ErrorCode result = InitCommon(info, 0, 0);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = InitExtention(info);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Sparse setup comes last because it follows the surface layout made by InitCommon.
    if ((m_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) != 0) {
        return InitSparse();
    }
    return EC_SUCCESS;
}

// A shorter form of Init: it records no device, keeps the requested format as the real one, and
// skips the view-format list, the separate stencil usage and the sparse setup. With no device
// recorded, BindPresentImageMemory would refuse to import a buffer for such an image.
template <typename Impl>
ErrorCode ImageCommon<Impl>::InitInternal(const ImageCreateInfo& info, const HostMemAllocator& allocator)
{
    if (info.fromBuffer != 0 && info.bufferRowPitch == 0) {
        return EC_NO_BUFFER_ROW_PITCH;
    }
    if (!ImageLayout::CanLayOut(info)) {
        return EC_FAILURE;
    }
    RecordCreateInfoPara(info, allocator, nullptr);
    m_realFormat = m_originFormat;
    return InitCommon(info, 0, 0);
}

// The size and alignment parameters are working copies: both callers pass 0, LayOut updates them,
// and the results are then stored in the members.
template <typename Impl>
ErrorCode ImageCommon<Impl>::InitCommon(const ImageCreateInfo& info, uint64_t size, uint32_t alignment)
{
    const ImageLayout::SeparateSurfaces set = ImageLayout::GetSeparateSurfaces(info);
    m_separateSurfaceCount = set.count;
    m_separateSurfaceFormats[0] = set.formats[0];
    m_separateSurfaceFormats[1] = set.formats[1];

    const ErrorCode present = InitPlatformExtension(info);
    // EC_NOT_A_PRESENT_IMAGE is a signal rather than a failure: it means that the ordinary layout
    // below still has to run. Any other value, success included, is final, because
    // InitPresentImage has then set up the surfaces, size and alignment itself.
    if (present != EC_NOT_A_PRESENT_IMAGE) {
        return present;
    }
    // If the second allocation fails, the first array stays in m_surfaces and is released by
    // ResetImageCommon, so no cleanup is needed here.
    for (uint8_t s = 0; s < set.count; ++s) {
        m_surfaces[s] = m_allocator.NewArray<Surface>(m_surfaceEntryCount);
        if (m_surfaces[s] == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "malloc surface failed!");
        }
    }
    ImageLayout::LayOut(info, set, m_surfaces, size, alignment);
    m_memoryAlignment = alignment;
    m_memorySize = size;
    if (m_enhance.Init(info, m_surfaceEntryCount) != EC_SUCCESS) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode ImageCommon<Impl>::InitPlatformExtension(const ImageCreateInfo& info)
{
    return InitPresentImage(info);
}

// Takes the layout and strides from the window-system buffer instead of choosing them, since the
// image must match memory that already exists. Only plane 0 of surface entry 0 is given an address
// on this path.
template <typename Impl>
ErrorCode ImageCommon<Impl>::InitPresentImage(const ImageCreateInfo& info)
{
    if (info.presentBuffer == 0) {
        return EC_NOT_A_PRESENT_IMAGE;
    }
    const uint64_t buffer = info.presentBuffer;
    // Set before anything can fail, because ResetImageCommon uses this flag to decide that the
    // memory and the imported chunk belong to the image.
    m_presentImage = true;
    const bool vrlc = Wsi::Buffer::GetVrlcFlag(buffer);
    const uint32_t layout = Wsi::Buffer::GetImageLayout(buffer);
    const ErrorCode enhance = m_enhance.InitExternal(info, m_surfaceEntryCount, vrlc);
    if (enhance != EC_SUCCESS) {
        return LogFail(enhance, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Init imageEnhance external failed.");
    }
    // A compressed buffer has separate strides for header and payload. A linear one has no header,
    // so its header stride is 0 and the linear stride serves as the payload stride.
    const uint32_t headerStride = vrlc ? Wsi::Buffer::GetVrlcHeaderStride(buffer) : 0;
    const uint32_t payloadStride =
        vrlc ? Wsi::Buffer::GetVrlcPayloadStride(buffer) : Wsi::Buffer::GetLinearStride(buffer);
    m_surfaces[0] = m_allocator.NewArray<Surface>(m_surfaceEntryCount);
    if (m_surfaces[0] == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "malloc surface failed!");
    }
    SurfaceMemoryCreateInfo create = {};
    create.width = m_width;
    create.height = m_height;
    create.depth = m_depth;
    create.mipLevels = m_mipLevels;
    create.format = m_separateSurfaceFormats[0];
    create.layout = layout;
    // Marks the row stride as an input, so that the layout keeps the buffer's own stride.
    create.rowStrideGiven = 1;
    create.rowStride = payloadStride;
    create.hdrStride = headerStride;
    MemoryLayoutInfo result = {};
    ImageBase::GetSurfaceMemoryLayout(create, m_samples, result);
    ImageLayout::InitNormalSurfaceCfg(m_surfaces[0][0], 0, 0, false, layout, result);
    m_memorySize = result.size;
    m_memoryAlignment = result.alignment;
    // An image the application made for a swapchain binds when the
    // swapchain's image is bound to it.
    if (info.extensions[IMAGE_SLOT_SWAPCHAIN] != nullptr) {
        return EC_SUCCESS;
    }
    if (BindPresentImageMemory(info, buffer) != EC_SUCCESS) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "bind present memory failed!");
    }
    return EC_SUCCESS;
}

// Imports the buffer's file descriptor as a chunk, allocates a DeviceMemory over the whole of it,
// and sets the surface address from that. It needs a recorded device and the surface array made by
// InitPresentImage. Calling it again after a successful import returns EC_FAILURE and leaves the
// first import in place.
template <typename Impl>
ErrorCode ImageCommon<Impl>::BindPresentImageMemory(const ImageCreateInfo& info, uint64_t buffer)
{
    if (m_device.memory == nullptr || m_surfaces[0] == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // One import per image: a second bind would lose the first.
    if (m_importedChunk != nullptr) {
        return EC_FAILURE;
    }
    const uint64_t size = Wsi::Buffer::GetMemorySize(buffer);
    const uint64_t flags = (info.flags & VK_IMAGE_CREATE_PROTECTED_BIT) != 0 ? PRESENT_IMPORT_PROTECTED
                                                                            : PRESENT_IMPORT_ORDINARY;
    void* chunk = m_device.memory->Import(Wsi::Buffer::GetBufferFd(buffer), size, flags);
    if (chunk == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    DeviceMemory* memory = nullptr;
    if (m_device.memory->Alloc(chunk, 0, size, memory) != EC_SUCCESS || memory == nullptr) {
        // The chunk is not yet recorded in m_importedChunk, so ResetImageCommon could not find it;
        // it has to be given back here.
        m_device.memory->Reset(chunk);
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // Ownership is recorded before the addresses are bound. If the header bind then fails, the
    // chunk and memory are still released with the image.
    m_importedChunk = chunk;
    m_memory = memory;
    return BindExternalMemoryInternal(Wsi::Buffer::GetVrlcFlag(buffer), buffer, memory->GetGpuAddr());
}

// Header and payload are two ranges of one buffer, each at its own offset from gpuAddress. For
// example, with the buffer at 0x100000, a header offset of 0 and a payload offset of 0x4000, the
// header is bound at 0x100000 and plane 0 at 0x104000. An uncompressed buffer has its plane at the
// start, offset 0.
template <typename Impl>
ErrorCode ImageCommon<Impl>::BindExternalMemoryInternal(bool vrlc, uint64_t buffer, uint64_t gpuAddress)
{
    uint64_t payloadOffset = 0;
    if (vrlc) {
        // A header that cannot be bound fails the bind: the surface would
        // otherwise be read as compressed without a header.
        const ErrorCode header =
            m_enhance.BindExternalMemory(m_device, gpuAddress + Wsi::Buffer::GetVrlcHeaderOffset(buffer), 0);
        if (header != EC_SUCCESS) {
            return header;
        }
        payloadOffset = Wsi::Buffer::GetVrlcPayloadOffset(buffer);
        // This adds to the size that InitPresentImage took from the layout, so it must happen once
        // per import; the m_importedChunk check in BindPresentImageMemory stops a repeat.
        m_memorySize += Wsi::Buffer::GetVrlcPayloadSize(buffer);
    }
    m_surfaces[0][0].SetPlaneAddr(0, gpuAddress + payloadOffset);
    return EC_SUCCESS;
}

// Completes the bind that InitPresentImage put off for images made with swapchain information. The
// handle starts at 0, and a value still 0 after the lookup is taken as no buffer for that index.
template <typename Impl>
ErrorCode ImageCommon<Impl>::BindSwapchainMemory(uint64_t swapchain, uint32_t imageIndex)
{
    uint64_t buffer = 0;
    Wsi::GetSwapchainImageMemoryHandle(swapchain, buffer, imageIndex);
    if (buffer == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The create info is rebuilt from the members because the import needs the image flags to
    // choose between protected and ordinary import.
    ImageCreateInfo info = {};
    RebuildImageCreateInfo(info);
    return BindPresentImageMemory(info, buffer);
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetExternalImageLayout(uint64_t buffer)
{
    return Wsi::Buffer::GetImageLayout(buffer);
}

template <typename Impl>
ErrorCode ImageCommon<Impl>::InitExtention(const ImageCreateInfo& info)
{
    const ErrorCode result = InitImageFormatList(info);
    if (result != EC_SUCCESS) {
        return result;
    }
    return InitSeparateStencilUsage(info);
}

// Copies the application's formats into an array of the image's own. A missing or empty list is
// not an error and leaves m_viewFormats null, while a non-zero count with a null pointer is
// refused.
template <typename Impl>
ErrorCode ImageCommon<Impl>::InitImageFormatList(const ImageCreateInfo& info)
{
    const auto* list = static_cast<const VkImageFormatListCreateInfo*>(info.extensions[IMAGE_SLOT_FORMAT_LIST]);
    if (list == nullptr || list->viewFormatCount == 0) {
        return EC_SUCCESS;
    }
    if (list->pViewFormats == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    m_viewFormats = m_allocator.NewArray<Format>(list->viewFormatCount);
    if (m_viewFormats == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "malloc format lists failed!");
    }
    // Set only once the array exists, so that the pointer and the count passed to DeleteArray
    // describe the same allocation.
    m_viewFormatCount = list->viewFormatCount;
    for (uint32_t i = 0; i < m_viewFormatCount; ++i) {
        m_viewFormats[i] = static_cast<Format>(list->pViewFormats[i]);
    }
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode ImageCommon<Impl>::InitSeparateStencilUsage(const ImageCreateInfo& info)
{
    const auto* stencil = static_cast<const VkImageStencilUsageCreateInfo*>(info.extensions[IMAGE_SLOT_STENCIL_USAGE]);
    if (stencil != nullptr) {
        m_stencilUsage = stencil->stencilUsage;
    }
    return EC_SUCCESS;
}

// Can run more than once, as after RebuildImage and then the destructor: each pointer it releases
// is set to null. The arrays must go before Init records new parameters, since m_surfaceEntryCount
// and m_viewFormatCount give their lengths.
template <typename Impl>
void ImageCommon<Impl>::ResetImageCommon()
{
    if (m_sparseMemory != nullptr && m_device.memory != nullptr) {
        m_device.memory->Free(*m_sparseMemory);
    }
    m_sparseMemory = nullptr;
    for (Surface*& surfaces : m_surfaces) {
        if (surfaces != nullptr) {
            m_allocator.DeleteArray(surfaces, m_surfaceEntryCount);
            surfaces = nullptr;
        }
    }
    if (m_viewFormats != nullptr) {
        m_allocator.DeleteArray(m_viewFormats, m_viewFormatCount);
        m_viewFormats = nullptr;
    }
    m_viewFormatCount = 0;
    m_enhance.Destroy();
    if (m_device.memory != nullptr) {
        // Memory the image made for itself; what the application bound
        // stays the application's.
        if (m_memory != nullptr && (m_presentImage || m_prerotationMask != 1)) {
            // The memory object is freed before the chunk it was allocated from is reset below.
            m_device.memory->Free(*m_memory);
            m_memory = nullptr;
        }
        if (m_presentImage && m_importedChunk != nullptr) {
            m_device.memory->Reset(m_importedChunk);
            m_importedChunk = nullptr;
        }
    }
}

template <typename Impl>
void ImageCommon<Impl>::RebuildImageCreateInfo(ImageCreateInfo& info) const
{
    info.flags = m_flags;
    info.imageType = m_imageType;
    info.format = m_originFormat;
    info.width = m_width;
    info.height = m_height;
    info.depth = m_depth;
    info.mipLevels = m_mipLevels;
    info.arrayLayers = m_arrayLayers;
    info.samples = m_samples;
    info.tiling = m_tiling;
    info.usage = m_usage;
    info.apiCreated = 1;
    std::copy(std::begin(m_extensions), std::end(m_extensions), std::begin(info.extensions));
}

// Releases the old state first, then runs the full Init on the recorded parameters. On failure the
// image has lost its former surfaces and must not be used as if it still had them.
template <typename Impl>
ErrorCode ImageCommon<Impl>::RebuildImage()
{
    ResetImageCommon();
    ImageCreateInfo info = {};
    RebuildImageCreateInfo(info);
    // Init takes the device and allocator by reference and assigns them to these same members, so
    // it is given local copies rather than references to its own targets.
    const ImageDeviceInfo device = m_device;
    const HostMemAllocator allocator = m_allocator;
    const ErrorCode result = Init(info, allocator, device.memory != nullptr ? &device : nullptr);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "rebuild image object failed.");
    }
    return EC_SUCCESS;
}

// The caller must pass two slots already set to null. Formats with a single surface fill only the
// first, and DestroySurface visits both whatever the count, on the failure path too.
template <typename Impl>
ErrorCode ImageCommon<Impl>::CreateSurfaceArray(const ImageCreateInfo& info, Surface** surfaces)
{
    const uint8_t count = ImageLayout::GetSeparateSurfaces(info).count;
    const uint64_t entries = ImageLayout::EntryCount(info);
    for (uint8_t s = 0; s < count; ++s) {
        surfaces[s] = HostMemAllocator::NewArrayMemory<Surface>(entries);
        if (surfaces[s] == nullptr) {
            DestroySurface(info, surfaces);
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "malloc surface failed!");
        }
    }
    return EC_SUCCESS;
}

// The info must be the one given to CreateSurfaceArray, because the array length is not stored but
// computed again from it.
template <typename Impl>
void ImageCommon<Impl>::DestroySurface(const ImageCreateInfo& info, Surface** surfaces)
{
    for (uint8_t s = 0; s < 2; ++s) {
        HostMemAllocator::DeleteArrayMemory(surfaces[s], ImageLayout::EntryCount(info));
        surfaces[s] = nullptr;
    }
}

template <typename Impl>
void ImageCommon<Impl>::GetImageMemoryRequirements(const ImageCreateInfo& info, uint32_t externalHandleTypes,
                                                   uint8_t plane, MemoryRequirements& requirements,
                                                   const MemoryRequirementsExtension* ext)
{
    // Answered before the layout is attempted, so the dedicated-allocation fields are filled even
    // when the rest of the query fails. For example, handle types 0x400 give VK_TRUE for both
    // fields, and 0x1 gives VK_FALSE.
    if (ext != nullptr && ext->dedicated != nullptr) {
        const VkBool32 dedicated = (externalHandleTypes & DEDICATED_HANDLE_TYPES) != 0 ? VK_TRUE : VK_FALSE;
        ext->dedicated->prefersDedicatedAllocation = dedicated;
        ext->dedicated->requiresDedicatedAllocation = dedicated;
    }
    // A query that cannot be answered reports nothing usable rather than
    // whatever the application's structure held.
    requirements = {};
    Surface* surfaces[2] = {};
    if (!ImageLayout::CanLayOut(info) || CreateSurfaceArray(info, surfaces) != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Create surface failed.");
        return;
    }
    // Installed only after both arrays exist, since CreateSurfaceArray cleans up after itself on
    // failure. From here on each return releases the arrays, including the early one in the sparse
    // branch.
    Utils::ScopeGuard release([&] { DestroySurface(info, surfaces); });
    const ImageLayout::SeparateSurfaces set = ImageLayout::GetSeparateSurfaces(info);
    uint64_t size = 0;
    uint32_t alignment = 0;
    ImageLayout::LayOut(info, set, surfaces, size, alignment);
    // Sparse images have their size and alignment adjusted on top of the normal layout. If that
    // fails, the requirements stay all zero, as nothing has been written to them yet.
    if ((info.flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) != 0) {
        SparseRequirements sparse = {};
        if (ComputeSparseLayout(info, set.count, surfaces, size, alignment, sparse) != EC_SUCCESS) {
            return;
        }
    }
    // A plane query reports the plane's size in entry 0 only. A plane number out of range leaves
    // the size at 0 while the alignment and type bits are still filled in.
    if (plane == IMAGE_PLANE_WHOLE) {
        requirements.size = size;
    } else if (plane < IMAGE_MAX_PLANES && ImageLayout::EntryCount(info) != 0) {
        requirements.size = surfaces[0][0].GetPlaneSize(plane);
    }
    requirements.alignment = alignment;
    requirements.memoryTypeBits = GetMemoryTypeBits(info.flags, info.usage);
}

// Answers from the values stored at Init, without laying the image out again.
template <typename Impl>
void ImageCommon<Impl>::GetMemoryRequirements(MemoryRequirements& requirements, uint8_t plane,
                                              const MemoryRequirementsExtension* ext) const
{
    if (ext != nullptr && ext->dedicated != nullptr) {
        const VkBool32 dedicated = (m_externalHandleTypes & DEDICATED_HANDLE_TYPES) != 0 ? VK_TRUE : VK_FALSE;
        ext->dedicated->prefersDedicatedAllocation = dedicated;
        ext->dedicated->requiresDedicatedAllocation = dedicated;
    }
    requirements.size = GetMemSize(plane);
    requirements.alignment = m_memoryAlignment;
    requirements.memoryTypeBits = GetMemoryTypeBits(m_flags, m_usage);
}

// The offset is the same plane offset that BindMemory adds to the bound address, so it is relative
// to the bind position and not a GPU address. A mip or layer out of range, or an image without
// surfaces, gives an all-zero layout.
template <typename Impl>
void ImageCommon<Impl>::GetSubresourceLayout(const ImageSubresource& subresource, SubresourceLayout& layout) const
{
    layout = {};
    if (m_surfaces[0] == nullptr || subresource.mipLevel >= m_mipLevels || subresource.arrayLayer >= m_arrayLayers) {
        return;
    }
    const Surface& entry = m_surfaces[0][GetSurfaceIdx(m_arrayLayers, subresource.mipLevel, subresource.arrayLayer)];
    const uint8_t plane = GetPlaneIndex(subresource.aspectMask);
    layout.offset = entry.GetPlaneMemOffset(plane);
    layout.size = entry.GetPlaneSize(plane);
    layout.rowPitch = entry.GetPlaneLineRowStride(plane);
    layout.arrayPitch = entry.GetPlaneSize(plane);
    layout.depthPitch = entry.GetPlaneSliceStride(plane);
}

// Only D32_SFLOAT_S8_UINT reads its stencil from the second array. With that format, the stencil
// aspect picks array 1 and the depth aspect array 0; with both bits set, stencil wins. Other
// formats always use array 0. Callers must handle null, which means an entry out of range or an
// array that was not made.
template <typename Impl>
const Surface* ImageCommon<Impl>::GetSurface(Format format, uint32_t aspect, uint32_t entry) const
{
    const uint8_t s =
        (format == ImageLayout::FORMAT_D32_SFLOAT_S8_UINT && (aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0) ? 1 : 0;
    if (entry >= m_surfaceEntryCount || m_surfaces[s] == nullptr) {
        return nullptr;
    }
    return &m_surfaces[s][entry];
}

// Adds whole slices to the plane's address: with a plane at 0x10000 and a slice stride of 0x400,
// slice 3 is at 0x10C00. The slice is widened first so that the product is computed in 64 bits. A
// result of 0 means that no surface was found.
template <typename Impl>
uint64_t ImageCommon<Impl>::GetAddress(Format format, uint32_t aspect, uint32_t mip, uint32_t layer,
                                       uint32_t slice) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    if (surface == nullptr) {
        return 0;
    }
    const uint8_t plane = GetPlaneIndex(aspect);
    return surface->GetPlaneAddr(plane) + static_cast<uint64_t>(slice) * surface->GetPlaneSliceStride(plane);
}

// This and the next two getters use the same lookup as GetAddress and return 0 when there is no
// surface, so 0 must not be taken as a real stride or block size.
template <typename Impl>
uint32_t ImageCommon<Impl>::GetHdrStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    return surface == nullptr ? 0 : surface->GetHdrStride(GetPlaneIndex(aspect));
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetPlaneRowStride(Format format, uint32_t aspect, uint32_t mip, uint32_t layer) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    return surface == nullptr ? 0 : surface->GetPlaneRowStride(GetPlaneIndex(aspect));
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetSurfaceBlockSizeInBits(Format format, uint32_t aspect, uint32_t mip,
                                                      uint32_t layer) const
{
    const Surface* surface = GetSurface(format, aspect, GetSurfaceIdx(m_arrayLayers, mip, layer));
    return surface == nullptr ? 0 : surface->GetBlockSizeInBits(GetPlaneIndex(aspect));
}

// Follows the same plane rules as GetImageMemoryRequirements: IMAGE_PLANE_WHOLE gives the full
// size, a valid plane gives its size in entry 0, and anything else gives 0.
template <typename Impl>
uint64_t ImageCommon<Impl>::GetMemSize(uint8_t plane) const
{
    if (plane == IMAGE_PLANE_WHOLE) {
        return m_memorySize;
    }
    if (plane >= IMAGE_MAX_PLANES || m_surfaces[0] == nullptr || m_surfaceEntryCount == 0) {
        return 0;
    }
    return m_surfaces[0][0].GetPlaneSize(plane);
}

// Sums the planes of one entry, so two planes of 0x8000 and 0x4000 bytes give 0xC000. Separate
// surface 1 is the stencil array, and exists only when the layout keeps stencil apart.
template <typename Impl>
uint64_t ImageCommon<Impl>::GetMemSize(uint32_t entry, uint8_t separateSurface) const
{
    if (separateSurface >= 2 || m_surfaces[separateSurface] == nullptr || entry >= m_surfaceEntryCount) {
        return 0;
    }
    const Surface& surface = m_surfaces[separateSurface][entry];
    uint64_t size = 0;
    for (uint8_t p = 0; p < surface.GetPlaneCount() && p < IMAGE_MAX_PLANES; ++p) {
        size += surface.GetPlaneSize(p);
    }
    return size;
}

// The tiling choice is left to the Impl class, called statically through the template parameter,
// and is worked out on each call from the recorded size, real format, tiling and usage.
template <typename Impl>
uint32_t ImageCommon<Impl>::GetImageLayout() const
{
    return Impl::ConvertTiling({m_width, m_height, m_depth}, m_realFormat, m_tiling, m_usage);
}

template <typename Impl>
uint32_t ImageCommon<Impl>::GetAspect() const
{
    return ImageLayout::AspectOf(m_realFormat);
}

// With a memory object, backing, usage accounting and cache policy are settled first, and only
// then are the plane addresses written. With null memory, gpuAddress is used exactly as given and
// the device may be null too.
template <typename Impl>
ErrorCode ImageCommon<Impl>::BindMemory(const ImageDeviceInfo* device, uint64_t gpuAddress, DeviceMemory* memory,
                                        const BindImageExtension* ext)
{
    if (memory != nullptr) {
        if (device == nullptr || device->memory == nullptr) {
            return EC_FAILURE;
        }
        // The bind offset is saved before the deferred allocation, which may give the memory a new
        // base. For example, a base of 0 and a bind at 0x2000 give offset 0x2000; if the base
        // becomes 0x700000, the image ends up at 0x702000.
        const uint64_t offset = gpuAddress - memory->GetGpuAddr();
        if (memory->isPending()) {
            // Backing deferred until first use: this bind is the first.
            memory->SetMemoryUsageType(Mmngr::MEM_USAGE_IMAGE);
            DevMemAllocInfo info = {};
            info.usageType = Mmngr::MEM_USAGE_IMAGE;
            const uint32_t result = device->memory->DeferAllocMemory(memory, &info);
            if (result != 0) {
                return static_cast<ErrorCode>(result);
            }
        } else if (device->apiMode == ApiMode::VULKAN && memory->GetFirstBind() &&
                   IsHistogramCountedMemType(memory->GetMemType())) {
            // Ordinary memory was counted under the default usage while its purpose was unknown.
            // Its full size moves to the image usage on the first bind only, so further images
            // bound to the same memory do not move it again.
            Mmngr::ContextMemoryHistogram* histogram = Histogram();
            if (histogram != nullptr && Mmngr::ContextMemoryHistogram::isTerminated.load() != 1) {
                const uint32_t channel = HistogramChannel(device->apiMode);
                histogram->HistogramSub(memory->GetSize(), Mmngr::MEM_USAGE_DEFAULT, channel);
                histogram->HistogramAdd(memory->GetSize(), Mmngr::MEM_USAGE_IMAGE, channel);
            }
            memory->SetMemoryUsageType(Mmngr::MEM_USAGE_IMAGE);
        }
        memory->SetFirstBind(false);
        gpuAddress = memory->GetGpuAddr() + offset;
        const uint32_t policy = device->memory->UpdatePolicy(gpuAddress, m_memorySize, m_usage, m_policyId);
        if (policy != 0) {
            return LogFail(static_cast<ErrorCode>(policy), LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "memType(%u) UpdatePolicy failed", memory->GetMemType());
        }
    }
    m_memory = memory;
    const uint8_t plane = (ext != nullptr && ext->plane != nullptr) ? GetPlaneIndex(ext->plane->planeAspect) : 0;
    const bool disjoint = (m_flags & VK_IMAGE_CREATE_DISJOINT_BIT) != 0;
    for (uint8_t s = 0; s < m_separateSurfaceCount; ++s) {
        Surface* surfaces = m_surfaces[s];
        if (surfaces == nullptr) {
            continue;
        }
        for (uint32_t e = 0; e < m_surfaceEntryCount; ++e) {
            Surface& entry = surfaces[e];
            // A disjoint image binds just the named plane, since each plane has its own memory:
            // plane 1 of 3 sets only p = 1. Otherwise one bind covers all planes from the named
            // one up, so plane 0 of 3 sets 0, 1 and 2. The maximum with plane + 1 makes sure that
            // the named plane is set even if the entry reports fewer planes.
            const uint8_t last = disjoint ? plane + 1 : std::max<uint8_t>(entry.GetPlaneCount(), plane + 1);
            for (uint8_t p = plane; p < last && p < IMAGE_MAX_PLANES; ++p) {
                entry.SetPlaneAddr(p, gpuAddress + entry.GetPlaneMemOffset(p));
            }
        }
        // Array 1, the separate stencil, is left out: header and CRC memory is bound only for the
        // main surfaces, after their plane addresses have been set.
        if (s != 1) {
            // An image placed in command memory has no device allocator: it
            // gets no header or CRC memory.
            const ImageDeviceInfo none = {};
            const ErrorCode result =
                m_enhance.BindMemory(device != nullptr ? *device : none, surfaces, m_surfaceEntryCount);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

// The member templates are defined in this source file, so code elsewhere links against this
// instantiation; an Impl without one of its own would leave these members undefined at link time.
template class ImageCommon<ImageInternal>;

}  // namespace Core
