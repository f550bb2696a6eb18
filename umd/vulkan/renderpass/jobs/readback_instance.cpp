/*
 * Chooses how a subpass's attachments are loaded back into the tile and encodes the descriptors
 * that do it. DetermineReadbackMode sorts the readback mask into per-mode masks and counts, and
 * Initiate then acts on whichever mask is set. Colours given to the binning job are recorded
 * separately by ConfigBinningJobReadback. On the bypass path ConfigPso, ConfigPfd and
 * CopyTsharpFromImageView all work from the same mask and texture count, and must agree on the
 * order of the textures. The mode has to be determined and the render area set before any of the
 * configuring methods run.
 */
#include "umd/vulkan/renderpass/jobs/readback_instance.h"

#include "umd/desc/bsd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/fbd.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/rtd.h"
#include "umd/desc/sbd.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/renderpass/jobs/fbd_write_surface.h"
#include "umd/utils/secure/securec.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/renderpass/render_target_state.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

// A readback mask keeps colour location i in bit i, for locations 0 to 7, and uses bits 8 and 9
// for depth and stencil.
constexpr uint32_t COLOR_BITS = 0xFF;
constexpr uint32_t DEPTH_STENCIL_BITS = 0x300;
constexpr uint32_t COLOR_LOCATIONS = 8;
constexpr uint32_t ALL_CHANNELS = 15;
constexpr uint32_t ONE_CHANNEL = 1;
constexpr uint32_t SAMPLE_MASK_ALL = 0xFFFF;
// No interpolated attribute: the prefetch reads at the fragment's position.
constexpr uint32_t ATTR_NONE = 127;
// Words of tile output a target takes in the fragment stage.
constexpr uint32_t DEPTH_STENCIL_OUTPUT = 2;
constexpr uint32_t COLOR_OUTPUT = 4;
constexpr uint32_t WIDE_COLOR_OUTPUT = 8;
// Sampler of the fetches: clamp to edge, unnormalised, nearest mip.
constexpr uint32_t ADDRESS_CLAMP_TO_EDGE = 2;
constexpr uint32_t MIPMAP_NEAREST = 2;
// The view format that reads a packed depth-stencil texel as both.
constexpr uint32_t PACKED_DEPTH_STENCIL_VIEW_FORMAT = 129;
constexpr uint32_t IDENTITY_SWIZZLE[4] = {0, 1, 2, 3};
constexpr uint32_t COMBINED_DEPTH_WRITE_FORMAT = 3;
constexpr unsigned ASPECT_DEPTH = VK_IMAGE_ASPECT_DEPTH_BIT;
constexpr unsigned ASPECT_STENCIL = VK_IMAGE_ASPECT_STENCIL_BIT;
// Descriptor addresses are stored in units of 16 bytes, so 0x1230 is written as 0x123.
constexpr unsigned TEXTURE_ADDRESS_SHIFT = 4;

using A = CommandAreaFrameShader;

// The result is in bits, as the encoders expect; a caller that needs a byte position divides it by
// 8.
unsigned RenderTargetBit(uint32_t i)
{
    return EncUtil::ToBits(
        static_cast<unsigned>(CommandAreaRender::RENDER_TARGET_OFFSET + CommandAreaRender::RENDER_TARGET_BYTES * i));
}

}  // namespace

