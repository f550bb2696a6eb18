// The application's vertex input as vertex fetch slots: one slot per input
// of the vertex stage, in the stage's input order, each with its fetch
// record, the component count of the input it feeds and the binding it
// reads.  The format facts come resolved from the caller (the format
// tables live above this layer).
#ifndef UMD_DESC_VERTEX_INPUT_H
#define UMD_DESC_VERTEX_INPUT_H

#include <array>
#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/pso.h"
#include "umd/desc/vib.h"

namespace Core {

constexpr uint32_t VIB_SLOT_COUNT = 16;
// Returned when the stage needs more slots or bindings than a pass has.
constexpr DescErrorCode VIB_TOO_MANY_SLOTS = 2;

struct VibAttribute {
    uint32_t location = 0;
    uint32_t binding = 0;
    uint32_t offset = 0;
    GpuVibFormat format = GPU_VIB_FORMAT_NONE;
    // Bytes one element of the format takes; 0 when unknown.
    uint32_t formatBytes = 0;
    bool integerFormat = false;   // UINT or SINT
    bool scaledFormat = false;    // USCALED or SSCALED
};

struct VibBinding {
    uint32_t binding = 0;
    uint32_t stride = 0;
    bool perInstance = false;
    uint32_t divisor = 0;
};

struct VibShaderInput {
    uint32_t location = 0;
    uint32_t components = 1;
    bool integerType = false;
};

struct VertexInputState {
    const VibAttribute* attributes = nullptr;
    uint32_t attributeCount = 0;
    const VibBinding* bindings = nullptr;
    uint32_t bindingCount = 0;
};

// The slots of one pass, from the first free slot on.
struct VibSlots {
    uint32_t count = 0;   // slots in use, counted from 0
    std::array<uint64_t, VIB_SLOT_COUNT> records{};
    uint64_t mapping = 0;      // the Vbm word
    uint32_t targetSizes = 0;  // the Vts word
    bool instanced = false;
    // Records of the emulated stages fill only their low word and leave
    // the divisor.
    bool lowWords = false;
};

// One output of an emulated stage that the next pass fetches.
struct VibStageOutput {
    uint32_t offset = 0;       // bytes into the output vertex
    uint32_t components = 1;
    uint32_t baseType = 1;     // 1 float, 2 signed, 3 unsigned
    uint32_t precision = 2;    // 2: 32-bit, 1: 16-bit
};

// The slots of the passes that fetch what the geometry stage wrote: every
// output from binding 0 at its offset, never consecutive, with the fetch
// code of its type, count and precision.
DescErrorCode BuildGeometryOutputSlots(const VibStageOutput* outputs, uint32_t count, uint32_t stride,
                                       VibSlots& slots);

// The rendering pass after emulated tessellation: consecutive 32-bit
// outputs of size components x 4 bytes.
DescErrorCode BuildTessOutputSlots(const VibStageOutput* outputs, uint32_t count, uint32_t stride, VibSlots& slots);

// Fills the slots of the inputs after those already in slots (first free
// slot = slots.count).  reconcileTypes: a float input reading an integer
// format, or an integer input reading a scaled format, fetches with the
// swapped code.  An input without an attribute, or an attribute without
// a binding, gets an empty record (no format).  More than 16 slots, or a
// binding the 4-bit mapping field cannot name, fail with
// VIB_TOO_MANY_SLOTS and leave slots as they were.
DescErrorCode BuildVertexInputSlots(const VibShaderInput* inputs, uint32_t inputCount, const VertexInputState& state,
                                    bool reconcileTypes, VibSlots& slots);

// The records, the mapping and the target-size words of one pass into a
// pipeline-state object at base.
template <typename E>
inline void GpuPsoWriteVertexInput(E& encoder, const VibSlots& slots, bool rendering, unsigned base)
{
    for (uint32_t i = 0; i < slots.count; ++i) {
        const unsigned element = rendering ? GpuPsoGetRenderingVibArrayElemOffset(i, base)
                                           : GpuPsoGetBinningVibArrayElemOffset(i, base);
        if (slots.lowWords) {
            EncUtil::SetDesc<DescLayout::Vib::LowWord, E, unsigned int>(encoder, static_cast<unsigned>(slots.records[i]),
                                                                       element);
        } else {
            EncUtil::SetDesc<DescLayout::Vib::Record, E, unsigned long>(encoder, slots.records[i], element);
        }
    }
    if (rendering) {
        GpuPsoSetRenderingVbMappingEncode(encoder, slots.mapping, base);
        GpuPsoSetRenderingVibTargetSizeEncode(encoder, slots.targetSizes, base);
    } else {
        GpuPsoSetBinningVbMappingEncode(encoder, slots.mapping, base);
        GpuPsoSetBinningVibTargetSizeEncode(encoder, slots.targetSizes, base);
    }
}

}  // namespace Core

#endif
