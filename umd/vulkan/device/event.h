// The object behind a VkEvent: a flag the host sets, resets and reads, and
// that command buffers set or reset after chosen pipeline stages and wait
// for before others.  The flag is the word of one token-less msync: set
// once it has reached the msync's target value, reset while it is below.
// Host operations answer with VkResult values, which the entry points pass
// on as they are.
#ifndef UMD_VULKAN_DEVICE_EVENT_H
#define UMD_VULKAN_DEVICE_EVENT_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/base/base_context.h"
#include "umd/base/msync.h"
#include "umd/vulkan/device/sync_manager.h"
#include "umd/vulkan/device/sync_param.h"

namespace Core {

template <typename Impl>
class EventCommon {
public:
    explicit EventCommon(Base::BaseContext* context) : m_context(context) {}

    int32_t Init(const VkEventCreateInfo& info) { return static_cast<Impl*>(this)->InitImpl(info); }
    Base::BaseContext* GetBaseCtx() const { return m_context; }

protected:
    Base::BaseContext* m_context;
};

class EventInternal : public EventCommon<EventInternal> {
public:
    explicit EventInternal(Base::BaseContext* context) : EventCommon<EventInternal>(context) {}
    ~EventInternal();
    EventInternal(const EventInternal&) = delete;
    EventInternal& operator=(const EventInternal&) = delete;

    // 0, or VK_ERROR_OUT_OF_HOST_MEMORY without an msync.
    int32_t InitImpl(const VkEventCreateInfo& info);

    // VK_EVENT_SET or VK_EVENT_RESET as the word reads now (a device set
    // shows as soon as the GPU has written it); -1 for a device-only event.
    int32_t GetStatus();
    // Sets (set true) or resets the flag at once; -1 for a device-only
    // event, which stays as it is.  Inline, so
    // that a host set or reset is one call into the msync.
    int32_t HostSet(bool set)
    {
        if (m_hostMsync == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (set) {
            m_hostMsync->SetWord(m_hostMsync->GetTarget());
        } else {
            m_hostMsync->ResetWord();
        }
        return VK_SUCCESS;
    }

    // Records a set or reset that the queue runs once all earlier work of
    // the stages in stageMask has completed (also with no such stage, then
    // at once on the assemble channel).  version is 1 for vkCmdSetEvent, 2
    // for vkCmdSetEvent2, 0 for the resets.
    template <typename Pool>
    void DeviceSet(uint64_t stageMask, bool set, Pool& pool, uint32_t /*version*/)
    {
        SyncParam param;
        param.srcMask = SyncManager::VulkanStageMaskToSyncChannelMask(stageMask, false);
        param.dstMask = SyncManager::GetEmptySyncChannelMask();
        param.msync = m_msync;
        param.flags = SYNC_FLAG_SET_WHEN_EMPTY | (set ? 0U : SYNC_FLAG_WRITE_ZERO);
        SyncManager::BuildSyncCommand(pool, param);
    }

    // Records a wait of the channels in waitChannelMask for the flag.  The
    // wait is always recorded, whichever form of the commands set the event
    // last: what another command buffer recorded says nothing of the work
    // this one will follow when it is submitted (it may never be), and a
    // dropped wait lets the work after it run early.
    template <typename Pool>
    void DeviceWait(uint32_t waitChannelMask, Pool& pool, uint32_t /*version*/)
    {
        SyncParam param;
        param.srcMask = SyncManager::GetEmptySyncChannelMask();
        param.dstMask = waitChannelMask;
        param.msync = m_msync;
        SyncManager::BuildSyncCommand(pool, param);
    }

    Base::Msync* GetMsync() const { return m_msync; }
    bool IsDeviceOnly() const { return m_deviceOnly; }

private:
    Base::Msync* m_msync = nullptr;
    // The msync again where the host may set and reset it (it has its
    // word), null for a device-only event: one test on the host's way.
    Base::Msync* m_hostMsync = nullptr;
    bool m_deviceOnly = false;
};

// What a VkEvent points at.
class Event {
public:
    explicit Event(Base::BaseContext* context) : m_internal(context) {}

    int32_t Init(const VkEventCreateInfo& info) { return m_internal.Init(info); }
    int32_t GetStatus() { return m_internal.GetStatus(); }
    int32_t HostSet(bool set) { return m_internal.HostSet(set); }
    template <typename Pool>
    void DeviceSet(uint64_t stageMask, bool set, Pool& pool, uint32_t version)
    {
        m_internal.DeviceSet(stageMask, set, pool, version);
    }
    template <typename Pool>
    void DeviceWait(uint32_t waitChannelMask, Pool& pool, uint32_t version)
    {
        m_internal.DeviceWait(waitChannelMask, pool, version);
    }
    Base::Msync* GetMsync() const { return m_internal.GetMsync(); }
    EventInternal& GetInternal() { return m_internal; }

private:
    EventInternal m_internal;
};

}  // namespace Core

#endif
