// The frame-buffer, render-target and shading-rate descriptors of one slice
// of a subpass, written into the slice's render command area.
#include <cmath>

#include "umd/utils/core/bits.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/renderpass/jobs/fbd_write_surface.h"
#include "umd/vulkan/renderpass/frame_shader_area.h"
#include "umd/vulkan/renderpass/jobs/readback_instance.h"
#include "umd/vulkan/renderpass/jobs/resolve_instance.h"
#include "umd/vulkan/cmdbuf/subpass_recorder.h"
#include "umd/vulkan/renderpass/pixel_local_operation.h"
#include "umd/vulkan/renderpass/renderpass_constraint.h"
#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

// Bit position of the frame-buffer descriptor inside the render command area. ConfigFbd hands it
// to each helper that encodes FBD fields, while render targets are placed by GetRtdOffset instead.
constexpr unsigned FBD_BIT = DescLayout::Fbd::AREA_BASE_BIT;
// The aspect constants share the values of Vulkan's image aspect bits, which is why they jump from
// 4 to 16. An image view takes one of them to select the plane whose address, strides and layout
// are wanted.
constexpr uint32_t ASPECT_COLOR = 1;
constexpr uint32_t ASPECT_DEPTH = 2;
constexpr uint32_t ASPECT_STENCIL = 4;
constexpr uint32_t ASPECT_PLANE_0 = 16;
constexpr uint32_t ASPECT_PLANE_1 = 32;
constexpr uint32_t COLOR_BITS_PER_WORD = 32;
// Bits of tile memory a pixel may take per sample before the tile shrinks.
constexpr uint32_t TILE_BITS_FEW_TARGETS = 32;
// The larger colour budget, which applies once a subpass has more than FEW_TARGETS render targets.
// Depth is held to TILE_BITS_FEW_TARGETS whatever the number of targets.
constexpr uint32_t TILE_BITS_MANY_TARGETS = 64;
constexpr uint32_t FEW_TARGETS = 4;
// Starting point of the tile search. ComputeEffectiveTileSize counts down from this code by one
// for each halving of the tile, so it relies on neighbouring codes differing by a factor of two in
// area.
constexpr uint32_t LARGEST_TILE_CODE = GPU_FBD_TILE_128X64;
// The two UNUSED values are what ConfigRtd encodes for a slot without an attachment, so that such
// a slot still gets a fully defined descriptor.
constexpr uint32_t UNUSED_VIEW_FORMAT = 9;
constexpr uint32_t UNUSED_FS_OUTPUT_FORMAT = 6;
constexpr uint32_t UNSUPPORTED_WRITE_FORMAT = 45;
constexpr uint32_t REPLACEMENT_WRITE_FORMAT = 3;
// The depth write format in which stencil is packed with depth. ConfigFbdDepthStencil compares
// against it to decide whether stencil goes out through the depth surface or through its own.
constexpr uint32_t COMBINED_DEPTH_WRITE_FORMAT = 3;
constexpr uint32_t DEPTH_UNORM24_MAX = 16777215;
constexpr uint32_t DEPTH_UNORM16_MAX = 65535;
constexpr uint32_t STENCIL_CLEAR_MASK = 0xFF;
constexpr uint32_t AVERAGE_RESOLVE = 1;
constexpr uint64_t FBD_POINTER_ADDRESS_BITS = 0x3FFFFFF;

const Subpass& SubpassOf(const RenderPassInstanceInternal& instance)
{
    return instance.GetRenderingInfo().GetSubpass(instance.GetSubpassIndex());
}

// Returns the descriptor at its place in the slice's own command area. The slice is used as an
// index without a check, so it must name an existing area. ConfigFbd needs the address for the
// link word, and PatchDepthCleanTileWriteEnable reads encoded fields back through it.
GpuFbd* FbdOfSlice(const RenderPassInstanceInternal& instance, uint32_t slice)
{
    CommandAreaRender* area = instance.GetRenderCommandAreas()[slice];
    return reinterpret_cast<GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
}

// Colour size of one sample of one target in 32-bit words, taken from the widest colour attachment
// and rounded up: 48 bits per pixel gives 2 words, 128 gives 4.
uint32_t ColorWordsOf(const RenderPassInstanceInternal& instance, uint32_t n)
{
    // A subpass without targets still counts one word, matching ComputeEffectiveTileSize, which
    // treats zero targets as one. This also keeps the bits-per-pixel query away from a subpass
    // with no colour.
    if (n == 0) {
        return 1;
    }
    const uint32_t bpp = instance.GetRenderingInfo().GetMaxColorBppInSubpass(instance.GetSubpassIndex());
    return Utils::DivCeil(bpp, COLOR_BITS_PER_WORD);
}

// Number of 32-bit words per sample that depth and stencil take in the tile. It is 0 both when the
// subpass has no such attachment and when no view is bound for it, so depth then puts no limit on
// the tile size.
uint32_t DepthStencilFactorOf(const RenderPassInstanceInternal& instance)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    if (!info.HasDepthStencilAttachmentInSubpass(subpass)) {
        return 0;
    }
    const ImageView* view = instance.GetImageView(info.GetDepthStencilAttachmentInSubpass(subpass));
    return view != nullptr ? FormatQuery::GetDepthStencilFactor(view->GetFormat()) : 0;
}

bool HasYuvOutput(const RenderPassInstanceInternal& instance)
{
    return Yuv::IsYuvOutput(instance.GetImageViews());
}

}  // namespace

// This count feeds the tile budget and the frame-buffer descriptor. ConfigRtds loops over the
// colour attachments instead, because for a YUV output the extra targets are filled in by
// Yuv::PatchRt1Rt2 from the first one.
uint32_t SubpassRecorder::GetNumRenderTargets(const RenderPassInstanceInternal& instance)
{
    // A YUV output writes its planes through three render targets.
    if (HasYuvOutput(instance)) {
        return Yuv::OUTPUT_RENDER_TARGETS;
    }
    return instance.GetRenderingInfo().GetNumColorAttachmentsInSubpass(instance.GetSubpassIndex());
}

