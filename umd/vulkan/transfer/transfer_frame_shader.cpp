// The frame-shader draws of transfers: the bypass draw that loads a
// transfer's sources into the tiles through the prefetch stage, and the
// draw of an internal fragment program run as a frame shader.
#include "umd/desc/bsd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/dsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/renderpass/render_pass.h"
#include "umd/vulkan/resource/format_query.h"
#include "umd/vulkan/resource/image_view.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/transfer/transfer_mode.h"

namespace Core {

namespace {

using F = FrameShaderCommandArea;

// Values of Vulkan's VkFormat, written as plain numbers for comparison with the views' formats.
constexpr Format FORMAT_D24_UNORM_S8_UINT = 129;
constexpr Format FORMAT_R16_UNORM = 70;
constexpr Format FORMAT_R16G16_UNORM = 77;
constexpr Format FORMAT_R16G16B16_UNORM = 84;
constexpr Format FORMAT_R16G16B16A16_UNORM = 91;
constexpr uint32_t HALF_BITS = 16;
// The low eight bits of a render target mask stand for colour targets. Depth and stencil have bits
// of their own at their slot numbers.
constexpr uint32_t COLOR_MASK = 0xFF;
constexpr uint32_t DEPTH_BIT = 1U << TRANSFER_DEPTH_SLOT;
constexpr uint32_t STENCIL_BIT = 1U << TRANSFER_STENCIL_SLOT;
constexpr uint32_t ALL_CHANNELS = 15;
constexpr uint32_t SAMPLE_MASK_ALL = 0xFFFF;
constexpr uint32_t ATTR_NONE = 127;
constexpr uint32_t DEPTH_STENCIL_OUTPUT = 2;
constexpr uint32_t COLOR_OUTPUT = 4;
constexpr uint32_t WIDE_COLOR_OUTPUT = 8;
constexpr uint32_t PEB_COMPONENTS = 2;

// A slot takes part only if it has a view and its mask bit is set; either one alone is not enough.
bool Bound(ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask, uint32_t slot)
{
    return views[slot] != nullptr && (mask & (1U << slot)) != 0;
}

// Adds up what the draw outputs: 2 for each of depth and stencil, 4 for a colour and 8 for a
// colour whose channels all have 32 bits. Depth and stencil are counted from the mask alone, while
// colours also need a view. One ordinary colour with packed D24S8 depth and stencil gives 2 + 2 -
// 2 + 4 = 6.
uint32_t OutputSize(ImageView* const (&views)[TRANSFER_VIEW_SLOTS], uint32_t mask)
{
    uint32_t size = 0;
    size += (mask & DEPTH_BIT) != 0 ? DEPTH_STENCIL_OUTPUT : 0;
    size += (mask & STENCIL_BIT) != 0 ? DEPTH_STENCIL_OUTPUT : 0;
    // One packed view carries both aspects.
    if ((mask & DEPTH_BIT) != 0 && (mask & STENCIL_BIT) != 0 && views[TRANSFER_DEPTH_SLOT] != nullptr &&
        views[TRANSFER_DEPTH_SLOT]->GetFormat() == FORMAT_D24_UNORM_S8_UINT) {
        size -= DEPTH_STENCIL_OUTPUT;
    }
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if (Bound(views, mask, i)) {
            size += FormatQuery::AreAllChannels32Bits(views[i]->GetFormat()) ? WIDE_COLOR_OUTPUT : COLOR_OUTPUT;
        }
    }
    return size;
}

}  // namespace

// True when a 16-bit float register would lose data. Besides channels wider than 16 bits this
// covers the 16-bit UNORM formats, because a half float has only 11 significant bits and cannot
// hold all 65536 steps.
bool UseHighp(Format format)
{
    if (FormatQuery::GetComponentMaxBits(format) > HALF_BITS) {
        return true;
    }
    return format == FORMAT_R16_UNORM || format == FORMAT_R16G16_UNORM || format == FORMAT_R16G16B16_UNORM ||
           format == FORMAT_R16G16B16A16_UNORM;
}

