// What a program hands to the compile flow: the stage sources by shader
// kind and the pipeline facts the compiler options, the cache keys and the
// stage loaders depend on.
#ifndef UMD_VULKAN_SHADER_COMPILE_COMPILE_INFO_H
#define UMD_VULKAN_SHADER_COMPILE_COMPILE_INFO_H

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/core/bits.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

class Device;
class DevMemAllocator;
class PipelineLayout;


// Stage slot of a request or cache: size 0 is empty; the data is not owned.
struct ShaderBinary {
    uint64_t size = 0;
    const void* data = nullptr;
    uint32_t type = 0;  // 0 source, 1 compiled binary, 2 a deserialised root
    char key[32] = {};
};

constexpr uint32_t SHADER_BINARY_SOURCE = 0;
constexpr uint32_t SHADER_BINARY_COMPILED = 1;

struct ShaderModuleInfo {
    ShaderBinary source;
    const char* entryName = nullptr;
    const VkSpecializationInfo* specialization = nullptr;
    // 32 bytes that receive the stage's source key (GLES), or null.
    char* keyOutput = nullptr;
};

// The shader kind of a Vulkan stage bit; an unknown bit is logged and
// taken as the vertex kind.
ShaderKind ShaderKindFromStage(VkShaderStageFlagBits stage);

// The kinds a request holds, in kind order, as the compile flow walks them.
class ShaderModuleMap {
public:
    void Set(ShaderKind kind, const ShaderModuleInfo& info)
    {
        m_modules[kind] = info;
        m_present |= 1u << kind;
    }
    bool Has(ShaderKind kind) const { return kind < SHADER_KIND_COUNT && (m_present & (1u << kind)) != 0; }
    const ShaderModuleInfo* Find(ShaderKind kind) const { return Has(kind) ? &m_modules[kind] : nullptr; }
    uint32_t Size() const { return PopCount(m_present); }

private:
    ShaderModuleInfo m_modules[SHADER_KIND_COUNT] = {};
    uint32_t m_present = 0;
};

bool HasShader(unsigned count, const VkPipelineShaderStageCreateInfo* stages, VkShaderStageFlagBits bit);
bool HasShader(const ShaderModuleMap& modules, ShaderKind kind);
bool HasFragmentShader(const ShaderModuleMap& modules);

struct CompileSubpassFacts;

struct FragmentBlendLink;

struct StateInfo {
    const PipelineLayout* pipelineLayout = nullptr;
    const void* createInfo = nullptr;
    const void* subpassInfo = nullptr;
    // What the compiler's render-target record is built from: graphics
    // requests, internal ones with a subpass record (null gives the record
    // of a pass without targets).
    const CompileSubpassFacts* subpassFacts = nullptr;
    bool tessDomainOriginLowerLeft = false;
    void* variantBuildInfos = nullptr;
    // The pipeline's blend state as the fragment stage reaches it.
    FragmentBlendLink* blendLink = nullptr;
};

// Request flags.
constexpr uint32_t COMPILE_FLAG_PROTECTED = 0x1;
constexpr uint32_t COMPILE_FLAG_PACKED_VERTEX_INPUT = 0x4;
constexpr uint32_t COMPILE_FLAGS_INTERNAL = 0x36;
constexpr uint32_t COMPILE_FLAGS_ORDINARY = 15;

struct CompileInfoCommon {
    uint32_t m_flags = 0;
    ShaderModuleMap m_shaderModules;
    uint32_t m_srgbTargetMask = 0;
    uint32_t m_compileFlags = 0;
    uint32_t m_maxRegisters = 0;
    uint32_t m_euCount = 0;
    uint32_t m_sampleCount = 0;
    const Device* m_device = nullptr;
    uint32_t m_inputKind = 0;
    bool m_perSampleOption = false;
    bool m_subgroupSize32 = false;
    bool m_failIfNotCached = false;
    VkPipelineCreationFeedback* m_creationFeedback = nullptr;
    bool m_hasStageSubgroupInfo = false;
    bool m_refreshSuperCache = false;
    // The device's mode: the super cache serves modes 0 and 1 only, and a
    // GLES request on a device of mode 1 is keyed by its sources.
    ApiMode m_apiMode = ApiMode::VULKAN;
};

struct CompileInfo : CompileInfoCommon {
    bool m_reservedFlag = false;
    bool m_depthIsD24 = false;
    bool m_alphaToCoverage = false;
    uint8_t m_bgraAttributes[16] = {};
    StateInfo m_stateInfo;
};

