// The program front: what a pipeline owns of its shaders and what recording
// reads of a bound program (stage mask, variants, their payload lists and
// state images, the compute stage).
//
// Beside the body's loaded stage objects, the recording view keeps per
// stage the record recording reads (Shader) and names the loaded stage
// objects the table builders walk.  A program made for a device keeps
// each variant's state image, the pre-binning image of a program with a
// geometry stage and an internal compute program's command-area image in
// its pipeline memory; one made without a device (test fixtures) keeps
// host state images with no GPU address.  The recording view (info, kind,
// variants, stages) is filled by each Init from the compiled body.
#ifndef UMD_VULKAN_SHADER_PROGRAM_FRONT_H
#define UMD_VULKAN_SHADER_PROGRAM_FRONT_H

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>

#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/program.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_base.h"

namespace Core {

class Blend;
class PipelineLayout;
struct LinkResult;
struct InternalPipelineCreateInfo;

// Kinds of bound pipeline: 0 graphics, 1 compute, 2 ray tracing, 3
// subpass shading, 4 a record no bind point selects, 5 none.
enum PipelineKind : uint32_t {
    PIPELINE_KIND_GRAPHICS = 0,
    PIPELINE_KIND_COMPUTE = 1,
    PIPELINE_KIND_RAY_TRACING = 2,
    PIPELINE_KIND_SUBPASS_SHADING = 3,
    PIPELINE_KIND_UNSELECTED = 4,
    PIPELINE_KIND_NONE = 5,
};
constexpr uint32_t PIPELINE_KIND_RECORDS = 5;

using PipelineBindPoint = uint32_t;
constexpr PipelineBindPoint BIND_POINT_SUBPASS_SHADING = 1000369003;

// Graphics and compute stages of a program, in stage-mask bit order, are
// the first kinds of the program's shader kinds.
constexpr uint32_t SHADER_KINDS = SHADER_KIND_SUBPASS_SHADING;

// Bytes of one variant's pipeline-state image.
constexpr uint32_t PROGRAM_PSO_BYTES = VARIANT_PSO_BYTES;
// An internal compute program's command-area image, and where its compute
// shader descriptor lies in it.
constexpr uint32_t PROGRAM_COMMAND_AREA_BYTES = 3328;
constexpr uint32_t PROGRAM_CSD_BYTE = 800;
// Where a program's blocks come from in GPU memory.
constexpr uint32_t PROGRAM_PSO_ALIGNMENT = 64;
constexpr uint32_t PROGRAM_MEMORY_USAGE = 4;

struct FragmentShaderInfo {
    bool prefetch = false;
    bool forcesSampleShading = false;
    bool loadsTileData = false;
    uint8_t compressPrimitiveId = 0;
    bool attachmentRead = false;
};

struct VertexShaderInfo {
    // The vertex stage reads the draw's parameters (base vertex, base
    // instance, draw index) from the internal uniform block.
    bool drawParameters = false;
};

struct VariantInfo {
    uint32_t tlsSize = 0;
    uint32_t wlsSize = 0;
    uint64_t tsdWord = 0;
    uint32_t tlsUsage = 0;
    uint32_t stageMask = 0;
    uint64_t psoAddress = 0;
    // The stage feeding binning (geometry, else tessellation evaluation,
    // else vertex) writes no position in this variant: the answer of a
    // program without a compiled body.
    bool binningNoPosition = false;
    FragmentShaderInfo fragment;
    ComputeShaderInfo compute;
    VertexShaderInfo vertex;
};

// Bits of the URT flags word: the command buffer's URT entries the program
// reads, so a draw uploads them.  Bit i stands for URT entry i, which lets
// the flags come straight from the stages' URT masks.
constexpr uint32_t URT_FLAG_PUSH_CONSTANTS = 1U << 1;
constexpr uint32_t URT_FLAG_MISC_BLOCK = 1U << 2;

struct ProgramInfo {
    uint32_t stageMask = 0;
    uint32_t urtFlags = 0;  // URT_FLAG_*
    uint32_t variantPayloadFlag = 0;
    uint32_t generation = 0;
    uint32_t commandAreaDirtyBits = 0;
    uint8_t rayQuery = 0;
    uint64_t anyHitInfoAddress = 0;
    uint32_t descriptorSetMask = 0;
    uint8_t fsRateFlags[2] = {};
    // The program keeps its two highest vertex bindings for itself: draws
    // copy only the bindings below them.
    bool internalVertexBindings = false;
    // GPU address of the pre-binning state image: 0 without a geometry
    // stage, and for a program made without a device.
    uint64_t prePso = 0;
    XfbInfo xfb;
    // The emulated tessellation and geometry draws: the internal buffers
    // their passes hand varyings through, and the control stage's output
    // vertices per patch.
    InternalBufferInfo internalBuffers;
    uint32_t tessOutputVertices = 0;
};

// What a compute dispatch learns of the workgroups it launches.
struct ClWorkgroupData {
    uint32_t taskCount = 0;
    uint32_t invocations = 0;
    bool barrier = false;
};

// Variant slots a program holds; variant numbers wrap into them.
constexpr uint32_t PROGRAM_VARIANT_SLOTS = 4;

// What a draw selects its program variant from: the bound sets' selection
// data and a flag byte (bit 0 the pipeline blends in its shader, bit 1
// transform feedback runs).
struct VariantSelectInfo {
    const void* resources = nullptr;
    uint8_t selectFlags = 0;
};

class Program {
public:
    // A program compiled for a device (whose facts the request copies).
    Program(const CompileDeviceFacts& device, const HostMemAllocator& allocator, PipelineCache* cache,
            ApiMode apiMode);
    // A program without a compiled body, for tests that fill the recording
    // view and the variants themselves.
    explicit Program(const HostMemAllocator& allocator);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Graphics: compiles every stage of the create info against the
    // subpass and the blend object's program blend states (the pipeline
    // gathers them); the program's own instruction words go to payloads.
    ErrorCode Init(const VkGraphicsPipelineCreateInfo& createInfo, const CompileSubpassFacts& subpass,
                   const ProgramBlendStates& blend, PayloadVector& payloads);
    // Compute: compiles and loads the compute stage.  A subpass-shading
    // stage (VK_SHADER_STAGE_SUBPASS_SHADING_BIT_QORVIX) compiles against
    // `subpass`, the subpass its chained VkSubpassShadingPipelineCreateInfoQORVIX
    // names (the pipeline resolves it): 3 when its state image cannot be
    // had, 2 when the chain lacks the structure or its render pass.
    ErrorCode Init(const VkComputePipelineCreateInfo& createInfo, PayloadVector& payloads, LinkResult* link,
                   const CompileSubpassFacts* subpass = nullptr);
    // Driver-internal: compiles and loads the stages the create info names,
    // with the facts the pipeline read of its nested create info and
    // subpass record; `blend` is null for a program-only pipeline.  A
    // graphics program gets variant 0's state image, a compute one its
    // command-area image (GetCsd).  The internal path's errors; 1 when an
    // image cannot be allocated, 3 for stages missing their records.
    ErrorCode Init(const InternalPipelineCreateInfo& createInfo, const InternalCompileFacts& facts,
                   const ProgramBlendStates* blend, PayloadVector& payloads);
    // Makes the program's pending GPU memory visible.
    void SyncMemory();
    // GPU address of an internal compute program's shader descriptor in
    // its command-area image; 0 for other programs.
    uint64_t GetCsd() const { return m_csd; }
    // Re-translates the vertex-input state through the compiled body's
    // vertex stage; a program without a body (tests, internal programs) or
    // without a vertex stage has nothing to translate.
    template <typename Enc, typename State, typename Info>
    ErrorCode UpdateVertexInput(PayloadEncoder<1, CommandPayloads>& instructions, Enc& pso, const State* state,
                                Info& pipelineInfo, unsigned variant) const
    {
        if (m_impl == nullptr || m_impl->template GetGraphicShader<VertexShader>() == nullptr) {
            return EC_SUCCESS;
        }
        return m_impl->UpdateVertexInput(instructions, pso, state, pipelineInfo, variant);
    }

