/*
 * Sorts the multisample resolves of one subpass into four modes, then writes the descriptors or
 * jobs each mode needs. Analyze fills m_modeMasks, where bits 0 to 7 are colour locations, 0x100
 * is depth and 0x200 is stencil; the Config methods read those masks, so it has to run first.
 * Native and shader resolves redirect the write-back in the frame's own command area. A superbin
 * resolve adds a second frame buffer descriptor, and a separate resolve goes through the transfer
 * hooks. The masks are never cleared, so one instance serves one analysis.
 */
#include "umd/vulkan/renderpass/jobs/resolve_instance.h"

#include "umd/desc/enc_util.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/renderpass/jobs/fbd_write_surface.h"
#include "umd/vulkan/renderpass/frame_shader_area.h"
#include "umd/vulkan/renderpass/jobs/superbin.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/shader/program_front.h"

#include "umd/desc/fbd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/rtd.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/renderpass/damage_region.h"
#include "umd/vulkan/renderpass/render_pass.h"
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
// Loops that shift a bit by location are clamped to this count, which keeps location 8 from
// landing on DEPTH_BIT, since 1 << 8 is 0x100.
constexpr uint32_t COLOR_LOCATIONS = 8;
constexpr uint32_t COLOR_MASK = 0xFF;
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

// Depth write format that packs stencil beside depth: the stencil write
// format follows it.
constexpr uint32_t COMBINED_DEPTH_WRITE_FORMAT = 3;

using AreaMemEncoder = PayloadEncoder<2, void>;

// Size of a command area with this many render targets. The encoders are created over this span,
// so it must not exceed what the caller allocated.
uint64_t AreaBytes(uint32_t renderTargets)
{
    return CommandAreaRender::GetCommandAreaRenderSize(renderTargets, 0);
}

// The encoder addresses fields by bit, hence the factor 8: target 2 starts at bit
// (RENDER_TARGET_OFFSET + 2 * RENDER_TARGET_BYTES) * 8. PatchRtds passes the location as index,
// ConfigSuperbinResolve the packed slot.
unsigned RtdBit(uint32_t i)
{
    return static_cast<unsigned>((CommandAreaRender::RENDER_TARGET_OFFSET + CommandAreaRender::RENDER_TARGET_BYTES * i) *
                                 8);
}

// Redirects a render target's write-back to a resolve view.  Integer
// formats keep one sample unless their surface layout averages anyway.
void WriteResolveTarget(AreaMemEncoder& encoder, unsigned bit, const ImageView& resolve)
{
    const uint32_t layout = resolve.GetSurfaceLayout(ASPECT_COLOR);
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(resolve.GetFormat());
    const bool srgb = FormatQuery::IsSrgb(view);
    // An 8-bit UNORM format averages in the tile write-back, and an sRGB one does so with the sRGB
    // flag set as well. A float or 16-bit UNORM format gets 0 unless the layout is 3 or 4, which
    // suits the shader mode, where the post-frame program has already averaged the samples.
    const bool average = (FormatQuery::IsUnorm(view) && !IsUnorm16(view)) || srgb || layout == 3 || layout == 4;
    GpuRtdSetWriteInterleaveModeEncode(encoder, static_cast<GpuRtdWriteInterleaveMode>(layout), bit);
    GpuRtdSetWriteSampleAveragingModeEncode(encoder, static_cast<GpuRtdWriteSampleAveragingMode>(average ? 1 : 0),
                                            bit);
    GpuRtdSetSrgbAveragingEncode(encoder, static_cast<GpuRtdSrgbAveraging>(srgb && average ? 1 : 0), bit);
    // The resolve view may be other memory than the rendered attachment, so tiles without any
    // drawing have to be written too, or they would keep their old texels.
    GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(1), bit);
    GpuRtdSetWritebackEnableEncode(encoder, static_cast<GpuRtdWritebackEnable>(1), bit);
    // Address and both strides come from the same view and aspect. They have to change together,
    // or the rows would be laid out for the wrong image.
    GpuRtdSetColorWriteAddressEncode(encoder, resolve.GetImageAddress(ASPECT_COLOR), bit);
    GpuRtdSetColorWriteRowStrideEncode(encoder, resolve.GetLineRowStride(ASPECT_COLOR), bit);
    GpuRtdSetColorWriteSurfaceStrideEncode(encoder, resolve.GetSurfaceStride(ASPECT_COLOR), bit);
}

}  // namespace

