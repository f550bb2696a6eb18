/*
 * Wraps the DRM device requests in plain C calls that return a descriptor, a heap string, or 0 and
 * -1. Opening, closing and asking for the node type go through the seam or libdrm, while the
 * unique name and the two magic requests are ioctls sent with base_drm_ioctl. No state is kept
 * between calls.
 */
#include "gles/egl/winsys/winsys_drm.h"

#include <fcntl.h>
#include <libdrm/drm.h>
#include <stdlib.h>
#include <xf86drm.h>

#include "gles/base/base_drm.h"
#include "platform/seam/kmd_seam.h"

int winsys_drm_open(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    if (KmdSeamEmulated()) {
        return KmdOpen(name, O_RDWR | O_CLOEXEC);
    }
    return drmOpen(nullptr, name);
}

void winsys_drm_close(int fd)
{
    if (fd >= 0) {
        KmdClose(fd);
    }
}

char* winsys_drm_get_busid(int fd)
{
    // Zeroed, so the first request offers no buffer and only reports the length; the second one
    // fills in the name.
    drm_unique unique = {};
    if (base_drm_ioctl(fd, DRM_IOCTL_GET_UNIQUE, &unique) != 0) {
        return nullptr;
    }
    // The name may change between the two requests: the second must not
    // find a longer one than the buffer holds.
    const size_t length = unique.unique_len;
    auto* name = static_cast<char*>(calloc(length + 1, 1));
    if (name == nullptr) {
        return nullptr;
    }
    unique.unique = name;
    if (base_drm_ioctl(fd, DRM_IOCTL_GET_UNIQUE, &unique) != 0 || unique.unique_len > length) {
        free(name);
        return nullptr;
    }
    name[unique.unique_len] = '\0';
    return name;
}

int winsys_drm_get_magic(int fd, uint32_t* magic)
{
    drm_auth auth = {};
    if (base_drm_ioctl(fd, DRM_IOCTL_GET_MAGIC, &auth) != 0) {
        return -1;
    }
    *magic = auth.magic;
    return 0;
}

int winsys_drm_is_render_node(int fd)
{
    int type = KmdDrmNodeType(fd);
    // A negative type means the seam has no answer for this descriptor, so libdrm is asked.
    if (type < 0) {
        type = drmGetNodeTypeFromFd(fd);
    }
    return type == DRM_NODE_RENDER;
}

int winsys_drm_auth_magic(int fd, uint32_t magic)
{
    drm_auth auth = {};
    auth.magic = magic;
    return base_drm_ioctl(fd, DRM_IOCTL_AUTH_MAGIC, &auth) != 0 ? -1 : 0;
}