// Caches the values that the Build methods below read from members, so it must run before the area
// is sized and before any descriptor is encoded.
void TransferMode::UpdateBypassBuildInfo(const TransferBuildInfo& info)
{
    const ImageToImageTransferBuildInfo& record = info.imageInfo;
    m_rtMask = record.renderTargetMask;
    m_sampleCount = info.sampleCount;
    m_fsOutputSize = OutputSize(record.views, m_rtMask);
    m_textureCount = CountBoundViews(record);
    m_normCoords = info.normCoords;
}

// Builds the whole draw in one area: its own pipeline state, dynamic state, textures and sampler,
// then the pointers to them in the draw descriptor. Returns null if the area cannot be allocated,
// with m_failure holding the cause.
FrameShaderCommandArea* TransferMode::BuildBypass(const TransferBuildInfo& info, const TransferImageViewInfo& target)
{
    // A cause with no error of its own is a plain failure.
    m_failure = EC_FAILURE;
    UpdateBypassBuildInfo(info);
    // The size depends on the texture count cached just above. The returned address is used both
    // as a CPU pointer for writing the tables and as the value encoded into the descriptor's
    // pointers.
    const uint64_t area = AllocateArea(F::GetSize(m_textureCount));
    if (area == 0) {
        return nullptr;
    }
    // The encoder takes positions in bits, whereas the pointers stored in the descriptor are byte
    // addresses formed as area + offset.
    const uint32_t dcd = EncUtil::ToBits(F::DCD);
    BuildPso(EncUtil::ToBits(F::PSO), info.imageInfo.views, target.renderViews);
    GpuDcdSetPsoPtrEncode(m_encoder, area + F::PSO, dcd);
    BuildDyd(EncUtil::ToBits(F::DYD), m_sampleCount);
    GpuDcdSetDydPtrEncode(m_encoder, area + F::DYD, dcd);
    // The table lists the views in the order of the prefetch descriptors,
    // so that descriptor e reads texture e.
    BuildDscTsharp(EncUtil::ToBits(F::DSC), reinterpret_cast<GpuTsharp*>(area + F::TEXTURES), m_textureCount,
                   info.imageInfo, 0xFFFFFFFFU);
    BuildDscSsharp(EncUtil::ToBits(F::DSC), reinterpret_cast<GpuSsharp*>(area + F::SAMPLER), info);
    GpuDcdSetDescrTblPtrEncode(m_encoder, area + F::DSC, dcd);
    GpuDcdSetRmuPtrEncode(m_encoder, area + F::RMU, dcd);
    GpuDcdSetBindlessPtrEncode(m_encoder, area + F::BINDLESS, dcd);
    GpuDcdSetTsdPtrEncode(m_encoder, area + F::TSD, dcd);
    return reinterpret_cast<FrameShaderCommandArea*>(area);
}