    // The variant map: keys in ascending order, each with its own state
    // image and payload list.  A compiled program's map is empty: it builds
    // variant 0 with GetVariantPso(0).  2 when the slots are full or host
    // memory runs out, 1 when the program's device memory does.
    ErrorCode AddVariant(uint32_t key);
    uint32_t GetVariantCount() const { return m_variantCount; }
    uint32_t GetVariantKey(uint32_t index) const { return m_variantKeys[index % PROGRAM_VARIANT_SLOTS]; }
    // The state image of a variant (by key), null when it has none.
    uint8_t* GetVariantPso(uint32_t variant) const;
    // The pre-binning state image of a program with a geometry stage.
    uint8_t* GetPreBinningPso() const { return m_preBinningPso; }
    // The variants of a compiled body in ascending key order, each with
    // its own state image (null without one); empty without a body.
    uint32_t GetCompiledVariantCount() const { return static_cast<uint32_t>(m_compiledImages.Size()); }
    uint32_t GetCompiledVariantKey(uint32_t index) const { return m_compiledImages[index].key; }
    uint8_t* GetCompiledVariantPso(uint32_t index) const { return m_compiledImages[index].image; }
    // Makes the zeroed pre-binning image: graphics Init does it for a
    // geometry stage, tests that build a program themselves call it.  2
    // when host memory runs out, 1 when the program's device memory does.
    ErrorCode MakePreBinningPso();

