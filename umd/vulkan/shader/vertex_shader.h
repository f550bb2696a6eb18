// The vertex stage of a graphics program.  One vertex shader reaches the
// driver as several executables in one container, told apart by their
// variant key: the binning program that binning jobs run, the rendering
// program of the render pass, and optionally an additional program whose
// inputs follow the binning program's.  Init places each program's code,
// pre-encodes its descriptors into the program's payloads and collects the
// vertex inputs of each program, which the vertex-input update pairs with
// the application's attributes and bindings.  A GLES container with
// transform-feedback or pull binning programs is built as up to three
// variants instead; the feature map (or, for a separate stage, Link)
// chooses among them.
#ifndef UMD_VULKAN_SHADER_VERTEX_SHADER_H
#define UMD_VULKAN_SHADER_VERTEX_SHADER_H

#include <array>
#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/bjd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/fcp.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pso.h"
#include "umd/desc/stage_desc.h"
#include "umd/desc/tsd.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/descriptor_setters.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/stage_lists.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/stage_outputs.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace Core {

struct PipelineVertexInputStateCreateInfo;

// Executable keys of the vertex stage.
constexpr uint32_t VS_EBIN_BINNING = 0x80000;
constexpr uint32_t VS_EBIN_BINNING_XFB = 0x10000;
constexpr uint32_t VS_EBIN_BINNING_PULL = 0x4000;
constexpr uint32_t VS_EBIN_RENDERING = 0x200000;
constexpr uint32_t VS_EBIN_ADDITIONAL = 0x4000000;
// Transform feedback is variant feature 1.
constexpr uint32_t VARIANT_FEATURE_XFB = 1;
// The program flag of a program whose vertex input the pipeline translates.
constexpr uint32_t PROGRAM_FLAG_VERTEX_INPUT = 0x1;
// Stage-presence bits a separate stage's Link reads.
constexpr uint32_t STAGE_BIT_TESS_CONTROL = 0x2;
constexpr uint32_t STAGE_BIT_GEOMETRY = 0x8;
// TLS-usage bits of the two vertex programs.
constexpr uint32_t TLS_USAGE_BINNING_VERTEX = 1;
constexpr uint32_t TLS_USAGE_RENDERING_VERTEX = 2;
// The additional program's output size, in 4-component slots.
constexpr uint32_t AVS_OUTPUT_SIZE = 1;
// Program code is placed on 64-byte boundaries.
constexpr uint32_t VS_CODE_ALIGNMENT = 64;
// Instruction blocks above this count are not prefetched.
constexpr uint32_t VS_MAX_IB_COUNT = 256;

// Output semantics the vertex programs write (the system-value inputs they
// read are the compiler interface's CMPBE_SEMANTICS_*).

// The variant kinds, in the order the variants are built.
enum VsVariantKind : uint32_t { VS_VARIANT_NORMAL = 0, VS_VARIANT_XFB = 1, VS_VARIANT_PULL = 2 };
constexpr uint32_t VS_VARIANT_KINDS = 3;
// A kind that was not built has no position.
constexpr uint8_t VS_VARIANT_NOT_BUILT = 0xFF;
// The kind of a variant slot no build filled.
constexpr uint32_t VS_VARIANT_PLACEHOLDER = 0xFFFFFFFF;

// What one program build learns of its system-value inputs.
struct InputInfo {
    bool instanceId = false;
    bool baseParams = false;
    bool drawId = false;
    bool semantic209 = false;
};

// Whether the chunk is one of the binning programs.
constexpr bool CheckIsBvsVariant(const cmpbe_chunk_EBIN& ebin)
{
    return (ebin.variant & (VS_EBIN_BINNING_PULL | VS_EBIN_BINNING | VS_EBIN_BINNING_XFB)) != 0;
}

// Where one program build writes: the job encoder takes binning-job and
// FCP words, the stage encoder the stage descriptors and Pso fields.
template <typename Memory>
struct DescInfo {
    const cmpbe_chunk_CMMN* common = nullptr;
    PayloadEncoder<1, CommandPayloads>* jobEncoder = nullptr;
    PayloadEncoder<1, CommandPayloads>* stageEncoder = nullptr;
    Memory* memory = nullptr;
    ShaderExtraInfo* extra = nullptr;
    ApiMode apiMode = ApiMode::VULKAN;
};

