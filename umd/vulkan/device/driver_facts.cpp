#include "umd/vulkan/device/driver_facts.h"

#include "umd/base/base_context.h"

namespace Core {

namespace {

constexpr char KERNEL_DEVICE_PATH[] = "/dev/krel0";

}  // namespace

// Only the driver information is needed: the physical device holds no
// kernel resource, and a whole kernel context (window, configuration,
// allocator, msync pool) would be built and torn down for five numbers.
bool ReadDriverFacts(DriverFacts& facts)
{
    facts = DriverFacts{};
    Base::BaseDriverInfo info{};
    if (Base::BaseContext::QueryDriverInfo(KERNEL_DEVICE_PATH, info) != 0) {
        return false;
    }
    facts.gpuId = info.gpuId;
    facts.euNums = info.euNums;
    facts.coreMask = info.coreMask;
    facts.registerBudget = info.registerBudget;
    facts.memorySize = info.memorySize;
    return true;
}

}  // namespace Core
