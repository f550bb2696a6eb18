// Programs: the compiled and loaded form of a pipeline's shaders.  The
// program owns its stage objects, its payload vectors and the descriptor-set
// layouts its stages need, and frees all of them, in a fixed order, when it
// is destroyed, whichever step of its Init failed.
//
// The front Core::Program (program_front.h) carries what recording reads of
// a program (the program info, variants and stage records); the body's own
// info is ProgramInternal::Info here.  The graphics, compute, internal,
// GLES and empty Init paths compile through the compile flow and load
// through the shader loader; a subpass-shading program has no path, as no
// structure names its render pass.
#ifndef UMD_VULKAN_SHADER_PROGRAM_H
#define UMD_VULKAN_SHADER_PROGRAM_H

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <mutex>
#include <tuple>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/compile/shader_loader.h"
#include "umd/vulkan/shader/compile/shader_module.h"
#include "umd/vulkan/shader/stage/stage_interface.h"
#include "umd/vulkan/shader/stage/table_builders.h"
#include "umd/vulkan/shader/vertex_input_update.h"

namespace Core {

class Device;
class DevMemAllocator;
class PipelineLayout;
class PipelineCache;
class DescriptorSetLayout;
class ComputeShader;
struct ComputeLoadInfo;
class SubpassShadingShader;
class VertexShader;
class TessellationControlShader;
class TessellationEvaluationShader;
class GeometryShader;
class FragmentShader;

using PayloadVector = Utils::Vector<unsigned int>;

// Flags of a Vulkan graphics program whose bind writes the draw's state
// pointer.
constexpr uint32_t PROGRAM_FLAGS_BOUND_STATE = 0x3;
// The stages of a program whose draws may be merged: vertex and fragment.
constexpr uint32_t PROGRAM_STAGES_MERGEABLE = 0x11;

// Draws one group may merge.  No configuration source is consulted, so
// every flavour keeps the default: one draw per group.
constexpr uint32_t GetMaxDrawCallMergeCount(ApiMode)
{
    return 1;
}

// One descriptor a stage reads: its set, binding and the compiler's symbol
// list it came from.
struct ProgramBinding {
    uint32_t set;
    uint32_t binding;
    uint32_t list;
};

// What the program itself reads of a loaded compute binary, beside the
// compute stage object that the binary builds: the declared work-group
// size, the register figure and the explicitly bound descriptors.
struct ComputeStageFacts {
    static constexpr uint32_t MAX_BINDINGS = 64;
    uint32_t localSize[3] = {};
    uint32_t registerCount = 0;
    uint32_t bindingCount = 0;
    ProgramBinding bindings[MAX_BINDINGS] = {};
};

class ProgramInternal;
struct LinkResult;
struct InternalPipelineCreateInfo;

// The name internal programs compile and dump under when their create info
// gives none.
constexpr const char* INTERNAL_PROGRAM_DEFAULT_NAME = "default_internal";

// What the internal path takes besides the create info: the facts the
// pipeline read of the nested create info and subpass record, the blend
// states (null for a program-only pipeline), the layout the front chose
// (borrowed when it is the create info's fallback), the state image a
// graphics program's words go to, and the compute stage to build with the
// records it writes.
struct InternalProgramInit {
    const InternalCompileFacts* facts = nullptr;
    const ProgramBlendStates* blend = nullptr;
    const PipelineLayout* layout = nullptr;
    bool layoutBorrowed = false;
    ProgramVariantInfo pso;
    PipelineMemoryAllocator* memory = nullptr;
    ComputeShader* computeStage = nullptr;
    ComputeLoadInfo* computeLoad = nullptr;
};

// The five graphics stages of a program, slot i holding the stage of shader
// kind i; null while the stage is absent.
using GraphicShaders = std::tuple<VertexShader*, TessellationControlShader*, TessellationEvaluationShader*,
                                  GeometryShader*, FragmentShader*>;

template <typename Impl>
class ProgramCommon {
public:
    ProgramCommon(const Device* device, const HostMemAllocator& allocator, PipelineCache* cache, ApiMode apiMode)
        : m_device(device), m_hostMemAllocator(allocator), m_pipelineCache(cache), m_apiMode(apiMode)
    {
    }
    ~ProgramCommon();
    ProgramCommon(const ProgramCommon&) = delete;
    ProgramCommon& operator=(const ProgramCommon&) = delete;

