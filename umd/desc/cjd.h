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

namespace DescLayout::Csd {
// The compute shader descriptor a compute job's CsdPtr names.
constexpr unsigned BYTES = 32;
}  // namespace DescLayout::Csd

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
    if (shape.jobZsplit > DescLayout::Cjd::MAX_DIMENSION_BITS || shape.workgroupZsplit +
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
