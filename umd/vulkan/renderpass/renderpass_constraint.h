// The render-pass rules of the hardware-constraint module: irregular image
// views (colour surface layout 3 or 4) replaced by regular fakes for a
// render pass, the frame size a lone irregular target decides, and the
// render-target patches of transfers that render and of superbin subpasses.
// The fakes are filled and emptied through the render-pass instance's
// subpass work, which records the copies and their synchronisations (an
// instance without subpass work records none).
#ifndef UMD_VULKAN_RENDERPASS_RENDERPASS_CONSTRAINT_H
#define UMD_VULKAN_RENDERPASS_RENDERPASS_CONSTRAINT_H

#include <cstdint>

#include "umd/desc/rtd.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/renderpass/render_pass_instance.h"
#include "umd/vulkan/renderpass/transfer_view_info.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"

namespace Core {

class CommandListPool;
class CommandMemAllocator;
class Device;

using ImageViewMap = Utils::UnorderedMap<uint32_t, ImageView*>;

// In/out argument of PatchFbdSize: it holds the frame size chosen so far and is overwritten only
// when an irregular target is found.
struct Size2D {
    uint32_t width;
    uint32_t height;
};

// What the render-pass instance hands the module to replace or recover its
// irregular views.
struct ColorAttachmentImageViewInfo {
    // Handed to the copies in both directions, so filling the fakes and writing them back work on
    // the same area.
    const Range2D* renderArea;
    // Indices into the instance's m_imageViews. Unused slots and repeated indices are allowed: the
    // first are skipped, the second replaced once.
    const Utils::Vector<uint32_t>* attachments;
    // Its m_imageViews is changed in place, so between replace and recover the instance renders
    // into the fakes. The copies are recorded through it too.
    RenderPassInstanceInternal* instance;
    // Attachment index to fake view. Each entry owns its view and the image behind it until
    // DestroyFakeImageViews deletes both.
    ImageViewMap* fakeViews;
    // Attachment index to original view, with the same keys as fakeViews. These pointers are only
    // kept for putting back and are never deleted here.
    ImageViewMap* replacedViews;
};

// Works as a cycle around a render pass: replace swaps irregular views for fakes and copies the
// contents in, recover puts the originals back and copies the results out, destroy deletes the
// fakes. The class holds no state of its own; the two maps supplied by the caller carry it from
// one step to the next, so the same maps must be passed to all three.
class RenderpassConstraintInternal {
public:
    // Colour surface layouts a subpass of several targets cannot render.
    static bool IsIrregular(const ImageView* view);

    // Collects the irregular indices first, then builds and swaps in one fake each, then records
    // the copies in. If a fake cannot be made or stored, the earlier swaps are undone through
    // DestroyFakeImageViews. A failing copy instead returns its error with the fakes still swapped
    // in and both maps filled, so the destroy step is still needed after an error.
    static ErrorCode ReplaceIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                HostMemAllocator& host, const Device* device,
                                                ColorAttachmentImageViewInfo& info);
    // Restores the original views before it records the copies from the fakes. Both maps stay
    // filled, since the recorded copies name the fakes; only DestroyFakeImageViews deletes them.
    // With nothing replaced it records nothing and succeeds.
    static ErrorCode RecoverIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                HostMemAllocator& host, const Device* device,
                                                ColorAttachmentImageViewInfo& info);
    // Also puts the originals back, which matters when a pass is dropped without a recover; after
    // a recover this writes the same pointers again. Only the host objects are deleted: the pixel
    // memory came from the command memory allocator and is not released here.
    static void DestroyFakeImageViews(HostMemAllocator& host, ImageViewVector& views, ImageViewMap& fakeViews,
                                      ImageViewMap& replacedViews);
    // The first irregular attachment in list order decides and the search stops there. With
    // attachments {unused, 2, 3} where only 3 is irregular, the size becomes that of view 3; with
    // none irregular it is left as passed in.
    static void PatchFbdSize(Size2D& size, const Utils::Vector<uint32_t>& attachments, const ImageViewVector& views);
    // Dithering only where it helps: the 16-bit colour-write formats.
    static bool GetDitheringEnableFlag(uint32_t colorWriteFormat, bool requested);

    // Rewrites a target's format, surface and swizzle fields so that a transfer renders through
    // info.fakeFormat in place of the view's own format.
    template <typename Encoder>
    static void PatchRtdForTransfer(Encoder& encoder, unsigned bit, const TransferImageViewInfo& info);
    // Rewrites only the four swizzle fields, from the view's own component mapping.
    template <typename Encoder>
    static void PatchRtdSwizzleForTransfer(Encoder& encoder, unsigned bit, const TransferImageViewInfo& info);
    // A target of a subpass inside a local group takes the clear colour of
    // the group's first target of the same output attachment (none when it
    // is that first one itself), and writes clean tiles when asked to.
    template <typename Encoder>
    static void PatchRtdForSuperbin(Encoder& encoder, unsigned bit, const GpuRtd* first, bool cleanTileWrite);
};

