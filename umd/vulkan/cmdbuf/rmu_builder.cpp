#include "umd/vulkan/cmdbuf/rmu_builder.h"

#include <algorithm>
#include <type_traits>

#include "umd/desc/cq_format.h"
#include "umd/desc/fcp.h"
#include "umd/desc/jdh.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/rmu.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/pipeline_layout.h"
#include "umd/vulkan/cmdbuf/command_area_init.h"
#include "umd/vulkan/cmdlist/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"
#include "umd/vulkan/cmdbuf/sbd_builder.h"
#include "umd/vulkan/cmdlist/dma_jobs.h"
#include "umd/vulkan/shader/compute_shader.h"
#include "umd/vulkan/shader/program_front.h"
#include "umd/vulkan/shader/subpass_shading_shader.h"

namespace Core {

namespace {

using RmuImage = PayloadEncoder<2, void>;
using JobEncoder = PayloadEncoder<2, CommandListPool>;

constexpr uint32_t TABLE_ALIGNMENT = 32;
constexpr uint32_t FILTER_TABLE_ALIGNMENT = 256;
constexpr uint32_t FCP_JOB_BYTES = 32;
constexpr uint32_t FCP_JOB_ALIGNMENT = 64;
constexpr uint32_t REGISTERS_PER_COUNT = 8;
constexpr uint32_t ADDRESS_SHIFT = 4;
constexpr uint32_t FILTER_ADDRESS_UNIT = 128;
constexpr uint32_t M2M_WORDS = 5;
constexpr uint32_t M2M_SUB_CHANNEL = 1;
constexpr uint32_t VERTEX_AND_FRAGMENT = (1U << SHADER_KIND_VERTEX) | (1U << SHADER_KIND_FRAGMENT);
constexpr uint32_t TESS_CONTROL_BIT = 1U << SHADER_KIND_TESS_CONTROL;
// Stage-flag bit that forces every table to be rebuilt (a geometry stage).
constexpr uint32_t FORCE_REBUILD = 1U << SHADER_KIND_GEOMETRY;
constexpr uint32_t VERTEX_FOLDING_CHANNEL = 1;
constexpr uint32_t FRAGMENT_FOLDING_CHANNEL = 4;
// A fragment stage's lone folding job takes the first binning index of a
// subpass and leaves the counter alone.
constexpr uint32_t LONE_FRAGMENT_JOB_INDEX = 10;
constexpr uint32_t FS_SBD_BIT = DescLayout::Dsc::AREA_BIT + DescLayout::Dsc::FS_SBD;
constexpr uint32_t REUSE_ALWAYS = 2;
constexpr uint32_t REUSE_BY_VARIANT = 3;
constexpr uint32_t URT_INTERFACE_UBO = 17;
constexpr uint32_t URT_SCRATCH_BLOCK = 18;
constexpr int32_t NO_SET = -1;
constexpr uint32_t COMPUTE_FOLDING_CHANNEL = 2;
constexpr uint32_t SUBPASS_FOLDING_CHANNEL = 4;
constexpr uint32_t INDIRECT_COPY_CHANNEL = 2;
constexpr uint32_t PROTECTED_INDIRECT_COPY_CHANNEL = 10;
constexpr uint32_t COMPUTE_SBD_BIT = 6464;
constexpr uint32_t SUBPASS_SBD_BIT = 9600;
// Units a count keeps: seven bits, minus one, in either write form.
constexpr uint32_t MAX_UNITS = 1U << DescLayout::Rmu::BvsCsRtRmuCount::width;
// An address field keeps the low 32 bits of a table's address (in 16-byte
// units); the high half is the GPU window's, that of the record.
constexpr unsigned WINDOW_SHIFT = 32;
constexpr uint32_t NO_WORKGROUP_COUNT = 0xFFFFFFFF;

// What an address slot of the record keeps of a table: its 16-byte unit
// within the window.  Both write forms store the same value, so a slot's
// bits above the field never carry the window's high half.
uint32_t SlotAddress(uint64_t table)
{
    constexpr uint64_t FIELD_MASK = (uint64_t{1} << DescLayout::Rmu::TcsRmuAddr::width) - 1;
    return static_cast<uint32_t>((table >> ADDRESS_SHIFT) & FIELD_MASK);
}

// A stage's interface uniform buffer (URT index 17): its image is mapped
// at the same address for CPU and GPU.
uint64_t InterfaceOf(const Shader& stage)
{
    return reinterpret_cast<uint64_t>(stage.GetInterfaceUbo().data);
}

// The table's length in 32-byte units: a compiler size that is not a whole
// number of units is rounded up, so that no word the shader reads lies
// past the table.
uint32_t UnitsOf(const EbinInfo& ebin)
{
    return Utils::DivCeil(ebin.registerCount, REGISTERS_PER_COUNT);
}

uint32_t WordsOf(const EbinInfo& ebin)
{
    return UnitsOf(ebin) * REGISTERS_PER_COUNT;
}

// How the stage's slots keep the table: both forms hold 128 units; the
// merged form masks the address to 28 bits, the single-field setters write
// all 32.
enum class SlotForm { MERGED, SINGLE };

bool UnitsFit(uint32_t units, SlotForm)
{
    return units <= MAX_UNITS;
}

// A table crossing a 4 GiB boundary cannot be named by the low half of
// its address.
bool AddressFits(uint64_t table, uint64_t bytes)
{
    return bytes != 0 && (table >> WINDOW_SHIFT) == ((table + bytes - 1) >> WINDOW_SHIFT);
}

// The vertex and fragment form of the reuse test, over the changed-resource
// word (none: every table is rebuilt) and the program's stage flags.
bool StageTableKept(const Shader& stage, const EbinInfo& ebin, const uint32_t* changedResources, uint32_t stageMask)
{
    if (WordsOf(ebin) == 0) {
        return true;
    }
    if (changedResources == nullptr || (stageMask & FORCE_REBUILD) != 0) {
        return false;
    }
    return (*changedResources & stage.GetResourceMask()) == 0;
}

bool ReuseVertexOrFragment(const Shader& stage, const EbinInfo& ebin, const ResourceInfo& info)
{
    return StageTableKept(stage, ebin, info.resourceChangeMask, info.stageMask);
}

// Where the words of a slice's resource start; the last key and its
// address are kept, as the slices of one resource follow each other.
class SliceBase {
public:
    SliceBase(uint64_t interfaceData, const ResourceInfo& info) : m_interfaceData(interfaceData), m_info(info) {}

    uint64_t Get(uint32_t key)
    {
        if (key == m_key) {
            return m_base;
        }
        m_key = key;
        m_base = Resolve(static_cast<int16_t>(key & 0xFFFFU), key >> 16);
        return m_base;
    }

private:
    uint64_t Resolve(int32_t set, uint32_t urt) const
    {
        if (set != NO_SET) {
            // Entry `urt` of the set's constant-buffer descriptors.
            const BoundPipelineInfo* state = m_info.pipelineInfo;
            if (state == nullptr || set < 0 || static_cast<uint32_t>(set) >= BOUND_SET_SLOTS ||
                state->setAddresses[static_cast<uint32_t>(set)] == 0) {
                return 0;
            }
            const uint64_t descriptor =
                state->setAddresses[static_cast<uint32_t>(set)] + uint64_t{urt} * GPU_CSHARP_BYTES;
            return DescLayout::Load<DescLayout::Csharp::Address>(reinterpret_cast<const void*>(descriptor)) +
                   DynamicOffset(*state, static_cast<uint32_t>(set), descriptor);
        }
        if (urt == URT_INTERFACE_UBO) {
            return m_interfaceData;
        }
        if (urt == URT_SCRATCH_BLOCK) {
            return m_info.scratchBlock;
        }
        if (m_info.urtAddresses == nullptr || urt >= m_info.urtAddressCount) {
            return 0;
        }
        return m_info.urtAddresses[urt];
    }

