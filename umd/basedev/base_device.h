// The GPU kernel driver's device node: the descriptor, every command, mapping
// and read made on it, and the process-wide 4 GiB GPU address window that
// all kernel contexts of the process share.
#ifndef UMD_BASEDEV_BASE_DEVICE_H
#define UMD_BASEDEV_BASE_DEVICE_H

#include <cstdint>

namespace Base {

class DevMemAllocator;

class BaseDevice {
public:
    explicit BaseDevice(DevMemAllocator* allocator);

    // 0 opened, 1 open failed, 3 bad path (null, too long, unresolvable).
    uint32_t BaseOpenDevice(const char* path);
    void BaseCloseDevice();

    void* BaseMmapDevice(void* addr, uint64_t len, int prot, int flags, uint64_t offset);
    uint32_t BaseMunmapDevice(void* addr, uint64_t len);
    // Every kernel command passes here: 0 success, 1 failure (logged).  A
    // command interrupted by a signal is made again.
    uint32_t BaseIoctlDevice(unsigned cmd, void* record);
    // Waits at most timeoutMs for the node to become readable: 0 readable,
    // 1 when poll fails, is interrupted or times out.
    uint32_t BasePollDevice(int timeoutMs);
    unsigned BaseReadDevice(void* buf, unsigned size);

    DevMemAllocator* GetDevMemAllocator() const { return m_allocator; }
    void BaseDeviceSetRsv4g(void* window) { m_rsv4g = window; }
    void* BaseDeviceGetRsv4g() const { return m_rsv4g; }
    int32_t GetFd() const { return m_fd; }

    // Joins the process's address window, creating it as its first user:
    // 0 with the window address stored, 1 on failure.  `counted`, when given,
    // tells whether the kernel counted the join (a failure after that point
    // must leave the window again; a refused join must not).
    uint32_t JoinAddressWindow(bool* counted = nullptr);
    // Leaves the window; the last user unmaps it.
    void LeaveAddressWindow();

private:
    int32_t m_fd;
    DevMemAllocator* m_allocator;
    void* m_rsv4g;
};

}  // namespace Base

#endif
