// The VRLC fields of render-target, frame-buffer and texture descriptors.
#include "umd/desc/fbd.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rtd.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_enhance.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

namespace {

constexpr Format FORMAT_D32_SFLOAT_S8_UINT = 130;
constexpr uint32_t ASPECT_STENCIL = 4;
constexpr uint32_t ASPECT_PLANE_1 = 0x20;
// Beyond this render-target index the hardware compresses no 4-sample
// target.
constexpr uint32_t LAST_COMPRESSED_4X_RT = 7;
constexpr uint32_t DEPTH_INTERNAL_FORMAT_RAW_4X = 2;
constexpr uint32_t DEPTH_WRITE_FORMAT_RAW_4X = 0;

// Callers test this before any enhance-flag access, because the view's flag getters and setters
// dereference its image pointer without a check.
bool HasImage(const ImageView& view)
{
    return view.GetImage() != nullptr;
}

// Makes the target write uncompressed in raw mode: compression off, no header address, raw mode
// on. The reverse flag set at the end belongs to the image, so the image's other views see it too.
void RawFallbackRtd(GpuRtd* rtd, ImageView& view)
{
    GpuRtdSetCompressionEnable(rtd, static_cast<GpuRtdCompressionEnable>(0));
    GpuRtdSetHeaderAddress(rtd, 0);
    GpuRtdSetVrlcRawModeEn(rtd, static_cast<GpuRtdVrlcRawModeEn>(1));
    view.SetEnhanceInfo<uint8_t>(ENHANCE_FLAG_VRLC_REVERSE, VRLC_REVERSE_BOTH);
}

void RawFallbackFbd(GpuFbd* fbd, ImageView& view)
{
    GpuFbdSetDepthCompressionEnable(fbd, static_cast<GpuFbdDepthCompressionEnable>(0));
    GpuFbdSetDepthHeaderAddress(fbd, 0);
    GpuFbdSetDepthVrlcRawModeEnable(fbd, static_cast<GpuFbdDepthVrlcRawModeEnable>(1));
    view.SetEnhanceInfo<uint8_t>(ENHANCE_FLAG_VRLC_REVERSE, VRLC_REVERSE_BOTH);
}

// Writes the compression state first and lets the special cases below override it, so their order
// matters. Raw mode is set only when compression is enabled as well; with compression disabled the
// function stops after these three fields.
void ConfigRtdInternal(GpuRtd* rtd, ImageView& view, uint32_t sampleCount, bool rawMode, uint32_t rtIndex)
{
    const bool enabled = view.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE);
    const uint64_t header = view.GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_VRLC_HEADER_ADDRESS);
    GpuRtdSetCompressionEnable(rtd, static_cast<GpuRtdCompressionEnable>(enabled ? 1 : 0));
    GpuRtdSetHeaderAddress(rtd, header);
    GpuRtdSetVrlcRawModeEn(rtd, static_cast<GpuRtdVrlcRawModeEn>(enabled && rawMode ? 1 : 0));
    if (!enabled) {
        return;
    }
    // With 4 samples, target 7 stays compressed and target 8 falls back to raw; target 8 with 2
    // samples also stays compressed.
    if (rtIndex > LAST_COMPRESSED_4X_RT && sampleCount == 4) {
        RawFallbackRtd(rtd, view);
    }
    // The raw fallback leaves the header row stride alone, so this also applies to a target that
    // has just fallen back.
    if (view.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_EXTERNAL)) {
        GpuRtdSetHeaderRowStride(rtd, GPU_RTD_HEADER_ROW_STRIDE_EXTERNAL);
    }
    // The feedback flag works once: the first target configured after it is set goes raw, and
    // clearing it image-wide lets later ones compress again.
    if (view.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_FEEDBACK)) {
        RawFallbackRtd(rtd, view);
        view.SetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_FEEDBACK, false);
    }
}

void ConfigFbdInternal(GpuFbd* fbd, ImageView& view, bool rawMode)
{
    const bool enabled = view.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE);
    GpuFbdSetDepthCompressionEnable(fbd, static_cast<GpuFbdDepthCompressionEnable>(enabled ? 1 : 0));
    GpuFbdSetDepthHeaderAddress(fbd, view.GetEnhanceInfo<uint64_t>(ENHANCE_FLAG_VRLC_HEADER_ADDRESS));
    GpuFbdSetDepthVrlcRawModeEnable(fbd, static_cast<GpuFbdDepthVrlcRawModeEnable>(rawMode ? 1 : 0));
    if (!enabled) {
        return;
    }
    // Same one-time handling as for render targets: the request is used up here, for all views of
    // the image.
    if (view.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_FEEDBACK)) {
        RawFallbackFbd(fbd, view);
        view.SetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_FEEDBACK, false);
    }
    // A single-sample view rendered in a 4x frame buffer goes raw when either depth format field
    // holds its listed value. This reads the MSAA mode and both formats back from the descriptor,
    // so they must be filled in before this call.
    if (GpuFbdGetMsaaMode(fbd) == GPU_FBD_MSAA_4X && view.GetSamples() == 1 &&
        (static_cast<uint32_t>(GpuFbdGetDepthInternalFormat(fbd)) == DEPTH_INTERNAL_FORMAT_RAW_4X ||
         static_cast<uint32_t>(GpuFbdGetDepthWriteFormat(fbd)) == DEPTH_WRITE_FORMAT_RAW_4X)) {
        RawFallbackFbd(fbd, view);
    }
}

}  // namespace

