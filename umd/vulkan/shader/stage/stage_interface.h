// What one stage hands to the next while a program loads or links: its
// output variables and its interface uniform buffer, and the program facts
// every stage's Init reads.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_INTERFACE_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_INTERFACE_H

#include <cstdint>
#include <string_view>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

class Blend;
class DescriptorSetLayout;
struct StateInfo;

// A variable's name, copied out of the symbol list so that it outlives the
// compiler's records.  A copy that could not get its memory is marked lost
// (the only way a copy reports failure); an empty name is never lost.
class VariableName {
public:
    VariableName() = default;
    ~VariableName() { Reset(); }
    VariableName(const VariableName& other) { Assign(other.m_allocator, other.View()); }
    VariableName& operator=(const VariableName& other)
    {
        if (this != &other) {
            Assign(other.m_allocator, other.View());
        }
        return *this;
    }
    VariableName(VariableName&& other) noexcept
        : m_allocator(other.m_allocator), m_text(other.m_text), m_length(other.m_length), m_lost(other.m_lost)
    {
        other.m_text = nullptr;
        other.m_length = 0;
    }
    VariableName& operator=(VariableName&& other) noexcept;

    // false (and the name lost) when host memory runs out.
    bool Assign(const HostMemAllocator& allocator, std::string_view text);
    void Reset();
    std::string_view View() const { return {m_text != nullptr ? m_text : "", m_length}; }
    bool Lost() const { return m_lost; }

private:
    HostMemAllocator m_allocator;
    char* m_text = nullptr;
    uint32_t m_length = 0;
    bool m_lost = false;
};

// One leaf of a stage's inputs or outputs.
struct Variable {
    uint16_t symbolIndex = 0;
    uint16_t location = 0xFFFF;
    // The vertex of a per-vertex array element (its own location is the
    // variable's); 0 for every other leaf.
    uint16_t vertex = 0;
    uint16_t leafIndex = 0;
    uint32_t semantics = 0;
    uint32_t offset = 0;
    uint32_t pullPosition = 0;
    // The leaf's scalar record, as the compiler gave it: its component
    // count, its qualifier word (interpolation in bits 0-2) and its tag.
    cmpbe_chunk_scalar scalarType{};
    const Variable* linkedOutput = nullptr;
    uint32_t interfaceSlot = UINT32_MAX;
    int32_t elementCount = -1;
    bool strideExempt = false;
    bool paddedVec3 = false;
    // The symbol's name; a block member's own name inside a block.
    VariableName name;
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
    // The word at a byte offset of the image; 0 outside it.
    uint32_t Get(int64_t offset) const;
    // Copies one word of `other` at `sourceOffset` to `offset`.
    void Copy(int64_t offset, const InterfaceUbo& other, int64_t sourceOffset);
    // Writes one word; a word outside the image is dropped.
    void Set(int64_t offset, uint32_t value);

    void* data = nullptr;
    uint32_t size = 0;
    uint32_t inputSlotCount = 0;
    int32_t inputBufferTable = 0;
    int32_t inputOffsetTable = 0;
    int32_t vertexWord = 0;
    InterfaceAttrInfo outAttr;
    uint32_t counterWord = 0;
};

// The internal buffers through which emulated stages pass their varyings:
// per buffer the descriptor slot it was given (all ones until then), the
// bytes of one element and the bytes handed out so far.
enum InternalBufferType : uint32_t {
    INTERNAL_BUFFER_TYPE_COUNT = 6,
};

struct InternalBufferInfo {
    struct Entry {
        uint32_t slot = UINT32_MAX;
        uint32_t size = 0;
        uint32_t total = 0;
    };
    uint32_t usedCount = 0;
    Entry entries[INTERNAL_BUFFER_TYPE_COUNT] = {{UINT32_MAX, 4, 0}, {UINT32_MAX, 4, 0}, {UINT32_MAX, 4, 0},
                                                 {UINT32_MAX, 1, 0}, {UINT32_MAX, 1, 0}, {UINT32_MAX, 4, 0}};
    ApiMode apiMode = ApiMode::VULKAN;
};

// An internal buffer that no stage was given a descriptor slot for.
constexpr bool IsBufferNotUsed(uint32_t slot)
{
    return slot == UINT32_MAX;
}

// The internal buffers as a fresh or re-linked program starts them: no slot
// handed out, the element sizes of the six kinds, the program's API mode.
// The used count is the caller's.
inline void BuildDefaultInternalBuffer(InternalBufferInfo& info, ApiMode apiMode)
{
    constexpr uint32_t SIZES[INTERNAL_BUFFER_TYPE_COUNT] = {4, 4, 4, 1, 1, 4};
    for (uint32_t i = 0; i < INTERNAL_BUFFER_TYPE_COUNT; ++i) {
        info.entries[i].slot = UINT32_MAX;
        info.entries[i].size = SIZES[i];
    }
    info.apiMode = apiMode;
}

