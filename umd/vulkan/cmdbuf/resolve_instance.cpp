/*
 * Decides how each multisampled attachment of a rendering is resolved and records the resolves
 * that need a job of their own. Analyze sorts colour locations and the depth and stencil aspects
 * into one bit mask per resolve mode, from the store mask and the attachments' formats and
 * layouts. ConfigSeparateResolve later reads the separate mask and passes the matching view pairs
 * to the transfer hooks, so Analyze has to run first. Analyze adds to the masks and the count
 * without clearing them, so running it twice on the same state counts each resolve twice.
 */
#include "umd/vulkan/cmdbuf/resolve_instance.h"

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/transfer_hooks.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

// View formats of R16_UNORM, R16G16_UNORM, R16G16B16_UNORM and
// R16G16B16A16_UNORM: tile averaging loses their precision.
constexpr uint32_t UNORM16_VIEW_FORMATS[] = {70, 77, 84, 91};
constexpr unsigned ASPECT_COLOR = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr unsigned ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr unsigned ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
constexpr uint32_t COLOR_LOCATIONS = 8;
// Colour locations 0 to 7 use the low eight bits of the store and mode masks, so depth and stencil
// start at bit 8. A mask of 0x105 means locations 0 and 2 plus depth.
constexpr uint32_t DEPTH_BIT = 0x100;
constexpr uint32_t STENCIL_BIT = 0x200;

bool IsUnorm16(Gpu::ViewFormat view)
{
    for (uint32_t f : UNORM16_VIEW_FORMATS) {
        if (static_cast<uint32_t>(view) == f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes the API format and tests the view format it maps to. Floating-point formats and the four
// listed 16-bit ones ask for a shader, which also rules them out of superbin resolve in
// CheckAttachmentCompatibility.
bool ResolveInstanceInternal::DesireResolveShader(uint32_t format)
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    return FormatQuery::IsFloatingPoint(view) || IsUnorm16(view);
}

bool ResolveInstanceInternal::CheckAttachmentCompatibility(const ImageView* view, const ImageView* resolveView,
                                                           bool multiviewVr)
{
    // A view without an image has no surface layout to compare.
    if (multiviewVr || view == nullptr || resolveView == nullptr || view->GetImage() == nullptr ||
        resolveView->GetImage() == nullptr) {
        return false;
    }
    return view->GetFormat() == resolveView->GetFormat() &&
           view->GetSurfaceLayout(ASPECT_COLOR) == resolveView->GetSurfaceLayout(ASPECT_COLOR) &&
           !DesireResolveShader(view->GetFormat());
}

uint32_t ResolveInstanceInternal::Analyze(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup)
{
    // A YUV output replaces the rest of the analysis: one shader resolve is recorded as bit 0, and
    // neither the colour nor the depth-stencil attachments are classified.
    if (m_imageViews != nullptr && Yuv::IsYuvOutput(*m_imageViews)) {
        // The YUV post-frame shader writes the planes, resolving on the way.
        m_modeMasks[RESOLVE_MODE_SHADER] |= 1;
        ++m_resolveCount;
        return m_resolveCount;
    }
    // AnalyzeColor indexes both arrays without checking them, so they must be present here.
    if (m_colorAttachmentCount != 0 && m_colorAttachments != nullptr && m_resolveAttachments != nullptr) {
        AnalyzeColor(storeMask, multiviewVr, insideLocalGroup);
    }
    if (IsAttachmentIndexValid(m_depthStencilAttachment) && IsAttachmentIndexValid(m_depthStencilResolveAttachment)) {
        AnalyzeDepthStencil(storeMask);
    }
    return m_resolveCount;
}

void ResolveInstanceInternal::AnalyzeColor(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup)
{
    uint32_t superbinCandidates = 0;
    // The clamp keeps the shifted bit below DEPTH_BIT; a ninth location would otherwise be read as
    // depth.
    const uint32_t count = m_colorAttachmentCount < COLOR_LOCATIONS ? m_colorAttachmentCount : COLOR_LOCATIONS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = m_resolveAttachments[i];
        if (!IsAttachmentIndexValid(r)) {
            continue;
        }
        const uint32_t c = m_colorAttachments[i];
        // Mask bits follow the colour location, not the attachment index. If location 2 renders to
        // attachment 0 and resolves to attachment 3, its bit is 4.
        const uint32_t bit = 1U << i;
        const bool stored = (storeMask & bit) != 0;
        // An attachment that resolves onto itself and is not stored has no result to keep, so it
        // is neither classified nor counted.
        if (r == c && !stored) {
            continue;
        }
        ResolveMode mode;
        if (stored && r != c) {
            // The multisampled attachment is kept: the resolve needs its own
            // pass over the tile, or a job after the rendering.
            if (!insideLocalGroup && CheckAttachmentCompatibility(ViewAt(c), ViewAt(r), multiviewVr)) {
                mode = RESOLVE_MODE_SUPERBIN;
                ++superbinCandidates;
            } else {
                mode = RESOLVE_MODE_SEPARATE;
            }
        } else {
            // Here the samples need not survive: either they are not stored, or the resolve
            // overwrites the same attachment. The tile write can therefore resolve directly, by
            // shader for formats that averaging would harm. A missing view falls back to the
            // native mode.
            const ImageView* view = ViewAt(c);
            mode = view != nullptr && DesireResolveShader(view->GetFormat()) ? RESOLVE_MODE_SHADER
                                                                              : RESOLVE_MODE_NATIVE;
        }
        m_modeMasks[mode] |= bit;
        ++m_resolveCount;
    }
    const bool disabled = Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableSuperbinResolve);
    if (disabled) {
        KREL_LOG_INFO(LOG_MODULE_CORE,
                      "Superbin resolve is disabled and thus separate job resolve will be resorted if needed");
    }
    // Superbin resolve is all or nothing. Up to the limit every candidate keeps it; one candidate
    // more, or the switch being on, moves them all to separate jobs.
    if (!disabled && superbinCandidates <= SUPERBIN_RESOLVE_MAX_TARGETS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = 1U << i;
        if ((m_modeMasks[RESOLVE_MODE_SUPERBIN] & bit) != 0 && IsAttachmentIndexValid(m_resolveAttachments[i])) {
            // The bit has to leave one mask as it enters the other, or the location would be
            // resolved twice. The resolve count stays the same because only the mode changes.
            m_modeMasks[RESOLVE_MODE_SUPERBIN] &= ~bit;
            m_modeMasks[RESOLVE_MODE_SEPARATE] |= bit;
        }
    }
}

