#include "umd/vulkan/cmdbuf/rmu_builder.h"

#include <algorithm>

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
#include "umd/vulkan/cmdbuf/command_list_pool.h"
#include "umd/vulkan/cmdbuf/recording_layouts.h"
#include "umd/vulkan/cmdbuf/recording_state.h"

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

DevMemAllocInfo SysCache()
{
    DevMemAllocInfo info = {};
    info.sysCache = 1;
    return info;
}

uint32_t WordsOf(const EbinInfo& ebin)
{
    return ebin.registerCount;
}

// The vertex and fragment form of the reuse test.
bool ReuseVertexOrFragment(const Shader& stage, const EbinInfo& ebin, const ResourceInfo& info)
{
    if (WordsOf(ebin) == 0) {
        return true;
    }
    if (info.resourceChangeMask == nullptr || (info.stageMask & FORCE_REBUILD) != 0) {
        return false;
    }
    return (*info.resourceChangeMask & stage.GetResourceMask()) == 0;
}

// Where the words of a slice's resource start; the last key and its
// address are kept, as the slices of one resource follow each other.
class SliceBase {
public:
    SliceBase(const Shader& stage, const ResourceInfo& info) : m_stage(stage), m_info(info) {}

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
            return DescLayout::Load<DescLayout::Csharp::Address>(reinterpret_cast<const void*>(descriptor));
        }
        if (urt == URT_INTERFACE_UBO) {
            // Pipeline memory: the same address for the CPU and the GPU.
            return reinterpret_cast<uint64_t>(m_stage.GetInterfaceUbo().data);
        }
        if (urt == URT_SCRATCH_BLOCK) {
            return m_info.scratchBlock;
        }
        if (m_info.urtAddresses == nullptr || urt >= m_info.urtAddressCount) {
            return 0;
        }
        return m_info.urtAddresses[urt];
    }

    const Shader& m_stage;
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
    const DevMemAllocInfo sysCache = SysCache();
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
    ConstFoldingDescription description;
    description.info = &info;
    description.table = table;
    description.tableBytes = WordsOf(ebin) * 4;
    description.apiMode = stage.GetApiMode();
    FillFoldingBinding(description);
    description.channel = VERTEX_FOLDING_CHANNEL;
    uint32_t spare = 0;
    uint32_t dependency = 0;
    for (; node->next != nullptr; node = node->next) {
        uint32_t& counter = JobCounter(info, spare);
        const uint32_t index = counter;
        const ErrorCode result = EmitFoldingJob(*node, description, index, dependency, encoder, allocator);
        if (result != EC_SUCCESS) {
            return result;
        }
        ++counter;
        dependency = index;
    }
    // The last step runs in the draw's own binning job, after the others.
    ConstFoldingJobInfo job;
    const ErrorCode result = ConfigConstFoldingFcpInternal(allocator, *node, description.binding, job);
    if (result != EC_SUCCESS) {
        return result;
    }
    WriteFoldingFields(encoder, *node, job, dependency);
    merge.pending = true;
    return EC_SUCCESS;
}

