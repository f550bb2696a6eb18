/*
 * Turns one of the compiler's folding programs into the fixed part of an FCP job. The builder
 * template in the header places the program and pack array in pipeline memory, gets the host
 * output arrays from AllocHostOutputs and then calls FillNode. FillNode collects the distinct
 * sources of the packs in the node's FcpCsharpTable, sorts that table, rewrites the pack indices
 * to match, and lays the outputs behind the input. The set mask and the uniform register count
 * belong to the caller and accumulate over successive programs. On failure a node may be half
 * filled, and the builder then frees the whole list through FreeConstFoldingNode.
 */
#include "umd/vulkan/shader/stage/const_folding.h"

#include <algorithm>

#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/resource/descriptor_set_layout.h"
#include "umd/vulkan/resource/pipeline_layout.h"

namespace Core {

namespace {

constexpr uint32_t OCTAWORD = 16;
constexpr uint32_t PKC_FIELD_MAX = 0xFFF;
// Upper bounds checked before values go into FCP fields: at most 511 packs, and at most 1,023 for
// the output count, the program's octawords and the combined input and output octawords.
constexpr uint32_t FCP_MAX_PACKS = 0x1FF;
constexpr uint32_t FCP_MAX_SIZE_FIELD = 0x3FF;

uint32_t Octawords(uint32_t bytes)
{
    // Rounds up, so 17 bytes take 2 octawords and 0 bytes take none. The sum is 64-bit because
    // adding 15 to a byte count near the 32-bit limit would wrap to a tiny size.
    return static_cast<uint32_t>((uint64_t{bytes} + OCTAWORD - 1) / OCTAWORD);
}

}  // namespace

uint32_t FcpCsharpTable::Add(const Entry& entry)
{
    if (m_count >= CAPACITY) {
        return FULL;
    }
    m_entries[m_count] = entry;
    // The creation position travels with the entry through Sort, which needs it to build the
    // remap. It overrides whatever order the caller put in the entry.
    m_entries[m_count].order = m_count;
    return m_count++;
}

// A source already in the table is found by set and descriptor index together and keeps the kind
// and binding of the pack that first named it. The returned index is a creation position, valid
// only until Sort moves the entries.
uint32_t FcpCsharpTable::GetCsharpIndex(const cmpbe_const_folding_pack& pack, const PipelineLayout* layout,
                                        unsigned& setMask)
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].descriptorIndex == pack.descriptor_index && m_entries[i].set == pack.set) {
            return i;
        }
    }
    Entry entry{KIND_DESCRIPTOR, pack.set, pack.descriptor_index, pack.binding, 0};
    // A source outside the descriptor sets returns before the layout lookup, so NO_SET (255) never
    // raises a bit in the set mask.
    if (pack.set == NO_SET) {
        entry.kind = pack.descriptor_index == UNIFORM_REGISTERS_INDEX ? KIND_UNIFORM_REGISTERS : KIND_INTERNAL;
        return Add(entry);
    }
    if (layout != nullptr) {
        const DescriptorSetLayout* setLayout = layout->GetDescriptorSetLayout(pack.set);
        // The binding is checked against the entry count before its type is queried. When the set
        // or binding is not in the layout, the source stays a plain KIND_DESCRIPTOR.
        if (setLayout != nullptr && pack.binding < setLayout->GetBindingEntryCount() &&
            setLayout->GetBindingType(pack.binding) == DESCRIPTOR_INDEX_UNIFORM_BUFFER_DYNAMIC) {
            entry.kind = KIND_DYNAMIC_UNIFORM;
        }
        const uint32_t index = Add(entry);
        if (index != FULL) {
            // Raised only once the entry has found room, so a full table leaves the mask as it
            // was. Sets share bits modulo 32: set 33 raises bit 1.
            setMask |= 1U << (pack.set % 32);
        }
        return index;
    }
    return Add(entry);
}

uint32_t FcpCsharpTable::GetCsharpIndexGles(const cmpbe_const_folding_pack& pack, ShaderKind kind)
{
    // The descriptor index alone identifies a source here, because the set stored below depends
    // only on the stage kind, which is the same for all packs of a program.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].descriptorIndex == pack.descriptor_index) {
            return i;
        }
    }
    const uint32_t entryKind =
        pack.descriptor_index == UNIFORM_REGISTERS_INDEX ? KIND_UNIFORM_REGISTERS : KIND_INTERNAL;
    return Add({entryKind, GetSetIndex(kind, DESCRIPTOR_TYPE_UNIFORM), pack.descriptor_index, pack.binding,
                0});
}