// Draws with a compiled fragment program, so the pipeline state comes from the program's first
// variant and none is built in the area. Null means failure, either of the allocation or of one of
// the resource builders; the area is not released here.
FrameShaderCommandArea* TransferMode::BuildNonBypass(const TransferBuildInfo& info, const Program& program,
                                                     void* shaderGeneratorBuffer)
{
    // A cause with no error of its own is a plain failure.
    m_failure = EC_FAILURE;
    // Room for one texture is reserved whatever the transfer binds, since the program gets its
    // resources through the bindless table.
    const uint64_t area = AllocateArea(F::GetSize(1));
    if (area == 0) {
        return nullptr;
    }
    BuildDyd(EncUtil::ToBits(F::DYD), info.sampleCount);
    // A YUV clear skips both the bindless resources and the RMU contents, but the pointers to
    // those parts of the area are still encoded below.
    if (info.kind != TRANSFER_KIND_CLEAR_YUV_IMAGE) {
        if (Failed(BuildBindlessResource(EncUtil::ToBits(F::BINDLESS), info, program, nullptr))) {
            return nullptr;
        }
        // Without a generator buffer the RMU contents are not written by this method.
        if (shaderGeneratorBuffer != nullptr &&
            Failed(BuildRmu(program, *reinterpret_cast<GpuRmu*>(area + F::RMU), shaderGeneratorBuffer, nullptr))) {
            return nullptr;
        }
    }
    // The area has two draw descriptor places. The frame shader type picks one, and every pointer
    // below goes into that one only.
    const uint32_t dcd = EncUtil::ToBits(info.frameShaderType == FRAME_SHADER_TYPE_PRE_FRAME ? F::DCD : F::DCD_OTHER);
    GpuDcdSetPsoPtrEncode(m_encoder, program.GetVariantInfo(0).psoAddress, dcd);
    GpuDcdSetDydPtrEncode(m_encoder, area + F::DYD, dcd);
    GpuDcdSetDescrTblPtrEncode(m_encoder, area + F::DSC, dcd);
    GpuDcdSetRmuPtrEncode(m_encoder, area + F::RMU, dcd);
    GpuDcdSetBindlessPtrEncode(m_encoder, area + F::BINDLESS, dcd);
    GpuDcdSetTsdPtrEncode(m_encoder, area + F::TSD, dcd);
    return reinterpret_cast<FrameShaderCommandArea*>(area);
}

// The parts must agree with each other: sample count, render target mask and output size are read
// from the same members by several of them. UpdateBypassBuildInfo has to have filled those first.
void TransferMode::BuildPso(uint32_t psoBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS],
                            ImageView* const (&targets)[TransferImageViewInfo::RENDER_VIEWS])
{
    GpuPsoSetNumVpEncode(m_encoder, 1U, psoBit);
    GpuPsoSetFsEnableEncode(m_encoder, GpuPsoFsEnable{1}, psoBit);
    BuildBsd(psoBit, targets);
    BuildIsd(GpuPsoGetIsdOffset(psoBit), sources);
    BuildFsd(GpuPsoGetFsdOffset(psoBit));
    BuildDsd(GpuPsoGetDsdOffset(psoBit));
    BuildRsd(GpuPsoGetRsdOffset(psoBit));
}

// Array elements follow the target index, and a target without a view or mask bit has no write
// mask encoded, even if later targets are used.
void TransferMode::BuildBsd(uint32_t psoBit, ImageView* const (&targets)[TransferImageViewInfo::RENDER_VIEWS])
{
    for (uint32_t i = 0; i < TransferImageViewInfo::RENDER_VIEWS; ++i) {
        if ((m_rtMask & (1U << i)) != 0 && targets[i] != nullptr) {
            GpuBsdSetColorWriteMaskEncode(m_encoder, ALL_CHANNELS, GpuPsoGetBsdArrayElemOffset(i, psoBit));
        }
    }
}

// Bypass mode takes the prefetched texels straight to the tile outputs, so no fragment program is
// supplied. BuildPfd runs inside this method because its return value is the number of prefetch
// entries to announce.
void TransferMode::BuildIsd(uint32_t isdBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS])
{
    GpuIsdSetSampleMaskEncode(m_encoder, SAMPLE_MASK_ALL, isdBit);
    GpuIsdSetBypassEnableEncode(m_encoder, GpuIsdBypassEnable{1}, isdBit);
    if (m_sampleCount > 1) {
        GpuIsdSetSampleShadingEncode(m_encoder, GpuIsdSampleShading{1}, isdBit);
        GpuIsdSetMsaaModeEncode(m_encoder, static_cast<GpuIsdMsaaMode>(MapSampleCountToMsaaMode(m_sampleCount)),
                                isdBit);
    }
    GpuIsdSetNumPrefetchAttrEncode(m_encoder, BuildPfd(isdBit, sources), isdBit);
    // Normalised coordinates need the point coordinate as an input of two components. BuildRsd
    // encodes the same component count, and the two must stay equal.
    if (m_normCoords) {
        GpuIsdSetPointCoordInPebEncode(m_encoder, GpuIsdPointCoordInPeb{1}, isdBit);
        GpuIsdSetNumPebCompEncode(m_encoder, PEB_COMPONENTS, isdBit);
    }
}

