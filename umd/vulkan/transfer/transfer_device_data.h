// The transfers' per-device data: the prebuilt dummy draws of in-pass
// pipeline barriers (variant 0) and the thread-storage blocks every
// transfer program shares (variant 1).  Both are made at their first use,
// under the device's lock, and live until the device is destroyed.
#ifndef UMD_VULKAN_TRANSFER_TRANSFER_DEVICE_DATA_H
#define UMD_VULKAN_TRANSFER_TRANSFER_DEVICE_DATA_H

#include <cstdint>

#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/vulkan/common/error_code.h"

namespace Core {

class CommandMemAllocator;
class DevMemAllocator;
class Device;
class DeviceMemory;

// The dummy draws for 1, 2 and 4 samples.
constexpr uint32_t TRANSFER_DUMMY_DRAWS = 3;

struct TransferBarrierRecord {
    uint64_t dummyDraws[TRANSFER_DUMMY_DRAWS];
    // Owns the command memory of the three draws.
    CommandMemAllocator* cmdMemAllocator;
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
