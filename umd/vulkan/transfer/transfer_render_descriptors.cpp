/*
 * Turns a transfer that renders into the descriptors of a frame of its own, plus the tiling job
 * that goes with it. DisposeOfImage aims the encoder at the render area, writes the frame buffer,
 * then either the depth/stencil fields or the colour targets, and last the rendering job that
 * carries the frame buffer's address. DisposeOfTilingJob aims the encoder at the area's base part,
 * writes the tiling job and records the heap address patch. Both move the encoder's target, so a
 * caller that goes on encoding elsewhere has to set its own area again.
 */
#include "umd/vulkan/transfer/transfer_render_descriptors.h"

#include "umd/vulkan/renderpass/yuv_output.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_enhance.h"

#include "umd/desc/fbd.h"
#include "umd/desc/jdh.h"
#include "umd/desc/rjd_tjd.h"
#include "umd/utils/core/bits.h"

namespace Core {

namespace {

constexpr unsigned FBD_BIT = DescLayout::Fbd::AREA_BASE_BIT;
// The encoder counts in bits from the start of the area while the area's layout is in bytes, hence
// the factor 8.
constexpr unsigned RJD_BIT = CommandAreaRender::RENDERING_JOB_OFFSET * 8;
constexpr uint32_t COLOR_BITS_PER_WORD = 32;

}  // namespace

// Without a first view or a render area this returns with nothing written and no error, so the
// caller has to know beforehand that both are present.
template <typename Encoder>
void DisposeOfImage(Encoder& encoder, const TransferImageViewInfo& info)
{
    const ImageView* main = info.renderViews[0];
    if (main == nullptr || info.renderArea == nullptr) {
        return;
    }
    // A fake format replaces the view's own for every decision below: the depth or colour path,
    // the YUV case, the colour words and the raw test.
    const Format format = info.fakeFormat != 0 ? info.fakeFormat : main->GetFormat();
    const bool depthStencil = FormatQuery::IsDepthStencilFormat(format);
    // The frame and the rendering job count colour targets only, so a depth/stencil transfer gives
    // them 0.
    const uint32_t n = depthStencil ? 0 : info.renderViewCount;
    // GLES transfers may write several targets; every other flavour one.
    const uint32_t written = main->GetApiMode() != ApiMode::VULKAN ? info.renderViewCount : 1;
    // A YUV target adds its two planes behind target 0, in the room the
    // builder gave the area for its views; a plane past that room is
    // refused by the encoder rather than written beyond the area.
    const bool yuv = !depthStencil && FormatQuery::IsYuv(format);
    // A Vulkan YUV transfer with renderViewCount 3 has written = 1 but targets = 3: the loop below
    // visits slot 0 only, and the other two slots are room for the planes. Depth/stencil still
    // sizes the area for one target.
    const uint32_t targets = depthStencil ? 1 : (yuv && info.renderViewCount > written ? info.renderViewCount : written);
    CommandAreaRender* area = info.renderArea;
    encoder.SetCmdArea(area, CommandAreaRender::GetCommandAreaRenderSize(targets, 0), 0);
    GpuFbd* fbd = reinterpret_cast<GpuFbd*>(area->bytes + CommandAreaRender::FRAME_BUFFER_OFFSET);

    // Rounded up to whole words: a 16-bit pixel takes 1 word, a 64-bit pixel 2 and a 96-bit pixel
    // 3.
    const uint32_t colorWords =
        depthStencil ? 0 : Utils::DivCeil(FormatQuery::GetBitsPerPixel(format), COLOR_BITS_PER_WORD);
    const uint32_t factor = depthStencil ? FormatQuery::GetDepthStencilFactor(format) : 0;
    const uint32_t samples = main->GetSamples();
    // The region's maxima are inclusive; the frame's area is not.
    const Range2D& range = info.region.range;
    // For example, x0 = 0 and x1 = 63 become the half-open span 0 to 64. The frame info holds a
    // pointer to this local, which is good only until the function returns.
    const Range2D region = {range.x0, range.y0, range.x1 + 1, range.y1 + 1};
    const FbdConfigInfo frame = {info.region.width,
                                 info.region.height,
                                 colorWords,
                                 factor,
                                 n,
                                 samples,
                                 main->GetLayerCount(),
                                 &region,
                                 reinterpret_cast<uint64_t>(fbd),
                                 SubpassRecorder::ComputeEffectiveTileSize(n, samples, colorWords, factor),
                                 false,
                                 false,
                                 info.oneBinEnable,
                                 main->GetApiMode()};
    SubpassRecorder::ConfigFbdFrame(encoder, FBD_BIT, frame);
    if (info.frameShaderArea != nullptr) {
        if (yuv) {
            GpuFbdSetPostFrameEncode(encoder, GPU_FBD_POST_FRAME_SHADER, FBD_BIT);
        } else {
            GpuFbdSetPreFrameEncode(encoder, GPU_FBD_PRE_FRAME_SHADER, FBD_BIT);
        }
        // The area opens with its draw descriptor.
        GpuFbdSetFrameShaderDcdPtrEncode(encoder, reinterpret_cast<uint64_t>(info.frameShaderArea), FBD_BIT);
        GpuFbdSetDepthCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(1), FBD_BIT);
        GpuFbdSetPreFrameTexcoordModeEncode(encoder, static_cast<GpuFbdPreFrameTexcoordMode>(info.preFrameTexcoordMode),
                                            FBD_BIT);
        // The barrier sits in the header of the rendering job, so it is addressed from RJD_BIT,
        // unlike the frame-buffer fields above.
        GpuJdhSetJobBarrierEncode(encoder, GPU_JDH_JOB_BARRIER_SET, GpuRjdGetRenderJdhOffset(RJD_BIT));
    }