// The transform-feedback outputs of a program, from its built-ins: per
// binding whether the program writes it, the resource-mapping byte offset
// of the binding's buffer-address slot (its decoration) with the symbol's
// initial value, and the binding's stride; `auxValue` is the byte offset
// of the vertex-capacity slot.
struct XfbInfo {
    uint8_t enabled = 0;
    uint8_t bufferUsed[4] = {};
    uint32_t bufferValue[4] = {};
    uint32_t bufferDecoration[4] = {};
    uint32_t stride[4] = {};
    uint32_t auxValue = 0;
};

// The output layout of the vertex stage's additional program, as the
// program keeps it: one entry per exported output (index, byte offset,
// size in 32-bit words), the total bytes and the output count.
constexpr uint32_t AVS_MAX_OUTPUTS = 16;
struct AvsShaderInfo {
    uint8_t present = 0;
    uint32_t outputIndex[AVS_MAX_OUTPUTS] = {};
    uint32_t outputOffset[AVS_MAX_OUTPUTS] = {};
    uint32_t outputSize[AVS_MAX_OUTPUTS] = {};
    uint32_t totalSize = 0;
    uint32_t outputCount = 0;
};

struct ProgramVariantInfo;
struct FragmentBlendLink;

// What the stage loaders read and write of their program's information.
struct ProgramStageInfo {
    // The program's set-layout table (for callers without an application
    // layout): per shader kind a block of one layout per category.
    DescriptorSetLayout** (*descriptorSetLayouts)[SHADER_KIND_COUNT] = nullptr;
    // Uniform location words carry a 16-bit URT index and offset.
    bool shortLocations = false;
    bool separable = false;
    // OR of the executables' resource masks and of the stages' URT masks;
    // set when a stage carries constant buffers of its own.
    uint32_t ebinResourceMask = 0;
    uint32_t programUrtMask = 0;
    bool hasConstantBuffers = false;
    bool writesPointSize = false;
    bool hasSemantics197Output = false;
    // The fragment stage changed the colour masks of the pipeline's blend
    // object: the graphics path asks the blend whether to compile again.
    bool blendMaskUpdated = false;
    InternalBufferInfo internalBuffers;
    XfbInfo xfb;
    // Stages that use thread-local storage (bit 1 binning, 2 rendering
    // vertex program, 4 compute).
    uint32_t tlsUsage = 0;
    // Bytes of the vertex outputs a pull program writes for the stage after
    // it.
    uint32_t interfaceTableSize = 0;
    AvsShaderInfo avs;
    // The tessellation and geometry stages: the control stage's output
    // vertices per patch, whether the tessellator or the geometry stage
    // emits points, and the class (0 points, 1 lines, 2 triangles) of the
    // primitives that reach rasterisation.
    uint32_t tessOutputVertices = 0;
    bool pointMode = false;
    uint32_t primitiveClass = 0;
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
    // The blend state as the fragment stage reaches it; null without one.
    FragmentBlendLink* blendLink = nullptr;
    Utils::Vector<unsigned int>* pso1Payloads = nullptr;
    Utils::Vector<unsigned int>* pso2Payloads = nullptr;
    // The program's variant build infos, which stages with variants fill.
    void* variantBuildInfos = nullptr;
    ProgramStageInfo* programInfo = nullptr;
    // The program's TLS size as a base-2 logarithm, which stages raise.
    uint32_t* tlsSizeLog2 = nullptr;
    // Bytes of one vertex's outputs of the main and the secondary
    // rendering pass.
    uint32_t outputBytes[2] = {};
    // Component offset and count of the aux and cull distances among the
    // rendering outputs.
    uint32_t auxDistanceOffset = 0;
    uint32_t auxDistanceCount = 0;
    uint32_t cullDistanceOffset = 0;
    uint32_t cullDistanceCount = 0;
    // Instruction blocks of whichever stage renders the vertices.
    uint32_t renderingIbCount = 0;
    // The program's own variant record (flags, merged-draw limit, LDUBO
    // mask, TLS size code, thread-storage word), the mask of its registered
    // features and the variant key of all of them; null where the caller
    // keeps none.
    ProgramVariantInfo* programVariant = nullptr;
    uint32_t* featureMask = nullptr;
    uint32_t* featureKey = nullptr;
    // The program's shader kinds (bit i: kind i), for the stages' Link;
    // each stage's Init adds its own.
    uint32_t stageMask = 0;
    // The control stage's tessellation modes, which the evaluation stage
    // resolves its own against (all zero: none given).
    cmpbe_chunk_MTSE tcsModes{};
    // The compiled container of the device's CS3 program, which a geometry
    // stage with dynamic passes runs; null when the device gave none.
    const void* geometryCs3 = nullptr;
    uint64_t geometryCs3Bytes = 0;
};

}  // namespace Core

#endif
