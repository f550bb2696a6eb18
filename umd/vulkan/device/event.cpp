#include "umd/vulkan/device/event.h"

namespace Core {

namespace {
constexpr int32_t kEventRefused = VK_ERROR_OUT_OF_HOST_MEMORY;
}  // namespace

EventInternal::~EventInternal()
{
    if (m_msync != nullptr && m_context != nullptr) {
        SyncManager::ReleaseMsync(*m_context, m_msync, EC_SUCCESS);
        m_msync = nullptr;
        m_hostMsync = nullptr;
    }
}

int32_t EventInternal::InitImpl(const VkEventCreateInfo& info)
{
    if (m_context == nullptr) {
        return kEventRefused;
    }
    // The word is left as it is: a fresh msync's word lies below its target,
    // so the event starts reset.
    m_msync = SyncManager::GetMsync(*m_context, nullptr, 2);
    if (m_msync == nullptr) {
        return kEventRefused;
    }
    m_deviceOnly = (info.flags & VK_EVENT_CREATE_DEVICE_ONLY_BIT) != 0;
    if (m_msync->GetSemaphore() == nullptr) {
        SyncManager::ReleaseMsync(*m_context, m_msync, EC_SUCCESS);
        m_msync = nullptr;
        return kEventRefused;
    }
    m_hostMsync = m_deviceOnly ? nullptr : m_msync;
    return VK_SUCCESS;
}

int32_t EventInternal::GetStatus()
{
    if (m_deviceOnly || m_msync == nullptr) {
        return kEventRefused;
    }
    return m_msync->IsSet() ? VK_EVENT_SET : VK_EVENT_RESET;
}

}  // namespace Core