// The front the render pass calls: every operation forwards unchanged.
class RenderpassConstraint {
public:
    static ErrorCode ReplaceIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                HostMemAllocator& host, const Device* device,
                                                ColorAttachmentImageViewInfo& info)
    {
        return RenderpassConstraintInternal::ReplaceIrregularImageViews(pool, memory, host, device, info);
    }
    static ErrorCode RecoverIrregularImageViews(CommandListPool& pool, CommandMemAllocator& memory,
                                                HostMemAllocator& host, const Device* device,
                                                ColorAttachmentImageViewInfo& info)
    {
        return RenderpassConstraintInternal::RecoverIrregularImageViews(pool, memory, host, device, info);
    }
    static void DestroyFakeImageViews(HostMemAllocator& host, ImageViewVector& views, ImageViewMap& fakeViews,
                                      ImageViewMap& replacedViews)
    {
        RenderpassConstraintInternal::DestroyFakeImageViews(host, views, fakeViews, replacedViews);
    }
    static void PatchFbdSize(Size2D& size, const Utils::Vector<uint32_t>& attachments, const ImageViewVector& views)
    {
        RenderpassConstraintInternal::PatchFbdSize(size, attachments, views);
    }
    static bool GetDitheringEnableFlag(uint32_t colorWriteFormat, bool requested)
    {
        return RenderpassConstraintInternal::GetDitheringEnableFlag(colorWriteFormat, requested);
    }
    template <typename Encoder>
    static void PatchRtdForTransfer(Encoder& encoder, unsigned bit, const TransferImageViewInfo& info)
    {
        RenderpassConstraintInternal::PatchRtdForTransfer(encoder, bit, info);
    }
    template <typename Encoder>
    static void PatchRtdSwizzleForTransfer(Encoder& encoder, unsigned bit, const TransferImageViewInfo& info)
    {
        RenderpassConstraintInternal::PatchRtdSwizzleForTransfer(encoder, bit, info);
    }
};