// R16_SFLOAT and R16_UNORM give true, R8G8B8A8_UNORM and integer formats give false. AnalyzeColor
// uses the answer to choose shader over native, and CheckAttachmentCompatibility uses it to keep
// such formats out of the superbin mode.
bool ResolveInstanceInternal::DesireResolveShader(uint32_t format)
{
    const Gpu::ViewFormat view = FormatQuery::GetViewFormat(format);
    return FormatQuery::IsFloatingPoint(view) || IsUnorm16(view);
}

// Decides whether a stored attachment may resolve in a second pass over the tile. The superbin
// copy starts as a byte copy of the attachment's own render target descriptor and
// WriteResolveTarget sets no pixel format in it, so the formats have to match. Multiview VR or a
// missing view or image gives false, which sends the resolve to the separate mode.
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

// Adds to the masks and the count without clearing them, so a second call on the same instance
// would count its resolves twice. storeMask uses the same bit layout as the mode masks. On a fresh
// instance a return of 0 means that every mode mask is empty.
uint32_t ResolveInstanceInternal::Analyze(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup)
{
    // YUV output takes bit 0 of the shader mode and ends the analysis, so no other colour or
    // depth-stencil resolve is sorted. ConfigShaderResolve repeats this test to pick the YUV hook.
    if (m_imageViews != nullptr && Yuv::IsYuvOutput(*m_imageViews)) {
        // The YUV post-frame shader writes the planes, resolving on the way.
        m_modeMasks[RESOLVE_MODE_SHADER] |= 1;
        ++m_resolveCount;
        return m_resolveCount;
    }
    // AnalyzeColor indexes both arrays without checking them, so the null tests have to stay here.
    if (m_colorAttachmentCount != 0 && m_colorAttachments != nullptr && m_resolveAttachments != nullptr) {
        AnalyzeColor(storeMask, multiviewVr, insideLocalGroup);
    }
    if (IsAttachmentIndexValid(m_depthStencilAttachment) && IsAttachmentIndexValid(m_depthStencilResolveAttachment)) {
        AnalyzeDepthStencil(storeMask);
    }
    return m_resolveCount;
}

// Picks a mode for each colour location that has a resolve attachment. Outside local groups and
// multiview, a discarded RGBA8 attachment resolves natively and a discarded RGBA16F one by shader;
// a stored RGBA8 one with a distinct, matching target becomes a superbin candidate, and a stored
// RGBA16F one goes separate. The superbin group is settled after the loop, once the number of
// candidates is known.
void ResolveInstanceInternal::AnalyzeColor(uint32_t storeMask, bool multiviewVr, bool insideLocalGroup)
{
    uint32_t superbinCandidates = 0;
    const uint32_t count = m_colorAttachmentCount < COLOR_LOCATIONS ? m_colorAttachmentCount : COLOR_LOCATIONS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = m_resolveAttachments[i];
        if (!IsAttachmentIndexValid(r)) {
            continue;
        }
        const uint32_t c = m_colorAttachments[i];
        const uint32_t bit = 1U << i;
        const bool stored = (storeMask & bit) != 0;
        // An attachment that resolves into itself and is not stored leaves no result to keep. If
        // it is stored, it goes on to the native or shader choice, because the r != c test below
        // fails.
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
            // The samples need not survive here, so the frame's own write-back can carry the
            // resolved result. Without a view the bit still goes to native, where PatchRtds skips
            // it.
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
    // The group stays or moves as a whole: four candidates keep the superbin mode, while five,
    // such as mask 0x1F, all go to the separate mode, not just the fifth. m_resolveCount does not
    // change, as each was counted above.
    if (!disabled && superbinCandidates <= SUPERBIN_RESOLVE_MAX_TARGETS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = 1U << i;
        if ((m_modeMasks[RESOLVE_MODE_SUPERBIN] & bit) != 0 && IsAttachmentIndexValid(m_resolveAttachments[i])) {
            m_modeMasks[RESOLVE_MODE_SUPERBIN] &= ~bit;
            m_modeMasks[RESOLVE_MODE_SEPARATE] |= bit;
        }
    }
}

