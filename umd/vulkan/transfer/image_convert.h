// Image conversions: one region of a source image drawn into a destination
// image in another representation, layer by layer (slice by slice for a 3D
// source).  Either a caller-given quad samples the source with the blit
// shader, or a pre-frame shader reads the source through a Y'CbCr
// conversion sampler and writes the converted colours.  A CPU form moves
// the same region texel by texel through the pixel engine.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_CONVERT_H
#define UMD_VULKAN_TRANSFER_IMAGE_CONVERT_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/pipeline/internal_program_builder.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/resource/sampler.h"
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

// Samples the source through its Y'CbCr conversion sampler at the
// pre-frame texture coordinate mapped into the source window the four
// constants give, and writes the converted colour.  Programs are kept per
// sampler object: the sampler is immutable in the program's layout.
class ConvertYuvImage : public ProgramBuilder<ConvertYuvImage> {
public:
    ConvertYuvImage(Format dstFormat, Format srcFormat, const Sampler* sampler);

    // One binding: the source with its conversion sampler.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The destination's view format (8 bits), the source's high precision
    // (1) and integer type (2), and the sampler object's address as two
    // 31-bit components.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);
    const Sampler* GetSampler() const { return m_sampler; }

private:
    Format m_dstFormat;
    Format m_srcFormat;
    const Sampler* m_sampler;
};

}  // namespace ShaderGenerator

namespace TransferType {

// How a conversion draws.
enum ConversionKind : uint32_t {
    CONVERSION_KIND_YCBCR = 2,
    CONVERSION_KIND_QUAD = 3,
};

template <typename Impl>
class ConvertImageCommon {
public:
    ConvertImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                       CommandListPool& pool);
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // With a conversion the quad arrays are not read; the conversion must
    // stay valid until the command is recorded.
    ErrorCode BuildWithGpu(const Image& src, const Image& dst, const ImageCopyInfo& info, const float (&vertices)[16],
                           const float (&texcoords)[12], const SamplerYcbcrConversion* conversion, bool viewFlag);
    // The same region converted texel by texel on the host, now.
    ErrorCode BuildWithCpu(const Device& device, const Image& src, const Image& dst, const ImageCopy& region);

    const ImageCopyTransferInfo& GetInfo() const { return m_info; }
    uint32_t GetConversionKind() const { return m_kind; }

protected:
    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    ImageCopyTransferInfo m_info{};
    uint32_t m_kind = CONVERSION_KIND_QUAD;
    const float* m_vertices = nullptr;
    const float* m_texcoords = nullptr;
    Sampler m_sampler;
    const Sampler* m_yuvSampler = nullptr;
    ComponentMapping m_mapping{};
    bool m_mappingFlag = false;
    const Program* m_program = nullptr;
};

class ConvertImageInternal : public ConvertImageCommon<ConvertImageInternal> {
public:
    ConvertImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                         CommandListPool& pool);

    // One layer.
    ErrorCode BuildImpl(ImageView& src, ImageView& dst);
    ErrorCode GetProgram(const Program*& program);
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }
    // Source window origin and size in normalised source coordinates: the
    // Y'CbCr path's shader constants.
    const float (&GetShaderConstants() const)[4] { return m_constants; }

private:
    TransferBuilderInternal m_builder;
    float m_constants[4] = {};
};

class ConvertImage : public ConvertImageInternal {
public:
    using ConvertImageInternal::ConvertImageInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