// The working record of one program build.
template <typename Memory>
struct StageBuildContext {
    StageBuildContext(DescInfo<Memory>& d, const cmpbe_chunk_EBIN& e)
        : desc(&d),
          ebin(&e),
          totalSize(GetTotalSize(e.total_size, false)),
          ibCount((e.code_size + 31) / 32),
          controlLevel(GetDynamicProgramControlLevel(e)),
          outputSizeOverride(e.output_size)
    {
    }
    DescInfo<Memory>* desc;
    const cmpbe_chunk_EBIN* ebin;
    uint32_t totalSize;
    uint32_t ibCount;
    uint32_t controlLevel;
    InputInfo inputInfo;
    uint32_t tlsUsage = 0;
    uint32_t lduboMask = 0;
    uint32_t outputSizeOverride;
    uint32_t bvsOutputSize = 0;
};

class VertexShader;

// The three input policies: which descriptor a program's system-value
// inputs enable, and which Pso words hold its vertex-input blocks.
struct BvsInput {
    static constexpr unsigned STAGE_BASE = DescLayout::Bvsd::STATE_BASE_BIT;
    static unsigned GpuPsoGetVibArrayElemOffset(unsigned i, unsigned base)
    {
        return GpuPsoGetBinningVibArrayElemOffset(i, base);
    }
    template <typename E>
    static void GpuPsoSetNumVibEncode(E& encoder, unsigned n, unsigned base)
    {
        GpuPsoSetNumBinningVibEncode(encoder, n, base);
    }
    template <typename E>
    static void GpuPsoSetAVibBaseEncode(E& encoder, unsigned n, unsigned base)
    {
        GpuPsoSetBinningAvibBaseEncode(encoder, n, base);
    }
    template <typename Out>
    static void SetInstancedAttribsEnable(Out& out)
    {
        out.bvsPerInstance = true;
    }
    template <typename E>
    static void SetMapping(E& encoder, unsigned long vbm, unsigned vts, unsigned base)
    {
        GpuPsoSetBinningVbMappingEncode(encoder, vbm, base);
        GpuPsoSetBinningVibTargetSizeEncode(encoder, vts, base);
    }
    static bool IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                               PayloadEncoder<1, CommandPayloads>& job, InputInfo& info);
};

// The auxiliary stage's blocks follow the binning stage's in the same
// array, under the same mapping: only its count, its descriptor and its
// per-instance flag are its own.
struct AvsInput : BvsInput {
    static constexpr unsigned STAGE_BASE = DescLayout::Avsd::STATE_BASE_BIT;
    template <typename E>
    static void GpuPsoSetNumVibEncode(E& encoder, unsigned n, unsigned base)
    {
        GpuPsoSetNumBinningAvibEncode(encoder, n, base);
    }
    template <typename Out>
    static void SetInstancedAttribsEnable(Out& out)
    {
        out.avsPerInstance = true;
    }
    static bool IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                               PayloadEncoder<1, CommandPayloads>& job, InputInfo& info);
};

struct RvsInput {
    static constexpr unsigned STAGE_BASE = DescLayout::Vsd::STATE_BASE_BIT;
    static unsigned GpuPsoGetVibArrayElemOffset(unsigned i, unsigned base)
    {
        return GpuPsoGetRenderingVibArrayElemOffset(i, base);
    }
    template <typename E>
    static void GpuPsoSetNumVibEncode(E& encoder, unsigned n, unsigned base)
    {
        GpuPsoSetNumRenderingVibEncode(encoder, n, base);
    }
    // The rendering program's blocks start at the array's first entry.
    template <typename E>
    static void GpuPsoSetAVibBaseEncode(E&, unsigned, unsigned)
    {
    }
    template <typename Out>
    static void SetInstancedAttribsEnable(Out& out)
    {
        out.rvsPerInstance = true;
    }
    template <typename E>
    static void SetMapping(E& encoder, unsigned long vbm, unsigned vts, unsigned base)
    {
        GpuPsoSetRenderingVbMappingEncode(encoder, vbm, base);
        GpuPsoSetRenderingVibTargetSizeEncode(encoder, vts, base);
    }
    static bool IsSpecialInput(uint32_t semantic, PayloadEncoder<1, CommandPayloads>& stage,
                               PayloadEncoder<1, CommandPayloads>& job, InputInfo& info);
};

// What one vertex-input update collects across the input lists.
struct VibOutputInfo {
    bool bvsPerInstance = false;
    bool avsPerInstance = false;
    bool rvsPerInstance = false;
    int32_t maxBinding = -1;
};

class VertexShader : public Shader {
public:
    static constexpr ShaderKind KIND = SHADER_KIND_VERTEX;

