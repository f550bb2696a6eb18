// Constant folding: the compiler's uniform-only computations run as FCP
// jobs before a draw or dispatch.  A stage variant keeps one node per
// folding program with everything of the job that does not change between
// draws; recording adds, per job, the FCP command block and the
// constant-buffer descriptors of the data bound at that moment.
#ifndef UMD_VULKAN_SHADER_STAGE_CONST_FOLDING_H
#define UMD_VULKAN_SHADER_STAGE_CONST_FOLDING_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/fcp.h"
#include "umd/mmngr/dev_mem_types.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/shader_kind.h"

namespace Core {

class PipelineLayout;

// The distinct data sources the packs of one folding program read, in the
// order the FCP's constant-buffer descriptors take.
class FcpCsharpTable {
public:
    enum Kind : uint32_t {
        KIND_UNIFORM_REGISTERS = 0,
        KIND_INTERNAL = 2,
        KIND_DYNAMIC_UNIFORM = 3,
        KIND_DESCRIPTOR = 4,
    };
    struct Entry {
        uint32_t kind;
        uint32_t set;
        uint32_t descriptorIndex;
        uint32_t binding;
        uint32_t order;
    };
    static constexpr uint32_t CAPACITY = 128;
    static constexpr uint32_t NO_SET = 255;
    static constexpr uint32_t UNIFORM_REGISTERS_INDEX = 255;
    // What a lookup returns when a new source finds no room.
    static constexpr uint32_t FULL = UINT32_MAX;

    FcpCsharpTable() : m_count(0), m_entries{} {}

    // Vulkan and the internal flavours: sources are told apart by set and
    // descriptor index.
    uint32_t GetCsharpIndex(const cmpbe_const_folding_pack& pack, const PipelineLayout* layout, unsigned& setMask);
    // GLES: every source lies in the stage's own constant-buffer set.
    uint32_t GetCsharpIndexGles(const cmpbe_const_folding_pack& pack, ShaderKind kind);
    // Orders by kind, set and descriptor index; remap[creation order] is
    // the entry's new position.
    void Sort(unsigned (&remap)[CAPACITY]);
    uint32_t GetCount() const { return m_count; }
    // An index at or past the count reads as a cleared entry.
    const Entry& operator[](uint32_t index) const { return index < m_count ? m_entries[index] : EMPTY; }

private:
    uint32_t Add(const Entry& entry);