    const ProgramInfo& GetInfo() const { return info; }
    PipelineKind GetPipelineKind() const { return kind; }
    PipelineLayout* GetPipelineLayout() const { return layout; }
    // A compiled program asks its stages for the key that fits the bound
    // sets (its default key when no sets are given); a program made by a
    // test answers the field it set.
    uint32_t GetVariant(const void* sets) const
    {
        if (m_impl == nullptr) {
            return selectedVariant;
        }
        if (sets == nullptr) {
            return m_impl->GetInfo().defaultVariantKey;
        }
        VariantSelectInfo select;
        select.resources = sets;
        return m_impl->GetVariant(select);
    }
    uint32_t GetVariant(const VariantSelectInfo& select) const
    {
        return m_impl != nullptr ? m_impl->GetVariant(select) : selectedVariant;
    }
    // A compiled program's variants are those of its variant table; the
    // slots serve programs made by tests.
    const VariantInfo& GetVariantInfo(uint32_t variant) const
    {
        if (m_impl != nullptr) {
            auto it = m_compiledVariants.Find(variant);
            if (it != m_compiledVariants.End()) {
                return it->second;
            }
        }
        return variants[variant % PROGRAM_VARIANT_SLOTS];
    }
    const Utils::Vector<unsigned int>& GetVariantPayloads(uint32_t variant) const
    {
        const VariantWords* words = m_impl != nullptr ? m_impl->GetVariantPayloads(variant) : nullptr;
        return words != nullptr ? *words : m_variantPayloads[variant % PROGRAM_VARIANT_SLOTS];
    }
    Utils::Vector<unsigned int>& VariantPayloads(uint32_t variant)
    {
        return m_variantPayloads[variant % PROGRAM_VARIANT_SLOTS];
    }
    FragmentShaderInfo GetFragmentShaderInfo(uint32_t variant) const { return GetVariantInfo(variant).fragment; }
    VertexShaderInfo GetVertexShaderInfo(uint32_t variant) const { return GetVariantInfo(variant).vertex; }
    // The compiled body's binning stage decides; a program built for tests
    // without a body answers its variant's flag.
    bool IsBinningNotOutputPosition(uint32_t variant) const;
    const ComputeShader* GetComputeShader() const { return kind == PIPELINE_KIND_COMPUTE ? &compute : nullptr; }
    // The compiled body's subpass-shading stage, null when it has none.
    const SubpassShadingShader* GetSubpassShadingShader() const
    {
        return m_impl != nullptr ? m_impl->GetSubpassShadingShader() : nullptr;
    }
    const Shader* GetGraphicShader(ShaderKind stage) const
    {
        return stage < SHADER_KIND_COMPUTE && (info.stageMask & (1U << stage)) != 0 ? &stages[stage] : nullptr;
    }
    // The compiled body, null for a program built for tests.
    const ProgramInternal* GetImpl() const { return m_impl; }
    // The body's descriptor-set layout of (stage kind, GLES set type): null
    // when the program declares no such set, or has no body.
    const DescriptorSetLayout* GetDescriptorSetLayout(uint32_t kind, uint32_t type) const
    {
        return m_impl != nullptr ? m_impl->GetDescriptorSetLayout(kind, type) : nullptr;
    }
    const HostMemAllocator& GetHostMemAlloctor() const { return m_hostMemAllocator; }
    // The program's GPU blocks, for what is still to be synced.
    const PipelineMemoryAllocator& GetPipelineMemory() const { return m_pipelineMemoryAllocator; }

