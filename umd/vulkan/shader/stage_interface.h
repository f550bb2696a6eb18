// What one stage hands to the next while a program loads or links: its
// output variables and its interface uniform buffer, and the program facts
// every stage's Init reads.
#ifndef UMD_VULKAN_SHADER_STAGE_INTERFACE_H
#define UMD_VULKAN_SHADER_STAGE_INTERFACE_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"

namespace Core {

class Blend;
struct StateInfo;

// One leaf of a stage's inputs or outputs.
struct Variable {
    uint16_t symbolIndex = 0;
    uint16_t location = 0xFFFF;
    uint16_t leafIndex = 0;
    uint32_t semantics = 0;
    uint32_t offset = 0;
    uint32_t pullPosition = 0;
    // The leaf's scalar record, as the compiler gave it.
    uint32_t componentCount = 0;
    uint32_t qualifier = 0;
    uint8_t tag = 0;
    const Variable* linkedOutput = nullptr;
    uint32_t interfaceSlot = UINT32_MAX;
    int32_t elementCount = -1;
    bool strideExempt = false;
    bool paddedVec3 = false;
};

using VariableVector = Utils::Vector<Variable, const HostMemAllocator, alignof(Variable), true>;

// The CPU image and layout of a stage's interface uniform buffer; all zero
// for a stage that has none.
struct InterfaceAttrInfo {
    uint32_t outputSlotCount = 0;
    int32_t outputBufferTable = 0;
    int32_t outputOffsetTable = 0;
};

struct InterfaceUbo {
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t inputSlotCount = 0;
    int32_t inputBufferTable = 0;
    int32_t inputOffsetTable = 0;
    int32_t vertexWord = 0;
    InterfaceAttrInfo outAttr;
    uint32_t counterWord = 0;
};

// The record a program hands to every stage Init of one load or link.  The
// two output sizes start all ones: no stage has set them yet.
struct ShaderExtraInfo {
    const VariableVector* outputs = nullptr;
    const VariableVector* srvsOutputs = nullptr;
    const InterfaceUbo* interfaceUbo = nullptr;
    uint32_t binningOutputSize = UINT32_MAX;
    uint32_t renderingOutputSize = UINT32_MAX;
    // Whether the program has a geometry stage: the stages before it
    // write the pre-binning image.
    bool hasGeometryShader = false;
    bool separable = false;
    const StateInfo* stateInfo = nullptr;
    const Blend* blend = nullptr;
    Utils::Vector<unsigned int>* pso1Payloads = nullptr;
    Utils::Vector<unsigned int>* pso2Payloads = nullptr;
    // The program's variant build infos, which stages with variants fill.
    void* variantBuildInfos = nullptr;
};

}  // namespace Core

#endif
