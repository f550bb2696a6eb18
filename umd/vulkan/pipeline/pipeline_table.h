// Pipeline tables: a fixed number of graphics-pipeline slots for the
// render-node-tree renderer, each filled slot summarised in a flat
// 6,408-byte record (state-word address, vertex-binding count, and per
// vertex and fragment stage its registers, resource-mapping slices,
// constant-folding node and internal uniforms), so the renderer never has
// to look at the pipeline object.  The records live in host memory or, for
// the GPU to read, in device memory, as the device's data-driven 2D scheme
// decides.
//
// The same unit holds two small stage routines: the fixed-point conversion
// of fragment immediates and the frame-shader patch hook of internal
// pipelines.
#ifndef UMD_VULKAN_PIPELINE_PIPELINE_TABLE_H
#define UMD_VULKAN_PIPELINE_PIPELINE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/vulkan_qorvix.h"
#include "umd/vulkan/shader/stage/stage_records.h"

namespace Core {

class DeviceMemory;
class DevMemAllocator;
class Pipeline;
struct InternalPipelineCreateInfo;

// What a record copies of one filled slot.  A pipeline type used with a
// table provides `PipelineTableSource GetTableSource() const`, gathered from
// its state record and its program: the state words of variant 0, the
// vertex-binding count and the two stages' non-variant executable and
// internal-uniform information.  The record's variant figure and its four
// fragment words stay 0: nothing of a program or of its fragment stage
// defines what they would hold.
struct PipelineTableStageSource {
    const EbinInfo* ebin = nullptr;  // null: a stage the program lacks
    const InternalUniformInfo* uniforms = nullptr;
};

struct PipelineTableSource {
    uint64_t stateAddress = 0;
    uint32_t vertexBindingCount = 0;
    PipelineTableStageSource vertex;
    PipelineTableStageSource fragment;
};

// Record layout, in bytes.
namespace PipelineTableRecord {
constexpr uint32_t BYTES = 6408;
constexpr uint32_t FILLED = 0;
constexpr uint32_t STATE_ADDRESS = 8;
constexpr uint32_t VERTEX_BINDINGS = 16;
constexpr uint32_t VARIANT_FIGURE = 20;
constexpr uint32_t VERTEX_STAGE = 24;
constexpr uint32_t FRAGMENT_STAGE = 3200;
constexpr uint32_t FRAGMENT_WORDS = 6376;
}  // namespace PipelineTableRecord

namespace PipelineTableStageRecord {
constexpr uint32_t BYTES = 3176;
constexpr uint32_t REGISTERS = 0;
constexpr uint32_t RMU_SLICE_COUNT = 4;
constexpr uint32_t RMU_SLICES = 8;
constexpr uint32_t MAX_RMU_SLICES = 32;
constexpr uint32_t NODE_COUNT = 520;
constexpr uint32_t NODE = 528;
constexpr uint32_t UNIFORM_FIRST = 3160;
constexpr uint32_t UNIFORM_SECOND = 3164;
constexpr uint32_t UNIFORM_CSHARP = 3168;
}  // namespace PipelineTableStageRecord

namespace PipelineTableNodeRecord {
constexpr uint32_t BYTES = 2632;
constexpr uint32_t LEADING = 0;
constexpr uint32_t PKC_COUNT = 16;
constexpr uint32_t PKC_ADDRESS = 24;
constexpr uint32_t BEFORE_INPUT_SIZE = 32;
constexpr uint32_t OUTPUT_COUNT = 48;
constexpr uint32_t FIRST_OUTPUT = 52;
constexpr uint32_t FIRST_OUTPUT_VALUE = 60;
constexpr uint32_t AFTER_INSTRUCTION_SIZE = 64;
constexpr uint32_t CSHARP_COUNT = 68;
constexpr uint32_t CSHARP_ENTRIES = 72;
constexpr uint32_t MAX_CSHARP_ENTRIES = 128;
}  // namespace PipelineTableNodeRecord

static_assert(PipelineTableRecord::VERTEX_STAGE + PipelineTableStageRecord::BYTES ==
              PipelineTableRecord::FRAGMENT_STAGE);
static_assert(PipelineTableRecord::FRAGMENT_STAGE + PipelineTableStageRecord::BYTES ==
              PipelineTableRecord::FRAGMENT_WORDS);
static_assert(PipelineTableRecord::FRAGMENT_WORDS + 4 * sizeof(uint64_t) == PipelineTableRecord::BYTES);
static_assert(PipelineTableStageRecord::RMU_SLICES + PipelineTableStageRecord::MAX_RMU_SLICES * sizeof(RmuSlice) +
                  8 ==
              PipelineTableStageRecord::NODE);
static_assert(PipelineTableStageRecord::NODE + PipelineTableNodeRecord::BYTES ==
              PipelineTableStageRecord::UNIFORM_FIRST);
static_assert(PipelineTableNodeRecord::CSHARP_ENTRIES +
                  PipelineTableNodeRecord::MAX_CSHARP_ENTRIES * FCP_CSHARP_ENTRY_BYTES ==
              PipelineTableNodeRecord::BYTES);

// The record memory: host memory in schemes 0 and 1, device memory of type
// 6 in schemes 2 and 3.
class PipelineTableInternal {
public:
    PipelineTableInternal(uint32_t scheme, const HostMemAllocator& deviceAllocator,
                          const DevMemAllocator* devMemAllocator)
        : m_scheme(scheme), m_deviceAllocator(deviceAllocator), m_devMemAllocator(devMemAllocator)
    {
    }
    ~PipelineTableInternal();
    PipelineTableInternal(const PipelineTableInternal&) = delete;
    PipelineTableInternal& operator=(const PipelineTableInternal&) = delete;

