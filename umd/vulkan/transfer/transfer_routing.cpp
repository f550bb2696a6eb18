/*
 * Routes the transfer commands of a command buffer to whatever records them, and keeps each
 * outcome as the command buffer's error state. Buffer copies, updates and fills normally become
 * FCP jobs on the transfer channel; a protected buffer or the force switch sends them to a builder
 * instead. Image commands and conversions are handed to a builder made for that one call. The FCP
 * jobs share the transfer channel's job counter, which moves on only after a successful emit.
 * Attachment clears and blits finish the merged draw first and advance the binning counter when
 * they produced binning jobs.
 */
#include "umd/vulkan/transfer/transfer_routing.h"

#include <functional>

#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/containers/fast_array.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/transfer/attachment_clear.h"
#include "umd/vulkan/transfer/buffer_image_copy.h"
#include "umd/vulkan/transfer/buffer_transfer.h"
#include "umd/vulkan/transfer/image_blit.h"
#include "umd/vulkan/transfer/image_clear.h"
#include "umd/vulkan/transfer/image_copy.h"
#include "umd/vulkan/transfer/image_mipmap.h"
#include "umd/vulkan/transfer/image_resolve.h"
#include "umd/vulkan/transfer/image_convert.h"

namespace Core {

namespace {

constexpr uint64_t WHOLE_SIZE = ~0ULL;
constexpr uint32_t UPDATE_DATA_ALIGNMENT = 4;
// A multiple of 4, so when a long fill is split, every piece after the first still starts on a
// word address.
constexpr uint64_t MAX_FILL_PIECE = 1ULL << 31;
constexpr uint64_t FILL_WORD_BYTES = 4;

bool ForceWithCompute()
{
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferForceWithCompute);
}

// A builder of the command buffer's device, host allocator, command memory
// and main pool, with the builder's extra arguments.
template <typename B, typename... Extra>
B BuilderOf(CommandBufferInternal& cb, Extra... extra)
{
    // The extras are taken by value and follow the four common arguments, so a builder that needs
    // a reference must be given std::cref, as ClearAttachmentsImpl does. The command memory and
    // the pool are dereferenced here and must exist by now.
    return B(cb.GetDevice(), cb.GetHostMemAllocator(), *cb.GetCommandMemAllocator(), *cb.GetCommandListPool(),
             extra...);
}

}  // namespace

// ---- buffers -------------------------------------------------------------------

void CopyBuffer(CommandBuffer& commandBuffer, const Buffer& src, const Buffer& dst, uint32_t regionCount,
                const BufferCopy* regions)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    // The entry points share this guard: when the check fails they return before recording
    // anything and leave the error state as the check left it.
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint64_t srcAddress = src.GetAddress();
    const uint64_t dstAddress = dst.GetAddress();
    // One protected buffer, source or destination, is enough to leave the DMA route.
    if (ForceWithCompute() || src.IsProtected() || dst.IsProtected()) {
        cb.SetErrorState(BuilderOf<TransferType::CopyBuffer>(cb).Build(src, dst, regionCount, regions));
        return;
    }
    // The DMA copies whatever it is given: a region outside either buffer
    // would write over whatever memory lies behind the destination.
    uint32_t valid = 0;
    // Counting first lets the usual case, where all regions are valid, pass the caller's array
    // straight on without an allocation.
    for (uint32_t i = 0; i < regionCount; ++i) {
        valid += IsValidBufferCopy(src.GetSize(), dst.GetSize(), regions[i]) ? 1 : 0;
    }
    if (valid == regionCount) {
        cb.SetErrorState(CopyBufferImpl(cb, srcAddress, dstAddress, regionCount, regions));
        return;
    }
    // With no valid region, or with none given at all but caught just above, there is no copy to
    // filter; this case records no job and raises no error.
    if (valid == 0) {
        return;
    }
    // Sized by the count from the first pass: 5 regions of which 2 are invalid give room for 3.
    // The second pass must apply the same test, or the writes would not match this size.
    Utils::FastArray<BufferCopy, HostMemAllocator, 8> kept(cb.GetHostMemAllocator());
    if (!kept.Alloc(valid)) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < regionCount; ++i) {
        if (IsValidBufferCopy(src.GetSize(), dst.GetSize(), regions[i])) {
            kept[n++] = regions[i];
        }
    }
    // The filtered array is released when this function returns, so nothing that is recorded may
    // keep a pointer to it.
    cb.SetErrorState(CopyBufferImpl(cb, srcAddress, dstAddress, valid, kept.Data()));
}

