/*
 * Creates, sizes and describes buffers that are shared as file descriptors. A request starts from
 * a plain byte size or from an image layout calculated here, and Alloc then makes a GEM buffer on
 * the DRM node, exports it as a dma-buf and closes the handle. The result is a host-allocated
 * DrmBuffer record that holds the descriptor until DestroyGraphicHwBuffer closes it and frees the
 * record. Imports do not use the DRM node: the descriptor is measured with lseek and put into a
 * record of the same type.
 */
#include "umd/mmngr/graphic_buffer_allocator.h"

#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>

#include <climits>

#include "platform/seam/kmd_seam.h"
#include "platform/uapi/drm_formats.h"
#include "platform/uapi/drm_gem_abi.h"
#include "platform/uapi/vrlc_layout.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/core/ext_struct.h"

namespace Core {

KREL_EXT_STRUCT_TYPE(VkExportMemoryAllocateInfo, VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
KREL_EXT_STRUCT_TYPE(VkImportMemoryFdInfoKHR, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR);

namespace {

const char* const DRM_RENDER_NODE = "/dev/dri/renderD128";

constexpr uint32_t ZENT_GEM_CREATE_FLAGS = 5;
// DRM_CLOEXEC keeps the exported descriptor out of programs started with exec; DRM_RDWR lets its
// holder map the buffer for writing.
constexpr uint32_t PRIME_EXPORT_FLAGS = DRM_CLOEXEC | DRM_RDWR;

constexpr VkExternalMemoryHandleTypeFlags SHAREABLE_HANDLE_TYPES =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;

// What one pixel takes in a linear buffer is its fourcc's texel size in
// the shared DRM rows, so that GBM, the Wayland servers and this driver
// give one buffer the same stride.
struct FormatMapEntry {
    uint32_t format;
    uint32_t fourcc;
};
// The 8-bit Vulkan names list channels in memory order, while a fourcc lists them from the top bit
// of a little-endian word, so R8G8B8A8 pairs with ABGR8888. The PACK formats already count from
// the top bit and keep their order. A fourcc does not tell sRGB from UNORM, so those twins share
// one.
constexpr FormatMapEntry FORMAT_MAP[] = {
    {VK_FORMAT_R5G6B5_UNORM_PACK16, DRM_FORMAT_RGB565},
    {VK_FORMAT_R8G8B8A8_UNORM, DRM_FORMAT_ABGR8888},
    {VK_FORMAT_R8G8B8A8_SRGB, DRM_FORMAT_ABGR8888},
    {VK_FORMAT_B8G8R8A8_UNORM, DRM_FORMAT_ARGB8888},
    {VK_FORMAT_B8G8R8A8_SRGB, DRM_FORMAT_ARGB8888},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, DRM_FORMAT_ABGR2101010},
    {VK_FORMAT_A2R10G10B10_UNORM_PACK32, DRM_FORMAT_ARGB2101010},
};

// Every fourcc names the layout of its format: the view format that the
// shared DRM rows give it is the format's own, or for an sRGB format its
// UNORM twin's (six numbers below it).
constexpr bool FourccsMatchTheirFormats()
{
    for (const FormatMapEntry& entry : FORMAT_MAP) {
        // R8G8B8A8_SRGB is 43 and its UNORM twin 37; B8G8R8A8_SRGB is 50 and its twin 44. An sRGB
        // format added to the table must be named here too, or it is compared with its own number
        // instead of its twin's.
        const bool srgb = entry.format == VK_FORMAT_R8G8B8A8_SRGB || entry.format == VK_FORMAT_B8G8R8A8_SRGB;
        if (DrmFormats::ViewFormatOf(entry.fourcc) != (srgb ? entry.format - 6 : entry.format)) {
            return false;
        }
    }
    return true;
}
static_assert(FourccsMatchTheirFormats(), "a display format declares the DRM format of another layout");

const FormatMapEntry* FindFormat(uint32_t format)
{
    for (const FormatMapEntry& entry : FORMAT_MAP) {
        if (entry.format == format) {
            return &entry;
        }
    }
    return nullptr;
}

bool FitsU32(uint64_t value)
{
    return value <= UINT32_MAX;
}

}  // namespace

uint32_t ConvertVkToDrmFormat(uint32_t format)
{
    const FormatMapEntry* entry = FindFormat(format);
    return entry != nullptr ? entry->fourcc : 0;
}

uint32_t GetLinearBitsPerPixel(uint32_t format)
{
    const FormatMapEntry* entry = FindFormat(format);
    return entry != nullptr ? DrmFormats::BitsPerTexelOf(entry->fourcc) : 0;
}

// Widths and heights are 32-bit, so every product below stays far inside 64
// bits; only the results that go into 32-bit fields need a check.
bool CalcLinearMemoryLayout(const DrmBufferAllocInfo& info, DrmBuffer& record)
{
    uint64_t bits = GetLinearBitsPerPixel(info.format);
    if (bits == 0) {
        return false;
    }
    // The stride is in bytes and rounded up to a multiple of 512. At 32 bits per pixel, a width of
    // 1366 gives 5464 bytes and a stride of 5632; 768 rows then take 4325376 bytes.
    uint64_t stride = Utils::Pow2U64RoundUp(bits * info.width / 8, 512);
    uint64_t size = stride * info.height;
    // The stride check also vouches for the size: a stride below 2^32 times a 32-bit height cannot
    // overflow 64 bits, so the size is exact whenever the stride passes.
    if (!FitsU32(stride) || !FitsU32(size)) {
        return false;
    }
    record.linearStride = static_cast<uint32_t>(stride);
    record.linearSize = static_cast<uint32_t>(size);
    record.memorySize = size;
    record.modifier = DRM_MODIFIER_LINEAR;
    record.imageLayout = DRM_IMAGE_LAYOUT_LINEAR;
    return true;
}

bool CalcVrlcMemoryLayout(const DrmBufferAllocInfo& info, DrmBuffer& record)
{
    // This layout depends on width and height alone; the format is not looked at here, so
    // CalculateLayout has to reject unsupported formats beforehand.
    const DrmFormats::VrlcLayout layout = DrmFormats::VrlcLayoutOf(info.width, info.height);
    if (!layout.FitsU32()) {
        return false;
    }
    record.vrlcHeaderStride = static_cast<uint32_t>(layout.headerStride);
    record.vrlcHeaderSize = static_cast<uint32_t>(layout.headerSize);
    record.vrlcHeaderOffset = static_cast<uint32_t>(layout.headerOffset);
    record.vrlcPayloadStride = static_cast<uint32_t>(layout.payloadStride);
    record.vrlcPayloadSize = static_cast<uint32_t>(layout.payloadSize);
    record.vrlcPayloadOffset = static_cast<uint32_t>(layout.payloadOffset);
    record.memorySize = layout.MemorySize();
    record.modifier = DRM_MODIFIER_VRLC;
    record.imageLayout = DRM_IMAGE_LAYOUT_VRLC;
    return true;
}

// Writes fd, size and record only on success, so after a failure the caller has nothing to
// release. Seeking to the end gives the buffer's size in bytes; zero is refused just like a seek
// error.
ErrorCode GetMemorysizeByImportFd(const VkImportMemoryFdInfoKHR& import, const HostMemAllocator& allocator, int& fd,
                                  uint64_t& size, void*& record)
{
    void* memory = allocator.Allocate(sizeof(DrmBuffer), 8);
    if (memory == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Alloc import buffer handle failed.");
    }
    DrmBuffer* buffer = new (memory) DrmBuffer();
    off_t end = lseek(import.fd, 0, SEEK_END);
    if (end <= 0) {
        // A descriptor that cannot be sized is not a buffer; it stays the
        // application's, as after any failed import.
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Get import buffer size failed(fd=%d, errno=%d).", import.fd,
                       end < 0 ? errno : 0);
        allocator.Free(buffer);
        return EC_INVALID_EXTERNAL_HANDLE;
    }
    fd = import.fd;
    size = static_cast<uint64_t>(end);
    // The record keeps the application's descriptor itself, not a duplicate, so
    // DestroyGraphicHwBuffer will close that very descriptor.
    buffer->bufferFd = fd;
    buffer->memorySize = size;
    record = buffer;
    return EC_SUCCESS;
}

