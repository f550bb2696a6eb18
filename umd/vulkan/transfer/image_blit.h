// Image blits: a scaled, optionally mirrored and filtered copy of a region
// into another image, one quad per destination layer whose texture
// coordinates carry the mirror, converting formats on the way.  The
// per-target form blits one source view into up to eight colour targets
// (or one depth/stencil target) in a single draw with the caller's
// coordinates, resolving a multisampled source first.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_BLIT_H
#define UMD_VULKAN_TRANSFER_IMAGE_BLIT_H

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

// Samples the source at the interpolated coordinate (with the slice's
// depth for a 3D source) and writes the value to every colour target of
// the mask, clamping integers a narrower target cannot hold, or writes
// the fragment depth of a depth source.
class BlitImage : public ProgramBuilder<BlitImage> {
public:
    BlitImage(const Format (&targetFormats)[TRANSFER_COLOR_SLOTS], Format srcFormat, bool src3D, uint32_t mask,
              uint32_t prefetchMode);

    // One binding: the source.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // 3D source (1 bit), the mask (10), the source's view format (8), each
    // colour target's view format (8) in slot order.
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);

private:
    Format m_targetFormats[TRANSFER_COLOR_SLOTS];
    Format m_srcFormat;
    bool m_src3D;
};

}  // namespace ShaderGenerator

// One subresource as the per-target request gives it.
struct BlitSubresource {
    uint32_t aspectMask;
    uint32_t mipLevel;
    uint32_t baseArrayLayer;
    uint32_t layerCount;
};

constexpr uint32_t BLIT_TARGET_SLOTS = 9;  // colour 0-7, depth/stencil 8
constexpr uint32_t BLIT_DEPTH_STENCIL_TARGET = 8;

// The per-target blit request.
struct ImageBlitExtra {
    BlitSubresource src;
    uint32_t unused[4];
    BlitSubresource targets[BLIT_TARGET_SLOTS];
    float vertexCoords[4][4];  // x, y, z, w in destination pixels
    float texCoords[4][3];
    uint32_t binningOnly;
    uint32_t filter;
    uint32_t colorTargetMask;
    uint32_t dithering;
    uint32_t srcExternalBuffer;
    uint32_t samples;
    uint32_t srgbWrite;
    // Filled by the blit: the binning jobs it emitted.
    uint32_t binningJobs;
};

// The blit's working record, zero-filled before each region and each
// per-target build.  Rectangles are inclusive; a mirror lies in the source
// rectangle.
struct BlitImageTransferInfo {
    bool needReadback;
    bool dstProtected;
    TransferRegion srcRegion;
    TransferRegion dstRegion;
    TransferRegion renderRegion;
    ImageTransferFormatInfo formatInfo;
    ImageBlit region;
    uint32_t passCount;
    uint32_t passAspects[2];
    uint32_t filter;
    uint32_t srcLayers[3];  // base, count, step per destination layer
    uint32_t dstLayers[3];
    float srcDepthCoord;
    uint32_t srcImageType;
    uint32_t renderTargetMask;
    bool dithering;
    const float* vertexCoords;  // per-target form only
    const float* texCoords;
    Format targetFormats[TRANSFER_COLOR_SLOTS];
    uint32_t samples;
    bool srgbWrite;
};

namespace TransferType {

template <typename Impl>
class BlitImageCommon {
public:
    BlitImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                    CommandListPool& pool, uint32_t)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // The command's form.  A region with an empty span on either side, or
    // naming a mip or layer outside its image, is skipped: it has nothing
    // to draw.
    ErrorCode Build(const Image& src, const Image& dst, uint32_t count, const ImageBlit* regions, Filter filter);
    ErrorCode BlitImagePerRegion(const Image& src, const Image& dst, const ImageBlit& region, Filter filter);
    ErrorCode DecompressImageIfNeeded(const Image& src, const Image& dst);

    // The per-target form.  `intermediate` receives the resolve of a
    // multisampled source.  For a depth/stencil source entry 0 of the
    // targets and of the request becomes a copy of entry 8.
    ErrorCode Build(const Image& src, const Image* intermediate, const Image* (&targets)[BLIT_TARGET_SLOTS],
                    ImageBlitExtra& extra);
    ErrorCode BuildWithSeparatePath(ImageView& src, const Image* intermediate,
                                    const Image* (&targets)[BLIT_TARGET_SLOTS], ImageBlitExtra& extra);

    const BlitImageTransferInfo& GetInfo() const { return m_info; }

protected:
    // A view of the source: 3D images keep their 3D view.
    ErrorCode ConfigSourceView(const Image& image, const VkImageSubresourceRange& range, Format format,
                               bool external, ImageView& view);
    ErrorCode ApplyPackedDepthStencilRule(const Image& target, const BlitSubresource& sub, ImageView& view,
                                          ImageView* (&readbacks)[TRANSFER_VIEW_SLOTS], uint32_t& readbackMask);

    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    BlitImageTransferInfo m_info{};
};

class BlitImageInternal : public BlitImageCommon<BlitImageInternal> {
public:
    BlitImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                      CommandListPool& pool, uint32_t subQueueId);

    // One draw into the targets, reading back the masked slots first.
    ErrorCode BuildImpl(ImageView& src, ImageView* (&targets)[TRANSFER_COLOR_SLOTS],
                        ImageView* (*readbacks)[TRANSFER_VIEW_SLOTS], uint32_t readbackMask);
    // The binning job alone, for a render pass already open.
    ErrorCode BuildImpl(ImageView& src);
    void ConstructTransferBuilderInfo(ImageView& src, uint32_t rotation);
    ErrorCode ConstructRenderImageInfo(ImageView* (&targets)[TRANSFER_COLOR_SLOTS],
                                       ImageView* (*readbacks)[TRANSFER_VIEW_SLOTS], uint32_t readbackMask);
    ErrorCode GetProgram(const Program*& program);
    uint32_t GetSubQueueId() const { return m_builder.GetSubQueueId(); }
    const TransferBuilderInternal& GetBuilder() const { return m_builder; }

private:
    TransferBuilderInternal m_builder;
};

class BlitImage : public BlitImageInternal {
public:
    using BlitImageInternal::BlitImageInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