    // Allocates the payload vectors of each group asked for; 2 at the first
    // that cannot be made (those made before stay for the destructor).
    ErrorCode InitPayloads(bool pso, bool prePso, bool payloads);
    void ClearLayout();

    uint32_t GetPipelineKind() const { return m_pipelineKind; }
    const PipelineLayout* GetPipelineLayout() const { return m_pipelineLayout; }
    uint64_t GetCsd() const { return m_csd; }
    ComputeShader* GetComputeShader() const { return m_computeShader; }
    SubpassShadingShader* GetSubpassShadingShader() const { return m_subpassShadingShader; }
    bool HasGraphicShaders() const
    {
        return std::get<0>(m_graphicShaders) != nullptr || std::get<1>(m_graphicShaders) != nullptr ||
               std::get<2>(m_graphicShaders) != nullptr || std::get<3>(m_graphicShaders) != nullptr ||
               std::get<4>(m_graphicShaders) != nullptr;
    }
    const GraphicShaders& GetGraphicShaders() const { return m_graphicShaders; }
    // The last stage before the rasteriser (geometry, else tessellation
    // evaluation, else vertex) writes no position in the variant; false
    // without any of the three.
    bool IsBinningNotOutputPosition(uint32_t variant) const;
    // The graphics stage of class T, null when the program lacks it.
    template <typename T>
    T* GetGraphicShader() const
    {
        return std::get<T*>(m_graphicShaders);
    }
    PayloadVector* GetPsoPayloads() const { return m_psoPayloads; }
    PayloadVector* GetPso1Payloads() const { return m_pso1Payloads; }
    PayloadVector* GetPso2Payloads() const { return m_pso2Payloads; }
    PayloadVector* GetPrePsoPayloads() const { return m_prePsoPayloads; }
    PayloadVector* GetPayloads() const { return m_payloads; }
    // Re-translates the vertex-input state through the vertex stage (Stage
    // stays a parameter so that only users of the stage need its class).
    // 3 for a program without a vertex stage or its PSO-1 list.
    template <typename Enc, typename State, typename Info, typename Stage = VertexShader>
    ErrorCode UpdateVertexInput(PayloadEncoder<1, CommandPayloads>& instructions, Enc& pso, const State* state,
                                Info& info, unsigned variant) const
    {
        const Stage* stage = std::get<0>(m_graphicShaders);
        if (stage == nullptr || m_pso1Payloads == nullptr) {
            return EC_FAILURE;
        }
        return UpdateVertexInputOfStage(*stage, *m_pso1Payloads, instructions, pso, state, info, variant);
    }
    const HostMemAllocator& GetHostMemAlloctor() const { return m_hostMemAllocator; }
    ApiMode GetApiMode() const { return m_apiMode; }
    // The layout of (kind, type), null when the kind has no block.
    DescriptorSetLayout* GetDescriptorSetLayout(uint32_t kind, uint32_t type) const
    {
        if (kind >= SHADER_KIND_COUNT || type >= DESCRIPTOR_TYPE_COUNT || m_descriptorSetLayouts[kind] == nullptr) {
            return nullptr;
        }
        return m_descriptorSetLayouts[kind][type];
    }
    Impl& GetImpl() { return static_cast<Impl&>(*this); }
    // The 5-entry layout block of a kind, null when the kind has none.
    DescriptorSetLayout** GetDescriptorSetLayoutBlock(uint32_t kind) const
    {
        return kind < SHADER_KIND_COUNT ? m_descriptorSetLayouts[kind] : nullptr;
    }

protected:
    const Device* m_device;
    HostMemAllocator m_hostMemAllocator;
    ComputeShader* m_computeShader = nullptr;
    SubpassShadingShader* m_subpassShadingShader = nullptr;
    // Owned, except by a linked program, which borrows its libraries'.
    GraphicShaders m_graphicShaders{};
    // The fragment stage of a linked program without a fragment library.
    FragmentShader* m_emptyFragmentShader = nullptr;
    PipelineCache* m_pipelineCache;
    const PipelineLayout* m_pipelineLayout = nullptr;
    bool m_layoutBorrowed = false;
    uint32_t m_pipelineKind = PROGRAM_KIND_ANY;
    uint64_t m_csd = 0;
    ApiMode m_apiMode;
    PayloadVector* m_psoPayloads = nullptr;
    PayloadVector* m_pso1Payloads = nullptr;
    PayloadVector* m_pso2Payloads = nullptr;
    PayloadVector* m_prePsoPayloads = nullptr;
    PayloadVector* m_payloads = nullptr;
    bool m_isLinked = false;
    DescriptorSetLayout** m_descriptorSetLayouts[SHADER_KIND_COUNT] = {};
};

// A program registered as a variant of another, under a 64-bit key.  The
// second word is reserved: nothing builds such variants yet.
struct AsyncProgramVariantInfo {
    ProgramInternal* program = nullptr;
    uint64_t reserved = 0;
};

class ProgramInternal : public ProgramCommon<ProgramInternal> {
public:
    // The program info: the default variant's record first, then what the
    // program writes or its users read.
    struct Info : ProgramVariantInfo, ProgramStageInfo {
        uint64_t visibilityPso[2] = {};
        uint32_t defaultVariantKey = 0;
        bool drawMergeBlocked = false;
        uint32_t stageMask = 0;
        uint64_t prePso = 0;
        uint32_t featureMask = 0;
        bool recompilePass = false;
        bool hasGeometryShader = false;
        bool usesEmptyFragment = false;
        uint32_t linkGeneration = 0;
    };

