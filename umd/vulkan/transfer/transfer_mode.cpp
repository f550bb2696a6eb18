/*
 * Builds the command memory for one internal transfer draw or compute dispatch. Each build takes a
 * single zeroed area from the command allocator, writes the job's descriptors into it at fixed
 * offsets, and links them by addresses inside that same area. Allocation has to come first,
 * because it also points the shared member encoder at the new area, and the encoding helpers write
 * through that encoder. Defaults are written before the fields that depend on the kind of
 * transfer, which then override them. A failed build returns null and leaves its cause in
 * m_failure.
 */
#include "umd/vulkan/transfer/transfer_mode.h"

#include <array>
#include <iterator>

#include "umd/desc/bjd.h"
#include "umd/desc/cjd.h"
#include "umd/desc/dcd.h"
#include "umd/desc/ddd.h"
#include "umd/desc/drd_dbd.h"
#include "umd/desc/dyd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/gpu_constants.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/tsd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/core/gpu_float.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/cmdbuf/cjd_spliter.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/rmu_builder.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/transfer/transfer_device_data.h"

namespace Core {

namespace {

constexpr uint32_t AREA_ALIGNMENT = 64;
// The transfer viewport: the whole positive coordinate range.
constexpr int32_t VIEWPORT_EXTENT = 0x20000;
// This is 65535, below the viewport's 131072 (0x20000), so the scissor is the tighter of the two
// limits.
constexpr uint32_t SCISSOR_MAX = 0xFFFF;
constexpr uint32_t STENCIL_MASK_ALL = 0xFF;
// Bit 9, or 0x200, of a clear's attachment mask. BuildBinning tests it to decide whether the
// stencil reference has to be written.
constexpr uint32_t RENDER_TARGET_STENCIL_BIT = 1U << 9;
// URT entries of the two data blocks a transfer program's slices read.
constexpr uint32_t URT_ENTRIES = 4;

// The static block: three floats 1.0, then zeros.
constexpr uint8_t ONE_F32[4] = {0x00, 0x00, 0x80, 0x3F};

// Every transfer draw's viewport, scissor and sample locations.
void EncodeDyd(TransferMode::Encoder& encoder, uint32_t dydBit, uint32_t sampleCount)
{
    // The viewport record sits inside the dynamic state record, so its bit offset is derived from
    // dydBit, and the viewport setters take that offset instead.
    const uint32_t vpd = GpuDydGetVpd0Offset(dydBit);
    GpuVpdSetMinXEncode(encoder, 0, vpd);
    GpuVpdSetMinYEncode(encoder, 0, vpd);
    GpuVpdSetMaxXEncode(encoder, VIEWPORT_EXTENT, vpd);
    GpuVpdSetMaxYEncode(encoder, VIEWPORT_EXTENT, vpd);
    GpuVpdSetMinZEncode(encoder, Utils::F32ToGpuFloat_1_8_23(0.0f), vpd);
    GpuVpdSetMaxZEncode(encoder, Utils::F32ToGpuFloat_1_8_23(1.0f), vpd);
    GpuVpdSetScissorMinXEncode(encoder, 0U, vpd);
    GpuVpdSetScissorMinYEncode(encoder, 0U, vpd);
    GpuVpdSetScissorMaxXEncode(encoder, SCISSOR_MAX, vpd);
    GpuVpdSetScissorMaxYEncode(encoder, SCISSOR_MAX, vpd);
    GpuVpdSetXOffsetEncode(encoder, 0U, vpd);
    GpuVpdSetYOffsetEncode(encoder, 0U, vpd);
    GpuVpdSetZOffsetEncode(encoder, 0U, vpd);
    GpuDydSetZScaleBypassEncode(encoder, 0U, dydBit);
    GpuDydSetSampleLocationEncode(encoder, Gpu::GetDefaultSampleLocation(sampleCount, false), dydBit);
}

// The record EncodeDyd makes in a zeroed area, for each sample count the
// locations table knows (1, 2 and 4): the same bytes for every transfer,
// encoded once and copied since.  Null for other counts, which are encoded
// each time (their fallback is logged where it happens).
constexpr uint32_t DYD_IMAGE_COUNTS[] = {1, 2, 4};

// Looks up the prebuilt record by sample count: 4 finds the third image, while 8 finds none and
// returns null, which sends BuildDyd to the encoder. The pointer refers to static storage and
// stays valid.
const GpuDyd* DydImage(uint32_t sampleCount)
{
    using Images = std::array<GpuDyd, std::size(DYD_IMAGE_COUNTS)>;
    // A function-local static is initialised once, on first use, and C++ makes concurrent first
    // callers wait for it, so no lock is needed here.
    static const Images images = [] {
        // The images must start zeroed. BuildDyd copies the whole record, so bytes that EncodeDyd
        // does not write have to match those of a zeroed area.
        Images built{};
        for (size_t i = 0; i < built.size(); ++i) {
            TransferMode::Encoder encoder(nullptr, nullptr, 0, 0);
            // The base bit is 0, so encoding at bit 0 lands on the first byte of the image.
            encoder.SetCmdArea(&built[i], sizeof(GpuDyd), 0);
            EncodeDyd(encoder, 0, DYD_IMAGE_COUNTS[i]);
        }
        return built;
    }();
    for (size_t i = 0; i < images.size(); ++i) {
        if (DYD_IMAGE_COUNTS[i] == sampleCount) {
            return &images[i];
        }
    }
    return nullptr;
}

// The record is copied whole: it must fit its slot in both areas.
static_assert(sizeof(GpuDyd) <= BinningCommandArea::DSC - BinningCommandArea::DYD);
static_assert(sizeof(GpuDyd) <= FrameShaderCommandArea::DSC - FrameShaderCommandArea::DYD);

}  // namespace

// A view counts only if its slot holds a pointer and its bit is set in the render target mask.
// With views in slots 0 and 1 and a mask of 1, the count is 1.
uint32_t CountBoundViews(const ImageToImageTransferBuildInfo& record)
{
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < TRANSFER_VIEW_SLOTS; ++slot) {
        count += record.views[slot] != nullptr && (record.renderTargetMask & (1U << slot)) != 0 ? 1 : 0;
    }
    return count;
}

