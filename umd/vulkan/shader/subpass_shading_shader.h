// The subpass-shading stage: a compute-style shader the GPU runs as the
// frame shader of a render pass.  Built like the compute stage from the
// compute chunk, it pre-encodes the frame compute stage descriptor and
// turns the frame shader on in the pipeline-state, depth-stencil and
// raster-state descriptors instead of writing a compute stage descriptor.
#ifndef UMD_VULKAN_SHADER_SUBPASS_SHADING_SHADER_H
#define UMD_VULKAN_SHADER_SUBPASS_SHADING_SHADER_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/core/ext_struct.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/stage_base.h"

namespace Core {

KREL_EXT_STRUCT_TYPE(VkSubpassShadingPipelineCreateInfoQORVIX,
                     VK_STRUCTURE_TYPE_SUBPASS_SHADING_PIPELINE_CREATE_INFO_QORVIX);

class PipelineLayout;

// What the loader hands the stage: its own bind-time words, the
// pipeline-state words (both inside SetDesc groups the loader opened), the
// pipeline memory and the program-wide records.
struct LoadSubpassShadingShaderInfo {
    PayloadEncoder<1, CommandPayloads>* stageEncoder = nullptr;
    PayloadEncoder<1, CommandPayloads>* stateEncoder = nullptr;
    PipelineMemoryAllocator* memory = nullptr;
    ProgramStageInfo* programInfo = nullptr;
    uint32_t* programFlags = nullptr;
    uint32_t* programFlags2 = nullptr;
    TsdInfo* tsd = nullptr;
    VariantBuildInfoMap* features = nullptr;
    uint32_t* featureMask = nullptr;
    const PipelineLayout* layout = nullptr;
};

constexpr uint32_t PROGRAM_FLAG_SUBPASS_SHADING = 0x800;
// The second program flag word's mark of a frame-shader program.
constexpr uint32_t PROGRAM_FLAG2_FRAME_SHADER = 0x40;
// The sample mask the frame shader runs with.
constexpr uint32_t FRAME_SHADER_SAMPLE_MASK = 0xFFFF;
// The work-group width the frame compute stage knows by name.
constexpr uint32_t FCS_WORK_GROUP_WIDTH = 8;

// 0 for a work group 8 wide, 1 for any other.
constexpr uint32_t GetFcsWorkGroupSize(uint32_t width)
{
    return width == FCS_WORK_GROUP_WIDTH ? 0 : 1;
}

struct SubpassShadingShaderInfo {
    uint32_t concurrentWorkgroups = 0;
    uint32_t numWorkgroupsOffset = 0xFFFFFFFF;
    uint64_t numWorkgroupsSize = 0;
    bool flush = false;
};

class SubpassShadingShader : public Shader {
public:
    SubpassShadingShader(const HostMemAllocator& allocator, const CompileDeviceFacts& device, ApiMode mode);
    ~SubpassShadingShader();
    SubpassShadingShader(const SubpassShadingShader&) = delete;
    SubpassShadingShader& operator=(const SubpassShadingShader&) = delete;

    ErrorCode Init(const cmpbe_chunk_DBS2& root, const LoadSubpassShadingShaderInfo& info);
    ErrorCode InitInternal(CommonInitInfo<PipelineMemoryAllocator>& common, const cmpbe_chunk_CCOM& ccom,
                           PayloadEncoder<1, CommandPayloads>& stageEncoder, VariantFeatureAfStatus variant,
                           PayloadEncoder<1, CommandPayloads>& stateEncoder);

    // This stage's resource-mapping table and shader-binding descriptor
    // for the draw or dispatch being recorded (table_builders.h).
    template <typename Encoder>
    ErrorCode BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo* merge) const;
    template <typename Encoder>
    ErrorCode BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                       ResourceInfo& info) const;
    const SubpassShadingShaderInfo& GetInfo(uint32_t variant) const { return m_records[RecordIndex(variant)]; }
    const AdvancedTextureFilterInfo* GetAdvancedTextureFilterInfo() const { return m_filterInfo; }
    const EbinInfo& GetEbinInfo(uint32_t variant) const
    {
        return RecordIndex(variant) == AF_STATUS_FILTERED ? m_filteredEbinInfo : m_ebinInfo;
    }
    const uint32_t (&GetWorkgroupSize() const)[3] { return m_localSize; }

private:
    friend struct ComputeStageTestAccess;
    uint32_t RecordIndex(uint32_t variant) const
    {
        return m_hasAfVariant ? GetFeatureStatus(variant, VARIANT_FEATURE_ADVANCED_FILTER) & 1U : AF_STATUS_PLAIN;
    }
    ErrorCode BuildAfVariant(const cmpbe_chunk_EBIN& filtered, const cmpbe_chunk_EBIN& plain,
                             const cmpbe_chunk_CCOM& ccom, const LoadSubpassShadingShaderInfo& info);

    uint32_t m_localSize[3] = {};
    uint32_t m_euCount = 0;
    uint32_t m_maxRegisters = 0;
    AdvancedTextureFilterInfo* m_filterInfo = nullptr;
    bool m_hasAfVariant = false;
    SubpassShadingShaderInfo m_records[2];
    EbinInfo m_filteredEbinInfo;
    RmuSliceVector m_filteredSlices;
};

}  // namespace Core

#endif
