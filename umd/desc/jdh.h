// The 256-bit job descriptor header at bit 0 of every job descriptor: the
// FCP command structure, job type, barrier and prefetch flags, job index and
// two dependency indices.
#ifndef UMD_DESC_JDH_H
#define UMD_DESC_JDH_H

#include <cstdint>

#include "umd/desc/desc_setters.h"

// Fixes the bit positions of the job header's fields and generates two families of setters from
// them. The Encode setters write through a payload encoder, while the others work on a GpuJdh held
// in memory. Both take their positions from the same field types, so moving a field moves it for
// both. The two dependency indices have Encode setters only. Job type codes are stored as they
// stand in a seven-bit field, and their numbering has gaps.
enum GpuJdhJobType : uint32_t {
    GPU_JDH_JOB_TYPE_NULL = 0,
    GPU_JDH_JOB_TYPE_SET_VALUE = 1,
    GPU_JDH_JOB_TYPE_CACHE_FLUSH = 2,
    GPU_JDH_JOB_TYPE_COMPUTE = 3,
    GPU_JDH_JOB_TYPE_BINNING = 4,
    GPU_JDH_JOB_TYPE_RENDER = 5,
    GPU_JDH_JOB_TYPE_TILING = 9,
    GPU_JDH_JOB_TYPE_RAY_TRACING_AREA = 11,
};

enum GpuJdhJobBarrier : uint32_t { GPU_JDH_JOB_BARRIER_NONE = 0, GPU_JDH_JOB_BARRIER_SET = 1 };
enum GpuJdhSuppressPrefetch : uint32_t { GPU_JDH_PREFETCH = 0, GPU_JDH_SUPPRESS_PREFETCH = 1 };

namespace DescLayout::Jdh {
using FcpCmdSt = Sub<0>;
using JobType = Field<129, 7, 7, GpuJdhJobType>;
using JobBarrier = Field<136, 1, 1, GpuJdhJobBarrier>;
using SuppressPrefetch = Field<139, 1, 1, GpuJdhSuppressPrefetch>;
using JobIndex = Field<144, 16>;
using JobDependencyIndex1 = Field<160, 16>;
using JobDependencyIndex2 = Field<176, 16>;

// 256 bits. The last named field, JobDependencyIndex2, ends at bit 191, so the final 8 bytes
// belong to the header without having a field here.
constexpr unsigned BYTES = 32;
inline constexpr FieldRow kFields[] = {
    Row<JobType>("JobType"),
    Row<JobBarrier>("JobBarrier"),
    Row<SuppressPrefetch>("SuppressPrefetch"),
    Row<JobIndex>("JobIndex"),
    Row<JobDependencyIndex1>("JobDependencyIndex1"),
    Row<JobDependencyIndex2>("JobDependencyIndex2"),
};
}  // namespace DescLayout::Jdh

// A header in CPU-visible memory.
struct GpuJdh {
    uint8_t bytes[DescLayout::Jdh::BYTES];
};
// A member added to GpuJdh would make it larger than the layout it mirrors; this stops the build
// instead.
static_assert(sizeof(GpuJdh) == 32);

KREL_DESC_ENCODE(GpuJdhSetJobTypeEncode, DescLayout::Jdh::JobType, GpuJdhJobType)
KREL_DESC_ENCODE(GpuJdhSetJobIndexEncode, DescLayout::Jdh::JobIndex, unsigned int)
KREL_DESC_ENCODE(GpuJdhSetJobBarrierEncode, DescLayout::Jdh::JobBarrier, GpuJdhJobBarrier)
KREL_DESC_ENCODE(GpuJdhSetSuppressPrefetchEncode, DescLayout::Jdh::SuppressPrefetch, GpuJdhSuppressPrefetch)
KREL_DESC_ENCODE(GpuJdhSetJobDependencyIndex1Encode, DescLayout::Jdh::JobDependencyIndex1, unsigned int)
KREL_DESC_ENCODE(GpuJdhSetJobDependencyIndex2Encode, DescLayout::Jdh::JobDependencyIndex2, unsigned int)

KREL_DESC_RECORD_SET(GpuJdhSetJobType, GpuJdh, DescLayout::Jdh::JobType, GpuJdhJobType)
KREL_DESC_RECORD_SET(GpuJdhSetJobBarrier, GpuJdh, DescLayout::Jdh::JobBarrier, GpuJdhJobBarrier)
KREL_DESC_RECORD_SET(GpuJdhSetSuppressPrefetch, GpuJdh, DescLayout::Jdh::SuppressPrefetch, GpuJdhSuppressPrefetch)
KREL_DESC_RECORD_SET(GpuJdhSetJobIndex, GpuJdh, DescLayout::Jdh::JobIndex, unsigned long)

inline unsigned GpuJdhGetFcpCmdStOffset(unsigned base)
{
    return EncUtil::GetOffset<DescLayout::Jdh::FcpCmdSt>(base);
}

inline GpuJdh* GpuJdhGetFcpCmdSt(GpuJdh* header)
{
    // The command structure starts at bit 0, so its address is the header's own. A null header
    // comes back as null.
    return header;
}

#endif