void UpdateBuffer(CommandBuffer& commandBuffer, const Buffer& dst, uint64_t offset, uint64_t size, const void* data)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // An oversized update is cut to the limit rather than refused, and the cut size is what the
    // checks below see. The later cast to 32 bits relies on that limit.
    size = size < MAX_UPDATE_BUFFER_SIZE ? size : MAX_UPDATE_BUFFER_SIZE;
    if (ForceWithCompute() || dst.IsProtected()) {
        cb.SetErrorState(BuilderOf<TransferType::CopyBuffer>(cb).Build(dst, offset, size, data));
        return;
    }
    // An update that runs past the buffer's end records nothing: its DMA
    // would write over whatever memory lies behind the buffer.
    if (offset >= dst.GetSize() || dst.GetSize() - offset < size) {
        // The test subtracts only after the offset is known to be inside the buffer, so nothing
        // can wrap as offset + size could. In a buffer of 256 bytes, offset 200 leaves 56, and an
        // update of 100 ends here without an error.
        return;
    }
    cb.SetErrorState(CopyBufferImpl(cb, data, dst.GetAddress() + offset, static_cast<uint32_t>(size)));
}

void FillBuffer(CommandBuffer& commandBuffer, const Buffer& dst, uint64_t offset, uint64_t size, uint32_t data)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint64_t bufferSize = dst.GetSize();
    // Unlike an update, a fill that starts at or past the end sets an error. Past this point
    // offset is below bufferSize, so the subtraction further down cannot wrap.
    if (offset >= bufferSize) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // The clear writes whole words from a word address: an offset inside a
    // word would have it write the bytes before the offset.
    if (offset % FILL_WORD_BYTES != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Fill offset (%llu) is not a multiple of 4.",
                       static_cast<unsigned long long>(offset));
        cb.SetErrorState(EC_FAILURE);
        return;
    }
    const uint64_t remaining = bufferSize - offset;
    if (size == WHOLE_SIZE || size > remaining) {
        // Rounded down to whole words: a buffer of 103 bytes filled from offset 4 has 99 left and
        // gets 96, and the last 3 bytes keep their contents. A size that fits is passed on as
        // given.
        size = remaining & ~3ULL;
    }
    if (ForceWithCompute() || dst.IsProtected()) {
        cb.SetErrorState(BuilderOf<TransferType::FillBuffer>(cb).Build(dst, offset, size, data));
        return;
    }
    // The FCP clear counts its bytes in 32 bits: a fill of 4 GiB or more
    // is a run of 2 GiB clears.
    uint64_t done = 0;
    ErrorCode result = EC_SUCCESS;
    do {
        // A fill of 5 GiB becomes pieces of 2, 2 and 1 GiB, each starting where the previous one
        // ended.
        const uint64_t piece = size - done < MAX_FILL_PIECE ? size - done : MAX_FILL_PIECE;
        result = FillBufferImpl(cb, dst.GetAddress() + offset + done, static_cast<uint32_t>(piece), data);
        // Set for each piece, and the first failure ends the loop; pieces recorded before it stay
        // in the command buffer.
        cb.SetErrorState(result);
        done += piece;
    } while (result == EC_SUCCESS && done < size);
}

// ---- images --------------------------------------------------------------------

void CopyImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, uint32_t regionCount,
               const ImageCopy* regions)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    TransferType::CopyImage builder = BuilderOf<TransferType::CopyImage>(cb, 0U);
    // GLES with a single region uses the builder's one-region overload. Vulkan goes through the
    // array form even for one region.
    if (cb.GetApiMode() == ApiMode::GLES && regionCount == 1) {
        cb.SetErrorState(builder.Build(src, dst, regions[0]));
    } else {
        cb.SetErrorState(builder.Build(src, dst, regionCount, regions));
    }
}

void CopyBufferToImage(CommandBuffer& commandBuffer, const Buffer& src, const Image& dst, uint32_t regionCount,
                       const BufferImageCopy* regions)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // The force switch and the protected test steer only the buffer commands above; here the
    // builder is used unconditionally.
    cb.SetErrorState(BuilderOf<TransferType::CopyBufferToImage>(cb).Build(src, dst, regionCount, regions));
}

void CopyImageToBuffer(CommandBuffer& commandBuffer, const Image& src, const Buffer& dst, uint32_t regionCount,
                       const BufferImageCopy* regions)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::CopyImageToBuffer>(cb).Build(src, dst, regionCount, regions));
}

// The layouts of the clear, resolve and blit are not used.
void ClearImage(CommandBuffer& commandBuffer, const Image& image, ImageLayout, ClearValue value, uint32_t rangeCount,
                const ImageSubresourceRange* ranges)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::ClearImage>(cb).Build(image, value, rangeCount, ranges));
}

void ResolveImage(CommandBuffer& commandBuffer, const Image& src, ImageLayout, const Image& dst, ImageLayout,
                  uint32_t regionCount, const ImageResolve* regions)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::ResolveImage>(cb, 0U).Build(src, dst, regionCount, regions));
}

