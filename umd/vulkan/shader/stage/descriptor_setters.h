// Single stage-descriptor fields that several stage classes and the blend
// state write alike: the instruction-block counts of the rendering-vertex,
// binning-vertex and tessellation-evaluation descriptors, the sRGB bit of
// one blend-state element, and the per-stage clearing hooks.  The callers
// write Pc themselves.
#ifndef UMD_VULKAN_SHADER_STAGE_DESCRIPTOR_SETTERS_H
#define UMD_VULKAN_SHADER_STAGE_DESCRIPTOR_SETTERS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/bsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/shader/stage/build_records.h"

namespace Core {

// The blend mode of fixed-function blending (0 off, 2 a blend program).
constexpr uint32_t BLEND_MODE_FIXED_FUNCTION = 1;

// The rendering vertex descriptor's count, also handed back to the caller
// (the program keeps the count of whichever stage renders the vertices).
template <typename Enc>
void SetVsdEntryPcAndIbCountImp(Enc& encoder, const cmpbe_chunk_EBIN* executable, uint32_t& ibCount)
{
    ibCount = GetIbCount(executable != nullptr ? executable->code_size : 0, SHADER_STAGE_RENDERING_VERTEX);
    EncUtil::SetDesc<DescLayout::Vsd::IbCount>(encoder, ibCount, DescLayout::Vsd::STATE_BASE_BIT);
}

// The binning pass has no instruction buffer: its count is always 0.
template <typename Enc>
void SetBvsdEntryPcAndIbCountImp(Enc& encoder, const cmpbe_chunk_CMMN& common, unsigned base)
{
    const uint32_t bytes = common.ebin_count != 0 && common.ebins != nullptr ? common.ebins[0].code_size : 0;
    EncUtil::SetDesc<DescLayout::Bvsd::IbCount>(encoder, GetIbCount(bytes, SHADER_STAGE_BINNING_VERTEX), base);
}

template <typename Enc>
void SetTesdEntryPcAndIbCountImp(Enc& encoder, const cmpbe_chunk_EBIN& executable, unsigned base)
{
    EncUtil::SetDesc<DescLayout::Tesd::IbCount>(encoder, GetIbCount(executable.code_size, SHADER_STAGE_TESS_EVALUATION),
                                                base);
}

// sRGB blending only for fixed-function blending into an sRGB format; the
// solution and the flag do not change it.
template <typename Enc, typename Solution>
void SetupBsdImp(uint8_t index, Gpu::ViewFormat format, Enc& encoder, uint32_t blendMode, const Solution&, bool)
{
    const bool srgb = blendMode == BLEND_MODE_FIXED_FUNCTION && FormatQuery::IsSrgb(format);
    GpuBsdSetSrgbBlendEncode(encoder, GpuBsdSrgbBlend{srgb ? 1U : 0U},
                             GpuPsoGetBsdArrayElemOffset(index, DescLayout::Pso::STATE_BASE_BIT));
}

// The fragment stage's extra enables, cleared one field at a time.
template <typename Enc>
void ClearBooleanFieldImpFs(Enc& encoder)
{
    constexpr unsigned isd = DescLayout::Pso::STATE_BASE_BIT + DescLayout::Pso::Isd::offset;
    EncUtil::SetDesc<DescLayout::Isd::LoadAttachmentEnable>(encoder, 0U, isd);
    EncUtil::SetDesc<DescLayout::Fsd::NumWs1Attr>(encoder, 0U, DescLayout::Fsd::STATE_BASE_BIT);
    EncUtil::SetDesc<DescLayout::Fsd::NumWs2Attr>(encoder, 0U, DescLayout::Fsd::STATE_BASE_BIT);
    EncUtil::SetDesc<DescLayout::Fsd::NumWs3AttrSlot>(encoder, 0U, DescLayout::Fsd::STATE_BASE_BIT);
    EncUtil::SetDesc<DescLayout::Fsd::AllowPfOnlyVirtualRelease>(encoder, 0U, DescLayout::Fsd::STATE_BASE_BIT);
}

// The vertex stage has no extra enables, and base instances are never
// compressed on this GPU: their callers' fixed points write nothing.
template <typename Enc>
void ClearBooleanFieldImpVs(Enc&)
{
}

template <typename Enc>
void SetCompressBaseInstance(Enc&, bool)
{
}

}  // namespace Core

#endif
