#include "umd/vulkan/device/driver_facts.h"

#include "umd/base/base_context.h"

namespace Core {

namespace {

constexpr char KERNEL_DEVICE_PATH[] = "/dev/krel0";

}  // namespace

// A short-lived kernel context with an all-zero configuration: it exists
// only to read the driver information, and the physical device holds no
// kernel resource afterwards.
bool ReadDriverFacts(const HostMemAllocator& allocator, DriverFacts& facts)
{
    facts = DriverFacts{};
    Base::BaseContext* context = allocator.NewObject<Base::BaseContext>(allocator);
    if (context == nullptr) {
        return false;
    }
    Base::DriverConfig config{};
    bool ok = false;
    if (context->Init(KERNEL_DEVICE_PATH, config) == 0) {
        const Base::BaseDriverInfo* info = context->GetDriverInfo();
        facts.gpuId = info->gpuId;
        facts.euNums = info->euNums;
        facts.coreMask = info->coreMask;
        facts.registerBudget = info->registerBudget;
        facts.memorySize = info->memorySize;
        context->Destroy();
        ok = true;
    }
    allocator.DeleteObject(context);
    return ok;
}

}  // namespace Core
