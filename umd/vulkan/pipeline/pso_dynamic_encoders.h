// The PSO states of extended dynamic state at draw time: the re-encoders
// that patch a PSO image in the command area from a Dynstate, and the
// table of which encoders each dynamic state's change re-runs.
#ifndef UMD_VULKAN_PIPELINE_PSO_DYNAMIC_ENCODERS_H
#define UMD_VULKAN_PIPELINE_PSO_DYNAMIC_ENCODERS_H

#include <cstdint>

#include "umd/desc/command_area_dirty.h"
#include "umd/desc/dsd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/vulkan/pipeline/dynamic_state.h"
#include "umd/vulkan/pipeline/raster_state.h"

namespace Core {

// No sample, discarded or positionless primitives render nothing, and
// neither do triangles culled on both faces.
constexpr bool DynstateRenderingDisabled(const Dynstate& d)
{
    if (d.sampleMask == 0 || d.rasterizerDiscardEnable || d.binningNoPosition) {
        return true;
    }
    return d.cullMode == CULL_MODE_FRONT_AND_BACK && d.primitiveClass == PRIMITIVE_TRIANGLES;
}

// The re-encoders of the PSO states, each writing its fields of a PSO
// image in the command area from a Dynstate.  Several read more than their
// own state (the topology's primitive class, the attachments present), so
// a state change re-runs every encoder whose output it affects.
template <typename Encoder>
struct PsoStateEncoders {
    static constexpr uint32_t COMPARE_ALWAYS = 7;

    static unsigned On(bool value) { return value ? 1U : 0U; }
    static bool LinesOrPoints(const Dynstate& d)
    {
        return d.primitiveClass == PRIMITIVE_POINTS || d.primitiveClass == PRIMITIVE_LINES;
    }