    // A dynamic uniform buffer's descriptor holds the buffer's start; the
    // offset bound with its set is applied where the shader reads it, so
    // the copy of its bytes applies it too.
    uint64_t DynamicOffset(const BoundPipelineInfo& state, uint32_t set, uint64_t descriptor) const
    {
        const void* csharp = reinterpret_cast<const void*>(descriptor);
        if (DescLayout::Load<DescLayout::Csharp::DynOffsetEnable>(csharp) == 0) {
            return 0;
        }
        const PipelineLayout* layout = m_info.pipelineLayout != nullptr ? m_info.pipelineLayout : state.layout;
        if (layout == nullptr) {
            return 0;
        }
        const uint64_t index = uint64_t{DescLayout::Load<DescLayout::Csharp::DynOffsetSetTbIndex>(csharp)} +
                               layout->GetDynOffsetBase(set);
        return index < state.dynamicOffsets.size() ? state.dynamicOffsets[index] : 0;
    }

    uint64_t m_interfaceData;
    const ResourceInfo& m_info;
    uint32_t m_key = UINT32_MAX;
    uint64_t m_base = 0;
};

uint32_t& JobCounter(ResourceInfo& info, uint32_t& fallback)
{
    return info.jobCounter != nullptr ? *info.jobCounter : fallback;
}

constexpr uint32_t FCP_COMMAND_BYTES = DescLayout::FcpCmd::BYTES;
constexpr uint32_t FCP_OUT_COMMAND_BYTES = DescLayout::FcpOutCmd::BYTES;
constexpr uint32_t FCP_CSHARP_BYTES = DescLayout::FcpCsharp::BYTES;

uint64_t PackFcpCsharp(uint64_t address, GpuFcpCsharpCsharpJumpEn jump, uint64_t octawords)
{
    GpuFcpCsharp record{};
    GpuFcpCsharpSetAddress(&record, address);
    GpuFcpCsharpSetCsharpJumpEn(&record, jump);
    GpuFcpCsharpSetSize(&record, octawords);
    uint64_t word = 0;
    (void)memcpy_s(&word, sizeof(word), record.bytes, sizeof(record.bytes));
    return word;
}

// The constant-buffer descriptor a set holds at the entry's index, or
// null when the binding state has no memory for that set.
const GpuCsharp* SetDescriptor(const FcpCsharpTable::Entry& entry, const ConstFoldingDesc& description,
                               uint64_t& address)
{
    if (description.setAddresses == nullptr || entry.set >= description.setCount ||
        description.setAddresses[entry.set] == 0) {
        return nullptr;
    }
    address = description.setAddresses[entry.set] + uint64_t{16} * entry.descriptorIndex;
    return reinterpret_cast<const GpuCsharp*>(address);
}

// One FcpCsharp of the per-job array, by the kind of its source.
ErrorCode FoldingCsharp(const FcpCsharpTable::Entry& entry, const ConstFoldingDesc& description, uint64_t& out)
{
    uint64_t at = 0;
    switch (entry.kind) {
    case FcpCsharpTable::KIND_UNIFORM_REGISTERS:
        out = PackFcpCsharp(description.uniformBlock, GPU_FCP_CSHARP_DIRECT, description.uniformBlockBytes / 16);
        return EC_SUCCESS;
    case FcpCsharpTable::KIND_INTERNAL:
        if (description.apiMode == ApiMode::GLES) {
            const GpuCsharp* csharp = SetDescriptor(entry, description, at);
            if (csharp != nullptr) {
                const uint64_t size = std::min<uint64_t>((GpuCsharpGetSize(csharp) + 15U) & ~uint64_t{15},
                                                         FCP_CSHARP_MAX_BYTES);
                out = PackFcpCsharp(GpuCsharpGetAddress(csharp), GPU_FCP_CSHARP_DIRECT, size / 16);
                return EC_SUCCESS;
            }
            break;
        }
        if (description.internalTable != 0) {
            out = PackFcpCsharp(description.internalTable + uint64_t{16} * entry.descriptorIndex,
                                GPU_FCP_CSHARP_INDIRECT, 0);
            return EC_SUCCESS;
        }
        break;
    case FcpCsharpTable::KIND_DYNAMIC_UNIFORM: {
        const GpuCsharp* csharp = SetDescriptor(entry, description, at);
        if (csharp == nullptr || description.pipelineLayout == nullptr) {
            break;
        }
        const uint32_t index = static_cast<uint32_t>(GpuCsharpGetDynOffsetSetTbIndex(csharp)) +
                               description.pipelineLayout->GetDynOffsetBase(entry.set);
        if (description.dynamicOffsets == nullptr || index >= description.dynamicOffsetCount) {
            break;
        }
        out = PackFcpCsharp(GpuCsharpGetAddress(csharp) + description.dynamicOffsets[index], GPU_FCP_CSHARP_DIRECT,
                            (GpuCsharpGetSize(csharp) + 15U) / 16);
        return EC_SUCCESS;
    }
    case FcpCsharpTable::KIND_DESCRIPTOR:
        if (SetDescriptor(entry, description, at) != nullptr) {
            out = PackFcpCsharp(at, GPU_FCP_CSHARP_INDIRECT, 0);
            return EC_SUCCESS;
        }
        break;
    default:
        break;
    }
    KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Config const folding] No bound data for source kind %u, set %u.",
                   entry.kind, entry.set);
    return EC_FAILURE;
}

// The binding state a folding job of this draw reads: the descriptor-set
// memory and dynamic offsets bound for the pipeline kind at this moment.
// The offsets sit where the bound layout put them, so that layout resolves
// a set's first offset when the program carries none.
void FillFoldingBinding(ConstFoldingDescription& description)
{
    ConstFoldingDesc& binding = description.binding;
    binding.uniformBlock = description.table;
    binding.uniformBlockBytes = description.tableBytes;
    binding.apiMode = description.apiMode;
    if (description.info == nullptr) {
        return;
    }
    binding.pipelineLayout = description.info->pipelineLayout;
    binding.internalTable = description.info->constantBufferTable;
    const BoundPipelineInfo* state = description.info->pipelineInfo;
    if (state != nullptr) {
        binding.setAddresses = state->setAddresses.data();
        binding.setCount = static_cast<uint32_t>(state->setAddresses.size());
        binding.dynamicOffsets = state->dynamicOffsets.data();
        binding.dynamicOffsetCount = static_cast<uint32_t>(state->dynamicOffsets.size());
        if (binding.pipelineLayout == nullptr) {
            binding.pipelineLayout = state->layout;
        }
    }
}

// The three field groups of a folding step: control word and FCP command,
// constant-buffer table and package commands, dependency.
template <typename Encoder>
void WriteFoldingFields(Encoder& encoder, const ConstFoldingNode& node, const ConstFoldingJobInfo& job,
                        uint32_t dependency)
{
    namespace F = DescLayout::Fcp::_Fcp;
    const unsigned raw = static_cast<unsigned>(DescLayout::GetBits(node.fcpRecord.bytes, 0, 32));
    encoder.SetDescHeaderCount(3);
    EncUtil::SetDesc<F::Words01>(encoder, F::Words01::Pack(raw, job.fcpCommandAddress), CommandAreaBit::BJD);
    EncUtil::SetDesc<F::Words23>(encoder, F::Words23::Pack(job.csharpAddress, node.packAddress), CommandAreaBit::BJD);
    GpuJdhSetJobDependencyIndex1Encode(encoder, dependency, CommandAreaBit::BJD);
}

