// The fragment stage of a graphics program.  Init reads the fragment chunk
// and its executables, places the code and pre-encodes every fragment-
// related field of the pipeline-state object: the fragment stage
// descriptor, the fragment-dependent depth/stencil and raster fields and
// the interpolation set-up with its normal-attribute (Nad) and prefetch
// (Pfd) elements.  Up to four variants exist: with and without the
// advanced texture filter, and in the GLES flavour with and without a call
// into a blend shader.  A separately built stage keeps what it needs to be
// matched again against the real previous stage at Link.
#ifndef UMD_VULKAN_SHADER_FRAGMENT_SHADER_H
#define UMD_VULKAN_SHADER_FRAGMENT_SHADER_H

#include <array>
#include <cstdint>
#include <map>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/dsd.h"
#include "umd/desc/enc_util.h"
#include "umd/desc/fsd.h"
#include "umd/desc/isd.h"
#include "umd/desc/payload_encoder.h"
#include "umd/desc/pfd.h"
#include "umd/desc/pso.h"
#include "umd/desc/rsd.h"
#include "umd/desc/stage_desc.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/program_stages.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace Core {

// Executable flag bits of the fragment stage.
constexpr uint32_t FS_FLAG_PIXEL_KILL = 0x2;
constexpr uint32_t FS_FLAG_NO_PF_ONLY_RELEASE = 0x8000;
constexpr uint32_t FS_FLAG_AF_REDUCTION = 0x20000;
constexpr uint32_t FS_FLAG_FORCE_ON = 0x40000;
constexpr uint32_t FS_FLAG_LOD_HELP_MODE = 0x1000;
constexpr uint32_t FS_FLAG_LOD_HELP_ANY = 0x800 | 0x1000 | 0x200000;
constexpr uint32_t FS_FLAG_LOAD_DEPTH_ANY = 0x4 | 0x10 | 0x4000000;
// Bit 1 of a fragment variant status: the code calls a blend shader.
constexpr uint32_t FS_STATUS_BLEND_CALL = 2;
constexpr uint32_t FS_STATUS_PLAIN_BLEND = 3;
constexpr uint32_t FS_STATUS_FILTERED_BLEND = 2;
// The program's draw-merge limit without any stage limit.
constexpr uint32_t MERGE_DRAW_COUNT_UNLIMITED = 0xFFFFFFFF;
// Dirty bits of the pipeline-state flush that an output-size patch raises.
constexpr uint32_t FS_OUTPUT_SIZE_DIRTY = 0x40003;
// The draw selection's bit for a pipeline that blends by program.
constexpr uint8_t VARIANT_SELECT_BLEND = 0x1;
// Input symbols whose flag word has this bit form the second Nad group.
constexpr uint32_t SYMB_FLAG_SECOND_NAD_GROUP = 0x400;
// Extension (patch-record) kinds of a GLES executable.
constexpr uint32_t EXTN_KIND_BLEND_PATCH = 4;
constexpr uint32_t EXTN_KIND_BLEND_CALL = 7;

constexpr uint32_t FS_MAX_RENDER_TARGETS = 8;
constexpr uint32_t FS_VARIANTS = 4;

bool HasLoadTile(uint32_t flags);
bool HasLoadAttachment(uint32_t flags);
constexpr uint32_t GetQualifierStorage(uint32_t qualifier)
{
    return qualifier & 0x38;
}
constexpr uint32_t GetQualifierInterpolation(uint32_t qualifier)
{
    return qualifier & 7;
}
// 1024 / the uniform register count (a multiple of 8); no limit without
// registers.
uint32_t GetMaxMergeDrawCount(const EbinInfo& ebin);
void UpdateMaxMergeDrawCount(uint32_t& count, const EbinInfo& ebin);
// The primitive ID reaches the shader as an ordinary varying after a
// geometry stage and in separately built programs.
constexpr bool IsPrimitiveIdNormal(bool geometry, bool separate)
{
    return geometry || separate;
}
bool IsNormalAttr(uint32_t code, uint32_t semantic, bool primitiveIdNormal);