    // Facts of one build.
    struct Info {
        uint32_t bvsOutputSize = 0;
        uint32_t numBvsInputs = 0;
        uint32_t numRvsInputs = 0;
        uint8_t usesBaseParams = 0;
        uint8_t usesInstanceId = 0;
        uint8_t rvsUsesInstanceId = 0;
        uint8_t avsUsesInstanceId = 0;
        uint8_t bvsOutputsPosition = 0;
        uint8_t usesDrawId = 0;
        uint8_t usesSemantic209 = 0;
    };

    // One vertex input as the hardware fetches it.
    struct InputVarInfo {
        uint32_t location = 0;
        uint8_t componentCount = 0;
        uint8_t typeFlag = 0;
        uint16_t baseType = 1;
    };
    using InputVector = Utils::Vector<InputVarInfo>;

    // One built variant.
    struct VariantData {
        explicit VariantData(const HostMemAllocator& allocator)
            : bvsInputs(allocator), rvsInputs(allocator), outputs(allocator), slices(allocator)
        {
        }
        VariantData(VariantData&&) noexcept = default;
        VariantData& operator=(VariantData&&) noexcept = default;
        Info info;
        InputVector bvsInputs;
        InputVector rvsInputs;
        VariableVector outputs;
        EbinInfo ebinInfo;
        RmuSliceVector slices;
        uint32_t kind = VS_VARIANT_PLACEHOLDER;
        uint32_t interfaceTableSize = 0;
        uint32_t rvsOutputStride = 0;
    };

    // The variant store.
    struct SpData {
        explicit SpData(const HostMemAllocator& allocator) : variants(allocator), buildInfos(allocator) {}
        Utils::Vector<VariantData> variants;
        std::array<uint8_t, VS_VARIANT_KINDS> variantIndex{VS_VARIANT_NOT_BUILT, VS_VARIANT_NOT_BUILT,
                                                          VS_VARIANT_NOT_BUILT};
        XfbInfo xfbInfo;
        VariantBuildList buildInfos;
        uint8_t pointSizeWritten = 0;
        uint32_t clipDistances[2] = {};
        uint32_t cullDistances[2] = {};
        uint8_t hasSemantic197 = 0;
    };

    using Encoder = PayloadEncoder<1, CommandPayloads>;

    VertexShader() : VertexShader(HostMemAllocator(), ApiMode::VULKAN) {}
    VertexShader(const HostMemAllocator& allocator, ApiMode mode);
    ~VertexShader();
    VertexShader(const VertexShader&) = delete;
    VertexShader& operator=(const VertexShader&) = delete;

