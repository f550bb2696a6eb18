// The operations recording starts from inside a render pass, handed to the
// command buffers through their hook table.
#include "umd/vulkan/renderpass/jobs/transfer_hooks.h"
#include "umd/desc/bindless.h"
#include "umd/desc/enc_util.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/renderpass/frame_shader_area.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/resource/descriptor_set.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/resource/sampler.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/transfer/readback_programs.h"
#include "umd/vulkan/transfer/attachment_clear.h"
#include "umd/vulkan/transfer/buffer_image_copy.h"
#include "umd/vulkan/transfer/readback.h"
#include "umd/vulkan/transfer/transfer_barrier.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/image_convert.h"
#include "umd/vulkan/transfer/image_resolve.h"
#include "umd/vulkan/transfer/transfer_device_data.h"
#include "umd/vulkan/transfer/transfer_routing.h"

namespace Core {

namespace {

// A thin adapter: a CopyImage object is made for the one region, builds it, and is gone when the
// call returns.
ErrorCode CopyImageRegion(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                          CommandListPool& pool, const Image& src, const Image& dst, const VkImageCopy& region)
{
    return TransferType::CopyImage(device, host, memory, pool, 0).Build(src, dst, region);
}

ErrorCode BarrierDraws(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                       CommandListPool& pool, uint32_t samples, uint32_t viewMask, uint32_t layerCount)
{
    return TransferType::PipelineBarrier(device, host, memory, pool).Build(samples, viewMask, layerCount);
}

// Only VRLC_REVERSE_DECOMPRESS picks decompression. Every other flag value falls through to
// compression, so a new flag needs its own branch here.
ErrorCode ReverseImage(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                       CommandListPool& pool, const Image& image, uint8_t flag)
{
    if (flag == VRLC_REVERSE_DECOMPRESS) {
        return TransferType::DecompressImage(device, host, memory, pool, 0).Build(image);
    }
    return TransferType::CompressImage(device, host, memory, pool, 0).Build(image);
}

// One Readback object serves all layers, with a separate Build call for each. With layerCount 3 it
// builds layers 0, 1 and 2, passing the total of 3 each time. A layerCount of 0 succeeds without
// building anything, and the first failure ends the walk without undoing the layers built before
// it.
ErrorCode ReadbackAttachments(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                              CommandListPool& pool, const Range2D& area, ImageView* (&views)[TRANSFER_VIEW_SLOTS],
                              uint32_t mask, uint32_t samples, uint32_t viewMask, uint32_t layerCount)
{
    TransferType::Readback readback(device, host, memory, pool, 0);
    for (uint32_t layer = 0; layer < layerCount; ++layer) {
        const ErrorCode result = readback.Build(area, views, mask, samples, viewMask, layer, layerCount);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

// The single count covers both arrays, so clears and rects must each hold count entries.
ErrorCode ClearAttachments(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                           CommandListPool& pool, const RenderTargetState& state, uint32_t count,
                           const AttachmentClear* clears, const ClearRect* rects, uint32_t viewMask, bool& recorded)
{
    const ClearAttachmentBuildInfo info = {count, clears, count, rects, viewMask, true};
    // Zeroed first, so that jobCount reads 0 if Build returns before filling it in.
    ClearAttachmentOutputInfo out = {};
    const ErrorCode result = TransferType::ClearAttachment(device, host, memory, pool, state).Build(out, info);
    // This is set whatever the result is, so a caller that gets an error still finds out whether
    // jobs were counted.
    recorded = out.jobCount != 0;
    return result;
}

// Pairs sources[i] with targets[i]. Both pointers are dereferenced for every i below count, so the
// caller must pass arrays without null entries in that range. The first failing pair stops the
// loop, and pairs already built stay built.
ErrorCode ResolveAttachments(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                             CommandListPool& pool, const ImageView* const* sources, const ImageView* const* targets,
                             uint32_t count, const Range2D& area, uint32_t layer, uint32_t aspect)
{
    TransferType::ResolveImage resolve(device, host, memory, pool, 0);
    for (uint32_t i = 0; i < count; ++i) {
        // The region is worked out anew for each pair from its two views, while area, layer and
        // aspect are the same for all of them.
        const ImageResolve region =
            TransferType::ResolveImage::ConstructRegion(*sources[i], *targets[i], area, layer, aspect);
        const ErrorCode result = resolve.Build(*sources[i], *targets[i], region, false);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return EC_SUCCESS;
}

ErrorCode ConvertImageLevel(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                               CommandListPool& pool, const Image& image, const VkBufferImageCopy& region,
                               const Buffer& buffer, uint32_t bufferFormat)
{
    // Only the buffer format is passed on; the other extra conversion parameters stay zero.
    const ConvertExtraInfo extra = {bufferFormat, 0, 0, 0, 0};
    return TransferType::ConvertImageToBuffer(device, host, memory, pool).BuildWithGpu(image, region, buffer, extra);
}

// Gets the program from a generator keyed by the formats, mask, sample count and tile slots. The
// result comes back through program, and the returned code tells whether the build succeeded.
ErrorCode ResolvePostFrameProgram(const Device& device, const uint32_t (&formats)[MAX_COLOR_REFERENCES], uint32_t mask,
                                  uint32_t samples, const uint32_t (&tileSlots)[MAX_COLOR_REFERENCES],
                                  const Program*& program)
{
    ShaderGenerator::ResolvePostFrame generator(formats, mask, samples, tileSlots);
    // Only the sample count of the pipeline state shapes the program.
    PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = samples;
    GraphicsPipelineCreateInfo description{};
    // The description points at a local, so it is good only for the Build call below and must not
    // be kept beyond this function.
    description.pMultisampleState = &multisample;
    return generator.Build(device, description, program);
}

// Converts the tile into the YUV view's two planes after the frame.
ErrorCode YuvPostFrameShader(const Device& device, ImageView& view, CommandAreaFrameShader* area,
                             const Range2D& range)
{
    // The three low bits of 7 (binary 111) line up with the three formats filled in below.
    constexpr uint32_t YUV_OUTPUT_TARGETS = 7;
    const Format format = view.GetFormat();
    // Slot 0 takes the substitute format derived from the view's format, and slots 1 and 2 take
    // the view's format itself. Any further slots are value-initialised.
    const Format formats[TRANSFER_COLOR_SLOTS] = {FormatQuery::GetYuvFakeFormat(format), format, format};
    ShaderGenerator::YuvPostFrame generator(formats, YUV_OUTPUT_TARGETS);
    const GraphicsPipelineCreateInfo none{};
    const Program* program = nullptr;
    const ErrorCode result = generator.Build(device, none, program);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "config yuv output shader failed.");
    }
    // A successful result does not by itself prove that a program was returned, and the next step
    // dereferences it.
    if (program == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Program is nullptr.");
    }
    // The draw uses variant 0 of the program and goes into the post-frame slot, limited to range.
    FrameShaderDraw::Write(area, CommandAreaFrameShader::POST_FRAME_DCD, program->GetVariantInfo(0).psoAddress,
                           range);
    return EC_SUCCESS;
}

// Reads the YUV view's planes into the tile before the frame, through the
// device's Y'CbCr sampler for the view's format.
ErrorCode YuvPreFrameShader(const Device& device, HostMemAllocator& host, CommandMemAllocator& memory,
                            ImageView& view, CommandAreaFrameShader* area, const Range2D& range)
{
    constexpr uint32_t YUV_READBACK_TARGETS = 1;
    const Format format = view.GetFormat();
    // The sampler is fetched first because the generator takes it as an input and its conversion
    // object is needed again for the view below.
    const Sampler* sampler = SamplerInternal::GetDefaultYuvSampler(device, format);
    if (sampler == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Get default yuv sampler failed.");
    }
    const Format formats[TRANSFER_COLOR_SLOTS] = {format};
    ShaderGenerator::YuvReadback generator(formats, YUV_READBACK_TARGETS, sampler);
    const GraphicsPipelineCreateInfo none{};
    const Program* program = nullptr;
    ErrorCode result = generator.Build(device, none, program);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Config yuv readback shader failed.");
    }
    if (program == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Program is null.");
    }
    // The planes are sampled through the conversion, so the descriptor is
    // taken from a view that carries it; the set keeps its own copy, and
    // the view goes when this returns.
    ImageViewCreateInfo create{};
    create.image = const_cast<Image*>(view.GetImage());
    create.viewType = view.GetViewType();
    create.format = format;
    create.components = view.GetComponents();
    create.subresourceRange = view.GetSubRange();
    auto* conversion = const_cast<SamplerYcbcrConversion*>(sampler->GetSamplerYcbcrConversion());
    // The view creation takes the conversion as a Vulkan handle, so the internal object pointer is
    // cast back to one. This struct is on the stack, and create points at it until InitInternal
    // has run.
    const VkSamplerYcbcrConversionInfo ycbcr = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr,
                                                reinterpret_cast<VkSamplerYcbcrConversion>(conversion)};
    // Declared outside the GLES branch that uses it, because create.extensions would otherwise
    // point at a dead object by the time InitInternal reads it.
    const VkImageViewUsageCreateInfo usage = {VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, nullptr,
                                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT};
    create.extensions[IMAGE_VIEW_SLOT_YCBCR_CONVERSION] = &ycbcr;
    // Only GLES views pass on the usage override, the flexible flag and the conversion swap. For
    // other modes create keeps its initial values there.
    if (view.GetApiMode() == ApiMode::GLES) {
        create.extensions[IMAGE_VIEW_SLOT_USAGE] = &usage;
        create.flexibleEnable = view.GetFlexibleEnable() ? 1 : 0;
        create.yuvConversionSwap = view.GetYuvConversionSwap();
    }
    // A local view in the same API mode as the original. It has to stay alive until the descriptor
    // below has been written from it.
    ImageView converted(view.GetApiMode());
    result = converted.InitInternal(create, &host);
    if (result != EC_SUCCESS) {
        return LogFail(result, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Init image view failed.");
    }
    const PipelineLayout* layout = program->GetPipelineLayout();
    if (layout == nullptr) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "PipelineLayout is null.");
    }
    const DescriptorSetLayout* setLayout = layout->GetDescriptorSetLayout(0);
    DescriptorSet set{};
    // A missing layout and any failure of Init both come back as EC_OUT_OF_HOST_MEMORY; the code
    // that Init itself returned is dropped.
    if (setLayout == nullptr || set.Init(*setLayout, memory, nullptr, 0) != EC_SUCCESS) {
        return LogFail(EC_OUT_OF_HOST_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Init descriptorSet failed.");
    }
    set.UpdateCombinedImageSamplerInternal(0, sampler, &converted);
    FrameShaderEncoder encoder = FrameShaderDraw::EncoderOf(area, 0);
    // The base address field takes 32 bits, so the set's address is narrowed before it is encoded
    // into the area's bindless block.
    EncUtil::SetDesc<DescLayout::Bindless::BindlessSet0BaseAddr>(
        encoder, static_cast<uint32_t>(set.GetAddress()), EncUtil::ToBits(CommandAreaFrameShader::BINDLESS));
    // The draw is written last. Every failure above returns before the area is touched, so a
    // failed call leaves no half-made pre-frame draw.
    FrameShaderDraw::Write(area, CommandAreaFrameShader::PRE_FRAME_DCD, program->GetVariantInfo(0).psoAddress,
                           range);
    return EC_SUCCESS;
}

// The entries are matched to the members of TransferHooks by position. Reordering either side
// without the other breaks the table, and two hooks with the same signature could swap without a
// compile error. The dummy draw getter needs no adapter and is entered directly.
constexpr TransferHooks HOOKS = {CopyImageRegion,
                                 BarrierDraws,
                                 TransferInternal::GetPipelineBarrierDummyDraw,
                                 ReverseImage,
                                 ReadbackAttachments,
                                 ClearAttachments,
                                 ResolveAttachments,
                                 ConvertImageLevel,
                                 ResolvePostFrameProgram,
                                 YuvPreFrameShader,
                                 YuvPostFrameShader};

}  // namespace

// The table is constant and has static storage, so the reference stays valid for the life of the
// program and can be shared by all command buffers.
const TransferHooks& RecordingTransferHooks()
{
    return HOOKS;
}

}  // namespace Core