// A packed D24_UNORM_S8_UINT view answers false because one fetch brings back both aspects. So
// does a mask with just one of the two, or a missing view.
bool ReadbackInstanceInternal::DesireSeparateStencilReadback(uint32_t mask) const
{
    const ImageView* view = ViewAt(m_depthStencilAttachment);
    return HasDepthAndStencil(mask) && view != nullptr && view->GetFormat() == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Only the chosen mode's masks and counts are written and nothing clears the others, so this
// relies on their initial zeros. The order of the tests matters: a YUV output is taken out before
// the target count is looked at.
void ReadbackInstanceInternal::DetermineReadbackMode(bool noResolveInSubpass, bool areaCoversFrame)
{
    const uint32_t colors = PopCount(m_readbackMask & COLOR_BITS);
    // Counts fetches, not aspects. With both aspects in the mask, D24_UNORM_S8_UINT gives 1 and
    // D32_SFLOAT_S8_UINT gives 2.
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
    // The limit is eight fetches. Six colours with a two-plane depth-stencil make 8 and stay on
    // the bypass path, while seven colours make 9 and come here. Eight colours alone also stay on
    // the bypass path, so this branch always has depth or stencil in the mask.
    if (DesireBinningJobReadback(colors, depthStencil)) {
        // The work is split: colours go to the binning job, while depth and stencil stay with the
        // bypass draw. The texture count must then cover depth and stencil alone, or the prefetch
        // stage would expect descriptors that are not copied.
        m_binningJobMask = m_readbackMask & COLOR_BITS;
        m_bypassMask = m_readbackMask & DEPTH_STENCIL_BITS;
        m_binningJobCount = colors;
        m_bypassTextureCount = depthStencil;
        return;
    }
    m_bypassMask = m_readbackMask;
    m_bypassTextureCount = colors + depthStencil;
}

ErrorCode ReadbackInstanceInternal::Initiate(CommandAreaFrameShader* area, CommandAreaRender* render, uint32_t subpass,
                                             CommandMemAllocator& memory, const Device* device)
{
    // Without an area there is nowhere to put a pre-frame draw, and that counts as success.
    if (area == nullptr) {
        return EC_SUCCESS;
    }
    // In binning-job mode this branch handles the depth and stencil part. The colours are not
    // touched here, so the caller must also run ConfigBinningJobReadback when
    // NeedBinningJobReadback says so.
    if (m_bypassMask != 0) {
        ConfigBypass(area);
        return EC_SUCCESS;
    }
    if (m_nonBypassMask != 0) {
        return ConfigNonBypass(area, memory, device);
    }
    if (m_dmaMask != 0) {
        ConfigDma(area, render);
        if (subpass != NO_SUBPASS) {
            KREL_LOG_DEBUG(LOG_MODULE_CORE, "In subpass %u : ", subpass);
        }
        KREL_LOG_INFO(LOG_MODULE_CORE, "Readback initiates in DMA fashion");
    }
    return EC_SUCCESS;
}

// Adds up the tile output in words. Depth and stencil in two planes plus one ordinary colour take
// 2 + 2 + 4 = 8. A packed depth-stencil plus one colour with all channels of 32 bits takes 2 + 2 -
// 2 + 8 = 10.
uint32_t ReadbackInstanceInternal::BypassOutputSize() const
{
    uint32_t size = 0;
    size += HasDepth(m_bypassMask) ? DEPTH_STENCIL_OUTPUT : 0;
    size += HasStencil(m_bypassMask) ? DEPTH_STENCIL_OUTPUT : 0;
    // A packed view's texel carries both.
    const ImageView* depthStencil = ViewAt(m_depthStencilAttachment);
    if (depthStencil != nullptr && depthStencil->GetFormat() == VK_FORMAT_D24_UNORM_S8_UINT &&
        HasDepthAndStencil(m_bypassMask)) {
        size -= DEPTH_STENCIL_OUTPUT;
    }
    for (uint32_t i = 0; i < COLOR_LOCATIONS && i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        const ImageView* view = ViewAt(m_colorAttachments[i]);
        // A location whose view is missing adds nothing, even if its bit is set.
        if ((m_bypassMask & (1U << i)) != 0 && view != nullptr) {
            size += FormatQuery::AreAllChannels32Bits(view->GetFormat()) ? WIDE_COLOR_OUTPUT : COLOR_OUTPUT;
        }
    }
    return size;
}

void ReadbackInstanceInternal::ConfigPso(FrameShaderEncoder& encoder, unsigned psoBit) const
{
    // The same size goes into both the Fsd and the Dsd below, so it is computed once to keep the
    // two equal.
    const uint32_t size = BypassOutputSize();
    const bool multisampled = m_pipelineSampleCount > 1;
    // This mode follows the pipeline's sample count, while ConfigPfd picks its load operation from
    // the view's own count. The two may differ: a single-sampled view under a four-sample pipeline
    // gets the plain load with sample shading on.
    const uint32_t msaa = MapSampleCountToMsaaMode(m_pipelineSampleCount);
    // One viewport matches FrameShaderDraw::Write, which fills in viewport 0 and no other.
    GpuPsoSetNumVpEncode(encoder, 1U, psoBit);
    GpuPsoSetFsEnableEncode(encoder, GpuPsoFsEnable{1}, psoBit);
    for (uint32_t i = 0; i < COLOR_LOCATIONS; ++i) {
        // Locations outside the mask get no write mask here, since this draw has nothing to load
        // into them.
        if ((m_bypassMask & (1U << i)) != 0) {
            GpuBsdSetColorWriteMaskEncode(encoder, ALL_CHANNELS, GpuPsoGetBsdArrayElemOffset(i, psoBit));
        }
    }
    const unsigned isd = GpuPsoGetIsdOffset(psoBit);
    GpuIsdSetSampleMaskEncode(encoder, SAMPLE_MASK_ALL, isd);
    GpuIsdSetBypassEnableEncode(encoder, GpuIsdBypassEnable{1}, isd);
    // Sample shading is set in the Isd, Fsd and Dsd under the same condition. Change the three
    // together.
    if (multisampled) {
        GpuIsdSetSampleShadingEncode(encoder, GpuIsdSampleShading{1}, isd);
    }
    GpuIsdSetMsaaModeEncode(encoder, static_cast<GpuIsdMsaaMode>(msaa), isd);
    if (m_bypassTextureCount != 0) {
        ConfigPfd(encoder, isd);
        // ConfigPfd fills the prefetch elements from 0 up to this count, so the number announced
        // and the elements written come from the same field.
        GpuIsdSetNumPrefetchAttrEncode(encoder, m_bypassTextureCount, isd);
    }
    const unsigned fsd = GpuPsoGetFsdOffset(psoBit);
    GpuFsdSetSimdModeEncode(encoder, GpuFsdSimdMode{1}, fsd);
    GpuFsdSetFrameShaderEncode(encoder, GpuFsdFrameShader{1}, fsd);
    GpuFsdSetOutputSizeEncode(encoder, size, fsd);
    if (multisampled) {
        GpuFsdSetSampleShadingEncode(encoder, GpuFsdSampleShading{1}, fsd);
    }
    // The field holds the colour targets; depth and stencil are the Dsd's.
    GpuFsdSetRtMaskEncode(encoder, m_bypassMask & COLOR_BITS, fsd);
    const unsigned dsd = GpuPsoGetDsdOffset(psoBit);
    GpuDsdSetFrameShaderEnableEncode(encoder, GpuDsdFrameShaderEnable{1}, dsd);
    GpuDsdSetOBypassModeEnableEncode(encoder, GpuDsdOBypassModeEnable{1}, dsd);
    GpuDsdSetDepthDataSourceEncode(encoder, GPU_DSD_DEPTH_SOURCE_DEFAULT, dsd);
    // Depth and stencil are enabled separately, so an aspect that is not read back is not marked
    // as an output of this draw.
    if (HasDepth(m_bypassMask)) {
        GpuDsdSetODepthEnableEncode(encoder, GpuDsdODepthEnable{1}, dsd);
    }
    if (HasStencil(m_bypassMask)) {
        GpuDsdSetOStencilEnableEncode(encoder, GpuDsdOStencilEnable{1}, dsd);
    }
    if (!HasColor(m_bypassMask)) {
        GpuDsdSetLzEndPipeEncode(encoder, GpuDsdLzEndPipe{1}, dsd);
    }
    GpuDsdSetPrefetchAttrEnableEncode(encoder, GpuDsdPrefetchAttrEnable{1}, dsd);
    GpuDsdSetFsOutputSizeEncode(encoder, size, dsd);
    if (multisampled) {
        GpuDsdSetSampleShadingEncode(encoder, GpuDsdSampleShading{1}, dsd);
    }
    const unsigned rsd = GpuPsoGetRsdOffset(psoBit);
    GpuRsdSetReadBackDrawEncode(encoder, 1U, rsd);
    GpuRsdSetProvokingVertexEncode(encoder, GPU_RSD_PROVOKING_VERTEX_DEFAULT, rsd);
    // The multisample mode and the sample mask repeat the values in the Isd, because both records
    // describe the same draw.
    GpuRsdSetMsaaModeEncode(encoder, static_cast<GpuRsdMsaaMode>(msaa), rsd);
    GpuRsdSetPrimitiveTypeEncode(encoder, GPU_RSD_PRIMITIVE_TRIANGLES, rsd);
    GpuRsdSetSampleMaskEncode(encoder, SAMPLE_MASK_ALL, rsd);
}

// Slot k fetches texture k, so the order here must be that of CopyTsharpFromImageView: colours by
// rising location, then depth, then a separate stencil. Mask 0x305 on a D32_SFLOAT_S8_UINT view
// gives slots 0 and 1 to colours 0 and 2, slot 2 to depth and slot 3 to stencil.
void ReadbackInstanceInternal::ConfigPfd(FrameShaderEncoder& encoder, unsigned isdBit) const
{
    const ImageView* firstColor = nullptr;
    // The first colour view found decides the load operation for every colour slot, which relies
    // on the colour attachments sharing one sample count.
    for (uint32_t i = 0; i < m_colorAttachmentCount && m_colorAttachments != nullptr && firstColor == nullptr; ++i) {
        firstColor = ViewAt(m_colorAttachments[i]);
    }
    const ImageView* depthStencil = ViewAt(m_depthStencilAttachment);
    uint32_t k = 0;
    const auto element = [&](const ImageView* relevant, GpuPfdBypassDestination destination) {
        // Keeps the elements within the count that ConfigPso announces and the area was sized for.
        if (k >= m_bypassTextureCount) {
            return;
        }
        const unsigned pfd = GpuIsdGetPfdArrayElemOffset(k, isdBit);
        GpuPfdSetAttrIndexEncode(encoder, ATTR_NONE, pfd);
        GpuPfdSetInterpolationModeEncode(encoder, GPU_PFD_INTERPOLATION_LINEAR, pfd);
        GpuPfdSetTsharpEncode(encoder, k, pfd);
        // A colour fetch writes all four channels, whereas a depth or stencil fetch delivers a
        // single value.
        GpuPfdSetWriteMaskEncode(encoder, destination == GPU_PFD_BYPASS_COLOR ? ALL_CHANNELS : ONE_CHANNEL, pfd);
        GpuPfdSetBypassDestinationEncode(encoder, destination, pfd);
        // A missing view is treated as single-sampled. From two samples up, each sample is loaded
        // at its own location, so its stored value is kept apart from the others.
        if (relevant == nullptr || relevant->GetSamples() < 2) {
            GpuPfdSetSampleOpEncode(encoder, GPU_PFD_SAMPLE_OP_LOAD, pfd);
        } else {
            GpuPfdSetSampleOpEncode(encoder, GPU_PFD_SAMPLE_OP_LOAD_SAMPLE, pfd);
            GpuPfdSetInterpolationLocationEncode(encoder, GPU_PFD_LOCATION_SAMPLE, pfd);
        }
        ++k;
    };
    for (uint32_t i = 0; i < COLOR_LOCATIONS; ++i) {
        if ((m_bypassMask & (1U << i)) != 0) {
            element(firstColor, GPU_PFD_BYPASS_COLOR);
        }
    }
    if (HasDepthOrStencil(m_bypassMask)) {
        // A packed view with both aspects gets just this one element, aimed at depth. If stencil
        // alone is read back, this element carries it and the separate one below is not added.
        element(depthStencil, HasDepth(m_bypassMask) ? GPU_PFD_BYPASS_DEPTH : GPU_PFD_BYPASS_STENCIL);
    }
    if (DesireSeparateStencilReadback(m_bypassMask)) {
        element(depthStencil, GPU_PFD_BYPASS_STENCIL);
    }
}

void ReadbackInstanceInternal::PatchTsharp(GpuTsharp& tsharp, uint32_t format)
{
    if (format == VK_FORMAT_D24_UNORM_S8_UINT) {
        GpuTsharpSetViewFormat(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::ViewFormat>>(
                                            PACKED_DEPTH_STENCIL_VIEW_FORMAT));
        // The copied descriptor may hold the view's own component mapping. The identity mapping
        // replaces it so that the packed components arrive in their stored order.
        GpuTsharpSetCompSwzlR(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::CompSwzlR>>(
                                           IDENTITY_SWIZZLE[0]));
        GpuTsharpSetCompSwzlG(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::CompSwzlG>>(
                                           IDENTITY_SWIZZLE[1]));
        GpuTsharpSetCompSwzlB(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::CompSwzlB>>(
                                           IDENTITY_SWIZZLE[2]));
        GpuTsharpSetCompSwzlA(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::CompSwzlA>>(
                                           IDENTITY_SWIZZLE[3]));
        GpuTsharpSetDefaultCompSwiz(&tsharp,
                                    static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::DefaultCompSwiz>>(1));
    } else if (format == VK_FORMAT_X8_D24_UNORM_PACK32) {
        // This format has no stencil, so the view format is changed and the component mapping
        // stays as copied.
        GpuTsharpSetViewFormat(&tsharp, static_cast<DescLayout::ResourceArg<DescLayout::Tsharp::ViewFormat>>(
                                            PACKED_DEPTH_STENCIL_VIEW_FORMAT));
    }
}

void ReadbackInstanceInternal::CopyTsharpFromImageView(GpuTsharp* table) const
{
    uint32_t k = 0;
    const auto copy = [&](const ImageView& view, const DescriptorInfo* source, bool patch) {
        // A missing source descriptor is skipped without using up a table entry, so the entries
        // written stay contiguous.
        if (k >= m_bypassTextureCount || source == nullptr) {
            return;
        }
        // The patches below act on this copy in the area, so the view's own descriptor stays
        // unchanged for its other users.
        GpuTsharp& target = table[k++];
        (void)memcpy_s(target.bytes, GPU_TSHARP_BYTES, source->descriptor, GPU_TSHARP_BYTES);
        if (patch) {
            PatchTsharp(target, view.GetFormat());
        }
        // Runs after the format patch, so it sees the descriptor with its final view format.
        ResourcesConstraint::PatchTsharpForReadback(target, m_layer, view);
    };
    for (uint32_t i = 0; i < COLOR_LOCATIONS && i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        const ImageView* view = ViewAt(m_colorAttachments[i]);
        if ((m_bypassMask & (1U << i)) != 0 && view != nullptr) {
            copy(*view, view->GetTextureDescAddress(), false);
        }
    }
    const ImageView* depthStencil = ViewAt(m_depthStencilAttachment);
    if (depthStencil == nullptr || !HasDepthOrStencil(m_bypassMask)) {
        return;
    }
    if (HasDepth(m_bypassMask)) {
        copy(*depthStencil, depthStencil->GetTextureDescAddress(), true);
        // The one packed descriptor already covers stencil. Going on would ask for a second entry,
        // which the texture count does not include.
        if (depthStencil->GetFormat() == VK_FORMAT_D24_UNORM_S8_UINT) {
            return;
        }
    }
    if (HasStencil(m_bypassMask)) {
        copy(*depthStencil, depthStencil->GetStencilTextureDescAddress(), true);
    }
}

// Writes the pipeline state and the draw record first, then the textures, the sampler and the
// table entries that point to them. The render area must have been set, as it becomes the viewport
// of the draw.
void ReadbackInstanceInternal::ConfigBypass(CommandAreaFrameShader* area) const
{
    // The encoder has to span the texture descriptors too, so it is sized with the same count that
    // bounds the table copy.
    FrameShaderEncoder encoder = FrameShaderDraw::EncoderOf(area, m_bypassTextureCount);
    const uint64_t base = FrameShaderDraw::AddressOf(area);
    ConfigPso(encoder, EncUtil::ToBits(A::PSO));
    FrameShaderDraw::Write(area, A::PRE_FRAME_DCD, base + A::PSO, m_renderArea);
    if (m_bypassTextureCount == 0) {
        return;
    }
    uint8_t* bytes = FrameShaderDraw::BytesOf(area);
    CopyTsharpFromImageView(reinterpret_cast<GpuTsharp*>(bytes + A::TEXTURES));
    auto* sampler = reinterpret_cast<GpuSsharp*>(bytes + A::SAMPLER);
    GpuSsharpSetAddressModeU(sampler, ADDRESS_CLAMP_TO_EDGE);
    GpuSsharpSetAddressModeV(sampler, ADDRESS_CLAMP_TO_EDGE);
    GpuSsharpSetAddressModeW(sampler, ADDRESS_CLAMP_TO_EDGE);
    // Unnormalised coordinates let a fragment position be used directly: (10.5, 3.5) selects texel
    // (10, 3) whatever the size of the image.
    GpuSsharpSetUnnormalizedCoords(sampler, 1);
    GpuSsharpSetSeamlessCubemap(sampler, 1);
    GpuSsharpSetMipmapMode(sampler, MIPMAP_NEAREST);
    // The shift and the 32-bit cast drop any bits that do not fit, so textures and sampler must be
    // aligned to 16 bytes and lie below 2^36.
    const unsigned sbd = GpuDscGetFsSbdOffset(EncUtil::ToBits(A::DSC));
    EncUtil::SetDesc<DescLayout::Sbd::TsharpAddr>(
        encoder, static_cast<uint32_t>((base + A::TEXTURES) >> TEXTURE_ADDRESS_SHIFT), sbd);
    EncUtil::SetDesc<DescLayout::Sbd::TsharpCount>(encoder, m_bypassTextureCount, sbd);
    EncUtil::SetDesc<DescLayout::Sbd::SsharpAddr>(
        encoder, static_cast<uint32_t>((base + A::SAMPLER) >> TEXTURE_ADDRESS_SHIFT), sbd);
    EncUtil::SetDesc<DescLayout::Sbd::SsharpCount>(encoder, 1U, sbd);
}

// Only the first colour attachment is handed on, as the YUV output.
ErrorCode ReadbackInstanceInternal::ConfigNonBypass(CommandAreaFrameShader* area, CommandMemAllocator& memory,
                                                    const Device* device) const
{
    ImageView* view = m_colorAttachmentCount != 0 && m_colorAttachments != nullptr ? ViewAt(m_colorAttachments[0])
                                                                                    : nullptr;
    const TransferHooks* hooks = GetTransferHooks();
    // Starting from failure means that a missing device, view or hook is reported just like a hook
    // that failed.
    ErrorCode result = EC_FAILURE;
    if (device != nullptr && view != nullptr && hooks != nullptr && hooks->yuvPreFrameShader != nullptr) {
        result = hooks->yuvPreFrameShader(*device, m_allocator, memory, *view, area, m_renderArea);
    }
    // A tile left unread would be written back over the image: the
    // recording fails instead.
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Config yuv readback shader failed.");
    }
    return EC_SUCCESS;
}