// Writes one prefetch descriptor per bound source and returns how many were written. `e` advances
// only for bound slots, so the descriptors are packed: with sources in slots 0 and 2, slot 2 uses
// descriptor 1 and texture 1.
uint32_t TransferMode::BuildPfd(uint32_t isdBit, ImageView* const (&sources)[TRANSFER_VIEW_SLOTS])
{
    uint32_t e = 0;
    for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS; ++slot) {
        if (!Bound(sources, m_rtMask, slot)) {
            continue;
        }
        const Format format = sources[slot]->GetFormat();
        const uint32_t pfd = GpuIsdGetPfdArrayElemOffset(e, isdBit);
        // Without normalised coordinates no attribute is named and the texel is loaded by
        // position. With them, attribute 0 supplies the coordinate for a filtered sample.
        GpuPfdSetAttrIndexEncode(m_encoder, m_normCoords ? 0U : ATTR_NONE, pfd);
        GpuPfdSetInterpolationModeEncode(m_encoder, GPU_PFD_INTERPOLATION_LINEAR, pfd);
        // Normalised coordinates take precedence over the sample count, so a multisampled draw
        // uses the per-sample load only when they are off.
        if (m_normCoords) {
            GpuPfdSetSampleOpEncode(m_encoder, GPU_PFD_SAMPLE_OP_SAMPLE, pfd);
        } else if (m_sampleCount > 1) {
            GpuPfdSetSampleOpEncode(m_encoder, GPU_PFD_SAMPLE_OP_LOAD_SAMPLE, pfd);
            GpuPfdSetInterpolationLocationEncode(m_encoder, GPU_PFD_LOCATION_SAMPLE, pfd);
        } else {
            GpuPfdSetSampleOpEncode(m_encoder, GPU_PFD_SAMPLE_OP_LOAD, pfd);
        }
        GpuPfdSetTsharpEncode(m_encoder, e, pfd);
        // All entries share the single sampler that BuildBypass places in the area.
        GpuPfdSetSsharpEncode(m_encoder, 0U, pfd);
        GpuPfdBypassDestination destination = GPU_PFD_BYPASS_COLOR;
        if (slot == TRANSFER_DEPTH_SLOT) {
            destination = GPU_PFD_BYPASS_DEPTH;
        } else if (slot == TRANSFER_STENCIL_SLOT) {
            // A packed D24S8 view carries its stencil bits together with depth, so it is delivered
            // through the depth path. Only a separate stencil view goes to the stencil path.
            destination = format == FORMAT_D24_UNORM_S8_UINT ? GPU_PFD_BYPASS_DEPTH : GPU_PFD_BYPASS_STENCIL;
        }
        GpuPfdSetBypassDestinationEncode(m_encoder, destination, pfd);
        // Depth and stencil deliver a single component, so only the first one is enabled. Colour
        // enables all four.
        GpuPfdSetWriteMaskEncode(m_encoder, destination == GPU_PFD_BYPASS_COLOR ? ALL_CHANNELS : 1U, pfd);
        // Must be wide enough for the source, otherwise 16-bit UNORM or 32-bit texels would be
        // rounded on their way through the register.
        GpuPfdSetTargetVgprSizeEncode(m_encoder, UseHighp(format) ? GPU_PFD_VGPR_32BIT : GPU_PFD_VGPR_16BIT, pfd);
        ++e;
    }
    return e;
}

