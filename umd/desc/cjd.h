// The compute job descriptor (72 bytes): the job dimensions word with its
// split positions, the invocation ids, the base workgroup and the pointers
// to the compute shader, thread storage, resource mapping and bindless
// tables.
#ifndef UMD_DESC_CJD_H
#define UMD_DESC_CJD_H

#include <cstdint>

#include "umd/desc/jdh.h"
#include "umd/utils/core/bits.h"

enum GpuCjdWorkgroupIdMode : uint32_t { GPU_CJD_WORKGROUP_ID_MODE_DEFAULT = 0, GPU_CJD_WORKGROUP_ID_MODE_CL = 1 };

namespace DescLayout::Cjd {
using ComputeJdh = Sub<0>;
using JobDimensions = Field<256, 61, 64, unsigned long>;
using WorkgroupYsplit = Field<320, 5>;
using WorkgroupZsplit = Field<325, 5>;
using JobXsplit = Field<330, 6>;
using JobYsplit = Field<336, 6>;
using JobZsplit = Field<342, 6>;
using WorkgroupIdMode = Field<348, 1, 1, GpuCjdWorkgroupIdMode>;
using GlobalOffsetId = Field<352, 13>;
using EndInvocationId = Field<365, 13>;
using JobTaskSplit = Field<378, 6>;
using CsdPtr = Field<384, 32, 32, unsigned int, Conv::LowBits>;
using TsdPtr = Field<416, 32, 32, unsigned int, Conv::LowBits>;
using WorkgroupOffsetX = Field<448, 16>;
using WorkgroupOffsetY = Field<464, 16>;
using WorkgroupOffsetZ = Field<480, 16, 32>;
using RmuPtr = Field<512, 32, 32, unsigned int, Conv::LowBits>;
using BindlessPtr = Field<544, 32, 32, unsigned int, Conv::LowBits>;

// Group A (split positions), group B (invocation ids and task split) and
// group C (base workgroup), each written as one value.
using Splits = Core::MergeDesc<WorkgroupYsplit, WorkgroupZsplit, JobXsplit, JobYsplit, JobZsplit>;
using InvocationIds = Core::MergeDesc<GlobalOffsetId, EndInvocationId, JobTaskSplit>;
using WorkgroupOffset = Core::MergeDesc<WorkgroupOffsetX, WorkgroupOffsetY, WorkgroupOffsetZ>;

constexpr unsigned BYTES = 72;
// The command area's compute job lies at this bit.
constexpr unsigned COMMAND_AREA_BASE_BIT = 5632;
// Highest JobZsplit the dimensions word can hold.
constexpr unsigned MAX_DIMENSION_BITS = 61;
// The workgroup X count starts here in the dimensions word.
constexpr unsigned JOB_X_SPLIT = 13;

inline constexpr FieldRow kFields[] = {
    Row<JobDimensions>("JobDimensions"),     Row<WorkgroupYsplit>("WorkgroupYsplit"),
    Row<WorkgroupZsplit>("WorkgroupZsplit"), Row<JobXsplit>("JobXsplit"),
    Row<JobYsplit>("JobYsplit"),             Row<JobZsplit>("JobZsplit"),
    Row<WorkgroupIdMode>("WorkgroupIdMode"), Row<GlobalOffsetId>("GlobalOffsetId"),
    Row<EndInvocationId>("EndInvocationId"), Row<JobTaskSplit>("JobTaskSplit"),
    Row<CsdPtr>("CsdPtr"),                   Row<TsdPtr>("TsdPtr"),
    Row<WorkgroupOffsetX>("WorkgroupOffsetX"), Row<WorkgroupOffsetY>("WorkgroupOffsetY"),
    Row<WorkgroupOffsetZ>("WorkgroupOffsetZ"), Row<RmuPtr>("RmuPtr"),
    Row<BindlessPtr>("BindlessPtr"),
};
}  // namespace DescLayout::Cjd

struct GpuCjd {
    uint8_t bytes[DescLayout::Cjd::BYTES];
};

KREL_DESC_ENCODE(GpuCjdSetJobDimensionsEncode, DescLayout::Cjd::JobDimensions, unsigned long)
KREL_DESC_ENCODE(GpuCjdSetWorkgroupIdModeEncode, DescLayout::Cjd::WorkgroupIdMode, GpuCjdWorkgroupIdMode)
KREL_DESC_ENCODE(GpuCjdSetCsdPtrEncode, DescLayout::Cjd::CsdPtr, unsigned int)
KREL_DESC_ENCODE(GpuCjdSetTsdPtrEncode, DescLayout::Cjd::TsdPtr, unsigned int)
KREL_DESC_ENCODE(GpuCjdSetRmuPtrEncode, DescLayout::Cjd::RmuPtr, unsigned int)
KREL_DESC_ENCODE(GpuCjdSetBindlessPtrEncode, DescLayout::Cjd::BindlessPtr, unsigned int)