    ProgramInternal(const Device* device, const HostMemAllocator& allocator, PipelineCache* cache, ApiMode apiMode)
        : ProgramCommon(device, allocator, cache, apiMode),
          m_variantBuildInfos(m_hostMemAllocator),
          m_variantInfos(m_hostMemAllocator),
          m_asyncVariants(m_hostMemAllocator)
    {
        m_info.descriptorSetLayouts = &m_descriptorSetLayouts;
        BuildDefaultInternalBuffer(m_info.internalBuffers, m_apiMode);
    }
    ~ProgramInternal();

    // The resource-mapping tables and shader-binding descriptors of the
    // program bound as pipeline kind K (PIPELINE_KIND_NONE: the program's
    // own kind) for the draw or dispatch being recorded: the walk over the
    // body's stages (table_builders.h).  The body holds the
    // subpass-shading stage it loaded, but a Vulkan compute program's stage
    // is the front's, so recording goes through Program's members.
    template <PipelineKind K, typename Encoder>
    ErrorCode BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo* merge) const;
    template <PipelineKind K, typename Encoder>
    ErrorCode BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                       ResourceInfo& info) const;

    // The compute path: obtains the stage's binary through the compile
    // flow (caches first), loads it and makes the program a compute
    // program.  The compile flow's errors; 3 when the binary cannot be
    // loaded, 2 when host memory runs out.
    // With a stage, the loaded binary also builds that stage through
    // `load` (its program records are this program's).
    ErrorCode InitCompute(const VkComputePipelineCreateInfo& createInfo, const PipelineLayout* layout,
                          const CompileDeviceFacts& device, ComputeShader* stage = nullptr,
                          ComputeLoadInfo* load = nullptr, PipelineMemoryAllocator* memory = nullptr);
    // The subpass-shading path: compiles the stage against the subpass it
    // shades, loads it (its frame-shader state words go to the state image
    // at `pso`/`psoImage`, which the caller made), fills `tsd` with the
    // stage's thread storage and builds the variant table over `memory`.
    // The compile flow's and the stage's errors; 3 when the binary cannot
    // be loaded, 2 when host memory runs out.
    ErrorCode InitSubpassShading(const VkComputePipelineCreateInfo& createInfo, const CompileSubpassFacts& subpass,
                                 const PipelineLayout* layout, const CompileDeviceFacts& device,
                                 const ProgramVariantInfo& pso, TsdInfo& tsd, PayloadVector& payloads,
                                 PipelineMemoryAllocator* memory);
    // The graphics path: compiles every stage (caches first), loads the
    // stages into their slots and writes the bind-time words into
    // `payloads`: first the draw-call descriptor's pointer to the state
    // image at `pso`/`psoImage` (made by the caller, in pipeline memory).
    // Then builds the variant table over `memory`.  The compile flow's and
    // the loader's errors; 2 when the request has no fragment stage or host
    // memory runs out.
    ErrorCode InitGraphics(const VkGraphicsPipelineCreateInfo& createInfo, const CompileSubpassFacts& subpass,
                           const ProgramBlendStates& blend, const PipelineLayout* layout,
                           const CompileDeviceFacts& device, const ProgramVariantInfo& pso, PayloadVector& payloads,
                           PipelineMemoryAllocator* memory);
    // The GLES path: compiles (no pipeline cache), loads the stages keeping
    // their trees in `linkResult`, and writes the bind-time words into the
    // program's own payload vector; the state words stay in their vectors.
    // A separable program builds no variant table.
    ErrorCode Init(const CompileInfoGles& request, LinkResult& linkResult, PipelineMemoryAllocator* memory);
    // The internal path: compiles the create info's stages (caches first)
    // under its name, or INTERNAL_PROGRAM_DEFAULT_NAME, and loads those of
    // its kind (0 graphics, 1 compute; any other loads nothing), writing
    // their bind-time words into `payloads` and a graphics program's state
    // words into its image.  Builds no variant table: a stage that
    // registers a variant feature fails the path with 3.  The compile
    // flow's and the loaders' errors; 2 when host memory runs out.
    ErrorCode Init(const InternalPipelineCreateInfo& createInfo, const CompileDeviceFacts& device,
                   const InternalProgramInit& init, PayloadVector& payloads);
    // The empty program that library programs are linked into.
    ErrorCode Init();
    // Links the graphics library programs of slots 0 to 4 (the others and
    // `mask` are not consulted): borrows their stages and layouts, rebuilds
    // the variant table.  Counts a new link generation whatever the result;
    // 2 when a stage fails to link, 3 when the stage that feeds
    // rasterisation is missing.
    ErrorCode Link(ProgramInternal* (&programs)[SHADER_KIND_COUNT], unsigned mask,
                   PipelineMemoryAllocator* memory = nullptr);

    // Expands the registered features into m_variantInfos and makes the
    // program info describe the default variant.  1 when a state image
    // copy cannot be made, 2 when host memory runs out.
    ErrorCode BuildVariantInfo(PipelineMemoryAllocator* memory);
    VariantBuildInfoMap& GetVariantBuildInfos() { return m_variantBuildInfos; }
    // Replays the state words the stages wrote into the state images (the
    // pre-binning one too) and frees the word vectors: afterwards
    // GetPsoPayloads and GetPrePsoPayloads are null.
    void EncodePso();
    // Empties the stages' state-word vectors for a second load pass.
    void ClearPsoPayloads();
    // The record of a variant: the program info's own for key 0.  Null for a
    // key the table does not hold.
    const ProgramVariantInfo* GetVariantInfo(uint32_t key) const;
    const VariantWords* GetVariantPayloads(uint32_t key) const;
    const VariantWords* GetVariantPsoPayloads(uint32_t key) const;
    uint64_t GetVariantCount() const { return m_variantInfos.Size(); }
    // Calls f(key, variant) for every variant the table holds.
    template <typename F>
    void ForEachVariant(F&& f) const
    {
        m_variantInfos.ForEach(f);
    }
    // The key of the variant that fits a draw's or dispatch's state: 0
    // without features; else, for graphics, the OR of the stages' keys and,
    // for compute, the compute stage's.  A template so that only callers
    // that see the stage classes need them.
    template <typename Select, typename Compute = ComputeShader>
    uint32_t GetVariant(const Select& select) const
    {
        if (m_info.featureMask == 0) {
            return 0;
        }
        if (m_pipelineKind == PROGRAM_KIND_GRAPHICS) {
            return VariantCollector::GetVariant(m_graphicShaders, select);
        }
        if (m_pipelineKind == PROGRAM_KIND_COMPUTE && m_computeShader != nullptr) {
            return static_cast<const Compute*>(m_computeShader)->GetVariant(select);
        }
        return 0;
    }

    // Asynchronous variants, guarded by the program's variant mutex.
    bool AddVariant(uint64_t key, const AsyncProgramVariantInfo& info);
    void DeleteVariant(uint64_t key);
    ProgramInternal* GetVariantProgram(uint64_t key);
    ProgramInternal* GetOriginalProgram() const { return m_originalProgram; }

    GraphicShaders& GraphicShaderSlots() { return m_graphicShaders; }
    FragmentShader* GetEmptyFragmentShader() const { return m_emptyFragmentShader; }
    void ClearGraphicShaders();

    const Info& GetInfo() const { return m_info; }
    Info& MutableInfo() { return m_info; }

    // The programs' per-device data: an 8-byte block holding the empty
    // fragment shader's SPIR-V, compiled on the first request for it.
    static ErrorCode InitDeviceData(const Device& device, DevMemAllocator& devMemAllocator,
                                    HostMemAllocator& hostAllocator, unsigned index, void*& slot);
    static ErrorCode InitDeferredDeviceData(const Device& device, DevMemAllocator& devMemAllocator,
                                            HostMemAllocator& hostAllocator, unsigned index, void*& slot);
    static void DeInitDeviceData(const Device& device, DevMemAllocator& devMemAllocator,
                                 HostMemAllocator& hostAllocator, void* slot);
    static unsigned m_deviceDataIndex;
    // The loaded compute stage, for the dispatch code and the tests.
    const ComputeStageFacts& GetComputeFacts() const { return m_computeFacts; }
    // The compiled container of an internal compute program whose create
    // info asked to keep it (a copy the program owns); empty otherwise.
    ShaderBinary GetKeptBinary() const
    {
        ShaderBinary binary;
        binary.data = m_keptBinary;
        binary.size = m_keptBinaryBytes;
        binary.type = SHADER_BINARY_COMPILED;
        return binary;
    }

