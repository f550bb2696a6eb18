/*
 * Turns each profiling request into one ioctl on the device, carrying a record built on the stack.
 * The device pointer is held by reference to the owner's variable, so each call tests its current
 * value for null first. Results fold into 0 for success and 1 for a null device or a nonzero ioctl
 * result.
 */
#include "umd/base/job_timeline.h"

#include "umd/basedev/base_device.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/secure/securec.h"

namespace Base {

uint32_t JobTimeLine::SendEvent(uint32_t kind, uint64_t first, uint64_t second)
{
    if (m_tlDevice == nullptr) {
        return 1;
    }
    // Zeroed whole before filling, so no stale stack bytes reach the kernel.
    Kmd::TimelineEvent record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    record.kind = kind;
    record.first = first;
    record.second = second;
    return m_tlDevice->BaseIoctlDevice(Kmd::CMD_TIMELINE_EVENT, &record) != 0 ? 1 : 0;
}

uint32_t JobTimeLine::JobTimeLineVkSubmit(uint64_t first, uint64_t second)
{
    return SendEvent(Kmd::TIMELINE_EVENT_SUBMIT, first, second);
}

uint32_t JobTimeLine::JobTimeLineCmdBufBuild(uint64_t first, uint64_t second)
{
    return SendEvent(Kmd::TIMELINE_EVENT_CMDBUF_BUILD, first, second);
}

uint32_t JobTimeLine::JobTimeInitConfig(bool enable)
{
    if (m_tlDevice == nullptr) {
        return 1;
    }
    Kmd::TimelineEnable record = {static_cast<uint8_t>(enable ? 1 : 0)};
    return m_tlDevice->BaseIoctlDevice(Kmd::CMD_TIMELINE_ENABLE, &record) != 0 ? 1 : 0;
}

uint32_t JobTimeLine::JobTimeGetTimelineBuf(void* buffer, unsigned size)
{
    if (buffer == nullptr || m_tlDevice == nullptr) {
        return 1;
    }
    // The kernel gets the buffer's address as a 64-bit integer, not its contents.
    Kmd::TimelineBuffer record = {size, 0, reinterpret_cast<uint64_t>(buffer)};
    return m_tlDevice->BaseIoctlDevice(Kmd::CMD_TIMELINE_BUFFER, &record) != 0 ? 1 : 0;
}

uint32_t JobTimeLine::JobTimeGetChainIdBuffer(uint64_t& first, uint64_t& second, uint64_t& third)
{
    if (m_tlDevice == nullptr) {
        return 1;
    }
    Kmd::ChainIdBuffers record;
    (void)memset_s(&record, sizeof(record), 0, sizeof(record));
    if (m_tlDevice->BaseIoctlDevice(Kmd::CMD_CHAIN_ID_BUFFERS, &record) != 0) {
        return 1;
    }
    // Written only once the ioctl succeeds; on failure the caller's three values stay untouched.
    first = record.entry[0].value;
    second = record.entry[1].value;
    third = record.entry[2].value;
    return 0;
}

}  // namespace Base
