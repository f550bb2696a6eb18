// Image copies on the GPU, region by region, as tile rendering: a region
// covering both surfaces whole is a pre-frame load of the source stored to
// the destination, with no draw; any other draws one quad per layer with
// the copy program.  The same copy with the image as source and
// destination rewrites a VRLC image into its compressed form or its plain
// one.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_COPY_H
#define UMD_VULKAN_TRANSFER_IMAGE_COPY_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/transfer/transfer_builder.h"
#include "umd/vulkan/transfer/transfer_format.h"
#include "umd/vulkan/transfer/transfer_types.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;
class Image;
class ImageView;
class Program;

namespace ShaderGenerator {

// Each fragment reads the source texel (per sample when multisampled) at
// its texture coordinate and writes it unchanged, to the colour output or,
// for a depth source, to the fragment depth.
class CopyImage : public ProgramBuilder<CopyImage> {
public:
    CopyImage(Format dstFormat, Format srcFormat, bool frameShader, uint32_t samples);

    // One binding: the source texture.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The destination's view format (8 bits), high precision of the source
    // (1), the source's integer type (2), frame shader (1), multisampled
    // (1).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_dstFormat;
    Format m_srcFormat;
    uint32_t m_samples;
};

}  // namespace ShaderGenerator

namespace TransferType {

// Whether a mip level of an image is VRLC-compressed.
using VrlcQuery = bool (*)(const Image& image, uint32_t mip);

template <typename Impl>
class CopyImageCommon {
public:
    CopyImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                    CommandListPool& pool, uint32_t)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // Regions whose offsets or extent the hardware cannot take are skipped.
    ErrorCode Build(const Image& src, const Image& dst, uint32_t count, const ImageCopy* regions);
    // One region: no validity filter, no synchronisation around it.
    ErrorCode Build(const Image& src, const Image& dst, const ImageCopy& region);
    // Every VRLC mip level of the image, all its layers.
    ErrorCode Build(const Image& image, CompressMode mode);
    // One mip level's layers.
    ErrorCode Build(const Image& image, uint32_t mip, uint32_t baseLayer, uint32_t layerCount, CompressMode mode);
    ErrorCode BuildPerRegion(const Image& src, const Image& dst, const ImageCopy& region, CompressMode mode);
    ErrorCode DecompressImageIfNeeded(const Image& src, const Image& dst);

    const ImageCopyTransferInfo& GetInfo() const { return m_info; }
    // The image-enhancement state the whole-image forms read; images keep
    // one flag for all mips until the enhancement code keeps them per mip.
    void SetVrlcQuery(VrlcQuery query) { m_vrlcQuery = query; }

protected:
    void SelectFormats(bool notWhole);

    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    ImageCopyTransferInfo m_info{};
    VrlcQuery m_vrlcQuery = IsImageEnableVrlc;
};

class CopyImageInternal : public CopyImageCommon<CopyImageInternal> {
public:
    // The compress mode reaches the copy only as Build's argument.
    CopyImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                      CommandListPool& pool, uint32_t subQueueId, CompressMode mode);

    // One layer of one aspect pass.
    ErrorCode BuildImpl(ImageView& src, ImageView& dst);
    void ConstructTransferBuilderInfo(ImageView& src, uint32_t rotation);
    ErrorCode ConstructRenderImageInfo(ImageView& dst);
    ErrorCode GetProgram(const Program*& program);
    uint32_t GetSubQueueId() const { return m_builder.GetSubQueueId(); }
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }

private:
    TransferBuilderInternal m_builder;
};

class CopyImage : public CopyImageInternal {
public:
    CopyImage(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory, CommandListPool& pool,
              uint32_t subQueueId)
        : CopyImageInternal(device, allocator, memory, pool, subQueueId, COMPRESS_MODE_NONE)
    {
    }
};

class CompressImage : public CopyImageInternal {
public:
    CompressImage(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                  CommandListPool& pool, uint32_t subQueueId)
        : CopyImageInternal(device, allocator, memory, pool, subQueueId, COMPRESS_MODE_COMPRESS)
    {
    }
    ErrorCode Build(const Image& image) { return CopyImageInternal::Build(image, COMPRESS_MODE_COMPRESS); }
    ErrorCode Build(const Image& image, uint32_t mip, uint32_t baseLayer, uint32_t layerCount)
    {
        return CopyImageInternal::Build(image, mip, baseLayer, layerCount, COMPRESS_MODE_COMPRESS);
    }
};

class DecompressImage : public CopyImageInternal {
public:
    DecompressImage(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                    CommandListPool& pool, uint32_t subQueueId)
        : CopyImageInternal(device, allocator, memory, pool, subQueueId, COMPRESS_MODE_DECOMPRESS)
    {
    }
    ErrorCode Build(const Image& image) { return CopyImageInternal::Build(image, COMPRESS_MODE_DECOMPRESS); }
    ErrorCode Build(const Image& image, uint32_t mip, uint32_t baseLayer, uint32_t layerCount)
    {
        return CopyImageInternal::Build(image, mip, baseLayer, layerCount, COMPRESS_MODE_DECOMPRESS);
    }
};

// What a copy or a resolve runs before its passes: behind one sync, the
// decompression of each side of the region `info` describes that is
// compressed, over the region's layers.
ErrorCode DecompressRegionSides(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                CommandListPool& pool, uint32_t subQueueId, const ImageCopyTransferInfo& info,
                                const Image& src, const Image& dst);

}  // namespace TransferType
}  // namespace Core

#endif