// One folding node as a 32-byte FCP job of its own, emitted on `emit`.
ErrorCode EmitFoldingJob(const ConstFoldingNode& node, const ConstFoldingDescription& description,
                         uint32_t jobIndex, uint32_t dependency, RmuEncoder& emit, CommandMemAllocator& allocator)
{
    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint64_t job = allocator.AllocSameVa(FCP_JOB_BYTES, FCP_JOB_ALIGNMENT, DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (job == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(reinterpret_cast<void*>(job), FCP_JOB_BYTES, 0, FCP_JOB_BYTES);
    JobEncoder encoder(emit.GetCmdList(), reinterpret_cast<void*>(job), FCP_JOB_BYTES, 0);
    ConstFoldingJobInfo jobInfo;
    const ErrorCode result = ConfigConstFoldingFcpInternal(allocator, node, description.binding, jobInfo);
    if (result != EC_SUCCESS) {
        return result;
    }
    WriteFoldingFields(encoder, node, jobInfo, dependency);
    GpuJdhSetJobIndexEncode(encoder, jobIndex, 0);
    emit.Emit(static_cast<int32_t>(description.channel), job, false, "", false);
    return EC_SUCCESS;
}

// The folding description of one stage's new table.
ConstFoldingDescription FoldingFor(ApiMode mode, uint32_t channel, const EbinInfo& ebin, uint64_t table,
                                   ResourceInfo& info)
{
    ConstFoldingDescription description;
    description.info = &info;
    description.table = table;
    description.tableBytes = WordsOf(ebin) * 4;
    description.apiMode = mode;
    FillFoldingBinding(description);
    description.channel = channel;
    return description;
}

// Emits the folding jobs from `node` on, each taking the next index of the
// job counter and waiting for the job before; with `keepLast` the chain's
// last node is left to the caller.  `dependency` carries in the index the
// first job waits for (0 for none) and out the last index emitted.
ErrorCode EmitFoldingChain(const ConstFoldingNode*& node, bool keepLast, const ConstFoldingDescription& description,
                           ResourceInfo& info, RmuEncoder& emit, CommandMemAllocator& allocator,
                           uint32_t& dependency)
{
    uint32_t spare = 0;
    uint32_t& counter = JobCounter(info, spare);
    for (; node != nullptr && !(keepLast && node->next == nullptr); node = node->next) {
        const uint32_t index = counter;
        const ErrorCode result = EmitFoldingJob(*node, description, index, dependency, emit, allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
        ++counter;
        dependency = index;
    }
    return EC_SUCCESS;
}

ErrorCode VertexFolding(const VertexShader& stage, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                        ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    const ConstFoldingNode* node = ebin.constFoldingNode;
    if (node == nullptr) {
        return EC_SUCCESS;
    }
    if (table == 0) {
        // The table did not change, so the values folded for an earlier
        // draw still hold: the binning job stops folding.
        if (merge.pending) {
            encoder.SetDescHeaderCount(1);
            EncUtil::SetDesc<DescLayout::Fcp::_Fcp::Word0>(encoder, 0U, CommandAreaBit::BJD);
            merge.pending = false;
        }
        return EC_SUCCESS;
    }
    const ConstFoldingDescription description =
        FoldingFor(stage.GetApiMode(), VERTEX_FOLDING_CHANNEL, ebin, table, info);
    uint32_t dependency = 0;
    ErrorCode result = EmitFoldingChain(node, true, description, info, encoder, allocator, dependency);
    if (result != EC_SUCCESS) {
        return result;
    }
    // The last step runs in the draw's own binning job, after the others.
    ConstFoldingJobInfo job;
    result = ConfigConstFoldingFcpInternal(allocator, *node, description.binding, job);
    if (result != EC_SUCCESS) {
        return result;
    }
    WriteFoldingFields(encoder, *node, job, dependency);
    merge.pending = true;
    return EC_SUCCESS;
}

// A lone fragment folding job keeps its fixed index, where the deferred
// list starts its own counting; a second one in the same list would share
// it, and the job chain would not tell them apart.  Debug builds report it.
void NoteLoneJobList([[maybe_unused]] RmuEncoder& emit, [[maybe_unused]] ConstFoldingMergeInfo& merge)
{
#ifndef NDEBUG
    const CommandListPool* pool = emit.GetCmdList();
    const void* list = pool != nullptr ? pool->GetEmitInfo().lastEmitList : nullptr;
    if (list == nullptr) {
        return;
    }
    if (list == merge.loneJobList) {
        DescLayout::NoteMisfit();
        KREL_LOG_ERROR(LOG_MODULE_CORE, "Folding job index %u is taken twice in one deferred job list.",
                       LONE_FRAGMENT_JOB_INDEX);
    }
    merge.loneJobList = list;
#endif
}

// The fragment and subpass-shading form: every job goes to the deferred
// list, which runs with the subpass's deferred work.
ErrorCode DeferredFolding(ApiMode mode, uint32_t channel, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                          ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    const ConstFoldingNode* node = ebin.constFoldingNode;
    if (node == nullptr || table == 0) {
        return EC_SUCCESS;
    }
    RmuEncoder& emit = merge.encoder != nullptr ? *static_cast<RmuEncoder*>(merge.encoder) : encoder;
    const ConstFoldingDescription description = FoldingFor(mode, channel, ebin, table, info);
    if (node->next == nullptr) {
        const ErrorCode result = EmitFoldingJob(*node, description, LONE_FRAGMENT_JOB_INDEX, 0, emit, allocator);
        NoteLoneJobList(emit, merge);
        return result;
    }
    uint32_t dependency = 0;
    return EmitFoldingChain(node, false, description, info, emit, allocator, dependency);
}

ErrorCode FragmentFolding(const FragmentShader& stage, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                          ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    return DeferredFolding(stage.GetApiMode(), FRAGMENT_FOLDING_CHANNEL, ebin, table, encoder, info, allocator,
                           merge);
}

// The compute form: every node is a job of its own on the main list, each
// waiting for the one before (the first for the indirect-count copy when
// there is one), and the compute job waits for the last.
ErrorCode ComputeFolding(ApiMode mode, const EbinInfo& ebin, uint64_t table, bool afterIndirectCopy,
                         RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator)
{
    const ConstFoldingNode* node = ebin.constFoldingNode;
    if (node == nullptr || table == 0) {
        return EC_SUCCESS;
    }
    const ConstFoldingDescription description = FoldingFor(mode, COMPUTE_FOLDING_CHANNEL, ebin, table, info);
    uint32_t spare = 0;
    uint32_t dependency = afterIndirectCopy ? JobCounter(info, spare) - 1 : 0;
    const ErrorCode result = EmitFoldingChain(node, false, description, info, encoder, allocator, dependency);
    if (result != EC_SUCCESS) {
        return result;
    }
    encoder.SetDescHeaderCount(1);
    GpuJdhSetJobDependencyIndex1Encode(encoder, dependency, CommandAreaBit::CJD);
    return EC_SUCCESS;
}

template <typename F>
void SetMerged(RmuImage& image, uint32_t value)
{
    GpuRmuSetMergedEncode<F>(image, value, 0);
}

// The slots each stage kind's table takes in the RMU descriptor, one writer
// per kind, shared by the recorded and the at-once builds.
//
// The vertex stage's table: the binning stage's, and the rendering and
// auxiliary stages' where the stage has them.
void WriteStageTable(RmuImage& image, const VertexShader& vertex, const EbinInfo& ebin, uint64_t table)
{
    namespace R = DescLayout::Rmu;
    const uint32_t count = UnitsOf(ebin);
    const uint32_t address = SlotAddress(table);
    SetMerged<R::BvsCsRtRmuCount>(image, count);
    SetMerged<R::BvsCsRtRmuAddr>(image, address);
    if (vertex.HasRenderingVariant()) {
        SetMerged<R::VsRmuCount>(image, count);
        SetMerged<R::VsRmuAddr>(image, address);
    }
    if (vertex.GetAvsStatus()) {
        SetMerged<R::AvsRmuCount>(image, count);
        SetMerged<R::AvsRmuAddr>(image, address);
    }
}

void WriteStageTable(RmuImage& image, const TessellationControlShader&, const EbinInfo& ebin, uint64_t table)
{
    GpuRmuSetTcsRmuCountEncode(image, UnitsOf(ebin), 0);
    GpuRmuSetTcsRmuAddrEncode(image, SlotAddress(table), 0);
}

// The tessellation-evaluation stage's table, which is also the rendering
// vertex stage's in its rendering variant.
void WriteStageTable(RmuImage& image, const TessellationEvaluationShader& stage, const EbinInfo& ebin,
                     uint64_t table)
{
    const unsigned count = UnitsOf(ebin);
    const unsigned address = SlotAddress(table);
    GpuRmuSetTesRmuAddrEncode(image, address, 0);
    GpuRmuSetTesRmuCountEncode(image, count, 0);
    if (stage.renderingVariant) {
        GpuRmuSetVsRmuAddrEncode(image, address, 0);
        GpuRmuSetVsRmuCountEncode(image, count, 0);
    }
}

void WriteStageTable(RmuImage& image, const FragmentShader&, const EbinInfo& ebin, uint64_t table)
{
    SetMerged<DescLayout::Rmu::FsRmuCount>(image, UnitsOf(ebin));
    SetMerged<DescLayout::Rmu::FsRmuAddr>(image, SlotAddress(table));
}

void WriteStageTable(RmuImage& image, const ComputeShader&, const EbinInfo& ebin, uint64_t table)
{
    SetMerged<DescLayout::Rmu::BvsCsRtRmuCount>(image, UnitsOf(ebin));
    SetMerged<DescLayout::Rmu::BvsCsRtRmuAddr>(image, SlotAddress(table));
}

void WriteStageTable(RmuImage& image, const SubpassShadingShader&, const EbinInfo& ebin, uint64_t table)
{
    GpuRmuSetFcsRmuCountEncode(image, UnitsOf(ebin), 0);
    GpuRmuSetFcsRmuAddrEncode(image, SlotAddress(table), 0);
}

// How each stage kind's slots keep its table: the vertex, fragment and
// compute stages in the merged form, every other stage with the
// single-field setters.
template <typename Stage>
constexpr SlotForm SLOT_FORM = std::is_same_v<Stage, VertexShader> || std::is_same_v<Stage, FragmentShader> ||
                                       std::is_same_v<Stage, ComputeShader>
                                   ? SlotForm::MERGED
                                   : SlotForm::SINGLE;

void ClearChangedResources(ResourceInfo& info)
{
    if (info.resourceChangeMask != nullptr) {
        *info.resourceChangeMask = 0;
    }
}

}  // namespace

ErrorCode ConfigConstFoldingFcpInternal(CommandMemAllocator& allocator, const ConstFoldingNode& node,
                                        const ConstFoldingDesc& description, ConstFoldingJobInfo& job)
{
    const uint32_t n = node.csharpTable.GetCount();
    const uint32_t m = node.outputCount;
    const uint32_t outputsAt = FCP_COMMAND_BYTES;
    const uint32_t csharpAt = (outputsAt + m * FCP_OUT_COMMAND_BYTES + 15U) & ~15U;
    const uint32_t bytes = csharpAt + n * FCP_CSHARP_BYTES;
    // The descriptors are worked out before anything is allocated, so that
    // a source the binding state cannot serve leaves no half-written block.
    uint64_t csharp[FcpCsharpTable::CAPACITY] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const ErrorCode result = FoldingCsharp(node.csharpTable[i], description, csharp[i]);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    const DevMemAllocInfo sysCache = SysCacheInfo();
    const uint64_t block = allocator.AllocSameVa(bytes, 16, DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (block == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    auto* base = reinterpret_cast<uint8_t*>(block);
    (void)memset_s(base, bytes, 0, bytes);
    for (uint32_t i = 0; i < n; ++i) {
        (void)memcpy_s(base + csharpAt + i * FCP_CSHARP_BYTES, FCP_CSHARP_BYTES, &csharp[i], FCP_CSHARP_BYTES);
    }
    for (uint32_t i = 0; i < m; ++i) {
        GpuFcpOutCmd command = node.outputCommands[i];
        GpuFcpOutCmdSetDmaOutAddr(&command, description.uniformBlock / 16 + node.outputOffsets[i]);
        (void)memcpy_s(base + outputsAt + i * FCP_OUT_COMMAND_BYTES, FCP_OUT_COMMAND_BYTES, command.bytes,
                       FCP_OUT_COMMAND_BYTES);
    }
    GpuFcpCmd command = node.fcpCommand;
    GpuFcpCmdSetOutputCmdAddr(&command, block + outputsAt);
    (void)memcpy_s(base, FCP_COMMAND_BYTES, command.bytes, FCP_COMMAND_BYTES);
    job.fcpCommandAddress = block;
    job.csharpAddress = block + csharpAt;
    return EC_SUCCESS;
}

BoundPipelineInfo& BuildStateOf(ResourceInfo& info, UnboundState& room)
{
    return info.pipelineInfo != nullptr ? *info.pipelineInfo : room.Make();
}

bool AfIsEnabled(const AdvancedTextureFilterInfo* filter, const BoundPipelineInfo& state)
{
    if (filter == nullptr) {
        return false;
    }
    // Mode 3 filters unless the bound variant was built with the filter
    // feature switched off (status 1).
    return filter->reuseMode == REUSE_ALWAYS ||
           (filter->reuseMode == REUSE_BY_VARIANT &&
            GetFeatureStatus(state.variant, VARIANT_FEATURE_ADVANCED_FILTER) != AF_STATUS_PLAIN);
}

bool AfsharpIsDirty(const AdvancedTextureFilterInfo* filter, const BoundPipelineInfo& state)
{
    return AfIsEnabled(filter, state) || state.afsharpWritten;
}

void UpdateAfsharp(RmuEncoder& encoder, uint64_t table, const AdvancedTextureFilterInfo* filter,
                   BoundPipelineInfo& state, unsigned sbdBit)
{
    using Afsharp = DescLayout::Sbd::Afsharp;
    if (AfIsEnabled(filter, state)) {
        const unsigned address = static_cast<unsigned>((table + filter->param0) / FILTER_ADDRESS_UNIT);
        encoder.SetDescHeaderCount(1);
        EncUtil::SetDesc<Afsharp>(encoder, Afsharp::Pack(address, filter->param1), sbdBit);
        state.afsharpWritten = true;
    } else if (state.afsharpWritten) {
        encoder.SetDescHeaderCount(1);
        EncUtil::SetDesc<Afsharp>(encoder, Afsharp::Pack(0U, 1U), sbdBit);
        state.afsharpWritten = false;
    }
}

namespace {

// Copy commands a slice takes: one per 65,535 bytes, and one for a slice of
// 0 bytes (a copy of nothing).
uint64_t CopiesOf(uint64_t size)
{
    return size == 0 ? 1 : Utils::DivCeil(size, uint64_t{CQ::MAX_COPY_BYTES});
}

// Writes the copies of one slice into `at`, which has room for
// CopiesOf(size) commands.
uint32_t* PutCopies(uint32_t* at, uint64_t destination, uint64_t source, uint64_t size)
{
    do {
        const uint64_t n = std::min<uint64_t>(size, CQ::MAX_COPY_BYTES);
        const std::array<uint32_t, M2M_WORDS> copy =
            CQ::M2MWords(M2M_SUB_CHANNEL, destination, source, static_cast<unsigned>(n));
        (void)memcpy_s(at, M2M_WORDS * sizeof(uint32_t), copy.data(), M2M_WORDS * sizeof(uint32_t));
        at += M2M_WORDS;
        destination += n;
        source += n;
        size -= n;
    } while (size != 0);
    return at;
}

// Whether a slice may be copied: one reaching past the table would copy
// over whatever command memory follows it, and one whose resource has no
// memory would read address 0.
bool SliceFits(const RmuSlice& slice, uint64_t tableBytes, uint64_t source)
{
    return slice.size > 0 && uint64_t{slice.rmuOffset} + static_cast<uint64_t>(slice.size) <= tableBytes &&
           source != 0;
}

// A stage's table in command memory, one the stage's slots can name: the
// shared first steps of every build form.  `cache` is the allocation info,
// or null for the allocator's default.
ErrorCode AllocTable(const EbinInfo& ebin, uint32_t alignment, SlotForm form, const DevMemAllocInfo* cache,
                     CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    if (!UnitsFit(UnitsOf(ebin), form)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Resource mapping table of %u registers exceeds the %u its count can describe.",
                       ebin.registerCount, MAX_UNITS * 8);
    }
    const uint64_t bytes = uint64_t{WordsOf(ebin)} * 4;
    const uint64_t address = allocator.AllocSameVa(bytes, alignment, DEV_MEM_TYPE_CMD_SAME_VA, cache);
    if (address == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    if (!AddressFits(address, bytes)) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Resource mapping table at 0x%llx crosses the 4 GiB window its address field names.",
                       static_cast<unsigned long long>(address));
    }
    table = address;
    return EC_SUCCESS;
}

ErrorCode AllocStageTable(const EbinInfo& ebin, bool filterEnabled, SlotForm form, CommandMemAllocator& allocator,
                          uint64_t& table)
{
    const DevMemAllocInfo sysCache = SysCacheInfo();
    return AllocTable(ebin, filterEnabled ? FILTER_TABLE_ALIGNMENT : TABLE_ALIGNMENT, form, &sysCache, allocator,
                      table);
}

ErrorCode BuildTable(uint64_t interfaceData, const EbinInfo& ebin, bool reuse, bool filterEnabled, SlotForm form,
                     RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    if (reuse || UnitsOf(ebin) == 0) {
        return EC_SUCCESS;
    }
    uint64_t address = 0;
    const ErrorCode result = AllocStageTable(ebin, filterEnabled, form, allocator, address);
    if (result != EC_SUCCESS) {
        return result;
    }
    const uint64_t bytes = uint64_t{WordsOf(ebin)} * 4;
    const uint32_t slices = ebin.rmuSlices != nullptr ? ebin.rmuSliceCount : 0;
    // The reservation covers the copies of every slice; a slice that may
    // not be copied keeps its five reserved words as no-ops, as the form
    // filled at once skips it.
    SliceBase base(interfaceData, info);
    uint64_t copies = 0;
    for (uint32_t i = 0; i < slices; ++i) {
        const RmuSlice& slice = ebin.rmuSlices[i];
        copies += SliceFits(slice, bytes, base.Get(slice.key)) ? CopiesOf(static_cast<uint64_t>(slice.size)) : 1;
    }
    CommandListPool* pool = encoder.GetCmdList();
    uint32_t* words =
        copies != 0 && copies <= UINT32_MAX / M2M_WORDS && pool != nullptr
            ? pool->Reserve(static_cast<uint32_t>(copies * M2M_WORDS))
            : nullptr;
    if (words != nullptr) {
        for (uint32_t i = 0; i < slices; ++i) {
            const RmuSlice& slice = ebin.rmuSlices[i];
            const uint64_t source = base.Get(slice.key);
            if (SliceFits(slice, bytes, source)) {
                words = PutCopies(words, address + slice.rmuOffset, source + slice.sourceOffset,
                                  static_cast<uint64_t>(slice.size));
            } else {
                (void)memset_s(words, M2M_WORDS * sizeof(uint32_t), 0, M2M_WORDS * sizeof(uint32_t));
                words += M2M_WORDS;
            }
        }
    }
    table = address;
    return EC_SUCCESS;
}

// The same table filled by the CPU at once: each slice is copied now from
// the memory at its source, which the caller filled in full beforehand.
// A slice reaching past the table is dropped, as in the recorded form.
ErrorCode BuildStageTableNow(uint64_t interfaceData, const EbinInfo& ebin, bool filterEnabled, SlotForm form,
                             const ResourceInfo& info, CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    const uint64_t bytes = uint64_t{WordsOf(ebin)} * 4;
    if (bytes == 0) {
        return EC_SUCCESS;
    }
    uint64_t address = 0;
    const ErrorCode result = AllocStageTable(ebin, filterEnabled, form, allocator, address);
    if (result != EC_SUCCESS) {
        return result;
    }
    (void)memset_s(reinterpret_cast<void*>(address), bytes, 0, bytes);
    const uint32_t slices = ebin.rmuSlices != nullptr ? ebin.rmuSliceCount : 0;
    SliceBase base(interfaceData, info);
    for (uint32_t i = 0; i < slices; ++i) {
        const RmuSlice& slice = ebin.rmuSlices[i];
        if (slice.size <= 0 || uint64_t{slice.rmuOffset} + static_cast<uint64_t>(slice.size) > bytes) {
            continue;
        }
        const uint64_t source = base.Get(slice.key);
        if (source == 0) {
            continue;
        }
        if (memcpy_s(reinterpret_cast<void*>(address + slice.rmuOffset), bytes - slice.rmuOffset,
                     reinterpret_cast<const void*>(source + slice.sourceOffset),
                     static_cast<size_t>(slice.size)) != 0) {
            return EC_RESERVED_4;
        }
    }
    table = address;
    return EC_SUCCESS;
}

}  // namespace

namespace {

// The folding jobs each stage with a filter table runs once its table's
// copies are written; each does nothing without a table or a node.
ErrorCode StageFolding(const FragmentShader& stage, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                       ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    return FragmentFolding(stage, ebin, table, encoder, info, allocator, merge);
}

ErrorCode StageFolding(const SubpassShadingShader& stage, const EbinInfo& ebin, uint64_t table,
                       RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                       ConstFoldingMergeInfo& merge)
{
    return DeferredFolding(stage.GetApiMode(), SUBPASS_FOLDING_CHANNEL, ebin, table, encoder, info, allocator,
                           merge);
}

// The compute stage's jobs wait for the indirect group counts' copy into
// the table when the dispatch has one.
ErrorCode StageFolding(const ComputeShader& stage, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                       ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo&)
{
    if (table == 0) {
        return EC_SUCCESS;
    }
    bool copied = false;
    if (info.indirectAddress != 0) {
        const ErrorCode result = BuildDispatchIndirectUniform(stage, encoder, table, info, allocator, copied);
        if (result != EC_SUCCESS) {
            return result;
        }
    }
    return ComputeFolding(stage.GetApiMode(), ebin, table, copied, encoder, info, allocator);
}

// One path for the stages whose table may hold an advanced-texture-filter
// table (fragment, compute, subpass shading): the table, its folding jobs,
// its slots and the filter fields of the stage's binding descriptor at
// sbdBit.  A stage without registers points the filter fields at none; a
// reused table leaves them alone.  `table` is the table built, or 0.
template <typename Stage>
ErrorCode BuildFilteredStage(const Stage& stage, bool reuse, unsigned sbdBit, GpuRmu& rmu, RmuEncoder& encoder,
                             ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge,
                             uint64_t& table)
{
    UnboundState room;
    BoundPipelineInfo& state = BuildStateOf(info, room);
    const EbinInfo& ebin = stage.GetEbinInfo(state.variant);
    const AdvancedTextureFilterInfo* filter = stage.GetAdvancedTextureFilterInfo();
    ErrorCode result = BuildTable(InterfaceOf(stage), ebin, reuse, AfIsEnabled(filter, state), SLOT_FORM<Stage>,
                                  encoder, info, allocator, table);
    if (result != EC_SUCCESS) {
        return result;
    }
    result = StageFolding(stage, ebin, table, encoder, info, allocator, merge);
    if (result != EC_SUCCESS) {
        return result;
    }
    if (table != 0) {
        RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
        WriteStageTable(image, stage, ebin, table);
        UpdateAfsharp(encoder, table, filter, state, sbdBit);
    } else if (WordsOf(ebin) == 0) {
        UpdateAfsharp(encoder, 0, filter, state, sbdBit);
    }
    return EC_SUCCESS;
}

}  // namespace

ErrorCode BuildFragmentRmu(const FragmentShader& fragment, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                           CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    UnboundState room;
    const EbinInfo& ebin = fragment.GetEbinInfo(BuildStateOf(info, room).variant);
    uint64_t table = 0;
    return BuildFilteredStage(fragment, ReuseVertexOrFragment(fragment, ebin, info), FS_SBD_BIT, rmu, encoder, info,
                              allocator, merge, table);
}

ErrorCode BuildGraphicsRmu(const GraphicsStages& stages, uint32_t programStageMask, GpuRmu& rmu,
                           RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                           ConstFoldingMergeInfo& merge)
{
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    UnboundState room;
    const uint32_t variant = BuildStateOf(info, room).variant;

    if (const VertexShader* vertex = stages.vertex; vertex != nullptr) {
        const EbinInfo& ebin = vertex->GetEbinInfo(variant);
        uint64_t table = 0;
        ErrorCode result = BuildTable(InterfaceOf(*vertex), ebin, ReuseVertexOrFragment(*vertex, ebin, info),
                                      false, SlotForm::MERGED, encoder, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = VertexFolding(*vertex, ebin, table, encoder, info, allocator, merge);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            WriteStageTable(image, *vertex, ebin, table);
            if (info.xfbRmuSlot != nullptr) {
                *info.xfbRmuSlot = table;
            }
        }
    }

    if (const FragmentShader* fragment = stages.fragment; fragment != nullptr) {
        const ErrorCode result = BuildFragmentRmu(*fragment, rmu, encoder, info, allocator, merge);
        if (result != EC_SUCCESS) {
            return result;
        }
    }

    if (programStageMask == VERTEX_AND_FRAGMENT) {
        ClearChangedResources(info);
        return EC_SUCCESS;
    }
    if ((programStageMask & TESS_CONTROL_BIT) != 0) {
        if (stages.tessControl != nullptr) {
            const ErrorCode result = stages.tessControl->BuildRmu(rmu, encoder, info, allocator, &merge);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (stages.tessEvaluation != nullptr) {
            const ErrorCode result = stages.tessEvaluation->BuildRmu(rmu, encoder, info, allocator, &merge);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    ClearChangedResources(info);
    encoder.Barrier(CQ::BARRIER_AFTER_M2M);
    return EC_SUCCESS;
}

bool GraphicsRmuIsCurrent(const GraphicsStages& stages, uint32_t programStageMask, const BoundPipelineInfo& state,
                          uint32_t changedResources, const ConstFoldingMergeInfo& merge)
{
    const VertexShader* vertex = stages.vertex;
    const FragmentShader* fragment = stages.fragment;
    // Tessellation builders and a forced rebuild end every build with work
    // of their own.
    if (programStageMask != VERTEX_AND_FRAGMENT || vertex == nullptr || fragment == nullptr) {
        return false;
    }
    const EbinInfo& vertexEbin = vertex->GetEbinInfo(state.variant);
    const EbinInfo& fragmentEbin = fragment->GetEbinInfo(state.variant);
    // A pending folding step is switched off by the next build, and a
    // fragment stage without a table has its filter fields written.
    return StageTableKept(*vertex, vertexEbin, &changedResources, programStageMask) &&
           StageTableKept(*fragment, fragmentEbin, &changedResources, programStageMask) &&
           !(merge.pending && vertexEbin.constFoldingNode != nullptr) &&
           (WordsOf(fragmentEbin) != 0 || !AfsharpIsDirty(fragment->GetAdvancedTextureFilterInfo(), state));
}

bool GraphicsTablesAreCurrent(const Program& program, const BoundPipelineInfo& state, uint32_t changedResources,
                              const ConstFoldingMergeInfo& merge)
{
    const ProgramInfo& programInfo = program.GetInfo();
    if ((state.setChangedMask & programInfo.descriptorSetMask) != 0) {
        return false;
    }
    GraphicsStages stages;
    stages.vertex = program.GetGraphicShader<VertexShader>();
    stages.fragment = program.GetGraphicShader<FragmentShader>();
    return GraphicsSbdIsCurrent(stages, state) &&
           GraphicsRmuIsCurrent(stages, programInfo.stageMask, state, changedResources, merge);
}

void GraphicsTableInputs(const Program& program, const BoundPipelineInfo& state, uint32_t& resourceMask,
                         uint32_t& setMask)
{
    resourceMask = 0;
    setMask = program.GetInfo().descriptorSetMask;
    const VertexShader* vertex = program.GetGraphicShader<VertexShader>();
    const FragmentShader* fragment = program.GetGraphicShader<FragmentShader>();
    if (vertex != nullptr && WordsOf(vertex->GetEbinInfo(state.variant)) != 0) {
        resourceMask |= vertex->GetResourceMask();
    }
    if (fragment != nullptr) {
        if (WordsOf(fragment->GetEbinInfo(state.variant)) != 0) {
            resourceMask |= fragment->GetResourceMask();
        }
        const PrefetchTextureInfo& prefetch = fragment->GetInfo(state.variant).prefetchResources;
        setMask |= prefetch.textureSetMask | prefetch.samplerSetMask;
    }
}

namespace {

// One stage's table built at once, and its slots; a program without the
// stage builds nothing.
template <typename Stage>
ErrorCode BuildStageNow(const Stage* stage, bool filterEnabled, RmuImage& image, const ResourceInfo& info,
                        CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    if (stage == nullptr) {
        return EC_SUCCESS;
    }
    const EbinInfo& ebin = stage->GetEbinInfo(0);
    const ErrorCode result =
        BuildStageTableNow(InterfaceOf(*stage), ebin, filterEnabled, SLOT_FORM<Stage>, info, allocator, table);
    if (result == EC_SUCCESS && table != 0) {
        WriteStageTable(image, *stage, ebin, table);
    }
    return result;
}

// The tessellation stages' tables: the generic reuse test never keeps a
// table that has registers, and no filter or folding step reads one.
template <typename Stage>
ErrorCode BuildTessellationRmu(const Stage& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                               CommandMemAllocator& allocator)
{
    const uint32_t variant = info.pipelineInfo != nullptr ? info.pipelineInfo->variant : 0;
    const EbinInfo& ebin = stage.GetEbinInfo(variant);
    uint64_t table = 0;
    const ErrorCode result =
        BuildTable(InterfaceOf(stage), ebin, false, false, SLOT_FORM<Stage>, encoder, info, allocator, table);
    if (result != EC_SUCCESS || table == 0) {
        return result;
    }
    if constexpr (std::is_same_v<Stage, TessellationEvaluationShader>) {
        // The evaluation stage is the last before the rasteriser in every
        // draw that has one (a geometry stage's capture names its own
        // table), so its table takes the slot the capture copies read,
        // whether or not it also runs as the rendering vertex stage.
        if (info.xfbRmuSlot != nullptr) {
            *info.xfbRmuSlot = table;
        }
    }
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    WriteStageTable(image, stage, ebin, table);
    return EC_SUCCESS;
}

}  // namespace

ErrorCode BuildRmuNow(const Program& program, GpuRmu& rmu, ResourceInfo& info, CommandMemAllocator& allocator)
{
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    uint64_t table = 0;
    ErrorCode result =
        BuildStageNow(program.GetGraphicShader<VertexShader>(), false, image, info, allocator, table);
    if (result == EC_SUCCESS) {
        result = BuildStageNow(program.GetGraphicShader<TessellationControlShader>(), false, image, info, allocator,
                               table);
    }
    if (result == EC_SUCCESS) {
        result = BuildStageNow(program.GetGraphicShader<TessellationEvaluationShader>(), false, image, info,
                               allocator, table);
    }
    if (const FragmentShader* fragment = program.GetGraphicShader<FragmentShader>(); result == EC_SUCCESS) {
        const bool filter =
            fragment != nullptr && AfIsEnabled(fragment->GetAdvancedTextureFilterInfo(), BoundPipelineInfo{});
        result = BuildStageNow(fragment, filter, image, info, allocator, table);
    }
    if (const ComputeShader* compute = program.GetComputeShader(); result == EC_SUCCESS) {
        result = BuildStageNow(compute, false, image, info, allocator, table);
        if (result == EC_SUCCESS && table != 0) {
            info.tableAddress = table;
            info.tableSize = WordsOf(compute->GetEbinInfo(0)) * 4;
        }
    }
    if (result == EC_SUCCESS) {
        result = BuildStageNow(program.GetSubpassShadingShader(), false, image, info, allocator, table);
    }
    return result;
}

// ---- the compute and subpass-shading stages ---------------------------------------------------

ErrorCode BuildDispatchIndirectUniform(const ComputeShader& stage, RmuEncoder& encoder, uint64_t table,
                                       ResourceInfo& info, CommandMemAllocator& allocator, bool& emitted)
{
    emitted = false;
    const uint32_t variant = info.pipelineInfo != nullptr ? info.pipelineInfo->variant : 0;
    const ComputeShaderInfo& record = stage.GetInfo(variant);
    // A run of 0 bytes would emit no job, and the compute job would wait
    // for an index its chain never emits.
    if (record.numWorkgroupsOffset == NO_WORKGROUP_COUNT || record.numWorkgroupsSize == 0) {
        return EC_SUCCESS;
    }
    const uint64_t tableBytes = uint64_t{WordsOf(stage.GetEbinInfo(variant))} * 4;
    if (uint64_t{record.numWorkgroupsOffset} + record.numWorkgroupsSize > tableBytes) {
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "Work group counts at %u (%llu bytes) lie outside the %llu-byte resource mapping table.",
                       record.numWorkgroupsOffset, static_cast<unsigned long long>(record.numWorkgroupsSize),
                       static_cast<unsigned long long>(tableBytes));
    }
    CommandListPool* pool = encoder.GetCmdList();
    if (pool == nullptr) {
        return EC_FAILURE;
    }
    uint32_t spare = 0;
    uint32_t& counter = JobCounter(info, spare);
    JobEmitInfo emit;
    emit.channel = static_cast<int32_t>(info.isProtected ? PROTECTED_INDIRECT_COPY_CHANNEL : INDIRECT_COPY_CHANNEL);
    emit.jobIndex = counter;
    const Fcp::Dma copy(table + record.numWorkgroupsOffset, info.indirectAddress, record.numWorkgroupsSize, "");
    const ErrorCode result = copy.Emit(allocator, *pool, emit);
    if (result != EC_SUCCESS) {
        return result;
    }
    encoder.SetDescHeaderCount(1);
    GpuJdhSetJobDependencyIndex1Encode(encoder, counter, CommandAreaBit::CJD);
    ++counter;
    emitted = true;
    return EC_SUCCESS;
}

ErrorCode BuildRmu(const ComputeShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    uint64_t table = 0;
    const ErrorCode result =
        BuildFilteredStage(stage, false, COMPUTE_SBD_BIT, rmu, encoder, info, allocator, merge, table);
    if (result != EC_SUCCESS || table == 0) {
        return result;
    }
    if (info.xfbRmuSlot != nullptr) {
        *info.xfbRmuSlot = table;
    }
    // The splitter copies this table for every further job of the dispatch.
    info.tableAddress = table;
    UnboundState room;
    info.tableSize = WordsOf(stage.GetEbinInfo(BuildStateOf(info, room).variant)) * 4;
    return EC_SUCCESS;
}

ErrorCode BuildRmu(const SubpassShadingShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    uint64_t table = 0;
    return BuildFilteredStage(stage, false, SUBPASS_SBD_BIT, rmu, encoder, info, allocator, merge, table);
}

// ---- the geometry-emulation passes ------------------------------------------------------------

ErrorCode BuildGeometryRmuInternal(RmuEncoder& encoder, ResourceInfo& info, uint64_t table,
                                   const RmuSliceInfo& slices, uint64_t interfaceData)
{
    BoundPipelineInfo* state = info.pipelineInfo;
    const uint8_t* override = state != nullptr ? state->overrideCsharpTable : nullptr;
    CommandListPool* pool = encoder.GetCmdList();
    for (uint32_t i = 0; pool != nullptr && slices.slices != nullptr && i < slices.count; ++i) {
        const RmuSlice& slice = slices.slices[i];
        const int32_t set = slice.GetSet();
        const uint32_t urt = slice.GetUrtIndex();
        uint64_t base = 0;
        if (set != NO_SET && override != nullptr) {
            base = DescLayout::Load<DescLayout::Csharp::Address>(override + uint64_t{urt} * GPU_CSHARP_BYTES);
        } else {
            // Each slice resolves its source anew.
            base = SliceBase(interfaceData, info).Get(slice.key);
        }
        // As in the shared build, a slice reaching past the table or
        // reading a resource without memory is not copied.
        if (slice.size < 0 || uint64_t{slice.rmuOffset} + static_cast<uint64_t>(slice.size) > slices.size ||
            base == 0) {
            continue;
        }
        uint64_t destination = table + slice.rmuOffset;
        uint64_t source = base + slice.sourceOffset;
        uint64_t left = static_cast<uint64_t>(slice.size);
        do {
            const uint64_t n = std::min<uint64_t>(left, CQ::MAX_COPY_BYTES);
            const std::array<uint32_t, M2M_WORDS> copy =
                CQ::M2MWords(M2M_SUB_CHANNEL, destination, source, static_cast<unsigned>(n));
            pool->PutWords(copy.data(), M2M_WORDS);
            destination += n;
            source += n;
            left -= n;
        } while (left != 0);
    }
    if (state != nullptr) {
        state->overrideCsharpTable = nullptr;
    }
    encoder.Barrier(CQ::BARRIER_AFTER_M2M);
    return EC_SUCCESS;
}

namespace {

// Which slots of the record a geometry pass writes, and whether its table
// is also the one transform feedback patches.
enum class PassSlots { BINNING, RENDERING };

ErrorCode BuildGeometryPass(const GeometryShader& stage, const EbinInfo& pass, bool zeroFill, PassSlots slots,
                            bool keepTable, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                            CommandMemAllocator& allocator)
{
    const uint32_t units = UnitsOf(pass);
    if (units == 0) {
        return EC_SUCCESS;
    }
    uint64_t table = 0;
    ErrorCode result = AllocTable(pass, TABLE_ALIGNMENT, SlotForm::SINGLE, nullptr, allocator, table);
    if (result != EC_SUCCESS) {
        return result;
    }
    const uint32_t bytes = WordsOf(pass) * 4;
    if (zeroFill) {
        (void)memset_s(reinterpret_cast<void*>(table), bytes, 0, bytes);
    }
    const RmuSliceInfo slices{pass.rmuSlices, pass.rmuSlices != nullptr ? pass.rmuSliceCount : 0, bytes};
    result = BuildGeometryRmuInternal(encoder, info, table, slices, InterfaceOf(stage));
    if (result != EC_SUCCESS) {
        return result;
    }
    encoder.Barrier(CQ::BARRIER_AFTER_M2M);
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    const unsigned address = SlotAddress(table);
    if (slots == PassSlots::RENDERING) {
        GpuRmuSetVsRmuCountEncode(image, units, 0);
        GpuRmuSetVsRmuAddrEncode(image, address, 0);
    } else {
        GpuRmuSetBvsCsRtRmuCountEncode(image, units, 0);
        GpuRmuSetBvsCsRtRmuAddrEncode(image, address, 0);
    }
    if (keepTable && info.xfbRmuSlot != nullptr) {
        *info.xfbRmuSlot = table;
    }
    return EC_SUCCESS;
}

}  // namespace

ErrorCode BuildCs2Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator)
{
    return BuildGeometryPass(stage, stage.m_cs2EbinInfo, false, PassSlots::BINNING, false, rmu, encoder, info, allocator);
}

ErrorCode BuildCs3Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator)
{
    return BuildGeometryPass(stage, stage.m_cs3EbinInfo, false, PassSlots::BINNING, false, rmu, encoder, info, allocator);
}

ErrorCode BuildCbvsRmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                       CommandMemAllocator& allocator)
{
    return BuildGeometryPass(stage, stage.m_bvsEbinInfo, true, PassSlots::BINNING, true, rmu, encoder, info, allocator);
}

ErrorCode BuildCrvsRmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                       CommandMemAllocator& allocator)
{
    return BuildGeometryPass(stage, stage.m_rvsEbinInfo, false, PassSlots::RENDERING, true, rmu, encoder, info,
                             allocator);
}