// A Nad or Pfd element as written: location, mode and attribute index.
struct FsAttrRecord {
    uint8_t location = 0;
    uint8_t mode = 0;
    uint16_t attrIndex = 0;
};

// What a separate stage's Link needs of one element to write it again.
struct FsLinkRecord {
    uint32_t code = 0;
    uint8_t inputIndex = 0;
    uint8_t kind = 0;
    uint8_t relationLocation = 0;
    uint8_t componentMask = 0;
    uint8_t elementSize = 0;
    uint8_t sampleOp = 0;
};

// The blend state as the fragment stage reaches it: its attachment count
// and the two calls the stage makes.  The pipeline, which owns the blend
// state, fills it.
struct FragmentBlendLink {
    void* blend = nullptr;
    uint32_t attachmentCount = 0;
    // The blend state blends some attachment by program.
    bool programBlend = false;
    void (*updateMrtFsColorMask)(void* blend, const unsigned char (&masks)[FS_MAX_RENDER_TARGETS]) = nullptr;
    void (*disableProgramBlend)(void* blend) = nullptr;
};

class FragmentShader : public Shader {
public:
    static constexpr ShaderKind KIND = SHADER_KIND_FRAGMENT;
    using Encoder = PayloadEncoder<1, CommandPayloads>;

    struct Info {
        uint32_t outputSize = 0;
        uint32_t rtMask = 0;
        uint32_t outputMask = 0;
        uint16_t pebSpecialCount = 0;
        uint16_t pointCoordPebIndex = 0;
        uint16_t pebBase = 0;
        uint8_t pointCoordInPeb = 0;
        uint8_t hasPrefetchAttr = 0;
        uint8_t pidInPeb = 0;
        uint8_t loadCmdEnable = 0;
        uint8_t loadTile = 0;
        uint8_t loadDepthEnable = 0;
        // Texture window {set, base, count, set mask}, then the sampler's.
        PrefetchTextureInfo prefetchResources;
        uint8_t nadCount = 0;
        FsAttrRecord nads[DescLayout::Isd::NAD_COUNT] = {};
        uint8_t pfdCount = 0;
        FsAttrRecord pfds[DescLayout::Isd::PFD_COUNT] = {};
        uint32_t ebinFlags = 0;
        uint8_t depthOutput = 0;
        uint8_t sampleMaskOutput = 0;
        uint8_t stencilOutput = 0;
        uint8_t pixelKill = 0;
        uint8_t sampleShading = 0;
        uint8_t hasSecondNadGroup = 0;
        uint8_t lowPrecisionRt[FS_MAX_RENDER_TARGETS] = {};
        uint64_t totalSize = 0;
        uint64_t ibCount = 0;
        uint64_t pc = 0;
        uint64_t blendCodeBuffer = 0;
        uint64_t blendCallOffset = 0;
        uint64_t blendCallStride = 0;
        // Every channel until Init derives them: a stage never built (the
        // program's empty one) masks nothing.
        unsigned char colourMasks[FS_MAX_RENDER_TARGETS] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
        uint8_t colourMaskChanged = 0;
        uint32_t attachmentCount = 0;
        uint8_t fsEnabled = 0;
        std::map<uint32_t, uint32_t> bindingToPfd;
    };

    // InitInternal's working record: the Info fields it fills and its own.
    struct Config {
        ApiMode apiMode = ApiMode::VULKAN;
        uint32_t variantStatus = 0;
        const PureSamplerInfo* pureSamplerInfo = nullptr;
        bool lodHelperInput = false;
        bool loadAttachment = false;
        Info info;
    };

    struct Interface {
        explicit Interface(const HostMemAllocator& allocator) : inputs(allocator), outputs(allocator) {}
        VariableVector inputs;
        VariableVector outputs;
    };

    struct InitInfo {
        const cmpbe_chunk_CFRA* cfra = nullptr;
        Interface* interface = nullptr;
        uint32_t variantStatus = 0;
    };

