// The depth-stencil descriptor: 64 bits at bit 1696 of the pipeline-state
// object (state bit 22688 for recorded pipeline state, 2720 in readback and
// transfer command areas): depth, bounds and stencil tests and operations,
// depth clip, clamp and bias, the depth/stencil stage, the fragment stage's
// extra outputs and loads, frame shaders, the fragment output size and
// alpha-to-coverage.  Written as single fields, merged groups and prebuilt
// instruction slots.
#ifndef UMD_DESC_DSD_H
#define UMD_DESC_DSD_H

#include <array>
#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"

// Compare codes are VkCompareOp and stencil-op codes VkStencilOp unchanged.
enum GpuDsdCompareOp : uint32_t {
    GPU_DSD_COMPARE_NEVER = 0,
    GPU_DSD_COMPARE_LESS = 1,
    GPU_DSD_COMPARE_EQUAL = 2,
    GPU_DSD_COMPARE_LESS_OR_EQUAL = 3,
    GPU_DSD_COMPARE_GREATER = 4,
    GPU_DSD_COMPARE_NOT_EQUAL = 5,
    GPU_DSD_COMPARE_GREATER_OR_EQUAL = 6,
    GPU_DSD_COMPARE_ALWAYS = 7,
};
enum GpuDsdStencilOp : uint32_t {
    GPU_DSD_STENCIL_KEEP = 0,
    GPU_DSD_STENCIL_ZERO = 1,
    GPU_DSD_STENCIL_REPLACE = 2,
    GPU_DSD_STENCIL_INCREMENT_CLAMP = 3,
    GPU_DSD_STENCIL_DECREMENT_CLAMP = 4,
    GPU_DSD_STENCIL_INVERT = 5,
    GPU_DSD_STENCIL_INCREMENT_WRAP = 6,
    GPU_DSD_STENCIL_DECREMENT_WRAP = 7,
};
enum GpuDsdZsOpMode : uint32_t {
    GPU_DSD_ZS_OP_NONE = 0,
    GPU_DSD_ZS_OP_EARLY = 1,
    GPU_DSD_ZS_OP_LATE = 2,
    GPU_DSD_ZS_OP_BOTH = 3,
};
enum GpuDsdDepthDataSource : uint32_t { GPU_DSD_DEPTH_SOURCE_DEFAULT = 2, GPU_DSD_DEPTH_SOURCE_SHADER_PROPERTY = 3 };
// Each field has its own value type, numbered as the codes above (the
// compare and stencil-op fields) or 0 off / 1 on.
enum GpuDsdDepthCmprOp : uint32_t {};
enum GpuDsdStencilFrontCmprOp : uint32_t {};
enum GpuDsdStencilBackCmprOp : uint32_t {};
enum GpuDsdStencilFrontFailOp : uint32_t {};
enum GpuDsdStencilFrontPassOp : uint32_t {};
enum GpuDsdStencilFrontDepthFailOp : uint32_t {};
enum GpuDsdStencilBackFailOp : uint32_t {};
enum GpuDsdStencilBackPassOp : uint32_t {};
enum GpuDsdStencilBackDepthFailOp : uint32_t {};
enum GpuDsdDepthTestEnable : uint32_t {};
enum GpuDsdDepthWriteEnable : uint32_t {};
enum GpuDsdDepthBoundEnable : uint32_t {};
enum GpuDsdStencilTestEnable : uint32_t {};
enum GpuDsdDepthClipping : uint32_t {};
enum GpuDsdDepthBiasEnable : uint32_t {};
enum GpuDsdDepthClampEnable : uint32_t {};
enum GpuDsdPixelKillEnable : uint32_t {};
enum GpuDsdOMaskEnable : uint32_t {};
enum GpuDsdODepthEnable : uint32_t {};
enum GpuDsdPrefetchAttrEnable : uint32_t {};
enum GpuDsdNormalAttrEnable : uint32_t {};
enum GpuDsdEzEndPipe : uint32_t {};
enum GpuDsdLzEndPipe : uint32_t {};
enum GpuDsdOBypassModeEnable : uint32_t {};
enum GpuDsdOStencilEnable : uint32_t {};
enum GpuDsdLoadCmdEnable : uint32_t {};
enum GpuDsdLoadDepthEnable : uint32_t {};
enum GpuDsdSampleShading : uint32_t {};
enum GpuDsdFrameShaderEnable : uint32_t {};
enum GpuDsdConstEnable : uint32_t {};
enum GpuDsdOqInEzStage : uint32_t {};
enum GpuDsdAlphaToCoverageEnable : uint32_t {};
enum GpuDsdPreCoverageNeeded : uint32_t {};