// A request of the GLES flavour of the shared code paths.  The digest
// outputs are 20-byte buffers of the caller: a single-stage compile leaves
// its digest in the entry of its kind, and a linked program's key is made
// from those and leaves its own in m_programDigest, which a later request
// with input kind 1 (binaries of a linked program) is keyed by.
struct CompileInfoGles : CompileInfoCommon {
    const cmpbe_strdict* m_nameDictionary = nullptr;
    const char* const* m_names = nullptr;
    uint32_t m_nameCount = 0;
    uint32_t m_nameMode = 0;
    bool m_separable = false;
    bool m_linkProgram = false;
    bool m_shortLocations = false;
    uint8_t* m_stageDigests[SHADER_KIND_COUNT] = {};
    uint8_t* m_programDigest = nullptr;
};

// The subpass facts a graphics request reads.
// PLACEHOLDER (pipelines): the pipeline's subpass record takes this place
// once the pipelines bring it; the fields are the ones the request reads.
struct CompileSubpassFacts {
    uint32_t colorCount = 0;
    VkFormat colorFormats[8] = {};
    VkFormat depthStencilFormat = VK_FORMAT_UNDEFINED;
    uint32_t viewMask = 0;
    uint8_t attachmentMap[32] = {};  // the subpass attachment map's bytes
};

// The blend object's blend_shader_state of each render target that blends
// by program, null for the others: the pipeline gathers them, as this
// layer cannot see the blend object.
struct ProgramBlendStates {
    const blend_shader_state* states[8] = {};
    // The blend decisions between the graphics path's two passes, made by
    // the pipeline over its blend object: whether the colour masks the
    // fragment stage changed need the program compiled again, and, when
    // they do, the blend object's program solution redone and these states
    // gathered afresh.  Without them the path never compiles twice.
    void* blendObject = nullptr;
    bool (*needRecompile)(void* blendObject) = nullptr;
    void (*rebuild)(void* blendObject, ProgramBlendStates& states) = nullptr;
    // What the fragment stage reports its colour masks to; null without a
    // blend state.
    FragmentBlendLink* fragmentLink = nullptr;
};

// Device facts a request copies.
struct CompileDeviceFacts {
    const Device* device = nullptr;
    // The source of a program's GPU memory; a program made without one
    // (test fixtures) keeps its state images in host blocks.
    const DevMemAllocator* devMemAllocator = nullptr;
    uint32_t euCount = 0;
    uint32_t maxRegisters = 0;
    bool protectedMemory = false;
    bool subgroupSize32 = false;  // the device's attribute 0x40
    ApiMode apiMode = ApiMode::VULKAN;
    // Only a device made without one (test fixtures) clears it; internal
    // requests then assume 4 execution units.
    bool hasPhysicalDevice = true;
    // The device's empty fragment shader, given by the entry layer (which
    // owns the device's data slots) to a graphics creation whose create
    // info has no fragment stage; empty otherwise, or when the device could
    // not compile it.
    ShaderBinary emptyFragment{};
    // The device's compiled CS3 program, given by the entry layer to a
    // graphics creation with a geometry stage; the device keeps it.
    ShaderBinary geometryCs3{};
};

struct InternalPipelineCreateInfo;

// What an internal program reads of the internal create info's subpass
// record and nested graphics create info: their types belong to the
// pipeline and render-pass layers above this one, so the pipeline's
// internal path fills this record from them.
struct InternalCompileFacts {
    CompileSubpassFacts subpass;
    uint32_t graphicsSampleCount = 0;  // the nested graphics create info's
    // The nested graphics create info's layout, or null.
    PipelineLayout* graphicsLayout = nullptr;
};

CompileInfo BuildGraphicsCompileInfo(const VkGraphicsPipelineCreateInfo& createInfo,
                                     const CompileSubpassFacts& subpass, const PipelineLayout* layout,
                                     const CompileDeviceFacts& device, void* variantBuildInfos,
                                     const ShaderBinary* emptyFragment);
CompileInfo BuildComputeCompileInfo(const VkComputePipelineCreateInfo& createInfo, const PipelineLayout* layout,
                                    void* variantBuildInfos, const void* subpassInfo,
                                    const CompileDeviceFacts& device);
// Internal requests carry no variant build infos: internal programs
// register no variant features.  The request points into `facts`, which
// must outlive it.
CompileInfo BuildInternalCompileInfo(const InternalPipelineCreateInfo& createInfo, const PipelineLayout* layout,
                                     const CompileDeviceFacts& device, const InternalCompileFacts& facts);

}  // namespace Core

#endif
