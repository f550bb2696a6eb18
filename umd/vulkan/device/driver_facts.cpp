#include "umd/vulkan/device/driver_facts.h"

#include "umd/base/base_device.h"
#include "umd/base/kmd_abi.h"

namespace Core {

namespace {

constexpr char KERNEL_DEVICE_PATH[] = "/dev/krel0";

}  // namespace

// BRIDGE until the kernel context lands: the physical device only needs
// the driver information, so it opens the node, queries it and closes the
// node again through the device wrapper directly.  Switches to a
// short-lived Base::BaseContext (Init with an all-zero configuration,
// GetDriverInfo, Destroy) once that exists.
bool ReadDriverFacts(const HostMemAllocator& allocator, DriverFacts& facts)
{
    facts = DriverFacts{};
    Base::BaseDevice* device = allocator.NewObject<Base::BaseDevice>(nullptr);
    if (device == nullptr) {
        return false;
    }
    bool ok = false;
    if (device->BaseOpenDevice(KERNEL_DEVICE_PATH) == 0) {
        Kmd::DriverInfoQuery query{};
        if (device->BaseIoctlDevice(Kmd::CMD_DRIVER_INFO, &query) == 0) {
            // Fields of the context's driver information record.
            facts.gpuId = query.word[0];
            facts.euNums = query.word[3];
            facts.coreMask = query.word[4];
            facts.registerBudget = query.word[6] & 0xFFFFFu;
            facts.memorySize = query.wide;
            ok = true;
        }
        device->BaseCloseDevice();
    }
    allocator.DeleteObject(device);
    return ok;
}

}  // namespace Core
