// The one seam through which both drivers make every system call on the GPU
// device node.  By default each function is the plain system call; with
// KREL_DEVICE=emulated opening "/dev/krel0" yields a descriptor of the
// in-process kernel model, and every later call on that descriptor (or on
// memory it mapped) is answered by the model.  Opening "/dev/dri/renderD128"
// or "/dev/dri/card0" then yields a file of the emulated DRM device's render
// or primary node in the same way.  The
// model is one shared object beside the drivers (kmd_backend.h), loaded at
// the first emulated open and never without KREL_DEVICE=emulated, so all
// drivers of a process share one emulated kernel.
#ifndef PLATFORM_SEAM_KMD_SEAM_H
#define PLATFORM_SEAM_KMD_SEAM_H

#include <poll.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when KREL_DEVICE=emulated is set in the environment.
int KmdSeamEmulated(void);

char* KmdRealpath(const char* path, char* resolved);
int KmdOpen(const char* path, int flags);
int KmdClose(int fd);
int KmdIoctl(int fd, unsigned long cmd, void* record);
void* KmdMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int KmdMunmap(void* addr, size_t length);
ssize_t KmdRead(int fd, void* buffer, size_t count);
int KmdPoll(struct pollfd* fds, nfds_t count, int timeoutMs);
int KmdFstat(int fd, struct stat* st);
// The node type of a file of the emulated DRM device, as libdrm's
// drmGetNodeTypeFromFd gives a real device's (DRM_NODE_PRIMARY,
// DRM_NODE_RENDER), which cannot tell the emulated files; -1 with errno
// ENODEV for every other descriptor, whose node libdrm finds itself.
int KmdDrmNodeType(int fd);
// select(2); a wait on the emulated primary node's events is answered by
// the device, whose delayed events pass on its own clock, so a test of a
// late event need not wait for it.
int KmdSelect(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout);

#ifdef __cplusplus
}
#endif

#endif