namespace DescLayout::Dsd {
using DepthTestEnable = Field<0, 1, 1, GpuDsdDepthTestEnable>;
using DepthWriteEnable = Field<1, 1, 1, GpuDsdDepthWriteEnable>;
using DepthCmprOp = Field<2, 3, 3, GpuDsdDepthCmprOp>;
using DepthBoundEnable = Field<5, 1, 1, GpuDsdDepthBoundEnable>;
using StencilTestEnable = Field<6, 1, 1, GpuDsdStencilTestEnable>;
using StencilFrontFailOp = Field<7, 3, 3, GpuDsdStencilFrontFailOp>;
using StencilFrontPassOp = Field<10, 3, 3, GpuDsdStencilFrontPassOp>;
using StencilFrontDepthFailOp = Field<13, 3, 3, GpuDsdStencilFrontDepthFailOp>;
using StencilFrontCmprOp = Field<16, 3, 3, GpuDsdStencilFrontCmprOp>;
using StencilBackFailOp = Field<19, 3, 3, GpuDsdStencilBackFailOp>;
using StencilBackPassOp = Field<22, 3, 3, GpuDsdStencilBackPassOp>;
using StencilBackDepthFailOp = Field<25, 3, 3, GpuDsdStencilBackDepthFailOp>;
using StencilBackCmprOp = Field<28, 3, 3, GpuDsdStencilBackCmprOp>;
using DepthClipping = Field<31, 1, 1, GpuDsdDepthClipping>;
using DepthBiasEnable = Field<32, 1, 1, GpuDsdDepthBiasEnable>;
using DepthClampEnable = Field<33, 1, 1, GpuDsdDepthClampEnable>;
using ZsOpMode = Field<36, 2, 2, GpuDsdZsOpMode>;
using PixelKillEnable = Field<38, 1, 1, GpuDsdPixelKillEnable>;
using OMaskEnable = Field<39, 1, 1, GpuDsdOMaskEnable>;
using ODepthEnable = Field<40, 1, 1, GpuDsdODepthEnable>;
using PrefetchAttrEnable = Field<41, 1, 1, GpuDsdPrefetchAttrEnable>;
using NormalAttrEnable = Field<42, 1, 1, GpuDsdNormalAttrEnable>;
using DepthDataSource = Field<43, 2, 2, GpuDsdDepthDataSource>;
using EzEndPipe = Field<45, 1, 1, GpuDsdEzEndPipe>;
using LzEndPipe = Field<46, 1, 1, GpuDsdLzEndPipe>;
using OBypassModeEnable = Field<47, 1, 1, GpuDsdOBypassModeEnable>;
using OStencilEnable = Field<48, 1, 1, GpuDsdOStencilEnable>;
using LoadCmdEnable = Field<49, 1, 1, GpuDsdLoadCmdEnable>;
using LoadDepthEnable = Field<50, 1, 1, GpuDsdLoadDepthEnable>;
using SampleShading = Field<51, 1, 1, GpuDsdSampleShading>;
using FrameShaderEnable = Field<52, 1, 1, GpuDsdFrameShaderEnable>;
using FsOutputSize = Field<53, 7>;
using ConstEnable = Field<60, 1, 1, GpuDsdConstEnable>;
using OqInEzStage = Field<61, 1, 1, GpuDsdOqInEzStage>;
using AlphaToCoverageEnable = Field<62, 1, 1, GpuDsdAlphaToCoverageEnable>;
using PreCoverageNeeded = Field<63, 1, 1, GpuDsdPreCoverageNeeded>;

template <typename F>
using One = Core::MergeDesc<F>;

// Merged groups: fields written together as one value.
using DepthTestGroup =
    Core::MergeDesc<One<DepthTestEnable>, One<DepthWriteEnable>, One<DepthCmprOp>, One<DepthBoundEnable>,
                    One<StencilTestEnable>>;
using StencilOpGroup = Core::MergeDesc<One<StencilFrontFailOp>, One<StencilFrontPassOp>, One<StencilFrontDepthFailOp>,
                                       One<StencilFrontCmprOp>, One<StencilBackFailOp>, One<StencilBackPassOp>,
                                       One<StencilBackDepthFailOp>, One<StencilBackCmprOp>>;
using OutputFlagGroup = Core::MergeDesc<One<PixelKillEnable>, One<OMaskEnable>, One<ODepthEnable>,
                                        One<PrefetchAttrEnable>, One<NormalAttrEnable>>;
using DepthSourceGroup = Core::MergeDesc<One<DepthDataSource>, One<EzEndPipe>, One<LzEndPipe>>;
using LoadGroup = Core::MergeDesc<One<OStencilEnable>, One<LoadCmdEnable>, One<LoadDepthEnable>>;
// Single-field wrappers: a pre-packed value of one field.
template <typename F>
using Wrapped = Core::MergeDesc<One<F>>;

constexpr unsigned BITS = 64;
// Recorded pipeline state and the Pso of readback and transfer command
// areas (byte 128 of the area).
constexpr unsigned STATE_BASE_BIT = Pso::STATE_BASE_BIT + Pso::Dsd::offset;
constexpr unsigned AREA_BASE_BIT = 1024 + Pso::Dsd::offset;

inline constexpr FieldRow kFields[] = {
    Row<DepthTestEnable>("DepthTestEnable"),
    Row<DepthWriteEnable>("DepthWriteEnable"),
    Row<DepthCmprOp>("DepthCmprOp"),
    Row<DepthBoundEnable>("DepthBoundEnable"),
    Row<StencilTestEnable>("StencilTestEnable"),
    Row<StencilFrontFailOp>("StencilFrontFailOp"),
    Row<StencilFrontPassOp>("StencilFrontPassOp"),
    Row<StencilFrontDepthFailOp>("StencilFrontDepthFailOp"),
    Row<StencilFrontCmprOp>("StencilFrontCmprOp"),
    Row<StencilBackFailOp>("StencilBackFailOp"),
    Row<StencilBackPassOp>("StencilBackPassOp"),
    Row<StencilBackDepthFailOp>("StencilBackDepthFailOp"),
    Row<StencilBackCmprOp>("StencilBackCmprOp"),
    Row<DepthClipping>("DepthClipping"),
    Row<DepthBiasEnable>("DepthBiasEnable"),
    Row<DepthClampEnable>("DepthClampEnable"),
    Row<ZsOpMode>("ZsOpMode"),
    Row<PixelKillEnable>("PixelKillEnable"),
    Row<OMaskEnable>("OMaskEnable"),
    Row<ODepthEnable>("ODepthEnable"),
    Row<PrefetchAttrEnable>("PrefetchAttrEnable"),
    Row<NormalAttrEnable>("NormalAttrEnable"),
    Row<DepthDataSource>("DepthDataSource"),
    Row<EzEndPipe>("EzEndPipe"),
    Row<LzEndPipe>("LzEndPipe"),
    Row<OBypassModeEnable>("OBypassModeEnable"),
    Row<OStencilEnable>("OStencilEnable"),
    Row<LoadCmdEnable>("LoadCmdEnable"),
    Row<LoadDepthEnable>("LoadDepthEnable"),
    Row<SampleShading>("SampleShading"),
    Row<FrameShaderEnable>("FrameShaderEnable"),
    Row<FsOutputSize>("FsOutputSize"),
    Row<ConstEnable>("ConstEnable"),
    Row<OqInEzStage>("OqInEzStage"),
    Row<AlphaToCoverageEnable>("AlphaToCoverageEnable"),
    Row<PreCoverageNeeded>("PreCoverageNeeded"),
};
}  // namespace DescLayout::Dsd

