/*
 * Packs one uniform block reference per stage group into the resource-mapping block and reads it
 * back. Writer and reader both go through GroupOf, so they agree on which count and address field
 * a stage slot uses. The writer limits the count and stores it with the low address bits through
 * Put; Get rebuilds the full address with the help of the block's own location.
 */
#include "gles/cstate/draw/pso/cstate_stage_uniforms.h"

#include "gles/cstate/state/gles_state.h"

namespace R = cstate_rmu;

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

// 7 count bits and 28 address bits; the slot's other bits stay as the
// block had them.
void Put(void* rmu, cstate_field count, cstate_field address_field, uint64_t address, uint32_t size_count)
{
    cstate_field_store(rmu, count, size_count);
    cstate_field_store(rmu, address_field, (address >> 4) & 0xFFFFFFFull);
}

cstate_stage_uniform_ref Get(const void* rmu, cstate_field count, cstate_field address_field)
{
    const uint64_t low = cstate_field_load(rmu, address_field) << 4;
    // Zero address bits mean the group has no block, which holds only if the block was zeroed
    // before recording.
    if (low == 0) {
        return {0, 0};
    }
    // The upper half comes from the block's own pointer, so block and uniforms must share a 4 GiB
    // window. With rmu in window 0x100000000, address 0x123456780 is stored as 0x2345678 and comes
    // back whole.
    const auto window = reinterpret_cast<uintptr_t>(rmu) & ~uint64_t{0xFFFFFFFF};
    return {window | low, static_cast<uint32_t>(cstate_field_load(rmu, count)) + 1};
}

}  // namespace

void cstate_record_stage_uniforms(void* rmu, uint32_t stage_slot, uint64_t address, uint32_t size_count)
{
    if (rmu == nullptr || address == 0) {
        return;
    }
    // Seven bits hold the count minus one, so 0 becomes 1 and 200 becomes 128.
    if (size_count == 0 || size_count > kMaxUnits) {
        gles_block_note_misfit();
        size_count = size_count == 0 ? 1 : kMaxUnits;
    }
    switch (GroupOf(stage_slot)) {
    case kShared:
        Put(rmu, R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr, address, size_count);
        break;
    case kVertex:
        Put(rmu, R::VsRmuCount, R::VsRmuAddr, address, size_count);
        // The shared group has one entry, so whichever of slots 0, 1, 4, 6, 8 and 9 is recorded
        // last wins.
        if (stage_slot == 1) {
            Put(rmu, R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr, address, size_count);
        }
        break;
    case kTessControl:
        Put(rmu, R::TcsRmuCount, R::TcsRmuAddr, address, size_count);
        break;
    case kTessEvaluation:
        Put(rmu, R::TesRmuCount, R::TesRmuAddr, address, size_count);
        break;
    case kFragment:
        Put(rmu, R::FsRmuCount, R::FsRmuAddr, address, size_count);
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
        return Get(rmu, R::BvsCsRtRmuCount, R::BvsCsRtRmuAddr);
    case kVertex:
        return Get(rmu, R::VsRmuCount, R::VsRmuAddr);
    case kTessControl:
        return Get(rmu, R::TcsRmuCount, R::TcsRmuAddr);
    case kTessEvaluation:
        return Get(rmu, R::TesRmuCount, R::TesRmuAddr);
    case kFragment:
        return Get(rmu, R::FsRmuCount, R::FsRmuAddr);
    case kNone:
        break;
    }
    return {0, 0};
}
