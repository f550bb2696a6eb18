// Buffer/image copies on the CPU: both sides described as pixel arrays and
// moved layer by layer through the pixel engine, at recording time, over
// memory mapped for the host.  Nothing here records GPU work.
#ifndef UMD_VULKAN_TRANSFER_BUFFER_IMAGE_CPU_H
#define UMD_VULKAN_TRANSFER_BUFFER_IMAGE_CPU_H

#include <cstdint>

#include "umd/mmngr/memory_map_handle.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class Buffer;
class CommandMemAllocator;
class DeviceMemory;
class Image;

// A buffer's bytes for the host: the memory's own CPU address when it has
// one, else a mapping of the buffer's range made for this copy alone, so an
// application's own mapping of the memory is neither needed nor disturbed.
class MappedBufferRange {
public:
    MappedBufferRange() = default;
    ~MappedBufferRange();
    MappedBufferRange(const MappedBufferRange&) = delete;
    MappedBufferRange& operator=(const MappedBufferRange&) = delete;

    // EC_FAILURE for a buffer without memory or below it; the mapping's
    // error when it cannot be mapped.
    ErrorCode Map(const Buffer& buffer);
    uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }
    // The host's writes made visible to the GPU.
    void SyncToGpu();

private:
    DeviceMemory* m_memory = nullptr;
    Mmngr::MemoryMapHandle m_handle;
    bool m_mapped = false;
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
};

// The format the CPU route moves for one aspect: a plane of a multi-planar
// format is its own single-plane format, as the application lays it out
// in the buffer; any other aspect keeps `format`.
Format CpuAspectFormat(Format format, uint32_t aspect);

// The buffer rows of a buffer-to-image region as the CPU route reads them:
// row length a byte pitch, image height in texels.  0 in the caller's row
// length or image height stands for the region's extent.
BufferImageCopy PackBufferRowsInBytes(const BufferImageCopy& region, Format bufferFormat);

// The buffer side of an image-to-buffer region as the application lays it
// out: texels of the buffer format, rows of the caller's row length and
// layers of its image height (0 standing for the extent), in clumps for a
// block format.
ConvertExtraInfo ReadbackRowsOf(const BufferImageCopy& region, Format bufferFormat);

// Bytes from one layer's rows to the next on the buffer-to-image CPU
// route: the given slice stride, else the region's rows (in clumps) at its
// byte pitch.
uint32_t BufferSlicePitch(const BufferImageCopy& region, const ConvertExtraInfo& extra);

// The last buffer byte the CPU route reads or writes for the region, plus
// one, counted from the buffer's start.
uint64_t BufferBytesOfRegion(const Image& image, const BufferImageCopy& region, const ConvertExtraInfo& extra,
                             uint32_t rowPitch, uint32_t slicePitch);

// One aspect of a buffer-to-image region from host data (row length a
// byte pitch).  With a command-memory allocator the image is mapped
// through it, else through its device memory.
ErrorCode CopyBufferToImageOnCpu(const Image& image, const BufferImageCopy& region, uint32_t aspect,
                                 const uint8_t* data, const ConvertExtraInfo& extra, CommandMemAllocator* allocator);
// One image-to-buffer region into host data laid out as `extra` says.
ErrorCode CopyImageToBufferOnCpu(const Image& image, const BufferImageCopy& region, uint8_t* data,
                                 const ConvertExtraInfo& extra);

// One image conversion region, layer by layer (slice by slice for a 3D
// source), converted on the host.
ErrorCode ConvertImageOnCpu(const Image& src, const Image& dst, const ImageCopy& region);

}  // namespace Core

#endif
