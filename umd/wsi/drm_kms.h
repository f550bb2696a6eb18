// The KMS requests of the direct-display back end, made on the card node
// through the device seam, so the emulated device's card node answers them
// as a kernel would.  Each does what libdrm's call of the same name does
// (the same requests, records and retries, and libdrm's records as
// results), which libdrm itself cannot do here: its requests go straight
// to the system.  Results are allocated with the caller's allocator and
// freed with the matching Free.
#ifndef UMD_WSI_DRM_KMS_H
#define UMD_WSI_DRM_KMS_H

#include <cstdint>

#include <xf86drmMode.h>

#include "umd/utils/containers/host_mem_allocator.h"

namespace Wsi {

drmModeRes* KmsGetResources(int fd, const Core::HostMemAllocator& allocator);
void KmsFreeResources(drmModeRes* resources, const Core::HostMemAllocator& allocator);
drmModeConnector* KmsGetConnector(int fd, uint32_t connectorId, const Core::HostMemAllocator& allocator);
void KmsFreeConnector(drmModeConnector* connector, const Core::HostMemAllocator& allocator);
drmModeEncoder* KmsGetEncoder(int fd, uint32_t encoderId, const Core::HostMemAllocator& allocator);
void KmsFreeEncoder(drmModeEncoder* encoder, const Core::HostMemAllocator& allocator);

// 0 on success, else -1 with errno.
int KmsAddFB2(int fd, uint32_t width, uint32_t height, uint32_t pixelFormat, const uint32_t handles[4],
              const uint32_t pitches[4], const uint32_t offsets[4], uint32_t* fbId, uint32_t flags);
int KmsRmFB(int fd, uint32_t fbId);
int KmsSetCrtc(int fd, uint32_t crtcId, uint32_t fbId, uint32_t x, uint32_t y, uint32_t* connectors, int count,
               drmModeModeInfo* mode);
int KmsPageFlip(int fd, uint32_t crtcId, uint32_t fbId, uint32_t flags, void* userData);
// A request repeated while it fails with EINTR or EAGAIN.
int KmsIoctl(int fd, unsigned long request, void* record);

}  // namespace Wsi

#endif
