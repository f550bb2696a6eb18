/*
 * Builds jobs that make the GPU write one value to memory, in two ways. The builder encodes a
 * complete job from its configuration and the emit parameters and records its emit in the pool.
 * The template supplies a partly filled image that its user copies, completes and emits.
 */
#include "umd/vulkan/cmdlist/set_value_job.h"

#include "umd/desc/jdh.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/secure/securec.h"

namespace Core {

namespace {

// Built during static initialisation, whose order across source files is not fixed, so no other
// file's static constructor may rely on it.
const SvdTemplate g_svdTemplate;

}  // namespace

ErrorCode SetValueJobBuilder::Emit(const JobEmitInfo& emit, CommandListPool& pool, CommandMemAllocator& memory) const
{
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t job = memory.AllocSameVa(JOB_BYTES, JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (job == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(reinterpret_cast<void*>(job), JOB_BYTES, 0, JOB_BYTES);
    // This encoder writes fields straight into the job's memory, and only the emit reaches the
    // pool. Fields not set below keep the zeros of the clearing above.
    PayloadEncoder<2, CommandListPool> encoder(&pool, reinterpret_cast<void*>(job), JOB_BYTES, 0);
    GpuJdhSetJobTypeEncode(encoder, GPU_JDH_JOB_TYPE_SET_VALUE, 0);
    GpuJdhSetJobIndexEncode(encoder, emit.jobIndex, 0);
    GpuJdhSetJobDependencyIndex1Encode(encoder, emit.dependencyIndex, 0);
    GpuJdhSetJobBarrierEncode(encoder, emit.jobBarrier ? GPU_JDH_JOB_BARRIER_SET : GPU_JDH_JOB_BARRIER_NONE, 0);
    GpuJdhSetSuppressPrefetchEncode(encoder, emit.suppressPrefetch ? GPU_JDH_SUPPRESS_PREFETCH : GPU_JDH_PREFETCH, 0);
    GpuSvdSetWritePointerEncode(encoder, m_config.writePointer, 0);
    GpuSvdSetValueDescriptorEncode(encoder, m_config.valueDescriptor, 0);
    GpuSvdSetImmediateValueEncode(encoder, m_config.immediateValue, 0);
    GpuSvdSetInterruptEnEncode(encoder, m_config.interruptEn, 0);
    GpuSvdSetTokenEncode(encoder, m_config.token, 0);
    encoder.Emit(emit.channel, job, emit.chainEnd, m_label);
    return EC_SUCCESS;
}

// Job index, dependency and immediate value stay zero in every copy unless its user sets them.
SvdTemplate::SvdTemplate() : m_image{}
{
    GpuJdh* header = GpuSvdGetSetValueJdh(&m_image);
    GpuJdhSetJobType(header, GPU_JDH_JOB_TYPE_SET_VALUE);
    GpuJdhSetJobBarrier(header, GPU_JDH_JOB_BARRIER_SET);
}

void SvdTemplate::Clone(GpuSvd* out) const
{
    if (out == nullptr) {
        (void)memcpy_s(out, sizeof(GpuSvd), &m_image, sizeof(GpuSvd));
        return;
    }
    *out = m_image;
}

const SvdTemplate& SvdTemplate::Get()
{
    return g_svdTemplate;
}

}  // namespace Core
