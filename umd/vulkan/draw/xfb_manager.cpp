/*
 * Tracks where captured vertex output goes and how much room is left, and patches that state into
 * each captured draw. The shared state is a block of windows (address and bytes left), totals,
 * counts and limits, plus a stride record and a query address. Binding creates the block, begin
 * fills its windows and stride record, each draw takes addresses and limits from it and then
 * advances it, and end saves the totals to counter buffers. In extended mode queued jobs do this
 * when the command list runs; otherwise the host does it while recording, on its own copy of the
 * windows. The entry points return without capturing when the block, table or program they need is
 * absent.
 */
#include "umd/vulkan/draw/xfb_manager.h"

#include <cstddef>

#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/sync_channel.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/cache_flush_job.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/cmdlist/fcp_builder.h"
#include "umd/vulkan/cmdlist/fcp_operations.h"
#include "umd/vulkan/cmdlist/set_value_job.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/draw/draw_commands.h"

namespace Core::XfbManager {

namespace {

namespace Xfb = DescLayout::Xfb;

constexpr uint32_t STATE_ALIGNMENT = 16;
constexpr uint32_t QUERY_ALIGNMENT = 32;
// A DMA per draw: four buffer addresses, the vertex capacity, the limit.
constexpr uint32_t MAX_DRAW_REGIONS = Xfb::BINDINGS + 2;
// The descriptor layout gives field positions in bits, while the DMA that patches a job needs a
// byte address, hence the division by 8.
constexpr uint32_t MAX_XF_PRIMITIVE_BYTE = DescLayout::Bjd::MaxXfPrimitive::offset / 8;

// Every transform-feedback job goes to the binning channel behind a
// barrier, so that it sees the draw before it.
JobEmitInfo XfbJobEmit()
{
    JobEmitInfo emit;
    emit.channel = Gpu::EMIT_CHANNEL_BINNING;
    emit.jobIndex = 8;
    emit.dependencyIndex = 0;
    emit.chainEnd = false;
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    return emit;
}

// Query work recorded in a render pass goes to the binning channel, next to the draws it measures.
// Outside a pass it uses the null channel, and the callers add the synchronisation with binning
// themselves.
int32_t QueryChannel(bool inRenderPass)
{
    return inRenderPass ? Gpu::EMIT_CHANNEL_BINNING : Gpu::EMIT_CHANNEL_NULL;
}

uint8_t* Bytes(uint64_t address)
{
    return reinterpret_cast<uint8_t*>(address);
}

bool IsGles(CommandBufferInternal& cb)
{
    return cb.GetApiMode() == ApiMode::GLES;
}

const Program* GraphicsProgram(CommandBufferInternal& cb)
{
    return cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS).program;
}

// Zeroed command memory of the state kind, mapped at the same address on
// both sides; 0 when none is left.
uint64_t AllocZeroed(CommandBufferInternal& cb, uint32_t bytes, uint32_t alignment, DevMemTypes type)
{
    CommandMemAllocator* memory = cb.GetCommandMemAllocator();
    const uint64_t block = memory == nullptr ? 0 : memory->AllocSameVa(bytes, alignment, type);
    // The host clears the block while recording, so it is zero before a queued job touches it. A
    // block that must be zero again later in the command list needs a queued fill instead.
    if (block != 0) {
        (void)memset_s(Bytes(block), bytes, 0, bytes);
    }
    return block;
}

ErrorCode EmitDma(CommandBufferInternal& cb, const BufferCopy* regions, uint32_t count)
{
    // A count of 0 is a success without a job. It occurs when each counter buffer a caller passed
    // was null and so no region was collected.
    if (count == 0) {
        return EC_SUCCESS;
    }
    return Fcp::Dma(0, 0, count, regions, "").Emit(*cb.GetCommandMemAllocator(), *cb.GetCommandListPool(),
                                                    XfbJobEmit());
}

ErrorCode EmitFill(CommandBufferInternal& cb, uint64_t address, uint32_t bytes, int32_t channel)
{
    JobEmitInfo emit = XfbJobEmit();
    emit.channel = channel;
    return Fcp::BufferClear(0, address, bytes, "").Emit(*cb.GetCommandMemAllocator(), *cb.GetCommandListPool(), emit);
}

// The cache flush that makes a draw's output and the patched state visible
// to the jobs after it.
void BuildXfbCfd(CommandBufferInternal& cb, int32_t channel, bool chainEnd)
{
    CacheFlushEmitInfo info;
    info.channel = channel;
    info.chainEnd = chainEnd;
    const ErrorCode result = CacheFlushJobBuilder::Emit(
        info, *cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0, GpuCfdInvalidateGpcrwCache{1},
        GpuCfdCleanTilerCache{1}, GpuCfdInvalidateL2Rw{1}, GpuCfdCleanL2Rw{1}, GpuCfdBinningEnable{1},
        GpuCfdRenderingEnable{1}, GpuCfdComputeEnable{1}, GpuCfdRaytracingEnable{1});
    // The function returns nothing, so a failed flush is kept as the command buffer's error.
    if (result != EC_SUCCESS) {
        cb.SetErrorState(result);
    }
}

// The resource table the draw's shader reads its output addresses from:
// the one the tessellation and geometry paths named, else the vertex
// stage's table of the last draw.
uint64_t RmuAddress(CommandBufferInternal& cb)
{
    const XfbState& state = cb.GetXfbState();
    return state.rmuAddress != 0 ? state.rmuAddress : cb.GetVertexRmuTable();
}

// A program that writes no binding has no vertex-capacity slot either: its
// slot offset is 0, the first word of a table that holds other data.
bool Captures(const XfbInfo& xfb)
{
    return xfb.enabled != 0;
}

// The state block's copy of the host windows.
void MirrorWindows(XfbState& state)
{
    // This writes all the windows, including those the last change left alone, so the block and
    // the host copy agree completely afterwards.
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        Xfb::WriteWindow(Bytes(state.remainingBuffer), i, state.live[i]);
    }
}