ErrorCode BuildCs4Rmu(const GeometryShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                      CommandMemAllocator& allocator)
{
    const EbinInfo& ebin = stage.GetNonVariantEbinInfo();
    uint64_t table = 0;
    const ErrorCode result =
        BuildTable(InterfaceOf(stage), ebin, false, false, SlotForm::SINGLE, encoder, info, allocator, table);
    if (result != EC_SUCCESS || table == 0) {
        return result;
    }
    encoder.Barrier(CQ::BARRIER_AFTER_M2M);
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    GpuRmuSetBvsCsRtRmuCountEncode(image, UnitsOf(ebin), 0);
    GpuRmuSetBvsCsRtRmuAddrEncode(image, SlotAddress(table), 0);
    return EC_SUCCESS;
}

// ---- the program walk -----------------------------------------------------------------------

template <PipelineKind K, typename P>
ErrorCode BuildProgramRmu(const P& program, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                          CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    const PipelineKind kind = K == PIPELINE_KIND_NONE ? static_cast<PipelineKind>(program.GetPipelineKind()) : K;
    if (kind == PIPELINE_KIND_COMPUTE || kind == PIPELINE_KIND_SUBPASS_SHADING) {
        // A program without the stage (one built for tests, without a
        // compiled body) has no table to build.
        ErrorCode result = EC_SUCCESS;
        if (kind == PIPELINE_KIND_COMPUTE) {
            const ComputeShader* compute = program.GetComputeShader();
            if (compute == nullptr) {
                return EC_SUCCESS;
            }
            result = compute->BuildRmu(rmu, encoder, info, allocator, &merge);
        } else {
            const SubpassShadingShader* shading = program.GetSubpassShadingShader();
            if (shading == nullptr) {
                return EC_SUCCESS;
            }
            result = shading->BuildRmu(rmu, encoder, info, allocator, &merge);
        }
        if (result == EC_SUCCESS) {
            encoder.Barrier(CQ::BARRIER_AFTER_M2M);
        }
        return result;
    }
    if (kind != PIPELINE_KIND_GRAPHICS) {
        // A program that was never initialised has no stages to build.
        return EC_SUCCESS;
    }
    GraphicsStages stages;
    stages.vertex = program.template GetGraphicShader<VertexShader>();
    stages.tessControl = program.template GetGraphicShader<TessellationControlShader>();
    stages.tessEvaluation = program.template GetGraphicShader<TessellationEvaluationShader>();
    stages.fragment = program.template GetGraphicShader<FragmentShader>();
    return BuildGraphicsRmu(stages, program.GetInfo().stageMask, rmu, encoder, info, allocator, merge);
}

