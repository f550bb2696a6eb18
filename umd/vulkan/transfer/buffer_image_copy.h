// Buffer-to-image copies on the GPU: every layer of a region is one draw
// into the image whose fragments read the buffer through a texel-buffer
// view.  The view starts on a 256-byte boundary and reaches to the end of
// the buffer, so any buffer offset works without a staging copy; the
// texels before the layer's first one are skipped by `texelOffset`.
#ifndef UMD_VULKAN_TRANSFER_BUFFER_IMAGE_COPY_H
#define UMD_VULKAN_TRANSFER_BUFFER_IMAGE_COPY_H

#include <cstdint>

#include "umd/mmngr/api_mode.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/core/clear_rect.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/transfer/transfer_builder.h"
#include "umd/vulkan/transfer/transfer_format.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class Buffer;
class BufferView;
class CommandListPool;
class CommandMemAllocator;
class Device;
class Image;
class ImageView;
class Program;

namespace ShaderGenerator {

// Each fragment reads buffer texel (texelOffset + y x rowLength + x),
// three one-channel texels for a three-component format, and writes it to
// the colour output or, for a depth buffer format, to the fragment depth.
class CopyBufferToImage : public ProgramBuilder<CopyBufferToImage> {
public:
    CopyBufferToImage(Format renderFormat, Format bufferFormat, bool frameShader, bool glesPackedD32S8);

    // One binding: the buffer's texel view.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The render and buffer view formats (8 bits each), the buffer's
    // integer type (2), its high precision (1), three-component buffer (1),
    // frame shader (1), the GLES packed D32S8 layout (1).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_renderFormat;
    Format m_bufferFormat;
    bool m_glesPackedD32S8;
};

// Each fragment writes one buffer texel (one channel of a three-component
// image texel) taken from the source layer: in the aligned form at the
// texture coordinate, in the unaligned form at the texel the fragment's
// linear place in the layer's rows maps to.
class CopyImageToBuffer : public ProgramBuilder<CopyImageToBuffer> {
public:
    CopyImageToBuffer(Format bufferFormat, Format imageFormat, bool aligned, uint32_t samples);

    // One binding: the source layer.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The buffer view format (8 bits), the image's high precision (1),
    // three-component image (1), integer type (2), the aligned form (1)
    // and whether the source is multisampled (1): the two sources declare
    // different samplers and must never share a program.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_bufferFormat;
    Format m_imageFormat;
    bool m_aligned;
    uint32_t m_samples;
};

// The name of the fragment position the copy shaders read.
const char* GetFragmentInput(bool frameShader);

}  // namespace ShaderGenerator

namespace TransferType {

// The record's ranges for one region: the texture range in buffer texels,
// the draw range on the image, and the readback range of a VRLC image.
void AdjustRegionForCopyBufferToImage(BufferImageCopyTransferInfo& info, const Image& image);

template <typename Impl>
class CopyBufferToImageCommon {
public:
    CopyBufferToImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                            CommandListPool& pool);
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // Regions the hardware cannot take are skipped without an error.
    ErrorCode Build(const Buffer& buffer, const Image& image, uint32_t regionCount, const BufferImageCopy* regions);
    // One region with its buffer format given: no validity filter, no
    // synchronisation around it.
    ErrorCode BuildWithGpu(const Image& image, const BufferImageCopy& region, const Buffer& buffer,
                           const ConvertExtraInfo& extra);
    // Format 0: the buffer holds texels of the image's format.
    ErrorCode BuildPerRegion(const Buffer& buffer, const Image& image, const BufferImageCopy& region,
                             Format bufferFormat);
    // The copy through the CPU pixel engine, at recording: the buffer's
    // rows (row length a byte pitch) are read now, not at execution.
    ErrorCode BuildWithCpu(const Device& device, const Image& image, const BufferImageCopy& region,
                           const Buffer& buffer, const ConvertExtraInfo& extra);
    // From host data; with a command-memory allocator the image is mapped
    // through it.
    ErrorCode BuildWithCpu(const Device& device, const Image& image, const BufferImageCopy& region,
                           const unsigned char* data, const ConvertExtraInfo& extra, CommandMemAllocator* allocator);
    // 2 when the mip level is compressed by the image's enhancement, else 1.
    static uint32_t GetConvertMode(const Image& image, uint32_t mipLevel);

    const BufferImageCopyTransferInfo& GetInfo() const { return m_info; }

protected:
    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    BufferImageCopyTransferInfo m_info{};
    ApiMode m_apiMode;
};

