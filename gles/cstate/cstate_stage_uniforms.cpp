/*
 * Stores and reads back the address and size of a stage's uniform block in the bit fields of the
 * resource-mapping block. Both directions map the stage slot to a field group through the same
 * function, so a slot reads the group it was written to. Slots that share a group also share its
 * one entry, and the last one recorded is what all of them read.
 */
#include "gles/cstate/cstate_stage_uniforms.h"

#include "umd/desc/rmu.h"

namespace R = DescLayout::Rmu;

namespace {

enum Group : uint32_t { kShared, kVertex, kTessControl, kTessEvaluation, kFragment, kNone };

Group GroupOf(uint32_t stage_slot)
{
    switch (stage_slot) {
    case 0: case 4: case 6: case 8: case 9:
        return kShared;
    case 1: case 7:
        return kVertex;
    case 2:
        return kTessControl;
    case 3:
        return kTessEvaluation;
    case 5:
        return kFragment;
    default:
        return kNone;
    }
}

constexpr uint32_t kMaxUnits = 128;

template <typename Count, typename Address>
void Put(void* rmu, uint64_t address, uint32_t size_count)
{
    // The merged form: 7 count bits and 28 address bits, the slot's other
    // bits as the block had them.
    DescLayout::PutBits(rmu, Count::offset, 7, (size_count - 1) & 0x7Fu);
    DescLayout::PutBits(rmu, Address::offset, 28, (address >> 4) & 0xFFFFFFFull);
}

template <typename Count, typename Address>
cstate_stage_uniform_ref Get(const void* rmu)
{
    // Undoes the shift by 4, so the address comes back with its low four bits clear; blocks must
    // therefore be 16-byte aligned to survive the round trip.
    const uint64_t low = DescLayout::GetBits(rmu, Address::offset, 28) << 4;
    if (low == 0) {
        return {0, 0};
    }
    // The upper 32 address bits are not stored. They are borrowed from the mapping block's own
    // address, so both must lie in the same 4 GiB window.
    const auto window = reinterpret_cast<uintptr_t>(rmu) & ~uint64_t{0xFFFFFFFF};
    return {window | low, static_cast<uint32_t>(DescLayout::GetBits(rmu, Count::offset, 7)) + 1};
}

}  // namespace

void cstate_record_stage_uniforms(void* rmu, uint32_t stage_slot, uint64_t address, uint32_t size_count)
{
    if (rmu == nullptr || address == 0) {
        return;
    }
    if (size_count == 0 || size_count > kMaxUnits) {
        // A size outside the range is reported and then clamped, 0 to 1 and 200 to 128, since
        // subtracting one from 0 would otherwise wrap to 127 in the 7-bit field.
        DescLayout::NoteMisfit();
        size_count = size_count == 0 ? 1 : kMaxUnits;
    }
    switch (GroupOf(stage_slot)) {
    case kShared:
        Put<R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr>(rmu, address, size_count);
        break;
    case kVertex:
        Put<R::VsRmuCount, R::VsRmuAddr>(rmu, address, size_count);
        // Slot 7 is in the vertex group too but leaves the shared group alone, so recording it
        // does not replace what slot 1 or 6 put there.
        if (stage_slot == 1) {
            Put<R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr>(rmu, address, size_count);
        }
        break;
    case kTessControl:
        Put<R::TcsRmuCount, R::TcsRmuAddr>(rmu, address, size_count);
        break;
    case kTessEvaluation:
        Put<R::TesRmuCount, R::TesRmuAddr>(rmu, address, size_count);
        break;
    case kFragment:
        Put<R::FsRmuCount, R::FsRmuAddr>(rmu, address, size_count);
        break;
    case kNone:
        break;
    }
}

cstate_stage_uniform_ref cstate_stage_uniform_block(const void* rmu, uint32_t stage_slot)
{
    if (rmu == nullptr) {
        return {0, 0};
    }
    switch (GroupOf(stage_slot)) {
    case kShared:
        return Get<R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr>(rmu);
    case kVertex:
        return Get<R::VsRmuCount, R::VsRmuAddr>(rmu);
    case kTessControl:
        return Get<R::TcsRmuCount, R::TcsRmuAddr>(rmu);
    case kTessEvaluation:
        return Get<R::TesRmuCount, R::TesRmuAddr>(rmu);
    case kFragment:
        return Get<R::FsRmuCount, R::FsRmuAddr>(rmu);
    case kNone:
        break;
    }
    return {0, 0};
}
