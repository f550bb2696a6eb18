// The DRM device requests of the window-system back ends (open by name,
// unique name, magic and authentication), made through the system-call
// seam so that the emulated render node answers them when the device is
// emulated.
#ifndef GLES_EGL_WINSYS_WINSYS_DRM_H
#define GLES_EGL_WINSYS_WINSYS_DRM_H

#include <stdint.h>

// drmOpen(NULL, name); under the emulated device the name is the node's
// path. A descriptor or -1.
int winsys_drm_open(const char* name);
void winsys_drm_close(int fd);
// The device's unique name (drmGetBusid), freed with free(); null on failure.
char* winsys_drm_get_busid(int fd);
// 0 on success (drmGetMagic, drmAuthMagic).
int winsys_drm_get_magic(int fd, uint32_t* magic);
int winsys_drm_auth_magic(int fd, uint32_t magic);
// Whether the descriptor is of a render node (drmGetNodeTypeFromFd, which
// the seam answers for the emulated device's files): its clients need no
// authentication, and its kernel refuses the magic requests.
int winsys_drm_is_render_node(int fd);

#endif
