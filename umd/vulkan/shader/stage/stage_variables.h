// A stage's inputs and outputs as flat lists of scalar or vector leaves,
// with their locations and component offsets, read from the stage's symbol
// lists.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_VARIABLES_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_VARIABLES_H

#include <cstdint>
#include <string_view>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/stage_interface.h"

namespace Core {

// The stage a list belongs to: shader kinds 0 to 6, and 7 for the
// binning pass of the vertex stage.
using ShaderStage = uint32_t;
constexpr ShaderStage SHADER_STAGE_BINNING_VERTEX = 7;

// The most leaves one stage's input or output list can hold: every
// component of a stage's per-vertex interface (the device's limit of 128),
// for each of the most vertices a patch can have.  Symbol lists come back
// from pipeline caches, so their array lengths are no one's promise.
constexpr uint32_t MAX_INTERFACE_COMPONENTS = 128;
constexpr uint32_t MAX_STAGE_LEAVES = MAX_INTERFACE_COMPONENTS * 32;

// The leaves the valid symbols of `list` would load, up to one past
// MAX_STAGE_LEAVES (counted without walking any array).
uint32_t CountStageLeaves(const cmpbe_chunk_SSYM& list);

// Appends a leaf for every valid symbol of `list`, in list order; 2 when a
// leaf cannot be appended (those before it stay), 3 when the list would
// hold more than MAX_STAGE_LEAVES.
ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, bool isInput, ApiMode mode,
                        ShaderStage stage);

// The same over an export list: every entry whose offset is not all ones
// loads its valid symbol, starting at the entry's offset.
ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, const cmpbe_chunk_ESYM& exports,
                        bool isInput, ApiMode mode, ShaderStage stage);
// The same without skipping unexported entries; `positionAndPointSize`
// tells whether the loaded symbols hold both a position and a point size.
ErrorCode LoadVariables(VariableVector& out, const cmpbe_chunk_SSYM& list, const cmpbe_chunk_ESYM& exports,
                        bool isInput, ApiMode mode, bool& positionAndPointSize, ShaderStage stage);

// Bytes one vertex's record of `vars` takes.
uint32_t GetVarStride(const VariableVector& vars);

// A symbol's first location: the GLES flavour's binning inputs (flag set)
// take it from the low half of the location word.
uint16_t GetSymbLocation(ApiMode mode, const cmpbe_chunk_SYMB& symbol, bool flag);

// The key a fragment stage finds an input by: its symbol and leaf.
constexpr uint32_t GetFsVaryingKey(uint16_t symbolIndex, uint16_t leafIndex)
{
    return uint32_t{symbolIndex} << 16 | leafIndex;
}

// A stage's inputs, indexed by their interface key and linked to the
// previous stage's outputs of the same key.
class InterfaceInfo {
public:
    using Index = Utils::UnorderedMap<uint32_t, uint32_t>;

    InterfaceInfo(const HostMemAllocator& allocator, ApiMode mode)
        : m_apiMode(mode), m_inputs(allocator), m_index(allocator), m_names(allocator)
    {
    }
    InterfaceInfo(const InterfaceInfo&) = delete;
    InterfaceInfo& operator=(const InterfaceInfo&) = delete;

    // Loads the inputs from the stage's input list.  2 when host memory
    // runs out, 3 when two inputs share a key.
    ErrorCode Init(const cmpbe_chunk_SSYM& inputs, const VariableVector* previousOutputs, ShaderStage stage);
    // Takes a copy of loaded inputs.
    ErrorCode Init(const VariableVector& inputs, const VariableVector* previousOutputs, ShaderStage stage);
    ErrorCode InitInternal(const VariableVector* previousOutputs, ShaderStage stage);
    // Enters every variable under its key; 2 when memory runs out, 3 when
    // two variables share a key.
    ErrorCode CreateIndex(const VariableVector& vars, Index& index);
    // A fragment stage's input of (symbol, leaf); the pair must be present.
    const Variable& GetVar(uint16_t symbolIndex, uint16_t leafIndex) const;
    // The same for a pair read from untrusted records: null when absent.
    const Variable* FindVar(uint16_t symbolIndex, uint16_t leafIndex) const;
    // The position of an input in the list; 0xFFFFFFFF when absent.
    uint32_t GetInputVarIndex(const Variable& var) const;
    ApiMode GetApiMode() const { return m_apiMode; }
    const VariableVector& GetInputs() const { return m_inputs; }

private:
    ApiMode m_apiMode;
    VariableVector m_inputs;
    Index m_index;
    // GLES flavour: each distinct name's number, from 1.  The keys view the
    // names of the variables indexed, which outlive the map's use.
    Utils::UnorderedMap<std::string_view, uint32_t> m_names;
    uint32_t m_nameCount = 0;
};

}  // namespace Core

#endif
