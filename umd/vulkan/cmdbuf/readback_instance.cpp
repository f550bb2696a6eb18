/*
 * Sorts the attachments named in m_readbackMask into ways of reading them back, and records the
 * binning-job way. DetermineReadbackMode fills a mask and a count for the way it picks, and
 * ConfigBinningJobReadback later reads m_binningJobMask, so the mode has to be determined first.
 * The recording itself goes through the transfer hooks, which receive the views by colour
 * location. The sample-count getters answer 0 when there is no view to ask.
 */
#include "umd/vulkan/cmdbuf/readback_instance.h"

#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/transfer_hooks.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

// Bits 0 to 7 of a readback mask are the colour locations, and bits 8 and 9 cover depth and
// stencil, so COLOR_LOCATIONS must stay equal to the width of COLOR_BITS.
constexpr uint32_t COLOR_BITS = 0xFF;
constexpr uint32_t DEPTH_STENCIL_BITS = 0x300;
constexpr uint32_t COLOR_LOCATIONS = 8;

}  // namespace

// Of the combined formats, only this one counts as two readbacks, one for depth and one for
// stencil.
bool ReadbackInstanceInternal::DesireSeparateStencilReadback(uint32_t mask) const
{
    const ImageView* view = ViewAt(m_depthStencilAttachment);
    return HasDepthAndStencil(mask) && view != nullptr && view->GetFormat() == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Tries the ways in a fixed order: YUV output, DMA, binning job, then bypass. Only the fields of
// the chosen way are written; the others keep their values.
void ReadbackInstanceInternal::DetermineReadbackMode(bool noResolveInSubpass, bool areaCoversFrame)
{
    const uint32_t colors = PopCount(m_readbackMask & COLOR_BITS);
    // For mask 0x303 with a D32_SFLOAT_S8_UINT attachment, colors is 2 and depthStencil is 2. DMA
    // would count 4, while the binning way splits them into 2 binning jobs and 2 bypass textures.
    const uint32_t depthStencil =
        (HasDepthOrStencil(m_readbackMask) ? 1U : 0U) + (DesireSeparateStencilReadback(m_readbackMask) ? 1U : 0U);
    if (m_imageViews != nullptr && Yuv::IsYuvOutput(*m_imageViews)) {
        m_nonBypassMask = m_readbackMask;
        m_nonBypassCount = colors;
        return;
    }
    if (DesireDmaReadback(noResolveInSubpass, areaCoversFrame)) {
        m_dmaMask = m_readbackMask;
        m_dmaCount = colors + depthStencil;
        return;
    }
    if (DesireBinningJobReadback(colors, depthStencil)) {
        m_binningJobMask = m_readbackMask & COLOR_BITS;
        m_bypassMask = m_readbackMask & DEPTH_STENCIL_BITS;
        m_binningJobCount = colors;
        m_bypassTextureCount = depthStencil;
        return;
    }
    m_bypassMask = m_readbackMask;
    m_bypassTextureCount = colors + depthStencil;
}

ErrorCode ReadbackInstanceInternal::ConfigBinningJobReadback(CommandMemAllocator& memory, HostMemAllocator& host,
                                                             const Device* device, CommandListPool& pool,
                                                             uint32_t viewMask, uint32_t layerCount) const
{
    ImageView* views[TRANSFER_VIEW_SLOTS] = {};
    // Rebuilt rather than copied from m_binningJobMask, so a location without a view is dropped
    // and each set bit has a view in its slot.
    uint32_t mask = 0;
    for (uint32_t i = 0; i < COLOR_LOCATIONS && i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        ImageView* view = ViewAt(m_colorAttachments[i]);
        if ((m_binningJobMask & (1U << i)) != 0 && view != nullptr) {
            views[i] = view;
            mask |= 1U << i;
        }
    }
    const TransferHooks* hooks = GetTransferHooks();
    // Stays a failure when there is no device or no readback hook, so a missing hook is logged and
    // returned, not skipped.
    ErrorCode result = EC_OUT_OF_HOST_MEMORY;
    if (device != nullptr && hooks != nullptr && hooks->readbackAttachments != nullptr) {
        result = hooks->readbackAttachments(*device, host, memory, pool, m_renderArea, views, mask,
                                            m_pipelineSampleCount, viewMask, layerCount);
    }
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "ReadBack BuildBinning failed.");
    }
    return EC_SUCCESS;
}

// The first attachment that has a view decides; later ones are not compared with it.
uint32_t ReadbackInstanceInternal::GetColorAttachmentSampleCount() const
{
    for (uint32_t i = 0; i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        if (const ImageView* view = ViewAt(m_colorAttachments[i])) {
            return view->GetSamples();
        }
    }
    return 0;
}

uint32_t ReadbackInstanceInternal::GetDepthStencilAttachmentSampleCount() const
{
    const ImageView* view = ViewAt(m_depthStencilAttachment);
    return view != nullptr ? view->GetSamples() : 0;
}

}  // namespace Core