// Kinds sort by their numeric value, which puts the uniform registers first and plain descriptors
// last. If a KIND_DESCRIPTOR entry was created first and a KIND_UNIFORM_REGISTERS entry second,
// they swap places, giving remap[0] = 1 and remap[1] = 0. Elements of remap from the count onwards
// are not written.
void FcpCsharpTable::Sort(unsigned (&remap)[CAPACITY])
{
    std::stable_sort(m_entries, m_entries + m_count, [](const Entry& a, const Entry& b) {
        if (a.kind != b.kind) {
            return a.kind < b.kind;
        }
        if (a.set != b.set) {
            return a.set < b.set;
        }
        return a.descriptorIndex < b.descriptorIndex;
    });
    for (uint32_t i = 0; i < m_count; ++i) {
        remap[m_entries[i].order] = i;
    }
}

void FreeConstFoldingNode(ConstFoldingNode* head, const HostMemAllocator& allocator)
{
    while (head != nullptr) {
        // The link must be read before the node that holds it is deleted. The packs and the
        // program copy are not released here, since they lie in pipeline memory rather than host
        // memory.
        ConstFoldingNode* next = head->next;
        allocator.Free(head->outputCommands);
        allocator.Free(head->outputOffsets);
        allocator.DeleteObject(head);
        head = next;
    }
}