// Twelve bytes are listed and the rest of the array is zero-filled by the initialisation.
// BuildBinning passes this block as the second data block of the resource table, the place where
// BuildCompute passes its uniforms.
alignas(16) const uint8_t TransferMode::m_buffer[TransferMode::STATIC_BUFFER_BYTES] = {
    ONE_F32[0], ONE_F32[1], ONE_F32[2], ONE_F32[3], ONE_F32[0], ONE_F32[1],
    ONE_F32[2], ONE_F32[3], ONE_F32[0], ONE_F32[1], ONE_F32[2], ONE_F32[3],
};

// Keeps plain pointers to the device and both allocators, so all three must outlive this object.
// The encoder starts without memory and is unusable until AllocateArea attaches an area.
TransferMode::TransferMode(const Device& device, HostMemAllocator& hostAllocator, CommandMemAllocator& memory)
    : m_device(&device), m_hostAllocator(&hostAllocator), m_cmdMemAllocator(&memory), m_encoder(nullptr, nullptr, 0, 0)
{
}

// Returns one address that serves both as a CPU pointer and as the GPU address. On failure it
// returns 0 and stores the allocator's error in m_failure.
uint64_t TransferMode::AllocateArea(uint32_t size)
{
    DevMemAllocInfo info = SysCacheInfo();
    const uint64_t area = m_cmdMemAllocator->AllocSameVa(size, AREA_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &info);
    if (area == 0) {
        m_failure = m_cmdMemAllocator->AllocationError();
        return 0;
    }
    (void)memset_s(reinterpret_cast<void*>(area), size, 0, size);
    // The area was cleared just above because the encoders set only selected fields and rely on
    // the others being zero. With base bit 0, the bit offsets used by the builders count from the
    // start of the area.
    m_encoder.SetCmdArea(reinterpret_cast<void*>(area), size, 0);
    m_encoder.SetGpuAddress(area);
    return area;
}