ErrorCode PrepareRemainingBuffer(CommandBufferInternal& cb)
{
    XfbState& state = cb.GetXfbState();
    // The block is allocated by the first bind and reused by later ones, so addresses already
    // placed in recorded jobs stay valid.
    if (state.remainingBuffer == 0) {
        state.remainingBuffer = AllocZeroed(cb, Xfb::STATE_BYTES, STATE_ALIGNMENT, DEV_MEM_TYPE_CMD_STATE);
        if (state.remainingBuffer == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
    }
    // The host's clearing covers only a new block. In extended mode, and for GLES, each bind also
    // queues a fill, which takes effect in command order after the jobs recorded earlier.
    if (cb.GetXfbExtendedMode() || IsGles(cb)) {
        return EmitFill(cb, state.remainingBuffer, Xfb::STATE_BYTES, Gpu::EMIT_CHANNEL_BINNING);
    }
    return EC_SUCCESS;
}

// A stride record: the program's strides, the pipeline's vertices per
// primitive and, with counter buffers, their offsets copied in by DMA.
// 0 on failure (the error is set where memory ran out).
uint64_t SetStrideInfo(CommandBufferInternal& cb, const BeginXfbBufferInfo* info)
{
    // Each call makes a new record and never rewrites an older one, because patch jobs recorded
    // earlier hold that one's address and read it when they run.
    const uint64_t record = AllocZeroed(cb, Xfb::STRIDE_BYTES, STATE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    if (record == 0) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return 0;
    }
    if (info != nullptr && info->counterBufferCount != 0 && info->counterBuffers != nullptr) {
        BufferCopy regions[Xfb::BINDINGS];
        uint32_t count = 0;
        for (uint32_t i = 0; i < info->counterBufferCount; ++i) {
            const Buffer* counter = info->counterBuffers[i];
            // A null counter buffer is skipped, and its slot keeps the 0 from the allocation, so
            // that window starts without an advance.
            if (counter == nullptr) {
                continue;
            }
            const uint64_t offset = info->counterBufferOffsets != nullptr ? info->counterBufferOffsets[i] : 0;
            // The slot follows the binding and not the position in the array: with a first counter
            // of 1, entry 1 lands in slot 2, which is 8 bytes into the counters. The caller has
            // already checked that first plus count stays in range.
            regions[count++] = {counter->GetAddress() + offset,
                                record + Xfb::COUNTERS_OFFSET + 4 * (info->firstCounterBuffer + i), 4};
        }
        if (EmitDma(cb, regions, count) != EC_SUCCESS) {
            cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
            return 0;
        }
    }
    const BoundPipelineInfo& bound = cb.GetPipelineInfo(PIPELINE_KIND_GRAPHICS);
    // Without a program or pipeline the strides are unknown and the result is 0 with no error set
    // here. Callers that cannot go on without a record set the error themselves.
    if (bound.program == nullptr || bound.pipeline == nullptr) {
        return 0;
    }
    const XfbInfo& xfb = bound.program->GetInfo().xfb;
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        Xfb::Write32(Bytes(record) + 4 * i, xfb.bufferValue[i]);
    }
    // The pipeline's value is one less than the vertex count, so a stored type of 2 gives 3
    // vertices per primitive. ProcessXfb divides by this number.
    Xfb::Write32(Bytes(record) + Xfb::VERTICES_PER_PRIMITIVE_OFFSET, bound.pipeline->GetInfo().primitiveType + 1);
    return record;
}

// The windows a begin starts from: the bound ones from the first counter
// on, empty where the program writes nothing.  Fails when more than four.
bool SnapshotWindows(CommandBufferInternal& cb, uint32_t firstCounter, Xfb::Window (&out)[Xfb::BINDINGS],
                     uint32_t& count)
{
    const XfbState& state = cb.GetXfbState();
    // The bound range ends at firstBinding + bindingCount. With first binding 0, three bindings
    // and first counter 1, n is 2 and bindings 1 and 2 are taken. The sum is 64-bit and unsigned,
    // so a first counter past the end wraps to a huge n and the check below rejects it.
    const uint64_t n = uint64_t{state.firstBinding} + state.bindingCount - firstCounter;
    if (n > Xfb::BINDINGS) {
        return false;
    }
    const Program* program = GraphicsProgram(cb);
    count = static_cast<uint32_t>(n);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t b = firstCounter + k;
        const bool written = program != nullptr && program->GetInfo().xfb.bufferUsed[b] != 0;
        // A binding the program does not write gets an empty window. Its address of 0 makes the
        // position patch skip it, so it cannot lower the limits of the bindings that are written.
        out[k] = written ? state.windows[b] : Xfb::Window{};
    }
    return true;
}

// Extended form of loading the windows. The host values are frozen in a block of their own while
// recording, and a DMA moves them into the state block at execution, after earlier draws have
// finished with it. The host's live windows are not touched in this mode.
ErrorCode EmitDmaJobForRemainingBufferInfo(CommandBufferInternal& cb, uint32_t firstCounter)
{
    XfbState& state = cb.GetXfbState();
    Xfb::Window windows[Xfb::BINDINGS];
    uint32_t n = 0;
    // An absent state block and a range of more than four windows are reported with the same
    // error.
    if (state.remainingBuffer == 0 || !SnapshotWindows(cb, firstCounter, windows, n)) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (n == 0) {
        return EC_SUCCESS;
    }
    const uint64_t block = AllocZeroed(cb, n * Xfb::WINDOW_BYTES, STATE_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA);
    if (block == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    for (uint32_t k = 0; k < n; ++k) {
        Xfb::WriteWindow(Bytes(block), k, windows[k]);
    }
    // The destination starts at the first counter's window, so windows below it keep their
    // contents.
    const BufferCopy region{block, state.remainingBuffer + firstCounter * Xfb::WINDOW_BYTES,
                            uint64_t{n} * Xfb::WINDOW_BYTES};
    return EmitDma(cb, &region, 1);
}

// Host form of loading the windows. Only entries from the first counter on are replaced in the
// live copy; the mirror step then writes all of them to the state block, where the limit
// calculation and later saves expect them.
void CopyForRemainingBufferOnCpu(CommandBufferInternal& cb, uint32_t firstCounter)
{
    XfbState& state = cb.GetXfbState();
    Xfb::Window windows[Xfb::BINDINGS];
    uint32_t n = 0;
    if (!SnapshotWindows(cb, firstCounter, windows, n)) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        state.live[firstCounter + k] = windows[k];
    }
    MirrorWindows(state);
}

