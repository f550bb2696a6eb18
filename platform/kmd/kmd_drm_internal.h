// Entry points of the emulated DRM device's nodes behind the seam.
#ifndef PLATFORM_KMD_KMD_DRM_INTERNAL_H
#define PLATFORM_KMD_KMD_DRM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

namespace Kmd {
bool DrmIsNode(const char* path);
bool DrmOwnsFd(int fd);
char* DrmRealpath(const char* path, char* resolved);
int DrmOpen(const char* path, int flags);
int DrmClose(int fd);
int DrmIoctl(int fd, unsigned long request, void* record);
// libdrm's node type of the descriptor's node; -1 (errno EBADF) when the
// descriptor is none of the device's.
int DrmNodeType(int fd);

// Records of the caller's memory are copied through the kernel's own
// checks, so a bad pointer is refused as the real node refuses it.
bool CopyRecord(void* dst, const void* src, size_t size);
bool StoreRecord(void* dst, const void* src, size_t size);

// The primary node's display (kmd_kms.cpp), called with the DRM model's
// lock held except for the select.
bool KmsNodePresent();
bool KmsIsRequest(unsigned long request);
// A descriptor of a new primary-node file, readable when the display has
// an event for it (-1 with errno on failure); KmsCloseFile forgets it and
// what it made.
int KmsOpenFile(int flags);
void KmsCloseFile(int fd);
// The size of a GEM handle of the requesting file (0: no such handle).
using GemSizeFn = uint64_t (*)(const void* file, uint32_t handle);
// Serves one display request whose record was copied to `record`
// (written back by the caller); 0 or an errno.
int KmsServe(int fd, unsigned long request, void* record, GemSizeFn gemSize, const void* file);
int KmsSelect(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout, int* result);
}  // namespace Kmd

#endif
