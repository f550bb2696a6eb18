// The pixel-fetch descriptor: one texture fetch the interpolation stage
// performs for a fragment before (or instead of) the fragment shader.  The
// interpolation-setup descriptor holds eight of them from its bit 64 (state
// bit 22944 for recorded pipeline state).
#ifndef UMD_DESC_PFD_H
#define UMD_DESC_PFD_H

#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/pso.h"

enum GpuPfdSampleOp : uint32_t {
    GPU_PFD_SAMPLE_OP_SAMPLE = 0,          // sample at the coordinate interpolated from AttrIndex
    GPU_PFD_SAMPLE_OP_LOAD = 3,            // texel at the fragment's position, single-sampled image
    GPU_PFD_SAMPLE_OP_LOAD_SAMPLE = 4,     // texel of the current sample, multisampled image
};
enum GpuPfdInterpolationMode : uint32_t {
    GPU_PFD_INTERPOLATION_FLAT = 0,
    GPU_PFD_INTERPOLATION_LINEAR = 1,
    GPU_PFD_INTERPOLATION_PERSPECTIVE = 2,
};
enum GpuPfdInterpolationLocation : uint32_t {
    GPU_PFD_LOCATION_CENTER = 0,
    GPU_PFD_LOCATION_CENTROID = 1,
    GPU_PFD_LOCATION_SAMPLE = 2,
};
enum GpuPfdWaitStationFlag : uint32_t { GPU_PFD_WAIT_STATION_NONE = 0 };
enum GpuPfdTargetVgprSize : uint32_t { GPU_PFD_VGPR_16BIT = 0, GPU_PFD_VGPR_32BIT = 1 };
enum GpuPfdBypassDestination : uint32_t {
    GPU_PFD_BYPASS_REGISTERS = 0,
    GPU_PFD_BYPASS_COLOR = 1,
    GPU_PFD_BYPASS_DEPTH = 2,
    GPU_PFD_BYPASS_STENCIL = 3,
};
// Codes 1-3 of the stage's advanced texture filter; 0 none.
enum GpuPfdReuseMode : uint32_t {};
enum GpuPfdReductOp : uint32_t {};

namespace DescLayout::Pfd {
// Its writes also cover reserved bit 7.
using AttrIndex = Field<0, 7, 8>;
using SampleOp = Field<8, 4, 4, GpuPfdSampleOp>;
using InterpolationMode = Field<12, 2, 2, GpuPfdInterpolationMode>;
using InterpolationLocation = Field<14, 2, 2, GpuPfdInterpolationLocation>;
using WaitStationFlag = Field<16, 2, 2, GpuPfdWaitStationFlag>;
using SubWaitStationId = Field<18, 3>;
// Its writes also cover reserved bit 23.
using TargetVgprSize = Field<22, 1, 2, GpuPfdTargetVgprSize>;
using Tsharp = Field<24, 4>;
using Ssharp = Field<28, 4>;
using BypassDestination = Field<32, 2, 2, GpuPfdBypassDestination>;
using WriteMask = Field<34, 4>;
// Signed fixed point with 6 fraction bits, 11-bit two's complement.
using Imms = Field<39, 11>;
using ReuseMode = Field<55, 2, 2, GpuPfdReuseMode>;
// Its writes also clear the reserved bits 59-63.
using ReductOp = Field<57, 2, 7, GpuPfdReductOp>;
using ReuseReduct = Core::MergeDesc<ReuseMode, ReductOp>;

constexpr unsigned BITS = 64;
// An attribute index that names no attribute: fetch at the fragment's own
// position.
constexpr unsigned ATTR_INDEX_NONE = 127;
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Isd::offset + Isd::PfdArray::offset;

inline constexpr FieldRow kFields[] = {
    Row<AttrIndex>("AttrIndex"),
    Row<SampleOp>("SampleOp"),
    Row<InterpolationMode>("InterpolationMode"),
    Row<InterpolationLocation>("InterpolationLocation"),
    Row<WaitStationFlag>("WaitStationFlag"),
    Row<SubWaitStationId>("SubWaitStationId"),
    Row<TargetVgprSize>("TargetVgprSize"),
    Row<Tsharp>("Tsharp"),
    Row<Ssharp>("Ssharp"),
    Row<BypassDestination>("BypassDestination"),
    Row<WriteMask>("WriteMask"),
    Row<Imms>("Imms"),
    Row<ReuseMode>("ReuseMode"),
    Row<ReductOp>("ReductOp"),
};
}  // namespace DescLayout::Pfd

#define KREL_PFD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuPfdSet##Field##Encode, DescLayout::Pfd::Field, T)
KREL_PFD_ENCODE(AttrIndex, unsigned int)
KREL_PFD_ENCODE(SampleOp, GpuPfdSampleOp)
KREL_PFD_ENCODE(InterpolationMode, GpuPfdInterpolationMode)
KREL_PFD_ENCODE(InterpolationLocation, GpuPfdInterpolationLocation)
KREL_PFD_ENCODE(WaitStationFlag, GpuPfdWaitStationFlag)
KREL_PFD_ENCODE(SubWaitStationId, unsigned int)
KREL_PFD_ENCODE(TargetVgprSize, GpuPfdTargetVgprSize)
KREL_PFD_ENCODE(Tsharp, unsigned int)
KREL_PFD_ENCODE(Ssharp, unsigned int)
KREL_PFD_ENCODE(BypassDestination, GpuPfdBypassDestination)
KREL_PFD_ENCODE(WriteMask, unsigned int)
KREL_PFD_ENCODE(Imms, unsigned int)
KREL_PFD_ENCODE(ReuseMode, GpuPfdReuseMode)
KREL_PFD_ENCODE(ReductOp, GpuPfdReductOp)
#undef KREL_PFD_ENCODE

namespace Gpu {

// The compiled program's fetch-operation code to SampleOp; an unknown code
// has no fetch operation and gives 0 (sample).
inline GpuPfdSampleOp PfdSampleOpFromProgram(uint32_t programCode)
{
    constexpr uint32_t table[] = {0, 5, 3, 4, 1, 2, 6};
    return GpuPfdSampleOp{programCode < sizeof(table) / sizeof(table[0]) ? table[programCode] : 0U};
}

// An operand held in a uniform: v x 64 truncated toward zero, clamped to
// -1024..1023 (NaN gives 0), as the 11-bit two's-complement field value.
inline unsigned int PfdImmsFromFloat(float v)
{
    const float scaled = v * 64.0F;
    int32_t fixed = 0;
    if (scaled >= 1023.0F) {
        fixed = 1023;
    } else if (scaled <= -1024.0F) {
        fixed = -1024;
    } else if (scaled == scaled) {
        fixed = static_cast<int32_t>(scaled);
    }
    return static_cast<unsigned int>(fixed) & static_cast<unsigned int>(DescLayout::LowMask<DescLayout::Pfd::Imms::width>());
}

// Advanced-filter codes 1-3 pass, anything else is written as 0.
inline uint32_t PfdFilterCode(uint32_t code)
{
    return code >= 1 && code <= 3 ? code : 0U;
}

}  // namespace Gpu

#endif
