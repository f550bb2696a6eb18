/*
 * Records a clear as a series of render jobs, without drawing any geometry. The command loop
 * orders the jobs against the transfer channel, the range walk cuts each range down to the image
 * and makes a temporary view per subresource, and BuildImpl turns that view into a job. BuildImpl
 * finishes in one of three ways: plain rendering, rendering after a load of the surviving aspect,
 * or rendering with a YUV frame shader. One builder serves all the jobs, so each job sets up its
 * render image before choosing how to finish.
 */
#include "umd/vulkan/transfer/image_clear.h"

#include "umd/vulkan/device/device.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/transfer/transfer_sync.h"
#include "umd/vulkan/resource/image.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/transfer/readback_programs.h"
#include "umd/vulkan/transfer/transfer_format.h"

namespace Core {
namespace TransferType {

namespace {

constexpr uint32_t YUV_PLANES = 3;
// Three set bits, one for each of the YUV_PLANES outputs; the two constants have to change
// together.
constexpr uint32_t YUV_OUTPUT_MASK = 7;

// Clamps a count to what lies beyond `base`, which also resolves the "remaining" value 0xFFFFFFFF:
// with total 10 and base 3 it gives 7, while a count of 2 stays 2. `base` must not exceed `total`,
// or the unsigned subtraction wraps and the count goes through unclamped.
uint32_t Remaining(uint32_t count, uint32_t total, uint32_t base)
{
    const uint32_t left = total - base;
    return count < left ? count : left;
}

}  // namespace

uint32_t GetPartialAspect(const ImageView& view)
{
    // Depth and stencil share one 32-bit texel in this format, so writing one aspect out has to
    // carry the other along.
    if (view.GetFormat() != VK_FORMAT_D24_UNORM_S8_UINT) {
        return 0;
    }
    if (view.HasDepthAspect() && !view.HasStencilAspect()) {
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    if (view.HasStencilAspect() && !view.HasDepthAspect()) {
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    // Both aspects are being cleared, so nothing has to survive.
    return 0;
}

template <typename Impl>
ErrorCode ClearImageCommon<Impl>::Build(const Image& image, ClearValue value, uint32_t rangeCount,
                                        const ImageSubresourceRange* ranges)
{
    TransferSync(m_pool, SYNC_CHANNEL_TRANSFER, SYNC_CHANNEL_RENDERING);
    for (uint32_t i = 0; i < rangeCount; ++i) {
        const ImageSubresourceRange& range = ranges[i];
        // Besides skipping the range, this check keeps the subtractions in Remaining from
        // wrapping.
        if (range.baseMipLevel >= image.GetMipLevels() || range.baseArrayLayer >= image.GetLayers()) {
            continue;
        }
        const ErrorCode result = BuildRange(image, value, range);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_TRANSFER);
    return EC_SUCCESS;
}

template <typename Impl>
ErrorCode ClearImageCommon<Impl>::BuildRange(const Image& image, const ClearValue& value,
                                             const ImageSubresourceRange& range)
{
    const uint32_t levels = Remaining(range.levelCount, image.GetMipLevels(), range.baseMipLevel);
    const uint32_t layers = Remaining(range.layerCount, image.GetLayers(), range.baseArrayLayer);
    // The partial-aspect clears read the surviving aspect back from what
    // earlier rendering wrote.
    if (image.GetOriginFormat() == VK_FORMAT_D24_UNORM_S8_UINT && range.aspectMask != 0) {
        TransferSync(m_pool, SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_RENDERING);
    }
    for (uint32_t level = range.baseMipLevel; level < range.baseMipLevel + levels; ++level) {
        uint32_t count = layers;
        // A 3D image is cleared slice by slice, so the range's layer count is replaced by the
        // depth of this level. It is looked up inside the level loop because the depth changes
        // from level to level.
        if (image.GetImageType() == VK_IMAGE_TYPE_3D) {
            count = image.GetSamples() > 1 ? 1 : image.GetDepth(level);
        }
        for (uint32_t layer = range.baseArrayLayer; layer < range.baseArrayLayer + count; ++layer) {
            // The view lives for one iteration only, so the job has to be built from it before the
            // loop moves on.
            ImageView view(m_device.GetApiMode());
            const VkImageSubresourceRange one = {range.aspectMask, level, 1, layer, 1};
            ErrorCode result = ConfigImageView(image, one, view, m_allocator, image.GetOriginFormat());
            if (result == EC_SUCCESS) {
                result = GetImpl().BuildImpl(view, value);
            }
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    return EC_SUCCESS;
}

template class ClearImageCommon<ClearImageInternal>;

ClearImageInternal::ClearImageInternal(const Device& device, HostMemAllocator& allocator, CommandMemAllocator& memory,
                                       CommandListPool& pool)
    : ClearImageCommon(device, allocator, memory, pool), m_builder(device, allocator, memory, pool, "", 0)
{
}

ErrorCode ClearImageInternal::BuildImpl(ImageView& view, const ClearValue& value)
{
    const Format format = view.GetFormat();
    const bool yuv = FormatQuery::IsYuv(format);
    // The rectangle is inclusive while the sizes after it are counts: a 64x32 view gives {0, 0,
    // 63, 31}, 64, 32.
    const TransferRegion region = {{0, 0, view.GetWidth() - 1, view.GetHeight() - 1}, view.GetWidth(),
                                   view.GetHeight()};
    ErrorCode result = m_builder.ConstructRenderImageInfo(view, region, false, value, yuv ? YUV_PLANES : 1);
    if (result != EC_SUCCESS) {
        return result;
    }
    const uint32_t partial = GetPartialAspect(view);
    if (!yuv && partial == 0) {
        return m_builder.BuildRendering();
    }
    // Only D24_UNORM_S8_UINT gives a partial aspect, and it is not a YUV format, so this branch
    // and the YUV one below never compete.
    if (partial != 0) {
        // The same view is the source of a load of the surviving aspect.
        m_builder.ConstructImageToImageInfo(view, format, partial, false, true, false);
        return m_builder.BuildRenderingWithPreFrame(false);
    }
    const Format formats[TRANSFER_COLOR_SLOTS] = {FormatQuery::GetYuvFakeFormat(format), format, format};
    ShaderGenerator::YuvPostFrame generator(formats, YUV_OUTPUT_MASK);
    const GraphicsPipelineCreateInfo none{};
    const Program* program = nullptr;
    // A failed build and a missing program are both reported as out of device memory, whatever the
    // generator returned.
    if (generator.Build(m_device, none, program) != EC_SUCCESS || program == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    m_builder.ConstructClearYuvImageInfo();
    return m_builder.BuildRenderingWithFrameShader(*program, false);
}

}  // namespace TransferType
}  // namespace Core
