// The compute stage: reads the compiler's compute chunk, places its code,
// pre-encodes its stage descriptor and its warps-per-work-group uniform
// into the program's bind-time words, prepares the thread storage template
// and keeps, per value of the advanced-filter feature, the figures every
// dispatch lays its job out from.
#ifndef UMD_VULKAN_SHADER_COMPUTE_SHADER_H
#define UMD_VULKAN_SHADER_COMPUTE_SHADER_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/build_records.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/program_variants.h"
#include "umd/vulkan/shader/stage/stage_base.h"

namespace Core {

class Device;
class PipelineLayout;

// One variant's dispatch figures.
struct ComputeShaderInfo {
    // Vulkan only: work groups the cores can hold at once; 0 elsewhere.
    uint32_t concurrentWorkgroups = 0;
    // Where the shader reads the number of work groups in its resource
    // table; all ones when it does not.
    uint32_t numWorkgroupsOffset = 0xFFFFFFFF;
    uint64_t numWorkgroupsSize = 0;
    uint32_t activeWarps = 0;
    // The executable asks for a cache flush after its jobs.
    bool flush = false;
    bool wideWarps = false;
    // OpenCL flavour: the executable's flag byte, handed to each dispatch.
    uint8_t clFlag = 0;
    // OpenCL flavour: locations of the implicit global-offset and group-id
    // kernel arguments; 0xFFFF when the kernel has none.
    uint16_t globalOffsetArg = 0xFFFF;
    uint16_t groupIdArg = 0xFFFF;
    uint32_t uniformRegisters = 0;
};

// What a compute stage's Init writes into: the program's bind-time word
// list (inside a SetDesc group the caller opened), its pipeline memory and
// the program-wide records.
struct ComputeLoadInfo {
    PayloadEncoder<1, CommandPayloads>* encoder = nullptr;
    PipelineMemoryAllocator* memory = nullptr;
    ProgramStageInfo* programInfo = nullptr;
    uint32_t* programFlags = nullptr;
    TsdInfo* tsd = nullptr;
    uint32_t* tlsUsage = nullptr;
    uint32_t* lduboMask = nullptr;
    VariantBuildInfoMap* features = nullptr;
    uint32_t* featureMask = nullptr;
    const PipelineLayout* layout = nullptr;
};

// The program flag a compute stage sets.
constexpr uint32_t PROGRAM_FLAG_COMPUTE = 0x40;
// Work-group input bits of the compute chunk, in Csd order.
constexpr uint32_t CCOM_INPUT_GID = 0x1;
constexpr uint32_t CCOM_INPUT_SUB_GID = 0x2;
constexpr uint32_t CCOM_INPUT_LOCAL_INDEX = 0x4;
constexpr uint32_t CCOM_INPUT_WORKGROUP_SIZE = 0x8;
constexpr uint32_t CCOM_INPUT_Y_DIMENSION = 0x10;
constexpr uint32_t CCOM_INPUT_Z_DIMENSION = 0x20;
// The internal compute-uniform block of a command area, and its fields.
constexpr uint32_t COMMAND_AREA_COMPUTE_UNIFORM_BYTE = 1920;
constexpr uint32_t COMPUTE_UNIFORM_GROUP_COUNT_BYTE = 64;
constexpr uint32_t COMPUTE_UNIFORM_GROUP_COUNT_Z_BYTE = 72;
constexpr uint32_t COMPUTE_UNIFORM_WARPS_BYTE = 252;
// The built-in kind of the number of work groups.
constexpr uint32_t SYMB_BUILTIN_NUM_WORKGROUPS = 29;

// What both work-group stages take from an executable before their
// descriptor: SIMD width, code units, control level and the code's
// address in pipeline memory.
struct WorkGroupCode {
    bool wide = false;
    uint32_t units = 0;
    uint32_t level = 0;
    uint64_t code = 0;
};

// Places the executable's code; a failed placement is reported as pipeline
// memory by every stage, naming the stage's kind.
ErrorCode PlaceWorkGroupCode(const Shader::CommonInitInfo<PipelineMemoryAllocator>& common, const char* kind,
                             WorkGroupCode& out);

// One advanced-filter variant of a work-group stage: its executable, its
// feature value and where its table and slices go.
struct WorkGroupVariant {
    const cmpbe_chunk_EBIN* executable;
    VariantFeatureAfStatus value;
    EbinInfo* target;
    RmuSliceVector* slices;
};

// Builds each variant, in the order given, into a record of its own in
// `list`: `init(info, encoder, record, value)` writes the variant's words
// into the record's payload list, inside one SetDesc group.
template <typename Init>
ErrorCode BuildWorkGroupVariants(VariantBuildList& list, ApiMode mode, const WorkGroupVariant (&variants)[2],
                                 const cmpbe_chunk_CMMN& common, PipelineMemoryAllocator* memory,
                                 ProgramStageInfo* programInfo, const PipelineLayout* layout, Init&& init)
{
    for (const WorkGroupVariant& variant : variants) {
        ProgramVariantBuildInfo* record = list.Add(variant.value, mode);
        if (record == nullptr) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        CommandPayloads payloads(record->payloads);
        PayloadEncoder<1, CommandPayloads> encoder(&payloads);
        Shader::CommonInitInfo<PipelineMemoryAllocator> info;
        info.common = &common;
        info.executable = variant.executable;
        info.pipelineMemory = memory;
        info.programInfo = programInfo;
        info.target = variant.target;
        info.targetSlices = variant.slices;
        info.tlsSize = &record->mergeTlsSizeLog2;
        info.pipelineLayout = layout;
        encoder.BeginSetDesc(0);
        const ErrorCode result = init(info, encoder, *record, variant.value);
        encoder.EndSetDesc();
        if (result != EC_SUCCESS) {
            return result;
        }
        if (payloads.HasError()) {
            return EC_OUT_OF_HOST_MEMORY;
        }
    }
    return EC_SUCCESS;
}

class ComputeShader : public Shader {
public:
    // This stage's resource-mapping table and shader-binding descriptor
    // for the draw or dispatch being recorded (table_builders.h).
    template <typename Encoder>
    ErrorCode BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo* merge) const;
    template <typename Encoder>
    ErrorCode BuildSbd(Encoder& encoder, CommandMemAllocator& allocator, uint32_t& changeMask,
                       ResourceInfo& info) const;