void ImageBlockCompress::EnhanceRtd(GpuRtd* rtd, ImageView* view, uint32_t sampleCount, uint32_t rtIndex,
                                    bool rawMode)
{
    // The null tests come first because the later operands dereference both pointers. A target
    // without writeback, or one with the combined depth-stencil format, keeps its descriptor
    // unchanged.
    if (rtd == nullptr || view == nullptr || !HasImage(*view) || GpuRtdGetWritebackEnable(rtd) != 1 ||
        view->GetFormat() == FORMAT_D32_SFLOAT_S8_UINT) {
        return;
    }
    ConfigRtdInternal(rtd, *view, sampleCount, rawMode, rtIndex);
}

// Unlike EnhanceRtd, this tests neither writeback nor the view format, and never asks for raw
// mode.
void ImageBlockCompress::EnhanceRtdForDmaReadback(GpuRtd* rtd, ImageView& view, uint32_t rtIndex,
                                                  uint32_t sampleCount)
{
    if (rtd != nullptr && HasImage(view)) {
        ConfigRtdInternal(rtd, view, sampleCount, false, rtIndex);
    }
}

void ImageBlockCompress::EnhanceFbd(GpuFbd* fbd, ImageView& view, bool rawMode)
{
    if (fbd != nullptr && HasImage(view) && GpuFbdGetDepthWritebackEnable(fbd) == 1) {
        ConfigFbdInternal(fbd, view, rawMode);
    }
}

// Skips the depth writeback test that EnhanceFbd makes, so the fields are written whatever that
// bit says.
void ImageBlockCompress::EnhanceFbdForDmaReadback(GpuFbd* fbd, ImageView& view)
{
    if (fbd != nullptr && HasImage(view)) {
        ConfigFbdInternal(fbd, view, false);
    }
}

// Applies the ordinary target setup, then may override it with the raw fallback. EnhanceRtd
// returns nothing, so the pointer, image and enable tests are repeated here.
void ImageBlockCompress::EnhanceResolveRtd(GpuRtd* rtd, const ImageView& source, ImageView& target,
                                           uint32_t sampleCount, uint32_t rtIndex)
{
    EnhanceRtd(rtd, &target, sampleCount, rtIndex, false);
    if (rtd == nullptr || !HasImage(target) || !target.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE)) {
        return;
    }
    // The size comes from the source's format, not the target's. An 8-bit source goes raw from 2
    // samples up, a 16-bit one only at 4; at 2 samples the 16-bit source stays compressed, and a
    // 32-bit one is not affected by this test.
    const uint32_t bits = FormatQuery::GetBits(FormatQuery::GetViewFormat(source.GetFormat()), 0);
    if ((bits == 8 && sampleCount > 1) || (bits == 16 && sampleCount == 4)) {
        RawFallbackRtd(rtd, target);
    }
}

void ImageBlockCompress::EnhanceResolveFbd(GpuFbd* fbd, ImageView& target)
{
    EnhanceFbd(fbd, target, false);
    // Every multisampled mode ends in the raw fallback; only 1x keeps what EnhanceFbd wrote.
    if (fbd != nullptr && HasImage(target) && target.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE) &&
        GpuFbdGetMsaaMode(fbd) != GPU_FBD_MSAA_1X) {
        RawFallbackFbd(fbd, target);
    }
}

void ImageBlockCompress::EnhanceTsharp(const Image& image, uint32_t aspect, GpuTsharp& tsharp)
{
    // The stencil descriptor of this format is left as the caller built it, with no compression
    // fields written.
    if (aspect == ASPECT_STENCIL && image.GetRealFormat() == FORMAT_D32_SFLOAT_S8_UINT) {
        return;
    }
    const bool enabled = image.GetEnhanceInfo<bool>(ENHANCE_FLAG_VRLC_ENABLE, 0, 0);
    EnhanceFlag headerFlag = ENHANCE_FLAG_VRLC_HEADER_ADDRESS;
    // Each plane of a YUV image has its own header. Plane 1 takes the second address and any other
    // aspect the first; other formats use the single image header.
    if (FormatQuery::IsYuv(image.GetRealFormat())) {
        headerFlag = aspect == ASPECT_PLANE_1 ? ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS1
                                              : ENHANCE_FLAG_VRLC_YUV_HEADER_ADDRESS0;
    }
    GpuTsharpSetCompressionEnable(&tsharp, enabled ? GPU_TSHARP_COMPRESSION_ON : GPU_TSHARP_COMPRESSION_OFF);
    // The flags are read at level 0, layer 0, whatever subresource the descriptor covers, and the
    // header address is written even when compression is off.
    GpuTsharpSetHeaderAddress(&tsharp, image.GetEnhanceInfo<uint64_t>(headerFlag, 0, 0));
}

}  // namespace Core