void ResolveInstanceInternal::AnalyzeDepthStencil(uint32_t storeMask)
{
    // The resolve becomes separate only if both aspects are stored: 0x300 gives the separate mode,
    // while 0x100 or 0x200 alone gives native for both aspects.
    const bool stored = (storeMask & DEPTH_BIT) != 0 && (storeMask & STENCIL_BIT) != 0;
    uint32_t& target = m_modeMasks[stored ? RESOLVE_MODE_SEPARATE : RESOLVE_MODE_NATIVE];
    const ImageView* view = GetDepthStencilImageView();
    const ImageView* resolve = GetDepthStencilResolveImageView();
    if (view == nullptr || resolve == nullptr) {
        return;
    }
    // An aspect counts only if both views have it: resolving D24_UNORM_S8_UINT into S8_UINT sets
    // just STENCIL_BIT and adds one to the count.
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

// An unused location gives a null view and is passed over; with no view at all the result is 0.
// Targets of 32 and 64 bits give 64, which ConfigSuperbinResolve hands to ReserveSummary.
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

// Colour and depth-stencil are patched apart because they live in different descriptors: one
// render target descriptor per location, and a single frame buffer descriptor for depth and
// stencil. Only selected fields are encoded, so the rest of each descriptor has to come from the
// caller.
void ResolveInstanceInternal::ConfigNativeResolve(CommandAreaRender* area, uint32_t colorCount) const
{
    if (area == nullptr) {
        return;
    }
    if ((m_modeMasks[RESOLVE_MODE_NATIVE] & COLOR_MASK) != 0) {
        PatchRtds(area, colorCount, RESOLVE_MODE_NATIVE);
    }
    if ((m_modeMasks[RESOLVE_MODE_NATIVE] & (DEPTH_BIT | STENCIL_BIT)) != 0) {
        PatchFbd(area);
    }
}

// Shared by the native and shader modes, which differ only in the mask that is tested. Slot and
// location are the same number here. A location whose bit is clear or whose views are missing
// keeps its descriptor untouched.
void ResolveInstanceInternal::PatchRtds(CommandAreaRender* area, uint32_t colorCount, ResolveMode mode) const
{
    const uint32_t count = colorCount < COLOR_LOCATIONS ? colorCount : COLOR_LOCATIONS;
    AreaMemEncoder encoder(nullptr, area->bytes, AreaBytes(count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        ImageView* source = GetColorImageView(i);
        ImageView* resolve = GetColorResolveImageView(i);
        if ((m_modeMasks[mode] & (1U << i)) == 0 || source == nullptr || resolve == nullptr) {
            continue;
        }
        WriteResolveTarget(encoder, RtdBit(i), *resolve);
        // Follows WriteResolveTarget so that it works on a descriptor already aimed at the resolve
        // view.
        ImageBlockCompress::EnhanceResolveRtd(
            reinterpret_cast<GpuRtd*>(area->bytes + CommandAreaRender::RENDER_TARGET_OFFSET +
                                      CommandAreaRender::RENDER_TARGET_BYTES * i),
            *source, *resolve, m_sampleCount, i);
    }
}

// Redirects the depth and stencil write-back to the resolve view. For mask 0x300,
// D24_UNORM_S8_UINT takes the depth branch alone, since its stencil is packed with the depth,
// while D32_SFLOAT_S8_UINT takes both branches and gets two write surfaces.
void ResolveInstanceInternal::PatchFbd(CommandAreaRender* area) const
{
    ImageView* resolve = GetDepthStencilResolveImageView();
    if (resolve == nullptr) {
        return;
    }
    // Depth and stencil sit in the frame buffer descriptor, so the span does not depend on the
    // colour count.
    AreaMemEncoder encoder(nullptr, area->bytes, AreaBytes(1), 0);
    const unsigned bit = CommandAreaRender::FRAME_BUFFER_OFFSET * 8;
    const uint32_t format = resolve->GetFormat();
    const auto average = static_cast<uint32_t>(MapSampleCountToAverageMode(resolve->GetSamples()));
    const uint32_t mask = m_modeMasks[RESOLVE_MODE_NATIVE];
    if ((mask & DEPTH_BIT) != 0 && format != VK_FORMAT_S8_UINT) {
        const uint32_t writeFormat = FormatQuery::GetDepthWriteFormat(format);
        GpuFbdSetDepthWritebackEnableEncode(encoder, static_cast<GpuFbdDepthWritebackEnable>(1), bit);
        GpuFbdSetDepthWriteFormatEncode(encoder, static_cast<GpuFbdDepthWriteFormat>(writeFormat), bit);
        if (writeFormat == COMBINED_DEPTH_WRITE_FORMAT) {
            GpuFbdSetStencilWriteFormatEncode(encoder, GPU_FBD_STENCIL_WRITE_PACKED, bit);
        }
        EncodeDepthWriteSurface(encoder, *resolve, bit);
        // Either branch sets both average modes to the same value, so depth and stencil agree when
        // both branches run.
        GpuFbdSetDepthWriteAverageModeEncode(encoder, static_cast<GpuFbdDepthWriteAverageMode>(average), bit);
        GpuFbdSetStencilWriteAverageModeEncode(encoder, static_cast<GpuFbdStencilWriteAverageMode>(average), bit);
        GpuFbdSetDepthCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(1), bit);
    }
    // The packed format wrote its stencil with the depth.
    const bool packed = (mask & DEPTH_BIT) != 0 && format == VK_FORMAT_D24_UNORM_S8_UINT;
    if (!packed && (mask & STENCIL_BIT) != 0 && format != VK_FORMAT_D32_SFLOAT) {
        GpuFbdSetStencilWritebackEnableEncode(encoder, static_cast<GpuFbdStencilWritebackEnable>(1), bit);
        EncodeStencilWriteSurface(encoder, *resolve, bit);
        GpuFbdSetStencilWriteAverageModeEncode(encoder, static_cast<GpuFbdStencilWriteAverageMode>(average), bit);
        GpuFbdSetDepthWriteAverageModeEncode(encoder, static_cast<GpuFbdDepthWriteAverageMode>(average), bit);
        GpuFbdSetDepthCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(1), bit);
        GpuFbdSetStencilCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdStencilCleanTileWriteEnable>(1), bit);
    }
    ImageBlockCompress::EnhanceResolveFbd(
        reinterpret_cast<GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET), *resolve);
}

