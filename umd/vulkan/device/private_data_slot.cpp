/*
 * Stores and looks up 64-bit values by object handle, holding the slot's mutex for the whole of
 * each operation; an unknown handle reads as 0.
 */
#include "umd/vulkan/device/private_data_slot.h"

namespace Core {

bool PrivateDataSlot::Set(uint64_t handle, uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.Find(handle);
    if (it != m_map.End()) {
        it->second = value;
        return true;
    }
    // The lock is still held and the handle was absent, so false here cannot mean a duplicate.
    return m_map.Emplace(handle, value).second;
}

uint64_t PrivateDataSlot::Get(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.Find(handle);
    return it != m_map.End() ? it->second : 0;
}

}  // namespace Core