namespace {

// The command buffer always hands its merge record; a caller without one
// (a table built outside a command buffer) gets a fresh one.
ConstFoldingMergeInfo& MergeOf(ConstFoldingMergeInfo* merge, ConstFoldingMergeInfo& none)
{
    return merge != nullptr ? *merge : none;
}

}  // namespace

template <PipelineKind K, typename Encoder>
ErrorCode Program::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                            ConstFoldingMergeInfo* merge) const
{
    // The recording view: the compiled body's graphics stages, and the
    // compute stage the front holds (the body keeps none of its own).
    ConstFoldingMergeInfo none;
    return BuildProgramRmu<K>(*this, rmu, encoder, info, allocator, MergeOf(merge, none));
}

template <PipelineKind K, typename Encoder>
ErrorCode ProgramInternal::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info,
                                    CommandMemAllocator& allocator, ConstFoldingMergeInfo* merge) const
{
    ConstFoldingMergeInfo none;
    return BuildProgramRmu<K>(*this, rmu, encoder, info, allocator, MergeOf(merge, none));
}

template <typename Encoder>
ErrorCode TessellationControlShader::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info,
                                              CommandMemAllocator& allocator, ConstFoldingMergeInfo*) const
{
    return BuildTessellationRmu(*this, rmu, encoder, info, allocator);
}