void ResolveInstanceInternal::AnalyzeDepthStencil(uint32_t storeMask)
{
    const bool stored = (storeMask & DEPTH_BIT) != 0 && (storeMask & STENCIL_BIT) != 0;
    // Depth and stencil share a single mode, so both aspects land in the same mask.
    uint32_t& target = m_modeMasks[stored ? RESOLVE_MODE_SEPARATE : RESOLVE_MODE_NATIVE];
    const ImageView* view = GetDepthStencilImageView();
    const ImageView* resolve = GetDepthStencilResolveImageView();
    if (view == nullptr || resolve == nullptr) {
        return;
    }
    // An aspect is resolved only if both views have it, and each aspect counts separately. A
    // depth-stencil source with a depth-only target adds DEPTH_BIT and one to the count.
    if (FormatQuery::HasDepthComponent(view->GetFormat()) && FormatQuery::HasDepthComponent(resolve->GetFormat())) {
        target |= DEPTH_BIT;
        ++m_resolveCount;
    }
    if (FormatQuery::HasStencilComponent(view->GetFormat()) &&
        FormatQuery::HasStencilComponent(resolve->GetFormat())) {
        target |= STENCIL_BIT;
        ++m_resolveCount;
    }
}

// Gives the widest colour format in bits per pixel, skipping locations without a view. Widths of
// 32 and 64 give 64, and no views at all give 0.
uint32_t ResolveInstanceInternal::GetMaxColorBpp() const
{
    uint32_t bpp = 0;
    for (uint32_t i = 0; i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        const ImageView* view = GetColorImageView(i);
        if (view != nullptr) {
            const uint32_t b = FormatQuery::GetBitsPerPixel(view->GetFormat());
            bpp = b > bpp ? b : bpp;
        }
    }
    return bpp;
}

ErrorCode ResolveInstanceInternal::ConfigSeparateResolve(CommandListPool& pool, CommandMemAllocator& memory,
                                                         uint32_t layer, const Device* device,
                                                         HostMemAllocator& host) const
{
    const uint32_t mask = m_modeMasks[RESOLVE_MODE_SEPARATE];
    // The render area ends before x1 and y1; a resolve region's rectangle
    // ends on them, so a copied area would resolve one texel too far each
    // way, past the image at its edge.  An empty area has nothing to resolve.
    if (mask == 0 || m_renderArea.x1 <= m_renderArea.x0 || m_renderArea.y1 <= m_renderArea.y0) {
        return EC_SUCCESS;
    }
    // Turns the exclusive end into an inclusive one: an area from 0 to 1920 becomes 0 to 1919. The
    // empty-area test above ensures that the end does not drop below the start.
    const Range2D region = {m_renderArea.x0, m_renderArea.y0, m_renderArea.x1 - 1, m_renderArea.y1 - 1};
    const TransferHooks* hooks = GetTransferHooks();
    // Checked only once there is work to do, so a rendering without separate resolves succeeds
    // even with no device or hooks.
    if (device == nullptr || hooks == nullptr || hooks->resolveAttachments == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "No resolve transfer is available for a separate resolve.");
    }
    const ImageView* sources[COLOR_LOCATIONS] = {};
    const ImageView* targets[COLOR_LOCATIONS] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_colorAttachmentCount && i < COLOR_LOCATIONS; ++i) {
        if ((mask & (1U << i)) == 0) {
            continue;
        }
        const ImageView* source = GetColorImageView(i);
        const ImageView* target = GetColorResolveImageView(i);
        if (source == nullptr || target == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A separate resolve of location %u has no view to resolve.", i);
        }
        // Pairs are packed without gaps, and a source matches its target by position alone. A mask
        // of 0b101 puts location 0 in entry 0 and location 2 in entry 1, with n at 2.
        sources[n] = source;
        targets[n] = target;
        ++n;
    }
    // The mask may hold only depth or stencil bits, in which case there are no colour pairs to
    // pass on.
    if (n != 0) {
        const ErrorCode result = hooks->resolveAttachments(*device, host, memory, pool, sources, targets, n, region,
                                                           layer, ASPECT_COLOR);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    if ((mask & (DEPTH_BIT | STENCIL_BIT)) == 0) {
        return EC_SUCCESS;
    }
    // The colour resolves have already been handed to the hook by now, so an error from here on
    // does not undo them.
    const ImageView* source = GetDepthStencilImageView();
    const ImageView* target = GetDepthStencilResolveImageView();
    if (source == nullptr || target == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "A separate depth-stencil resolve has no view to resolve.");
    }
    // Both aspects go into one call when both bits are set, since they share the same pair of
    // views.
    uint32_t aspect = (mask & STENCIL_BIT) != 0 ? ASPECT_STENCIL : 0;
    if ((mask & DEPTH_BIT) != 0) {
        aspect |= ASPECT_DEPTH;
    }
    return hooks->resolveAttachments(*device, host, memory, pool, &source, &target, 1, region, layer, aspect);
}

}  // namespace Core