// Finds the largest tile whose colour and depth data fit their budgets by halving both sizes
// together, one code per step. One target of one word at 4 samples needs 4 * 32 = 128 bits against
// 32, so it ends two codes below the largest. Five such targets at 1 sample need 160 bits against
// 64 and also drop two codes: 160, 80, 40.
uint32_t SubpassRecorder::ComputeEffectiveTileSize(uint32_t rtNumber, uint32_t samples, uint32_t colorWords,
                                                   uint32_t depthStencilFactor)
{
    const uint32_t n = rtNumber > 1 ? rtNumber : 1;
    uint32_t color = samples * colorWords * n * COLOR_BITS_PER_WORD;
    uint32_t depth = samples * depthStencilFactor * COLOR_BITS_PER_WORD;
    const uint32_t budget = n <= FEW_TARGETS ? TILE_BITS_FEW_TARGETS : TILE_BITS_MANY_TARGETS;
    uint32_t code = LARGEST_TILE_CODE;
    // Colour and depth share one tile, so the loop runs until both fit, even if one of them did
    // from the start. It stops at code 0 whether or not the budgets are met, which keeps the
    // unsigned code from wrapping.
    while (code > 0 && (color > budget || depth > TILE_BITS_FEW_TARGETS)) {
        color >>= 1;
        depth >>= 1;
        --code;
    }
    return code;
}

// Inside a group the superbin's answer replaces the subpass's own figures, since the members share
// tile memory and a tile chosen by one member alone could differ from that of the others.
uint32_t SubpassRecorder::GetEffectiveTileSize(const RenderPassInstanceInternal& instance)
{
    // Every member of a group renders with the tile the group's slots fit.
    if (const Superbin* superbin = GroupSuperbin(instance)) {
        return superbin->GetEffectiveTileSize();
    }
    const uint32_t n = GetNumRenderTargets(instance);
    return ComputeEffectiveTileSize(n, instance.GetAttachmentSampleCount(), ColorWordsOf(instance, n),
                                    DepthStencilFactorOf(instance));
}

uint32_t SubpassRecorder::ConvertDepthClearValue(float depth, GpuFbdDepthInternalFormat format)
{
    // Not above 0 (NaN included) is 0, above 1 is 1.
    const float d = depth > 0.0F ? (depth > 1.0F ? 1.0F : depth) : 0.0F;
    // Zero and denormal values both end here, so the float conversion below sees just normal
    // numbers in (0, 1].
    if (!std::isnormal(d)) {
        return 0;
    }
    if (FormatQuery::IsDepthF32Format(format)) {
        return Utils::F32ToGpuFloat_1_8_23(d);
    }
    // Formats that are neither 32-bit float nor matched by the 16-bit query take the 24-bit scale,
    // so a new depth format needs its own case here if its range differs.
    const float scale = FormatQuery::IsDepthF16Format(format) ? static_cast<float>(DEPTH_UNORM16_MAX)
                                                              : static_cast<float>(DEPTH_UNORM24_MAX);
    return static_cast<uint32_t>(RoundFloat(d * scale));
}

// ---- frame-buffer descriptor ------------------------------------------------------------

ErrorCode SubpassRecorder::ConfigFbd(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                     CommandMemAllocator& memory, HostMemAllocator& host, uint32_t slice)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpassIndex = instance.GetSubpassIndex();
    const Subpass& subpass = SubpassOf(instance);
    const uint32_t n = GetNumRenderTargets(instance);
    const uint32_t viewMask = subpass.multiviewInfo.viewMask;
    uint32_t layers = info.GetFrameBufferNumLayers();
    // VR is tested first and wins over a view mask: it fixes the layer count at 2, and the
    // multiview flag further down is then left off. The frame buffer's own layer count applies
    // when neither is in use.
    if (instance.GetVrEnabled()) {
        layers = 2;
    } else if (viewMask != 0) {
        layers = RenderingInfoCommon::GetSubpassMultiviewFullViewCountInSubpass(viewMask);
    }
    uint32_t width = info.GetFrameBufferWidth();
    uint32_t height = info.GetFrameBufferHeight();
    // A zero extent is raised to 1 before PatchFbdSize may replace it, so the descriptor does not
    // start from an empty frame.
    Size2D size = {width == 0 ? 1 : width, height == 0 ? 1 : height};
    // A lone irregular target, never replaced by a fake, sizes the frame.
    RenderpassConstraint::PatchFbdSize(size, subpass.colorAttachments.attachments, instance.GetImageViews());
    width = size.width;
    height = size.height;
    const uint32_t samples = instance.GetSampleCount();
    const uint32_t tileCode = ComputeEffectiveTileSize(n, samples, ColorWordsOf(instance, n),
                                                       DepthStencilFactorOf(instance));
    // Gathers the values ConfigFbdFrame encodes. The descriptor's own address is among them
    // because its link word first points at itself. Forced Vulkan mode overrides the instance's
    // API mode.
    const FbdConfigInfo frame = {width,
                                 height,
                                 ColorWordsOf(instance, n),
                                 DepthStencilFactorOf(instance),
                                 n,
                                 samples,
                                 layers,
                                 &instance.GetBoundBox(),
                                 reinterpret_cast<uint64_t>(FbdOfSlice(instance, slice)),
                                 tileCode,
                                 !instance.GetVrEnabled() && viewMask != 0,
                                 instance.GetVrEnabled(),
                                 false,
                                 instance.GetForceVulkan() ? ApiMode::VULKAN : instance.GetApiMode()};
    // The frame fields come first because they mark the frame as having no depth;
    // ConfigFbdDepthStencil then clears that mark. In the opposite order a depth attachment would
    // be switched off again.
    ConfigFbdFrame(encoder, FBD_BIT, frame);

    if (info.HasDepthStencilAttachmentInSubpass(subpassIndex)) {
        const uint32_t attachment = info.GetDepthStencilAttachmentInSubpass(subpassIndex);
        const ImageView* view = instance.GetImageView(attachment);
        // Without a bound view the format declared for the attachment still tells which aspects
        // exist, so the store operations below are asked for the right ones.
        const uint32_t format =
            view != nullptr ? view->GetFormat() : info.GetDepthStencilAttachmentFormatInSubpass(subpassIndex);
        const uint32_t mask = instance.GetWriteBackMask();
        // All four operations start as "don't care". A store operation is looked up just for an
        // aspect the format has, so a depth-only format cannot cause a stencil write-back.
        DepthStencilConfigInfo depth = {view,
                                        ATTACHMENT_STORE_OP_DONT_CARE,
                                        ATTACHMENT_STORE_OP_DONT_CARE,
                                        ATTACHMENT_LOAD_OP_DONT_CARE,
                                        ATTACHMENT_LOAD_OP_DONT_CARE,
                                        &instance.GetClearValues(),
                                        attachment};
        if (FormatQuery::IsDepthFormat(format)) {
            depth.depthStoreOp = info.GetAttachmentStoreOpInSubpass(subpassIndex, attachment, slice, mask);
        }
        if (FormatQuery::HasStencilComponent(format)) {
            depth.stencilStoreOp = info.GetAttachmentStencilStoreOpInSubpass(subpassIndex, attachment, slice, mask);
        }
        // Load operations belong to the first subpass that uses the attachment in this slice.
        // Later subpasses keep "don't care", otherwise a clear would be repeated and wipe what
        // earlier subpasses rendered.
        if (info.GetCommon().IsAttachmentFirstUsed(attachment, subpassIndex, slice)) {
            const AttachmentInfo& description = info.GetAttachmentDescription(attachment);
            depth.depthLoadOp = static_cast<AttachmentLoadOp>(description.loadOp);
            depth.stencilLoadOp = static_cast<AttachmentLoadOp>(description.stencilLoadOp);
        }
        ConfigFbdDepthStencil(encoder, FBD_BIT, depth);
    }
    if (IsAttachmentShadingRateEnabled(instance)) {
        ConfigFbdVrs(encoder, FBD_BIT, VrsConfigInfo{subpass.shadingRateInfo.texelSize, true, true});
    }
    // The compression fields follow once the whole frame is set (their raw
    // fallback reads the frame's MSAA mode and depth formats), and before
    // the resolves point targets at their resolve views, whose own
    // compression fields must not be overwritten by the attachments'.
    if (slice < instance.m_renderCommandAreas.Size()) {
        EnhanceTargets(instance, instance.m_renderCommandAreas[slice]);
    }
    // Frame shaders come last: resolves redirect targets already described, and the final patches
    // override pre-frame and clean-tile fields set by the earlier steps.
    return ConfigFrameShaders(instance, encoder, FBD_BIT, slice, memory, host);
}