// Builds the program's resource table over two data blocks, either supplied by the shader
// generator or fixed by the caller.
ErrorCode TransferMode::BuildRmu(const Program& program, GpuRmu& rmu, const void* firstBlock, const void* secondBlock)
{
    // The blocks go into entries 1 and 2; entries 0 and 3 stay zero. A program's slices must
    // therefore expect the first block at index 1, not 0.
    const uint64_t urt[URT_ENTRIES] = {0, reinterpret_cast<uint64_t>(firstBlock),
                                       reinterpret_cast<uint64_t>(secondBlock), 0};
    uint32_t jobCounter = 0;
    // This holds pointers to the local counter and address array, which is fine only because
    // BuildRmuNow is called before they go out of scope.
    ResourceInfo info;
    info.jobCounter = &jobCounter;
    info.urtAddresses = urt;
    info.urtAddressCount = URT_ENTRIES;
    return BuildRmuNow(program, rmu, info, *m_cmdMemAllocator);
}

// Writes the dynamic state record by copying a prebuilt image where possible, and field by field
// otherwise. The copy replaces the whole record, so any field of its own that a caller wants to
// set must be written after this call.
void TransferMode::BuildDyd(uint32_t dydBit, uint32_t sampleCount)
{
    const GpuDyd* image = DydImage(sampleCount);
    const uint32_t base = m_encoder.GetBaseBit();
    auto* data = static_cast<uint8_t*>(m_encoder.GetData());
    // Turns a bit position into a byte offset in the attached memory: with base 0 and dydBit 1024
    // the offset is 128. A dydBit below base yields 0 here instead of wrapping around, and the
    // check below then rejects it.
    const uint64_t offset = dydBit >= base ? (dydBit - base) / 8 : 0;
    // The copy needs a prebuilt image, CPU memory behind the encoder, a whole-byte position and
    // room for the full record. If one of these is missing, the encoder does the work.
    if (image == nullptr || data == nullptr || dydBit < base || (dydBit - base) % 8 != 0 ||
        offset + sizeof(GpuDyd) > m_encoder.GetSize()) {
        EncodeDyd(m_encoder, dydBit, sampleCount);
        return;
    }
    (void)memcpy_s(data + offset, sizeof(GpuDyd), image, sizeof(GpuDyd));
}

// Writes the program's first descriptor word and, only for programs that use thread-local storage,
// the storage block. Without such use, the size and base pointer keep the zeros of the fresh area.
void TransferMode::BuildTsd(uint32_t tsdBit, bool isProtected, const Program& program)
{
    const VariantInfo& variant = program.GetVariantInfo(0);
    EncUtil::SetDesc<DescLayout::Tsd::FirstWord>(m_encoder, variant.tsdWord, tsdBit);
    if (variant.tlsSize == 0) {
        return;
    }
    uint64_t base = 0;
    uint32_t size = 0;
    // The storage comes from the device's preallocated blocks, selected by isProtected. The size
    // encoded is that of the block, not the variant's own tlsSize.
    TransferInternal::GetPreAllocateTls(*m_device, isProtected, base, size);
    GpuTsdSetTlsSizeEncode(m_encoder, size, tsdBit);
    GpuTsdSetTlsBasePtrEncode(m_encoder, base, tsdBit);
}

