// The query commands of a command buffer.  A query counts through fields
// every later draw carries (the draw-call descriptor's occlusion target,
// the binning job's primitives target); ending it clears them and either
// records the job that finishes the query (outside a render pass) or lists
// the query for the render pass's end-of-subpass callbacks.
#include "umd/desc/bjd.h"
#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dcd.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/cmdbuf/command_buffer.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr ApiMode API_MODE_GLES = 1;
constexpr uint32_t SYNC_BINNING = 0x1;
constexpr uint32_t SYNC_RENDERING = 0x2;
constexpr uint32_t SYNC_FCP = 0x10;
// The state-bundle slot of the occlusion fields.
constexpr uint32_t STATE_BUNDLE_OCCLUSION = 2;

bool CountsThroughDraws(QueryType type)
{
    // Pools of other types are ignored by BeginQuery and EndQuery without an error; timestamps go
    // through WriteTimestamp instead.
    return type == QUERY_TYPE_OCCLUSION || type == QUERY_TYPE_PRIMITIVES_GENERATED ||
           type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM;
}

void WriteOcclusionFields(PayloadEncoder<1, CommandListPool>& encoder, uint32_t pointer, GpuDcdOcclusionQueryMode mode)
{
    // The header count matches the number of descriptor writes that follow: one here, two in
    // WritePrimitivesFields. Adding a write means raising it.
    encoder.SetDescHeaderCount(1);
    EncUtil::SetDesc<DescLayout::Dcd::OcclusionQuery>(
        encoder, DescLayout::Dcd::OcclusionQuery::Pack(pointer, mode), CommandAreaBit::DCD);
}

void WritePrimitivesFields(PayloadEncoder<1, CommandListPool>& encoder, uint32_t enable, uint64_t address)
{
    encoder.SetDescHeaderCount(2);
    GpuBjdSetPrimitivesQueryEnableEncode(encoder, GpuBjdPrimitivesQueryEnable{enable}, CommandAreaBit::BJD);
    GpuBjdSetPrimitivesQueryResultPtrEncode(encoder, static_cast<unsigned int>(address), CommandAreaBit::BJD);
}

}  // namespace

// An empty or out-of-range request records nothing and leaves m_errorState alone, unlike a bad
// index in BeginQuery, which sets an error.
void CommandBufferInternal::ResetQueryPool(QueryPool& pool, uint32_t first, uint32_t count)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const uint32_t queries = pool.GetQueryCount();
    // Testing first against the pool size before subtracting keeps queries - first from wrapping.
    // With 8 queries, first 6 and count 3, 3 exceeds the 2 that remain, so the whole reset is
    // dropped rather than shortened.
    if (count == 0 || first >= queries || count > queries - first) {
        return;
    }
    m_errorState = pool.DeviceReset(m_mainPool, *m_cmdMemAllocator, first, count);
    if (pool.GetType() == QUERY_TYPE_PRIMITIVES_GENERATED || pool.GetType() == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM) {
        // The stage masks run opposite to those in EndPrimGenQuery, because here the reset has to
        // be ordered against the binning work that counts afterwards. Occlusion pools get no such
        // sync here.
        SyncManager::PipelineStageSync(m_mainPool, SYNC_FCP, SYNC_BINNING, false);
    }
}

// Picks the counting path by pool type and API mode; EndQuery repeats the same choice, so the two
// must be changed together or a query would be closed by a path that never opened it.
void CommandBufferInternal::BeginQuery(QueryPool& pool, uint32_t index, uint32_t flags)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const QueryType type = pool.GetType();
    if (!CountsThroughDraws(type)) {
        return;
    }
    if (index >= pool.GetQueryCount()) {
        // Outside the pool there is no query to count into.
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    // Draw merging stays off until EndQuery turns it on again. The early returns above leave it
    // untouched.
    m_drawCallMerger.DisableMergeDraw();
    const Query* query = pool.GetQueryAt(index);
    if (type == QUERY_TYPE_OCCLUSION) {
        BeginOcclusionQuery(query, flags);
    } else if (type == QUERY_TYPE_PRIMITIVES_GENERATED || m_apiMode == API_MODE_GLES) {
        // In GLES mode a transform feedback query takes this path too, so XfbManager is reached
        // only in the other modes.
        BeginPrimGenQuery(query);
    } else {
        m_errorState = XfbManager::BeginXfbQuery(*this, InRenderPass());
    }
}

