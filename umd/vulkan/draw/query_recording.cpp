// The query commands of a command buffer.  A query counts through fields
// every later draw carries (the draw-call descriptor's occlusion target,
// the binning job's primitives target); ending it clears them and either
// records the job that finishes the query (outside a render pass) or lists
// the query for the render pass's end-of-subpass callbacks.
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/desc/sync_channel.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/advanced_draw_manager.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/draw/draw_commands.h"
#include "umd/vulkan/draw/xfb_manager.h"

namespace Core {

namespace {

// The state-bundle slot of the occlusion fields.
constexpr uint32_t STATE_BUNDLE_OCCLUSION = 2;

bool CountsThroughDraws(QueryType type)
{
    return type == QUERY_TYPE_OCCLUSION || type == QUERY_TYPE_PRIMITIVES_GENERATED ||
           type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM;
}

void WriteOcclusionFields(PayloadEncoder<1, CommandListPool>& encoder, uint32_t pointer, GpuDcdOcclusionQueryMode mode)
{
    // The header count has to match the number of fields encoded after it, one here and two in
    // WritePrimitivesFields.
    encoder.SetDescHeaderCount(1);
    EncUtil::SetDesc<DescLayout::Dcd::OcclusionQuery>(
        encoder, DescLayout::Dcd::OcclusionQuery::Pack(pointer, mode), CommandAreaBit::DCD);
}

void WritePrimitivesFields(PayloadEncoder<1, CommandListPool>& encoder, uint32_t enable, uint64_t address)
{
    // Enable and target are written as a pair, so ending a query with 0 and 0 leaves no old
    // address behind. Only the low 32 bits of the address are stored.
    encoder.SetDescHeaderCount(2);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{enable}, CommandAreaBit::BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, static_cast<unsigned int>(address), CommandAreaBit::BJD);
}

// Whether a begin or end of query `index` of the pool records anything: the
// command buffer can record, the pool's queries count through draws, and
// the index lies in the pool (outside it there is no query to count into,
// and the command buffer fails).
bool CountedThroughDraws(CommandBufferInternal& cb, const QueryPool& pool, uint32_t index)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS || !CountsThroughDraws(pool.GetType())) {
        return false;
    }
    if (index >= pool.GetQueryCount()) {
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return false;
    }
    return true;
}

}  // namespace

static ErrorCode QueueQueriesInRenderPass(CommandBufferInternal& cb, QueryPool& pool, uint32_t index);

void ResetQueryPool(CommandBufferInternal& cb, QueryPool& pool, uint32_t first, uint32_t count)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint32_t queries = pool.GetQueryCount();
    // The room left is compared, not first + count, which could wrap: with 8 queries, first 6 and
    // count 0xFFFFFFFF the sum would be 5 and look valid. A range outside the pool is ignored
    // without failing the command buffer, unlike a bad index in BeginQuery.
    if (count == 0 || first >= queries || count > queries - first) {
        return;
    }
    cb.SetErrorState(pool.DeviceReset(*cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), first, count));
    // These counts are written by binning jobs, so binning waits for the reset on the FCP channel;
    // otherwise the reset could wipe a count begun after it.
    if (pool.GetType() == QUERY_TYPE_PRIMITIVES_GENERATED || pool.GetType() == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM) {
        SyncManager::PipelineStageSync(*cb.GetCommandListPool(), SYNC_CHANNEL_FCP, SYNC_CHANNEL_BINNING, false);
    }
}

void BeginQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index, uint32_t flags)
{
    if (!CountedThroughDraws(cb, pool, index)) {
        return;
    }
    const QueryType type = pool.GetType();
    // Merging stays off until EndQuery turns it on again, so a begin that passes the check needs
    // its end.
    cb.GetDrawCallMerger().DisableMergeDraw();
    const Query* query = pool.GetQueryAt(index);
    // In GLES a transform feedback query takes the primitives path as well; only outside GLES does
    // XfbManager handle it. EndQuery has to branch the same way, or the end would clear fields the
    // begin never set.
    if (type == QUERY_TYPE_OCCLUSION) {
        BeginOcclusionQuery(cb, query, flags);
    } else if (type == QUERY_TYPE_PRIMITIVES_GENERATED || cb.GetApiMode() == ApiMode::GLES) {
        BeginPrimGenQuery(cb, query);
    } else {
        cb.SetErrorState(XfbManager::BeginXfbQuery(cb, cb.InRenderPass()));
    }
}