    // The graphics stage of kind T, null when the program lacks it.
    template <typename T>
    const T* GetGraphicShader() const
    {
        return graphicStages.Get<T>();
    }

    // The resource-mapping tables and shader-binding descriptors of the
    // program bound as pipeline kind K (PIPELINE_KIND_NONE: the program's
    // own kind) for the draw or dispatch being recorded (table_builders.h):
    // the walk over the recording view, which names the compiled body's
    // graphics stages and the compute stage this front holds.
    template <PipelineKind K, typename Encoder>
    ErrorCode BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo* merge) const;
    template <PipelineKind K, typename Encoder>
    ErrorCode BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                       ResourceInfo& info) const;

    // The recording view.
    ProgramInfo info;
    PipelineKind kind = PIPELINE_KIND_GRAPHICS;
    PipelineLayout* layout = nullptr;
    uint32_t selectedVariant = 0;
    std::array<VariantInfo, PROGRAM_VARIANT_SLOTS> variants{};
    // The graphics stages as the recording view reads them: present where
    // the stage mask says so.
    std::array<Shader, SHADER_KIND_COMPUTE> stages;
    // The compiled body's graphics stage objects the table builders read,
    // named here by AdoptGraphicStages (tests fill them themselves).
    GraphicsStages graphicStages;
    ComputeShader compute;

private:
    ErrorCode InitSubpassShading(const VkComputePipelineCreateInfo& createInfo, const CompileSubpassFacts* subpass,
                                 PayloadVector& payloads);
    ErrorCode MakeVariantPso(uint32_t slot);
    // Takes the compiled body's variant table over into the recording
    // view: each variant's state image and thread-storage word, the default
    // key, and whether binding replays the variants' own words.
    ErrorCode AdoptCompiledVariants();
    // The recording view of the loaded graphics stages, and of the loaded
    // compute stage with the figures its load gathered.
    void AdoptGraphicStages();
    void AdoptComputeStage(const TsdInfo& tsd, uint32_t tlsUsage);
    // The command-area image of an internal compute program, filled from
    // its bind-time words.
    ErrorCode MakeCommandAreaImage(const PayloadVector& payloads);
    ErrorCode MakeVariantPsoInMemory(uint32_t slot);
    // A zeroed state image in the program's pipeline memory, synced with
    // the rest by SyncMemory.
    ErrorCode MakePsoInMemory(DeviceMemory*& memory, uint8_t*& image);

    HostMemAllocator m_hostMemAllocator;
    CompileDeviceFacts m_device{};
    PipelineCache* m_pipelineCache = nullptr;
    ApiMode m_apiMode = ApiMode::VULKAN;
    ProgramInternal* m_impl = nullptr;
    Utils::Vector<unsigned int> m_variantPayloads[PROGRAM_VARIANT_SLOTS];
    // Every GPU block of the program; all are freed with it.  The front
    // holds it because the state images come before the compiled body,
    // which every Init path hands it to.
    PipelineMemoryAllocator m_pipelineMemoryAllocator;
    uint8_t* m_variantPsos[PROGRAM_VARIANT_SLOTS] = {};
    // The device block behind each state image; null for a host block.
    DeviceMemory* m_variantPsoMemory[PROGRAM_VARIANT_SLOTS] = {};
    uint32_t m_variantKeys[PROGRAM_VARIANT_SLOTS] = {};
    uint32_t m_variantCount = 0;
    uint8_t* m_preBinningPso = nullptr;
    uint64_t m_csd = 0;
    // The recording view of a compiled body's variants, by key.
    Utils::UnorderedMap<uint32_t, VariantInfo> m_compiledVariants;
    // The device block behind the pre-binning image; null for a host block.
    DeviceMemory* m_preBinningPsoMemory = nullptr;
    struct CompiledImage {
        uint32_t key;
        uint8_t* image;
    };
    Utils::Vector<CompiledImage> m_compiledImages;

    // Gives the tests a body whose variant table they built themselves.
    friend struct ProgramTestAccess;
};


}  // namespace Core

#endif
