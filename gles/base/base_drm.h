// Requests on a DRM device descriptor (the display's node, or the render
// node an application opened) made through the same seam as the GPU node,
// so the emulated render node answers them when the device is emulated.
#ifndef GLES_BASE_BASE_DRM_H
#define GLES_BASE_BASE_DRM_H

// 0, or -1 with errno set; interrupted requests are made again.
int base_drm_ioctl(int fd, unsigned long request, void* record);

#endif