// Describes a single non-indexed draw of one instance. The instance fields are defaults that
// BuildBinning overwrites for a multi-layer transfer.
void TransferMode::BuildBjd(uint32_t vertexCount, uint32_t bjdBit)
{
    // The job header is embedded in the binning job record, so its fields are addressed through an
    // offset of their own.
    const uint32_t jdh = GpuBjdGetBinJdhOffset(bjdBit);
    GpuJdhSetJobTypeEncode(m_encoder, GPU_JDH_JOB_TYPE_BINNING, jdh);
    GpuJdhSetJobIndexEncode(m_encoder, TRANSFER_JOB_INDEX, jdh);
    GpuBjdSetDrawCountEncode(m_encoder, 1U, bjdBit);
    GpuBjdSetVertexCountEncode(m_encoder, vertexCount, bjdBit);
    GpuBjdSetFirstIndexEncode(m_encoder, 0U, bjdBit);
    GpuBjdSetInstanceCountEncode(m_encoder, 1U, bjdBit);
    GpuBjdSetVertexOffsetEncode(m_encoder, 0U, bjdBit);
    GpuBjdSetIndexBufferSizeEncode(m_encoder, 0U, bjdBit);
    GpuBjdSetFirstInstanceEncode(m_encoder, 0U, bjdBit);
    GpuBjdSetIndexTypeEncode(m_encoder, GPU_BJD_INDEX_NONE, bjdBit);
    GpuBjdSetCompressInstanceIdEncode(m_encoder, GpuBjdCompressInstanceId{0}, bjdBit);
    GpuBjdSetCompressDrawParametersEncode(m_encoder, GpuBjdCompressDrawParameters{0}, bjdBit);
    GpuBjdSetCompressPrimitiveIdEncode(m_encoder, GpuBjdCompressPrimitiveId{0}, bjdBit);
    GpuBjdSetProvokingVertexEncode(m_encoder, GpuBjdProvokingVertex{1}, bjdBit);
    GpuBjdSetPrimitivesQueryResultPtrEncode(m_encoder, 0UL, bjdBit);
}

// Adds the stencil and line width state that EncodeDyd leaves out. It must run after BuildDyd,
// whose copy would wipe these fields.
void TransferMode::BuildDydForBinning(uint32_t dydBit)
{
    const uint32_t ddd = GpuDydGetDddOffset(dydBit);
    GpuDddSetStencilFrontCmprMaskEncode(m_encoder, STENCIL_MASK_ALL, ddd);
    GpuDddSetStencilBackCmprMaskEncode(m_encoder, STENCIL_MASK_ALL, ddd);
    GpuDddSetStencilFrontWriteMaskEncode(m_encoder, STENCIL_MASK_ALL, ddd);
    GpuDddSetStencilBackWriteMaskEncode(m_encoder, STENCIL_MASK_ALL, ddd);
    GpuDddSetStencilFrontReferenceEncode(m_encoder, 0U, ddd);
    GpuDddSetStencilBackReferenceEncode(m_encoder, 0U, ddd);
    // The line width field takes the raw bits of a float, so 1.0 is copied bytewise into an
    // integer and becomes 0x3F800000. A plain numeric conversion would give 1 instead.
    const float one = 1.0f;
    uint32_t bits = 0;
    (void)memcpy_s(&bits, sizeof(bits), &one, sizeof(one));
    GpuDydSetLineWidthEncode(m_encoder, bits, dydBit);
}

// Slot i uses bit i of the mask, row i of the colours and element i of the blend array. A mask of
// binary 101 writes elements 0 and 2 and leaves element 1 as it was.
void TransferMode::BuildDbdBlendConstColor(uint32_t dydBit, uint32_t attachmentMask,
                                           const uint16_t (&colours)[TRANSFER_COLOR_SLOTS][4])
{
    for (uint32_t i = 0; i < TRANSFER_COLOR_SLOTS; ++i) {
        if ((attachmentMask & (1U << i)) == 0) {
            continue;
        }
        const uint32_t dbd = GpuDydGetDbdArrayElemOffset(i, dydBit);
        GpuDbdSetBlendConstREncode(m_encoder, colours[i][0], dbd);
        GpuDbdSetBlendConstGEncode(m_encoder, colours[i][1], dbd);
        GpuDbdSetBlendConstBEncode(m_encoder, colours[i][2], dbd);
        GpuDbdSetBlendConstAEncode(m_encoder, colours[i][3], dbd);
    }
}