template <typename Encoder>
ErrorCode TessellationEvaluationShader::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info,
                                                 CommandMemAllocator& allocator, ConstFoldingMergeInfo*) const
{
    return BuildTessellationRmu(*this, rmu, encoder, info, allocator);
}

template <typename Encoder>
ErrorCode ComputeShader::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                                  ConstFoldingMergeInfo* merge) const
{
    ConstFoldingMergeInfo none;
    return Core::BuildRmu(*this, rmu, encoder, info, allocator, MergeOf(merge, none));
}

template <typename Encoder>
ErrorCode SubpassShadingShader::BuildRmu(GpuRmu& rmu, Encoder& encoder, ResourceInfo& info,
                                         CommandMemAllocator& allocator, ConstFoldingMergeInfo* merge) const
{
    ConstFoldingMergeInfo none;
    return Core::BuildRmu(*this, rmu, encoder, info, allocator, MergeOf(merge, none));
}

template ErrorCode Program::BuildRmu<PIPELINE_KIND_GRAPHICS, RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                         CommandMemAllocator&,
                                                                         ConstFoldingMergeInfo*) const;
template ErrorCode Program::BuildRmu<PIPELINE_KIND_COMPUTE, RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                        CommandMemAllocator&,
                                                                        ConstFoldingMergeInfo*) const;
