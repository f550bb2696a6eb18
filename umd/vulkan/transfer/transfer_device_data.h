// The transfers' per-device data: the prebuilt dummy draws of in-pass
// pipeline barriers (variant 0) and the thread-storage blocks every
// transfer program shares (variant 1).  Both are made at their first use,
// under the device's lock, and live until the device is destroyed.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_DEVICE_DATA_H
#define UMD_VULKAN_TRANSFER_TRANSFER_DEVICE_DATA_H

#include <atomic>
#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandMemAllocator;
class DevMemAllocator;
class Device;
class DeviceMemory;
class Program;

// The dummy draws for 1, 2 and 4 samples.
constexpr uint32_t TRANSFER_DUMMY_DRAWS = 3;

// Programs transfers have looked up on the device, by the inputs their
// key is made from, so that a transfer like an earlier one finds its
// program without building the key.  A slot is claimed (state 1), filled,
// then published (state 2) and never changes again; the programs live in
// the device's internal pipeline cache until the device is destroyed.  A
// full memo keeps no more: later lookups go through the key.
constexpr uint32_t TRANSFER_PROGRAM_MEMO_SLOTS = 16;
// The kinds, in the low byte of the inputs' first word (never 0).
constexpr uint32_t TRANSFER_PROGRAM_MEMO_BUFFER_TO_IMAGE = 1;

struct TransferProgramMemoSlot {
    std::atomic<uint32_t> state{0};
    uint64_t inputs[2] = {};
    const Program* program = nullptr;
};

struct TransferProgramMemo {
    TransferProgramMemoSlot slots[TRANSFER_PROGRAM_MEMO_SLOTS];
};

struct TransferBarrierRecord {
    uint64_t dummyDraws[TRANSFER_DUMMY_DRAWS];
    // Owns the command memory of the three draws.
    CommandMemAllocator* cmdMemAllocator;
    // Made with the record, not deferred with the draws.
    TransferProgramMemo programs;
};

struct TransferTlsBlock {
    uint64_t tlsBase;
    uint32_t tlsSizeCode;
    DeviceMemory* tlsMemory;
};

// One block in normal memory, one in protected memory (zero while the
// device has no protected memory).
struct TransferTlsRecord {
    TransferTlsBlock normal;
    TransferTlsBlock protectedBlock;
};

// Size code of each block: (1 << 4) << 15 = 512 KiB.
constexpr uint32_t TRANSFER_TLS_SIZE_CODE = 4;
constexpr uint32_t TRANSFER_TLS_ALIGNMENT = 256;

class TransferInternal {
public:
    // The slots the device gave the two variants; -1 until a device did.
    static int32_t m_deviceDataIndex;
    static int32_t m_deviceDataIndexTls;

    template <int N>
    static ErrorCode InitDeviceData(const Device& device, DevMemAllocator& devAllocator,
                                    HostMemAllocator& hostAllocator, unsigned slot, void*& data);
    template <int N>
    static ErrorCode InitDeferredDeviceData(const Device& device, DevMemAllocator& devAllocator,
                                            HostMemAllocator& hostAllocator, unsigned slot, void*& data);
    template <int N>
    static void DeInitDeviceData(const Device& device, DevMemAllocator& devAllocator, HostMemAllocator& hostAllocator,
                                 void* data);

    // The block of the protected flag; both outputs untouched when the
    // device has no blocks.
    static void GetPreAllocateTls(const Device& device, bool isProtected, uint64_t& base, uint32_t& sizeCode);
    // The binning area of the dummy draw for a sample count: that of 1, 2
    // or 4 samples (3 takes that of 4); 0 above 4 or without the draws.
    static uint64_t GetPipelineBarrierDummyDraw(const Device& device, uint32_t samples);
    // The program kept for these inputs, null when none is.  The inputs'
    // first word names the kind of program, so kinds never share a slot.
    static const Program* FindProgram(const Device& device, const uint64_t (&inputs)[2]);
    // Keeps a program of the device's internal pipeline cache for the
    // inputs, unless the memo is full.
    static void KeepProgram(const Device& device, const uint64_t (&inputs)[2], const Program* program);
};

template <>
ErrorCode TransferInternal::InitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned, void*&);
template <>
ErrorCode TransferInternal::InitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned, void*&);
template <>
ErrorCode TransferInternal::InitDeferredDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned,
                                                      void*&);
template <>
ErrorCode TransferInternal::InitDeferredDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&, unsigned,
                                                      void*&);
template <>
void TransferInternal::DeInitDeviceData<0>(const Device&, DevMemAllocator&, HostMemAllocator&, void*);
template <>
void TransferInternal::DeInitDeviceData<1>(const Device&, DevMemAllocator&, HostMemAllocator&, void*);

namespace Transfer {
void GetPreAllocateTls(const Device& device, bool isProtected, uint64_t& base, uint32_t& sizeCode);
}  // namespace Transfer

}  // namespace Core

#endif