void BeginOcclusionQuery(CommandBufferInternal& cb, const Query* query, uint32_t flags)
{
    // In GLES the draws count straight into the result; otherwise they count into the partial
    // result.
    const uint64_t address = cb.GetApiMode() == ApiMode::GLES ? query->GetResultAddr() : query->GetPartialResultAddr();
    // The field holds a 30-bit index of 4-byte words, made from address bits 2 to 31: 0x1000
    // becomes 0x400.
    const uint32_t pointer = static_cast<uint32_t>((address >> 2) & 0x3FFFFFFFU);
    const GpuDcdOcclusionQueryMode mode =
        (flags & VK_QUERY_CONTROL_PRECISE_BIT) != 0 ? GPU_DCD_OCCLUSION_QUERY_PRECISE : GPU_DCD_OCCLUSION_QUERY_ON;
    WriteOcclusionFields(cb.GetMainEncoder(), pointer, mode);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::DRAW;
    cb.GetQueryInfo().flags[QUERY_OCCLUSION] = true;
    DrawServices::EncodeStateBundle(cb.GetMainEncoder(), STATE_BUNDLE_OCCLUSION, 1);
}

void BeginPrimGenQuery(CommandBufferInternal& cb, const Query* query)
{
    // GLES only raises the flag here. Its target address comes from ConfigQueryDraw, which
    // allocates the buffer and writes the same fields.
    if (cb.GetApiMode() != ApiMode::GLES) {
        const uint64_t address = query->GetResultAddr();
        WritePrimitivesFields(cb.GetMainEncoder(), 1, address);
        cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
        cb.GetQueryInfo().resultAddress = address;
    }
    cb.GetQueryInfo().flags[QUERY_PRIMITIVES_GENERATED] = true;
}

void ConfigQueryDraw(CommandBufferInternal& cb, QueryPool& pool, uint32_t index)
{
    // Only index 0 allocates and sets a target, so calls with other indices keep the one already
    // in place.
    if (cb.GetApiMode() != ApiMode::GLES || index != 0) {
        return;
    }
    uint64_t address = 0;
    if (pool.AllocPrimitiveQueryResultBuffer(address) != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "allocate query result buffer fail.");
        return;
    }
    WritePrimitivesFields(cb.GetMainEncoder(), 1, address);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
    cb.GetQueryInfo().resultAddress = address;
}

void EndQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index)
{
    if (!CountedThroughDraws(cb, pool, index)) {
        return;
    }
    const QueryType type = pool.GetType();
    AdvancedDrawManager::FlushTsBeforeCommand(cb);
    if (type == QUERY_TYPE_OCCLUSION) {
        EndOcclusionQuery(cb, pool, index);
    } else if (type == QUERY_TYPE_PRIMITIVES_GENERATED || cb.GetApiMode() == ApiMode::GLES) {
        EndPrimGenQuery(cb, pool, index);
    } else {
        cb.SetErrorState(XfbManager::EndXfbQuery(cb, pool, index, cb.InRenderPass()));
    }
    // Cleared only after the end functions have run, since they read it to tell a query with draws
    // from an empty one. The next query then starts with no draw to its name.
    cb.SetDrawInsideQuery(false);
    cb.GetDrawCallMerger().EnableMergeDraw();
}