class CopyBufferToImageInternal : public CopyBufferToImageCommon<CopyBufferToImageInternal> {
public:
    CopyBufferToImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                              CommandListPool& pool);

    // One layer of one aspect pass.
    ErrorCode BuildImpl(BufferView& bufferView, ImageView& imageView);
    void SetShaderGeneratorBufInfo();
    void ConstructTransferBuilderInfo(BufferView& bufferView, FrameShaderType frameShader, uint32_t rotation);
    ErrorCode ConstructRenderImageInfo(ImageView& imageView);
    ErrorCode GetProgram(const Program*& program);
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }

private:
    TransferBuilderInternal m_builder;
    // Buffer row length and texelOffset, in buffer texels: the internal
    // program's parameters.
    uint32_t m_params[2] = {};
};

class CopyBufferToImage : public CopyBufferToImageInternal {
public:
    using CopyBufferToImageInternal::CopyBufferToImageInternal;
};

class ConvertBufferToImage : public CopyBufferToImageInternal {
public:
    using CopyBufferToImageInternal::CopyBufferToImageInternal;
};

template <typename Impl>
class CopyImageToBufferCommon {
public:
    CopyImageToBufferCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                            CommandListPool& pool);
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // Regions the hardware cannot take are skipped without an error.
    ErrorCode Build(const Image& image, const Buffer& buffer, uint32_t regionCount, const BufferImageCopy* regions);
    // One region with its buffer format given: no validity filter, no
    // synchronisation around it.
    ErrorCode BuildWithGpu(const Image& image, const BufferImageCopy& region, const Buffer& buffer,
                           const ConvertExtraInfo& extra);
    ErrorCode BuildPerRegion(const Image& image, const Buffer& buffer, const BufferImageCopy& region,
                             Format bufferFormat);
    ErrorCode BuildPerLayer(const Image& image, const Buffer& buffer, uint32_t layer);
    // `rows` of the destination, starting at the record's layerOffset.
    ErrorCode BuildWithBufferAligned(ImageView& source, const Buffer& buffer, Extent3D rows);
    // The layer as rows of width `rows`.width: a narrow first row from the
    // layer's first texel, whole rows, then a narrow tail row, so no byte
    // before or after the layer is ever drawn.
    ErrorCode BuildWithBufferUnaligned(ImageView& source, const Buffer& buffer, Extent3D rows);
    // The copy through the CPU pixel engine; recording never takes it.
    // The buffer's layout is the one `extra` gives.
    ErrorCode BuildWithCpu(const Device& device, const Image& image, const BufferImageCopy& region,
                           const Buffer& buffer, const ConvertExtraInfo& extra);
    ErrorCode BuildWithCpu(const Device& device, const Image& image, const BufferImageCopy& region,
                           unsigned char* data, const ConvertExtraInfo& extra);
    static uint32_t GetConvertMode(const Image& image, uint32_t mipLevel)
    {
        return CopyBufferToImageCommon<Impl>::GetConvertMode(image, mipLevel);
    }

    const BufferImageCopyTransferInfo& GetInfo() const { return m_info; }

protected:
    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    ApiMode m_apiMode;
    BufferImageCopyTransferInfo m_info{};

private:
    // The rows of an unaligned layer.
    Extent3D SplitLayer();
};

class CopyImageToBufferInternal : public CopyImageToBufferCommon<CopyImageToBufferInternal> {
public:
    CopyImageToBufferInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                              CommandListPool& pool);

    // One draw of source texels into destination rows.
    ErrorCode BuildImpl(ImageView& source, ImageView& destination);
    void SetShaderGeneratorBufInfo();
    void ConstructTransferBuilderInfo(ImageView& source, uint32_t rotation);
    ErrorCode ConstructRenderImageInfo(ImageView& destination);
    ErrorCode GetProgram(const Program*& program);
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }

private:
    TransferBuilderInternal m_builder;
    // Region width and height, its first column and row, texelOffset, the
    // buffer row length, the destination row width and rowOffset: the
    // internal program's parameters.
    uint32_t m_params[8] = {};
};

class CopyImageToBuffer : public CopyImageToBufferInternal {
public:
    using CopyImageToBufferInternal::CopyImageToBufferInternal;
};

class ConvertImageToBuffer : public CopyImageToBufferInternal {
public:
    using CopyImageToBufferInternal::CopyImageToBufferInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