// The output size encoded here is also encoded in the Dsd, and both come from m_fsOutputSize so
// that they cannot differ.
void TransferMode::BuildFsd(uint32_t fsdBit)
{
    GpuFsdSetSimdModeEncode(m_encoder, GpuFsdSimdMode{1}, fsdBit);
    GpuFsdSetFrameShaderEncode(m_encoder, GpuFsdFrameShader{1}, fsdBit);
    GpuFsdSetOutputSizeEncode(m_encoder, m_fsOutputSize, fsdBit);
    if (m_sampleCount > 1) {
        GpuFsdSetSampleShadingEncode(m_encoder, GpuFsdSampleShading{1}, fsdBit);
    }
    // The field holds the colour targets; depth and stencil are the Dsd's.
    GpuFsdSetRtMaskEncode(m_encoder, m_rtMask & COLOR_MASK, fsdBit);
}

// Depth and stencil outputs are switched on one by one from the mask, so an aspect that is not
// being loaded has no output enabled.
void TransferMode::BuildDsd(uint32_t dsdBit)
{
    GpuDsdSetFrameShaderEnableEncode(m_encoder, GpuDsdFrameShaderEnable{1}, dsdBit);
    GpuDsdSetOBypassModeEnableEncode(m_encoder, GpuDsdOBypassModeEnable{1}, dsdBit);
    GpuDsdSetDepthDataSourceEncode(m_encoder, GPU_DSD_DEPTH_SOURCE_DEFAULT, dsdBit);
    if ((m_rtMask & DEPTH_BIT) != 0) {
        GpuDsdSetODepthEnableEncode(m_encoder, GpuDsdODepthEnable{1}, dsdBit);
    }
    if ((m_rtMask & STENCIL_BIT) != 0) {
        GpuDsdSetOStencilEnableEncode(m_encoder, GpuDsdOStencilEnable{1}, dsdBit);
    }
    // Set only when the draw loads no colour target, that is for a depth, stencil or depth/stencil
    // load.
    if ((m_rtMask & COLOR_MASK) == 0) {
        GpuDsdSetLzEndPipeEncode(m_encoder, GpuDsdLzEndPipe{1}, dsdBit);
    }
    GpuDsdSetPrefetchAttrEnableEncode(m_encoder, GpuDsdPrefetchAttrEnable{1}, dsdBit);
    GpuDsdSetFsOutputSizeEncode(m_encoder, m_fsOutputSize, dsdBit);
    // Per-sample shading is repeated in the Isd, Fsd and Dsd under the same condition. A change to
    // one has to be made in all three.
    if (m_sampleCount > 1) {
        GpuDsdSetSampleShadingEncode(m_encoder, GpuDsdSampleShading{1}, dsdBit);
    }
}

// Marks the draw as one that reads contents back into the tiles. The MSAA mode and sample mask
// repeat the values given to the Isd.
void TransferMode::BuildRsd(uint32_t rsdBit)
{
    GpuRsdSetReadBackDrawEncode(m_encoder, 1U, rsdBit);
    GpuRsdSetProvokingVertexEncode(m_encoder, GPU_RSD_PROVOKING_VERTEX_DEFAULT, rsdBit);
    if (m_sampleCount > 1) {
        GpuRsdSetMsaaModeEncode(m_encoder, static_cast<GpuRsdMsaaMode>(MapSampleCountToMsaaMode(m_sampleCount)),
                                rsdBit);
    }
    GpuRsdSetPrimitiveTypeEncode(m_encoder, GPU_RSD_PRIMITIVE_TRIANGLES, rsdBit);
    GpuRsdSetSampleMaskEncode(m_encoder, SAMPLE_MASK_ALL, rsdBit);
    if (m_normCoords) {
        GpuRsdSetNumPebCompEncode(m_encoder, PEB_COMPONENTS, rsdBit);
    }
}

}  // namespace Core