// Fills the parts of a draw that do not depend on its kind. The encoder must already be attached
// to area, since offsets are written through it while the pointers are computed from area.
void TransferMode::InitBinningCommandArea(uint64_t area, uint32_t vertexCount, uint32_t sampleCount)
{
    using A = BinningCommandArea;
    BuildBjd(vertexCount, EncUtil::ToBits(A::BJD));
    BuildDyd(EncUtil::ToBits(A::DYD), sampleCount);
    BuildDydForBinning(EncUtil::ToBits(A::DYD));
    const uint32_t dcd = EncUtil::ToBits(A::DCD);
    // These pointers may be set before the blocks they name are filled, because every block has a
    // fixed offset in the area. BuildBinning fills the resource table, thread storage and bindless
    // blocks afterwards.
    GpuDcdSetDydPtrEncode(m_encoder, area + A::DYD, dcd);
    GpuDcdSetDescrTblPtrEncode(m_encoder, area + A::DSC, dcd);
    // Binning and rendering read the same position buffer, so the positions are stored once.
    GpuDcdSetBinningVtxBufStPtrEncode(m_encoder, area + A::POSITION_BUFFER, dcd);
    GpuDcdSetRenderingVtxBufStPtrEncode(m_encoder, area + A::POSITION_BUFFER, dcd);
    GpuDcdSetRmuPtrEncode(m_encoder, area + A::RMU, dcd);
    GpuDcdSetBindlessPtrEncode(m_encoder, area + A::BINDLESS, dcd);
    GpuDcdSetTsdPtrEncode(m_encoder, area + A::TSD, dcd);
    GpuBjdSetDcdPtrEncode(m_encoder, area + A::DCD, EncUtil::ToBits(A::BJD));
}

