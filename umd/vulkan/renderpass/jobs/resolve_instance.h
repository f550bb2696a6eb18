// How the multisampled attachments of one subpass reach their resolve
// attachments: by the tile write-back (native), by a post-frame shader, by
// a second tile pass over the same bins (superbin) or by a resolve job
// after the rendering (separate).  A short-lived value its callers build on
// their stack for one subpass and slice.
#ifndef UMD_VULKAN_RENDERPASS_JOBS_RESOLVE_INSTANCE_H
#define UMD_VULKAN_RENDERPASS_JOBS_RESOLVE_INSTANCE_H

#include <cstdint>

#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/rendering_info.h"
#include "umd/vulkan/resource/image_enhance.h"

namespace Core {

class CommandMemAllocator;
class Device;
struct CommandAreaFrameShader;
struct CommandAreaRender;

enum ResolveMode : uint32_t {
    RESOLVE_MODE_NATIVE = 0,
    RESOLVE_MODE_SHADER = 1,
    RESOLVE_MODE_SUPERBIN = 2,
    RESOLVE_MODE_SEPARATE = 3,
    RESOLVE_MODE_COUNT = 4,
};

// A superbin resolve strings the frame buffer with one copy: at most this
// many targets may resolve that way.
constexpr uint32_t SUPERBIN_RESOLVE_MAX_TARGETS = 4;

template <typename Impl>
class ResolveInstanceCommon {
public:
    ResolveInstanceCommon(const ImageViewVector* imageViews, const uint32_t* colorAttachments,
                          uint32_t colorAttachmentCount, const uint32_t* resolveAttachments,
                          uint32_t depthStencilAttachment, uint32_t depthStencilResolveAttachment,
                          uint32_t sampleCount)
        : m_imageViews(imageViews),
          m_colorAttachments(colorAttachments),
          m_colorAttachmentCount(colorAttachmentCount),
          m_resolveAttachments(resolveAttachments),
          m_depthStencilAttachment(depthStencilAttachment),
          m_depthStencilResolveAttachment(depthStencilResolveAttachment),
          m_sampleCount(sampleCount)
    {
    }
    ResolveInstanceCommon(const ImageViewVector* imageViews, const uint32_t* colorAttachments,
                          uint32_t colorAttachmentCount, const uint32_t* resolveAttachments, uint32_t sampleCount)
        : ResolveInstanceCommon(imageViews, colorAttachments, colorAttachmentCount, resolveAttachments,
                                ATTACHMENT_UNUSED, ATTACHMENT_UNUSED, sampleCount)
    {
    }

    void SetRenderArea(const Range2D& area) { m_renderArea = area; }
    uint32_t GetModeMask(ResolveMode mode) const { return m_modeMasks[mode]; }
    bool NeedNativeResolve() const { return m_modeMasks[RESOLVE_MODE_NATIVE] != 0; }
    bool NeedShaderResolve() const { return m_modeMasks[RESOLVE_MODE_SHADER] != 0; }
    bool NeedSuperbinResolve() const { return m_modeMasks[RESOLVE_MODE_SUPERBIN] != 0; }
    bool NeedSeparateResolve() const { return m_modeMasks[RESOLVE_MODE_SEPARATE] != 0; }

    ImageView* GetColorImageView(uint32_t i) const;
    ImageView* GetColorResolveImageView(uint32_t i) const;
    ImageView* GetDepthStencilImageView() const { return ViewAt(m_depthStencilAttachment); }
    ImageView* GetDepthStencilResolveImageView() const { return ViewAt(m_depthStencilResolveAttachment); }

protected:
    ImageView* ViewAt(uint32_t attachment) const
    {
        return m_imageViews != nullptr && IsAttachmentIndexValid(attachment) && attachment < m_imageViews->Size()
                   ? (*m_imageViews)[attachment]
                   : nullptr;
    }

    uint32_t m_modeMasks[RESOLVE_MODE_COUNT] = {};
    uint32_t m_resolveCount = 0;
    const ImageViewVector* m_imageViews;
    const uint32_t* m_colorAttachments;
    uint32_t m_colorAttachmentCount;
    const uint32_t* m_resolveAttachments;
    uint32_t m_depthStencilAttachment;
    uint32_t m_depthStencilResolveAttachment;
    uint32_t m_sampleCount;
    // Callers always set the area; the unsigned box has no room for the
    // unbounded one a fresh instance would otherwise cover.
    Range2D m_renderArea{};
};

class ResolveInstanceInternal : public ResolveInstanceCommon<ResolveInstanceInternal> {
public:
    using ResolveInstanceCommon::ResolveInstanceCommon;

    // Sorts the subpass's resolves into the four modes; the number sorted.
    uint32_t Analyze(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup);
    // Largest bits per pixel over the views of the valid colour locations.
    uint32_t GetMaxColorBpp() const;
    // The native resolves of one slice: the tile write-back of each such
    // colour location, and of depth and stencil, goes to the resolve views,
    // averaging the samples.  `area` holds colorCount render targets.
    void ConfigNativeResolve(CommandAreaRender* area, uint32_t colorCount) const;
    // The shader resolves of one slice: a post-frame frame shader in `area`
    // averages the samples in the tile, and the tile write-back of each
    // such location goes to its resolve view.  `tileSlots` names the tile
    // slot of each colour location (a local group's output map).
    ErrorCode ConfigShaderResolve(CommandAreaRender* render, uint32_t colorCount, CommandAreaFrameShader* area,
                                  const Device* device, const Utils::Vector<uint32_t>& outputAttachments) const;
    // The superbin resolves of one slice: the frame buffer is strung with a
    // copy of itself whose render targets write the resolve views, so a
    // second pass over the same bins resolves the kept tile.
    ErrorCode ConfigSuperbinResolve(CommandAreaRender* render, uint32_t colorCount, CommandMemAllocator& memory,
                                    HostMemAllocator& host) const;
    // The separate resolves of one layer, colour first, as resolve jobs
    // after the rendering jobs.
    ErrorCode ConfigSeparateResolve(CommandListPool& pool, CommandMemAllocator& memory, uint32_t layer,
                                    const Device* device, HostMemAllocator& host) const;

    static bool DesireResolveShader(uint32_t format);
    static bool CheckAttachmentCompatibility(const ImageView* view, const ImageView* resolveView, bool multiviewVr);

private:
    void PatchRtds(CommandAreaRender* area, uint32_t colorCount, ResolveMode mode) const;
    void PatchFbd(CommandAreaRender* area) const;
    void AnalyzeColor(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup);
    void AnalyzeDepthStencil(uint32_t storeMask);
};

template <typename Impl>
ImageView* ResolveInstanceCommon<Impl>::GetColorImageView(uint32_t i) const
{
    return m_colorAttachments != nullptr && i < m_colorAttachmentCount ? ViewAt(m_colorAttachments[i]) : nullptr;
}

template <typename Impl>
ImageView* ResolveInstanceCommon<Impl>::GetColorResolveImageView(uint32_t i) const
{
    return m_resolveAttachments != nullptr && i < m_colorAttachmentCount ? ViewAt(m_resolveAttachments[i]) : nullptr;
}

}  // namespace Core

#endif
