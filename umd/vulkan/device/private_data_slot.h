// A VkPrivateDataSlot: values stored per object handle under a mutex.
#ifndef UMD_VULKAN_DEVICE_PRIVATE_DATA_SLOT_H
#define UMD_VULKAN_DEVICE_PRIVATE_DATA_SLOT_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "umd/utils/containers/dlist.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/unordered_map.h"

namespace Core {

// The link by which a reserved slot waits in its device's list; as the
// slot's only base it sits at the slot's own address.
struct PrivateDataSlotLink {
    Utils::DlistLink m_link;
};

class PrivateDataSlot : public PrivateDataSlotLink {
public:
    explicit PrivateDataSlot(const HostMemAllocator& allocator) : m_map(allocator) {}

    // Sets up the map (10 buckets); false when it cannot be allocated.
    bool Init() { return m_map.Init(10); }

    // Inserts or overwrites; the object type plays no part in the key.
    bool Set(uint64_t handle, uint64_t value);
    uint64_t Get(uint64_t handle);

private:
    std::mutex m_mutex;
    Utils::UnorderedMap<unsigned long, unsigned long> m_map;
};

using PrivateDataSlotList =
    Utils::Dlist<Utils::ListHelper<PrivateDataSlot, Utils::DlistLink, 0>>;

}  // namespace Core

#endif
