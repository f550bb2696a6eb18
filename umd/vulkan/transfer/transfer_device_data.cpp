/*
 * Keeps two kinds of per-device data for transfers: prebuilt barrier draws together with a small
 * lock-free program cache, and blocks of thread storage. Each variant is set up in two steps:
 * InitDeviceData makes a zeroed record and remembers its slot, then InitDeferredDeviceData fills
 * that record with the costly contents. The getters go through the remembered slot to the device
 * and report nothing found while the slot is still -1. DeInitDeviceData accepts a record that was
 * filled, partly filled or never filled, because zeroed pointers mark what was not made.
 */
#include "umd/vulkan/transfer/transfer_device_data.h"

#include <new>

#include "umd/desc/gpu_constants.h"
#include "umd/mmngr/command_memory_allocator.h"
#include "umd/mmngr/device_memory.h"
#include "umd/mmngr/device_memory_allocator.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/device/device.h"
#include "umd/vulkan/transfer/transfer_barrier.h"

namespace Core {

namespace {

// What the memory manager counts the blocks under.
constexpr uint32_t TLS_USAGE_TYPE = 1;

DevMemAllocInfo TlsInfo()
{
    DevMemAllocInfo info = {};
    info.usageType = TLS_USAGE_TYPE;
    return info;
}

// Returns raw zeroed memory without running a constructor, so a member that needs one must be
// constructed by the caller afterwards. On failure data is left as it was.
template <typename T>
ErrorCode NewRecord(HostMemAllocator& host, void*& data)
{
    auto* record = static_cast<T*>(host.Allocate(sizeof(T), alignof(T)));
    if (record == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    (void)memset_s(record, sizeof(T), 0, sizeof(T));
    data = record;
    return EC_SUCCESS;
}

// Success is judged by the memory pointer, which starts null, and not by Alloc's discarded result.
// The block is written only on success, so after a failure its tlsMemory stays null and FreeTls
// passes over it.
ErrorCode AllocTls(DevMemAllocator& allocator, DevMemTypes type, TransferTlsBlock& block)
{
    const DevMemAllocInfo info = TlsInfo();
    DeviceMemory* memory = nullptr;
    (void)allocator.Alloc(type, Gpu::GetTotalTlsSize(TRANSFER_TLS_SIZE_CODE), TRANSFER_TLS_ALIGNMENT, memory, &info);
    if (memory == nullptr) {
        return LogFail(EC_OUT_OF_DEVICE_MEMORY, LOG_LEVEL_ERROR, LOG_MODULE_CORE,
                       "no transfer thread storage of memory type %u", static_cast<unsigned>(type));
    }
    block = {memory->GetGpuAddr(), TRANSFER_TLS_SIZE_CODE, memory};
    return EC_SUCCESS;
}

// Frees with the same usage type the block was allocated under, so the memory manager's count for
// that type balances. Clearing the block makes a second call do nothing.
void FreeTls(DevMemAllocator& allocator, TransferTlsBlock& block)
{
    if (block.tlsMemory != nullptr) {
        const DevMemAllocInfo info = TlsInfo();
        allocator.Free(*block.tlsMemory, &info);
        block = {};
    }
}

}  // namespace

// Static, so shared by the whole process and not held per device. They are signed so that -1 can
// mean no slot yet; the getters test for that before casting to unsigned.
int32_t TransferInternal::m_deviceDataIndex = -1;
int32_t TransferInternal::m_deviceDataIndexTls = -1;

// ---- variant 0: the dummy draws of in-pass barriers ----------------------------

template <>
ErrorCode TransferInternal::InitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                              unsigned slot, void*& data)
{
    const ErrorCode code = NewRecord<TransferBarrierRecord>(hostAllocator, data);
    // The memo holds atomics, so it is constructed in place over the zeroed bytes. The slot is
    // remembered only once the record is complete.
    if (code == EC_SUCCESS) {
        ::new (&static_cast<TransferBarrierRecord*>(data)->programs) TransferProgramMemo();
        m_deviceDataIndex = static_cast<int32_t>(slot);
    }
    return code;
}

template <>
ErrorCode TransferInternal::InitDeferredDeviceData<0>(const Device& device, DevMemAllocator&,
                                                      HostMemAllocator& hostAllocator, unsigned, void*& data)
{
    auto* record = static_cast<TransferBarrierRecord*>(data);
    if (record == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // Stored in the record at once, so that if Init or a draw below fails, DeInitDeviceData<0>
    // still finds the allocator and destroys it.
    record->cmdMemAllocator = hostAllocator.NewObject<CommandMemAllocator>(
        reinterpret_cast<uint64_t>(device.GetDevMemoryCtx()), device.GetApiMode(), hostAllocator);
    if (record->cmdMemAllocator == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode code = record->cmdMemAllocator->Init();
    if (code != EC_SUCCESS) {
        return code;
    }
    TransferType::PipelineBarrier barrier(device, hostAllocator, *record->cmdMemAllocator);
    // Entry i holds the draw for 1 << i samples: entries 0, 1 and 2 serve 1, 2 and 4.
    // GetPipelineBarrierDummyDraw relies on this order. The loop stops at the first failure,
    // keeping its code.
    for (uint32_t i = 0; i < TRANSFER_DUMMY_DRAWS && code == EC_SUCCESS; ++i) {
        code = barrier.Build(1U << i, record->dummyDraws[i]);
    }
    if (code != EC_SUCCESS) {
        return LogFail(code, LOG_LEVEL_ERROR, LOG_MODULE_CORE, "building the barrier dummy draws failed (%u)", code);
    }
    record->cmdMemAllocator->SyncMem(2);
    return EC_SUCCESS;
}

template <>
void TransferInternal::DeInitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                           void* data)
{
    auto* record = static_cast<TransferBarrierRecord*>(data);
    if (record == nullptr) {
        return;
    }
    // Null when the deferred step never ran or could not create the allocator. The draws live in
    // this allocator's memory, so their addresses end with it. The memo's programs are not freed
    // here, as the record does not own them.
    if (record->cmdMemAllocator != nullptr) {
        record->cmdMemAllocator->Destroy();
        hostAllocator.DeleteObject(record->cmdMemAllocator);
    }
    hostAllocator.Free(record);
}

uint64_t TransferInternal::GetPipelineBarrierDummyDraw(const Device& device, uint32_t samples)
{
    if (m_deviceDataIndex < 0) {
        return 0;
    }
    // Rounds up to the next power of two: 0 and 1 give entry 0, 2 gives 1, 3 and 4 give 2. A count
    // of 5 gives 3, which is past the table and returns 0.
    const uint32_t entry = samples <= 1 ? 0 : Utils::Pow2U32CeilLog2(samples);
    if (entry >= TRANSFER_DUMMY_DRAWS) {
        return 0;
    }
    const auto* record =
        static_cast<const TransferBarrierRecord*>(device.GetDeferredData(static_cast<uint32_t>(m_deviceDataIndex)));
    return record == nullptr ? 0 : record->dummyDraws[entry];
}

namespace {

constexpr uint32_t MEMO_EMPTY = 0;
constexpr uint32_t MEMO_CLAIMED = 1;
constexpr uint32_t MEMO_READY = 2;

// Uses GetData where the draws use GetDeferredData, since the memo is ready as soon as
// InitDeviceData<0> has succeeded.
TransferProgramMemo* MemoOf(const Device& device, int32_t slot)
{
    if (slot < 0) {
        return nullptr;
    }
    auto* record = static_cast<TransferBarrierRecord*>(device.GetData(static_cast<uint32_t>(slot)));
    return record == nullptr ? nullptr : &record->programs;
}

}  // namespace

const Program* TransferInternal::FindProgram(const Device& device, const uint64_t (&inputs)[2])
{
    TransferProgramMemo* memo = MemoOf(device, m_deviceDataIndex);
    if (memo == nullptr) {
        return nullptr;
    }
    // Slots are claimed in order, so the first empty one ends the search.
    for (TransferProgramMemoSlot& slot : memo->slots) {
        // The acquire pairs with KeepProgram's release store, so a slot seen as ready has its
        // inputs and program visible too. A claimed slot is still being written and is passed over
        // without reading it; a lookup may therefore miss a program that is just being kept.
        const uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == MEMO_EMPTY) {
            return nullptr;
        }
        if (state == MEMO_READY && slot.inputs[0] == inputs[0] && slot.inputs[1] == inputs[1]) {
            return slot.program;
        }
    }
    return nullptr;
}

// Takes the first empty slot by compare-and-exchange, without a lock. If all slots are taken the
// loop runs out and nothing is kept. Two threads keeping the same inputs at once can fill two
// slots, in which case FindProgram returns the earlier ready one.
void TransferInternal::KeepProgram(const Device& device, const uint64_t (&inputs)[2], const Program* program)
{
    TransferProgramMemo* memo = MemoOf(device, m_deviceDataIndex);
    if (memo == nullptr || program == nullptr) {
        return;
    }
    for (TransferProgramMemoSlot& slot : memo->slots) {
        uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == MEMO_READY && slot.inputs[0] == inputs[0] && slot.inputs[1] == inputs[1]) {
            return;
        }
        // Losing the exchange means another thread has just claimed this slot, so the search moves
        // on to the next. Slots thus fill from the front without gaps, which FindProgram needs to
        // stop at the first empty one.
        if (state != MEMO_EMPTY ||
            !slot.state.compare_exchange_strong(state, MEMO_CLAIMED, std::memory_order_acq_rel)) {
            continue;
        }
        slot.inputs[0] = inputs[0];
        slot.inputs[1] = inputs[1];
        slot.program = program;
        // Must come after the three writes above: once the state reads ready, other threads read
        // those fields without further checks.
        slot.state.store(MEMO_READY, std::memory_order_release);
        return;
    }
}