// The CPU form of the position patch: the host windows advance, the state
// block follows them.
void PatchXfbPositionOnCpu(CommandBufferInternal& cb, uint64_t needed, uint64_t written)
{
    // Needs both the state block and the stride record, so begin has to create the record before
    // its first call. With 0 needed and 0 written no window moves, but the limits are still worked
    // out; begin relies on this to give the first draw its limit.
    XfbState& state = cb.GetXfbState();
    if (state.remainingBuffer == 0 || state.strideRecord == 0) {
        return;
    }
    uint8_t* block = Bytes(state.remainingBuffer);
    uint32_t totals[Xfb::BINDINGS];
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        // The totals have no host copy as the windows do. They are read from the block, advanced
        // and stored back, so that they carry over from one draw to the next.
        totals[i] = Xfb::Read32(block + Xfb::TOTALS_OFFSET + 4 * i);
    }
    const Xfb::Strides strides = Xfb::ReadStrides(Bytes(state.strideRecord));
    const Xfb::Limits limits = Xfb::AdvanceWindows(state.live, totals, strides, written, IsGles(cb));
    Xfb::StoreAdvance(block, state.live, totals, limits, needed, written);
}

// The active primitives-generated query's block, if any.
bool SetXfbQueryResultAddr(CommandBufferInternal& cb)
{
    QueryInfo& queries = cb.GetQueryInfo();
    if (!queries.flags[QUERY_PRIMITIVES_GENERATED] || queries.resultAddress == 0) {
        return false;
    }
    // The block belongs to the query, not to transform feedback. Only its address is borrowed,
    // replacing whatever record was used before.
    cb.GetXfbState().queryAddress = queries.resultAddress;
    return true;
}

// A new zeroed query record, unless GLES counts into its query's block.
ErrorCode NewQueryRecord(CommandBufferInternal& cb)
{
    // The order of the test matters: outside GLES the query's block is not even looked up, and a
    // separate record is always allocated.
    if (IsGles(cb) && SetXfbQueryResultAddr(cb)) {
        return EC_SUCCESS;
    }
    const uint64_t record = AllocZeroed(cb, XFB_QUERY_BYTES, QUERY_ALIGNMENT, DEV_MEM_TYPE_CMD_STATE);
    if (record == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    cb.GetXfbState().queryAddress = record;
    return EC_SUCCESS;
}

void EmitFCPForXfb(CommandBufferInternal& cb, uint64_t strideRecord)
{
    const XfbState& state = cb.GetXfbState();
    // Passing 0 selects the record of the current capture. Begin passes its own record with the
    // counters in it for the one patch that must apply them.
    const uint64_t stride = strideRecord != 0 ? strideRecord : state.strideRecord;
    // With any of the three addresses absent the patch job would read or write address 0, so no
    // job is queued.
    if (state.remainingBuffer == 0 || state.queryAddress == 0 || stride == 0) {
        return;
    }
    const XfbData data{Xfb::STATE_BYTES, state.remainingBuffer, Xfb::QUERY_BYTES, state.queryAddress,
                       Xfb::STRIDE_BYTES, stride};
    if (Fcp::PatchXfbPosition(data).Emit(*cb.GetCommandMemAllocator(), *cb.GetCommandListPool(), XfbJobEmit()) !=
        EC_SUCCESS) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
    }
}

// Copies the windows and limits of the state block into the draw: each
// written binding's address into its slot of the resource-mapping table,
// the vertex capacity into its slot, the primitive limit into the job.
void EmitDmaJobForXfbDraw(CommandBufferInternal& cb, uint64_t jobAddress)
{
    const XfbState& state = cb.GetXfbState();
    const uint64_t rmu = RmuAddress(cb);
    const Program* program = GraphicsProgram(cb);
    if (state.remainingBuffer == 0 || rmu == 0 || program == nullptr) {
        return;
    }
    const XfbInfo& xfb = program->GetInfo().xfb;
    BufferCopy regions[MAX_DRAW_REGIONS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        // A binding the program does not write has no address slot to fill, so it is left out. At
        // most four addresses, one capacity and one limit are collected, which is exactly the size
        // of the array.
        if (xfb.bufferUsed[i] != 0) {
            // Only the first 8 bytes of a window, its address, go to the shader's table. The size
            // behind it is used by the patch alone, which turns it into the limits.
            regions[count++] = {state.remainingBuffer + i * Xfb::WINDOW_BYTES, rmu + xfb.bufferDecoration[i], 8};
        }
    }
    if (Captures(xfb)) {
        regions[count++] = {state.remainingBuffer + Xfb::MAX_VERTICES_OFFSET, rmu + xfb.auxValue, 4};
    }
    // The limit goes straight into the stored job, so this DMA has to be queued before the job
    // itself. It is copied even when the program writes no binding.
    regions[count++] = {state.remainingBuffer + Xfb::MAX_PRIMITIVES_OFFSET, jobAddress + MAX_XF_PRIMITIVE_BYTE, 4};
    if (EmitDma(cb, regions, count) != EC_SUCCESS) {
        cb.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
    }
}

// Host counterpart of the draw DMA: it writes addresses and vertex capacity into the table while
// recording. The primitive limit is left out because SetMaxXfPrimitiveOnCpu has already encoded it
// into the job descriptor.
void CopyForXfbDrawOnCpu(CommandBufferInternal& cb)
{
    const XfbState& state = cb.GetXfbState();
    const uint64_t rmu = RmuAddress(cb);
    const Program* program = GraphicsProgram(cb);
    if (state.remainingBuffer == 0 || rmu == 0 || program == nullptr) {
        return;
    }
    const XfbInfo& xfb = program->GetInfo().xfb;
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        if (xfb.bufferUsed[i] != 0) {
            Xfb::Write64(Bytes(rmu) + xfb.bufferDecoration[i], state.live[i].address);
        }
    }
    if (Captures(xfb)) {
        Xfb::Write32(Bytes(rmu) + xfb.auxValue,
                     Xfb::Read32(Bytes(state.remainingBuffer) + Xfb::MAX_VERTICES_OFFSET));
    }
}