KREL_DESC_RECORD_SET(GpuCjdSetWorkgroupYsplit, GpuCjd, DescLayout::Cjd::WorkgroupYsplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetWorkgroupZsplit, GpuCjd, DescLayout::Cjd::WorkgroupZsplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetJobXsplit, GpuCjd, DescLayout::Cjd::JobXsplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetJobYsplit, GpuCjd, DescLayout::Cjd::JobYsplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetJobZsplit, GpuCjd, DescLayout::Cjd::JobZsplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetEndInvocationId, GpuCjd, DescLayout::Cjd::EndInvocationId, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetJobTaskSplit, GpuCjd, DescLayout::Cjd::JobTaskSplit, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetCsdPtr, GpuCjd, DescLayout::Cjd::CsdPtr, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetTsdPtr, GpuCjd, DescLayout::Cjd::TsdPtr, unsigned long)
KREL_DESC_RECORD_SET(GpuCjdSetRmuPtr, GpuCjd, DescLayout::Cjd::RmuPtr, unsigned long)
KREL_DESC_RECORD_GET(GpuCjdGetCsdPtr, GpuCjd, DescLayout::Cjd::CsdPtr)
KREL_DESC_RECORD_GET(GpuCjdGetRmuPtr, GpuCjd, DescLayout::Cjd::RmuPtr)

inline GpuJdh* GpuCjdGetComputeJdh(GpuCjd* record)
{
    return reinterpret_cast<GpuJdh*>(record);
}

// The compute stage descriptor a compute job's CsdPtr names: one word of
// thirteen fields, then from bit 64 the stage's shader binding descriptor.
enum GpuCsdCsOn : uint32_t {};
enum GpuCsdSimdMode : uint32_t {};
enum GpuCsdInputGid : uint32_t {};
enum GpuCsdIbPartition : uint32_t {};
enum GpuCsdInputSubGid : uint32_t {};
enum GpuCsdInputLocalIndex : uint32_t {};
enum GpuCsdInputWorkgroupSize : uint32_t {};
enum GpuCsdInputYdimension : uint32_t {};
enum GpuCsdInputZdimension : uint32_t {};
enum GpuCsdDynamicProgramControlLevel : uint32_t {};

namespace DescLayout::Csd {
using CsOn = Field<0, 1, 1, GpuCsdCsOn>;
// 1: 64-thread warps.
using SimdMode = Field<1, 1, 1, GpuCsdSimdMode>;
using InputGid = Field<2, 1, 1, GpuCsdInputGid>;
// Register units per thread.
using TotalSize = Field<4, 6, 6, unsigned int, Conv::MinusOne>;
using IbPartition = Field<10, 3, 3, GpuCsdIbPartition>;
using InputSubGid = Field<13, 1, 1, GpuCsdInputSubGid>;
using InputLocalIndex = Field<14, 1, 1, GpuCsdInputLocalIndex>;
using InputWorkgroupSize = Field<15, 1, 1, GpuCsdInputWorkgroupSize>;
using InputYdimension = Field<16, 1, 1, GpuCsdInputYdimension>;
using InputZdimension = Field<17, 1, 1, GpuCsdInputZdimension>;
// 32-byte instruction blocks to prefetch; 0 prefetches none.
using IbCount = Field<20, 8>;
using DynamicProgramControlLevel = Field<28, 4, 4, GpuCsdDynamicProgramControlLevel>;
using Pc = Field<32, 32, 32, unsigned long, Conv::LowBits>;
using CsSbd = Sub<64>;

// The whole first word, as the compute stage pre-encodes it.
using Word = Core::MergeDesc<Core::MergeDesc<CsOn>, Core::MergeDesc<SimdMode>, Core::MergeDesc<InputGid>,
                             Core::MergeDesc<TotalSize>, Core::MergeDesc<IbPartition>, Core::MergeDesc<InputSubGid>,
                             Core::MergeDesc<InputLocalIndex>, Core::MergeDesc<InputWorkgroupSize>,
                             Core::MergeDesc<InputYdimension>, Core::MergeDesc<InputZdimension>,
                             Core::MergeDesc<IbCount>, Core::MergeDesc<DynamicProgramControlLevel>,
                             Core::MergeDesc<Pc>>;

constexpr unsigned BYTES = 32;
constexpr unsigned ALIGNMENT = 32;
// Every writer asks for this instruction-buffer partition.
constexpr unsigned IB_PARTITION = 4;
// Where the compute stage descriptor lies in a command area.
constexpr unsigned COMMAND_AREA_BASE_BIT = 6400;
inline constexpr FieldRow kFields[] = {
    Row<CsOn>("CsOn"),
    Row<SimdMode>("SimdMode"),
    Row<InputGid>("InputGid"),
    Row<TotalSize>("TotalSize"),
    Row<IbPartition>("IbPartition"),
    Row<InputSubGid>("InputSubGid"),
    Row<InputLocalIndex>("InputLocalIndex"),
    Row<InputWorkgroupSize>("InputWorkgroupSize"),
    Row<InputYdimension>("InputYdimension"),
    Row<InputZdimension>("InputZdimension"),
    Row<IbCount>("IbCount"),
    Row<DynamicProgramControlLevel>("DynamicProgramControlLevel"),
    Row<Pc>("Pc"),
};
}  // namespace DescLayout::Csd

