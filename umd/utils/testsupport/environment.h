// The environment a test binary needs, set by the tests themselves so that
// a binary run by hand behaves as it does under CTest.
#ifndef UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H
#define UMD_UTILS_TESTSUPPORT_ENVIRONMENT_H

#include <string>

namespace TestSupport {

// Sends the kernel seam to the emulated device (KREL_DEVICE=emulated).
void UseEmulatedDevice();
// The source tree (KREL_SOURCE_DIR, else the tree this binary was built
// from).
std::string SourceDir();
// The build tree (KREL_BINARY_DIR, else the tree this binary was built in).
std::string BinaryDir();

}  // namespace TestSupport

#endif