// GLES programs read their strides from the table: each written binding's
// stride goes into its stride slot, and every binding's into the record the
// position patch reads.
void SetXfbStrideInRmu(CommandBufferInternal& cb)
{
    const XfbState& state = cb.GetXfbState();
    const uint64_t rmu = RmuAddress(cb);
    const Program* program = GraphicsProgram(cb);
    if (state.strideRecord == 0 || rmu == 0 || program == nullptr) {
        return;
    }
    const XfbInfo& xfb = program->GetInfo().xfb;
    for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
        if (xfb.bufferUsed[i] != 0) {
            Xfb::Write32(Bytes(rmu) + xfb.stride[i], xfb.bufferValue[i]);
        }
        // The record was filled at begin from the program bound then. Writing it again for each
        // draw makes the patch use the strides of the program bound now.
        Xfb::Write32(Bytes(state.strideRecord) + 4 * i, xfb.bufferValue[i]);
    }
}

void SetBjdInfoForXfb(CommandBufferInternal& cb)
{
    const XfbState& state = cb.GetXfbState();
    bool queryEnable = state.active;
    // GLES outside extended mode counts only while a primitives-generated query is active. A
    // capture without one therefore runs with feedback enabled, the query disabled and a result
    // pointer of 0.
    if (IsGles(cb) && !cb.GetXfbExtendedMode() && !cb.GetQueryInfo().flags[QUERY_PRIMITIVES_GENERATED]) {
        queryEnable = false;
    }
    auto& encoder = cb.GetMainEncoder();
    GpuBjdSetTransformFeedbackEnableEncode(encoder, GpuBjdTransformFeedbackEnable{state.active ? 1U : 0U},
                                           CommandAreaBit::BJD);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{queryEnable ? 1U : 0U},
                                         CommandAreaBit::BJD);
    // The cast keeps the low 32 bits of the address for this field.
    GpuBjdSetPrimitivesQueryResultPtrEncode(
        encoder, queryEnable ? static_cast<unsigned int>(state.queryAddress) : 0U, CommandAreaBit::BJD);
}

}  // namespace

void BindXfbBuffers(CommandBufferInternal& commandBuffer, const BindXfbBufferInfo& info)
{
    XfbState& state = commandBuffer.GetXfbState();
    // A bind during an active capture is ignored without an error, so the windows cannot change
    // under draws already being captured. A count of 0 or an absent buffer array is ignored in the
    // same way.
    if (info.bindingCount == 0 || state.active || info.buffers == nullptr) {
        return;
    }
    // The first test guarantees that the subtraction in the second cannot wrap, and comparing
    // against the difference avoids overflow in first + count. With a maximum of 4, a first
    // binding of 2 allows a count of at most 2.
    if (info.firstBinding > MAX_XFB_BINDINGS - 1 || info.bindingCount > MAX_XFB_BINDINGS - info.firstBinding) {
        commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    // This has to be found out before the loop below fills in windows, as it tells a first bind
    // from a later one.
    bool anyBound = false;
    for (const Xfb::Window& w : state.windows) {
        anyBound = anyBound || w.address != 0;
    }
    for (uint32_t j = 0; j < info.bindingCount; ++j) {
        const Buffer* buffer = info.buffers[j];
        // Offsets and sizes stay 64-bit: a window past 4 GiB is kept exact.
        const uint64_t offset = info.offsets != nullptr ? info.offsets[j] : 0;
        // The address sum must not wrap, and offsets must be multiples of 4. A bad entry sets the
        // error and stops the loop, but windows stored before it stay bound and the bookkeeping
        // after the loop still runs.
        if (buffer == nullptr || offset % 4 != 0 || offset > UINT64_MAX - buffer->GetAddress()) {
            commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
            break;
        }
        uint64_t size = 0;
        // An offset at or past the end keeps its address with a size of 0, so the binding exists
        // but has no room. For a 100-byte buffer and offset 40, 60 bytes are left: the whole-size
        // value gives 60, an explicit 20 gives 20, and an explicit 80 is an error.
        if (offset < buffer->GetSize()) {
            const uint64_t left = buffer->GetSize() - offset;
            size = left;
            if (info.sizes != nullptr && info.sizes[j] != VK_WHOLE_SIZE) {
                if (info.sizes[j] > left) {
                    commandBuffer.SetErrorState(EC_OUT_OF_HOST_MEMORY);
                    break;
                }
                size = info.sizes[j];
            }
        }
        state.windows[info.firstBinding + j] = {buffer->GetAddress() + offset, size};
    }
    // The first bind sets the lowest binding and later binds can only lower it. Binding 2, then 1,
    // then 3 leaves it at 1.
    if (!anyBound || info.firstBinding < state.firstBinding) {
        state.firstBinding = info.firstBinding;
    }
    // Counting anew from all windows keeps a rebind from being counted twice: bindings 0 and 1,
    // followed by 1 and 2, give 3.
    state.bindingCount = 0;
    for (const Xfb::Window& w : state.windows) {
        state.bindingCount += w.address != 0 ? 1 : 0;
    }
    const ErrorCode prepared = PrepareRemainingBuffer(commandBuffer);
    if (prepared != EC_SUCCESS) {
        commandBuffer.SetErrorState(prepared);
    }
}

// Starts or resumes a capture. The windows are loaded and patched once so that limits exist before
// the first draw; on resume they stay where the last draw left them, and only the query and stride
// records are made again.
void BeginXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info)
{
    XfbState& state = commandBuffer.GetXfbState();
    const uint32_t first = info.firstCounterBuffer;
    // The first counter has to fall on a bound window. With first binding 1 and two bindings, 1
    // and 2 are accepted, while 0 and 3 return with no state changed.
    if (first > MAX_XFB_BINDINGS - 1 || info.counterBufferCount > MAX_XFB_BINDINGS - first ||
        first < state.firstBinding || state.bindingCount < first - state.firstBinding + 1) {
        return;
    }
    state.active = true;
    // Counter values are in GPU memory and are read only when the command list runs, so the host
    // cannot place the windows itself while recording.
    if (info.counterBufferCount != 0) {
        commandBuffer.SetXfbExternedMode(true);
    }
    if (commandBuffer.GetXfbExtendedMode()) {
        const ErrorCode query = NewQueryRecord(commandBuffer);
        if (query != EC_SUCCESS) {
            commandBuffer.SetErrorState(query);
            return;
        }
        if (!commandBuffer.GetXfbResume()) {
            const ErrorCode copied = EmitDmaJobForRemainingBufferInfo(commandBuffer, first);
            if (copied != EC_SUCCESS) {
                commandBuffer.SetErrorState(copied);
                return;
            }
            // This record is used for one patch only and is not stored in the state. The windows
            // must already be queued for the block, since the patch advances whatever it finds
            // there.
            const uint64_t withCounters = SetStrideInfo(commandBuffer, &info);
            if (withCounters == 0) {
                commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
                return;
            }
            // The first patch moves every window past the bytes its counter
            // buffer says were written before.
            EmitFCPForXfb(commandBuffer, withCounters);
        }
        // The lasting record is made without counters. If draws used the one above, each later
        // patch would advance the windows by the counter bytes again.
        state.strideRecord = SetStrideInfo(commandBuffer, nullptr);
    } else {
        state.strideRecord = SetStrideInfo(commandBuffer, nullptr);
        const ErrorCode query = NewQueryRecord(commandBuffer);
        if (query != EC_SUCCESS) {
            commandBuffer.SetErrorState(query);
        } else if (!commandBuffer.GetXfbResume() && state.remainingBuffer != 0) {
            // Loading comes first, then a patch of zero primitives, which moves nothing but
            // derives the limits from the fresh windows. SetMaxXfPrimitiveOnCpu reads that limit
            // for the next draw.
            CopyForRemainingBufferOnCpu(commandBuffer, first);
            PatchXfbPositionOnCpu(commandBuffer, 0, 0);
        }
    }
    SetBjdForXfb(commandBuffer, XFB_TYPE_DRAW);
}