void SubpassRecorder::ConfigFbdFrame(AreaEncoder& encoder, unsigned bit, const FbdConfigInfo& info)
{
    if (info.apiMode != ApiMode::VULKAN && info.apiMode != ApiMode::GLES) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "Not supported apiMode: %u, fake to VK", static_cast<unsigned>(info.apiMode));
    }
    GpuFbdSetApiModeEncode(encoder, FbdApiModeOf(info.apiMode), bit);
    GpuFbdSetWidthEncode(encoder, info.width, bit);
    GpuFbdSetHeightEncode(encoder, info.height, bit);
    GpuFbdSetBboxMinXEncode(encoder, info.area->x0, bit);
    GpuFbdSetBboxMinYEncode(encoder, info.area->y0, bit);
    // The area's upper edge is exclusive and the descriptor's is inclusive, hence the subtraction
    // after clamping to the frame. Width 1920 with x1 = 2000 gives 1919. An edge of 0 stays 0
    // instead of wrapping to a huge unsigned value.
    const uint32_t maxX = info.width < info.area->x1 ? info.width : info.area->x1;
    const uint32_t maxY = info.height < info.area->y1 ? info.height : info.area->y1;
    GpuFbdSetBboxMaxXEncode(encoder, maxX == 0 ? 0 : maxX - 1, bit);
    GpuFbdSetBboxMaxYEncode(encoder, maxY == 0 ? 0 : maxY - 1, bit);
    GpuFbdSetRtNumberEncode(encoder, static_cast<GpuFbdRtNumber>(info.rtNumber), bit);
    GpuFbdSetNumLayersEncode(encoder, info.numLayers, bit);
    GpuFbdSetMultiViewEnableEncode(encoder, static_cast<GpuFbdMultiViewEnable>(info.multiViewEnable ? 1 : 0), bit);
    GpuFbdSetVrEnableEncode(encoder, static_cast<GpuFbdVrEnable>(info.vrEnable ? 1 : 0), bit);
    GpuFbdSetMsaaModeEncode(encoder, static_cast<GpuFbdMsaaMode>(MapSampleCountToMsaaMode(info.samples)), bit);
    GpuFbdSetEffectiveTileSizeEncode(encoder, static_cast<GpuFbdEffectiveTileSize>(info.effectiveTileSize), bit);
    GpuFbdSetPrefetchDepthEncode(encoder, GPU_FBD_PREFETCH_DEPTH_DEFAULT, bit);
    GpuFbdSetIbPartitionEncode(encoder, GPU_FBD_IB_PARTITION_DEFAULT, bit);
    // The descriptor's link word points at itself until a superbin chains
    // it to others; its render-target count and VRS flag as written so far.
    const GpuFbd* fbd = reinterpret_cast<const GpuFbd*>(info.fbd);
    // The pack reads the target count back from the descriptor in memory, so the count must be
    // encoded before this point. The address is shifted and cut to 26 bits to fit its field in the
    // word.
    const uint64_t word = DescLayout::FbdPointer::Word::Pack(
        GpuFbdGetVrsImageBound(fbd), GpuFbdGetRtNumber(fbd),
        (info.fbd >> DescLayout::FbdPointer::ADDRESS_SHIFT) & FBD_POINTER_ADDRESS_BITS);
    GpuFbdSetNextFbdPointerEncode(encoder, static_cast<unsigned long>(word), bit);
    // The default is a frame without depth; ConfigFbdDepthStencil sets this to 0 when the subpass
    // has a depth or stencil attachment.
    GpuFbdSetNoDepthEncode(encoder, static_cast<GpuFbdNoDepth>(1), bit);
    GpuFbdSetOneBinEnableEncode(encoder, static_cast<GpuFbdOneBinEnable>(info.oneBinEnable ? 1 : 0), bit);
}