void ReadbackInstanceInternal::ConfigDma(CommandAreaFrameShader* area, CommandAreaRender* render) const
{
    ConfigBypass(area);
    if (render == nullptr) {
        return;
    }
    // The same clamped count bounds the loop and later sizes the encoder over the render command
    // area.
    const uint32_t count = m_colorAttachmentCount < COLOR_LOCATIONS ? m_colorAttachmentCount : COLOR_LOCATIONS;
    for (uint32_t i = 0; i < count && m_colorAttachments != nullptr; ++i) {
        ImageView* view = ViewAt(m_colorAttachments[i]);
        auto* rtd = reinterpret_cast<GpuRtd*>(render->bytes + RenderTargetBit(i) / 8);
        // A target with writeback already enabled is left alone, so the surface in its record is
        // not replaced.
        if ((m_dmaMask & (1U << i)) != 0 && view != nullptr && GpuRtdGetWritebackEnable(rtd) == 0) {
            ImageBlockCompress::EnhanceRtdForDmaReadback(rtd, *view, i, m_pipelineSampleCount);
        }
    }
    ImageView* view = ViewAt(m_depthStencilAttachment);
    if (view == nullptr || !HasDepthOrStencil(m_dmaMask)) {
        return;
    }
    PayloadEncoder<2, void> encoder(nullptr, render->bytes,
                                    static_cast<unsigned long>(CommandAreaRender::GetCommandAreaRenderSize(count, 0)), 0);
    const unsigned bit = EncUtil::ToBits(static_cast<unsigned>(CommandAreaRender::FRAME_BUFFER_OFFSET));
    auto* fbd = reinterpret_cast<GpuFbd*>(render->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);
    const uint32_t format = view->GetFormat();
    const bool packed = format == VK_FORMAT_D24_UNORM_S8_UINT;
    // In a packed format stencil shares the depth surface, so a request for stencil alone must
    // also go through the depth fields.
    if (HasDepth(m_dmaMask) || (packed && HasStencil(m_dmaMask))) {
        const uint32_t writeFormat = FormatQuery::GetDepthWriteFormat(format);
        if (GpuFbdGetDepthWritebackEnable(fbd) == 0) {
            GpuFbdSetDepthWriteFormatEncode(encoder, static_cast<GpuFbdDepthWriteFormat>(writeFormat), bit);
            EncodeDepthWriteSurface(encoder, *view, bit);
            ImageBlockCompress::EnhanceFbdForDmaReadback(fbd, *view);
        }
        // With the combined format the depth surface carries stencil as well. Returning here keeps
        // the separate stencil surface from being encoded on top of it.
        if (writeFormat == COMBINED_DEPTH_WRITE_FORMAT) {
            GpuFbdSetStencilWriteFormatEncode(encoder, GPU_FBD_STENCIL_WRITE_PACKED, bit);
            return;
        }
    }
    if (HasStencil(m_dmaMask) && GpuFbdGetStencilWritebackEnable(fbd) == 0) {
        EncodeStencilWriteSurface(encoder, *view, bit);
        ImageBlockCompress::EnhanceFbdForDmaReadback(fbd, *view);
    }
}

