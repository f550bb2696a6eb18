#include "umd/utils/testsupport/environment.h"

#include <stdlib.h>

namespace TestSupport {

void UseEmulatedDevice()
{
    setenv("KREL_DEVICE", "emulated", 1);
}

std::string SourceDir()
{
    const char* dir = getenv("KREL_SOURCE_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : KREL_TESTSUPPORT_SOURCE_DIR;
}

std::string BinaryDir()
{
    const char* dir = getenv("KREL_BINARY_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : KREL_TESTSUPPORT_BINARY_DIR;
}

}  // namespace TestSupport