    // A stage without a device: its figures are its owner's to fill.
    ComputeShader(const HostMemAllocator& allocator, ApiMode mode);
    ComputeShader(const HostMemAllocator& allocator, const CompileDeviceFacts& device, ApiMode mode);
    ~ComputeShader();
    ComputeShader(const ComputeShader&) = delete;
    ComputeShader& operator=(const ComputeShader&) = delete;

    ErrorCode Init(const cmpbe_chunk_DBS2& root, const ComputeLoadInfo& load);
    ErrorCode InitInternal(CommonInitInfo<PipelineMemoryAllocator>& common, const cmpbe_chunk_CCOM& ccom,
                           PayloadEncoder<1, CommandPayloads>& encoder, VariantFeatureAfStatus variant);
    ErrorCode BuildAfVariant(const cmpbe_chunk_EBIN* filtered, const cmpbe_chunk_EBIN* plain,
                             const cmpbe_chunk_CCOM& ccom, const ComputeLoadInfo& load);

    // The record of a variant: without an advanced-filter variant always
    // the plain one, else the one of the key's feature-0 value.
    const ComputeShaderInfo& GetInfo(uint32_t variant) const { return m_records[RecordIndex(variant)]; }
    ComputeShaderInfo& MutableInfo(uint32_t variant) { return m_records[RecordIndex(variant)]; }
    const EbinInfo& GetEbinInfo(uint32_t variant) const
    {
        return RecordIndex(variant) == AF_STATUS_FILTERED ? m_filteredEbinInfo : m_ebinInfo;
    }
    const AdvancedTextureFilterInfo* GetAdvancedTextureFilterInfo() const { return m_filterInfo; }
    bool HasAdvancedFilterVariant() const { return m_hasAfVariant; }
    uint32_t GetWlsSize() const { return m_wlsSize; }

    // The declared local size; a stage never loaded runs 1 x 1 x 1 unless
    // its owner says otherwise.
    uint32_t localSize[3] = {1, 1, 1};

private:
    friend struct ComputeStageTestAccess;
    uint32_t RecordIndex(uint32_t variant) const
    {
        return m_hasAfVariant ? GetFeatureStatus(variant, VARIANT_FEATURE_ADVANCED_FILTER) & 1U : AF_STATUS_PLAIN;
    }

    const Device* m_device = nullptr;
    uint32_t m_euCount = 0;
    uint32_t m_maxRegisters = 0;
    uint32_t m_wlsSize = 0;
    PureSamplerInfo* m_pureSamplerInfo = nullptr;
    AdvancedTextureFilterInfo* m_filterInfo = nullptr;
    bool m_hasAfVariant = false;
    ComputeShaderInfo m_records[2];
    EbinInfo m_filteredEbinInfo;
    RmuSliceVector m_filteredSlices;
};

// The locations of the OpenCL flavour's implicit kernel arguments among the
// symbols, matched by whole name; 0xFFFF for an argument not found.
void FindImplicitKernelArgs(const cmpbe_chunk_SSYM& symbols, uint16_t& globalOffset, uint16_t& groupId);

// Where the number of work groups lies in the executable's resource table:
// the first reference to a symbol of built-in kind 29.
void GetNumWorkGroupsOffsetInRmu(const cmpbe_chunk_EBIN& executable, const cmpbe_chunk_SSYM& symbols,
                                 uint32_t& offset, uint64_t& size);

}  // namespace Core

#endif
