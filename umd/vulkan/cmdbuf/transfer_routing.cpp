// Transfer commands: which builder records each one.  Plain buffer copies,
// updates and fills of unprotected buffers become one small FCP job of the
// command buffer's own; everything else goes to the transfer builders,
// each made on the stack for one operation.  The builder's result becomes
// the command buffer's error state.
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/draw_services_placeholder.h"
#include "umd/vulkan/cmdbuf/fcp_jobs_placeholder.h"
#include "umd/vulkan/cmdbuf/transfer_builders_placeholder.h"

namespace Core {

namespace {

// Records copies, fills, clears, resolves, blits and format conversions into a command buffer. The
// public methods run a pre-check, pick a route and store the result in m_errorState, where a
// success also replaces what was there. On the direct route the Impl methods emit a job on the
// transfer channel and advance that channel's job counter only when the emit succeeded. On the
// builder route a temporary builder gets the device, both allocators and the main pool, and lives
// no longer than the call.
constexpr uint64_t WHOLE_SIZE = ~0ULL;
constexpr uint32_t UPDATE_DATA_ALIGNMENT = 4;
constexpr DevMemTypes UPDATE_DATA_MEMORY = 31;
constexpr uint64_t MAX_FILL_PIECE = 1ULL << 31;
constexpr uint64_t FILL_WORD_BYTES = 4;

// Reads the switch at each call, so the route is chosen per command. Only CopyBuffer, UpdateBuffer
// and FillBuffer ask, since the other commands have no second route to choose from.
bool ForceWithCompute()
{
    return Rirar::MdcIsSwitchOn(Rirar::kSwitchTransferForceWithCompute);
}

}  // namespace

// ---- buffers -------------------------------------------------------------------

template <typename Impl>
void CommandBufferCommon<Impl>::CopyBuffer(const Buffer& src, const Buffer& dst, uint32_t regionCount,
                                           const BufferCopy* regions)
{
    // The recording methods here all start this way: when the pre-check fails they return before
    // allocating or emitting, and assign nothing to m_errorState themselves.
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint64_t srcAddress = src.GetAddress();
    const uint64_t dstAddress = dst.GetAddress();
    // One protected side is enough to send the whole copy to the builder. The builder receives the
    // Buffer objects, while the direct route below passes on bare addresses, which no longer tell
    // whether a buffer is protected.
    if (ForceWithCompute() || src.IsProtected() || dst.IsProtected()) {
        m_errorState = TransferType::CopyBuffer(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                           .Build(src, dst, regionCount, regions);
        return;
    }
    m_errorState = GetImpl().CopyBufferImpl(srcAddress, dstAddress, regionCount, regions);
}

// Records a write of caller data into dst. The size is clamped before the route is chosen, so both
// routes see the same limit, and bytes past MAX_UPDATE_BUFFER_SIZE are not written.
template <typename Impl>
void CommandBufferCommon<Impl>::UpdateBuffer(const Buffer& dst, uint64_t offset, uint64_t size, const void* data)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    size = size < MAX_UPDATE_BUFFER_SIZE ? size : MAX_UPDATE_BUFFER_SIZE;
    if (ForceWithCompute() || dst.IsProtected()) {
        m_errorState = TransferType::CopyBuffer(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                           .Build(dst, offset, size, data);
        return;
    }
    // The direct route takes a final address, so the offset is added here; the builder above gets
    // buffer and offset separately. The pointer argument selects the CopyBufferImpl overload that
    // goes through staging memory.
    m_errorState = GetImpl().CopyBufferImpl(data, dst.GetAddress() + offset, static_cast<uint32_t>(size));
}

// Fills a range of dst with a repeated 32-bit value. It checks the offset, settles the size, then
// either hands the whole range to the builder or splits it into direct clears.
template <typename Impl>
void CommandBufferCommon<Impl>::FillBuffer(const Buffer& dst, uint64_t offset, uint64_t size, uint32_t data)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint64_t bufferSize = dst.GetSize();
    // Stops an offset at or past the end, so the subtraction below cannot wrap and remaining is at
    // least 1. With a buffer size of 0 every offset ends here.
    if (offset >= bufferSize) {
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    // The clear writes whole words from a word address: an offset inside a
    // word would have it write the bytes before the offset.
    if (offset % FILL_WORD_BYTES != 0) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Fill offset (%llu) is not a multiple of 4.",
                       static_cast<unsigned long long>(offset));
        m_errorState = EC_FAILURE;
        return;
    }
    const uint64_t remaining = bufferSize - offset;
    // Comparing size with remaining avoids adding offset and size, which could overflow. A fill to
    // the end is rounded down to whole words: with a buffer of 103 bytes and offset 4, remaining
    // is 99 and size becomes 96, leaving the last 3 bytes untouched. With fewer than 4 bytes
    // remaining, size becomes 0.
    if (size == WHOLE_SIZE || size > remaining) {
        size = remaining & ~3ULL;
    }
    // The builder takes the 64-bit size in a single call, so only the direct route below needs
    // splitting.
    if (ForceWithCompute() || dst.IsProtected()) {
        m_errorState = TransferType::FillBuffer(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                           .Build(dst, offset, size, data);
        return;
    }
    // The FCP clear counts its bytes in 32 bits: a fill of 4 GiB or more
    // is a run of 2 GiB clears.
    uint64_t done = 0;
    // The body runs at least once, so a size of 0 still makes one call and m_errorState still gets
    // a result. The loop stops at the first failure; going on would let a later success overwrite
    // the error. Pieces emitted before the failure are not undone here.
    do {
        // A fill of 5 GiB gives pieces of 2, 2 and 1 GiB. Each piece fits the 32-bit cast below,
        // where 4 GiB would turn into 0. The full piece is a multiple of 4, so the next address
        // stays on a word boundary.
        const uint64_t piece = size - done < MAX_FILL_PIECE ? size - done : MAX_FILL_PIECE;
        m_errorState = GetImpl().FillBufferImpl(dst.GetAddress() + offset + done, static_cast<uint32_t>(piece), data);
        done += piece;
    } while (m_errorState == EC_SUCCESS && done < size);
}

// ---- images --------------------------------------------------------------------

template <typename Impl>
void CommandBufferCommon<Impl>::CopyImage(const Image& src, const Image& dst, uint32_t regionCount,
                                          const ImageCopy* regions)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    TransferType::CopyImage builder(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool, 0);
    // The single-region overload is used only in API mode 1 with exactly one region, so regions[0]
    // is never read for an empty list. Other cases, including a count of 0, pass the count and
    // array through.
    if (m_apiMode == 1 && regionCount == 1) {
        m_errorState = builder.Build(src, dst, regions[0]);
    } else {
        m_errorState = builder.Build(src, dst, regionCount, regions);
    }
}