// Redirects the render targets first and then places the post-frame draw, limited to the render
// area. An error after PatchRtds leaves the render targets already redirected.
ErrorCode ResolveInstanceInternal::ConfigShaderResolve(CommandAreaRender* render, uint32_t colorCount,
                                                       CommandAreaFrameShader* area, const Device* device,
                                                       const Utils::Vector<uint32_t>& outputAttachments) const
{
    const TransferHooks* hooks = GetTransferHooks();
    if (area == nullptr || render == nullptr || device == nullptr || hooks == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "No frame shader is available for a resolve.");
    }
    if (m_imageViews != nullptr && Yuv::IsYuvOutput(*m_imageViews)) {
        ImageView* view = GetColorImageView(0);
        if (view == nullptr || hooks->yuvPostFrameShader == nullptr) {
            return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "config yuv output shader failed.");
        }
        // This path returns before PatchRtds, so the render targets in render stay as they were.
        return hooks->yuvPostFrameShader(*device, *view, area, m_renderArea);
    }
    if (hooks->resolvePostFrameProgram == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "No resolve program is available.");
    }
    PatchRtds(render, colorCount, RESOLVE_MODE_SHADER);
    const uint32_t mask = m_modeMasks[RESOLVE_MODE_SHADER] & COLOR_MASK;
    uint32_t formats[MAX_COLOR_REFERENCES] = {};
    // Inside a local group a location writes the tile slot the group's
    // output map gives it; outside one the slot is the location.
    uint32_t tileSlots[MAX_COLOR_REFERENCES] = {};
    for (uint32_t i = 0; i < MAX_COLOR_REFERENCES; ++i) {
        // With the map {1, 0}, location 0 writes slot 1, location 1 writes slot 0, and location 2,
        // past the end of the map, falls back to slot 2.
        tileSlots[i] = i < outputAttachments.Size() ? outputAttachments[i] : i;
        const ImageView* resolve = GetColorResolveImageView(i);
        if (resolve != nullptr) {
            // Filled for a location with a resolve view in whatever mode it resolves; the mask
            // tells the hook which ones are shader resolves. The others stay 0, which is
            // VK_FORMAT_UNDEFINED.
            formats[i] = resolve->GetFormat();
        }
    }
    const Program* program = nullptr;
    const ErrorCode result =
        hooks->resolvePostFrameProgram(*device, formats, mask, m_sampleCount, tileSlots, program);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (program == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Program is nullptr.");
    }
    FrameShaderDraw::Write(area, CommandAreaFrameShader::POST_FRAME_DCD, program->GetVariantInfo(0).psoAddress,
                           m_renderArea);
    return EC_SUCCESS;
}