// Stops the capture and, when counter buffers are given, saves the totals so a later begin can
// continue from them. Without counters only the active flag and the job descriptor change.
void EndXfbBuffers(CommandBufferInternal& commandBuffer, const BeginXfbBufferInfo& info)
{
    XfbState& state = commandBuffer.GetXfbState();
    const uint32_t first = info.firstCounterBuffer;
    if (first > MAX_XFB_BINDINGS - 1 || info.counterBufferCount > MAX_XFB_BINDINGS - first) {
        return;
    }
    // Cleared before the descriptor update at the end, which reads this flag to decide whether
    // feedback is encoded as on or off.
    state.active = false;
    if (info.counterBufferCount != 0 && info.counterBuffers != nullptr) {
        commandBuffer.SetXfbExternedMode(true);
        if (state.remainingBuffer != 0) {
            BufferCopy regions[Xfb::BINDINGS];
            uint32_t count = 0;
            for (uint32_t i = 0; i < info.counterBufferCount; ++i) {
                const Buffer* counter = info.counterBuffers[i];
                if (counter == nullptr) {
                    continue;
                }
                const uint64_t offset = info.counterBufferOffsets != nullptr ? info.counterBufferOffsets[i] : 0;
                // The mirror image of begin: the total of binding first + i goes to counter buffer
                // i. A null entry is skipped and its total is not saved.
                regions[count++] = {state.remainingBuffer + Xfb::TOTALS_OFFSET + 4 * (first + i),
                                    counter->GetAddress() + offset, 4};
            }
            if (EmitDma(commandBuffer, regions, count) != EC_SUCCESS) {
                commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
            } else if (count != 0) {
                BuildXfbCfd(commandBuffer, Gpu::EMIT_CHANNEL_BINNING, false);
            }
            // The totals start again from 0 for the next begin.
            const uint64_t zeros = AllocZeroed(commandBuffer, Xfb::TOTALS_BYTES, STATE_ALIGNMENT,
                                               DEV_MEM_TYPE_CMD_SAME_VA);
            if (zeros == 0) {
                commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
                return;
            }
            // The reset is a queued copy and not a host write because the copy that saves the
            // totals runs only at execution. The barrier each of these jobs carries keeps the save
            // ahead of the reset.
            const BufferCopy reset{zeros, state.remainingBuffer + Xfb::TOTALS_OFFSET, Xfb::TOTALS_BYTES};
            if (EmitDma(commandBuffer, &reset, 1) != EC_SUCCESS) {
                commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
            }
        }
    }
    SetBjdForXfb(commandBuffer, XFB_TYPE_DRAW);
}

// Saves the state block to the given address, or loads it back when restore is set. Both
// directions copy the whole block, so totals, counts and limits travel with the windows.
void CopyXfbRemainingBuffer(CommandBufferInternal& commandBuffer, uint64_t address, bool restore)
{
    XfbState& state = commandBuffer.GetXfbState();
    if (state.remainingBuffer == 0 || address == 0) {
        return;
    }
    const uint64_t from = restore ? address : state.remainingBuffer;
    const uint64_t to = restore ? state.remainingBuffer : address;
    // In extended mode the block's contents are produced by queued jobs, so the copy has to be
    // queued among them; a host copy would take values from before those jobs ran.
    if (commandBuffer.GetXfbExtendedMode()) {
        const BufferCopy region{from, to, Xfb::STATE_BYTES};
        if (EmitDma(commandBuffer, &region, 1) != EC_SUCCESS) {
            commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        }
        return;
    }
    (void)memcpy_s(Bytes(to), Xfb::STATE_BYTES, Bytes(from), Xfb::STATE_BYTES);
    // The host patch advances the live windows and then overwrites the block with them. Without
    // this reload, the next draw would undo the restore.
    if (restore) {
        for (uint32_t i = 0; i < Xfb::BINDINGS; ++i) {
            state.live[i] = Xfb::ReadWindow(Bytes(state.remainingBuffer), i);
        }
    }
}

