/*
 * Turns vertex stage inputs, or the outputs of an emulated stage, into fetch slots held in a
 * VibSlots. Both paths append after the slots already there, work on a copy and assign it back
 * only on success, so a refused call changes nothing. Records are stored directly, while the
 * mapping and target-size words are filled through scratch encoders over plain memory.
 * GpuPsoWriteVertexInput later writes the result into a pipeline-state object.
 */
#include "umd/desc/vertex_input.h"

namespace Core {

namespace {

// The first match wins if a location occurs twice. A null array counts as empty.
const VibAttribute* FindAttribute(const VertexInputState& state, uint32_t location)
{
    for (uint32_t i = 0; i < state.attributeCount && state.attributes != nullptr; ++i) {
        if (state.attributes[i].location == location) {
            return &state.attributes[i];
        }
    }
    return nullptr;
}

// Bindings are matched by number, not by array index, so gaps such as 0 and 3 work.
const VibBinding* FindBinding(const VertexInputState& state, uint32_t binding)
{
    for (uint32_t i = 0; i < state.bindingCount && state.bindings != nullptr; ++i) {
        if (state.bindings[i].binding == binding) {
            return &state.bindings[i];
        }
    }
    return nullptr;
}

// A float input reading an integer format, or an integer input reading a scaled one, gets the
// swapped code: with reconciling on, R8_UINT into a float input fetches as code 3 instead of 5.
// Other pairs keep their format.
GpuVibFormat FetchFormat(const VibAttribute& attribute, const VibShaderInput& input, bool reconcileTypes)
{
    const bool mismatch = (!input.integerType && attribute.integerFormat) || (input.integerType && attribute.scaledFormat);
    return reconcileTypes && mismatch ? GpuVibSwapIntegerScaled(attribute.format) : attribute.format;
}

}  // namespace

DescErrorCode BuildVertexInputSlots(const VibShaderInput* inputs, uint32_t inputCount, const VertexInputState& state,
                                    bool reconcileTypes, VibSlots& slots)
{
    // Subtracting avoids the overflow that slots.count + inputCount could have. It relies on count
    // never being above 16, which this check maintains.
    if (inputCount > VIB_SLOT_COUNT - slots.count) {
        return VIB_TOO_MANY_SLOTS;
    }
    VibSlots out = slots;
    VibScratchEncoder vbm(nullptr, &out.mapping, sizeof(out.mapping), 0);
    // targetSizes has 32 bits, so its encoder works on a 64-bit local that must be copied back
    // after the loop.
    uint64_t vtsWord = out.targetSizes;
    VibScratchEncoder vts(nullptr, &vtsWord, sizeof(vtsWord), 0);
    for (uint32_t i = 0; i < inputCount; ++i) {
        const uint32_t slot = out.count + i;
        const VibAttribute* attribute = FindAttribute(state, inputs[i].location);
        const VibBinding* binding = attribute == nullptr ? nullptr : FindBinding(state, attribute->binding);
        // Tested even when no binding was found: a number of 16 or more fails the whole call,
        // while a smaller one without a binding only empties its slot.
        if (attribute != nullptr && attribute->binding >= VIB_SLOT_COUNT) {
            return VIB_TOO_MANY_SLOTS;
        }
        SetVts(vts, slot, inputs[i].components, 0);
        if (attribute == nullptr || binding == nullptr) {
            // Invalid usage: the slot fetches nothing rather than another
            // attribute's data.
            out.records[slot] = 0;
            SetVbm(vbm, slot, 0, 0);
            continue;
        }
        SetVbm(vbm, slot, attribute->binding, 0);
        out.instanced = out.instanced || binding->perInstance;
        // The next input reads the same binding right behind this one.
        uint32_t consecutive = 0;
        // Only inputs of the same call are compared, so the last one is never consecutive, even if
        // a later call continues it. Offset 0 with 12 bytes followed by offset 12 on the same
        // binding sets the flag.
        if (i + 1 < inputCount && attribute->formatBytes != 0) {
            const VibAttribute* next = FindAttribute(state, inputs[i + 1].location);
            consecutive = next != nullptr && next->binding == attribute->binding &&
                                  next->offset == attribute->offset + attribute->formatBytes
                              ? 1U
                              : 0U;
        }
        out.records[slot] = DescLayout::Vib::Record::Pack(binding->stride, attribute->offset,
                                                          FetchFormat(*attribute, inputs[i], reconcileTypes),
                                                          GpuVibConsecutive{consecutive}, binding->divisor);
    }
    out.targetSizes = static_cast<uint32_t>(vtsWord);
    out.count += inputCount;
    slots = out;
    return DESC_SUCCESS;
}

namespace {

// Common body of the two emulated-stage builders, which differ only in the consecutive flag and in
// how format picks the fetch code.
template <typename Format>
DescErrorCode BuildStageSlots(const VibStageOutput* outputs, uint32_t count, uint32_t stride, uint32_t consecutive,
                              Format&& format, VibSlots& slots)
{
    if (count > VIB_SLOT_COUNT - slots.count) {
        return VIB_TOO_MANY_SLOTS;
    }
    VibSlots out = slots;
    // The flag covers the whole VibSlots: records already in it are then written as low words too.
    out.lowWords = true;
    VibScratchEncoder vbm(nullptr, &out.mapping, sizeof(out.mapping), 0);
    uint64_t vtsWord = out.targetSizes;
    VibScratchEncoder vts(nullptr, &vtsWord, sizeof(vtsWord), 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = out.count + i;
        out.records[slot] = DescLayout::Vib::LowWord::Pack(stride, outputs[i].offset, format(outputs[i]),
                                                           GpuVibConsecutive{consecutive});
        SetVbm(vbm, slot, 0, 0);
        SetVts(vts, slot, outputs[i].components, 0);
    }
    out.targetSizes = static_cast<uint32_t>(vtsWord);
    out.count += count;
    slots = out;
    return DESC_SUCCESS;
}

}  // namespace

DescErrorCode BuildGeometryOutputSlots(const VibStageOutput* outputs, uint32_t count, uint32_t stride,
                                       VibSlots& slots)
{
    return BuildStageSlots(outputs, count, stride, 0,
                           [](const VibStageOutput& o) {
                               return GpuVibGeometryOutputFormat(o.baseType, o.components, o.precision);
                           },
                           slots);
}

DescErrorCode BuildTessOutputSlots(const VibStageOutput* outputs, uint32_t count, uint32_t stride, VibSlots& slots)
{
    // Every output is marked consecutive, the last included, and the code depends on the component
    // count alone; baseType and precision are not read.
    return BuildStageSlots(outputs, count, stride, 1,
                           [](const VibStageOutput& o) { return GpuVibTessOutputFormat(o.components); }, slots);
}

}  // namespace Core