template ErrorCode Program::BuildRmu<PIPELINE_KIND_SUBPASS_SHADING, RmuEncoder>(GpuRmu&, RmuEncoder&,
                                                                                ResourceInfo&, CommandMemAllocator&,
                                                                                ConstFoldingMergeInfo*) const;
template ErrorCode Program::BuildRmu<PIPELINE_KIND_NONE, RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                     CommandMemAllocator&,
                                                                     ConstFoldingMergeInfo*) const;
template ErrorCode ProgramInternal::BuildRmu<PIPELINE_KIND_GRAPHICS, RmuEncoder>(GpuRmu&, RmuEncoder&,
                                                                                 ResourceInfo&, CommandMemAllocator&,
                                                                                 ConstFoldingMergeInfo*) const;
template ErrorCode ProgramInternal::BuildRmu<PIPELINE_KIND_COMPUTE, RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                                CommandMemAllocator&,
                                                                                ConstFoldingMergeInfo*) const;
template ErrorCode ProgramInternal::BuildRmu<PIPELINE_KIND_SUBPASS_SHADING, RmuEncoder>(
    GpuRmu&, RmuEncoder&, ResourceInfo&, CommandMemAllocator&, ConstFoldingMergeInfo*) const;
template ErrorCode ProgramInternal::BuildRmu<PIPELINE_KIND_NONE, RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                             CommandMemAllocator&,
                                                                             ConstFoldingMergeInfo*) const;
template ErrorCode TessellationControlShader::BuildRmu<RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                   CommandMemAllocator&,
                                                                   ConstFoldingMergeInfo*) const;
template ErrorCode TessellationEvaluationShader::BuildRmu<RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                                      CommandMemAllocator&,
                                                                      ConstFoldingMergeInfo*) const;
template ErrorCode ComputeShader::BuildRmu<RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&, CommandMemAllocator&,
                                                       ConstFoldingMergeInfo*) const;
template ErrorCode SubpassShadingShader::BuildRmu<RmuEncoder>(GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                              CommandMemAllocator&, ConstFoldingMergeInfo*) const;

}  // namespace Core