void BlitImage(CommandBuffer& commandBuffer, const Image& src, ImageLayout, const Image& dst, ImageLayout,
               uint32_t regionCount, const ImageBlit* regions, Filter filter)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::BlitImage>(cb, 0U).Build(src, dst, regionCount, regions, filter));
}

void ClearAttachments(CommandBuffer& commandBuffer, uint32_t count, const AttachmentClear* clears, uint32_t rectCount,
                      const ClearRect* rects)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // Comes before the clear records anything, so that what is flushed stays ahead of it in the
    // command buffer.
    AdvancedDrawManager::FlushTsBeforeCommand(cb);
    cb.SetErrorState(ClearAttachmentsImpl(cb, count, clears, rectCount, rects));
}

// ---- internal conversions ------------------------------------------------------

void ConvertImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, const ImageCopyInfo& info,
                  const float (&matrix)[16], const float (&offsets)[12])
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // The colour conversion is described by the caller's matrix and offsets alone, hence the null
    // conversion object. ConvertYuvImage does the reverse.
    cb.SetErrorState(
        BuilderOf<TransferType::ConvertImage>(cb).BuildWithGpu(src, dst, info, matrix, offsets, nullptr, false));
}

void ConvertYuvImage(CommandBuffer& commandBuffer, const Image& src, const Image& dst, const ImageCopy& region,
                     const YuvImageConvertInfo& info)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // Only the region is filled in; the other fields of the copy info stay zero.
    ImageCopyInfo copy = {};
    copy.region = region;
    SamplerYcbcrConversionCreateInfo create = {};
    // Taken from the image's real format. Model and range come from the caller, and the remaining
    // fields of the create info stay zero.
    create.format = src.GetRealFormat();
    create.ycbcrModel = info.ycbcrModel;
    create.ycbcrRange = info.ycbcrRange;
    SamplerYcbcrConversion conversion;
    conversion.Init(create);
    // Zeros that only satisfy the builder's signature: the conversion object passed beside them
    // describes this conversion.
    const float matrix[16] = {};
    const float offsets[12] = {};
    // The conversion is a local, so its pointer is good for the length of this call only.
    cb.SetErrorState(BuilderOf<TransferType::ConvertImage>(cb).BuildWithGpu(src, dst, copy, matrix, offsets,
                                                                            &conversion, info.flag));
}

void ConvertBufferToImage(CommandBuffer& commandBuffer, const Image& image, const BufferImageCopy& region,
                          const Buffer& buffer, const ConvertExtraInfo& info)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::ConvertBufferToImage>(cb).BuildWithGpu(image, region, buffer, info));
}

void ConvertImageToBuffer(CommandBuffer& commandBuffer, const Image& image, const BufferImageCopy& region,
                          const Buffer& buffer, const ConvertExtraInfo& info)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // Image, region and buffer come in the same order for both buffer conversions; the builder's
    // type alone sets the direction.
    cb.SetErrorState(BuilderOf<TransferType::ConvertImageToBuffer>(cb).BuildWithGpu(image, region, buffer, info));
}

void GenMipmap(CommandBuffer& commandBuffer, const Image& image, uint32_t count, const ImageGenMipmap* infos)
{
    CommandBufferInternal& cb = commandBuffer.GetImpl();
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    cb.SetErrorState(BuilderOf<TransferType::GenMipmap>(cb).Build(image, count, infos));
}

// ---- the FCP jobs of the command buffer ------------------------------------------

ErrorCode CopyBufferImpl(CommandBufferInternal& commandBuffer, uint64_t srcAddress, uint64_t dstAddress,
                         uint32_t regionCount, const BufferCopy* regions)
{
    return CopyBufferInternal(commandBuffer, srcAddress, dstAddress, regionCount, regions);
}

// The type of the source picks the overload: an integer is an address the DMA can read as it is,
// while a pointer is host data that must be staged first. A pointer cast to an integer would skip
// the staging.
ErrorCode CopyBufferImpl(CommandBufferInternal& commandBuffer, const void* data, uint64_t dstAddress, uint32_t size)
{
    return CopyBufferInternal(commandBuffer, data, dstAddress, size);
}

namespace {

// Takes the index by value, because the counter itself may move only after the emit has succeeded.
JobEmitInfo TransferEmit(uint32_t jobIndex)
{
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
    emit.jobIndex = jobIndex;
    return emit;
}

}  // namespace

