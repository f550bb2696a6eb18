// How the stored contents of a subpass's attachments come back into the
// tile before its draws: through a pre-frame frame shader that fetches
// them straight into the tile (bypass), through a readback draw recorded
// as a binning job when more targets need it than that shader fetches, or
// through the YUV pre-frame shader for a YUV output.  A short-lived value
// its callers build on their stack for one subpass and slice.
#ifndef UMD_VULKAN_RENDERPASS_JOBS_READBACK_INSTANCE_H
#define UMD_VULKAN_RENDERPASS_JOBS_READBACK_INSTANCE_H

#include <cstdint>

#include "umd/desc/resource_desc.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/renderpass/frame_shader_area.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

class CommandMemAllocator;
class Device;
struct CommandAreaRender;

// The bypass frame shader fetches at most this many targets.
constexpr uint32_t BYPASS_READBACK_MAX_TARGETS = 8;

template <typename Impl>
class ReadbackInstanceCommon {
public:
    ReadbackInstanceCommon(HostMemAllocator& allocator, uint32_t readbackMask, const ImageViewVector* imageViews,
                           const uint32_t* colorAttachments, uint32_t colorAttachmentCount,
                           uint32_t depthStencilAttachment, uint32_t pipelineSampleCount, uint32_t layer)
        : m_allocator(allocator),
          m_imageViews(imageViews),
          m_colorAttachments(colorAttachments),
          m_colorAttachmentCount(colorAttachmentCount),
          m_depthStencilAttachment(depthStencilAttachment),
          m_readbackMask(readbackMask),
          m_pipelineSampleCount(pipelineSampleCount),
          m_layer(layer)
    {
    }

    void SetRenderArea(const Range2D& area) { m_renderArea = area; }
    bool NeedBinningJobReadback() const { return m_binningJobMask != 0; }
    bool NeedDMAReadback() const { return m_dmaMask != 0; }
    uint32_t GetBypassMask() const { return m_bypassMask; }
    uint32_t GetNonBypassMask() const { return m_nonBypassMask; }
    uint32_t GetDmaMask() const { return m_dmaMask; }
    uint32_t GetBinningJobMask() const { return m_binningJobMask; }
    uint32_t GetPipelineSampleCount() const { return m_pipelineSampleCount; }

protected:
    ImageView* ViewAt(uint32_t attachment) const
    {
        return m_imageViews != nullptr && IsAttachmentIndexValid(attachment) && attachment < m_imageViews->Size()
                   ? (*m_imageViews)[attachment]
                   : nullptr;
    }

    HostMemAllocator& m_allocator;
    uint32_t m_bypassMask = 0;
    uint32_t m_nonBypassMask = 0;
    uint32_t m_dmaMask = 0;
    uint32_t m_binningJobMask = 0;
    const ImageViewVector* m_imageViews;
    const uint32_t* m_colorAttachments;
    uint32_t m_colorAttachmentCount;
    uint32_t m_depthStencilAttachment;
    uint32_t m_readbackMask;
    uint32_t m_pipelineSampleCount;
    uint32_t m_layer;
    // Callers always set the area before it is read.
    Range2D m_renderArea{};
};

class ReadbackInstanceInternal : public ReadbackInstanceCommon<ReadbackInstanceInternal> {
public:
    using ReadbackInstanceCommon::ReadbackInstanceCommon;

    void Analyze(bool noResolveInSubpass, bool areaCoversFrame)
    {
        DetermineReadbackMode(noResolveInSubpass, areaCoversFrame);
    }
    void DetermineReadbackMode(bool noResolveInSubpass, bool areaCoversFrame);
    // The pre-frame work of the chosen mode in the frame-shader area (the
    // bypass draw, the YUV readback, or the DMA preload written into the
    // slice's render command area).  `subpass` only names the subpass in
    // the log (NO_SUBPASS for none).  A YUV readback that cannot be set up
    // is the one failure.
    ErrorCode Initiate(CommandAreaFrameShader* area, CommandAreaRender* render, uint32_t subpass,
                       CommandMemAllocator& memory, const Device* device);
    // The bypass frame shader: a pre-frame draw without a program whose
    // prefetch stage writes each target's texel straight into the tile.
    void ConfigBypass(CommandAreaFrameShader* area) const;
    void ConfigDma(CommandAreaFrameShader* area, CommandAreaRender* render) const;
    ErrorCode ConfigNonBypass(CommandAreaFrameShader* area, CommandMemAllocator& memory, const Device* device) const;
    // The fields a packed depth-stencil texture needs to be read back as
    // depth and stencil at once.
    static void PatchTsharp(GpuTsharp& tsharp, uint32_t format);
    // The colour readback of the binning-job mode, recorded before the
    // subpass's draws for `layerCount` layers from `layer`.
    ErrorCode ConfigBinningJobReadback(CommandMemAllocator& memory, HostMemAllocator& host, const Device* device,
                                       CommandListPool& pool, uint32_t viewMask, uint32_t layerCount) const;
    // Depth and stencil of a D32_SFLOAT_S8_UINT view are two planes: two
    // fetches when both come back.
    bool DesireSeparateStencilReadback(uint32_t mask) const;
    static bool DesireBinningJobReadback(uint32_t colorTargets, uint32_t depthStencilTargets)
    {
        return colorTargets + depthStencilTargets > BYPASS_READBACK_MAX_TARGETS;
    }
    // No case reads back by DMA.
    static bool DesireDmaReadback(bool, bool) { return false; }
    uint32_t GetColorAttachmentSampleCount() const;
    uint32_t GetDepthStencilAttachmentSampleCount() const;

    uint32_t GetBypassTextureCount() const { return m_bypassTextureCount; }
    uint32_t GetNonBypassCount() const { return m_nonBypassCount; }
    uint32_t GetDmaCount() const { return m_dmaCount; }
    uint32_t GetBinningJobCount() const { return m_binningJobCount; }

private:
    void ConfigPso(FrameShaderEncoder& encoder, unsigned psoBit) const;
    void ConfigPfd(FrameShaderEncoder& encoder, unsigned isdBit) const;
    // The bypass mask's texture descriptors in prefetch order from `table`.
    void CopyTsharpFromImageView(GpuTsharp* table) const;
    uint32_t BypassOutputSize() const;

    uint32_t m_bypassTextureCount = 0;
    uint32_t m_nonBypassCount = 0;
    uint32_t m_dmaCount = 0;
    uint32_t m_binningJobCount = 0;
};

}  // namespace Core

#endif
