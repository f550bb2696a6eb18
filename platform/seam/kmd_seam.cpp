#include "platform/kmd/kmd_seam.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/kmd/kmd_drm_internal.h"
#include "platform/kmd/kmd_model_internal.h"

extern "C" {

int KmdSeamEmulated(void)
{
    const char* value = getenv("KREL_DEVICE");
    return value != nullptr && strcmp(value, "emulated") == 0;
}

char* KmdRealpath(const char* path, char* resolved)
{
    if (KmdSeamEmulated()) {
        if (Kmd::DrmIsNode(path)) {
            return Kmd::DrmRealpath(path, resolved);
        }
        return Kmd::ModelRealpath(path, resolved);
    }
    return realpath(path, resolved);
}

int KmdOpen(const char* path, int flags)
{
    if (KmdSeamEmulated()) {
        if (Kmd::DrmIsNode(path)) {
            return Kmd::DrmOpen(path, flags);
        }
        return Kmd::ModelOpen(path, flags);
    }
    return open(path, flags);
}

int KmdClose(int fd)
{
    if (Kmd::ModelOwnsFd(fd)) {
        return Kmd::ModelClose(fd);
    }
    if (Kmd::DrmOwnsFd(fd)) {
        return Kmd::DrmClose(fd);
    }
    return close(fd);
}

int KmdIoctl(int fd, unsigned long cmd, void* record)
{
    if (Kmd::ModelOwnsFd(fd)) {
        return Kmd::ModelIoctl(fd, cmd, record);
    }
    if (Kmd::DrmOwnsFd(fd)) {
        return Kmd::DrmIoctl(fd, cmd, record);
    }
    return ioctl(fd, cmd, record);
}

void* KmdMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (Kmd::ModelOwnsFd(fd)) {
        return Kmd::ModelMmap(addr, length, prot, flags, fd, offset);
    }
    return mmap(addr, length, prot, flags, fd, offset);
}

int KmdMunmap(void* addr, size_t length)
{
    int result = 0;
    if (Kmd::ModelMunmap(addr, length, &result)) {
        return result;
    }
    return munmap(addr, length);
}

ssize_t KmdRead(int fd, void* buffer, size_t count)
{
    if (Kmd::ModelOwnsFd(fd)) {
        return Kmd::ModelRead(fd, buffer, count);
    }
    return read(fd, buffer, count);
}

int KmdPoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    // The model's descriptor is a real eventfd: readiness needs no translation.
    return poll(fds, count, timeoutMs);
}

int KmdFstat(int fd, struct stat* st)
{
    if (Kmd::ModelOwnsFd(fd)) {
        return Kmd::ModelFstat(fd, st);
    }
    return fstat(fd, st);
}

}  // extern "C"
