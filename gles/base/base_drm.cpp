#include "gles/base/base_drm.h"

#include <errno.h>

#include "platform/seam/kmd_seam.h"

int base_drm_ioctl(int fd, unsigned long request, void* record)
{
    int result;
    do {
        result = KmdIoctl(fd, request, record);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}