// Has no direct route, even for an unprotected source: the force switch and the protection state
// are not looked at here, and the builder gets both objects.
template <typename Impl>
void CommandBufferCommon<Impl>::CopyBufferToImage(const Buffer& src, const Image& dst, uint32_t regionCount,
                                                  const BufferImageCopy* regions)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::CopyBufferToImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .Build(src, dst, regionCount, regions);
}

// Mirrors CopyBufferToImage with the same region type; the builder class, not the region, sets the
// direction.
template <typename Impl>
void CommandBufferCommon<Impl>::CopyImageToBuffer(const Image& src, const Buffer& dst, uint32_t regionCount,
                                                  const BufferImageCopy* regions)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::CopyImageToBuffer(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .Build(src, dst, regionCount, regions);
}

// The layouts of the clear, resolve and blit are not used.
template <typename Impl>
void CommandBufferCommon<Impl>::ClearImage(const Image& image, ImageLayout, ClearValue value, uint32_t rangeCount,
                                           const ImageSubresourceRange* ranges)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // The single clear value applies to all the ranges passed, and the builder is given no layout.
    m_errorState = TransferType::ClearImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .Build(image, value, rangeCount, ranges);
}

template <typename Impl>
void CommandBufferCommon<Impl>::ResolveImage(const Image& src, ImageLayout, const Image& dst, ImageLayout,
                                             uint32_t regionCount, const ImageResolve* regions)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::ResolveImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool, 0)
                       .Build(src, dst, regionCount, regions);
}

// One filter serves all regions of the call, so blits that need different filters have to be
// recorded as separate calls.
template <typename Impl>
void CommandBufferCommon<Impl>::BlitImage(const Image& src, ImageLayout, const Image& dst, ImageLayout,
                                          uint32_t regionCount, const ImageBlit* regions, Filter filter)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::BlitImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool, 0)
                       .Build(src, dst, regionCount, regions, filter);
}

// Unlike the other builder commands, this goes through the Impl class, because merged draws must
// be completed first and that state is handled there.
template <typename Impl>
void CommandBufferCommon<Impl>::ClearAttachments(uint32_t count, const AttachmentClear* clears, uint32_t rectCount,
                                                 const ClearRect* rects)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = GetImpl().ClearAttachmentsImpl(count, clears, rectCount, rects);
}

