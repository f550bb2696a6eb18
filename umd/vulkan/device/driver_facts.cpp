#include "umd/vulkan/device/driver_facts.h"

namespace Core {

// PLACEHOLDER until the kernel context is available: no GPU description
// can be read yet, which the physical device treats like a system without
// the kernel device (all facts zero).
bool ReadDriverFacts(const HostMemAllocator& allocator, DriverFacts& facts)
{
    (void)allocator;
    facts = DriverFacts{};
    return false;
}

}  // namespace Core