    if (depthStencil) {
        const uint32_t aspect = main->GetAspect();
        // The view's aspect decides which half is touched: a view with the depth bit alone clears
        // and stores depth, while stencil gets "don't care" for both load and store.
        const bool depth = (aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
        const bool stencil = (aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
        const DepthStencilConfigInfo fields = {
            main,
            depth ? ATTACHMENT_STORE_OP_STORE : ATTACHMENT_STORE_OP_DONT_CARE,
            stencil ? ATTACHMENT_STORE_OP_STORE : ATTACHMENT_STORE_OP_DONT_CARE,
            depth ? ATTACHMENT_LOAD_OP_CLEAR : ATTACHMENT_LOAD_OP_DONT_CARE,
            stencil ? ATTACHMENT_LOAD_OP_CLEAR : ATTACHMENT_LOAD_OP_DONT_CARE,
            &info.clearValues,
            0};
        SubpassRecorder::ConfigFbdDepthStencil(encoder, FBD_BIT, fields);
        if (info.renderViews[0] != nullptr) {
            ImageBlockCompress::EnhanceFbd(fbd, *info.renderViews[0], info.compressMode == COMPRESS_MODE_DECOMPRESS);
        }
    } else {
        // The second bound keeps the index inside renderViews even when the view count is larger
        // than the array.
        for (uint32_t i = 0; i < written && i < TransferImageViewInfo::RENDER_VIEWS; ++i) {
            // A slot left empty below the highest target keeps its
            // render target unwritten.
            if (info.renderViews[i] == nullptr) {
                continue;
            }
            const RtdConfigInfo target = {info.renderViews[i],
                                          ATTACHMENT_STORE_OP_STORE,
                                          ATTACHMENT_LOAD_OP_CLEAR,
                                          i,
                                          0,
                                          i,
                                          &info.clearValues,
                                          VK_IMAGE_ASPECT_COLOR_BIT,
                                          info.ditheringEnabled,
                                          true};
            const unsigned bit = GetRtdOffset(i);
            // With a fake format, slot 0 is written from the transfer info instead of by the
            // shared writer; higher slots still go through ConfigRtd.
            if (i == 0 && info.fakeFormat != 0) {
                RenderpassConstraint::PatchRtdForTransfer(encoder, bit, info);
            } else {
                SubpassRecorder::ConfigRtd(encoder, bit, target);
            }
            // Both patches concern slot 0 alone and run after its descriptor has been written,
            // since they adjust or extend that result.
            if (i == 0) {
                if (yuv) {
                    Yuv::PatchRt1Rt2(encoder, bit, target, SubpassRecorder::ConfigRtd);
                }
                if (info.needPatchComponentMapping) {
                    RenderpassConstraint::PatchRtdSwizzleForTransfer(encoder, bit, info);
                }
            }
            // A target written in another format than its image's, or
            // rewritten plain, is written raw.
            ImageView* view = info.renderViews[i];
            if (view != nullptr && view->GetImage() != nullptr) {
                const bool raw = view->GetImage()->GetRealFormat() != format ||
                                 info.compressMode == COMPRESS_MODE_DECOMPRESS;
                GpuRtd* rtd = reinterpret_cast<GpuRtd*>(area->bytes + CommandAreaRender::RENDER_TARGET_OFFSET +
                                                        CommandAreaRender::RENDER_TARGET_BYTES * i);
                ImageBlockCompress::EnhanceRtd(rtd, view, view->GetSamples(), i, raw);
            }
        }
    }
    // Read back from the descriptor itself, so it also takes account of whatever the writers above
    // left there, and not just of whether a frame-shader area was given. With that area the enable
    // has already been set.
    if (GpuFbdGetPostFrame(fbd) == GPU_FBD_POST_FRAME_NONE && GpuFbdGetPreFrame(fbd) == GPU_FBD_PRE_FRAME_NONE) {
        GpuFbdSetDepthCleanTileWriteEnableEncode(encoder, static_cast<GpuFbdDepthCleanTileWriteEnable>(1), FBD_BIT);
    }
    const RjdConfigInfo job = {info.renderJobIndex, 0, n, reinterpret_cast<uint64_t>(fbd), false, false, 0, false, 0, 0};
    SubpassRecorder::ConfigRjd(encoder, RJD_BIT, job);
}

template <typename Encoder>
ErrorCode DisposeOfTilingJob(Encoder& encoder, CommandListPool& pool, CommandMemAllocator& memory,
                             CommandAreaRender* area, const JitMem& jit, uint32_t jobIndex, uint32_t subQueueId)
{
    (void)subQueueId;
    if (area == nullptr) {
        return EC_FAILURE;
    }
    // Only the base part is opened to the encoder, since the tiling job needs none of the target
    // slots behind it.
    encoder.SetCmdArea(area, CommandAreaRender::BASE_BYTES, 0);
    // Written before the patch is recorded, because the DMA job later puts the heap address into
    // this descriptor. If recording the patch fails, the tiling job stays in the area and the
    // caller gets the error.
    SubpassRecorder::ConfigTilingJob(encoder, 0, area, jit, jobIndex);
    HostMemAllocator host;
    CommandAreaRender* const areas[1] = {area};
    return SubpassRecorder::EmitHeapAddressPatch(pool, memory, jit, areas, 1, host, "");
}

// The templates are defined in this source file, so other units can link only against the
// instantiations listed here; another encoder type needs its own pair.
template void DisposeOfImage<AreaEncoder>(AreaEncoder&, const TransferImageViewInfo&);
template ErrorCode DisposeOfTilingJob<AreaEncoder>(AreaEncoder&, CommandListPool&, CommandMemAllocator&,
                                                   CommandAreaRender*, const JitMem&, uint32_t, uint32_t);

}  // namespace Core