template <typename Encoder>
void RenderpassConstraintInternal::PatchRtdForTransfer(Encoder& encoder, unsigned bit, const TransferImageViewInfo& info)
{
    const ImageView* view = info.renderViews[0];
    // A fakeFormat of 0 means that no format was substituted, so the target keeps whatever was
    // encoded before.
    if (info.fakeFormat == 0 || view == nullptr) {
        return;
    }
    // The formats form a chain: fakeFormat gives the view format, that and the aspect give the
    // colour-write format, and the internal buffer and shader output formats follow from the
    // colour-write format. Deriving them separately could make the three fields disagree.
    const auto viewFormat = FormatQuery::GetViewFormat(info.fakeFormat);
    const uint32_t aspect = view->GetAspect();
    const auto writeFormat = FormatQuery::GetColorWriteFormat(viewFormat, aspect);
    GpuRtdSetColorWriteFormatEncode(encoder, static_cast<GpuRtdColorWriteFormat>(writeFormat), bit);
    GpuRtdSetInternalBufferFormatEncode(
        encoder, static_cast<GpuRtdInternalBufferFormat>(FormatQuery::GetInternalBufferFormat(writeFormat)), bit);
    GpuRtdSetFsOutputFormatEncode(encoder,
                                  static_cast<GpuRtdFsOutputFormat>(FormatQuery::GetFsOutputFormat(writeFormat)), bit);
    // Only the format is substituted. Address, strides and layout still describe the real surface
    // of the view, all read for the same aspect.
    GpuRtdSetColorWriteAddressEncode(encoder, view->GetImageAddress(aspect), bit);
    GpuRtdSetColorWriteRowStrideEncode(encoder, view->GetLineRowStride(aspect), bit);
    GpuRtdSetColorWriteSurfaceStrideEncode(encoder, view->GetSurfaceStride(aspect), bit);
    GpuRtdSetWriteInterleaveModeEncode(encoder, static_cast<GpuRtdWriteInterleaveMode>(view->GetSurfaceLayout(aspect)),
                                       bit);
    // These come from the substituted format, not from the view's component mapping.
    // PatchRtdSwizzleForTransfer writes the same four fields, so if both run on one target the
    // later call decides.
    const uint32_t(&swizzles)[4] = FormatQuery::GetSwizzles(viewFormat);
    GpuRtdSetSwizzleREncode(encoder, static_cast<GpuRtdSwizzleR>(swizzles[0]), bit);
    GpuRtdSetSwizzleGEncode(encoder, static_cast<GpuRtdSwizzleG>(swizzles[1]), bit);
    GpuRtdSetSwizzleBEncode(encoder, static_cast<GpuRtdSwizzleB>(swizzles[2]), bit);
    GpuRtdSetSwizzleAEncode(encoder, static_cast<GpuRtdSwizzleA>(swizzles[3]), bit);
    GpuRtdSetWriteSampleAveragingModeEncode(
        encoder, static_cast<GpuRtdWriteSampleAveragingMode>(MapSampleCountToAverageMode(view->GetSamples())), bit);
    GpuRtdSetWritebackEnableEncode(encoder, static_cast<GpuRtdWritebackEnable>(1), bit);
    GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(1), bit);
}

template <typename Encoder>
void RenderpassConstraintInternal::PatchRtdSwizzleForTransfer(Encoder& encoder, unsigned bit,
                                                              const TransferImageViewInfo& info)
{
    const ImageView* view = info.renderViews[0];
    if (view == nullptr) {
        return;
    }
    // Each component is converted together with its channel number, because an identity component
    // depends on its slot: in slot 2 it means blue, in slot 3 alpha.
    const ComponentMapping mapping = view->GetComponents();
    GpuRtdSetSwizzleREncode(
        encoder, static_cast<GpuRtdSwizzleR>(ResourcesConstraint::ConvertSwizzleToHalSwizzle(0, mapping.r)), bit);
    GpuRtdSetSwizzleGEncode(
        encoder, static_cast<GpuRtdSwizzleG>(ResourcesConstraint::ConvertSwizzleToHalSwizzle(1, mapping.g)), bit);
    GpuRtdSetSwizzleBEncode(
        encoder, static_cast<GpuRtdSwizzleB>(ResourcesConstraint::ConvertSwizzleToHalSwizzle(2, mapping.b)), bit);
    GpuRtdSetSwizzleAEncode(
        encoder, static_cast<GpuRtdSwizzleA>(ResourcesConstraint::ConvertSwizzleToHalSwizzle(3, mapping.a)), bit);
}

template <typename Encoder>
void RenderpassConstraintInternal::PatchRtdForSuperbin(Encoder& encoder, unsigned bit, const GpuRtd* first,
                                                       bool cleanTileWrite)
{
    // All four clear words are copied from the already encoded first target, so that one must have
    // its clear colour set before this runs. With null the clear words in the encoder stay as they
    // are.
    if (first != nullptr) {
        GpuRtdSetColorClearValue0Encode(encoder, GpuRtdGetColorClearValue0(first), bit);
        GpuRtdSetColorClearValue1Encode(encoder, GpuRtdGetColorClearValue1(first), bit);
        GpuRtdSetColorClearValue2Encode(encoder, GpuRtdGetColorClearValue2(first), bit);
        GpuRtdSetColorClearValue3Encode(encoder, GpuRtdGetColorClearValue3(first), bit);
    }
    // This can only turn the flag on; false leaves the value already encoded.
    if (cleanTileWrite) {
        GpuRtdSetColorCleanTileWriteEnableEncode(encoder, static_cast<GpuRtdColorCleanTileWriteEnable>(1), bit);
    }
}

}  // namespace Core

#endif
