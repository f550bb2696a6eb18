// The GPU's private DRM command on the render node, shared by the driver
// and the emulated render node so both read one record layout.
#ifndef PLATFORM_UAPI_DRM_GEM_ABI_H
#define PLATFORM_UAPI_DRM_GEM_ABI_H

#include <libdrm/drm.h>
#include <stdint.h>

// The driver's first private DRM command: create a GEM buffer.
struct ZentGemCreate {
    uint64_t size;
    uint32_t flags;
    uint32_t handle;
};
static_assert(sizeof(ZentGemCreate) == 16, "GEM create record");
constexpr unsigned long DRM_IOCTL_ZENT_GEM_CREATE = DRM_IOWR(DRM_COMMAND_BASE + 0x00, ZentGemCreate);
static_assert(DRM_IOCTL_ZENT_GEM_CREATE == 0xc0106440UL, "GEM create request number");
static_assert(sizeof(struct drm_gem_close) == 8 && DRM_IOCTL_GEM_CLOSE == 0x40086409UL, "GEM close");
static_assert(sizeof(struct drm_prime_handle) == 12 && DRM_IOCTL_PRIME_HANDLE_TO_FD == 0xc00c642dUL,
              "PRIME export");

#endif