    // 0; 2 (host memory), the allocator's code (device memory), or 18 for
    // an unknown scheme.
    ErrorCode InitImpl(uint32_t count);
    ErrorCode AllocTableMemory();

    // Refreshes the records of slots first to first + count - 1 (a range
    // the caller has checked) from the slots' pipelines.
    template <typename PipelineT>
    void UpdateImpl(PipelineT* const* slots, uint32_t first, uint32_t count)
    {
        if (m_records == nullptr) {
            return;
        }
        for (uint32_t i = first; i < first + count; ++i) {
            if (slots[i] == nullptr) {
                WriteRecord(i, nullptr);
            } else {
                const PipelineTableSource source = slots[i]->GetTableSource();
                WriteRecord(i, &source);
            }
        }
        SyncRange(first, count);
    }

    // Test hook: called with the table, offset and size of every flush of
    // its device memory.
    using SyncObserver = void (*)(const PipelineTableInternal* table, uint64_t offset, uint64_t size);
    static void SetSyncObserver(SyncObserver observer);

    uint32_t GetScheme() const { return m_scheme; }
    uint64_t GetTableSize() const { return m_tableSize; }
    const uint8_t* GetRecords() const { return m_records; }
    DeviceMemory* GetDeviceMemory() const { return m_memory; }

private:
    // A null source empties the slot: filled flag 0, the rest untouched.
    void WriteRecord(uint32_t slot, const PipelineTableSource* source);
    void SyncRange(uint32_t first, uint32_t count);

    uint32_t m_scheme;
    HostMemAllocator m_deviceAllocator;
    const DevMemAllocator* m_devMemAllocator;
    uint64_t m_tableSize = 0;
    uint8_t* m_records = nullptr;
    DeviceMemory* m_memory = nullptr;
};

// True for a range inside a table of `slots`; logs a range whose end does
// not fit in 32 bits.
bool CheckUpdateRange(uint32_t first, uint32_t count, uint32_t slots);

// The slots.  PipelineT is the pipeline class; it lies above this folder
// until the pipeline objects join it, and provides GetTableSource().
template <typename Impl, typename PipelineT = Pipeline>
class PipelineTableCommon {
public:
    // Device is the logical device: its data-driven 2D scheme, host
    // allocator and device-memory allocator.
    template <typename Device>
    PipelineTableCommon(const Device& device, const HostMemAllocator& allocator)
        : m_impl(device.GetDataDriven2dScheme(), device.GetHostMemAllocator(), device.GetDevMemAllocator()),
          m_allocator(allocator),
          m_slots(m_allocator)
    {
    }

    // 2 for a count of 0 or when the slots cannot be had; else the record
    // memory's result.  A table whose Init failed has no slot, so every
    // update is refused.
    ErrorCode Init(const VkGraphicsPipelineTableCreateInfoQORVIX& info)
    {
        if (info.pipelineCount == 0 || !m_slots.Resize(info.pipelineCount, nullptr)) {
            return EC_OUT_OF_HOST_MEMORY;
        }
        for (uint32_t i = 0; i < info.pipelineCount; ++i) {
            m_slots[i] = nullptr;
        }
        const ErrorCode result = m_impl.InitImpl(info.pipelineCount);
        if (result != EC_SUCCESS) {
            m_slots.Clear();
            return result;
        }
        m_count = info.pipelineCount;
        return EC_SUCCESS;
    }

    // A range that wraps is logged and, like one outside the table,
    // changes nothing.
    void Update(PipelineT* const* pipelines, uint32_t first, uint32_t count)
    {
        if (!CheckUpdateRange(first, count, m_count)) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            m_slots[first + i] = pipelines[i];
        }
        m_impl.UpdateImpl(m_slots.Data(), first, count);
    }

    PipelineT* GetPipeline(uint32_t slot) const { return slot < m_count ? m_slots[slot] : nullptr; }
    uint32_t GetPipelineCount() const { return m_count; }
    const HostMemAllocator& GetHostMemAllocator() const { return m_allocator; }
    Impl& GetImpl() { return m_impl; }
    const Impl& GetImpl() const { return m_impl; }

private:
    Impl m_impl;
    HostMemAllocator m_allocator;
    Utils::Vector<PipelineT*> m_slots;
    uint32_t m_count = 0;
};

// The table the render-node-tree renderer receives.
class PipelineTable : public PipelineTableCommon<PipelineTableInternal> {
public:
    using PipelineTableCommon<PipelineTableInternal>::PipelineTableCommon;
};

// A fragment immediate as the pixel-fetch descriptors take it: the float
// times 64, truncated toward zero, held to -1024 ... 1023.
int ProcUniformImms(unsigned int bits);

// Internal pipeline creation's frame-shader hook; it patches nothing.
void PatchFrameShaderImp(const InternalPipelineCreateInfo& info, PayloadEncoder<2, CommandPayloads>& encoder);

}  // namespace Core

#endif