// ---- internal conversions ------------------------------------------------------

template <typename Impl>
void CommandBufferCommon<Impl>::ConvertImage(const Image& src, const Image& dst, const ImageCopyInfo& info,
                                             const float (&matrix)[16], const float (&offsets)[12])
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    // A null conversion and a false flag mark the plain case, in which the caller's matrix and
    // offsets are the ones supplied. ConvertYuvImage uses the same builder call the other way
    // round.
    m_errorState = TransferType::ConvertImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .BuildWithGpu(src, dst, info, matrix, offsets, nullptr, false);
}

// Converts one region using a YCbCr conversion description built on the spot, with no conversion
// object needed from the caller.
template <typename Impl>
void CommandBufferCommon<Impl>::ConvertYuvImage(const Image& src, const Image& dst, const ImageCopy& region,
                                                const YuvImageConvertInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    ImageCopyInfo copy = {};
    copy.region = region;
    SamplerYcbcrConversionCreateInfo create = {};
    // The format comes from the source image itself; info supplies only the model, the range and
    // the flag.
    create.format = src.GetRealFormat();
    create.ycbcrModel = info.ycbcrModel;
    create.ycbcrRange = info.ycbcrRange;
    SamplerYcbcrConversion conversion;
    conversion.Init(create);
    // Both arrays are zero because BuildWithGpu requires them by signature; the colour settings
    // travel in the conversion object instead.
    const float matrix[16] = {};
    const float offsets[12] = {};
    // The conversion is passed by address and lives on this stack frame, so the builder must be
    // finished with it when BuildWithGpu returns.
    m_errorState = TransferType::ConvertImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .BuildWithGpu(src, dst, copy, matrix, offsets, &conversion, info.flag);
}