    static constexpr Entry EMPTY{};
    uint32_t m_count;
    Entry m_entries[CAPACITY];
};
constexpr uint32_t FCP_CSHARP_ENTRY_BYTES = 20;
static_assert(sizeof(FcpCsharpTable::Entry) == FCP_CSHARP_ENTRY_BYTES, "20-byte table entries");

// The part of an FCP job fixed at stage build.  Device addresses are the
// GPU's: pipeline memory need not be mapped at the same address on the CPU.
struct ConstFoldingInfo {
    GpuFcp fcpRecord{};
    uint32_t packCount = 0;
    GpuFcpPkc* packs = nullptr;     // CPU view of the pack array
    uint64_t packAddress = 0;
    uint8_t* program = nullptr;     // CPU view of the program copy
    uint64_t programAddress = 0;
    uint32_t programSize = 0;       // bytes, a multiple of 16
    uint32_t outputSize = 0;        // octawords
    uint32_t firstOutputOffset = 0;
    uint64_t firstOutputCommand = 0;
    uint32_t* outputOffsets = nullptr;
    GpuFcpOutCmd* outputCommands = nullptr;
    uint32_t outputCount = 0;
    FcpCsharpTable csharpTable;
    GpuFcpCmd fcpCommand{};
    uint32_t inputSize = 0;         // octawords
    uint32_t totalSize = 0;
};

struct ConstFoldingNode : ConstFoldingInfo {
    ConstFoldingNode* next = nullptr;
};

// What a stage's common initialisation hands the builder.
struct BuildConstFoldingNodeInfo {
    const HostMemAllocator* allocator = nullptr;
    const cmpbe_chunk_EBIN* executable = nullptr;
    const PipelineLayout* pipelineLayout = nullptr;
    unsigned* setMask = nullptr;
    ShaderKind kind = SHADER_KIND_VERTEX;
    ApiMode apiMode = ApiMode::VULKAN;
    uint32_t mergeCount = 1;
};

// The binding state a folding job reads from, given per draw.
struct ConstFoldingDesc {
    const uint64_t* setAddresses = nullptr;   // descriptor memory by set
    uint32_t setCount = 0;
    const uint32_t* dynamicOffsets = nullptr;
    uint32_t dynamicOffsetCount = 0;
    uint64_t internalTable = 0;
    const PipelineLayout* pipelineLayout = nullptr;
    uint64_t uniformBlock = 0;
    uint32_t uniformBlockBytes = 0;
    ApiMode apiMode = ApiMode::VULKAN;
};

// Where the per-job FCP command block and its descriptor array were put.
struct ConstFoldingJobInfo {
    uint64_t fcpCommandAddress = 0;
    uint64_t csharpAddress = 0;
};

// The largest pack one FCP pack command loads: 4,095 octawords.
constexpr uint32_t FCP_MAX_PACK_BYTES = 65520;
constexpr uint32_t FCP_CSHARP_MAX_BYTES = 65536;
constexpr uint32_t FCP_PROGRAM_USAGE = 0;

void FreeConstFoldingNode(ConstFoldingNode* head, const HostMemAllocator& allocator);

namespace ConstFoldingDetail {
// Fills the node from the program apart from the pipeline-memory copies,
// which the caller placed already.
ErrorCode FillNode(const BuildConstFoldingNodeInfo& info, const cmpbe_const_folding_program& program,
                   ConstFoldingNode& node, unsigned& uniformRegisters);
ErrorCode AllocHostOutputs(const HostMemAllocator& allocator, uint32_t count, ConstFoldingNode& node);
}  // namespace ConstFoldingDetail

template <typename Memory>
ErrorCode BuildConstFoldingNode(const BuildConstFoldingNodeInfo& info, Memory& memory, ConstFoldingNode*& head,
                                unsigned& uniformRegisters)
{
    head = nullptr;
    if (info.executable == nullptr || info.allocator == nullptr) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_EBIN& executable = *info.executable;
    if (executable.const_folding_count == 0) {
        return EC_SUCCESS;
    }
    if (executable.const_folding == nullptr) {
        return EC_FAILURE;
    }
    const HostMemAllocator& allocator = *info.allocator;
    ConstFoldingNode* last = nullptr;
    ErrorCode result = EC_SUCCESS;
    for (uint32_t i = 0; i < executable.const_folding_count && result == EC_SUCCESS; ++i) {
        const cmpbe_const_folding_program& program = executable.const_folding[i];
        ConstFoldingNode* node = allocator.NewObject<ConstFoldingNode>();
        if (node == nullptr) {
            result = EC_OUT_OF_HOST_MEMORY;
            break;
        }
        (last == nullptr ? head : last->next) = node;
        last = node;
        if (program.program_size == 0 || program.program == nullptr) {
            result = EC_OUT_OF_DEVICE_MEMORY;
            break;
        }
        const uint32_t padded = (program.program_size + 15U) & ~15U;
        if (padded < program.program_size) {
            result = EC_FAILURE;
            break;
        }
        DeviceMemory* code = memory.Alloc(padded, 16, DEV_MEM_TYPE_INTERNAL, FCP_PROGRAM_USAGE);
        if (code == nullptr || code->GetCpuAddr() == 0) {
            result = EC_OUT_OF_DEVICE_MEMORY;
            break;
        }
        node->program = reinterpret_cast<uint8_t*>(code->GetCpuAddr());
        node->programAddress = code->GetGpuAddr();
        node->programSize = padded;
        (void)memset_s(node->program, padded, 0, padded);
        (void)memcpy_s(node->program, padded, program.program, program.program_size);
        if (program.output_count != 0) {
            result = ConstFoldingDetail::AllocHostOutputs(allocator, program.output_count, *node);
            if (result != EC_SUCCESS) {
                break;
            }
        }
        if (program.pack_count != 0) {
            const uint64_t bytes = uint64_t{program.pack_count} * sizeof(GpuFcpPkc);
            DeviceMemory* packs = bytes <= UINT32_MAX ? memory.Alloc(static_cast<uint32_t>(bytes), 16,
                                                                     DEV_MEM_TYPE_INTERNAL, FCP_PROGRAM_USAGE)
                                                      : nullptr;
            if (packs == nullptr || packs->GetCpuAddr() == 0) {
                result = EC_OUT_OF_DEVICE_MEMORY;
                break;
            }
            node->packs = reinterpret_cast<GpuFcpPkc*>(packs->GetCpuAddr());
            node->packAddress = packs->GetGpuAddr();
            (void)memset_s(node->packs, bytes, 0, bytes);
        }
        result = ConstFoldingDetail::FillNode(info, program, *node, uniformRegisters);
    }
    if (result != EC_SUCCESS) {
        FreeConstFoldingNode(head, allocator);
        head = nullptr;
    }
    return result;
}

}  // namespace Core

#endif