    // One variant's data for a separate stage's Link.
    struct SpVariantData {
        explicit SpVariantData(const HostMemAllocator& allocator) : inputs(allocator) {}
        SpVariantData(const SpVariantData&) = delete;
        // Member-wise; false when the input list cannot be copied.
        bool CopyFrom(const SpVariantData& other);
        VariableVector inputs;
        FsLinkRecord nads[DescLayout::Isd::NAD_COUNT] = {};
        FsLinkRecord pfds[DescLayout::Isd::PFD_COUNT] = {};
        uint8_t hasPrimitiveIdInput = 0;
        uint16_t specialCount = 0;
        uint16_t pointCoordPebIndex = 0;
    };

    struct SpData {
        explicit SpData(const HostMemAllocator& allocator)
            : variants{SpVariantData(allocator), SpVariantData(allocator), SpVariantData(allocator),
                       SpVariantData(allocator)},
              variantBuildInfos(allocator),
              words(allocator)
        {
        }
        std::array<SpVariantData, FS_VARIANTS> variants;
        VariantBuildList variantBuildInfos;
        Utils::Vector<unsigned int> words;
        uint8_t noVaryings = 0;
    };

    FragmentShader() : FragmentShader(HostMemAllocator(), ApiMode::VULKAN) {}
    FragmentShader(const HostMemAllocator& allocator, ApiMode mode);
    ~FragmentShader();
    FragmentShader(const FragmentShader&) = delete;
    FragmentShader& operator=(const FragmentShader&) = delete;