// Encodes the clear state first and the write-back state second. Without a view it stops between
// the two, since there is no surface to write to, but the tile's format and clear fields are still
// set.
void SubpassRecorder::ConfigFbdDepthStencil(AreaEncoder& encoder, unsigned bit, const DepthStencilConfigInfo& info)
{
    const uint32_t format = info.view != nullptr ? info.view->GetFormat() : 0;
    const GpuFbdDepthInternalFormat internal = FormatQuery::GetDepthInternalFormat(format);
    GpuFbdSetNoDepthEncode(encoder, static_cast<GpuFbdNoDepth>(0), bit);
    GpuFbdSetDepthInternalFormatEncode(encoder, internal, bit);
    const bool depthClear = info.depthLoadOp == ATTACHMENT_LOAD_OP_CLEAR;
    const bool stencilClear = info.stencilLoadOp == ATTACHMENT_LOAD_OP_CLEAR;
    // The tile holds depth and stencil together: clearing stencil clears
    // the whole tile through the depth flag.
    GpuFbdSetDepthCleanTileWriteEnableEncode(
        encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(depthClear || stencilClear ? 1 : 0), bit);
    GpuFbdSetStencilCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdStencilCleanTileWriteEnable>(0), bit);
    // The clear list may be shorter than the attachment list, so the index is checked before the
    // read. Each value is encoded just when its own aspect is cleared.
    if (info.clearValues != nullptr && info.attachment < info.clearValues->Size()) {
        const ClearValue& clear = (*info.clearValues)[info.attachment];
        if (depthClear) {
            GpuFbdSetDepthClearValueEncode(encoder, ConvertDepthClearValue(clear.float32[0], internal), bit);
        }
        if (stencilClear) {
            // A clear value holds depth as a float in word 0 and stencil as an integer in word 1.
            // Stencil has 8 bits, so a value of 0x1FF is encoded as 0xFF.
            GpuFbdSetStencilClearValueEncode(encoder, clear.uint32[1] & STENCIL_CLEAR_MASK, bit);
        }
    }
    GpuFbdSetCzEnableEncode(encoder, static_cast<GpuFbdCzEnable>(0), bit);

    if (info.view == nullptr) {
        return;
    }
    const bool hasDepth = FormatQuery::IsDepthFormat(format);
    const bool hasStencil = FormatQuery::HasStencilComponent(format);
    // With a combined format one surface carries both aspects, so a store of either one must go
    // through the depth write. The separate stencil path below is then skipped.
    const bool combined = hasDepth && FormatQuery::GetDepthWriteFormat(format) == COMBINED_DEPTH_WRITE_FORMAT;
    const bool depthStore = info.depthStoreOp == ATTACHMENT_STORE_OP_STORE;
    const bool stencilStore = info.stencilStoreOp == ATTACHMENT_STORE_OP_STORE;
    const auto average = static_cast<uint32_t>(MapSampleCountToAverageMode(info.view->GetSamples()));
    // For a combined format with depth "don't care" and stencil "store", this branch is taken and
    // the whole packed surface is written back. For a separate stencil, the same operations skip
    // this branch and enter the one below.
    if (hasDepth && (depthStore || (combined && stencilStore))) {
        const uint32_t writeFormat = FormatQuery::GetDepthWriteFormat(format);
        GpuFbdSetDepthWritebackEnableEncode(encoder, static_cast<GpuFbdDepthWritebackEnable>(1), bit);
        GpuFbdSetDepthWriteFormatEncode(encoder, static_cast<GpuFbdDepthWriteFormat>(writeFormat), bit);
        if (writeFormat == COMBINED_DEPTH_WRITE_FORMAT) {
            GpuFbdSetStencilWriteFormatEncode(encoder, GPU_FBD_STENCIL_WRITE_PACKED, bit);
        }
        EncodeDepthWriteSurface(encoder, *info.view, bit);
        GpuFbdSetDepthWriteAverageModeEncode(encoder, static_cast<GpuFbdDepthWriteAverageMode>(average), bit);
        GpuFbdSetStencilWriteAverageModeEncode(encoder, static_cast<GpuFbdStencilWriteAverageMode>(average), bit);
    }
    if (stencilStore && hasStencil && !combined) {
        GpuFbdSetStencilWritebackEnableEncode(encoder, static_cast<GpuFbdStencilWritebackEnable>(1), bit);
        EncodeStencilWriteSurface(encoder, *info.view, bit);
        // Both average modes are set in either branch, because stencil may be written without
        // depth. When both branches run, the second repeats the same values.
        GpuFbdSetDepthWriteAverageModeEncode(encoder, static_cast<GpuFbdDepthWriteAverageMode>(average), bit);
        GpuFbdSetStencilWriteAverageModeEncode(encoder, static_cast<GpuFbdStencilWriteAverageMode>(average), bit);
    }
}

void SubpassRecorder::ConfigFbdVrs(AreaEncoder& encoder, unsigned bit, const VrsConfigInfo& info)
{
    GpuFbdSetVrsImageBoundEncode(encoder, static_cast<GpuFbdVrsImageBound>(info.bound ? 1 : 0), bit);
    GpuFbdSetVrsRegionSizeEncode(encoder, Gpu::FbdVrsRegionSizeOf(info.texelSize), bit);
    GpuFbdSetVrsImageEnableEncode(encoder, static_cast<GpuFbdVrsImageEnable>(info.enable ? 1 : 0), bit);
}

// ---- frame shaders --------------------------------------------------------------------------