// Gives the draws a place to count generated primitives. An active query's block is used as it is,
// and only when there is none is a record allocated and the descriptor pointed at it.
void CreateXfbQuery(CommandBufferInternal& commandBuffer)
{
    if (SetXfbQueryResultAddr(commandBuffer)) {
        return;
    }
    const uint64_t record = AllocZeroed(commandBuffer, XFB_QUERY_BYTES, QUERY_ALIGNMENT, DEV_MEM_TYPE_CMD_STATE);
    if (record == 0) {
        commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return;
    }
    commandBuffer.GetXfbState().queryAddress = record;
    auto& encoder = commandBuffer.GetMainEncoder();
    encoder.SetDescHeaderCount(2);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{1}, CommandAreaBit::BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, static_cast<unsigned int>(record), CommandAreaBit::BJD);
    commandBuffer.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
}

ErrorCode BeginXfbQuery(CommandBufferInternal& commandBuffer, bool inRenderPass)
{
    QueryInfo& queries = commandBuffer.GetQueryInfo();
    queries.flags[QUERY_XFB] = true;
    // EndXfbQuery copies results only when this count is not 0, so it has to start afresh for each
    // query.
    queries.drawCount = 0;
    const XfbState& state = commandBuffer.GetXfbState();
    // Outside extended mode the host does the counting while recording, so the counts are also
    // cleared at once on the host.
    if (!commandBuffer.GetXfbExtendedMode()) {
        if (state.remainingBuffer != 0) {
            (void)memset_s(Bytes(state.remainingBuffer) + Xfb::WRITTEN_OFFSET, Xfb::STREAM_COUNTS_BYTES, 0,
                           Xfb::STREAM_COUNTS_BYTES);
        }
        return EC_SUCCESS;
    }
    if (state.remainingBuffer != 0) {
        const ErrorCode cleared = EmitFill(commandBuffer, state.remainingBuffer + Xfb::WRITTEN_OFFSET,
                                           Xfb::STREAM_COUNTS_BYTES, QueryChannel(inRenderPass));
        if (cleared != EC_SUCCESS) {
            return cleared;
        }
    } else if (!inRenderPass) {
        return EC_SUCCESS;
    }
    SyncManager::PipelineStageSync(commandBuffer.GetAmendingPool(), SYNC_CHANNEL_FCP, SYNC_CHANNEL_BINNING, false);
    return EC_SUCCESS;
}

