// The dynamic stencil descriptor: compare masks, write masks and
// references of both faces, 64 bits at bit 640 of the dynamic-state
// descriptor.  Pipelines with static values prebuild its instructions; the
// dynamic stencil commands write one face or both.
#ifndef UMD_DESC_DDD_H
#define UMD_DESC_DDD_H

#include <array>
#include <cstdint>

#include "umd/desc/desc_setters.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/dyd.h"

namespace DescLayout::Ddd {
using StencilFrontCmprMask = Field<0, 8>;
using StencilFrontWriteMask = Field<8, 8>;
using StencilFrontReference = Field<16, 8>;
using StencilBackCmprMask = Field<24, 8>;
using StencilBackWriteMask = Field<32, 8>;
using StencilBackReference = Field<40, 8>;

// The whole descriptor in one write: the six values and zero in the
// reserved bits 48-63, which single-field writes leave alone.
struct Whole : Core::MergeDesc<Core::MergeDesc<StencilFrontCmprMask>, Core::MergeDesc<StencilFrontWriteMask>,
                               Core::MergeDesc<StencilFrontReference>, Core::MergeDesc<StencilBackCmprMask>,
                               Core::MergeDesc<StencilBackWriteMask>, Core::MergeDesc<StencilBackReference>> {
    static constexpr unsigned writeWidth = 64;
};

constexpr unsigned BITS = 64;
// The queue-command base: the dynamic-state descriptor's bit 640.
constexpr unsigned STATE_BASE_BIT = Dyd::STATE_BASE_BIT + Dyd::Ddd::offset;
inline constexpr FieldRow kFields[] = {
    Row<StencilFrontCmprMask>("StencilFrontCmprMask"), Row<StencilFrontWriteMask>("StencilFrontWriteMask"),
    Row<StencilFrontReference>("StencilFrontReference"), Row<StencilBackCmprMask>("StencilBackCmprMask"),
    Row<StencilBackWriteMask>("StencilBackWriteMask"),   Row<StencilBackReference>("StencilBackReference"),
};
}  // namespace DescLayout::Ddd

KREL_DESC_ENCODE(GpuDddSetStencilFrontCmprMaskEncode, DescLayout::Ddd::StencilFrontCmprMask, unsigned int)
KREL_DESC_ENCODE(GpuDddSetStencilFrontWriteMaskEncode, DescLayout::Ddd::StencilFrontWriteMask, unsigned int)
KREL_DESC_ENCODE(GpuDddSetStencilFrontReferenceEncode, DescLayout::Ddd::StencilFrontReference, unsigned int)
KREL_DESC_ENCODE(GpuDddSetStencilBackCmprMaskEncode, DescLayout::Ddd::StencilBackCmprMask, unsigned int)
KREL_DESC_ENCODE(GpuDddSetStencilBackWriteMaskEncode, DescLayout::Ddd::StencilBackWriteMask, unsigned int)
KREL_DESC_ENCODE(GpuDddSetStencilBackReferenceEncode, DescLayout::Ddd::StencilBackReference, unsigned int)

namespace Gpu {

// The three kinds of dynamic stencil value; each has a front and a back
// field.
enum class StencilValueKind : uint32_t { CompareMask = 0, WriteMask = 1, Reference = 2 };
constexpr uint32_t STENCIL_FACE_FRONT = 1;
constexpr uint32_t STENCIL_FACE_BACK = 2;

// A pipeline with all three kinds static: one 64-bit instruction.
inline std::array<unsigned int, 3> BuildDddWholePayload(const uint32_t front[3], const uint32_t back[3])
{
    using Encoder = Core::PayloadEncoder<1, Core::CommandPayloads>;
    using Whole = DescLayout::Ddd::Whole;
    std::array<unsigned int, 3> words{};
    EncUtil::SetDesc<Encoder, 0, DescLayout::Ddd::STATE_BASE_BIT, Whole>(
        words, Whole::Pack(front[0], front[1], front[2], back[0], back[1], back[2]));
    return words;
}

// A pipeline with one static kind among dynamic ones: the front
// instruction in words 0-2, the back one in 3-5.
inline std::array<unsigned int, 6> BuildDddFacePayload(StencilValueKind kind, uint32_t front, uint32_t back)
{
    using Encoder = Core::PayloadEncoder<1, Core::CommandPayloads>;
    using namespace DescLayout::Ddd;
    constexpr unsigned base = STATE_BASE_BIT;
    std::array<unsigned int, 6> words{};
    switch (kind) {
    case StencilValueKind::CompareMask:
        EncUtil::SetDesc<Encoder, 0, base, Core::MergeDesc<StencilFrontCmprMask>>(
            words, Core::MergeDesc<StencilFrontCmprMask>::Pack(front));
        EncUtil::SetDesc<Encoder, 3, base, Core::MergeDesc<StencilBackCmprMask>>(
            words, Core::MergeDesc<StencilBackCmprMask>::Pack(back));
        break;
    case StencilValueKind::WriteMask:
        EncUtil::SetDesc<Encoder, 0, base, Core::MergeDesc<StencilFrontWriteMask>>(
            words, Core::MergeDesc<StencilFrontWriteMask>::Pack(front));
        EncUtil::SetDesc<Encoder, 3, base, Core::MergeDesc<StencilBackWriteMask>>(
            words, Core::MergeDesc<StencilBackWriteMask>::Pack(back));
        break;
    case StencilValueKind::Reference:
        EncUtil::SetDesc<Encoder, 0, base, Core::MergeDesc<StencilFrontReference>>(
            words, Core::MergeDesc<StencilFrontReference>::Pack(front));
        EncUtil::SetDesc<Encoder, 3, base, Core::MergeDesc<StencilBackReference>>(
            words, Core::MergeDesc<StencilBackReference>::Pack(back));
        break;
    }
    return words;
}

}  // namespace Gpu