// Builds a complete draw and returns its area, or null on failure. The position count doubles as
// the vertex count and sets the size of the area, while shaderGeneratorBuffer becomes the first
// data block of the resource table.
BinningCommandArea* TransferMode::BuildBinning(const TransferBuildInfo& info, const Program& program,
                                               const CoordinateInfo& positions, const CoordinateInfo& textureCoords,
                                               void* shaderGeneratorBuffer)
{
    // A cause with no error of its own is a plain failure.
    m_failure = EC_FAILURE;
    using A = BinningCommandArea;
    const uint32_t n = positions.componentCount;
    // Clears and barriers ignore the prefetch flag, as their branches below set up no texture to
    // fetch.
    const bool prefetch = info.binningPrefetch && info.kind != TRANSFER_KIND_CLEAR_ATTACHMENT &&
                          info.kind != TRANSFER_KIND_PIPELINE_BARRIER;
    // The area has one texture slot: a prefetch of two views (both aspects
    // of a depth/stencil source) must come as one pass per aspect.
    if (prefetch && CountBoundViews(info.imageInfo) > 1) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "a binning prefetch reads one view, not %u: draw one pass per aspect",
                       CountBoundViews(info.imageInfo));
    }
    const uint64_t area = AllocateArea(A::GetSize(n));
    if (area == 0) {
        return nullptr;
    }
    InitBinningCommandArea(area, n, info.sampleCount);
    const uint32_t dcd = EncUtil::ToBits(A::DCD);
    GpuDcdSetPsoPtrEncode(m_encoder, program.GetVariantInfo(0).psoAddress, dcd);

    const uint64_t positionBytes = uint64_t{n} * A::ENTRY_BYTES;
    // With no vertices the copy is skipped, so a null coordinate pointer is accepted. With one or
    // more, a null pointer is a failure.
    if (n != 0 && (positions.coords == nullptr ||
                   memcpy_s(reinterpret_cast<void*>(area + A::POSITIONS), positionBytes, positions.coords,
                            positionBytes) != 0)) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Memory copy for vertex coords failed.");
    }
    const uint32_t positionBuffer = EncUtil::ToBits(A::POSITION_BUFFER);
    GpuVbsharpSetAddressEncode(m_encoder, area + A::POSITIONS, positionBuffer);
    GpuVbsharpSetSizeEncode(m_encoder, static_cast<uint32_t>(positionBytes), positionBuffer);

    BuildTsd(EncUtil::ToBits(A::TSD), info.isProtected, program);
    auto* rmu = reinterpret_cast<GpuRmu*>(area + A::RMU);
    if (Failed(BuildRmu(program, *rmu, shaderGeneratorBuffer, m_buffer))) {
        return nullptr;
    }

    const uint32_t bjd = EncUtil::ToBits(A::BJD);
    // Each draw covers one layer, selected through the first instance. With layerCount 4 and
    // layerIndex 2 it draws one instance starting at 2, so the caller has to issue a draw for each
    // layer it wants.
    if (info.multiLayer.layerCount > 1) {
        GpuBjdSetCompressInstanceIdEncode(m_encoder, GpuBjdCompressInstanceId{1}, bjd);
        GpuBjdSetFirstInstanceEncode(m_encoder, static_cast<uint32_t>(info.multiLayer.layerIndex), bjd);
        GpuBjdSetInstanceCountEncode(m_encoder, 1U, bjd);
        GpuBjdSetDrawInstanceEncode(m_encoder, GpuBjdDrawInstance{1}, bjd);
    }

    switch (info.kind) {
    case TRANSFER_KIND_CLEAR_ATTACHMENT: {
        const ClearAttachmentTransferBuildInfo& clear = info.clearInfo;
        // Replaces the zero stencil reference that BuildDydForBinning wrote, for front and back
        // alike.
        if ((clear.attachmentMask & RENDER_TARGET_STENCIL_BIT) != 0) {
            const uint32_t ddd = GpuDydGetDddOffset(EncUtil::ToBits(A::DYD));
            GpuDddSetStencilFrontReferenceEncode(m_encoder, clear.stencilReference, ddd);
            GpuDddSetStencilBackReferenceEncode(m_encoder, clear.stencilReference, ddd);
            // Other API modes keep the full 0xFF write mask set earlier, so clear.stencilWriteMask
            // has no effect for them.
            if (m_device->GetApiMode() == ApiMode::GLES) {
                GpuDddSetStencilFrontWriteMaskEncode(m_encoder, clear.stencilWriteMask, ddd);
                GpuDddSetStencilBackWriteMaskEncode(m_encoder, clear.stencilWriteMask, ddd);
            }
        }
        if (clear.hasBlendConstColor) {
            BuildDbdBlendConstColor(EncUtil::ToBits(A::DYD), clear.attachmentMask, clear.blendConstColor);
        }
        break;
    }
    case TRANSFER_KIND_PIPELINE_BARRIER:
        GpuDcdSetPipelineBarrierEnableEncode(m_encoder, GpuDcdPipelineBarrierEnable{info.pipelineBarrierEnable ? 1U : 0U},
                                             dcd);
        break;
    // Every other kind samples a source and needs texture coordinates as well as texture and
    // sampler descriptors.
    default: {
        const uint64_t bytes = uint64_t{textureCoords.componentCount} * A::ENTRY_BYTES;
        // The room for texture coordinates is fixed, unlike that for positions, which grows with
        // the vertex count. Passing TEXCOORD_BYTES as the destination size makes memcpy_s refuse a
        // larger input, and the build then fails. With zero coordinates the copy is skipped and
        // the buffer gets size 0.
        if (bytes != 0 && (textureCoords.coords == nullptr ||
                           memcpy_s(reinterpret_cast<void*>(area + A::TEXCOORDS), A::TEXCOORD_BYTES,
                                    textureCoords.coords, bytes) != 0)) {
            return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "Memory copy for texture coords failed.");
        }
        const uint32_t texcoordBuffer = EncUtil::ToBits(A::TEXCOORD_BUFFER);
        GpuVbsharpSetAddressEncode(m_encoder, area + A::TEXCOORDS, texcoordBuffer);
        GpuVbsharpSetSizeEncode(m_encoder, static_cast<uint32_t>(bytes), texcoordBuffer);
        // Without a prefetch, the shader reaches its resources through the bindless block, and the
        // sampler is stored in the area. With one, the texture and sampler go into the descriptor
        // table that the draw descriptor points at.
        if (!prefetch) {
            auto* sampler = reinterpret_cast<GpuSsharp*>(area + A::SAMPLER);
            if (Failed(BuildBindlessResource(EncUtil::ToBits(A::BINDLESS), info, program, sampler))) {
                return nullptr;
            }
        } else {
            auto* texture = reinterpret_cast<GpuTsharp*>(area + A::TEXTURE);
            // The limit of one texture matches the check on bound views at the top of this method.
            BuildDscTsharp(EncUtil::ToBits(A::DSC), texture, 1, info.imageInfo,
                           static_cast<uint32_t>(info.multiLayer.layerIndex));
            BuildDscSsharp(EncUtil::ToBits(A::DSC), nullptr, info);
        }
        break;
    }
    }
    return reinterpret_cast<BinningCommandArea*>(area);
}