private:
    friend struct ProgramTestAccess;
    // One compile and load pass: compiles the request (caches first),
    // dumps the binaries under `name` when dumps are on, and loads the
    // stages of the program's kind, writing their bind-time words into
    // `payloads`.  The compile flow's and the loaders' errors; 2 when the
    // payload vector could not grow.
    // A compute program's stage is built through `stage` and `load`, whose
    // encoder becomes this pass's.
    ErrorCode InitInternal(const CompileInfo& request, PayloadVector& payloads, const ProgramBlendStates* blend,
                           const char* name, PipelineMemoryAllocator* memory, ComputeShader* stage = nullptr,
                           ComputeLoadInfo* load = nullptr);
    // Reads the compiled compute binary's chunks and loads them; 3 with
    // the compile's or the loader's message when the binary is empty or
    // unreadable.
    ErrorCode LoadComputeBinary(const ShaderBinary& binary, ComputeShader* stage, ComputeLoadInfo* load);
    ErrorCode LoadComputeShader(const cmpbe_chunk_DBS2& root, ComputeShader* stage = nullptr,
                                ComputeLoadInfo* load = nullptr);
    // Loads the five graphics slots: the draw's state pointer (Vulkan),
    // the merge limit, then the stages in kind order; the stage mask
    // follows what was loaded.
    ErrorCode LoadGraphicShaders(const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                                 PayloadEncoder<1, CommandPayloads>& encoder, const StateInfo& state,
                                 PipelineMemoryAllocator* memory, LinkResult* linkResult);

    // Creates and loads the subpass-shading stage from its compiled
    // binary: its bind-time words through `encoder`, its state words into
    // the state-word list.
    ErrorCode LoadSubpassShadingShader(const ShaderBinary& binary, PayloadEncoder<1, CommandPayloads>& encoder,
                                       PipelineMemoryAllocator* memory);
    // Keeps a copy of the compiled compute binary; 2 when host memory runs
    // out, 3 when there is none or it cannot be copied.
    ErrorCode KeepComputeBinary(const ShaderBinary& compiled);

    Info m_info;
    ComputeStageFacts m_computeFacts;
    void* m_keptBinary = nullptr;
    uint64_t m_keptBinaryBytes = 0;
    // Set by the internal path for one compile and load pass.
    bool m_keepBinary = false;
    // What the subpass-shading path hands its load pass: the device's
    // figures the stage sizes its work groups by, and the thread storage
    // it fills.  Set for that one pass.
    struct SubpassShadingLoad {
        const CompileDeviceFacts* device;
        TsdInfo* tsd;
    };
    SubpassShadingLoad* m_subpassLoad = nullptr;
    // Set by the internal path: a program of the driver's own.
    bool m_internalProgram = false;
    // The device's CS3 program, which a geometry stage this program loads
    // is built with (Vulkan graphics path).
    const void* m_geometryCs3 = nullptr;
    uint64_t m_geometryCs3Bytes = 0;
    VariantBuildInfoMap m_variantBuildInfos;
    VariantInfoMap m_variantInfos;
    std::mutex m_variantMutex;
    Utils::UnorderedMap<uint64_t, AsyncProgramVariantInfo> m_asyncVariants;
    ProgramInternal* m_originalProgram = nullptr;
};

extern template class ProgramCommon<ProgramInternal>;

}  // namespace Core

#endif