    template <typename Memory>
    ErrorCode Init(const cmpbe_chunk_DBS2& root, Encoder& jobEncoder, Encoder& stageEncoder, Memory& memory,
                   ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode Link(Encoder& jobEncoder, Encoder& stageEncoder, ShaderExtraInfo& extra, Memory& memory);

    // ---- per draw and per flush ----
    // Bit 0 of the status: the filter does not apply; bit 1: GLES and the
    // selection asks for the blend-shader call.
    template <typename Select>
    uint32_t GetVariant(const Select& select) const;
    const Info& GetInfo(uint32_t variantKey) const { return m_infos[InfoIndex(variantKey)]; }
    const EbinInfo& GetEbinInfo(uint32_t variantKey) const
    {
        return InfoIndex(variantKey) % 2 == 0 ? m_afEbinInfo : m_ebinInfo;
    }
    const AdvancedTextureFilterInfo* GetAdvancedTextureFilterInfo() const { return m_afInfo; }
    bool HasVariants() const { return m_hasVariants; }
    const SpData& GetSpData() const { return m_spData; }

    // The output size for the render targets' real formats.
    template <typename Enc>
    void PatchOutputSize(Enc& encoder, uint32_t variantKey, const VkFormat (&formats)[FS_MAX_RENDER_TARGETS],
                         uint32_t& dirty) const;
    // The point coordinate leaves the PEB when no points are drawn.
    template <typename Enc>
    void PatchAttrIndex(Enc& encoder, bool pointsDrawn, uint32_t variantKey) const;

    // ---- the steps, public for the program and the tests ----
    template <typename Memory>
    ErrorCode InitInternal(const CommonInitInfo<Memory>& common, const InitInfo& init, Encoder& encoder,
                           ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode BuildAfVariant(const cmpbe_chunk_EBIN& filtered, const cmpbe_chunk_EBIN& plain,
                             const cmpbe_chunk_CFRA& cfra, ShaderExtraInfo& extra, Memory& memory,
                             Interface& interface);
    ErrorCode BuildVarying(const cmpbe_chunk_CMMN& common, ShaderExtraInfo& extra, const cmpbe_chunk_EBIN& ebin,
                           Encoder& encoder, Config& config);
    ErrorCode BuildBlendVariant(ShaderExtraInfo& extra);
    ErrorCode PatchLinkInfo(ShaderExtraInfo& extra, Encoder& encoder, uint32_t status);

private:
    friend struct FragmentShaderTestAccess;

    uint32_t InfoIndex(uint32_t variantKey) const
    {
        return m_hasVariants ? GetFeatureStatus(variantKey, VARIANT_FEATURE_ADVANCED_FILTER) % FS_VARIANTS
                             : AF_STATUS_PLAIN;
    }
    template <typename Memory>
    ErrorCode InitStage(const cmpbe_chunk_CFRA& cfra, Encoder& stageEncoder, Memory& memory, ShaderExtraInfo& extra);
    template <typename Memory>
    ErrorCode EncodeFsd(const cmpbe_chunk_EBIN& ebin, Encoder& encoder, Memory& memory, ShaderExtraInfo& extra,
                        Config& config);
    template <typename Memory>
    ErrorCode BuildBlendCallCopy(const cmpbe_chunk_EBIN& ebin, Memory& memory, Info& info);
    ErrorCode ConstructBlendVariant(ShaderExtraInfo& extra);
    ErrorCode AppendBlendVariant(ShaderExtraInfo& extra);
    ErrorCode LinkInternal(ShaderExtraInfo& extra);

    AdvancedTextureFilterInfo* m_afInfo = nullptr;
    EbinInfo m_afEbinInfo;
    RmuSliceVector m_afSlices;
    PureSamplerInfo* m_pureSamplerInfo = nullptr;
    std::array<Info, FS_VARIANTS> m_infos{};
    SpData m_spData;
};

// ---- blend variants -------------------------------------------------------------

struct BlendVariantInfos {
    uint32_t variantStatus = 0;
    ApiMode apiMode = ApiMode::VULKAN;
    const HostMemAllocator* allocator = nullptr;
    uint64_t pc = 0;
    uint8_t loadTileEnable = 0;
    uint8_t loadCmdEnable = 0;
    uint8_t separate = 0;
    const Utils::Vector<unsigned int>* baseWords = nullptr;
};

// The four fields a blend variant changes, as one SetDesc group.
ErrorCode BuildBlendPsoPayload(Utils::Vector<unsigned int>& words, const BlendVariantInfos& infos);
ErrorCode ConstructSingleBlendVariant(VariantBuildList& list, const ProgramVariantInfo& program,
                                      const BlendVariantInfos& infos);
ErrorCode AppendSingleBlendVariant(VariantBuildList& list, uint32_t source, const BlendVariantInfos& infos);

// ---- the rules Init applies, for the tests and the flush ----

// Per target in the mask: 4 for a format whose channels are all 32 bits,
// else 2; 1 more each for a sample-mask and a depth output; doubled for
// wide warps.
uint32_t FsOutputSize(uint32_t rtMask, const VkFormat* formats, bool sampleMask, bool depth, bool wide);
// Targets of the mask whose format has only 32-bit channels.
uint32_t FsWideTargetCount(uint32_t rtMask, const VkFormat* formats);
// The colour masks of the chunk's outputs; 3 for an output that reaches
// past the last attachment.
ErrorCode FsColourMasks(const cmpbe_chunk_CFRA& cfra, uint32_t rtMask, uint32_t attachmentCount,
                        unsigned char (&masks)[FS_MAX_RENDER_TARGETS], uint8_t& changed);
// The index of a PEB attribute once the point coordinate left the PEB.
uint32_t FsShiftAttrIndex(uint32_t index, uint32_t pointCoordIndex, uint32_t specialCount);
// GLES: the prefetches whose resource is bound later, found by the
// compiler's key, are found by the binding of the resource symbol that the
// executable's resource record with that key names instead.  Keys no
// record names leave the map.
void RekeyPrefetchBindings(const cmpbe_chunk_SSYM& resources, const cmpbe_chunk_EBIN& ebin,
                           std::map<uint32_t, uint32_t>& bindingToPfd);

}  // namespace Core

#include "umd/vulkan/shader/fragment_shader_impl.h"

#endif
