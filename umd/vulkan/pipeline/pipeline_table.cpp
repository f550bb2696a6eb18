/*
 * Allocates, fills, flushes and frees the flat records behind a pipeline table. InitImpl must
 * succeed first: it picks host or device memory from the scheme and marks the records empty. An
 * update then goes through WriteRecord, WriteStage and WriteNode, each handing the next a narrower
 * AreaWriter, and ends in SyncRange, which matters only for device memory. Record code does not
 * check slot numbers, so CheckUpdateRange has to pass before an update reaches it.
 */
#include "umd/vulkan/pipeline/pipeline_table.h"

#include <atomic>

#include "umd/desc/pfd.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/mmngr/mmngr_histogram.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/data_driven_scheme.h"

namespace Core {
namespace {

// Shared by all tables in the process, hence atomic: the release store in SetSyncObserver pairs
// with the acquire load in SyncRange.
std::atomic<PipelineTableInternal::SyncObserver> g_pipelineTableSyncObserver{nullptr};

// Allocation and Free both build their info here, so the usage type given back matches the one
// requested.
DevMemAllocInfo TableAllocInfo()
{
    DevMemAllocInfo info = {};
    info.usageType = Mmngr::MEM_USAGE_PROGRAM;
    return info;
}

// Writes into one record area of `capacity` bytes; every offset below is a
// constant of the record layout, so a refused copy is a layout fault.
class AreaWriter {
public:
    // Holds a borrowed pointer only; the record memory must outlive the writer.
    AreaWriter(uint8_t* area, size_t capacity) : m_area(area), m_capacity(capacity) {}

