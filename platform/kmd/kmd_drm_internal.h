// Entry points of the emulated DRM device's nodes behind the seam.
#ifndef PLATFORM_KMD_KMD_DRM_INTERNAL_H
#define PLATFORM_KMD_KMD_DRM_INTERNAL_H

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
}  // namespace Kmd

#endif
