/*
 * Brackets a job chain with set-value jobs, so that the GPU itself notes when the chain begins and
 * ends. The begin hook allocates a record and a value block, emits a time-stamp job and leaves the
 * record in the trace context. The end hook finds it there and emits a second stamp and an end
 * mark, so it must run after the begin on the same context.
 */
#include "umd/vulkan/cmdlist/jobchain_trace.h"

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdlist/command_list_trace.h"
#include "umd/vulkan/cmdlist/set_value_job.h"
#include "umd/vulkan/device/sync_manager.h"

namespace Core {

namespace {

constexpr uint32_t SVD_ALIGNMENT = 64;

GpuSvd* AllocTraceSvd(CommandMemAllocator& memory)
{
    return reinterpret_cast<GpuSvd*>(memory.AllocSameVa(DescLayout::Svd::BYTES, SVD_ALIGNMENT, DEV_MEM_TYPE_CMD_SMALL));
}

// A copy of the template writing `descriptor` to `target`.
void MakeTraceSvd(GpuSvd* svd, GpuSvdValueDescriptor descriptor, uint64_t* target)
{
    // The clone overwrites the whole job, so it must come before the two setters. The pointer's
    // own value serves as the GPU write address.
    SvdTemplate::Get().Clone(svd);
    GpuSvdSetValueDescriptor(svd, descriptor);
    GpuSvdSetWritePointer(svd, reinterpret_cast<uint64_t>(target));
}

// Both masks are the empty channel mask; what the command carries is the flags and the record's
// address.
void AppendLifecycleSync(CommandListPoolRirarHelper::Encoder& encoder, JobchainLifecycleRecord* record,
                         uint32_t flags)
{
    SyncParam param;
    param.srcMask = SyncManager::GetEmptySyncChannelMask();
    param.dstMask = SyncManager::GetEmptySyncChannelMask();
    param.flags = flags;
    param.userData = record;
    encoder.FillSyncCommand(param);
}

}  // namespace

void JobchainLifecycleTrace::JobchainBegin(void* context, int32_t channel, const char*)
{
    CommandListTraceContext* trace = static_cast<CommandListTraceContext*>(context);
    if (trace == nullptr || trace->value == 0 || trace->allocatorSlot == nullptr ||
        *trace->allocatorSlot == nullptr || trace->encoder == nullptr || trace->rirarHelper == nullptr) {
        return;
    }
    CommandMemAllocator& memory = **trace->allocatorSlot;
    JobchainLifecycleRecord* record = reinterpret_cast<JobchainLifecycleRecord*>(
        memory.AllocSameVa(sizeof(JobchainLifecycleRecord), 8, DEV_MEM_TYPE_CMD_SAME_VA));
    uint64_t* values =
        reinterpret_cast<uint64_t*>(memory.AllocSameVa(VALUE_BYTES, 8, DEV_MEM_TYPE_CMD_SMALL));
    if (record == nullptr || values == nullptr) {
        return;
    }
    (void)memset_s(record, sizeof(*record), 0, sizeof(*record));
    (void)memset_s(values, VALUE_BYTES, 0, VALUE_BYTES);
    GpuSvd* svd = AllocTraceSvd(memory);
    if (svd == nullptr) {
        (void)LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "LifeCycleJobChainBegin svd alloc fail");
        return;
    }
    MakeTraceSvd(svd, GPU_SVD_VALUE_TIMESTAMP, &values[0]);
    // The context gets the record only after all three allocations succeeded, so a begin that
    // fails part way publishes nothing. The end fields stay null from the clearing above, which
    // marks the chain as still open.
    trace->lifecycleRecord = record;
    record->beginSvd = svd;
    record->values = values;
    record->channel = channel;
    CommandListPoolRirarHelper::Encoder& encoder = trace->encoder->GetEncoder();
    // This command precedes the first stamp, and its counterpart follows the end mark, so the pair
    // encloses all three trace jobs.
    AppendLifecycleSync(encoder, record, SYNC_FLAG_DIAG_CHAIN_BEGIN);
    encoder.Emit(channel, reinterpret_cast<uint64_t>(svd), false, "");
    trace->rirarHelper->EndCommandList();
}

void JobchainLifecycleTrace::JobchainEnd(void* context, int32_t channel)
{
    CommandListTraceContext* trace = static_cast<CommandListTraceContext*>(context);
    if (trace == nullptr || trace->allocatorSlot == nullptr || *trace->allocatorSlot == nullptr ||
        trace->encoder == nullptr || trace->rirarHelper == nullptr || trace->lifecycleRecord == nullptr) {
        return;
    }
    JobchainLifecycleRecord* record = static_cast<JobchainLifecycleRecord*>(trace->lifecycleRecord);
    // Only a chain its begin traced is closed, and only once.
    if (record->values == nullptr || record->endSvd != nullptr) {
        return;
    }
    CommandMemAllocator& memory = **trace->allocatorSlot;
    // Both jobs are allocated before anything is emitted, so if either fails the chain gains no
    // job and endSvd stays null.
    GpuSvd* end = AllocTraceSvd(memory);
    GpuSvd* endFree = AllocTraceSvd(memory);
    if (end == nullptr) {
        (void)LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "LifeCycleJobChainEnd svd alloc fail");
        return;
    }
    if (endFree == nullptr) {
        (void)LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_VK_QUEUE, "LifeCycleJobChainEnd svdFree alloc fail");
        return;
    }
    MakeTraceSvd(end, GPU_SVD_VALUE_TIMESTAMP, &record->values[1]);
    MakeTraceSvd(endFree, GPU_SVD_VALUE_CHAIN_END_MARK, &record->values[2]);
    trace->rirarHelper->ModifyChainEnd(false);
    CommandListPoolRirarHelper::Encoder& encoder = trace->encoder->GetEncoder();
    // Of these two jobs only the second, the mark, is emitted as the chain's end.
    encoder.Emit(channel, reinterpret_cast<uint64_t>(end), false, "");
    encoder.Emit(channel, reinterpret_cast<uint64_t>(endFree), true, "");
    // The context keeps pointing at the record, so a set endSvd is what makes a repeated end
    // return early.
    record->endSvd = end;
    record->endFreeSvd = endFree;
    AppendLifecycleSync(encoder, record, SYNC_FLAG_DIAG_CHAIN_END);
}

}  // namespace Core
