// The descriptor fields that binding, local storage and dispatch write and
// that no descriptor header of umd/desc holds yet: the PSO's topology and
// primitive restart, the thread storage descriptor's
// extension; and where the descriptors lie in the command area.
//
// Fields are type aliases only, so that a full descriptor header declaring
// the same field the same way can be included beside this one; a field
// declared differently there stops the build instead of writing two
// layouts.
#ifndef UMD_VULKAN_CMDBUF_RECORDING_LAYOUTS_H
#define UMD_VULKAN_CMDBUF_RECORDING_LAYOUTS_H

#include <cstdint>

#include "umd/desc/bindless.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/desc_setters.h"
#include "umd/desc/dcd.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/pso.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/tsd.h"
#include "umd/vulkan/cmdbuf/command_area_init.h"

namespace DescLayout::TsdExt {
using TotalHitGroupIndicators = Field<96, 8>;
using AnyHitInfoMemAddr = Field<128, 42, 42, unsigned long>;   // address / 64
using HitNumPerRay = Field<170, 6>;
}  // namespace DescLayout::TsdExt

namespace Core {

// Bit positions of the descriptors in the command area, beside those the
// area's initialisation names.
namespace CommandAreaBit {
constexpr unsigned DCD = DescLayout::Dcd::STATE_BASE_BIT;
constexpr unsigned SSDCD = 8704;
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
}  // namespace CommandAreaBit

constexpr uint32_t TSD_BYTES = DescLayout::Tsd::BYTES;
constexpr uint32_t TSD_EXT_BYTES = 32;
constexpr uint32_t RMU_BYTES = DescLayout::Rmu::BYTES;
// Placement of a resource-mapping block in command memory.
constexpr uint32_t RMU_ALIGNMENT = 32;
constexpr uint32_t URT_BYTES = 48;

struct GpuTsdExt {
    uint8_t bytes[TSD_EXT_BYTES];
};
struct GpuRmu {
    uint8_t bytes[RMU_BYTES];
};

}  // namespace Core

// The binning (or compute) stage's table address in 16-byte units, as the
// merged form keeps it.
KREL_DESC_RECORD_GET(GpuRmuGetBvsCsRtRmuAddr, Core::GpuRmu, DescLayout::Rmu::MergedOf<DescLayout::Rmu::BvsCsRtRmuAddr>)
// Stores the low 28 bits of an address in 16-byte units; the four bits
// above them keep what the record held.
inline void GpuRmuSetBvsCsRtRmuAddr(Core::GpuRmu* rmu, unsigned value)
{
    using Addr = DescLayout::Rmu::MergedOf<DescLayout::Rmu::BvsCsRtRmuAddr>;
    DescLayout::PutBits(rmu->bytes, Addr::offset, Addr::width, value);
}


KREL_DESC_RECORD_SET(GpuTsdExtSetTotalHitGroupIndicators, Core::GpuTsdExt, DescLayout::TsdExt::TotalHitGroupIndicators,
                     unsigned long)
KREL_DESC_RECORD_SET(GpuTsdExtSetAnyHitInfoMemAddr, Core::GpuTsdExt, DescLayout::TsdExt::AnyHitInfoMemAddr,
                     unsigned long)
KREL_DESC_RECORD_SET(GpuTsdExtSetHitNumPerRay, Core::GpuTsdExt, DescLayout::TsdExt::HitNumPerRay, unsigned long)

#endif