namespace ConstFoldingDetail {

// When just one of the two arrays can be had, it stays attached to the node, and the builder's
// cleanup of the list releases it.
ErrorCode AllocHostOutputs(const HostMemAllocator& allocator, uint32_t count, ConstFoldingNode& node)
{
    const uint64_t commandBytes = uint64_t{count} * sizeof(GpuFcpOutCmd);
    const uint64_t offsetBytes = uint64_t{count} * sizeof(uint32_t);
    node.outputCommands = static_cast<GpuFcpOutCmd*>(allocator.Allocate(commandBytes, 16));
    node.outputOffsets = static_cast<uint32_t*>(allocator.Allocate(offsetBytes, 4));
    if (node.outputCommands == nullptr || node.outputOffsets == nullptr) {
        return EC_OUT_OF_DEVICE_MEMORY;
    }
    (void)memset_s(node.outputCommands, commandBytes, 0, commandBytes);
    (void)memset_s(node.outputOffsets, offsetBytes, 0, offsetBytes);
    return EC_SUCCESS;
}

// Expects the program copy's address and padded size in the node, a pack array of at least
// pack_count elements, and output arrays of at least output_count elements.
ErrorCode FillNode(const BuildConstFoldingNodeInfo& info, const cmpbe_const_folding_program& program,
                   ConstFoldingNode& node, unsigned& uniformRegisters)
{
    if ((program.pack_count != 0 && program.packs == nullptr) ||
        (program.output_count != 0 && program.outputs == nullptr)) {
        return EC_FAILURE;
    }
    // Counts and sizes that do not fit their FCP fields would wrap into a
    // different job.
    if (program.pack_count > FCP_MAX_PACKS || program.output_count > FCP_MAX_SIZE_FIELD ||
        node.programSize / OCTAWORD > FCP_MAX_SIZE_FIELD) {
        KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Build const folding info] Program exceeds the FCP limits.");
        return EC_FAILURE;
    }
    // Stands in when the caller wants no set mask, so that the table lookup can take a reference
    // either way.
    unsigned spareMask = 0;
    unsigned& setMask = info.setMask != nullptr ? *info.setMask : spareMask;
    node.packCount = program.pack_count;
    for (uint32_t i = 0; i < program.pack_count; ++i) {
        const cmpbe_const_folding_pack& pack = program.packs[i];
        const uint32_t index = info.apiMode == ApiMode::GLES
                                   ? node.csharpTable.GetCsharpIndexGles(pack, info.kind)
                                   : node.csharpTable.GetCsharpIndex(pack, info.pipelineLayout, setMask);
        if (index == FcpCsharpTable::FULL) {
            KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Build const folding info] More than %u constant sources.",
                           FcpCsharpTable::CAPACITY);
            return EC_FAILURE;
        }
        // A pack loads whole octawords; one that loads nothing or does not
        // fit the 12-bit size field would leave the program reading
        // garbage, so the stage is refused.
        const uint32_t size = Octawords(pack.byte_size);
        if (size == 0) {
            KREL_LOG_WARN(LOG_MODULE_VK, "[VULKAN][Build const folding info] Set fcp_pkc size to 0.");
            return EC_FAILURE;
        }
        // The largest pack is 65,520 bytes, or 4,095 octawords; 65,521 bytes round up to 4,096 and
        // are refused.
        if (size > PKC_FIELD_MAX) {
            KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Build const folding info] Pack of %u bytes cannot be loaded.",
                           pack.byte_size);
            return EC_FAILURE;
        }
        const uint32_t offset = pack.byte_offset / OCTAWORD;
        if (offset > PKC_FIELD_MAX) {
            KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Build const folding info] Pack offset %u is out of range.",
                           pack.byte_offset);
            return EC_FAILURE;
        }
        GpuFcpPkcSetIndex(&node.packs[i], index);
        GpuFcpPkcSetOffset(&node.packs[i], offset);
        GpuFcpPkcSetSize(&node.packs[i], size);
    }
    // The packs hold creation positions until here, and sorting moves the entries under them. Each
    // index is therefore translated once, after the last pack has been added; skipping this would
    // make packs read from the wrong source.
    if (node.csharpTable.GetCount() != 0) {
        unsigned remap[FcpCsharpTable::CAPACITY] = {};
        node.csharpTable.Sort(remap);
        for (uint32_t i = 0; i < program.pack_count; ++i) {
            GpuFcpPkcSetIndex(&node.packs[i], remap[GpuFcpPkcGetIndex(&node.packs[i])]);
        }
    }
    // Has to precede the output loop, which places the results directly behind the input.
    node.inputSize = Gpu::GetInputSizeInOctaword(node.packs, program.pack_count);

    uint32_t sum = 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < program.output_count; ++i) {
        const cmpbe_const_folding_output& output = program.outputs[i];
        const uint32_t size = output.byte_size / OCTAWORD;
        GpuFcpOutCmd& command = node.outputCommands[i];
        // With 6 octawords of input and outputs of 32 and 16 bytes, the results go to octawords 6
        // and 8, and the output size ends at 3.
        GpuFcpOutCmdSetFcpOutputTcmAddr(&command, node.inputSize + sum);
        GpuFcpOutCmdSetDmaOutSize(&command, size);
        node.outputOffsets[i] = output.byte_offset / OCTAWORD;
        sum += size;
        end = std::max(end, uint64_t{output.byte_offset} + output.byte_size);
    }
    node.outputCount = program.output_count;
    node.outputSize = sum;
    // A program without outputs has no output arrays to read from, as the builder allocates none
    // for it.
    if (program.output_count != 0) {
        node.firstOutputOffset = node.outputOffsets[0];
        (void)memcpy_s(&node.firstOutputCommand, sizeof(node.firstOutputCommand), node.outputCommands[0].bytes,
                       sizeof(GpuFcpOutCmd));
    }
    const uint64_t registers = (end + 3) / 4;
    if (registers > UINT32_MAX) {
        return EC_FAILURE;
    }
    // Registers are 4 bytes and a partial one counts: outputs ending at byte 50 need 13. Taking
    // the maximum keeps the largest need over all programs of the executable.
    uniformRegisters = std::max(uniformRegisters, static_cast<unsigned>(registers));
    node.totalSize = node.inputSize + node.outputSize;
    // Input and output share the FCP memory, so each may fit while the sum does not: 1,000
    // octawords in and 30 out are refused.
    if (node.totalSize > FCP_MAX_SIZE_FIELD) {
        KREL_LOG_ERROR(LOG_MODULE_VK, "[VULKAN][Build const folding info] %u octawords exceed the FCP memory.",
                       node.totalSize);
        return EC_FAILURE;
    }

    namespace C = DescLayout::FcpCmd;
    // Address and size are given in octawords. Neither division drops anything, because the
    // builder aligns the copy to 16 bytes and pads its size to a multiple of 16.
    DescLayout::Store<C::FcpInstAddr>(node.fcpCommand.bytes, node.programAddress / OCTAWORD);
    DescLayout::Store<C::FcpInstSize>(node.fcpCommand.bytes, node.programSize / OCTAWORD);
    DescLayout::Store<C::TotalSize>(node.fcpCommand.bytes, node.totalSize);
    DescLayout::Store<C::InputSize>(node.fcpCommand.bytes, node.inputSize);
    DescLayout::Store<C::NumOutput>(node.fcpCommand.bytes, node.outputCount);
    DescLayout::Store<C::DmaOutSize>(node.fcpCommand.bytes, node.outputSize);

    namespace F = DescLayout::Fcp::_Fcp;
    DescLayout::Store<F::FcpCmdEnable>(node.fcpRecord.bytes, GPU_FCP_CMD_ENABLED);
    DescLayout::Store<F::FcpCmdType>(node.fcpRecord.bytes, GPU_FCP_CMD_PROGRAM);
    DescLayout::Store<F::FcpType>(node.fcpRecord.bytes, GPU_FCP_TYPE_PROGRAM);
    DescLayout::Store<F::McuEn>(node.fcpRecord.bytes, 1U);
    // The table is complete by now, so this count covers every source the remapped pack indices
    // can name.
    DescLayout::Store<F::NumCSharpBufEntries>(node.fcpRecord.bytes, node.csharpTable.GetCount());
    DescLayout::Store<F::NumPackCmd>(node.fcpRecord.bytes, node.packCount);
    DescLayout::Store<F::PackCmdAddr>(node.fcpRecord.bytes, node.packAddress);
    return EC_SUCCESS;
}

}  // namespace ConstFoldingDetail

}  // namespace Core