    template <typename Memory>
    ErrorCode Init(const cmpbe_chunk_DBS2& root, Encoder& jobEncoder, Encoder& stageEncoder, Memory& memory,
                   ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode Link(Encoder& jobEncoder, Encoder& stageEncoder, ShaderExtraInfo& extra, Memory& memory);

    // ---- queries of draws, pipelines and the vertex-input update ----
    template <typename Select>
    uint32_t GetVariant(const Select& select) const
    {
        if (!m_hasVariants) {
            return 0;
        }
        return GetFeatureKey(VARIANT_FEATURE_XFB, (select.selectFlags & VARIANT_SELECT_XFB) != 0 ? 1U : 0U);
    }
    // The variant a key selects; null when the stage has no such variant.
    const VariantData* GetVariantData(uint32_t featureKey) const;
    const Info& GetInfo(uint32_t featureKey) const
    {
        const VariantData* v = m_hasVariants ? GetVariantData(featureKey) : nullptr;
        return v != nullptr ? v->info : m_info;
    }
    const EbinInfo& GetEbinInfo(uint32_t featureKey) const
    {
        const VariantData* v = m_hasVariants ? GetVariantData(featureKey) : nullptr;
        return v != nullptr ? v->ebinInfo : *m_ebinInfo;
    }
    // The record draws use without variants: the base's own, or after Link
    // the chosen variant's.
    const EbinInfo& GetNonVariantEbinInfo() const { return *m_ebinInfo; }
    const InputVector& GetBvsInput(uint32_t featureKey) const
    {
        const VariantData* v = m_hasVariants ? GetVariantData(featureKey) : nullptr;
        return v != nullptr ? v->bvsInputs : m_bvsInputs;
    }
    const InputVector& GetRvsInput(uint32_t featureKey) const
    {
        const VariantData* v = m_hasVariants ? GetVariantData(featureKey) : nullptr;
        return v != nullptr ? v->rvsInputs : m_rvsInputs;
    }
    const InputVector& GetAvsInput() const { return m_avsInputs; }
    bool HasRenderingVariant() const { return m_hasRvs; }
    bool GetAvsStatus() const { return m_avsShaderInfo.present != 0; }
    const AvsShaderInfo& GetAvsShaderInfo() const { return m_avsShaderInfo; }
    bool HasVariants() const { return m_hasVariants; }
    const SpData& GetSpData() const { return m_spData; }

    // The vertex-input update (vertex_input_update.h): the Vib blocks and
    // mapping words of every program from the application's vertex input.
    template <typename E, typename State, typename PipeInfo>
    ErrorCode UpdateVertexInput(Encoder& jobEncoder, E& stateEncoder, Encoder& programEncoder, const State* state,
                                PipeInfo& pipelineInfo, unsigned featureKey) const;
    // Draw-time dynamic strides: only the stride of each block.
    template <typename Enc>
    void UpdateVibStride(Enc& encoder, const uint32_t* strides, const uint32_t* bindingOfLocation,
                         unsigned featureKey) const;

    // ---- the builders both paths share ----
    template <typename Policy>
    ErrorCode CollectInputVars(InputVector& inputs, InputInfo& inputInfo, const cmpbe_chunk_SSYM& symbols,
                               const cmpbe_chunk_EBIN& ebin, Encoder& stageEncoder, Encoder& jobEncoder) const;
    // 3 for more outputs than the record holds (nothing changes then).
    static ErrorCode FillAvsShaderInfo(const cmpbe_chunk_EBIN& ebin, AvsShaderInfo& out);
    static void ClearVsBooleanFields(Encoder& stageEncoder);
    static bool HasMultiVariants(const cmpbe_chunk_CMMN& common);

private:
    friend struct VertexShaderTestAccess;

    template <typename Memory>
    ErrorCode BuildAvs(const cmpbe_chunk_CMMN& common, Encoder& jobEncoder, Encoder& stageEncoder, Memory& memory,
                       ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode BuildVs(const cmpbe_chunk_CMMN& common, Encoder& jobEncoder, Encoder& stageEncoder, Memory& memory,
                      ShaderExtraInfo& extra);
    void BuildVsExtra(Encoder& jobEncoder, ShaderExtraInfo& extra, const InputInfo& binning,
                      const InputInfo& rendering);
    void SetAvsStatus(Encoder& stageEncoder);
    template <typename Memory>
    ErrorCode BuildBvsStage(StageBuildContext<Memory>& context, VariableVector& outputs, uint32_t viewMask,
                            InputVector& inputs);
    template <typename Memory>
    ErrorCode BuildRvsStage(StageBuildContext<Memory>& context, VariableVector& outputs, InputVector& inputs);
    template <typename Memory>
    ErrorCode BuildAvsStage(StageBuildContext<Memory>& context, InputVector& inputs, AvsShaderInfo& avs);
    template <typename Memory>
    static uint64_t Upload(StageBuildContext<Memory>& context, ErrorCode& error);
    void FillInterfaceTable(const VariableVector& outputs, ProgramStageInfo& program, bool withPointSize);
    template <typename Memory>
    ErrorCode InitMultiVariants(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitXfbVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitNormalVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitPullVariant(const cmpbe_chunk_CMMN& common, Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode InitSingleVariant(const cmpbe_chunk_CMMN& common, const cmpbe_chunk_EBIN& binning,
                                const cmpbe_chunk_EBIN* rendering, Memory& memory, ShaderExtraInfo& extra,
                                VsVariantKind kind);
    bool CopyNoVariant(Encoder& jobEncoder, Encoder& stageEncoder, const VariantData& v,
                       const ProgramVariantBuildInfo& build, ProgramVariantInfo* program);
    bool CopyVariant(VariantBuildList& list, VsVariantKind kind) const;
    template <typename E, typename PipeInfo>
    ErrorCode UpdateVertexInputInternal(Encoder& jobEncoder, E& stateEncoder,
                                        const PipelineVertexInputStateCreateInfo* state, PipeInfo& pipelineInfo,
                                        unsigned featureKey) const;

    bool m_hasRvs = false;
    const cmpbe_chunk_EBIN* m_lastEbin = nullptr;
    Info m_info;
    InputVector m_bvsInputs;
    InputVector m_rvsInputs;
    InputVector m_avsInputs;
    AvsShaderInfo m_avsShaderInfo;
    const EbinInfo* m_ebinInfo;
    SpData m_spData;
};

}  // namespace Core

#include "umd/vulkan/shader/vertex_input_update.h"
#include "umd/vulkan/shader/vertex_shader_impl.h"

#endif
