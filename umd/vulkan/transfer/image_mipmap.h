// Mipmap generation: one mip level of an image filled from another,
// region by region and layer by layer.  A 1D or 2D layer is one render job
// whose pre-frame stage samples the source level into the tiles at the
// destination's size; no program of its own.  A 3D destination slice is a
// draw whose program folds two source slices into one.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_MIPMAP_H
#define UMD_VULKAN_TRANSFER_IMAGE_MIPMAP_H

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

// Samples the 3D source at the interpolated coordinate at the two depths
// of the draw's constants and writes their mean.
class GenMipmap : public ProgramBuilder<GenMipmap> {
public:
    explicit GenMipmap(Format format);

    // One binding: the 3D source.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The format's integer type (2 bits), its view format (8).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_format;
};

}  // namespace ShaderGenerator

namespace TransferType {

enum MipmapKind : uint32_t {
    MIPMAP_KIND_PLANAR = 1,  // 1D and 2D: pre-frame loads
    MIPMAP_KIND_VOLUME = 3,  // 3D: one draw per destination slice
};

// The source depths (in normalised coordinates) one destination slice of
// a 3D level samples, for a source level of depth `srcDepth`: the centres
// of the two source slices it folds, or for odd depths two points spread
// over the level.
void GetMipmapDepthCoords(uint32_t srcDepth, uint32_t slice, float& z0, float& z1);

struct GenMipmapTransferInfo {
    bool isProtected;
    TransferFormat src;
    TransferFormat dst;
    TransferRegion dstRegion;
    ImageGenMipmap region;
    MipmapKind kind;
    uint32_t srcDepth;
    uint32_t dstDepth;
    float depthCoords[2];
};

template <typename Impl>
class GenMipmapCommon {
public:
    GenMipmapCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                    CommandListPool& pool)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    ErrorCode Build(const Image& image, uint32_t count, const ImageGenMipmap* regions);
    const GenMipmapTransferInfo& GetInfo() const { return m_info; }

protected:
    ErrorCode BuildRegion(const Image& image, const ImageGenMipmap& region);
    ErrorCode ConfigView(const Image& image, const VkImageSubresourceRange& range, Format format, bool volume,
                         ImageView& view);

    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    GenMipmapTransferInfo m_info{};
    const Program* m_program = nullptr;
};

class GenMipmapInternal : public GenMipmapCommon<GenMipmapInternal> {
public:
    GenMipmapInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                      CommandListPool& pool);

    // One layer or slice.
    ErrorCode BuildImpl(ImageView& src, ImageView& dst);
    ErrorCode GetProgram(const Program*& program);
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }

private:
    TransferBuilderInternal m_builder;
    // The draw's constants: the two source depths of the slice.
    float m_constants[2] = {};
};

class GenMipmap : public GenMipmapInternal {
public:
    using GenMipmapInternal::GenMipmapInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