// A dynamic stencil command: the front field when bit 0 of the face mask is
// set, then the back field when bit 1 is, in one SetDesc group.  A mask
// naming neither face writes nothing, not even a group header.
template <typename E>
inline void GpuDddWriteStencilFaces(E& encoder, Gpu::StencilValueKind kind, uint32_t faceMask, uint32_t value,
                                    unsigned dddBase = DescLayout::Ddd::STATE_BASE_BIT)
{
    const bool front = (faceMask & Gpu::STENCIL_FACE_FRONT) != 0;
    const bool back = (faceMask & Gpu::STENCIL_FACE_BACK) != 0;
    if (!front && !back) {
        return;
    }
    encoder.BeginSetDesc(0);
    switch (kind) {
    case Gpu::StencilValueKind::CompareMask:
        if (front) {
            GpuDddSetStencilFrontCmprMaskEncode(encoder, value, dddBase);
        }
        if (back) {
            GpuDddSetStencilBackCmprMaskEncode(encoder, value, dddBase);
        }
        break;
    case Gpu::StencilValueKind::WriteMask:
        if (front) {
            GpuDddSetStencilFrontWriteMaskEncode(encoder, value, dddBase);
        }
        if (back) {
            GpuDddSetStencilBackWriteMaskEncode(encoder, value, dddBase);
        }
        break;
    case Gpu::StencilValueKind::Reference:
        if (front) {
            GpuDddSetStencilFrontReferenceEncode(encoder, value, dddBase);
        }
        if (back) {
            GpuDddSetStencilBackReferenceEncode(encoder, value, dddBase);
        }
        break;
    }
    encoder.EndSetDesc();
}

// A transfer's binning job: compare and write masks 255 and references 0
// on both faces, each field written on its own.
template <typename E>
inline void GpuDddWriteBinningDefaults(E& encoder, unsigned dddBase)
{
    GpuDddSetStencilFrontCmprMaskEncode(encoder, 0xFFu, dddBase);
    GpuDddSetStencilFrontWriteMaskEncode(encoder, 0xFFu, dddBase);
    GpuDddSetStencilFrontReferenceEncode(encoder, 0u, dddBase);
    GpuDddSetStencilBackCmprMaskEncode(encoder, 0xFFu, dddBase);
    GpuDddSetStencilBackWriteMaskEncode(encoder, 0xFFu, dddBase);
    GpuDddSetStencilBackReferenceEncode(encoder, 0u, dddBase);
}

// The binning job of a clear that includes stencil: the clear value as
// both references and, for the GLES flavour, the clear's write mask as
// both write masks.
template <typename E>
inline void GpuDddWriteStencilClear(E& encoder, unsigned dddBase, uint32_t reference, uint32_t writeMask,
                                    bool glesFlavour)
{
    GpuDddSetStencilFrontReferenceEncode(encoder, reference, dddBase);
    GpuDddSetStencilBackReferenceEncode(encoder, reference, dddBase);
    if (glesFlavour) {
        GpuDddSetStencilFrontWriteMaskEncode(encoder, writeMask, dddBase);
        GpuDddSetStencilBackWriteMaskEncode(encoder, writeMask, dddBase);
    }
}

#endif