ErrorCode SubpassRecorder::ConfigFrameShaders(RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                              unsigned fbdBit, uint32_t slice, CommandMemAllocator& memory,
                                              HostMemAllocator& host)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    GpuFbdPreFrame pre = GPU_FBD_PRE_FRAME_READBACK;
    CommandAreaFrameShader* resolveArea = nullptr;
    uint32_t storeMask = 0;
    const uint32_t resolves =
        info.GetCommon().GetNumResolveRtInSubpass(subpass, slice, storeMask, instance.GetImageViews());
    if (resolves > 0) {
        const ErrorCode result = InitiateResolve(instance, storeMask, memory, host, resolveArea, slice);
        if (result != EC_SUCCESS) {
            return result;
        }
        // The area stays null when the resolve was handled without a shader, natively or by the
        // superbin, and the post-frame shader is then not switched on.
        if (resolveArea != nullptr) {
            GpuFbdSetPostFrameEncode(encoder, GPU_FBD_POST_FRAME_SHADER, fbdBit);
        }
        // Chosen for any resolve, even one without a shader area, but it takes effect only if
        // something is read back below.
        pre = GPU_FBD_PRE_FRAME_SHADER;
    }
    uint32_t readbackMask = 0;
    const ReadBackInfoInSubpass query = {subpass, slice, instance.GetDepthStencilReadback()};
    const uint32_t readbacks = info.GetNumReadbackRtInSubpass(query, readbackMask, instance.m_colorLoadOpMask,
                                                              instance.m_depthStencilLoadOpMask);
    CommandAreaFrameShader* readbackArea = nullptr;
    if (readbacks > 0) {
        const ErrorCode result =
            InitiateReadback(instance, readbacks, readbackMask, memory, host, slice, resolves == 0, readbackArea);
        if (result != EC_SUCCESS) {
            return result;
        }
        // A group member uses the shader mode whatever its resolves. This is encoded before
        // PatchFrameShaders, which may raise the mode further and then reads the result back.
        GpuFbdSetPreFrameEncode(encoder, GroupSuperbin(instance) != nullptr ? GPU_FBD_PRE_FRAME_SHADER : pre, fbdBit);
    }
    // Must follow both initiations, since it looks at which of the two areas exist.
    PatchFrameShaders(instance, encoder, fbdBit, readbackArea, resolveArea, slice);
    CommandAreaFrameShader* shown = readbackArea != nullptr ? readbackArea : resolveArea;
    if (shown != nullptr) {
        GpuFbdSetFrameShaderDcdPtrEncode(encoder, static_cast<unsigned>(FrameShaderDraw::AddressOf(shown)), fbdBit);
    }
    // The frame buffer names one area: the readback area carries the
    // resolve's post-frame draw as well.
    if (readbackArea != nullptr && resolveArea != nullptr) {
        using A = CommandAreaFrameShader;
        (void)memcpy_s(FrameShaderDraw::BytesOf(readbackArea) + A::POST_FRAME_DCD, A::POST_FRAME_DCD_BYTES,
                       FrameShaderDraw::BytesOf(resolveArea) + A::POST_FRAME_DCD, A::POST_FRAME_DCD_BYTES);
    }
    return EC_SUCCESS;
}

// Lets the resolve instance sort the subpass's resolves into native, shader and superbin ones,
// then configures each kind that is needed. The kinds are tested independently, so one subpass may
// use several. The caller's area is assigned just for a shader resolve and must be null on entry
// for the caller's later test to mean anything.
ErrorCode SubpassRecorder::InitiateResolve(const RenderPassInstanceInternal& instance, uint32_t storeMask,
                                           CommandMemAllocator& memory, HostMemAllocator& host,
                                           CommandAreaFrameShader*& area, uint32_t slice)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    const Subpass& s = SubpassOf(instance);
    const Utils::Vector<uint32_t>& resolves = s.resolveAttachments.attachments;
    const uint32_t colorCount = static_cast<uint32_t>(s.colorAttachments.attachments.Size());
    const uint32_t* colors = colorCount == 0 ? nullptr : s.colorAttachments.attachments.Begin();
    // The resolve list runs parallel to the colour list and is read with the same indices. A list
    // shorter than the colours, such as an empty one, is passed as null rather than read past its
    // end.
    ResolveInstanceInternal resolve(&instance.GetImageViews(), colors, colorCount,
                                    resolves.Size() < colorCount ? nullptr : resolves.Begin(),
                                    s.depthStencilAttachment, s.depthStencilResolveAttachment,
                                    info.GetSampleCountInSubpass(subpass));
    resolve.SetRenderArea(instance.GetBoundBox());
    (void)resolve.Analyze(storeMask, instance.GetVrEnabled(), s.localOperationOrder != LOCAL_ORDER_NONE);
    CommandAreaRender* render = slice < instance.m_renderCommandAreas.Size() ? instance.m_renderCommandAreas[slice]
                                                                               : nullptr;
    if (resolve.NeedNativeResolve()) {
        resolve.ConfigNativeResolve(render, colorCount);
    }
    if (resolve.NeedShaderResolve()) {
        area = CallocCommandAreaFrameShader(memory, 1);
        if (area == nullptr) {
            return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                           "Memory allocation for frame shader command area failed in resolve.");
        }
        const ErrorCode result = resolve.ConfigShaderResolve(render, colorCount, area, info.GetDevice(),
                                                             info.GetOutputAttachmentsInSubpass(subpass));
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    if (resolve.NeedSuperbinResolve()) {
        return resolve.ConfigSuperbinResolve(render, colorCount, memory, host);
    }
    return EC_SUCCESS;
}