#define KREL_DSD_ENCODE(Field, T) KREL_DESC_ENCODE(GpuDsdSet##Field##Encode, DescLayout::Dsd::Field, T)
KREL_DSD_ENCODE(DepthTestEnable, GpuDsdDepthTestEnable)
KREL_DSD_ENCODE(DepthWriteEnable, GpuDsdDepthWriteEnable)
KREL_DSD_ENCODE(DepthCmprOp, GpuDsdDepthCmprOp)
KREL_DSD_ENCODE(DepthBoundEnable, GpuDsdDepthBoundEnable)
KREL_DSD_ENCODE(StencilTestEnable, GpuDsdStencilTestEnable)
KREL_DSD_ENCODE(StencilFrontFailOp, GpuDsdStencilFrontFailOp)
KREL_DSD_ENCODE(StencilFrontPassOp, GpuDsdStencilFrontPassOp)
KREL_DSD_ENCODE(StencilFrontDepthFailOp, GpuDsdStencilFrontDepthFailOp)
KREL_DSD_ENCODE(StencilFrontCmprOp, GpuDsdStencilFrontCmprOp)
KREL_DSD_ENCODE(StencilBackFailOp, GpuDsdStencilBackFailOp)
KREL_DSD_ENCODE(StencilBackPassOp, GpuDsdStencilBackPassOp)
KREL_DSD_ENCODE(StencilBackDepthFailOp, GpuDsdStencilBackDepthFailOp)
KREL_DSD_ENCODE(StencilBackCmprOp, GpuDsdStencilBackCmprOp)
KREL_DSD_ENCODE(DepthClipping, GpuDsdDepthClipping)
KREL_DSD_ENCODE(DepthBiasEnable, GpuDsdDepthBiasEnable)
KREL_DSD_ENCODE(DepthClampEnable, GpuDsdDepthClampEnable)
KREL_DSD_ENCODE(ZsOpMode, GpuDsdZsOpMode)
KREL_DSD_ENCODE(PixelKillEnable, GpuDsdPixelKillEnable)
KREL_DSD_ENCODE(OMaskEnable, GpuDsdOMaskEnable)
KREL_DSD_ENCODE(ODepthEnable, GpuDsdODepthEnable)
KREL_DSD_ENCODE(PrefetchAttrEnable, GpuDsdPrefetchAttrEnable)
KREL_DSD_ENCODE(NormalAttrEnable, GpuDsdNormalAttrEnable)
KREL_DSD_ENCODE(DepthDataSource, GpuDsdDepthDataSource)
KREL_DSD_ENCODE(EzEndPipe, GpuDsdEzEndPipe)
KREL_DSD_ENCODE(LzEndPipe, GpuDsdLzEndPipe)
KREL_DSD_ENCODE(OBypassModeEnable, GpuDsdOBypassModeEnable)
KREL_DSD_ENCODE(OStencilEnable, GpuDsdOStencilEnable)
KREL_DSD_ENCODE(LoadCmdEnable, GpuDsdLoadCmdEnable)
KREL_DSD_ENCODE(LoadDepthEnable, GpuDsdLoadDepthEnable)
KREL_DSD_ENCODE(SampleShading, GpuDsdSampleShading)
KREL_DSD_ENCODE(FrameShaderEnable, GpuDsdFrameShaderEnable)
KREL_DSD_ENCODE(FsOutputSize, unsigned int)
KREL_DSD_ENCODE(ConstEnable, GpuDsdConstEnable)
KREL_DSD_ENCODE(OqInEzStage, GpuDsdOqInEzStage)
KREL_DSD_ENCODE(AlphaToCoverageEnable, GpuDsdAlphaToCoverageEnable)
KREL_DSD_ENCODE(PreCoverageNeeded, GpuDsdPreCoverageNeeded)
#undef KREL_DSD_ENCODE