    static void SetFrontFace(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Rsd::FrontFace>(e, d.frontFace, DescLayout::Rsd::STATE_BASE_BIT);
    }
    static void SetDepthBoundsTestEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Dsd::DepthBoundEnable>(e, On(d.hasDepth && d.depthBoundsTestEnable),
                                                            DescLayout::Dsd::STATE_BASE_BIT);
    }
    static void SetPrimitiveRestartEnable(Encoder& e, Dynstate& d)
    {
        if ((d.stageMask & PROGRAM_STAGE_GEOMETRY) == 0) {
            EncUtil::SetDesc<DescLayout::Pso::PrimRestartEnable>(e, On(d.primitiveRestartEnable),
                                                                 DescLayout::Pso::STATE_BASE_BIT);
        }
    }
    static bool DepthTested(const Dynstate& d) { return d.depthTestEnable && d.hasDepth; }
    static void SetDepthTestEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Dsd::DepthTestEnable>(e, On(DepthTested(d)), DescLayout::Dsd::STATE_BASE_BIT);
    }
    static void SetDepthWriteEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Dsd::DepthWriteEnable>(e, On(DepthTested(d) && d.depthWriteEnable),
                                                            DescLayout::Dsd::STATE_BASE_BIT);
    }
    static void SetDepthCmprOp(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Dsd::DepthCmprOp>(e, DepthTested(d) ? d.depthCompareOp : COMPARE_ALWAYS,
                                                       DescLayout::Dsd::STATE_BASE_BIT);
    }
    static void SetPrimitiveTopology(Encoder& e, Dynstate& d)
    {
        if ((d.stageMask & (PROGRAM_STAGE_TESS_CONTROL | PROGRAM_STAGE_GEOMETRY)) == 0) {
            d.primitiveClass = PrimitiveClassOfTopology(d.topology);
        }
        if ((d.stageMask & PROGRAM_STAGE_GEOMETRY) == 0) {
            EncUtil::SetDesc<DescLayout::Pso::Topology>(e, d.topology, DescLayout::Pso::STATE_BASE_BIT);
        }
        EncUtil::SetDesc<DescLayout::Rsd::PrimitiveType>(e, d.primitiveClass, DescLayout::Rsd::STATE_BASE_BIT);
        EncUtil::SetDesc<DescLayout::Rsd::InputPointSize>(
            e, On(d.pointSizeWritten && d.primitiveClass == PRIMITIVE_POINTS), DescLayout::Rsd::STATE_BASE_BIT);
        if (LinesOrPoints(d)) {
            EncUtil::SetDesc<DescLayout::Rsd::PolygonMode>(e, 0U, DescLayout::Rsd::STATE_BASE_BIT);
            EncUtil::SetDesc<DescLayout::Rsd::CullMode>(e, 0U, DescLayout::Rsd::STATE_BASE_BIT);
        }
        if (d.primitiveClass == PRIMITIVE_POINTS) {
            GpuDydSetLineWidthEncode(e, Utils::F32ToGpuFloat_1_8_23(1.0f), DescLayout::Dyd::STATE_BASE_BIT);
        }
    }
    // Front and back together never reach the rasteriser: the rendering-
    // disable rule drops such triangles instead.
    static void SetCullMode(Encoder& e, Dynstate& d)
    {
        const uint32_t mode = LinesOrPoints(d) ? 0U : HardwareCullMode(d.cullMode);
        EncUtil::SetDesc<DescLayout::Rsd::CullMode>(e, mode, DescLayout::Rsd::STATE_BASE_BIT);
    }
    static void SetLineWidth(Encoder& e, Dynstate& d)
    {
        const float width = d.primitiveClass == PRIMITIVE_POINTS ? 1.0f : d.lineWidth;
        GpuDydSetLineWidthEncode(e, Utils::F32ToGpuFloat_1_8_23(width), DescLayout::Dyd::STATE_BASE_BIT);
    }
    static void SetRasterizerDiscardEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Pso::RenderingDisable>(e, On(DynstateRenderingDisabled(d)), DescLayout::Pso::STATE_BASE_BIT);
    }
    static void SetStencilTestEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Dsd::StencilTestEnable>(e, On(d.hasStencil && d.stencilTestEnable),
                                                             DescLayout::Dsd::STATE_BASE_BIT);
    }
    static void SetStencilOp(Encoder& e, Dynstate& d)
    {
        namespace Dsd = DescLayout::Dsd;
        if (!d.hasStencil || !d.stencilTestEnable) {
            return;
        }
        if ((d.stencilFaceMask & STENCIL_FACE_FRONT) != 0) {
            EncUtil::SetDesc<Dsd::StencilFrontFailOp>(e, d.front.failOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilFrontPassOp>(e, d.front.passOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilFrontDepthFailOp>(e, d.front.depthFailOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilFrontCmprOp>(e, d.front.compareOp, Dsd::STATE_BASE_BIT);
        }
        if ((d.stencilFaceMask & STENCIL_FACE_BACK) != 0) {
            EncUtil::SetDesc<Dsd::StencilBackFailOp>(e, d.back.failOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilBackPassOp>(e, d.back.passOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilBackDepthFailOp>(e, d.back.depthFailOp, Dsd::STATE_BASE_BIT);
            EncUtil::SetDesc<Dsd::StencilBackCmprOp>(e, d.back.compareOp, Dsd::STATE_BASE_BIT);
        }
    }
    static void SetDepthBiasEnable(Encoder& e, Dynstate& d)
    {
        EncUtil::SetDesc<DescLayout::Rsd::DepthBiasEnable>(e, On(d.depthBiasEnable), DescLayout::Rsd::STATE_BASE_BIT);
        EncUtil::SetDesc<DescLayout::Dsd::DepthBiasEnable>(e, On(d.depthBiasEnable), DescLayout::Dsd::STATE_BASE_BIT);
    }
};

// One row of the re-encoding table: a dynamic-state bit and the encoders
// its change re-runs, in order.
template <typename Encoder>
struct SetForDrawTbl {
    using Fn = void (*)(Encoder&, Dynstate&);
    static constexpr uint32_t MAX_ENCODERS = 4;
    uint32_t bit;
    Fn encoders[MAX_ENCODERS];
};

template <typename Encoder>
inline constexpr SetForDrawTbl<Encoder> setForBindingTbl[] = {
    {16, {&PsoStateEncoders<Encoder>::SetFrontFace}},
    {22, {&PsoStateEncoders<Encoder>::SetDepthBoundsTestEnable}},
    {27, {&PsoStateEncoders<Encoder>::SetPrimitiveRestartEnable}},
    {19,
     {&PsoStateEncoders<Encoder>::SetDepthTestEnable, &PsoStateEncoders<Encoder>::SetDepthWriteEnable,
      &PsoStateEncoders<Encoder>::SetDepthCmprOp}},
    {17,
     {&PsoStateEncoders<Encoder>::SetPrimitiveTopology, &PsoStateEncoders<Encoder>::SetCullMode,
      &PsoStateEncoders<Encoder>::SetLineWidth, &PsoStateEncoders<Encoder>::SetRasterizerDiscardEnable}},
    {15, {&PsoStateEncoders<Encoder>::SetCullMode, &PsoStateEncoders<Encoder>::SetRasterizerDiscardEnable}},
    {20, {&PsoStateEncoders<Encoder>::SetDepthWriteEnable}},
    {21, {&PsoStateEncoders<Encoder>::SetDepthCmprOp}},
    {23, {&PsoStateEncoders<Encoder>::SetStencilTestEnable, &PsoStateEncoders<Encoder>::SetStencilOp}},
    {24, {&PsoStateEncoders<Encoder>::SetStencilOp}},
    {25, {&PsoStateEncoders<Encoder>::SetRasterizerDiscardEnable}},
    {26, {&PsoStateEncoders<Encoder>::SetDepthBiasEnable}},
};

// Re-encodes into the PSO image in the command area the fields of every
// state the mask leaves dynamic, in the table's order; the record's
// primitive class follows a dynamic topology.
template <typename Encoder>
void BuildPsoForDraw(Encoder& encoder, DynamicStateCommon::Mask mask, Dynstate& record, uint32_t& dirty)
{
    dirty |= CommandAreaDirty::DRAW_PSO;
    for (const SetForDrawTbl<Encoder>& row : setForBindingTbl<Encoder>) {
        if ((mask & (1U << row.bit)) == 0) {
            continue;
        }
        for (typename SetForDrawTbl<Encoder>::Fn encode : row.encoders) {
            if (encode != nullptr) {
                encode(encoder, record);
            }
        }
    }
}

}  // namespace Core

#endif