struct alignas(DescLayout::Csd::ALIGNMENT) GpuCsd {
    uint8_t bytes[DescLayout::Csd::BYTES];
};

KREL_DESC_RECORD_SET(GpuCsdSetCsOn, GpuCsd, DescLayout::Csd::CsOn, GpuCsdCsOn)
KREL_DESC_RECORD_SET(GpuCsdSetSimdMode, GpuCsd, DescLayout::Csd::SimdMode, GpuCsdSimdMode)
KREL_DESC_RECORD_SET(GpuCsdSetTotalSize, GpuCsd, DescLayout::Csd::TotalSize, unsigned int)
KREL_DESC_RECORD_SET(GpuCsdSetIbPartition, GpuCsd, DescLayout::Csd::IbPartition, GpuCsdIbPartition)
KREL_DESC_RECORD_SET(GpuCsdSetInputLocalIndex, GpuCsd, DescLayout::Csd::InputLocalIndex, GpuCsdInputLocalIndex)
KREL_DESC_RECORD_SET(GpuCsdSetIbCount, GpuCsd, DescLayout::Csd::IbCount, unsigned int)
KREL_DESC_RECORD_SET(GpuCsdSetDynamicProgramControlLevel, GpuCsd, DescLayout::Csd::DynamicProgramControlLevel,
                     GpuCsdDynamicProgramControlLevel)
KREL_DESC_RECORD_SET(GpuCsdSetPc, GpuCsd, DescLayout::Csd::Pc, unsigned long)

inline uint8_t* GpuCsdGetCsSbd(GpuCsd* record)
{
    return record->bytes + DescLayout::Csd::CsSbd::offset / 8;
}

namespace Gpu {

// The shape of a compute job: split positions, dimensions word and end
// invocation id for a local size and workgroup counts (each at least 1).
struct ComputeShape {
    unsigned workgroupYsplit;
    unsigned workgroupZsplit;
    unsigned jobXsplit;
    unsigned jobYsplit;
    unsigned jobZsplit;
    unsigned long jobDimensions;
    unsigned endInvocationId;
};

// False when the workgroup Z count would start above the highest bit the
// dimensions word holds.
inline bool GetComputeShape(const unsigned local[3], const unsigned count[3], ComputeShape& shape)
{
    shape.workgroupYsplit = Utils::Pow2U32CeilLog2(local[0]);
    shape.workgroupZsplit = shape.workgroupYsplit + Utils::Pow2U32CeilLog2(local[1]);
    shape.jobXsplit = DescLayout::Cjd::JOB_X_SPLIT;
    shape.jobYsplit = shape.jobXsplit + Utils::Pow2U32CeilLog2(count[0]);
    shape.jobZsplit = shape.jobYsplit + Utils::Pow2U32CeilLog2(count[1]);
    // The workgroup Z count must also end within the 64-bit word.
    if (shape.jobZsplit > DescLayout::Cjd::MAX_DIMENSION_BITS ||
        shape.jobZsplit + Utils::Pow2U32CeilLog2(count[2]) > 64 || shape.workgroupZsplit +
                                                                         Utils::Pow2U32CeilLog2(local[2]) >
                                                                     shape.jobXsplit) {
        return false;
    }
    shape.endInvocationId = (local[0] - 1) | (local[1] - 1) << shape.workgroupYsplit |
                            (local[2] - 1) << shape.workgroupZsplit;
    shape.jobDimensions = static_cast<unsigned long>(shape.endInvocationId) |
                          static_cast<unsigned long>(count[0] - 1) << shape.jobXsplit |
                          static_cast<unsigned long>(count[1] - 1) << shape.jobYsplit |
                          static_cast<unsigned long>(count[2] - 1) << shape.jobZsplit;
    return true;
}

}  // namespace Gpu

#endif