namespace Gpu {

// Values of the depth-test group.
struct DsdDepthTest {
    uint32_t depthTestEnable;
    uint32_t depthWriteEnable;
    uint32_t depthCompareOp;
    uint32_t depthBoundEnable;
    uint32_t stencilTestEnable;
};

// Values of the stencil-op group: fail, pass, depth-fail and compare codes
// of the front face, then of the back face.
struct DsdStencilFace {
    uint32_t failOp;
    uint32_t passOp;
    uint32_t depthFailOp;
    uint32_t compareOp;
};

inline unsigned int PackDsdDepthTest(const DsdDepthTest& v)
{
    using namespace DescLayout::Dsd;
    return DepthTestGroup::Pack(GpuDsdDepthTestEnable{v.depthTestEnable},
                                GpuDsdDepthWriteEnable{v.depthWriteEnable},
                                GpuDsdDepthCmprOp{v.depthCompareOp},
                                GpuDsdDepthBoundEnable{v.depthBoundEnable},
                                GpuDsdStencilTestEnable{v.stencilTestEnable});
}

inline unsigned int PackDsdStencilOps(const DsdStencilFace& front, const DsdStencilFace& back)
{
    using namespace DescLayout::Dsd;
    return StencilOpGroup::Pack(GpuDsdStencilFrontFailOp{front.failOp},
                                GpuDsdStencilFrontPassOp{front.passOp},
                                GpuDsdStencilFrontDepthFailOp{front.depthFailOp},
                                GpuDsdStencilFrontCmprOp{front.compareOp},
                                GpuDsdStencilBackFailOp{back.failOp},
                                GpuDsdStencilBackPassOp{back.passOp},
                                GpuDsdStencilBackDepthFailOp{back.depthFailOp},
                                GpuDsdStencilBackCmprOp{back.compareOp});
}

// Vulkan's D24_UNORM_S8_UINT: depth and stencil come out as one value.
constexpr uint32_t DSD_COMBINED_DEPTH_STENCIL_FORMAT = 129;

// The fragment output size of readback and transfer frame shaders: 4 per
// colour target (8 when all its channels are 32 bits wide), 2 for a depth
// and 2 for a stencil output, 2 in all for a combined D24_UNORM_S8_UINT
// attachment that supplies both.
inline unsigned int DsdFsOutputSize(uint32_t colourTargets, uint32_t wideColourTargets, bool depth, bool stencil,
                                    uint32_t depthStencilFormat)
{
    unsigned int size = 4 * colourTargets + 8 * wideColourTargets + (depth ? 2 : 0) + (stencil ? 2 : 0);
    if (depth && stencil && depthStencilFormat == DSD_COMBINED_DEPTH_STENCIL_FORMAT) {
        size -= 2;
    }
    return size;
}

// ---- prebuilt instruction slots ----------------------------------------------
// Each writer fills this descriptor's slot of a builder's word array; the
// other slots of the same arrays belong to the neighbouring descriptors.

template <unsigned Slot, typename Group, size_t N>
inline void SetDsdSlot(std::array<unsigned int, N>& words, typename Group::ValueType packed)
{
    EncUtil::SetDesc<Core::PayloadEncoder<1, Core::CommandPayloads>, Slot, DescLayout::Dsd::STATE_BASE_BIT,
                     Core::MergeDesc<Group>>(words, packed);
}

// Three-word arrays of their own: the depth-test group, and the stencil-op
// group (built only while the stencil test is active).
inline std::array<unsigned int, 3> BuildDsdDepthTestPayload(const DsdDepthTest& v)
{
    std::array<unsigned int, 3> words{};
    SetDsdSlot<0, DescLayout::Dsd::DepthTestGroup>(words, PackDsdDepthTest(v));
    return words;
}

inline std::array<unsigned int, 3> BuildDsdStencilOpPayload(const DsdStencilFace& front, const DsdStencilFace& back)
{
    std::array<unsigned int, 3> words{};
    SetDsdSlot<0, DescLayout::Dsd::StencilOpGroup>(words, PackDsdStencilOps(front, back));
    return words;
}

// The depth/stencil mode array (15 words with the fragment-stage FsOn
// slot, 12 without): ZsOpMode in slot 0, the depth-source group in 3,
// OqInEzStage in 6; slots 9 and 12 are the Pso's and fragment stage's.
template <size_t N>
    requires(N == 12 || N == 15)
inline void SetDsdModeSlots(std::array<unsigned int, N>& words, GpuDsdZsOpMode mode, GpuDsdDepthDataSource source,
                            GpuDsdEzEndPipe ezEnd, GpuDsdLzEndPipe lzEnd, GpuDsdOqInEzStage oqInEz)
{
    using namespace DescLayout::Dsd;
    SetDsdSlot<0, One<ZsOpMode>>(words, One<ZsOpMode>::Pack(mode));
    SetDsdSlot<3, DepthSourceGroup>(words, DepthSourceGroup::Pack(source, ezEnd, lzEnd));
    SetDsdSlot<6, One<OqInEzStage>>(words, One<OqInEzStage>::Pack(oqInEz));
}

// Slot 0 of the 9-word sample-shading array (slots 3 and 6 carry the
// fragment-stage and interpolation-setup twins).
inline void SetDsdSampleShadingSlot(std::array<unsigned int, 9>& words, GpuDsdSampleShading value)
{
    using namespace DescLayout::Dsd;
    SetDsdSlot<0, One<SampleShading>>(words, One<SampleShading>::Pack(value));
}

// Slot 0 of the 6-word output-size array (slot 3: the fragment stage's
// OutputSize).
inline void SetDsdFsOutputSizeSlot(std::array<unsigned int, 6>& words, unsigned int size)
{
    using namespace DescLayout::Dsd;
    SetDsdSlot<0, One<FsOutputSize>>(words, One<FsOutputSize>::Pack(size));
}

// Slots 6 (output flags) and 9 (load flags) of the 24-word fragment-output
// array.
inline void SetDsdOutputSlots(std::array<unsigned int, 24>& words, unsigned int outputFlags, unsigned int loadFlags)
{
    using namespace DescLayout::Dsd;
    SetDsdSlot<6, OutputFlagGroup>(words, outputFlags);
    SetDsdSlot<9, LoadGroup>(words, loadFlags);
}

}  // namespace Gpu

#endif