void CommandBufferInternal::BeginOcclusionQuery(const Query* query, uint32_t flags)
{
    // GLES mode counts straight into the query's result; the other modes count into its partial
    // result.
    const uint64_t address = m_apiMode == API_MODE_GLES ? query->GetResultAddr() : query->GetPartialResultAddr();
    // The field holds the address in 4-byte units, taken from address bits 2 to 31. For example,
    // 0x10000010 becomes 0x04000004; the two lowest bits are lost, so the counter must be 4-byte
    // aligned.
    const uint32_t pointer = static_cast<uint32_t>((address >> 2) & 0x3FFFFFFFU);
    const GpuDcdOcclusionQueryMode mode =
        (flags & VK_QUERY_CONTROL_PRECISE_BIT) != 0 ? GPU_DCD_OCCLUSION_QUERY_PRECISE : GPU_DCD_OCCLUSION_QUERY_ON;
    WriteOcclusionFields(m_mainEncoder, pointer, mode);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::DRAW;
    m_queryInfo.flags[QUERY_OCCLUSION] = true;
    // The last argument switches the occlusion slot on here, and EndOcclusionQuery passes 0 to
    // switch it off. The fields and this slot have to change together.
    DrawServices::EncodeStateBundle(m_mainEncoder, STATE_BUNDLE_OCCLUSION, 1);
}

// In GLES mode this only raises the flag, since the target address is not known yet;
// ConfigQueryDraw allocates the buffer and writes the fields later.
void CommandBufferInternal::BeginPrimGenQuery(const Query* query)
{
    if (m_apiMode != API_MODE_GLES) {
        const uint64_t address = query->GetResultAddr();
        WritePrimitivesFields(m_mainEncoder, 1, address);
        m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::BJD;
        m_queryInfo.resultAddress = address;
    }
    m_queryInfo.flags[QUERY_PRIMITIVES_GENERATED] = true;
}

// Supplies the target that BeginPrimGenQuery leaves out in GLES mode. Only index 0 does any work.
// If the allocation fails, the descriptor fields and m_queryInfo.resultAddress keep their former
// values and only a log line is written.
void CommandBufferInternal::ConfigQueryDraw(QueryPool& pool, uint32_t index)
{
    if (m_apiMode != API_MODE_GLES || index != 0) {
        return;
    }
    uint64_t address = 0;
    if (pool.AllocPrimitiveQueryResultBuffer(address) != EC_SUCCESS) {
        KREL_LOG_ERROR(LOG_MODULE_CORE, "allocate query result buffer fail.");
        return;
    }
    WritePrimitivesFields(m_mainEncoder, 1, address);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::BJD;
    m_queryInfo.resultAddress = address;
}

void CommandBufferInternal::EndQuery(QueryPool& pool, uint32_t index)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    const QueryType type = pool.GetType();
    if (!CountsThroughDraws(type)) {
        return;
    }
    if (index >= pool.GetQueryCount()) {
        // Outside the pool there is no query to count into.
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    // Mirrors the choice in BeginQuery, so each query ends on the path that started it.
    if (type == QUERY_TYPE_OCCLUSION) {
        EndOcclusionQuery(pool, index);
    } else if (type == QUERY_TYPE_PRIMITIVES_GENERATED || m_apiMode == API_MODE_GLES) {
        EndPrimGenQuery(pool, index);
    } else {
        m_errorState = XfbManager::EndXfbQuery(*this, pool, index, InRenderPass());
    }
    // Cleared only after the end paths above have run, because they read it to choose between the
    // job for a query with draws and the one for a query without.
    m_drawInsideQuery = false;
    m_drawCallMerger.EnableMergeDraw();
}