// A one-query group kept in the buffer's groups: 2 when it cannot be made
// or kept (nothing is then kept).
static ErrorCode KeepOneQueryGroup(CommandBufferInternal& cb, Query* query, Utils::Vector<Query*>*& group)
{
    group = cb.GetHostMemAllocator().NewObject<Utils::Vector<Query*>>(cb.GetHostMemAllocator());
    if (group == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The list belongs to the command buffer once ownedLists has it. If either push fails, it is
    // deleted here and the caller's pointer is nulled, so the caller is not left with a freed
    // list.
    if (!group->PushBack(query) || !cb.GetQueryInfo().ownedLists.PushBack(group)) {
        cb.GetHostMemAllocator().DeleteObject(group);
        group = nullptr;
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

void EndOcclusionQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index)
{
    // The fields are switched off before the choice between render pass and immediate job, so on
    // both paths later draws no longer count for this query.
    WriteOcclusionFields(cb.GetMainEncoder(), 0, GPU_DCD_OCCLUSION_QUERY_OFF);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::DRAW;
    cb.GetQueryInfo().flags[QUERY_OCCLUSION] = false;
    DrawServices::EncodeStateBundle(cb.GetMainEncoder(), STATE_BUNDLE_OCCLUSION, 0);
    if (cb.InRenderPass()) {
        cb.SetErrorState(QueueQueriesInRenderPass(cb, pool, index));
        return;
    }
    Query* query = pool.GetQueryAt(index);
    // The samples are counted on the rendering channel and finished on FCP, so FCP has to wait for
    // rendering before the query's job is recorded behind it.
    SyncManager::PipelineStageSync(*cb.GetCommandListPool(), SYNC_CHANNEL_RENDERING, SYNC_CHANNEL_FCP, false);
    // Without a draw there is nothing to sum, and BuildNoDrawsJob finishes the query instead.
    cb.SetErrorState(cb.GetDrawInsideQuery()
                         ? query->BuildQuerySumJob(*cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0)
                         : query->BuildNoDrawsJob(*cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0));
    const ErrorCode synced = BuildSingleQuerySync(cb, query);
    if (synced != EC_SUCCESS) {
        cb.SetErrorState(synced);
    }
}

void EndPrimGenQuery(CommandBufferInternal& cb, QueryPool& pool, uint32_t index)
{
    // The query ends whether or not its jobs could be recorded: a flag left
    // set would make every later draw count primitives for a closed query.
    cb.GetQueryInfo().flags[QUERY_PRIMITIVES_GENERATED] = false;
    WritePrimitivesFields(cb.GetMainEncoder(), 0, 0);
    cb.CommandAreaDirtyMask() |= CommandAreaDirty::BJD;
    if (cb.InRenderPass()) {
        cb.SetErrorState(QueueQueriesInRenderPass(cb, pool, index));
    } else {
        Query* query = pool.GetQueryAt(index);
        Utils::Vector<Query*>* group = nullptr;
        // The group is made first, so when host memory runs out neither a wait nor a job is
        // recorded.
        const ErrorCode kept = KeepOneQueryGroup(cb, query, group);
        if (kept != EC_SUCCESS) {
            cb.SetErrorState(kept);
            return;
        }
        // With draws, the binning jobs write the count to their target address themselves, so
        // waiting for them is enough and no sum job follows as it does for occlusion. Without
        // draws nothing wrote a count, so a job has to finish the query.
        if (cb.GetDrawInsideQuery()) {
            SyncManager::PipelineStageSync(*cb.GetCommandListPool(), SYNC_CHANNEL_BINNING, SYNC_CHANNEL_FCP, false);
        } else {
            cb.SetErrorState(query->BuildNoDrawsJob(*cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), 0));
        }
        BuildQuerySync(*cb.GetCommandListPool(), group, 0);
    }
}

// Each view of a multiview pass has a query of its own, after the one
// named: the first takes the pass's count, the later ones read zero.  A
// view mask reaching past the pool lists only the queries it has.
static ErrorCode QueueQueriesInRenderPass(CommandBufferInternal& cb, QueryPool& pool, uint32_t index)
{
    const uint32_t viewMask = cb.GetRenderTargetState().viewMask;
    const uint32_t views = viewMask != 0 && cb.GetApiMode() != ApiMode::GLES ? GetMultiviewCount(viewMask) : 1;
    const QueryType type = pool.GetType();
    // With three views, index 6 and a pool of 8, queries 6 and 7 are listed and the third view has
    // none.
    for (uint32_t i = 0; i < views && index + i < pool.GetQueryCount(); ++i) {
        Query* query = pool.GetQueryAt(index + i);
        bool appended = false;
        if (type == QUERY_TYPE_PRIMITIVES_GENERATED || type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM) {
            appended = cb.GetQueryInfo().primitives.PushBack(query);
        } else if (type == QUERY_TYPE_OCCLUSION) {
            // List 1 takes the queries whose counts are summed, list 0 those finished without
            // draws. For three views from index 4 with draws inside, query 4 goes to list 1, and 5
            // and 6 go to list 0; without draws all three go to list 0.
            const bool summed = (i == 0 || viewMask == 0) && cb.GetDrawInsideQuery();
            appended = summed ? cb.GetQueryInfo().occlusion[1].PushBack(query)
                              : cb.GetQueryInfo().occlusion[0].PushBack(query);
        }
        if (!appended) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

ErrorCode BuildSingleQuerySync(CommandBufferInternal& cb, Query* query)
{
    Utils::Vector<Query*>* group = nullptr;
    const ErrorCode kept = KeepOneQueryGroup(cb, query, group);
    if (kept != EC_SUCCESS) {
        return kept;
    }
    BuildQuerySync(*cb.GetCommandListPool(), group, 0);
    return EC_SUCCESS;
}

void WriteTimestamp(CommandBufferInternal& cb, uint64_t stage, QueryPool& pool, uint32_t index)
{
    if (cb.PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (index >= pool.GetQueryCount()) {
        // Outside the pool there is no slot to write.
        cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        return;
    }
    AdvancedDrawManager::FlushTsBeforeCommand(cb);
    Query* query = pool.GetQueryAt(index);
    // Inside a render pass no job is recorded yet: query and stage are kept together, because the
    // job built later needs both.
    if (cb.InRenderPass()) {
        const uint32_t views = GetMultiviewCount(cb.GetRenderTargetState().viewMask);
        if (views > 1) {
            query->SetMultiViewNum(views);
        }
        if (!cb.GetQueryInfo().timestamps.PushBack(TimeStampQueryInfo{query, stage})) {
            cb.SetErrorState(EC_OUT_OF_HOST_MEMORY);
        }
        return;
    }
    // The sync is recorded after the job so that it follows the timestamp write; it is attempted
    // even if the job failed.
    cb.SetErrorState(query->BuildTimeStampJob(*cb.GetCommandListPool(), *cb.GetCommandMemAllocator(), stage));
    const ErrorCode synced = BuildSingleQuerySync(cb, query);
    if (synced != EC_SUCCESS) {
        cb.SetErrorState(synced);
    }
}

}  // namespace Core