// A failed open is only logged and leaves m_drmFd negative. The object can still take imports,
// which never use the DRM node; creating buffers does need it. m_fdBorrowed records who closes the
// descriptor, so the destructor leaves a passed-in one open.
GraphicBufferAllocatorImpl::GraphicBufferAllocatorImpl(HostMemAllocator& allocator, int drmFd)
    : m_hostAllocator(&allocator), m_drmFd(-1), m_fdBorrowed(false)
{
    if (drmFd == -1) {
        m_drmFd = KmdOpen(DRM_RENDER_NODE, O_RDWR | O_CLOEXEC);
        if (m_drmFd < 0) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "[DrmBufferAllocator] Get default devFd failed.");
        }
    } else {
        m_drmFd = drmFd;
        m_fdBorrowed = true;
    }
}

GraphicBufferAllocatorImpl::~GraphicBufferAllocatorImpl()
{
    if (!m_fdBorrowed && m_drmFd >= 0) {
        (void)KmdClose(m_drmFd);
    }
    m_drmFd = -1;
}

DrmBuffer* GraphicBufferAllocatorImpl::NewRecord()
{
    void* memory = m_hostAllocator->Allocate(sizeof(DrmBuffer), 8);
    if (memory == nullptr) {
        return nullptr;
    }
    DrmBuffer* record = new (memory) DrmBuffer();
    // Zero is a valid descriptor number, so a zeroed record would seem to hold one; -1 marks it as
    // empty for DestroyGraphicHwBuffer.
    record->bufferFd = -1;
    return record;
}

