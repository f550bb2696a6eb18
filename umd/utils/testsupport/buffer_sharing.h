// What the tests of buffers shared between processes and drivers check
// against, in both drivers: whether a descriptor is still open, and the
// DRM format modifier of the compressed (VRLC) layout as clients see it.
#ifndef UMD_UTILS_TESTSUPPORT_BUFFER_SHARING_H
#define UMD_UTILS_TESTSUPPORT_BUFFER_SHARING_H

#include <fcntl.h>

#include <cstdint>

namespace TestSupport {

inline bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

inline constexpr uint64_t kVrlc = 0x0900000000000002ULL;

}  // namespace TestSupport

#endif