// Prepares the pre-frame draws that load earlier contents into the tile, with one
// zeroed-by-request command area per target to read back. The render area must be set before the
// analysis, and the analysis done before Initiate fills the areas.
ErrorCode SubpassRecorder::InitiateReadback(const RenderPassInstanceInternal& instance, uint32_t targets,
                                            uint32_t readbackMask, CommandMemAllocator& memory,
                                            HostMemAllocator& host, uint32_t slice, bool noResolve,
                                            CommandAreaFrameShader*& area)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    const Subpass& s = SubpassOf(instance);
    const Utils::Vector<uint8_t>& views = s.multiviewInfo.views;
    // With multiview a slice stands for a view, whose layer need not equal the slice number: with
    // views {1, 3}, slice 1 reads layer 3. Without multiview slice 1 reads layer 1.
    const uint32_t layer = s.multiviewInfo.viewMask != 0 && slice < views.Size() ? views[slice] : slice;
    const uint32_t colorCount = static_cast<uint32_t>(s.colorAttachments.attachments.Size());
    ReadbackInstanceInternal readback(host, readbackMask, &instance.GetImageViews(),
                                      colorCount == 0 ? nullptr : s.colorAttachments.attachments.Begin(), colorCount,
                                      s.depthStencilAttachment, info.GetSampleCountInSubpass(subpass), layer);
    const uint32_t width = info.GetFrameBufferWidth();
    const uint32_t height = info.GetFrameBufferHeight();
    // A suspended rendering is resumed over an area not known yet.
    const Range2D range = (instance.GetFlags() & VK_RENDERING_SUSPENDING_BIT) != 0
                              ? Range2D{0, 0, width, height}
                              : ImageBlockCompress::EnlargeToVrlcBlockBoundary(instance.GetBoundBox());
    readback.SetRenderArea(range);
    area = CallocCommandAreaFrameShader(memory, targets);
    if (area == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Memory allocation for frame shader command area failed in readback.");
    }
    const bool coversFrame = range.x0 == 0 && range.y0 == 0 && range.x1 + 1 >= width && range.y1 + 1 >= height;
    readback.Analyze(noResolve, coversFrame);
    CommandAreaRender* render = slice < instance.m_renderCommandAreas.Size() ? instance.m_renderCommandAreas[slice]
                                                                               : nullptr;
    return readback.Initiate(area, render, subpass, memory, info.GetDevice());
}

// Adjusts fields that depend on the whole subpass rather than on one attachment: the pre-frame and
// post-frame modes and the clean-tile flags. It overrides earlier values, so it has to run after
// the readback and resolve setup.
void SubpassRecorder::PatchFrameShaders(const RenderPassInstanceInternal& instance, AreaEncoder& encoder,
                                        unsigned fbdBit, const CommandAreaFrameShader* readbackArea,
                                        const CommandAreaFrameShader* resolveArea, uint32_t slice)
{
    const uint32_t both = LOAD_OP_MASK_LOAD | LOAD_OP_MASK_CLEAR;
    // Both bits in one mask mean that some attachments are loaded while others are cleared, and a
    // single fixed pre-frame mode does not serve the mix. The shader mode is therefore forced.
    if ((instance.GetColorLoadOpMask() & both) == both || (instance.GetDepthStencilLoadOpMask() & both) == both) {
        GpuFbdSetPreFrameEncode(encoder, GPU_FBD_PRE_FRAME_SHADER, fbdBit);
    }
    const uint32_t count = instance.GetRenderingInfo().GetNumColorAttachmentsInSubpass(instance.GetSubpassIndex());
    // Marks every colour target of the subpass, not just the cleared ones. ConfigRtd encodes the
    // same flag from one target's load operation, so whichever of the two runs later decides its
    // value.
    const auto cleanTiles = [&]() {
        for (uint32_t i = 0; i < count; ++i) {
            GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(1),
                                                     GetRtdOffset(i));
        }
    };
    if ((instance.GetColorLoadOpMask() & LOAD_OP_MASK_CLEAR) != 0) {
        cleanTiles();
    }
    if (HasYuvOutput(instance)) {
        GpuFbdSetPreFrameTexcoordModeEncode(encoder, static_cast<GpuFbdPreFrameTexcoordMode>(1), fbdBit);
    }
    if (resolveArea != nullptr) {
        if (SubpassOf(instance).computedInfo.hasColorResolve) {
            cleanTiles();
        }
        // With a readback and a resolve in the same frame, both ends need a shader. This matches
        // the merged area that ConfigFrameShaders builds afterwards, which holds both draws.
        if (readbackArea != nullptr) {
            GpuFbdSetPreFrameEncode(encoder, GPU_FBD_PRE_FRAME_SHADER, fbdBit);
            GpuFbdSetPostFrameEncode(encoder, GPU_FBD_POST_FRAME_SHADER, fbdBit);
        }
    }
    // Kept last because it reads the pre-frame and post-frame modes that the lines above may have
    // changed.
    PatchDepthCleanTileWriteEnable(instance, encoder, fbdBit, slice);
}

// Turns on clean-tile writing for depth when nothing is loaded before the frame, or when shaders
// run both before and after it. The modes are read from the slice's descriptor in memory, so they
// must have been encoded there already. In other cases the flag keeps the value from
// ConfigFbdDepthStencil.
void SubpassRecorder::PatchDepthCleanTileWriteEnable(const RenderPassInstanceInternal& instance,
                                                     AreaEncoder& encoder, unsigned fbdBit, uint32_t slice)
{
    const GpuFbd* fbd = FbdOfSlice(instance, slice);
    const GpuFbdPreFrame pre = GpuFbdGetPreFrame(fbd);
    if (pre == GPU_FBD_PRE_FRAME_NONE || (pre == GPU_FBD_PRE_FRAME_SHADER && GpuFbdGetPostFrame(fbd) == 1)) {
        GpuFbdSetDepthCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(1), fbdBit);
    }
}

// ---- render targets and the shading-rate descriptor ---------------------------------------