    void Bytes(uint32_t offset, const void* data, size_t size) const
    {
        // An empty copy is skipped, so a null source is fine when the size is 0; WriteStage relies
        // on this for absent slices. The offset must not exceed the capacity, or the subtraction
        // below would wrap to a huge bound.
        if (size != 0) {
            (void)memcpy_s(m_area + offset, m_capacity - offset, data, size);
        }
    }
    void U32(uint32_t offset, uint32_t value) const { Bytes(offset, &value, sizeof(value)); }
    void U64(uint32_t offset, uint64_t value) const { Bytes(offset, &value, sizeof(value)); }
    // The size is not compared with the parent's capacity; the header's static_asserts keep the
    // nested areas inside their record.
    AreaWriter Sub(uint32_t offset, size_t size) const { return AreaWriter(m_area + offset, size); }
    void Zero() const { (void)memset_s(m_area, m_capacity, 0, m_capacity); }

private:
    uint8_t* m_area;
    size_t m_capacity;
};

void WriteNode(const AreaWriter& out, const ConstFoldingNode& node)
{
    using namespace PipelineTableNodeRecord;
    out.Bytes(LEADING, node.fcpRecord.bytes, sizeof(node.fcpRecord.bytes));
    out.U32(PKC_COUNT, node.packCount);
    out.U64(PKC_ADDRESS, node.packAddress);
    out.Bytes(BEFORE_INPUT_SIZE, node.fcpCommand.bytes, sizeof(node.fcpCommand.bytes));
    // Only the first output command has room; the count stays whole.
    out.U32(OUTPUT_COUNT, node.outputCount);
    if (node.outputCount != 0) {
        // Offset 52 is not a multiple of 8, so this 64-bit value has to go through a byte copy
        // rather than a uint64_t store.
        out.U64(FIRST_OUTPUT, node.firstOutputCommand);
        out.U32(FIRST_OUTPUT_VALUE, node.firstOutputOffset);
    }
    out.U32(AFTER_INSTRUCTION_SIZE, node.outputSize);
    const uint32_t entries = node.csharpTable.GetCount();
    out.U32(CSHARP_COUNT, entries);
    // The stored count may exceed what is copied: 130 entries record 130 but copy 128, which
    // exactly fill the node area up to byte 2632.
    const uint32_t kept = entries < MAX_CSHARP_ENTRIES ? entries : MAX_CSHARP_ENTRIES;
    for (uint32_t i = 0; i < kept; ++i) {
        const FcpCsharpTable::Entry& entry = node.csharpTable[i];
        out.Bytes(CSHARP_ENTRIES + i * FCP_CSHARP_ENTRY_BYTES, &entry, FCP_CSHARP_ENTRY_BYTES);
    }
}

void WriteStage(const AreaWriter& out, const PipelineTableStageSource& stage)
{
    using namespace PipelineTableStageRecord;
    if (stage.ebin != nullptr) {
        const EbinInfo& ebin = *stage.ebin;
        out.U32(REGISTERS, ebin.registerCount);
        out.U32(RMU_SLICE_COUNT, ebin.rmuSliceCount);
        // The count is stored as reported, so an oversized one is reported
        // whether or not the stage hands over its slices.
        uint32_t slices = ebin.rmuSliceCount;
        if (slices > MAX_RMU_SLICES) {
            KREL_LOG_ERROR(LOG_MODULE_CORE, "number of RMU slice exceed max value %u", MAX_RMU_SLICES);
            slices = MAX_RMU_SLICES;
        }
        if (ebin.rmuSlices == nullptr) {
            slices = 0;
        }
        // At most 32 slices of 16 bytes go in, 512 bytes from offset 8, ending at 520 where the
        // node count sits. With no slice pointer the size is 0 and nothing is copied.
        out.Bytes(RMU_SLICES, ebin.rmuSlices, slices * sizeof(RmuSlice));
        // The area holds one node: the first is written, the count names
        // them all, and no further node may reach the uniform words or the
        // next record.
        uint32_t nodes = 0;
        for (const ConstFoldingNode* node = ebin.constFoldingNode; node != nullptr; node = node->next) {
            ++nodes;
        }
        out.U32(NODE_COUNT, nodes);
        if (ebin.constFoldingNode != nullptr) {
            WriteNode(out.Sub(NODE, PipelineTableNodeRecord::BYTES), *ebin.constFoldingNode);
        }
    }
    // Without uniforms these words keep the zeros that WriteRecord put there.
    if (stage.uniforms != nullptr) {
        out.U32(UNIFORM_FIRST, stage.uniforms->urtMask);
        out.U32(UNIFORM_SECOND, stage.uniforms->csharpCount);
        out.U64(UNIFORM_CSHARP, stage.uniforms->csharp);
    }
}

}  // namespace

// ---- record memory ------------------------------------------------------------------

void PipelineTableInternal::SetSyncObserver(SyncObserver observer)
{
    g_pipelineTableSyncObserver.store(observer, std::memory_order_release);
}

PipelineTableInternal::~PipelineTableInternal()
{
    // In device memory m_records is just the CPU address of m_memory, so only the DeviceMemory is
    // freed. The host branch checks the scheme so that a mapped address never reaches the host
    // allocator.
    if (m_memory != nullptr && m_devMemAllocator != nullptr) {
        const DevMemAllocInfo info = TableAllocInfo();
        m_devMemAllocator->Free(*m_memory, &info);
    } else if (m_records != nullptr && DataDrivenInHostMemory(m_scheme)) {
        m_deviceAllocator.Free(m_records);
    }
    m_memory = nullptr;
    m_records = nullptr;
}

ErrorCode PipelineTableInternal::InitImpl(uint32_t count)
{
    // Widened before multiplying: 1,000,000 slots need 6,408,000,000 bytes, which does not fit in
    // 32 bits.
    m_tableSize = uint64_t{count} * PipelineTableRecord::BYTES;
    const ErrorCode result = AllocTableMemory();
    if (result != EC_SUCCESS) {
        return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Clears just the filled flag; the remaining bytes stay as allocated until the slot is
        // first filled.
        WriteRecord(i, nullptr);
    }
    return EC_SUCCESS;
}

ErrorCode PipelineTableInternal::AllocTableMemory()
{
    if (DataDrivenInHostMemory(m_scheme)) {
        m_records = static_cast<uint8_t*>(m_deviceAllocator.Allocate(m_tableSize, DATA_DRIVEN_HOST_ALIGNMENT));
        return m_records == nullptr ? EC_OUT_OF_HOST_MEMORY : EC_SUCCESS;
    }
    if (!DataDrivenInDeviceMemory(m_scheme)) {
        return EC_INITIALIZATION_FAILED;
    }
    const DevMemAllocInfo info = TableAllocInfo();
    DeviceMemory* memory = nullptr;
    const ErrorCode result = DataDrivenDeviceAlloc(m_devMemAllocator, m_tableSize, &info, true, memory);
    if (result != EC_SUCCESS) {
        return result;
    }
    // Both members are set only after success, so a failed allocation leaves the destructor
    // nothing to free.
    m_memory = memory;
    m_records = reinterpret_cast<uint8_t*>(memory->GetCpuAddr());
    return EC_SUCCESS;
}

void PipelineTableInternal::WriteRecord(uint32_t slot, const PipelineTableSource* source)
{
    using namespace PipelineTableRecord;
    // Needs allocated records and a slot below the table's count. Slot 2, for example, starts at
    // byte 12,816.
    const AreaWriter record(m_records + uint64_t{slot} * BYTES, BYTES);
    if (source == nullptr) {
        record.U32(FILLED, 0);
        return;
    }
    // Nothing of an earlier pipeline in this slot survives into the new
    // record: counts below the old ones leave no stale slices or node.
    record.Zero();
    record.U32(FILLED, 1);
    record.U64(STATE_ADDRESS, source->stateAddress);
    record.U32(VERTEX_BINDINGS, source->vertexBindingCount);
    WriteStage(record.Sub(VERTEX_STAGE, PipelineTableStageRecord::BYTES), source->vertex);
    WriteStage(record.Sub(FRAGMENT_STAGE, PipelineTableStageRecord::BYTES), source->fragment);
}

void PipelineTableInternal::SyncRange(uint32_t first, uint32_t count)
{
    // Host tables have no DeviceMemory, so they neither flush nor call the observer.
    if (m_memory == nullptr || count == 0) {
        return;
    }
    // Updating slots 3 and 4 flushes 12,816 bytes from offset 19,224.
    const uint64_t offset = uint64_t{first} * PipelineTableRecord::BYTES;
    const uint64_t size = uint64_t{count} * PipelineTableRecord::BYTES;
    m_memory->DeviceMemRangeSyncToGpu(offset, size);
    SyncObserver observer = g_pipelineTableSyncObserver.load(std::memory_order_acquire);
    if (observer != nullptr) {
        observer(this, offset, size);
    }
}

// ---- slots --------------------------------------------------------------------------

bool CheckUpdateRange(uint32_t first, uint32_t count, uint32_t slots)
{
    // Subtracting avoids the wrap that first + count could suffer: first 4294967295 with count 1
    // compares 1 > 0 and is refused. The sum below is then exact.
    if (count > UINT32_MAX - first) {
        return LogFail(false, LOG_LEVEL_WARNING, LOG_MODULE_CORE, "Pipeline table update parameters overflow.");
    }
    // An empty range is accepted only if it starts inside the table, and a table of 0 slots
    // refuses everything.
    return first < slots && first + count <= slots;
}

// ---- stage routines -----------------------------------------------------------------

int ProcUniformImms(unsigned int bits)
{
    const float value = U32ToF32(bits);
    // The pixel-fetch field's own conversion, read back as a signed value.
    constexpr unsigned SIGN = 1U << (DescLayout::Pfd::Imms::width - 1);
    const unsigned field = Gpu::PfdImmsFromFloat(value);
    // Sign-extends the field: flipping the sign bit and subtracting its weight maps the upper half
    // to negatives. With the 11-bit width that the range -1024 to 1023 implies, 2047 becomes 1023
    // - 1024 = -1, while 96 becomes 1120 - 1024 = 96.
    return static_cast<int>(field ^ SIGN) - static_cast<int>(SIGN);
}

void PatchFrameShaderImp(const InternalPipelineCreateInfo&, PayloadEncoder<2, CommandPayloads>&)
{
}

}  // namespace Core