// Writes the counts first and the availability value after them, then either adds the query to the
// render pass's list or builds its sync at once.
ErrorCode EndXfbQuery(CommandBufferInternal& commandBuffer, QueryPool& pool, uint32_t index, bool inRenderPass)
{
    QueryInfo& queries = commandBuffer.GetQueryInfo();
    Query* query = pool.GetQueryAt(index);
    const int32_t channel = QueryChannel(inRenderPass);
    const XfbState& state = commandBuffer.GetXfbState();
    ErrorCode result = EC_SUCCESS;
    // When no draw was counted or no block exists, the copy is skipped and the count part of the
    // result is left as it was; the query still becomes available.
    if (queries.drawCount != 0 && state.remainingBuffer != 0) {
        if (!inRenderPass) {
            SyncManager::PipelineStageSync(*commandBuffer.GetCommandListPool(), SYNC_CHANNEL_BINNING, SYNC_CHANNEL_FCP,
                                           false);
        }
        uint64_t source = state.remainingBuffer + Xfb::WRITTEN_OFFSET;
        if (!commandBuffer.GetXfbExtendedMode()) {
            // The counts are final now: later draws must not change them.
            source = commandBuffer.GetCommandMemAllocator()->AllocSameVa(Xfb::STREAM_COUNTS_BYTES, STATE_ALIGNMENT,
                                                                         DEV_MEM_TYPE_CMD_STATE);
            if (source == 0) {
                return EC_OUT_OF_DEVICE_MEMORY;
            }
            (void)memcpy_s(Bytes(source), Xfb::STREAM_COUNTS_BYTES, Bytes(state.remainingBuffer) + Xfb::WRITTEN_OFFSET,
                           Xfb::STREAM_COUNTS_BYTES);
        }
        JobEmitInfo emit = XfbJobEmit();
        emit.channel = channel;
        result = Fcp::Dma(query->GetResultAddr(), source, Xfb::STREAM_COUNTS_BYTES, "")
                     .Emit(*commandBuffer.GetCommandMemAllocator(), *commandBuffer.GetCommandListPool(), emit);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    JobEmitInfo emit;
    emit.channel = channel;
    emit.jobIndex = 0;
    // The barrier holds the availability write back until the copy of the counts is done, so a
    // reader that sees the value 1 finds complete results. It is written 16 bytes into the result.
    emit.jobBarrier = true;
    emit.suppressPrefetch = true;
    const SetValueJobBuilder::Config available{query->GetResultAddr() + 2 * sizeof(uint64_t), GPU_SVD_VALUE_IMMEDIATE,
                                               1, GPU_SVD_INTERRUPT_OFF, 0};
    result = SetValueJobBuilder(available, "").Emit(emit, *commandBuffer.GetCommandListPool(),
                                                    *commandBuffer.GetCommandMemAllocator());
    if (result == EC_SUCCESS) {
        if (inRenderPass) {
            // In a pass the query is only collected here. A list that cannot grow is reported as
            // lack of host memory.
            result = queries.xfb.PushBack(query) ? EC_SUCCESS : EC_OUT_OF_HOST_MEMORY;
        } else {
            result = BuildSingleQuerySync(commandBuffer, query);
        }
    }
    queries.flags[QUERY_XFB] = false;
    queries.drawCount = 0;
    return result;
}

// Encodes the limit for a draw about to be recorded and remembers its vertex and instance counts.
// ProcessXfb uses those counts to advance the windows, so this has to run first for every draw on
// the host path.
void SetMaxXfPrimitiveOnCpu(CommandBufferInternal& commandBuffer, uint32_t vertexCount, uint32_t instanceCount,
                            uint32_t baseBit)
{
    XfbState& state = commandBuffer.GetXfbState();
    state.vertexCount = vertexCount;
    state.instanceCount = instanceCount;
    uint32_t limit = 0;
    // While paused, or without a state block, the limit stays 0. In extended mode the value is
    // provisional, because the DMA queued ahead of the job overwrites the field.
    if (!commandBuffer.GetXfbPause() && state.remainingBuffer != 0) {
        limit = Xfb::Read32(Bytes(state.remainingBuffer) + Xfb::MAX_PRIMITIVES_OFFSET);
    }
    auto& encoder = commandBuffer.GetMainEncoder();
    encoder.SetDescHeaderCount(1);
    EncUtil::SetDesc<DescLayout::Bjd::MaxXfPrimitive>(encoder, limit, CommandAreaBit::BJD + baseBit);
    commandBuffer.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
}

// Records one captured draw: addresses and limits go in first, then the job, then the patch that
// moves the windows past its output. The next draw depends on that patch, so the order must stay.
void ProcessXfb(CommandBufferInternal& commandBuffer, uint64_t jobAddress, uint32_t type)
{
    const bool extended = commandBuffer.GetXfbExtendedMode();
    if (IsGles(commandBuffer)) {
        SetXfbStrideInRmu(commandBuffer);
        (void)SetXfbQueryResultAddr(commandBuffer);
    }
    if (extended) {
        EmitDmaJobForXfbDraw(commandBuffer, jobAddress);
    } else {
        CopyForXfbDrawOnCpu(commandBuffer);
    }
    auto& encoder = commandBuffer.GetMainEncoder();
    if (type == XFB_TYPE_DRAW) {
        encoder.EmitFastCheck(Gpu::EMIT_CHANNEL_BINNING, jobAddress, false, "", true);
    } else {
        // For types other than a plain draw, the flush directly after the job makes its output
        // visible before the patch below is recorded.
        encoder.Emit(Gpu::EMIT_CHANNEL_BINNING, jobAddress, false, "");
        BuildXfbCfd(commandBuffer, Gpu::EMIT_CHANNEL_BINNING, false);
    }
    if (extended) {
        EmitFCPForXfb(commandBuffer, 0);
        commandBuffer.SetVertexJobBarrier(false);
        return;
    }
    XfbState& state = commandBuffer.GetXfbState();
    if (state.remainingBuffer == 0 || state.strideRecord == 0) {
        commandBuffer.SetVertexJobBarrier(false);
        return;
    }
    const uint64_t v = Xfb::Read32(Bytes(state.strideRecord) + Xfb::VERTICES_PER_PRIMITIVE_OFFSET);
    uint64_t primitives = 0;
    if (v != 0) {
        // GLES divides the vertices of all instances together, the other mode counts whole
        // primitives per instance. With 5 vertices, 2 instances and 3 vertices per primitive, GLES
        // gets 10 / 3 = 3 and the other gets 1 * 2 = 2. The 64-bit operands keep the product from
        // overflowing.
        primitives = IsGles(commandBuffer) ? uint64_t{state.vertexCount} * state.instanceCount / v
                                           : uint64_t{state.vertexCount} / v * state.instanceCount;
    }
    // The limit is the one this draw was recorded with. It must be read before the patch, which
    // replaces it with the limit for the next draw.
    const uint64_t limit = Xfb::Read32(Bytes(state.remainingBuffer) + Xfb::MAX_PRIMITIVES_OFFSET);
    // Needed is the full count and written is capped: 10 primitives against a limit of 6 pass 10
    // and 6, so the windows advance by 6 only.
    PatchXfbPositionOnCpu(commandBuffer, primitives, primitives < limit ? primitives : limit);
    if (commandBuffer.GetVertexJobBarrier()) {
        BuildXfbCfd(commandBuffer, Gpu::EMIT_CHANNEL_BINNING, false);
        commandBuffer.SetVertexJobBarrier(false);
    }
}

// Encodes the feedback fields of the job descriptor. For a plain draw it also encodes the disabled
// state, which is how end switches feedback off; the other types are encoded only during a
// capture.
void SetBjdForXfb(CommandBufferInternal& commandBuffer, uint32_t type)
{
    const XfbState& state = commandBuffer.GetXfbState();
    if (type != XFB_TYPE_DRAW) {
        if (!state.active) {
            return;
        }
        if (type == XFB_TYPE_TESSELLATION) {
            commandBuffer.GetMainEncoder().SetDescHeaderCount(3);
        }
        SetBjdInfoForXfb(commandBuffer);
        return;
    }
    // During a capture an advanced draw is left alone here, but once the capture has ended the
    // fields are still encoded, so feedback does not stay enabled.
    if (commandBuffer.GetAdvancedDrawFlag() && state.active) {
        return;
    }
    commandBuffer.GetMainEncoder().SetDescHeaderCount(3);
    SetBjdInfoForXfb(commandBuffer);
    // Marking the descriptor dirty is done only on this path; callers using the other types do not
    // get it from here.
    commandBuffer.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
}

void ProcessTSXfb(CommandBufferInternal& commandBuffer, const Utils::Vector<JobInfo>& jobs,
                  const Utils::Vector<uint64_t>& rmuAddresses)
{
    XfbState& state = commandBuffer.GetXfbState();
    // Only the jobs stored while capturing have a table, and the capture
    // ends with a flush: jobs stored before it began lead the batch.
    const uint64_t before = jobs.Size() > rmuAddresses.Size() ? jobs.Size() - rmuAddresses.Size() : 0;
    // The tables are these draws' own; the draws after the batch capture
    // through theirs.
    const uint64_t kept = state.rmuAddress;
    for (uint64_t i = 0; i < jobs.Size(); ++i) {
        const uint64_t job = reinterpret_cast<uint64_t>(jobs[i].job);
        const char* name = jobs[i].name != nullptr ? jobs[i].name : "";
        // With 5 jobs and 3 tables, before is 2: jobs 0 and 1 get no table, and job 2 takes table
        // 0.
        const uint64_t table = i < before ? 0 : rmuAddresses[i - before];
        if (table == 0) {
            // Stored without a capture, or while it was paused: the job
            // writes nothing and moves no window.
            commandBuffer.GetMainEncoder().Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, name);
            continue;
        }
        // The helpers below find their table through the shared state, so setting this address
        // redirects them to the table of the current job.
        state.rmuAddress = table;
        if (IsGles(commandBuffer)) {
            SetXfbStrideInRmu(commandBuffer);
            (void)SetXfbQueryResultAddr(commandBuffer);
        }
        // The windows of a stored pass are only known on the GPU.
        EmitDmaJobForXfbDraw(commandBuffer, job);
        commandBuffer.GetMainEncoder().Emit(Gpu::EMIT_CHANNEL_BINNING, job, false, name);
        // Each job needs its own patch before the next one is recorded, since the next DMA copies
        // the window addresses this patch leaves behind.
        EmitFCPForXfb(commandBuffer, 0);
    }
    state.rmuAddress = kept;
}

