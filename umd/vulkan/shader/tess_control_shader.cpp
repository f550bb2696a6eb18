/*
 * Maps the outputs of the tessellation-control stage to interface slots and fills the tables
 * through which the stage reads inputs and writes outputs. The compiler's pass-through list
 * becomes an output-slot to input-slot map, either directly by location or through a name map that
 * can be kept until the inputs are known. The output fill copies input entries for mapped slots
 * and lays out the rest in three groups, so the input table has to be filled first for the copies
 * to be meaningful. Resulting sizes go to the shared internal buffer records.
 */
#include "umd/vulkan/shader/tess_control_shader.h"

#include <string_view>
#include <utility>

namespace Core {

uint32_t GetTcsOcpSize(const VariableVector& outputs)
{
    uint32_t sum = 0;
    bool extra = false;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        if (v.semantics == CMPBE_SEMANTICS_POSITION) {
            sum += v.scalarType.component_count;
        }
        // A flag rather than a sum: a point size and cull distances together still add 4 just
        // once.
        extra = extra || v.semantics == CMPBE_SEMANTICS_POINT_SIZE || v.semantics == CMPBE_SEMANTICS_CULL_DISTANCE;
    }
    if (extra) {
        sum += 4;
    }
    // Rounds up to whole units: a four-component position with a point size gives 4 + 4 = 8, and
    // (8 + 3) / 4 = 2.
    const uint32_t size = (sum + 3) / 4;
    return size == 0 ? 1 : size;
}

// The first match wins; a location that no input has yields slot 0.
uint32_t FindInputSlotByLocation(const VariableVector& inputs, uint32_t location)
{
    for (uint64_t i = 0; i < inputs.Size(); ++i) {
        if (inputs[i].location == location) {
            return inputs[i].interfaceSlot;
        }
    }
    return 0;
}

uint32_t FindInputSlotByName(const VariableVector& inputs, std::string_view name)
{
    for (uint64_t i = 0; i < inputs.Size(); ++i) {
        if (inputs[i].name.View() == name) {
            return inputs[i].interfaceSlot;
        }
    }
    return 0;
}

namespace {

// The length comes from the record, so the text needs no terminator; null text becomes an empty
// name.
std::string_view NameOf(uint32_t length, const char* text)
{
    return text != nullptr ? std::string_view(text, length) : std::string_view();
}

}  // namespace

// Joins locations to slots: a record copying input location 5 to output location 3, with that
// output in slot 2 and that input in slot 1, gives out[2] = 1. If two records name the same output
// location, the later one wins.
BypassMap GetMapBypassInfoFromLocation(const VariableVector& outputs, const VariableVector& inputs,
                                       const cmpbe_chunk_EBIN& executable)
{
    BypassMap byLocation;
    const cmpbe_chunk_PTHL* list = executable.pass_through;
    for (uint32_t i = 0; list != nullptr && list->records != nullptr && i < list->count; ++i) {
        byLocation[list->records[i].output_location] = list->records[i].input_location;
    }
    BypassMap out;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const auto it = byLocation.find(outputs[i].location);
        if (it != byLocation.end()) {
            out[outputs[i].interfaceSlot] = FindInputSlotByLocation(inputs, it->second);
        }
    }
    return out;
}

// Holds copies of the names, so a separate stage can keep the map and resolve it again in Link.
PassThroughNames GetPassThroughNames(const cmpbe_chunk_EBIN& executable)
{
    PassThroughNames names;
    const cmpbe_chunk_PTHL* list = executable.pass_through;
    for (uint32_t i = 0; list != nullptr && list->records != nullptr && i < list->count; ++i) {
        const cmpbe_chunk_PTHR& r = list->records[i];
        names[std::string(NameOf(r.output_name_length, r.output_name))] =
            std::string(NameOf(r.input_name_length, r.input_name));
    }
    return names;
}

BypassMap GetMapBypassInfoFromName(const VariableVector& outputs, const VariableVector& inputs,
                                   const PassThroughNames& names)
{
    BypassMap out;
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const auto it = names.find(std::string(outputs[i].name.View()));
        if (it != names.end()) {
            out[outputs[i].interfaceSlot] = FindInputSlotByName(inputs, it->second);
        }
    }
    return out;
}

void FillTcsInputTable(const InterfaceInfo& interface, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                       ShaderExtraInfo& extra)
{
    if (ubo.data == nullptr) {
        return;
    }
    FillInputInterfaceTable(interface, &ubo, extra, false);
    // Reads a total the vertex stage must have stored already, which is why a separate stage fills
    // this table only in Link.
    ubo.Set(ubo.vertexWord, buffers.entries[INTERNAL_BUFFER_VERTEX_OUTPUTS].total);
}

bool FillTcsOutputTables(const VariableVector& outputs, InterfaceUbo& ubo, InternalBufferInfo& buffers,
                         const BypassMap& bypass)
{
    if (ubo.data == nullptr) {
        return true;
    }
    const HostMemAllocator& allocator = outputs.GetAllocator();
    InterfaceSlotCounts perVertex(allocator);
    InterfaceSlotCounts perPatch(allocator);
    InterfaceSlotCounts levels(allocator);
    for (uint64_t i = 0; i < outputs.Size(); ++i) {
        const Variable& v = outputs[i];
        if (v.interfaceSlot == UINT32_MAX || bypass.count(v.interfaceSlot) != 0) {
            continue;
        }
        // Levels are tested first, so a tessellation level also qualified as per patch stays out
        // of the patch group.
        InterfaceSlotCounts& target = IsTessLevelSemantic(v.semantics) ? levels : IsPerPatch(v) ? perPatch : perVertex;
        // One entry per slot: a later leaf of the same slot adds nothing.
        bool seen = false;
        for (const auto& entry : target) {
            seen = seen || entry.first == v.interfaceSlot;
        }
        // Failing here leaves the interface buffer untouched, as no table word has been written
        // yet.
        if (!seen && !target.PushBack(std::pair<uint32_t, uint32_t>(v.interfaceSlot, GetInterfaceValue(v)))) {
            return false;
        }
    }
    const InterfaceAttrInfo& out = ubo.outAttr;
    // Both tables hold 4 bytes per slot, so output slot 2 is at byte 8 of each.
    for (const auto& [outputSlot, inputSlot] : bypass) {
        ubo.Copy(out.outputOffsetTable + 4LL * outputSlot, ubo, ubo.inputOffsetTable + 4LL * inputSlot);
        ubo.Copy(out.outputBufferTable + 4LL * outputSlot, ubo, ubo.inputBufferTable + 4LL * inputSlot);
    }
    const uint32_t vertexSize = FillOutInterfaceTable(perVertex, &ubo, out, buffers, INTERNAL_BUFFER_TCS_VERTEX);
    const uint32_t patchSize = FillOutInterfaceTable(perPatch, &ubo, out, buffers, INTERNAL_BUFFER_TCS_PATCH);
    const uint32_t levelSize = FillOutInterfaceTable(levels, &ubo, out, buffers, INTERNAL_BUFFER_TESS_LEVELS);
    ubo.Set(ubo.counterWord, vertexSize);
    // Init reads the patch total for the internal uniforms afterwards, and a separate GLES stage
    // saves all three for Link.
    buffers.entries[INTERNAL_BUFFER_TCS_VERTEX].total = vertexSize;
    buffers.entries[INTERNAL_BUFFER_TCS_PATCH].total = patchSize;
    buffers.entries[INTERNAL_BUFFER_TESS_LEVELS].total = levelSize;
    return true;
}

}  // namespace Core