void GraphicBufferAllocatorImpl::FreeRecord(DrmBuffer* record)
{
    m_hostAllocator->Free(record);
}

uint32_t GraphicBufferAllocatorImpl::CreateZentGem(uint64_t size, uint32_t& handle)
{
    ZentGemCreate req = {size, ZENT_GEM_CREATE_FLAGS, 0};
    int ret = KmdIoctl(m_drmFd, DRM_IOCTL_ZENT_GEM_CREATE, &req);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "[GraphicBufferAllocatorImpl] Couldn't create zent gem(ret=%d).", ret);
    }
    handle = req.handle;
    return 0;
}

uint32_t GraphicBufferAllocatorImpl::CloseZentGem(uint32_t handle)
{
    struct drm_gem_close req = {handle, 0};
    if (KmdIoctl(m_drmFd, DRM_IOCTL_GEM_CLOSE, &req) != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "[GraphicBufferAllocatorImpl] Couldn't close zent gem.");
    }
    return 0;
}

uint32_t GraphicBufferAllocatorImpl::ConvertHandleToFd(uint32_t handle, int& fd)
{
    struct drm_prime_handle req = {handle, PRIME_EXPORT_FLAGS, 0};
    if (KmdIoctl(m_drmFd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &req) != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "[GraphicBufferAllocatorImpl] Couldn't convert handle to fd.");
    }
    fd = req.fd;
    return 0;
}

// The GEM handle lives only within this call: create the buffer, export it, then close the handle.
// The export has to come before the close, because until then the handle is the only reference to
// the memory.
int GraphicBufferAllocatorImpl::Alloc(uint64_t size)
{
    uint32_t handle = 0;
    if (CreateZentGem(size, handle) != 0) {
        return LogFail(-1, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "[GraphicBufferAllocatorImpl] Couldn't create drm buffer.");
    }
    int fd = -1;
    if (ConvertHandleToFd(handle, fd) != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "[GraphicBufferAllocatorImpl] Couldn't convert handle to fd.");
        // Nothing else holds the buffer: without the handle it is gone.
        (void)CloseZentGem(handle);
        return -1;
    }
    // The dma-buf keeps the memory alive once the handle is closed.
    if (CloseZentGem(handle) != 0) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "[GraphicBufferAllocatorImpl] Couldn't close gem.");
        // The call reports failure, so the caller never learns of this descriptor and it must be
        // closed here.
        if (KmdClose(fd) != 0) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "[GraphicBufferAllocatorImpl] Couldn't close buffer fd.");
        }
        return -1;
    }
    return fd;
}

// Makes a buffer from a byte size alone. The record is allocated before the buffer, so running out
// of host memory leaves no descriptor to undo, and *out is written only on success.
uint32_t GraphicBufferAllocatorImpl::Allocate(uint64_t size, void** out)
{
    if (out == nullptr) {
        return 1;
    }
    DrmBuffer* record = NewRecord();
    if (record == nullptr) {
        return 1;
    }
    int fd = Alloc(size);
    if (fd == -1) {
        FreeRecord(record);
        return 1;
    }
    record->bufferFd = fd;
    record->memorySize = size;
    *out = record;
    return 0;
}

uint32_t GraphicBufferAllocatorImpl::Allocate(void* allocInfo, void** out)
{
    if (allocInfo == nullptr || out == nullptr) {
        return 1;
    }
    DrmBuffer* record = NewRecord();
    if (record == nullptr) {
        return 1;
    }
    // allocInfo must point to a DrmBufferAllocInfo; nothing checks the type behind the void
    // pointer. The layout comes first because it sets memorySize, the size passed to Alloc, and
    // because a bad request then fails before any buffer exists.
    if (CalculateLayout(*static_cast<const DrmBufferAllocInfo*>(allocInfo), *record) != EC_SUCCESS) {
        FreeRecord(record);
        return 1;
    }
    int fd = Alloc(record->memorySize);
    if (fd == -1) {
        FreeRecord(record);
        return 1;
    }
    record->bufferFd = fd;
    *out = record;
    return 0;
}