// A one-query group kept in the buffer's groups: 2 when it cannot be made
// or kept (nothing is then kept).
ErrorCode CommandBufferInternal::KeepOneQueryGroup(Query* query, Utils::Vector<Query*>*& group)
{
    // The vector is allocated on the heap and recorded in m_queryInfo.ownedLists, so it outlives
    // the call that made it.
    group = m_hostAllocator->NewObject<Utils::Vector<Query*>>(*m_hostAllocator);
    if (group == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // If adding the query fails, the short-circuit skips ownedLists, so the group deleted below is
    // never still listed there.
    if (!group->PushBack(query) || !m_queryInfo.ownedLists.PushBack(group)) {
        m_hostAllocator->DeleteObject(group);
        group = nullptr;
        return EC_OUT_OF_HOST_MEMORY;
    }
    return EC_SUCCESS;
}

void CommandBufferInternal::EndOcclusionQuery(QueryPool& pool, uint32_t index)
{
    // The fields are cleared before the render pass test, so later draws stop counting in both
    // cases.
    WriteOcclusionFields(m_mainEncoder, 0, GPU_DCD_OCCLUSION_QUERY_OFF);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::DRAW;
    m_queryInfo.flags[QUERY_OCCLUSION] = false;
    DrawServices::EncodeStateBundle(m_mainEncoder, STATE_BUNDLE_OCCLUSION, 0);
    // Inside a render pass no job can be recorded at this point, so the query is only listed and
    // the rest of this method is left to the end of the subpass.
    if (InRenderPass()) {
        m_errorState = QueueQueriesInRenderPass(pool, index);
        return;
    }
    Query* query = pool.GetQueryAt(index);
    SyncManager::PipelineStageSync(m_mainPool, SYNC_RENDERING, SYNC_FCP, false);
    // With no draw inside the query there are no partial counts to sum, so a separate job finishes
    // it.
    m_errorState = m_drawInsideQuery ? query->BuildQuerySumJob(m_mainPool, *m_cmdMemAllocator, 0)
                                     : query->BuildNoDrawsJob(m_mainPool, *m_cmdMemAllocator, 0);
    // The sync is built even when the job failed. Its result replaces m_errorState only on
    // failure, so a success here cannot hide the job's error.
    const ErrorCode synced = BuildSingleQuerySync(query);
    if (synced != EC_SUCCESS) {
        m_errorState = synced;
    }
}

void CommandBufferInternal::EndPrimGenQuery(QueryPool& pool, uint32_t index)
{
    WritePrimitivesFields(m_mainEncoder, 0, 0);
    m_resourceState.commandAreaDirtyMask |= CommandAreaDirty::BJD;
    if (InRenderPass()) {
        m_errorState = QueueQueriesInRenderPass(pool, index);
    } else {
        Query* query = pool.GetQueryAt(index);
        Utils::Vector<Query*>* group = nullptr;
        // The group is made before any job is recorded, so running out of memory here leaves no
        // job without its sync.
        const ErrorCode kept = KeepOneQueryGroup(query, group);
        if (kept != EC_SUCCESS) {
            m_errorState = kept;
            return;
        }
        // Draws have already counted into the result address, so a stage sync is enough and no
        // summing job is needed, unlike for occlusion. Without draws, a job has to finish the
        // query instead.
        if (m_drawInsideQuery) {
            SyncManager::PipelineStageSync(m_mainPool, SYNC_BINNING, SYNC_FCP, false);
        } else {
            m_errorState = query->BuildNoDrawsJob(m_mainPool, *m_cmdMemAllocator, 0);
        }
        BuildQuerySync(m_mainPool, group, 0);
    }
    m_queryInfo.flags[QUERY_PRIMITIVES_GENERATED] = false;
}

// Each view of a multiview pass has a query of its own, after the one
// named: the first takes the pass's count, the later ones read zero.  A
// view mask reaching past the pool lists only the queries it has.
ErrorCode CommandBufferInternal::QueueQueriesInRenderPass(QueryPool& pool, uint32_t index)
{
    const uint32_t viewMask = m_renderTargetState.viewMask;
    // GLES mode, or a zero view mask, lists just the named query.
    const uint32_t views = viewMask != 0 && m_apiMode != API_MODE_GLES ? GetMultiviewCount(viewMask) : 1;
    const QueryType type = pool.GetType();
    // With 4 queries in the pool, index 2 and 3 views, queries 2 and 3 are listed and the loop
    // stops at 4.
    for (uint32_t i = 0; i < views && index + i < pool.GetQueryCount(); ++i) {
        Query* query = pool.GetQueryAt(index + i);
        // Stays false for a type handled by neither branch, which is then reported as out of
        // memory; EndQuery lets only the handled types through.
        bool appended = false;
        if (type == QUERY_TYPE_PRIMITIVES_GENERATED || type == QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM) {
            appended = m_queryInfo.primitives.PushBack(query);
        } else if (type == QUERY_TYPE_OCCLUSION) {
            // List 1 holds queries with counts to sum, list 0 those without. For 3 views with
            // draws, the first query goes to list 1 and the other two to list 0; without draws all
            // three go to list 0.
            const bool summed = (i == 0 || viewMask == 0) && m_drawInsideQuery;
            appended = summed ? m_queryInfo.occlusion[1].PushBack(query) : m_queryInfo.occlusion[0].PushBack(query);
        }
        if (!appended) {
            // Queries listed before the failure stay listed.
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

// Shared by occlusion and timestamp queries outside a render pass. BuildQuerySync takes a list, so
// the single query is wrapped in a kept group first.
ErrorCode CommandBufferInternal::BuildSingleQuerySync(Query* query)
{
    Utils::Vector<Query*>* group = nullptr;
    const ErrorCode kept = KeepOneQueryGroup(query, group);
    if (kept != EC_SUCCESS) {
        return kept;
    }
    BuildQuerySync(m_mainPool, group, 0);
    return EC_SUCCESS;
}

// Outside a render pass the job and its sync are recorded at once; inside one, the query and its
// stage are queued until later.
void CommandBufferInternal::WriteTimestamp(uint64_t stage, QueryPool& pool, uint32_t index)
{
    if (PreCheckForCommandBuffer() != EC_SUCCESS) {
        return;
    }
    if (index >= pool.GetQueryCount()) {
        // Outside the pool there is no slot to write.
        m_errorState = EC_OUT_OF_HOST_MEMORY;
        return;
    }
    Query* query = pool.GetQueryAt(index);
    if (InRenderPass()) {
        const uint32_t views = GetMultiviewCount(m_renderTargetState.viewMask);
        // Unlike QueueQueriesInRenderPass, a multiview pass adds one entry only, and the query
        // itself is told how many views it covers.
        if (views > 1) {
            query->SetMultiViewNum(views);
        }
        if (!m_queryInfo.timestamps.PushBack(TimeStampQueryInfo{query, stage})) {
            m_errorState = EC_OUT_OF_HOST_MEMORY;
        }
        return;
    }
    m_errorState = query->BuildTimeStampJob(m_mainPool, *m_cmdMemAllocator, stage);
    const ErrorCode synced = BuildSingleQuerySync(query);
    // As in EndOcclusionQuery, a successful sync does not overwrite an error from the job.
    if (synced != EC_SUCCESS) {
        m_errorState = synced;
    }
}

}  // namespace Core
