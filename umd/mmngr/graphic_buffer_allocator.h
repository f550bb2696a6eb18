// Shareable buffers made on the DRM render node: dma-bufs that other
// processes and the display can use.  Device memory that must be exported
// or imported is one of these (its owner imports it into the kernel
// context); swapchains ask for linear or VRLC-compressed images by width,
// height and format and read the layout back from the buffer record.
#ifndef UMD_MMNGR_GRAPHIC_BUFFER_ALLOCATOR_H
#define UMD_MMNGR_GRAPHIC_BUFFER_ALLOCATOR_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "platform/uapi/drm_formats.h"
#include "umd/mmngr/error_code.h"
#include "umd/utils/containers/host_mem_allocator.h"

namespace Core {

// A window-system buffer request.  format is a VkFormat value.
struct DrmBufferAllocInfo {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    bool compressed;
};

constexpr uint64_t DRM_MODIFIER_LINEAR = 0;
constexpr uint64_t DRM_MODIFIER_VRLC = DrmFormats::MODIFIER_VRLC;
constexpr uint32_t DRM_IMAGE_LAYOUT_LINEAR = 0;
constexpr uint32_t DRM_IMAGE_LAYOUT_VRLC = 3;

// One buffer.  A record made for a size only (shareable device memory) has
// just memorySize and bufferFd filled.
struct DrmBuffer {
    bool vrlcFlag;
    uint64_t memorySize;
    uint64_t modifier;
    uint32_t drmFormat;
    int32_t bufferFd;
    uint32_t imageLayout;
    union {
        uint32_t linearStride;
        uint32_t vrlcHeaderStride;
    };
    union {
        uint32_t linearSize;
        uint32_t vrlcHeaderSize;
    };
    uint32_t vrlcHeaderOffset;
    uint32_t vrlcPayloadStride;
    uint32_t vrlcPayloadSize;
    uint32_t vrlcPayloadOffset;
};

// DRM fourcc of a VkFormat value; 0 when the display cannot take it.
uint32_t ConvertVkToDrmFormat(uint32_t format);
// Bits one pixel of the format takes in a linear buffer; 0 when the display
// cannot take the format.
uint32_t GetLinearBitsPerPixel(uint32_t format);
// Layout steps; false when a stride or size does not fit its 32-bit field
// (or, for the linear layout, when the display cannot take the format).
bool CalcLinearMemoryLayout(const DrmBufferAllocInfo& info, DrmBuffer& record);
bool CalcVrlcMemoryLayout(const DrmBufferAllocInfo& info, DrmBuffer& record);
// Adopts an imported descriptor: a size-only record of the descriptor's
// file size.  0; 2 without host memory for the record; 12 (invalid
// external handle) when the descriptor has no size to read, and the
// descriptor then stays the caller's.
ErrorCode GetMemorysizeByImportFd(const VkImportMemoryFdInfoKHR& import, const HostMemAllocator& allocator, int& fd,
                                  uint64_t& size, void*& record);

class GraphicBufferAllocatorImpl {
public:
    // drmFd -1: open the render node, owned by this object; any other
    // descriptor is borrowed.
    GraphicBufferAllocatorImpl(HostMemAllocator& allocator, int drmFd);
    ~GraphicBufferAllocatorImpl();
    GraphicBufferAllocatorImpl(const GraphicBufferAllocatorImpl&) = delete;
    GraphicBufferAllocatorImpl& operator=(const GraphicBufferAllocatorImpl&) = delete;

    uint32_t Allocate(uint64_t size, void** out);
    uint32_t Allocate(void* allocInfo, void** out);
    void DestroyGraphicHwBuffer(void* record);
    ErrorCode CreateGraphicsHwBuf(const VkMemoryAllocateInfo& info, int& fd, uint64_t& size, void*& record);
    static bool IsGraphicsHwBufAllocation(const VkMemoryAllocateInfo& info);

    // A dma-buf descriptor of a new buffer, or -1.
    int Alloc(uint64_t size);
    uint32_t CreateZentGem(uint64_t size, uint32_t& handle);
    uint32_t CloseZentGem(uint32_t handle);
    uint32_t ConvertHandleToFd(uint32_t handle, int& fd);
    ErrorCode CalculateLayout(const DrmBufferAllocInfo& info, DrmBuffer& record);

    int GetDrmFd() const { return m_drmFd; }
    bool IsFdBorrowed() const { return m_fdBorrowed; }

private:
    DrmBuffer* NewRecord();
    void FreeRecord(DrmBuffer* record);

    HostMemAllocator* m_hostAllocator;
    int32_t m_drmFd;
    bool m_fdBorrowed;
};

class GraphicBufferAllocator {
public:
    GraphicBufferAllocator(HostMemAllocator& allocator, int drmFd) : m_impl(allocator, drmFd) {}

    uint32_t Allocate(uint64_t size, void** out) { return m_impl.Allocate(size, out); }
    uint32_t Allocate(void* allocInfo, void** out) { return m_impl.Allocate(allocInfo, out); }
    void DestroyGraphicHwBuffer(void* record) { m_impl.DestroyGraphicHwBuffer(record); }
    ErrorCode CreateGraphicsHwBuf(const VkMemoryAllocateInfo& info, int& fd, uint64_t& size, void*& record)
    {
        return m_impl.CreateGraphicsHwBuf(info, fd, size, record);
    }
    static bool IsGraphicsHwBufAllocation(const VkMemoryAllocateInfo& info)
    {
        return GraphicBufferAllocatorImpl::IsGraphicsHwBufAllocation(info);
    }
    GraphicBufferAllocatorImpl& GetImpl() { return m_impl; }

private:
    GraphicBufferAllocatorImpl m_impl;
};

}  // namespace Core

#endif