void SubpassRecorder::ConfigRtds(const RenderPassInstanceInternal& instance, AreaEncoder& encoder, uint32_t slice)
{
    const RenderingInfo& info = instance.GetRenderingInfo();
    const uint32_t subpass = instance.GetSubpassIndex();
    const uint32_t count = info.GetNumColorAttachmentsInSubpass(subpass);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t attachment = info.GetColorAttachmentInSubpass(i, subpass);
        // These defaults describe a slot with no attachment. The valid case below replaces the
        // view and the operations; the clear colour counts as sRGB unless a GLES attachment says
        // otherwise.
        RtdConfigInfo rtd = {nullptr,
                             ATTACHMENT_STORE_OP_STORE,
                             ATTACHMENT_LOAD_OP_DONT_CARE,
                             info.GetOutputAttachmentIndexInSubpass(i, subpass),
                             0,
                             attachment,
                             &instance.GetClearValues(),
                             ASPECT_COLOR,
                             instance.GetDitheringRequest() != 0,
                             true};
        if (IsAttachmentIndexValid(attachment)) {
            const AttachmentInfo& description = info.GetAttachmentDescription(attachment);
            rtd.view = instance.GetImageView(attachment);
            rtd.storeOp = info.GetAttachmentStoreOpInSubpass(subpass, attachment, slice, instance.GetWriteBackMask());
            // As with depth, the load operation applies just in the attachment's first subpass, so
            // that a later one does not clear it again.
            if (info.GetCommon().IsAttachmentFirstUsed(attachment, subpass, slice)) {
                rtd.loadOp = static_cast<AttachmentLoadOp>(description.loadOp);
            }
            if (instance.GetApiMode() == ApiMode::GLES) {
                rtd.srgbClear = description.srgbClear != 0;
            }
        } else {
            // This marker makes ConfigRtd encode the unused formats and skip the surface fields.
            rtd.attachment = NO_ATTACHMENT_SLOT;
        }
        // Inside a group the first member writing a tile slot owns its
        // clear colour; later members writing the slot take it over.
        Superbin* superbin = GroupSuperbin(instance);
        const GpuRtd* registered = nullptr;
        if (superbin != nullptr) {
            if (IsAttachmentIndexValid(attachment)) {
                registered = superbin->FindRegisteredRtd(rtd.outputAttachmentId);
                if (registered == nullptr && slice < instance.m_renderCommandAreas.Size()) {
                    // The superbin is given a pointer into this slice's command area, not a
                    // finished descriptor: ConfigRtd encodes that memory further down. The first
                    // writer itself keeps a null "registered", which tells the patch below that it
                    // has nothing to take over.
                    superbin->RegisterRtd(rtd.outputAttachmentId,
                                          reinterpret_cast<const GpuRtd*>(
                                              instance.m_renderCommandAreas[slice]->bytes +
                                              CommandAreaRender::RENDER_TARGET_OFFSET +
                                              CommandAreaRender::RENDER_TARGET_BYTES * i));
                }
            } else {
                KREL_LOG_WARN(LOG_MODULE_CORE,
                              "The subpass has unused attachment in superbin (subpassIdx=%u, rtdIdx=%u, "
                              "outputAttachmentIdx=%u).",
                              subpass, i, rtd.outputAttachmentId);
            }
            // Index of the group's last member, so the tile slot is held until the whole group is
            // done: a group of 3 gives 2.
            rtd.releaseSubpass = superbin->GetAmount() - 1;
        }
        // The compression fields follow once the frame is set.
        ConfigRtd(encoder, GetRtdOffset(i), rtd);
        if (superbin != nullptr) {
            const SubpassVector* subpasses = info.GetSubpasses();
            // True when an earlier subpass of the same local group already wrote the attachment
            // that this one stores. The first subpass has no predecessor, and the earlier tests
            // keep the query from seeing an invalid index or a null list.
            const bool writtenBefore = rtd.storeOp == ATTACHMENT_STORE_OP_STORE && subpass != 0 &&
                                       IsAttachmentIndexValid(attachment) && subpasses != nullptr &&
                                       PixelLocalOperation::IsAttachmentWrittenPreviouslyInLocalGroup(
                                           *subpasses, subpass, attachment);
            // Comes after ConfigRtd, since it changes fields that ConfigRtd has just encoded.
            RenderpassConstraintInternal::PatchRtdForSuperbin(encoder, GetRtdOffset(i), registered, writtenBefore);
        }
        if (HasYuvOutput(instance)) {
            // ConfigRtd is passed along so that the remaining planes' targets are encoded by the
            // same rules as the first, from a variation of the same settings.
            Yuv::PatchRt1Rt2(encoder, GetRtdOffset(i), rtd, ConfigRtd);
        }
    }
}