// The image comes first and the buffer after the region, although the buffer is the source.
// ConvertImageToBuffer has the same parameter order, so only the method and builder names tell the
// direction.
template <typename Impl>
void CommandBufferCommon<Impl>::ConvertBufferToImage(const Image& image, const BufferImageCopy& region,
                                                     const Buffer& buffer, const ConvertExtraInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::ConvertBufferToImage(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .BuildWithGpu(image, region, buffer, info);
}

template <typename Impl>
void CommandBufferCommon<Impl>::ConvertImageToBuffer(const Image& image, const BufferImageCopy& region,
                                                     const Buffer& buffer, const ConvertExtraInfo& info)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::ConvertImageToBuffer(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .BuildWithGpu(image, region, buffer, info);
}

// Passes the whole list of infos to one builder, so a single result covers all of them.
template <typename Impl>
void CommandBufferCommon<Impl>::GenMipmap(const Image& image, uint32_t count, const ImageGenMipmap* infos)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    m_errorState = TransferType::GenMipmap(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
                       .Build(image, count, infos);
}

using Recording = CommandBufferCommon<CommandBufferInternal>;
// The template bodies live in this source file, so other files can link only to what is
// instantiated here. A new recording method, or a changed signature, needs its matching line in
// this list.
template void Recording::CopyBuffer(const Buffer&, const Buffer&, uint32_t, const BufferCopy*);
template void Recording::UpdateBuffer(const Buffer&, uint64_t, uint64_t, const void*);
template void Recording::FillBuffer(const Buffer&, uint64_t, uint64_t, uint32_t);
template void Recording::CopyImage(const Image&, const Image&, uint32_t, const ImageCopy*);
template void Recording::CopyBufferToImage(const Buffer&, const Image&, uint32_t, const BufferImageCopy*);
template void Recording::CopyImageToBuffer(const Image&, const Buffer&, uint32_t, const BufferImageCopy*);
template void Recording::ClearImage(const Image&, ImageLayout, ClearValue, uint32_t, const ImageSubresourceRange*);
template void Recording::ResolveImage(const Image&, ImageLayout, const Image&, ImageLayout, uint32_t,
                                      const ImageResolve*);
template void Recording::BlitImage(const Image&, ImageLayout, const Image&, ImageLayout, uint32_t, const ImageBlit*,
                                   Filter);
template void Recording::ClearAttachments(uint32_t, const AttachmentClear*, uint32_t, const ClearRect*);
template void Recording::ConvertImage(const Image&, const Image&, const ImageCopyInfo&, const float (&)[16],
                                      const float (&)[12]);
template void Recording::ConvertYuvImage(const Image&, const Image&, const ImageCopy&, const YuvImageConvertInfo&);
template void Recording::ConvertBufferToImage(const Image&, const BufferImageCopy&, const Buffer&,
                                              const ConvertExtraInfo&);
template void Recording::ConvertImageToBuffer(const Image&, const BufferImageCopy&, const Buffer&,
                                              const ConvertExtraInfo&);
template void Recording::GenMipmap(const Image&, uint32_t, const ImageGenMipmap*);

// ---- the FCP jobs of the command buffer ------------------------------------------

ErrorCode CommandBufferInternal::CopyBufferImpl(uint64_t srcAddress, uint64_t dstAddress, uint32_t regionCount,
                                                const BufferCopy* regions)
{
    return CopyBufferInternal(srcAddress, dstAddress, regionCount, regions);
}

// Chosen over the other overload by its first argument: a host pointer comes here, while a
// uint64_t address goes to the region copy.
ErrorCode CommandBufferInternal::CopyBufferImpl(const void* data, uint64_t dstAddress, uint32_t size)
{
    return CopyBufferInternal(data, dstAddress, size);
}

namespace {

// Takes the index by value, so building the emit info never moves the counter; the caller does
// that after the emit. Fields not set here keep their defaults.
JobEmitInfo TransferEmit(uint32_t jobIndex)
{
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_TRANSFER;
    emit.jobIndex = jobIndex;
    return emit;
}

}  // namespace

ErrorCode CommandBufferInternal::CopyBufferInternal(uint64_t srcAddress, uint64_t dstAddress, uint32_t regionCount,
                                                    const BufferCopy* regions)
{
    // Held by reference so that the increment below reaches the command buffer's own counter for
    // the transfer channel.
    uint32_t& counter = JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    // Fcp::Dma takes the destination before the source, the reverse of this method's parameters.
    // Both are uint64_t, so a swap would compile and copy the wrong way.
    const ErrorCode result = Fcp::Dma(dstAddress, srcAddress, regionCount, regions, "copy buffer")
                                 .Emit(*m_cmdMemAllocator, m_mainPool, TransferEmit(counter));
    // A failed emit leaves the counter alone, so the next job reuses the index and the numbering
    // has no gap.
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

// Copies the host data into command memory first, then emits a DMA from there. The caller may
// therefore reuse its data once this returns.
ErrorCode CommandBufferInternal::CopyBufferInternal(const void* data, uint64_t dstAddress, uint32_t size)
{
    const uint64_t staging = m_cmdMemAllocator->AllocSameVa(size, UPDATE_DATA_ALIGNMENT, UPDATE_DATA_MEMORY);
    // A zero address counts as failure only when bytes were requested. For size 0 the copy is
    // skipped as well, so data is not read, yet the DMA is still emitted and can advance the
    // counter.
    if (staging == 0 && size != 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    // The same staging value serves as a host pointer here and as the DMA source below, which is
    // why it comes from AllocSameVa.
    if (size != 0 && memcpy_s(reinterpret_cast<void*>(staging), size, data, size) != SECUREC_EOK) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    uint32_t& counter = JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    const ErrorCode result =
        Fcp::Dma(dstAddress, staging, size, "update buffer").Emit(*m_cmdMemAllocator, m_mainPool, TransferEmit(counter));
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

// Emits one clear job per call, so a fill split into three pieces takes three consecutive job
// indices.
ErrorCode CommandBufferInternal::FillBufferImpl(uint64_t dstAddress, uint32_t size, uint32_t data)
{
    uint32_t& counter = JobIndex(Gpu::EMIT_CHANNEL_TRANSFER);
    const ErrorCode result =
        Fcp::BufferClear(dstAddress, size, data).Emit(*m_cmdMemAllocator, m_mainPool, TransferEmit(counter));
    if (result == EC_SUCCESS) {
        ++counter;
    }
    return result;
}

ErrorCode CommandBufferInternal::ClearAttachmentsImpl(uint32_t count, const AttachmentClear* clears,
                                                      uint32_t rectCount, const ClearRect* rects)
{
    // Has to run before the clear is built, so that draws still being merged are closed ahead of
    // it and keep their place in the recorded order.
    m_drawCallMerger.CompleteMergeDraw();
    return TransferType::ClearAttachment(*m_device, *m_hostAllocator, *m_cmdMemAllocator, m_mainPool)
        .Build(count, clears, rectCount, rects);
}

}  // namespace Core