// Builds a complete dispatch, or returns null on failure. Unlike the draw path, it needs a program
// with a compute stage and passes the group counts to the shader through a uniform block in the
// same area.
ComputeCommandArea* TransferMode::BuildCompute(const TransferBuildInfo& info, const Program& program,
                                               void* shaderGeneratorBuffer)
{
    // A cause with no error of its own is a plain failure.
    m_failure = EC_FAILURE;
    using A = ComputeCommandArea;
    const uint64_t area = AllocateArea(A::GetSize());
    if (area == 0) {
        return nullptr;
    }
    const uint32_t jdh = EncUtil::ToBits(A::CJD);
    GpuJdhSetJobTypeEncode(m_encoder, GPU_JDH_JOB_TYPE_COMPUTE, jdh);
    GpuJdhSetJobIndexEncode(m_encoder, TRANSFER_JOB_INDEX, jdh);
    // The job's pointer fields are given 32-bit values, so the addresses are narrowed here.
    GpuCjdSetRmuPtrEncode(m_encoder, static_cast<uint32_t>(area + A::RMU), jdh);
    GpuCjdSetBindlessPtrEncode(m_encoder, static_cast<uint32_t>(area + A::BINDLESS), jdh);
    GpuCjdSetTsdPtrEncode(m_encoder, static_cast<uint32_t>(area + A::TSD), jdh);
    GpuCjdSetCsdPtrEncode(m_encoder, static_cast<uint32_t>(program.GetCsd()), jdh);
    const ComputeShader* shader = program.GetComputeShader();
    if (shader == nullptr) {
        return LogFail(nullptr, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "a transfer dispatch needs a compute program");
    }
    // Only the X group count comes from the caller. A workGroupCountX of 10 dispatches 10 by 1 by
    // 1 groups, so the program has to cover its whole range along X.
    DispatchParam param;
    param.groupCount[0] = info.bufferInfo.workGroupCountX;
    param.groupCount[1] = 1;
    param.groupCount[2] = 1;
    // The compute stage writes the job's fields at the command area's
    // compute-job bit: an image of this area that starts there.
    Encoder cjd(nullptr, reinterpret_cast<void*>(area + A::CJD), A::GetSize() - A::CJD, CommandAreaBit::CJD);
    if (Failed(SetComputeDimension(*shader, *m_device, cjd, param, 0, nullptr))) {
        return nullptr;
    }
    // The group counts are internal uniforms of the program, in the block
    // the RMU's uniform entry names.
    Encoder whole(nullptr, reinterpret_cast<void*>(area), A::GetSize(), 0);
    if (Failed(BuildInternalComputeUniform(*shader, whole, param, A::UNIFORMS))) {
        return nullptr;
    }
    // No sampler storage is supplied here, in contrast to the draw path, which passes a slot
    // inside its area.
    if (Failed(BuildBindlessResource(EncUtil::ToBits(A::BINDLESS), info, program, nullptr))) {
        return nullptr;
    }
    auto* rmu = reinterpret_cast<GpuRmu*>(area + A::RMU);
    // The second block is this area's own uniform block, filled above, in place of the static
    // block that draws use.
    if (Failed(BuildRmu(program, *rmu, shaderGeneratorBuffer, reinterpret_cast<const void*>(area + A::UNIFORMS)))) {
        return nullptr;
    }
    BuildTsd(EncUtil::ToBits(A::TSD), info.isProtected, program);
    return reinterpret_cast<ComputeCommandArea*>(area);
}

}  // namespace Core