// Builds a second command area that writes only the resolve views, and reserves it in the superbin
// after the frame's own. The frame's descriptors are copied, so they must be complete before the
// call. Without a render area the call succeeds and does nothing.
ErrorCode ResolveInstanceInternal::ConfigSuperbinResolve(CommandAreaRender* render, uint32_t colorCount,
                                                         CommandMemAllocator& memory, HostMemAllocator& host) const
{
    if (render == nullptr) {
        return EC_SUCCESS;
    }
    const uint32_t mask = m_modeMasks[RESOLVE_MODE_SUPERBIN] & COLOR_MASK;
    // The copy holds just the superbin targets, packed from slot 0, so it is sized by the number
    // of mask bits and not by colorCount.
    const uint32_t n = PopCount(mask);
    const uint64_t size = CommandAreaRender::GetCommandAreaRenderSize(n, 0);
    CommandAreaRender* copy = CallocCommandAreaRender(memory, size);
    if (copy == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Memory allocation for render command area failed in superbin resolve.");
    }
    Superbin superbin(host);
    ErrorCode result = superbin.Init();
    if (result != EC_SUCCESS) {
        return result;
    }
    const ImageView* depthStencil = GetDepthStencilImageView();
    const uint32_t depthStencilFormat =
        IsAttachmentIndexValid(m_depthStencilAttachment) && depthStencil != nullptr ? depthStencil->GetFormat() : 0;
    // colorCount is unsigned, so without the zero case the subtraction would wrap to 0xFFFFFFFF.
    superbin.UpdateOutputAttachmentIndex(colorCount == 0 ? 0 : colorCount - 1);
    superbin.ReserveSummary(2, m_sampleCount, depthStencilFormat, Superbin::Position{}, GetMaxColorBpp(), NO_SUBPASS);
    auto* fbd = reinterpret_cast<GpuFbd*>(render->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
    // The frame's own descriptor goes in before the copy, since the copy resolves what the first
    // pass left in the tile.
    result = superbin.ReserveInEachRun(0, fbd, nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The second pass writes only the resolve targets and nothing else of
    // the frame: no depth, no frame shaders, no shading-rate image.
    auto* copyFbd = reinterpret_cast<GpuFbd*>(copy->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
    (void)memcpy_s(copyFbd, sizeof(GpuFbd), fbd, sizeof(GpuFbd));
    // These setters have to follow the copy above, which would otherwise bring back the frame's
    // values.
    GpuFbdSetRtNumber(copyFbd, static_cast<GpuFbdRtNumber>(n));
    GpuFbdSetPreFrame(copyFbd, GPU_FBD_PRE_FRAME_NONE);
    GpuFbdSetPostFrame(copyFbd, GPU_FBD_POST_FRAME_NONE);
    GpuFbdSetDepthWritebackEnable(copyFbd, static_cast<GpuFbdDepthWritebackEnable>(0));
    GpuFbdSetStencilWritebackEnable(copyFbd, static_cast<GpuFbdStencilWritebackEnable>(0));
    GpuFbdSetDepthCompressionEnable(copyFbd, static_cast<GpuFbdDepthCompressionEnable>(0));
    GpuFbdSetNoDepth(copyFbd, static_cast<GpuFbdNoDepth>(1));
    GpuFbdSetVrsImageBound(copyFbd, static_cast<GpuFbdVrsImageBound>(0));
    GpuFbdSetVrsImageEnable(copyFbd, static_cast<GpuFbdVrsImageEnable>(0));
    GpuFbdSetVrsRegionSize(copyFbd, static_cast<GpuFbdVrsRegionSize>(0));
    AreaMemEncoder encoder(nullptr, copy->bytes, size, 0);
    // Taken between the two reservations, so the copy cannot be counted in it.
    const uint32_t release = superbin.GetAmount() - 1;
    // Next free slot in the copy. With mask 0b1010, locations 1 and 3 go to slots 0 and 1, so
    // RtdBit takes k while the views and the source descriptor take i.
    uint32_t k = 0;
    const uint32_t count = colorCount < COLOR_LOCATIONS ? colorCount : COLOR_LOCATIONS;
    for (uint32_t i = 0; i < count; ++i) {
        ImageView* source = GetColorImageView(i);
        ImageView* resolve = GetColorResolveImageView(i);
        if ((mask & (1U << i)) == 0 || source == nullptr || resolve == nullptr) {
            continue;
        }
        auto* own = reinterpret_cast<GpuRtd*>(render->bytes + CommandAreaRender::RENDER_TARGET_OFFSET +
                                              CommandAreaRender::RENDER_TARGET_BYTES * i);
        GpuRtdSetReleaseSubpass(own, release);
        auto* slot = reinterpret_cast<GpuRtd*>(copy->bytes + CommandAreaRender::RENDER_TARGET_OFFSET +
                                               CommandAreaRender::RENDER_TARGET_BYTES * k);
        (void)memcpy_s(slot, sizeof(GpuRtd), own, sizeof(GpuRtd));
        // The slot has just received the whole source descriptor; in the other order that copy
        // would undo the redirection.
        WriteResolveTarget(encoder, RtdBit(k), *resolve);
        ImageBlockCompress::EnhanceResolveRtd(slot, *source, *resolve, m_sampleCount, i);
        // Slot k need not equal the location, so the descriptor has to name location i itself.
        GpuRtdSetOutputAttachmentIdEncode(encoder, i, RtdBit(k));
        GpuRtdSetReleaseSubpassEncode(encoder, 1, RtdBit(k));
        ++k;
    }
    // Reserved only now that the target count, the write-back fields and the slots of the copy are
    // encoded.
    result = superbin.ReserveInEachRun(0, copyFbd, nullptr);
    if (result != EC_SUCCESS) {
        return result;
    }
    superbin.WrapUp(nullptr, reinterpret_cast<GpuRjd*>(render->bytes + CommandAreaRender::RENDERING_JOB_OFFSET));
    return EC_SUCCESS;
}

// Hands the kept multisampled views and their resolve views to the transfer hook, the colours in
// one call and depth-stencil in another. If the colour call fails, depth-stencil is not attempted.
ErrorCode ResolveInstanceInternal::ConfigSeparateResolve(CommandListPool& pool, CommandMemAllocator& memory,
                                                         uint32_t layer, const Device* device,
                                                         HostMemAllocator& host) const
{
    const uint32_t mask = m_modeMasks[RESOLVE_MODE_SEPARATE];
    // A copied area would resolve one texel too far each way, past the image
    // at its edge.  An empty area has nothing to resolve.
    Range2D region{};
    if (mask == 0 || !InclusiveArea(m_renderArea, region)) {
        return EC_SUCCESS;
    }
    const TransferHooks* hooks = GetTransferHooks();
    if (device == nullptr || hooks == nullptr || hooks->resolveAttachments == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "No resolve transfer is available for a separate resolve.");
    }
    // Packed lists: with mask 0b101, locations 0 and 2 become entries 0 and 1, and n ends as 2.
    const ImageView* sources[COLOR_LOCATIONS] = {};
    const ImageView* targets[COLOR_LOCATIONS] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_colorAttachmentCount && i < COLOR_LOCATIONS; ++i) {
        if ((mask & (1U << i)) == 0) {
            continue;
        }
        const ImageView* source = GetColorImageView(i);
        const ImageView* target = GetColorResolveImageView(i);
        // A missing view is an error here, whereas PatchRtds skips the location.
        if (source == nullptr || target == nullptr) {
            return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "A separate resolve of location %u has no view to resolve.", i);
        }
        sources[n] = source;
        targets[n] = target;
        ++n;
    }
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
    const ImageView* source = GetDepthStencilImageView();
    const ImageView* target = GetDepthStencilResolveImageView();
    if (source == nullptr || target == nullptr) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "A separate depth-stencil resolve has no view to resolve.");
    }
    // Depth and stencil travel in one call when both are set, as 0x2 | 0x4 = 0x6.
    uint32_t aspect = (mask & STENCIL_BIT) != 0 ? ASPECT_STENCIL : 0;
    if ((mask & DEPTH_BIT) != 0) {
        aspect |= ASPECT_DEPTH;
    }
    return hooks->resolveAttachments(*device, host, memory, pool, &source, &target, 1, region, layer, aspect);
}

}  // namespace Core