ErrorCode GraphicBufferAllocatorImpl::CalculateLayout(const DrmBufferAllocInfo& info, DrmBuffer& record)
{
    record.drmFormat = ConvertVkToDrmFormat(info.format);
    if (record.drmFormat == 0) {
        return LogFail(EC_INITIALIZATION_FAILED, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "[GraphicBufferAllocatorImpl] format %u is not supported.", info.format);
    }
    record.vrlcFlag = info.compressed;
    // Both layouts write their stride and size through the same unions, so linearStride and
    // vrlcHeaderStride are one field. Readers must go by vrlcFlag, modifier or imageLayout to know
    // which meaning applies.
    bool fits = info.compressed ? CalcVrlcMemoryLayout(info, record) : CalcLinearMemoryLayout(info, record);
    if (!fits) {
        return LogFail(EC_FAILURE, LOG_LEVEL_WARNING, LOG_MODULE_CORE,
                       "[GraphicBufferAllocatorImpl] buffer %ux%u is too large.", info.width, info.height);
    }
    return EC_SUCCESS;
}

// Takes created and imported records alike and closes the descriptor in either case. Since the fd
// returned by CreateGraphicsHwBuf is the same number the record holds, it must not be used or
// closed after this call. Null is ignored.
void GraphicBufferAllocatorImpl::DestroyGraphicHwBuffer(void* record)
{
    if (record == nullptr) {
        return;
    }
    DrmBuffer* buffer = static_cast<DrmBuffer*>(record);
    if (buffer->bufferFd != -1) {
        (void)KmdClose(buffer->bufferFd);
        buffer->bufferFd = -1;
    }
    FreeRecord(buffer);
}

bool GraphicBufferAllocatorImpl::IsGraphicsHwBufAllocation(const VkMemoryAllocateInfo& info)
{
    // An export struct that names no shareable type does not settle the answer; the import struct
    // is still examined. handleTypes is a mask and handleType a single bit, so the same test works
    // for both.
    const auto* exportInfo = FindExtStruct<VkExportMemoryAllocateInfo>(info.pNext);
    if (exportInfo != nullptr && (exportInfo->handleTypes & SHAREABLE_HANDLE_TYPES) != 0) {
        return true;
    }
    const auto* importInfo = FindExtStruct<VkImportMemoryFdInfoKHR>(info.pNext);
    return importInfo != nullptr && (importInfo->handleType & SHAREABLE_HANDLE_TYPES) != 0;
}

ErrorCode GraphicBufferAllocatorImpl::CreateGraphicsHwBuf(const VkMemoryAllocateInfo& info, int& fd, uint64_t& size,
                                                          void*& record)
{
    const auto* exportInfo = FindExtStruct<VkExportMemoryAllocateInfo>(info.pNext);
    const auto* importInfo = FindExtStruct<VkImportMemoryFdInfoKHR>(info.pNext);
    if (exportInfo != nullptr) {
        void* buffer = nullptr;
        if (Allocate(info.allocationSize, &buffer) != 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        record = buffer;
        fd = static_cast<DrmBuffer*>(buffer)->bufferFd;
        size = static_cast<DrmBuffer*>(buffer)->memorySize;
        return EC_SUCCESS;
    }
    if (importInfo != nullptr) {
        const ErrorCode result = GetMemorysizeByImportFd(*importInfo, *m_hostAllocator, fd, size, record);
        // A buffer larger than requested is accepted and its full size reported: an 8192-byte
        // import for a 4096-byte allocation returns 8192. Failures from the helper pass through
        // unchanged.
        if (result != 0 || size >= info.allocationSize) {
            return result;
        }
        // Taking the smaller size would leave the application mapping and
        // binding past the end of the buffer.  The descriptor stays the
        // application's, as after any failed import.
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Import buffer is smaller than the allocation(fd=%d, size=%llu, want=%llu).",
                       fd, static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(info.allocationSize));
        // FreeRecord releases only the host memory. DestroyGraphicHwBuffer would also close the
        // descriptor, which still belongs to the application. The outputs were already filled by
        // the helper, so they are reset to keep the caller from seeing a freed record.
        FreeRecord(static_cast<DrmBuffer*>(record));
        record = nullptr;
        fd = -1;
        size = 0;
        return EC_INVALID_EXTERNAL_HANDLE;
    }
    return EC_OUT_OF_DEVICE_MEMORY;
}

}  // namespace Core