// ---- variant 1: the thread-storage blocks --------------------------------------

template <>
ErrorCode TransferInternal::InitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator& hostAllocator,
                                              unsigned slot, void*& data)
{
    const ErrorCode code = NewRecord<TransferTlsRecord>(hostAllocator, data);
    if (code == EC_SUCCESS) {
        m_deviceDataIndexTls = static_cast<int32_t>(slot);
    }
    return code;
}

// A block already made stays in the record for the de-initialiser.
template <>
ErrorCode TransferInternal::InitDeferredDeviceData<1>(const Device& device, DevMemAllocator& devAllocator,
                                                      HostMemAllocator&, unsigned, void*& data)
{
    auto* record = static_cast<TransferTlsRecord*>(data);
    if (record == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    ErrorCode code = AllocTls(devAllocator, DEV_MEM_TYPE_INTERNAL_GPU_ONLY, record->normal);
    // Without protected memory the second block keeps the zeros from NewRecord, and FreeTls later
    // skips it.
    if (code == EC_SUCCESS && device.IsProtectedMemoryEnabled()) {
        code = AllocTls(devAllocator, DEV_MEM_TYPE_PROTECTED, record->protectedBlock);
    }
    return code;
}

template <>
void TransferInternal::DeInitDeviceData<1>(const Device&, DevMemAllocator& devAllocator,
                                           HostMemAllocator& hostAllocator, void* data)
{
    auto* record = static_cast<TransferTlsRecord*>(data);
    if (record == nullptr) {
        return;
    }
    FreeTls(devAllocator, record->normal);
    FreeTls(devAllocator, record->protectedBlock);
    hostAllocator.Free(record);
}

void TransferInternal::GetPreAllocateTls(const Device& device, bool isProtected, uint64_t& base, uint32_t& sizeCode)
{
    if (m_deviceDataIndexTls < 0) {
        return;
    }
    const auto* record =
        static_cast<const TransferTlsRecord*>(device.GetDeferredData(static_cast<uint32_t>(m_deviceDataIndexTls)));
    if (record == nullptr) {
        return;
    }
    // A protected request on a device without protected memory picks the zeroed block, so the
    // outputs become 0 and 0. They keep the caller's values only on the early returns above.
    const TransferTlsBlock& block = isProtected ? record->protectedBlock : record->normal;
    base = block.tlsBase;
    sizeCode = block.tlsSizeCode;
}

namespace Transfer {
void GetPreAllocateTls(const Device& device, bool isProtected, uint64_t& base, uint32_t& sizeCode)
{
    TransferInternal::GetPreAllocateTls(device, isProtected, base, sizeCode);
}
}  // namespace Transfer

}  // namespace Core
