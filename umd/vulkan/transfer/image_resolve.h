// Multisample resolves.  The resolve transfer draws one quad per layer
// and aspect pass with the readback program in its resolving form: each
// fragment fetches its source texel's samples and writes their average.
// The post-frame resolve program averages the samples of a render pass's
// multisampled colour attachments in the tile buffer at the end of each
// tile, so a resolve at the end of a subpass costs no pass over memory.
#ifndef UMD_VULKAN_TRANSFER_IMAGE_RESOLVE_H
#define UMD_VULKAN_TRANSFER_IMAGE_RESOLVE_H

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

// The value of the highest set bit, 0 for 0.
uint32_t GetMostSignificantBitVal(uint32_t value);

// For each input attachment i of the mask, the samples of the tile's
// attachment i weighted by 1 / samples, summed into output slot
// outputIndex[i].  A fragment stage alone, kept as GLSL text.
class ResolvePostFrame : public ProgramBuilder<ResolvePostFrame> {
public:
    ResolvePostFrame(const Format (&formats)[TRANSFER_COLOR_SLOTS], uint32_t inputMask, uint32_t samples,
                     const uint32_t (&outputIndex)[TRANSFER_COLOR_SLOTS]);

    // No bindings.
    ErrorCode BuildFragmentShader(SourceBuilderInternal<2048>& builder, uint32_t& bindingCount);
    // The sample count (3 bits), the input mask (10), the output mask
    // (10), each input attachment's view format (8), then each input
    // attachment's output index (4).
    void AddHashComponents(ProgramKey& key, uint32_t& cursor);
    uint32_t GetOutputRtMask() const { return m_outputMask; }

private:
    const Format* m_formats;
    uint32_t m_samples;
    uint32_t m_outputMask;
    const uint32_t* m_outputIndex;
};

}  // namespace ShaderGenerator

namespace TransferType {

// The resolve's working record: the copy's, with the destination's sample
// count and the dithering flag beside it.
struct ResolveImageTransferInfo : ImageCopyTransferInfo {
    uint32_t dstSamples;
    bool dithering;
};

template <typename Impl>
class ResolveImageCommon {
public:
    ResolveImageCommon(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                       CommandListPool& pool, uint32_t)
        : m_device(device), m_allocator(allocator), m_memory(memory), m_pool(pool)
    {
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }

    // The command's form: regions the hardware cannot address are skipped,
    // the regions sit between the transfer syncs.
    ErrorCode Build(const Image& src, const Image& dst, uint32_t count, const ImageResolve* regions);
    // One region between two views' images, no filter and no syncs: the
    // render passes' resolves.
    ErrorCode Build(const ImageView& src, const ImageView& dst, const ImageResolve& region, bool dithering);
    // The region of `rect` on layer `layer` of both views, mip 0.
    static ImageResolve ConstructRegion(const ImageView& src, const ImageView& dst, const Range2D& rect, uint32_t layer,
                                        uint32_t aspect);
    ErrorCode BuildPerRegion(const Image& src, const Image& dst, const ImageResolve& region, bool dithering);
    ErrorCode DecompressImageIfNeeded(const Image& src, const Image& dst);

    const ResolveImageTransferInfo& GetInfo() const { return m_info; }

protected:
    const Device& m_device;
    HostMemAllocator& m_allocator;
    CommandMemAllocator& m_memory;
    CommandListPool& m_pool;
    ResolveImageTransferInfo m_info{};
};

class ResolveImageInternal : public ResolveImageCommon<ResolveImageInternal> {
public:
    ResolveImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                         CommandListPool& pool, uint32_t subQueueId);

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

class ResolveImage : public ResolveImageInternal {
public:
    using ResolveImageInternal::ResolveImageInternal;
};

}  // namespace TransferType
}  // namespace Core

#endif