// Records the colours that DetermineReadbackMode moved out of the bypass draw. Nothing to read,
// whether through an empty mask or an empty area, is a success and leaves the command memory
// alone.
ErrorCode ReadbackInstanceInternal::ConfigBinningJobReadback(CommandMemAllocator& memory, HostMemAllocator& host,
                                                             const Device* device, CommandListPool& pool,
                                                             uint32_t viewMask, uint32_t layerCount) const
{
    ImageView* views[TRANSFER_VIEW_SLOTS] = {};
    uint32_t mask = 0;
    for (uint32_t i = 0; i < COLOR_LOCATIONS && i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        ImageView* view = ViewAt(m_colorAttachments[i]);
        if ((m_binningJobMask & (1U << i)) != 0 && view != nullptr) {
            // Views stay at their colour location, with null in the gaps. The mask is rebuilt from
            // the views that exist: 0xFF with no view at location 3 becomes 0xF7, so the hook is
            // never told of a null slot.
            views[i] = view;
            mask |= 1U << i;
        }
    }
    // A copied area would read one column and one row too many, past the
    // image at its edge.  An empty area reads nothing back.
    Range2D area{};
    if (mask == 0 || !InclusiveArea(m_renderArea, area)) {
        return EC_SUCCESS;
    }
    const TransferHooks* hooks = GetTransferHooks();
    // This is also the error returned when the device or the hook is absent, so the readback
    // cannot be dropped unnoticed.
    ErrorCode result = EC_OUT_OF_HOST_MEMORY;
    if (device != nullptr && hooks != nullptr && hooks->readbackAttachments != nullptr) {
        result = hooks->readbackAttachments(*device, host, memory, pool, area, views, mask, m_pipelineSampleCount,
                                            viewMask, layerCount);
    }
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "ReadBack BuildBinning failed.");
    }
    return EC_SUCCESS;
}

// The first colour view present speaks for all of them. Zero means that there is none, which a
// caller must tell apart from a single-sampled target, reported as 1.
uint32_t ReadbackInstanceInternal::GetColorAttachmentSampleCount() const
{
    for (uint32_t i = 0; i < m_colorAttachmentCount && m_colorAttachments != nullptr; ++i) {
        if (const ImageView* view = ViewAt(m_colorAttachments[i])) {
            return view->GetSamples();
        }
    }
    return 0;
}

// Zero again means that there is no view, not that the image is single-sampled.
uint32_t ReadbackInstanceInternal::GetDepthStencilAttachmentSampleCount() const
{
    const ImageView* view = ViewAt(m_depthStencilAttachment);
    return view != nullptr ? view->GetSamples() : 0;
}

}  // namespace Core