ErrorCode FragmentFolding(const FragmentShader& stage, const EbinInfo& ebin, uint64_t table, RmuEncoder& encoder,
                          ResourceInfo& info, CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    const ConstFoldingNode* node = ebin.constFoldingNode;
    if (node == nullptr || table == 0) {
        return EC_SUCCESS;
    }
    // Fragment folding runs with the deferred work of the subpass.
    RmuEncoder& emit = merge.encoder != nullptr ? *static_cast<RmuEncoder*>(merge.encoder) : encoder;
    ConstFoldingDescription description;
    description.info = &info;
    description.table = table;
    description.tableBytes = WordsOf(ebin) * 4;
    description.apiMode = stage.GetApiMode();
    FillFoldingBinding(description);
    description.channel = FRAGMENT_FOLDING_CHANNEL;
    if (node->next == nullptr) {
        return EmitFoldingJob(*node, description, LONE_FRAGMENT_JOB_INDEX, 0, emit, allocator);
    }
    uint32_t spare = 0;
    uint32_t dependency = 0;
    for (; node != nullptr; node = node->next) {
        uint32_t& counter = JobCounter(info, spare);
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

template <typename F>
void SetMerged(RmuImage& image, uint32_t value)
{
    GpuRmuSetMergedEncode<F>(image, value, 0);
}

// The vertex stage's table in the RMU descriptor: the binning stage's,
// and the rendering and auxiliary stages' where the stage has them.
void WriteVertexTable(RmuImage& image, const VertexShader& vertex, const EbinInfo& ebin, uint64_t table)
{
    namespace R = DescLayout::Rmu;
    const uint32_t count = WordsOf(ebin) / REGISTERS_PER_COUNT;
    const uint32_t address = static_cast<uint32_t>(table >> ADDRESS_SHIFT);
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

// The tessellation-evaluation stage's table, which is also the rendering
// vertex stage's in its rendering variant.
void WriteTesTable(RmuImage& image, const TessellationEvaluationShader& stage, const EbinInfo& ebin, uint64_t table)
{
    const unsigned count = WordsOf(ebin) / REGISTERS_PER_COUNT;
    const unsigned address = static_cast<unsigned>(table >> ADDRESS_SHIFT);
    GpuRmuSetTesRmuAddrEncode(image, address, 0);
    GpuRmuSetTesRmuCountEncode(image, count, 0);
    if (stage.renderingVariant) {
        GpuRmuSetVsRmuAddrEncode(image, address, 0);
        GpuRmuSetVsRmuCountEncode(image, count, 0);
    }
}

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
    const DevMemAllocInfo sysCache = SysCache();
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

bool AfIsEnabled(const AdvancedTextureFilterInfo* filter, const BoundPipelineInfo&)
{
    if (filter == nullptr) {
        return false;
    }
    // PLACEHOLDER (programs): mode 3 follows a feature status of the bound
    // variant that the program's variant keys carry; until they do, the
    // filter of mode 3 is on.
    return filter->reuseMode == REUSE_ALWAYS || filter->reuseMode == REUSE_BY_VARIANT;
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

ErrorCode BuildStageTable(const Shader& stage, const EbinInfo& ebin, bool reuse, bool filterEnabled,
                          RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    if (reuse) {
        return EC_SUCCESS;
    }
    const uint64_t bytes = uint64_t{WordsOf(ebin)} * 4;
    const DevMemAllocInfo sysCache = SysCache();
    const uint64_t address =
        allocator.AllocSameVa(bytes, filterEnabled ? FILTER_TABLE_ALIGNMENT : TABLE_ALIGNMENT,
                              DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (address == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    const uint32_t slices = ebin.rmuSlices != nullptr ? ebin.rmuSliceCount : 0;
    CommandListPool* pool = encoder.GetCmdList();
    uint32_t* words = slices != 0 && slices <= UINT32_MAX / M2M_WORDS && pool != nullptr
                          ? pool->Reserve(slices * M2M_WORDS)
                          : nullptr;
    if (words != nullptr) {
        SliceBase base(stage, info);
        for (uint32_t i = 0; i < slices; ++i) {
            const RmuSlice& slice = ebin.rmuSlices[i];
            uint32_t* at = words + uint64_t{i} * M2M_WORDS;
            // A slice reaching past the table would copy over whatever
            // command memory follows it, and one whose resource has no
            // memory would read address 0: their reserved words stay
            // no-ops, as the form filled at once skips them.
            const uint64_t source = base.Get(slice.key);
            if (slice.size <= 0 || slice.size > static_cast<int32_t>(CQ::MAX_COPY_BYTES) ||
                uint64_t{slice.rmuOffset} + static_cast<uint64_t>(slice.size) > bytes || source == 0) {
                (void)memset_s(at, M2M_WORDS * sizeof(uint32_t), 0, M2M_WORDS * sizeof(uint32_t));
                continue;
            }
            const std::array<uint32_t, M2M_WORDS> copy =
                CQ::M2MWords(M2M_SUB_CHANNEL, address + slice.rmuOffset, source + slice.sourceOffset,
                             static_cast<unsigned>(slice.size));
            (void)memcpy_s(at, M2M_WORDS * sizeof(uint32_t), copy.data(), M2M_WORDS * sizeof(uint32_t));
        }
    }
    table = address;
    return EC_SUCCESS;
}

namespace {

// The same table filled by the CPU at once: each slice is copied now from
// the memory at its source, which the caller filled in full beforehand.
// A slice reaching past the table is dropped, as in the recorded form.
ErrorCode BuildStageTableNow(const Shader& stage, const EbinInfo& ebin, bool filterEnabled,
                             const ResourceInfo& info, CommandMemAllocator& allocator, uint64_t& table)
{
    table = 0;
    const uint64_t bytes = uint64_t{WordsOf(ebin)} * 4;
    if (bytes == 0) {
        return EC_SUCCESS;
    }
    const DevMemAllocInfo sysCache = SysCache();
    const uint64_t address = allocator.AllocSameVa(bytes, filterEnabled ? FILTER_TABLE_ALIGNMENT : TABLE_ALIGNMENT,
                                                   DEV_MEM_TYPE_CMD_SAME_VA, &sysCache);
    if (address == 0) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(reinterpret_cast<void*>(address), bytes, 0, bytes);
    const uint32_t slices = ebin.rmuSlices != nullptr ? ebin.rmuSliceCount : 0;
    SliceBase base(stage, info);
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

ErrorCode BuildGraphicsRmu(const GraphicsStages& stages, uint32_t programStageMask, GpuRmu& rmu,
                           RmuEncoder& encoder, ResourceInfo& info, CommandMemAllocator& allocator,
                           ConstFoldingMergeInfo& merge)
{
    namespace R = DescLayout::Rmu;
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    BoundPipelineInfo fallbackState;
    BoundPipelineInfo& state = info.pipelineInfo != nullptr ? *info.pipelineInfo : fallbackState;
    const uint32_t variant = state.variant;

    if (const VertexShader* vertex = stages.vertex; vertex != nullptr) {
        const EbinInfo& ebin = vertex->GetEbinInfo(variant);
        uint64_t table = 0;
        ErrorCode result = BuildStageTable(*vertex, ebin, ReuseVertexOrFragment(*vertex, ebin, info), false, encoder,
                                           info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = VertexFolding(*vertex, ebin, table, encoder, info, allocator, merge);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            WriteVertexTable(image, *vertex, ebin, table);
            if (info.xfbRmuSlot != nullptr) {
                *info.xfbRmuSlot = table;
            }
        }
    }

    if (const FragmentShader* fragment = stages.fragment; fragment != nullptr) {
        const EbinInfo& ebin = fragment->GetEbinInfo(variant);
        const AdvancedTextureFilterInfo* filter = fragment->GetAdvancedTextureFilterInfo();
        uint64_t table = 0;
        ErrorCode result = BuildStageTable(*fragment, ebin, ReuseVertexOrFragment(*fragment, ebin, info),
                                           AfIsEnabled(filter, state), encoder, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        result = FragmentFolding(*fragment, ebin, table, encoder, info, allocator, merge);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            SetMerged<R::FsRmuCount>(image, WordsOf(ebin) / REGISTERS_PER_COUNT);
            SetMerged<R::FsRmuAddr>(image, static_cast<uint32_t>(table >> ADDRESS_SHIFT));
            UpdateAfsharp(encoder, table, filter, state, FS_SBD_BIT);
        } else if (WordsOf(ebin) == 0) {
            UpdateAfsharp(encoder, 0, filter, state, FS_SBD_BIT);
        }
    }

    if (programStageMask == VERTEX_AND_FRAGMENT) {
        ClearChangedResources(info);
        return EC_SUCCESS;
    }
    if ((programStageMask & TESS_CONTROL_BIT) != 0) {
        if (stages.tessControl != nullptr) {
            const ErrorCode result = BuildRmu(*stages.tessControl, rmu, encoder, info, allocator, merge);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
        if (stages.tessEvaluation != nullptr) {
            const ErrorCode result = BuildRmu(*stages.tessEvaluation, rmu, encoder, info, allocator, merge);
            if (result != EC_SUCCESS) {
                return result;
            }
        }
    }
    ClearChangedResources(info);
    encoder.Barrier(CQ::BARRIER_AFTER_M2M);
    return EC_SUCCESS;
}

ErrorCode BuildRmuNow(const Program& program, GpuRmu& rmu, ResourceInfo& info, CommandMemAllocator& allocator)
{
    namespace R = DescLayout::Rmu;
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    uint64_t table = 0;
    if (const VertexShader* vertex = program.GetGraphicShader<VertexShader>(); vertex != nullptr) {
        const EbinInfo& ebin = vertex->GetEbinInfo(0);
        const ErrorCode result = BuildStageTableNow(*vertex, ebin, false, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            WriteVertexTable(image, *vertex, ebin, table);
        }
    }
    if (const auto* control = program.GetGraphicShader<TessellationControlShader>(); control != nullptr) {
        const EbinInfo& ebin = control->GetEbinInfo(0);
        const ErrorCode result = BuildStageTableNow(*control, ebin, false, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            GpuRmuSetTcsRmuCountEncode(image, WordsOf(ebin) / REGISTERS_PER_COUNT, 0);
            GpuRmuSetTcsRmuAddrEncode(image, static_cast<unsigned>(table >> ADDRESS_SHIFT), 0);
        }
    }
    if (const auto* evaluation = program.GetGraphicShader<TessellationEvaluationShader>(); evaluation != nullptr) {
        const EbinInfo& ebin = evaluation->GetEbinInfo(0);
        const ErrorCode result = BuildStageTableNow(*evaluation, ebin, false, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            WriteTesTable(image, *evaluation, ebin, table);
        }
    }
    if (const FragmentShader* fragment = program.GetGraphicShader<FragmentShader>(); fragment != nullptr) {
        const EbinInfo& ebin = fragment->GetEbinInfo(0);
        const BoundPipelineInfo state;
        const bool filter = AfIsEnabled(fragment->GetAdvancedTextureFilterInfo(), state);
        const ErrorCode result = BuildStageTableNow(*fragment, ebin, filter, info, allocator, table);
        if (result != EC_SUCCESS) {
            return result;
        }
        if (table != 0) {
            SetMerged<R::FsRmuCount>(image, WordsOf(ebin) / REGISTERS_PER_COUNT);
            SetMerged<R::FsRmuAddr>(image, static_cast<uint32_t>(table >> ADDRESS_SHIFT));
        }
    }
    // PLACEHOLDER (compute and subpass-shading stages): their tables come
    // with their stages, as in the recorded form.
    return EC_SUCCESS;
}

// ---- the tessellation stages --------------------------------------------------------------

ErrorCode BuildRmu(const TessellationControlShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo&)
{
    const uint32_t variant = info.pipelineInfo != nullptr ? info.pipelineInfo->variant : 0;
    const EbinInfo& ebin = stage.GetEbinInfo(variant);
    uint64_t table = 0;
    const ErrorCode result = BuildStageTable(stage, ebin, WordsOf(ebin) == 0, false, encoder, info, allocator, table);
    if (result != EC_SUCCESS || table == 0) {
        return result;
    }
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    GpuRmuSetTcsRmuCountEncode(image, WordsOf(ebin) / REGISTERS_PER_COUNT, 0);
    GpuRmuSetTcsRmuAddrEncode(image, static_cast<unsigned>(table >> ADDRESS_SHIFT), 0);
    return EC_SUCCESS;
}

ErrorCode BuildRmu(const TessellationEvaluationShader& stage, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo&)
{
    const uint32_t variant = info.pipelineInfo != nullptr ? info.pipelineInfo->variant : 0;
    const EbinInfo& ebin = stage.GetEbinInfo(variant);
    uint64_t table = 0;
    const ErrorCode result = BuildStageTable(stage, ebin, WordsOf(ebin) == 0, false, encoder, info, allocator, table);
    if (result != EC_SUCCESS || table == 0) {
        return result;
    }
    RmuImage image(nullptr, rmu.bytes, RMU_BYTES, 0);
    WriteTesTable(image, stage, ebin, table);
    if (stage.renderingVariant && info.xfbRmuSlot != nullptr) {
        *info.xfbRmuSlot = table;
    }
    return EC_SUCCESS;
}

// ---- the program walk -----------------------------------------------------------------------

template <PipelineKind K, typename P>
ErrorCode BuildProgramRmu(const P& program, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                          CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    const bool graphics = K == PIPELINE_KIND_GRAPHICS ||
                          (K == PIPELINE_KIND_NONE && program.GetPipelineKind() == PIPELINE_KIND_GRAPHICS);
    if (!graphics) {
        // PLACEHOLDER (compute and subpass-shading stages): their tables
        // are built by their stages, which record nothing yet.
        return EC_SUCCESS;
    }
    GraphicsStages stages;
    stages.vertex = program.template GetGraphicShader<VertexShader>();
    stages.tessControl = program.template GetGraphicShader<TessellationControlShader>();
    stages.tessEvaluation = program.template GetGraphicShader<TessellationEvaluationShader>();
    stages.fragment = program.template GetGraphicShader<FragmentShader>();
    return BuildGraphicsRmu(stages, program.GetInfo().stageMask, rmu, encoder, info, allocator, merge);
}

template <PipelineKind K>
ErrorCode BuildRmu(const Program& program, GpuRmu& rmu, RmuEncoder& encoder, ResourceInfo& info,
                   CommandMemAllocator& allocator, ConstFoldingMergeInfo& merge)
{
    return BuildProgramRmu<K>(program, rmu, encoder, info, allocator, merge);
}

template ErrorCode BuildRmu<PIPELINE_KIND_GRAPHICS>(const Program&, GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                    CommandMemAllocator&, ConstFoldingMergeInfo&);
template ErrorCode BuildRmu<PIPELINE_KIND_COMPUTE>(const Program&, GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                   CommandMemAllocator&, ConstFoldingMergeInfo&);
template ErrorCode BuildRmu<PIPELINE_KIND_SUBPASS_SHADING>(const Program&, GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                           CommandMemAllocator&, ConstFoldingMergeInfo&);
template ErrorCode BuildRmu<PIPELINE_KIND_NONE>(const Program&, GpuRmu&, RmuEncoder&, ResourceInfo&,
                                                CommandMemAllocator&, ConstFoldingMergeInfo&);

}  // namespace Core