void SaveRmuAddrForGSXfb(CommandBufferInternal& commandBuffer, const GpuRmu& rmu)
{
    XfbState& state = commandBuffer.GetXfbState();
    // The address is also kept while paused, when active may be false.
    if (!state.active && !commandBuffer.GetXfbPause()) {
        return;
    }
    // The field holds the address in units of 16 bytes. Multiplying restores the low 32 bits, and
    // the upper half is taken from the address of the table that contains the field.
    const uint64_t low = GpuRmuGetBvsCsRtRmuAddr(&rmu) * 16;
    state.rmuAddress = Utils::GpuDescriptorAddrGet64addrFrom32addr(reinterpret_cast<uint64_t>(&rmu),
                                                                   static_cast<uint32_t>(low));
}

void ClearXfbRemainingCapacity(CommandBufferInternal& commandBuffer)
{
    const uint64_t rmu = RmuAddress(commandBuffer);
    const Program* program = GraphicsProgram(commandBuffer);
    if (rmu == 0 || program == nullptr || !Captures(program->GetInfo().xfb)) {
        return;
    }
    // The queued fill sets the shader's vertex capacity to 0 in command order. A program that
    // captures nothing was turned away above, as its slot offset would hit the first word of the
    // table.
    if (EmitFill(commandBuffer, rmu + program->GetInfo().xfb.auxValue, sizeof(uint32_t),
                 Gpu::EMIT_CHANNEL_BINNING) != EC_SUCCESS) {
        commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
    }
}

// The division is the position patch's: a window of the counter's bytes,
// advanced by counterOffset and holding one-vertex primitives of
// vertexStride bytes, leaves as its vertex limit the whole vertices past
// the offset (0 when the counter is at or below it).
uint64_t BuildByteCountRecord(CommandBufferInternal& commandBuffer, const ByteCountDrawInfo& info)
{
    // State, strides, counts and the indirect command share one zeroed allocation, laid out one
    // after another, so a single failure check covers them all and the running capture's own block
    // is not disturbed.
    constexpr uint32_t STRIDE_AT = Xfb::STATE_BYTES;
    constexpr uint32_t COUNTS_AT = STRIDE_AT + Xfb::STRIDE_BYTES;
    constexpr uint32_t RECORD_AT = COUNTS_AT + Xfb::QUERY_BYTES;
    constexpr uint32_t BLOCK_BYTES = RECORD_AT + sizeof(VkDrawIndirectCommand);
    const uint64_t block = AllocZeroed(commandBuffer, BLOCK_BYTES, STATE_ALIGNMENT, DEV_MEM_TYPE_CMD_STATE);
    if (block == 0) {
        commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return 0;
    }
    uint8_t* bytes = Bytes(block);
    // The patch skips a window without an address; nothing is written
    // through this one.
    Xfb::Write64(bytes, block);
    Xfb::Write32(bytes + STRIDE_AT, info.vertexStride);
    Xfb::Write32(bytes + STRIDE_AT + Xfb::VERTICES_PER_PRIMITIVE_OFFSET, 1);
    Xfb::Write32(bytes + STRIDE_AT + Xfb::COUNTERS_OFFSET, info.counterOffset);
    const uint64_t record = block + RECORD_AT;
    // The host fills in what is known while recording. The first vertex stays 0 from the
    // allocation, and the vertex count is copied in when the list runs.
    Xfb::Write32(Bytes(record) + offsetof(VkDrawIndirectCommand, instanceCount), info.instanceCount);
    Xfb::Write32(Bytes(record) + offsetof(VkDrawIndirectCommand, firstInstance), info.firstInstance);

    // The counter becomes window 0's bytes left.
    constexpr uint32_t WINDOW_SIZE_AT = 8;
    // Only 4 bytes are copied; the rest of the window's size stays 0 from the allocation.
    const BufferCopy counter{info.counterAddress, block + WINDOW_SIZE_AT, 4};
    const XfbData data{Xfb::STATE_BYTES, block, Xfb::QUERY_BYTES, block + COUNTS_AT, Xfb::STRIDE_BYTES,
                       block + STRIDE_AT};
    // The resulting vertex limit becomes the draw's vertex count. A counter of 100, an offset of 4
    // and a stride of 16 leave 96 bytes, which gives 6 vertices.
    const BufferCopy vertices{block + Xfb::MAX_VERTICES_OFFSET, record + offsetof(VkDrawIndirectCommand, vertexCount),
                              4};
    // The three jobs feed each other: counter in, patch, limit out. Their barriers keep that
    // order, and the first failure stops the rest. The 0 returned then tells the caller to record
    // no draw.
    if (EmitDma(commandBuffer, &counter, 1) != EC_SUCCESS ||
        Fcp::PatchXfbPosition(data).Emit(*commandBuffer.GetCommandMemAllocator(), *commandBuffer.GetCommandListPool(),
                                         XfbJobEmit()) != EC_SUCCESS ||
        EmitDma(commandBuffer, &vertices, 1) != EC_SUCCESS) {
        commandBuffer.SetErrorState(EC_OUT_OF_DEVICE_MEMORY);
        return 0;
    }
    return record;
}

}  // namespace Core::XfbManager