// Encodes one render target. Formats, swizzle and slot numbers are written in every case; the
// surface, write-back and clear fields need an attachment and a view. It uses no state beyond its
// arguments, which lets the YUV patch call it again for other planes.
void SubpassRecorder::ConfigRtd(AreaEncoder& encoder, unsigned bit, const RtdConfigInfo& info)
{
    const bool used = info.attachment != NO_ATTACHMENT_SLOT && IsAttachmentIndexValid(info.attachment);
    uint32_t viewFormat = UNUSED_VIEW_FORMAT;
    uint32_t writeFormat = 0;
    uint32_t internalFormat = 0;
    uint32_t outputFormat = UNUSED_FS_OUTPUT_FORMAT;
    const uint32_t format = info.view != nullptr ? info.view->GetFormat() : 0;
    if (used) {
        // Each format is derived from the one before: image format to view format, view format and
        // aspect to write format, and from that the tile's internal format and the shader output
        // format. The aspect matters for YUV, whose planes are written in different formats.
        viewFormat = FormatQuery::GetViewFormat(format);
        writeFormat = FormatQuery::GetColorWriteFormat(static_cast<Gpu::ViewFormat>(viewFormat), info.aspect);
        internalFormat = FormatQuery::GetInternalBufferFormat(static_cast<Gpu::ColorWriteFormat>(writeFormat));
        outputFormat = FormatQuery::GetFsOutputFormat(static_cast<Gpu::ColorWriteFormat>(writeFormat));
        // An unsupported format is logged and replaced so that recording can go on; the method has
        // no way to return an error.
        if (writeFormat == UNSUPPORTED_WRITE_FORMAT) {
            KREL_LOG_ERROR(LOG_MODULE_BASE, "GPU does not support the format(%u).", format);
            writeFormat = REPLACEMENT_WRITE_FORMAT;
        }
    }
    GpuRtdSetColorWriteFormatEncode(encoder, static_cast<GpuRtdColorWriteFormat>(writeFormat), bit);
    GpuRtdSetInternalBufferFormatEncode(encoder, static_cast<GpuRtdInternalBufferFormat>(internalFormat), bit);
    GpuRtdSetFsOutputFormatEncode(encoder, static_cast<GpuRtdFsOutputFormat>(outputFormat), bit);

    const auto view = static_cast<Gpu::ViewFormat>(viewFormat);
    const uint32_t (&selectors)[4] = FormatQuery::GetSwizzles(view);
    // The swizzle is copied because the lookup returns a reference to constant data, while the
    // adjustment for writing changes the values in place.
    unsigned swizzles[4] = {selectors[0], selectors[1], selectors[2], selectors[3]};
    AdjustSwizzleForColorWrite(view, swizzles);
    const uint32_t alpha = swizzles[3];
    uint32_t red = swizzles[0];
    uint32_t green = swizzles[1];
    // The second YUV plane holds the two chroma components as red and green, so a view that asks
    // for swapped chroma is served by exchanging these two selectors. Other planes and formats
    // keep their order.
    if (info.view != nullptr && FormatQuery::IsYuv(format) && info.aspect == ASPECT_PLANE_1 &&
        info.view->GetYuvConversionSwap() != 0) {
        red = swizzles[1];
        green = swizzles[0];
    }
    GpuRtdSetSwizzleREncode(encoder, static_cast<GpuRtdSwizzleR>(red), bit);
    GpuRtdSetSwizzleGEncode(encoder, static_cast<GpuRtdSwizzleG>(green), bit);
    GpuRtdSetSwizzleBEncode(encoder, static_cast<GpuRtdSwizzleB>(swizzles[2]), bit);
    GpuRtdSetSwizzleAEncode(encoder, static_cast<GpuRtdSwizzleA>(alpha), bit);
    GpuRtdSetOutputAttachmentIdEncode(encoder, info.outputAttachmentId, bit);
    GpuRtdSetReleaseSubpassEncode(encoder, info.releaseSubpass, bit);
    const bool dithering = RenderpassConstraint::GetDitheringEnableFlag(writeFormat, info.ditheringRequest);
    GpuRtdSetDitheringEnableEncode(encoder, static_cast<GpuRtdDitheringEnable>(dithering ? 1 : 0), bit);
    // Without a surface there is no address to write and no load or store to perform, so the
    // remaining fields are left as they were.
    if (!used || info.view == nullptr) {
        return;
    }
    const uint32_t average = MapSampleCountToAverageMode(info.view->GetSamples());
    GpuRtdSetYuvEnableEncode(encoder, static_cast<GpuRtdYuvEnable>(FormatQuery::IsYuv(format) ? 1 : 0), bit);
    GpuRtdSetColorWriteAddressEncode(encoder, info.view->GetImageAddress(info.aspect), bit);
    GpuRtdSetColorWriteRowStrideEncode(encoder, info.view->GetLineRowStride(info.aspect), bit);
    GpuRtdSetColorWriteSurfaceStrideEncode(encoder, info.view->GetSurfaceStride(info.aspect), bit);
    GpuRtdSetWriteInterleaveModeEncode(
        encoder, static_cast<GpuRtdWriteInterleaveMode>(info.view->GetSurfaceLayout(info.aspect)), bit);
    GpuRtdSetWriteSampleAveragingModeEncode(encoder, static_cast<GpuRtdWriteSampleAveragingMode>(average), bit);
    // Needed just when samples are averaged on write: sRGB codes are not linear, so averaging them
    // needs its own handling.
    if (FormatQuery::IsSrgb(view) && average == AVERAGE_RESOLVE) {
        GpuRtdSetSrgbAveragingEncode(encoder, static_cast<GpuRtdSrgbAveraging>(1), bit);
    }
    const bool clear = info.loadOp == ATTACHMENT_LOAD_OP_CLEAR;
    GpuRtdSetWritebackEnableEncode(
        encoder, static_cast<GpuRtdWritebackEnable>(info.storeOp == ATTACHMENT_STORE_OP_STORE ? 1 : 0), bit);
    GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(clear ? 1 : 0),
                                             bit);
    if (!clear) {
        return;
    }
    // The clear flag above is already set at this point; a missing clear value leaves the
    // descriptor's clear words untouched and is logged.
    if (info.clearValues == nullptr || info.attachment >= info.clearValues->Size()) {
        KREL_LOG_WARN(LOG_MODULE_CORE, "The number of attachments is greater than the number of clearvalues.");
        return;
    }
    unsigned words[4] = {};
    // Packs the clear colour into the layout of the target's format. The words start at zero, so a
    // narrow format that fills just some of them still encodes defined values.
    FormatQuery::PopulateClearColor(format, (*info.clearValues)[info.attachment], info.srgbClear, words);
    GpuRtdSetColorClearValue0Encode(encoder, words[0], bit);
    GpuRtdSetColorClearValue1Encode(encoder, words[1], bit);
    GpuRtdSetColorClearValue2Encode(encoder, words[2], bit);
    GpuRtdSetColorClearValue3Encode(encoder, words[3], bit);
}

// Describes the image that supplies the shading rate. A view given directly with the subpass is
// preferred over one looked up by attachment index; with neither, the descriptor is left
// untouched.
void SubpassRecorder::ConfigSrd(const RenderPassInstanceInternal& instance, AreaEncoder& encoder, unsigned bit)
{
    const ShadingRateInfo& rate = SubpassOf(instance).shadingRateInfo;
    const ImageView* view = rate.imageView != nullptr ? rate.imageView : instance.GetImageView(rate.attachment);
    if (view == nullptr) {
        return;
    }
    // The shading-rate image is addressed through its first plane, and the same aspect must be
    // used for the address and both strides so that they describe the same memory.
    GpuSrdSetVrsImageBaseAddrEncode(encoder, view->GetImageAddress(ASPECT_PLANE_0), bit);
    GpuSrdSetVrsImageRowStrideEncode(encoder, view->GetLineRowStride(ASPECT_PLANE_0), bit);
    GpuSrdSetVrsImageSurfaceStrideEncode(encoder, view->GetSurfaceStride(ASPECT_PLANE_0), bit);
    GpuSrdSetVrsImageWidthEncode(encoder, view->GetWidth(), bit);
    GpuSrdSetVrsImageHeightEncode(encoder, view->GetHeight(), bit);
    GpuSrdSetVrsImageDepthEncode(encoder, view->GetLayerCount(), bit);
    GpuSrdSetVrsImageLayoutEncode(encoder, static_cast<GpuSrdVrsImageLayout>(0), bit);
}

}  // namespace Core