ErrorCode CopyBufferInternal(CommandBufferInternal& commandBuffer, uint64_t srcAddress, uint64_t dstAddress,
                             uint32_t regionCount, const BufferCopy* regions)
{
    // A reference into the command buffer, so the increment below lasts beyond this call. With the
    // counter at 3 the job is emitted as 3 and the next one gets 4; if the emit fails it stays 3,
    // and the next job takes that number without leaving a gap.
    uint32_t& counter = commandBuffer.JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    const ErrorCode result =
        Fcp::Dma(dstAddress, srcAddress, regionCount, regions, "copy buffer")
            .Emit(*commandBuffer.GetCommandMemAllocator(), *commandBuffer.GetCommandListPool(), TransferEmit(counter));
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

ErrorCode CopyBufferInternal(CommandBufferInternal& commandBuffer, const void* data, uint64_t dstAddress, uint32_t size)
{
    CommandMemAllocator& memory = *commandBuffer.GetCommandMemAllocator();
    // Command memory has one address for CPU and GPU, so the same value serves as the target of
    // the copy below and as the source of the DMA. The data is copied now, since the caller may
    // reuse its memory before the job runs.
    const uint64_t staging = memory.AllocSameVa(size, UPDATE_DATA_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    // A null address counts as exhaustion only when bytes were asked for.
    if (staging == 0 && size != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The size test has to come first, as memcpy_s reports an error for a destination of zero
    // bytes.
    if (size != 0 && memcpy_s(reinterpret_cast<void*>(staging), size, data, size) != SECUREC_EOK) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint32_t& counter = commandBuffer.JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    const ErrorCode result = Fcp::Dma(dstAddress, staging, size, "update buffer")
                                 .Emit(memory, *commandBuffer.GetCommandListPool(), TransferEmit(counter));
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

// Records a single clear. The size is 32 bits wide, so a longer fill must be split by the caller,
// as FillBuffer does.
ErrorCode FillBufferImpl(CommandBufferInternal& commandBuffer, uint64_t dstAddress, uint32_t size, uint32_t data)
{
    uint32_t& counter = commandBuffer.JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    const ErrorCode result =
        Fcp::BufferClear(data, dstAddress, size, "fill buffer")
            .Emit(*commandBuffer.GetCommandMemAllocator(), *commandBuffer.GetCommandListPool(), TransferEmit(counter));
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

ErrorCode ClearAttachmentsImpl(CommandBufferInternal& commandBuffer, uint32_t count, const AttachmentClear* clears,
                               uint32_t rectCount, const ClearRect* rects)
{
    // Draws still being merged were asked for before this clear, so they have to be completed
    // before it is recorded.
    commandBuffer.GetDrawCallMerger().CompleteMergeDraw();
    const RenderTargetState& state = commandBuffer.GetRenderTargetState();
    const ClearAttachmentBuildInfo info = {count, clears, rectCount, rects, state.viewMask, true};
    // Zeroed because its fields are read further down even when the build fails; a failed clear
    // then reports whatever the builder had filled in, and zeros for the rest.
    ClearAttachmentOutputInfo out = {};
    const ErrorCode result = BuilderOf<TransferType::ClearAttachment>(commandBuffer, std::cref(state)).Build(out, info);
    // The pass's end decides by this index whether it has binning work to
    // run: a pass whose only binning jobs are clears must not read as empty.
    if (result == EC_SUCCESS && out.jobCount != 0) {
        // Moves by one however many jobs the clear produced: it marks that there is binning work
        // and does not count the jobs.
        ++commandBuffer.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    }
    // Failed or empty, the clear still reaches draw enhancement: its
    // attachment bookkeeping follows every clear the application asked for.
    ClearAttachmentInfo enhance;
    enhance.renderTargetMask = out.attachmentMask;
    enhance.rectCount = out.rectCount;
    enhance.rect = {out.x0, out.y0, out.x1, out.y1};
    // The count and the list are the application's own request, while the mask and the rectangle
    // above are what the builder worked out from it.
    enhance.attachmentCount = count;
    enhance.attachments = clears;
    DrawServices::BuildClearAttachment(commandBuffer, state, enhance);
    // The result is the builder's alone; the bookkeeping call does not alter it. Storing it as the
    // error state is left to the caller.
    return result;
}

// Works on the internal command buffer, yet does its own check and stores its own error, so unlike
// ClearAttachmentsImpl it hands no result back.
void BlitAttachment(CommandBufferInternal& commandBuffer, const Image& src, const Image* intermediate,
                    const Image* (&targets)[BLIT_TARGET_SLOTS], ImageBlitExtra& extra)
{
    if (commandBuffer.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    commandBuffer.GetDrawCallMerger().CompleteMergeDraw();
    const ErrorCode result = BuilderOf<TransferType::BlitImage>(commandBuffer, 0U).Build(src, intermediate, targets, extra);
    commandBuffer.SetErrorState(result);
    // Same rule as for clears: one step when there are binning jobs, so that the pass does not
    // read as empty. The job count is read from extra after the build.
    if (result == EC_SUCCESS && extra.binningJobs != 0) {
        ++commandBuffer.JobIndex(Gpu::EMIT_CHANNEL_BINNING);
    }
}

}  // namespace Core
