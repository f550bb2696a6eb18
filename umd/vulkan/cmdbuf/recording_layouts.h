// The descriptor fields that binding, dynamic state, local storage and
// dispatch write and that no descriptor header of their own holds yet: the
// draw-call descriptor's pointers, the line-width and shading-rate fields
// of the dynamic-state descriptor, the PSO's topology and primitive
// restart, the bindless block, the thread storage descriptor and its
// extension, and the constant-buffer descriptor of the uniform resource
// table.  The depth-bias and blend-constant descriptors are umd/desc's.
//
// Fields are type aliases only, so that a full descriptor header declaring
// the same field the same way can be included beside this one; a field
// declared differently there stops the build instead of writing two
// layouts.
#ifndef UMD_VULKAN_CMDBUF_RECORDING_LAYOUTS_H
#define UMD_VULKAN_CMDBUF_RECORDING_LAYOUTS_H

#include <cstdint>

#include "umd/desc/desc_field.h"
#include "umd/desc/desc_setters.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/pipeline_state_placeholder.h"

namespace DescLayout::Dcd {
using PsoPtr = Field<96, 32, 32, unsigned int, Conv::LowBits>;
using DydPtr = Field<128, 32, 32, unsigned int, Conv::LowBits>;
using DescrTblPtr = Field<160, 32, 32, unsigned int, Conv::LowBits>;
using RmuPtr = Field<192, 32, 32, unsigned int, Conv::LowBits>;
using BindlessPtr = Field<224, 32, 32, unsigned int, Conv::LowBits>;
using TsdPtr = Field<256, 32, 32, unsigned int, Conv::LowBits>;
}  // namespace DescLayout::Dcd

namespace DescLayout::Dyd {
using LineWidth = Field<416, 32>;
using VrsDrawValue = Field<624, 4>;
using VrsDrawValueEnable = Field<628, 1>;
using VrsMergeMode = Field<629, 3>;
using VrsDrawImageEnable = Field<632, 8>;
}  // namespace DescLayout::Dyd

namespace DescLayout::Pso {
using PrimRestartEnable = Field<1506, 1>;
using Topology = Field<1507, 4>;
}  // namespace DescLayout::Pso

namespace DescLayout::Bindless {
// Set n's base address lies at 32 * n.
using DynOffsetTbSetBases = Field<224, 20>;
using DynOffsetTbBaseAddr = Field<256, 28>;   // address / 16
using DynOffsetTbEntryCount = Field<284, 4, 4, unsigned int, Conv::MinusOne>;
}  // namespace DescLayout::Bindless

namespace DescLayout::Tsd {
using TlsSize = Field<0, 5>;
using WlsSizeScale = Field<21, 5>;
using WlsSlots = Field<38, 5, 5, unsigned int, Conv::MinusOne>;
using MaxSmInLsc = Field<43, 2>;
using FirstWord = Field<0, 64, 64, unsigned long>;
using TlsBasePtr = Field<64, 64, 64, unsigned long>;
using WlsBasePtr = Field<128, 64, 64, unsigned long>;
}  // namespace DescLayout::Tsd

namespace DescLayout::TsdExt {
using TotalHitGroupIndicators = Field<96, 8>;
using AnyHitInfoMemAddr = Field<128, 42, 42, unsigned long>;   // address / 64
using HitNumPerRay = Field<170, 6>;
}  // namespace DescLayout::TsdExt

// PLACEHOLDER (shader-stage and resource descriptors): the constant-buffer
// descriptor's field positions are not known here yet; the address takes
// the first 64 bits and the size the next 32 until its layout lands.
namespace DescLayout::Csharp {
using Address = Field<0, 64, 64, unsigned long>;
using Size = Field<64, 32>;
}  // namespace DescLayout::Csharp

namespace Core {

// Bit positions of the descriptors in the command area.
namespace CommandAreaBit {
constexpr unsigned BJD = 0;
constexpr unsigned DCD = 1536;
constexpr unsigned DYD = DescLayout::Dyd::STATE_BASE_BIT;
constexpr unsigned CJD = 5632;
constexpr unsigned SSDCD = 8704;
constexpr unsigned PSO = DescLayout::Pso::STATE_BASE_BIT;
}  // namespace CommandAreaBit

constexpr uint32_t TSD_BYTES = 24;
constexpr uint32_t TSD_EXT_BYTES = 32;
constexpr uint32_t RMU_BYTES = 36;
constexpr uint32_t URT_BYTES = 48;
constexpr uint32_t CSHARP_BYTES = 16;

struct GpuTsd {
    uint8_t bytes[TSD_BYTES];
};
struct GpuTsdExt {
    uint8_t bytes[TSD_EXT_BYTES];
};
struct GpuRmu {
    uint8_t bytes[RMU_BYTES];
};
struct GpuCsharp {
    uint8_t bytes[CSHARP_BYTES];
};

}  // namespace Core

KREL_DESC_ENCODE(GpuDcdSetPsoPtrEncode, DescLayout::Dcd::PsoPtr, unsigned int)
KREL_DESC_ENCODE(GpuDcdSetDydPtrEncode, DescLayout::Dcd::DydPtr, unsigned int)
KREL_DESC_ENCODE(GpuDcdSetTsdPtrEncode, DescLayout::Dcd::TsdPtr, unsigned int)
KREL_DESC_ENCODE(GpuDydSetLineWidthEncode, DescLayout::Dyd::LineWidth, unsigned int)
KREL_DESC_ENCODE(GpuTsdSetTlsSizeEncode, DescLayout::Tsd::TlsSize, unsigned int)
KREL_DESC_ENCODE(GpuTsdSetFirstWordEncode, DescLayout::Tsd::FirstWord, unsigned long)
KREL_DESC_ENCODE(GpuTsdSetWlsBasePtrEncode, DescLayout::Tsd::WlsBasePtr, unsigned long)

KREL_DESC_RECORD_SET(GpuTsdSetTlsSize, Core::GpuTsd, DescLayout::Tsd::TlsSize, unsigned long)
KREL_DESC_RECORD_SET(GpuTsdSetTlsBasePtr, Core::GpuTsd, DescLayout::Tsd::TlsBasePtr, unsigned long)
KREL_DESC_RECORD_SET(GpuTsdSetWlsSizeScale, Core::GpuTsd, DescLayout::Tsd::WlsSizeScale, unsigned long)
KREL_DESC_RECORD_SET(GpuTsdSetWlsBasePtr, Core::GpuTsd, DescLayout::Tsd::WlsBasePtr, unsigned long)
KREL_DESC_RECORD_SET(GpuTsdExtSetTotalHitGroupIndicators, Core::GpuTsdExt, DescLayout::TsdExt::TotalHitGroupIndicators,
                     unsigned long)
KREL_DESC_RECORD_SET(GpuTsdExtSetAnyHitInfoMemAddr, Core::GpuTsdExt, DescLayout::TsdExt::AnyHitInfoMemAddr,
                     unsigned long)
KREL_DESC_RECORD_SET(GpuTsdExtSetHitNumPerRay, Core::GpuTsdExt, DescLayout::TsdExt::HitNumPerRay, unsigned long)
KREL_DESC_RECORD_SET(GpuCsharpSetAddress, Core::GpuCsharp, DescLayout::Csharp::Address, unsigned long)
KREL_DESC_RECORD_SET(GpuCsharpSetSize, Core::GpuCsharp, DescLayout::Csharp::Size, unsigned long)

#endif
