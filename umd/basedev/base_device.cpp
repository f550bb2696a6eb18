/*
 * Wraps one open descriptor of the device node: BaseOpenDevice stores it in m_fd, and the ioctl,
 * mapping, poll and read calls hand it to the seam functions. Mapping returns an address and
 * reading returns a byte count; the other calls that return a status use 0 for success.
 * JoinAddressWindow and LeaveAddressWindow are built on these wrappers and keep the shared
 * window's address in m_rsv4g, which the memory code consults when it frees. The node must be open
 * before a join, and a join that the kernel counted needs a matching leave.
 */
#include "umd/basedev/base_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "platform/seam/kmd_seam.h"
#include "platform/uapi/kmd_abi.h"
#include "umd/utils/dbg/dbg_log.h"

namespace Base {

namespace {
constexpr size_t kMaxPathLength = 4096;
constexpr int kWindowQueryAttempts = 500;
// Two milliseconds: 500 queries with this pause after each bound the wait for the window at about
// one second.
constexpr long kWindowQuerySleepNs = 2 * 1000 * 1000;
}  // namespace

BaseDevice::BaseDevice(DevMemAllocator* allocator) : m_fd(-1), m_allocator(allocator), m_rsv4g(nullptr) {}

// A path of 4096 characters passes the length test and one of 4097 does not. m_fd is assigned only
// after the path has resolved.
uint32_t BaseDevice::BaseOpenDevice(const char* path)
{
    // errno tells the caller why the node could not be opened.
    if (path == nullptr || strnlen(path, kMaxPathLength + 1) > kMaxPathLength) {
        errno = path == nullptr ? EINVAL : ENAMETOOLONG;
        return 3;
    }
    char resolved[kMaxPathLength] = {};
    if (KmdRealpath(path, resolved) == nullptr) {
        return 3;
    }
    // With O_NONBLOCK a read that finds nothing pending returns at once, so waiting is left to
    // BasePollDevice.
    m_fd = KmdOpen(resolved, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd < 0 ? 1 : 0;
}

void BaseDevice::BaseCloseDevice()
{
    KmdClose(m_fd);
}

// Failure comes back as MAP_FAILED, not null; callers must compare against that.
void* BaseDevice::BaseMmapDevice(void* addr, uint64_t len, int prot, int flags, uint64_t offset)
{
    return KmdMmap(addr, len, prot, flags, m_fd, static_cast<off_t>(offset));
}

uint32_t BaseDevice::BaseMunmapDevice(void* addr, uint64_t len)
{
    if (KmdMunmap(addr, len) != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "base munmap 0x%lx len 0x%lx fail",
                       reinterpret_cast<unsigned long>(addr), static_cast<unsigned long>(len));
    }
    return 0;
}

uint32_t BaseDevice::BaseIoctlDevice(unsigned cmd, void* record)
{
    int ret = 0;
    do {
        ret = KmdIoctl(m_fd, cmd, record);
    } while (ret == -1 && errno == EINTR);
    if (ret != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "ioctl cmd = %x fail. ret = %d", cmd, ret);
    }
    return 0;
}

uint32_t BaseDevice::BasePollDevice(int timeoutMs)
{
    struct pollfd pfd = {m_fd, POLLIN, 0};
    return KmdPoll(&pfd, 1, timeoutMs) > 0 ? 0 : 1;
}

unsigned BaseDevice::BaseReadDevice(void* buf, unsigned size)
{
    ssize_t ret = KmdRead(m_fd, buf, size);
    // A failed read returns 0, so the caller cannot tell it from an empty one except by the log.
    if (ret < 0) {
        return LogFail(0, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "%s read fail. ret = %d", "BaseReadDevice",
                       static_cast<int>(ret));
    }
    return static_cast<unsigned>(ret);
}

uint32_t BaseDevice::JoinAddressWindow(bool* counted)
{
    if (counted != nullptr) {
        *counted = false;
    }
    Kmd::AddressWindow record = {Kmd::WINDOW_OP_JOIN, 0};
    if (BaseIoctlDevice(Kmd::CMD_ADDRESS_WINDOW, &record) != 0) {
        return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "process query rsv add fail.");
    }
    if (counted != nullptr) {
        *counted = true;
    }
    if (record.users > 1 && record.word0 != 0) {
        m_rsv4g = reinterpret_cast<void*>(record.word0);
        return 0;
    }
    if (record.users == 1) {
        if (record.word0 != 0) {
            m_rsv4g = reinterpret_cast<void*>(record.word0);
            return 0;
        }
        // PROT_NONE makes this a reservation of addresses: touching the window through this
        // mapping faults.
        void* window = BaseMmapDevice(nullptr, Kmd::WINDOW_SIZE, PROT_NONE, MAP_SHARED, Kmd::WINDOW_MMAP_OFFSET);
        if (window == MAP_FAILED) {
            return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "process create 4g fail.");
        }
        m_rsv4g = window;
        return 0;
    }
    // Another context is still creating the window.
    for (int attempt = 0; attempt < kWindowQueryAttempts; ++attempt) {
        // The reply is read from the same record, so each query starts from a fresh one.
        Kmd::AddressWindow query = {Kmd::WINDOW_OP_QUERY, 0};
        if (BaseIoctlDevice(Kmd::CMD_ADDRESS_WINDOW, &query) != 0) {
            return LogFail(1, LOG_LEVEL_WARNING, LOG_MODULE_BASE, "process query rsv fail.");
        }
        if (query.word0 != 0) {
            m_rsv4g = reinterpret_cast<void*>(query.word0);
            return 0;
        }
        struct timespec pause = {0, kWindowQuerySleepNs};
        nanosleep(&pause, nullptr);
    }
    KREL_LOG_WARN(LOG_MODULE_BASE, "process query rsv time out.");
    return 1;
}

void BaseDevice::LeaveAddressWindow()
{
    Kmd::AddressWindow record = {Kmd::WINDOW_OP_LEAVE, 0};
    if (BaseIoctlDevice(Kmd::CMD_ADDRESS_WINDOW, &record) != 0) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "process query rsv sub fail.");
        return;
    }
    // Other users remain, so the mapping has to stay in place for them.
    if (record.users != 0) {
        return;
    }
    // The member is cleared before the unmap, so it does not go on naming a range that is gone.
    void* window = m_rsv4g;
    m_rsv4g = nullptr;
    // A context that never held the window must not unmap from address 0.
    if (window != nullptr && KmdMunmap(window, Kmd::WINDOW_SIZE) != 0) {
        KREL_LOG_WARN(LOG_MODULE_BASE, "process destroy 4g fail.");
    }
}

}  // namespace Base
